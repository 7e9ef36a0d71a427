/*
 * Checks how the version and all-info options are answered and taken out of an argument vector,
 * and the texts those answers are made of. Args supplies the writable vector that
 * handleVersionOption shortens in place, while standard output is captured and then compared as
 * whole lines or split by item into labelled values. Values that change with the build or the
 * clock are compared only by shape, through hasShape and isDottedTriple. Texts that come back as
 * char pointers belong to the test, which releases them with std::free.
 */
#include "version.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A writable argument vector built from texts, with the usual null after
// the last argument.
struct Args {
  explicit Args(std::vector<std::string> texts) : store(std::move(texts)) {
    // The pointers lead into the strings of store, so store must not change after this loop, and a
    // copied Args would still point into the strings of its source.
    for (auto &s : store)
      ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
  // Stays at the original count after options are removed, so the tests subtract the returned
  // number themselves.
  int argc() const { return static_cast<int>(store.size()); }
  char **argv() { return ptrs.data(); }
  // Reads ptrs and not store, because removal moves the pointers and leaves store as it was built.
  // n must stop before the null entry, since a string cannot be made from a null pointer.
  std::vector<std::string> remaining(int n) const {
    return std::vector<std::string>(ptrs.begin(), ptrs.begin() + n);
  }
  std::vector<std::string> store;
  std::vector<char *> ptrs;
};

std::string versionLine(const std::string &prog) { return prog + " kortiq " + getVersion() + "\n"; }

// The value of one label in an information line.
std::string item(const std::string &info, const std::string &label) {
  // The colon and blank are part of the key, so "Platform" does not match inside "PlatformVersion:
  // ".
  const std::string key = label + ": ";
  const size_t at = info.find(key);
  if (at == std::string::npos)
    return "<missing>";
  const size_t from = at + key.size();
  // Single blanks belong to the value, as in "prog --all-info v --version". The last value has no
  // separator after it and runs to the end of the text.
  const size_t to = info.find("  ", from);
  return info.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Looks up the effective user, and falls back to UNKNOWN when there is no password entry or its
// name is null or empty.
std::string expectedUser() {
  const passwd *pw = getpwuid(geteuid());
  return pw && pw->pw_name && pw->pw_name[0] ? pw->pw_name : "UNKNOWN";
}

// Compares a text with a shape: '#' stands for a digit, '^' for an upper-case
// letter, '~' for a lower-case letter, '?' for a blank or a digit; every
// other character stands for itself.
bool hasShape(const std::string &text, const std::string &shape) {
  // Equal lengths keep shape[i] in range for every index of the loop below.
  if (text.size() != shape.size())
    return false;
  for (size_t i = 0; i < text.size(); i++) {
    // The ctype functions are undefined for negative values, which a plain char can have.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok;
    switch (shape[i]) {
    case '#':
      ok = std::isdigit(c);
      break;
    case '^':
      ok = std::isupper(c);
      break;
    case '~':
      ok = std::islower(c);
      break;
    case '?':
      ok = c == ' ' || std::isdigit(c);
      break;
    default:
      ok = text[i] == shape[i];
    }
    if (!ok)
      return false;
  }
  return true;
}

// Digits and points, three numbers, e.g. "12.2.0".
bool isDottedTriple(const std::string &v) {
  // digitBefore tells whether a digit was seen since the last point. "12.2.0" ends with two points
  // and a digit; "12..0" fails at its second point, and "12.2." or an empty text at the final
  // test.
  int dots = 0;
  bool digitBefore = false;
  for (char c : v) {
    if (c == '.') {
      if (!digitBefore)
        return false;
      dots++;
      digitBefore = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digitBefore;
}

} // namespace

TEST(version, VersionOptionsAreAnsweredAndRemoved) {
  const struct {
    std::vector<std::string> args;
    int removed;
    std::vector<std::string> left;
    int versionLines, infoLines;
  } cases[] = {
      {{"prog", "--version"}, 1, {"prog"}, 1, 0},
      {{"prog", "-version"}, 1, {"prog"}, 1, 0},
      {{"prog", "--versionXYZ", "in.qvz"}, 1, {"prog", "in.qvz"}, 1, 0},
      {{"prog", "--version", "--version", "v"}, 2, {"prog", "v"}, 2, 0},
      {{"prog", "--all-info", "v", "--version"}, 2, {"prog", "v"}, 1, 1},
      {{"prog", "-all-info"}, 1, {"prog"}, 0, 1},
      {{"prog", "--all-infoX"}, 0, {"prog", "--all-infoX"}, 0, 0},
      {{"prog", "--Version", "-v", "version"}, 0, {"prog", "--Version", "-v", "version"}, 0, 0},
      {{"prog"}, 0, {"prog"}, 0, 0},
      {{"--version"}, 0, {"--version"}, 0, 0}, // argv[0] is never an option
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &a : c.args)
      trace += a + " ";
    SCOPED_TRACE(trace);
    // A fresh vector for each case, because the call rewrites the pointers.
    Args a(c.args);
    testing::internal::CaptureStdout();
    const int removed = handleVersionOption(a.argc(), a.argv(), "prog");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(removed, c.removed);
    const int left = a.argc() - removed;
    EXPECT_EQ(a.remaining(left), c.left);
    // The shortened vector must still end in null: with four arguments and two removed, ptrs[2] is
    // the new end.
    EXPECT_EQ(a.ptrs[left], nullptr);
    // Count the lines of each kind.
    int versions = 0, infos = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      const size_t nl = out.find('\n', pos);
      // Without this stop a last line lacking its newline would give npos, whose + 1 wraps to 0,
      // and the loop would start over for ever.
      ASSERT_NE(nl, std::string::npos);
      const std::string line = out.substr(pos, nl + 1 - pos);
      if (line == versionLine("prog"))
        versions++;
      else if (line.rfind("ProgramName: prog  ProgramArguments: ", 0) == 0)
        infos++;
      else
        ADD_FAILURE() << "unexpected line " << line;
      pos = nl + 1;
    }
    EXPECT_EQ(versions, c.versionLines);
    EXPECT_EQ(infos, c.infoLines);
  }
}

TEST(version, AllInfoOrderComesFirstAndSeesTheWholeList) {
  Args a({"prog", "--all-info", "v", "--version"});
  testing::internal::CaptureStdout();
  // The name passed differs from argv[0], which shows that ProgramName comes from this parameter
  // and ProgramArguments from the vector.
  handleVersionOption(a.argc(), a.argv(), "surfplace");
  const std::string out = testing::internal::GetCapturedStdout();
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string info = out.substr(0, nl);
  EXPECT_EQ(item(info, "ProgramName"), "surfplace");
  EXPECT_EQ(item(info, "ProgramArguments"), "prog --all-info v --version");
  EXPECT_EQ(out.substr(nl + 1), versionLine("surfplace"));
}

TEST(version, AllInfoLine) {
  char prog[] = "headscrub", opt[] = "--all-info";
  char *argv[] = {prog, opt, nullptr};
  const std::string info = getAllInfo(2, argv, "headscrub");
  EXPECT_EQ(info.find('\n'), std::string::npos);
  // Every label, in order, with its two leading blanks.
  const char *labels[] = {
      "ProgramName: ", "  ProgramArguments: ", "  ProgramVersion: ", "  TimeStamp: ",
      "  BuildTime: ", "  BuildStamp: ",       "  User: ",           "  Machine: ",
      "  Platform: ",  "  PlatformVersion: ",  "  CompilerName: ",   "  CompilerVersion: "};
  size_t pos = 0;
  for (const char *l : labels) {
    SCOPED_TRACE(l);
    const size_t at = info.find(l, pos);
    ASSERT_NE(at, std::string::npos);
    // The next search starts behind this label, so a label that is present but out of order counts
    // as missing.
    pos = at + std::strlen(l);
  }
  EXPECT_EQ(info.rfind("ProgramName: headscrub  ProgramArguments: headscrub --all-info  ", 0), 0u);
  EXPECT_EQ(item(info, "ProgramVersion"), getVersion());
  EXPECT_TRUE(hasShape(item(info, "TimeStamp"), "20##/##/##-##:##:##-GMT"));
  EXPECT_TRUE(hasShape(item(info, "BuildTime"), "^~~ ?# #### ##:##:##")) << item(info, "BuildTime");
  EXPECT_EQ(item(info, "BuildStamp"), getBuildStamp());
  EXPECT_EQ(item(info, "User"), expectedUser());
  utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(item(info, "Machine"), uts.nodename);
  EXPECT_EQ(item(info, "Platform"), "Linux");
  EXPECT_EQ(item(info, "PlatformVersion"), uts.release);
  EXPECT_EQ(item(info, "CompilerName"), "GCC");
  EXPECT_TRUE(isDottedTriple(item(info, "CompilerVersion")));
  // The compiler version must be the very end of the line, with nothing trailing it.
  EXPECT_EQ(info.substr(info.size() - item(info, "CompilerVersion").size()),
            item(info, "CompilerVersion"));
}

TEST(version, ReleaseAndBuildStamp) {
  EXPECT_EQ(getVersion(), KORTIQ_VERSION);
  const std::string stamp = getBuildStamp();
  // kortiq-<platform>-<release>-<yyyymmdd>-<revision>
  const std::string release = "-" + getVersion() + "-";
  EXPECT_EQ(stamp.rfind("kortiq-", 0), 0u) << stamp;
  // Seven is the length of "kortiq-", so the search starts at the platform name. A hit at 7 itself
  // would mean that name is empty.
  const size_t at = stamp.find(release, 7);
  ASSERT_NE(at, std::string::npos) << stamp;
  EXPECT_GT(at, 7u); // a platform name
  const std::string rest = stamp.substr(at + release.size());
  // Nine characters are the eight digits of the date and the dash after it; whatever follows is
  // the revision.
  EXPECT_TRUE(hasShape(rest.substr(0, 9), "########-")) << stamp;
  EXPECT_GT(rest.size(), 9u); // a revision
}

// Each argument is followed by a blank, the last one too. A count of zero or less gives an empty
// text that is still allocated and must be freed.
TEST(version, CommandLineText) {
  char prog[] = "prog", i[] = "-i", in[] = "in.qvz";
  char *argv[] = {prog, i, in, nullptr};
  const struct {
    int argc;
    const char *text;
  } cases[] = {{3, "prog -i in.qvz "}, {1, "prog "}, {0, ""}, {-2, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argc);
    char *s = argv2cmdline(c.argc, argv);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.text);
    std::free(s);
  }
}

TEST(version, UserAndTimeStamp) {
  char *u = VERuser();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::string(u), expectedUser());
  std::free(u);

  std::tm tm = {};
  // tm_year counts from 1900 and tm_mon from 0, so 131 and 2 mean March 2031; timegm reads the
  // fields as UTC.
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 9;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 30;
  EXPECT_EQ(verTimeStamp(timegm(&tm)), "2031/03/09-14:07:30-GMT");
  EXPECT_EQ(verTimeStamp(0), "2070/01/01-00:00:00-GMT"); // the century is always 20

  // The second may change during the call, so the stamp is taken once on each side and may equal
  // either.
  const std::string before = verTimeStamp(std::time(nullptr));
  char *now = VERcurTimeStamp();
  const std::string after = verTimeStamp(std::time(nullptr));
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now == before || now == after) << now;
  std::free(now);
}
