// Numerical kernels on MATRIX, computed with the VXL numerics library.
//
// They read and write the elements through data (rows x cols floats, row by
// row), so the matrices must come from MatrixAlloc.
#pragma once

#include "matrix.h"

// Inverts the real square m into out (real, same shape): closed form for up
// to 4x4, QR above. Returns 0, or ERROR_BAD_ARGUMENT when the determinant is
// exactly 0 or the shapes do not fit. m is not changed.
int OpenLUMatrixInverse(MATRIX *m, MATRIX *out);

// Determinant of a real square m in single precision; 0 when m is not square
// or empty.
float OpenMatrixDeterminant(MATRIX *m);

// Singular value decomposition A = U diag(w) V^T of a real rows x cols A with
// rows >= cols: A is replaced by U, the 1 x cols w by the singular values and
// the cols x cols V by V. Returns 0, or ERROR_BAD_ARGUMENT (matrices
// unchanged) when rows < cols, a shape does not fit or the decomposition fails.
int OpenSvdcmp(MATRIX *A, VECTOR *w, MATRIX *V);
