#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "log.h"
#include "matrix.h"

namespace {

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Fills every element (and the spare float before the first row) so that a
// sanitizer sees any write outside the allocation.
void touchAll(MATRIX *m) {
  m->rptr[1][0] = 9.0f;
  const int per = m->type == MATRIX_TYPE_COMPLEX ? 2 : 1;
  for (int r = 1; r <= m->rows; r++)
    for (int c = 1; c <= m->cols * per; c++) m->rptr[r][per == 2 ? c + 1 : c] = float(r * 100 + c);
}

bool allZero(const MATRIX *m) {
  const int per = m->type == MATRIX_TYPE_COMPLEX ? 2 : 1;
  for (int64_t i = 0; i < int64_t(m->rows) * m->cols * per; i++)
    if (m->data[i] != 0.0f) return false;
  return true;
}

int64_t vmDataKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmData:") {
      int64_t kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

// The standard block: record line, row table in whole lines, then 2 spare
// floats and the elements, all 64-byte aligned and zeroed.
TEST(matrix, StandardLayoutOfA4x4) {
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(addr(m) % 64, 0u);
  EXPECT_EQ(m->rows, 4);
  EXPECT_EQ(m->cols, 4);
  EXPECT_EQ(m->type, MATRIX_TYPE_REAL);
  EXPECT_EQ(m->fromBuffer, 0);
  EXPECT_EQ(m->backingFile, nullptr);
  EXPECT_EQ(addr(m->rptr), addr(m) + 64);
  EXPECT_EQ(addr(m->data), addr(m) + 128 + 8);  // header 128 bytes
  EXPECT_EQ(m->rptr[0], nullptr);
  EXPECT_EQ(&m->rptr[2][1], m->data + 4);
  EXPECT_EQ(&m->rptr[1][1], m->data);
  EXPECT_EQ(&m->rptr[4][4], m->data + 15);
  EXPECT_TRUE(allZero(m));
  EXPECT_EQ(m->rptr[1][0], 0.0f);
  touchAll(m);
  EXPECT_EQ(m->data[5], 202.0f);
  EXPECT_EQ(MatrixFree(&m), 0);
  EXPECT_EQ(m, nullptr);
}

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
  const struct {
    int rows, cols, type;
    bool fits;
  } cases[] = {
      {3, 3, MATRIX_TYPE_REAL, true},     {3, 4, MATRIX_TYPE_REAL, true},
      {4, 3, MATRIX_TYPE_REAL, true},     {7, 1, MATRIX_TYPE_REAL, true},
      {3, 1, MATRIX_TYPE_REAL, true},     {2, 3, MATRIX_TYPE_COMPLEX, true},
      {4, 4, MATRIX_TYPE_REAL, false},    {8, 1, MATRIX_TYPE_REAL, false},
      {1, 15, MATRIX_TYPE_REAL, false},   {1, 7, MATRIX_TYPE_COMPLEX, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " type " << c.type);
    MatrixBuffer buf;
    memset(&buf, 0x5a, sizeof buf);
    MATRIX *m = MatrixAlloc2(c.rows, c.cols, c.type, &buf);
    ASSERT_NE(m, nullptr);
    const bool inBuffer = addr(m) == addr(&buf);
    EXPECT_EQ(inBuffer, c.fits);
    EXPECT_EQ(m->fromBuffer, c.fits ? 1 : 0);
    EXPECT_TRUE(allZero(m));
    touchAll(m);
    EXPECT_EQ(MatrixFree(&m), 0);
    EXPECT_EQ(m, nullptr);
  }
  MATRIX *m = MatrixAlloc2(3, 3, MATRIX_TYPE_REAL, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fromBuffer, 0);
  MatrixFree(&m);
}

TEST(matrix, UnknownTypeAndEmptyShapes) {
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
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->rows, 0);
  EXPECT_EQ(m->cols, 5);
  EXPECT_EQ(m->type, 7);
  MatrixFree(&m);

  m = MatrixAlloc(3, 0, MATRIX_TYPE_REAL);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->rptr[3], m->data - 1);
  MatrixFree(&m);

  testing::internal::CaptureStderr();
  EXPECT_EQ(MatrixAlloc(-1, 4, MATRIX_TYPE_REAL), nullptr);
  EXPECT_EQ(MatrixAlloc(4, -1, MATRIX_TYPE_REAL), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(matrix, FreeNullsThePointerAndRejectsANullAddress) {
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(MatrixFree(nullptr), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: MatrixFree: NULL pmat POINTER!\n\n");
  MATRIX *none = nullptr;
  EXPECT_EQ(MatrixFree(&none), 0);
  EXPECT_EQ(none, nullptr);
}

// Small matrices are made and dropped inside parallel loops.
TEST(matrix, ParallelAllocationAndFree) {
  int bad = 0;
#pragma omp parallel for reduction(+ : bad)
  for (int i = 0; i < 2000; i++) {
    MatrixBuffer buf;
    MATRIX *a = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
    MATRIX *b = MatrixAlloc2(3, 1, MATRIX_TYPE_REAL, &buf);
    a->rptr[4][4] = float(i);
    b->rptr[3][1] = float(i);
    if (a->data[15] != float(i) || b->data[2] != float(i) || !b->fromBuffer) bad++;
    MatrixFree(&a);
    MatrixFree(&b);
    if (a || b) bad++;
  }
  EXPECT_EQ(bad, 0);
}

// The allocator choice is read once, in a fresh process: these run in a
// re-executed child so that no earlier allocation has fixed it.
TEST(matrix, OlderAllocatorChosenByEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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

// When the heap refuses the block, the elements live in a shared mapping of
// an anonymous temporary file. A data-segment limit makes the heap refuse
// (private mappings count against it, shared file mappings do not).
TEST(matrix, MappedTemporaryFileWhenMemoryIsShort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not honour a data limit";
#else
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        const int64_t kb = vmDataKb();
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = rlim_t(kb + 16 * 1024) * 1024;
        if (kb < 0 || setrlimit(RLIMIT_DATA, &lim) != 0) {
          fprintf(stderr, "no limit\n");
          exit(2);
        }
        MATRIX *m = MatrixAlloc(4096, 4096, MATRIX_TYPE_REAL);  // 64 MB
        const std::string out = testing::internal::GetCapturedStdout();
        bool ok = m && m->backingFile && out == "MatrixAlloc(4096, 4096): Using mmap'd tmpfile\n" &&
                  m->rptr[1][1] == 0.0f && m->rptr[4096][4096] == 0.0f && addr(m) % 64 == 0;
        if (ok) {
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
