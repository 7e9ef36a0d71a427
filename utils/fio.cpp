#include "fio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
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

int fio_SameFile(const char *a, const char *b) {
  if (!a || !b || !*a || !*b)
    return 0;
  const int e = errno;
  struct stat sa, sb;
  const bool same = stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
                    sa.st_ino == sb.st_ino && (S_ISREG(sa.st_mode) || S_ISDIR(sa.st_mode));
  errno = e;
  return same ? 1 : 0;
}

// --- Temporary files removed when the process is ended by a signal -------------------------
//
// A table of fixed slots, in chunks made as needed and never freed, so the
// handler walks it without allocating. Slots are claimed and released
// under the mutex; the handler takes a live slot for itself with one
// compare-and-swap, so no two parties ever touch one name at once.
//
// Other threads would go on while the handler runs on one of them, making
// new temporary files or re-creating removed ones (writers open theirs by
// name). So the handler first stops every other thread of the process:
// each is sent the signal and stays in the handler for good; only then do
// the files go. A name is watched before its file is made, so a thread
// stopped in between leaves nothing behind.

namespace {

enum : int { kSlotFree = 0, kSlotLive = 1, kSlotTaken = 2 };

struct TempSlot {
  std::atomic<int> state{kSlotFree};
  pid_t pid = 0; // a forked child leaves the files of its parent alone
  uint64_t hash = 0;
  char name[FIO_OUTPUT_NAME_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler needs lock-free state");

constexpr int kSlotsPerChunk = 64;
constexpr int kChunks = 512;
std::atomic<TempSlot *> tempChunks[kChunks];
std::mutex tempMutex;
bool handlersInstalled = false;
const int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The process whose handler is removing its files (not a forked child).
std::atomic<pid_t> cleaningPid{0};
// The threads stopped in the handler, by thread id.
constexpr int kMaxThreads = 4096;
std::atomic<pid_t> parkedTids[kMaxThreads];
std::atomic<int> parkedCount{0};
// How long the handler waits for the other threads to stop: a thread that
// blocks the signal never does.
constexpr long kParkWaitNs = 2000000000L;

uint64_t nameHash(const char *s) {
  uint64_t h = 1469598103934665603ULL;
  for (; *s; ++s)
    h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ULL;
  return h;
}

long nanosSince(const struct timespec &t0) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec);
}

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A thread other than the one removing the files stays here until the
// process ends.
[[noreturn]] void park() {
  const int k = parkedCount.fetch_add(1);
  if (k < kMaxThreads)
    parkedTids[k].store(threadId());
  sigset_t all;
  sigfillset(&all);
  for (;;)
    sigsuspend(&all);
}

bool isParked(pid_t tid) {
  const int n = std::min(parkedCount.load(), kMaxThreads);
  for (int k = 0; k < n; ++k)
    if (parkedTids[k].load() == tid)
      return true;
  return false;
}

// Calls f with the id of every thread of this process but me; false when
// the list cannot be read.
template <typename F> bool forOtherThreads(pid_t me, F f) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  alignas(struct dirent64) char buf[4096];
  long n;
  while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0)
    for (long at = 0; at < n;) {
      const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + at);
      at += d->d_reclen;
      pid_t tid = 0;
      const char *c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c)
        tid = tid * 10 + (*c - '0');
      if (*c == '\0' && tid > 0 && tid != me)
        f(tid);
    }
  close(fd);
  return n == 0;
}

// Sends the signal to every other thread (each once, threads started
// meanwhile too) until all are parked or the wait is over.
void parkOthers(int sig, pid_t self) {
  static pid_t sent[kMaxThreads];
  int nsent = 0;
  const pid_t me = threadId();
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    bool all = true;
    const bool listed = forOtherThreads(me, [&](pid_t tid) {
      if (isParked(tid))
        return;
      all = false;
      if (nsent == kMaxThreads || std::find(sent, sent + nsent, tid) != sent + nsent)
        return;
      sent[nsent++] = tid;
      syscall(SYS_tgkill, self, tid, sig);
    });
    if (!listed || all || nanosSince(t0) >= kParkWaitNs)
      return;
    poll(nullptr, 0, 1);
  }
}

