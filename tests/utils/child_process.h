// Runs a piece of test code or a built program in a child process and
// collects its standard output, standard error and how it ended.
#pragma once

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace kqtest {

struct ChildResult {
  std::string out, err;
  bool exited = false;   // ended through exit/_exit
  int status = -1;       // exit status when exited
  bool signaled = false; // ended by a signal
  int signal = 0;
  bool stillRunning = false; // stop predicate met while it ran; then killed
};

// Stop predicate: given the output so far, true to stop reading and kill the
// child if it is still running.
using StopWhen = std::function<bool(const std::string &out, const std::string &err)>;

namespace detail {

inline ChildResult collect(pid_t pid, int outFd, int errFd, const StopWhen &stop) {
  ChildResult r;
  // A guard against a child that never produces what we wait for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    if (stop && stop(r.out, r.err))
      break;
    if (std::chrono::steady_clock::now() > deadline)
      break;
    pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    const int n = poll(fds, 2, 200);
    if (n < 0 && errno != EINTR)
      break;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      const ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got <= 0) {
        (k == 0 ? outOpen : errOpen) = false;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  int st = 0;
  pid_t done = 0;
  if (outOpen || errOpen) {
    done = waitpid(pid, &st, WNOHANG);
    if (done == 0) {
      r.stillRunning = true;
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      done = -1;
    }
  }
  if (done == 0)
    done = waitpid(pid, &st, 0);
  if (done == pid) {
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -1;
    r.signaled = WIFSIGNALED(st);
    r.signal = r.signaled ? WTERMSIG(st) : 0;
  }
  close(outFd);
  close(errFd);
  return r;
}

} // namespace detail

// Runs body in a forked child; the child exits with status 0 when body returns.
inline ChildResult runChild(const std::function<void()> &body, const StopWhen &stop = nullptr) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
    return ChildResult{};
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  return detail::collect(pid, outPipe[0], errPipe[0], stop);
}

// How runProgramWith starts a program.
struct ProgramStart {
  // Variables of the current environment to change: a value sets one, a
  // null value unsets it.
  std::map<std::string, const char *> env;
  // Reading ends (and a program still running is killed, stillRunning set)
  // once stop says so.
  StopWhen stop;
  // argv[0] when not empty (else the path).
  std::string argv0;
  // Largest file the program may write, in bytes (0: no limit); a write past
  // it fails (EFBIG), as on a full disk, instead of raising SIGXFSZ.
  rlim_t fileSizeLimit = 0;
  // Largest address space of the program, in bytes (0: no limit), so that
  // allocations fail as on a machine without the memory. Not for sanitizer
  // builds, whose shadow memory needs more.
  rlim_t addressSpaceLimit = 0;
  // Standard output: collected (0), closed (1), or the full-disk device (2).
  int stdoutKind = 0;
  // When 0 or above, standard output is this descriptor instead (a file or
  // pipe of the test's own; stdoutKind is then ignored).
  int stdoutFd = -1;
};

// Runs a program (fork and execve, the arguments as a vector) with its
// standard output and error collected.
inline ChildResult runProgramWith(const std::string &path, const std::vector<std::string> &args,
                                  const ProgramStart &how) {
  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (how.env.count(key))
      continue;
    envText.push_back(kv);
  }
  for (const auto &kv : how.env)
    if (kv.second)
      envText.push_back(kv.first + "=" + kv.second);
  std::vector<char *> envp, argv;
  for (auto &s : envText)
    envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argText = args;
  argText.insert(argText.begin(), how.argv0.empty() ? path : how.argv0);
  for (auto &s : argText)
    argv.push_back(&s[0]);
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
    return ChildResult{};
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    if (how.stdoutFd >= 0)
      dup2(how.stdoutFd, 1);
    else if (how.stdoutKind == 0)
      dup2(outPipe[1], 1);
    else if (how.stdoutKind == 1)
      close(1);
    else {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
      close(full);
    }
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    if (how.fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit r = {how.fileSizeLimit, how.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    if (how.addressSpaceLimit > 0) {
      const struct rlimit r = {how.addressSpaceLimit, how.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &r);
    }
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ChildResult r;
    r.err = "could not start " + path;
    return r;
  }
  return detail::collect(pid, outPipe[0], errPipe[0], how.stop);
}

// Runs a program with the given arguments (argv[0] is the path) in the
// current environment changed by env: a value sets a variable, a missing
// optional (nullptr) unsets it.
inline ChildResult runProgram(const std::string &path, const std::vector<std::string> &args,
                              const std::map<std::string, const char *> &env = {}) {
  ProgramStart how;
  how.env = env;
  return runProgramWith(path, args, how);
}

} // namespace kqtest
