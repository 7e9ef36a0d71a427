/*
 * Provides helpers for text and file names, bit-level float tests, temporary files, random
 * numbers, a table-driven arctangent, spherical coordinates and progress reports. Most of them
 * keep no state. The random numbers share one generator and one current seed: randomNumber settles
 * a seed if there is none, then draws through OpenRan1, which reseeds the generator when it is
 * handed a seed other than the last one. The arctangent shares a table built at its first use, and
 * progress reports go through a global callback and range. Texts returned as fresh memory come
 * from calloc, and the caller frees them.
 */
#include "utils.h"

#include <glob.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "vnl/vnl_random.h"

// --- Lines and items -------------------------------------------------------

static bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a pointer into buf, past the leading blanks, so the result must not be freed and lasts
// only until buf is reused. Blank lines and lines that begin with '#' are skipped; null means end
// of file, a read error or unusable arguments.
char *fgetl(char *buf, int size, FILE *fp) {
  if (!buf || size < 2 || !fp)
    return nullptr;
  char *p;
  for (;;) {
    if (!std::fgets(buf, size, fp))
      return nullptr;
    p = buf;
    while (isWhite(*p))
      ++p;
    if (*p != '\0' && *p != '#')
      break;
  }
  // p[0] is neither the end nor '#', so the search can start one further on. "  12 # note" comes
  // back as "12 ": the blank before the hash stays.
  char *hash = std::strchr(p + 1, '#');
  if (hash)
    *hash = '\0';
  const size_t len = std::strlen(p);
  // The newline is still there only if no '#' cut it off and the line fitted in buf. The rest of a
  // longer line comes with the next call.
  if (len > 0 && p[len - 1] == '\n')
    p[len - 1] = '\0';
  return p;
}

// Only a space or tab ends an item; a line end stops the count only where a new item would start.
// So "a \nb" gives 1 by stopping at the newline, and "a\nb" gives 1 because it is a single item.
int CountItemsInString(const char *text) {
  int count = 0;
  const char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t')
      ++p;
    if (*p == '\0' || *p == '\n' || *p == '\r')
      return count;
    ++count;
    while (*p && *p != ' ' && *p != '\t')
      ++p;
  }
}

// Items are split at any white space and counted from 0; a negative n asks for the last one. For
// "a b c", -1 becomes 2 and gives "c". An empty text has no last item, so it ends in the error and
// null.
char *GetNthItemFromString(const char *text, int n) {
  std::istringstream in(text);
  std::vector<std::string> items;
  for (std::string item; in >> item;)
    items.push_back(item);
  const int count = static_cast<int>(items.size());
  if (n < 0)
    n = count - 1;
  if (n >= 0 && n < count)
    return strcpyalloc(items[n].c_str());
  kq::error() << "asking for item " << n << ", but " << count << " items in string";
  return nullptr;
}

// --- Texts -------------------------------------------------------------------

std::string StrPrintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy, taken beforehand.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // n does not count the closing zero: 511 characters still fit in small, 512 take the second
  // pass. There the string is made one longer to hold the zero, then cut back to n.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// The zeroed block supplies the terminator, so only the characters are copied. Null if the
// allocation fails.
char *strcpyalloc(const char *text) {
  const size_t len = std::strlen(text);
  char *copy = static_cast<char *>(std::calloc(len + 1, 1));
  if (copy)
    std::memcpy(copy, text, len);
  return copy;
}

// Removes inner white space too: " a b " becomes "ab". The copy has room for the whole text and
// starts zeroed, so it is terminated wherever q stops.
char *deblank(const char *text) {
  char *copy = static_cast<char *>(std::calloc(std::strlen(text) + 1, 1));
  if (!copy)
    return nullptr;
  char *q = copy;
  for (const char *p = text; *p; ++p)
    if (!isWhite(*p))
      *q++ = *p;
  return copy;
}

char *StrUpper(char *text) {
  // toupper is undefined for negative values other than EOF, hence the cast of a possibly signed
  // char.
  for (char *p = text; *p; ++p)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

char *StrLower(char *text) {
  for (char *p = text; *p; ++p)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

int str_toupper(char *text) {
  StrUpper(text);
  return 0;
}

// The sign gives the order of the upper-case forms: "ab" against "AC" stops at the second
// character with 'B' - 'C' = -1. A text that is the start of a longer one sorts first, because its
// closing zero meets a character.
int stricmp(const char *a, const char *b) {
  // Compared character by character, so texts of any length are safe.
  for (;; ++a, ++b) {
    const int ca = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*a)));
    const int cb = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*b)));
    if (ca != cb)
      return ca - cb;
    if (ca == 0)
      return 0;
  }
}

