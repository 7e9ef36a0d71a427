// MINC volumes: our writer read back by our reader and described by
// mincinfo, files made by rawtominc read by our reader, compressed files,
// and files that are no MINC or are cut short.

#include "mincio.h"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

const char *kMincInfo = "/usr/bin/mincinfo";
const char *kRawToMinc = "/usr/bin/rawtominc";
const char *kExtract = "/usr/bin/mincextract";
const char *kMincStats = "/usr/bin/mincstats";

bool haveTool(const char *path) { return access(path, X_OK) == 0; }

class MincTest : public testing::Test {
protected:
  void SetUp() override { unsetenv("MINC_FORCE_V2"); }
  TempDir dir;
};

// A volume with unequal sizes, an oblique frame and distinct values.
MRI *makeVolume(int type, int frames) {
  MRI *m = MRIallocSequence(23, 17, 11, type, frames);
  for (int f = 0; f < frames; f++)
    for (int s = 0; s < m->depth; s++)
      for (int r = 0; r < m->height; r++)
        for (int c = 0; c < m->width; c++) {
          float v = c + 2 * r + 5 * s + 40 * f;
          if (type == MRI_FLOAT)
            v = v * 0.25f - 10;
          if (type == MRI_INT16 || type == MRI_INT)
            v -= 60;
          MRIsetVoxVal(m, c, r, s, f, v);
        }
  const double a = 0.3;
  m->x_r = static_cast<float>(std::cos(a));
  m->x_a = static_cast<float>(std::sin(a));
  m->x_s = 0;
  m->y_r = static_cast<float>(-std::sin(a));
  m->y_a = static_cast<float>(std::cos(a));
  m->y_s = 0;
  m->z_r = 0;
  m->z_a = 0;
  m->z_s = 1;
  m->xsize = 1.5f;
  m->ysize = 2.0f;
  m->zsize = 3.0f;
  m->c_r = 10;
  m->c_a = -20;
  m->c_s = 30;
  m->ras_good_flag = 1;
  return m;
}

std::string quietRun(const std::vector<std::string> &args) {
  kqtest::ChildResult r = kqtest::runProgram(args[0], {args.begin() + 1, args.end()},
                                              {{"MINC_FORCE_V2", nullptr}});
  return r.exited && r.status == 0 ? r.out : "FAILED: " + r.err;
}

// The n real values mincextract prints for a file, in file order.
bool extractFloats(const std::string &path, int n, std::vector<float> *out) {
  const std::string floats = quietRun({kExtract, "-float", path});
  if (floats.size() != static_cast<size_t>(n) * 4) {
    ADD_FAILURE() << "mincextract: " << floats;
    return false;
  }
  out->resize(static_cast<size_t>(n));
  std::memcpy(out->data(), floats.data(), floats.size());
  return true;
}

TEST_F(MincTest, WrittenVolumesReadBackWithTheirVoxelsAndGeometry) {
  struct Case {
    int type, frames, readType;
  };
  const Case cases[] = {{MRI_INT16, 1, MRI_INT16},
                        {MRI_UCHAR, 1, MRI_UCHAR},
                        {MRI_FLOAT, 4, MRI_FLOAT},
                        {MRI_INT, 2, MRI_INT64}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    MriPtr m(makeVolume(k.type, k.frames));
    const std::string p = dir.file("v" + std::to_string(k.type) + ".mnc");
    ASSERT_EQ(MRIwrite(m.get(), p.c_str()), 0);
    MriPtr back(MRIread(p.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, k.readType);
    EXPECT_EQ(back->width, 23);
    EXPECT_EQ(back->height, 17);
    EXPECT_EQ(back->depth, 11);
    EXPECT_EQ(back->nframes, k.frames);
    for (int f = 0; f < k.frames; f++)
      for (int s = 0; s < 11; s += 5)
        for (int r = 0; r < 17; r += 4)
          for (int c = 0; c < 23; c += 3)
            ASSERT_NEAR(MRIgetVoxVal(back.get(), c, r, s, f), MRIgetVoxVal(m.get(), c, r, s, f),
                        1e-3)
                << c << " " << r << " " << s << " " << f;
    EXPECT_NEAR(back->xsize, 1.5, 1e-5);
    EXPECT_NEAR(back->ysize, 2.0, 1e-5);
    EXPECT_NEAR(back->zsize, 3.0, 1e-5);
    EXPECT_NEAR(back->x_r, m->x_r, 1e-5);
    EXPECT_NEAR(back->x_a, m->x_a, 1e-5);
    EXPECT_NEAR(back->y_r, m->y_r, 1e-5);
    EXPECT_NEAR(back->z_s, 1.0, 1e-5);
    EXPECT_NEAR(back->c_r, 10, 1e-3);
    EXPECT_NEAR(back->c_a, -20, 1e-3);
    EXPECT_NEAR(back->c_s, 30, 1e-3);
    EXPECT_EQ(back->ras_good_flag, 1);
    EXPECT_FLOAT_EQ(back->xend, 23 * 1.5f / 2);
    EXPECT_FLOAT_EQ(back->fov, 23 * 1.5f); // the largest extent

    // Header only: the same shape without voxels.
    MriPtr head(MRIreadHeader(p.c_str(), VOLFMT_UNKNOWN));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->rows, nullptr);
    EXPECT_EQ(head->nframes, k.frames);
    EXPECT_NEAR(head->c_s, 30, 1e-3);
  }
}

