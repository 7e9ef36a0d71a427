/*
 * Creates float matrices, real or complex, and provides their arithmetic, inversion, small-vector
 * geometry and text or binary input and output. Rows and columns count from 1 through the row
 * pointers: a real element is rptr[r][c], a complex one the pair at 2c and 2c + 1. Elements also
 * lie contiguously in data, which lets element-wise code treat both types as plain floats.
 * Functions such as MatrixAdd and MatrixTranspose take an optional destination: null makes a new
 * matrix, otherwise its shape is checked. One switch, read once per process, selects the
 * allocator, and MatrixFree uses it to choose the release.
 */
#include "matrix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bfileio.h"
#include "log.h"
#include "numerics.h"
#include "utils.h"

// ======================================================================
// Storage
// ======================================================================

namespace {

constexpr size_t kLine = 64;
constexpr size_t kBufferBytes = sizeof(MatrixBuffer);

// initRecord puts the row table 64 bytes into the block, so a larger record would overlap it.
static_assert(sizeof(MATRIX) <= kLine, "the record must fit in one 64-byte line");
static_assert(alignof(MatrixBuffer) == kLine && sizeof(MatrixBuffer) == 192,
              "MatrixBuffer is 192 bytes on a 64-byte boundary");

// The allocator is chosen once per process; matrices are made inside
// parallel loops, so the first read must be thread-safe (a function-local
// static is initialised exactly once).
bool useOldAllocator() {
  static const bool useOld = std::getenv("KORTIQ_MatrixAlloc_old") != nullptr;
  return useOld;
}

struct Layout {
  size_t header;    // record line plus row table, whole 64-byte lines
  size_t dataBytes; // 2 spare floats plus the elements
  size_t block;     // header + data, whole 64-byte lines
};

// Sizes in 64 bits so that large shapes cannot wrap.
Layout layoutFor(int rows, int cols, int type) {
  Layout l;
  // 64 bytes for the record plus the table rounded up: 4 rows need 5 pointers, 40 bytes, and (40 +
  // 127) & ~63 is 128. The extra pointer is the unused slot 0.
  l.header = ((static_cast<size_t>(rows) + 1) * sizeof(float *) + 127) & ~(kLine - 1);
  // The two spare floats keep rptr[1], which points one or two floats before the first element,
  // inside the block.
  const size_t floats = static_cast<size_t>(rows) * static_cast<size_t>(cols) + 2;
  l.dataBytes = floats * sizeof(float) * (type == MATRIX_TYPE_COMPLEX ? 2 : 1);
  // A real 3 x 3 matrix has 44 data bytes and a block of 192, which just fits a MatrixBuffer; 4 x
  // 4 has 72 and a block of 256. aligned_alloc also wants a size that is a multiple of the
  // alignment.
  l.block = (l.header + l.dataBytes + kLine - 1) & ~(kLine - 1);
  return l;
}

// Bytes of the shared mapping that holds a matrix's elements when memory is
// short: two floats more than the data area.
size_t mappedBytes(size_t dataBytes) { return dataBytes + 2 * sizeof(float); }

// Ends the process, so allocStandard returns null for an unknown type but not for lack of memory.
[[noreturn]] void allocationFailed(int rows, int cols) {
  fprintf(stderr, "MatrixAlloc(%d, %d): allocation failed\n", rows, cols);
  exit(1);
}

// A zero-filled anonymous temporary file of the given size, mapped shared.
// Returns null (and closes the file) on failure.
void *mapTemporary(size_t bytes, FILE **file) {
  *file = tmpfile();
  if (!*file)
    return nullptr;
  const int fd = fileno(*file);
  // Reserves the disk blocks now. Without that, a full disk would show only later, as a fatal
  // signal on a store into the mapping. The call returns an error number and does not set errno.
  if (posix_fallocate(fd, 0, static_cast<off_t>(bytes)) != 0) {
    fclose(*file);
    *file = nullptr;
    return nullptr;
  }
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    fclose(*file);
    *file = nullptr;
    return nullptr;
  }
  return p;
}

// Points every row at its elements. Returns false for an unknown type (only
// examined when there are rows).
bool setRowPointers(MATRIX *m) {
  if (m->rows <= 0)
    return true;
  const size_t cols = static_cast<size_t>(m->cols);
  switch (m->type) {
  case MATRIX_TYPE_REAL:
    // For 3 columns, row 2 starts at data + 3, so rptr[2] is data + 2 and rptr[2][1] is data[3].
    for (int r = 1; r <= m->rows; r++)
      m->rptr[r] = m->data + (r - 1) * cols - 1;
    return true;
  case MATRIX_TYPE_COMPLEX:
    // Each element has two floats and column 1 uses slots 2 and 3, hence the step back of two:
    // rptr[1][2] is data[0].
    for (int r = 1; r <= m->rows; r++)
      m->rptr[r] = m->data + 2 * (r - 1) * cols - 2;
    return true;
  default:
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixAlloc: unknown type %d\n", m->type);
    return false;
  }
}

bool badShape(int rows, int cols) {
  if (rows >= 0 && cols >= 0)
    return false;
  ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixAlloc(%d, %d): negative size\n", rows, cols);
  return true;
}

// Fills the record at the start of a block whose header and data area are
// already zeroed.
MATRIX *initRecord(unsigned char *header, float *dataArea, int rows, int cols, int type,
                   FILE *backing, unsigned char fromBuffer) {
  MATRIX *m = reinterpret_cast<MATRIX *>(header);
  m->rows = rows;
  m->cols = cols;
  m->type = static_cast<short>(type);
  m->fromBuffer = fromBuffer;
  m->backingFile = backing;
  m->data = dataArea + 2;
  m->rptr = reinterpret_cast<float **>(header + kLine);
  return m;
}

