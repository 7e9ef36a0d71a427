// Diagnostic switches, assertions and logic-problem reports.
//
// Diagnostics cost one test of a global when they are off: callers test
// Gdiag (or compare with Gdiag_no) before doing any work. DiagInit sets the
// globals once at start-up from environment variables.
#pragma once

#include <cstdarg>
#include <cstdio>

#define DIAG_WRITE 0x00000001L
#define DIAG_SHOW 0x00000002L
#define DIAG_MOVIE 0x00000004L
#define DIAG_DUMPFILES 0x00000008L
#define DIAG_DETAIL 0x00000040L
#define DIAG_VERBOSE 0x10000000L

// Flag bits that switch diagnostics on ("diag"/"DIAG", "DIAG_VERBOSE").
extern unsigned long Gdiag;
// Vertex, voxel or node to debug ("DIAG_NO"); -1 for none.
extern int Gdiag_no;
// A second such number (not set by DiagInit).
extern int Gdiag_no2;
// Voxel to debug ("DIAGX", "DIAGY", "DIAGZ") and a second one ("DIAGVX"...).
extern int Gx, Gy, Gz;
extern int Gvx, Gvy, Gvz;
// Image size setting ("IMAGE_SIZE"), 512 at start.
extern int IMAGE_SIZE;
// Profiling level ("PROFILE"), 0 at start.
extern int Gprofile;
// The process's standard streams once DiagInit has run; null before.
extern FILE *Gstdout, *Gstdin, *Gstderr;
// Program name used in messages: argv[0] at start; programs may set it from
// their own argv[0]. Defined here, so programs assign it, never define it.
extern const char *Progname;

typedef int (*DiagVfprintf)(FILE *fp, const char *fmt, va_list args);
typedef int (*DiagVprintf)(const char *fmt, va_list args);

// Initialises the process's diagnostics: runs KQinit, sets Gstdout/Gstdin/
// Gstderr, stores a non-null log-file name (cut to 1023 characters) and the
// non-null print hooks, then reads the environment variables above. Prints
// "verbose diagnostics enabled...\n" when Gdiag ends up with DIAG_VERBOSE.
// Never fails; returns the resulting Gdiag.
unsigned long DiagInit(const char *fname, DiagVfprintf vfprint, DiagVprintf vprint);

// Prints through the print hook (vprintf by default) when flags is 0 or
// shares a bit with Gdiag; returns the hook's result, or -1 when gated off.
int DiagPrintf(unsigned long flags, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Does nothing: a place for a debugger breakpoint.
void DiagBreak();

// The diagnostic log-file name ("diag.log" unless DiagInit was given one);
// stored only, never opened.
const char *DiagLogFileName();

// Reports a failed internal assertion ("ASSERTION FAILED: file:line text" on
// stdout and stderr), waits while KORTIQ_HANG_ON_ASSERT is set so a debugger
// can attach, then aborts. Does not return.
[[noreturn]] void assertFailed(const char *file, int line, const char *text);

// Tests an internal invariant; on failure reports the condition's text with
// the caller's file and line through assertFailed.
#define KQ_ASSERT(cond) ((cond) ? (void)0 : assertFailed(__FILE__, __LINE__, #cond))

// True when the (expensive) consistency check at this place should run this
// time: on its occurrences 1 to 32, then 64, 128, 256 and so on. file must
// outlive the process (a __FILE__ literal); a line of 1000000 or more is an
// assertion failure.
bool spendTimeCheckingForLogicProblem(const char *file, int line);

// Reports a probable logic error at this place on stdout, when
// KORTIQ_reportLogicErrors is set (read at the first call), rate-limited as
// above. Returns true exactly when envvarFixer is given and set in the
// environment (the caller then applies its repair). *reported, when given,
// becomes true only when the report was printed.
bool copeWithLogicProblem2(bool *reported, const char *envvarFixer, const char *msg,
                           const char *file, int line, const char *function);
