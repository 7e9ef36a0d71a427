// Options record of the DICOM converter: defaults, the defaults file
// ".dcmconv.ini" in the home folder, and the search for the external
// parallel gzip program.
#pragma once

#include <cstdint>

struct TDCMprefs;

#define kOptsStr 512
#define kMaxSeriesFilter 16

struct TDCMopts {
  bool isDumpOnly, isSkipTriggerTimes, isCheckRtiaTimer, isAddNameSuffixes, isNativeByteOrder,
      isOneFolderAtATime, isRenameOnly, isOneFilePerVolume, isGz, isPipeToPigz, isFlipRows,
      isCreateBIDS, isSortByBValue, isAnonymousBIDS, isOnlyBIDS, isCreateText,
      isCountSlicesByPosition, isSkipDerived, isPhilipsPreciseScaling, isCorrectTilt,
      isKeepPlanarRGB, isSingleFile, isMergeSeries, isSeriesKeyNumber, isReorient3D, isCrop3D;
  int32_t saveFormat, isMaximize16BitRange, stackSameSeriesMode, nameConflictBehavior, verbosity,
      progressLevel, compressedSyntaxFlag, searchDepth, gzLevel;
  char filenamePattern[kOptsStr], outdir[kOptsStr], indir[kOptsStr], pigzPath[kOptsStr],
      iniPath[kOptsStr], folderName[kOptsStr];
  char conversionComment[24];
  double seriesFilter[kMaxSeriesFilter];
  int64_t seriesFilterCount;
  // Set by the volume reader's adapter: the converted volume and its diffusion
  // table go only into the result record and no file is written.
  bool isInMemoryOnly;
  // Set by the adapter: only the files in this slice orientation (the six
  // direction cosines of the file it was given) are grouped; the files of
  // the filtered series in other orientations are named and left out.
  bool isOrientFilter;
  float orientFilter[6];
};

// Stores every default into opts. With argv (may be null) the gzip program
// is searched for afterwards (readFindPigz); without it pigzPath stays empty
// and PATH is never looked at. iniPath and folderName are left untouched.
void setDefaultOpts(TDCMopts *opts, const char *argv[]);
// Defaults, then iniPath = $HOME/.dcmconv.ini and, when that file opens, its
// keys isGZ, isMaximize16BitRange, isBIDS and filename applied. HOME unset
// (or a path that does not fit) leaves iniPath empty and the defaults.
void readIniFile(TDCMopts *opts, const char *argv[]);
// Writes the four keys to iniPath, printing "Saving defaults file %s",
// through a temporary file renamed over the old one when complete (a failed
// write is reported on stderr and leaves the old file). Returns silently
// when the file cannot be created.
void saveIniFile(TDCMopts opts);
// The parser's preferences from the options: verbosity, JPEG 2000
// acceptance and the trigger-time switch (as 0 or 1).
void opts2Prefs(TDCMopts *opts, TDCMprefs *prefs);
// Sets pigzPath to the first of pigz, pigz_mricron, pigz_afni found on PATH,
// or leaves it empty. Only absolute, non-empty PATH elements are searched,
// so nothing is ever taken from the working folder. argv is not used for
// the search (kept for the callers' signature).
void readFindPigz(TDCMopts *opts, const char *argv[]);
// 1 and the full path in out (out holds 4096 bytes) when name is an
// executable program: a name with '/' is resolved (links removed) and
// tested; otherwise the absolute elements of PATH are tried left to right.
// 0 (out emptied) when not found.
int findpathof(char *out, const char *name);
// True when path can be examined (links followed), is a regular file and
// has an execute bit.
bool is_exe(const char *path);
