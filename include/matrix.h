// The 1-based single-precision matrix: storage, arithmetic, numerics and files.
//
// Element (r, c) of a real matrix is m->rptr[r][c], r in 1..rows, c in 1..cols.
// A complex element is a (real, imaginary) pair of floats: its parts are
// m->rptr[r][2c] and m->rptr[r][2c + 1]. A VECTOR is a matrix with one column.
//
// Operations that produce a matrix take an optional destination as their last
// matrix argument: null gives a new matrix owned by the caller (release it with
// MatrixFree), a given one is filled and returned.
#pragma once

#include <cstdio>

#define MATRIX_TYPE_REAL 1
#define MATRIX_TYPE_COMPLEX 2

struct MATRIX {
  short type;                // MATRIX_TYPE_REAL or MATRIX_TYPE_COMPLEX
  unsigned char fromBuffer;  // 1 when placed in a caller's MatrixBuffer
  int rows;
  int cols;
  float **rptr;       // rptr[1] .. rptr[rows]; rptr[0] is null
  float *data;        // the elements, row by row; 2 spare floats ahead
  FILE *backingFile;  // temporary file whose mapping holds the elements, or null
};
typedef MATRIX VECTOR;

// Caller-owned storage (typically a local) that MatrixAlloc2 uses for a small
// matrix: up to 3x4 or 4x3 real, or a real vector of up to 7 elements.
struct alignas(64) MatrixBuffer {
  unsigned char bytes[192];
};

// ---------------------------------------------------------------- storage

// Returns a new zeroed rows x cols matrix of the given type. Never returns
// null for lack of memory: it falls back to a memory-mapped temporary file and
// ends the process with status 1 when that fails too. Returns null (after
// reporting ERROR_BAD_ARGUMENT) for a type other than 1 or 2 when rows > 0,
// and for negative sizes. Call through the MatrixAlloc macro.
MATRIX *MatrixAlloc_wkr(int rows, int cols, int type, const char *callSourceFile,
                        int callSourceLine);
#define MatrixAlloc(ROWS, COLS, TYPE) MatrixAlloc_wkr((ROWS), (COLS), (TYPE), __FILE__, __LINE__)

// As MatrixAlloc, but the matrix is placed in buffer (no heap call) when its
// whole block fits in 192 bytes; buffer may be null. A matrix in a buffer lives
// no longer than the buffer. Call through the MatrixAlloc2 macro.
MATRIX *MatrixAlloc2_wkr(int rows, int cols, int type, MatrixBuffer *buffer,
                         const char *callSourceFile, int callSourceLine);
#define MatrixAlloc2(ROWS, COLS, TYPE, BUFFER) \
  MatrixAlloc2_wkr((ROWS), (COLS), (TYPE), (BUFFER), __FILE__, __LINE__)

// The older allocator: record, elements and row table as three heap blocks.
// Used for every matrix of the process when KORTIQ_MatrixAlloc_old is set at
// the first allocation or free. Ends the process when memory is exhausted.
MATRIX *MatrixAlloc_old(int rows, int cols, int type);

// Releases *pmat and sets *pmat to null. Returns 0; returns ERROR_BAD_ARGUMENT
// (after reporting it) when pmat itself is null. A matrix placed in a
// MatrixBuffer only has the pointer cleared.
int MatrixFree(MATRIX **pmat);

