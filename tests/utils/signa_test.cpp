// GE Signa series: headers built word by word (big-endian integers, IBM
// reals), series of slice files written by the tests, the probe, the
// parity switches, two-echo series, and malformed or incomplete series.

#include "signa.h"

#include <gtest/gtest.h>

#include <cerrno>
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

// An IBM single-precision real for an exactly representable value.
uint32_t ibm(double x) {
  // Zero has to leave early: the second scaling loop below would multiply it by 16 forever.
  if (x == 0)
    return 0;
  const uint32_t sign = x < 0 ? 0x80000000u : 0;
  x = std::fabs(x);
  // The exponent counts powers of 16 with an offset of 64, and the loops bring x into [1/16, 1).
  // For 2500, three divisions give 0.6103515625 and e = 67, so the word is 0x439C4000.
  int e = 64;
  while (x >= 1) {
    x /= 16;
    e++;
  }
  while (x < 1.0 / 16) {
    x *= 16;
    e--;
  }
  uint32_t frac = static_cast<uint32_t>(std::llround(x * 16777216.0));
  // Rounding a value just below 1 can carry into a 25th bit. Dropping one hex digit and raising
  // the exponent keeps the fraction within its 24 bits.
  if (frac >= 0x1000000u) {
    frac >>= 4;
    e++;
  }
  return sign | (uint32_t(e) << 24) | frac;
}

// A header addressed by 16-bit words, as the scanner writes it.
struct Header {
  // Starts as all zeros, so a test sets only the words it cares about. Both setters return the
  // header so that calls can be chained.
  Bytes b = Bytes(SIGNA_HEADER_BYTES, 0);
  Header &word(int w, int v) {
    // Word w starts at byte 2 * w, high byte first. Only the low 16 bits are kept, so -1 is stored
    // as FF FF.
    b[2 * w] = static_cast<unsigned char>((v >> 8) & 0xFF);
    b[2 * w + 1] = static_cast<unsigned char>(v & 0xFF);
    return *this;
  }
  Header &real(int w, double v) {
    // A real fills two words, w and w + 1, which is why neighbouring reals in goodHeader are two
    // words apart.
    const uint32_t u = ibm(v);
    for (int i = 0; i < 4; i++)
      b[2 * w + i] = static_cast<unsigned char>(u >> (24 - 8 * i));
    return *this;
  }
};

// A plausible header of a series: reals are given as stored (thousandths
// of what the record holds).
Header goodHeader(int width, int height, int last, int echoes = 1, int plane = 0) {
  Header h;
  // These are integer words: last image number, width, height, plane and number of echoes.
  // HeaderRecordTakesEveryFieldFromItsWord ties each position to its field, so a change here must
  // be matched there.
  h.word(2250, last).word(2697, width).word(2698, height).word(2186, plane).word(2658, echoes);
  h.real(2642, 2500).real(2648, 800).real(2646, 30); // tr, ti, te
  // Start and end of the x, y and z extents, in that order.
  h.real(2612, -120).real(2614, 120).real(2616, -96).real(2618, 96).real(2620, -40).real(2622, 40);
  // Location, field of view, pixel size and slice thickness.
  h.real(2633, 12.5).real(2199, 240).real(2699, 0.9375).real(2637, 5);
  h.real(2201, 1000).real(2203, -2000).real(2205, 500); // centre
  return h;
}

// Pixel i of image n.
short pixelOf(int n, int i) { return static_cast<short>(n * 16 + i); }

// One image file: the header and pixels big-endian; keep limits the pixel
// bytes written (-1: all).
void writeImage(const std::string &path, const Header &h, int n, int pixels, long keep = -1) {
  // Pixel values are n * 16 + i, so images of up to 16 pixels share no value: image 1 starts at 16
  // and image 2 at 32. A slice filled from the wrong file is therefore noticed.
  Bytes b = h.b;
  for (int i = 0; i < pixels; i++) {
    const uint16_t v = static_cast<uint16_t>(pixelOf(n, i));
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v & 0xFF));
  }
  // The header stays whole and only pixel bytes are counted: keep = 10 leaves five pixels, and
  // keep = 0 leaves the bare header.
  if (keep >= 0)
    b.resize(SIGNA_HEADER_BYTES + keep);
  FILE *fp = std::fopen(path.c_str(), "wb");
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), fp), b.size());
  std::fclose(fp);
}

