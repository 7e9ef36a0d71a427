// Analyze 7.5 pairs: round trips of every stored voxel type, the header and
// ".mat" bytes we write, headers built byte by byte (other byte order,
// scaling, orient codes, odd shapes), numbered frame pairs, malformed files,
// and nifti_tool's view of our output.

#include "analyze.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri2.h"
#include "mri_identify.h"
#include "mriio.h"
#include "niftiio.h"
#include "test_files.h"
#include "volume_checks.h"

namespace {

using Volume = kqtest::Owned<MRI, MRIfree>;
using Mat = kqtest::Owned<MATRIX, MatrixFree>;
using kqtest::Bytes;

// The four extents all differ, so a swapped axis or a wrong stride shows up as wrong voxels. The
// nifti_tool test at the end spells these numbers out in its expected text and must change with
// them.
constexpr int W = 23, H = 17, D = 11, F = 3;

// With these extents the values run from -50 to 1146, so they fit in 16 signed bits and include
// negatives. Voxel (1, 2, 3) of frame 0 gets 1 + 20 + 300 - 50 = 271.
float code(int c, int r, int s, int f) { return c + 10.0f * r + 100.0f * s + 7 * f - 50; }

// A volume with unequal sides, tilted axes and coded voxels.
MRI *makeVolume(int type, int frames = F) {
  // The caller owns the volume; the tests hand it to the Volume wrapper, which frees it.
  MRI *m = MRIallocSequence(W, H, D, type, frames);
  for (int f = 0; f < frames; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) {
          float v = code(c, r, s, f);
          // Unsigned types cannot hold the negative codes, so -50 becomes 50. Bytes are also
          // wrapped below 256: 1146 becomes 122.
          if (type == MRI_UCHAR || type == MRI_UINT16) v = std::fabs(v);
          if (type == MRI_UCHAR) v = std::fmod(v, 256);
          // The quarter is exact in binary and would be lost if float voxels passed through an
          // integer type on the way.
          MRIsetVoxVal(m, c, r, s, f, type == MRI_FLOAT ? v + 0.25f : v);
        }
  // Sizes that a float holds exactly, so header fields can be compared without rounding error.
  m->xsize = 1.5f, m->ysize = 2, m->zsize = 2.5f;
  const float a = 0.6f, b = 0.8f;
  // The three axes are unit length and at right angles, but tilted: x . z = -0.6 * 0.8 + 0.8 * 0.6
  // = 0. The one-byte orient code cannot express such axes, so a matching geometry after an
  // Analyze round trip depends on the ".mat" file.
  m->x_r = -a, m->x_a = b, m->x_s = 0;
  m->y_r = 0, m->y_a = 0, m->y_s = -1;
  m->z_r = b, m->z_a = a, m->z_s = 0;
  m->c_r = 5, m->c_a = -7, m->c_s = 12;
  // Milliseconds in memory; the Analyze header holds seconds, so this is written as 2.5.
  m->tr = 2500;
  return m;
}

using kqtest::expectSameVoxels;
void expectSameGeometry(const MRI *a, const MRI *b) { kqtest::expectSameGeometry(a, b, 1e-4); }

// Overwrites sizeof(T) bytes in place, so b must already reach past them. The bytes go in host
// order, or reversed when big is set, which gives big-endian data on a little-endian host: int16 4
// becomes 00 04. Working bytewise also allows odd offsets.
template <typename T> void put(Bytes &b, size_t at, T v, bool big) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  for (size_t i = 0; i < sizeof(T); i++) b[at + i] = raw[big ? sizeof(T) - 1 - i : i];
}

// A header field by field; the rest zero.
struct HeaderSpec {
  // The default image is 4 x 3 x 2 voxels of 16 bits, 48 bytes in all. Several tests below write
  // image files of just that size, so they depend on these defaults.
  int w = 4, h = 3, d = 2, frames = 1;
  int datatype = 4, bitpix = 16;
  float xs = 1, ys = 2, zs = 3, tr = 2;
  float voxOffset = 0, scale = 0;
  int orient = 0;
  bool big = false;
};

