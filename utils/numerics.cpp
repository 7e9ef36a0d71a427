/*
 * Inverts matrices, takes determinants and computes singular value decompositions by handing
 * MATRIX data to VNL. Each entry point first checks type and shape, then copies its input into a
 * VNL matrix and writes results straight into the caller's storage. The method follows from the
 * size: plain arithmetic for 1x1, closed forms up to 4x4, factorisations above that. Unusable
 * arguments and exactly singular input come back as ERROR_BAD_ARGUMENT, except that the
 * determinant returns 0.
 */
#include "numerics.h"

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_inverse.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_matrix_fixed.h>

#include <algorithm>

#include "log.h"

namespace {

bool realSquare(const MATRIX *m) {
  return m && m->type == MATRIX_TYPE_REAL && m->rows == m->cols && m->rows > 0;
}

// The VNL constructor copies the values row by row, so results may later be written over m's own
// storage.
vnl_matrix<float> wrap(const MATRIX *m) {
  return vnl_matrix<float>(m->data, static_cast<unsigned>(m->rows), static_cast<unsigned>(m->cols));
}

// The default case reads four rows, so callers must pass a matrix of 2 to 4 rows.
float rowsDeterminant(const vnl_matrix<float> &a) {
  switch (a.rows()) {
  case 2:
    return vnl_det(a[0], a[1]);
  case 3:
    return vnl_det(a[0], a[1], a[2]);
  default:
    return vnl_det(a[0], a[1], a[2], a[3]);
  }
}

// The fixed-size closed-form inverse (adjugate over determinant).
template <unsigned N> void closedFormInverse(const vnl_matrix<float> &a, MATRIX *out) {
  const vnl_matrix_fixed<float, N, N> inv = vnl_inverse(vnl_matrix_fixed<float, N, N>(a));
  std::copy(inv.data_block(), inv.data_block() + N * N, out->data);
}

} // namespace

int OpenLUMatrixInverse(MATRIX *m, MATRIX *out) {
  if (!realSquare(m) || !out || out->type != MATRIX_TYPE_REAL || out->rows != m->rows ||
      out->cols != m->cols)
    return ERROR_BAD_ARGUMENT;
  const vnl_matrix<float> a = wrap(m);
  const int n = m->rows;
  if (n == 1) {
    if (a(0, 0) == 0.0f)
      return ERROR_BAD_ARGUMENT;
    out->data[0] = 1.0f / a(0, 0);
    return 0;
  }
  if (n <= 4) {
    // Only an exact zero is refused; a NaN determinant goes through.
    if (rowsDeterminant(a) == 0.0f)
      return ERROR_BAD_ARGUMENT;
    if (n == 2)
      closedFormInverse<2>(a, out);
    else if (n == 3)
      closedFormInverse<3>(a, out);
    else
      closedFormInverse<4>(a, out);
    return 0;
  }
  // Above 4x4 one QR factorisation serves both the singularity test and the inverse.
  const vnl_qr<float> qr(a);
  if (qr.determinant() == 0.0f)
    return ERROR_BAD_ARGUMENT;
  const vnl_matrix<float> inv = qr.inverse();
  std::copy(inv.data_block(), inv.data_block() + size_t(n) * n, out->data);
  return 0;
}

float OpenMatrixDeterminant(MATRIX *m) {
  if (!realSquare(m))
    return 0.0f;
  const vnl_matrix<float> a = wrap(m);
  if (m->rows == 1)
    return a(0, 0);
  if (m->rows <= 4)
    return rowsDeterminant(a);
  return vnl_determinant<float>(a, false);
}

int OpenSvdcmp(MATRIX *A, VECTOR *w, MATRIX *V) {
  // w may be a row or a column, since just its element count is compared with A's columns.
  if (!A || !w || !V || A->rows < A->cols || A->cols < 1 || A->type != MATRIX_TYPE_REAL ||
      w->type != MATRIX_TYPE_REAL || int64_t(w->rows) * w->cols < A->cols ||
      V->type != MATRIX_TYPE_REAL || V->rows != A->cols || V->cols != A->cols)
    return ERROR_BAD_ARGUMENT;
  vnl_svd<float> svd(wrap(A), 0.0);
  if (!svd.valid())
    return ERROR_BAD_ARGUMENT;
  const size_t rows = size_t(A->rows), cols = size_t(A->cols);
  // U replaces A in place and has A's shape; V is stored untransposed, so the input equals U
  // diag(w) V^T.
  std::copy(svd.U().data_block(), svd.U().data_block() + rows * cols, A->data);
  for (size_t i = 0; i < cols; i++)
    w->data[i] = svd.W(unsigned(i));
  std::copy(svd.V().data_block(), svd.V().data_block() + cols * cols, V->data);
  return 0;
}
