// NRRD files written by the test (headers as text, data as bytes), checked
// with teem-unu where it is installed, read through the volume reader.

#include "nrrdio.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "matrix.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

const char *kUnu = "/usr/bin/teem-unu";

// A NRRD file: header fields, then a blank line and the data bytes.
struct NrrdFile {
  // The defaults describe a whole 5 x 4 x 3 volume of 60 two-byte samples, so a test changes just
  // the fields it is about. The data string starts empty and has to be set to 120 bytes to match
  // these defaults.
  std::string type = "short", space = "right-anterior-superior", sizes = "5 4 3";
  std::string directions = "(1.5,0,0) (0,2,0) (0,0,-3)", origin = "(10,-20,30)";
  // extra holds further header lines, each with its own newline, because text() adds one more to
  // make the blank line that ends the header.
  std::string encoding = "raw", extra;
  int dim = 3;
  std::string data;
  std::string text() const {
    std::string h = "NRRD0004\ntype: " + type + "\ndimension: " + std::to_string(dim) + "\n";
    if (!space.empty())
      h += "space: " + space + "\n";
    h += "sizes: " + sizes + "\n";
    if (!directions.empty())
      h += "space directions: " + directions + "\n";
    if (!origin.empty())
      h += "space origin: " + origin + "\n";
    h += "encoding: " + encoding + "\nendian: little\n" + extra + "\n";
    return h + data;
  }
};

