/*
 * Converts 16-, 32- and 64-bit values between big-endian files and the host, either one at a time
 * on stdio and znz streams or in place over whole buffers. Single values pass through reversed(),
 * buffers through swapLoop(). The stream type picks the readBE() or writeBE() overload, so the
 * named readers and writers differ mainly in value type and in how they report a short read. The
 * reversal is unconditional, which gives the right value only on a host that stores the low byte
 * first. Nothing is kept between calls except the position of the caller's stream.
 */
#include "bfileio.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "diag.h"
#include "log.h"

// --- znz helpers ---------------------------------------------------------------

int znzeof(znzFile file) {
  // A null file, or one with neither handle set, counts as ended, so a loop that reads until the
  // end stops instead of spinning.
  if (!file)
    return 1;
  if (file->zfptr)
    return gzeof(file->zfptr);
  return file->nzfptr ? std::feof(file->nzfptr) : 1;
}

char *znzgets(char *str, int size, znzFile file) {
  if (!file || !str || size < 1)
    return nullptr;
  // The gzip handle is tried first; the plain handle is used only when there is none. Both calls
  // keep the newline and store at most size - 1 characters plus the terminator.
  if (file->zfptr)
    return gzgets(file->zfptr, str, size);
  return file->nzfptr ? std::fgets(str, size, file->nzfptr) : nullptr;
}

int64_t znzMaxDataBytes(int64_t fileSize, bool gzip) {
  // Deflate cannot expand data by more than about 1032:1.
  constexpr int64_t kMaxInflateRatio = 1032;
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  if (!gzip)
    return fileSize;
  // Comparing against the quotient first avoids a signed overflow in the product. A gzip file of
  // 1000 bytes gives 1032000; one too large to multiply gives the largest int64_t instead.
  return fileSize > top / kMaxInflateRatio ? top : fileSize * kMaxInflateRatio;
}

// --- Byte reversal ---------------------------------------------------------------

static inline uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

// The value with its bytes reversed; T and U have the same size.
template <typename U, typename T> static inline T reversed(T v) {
  // U is named by the caller and T is deduced, so a wrong pairing such as a double with uint32_t
  // stops the build here. Copying through U with memcpy reverses the bits of a float without
  // breaking the aliasing rules.
  static_assert(sizeof(T) == sizeof(U), "width mismatch");
  U u;
  std::memcpy(&u, &v, sizeof u);
  u = bswap(u);
  std::memcpy(&v, &u, sizeof u);
  return v;
}

short swapShort(short s) { return reversed<uint16_t>(s); }
unsigned short swapUShort(unsigned short s) { return reversed<uint16_t>(s); }
int swapInt(int i) { return reversed<uint32_t>(i); }
int swapLong32(int i) { return reversed<uint32_t>(i); }
long long swapLong64(long long l) { return reversed<uint64_t>(l); }
// The result is a bit pattern for storage, not a number to calculate with; a second call restores
// the original value.
float swapFloat(float f) { return reversed<uint32_t>(f); }
double swapDouble(double d) { return reversed<uint64_t>(d); }

int Arch486() { return 1; }

// One forward pass over the whole items; memcpy keeps unaligned buffers legal
// and the loop vectorisable (the default -O2 cost model would leave it scalar).
template <typename U>
__attribute__((always_inline)) static inline void swapLoop(unsigned char *p, long n) {
  for (long i = 0; i < n; ++i) {
    U u;
    std::memcpy(&u, p + i * sizeof(U), sizeof u);
    u = bswap(u);
    std::memcpy(p + i * sizeof(U), &u, sizeof u);
  }
}

// Byte shuffles came with SSSE3: the baseline x86-64 build reverses one item
// at a time, so processors with AVX2 get a clone of their own.
#define KQ_SWAP_CLONE(name, U)                                                             \
  __attribute__((target_clones("avx2", "default"),                                      \
                 optimize("tree-vectorize", "vect-cost-model=dynamic"))) static void     \
  name(unsigned char *p, long n) {                                                       \
    swapLoop<U>(p, n);                                                                   \
  }
// swapLoop() is forced inline so that its body is compiled inside each clone with that clone's
// instruction set. As a separate function it would be built once, for the baseline processor.
KQ_SWAP_CLONE(swapLoop16, uint16_t)
KQ_SWAP_CLONE(swapLoop32, uint32_t)
KQ_SWAP_CLONE(swapLoop64, uint64_t)
#undef KQ_SWAP_CLONE

