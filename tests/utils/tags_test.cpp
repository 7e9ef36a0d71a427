/*
 * Checks the tagged chunks that follow the main data of a file: a big-endian 32-bit id, for most
 * ids a 64-bit length, then the payload. The reading tests assemble such bytes by hand, put them
 * in a plain stream or a znz file, and walk them with a start call followed by a read or skip of
 * exactly the payload. The writing tests go the other way and compare the file's bytes with a
 * hand-built sequence. An id of 0 from a start call means the end of the data. The fixture
 * restores the global diagnostic and error state, because tests change it.
 */
#include "tags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag.h"
#include "log.h"
#include "matrix.h"
#include "test_files.h"

namespace {

using kqtest::Bytes;
using kqtest::contents;
using kqtest::streamOf;
using kqtest::TempPath;

// Big-endian byte builders, so a test can assemble a trailer field by field.
void put32(Bytes &b, uint32_t v) {
  // The highest byte goes first and the cast keeps the low 8 bits of each shift, so 12 becomes 0,
  // 0, 0, 12.
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<unsigned char>(v >> s));
}
void put64(Bytes &b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8)
    b.push_back(static_cast<unsigned char>(v >> s));
}
void putText(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }



// Writes bytes as a plain or gzip file and opens it for reading.
znzFile znzOf(const TempPath &path, const Bytes &bytes, bool gzip) {
  znzFile out = znzopen(path.c_str(), "wb", gzip ? 1 : 0);
  // Callers assert on the returned pointer, so a failure to open surfaces there.
  if (!out)
    return nullptr;
  if (!bytes.empty())
    znzwrite(bytes.data(), 1, bytes.size(), out);
  // The writer must be closed before the file is reopened, since compressed data may still be
  // buffered until then.
  znzclose(out);
  return znzopen(path.c_str(), "rb", gzip ? 1 : 0);
}

// Decompressed content of a znz file.
Bytes znzContents(const TempPath &path) {
  Bytes b;
  // Opening in gzip mode also works for plain files, because zlib passes data without a gzip
  // header through unchanged. The tests can therefore use this for both kinds.
  znzFile in = znzopen(path.c_str(), "rb", 1);
  if (!in)
    return b;
  unsigned char buf[4096];
  // The upper bound on n ends the loop if a failed read comes back as -1 turned into a huge
  // unsigned count; without it the insert would run past buf.
  for (size_t n; (n = znzread(buf, 1, sizeof buf, in)) > 0 && n <= sizeof buf;)
    b.insert(b.end(), buf, buf + n);
  znzclose(in);
  return b;
}

// Sets only the diagonal and relies on MatrixAlloc for zeros elsewhere. The caller frees the
// result.
MATRIX *identity4() {
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  for (int i = 1; i <= 4; ++i)
    m->rptr[i][i] = 1.0f;
  return m;
}

