// The conversion driver: statuses by case (folders, list files, failures,
// rename mode), progress lines, dump and per-folder modes, the single-file
// paths and the copy of rename mode.
// series_test_util.h (dirent.h) first: the NIfTI header defines DT_UNKNOWN.
#include "series_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "dcm_builder.h"

using dcmtest::Bytes;
using dcmtest::SliceSpec;
using seriestest::exists;
using seriestest::TempDir;

namespace {

// The bytes go through a std::string built from iterators, so zero bytes inside the DICOM data are
// kept.
void writeBytes(const std::string &path, const Bytes &b) {
  seriestest::writeFile(path, std::string(b.begin(), b.end()));
}

// count slices of series `series`, 2 mm apart, named <stem><n>.dcm.
void writeSeries(const std::string &dir, int series, int count, const std::string &stem) {
  // Instance n lies at z = 2n, so three slices sit at 2, 4 and 6 mm. Files written with the same
  // series number are meant to form one group; a different number starts another.
  for (int i = 1; i <= count; i++) {
    SliceSpec s;
    s.series = series;
    s.instance = i;
    s.z = 2.0f * i;
    writeBytes(dir + "/" + stem + std::to_string(i) + ".dcm", dcmtest::sliceFile(s));
  }
}

TDCMopts defaults(const std::string &in, const std::string &out = "") {
  return seriestest::testOpts(in, out);
}

struct Outcome {
  int status;
  std::string out;
};

// The options are taken by value and the driver works on this copy, so a test can run the same
// options twice and both runs start alike, as the rename test does.
Outcome run(TDCMopts o) {
  Outcome r;
  r.status = seriestest::loadDirCaptured(&o, &r.out);
  return r;
}

// The list is sorted because directory order is not fixed; tests index into the result.
std::vector<std::string> files(const std::string &dir) {
  std::vector<std::string> v;
  seriestest::listTree(dir, "", &v);
  std::sort(v.begin(), v.end());
  return v;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The statuses of nii_loadDir, one case each.
TEST(dcm_driver, StatusByCase) {
  TempDir dir;
  mkdir((dir / "empty").c_str(), 0755);
  mkdir((dir / "good").c_str(), 0755);
  writeSeries(dir / "good", 3, 3, "a");
  // The good slice has series 3 and the bad one series 4, so they form two groups: one converts
  // and the other fails, which gives status 8 and "1 of 2 files".
  mkdir((dir / "mixed").c_str(), 0755);
  writeSeries(dir / "mixed", 3, 1, "a");
  SliceSpec bad; // 24 bits allocated: parsed, but no pixel type to store it
  bad.series = 4;
  bad.bitsAllocated = 24;
  writeBytes(dir / "mixed/b1.dcm", dcmtest::sliceFile(bad));
  mkdir((dir / "allbad").c_str(), 0755);
  writeBytes(dir / "allbad/b1.dcm", dcmtest::sliceFile(bad));
  seriestest::writeFile(dir / "blank.txt", "\n");
  // The second name ends in CR LF. The reader has to drop the carriage return as well as the
  // newline, or the name would not match the file on disk.
  seriestest::writeFile(dir / "list.txt", dir / "good/a1.dcm\n" + dir / "good/a2.dcm\r\n");
  struct Case {
    const char *name;
    TDCMopts opts;
    int status;
    const char *message;
  } cases[] = {
      {"no input", defaults(""), 1, "No input"},
      {"missing input folder", defaults(dir / "nothing"), 5, "Input folder invalid"},
      {"missing output folder", defaults(dir / "good", dir / "nothing"), 6,
       "Output folder invalid"},
      {"no DICOM files", defaults(dir / "empty"), 2, "Unable to find any DICOM images"},
      {"converted", defaults(dir / "good"), 0, "Convert 3 DICOM"},
      {"one of two groups fails", defaults(dir / "mixed"), 8, "Converted 1 of 2 files"},
      {"every group fails", defaults(dir / "allbad"), 1, "Unsupported DICOM bit-depth"},
      {"list file", defaults(dir / "list.txt"), 0, "Found 2 files in"},
      {"list with a blank line", defaults(dir / "blank.txt"), 1, "Problem with file ''"},
  };
  // These indexes refer to the last two rows, the list files. A row added or removed above them
  // shifts the positions, and isSingleFile would then be set on the wrong cases.
  cases[7].opts.isSingleFile = true;
  cases[8].opts.isSingleFile = true;
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run(c.opts);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
  }
  // With a search depth of 0 the empty folder still gives status 2, as in the table above, but the
  // message about missing images must stay away.
  TDCMopts shallow = defaults(dir / "empty");
  shallow.searchDepth = 0;
  Outcome r = run(shallow);
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(has(r.out, "Unable to find")) << r.out;
}

// An output folder that exists but cannot be written: status 7, nothing
// converted. Run as an ordinary user, since root may write anywhere.
TEST(dcm_driver, UnwritableOutputFolderIsStatus7) {
  TempDir dir;
  // The child may change to another user id, which then needs search permission on the temporary
  // folder to reach "in" and "out" below it.
  chmod(dir.path.c_str(), 0755);
  mkdir((dir / "in").c_str(), 0755);
  writeSeries(dir / "in", 3, 2, "a");
  mkdir((dir / "out").c_str(), 0555);
  // Giving up root cannot be undone within a process, so it happens in a child and the parent
  // keeps its rights for the later checks and the cleanup. The conversion status travels back as
  // the exit code.
  kqtest::ChildResult r = kqtest::runChild([&] {
    // The group is changed first, since a process that is no longer root may not change it. Exit
    // code 99 cannot be mistaken for the expected 7, so a failed switch fails the test.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(99);
    TDCMopts o = defaults(dir / "in", dir / "out");
    // _exit ends the child at once, without running the destructors or exit handlers it shares
    // with the parent, such as the removal of the temporary folder.
    _exit(nii_loadDir(&o));
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "Unable to write to output folder")) << r.err;
  EXPECT_TRUE(files(dir / "out").empty());
}

TEST(dcm_driver, ProgressRisesInStepsOfFiveWithoutRepeats) {
  TempDir dir;
  writeSeries(dir.path, 3, 3, "a");
  TDCMopts o = defaults(dir.path);
  o.progressLevel = 1;
  Outcome r = run(o);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<double> seen;
  // "Progress: " is 10 characters long, so the number starts at p + 10, and atof stops at the
  // first character that is not part of it.
  for (size_t p = r.out.find("Progress: "); p != std::string::npos;
       p = r.out.find("Progress: ", p + 1))
    seen.push_back(atof(r.out.c_str() + p + 10));
  // This has to stop the test when it fails, because the lines below read front(), seen[1] and
  // back(), which need those elements to exist.
  ASSERT_GE(seen.size(), 3u) << r.out;
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen[1], 0.05);
  EXPECT_EQ(seen.back(), 1.0);
  for (size_t i = 1; i < seen.size(); i++)
    EXPECT_GT(seen[i], seen[i - 1]) << r.out;
  testing::internal::CaptureStdout();
  // Progress is brought down to a multiple of five: 47.4 and 47.6 percent both stay at the 45
  // already reported, so they print nothing and return 45. At 50 percent a new step is reached,
  // and its line is the only output.
  EXPECT_EQ(reportProgress(45, 0.474f), 45);
  EXPECT_EQ(reportProgress(45, 0.476f), 45);
  EXPECT_EQ(reportProgress(45, 0.5f), 50);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Progress: 0.5\n");
}

