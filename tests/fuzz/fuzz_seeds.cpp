// Writes the samples of every target as seed inputs: <dir>/<target>/<label>.
// Usage: fuzz_seeds DIR [TARGET...]
//        fuzz_seeds --pack RAW DIR
// The second form turns files that other tools wrote, laid out as
// RAW/<target>/<label>/<names of one entry of the target's name table>,
// into inputs DIR/<target>/outside-<label>.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

bool writeInput(const std::string &dir, const std::string &label, const kqfuzz::Bytes &in) {
  std::error_code ec;
  // An error here is dropped on purpose of the next step: without the folder writeFile fails, and
  // that failure is the one reported.
  fs::create_directories(dir, ec);
  const std::string path = dir + "/" + label;
  if (kqfuzz::writeFile(path, in.data(), in.size())) return true;
  std::perror(path.c_str());
  return false;
}

// The entry whose file names are exactly the files of the folder.
const kqfuzz::FileName *entryOf(const kqfuzz::Target &t, const std::set<std::string> &files,
                                size_t *index) {
  for (size_t e = 0; e < t.names->size(); e++) {
    const kqfuzz::FileName &fn = (*t.names)[e];
    const std::string first(fn.first);
    // A forced-format name is written without its suffix, so a folder holding I.001 cannot tell
    // I.001@ximg from plain I.001; such folders go to the plain entry.
    if (first.find('@') != std::string::npos) continue;
    std::set<std::string> want{first};
    if (fn.second) want.insert(fn.second);
    // Whole sets are compared, so a header without its data file, or one extra file, matches
    // nothing. The first matching entry wins.
    if (want == files) {
      *index = e;
      return &fn;
    }
  }
  return nullptr;
}

int packOutside(const std::string &raw, const std::string &root) {
  int status = 0;
  std::error_code ec;
  for (const kqfuzz::Target &t : kqfuzz::targets()) {
    const fs::path dir = fs::path(raw) / t.name;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> labels;
    for (const fs::directory_entry &d : fs::directory_iterator(dir, ec))
      if (d.is_directory()) labels.push_back(d.path());
    // Directory iteration has no fixed order; sorting keeps the order of writes and messages the
    // same between runs.
    std::sort(labels.begin(), labels.end());
    for (const fs::path &l : labels) {
      std::set<std::string> files;
      for (const fs::directory_entry &f : fs::directory_iterator(l, ec))
        if (f.is_regular_file()) files.insert(f.path().filename().string());
      if (files.empty()) continue;  // the tool wrote nothing
      size_t e = 0;
      const kqfuzz::FileName *fn = entryOf(t, files, &e);
      if (!fn) {
        std::fprintf(stderr, "fuzz_seeds: %s matches no entry of %s\n", l.c_str(), t.name);
        // One unmatched folder makes the exit status 1 but does not stop the others from being
        // packed.
        status = 1;
        continue;
      }
      // The index e becomes the selector byte in pack, which is how the harness later writes these
      // bytes under the same file names.
      kqfuzz::Sample s{l.filename().string(), e, kqfuzz::readFile((l / fn->first).string()), {}};
      if (fn->second) s.second = kqfuzz::readFile((l / fn->second).string());
      if (!writeInput(root + "/" + t.name, "outside-" + s.label, kqfuzz::pack(s, *t.names)))
        status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // This test must precede the one for a leading dash, which would otherwise turn --pack away;
  // --pack with a wrong number of arguments does fall through to the usage text.
  if (argc == 4 && std::string(argv[1]) == "--pack") return packOutside(argv[2], argv[3]);
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s DIR [TARGET...]\n       %s --pack RAW DIR\n", argv[0], argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  int status = 0;
  for (const kqfuzz::Target &t : kqfuzz::targets()) {
    // DIR alone makes argc 2 and selects every target; with names given, a target is written when
    // one of them equals its own.
    bool wanted = argc == 2;
    for (int i = 2; i < argc; i++) wanted = wanted || t.name == std::string(argv[i]);
    if (!wanted) continue;
    for (const kqfuzz::Sample &s : t.samples())
      if (!writeInput(root + "/" + t.name, s.label, kqfuzz::pack(s, *t.names))) status = 1;
  }
  return status;
}
