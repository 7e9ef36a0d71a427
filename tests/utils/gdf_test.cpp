// GDF volumes: info files and big-endian slice files written by the tests,
// defaults and their notices, the keyword values, round trips through the
// writer, and malformed info files, patterns and slice files.

#include "gdf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// Value of voxel (x, y) of slice z.
float valueOf(int x, int y, int z) { return static_cast<float>(x + 10 * y + 100 * z); }
// The same kept within a byte, for unsigned char volumes.
float byteOf(float v) { return static_cast<float>(static_cast<int>(v) % 256); }

// One big-endian slice file of a width x height grid: offset junk bytes,
// then the voxels in the type's width; keep cuts the file (-1: whole).
void writeSlice(const std::string &path, int type, int width, int height, int z, int offset = 0,
                long keep = -1) {
  // The filler is a non-zero byte, so a reader that ignores the offset returns wrong values
  // instead of plausible zeros.
  Bytes b(offset, 0xAB);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const float v = valueOf(x, y, z);
      if (type == MRI_UCHAR) {
        b.push_back(static_cast<unsigned char>(byteOf(v)));
      } else if (type == MRI_INT16) {
        // Negative values exercise the sign bit. The cast to an unsigned 16-bit value makes the
        // split into bytes well defined: voxel (1, 2) of slice 3 is 321, stored as -321 = 0xFEBF,
        // so the file gets FE then BF.
        const uint16_t s = static_cast<uint16_t>(static_cast<short>(-v));
        b.push_back(static_cast<unsigned char>(s >> 8));
        b.push_back(static_cast<unsigned char>(s & 0xFF));
      } else {
        // A quarter is exact in binary, so the values can later be compared for equality, and a
        // reader that drops the fraction is caught.
        const float f = v + 0.25f;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        // Shifting by 24, 16, 8 and 0 puts the most significant byte first whatever the byte order
        // of the host.
        for (int i = 0; i < 4; i++)
          b.push_back(static_cast<unsigned char>(u >> (24 - 8 * i)));
      }
    }
  // The limit counts the junk bytes too, so it is a length of the whole file and not of the voxel
  // data.
  if (keep >= 0)
    b.resize(keep);
  FILE *fp = std::fopen(path.c_str(), "wb");
  // A failing ASSERT returns from this helper only; the calling test carries on. These macros also
  // need a function that returns void.
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), fp), b.size());
  std::fclose(fp);
}

// The value the test files hold at (x, y, z) for a type.
float expected(int type, int x, int y, int z) {
  // Must stay in step with writeSlice, which applies the same per-type change to valueOf: wrapped
  // to a byte, negated, or raised by a quarter.
  const float v = valueOf(x, y, z);
  return type == MRI_UCHAR ? byteOf(v) : type == MRI_INT16 ? -v : v + 0.25f;
}

std::string numbered(const std::string &prefix, int k, bool pad, const std::string &suffix) {
  char n[16];
  // For k = 7 this gives "7" or, padded, "007". The two forms are the same from 100 upwards.
  std::snprintf(n, sizeof n, pad ? "%03d" : "%d", k);
  return prefix + n + suffix;
}

// Slices count from 0 in the volume but from 1 in file names, so z = 0 goes to slice_1.img or
// slice_001.img.
void writeSlices(const kqtest::TempDir &d, int type, int w, int h, int depth, bool pad,
                 int offset = 0) {
  for (int z = 0; z < depth; z++)
    writeSlice(numbered(d.file("slice_"), z + 1, pad, ".img"), type, w, h, z, offset);
}

// The smallest info text the reader accepts. It ends in a newline so that a test can append
// further fields, and it leaves out orientation, data type and units so that their defaults apply.
std::string required(const kqtest::TempDir &d, int w, int h) {
  return "IMAGE_FILE_PATH " + d.file("slice_*.img") + "\nIP_RES 0.5 0.75\nSL_THICK 2\nSIZE " +
         std::to_string(w) + " " + std::to_string(h) + "\n";
}