TEST_F(MincTest, MincinfoSeesOurDimensionsTypesAndRange) {
  if (!haveTool(kMincInfo))
    GTEST_SKIP() << "mincinfo not installed";
  MriPtr one(makeVolume(MRI_INT16, 1));
  MriPtr four(makeVolume(MRI_FLOAT, 4));
  const std::string p1 = dir.file("one.mnc"), p4 = dir.file("four.mnc");
  ASSERT_EQ(mincWrite(one.get(), p1.c_str()), 0);
  ASSERT_EQ(mincWrite(four.get(), p4.c_str()), 0);
  EXPECT_EQ(quietRun({kMincInfo, "-dimnames", p1}), "xspace yspace zspace \n");
  EXPECT_EQ(quietRun({kMincInfo, "-dimnames", p4}), "xspace yspace zspace time \n");
  EXPECT_EQ(quietRun({kMincInfo, "-dimlength", "xspace", p1}), "23\n");
  EXPECT_EQ(quietRun({kMincInfo, "-vartype", "image", p1}), "short\n");
  EXPECT_EQ(quietRun({kMincInfo, "-attvalue", "image:signtype", p1}).rfind("signed", 0), 0u);
  EXPECT_EQ(quietRun({kMincInfo, "-vartype", "image", p4}), "float\n");
  // The valid range is the volume's own minimum and maximum.
  const std::string range = quietRun({kMincInfo, "-attvalue", "image:valid_range", p1});
  double lo = 0, hi = 0;
  ASSERT_EQ(std::sscanf(range.c_str(), "%lf %lf", &lo, &hi), 2) << range;
  EXPECT_EQ(lo, -60);
  EXPECT_EQ(hi, 22 + 32 + 50 - 60);
  EXPECT_EQ(quietRun({kMincInfo, "-attvalue", "xspace:step", p1}), "1.5 \n");
}