static void swapRun(uint16_t *, unsigned char *p, long n) { swapLoop16(p, n); }
static void swapRun(uint32_t *, unsigned char *p, long n) { swapLoop32(p, n); }
static void swapRun(uint64_t *, unsigned char *p, long n) { swapLoop64(p, n); }

// The null pointer of type U * is never read; its type alone selects the swapRun() overload. The
// division drops an incomplete item at the end: 7 bytes of 16-bit data reverse three items and
// leave the last byte as it was. A null or empty buffer is a successful no-op.
template <typename U> static int swapItems(void *buf, long nbytes) {
  if (!buf || nbytes <= 0)
    return 0;
  swapRun(static_cast<U *>(nullptr), static_cast<unsigned char *>(buf),
          nbytes / static_cast<long>(sizeof(U)));
  return 0;
}

int byteswapbufshort(void *buf, long nbytes) { return swapItems<uint16_t>(buf, nbytes); }
int ByteSwap2(void *buf, long nbytes) { return swapItems<uint16_t>(buf, nbytes); }
int byteswapbuffloat(void *buf, long nbytes) { return swapItems<uint32_t>(buf, nbytes); }
int ByteSwap4(void *buf, long nbytes) { return swapItems<uint32_t>(buf, nbytes); }
int byteswapbufdouble(void *buf, long nbytes) { return swapItems<uint64_t>(buf, nbytes); }
int ByteSwap8(void *buf, long nbytes) { return swapItems<uint64_t>(buf, nbytes); }

// Single bytes have no order, so size 1 succeeds without touching the buffer. An unsupported size
// returns 1 and also leaves the buffer unchanged.
int ByteSwapBuf(void *buf, long nbytes, int nBytesPerItem) {
  switch (nBytesPerItem) {
  case 1:
    return 0;
  case 2:
    return swapItems<uint16_t>(buf, nbytes);
  case 4:
    return swapItems<uint32_t>(buf, nbytes);
  case 8:
    return swapItems<uint64_t>(buf, nbytes);
  default:
    std::printf("ERROR: ByteSwapBuf: nBytesPerItem = %d not supported\n", nBytesPerItem);
    return 1;
  }
}

// --- Scalar reading ----------------------------------------------------------------

// Reads one big-endian value of type T with one stream read. The local
// buffer starts zeroed, so bytes a short read did not deliver are 0.
template <typename U, typename T> static inline size_t readBE(T *v, FILE *fp) {
  unsigned char b[sizeof(T)] = {};
  // The item size is the whole value, so the count is 1 or 0 and never partial. The bytes 00 00 01
  // 00 load as 65536 on a little-endian host and become 256 once reversed.
  const size_t n = std::fread(b, sizeof b, 1, fp);
  std::memcpy(v, b, sizeof b);
  *v = reversed<U>(*v);
  return n;
}

// Counted in bytes: the znz layer's gzip path reports a value that is only
// partly present at the end of the data as one whole item.
template <typename U, typename T> static inline size_t readBE(T *v, znzFile fp) {
  unsigned char b[sizeof(T)] = {};
  const size_t n = znzread(b, 1, sizeof b, fp);
  std::memcpy(v, b, sizeof b);
  *v = reversed<U>(*v);
  return n == sizeof b ? 1 : 0;
}

// The report of the conditional znz readers: a short read not caused by the
// end of the data, while a debug item is selected.
static void znzShortRead(size_t count, znzFile fp, const char *what) {
  // The end of the data is passed over silently here, so callers of these readers get a
  // zero-filled value with no report.
  if (count != 1 && !znzeof(fp) && Gdiag_no >= 0)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: znzread failed", what);
}

int fread1(int *v, FILE *fp) {
  unsigned char c = 0;
  const size_t n = std::fread(&c, 1, 1, fp);
  *v = c;
  return static_cast<int>(n);
}

int fread2(int *v, FILE *fp) {
  // Reading into a signed short keeps the sign when it is widened to int: FF FE gives -2. fread1()
  // uses an unsigned byte and yields 0 to 255.
  short s;
  const size_t n = readBE<uint16_t>(&s, fp);
  *v = s;
  return static_cast<int>(n);
}

int fread3(int *v, FILE *fp) {
  unsigned char b[4] = {0, 0, 0, 0};
  // The three bytes are combined high byte first without sign extension, so 01 02 03 gives 66051
  // and the largest result is 16777215.
  const size_t n = std::fread(b, 3, 1, fp);
  *v = (b[0] << 16) | (b[1] << 8) | b[2];
  return static_cast<int>(n);
}

