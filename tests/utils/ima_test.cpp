// Siemens IMA series built byte by byte (single-slice and mosaic series,
// damaged headers) and raw big-endian voxel blocks.

#include "ima.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "ima_files.h"
#include "test_files.h"

namespace {

using kqtest::Bytes;
using kqtest::TempDir;

using kqtest::ImaFile;

// Reads in a scope that captures stdout and stderr.
struct Captured {
  // Not freed by this struct: the test takes it over with MriPtr or calls MRIfree.
  MRI *mri = nullptr;
  std::string out, err;
};
// Both captures end before returning, so a later failure message prints normally and the next
// capture can start. With readVolume 0 the header is read without voxels.
Captured readIma(const std::string &name, int readVolume = 1) {
  Captured c;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  c.mri = siemensRead(name.c_str(), readVolume);
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

TEST(ima, SingleSliceSeriesIsGatheredAroundTheGivenFile) {
  TempDir d;
  const int n = 5, e = 6;
  for (int f = 1; f <= n; f++) {
    ImaFile im(e, e);
    // The values run from -2000 in the first file to 2055 in the fifth, so lost signs and swapped
    // bytes both show.
    for (int r = 0; r < e; r++)
      for (int c = 0; c < e; c++)
        im.pixel(r, c, static_cast<int16_t>(f * 1000 + r * 10 + c - 3000));
    im.save(d, "7-2-" + std::to_string(f) + ".ima");
  }
  // The gap at 6 must end the series at five files; taking this one in would change the depth and
  // read text as an image.
  d.write("7-2-7.ima", "not part of the series: 6 is missing");
  // The third file is named, yet slice 0 is expected from the first, so the series has to be
  // followed backwards as well as forwards.
  Captured c = readIma(d.file("7-2-3.ima"));
  ASSERT_NE(c.mri, nullptr) << c.err;
  MriPtr m(c.mri);
  EXPECT_NE(c.out.find("Starting siemensRead()\nrows = 6\ncols = 6\n"), std::string::npos) << c.out;
  EXPECT_EQ(m->type, MRI_INT16);
  EXPECT_EQ(m->width, e);
  EXPECT_EQ(m->height, e);
  EXPECT_EQ(m->depth, n);
  EXPECT_EQ(m->nframes, 1);
  // File numbers start at 1 and slices at 0, hence s + 1.
  for (int s = 0; s < n; s++)
    for (int r = 0; r < e; r++)
      for (int col = 0; col < e; col++)
        ASSERT_EQ(MRIgetVoxVal(m.get(), col, r, s, 0), (s + 1) * 1000 + r * 10 + col - 3000)
            << s << " " << r << " " << col;
  // The two pixel sizes differ in the header, so exchanging them would be noticed.
  EXPECT_FLOAT_EQ(m->xsize, 0.9f);
  EXPECT_FLOAT_EQ(m->ysize, 0.8f);
  EXPECT_FLOAT_EQ(m->zsize, 3.0f); // -19222: no distance factor
  EXPECT_FLOAT_EQ(m->thick, 3.0f);
  EXPECT_FLOAT_EQ(m->fov, 220.0f);
  EXPECT_FLOAT_EQ(m->tr, 2000.0f);
  EXPECT_FLOAT_EQ(m->te, 30.0f);
  EXPECT_FLOAT_EQ(m->ti, 900.0f);
  // The header holds 90 degrees, while the volume holds radians.
  EXPECT_NEAR(m->flip_angle, M_PI / 2, 1e-6);
  // The header's direction vectors are (1, 0, 0), (0, 1, 0) and (0, 0, 1); the first and third
  // components change sign on the way in, and the second is kept.
  EXPECT_FLOAT_EQ(m->x_r, -1.0f);
  EXPECT_FLOAT_EQ(m->y_a, 1.0f);
  EXPECT_FLOAT_EQ(m->z_s, -1.0f);
  // Centre: position (-10, 20, -30) plus normal x zsize x depth / 2.
  EXPECT_FLOAT_EQ(m->c_r, -10.0f);
  EXPECT_FLOAT_EQ(m->c_a, 20.0f);
  // With five slices of 3 mm the centre lies 7.5 further along the normal, at -37.5.
  EXPECT_FLOAT_EQ(m->c_s, -30.0f - 3.0f * 2.5f);
  EXPECT_EQ(m->ras_good_flag, 1);
  EXPECT_EQ(m->imnr0, 1);
  EXPECT_EQ(m->imnr1, n);
  // The extent is centred on zero: six columns of 0.9 start at -2.7, and five slices of 3 end at
  // 7.5.
  EXPECT_FLOAT_EQ(m->xstart, -e * 0.9f / 2);
  EXPECT_FLOAT_EQ(m->zend, n * 3.0f / 2);

  // The header alone has the same shape and geometry.
  Captured h = readIma(d.file("7-2-5.ima"), 0);
  ASSERT_NE(h.mri, nullptr);
  MriPtr hm(h.mri);
  EXPECT_EQ(hm->depth, n);
  // No voxel rows are set up for a header read, although the depth still comes from counting the
  // series' files.
  EXPECT_EQ(hm->rows, nullptr);
  EXPECT_FLOAT_EQ(hm->c_s, m->c_s);
}

TEST(ima, MosaicTilesBecomeSlicesAndFilesBecomeFrames) {
  struct Case {
    int rows, cols, e, slices, files;
  };
  // The first case has 9 tiles for 7 slices, leaving two unused; the second fills its 6 tiles
  // exactly. The third has 4 tiles for 6 slices, so a volume takes two files and four files make
  // two frames.
  const Case cases[] = {{24, 24, 8, 7, 6}, {16, 24, 8, 6, 3}, {16, 16, 8, 6, 4}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.rows) + "x" + std::to_string(k.cols));
    TempDir d;
    const int tileCols = k.cols / k.e;
    const int tiles = (k.rows / k.e) * tileCols;
    // Rounds up: 6 slices on 4 tiles give (6 + 4 - 1) / 4 = 2 files.
    const int perVolume = (k.slices + tiles - 1) / tiles;
    for (int f = 0; f < k.files; f++) {
      ImaFile im(k.rows, k.cols);
      im.i32(2864, k.e);
      im.i32(4004, k.slices);
      // The thousands name the file, the hundreds the tile row and the tens the tile column; the
      // last digit follows the row inside the tile. A wrong voxel therefore tells where it was
      // taken from.
      for (int r = 0; r < k.rows; r++)
        for (int c = 0; c < k.cols; c++)
          im.pixel(r, c, static_cast<int16_t>(f * 1000 + (r / k.e) * 100 + (c / k.e) * 10 + (r % k.e) % 3));
      im.save(d, "12_3_" + std::to_string(f + 1) + ".IMA");
    }
    Captured c = readIma(d.file("12_3_2.IMA"));
    ASSERT_NE(c.mri, nullptr) << c.err;
    MriPtr m(c.mri);
    const int frames = k.files / perVolume;
    EXPECT_EQ(m->width, k.e);
    EXPECT_EQ(m->depth, k.slices);
    EXPECT_EQ(m->nframes, frames);
    for (int n = 0; n < frames; n++)
      for (int s = 0; s < k.slices; s++) {
        // Files holding the same part of a volume follow one another, one per frame. In the third
        // case slice 5 of frame 1 is in file (5 / 4) * 2 + 1 = 3, counted from 0, at tile 5 % 4 =
        // 1.
        const int file = (s / tiles) * frames + n;
        const int tile = s % tiles;
        // One column is enough, as the pixels written do not vary across the columns of a tile.
        for (int y = 0; y < k.e; y++)
          ASSERT_EQ(MRIgetVoxVal(m.get(), 3, y, s, n),
                    file * 1000 + (tile / tileCols) * 100 + (tile % tileCols) * 10 + (y % 3))
              << "frame " << n << " slice " << s;
      }
    // xsize scales with the stored rows per slice image.
    EXPECT_FLOAT_EQ(m->xsize, 0.9f * k.rows / k.e);
  }
}

