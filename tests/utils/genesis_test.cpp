// GE Genesis, LX and XIMG series: slice files built field by field at their
// header offsets (big-endian), series found from any one file by its
// numbering, geometry from the corner points, echoes as frames, and
// malformed or incomplete series.

#include "genesis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::Bytes;
using Owned = kqtest::Owned<MRI, MRIfree>;

// The values index kOffsets, so their order must match the order of its rows.
enum Kind { Genesis, Ximg, Lx };

// Where each kind keeps its fields: absolute offsets of the sizes and the
// image-header block, the rest relative to that block.
struct Offsets {
  // The LX row has image 0, so its relative offsets are absolute ones as well.
  int width, height, image, pixels;
  int thick, psx, psy, geometry, tr, ti, te, echoes, flip;
};
// An offset of -1 means the kind has no such field here and build() writes nothing for it. XIMG
// lacks the echo count, and LX lacks the times, the flip angle and the echo count.
const Offsets kOffsets[] = {
    {8, 12, 200, 600, 26, 50, 54, 130, 194, 198, 202, 210, 254},       // Genesis
    {8, 12, 2308, 8432, 28, 52, 56, 136, 200, 198, 202, -1, 254},      // XIMG
    {3236, 3240, 0, 8432, 2212, 2236, 2240, 2320, -1, -1, -1, -1, -1}, // LX
};

struct Vec {
  float r, a, s;
};

// One slice file's header values.
struct Spec {
  Kind kind = Genesis;
  int width = 3, height = 2;
  float thick = 4, psx = 0.5f, psy = 0.75f;
  // The in-plane centre is the midpoint of topLeft and bottomRight, (0, 5, 5). The normal has
  // length 2 on purpose: a reader that normalises it gives z_s 1, and one that steps along the
  // stored vector moves the centre twice as far, so the tests can tell the two apart.
  Vec normal{0, 0, 2}, topLeft{-10, 20, 5}, topRight{10, 20, 5}, bottomRight{10, -10, 5};
  int trMs = 2000, tiMs = 300, teMs = 15, echoes = 1, flipDeg = 90;
  // What XIMG files store in place of the offsets used.
  int storedPixels = 1234, storedImage = 999;
};

struct File {
  Bytes b;
  // Only ever lengthens the buffer, filling with zeros, so fields can be written in any order and
  // bytes nobody sets read as 0.
  void grow(size_t n) {
    if (b.size() < n)
      b.resize(n, 0);
  }
  // Most significant byte first: 8432 is 0x20F0 and is stored as 00 00 20 F0.
  void i32(size_t at, uint32_t v) {
    grow(at + 4);
    for (int i = 0; i < 4; i++)
      b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  }
  void i16(size_t at, int v) {
    grow(at + 2);
    b[at] = static_cast<unsigned char>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<unsigned char>(v & 0xFF);
  }
  // Copies the bit pattern into an integer so that i32 can order the bytes; 0.5f becomes 3F 00 00
  // 00.
  void f32(size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    i32(at, u);
  }
  void vec(size_t at, Vec v) {
    f32(at, v.r);
    f32(at + 4, v.a);
    f32(at + 8, v.s);
  }
};

// Each value names its file and its position. A slice has 6 pixels, fewer than the step of 16, so
// no two files share a value: file 17 holds 272 to 277. The largest, 1989 for file 124, fits a
// short.
short pixelOf(int n, int i) { return static_cast<short>(n * 16 + i); }