// Only async-signal-safe calls and plain system calls: the other threads
// are stopped, the watched files go, then the signal is raised again with
// its default action (it is delivered once the handler returns, the signal
// being blocked while it runs).
void removeTempsAndEnd(int sig) {
  const pid_t self = getpid();
  for (pid_t cleaner = cleaningPid.load();;) {
    if (cleaner == self)
      park(); // sent by the thread removing the files, or a second signal
    if (cleaningPid.compare_exchange_weak(cleaner, self))
      break;
  }
  parkOthers(sig, self);
  for (std::atomic<TempSlot *> &c : tempChunks) {
    TempSlot *chunk = c.load(std::memory_order_acquire);
    if (!chunk)
      break;
    for (int i = 0; i < kSlotsPerChunk; ++i) {
      int live = kSlotLive;
      if (chunk[i].state.compare_exchange_strong(live, kSlotTaken) && chunk[i].pid == self)
        unlink(chunk[i].name);
    }
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// Under tempMutex. A signal the program ignores or has its own handler for
// keeps it.
void installHandlers() {
  if (handlersInstalled)
    return;
  handlersInstalled = true;
  for (int sig : kCleanedSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
        old.sa_handler != SIG_DFL)
      continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = removeTempsAndEnd;
    sigemptyset(&sa.sa_mask);
    for (int s : kCleanedSignals)
      sigaddset(&sa.sa_mask, s);
    sigaction(sig, &sa, nullptr);
  }
}

// A free slot, claimed live for the name; null when the table is full and
// no chunk can be added.
TempSlot *claimSlot(const char *name, size_t n) {
  std::lock_guard<std::mutex> lock(tempMutex);
  installHandlers();
  for (std::atomic<TempSlot *> &c : tempChunks) {
    TempSlot *chunk = c.load(std::memory_order_relaxed);
    if (!chunk) {
      chunk = new (std::nothrow) TempSlot[kSlotsPerChunk];
      if (!chunk)
        return nullptr;
      c.store(chunk, std::memory_order_release);
    }
    for (int i = 0; i < kSlotsPerChunk; ++i) {
      TempSlot &s = chunk[i];
      if (s.state.load(std::memory_order_relaxed) != kSlotFree)
        continue;
      std::memcpy(s.name, name, n + 1);
      s.hash = nameHash(name);
      s.pid = getpid();
      s.state.store(kSlotLive, std::memory_order_release);
      return &s;
    }
  }
  return nullptr;
}

// Fails only when the handler has taken the slot: the process is ending.
void releaseSlot(TempSlot *s) {
  int live = kSlotLive;
  if (s)
    s->state.compare_exchange_strong(live, kSlotFree, std::memory_order_acq_rel);
}

} // namespace

void fio_TempWatch(const char *name) {
  if (!name || !*name)
    return;
  const size_t n = std::strlen(name);
  if (n >= FIO_OUTPUT_NAME_MAX)
    return;
  const int e = errno;
  claimSlot(name, n);
  errno = e;
}

void fio_TempRelease(const char *name) {
  if (!name || !*name)
    return;
  const uint64_t h = nameHash(name);
  std::lock_guard<std::mutex> lock(tempMutex);
  for (std::atomic<TempSlot *> &c : tempChunks) {
    TempSlot *chunk = c.load(std::memory_order_relaxed);
    if (!chunk)
      return;
    for (int i = 0; i < kSlotsPerChunk; ++i) {
      TempSlot &s = chunk[i];
      if (s.state.load(std::memory_order_acquire) != kSlotLive || s.hash != h ||
          std::strcmp(s.name, name) != 0)
        continue;
      releaseSlot(&s);
      return;
    }
  }
}

int fio_TempCreate(const char *name) {
  if (!name || !*name) {
    errno = EINVAL;
    return -1;
  }
  const size_t n = std::strlen(name);
  TempSlot *s = n < FIO_OUTPUT_NAME_MAX ? claimSlot(name, n) : nullptr;
  // A thread the handler could not stop makes no new file once it runs.
  if (cleaningPid.load() == getpid()) {
    releaseSlot(s);
    errno = ECANCELED;
    return -1;
  }
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    releaseSlot(s);
    errno = e;
  }
  return fd;
}