TEST(ima, DistanceFactorWidensTheSliceSpacing) {
  TempDir d;
  ImaFile im(4, 4);
  // The factor is a fraction of the slice thickness added as a gap: 3.0 * (1 + 0.2) = 3.6.
  im.f64(4136, 0.2);
  im.save(d, "1-1-1.ima");
  Captured c = readIma(d.file("1-1-1.ima"));
  ASSERT_NE(c.mri, nullptr) << c.err;
  MriPtr m(c.mri);
  EXPECT_FLOAT_EQ(m->zsize, 3.6f);
}

TEST(ima, BadSeriesAreRefusedWithTheirMessages) {
  struct Case {
    const char *what;
    // The lambdas capture nothing, so they convert to plain function pointers. Null means the file
    // is written unchanged and its name alone must be refused.
    void (*change)(ImaFile *);
    const char *name; // file name to write and read
    const char *message;
    int code;
  };
  const Case cases[] = {
      {"scout", [](ImaFile *f) { f->text(3009, "FL_SCOUT3D"); }, "1-2-1.ima",
       "series appears to be a scout (sequence file name is FL_SCOUT3D)", ERROR_BAD_ARGUMENT},
      {"no slices", [](ImaFile *f) { f->i32(4004, 0); }, "1-2-1.ima",
       "Please try with the option '-it siemens_dicom'", ERROR_BAD_FILE_DATA},
      {"slice direction", [](ImaFile *f) { f->i32(3760, 7); }, "1-2-1.ima",
       "bad slice direction (7) in file", ERROR_BAD_FILE_DATA},
      {"rows", [](ImaFile *f) {
         // More than one slice makes the file a mosaic, and 8 rows cannot be cut into tiles of 3.
         f->i32(4004, 4);
         f->i32(2864, 3);
       },
       "1-2-1.ima", "file rows (8) not divisible by image rows (3)", ERROR_BAD_ARGUMENT},
      {"files per volume", [](ImaFile *f) {
         // Tiles of 4 in an 8 x 8 file give four per file, so five slices need two files and the
         // series has one.
         f->i32(4004, 5);
         f->i32(2864, 4);
       },
       "1-2-1.ima", "files in volume (1) not divisible by mosaics per volume (2)",
       ERROR_BAD_ARGUMENT},
      {"matrix", [](ImaFile *f) { f->i16(4994, 4); }, "1-2-1.ima", "bad file/base matrix sizes",
       ERROR_BAD_ARGUMENT},
      {"mosaic size", [](ImaFile *f) {
         // A tile size of zero must be caught before it is used as a divisor.
         f->i32(4004, 4);
         f->i32(2864, 0);
       },
       "1-2-1.ima", "mosaic_size==0", ERROR_BAD_ARGUMENT},
      {"huge image in a small file", [](ImaFile *f) {
         // The header now claims 1.8 billion bytes of pixels, but 128 follow it, so the sizes have
         // to be held against the file's length.
         f->i16(4994, 30000);
         f->i16(4996, 30000);
       },
       "1-2-1.ima", "is too short for a 30000 x 30000 image", ERROR_BAD_FILE_DATA},
      {"negative sizes", [](ImaFile *f) { f->i16(4994, -8); }, "1-2-1.ima",
       "bad header sizes", ERROR_BAD_FILE_DATA},
      {"extension case", nullptr, "1-2-1.Ima", "bad file name", ERROR_BAD_ARGUMENT},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempDir d;
    // Unchanged, this is a valid one-slice series; a case departs from it just as far as its
    // message needs.
    ImaFile im(8, 8);
    if (k.change)
      k.change(&im);
    im.save(d, k.name);
    // The error code is global and would otherwise keep the value set by the case before.
    Gerror = 0;
    Captured c = readIma(d.file(k.name));
    EXPECT_EQ(c.mri, nullptr);
    EXPECT_NE(c.err.find(k.message), std::string::npos) << c.err;
    EXPECT_EQ(Gerror, k.code);
    if (c.mri)
      MRIfree(&c.mri);
  }
}

