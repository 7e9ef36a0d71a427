// Folder search of the converter: collects DICOM and PAR files below a folder
// into a name list (handing other large files to the foreign-format
// converter), and the small path and file tests the driver uses.
#pragma once

#include <cstdint>

#include "dcm_opts.h"

// Capacity of the driver's first name list.
#define kMaxDcmFiles 96000
// Longest stored name.
#define kMaxStoredName 767

struct TSearchList {
  uint64_t numItems; // matching files seen (keeps counting past maxItems)
  uint64_t maxItems; // names stored at most
  char **str;        // maxItems + 1 slots, owned by the list
};

// Searches path (and its subfolders while depth < maxDepth; names beginning
// with '.' and DICOMDIR skipped) for DICOM and .par files. Returns 0 when a
// foreign file below was converted, else 11 (also for unreadable folders).
int searchDirForDICOM(const char *path, TSearchList *list, int maxDepth, int depth,
                      const TDCMopts *opts);
// Allocates a list of the given capacity; false when it cannot.
bool allocNameList(TSearchList *list, uint64_t capacity);
// Releases the stored names and the slot array, leaving an empty list.
void freeNameList(TSearchList list);
// Size of the file in bytes; 0 when it cannot be opened.
long long fileBytes(const char *fn);
// Cuts path (a buffer of size bytes) at its last '/' (else last '\');
// without one, or when the result is empty, the working folder (empty when
// it does not fit).
void dropFilenameFromPath(char *path, int size = 512);
// Removes one trailing '/' or '\' unless the text is one character long.
void dropTrailingFileSep(char *path);
// The file opens for reading.
bool is_fileexists(const char *fn);
// The path (links followed) names a regular file.
bool is_fileNotDir(const char *path);
// The path names a folder (following links when followLinks is non-zero).
bool is_dir(const char *pathname, int followLinks);

// A folder entry as the rename walk orders them.
struct TDirEntry {
  char name[256];
  bool isDir;
};
// Folders before files; names by bytes over at most 256 bytes.
int _tinydir_file_cmp(const void *a, const void *b);
