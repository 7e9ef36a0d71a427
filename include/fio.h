// Path parts, file and directory tests, and directory creation.
//
// Functions returning a new text allocate it with the C allocator; the caller
// frees it with free().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>

// Directory part of a path: trailing slashes are ignored, "." when there is
// no directory, "/" for the root, an empty path or only slashes. Null for a
// null path.
char *fio_dirname(const char *path);

// Last name of a path, without the suffix when one is given, is shorter than
// the path and ends it. "/" for an empty path or only slashes. Null for a
// null path.
char *fio_basename(const char *path, const char *suffix);

// The text after the last "." of the path (the search does not stop at "/").
// Null for a null or empty path, a path without "." and one ending in ".".
char *fio_extension(const char *path);

// 1 when the file opens for reading, else 0 (errno as the open left it).
int fio_FileExistsReadable(const char *path);

// 1 when the path opens for reading and is a directory, else 0.
int fio_IsDirectory(const char *path);

// Creates the directory path and its missing parents with the permission
// bits mode (reduced by the umask); existing prefixes are accepted. Returns
// 0, or -1 after printing "ERROR: creating directory <prefix>" on stdout and
// the system's error on stderr. Directories created so far stay.
int fio_mkdirp(const char *path, mode_t mode);

// Size in bytes of the regular file at path; -1 (errno cleared) when there
// is none.
int64_t fio_FileSize(const char *path);

// Owner of an open stream: closes it when it goes.
struct FileCloser {
  void operator()(FILE *fp) const {
    if (fp) std::fclose(fp);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