// Takes memory from the first source that works: the caller's buffer if the whole block fits, then
// the heap, then a mapped temporary file for the elements with only record and row table on the
// heap. The memory is zeroed on each path, so a new matrix starts with all elements 0.
MATRIX *allocStandard(int rows, int cols, int type, MatrixBuffer *buffer) {
  const Layout l = layoutFor(rows, cols, type);
  unsigned char *block = nullptr;
  unsigned char fromBuffer = 0;
  FILE *backing = nullptr;
  float *dataArea = nullptr;

  // The buffer must outlive the matrix, because the record itself lies in it.
  if (buffer && l.block <= kBufferBytes) {
    block = buffer->bytes;
    fromBuffer = 1;
  } else {
    block = static_cast<unsigned char *>(aligned_alloc(kLine, l.block));
  }

  if (block) {
    memset(block, 0, l.header + l.dataBytes);
    dataArea = reinterpret_cast<float *>(block + l.header);
  } else {
    block = static_cast<unsigned char *>(aligned_alloc(kLine, l.header));
    printf("MatrixAlloc(%d, %d): Using mmap'd tmpfile\n", rows, cols);
    if (!block)
      allocationFailed(rows, cols);
    void *mapped = mapTemporary(mappedBytes(l.dataBytes), &backing);
    if (!mapped) {
      free(block);
      allocationFailed(rows, cols);
    }
    memset(block, 0, l.header); // a fresh file is already all zeros
    dataArea = static_cast<float *>(mapped);
  }

  MATRIX *m = initRecord(block, dataArea, rows, cols, type, backing, fromBuffer);
  if (!setRowPointers(m)) {
    // MatrixFree is right here because this allocator runs only when the old one is not selected;
    // for a block in the caller's buffer it frees nothing.
    MatrixFree(&m);
    return nullptr;
  }
  return m;
}

void freeStandard(MATRIX *m) {
  if (m->backingFile) {
    // The size must equal the one that was mapped. It is worked out again from rows, cols and
    // type, so these must not change during the matrix's life.
    munmap(m->data - 2, mappedBytes(layoutFor(m->rows, m->cols, m->type).dataBytes));
    fclose(m->backingFile);
  }
  free(m);
}

size_t oldAreaFloats(int rows, int cols, int type) {
  const size_t n =
      static_cast<size_t>(rows) * static_cast<size_t>(cols) * (type == MATRIX_TYPE_COMPLEX ? 2 : 1);
  return n + 2;
}

// The older allocator's fallback: a temporary file written with zeros and
// mapped shared.
float *oldMapArea(int rows, int cols, size_t floats, FILE **file) {
  printf("MatrixAlloc(%d, %d): Using mmap'd tmpfile\n", rows, cols);
  *file = tmpfile();
  if (!*file)
    allocationFailed(rows, cols);
  const float zero = 0.0f;
  for (size_t i = 0; i < floats; i++) {
    if (fwrite(&zero, sizeof(float), 1, *file) != 1) {
      printf("MatrixAlloc(%d, %d): fwrite failed", rows, cols);
      exit(1);
    }
  }
  rewind(*file);
  // The zeros must reach the file before it is mapped: touching a page beyond the end of the file
  // raises a signal.
  fflush(*file);
  void *p =
      mmap(nullptr, floats * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED, fileno(*file), 0);
  if (p == MAP_FAILED)
    allocationFailed(rows, cols);
  return static_cast<float *>(p);
}

// Releases the three separate pieces of MatrixAlloc_old: area, row table and record. The record
// goes last because the address and size of the others are read from it.
void freeOld(MATRIX *m) {
  float *area = m->data - 2;
  if (m->backingFile) {
    munmap(area, oldAreaFloats(m->rows, m->cols, m->type) * sizeof(float));
    fclose(m->backingFile);
  } else {
    free(area);
  }
  free(m->rptr);
  free(m);
}

} // namespace

// Makes record, elements and row table as separate zeroed allocations. MatrixFree chooses by the
// process-wide switch, so it suits these matrices only when KORTIQ_MatrixAlloc_old is set in the
// environment.
MATRIX *MatrixAlloc_old(int rows, int cols, int type) {
  if (badShape(rows, cols))
    return nullptr;
  MATRIX *m = static_cast<MATRIX *>(calloc(1, sizeof(MATRIX)));
  if (!m)
    ErrorExit(ERROR_OUT_OF_MEMORY, "MatrixAlloc(%d, %d, %d): could not allocate mat", rows, cols,
              type);
  m->rows = rows;
  m->cols = cols;
  m->type = static_cast<short>(type);

  const size_t floats = oldAreaFloats(rows, cols, type);
  float *area = static_cast<float *>(calloc(floats, sizeof(float)));
  if (!area)
    area = oldMapArea(rows, cols, floats, &m->backingFile);
  m->data = area + 2;

  m->rptr = static_cast<float **>(calloc(static_cast<size_t>(rows) + 1, sizeof(float *)));
  if (!m->rptr)
    ErrorExit(ERROR_OUT_OF_MEMORY, "MatrixAlloc(%d, %d): could not allocate rptr", rows, cols);
  if (!setRowPointers(m)) {
    freeOld(m);
    return nullptr;
  }
  return m;
}

MATRIX *MatrixAlloc_wkr(int rows, int cols, int type, const char *, int) {
  if (badShape(rows, cols))
    return nullptr;
  if (useOldAllocator())
    return MatrixAlloc_old(rows, cols, type);
  return allocStandard(rows, cols, type, nullptr);
}

// A buffer is only an offer: shapes too large for it, and the old allocator, do not use it.
// MatrixFree must therefore be called on the result either way.
MATRIX *MatrixAlloc2_wkr(int rows, int cols, int type, MatrixBuffer *buffer, const char *, int) {
  if (badShape(rows, cols))
    return nullptr;
  if (useOldAllocator())
    return MatrixAlloc_old(rows, cols, type);
  return allocStandard(rows, cols, type, buffer);
}

// Sets the caller's pointer to null before releasing, so a second call with it does nothing. A
// matrix in a caller's buffer is only forgotten, since its memory belongs to the caller.
int MatrixFree(MATRIX **pmat) {
  const bool old = useOldAllocator();
  if (!pmat) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixFree: NULL pmat POINTER!\n");
    return ERROR_BAD_ARGUMENT;
  }
  MATRIX *m = *pmat;
  *pmat = nullptr;
  if (!m || m->fromBuffer)
    return 0;
  if (old)
    freeOld(m);
  else
    freeStandard(m);
  return 0;
}

// ======================================================================
// Arithmetic
// ======================================================================