// Places the fields by their Analyze 7.5 byte offsets instead of through a struct, so the tests do
// not share a layout mistake with the code they check.
Bytes headerBytes(const HeaderSpec &s) {
  Bytes b(348, 0);
  // The header's own length comes first. Its bytes read as 348 in one order only, which is how the
  // byte order of such files is usually told.
  put<int32_t>(b, 0, 348, s.big);
  // The first entry is the number of dimensions, so width, height, depth and frames sit at offsets
  // 42, 44, 46 and 48.
  const int16_t dims[8] = {4, int16_t(s.w), int16_t(s.h), int16_t(s.d), int16_t(s.frames), 0, 0, 0};
  for (int i = 0; i < 8; i++) put<int16_t>(b, 40 + 2 * i, dims[i], s.big);
  put<int16_t>(b, 70, int16_t(s.datatype), s.big);
  put<int16_t>(b, 72, int16_t(s.bitpix), s.big);
  // The first slot is not a voxel size. The sizes follow at 80, 84 and 88, and the repetition time
  // in seconds at 92.
  const float pix[5] = {0, s.xs, s.ys, s.zs, s.tr};
  for (int i = 0; i < 5; i++) put<float>(b, 76 + 4 * i, pix[i], s.big);
  put<float>(b, 108, s.voxOffset, s.big);
  put<float>(b, 112, s.scale, s.big);
  // Going through signed char lets an invalid code such as -1 be stored as 0xFF.
  b[252] = static_cast<unsigned char>(static_cast<signed char>(s.orient));
  return b;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before a test reads them back.
void spit(const std::string &path, const Bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Reads quietly; the captured streams through the pointers when given.
MRI *quietRead(const std::string &name, int readVolume = 1, std::string *out = nullptr,
               std::string *err = nullptr) {
  // Googletest allows one capture per stream at a time, so a caller must end its own captures
  // before calling this. Both are ended here before returning, even when the read gives null.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MRI *m = analyzeRead(name.c_str(), readVolume);
  const std::string o = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  // The text replaces what the string held, so one string can serve several reads in a row.
  if (out) *out = o;
  if (err) *err = e;
  return m;
}

// Returns the writer's code unchanged. Standard output is captured and dropped; error output is
// passed on when asked for.
int quietWrite4D(MRI *m, const std::string &name, std::string *err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = analyzeWrite4D(m, name.c_str());
  testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return rc;
}

// The single-frame counterpart of quietWrite4D; frame counts from 0.
int quietWriteFrame(MRI *m, const std::string &name, int frame, std::string *err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = analyzeWriteFrame(m, name.c_str(), frame);
  testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return rc;
}

using Env = kqtest::ScopedEnv;

// The zero-pad widths are globals shared by all tests in the process. They are saved on
// construction and put back when the scope ends, also when a failed ASSERT leaves the test early.
struct PadGuard {
  int in = N_Zero_Pad_Input, out = N_Zero_Pad_Output;
  ~PadGuard() {
    N_Zero_Pad_Input = in;
    N_Zero_Pad_Output = out;
  }
};

}  // namespace

TEST(analyze, RoundTripEveryStoredType) {
  kqtest::TempDir dir;
  // For each volume type, the Analyze datatype code and bits per voxel that the writer must put in
  // the header.
  const struct {
    int type, datatype, bitpix;
  } cases[] = {{MRI_UCHAR, 2, 8},
               {MRI_INT16, 4, 16},
               {MRI_UINT16, 512, 16},
               {MRI_INT, 8, 32},
               {MRI_FLOAT, 16, 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    Volume src(makeVolume(c.type));
    const std::string name = dir.file("v" + std::to_string(c.type) + ".img");
    ASSERT_EQ(quietWrite4D(src, name), 0);
    // Swaps the four characters of ".img" for ".hdr" to find the other half of the pair.
    const Bytes hdr = kqtest::readBytes(name.substr(0, name.size() - 4) + ".hdr");
    ASSERT_EQ(hdr.size(), 348u);
    int16_t dt, bp;
    // Copied out in host order, since the writer stores its headers in the machine's own byte
    // order.
    std::memcpy(&dt, &hdr[70], 2);
    std::memcpy(&bp, &hdr[72], 2);
    EXPECT_EQ(dt, c.datatype);
    EXPECT_EQ(bp, c.bitpix);
    Volume back(quietRead(name));
    ASSERT_NE(back.p, nullptr);
    EXPECT_EQ(back->type, c.type);
    EXPECT_EQ(back->ras_good_flag, 1);
    EXPECT_FLOAT_EQ(back->tr, 2500);
    EXPECT_FLOAT_EQ(back->xsize, 1.5f);
    EXPECT_FLOAT_EQ(back->zsize, 2.5f);
    expectSameVoxels(src, back);
    expectSameGeometry(src, back);
  }
}

TEST(analyze, Int64IsStoredAsInt32Values) {
  kqtest::TempDir dir;
  // The codes of one frame run from -50 to 1132, well inside 32 bits, so narrowing loses nothing
  // and the voxels can be compared directly.
  Volume src(makeVolume(MRI_INT64, 1));
  const std::string name = dir.file("l.img");
  ASSERT_EQ(quietWrite4D(src, name), 0);
  Volume back(quietRead(name));
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(back->type, MRI_INT);
  expectSameVoxels(src, back);
}

TEST(analyze, HeaderAndMatBytesAreFixed) {
  kqtest::TempDir dir;
  Volume src(makeVolume(MRI_INT16, 1));
  const std::string name = dir.file("h.img");
  ASSERT_EQ(quietWriteFrame(src, name, 0), 0);
  const Bytes hdr = kqtest::readBytes(dir.file("h.hdr"));
  ASSERT_EQ(hdr.size(), 348u);
  // Starts from the default header and replaces the fields that depend on the volume. Comparing
  // all 348 bytes at the end also catches stray values in fields that should be zero.
  Bytes want = headerBytes({});
  put<int16_t>(want, 42, W, false);
  put<int16_t>(want, 44, H, false);
  put<int16_t>(want, 46, D, false);
  put<int16_t>(want, 48, 1, false);
  want[56] = 'm', want[57] = 'm';
  put<int16_t>(want, 70, 4, false);
  put<int16_t>(want, 72, 16, false);
  put<float>(want, 80, 1.5f, false);
  put<float>(want, 84, 2.0f, false);
  put<float>(want, 88, 2.5f, false);
  // The fourth size is the repetition time: 2500 ms written as 2.5 s.
  put<float>(want, 92, 2.5f, false);
  float lo, hi;
  MRIlimits(src, &lo, &hi);
  // The maximum comes before the minimum in the header, both cut down to whole numbers.
  put<int32_t>(want, 140, int32_t(hi), false);
  put<int32_t>(want, 144, int32_t(lo), false);
  // The cosines are not one of the six orientations: orient 0.
  want[252] = 0;
  // Maps voxel indices counted from 1 to world coordinates. The last column of its inverse is
  // therefore the voxel at which the world origin lies, which the header keeps as three 16-bit
  // numbers from offset 253 on.
  Mat m(MRIxfmCRS2XYZ(src, 1));
  Mat inv(MatrixInverse(m, nullptr));
  for (int i = 0; i < 3; i++)
    put<int16_t>(want, 253 + 2 * i, int16_t(std::nearbyint(inv->rptr[i + 1][4])), false);
  EXPECT_EQ(hdr, want);

  const Bytes mat = kqtest::readBytes(dir.file("h.mat"));
  // A MATLAB level 4 file: five 32-bit integers, the two-byte name with its terminator, then
  // sixteen doubles, 150 bytes in all.
  ASSERT_EQ(mat.size(), 20u + 2 + 16 * 8);
  // In order: type code, rows, columns, no imaginary part, and the name length including its
  // terminator.
  const int32_t head[5] = {0, 4, 4, 0, 2};
  EXPECT_EQ(std::memcmp(mat.data(), head, 20), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&mat[20]), 2), std::string("M\0", 2));
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++) {
      double v;
      // MATLAB stores columns one after another, so element (r, c) is number 4c + r. The x
      // translation, r = 0 and c = 3, starts at 22 + 8 * 12 = 118.
      std::memcpy(&v, &mat[22 + 8 * (4 * c + r)], 8);
      EXPECT_FLOAT_EQ(static_cast<float>(v), m->rptr[r + 1][c + 1]) << r << c;
    }
}

