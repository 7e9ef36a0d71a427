// SGI image files: the bytes of a small verbatim file, run-length coding,
// round trips of every storage kind, byte orders, ImageMagick reading our
// files and ours reading its files, and damaged files (the row routines end
// the process with status 1; the image reader refuses them, before anything
// is allocated where the header is at fault).

#include "rgb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "image.h"
#include "imageio.h"
#include "test_files.h"

namespace {

using kqtest::Bytes;
using kqtest::TempDir;
using Image = kqtest::Owned<IMAGE, ImageFree>;

const char *kConvert = "/usr/bin/convert";
const char *kIdentify = "/usr/bin/identify";

bool have(const char *tool) { return access(tool, X_OK) == 0; }

// A non-zero exit is recorded as a failure but does not stop the test, and the output is returned
// either way.
std::string run(const char *tool, const std::vector<std::string> &args) {
  const kqtest::ChildResult r = kqtest::runProgram(tool, args);
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  return r.out;
}

// Writes 0x01DA as 01 DA when big is set and as DA 01 otherwise. The buffer must already reach
// past the position, since nothing is resized.
void put16(Bytes &b, size_t at, unsigned v, bool big) {
  b[at + (big ? 0 : 1)] = static_cast<unsigned char>(v >> 8);
  b[at + (big ? 1 : 0)] = static_cast<unsigned char>(v);
}
// Takes the bytes from the top one down, k = 0 being the highest. With big unset that byte lands
// at offset 3, so 255 is stored as FF 00 00 00.
void put32(Bytes &b, size_t at, uint32_t v, bool big) {
  for (int k = 0; k < 4; k++)
    b[at + (big ? k : 3 - k)] = static_cast<unsigned char>(v >> (24 - 8 * k));
}

// A 512-byte header field by field.
Bytes sgiHeader(unsigned storage, unsigned bpc, unsigned dim, unsigned x, unsigned y, unsigned z,
                bool big = true) {
  Bytes b(512, 0);
  put16(b, 0, 0x01DA, big);
  // Storage and bytes per channel are the two halves of one 16-bit field, storage being the high
  // half, so they change places with the byte order.
  b[big ? 2 : 3] = static_cast<unsigned char>(storage);
  b[big ? 3 : 2] = static_cast<unsigned char>(bpc);
  put16(b, 4, dim, big), put16(b, 6, x, big), put16(b, 8, y, big), put16(b, 10, z, big);
  // The largest pixel value; the smallest, at offset 12, stays zero.
  put32(b, 16, 255, big);
  return b;
}

// Built from a range so that zero bytes are kept, which a C string would cut short.
std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The expected sample at a position, shared by the writing and the checking side. For x 5, y 2, z
// 1 it is 37 + 22 + 101 = 160, which fits one byte; with two bytes it becomes 160 * 151 = 24160,
// so both bytes carry data.
int value(int x, int y, int z, int bpc) {
  const int v = (x / 4) * 37 + y * 11 + z * 101; // runs of four along a row
  return bpc == 1 ? v & 0xFF : (v * 151) & 0xFFFF;
}

// Writes a whole file of value() samples, channel by channel and row by row. The ASSERTs leave
// only this function, so a caller in the same process goes on after a failure. Some tests call it
// in a child, where the library is expected to end the process.
void writeFile(const std::string &path, unsigned type, unsigned dim, int x, int y, int z) {
  RGB_IMAGE *img = iopen(path.c_str(), "w", type, dim, x, y, z);
  ASSERT_TRUE(img);
  std::vector<uint16_t> row(x);
  for (int c = 0; c < z; c++)
    for (int r = 0; r < y; r++) {
      // The low byte of type is the number of bytes per channel, which picks the matching form of
      // value().
      for (int k = 0; k < x; k++)
        row[k] = static_cast<uint16_t>(value(k, r, c, type & 0xFF));
      ASSERT_EQ(putrow(img, row.data(), r, c), x);
    }
  ASSERT_EQ(iclose(img), 0);
}

TEST(RgbFiles, VerbatimHeaderAndRows) {
  TempDir dir;
  const std::string path = dir.file("small.rgb");
  RGB_IMAGE *img = iopen(path.c_str(), "w", RGB_VERBATIM(1), 2, 3, 2, 1);
  ASSERT_TRUE(img);
  const uint16_t row0[3] = {1, 2, 3}, row1[3] = {4, 5, 6};
  putrow(img, row0, 0, 0);
  putrow(img, row1, 1, 0);
  ASSERT_EQ(iclose(img), 0);
  const Bytes b = kqtest::readBytes(path);
  // A header of 512 bytes plus 3 * 2 * 1 one-byte samples.
  ASSERT_EQ(b.size(), 518u);
  const Bytes head(b.begin(), b.begin() + 20);
  // The last eight bytes are the smallest and largest value, 1 and 6. They come from the rows put
  // above, since iopen was given neither.
  EXPECT_EQ(head, (Bytes{0x01, 0xDA, 0, 1, 0, 2, 0, 3, 0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 6}));
  // The name field starts at offset 24 and gets this text when no name has been set.
  EXPECT_STREQ(reinterpret_cast<const char *>(&b[24]), "no name");
  EXPECT_EQ(Bytes(b.begin() + 512, b.end()), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(RgbFiles, RunLengthCoding) {
  const struct {
    std::vector<uint16_t> in;
    // A unit below 0x80 repeats the next value that many times, a unit with 0x80 set announces
    // that many values as they are, and 0 ends the row. So 5 5 5 5 7 becomes 4 5, 1 7, 0. Runs are
    // cut at 126, which makes 300 equal values 126 + 126 + 48. An empty row is just the closing 0.
    Bytes units;
  } cases[] = {
      {{5, 5, 5, 5, 7}, {4, 5, 1, 7, 0}},
      {{1, 2, 3}, {0x81, 1, 1, 2, 1, 3, 0}},
      {std::vector<uint16_t>(300, 9), {126, 9, 126, 9, 48, 9, 0}},
      {{}, {0}},
      {{1, 2, 3, 4, 4, 4, 4, 5, 6}, {0x83, 1, 2, 3, 4, 4, 1, 5, 1, 6, 0}},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.in.size());
    // Coding can make a row longer: three distinct values take seven units. The spare room here is
    // 3 + 0 + 8 = 11 for that row.
    Bytes out(t.in.size() + t.in.size() / 64 + 8);
    // The arguments 2 and 1 are the bytes per value on the input and output side, and the returned
    // count includes the closing 0.
    const int n = img_rle_compact(t.in.data(), 2, out.data(), 1, static_cast<int>(t.in.size()));
    ASSERT_EQ(n, static_cast<int>(t.units.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), t.units);
    // One element more than the row, holding a value that no case contains, to catch a write past
    // the end.
    std::vector<uint16_t> back(t.in.size() + 1, 0xFFFF);
    EXPECT_EQ(img_rle_expand(out.data(), 1, n, back.data(), 2, static_cast<int>(t.in.size())),
              static_cast<int>(t.in.size()));
    EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + t.in.size()), t.in);
    EXPECT_EQ(back.back(), 0xFFFF); // nothing past the row
  }
  // A row that would run past its end is refused.
  const Bytes longRow = {0x7F, 1, 0};
  std::vector<uint16_t> small(10);
  EXPECT_EQ(img_rle_expand(longRow.data(), 1, 3, small.data(), 2, 10), -1);
}

