#include "kqinit.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>

#include "child_process.h"
#include "libload_sonames.h"
#include "test_files.h"

using kqtest::ChildResult;
using kqtest::runProgram;

static const std::string kBin = KQ_TEST_BIN_DIR;

// The numeric locale the start-up should pick on this system, or "" when
// none of its names is installed.
static std::string expectedNumericLocale() {
  for (const char *name : {"en_US", "en_US.utf8", "en_US.UTF-8", "C.UTF-8"}) {
    locale_t l = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (l) {
      freelocale(l);
      return name;
    }
  }
  return "";
}

TEST(kqinit, ThreadCountAndCeiling) {
  const struct {
    const char *omp; // OMP_NUM_THREADS, null for unset
    std::string out;
  } cases[] = {
      {nullptr, "after 1\nlow 1 mid 1 high 1\n"},
      {"3", "start 3\nafter 3\nlow 1 mid 3 high 3\n"},
      {"300", "start 128\nafter 128\nlow 1 mid 128 high 128\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.omp ? c.omp : "unset");
    const ChildResult r =
        runProgram(kBin + "/romp_probe", {"threads"}, {{"OMP_NUM_THREADS", c.omp}});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0);
    if (c.omp) {
      EXPECT_EQ(r.out, c.out);
    } else { // the first line is the runtime's default
      EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.out);
    }
  }
}

TEST(kqinit, CeilingHoldsInAProgramThatCallsNothing) {
  const ChildResult r = runProgram(kBin + "/ceiling_probe", {}, {{"OMP_NUM_THREADS", "300"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "128\n");
  const ChildResult few = runProgram(kBin + "/ceiling_probe", {}, {{"OMP_NUM_THREADS", "5"}});
  EXPECT_EQ(few.out, "5\n");
}

TEST(kqinit, NumericLocaleOnly) {
  const std::string want = expectedNumericLocale();
  const ChildResult r =
      runProgram(kBin + "/romp_probe", {"locale"}, {{"KQ_DISABLE_LANG", nullptr}});
  EXPECT_EQ(r.status, 0);
  if (want.empty()) {
    EXPECT_EQ(r.out, "before C\nafter C collate C 1.5\n");
    EXPECT_EQ(r.err, "warning: Please install the en_US locale for numeric consistency\n");
  } else {
    EXPECT_EQ(r.out, "before C\nafter " + want + " collate C 1.5\n");
    EXPECT_EQ(r.err, "");
  }
  // Switched off: the locale stays as it was and nothing is printed.
  const ChildResult off = runProgram(kBin + "/romp_probe", {"locale"}, {{"KQ_DISABLE_LANG", ""}});
  EXPECT_EQ(off.out, "before C\nafter C collate C 1.5\n");
  EXPECT_EQ(off.err, "");
}

TEST(kqinit, MissingLocaleWarnsOncePerCall) {
  // KQinit and then DiagInit's own call: two warnings.
  const std::string w = "warning: Please install the en_US locale for numeric consistency\n";
  const ChildResult r =
      runProgram(kBin + "/nolocale_probe", {},
                 {{"KQ_DISABLE_LANG", nullptr}, {"DIAG_VERBOSE", nullptr}, {"PROFILE", nullptr}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, w + w);
  const ChildResult off = runProgram(kBin + "/nolocale_probe", {}, {{"KQ_DISABLE_LANG", "1"}});
  EXPECT_EQ(off.err, "");
}

TEST(kqinit, StartupSequenceKeepsOneThread) {
  const ChildResult r = runProgram(kBin + "/romp_probe", {"startup"},
                                   {{"OMP_NUM_THREADS", nullptr},
                                    {"DIAG_VERBOSE", nullptr},
                                    {"diag", nullptr},
                                    {"DIAG", nullptr},
                                    {"PROFILE", nullptr}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "threads 1\n");
}

// Waiting threads sleep at once unless the user chose a wait policy; the
// runtime reports what it took (OMP_DISPLAY_ENV), and main sees the
// variables as the user left them. (Where libgomp cannot be loaded by the
// library, a linked one has read its settings before the program can
// choose: there only the user's choices are checked.)
TEST(kqinit, WaitPolicyIsPassiveUnlessTheUserChoseOne) {
  const struct {
    const char *policy, *spin; // the user's, null for unset
    const char *runtime;       // a line the runtime prints of its settings
  } cases[] = {
#ifdef KQ_TEST_WAIT_POLICY_CHOSEN
      {nullptr, nullptr, "GOMP_SPINCOUNT = '0'"},
#endif
      {"active", nullptr, "OMP_WAIT_POLICY = 'ACTIVE'"},
      {"passive", nullptr, "GOMP_SPINCOUNT = '0'"},
      {nullptr, "5000", "GOMP_SPINCOUNT = '5000'"},
      {"active", "7", "GOMP_SPINCOUNT = '7'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.policy ? c.policy : "unset") + " " + (c.spin ? c.spin : "unset"));
    const ChildResult r = runProgram(
        kBin + "/ceiling_probe", {"waitvars"},
        {{"OMP_WAIT_POLICY", c.policy}, {"GOMP_SPINCOUNT", c.spin}, {"OMP_DISPLAY_ENV", "verbose"}});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_NE(r.err.find(c.runtime), std::string::npos) << r.err;
    EXPECT_EQ(r.out, std::string("OMP_WAIT_POLICY ") + (c.policy ? c.policy : "unset") +
                         "\nGOMP_SPINCOUNT " + (c.spin ? c.spin : "unset") + "\n");
  }
}

// The OpenMP runtime is loaded at start-up; one that cannot be loaded (here
// a file of its name that is no library, found first through
// LD_LIBRARY_PATH) ends the program with the loader's reason and status
// 253, the status the program pages give for it.
TEST(kqinit, AnUnloadableOpenMPRuntimeEndsWith253) {
#ifndef KQ_TEST_GOMP_ON_DEMAND
  GTEST_SKIP() << "the OpenMP runtime is linked, not loaded";
#else
  kqtest::TempDir libs;
  libs.write(KQLIB_SONAME_GOMP, "not a library");
  const ChildResult r =
      runProgram(kBin + "/ceiling_probe", {"waitvars"}, {{"LD_LIBRARY_PATH", libs.dir().c_str()}});
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 253);
  EXPECT_NE(r.err.find("error: cannot load " KQLIB_SONAME_GOMP " needed for parallel loops: " + libs.dir()),
            std::string::npos)
      << r.err;
#endif
}

TEST(kqinit, ReturnsZeroAndRepeats) {
  EXPECT_EQ(KQinit(), 0);
  EXPECT_EQ(KQinit(), 0);
}

// After start-up an allocation through new that finds no memory ends the
// process with a message and the out-of-memory status instead of an
// uncaught std::bad_alloc's abort, also on a worker thread. The sanitizer
// reports such a request itself before new can fail.
TEST(kqinit, FailedAllocationEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reports the request itself";
#endif
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker thread" : "main thread");
    const ChildResult r = kqtest::runChild([worker] {
      KQinit();
      auto allocate = [] {
        // Called directly: a new expression may be left out when unused.
        void *p = ::operator new(size_t(1) << 60);
        ::operator delete(p);
      };
      if (worker) {
        std::thread t(allocate);
        t.join();
      } else {
        allocate();
      }
    });
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "error: out of memory\n");
  }
}