TEST_F(MincTest, RawtomincFilesAreReadInXyzOrder) {
  if (!haveTool(kRawToMinc))
    GTEST_SKIP() << "rawtominc not installed";
  // Sagittal order: x slowest, then z, then y fastest; 4 x 3 x 2 voxels in
  // host byte order, as rawtominc reads them.
  const int nx = 4, ny = 3, nz = 2;
  std::string raw;
  for (int x = 0; x < nx; x++)
    for (int z = 0; z < nz; z++)
      for (int y = 0; y < ny; y++) {
        const int16_t v = static_cast<int16_t>(100 * x + 10 * y + z - 50);
        raw.append(reinterpret_cast<const char *>(&v), 2);
      }
  const std::string in = dir.write("in.raw", raw);
  const std::string p = dir.file("sag.mnc");
  const std::string made = quietRun({kRawToMinc, "-sagittal", "-short", "-signed", "-input", in,
                                     "-xstep", "2", "-ystep", "1.5", "-zstep", "-3", "-xstart",
                                     "5", "-zstart", "7", "-range", "-50", "331", p,
                                     std::to_string(nx), std::to_string(nz),
                                     std::to_string(ny)});
  ASSERT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
  MriPtr m(MRIread(p.c_str()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, MRI_INT16);
  EXPECT_EQ(m->width, nx);
  EXPECT_EQ(m->height, ny);
  EXPECT_EQ(m->depth, nz);
  EXPECT_EQ(m->nframes, 1);
  for (int x = 0; x < nx; x++)
    for (int y = 0; y < ny; y++)
      for (int z = 0; z < nz; z++)
        ASSERT_EQ(MRIgetVoxVal(m.get(), x, y, z, 0), 100 * x + 10 * y + z - 50);
  // A negative z step: positive zsize, reversed z axis.
  EXPECT_FLOAT_EQ(m->zsize, 3.0f);
  EXPECT_FLOAT_EQ(m->z_s, -1.0f);
  EXPECT_FLOAT_EQ(m->xsize, 2.0f);
  EXPECT_FLOAT_EQ(m->x_r, 1.0f);
  // Centre: world position of voxel (2, 1.5, 1).
  EXPECT_NEAR(m->c_r, 5 + 2 * 2.0, 1e-4);
  EXPECT_NEAR(m->c_a, 1.5 * 1.5, 1e-4);
  EXPECT_NEAR(m->c_s, 7 - 3.0 * 1, 1e-4);
}

TEST_F(MincTest, CompressedFilesAreUnpackedFirst) {
  MriPtr m(makeVolume(MRI_INT16, 1));
  const std::string plain = dir.file("c.mnc");
  ASSERT_EQ(mincWrite(m.get(), plain.c_str()), 0);
  const kqtest::Bytes bytes = kqtest::readBytes(plain);
  const std::string gz = dir.file("c.mnc.gz");
  gzFile g = gzopen(gz.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(g);
  // Identification takes no compressed MINC by name: the format is forced.
  testing::internal::CaptureStdout();
  EXPECT_EQ(mri_identify(gz.c_str()), VOLFMT_UNKNOWN);
  testing::internal::GetCapturedStdout();
  MriPtr back(MRIread((gz + "@mnc").c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(MRIgetVoxVal(back.get(), 22, 16, 10, 0), MRIgetVoxVal(m.get(), 22, 16, 10, 0));
}

TEST_F(MincTest, NamesWithShellCharactersAreOnlyEverLinked) {
  MriPtr m(makeVolume(MRI_UCHAR, 1));
  const std::string odd = dir.file("a;b c'$(x).mnc");
  ASSERT_EQ(mincWrite(m.get(), dir.file("plain.mnc").c_str()), 0);
  ASSERT_EQ(std::rename(dir.file("plain.mnc").c_str(), odd.c_str()), 0);
  MriPtr back(mincRead(odd.c_str(), 1));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(MRIgetVoxVal(back.get(), 3, 4, 5, 0), MRIgetVoxVal(m.get(), 3, 4, 5, 0));
  // Such a name is refused for writing, where the library would expand it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(mincWrite(m.get(), odd.c_str()), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();
}

TEST_F(MincTest, BadFilesGiveTheirMessages) {
  MriPtr m(makeVolume(MRI_INT16, 1));
  const std::string good = dir.file("good.mnc");
  ASSERT_EQ(mincWrite(m.get(), good.c_str()), 0);
  const kqtest::Bytes bytes = kqtest::readBytes(good);
  ASSERT_GT(bytes.size(), 2000u);
  struct Case {
    const char *what;
    std::string content; // empty: no file
    const char *message;
  };
  const Case cases[] = {
      {"missing", "", "mincRead(): can't find file"},
      {"text", "this is no minc file at all", "is not a MINC file"},
      {"cut in half", std::string(bytes.begin(), bytes.begin() + bytes.size() / 2),
       "mincRead(): "},
      {"header only", std::string(bytes.begin(), bytes.begin() + 300), "mincRead(): "},
      {"magic only", "CDF\x01", "mincRead(): "},
      {"not gzip inside", std::string("\x1f\x8b", 2) + "garbage", "mincRead(): "},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string p = dir.file(std::string("bad_") + std::to_string(&k - cases) + ".mnc");
    if (!k.content.empty())
      dir.write(p.substr(dir.dir().size() + 1), k.content);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    MRI *r = mincRead(p.c_str(), 1);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (std::string(k.what) == "cut in half" && r) {
      // netCDF may read a file whose voxels end early; it must not crash.
      MRIfree(&r);
      continue;
    }
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    if (r)
      MRIfree(&r);
  }
}

// A classic netCDF header built field by field (big-endian), so one count
// or length can be made to lie.
struct NcBytes {
  std::string b = std::string("CDF\x01", 4);
  NcBytes &u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
  }
  NcBytes &name(const std::string &n) {
    u32(static_cast<uint32_t>(n.size()));
    b += n;
    while (b.size() % 4) b.push_back('\0');
    return *this;
  }
};

// A header of three dimensions and an image variable of bytes at the end.
std::string ncHeader(uint32_t imageBegin, uint32_t dimCount = 3, uint32_t attrCount = 0) {
  NcBytes h;
  h.u32(0).u32(0x0A).u32(dimCount);
  h.name("zspace").u32(2).name("yspace").u32(3).name("xspace").u32(4);
  if (attrCount) {
    h.u32(0x0C).u32(1).name("history").u32(2).u32(attrCount);
  } else {
    h.u32(0).u32(0);
  }
  h.u32(0x0B).u32(1).name("image").u32(3).u32(0).u32(1).u32(2).u32(0).u32(0);
  h.u32(1).u32(24).u32(imageBegin);
  return h.b;
}

// Headers that would crash libminc or make libnetcdf allocate gigabytes are
// refused by our own walk before either sees the file, by name and by
// content probe alike.
TEST_F(MincTest, LyingHeadersNeverReachTheLibrary) {
  const std::string good = ncHeader(0);
  const uint32_t end = static_cast<uint32_t>(good.size());
  // The well-formed header with its 24 voxels reads.
  std::string whole = ncHeader(end) + std::string(24, '\x07');
  MriPtr ok(mincRead(dir.write("ok.mnc", whole).c_str(), 1));
  ASSERT_NE(ok.get(), nullptr);
  EXPECT_EQ(ok->width, 4);
  EXPECT_EQ(ok->depth, 2);

  std::string hdf5("\x89HDF\r\n\x1a\n", 8);
  hdf5 += std::string("\x00\x00\x00\x00\x00\x08\x08\x00", 8);
  hdf5 += std::string(16, '\0');  // tree sizes, flags, base address
  hdf5 += std::string(8, '\0');   // free space
  hdf5 += std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8);  // end of file: 1 MiB
  hdf5 += std::string(24, '\0');
  const struct {
    const char *what;
    std::string content;
    const char *message;
  } cases[] = {
      {"eight-byte header", std::string("CDF\x01\0\0\0\0", 8), "bad dimension list"},
      {"huge dimension count", ncHeader(end, 0x7fffffff), "bad dimension list"},
      {"huge attribute length", ncHeader(end, 3, 0x7fffffff) + std::string(24, '\0'),
       "global attributes longer than the file"},
      {"image beyond the end", ncHeader(end + 1000) + std::string(24, '\0'),
       "variable image lies beyond the end of the file"},
      {"voxels cut short", ncHeader(end) + std::string(10, '\0'),
       "variable image lies beyond the end of the file"},
      {"no image variable",
       NcBytes().u32(0).u32(0x0A).u32(1).name("xspace").u32(4).u32(0).u32(0).u32(0).u32(0).b,
       "no image variable"},
      {"HDF5 shorter than its superblock", hdf5, "HDF5 file is shorter than its superblock says"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    for (const char *name : {"bad.mnc", "bad_volume"}) {
      SCOPED_TRACE(name);
      const std::string p = dir.write(name, k.content);
      testing::internal::CaptureStderr();
      testing::internal::CaptureStdout();
      MRI *r = std::string(name) == "bad.mnc" ? mincRead(p.c_str(), 1) : MRIread(p.c_str());
      testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r, nullptr);
      if (k.content.substr(0, 3) == "CDF" || std::string(name) == "bad.mnc") {
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
      }
      if (r)
        MRIfree(&r);
    }
  }
}

TEST_F(MincTest, WriterRefusesTypesAndValuesMincCannotHold) {
  const std::string p = dir.file("r.mnc");
  MriPtr rgb(MRIalloc(4, 4, 4, MRI_PACKED_RGB));
  testing::internal::CaptureStderr();
  EXPECT_EQ(mincWrite(rgb.get(), p.c_str()), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mincWrite(): bad data type (9) in mri structure"),
            std::string::npos);
  MriPtr u16(MRIalloc(4, 4, 4, MRI_UINT16));
  MriPtr big(MRIalloc(4, 4, 4, MRI_INT64));
  *reinterpret_cast<int64_t *>(kq::detail::mriVoxel(big.get(), 1, 1, 1, 0)) = int64_t(1) << 40;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mincWrite(big.get(), p.c_str()), ERROR_NOT_SUPPORTED);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(mincWrite(u16.get(), dir.file("no/such/dir.mnc").c_str()), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();

  // A volume without geometry is written coronal, its centre set to 0.
  MriPtr plain(MRIalloc(5, 6, 7, MRI_UCHAR));
  plain->ras_good_flag = 0;
  plain->c_r = 9;
  ASSERT_EQ(mincWrite(plain.get(), p.c_str()), 0);
  EXPECT_EQ(plain->c_r, 0);
  MriPtr back(mincRead(p.c_str(), 0));
  ASSERT_NE(back, nullptr);
  EXPECT_NEAR(back->x_r, -1, 1e-6);
  EXPECT_NEAR(back->y_s, -1, 1e-6);
  EXPECT_NEAR(back->z_a, 1, 1e-6);
}

// Unsigned shorts above 32767 (unsigned NRRD or DICOM data) keep their
// values through MINC in both directions: our file (the writer makes MINC
// 1) is an unsigned short file whose every voxel mincextract and mincstats
// see as written; files rawtominc makes unsigned, MINC 1 and 2, read back
// as MRI_UINT16 exactly.
TEST_F(MincTest, UnsignedShortsKeepTheirValuesBothWays) {
  for (const char *tool : {kMincInfo, kRawToMinc, kExtract, kMincStats})
    if (!haveTool(tool))
      GTEST_SKIP() << tool << " not installed";
  const int nx = 23, ny = 17, nz = 11;
  const auto value = [](int c, int r, int s) {
    return static_cast<uint16_t>(c == 0 && r == 0 && s == 0 ? 65535
                                 : c == 1 && r == 0 && s == 0 ? 0
                                                              : (c * 2851 + r * 977 + s * 7919) % 65536);
  };
  MriPtr m(makeVolume(MRI_UINT16, 1));
  for (int s = 0; s < nz; s++)
    for (int r = 0; r < ny; r++)
      for (int c = 0; c < nx; c++)
        *reinterpret_cast<uint16_t *>(kq::detail::mriVoxel(m.get(), c, r, s, 0)) = value(c, r, s);
  const auto readsBack = [&](const std::string &p) {
    MriPtr back(MRIread(p.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, MRI_UINT16);
    ASSERT_EQ(back->width, nx);
    ASSERT_EQ(back->height, ny);
    ASSERT_EQ(back->depth, nz);
    int wrong = 0;
    for (int s = 0; s < nz; s++)
      for (int r = 0; r < ny; r++)
        for (int c = 0; c < nx; c++)
          wrong += *reinterpret_cast<const uint16_t *>(kq::detail::mriVoxel(back.get(), c, r, s, 0)) !=
                   value(c, r, s);
    EXPECT_EQ(wrong, 0);
  };
  {
    const std::string p = dir.file("u.mnc");
    ASSERT_EQ(MRIwrite(m.get(), p.c_str()), 0);
    EXPECT_EQ(quietRun({kMincInfo, "-vartype", "image", p}), "short\n");
    EXPECT_EQ(quietRun({kMincInfo, "-attvalue", "image:signtype", p}).rfind("unsigned", 0), 0u);
    // The stored values, in the file's order (x slowest, as written).
    const std::string raw = quietRun({kExtract, "-short", "-unsigned", "-normalize", "-range", "0", "65535", p});
    ASSERT_EQ(raw.size(), size_t(nx) * ny * nz * 2) << raw;
    int wrong = 0;
    for (int c = 0, i = 0; c < nx; c++)
      for (int r = 0; r < ny; r++)
        for (int s = 0; s < nz; s++, i++) {
          uint16_t v;
          std::memcpy(&v, raw.data() + 2 * i, 2);
          wrong += v != value(c, r, s);
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(quietRun({kMincStats, "-quiet", "-max", p}), "65535\n");
    EXPECT_EQ(quietRun({kMincStats, "-quiet", "-min", p}), "0\n");
    readsBack(p);
  }
  // rawtominc's files: z slowest, then y, x fastest.
  std::string raw;
  for (int s = 0; s < nz; s++)
    for (int r = 0; r < ny; r++)
      for (int c = 0; c < nx; c++) {
        const uint16_t v = value(c, r, s);
        raw.append(reinterpret_cast<const char *>(&v), 2);
      }
  const std::string in = dir.write("u.raw", raw);
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "rawtominc MINC 2" : "rawtominc MINC 1");
    const std::string p = dir.file(v2 ? "r2.mnc" : "r1.mnc");
    std::vector<std::string> args = {kRawToMinc, "-clobber", "-input", in, "-short", "-unsigned",
                                     "-range", "0", "65535"};
    if (v2)
      args.push_back("-2");
    args.insert(args.end(), {p, std::to_string(nz), std::to_string(ny), std::to_string(nx)});
    const std::string made = quietRun(args);
    ASSERT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
    readsBack(p);
  }
}

// Integer files with a real range (image-min and image-max) hold scaled
// values: they are read as the real values mincextract shows, including
// values outside the valid range, which MINC extrapolates. A range equal to
// the valid range keeps the stored type and values.
TEST_F(MincTest, RealRangesGiveTheValuesMincextractPrints) {
  if (!haveTool(kRawToMinc) || !haveTool(kExtract))
    GTEST_SKIP() << "rawtominc or mincextract not installed";
  struct Case {
    const char *what;
    std::vector<std::string> options;
    bool sagittal, minc2;
    int readType;
  };
  const Case cases[] = {
      {"short, full valid range", {"-short", "-signed", "-real_range", "-10", "10"}, false, false,
       MRI_FLOAT},
      {"short, narrow valid range, values beyond it",
       {"-short", "-signed", "-range", "-1000", "1000", "-real_range", "0", "1"}, false, false,
       MRI_FLOAT},
      {"sagittal short", {"-sagittal", "-short", "-signed", "-range", "-100", "900", "-real_range",
                          "-2.5", "40"},
       true, false, MRI_FLOAT},
      {"unsigned byte", {"-byte", "-unsigned", "-real_range", "0", "2"}, false, false, MRI_FLOAT},
      {"byte, narrow valid range",
       {"-byte", "-unsigned", "-range", "10", "200", "-real_range", "-5", "5"}, false, false,
       MRI_FLOAT},
      {"MINC 2 short", {"-2", "-short", "-signed", "-real_range", "-300", "700"}, false, true,
       MRI_FLOAT},
      {"real range equal to the valid range",
       {"-short", "-signed", "-range", "-900", "1200", "-real_range", "-900", "1200"}, false,
       false, MRI_INT16},
  };
  const int nx = 5, ny = 4, nz = 3;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const bool isByte = k.options[k.options[0] == "-2" || k.options[0] == "-sagittal"] == "-byte";
    // Values in the order of the file's dimensions (slowest first).
    std::string raw;
    for (int i = 0; i < nx * ny * nz; i++) {
      if (isByte) {
        raw.push_back(static_cast<char>((i * 37 + 5) % 256));
      } else {
        const int16_t v = static_cast<int16_t>(i % 7 == 3 ? 32767 - i : (i * 577) % 3001 - 1100);
        raw.append(reinterpret_cast<const char *>(&v), 2);
      }
    }
    const std::string in = dir.write("in.raw", raw);
    const std::string p = dir.file("scaled.mnc");
    std::vector<std::string> args = {kRawToMinc, "-clobber", "-input", in};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.push_back(p);
    if (k.sagittal)
      args.insert(args.end(), {std::to_string(nx), std::to_string(nz), std::to_string(ny)});
    else
      args.insert(args.end(), {std::to_string(nz), std::to_string(ny), std::to_string(nx)});
    const std::string made = quietRun(args);
    ASSERT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
    std::vector<float> want;
    ASSERT_TRUE(extractFloats(p, nx * ny * nz, &want));

    MriPtr m(MRIread(p.c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, k.readType);
    ASSERT_EQ(m->width, nx);
    ASSERT_EQ(m->height, ny);
    ASSERT_EQ(m->depth, nz);
    for (int z = 0; z < nz; z++)
      for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
          const int i = k.sagittal ? y + ny * (z + nz * x) : x + nx * (y + ny * z);
          ASSERT_NEAR(MRIgetVoxVal(m.get(), x, y, z, 0), want[i], 1e-5 * (1 + std::fabs(want[i])))
              << x << " " << y << " " << z;
        }
    // The header alone has the type the voxels get.
    MriPtr head(MRIreadHeader(p.c_str(), VOLFMT_UNKNOWN));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->type, k.readType);
  }
}

