// Image files by extension: name unpacking; TIFF and JPEG written by us and
// read by libtiff-tools and ImageMagick, and files made by ImageMagick (and
// by libtiff in the test) read back; frame selection, directory layouts,
// bit images and corrupt files; MATLAB and SGI names; the refused formats;
// volumes written and read through the volume dispatch.

#include "imageio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "image.h"
#include "log.h"
#include "matfile.h"
#include "mri.h"
#include "mri2.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;
using Volume = kqtest::Owned<MRI, MRIfree>;
using Image = kqtest::Owned<IMAGE, ImageFree>;

// Absolute paths, because have() asks access(), which does not search PATH. A tool installed
// elsewhere counts as missing, and the checks that need it are skipped rather than failed.
const char *kConvert = "/usr/bin/convert";
const char *kIdentify = "/usr/bin/identify";
const char *kTiffinfo = "/usr/bin/tiffinfo";
const char *kTiffdump = "/usr/bin/tiffdump";

bool have(const char *tool) { return access(tool, X_OK) == 0; }

// Standard output of a tool that must succeed.
std::string run(const char *tool, const std::vector<std::string> &args) {
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failed tool
  // the test goes on with whatever was printed, so callers check sizes and matches before they
  // index into the text.
  const kqtest::ChildResult r = kqtest::runProgram(tool, args);
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  return r.out;
}

// Expected value of a pixel, recomputed wherever a file is read back, so no reference images are
// kept. Steps of 7 per column, 13 per row and 31 per frame make a swap of neighbouring rows,
// columns or frames visible. The sum wraps to stay in a byte: code(1, 16, 5) is 35 + 208 + 31 =
// 274, which gives 18.
int code(int f, int r, int c) { return (7 * c + 13 * r + 31 * f) % 256; }

// A byte image whose pixels carry their position.
IMAGE *codedBytes(int rows, int cols, int frames) {
  // The caller owns the image and normally hands it to an Image holder at once. The fill below
  // takes one byte per pixel and rows of exactly cols bytes, so it suits PFBYTE and no wider
  // format.
  IMAGE *I = ImageAlloc(rows, cols, PFBYTE, frames);
  for (int f = 0; f < frames; f++)
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < cols; c++)
        I->pixels[f * I->bytes_per_frame + r * cols + c] =
            static_cast<unsigned char>(code(f, r, c));
  return I;
}

