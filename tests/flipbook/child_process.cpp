/*
 * Runs a program as a child under a time limit and returns its exit code with what it wrote.
 * ChildRun ties the parts together: a fresh temporary folder takes the output files, ChildStart
 * spawns, ChildWait polls and reaps, and only then are the files read and removed. A failed start
 * travels as pid -1 into ChildWait, which turns it into status -1.
 */
#include "child_process.h"
#include "test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

pid_t ChildStart(const std::vector<std::string> &argv, const std::string &outPath,
                 const std::string &errPath) {
  // posix_spawnp wants non-const pointers; these borrow the strings in argv, which outlive the
  // spawn.
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int mode = O_WRONLY | O_CREAT | O_TRUNC;
  if (!outPath.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), mode, 0644);
  if (!errPath.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), mode, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is what lets ChildWait signal
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int ChildWait(pid_t pid, int timeoutMs, bool *timedOut) {
  if (timedOut)
    *timedOut = false;
  // Must come before waitpid, which reads -1 as any child of this process.
  if (pid <= 0)
    return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int ws = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid)
      break;
    if (r < 0)
      return -1;
    if (std::chrono::steady_clock::now() >= end) {
      // The negative pid also reaches helpers the child started in its group; the blocking waitpid
      // then reaps the killed child.
      kill(-pid, SIGKILL);
      waitpid(pid, &ws, 0);
      if (timedOut)
        *timedOut = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Death by a signal gives -1 too, with timedOut left false.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

ChildResult ChildRun(const std::vector<std::string> &argv, int timeoutMs) {
  char dir[] = "/tmp/flipbook_child_XXXXXX";
  ChildResult result;
  if (!mkdtemp(dir))
    return result;
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  result.status = ChildWait(ChildStart(argv, out, err), timeoutMs, &result.timedOut);
  result.out = kqtest::readText(out);
  result.err = kqtest::readText(err);
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir);
  return result;
}

std::string ChildFindProgram(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}
