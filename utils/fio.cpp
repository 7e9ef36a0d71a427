#include "fio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A heap copy of a std::string, zero-filled past its end; null when out of memory.
static char *newText(const std::string &s) {
  char *t = static_cast<char *>(std::calloc(s.size() + 1, 1));
  if (t)
    std::memcpy(t, s.data(), s.size());
  return t;
}

static void dropTrailingSlashes(std::string &s) {
  while (!s.empty() && s.back() == '/')
    s.pop_back();
}

char *fio_dirname(const char *path) {
  if (!path)
    return nullptr;
  std::string s(path);
  dropTrailingSlashes(s);
  if (s.empty())
    return newText("/");
  if (s.size() == 1)
    return newText(".");
  const size_t slash = s.rfind('/');
  if (slash == std::string::npos)
    return newText(".");
  if (slash == 0)
    return newText("/");
  return newText(s.substr(0, slash));
}

char *fio_basename(const char *path, const char *suffix) {
  if (!path)
    return nullptr;
  std::string s(path);
  if (suffix) {
    const size_t n = std::strlen(suffix);
    if (n < s.size() && s.compare(s.size() - n, n, suffix) == 0)
      s.erase(s.size() - n);
  }
  dropTrailingSlashes(s);
  if (s.empty())
    return newText("/");
  if (s.size() == 1)
    return newText(s);
  const size_t slash = s.rfind('/');
  return newText(slash == std::string::npos ? s : s.substr(slash + 1));
}

char *fio_extension(const char *path) {
  if (!path || !*path)
    return nullptr;
  const char *dot = std::strrchr(path, '.');
  if (!dot || dot[1] == '\0')
    return nullptr;
  return newText(dot + 1);
}

int fio_FileExistsReadable(const char *path) {
  FILE *fp = std::fopen(path, "r");
  if (!fp)
    return 0;
  std::fclose(fp);
  return 1;
}

int fio_IsDirectory(const char *path) {
  FILE *fp = std::fopen(path, "r");
  if (!fp)
    return 0;
  struct stat st;
  const int ok = fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
  std::fclose(fp);
  return ok ? 1 : 0;
}

int fio_mkdirp(const char *path, mode_t mode) {
  if (!path || !*path)
    return 0;
  // Components split at runs of "/"; an absolute path starts with an empty one.
  std::vector<std::string> parts;
  if (path[0] == '/')
    parts.emplace_back();
  for (const char *p = path; *p;) {
    while (*p == '/')
      ++p;
    const char *q = p;
    while (*q && *q != '/')
      ++q;
    if (q > p)
      parts.emplace_back(p, q);
    p = q;
  }
  std::string prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && path[0] != '/')
      prefix = parts[i];
    else
      prefix += "/" + parts[i];
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      const int e = errno;
      std::printf("ERROR: creating directory %s\n", prefix.c_str());
      std::fflush(stdout);
      errno = e;
      std::perror(nullptr);
      return -1;
    }
  }
  return 0;
}

int64_t fio_FileSize(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = 0;
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// An existing path that is not a regular file (device, pipe) is written in
// place: renaming over it would replace the device node itself.
static bool writesInPlace(const char *final) {
  struct stat st;
  return stat(final, &st) == 0 && !S_ISREG(st.st_mode);
}

static int copyName(const char *final, char *tmp, size_t tmpsize) {
  if (std::strlen(final) >= tmpsize) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "fio_OutputBegin: file name too long: %s", final);
    return -1;
  }
  std::strcpy(tmp, final);
  return 0;
}

static std::string baseOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder for a regular stand-in of a device: the temporary directory.
static std::string stagingFolder() {
  for (const char *var : {"KQ_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char *v = std::getenv(var);
    struct stat st;
    if (v && *v && stat(v, &st) == 0 && S_ISDIR(st.st_mode))
      return v;
  }
  return "/tmp";
}

// A new regular file in the temporary directory ending with final's base name.
static int beginStaged(const char *final, char *tmp, size_t tmpsize) {
  std::string name = stagingFolder() + "/.kqXXXXXX-" + baseOf(final);
  if (name.size() >= tmpsize) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "fio_OutputBegin: file name too long: %s", final);
    return -1;
  }
  const int suffix = static_cast<int>(baseOf(final).size() + 1);
  const int fd = mkstemps(&name[0], suffix);
  if (fd < 0) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "could not create a temporary file for %s", final);
    return -1;
  }
  close(fd);
  std::memcpy(tmp, name.c_str(), name.size() + 1);
  return 0;
}

