// Varian volumes: ".spr" headers written as text beside big-endian data
// files, good and broken.

#include "varian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// A valid header for 4 x 3 x 2 voxels of 16 bits, which is 48 bytes of data. The last two lines
// must not disturb reading: one has no colon and the other is an entry the tests expect no effect
// from.
const char *kHeader = "numDim: 3\n"
                      "dim: 4 3 2\n"
                      "dataType: WORD\n"
                      "interval: 0.1 0.1 0.2\n"
                      "sdtOrient: ax\n"
                      "a line without a colon\n"
                      "fidName: ignored\n";

// Writes n values, i * 3 + offset, with the high byte first. The cast to uint16_t wraps negative
// values into two's complement, so -10 becomes the bytes FF F6.
std::string bigShorts(int n, int offset) {
  std::string s;
  for (int i = 0; i < n; i++) {
    const uint16_t v = static_cast<uint16_t>(i * 3 + offset);
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
  }
  return s;
}

TEST(varian, WordVolumeWithItsSizesAndOrientation) {
  TempDir d;
  d.write("scan.spr", kHeader);
  // The data file shares its base name with the header, and only its path is passed on; the header
  // has to be found from it.
  const std::string p = d.write("scan.sdt", bigShorts(4 * 3 * 2, -10));
  EXPECT_EQ(mri_identify(p.c_str()), VOLFMT_SDT);
  MriPtr m(MRIread(p.c_str()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, MRI_INT16);
  EXPECT_EQ(m->width, 4);
  EXPECT_EQ(m->height, 3);
  EXPECT_EQ(m->depth, 2);
  // x varies fastest, then y, then z. The last voxel (3, 2, 1) has index 3 + 4 * (2 + 3) = 23 and
  // so holds 23 * 3 - 10 = 59.
  for (int z = 0; z < 2; z++)
    for (int y = 0; y < 3; y++)
      for (int x = 0; x < 4; x++)
        ASSERT_EQ(MRIgetVoxVal(m.get(), x, y, z, 0), (x + 4 * (y + 3 * z)) * 3 - 10);
  // The intervals come out ten times as large as in the header: 0.1 becomes 1 and 0.2 becomes 2.
  EXPECT_FLOAT_EQ(m->xsize, 1);
  EXPECT_FLOAT_EQ(m->ysize, 1);
  EXPECT_FLOAT_EQ(m->zsize, 2);
  EXPECT_FLOAT_EQ(m->thick, 2);
  EXPECT_FLOAT_EQ(m->ps, 1);
  EXPECT_EQ(m->imnr0, 1);
  EXPECT_EQ(m->imnr1, 2);
  // Half the extent along each axis: 2 slices of 2 give 2, and 4 columns of 1 give a start of -2.
  EXPECT_FLOAT_EQ(m->zend, 2);
  EXPECT_FLOAT_EQ(m->xstart, -2);
  // Axial: slices along superior.
  EXPECT_FLOAT_EQ(std::fabs(m->z_s), 1);

  // With 0 as second argument just the header is read: the sizes are filled in, but no voxel rows
  // exist.
  MriPtr h(sdtRead(p.c_str(), 0));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rows, nullptr);
  EXPECT_EQ(h->depth, 2);

  // Writing Varian is refused.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwriteType(m.get(), p.c_str(), VOLFMT_SDT), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("writing of SDT file type not supported"),
            std::string::npos);
}

