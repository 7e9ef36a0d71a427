#ifndef FLIPBOOK_TEST_CHILD_PROCESS_H
#define FLIPBOOK_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

// Outcome of a child run: the wait status's exit code (-1 when it did not
// exit normally or was stopped at the time limit) and what it wrote.
struct ChildResult {
  int status = -1;
  bool timedOut = false;
  std::string out, err;
};

// Starts argv (looked up on PATH when it has no slash) in a process group of
// its own, with standard output and error going to the named files (empty:
// inherited). Returns the process id, or -1 when it could not be started.
pid_t ChildStart(const std::vector<std::string> &argv, const std::string &outPath,
                 const std::string &errPath);

// Waits up to timeoutMs for the child; past that, kills its process group.
// Returns the exit code, or -1 (timedOut set when the limit was reached).
int ChildWait(pid_t pid, int timeoutMs, bool *timedOut);

// Runs argv to its end (at most timeoutMs) and collects its output.
ChildResult ChildRun(const std::vector<std::string> &argv, int timeoutMs);

// Full path of a program on PATH, or empty when there is none.
std::string ChildFindProgram(const std::string &name);

#endif