// A smooth byte image, for the lossy JPEG.
IMAGE *smoothBytes(int rows, int cols) {
  // Small steps between neighbours keep the JPEG loss within a few grey levels. At 17 x 23 the
  // brightest pixel is 40 + 3 * 22 + 2 * 16 = 138. Much larger sizes pass 255 and wrap (40 x 60
  // reaches 295), which breaks the smoothness, so pixel values should be compared at small sizes.
  IMAGE *I = ImageAlloc(rows, cols, PFBYTE, 1);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      I->pixels[r * cols + c] = static_cast<unsigned char>(40 + 3 * c + 2 * r);
  return I;
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing. A leftover of
// any kind under the name is therefore noticed.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Reads or writes with the library's chatter captured.
IMAGE *quietRead(const std::string &name, std::string *err = nullptr) {
  // The caller owns the returned image, which may be null. Googletest allows one capture per
  // stream at a time, so this must not run inside another capture, and both streams have to be
  // released before returning or later test output would stay hidden.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  IMAGE *I = ImageRead(name.c_str());
  testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  // The string is replaced, not appended to, so one variable can serve several calls and holds the
  // messages of the latest one.
  if (err)
    *err = e;
  return I;
}

// Counterpart of quietRead for writing, with the same limits on captures. The result of ImageWrite
// is passed on unchanged: 0 for success, and the tests tell ERROR_NOT_SUPPORTED apart from other
// negative codes.
int quietWrite(IMAGE *I, const std::string &name, std::string *err = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = ImageWrite(I, name.c_str());
  testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (err)
    *err = e;
  return rc;
}

// Byte k of the pixel at frame f, row r, column c. Rows are stepped by stored_cols rather than the
// visible width, and the widening to 64 bits keeps the offset from overflowing int. For PFRGB, k =
// 0, 1, 2 picks the colour channel; for PFBYTE k stays 0.
unsigned char pixelByte(const IMAGE *I, int f, int r, int c, int k = 0) {
  return I->pixels[f * I->bytes_per_frame +
                   (uint64_t(r) * I->stored_cols + c) * I->bytes_per_pixel + k];
}

// ------------------------------------------------------------------ names

TEST(ImageioNames, FrameAndKindFromTheName) {
  // The rules the table pins down: a missing, empty or non-numeric frame after the # gives -1, the
  // # part is removed from the name either way, extensions match in any letter case, and an
  // unknown or absent extension means HIPS. An extension on a folder does not count, as
  // dir.tif/name shows.
  const struct {
    const char *in;
    int frame, kind;
    const char *out;
  } cases[] = {
      {"scan.tif#2", 2, TIFF_IMAGE, "scan.tif"},
      {"scan.TIFF", -1, TIFF_IMAGE, "scan.TIFF"},
      {"a.JpEg#0", 0, JPEG_IMAGE, "a.JpEg"},
      {"m.mat#", -1, MATLAB_IMAGE, "m.mat"},
      {"p.pgm", -1, PGM_IMAGE, "p.pgm"},
      {"p.ppm", -1, PPM_IMAGE, "p.ppm"},
      {"p.pbm", -1, PBM_IMAGE, "p.pbm"},
      {"s.rgb", -1, RGBI_IMAGE, "s.rgb"},
      {"plain", -1, HIPS_IMAGE, "plain"},
      {"x.hips#3", 3, HIPS_IMAGE, "x.hips"},
      {"dir.tif/name", -1, HIPS_IMAGE, "dir.tif/name"},
      {"a.tif#x", -1, TIFF_IMAGE, "a.tif"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.in);
    char out[64];
    // Values that no case expects, so an output left unset by the function shows up as a mismatch.
    int frame = 99, kind = 99;
    EXPECT_EQ(ImageUnpackFileName(t.in, &frame, &kind, out), 0);
    EXPECT_EQ(frame, t.frame);
    EXPECT_EQ(kind, t.kind);
    EXPECT_STREQ(out, t.out);
  }
  // Input and output may be the same buffer: the name is cut in place and the frame number must
  // still be read correctly.
  char same[] = "a.rgb#4";
  int frame, kind;
  ImageUnpackFileName(same, &frame, &kind, same);
  EXPECT_STREQ(same, "a.rgb");
  EXPECT_EQ(frame, 4);
}

// ------------------------------------------------------------------ TIFF

TEST(ImageioTiff, OurFileAsLibtiffToolsAndImageMagickSeeIt) {
  TempDir dir;
  Image I(codedBytes(17, 23, 2));
  // Sizes in millimetres chosen so that the dots per inch are not whole: 25.4 / 0.5 = 50.8 is
  // stored as 51 and 25.4 / 2 = 12.7 as 13. The sizes read back are therefore about 0.498 and
  // 1.954, not the ones set here.
  I->xpixel_size = 0.5f, I->ypixel_size = 2;
  const std::string path = dir.file("ours.tif");
  ASSERT_EQ(quietWrite(I, path), 0);
  Image back(quietRead(path));
  ASSERT_TRUE(back.p);
  ASSERT_EQ(back->nframes, 2);
  EXPECT_EQ(back->pixel_format, PFBYTE);
  // Frames lie one after the other in memory, so one comparison covers both. Equality here shows
  // that the row order survives the round trip, but not how the rows lie in the file; the outside
  // tools below settle that.
  EXPECT_EQ(std::memcmp(back->pixels, I->pixels, 2 * I->bytes_per_frame), 0);
  EXPECT_NEAR(back->xpixel_size, 25.4 / 51, 1e-6); // whole dots per inch
  EXPECT_NEAR(back->ypixel_size, 25.4 / 13, 1e-6);

  if (!have(kTiffinfo) || !have(kTiffdump) || !have(kIdentify) || !have(kConvert))
    GTEST_SKIP() << "libtiff-tools or imagemagick not installed";
  // The dump shows raw tags, independent of our reader: orientation 4 is bottom-left, sample
  // format 1 is unsigned integer, and compression 32946 is libtiff's deflate code. The heading for
  // directory 1 proves that the second frame got its own directory.
  const std::string dump = run(kTiffdump, {path});
  for (const char *tag :
       {"Orientation (274) SHORT (3) 1<4>", "SampleFormat (339) SHORT (3) 1<1>",
        "Compression (259) SHORT (3) 1<32946>", "XResolution (282) RATIONAL (5) 1<51>",
        "YResolution (283) RATIONAL (5) 1<13>", "Directory 1:"})
    EXPECT_NE(dump.find(tag), std::string::npos) << tag << "\n" << dump;
  // tiffinfo -d prints each strip's decoded bytes: our rows from row 0 on.
  const std::string info = run(kTiffinfo, {"-d", path});
  EXPECT_NE(info.find("Image Width: 23 Image Length: 17"), std::string::npos) << info;
  EXPECT_NE(info.find("row 0 bottom, col 0 lhs"), std::string::npos);
  const size_t strip = info.find("Strip 0:");
  ASSERT_NE(strip, std::string::npos);
  unsigned v[4];
  // The heading "Strip 0:" has 8 characters, and 9 also passes the character after it. The bytes
  // are printed in hexadecimal, so the first four should read 00 07 0e 15, which are columns 0 to
  // 3 of row 0.
  ASSERT_EQ(std::sscanf(info.c_str() + strip + 9, " %x %x %x %x", &v[0], &v[1], &v[2], &v[3]), 4);
  for (int c = 0; c < 4; c++)
    EXPECT_EQ(v[c], unsigned(code(0, 0, c)));
  // The format is printed once per image in the file, hence two equal lines for the two frames.
  EXPECT_EQ(run(kIdentify, {"-format", "%w %h %z %[colorspace]\n", path}),
            "23 17 8 Gray\n23 17 8 Gray\n");
  // ImageMagick turns the bottom-left file the right way up as it reads it:
  // its top line is our last row.
  const std::string grey = run(kConvert, {path + "[1]", "-depth", "8", "gray:-"});
  // Must hold before the loop, which indexes the string without a check. One byte per pixel and no
  // header gives 17 * 23 = 391 bytes.
  ASSERT_EQ(grey.size(), 17u * 23u);
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++)
      ASSERT_EQ(static_cast<unsigned char>(grey[r * 23 + c]), code(1, 16 - r, c)) << r << " " << c;
}

