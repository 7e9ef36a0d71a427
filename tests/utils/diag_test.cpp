/*
 * Checks how the diagnostics code takes its start-up settings from the environment, gates and
 * redirects its printing, keeps a log file name, and reports failed assertions and logic problems.
 * The fixture tests work on the globals of this process: they set variables, call DiagInit,
 * compare the globals and rely on reset to undo the changes. Code that aborts, hangs or reads a
 * switch once per process goes through runChild, and the parent then checks signal, status and
 * captured streams. Occurrence counts per file and line last from call to call, so the order of
 * calls in the rationing test matters.
 */
#include "diag.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"

using kqtest::ChildResult;
using kqtest::runChild;

namespace {

// Names that reset removes from the environment. A variable used through initWith but absent here
// would leak into later cases, and diag and DIAG are separate entries because names are
// case-sensitive.
const char *const kDiagVars[] = {"DIAG_NO", "IMAGE_SIZE", "DIAGX",  "DIAGY",
                                 "DIAGZ",   "DIAGVX",     "DIAGVY", "DIAGVZ",
                                 "PROFILE", "diag",       "DIAG",   "DIAG_VERBOSE"};

// Every case starts from the start-up values with no diagnostic variable set,
// and leaves the process that way.
class DiagInitTest : public ::testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    for (const char *v : kDiagVars)
      unsetenv(v);
    // The print hook and the log file name are not restored here, so tests that change them must
    // put them back themselves.
    Gdiag = 0;
    Gdiag_no = -1;
    Gx = Gy = Gz = Gvx = Gvy = Gvz = -1;
    IMAGE_SIZE = 512;
    Gprofile = 0;
  }
  // Runs DiagInit with the given variables set and returns its stdout.
  static std::string initWith(const std::vector<std::pair<const char *, const char *>> &env) {
    // The variables stay set after the return; a second call in the same test needs reset first
    // unless it is meant to add to them.
    for (const auto &kv : env)
      setenv(kv.first, kv.second, 1);
    testing::internal::CaptureStdout();
    const unsigned long r = DiagInit(nullptr, nullptr, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, Gdiag);
    return out;
  }
};

} // namespace

TEST_F(DiagInitTest, FlagWordFromDiagOrElseDIAG) {
  const struct {
    const char *diag, *DIAG;
    unsigned long before, after;
  } cases[] = {
      {"0x40", "0x8", 0, 0x40},     // lower-case name wins, DIAG is not read
      {nullptr, "0x8", 0, 0x8},     //
      {nullptr, "64", 0, 0},        // no "0x" prefix: nothing added
      {nullptr, "0X40", 0, 0},      // the prefix is lower case
      {nullptr, "0x", 0, 0},        // no digits
      {"0x8", nullptr, 0x1, 0x9},   // OR-ed into what is there
      {"0x4zz", nullptr, 0, 0x4},   // parsing stops at a non-digit
      {nullptr, nullptr, 0x2, 0x2}, // unset leaves Gdiag alone
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.diag ? c.diag : "-") + " / " + (c.DIAG ? c.DIAG : "-"));
    // Without this, diag from the first case would still be set in the second and win over its
    // DIAG value.
    reset();
    Gdiag = c.before;
    std::vector<std::pair<const char *, const char *>> env;
    if (c.diag)
      env.push_back({"diag", c.diag});
    if (c.DIAG)
      env.push_back({"DIAG", c.DIAG});
    EXPECT_EQ(initWith(env), "");
    EXPECT_EQ(Gdiag, c.after);
  }
}

TEST_F(DiagInitTest, VerboseFromEitherSourcePrintsOneLine) {
  EXPECT_EQ(initWith({{"DIAG_VERBOSE", ""}}), "verbose diagnostics enabled...\n");
  EXPECT_EQ(Gdiag, static_cast<unsigned long>(DIAG_VERBOSE));
  // Clears both the variable and the flag bit, so the second message can come only from the flag
  // word. Since 0x40 alone prints nothing in the test above, it is the 0x10000000 bit that
  // triggers it.
  reset();
  EXPECT_EQ(initWith({{"diag", "0x10000040"}}), "verbose diagnostics enabled...\n");
  EXPECT_EQ(Gdiag, 0x10000040UL);
}