short freadShort(FILE *fp) {
  short s;
  if (readBE<uint16_t>(&s, fp) != 1)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "freadShort: fread failed");
  return s;
}

int freadInt(FILE *fp) {
  int i;
  // The count is dropped, so a short read cannot be told from a real value; freadIntEx() returns
  // it for callers that need to know.
  readBE<uint32_t>(&i, fp);
  return i;
}

int freadIntEx(int *v, FILE *fp) { return static_cast<int>(readBE<uint32_t>(v, fp)); }

long long freadLong(FILE *fp) {
  long long l;
  if (readBE<uint64_t>(&l, fp) != 1)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "freadLong: fread failed");
  return l;
}

float freadFloat(FILE *fp) {
  float f;
  if (readBE<uint32_t>(&f, fp) != 1)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "freadFloat: fread failed");
  return f;
}

double freadDouble(FILE *fp) {
  double d;
  if (readBE<uint64_t>(&d, fp) != 1)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "freadDouble: fread failed");
  return d;
}

int znzread1(int *v, znzFile fp) {
  unsigned char c = 0;
  const size_t n = znzread(&c, 1, 1, fp);
  *v = c;
  return n == 1 ? 1 : 0;
}

short znzreadShort(znzFile fp) {
  short s;
  znzShortRead(readBE<uint16_t>(&s, fp), fp, "znzreadShort");
  return s;
}

int znzreadInt(znzFile fp) {
  int i;
  znzShortRead(readBE<uint32_t>(&i, fp), fp, "znzreadInt");
  return i;
}

int znzreadIntEx(int *v, znzFile fp) { return readBE<uint32_t>(v, fp) == 1 ? 1 : 0; }

long long znzreadLong(znzFile fp) {
  long long l;
  znzShortRead(readBE<uint64_t>(&l, fp), fp, "znzreadLong");
  return l;
}

float znzreadFloat(znzFile fp) {
  float f;
  // Unlike the other znz readers that return their value directly, this one also reports a read
  // that fails at the end of the data.
  if (readBE<uint32_t>(&f, fp) != 1)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "freadFloat: fread failed");
  return f;
}

int znzreadFloatEx(float *f, znzFile fp) { return readBE<uint32_t>(f, fp) == 1 ? 1 : 0; }

double znzreadDouble(znzFile fp) {
  double d;
  znzShortRead(readBE<uint64_t>(&d, fp), fp, "znzreadDouble");
  return d;
}

// --- Scalar writing ------------------------------------------------------------------

template <typename U, typename T> static inline int writeBE(T v, FILE *fp) {
  // v is a copy, so the caller's value keeps its host order. The result is 1 for a whole item and
  // 0 otherwise.
  v = reversed<U>(v);
  return static_cast<int>(std::fwrite(&v, sizeof v, 1, fp));
}

template <typename U, typename T> static inline int writeBE(T v, znzFile fp) {
  v = reversed<U>(v);
  return znzwrite(&v, sizeof v, 1, fp) == 1 ? 1 : 0;
}

int fwrite3(int v, FILE *fp) {
  // Only the low 24 bits are stored. A negative value therefore does not survive the round trip:
  // -1 is written as FF FF FF and fread3() returns 16777215.
  const unsigned char b[3] = {static_cast<unsigned char>((v >> 16) & 255),
                              static_cast<unsigned char>((v >> 8) & 255),
                              static_cast<unsigned char>(v & 255)};
  return static_cast<int>(std::fwrite(b, 3, 1, fp));
}

int fwriteInt(int v, FILE *fp) { return writeBE<uint32_t>(v, fp); }
int fwriteLong(long long v, FILE *fp) { return writeBE<uint64_t>(v, fp); }
int fwriteFloat(float f, FILE *fp) { return writeBE<uint32_t>(f, fp); }

int znzwriteShort(short v, znzFile fp) { return writeBE<uint16_t>(v, fp); }
int znzwriteUShort(unsigned short v, znzFile fp) { return writeBE<uint16_t>(v, fp); }
int znzwriteInt(int v, znzFile fp) { return writeBE<uint32_t>(v, fp); }
int znzwriteLong(long long v, znzFile fp) { return writeBE<uint64_t>(v, fp); }
int znzwriteFloat(float f, znzFile fp) { return writeBE<uint32_t>(f, fp); }
int znzwriteDouble(double d, znzFile fp) { return writeBE<uint64_t>(d, fp); }