// Compares raw bytes rather than values, so that a wrong byte order, a conversion or a rounding
// step would show. The pixel format itself is not compared, because PFINT does not come back as
// PFINT.
TEST(ImageioTiff, EveryGreyPixelFormatRoundTrips) {
  const struct {
    int format;
    const char *bits, *sampleFormat;
  } cases[] = {{PFBYTE, "8", "unsigned integer"},
               {PFSHORT, "16", "unsigned integer"},
               {PFINT, "32", "signed integer"},
               {PFFLOAT, "32", "IEEE floating point"},
               {PFDOUBLE, "64", "IEEE floating point"}};
  TempDir dir;
  for (const auto &t : cases) {
    SCOPED_TRACE(t.format);
    Image I(ImageAlloc(5, 7, t.format, 1));
    // Fills the pixel memory byte by byte, starting 11, 48, 85, so the bytes inside a wide sample
    // differ and a swapped order cannot go unnoticed.
    for (uint64_t k = 0; k < I->bytes_per_frame; k++)
      I->pixels[k] = static_cast<unsigned char>(k * 37 + 11);
    // The byte pattern could form NaN or infinite values in the floating formats, so these are
    // overwritten with ordinary numbers. The 35 is the pixel count, 5 * 7, and must follow the
    // size given to ImageAlloc.
    if (t.format == PFFLOAT || t.format == PFDOUBLE) // finite values
      for (int k = 0; k < 35; k++)
        t.format == PFFLOAT ? (reinterpret_cast<float *>(I->pixels)[k] = k * 1.25f - 3)
                            : (reinterpret_cast<double *>(I->pixels)[k] = k * 1e-3 - 1);
    const std::string path = dir.file("f" + std::to_string(t.format) + ".tif");
    ASSERT_EQ(quietWrite(I, path), 0);
    Image back(quietRead(path));
    ASSERT_TRUE(back.p);
    // 32-bit integers come back as float pixels with the same bits.
    EXPECT_EQ(back->bytes_per_pixel, I->bytes_per_pixel);
    EXPECT_EQ(std::memcmp(back->pixels, I->pixels, I->bytes_per_frame), 0);
    if (have(kTiffinfo)) {
      const std::string info = run(kTiffinfo, {path});
      EXPECT_NE(info.find(std::string("Bits/Sample: ") + t.bits), std::string::npos) << info;
      if (t.format != PFBYTE && t.format != PFSHORT) { // unsigned is the default, not printed
        EXPECT_NE(info.find(t.sampleFormat), std::string::npos) << info;
      }
    }
  }
}

// The raw bytes convert reads from, and the image they give.
struct MagickCase {
  // Serves as output file name and as trace label, and its extension tells convert which format to
  // write.
  const char *name;
  std::vector<std::string> options; // before the output name
  // These two select the raw file: 3 samples take rgb.raw, otherwise depth 16 takes g16.raw and
  // depth 8 takes g8.raw. They describe the input, so the rgba case says 3 although its TIFF gets
  // an alpha channel.
  int depth, samples;               // of the raw input
  int format;
};

// Covers files with a layout that our own writer does not produce: other compressions, top-left
// orientation, colour and an extra alpha channel. The expected values come from the raw bytes
// built here, not from a second reader.
TEST(ImageioTiff, ImageMagickFilesReadBack) {
  if (!have(kConvert))
    GTEST_SKIP() << "imagemagick not installed";
  TempDir dir;
  // These must agree with the "23x17" handed to convert below, since raw files carry no size of
  // their own.
  const int W = 23, H = 17;
  std::string g8, g16, rgb;
  for (int r = 0; r < H; r++)
    for (int c = 0; c < W; c++) {
      g8 += static_cast<char>(code(0, r, c));
      // Values go beyond one byte, so losing either half of a sample would show. Row 1, column 2
      // gives 5001, or 0x1389, stored as 0x13 then 0x89. The high byte goes first to match
      // "-endian MSB" below. The largest sum, 70016, wraps to 4480.
      const int v = (c * 1000 + r * 3001) % 65536;
      g16 += static_cast<char>(v >> 8), g16 += static_cast<char>(v & 0xFF);
      // Red depends on the column, green on the row and blue on both, so exchanged channels or
      // axes are caught. The maxima 220, 240 and 38 fit in a byte.
      rgb += static_cast<char>(10 * c), rgb += static_cast<char>(15 * r),
          rgb += static_cast<char>(c + r);
    }
  dir.write("g8.raw", g8), dir.write("g16.raw", g16), dir.write("rgb.raw", rgb);
  const MagickCase cases[] = {
      {"g8.tif", {}, 8, 1, PFBYTE},
      {"g8z.tif", {"-compress", "zip"}, 8, 1, PFBYTE},
      {"g8l.tif", {"-compress", "lzw"}, 8, 1, PFBYTE},
      {"g16.tif", {}, 16, 1, PFSHORT},
      {"g16z.tif", {"-compress", "zip"}, 16, 1, PFSHORT},
      {"rgb.tif", {}, 8, 3, PFRGB},
      {"rgba.tif", {"-alpha", "on"}, 8, 3, PFRGB},
      {"rgbl.tif", {"-compress", "lzw"}, 8, 3, PFRGB},
  };
  for (const MagickCase &t : cases) {
    SCOPED_TRACE(t.name);
    const std::string raw = t.samples == 3  ? "rgb:" + dir.file("rgb.raw")
                            : t.depth == 16 ? "gray:" + dir.file("g16.raw")
                                            : "gray:" + dir.file("g8.raw");
    // Options ahead of the raw file tell convert how to interpret headerless data, and those
    // appended after it apply to the image written. Moving them across the input name would change
    // their meaning.
    std::vector<std::string> args = {"-size",   "23x17", "-depth", std::to_string(t.depth),
                                     "-endian", "MSB",   raw};
    args.insert(args.end(), t.options.begin(), t.options.end());
    args.push_back(dir.file(t.name));
    run(kConvert, args);
    Image I(quietRead(dir.file(t.name)));
    ASSERT_TRUE(I.p);
    ASSERT_EQ(I->pixel_format, t.format);
    ASSERT_EQ(I->nrows, H);
    ASSERT_EQ(I->ncols, W);
    ASSERT_EQ(I->nframes, 1);
    // A top-left file: its first scan line is our last row.
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        const int m = H - 1 - r;
        if (t.format == PFBYTE) {
          ASSERT_EQ(pixelByte(I, 0, m, c), code(0, r, c));
        } else if (t.format == PFSHORT) {
          uint16_t v;
          // Copies the sample out of the byte buffer in host order, so this also checks that the
          // reader adjusted the byte order of the file. The index is in samples, and 2 is the
          // bytes per sample.
          std::memcpy(&v, &I->pixels[(m * W + c) * 2], 2);
          ASSERT_EQ(v, (c * 1000 + r * 3001) % 65536);
        } else {
          ASSERT_EQ(pixelByte(I, 0, m, c, 0), static_cast<unsigned char>(10 * c));
          ASSERT_EQ(pixelByte(I, 0, m, c, 1), static_cast<unsigned char>(15 * r));
          ASSERT_EQ(pixelByte(I, 0, m, c, 2), static_cast<unsigned char>(c + r));
        }
      }
  }
  // Colour of 16 bits a sample is refused, not read into three bytes a pixel.
  run(kConvert, {"-size", "23x17", "-depth", "8", "rgb:" + dir.file("rgb.raw"), "-depth", "16",
                 dir.file("rgb16.tif")});
  std::string err;
  EXPECT_EQ(quietRead(dir.file("rgb16.tif"), &err), nullptr);
  EXPECT_NE(err.find("colour is read with 8 bits only"), std::string::npos) << err;
}