static int beginOutput(const char *final, char *tmp, size_t tmpsize, bool regular) {
  if (!final || !*final || !tmp || tmpsize == 0) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "fio_OutputBegin: no file name");
    return -1;
  }
  tmp[0] = '\0';
  if (writesInPlace(final))
    return regular ? beginStaged(final, tmp, tmpsize) : copyName(final, tmp, tmpsize);
  const std::string path(final);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = baseOf(path);
  // A replaced file keeps its permission bits; a new one gets the umask's.
  struct stat st;
  const bool replacing = stat(final, &st) == 0;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned long tag = (static_cast<unsigned long>(getpid()) * 2654435761UL) ^
                              static_cast<unsigned long>(ts.tv_nsec) ^ (++counter * 40503UL);
    char stem[32];
    std::snprintf(stem, sizeof stem, ".kq%06lx-", tag & 0xffffffUL);
    const std::string name = dir + stem + base;
    if (name.size() >= tmpsize) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "fio_OutputBegin: file name too long: %s", final);
      return -1;
    }
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      ErrorPrintf(ERROR_NO_SUCH_FILE, "could not create %s", final);
      return -1;
    }
    if (replacing)
      (void)fchmod(fd, st.st_mode & 07777);
    close(fd);
    std::memcpy(tmp, name.c_str(), name.size() + 1);
    return 0;
  }
  ErrorPrintf(ERROR_NO_SUCH_FILE, "could not create a temporary file for %s", final);
  return -1;
}

int fio_OutputBegin(const char *final, char *tmp, size_t tmpsize) {
  return beginOutput(final, tmp, tmpsize, false);
}

int fio_OutputBeginRegular(const char *final, char *tmp, size_t tmpsize) {
  return beginOutput(final, tmp, tmpsize, true);
}

// Writes the bytes of the file src onto the device or pipe dst; true when
// every read, write and the close succeeded.
static bool copyOnto(const char *src, const char *dst) {
  const int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return false;
  const int out = open(dst, O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    close(in);
    errno = e;
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = write(out, buf.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        ok = false;
      else
        done += put;
    }
    if (!ok)
      break;
  }
  const int e = errno;
  close(in);
  if (close(out) != 0)
    ok = false;
  else
    errno = e;
  return ok;
}

int fio_OutputCommit(const char *tmp, const char *final) {
  if (!tmp || !final || !*tmp)
    return -1;
  if (std::strcmp(tmp, final) == 0)
    return 0;
  if (writesInPlace(final)) {
    const bool copied = copyOnto(tmp, final);
    if (!copied)
      ErrorPrintf(ERROR_NO_SUCH_FILE, "could not write %s", final);
    const int e = errno;
    unlink(tmp);
    errno = e;
    return copied ? 0 : -1;
  }
  if (std::rename(tmp, final) != 0) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "could not rename %s to %s", tmp, final);
    const int e = errno;
    unlink(tmp);
    errno = e;
    return -1;
  }
  return 0;
}

void fio_OutputAbort(const char *tmp, const char *final) {
  if (!tmp || !*tmp || (final && std::strcmp(tmp, final) == 0))
    return;
  const int e = errno;
  unlink(tmp);
  errno = e;
}

FioOutput::FioOutput(const char *final, bool regular) : final_(final ? final : "") {
  tmp_[0] = '\0';
  ok_ = beginOutput(final, tmp_, sizeof tmp_, regular) == 0;
  pending_ = ok_;
}

FioOutput::~FioOutput() { abort(); }

int FioOutput::commit() {
  if (!pending_)
    return -1;
  pending_ = false;
  return fio_OutputCommit(tmp_, final_.c_str());
}

void FioOutput::abort() {
  if (pending_)
    fio_OutputAbort(tmp_, final_.c_str());
  pending_ = false;
}

int fio_CloseWritten(FILE *fp) {
  if (!fp)
    return -1;
  bool ok = std::fflush(fp) == 0;
  int e = errno;
  if (std::ferror(fp))
    ok = false;
  if (std::fclose(fp) != 0) {
    e = errno;
    ok = false;
  }
  errno = e;
  return ok ? 0 : -1;
}

FioFile::FioFile(const char *final, const char *mode) : out_(final) {
  if (out_.ok())
    fp_ = std::fopen(out_.name(), mode);
}

FioFile::~FioFile() { abort(); }

void FioFile::abort() {
  if (fp_)
    std::fclose(fp_);
  fp_ = nullptr;
  out_.abort();
}

int FioFile::close() {
  if (!fp_)
    return -1;
  FILE *fp = fp_;
  fp_ = nullptr;
  if (fio_CloseWritten(fp) != 0) {
    out_.abort();
    return -1;
  }
  return out_.commit();
}

FioOutputSet::~FioOutputSet() { abort(); }

const char *FioOutputSet::add(const std::string &final) {
  std::unique_ptr<Entry> e(new Entry);
  e->final = final;
  e->pending = fio_OutputBegin(e->final.c_str(), e->tmp, sizeof e->tmp) == 0;
  if (!e->pending)
    return nullptr;
  entries_.push_back(std::move(e));
  return entries_.back()->tmp;
}

int FioOutputSet::commit() {
  for (auto &e : entries_) {
    if (!e->pending)
      continue;
    e->pending = false;
    if (fio_OutputCommit(e->tmp, e->final.c_str()) != 0) {
      abort();
      return -1;
    }
  }
  return 0;
}

void FioOutputSet::abort() {
  for (auto &e : entries_) {
    if (e->pending)
      fio_OutputAbort(e->tmp, e->final.c_str());
    e->pending = false;
  }
}