TEST(RgbFiles, EveryStorageKindRoundTrips) {
  const struct {
    unsigned type, dim;
    int z;
  } cases[] = {{RGB_VERBATIM(1), 2, 1}, {RGB_VERBATIM(2), 2, 1}, {RGB_VERBATIM(1), 3, 3},
               {RGB_VERBATIM(2), 3, 3}, {RGB_RLE(1), 2, 1},      {RGB_RLE(2), 2, 1},
               {RGB_RLE(1), 3, 3},      {RGB_RLE(2), 3, 3}};
  TempDir dir;
  // The width is no multiple of four, so the last run of a row is shorter than the others, and
  // unequal sides expose exchanged dimensions.
  const int X = 23, Y = 17;
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << t.type << " dim " << t.dim);
    const std::string path = dir.file("rt.rgb");
    writeFile(path, t.type, t.dim, X, Y, t.z);
    const int bpc = t.type & 0xFF;
    const Bytes b = kqtest::readBytes(path);
    // Only verbatim files have a size known in advance, for example 512 + 2 * 23 * 17 * 3 = 2858
    // for two bytes and three channels.
    if ((t.type & 0xFF00) == 0) {
      EXPECT_EQ(b.size(), 512u + size_t(bpc) * X * Y * t.z);
    }
    // The zeros are placeholders: when reading, type and dimensions come from the header.
    RGB_IMAGE *img = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->swapped, 1); // written big-endian, read on a little-endian host
    EXPECT_EQ(img->xsize, X);
    EXPECT_EQ(img->ysize, Y);
    EXPECT_EQ(img->zsize, t.z);
    std::vector<uint16_t> row(X);
    for (int c = 0; c < t.z; c++)
      for (int r = 0; r < Y; r++) {
        ASSERT_EQ(getrow(img, row.data(), r, c), X);
        for (int k = 0; k < X; k++)
          ASSERT_EQ(row[k], value(k, r, c, bpc)) << k << " " << r << " " << c;
      }
    iclose(img);
  }
}