// Keeps Gdiag_no and Gerror as they were.
class tags : public ::testing::Test {
protected:
  void SetUp() override {
    savedDiagNo_ = Gdiag_no;
    savedError_ = Gerror;
    // Library calls do not reset errno on success, so each test starts from a known value.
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

// The id alone decides how a length is framed, so a reader that assumed one layout would lose its
// place after the first chunk. The chunks are laid end to end to expose that: a wrong number of
// bytes consumed by one makes the next id come out wrong.
TEST_F(tags, HeaderFramingPerId) {
  Bytes b;
  put32(b, TAG_SURF_VOLGEOM); // no length field: the text follows directly
  putText(b, "valid = 1\n");
  put32(b, TAG_XFORM_OLD); // int32 length + 1
  put32(b, 12);
  putText(b, "talairach.x");
  put32(b, TAG_CTAB);
  put32(b, TAG_REALRAS_FLAG);
  put32(b, 1);
  put32(b, TAG_COMMAND_LINE);
  put64(b, 3);
  putText(b, "ab");
  b.push_back(0);
  put32(b, TAG_XFORM_OLD); // a stored 0 gives -1, sign-extended
  put32(b, 0);

  FILE *fp = streamOf(b);
  ASSERT_NE(fp, nullptr);
  // An odd start value shows that a chunk without a length field sets len to 0 and does not just
  // leave it alone.
  long long len = -99;
  EXPECT_EQ(TAGreadStart(fp, &len), TAG_SURF_VOLGEOM);
  EXPECT_EQ(len, 0);
  char text[11] = {};
  // The length is reported as 0, so the caller has to know how much text to consume. The eleventh
  // array element stays 0 and ends the string.
  ASSERT_EQ(std::fread(text, 1, 10, fp), 10u);
  EXPECT_STREQ(text, "valid = 1\n");

  EXPECT_EQ(TAGreadStart(fp, &len), TAG_XFORM_OLD);
  // The stored 12 counts one more than the 11 characters of the name, and the reader takes that
  // one off.
  EXPECT_EQ(len, 11);
  EXPECT_EQ(TAGskip(fp, TAG_XFORM_OLD, len), 11);

  len = -99;
  EXPECT_EQ(TAGreadStart(fp, &len), TAG_CTAB);
  EXPECT_EQ(len, 0);
  len = -99;
  EXPECT_EQ(TAGreadStart(fp, &len), TAG_REALRAS_FLAG);
  EXPECT_EQ(len, 0);
  // The flag is a bare int after the id. If it were left unread, the next start call would return
  // its value 1 as an id.
  EXPECT_EQ(freadInt(fp), 1);

  EXPECT_EQ(TAGreadStart(fp, &len), TAG_COMMAND_LINE);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(TAGskip(fp, TAG_COMMAND_LINE, len), 3);

  EXPECT_EQ(TAGreadStart(fp, &len), TAG_XFORM_OLD);
  // The stored 0 less one gives -1, which must stay negative when widened to 64 bits and not turn
  // into 4294967295.
  EXPECT_EQ(len, -1);

  testing::internal::CaptureStderr();
  len = 1234;
  EXPECT_EQ(TAGreadStart(fp, &len), 0);
  EXPECT_EQ(len, 1234); // untouched at the end of the data
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::fclose(fp);
}

// The walk a format reader does: known ids read, unknown ones skipped by
// length, and a clean end without any message, on all three stream kinds.
TEST_F(tags, WalkSkipsUnknownIdsOnEveryStream) {
  Bytes b;
  // 99 and 98 stand for ids the reader does not know. Their 64-bit length is what makes it
  // possible to step over them.
  put32(b, 99);
  put64(b, 5);
  putText(b, "12345");
  put32(b, TAG_XFORM);
  put64(b, 4);
  putText(b, "t.x");
  b.push_back(0);
  // A chunk of length 0 has no payload, so skipping it must consume nothing and leave the stream
  // at the next id.
  put32(b, 98);
  put64(b, 0);
  put32(b, TAG_PE_DIRECTION);
  put64(b, 6);
  // The explicit count keeps the three NULs. Built from the bare literal, the string would stop
  // after ROW and the payload would be 3 bytes short of its stated 6.
  putText(b, std::string("ROW\0\0\0", 6));

  const std::vector<int> expectedIds = {99, TAG_XFORM, 98, TAG_PE_DIRECTION};
  const std::vector<long long> expectedLens = {5, 4, 0, 6};
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind == 0 ? "FILE" : kind == 1 ? "znz plain" : "znz gzip");
    // The walk must be silent whatever Gdiag_no holds, so both settings go through the same
    // checks.
    for (int diagNo : {-1, 0}) {
      Gdiag_no = diagNo;
      std::vector<int> ids;
      std::vector<long long> lens;
      std::string xform;
      testing::internal::CaptureStderr();
      if (kind == 0) {
        FILE *fp = streamOf(b);
        ASSERT_NE(fp, nullptr);
        long long len;
        // Every pass has to use up the whole payload, because the next start call takes the
        // following 4 bytes as an id.
        for (int id; (id = TAGreadStart(fp, &len)) != 0;) {
          ids.push_back(id);
          lens.push_back(len);
          EXPECT_EQ(TAGskip(fp, id, len), len);
        }
        std::fclose(fp);
      } else {
        TempPath path;
        znzFile fp = znzOf(path, b, kind == 2);
        ASSERT_NE(fp, nullptr);
        long long len;
        for (int id; (id = znzTAGreadStart(fp, &len)) != 0;) {
          ids.push_back(id);
          lens.push_back(len);
          if (id == TAG_XFORM) {
            // The stored length 4 includes the NUL, so the buffer can be used as a C string
            // without adding one.
            std::vector<char> name(static_cast<size_t>(len));
            ASSERT_EQ(znzread(name.data(), 1, name.size(), fp), name.size());
            xform = name.data();
          } else {
            EXPECT_EQ(znzTAGskip(fp, id, len), len);
          }
        }
        znzclose(fp);
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(ids, expectedIds);
      EXPECT_EQ(lens, expectedLens);
      // The FILE walk skips the transform chunk like the others, so only the znz walks fill the
      // name.
      if (kind > 0) {
        EXPECT_EQ(xform, "t.x");
      }
    }
  }
}

TEST_F(tags, EmptyTrailerEndsAtOnce) {
  for (int gzip = 0; gzip <= 1; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempPath path;
    Bytes voxels(64, 7);
    znzFile fp = znzOf(path, voxels, gzip);
    ASSERT_NE(fp, nullptr);
    // Reading exactly the 64 data bytes leaves the stream where a trailer would begin.
    ASSERT_EQ(znzread(voxels.data(), 1, voxels.size(), fp), voxels.size());
    Gdiag_no = 0; // even with a debug item set, the end is silent
    testing::internal::CaptureStderr();
    long long len = 42;
    EXPECT_EQ(znzTAGreadStart(fp, &len), 0);
    EXPECT_EQ(len, 42);
    // A second call at the end must give the same answer, so a caller may ask again.
    EXPECT_EQ(znzTAGreadStart(fp, &len), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    znzclose(fp);
  }
}

// The file holds 8 bytes: the id and 4 of the 8 length bytes. The id was already read, so it is
// returned along with the message, and the failed length read uses up the rest, which makes the
// next call report the end.
TEST_F(tags, TruncatedLengthIsReportedAndIdStillReturned) {
  Bytes b;
  put32(b, TAG_COMMAND_LINE);
  put32(b, 0); // only half of the int64 length
  FILE *fp = streamOf(b);
  ASSERT_NE(fp, nullptr);
  long long len = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TAGreadStart(fp, &len), TAG_COMMAND_LINE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: freadLong: fread failed\n");
  EXPECT_EQ(TAGreadStart(fp, &len), 0);
  std::fclose(fp);
}

TEST_F(tags, SkipPastTheEndReturnsWhatWasRead) {
  Bytes b;
  put32(b, 77);
  put64(b, 1000000000);                    // claims far more than the file holds
  Bytes payload(3 * (1 << 20) + 17, 0xAB); // more than one skip block
  b.insert(b.end(), payload.begin(), payload.end());
  for (int gzip = 0; gzip <= 1; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempPath path;
    znzFile fp = znzOf(path, b, gzip);
    ASSERT_NE(fp, nullptr);
    long long len = 0;
    EXPECT_EQ(znzTAGreadStart(fp, &len), 77);
    EXPECT_EQ(len, 1000000000);
    // The return value is the 3 * 1048576 + 17 = 3145745 bytes really present, not the 1000000000
    // claimed, so a caller can detect a short chunk by comparing the two.
    EXPECT_EQ(znzTAGskip(fp, 77, len), static_cast<int>(payload.size()));
    EXPECT_EQ(znzTAGreadStart(fp, &len), 0);
    znzclose(fp);
  }
  FILE *fp = streamOf(b);
  ASSERT_NE(fp, nullptr);
  long long len = 0;
  EXPECT_EQ(TAGreadStart(fp, &len), 77);
  EXPECT_EQ(TAGskip(fp, 77, len), static_cast<int>(payload.size()));
  EXPECT_EQ(TAGreadStart(fp, &len), 0);
  // A skip of 0 bytes succeeds even at the end of the data.
  EXPECT_EQ(TAGskip(fp, 77, 0), 0);
  std::fclose(fp);
}

// These calls end the process, so EXPECT_EXIT runs each in a child and matches its standard error.
// The message gives the length cut to 32 unsigned bits: -1 appears as 4294967295 and 2^32 + 5 as
// 5.
TEST_F(tags, CorruptSkipLengthEndsTheProcess) {
  EXPECT_EXIT(
      {
        FILE *fp = std::tmpfile();
        errno = 0;
        TAGskip(fp, 99, -1);
      },
      ::testing::ExitedWithCode(254), "error: TAGskip: tag=99, failed to calloc 4294967295 bytes!");
  TempPath path; // made here: the child that uses it ends without removing it
  EXPECT_EXIT(
      {
        znzFile fp = znzopen(path.c_str(), "wb", 1);
        errno = 0;
        znzTAGskip(fp, 12, (1LL << 32) + 5);
      },
      ::testing::ExitedWithCode(254), "error: znzTAGskip: tag=12, failed to calloc 5 bytes!");
}

TEST_F(tags, WriteStartAndWholeChunk) {
  FILE *fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  const char line[] = "0123456789"; // 10 characters and the NUL
  EXPECT_EQ(TAGwrite(fp, TAG_COMMAND_LINE, line, sizeof line), 0);
  long long here = -1;
  EXPECT_EQ(TAGwriteStart(fp, 55, &here, 2), 0);
  // The first chunk takes 4 + 8 + 11 = 23 bytes, and the second id takes 4 more. This position is
  // what TAGwriteEnd needs later.
  EXPECT_EQ(here, 23 + 4); // position of the length field
  std::fputc('x', fp);
  std::fputc('y', fp);
  EXPECT_EQ(TAGwriteEnd(fp, here), 0);
  // Null data is accepted with length 0 and yields a bare 12-byte header.
  EXPECT_EQ(TAGwrite(fp, 56, nullptr, 0), 0);

  Bytes expected;
  put32(expected, TAG_COMMAND_LINE);
  put64(expected, 11);
  expected.insert(expected.end(), line, line + sizeof line);
  put32(expected, 55);
  put64(expected, 2);
  putText(expected, "xy");
  put32(expected, 56);
  put64(expected, 0);
  EXPECT_EQ(contents(fp), expected);
  std::fclose(fp);
}

TEST_F(tags, ZnzWholeChunkAndHostOrderFloat) {
  for (int gzip = 0; gzip <= 1; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempPath path;
    znzFile out = znzopen(path.c_str(), "wb", gzip);
    ASSERT_NE(out, nullptr);
    const float tesla = 2.89362f;
    EXPECT_EQ(znzTAGwrite(out, TAG_FIELD_STRENGTH, &tesla, sizeof tesla), 0);
    long long here = -1;
    EXPECT_EQ(znzTAGwriteStart(out, TAG_FRAMES, &here, 0), 0);
    // The float chunk takes 4 + 8 + 4 = 16 bytes, and the next id brings the position to 20.
    // Positions count uncompressed bytes, so the gzip pass expects the same number.
    EXPECT_EQ(here, 4 + 8 + 4 + 4);
    EXPECT_EQ(znzTAGwriteEnd(out, here), 0);
    znzclose(out);

    Bytes expected;
    put32(expected, TAG_FIELD_STRENGTH);
    put64(expected, 4);
    // Ids and lengths are big-endian, but the float payload is the raw memory of the value, so the
    // expected bytes are copied from it directly.
    const unsigned char *fb = reinterpret_cast<const unsigned char *>(&tesla);
    expected.insert(expected.end(), fb, fb + 4); // host order, not reversed
    put32(expected, TAG_FRAMES);
    put64(expected, 0);
    EXPECT_EQ(znzContents(path), expected);

    znzFile in = znzopen(path.c_str(), "rb", gzip);
    ASSERT_NE(in, nullptr);
    long long len = 0;
    EXPECT_EQ(znzTAGreadStart(in, &len), TAG_FIELD_STRENGTH);
    EXPECT_EQ(len, 4);
    float f = 0;
    EXPECT_EQ(znzTAGreadFloat(&f, in), 1);
    EXPECT_EQ(f, tesla);
    EXPECT_EQ(znzTAGreadStart(in, &len), TAG_FRAMES);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(znzTAGreadStart(in, &len), 0);
    // The return value counts the floats read, so 0 signals the end of the data.
    EXPECT_EQ(znzTAGreadFloat(&f, in), 0);
    znzclose(in);
  }
}

TEST_F(tags, TagReadFloatKeepsHostOrder) {
  TempPath path;
  // On a little-endian host these bytes form 0x40400000, which is 3.0. Reversing them as for ids
  // would give 0x00004040, a tiny number.
  znzFile in = znzOf(path, {0x00, 0x00, 0x40, 0x40}, false);
  ASSERT_NE(in, nullptr);
  float f = 0;
  EXPECT_EQ(znzTAGreadFloat(&f, in), 1);
  EXPECT_EQ(f, 3.0f);
  znzclose(in);
}

TEST_F(tags, MatrixChunkBytesOfTheIdentity) {
  TempPath path;
  znzFile out = znzopen(path.c_str(), "wb", 1);
  ASSERT_NE(out, nullptr);
  MATRIX *m = identity4();
  EXPECT_EQ(znzWriteMatrix(out, m, TAG_AUTOALIGN), 0);
  MatrixFree(&m);
  znzclose(out);

  const Bytes data = znzContents(path);
  // The chunk is a 12-byte header, a 4-byte id and an 8-byte length, plus a block of fixed size
  // 1600, however short the text is.
  ASSERT_EQ(data.size(), 12u + 1600u);
  Bytes header;
  put32(header, TAG_AUTOALIGN);
  put64(header, 1600);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 12), header);
  std::string text = "Matrix";
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      text += r == c ? "   1.000000" : "   0.000000";
  // The word takes 6 characters and each of the 16 numbers takes 11, so 6 + 176 = 182.
  ASSERT_EQ(text.size(), 182u);
  EXPECT_EQ(std::string(data.begin() + 12, data.begin() + 12 + 182), text);
  // The rest of the block must be zeros and not leftover memory, so that equal matrices give equal
  // files.
  for (size_t i = 12 + 182; i < data.size(); ++i)
    ASSERT_EQ(data[i], 0) << i;