// Numbers are padded to three digits, so image 7 is I.007. The series tests rely on signaRead
// looking for the same names.
std::string imageName(const kqtest::TempDir &d, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "I.%03d", n);
  return d.file(name);
}

// Writes images first..last of a series with the given header.
void writeSeries(const kqtest::TempDir &d, const Header &h, int first, int last, int pixels) {
  // Both ends are included, and every file gets the same header, so each one states the count for
  // the whole series.
  for (int n = first; n <= last; n++)
    writeImage(imageName(d, n), h, n, pixels);
}

short voxel(const MRI *mri, int x, int y, int z, int f = 0) {
  // Slices of all frames lie in one row table, frame after frame: with depth 30, slice 2 of frame
  // 1 is rows[32]. The cast is valid only for volumes of 16-bit voxels.
  return reinterpret_cast<short *>(mri->rows[z + f * mri->depth][y])[x];
}

// Image n fills slice z, frame f of a width x height volume.
void expectImageAt(const MRI *mri, int n, int z, int f = 0) {
  for (int y = 0; y < mri->height; y++)
    for (int x = 0; x < mri->width; x++)
      ASSERT_EQ(voxel(mri, x, y, z, f), pixelOf(n, y * mri->width + x))
          << "image " << n << " slice " << z << " frame " << f << " at " << x << "," << y;
}

using Owned = kqtest::Owned<MRI, MRIfree>;

