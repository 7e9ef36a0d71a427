// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_data.h"
#include "dcm_opts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "output_checks.h"

using seriestest::EnvGuard;
using seriestest::TempDir;
using seriestest::writeFile;

TEST(dcm_opts, DefaultsMatchTheRecordTable) {
  TDCMopts o;
  // A fill of 0x5A makes a field that setDefaultOpts leaves alone show up as a wrong value; a
  // zeroed record would hide a missing default of 0, false or the empty string.
  memset(&o, 0x5A, sizeof(o));
  // PATH names a folder that holds no pigz, so a copy installed on the machine cannot get into
  // pigzPath, which must come out empty.
  EnvGuard path("PATH", "/nonexistent-should-not-be-read");
  setDefaultOpts(&o, nullptr);
  EXPECT_TRUE(o.isAddNameSuffixes);
  EXPECT_TRUE(o.isNativeByteOrder);
  EXPECT_TRUE(o.isFlipRows);
  EXPECT_TRUE(o.isCreateBIDS);
  EXPECT_TRUE(o.isAnonymousBIDS);
  EXPECT_TRUE(o.isCountSlicesByPosition);
  EXPECT_TRUE(o.isPhilipsPreciseScaling);
  EXPECT_TRUE(o.isCorrectTilt);
  EXPECT_TRUE(o.isMergeSeries);
  EXPECT_TRUE(o.isReorient3D);
  EXPECT_FALSE(o.isGz);
  EXPECT_FALSE(o.isDumpOnly);
  EXPECT_FALSE(o.isCrop3D);
  EXPECT_FALSE(o.isCreateText);
  EXPECT_FALSE(o.isInMemoryOnly);
  EXPECT_EQ(o.saveFormat, 0);
  EXPECT_EQ(o.isMaximize16BitRange, 2);
  EXPECT_EQ(o.stackSameSeriesMode, 2);
  EXPECT_EQ(o.nameConflictBehavior, 2);
  EXPECT_EQ(o.searchDepth, 5);
  EXPECT_EQ(o.gzLevel, 6);
  EXPECT_STREQ(o.filenamePattern, "%f_%p_%t_%s");
  EXPECT_STREQ(o.outdir, "");
  EXPECT_STREQ(o.pigzPath, "");
  EXPECT_STREQ(o.conversionComment, "");
  EXPECT_EQ(o.seriesFilterCount, 0);
  for (double f : o.seriesFilter)
    EXPECT_EQ(f, 0.0);
}