// Both TIFF resolution units must end up as millimetres per pixel. 72 per inch gives 25.4 / 72,
// about 0.353; 10 per centimetre gives 1 and 4 per centimetre gives 2.5. A reader that ignored the
// unit would return 2.54 for the second case.
TEST(ImageioTiff, ResolutionUnitsGivePixelSizes) {
  if (!have(kConvert))
    GTEST_SKIP() << "imagemagick not installed";
  TempDir dir;
  // Twelve equal bytes, one for each pixel of the 4x3 image. The grey value does not matter, as
  // only the header is examined.
  dir.write("g.raw", std::string(12, '\x40'));
  const struct {
    const char *units, *density;
    double size;
  } cases[] = {{"PixelsPerInch", "72", 25.4 / 72},
               {"PixelsPerCentimeter", "10", 1.0},
               {"PixelsPerCentimeter", "4", 2.5}};
  for (const auto &t : cases) {
    SCOPED_TRACE(std::string(t.units) + " " + t.density);
    const std::string path = dir.file("r.tif");
    run(kConvert, {"-size", "4x3", "-depth", "8", "gray:" + dir.file("g.raw"), "-units", t.units,
                   "-density", t.density, path});
    Image I(quietRead(path));
    ASSERT_TRUE(I.p);
    EXPECT_NEAR(I->xpixel_size, t.size, 1e-5);
    EXPECT_NEAR(I->ypixel_size, t.size, 1e-5);
  }
}

// Without a suffix the five directories come back as five frames. With one, a single frame is
// returned, and a number past the end is clamped to the last directory, so #9 gives directory 4
// instead of an error.
TEST(ImageioTiff, FrameSelectionPicksOneDirectory) {
  TempDir dir;
  Image I(codedBytes(4, 6, 5));
  const std::string path = dir.file("scan.tif");
  ASSERT_EQ(quietWrite(I, path), 0);
  const struct {
    const char *suffix;
    int frames, firstDirectory;
  } cases[] = {{"", 5, 0}, {"#0", 1, 0}, {"#2", 1, 2}, {"#4", 1, 4}, {"#9", 1, 4}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.suffix);
    Image back(quietRead(path + t.suffix));
    ASSERT_TRUE(back.p);
    ASSERT_EQ(back->nframes, t.frames);
    // Frame f of the result is matched with frame firstDirectory + f of the source. For #2 that is
    // frame 0 against frame 2, so a reader that returned the first directory would fail.
    for (int f = 0; f < t.frames; f++)
      EXPECT_EQ(std::memcmp(back->pixels + f * back->bytes_per_frame,
                            I->pixels + (t.firstDirectory + f) * I->bytes_per_frame,
                            I->bytes_per_frame),
                0);
  }
}

// A TIFF written with libtiff, one directory per entry of sizes.
struct TiffSpec {
  // Size is all a caller must give; the defaults describe an 8-bit, single-sample, top-left image.
  // The line has to be filled separately.
  TiffSpec(uint32_t w, uint32_t l) : width(w), length(l) {}
  uint32_t width, length;
  uint16_t samples = 1, bits = 8, fill = FILLORDER_MSB2LSB, planar = PLANARCONFIG_CONTIG;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  // Must hold a full packed scan line, because libtiff takes its length from the other fields and
  // would read past a shorter vector. Ten 1-bit pixels need 2 bytes, eight 12-bit ones need 12,
  // and four grey-alpha pixels need 8. With separate planes it covers one sample per pixel.
  std::vector<unsigned char> line; // every scan line (repeated)
};

// Returns void because the ASSERT macros require it. A failed assertion leaves this helper, while
// the calling test carries on.
void writeTiff(const std::string &path, const std::vector<TiffSpec> &dirs) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(tif);
  for (const TiffSpec &d : dirs) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, d.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, d.length);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, d.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, d.bits);
    TIFFSetField(tif, TIFFTAG_FILLORDER, d.fill);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, d.planar);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, d.orientation);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 d.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // A copy, because TIFFWriteScanline takes a non-const buffer and the specs are const.
    std::vector<unsigned char> line = d.line;
    // With separate planes libtiff expects the scan lines of one sample after those of another, so
    // the image is written once per sample. Interleaved data needs a single pass, where the plane
    // number 0 is ignored.
    const int planes = d.planar == PLANARCONFIG_SEPARATE ? d.samples : 1;
    for (int p = 0; p < planes; p++)
      for (uint32_t i = 0; i < d.length; i++)
        ASSERT_GE(TIFFWriteScanline(tif, line.data(), i, static_cast<uint16_t>(p)), 0);
    // Ends the current directory and starts a fresh one, whose fields are unset. That is why the
    // tags are set again inside the loop for each spec.
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
}

// The same ten pixels are packed both ways and must expand to bytes of 0 and 1, not 0 and 255. Ten
// is not a multiple of eight, so the second byte has six padding bits which must not turn into
// pixels.
TEST(ImageioTiff, BitImagesExpandInEitherFillOrder) {
  TempDir dir;
  // Ten pixels: 1 0 1 1 0 0 0 1 | 1 1, packed with the first pixel in bit 7.
  const std::vector<unsigned char> msb = {0xB1, 0xC0}, lsb = {0x8D, 0x03};
  const int expected[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 1};
  const struct {
    uint16_t fill;
    const std::vector<unsigned char> *line;
  } cases[] = {{FILLORDER_MSB2LSB, &msb}, {FILLORDER_LSB2MSB, &lsb}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.fill);
    TiffSpec s{10, 2};
    s.bits = 1, s.fill = t.fill, s.line = *t.line;
    const std::string path = dir.file("bits.tif");
    writeTiff(path, {s});
    Image I(quietRead(path));
    ASSERT_TRUE(I.p);
    ASSERT_EQ(I->pixel_format, PFBYTE);
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 10; c++)
        EXPECT_EQ(pixelByte(I, 0, r, c), expected[c]) << r << c;
  }
}