// The bytes of slice file n.
Bytes build(const Spec &s, int n) {
  const Offsets &o = kOffsets[s.kind];
  File f;
  // The buffer must reach the pixel offset before the magic is copied through data(), since memcpy
  // does not grow it.
  f.grow(o.pixels);
  if (s.kind == Genesis)
    std::memcpy(f.b.data(), "IMGF", 4);
  // LX carries the magic at 3228 instead of at the start. XIMG files get no magic at all, which is
  // why the dispatch test has to name that type itself.
  if (s.kind == Lx)
    std::memcpy(f.b.data() + 3228, "IMGF", 4);
  f.i32(o.width, s.width);
  f.i32(o.height, s.height);
  if (s.kind != Lx) {
    // For Genesis the stored offsets are the ones used to lay out the file. For XIMG they point
    // elsewhere, so a reader that trusts them finds neither the image header nor the pixels.
    f.i32(4, s.kind == Ximg ? s.storedPixels : o.pixels);
    f.i32(148, s.kind == Ximg ? s.storedImage : o.image);
  }
  const size_t I = o.image;
  f.f32(I + o.thick, s.thick);
  f.f32(I + o.psx, s.psx);
  f.f32(I + o.psy, s.psy);
  f.vec(I + o.geometry, Vec{1, 2, 3}); // the centre, which is not used
  // The geometry block is five vectors in a row, 12 bytes apart: centre, normal, top-left,
  // top-right, bottom-right. BadFilesAreRefusedWithAReason edits these bytes directly, so its
  // offsets depend on this order.
  f.vec(I + o.geometry + 12, s.normal);
  f.vec(I + o.geometry + 24, s.topLeft);
  f.vec(I + o.geometry + 36, s.topRight);
  f.vec(I + o.geometry + 48, s.bottomRight);
  if (o.tr >= 0) {
    // XIMG's repetition time overlaps the two other times; it is written
    // last, as the scanner's layout has it.
    f.i32(I + o.ti, s.tiMs);
    f.i32(I + o.te, s.teMs);
    // For XIMG, relative to the block, ti covers bytes 198 to 201, tr 200 to 203 and te 202 to
    // 205. Writing 2000 (00 00 07 D0) last clears the low half of ti, turning 300 into 0, and
    // replaces the high half of te, leaving 07 D0 00 0F, which is (2000 << 16) | 15.
    f.i32(I + o.tr, s.trMs);
    f.i16(I + o.flip, s.flipDeg);
  }
  if (o.echoes >= 0)
    f.i16(I + o.echoes, s.echoes);
  // Pixels are appended from here, so the header has to be exactly o.pixels bytes long. A default
  // Genesis file is then 600 + 3 * 2 * 2 = 612 bytes.
  f.b.resize(o.pixels);
  for (int i = 0; i < s.width * s.height; i++) {
    const uint16_t v = static_cast<uint16_t>(pixelOf(n, i));
    f.b.push_back(static_cast<unsigned char>(v >> 8));
    f.b.push_back(static_cast<unsigned char>(v & 0xFF));
  }
  return f.b;
}

// Opening with "wb" replaces an existing file, which tests use to swap one slice of a series for a
// damaged one. The assertions return from this helper only; the calling test carries on with a
// failure recorded.
void spit(const std::string &path, const Bytes &b) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), fp), b.size());
  std::fclose(fp);
}

std::string numbered(const char *format, int n) {
  char name[64];
  std::snprintf(name, sizeof name, format, n);
  return name;
}

// Writes files first..last (step) named by format in the directory.
void writeSeries(const kqtest::TempDir &d, const Spec &s, const char *format, int first, int last,
                 int step = 1) {
  for (int n = first; n <= last; n += step)
    spit(d.file(numbered(format, n)), build(s, n));
}

// Frames follow one another in rows, each taking depth entries: with depth 4, slice 3 of frame 1
// is rows[7].
short voxel(const MRI *mri, int x, int y, int z, int f = 0) {
  return reinterpret_cast<short *>(mri->rows[z + f * mri->depth][y])[x];
}

// Checks that slice z of frame f holds exactly the pixels build() gave file n. It stops at the
// first wrong voxel, so a misplaced file gives one failure and not one per pixel.
void expectFileAt(const MRI *mri, int n, int z, int f = 0) {
  for (int y = 0; y < mri->height; y++)
    for (int x = 0; x < mri->width; x++)
      ASSERT_EQ(voxel(mri, x, y, z, f), pixelOf(n, y * mri->width + x))
          << "file " << n << " slice " << z << " frame " << f;
}

