// The program pages of docs/ cannot drift from the programs: each page's
// usage block is the program's own usage text (line for line, blanks at line
// ends aside; the version line may stand between), and each page's example
// runs on the inputs demo/examples.sh makes and ends with status 0.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_files.h"

namespace {

const std::string kBin = KQ_TEST_BIN_DIR;
const std::string kBuild = kBin.substr(0, kBin.rfind('/'));
const std::string kSource = KORTIQ_SOURCE_DIR;

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(rtrim(line));
  return out;
}

// The lines of the first fenced block after the heading "## <section>".
std::vector<std::string> block(const std::string &page, const std::string &section) {
  const std::vector<std::string> all = lines(page);
  std::vector<std::string> out;
  bool inSection = false, inBlock = false;
  for (const std::string &line : all) {
    if (!inBlock && line.rfind("## ", 0) == 0) inSection = line == "## " + section;
    if (!inSection) continue;
    if (line.rfind("```", 0) == 0) {
      if (inBlock) break;
      inBlock = true;
      continue;
    }
    if (inBlock) out.push_back(line);
  }
  return out;
}

struct Page {
  const char *program;
  std::vector<std::string> usageArgs;  // the arguments that print the usage
  bool usageOnStderr;
};

void PrintTo(const Page &p, std::ostream *os) { *os << p.program; }

class Docs : public ::testing::TestWithParam<Page> {};

TEST_P(Docs, UsageBlockIsTheProgramsOwn) {
  const Page &p = GetParam();
  const std::string page = kqtest::readText(kSource + "/docs/" + p.program + ".md");
  ASSERT_FALSE(page.empty()) << "no page for " << p.program;
  std::vector<std::string> expected;
  for (const auto &line : block(page, "Usage"))
    if (!line.empty()) expected.push_back(line);
  ASSERT_FALSE(expected.empty());
  kqtest::ProgramStart as;
  as.argv0 = p.program;  // the usage texts that print the program's name
  const auto r = kqtest::runProgramWith(kBin + "/" + p.program, p.usageArgs, as);
  const std::vector<std::string> printed = lines(p.usageOnStderr ? r.err : r.out);
  // Every line of the page, in order, among the printed ones.
  size_t at = 0;
  for (const std::string &line : expected) {
    while (at < printed.size() && printed[at] != line) at++;
    ASSERT_LT(at, printed.size()) << "not in the usage of " << p.program << ": " << line << "\n"
                                  << (p.usageOnStderr ? r.err : r.out);
    at++;
  }
}

// The example's commands in order, each split at blanks: "demo/examples.sh
// build" makes the inputs in a fresh folder that stands for build/examples.
TEST_P(Docs, ExampleRunsWithStatusZero) {
  const Page &p = GetParam();
  const std::string page = kqtest::readText(kSource + "/docs/" + p.program + ".md");
  const std::vector<std::string> commands = block(page, "Example");
  ASSERT_FALSE(commands.empty()) << "no example for " << p.program;
  kqtest::TempDir dir("docs_example");
  const std::string examples = dir.dir() + "/examples";
  const std::map<std::string, const char *> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                   {"XDG_CONFIG_HOME", dir.dir().c_str()},
                                                   {"XDG_RUNTIME_DIR", dir.dir().c_str()},
                                                   {"OMP_NUM_THREADS", nullptr}};
  for (const std::string &command : commands) {
    if (command.empty() || command[0] == '#') continue;
    SCOPED_TRACE(command);
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) {
      if (w.rfind("build/examples", 0) == 0) w = examples + w.substr(14);
      words.push_back(w);
    }
    if (words[0] == "demo/examples.sh") {
      ASSERT_EQ(words.size(), 2u);
      ASSERT_EQ(words[1], "build");
      const auto r = kqtest::runProgram("/bin/bash", {kSource + "/demo/examples.sh", kBuild, examples});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      continue;
    }
    ASSERT_EQ(words[0].rfind("build/bin/", 0), 0u);
    const std::string program = kBin + "/" + words[0].substr(10);
    words.erase(words.begin());
    if (std::string(p.program) == "flipbook") {
      // The viewer runs until its window is closed: it must load every
      // frame and wait in its event loop.
      kqtest::ProgramStart until;
      until.env = env;
      until.stop = [](const std::string &, const std::string &err) { return err.find("Loaded ") != std::string::npos; };
      const auto r = kqtest::runProgramWith(program, words, until);
      EXPECT_TRUE(r.stillRunning) << r.err;
      EXPECT_NE(r.err.find("Loaded 3 image files"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("can not be loaded"), std::string::npos) << r.err;
      continue;
    }
    const auto r = kqtest::runProgram(program, words, env);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, Docs,
                         ::testing::Values(Page{"surfplace", {}, false}, Page{"headscrub", {}, false},
                                           Page{"clustersim", {}, false}, Page{"waymarker", {}, false},
                                           Page{"scratchname", {"--help"}, false},
                                           Page{"flipbook", {}, true}),
                         [](const ::testing::TestParamInfo<Page> &info) { return std::string(info.param.program); });

}  // namespace
