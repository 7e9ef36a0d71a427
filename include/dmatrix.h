// DMATRIX: the double-precision, real-only sibling of MATRIX.
//
// Element (r, c) is m->rptr[r][c], 1-based; data holds rows x cols doubles
// row by row with 2 spare doubles ahead. Errors are printed on standard
// output as "ERROR:" lines.
#pragma once

#include <cstdio>

struct DMATRIX {
  short type; // 1 (real); the only supported type
  int rows;
  int cols;
  double **rptr; // rptr[1] .. rptr[rows]
  double *data;
};

// Kinds of DMatrixCheckDims.
#define DMATRIX_CHECK_ROWS 1
#define DMATRIX_CHECK_COLS 2
#define DMATRIX_CHECK_SHAPE 3
#define DMATRIX_CHECK_PRODUCT 4

// New zeroed rows x cols matrix; null (after an "ERROR:" line) for a type
// other than 1 or when the elements cannot be allocated. Ends the process
// (ERROR_OUT_OF_MEMORY) when the record or row table cannot be allocated.
DMATRIX *DMatrixAlloc(int rows, int cols, int type);

// Releases *pm and sets *pm to null; returns 0, or ERROR_BAD_ARGUMENT for a
// null pm.
int DMatrixFree(DMATRIX **pm);

// dst = src element by element (dst allocated when null). Null on a missing
// source or a shape mismatch (reported on standard output).
DMATRIX *DMatrixCopy(const DMATRIX *src, DMATRIX *dst);

// Checks two matrices against each other: kind 1 rows equal, 2 cols equal, 3
// both, 4 m1's cols equal to m2's rows; null matrices always fail. Returns 0
// when the check passes, 1 after printing the reason on fp, each message
// beginning with prefix.
int DMatrixCheckDims(const DMATRIX *m1, const DMATRIX *m2, int kind, FILE *fp, const char *prefix);