  znzFile in = znzopen(path.c_str(), "rb", 1);
  ASSERT_NE(in, nullptr);
  long long len = 0;
  EXPECT_EQ(znzTAGreadStart(in, &len), TAG_AUTOALIGN);
  EXPECT_EQ(len, 1600);
  // This reader expects the stream at the start of the block, so the header has to be consumed
  // first. znzReadMatrix, used in the round-trip test, starts at the id instead.
  MATRIX *back = znzReadAutoAlignMatrix(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->rows, 4);
  EXPECT_EQ(back->cols, 4);
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c)
      EXPECT_EQ(back->rptr[r][c], r == c ? 1.0f : 0.0f);
  MatrixFree(&back);
  // Reading the matrix uses up the padding too; otherwise the next start call would land inside
  // the block.
  EXPECT_EQ(znzTAGreadStart(in, &len), 0);
  znzclose(in);
}

TEST_F(tags, MatrixChunkRoundTripNestedAndWide) {
  MATRIX *m = MatrixAlloc(5, 6, MATRIX_TYPE_REAL); // only the top-left 4x4 is written
  // Each element gets its own value, for example 22.75 at row 2, column 3, so swapped or shifted
  // elements cannot go unnoticed. The fraction .75 survives six decimals exactly.
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c)
      m->rptr[r][c] = static_cast<float>(r * 10 + c) - 0.25f;
  // These two values are wider than the usual number column, which tests that the text stays
  // separable when columns grow.
  m->rptr[1][1] = 123456.5f;
  m->rptr[4][4] = -3.0e7f;
  for (int gzip = 0; gzip <= 1; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TempPath path;
    znzFile out = znzopen(path.c_str(), "wb", gzip);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(znzWriteMatrix(out, m, 0), 0); // nested form: id 0
    EXPECT_EQ(znzWriteMatrix(out, m, TAG_ORIG_RAS2VOX), 0);
    znzclose(out);

    const Bytes data = znzContents(path);
    ASSERT_EQ(data.size(), 2 * 1612u);
    // The string starts after the 12-byte header and stops at the first padding zero.
    const std::string text(reinterpret_cast<const char *>(data.data()) + 12);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The wide number is set off by a single space.
    EXPECT_EQ(text.rfind("Matrix 123456.500000 ", 0), 0u) << text;

    znzFile in = znzopen(path.c_str(), "rb", gzip);
    ASSERT_NE(in, nullptr);
    for (int k = 0; k < 2; ++k) {
      MATRIX *back = znzReadMatrix(in);
      ASSERT_NE(back, nullptr);
      for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c)
          EXPECT_FLOAT_EQ(back->rptr[r][c], m->rptr[r][c]);
      MatrixFree(&back);
    }
    long long len = 0;
    EXPECT_EQ(znzTAGreadStart(in, &len), 0);
    znzclose(in);
  }
  MatrixFree(&m);
}