// A multi-frame image has one size and one pixel format, so directories that differ from directory
// 0 cannot be joined. Unsupported sample layouts and orientations are refused too, each with a
// message that names the reason.
TEST(ImageioTiff, LayoutsTheRecordCannotHoldAreRefused) {
  TempDir dir;
  TiffSpec small{6, 4}, large{9, 5}, wide{6, 4};
  small.line.assign(6, 1), large.line.assign(9, 2);
  // Same width and length as small but two bytes per sample, so the mismatch lies in the sample
  // depth alone.
  wide.bits = 16, wide.line.assign(12, 3);
  TiffSpec separate{4, 2};
  separate.samples = 3, separate.planar = PLANARCONFIG_SEPARATE, separate.line.assign(4, 9);
  TiffSpec twelve{8, 2};
  twelve.bits = 12, twelve.line.assign(12, 5);
  TiffSpec four{8, 2};
  four.bits = 4, four.line.assign(4, 0x5A);
  TiffSpec greyAlpha{4, 2};
  greyAlpha.samples = 2, greyAlpha.line.assign(8, 6);
  TiffSpec turned{4, 2};
  turned.orientation = ORIENTATION_TOPRIGHT, turned.line.assign(4, 1);
  // The #1 case shows that choosing a single directory does not avoid the comparison: directory 1
  // is still held against directory 0. The reverse, #0 of such a file, is accepted and tested
  // after the loop, which relies on sizes.tif being left in the folder.
  const struct {
    const char *name;
    std::vector<TiffSpec> dirs;
    const char *suffix, *message;
  } cases[] = {
      {"sizes.tif", {small, large}, "", "unlike directory 0"},
      {"sizes1.tif", {small, large}, "#1", "unlike directory 0"},
      {"bits.tif", {small, wide}, "", "unlike directory 0"},
      {"separate.tif", {separate}, "", "PLANARCONFIG_SEPARATE unsupported"},
      {"twelve.tif", {twelve}, "", "grey samples of 12 bits"},
      {"four.tif", {four}, "", "grey samples of 4 bits"},
      {"greyalpha.tif", {greyAlpha}, "", "nsamples=2, bits_per_sample=8.  only grey scale or RGB"},
      {"turned.tif", {turned}, "", "orientation = 2. we support only topleft or botleft"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    writeTiff(dir.file(t.name), t.dirs);
    std::string err;
    EXPECT_EQ(quietRead(dir.file(t.name) + t.suffix, &err), nullptr);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
  }
  // Directory 0 alone is fine.
  Image first(quietRead(dir.file("sizes.tif") + "#0"));
  ASSERT_TRUE(first.p);
  EXPECT_EQ(first->ncols, 6);
}

// Damaged input must end in a null image. The truncated files are cut from a real one written by
// us, so their first bytes look right and the failure has to be detected further on.
TEST(ImageioTiff, CorruptFilesGiveErrors) {
  TempDir dir;
  Image I(codedBytes(40, 50, 1));
  const std::string good = dir.file("good.tif");
  ASSERT_EQ(quietWrite(I, good), 0);
  const std::string bytes = kqtest::readText(good);
  // A header claiming a huge image over a few bytes of data.
  TiffSpec huge{60000, 60000};
  huge.line.assign(60000, 0);
  const std::string hugePath = dir.file("huge.tif");
  {
    TIFF *tif = TIFFOpen(hugePath.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 60000u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 60000u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFWriteScanline(tif, huge.line.data(), 0, 0);
    TIFFWriteDirectory(tif);
    TIFFClose(tif);
  }
  // The good file has to be longer than 200 bytes: the length is unsigned, so a smaller one would
  // wrap round and substr would keep the whole content.
  const struct {
    const char *name;
    std::string content;
  } cases[] = {
      {"empty.tif", ""},
      {"text.tif", "not a tiff at all"},
      {"cut.tif", bytes.substr(0, bytes.size() / 3)},
      {"half.tif", bytes.substr(0, bytes.size() - 200)},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    dir.write(t.name, t.content);
    EXPECT_EQ(quietRead(dir.file(t.name)), nullptr);
  }
  std::string err;
  EXPECT_EQ(quietRead(hugePath, &err), nullptr);
  // The message is checked to show that the size was judged against the data in the file, not that
  // an allocation happened to fail.
  EXPECT_NE(err.find("more than its data can hold"), std::string::npos) << err;
}

// Three kinds of failure: the file opens but cannot be written, it cannot be opened, and the
// pixels have no TIFF form. The last has its own code and must be decided before a file is
// created.
TEST(ImageioTiff, FailedWritesAreReportedAndLeaveNothing) {
  TempDir dir;
  Image I(codedBytes(8, 8, 1));
  // Every write to the device fails.
  const std::string full = dir.file("full.tif");
  // The link gives the device a .tif name, since ImageWrite chooses the format by extension.
  // Opening it works, so the error appears when data are written or flushed and has to be carried
  // back to the caller.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  std::string err;
  EXPECT_LT(quietWrite(I, full, &err), 0);
  EXPECT_NE(err.find("could not write"), std::string::npos) << err;
  // A folder that does not exist.
  EXPECT_LT(quietWrite(I, dir.file("none/x.tif")), 0);
  EXPECT_FALSE(exists(dir.file("none/x.tif")));
  // Colour pixels are not a TIFF format of the writer.
  Image colour(ImageAlloc(2, 2, PFRGB, 1));
  EXPECT_EQ(quietWrite(colour, dir.file("c.tif"), &err), ERROR_NOT_SUPPORTED);
  EXPECT_NE(err.find("pixel format 35 not supported"), std::string::npos) << err;
  EXPECT_FALSE(exists(dir.file("c.tif")));
}

// ------------------------------------------------------------------ JPEG

TEST(ImageioJpeg, OurFileAsImageMagickSeesIt) {
  TempDir dir;
  Image I(smoothBytes(17, 23));
  const std::string path = dir.file("ours.jpg");
  ASSERT_EQ(quietWrite(I, path), 0);
  // Our reader gives colour pixels of the grey values, within the loss.
  Image back(quietRead(path));
  ASSERT_TRUE(back.p);
  ASSERT_EQ(back->pixel_format, PFRGB);
  ASSERT_EQ(back->nrows, 17);
  ASSERT_EQ(back->ncols, 23);
  // The same row index on both sides: the reader undoes the flip of the writer. The three channels
  // are each compared with the one grey value.
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++)
      for (int k = 0; k < 3; k++)
        ASSERT_NEAR(pixelByte(back, 0, r, c, k), pixelByte(I, 0, r, c), 6) << r << " " << c;

  if (!have(kIdentify) || !have(kConvert))
    GTEST_SKIP() << "imagemagick not installed";
  // The file itself holds a single grey channel; the three equal channels seen above are made by
  // our reader.
  EXPECT_EQ(run(kIdentify, {"-format", "%m %w %h %z %[colorspace]\n", path}),
            "JPEG 23 17 8 Gray\n");
  // The first scan line is our last row.
  const std::string grey = run(kConvert, {path, "-depth", "8", "gray:-"});
  ASSERT_EQ(grey.size(), 17u * 23u);
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++)
      ASSERT_NEAR(static_cast<unsigned char>(grey[r * 23 + c]), pixelByte(I, 0, 16 - r, c), 6);
}

