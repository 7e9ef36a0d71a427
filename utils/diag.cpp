#include "diag.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kqinit.h"
#include "log.h"

unsigned long Gdiag = 0;
int Gdiag_no = -1;
int Gdiag_no2 = -1;
int Gx = -1, Gy = -1, Gz = -1;
int Gvx = -1, Gvy = -1, Gvz = -1;
int IMAGE_SIZE = 512;
int Gprofile = 0;
FILE *Gstdout = nullptr, *Gstdin = nullptr, *Gstderr = nullptr;
// glibc keeps argv[0] here before any static initialiser runs.
const char *Progname = program_invocation_name;

static DiagVfprintf diag_vfprintf = vfprintf;
static DiagVprintf diag_vprintf = vprintf;
static char diag_fname[1024] = "diag.log";

const char *DiagLogFileName() { return diag_fname; }

void DiagBreak() {}

int DiagPrintf(unsigned long flags, const char *fmt, ...) {
  if (flags != 0 && !(flags & Gdiag))
    return -1;
  va_list ap;
  va_start(ap, fmt);
  const int n = diag_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

// Decimal integer as atoi reads it, but clamped to int instead of overflowing.
static int parseDecimal(const char *s) {
  const long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return static_cast<int>(v);
}

static void readIntEnv(const char *name, int *dst) {
  const char *v = std::getenv(name);
  if (v)
    *dst = parseDecimal(v);
}

// A floating value truncated towards zero; out of range or NaN saturates/gives 0.
static int truncateToInt(double d) {
  if (std::isnan(d))
    return 0;
  if (d >= static_cast<double>(INT_MAX))
    return INT_MAX;
  if (d <= static_cast<double>(INT_MIN))
    return INT_MIN;
  return static_cast<int>(d);
}

// "0x" followed by hex digits; anything else contributes no bits.
static unsigned long parseHexFlags(const char *s) {
  if (std::strncmp(s, "0x", 2) != 0)
    return 0;
  char *end = nullptr;
  const unsigned long v = std::strtoul(s + 2, &end, 16);
  return end == s + 2 ? 0 : v;
}

unsigned long DiagInit(const char *fname, DiagVfprintf vfprint, DiagVprintf vprint) {
  // Parsing may set ERANGE; the caller's errno must not change.
  const int savedErrno = errno;
  KQinit();
  Gstdout = stdout;
  Gstdin = stdin;
  Gstderr = stderr;
  if (fname) {
    std::strncpy(diag_fname, fname, sizeof(diag_fname) - 1);
    diag_fname[sizeof(diag_fname) - 1] = '\0';
  }
  if (vfprint)
    diag_vfprintf = vfprint;
  if (vprint)
    diag_vprintf = vprint;
  (void)diag_vfprintf; // kept for file diagnostics

  readIntEnv("DIAG_NO", &Gdiag_no);
  readIntEnv("IMAGE_SIZE", &IMAGE_SIZE);
  readIntEnv("DIAGX", &Gx);
  readIntEnv("DIAGY", &Gy);
  readIntEnv("DIAGZ", &Gz);
  readIntEnv("DIAGVX", &Gvx);
  readIntEnv("DIAGVY", &Gvy);
  readIntEnv("DIAGVZ", &Gvz);
  if (const char *v = std::getenv("PROFILE")) {
    Gprofile = truncateToInt(std::strtod(v, nullptr));
    printf("turning profiling diagnostics on (%d)...\n", Gprofile);
  }
  const char *flags = std::getenv("diag");
  if (!flags)
    flags = std::getenv("DIAG");
  if (flags)
    Gdiag |= parseHexFlags(flags);
  if (std::getenv("DIAG_VERBOSE"))
    Gdiag |= DIAG_VERBOSE;
  if (Gdiag & DIAG_VERBOSE)
    printf("verbose diagnostics enabled...\n");
  errno = savedErrno;
  return Gdiag;
}

// Volatile so the wait is not optimised away and a debugger can end it by
// raising the counter.
static volatile int64_t count;

void assertFailed(const char *file, int line, const char *text) {
  if (!file)
    file = "";
  if (!text)
    text = "";
  fprintf(stdout, "ASSERTION FAILED: %s:%d %s\n", file, line, text);
  fprintf(stderr, "ASSERTION FAILED: %s:%d %s\n", file, line, text);
  fflush(stdout);
  fflush(stderr);
  while (std::getenv("KORTIQ_HANG_ON_ASSERT")) {
    fprintf(stdout, "KORTIQ_HANG_ON_ASSERT\n");
    fprintf(stderr, "KORTIQ_HANG_ON_ASSERT\n");
    fflush(stdout);
    fflush(stderr);
    for (count = 0; count <= 3999999999LL; count = count + 1) {
    }
  }
  std::abort();
}

namespace {

// One record per (source file, line) that reported or checked.
struct ReportEntry {
  ReportEntry *next;
  const char *file; // the caller's constant file name, not copied
  int checkCount, checkLimit;
  int reportCount, reportLimit;
};

constexpr int kTableLines = 1000000;
ReportEntry *entries[kTableLines];

bool emitReport = false;
bool getenvDone = false;

ReportEntry *newEntry(const char *file) {
  auto *e = static_cast<ReportEntry *>(std::calloc(1, sizeof(ReportEntry)));
  if (!e)
    ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate a logic-problem record");
  e->file = file;
  e->checkLimit = 1;
  e->reportLimit = 1;
  return e;
}

// Counts one occurrence at (file, line) on the chosen counter pair; true on
// occurrences 1 to 32 and then on every power of two.
bool countOccurrence(const char *file, int line, int ReportEntry::*cnt, int ReportEntry::*lim) {
  if (!file)
    file = "";
  if (!(line < 1000000))
    assertFailed(__FILE__, __LINE__, "line < 1000000");
  if (line < 0)
    line = 0; // keeps the table index in range
  ReportEntry **link = &entries[line];
  while (*link && std::strcmp((*link)->file, file) != 0)
    link = &(*link)->next;
  ReportEntry *e = *link;
  if (!e) {
    e = newEntry(file);
    *link = e;
    e->*cnt = 1;
    e->*lim = 2;
    return true;
  }
  e->*cnt += 1;
  if (e->*cnt < e->*lim)
    return false;
  e->*lim = e->*lim >= 32 ? e->*lim * 2 : e->*lim + 1;
  return true;
}

} // namespace

bool spendTimeCheckingForLogicProblem(const char *file, int line) {
  return countOccurrence(file, line, &ReportEntry::checkCount, &ReportEntry::checkLimit);
}

bool copeWithLogicProblem2(bool *reported, const char *envvarFixer, const char *msg,
                           const char *file, int line, const char *function) {
  if (!getenvDone) {
    emitReport = std::getenv("KORTIQ_reportLogicErrors") != nullptr;
    getenvDone = true;
  }
  const bool fixing = envvarFixer && std::getenv(envvarFixer);
  if (reported)
    *reported = false;
  if (!emitReport)
    return fixing;
  if (!countOccurrence(file, line, &ReportEntry::reportCount, &ReportEntry::reportLimit))
    return fixing;
  printf("%s:%d %s - probable logic error: %s%s\n%s%s%s", file ? file : "", line,
         function ? function : "", msg ? msg : "", fixing ? ", fixing it" : ", not fixing it",
         envvarFixer ? ".  Set " : "", envvarFixer ? envvarFixer : "",
         envvarFixer ? " to fix it\n" : "");
  if (reported)
    *reported = true;
  return fixing;
}
