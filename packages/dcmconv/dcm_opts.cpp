// Converter options: see dcm_opts.h.
#include "dcm_opts.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dcm_read.h"
#include "fio.h"

namespace {

// Also the size that the out buffer of findpathof must have.
const size_t kPathMax = 4096;

// Copies src into a buffer of size n; false (dest emptied) when it does not fit.
bool copyFits(char *dest, size_t n, const std::string &src) {
  if (src.size() + 1 > n) {
    // An oversized text is dropped whole, since a shortened path or pattern would mean something
    // else.
    dest[0] = 0;
    return false;
  }
  memcpy(dest, src.c_str(), src.size() + 1);
  return true;
}

// Longest key and value of a defaults-file line that are applied.
const size_t kIniMaxKey = 31;
const size_t kIniMaxValue = 263;

// Keys are case-sensitive and unknown ones are ignored. atoi gives 0 for text that is not a
// number, so "isGZ=yes" switches gzip off.
void applyIniEntry(TDCMopts *opts, const std::string &key, const std::string &value) {
  if (key == "isGZ") {
    opts->isGz = atoi(value.c_str()) != 0;
  } else if (key == "isMaximize16BitRange") {
    opts->isMaximize16BitRange = atoi(value.c_str());
  } else if (key == "isBIDS") {
    opts->isCreateBIDS = atoi(value.c_str()) != 0;
  } else if (key == "filename") {
    // A value that does not fit leaves the pattern empty, and nii_createFilename then falls back
    // to its built-in pattern.
    copyFits(opts->filenamePattern, sizeof(opts->filenamePattern), value);
  }
}

// Applies the entries of the defaults file text; stops at the first entry
// without a key or a value.
void parseIni(TDCMopts *opts, const std::string &text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Skips blank lines, indentation and the newline on which the previous entry ended. Space
    // before the '=' stays part of the key, so "isGZ =1" matches nothing.
    while (pos < text.size() && isspace((unsigned char)text[pos]))
      pos++;
    size_t eq = text.find('=', pos);
    if (eq == std::string::npos)
      return;
    std::string key = text.substr(pos, eq - pos);
    size_t end = text.find('\n', eq + 1);
    if (end == std::string::npos)
      end = text.size();
    std::string value = text.substr(eq + 1, end - eq - 1);
    // Lets files with CRLF line ends work: "filename=%s\r" gives "%s".
    if (!value.empty() && value.back() == '\r')
      value.pop_back();
    if (key.empty() || value.empty())
      return;
    // An oversized entry is skipped, and reading goes on with the next line.
    if (key.size() <= kIniMaxKey && value.size() <= kIniMaxValue)
      applyIniEntry(opts, key, value);
    pos = end;
  }
}

} // namespace

// Leaves iniPath alone; readIniFile sets it. A null argv skips the search for pigz.
void setDefaultOpts(TDCMopts *opts, const char *argv[]) {
  opts->isDumpOnly = false;
  opts->isSkipTriggerTimes = false;
  opts->isCheckRtiaTimer = false;
  opts->isAddNameSuffixes = true;
  opts->isNativeByteOrder = true;
  opts->isOneFolderAtATime = false;
  opts->isRenameOnly = false;
  opts->isOneFilePerVolume = false;
  opts->isGz = false;
  opts->isPipeToPigz = false;
  opts->isFlipRows = true;
  opts->isCreateBIDS = true;
  opts->isSortByBValue = false;
  opts->isAnonymousBIDS = true;
  opts->isOnlyBIDS = false;
  opts->isCreateText = false;
  opts->isCountSlicesByPosition = true;
  opts->isSkipDerived = false;
  opts->isPhilipsPreciseScaling = true;
  opts->isCorrectTilt = true;
  opts->isKeepPlanarRGB = false;
  opts->isSingleFile = false;
  opts->isMergeSeries = true;
  opts->isSeriesKeyNumber = false;
  opts->isReorient3D = true;
  opts->isCrop3D = false;
  opts->isInMemoryOnly = false;
  opts->isOrientFilter = false;
  for (float &f : opts->orientFilter)
    f = 0.0f;
  opts->saveFormat = 0;
  opts->isMaximize16BitRange = 2;
  opts->stackSameSeriesMode = 2;
  // Neither skip (0) nor overwrite (1): nii_createFilename adds a letter to a name that is taken.
  opts->nameConflictBehavior = 2;
  opts->verbosity = 0;
  opts->progressLevel = 0;
  opts->compressedSyntaxFlag = 0;
  opts->searchDepth = 5;
  opts->gzLevel = 6;
  strcpy(opts->filenamePattern, "%f_%p_%t_%s");
  opts->outdir[0] = 0;
  opts->indir[0] = 0;
  opts->pigzPath[0] = 0;
  opts->conversionComment[0] = 0;
  for (double &f : opts->seriesFilter)
    f = 0.0;
  opts->seriesFilterCount = 0;
  if (argv)
    readFindPigz(opts, argv);
}