TEST(dcm_driver, DumpModeListsGroupsAndWritesNothing) {
  TempDir dir;
  writeSeries(dir.path, 3, 2, "a");
  writeSeries(dir.path, 5, 1, "b");
  TDCMopts o = defaults(dir.path);
  o.isDumpOnly = true;
  o.isSeriesKeyNumber = true;
  o.isGz = true;
  Outcome r = run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "(total 2)")) << r.out;
  // The second entry of the first group: its position, the series number 3 used as key, and the
  // path.
  EXPECT_TRUE(has(r.out, "\t#2: 3 " + dir / "a2.dcm")) << r.out;
  EXPECT_TRUE(has(r.out, "5 ")) << r.out;
  // The three input files are still the only ones in the folder, so no image was written beside
  // them.
  EXPECT_EQ(files(dir.path).size(), 3u);
}

TEST(dcm_driver, OneFolderAtATimeConvertsEachFolderOnItsOwn) {
  TempDir dir;
  mkdir((dir / "s1").c_str(), 0755);
  mkdir((dir / "s1/deeper").c_str(), 0755);
  writeSeries(dir / "s1", 3, 2, "a");
  // The inner folder repeats the series and instance numbers of the outer one. If the pass over s1
  // also took in "deeper", the four files would merge into one conversion and "Convert 2 DICOM"
  // would not appear twice.
  writeSeries(dir / "s1/deeper", 3, 2, "a");
  TDCMopts o = defaults(dir.path);
  o.isOneFolderAtATime = true;
  o.isGz = true;
  Outcome r = run(o);
  EXPECT_EQ(r.status, 0) << r.out;
  // The same series in two folders: two conversions of two files each.
  size_t n = 0;
  for (size_t p = r.out.find("Convert 2 DICOM"); p != std::string::npos;
       p = r.out.find("Convert 2 DICOM", p + 1))
    n++;
  EXPECT_EQ(n, 2u) << r.out;
}