TEST(RgbFiles, RowsWrittenAgainAndSharedChannels) {
  TempDir dir;
  const std::string path = dir.file("again.rgb");
  RGB_IMAGE *img = iopen(path.c_str(), "w", RGB_RLE(1), 2, 4, 2, 1);
  const uint16_t a[4] = {1, 1, 1, 1}, b[4] = {7, 8, 9, 10}, c[4] = {3, 3, 4, 4};
  putrow(img, a, 0, 0);
  putrow(img, b, 1, 0);
  putrow(img, c, 0, 2);      // a two-dimensional file has one channel: row 0 again
  EXPECT_EQ(img->wasted, 3); // the first encoding of row 0: 4 1 0
  ASSERT_EQ(iclose(img), 0);
  RGB_IMAGE *in = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
  uint16_t row[4];
  // Reading treats the channel as writing does: in a two-dimensional file each of these names the
  // same row.
  for (unsigned channel : {0u, 1u, 2u}) {
    getrow(in, row, 0, channel);
    EXPECT_EQ(std::vector<uint16_t>(row, row + 4), (std::vector<uint16_t>{3, 3, 4, 4}));
  }
  // Row 1 was put between the two encodings of row 0 and must have survived the second one.
  getrow(in, row, 1, 0);
  EXPECT_EQ(std::vector<uint16_t>(row, row + 4), (std::vector<uint16_t>{7, 8, 9, 10}));
  iclose(in);
}

TEST(RgbFiles, LittleEndianFilesReadWithoutSwapping) {
  TempDir dir;
  Bytes b = sgiHeader(0, 2, 2, 3, 1, 1, false);
  // Low byte first, to match the header. The last value has its top bit set, so a signed read
  // would show.
  for (unsigned v : {0x0102u, 0x0304u, 0xA0B0u})
    b.push_back(v & 0xFF), b.push_back(v >> 8);
  const std::string path = dir.write("le.rgb", text(b));
  RGB_IMAGE *img = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->swapped, 0);
  EXPECT_EQ(img->xsize, 3);
  uint16_t row[3];
  getrow(img, row, 0, 0);
  EXPECT_EQ(std::vector<uint16_t>(row, row + 3), (std::vector<uint16_t>{0x0102, 0x0304, 0xA0B0}));
  iclose(img);
  // A file that cannot be opened for reading gives null, whereas a failed open for writing ends
  // the process.
  EXPECT_EQ(iopen(dir.file("missing.rgb").c_str(), "r", 0, 0, 0, 0, 0), nullptr);
}

