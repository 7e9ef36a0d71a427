/*
 * Checks matrix inversion, determinants and singular value decomposition on small matrices whose
 * answers are known by hand or follow from a defining identity. Each test builds its matrices from
 * flat lists of floats, calls the routine and compares the result, read through the 1-based rptr
 * rows where single elements matter. For the inverse and the decomposition a refusal shows as the
 * return code -4.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "matrix.h"
#include "numerics.h"

namespace {

struct MatrixDeleter {
  void operator()(MATRIX *m) const { MatrixFree(&m); }
};
using Mat = std::unique_ptr<MATRIX, MatrixDeleter>;

// Fills row by row, so {1, 2, 3, 4, 5, 6} as 2 x 3 has 6 at rptr[2][3]. The list must not be
// longer than rows * cols, and an empty one writes nothing.
Mat real(int rows, int cols, std::vector<float> v) {
  Mat m(MatrixAlloc(rows, cols, MATRIX_TYPE_REAL));
  std::copy(v.begin(), v.end(), m->data);
  return m;
}

} // namespace

// The closed-form path (up to 4x4) and the QR path (above) both refuse only
// an exactly zero determinant and leave the input alone.
TEST(numerics, LUInverseRefusesAZeroDeterminant) {
  // Singular by, in turn, a zero, a doubled row, a doubled row again, a zero row and a zero first
  // column. The 5 x 5 one takes the path for sizes above 4.
  const struct {
    int n;
    std::vector<float> v;
  } singular[] = {
      {1, {0}},
      {2, {1, 2, 2, 4}},
      {3, {1, 2, 3, 2, 4, 6, 1, 1, 1}},
      {4, {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 1, 1, 1, 1}},
      {5, {0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9, 1, 2, 3, 0, 4, 5, 6, 7, 0, 8, 9, 1, 2}},
  };
  for (const auto &c : singular) {
    SCOPED_TRACE(c.n);
    Mat m = real(c.n, c.n, c.v), out = real(c.n, c.n, {});
    EXPECT_EQ(OpenLUMatrixInverse(m.get(), out.get()), -4);
    EXPECT_EQ(std::vector<float>(m->data, m->data + c.n * c.n), c.v);
  }
  // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is (6, -7, -2, 4) / 10.
  Mat a = real(2, 2, {4, 7, 2, 6}), out = real(2, 2, {});
  ASSERT_EQ(OpenLUMatrixInverse(a.get(), out.get()), 0);
  EXPECT_FLOAT_EQ(out->rptr[1][1], 0.6f);
  EXPECT_FLOAT_EQ(out->rptr[1][2], -0.7f);
  EXPECT_FLOAT_EQ(out->rptr[2][1], -0.2f);
  EXPECT_FLOAT_EQ(out->rptr[2][2], 0.4f);
  Mat wrong = real(3, 3, {});
  EXPECT_EQ(OpenLUMatrixInverse(a.get(), wrong.get()), -4);
}

TEST(numerics, DeterminantsOfKnownMatrices) {
  // A swap of two rows gives the -2, and the triangular matrices give the product of their
  // diagonal, such as 2^6 = 64.
  const struct {
    int n;
    std::vector<float> v;
    float det;
  } cases[] = {
      {1, {-3}, -3},
      {2, {4, 7, 2, 6}, 10},
      {3, {2, 0, 1, 1, 3, 2, 1, 1, 2}, 6},
      {4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 1},
      {4, {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2}, -2},
      {5, {1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 5}, 120},
      {6,
       {2, 1, 1, 1, 1, 1, 0, 2, 1, 1, 1, 1, 0, 0, 2, 1, 1, 1,
        0, 0, 0, 2, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 2},
       64},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    Mat m = real(c.n, c.n, c.v);
    EXPECT_NEAR(OpenMatrixDeterminant(m.get()), c.det, 1e-4 * std::fabs(c.det));
    EXPECT_NEAR(MatrixDeterminant(m.get()), c.det, 1e-4 * std::fabs(c.det));
  }
  Mat rect = real(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(MatrixDeterminant(rect.get()), 0.0f);
  Mat empty(MatrixAlloc(0, 0, MATRIX_TYPE_REAL));
  EXPECT_EQ(MatrixDeterminant(empty.get()), 0.0f);
}

// A = U diag(w) V^T with orthonormal columns of U and V.
TEST(numerics, SvdReconstructsTheMatrix) {
  const std::vector<float> v = {3, 1, 2, -1, 4, 0.5f, 2, 2, 7, 0, -3, 1};
  Mat a = real(4, 3, v), w = real(1, 3, {}), vm = real(3, 3, {});
  // The columns of U replace the contents of a, which is why the product below is compared with v.
  ASSERT_EQ(OpenSvdcmp(a.get(), w.get(), vm.get()), 0);
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 3; j++) {
      double s = 0;
      for (int k = 1; k <= 3; k++)
        s += a->rptr[i][k] * w->rptr[1][k] * vm->rptr[j][k];
      EXPECT_NEAR(s, v[(i - 1) * 3 + (j - 1)], 1e-4);
    }
  for (int p = 1; p <= 3; p++)
    for (int q = 1; q <= 3; q++) {
      double uu = 0, vv = 0;
      for (int i = 1; i <= 4; i++)
        uu += a->rptr[i][p] * a->rptr[i][q];
      for (int i = 1; i <= 3; i++)
        vv += vm->rptr[i][p] * vm->rptr[i][q];
      EXPECT_NEAR(uu, p == q ? 1 : 0, 1e-5);
      EXPECT_NEAR(vv, p == q ? 1 : 0, 1e-5);
    }
  for (int k = 1; k <= 3; k++)
    EXPECT_GE(w->rptr[1][k], 0.0f);

  Mat wide = real(2, 3, {1, 2, 3, 4, 5, 6}), w3 = real(1, 3, {}), v3 = real(3, 3, {});
  EXPECT_EQ(OpenSvdcmp(wide.get(), w3.get(), v3.get()), -4);
  EXPECT_EQ(wide->rptr[2][3], 6.0f);
}
