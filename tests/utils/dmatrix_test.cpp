/*
 * Checks allocation, copying, shape comparison and freeing of double matrices, including the exact
 * text printed on failure. Each test allocates its matrices and releases them through DMatrixFree,
 * which also clears the caller's pointer. Messages are caught from stdout or, for shape checks,
 * from a temporary file.
 */
#include <gtest/gtest.h>

#include <string>

#include "dmatrix.h"

TEST(dmatrix, AllocAddressingAndTypes) {
  DMATRIX *m = DMatrixAlloc(3, 4, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, 1);
  EXPECT_EQ(m->rows, 3);
  EXPECT_EQ(m->cols, 4);
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 4; c++) {
      // Indices start at 1 over one contiguous row-major block: with 4 columns, rptr[2][3] is data
      // + 4 + 2.
      EXPECT_EQ(&m->rptr[r][c], m->data + (r - 1) * 4 + (c - 1));
      EXPECT_EQ(m->rptr[r][c], 0.0);
    }
  m->rptr[1][0] = 1; // the spare doubles ahead of the elements
  EXPECT_EQ(DMatrixFree(&m), 0);
  EXPECT_EQ(m, nullptr);

  const struct {
    int type;
    const char *message;
  } bad[] = {{2, "ERROR: DMatrixAlloc(): complex types not supported\n"},
             {5, "ERROR: DMatrixAlloc(): types 5 not recognized\n"},
             {0, "ERROR: DMatrixAlloc(): types 0 not recognized\n"}};
  for (const auto &b : bad) {
    SCOPED_TRACE(b.type);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DMatrixAlloc(2, 2, b.type), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), b.message);
  }
}

TEST(dmatrix, CopyAndShapeChecks) {
  DMATRIX *a = DMatrixAlloc(2, 3, 1);
  // The 1e-12 is lost if a value such as 0.1 passes through float, so exact equality proves a copy
  // in double.
  for (int i = 0; i < 6; i++)
    a->data[i] = 0.1 * i + 1e-12;
  DMATRIX *b = DMatrixCopy(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(b->data[i], a->data[i]);

  DMATRIX *c = DMatrixAlloc(3, 3, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(DMatrixCopy(a, c), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind at position 0 is a prefix test; what follows "break " is left open except for the final
  // newline.
  EXPECT_EQ(out.rfind("ERROR: DMatrixCopy():  rows mismatch 2, 3\nbreak ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  // a's first element is 1e-12, so a zero here shows that the refused copy did not begin.
  EXPECT_EQ(c->rptr[1][1], 0.0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(DMatrixCopy(nullptr, c), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: DMatrixCopy(): msrc is NULL\n");

  DMATRIX *d = DMatrixAlloc(3, 2, 1);
  const struct {
    const DMATRIX *m1, *m2;
    int kind, fails;
    // Kind 1 compares rows, 2 columns, 3 both with rows reported first, and 4 the inner sizes of a
    // product: 2x3 times 3x2 passes, 2x3 times 2x3 fails.
    const char *line;
  } checks[] = {
      {nullptr, a, 3, 1, "ERROR: p matrix 1 is NULL\n"},
      {a, nullptr, 3, 1, "ERROR: p matrix 2 is NULL\n"},
      {a, c, 1, 1, "ERROR: p rows mismatch 2, 3\n"},
      {a, c, 2, 0, ""},
      {a, d, 2, 1, "ERROR: p cols mismatch 3, 2\n"},
      {a, d, 3, 1, "ERROR: p rows mismatch 2, 3\n"},
      {a, b, 3, 0, ""},
      {a, d, 4, 0, ""},
      {a, b, 4, 1, "ERROR: p cols of m1 mismatch rows of m2 3, 2\n"},
  };
  for (const auto &k : checks) {
    SCOPED_TRACE(k.line);
    FILE *fp = tmpfile();
    EXPECT_EQ(DMatrixCheckDims(k.m1, k.m2, k.kind, fp, "p"), k.fails);
    rewind(fp);
    char buf[512] = {0};
    fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    const std::string text = buf;
    // An empty expected line matches anything here, so passing cases are checked for no output
    // below.
    EXPECT_EQ(text.substr(0, std::string(k.line).size()), k.line);
    if (k.fails)
      EXPECT_NE(text.find("break "), std::string::npos);
    else
      EXPECT_EQ(text, "");
  }
  for (DMATRIX **p : {&a, &b, &c, &d})
    DMatrixFree(p);
  EXPECT_EQ(DMatrixFree(nullptr), -4);
}
