/*
 * Builds the environment record under chosen settings of three variables and compares the exact
 * text that comes out. The build helper makes these settings and calls KQENVgetenv in a child
 * process, so the tests' own environment stays as it was, and the child sends back a summary of
 * the record or the word null. Home supplies a directory holding a colour table and must live
 * until the children that read the table have ended.
 */
#include "kqenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "child_process.h"
#include "colortab.h"

namespace {

// A home directory with a two-entry default colour table.
class Home {
public:
  Home() {
    char tmpl[] = "/tmp/kqenv_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The stream is a temporary that closes at the end of the statement, so the table is complete
    // on disk before a child reads it.
    std::ofstream(lut()) << "0 Unknown 0 0 0 0\n17 Left-Hippocampus 220 216 20 0\n";
  }
  ~Home() {
    // rmdir removes only an empty directory, so the table has to go first.
    std::remove(lut().c_str());
    rmdir(dir_.c_str());
  }
  std::string lut() const { return dir_ + "/KortiqColorLUT.txt"; }
  const std::string &dir() const { return dir_; }

private:
  std::string dir_;
};

// Builds the record in a child with the given environment; the child's
// stdout carries what was printed and a summary line of the record.
kqtest::ChildResult build(const char *home, const char *subjects, const char *bvec) {
  return kqtest::runChild([=] {
    // Null unsets the variable, even one inherited from the shell that runs the tests.
    home ? setenv("KORTIQ_HOME", home, 1) : unsetenv("KORTIQ_HOME");
    subjects ? setenv("SUBJECTS_DIR", subjects, 1) : unsetenv("SUBJECTS_DIR");
    bvec ? setenv("KQ_DESIRED_BVEC_SPACE", bvec, 1) : unsetenv("KQ_DESIRED_BVEC_SPACE");
    KQENV *e = KQENVgetenv();
    if (!e) {
      std::printf("null\n");
      std::fflush(stdout);
      return;
    }
    int n = 0;
    CTABgetNumberOfValidEntries(e->colorTable, &n);
    std::printf("home=%s sd=%s user=%s bvec=%d entries=%d cwd=%d host=%d ts=%d\n", e->home,
                e->subjectsDir ? e->subjectsDir : "(null)", e->user ? "set" : "(null)",
                e->desiredBvecSpace, n, e->cwd && e->cwd[0] != 0,
                e->hostName && e->sysName && e->machine, e->timeStamp != nullptr);
    KQENVfree(&e);
    std::printf("freed=%d\n", e == nullptr);
    std::fflush(stdout);
  });
}

TEST(kqenv, BuildsTheRecordFromTheEnvironment) {
  Home home;
  const std::string h = home.dir();
  struct {
    const char *home, *subjects, *bvec;
    std::string out;
  } cases[] = {
      {h.c_str(), "/subjects", nullptr,
       "home=" + h + " sd=/subjects user=set bvec=2 entries=2 cwd=1 host=1 ts=1\nfreed=1\n"},
      {h.c_str(), "/subjects", "1",
       "home=" + h + " sd=/subjects user=set bvec=1 entries=2 cwd=1 host=1 ts=1\nfreed=1\n"},
      {h.c_str(), nullptr, "2",
       "SUBJECTS_DIR not defined\nhome=" + h +
           " sd=(null) user=(null) bvec=2 entries=2 cwd=1 host=1 ts=1\nfreed=1\n"},
      {nullptr, "/subjects", nullptr, "KORTIQ_HOME not defined\nnull\n"},
      {h.c_str(), "/subjects", "3", "ERROR: KQ_DESIRED_BVEC_SPACE = 3, must be 1 or 2\nnull\n"},
      {h.c_str(), "/subjects", "voxel",
       "ERROR: KQ_DESIRED_BVEC_SPACE = voxel, must be 1 or 2\nnull\n"},
  };
  // Without SUBJECTS_DIR the record is still built, though with no user either, while a missing
  // KORTIQ_HOME or a bvec setting of 3 or voxel gives null. An unset bvec gives 2.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    const kqtest::ChildResult r = build(c.home, c.subjects, c.bvec);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(kqenv, MissingTableAndOverlongHomeGiveNull) {
  const kqtest::ChildResult missing = build("/no/such/home", "/s", nullptr);
  EXPECT_EQ(missing.out, "ERROR: reading /no/such/home/KortiqColorLUT.txt\nnull\n");
  EXPECT_NE(
      missing.err.find("CTABreadASCII(/no/such/home/KortiqColorLUT.txt): could not open file"),
      std::string::npos);
  // A home longer than a file name buffer is refused before any file is
  // opened.
  const std::string longHome = "/" + std::string(5000, 'h');
  // The slash and 5000 letters make the 5001 in the message. The empty stderr shows that no table
  // was tried, since a failed open writes there, as in the first case.
  const kqtest::ChildResult tooLong = build(longHome.c_str(), "/s", nullptr);
  EXPECT_TRUE(tooLong.exited);
  EXPECT_EQ(tooLong.status, 0);
  EXPECT_EQ(tooLong.out, "ERROR: KORTIQ_HOME is too long (5001 characters)\nnull\n");
  EXPECT_EQ(tooLong.err, "");
}

} // namespace
