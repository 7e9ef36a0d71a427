// Path parts, file and directory tests, and directory creation.
//
// Functions returning a new text allocate it with the C allocator; the caller
// frees it with free().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
// same on it. A final name that leads to an open descriptor (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N: a link in the process file
// system) or to an existing file that is not a regular file (a device such
// as /dev/full or /dev/null, a pipe) is written in place: the "temporary"
// name is the final name and commit and abort leave it alone. Any other
// symbolic link is written through: the temporary file goes beside the file
// the link leads to and is renamed over that file, so the link stays (a
// dangling link gets the file it names).
enum { FIO_OUTPUT_NAME_MAX = 4096 };

// Makes the new, empty temporary file for final (permissions as a fresh
// file would get, or those of the file being replaced) and copies its name
// into tmp. 0, or -1 after ErrorPrintf(ERROR_BAD_ARGUMENT) when the name is
// too long, or ERROR_NO_SUCH_FILE when the folder cannot take the file or
// the name's links do not end (a loop).
int fio_OutputBegin(const char *final, char *tmp, size_t tmpsize);

// As fio_OutputBegin, but the temporary file is a regular file also when
// final is written in place (a descriptor, a device, a pipe): it is then
// made in the temporary directory (the first of KQ_TMPDIR, TMPDIR, TMP,
// TEMP, TEMPDIR naming a folder, else /tmp), and commit copies it onto
// final (emptied first). For outside libraries that write
// by name and do not report every failed write, so that what they wrote
// can be checked before it goes out.
int fio_OutputBeginRegular(const char *final, char *tmp, size_t tmpsize);

// Renames tmp over final (over the file final's links lead to); 0, or -1
// after ErrorPrintf (the temporary file is removed). A no-op answering 0
// when tmp is final (see above). When final is written in place and tmp is
// not final (fio_OutputBeginRegular), the
// bytes of tmp are copied onto final, every write and the close checked,
// and tmp is removed.
int fio_OutputCommit(const char *tmp, const char *final);

// Removes the temporary file of a failed write (errno is kept). Nothing
// happens for a null or empty name, or when tmp is final.
void fio_OutputAbort(const char *tmp, const char *final);

// Temporary files being written are removed should the process be ended by
// SIGINT, SIGTERM or SIGHUP: the safe output makes each of its temporary
// files with fio_TempCreate, watched from before it exists until commit or
// abort, and a writer with a temporary file of its own makes it the same
// way. The first watch installs a handler for those of the three signals
// whose action is still the default (a signal the program ignores or
// handles itself is left alone). The handler first stops every other
// thread of the process (each is sent the signal and stays in the handler),
// so that none makes, or re-creates by name, a temporary file while the
// watched files go; then the signal takes its default action, so the
// process ends as it would have (status 128 + the signal). A thread that
// blocks the signal cannot be stopped: the handler waits 2 s for it, and
// from then on it makes no new file with fio_TempCreate, but a file it
// re-creates by name may be left. The calls below are thread-safe.

// Watches the name of a file that exists already (keeping errno): a signal
// between its making and this call finds it unwatched, which
// fio_TempCreate leaves no room for. A name of FIO_OUTPUT_NAME_MAX
// characters or more, or one beyond the table's tens of thousands, is not
// watched.
void fio_TempWatch(const char *name);

// Creates the new file name (exclusively, write-only, close-on-exec, mode
// 0666 less the umask), watched from before it exists; its descriptor, or
// -1 with errno (the name no longer watched): EEXIST for a name taken,
// ECANCELED (no file made) once the handler is removing this process's
// files. A name of FIO_OUTPUT_NAME_MAX characters or more, or one beyond
// the table's tens of thousands, is made unwatched. The caller removes the
// file and releases the name.
int fio_TempCreate(const char *name);

// Stops watching the name (the file itself is left alone); a name not
// watched is ignored. errno is kept.
void fio_TempRelease(const char *name);

// 1 when both names exist and are the same regular file or directory (same
// device and inode, so hard links, symbolic links and other spellings of a
// path are caught); 0 otherwise, also for null or empty names and for
// devices and pipes (a terminal may stand for input and output at once).
// errno is kept.
int fio_SameFile(const char *a, const char *b);

// 1 when the name leads to this process's standard output: the same file,
// device or pipe as descriptor 1 (/dev/stdout, /dev/fd/1, /proc/self/fd/1,
// or the file standard output was sent to); 0 otherwise, also when standard
// output is closed. errno is kept.
int fio_IsStandardOutput(const char *name);

// For a program whose output goes to its standard output: when one of the
// output names leads there (fio_IsStandardOutput; empty names are skipped),
// what the process prints on the C standard output stream goes to standard
// error from now on, while descriptor 1 stays with the file written to it by
// name, so that the messages do not mix with the file's bytes. Returns 1
// then (what was printed before is flushed), else 0, also when standard
// output is a terminal or another character device such as /dev/null. A
// volume name is given without its format keyword (MRIgetVolumeName).
int fio_MessagesOffStdout(const std::vector<std::string> &outputs);

