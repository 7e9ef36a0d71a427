#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "helptext.h"
#include "scratchname_help.h"
#include "version.h"

namespace {

const char *const kTempVars[] = {"KQ_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"};

const std::string kProgram = std::string(KQ_TEST_BIN_DIR) + "/scratchname";

// A variable to set, or null to unset it, in the child only.
using EnvChange = std::pair<std::string, const char *>;

// Each test gets fresh directories and an environment holding only the
// temporary-directory variables it sets.
class scratchname : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "scratchname.XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    for (const auto &d : made) {
      removeFilesIn(d);
      rmdir(d.c_str());
    }
    rmdir(root.c_str());
  }

  std::string makeDir(const std::string &name) {
    const std::string d = root + "/" + name;
    EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
    made.push_back(d);
    return d;
  }

  static void removeFilesIn(const std::string &dir) {
    for (const auto &f : filesIn(dir))
      unlink((dir + "/" + f).c_str());
  }

  static std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  kqtest::ChildResult run(const std::vector<std::string> &args,
                          const std::vector<EnvChange> &vars) {
    std::map<std::string, const char *> env;
    for (const char *v : kTempVars)
      env[v] = nullptr;
    for (const auto &v : vars)
      env[v.first] = v.second;
    return kqtest::runProgram(kProgram, args, env);
  }

  // The run printed one path in dir, "tmp." + six characters + suffix, of
  // an empty regular file with mode 0600.
  void expectCreated(const kqtest::ChildResult &r, const std::string &dir,
                     const std::string &suffix = "") {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string prefix = dir + "/tmp.";
    ASSERT_GE(r.out.size(), prefix.size() + 6 + suffix.size() + 1) << r.out;
    EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
    EXPECT_EQ(r.out.size(), prefix.size() + 6 + suffix.size() + 1) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    const std::string path = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  std::string root;
  std::vector<std::string> made;
};

} // namespace

TEST_F(scratchname, CreatesAnEmptyPrivateFileAndPrintsItsPath) {
  const std::string dir = makeDir("t");
  expectCreated(run({}, {{"TMPDIR", dir.c_str()}}), dir);
  expectCreated(run({"-s", ".txt"}, {{"TMPDIR", dir.c_str()}}), dir, ".txt");
  expectCreated(run({"--suffix", ".nii.gz"}, {{"TMPDIR", dir.c_str()}}), dir, ".nii.gz");
  // Every run makes a new file; none is removed.
  EXPECT_EQ(filesIn(dir).size(), 3u);
}

// The first variable naming a writable directory wins; unset, empty or
// missing directories pass the choice on.
TEST_F(scratchname, DirectoryVariablesInOrder) {
  const std::string k = makeDir("k"), t = makeDir("t"), tmp = makeDir("tmp"),
                    temp = makeDir("temp"), tempdir = makeDir("tempdir");
  const std::string missing = root + "/missing";
  const struct {
    const char *name;
    std::vector<EnvChange> vars;
    std::string expected;
  } cases[] = {
      {"KQ_TMPDIR first",
       {{"KQ_TMPDIR", k.c_str()}, {"TMPDIR", t.c_str()}, {"TMP", tmp.c_str()}},
       k},
      {"missing KQ_TMPDIR passes on", {{"KQ_TMPDIR", missing.c_str()}, {"TMPDIR", t.c_str()}}, t},
      {"empty KQ_TMPDIR passes on", {{"KQ_TMPDIR", ""}, {"TMPDIR", t.c_str()}}, t},
      {"TMP after TMPDIR", {{"TMPDIR", missing.c_str()}, {"TMP", tmp.c_str()}}, tmp},
      {"TEMP after TMP", {{"TEMP", temp.c_str()}, {"TEMPDIR", tempdir.c_str()}}, temp},
      {"TEMPDIR last", {{"TEMPDIR", tempdir.c_str()}}, tempdir},
      {"none set: /tmp", {}, "/tmp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run({}, c.vars);
    expectCreated(r, c.expected);
    if (c.expected == "/tmp" && r.out.size() > 1)
      unlink(r.out.substr(0, r.out.size() - 1).c_str());
  }
}

// --base replaces KQ_TMPDIR; --scratch yields to a KQ_TMPDIR already set and
// to --base.
TEST_F(scratchname, BaseAndScratchOptions) {
  const std::string k = makeDir("k"), t = makeDir("t"), b = makeDir("b");
  const std::string missing = root + "/missing";
  // Where --scratch alone leads depends on whether this machine has a
  // writable /scratch.
  struct stat st;
  const bool haveScratch =
      stat("/scratch", &st) == 0 && S_ISDIR(st.st_mode) && access("/scratch", W_OK) == 0;
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::vector<EnvChange> vars;
    std::string expected;
  } cases[] = {
      {"-b over KQ_TMPDIR", {"-b", b}, {{"KQ_TMPDIR", k.c_str()}, {"TMPDIR", t.c_str()}}, b},
      {"--base", {"--base", b}, {{"TMPDIR", t.c_str()}}, b},
      {"--scratch keeps KQ_TMPDIR", {"--scratch"}, {{"KQ_TMPDIR", k.c_str()}}, k},
      {"--scratch with --base", {"--scratch", "--base", b}, {{"KQ_TMPDIR", k.c_str()}}, b},
      {"--base after --scratch order", {"--base", b, "--scratch"}, {{"TMPDIR", t.c_str()}}, b},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectCreated(run(c.args, c.vars), c.expected);
  }
  if (!haveScratch)
    expectCreated(run({"--scratch"}, {{"TMPDIR", t.c_str()}}), t);
}

