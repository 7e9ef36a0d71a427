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

// Safe output: a file is written under a temporary name in its own folder
// and renamed over its final name only after every write, flush and close
// succeeded, so a failed write never leaves a truncated file in place of a
// good one.
//
//   char tmp[FIO_OUTPUT_NAME_MAX];
//   if (fio_OutputBegin(final, tmp, sizeof tmp)) return error;
//   ... write the file named tmp, check every write and the close ...
//   if (failed) { fio_OutputAbort(tmp, final); return error; }
//   if (fio_OutputCommit(tmp, final)) return error;
//
// The temporary name ends with the final file's whole base name, so a writer
// that picks gzip or a companion file from the name's ending behaves the
// same on it. When the final name is an existing file that is not a regular
// file (a device such as /dev/full or /dev/null, a pipe), the output goes
// straight to it: the "temporary" name is the final name and commit and
// abort leave it alone.
enum { FIO_OUTPUT_NAME_MAX = 4096 };

// Makes the new, empty temporary file for final (permissions as a fresh
// file would get, or those of the file being replaced) and copies its name
// into tmp. 0, or -1 after ErrorPrintf(ERROR_BAD_ARGUMENT) when the name is
// too long, or ERROR_NO_SUCH_FILE when the folder cannot take the file.
int fio_OutputBegin(const char *final, char *tmp, size_t tmpsize);

// Renames tmp over final; 0, or -1 after ErrorPrintf (the temporary file is
// removed). A no-op answering 0 when tmp is final (see above).
int fio_OutputCommit(const char *tmp, const char *final);

// Removes the temporary file of a failed write (errno is kept). Nothing
// happens for a null or empty name, or when tmp is final.
void fio_OutputAbort(const char *tmp, const char *final);

// Owner of one safe output (the helpers above in one object): begin in the
// constructor (ok() tells whether it worked), commit() at the end; a
// pending output that goes away uncommitted is aborted.
class FioOutput {
 public:
  explicit FioOutput(const char *final);
  ~FioOutput();
  FioOutput(const FioOutput &) = delete;
  FioOutput &operator=(const FioOutput &) = delete;
  bool ok() const { return ok_; }
  // The name to write to.
  const char *name() const { return tmp_; }
  // 0, or -1 (reported, temporary removed).
  int commit();
  // Drops the temporary file now.
  void abort();

 private:
  char tmp_[FIO_OUTPUT_NAME_MAX];
  const char *final_;
  bool ok_ = false;
  bool pending_ = false;
};