// Sets the variable for the lifetime of the object. The destructor unsets it, so a later read in
// the same process does not see it.
struct EnvVar {
  std::string name;
  EnvVar(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// Runs a read with stdout and stderr captured.
struct Captured {
  // The receiver of a Captured has to free this; the tests hand it to an Owned or call MRIfree.
  MRI *mri;
  std::string out, err;
};
// Both captures must be ended by fetching their text before another can start, since gtest allows
// one capturer per stream at a time. The reader runs first and the texts are fetched afterwards,
// so they hold all it printed.
Captured capture(MRI *(*reader)(const char *, int), const std::string &name, int read_volume = 1) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MRI *mri = reader(name.c_str(), read_volume);
  Captured c{mri, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return c;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(genesis, SeriesReadFromAnyFileWithGeometryAndTimes) {
  kqtest::TempDir d;
  const Spec s;
  // The file asked for is neither the first nor the last of the 124, so the reader has to search
  // the numbering in both directions.
  writeSeries(d, s, "I.%03d", 1, 124);
  Captured c = capture(genesisRead, d.file("I.017"));
  Owned mri(c.mri);
  ASSERT_NE(mri.p, nullptr) << c.err;
  EXPECT_TRUE(has(c.out, "fname_format  : " + d.file("I.%03d")));
  EXPECT_FALSE(has(c.out, "fname_format2"));
  EXPECT_EQ(mri->width, 3);
  EXPECT_EQ(mri->height, 2);
  EXPECT_EQ(mri->depth, 124);
  EXPECT_EQ(mri->nframes, 1);
  EXPECT_EQ(mri->type, MRI_INT16);
  expectFileAt(mri, 1, 0);
  expectFileAt(mri, 17, 16);
  expectFileAt(mri, 124, 123);
  EXPECT_FLOAT_EQ(mri->xsize, 0.5f);
  EXPECT_FLOAT_EQ(mri->ysize, 0.75f);
  EXPECT_FLOAT_EQ(mri->zsize, 4);
  EXPECT_FLOAT_EQ(mri->thick, 4);
  EXPECT_FLOAT_EQ(mri->ps, 0.5f);
  EXPECT_FLOAT_EQ(mri->tr, 2);
  EXPECT_FLOAT_EQ(mri->ti, 0.3f);
  EXPECT_FLOAT_EQ(mri->te, 0.015f);
  // The header stores whole degrees and the volume holds radians, so 90 becomes pi / 2. The times
  // go from 2000, 300 and 15 to 2, 0.3 and 0.015 by a division by 1000.
  EXPECT_NEAR(mri->flip_angle, M_PI / 2, 1e-9);
  EXPECT_EQ(mri->imnr0, 1);
  EXPECT_EQ(mri->imnr1, 124);
  EXPECT_EQ(mri->ras_good_flag, 1);
  EXPECT_STREQ(mri->fname, d.file("I.017").c_str());
  // Columns from top-left to top-right, rows from top-right to
  // bottom-right, slices along the normalised normal.
  EXPECT_FLOAT_EQ(mri->x_r, 1);
  EXPECT_FLOAT_EQ(mri->x_a, 0);
  EXPECT_FLOAT_EQ(mri->y_a, -1);
  EXPECT_FLOAT_EQ(mri->z_s, 1);
  EXPECT_FLOAT_EQ(mri->c_r, 0);
  EXPECT_FLOAT_EQ(mri->c_a, 5);
  // The corners describe the first slice, so the volume centre lies half of the 123 slice steps
  // further along the unit normal: 5 + 4 * 123 / 2 = 251.
  EXPECT_FLOAT_EQ(mri->c_s, 5 + 4 * 123 / 2.0f);
  // Half extents: 3 columns of 0.5 give 0.75, 2 rows of 0.75 also give 0.75, and 124 slices of 4
  // give 248.
  EXPECT_FLOAT_EQ(mri->xend, 0.75f);
  EXPECT_FLOAT_EQ(mri->ystart, -0.75f);
  EXPECT_FLOAT_EQ(mri->zend, 4 * 124 / 2.0f);
  EXPECT_FLOAT_EQ(mri->fov, 4 * 124);
}

TEST(genesis, MrNamesPlainOrZeroPadded) {
  struct Case {
    const char *format;
    // Running from 5 to 40 crosses from one digit to two, where plain and zero-padded names differ
    // (mr5.MR against mr005.MR). The rows with 7 alone check a series of one file.
    int first, last, given;
    int depth;
  } cases[] = {
      {"mr%d.MR", 5, 40, 12, 36},
      {"mr%03d.MR", 5, 40, 12, 36},
      {"mr%d.MR", 7, 7, 7, 1},
      {"mr%03d.MR", 7, 7, 7, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.format);
    kqtest::TempDir d;
    writeSeries(d, Spec(), k.format, k.first, k.last);
    Captured c = capture(genesisRead, d.file(numbered(k.format, k.given)));
    Owned mri(c.mri);
    ASSERT_NE(mri.p, nullptr) << c.err;
    // Both candidate formats are printed whichever of them the files use.
    EXPECT_TRUE(has(c.out, "fname_format  : " + d.file("mr%d.MR")));
    EXPECT_TRUE(has(c.out, "fname_format2 : " + d.file("mr%03d.MR")));
    EXPECT_EQ(mri->depth, k.depth);
    expectFileAt(mri, k.first, 0);
    expectFileAt(mri, k.last, k.depth - 1);
  }
}

TEST(genesis, OddOrEvenNumbersOnly) {
  kqtest::TempDir d;
  writeSeries(d, Spec(), "I.%03d", 1, 9);
  {
    // The given file I.002 is itself even, so it only identifies the series and does not appear in
    // the result, which is files 1, 3, 5, 7 and 9. The block ends before GE_EVEN is set, so the
    // two variables are never set together.
    EnvVar odd("GE_ODD", "1");
    Captured c = capture(genesisRead, d.file("I.002"));
    Owned mri(c.mri);
    EXPECT_TRUE(has(c.out, "only using odd # GE files"));
    ASSERT_NE(mri.p, nullptr) << c.err;
    EXPECT_EQ(mri->depth, 5);
    for (int z = 0; z < 5; z++)
      expectFileAt(mri, 2 * z + 1, z);
  }
  {
    EnvVar even("GE_EVEN", "1");
    Captured c = capture(genesisRead, d.file("I.005"));
    Owned mri(c.mri);
    EXPECT_TRUE(has(c.out, "only using even # GE files"));
    ASSERT_NE(mri.p, nullptr) << c.err;
    EXPECT_EQ(mri->depth, 4);
    for (int z = 0; z < 4; z++)
      expectFileAt(mri, 2 * z + 2, z);
  }
}

TEST(genesis, EchoesBecomeFrames) {
  {
    kqtest::TempDir d;
    Spec s;
    s.echoes = 0;
    writeSeries(d, s, "I.%03d", 1, 3);
    Captured c = capture(genesisRead, d.file("I.001"));
    Owned mri(c.mri);
    EXPECT_TRUE(has(c.out, "zero frames specified in file - setting to 1"));
    ASSERT_NE(mri.p, nullptr);
    EXPECT_EQ(mri->nframes, 1);
    EXPECT_EQ(mri->depth, 3);
  }
  {
    // Two echoes over seven files: consecutive files are the echoes of one
    // slice; the last slice has its first echo only.
    kqtest::TempDir d;
    Spec s;
    s.echoes = 2;
    writeSeries(d, s, "I.%03d", 1, 7);
    Captured c = capture(genesisRead, d.file("I.004"));
    Owned mri(c.mri);
    EXPECT_TRUE(has(c.out, "multi-echo genesis file detected (2 echoes)..."));
    ASSERT_NE(mri.p, nullptr);
    EXPECT_EQ(mri->nframes, 2);
    EXPECT_EQ(mri->depth, 4);
    // File 4 lands in slice 1, frame 1, and file 7 in slice 3, frame 0.
    for (int n = 1; n <= 7; n++)
      expectFileAt(mri, n, (n - 1) / 2, (n - 1) % 2);
    // There is no eighth file, so the second echo of the last slice stays zero.
    EXPECT_EQ(voxel(mri, 2, 1, 3, 1), 0);
  }
}

TEST(genesis, NormalSwapFlipsItsAnteriorPart) {
  kqtest::TempDir d;
  Spec s;
  // The length is 5, so the unit normal is (0, 0.6, 0.8) and only its middle part changes sign.
  s.normal = {0, 3, 4};
  writeSeries(d, s, "I.%03d", 1, 3);
  EnvVar swap("DORVELLA_SWAP", "");
  Captured c = capture(genesisRead, d.file("I.001"));
  Owned mri(c.mri);
  EXPECT_TRUE(has(c.out, "WARNING - swapping normal direction!"));
  ASSERT_NE(mri.p, nullptr);
  EXPECT_FLOAT_EQ(mri->z_r, 0);
  EXPECT_FLOAT_EQ(mri->z_a, -0.6f);
  EXPECT_FLOAT_EQ(mri->z_s, 0.8f);
  // With three slices of thickness 4 the centre moves 4 along the swapped normal, so the swap
  // reaches the centre too: 5 - 2.4 = 2.6, and 5 + 3.2 = 8.2 for c_s.
  EXPECT_FLOAT_EQ(mri->c_a, 5 - 0.6f * 4);
  EXPECT_FLOAT_EQ(mri->c_s, 5 + 0.8f * 4);
}

TEST(genesis, XimgUsesItsFixedOffsets) {
  kqtest::TempDir d;
  Spec s;
  s.kind = Ximg;
  writeSeries(d, s, "I.%03d", 1, 4);
  Captured c = capture(ximgRead, d.file("I.003"));
  Owned mri(c.mri);
  ASSERT_NE(mri.p, nullptr) << c.err;
  EXPECT_TRUE(has(c.out, "XIMG: using XIMG header corrections"));
  // The 1234 and 999 stored by build() must be reported and then ignored in favour of the offsets
  // the file was really laid out with.
  EXPECT_TRUE(has(c.out, "XIMG: pixel data offset is 1234, using offset 8432"));
  EXPECT_TRUE(has(c.out, "XIMG: image header offset is 999, using offset 2308"));
  EXPECT_EQ(mri->depth, 4);
  EXPECT_EQ(mri->nframes, 1);
  expectFileAt(mri, 1, 0);
  expectFileAt(mri, 4, 3);
  EXPECT_FLOAT_EQ(mri->xsize, 0.5f);
  EXPECT_FLOAT_EQ(mri->ysize, 0.75f);
  EXPECT_FLOAT_EQ(mri->thick, 4);
  // The repetition time sits over the ends of the two other times.
  EXPECT_FLOAT_EQ(mri->tr, 2);
  EXPECT_FLOAT_EQ(mri->ti, 0);
  EXPECT_FLOAT_EQ(mri->te, static_cast<float>((2000 << 16) | 15) / 1000.0f);
  EXPECT_NEAR(mri->flip_angle, M_PI / 2, 1e-9);
  EXPECT_FLOAT_EQ(mri->c_s, 5 + 4 * 3 / 2.0f);
}

TEST(genesis, LxNamesAndFixedLayout) {
  kqtest::TempDir d;
  Spec s;
  s.kind = Lx;
  writeSeries(d, s, "e12s3i%d", 1, 5);
  Owned mri(gelxRead(d.file("e12s3i2").c_str(), 1));
  ASSERT_NE(mri.p, nullptr);
  EXPECT_EQ(mri->depth, 5);
  expectFileAt(mri, 1, 0);
  expectFileAt(mri, 5, 4);
  // The LX row has no offsets for the times, so none are written and the volume reports 0.
  EXPECT_FLOAT_EQ(mri->tr, 0);
  EXPECT_FLOAT_EQ(mri->zsize, 4);
  EXPECT_FLOAT_EQ(mri->z_s, 1);
  // The centre moves along the normal as stored, not normalised.
  EXPECT_FLOAT_EQ(mri->c_s, 5 + 2 * 4 * 4 / 2.0f);

  // Each name departs from e<number>s<number>i<number> in its own way: no i part, no number after
  // i, a second e, and no number after e with a trailing letter. The contents are a good LX slice,
  // so only the name can cause the refusal.
  for (const char *bad : {"e1s2.dat", "e1s2i", "e1e2s3i4", "es1i2x"}) {
    SCOPED_TRACE(bad);
    spit(d.file(bad), build(s, 1));
    Captured c = capture(gelxRead, d.file(bad));
    EXPECT_EQ(c.mri, nullptr);
    EXPECT_TRUE(has(c.err, "genesisRead(): can't determine file name format for")) << c.err;
    EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
  }
}

TEST(genesis, HeaderOnlyReadOpensOnlyTheFirstFile) {
  kqtest::TempDir d;
  writeSeries(d, Spec(), "I.%03d", 1, 3);
  Bytes cut = build(Spec(), 2);
  // Takes the last 3 of the 12 pixel bytes off the middle slice and leaves its header whole.
  cut.resize(cut.size() - 3);
  spit(d.file("I.002"), cut);
  // With read_volume 0 the short I.002 does no harm: depth still counts three files, the centre is
  // 5 + 4 = 9, and no rows are allocated. The full read below fails on that same file.
  Owned header(genesisRead(d.file("I.003").c_str(), 0));
  ASSERT_NE(header.p, nullptr);
  EXPECT_EQ(header->depth, 3);
  EXPECT_EQ(header->rows, nullptr);
  EXPECT_FLOAT_EQ(header->c_s, 5 + 4);
  Captured c = capture(genesisRead, d.file("I.003"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_TRUE(has(c.err, "genesisRead(): error reading from file file " + d.file("I.002")))
      << c.err;
}

TEST(genesis, BadFilesAreRefusedWithAReason) {
  struct Case {
    const char *what;
    // Most cases change one byte of a big-endian field. Setting b[5] turns the pixel offset 600
    // into 0x00100258, far past the 612 bytes; b[12] = 0xFF makes the height negative; a high echo
    // byte of 0x7F gives 32513 echoes for three files, and 0xFF gives -255. The two geometry cases
    // copy top-left over top-right, leaving no column direction, and clear the normal.
    void (*change)(Bytes &);
    const char *message;
  } cases[] = {
      {"header cut short", [](Bytes &b) { b.resize(300); }, "genesisRead(): could not read file"},
      {"zero width", [](Bytes &b) { b[8] = b[9] = b[10] = b[11] = 0; }, "does not fit in the file"},
      {"negative height", [](Bytes &b) { b[12] = 0xFF; }, "does not fit in the file"},
      {"huge width", [](Bytes &b) { b[8] = 0x10; }, "does not fit in the file"},
      {"pixels past the end", [](Bytes &b) { b[5] = 0x10; }, "does not fit in the file"},
      {"image header past the end", [](Bytes &b) { b[149] = 0x10; },
       "genesisRead(): could not read file"},
      {"corners all equal", [](Bytes &b) { std::memcpy(&b[200 + 166], &b[200 + 154], 12); },
       "degenerate slice geometry"},
      {"zero normal", [](Bytes &b) { std::memset(&b[200 + 142], 0, 12); },
       "degenerate slice geometry"},
      {"echoes beyond files", [](Bytes &b) { b[200 + 210] = 0x7F; }, "echoes in"},
      {"negative echoes", [](Bytes &b) { b[200 + 210] = 0xFF; }, "echoes in"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    kqtest::TempDir d;
    writeSeries(d, Spec(), "I.%03d", 1, 3);
    Bytes b = build(Spec(), 1);
    k.change(b);
    spit(d.file("I.001"), b);
    // The read is asked for through the intact I.002, so the damage has to be met in the first
    // file of the series.
    Captured c = capture(genesisRead, d.file("I.002"));
    EXPECT_EQ(c.mri, nullptr);
    EXPECT_TRUE(has(c.err, k.message)) << c.err;
    EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
    if (c.mri)
      MRIfree(&c.mri);
  }
  kqtest::TempDir d;
  Captured c = capture(genesisRead, d.file("I.001"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_TRUE(has(c.err, "genesisRead(): error opening file " + d.file("I.001")));
  // A valid slice whose name has no number after the dot, so no series format can be formed from
  // it.
  spit(d.file("I.x"), build(Spec(), 1));
  c = capture(ximgRead, d.file("I.x"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_TRUE(has(c.err, "can't determine file name format"));
}

TEST(genesis, PercentInANameIsNoFormat) {
  kqtest::TempDir d;
  // The reader builds a printf-style format from the name, as the fname_format it prints shows.
  // The %s and %n in this name have to survive as plain text, with 7 found as the slice number.
  const std::string name = "a%s%n7.MR";
  spit(d.file(name), build(Spec(), 7));
  Captured c = capture(genesisRead, d.file(name));
  Owned mri(c.mri);
  ASSERT_NE(mri.p, nullptr) << c.err;
  EXPECT_EQ(mri->depth, 1);
  expectFileAt(mri, 7, 0);
}

TEST(genesis, OverlongSliceNamesAreCutWithAWarning) {
  kqtest::TempDir d;
  std::string dir = d.dir();
  // Each step adds 201 characters, one directory at a time, so every component stays short enough
  // to create while the whole path outgrows the reader's name buffer.
  while (dir.size() < 1100) {
    dir += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  const std::string given = dir + "/I.001";
  spit(given, build(Spec(), 1));
  Captured c = capture(genesisRead, given);
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_TRUE(has(c.err, "genesisRead: Truncation on line ")) << c.err;
  // The shortened name leads to no file, so the truncation warning is followed by a failure to
  // open.
  EXPECT_TRUE(has(c.err, "genesisRead(): error opening file")) << c.err;
}

TEST(genesis, FoundAndReadThroughTheVolumeDispatch) {
  kqtest::TempDir d;
  writeSeries(d, Spec(), "I.%03d", 1, 4);
  EXPECT_EQ(mri_identify(d.file("I.002").c_str()), VOLFMT_GE_GENESIS);
  testing::internal::CaptureStdout();
  Owned mri(MRIread(d.file("I.002").c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(mri.p, nullptr);
  EXPECT_EQ(mri->depth, 4);

  Spec lx;
  lx.kind = Lx;
  // The LX names differ from I.%03d, so both series can share the directory without being mixed.
  writeSeries(d, lx, "e1s1i%d", 1, 2);
  EXPECT_EQ(mri_identify(d.file("e1s1i1").c_str()), VOLFMT_GE_LX);
  Owned lxVol(MRIread(d.file("e1s1i2").c_str()));
  ASSERT_NE(lxVol.p, nullptr);
  EXPECT_EQ(lxVol->depth, 2);

  Spec ximg;
  ximg.kind = Ximg;
  // XIMG slices use the same names as the Genesis ones above and would overwrite them in d, hence
  // a second directory.
  kqtest::TempDir x;
  writeSeries(x, ximg, "I.%03d", 1, 2);
  testing::internal::CaptureStdout();
  // The "@ximg" suffix selects the format, since these files carry no magic to identify them by.
  Owned ximgVol(MRIread((x.file("I.001") + "@ximg").c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(ximgVol.p, nullptr);
  EXPECT_EQ(ximgVol->depth, 2);

  testing::internal::CaptureStderr();
  // Both formats can only be read, so writing has to return an error.
  EXPECT_EQ(MRIwriteType(mri, d.file("out").c_str(), VOLFMT_GE_LX), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(MRIwriteType(mri, d.file("out").c_str(), VOLFMT_GE_XIMG), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();
}

} // namespace