TEST(ima, NamesAndFilesThatAreNoSeries) {
  TempDir d;
  // Nothing has been written yet, so the name parses but the file cannot be opened.
  Captured c = readIma(d.file("1-2-3.ima"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_NE(c.out.find("ERROR: could not open"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("ERROR: siemensRead(): "), std::string::npos);

  // The contents are valid; the name has two numbers where a series name has three, so parsing the
  // name is what stops the read.
  ImaFile im(4, 4);
  im.save(d, "12-3.ima");
  c = readIma(d.file("12-3.ima"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_NE(c.out.find("ERROR: could not parse"), std::string::npos) << c.out;

  // A truncated header: every missing value is reported, no crash.
  d.write("4-4-1.ima", std::string(3000, '\0'));
  // 3000 bytes end inside the 6144-byte header, so fields beyond that point cannot be read.
  c = readIma(d.file("4-4-1.ima"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_NE(c.err.find("could not read file"), std::string::npos) << c.err;

  // A DICOM file is recognised and handed on.
  std::string dicom(132, '\0');
  // DICOM puts this marker after a 128-byte preamble. Nothing follows it here, so the read still
  // ends without a volume.
  dicom.replace(128, 4, "DICM");
  d.write("5-5-5.ima", dicom);
  c = readIma(d.file("5-5-5.ima"));
  EXPECT_EQ(c.mri, nullptr);
  EXPECT_NE(c.out.find("INFO: this looks like a dicom"), std::string::npos) << c.out;
}

TEST(ima, LaterFileCutShortIsReportedAndReadingGoesOn) {
  TempDir d;
  for (int f = 1; f <= 3; f++) {
    ImaFile im(4, 4);
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++)
        im.pixel(r, c, static_cast<int16_t>(f));
    std::string bytes(im.b.begin(), im.b.end());
    // Keeps the header and 8 bytes, which are four 2-byte pixels: exactly the first image row.
    if (f == 3)
      bytes.resize(6144 + 8);
    d.write("9-9-" + std::to_string(f) + ".ima", bytes);
  }
  Captured c = readIma(d.file("9-9-1.ima"));
  ASSERT_NE(c.mri, nullptr) << c.err;
  MriPtr m(c.mri);
  EXPECT_NE(c.err.find("could not read file"), std::string::npos);
  // The second file is whole, so its last pixel is there. In the third, row 0 was read, and row 3
  // stays zero because its pixels were cut off.
  EXPECT_EQ(MRIgetVoxVal(m.get(), 3, 3, 1, 0), 2);
  EXPECT_EQ(MRIgetVoxVal(m.get(), 3, 0, 2, 0), 3);
  EXPECT_EQ(MRIgetVoxVal(m.get(), 3, 3, 2, 0), 0);
}

TEST(ima, ReadDispatchFindsImaByExtension) {
  TempDir d;
  ImaFile im(4, 4);
  // pixel takes row then column, while the voxel read below takes column then row: (1, 2) becomes
  // (2, 1).
  im.pixel(1, 2, 77);
  const std::string p = im.save(d, "3-1-1.ima");
  EXPECT_EQ(mri_identify(p.c_str()), VOLFMT_SIEMENS_IMA);
  // Keeps the reader's progress output out of the test log.
  testing::internal::CaptureStdout();
  MRI *m = MRIread(p.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MRIgetVoxVal(m, 2, 1, 0, 0), 77);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwrite(m, p.c_str()), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("writing of SIEMENS file type not supported"),
            std::string::npos);
  MRIfree(&m);
}

// Big-endian bytes of a value of the given width.
void putBig(Bytes *b, uint64_t bits, int width) {
  // Goes from the highest byte wanted to the lowest, so 0x1234 at width 2 gives 0x12, 0x34. Bits
  // above the width are dropped, which lets a sign-extended negative number be passed for a narrow
  // type.
  for (int i = width - 1; i >= 0; i--)
    b->push_back(static_cast<unsigned char>(bits >> (8 * i)));
}

TEST(ima, RawBlocksAreReadBigEndianForEveryType) {
  const int w = 5, h = 3, dz = 2;
  const int types[] = {MRI_UCHAR, MRI_INT16, MRI_INT, MRI_FLOAT};
  for (int type : types) {
    SCOPED_TRACE(type);
    Bytes b = {0xAB, 0xCD}; // stream position starts after these
    const int width = type == MRI_UCHAR ? 1 : type == MRI_INT16 ? 2 : 4;
    for (int i = 0; i < w * h * dz; i++) {
      const float f = 1.5f * i - 7;
      uint32_t fb;
      std::memcpy(&fb, &f, 4);
      // Integers start at -300 to cover the sign. Bytes start at 0 and wrap: i = 7 gives 259,
      // stored as 3.
      const uint64_t bits = type == MRI_FLOAT ? fb : static_cast<uint64_t>(int64_t(i * 37 - (type == MRI_UCHAR ? 0 : 300)));
      putBig(&b, bits, width);
    }
    b.push_back(0x55); // trailing byte stays unread
    FILE *fp = kqtest::streamOf(b);
    ASSERT_NE(fp, nullptr);
    // The reader must begin at the current position and not rewind; the two bytes skipped would
    // shift every value.
    std::fseek(fp, 2, SEEK_SET);
    MRI *m = MRIreadRaw(fp, w, h, dz, type);
    ASSERT_NE(m, nullptr);
    // The whole block and nothing beyond it has been consumed, so a caller can go on reading from
    // the same stream.
    EXPECT_EQ(std::ftell(fp), static_cast<long>(b.size() - 1));
    for (int s = 0; s < dz; s++)
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
          // Columns vary fastest, then rows, then slices.
          const int i = c + w * (r + h * s);
          const float want = type == MRI_FLOAT ? 1.5f * i - 7
                             : type == MRI_UCHAR ? static_cast<unsigned char>(i * 37)
                                                 : static_cast<float>(i * 37 - 300);
          ASSERT_EQ(MRIgetVoxVal(m, c, r, s, 0), want) << c << " " << r << " " << s;
        }
    MRIfree(&m);
    std::fclose(fp);
  }
}

TEST(ima, RawBlockCutShortNamesTheMissingSlice) {
  // A slice takes 24 bytes, so 53 bytes hold two slices and 5 bytes of the third. The message
  // counts slices from 0 and gives the 12 pixels of a slice in parentheses.
  Bytes b(4 * 3 * 2 * 2 + 5, 1); // two whole slices of a three-slice block
  FILE *fp = kqtest::streamOf(b);
  ASSERT_NE(fp, nullptr);
  testing::internal::CaptureStderr();
  MRI *m = MRIreadRaw(fp, 4, 3, 3, MRI_INT16);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m, nullptr);
  EXPECT_NE(err.find("could not read 2th slice (12)"), std::string::npos) << err;
  std::fclose(fp);

  // The same through a pipe, which cannot say how much it holds.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // 53 bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_EQ(write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  // Without closing the write end, the reader would wait for more bytes instead of meeting the end
  // of the data.
  close(fds[1]);
  FILE *pp = fdopen(fds[0], "rb");
  testing::internal::CaptureStderr();
  m = MRIreadRaw(pp, 4, 3, 3, MRI_INT16);
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m, nullptr);
  EXPECT_NE(err2.find("could not read 2th slice (12)"), std::string::npos) << err2;
  std::fclose(pp);

  testing::internal::CaptureStderr();
  // Both calls pass a null stream, so the unsupported type and the zero width must be refused
  // without reading from it.
  EXPECT_EQ(MRIreadRaw(nullptr, 4, 3, 3, MRI_TENSOR), nullptr);
  EXPECT_EQ(MRIreadRaw(nullptr, 0, 3, 3, MRI_FLOAT), nullptr);
  testing::internal::GetCapturedStderr();
}

} // namespace