// Sets an environment variable for the life of the object.
struct EnvVar {
  // Holds its own copy of the name, as the destructor needs it again. The variable is removed at
  // the end of the scope, so a following block starts without it.
  std::string name;
  EnvVar(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// ghf takes a word index, decodes four bytes and divides by 1000. For 0x41100000 the exponent 0x41
// means 16 to the first power and the fraction is 1/16, so the value is 1 and the result 0.001.
TEST(signa, RealsDecodeFromIbmLayout) {
  struct Case {
    uint32_t word;
    float expected;
  } cases[] = {
      {0x41100000u, 0.001f},     // 1/16 x 16 = 1
      {0xC1100000u, -0.001f},    // the sign bit
      {0x00000000u, 0.0f},       // all zero
      {0x42000000u, 0.0f},       // a zero fraction with an exponent
      {ibm(2500), 2.5f},         // several hex digits
      {ibm(0.9375), 0.0009375f}, // a value below 1
      {ibm(-12.5), -0.0125f},    // negative fraction
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    // The real sits at byte 2 and is read with index 1, which shows that the index counts 16-bit
    // words and not bytes or whole reals.
    unsigned char b[8] = {0, 0};
    for (int i = 0; i < 4; i++)
      b[2 + i] = static_cast<unsigned char>(c.word >> (24 - 8 * i));
    EXPECT_FLOAT_EQ(ghf(b, 1), c.expected);
  }
  // Beyond the float range: an infinity, not a NaN.
  unsigned char big[4] = {0x7F, 0xFF, 0xFF, 0xFF};
  // Exponent 0x7F stands for 16 to the power 63, about 7e75. Even divided by 1000 that is far
  // above the largest float, about 3.4e38.
  EXPECT_TRUE(std::isinf(ghf(big, 0)));
  EXPECT_GT(ghf(big, 0), 0);
}

TEST(signa, IntegersAreSignedBigEndianWords) {
  unsigned char b[6] = {0x00, 0xC0, 0xFF, 0xFE, 0x7F, 0xFF};
  // The index again counts words: bytes 00 C0 give 192, and FF FE gives -2 through the sign bit.
  EXPECT_EQ(ghi(b, 0), 192);
  EXPECT_EQ(ghi(b, 1), -2);
  EXPECT_EQ(ghi(b, 2), 32767);
}

TEST(signa, HeaderRecordTakesEveryFieldFromItsWord) {
  Header h = goodHeader(256, 192, 30, 2, 1);
  HINFO_ r;
  get_signa_header_info(h.b.data(), &r);
  // goodHeader writes no word for the first image, yet the record has to say 1.
  EXPECT_EQ(r.first, 1);
  EXPECT_EQ(r.last, 30);
  EXPECT_EQ(r.width, 256);
  EXPECT_EQ(r.height, 192);
  EXPECT_EQ(r.plane, 1);
  EXPECT_EQ(r.num_echoes, 2);
  // From here on the reals come back divided by 1000: 2500 was stored for tr and 2.5 is expected.
  EXPECT_FLOAT_EQ(r.tr, 2.5f);
  EXPECT_FLOAT_EQ(r.ti, 0.8f);
  EXPECT_FLOAT_EQ(r.te, 0.03f);
  EXPECT_FLOAT_EQ(r.xstart, -0.12f);
  EXPECT_FLOAT_EQ(r.xend, 0.12f);
  EXPECT_FLOAT_EQ(r.ystart, -0.096f);
  EXPECT_FLOAT_EQ(r.yend, 0.096f);
  EXPECT_FLOAT_EQ(r.zstart, -0.04f);
  EXPECT_FLOAT_EQ(r.zend, 0.04f);
  EXPECT_FLOAT_EQ(r.location, 0.0125f);
  EXPECT_FLOAT_EQ(r.fov, 0.24f);
  EXPECT_FLOAT_EQ(r.pixel_size, 0.0009375f);
  EXPECT_FLOAT_EQ(r.thick, 0.005f);
  EXPECT_FLOAT_EQ(r.c_r, 1.0f);
  EXPECT_FLOAT_EQ(r.c_a, -2.0f);
  EXPECT_FLOAT_EQ(r.c_s, 0.5f);
}

// Each case spoils one property of a header that passes as it stands, so a refusal can be put down
// to that change alone. The lambdas capture nothing, which lets them convert to plain function
// pointers.
TEST(signa, ProbeAcceptsPlausibleHeadersOnly) {
  kqtest::TempDir d;
  struct Case {
    const char *what;
    void (*change)(Header &);
    int expected;
  } cases[] = {
      {"good", [](Header &) {}, 1},
      {"ti zero", [](Header &h) { h.real(2648, 0); }, 0},
      {"width 2", [](Header &h) { h.word(2697, 2); }, 0},
      {"height 10240", [](Header &h) { h.word(2698, 10240); }, 0},
      {"tr zero", [](Header &h) { h.real(2642, 0); }, 0},
      {"fov 300000", [](Header &h) { h.real(2199, 300000); }, 0},
      {"x extents zero", [](Header &h) { h.real(2612, 0).real(2614, 0); }, 0},
      {"te huge", [](Header &h) { h.real(2646, 1e8); }, 0},
      {"negative count", [](Header &h) { h.word(2250, -1); }, 0},
      {"pixel size infinite",
       [](Header &h) {
         // Overwrites the sign and exponent byte and the top of the fraction, giving a real that
         // overflows float when decoded.
         h.b[2 * 2699] = 0x7F;
         h.b[2 * 2699 + 1] = 0xFF;
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Header h = goodHeader(4, 3, 2);
    c.change(h);
    const std::string p = d.file("probe.img");
    writeImage(p, h, 1, 12);
    EXPECT_EQ(is_signa(p.c_str()), c.expected);
  }
  // Shorter than a header, and missing: no, with no stale errno.
  const std::string shortFile = d.file("short");
  // Writes a bare header first, then rewrites it one byte shorter to test the boundary itself.
  writeImage(shortFile, goodHeader(4, 3, 2), 1, 0, 0);
  Bytes b = kqtest::readBytes(shortFile);
  b.resize(SIGNA_HEADER_BYTES - 1);
  FILE *fp = std::fopen(shortFile.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), fp);
  std::fclose(fp);
  // Cleared first, because the failed open of the missing file would otherwise leave its error
  // code behind for later callers.
  errno = 0;
  EXPECT_EQ(is_signa(shortFile.c_str()), 0);
  EXPECT_EQ(is_signa(d.file("missing").c_str()), 0);
  EXPECT_EQ(errno, 0);
}

// The name copy.sig carries no image number, so the I.nnn files have to be found through its
// directory. The given file must not affect the order: image n lands in slice n - 1 in all three
// runs.
TEST(signa, SeriesReadFromAnyFileOrCopy) {
  kqtest::TempDir d;
  const Header h = goodHeader(4, 3, 30);
  writeSeries(d, h, 1, 30, 12);
  writeImage(d.file("copy.sig"), h, 17, 12);
  for (const std::string &given : {imageName(d, 17), imageName(d, 1), d.file("copy.sig")}) {
    SCOPED_TRACE(given);
    Owned mri(signaRead(given.c_str(), 1));
    ASSERT_NE(mri.p, nullptr);
    EXPECT_EQ(mri->width, 4);
    EXPECT_EQ(mri->height, 3);
    EXPECT_EQ(mri->depth, 30);
    EXPECT_EQ(mri->nframes, 1);
    EXPECT_EQ(mri->type, MRI_INT16);
    for (int z = 0; z < 30; z++)
      expectImageAt(mri, z + 1, z);
    // Lengths scaled back from thousandths; times and centre as recorded.
    EXPECT_FLOAT_EQ(mri->xsize, 0.9375f);
    EXPECT_FLOAT_EQ(mri->ysize, 0.9375f);
    EXPECT_FLOAT_EQ(mri->ps, 0.9375f);
    EXPECT_FLOAT_EQ(mri->zsize, 5);
    EXPECT_FLOAT_EQ(mri->thick, 5);
    EXPECT_FLOAT_EQ(mri->fov, 240);
    // Stored as 12.5, held in the header record as 0.0125, and multiplied back by 1000 for the
    // volume. The times keep the record's value, so tr stays 2.5.
    EXPECT_FLOAT_EQ(mri->location, 12.5f);
    EXPECT_FLOAT_EQ(mri->xstart, -120);
    EXPECT_FLOAT_EQ(mri->yend, 96);
    EXPECT_FLOAT_EQ(mri->zend, 40);
    EXPECT_FLOAT_EQ(mri->tr, 2.5f);
    EXPECT_FLOAT_EQ(mri->ti, 0.8f);
    EXPECT_FLOAT_EQ(mri->te, 0.03f);
    EXPECT_FLOAT_EQ(mri->c_r, 1);
    EXPECT_FLOAT_EQ(mri->c_a, -2);
    EXPECT_FLOAT_EQ(mri->c_s, 0.5f);
  }
}

// Planes 0 and 1 have their own axes. The last row shows that an unknown plane such as -7 gets the
// coronal ones.
TEST(signa, PlaneChoosesTheSliceDirection) {
  struct Case {
    int plane;
    float x[3], y[3], z[3];
  } cases[] = {
      {0, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, // axial
      {1, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}},  // sagittal
      {2, {-1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, // coronal
      {-7, {-1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plane);
    kqtest::TempDir d;
    // A single image is enough, as the axes are already set by a header-only read.
    writeSeries(d, goodHeader(3, 3, 1, 1, c.plane), 1, 1, 9);
    Owned mri(signaRead(imageName(d, 1).c_str(), 0));
    ASSERT_NE(mri.p, nullptr);
    const float got[9] = {mri->x_r, mri->x_a, mri->x_s, mri->y_r, mri->y_a,
                          mri->y_s, mri->z_r, mri->z_a, mri->z_s};
    const float *want[3] = {c.x, c.y, c.z};
    // Walks the nine components axis by axis: i = 5 compares y_s with c.y[2].
    for (int i = 0; i < 9; i++)
      EXPECT_EQ(got[i], want[i / 3][i % 3]) << i;
    // The centre comes from the header, not from the orientation.
    EXPECT_FLOAT_EQ(mri->c_a, -2);
  }
}

// Of 31 images, 15 are even and 16 odd, so the depth alone tells the switches apart. Each run is
// given a file of the other parity, 5 for even and 2 for odd, showing that the given file does not
// decide the choice.
TEST(signa, ParitySwitchesTakeEveryOtherImage) {
  kqtest::TempDir d;
  writeSeries(d, goodHeader(3, 2, 31), 1, 31, 6);
  {
    // The inner block ends this variable's life before GE_ODD is set, so the two switches are not
    // active together.
    EnvVar even("GE_EVEN", "1");
    testing::internal::CaptureStdout();
    Owned mri(signaRead(imageName(d, 5).c_str(), 1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("only using even # GE Signa files"),
              std::string::npos);
    ASSERT_NE(mri.p, nullptr);
    EXPECT_EQ(mri->depth, 15);
    for (int z = 0; z < 15; z++)
      expectImageAt(mri, 2 * z + 2, z);
  }
  {
    EnvVar odd("GE_ODD", "1");
    testing::internal::CaptureStdout();
    Owned mri(signaRead(imageName(d, 2).c_str(), 1));
    // Ends the capture begun above; the text itself is not needed.
    testing::internal::GetCapturedStdout();
    ASSERT_NE(mri.p, nullptr);
    EXPECT_EQ(mri->depth, 16);
    for (int z = 0; z < 16; z++)
      expectImageAt(mri, 2 * z + 1, z);
  }
}

TEST(signa, NegativeImageCountMeans124) {
  kqtest::TempDir d;
  // All 124 files have to exist, since the full count is read once the negative one has been
  // replaced.
  writeSeries(d, goodHeader(3, 3, -5), 1, 124, 9);
  testing::internal::CaptureStderr();
  Owned mri(signaRead(imageName(d, 40).c_str(), 1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: # of slices=-5 in header - assuming 124..."), std::string::npos);
  ASSERT_NE(mri.p, nullptr);
  EXPECT_EQ(mri->depth, 124);
  expectImageAt(mri, 124, 123);
}

// Consecutive files are echoes of one slice: images 1 and 2 become frames 0 and 1 of slice 0, and
// images 59 and 60 those of slice 29. Sixty images thus give depth 30.
TEST(signa, TwoEchoesInterleaveAsFrames) {
  kqtest::TempDir d;
  writeSeries(d, goodHeader(3, 2, 60, 2), 1, 60, 6);
  testing::internal::CaptureStdout();
  Owned mri(signaRead(imageName(d, 1).c_str(), 1));
  EXPECT_NE(
      testing::internal::GetCapturedStdout().find("SIGNA multi-echo file detected (2 echoes)"),
      std::string::npos);
  ASSERT_NE(mri.p, nullptr);
  EXPECT_EQ(mri->depth, 30);
  EXPECT_EQ(mri->nframes, 2);
  for (int z = 0; z < 30; z++) {
    expectImageAt(mri, 2 * z + 1, z, 0);
    expectImageAt(mri, 2 * z + 2, z, 1);
  }
}

TEST(signa, MoreEchoesStayInsideTheVolume) {
  // Three echoes over seven files: three slice positions, the last one
  // holding only its first echo.
  kqtest::TempDir d;
  writeSeries(d, goodHeader(3, 2, 7, 3), 1, 7, 6);
  testing::internal::CaptureStdout();
  Owned mri(signaRead(imageName(d, 1).c_str(), 1));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(mri.p, nullptr);
  // Seven images over three echoes round up to three slices, 7 / 3 = 2 remainder 1.
  EXPECT_EQ(mri->depth, 3);
  EXPECT_EQ(mri->nframes, 3);
  // Image 7 goes to slice 6 / 3 = 2, frame 6 % 3 = 0.
  for (int n = 1; n <= 7; n++)
    expectImageAt(mri, n, (n - 1) / 3, (n - 1) % 3);
  // No image 8 exists to fill this place. Written pixels start at 16, so a 0 can only mean
  // untouched memory.
  EXPECT_EQ(voxel(mri, 0, 0, 2, 1), 0);
}

TEST(signa, ShortImageLeavesTheRestOfItsSliceZero) {
  kqtest::TempDir d;
  const Header h = goodHeader(4, 3, 3);
  writeSeries(d, h, 1, 3, 12);
  // Replaces the whole I.002 written above. Five pixels cover row 0 and the first pixel of row 1
  // in an image four wide.
  writeImage(imageName(d, 2), h, 2, 12, 5 * 2); // five pixels only
  Owned mri(signaRead(imageName(d, 1).c_str(), 1));
  ASSERT_NE(mri.p, nullptr);
  EXPECT_EQ(voxel(mri, 0, 0, 1), pixelOf(2, 0));
  // Index 4, the last pixel present, has value 2 * 16 + 4 = 36. The next voxel in the row is the
  // first one missing.
  EXPECT_EQ(voxel(mri, 0, 1, 1), pixelOf(2, 4));
  EXPECT_EQ(voxel(mri, 1, 1, 1), 0);
  EXPECT_EQ(voxel(mri, 3, 2, 1), 0);
  // The short file must not shift or stop the reading of the image after it.
  expectImageAt(mri, 3, 2);
}

// The header announces nine images but only this file exists, so looking for the others would
// fail. Depth still comes from the header, and no voxel memory is set up.
TEST(signa, HeaderOnlyReadOpensOnlyTheGivenFile) {
  kqtest::TempDir d;
  writeImage(d.file("alone"), goodHeader(5, 4, 9), 1, 20);
  Owned mri(signaRead(d.file("alone").c_str(), 0));
  ASSERT_NE(mri.p, nullptr);
  EXPECT_EQ(mri->depth, 9);
  EXPECT_EQ(mri->rows, nullptr);
  EXPECT_FLOAT_EQ(mri->xsize, 0.9375f);
}

// Each case pairs a header with the files really written, and expects a null volume, a telling
// message and a matching Gerror. In the first case the header promises five images and only four
// exist. In the oversized case a 300 x 300 slice needs 180000 bytes while each file holds 18 bytes
// of pixels, the given file included.
TEST(signa, BadSeriesAreRefusedWithAReason) {
  struct Case {
    const char *what;
    Header header;
    int pixels;      // written into the given file
    int lastWritten; // images I.001.. written
    const char *message;
    int code;
  } cases[] = {
      {"missing image", goodHeader(3, 3, 5), 9, 4, "read_signa(", ERROR_NO_SUCH_FILE},
      {"zero width", goodHeader(3, 3, 2).word(2697, 0), 9, 2, "bad image size 0x3",
       ERROR_BAD_FILE_DATA},
      {"negative height", goodHeader(3, 3, 2).word(2698, -4), 9, 2, "bad image size 3x-4",
       ERROR_BAD_FILE_DATA},
      {"slice beyond the file", goodHeader(300, 300, 2), 9, 2, "does not fit in the file",
       ERROR_BAD_FILE_DATA},
      {"no images", goodHeader(3, 3, 0), 9, 1, "no images in the series", ERROR_BAD_FILE_DATA},
      {"echoes beyond images", goodHeader(3, 3, 2, 30000), 9, 2, "30000 echoes",
       ERROR_BAD_FILE_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case keeps images of an earlier series from filling a gap in this
    // one.
    kqtest::TempDir d;
    for (int n = 1; n <= c.lastWritten; n++)
      writeImage(imageName(d, n), c.header, n, c.pixels);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    MRI *mri = signaRead(imageName(d, 1).c_str(), 1);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, so that a volume returned by mistake still reaches the MRIfree
    // below.
    EXPECT_EQ(mri, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(Gerror, c.code);
    if (mri)
      MRIfree(&mri);
  }
  // A file cut inside its header, and a missing file.
  kqtest::TempDir d;
  const std::string cut = d.file("cut");
  writeImage(cut, goodHeader(3, 3, 1), 1, 0, 0);
  Bytes b = kqtest::readBytes(cut);
  // Cuts the file well inside the header, so the read must fail before any field is used.
  b.resize(1000);
  FILE *fp = std::fopen(cut.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), fp);
  std::fclose(fp);
  testing::internal::CaptureStderr();
  EXPECT_EQ(signaRead(cut.c_str(), 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not read 14336 byte header"),
            std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(signaRead(d.file("none").c_str(), 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not open file"), std::string::npos);
  EXPECT_EQ(Gerror, ERROR_NO_SUCH_FILE);
}

// Runs the format through the general entry points: recognition from the file, lookup of the type
// name, and MRIread, which must reach the same series reader.
TEST(signa, FoundAndReadThroughTheVolumeDispatch) {
  kqtest::TempDir d;
  writeSeries(d, goodHeader(4, 3, 6), 1, 6, 12);
  EXPECT_EQ(mri_identify(imageName(d, 3).c_str()), VOLFMT_GE_SIGNA);
  EXPECT_EQ(string_to_type("SIGNA"), VOLFMT_GE_SIGNA);
  Owned mri(MRIread(imageName(d, 3).c_str()));
  ASSERT_NE(mri.p, nullptr);
  EXPECT_EQ(mri->depth, 6);
  expectImageAt(mri, 4, 3);
  // The volume keeps the path it was asked for, image 3, and not that of the series' first file.
  EXPECT_STREQ(mri->fname, imageName(d, 3).c_str());
  // A forced type reads any name, and writing is refused.
  writeImage(d.file("scan.dat"), goodHeader(4, 3, 6), 1, 12);
  // The @signa suffix names the format in place of detection. The six images are again found
  // beside the given file, whose own name does not fit the series.
  Owned forced(MRIread((d.file("scan.dat") + "@signa").c_str()));
  ASSERT_NE(forced.p, nullptr);
  EXPECT_EQ(forced->depth, 6);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwriteType(mri, d.file("out").c_str(), VOLFMT_GE_SIGNA), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("writing of SIGNA file type not supported"),
            std::string::npos);
}

} // namespace