TEST(analyze, OtherByteOrderIsReversedWithItsVoxels) {
  kqtest::TempDir dir;
  // Doubles have no volume type of their own here: datatype 64 is expected back as MRI_FLOAT.
  const struct {
    int datatype, bitpix, bytes, type;
  } cases[] = {{4, 16, 2, MRI_INT16}, {8, 32, 4, MRI_INT}, {16, 32, 4, MRI_FLOAT},
               {64, 64, 8, MRI_FLOAT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.datatype);
    HeaderSpec s;
    s.big = true;
    s.datatype = c.datatype;
    s.bitpix = c.bitpix;
    s.voxOffset = 16;
    s.orient = 1;
    const std::string stem = dir.file("be" + std::to_string(c.datatype));
    spit(stem + ".hdr", headerBytes(s));
    // A reader that ignored the offset would take this filler for the first voxels.
    Bytes img(16, 0xEE);  // skipped by vox_offset
    for (int i = 0; i < s.w * s.h * s.d; i++) {
      const size_t at = img.size();
      img.resize(at + c.bytes);
      // Runs from -20 at voxel 0 to 49 at voxel 23, so the sign has to survive the byte swap as
      // well.
      const double v = i * 3 - 20;
      if (c.datatype == 4) put<int16_t>(img, at, int16_t(v), true);
      if (c.datatype == 8) put<int32_t>(img, at, int32_t(v), true);
      if (c.datatype == 16) put<float>(img, at, float(v) + 0.5f, true);
      if (c.datatype == 64) put<double>(img, at, v + 0.5, true);
    }
    spit(stem + ".img", img);
    Volume v(quietRead(stem + ".img"));
    ASSERT_NE(v.p, nullptr);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->width, 4);
    EXPECT_EQ(v->height, 3);
    EXPECT_EQ(v->depth, 2);
    EXPECT_FLOAT_EQ(v->ysize, 2);
    EXPECT_FLOAT_EQ(v->tr, 2000);
    // Datatypes 16 and 64 are the floating ones and carry the extra half; the integer ones do not.
    const float add = c.datatype >= 16 ? 0.5f : 0;
    EXPECT_EQ(MRIgetVoxVal(v, 0, 0, 0, 0), -20 + add);
    // Columns run fastest, so (3, 2, 1) is voxel 3 + 4 * (2 + 3 * 1) = 23, the last in the file.
    EXPECT_EQ(MRIgetVoxVal(v, 3, 2, 1, 0), 23 * 3 - 20 + add);
  }
}

