// Scratch files for tests: a fresh directory removed with all it holds.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

}  // namespace kqtest