// Holds the volume without owning it: the caller has to hand mri to an Owned or free it.
struct Captured {
  MRI *mri;
  std::string out, err;
};
// Runs the reader with both streams captured. GoogleTest allows one capture per stream at a time,
// so this must not be called while a test is capturing output itself.
Captured capture(const std::string &info, int read_volume = 1) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MRI *mri = gdfRead(info.c_str(), read_volume);
  Captured c{mri, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return c;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Rows are stored as byte pointers, so the row has to be cast to the voxel type before x can index
// it. Types other than the two tested for are read as float.
float voxelOf(const MRI *mri, int x, int y, int z) {
  const unsigned char *row = mri->rows[z][y];
  if (mri->type == MRI_UCHAR)
    return row[x];
  if (mri->type == MRI_INT16)
    return reinterpret_cast<const short *>(row)[x];
  return reinterpret_cast<const float *>(row)[x];
}

// The loops follow the volume's own dimensions, so a volume with too few slices would still pass;
// the dimensions need their own checks. ASSERT stops at the first wrong voxel instead of reporting
// them all.
void expectSlices(const MRI *mri, int type) {
  for (int z = 0; z < mri->depth; z++)
    for (int y = 0; y < mri->height; y++)
      for (int x = 0; x < mri->width; x++)
        ASSERT_EQ(voxelOf(mri, x, y, z), expected(type, x, y, z)) << x << "," << y << "," << z;
}

TEST(gdf, RequiredFieldsOnlyGiveCoronalShortMillimetres) {
  kqtest::TempDir d;
  writeSlices(d, MRI_INT16, 5, 3, 4, false);
  const std::string info = d.write("v.gdf", required(d, 5, 3));
  Captured c = capture(info);
  Owned mri(c.mri);
  ASSERT_NE(mri.p, nullptr) << c.err;
  // A braced list in a range-for needs a single element type, which is why the plain literals are
  // wrapped in std::string.
  for (const std::string &line :
       {"missing field ORIENTATION in file " + info + "; assuming 'coronal'\n",
        "missing field DATA_TYPE in file " + info + "; assuming 'short'\n",
        "missing field UNITS in file " + info + "; assuming 'mm'\n",
        std::string("warning: gdf volume may be incorrectly oriented\n"),
        std::string("warning: gdf volume may be incorrectly centered\n"),
        std::string("NOTICE: not cropping GDF data\n")})
    EXPECT_TRUE(has(c.out, line)) << line;
  EXPECT_EQ(mri->type, MRI_INT16);
  EXPECT_EQ(mri->width, 5);
  EXPECT_EQ(mri->height, 3);
  EXPECT_EQ(mri->depth, 4);
  EXPECT_EQ(mri->nframes, 1);
  expectSlices(mri, MRI_INT16);
  EXPECT_FLOAT_EQ(mri->xsize, 0.5f);
  EXPECT_FLOAT_EQ(mri->ysize, 0.75f);
  EXPECT_FLOAT_EQ(mri->zsize, 2);
  // The extents are half the field of view on either side of zero: 5 * 0.5 / 2 = 1.25, 3 * 0.75 /
  // 2 = 1.125 and 4 * 2 / 2 = 4.
  EXPECT_FLOAT_EQ(mri->xend, 1.25f);
  EXPECT_FLOAT_EQ(mri->ystart, -1.125f);
  EXPECT_FLOAT_EQ(mri->zend, 4);
  // Coronal: columns to the left, rows down, slices forward.
  EXPECT_EQ(mri->x_r, -1);
  EXPECT_EQ(mri->y_s, -1);
  EXPECT_EQ(mri->z_a, 1);
  EXPECT_EQ(mri->c_r, 0);
  EXPECT_STREQ(mri->fname, info.c_str());
}

// Forty slices take the numbers past 9, where name order and numeric order part for unpadded names
// (slice_10 sorts before slice_2). Bytes wrap at 256, but the first voxel, 100 * z mod 256,
// repeats only after 64 slices, so a swapped slice still shows.
TEST(gdf, PlainOrThreeDigitSliceNumbers) {
  for (bool pad : {false, true}) {
    SCOPED_TRACE(pad);
    kqtest::TempDir d;
    writeSlices(d, MRI_UCHAR, 2, 2, 40, pad);
    // The value holds a space, so the reader has to take more than one word after the keyword.
    Captured c = capture(d.write("v.gdf", required(d, 2, 2) + "DATA_TYPE unsigned char\n"));
    Owned mri(c.mri);
    ASSERT_NE(mri.p, nullptr) << c.err;
    EXPECT_EQ(mri->depth, 40);
    EXPECT_EQ(mri->type, MRI_UCHAR);
    expectSlices(mri, MRI_UCHAR);
  }
}

// Voxel sizes come out in millimetres: with centimetres the 0.5 and 2 of the required fields
// become 5 and 20, with metres 500 and 2000. The last case shows that the orientation word may
// stand inside a longer value.
TEST(gdf, KeywordValuesAnyCase) {
  struct Case {
    const char *extra;
    int type;
    float x_r, x_a, z_r; // two column and one slice direction component
    float scale;
  } cases[] = {
      {"DATA_TYPE FLOAT\nORIENTATION Sagittal\n", MRI_FLOAT, 0, 1, 1, 1},
      {"DATA_TYPE Short\nORIENTATION axial\nUNITS CM\n", MRI_INT16, -1, 0, 0, 10},
      {"DATA_TYPE short\nORIENTATION horizontal\nUNITS m\n", MRI_INT16, -1, 0, 0, 1000},
      {"DATA_TYPE short\nORIENTATION slices are coronal\n", MRI_INT16, -1, 0, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.extra);
    kqtest::TempDir d;
    writeSlices(d, k.type, 3, 2, 2, false);
    Captured c = capture(d.write("v.gdf", required(d, 3, 2) + k.extra));
    Owned mri(c.mri);
    ASSERT_NE(mri.p, nullptr) << c.err;
    EXPECT_EQ(mri->type, k.type);
    expectSlices(mri, k.type);
    EXPECT_EQ(mri->x_r, k.x_r);
    EXPECT_EQ(mri->x_a, k.x_a);
    EXPECT_EQ(mri->z_r, k.z_r);
    EXPECT_FLOAT_EQ(mri->xsize, 0.5f * k.scale);
    EXPECT_FLOAT_EQ(mri->zsize, 2 * k.scale);
  }
}

TEST(gdf, DirectionsAndCentreFromTheInfoFile) {
  kqtest::TempDir d;
  // Seven junk bytes precede the voxels, matching FILE_OFFSET below; an odd count also leaves the
  // 16-bit values at odd file positions.
  writeSlices(d, MRI_INT16, 3, 2, 2, false, 7);
  // The axes are permuted (columns to S, rows to R, slices to A), which matches none of the named
  // orientations, so the result can only come from these lines. The crop fields and the unknown
  // keyword must not stop the read.
  const std::string dirs =
      "KQ_X_RAS 0 0 1\nKQ_Y_RAS 1 0 0\nKQ_Z_RAS 0 1 0\nKQ_C_RAS 4.5 -3 2\nFILE_OFFSET 7\n"
      "MIN_CROP 1 2 3\nMAX_CROP 4 5 6\nSOMETHING ELSE\n";
  // The word "oblique" is refused when it stands alone, as the table of bad files shows; here the
  // explicit directions make it harmless.
  Captured c = capture(d.write("v.gdf", required(d, 3, 2) + "ORIENTATION oblique\n" + dirs));
  Owned mri(c.mri);
  ASSERT_NE(mri.p, nullptr) << c.err;
  expectSlices(mri, MRI_INT16);
  EXPECT_EQ(mri->ras_good_flag, 1);
  EXPECT_EQ(mri->x_s, 1);
  EXPECT_EQ(mri->y_r, 1);
  EXPECT_EQ(mri->z_a, 1);
  EXPECT_FLOAT_EQ(mri->c_r, 4.5f);
  EXPECT_FLOAT_EQ(mri->c_a, -3);
  EXPECT_FLOAT_EQ(mri->c_s, 2);
  // This word is shared by the orientation and the centring warning, so one check rules out both.
  EXPECT_FALSE(has(c.out, "incorrectly"));

  // No orientation at all: the directions are enough.
  c = capture(d.write("w.gdf", required(d, 3, 2) + dirs));
  // The first volume already belongs to mri, so overwriting c does not leak it.
  Owned second(c.mri);
  ASSERT_NE(second.p, nullptr) << c.err;
  EXPECT_TRUE(has(c.out, "but you've got {xyz}_{ras}, so never mind"));
  EXPECT_EQ(second->x_s, 1);
}

// The info file and the images sit in sibling directories, so a pattern resolved against the info
// file's directory would look in info/img and find nothing.
TEST(gdf, PatternIsRelativeToTheWorkingDirectory) {
  kqtest::TempDir d;
  ASSERT_EQ(mkdir(d.file("info").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(d.file("img").c_str(), 0700), 0);
  for (int z = 0; z < 3; z++)
    writeSlice(d.file("img/s_" + std::to_string(z + 1) + ".img"), MRI_INT16, 2, 2, z);
  const std::string info =
      d.write("info/v.gdf", "IMAGE_FILE_PATH img/s_*.img\nIP_RES 1 1\nSL_THICK 1\nSIZE 2 2\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(d.dir().c_str()), 0);
  Captured c = capture(info);
  // The old directory is restored before the volume is checked: a failed ASSERT leaves the test at
  // once, and later tests would otherwise run from the temporary directory.
  ASSERT_EQ(chdir(cwd), 0);
  Owned mri(c.mri);
  ASSERT_NE(mri.p, nullptr) << c.err;
  EXPECT_EQ(mri->depth, 3);
  expectSlices(mri, MRI_INT16);
}

TEST(gdf, BadInfoFilesAreRefusedWithAReason) {
  kqtest::TempDir d;
  writeSlices(d, MRI_INT16, 3, 2, 2, false);
  const std::string path = "IMAGE_FILE_PATH " + d.file("slice_*.img") + "\n";
  // Each case gives an info text, the parts expected on stderr and the code expected in Gerror. A
  // field with too few or unreadable numbers, such as "IP_RES 1" or "SIZE 3 x", is reported in the
  // same way as an absent one. The float case fails on size: the slices hold 3 * 2 shorts, 12
  // bytes, where floats need 24.
  struct Case {
    std::string text;
    std::vector<std::string> messages;
    int code;
  } cases[] = {
      {"IP_RES 1 1\nSIZE 3 2\n",
       {"gdfRead(): missing field(s) from", "  IMAGE_FILE_PATH", "  SL_THICK"},
       ERROR_BAD_ARGUMENT},
      {path + "IP_RES 1\nSL_THICK 1\nSIZE 3 x\n", {"  IP_RES", "  SIZE"}, ERROR_BAD_ARGUMENT},
      {required(d, 3, 2) + "DATA_TYPE double\n",
       {"gdfRead(): unknown data type 'double'"},
       ERROR_BAD_ARGUMENT},
      {required(d, 3, 2) + "DATA_TYPE\n", {"gdfRead(): unknown data type ''"}, ERROR_BAD_ARGUMENT},
      {required(d, 3, 2) + "ORIENTATION oblique\n",
       {"gdfRead(): can't determine orientation from string 'oblique'"},
       ERROR_BAD_ARGUMENT},
      {required(d, 3, 2) + "UNITS inch\n", {"gdfRead(): unknown units 'inch'"}, ERROR_BAD_ARGUMENT},
      {"IMAGE_FILE_PATH " + d.file("slice_1.img") + "\nIP_RES 1 1\nSL_THICK 1\nSIZE 3 2\n",
       {"does not contain '*'"},
       ERROR_BAD_ARGUMENT},
      {"IMAGE_FILE_PATH " + d.file("other_*.img") + "\nIP_RES 1 1\nSL_THICK 1\nSIZE 3 2\n",
       {"gdfRead(): can't find file " + d.file("other_1.img") + " or " + d.file("other_001.img")},
       ERROR_BAD_FILE_DATA},
      {required(d, 0, 2), {"bad image size 0 x 2"}, ERROR_BAD_FILE_DATA},
      {required(d, 3, -2), {"bad image size 3 x -2"}, ERROR_BAD_FILE_DATA},
      {required(d, 3, 2) + "FILE_OFFSET -4\n", {"offset -4"}, ERROR_BAD_FILE_DATA},
      {required(d, 3000, 2000), {"is too short for a 3000 x 2000 slice"}, ERROR_BAD_FILE_DATA},
      {required(d, 3, 2) + "FILE_OFFSET 2147483000\n", {"is too short"}, ERROR_BAD_FILE_DATA},
      {required(d, 3, 2) + "DATA_TYPE float\n",
       {"is too short for a 3 x 2 slice"},
       ERROR_BAD_FILE_DATA},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    Captured c = capture(d.write("bad.gdf", k.text));
    EXPECT_EQ(c.mri, nullptr);
    for (const std::string &m : k.messages)
      EXPECT_TRUE(has(c.err, m)) << m << "\n" << c.err;
    EXPECT_EQ(Gerror, k.code);
    // Reached only when a bad file was accepted by mistake; EXPECT lets the loop go on, so the
    // volume has to be freed here.
    if (c.mri)
      MRIfree(&c.mri);
  }
  Captured c = capture(d.file("missing.gdf"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_TRUE(has(c.err, "gdfRead(): error opening file " + d.file("missing.gdf")));
}

TEST(gdf, ShortLaterSliceFails) {
  kqtest::TempDir d;
  writeSlices(d, MRI_INT16, 3, 2, 3, false);
  // Slice index 2 is file number 3. A whole slice is 3 * 2 * 2 = 12 bytes, so 11 leaves it one
  // byte short while the first slice stays complete, and the failure comes from reading the
  // voxels.
  writeSlice(d.file("slice_3.img"), MRI_INT16, 3, 2, 2, 0, 11);
  const std::string info = d.write("v.gdf", required(d, 3, 2));
  Captured c = capture(info);
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_TRUE(has(c.err, "gdfRead(): error reading from file " + d.file("slice_3.img"))) << c.err;
  EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
  // The header alone reads no slice.
  c = capture(info, 0);
  Owned header(c.mri);
  ASSERT_NE(header.p, nullptr);
  EXPECT_EQ(header->depth, 3);
  // No row table means no voxels were allocated, although the depth was still found by counting
  // files.
  EXPECT_EQ(header->rows, nullptr);
}

// A volume with distinct values and an oblique geometry.
MRI *makeVolume(int type, int w, int h, int depth) {
  MRI *mri = MRIalloc(w, h, depth, type);
  for (int z = 0; z < depth; z++)
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        MRIsetVoxVal(mri, x, y, z, 0, expected(type, x, y, z));
  mri->xsize = 0.875f;
  mri->ysize = 1.5f;
  mri->zsize = 3;
  // The column and row directions are a 3-4-5 rotation: each has length 1 (0.36 + 0.64) and their
  // product is -0.48 + 0.48 = 0.
  mri->x_r = 0.6f, mri->x_a = 0.8f, mri->x_s = 0;
  mri->y_r = -0.8f, mri->y_a = 0.6f, mri->y_s = 0;
  mri->z_r = 0, mri->z_a = 0, mri->z_s = 1;
  mri->c_r = 12.25f, mri->c_a = -7.5f, mri->c_s = 30;
  return mri;
}

TEST(gdf, RoundTripThroughWriterAndReader) {
  for (int type : {MRI_UCHAR, MRI_INT16, MRI_FLOAT}) {
    SCOPED_TRACE(type);
    kqtest::TempDir d;
    Owned mri(makeVolume(type, 7, 5, 3));
    // The stem is separate from the info file name; the writer adds an underscore, the slice
    // number and ".img" to it.
    std::snprintf(mri->gdf_image_stem, sizeof mri->gdf_image_stem, "%s", d.file("img").c_str());
    const std::string info = d.file("v.gdf");
    testing::internal::CaptureStdout();
    ASSERT_EQ(MRIwrite(mri, info.c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, "writing GDF image files...\n"));
    EXPECT_TRUE(has(out, "writing GDF info file...\n"));
    const char *typeLine = type == MRI_UCHAR   ? "DATA_TYPE unsigned char\n"
                           : type == MRI_FLOAT ? "DATA_TYPE float\n"
                                               : "DATA_TYPE short\n";
    // Comparing the whole text fixes the field order and the number formats: sizes are written
    // without trailing zeros, directions and centre with six decimals.
    EXPECT_EQ(kqtest::readText(info),
              "GDF FILE VERSION3\nSTART MAIN HEADER\nIMAGE_FILE_PATH " + d.file("img") +
                  "_*.img\nSIZE 7 5\nIP_RES 0.875 1.5\nSL_THICK 3\n"
                  "KQ_X_RAS 0.600000 0.800000 0.000000\nKQ_Y_RAS -0.800000 0.600000 0.000000\n"
                  "KQ_Z_RAS 0.000000 0.000000 1.000000\nKQ_C_RAS 12.250000 -7.500000 30.000000\n"
                  "FILE_OFFSET 0\n" +
                  typeLine + "END MAIN HEADER\n");
    // Slice files are raw big-endian voxels, numbered from 1.
    const Bytes second = kqtest::readBytes(d.file("img_2.img"));
    // The exact size, 35, 70 or 140 bytes by type, shows that no header or padding is written.
    ASSERT_EQ(second.size(), size_t(7 * 5) * MRIsizeof(type));

    testing::internal::CaptureStdout();
    Owned back(MRIread(info.c_str()));
    const std::string readOut = testing::internal::GetCapturedStdout();
    ASSERT_NE(back.p, nullptr);
    // The writer emits neither ORIENTATION nor UNITS, so reading its own output must give these
    // notices.
    EXPECT_TRUE(has(readOut, "but you've got {xyz}_{ras}, so never mind"));
    EXPECT_TRUE(has(readOut, "missing field UNITS"));
    EXPECT_EQ(back->type, type);
    EXPECT_EQ(back->width, 7);
    EXPECT_EQ(back->height, 5);
    EXPECT_EQ(back->depth, 3);
    expectSlices(back, type);
    EXPECT_FLOAT_EQ(back->xsize, 0.875f);
    EXPECT_FLOAT_EQ(back->ysize, 1.5f);
    EXPECT_FLOAT_EQ(back->zsize, 3);
    EXPECT_FLOAT_EQ(back->x_r, 0.6f);
    EXPECT_FLOAT_EQ(back->y_r, -0.8f);
    EXPECT_FLOAT_EQ(back->z_s, 1);
    EXPECT_FLOAT_EQ(back->c_r, 12.25f);
    EXPECT_FLOAT_EQ(back->c_a, -7.5f);
    EXPECT_FLOAT_EQ(back->c_s, 30);
  }
}

TEST(gdf, HeaderWithoutGoodGeometryWritesNoDirections) {
  kqtest::TempDir d;
  Owned mri(makeVolume(MRI_INT16, 2, 2, 1));
  // Clearing the flag is what suppresses the direction and centre lines; the geometry values
  // themselves are still set.
  mri->ras_good_flag = 0;
  std::snprintf(mri->gdf_image_stem, sizeof mri->gdf_image_stem, "%s", d.file("img").c_str());
  testing::internal::CaptureStdout();
  ASSERT_EQ(gdfWrite(mri, d.file("v.gdf").c_str()), 0);
  // The text is not needed, but the capture has to be ended before another can start.
  testing::internal::GetCapturedStdout();
  const std::string text = kqtest::readText(d.file("v.gdf"));
  EXPECT_FALSE(has(text, "KQ_"));
  // The match spans three lines, so it also proves that nothing was written between thickness and
  // offset.
  EXPECT_TRUE(has(text, "SL_THICK 3\nFILE_OFFSET 0\nDATA_TYPE short\n"));
}

TEST(gdf, UnwritableVolumesAreRefusedBeforeAnyFile) {
  struct Case {
    const char *what;
    // Lambdas without captures convert to plain function pointers, so each case can build its own
    // volume inside the loop.
    MRI *(*make)();
    bool stem;
    const char *message;
  } cases[] = {
      {"no stem", [] { return makeVolume(MRI_INT16, 2, 2, 2); }, false,
       "GDF write attempted without GDF image stem"},
      {"two frames", [] { return MRIallocSequence(2, 2, 2, MRI_INT16, 2); }, true,
       "GDF write attempted with 2 frames (supported only for 1 frame)"},
      {"int voxels", [] { return MRIalloc(2, 2, 2, MRI_INT); }, true,
       "gdfWrite(): bad data type (1) for GDF write (only uchar, float, short supported)"},
      {"header only", [] { return MRIallocHeader(2, 2, 2, MRI_FLOAT, 1); }, true, "has no voxels"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    kqtest::TempDir d;
    Owned mri(k.make());
    if (k.stem)
      std::snprintf(mri->gdf_image_stem, sizeof mri->gdf_image_stem, "%s", d.file("img").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(MRIwriteType(mri, d.file("v.gdf").c_str(), VOLFMT_GDF), ERROR_BAD_ARGUMENT);
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), k.message));
    // The first slice and the info file are both checked, since a refusal that came too late could
    // leave either behind.
    EXPECT_FALSE(exists(d.file("img_1.img")));
    EXPECT_FALSE(exists(d.file("v.gdf")));
  }
}

// Two failures at different stages: first the slice files have no directory to go to, then the
// slices can be written but the info file cannot.
TEST(gdf, FilesThatCannotBeCreatedFail) {
  kqtest::TempDir d;
  Owned mri(makeVolume(MRI_FLOAT, 2, 2, 2));
  std::snprintf(mri->gdf_image_stem, sizeof mri->gdf_image_stem, "%s", d.file("nodir/img").c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(gdfWrite(mri, d.file("v.gdf").c_str()), ERROR_BAD_FILE_DATA);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(),
                  "gdfWrite(): error opening file " + d.file("nodir/img_1.img")));
  std::snprintf(mri->gdf_image_stem, sizeof mri->gdf_image_stem, "%s", d.file("img").c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(gdfWrite(mri, d.file("nodir/v.gdf").c_str()), ERROR_BAD_FILE_DATA);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "gdfWrite(): error opening file"));
  // The slices are renamed into place only with the info file: a failed
  // write leaves none of them, and no temporary file either.
  EXPECT_FALSE(std::filesystem::exists(d.file("img_2.img")));
  // An empty directory covers both attempts, since the first used the same one and must not have
  // left an info file.
  EXPECT_TRUE(std::filesystem::is_empty(d.dir()));
}

TEST(gdf, IdentifiedByItsExtension) {
  // The path does not exist, so the format has to be recognised from the name without opening the
  // file.
  EXPECT_EQ(mri_identify("/nowhere/v.gdf"), VOLFMT_GDF);
  EXPECT_EQ(string_to_type("GDF"), VOLFMT_GDF);
}

} // namespace