TEST(RgbFiles, ImageMagickAcceptsOurFiles) {
  if (!have(kConvert) || !have(kIdentify))
    GTEST_SKIP() << "imagemagick not installed";
  TempDir dir;
  // A byte image through the image writer: one verbatim channel.
  Image I(ImageAlloc(17, 23, PFBYTE, 1));
  // 17 rows of 23 columns, stored row after row, so a sample lies at r * 23 + c.
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++)
      I->pixels[r * 23 + c] = static_cast<unsigned char>(value(c, r, 0, 1));
  const std::string grey = dir.file("grey.rgb");
  ASSERT_EQ(ImageWrite(I, grey.c_str()), 0);
  // Three run-length channels.
  const std::string colour = dir.file("colour.rgb");
  writeFile(colour, RGB_RLE(1), 3, 23, 17, 3);
  EXPECT_EQ(run(kIdentify, {"-format", "%m %w %h %z\n", grey}), "SGI 23 17 8\n");
  EXPECT_EQ(run(kIdentify, {"-format", "%m %w %h %z %[colorspace]\n", colour}),
            "SGI 23 17 8 sRGB\n");
  // SGI rows run bottom up: ImageMagick's top line is our last row.
  const std::string g = run(kConvert, {grey, "-depth", "8", "gray:-"});
  const std::string rgb = run(kConvert, {colour, "-depth", "8", "rgb:-"});
  ASSERT_EQ(g.size(), 17u * 23u);
  ASSERT_EQ(rgb.size(), 3u * 17u * 23u);
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++) {
      ASSERT_EQ(static_cast<unsigned char>(g[r * 23 + c]), value(c, 16 - r, 0, 1));
      for (int z = 0; z < 3; z++)
        ASSERT_EQ(static_cast<unsigned char>(rgb[(r * 23 + c) * 3 + z]), value(c, 16 - r, z, 1));
    }
}

TEST(RgbFiles, ImageMagickFilesReadBack) {
  if (!have(kConvert))
    GTEST_SKIP() << "imagemagick not installed";
  TempDir dir;
  std::string grey, rgb;
  for (int r = 0; r < 17; r++)
    for (int c = 0; c < 23; c++) {
      // Here row 0 comes first in the raw data, so ImageMagick takes it as the top line.
      grey += static_cast<char>(value(c, r, 0, 1));
      for (int z = 0; z < 3; z++)
        rgb += static_cast<char>(value(c, r, z, 1));
    }
  dir.write("g.raw", grey), dir.write("c.raw", rgb);
  const struct {
    const char *name, *raw, *input;
    std::vector<std::string> options;
  } cases[] = {{"g_rle.rgb", "g.raw", "gray:", {}},
               {"g_plain.rgb", "g.raw", "gray:", {"-compress", "None"}},
               {"c_rle.rgb", "c.raw", "rgb:", {}},
               {"c_plain.rgb", "c.raw", "rgb:", {"-compress", "None"}}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> args = {"-size", "23x17", "-depth", "8",
                                     std::string(t.input) + dir.file(t.raw)};
    // The options must stand between input and output, because convert applies a setting to what
    // follows it.
    args.insert(args.end(), t.options.begin(), t.options.end());
    args.push_back("sgi:" + dir.file(t.name));
    run(kConvert, args);
    const bool colour = t.raw[0] == 'c';
    Image I(ImageRead(dir.file(t.name).c_str()));
    ASSERT_TRUE(I.p);
    // Grey files are also expected as RGB, with the one channel repeated in all three, so the
    // check below uses channel 0 for them.
    ASSERT_EQ(I->pixel_format, PFRGB);
    ASSERT_EQ(I->nrows, 17);
    ASSERT_EQ(I->ncols, 23);
    // The top line of the raw data ends up in the last image row: r = 0 is found from byte 16 * 23
    // * 3 = 1104 on.
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++)
        for (int z = 0; z < 3; z++)
          ASSERT_EQ(I->pixels[((16 - r) * 23 + c) * 3 + z], value(c, r, colour ? z : 0, 1))
              << r << " " << c << " " << z;
  }
}