namespace {

int floatsPerElement(const MATRIX *m) { return m->type == MATRIX_TYPE_COMPLEX ? 2 : 1; }

// Counts in size_t, so large shapes do not overflow int. A complex 2 x 3 matrix has 12 floats.
size_t elementFloats(const MATRIX *m) {
  return static_cast<size_t>(m->rows) * static_cast<size_t>(m->cols) * floatsPerElement(m);
}

bool sameShape(const MATRIX *a, const MATRIX *b) {
  return a->rows == b->rows && a->cols == b->cols;
}

// Pointer to the first float of element (r, c), real or complex.
inline float *elementAt(const MATRIX *m, int r, int c) {
  return m->type == MATRIX_TYPE_COMPLEX ? &m->rptr[r][2 * c] : &m->rptr[r][c];
}

using ElementCopy = void (*)(const MATRIX *src, int sr, int sc, MATRIX *dst, int dr, int dc);

// The destination decides how many floats are copied, so src must be complex whenever dst is; the
// callers check this first.
void copyWhole(const MATRIX *src, int sr, int sc, MATRIX *dst, int dr, int dc) {
  const float *s = elementAt(src, sr, sc);
  float *d = elementAt(dst, dr, dc);
  d[0] = s[0];
  if (dst->type == MATRIX_TYPE_COMPLEX)
    d[1] = s[1];
}

// Copies one part (0 real, 1 imaginary) of a source element into the real
// element of a real dst or into the same part of a complex dst.
template <int Part> void copyPart(const MATRIX *src, int sr, int sc, MATRIX *dst, int dr, int dc) {
  const float v = src->type == MATRIX_TYPE_COMPLEX ? src->rptr[sr][2 * sc + Part]
                                                   : (Part == 0 ? src->rptr[sr][sc] : 0.0f);
  if (dst->type == MATRIX_TYPE_COMPLEX)
    dst->rptr[dr][2 * dc + Part] = v;
  else
    dst->rptr[dr][dc] = v;
}

// Checks both regions, then calls copy for each element pair. A null dst becomes a new zeroed
// nrows x ncols matrix of src's type, so copying one part of a complex source into it leaves the
// other part 0. Zero or negative counts copy nothing, though the start must still lie inside src.
MATRIX *copyRegion(const char *name, ElementCopy copy, const MATRIX *src, MATRIX *dst, int row0,
                   int col0, int nrows, int ncols, int drow0, int dcol0) {
  if (drow0 < 1 || dcol0 < 1) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: bad destination (%d,%d)\n", name, drow0, dcol0);
    return nullptr;
  }
  // Inclusive ends in 64 bits: row 2 with 3 rows ends at 4, and huge counts cannot wrap past the
  // test.
  const int64_t lastRow = int64_t(row0) + nrows - 1, lastCol = int64_t(col0) + ncols - 1;
  if (row0 < 1 || row0 > src->rows || col0 < 1 || col0 > src->cols || lastRow > src->rows ||
      lastCol > src->cols) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: bad source region (%d,%d) --> (%d,%d)\n", name, row0, col0,
                int(lastRow), int(lastCol));
    return nullptr;
  }
  if (!dst) {
    dst = MatrixAlloc(nrows > 0 ? nrows : 0, ncols > 0 ? ncols : 0, src->type);
    if (!dst)
      return nullptr;
  }
  if (int64_t(drow0) + nrows - 1 > dst->rows || int64_t(dcol0) + ncols - 1 > dst->cols) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: destination matrix not large enough (%dx%d)\n", name,
                nrows, ncols);
    return nullptr;
  }
  if (dst->type != MATRIX_TYPE_REAL && dst->type != MATRIX_TYPE_COMPLEX)
    return dst;
  for (int i = 0; i < nrows; i++)
    for (int j = 0; j < ncols; j++)
      copy(src, row0 + i, col0 + j, dst, drow0 + i, dcol0 + j);
  return dst;
}

// Keeps a private copy of an operand that is also the destination.
struct OperandCopy {
  MATRIX *copy = nullptr;
  ~OperandCopy() { MatrixFree(&copy); }
};

// Adds up (a + bi)(c + di) per element; a real operand counts as having imaginary part 0. (1 +
// 2i)(3 + 4i) gives 3 - 8 and 4 + 6, that is -5 + 10i.
void multiplyComplex(const MATRIX *m1, const MATRIX *m2, MATRIX *m3) {
  const bool c1 = m1->type == MATRIX_TYPE_COMPLEX, c2 = m2->type == MATRIX_TYPE_COMPLEX;
  for (int i = 1; i <= m1->rows; i++)
    for (int j = 1; j <= m2->cols; j++) {
      float *out = &m3->rptr[i][2 * j];
      out[0] = out[1] = 0.0f;
      for (int k = 1; k <= m1->cols; k++) {
        const float a = c1 ? m1->rptr[i][2 * k] : m1->rptr[i][k];
        const float b = c1 ? m1->rptr[i][2 * k + 1] : 0.0f;
        const float c = c2 ? m2->rptr[k][2 * j] : m2->rptr[k][j];
        const float d = c2 ? m2->rptr[k][2 * j + 1] : 0.0f;
        out[0] += a * c - b * d;
        out[1] += a * d + b * c;
      }
    }
}

// Acc sets the precision of the running sum: float accumulates rounding from term to term, while
// double is narrowed once, when the result is stored.
template <typename Acc> void multiplyReal(const MATRIX *m1, const MATRIX *m2, MATRIX *m3) {
  const int n = m1->cols;
  for (int i = 1; i <= m1->rows; i++) {
    const float *a = m1->rptr[i];
    float *out = m3->rptr[i];
    for (int j = 1; j <= m2->cols; j++) {
      Acc sum = 0;
      for (int k = 1; k <= n; k++)
        sum += Acc(a[k]) * Acc(m2->rptr[k][j]);
      out[j] = float(sum);
    }
  }
}

