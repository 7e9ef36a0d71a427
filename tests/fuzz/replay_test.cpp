// Every input kept in tests/fuzz/corpus/<target>/ (the reproducers of faults
// found by fuzzing) goes through its target again: a mended fault stays
// mended in the plain and the sanitizer build, without clang. Inputs under a
// "known" subfolder reproduce faults still open and are not replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus = fs::path(KORTIQ_SOURCE_DIR) / "tests" / "fuzz" / "corpus";

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const kqfuzz::Target &t : kqfuzz::targets()) names.push_back(t.name);
  return names;
}

std::vector<fs::path> inputsOf(const fs::path &dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, CorpusInputsReadWithoutFault) {
  const kqfuzz::Target *t = kqfuzz::findTarget(GetParam());
  ASSERT_NE(t, nullptr);
  for (const fs::path &p : inputsOf(kCorpus / t->name)) {
    SCOPED_TRACE(p.string());
    const kqfuzz::Bytes in = kqfuzz::readFile(p.string());
    t->entry(in.data(), in.size());
  }
}

TEST_P(FuzzReplay, SamplesReadWithoutFault) {
  const kqfuzz::Target *t = kqfuzz::findTarget(GetParam());
  ASSERT_NE(t, nullptr);
  const std::vector<kqfuzz::Sample> samples = t->samples();
  EXPECT_FALSE(samples.empty());
  for (const kqfuzz::Sample &s : samples) {
    SCOPED_TRACE(s.label);
    EXPECT_FALSE(s.first.empty());
    const kqfuzz::Bytes in = kqfuzz::pack(s, *t->names);
    t->entry(in.data(), in.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(targetNames()),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

// A corpus folder whose name is no target would never be replayed.
TEST(FuzzCorpus, EveryFolderNamesATarget) {
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(kCorpus, ec)) {
    if (!e.is_directory()) continue;
    EXPECT_NE(kqfuzz::findTarget(e.path().filename().string()), nullptr) << e.path();
  }
}

}  // namespace