const char *kPython = "/usr/bin/python3";
const char *kImagePath = "/minc-2.0/image/0/image";

bool haveH5py() {
  static const bool yes =
      access(kPython, X_OK) == 0 && kqtest::runProgram(kPython, {"-c", "import h5py"}).status == 0;
  return yes;
}

// minc2_edit.py: IN changed by h5py into OUT (see the script).
void h5pyEdit(const std::vector<std::string> &args) {
  std::vector<std::string> all = {std::string(KORTIQ_SOURCE_DIR) + "/tests/utils/minc2_edit.py"};
  all.insert(all.end(), args.begin(), args.end());
  const kqtest::ChildResult r = kqtest::runProgram(kPython, all);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
}

// Value i (in file order) of the files rawtominc2 makes: a small range,
// which scale-offset packs into 6 bits.
int16_t smallRange(int i) { return static_cast<int16_t>((i * 37) % 61 - 30); }

// A 3 x 4 x 5 MINC 2 file of signed shorts, smallRange(i), made by
// rawtominc with the extra options; its path.
std::string rawtominc2(const TempDir &dir, const std::string &name,
                       const std::vector<std::string> &options) {
  std::string raw;
  for (int i = 0; i < 3 * 4 * 5; i++) {
    const int16_t v = smallRange(i);
    raw.append(reinterpret_cast<const char *>(&v), 2);
  }
  const std::string in = dir.write(name + ".raw", raw), p = dir.file(name);
  std::vector<std::string> args = {"-2", "-clobber", "-input", in, "-short", "-signed"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {p, "3", "4", "5"});
  const kqtest::ChildResult r = kqtest::runProgram(kRawToMinc, args, {{"MINC_FORCE_V2", nullptr}});
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  return p;
}

