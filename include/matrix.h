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
#include <memory>

#define MATRIX_TYPE_REAL 1
#define MATRIX_TYPE_COMPLEX 2

struct MATRIX {
  short type;               // MATRIX_TYPE_REAL or MATRIX_TYPE_COMPLEX
  unsigned char fromBuffer; // 1 when placed in a caller's MatrixBuffer
  int rows;
  int cols;
  float **rptr;      // rptr[1] .. rptr[rows]; rptr[0] is null
  float *data;       // the elements, row by row; 2 spare floats ahead
  FILE *backingFile; // temporary file whose mapping holds the elements, or null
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
#define MatrixAlloc2(ROWS, COLS, TYPE, BUFFER)                                                     \
  MatrixAlloc2_wkr((ROWS), (COLS), (TYPE), (BUFFER), __FILE__, __LINE__)

// The older allocator: record, elements and row table as three heap blocks.
// Used for every matrix of the process when KORTIQ_MatrixAlloc_old is set at
// the first allocation or free. Ends the process when memory is exhausted.
MATRIX *MatrixAlloc_old(int rows, int cols, int type);

// Releases *pmat and sets *pmat to null. Returns 0; returns ERROR_BAD_ARGUMENT
// (after reporting it) when pmat itself is null. A matrix placed in a
// MatrixBuffer only has the pointer cleared.
int MatrixFree(MATRIX **pmat);

// Owner of a matrix: frees it when it goes.
struct MatrixDeleter {
  void operator()(MATRIX *m) const {
    if (m) MatrixFree(&m);
  }
};
using MatrixPtr = std::unique_ptr<MATRIX, MatrixDeleter>;

// ---------------------------------------------------------------- arithmetic
//
// Unless stated, the operations are defined for real matrices; a bad argument
// is reported with ERROR_BAD_ARGUMENT and answered with null (a given
// destination is then left unchanged). A destination may be a source.

// out = src. A null src releases a given out and returns null; a given out
// must have src's shape and type. Ends the process (ERROR_OUT_OF_MEMORY) when
// the destination cannot be allocated. Real or complex.
MATRIX *MatrixCopy(const MATRIX *src, MATRIX *out);

// m3 = m1 * m2 with single-precision sums; real and complex operands (a
// complex product needs a complex m3). Null when m1's cols differ from m2's
// rows or m3 has the wrong shape; a null operand ends the process.
MATRIX *MatrixMultiply_wkr(const MATRIX *m1, const MATRIX *m2, MATRIX *m3,
                           const char *callSourceFile, int callSourceLine);
#define MatrixMultiply(M1, M2, M3) MatrixMultiply_wkr((M1), (M2), (M3), __FILE__, __LINE__)

// As MatrixMultiply, with every real sum accumulated in double precision.
MATRIX *MatrixMultiplyD(const MATRIX *m1, const MATRIX *m2, MATRIX *m3);

// out (cols x rows) = transpose of src; in place only for square matrices.
MATRIX *MatrixTranspose(const MATRIX *src, MATRIX *out);

// m3 = m1 + m2 and m3 = m1 - m2, element by element; shapes must agree.
MATRIX *MatrixAdd(const MATRIX *m1, const MATRIX *m2, MATRIX *m3);
MATRIX *MatrixSubtract(const MATRIX *m1, const MATRIX *m2, MATRIX *m3);

// out = s * m, element by element.
MATRIX *MatrixScalarMul(const MATRIX *m, float s, MATRIX *out);

// Sets every element of m (not null) to 0 and returns m.
MATRIX *MatrixClear(MATRIX *m);

// n x n identity: a given m (at least n x n) is cleared whole and gets 1 at
// (i, i), i = 1..n; null m gives a new real n x n matrix.
MATRIX *MatrixIdentity(int n, MATRIX *m);

// Every element of m set to value; a null m is allocated real rows x cols,
// a given m keeps its shape.
MATRIX *MatrixConstVal(float value, int rows, int cols, MATRIX *m);

// MatrixConstVal with value 0.
MATRIX *MatrixZero(int rows, int cols, MATRIX *m);

// 1 when no element's magnitude exceeds 1e-11 (NaN elements do not count),
// else 0.
int MatrixIsZero(const MATRIX *m);

// Copies the nrows x ncols block of src at (row0, col0) to dst at (drow0,
// dcol0); a null dst is allocated nrows x ncols with src's type. src and dst
// must have the same type (real or complex). Null when a block does not fit.
MATRIX *MatrixCopyRegion(const MATRIX *src, MATRIX *dst, int row0, int col0, int nrows, int ncols,
                         int drow0, int dcol0);

// As MatrixCopyRegion, but each destination element (the real part of a
// complex dst) receives the real, or imaginary, part of the source element;
// a real source element has imaginary part 0.
MATRIX *MatrixCopyRealRegion(const MATRIX *src, MATRIX *dst, int row0, int col0, int nrows,
                             int ncols, int drow0, int dcol0);
MATRIX *MatrixCopyImagRegion(const MATRIX *src, MATRIX *dst, int row0, int col0, int nrows,
                             int ncols, int drow0, int dcol0);

// Complex out with out(r, c) = (re(r, c), im(r, c)); re and im are real of the
// same shape; a null out is allocated complex with re's shape.
MATRIX *MatrixRealToComplex(const MATRIX *re, const MATRIX *im, MATRIX *out);

// Prints m as text on fp (standard output, after a report, when fp is null).
// Returns 0, or ERROR_BAD_ARGUMENT for a null m or an unknown type.
int MatrixPrint(FILE *fp, const MATRIX *m);

// Writes a real m as text to a new file fname. Returns 0, or
// ERROR_NO_SUCH_FILE when the file cannot be opened, written or renamed into
// place (an earlier file of the name then stays).
int MatrixWriteTxt(const char *fname, const MATRIX *m);

// len x len band matrix whose every row is the Gaussian kernel of sigma
// centred on the diagonal (not renormalised at the edges). A given m must be
// len x len (else null, after an "ERROR:" line on standard output).
MATRIX *GaussianMatrix(int len, float sigma, int norm, MATRIX *m);

// ---------------------------------------------------------------- vectors

// Sum of u[i] * v[i] over u's rows in single precision; 0 when u has no rows
// or v is shorter than u (reported).
float VectorDot(const VECTOR *u, const VECTOR *v);

// w = u x v for 3-vectors; a null w is allocated. w may be u or v. Null when
// a vector is not 3 x 1.
VECTOR *VectorCrossProduct(const VECTOR *u, const VECTOR *v, VECTOR *w);

// (u x v) . w for 3-vectors; 0 (reported) when a vector is not 3 x 1.
float VectorTripleProduct(const VECTOR *u, const VECTOR *v, const VECTOR *w);

// A direction or point.
struct XYZ {
  float x, y, z;
};

// Stores the length of (x, y, z) in *length and its unit vector in *out;
// a zero-length vector gives (1, 0, 0).
void XYZ_NORMALIZED_LOAD(XYZ *out, float *length, float x, float y, float z);

// Angle in radians between the unit vector u and (x, y, z), whose length is
// known to be about knownLength; small angles use sqrt(2 (1 - cos)).
float XYZApproxAngle_knownLength(const XYZ *u, float x, float y, float z, float knownLength);

// ---------------------------------------------------------------- numerics

// Inverse of the square m (real or complex) into out (allocated n x n with
// m's type when null). Null when m is not square, is singular, or the
// inverse has an element that is not a finite float; an out allocated here
// is then released, a caller's out may hold partial values. A null m ends
// the process (ERROR_BAD_ARGUMENT).
MATRIX *MatrixInverse(const MATRIX *m, MATRIX *out);

// Determinant of a real square m; 0 when m is not square.
float MatrixDeterminant(MATRIX *m);

// Moore-Penrose pseudo-inverse (cols x rows) of a real rows x cols m with
// rows >= cols, dropping singular values below 1e-4 of the largest. Null for
// an all-zero m or when the decomposition fails.
MATRIX *MatrixSVDInverse(const MATRIX *m, MATRIX *out);

// ---------------------------------------------------------------- files

// Writes m as text: a "type rows cols" line, then one line per row. Returns 0.
int MatrixAsciiWriteInto(FILE *fp, const MATRIX *m);

// Reads the text form into m (which must have the file's type and shape) or,
// when m is null, into a new matrix. Null on a bad header or element (after a
// report with ERROR_BAD_FILE_DATA); when the header does not match a given m,
// m is returned unchanged after the report, so a non-null result from a
// given m is no proof of success.
MATRIX *MatrixAsciiReadFrom(FILE *fp, MATRIX *m);

// Reads the big-endian binary form (int32 type, rows, cols, then float64
// elements row by row) into m or a new matrix, as MatrixAsciiReadFrom.
MATRIX *MatrixReadFrom(FILE *fp, MATRIX *m);
