/*
 * Reads, skips and writes tagged chunks: a tag integer, a length unless the tag is one of three
 * that have none, then the payload. The header, skip and write calls come in two forms, one over a
 * plain FILE and one over a znzFile, and both must keep the same layout. A reader takes the header
 * first, then either consumes the payload or hands the same tag and length to the skip call.
 * Matrices travel as a text block of fixed size, so their payload length does not depend on the
 * values.
 */
#include "tags.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log.h"

namespace {

// Size of the text block of a matrix chunk.
const int kMatrixBlock = 1600;

// Payloads are skipped in blocks of this size: memory stays bounded whatever
// length a corrupt file claims.
const size_t kSkipBlock = size_t(1) << 20;

bool hasNoLength(int tag) {
  return tag == TAG_CTAB || tag == TAG_REALRAS_FLAG || tag == TAG_SURF_VOLGEOM;
}

// Ends the process for a length no skip can honour (negative, or a byte
// count beyond the int result).
void checkSkipLength(const char *who, int tag, long long len) {
  if (len < 0 || len > INT_MAX)
    ErrorExit(ERROR_OUT_OF_MEMORY, "%s: tag=%d, failed to calloc %u bytes!\n", who, tag,
              static_cast<unsigned>(len));
}

// Reads and drops up to len bytes through read(buf, n), which returns the
// bytes delivered; stops at the first short read.
template <typename Read> int skipBytes(long long len, Read read) {
  if (len <= 0)
    return 0;
  // A payload of 3,000,000 bytes is dropped in two reads of 1,048,576 bytes and a last one of
  // 902,848.
  std::vector<char> buf(static_cast<size_t>(len) < kSkipBlock ? static_cast<size_t>(len)
                                                              : kSkipBlock);
  long long done = 0;
  while (done < len) {
    const size_t want = static_cast<size_t>(std::min<long long>(len - done, buf.size()));
    const size_t got = read(buf.data(), want);
    if (got > want)
      break; // a stream error reported as a huge count
    done += static_cast<long long>(got);
    if (got < want)
      break;
  }
  return static_cast<int>(done);
}

// The NUL-padded text block of the 4x4 top-left elements.
void formatMatrixBlock(const MATRIX *m, char *block) {
  // snprintf fills only its text and one NUL, while the callers write the block whole; the memset
  // gives the remaining bytes defined contents.
  std::memset(block, 0, kMatrixBlock);
  double e[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      e[4 * r + c] = m->rptr[r + 1][c + 1];
  // Values go out in row order with six decimals, after a leading word that TAGmatrixFromText
  // skips.
  std::snprintf(block, kMatrixBlock,
                "Matrix %10lf %10lf %10lf %10lf %10lf %10lf %10lf %10lf %10lf %10lf %10lf %10lf "
                "%10lf %10lf %10lf %10lf",
                e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9], e[10], e[11], e[12],
                e[13], e[14], e[15]);
}

// Reads a block (missing bytes end the text) and parses it into a new 4x4
// matrix.
MATRIX *readMatrixBlock(znzFile fp) {
  // The extra byte stays NUL even when all 1600 are delivered, so the parser always meets an end
  // of string.
  char block[kMatrixBlock + 1];
  std::memset(block, 0, sizeof block);
  const size_t got = znzread(block, 1, kMatrixBlock, fp);
  if (got > static_cast<size_t>(kMatrixBlock))
    std::memset(block, 0, sizeof block);
  return TAGmatrixFromText(block);
}

} // namespace

// --- Reading headers -------------------------------------------------------------

int TAGreadStart(FILE *fp, long long *plen) {
  const int tag = freadInt(fp);
  // End of file shows only once a read has run past it, so the tag is tested after reading. On
  // this return *plen is left unwritten.
  if (std::feof(fp))
    return 0;
  long long len;
  // The old transform tag stores an int that is one more than the length handed back: a stored 101
  // gives 100.
  if (hasNoLength(tag))
    len = 0;
  else if (tag == TAG_XFORM_OLD)
    len = static_cast<long long>(freadInt(fp)) - 1;
  else
    len = freadLong(fp);
  if (plen)
    *plen = len;
  return tag;
}