// Shared body of both public products. The width of Acc also tells which one is running and so
// which wording the messages use. Null operands end the process, while a shape or type mismatch is
// reported and gives null.
template <typename Acc>
MATRIX *multiply(const char *name, const MATRIX *m1, const MATRIX *m2, MATRIX *m3) {
  const bool dbl = sizeof(Acc) == sizeof(double);
  if (!m1 || !m2) {
    if (!dbl)
      ErrorExit(ERROR_BAD_ARGUMENT, "MatrixMultiply: m%d is null!\n", m1 ? 2 : 1);
    char msg[1000];
    snprintf(msg, sizeof msg, "MatrixMultiplyD(): m%d is null\n break %s:%d\n", m1 ? 2 : 1,
             __FILE__, __LINE__);
    ErrorExit(ERROR_BAD_ARGUMENT, "%s", msg);
  }
  if (m2->rows != m1->cols) {
    if (!dbl) {
      printf("MatrixMultiply(): m1/m2 dim mismatch\n break %s:%d\n", __FILE__, __LINE__);
      ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixMultiply: m1 cols %d does not match m2 rows %d\n",
                  m1->cols, m2->rows);
    } else {
      char msg[1000];
      snprintf(msg, sizeof msg,
               "MatrixMultiplyD(): m1 cols %d does not match m2 rows %d\n break %s:%d\n", m1->cols,
               m2->rows, __FILE__, __LINE__);
      ErrorPrintf(ERROR_BAD_ARGUMENT, "%s", msg);
    }
    return nullptr;
  }
  const bool complex = m1->type == MATRIX_TYPE_COMPLEX || m2->type == MATRIX_TYPE_COMPLEX;
  const int type = complex ? MATRIX_TYPE_COMPLEX : m1->type;
  if (!m3) {
    m3 = MatrixAlloc(m1->rows, m2->cols, type);
    if (!m3)
      return nullptr;
  } else if (m3->rows != m1->rows || m3->cols != m2->cols) {
    printf("%s(): %s dim mismatch\n break %s:%d\n", name, dbl ? "m1/m2" : "m3", __FILE__, __LINE__);
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: (%d x %d) * (%d x %d) != (%d x %d)\n", name, m1->rows,
                m1->cols, m2->rows, m2->cols, m3->rows, m3->cols);
    return nullptr;
  } else if (complex != (m3->type == MATRIX_TYPE_COMPLEX)) {
    // Pairs written into a real destination would run past its elements.
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: destination type %d does not match the product\n", name,
                m3->type);
    return nullptr;
  }

  // The product is written while the operands are still being read, so an operand that is also m3
  // is first copied. Both tests compare with m3 itself, so squaring a matrix in place makes two
  // copies.
  OperandCopy copy1, copy2;
  if (m3 == m2)
    m2 = copy2.copy = MatrixCopy(m2, nullptr);
  if (m3 == m1)
    m1 = copy1.copy = MatrixCopy(m1, nullptr);

  const bool known1 = m1->type == MATRIX_TYPE_REAL || m1->type == MATRIX_TYPE_COMPLEX;
  const bool known2 = m2->type == MATRIX_TYPE_REAL || m2->type == MATRIX_TYPE_COMPLEX;
  if (!known1 || !known2)
    return m3;
  if (complex)
    multiplyComplex(m1, m2, m3);
  else
    multiplyReal<Acc>(m1, m2, m3);
  return m3;
}

// Element-wise m3 = m1 op m2 over the float storage of equal-shaped matrices.
template <typename Op>
MATRIX *elementWise(const char *name, char sign, const MATRIX *m1, const MATRIX *m2, MATRIX *m3,
                    Op op) {
  if (!sameShape(m1, m2)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: incompatable matrices %d x %d %c %d x %d\n", name,
                m1->rows, m1->cols, sign, m2->rows, m2->cols);
    return nullptr;
  }
  if (!m3) {
    m3 = MatrixAlloc(m2->rows, m2->cols, m1->type);
    if (!m3)
      return nullptr;
  }
  if (!sameShape(m2, m3) || m3->type != m1->type || m2->type != m1->type) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: incompatable matrices %d x %d = %d x %d\n", name, m2->rows,
                m2->cols, m3->rows, m3->cols);
    return nullptr;
  }
  // Both types are walked as flat floats, which is right for sums and differences because real and
  // imaginary parts do not mix. m3 may be m1 or m2: slot i is read before it is written.
  const size_t n = elementFloats(m1);
  const float *a = m1->data, *b = m2->data;
  float *c = m3->data;
  for (size_t i = 0; i < n; i++)
    c[i] = op(a[i], b[i]);
  return m3;
}

} // namespace

// Copies src into out, or into a new matrix when out is null. A null src frees out, so the caller
// must not use that pointer afterwards. Failing to allocate ends the process, so a null result
// means a null src or a mismatch.
MATRIX *MatrixCopy(const MATRIX *src, MATRIX *out) {
  if (!src) {
    MatrixFree(&out);
    return nullptr;
  }
  if (!out) {
    out = MatrixAlloc(src->rows, src->cols, src->type);
    if (!out)
      ErrorExit(ERROR_OUT_OF_MEMORY, "MatrixCopy: couldn't allocate mOut");
  } else if (!sameShape(src, out) || floatsPerElement(src) != floatsPerElement(out)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixCopy: incompatible matrices %d x %d != %d x %d\n",
                src->rows, src->cols, out->rows, out->cols);
    return nullptr;
  }
  if (out != src && elementFloats(src) > 0)
    memcpy(out->data, src->data, elementFloats(src) * sizeof(float));
  return out;
}

MATRIX *MatrixMultiply_wkr(const MATRIX *m1, const MATRIX *m2, MATRIX *m3, const char *, int) {
  return multiply<float>("MatrixMultiply", m1, m2, m3);
}

MATRIX *MatrixMultiplyD(const MATRIX *m1, const MATRIX *m2, MATRIX *m3) {
  return multiply<double>("MatrixMultiplyD", m1, m2, m3);
}

MATRIX *MatrixTranspose(const MATRIX *src, MATRIX *out) {
  if (!out) {
    out = MatrixAlloc(src->cols, src->rows, src->type);
    if (!out)
      return nullptr;
  }
  if (out->rows != src->cols || out->cols != src->rows ||
      floatsPerElement(out) != floatsPerElement(src)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MatrixTranspose: (%d x %d) cannot hold the transpose of (%d x %d)\n", out->rows,
                out->cols, src->rows, src->cols);
    return nullptr;
  }
  // Writing (c, r) would overwrite elements not yet read, so an in-place call reads from a copy
  // that is freed on return.
  OperandCopy copy;
  if (out == src)
    src = copy.copy = MatrixCopy(src, nullptr);
  for (int r = 1; r <= src->rows; r++)
    for (int c = 1; c <= src->cols; c++)
      copyWhole(src, r, c, out, c, r);
  return out;
}