// Gentle ramps survive the compression at quality 95 with small errors. The largest values are
// 162, 130 and 176 for the colours and 180 for grey, so nothing wraps in a byte.
TEST(ImageioJpeg, ImageMagickFilesReadBack) {
  if (!have(kConvert))
    GTEST_SKIP() << "imagemagick not installed";
  TempDir dir;
  std::string rgb, grey;
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++) {
      rgb += static_cast<char>(30 + 6 * c), rgb += static_cast<char>(50 + 5 * r),
          rgb += static_cast<char>(100 + 2 * (c + r));
      grey += static_cast<char>(60 + 4 * c + 2 * r);
    }
  dir.write("rgb.raw", rgb), dir.write("grey.raw", grey);
  run(kConvert, {"-size", "23x17", "-depth", "8", "rgb:" + dir.file("rgb.raw"), "-quality", "95",
                 dir.file("rgb.jpg")});
  run(kConvert, {"-size", "23x17", "-depth", "8", "gray:" + dir.file("grey.raw"), "-quality", "95",
                 dir.file("grey.jpg")});
  for (const char *name : {"rgb.jpg", "grey.jpg"}) {
    SCOPED_TRACE(name);
    const bool colour = std::string(name) == "rgb.jpg";
    const std::string &raw = colour ? rgb : grey;
    Image I(quietRead(dir.file(name)));
    ASSERT_TRUE(I.p);
    ASSERT_EQ(I->pixel_format, PFRGB);
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++)
        for (int k = 0; k < 3; k++) {
          // The colour file has three raw bytes per pixel, the grey one has one that is expected
          // in all three channels. For row 1, column 2 the index is 75 + k in the first case and
          // 25 in the second.
          const int want =
              static_cast<unsigned char>(raw[colour ? (r * 23 + c) * 3 + k : r * 23 + c]);
          ASSERT_NEAR(pixelByte(I, 0, 16 - r, c, k), want, 8) << r << " " << c << " " << k;
        }
  }
}

// The reader must return null instead of ending the process, although libjpeg's default error
// handler exits. Failed writes and unsuitable pixels follow at the end.
TEST(ImageioJpeg, CorruptFilesAndWrongPixelsGiveErrors) {
  TempDir dir;
  Image I(smoothBytes(40, 60));
  const std::string good = dir.file("good.jpg");
  ASSERT_EQ(quietWrite(I, good), 0);
  const std::string bytes = kqtest::readText(good);
  // The frame header claiming 65000 x 65000 pixels over the same few bytes.
  std::string huge = bytes;
  // Marker FF C0 starts the baseline frame header. After the two marker bytes come a two-byte
  // length and one byte of precision, so the height is at offsets 5 and 6 and the width at 7 and
  // 8, high byte first. 65000 is 0xFDE8, stored as FD E8.
  const size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = huge[sof + 7] = static_cast<char>(65000 >> 8);
  huge[sof + 6] = huge[sof + 8] = static_cast<char>(65000 & 0xFF);
  const struct {
    const char *name;
    std::string content;
    const char *message;
  } cases[] = {{"huge.jpg", huge, "65000x65000 pixels are more than its data can hold"},
               {"empty.jpg", "", "JPEGReadImage"},
               {"text.jpg", "no jpeg here", "JPEGReadImage"},
               {"cut.jpg", bytes.substr(0, bytes.size() / 2), "JPEGReadImage"},
               {"header.jpg", bytes.substr(0, 40), "JPEGReadImage"}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    dir.write(t.name, t.content);
    std::string err;
    EXPECT_EQ(quietRead(dir.file(t.name), &err), nullptr);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
  }
  // Only byte images are written, and a refusal leaves no file.
  Image floats(ImageAlloc(3, 3, PFFLOAT, 1));
  std::string err;
  EXPECT_EQ(quietWrite(floats, dir.file("f.jpg"), &err), ERROR_NOT_SUPPORTED);
  EXPECT_NE(err.find("JPEGWrite: only PFBYTE currently supported"), std::string::npos);
  EXPECT_FALSE(exists(dir.file("f.jpg")));
  const std::string full = dir.file("full.jpg");
  // As with the TIFF case, the link lets the file open under a .jpg name and fail on writing.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  EXPECT_LT(quietWrite(I, full), 0);
  EXPECT_EQ(quietRead(dir.file("gone.jpg"), &err), nullptr);
  EXPECT_NE(err.find("JPEGReadImage:  Input file does not exist"), std::string::npos);
}