TEST(dcm_opts, DefaultsFileKeysAreAppliedCaseSensitively) {
  // Each row gives a file text and the four settings expected from it; a setting the text leaves
  // out keeps its default. A value starts after the first equals sign, so filename=a=b gives the
  // pattern a=b. In the row with an empty isBIDS, isGZ was applied before reading stopped, while
  // the filename after it was not.
  struct Case {
    std::string text;
    bool isGz;
    int max16;
    bool bids;
    const char *pattern;
  } cases[] = {
      {"isGZ=2\n", true, 2, true, "%f_%p_%t_%s"},
      {"isMaximize16BitRange=1\n", false, 1, true, "%f_%p_%t_%s"},
      {"isBIDS=0\n", false, 2, false, "%f_%p_%t_%s"},
      {"filename=%p_%s\n", false, 2, true, "%p_%s"},
      {"ISGZ=1\nisbids=0\n", false, 2, true, "%f_%p_%t_%s"},
      {"isGZ=1\n\n\n  isBIDS=0\r\nfilename=a=b\n", true, 2, false, "a=b"},
      // Reading stops at an entry without a value.
      {"isGZ=1\nisBIDS=\nfilename=x\n", true, 2, true, "%f_%p_%t_%s"},
      // Overlong keys and values are skipped, the rest still applies.
      {"filename=" + std::string(300, 'q') + "\nisGZ=1\n", true, 2, true, "%f_%p_%t_%s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    TempDir home;
    EnvGuard h("HOME", home.path.c_str());
    writeFile(home / ".dcmconv.ini", c.text);
    // The record is passed in uninitialised: readIniFile has to fill in the defaults itself before
    // it applies the keys it finds.
    TDCMopts o;
    readIniFile(&o, nullptr);
    EXPECT_EQ(std::string(o.iniPath), home / ".dcmconv.ini");
    EXPECT_EQ(o.isGz, c.isGz);
    EXPECT_EQ(o.isMaximize16BitRange, c.max16);
    EXPECT_EQ(o.isCreateBIDS, c.bids);
    EXPECT_STREQ(o.filenamePattern, c.pattern);
  }
}

TEST(dcm_opts, DefaultsFileWrittenThenReadBack) {
  TempDir home;
  EnvGuard h("HOME", home.path.c_str());
  TDCMopts o;
  readIniFile(&o, nullptr); // no file yet: defaults, path set
  EXPECT_TRUE(o.isCreateBIDS);
  o.isGz = true;
  o.isCreateBIDS = false;
  // Each of the four saved settings is moved off its default, so the read at the end cannot pass
  // on defaults alone.
  o.isMaximize16BitRange = 0;
  strcpy(o.filenamePattern, "%s/%p_%t");
  testing::internal::CaptureStdout();
  saveIniFile(o);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Saving defaults file " + (home / ".dcmconv.ini") + "\n");
  EXPECT_EQ(seriestest::readFile(home / ".dcmconv.ini"),
            "isGZ=1\nisMaximize16BitRange=0\nisBIDS=0\nfilename=%s/%p_%t\n");
  TDCMopts back;
  readIniFile(&back, nullptr);
  EXPECT_TRUE(back.isGz);
  EXPECT_FALSE(back.isCreateBIDS);
  EXPECT_EQ(back.isMaximize16BitRange, 0);
  EXPECT_STREQ(back.filenamePattern, "%s/%p_%t");
}

// A write that fails half-way (the file-size limit of a child process)
// reports itself and leaves the earlier defaults file as it was.
TEST(dcm_opts, FailedDefaultsWriteKeepsTheOldFile) {
  TempDir home;
  EnvGuard h("HOME", home.path.c_str());
  TDCMopts o;
  readIniFile(&o, nullptr);
  testing::internal::CaptureStdout();
  saveIniFile(o);
  testing::internal::GetCapturedStdout();
  const std::string before = seriestest::readFile(home / ".dcmconv.ini");
  ASSERT_FALSE(before.empty());
  // A pattern of 400 characters makes the new text far longer than the 40 bytes allowed in the
  // child, so the write cannot finish.
  memset(o.filenamePattern, 'x', 400);
  o.filenamePattern[400] = 0;
  // The limit applies to a whole process, so it is set in a child; otherwise later writes of this
  // test program would fail too.
  const kqtest::ChildResult r = kqtest::runChild([&] {
    kqtest::limitFileSize(40);
    saveIniFile(o);
  });
  EXPECT_NE(r.err.find("Error: could not save defaults file"), std::string::npos) << r.err;
  EXPECT_EQ(seriestest::readFile(home / ".dcmconv.ini"), before);
}

TEST(dcm_opts, NoHomeOrUnwritableFileIsSilent) {
  {
    // Without HOME no path can be built: iniPath stays empty and saveIniFile has nowhere to write,
    // so it must print nothing on standard output.
    EnvGuard h("HOME", nullptr);
    TDCMopts o;
    readIniFile(&o, nullptr);
    EXPECT_STREQ(o.iniPath, "");
    testing::internal::CaptureStdout();
    saveIniFile(o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  {
    EnvGuard h("HOME", "/nonexistent/kq/home");
    TDCMopts o;
    readIniFile(&o, nullptr);
    testing::internal::CaptureStdout();
    saveIniFile(o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  {
    // A HOME too long for the record's path buffer is refused, not cut.
    std::string longHome = "/" + std::string(600, 'h');
    EnvGuard h("HOME", longHome.c_str());
    TDCMopts o;
    readIniFile(&o, nullptr);
    EXPECT_STREQ(o.iniPath, "");
  }
}

TEST(dcm_opts, PigzFoundOnPathOnlyInAbsoluteElements) {
  TempDir t;
  mkdir((t / "opt").c_str(), 0755);
  mkdir((t / "bin").c_str(), 0755);
  mkdir((t / "cwd").c_str(), 0755);
  writeFile(t / "bin/pigz", "#!/bin/sh\n", 0755);
  writeFile(t / "opt/pigz", "not executable\n", 0644);
  writeFile(t / "cwd/pigz", "#!/bin/sh\n", 0755);
  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
  // cwd holds an executable pigz, so treating an empty element or a dot as the working folder
  // would find it and break the row that expects an empty path.
  ASSERT_EQ(chdir((t / "cwd").c_str()), 0);
  // The pigz in opt lacks execute permission and must be passed over in favour of bin. The row
  // with trailing slashes also requires the result to have a single slash before the name.
  struct Case {
    std::string path;
    std::string expect;
  } cases[] = {
      {t / "opt" + ":" + t / "bin", t / "bin/pigz"},
      {t / "opt" + "/:" + t / "bin" + "/", t / "bin/pigz"},
      // Empty and relative elements name the working folder: skipped.
      {"::.:cwd:" + t / "opt", ""},
      {":" + t / "bin", t / "bin/pigz"},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EnvGuard p("PATH", c.path.c_str());
    TDCMopts o;
    const char *argv[] = {"./dcmconv", nullptr};
    setDefaultOpts(&o, argv);
    EXPECT_EQ(std::string(o.pigzPath), c.expect);
  }
  {
    // Nothing on PATH: the program's own folder is not searched either.
    EnvGuard p("PATH", (t / "opt").c_str());
    TDCMopts o;
    const char *argv[] = {(t / "cwd/dcmconv").c_str(), nullptr};
    setDefaultOpts(&o, nullptr);
    o.verbosity = 1;
    testing::internal::CaptureStdout();
    readFindPigz(&o, argv);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Compression will be faster with 'pigz' installed\n");
    EXPECT_STREQ(o.pigzPath, "");
  }
  // chdir acts on the whole process, so the earlier working folder is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(oldCwd), 0);
}

TEST(dcm_opts, FindpathofResolvesNamesWithSlash) {
  TempDir t;
  writeFile(t / "tool", "#!/bin/sh\n", 0700);
  writeFile(t / "plain", "x", 0600);
  ASSERT_EQ(symlink((t / "tool").c_str(), (t / "link").c_str()), 0);
  mkdir((t / "dir").c_str(), 0755);
  // With no usable folder on PATH, a hit must come from the slash in the name itself, and the bare
  // name tool at the end has to fail.
  EnvGuard p("PATH", "/nonexistent");
  char out[4096];
  // The temporary folder may itself lie behind a symbolic link, so the expected path is resolved
  // too. realpath allocates the result when given a null buffer, hence the free below.
  char *real = realpath((t / "tool").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(findpathof(out, (t / "link").c_str()), 1);
  EXPECT_STREQ(out, real);
  free(real);
  EXPECT_EQ(findpathof(out, (t / "plain").c_str()), 0);
  EXPECT_EQ(findpathof(out, (t / "missing").c_str()), 0);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(is_exe((t / "link").c_str()));
  // The folder has execute bits as well (0755), so permission alone is not enough for is_exe.
  EXPECT_FALSE(is_exe((t / "dir").c_str()));
  EXPECT_FALSE(is_exe((t / "plain").c_str()));
  EXPECT_EQ(findpathof(out, "tool"), 0);
}

TEST(dcm_opts, ParserPreferencesFromOptions) {
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  o.verbosity = 2;
  o.compressedSyntaxFlag = 1;
  o.isSkipTriggerTimes = true;
  TDCMprefs p;
  memset(&p, 0x33, sizeof(p));
  opts2Prefs(&o, &p);
  EXPECT_EQ(p.verbosity, 2);
  EXPECT_EQ(p.compressFlag, 1);
  EXPECT_EQ(p.isIgnoreTriggerTimes, 1);
  o.isSkipTriggerTimes = false;
  // The same record is used again: the flag must be written as 0, not only set to 1 when the
  // option is on.
  opts2Prefs(&o, &p);
  EXPECT_EQ(p.isIgnoreTriggerTimes, 0);
}
