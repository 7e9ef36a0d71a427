// Runs a piece of test code or a built program in a child process and
// collects its standard output, standard error and how it ended.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Runs a program with the given arguments (argv[0] is the path) in the
// current environment changed by env: a value sets a variable, a missing
// optional (nullptr) unsets it. With stop, reading ends (and a program
// still running is killed, stillRunning set) once stop says so.
inline ChildResult runProgramUntil(const std::string &path, const std::vector<std::string> &args,
                                   const std::map<std::string, const char *> &env, const StopWhen &stop) {
  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (env.count(key))
      continue;
    envText.push_back(kv);
  }
  for (const auto &kv : env)
    if (kv.second)
      envText.push_back(kv.first + "=" + kv.second);
  std::vector<char *> envp, argv;
  for (auto &s : envText)
    envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argText = args;
  argText.insert(argText.begin(), path);
  for (auto &s : argText)
    argv.push_back(&s[0]);
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
    return ChildResult{};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ChildResult r;
    r.err = "could not start " + path;
    return r;
  }
  return detail::collect(pid, outPipe[0], errPipe[0], stop);
}

inline ChildResult runProgram(const std::string &path, const std::vector<std::string> &args,
                              const std::map<std::string, const char *> &env = {}) {
  return runProgramUntil(path, args, env, nullptr);
}

} // namespace kqtest