TEST(varian, BrokenHeadersAndDataGiveTheirMessages) {
  // One faulty input with the message and error code it must give. A null header means that no
  // header file is written.
  struct Case {
    const char *what, *header;
    int dataBytes;
    const char *message;
    int code;
  };
  // Most rows spoil one header entry. "short data" offers 47 of the 48 bytes needed, and "huge
  // dims" asks for 4e15 bytes, a size that 32-bit arithmetic could not hold.
  const Case cases[] = {
      {"no type", "numDim: 3\ndim: 4 3 2\n", 48, "data type undefined", ERROR_BAD_FILE_DATA},
      {"no dims", "numDim: 3\ndataType: BYTE\n", 48, "one or more dimensions undefined",
       ERROR_BAD_FILE_DATA},
      {"five dims", "numDim: 5\n", 48, "only 3 or 4 dimensions supported (numDim = 5)",
       ERROR_NOT_SUPPORTED},
      {"dim first", "dim: 4 3 2\nnumDim: 3\n", 48, "'dim' before 'numDim' in header file",
       ERROR_BAD_FILE_DATA},
      {"frames", "numDim: 4\ndim: 4 3 2 2\n", 48, "nframes != 1 unsupported for sdt (dim(4) = 2)",
       ERROR_NOT_SUPPORTED},
      {"complex", "numDim: 3\ndataType: COMPLEX\n", 48, "unsupported data type 'COMPLEX'",
       ERROR_NOT_SUPPORTED},
      {"unknown type", "numDim: 3\ndataType: QUAD\n", 48, "unknown data type 'QUAD'",
       ERROR_BAD_FILE_DATA},
      {"orientation", "sdtOrient: oblique\n", 48, "unknown orientation oblique", ERROR_BAD_FILE_DATA},
      {"short data", kHeader, 47, "data file too short", ERROR_BAD_FILE_DATA},
      {"huge dims", "numDim: 3\ndim: 100000 100000 100000\ndataType: REAL\n", 48,
       "data file too short", ERROR_BAD_FILE_DATA},
      {"negative dims", "numDim: 3\ndim: -4 3 2\ndataType: REAL\n", 48,
       "one or more dimensions undefined", ERROR_BAD_FILE_DATA},
      {"zero dims", "numDim: 3\ndim: 0 3 2\ndataType: REAL\n", 48, "data file too short",
       ERROR_BAD_FILE_DATA},
      {"no header", nullptr, 48, "could not open header file", ERROR_BAD_FILE_DATA},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // A new directory for each case, so the one without a header cannot find the header of an
    // earlier case.
    TempDir d;
    if (k.header)
      d.write("v.spr", k.header);
    const std::string p = d.write("v.sdt", std::string(k.dataBytes, '\0'));
    // Cleared so that the code checked below comes from this read and not from the previous case.
    Gerror = 0;
    testing::internal::CaptureStderr();
    MRI *m = sdtRead(p.c_str(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    if (m)
      MRIfree(&m);
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    EXPECT_EQ(Gerror, k.code);
  }
}

TEST(varian, DataTypesAndFourDimensionalHeaders) {
  struct Case {
    const char *word;
    int type, bytes;
  };
  const Case cases[] = {{"BYTE", MRI_UCHAR, 1}, {"LWORD", MRI_INT, 4}, {"REAL", MRI_FLOAT, 4}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.word);
    TempDir d;
    // A fourth dimension is accepted as long as it is 1 and gives one frame. The extra blanks
    // before the type word must be skipped.
    d.write("t.spr", std::string("numDim: 4\ndim: 2 2 2 1\ndataType:   ") + k.word +
                         "\ninterval: 0.5 0.25 1 7\nsdtOrient: sag\n");
    // Eight voxels, all zero except the first, which is set to 9 in the encoding of each type.
    std::string data(8 * k.bytes, '\0');
    data[k.bytes - 1] = 9; // the first voxel's last byte: 9 in big-endian
    // For floats the bytes 41 10 00 00 replace the integer 9. The explicit length is needed
    // because a C string would end at the first zero byte.
    if (k.type == MRI_FLOAT)
      data.replace(0, 4, std::string("\x41\x10\x00\x00", 4)); // 9.0f
    const std::string p = d.write("t.sdt", data);
    MriPtr m(sdtRead(p.c_str(), 1));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, k.type);
    EXPECT_EQ(m->nframes, 1);
    EXPECT_EQ(MRIgetVoxVal(m.get(), 0, 0, 0, 0), 9);
    EXPECT_FLOAT_EQ(m->xsize, 5);
    EXPECT_FLOAT_EQ(m->ysize, 2.5);
    EXPECT_FLOAT_EQ(m->zsize, 10);
  }
}

} // namespace
