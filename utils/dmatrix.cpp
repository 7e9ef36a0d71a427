/*
 * Allocates, frees, compares and copies matrices of doubles that are indexed from 1 through a
 * table of row pointers into one contiguous block. DMatrixAlloc sets up the layout the others
 * depend on: the data pointer sits two doubles inside its allocation, and rows follow each other
 * without gaps. DMatrixCopy makes its own destination when given none and lets DMatrixCheckDims
 * reject a mismatch.
 */
#include "dmatrix.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

DMATRIX *DMatrixAlloc(int rows, int cols, int type) {
  if (type == 2) {
    printf("ERROR: DMatrixAlloc(): complex types not supported\n");
    return nullptr;
  }
  if (type != 1) {
    printf("ERROR: DMatrixAlloc(): types %d not recognized\n", type);
    return nullptr;
  }
  // Zero rows or columns are allowed; the extra elements requested below keep both allocations
  // from being empty.
  if (rows < 0 || cols < 0) {
    printf("ERROR: DMatrixAlloc(%d, %d): allocation failed\n", rows, cols);
    return nullptr;
  }
  DMATRIX *m = static_cast<DMATRIX *>(calloc(1, sizeof(DMATRIX)));
  if (!m)
    ErrorExit(ERROR_OUT_OF_MEMORY, "DMatrixAlloc(%d, %d, %d): could not allocate mat", rows, cols,
              1);
  m->type = 1;
  m->rows = rows;
  m->cols = cols;
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  double *area = static_cast<double *>(calloc(n + 2, sizeof(double)));
  if (!area) {
    printf("ERROR: DMatrixAlloc(%d, %d): allocation failed\n", rows, cols);
    free(m);
    return nullptr;
  }
  // DMatrixFree steps back by the same two doubles, so the two offsets must change together.
  m->data = area + 2;
  m->rptr = static_cast<double **>(calloc(static_cast<size_t>(rows) + 1, sizeof(double *)));
  if (!m->rptr)
    ErrorExit(ERROR_OUT_OF_MEMORY, "DMatrixAlloc(%d, %d): could not allocate rptr", rows, cols);
  // The final -1 makes column 1 the first element. With 3 columns, rptr[2] is data + 2, so
  // rptr[2][1] is data[3]. rptr[0] stays null.
  for (int r = 1; r <= rows; r++)
    m->rptr[r] = m->data + (r - 1) * static_cast<size_t>(cols) - 1;
  return m;
}

int DMatrixFree(DMATRIX **pm) {
  if (!pm) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "DMatrixFree: NULL pmat POINTER!\n");
    return ERROR_BAD_ARGUMENT;
  }
  // The caller's pointer is cleared, so freeing through it again just returns 0.
  DMATRIX *m = *pm;
  *pm = nullptr;
  if (!m)
    return 0;
  free(m->data - 2);
  free(m->rptr);
  free(m);
  return 0;
}

int DMatrixCheckDims(const DMATRIX *m1, const DMATRIX *m2, int kind, FILE *fp, const char *prefix) {
  if (!m1) {
    fprintf(fp, "ERROR: %s matrix 1 is NULL\n", prefix);
    fprintf(fp, "break %s:%d\n", __FILE__, __LINE__);
    return 1;
  }
  if (!m2) {
    fprintf(fp, "ERROR: %s matrix 2 is NULL\n", prefix);
    fprintf(fp, "break %s:%d\n", __FILE__, __LINE__);
    return 1;
  }
  if ((kind == DMATRIX_CHECK_ROWS || kind == DMATRIX_CHECK_SHAPE) && m1->rows != m2->rows) {
    fprintf(fp, "ERROR: %s rows mismatch %d, %d\n", prefix, m1->rows, m2->rows);
    fprintf(fp, "break %s:%d\n", __FILE__, __LINE__);
    return 1;
  }
  if ((kind == DMATRIX_CHECK_COLS || kind == DMATRIX_CHECK_SHAPE) && m1->cols != m2->cols) {
    fprintf(fp, "ERROR: %s cols mismatch %d, %d\n", prefix, m1->cols, m2->cols);
    fprintf(fp, "break %s:%d\n", __FILE__, __LINE__);
    return 1;
  }
  // A 2x3 matrix times a 3x4 one passes, since 3 equals 3.
  if (kind == DMATRIX_CHECK_PRODUCT && m1->cols != m2->rows) {
    fprintf(fp, "ERROR: %s cols of m1 mismatch rows of m2 %d, %d\n", prefix, m1->cols, m2->rows);
    fprintf(fp, "break %s:%d\n", __FILE__, __LINE__);
    return 1;
  }
  return 0;
}

DMATRIX *DMatrixCopy(const DMATRIX *src, DMATRIX *dst) {
  if (!src) {
    printf("ERROR: DMatrixCopy(): msrc is NULL\n");
    return nullptr;
  }
  // If this allocation fails, dst stays null and the check below reports it as matrix 2.
  if (!dst)
    dst = DMatrixAlloc(src->rows, src->cols, src->type);
  if (DMatrixCheckDims(src, dst, DMATRIX_CHECK_SHAPE, stdout, "DMatrixCopy(): "))
    return nullptr;
  const size_t n = static_cast<size_t>(src->rows) * static_cast<size_t>(src->cols);
  if (n > 0 && dst != src)
    memcpy(dst->data, src->data, n * sizeof(double));
  return dst;
}