TEST(analyze, ScaleFactorRules) {
  kqtest::TempDir dir;
  // A factor of 0 or 1 leaves the stored type alone. Another factor turns the volume into floats,
  // unless the environment variable switches rescaling off.
  const struct {
    float scale;
    bool noRescale;
    int type;
    float factor;
  } cases[] = {{0, false, MRI_INT16, 1},
               {1, false, MRI_INT16, 1},
               {2.5f, false, MRI_FLOAT, 2.5f},
               {2.5f, true, MRI_INT16, 1}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + (c.noRescale ? " no-rescale" : ""));
    // Scoped to one pass of the loop, so the setting of one case does not leak into the next.
    Env env("KQ_ANALYZE_NO_RESCALE", c.noRescale ? "1" : nullptr);
    HeaderSpec s;
    s.scale = c.scale;
    const std::string stem = dir.file("s" + std::to_string(n++));
    spit(stem + ".hdr", headerBytes(s));
    Bytes img(4 * 3 * 2 * 2);
    for (int i = 0; i < 24; i++) put<int16_t>(img, 2 * i, int16_t(i - 5), false);
    spit(stem + ".img", img);
    std::string out;
    // Given without an extension, so this also covers finding the pair from its stem.
    Volume v(quietRead(stem, 1, &out));
    ASSERT_NE(v.p, nullptr);
    EXPECT_EQ(v->type, c.type);
    // Voxel 23 holds 18 and voxel 0 holds -5, so a factor of 2.5 gives 45 and -12.5.
    EXPECT_FLOAT_EQ(MRIgetVoxVal(v, 3, 2, 1, 0), 18 * c.factor);
    EXPECT_FLOAT_EQ(MRIgetVoxVal(v, 0, 0, 0, 0), -5 * c.factor);
    char line[64];
    // The header's factor is reported as it stands, even when it is not applied; the "scaling by"
    // text appears only when it is.
    std::snprintf(line, sizeof line, "  analyzeRead() roi_scale %13.9f\n", c.scale);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("scaling by") != std::string::npos, c.type == MRI_FLOAT) << out;
  }
}