MATRIX *MatrixAdd(const MATRIX *m1, const MATRIX *m2, MATRIX *m3) {
  return elementWise("MatrixAdd", '+', m1, m2, m3, [](float a, float b) { return a + b; });
}

MATRIX *MatrixSubtract(const MATRIX *m1, const MATRIX *m2, MATRIX *m3) {
  return elementWise("MatrixSubtract", '-', m1, m2, m3, [](float a, float b) { return a - b; });
}

MATRIX *MatrixScalarMul(const MATRIX *m, float s, MATRIX *out) {
  if (!out) {
    out = MatrixAlloc(m->rows, m->cols, m->type);
    if (!out)
      return nullptr;
  }
  if (!sameShape(m, out) || floatsPerElement(m) != floatsPerElement(out)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixScalarMul: incompatable matrices %d x %d != %d x %d\n",
                m->rows, m->cols, out->rows, out->cols);
    return nullptr;
  }
  const size_t n = elementFloats(m);
  for (size_t i = 0; i < n; i++)
    out->data[i] = m->data[i] * s;
  return out;
}

MATRIX *MatrixClear(MATRIX *m) {
  const size_t n = elementFloats(m);
  if (n > 0)
    memset(m->data, 0, n * sizeof(float));
  return m;
}

// An existing m may be larger than n: it is cleared as a whole and gets ones on the first n
// diagonal places. In a complex m only the real parts are set.
MATRIX *MatrixIdentity(int n, MATRIX *m) {
  if (!m) {
    m = MatrixAlloc(n, n, MATRIX_TYPE_REAL);
    if (!m)
      return nullptr;
  } else if (m->rows < n || m->cols < n) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixIdentity: (%d x %d) is smaller than %d x %d\n", m->rows,
                m->cols, n, n);
    return nullptr;
  }
  MatrixClear(m);
  for (int i = 1; i <= n; i++)
    *elementAt(m, i, i) = 1.0f;
  return m;
}

// rows and cols matter only when m is null; an existing matrix keeps its shape. In a complex
// matrix both parts get the value.
MATRIX *MatrixConstVal(float value, int rows, int cols, MATRIX *m) {
  if (!m) {
    m = MatrixAlloc(rows, cols, MATRIX_TYPE_REAL);
    if (!m)
      return nullptr;
  }
  const size_t n = elementFloats(m);
  for (size_t i = 0; i < n; i++)
    m->data[i] = value;
  return m;
}

MATRIX *MatrixZero(int rows, int cols, MATRIX *m) { return MatrixConstVal(0.0f, rows, cols, m); }

int MatrixIsZero(const MATRIX *m) {
  const size_t n = elementFloats(m);
  for (size_t i = 0; i < n; i++)
    if (std::fabs(double(m->data[i])) > 1e-11)
      return 0;
  return 1;
}

MATRIX *MatrixCopyRegion(const MATRIX *src, MATRIX *dst, int row0, int col0, int nrows, int ncols,
                         int drow0, int dcol0) {
  if (dst && floatsPerElement(dst) != floatsPerElement(src)) {
    // The element size follows dst: a wider dst would read past src.
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MatrixCopyRegion: source type %d differs from destination type %d\n", src->type,
                dst->type);
    return nullptr;
  }
  return copyRegion("MatrixCopyRegion", copyWhole, src, dst, row0, col0, nrows, ncols, drow0,
                    dcol0);
}

// Into a real dst this extracts the real parts; into a complex dst it leaves the imaginary parts
// as they were.
MATRIX *MatrixCopyRealRegion(const MATRIX *src, MATRIX *dst, int row0, int col0, int nrows,
                             int ncols, int drow0, int dcol0) {
  return copyRegion("MatrixCopyRealRegion", copyPart<0>, src, dst, row0, col0, nrows, ncols, drow0,
                    dcol0);
}

// A real source writes zeros, and a complex dst keeps its real parts.
MATRIX *MatrixCopyImagRegion(const MATRIX *src, MATRIX *dst, int row0, int col0, int nrows,
                             int ncols, int drow0, int dcol0) {
  return copyRegion("MatrixCopyImagRegion", copyPart<1>, src, dst, row0, col0, nrows, ncols, drow0,
                    dcol0);
}

MATRIX *MatrixRealToComplex(const MATRIX *re, const MATRIX *im, MATRIX *out) {
  if (!sameShape(re, im) || re->type != MATRIX_TYPE_REAL || im->type != MATRIX_TYPE_REAL) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixRealToComplex: parts differ (%d x %d, %d x %d)\n",
                re->rows, re->cols, im->rows, im->cols);
    return nullptr;
  }
  if (!out) {
    out = MatrixAlloc(re->rows, re->cols, MATRIX_TYPE_COMPLEX);
    if (!out)
      return nullptr;
  }
  if (!sameShape(re, out) || out->type != MATRIX_TYPE_COMPLEX) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixRealToComplex: destination is not complex %d x %d\n",
                re->rows, re->cols);
    return nullptr;
  }
  for (int r = 1; r <= re->rows; r++)
    for (int c = 1; c <= re->cols; c++) {
      out->rptr[r][2 * c] = re->rptr[r][c];
      out->rptr[r][2 * c + 1] = im->rptr[r][c];
    }
  return out;
}

// Writes one line per row, ended by a semicolon. A null fp is reported and replaced by stdout,
// while a null m or an unknown type stops with an error code.
int MatrixPrint(FILE *fp, const MATRIX *m) {
  if (!fp) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixPrint: fp = NULL!");
    fp = stdout;
  }
  if (!m) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixPrint: mat = NULL!");
    return ERROR_BAD_ARGUMENT;
  }
  for (int r = 1; r <= m->rows; r++) {
    for (int c = 1; c <= m->cols; c++) {
      switch (m->type) {
      case MATRIX_TYPE_REAL:
        fprintf(fp, "% 2.5f", m->rptr[r][c]);
        break;
      case MATRIX_TYPE_COMPLEX:
        fprintf(fp, "% 2.3f + % 2.3f i", m->rptr[r][2 * c], m->rptr[r][2 * c + 1]);
        break;
      default:
        ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixPrint: unknown type %d\n", m->type);
        return ERROR_BAD_ARGUMENT;
      }
      if (c < m->cols)
        fprintf(fp, "  ");
    }
    fprintf(fp, ";\n");
  }
  fflush(stdout);
  return 0;
}

