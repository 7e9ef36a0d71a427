// Runs a built program as a child process (argument vector, no shell) and
// collects its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kqtest {

struct ChildResult {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// An environment change made in the child only: a value to set, or null to
// unset the variable.
using EnvChange = std::pair<std::string, const char *>;

inline std::string readWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Path of a program built into the build tree's bin directory.
inline std::string programPath(const std::string &name) {
  return std::string(KQ_TEST_BIN_DIR) + "/" + name;
}

inline ChildResult runChild(const std::string &exe, const std::vector<std::string> &args,
                            const std::vector<EnvChange> &env = {}) {
  ChildResult r;
  std::string outPath = ::testing::TempDir() + "child_out.XXXXXX";
  std::string errPath = ::testing::TempDir() + "child_err.XXXXXX";
  const int outFd = mkstemp(&outPath[0]);
  const int errFd = mkstemp(&errPath[0]);
  if (outFd < 0 || errFd < 0) {
    ADD_FAILURE() << "cannot create capture files";
    return r;
  }
  std::vector<std::string> words;
  words.push_back(exe);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(&w[0]);
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    for (const auto &e : env) {
      if (e.second)
        setenv(e.first.c_str(), e.second, 1);
      else
        unsetenv(e.first.c_str());
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) {
    ADD_FAILURE() << "cannot run " << exe;
  } else if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.status = 128 + WTERMSIG(st);
  }
  r.out = readWholeFile(outPath);
  r.err = readWholeFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

} // namespace kqtest