TEST(analyze, OrientCodesWithoutMat) {
  kqtest::TempDir dir;
  const struct {
    int orient, rasGood;
    const char *text;
  } cases[] = {{3, 1, "INFO: use Analyze 7.5 hdr->hist.orient value: 3, transverse flipped."},
               {-1, 0, "WARNING: Analyze 7.5 hdr->hist.orient value = -1, not valid."},
               {0, 1, "orient value: 0, transverse unflipped (default)."}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.orient);
    HeaderSpec s;
    s.orient = c.orient;
    // Adding 1 keeps a minus sign out of the file name for code -1.
    const std::string stem = dir.file("o" + std::to_string(c.orient + 1));
    spit(stem + ".hdr", headerBytes(s));
    spit(stem + ".img", Bytes(4 * 3 * 2 * 2, 0));
    std::string err;
    // Reads the header without voxels, which is enough for the geometry.
    Volume v(quietRead(stem + ".img", 0, nullptr, &err));
    ASSERT_NE(v.p, nullptr);
    EXPECT_EQ(v->ras_good_flag, c.rasGood);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    Mat m(MRIxfmCRS2XYZ(v, 0));
    // Columns (-xs,0,0), (0,+-ys,0), (0,0,zs); translation (xs w/2, -+ys h/2, -zs d/2).
    const float ysign = c.orient == 0 ? 1 : -1;
    EXPECT_NEAR(m->rptr[1][1], -1, 1e-5);
    EXPECT_NEAR(m->rptr[2][2], 2 * ysign, 1e-5);
    EXPECT_NEAR(m->rptr[3][3], 3, 1e-5);
    EXPECT_NEAR(m->rptr[1][4], 2, 1e-5);
    EXPECT_NEAR(m->rptr[2][4], -ysign * 3, 1e-5);
    EXPECT_NEAR(m->rptr[3][4], -3, 1e-5);
  }
}

TEST(analyze, WriterChoosesOrientFromCosines) {
  kqtest::TempDir dir;
  // Codes 0 and 3 differ only in the sign of the y axis. The last case has x pointing the other
  // way, matches no code and falls back to 0, so the complaint is what tells it from the genuine 0
  // of the second case.
  const struct {
    float x[3], y[3], z[3];
    int orient;
    bool complains;
  } cases[] = {{{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}, 4, false},
               {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0, false},
               {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, 3, false},
               {{0, 1, 0}, {0, 0, -1}, {-1, 0, 0}, 5, false},
               {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0, true}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n);
    Volume v(MRIallocSequence(4, 3, 2, MRI_UCHAR, 1));
    v->x_r = c.x[0], v->x_a = c.x[1], v->x_s = c.x[2];
    v->y_r = c.y[0], v->y_a = c.y[1], v->y_s = c.y[2];
    v->z_r = c.z[0], v->z_a = c.z[1], v->z_s = c.z[2];
    const std::string name = dir.file("w" + std::to_string(n++) + ".img");
    std::string err;
    ASSERT_EQ(quietWriteFrame(v, name, 0, &err), 0);
    const Bytes hdr = kqtest::readBytes(name.substr(0, name.size() - 4) + ".hdr");
    ASSERT_EQ(hdr.size(), 348u);
    EXPECT_EQ(static_cast<signed char>(hdr[252]), c.orient);
    EXPECT_EQ(err.find("No such orientation specified in Analyze7.5. Set orient to 0.") !=
                  std::string::npos,
              c.complains)
        << err;
  }
}