// --- File names --------------------------------------------------------------

char *FileNamePath(const char *path, char *out) {
  const char *slash = std::strrchr(path, '/');
  if (!slash) {
    std::strcpy(out, ".");
    return out;
  }
  const size_t n = static_cast<size_t>(slash - path);
  // memmove allows out to be path itself.
  std::memmove(out, path, n);
  out[n] = '\0';
  return out;
}

// Takes what follows the last dot: "a.nii.gz" gives "gz". Without a dot, out becomes empty.
char *FileNameExtension(const char *name, char *out) {
  const char *dot = std::strrchr(name, '.');
  if (!dot) {
    out[0] = '\0';
    return out;
  }
  std::memmove(out, dot + 1, std::strlen(dot + 1) + 1);
  return out;
}

// After the directory is dropped, the name is cut at its last '#' and what remains at its last
// '@': "/d/a@b#3" becomes "a@b#3", then "a@b", then "a".
char *FileNameOnly(const char *path, char *out) {
  if (!out)
    return nullptr;
  const char *slash = std::strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  std::memmove(out, name, std::strlen(name) + 1);
  char *cut = std::strrchr(out, '#');
  if (cut)
    *cut = '\0';
  cut = std::strrchr(out, '@');
  if (cut)
    *cut = '\0';
  return out;
}

// A name without '*' is passed on as it is. Otherwise the first match replaces the pattern, and
// with no match the pattern stays in out. For a pattern, out needs room for PATH_MAX bytes, the
// longest match accepted with its zero.
char *FileNameFromWildcard(const char *name, char *out) {
  if (out != name)
    std::memmove(out, name, std::strlen(name) + 1);
  if (!std::strchr(name, '*'))
    return out;
  glob_t g;
  // Zeroed so that globfree finds defined fields whatever glob returned.
  std::memset(&g, 0, sizeof g);
  // A match may be longer than the pattern: one that would not fit a
  // PATH_MAX buffer is not taken.
  if (glob(out, 0, nullptr, &g) == 0 && g.gl_pathc > 0 && std::strlen(g.gl_pathv[0]) < PATH_MAX)
    std::strcpy(out, g.gl_pathv[0]);
  globfree(&g);
  return out;
}

// Tests by opening for reading, so a file the process may not read counts as missing. A failed
// probe puts errno back, so callers can probe without losing an earlier error.
int FileExists(const char *path) {
  const int saved = errno;
  FILE *fp = std::fopen(path, "r");
  if (!fp) {
    errno = saved;
    return 0;
  }
  std::fclose(fp);
  return 1;
}

// --- Floats --------------------------------------------------------------------

