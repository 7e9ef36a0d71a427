// Checks of the safe output: a write that fails part way (the file-size
// limit of a child process stands in for a full disk) leaves what the
// folder held byte for byte, with no temporary file beside it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_files.h"

namespace kqtest {

// Every entry of the folder with its bytes: those of regular files, none
// for anything else (links to devices, subfolders).
inline std::map<std::string, Bytes> folderContents(const std::string &dir) {
  std::map<std::string, Bytes> files;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      const bool regular = lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
      files[name] = regular ? readBytes(dir + "/" + name) : Bytes();
    }
    closedir(d);
  }
  return files;
}

// The calling process may write files of at most limit bytes from now on:
// a write past it fails (EFBIG) instead of raising SIGXFSZ.
inline void limitFileSize(rlim_t limit) {
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit r = {limit, limit};
  setrlimit(RLIMIT_FSIZE, &r);
}

// Runs write in a child process that may write files of at most limit
// bytes; the child's status is 0 when write returned 0, else 1.
inline ChildResult runWithFileSizeLimit(rlim_t limit, const std::function<int()> &write) {
  return runChild([&] {
    limitFileSize(limit);
    const int rc = write();
    fflush(stdout);
    fflush(stderr);
    _exit(rc == 0 ? 0 : 1);
  });
}

// Runs a program (argv[0] is path) with its file sizes limited to limit
// bytes; output and status as runProgram gives them.
inline ChildResult runProgramWithFileSizeLimit(const std::string &path, const std::vector<std::string> &args,
                                               rlim_t limit) {
  ProgramStart how;
  how.fileSizeLimit = limit;
  return runProgramWith(path, args, how);
}

// The folder after a failed overwrite: the same files with the same bytes.
inline void expectFolderUnchanged(const std::map<std::string, Bytes> &before, const std::string &dir) {
  const auto after = folderContents(dir);
  std::vector<std::string> namesBefore, namesAfter;
  for (const auto &f : before) namesBefore.push_back(f.first);
  for (const auto &f : after) namesAfter.push_back(f.first);
  EXPECT_EQ(namesAfter, namesBefore);
  for (const auto &f : before) {
    const auto it = after.find(f.first);
    if (it != after.end()) {
      EXPECT_TRUE(it->second == f.second) << f.first << " changed";
    }
  }
}

// A run refused by its option checks: status 1, the message on either
// stream, no line of the work (workLine) on standard output, and the
// folders as they were.
inline void expectRefusedBeforeWork(const ChildResult &r, const std::string &message, const std::string &workLine,
                                    const std::vector<std::pair<std::map<std::string, Bytes>, std::string>> &folders) {
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find(workLine), std::string::npos) << "refused after the work began";
  for (const auto &f : folders) expectFolderUnchanged(f.first, f.second);
}

}  // namespace kqtest