int MatrixWriteTxt(const char *fname, const MATRIX *m) {
  FILE *fp = fopen(fname, "w");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MatrixWriteTxt(%s) - file open failed\n", fname);
    return ERROR_NO_SUCH_FILE;
  }
  for (int r = 1; r <= m->rows; r++) {
    for (int c = 1; c <= m->cols; c++)
      fprintf(fp, "%+4.5f ", m->rptr[r][c]);
    fprintf(fp, "\n");
  }
  // Read before fclose, which ends the stream. fclose can itself fail when it writes out the last
  // buffer, so both results count.
  const bool failed = ferror(fp) != 0;
  if (fclose(fp) != 0 || failed) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MatrixWriteTxt(%s) - write failed\n", fname);
    return ERROR_NO_SUCH_FILE;
  }
  return 0;
}

namespace {

// One kernel value: every step rounded as the smoothing code expects.
inline float gaussianTerm(int t, float c, float b) {
  const float ft = float(t);
  const float e = -(ft * ft) / c;
  return float(std::exp(double(e)) / double(b));
}

} // namespace

// Fills m so that element (i, k) depends only on k - i: for a positive sigma, row i peaks at
// column i, and the matrix is symmetric. A len of 0 or less returns m unchanged; otherwise a given
// m must be exactly len x len.
MATRIX *GaussianMatrix(int len, float sigma, int norm, MATRIX *m) {
  if (len <= 0)
    return m;
  if (!m) {
    m = MatrixAlloc(len, len, MATRIX_TYPE_REAL);
    if (!m)
      return nullptr;
  } else if (m->rows != len || m->cols != len) {
    printf("ERROR: GaussianMatrix: dimension mismatch\n");
    return nullptr;
  }
  float b = float(double(sigma) * 2.5066282746310002);
  const float c = sigma * sigma + sigma * sigma;
  if (norm) {
    float sum = 0.0f;
    for (int t = -(len / 2); t <= len - 1 - (len / 2); t++)
      sum += gaussianTerm(t, c, b);
    b = b / sum;
  }
  for (int i = 1; i <= len; i++)
    for (int k = 1; k <= len; k++)
      m->rptr[i][k] = gaussianTerm(k - i, c, b);
  return m;
}

// Uses column 1 of the first u->rows rows, so v may be longer. A failed check also returns 0,
// which only the reported error tells from a true zero.
float VectorDot(const VECTOR *u, const VECTOR *v) {
  if (u->rows > 0 && (v->rows < u->rows || u->cols < 1 || v->cols < 1)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "VectorDot: vector of %d rows shorter than %d\n", v->rows,
                u->rows);
    return 0.0f;
  }
  float dot = 0.0f;
  for (int i = 1; i <= u->rows; i++)
    dot += u->rptr[i][1] * v->rptr[i][1];
  return dot;
}

namespace {

bool is3Vector(const VECTOR *v) {
  return v && v->rows == 3 && v->cols == 1 && v->type == MATRIX_TYPE_REAL;
}

// The vectors of a cross or triple product; v and w must have three rows too,
// or the product would read past them.
bool check3Vectors(const VECTOR *u, const VECTOR *v, const VECTOR *w) {
  if (is3Vector(u) && is3Vector(v) && (!w || is3Vector(w)))
    return true;
  ErrorPrintf(ERROR_BAD_ARGUMENT, "VectorCrossProduct: must be 3-vectors");
  return false;
}

struct Cross {
  float c1, c2, c3;
};

Cross cross(const VECTOR *u, const VECTOR *v) {
  const float u1 = u->rptr[1][1], u2 = u->rptr[2][1], u3 = u->rptr[3][1];
  const float v1 = v->rptr[1][1], v2 = v->rptr[2][1], v3 = v->rptr[3][1];
  return {u2 * v3 - u3 * v2, u3 * v1 - v3 * u1, v2 * u1 - v1 * u2};
}

} // namespace

VECTOR *VectorCrossProduct(const VECTOR *u, const VECTOR *v, VECTOR *w) {
  if (!check3Vectors(u, v, w))
    return nullptr;
  // Computed in full before w is written, so w may be u or v.
  const Cross x = cross(u, v);
  if (!w)
    w = MatrixAlloc(u->rows, u->cols, u->type);
  w->rptr[1][1] = x.c1;
  w->rptr[2][1] = x.c2;
  w->rptr[3][1] = x.c3;
  return w;
}

// Here w is required, though check3Vectors lets it be null; with valid u and v, a null w gives 0
// without a message.
float VectorTripleProduct(const VECTOR *u, const VECTOR *v, const VECTOR *w) {
  if (!check3Vectors(u, v, w) || !w)
    return 0.0f;
  const Cross x = cross(u, v);
  return (x.c2 * w->rptr[2][1] + x.c1 * w->rptr[1][1]) + x.c3 * w->rptr[3][1];
}

// Stores the unit vector in *out and the length in *length: (3, 4, 0) gives length 5 and about
// (0.6, 0.8, 0). The zero vector has no direction and becomes (1, 0, 0) with length 0.
void XYZ_NORMALIZED_LOAD(XYZ *out, float *length, float x, float y, float z) {
  const double d = double(x) * x + double(y) * y + double(z) * z;
  const float len = float(std::sqrt(d));
  *length = len;
  if (len != 0.0f) {
    const float f = 1.0f / len;
    out->x = x * f;
    out->y = y * f;
    out->z = z * f;
  } else {
    out->x = 1.0f;
    out->y = 0.0f;
    out->z = 0.0f;
  }
}

// Angle between u, which must have length 1, and a vector whose length the caller knows, since
// only that length is divided out.
float XYZApproxAngle_knownLength(const XYZ *u, float x, float y, float z, float knownLength) {
  const float dot = float(double(x) * u->x + double(y) * u->y + double(z) * u->z);
  // Rounding can make the dot product slightly larger than the length; the max then keeps the
  // cosine within -1 and 1, where acos is defined.
  const float cosine = dot / std::max(std::fabs(dot), knownLength);
  if (double(cosine) < double(0.99f))
    return float(std::acos(double(cosine)));
  // Near angle 0, acos is sensitive to rounding, so the approximation cos a = 1 - a*a/2 is solved
  // for a: cosine 0.995 gives 0.1.
  return float(std::sqrt(2.0 * (1.0 - double(cosine))));
}

