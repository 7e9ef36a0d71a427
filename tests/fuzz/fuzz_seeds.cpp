// Writes the samples of every target as seed inputs: <dir>/<target>/<label>.
// Usage: fuzz_seeds DIR [TARGET...]
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_target.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [TARGET...]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  int status = 0;
  for (const kqfuzz::Target &t : kqfuzz::targets()) {
    bool wanted = argc == 2;
    for (int i = 2; i < argc; i++) wanted = wanted || t.name == std::string(argv[i]);
    if (!wanted) continue;
    const std::string dir = root + "/" + t.name;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const kqfuzz::Sample &s : t.samples()) {
      const kqfuzz::Bytes in = kqfuzz::pack(s, *t.names);
      const std::string path = dir + "/" + s.label;
      if (!kqfuzz::writeFile(path, in.data(), in.size())) {
        std::perror(path.c_str());
        status = 1;
      }
    }
  }
  return status;
}
