// Interim matrix helpers used by the volume code until the matrix numerics
// are available in the library.
#pragma once

#include <cmath>
#include <cstdio>

#include "matrix.h"

namespace {

// Allocates the result when dst is null; a given dst must already hold at least src's rows and
// columns. Matrix indices start at 1.
inline MATRIX *mriMatrixCopy(const MATRIX *src, MATRIX *dst) {
  if (!dst) dst = MatrixAlloc(src->rows, src->cols, src->type);
  for (int r = 1; r <= src->rows; r++)
    for (int c = 1; c <= src->cols; c++) dst->rptr[r][c] = src->rptr[r][c];
  return dst;
}

// Gauss-Jordan with partial pivoting in double; null when singular.
inline MATRIX *mriMatrixInverse(const MATRIX *m, MATRIX *dst) {
  const int n = m->rows;
  // Left half holds m, right half the identity; reducing the left to the identity turns the right
  // into the inverse.
  double a[4][8];
  if (n != 4 || m->cols != 4) return nullptr;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      a[i][j] = m->rptr[i + 1][j + 1];
      a[i][j + n] = i == j;
    }
  for (int c = 0; c < n; c++) {
    int p = c;
    for (int i = c + 1; i < n; i++)
      if (std::fabs(a[i][c]) > std::fabs(a[p][c])) p = i;
    if (std::fabs(a[p][c]) < 1e-30) return nullptr;
    for (int j = 0; j < 2 * n; j++) std::swap(a[c][j], a[p][j]);
    // Kept aside because the loop overwrites a[c][c] with 1 before the later columns are divided.
    const double d = a[c][c];
    for (int j = 0; j < 2 * n; j++) a[c][j] /= d;
    // Clearing rows above the pivot as well as below makes back substitution unnecessary.
    for (int i = 0; i < n; i++) {
      if (i == c) continue;
      const double f = a[i][c];
      for (int j = 0; j < 2 * n; j++) a[i][j] -= f * a[c][j];
    }
  }
  // dst is first touched here, so it may be m itself, and a singular m leaves it unchanged.
  if (!dst) dst = MatrixAlloc(n, n, MATRIX_TYPE_REAL);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) dst->rptr[i + 1][j + 1] = static_cast<float>(a[i][j + n]);
  return dst;
}

// Uses just the upper-left 3x3 block, expanded along its first row: a diagonal of 2, 3, 4 gives
// 24.
inline float mriMatrixDeterminant(const MATRIX *m) {
  float **r = m->rptr;
  return r[1][1] * (r[2][2] * r[3][3] - r[2][3] * r[3][2]) -
         r[1][2] * (r[2][1] * r[3][3] - r[2][3] * r[3][1]) +
         r[1][3] * (r[2][1] * r[3][2] - r[2][2] * r[3][1]);
}

inline void mriMatrixPrint(FILE *fp, const MATRIX *m) {
  for (int r = 1; r <= m->rows; r++) {
    for (int c = 1; c <= m->cols; c++) std::fprintf(fp, "%10.5f ", m->rptr[r][c]);
    std::fprintf(fp, "\n");
  }
}

}  // namespace