// ======================================================================
// Numerics
// ======================================================================

namespace {


constexpr double kLargestFloat = 3.4028235e38;

// The test is written as a negated less-or-equal because a NaN fails each such comparison; a plain
// greater-than would let it through.
bool allFinite(const MATRIX *m) {
  const size_t n = elementFloats(m);
  for (size_t i = 0; i < n; i++)
    if (!(std::fabs(double(m->data[i])) <= kLargestFloat))
      return false;
  return true;
}

// Inverse of B + iC through the real 2n x 2n matrix [[B, -C], [C, B]], whose
// inverse's first block column holds X over Y, with the inverse X + iY.
bool complexInverse(const MATRIX *m, MATRIX *out) {
  // For a 1 x 1 matrix holding 3 + 4i, big is [[3, -4], [4, 3]]. The first column of its inverse
  // is 0.12 and -0.16, and 1 / (3 + 4i) is indeed 0.12 - 0.16i.
  const int n = m->rows;
  MatrixPtr big(MatrixAlloc(2 * n, 2 * n, MATRIX_TYPE_REAL));
  MatrixPtr negC(MatrixAlloc(n, n, MATRIX_TYPE_REAL));
  MatrixCopyRealRegion(m, big.get(), 1, 1, n, n, 1, 1);
  MatrixCopyRealRegion(m, big.get(), 1, 1, n, n, n + 1, n + 1);
  MatrixCopyImagRegion(m, negC.get(), 1, 1, n, n, 1, 1);
  MatrixScalarMul(negC.get(), -1.0f, negC.get());
  MatrixCopyRegion(negC.get(), big.get(), 1, 1, n, n, 1, n + 1);
  MatrixCopyImagRegion(m, big.get(), 1, 1, n, n, n + 1, 1);

  MatrixPtr inv(MatrixInverse(big.get(), nullptr));
  if (!inv)
    return false;
  MatrixPtr x(MatrixCopyRegion(inv.get(), nullptr, 1, 1, n, n, 1, 1));
  MatrixPtr y(MatrixCopyRegion(inv.get(), nullptr, n + 1, 1, n, n, 1, 1));
  return MatrixRealToComplex(x.get(), y.get(), out) != nullptr;
}

} // namespace

// Gives null for a shape or type it cannot handle and when the inversion fails or produces an
// infinite or NaN element. A caller's own out may then hold unusable numbers. out may be m itself,
// because m is read in full before out is written.
MATRIX *MatrixInverse(const MATRIX *m, MATRIX *out) {
  if (!m)
    ErrorExit(ERROR_BAD_ARGUMENT, "MatrixInverse: NULL input matrix!\n");
  if (m->rows != m->cols) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixInverse: matrix (%d x %d) is not square\n", m->rows,
                m->cols);
    return nullptr;
  }
  const bool complex = m->type == MATRIX_TYPE_COMPLEX;
  if (!complex && m->type != MATRIX_TYPE_REAL) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixInverse: unknown type %d\n", m->type);
    return nullptr;
  }
  if (out && (out->rows != m->rows || out->cols != m->cols || out->type != m->type)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MatrixInverse: (%d x %d) cannot hold the inverse of (%d x %d)\n", out->rows,
                out->cols, m->rows, m->cols);
    return nullptr;
  }
  MatrixPtr allocated;
  if (!out) {
    allocated.reset(MatrixAlloc(m->rows, m->cols, m->type));
    out = allocated.get();
  }

  bool ok;
  if (complex) {
    ok = complexInverse(m, out);
  } else {
    MatrixPtr copy(MatrixCopy(m, nullptr)); // the inversion never touches m
    ok = OpenLUMatrixInverse(copy.get(), out) >= 0;
  }
  if (!ok || !allFinite(out))
    return nullptr; // releases an out allocated here
  allocated.release();
  return out;
}

float MatrixDeterminant(MATRIX *m) { return OpenMatrixDeterminant(m); }

// Builds the inverse as v * wInv * transposed u from a singular value decomposition. For an r x c
// input the result is c x r, so a given out must have that shape. A matrix that MatrixIsZero
// accepts gives null.
MATRIX *MatrixSVDInverse(const MATRIX *m, MATRIX *out) {
  if (m->type != MATRIX_TYPE_REAL) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixSVDInverse: only real matrices are supported\n");
    return nullptr;
  }
  if (MatrixIsZero(m))
    return nullptr;
  const int cols = m->cols;
  // Small u, v and w live in these stack buffers without a heap call; larger ones fall back to the
  // heap, so each still goes through MatrixFree.
  MatrixBuffer ubuf, vbuf, wbuf;
  MATRIX *u = MatrixAlloc2(m->rows, cols, MATRIX_TYPE_REAL, &ubuf);
  MATRIX *v = MatrixAlloc2(cols, cols, MATRIX_TYPE_REAL, &vbuf);
  MATRIX *w = MatrixAlloc2(1, cols, MATRIX_TYPE_REAL, &wbuf);
  MatrixCopy(m, u);
  MATRIX *result = nullptr;
  if (OpenSvdcmp(u, w, v) == 0) {
    float wmax = 0.0f;
    for (int i = 1; i <= cols; i++)
      wmax = std::max(wmax, std::fabs(w->rptr[1][i]));
    // Relative cutoff: with a largest value of 50, anything below 0.005 is treated as 0. Its
    // reciprocal would otherwise dominate the result.
    const float threshold = float(double(wmax) * 1e-4);
    MatrixPtr wInv(MatrixAlloc(cols, cols, MATRIX_TYPE_REAL));
    for (int i = 1; i <= cols; i++) {
      const float wi = w->rptr[1][i];
      wInv->rptr[i][i] = std::fabs(wi) < threshold ? 0.0f : 1.0f / wi;
    }
    MatrixPtr ut(MatrixTranspose(u, nullptr));
    MatrixPtr p(MatrixMultiply(wInv.get(), ut.get(), nullptr));
    result = MatrixMultiply(v, p.get(), out);
  }
  MatrixFree(&u);
  MatrixFree(&v);
  MatrixFree(&w);
  return result;
}

