// Small helpers of the converter's series tests: temporary folders, files,
// scoped environment changes, gzip members and a child-process runner for
// /usr/bin/python3.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dcm_driver.h"
#include "dcm_result.h"

namespace seriestest {

inline void removeTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
          removeTree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A fresh folder under /tmp, removed with everything in it at scope end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kqdcmseries_XXXXXX";
    char *p = mkdtemp(tmpl);
    path = p ? p : "";
  }
  ~TempDir() { removeTree(path); }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Sets (or with null unsets) one environment variable, restoring it at scope end.
struct EnvGuard {
  std::string name;
  bool had;
  std::string old;
  EnvGuard(const char *n, const char *value) : name(n) {
    const char *o = getenv(n);
    had = o != nullptr;
    if (had)
      old = o;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvGuard() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

inline void writeFile(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string &path) { return kqtest::readText(path); }

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every regular file below root (relative names, sorted).
inline void listTree(const std::string &root, const std::string &rel,
                     std::vector<std::string> *out) {
  DIR *d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  if (!d)
    return;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..")
      continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode))
      listTree(root, r, out);
    else
      out->push_back(r);
  }
  closedir(d);
}

// The text as one gzip member (header, deflate stream, CRC and size).
inline std::string gzipOf(const std::string &text) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(text.size()) + 64, '\0');
  zs.next_in = (Bytef *)text.data();
  zs.avail_in = (uInt)text.size();
  zs.next_out = (Bytef *)&out[0];
  zs.avail_out = (uInt)out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const char kSystemPython[] = "/usr/bin/python3";

inline bool haveSystemPythonModule(const char *module) {
  if (access(kSystemPython, X_OK) != 0)
    return false;
  pid_t pid = fork();
  if (pid == 0) {
    execl(kSystemPython, kSystemPython, "-c", (std::string("import ") + module).c_str(),
          (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs /usr/bin/python3 -c script args...; returns its exit status and
// captures standard output and error into out.
inline int runPython(const std::string &script, const std::vector<std::string> &args,
                     std::string *out) {
  char tmpl[] = "/tmp/kqdcmpy_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<const char *> argv = {kSystemPython, "-c", script.c_str()};
    for (const std::string &a : args)
      argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(kSystemPython, (char *const *)argv.data());
    _exit(127);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out)
    *out = readFile(tmpl);
  unlink(tmpl);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs body with standard output and error captured; returns both, output
// first.
inline std::string captureOutput(const std::function<void()> &body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  std::string out = testing::internal::GetCapturedStdout();
  return out + testing::internal::GetCapturedStderr();
}

// The converter's defaults with an input and an output folder (empty: the
// input's), a name pattern and no sidecar.
inline TDCMopts testOpts(const std::string &in, const std::string &out = "",
                         const char *pattern = "s%s") {
  TDCMopts o;
  memset(&o, 0, sizeof(o));
  setDefaultOpts(&o, nullptr);
  snprintf(o.indir, sizeof(o.indir), "%s", in.c_str());
  snprintf(o.outdir, sizeof(o.outdir), "%s", out.c_str());
  snprintf(o.filenamePattern, sizeof(o.filenamePattern), "%s", pattern);
  o.isCreateBIDS = false;
  return o;
}

// Runs the driver on o with its output captured into out; returns its
// status. The result record is released afterwards unless keepRecord.
inline int loadDirCaptured(TDCMopts *o, std::string *out, bool keepRecord = false) {
  int rc = 0;
  *out = captureOutput([&] { rc = nii_loadDir(o); });
  if (!keepRecord)
    nii_clrMrikqStruct();
  return rc;
}

// Runs a Python file of this folder with /usr/bin/python3 and the arguments;
// its exit status, with standard output and error in out.
inline int runTestScript(const std::string &name, const std::vector<std::string> &args,
                         std::string *out) {
  std::vector<std::string> all = {KORTIQ_SOURCE_DIR "/tests/packages/dcmconv/" + name};
  all.insert(all.end(), args.begin(), args.end());
  // The script's own folder first on the path: the scripts share a module.
  return runPython("import os,runpy,sys; sys.argv=sys.argv[1:]; "
                   "sys.path.insert(0, os.path.dirname(sys.argv[0])); "
                   "runpy.run_path(sys.argv[0], run_name='__main__')",
                   all, out);
}

// Loads a sidecar with json.load in /usr/bin/python3 and compares members
// (check_json.py); returns its exit status, its report in out.
inline int checkSidecar(const std::string &file, const std::string &expected,
                        const std::string &absent, std::string *out) {
  return runPython(
      "import runpy,sys; sys.argv=sys.argv[1:]; "
      "runpy.run_path(sys.argv[0], run_name='__main__')",
      {KORTIQ_SOURCE_DIR "/tests/packages/dcmconv/check_json.py", file, expected, absent}, out);
}

} // namespace seriestest