static uint32_t floatBits(float v) {
  uint32_t bits;
  // Copying the bytes is the defined way to see a float's bits; reading through a cast pointer
  // would break the aliasing rules.
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// An IEEE single with all exponent bits set is infinite if its fraction is zero and NaN otherwise.
// Testing integers keeps the answers right even under compiler options that assume such values
// never occur.
static const uint32_t kExponent = 0x7f800000u, kFraction = 0x007fffffu;

int devIsinf(float value) {
  const uint32_t b = floatBits(value);
  if ((b & kExponent) != kExponent || (b & kFraction) != 0)
    return 0;
  return (b & 0x80000000u) ? -1 : 1;
}

int devIsnan(float value) {
  const uint32_t b = floatBits(value);
  return ((b & kExponent) == kExponent && (b & kFraction) != 0) ? 1 : 0;
}

int devFinite(float value) { return (floatBits(value) & kExponent) != kExponent ? 1 : 0; }

// Ascending order for qsort. Returning the difference as an int would make 0.2 and 0.7 equal. The
// values must not include NaN, which compares equal to everything here and leaves no consistent
// order.
int compareFloats(const void *a, const void *b) {
  const float fa = *static_cast<const float *>(a), fb = *static_cast<const float *>(b);
  if (fa < fb)
    return -1;
  if (fa > fb)
    return 1;
  return 0;
}

// --- Temporary files -----------------------------------------------------------

std::string getEnvironVar(const std::string &name) {
  const char *v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool directoryExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool directoryIsWritable(const std::string &path) {
  if (!directoryExists(path))
    return false;
  std::string probe = path + "/tmp.XXXXXX";
  // mkstemp writes the chosen name over the X's, so probe then names the real file that unlink
  // removes.
  const int fd = mkstemp(&probe[0]);
  if (fd < 0)
    return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

// Rounds the start up and the end down to 2 MiB, so that no memory outside the block is touched.
// For p = 0x300000 and 0x500000 bytes, lo is 0x400000 and hi 0x800000: two whole huge pages. A
// block without a whole one is left alone, and since this is only advice, a failure is ignored.
void adviseHugePages(void *p, size_t bytes) {
  const uintptr_t huge = uintptr_t(2) << 20;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
  if (p && hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
}

// The order of the names is their priority: the first variable that names a writable directory
// wins.
std::string getBaseTempDir() {
  static const char *const vars[] = {"KQ_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  std::string value;
  for (const char *var : vars) {
    value = getEnvironVar(var);
    if (!value.empty() && directoryIsWritable(value))
      return value;
  }
  const std::string dir = value.empty() ? std::string("/tmp") : value;
  if (!directoryIsWritable(dir))
    kq::fatal(1) << "Can not write to temporary directory " << dir;
  return dir;
}

// The file is created, not just named, which reserves the name; it stays behind empty for the
// caller to fill and remove. mkstemps must know how many characters follow the X's: 4 for ".mgh".
std::string makeTempFile(const std::string &suffix) {
  const std::string dir = getBaseTempDir();
  std::string path = dir + "/tmp.XXXXXX" + suffix;
  const int fd = mkstemps(&path[0], static_cast<int>(suffix.size()));
  if (fd < 0)
    kq::fatal(1) << "Could not create temporary file in " << dir;
  close(fd);
  return path;
}

// --- Random numbers ------------------------------------------------------------
// One generator for the process, used from the initial thread only, so that
// a fixed seed gives the same numbers on every run.

namespace {
long idum = 0;                   // current seed; 0: none yet
vnl_random *generator = nullptr; // created at first use with seed 0
long generatorSeed = 0;          // seed the generator was last given
// setRandomSeed(0) puts idum back to "none yet", so the search for a seed can run again; this
// keeps the warning to one per process.
bool warnedNoSeed = false;

// The process's command name, "/" replaced by "@"; empty when unreadable.
std::string commandName() {
  std::string name;
  FILE *fp = std::fopen("/proc/self/comm", "r");
  if (!fp)
    return name;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
  std::fclose(fp);
  if (n == 0)
    return name;
  name.assign(buf, n - 1); // the last byte is the newline
  for (char &c : name)
    if (c == '/')
      c = '@';
  return name;
}

// KORTIQ_SEED as a long; ends the process for any other text.
long seedFromText(const char *text) {
  // strtol reports overflow through errno but does not clear it on success, so an old ERANGE would
  // be taken for a new one.
  errno = 0;
  char *end = nullptr;
  const long seed = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE)
    ErrorExit(ERROR_BAD_ARGUMENT, "KORTIQ_SEED=%s is not a decimal number in the range of a long",
              text);
  return seed;
}
} // namespace

// Reads *seed but does not change it. Calls with the same seed continue one sequence; a different
// seed starts a new one.
float OpenRan1(long *seed) {
  if (omp_get_thread_num() != 0) {
    std::fprintf(stderr,
                 "%s:%d OpenRan1 called from non-0 thread but this is not conducive to "
                 "reproducible behavior, nor is this code thread-safe\n",
                 "utils.cpp", __LINE__);
    // Other threads are still running: end without running exit handlers
    // under their feet, but keep what was written.
    std::fflush(nullptr);
    _exit(1);
  }
  // Seed 0 agrees with the initial generatorSeed, so a first call with *seed 0 needs no reseed.
  if (!generator)
    generator = new vnl_random(0UL);
  if (*seed != generatorSeed) {
    generatorSeed = *seed;
    generator->reseed(static_cast<unsigned long>(*seed));
  }
  return static_cast<float>(generator->drand64());
}

// Seeds the C library's rand and random as well as the generator here.
int setRandomSeed(long seed) {
  std::srand(static_cast<unsigned>(seed));
  srandom(static_cast<unsigned>(seed));
  if (seed == idum) {
    // Forces the reseed below even though the seed did not change.
    long other = seed - 1;
    OpenRan1(&other);
  }
  idum = seed;
  // This draw does the reseeding and uses up one number, so the next randomNumber gets the second
  // of the sequence.
  OpenRan1(&idum);
  return 0;
}

double randomNumber(double low, double high) {
  if (low > high)
    std::swap(low, high);
  // KORTIQ_SEED goes through setRandomSeed, which also seeds rand and random and spends one draw.
  // A seed from the clock is only stored, and reaches the generator in the OpenRan1 call below.
  if (idum == 0) {
    const char *env = std::getenv("KORTIQ_SEED");
    if (env && *env) {
      std::printf("Setting seed for random number genererator to %s\n", env);
      std::fflush(stdout);
      setRandomSeed(seedFromText(env));
    } else {
      if (!warnedNoSeed) {
        warnedNoSeed = true;
        std::fprintf(stderr, "%s supposed to be reproducible but seed not set\n",
                     commandName().c_str());
      }
      idum = -std::abs(static_cast<int>(std::time(nullptr)));
    }
  }
  const float r = OpenRan1(&idum);
  const double value = r * (high - low) + low;
  if (value < low || value > high)
    ErrorPrintf(ERROR_BAD_ARGUMENT, "randomNumber(%2.1f, %2.1f) - %2.1f\n",
                static_cast<double>(static_cast<float>(low)),
                static_cast<double>(static_cast<float>(high)),
                static_cast<double>(static_cast<float>(value)));
  return value;
}

// A null array is replaced by a calloc'ed one that the caller frees; at least one element is
// requested, so n <= 0 also gives a real block. Seeding first makes the result repeatable.
int *compute_permutation(int n, int *array) {
  if (!array) {
    array = static_cast<int *>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(int)));
    if (!array)
      ErrorExit(ERROR_OUT_OF_MEMORY, "compute_permutation(%d): calloc failed", n);
  }
  if (n <= 0)
    return array;
  for (int i = 0; i < n; ++i)
    array[i] = i;
  for (int i = 0; i < n; ++i) {
    // The cast drops the fraction: for n = 4, a draw of 0.5 gives 0.5 * 3.9999 = 1.99995 and so
    // index 1.
    int j = static_cast<int>(randomNumber(0.0, n - 0.0001));
    if (j >= n)
      j = n - 1; // a draw rounded up to 1.0 must stay inside the array
    std::swap(array[i], array[j]);
  }
  return array;
}

// --- Fast arctangent -------------------------------------------------------------

namespace {
const int kAtanSteps = 100000;

// table[i] is the arctangent of i / kAtanSteps, from 0 to pi/4; the extra entry is for the ratio
// 1. The mere presence of the environment variable, even when empty, sets use_atanf2.
struct AtanTable {
  bool use_atanf2;
  float table[kAtanSteps + 1];
};

// Filled once, before any use, by the thread-safe initialisation of a local
// static; every later call only reads it.
const AtanTable &atanTable() {
  // Never deleted, so it remains usable while other statics are destroyed at exit.
  static const AtanTable *t = [] {
    AtanTable *a = new AtanTable;
    a->use_atanf2 = std::getenv("KORTIQ_fastApproxAtan2f_use_atanf2") != nullptr;
    if (a->use_atanf2)
      std::printf("%s:%d %s\n", "utils.cpp", __LINE__, "using slow atan2f");
    // Each entry on its own: the threads share the work when the first call
    // comes from outside a parallel region.
#pragma omp parallel for schedule(static)
    for (int i = 0; i <= kAtanSteps; ++i)
      a->table[i] = static_cast<float>(std::atan2(static_cast<double>(i), double(kAtanSteps)));
    return a;
  }();
  return *t;
}

// Table index of the ratio small / big (small <= big, big > 0), within the table.
inline int atanIndex(float small, float big) {
  float product = small * static_cast<float>(kAtanSteps);
  // Normally multiplies first: 1 over 2 gives 100000 / 2 = 50000. For a small near the top of the
  // float range the product overflows, and dividing first avoids that.
  const float q =
      std::isinf(product) ? (small / big) * static_cast<float>(kAtanSteps) : product / big;
  const int i = static_cast<int>(q);
  return i < 0 ? 0 : i > kAtanSteps ? kAtanSteps : i;
}
} // namespace

// Looks up an angle between 0 and pi/4 from the magnitudes, then unfolds it by the larger axis and
// the signs. For y = 1, x = -2 the ratio 0.5 gives entry 50000, about 0.4636, and the negative x
// makes it pi - 0.4636 = 2.678.
float fastApproxAtan2f(float y, float x) {
  const AtanTable &t = atanTable();
  if (t.use_atanf2)
    return std::atan2(y, x);
  const float ax = std::fabs(x), ay = std::fabs(y);
  if (!std::isfinite(ax) || !std::isfinite(ay))
    return std::atan2(y, x);
  float r;
  // ax can be 0 here only if ay is too; entry 0 then avoids 0 / 0.
  if (ax >= ay)
    r = t.table[ax == 0.0f ? 0 : atanIndex(ay, ax)];
  else
    r = 1.5707964f - t.table[atanIndex(ax, ay)];
  const float pi = 3.1415927410125732f;
  if (x >= 0)
    return y >= 0 ? r : -r;
  return y >= 0 ? pi - r : r - pi;
}

// Takes four pairs at once, with no alignment needed. One infinite or NaN lane, or the atan2f
// setting, sends all four through the scalar function.
void fastApproxAtan2f4(const float y[4], const float x[4], float out[4]) {
#if defined(__SSE2__)
  const AtanTable &t = atanTable();
  const __m128 X = _mm_loadu_ps(x), Y = _mm_loadu_ps(y);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 ax = _mm_and_ps(X, magnitude), ay = _mm_and_ps(Y, magnitude);
  const __m128 largest = _mm_set1_ps(FLT_MAX);
  // Not greater than the largest float: neither infinite nor NaN.
  const int finite = _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(ax, largest), _mm_cmple_ps(ay, largest)));
  if (!t.use_atanf2 && finite == 15) {
    const auto select = [](__m128 mask, __m128 yes, __m128 no) {
      return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
    };
    // atanIndex(small, big) in every lane, as in the scalar code.
    const __m128 xMajor = _mm_cmpge_ps(ax, ay);
    const __m128 small = select(xMajor, ay, ax), big = select(xMajor, ax, ay);
    const __m128 steps = _mm_set1_ps(static_cast<float>(kAtanSteps));
    const __m128 product = _mm_mul_ps(small, steps);
    const __m128 overflow = _mm_cmpeq_ps(_mm_and_ps(product, magnitude), _mm_set1_ps(HUGE_VALF));
    const __m128 q = select(overflow, _mm_mul_ps(_mm_div_ps(small, big), steps), _mm_div_ps(product, big));
    alignas(16) int index[4];
    // Truncates like the scalar cast. SSE2 cannot load from four table positions at once, so the
    // indices go to memory and are looked up one by one.
    _mm_store_si128(reinterpret_cast<__m128i *>(index), _mm_cvttps_epi32(q));
    alignas(16) float axs[4], entry[4];
    _mm_store_ps(axs, ax);
    const int xm = _mm_movemask_ps(xMajor);
    for (int l = 0; l < 4; l++) {
      const int i = index[l] < 0 ? 0 : index[l] > kAtanSteps ? kAtanSteps : index[l];
      entry[l] = t.table[((xm >> l) & 1) && axs[l] == 0.0f ? 0 : i];
    }
    const __m128 e = _mm_load_ps(entry);
    // Lanes where y is larger measured the angle from the y axis, hence pi/2 minus the entry.
    const __m128 r = select(xMajor, e, _mm_sub_ps(_mm_set1_ps(1.5707964f), e));
    const __m128 pi = _mm_set1_ps(3.1415927410125732f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 xUp = _mm_cmpge_ps(X, zero), yUp = _mm_cmpge_ps(Y, zero);
    const __m128 minusR = _mm_xor_ps(r, _mm_set1_ps(-0.0f));
    // Both halves are computed for every lane and the masks pick one, in place of the scalar
    // branches.
    const __m128 right = select(yUp, r, minusR), left = select(yUp, _mm_sub_ps(pi, r), _mm_sub_ps(r, pi));
    _mm_storeu_ps(out, select(xUp, right, left));
    return;
  }
#endif
  for (int l = 0; l < 4; l++) out[l] = fastApproxAtan2f(y[l], x[l]);
}

// --- Spherical coordinates -----------------------------------------------------

std::array<double, 3> cartesianToSpherical(double x, double y, double z) {
  // The second value is the angle from the z axis, the third the angle in the x-y plane from the x
  // axis: (0, 2, 0) gives 2, pi/2, pi/2. The origin has no direction, and z / r is NaN there.
  const double r = std::sqrt(x * x + y * y + z * z);
  return {r, std::acos(z / r), std::atan2(y, x)};
}

std::array<double, 3> sphericalToCartesian(double r, double theta, double phi) {
  return {r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
          r * std::cos(theta)};
}

// --- Progress ------------------------------------------------------------------

void (*progress_callback)(int percent) = nullptr;
int global_progress_range[2] = {0, 100};

void exec_progress_callback(int slice, int slices, int frame, int frames) {
  if (!progress_callback)
    return;
  const long long total = static_cast<long long>(slices) * frames;
  if (total <= 0)
    return;
  // Slices run fastest. With 10 slices, 2 frames and the range 0 to 100, slice 5 of frame 1 is 15
  // of 20 and reports 75. The 64-bit products keep large counts from overflowing.
  const long long done = slice + static_cast<long long>(slices) * frame;
  const long long span = global_progress_range[1] - global_progress_range[0];
  progress_callback(static_cast<int>(global_progress_range[0] + span * done / total));
}
