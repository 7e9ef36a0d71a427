/*
 * Checks a matrix library by comparing its results, printed text and error codes with values
 * worked out by hand. The tests run from allocation and release through arithmetic and numerics to
 * text and binary files. Small helpers build matrices and temporary files, and turn results into
 * vectors or strings that can be compared whole. Most matrices are held in Mat, which frees them
 * at the end of the scope; raw pointers serve where placement or release is itself the subject.
 * Cases that end the process, lower a memory limit or depend on a choice made once per process run
 * in a child through EXPECT_EXIT.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "matrix.h"

namespace {

// Turns a pointer into a number so that alignment can be tested with % 64 and distances counted in
// bytes rather than in elements.
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Fills every element (and the spare float before the first row) so that a
// sanitizer sees any write outside the allocation.
void touchAll(MATRIX *m) {
  // Row 1 points just before the data, so column 0 is spare memory: data[-1] in a real matrix,
  // data[-2] in a complex one. This needs at least one row, since rptr[1] is written through.
  m->rptr[1][0] = 9.0f;
  const int per = m->type == MATRIX_TYPE_COMPLEX ? 2 : 1;
  // A complex row holds 2 * cols floats starting at index 2, hence the shift by one: with 5
  // columns c runs 1 to 10 and the index 2 to 11. A real row uses index c itself. The value r *
  // 100 + c tells where an element was written.
  for (int r = 1; r <= m->rows; r++)
    for (int c = 1; c <= m->cols * per; c++)
      m->rptr[r][per == 2 ? c + 1 : c] = float(r * 100 + c);
}

// Walks data as one run of rows * cols floats, doubled for complex, which relies on the rows being
// contiguous. The spare floats before data are not looked at, and a matrix with no elements counts
// as zero.
bool allZero(const MATRIX *m) {
  const int per = m->type == MATRIX_TYPE_COMPLEX ? 2 : 1;
  // The first factor is widened so that the whole product is computed in 64 bits; rows * cols *
  // per in int could overflow for large shapes.
  for (int64_t i = 0; i < int64_t(m->rows) * m->cols * per; i++)
    if (m->data[i] != 0.0f)
      return false;
  return true;
}

// Returns the size of the process's data segment in kB, or -1 if the status file cannot be read or
// has no such entry. Callers must test for -1 before they build a limit from it.
int64_t vmDataKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmData:") {
      int64_t kb = 0;
      in >> kb;
      return kb;
    }
    // The loop looks at the first word of a line only, so the rest is dropped up to the newline;
    // otherwise values would be taken for keys.
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

// Lets unique_ptr release through MatrixFree. MatrixFree wants the address of a pointer and nulls
// it, so it gets the address of this by-value parameter; the unique_ptr's own pointer is dealt
// with by unique_ptr itself.
struct MatrixDeleter {
  void operator()(MATRIX *m) const { MatrixFree(&m); }
};
using Mat = std::unique_ptr<MATRIX, MatrixDeleter>;

// A real matrix from its elements row by row.
Mat real(int rows, int cols, const std::vector<float> &v) {
  // The list may be shorter than the matrix: MatrixAlloc returns zeroed elements, so real(3, 3,
  // {5}) has 5 at (1,1) and zeros elsewhere, and {} gives a zero matrix. A list longer than rows *
  // cols would write past the end.
  Mat m(MatrixAlloc(rows, cols, MATRIX_TYPE_REAL));
  std::copy(v.begin(), v.end(), m->data);
  return m;
}

// A complex matrix from (re, im) pairs row by row.
Mat complexM(int rows, int cols, const std::vector<float> &v) {
  // Takes up to 2 * rows * cols floats. As in real(), whatever the list leaves out stays zero.
  Mat m(MatrixAlloc(rows, cols, MATRIX_TYPE_COMPLEX));
  std::copy(v.begin(), v.end(), m->data);
  return m;
}

// Copies the elements out in storage order, so the result stays valid after the matrix is changed
// or freed. Comparing two such vectors is an exact float comparison, which suits results that need
// no rounding.
std::vector<float> elems(const MATRIX *m) {
  const int per = m->type == MATRIX_TYPE_COMPLEX ? 2 : 1;
  return std::vector<float>(m->data, m->data + size_t(m->rows) * m->cols * per);
}

// Text printed by a function that writes on a FILE*.
template <typename F> std::string printed(F f) {
  // The stream is a temporary file opened for update, which vanishes on fclose. The callback
  // writes to it but must leave it open, because it is read back here.
  FILE *fp = tmpfile();
  f(fp);
  fflush(fp);
  // Going back to the start is needed both to read from the first byte and because a stream may
  // not switch from writing to reading without a flush or a reposition.
  rewind(fp);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
    out.append(buf, n);
  fclose(fp);
  return out;
}

} // namespace

// The standard block: record line, row table in whole lines, then 2 spare
// floats and the elements, all 64-byte aligned and zeroed.
TEST(matrix, StandardLayoutOfA4x4) {
  // With 8-byte pointers the row table has 5 entries, 40 bytes, rounded up to a 64-byte line. The
  // elements therefore start at 64 + 64 + 8 = 136 bytes, and the 16 floats end at byte 200.
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(addr(m) % 64, 0u);
  EXPECT_EQ(m->rows, 4);
  EXPECT_EQ(m->cols, 4);
  EXPECT_EQ(m->type, MATRIX_TYPE_REAL);
  EXPECT_EQ(m->fromBuffer, 0);
  EXPECT_EQ(m->backingFile, nullptr);
  EXPECT_EQ(addr(m->rptr), addr(m) + 64);
  EXPECT_EQ(addr(m->data), addr(m) + 128 + 8); // header 128 bytes
  // Rows count from 1, so entry 0 of the table belongs to no row and stays null.
  EXPECT_EQ(m->rptr[0], nullptr);
  // Row 2 starts one row of 4 floats after row 1; the last element (4,4) is number 15 counting
  // from 0.
  EXPECT_EQ(&m->rptr[2][1], m->data + 4);
  EXPECT_EQ(&m->rptr[1][1], m->data);
  EXPECT_EQ(&m->rptr[4][4], m->data + 15);
  EXPECT_TRUE(allZero(m));
  EXPECT_EQ(m->rptr[1][0], 0.0f);
  touchAll(m);
  // data[5] is row 2, column 2, where touchAll wrote 2 * 100 + 2.
  EXPECT_EQ(m->data[5], 202.0f);
  EXPECT_EQ(MatrixFree(&m), 0);
  EXPECT_EQ(m, nullptr);
}

// In a complex matrix the real part of column c is at index 2c and the imaginary part at 2c + 1.
// For row 2, column 3 of this 3 x 5 matrix, rptr[2][6] is data + 2 * (5 + 2), that is data[14].
TEST(matrix, ComplexAddressingUsesPairs) {
  MATRIX *m = MatrixAlloc(3, 5, MATRIX_TYPE_COMPLEX);
  ASSERT_NE(m, nullptr);
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 5; c++) {
      EXPECT_EQ(&m->rptr[r][2 * c], m->data + 2 * ((r - 1) * 5 + (c - 1)));
      EXPECT_EQ(&m->rptr[r][2 * c + 1], m->data + 2 * ((r - 1) * 5 + (c - 1)) + 1);
    }
  EXPECT_TRUE(allZero(m));
  touchAll(m);
  MatrixFree(&m);
}

// The buffer is used exactly when the whole block fits in 192 bytes.
TEST(matrix, BufferUsedOnlyWhenBlockFits) {
  // The row table decides some of these. A 7 x 1 matrix has 8 table entries, exactly one 64-byte
  // line, so it ends at 128 + 8 + 28 = 164 bytes. An 8 x 1 matrix has 9 entries and needs a second
  // line, which brings it to 192 + 8 + 32 = 232. A 3 x 4 matrix ends at 184 bytes, a 4 x 4 one at
  // 200.
  const struct {
    int rows, cols, type;
    bool fits;
  } cases[] = {
      {3, 3, MATRIX_TYPE_REAL, true},   {3, 4, MATRIX_TYPE_REAL, true},
      {4, 3, MATRIX_TYPE_REAL, true},   {7, 1, MATRIX_TYPE_REAL, true},
      {3, 1, MATRIX_TYPE_REAL, true},   {2, 3, MATRIX_TYPE_COMPLEX, true},
      {4, 4, MATRIX_TYPE_REAL, false},  {8, 1, MATRIX_TYPE_REAL, false},
      {1, 15, MATRIX_TYPE_REAL, false}, {1, 7, MATRIX_TYPE_COMPLEX, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " type " << c.type);
    MatrixBuffer buf;
    // The buffer starts with non-zero bytes, so the allZero check below passes only if the
    // allocator clears the elements itself.
    memset(&buf, 0x5a, sizeof buf);
    MATRIX *m = MatrixAlloc2(c.rows, c.cols, c.type, &buf);
    ASSERT_NE(m, nullptr);
    // A matrix placed in the buffer has its header at the very start of it, so comparing the two
    // addresses is enough.
    const bool inBuffer = addr(m) == addr(&buf);
    EXPECT_EQ(inBuffer, c.fits);
    EXPECT_EQ(m->fromBuffer, c.fits ? 1 : 0);
    EXPECT_TRUE(allZero(m));
    touchAll(m);
    // One call serves both kinds. For a matrix inside buf the storage belongs to this stack frame,
    // yet MatrixFree still returns 0 and nulls the pointer.
    EXPECT_EQ(MatrixFree(&m), 0);
    EXPECT_EQ(m, nullptr);
  }
  // Without a buffer even a 3 x 3 matrix, which would fit in one, comes from elsewhere and is
  // marked as not from a buffer.
  MATRIX *m = MatrixAlloc2(3, 3, MATRIX_TYPE_REAL, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fromBuffer, 0);
  MatrixFree(&m);
}

TEST(matrix, UnknownTypeAndEmptyShapes) {
  // An unknown type yields null, a message on stderr and Gerror set. Capturing keeps the expected
  // message out of the test log and makes it comparable; gtest allows one stderr capture at a
  // time, so each must be fetched before the next begins.
  testing::internal::CaptureStderr();
  MATRIX *m = MatrixAlloc(2, 2, 7);
  EXPECT_EQ(m, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MatrixAlloc: unknown type 7\n"),
            std::string::npos);
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);

  MatrixBuffer buf;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixAlloc2(2, 2, 7, &buf), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown type 7"), std::string::npos);

  // Without rows the type is not examined.
  m = MatrixAlloc(0, 5, 7);
  // The odd type number is stored as given. The printing test relies on this to get a matrix whose
  // type the library does not know.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->rows, 0);
  EXPECT_EQ(m->cols, 5);
  EXPECT_EQ(m->type, 7);
  MatrixFree(&m);

  m = MatrixAlloc(3, 0, MATRIX_TYPE_REAL);
  ASSERT_NE(m, nullptr);
  // With no columns the row stride is 0, so row 3 starts where row 1 does, one float before data.
  EXPECT_EQ(m->rptr[3], m->data - 1);
  MatrixFree(&m);

  // Negative counts are refused with null. The captured text is fetched only to end the capture
  // and is not compared.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixAlloc(-1, 4, MATRIX_TYPE_REAL), nullptr);
  EXPECT_EQ(MatrixAlloc(4, -1, MATRIX_TYPE_REAL), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(matrix, FreeNullsThePointerAndRejectsANullAddress) {
  testing::internal::CaptureStderr();
  // errno starts from a known value because the message below is compared as a whole rather than
  // searched for a part.
  errno = 0;
  EXPECT_EQ(MatrixFree(nullptr), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: MatrixFree: NULL pmat POINTER!\n\n");
  // A null matrix behind a valid address is no error: MatrixFree returns 0 and the pointer stays
  // null. Only a null address is rejected.
  MATRIX *none = nullptr;
  EXPECT_EQ(MatrixFree(&none), 0);
  EXPECT_EQ(none, nullptr);
}

// Small matrices are made and dropped inside parallel loops.
TEST(matrix, ParallelAllocationAndFree) {
  // Failures are counted rather than checked inside the loop. The reduction gives each thread its
  // own counter and adds them up at the end, so one EXPECT on the total suffices and no counter is
  // shared.
  int bad = 0;
#pragma omp parallel for reduction(+ : bad)
  for (int i = 0; i < 2000; i++) {
    // Declared inside the loop body, so each iteration has its own buffer and no two matrices that
    // are live at once can share storage.
    MatrixBuffer buf;
    MATRIX *a = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
    MATRIX *b = MatrixAlloc2(3, 1, MATRIX_TYPE_REAL, &buf);
    a->rptr[4][4] = float(i);
    b->rptr[3][1] = float(i);
    // Element (4,4) of a is data[15] and element (3,1) of b is data[2]. Whole numbers below 2000
    // are exact in float, so a mismatch means another thread wrote there. A 3 x 1 matrix fits the
    // buffer, so fromBuffer must be set.
    if (a->data[15] != float(i) || b->data[2] != float(i) || !b->fromBuffer)
      bad++;
    MatrixFree(&a);
    MatrixFree(&b);
    if (a || b)
      bad++;
  }
  EXPECT_EQ(bad, 0);
}

// The allocator choice is read once, in a fresh process: these run in a
// re-executed child so that no earlier allocation has fixed it.
TEST(matrix, OlderAllocatorChosenByEnvironment) {
  // With this style the child starts the test program afresh and runs just this test up to the
  // statement, so the variable is set before the child's first allocation.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 3 x 3 matrix would fit the buffer, so its absence there shows that the older allocator is
  // at work. Addressing is the same in both: row 2 of the real matrix starts at data + 3, row 2 of
  // the 4 x 2 complex one at data + 4. After unsetenv a further allocation still avoids the
  // buffer, since the choice was already taken. The statement must end in exit(), and the parent
  // checks the status and the text on stderr.
  EXPECT_EXIT(
      {
        setenv("KORTIQ_MatrixAlloc_old", "1", 1);
        MatrixBuffer buf;
        MATRIX *s = MatrixAlloc2(3, 3, MATRIX_TYPE_REAL, &buf);
        MATRIX *c = MatrixAlloc(4, 2, MATRIX_TYPE_COMPLEX);
        bool ok = s && c && addr(s) != addr(&buf) && s->fromBuffer == 0 && allZero(s) &&
                  allZero(c) && &s->rptr[2][1] == s->data + 3 && &c->rptr[2][2] == c->data + 4 &&
                  s->rptr[0] == nullptr;
        touchAll(s);
        touchAll(c);
        unsetenv("KORTIQ_MatrixAlloc_old");
        MATRIX *later = MatrixAlloc2(3, 3, MATRIX_TYPE_REAL, &buf);
        ok = ok && later->fromBuffer == 0;
        MatrixFree(&s);
        MatrixFree(&c);
        MatrixFree(&later);
        fprintf(stderr, ok ? "old allocator\n" : "wrong allocator\n");
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^old allocator\n$");
}

// The reverse order of the test above: the first allocation happens with the variable not set by
// the test, then it is set, and a 3 x 3 matrix must still land in the buffer. The variable is set
// in the child only and does not reach the other tests.
TEST(matrix, LaterEnvironmentChangeHasNoEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MATRIX *first = MatrixAlloc(2, 2, MATRIX_TYPE_REAL);
        setenv("KORTIQ_MatrixAlloc_old", "1", 1);
        MatrixBuffer buf;
        MATRIX *s = MatrixAlloc2(3, 3, MATRIX_TYPE_REAL, &buf);
        const bool ok = s->fromBuffer == 1 && addr(s) == addr(&buf);
        MatrixFree(&s);
        MatrixFree(&first);
        fprintf(stderr, ok ? "standard allocator\n" : "wrong allocator\n");
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^standard allocator\n$");
}

// The first allocations of the process happen on many threads at once; all
// of them see the same choice.
// Matrices placed in buffers by a parallel loop of first allocations.
int parallelFirstAllocations() {
  int inBuffer = 0;
#pragma omp parallel for reduction(+ : inBuffer)
  for (int i = 0; i < 256; i++) {
    MatrixBuffer buf;
    MATRIX *m = MatrixAlloc2(3, 3, MATRIX_TYPE_REAL, &buf);
    // A 3 x 3 matrix fits the buffer, so the total is 256 if all iterations use the standard
    // allocator and 0 if all use the older one. Anything between shows that threads saw different
    // choices.
    inBuffer += m->fromBuffer;
    MatrixFree(&m);
  }
  return inBuffer;
}

// No allocation may come before the loop in the child, or the choice would already be settled when
// the threads start. The printed count must be 0, so a single thread that picked the standard
// allocator fails the test.
TEST(matrix, AllocatorChoiceIsSafeOnParallelFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KORTIQ_MatrixAlloc_old", "", 1);
        fprintf(stderr, "%d in buffers\n", parallelFirstAllocations());
        exit(0);
      },
      testing::ExitedWithCode(0), "^0 in buffers\n$");
}

// When the heap refuses the block, the elements live in a shared mapping of
// an anonymous temporary file. A data-segment limit makes the heap refuse
// (private mappings count against it, shared file mappings do not).
TEST(matrix, MappedTemporaryFileWhenMemoryIsShort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not honour a data limit";
#else
  // The limit is the current data size plus 16 MB: at 4000 kB in use it is (4000 + 16384) * 1024 =
  // 20873216 bytes. That leaves room for small allocations but not for 4096 * 4096 * 4 bytes. It
  // runs in a child because lowering the hard limit could not be undone for the tests that follow.
  // Standard output is captured first, since the notice about the temporary file appears there.
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        const int64_t kb = vmDataKb();
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = rlim_t(kb + 16 * 1024) * 1024;
        if (kb < 0 || setrlimit(RLIMIT_DATA, &lim) != 0) {
          // Status 2 keeps a system where the limit cannot be set apart from status 1, a wrong
          // result. The parent expects 0, so both fail the test.
          fprintf(stderr, "no limit\n");
          exit(2);
        }
        MATRIX *m = MatrixAlloc(4096, 4096, MATRIX_TYPE_REAL); // 64 MB
        const std::string out = testing::internal::GetCapturedStdout();
        bool ok = m && m->backingFile && out == "MatrixAlloc(4096, 4096): Using mmap'd tmpfile\n" &&
                  m->rptr[1][1] == 0.0f && m->rptr[4096][4096] == 0.0f && addr(m) % 64 == 0;
        if (ok) {
          // Writes at both ends of the mapping, the spare float before row 1 and the last element,
          // so a mapping that is too short or not writable shows up. The last element is then read
          // through data to tie the two views together.
          m->rptr[1][0] = 1.0f;
          m->rptr[4096][4096] = 2.0f;
          ok = m->data[4096LL * 4096 - 1] == 2.0f;
        }
        MatrixFree(&m);
        fprintf(stderr, ok ? "mapped\n" : "not mapped: %s\n", out.c_str());
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^mapped\n$");
#endif
}

// ---------------------------------------------------------------- arithmetic

TEST(matrix, MultiplyRealWithFreshAndAliasedDestinations) {
  // Worked by hand: element (1,1) is 1*7 + 2*9 + 3*11 = 58 and element (2,2) is 4*8 + 5*10 + 6*12
  // = 154.
  Mat a = real(2, 3, {1, 2, 3, 4, 5, 6});
  Mat b = real(3, 2, {7, 8, 9, 10, 11, 12});
  Mat p(MatrixMultiply(a.get(), b.get(), nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rows, 2);
  EXPECT_EQ(p->cols, 2);
  EXPECT_EQ(elems(p.get()), (std::vector<float>{58, 64, 139, 154}));

  Mat s = real(3, 3, {1, 2, 0, -1, 3, 5, 2, 2, 1});
  Mat t = real(3, 3, {4, 0, 1, 1, 1, 1, -2, 3, 0});
  // The reference for the aliased calls below, computed into a new matrix so that s and t keep
  // their values.
  Mat fresh(MatrixMultiply(s.get(), t.get(), nullptr));
  Mat s2(MatrixCopy(s.get(), nullptr)), t2(MatrixCopy(t.get(), nullptr));
  // The destination is the first operand. Writing results straight into it would spoil later sums:
  // (1,1) becomes 6 and (1,2) becomes 2, after which (1,3) would give 6*1 + 2*1 = 8 instead of 1*1
  // + 2*1 = 3.
  EXPECT_EQ(MatrixMultiply(s2.get(), t.get(), s2.get()), s2.get());
  EXPECT_EQ(elems(s2.get()), elems(fresh.get()));
  // Here the destination is the second operand, through the double-precision variant. The small
  // whole numbers are exact in both precisions, so the same reference holds.
  EXPECT_EQ(MatrixMultiplyD(s.get(), t2.get(), t2.get()), t2.get());
  EXPECT_EQ(elems(t2.get()), elems(fresh.get()));
  Mat sq(MatrixCopy(s.get(), nullptr));
  Mat expect(MatrixMultiply(s.get(), s.get(), nullptr));
  // All three arguments are one matrix. The expected square is taken from s beforehand, because sq
  // is overwritten.
  MatrixMultiply(sq.get(), sq.get(), sq.get());
  EXPECT_EQ(elems(sq.get()), elems(expect.get()));
}

// Single-precision sums lose the 1 that a double sum keeps.
TEST(matrix, MultiplyDAccumulatesInDouble) {
  // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8 and subtracting 1e8 leaves 0. A
  // double holds 100000001 exactly and leaves 1.
  Mat row = real(1, 3, {1e8f, 1, -1e8f});
  Mat ones = real(3, 1, {1, 1, 1});
  Mat f(MatrixMultiply(row.get(), ones.get(), nullptr));
  Mat d(MatrixMultiplyD(row.get(), ones.get(), nullptr));
  EXPECT_EQ(f->rptr[1][1], 0.0f);
  EXPECT_EQ(d->rptr[1][1], 1.0f);
}

TEST(matrix, MultiplyShapeErrors) {
  Mat a = real(2, 3, {}), b = real(2, 3, {});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixMultiply(a.get(), b.get(), nullptr), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, which makes it a prefix test; the text
  // after " break " is not fixed here. This function reports on both standard output and stderr,
  // so both are captured.
  EXPECT_EQ(out.rfind("MatrixMultiply(): m1/m2 dim mismatch\n break ", 0), 0u) << out;
  EXPECT_NE(err.find("MatrixMultiply: m1 cols 3 does not match m2 rows 2\n"), std::string::npos);
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);

  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixMultiplyD(a.get(), b.get(), nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MatrixMultiplyD(): m1 cols 3 does not match m2 rows 2\n break "),
            std::string::npos);

  // The operands agree here, 2 x 3 times 3 x 2, but the product is 2 x 2 and the destination is 3
  // x 3. The 5 in it shows afterwards that a refused call has written nothing.
  Mat c = real(3, 2, {}), wrong = real(3, 3, {5});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixMultiply(a.get(), c.get(), wrong.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("MatrixMultiply(): m3 dim mismatch\n", 0),
            0u);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("MatrixMultiply: (2 x 3) * (3 x 2) != (3 x 3)\n"),
      std::string::npos);
  EXPECT_EQ(wrong->rptr[1][1], 5.0f);

  // A complex product never lands in a real destination.
  Mat z = complexM(1, 1, {1, 2}), r = real(1, 1, {});
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixMultiply(z.get(), z.get(), r.get()), nullptr);
  testing::internal::GetCapturedStderr();
}

// A null operand ends the process instead of returning null, so these calls run in a child and the
// exit status is compared.
TEST(matrix, MultiplyNullOperandEndsTheProcess) {
  Mat a = real(2, 2, {});
  EXPECT_EXIT(MatrixMultiply(nullptr, a.get(), nullptr), testing::ExitedWithCode(252),
              "MatrixMultiply: m1 is null!");
  EXPECT_EXIT(MatrixMultiply(a.get(), nullptr, nullptr), testing::ExitedWithCode(252),
              "MatrixMultiply: m2 is null!");
  // The expected text is a regular expression, so the brackets that belong to the message are
  // escaped.
  EXPECT_EXIT(MatrixMultiplyD(a.get(), nullptr, nullptr), testing::ExitedWithCode(252),
              "MatrixMultiplyD\\(\\): m2 is null\n break ");
}

TEST(matrix, MultiplyComplexOperands) {
  // Covers complex by complex, both mixed orders and a sum of two products. The first is
  // (1+2i)(3+4i) = (3 - 8) + (4 + 6)i = -5 + 10i. A real operand scales both parts: 3(1+2i) = 3 +
  // 6i.
  const struct {
    Mat a, b;
    std::vector<float> expect;
  } cases[] = {
      {complexM(1, 1, {1, 2}), complexM(1, 1, {3, 4}), {-5, 10}},
      {real(1, 1, {3}), complexM(1, 1, {1, 2}), {3, 6}},
      {complexM(1, 1, {1, 2}), real(1, 1, {3}), {3, 6}},
      // (1+i, 2) . (i, 1-i)^T = (1+i)i + 2(1-i) = 1 - i
      {complexM(1, 2, {1, 1, 2, 0}), complexM(2, 1, {0, 1, 1, -1}), {1, -1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.expect[0] << "," << c.expect[1]);
    Mat fresh(MatrixMultiply(c.a.get(), c.b.get(), nullptr));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->type, MATRIX_TYPE_COMPLEX);
    EXPECT_EQ(elems(fresh.get()), c.expect);
    // The destination starts with values unlike any result, so a product that added to the old
    // contents instead of replacing them would be seen.
    Mat used = complexM(1, 1, {99, -99});
    EXPECT_EQ(MatrixMultiply(c.a.get(), c.b.get(), used.get()), used.get());
    EXPECT_EQ(elems(used.get()), c.expect);
  }
  Mat z = complexM(1, 1, {1, 2});
  // (1+2i) squared is (1 - 4) + 4i. Both parts of the old value are needed for both parts of the
  // new one, so nothing may be overwritten too early.
  MatrixMultiply(z.get(), z.get(), z.get());
  EXPECT_EQ(elems(z.get()), (std::vector<float>{-3, 4}));
}

TEST(matrix, TransposeCopyAndElementWise) {
  Mat a = real(2, 3, {1, 2, 3, 4, 5, 6});
  Mat t(MatrixTranspose(a.get(), nullptr));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rows, 3);
  EXPECT_EQ(t->cols, 2);
  EXPECT_EQ(elems(t.get()), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  Mat sq = real(2, 2, {1, 2, 3, 4});
  // A square matrix may be its own destination: the pair (1,2) and (2,1) changes places, turning 1
  // 2 3 4 into 1 3 2 4.
  EXPECT_EQ(MatrixTranspose(sq.get(), sq.get()), sq.get());
  EXPECT_EQ(elems(sq.get()), (std::vector<float>{1, 3, 2, 4}));
  testing::internal::CaptureStderr();
  // In place is refused for a 2 x 3 matrix, because the result needs 3 x 2.
  EXPECT_EQ(MatrixTranspose(a.get(), a.get()), nullptr);
  testing::internal::GetCapturedStderr();

  Mat b = real(2, 3, {6, 5, 4, 3, 2, 1});
  Mat sum(MatrixAdd(a.get(), b.get(), nullptr));
  EXPECT_EQ(elems(sum.get()), std::vector<float>(6, 7));
  Mat diff(MatrixSubtract(a.get(), b.get(), nullptr));
  EXPECT_EQ(elems(diff.get()), (std::vector<float>{-5, -3, -1, 1, 3, 5}));
  // Overwrites a with the sum, so the checks that need its old values, the transpose and the
  // difference, come before this line.
  EXPECT_EQ(MatrixAdd(a.get(), b.get(), a.get()), a.get());
  EXPECT_EQ(elems(a.get()), std::vector<float>(6, 7));
  Mat half(MatrixScalarMul(b.get(), 0.5f, nullptr));
  EXPECT_EQ(elems(half.get()), (std::vector<float>{3, 2.5, 2, 1.5, 1, 0.5}));

  Mat copy(MatrixCopy(b.get(), nullptr));
  EXPECT_EQ(elems(copy.get()), elems(b.get()));
  Mat zc = complexM(1, 2, {1, 2, 3, 4});
  Mat zcopy(MatrixCopy(zc.get(), nullptr));
  EXPECT_EQ(elems(zcopy.get()), elems(zc.get()));
  // A null source releases the given destination.
  MATRIX *out = MatrixAlloc(2, 2, MATRIX_TYPE_REAL);
  // The destination is held by a raw pointer because the call itself frees it; a Mat would free it
  // a second time. It must not be used after this.
  EXPECT_EQ(MatrixCopy(nullptr, out), nullptr);
}

// Runs the same two mismatches through both functions: operands of 2 x 3 and 3 x 2, then matching
// operands with a 2 x 2 destination. The messages differ only in the function's name and the sign
// between the shapes.
TEST(matrix, ElementWiseShapeMessages) {
  Mat a = real(2, 3, {}), b = real(3, 2, {}), c = real(2, 2, {});
  const struct {
    const char *name;
    MATRIX *(*fn)(const MATRIX *, const MATRIX *, MATRIX *);
    const char *operands, *dest;
  } cases[] = {
      {"add", MatrixAdd, "MatrixAdd: incompatable matrices 2 x 3 + 3 x 2\n",
       "MatrixAdd: incompatable matrices 2 x 3 = 2 x 2\n"},
      {"subtract", MatrixSubtract, "MatrixSubtract: incompatable matrices 2 x 3 - 3 x 2\n",
       "MatrixSubtract: incompatable matrices 2 x 3 = 2 x 2\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.fn(a.get(), b.get(), nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(k.operands), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.fn(a.get(), a.get(), c.get()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(k.dest), std::string::npos);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixScalarMul(a.get(), 2, c.get()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MatrixScalarMul: incompatable matrices 2 x 3 != 2 x 2\n"),
            std::string::npos);
}

TEST(matrix, FillsAndZeroTest) {
  Mat id(MatrixIdentity(3, nullptr));
  EXPECT_EQ(elems(id.get()), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  Mat big = real(3, 4, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5});
  // A given matrix may be larger than the order asked for. It is cleared as a whole and gets ones
  // on the first 2 diagonal places, so (3,3) is 0 as well.
  EXPECT_EQ(MatrixIdentity(2, big.get()), big.get());
  EXPECT_EQ(elems(big.get()), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  testing::internal::CaptureStderr();
  // Order 4 needs four rows and the matrix has three, so the call returns null.
  EXPECT_EQ(MatrixIdentity(4, big.get()), nullptr);
  testing::internal::GetCapturedStderr();

  // The shape arguments count only when there is no destination; the calls with 9, 9 below leave
  // the 2 x 3 shape alone.
  Mat k(MatrixConstVal(2.5f, 2, 3, nullptr));
  EXPECT_EQ(k->rows, 2);
  EXPECT_EQ(elems(k.get()), std::vector<float>(6, 2.5f));
  EXPECT_EQ(MatrixConstVal(-1, 9, 9, k.get()), k.get()); // keeps its own shape
  EXPECT_EQ(elems(k.get()), std::vector<float>(6, -1));
  EXPECT_EQ(MatrixZero(9, 9, k.get()), k.get());
  EXPECT_EQ(elems(k.get()), std::vector<float>(6, 0));
  Mat z(MatrixZero(2, 2, nullptr));
  EXPECT_EQ(elems(z.get()), std::vector<float>(4, 0));
  EXPECT_EQ(MatrixClear(big.get()), big.get());
  EXPECT_EQ(elems(big.get()), std::vector<float>(12, 0));

  // Values of 1e-12 pass as zero while 2e-11 does not, whatever the sign, so the test has a small
  // tolerance and uses the magnitude. A NaN does not make the answer 0.
  const struct {
    std::vector<float> v;
    int zero;
  } cases[] = {
      {{1e-12f, -1e-12f}, 1}, {{0, 2e-11f}, 0}, {{-2e-11f, 0}, 0}, {{NAN, 0}, 1}, {{0, 0}, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v[0] + c.v[1]);
    Mat m = real(1, 2, {c.v[0], c.v[1]});
    EXPECT_EQ(MatrixIsZero(m.get()), c.zero);
  }
  // With no element to object, an empty matrix counts as zero.
  Mat empty(MatrixAlloc(0, 3, MATRIX_TYPE_REAL));
  EXPECT_EQ(MatrixIsZero(empty.get()), 1);
}

TEST(matrix, RegionCopies) {
  Mat src = real(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  Mat dst = real(3, 3, {});
  // The arguments are the source corner, the size and the destination corner. The 2 x 2 block at
  // (2,2) holds 5 6 8 9 and lands at (1,2), filling columns 2 and 3 of rows 1 and 2.
  EXPECT_EQ(MatrixCopyRegion(src.get(), dst.get(), 2, 2, 2, 2, 1, 2), dst.get());
  EXPECT_EQ(elems(dst.get()), (std::vector<float>{0, 5, 6, 0, 8, 9, 0, 0, 0}));
  // Without a destination a new matrix is made that is just as large as the block: columns 2 and 3
  // of rows 1 and 2 give 2 3 5 6.
  Mat block(MatrixCopyRegion(src.get(), nullptr, 1, 2, 2, 2, 1, 1));
  ASSERT_TRUE(block);
  EXPECT_EQ(elems(block.get()), (std::vector<float>{2, 3, 5, 6}));

  // Each row breaks one bound of a 3 x 3 matrix. A 2 x 2 block placed at (3,3) would reach (4,4).
  // Corners count from 1, so 0 and -2 are refused. Three rows from row 2 end at 2 + 3 - 1 = 4,
  // which is the end corner that the message names.
  const struct {
    int row0, col0, nrows, ncols, drow0, dcol0;
    const char *message;
  } bad[] = {
      {1, 1, 2, 2, 3, 3, "MatrixCopyRegion: destination matrix not large enough (2x2)\n"},
      {1, 1, 1, 1, 0, 1, "MatrixCopyRegion: bad destination (0,1)\n"},
      {1, 1, 1, 1, 1, -2, "MatrixCopyRegion: bad destination (1,-2)\n"},
      {2, 2, 3, 1, 1, 1, "MatrixCopyRegion: bad source region (2,2) --> (4,2)\n"},
      {0, 1, 1, 1, 1, 1, "MatrixCopyRegion: bad source region (0,1) --> (0,1)\n"},
      {1, 4, 1, 1, 1, 1, "MatrixCopyRegion: bad source region (1,4) --> (1,4)\n"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.message);
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        MatrixCopyRegion(src.get(), dst.get(), b.row0, b.col0, b.nrows, b.ncols, b.drow0, b.dcol0),
        nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos);
  }
  // The variants for real and imaginary parts apply the same bounds but put their own names in the
  // message. One capture holds the text of both calls.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixCopyRealRegion(src.get(), dst.get(), 1, 1, 2, 2, 3, 3), nullptr);
  EXPECT_EQ(MatrixCopyImagRegion(src.get(), dst.get(), 1, 1, 1, 1, 0, 0), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MatrixCopyRealRegion: destination matrix not large enough (2x2)\n"),
            std::string::npos);
  EXPECT_NE(err.find("MatrixCopyImagRegion: bad destination (0,0)\n"), std::string::npos);
  // A failed copy leaves the destination unchanged.
  EXPECT_EQ(elems(dst.get()), (std::vector<float>{0, 5, 6, 0, 8, 9, 0, 0, 0}));

  // Complex source: parts into a real matrix, whole pairs into a complex one.
  Mat z = complexM(2, 2, {1, -1, 2, -2, 3, -3, 4, -4});
  Mat re = real(2, 2, {}), im = real(2, 2, {});
  // The imaginary parts are the negated real parts, so a mix-up of the two variants would show as
  // a wrong sign.
  MatrixCopyRealRegion(z.get(), re.get(), 1, 1, 2, 2, 1, 1);
  MatrixCopyImagRegion(z.get(), im.get(), 1, 1, 2, 2, 1, 1);
  EXPECT_EQ(elems(re.get()), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(elems(im.get()), (std::vector<float>{-1, -2, -3, -4}));
  Mat zz = complexM(2, 2, {9, 9, 9, 9, 9, 9, 9, 9});
  // Takes row 2 of z as whole pairs, 3-3i and 4-4i, into row 1. The 9s in row 2 show that nothing
  // beyond the block is written.
  MatrixCopyRegion(z.get(), zz.get(), 2, 1, 1, 2, 1, 1);
  EXPECT_EQ(elems(zz.get()), (std::vector<float>{3, -3, 4, -4, 9, 9, 9, 9}));
  MatrixCopyImagRegion(z.get(), zz.get(), 1, 1, 1, 1, 2, 2); // real part kept
  // The pair (2,2) sits at indices 4 and 5. Only index 5, the imaginary part, takes the -1 from
  // z(1,1).
  EXPECT_EQ(zz->rptr[2][4], 9.0f);
  EXPECT_EQ(zz->rptr[2][5], -1.0f);
  testing::internal::CaptureStderr();
  // Whole elements are copied only between matrices of one type, so a real source with a complex
  // destination gives null.
  EXPECT_EQ(MatrixCopyRegion(src.get(), zz.get(), 1, 1, 1, 1, 1, 1), nullptr);
  testing::internal::GetCapturedStderr();

  // Joins the two extracted parts again, which must restore z exactly.
  Mat back(MatrixRealToComplex(re.get(), im.get(), nullptr));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MATRIX_TYPE_COMPLEX);
  EXPECT_EQ(elems(back.get()), elems(z.get()));
}

TEST(matrix, PrintFormats) {
  Mat id(MatrixIdentity(2, nullptr));
  EXPECT_EQ(printed([&](FILE *fp) { EXPECT_EQ(MatrixPrint(fp, id.get()), 0); }),
            " 1.00000   0.00000;\n 0.00000   1.00000;\n");
  Mat z = complexM(1, 2, {1, -2, 0.5f, 0});
  EXPECT_EQ(printed([&](FILE *fp) { MatrixPrint(fp, z.get()); }),
            " 1.000 + -2.000 i   0.500 +  0.000 i;\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixPrint(stdout, nullptr), ERROR_BAD_ARGUMENT);
  // Type 7 is accepted only for an empty matrix, and printing one succeeds because there is no row
  // whose type would matter.
  Mat odd(MatrixAlloc(0, 1, 7));
  EXPECT_EQ(MatrixPrint(stdout, odd.get()), 0);
  // Gives the empty matrix a row after the fact so that printing reaches the unknown type. The
  // table has room for entry 1, since its single entry is rounded up to a 64-byte line.
  odd->rows = 1;
  odd->rptr[1] = odd->data - 1;
  EXPECT_EQ(printed([&](FILE *fp) { EXPECT_EQ(MatrixPrint(fp, odd.get()), ERROR_BAD_ARGUMENT); }),
            "");
  // Puts the row count back to what was allocated before odd is released at the end of the test.
  odd->rows = 0;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MatrixPrint: mat = NULL!"), std::string::npos);
  EXPECT_NE(err.find("MatrixPrint: unknown type 7\n"), std::string::npos);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A null stream brings a message on stderr, but the matrix is still printed, to standard output,
  // and the call succeeds.
  EXPECT_EQ(MatrixPrint(nullptr, id.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " 1.00000   0.00000;\n 0.00000   1.00000;\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MatrixPrint: fp = NULL!"),
            std::string::npos);
}

TEST(matrix, WriteTxt) {
  // mkstemp replaces the six X in place, so the name must be a writable array and not a pointer to
  // a literal.
  char name[] = "/tmp/matrix_txt_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Only the name is needed from here on: MatrixWriteTxt opens the file itself.
  close(fd);
  Mat m = real(2, 2, {1, -2.5f, 1234.5f, 0});
  EXPECT_EQ(MatrixWriteTxt(name, m.get()), 0);
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  // The format has no header, a sign on each number and a space after each element, the last in a
  // row included.
  EXPECT_EQ(ss.str(), "+1.00000 -2.50000 \n+1234.50000 +0.00000 \n");
  unlink(name);

  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixWriteTxt("/nonexistent-dir/m.txt", m.get()), ERROR_NO_SUCH_FILE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MatrixWriteTxt(/nonexistent-dir/m.txt) - file open failed\n"),
            std::string::npos);
  // /dev/full can be opened, but writing to it fails for lack of space. Buffered output may meet
  // that only when it is flushed, so this covers the errors that come after a successful open.
  // Systems without the device skip the check.
  if (access("/dev/full", W_OK) == 0) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(MatrixWriteTxt("/dev/full", m.get()), ERROR_NO_SUCH_FILE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("write failed"), std::string::npos);
  }
}

TEST(matrix, GaussianKernel) {
  // A 5 x 5 matrix with sigma 1. An element depends on its distance from the diagonal: exp(-d*d /
  // 2) / sqrt(2 pi), which is 0.3989 for d = 0 and about 0.0540 for d = 2.
  Mat g(GaussianMatrix(5, 1.0f, 0, nullptr));
  ASSERT_TRUE(g);
  EXPECT_FLOAT_EQ(g->rptr[3][3], 0.39894228f);
  EXPECT_FLOAT_EQ(g->rptr[3][1], float(std::exp(-2.0) / 2.5066283));
  EXPECT_FLOAT_EQ(g->rptr[3][5], g->rptr[3][1]);
  EXPECT_EQ(g->rptr[1][1], g->rptr[3][3]); // row 1 starts with the peak
  EXPECT_EQ(g->rptr[1][2], g->rptr[3][4]);
  EXPECT_EQ(g->rptr[5][1], g->rptr[1][5]);
  for (int i = 1; i <= 5; i++)
    EXPECT_EQ(g->rptr[i][i], g->rptr[3][3]);

  // The normalising sum multiplies every element by the kernel's total.
  Mat n(GaussianMatrix(5, 1.0f, 1, nullptr));
  // Row 3 is the only row that contains the whole kernel, offsets -2 to 2, so the total is summed
  // there. It comes to about 0.991, since the tails are cut off.
  float total = 0;
  for (int k = 1; k <= 5; k++)
    total += g->rptr[3][k];
  for (int i = 1; i <= 5; i++)
    for (int k = 1; k <= 5; k++)
      EXPECT_NEAR(n->rptr[i][k], g->rptr[i][k] * total, 1e-6);

  Mat wrong = real(4, 4, {});
  testing::internal::CaptureStdout();
  EXPECT_EQ(GaussianMatrix(5, 1.0f, 0, wrong.get()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: GaussianMatrix: dimension mismatch\n");
  // For size 0 the given 4 x 4 matrix comes back and its shape is not held against it.
  EXPECT_EQ(GaussianMatrix(0, 1.0f, 0, wrong.get()), wrong.get());
}

TEST(matrix, VectorProducts) {
  // The axes show handedness and sign: x cross y is z, the triple product of x, y, z is 1, and
  // exchanging two of the vectors turns it into -1.
  Mat x = real(3, 1, {1, 0, 0}), y = real(3, 1, {0, 1, 0}), z = real(3, 1, {0, 0, 1});
  Mat w(VectorCrossProduct(x.get(), y.get(), nullptr));
  ASSERT_TRUE(w);
  EXPECT_EQ(elems(w.get()), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(VectorTripleProduct(x.get(), y.get(), z.get()), 1.0f);
  EXPECT_EQ(VectorTripleProduct(y.get(), x.get(), z.get()), -1.0f);

  Mat u = real(3, 1, {1, 2, 3}), v = real(3, 1, {4, 5, 6});
  // 1*4 + 2*5 + 3*6 = 32. This comes before the next call, which overwrites u.
  EXPECT_EQ(VectorDot(u.get(), v.get()), 32.0f);
  // The second component, 3*4 - 1*6 = 6, still needs the old first element 1. If the new -3 were
  // already stored there, it would come out as 12 + 18 = 30.
  EXPECT_EQ(VectorCrossProduct(u.get(), v.get(), u.get()), u.get()); // w may be u
  EXPECT_EQ(elems(u.get()), (std::vector<float>{-3, 6, -3}));

  // A vector of two elements is refused in either position. The functions that return a number
  // give 0 where the cross product gives null.
  Mat short2 = real(2, 1, {1, 2});
  testing::internal::CaptureStderr();
  EXPECT_EQ(VectorCrossProduct(short2.get(), v.get(), nullptr), nullptr);
  EXPECT_EQ(VectorCrossProduct(v.get(), short2.get(), nullptr), nullptr);
  EXPECT_EQ(VectorTripleProduct(short2.get(), v.get(), v.get()), 0.0f);
  EXPECT_EQ(VectorDot(v.get(), short2.get()), 0.0f);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("VectorCrossProduct: must be 3-vectors"),
            std::string::npos);
  // The sum over a first vector without rows is empty, hence 0.
  Mat none(MatrixAlloc(0, 1, MATRIX_TYPE_REAL));
  EXPECT_EQ(VectorDot(none.get(), v.get()), 0.0f);
}

TEST(matrix, XYZNormalizeAndApproximateAngle) {
  // The zero vector has no direction; its length is reported as 0 and the x axis stands in as the
  // unit vector, so nothing is divided by zero. The second case is 3, 0, 4 with length 5, giving
  // 0.6, 0, 0.8.
  const struct {
    float x, y, z, length;
    XYZ unit;
  } cases[] = {{0, 0, 0, 0, {1, 0, 0}}, {3, 0, 4, 5, {0.6f, 0, 0.8f}}, {0, -2, 0, 2, {0, -1, 0}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    // Both outputs start with values that no case expects, so one that is never written is
    // noticed.
    XYZ out{9, 9, 9};
    float len = -1;
    XYZ_NORMALIZED_LOAD(&out, &len, c.x, c.y, c.z);
    EXPECT_EQ(len, c.length);
    EXPECT_FLOAT_EQ(out.x, c.unit.x);
    EXPECT_FLOAT_EQ(out.y, c.unit.y);
    EXPECT_FLOAT_EQ(out.z, c.unit.z);
  }
  const XYZ ux{1, 0, 0};
  // The last argument is the length of the second vector, which need not be 1: for (-2, 0, 0) with
  // length 2 the cosine is -2 / 2 = -1 and the angle is pi.
  EXPECT_FLOAT_EQ(XYZApproxAngle_knownLength(&ux, 0, 1, 0, 1), float(M_PI / 2));
  EXPECT_EQ(XYZApproxAngle_knownLength(&ux, 1, 0, 0, 1), 0.0f);
  EXPECT_FLOAT_EQ(XYZApproxAngle_knownLength(&ux, -2, 0, 0, 2), float(M_PI));
  // A known length a little short still gives a cosine of at most 1.
  EXPECT_EQ(XYZApproxAngle_knownLength(&ux, 1, 0, 0, 0.9f), 0.0f);
  // Small angles: sqrt(2 (1 - cos)) is close to the angle itself.
  const float a = 0.01f;
  // For a = 0.01, 1 - cos(a) is about 0.00005 and sqrt(2 * 0.00005) = 0.01. The tolerance is wide
  // because a float cosine so close to 1 leaves few digits in the difference.
  EXPECT_NEAR(XYZApproxAngle_knownLength(&ux, std::cos(a), std::sin(a), 0, 1), a, 1e-4);
}

// ---------------------------------------------------------------- numerics

namespace {

// A well-conditioned n x n matrix (diagonally dominant, no symmetry).
Mat testMatrix(int n) {
  // Off the diagonal the values lie between -2 and 2, and the diagonal holds n + r. For n = 3,
  // (1,1) is 4, (1,2) is 13 % 5 - 2 = 1 and (2,1) is 17 % 5 - 2 = 0, so a transposed result would
  // not go unnoticed.
  Mat m(MatrixAlloc(n, n, MATRIX_TYPE_REAL));
  for (int r = 1; r <= n; r++)
    for (int c = 1; c <= n; c++)
      m->rptr[r][c] = r == c ? float(n + r) : float((r * 7 + c * 3) % 5) - 2.0f;
  return m;
}

// Indexes one float per column, so it suits real matrices only. The tolerance is absolute.
void expectIdentity(const MATRIX *p, float tol) {
  for (int r = 1; r <= p->rows; r++)
    for (int c = 1; c <= p->cols; c++)
      EXPECT_NEAR(p->rptr[r][c], r == c ? 1 : 0, tol);
}

} // namespace

// Checks the product in both orders for orders 1 to 8. Writing into a given matrix must yield
// exactly the same floats as a newly made one, hence the comparison without tolerance.
TEST(matrix, InverseTimesMatrixIsIdentity) {
  for (int n = 1; n <= 8; n++) {
    SCOPED_TRACE(n);
    Mat m = testMatrix(n);
    Mat before(MatrixCopy(m.get(), nullptr));
    Mat inv(MatrixInverse(m.get(), nullptr));
    ASSERT_TRUE(inv);
    EXPECT_EQ(elems(m.get()), elems(before.get())); // the input is untouched
    Mat left(MatrixMultiply(inv.get(), m.get(), nullptr));
    Mat right(MatrixMultiply(m.get(), inv.get(), nullptr));
    expectIdentity(left.get(), 1e-5f);
    expectIdentity(right.get(), 1e-5f);
    Mat given = real(n, n, {});
    EXPECT_EQ(MatrixInverse(m.get(), given.get()), given.get());
    EXPECT_EQ(elems(given.get()), elems(inv.get()));
  }
  // 1/2 and 1/4 are exact in float, so this result can be compared exactly.
  Mat d = real(2, 2, {2, 0, 0, 4});
  Mat di(MatrixInverse(d.get(), nullptr));
  EXPECT_EQ(elems(di.get()), (std::vector<float>{0.5f, 0, 0, 0.25f}));
}

TEST(matrix, InverseRefusals) {
  // The causes differ: a determinant of 1*4 - 2*2 = 0, a result of 1e39 above the largest float of
  // about 3.4e38, a second row that is twice the first, and a NaN.
  const struct {
    int n;
    std::vector<float> v;
  } cases[] = {
      {2, {1, 2, 2, 4}}, // determinant 0
      {1, {1e-39f}},     // the inverse overflows the float range
      {3, {1, 2, 3, 2, 4, 6, 1, 1, 1}},
      {2, {NAN, 1, 1, 1}}, // a NaN determinant is not refused, the NaN result is
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v[0]);
    Mat m = real(c.n, c.n, c.v);
    EXPECT_EQ(MatrixInverse(m.get(), nullptr), nullptr);
  }
  // A tiny determinant alone is no reason to refuse: 1e-30 has the inverse 1e30, which a float can
  // hold.
  Mat tiny = real(1, 1, {1e-30f});
  Mat big(MatrixInverse(tiny.get(), nullptr));
  ASSERT_TRUE(big);
  EXPECT_FLOAT_EQ(big->rptr[1][1], 1e30f);

  Mat rect = real(2, 3, {});
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixInverse(rect.get(), nullptr), nullptr);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("MatrixInverse: matrix (2 x 3) is not square\n"),
      std::string::npos);
  // The operand is fine here, but a 2 x 2 destination cannot take a 3 x 3 inverse.
  Mat sq = testMatrix(3), wrong = real(2, 2, {});
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixInverse(sq.get(), wrong.get()), nullptr);
  testing::internal::GetCapturedStderr();

  // Unlike the refusals above, a null input ends the process, so it is tried in a child.
  EXPECT_EXIT(MatrixInverse(nullptr, nullptr), testing::ExitedWithCode(252),
              "MatrixInverse: NULL input matrix!");
}

TEST(matrix, ComplexInverse) {
  // The inverse of 2i is -i/2: the real part at index 2 is 0 and the imaginary part at index 3 is
  // -0.5.
  Mat z = complexM(1, 1, {0, 2});
  Mat zi(MatrixInverse(z.get(), nullptr));
  ASSERT_TRUE(zi);
  EXPECT_EQ(zi->type, MATRIX_TYPE_COMPLEX);
  EXPECT_NEAR(zi->rptr[1][2], 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(zi->rptr[1][3], -0.5f);

  Mat m = complexM(3, 3, {4, 1, 1, -1, 0, 2, 0, 0, 5, 0, 1, 1, 2, -2, 0, 1, 6, 3});
  Mat inv(MatrixInverse(m.get(), nullptr));
  ASSERT_TRUE(inv);
  // The product must be the complex identity, with ones in the real parts on the diagonal and
  // zeros in all imaginary parts.
  Mat p(MatrixMultiply(m.get(), inv.get(), nullptr));
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 3; c++) {
      EXPECT_NEAR(p->rptr[r][2 * c], r == c ? 1 : 0, 1e-5);
      EXPECT_NEAR(p->rptr[r][2 * c + 1], 0, 1e-5);
    }
  Mat singular = complexM(1, 1, {0, 0});
  EXPECT_EQ(MatrixInverse(singular.get(), nullptr), nullptr);
}

// The zero matrix is refused with null instead of yielding a zero pseudo-inverse.
TEST(matrix, PseudoInverse) {
  Mat zero = real(3, 2, {});
  EXPECT_EQ(MatrixSVDInverse(zero.get(), nullptr), nullptr);

  // The singular values are 1 and 1e-6. The small one is treated as zero, so (2,2) of the result
  // is 0 and not 1e6 as in a true inverse.
  Mat d = real(2, 2, {1, 0, 0, 1e-6f});
  Mat di(MatrixSVDInverse(d.get(), nullptr));
  ASSERT_TRUE(di);
  EXPECT_NEAR(di->rptr[1][1], 1, 1e-6);
  EXPECT_NEAR(di->rptr[1][2], 0, 1e-6);
  EXPECT_NEAR(di->rptr[2][1], 0, 1e-6);
  EXPECT_EQ(di->rptr[2][2], 0.0f);

  // A full-rank tall matrix: pinv(A) A = I, and A pinv(A) A = A.
  Mat a = real(5, 3, {1, 2, 0, 0, 1, 1, 3, 0, 1, 1, 1, 1, 2, -1, 4});
  Mat pi(MatrixSVDInverse(a.get(), nullptr));
  ASSERT_TRUE(pi);
  // The pseudo-inverse of a 5 x 3 matrix is 3 x 5. Only the product with the pseudo-inverse on the
  // left is an identity, because the rank is 3.
  EXPECT_EQ(pi->rows, 3);
  EXPECT_EQ(pi->cols, 5);
  Mat id(MatrixMultiply(pi.get(), a.get(), nullptr));
  expectIdentity(id.get(), 1e-5f);
  // Rank-deficient: the third column repeats the first.
  Mat r = real(4, 3, {1, 2, 1, 3, 0, 3, 2, 1, 2, 0, 4, 0});
  Mat ri(MatrixSVDInverse(r.get(), nullptr));
  ASSERT_TRUE(ri);
  // With rank 2 neither product is an identity, so the test uses the property that holds for any
  // rank: A pinv(A) A gives A back.
  Mat ar(MatrixMultiply(r.get(), ri.get(), nullptr));
  Mat ara(MatrixMultiply(ar.get(), r.get(), nullptr));
  for (size_t i = 0; i < 12; i++)
    EXPECT_NEAR(ara->data[i], r->data[i], 1e-4);
  // A square matrix's pseudo-inverse is its inverse.
  Mat s = testMatrix(4);
  Mat si(MatrixSVDInverse(s.get(), nullptr)), inv(MatrixInverse(s.get(), nullptr));
  for (size_t i = 0; i < 16; i++)
    EXPECT_NEAR(si->data[i], inv->data[i], 1e-5);
}

// ---------------------------------------------------------------- files

namespace {

// Returns a temporary file positioned at its first byte, ready for a reader. The caller closes it,
// which also deletes it.
FILE *fileWith(const std::string &bytes) {
  FILE *fp = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), fp);
  rewind(fp);
  return fp;
}

// Appends the bytes of a value from last to first. On a little-endian host this gives big-endian
// order: the int32 value 1 is stored as 01 00 00 00 and written as 00 00 00 01.
void putBE(std::string &b, const void *v, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(v);
  for (size_t i = 0; i < n; i++)
    b.push_back(char(p[n - 1 - i]));
}

// Binary matrix file bytes: big-endian int32 header and float64 elements.
std::string binaryMatrix(int type, int rows, int cols, std::vector<double> v) {
  // The length of v is not checked against the shape, which lets tests build files that are too
  // short or have impossible headers. The header takes 12 bytes and each element 8.
  std::string b;
  for (int32_t h : {type, rows, cols})
    putBE(b, &h, 4);
  for (double d : v)
    putBE(b, &d, 8);
  return b;
}

} // namespace

TEST(matrix, TextFileRoundTrip) {
  Mat m = real(2, 3, {1, -2.5f, 0.125f, 1e3f, -0.000001f, 7});
  // Six decimals are enough to restore these values exactly, -0.000001 included, so the matrix
  // read back can be compared without tolerance. The first line holds type, rows and columns.
  const std::string text =
      printed([&](FILE *fp) { EXPECT_EQ(MatrixAsciiWriteInto(fp, m.get()), 0); });
  EXPECT_EQ(text,
            "1 2 3\n+1.000000  -2.500000  +0.125000  \n+1000.000000  -0.000001  +7.000000  \n");
  FILE *fp = fileWith(text);
  Mat back(MatrixAsciiReadFrom(fp, nullptr));
  fclose(fp);
  ASSERT_TRUE(back);
  EXPECT_EQ(elems(back.get()), elems(m.get()));

  Mat z = complexM(2, 1, {1, -1, 0.5f, 2});
  const std::string ztext = printed([&](FILE *f) { MatrixAsciiWriteInto(f, z.get()); });
  EXPECT_EQ(ztext, "2 2 1\n+1.000000 -1.000000   \n+0.500000 +2.000000   \n");
  fp = fileWith(ztext);
  // Reads into a matrix of the right type and shape and must return that same matrix, not a new
  // one.
  Mat zback = complexM(2, 1, {});
  EXPECT_EQ(MatrixAsciiReadFrom(fp, zback.get()), zback.get());
  fclose(fp);
  EXPECT_EQ(elems(zback.get()), elems(z.get()));
}

TEST(matrix, TextReaderLayoutAndErrors) {
  // Comment and blank lines may come before the header, and the elements may be broken into lines
  // anywhere; only their order counts.
  for (const char *text :
       {"# comment\n\n1 2 2\n1 2 3 4\n", "1 2 2\n1 2\n3 4\n", "1 2 2\n1\n2 3\n 4"}) {
    SCOPED_TRACE(text);
    FILE *fp = fileWith(text);
    Mat m(MatrixAsciiReadFrom(fp, nullptr));
    fclose(fp);
    ASSERT_TRUE(m);
    EXPECT_EQ(elems(m.get()), (std::vector<float>{1, 2, 3, 4}));
  }

  // With a destination the header is compared with it first. The file says 4 x 4, so the given 3 x
  // 3 matrix comes back with its 9s untouched and a message on stderr.
  Mat given = real(3, 3, {9, 9, 9, 9, 9, 9, 9, 9, 9});
  FILE *fp = fileWith("1 4 4\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixAsciiReadFrom(fp, given.get()), given.get());
  fclose(fp);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MatrixAsciiReadFrom: specified matrix does not match file"),
            std::string::npos);
  EXPECT_EQ(elems(given.get()), std::vector<float>(9, 9));

  // The blanks after 1 2 3 keep the file long enough for four elements, so the missing one is met
  // while scanning (2, 2) and not by the size check. Type 3 gets past the header but fails at the
  // allocation.
  const struct {
    const char *text, *message;
  } bad[] = {
      {"", "MatrixAsciiReadFrom: could not scanf parms"},
      {"1 2\n", "MatrixAsciiReadFrom: could not scanf parms"},
      {"matrix\n", "MatrixAsciiReadFrom: could not scanf parms"},
      {"1 2 2\n1 2\nx 4\n", "MatrixAsciiReadFrom: could not scan element (2, 1)"},
      {"1 2 2\n1 2 3       \n", "MatrixAsciiReadFrom: could not scan element (2, 2)"},
      {"3 1 1\n5\n", "MatrixAsciiReadFrom: could not allocate matrix"},
      {"1 100000 100000\n1 2 3\n", "does not fit in the rest of the file"},
      {"1 -2 2\n1 2 3\n", "does not fit in the rest of the file"},
      // Empty shapes, and a huge count beside an empty one: each count is
      // bounded by itself, so no row table is allocated for them.
      {"1 2000000000 0\n", "does not fit in the rest of the file"},
      {"1 0 2000000000\n", "does not fit in the rest of the file"},
      {"1 0 0\n", "does not fit in the rest of the file"},
      {"2 3 0\n1 2 3\n", "does not fit in the rest of the file"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.text);
    fp = fileWith(b.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MatrixAsciiReadFrom(fp, nullptr), nullptr);
    fclose(fp);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos);
    EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
  }
}

TEST(matrix, BinaryReader) {
  FILE *fp = fileWith(binaryMatrix(1, 1, 2, {1.5, -2}));
  Mat m(MatrixReadFrom(fp, nullptr));
  fclose(fp);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MATRIX_TYPE_REAL);
  EXPECT_EQ(m->rows, 1);
  EXPECT_EQ(m->cols, 2);
  EXPECT_EQ(elems(m.get()), (std::vector<float>{1.5f, -2}));

  // The elements are doubles in the file and floats in the matrix, so 0.1 is narrowed to 0.1f.
  fp = fileWith(binaryMatrix(2, 2, 1, {1, 2, 3, 0.1}));
  Mat z(MatrixReadFrom(fp, nullptr));
  fclose(fp);
  ASSERT_TRUE(z);
  EXPECT_EQ(elems(z.get()), (std::vector<float>{1, 2, 3, 0.1f}));

  Mat given = real(2, 2, {5, 5, 5, 5});
  fp = fileWith(binaryMatrix(1, 1, 2, {1.5, -2}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixReadFrom(fp, given.get()), given.get());
  fclose(fp);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MatrixReadFrom: specified matrix does not match file"),
            std::string::npos);
  EXPECT_EQ(elems(given.get()), std::vector<float>(4, 5));

  // A given matrix reads what is there; each missing value is reported.
  fp = fileWith(binaryMatrix(1, 2, 2, {1, 2, 3}));
  testing::internal::CaptureStderr();
  // The header announces four values and only three follow. With a given matrix the read goes
  // ahead; the same file without one is refused in the table below.
  EXPECT_EQ(MatrixReadFrom(fp, given.get()), given.get());
  fclose(fp);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("freadDouble: fread failed"),
            std::string::npos);
  EXPECT_EQ((std::vector<float>(given->data, given->data + 3)), (std::vector<float>{1, 2, 3}));

  // Cutting to 10 bytes leaves the 12-byte header incomplete. Three doubles are 24 bytes where a 2
  // x 2 matrix needs 32. The shape 2^30 x 2^30 needs 2^63 bytes, too many for a signed 64-bit
  // count, so its size must be judged without overflow. A huge count beside a 0 has a product of 0
  // but is still refused.
  const struct {
    std::string bytes;
    const char *message;
  } bad[] = {
      {binaryMatrix(3, 1, 1, {1}), "MatrixReadFrom: could not allocate matrix"},
      {binaryMatrix(1, 1, 2, {1.5, -2}).substr(0, 10), "MatrixReadFrom: could not read the header"},
      {binaryMatrix(1, 2, 2, {1, 2, 3}), "does not fit in the rest of the file"},
      {binaryMatrix(1, 1 << 30, 1 << 30, {}), "does not fit in the rest of the file"},
      {binaryMatrix(2, -1, 4, {}), "does not fit in the rest of the file"},
      {binaryMatrix(1, 0x7FFFFFFF, 0, {}), "does not fit in the rest of the file"},
      {binaryMatrix(1, 0, 0x7FFFFFFF, {}), "does not fit in the rest of the file"},
      {binaryMatrix(1, 0, 0, {}), "does not fit in the rest of the file"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.message);
    fp = fileWith(b.bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MatrixReadFrom(fp, nullptr), nullptr);
    fclose(fp);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(b.message), std::string::npos);
  }
}

// The older allocator's fallback writes the zeros into its temporary file.
TEST(matrix, OlderAllocatorMapsATemporaryFileWhenMemoryIsShort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not honour a data limit";
#else
  // The child must start afresh so that the variable is read by its first allocation, which here
  // is also the one that the limit makes fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The matrix needs 2048 * 2048 * 2 * 4 bytes against 16 MB of headroom. Its last float is the
  // imaginary part in column 2048, index 2 * 2048 + 1 = 4097, and must read as zero before
  // anything is written. The row table must not follow the header at 64 bytes, as it does in the
  // standard block.
  EXPECT_EXIT(
      {
        setenv("KORTIQ_MatrixAlloc_old", "1", 1);
        testing::internal::CaptureStdout();
        const int64_t kb = vmDataKb();
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = rlim_t(kb + 16 * 1024) * 1024;
        if (kb < 0 || setrlimit(RLIMIT_DATA, &lim) != 0)
          exit(2);
        MATRIX *m = MatrixAlloc(2048, 2048, MATRIX_TYPE_COMPLEX); // 32 MB
        const std::string out = testing::internal::GetCapturedStdout();
        bool ok = m && m->backingFile && out == "MatrixAlloc(2048, 2048): Using mmap'd tmpfile\n" &&
                  m->rptr[2048][4097] == 0.0f && m->rptr[1][0] == 0.0f &&
                  addr(m->rptr) != addr(m) + 64; // a separate row table
        if (ok) {
          // Writes the last float through the row table and reads it back through data, which
          // shows that the separate table points into the mapping.
          m->rptr[2048][4097] = 3.0f;
          ok = m->data[2LL * 2048 * 2048 - 1] == 3.0f;
        }
        MatrixFree(&m);
        fprintf(stderr, ok ? "mapped\n" : "not mapped: %s\n", out.c_str());
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^mapped\n$");
#endif
}