// Copies the samples as they lie in memory, in the machine's own byte order, so the header's
// little-endian claim holds on little-endian machines.
template <typename T> std::string bytesOf(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

struct Read {
  // Null when the file was refused. Otherwise the caller owns the volume and must free it, through
  // MriPtr or MRIfree.
  MRI *mri;
  std::string out, err;
};
Read readNrrd(const std::string &p) {
  Read r;
  // Both streams are captured around the single call, and both captures are ended before
  // returning, since googletest allows one capture of a stream at a time. The texts come back in r
  // so that a failed check can print them.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.mri = MRIread(p.c_str());
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// teem's own tool must accept the fixture; skipped when it is not there.
void checkWithUnu(const std::string &p) {
  // Returns instead of skipping, so the caller's own checks of the reader still run without the
  // tool.
  if (access(kUnu, X_OK) != 0)
    return;
  const kqtest::ChildResult r = kqtest::runProgram(kUnu, {"head", p});
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("NRRD000"), std::string::npos) << r.out;
}

TEST(nrrdio, ShortVolumeInRasSpace) {
  TempDir d;
  NrrdFile f;
  f.extra = "patient:=nobody\n";
  std::vector<uint16_t> v(5 * 4 * 3);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = static_cast<uint16_t>(i * 1000); // above 32767 too
  f.data = bytesOf(v);
  const std::string p = d.write("a.nrrd", f.text());
  f.type = "ushort";
  d.write("a.nrrd", f.text());
  checkWithUnu(p);
  EXPECT_EQ(mri_identify(p.c_str()), VOLFMT_NRRD);
  Read r = readNrrd(p);
  ASSERT_NE(r.mri, nullptr) << r.err << r.out;
  MriPtr m(r.mri);
  EXPECT_NE(r.out.find("mriNrrdRead: key:value 0 = patient:nobody\n"), std::string::npos) << r.out;
  EXPECT_EQ(m->type, MRI_UINT16);
  EXPECT_EQ(m->width, 5);
  EXPECT_EQ(m->height, 4);
  EXPECT_EQ(m->depth, 3);
  EXPECT_EQ(m->nframes, 1);
  // x runs fastest, then y, then z: voxel (4, 3, 2) is sample 4 + 5 * (3 + 4 * 2) = 59, the last
  // one, with the value 59000.
  for (int z = 0; z < 3; z++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 5; x++)
        ASSERT_EQ(*reinterpret_cast<const uint16_t *>(kq::detail::mriVoxel(m.get(), x, y, z, 0)),
                  v[x + 5 * (y + 4 * z)]);
  // Sizes are the lengths of the space directions; the negative third one
  // reverses the z axis. Voxel 0 sits at the space origin.
  EXPECT_FLOAT_EQ(m->xsize, 1.5f);
  EXPECT_FLOAT_EQ(m->ysize, 2.0f);
  EXPECT_FLOAT_EQ(m->zsize, 3.0f);
  EXPECT_EQ(m->ras_good_flag, 1);
  EXPECT_FLOAT_EQ(m->x_r, 1);
  EXPECT_FLOAT_EQ(m->y_a, 1);
  EXPECT_FLOAT_EQ(m->z_s, -1);
  MatrixPtr v2r(MRIxfmCRS2XYZ(m.get(), 0));
  EXPECT_NEAR(v2r->rptr[1][4], 10, 1e-4);
  EXPECT_NEAR(v2r->rptr[2][4], -20, 1e-4);
  EXPECT_NEAR(v2r->rptr[3][4], 30, 1e-4);
  // c_s is the centre of the volume: half of 3 slices is 1.5, and at 3 mm each along -z that is
  // 4.5 below the origin, 30 - 4.5 = 25.5.
  EXPECT_NEAR(m->c_s, 30 - 3 * 1.5, 1e-4);
}

TEST(nrrdio, FloatFramesAndTheSpacesThatSetDirections) {
  struct Case {
    const char *space;
    float xr, ya, zs;
  };
  // With directions along the file's own axes, the signs come from the space's name alone: left
  // turns x_r negative and posterior turns y_a negative.
  const Case cases[] = {{"left-posterior-superior", -1, -1, 1},
                        {"left-anterior-superior", -1, 1, 1},
                        {"scanner-xyz-time", -1, 0, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.space);
    TempDir d;
    NrrdFile f;
    f.type = "float";
    f.dim = 4;
    f.sizes = "3 2 2 4";
    f.space = k.space;
    const bool timeSpace = std::strstr(k.space, "time") != nullptr;
    // Each vector needs as many components as the space has dimensions, four with time. In the
    // three-dimensional spaces the fourth axis holds the frames, and none says that it has no
    // direction.
    f.directions = timeSpace ? "(1,0,0,0) (0,1,0,0) (0,0,1,0) (0,0,0,1)" : "(1,0,0) (0,1,0) (0,0,1) none";
    f.origin = timeSpace ? "(0,0,0,0)" : "(1,2,3)";
    std::vector<float> v(3 * 2 * 2 * 4);
    for (size_t i = 0; i < v.size(); i++)
      v[i] = 0.5f * i - 3;
    f.data = bytesOf(v);
    const std::string p = d.write("b.nrrd", f.text());
    checkWithUnu(p);
    Read r = readNrrd(p);
    if (timeSpace) {
      // A four-dimensional space is refused like every other shape.
      EXPECT_EQ(r.mri, nullptr);
      EXPECT_NE(r.err.find("Nrrd input of diffusion data not supported!"), std::string::npos);
      continue;
    }
    ASSERT_NE(r.mri, nullptr) << r.err << r.out;
    MriPtr m(r.mri);
    EXPECT_EQ(m->type, MRI_FLOAT);
    EXPECT_EQ(m->nframes, 4);
    // Frames vary slowest: the index is 2 + 3 * (1 + 2 * (0 + 2 * 3)) = 41, and the sample there
    // is 0.5 * 41 - 3 = 17.5, which float holds exactly.
    EXPECT_EQ(MRIgetVoxVal(m.get(), 2, 1, 0, 3), v[2 + 3 * (1 + 2 * (0 + 2 * 3))]);
    EXPECT_FLOAT_EQ(m->x_r, k.xr);
    EXPECT_FLOAT_EQ(m->y_a, k.ya);
    EXPECT_FLOAT_EQ(m->z_s, k.zs);
    EXPECT_FLOAT_EQ(m->c_s, 3 + 1); // voxel 0 at the origin, the centre 2 x 0.5 mm up
  }
}

TEST(nrrdio, RefusedTypesShapesAndEncodings) {
  struct Case {
    const char *what;
    // Edits the default header or data in place. The lambdas below capture nothing, which is what
    // lets them convert to a plain function pointer.
    void (*change)(NrrdFile *);
    const char *out, *err;
  };
  // All cases start from the same 120 data bytes. The sizes 500 x 400 x 300 would need 120,000,000
  // bytes at two each, and the shortened data stop at 113.
  const Case cases[] = {
      {"double", [](NrrdFile *f) { f->type = "double"; }, "mriNrrdRead: Unsupported type: 10 (double)",
       ""},
      {"two axes", [](NrrdFile *f) {
         f->dim = 2;
         // 5 x 12 keeps the 60 samples and 120 bytes, so the data still fit and the number of axes
         // is what gets the file refused.
         f->sizes = "5 12";
         f->space = "";
         f->directions = "";
         f->origin = "";
       },
       "is a 2-dimensional nrrd of type 3 (short)\nmriNrrdRead: the array contains 60 elements, 120 "
       "bytes in size\n",
       "Nrrd input of diffusion data not supported!"},
      {"no space and no spacings", [](NrrdFile *f) {
         f->space = "";
         f->directions = "";
         f->origin = "";
       },
       "is a 3-dimensional nrrd", "Nrrd input of diffusion data not supported!"},
      {"a list axis first", [](NrrdFile *f) {
         f->sizes = "5 4 3";
         f->directions = "none (0,2,0) (0,0,3)";
       },
       "is a 3-dimensional nrrd", "Nrrd input of diffusion data not supported!"},
      {"a zero direction", [](NrrdFile *f) { f->directions = "(1,0,0) (0,0,0) (0,0,1)"; },
       "is a 3-dimensional nrrd", "Nrrd input of diffusion data not supported!"},
      {"gzip", [](NrrdFile *f) { f->encoding = "gzip"; }, "", "gzip-encoded data are not read"},
      {"sizes beyond the data", [](NrrdFile *f) { f->sizes = "500 400 300"; }, "",
       "cannot be in"},
      {"data cut short", [](NrrdFile *f) { f->data.resize(f->data.size() - 7); }, "",
       "mriNrrdRead: trouble reading"},
      {"bad header", [](NrrdFile *f) { f->sizes = "5 x 3"; }, "", "mriNrrdRead: trouble reading"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempDir d;
    NrrdFile f;
    f.data = std::string(5 * 4 * 3 * 2, '\1');
    // Runs after the data are set, because one case shortens them.
    k.change(&f);
    const std::string p = d.write("c.nrrd", f.text());
    Read r = readNrrd(p);
    EXPECT_EQ(r.mri, nullptr);
    if (r.mri)
      MRIfree(&r.mri);
    EXPECT_NE(r.out.find(k.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
  }
  TempDir d;
  Read r = readNrrd(d.file("none.nrrd"));
  EXPECT_EQ(r.mri, nullptr);
  EXPECT_NE(r.err.find("mriNrrdRead: trouble reading"), std::string::npos) << r.err;
}

TEST(nrrdio, DetachedDataAndAsciiAreRead) {
  TempDir d;
  std::vector<int32_t> v(2 * 2 * 2);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = static_cast<int32_t>(i) - 4;
  d.write("data.raw", bytesOf(v));
  NrrdFile f;
  f.type = "int";
  f.sizes = "2 2 2";
  // The name has no folder: it is looked up beside the header, where the test has put data.raw,
  // and the header's own data string stays empty.
  f.extra = "data file: data.raw\n";
  const std::string p = d.write("h.nrrd", f.text());
  Read r = readNrrd(p);
  ASSERT_NE(r.mri, nullptr) << r.err;
  EXPECT_EQ(r.mri->type, MRI_INT);
  EXPECT_EQ(MRIgetVoxVal(r.mri, 1, 1, 1, 0), 3);
  MRIfree(&r.mri);

  NrrdFile a;
  a.type = "uchar";
  a.sizes = "2 1 2";
  a.encoding = "ascii";
  // Voxel (1, 0, 1) is sample 1 + 2 * (0 + 1 * 1) = 3. Its 250 lies above 127, so a reader taking
  // uchar as signed would fail.
  a.data = "1 2 3 250\n";
  const std::string q = d.write("t.nrrd", a.text());
  r = readNrrd(q);
  ASSERT_NE(r.mri, nullptr) << r.err;
  EXPECT_EQ(MRIgetVoxVal(r.mri, 1, 0, 1, 0), 250);
  MRIfree(&r.mri);

  // Writing NRRD is refused.
  MriPtr m(MRIalloc(2, 2, 2, MRI_UCHAR));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwrite(m.get(), q.c_str()), ERROR_NOT_SUPPORTED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mriNrrdWrite(): Nrrd output not supported!"),
            std::string::npos);
}

// The voxel as the integer it holds, for the integer types.
int64_t integerAt(const MRI *m, int x, int y, int z) {
  // Reads frame 0 straight from memory in the stored type. Going through float or double would
  // round large 64-bit values, for example 2^53 + 1. The default case takes one unsigned byte, so
  // a float volume must not be passed.
  const unsigned char *p = kq::detail::mriVoxel(m, x, y, z, 0);
  switch (m->type) {
  case MRI_UINT16:
    return *reinterpret_cast<const uint16_t *>(p);
  case MRI_INT16:
    return *reinterpret_cast<const int16_t *>(p);
  case MRI_INT:
    return *reinterpret_cast<const int32_t *>(p);
  case MRI_INT64:
    return *reinterpret_cast<const int64_t *>(p);
  default:
    return *p;
  }
}

// Unsigned samples above the signed maximum of their width, in files teem's
// tool makes (either byte order), read as the values teem itself reads.
// Unsigned samples beyond the signed maximum and signed bytes below zero.
TEST(nrrdio, SamplesKeepTheirValues) {
  if (access(kUnu, X_OK) != 0)
    GTEST_SKIP() << "teem-unu not installed";
  struct Case {
    const char *type, *endian;
    int bytes, voxelType;
    std::vector<int64_t> values;
  };
  // The expected voxel type holds the whole range of the file's type: signed char goes to 16 bits
  // and uint, whose 4294967295 exceeds a signed 32-bit integer, to 64.
  const Case cases[] = {
      {"signed char", "little", 1, MRI_INT16, {-128, -1, 0, 1, 100, 127}},
      {"ushort", "little", 2, MRI_UINT16, {0, 1, 32767, 32768, 33464, 65535}},
      {"ushort", "big", 2, MRI_UINT16, {65535, 40000, 32768, 12, 0, 32767}},
      {"uint", "little", 4, MRI_INT64, {0, 1, 2147483647u, 2147483648u, 3000000000u, 4294967295u}},
      {"uint", "big", 4, MRI_INT64, {4294967295u, 16777217u, 2147483649u, 7, 0, 2147483647u}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.type) + " " + k.endian);
    TempDir d;
    std::string raw;
    for (int64_t v : k.values)
      for (int b = 0; b < k.bytes; b++) {
        // Big-endian puts the highest byte first. 33464 is 0x82B8: little-endian writes B8 then
        // 82, big-endian 82 then B8.
        const int shift = 8 * (std::string(k.endian) == "big" ? k.bytes - 1 - b : b);
        raw += static_cast<char>((static_cast<uint64_t>(v) >> shift) & 0xFF);
      }
    const std::string in = d.write("in.raw", raw), out = d.file("u.nrrd");
    std::vector<std::string> make = {"make", "-i", in, "-t", k.type, "-e", "raw", "-en", k.endian};
    make.insert(make.end(), {"-s", "3", "2", "1", "-spc", "RAS", "-orig", "(0,0,0)"});
    make.insert(make.end(), {"-dirs", "(1,0,0) (0,1,0) (0,0,1)", "-o", out});
    const kqtest::ChildResult made = kqtest::runProgram(kUnu, make);
    ASSERT_TRUE(made.exited && made.status == 0) << made.err;
    // teem's reading of the file, as ASCII data after its header.
    const kqtest::ChildResult text =
        kqtest::runProgram(kUnu, {"save", "-i", out, "-f", "nrrd", "-e", "ascii", "-o", "-"});
    ASSERT_TRUE(text.exited && text.status == 0) << text.err;
    std::istringstream data(text.out.substr(text.out.find("\n\n")));
    std::vector<int64_t> teem;
    for (int64_t v; data >> v;)
      teem.push_back(v);
    // Has to stop the test on a mismatch, since the loop below indexes teem by sample number.
    ASSERT_EQ(teem.size(), k.values.size()) << text.out;

    Read r = readNrrd(out);
    ASSERT_NE(r.mri, nullptr) << r.err << r.out;
    MriPtr m(r.mri);
    EXPECT_EQ(m->type, k.voxelType);
    // Sample i lies at (i % 3, i / 3), so 4 is voxel (1, 1). The reader is compared with teem, and
    // teem with the input, so a failure tells which of the two went wrong.
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(integerAt(m.get(), i % 3, i / 3, 0), teem[i]) << i;
      EXPECT_EQ(teem[i], k.values[i]) << i;
    }
  }
}

// Unsigned 64-bit samples: below 2^63 they are the 64-bit type's values;
// one at or above it fits no voxel type (the 64-bit one is signed, float
// rounds), so the file is refused naming it. The samples and their values
// come from numpy (teem's own tools print such values wrapped).
TEST(nrrdio, UnsignedSixtyFourBitSamplesAreExactOrRefused) {
  const char *python = "/usr/bin/python3";
  if (access(python, X_OK) != 0 || kqtest::runProgram(python, {"-c", "import numpy"}).status != 0)
    GTEST_SKIP() << "python3-numpy not installed";
  struct Case {
    // values is Python source for the elements of a list, evaluated by the script, so powers of
    // two stay readable and exact.
    const char *what, *endian, *values;
    bool refused;
  };
  const Case cases[] = {
      {"below 2^63", "little", "0, 1, 2**32, 2**53 + 1, 2**63 - 2, 2**63 - 1", false},
      {"below 2^63, big-endian", "big", "2**63 - 1, 7, 2**40 + 3, 0, 2**62, 12345678901234567",
       false},
      {"2^63", "little", "5, 2**63, 1, 2, 3, 4", true},
      {"the largest, big-endian", "big", "1, 2, 3, 2**64 - 1, 2**63 + 9, 0", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempDir d;
    // numpy writes the samples in the file's byte order and prints their values.
    const std::string script =
        std::string("import numpy, sys\n") + "v = numpy.array([" + k.values +
        "], dtype=numpy.uint64)\n" + "v.astype('" + (std::string(k.endian) == "big" ? ">" : "<") +
        "u8').tofile(sys.argv[1])\n" + "print(' '.join(str(x) for x in v))\n";
    const std::string raw = d.file("u64.raw");
    const kqtest::ChildResult made = kqtest::runProgram(python, {"-c", script, raw});
    ASSERT_TRUE(made.exited && made.status == 0) << made.err;
    std::istringstream printed(made.out);
    std::vector<uint64_t> values;
    for (uint64_t v; printed >> v;)
      values.push_back(v);
    ASSERT_EQ(values.size(), 6u) << made.out;
    NrrdFile f;
    f.type = "unsigned long long";
    f.sizes = "3 2 1";
    f.data = kqtest::readText(raw);
    std::string text = f.text();
    // text() has written little, so the field is replaced, 14 being the length of "endian:
    // little". The search finds the header's field first because the data come after it.
    text.replace(text.find("endian: little"), 14, std::string("endian: ") + k.endian);
    const std::string p = d.write("u64.nrrd", text);
    checkWithUnu(p);
    Read r = readNrrd(p);
    if (k.refused) {
      EXPECT_EQ(r.mri, nullptr);
      if (r.mri)
        MRIfree(&r.mri);
      // The first value at or above 2^63 is named.
      const uint64_t first =
          *std::find_if(values.begin(), values.end(), [](uint64_t v) { return v >> 63; });
      // v >> 63 is nonzero exactly when the top bit is set. In the last case the fourth sample,
      // 2^64 - 1, is expected rather than the smaller 2^63 + 9 after it.
      EXPECT_NE(r.err.find("mriNrrdRead: " + p + ": unsigned 64-bit value " +
                           std::to_string(first) + " is at or above 2^63"),
                std::string::npos)
          << r.err;
      continue;
    }
    ASSERT_NE(r.mri, nullptr) << r.err << r.out;
    MriPtr m(r.mri);
    EXPECT_EQ(m->type, MRI_INT64);
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(static_cast<uint64_t>(integerAt(m.get(), i % 3, i / 3, 0)), values[i]) << i;
  }
}

// The geometry a NRRD header defines, worked out here from its text: voxel
// (i, j, k) lies at origin + i d0 + j d1 + k d2 in the file's space, turned
// into RAS by the signs of the space's name; without a space the spacings
// give the sizes. Only what `teem-unu make` writes is understood.
struct NrrdHeader {
  std::string space;
  // dirs[i] is the vector along voxel axis i, with its components in the file's space. dirs and
  // origin are filled together; spacings are filled when there are no directions.
  double dirs[3][3] = {{0}}, origin[3] = {0, 0, 0}, spacings[3] = {0, 0, 0};
  bool hasDirs = false;
};

std::string headerField(const std::string &text, const std::string &key) {
  // The leading newline and the colon make the match a whole field name: space does not find space
  // directions. A field on the very first line would not be found, but the magic stands there.
  const size_t at = text.find("\n" + key + ": ");
  if (at == std::string::npos)
    return "";
  const size_t from = at + key.size() + 3;
  // On a last line without a newline find gives npos, and substr then takes everything to the end.
  // parseHeader relies on this, as its caller cuts the text before the blank line.
  return text.substr(from, text.find('\n', from) - from);
}

NrrdHeader parseHeader(const std::string &text) {
  NrrdHeader h;
  h.space = headerField(text, "space");
  const std::string dirs = headerField(text, "space directions");
  h.hasDirs = !dirs.empty();
  if (h.hasDirs) {
    // Three vectors are converted and counted as nine numbers; a trailing none for a frame axis is
    // left unread.
    EXPECT_EQ(std::sscanf(dirs.c_str(), " (%lf,%lf,%lf) (%lf,%lf,%lf) (%lf,%lf,%lf)", &h.dirs[0][0],
                          &h.dirs[0][1], &h.dirs[0][2], &h.dirs[1][0], &h.dirs[1][1], &h.dirs[1][2],
                          &h.dirs[2][0], &h.dirs[2][1], &h.dirs[2][2]),
              9)
        << dirs;
    const std::string o = headerField(text, "space origin");
    EXPECT_EQ(std::sscanf(o.c_str(), " (%lf,%lf,%lf)", &h.origin[0], &h.origin[1], &h.origin[2]), 3)
        << o;
  } else {
    const std::string sp = headerField(text, "spacings");
    EXPECT_EQ(std::sscanf(sp.c_str(), "%lf %lf %lf", &h.spacings[0], &h.spacings[1], &h.spacings[2]),
              3)
        << sp;
  }
  return h;
}

// Expected voxel-to-RAS matrix (rows 1-3 as [r][c], 0-based).
void expectedVox2Ras(const NrrdHeader &h, double m[3][4]) {
  // RAS counts right and anterior as positive, so a left or posterior axis changes the sign of its
  // row. scanner-xyz is turned like left-posterior-superior, and other names keep all signs.
  double sign[3] = {1, 1, 1};
  if (h.space == "left-posterior-superior" || h.space == "scanner-xyz")
    sign[0] = sign[1] = -1;
  else if (h.space == "left-anterior-superior")
    sign[0] = -1;
  for (int r = 0; r < 3; r++) {
    // Voxel axis c becomes column c, hence the swapped indices. In the LPS case (0.8,0.6,0)
    // becomes the column (-0.8,-0.6,0), and the origin (10.5,-20.25,30) becomes (-10.5,20.25,30).
    for (int c = 0; c < 3; c++)
      m[r][c] = h.hasDirs ? sign[r] * h.dirs[c][r] : 0;
    m[r][3] = h.hasDirs ? sign[r] * h.origin[r] : 0;
  }
  // Spacings 1.5, 2 and 3 give the columns (-1.5,0,0), (0,0,-2) and (0,3,0). The fourth column
  // stays 0 and the test replaces it.
  if (!h.hasDirs) {
    // The allocation's orientation (columns x left, y inferior, z anterior).
    const double cos[3][3] = {{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++)
        m[r][c] = cos[r][c] * h.spacings[c];
  }
}

// Files made by teem's own tool, with the options users give it: a space
// name, an origin and oblique (even non-orthogonal) axes, or spacings alone.
TEST(nrrdio, FilesMadeByUnuLandWhereTheirHeadersSay) {
  if (access(kUnu, X_OK) != 0)
    GTEST_SKIP() << "teem-unu not installed";
  struct Case {
    const char *what, *type;
    int dim;
    std::vector<std::string> options;
  };
  // In the LPS case the second and third directions have the dot product 1.6 * 0.3 = 0.48, so its
  // axes are not orthogonal.
  const Case cases[] = {
      {"LPS, oblique, origin", "short", 3,
       {"-spc", "LPS", "-orig", "(10.5,-20.25,30)", "-dirs", "(0.8,0.6,0) (-1.2,1.6,0) (0,0.3,2.5)"}},
      {"RAS, oblique, origin, frames", "float", 4,
       {"-spc", "RAS", "-orig", "(-90,126,-72)", "-dirs",
        "(0,0,-1.2) (0.96,0.28,0) (-0.28,0.96,0) none", "-k", "domain", "domain", "domain", "list"}},
      {"LAS, flipped axes", "ushort", 3,
       {"-spc", "LAS", "-orig", "(1,2,3)", "-dirs", "(-2,0,0) (0,0,-1.5) (0,1,0)"}},
      {"scanner space", "uchar", 3,
       {"-spc", "scanner-xyz", "-orig", "(5,6,7)", "-dirs", "(1,0,0) (0,1,0) (0,0,1)"}},
      {"spacings only", "int", 3, {"-sp", "1.5", "2", "3"}},
  };
  // These must agree with the sizes given to the tool as text further down, 5 4 3 and 2.
  const int nx = 5, ny = 4, nz = 3, nf = 2;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempDir d;
    const int frames = k.dim == 4 ? nf : 1;
    const int bytes = std::string(k.type) == "uchar" ? 1
                      : (std::string(k.type) == "short" || std::string(k.type) == "ushort") ? 2
                                                                                           : 4;
    std::vector<unsigned char> raw(static_cast<size_t>(nx * ny * nz * frames * bytes));
    for (size_t i = 0; i < raw.size(); i++)
      raw[i] = static_cast<unsigned char>(i * 7 + 3);
    // Float samples are rewritten as finite numbers, from -7 up in steps of 0.25, since arbitrary
    // bytes could also form NaNs.
    if (std::string(k.type) == "float")
      for (size_t i = 0; i < raw.size() / 4; i++) {
        const float v = 0.25f * i - 7;
        std::memcpy(&raw[4 * i], &v, 4);
      }
    const std::string in = d.write("in.raw", std::string(raw.begin(), raw.end()));
    const std::string out = d.file("u.nrrd");
    std::vector<std::string> args = {"make", "-i", in, "-t", k.type, "-e", "raw", "-en", "little",
                                     "-s", "5", "4", "3"};
    // The fourth size has to follow directly on the -s list, before any further option.
    if (k.dim == 4)
      args.push_back("2");
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {"-o", out});
    const kqtest::ChildResult made = kqtest::runProgram(kUnu, args);
    ASSERT_TRUE(made.exited && made.status == 0) << made.err;
    const std::string text = kqtest::readText(out);
    // Cut at the blank line so that data bytes cannot be taken for a header field.
    const NrrdHeader h = parseHeader(text.substr(0, text.find("\n\n")));

    Read r = readNrrd(out);
    ASSERT_NE(r.mri, nullptr) << r.err << r.out;
    MriPtr m(r.mri);
    // teem's progress lines stay out of the caller's standard error.
    EXPECT_EQ(r.err.find("reading raw data"), std::string::npos) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(m->width, nx);
    EXPECT_EQ(m->height, ny);
    EXPECT_EQ(m->depth, nz);
    EXPECT_EQ(m->nframes, frames);
    // One voxel near the end checks the order of the axes: with one frame it is sample 4 + 5 * (2
    // + 4 * 2) = 54, with two frames 114. Its bytes are compared as they are, which needs a voxel
    // as wide as the file's sample.
    const unsigned char *last = kq::detail::mriVoxel(m.get(), nx - 1, ny - 2, nz - 1, frames - 1);
    const size_t index = (nx - 1) + nx * ((ny - 2) + ny * ((nz - 1) + nz * (frames - 1)));
    EXPECT_EQ(std::memcmp(last, &raw[index * bytes], bytes), 0);

    double want[3][4];
    expectedVox2Ras(h, want);
    MatrixPtr got(MRIxfmCRS2XYZ(m.get(), 0));
    if (!h.hasDirs) {
      // Without a space the volume is centred: compare the axes only.
      for (int row = 0; row < 3; row++)
        want[row][3] = got->rptr[row + 1][4];
      EXPECT_NEAR(m->c_r, 0, 1e-6);
      EXPECT_NEAR(m->c_a, 0, 1e-6);
      EXPECT_NEAR(m->c_s, 0, 1e-6);
    }
    for (int row = 0; row < 3; row++)
      for (int col = 0; col < 4; col++)
        EXPECT_NEAR(got->rptr[row + 1][col + 1], want[row][col], 1e-4) << row << " " << col;
    EXPECT_EQ(m->ras_good_flag, 1);
  }
}

} // namespace