void opts2Prefs(TDCMopts *opts, TDCMprefs *prefs) {
  // Has to come first, as it would otherwise overwrite the three values copied below.
  setDefaultPrefs(prefs);
  prefs->verbosity = opts->verbosity;
  prefs->compressFlag = opts->compressedSyntaxFlag;
  prefs->isIgnoreTriggerTimes = opts->isSkipTriggerTimes ? 1 : 0;
}

void readIniFile(TDCMopts *opts, const char *argv[]) {
  // Defaults come first, so every early return below still leaves a complete set of options, and
  // the file changes only the keys it names.
  setDefaultOpts(opts, argv);
  // Stays empty without a usable HOME, which makes saveIniFile do nothing.
  opts->iniPath[0] = 0;
  const char *home = getenv("HOME");
  if (!home || !*home)
    return;
  if (!copyFits(opts->iniPath, sizeof(opts->iniPath), std::string(home) + "/.dcmconv.ini"))
    return;
  // If the file does not exist, iniPath is kept so that saveIniFile can create it there.
  FILE *f = fopen(opts->iniPath, "rb");
  if (!f)
    return;
  std::string text;
  char buf[4096];
  size_t n;
  // A defaults file is a few lines; anything past 1 MB is not one.
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < (1u << 20))
    text.append(buf, n);
  fclose(f);
  parseIni(opts, text);
}

// Writes exactly the four keys that applyIniEntry reads; other options do not last beyond the run.
// A new key has to be added in both places.
void saveIniFile(TDCMopts opts) {
  if (!opts.iniPath[0])
    return;
  // Written beside the old file and renamed over it only when whole.
  FioFile out(opts.iniPath, "w");
  FILE *f = out.fp();
  if (!f)
    return;
  printf("Saving defaults file %s\n", opts.iniPath);
  fprintf(f, "isGZ=%d\n", opts.isGz ? 1 : 0);
  fprintf(f, "isMaximize16BitRange=%d\n", opts.isMaximize16BitRange);
  fprintf(f, "isBIDS=%d\n", opts.isCreateBIDS ? 1 : 0);
  fprintf(f, "filename=%s\n", opts.filenamePattern);
  if (out.close() != 0)
    fprintf(stderr, "Error: could not save defaults file %s\n", opts.iniPath);
}

// Follows links and accepts a regular file with any execute bit set. It does not test whether the
// current user is the one allowed to run it.
bool is_exe(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0)
    return false;
  if (!S_ISREG(st.st_mode))
    return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Returns 1 with the path in out, or 0 with out empty. A name with a '/' is resolved directly, and
// any other name is looked up in PATH.
int findpathof(char *out, const char *name) {
  out[0] = 0;
  if (!name || !*name)
    return 0;
  if (strchr(name, '/')) {
    // realpath allocates the result, so it is freed below whether or not the file qualifies.
    char *resolved = realpath(name, nullptr);
    if (!resolved)
      return 0;
    int ok = 0;
    if (is_exe(resolved) && strlen(resolved) < kPathMax) {
      strcpy(out, resolved);
      ok = 1;
    }
    free(resolved);
    return ok;
  }
  const char *env = getenv("PATH");
  if (!env || !*env)
    return 0;
  std::string path(env);
  size_t start = 0;
  // Tries the folders in PATH order: "/usr/bin:/bin" gives "/usr/bin/pigz" and then "/bin/pigz".
  // The <= covers the element after the last colon.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos)
      colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    // An empty or relative element would mean the working folder.
    if (dir.empty() || dir[0] != '/')
      continue;
    if (dir.back() != '/')
      dir += '/';
    std::string cand = dir + name;
    if (cand.size() >= kPathMax)
      continue;
    if (is_exe(cand.c_str())) {
      strcpy(out, cand.c_str());
      return 1;
    }
  }
  out[0] = 0;
  return 0;
}

void readFindPigz(TDCMopts *opts, const char *argv[]) {
  (void)argv;
  opts->pigzPath[0] = 0;
  // In order of preference: the first name that is found and whose path fits wins. If none does,
  // pigzPath stays empty and nii_saveNRRD compresses without pigz.
  static const char *names[] = {"pigz", "pigz_mricron", "pigz_afni"};
  char found[kPathMax];
  for (const char *name : names) {
    if (findpathof(found, name) && copyFits(opts->pigzPath, sizeof(opts->pigzPath), found))
      return;
  }
  if (opts->verbosity > 0)
    printf("Compression will be faster with 'pigz' installed\n");
}