// ------------------------------------------------------------------ MATLAB, refusals, hips

TEST(ImageioMatlab, ByteImagesBecomeMatlabFiles) {
  TempDir dir;
  Image I(codedBytes(3, 5, 1));
  const std::string path = dir.file("img.mat");
  ASSERT_EQ(quietWrite(I, path), 0);
  const std::string bytes = kqtest::readText(path);
  ASSERT_GE(bytes.size(), 20u);
  // FF D8 opens a JPEG stream; a MATLAB name must not lead to the JPEG writer.
  EXPECT_NE(bytes.substr(0, 2), "\xFF\xD8"); // not JPEG data
  MatrixPtr m(MatlabRead(path.c_str()));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->rows, 3);
  ASSERT_EQ(m->cols, 5);
  // Matrix indices start at 1 and image indices at 0. Row r of the image is row r + 1 of the
  // matrix with no vertical flip, and small whole numbers are exact in floating point, so equality
  // is allowed.
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 5; c++)
      EXPECT_EQ(m->rptr[r + 1][c + 1], code(0, r, c));
  std::string err;
  Image back(quietRead(path, &err));
  ASSERT_TRUE(back.p);
  // The byte type is not kept: values written from PFBYTE come back as floats. The read succeeds
  // even though a message appears on standard error, so output there does not by itself mean
  // failure.
  EXPECT_EQ(back->pixel_format, PFFLOAT);
  EXPECT_NE(err.find("error: hips is not supported"), std::string::npos); // the inversion stub
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 5; c++)
      EXPECT_EQ(reinterpret_cast<float *>(back->pixels)[r * 5 + c], code(0, r, c));
  EXPECT_EQ(quietRead(dir.file("missing.mat"), &err), nullptr);
  EXPECT_NE(err.find("ImageRead("), std::string::npos);
}

// A refused write must return ERROR_NOT_SUPPORTED, explain itself and leave no file. The table
// borrows its pointers from the two holders above it, which therefore have to outlive the loop.
TEST(ImageioRefusals, FormatsWithoutReaderOrWriter) {
  TempDir dir;
  Image I(codedBytes(2, 2, 1));
  Image floats(ImageAlloc(2, 2, PFFLOAT, 1));
  const struct {
    IMAGE *image;
    const char *name, *message;
  } writes[] = {{I, "a.pgm", "pgm not supported"},
                {I, "a.ppm", "ppm not supported"},
                {I, "a.pbm", "pbm not supported"},
                {floats, "a.rgb", "RGBWrite: only PFBYTE currently supported"},
                {floats, "a.mat", nullptr}};
  for (const auto &t : writes) {
    SCOPED_TRACE(t.name);
    std::string err;
    const int rc = quietWrite(t.image, dir.file(t.name), &err);
    // A null message marks the case that should succeed.
    if (!t.message) { // floats are fine for MATLAB files
      EXPECT_EQ(rc, 0);
      continue;
    }
    EXPECT_EQ(rc, ERROR_NOT_SUPPORTED);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
    EXPECT_FALSE(exists(dir.file(t.name)));
  }
  for (const char *name : {"b.pgm", "b.ppm", "b.pbm"}) {
    // The same PGM content goes under three names, so the refusal follows from the extension and
    // not from the data.
    dir.write(name, "P5\n1 1\n255\n\x01");
    std::string err;
    EXPECT_EQ(quietRead(dir.file(name), &err), nullptr);
    // Skipping the two characters "b." leaves the extension, which begins the message, as in "pgm
    // not supported".
    EXPECT_NE(err.find(std::string(name + 2) + " not supported"), std::string::npos) << err;
  }
}

TEST(ImageioHips, NamesWithoutAKnownExtensionGoToTheStubs) {
  TempDir dir;
  const std::string path = dir.write("plain", "whatever");
  std::string err;
  Image I(quietRead(path, &err));
  // Reading an existing file this way yields an image with no rows and no frames, not null.
  // Callers cannot take a non-null result as proof of pixels.
  ASSERT_TRUE(I.p);
  EXPECT_EQ(I->nframes, 0);
  EXPECT_EQ(I->nrows, 0);
  EXPECT_NE(err.find("error: hips is not supported"), std::string::npos);
  // With zero frames even a small frame number is out of range, so asking for one turns the empty
  // image into an error.
  EXPECT_EQ(quietRead(path + "#1", &err), nullptr);
  EXPECT_NE(err.find("frame out of bounds"), std::string::npos) << err;
  EXPECT_EQ(quietRead(dir.file("absent"), &err), nullptr);
  // The -1 in the message is the frame number of a name without a # suffix.
  EXPECT_NE(err.find("ImageRead(" + dir.file("absent") + ", -1) failed"), std::string::npos) << err;
  // The stubs write nothing: a refusal, not an empty file taken for an image.
  Image bytes(codedBytes(2, 3, 1));
  // One name has no extension and the other has a known one with a frame suffix; both must take
  // the same path. The existence check uses the full second name, including #0.
  for (const char *name : {"out", "out.hips#0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(quietWrite(bytes, dir.file(name), &err), ERROR_NOT_SUPPORTED);
    EXPECT_NE(err.find("error: hips is not supported"), std::string::npos) << err;
    EXPECT_NE(err.find("hips files are not written"), std::string::npos) << err;
    EXPECT_FALSE(exists(dir.file(name)));
  }
}

// ------------------------------------------------------------------ volumes

MRI *byteSlice(int frames = 1) {
  // Dimensions are given as width, height, depth, so 23 columns come before 17 rows, the reverse
  // of ImageAlloc. The caller owns the volume.
  MRI *m = MRIallocSequence(23, 17, 1, MRI_UCHAR, frames);
  for (int f = 0; f < frames; f++)
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++)
        MRIsetVoxVal(m, c, r, 0, f, static_cast<float>(code(f, r, c)));
  // The same sizes as in the TIFF test, so they come back from a file as 25.4 / 51 and 25.4 / 13.
  m->xsize = 0.5f, m->ysize = 2;
  return m;
}

