// Volumes through the read dispatch, one file: the name picks the format
// (NIfTI, native, MINC, NRRD, curvature, GIFTI, the GE and Siemens slice
// series, XIMG and Signa by forced format) or, for a name without an
// extension, the content probes do. Besides the library's own MINC files,
// the samples hold MINC 1 and MINC 2 files rawtominc makes, when installed.
#include <volume_io.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DICOMRead.h"
#include "child_process.h"
#include "fuzz_samples.h"
#include "mri.h"
#include "mriio.h"

namespace {

using kqfuzz::Bytes;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {
    {"v.nii", nullptr},  {"v.nii.gz", nullptr}, {"v.qvx", nullptr},  {"v.qvz", nullptr},
    {"v.mnc", nullptr},  {"v.nrrd", nullptr},   {"v.curv", nullptr}, {"v.gii", nullptr},
    {"volume", nullptr}, {"I.001", nullptr},    {"e1s1i1", nullptr}, {"1-1-1.ima", nullptr},
    {"I.001@ximg", nullptr}, {"I.001@signa", nullptr},
};
enum { kNii, kNiiGz, kQvx, kQvz, kMnc, kNrrd, kCurv, kGii, kProbe, kGenesis, kLx, kIma, kXimg, kSigna };

// Big-endian fields at absolute offsets, the way GE and Siemens store them.
struct Fields {
  Bytes b;
  explicit Fields(size_t n) : b(n, 0) {}
  void i16(size_t at, int v) {
    b[at] = static_cast<uint8_t>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v & 0xFF);
  }
  void i32(size_t at, uint32_t v) { kqfuzz::putBE32(b, at, v); }
  void f32(size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    i32(at, u);
  }
  void f64(size_t at, double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    i32(at, static_cast<uint32_t>(u >> 32));
    i32(at + 4, static_cast<uint32_t>(u));
  }
  void pixels(size_t at, int n) {
    for (int i = 0; i < n; i++) i16(at + 2 * i, i * 7);
  }
};

enum class Ge { Genesis, Ximg, Lx };

// A GE slice file: Genesis (sizes at 8/12, image header at 200, pixels at
// 600), XIMG (image header at 2308, pixels at 8432) or LX (magic at 3228,
// sizes at 3236/3240, pixels at 8432).
Bytes geSlice(Ge kind) {
  const bool lx = kind == Ge::Lx, ximg = kind == Ge::Ximg;
  const size_t pixelsAt = kind == Ge::Genesis ? 600 : 8432, image = lx ? 0 : ximg ? 2308 : 200;
  Fields f(pixelsAt + 3 * 2 * 2);
  if (kind != Ge::Ximg) std::memcpy(&f.b[lx ? 3228 : 0], "IMGF", 4);
  f.i32(lx ? 3236 : 8, 3);
  f.i32(lx ? 3240 : 12, 2);
  if (!lx) {
    f.i32(4, static_cast<uint32_t>(pixelsAt));
    f.i32(148, static_cast<uint32_t>(image));
  }
  const size_t thick = lx ? 2212 : ximg ? 28 : 26, psx = lx ? 2236 : ximg ? 52 : 50,
               geo = lx ? 2320 : ximg ? 136 : 130;
  f.f32(image + thick, 4);
  f.f32(image + psx, 0.5f);
  f.f32(image + psx + 4, 0.75f);
  const float corners[] = {1, 2, 3, 0, 0, 2, -10, 20, 5, 10, 20, 5, 10, -10, 5};
  for (int i = 0; i < 15; i++) f.f32(image + geo + 4 * i, corners[i]);
  if (kind == Ge::Genesis) f.i16(image + 210, 1);
  f.pixels(pixelsAt, 6);
  return f.b;
}

// An IBM single-precision real of an exactly representable value.
uint32_t ibm(double x) {
  if (x == 0) return 0;
  const uint32_t sign = x < 0 ? 0x80000000u : 0;
  x = std::fabs(x);
  int e = 64;
  for (; x >= 1; e++) x /= 16;
  for (; x < 1.0 / 16; e--) x *= 16;
  return sign | (uint32_t(e) << 24) | static_cast<uint32_t>(std::llround(x * 16777216.0));
}