// ======================================================================
// Files
// ======================================================================

namespace {

// Bytes left in a seekable stream, or -1 when it cannot tell.
int64_t remainingBytes(FILE *fp) {
  // Moves to the end and back, so the caller's position is kept on success. Pipes cannot seek and
  // give -1.
  const long here = ftell(fp);
  if (here < 0 || fseek(fp, 0, SEEK_END) != 0)
    return -1;
  const long end = ftell(fp);
  if (fseek(fp, here, SEEK_SET) != 0 || end < here)
    return -1;
  return end - here;
}

// A header shape is refused before anything is allocated when it is empty
// or the stream cannot hold that many numbers of at least bytesPerNumber
// bytes each. Rows and columns are bounded each, since one row pointer is
// allocated per row even when the other count is small.
bool shapeFits(FILE *fp, int type, int rows, int cols, int64_t bytesPerNumber, int64_t slack) {
  if (rows < 1 || cols < 1)
    return false;
  const int64_t numbers = int64_t(rows) * cols * (type == MATRIX_TYPE_COMPLEX ? 2 : 1);
  const int64_t left = remainingBytes(fp);
  if (left < 0)
    return true;
  // For text, bytesPerNumber is 2 and slack 1, as the last number needs no separator: "1 2" has 3
  // bytes, and (3 + 1) / 2 is 2 numbers.
  const int64_t room = (left + slack) / bytesPerNumber;
  return rows <= room && cols <= room && numbers <= room;
}

} // namespace

// Writes the form that MatrixAsciiReadFrom reads: a line with type, rows and columns, then one
// line per row. Numbers keep six decimals, so tiny values are lost.
int MatrixAsciiWriteInto(FILE *fp, const MATRIX *m) {
  fprintf(fp, "%d %d %d\n", m->type, m->rows, m->cols);
  for (int r = 1; r <= m->rows; r++) {
    for (int c = 1; c <= m->cols; c++) {
      if (m->type == MATRIX_TYPE_COMPLEX)
        fprintf(fp, "%+f %+f   ", m->rptr[r][2 * c], m->rptr[r][2 * c + 1]);
      else
        fprintf(fp, "%+f  ", m->rptr[r][c]);
    }
    fprintf(fp, "\n");
  }
  return 0;
}

// Reads into m or into a new matrix. If the header does not match a given m, the error is reported
// and m comes back unchanged, so a non-null result alone does not prove that data was read. A bad
// element gives null, with a caller's m partly filled but still the caller's.
MATRIX *MatrixAsciiReadFrom(FILE *fp, MATRIX *m) {
  char line[199];
  int type = 0, rows = 0, cols = 0;
  const char *cp = fgetl(line, sizeof line, fp);
  if (!cp || sscanf(cp, "%d %d %d\n", &type, &rows, &cols) != 3) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MatrixAsciiReadFrom: could not scanf parms");
    return nullptr;
  }
  if (m && (m->type != type || m->rows != rows || m->cols != cols)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MatrixAsciiReadFrom: specified matrix does not match file");
    return m;
  }
  MatrixPtr allocated;
  if (!m) {
    // Each number takes at least one character and one separator.
    if (type != MATRIX_TYPE_REAL && type != MATRIX_TYPE_COMPLEX) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "MatrixAsciiReadFrom: could not allocate matrix");
      return nullptr;
    }
    if (!shapeFits(fp, type, rows, cols, 2, 1)) {
      ErrorPrintf(ERROR_BAD_FILE_DATA,
                  "MatrixAsciiReadFrom: a %d x %d matrix does not fit in the rest of the file",
                  rows, cols);
      return nullptr;
    }
    allocated.reset(MatrixAlloc(rows, cols, type));
    m = allocated.get();
  }
  const bool complex = type == MATRIX_TYPE_COMPLEX;
  for (int r = 1; r <= rows; r++) {
    for (int c = 1; c <= cols; c++) {
      const int scanned = complex
                              ? fscanf(fp, "%f %f   ", &m->rptr[r][2 * c], &m->rptr[r][2 * c + 1])
                              : fscanf(fp, "%f  ", &m->rptr[r][c]);
      if (scanned != (complex ? 2 : 1)) {
        ErrorPrintf(ERROR_BAD_FILE_DATA, "MatrixAsciiReadFrom: could not scan element (%d, %d)", r,
                    c);
        return nullptr;
      }
    }
    // The newline in the format skips any white space, blank lines included. Reaching the end of
    // the file after the last row is normal, so only a stream error is reported.
    if (fscanf(fp, "\n") == EOF && ferror(fp))
      ErrorPrintf(ERROR_BAD_FILE_DATA,
                  "MatrixAsciiReadFrom: A read error occured while scanning for newline");
  }
  allocated.release();
  return m;
}

// Reads three integers (type, rows, columns) and then one double per stored float, row after row,
// narrowing each. Like MatrixAsciiReadFrom, it returns a given m unchanged when the header does
// not match.
MATRIX *MatrixReadFrom(FILE *fp, MATRIX *m) {
  int type = 0, rows = 0, cols = 0;
  const bool ok =
      freadIntEx(&type, fp) == 1 && freadIntEx(&rows, fp) == 1 && freadIntEx(&cols, fp) == 1;
  if (!m) {
    if (!ok) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "MatrixReadFrom: could not read the header");
      return nullptr;
    }
    if (type != MATRIX_TYPE_REAL && type != MATRIX_TYPE_COMPLEX) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "MatrixReadFrom: could not allocate matrix");
      return nullptr;
    }
    if (!shapeFits(fp, type, rows, cols, 8, 0)) {
      ErrorPrintf(ERROR_BAD_FILE_DATA,
                  "MatrixReadFrom: a %d x %d matrix does not fit in the rest of the file", rows,
                  cols);
      return nullptr;
    }
    m = MatrixAlloc(rows, cols, type);
  } else if (!ok || m->rows != rows || m->cols != cols || m->type != type) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MatrixReadFrom: specified matrix does not match file");
    return m;
  }
  const size_t n = elementFloats(m);
  for (size_t i = 0; i < n; i++)
    m->data[i] = float(freadDouble(fp));
  return m;
}