TEST(dcm_driver, SingleFilesAndTheirFailures) {
  TempDir dir;
  writeSeries(dir.path, 3, 1, "a");
  seriestest::writeFile(dir / "notes.bin", std::string(3000, 'x'));
  TDCMopts o = defaults(dir.path, dir.path);
  int rc = 0;
  std::string out = seriestest::captureOutput([&] { rc = singleDICOM(&o, (dir / "notes.bin").c_str()); });
  EXPECT_EQ(rc, 2);
  EXPECT_TRUE(has(out, "Not a DICOM image : ")) << out;
  out = seriestest::captureOutput([&] { rc = singleDICOM(&o, (dir / "a1.dcm").c_str()); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(has(out, "Convert 1 DICOM (6x4x1x1)")) << out;
  // singleDICOM leaves the converted image in the shared result record. It is cleared on the next
  // line so that the run below, and later tests, do not start with it.
  EXPECT_NE(nii_getMrikqStruct()->image, nullptr);
  nii_clrMrikqStruct();
  TDCMopts s = defaults(dir / "a1.dcm");
  s.isSingleFile = true;
  Outcome r = run(s);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(dcm_driver, CopyFileReportsFailuresAndKeepsExistingTargets) {
  TempDir dir;
  // 70000 bytes is more than 64 KiB, so a copy through a buffer of that size or smaller needs more
  // than one pass.
  seriestest::writeFile(dir / "src", std::string(70000, 'q'));
  seriestest::writeFile(dir / "taken", "old");
  std::string out = seriestest::captureOutput([&] {
    EXPECT_EQ(copyFile((dir / "src").c_str(), (dir / "copy").c_str()), 0);
    EXPECT_EQ(copyFile((dir / "missing").c_str(), (dir / "copy2").c_str()), 1);
    // An existing target counts as success: the call returns 0, reports a naming conflict and
    // leaves "old" in place.
    EXPECT_EQ(copyFile((dir / "src").c_str(), (dir / "taken").c_str()), 0);
    EXPECT_EQ(copyFile((dir / "src").c_str(), (dir / "no/such/dir").c_str()), 1);
  });
  // captureOutput returns a single string, so the checks on err search the same text as those on
  // out.
  const std::string &err = out;
  EXPECT_EQ(seriestest::readFile(dir / "copy"), std::string(70000, 'q'));
  EXPECT_EQ(seriestest::readFile(dir / "taken"), "old");
  EXPECT_FALSE(exists(dir / "copy2"));
  EXPECT_TRUE(has(out, "Naming conflict (duplicates?)")) << out;
  EXPECT_TRUE(has(err, "Unable to open input")) << err;
  EXPECT_TRUE(has(err, "Unable to open output")) << err;
  // The three files are src, taken and copy; the two failed calls added nothing.
  EXPECT_EQ(files(dir.path).size(), 3u); // no temporary file left behind
}

TEST(dcm_driver, RenameModeCopiesToPatternNames) {
  TempDir dir;
  mkdir((dir / "in").c_str(), 0755);
  mkdir((dir / "out").c_str(), 0755);
  writeSeries(dir / "in", 3, 2, "a");
  TDCMopts o = defaults(dir / "in", dir / "out");
  o.isRenameOnly = true;
  // Both inputs belong to series 3, so %r has to tell them apart. With equal names the second copy
  // would be a naming conflict and the folder would hold one file.
  strcpy(o.filenamePattern, "%s_%r.dcm");
  Outcome r = run(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Converted 2 DICOMs")) << r.out;
  std::vector<std::string> got = files(dir / "out");
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_EQ(seriestest::readFile(dir / "out/" + got[0]).size(),
            seriestest::readFile(dir / "in/a1.dcm").size());
  // Again: both targets exist now, each is a naming conflict counted as copied.
  r = run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "Naming conflict")) << r.out;
  EXPECT_TRUE(has(r.out, "Converted 2 DICOMs")) << r.out;
  // A folder with an entry that cannot be examined cannot be renamed whole.
  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "in/link").c_str()), 0);
  r = run(o);
  EXPECT_EQ(r.status, 9) << r.out;
}

} // namespace