// Parsing keeps the numbers found before the text ends or stops making sense, and the elements
// checked after that point are 0. The first word is not compared with anything. Numbers fill rows
// first, so in the short read the fifth one, 9, lands at row 2, column 1.
TEST_F(tags, MatrixBlockPartialOrGarbled) {
  const struct {
    const char *name;
    std::string text;
    bool padTo1600;
    float e11, e12, e21;
  } cases[] = {
      {"two numbers", "Matrix 1 2", true, 1, 2, 0},
      {"short read", "Matrix 5 6 7 8 9", false, 5, 6, 9},
      {"garbled", "Matrix 4 x 7", true, 4, 0, 0},
      {"empty block", "", true, 0, 0, 0},
      {"any first word", "Xform 0.5", true, 0.5f, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(c.text.begin(), c.text.end());
    // Without the padding, the short case leaves a file of only 16 bytes, and a matrix must still
    // come back.
    if (c.padTo1600)
      b.resize(1600, 0);
    TempPath path;
    znzFile in = znzOf(path, b, true);
    ASSERT_NE(in, nullptr);
    MATRIX *m = znzReadAutoAlignMatrix(in);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rptr[1][1], c.e11);
    EXPECT_EQ(m->rptr[1][2], c.e12);
    EXPECT_EQ(m->rptr[2][1], c.e21);
    EXPECT_EQ(m->rptr[4][4], 0.0f);
    MatrixFree(&m);
    znzclose(in);
  }
}

