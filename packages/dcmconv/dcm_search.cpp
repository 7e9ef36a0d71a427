// Folder search: see dcm_search.h.
#include "dcm_search.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dcm_foreign.h"
#include "dcm_values.h"

namespace {

// Looks at the last dot and ignores case, so "scan.v2.PAR" matches and a name without a dot does
// not.
bool endsWithParExt(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot && strcasecmp(dot, ".par") == 0;
}

} // namespace

bool allocNameList(TSearchList *list, uint64_t capacity) {
  list->numItems = 0;
  list->maxItems = 0;
  // The zeroed slots matter: a slot whose strdup failed stays null, which free accepts.
  list->str = (char **)calloc((size_t)capacity + 1, sizeof(char *));
  if (!list->str)
    return false;
  list->maxItems = capacity;
  return true;
}

void freeNameList(TSearchList list) {
  if (!list.str)
    return;
  // numItems may exceed the slots filled: 100000 files seen with maxItems 96000 leave 96000 names
  // to free.
  uint64_t n = list.numItems < list.maxItems ? list.numItems : list.maxItems;
  for (uint64_t i = 0; i < n; i++)
    free(list.str[i]);
  free(list.str);
}

int searchDirForDICOM(const char *path, TSearchList *list, int maxDepth, int depth,
                      const TDCMopts *opts) {
  int ret = 11;
  if (!path || !*path || strlen(path) >= 4096)
    return ret;
  DIR *dir = opendir(path);
  if (!dir)
    return ret;
  while (dirent *e = readdir(dir)) {
    size_t nameLen = strlen(e->d_name);
    // The dot test also drops "." and "..", which would otherwise send the recursion round in
    // circles.
    if (nameLen == 0 || nameLen > 255 || e->d_name[0] == '.')
      continue;
    std::string full = std::string(path) + "/" + e->d_name;
    if (full.size() > 4095)
      continue;
    struct stat st;
    // Entries that cannot be examined (dangling links, vanished files) are skipped.
    if (stat(full.c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      // With maxDepth equal to depth only this folder's own files are looked at.
      if (depth < maxDepth) {
        int r = searchDirForDICOM(full.c_str(), list, maxDepth, depth + 1, opts);
        // A subfolder without conversions returns 11 and must not overwrite a 0 found earlier.
        if (r != 11)
          ret = r;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode))
      continue;
    if (nameLen == 8 && strcasecmp(e->d_name, "DICOMDIR") == 0)
      continue;
    if (isDICOMfile(full.c_str()) > 0 || endsWithParExt(e->d_name)) {
      if (full.size() > kMaxStoredName)
        continue;
      // A full list still counts the file, so a caller can compare numItems with maxItems and
      // learn how large a list it needs. A failed strdup is not counted, and its slot is reused by
      // the next match.
      if (list->numItems < list->maxItems) {
        list->str[list->numItems] = strdup(full.c_str());
        if (!list->str[list->numItems])
          continue;
      }
      list->numItems++;
    } else if (st.st_size > 2048) { // the stat above already has the size
      if (convert_foreign(full.c_str(), *opts) == 0)
        ret = 0;
    }
  }
  closedir(dir);
  return ret;
}

long long fileBytes(const char *fn) {
  FILE *f = fopen(fn, "rb");
  if (!f)
    return 0;
  long long size = 0;
  if (fseeko(f, 0, SEEK_END) == 0)
    size = (long long)ftello(f);
  fclose(f);
  return size < 0 ? 0 : size;
}

void dropFilenameFromPath(char *path, int size) {
  char *slash = strrchr(path, '/');
  // The backslash is tried only when the path holds no '/'.
  if (!slash)
    slash = strrchr(path, '\\');
  if (slash)
    *slash = 0;
  else
    path[0] = 0;
  if (path[0])
    return;
  char cwd[4096];
  // The length test keeps room for the terminator, so strcpy stays within size bytes.
  if (getcwd(cwd, sizeof(cwd)) && (int)strlen(cwd) < size)
    strcpy(path, cwd);
}

void dropTrailingFileSep(char *path) {
  size_t n = strlen(path);
  // Keeps a lone "/" intact, which would otherwise become an empty path.
  if (n <= 1)
    return;
  if (path[n - 1] == '/' || path[n - 1] == '\\')
    path[n - 1] = 0;
}

bool is_fileexists(const char *fn) {
  FILE *f = fopen(fn, "r");
  if (!f)
    return false;
  fclose(f);
  return true;
}

bool is_fileNotDir(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const char *pathname, int followLinks) {
  if (!pathname || !*pathname)
    return false;
  struct stat st;
  int r = followLinks ? stat(pathname, &st) : lstat(pathname, &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

int _tinydir_file_cmp(const void *a, const void *b) {
  const TDirEntry *fa = (const TDirEntry *)a;
  const TDirEntry *fb = (const TDirEntry *)b;
  // For a folder against a file this is -(1 - 0) = -1, which sorts the folder first.
  if (fa->isDir != fb->isDir)
    return -(fa->isDir - fb->isDir);
  return strncmp(fa->name, fb->name, 256);
}