TEST_F(DiagInitTest, NumbersParseAsFarAsTheyGo) {
  // Cleared first so that the later check on errno speaks for DiagInit alone.
  errno = 0;
  // Leading blanks and a plus sign are accepted and parsing ends at the first character that does
  // not fit, so "  +17abc" gives 17. Text without digits gives 0, not the unset value -1, and
  // "2.9" drops its fraction.
  const std::string out = initWith({{"DIAG_NO", "  +17abc"},
                                    {"IMAGE_SIZE", "256"},
                                    {"DIAGX", "-3"},
                                    {"DIAGY", "abc"},
                                    {"DIAGVX", "5"},
                                    {"DIAGVZ", "99999999999999"},
                                    {"PROFILE", "2.9"}});
  EXPECT_EQ(out, "turning profiling diagnostics on (2)...\n");
  EXPECT_EQ(Gdiag_no, 17);
  EXPECT_EQ(IMAGE_SIZE, 256);
  EXPECT_EQ(Gx, -3);
  EXPECT_EQ(Gy, 0);
  EXPECT_EQ(Gz, -1); // unset
  EXPECT_EQ(Gvx, 5);
  EXPECT_EQ(Gvy, -1);
  EXPECT_EQ(Gvz, INT_MAX); // clamped rather than overflowing
  EXPECT_EQ(errno, 0); // the overflow leaves no stale system error
  EXPECT_EQ(Gprofile, 2);
  EXPECT_EQ(Gdiag, 0UL);
  EXPECT_EQ(Gstdout, stdout);
  EXPECT_EQ(Gstdin, stdin);
  EXPECT_EQ(Gstderr, stderr);

  reset();
  // The fraction is cut toward zero, so -1.7 becomes -1, and a negative level still prints the
  // line.
  EXPECT_EQ(initWith({{"PROFILE", "-1.7"}}), "turning profiling diagnostics on (-1)...\n");
  EXPECT_EQ(Gprofile, -1);
}

// The hook is a plain function pointer and cannot capture anything, so its text is collected in a
// static that the test clears before use.
static std::string hookText;
static int recordingVprintf(const char *fmt, va_list ap) {
  char buf[256];
  // The returned length travels back through DiagPrintf, which is how the test sees 14 for "to the
  // hook 42".
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  hookText += buf;
  return n;
}

TEST_F(DiagInitTest, PrintGateAndHooks) {
  Gdiag = 0x08;
  testing::internal::CaptureStdout();
  // Mask 0 always prints and the result is the number of characters written. Any other mask needs
  // a bit in common with Gdiag: 0x40 & 0x08 is 0, giving -1, while 0x48 & 0x08 is 0x08 and prints.
  EXPECT_EQ(DiagPrintf(0, "always %d\n", 1), 9);
  EXPECT_EQ(DiagPrintf(0x40, "gated off\n"), -1);
  EXPECT_EQ(DiagPrintf(0x48, "shares %s\n", "a bit"), 13);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "always 1\nshares a bit\n");

  // A print hook replaces vprintf; a null one keeps what is there.
  hookText.clear();
  DiagInit(nullptr, nullptr, recordingVprintf);
  DiagInit(nullptr, nullptr, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(DiagPrintf(0, "to the hook %d", 42), 14);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(hookText, "to the hook 42");
  // Passing null would leave the recording hook in place, so vprintf has to be named to restore
  // normal output for later tests.
  DiagInit(nullptr, nullptr, vprintf);
}

TEST_F(DiagInitTest, LogFileNameIsStoredAndCut) {
  EXPECT_STREQ(DiagLogFileName(), "diag.log");
  DiagInit("trace.log", nullptr, nullptr);
  EXPECT_STREQ(DiagLogFileName(), "trace.log");
  const std::string longName(3000, 'n');
  // Of the 3000 characters the first 1023 are kept.
  DiagInit(longName.c_str(), nullptr, nullptr);
  EXPECT_EQ(std::string(DiagLogFileName()), longName.substr(0, 1023));
  // The name outlives the test, and the first check above depends on finding the default.
  DiagInit("diag.log", nullptr, nullptr);
}

