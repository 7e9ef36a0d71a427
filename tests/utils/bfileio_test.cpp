/*
 * Exercises big-endian reading and writing on stdio streams and on znz streams, plain and gzip,
 * together with the byte reversal routines and the bound on decompressed size. Round trips are
 * backed by bytes spelled out by hand, so a reader and a writer that shared a mistake would still
 * be noticed. The tests run in a fixture that saves the global debug item and error code, because
 * the failure tests change both. Those tests reset the error state, capture stderr around the
 * calls and then compare the message and Gerror.
 */
#include "bfileio.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "diag.h"
#include "log.h"
#include "test_files.h"

namespace {

using kqtest::Bytes;
using kqtest::contents;
using kqtest::streamOf;
using kqtest::TempPath;



// The raw bytes of a file on disk.
// The decompressed (or plain) content of a file, through zlib itself.
Bytes inflated(const char *path) {
  Bytes b;
  // gzopen also reads files that are not compressed and passes their bytes through, so one
  // function serves both kinds. A file that cannot be opened gives an empty result.
  gzFile gz = gzopen(path, "rb");
  if (!gz)
    return b;
  unsigned char buf[4096];
  // gzread returns 0 at the end and -1 on an error. Either ends the loop, so a damaged file yields
  // the bytes decoded up to that point.
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;)
    b.insert(b.end(), buf, buf + n);
  gzclose(gz);
  return b;
}

// Writes bytes as a plain or gzip file.
void writeFile(const char *path, const Bytes &bytes, bool gzip) {
  znzFile fp = znzopen(path, "wb", gzip ? 1 : 0);
  // A fatal assertion returns from this helper alone; the calling test carries on and meets the
  // problem when it opens the file.
  ASSERT_NE(fp, nullptr);
  // An empty list skips the write but still creates the file.
  if (!bytes.empty()) {
    // With an item size of 1 the returned item count equals the byte count.
    ASSERT_EQ(znzwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
  }
  znzclose(fp);
}

// Keeps Gdiag_no, Gerror and errno as they were before a test.
class bfileio : public ::testing::Test {
protected:
  void SetUp() override {
    // Taken before each test body runs, so a test may change either global freely and TearDown
    // puts it back.
    savedDiagNo_ = Gdiag_no;
    savedError_ = Gerror;
    // A value left over from an earlier call could otherwise be printed in front of an error
    // message that a test compares.
    errno = 0;
  }
  void TearDown() override {
    Gdiag_no = savedDiagNo_;
    Gerror = savedError_;
  }

private:
  int savedDiagNo_ = -1, savedError_ = 0;
};

} // namespace

TEST_F(bfileio, PlainStreamBytesOnDisk) {
  FILE *fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  // Only the low 24 bits are written, so the top byte 0x12 is dropped and 34 56 78 reaches the
  // file. The next value, 16777214, is 0xFFFFFE and fills all three bytes.
  fwrite3(0x12345678, fp);
  fwrite3(16777214, fp);
  fwriteInt(-2, fp);
  fwriteInt(0x01020304, fp);
  fwriteLong(0x0102030405060708LL, fp);
  fwriteFloat(1.0f, fp);
  // The bytes follow the order of the calls, 3 + 3 + 4 + 4 + 8 + 4 = 26 in total. The -2 appears
  // as FF FF FF FE and 1.0f as 3F 80 00 00.
  EXPECT_EQ(contents(fp),
            (Bytes{0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03,
                   0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x3F, 0x80, 0x00, 0x00}));
  std::fclose(fp);
}