// --- Where an output goes ----------------------------------------------------------------

namespace {

enum class Place {
  kReplace, // a temporary file beside the target, renamed over it
  kInPlace, // the name itself is opened and written
  kNoEnd,   // links that do not end (errno set)
};

// As many links as the system itself follows in one name.
constexpr int kMaxLinks = 40;

// The folder part of a path with its final slash; empty for a bare name.
std::string folderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The process file system's links (/proc/self/fd/N, where /dev/stdout and
// /dev/fd/N lead) stand for open descriptors, not for names.
bool inProcFs(const std::string &folder) {
  struct statfs fs;
  return statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows the symbolic links of final one at a time: a descriptor, a device,
// a pipe or a folder is written in place (renaming over it would replace the
// link or node itself); otherwise target is the regular file to replace, or
// the name a new file gets (what is wrong with it is reported when it is
// made).
Place outputPlace(const char *final, std::string *target) {
  std::string path(final);
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      *target = path;
      return Place::kReplace;
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = path;
      return S_ISREG(st.st_mode) ? Place::kReplace : Place::kInPlace;
    }
    const std::string folder = folderOf(path);
    if (inProcFs(folder))
      return Place::kInPlace;
    char to[FIO_OUTPUT_NAME_MAX];
    const ssize_t n = readlink(path.c_str(), to, sizeof to);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof to)) {
      if (n >= 0)
        errno = ENAMETOOLONG;
      return Place::kNoEnd;
    }
    path = to[0] == '/' ? std::string(to, n) : folder + std::string(to, n);
  }
  errno = ELOOP;
  return Place::kNoEnd;
}

} // namespace

int fio_IsStandardOutput(const char *name) {
  if (!name || !*name)
    return 0;
  const int e = errno;
  struct stat out, st;
  const bool same = fstat(STDOUT_FILENO, &out) == 0 && stat(name, &st) == 0 &&
                    out.st_dev == st.st_dev && out.st_ino == st.st_ino;
  errno = e;
  return same ? 1 : 0;
}

int fio_MessagesOffStdout(const std::vector<std::string> &outputs) {
  // A terminal or /dev/null reads nothing back: the messages stay.
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || S_ISCHR(out.st_mode))
    return 0;
  for (const std::string &name : outputs)
    if (fio_IsStandardOutput(name.c_str())) {
      std::fflush(stdout);
      // The C library's stream variables may be set (glibc documents it);
      // the stream of descriptor 1 stays open, unused.
      stdout = stderr;
      return 1;
    }
  return 0;
}

// A bad name is no system error: the report names none.
static int nameTooLong(const char *final) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_ARGUMENT, "fio_OutputBegin: file name too long: %s", final);
  return -1;
}

static int copyName(const char *final, char *tmp, size_t tmpsize) {
  if (std::strlen(final) >= tmpsize)
    return nameTooLong(final);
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

// A new file dir + ".kqXXXXXX-" + base, its name into tmp. The name is
// watched before the file is made, so that a signal arriving at any moment
// after it exists finds it; a failed make takes it off again. A replaced
// file's permission bits (replacing) go to the new one; a new file gets the
// umask's.
static int createTemp(const std::string &dir, const std::string &base, const char *final,
                      const struct stat *replacing, char *tmp, size_t tmpsize) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned long tag = (static_cast<unsigned long>(getpid()) * 2654435761UL) ^
                              static_cast<unsigned long>(ts.tv_nsec) ^ (++counter * 40503UL);
    char stem[32];
    std::snprintf(stem, sizeof stem, ".kq%06lx-", tag & 0xffffffUL);
    const std::string name = dir + stem + base;
    if (name.size() >= tmpsize)
      return nameTooLong(final);
    const int fd = fio_TempCreate(name.c_str());
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      ErrorPrintf(ERROR_NO_SUCH_FILE, "could not create %s", final);
      return -1;
    }
    if (replacing)
      (void)fchmod(fd, replacing->st_mode & 07777);
    close(fd);
    std::memcpy(tmp, name.c_str(), name.size() + 1);
    return 0;
  }
  ErrorPrintf(ERROR_NO_SUCH_FILE, "could not create a temporary file for %s", final);
  return -1;
}