TEST(analyze, NumberedFramePairs) {
  kqtest::TempDir dir;
  PadGuard guard;
  // A start frame inherited from the caller's environment would shift which files are read.
  Env env("SPM_START_FRAME", nullptr);
  Volume src(makeVolume(MRI_FLOAT));
  const std::string stem = dir.file("run");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // With -1 the writer picks the width itself, and leaves the 3 it chose in the global, as checked
  // below.
  N_Zero_Pad_Output = -1;
  // A name without ".img" asks for one pair per frame, numbered from 1.
  const int rc = MRIwriteType(src, stem.c_str(), VOLFMT_ANALYZE);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(N_Zero_Pad_Output, 3);
  for (const char *n : {"run001", "run002", "run003"})
    for (const char *ext : {".img", ".hdr", ".mat"}) EXPECT_TRUE(exists(dir.file(n) + ext)) << n << ext;
  EXPECT_FALSE(exists(dir.file("run004.img")));

  // The reader needs the width to build "run001" from the stem, so it must match what was written.
  N_Zero_Pad_Input = 3;
  Volume back(quietRead(stem));
  ASSERT_NE(back.p, nullptr);
  expectSameVoxels(src, back);
  expectSameGeometry(src, back);

  std::string out;
  // While a pad width is set the reader expects a stem to add numbers to, so a full file name is
  // an error.
  EXPECT_EQ(quietRead(dir.file("run001.img"), 1, &out), nullptr);
  EXPECT_NE(out.find("ERROR: CountAnalyzeFiles: file with .img extension specified"),
            std::string::npos);

  // The first frame number from the environment.
  {
    Env start("SPM_START_FRAME", "2");
    Volume two(quietRead(stem, 1, &out));
    ASSERT_NE(two.p, nullptr);
    // Starting at file 2 leaves run002 and run003. The first frame read is therefore frame 1 of
    // the source.
    EXPECT_EQ(two->nframes, 2);
    EXPECT_EQ(MRIgetVoxVal(two, 1, 2, 3, 0), MRIgetVoxVal(src, 1, 2, 3, 1));
    EXPECT_NE(out.find("Using env var SPM_START_FRAME = 2\n"), std::string::npos);
  }

  // A ".img" name takes frame 0 only.
  testing::internal::CaptureStdout();
  ASSERT_EQ(MRIwriteType(src, dir.file("one.img").c_str(), VOLFMT_ANALYZE), 0);
  testing::internal::GetCapturedStdout();
  // Turns numbering off again; otherwise the ".img" name below would be refused like the one
  // above.
  N_Zero_Pad_Input = -1;
  Volume one(quietRead(dir.file("one.img")));
  ASSERT_NE(one.p, nullptr);
  EXPECT_EQ(one->nframes, 1);
  EXPECT_EQ(MRIgetVoxVal(one, 4, 5, 6, 0), MRIgetVoxVal(src, 4, 5, 6, 0));
}

TEST(analyze, ReadAndWriteThroughTheDispatch) {
  kqtest::TempDir dir;
  Volume src(makeVolume(MRI_INT16));
  const std::string name = dir.file("d.img");
  // The file does not exist yet, so the format is told from the name alone.
  EXPECT_EQ(mri_identify(name.c_str()), VOLFMT_ANALYZE4D);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(MRIwrite(src, name.c_str()), 0);
  Volume back(MRIread(name.c_str()));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(back.p, nullptr);
  expectSameVoxels(src, back);
  expectSameGeometry(src, back);
}

TEST(analyze, NiftiPairHeaderGoesToTheNiftiReader) {
  kqtest::TempDir dir;
  Volume src(makeVolume(MRI_FLOAT, 1));
  // NIfTI pairs use the same two extensions as Analyze, so the name cannot tell them apart;
  // analyzeRead has to notice from the header.
  const std::string name = dir.file("n.img");
  testing::internal::CaptureStdout();
  ASSERT_EQ(nifti1Write(src, name.c_str()), 0);
  testing::internal::GetCapturedStdout();
  Volume back(quietRead(name));
  ASSERT_NE(back.p, nullptr);
  expectSameVoxels(src, back);
  expectSameGeometry(src, back);
}