TEST(diag, ProgramNameStartsAsArgv0) {
  ASSERT_NE(Progname, nullptr);
  EXPECT_NE(std::string(Progname).find("diag_test"), std::string::npos);
}

TEST(diag, AssertionFailurePrintsOnBothStreamsAndAborts) {
  // Runs in a child because the abort would end the whole test program. The variable is unset
  // there since an inherited one would make the child wait instead of abort.
  const ChildResult r = runChild([] {
    unsetenv("KORTIQ_HANG_ON_ASSERT");
    assertFailed("mrisurf.cpp", 1234, "nvertices >= 0");
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out, "ASSERTION FAILED: mrisurf.cpp:1234 nvertices >= 0\n");
  EXPECT_EQ(r.err, "ASSERTION FAILED: mrisurf.cpp:1234 nvertices >= 0\n");

  // The macro passes the condition's text and the caller's place.
  const int line = __LINE__ + 3;
  const ChildResult m = runChild([] {
    const int n = -1;
    KQ_ASSERT(n >= 0);
  });
  // The offset 3 spans the distance from the initialiser of line to the KQ_ASSERT statement, so
  // adding or removing a source line between them breaks the expected text.
  EXPECT_TRUE(m.signaled);
  EXPECT_EQ(m.err, std::string("ASSERTION FAILED: ") + __FILE__ + ":" + std::to_string(line) +
                       " n >= 0\n");
  EXPECT_EQ(runChild([] { KQ_ASSERT(1 + 1 == 2); }).status, 0);
}

TEST(diag, HangOnAssertKeepsWaiting) {
  const std::string tag = "KORTIQ_HANG_ON_ASSERT\n";
  // The second callable turns true once both streams hold the tag, which gives the parent
  // something to stop on, as a waiting child does not exit.
  const ChildResult r = runChild(
      [] {
        setenv("KORTIQ_HANG_ON_ASSERT", "1", 1);
        assertFailed("a.cpp", 5, "x");
      },
      [&](const std::string &out, const std::string &err) {
        return out.find(tag) != std::string::npos && err.find(tag) != std::string::npos;
      });
  EXPECT_TRUE(r.stillRunning);
  const std::string head = "ASSERTION FAILED: a.cpp:5 x\n" + tag;
  // Only the beginning is compared, so further output from the waiting child does no harm.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.err.substr(0, head.size()), head);
}

// True on occurrences 1..32, then on every power of two.
static bool expectedAnswer(int occurrence) {
  // Clearing the lowest set bit leaves 0 only for a power of two: 64 & 63 is 0, while 33 & 32 is
  // 32.
  return occurrence <= 32 || (occurrence & (occurrence - 1)) == 0;
}

TEST(diag, CheckRationingPerPlace) {
  int yes = 0;
  for (int k = 1; k <= 200; ++k) {
    SCOPED_TRACE(k);
    // The count for this place starts at 1 only if nothing else in the process has used the same
    // file and line before.
    const bool a = spendTimeCheckingForLogicProblem("ration.cpp", 777);
    EXPECT_EQ(a, expectedAnswer(k));
    yes += a;
  }
  // The 34 are occurrences 1 to 32 plus 64 and 128.
  EXPECT_EQ(yes, 34);
  // Same line, another file: its own count from 1.
  for (int k = 1; k <= 40; ++k)
    EXPECT_EQ(spendTimeCheckingForLogicProblem("other.cpp", 777), expectedAnswer(k));
  // Occurrence 201 at the first place is not a power of two; 256 is.
  for (int k = 201; k <= 256; ++k)
    EXPECT_EQ(spendTimeCheckingForLogicProblem("ration.cpp", 777), expectedAnswer(k)) << k;
  // The file is compared as text, not by pointer.
  const std::string copy = "ration.cpp";
  // A pointer comparison would treat the copy as a new place and answer true for its first
  // occurrence; as text it is number 257, which is not a power of two.
  EXPECT_FALSE(spendTimeCheckingForLogicProblem(copy.c_str(), 777)); // 257
}

TEST(diag, LineOutsideTableIsAnAssertionFailure) {
  // Lines must be below 1000000, so 999999 is the last one accepted.
  const ChildResult r = runChild([] { spendTimeCheckingForLogicProblem("big.cpp", 1000000); });
  EXPECT_TRUE(r.signaled);
  EXPECT_NE(r.err.find("ASSERTION FAILED: "), std::string::npos);
  EXPECT_NE(r.err.find(" line < 1000000\n"), std::string::npos);
  EXPECT_EQ(runChild([] { spendTimeCheckingForLogicProblem("big.cpp", 999999); }).status, 0);
}

// The reporting switch is read once per process, so every case runs in a
// fresh child; this test process itself never reports.
TEST(diag, LogicProblemSilentUnlessAsked) {
  const ChildResult r = runChild([] {
    unsetenv("KORTIQ_reportLogicErrors");
    setenv("KQ_FIX_SILENT", "1", 1);
    // Both flags start as true, so a call that failed to write false would show up in the exit
    // status.
    bool reported = true;
    const bool fix = copeWithLogicProblem2(&reported, "KQ_FIX_SILENT", "msg", "s.cpp", 10, "fn");
    // Turning reporting on later is not seen.
    setenv("KORTIQ_reportLogicErrors", "1", 1);
    bool again = true;
    const bool noFix = copeWithLogicProblem2(&again, nullptr, "msg", "s.cpp", 10, "fn");
    fflush(stdout);
    // The four results are packed into one exit status, where 1 means that only fix was true.
    // _exit does not flush stdio, hence the fflush before it.
    _exit((fix ? 1 : 0) | (reported ? 2 : 0) | (noFix ? 4 : 0) | (again ? 8 : 0));
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1); // fixing, never reported
}

TEST(diag, LogicProblemReportFormatAndRate) {
  const ChildResult r = runChild([] {
    setenv("KORTIQ_reportLogicErrors", "1", 1);
    unsetenv("KQ_FIX_UNSET");
    setenv("KQ_FIX_SET", "", 1);
    bool reported = false;
    // Checks inside the child are gathered in ok and handed over as the exit status, because a
    // failed expectation there would not reach the parent's test result.
    bool ok = true;
    ok &= !copeWithLogicProblem2(&reported, nullptr, "dist not freed", "a.cpp", 3, "setXYZ");
    ok &= reported;
    ok &= !copeWithLogicProblem2(nullptr, "KQ_FIX_UNSET", "bad face", "b.cpp", 4, "check");
    ok &= copeWithLogicProblem2(nullptr, "KQ_FIX_SET", "bad edge", "c.cpp", 5, "mend");
    // 199 more at a.cpp:3 (occurrences 2..200): reported on 2..32, 64, 128.
    int printed = 0;
    for (int k = 2; k <= 200; ++k) {
      copeWithLogicProblem2(&reported, nullptr, "x", "a.cpp", 3, "f");
      // Counts correctly only because reported is rewritten on each call, to false when the
      // message is held back. Occurrences 2 to 32 give 31, and 64 and 128 make it 33.
      printed += reported;
    }
    ok &= printed == 33;
    fflush(stdout);
    _exit(ok ? 0 : 1);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  // A call that names a variable gets a second line with the hint, whether or not the variable is
  // set; the null name in the first call gets none.
  const std::string first = "a.cpp:3 setXYZ - probable logic error: dist not freed, not fixing it\n"
                            "b.cpp:4 check - probable logic error: bad face, not fixing it\n"
                            ".  Set KQ_FIX_UNSET to fix it\n"
                            "c.cpp:5 mend - probable logic error: bad edge, fixing it\n"
                            ".  Set KQ_FIX_SET to fix it\n";
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  std::string rest;
  for (int k = 0; k < 33; ++k)
    rest += "a.cpp:3 f - probable logic error: x, not fixing it\n";
  // The min keeps substr from throwing when the output is shorter than expected, so the test fails
  // with a comparison instead of an exception.
  EXPECT_EQ(r.out.substr(std::min(first.size(), r.out.size())), rest);
  EXPECT_EQ(r.err, "");
}