// A GE Signa image: the 14336-byte header of 16-bit words and IBM reals,
// then 3x3 pixels.
Bytes signaImage() {
  Fields f(14336 + 9 * 2);
  const int words[][2] = {{2250, 1}, {2697, 3}, {2698, 3}, {2186, 0}, {2658, 1}};
  for (const auto &w : words) f.i16(2 * w[0], w[1]);
  const double reals[][2] = {{2642, 2500}, {2648, 800},  {2646, 30},   {2612, -120}, {2614, 120},
                             {2616, -96},  {2618, 96},   {2620, -40},  {2622, 40},   {2633, 12.5},
                             {2199, 240},  {2699, 0.9375}, {2637, 5},  {2201, 1000}, {2203, -2000},
                             {2205, 500}};
  for (const auto &r : reals) f.i32(2 * static_cast<size_t>(r[0]), ibm(r[1]));
  f.pixels(14336, 9);
  return f.b;
}

// A single-slice Siemens IMA file: the 6144-byte header and 2x3 pixels.
Bytes imaSlice() {
  Fields f(6144 + 2 * 3 * 2);
  f.i16(4994, 2);
  f.i16(4996, 3);
  f.i32(2864, 3);
  f.i32(4004, 1);
  f.i32(3760, 1);
  f.f64(1544, 3.0);
  f.f64(4136, -19222);
  f.f64(5000, 0.9);
  f.f64(5008, 0.8);
  f.f64(3744, 200);
  f.f64(3752, 220);
  const double rows[] = {1, 0, 0, 0, 1, 0}, normal[] = {0, 0, 1}, centre[] = {10, 20, 30};
  for (int i = 0; i < 6; i++) f.f64((i < 3 ? 3832 : 3856) + 8 * (i % 3), rows[i]);
  for (int i = 0; i < 3; i++) f.f64(3792 + 8 * i, normal[i]);
  for (int i = 0; i < 3; i++) f.f64(3768 + 8 * i, centre[i]);
  std::memcpy(&f.b[5790], "SL", 2);
  std::memcpy(&f.b[5802], "SP", 2);
  std::memcpy(&f.b[5838], "FoV", 3);
  f.pixels(6144, 6);
  return f.b;
}

// An attached-data NRRD header with its raw little-endian shorts.
Bytes nrrdFile() {
  std::string s =
      "NRRD0004\ntype: short\ndimension: 3\nsizes: 3 2 2\nendian: little\nencoding: raw\n"
      "space: right-anterior-superior\nspace directions: (1,0,0) (0,1.5,0) (0,0,2)\n"
      "space origin: (-10,5,3)\n\n";
  for (int i = 0; i < 12; i++) s += std::string{static_cast<char>(i), 0};
  return kqfuzz::textBytes(s);
}

// NRRD headers of the other geometries (an oblique LPS frame, spacings
// without a space) and element types: shorts, or elements of another type
// and width whose top bit is set in every other value.
Bytes nrrdFileWith(const std::string &geometry, const std::string &type = "short", int width = 2) {
  std::string s = "NRRD0004\ntype: " + type + "\ndimension: 3\nsizes: 3 2 2\nendian: little\n"
                  "encoding: raw\n" + geometry + "\n";
  for (int i = 0; i < 12; i++) {
    std::string e(static_cast<size_t>(width), 0);
    e[0] = static_cast<char>(i);
    if (type != "short" && i % 2) e[width - 1] = static_cast<char>(0x80 | i);
    s += e;
  }
  return kqfuzz::textBytes(s);
}