TEST(analyze, OneColumnImageTakesItsLengthFromTheFile) {
  kqtest::TempDir dir;
  HeaderSpec s;
  s.w = s.h = s.d = 1;
  const std::string stem = dir.file("col");
  spit(stem + ".hdr", headerBytes(s));
  // The header claims a single 16-bit voxel, but 1000 bytes make 500 of them. The reader is
  // expected to trust the file size and put the extra length in the height.
  Bytes img(1000);
  for (int i = 0; i < 500; i++) put<int16_t>(img, 2 * i, int16_t(i), false);
  spit(stem + ".img", img);
  std::string out;
  Volume v(quietRead(stem + ".img", 1, &out));
  ASSERT_NE(v.p, nullptr);
  EXPECT_EQ(v->width, 1);
  EXPECT_EQ(v->height, 500);
  EXPECT_EQ(MRIgetVoxVal(v, 0, 499, 0, 0), 499);
  EXPECT_NE(out.find("INFO: " + stem + ".img really has 500 rows/cols\n"), std::string::npos);
}

TEST(analyze, MalformedFilesAreRefused) {
  kqtest::TempDir dir;
  const Bytes good = headerBytes({});
  struct Case {
    const char *name;
    Bytes hdr;
    size_t imgBytes;
    const char *message;
    int code;
  };
  Bytes badType = good;
  put<int16_t>(badType, 70, 32, false);
  Bytes zeroDim = good;
  put<int16_t>(zeroDim, 44, 0, false);
  Bytes huge = good;
  // Each side fits in 16 bits, but together they ask for 8.1e17 voxels, far beyond a 32-bit count.
  // The 48-byte image must lead to an ordinary read error.
  for (int i = 0; i < 4; i++) put<int16_t>(huge, 42 + 2 * i, 30000, false);
  Bytes badOffset = good;
  put<float>(badOffset, 108, -4, false);
  // A good header needs 48 image bytes, so "trunc" is a single byte short, while the other cases
  // have a full default image and fail for their own reason.
  const Case cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 100), 48, "ReadAnalyzeHeader(): could not read",
       ERROR_BAD_FILE_DATA},
      {"type", badType, 48, "ReadAnalyzeHeader: unsupported data type 32", ERROR_NOT_SUPPORTED},
      {"dims", zeroDim, 48, "bad dimensions", ERROR_BAD_FILE_DATA},
      {"huge", huge, 48, "analyzeRead2(): error reading from file", ERROR_BAD_FILE_DATA},
      {"trunc", good, 47, "analyzeRead2(): error reading from file", ERROR_BAD_FILE_DATA},
      {"offset", badOffset, 48, "bad vox_offset", ERROR_BAD_FILE_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = dir.file(c.name);
    spit(stem + ".hdr", c.hdr);
    spit(stem + ".img", Bytes(c.imgBytes, 1));
    std::string out, err;
    // Cleared so that the code checked below was set by this read and not by an earlier case.
    Gerror = 0;
    EXPECT_EQ(quietRead(stem + ".img", 1, &out, &err), nullptr);
    // The two streams are joined because the messages do not all go to the same one.
    EXPECT_NE((out + err).find(c.message), std::string::npos) << out << err;
    EXPECT_EQ(Gerror, c.code);
  }
  std::string out;
  EXPECT_EQ(quietRead(dir.file("absent.img"), 1, &out), nullptr);
  EXPECT_NE(out.find("ERROR: analyzeRead(): cannot find any files for"), std::string::npos);
  // An image without its header.
  spit(dir.file("lone.img"), Bytes(48, 0));
  EXPECT_EQ(quietRead(dir.file("lone.img"), 1, &out), nullptr);
  EXPECT_NE(out.find("ERROR: ReadAnalyzeHeader(): cannot open"), std::string::npos);
}

TEST(analyze, UnreadableMatFallsBackToOrient) {
  kqtest::TempDir dir;
  HeaderSpec s;
  s.orient = 3;
  const std::string stem = dir.file("m");
  spit(stem + ".hdr", headerBytes(s));
  spit(stem + ".img", Bytes(48, 0));
  // Seven bytes are fewer than the 20-byte header of a MATLAB file, so the matrix cannot be read.
  spit(stem + ".mat", Bytes(7, 0xFF));
  std::string out;
  Volume v(quietRead(stem, 0, &out));
  ASSERT_NE(v.p, nullptr);
  EXPECT_NE(out.find("WARNING: analyzeRead(): matfile " + stem + ".mat exists but could not read"),
            std::string::npos);
  EXPECT_EQ(v->ras_good_flag, 1);
  // Code 3 is the flipped transverse one, with y pointing to -1; the default code would give +1.
  EXPECT_FLOAT_EQ(v->y_a, -1);
}

