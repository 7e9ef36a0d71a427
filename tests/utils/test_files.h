// Scratch files for tests: a fresh directory removed with all it holds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kqtest {

class TempDir {
 public:
  explicit TempDir(const char *stem = "kortiq_test") {
    std::string tmpl = std::string("/tmp/") + stem + "_XXXXXX";
    if (mkdtemp(&tmpl[0])) dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &dir() const { return dir_; }
  // Path of a file in the directory (not created).
  std::string file(const std::string &name) const { return dir_ + "/" + name; }
  // Writes text (bytes as given) to a file in the directory; returns its path.
  std::string write(const std::string &name, const std::string &text) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string dir_;
};

using Bytes = std::vector<unsigned char>;

// A fresh temporary file name (the file exists, empty), removed at the end.
class TempPath {
 public:
  explicit TempPath(const char *suffix = "") {
    std::string tmpl = std::string("/tmp/kortiq_test.XXXXXX") + suffix;
    const int fd = mkstemps(&tmpl[0], static_cast<int>(std::strlen(suffix)));
    if (fd >= 0) close(fd);
    path_ = tmpl;
  }
  ~TempPath() { unlink(path_.c_str()); }
  TempPath(const TempPath &) = delete;
  TempPath &operator=(const TempPath &) = delete;
  const char *c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

// A plain stream (anonymous temporary file) holding the bytes, rewound.
inline FILE *streamOf(const Bytes &bytes) {
  FILE *fp = std::tmpfile();
  if (!fp) return nullptr;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::rewind(fp);
  return fp;
}

// Everything written into a plain stream.
inline Bytes contents(FILE *fp) {
  std::fflush(fp);
  std::rewind(fp);
  Bytes b;
  for (int c; (c = std::fgetc(fp)) != EOF;) b.push_back(static_cast<unsigned char>(c));
  return b;
}

// The whole file as text, or empty when it cannot be read.
inline std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole file as bytes, or none when it cannot be read.
inline Bytes readBytes(const std::string &path) {
  const std::string text = readText(path);
  return Bytes(text.begin(), text.end());
}

// Owner of a library object with a free function that takes the address of
// the pointer: Owned<MRI, MRIfree> v(MRIalloc(...)).
template <typename T, int (*Free)(T **)>
struct Owned {
  T *p;
  explicit Owned(T *x) : p(x) {}
  ~Owned() {
    if (p) Free(&p);
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  T *operator->() const { return p; }
  operator T *() const { return p; }
};

// Sets (or, for a null value, unsets) an environment variable for its
// lifetime and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace kqtest
