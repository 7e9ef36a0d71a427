// Text, file-name and float helpers shared by the readers and writers.
//
// Functions returning a new text allocate it with the C allocator; the caller
// frees it with free(). Functions filling a caller's buffer take no size: the
// caller provides the room (file names live in buffers of 1024 characters).
#pragma once

#include <array>
#include <cstdio>
#include <string>

// --- Lines and items -------------------------------------------------------

// The next meaningful line of a text stream, read into buf (at most size - 1
// characters at a time): blank lines and lines whose first non-blank
// character is "#" are skipped, the line is cut at any later "#", the newline
// dropped and the leading blanks skipped. Returns a pointer into buf, or null
// at end of file (or when size is below 2). A longer line comes in pieces.
char *fgetl(char *buf, int size, FILE *fp);

// Number of items (runs of characters other than space and tab); counting
// stops at an item that would begin with a newline or carriage return.
int CountItemsInString(const char *text);

// A new text holding item n (0-based; negative n selects the last) of the
// white-space separated items of text. Null after an "asking for item"
// error message when there is no such item.
char *GetNthItemFromString(const char *text, int n);

// --- Texts -------------------------------------------------------------------

// A new copy of text (not null).
char *strcpyalloc(const char *text);

// The printf-formatted text, of any length (empty for a bad format).
std::string StrPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A new copy of text without any white-space character.
char *deblank(const char *text);

// Converts text in place to upper / lower case; returns text.
char *StrUpper(char *text);
char *StrLower(char *text);

// Converts text in place to upper case; returns 0.
int str_toupper(char *text);

// strcmp of the upper-case forms of a and b: negative, 0 or positive.
int stricmp(const char *a, const char *b);

// --- File names --------------------------------------------------------------

// out = path cut at its last "/" ("." when there is none); returns out.
char *FileNamePath(const char *path, char *out);

// out = the text after the last "." of name, or empty; returns out.
char *FileNameExtension(const char *name, char *out);

// out = the text after the last "/", cut at its last "#", then at its last
// "@" (the frame and format suffixes of a volume name); returns out, or null
// for a null out.
char *FileNameOnly(const char *path, char *out);

// out = the first sorted match of name when name holds "*" and matches a
// file shorter than PATH_MAX, else name itself (out may be name; it holds
// PATH_MAX bytes); returns out.
char *FileNameFromWildcard(const char *name, char *out);

// 1 when the file opens for reading, else 0; errno is left as it was before
// the test, so a failed test leaves no system error behind.
int FileExists(const char *path);

// --- Floats --------------------------------------------------------------------

// 1 for +infinity, -1 for -infinity, else 0 (tested on the bits).
int devIsinf(float value);

// 1 for any NaN, else 0 (tested on the bits).
int devIsnan(float value);

// 1 when value is neither infinite nor NaN, else 0.
int devFinite(float value);

// qsort comparison of two floats in increasing order; a NaN compares equal
// to everything.
int compareFloats(const void *a, const void *b);

// --- Memory ---------------------------------------------------------------------

// Asks the kernel for huge pages over the whole 2 MiB pages inside a fresh
// block of bytes at p (null or small: nothing). Volumes and surface arrays
// of tens of megabytes are written once from end to end, and faulting them
// in 4 KiB page by page cost more than the writing.
void adviseHugePages(void *p, size_t bytes);

// --- Temporary files -----------------------------------------------------------

// The temporary directory: the first of KQ_TMPDIR, TMPDIR, TMP, TEMP, TEMPDIR
// that is set and writable; else TEMPDIR's value, or "/tmp" when that is
// empty. Ends the process with status 1 ("Can not write to temporary
// directory ...") when that last candidate is not writable. Not cached.
std::string getBaseTempDir();

// Creates a new empty file <temporary directory>/tmp.XXXXXX<suffix> (owner
// read and write only) and returns its path; the caller removes it. Ends the
// process with status 1 ("Could not create temporary file in ...") on failure.
std::string makeTempFile(const std::string &suffix);

// True when the path's status can be read and it is a directory.
bool directoryExists(const std::string &path);

// True when the directory exists and a file can be created in it (a probe
// file is created and removed).
bool directoryIsWritable(const std::string &path);

// The variable's value, or the empty string when it is not set.
std::string getEnvironVar(const std::string &name);

// --- Random numbers (initial thread only) --------------------------------------

// Seeds srand, srandom and the generator behind randomNumber so that the
// draws that follow repeat from run to run whatever happened before; returns 0.
int setRandomSeed(long seed);

// A uniform random double between low and high (swapped when low > high).
// Without a seed it takes KORTIQ_SEED (a decimal long; anything else ends the
// process), else warns once on stderr and seeds from the clock. A value
// outside the range is reported through ErrorPrintf and returned all the same.
double randomNumber(double low, double high);

// The next uniform float in [0, 1] of the generator, reseeding it first when
// *idum differs from the seed it was last given. Ends the process with status
// 1 when called from an OpenMP thread other than thread 0.
float OpenRan1(long *idum);

// Fills array (a new zeroed array of n ints when null, released with free)
// with a random permutation of 0..n-1, drawing exactly n numbers; returns it.
// Ends the process with ERROR_OUT_OF_MEMORY when the array cannot be made.
int *compute_permutation(int n, int *array);

// --- Rounding and the fast arctangent ------------------------------------------

// The nearest int, halves away from zero (2.5 gives 3, -2.5 gives -3); values
// beyond the int range give INT_MAX or INT_MIN, NaN gives 0.
inline int nint(double x) {
  const double r = x >= 0 ? x + 0.5 : x - 0.5;
  if (r >= 2147483647.0)
    return 2147483647;
  if (r <= -2147483648.0)
    return -2147483647 - 1;
  if (r != r)
    return 0;
  return static_cast<int>(r);
}

// atan2(y, x) in radians from a table of 100001 entries, error below about
// 1e-5; the exact atan2f when KORTIQ_fastApproxAtan2f_use_atanf2 is set at the
// first call, and for NaN or infinite arguments. Safe in parallel loops.
float fastApproxAtan2f(float y, float x);
// Four at once: out[l] = fastApproxAtan2f(y[l], x[l]), bit for bit.
void fastApproxAtan2f4(const float y[4], const float x[4], float out[4]);

// --- Spherical coordinates ---------------------------------------------------

// (r, theta, phi) of a point: r = sqrt(x^2 + y^2 + z^2), theta = acos(z / r)
// (NaN at the origin), phi = atan2(y, x).
std::array<double, 3> cartesianToSpherical(double x, double y, double z);
// (r sin(theta) cos(phi), r sin(theta) sin(phi), r cos(theta)).
std::array<double, 3> sphericalToCartesian(double r, double theta, double phi);

// --- Progress of long reads ----------------------------------------------------

// Called with a percentage by exec_progress_callback; null (the default)
// means no progress is reported.
extern void (*progress_callback)(int percent);
// The percentage range progress is mapped into; 0 and 100 at start.
extern int global_progress_range[2];

// Reports slice of slices in frame of frames to progress_callback, mapped into
// global_progress_range; does nothing when no callback is registered.
void exec_progress_callback(int slice, int slices, int frame, int frames);