// Drops the messages, as the volume tests judge by return codes and files. A write that ends the
// process must not go through here; such a call belongs in a child process.
int quietVolumeWrite(MRI *m, const std::string &name) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = MRIwrite(m, name.c_str());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return rc;
}

// The caller owns the result, which is null on failure and is put into a Volume holder where
// success is expected.
MRI *quietVolumeRead(const std::string &name) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MRI *m = MRIread(name.c_str());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return m;
}

// Voxels must return to the same column and row whatever row order the file uses, while the voxel
// type may change with the format.
TEST(ImageioVolumes, SlicesTravelThroughTheVolumeDispatch) {
  TempDir dir;
  Volume v(byteSlice());
  const struct {
    const char *name;
    int type;
    // A packed colour voxel repeats the grey byte in three places, so it equals the grey value
    // times 65793: 7 becomes 0x070707, or 460551. The largest, 255 * 65793 = 16777215, is still
    // exact in a float, so equality can be tested.
    float scale; // stored value per voxel value
    int tolerance;
  } cases[] = {{"s.tif", MRI_UCHAR, 1, 0},
               {"s.rgb", MRI_PACKED_RGB, 1 + 256 + 65536, 0},
               {"s.mat", MRI_FLOAT, 1, 0}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(quietVolumeWrite(v, dir.file(t.name)), 0);
    Volume back(quietVolumeRead(dir.file(t.name)));
    ASSERT_TRUE(back.p);
    EXPECT_EQ(back->type, t.type);
    ASSERT_EQ(back->width, 23);
    ASSERT_EQ(back->height, 17);
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++)
        ASSERT_EQ(MRIgetVoxVal(back, c, r, 0, 0), t.scale * code(0, r, c)) << r << " " << c;
  }
  // A smooth slice through JPEG, within the loss.
  Volume smooth(MRIalloc(23, 17, 1, MRI_UCHAR));
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++)
      MRIsetVoxVal(smooth, c, r, 0, 0, 40.0f + 3 * c + 2 * r);
  ASSERT_EQ(quietVolumeWrite(smooth, dir.file("s.jpg")), 0);
  Volume jpeg(quietVolumeRead(dir.file("s.jpg")));
  ASSERT_TRUE(jpeg.p);
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++) {
      // The low byte is one colour channel. The source was grey, so the channels agree within the
      // loss and testing one is enough.
      const int packed = static_cast<int>(MRIgetVoxVal(jpeg, c, r, 0, 0));
      ASSERT_NEAR(packed & 0xFF, 40 + 3 * c + 2 * r, 6);
    }
}

// Shows what an image file keeps of a volume and what it loses: frames after the first are not
// written, the in-plane sizes are rounded to whole dots per inch, and thickness and directions
// take fixed defaults on reading.
TEST(ImageioVolumes, FramesGeometryAndRefusals) {
  TempDir dir;
  Volume v(byteSlice(3));
  const std::string path = dir.file("frames.tif");
  ASSERT_EQ(quietVolumeWrite(v, path), 0); // slice 0 of frame 0 only
  Volume back(quietVolumeRead(path));
  ASSERT_TRUE(back.p);
  EXPECT_EQ(back->nframes, 1);
  EXPECT_NEAR(back->xsize, 25.4 / 51, 1e-5);
  EXPECT_NEAR(back->ysize, 25.4 / 13, 1e-5);
  // The volume written here did not have these set explicitly. The values checked are a thickness
  // of 1 and axes where columns run against right, rows run against superior and slices run
  // towards anterior.
  EXPECT_FLOAT_EQ(back->zsize, 1);
  EXPECT_FLOAT_EQ(back->x_r, -1);
  EXPECT_FLOAT_EQ(back->y_s, -1);
  EXPECT_FLOAT_EQ(back->z_a, 1);
  // A multi-directory file gives frames, and a frame suffix picks one.
  Image stack(codedBytes(17, 23, 3));
  ASSERT_EQ(quietWrite(stack, dir.file("stack.tif")), 0);
  Volume all(quietVolumeRead(dir.file("stack.tif")));
  ASSERT_TRUE(all.p);
  EXPECT_EQ(all->nframes, 3);
  Volume one(quietVolumeRead(dir.file("stack.tif") + "#2"));
  ASSERT_TRUE(one.p);
  EXPECT_EQ(one->nframes, 1);
  // Row 16 is the last of 17, and code(2, 0, 5) is 35 + 62 = 97. The file was written from an
  // image, not a volume, so the flip between the two row orders becomes visible here.
  EXPECT_EQ(MRIgetVoxVal(one, 5, 16, 0, 0), code(2, 0, 5)); // image row 0 is the last volume row

  // Voxel types without a pixel format are refused, leaving no file.
  Volume shorts(MRIalloc(4, 4, 1, MRI_INT16));
  EXPECT_EQ(quietVolumeWrite(shorts, dir.file("short.tif")), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(exists(dir.file("short.tif")));
  // A name that reaches the image road without an image.
  const std::string odd = dir.write("odd.xyz", "x");
  EXPECT_EQ(quietVolumeRead(odd + "@tif"), nullptr);
  // Images have one slice: a deeper volume ends the process.
  const kqtest::ChildResult r = kqtest::runChild([&] {
    // Runs in a child process because the write does not return; called directly it would end the
    // whole test program. Two slices are the fewest that break the limit.
    Volume deep(MRIalloc(4, 4, 2, MRI_UCHAR));
    MRIwrite(deep, dir.file("deep.tif").c_str());
  });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("image files cannot have depth > 1"), std::string::npos);
}

} // namespace