// Owner of one safe output (the helpers above in one object): begin in the
// constructor (ok() tells whether it worked), commit() at the end; a
// pending output that goes away uncommitted is aborted.
class FioOutput {
 public:
  // regular: the temporary is a regular file also for a device (see
  // fio_OutputBeginRegular).
  explicit FioOutput(const char *final, bool regular = false);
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
  friend class FioOutputSet;
  char tmp_[FIO_OUTPUT_NAME_MAX];
  std::string final_;  // a copy: the caller's text may go first
  bool ok_ = false;
  bool pending_ = false;
};

// Closes a stream that was written: 0 when the flush, the stream's error
// state and the close all show every write went out; -1 otherwise (the
// stream is closed in every case; errno as the failing step left it).
int fio_CloseWritten(FILE *fp);

// One safe output written through a stdio stream: the constructor begins
// the output and opens its temporary file with mode (ok() tells whether
// both worked; a failed begin is reported as fio_OutputBegin reports it),
// close() closes the stream with fio_CloseWritten and commits. A stream
// that goes away without close() is dropped with its temporary file.
class FioFile {
 public:
  FioFile(const char *final, const char *mode);
  ~FioFile();
  FioFile(const FioFile &) = delete;
  FioFile &operator=(const FioFile &) = delete;
  bool ok() const { return fp_ != nullptr; }
  FILE *fp() const { return fp_; }
  // 0, or -1 when a write, the flush, the close or the rename failed (the
  // rename is reported; the temporary file is removed).
  int close();
  // Closes the stream and drops the temporary file: what was written is
  // not wanted (the final name is left as it was).
  void abort();

 private:
  FioOutput out_;
  FILE *fp_ = nullptr;
};

// Files that stand or fall together (a header and its image, a stack of
// slices with their header): each is written under its own temporary name
// and all are renamed over their final names only once every one of them
// was written. What is not committed is removed when the set goes away.
class FioOutputSet {
 public:
  FioOutputSet() = default;
  ~FioOutputSet();
  FioOutputSet(const FioOutputSet &) = delete;
  FioOutputSet &operator=(const FioOutputSet &) = delete;
  // Begins the output of one more file; the name to write it under, or
  // null when it cannot be made (reported as fio_OutputBegin reports it).
  // The name stays valid while the set lives.
  const char *add(const std::string &final);
  // Takes over an output that was written and not yet committed, so that it
  // is renamed with the files of the set (or removed with them); out is left
  // with nothing to commit. An output not pending is ignored.
  void adopt(FioOutput &out);
  // Takes over the files of another set not yet committed, in their order,
  // after those of this one; other is left empty.
  void adopt(FioOutputSet &other);
  // Renames every file into place, in the order added; 0, or -1 after the
  // report of the rename that failed (the files not yet renamed are
  // removed, those renamed before stay).
  int commit();
  // Removes every temporary file not yet committed.
  void abort();

 private:
  struct Entry {
    std::string final;
    char tmp[FIO_OUTPUT_NAME_MAX];
    bool pending;
  };
  std::vector<std::unique_ptr<Entry>> entries_;
};

// --- The files of a run's arguments --------------------------------------------

// The name a path leads to: absolute (joined to the working directory),
// every symbolic link followed, also a last one that leads to a file not
// written yet, "." and ".." folded and repeated slashes dropped. Parts
// that do not exist are folded by name. A link that cannot be read, or
// links nested more than 40 deep, are taken as names. Empty for an empty
// path.
std::string fio_ResolvedName(const std::string &path);

// The files one argument of a run stands for: those an input is read from
// or an output writes (a volume's header and image, its slices). Files are
// named one by one, or as a numbered series (every name of a folder made of
// a given beginning, a number of one or more digits and a given end) for
// the slices or frames of a volume whose count is known only once it is
// read.
class FioFileSet {
 public:
  // One file (an empty name adds nothing).
  void add(const std::string &path);
  // The series path_first + number + last: path_first is the folder and
  // the beginning of the names ("d/COR-"), last their end ("", ".hdr").
  void addNumbered(const std::string &path_first, const std::string &last);
  bool empty() const { return entries_.empty(); }
  // Whether a file of this set is a file of other: names that lead to the
  // same file (fio_ResolvedName, a folder compared by device and inode when
  // it exists), or existing files of the same device and inode (hard
  // links). An existing device, pipe or socket is never the same file as
  // anything: a terminal may stand for input and output at once, and
  // /dev/null for any number of outputs.
  bool meets(const FioFileSet &other) const;

 private:
  struct Entry {
    std::string dir;    // the resolved folder
    std::string first;  // the name in it, or the beginning of a series
    std::string last;   // the end of a series
    bool numbered = false;
    bool exists = false, special = false, dirExists = false;
    dev_t dev = 0, dirDev = 0;
    ino_t ino = 0, dirIno = 0;
  };
  static void folderOf(Entry *e);
  static bool sameFolder(const Entry &a, const Entry &b);
  static bool sameFile(const Entry &a, const Entry &b);
  static bool inSeries(const Entry &series, const Entry &file);
  static bool seriesMeet(const Entry &a, const Entry &b);
  std::vector<Entry> entries_;
};
