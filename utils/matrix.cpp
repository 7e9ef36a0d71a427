#include "matrix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log.h"

// ======================================================================
// Storage
// ======================================================================

namespace {

constexpr size_t kLine = 64;
constexpr size_t kBufferBytes = sizeof(MatrixBuffer);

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
  size_t header;     // record line plus row table, whole 64-byte lines
  size_t dataBytes;  // 2 spare floats plus the elements
  size_t block;      // header + data, whole 64-byte lines
};

// Sizes in 64 bits so that large shapes cannot wrap.
Layout layoutFor(int rows, int cols, int type) {
  Layout l;
  l.header = ((static_cast<size_t>(rows) + 1) * sizeof(float *) + 127) & ~(kLine - 1);
  const size_t floats = static_cast<size_t>(rows) * static_cast<size_t>(cols) + 2;
  l.dataBytes = floats * sizeof(float) * (type == MATRIX_TYPE_COMPLEX ? 2 : 1);
  l.block = (l.header + l.dataBytes + kLine - 1) & ~(kLine - 1);
  return l;
}

// Bytes of the shared mapping that holds a matrix's elements when memory is
// short: two floats more than the data area.
size_t mappedBytes(size_t dataBytes) { return dataBytes + 2 * sizeof(float); }

[[noreturn]] void allocationFailed(int rows, int cols) {
  fprintf(stderr, "MatrixAlloc(%d, %d): allocation failed\n", rows, cols);
  exit(1);
}

// A zero-filled anonymous temporary file of the given size, mapped shared.
// Returns null (and closes the file) on failure.
void *mapTemporary(size_t bytes, FILE **file) {
  *file = tmpfile();
  if (!*file) return nullptr;
  const int fd = fileno(*file);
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
  if (m->rows <= 0) return true;
  const size_t cols = static_cast<size_t>(m->cols);
  switch (m->type) {
    case MATRIX_TYPE_REAL:
      for (int r = 1; r <= m->rows; r++) m->rptr[r] = m->data + (r - 1) * cols - 1;
      return true;
    case MATRIX_TYPE_COMPLEX:
      for (int r = 1; r <= m->rows; r++) m->rptr[r] = m->data + 2 * (r - 1) * cols - 2;
      return true;
    default:
      ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixAlloc: unknown type %d\n", m->type);
      return false;
  }
}

bool badShape(int rows, int cols) {
  if (rows >= 0 && cols >= 0) return false;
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

MATRIX *allocStandard(int rows, int cols, int type, MatrixBuffer *buffer) {
  const Layout l = layoutFor(rows, cols, type);
  unsigned char *block = nullptr;
  unsigned char fromBuffer = 0;
  FILE *backing = nullptr;
  float *dataArea = nullptr;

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
    if (!block) allocationFailed(rows, cols);
    void *mapped = mapTemporary(mappedBytes(l.dataBytes), &backing);
    if (!mapped) {
      free(block);
      allocationFailed(rows, cols);
    }
    memset(block, 0, l.header);  // a fresh file is already all zeros
    dataArea = static_cast<float *>(mapped);
  }

  MATRIX *m = initRecord(block, dataArea, rows, cols, type, backing, fromBuffer);
  if (!setRowPointers(m)) {
    MatrixFree(&m);
    return nullptr;
  }
  return m;
}

void freeStandard(MATRIX *m) {
  if (m->backingFile) {
    munmap(m->data - 2, mappedBytes(layoutFor(m->rows, m->cols, m->type).dataBytes));
    fclose(m->backingFile);
  }
  free(m);
}

size_t oldAreaFloats(int rows, int cols, int type) {
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols) *
                   (type == MATRIX_TYPE_COMPLEX ? 2 : 1);
  return n + 2;
}

// The older allocator's fallback: a temporary file written with zeros and
// mapped shared.
float *oldMapArea(int rows, int cols, size_t floats, FILE **file) {
  printf("MatrixAlloc(%d, %d): Using mmap'd tmpfile\n", rows, cols);
  *file = tmpfile();
  if (!*file) allocationFailed(rows, cols);
  const float zero = 0.0f;
  for (size_t i = 0; i < floats; i++) {
    if (fwrite(&zero, sizeof(float), 1, *file) != 1) {
      printf("MatrixAlloc(%d, %d): fwrite failed", rows, cols);
      exit(1);
    }
  }
  rewind(*file);
  fflush(*file);
  void *p = mmap(nullptr, floats * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED,
                 fileno(*file), 0);
  if (p == MAP_FAILED) allocationFailed(rows, cols);
  return static_cast<float *>(p);
}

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

}  // namespace

MATRIX *MatrixAlloc_old(int rows, int cols, int type) {
  if (badShape(rows, cols)) return nullptr;
  MATRIX *m = static_cast<MATRIX *>(calloc(1, sizeof(MATRIX)));
  if (!m) ErrorExit(ERROR_OUT_OF_MEMORY, "MatrixAlloc(%d, %d, %d): could not allocate mat", rows,
                    cols, type);
  m->rows = rows;
  m->cols = cols;
  m->type = static_cast<short>(type);

  const size_t floats = oldAreaFloats(rows, cols, type);
  float *area = static_cast<float *>(calloc(floats, sizeof(float)));
  if (!area) area = oldMapArea(rows, cols, floats, &m->backingFile);
  m->data = area + 2;

  m->rptr = static_cast<float **>(calloc(static_cast<size_t>(rows) + 1, sizeof(float *)));
  if (!m->rptr) ErrorExit(ERROR_OUT_OF_MEMORY, "MatrixAlloc(%d, %d): could not allocate rptr",
                          rows, cols);
  if (!setRowPointers(m)) {
    freeOld(m);
    return nullptr;
  }
  return m;
}

MATRIX *MatrixAlloc_wkr(int rows, int cols, int type, const char *, int) {
  if (badShape(rows, cols)) return nullptr;
  if (useOldAllocator()) return MatrixAlloc_old(rows, cols, type);
  return allocStandard(rows, cols, type, nullptr);
}

MATRIX *MatrixAlloc2_wkr(int rows, int cols, int type, MatrixBuffer *buffer, const char *, int) {
  if (badShape(rows, cols)) return nullptr;
  if (useOldAllocator()) return MatrixAlloc_old(rows, cols, type);
  return allocStandard(rows, cols, type, buffer);
}

int MatrixFree(MATRIX **pmat) {
  const bool old = useOldAllocator();
  if (!pmat) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MatrixFree: NULL pmat POINTER!\n");
    return ERROR_BAD_ARGUMENT;
  }
  MATRIX *m = *pmat;
  *pmat = nullptr;
  if (!m || m->fromBuffer) return 0;
  if (old)
    freeOld(m);
  else
    freeStandard(m);
  return 0;
}