// A .nii.gz of two gzip members with the writer's header (libdeflate at
// level 6 writes that header), so the reader's side-by-side inflate of
// members is fuzzed too; the writer itself starts a second member only
// beyond a megabyte.
Bytes twoMembers() {
  const Bytes nii = kqfuzz::writtenVolume("", kNii, kqfuzz::sampleVolume(MRI_FLOAT), "v.nii").first;
  Bytes out;
  libdeflate_compressor *c = libdeflate_alloc_compressor(6);
  const size_t half = nii.size() / 2;
  for (const auto &part : {std::make_pair(size_t(0), half), std::make_pair(half, nii.size() - half)}) {
    Bytes m(libdeflate_gzip_compress_bound(c, part.second));
    m.resize(libdeflate_gzip_compress(c, nii.data() + part.first, part.second, m.data(), m.size()));
    out.insert(out.end(), m.begin(), m.end());
  }
  libdeflate_free_compressor(c);
  return out;
}

// A MINC file of signed shorts whose real range (-2.5 to 40) is not its
// valid range (-1000 to 1000): read as scaled real values.
Bytes mincRealRange() {
  return kqfuzz::writtenBy("v.mnc", [](const char *path) {
    static VIO_STR names[3] = {const_cast<VIO_STR>(MIzspace), const_cast<VIO_STR>(MIyspace),
                               const_cast<VIO_STR>(MIxspace)};
    VIO_Volume v = create_volume(3, names, NC_SHORT, TRUE, -1000, 1000);
    int sizes[3] = {3, 4, 5};
    set_volume_sizes(v, sizes);
    alloc_volume_data(v);
    set_volume_real_range(v, -2.5, 40);
    for (int i = 0; i < 60; i++) set_volume_voxel_value(v, i / 20, (i / 5) % 4, i % 5, 0, 0, i * 33 - 1000);
    std::string name = path;
    char history[] = "";
    const int r = output_volume(&name[0], NC_SHORT, TRUE, -1000, 1000, v, history, nullptr);
    delete_volume(v);
    return r == VIO_OK ? 0 : 1;
  });
}

// A file rawtominc makes of 3 x 4 x 5 voxels (2 x 3 x 4 x 5 with four sizes,
// vectors of 3 with "-vector 3") numbered in file order: an outside writer's
// MINC 1 or, with "-2", MINC 2 layout, deflated in chunks at the compress
// level given. Empty when rawtominc is not installed.
Bytes rawtominc(const std::vector<std::string> &options, const std::vector<int> &sizes,
                int valueBytes, const char *compress = nullptr) {
  const char *tool = "/usr/bin/rawtominc";
  if (access(tool, X_OK) != 0) return {};
  return kqfuzz::writtenBy("v.mnc", [&](const char *path) {
    size_t n = 1;
    for (int k : sizes) n *= static_cast<size_t>(k);
    for (size_t k = 0; k + 1 < options.size(); k++)
      if (options[k] == "-vector") n *= static_cast<size_t>(std::atoi(options[k + 1].c_str()));
    Bytes raw(n * static_cast<size_t>(valueBytes));
    for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string in = std::string(path) + ".raw";
    if (!kqfuzz::writeFile(in, raw.data(), raw.size())) return 1;
    std::vector<std::string> args = {"-clobber", "-input", in};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    for (int k : sizes) args.push_back(std::to_string(k));
    const kqtest::ChildResult r =
        kqtest::runProgram(tool, args, {{"MINC_FORCE_V2", nullptr}, {"MINC_COMPRESS", compress}});
    unlink(in.c_str());
    return r.exited && r.status == 0 ? 0 : 1;
  });
}

std::vector<Sample> outsideMinc() {
  const std::vector<int> box = {3, 4, 5};
  const struct {
    const char *label;
    std::vector<std::string> options;
    std::vector<int> sizes;
    int valueBytes;
    const char *compress;
  } made[] = {
      {"minc2-rawtominc-scaled",
       {"-2", "-short", "-signed", "-real_range", "-5", "5", "-xstep", "2", "-zstart", "7",
        "-ydircos", "0", "0.8", "0.6", "-zdircos", "0", "-0.6", "0.8"},
       box, 2, nullptr},
      {"minc2-rawtominc-deflated", {"-2", "-short", "-real_range", "-5", "5"}, box, 2, "4"},
      {"minc2-rawtominc-float", {"-2", "-float", "-ystep", "1.5"}, box, 4, nullptr},
      {"minc2-rawtominc-time", {"-2", "-int", "-signed", "-frame_times", "0,2"}, {2, 3, 4, 5}, 4,
       nullptr},
      {"minc2-rawtominc-vector", {"-2", "-byte", "-vector", "3"}, box, 1, nullptr},
      {"minc-rawtominc-vector", {"-short", "-vector", "3", "-real_range", "-1", "1"}, box, 2,
       nullptr},
  };
  std::vector<Sample> s;
  for (const auto &m : made) {
    Bytes b = rawtominc(m.options, m.sizes, m.valueBytes, m.compress);
    if (!b.empty()) s.push_back({m.label, kMnc, b, {}});
  }
  return s;
}