// A run-length file of one row whose tables and data are given.
Bytes rleFile(unsigned x, uint32_t start, int32_t size, const Bytes &data) {
  Bytes b = sgiHeader(1, 1, 2, x, 1, 1);
  // The header is followed by one 4-byte start and one 4-byte length for the single row, so row
  // data begins at 512 + 8 = 520. A start of 520 is therefore a good one, and 900 lies past the
  // end.
  b.resize(520, 0);
  put32(b, 512, start, true);
  put32(b, 516, static_cast<uint32_t>(size), true);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(RgbFiles, DamagedFiles) {
  TempDir dir;
  Bytes badMagic = sgiHeader(0, 1, 2, 4, 1, 1);
  // The file now begins 12 DA, which a little-endian host reads as da12, the number in the
  // expected message.
  badMagic[0] = 0x12;
  Bytes verbatim = sgiHeader(0, 1, 2, 4, 2, 1);
  // Two rows of four need eight bytes. The first row can be read and the second has one byte left,
  // so the row routine fails late, while the image reader already objects to the length.
  verbatim.insert(verbatim.end(), {1, 2, 3, 4, 5}); // the second row is short
  // 300 rows in 3 channels call for 900 starts and 900 lengths, and the file ends at the header.
  Bytes tables = sgiHeader(1, 1, 3, 4, 300, 3);     // tables past the end
  // The file is complete for its single channel, but it claims three dimensions, so the channel
  // number counts and asking for channel 1 is out of range.
  Bytes oneChannel = sgiHeader(0, 1, 3, 4, 1, 1);
  oneChannel.resize(516, 7);
  const struct {
    const char *name;
    Bytes content;
    const char *message;
    const char *imageMessage = nullptr; // the image reader's, when it differs
  } cases[] = {
      {"magic.rgb", badMagic, "iopen: bad magic in image file da12"},
      {"short.rgb", Bytes(100, 0), "iopen: error on read of image header"},
      {"tables.rgb", tables, "iopen: error on read of rowstart"},
      {"longrow.rgb", rleFile(4, 520, 5000, Bytes(16, 1)), "does not fit the row buffer"},
      {"overrun.rgb", rleFile(4, 520, 4, {0x7F, 1, 0, 0}), "holds more than 4 values"},
      {"rowstart.rgb", rleFile(4, 900, 3, {}), "getrow: error on read of row"},
      {"verbatim.rgb", verbatim, "getrow: error on read of row", "shorter than its header says"},
      {"channel.rgb", oneChannel, "img_seek: row number out of range"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = dir.write(t.name, text(t.content));
    // The row routines end the process on an error, so they run in a child, whose status and error
    // text are then examined.
    const kqtest::ChildResult r = kqtest::runChild([&] {
      RGB_IMAGE *img = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
      std::vector<uint16_t> row(img->xsize);
      // Asks for three channels whatever the header says. Two-dimensional files answer with their
      // one channel again.
      for (unsigned z = 0; z < 3; z++)
        for (unsigned y = 0; y < img->ysize; y++)
          getrow(img, row.data(), y, z);
      iclose(img);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
    // The image reader refuses the same file with the same message.
    testing::internal::CaptureStderr();
    // Called in the test process itself: the image reader has to return null here and not exit.
    EXPECT_EQ(ImageRead(path.c_str()), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(t.imageMessage ? t.imageMessage : t.message), std::string::npos) << err;
  }
}

TEST(RgbFiles, TheImageReaderRefusesBeforeAllocating) {
  TempDir dir;
  // A verbatim header of 65535 x 65535 pixels over a few bytes.
  Bytes huge = sgiHeader(0, 1, 2, 65535, 65535, 1);
  huge.resize(600, 0);
  Bytes planes = sgiHeader(0, 1, 3, 2, 2, 4);
  // All 2 * 2 * 4 = 16 bytes are present, so the number of planes is the only reason left for a
  // refusal.
  planes.resize(512 + 16, 0);
  // Run-length tables for 65535 rows of 65535 values, and nothing else.
  Bytes hugeRle = sgiHeader(1, 1, 2, 65535, 65535, 1);
  // Both tables are complete at 8 bytes a row, 524280 in all, so a check of the tables' length
  // alone would let this file through.
  hugeRle.resize(512 + 8 * 65535, 0);
  // Values of no bytes, or no channels, need no bytes of the file.
  Bytes noBytes = sgiHeader(0, 0, 2, 65535, 65535, 1);
  Bytes noChannels = sgiHeader(0, 1, 3, 65535, 65535, 0);
  const struct {
    const char *name;
    Bytes content;
    const char *message;
  } cases[] = {{"huge.rgb", huge, "shorter than its header says"},
               {"huge_rle.rgb", hugeRle, "shorter than its header says"},
               {"planes.rgb", planes, "Too many color planes in RGBReadImage"},
               {"no_bytes.rgb", noBytes, "getrow: weird bpp"},
               {"no_channels.rgb", noChannels, "shorter than its header says"}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = dir.write(t.name, text(t.content));
    // In a child with 2 GiB of address space (outside the sanitizer build,
    // which needs more for itself): an image allocated first ends it.
    const kqtest::ChildResult r = kqtest::runChild([&] {
#if !defined(__SANITIZE_ADDRESS__)
      const struct rlimit limit = {2ull << 30, 2ull << 30};
      setrlimit(RLIMIT_AS, &limit);
#endif
      // Status 0 means refused and 2 means an image came back. _exit skips the exit handlers the
      // child inherited from the test program.
      _exit(ImageRead(path.c_str()) == nullptr ? 0 : 2);
    });
    // A child killed by a signal has not exited, and the message then names the signal.
    EXPECT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
  }
}

TEST(RgbFiles, FailedWritesEndTheProcessAndLeaveNothing) {
  TempDir dir;
  const std::string full = dir.file("full.rgb");
  // /dev/full can be opened, but writes to it fail as on a full disk, so the error arises in
  // writing and not in opening.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  kqtest::ChildResult r = kqtest::runChild([&] { writeFile(full, RGB_VERBATIM(1), 2, 4, 4, 1); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error on write"), std::string::npos) << r.err;
  const std::string none = dir.file("missing/x.rgb");
  r = kqtest::runChild([&] { writeFile(none, RGB_VERBATIM(1), 2, 4, 4, 1); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("iopen: can't open output file " + none), std::string::npos) << r.err;
  // A write that stops half way leaves no file under the name.
  const std::string half = dir.file("half.rgb");
  r = kqtest::runChild([&] {
    RGB_IMAGE *img = iopen(half.c_str(), "w", RGB_VERBATIM(1), 2, 4, 4, 1);
    const uint16_t row[4] = {1, 2, 3, 4};
    // The file has rows 0 to 3. The failure ends the child before any iclose.
    putrow(img, row, 9, 0); // beyond the rows
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("img_seek: row number out of range"), std::string::npos);
  // An unreadable file also gives no bytes, so the next check is the one that proves the name is
  // absent.
  EXPECT_FALSE(kqtest::readBytes(half).size());
  EXPECT_NE(access(half.c_str(), F_OK), 0);
}

// The image writer over an earlier file of the name: a write that meets a
// full disk (a file-size limit of the writing process) ends it and leaves
// the earlier file byte for byte, with nothing beside it.
TEST(RgbFiles, FailedImageWriteLeavesTheEarlierFile) {
  TempDir dir;
  // The earlier image needs 20 bytes of pixels and the later one 170 * 230 = 39100, so only the
  // later one exceeds the limit of 4096 set in the child.
  Image small(ImageAlloc(4, 5, PFBYTE, 1)), big(ImageAlloc(170, 230, PFBYTE, 1));
  for (int k = 0; k < 170 * 230; k++)
    big->pixels[k] = static_cast<unsigned char>(k);
  const std::string path = dir.file("frame.rgb");
  ASSERT_EQ(ImageWrite(small, path.c_str()), 0);
  const Bytes earlier = kqtest::readBytes(path);
  const kqtest::ChildResult r = kqtest::runChild([&] {
    // Passing the size limit raises SIGXFSZ, which kills the process by default. Ignored, it lets
    // the write fail with an error, and the writer's own handling runs.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(ImageWrite(big, path.c_str()) == 0 ? 0 : 2);
  });
  // Status 1 comes from the writer ending the process; a return from ImageWrite would have given 0
  // or 2.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error on write"), std::string::npos) << r.err;
  EXPECT_TRUE(kqtest::readBytes(path) == earlier);
  std::vector<std::string> names;
  // Lists the directory to show that no partly written file was left under another name.
  for (const auto &e : std::filesystem::directory_iterator(dir.dir()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"frame.rgb"});
}

} // namespace