// A refused read: null, the reader's message and the reason.
void expectRefused(const std::string &p, const std::string &reason) {
  for (int readVolume : {1, 0}) {
    SCOPED_TRACE(readVolume ? "volume" : "header");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    MRI *m = mincRead(p.c_str(), readVolume);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.find("mincRead(): " + p + " is not a MINC file ("), std::string::npos) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    if (m)
      MRIfree(&m);
  }
}

// Edits of a MINC 2 file through the HDF5 library, each leaving what the
// damage of one field would: the file stays a valid HDF5 file.
class Hdf5Edit {
public:
  explicit Hdf5Edit(const std::string &path)
      : file_(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT)) {}
  ~Hdf5Edit() {
    if (file_ >= 0)
      H5Fclose(file_);
  }
  bool ok() const { return file_ >= 0; }
  // The attribute replaced by values of the given memory type.
  void numbers(const char *object, const char *name, const std::vector<double> &values,
               hid_t type = H5T_NATIVE_DOUBLE) {
    const hsize_t n = values.size();
    attribute(object, name, type, n == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr),
              values.data(), H5T_NATIVE_DOUBLE);
  }
  void text(const char *object, const char *name, const std::string &value) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, value.size() + 1);
    attribute(object, name, type, H5Screate(H5S_SCALAR), value.c_str(), type);
    H5Tclose(type);
  }
  // The dataset made anew with these dimensions and dimension order.
  void dataset(const char *path, const std::vector<hsize_t> &dims, const std::string &order) {
    H5Ldelete(file_, path, H5P_DEFAULT);
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t d = H5Dcreate2(file_, path, H5T_NATIVE_SHORT, space, H5P_DEFAULT, H5P_DEFAULT,
                               H5P_DEFAULT);
    H5Dclose(d);
    H5Sclose(space);
    text(path, "dimorder", order);
  }
  void remove(const char *path) { H5Ldelete(file_, path, H5P_DEFAULT); }
  // The first chunk replaced by size bytes stored with the given filter mask.
  void rawChunk(const char *path, uint32_t mask, size_t size) {
    const hid_t d = H5Dopen2(file_, path, H5P_DEFAULT);
    const hsize_t origin[H5S_MAX_RANK] = {0};
    const std::vector<char> data(size, '\x11');
    H5Dwrite_chunk(d, H5P_DEFAULT, mask, origin, size, data.data());
    H5Dclose(d);
  }
  void removeAttribute(const char *object, const char *name) {
    H5Adelete_by_name(file_, object, name, H5P_DEFAULT);
  }
  void externalLink(const char *path, const char *otherFile) {
    H5Lcreate_external(otherFile, "/minc-2.0", file_, path, H5P_DEFAULT, H5P_DEFAULT);
  }
  // The stored size of the chunk at the given voxel; 0 when there is none.
  hsize_t chunkBytes(const char *path, const std::vector<hsize_t> &at) {
    const hid_t d = H5Dopen2(file_, path, H5P_DEFAULT);
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (d < 0 || H5Dget_chunk_info_by_coord(d, at.data(), &mask, &addr, &size) < 0)
      size = 0;
    if (d >= 0)
      H5Dclose(d);
    return size;
  }
  // Where an object's header starts.
  haddr_t address(const char *path) {
    H5O_info_t info;
    return H5Oget_info_by_name2(file_, path, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0 ? HADDR_UNDEF
                                                                                   : info.addr;
  }

private:
  void attribute(const char *object, const char *name, hid_t fileType, hid_t space,
                 const void *values, hid_t memType) {
    if (H5Aexists_by_name(file_, object, name, H5P_DEFAULT) > 0)
      H5Adelete_by_name(file_, object, name, H5P_DEFAULT);
    const hid_t a = H5Acreate_by_name(file_, object, name, fileType, space, H5P_DEFAULT,
                                      H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, memType, values);
    H5Aclose(a);
    H5Sclose(space);
  }
  hid_t file_;
};