// A new regular file in the temporary directory ending with final's base name.
static int beginStaged(const char *final, char *tmp, size_t tmpsize) {
  return createTemp(stagingFolder() + "/", baseOf(final), final, nullptr, tmp, tmpsize);
}

static int beginOutput(const char *final, char *tmp, size_t tmpsize, bool regular) {
  if (!final || !*final || !tmp || tmpsize == 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "fio_OutputBegin: no file name");
    return -1;
  }
  tmp[0] = '\0';
  std::string target;
  switch (outputPlace(final, &target)) {
  case Place::kInPlace:
    return regular ? beginStaged(final, tmp, tmpsize) : copyName(final, tmp, tmpsize);
  case Place::kNoEnd:
    ErrorPrintf(ERROR_NO_SUCH_FILE, "could not create %s", final);
    return -1;
  case Place::kReplace:
    break;
  }
  struct stat st;
  const bool replacing = stat(target.c_str(), &st) == 0;
  return createTemp(folderOf(target), baseOf(target), final, replacing ? &st : nullptr, tmp,
                    tmpsize);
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
  // Emptied first, as a writer opening it in place would: a descriptor may
  // lead to a regular file.
  const int out = open(dst, O_WRONLY | O_TRUNC | O_CLOEXEC);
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

// Removes the temporary file of an output and stops watching it (errno kept).
static void dropTemp(const char *tmp) {
  const int e = errno;
  unlink(tmp);
  fio_TempRelease(tmp);
  errno = e;
}

int fio_OutputCommit(const char *tmp, const char *final) {
  if (!tmp || !final || !*tmp)
    return -1;
  if (std::strcmp(tmp, final) == 0)
    return 0;
  std::string target;
  const Place place = outputPlace(final, &target);
  if (place == Place::kInPlace) {
    const bool copied = copyOnto(tmp, final);
    if (!copied)
      ErrorPrintf(ERROR_NO_SUCH_FILE, "could not write %s", final);
    dropTemp(tmp);
    return copied ? 0 : -1;
  }
  if (place == Place::kNoEnd || std::rename(tmp, target.c_str()) != 0) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "could not rename %s to %s", tmp, final);
    dropTemp(tmp);
    return -1;
  }
  // Watched until renamed: a signal in between finds no file of that name.
  fio_TempRelease(tmp);
  return 0;
}