TEST(analyze, WriterRefusals) {
  kqtest::TempDir dir;
  Volume v(makeVolume(MRI_UCHAR, 2));
  std::string err;
  EXPECT_EQ(quietWriteFrame(v, dir.file("x.nii"), 0, &err), ERROR_BAD_ARGUMENT);
  EXPECT_NE(err.find("analyzeWriteFrame(): bad file name"), std::string::npos);
  // Frames count from 0, so 2 is the first number out of range for two frames. This refusal
  // returns a plain 1, not one of the ERROR_ codes.
  EXPECT_EQ(quietWriteFrame(v, dir.file("x.img"), 2, &err), 1);
  EXPECT_NE(err.find("ERROR: analyzeWriteFrame(): frame number (2) exceeds number of frames (2)"),
            std::string::npos);
  EXPECT_EQ(quietWrite4D(v, dir.file("x.hdr"), &err), ERROR_BAD_ARGUMENT);
  EXPECT_NE(err.find("analyzeWrite4D(): bad file name"), std::string::npos);
  Volume rgb(MRIallocSequence(2, 2, 2, MRI_PACKED_RGB, 1));
  EXPECT_EQ(quietWrite4D(rgb, dir.file("rgb.img"), &err), ERROR_BAD_ARGUMENT);
  EXPECT_NE(err.find("analyzeWrite4D(): bad data type 9"), std::string::npos);
  EXPECT_EQ(quietWriteFrame(v, dir.file("nodir/x.img"), 0, &err), -1);  // the .mat fails first
  // A header-only volume has dimensions but no voxel storage to write from.
  Volume empty(MRIallocHeader(4, 4, 4, MRI_FLOAT, 1));
  EXPECT_EQ(quietWrite4D(empty, dir.file("e.img"), &err), ERROR_BAD_ARGUMENT);
  EXPECT_NE(err.find("has no voxels"), std::string::npos);
}

TEST(analyzeDeathTest, TooManyColumnsEndsTheProcess) {
  kqtest::TempDir dir;
  // The header keeps each side in a signed 16-bit field, so 32767 is the limit. No voxels are
  // needed, because the writers stop at the column check first.
  Volume v(MRIallocHeader(40000, 1, 1, MRI_UCHAR, 1));
  const std::string name = dir.file("wide.img");
  // This pattern is matched against standard error, but the message goes to standard output. The
  // pattern is therefore left empty and the text is checked through a second child.
  EXPECT_EXIT(analyzeWriteFrame(v, name.c_str(), 0), testing::ExitedWithCode(1), "");
  const kqtest::ChildResult r = kqtest::runChild([&] { analyzeWrite4D(v, name.c_str()); });
  EXPECT_NE(r.out.find("ANALYZE FORMAT ERROR: ncols 40000 in volume exceeds 32767\n"),
            std::string::npos)
      << r.out;
}

TEST(analyze, NiftiToolReadsOurHeader) {
  // An outside program checks the header independently of our own reader; the test is skipped
  // where it is not installed.
  if (access("/usr/bin/nifti_tool", X_OK) != 0) GTEST_SKIP() << "nifti_tool not available";
  kqtest::TempDir dir;
  Volume src(makeVolume(MRI_INT16));
  const std::string name = dir.file("t.img");
  ASSERT_EQ(quietWrite4D(src, name), 0);
  const kqtest::ChildResult r = kqtest::runProgram(
      "/usr/bin/nifti_tool", {"-disp_ana", "-field", "dim", "-field", "datatype", "-field",
                              "bitpix", "-field", "pixdim", "-infiles",
                              dir.file("t.hdr")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The number of dimensions, then W, H, D and F, then the unused entries.
  EXPECT_NE(r.out.find("4 23 17 11 3 0 0 0"), std::string::npos) << r.out;
  // The second 2.5 is the repetition time in seconds, not a voxel size.
  EXPECT_NE(r.out.find("0.0 1.5 2.0 2.5 2.5 0.0 0.0 0.0"), std::string::npos) << r.out;
  // The columns are field name, byte offset, count and value: datatype 4 is the 16-bit integer.
  EXPECT_NE(r.out.find("datatype              70      1    4"), std::string::npos) << r.out;
}