// GIFTI data arrays hold one value per vertex: a volume of one row.
MRI *perVertexVolume() {
  MRI *m = MRIallocSequence(60, 1, 1, MRI_FLOAT, 1);
  for (int v = 0; m && v < 60; v++) MRIsetVoxVal(m, v, 0, 0, 0, float(v) - 7.5f);
  return m;
}

std::vector<Sample> samples() {
  using kqfuzz::sampleVolume;
  using kqfuzz::writtenVolume;
  std::vector<Sample> s = {
      writtenVolume("nifti-float", kNii, sampleVolume(MRI_FLOAT), "v.nii"),
      writtenVolume("nifti-gz-frames", kNiiGz, sampleVolume(MRI_UCHAR, 2), "v.nii.gz"),
      {"nifti-gz-two-members", kNiiGz, twoMembers(), {}},
      writtenVolume("native", kQvx, sampleVolume(MRI_FLOAT), "v.qvx"),
      writtenVolume("native-gz", kQvz, sampleVolume(MRI_UCHAR, 2), "v.qvz"),
      writtenVolume("minc", kMnc, sampleVolume(MRI_UCHAR), "v.mnc"),
      {"minc-real-range", kMnc, mincRealRange(), {}},
      writtenVolume("nifti-by-content", kProbe, sampleVolume(MRI_UCHAR), "v.nii"),
      writtenVolume("gifti", kGii, perVertexVolume(), "v.gii"),
      {"nrrd", kNrrd, nrrdFile(), {}},
      {"nrrd-lps-oblique", kNrrd,
       nrrdFileWith("space: left-posterior-superior\n"
                    "space directions: (0.8,0.6,0) (-1.2,1.6,0) (0,0.3,2.5)\n"
                    "space origin: (10.5,-20.25,30)\n"),
       {}},
      {"nrrd-spacings", kNrrd, nrrdFileWith("spacings: 1.5 2 3\n"), {}},
      {"nrrd-char", kNrrd, nrrdFileWith("spacings: 1 1 1\n", "signed char", 1), {}},
      {"nrrd-ushort", kNrrd, nrrdFileWith("spacings: 1 1 1\n", "ushort", 2), {}},
      {"nrrd-uint", kNrrd, nrrdFileWith("spacings: 1 1 1\n", "uint", 4), {}},
      {"nrrd-ulonglong", kNrrd, nrrdFileWith("spacings: 1 1 1\n", "unsigned long long", 8), {}},
      {"curv", kCurv, kqfuzz::curvFile(60), {}},
      {"genesis", kGenesis, geSlice(Ge::Genesis), {}},
      {"lx", kLx, geSlice(Ge::Lx), {}},
      {"ximg", kXimg, geSlice(Ge::Ximg), {}},
      {"signa", kSigna, signaImage(), {}},
      {"ima", kIma, imaSlice(), {}},
  };
  for (Sample &m : outsideMinc()) s.push_back(m);
  return s;
}

}  // namespace

static void readVolume(const std::string &path) {
  MRI *mri = MRIread(path.c_str());
  MRIfree(&mri);
}

KQ_FUZZ_TARGET(volume, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  // The file test keeps its answer for the last name it was asked: a
  // directory makes it forget the previous input's.
  IsDICOM(kqfuzz::scratchDir().c_str());
  // A DICOM series loader ends the process where it cannot go on.
  if (IsDICOM(path.c_str()))
    kqfuzz::readThatMayEnd(readVolume, path);
  else
    readVolume(path);
}