// A base the caller named is meant: a missing one, one that cannot be
// written, a file or an empty name ends the run as an unusable temporary
// directory does, with no file made anywhere.
TEST_F(scratchname, UnusableBaseFails) {
  const std::string k = makeDir("k"), t = makeDir("t"), locked = makeDir("locked");
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  const bool lockedHolds = access(locked.c_str(), W_OK) != 0;  // not for root
  const std::string missing = root + "/missing", file = k + "/plain";
  FILE *fp = std::fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
  std::vector<std::string> bases = {missing, file, ""};
  if (lockedHolds) bases.push_back(locked);
  for (const std::string &base : bases) {
    SCOPED_TRACE(base);
    const auto r = run({"--scratch", "-b", base}, {{"KQ_TMPDIR", k.c_str()}, {"TMPDIR", t.c_str()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: Can not write to temporary directory " + base + "\n");
  }
  chmod(locked.c_str(), 0700);
  EXPECT_EQ(filesIn(k), std::vector<std::string>{"plain"});
  EXPECT_TRUE(filesIn(t).empty());
  EXPECT_TRUE(filesIn(locked).empty());
}

TEST_F(scratchname, CommandLineErrorsEndWithStatus2AndCreateNothing) {
  const std::string t = makeDir("t");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-b"}, "error: not enough inputs supplied to '-b'\n"},
      {{"-s", ".a", "-s"}, "error: not enough inputs supplied to '-s'\n"},
      {{"--suffix=.txt"}, "error: unexpected argument '--suffix=.txt'\n"},
      {{"stray"}, "error: unexpected argument 'stray'\n"},
      {{"-base", "x"}, "error: unexpected argument '-base'\n"},
      {{"--scratch", "-s", "--base", "x"},
       "error: not enough inputs passed to option '--suffix' (expected 1)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run(c.args, {{"TMPDIR", t.c_str()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(filesIn(t).empty());
}

TEST_F(scratchname, TemporaryFileFailuresEndWithStatus1) {
  const std::string t = makeDir("t");
  const std::string missing = root + "/missing";
  auto r = run({}, {{"TEMPDIR", missing.c_str()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: Can not write to temporary directory " + missing + "\n");

  // A suffix that makes the name a path below a directory that does not exist.
  r = run({"-s", "/x"}, {{"TMPDIR", t.c_str()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: Could not create temporary file in " + t + "\n");
  EXPECT_TRUE(filesIn(t).empty());
}

// A path the caller cannot receive would leave the file behind for good:
// when standard output is full or closed the file is removed again and
// the run fails with status 1 and a message.
TEST_F(scratchname, UnprintablePathRemovesTheFileAndFails) {
  const std::string t = makeDir("t");
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    if (!closed && access("/dev/full", W_OK) != 0) continue;
    kqtest::ProgramStart how;
    for (const char *v : kTempVars) how.env[v] = nullptr;
    how.env["TMPDIR"] = t.c_str();
    how.stdoutKind = closed ? 1 : 2;
    const auto r = kqtest::runProgramWith(kProgram, {}, how);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("error: Could not print the path of the temporary file " + t + "/tmp."));
    EXPECT_TRUE(filesIn(t).empty());
  }
}

TEST_F(scratchname, HelpVersionAndAllInfo) {
  const std::string t = makeDir("t");
  const std::vector<EnvChange> env = {{"TMPDIR", t.c_str()}};

  // The help text as the printer prints it.
  testing::internal::CaptureStdout();
  printHelpXml(reinterpret_cast<const unsigned char *>(kScratchnameHelp),
               static_cast<int>(sizeof(kScratchnameHelp) - 1));
  const std::string help = testing::internal::GetCapturedStdout();
  ASSERT_THAT(help, ::testing::StartsWith("\t\t\t\tHelp\n\nNAME\n\tscratchname\n\nUSAGE"));
  for (const char *flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const auto r = run({flag}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }

  const std::string versionLine = "scratchname kortiq " + getVersion() + "\n";
  auto r = run({"--version"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, versionLine);

  r = run({"--all-info"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out,
              ::testing::StartsWith("ProgramName: scratchname  ProgramArguments: " + kProgram +
                                    " --all-info  ProgramVersion: " + getVersion()));
  EXPECT_THAT(r.out, ::testing::HasSubstr("  CompilerVersion: "));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_TRUE(filesIn(t).empty());

  // With other arguments the version line comes first and the file is made.
  r = run({"--version", "-s", ".x"}, env);
  ASSERT_THAT(r.out, ::testing::StartsWith(versionLine));
  r.out = r.out.substr(versionLine.size());
  expectCreated(r, t, ".x");
}