// MINC 2 files whose structure is damaged beyond the superblock make
// libminc2 read wild or free twice; the reader walks the file through HDF5
// first and refuses them, header-only reads as well.
TEST_F(MincTest, DamagedMinc2StructureIsRefusedBeforeTheLibrary) {
  if (!haveTool(kRawToMinc))
    GTEST_SKIP() << "rawtominc not installed";
  std::string raw;
  for (int i = 0; i < 3 * 4 * 5; i++) {
    const int16_t v = static_cast<int16_t>(i * 37 - 900);
    raw.append(reinterpret_cast<const char *>(&v), 2);
  }
  const std::string in = dir.write("in.raw", raw);
  // As stored by default, and deflated in chunks.
  kqtest::Bytes plain, packed;
  for (kqtest::Bytes *bytes : {&plain, &packed}) {
    const std::string p = dir.file("good.mnc");
    const kqtest::ChildResult r = kqtest::runProgram(
        kRawToMinc,
        {"-2", "-clobber", "-input", in, "-short", "-signed", "-real_range", "-5", "5", "-ydircos",
         "0", "0.8", "0.6", p, "3", "4", "5"},
        {{"MINC_FORCE_V2", nullptr}, {"MINC_COMPRESS", bytes == &packed ? "4" : nullptr}});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    *bytes = kqtest::readBytes(p);
  }
  const kqtest::Bytes &bytes = plain;
  const char *kX = "/minc-2.0/dimensions/xspace", *kY = "/minc-2.0/dimensions/yspace";
  const char *kImage = "/minc-2.0/image/0/image";
  struct Case {
    const char *what;
    std::function<void(Hdf5Edit &)> edit;
    const char *message;
    bool packed = false;
  };
  const Case cases[] = {
      {"a dimension length the image does not have",
       [&](Hdf5Edit &e) { e.numbers(kX, "length", {6}, H5T_NATIVE_INT); },
       "is 5 long in xspace, whose length is 6"},
      {"a dimension length of text", [&](Hdf5Edit &e) { e.text(kX, "length", "5"); },
       "xspace:length should hold 1 number"},
      {"a length of two numbers",
       [&](Hdf5Edit &e) { e.numbers(kX, "length", {5, 5}, H5T_NATIVE_INT); },
       "xspace:length should hold 1 number"},
      {"no length", [&](Hdf5Edit &e) { e.removeAttribute(kX, "length"); },
       "names dimension 'xspace', which has no length"},
      {"direction cosines of two numbers",
       [&](Hdf5Edit &e) { e.numbers(kY, "direction_cosines", {0, 1}); },
       "yspace:direction_cosines should hold 3 numbers"},
      {"a step that is no number",
       [&](Hdf5Edit &e) { e.numbers(kX, "step", {std::nan("")}); }, "xspace:step is not finite"},
      {"an image longer than its dimension",
       [&](Hdf5Edit &e) { e.dataset(kImage, {3, 4, 6}, "zspace,yspace,xspace"); },
       "is 6 long in xspace, whose length is 5"},
      {"an image of another rank",
       [&](Hdf5Edit &e) { e.dataset(kImage, {3, 4, 5, 2}, "zspace,yspace,xspace"); },
       "has 4 dimensions but names 3"},
      {"an image over a dimension that is not there",
       [&](Hdf5Edit &e) { e.text(kImage, "dimorder", "zspace,yspace,wspace"); },
       "names dimension 'wspace', which has no length"},
      {"per-slice maxima of another length",
       [&](Hdf5Edit &e) { e.dataset("/minc-2.0/image/0/image-max", {4}, "zspace"); },
       "image-max is 4 long in zspace, whose length is 3"},
      {"no image", [&](Hdf5Edit &e) { e.remove(kImage); }, "no image dataset"},
      {"a link into another file",
       [&](Hdf5Edit &e) { e.externalLink("/minc-2.0/info/elsewhere", "/tmp/other.mnc"); },
       "/minc-2.0/info/elsewhere is not an object of the file"},
      // A chunk that no filter unpacks is copied whole out of what was read.
      {"a chunk of per-slice maxima stored short and unfiltered",
       [&](Hdf5Edit &e) { e.rawChunk("/minc-2.0/image/0/image-max", 1, 8); },
       "a chunk of /minc-2.0/image/0/image-max holds fewer bytes than its values take", true},
      {"a chunk of voxels stored short and unfiltered",
       [&](Hdf5Edit &e) { e.rawChunk(kImage, 1, 100); },
       "a chunk of /minc-2.0/image/0/image holds fewer bytes than its values take", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string p = dir.file("damaged.mnc");
    const kqtest::Bytes &base = k.packed ? packed : plain;
    dir.write("damaged.mnc", std::string(base.begin(), base.end()));
    {
      Hdf5Edit e(p);
      ASSERT_TRUE(e.ok());
      k.edit(e);
    }
    expectRefused(p, k.message);
  }

  // One flipped bit in the image's object header: HDF5 finds the damage,
  // libminc2 would go on with the identifier it failed to get and read wild.
  haddr_t at;
  {
    const std::string copy = dir.write("copy.mnc", std::string(bytes.begin(), bytes.end()));
    Hdf5Edit e(copy);
    at = e.address(kImage);
  }
  ASSERT_NE(at, HADDR_UNDEF);
  ASSERT_LT(at, bytes.size());
  std::string flipped(bytes.begin(), bytes.end());
  flipped[at] ^= 0x02; // the header's version
  expectRefused(dir.write("flipped.mnc", flipped), "/minc-2.0/image/0/image does not open");
  // The untouched files read.
  for (const kqtest::Bytes *b : {&plain, &packed}) {
    MriPtr m(MRIread(dir.write("good.mnc", std::string(b->begin(), b->end())).c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->width, 5);
  }
}

// Whether this is a sanitizer build, whose HDF5 calls see reads past a
// buffer that a plain build's do not.
#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

// MINC 2 files on which HDF5 1.10 itself fails: each a file of rawtominc's
// rewritten with old-style (unchecksummed) object headers, one bit flipped;
// h5dump crashes on two of them. They are the reproducers kept in the
// volume harness's corpus (a selector byte, then the file). The check's own
// process meets HDF5's fault, never the reader's: refused with the reason,
// the same in every build where HDF5 behaves the same. A plain build's
// HDF5 reads past the history attribute's message unseen, so that file is
// read there (as mincextract reads it) and refused where a sanitizer sees
// the read.
TEST_F(MincTest, Minc2FilesOnWhichHdf5ItselfFailsAreRefused) {
  struct Case {
    const char *corpus;
    const char *reason; // null: the reason differs with the build
    bool plainReads;
  };
  const Case cases[] = {
      {"minc2-attribute-type-flip-crashes-hdf5-closing-the-file",
       "HDF5 crashed reading it (signal 11)", false},
      {"minc2-attribute-flip-crashes-hdf5-opening-by-index", "HDF5 crashed reading it (signal 11)",
       false},
      {"minc2-group-heap-address-flip-asks-4-tib-of-hdf5", "no /minc-2.0 group", false},
      {"minc2-attribute-flip-corrupts-the-heap-of-hdf5", nullptr, false},
      {"minc2-attribute-flip-overreads-in-hdf5-opening-by-index", "HDF5 failed reading it", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.corpus);
    const kqtest::Bytes input = kqtest::readBytes(std::string(KORTIQ_SOURCE_DIR) +
                                                  "/tests/fuzz/corpus/volume/" + k.corpus);
    ASSERT_GT(input.size(), 1000u);
    const std::string p = dir.write("damaged.mnc", std::string(input.begin() + 1, input.end()));
    if (k.plainReads && !kSanitized) {
      if (!haveTool(kExtract))
        continue;
      std::vector<float> want;
      ASSERT_TRUE(extractFloats(p, 60, &want));
      MriPtr m(MRIread(p.c_str()));
      ASSERT_NE(m, nullptr);
      for (int i = 0; i < 60; i++)
        ASSERT_NEAR(MRIgetVoxVal(m.get(), i % 5, (i / 5) % 4, i / 20, 0), want[i], 1e-5) << i;
      continue;
    }
    expectRefused(p, k.reason ? k.reason : "");
  }
}

// Images stored through HDF5 filters that keep fewer bytes than the values
// take (scale-offset and n-bit keep only the bits the values use; shuffle
// and deflate pack them) are valid MINC 2 files: read as mincextract reads
// them, stored values as they are and scaled ones as real values.
TEST_F(MincTest, Minc2ImagesThroughPackingFiltersReadAsMincextractReadsThem) {
  if (!haveTool(kRawToMinc) || !haveTool(kExtract) || !haveH5py())
    GTEST_SKIP() << "rawtominc, mincextract or python3-h5py not installed";
  const std::string plain = rawtominc2(dir, "plain.mnc", {});
  const std::string scaled = rawtominc2(dir, "scaled.mnc", {"-real_range", "-5", "5"});
  for (const char *filter : {"scaleoffset", "nbit", "gzip-shuffle"})
    for (const std::string *source : {&plain, &scaled}) {
      SCOPED_TRACE(std::string(filter) + (source == &plain ? ", stored values" : ", scaled"));
      const std::string p = dir.file("filtered.mnc");
      h5pyEdit({"filter", *source, p, filter});
      {
        // Each slice's chunk is stored in fewer bytes than its 20 shorts.
        Hdf5Edit e(p);
        ASSERT_TRUE(e.ok());
        for (hsize_t z = 0; z < 3; z++)
          EXPECT_LT(e.chunkBytes(kImagePath, {z, 0, 0}), 40u) << z;
      }
      // mincextract's values: as stored, or real ones for the scaled file.
      std::vector<float> want;
      if (source == &plain) {
        const std::string shorts = quietRun({kExtract, "-short", "-signed", p});
        ASSERT_EQ(shorts.size(), 120u) << shorts;
        for (size_t i = 0; i < 60; i++) {
          int16_t v;
          std::memcpy(&v, shorts.data() + 2 * i, 2);
          want.push_back(v);
        }
      } else {
        ASSERT_TRUE(extractFloats(p, 60, &want));
      }
      MriPtr m(MRIread(p.c_str()));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->type, source == &plain ? MRI_INT16 : MRI_FLOAT);
      ASSERT_EQ(m->width, 5);
      ASSERT_EQ(m->height, 4);
      ASSERT_EQ(m->depth, 3);
      for (int i = 0; i < 60; i++)
        ASSERT_NEAR(MRIgetVoxVal(m.get(), i % 5, (i / 5) % 4, i / 20, 0), want[i],
                    1e-5 * (1 + std::fabs(want[i])))
            << i;
    }
}

// An object reached by two links is refused (the walk could otherwise
// visit a lattice of groups exponentially often): a group linked into
// itself and the image linked twice, links h5py makes.
TEST_F(MincTest, Minc2ObjectsReachedTwiceAreRefused) {
  if (!haveTool(kRawToMinc) || !haveH5py())
    GTEST_SKIP() << "rawtominc or python3-h5py not installed";
  const std::string good = rawtominc2(dir, "good.mnc", {});
  struct Case {
    const char *edit, *reason;
  } cases[] = {{"self-link", "/minc-2.0/info/loop is reached twice"},
               {"twice", "/minc-2.0/info/image is reached twice"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.edit);
    const std::string p = dir.file(std::string(k.edit) + ".mnc");
    h5pyEdit({k.edit, good, p});
    expectRefused(p, k.reason);
  }
}

// Datasets besides the image are read whole by the check, in their own
// type: 64 MiB of deflated bytes (a file of some 80 KB) take 64 MiB, not
// the 512 MiB they would take as doubles. Shown in a child whose address
// space has 384 MiB to spare.
TEST_F(MincTest, Minc2SmallDatasetsAreReadInTheirOwnType) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves a sanitizer no room for its shadow memory";
#endif
  if (!haveTool(kRawToMinc) || !haveH5py())
    GTEST_SKIP() << "rawtominc or python3-h5py not installed";
  const std::string good = rawtominc2(dir, "good.mnc", {});
  const std::string p = dir.file("zeros.mnc");
  h5pyEdit({"big-deflated", good, p});
  ASSERT_LT(kqtest::readBytes(p).size(), 200000u);
  const kqtest::ChildResult r = kqtest::runChild([&] {
    long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1)
      _exit(3);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(384) << 20);
    const struct rlimit as = {limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0)
      _exit(4);
    MRI *m = mincRead(p.c_str(), 1);
    _exit(m && MRIgetVoxVal(m, 4, 3, 2, 0) == smallRange(59) ? 0 : 5);
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.status << " " << r.err;
}