TEST_F(tags, MatrixBlockWithoutNulIsBounded) {
  // 1600 digits and no NUL: the parse must stop at the block's end.
  Bytes b(1600, '7');
  b[0] = 'M';
  b[1] = ' ';
  b.push_back('9'); // a byte after the block is never read into it
  TempPath path;
  znzFile in = znzOf(path, b, false);
  ASSERT_NE(in, nullptr);
  MATRIX *m = znzReadAutoAlignMatrix(in);
  ASSERT_NE(m, nullptr);
  // The 1598 digits form one number too large for a float, so only a huge result can be expected.
  // Nothing is left for the second element, which stays 0.
  EXPECT_GT(m->rptr[1][1], 1e30f);
  EXPECT_EQ(m->rptr[1][2], 0.0f);
  int next = 0;
  // Getting the 9 next proves that exactly 1600 bytes were consumed.
  EXPECT_EQ(znzread1(&next, in), 1);
  EXPECT_EQ(next, '9');
  MatrixFree(&m);
  znzclose(in);
}

TEST_F(tags, WriteMatrixRefusesSmallMatrices) {
  TempPath path;
  znzFile out = znzopen(path.c_str(), "wb", 0);
  ASSERT_NE(out, nullptr);
  // Three rows are too few, as the writer takes a full 4x4 corner.
  MATRIX *small = MatrixAlloc(3, 4, MATRIX_TYPE_REAL);
  testing::internal::CaptureStderr();
  EXPECT_EQ(znzWriteMatrix(out, small, TAG_AUTOALIGN), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(znzWriteMatrix(out, nullptr, TAG_AUTOALIGN), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  MatrixFree(&small);
  znzclose(out);
  // Both refusals must come before anything is written, since a header without its block would
  // mislead a later reader.
  EXPECT_TRUE(znzContents(path).empty());
}
