#include "fio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// An existing path that is not a regular file (device, pipe) is written in
// place: renaming over it would replace the device node itself.
static bool writesInPlace(const char *final) {
  struct stat st;
  return stat(final, &st) == 0 && !S_ISREG(st.st_mode);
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
  if (writesInPlace(final))
    return regular ? beginStaged(final, tmp, tmpsize) : copyName(final, tmp, tmpsize);
  const std::string path(final);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  struct stat st;
  const bool replacing = stat(final, &st) == 0;
  return createTemp(dir, baseOf(path), final, replacing ? &st : nullptr, tmp, tmpsize);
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
  if (writesInPlace(final)) {
    const bool copied = copyOnto(tmp, final);
    if (!copied)
      ErrorPrintf(ERROR_NO_SUCH_FILE, "could not write %s", final);
    dropTemp(tmp);
    return copied ? 0 : -1;
  }
  if (std::rename(tmp, final) != 0) {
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
