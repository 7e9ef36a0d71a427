// Gzip output: parallel raw deflate in the converter's own member framing, and
// the external pigz program fed through a pipe or run on a written file.
#include "dcm_gzip.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fio.h"
#include "gzblock.h"

extern char **environ;

namespace {

// Writes go out in pieces of at most this size.
constexpr size_t kWritePiece = size_t(16) << 20;

bool writeAll(int fd, const void *data, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    const ssize_t got = write(fd, p, std::min(n, kWritePiece));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (got == 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writePieces(int fd, const TDcmPiece *pieces, int count) {
  for (int i = 0; i < count; ++i)
    if (pieces[i].size > 0 && !writeAll(fd, pieces[i].data, pieces[i].size))
      return false;
  return true;
}

// Opens the (already created) temporary file of a safe output for writing.
int openOutput(const FioOutput &out) {
  return open(out.name(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

bool closeChecked(int fd) {
  if (fd < 0)
    return false;
  return close(fd) == 0;
}

void reportWriteFailure(const char *name) {
  const int e = errno;
  fprintf(stderr, "Error: ");
  fprintf(stderr, "Unable to write %s%s%s\n", name, e ? ": " : "", e ? strerror(e) : "");
}

// Bytes written straight to a file.
class PlainSink : public DcmByteSink {
 public:
  explicit PlainSink(int fd) : fd_(fd) {}
  bool put(const void *data, size_t size) override {
    ok_ = ok_ && (size == 0 || writeAll(fd_, data, size));
    return ok_;
  }
  bool finish() { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
};

// Bytes compressed onto a file as gzip members of the converter's framing,
// one per block of input, compressed in parallel (gzblock.h).
class GzSink : public DcmByteSink {
 public:
  GzSink(int fd, int level) : w_(fd, dcmGzLevel(level)) {}
  bool put(const void *data, size_t size) override { return w_.put(data, size); }
  bool finish() { return w_.finish(); }

 private:
  GzBlockWriter w_;
};

// Writes into a safe output with the given body; 0, or 1 (nothing kept).
template <typename Body>
int writeSafely(const char *name, Body body) {
  FioOutput out(name);
  if (!out.ok())
    return EXIT_FAILURE;
  errno = 0;
  const int fd = openOutput(out);
  bool ok = fd >= 0 && body(fd);
  if (fd >= 0 && !closeChecked(fd))
    ok = false;
  if (!ok) {
    reportWriteFailure(name);
    out.abort();
    return EXIT_FAILURE;
  }
  return out.commit() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

// A descriptor above the standard streams (close-on-exec), so that handing
// it to a child as its standard input or output never collides with them.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2)
    return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

std::string levelOption(int gzLevel) { return "-" + std::to_string(gzLevel); }

std::string joined(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

std::vector<char *> argvOf(std::vector<std::string> &args) {
  std::vector<char *> v;
  for (std::string &a : args)
    v.push_back(&a[0]);
  v.push_back(nullptr);
  return v;
}

// Status of a started child once it ended: true for a normal exit with 0.
bool waitSucceeded(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// While alive, a write into a pipe whose reader died fails with EPIPE instead
// of ending the process; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

 private:
  sigset_t pipeSet_, old_;
  bool wasPending_ = false;
};

bool endsWith(const std::string &s, const char *tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

bool dcmGzipUnlessHuge(bool isGz, uint64_t imgBytes) {
  if (!isGz || imgBytes <= 2147483646ULL)
    return isGz;
  printf("Warning: ");
  printf("Saving huge image uncompressed (many GZip tools have 2 Gb limit).\n");
  return false;
}

int dcmGzLevel(int level) {
  if (level >= 1 && level <= 9)
    return level;
  return level == 10 ? 9 : 6;
}

int dcmWriteWith(const char *name, bool gz, int level,
                 const std::function<bool(DcmByteSink &)> &body) {
  return writeSafely(name, [&](int fd) {
    if (!gz) {
      PlainSink sink(fd);
      return body(sink) && sink.finish();
    }
    GzSink sink(fd, level);
    return body(sink) && sink.finish();
  });
}

static bool putPieces(DcmByteSink &sink, const TDcmPiece *pieces, int count) {
  for (int i = 0; i < count; ++i)
    if (!sink.put(pieces[i].data, pieces[i].size))
      return false;
  return true;
}

int dcmWritePlain(const char *name, const TDcmPiece *pieces, int count) {
  return dcmWriteWith(name, false, 0,
                      [&](DcmByteSink &sink) { return putPieces(sink, pieces, count); });
}

int dcmWriteGz(const char *name, const TDcmPiece *pieces, int count, int level) {
  return dcmWriteWith(name, true, level,
                      [&](DcmByteSink &sink) { return putPieces(sink, pieces, count); });
}

int dcmWritePigzPipe(const char *gzName, const TDcmPiece *pieces, int count, TDCMopts opts) {
  std::vector<std::string> args = {opts.pigzPath, "-n", "-f"};
  if (opts.gzLevel >= 1 && opts.gzLevel <= 11)
    args.push_back(levelOption(opts.gzLevel));
  if (opts.verbosity != 0)
    printf("Compress: %s %s\n", joined(args).c_str(), gzName);
  FioOutput out(gzName);
  if (!out.ok())
    return EXIT_FAILURE;
  const int ofd = aboveStdio(openOutput(out));
  int fds[2] = {-1, -1};
  pid_t pid = -1;
  int rc = -1;
  if (ofd >= 0 && pipe2(fds, O_CLOEXEC) == 0) {
    fds[0] = aboveStdio(fds[0]);
    fds[1] = aboveStdio(fds[1]);
  }
  if (ofd >= 0 && fds[0] >= 0 && fds[1] >= 0) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_adddup2(&fa, ofd, 1);
    std::vector<char *> argv = argvOf(args);
    rc = posix_spawn(&pid, opts.pigzPath, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  if (fds[0] >= 0)
    close(fds[0]);
  if (ofd >= 0)
    close(ofd);
  if (rc != 0) {
    if (fds[1] >= 0)
      close(fds[1]);
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to open pigz pipe\n");
    out.abort();
    return EXIT_FAILURE;
  }
  bool ok;
  {
    SigpipeGuard guard;
    ok = writePieces(fds[1], pieces, count);
    ok = closeChecked(fds[1]) && ok;
  }
  const bool childOk = waitSucceeded(pid);
  if (!ok || !childOk) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Compression by %s failed for %s\n", opts.pigzPath, gzName);
    out.abort();
    return EXIT_FAILURE;
  }
  return out.commit() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int pigz_File(const char *fname, TDCMopts opts, size_t imageBytes) {
  std::vector<std::string> args = {opts.pigzPath};
  if (imageBytes > 1000000) {
    args.push_back("-b");
    args.push_back("960");
  }
  args.push_back("-n");
  if (opts.gzLevel >= 1 && opts.gzLevel <= 11) {
    args.push_back("-f");
    args.push_back(levelOption(opts.gzLevel));
  }
  args.push_back(fname);
  const std::string command = joined(args);
  std::vector<char *> argv = argvOf(args);
  fflush(stdout);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, opts.pigzPath, nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    printf("Warning: ");
    printf("Failed to execute: %s\n", command.c_str());
  }
  const bool childOk = rc == 0 && waitSucceeded(pid);
  printf("Compress: %s\n", command.c_str());
  if (rc != 0)
    return EXIT_FAILURE;
  const std::string gz = std::string(fname) + ".gz";
  if (!childOk || fio_FileSize(gz.c_str()) < 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Compression failed: %s\n", command.c_str());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

int dcmWritePigzFile(const char *gzName, const TDcmPiece *pieces, int count, TDCMopts opts,
                     size_t imageBytes) {
  FioOutput out(gzName);
  if (!out.ok())
    return EXIT_FAILURE;
  const std::string tmp = out.name();
  // A device or pipe under the final name cannot be replaced: stream into it.
  if (tmp == gzName || !endsWith(tmp, ".gz")) {
    out.abort();
    return dcmWritePigzPipe(gzName, pieces, count, opts);
  }
  const std::string plain = tmp.substr(0, tmp.size() - 3);
  errno = 0;
  // The uncompressed file is a temporary file too: removed with the others
  // should the process be ended by a signal.
  const int fd = fio_TempCreate(plain.c_str());
  bool ok = fd >= 0 && writePieces(fd, pieces, count);
  if (fd >= 0 && !closeChecked(fd))
    ok = false;
  if (!ok) {
    reportWriteFailure(gzName);
    if (fd >= 0)
      unlink(plain.c_str());
    fio_TempRelease(plain.c_str());
    return EXIT_FAILURE;
  }
  // pigz writes the ".gz" itself; the empty placeholder must not be in its way.
  unlink(tmp.c_str());
  if (pigz_File(plain.c_str(), opts, imageBytes) != EXIT_SUCCESS) {
    unlink(plain.c_str());
    fio_TempRelease(plain.c_str());
    return EXIT_FAILURE;
  }
  fio_TempRelease(plain.c_str()); // pigz removed it
  return out.commit() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

int writeNiiGz(const char *baseName, nifti_1_header hdr, const unsigned char *src,
               unsigned long srcLen, int gzLevel, bool skipHeader) {
  static const unsigned char pad[4] = {0, 0, 0, 0};
  const TDcmPiece withHeader[3] = {{&hdr, sizeof hdr}, {pad, 4}, {src, srcLen}};
  if (skipHeader)
    return dcmWriteGz(baseName, withHeader + 2, 1, gzLevel);
  const std::string name = std::string(baseName) + ".nii.gz";
  return dcmWriteGz(name.c_str(), withHeader, 3, gzLevel);
}