void fio_OutputAbort(const char *tmp, const char *final) {
  if (!tmp || !*tmp || (final && std::strcmp(tmp, final) == 0))
    return;
  dropTemp(tmp);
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

void FioOutputSet::adopt(FioOutput &out) {
  if (!out.pending_)
    return;
  std::unique_ptr<Entry> e(new Entry);
  e->final = out.final_;
  std::memcpy(e->tmp, out.tmp_, sizeof e->tmp);
  e->pending = true;
  out.pending_ = false;
  entries_.push_back(std::move(e));
}

void FioOutputSet::adopt(FioOutputSet &other) {
  for (auto &e : other.entries_)
    if (e->pending)
      entries_.push_back(std::move(e));
  other.entries_.clear();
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

// --- The files of a run's arguments ---------------------------------------------------

// The parts of a path between slashes, empty ones dropped.
static std::vector<std::string> pathParts(const std::string &path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = path.find('/', i);
    const size_t end = j == std::string::npos ? path.size() : j;
    if (end > i)
      parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

static std::string joinParts(const std::vector<std::string> &parts) {
  std::string s;
  for (const std::string &p : parts)
    s += "/" + p;
  return s.empty() ? "/" : s;
}

std::string fio_ResolvedName(const std::string &path) {
  if (path.empty())
    return path;
  const int e = errno;
  std::string start = path;
  if (path[0] != '/') {
    char cwd[FIO_OUTPUT_NAME_MAX];
    if (getcwd(cwd, sizeof cwd))
      start = std::string(cwd) + "/" + path;
  }
  // The parts still to walk, the next one last; the walk follows each link
  // as the system would, so a ".." after a link leaves the link's target.
  std::vector<std::string> todo = pathParts(start), done;
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == ".")
      continue;
    if (part == "..") {
      if (!done.empty())
        done.pop_back();
      continue;
    }
    done.push_back(part);
    struct stat st;
    const std::string here = joinParts(done);
    if (links >= 40 || lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      continue;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlink(here.c_str(), target.data(), target.size() - 1);
    if (n <= 0 || static_cast<size_t>(n) >= target.size() - 1)
      continue;
    links++;
    const std::string to(target.data(), static_cast<size_t>(n));
    done.pop_back();
    if (to[0] == '/')
      done.clear();
    std::vector<std::string> more = pathParts(to);
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  errno = e;
  return joinParts(done);
}

// The resolved folder of an entry whose dir holds the path of the folder,
// with its device and inode when it exists.
void FioFileSet::folderOf(Entry *e) {
  e->dir = fio_ResolvedName(e->dir);
  struct stat st;
  if (stat(e->dir.c_str(), &st) == 0) {
    e->dirExists = true;
    e->dirDev = st.st_dev;
    e->dirIno = st.st_ino;
  }
}

void FioFileSet::add(const std::string &path) {
  if (path.empty())
    return;
  const int e = errno;
  Entry f;
  const std::string r = fio_ResolvedName(path);
  const size_t slash = r.rfind('/');
  f.dir = slash == 0 ? "/" : r.substr(0, slash);
  f.first = r.substr(slash + 1);
  folderOf(&f);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    f.exists = true;
    f.special = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  entries_.push_back(f);
  errno = e;
}

void FioFileSet::addNumbered(const std::string &path_first, const std::string &last) {
  const int e = errno;
  Entry s;
  s.numbered = true;
  const size_t slash = path_first.rfind('/');
  s.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_first.substr(0, slash);
  s.first = slash == std::string::npos ? path_first : path_first.substr(slash + 1);
  s.last = last;
  folderOf(&s);
  entries_.push_back(s);
  errno = e;
}

bool FioFileSet::sameFolder(const Entry &a, const Entry &b) {
  if (a.dirExists && b.dirExists)
    return a.dirDev == b.dirDev && a.dirIno == b.dirIno;
  return a.dir == b.dir;
}

bool FioFileSet::sameFile(const Entry &a, const Entry &b) {
  if (a.special || b.special)
    return false;
  if (a.exists && b.exists)
    return a.dev == b.dev && a.ino == b.ino;
  return a.first == b.first && sameFolder(a, b);
}

static bool allDigits(const std::string &s, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (s[i] < '0' || s[i] > '9')
      return false;
  return true;
}

bool FioFileSet::inSeries(const Entry &series, const Entry &file) {
  const std::string &name = file.first;
  const size_t a = series.first.size(), b = series.last.size();
  return !file.special && name.size() > a + b && name.compare(0, a, series.first) == 0 &&
         name.compare(name.size() - b, b, series.last) == 0 &&
         allDigits(name, a, name.size() - b) && sameFolder(series, file);
}

// Two series meet when some name is in both: the longer beginning is the
// shorter one and digits, and the longer end digits and the shorter one.
bool FioFileSet::seriesMeet(const Entry &a, const Entry &b) {
  const std::string &f1 = a.first.size() <= b.first.size() ? a.first : b.first;
  const std::string &f2 = a.first.size() <= b.first.size() ? b.first : a.first;
  const std::string &l1 = a.last.size() <= b.last.size() ? a.last : b.last;
  const std::string &l2 = a.last.size() <= b.last.size() ? b.last : a.last;
  return f2.compare(0, f1.size(), f1) == 0 && allDigits(f2, f1.size(), f2.size()) &&
         l2.compare(l2.size() - l1.size(), l1.size(), l1) == 0 &&
         allDigits(l2, 0, l2.size() - l1.size()) && sameFolder(a, b);
}

bool FioFileSet::meets(const FioFileSet &other) const {
  for (const Entry &a : entries_)
    for (const Entry &b : other.entries_) {
      const bool hit = a.numbered && b.numbered ? seriesMeet(a, b)
                       : a.numbered             ? inSeries(a, b)
                       : b.numbered             ? inSeries(b, a)
                                                : sameFile(a, b);
      if (hit)
        return true;
    }
  return false;
}