// The check's child process under the ways programs run: readers on
// OpenMP threads at once, and a program that lets its children go
// unwaited for (SIGCHLD ignored, so no exit status comes back).
TEST_F(MincTest, Minc2ChecksRunFromThreadsAndWithChildrenUnwaited) {
  if (!haveTool(kRawToMinc))
    GTEST_SKIP() << "rawtominc not installed";
  const std::string p = rawtominc2(dir, "good.mnc", {});
  const auto readsBack = [&] {
    MRI *m = mincRead(p.c_str(), 1);
    const bool ok = m && MRIgetVoxVal(m, 4, 3, 2, 0) == smallRange(59);
    MRIfree(&m);
    return ok;
  };
  int good = 0;
#pragma omp parallel for num_threads(4) reduction(+ : good)
  for (int i = 0; i < 16; i++)
    good += readsBack() ? 1 : 0;
  EXPECT_EQ(good, 16);
  const kqtest::ChildResult r = kqtest::runChild([&] {
    signal(SIGCHLD, SIG_IGN);
    _exit(readsBack() ? 0 : 1);
  });
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
}

// Files with a vector dimension (colour, displacement) hold several values
// per voxel: component c becomes frame c, never their average. Integer
// files with a real range give mincextract's real values.
TEST_F(MincTest, VectorComponentsAreReadAsFrames) {
  if (!haveTool(kRawToMinc) || !haveTool(kExtract))
    GTEST_SKIP() << "rawtominc or mincextract not installed";
  struct Case {
    const char *what;
    std::vector<std::string> options;
    int bytes; // per stored value; 4 means float
    bool scaled;
    int readType;
  };
  const Case cases[] = {
      {"MINC 1 bytes", {"-byte", "-unsigned"}, 1, false, MRI_UCHAR},
      {"MINC 2 bytes", {"-2", "-byte", "-unsigned"}, 1, false, MRI_UCHAR},
      {"MINC 1 scaled shorts", {"-short", "-signed", "-real_range", "-3", "5"}, 2, true, MRI_FLOAT},
      {"MINC 2 scaled shorts", {"-2", "-short", "-signed", "-real_range", "-3", "5"}, 2, true,
       MRI_FLOAT},
      {"MINC 1 floats", {"-float"}, 4, false, MRI_FLOAT},
      {"MINC 2 floats", {"-2", "-float"}, 4, false, MRI_FLOAT},
  };
  const int nx = 5, ny = 4, nz = 3, nc = 3;
  const int n = nx * ny * nz * nc;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // File order: z, y, x, then the component fastest.
    std::vector<double> stored(n);
    std::string raw;
    for (int i = 0; i < n; i++) {
      const int c = i % nc;
      if (k.bytes == 1) {
        stored[i] = (i * 7 + 50 * c) % 256;
        raw.push_back(static_cast<char>(stored[i]));
      } else if (k.bytes == 2) {
        const int16_t v = static_cast<int16_t>((i * 577) % 3001 - 1100 + 9000 * c);
        stored[i] = v;
        raw.append(reinterpret_cast<const char *>(&v), 2);
      } else {
        const float v = 0.25f * i - 7 + 100.0f * c;
        stored[i] = v;
        raw.append(reinterpret_cast<const char *>(&v), 4);
      }
    }
    const std::string in = dir.write("in.raw", raw);
    const std::string p = dir.file("vector.mnc");
    std::vector<std::string> args = {kRawToMinc, "-clobber", "-input", in, "-vector", "3"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {p, std::to_string(nz), std::to_string(ny), std::to_string(nx)});
    const std::string made = quietRun(args);
    ASSERT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
    std::vector<double> want = stored;
    std::vector<float> real;
    if (k.scaled) {
      ASSERT_TRUE(extractFloats(p, n, &real));
      want.assign(real.begin(), real.end());
    }
    MriPtr m(MRIread(p.c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, k.readType);
    ASSERT_EQ(m->width, nx);
    ASSERT_EQ(m->height, ny);
    ASSERT_EQ(m->depth, nz);
    ASSERT_EQ(m->nframes, nc);
    for (int z = 0; z < nz; z++)
      for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++)
          for (int c = 0; c < nc; c++) {
            const double w = want[c + nc * (x + nx * (y + ny * z))];
            ASSERT_NEAR(MRIgetVoxVal(m.get(), x, y, z, c), w, 1e-5 * (1 + std::fabs(w)))
                << x << " " << y << " " << z << " " << c;
          }
    MriPtr head(MRIreadHeader(p.c_str(), VOLFMT_UNKNOWN));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->nframes, nc);
    EXPECT_EQ(head->type, k.readType);
  }
}

// Time frames and vector components cannot both be frames: such files are
// refused with a message, never averaged.
TEST_F(MincTest, TimeSeriesOfVectorsAreRefused) {
  if (!haveTool(kRawToMinc))
    GTEST_SKIP() << "rawtominc not installed";
  const std::string in = dir.write("in.raw", std::string(2 * 3 * 4 * 5 * 3, '\x05'));
  for (bool minc2 : {false, true}) {
    SCOPED_TRACE(minc2 ? "MINC 2" : "MINC 1");
    const std::string p = dir.file("tv.mnc");
    std::vector<std::string> args = {kRawToMinc, "-clobber", "-input", in, "-byte", "-vector", "3"};
    if (minc2)
      args.push_back("-2");
    args.insert(args.end(), {p, "2", "3", "4", "5"});
    const std::string made = quietRun(args);
    ASSERT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
    for (int readVolume : {1, 0}) {
      testing::internal::CaptureStderr();
      MRI *m = mincRead(p.c_str(), readVolume);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(m, nullptr);
      EXPECT_NE(err.find("has both time and vector dimensions"), std::string::npos) << err;
      if (m)
        MRIfree(&m);
    }
  }
}

} // namespace