int znzTAGreadStart(znzFile fp, long long *plen) {
  if (znzeof(fp))
    return 0;
  const int tag = znzreadInt(fp);
  if (znzeof(fp))
    return 0;
  long long len;
  if (hasNoLength(tag))
    len = 0;
  else if (tag == TAG_XFORM_OLD)
    len = static_cast<long long>(znzreadInt(fp)) - 1;
  else
    len = znzreadLong(fp);
  if (plen)
    *plen = len;
  return tag;
}

// --- Skipping ----------------------------------------------------------------------

int TAGskip(FILE *fp, int tag, long long len) {
  // The result is the number of bytes dropped; it is below len when the stream ends early.
  checkSkipLength("TAGskip", tag, len);
  return skipBytes(len, [fp](char *buf, size_t n) { return std::fread(buf, 1, n, fp); });
}

int znzTAGskip(znzFile fp, int tag, long long len) {
  checkSkipLength("znzTAGskip", tag, len);
  return skipBytes(len, [fp](char *buf, size_t n) { return znzread(buf, 1, n, fp); });
}

// --- Writing -----------------------------------------------------------------------

int TAGwriteStart(FILE *fp, int tag, long long *phere, long long len) {
  fwriteInt(tag, fp);
  const long long here = std::ftell(fp);
  if (phere)
    *phere = here;
  fwriteLong(len, fp);
  return 0;
}

int znzTAGwriteStart(znzFile fp, int tag, long long *phere, long long len) {
  znzwriteInt(tag, fp);
  const long long here = znztell(fp);
  if (phere)
    *phere = here;
  znzwriteLong(len, fp);
  return 0;
}

// The length is already in the header when a chunk starts, so ending one has nothing to patch.
int TAGwriteEnd(FILE *, long long) { return 0; }
int znzTAGwriteEnd(znzFile, long long) { return 0; }

int TAGwrite(FILE *fp, int tag, const void *buf, long long len) {
  long long here;
  TAGwriteStart(fp, tag, &here, len);
  if (len > 0)
    std::fwrite(buf, 1, static_cast<size_t>(len), fp);
  TAGwriteEnd(fp, here);
  return 0;
}

int znzTAGwrite(znzFile fp, int tag, const void *buf, long long len) {
  long long here;
  znzTAGwriteStart(fp, tag, &here, len);
  if (len > 0)
    znzwrite(buf, 1, static_cast<size_t>(len), fp);
  znzTAGwriteEnd(fp, here);
  return 0;
}

// --- Matrix chunks -------------------------------------------------------------------

int znzWriteMatrix(znzFile fp, const MATRIX *m, int tag) {
  // Refused before anything is written, so a bad matrix leaves no partial chunk. Larger matrices
  // pass, but only their top-left 4x4 is stored.
  if (!m || m->type != MATRIX_TYPE_REAL || m->rows < 4 || m->cols < 4) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "znzWriteMatrix: a real matrix of at least 4x4 is needed");
    return ERROR_BAD_ARGUMENT;
  }
  char block[kMatrixBlock];
  formatMatrixBlock(m, block);
  long long here;
  znzTAGwriteStart(fp, tag, &here, kMatrixBlock);
  znzwrite(block, 1, kMatrixBlock, fp);
  znzTAGwriteEnd(fp, here);
  return 0;
}

MATRIX *znzReadMatrix(znzFile fp) {
  long long len;
  znzTAGreadStart(fp, &len);
  return readMatrixBlock(fp);
}

// Starts at the text block itself, so the caller must already have read the header.
MATRIX *znzReadAutoAlignMatrix(znzFile fp) { return readMatrixBlock(fp); }

int znzTAGreadFloat(float *pf, znzFile fp) {
  float f = 0;
  const int n = znzreadFloatEx(&f, fp);
  *pf = swapFloat(f);
  return n;
}

MATRIX *TAGmatrixFromText(const char *text) {
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  const char *p = text;
  int used = 0;
  // "%*s" assigns nothing, so success is a result of 0 rather than 1, and used tells whether a
  // word was really passed. Each number then moves p on by its own length; the seventh (i = 6)
  // lands in row 2, column 3. The first text that is not a number ends the loop and leaves the
  // remaining elements as MatrixAlloc made them.
  if (std::sscanf(p, "%*s%n", &used) != EOF && used > 0) {
    p += used;
    for (int i = 0; i < 16; ++i) {
      float v;
      int n = 0;
      if (std::sscanf(p, "%f%n", &v, &n) != 1)
        break;
      m->rptr[i / 4 + 1][i % 4 + 1] = v;
      p += n;
    }
  }
  return m;
}