TEST_F(bfileio, PlainStreamReadersDecodeBigEndian) {
  // One stream feeds all the readers, so the calls below must keep the order of these rows; a
  // reader taking too many or too few bytes would spoil every value after it.
  const Bytes bytes = {0xFF,                                            // fread1
                       0xFF, 0xFE,                                      // fread2
                       0xFF, 0xFF, 0xFE,                                // fread3
                       0x00, 0x00, 0x01,                                // fread3
                       0x80, 0x00,                                      // freadShort
                       0x80, 0x00, 0x00, 0x00,                          // freadInt
                       0x7F, 0xFF, 0xFF, 0xFF,                          // freadIntEx
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,  // freadLong
                       0xC0, 0x49, 0x0F, 0xDB,                          // freadFloat
                       0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}; // freadDouble
  FILE *fp = streamOf(bytes);
  ASSERT_NE(fp, nullptr);
  int v = 0;
  EXPECT_EQ(fread1(&v, fp), 1);
  EXPECT_EQ(v, 255);
  EXPECT_EQ(fread2(&v, fp), 1);
  // The two-byte reader extends the sign, so FF FE is -2, while the one-byte and three-byte
  // readers return their bytes as non-negative numbers: 255 above and 16777214 below.
  EXPECT_EQ(v, -2);
  EXPECT_EQ(fread3(&v, fp), 1);
  EXPECT_EQ(v, 16777214);
  EXPECT_EQ(fread3(&v, fp), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(freadShort(fp), -32768);
  EXPECT_EQ(freadInt(fp), std::numeric_limits<int>::min());
  EXPECT_EQ(freadIntEx(&v, fp), 1);
  EXPECT_EQ(v, std::numeric_limits<int>::max());
  EXPECT_EQ(freadLong(fp), -2LL);
  EXPECT_EQ(freadFloat(fp), -3.14159274f);
  EXPECT_EQ(freadDouble(fp), 3.141592653589793);
  // The data is used up exactly, so this read finds nothing. It also sets the end-of-file flag,
  // which stdio raises when a read runs past the end and not when the last byte is consumed.
  EXPECT_EQ(freadIntEx(&v, fp), 0);
  EXPECT_TRUE(std::feof(fp));
  std::fclose(fp);
}

TEST_F(bfileio, PlainStreamRoundTrip) {
  const int ints[] = {0, 1, -1, 0x7FFFFFFF, std::numeric_limits<int>::min(), 0x00FF00FF};
  const long long longs[] = {0, -1, 1LL << 40, std::numeric_limits<long long>::max(),
                             std::numeric_limits<long long>::min()};
  const float floats[] = {0.0f,
                          -0.0f,
                          1e-38f,
                          -3.4e38f,
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::denorm_min()};
  // Three-byte values are limited to 0 through 0xFFFFFF, as anything above 24 bits would not come
  // back.
  const int threes[] = {0, 1, 0xABCDEF, 0xFFFFFF};
  FILE *fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  for (int i : ints)
    fwriteInt(i, fp);
  for (long long l : longs)
    fwriteLong(l, fp);
  for (float f : floats)
    fwriteFloat(f, fp);
  for (int t : threes)
    fwrite3(t, fp);
  // The same stream is written and then read, and C requires a repositioning call between the two.
  std::rewind(fp);
  for (int i : ints)
    EXPECT_EQ(freadInt(fp), i);
  for (long long l : longs)
    EXPECT_EQ(freadLong(fp), l);
  for (float f : floats) {
    const float r = freadFloat(fp);
    // Compares bits because == treats -0.0f and 0.0f as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&r, &f, 4), 0) << f;
  }
  for (int t : threes) {
    int v = -1;
    EXPECT_EQ(fread3(&v, fp), 1);
    EXPECT_EQ(v, t);
  }
  std::fclose(fp);
}

TEST_F(bfileio, Fread3ShortReadCountsMissingBytesAsZero) {
  FILE *fp = streamOf({0x12, 0x34});
  ASSERT_NE(fp, nullptr);
  int v = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(fread3(&v, fp), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The two bytes present stay in the high places and the missing one counts as zero: 0x123400 =
  // 1192960. The return value 0 is what tells the caller the read was short, since v is changed
  // anyway and nothing is printed.
  EXPECT_EQ(v, 1192960);
  std::fclose(fp);
}

TEST_F(bfileio, PlainShortReadsReportOrStaySilent) {
  // Pairs a reader with the message its short read must print. The lambdas capture nothing, so
  // they convert to plain function pointers, and those for readers that return a status also
  // compare it with 0.
  struct Case {
    const char *name;
    void (*read)(FILE *);
    const char *message; // null: silent
  };
  const Case cases[] = {
      {"fread1",
       [](FILE *f) {
         int v;
         EXPECT_EQ(fread1(&v, f), 0);
       },
       nullptr},
      {"fread2",
       [](FILE *f) {
         int v;
         EXPECT_EQ(fread2(&v, f), 0);
       },
       nullptr},
      {"freadInt", [](FILE *f) { freadInt(f); }, nullptr},
      {"freadIntEx",
       [](FILE *f) {
         int v;
         EXPECT_EQ(freadIntEx(&v, f), 0);
       },
       nullptr},
      {"freadShort", [](FILE *f) { freadShort(f); }, "error: freadShort: fread failed\n"},
      {"freadLong", [](FILE *f) { freadLong(f); }, "error: freadLong: fread failed\n"},
      {"freadFloat", [](FILE *f) { freadFloat(f); }, "error: freadFloat: fread failed\n"},
      {"freadDouble", [](FILE *f) { freadDouble(f); }, "error: freadDouble: fread failed\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FILE *fp = streamOf({0x01}); // one byte: every multi-byte read is short
    ASSERT_NE(fp, nullptr);
    // One byte is enough for fread1, so it has to be consumed first for that reader to fail as
    // well.
    if (std::strcmp(c.name, "fread1") == 0)
      std::fgetc(fp); // nothing left for a byte
    // The reporting readers leave an error code behind, so it is cleared for each case; a silent
    // reader must then leave it at ERROR_OK.
    Gerror = ERROR_OK;
    errno = 0;
    testing::internal::CaptureStderr();
    c.read(fp);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message ? c.message : "");
    EXPECT_EQ(Gerror, c.message ? ERROR_BAD_FILE_DATA : ERROR_OK);
    std::fclose(fp);
  }
}

// Every width through znz streams, plain and gzip: the bytes are big-endian
// on disk (after decompression) and read back exactly.
TEST_F(bfileio, ZnzRoundTripEveryWidth) {
  const short shorts[] = {0, -2, 32767, -32768};
  const unsigned short ushorts[] = {0, 65535, 0x1234};
  const int ints[] = {0, -1, std::numeric_limits<int>::min(), 0x7FFFFFFF};
  const long long longs[] = {0, -2, std::numeric_limits<long long>::min(),
                             std::numeric_limits<long long>::max()};
  const float floats[] = {0.0f, -0.0f, 3.0f, std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::infinity()};
  const double doubles[] = {0.0, -1e308, 4.9e-324, 3.141592653589793};
  // Both passes use the same values and expectations; the flag decides whether znz compresses.
  for (int gzip = 0; gzip <= 1; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempPath path(gzip ? ".gz" : ".bin");
    znzFile out = znzopen(path.c_str(), "wb", gzip);
    ASSERT_NE(out, nullptr);
    for (short v : shorts)
      EXPECT_EQ(znzwriteShort(v, out), 1);
    for (unsigned short v : ushorts)
      EXPECT_EQ(znzwriteUShort(v, out), 1);
    for (int v : ints)
      EXPECT_EQ(znzwriteInt(v, out), 1);
    for (long long v : longs)
      EXPECT_EQ(znzwriteLong(v, out), 1);
    for (float v : floats)
      EXPECT_EQ(znzwriteFloat(v, out), 1);
    for (double v : doubles)
      EXPECT_EQ(znzwriteDouble(v, out), 1);
    // Closing flushes buffered data and, for gzip, writes the trailer, so the file is complete
    // before it is opened again.
    znzclose(out);

    const Bytes raw = kqtest::readBytes(path.c_str());
    ASSERT_GE(raw.size(), 2u);
    // Gzip files start with 1F 8B. The plain file starts with the short 0, that is 00 00, so the
    // two cannot be confused.
    EXPECT_EQ(raw[0] == 0x1F && raw[1] == 0x8B, gzip == 1);
    const Bytes data = inflated(path.c_str());
    // The sum of count times width for each type, 8 + 6 + 16 + 32 + 20 + 32 = 114 bytes. Any
    // padding or wrong width would change it.
    ASSERT_EQ(data.size(), 4 * 2 + 3 * 2 + 4 * 4 + 4 * 8 + 5 * 4 + 4 * 8u);
    // The first two shorts, 0 and -2. The four shorts take 8 bytes, so the unsigned ones begin at
    // offset 8.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{0x00, 0x00, 0xFF, 0xFE}));
    EXPECT_EQ(Bytes(data.begin() + 8, data.begin() + 10), (Bytes{0x00, 0x00}));
    EXPECT_EQ(Bytes(data.begin() + 10, data.begin() + 12), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(Bytes(data.begin() + 12, data.begin() + 14), (Bytes{0x12, 0x34}));

    znzFile in = znzopen(path.c_str(), "rb", gzip);
    ASSERT_NE(in, nullptr);
    for (short v : shorts)
      EXPECT_EQ(znzreadShort(in), v);
    // Unsigned shorts are read with the signed reader, which gives -1 for FF FF; the cast turns
    // that back into 65535.
    for (unsigned short v : ushorts)
      EXPECT_EQ(static_cast<unsigned short>(znzreadShort(in)), v);
    for (int v : ints) {
      int r = 0;
      EXPECT_EQ(znzreadIntEx(&r, in), 1);
      EXPECT_EQ(r, v);
    }
    for (long long v : longs)
      EXPECT_EQ(znzreadLong(in), v);
    for (float v : floats) {
      float r = znzreadFloat(in);
      // A bitwise comparison, so the sign of -0.0f counts.
      EXPECT_EQ(std::memcmp(&r, &v, 4), 0) << v;
    }
    for (double v : doubles)
      EXPECT_EQ(znzreadDouble(in), v);
    EXPECT_EQ(znzeof(in), 0); // exactly at the end, but no read went past it yet
    int r;
    // This failed read is what moves the stream past its end, after which znzeof reports it.
    EXPECT_EQ(znzread1(&r, in), 0);
    EXPECT_NE(znzeof(in), 0);
    znzclose(in);
  }
}

TEST_F(bfileio, ZnzReadersOnKnownBytes) {
  // One byte FF, then the int 00 00 00 2A = 42, then the float 40 40 00 00 = 3.0, nine bytes in
  // all.
  const Bytes bytes = {0xFF, 0x00, 0x00, 0x00, 0x2A, 0x40, 0x40, 0x00, 0x00};
  for (int gzip = 0; gzip <= 1; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempPath path;
    writeFile(path.c_str(), bytes, gzip);
    znzFile in = znzopen(path.c_str(), "rb", gzip);
    ASSERT_NE(in, nullptr);
    int v = 0;
    EXPECT_EQ(znzread1(&v, in), 1);
    EXPECT_EQ(v, 255);
    EXPECT_EQ(znzreadInt(in), 42);
    float f = 0;
    EXPECT_EQ(znzreadFloatEx(&f, in), 1);
    EXPECT_EQ(f, 3.0f);
    // Nothing is left after the nine bytes, so the status is 0.
    EXPECT_EQ(znzreadFloatEx(&f, in), 0);
    znzclose(in);
  }
}

TEST_F(bfileio, ZnzEndOfDataIsSilentWhateverGdiagNo) {
  const Bytes bytes = {0x00, 0x01}; // too short for any reader below but Short
  for (int gzip = 0; gzip <= 1; ++gzip) {
    // Covers no debug item selected (-1) as well as two selected ones, since the setting must not
    // make the end of the data noisy.
    for (int diagNo : {-1, 0, 7}) {
      SCOPED_TRACE(std::string(gzip ? "gzip" : "plain") + " Gdiag_no " + std::to_string(diagNo));
      TempPath path;
      writeFile(path.c_str(), bytes, gzip);
      znzFile in = znzopen(path.c_str(), "rb", gzip);
      ASSERT_NE(in, nullptr);
      Gdiag_no = diagNo;
      Gerror = ERROR_OK;
      errno = 0;
      testing::internal::CaptureStderr();
      // Has to come first: it takes both bytes, 00 01 = 1, and leaves the later readers at the end
      // of the data.
      EXPECT_EQ(znzreadShort(in), 1);
      znzreadInt(in);
      znzreadLong(in);
      znzreadDouble(in);
      int iv;
      EXPECT_EQ(znzreadIntEx(&iv, in), 0);
      float fv;
      EXPECT_EQ(znzreadFloatEx(&fv, in), 0);
      EXPECT_EQ(znzread1(&iv, in), 0);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(Gerror, ERROR_OK);

      // The float reader reports at the end of the data too.
      testing::internal::CaptureStderr();
      // Unlike the readers above, this one both prints and sets Gerror, so the check on ERROR_OK
      // had to be made before it. The message names freadFloat although the znz reader was called.
      znzreadFloat(in);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: freadFloat: fread failed\n");
      EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
      znzclose(in);
    }
  }
}

// A value whose bytes are only partly present at the end is not a value, on
// plain and gzip streams alike (the gzip layer counts a partial item as one).
TEST_F(bfileio, ZnzPartialTrailingValueIsAShortRead) {
  for (int gzip = 0; gzip <= 1; ++gzip) {
    // An int takes four bytes, so one to three trailing bytes are all the ways to leave one
    // incomplete.
    for (size_t tail = 1; tail <= 3; ++tail) {
      SCOPED_TRACE(std::string(gzip ? "gzip" : "plain") + " tail " + std::to_string(tail));
      Bytes bytes = {0x00, 0x00, 0x00, 0x2a};
      bytes.insert(bytes.end(), tail, 0x01);
      TempPath path;
      writeFile(path.c_str(), bytes, gzip);
      znzFile in = znzopen(path.c_str(), "rb", gzip);
      ASSERT_NE(in, nullptr);
      int v = 0;
      EXPECT_EQ(znzreadIntEx(&v, in), 1);
      EXPECT_EQ(v, 42);
      // The leftover bytes must give status 0, the same as no bytes at all, or a caller looping on
      // the status would accept a made-up value.
      EXPECT_EQ(znzreadIntEx(&v, in), 0);
      znzclose(in);
    }
  }
}

// A stream opened for writing cannot be read: the read fails before the end
// of the data, which is reported only while a debug item is selected.
TEST_F(bfileio, ZnzReadErrorReportedOnlyWithGdiagNo) {
  // The name doubles as the start of the expected message, so it must match the text the reader
  // prints.
  const struct {
    const char *name;
    void (*read)(znzFile);
  } readers[] = {
      {"znzreadShort", [](znzFile f) { znzreadShort(f); }},
      {"znzreadInt", [](znzFile f) { znzreadInt(f); }},
      {"znzreadLong", [](znzFile f) { znzreadLong(f); }},
      {"znzreadDouble", [](znzFile f) { znzreadDouble(f); }},
  };
  for (const auto &r : readers) {
    SCOPED_TRACE(r.name);
    TempPath path;
    znzFile fp = znzopen(path.c_str(), "wb", 0);
    ASSERT_NE(fp, nullptr);
    for (int diagNo : {-1, 0}) {
      // Set for each pass: with -1 the failure must leave no trace, with 0 it must print and set
      // Gerror.
      Gdiag_no = diagNo;
      Gerror = ERROR_OK;
      errno = 0;
      testing::internal::CaptureStderr();
      r.read(fp);
      const std::string err = testing::internal::GetCapturedStderr();
      // Confirms that the read failed for a reason other than the end of the data, which would be
      // silent under either setting.
      ASSERT_EQ(znzeof(fp), 0);
      if (diagNo < 0) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(Gerror, ERROR_OK);
      } else {
        // errno from the failed read may precede the message on its own line.
        const std::string msg = std::string("error: ") + r.name + ": znzread failed\n";
        // Guards the subtraction below, where a shorter string would wrap the unsigned position
        // round. Only the end of the output is compared, as extra text may come first.
        ASSERT_GE(err.size(), msg.size());
        EXPECT_EQ(err.substr(err.size() - msg.size()), msg);
        EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
      }
    }
    znzclose(fp);
  }
}

TEST_F(bfileio, ZnzGetsAndEofHelpers) {
  for (int gzip = 0; gzip <= 1; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempPath path;
    const std::string text = "first line\nsecond\nlast";
    writeFile(path.c_str(), Bytes(text.begin(), text.end()), gzip);
    znzFile in = znzopen(path.c_str(), "rb", gzip);
    ASSERT_NE(in, nullptr);
    // Room for seven characters and the terminator. The first line is therefore split in two,
    // while "second" with its newline is exactly seven and arrives whole.
    char buf[8];
    EXPECT_STREQ(znzgets(buf, sizeof buf, in), "first l"); // size - 1 characters at most
    EXPECT_STREQ(znzgets(buf, sizeof buf, in), "ine\n");
    EXPECT_STREQ(znzgets(buf, sizeof buf, in), "second\n");
    EXPECT_EQ(znzeof(in), 0);
    // The last line has no newline, so the reader stops by reaching the end, and znzeof is nonzero
    // from here on. A further call has nothing to deliver and returns null.
    EXPECT_STREQ(znzgets(buf, sizeof buf, in), "last");
    EXPECT_NE(znzeof(in), 0);
    EXPECT_EQ(znzgets(buf, sizeof buf, in), nullptr);
    znzclose(in);
  }
  // A null stream counts as being at its end, and reading a line from it gives null.
  EXPECT_NE(znzeof(nullptr), 0);
  char buf[4];
  EXPECT_EQ(znzgets(buf, sizeof buf, nullptr), nullptr);
}

TEST_F(bfileio, ValueReversal) {
  EXPECT_EQ(swapLong64(0x0102030405060708LL), 0x0807060504030201LL);
  // Reversing FF FF FF FF FF FF FF FE moves the FE to the front; the unsigned cast allows the
  // comparison with a constant above the signed range.
  EXPECT_EQ(static_cast<unsigned long long>(swapLong64(-2)), 0xFEFFFFFFFFFFFFFFULL);
  for (long long v : {0LL, -1LL, -2LL, 1LL, std::numeric_limits<long long>::min(),
                      std::numeric_limits<long long>::max(), 0x00FF00FF00FF00FFLL})
    EXPECT_EQ(swapLong64(swapLong64(v)), v);
  EXPECT_EQ(swapShort(0x0102), 0x0201);
  EXPECT_EQ(swapShort(-2), static_cast<short>(0xFEFF));
  EXPECT_EQ(swapUShort(0xFF00), 0x00FF);
  EXPECT_EQ(swapInt(0x01020304), 0x04030201);
  EXPECT_EQ(swapLong32(0x01020304), 0x04030201);
  EXPECT_EQ(swapInt(-2), static_cast<int>(0xFEFFFFFF));
  // Bit patterns, not values: 3.0f is 40 40 00 00.
  const float f = swapFloat(3.0f);
  uint32_t bits;
  // Copies the bits out, as comparing float values would say nothing about the byte order.
  std::memcpy(&bits, &f, 4);
  EXPECT_EQ(bits, 0x00004040u);
  EXPECT_EQ(swapFloat(swapFloat(-1.25f)), -1.25f);
  const double d = swapDouble(1.0);
  uint64_t dbits;
  std::memcpy(&dbits, &d, 8);
  // 1.0 is 3F F0 followed by six zero bytes, so reversed it ends in F0 3F.
  EXPECT_EQ(dbits, 0x000000000000F03FULL);
  EXPECT_EQ(swapDouble(swapDouble(-2.5e-300)), -2.5e-300);
  EXPECT_EQ(Arch486(), 1);
}

TEST_F(bfileio, BufferReversalOfEveryItemSize) {
  using Fn = int (*)(void *, long);
  const struct {
    const char *name;
    Fn fn;
    int size;
  } cases[] = {{"byteswapbufshort", byteswapbufshort, 2},   {"ByteSwap2", ByteSwap2, 2},
               {"byteswapbuffloat", byteswapbuffloat, 4},   {"ByteSwap4", ByteSwap4, 4},
               {"byteswapbufdouble", byteswapbufdouble, 8}, {"ByteSwap8", ByteSwap8, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Offset by one byte: the buffer need not be aligned.
    Bytes buf(1 + 3 * 8 + 8);
    // Every byte gets a different value, so any misplaced one is noticed.
    for (size_t i = 0; i < buf.size(); ++i)
      buf[i] = static_cast<unsigned char>(i);
    const Bytes before = buf;
    // The length is passed in bytes, not items.
    const long n = 3L * c.size;
    EXPECT_EQ(c.fn(buf.data() + 1, n), 0);
    // Within each item, byte j must hold what stood at the mirrored place. For size 4, item 1 and
    // j = 0, buf[5] must equal before[8].
    for (long k = 0; k < 3; ++k)
      for (int j = 0; j < c.size; ++j)
        EXPECT_EQ(buf[1 + k * c.size + j], before[1 + k * c.size + (c.size - 1 - j)]);
    EXPECT_EQ(buf[0], before[0]);
    for (size_t i = 1 + n; i < buf.size(); ++i)
      EXPECT_EQ(buf[i], before[i]); // nothing past n

    // Zero and negative lengths leave the buffer alone.
    Bytes again = before;
    EXPECT_EQ(c.fn(again.data(), 0), 0);
    EXPECT_EQ(c.fn(again.data(), -8), 0);
    EXPECT_EQ(again, before);

    // A trailing partial item is not touched, nor anything after it.
    Bytes partial = before;
    // One whole item plus a single byte: the item is reversed, and the check starts at the byte
    // after it.
    EXPECT_EQ(c.fn(partial.data(), c.size + 1), 0);
    for (size_t i = static_cast<size_t>(c.size); i < partial.size(); ++i)
      EXPECT_EQ(partial[i], before[i]);
  }
}

TEST_F(bfileio, ByteSwap4OfTwoFloats) {
  // Starts from reversed values, so the first pass yields the plain numbers and the second brings
  // the reversed ones back. The length 8 covers both floats.
  float v[2] = {swapFloat(1.5f), swapFloat(-7.0f)};
  EXPECT_EQ(byteswapbuffloat(v, 8), 0);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_EQ(v[1], -7.0f);
  EXPECT_EQ(ByteSwap4(v, 8), 0);
  EXPECT_EQ(swapFloat(v[0]), 1.5f);
}

TEST_F(bfileio, ByteSwapBufDispatch) {
  Bytes buf = {1, 2, 3, 4, 5, 6, 7, 8};
  testing::internal::CaptureStdout();
  // An unsupported item size returns 1, prints to stdout rather than stderr, and leaves the buffer
  // as it was.
  EXPECT_EQ(ByteSwapBuf(buf.data(), 8, 3), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: ByteSwapBuf: nBytesPerItem = 3 not supported\n");
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // Single bytes have no order to reverse, so size 1 succeeds without changing anything.
  EXPECT_EQ(ByteSwapBuf(buf.data(), 8, 1), 0);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ByteSwapBuf(buf.data(), 8, 2), 0);
  EXPECT_EQ(buf, (Bytes{2, 1, 4, 3, 6, 5, 8, 7}));
  // A second reversal restores 1 to 8, so the next size starts from the original order. The same
  // is done again after size 4.
  EXPECT_EQ(ByteSwapBuf(buf.data(), 8, 2), 0);
  EXPECT_EQ(ByteSwapBuf(buf.data(), 8, 4), 0);
  EXPECT_EQ(buf, (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(ByteSwapBuf(buf.data(), 8, 4), 0);
  EXPECT_EQ(ByteSwapBuf(buf.data(), 8, 8), 0);
  EXPECT_EQ(buf, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

// A large voxel block written as one gzip block read back and reversed in
// place gives the same values.
TEST_F(bfileio, LargeBlockThroughGzip) {
  const size_t n = 1 << 20;
  std::vector<float> v(n);
  // Multiples of 0.25 in this range fit a float exactly, so the comparisons at the end can be
  // exact.
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(i) * 0.25f - 1000.0f;
  std::vector<float> disk = v;
  // Puts the block into the byte order of the file before it is written as raw items.
  ByteSwap4(disk.data(), static_cast<long>(n * sizeof(float)));
  TempPath path(".gz");
  znzFile out = znzopen(path.c_str(), "wb", 1);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(znzwrite(disk.data(), sizeof(float), n, out), n);
  znzclose(out);
  znzFile in = znzopen(path.c_str(), "rb", 1);
  ASSERT_NE(in, nullptr);
  // The first value goes through the single-value reader and the other n - 1 through a raw block
  // read that is reversed afterwards, so both ways must agree on the byte order and the position
  // in the stream.
  EXPECT_EQ(znzreadFloat(in), v[0]);
  std::vector<float> back(n - 1);
  ASSERT_EQ(znzread(back.data(), sizeof(float), n - 1, in), n - 1);
  znzclose(in);
  byteswapbuffloat(back.data(), static_cast<long>(back.size() * sizeof(float)));
  // Starts at the second value because the first was already consumed.
  EXPECT_TRUE(std::equal(back.begin(), back.end(), v.begin() + 1));
}

// A plain file delivers its size; a gzip one at most 1032 times it, and the
// bound saturates instead of overflowing.
TEST_F(bfileio, MaxDataBytesOfPlainAndGzipFiles) {
  const int64_t top = std::numeric_limits<int64_t>::max();
  // 348 gzip bytes allow 348 x 1032 = 359136. The size top / 1032 is the largest whose product
  // still fits in 64 bits, and one more must give top itself. Plain files are never multiplied, so
  // top stays top.
  const struct {
    int64_t size;
    bool gzip;
    int64_t want;
  } cases[] = {{0, false, 0},         {348, false, 348},         {0, true, 0},
               {348, true, 359136},   {top / 1032, true, top / 1032 * 1032},
               {top / 1032 + 1, true, top}, {top, true, top}, {top, false, top}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.gzip ? " gzip" : " plain"));
    EXPECT_EQ(znzMaxDataBytes(c.size, c.gzip), c.want);
  }
}
