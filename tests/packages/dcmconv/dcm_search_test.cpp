// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using seriestest::TempDir;
using seriestest::writeFile;

namespace {

// A DICOM file has a 128-byte preamble followed by the letters DICM; the padding brings this one
// to 332 bytes.
std::string dicomBytes() { return std::string(128, '\0') + "DICM" + std::string(200, 'x'); }

// Returns the stored paths relative to dir, sorted because folder order is not fixed. Pass dir
// without a trailing slash, as one separator is cut off along with it.
std::vector<std::string> search(const std::string &dir, int depth, uint64_t capacity,
                                uint64_t *count) {
  TSearchList list;
  EXPECT_TRUE(allocNameList(&list, capacity));
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  EXPECT_EQ(searchDirForDICOM(dir.c_str(), &list, depth, 0, &o), 11);
  std::vector<std::string> names;
  // numItems counts matches beyond the capacity as well, so reading is limited to the slots that
  // exist.
  for (uint64_t i = 0; i < std::min(list.numItems, list.maxItems); i++)
    names.push_back(list.str[i] + dir.size() + 1);
  *count = list.numItems;
  freeNameList(list);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

TEST(dcm_search, SkipsDicomdirHiddenAndSmallFiles) {
  TempDir t;
  writeFile(t / "DICOMDIR", dicomBytes());
  writeFile(t / "dicomdir", dicomBytes());
  writeFile(t / ".hidden.dcm", dicomBytes());
  writeFile(t / "scan.dcm", dicomBytes());
  // Expected in the result although it is six bytes long and has no DICM marker; the much larger
  // other.bin is not.
  writeFile(t / "notes.PAR", "header");
  writeFile(t / "other.bin", std::string(4000, 'z'));
  mkdir((t / ".git").c_str(), 0755);
  writeFile(t / ".git/x.dcm", dicomBytes());
  // The link has a matching extension but its target does not exist, so it must not be listed.
  ASSERT_EQ(symlink((t / "nowhere").c_str(), (t / "dangling.dcm").c_str()), 0);
  uint64_t n = 0;
  std::vector<std::string> names = search(t.path, 5, 100, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.PAR", "scan.dcm"}));
}

TEST(dcm_search, DepthAndCapacity) {
  TempDir t;
  std::string dir = t.path;
  // Builds a chain with f0.dcm in the top folder, f1.dcm in d0 and so on down to f6.dcm. Depth 0
  // therefore finds one file.
  for (int level = 0; level <= 6; level++) {
    writeFile(dir + "/f" + std::to_string(level) + ".dcm", dicomBytes());
    dir += "/d" + std::to_string(level);
    mkdir(dir.c_str(), 0755);
  }
  uint64_t n = 0;
  EXPECT_EQ(search(t.path, 0, 100, &n).size(), 1u);
  search(t.path, 5, 100, &n);
  EXPECT_EQ(n, 6u); // levels 0..5; the sixth level below is not searched
  // With room for two names the search still counts all six, which lets a caller see how much
  // capacity is needed. Which two are kept is not checked.
  std::vector<std::string> two = search(t.path, 5, 2, &n);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(two.size(), 2u);
  TSearchList bad;
  ASSERT_TRUE(allocNameList(&bad, 1));
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  // An empty or missing folder returns the same code as a successful search, so only the item
  // count shows that nothing was found.
  EXPECT_EQ(searchDirForDICOM("", &bad, 5, 0, &o), 11);
  EXPECT_EQ(searchDirForDICOM((t / "missing").c_str(), &bad, 5, 0, &o), 11);
  EXPECT_EQ(bad.numItems, 0u);
  freeNameList(bad);
}

TEST(dcm_search, PathHelpers) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  char a[512] = "/data/a/scan.dcm";
  dropFilenameFromPath(a);
  EXPECT_STREQ(a, "/data/a");
  char b[512] = "scan.dcm";
  dropFilenameFromPath(b);
  // A bare file name has no folder part, so the working folder takes its place.
  EXPECT_STREQ(b, cwd);
  char c[512] = "c:\\x\\y.dcm";
  dropFilenameFromPath(c);
  EXPECT_STREQ(c, "c:\\x");
  char tiny[4] = "abc";
  dropFilenameFromPath(tiny, sizeof(tiny)); // the working folder does not fit
  // Only termination within the four bytes is required, not any particular text.
  EXPECT_LT(strlen(tiny), sizeof(tiny));
  char s1[] = "/";
  dropTrailingFileSep(s1);
  // The root keeps its slash, since removing it would leave an empty path.
  EXPECT_STREQ(s1, "/");
  char s2[] = "/x/";
  dropTrailingFileSep(s2);
  EXPECT_STREQ(s2, "/x");
  char s3[] = "";
  dropTrailingFileSep(s3);
  EXPECT_STREQ(s3, "");
  TempDir t;
  writeFile(t / "f", "12345");
  ASSERT_EQ(symlink(t.path.c_str(), (t / "dirlink").c_str()), 0);
  EXPECT_EQ(fileBytes((t / "f").c_str()), 5);
  EXPECT_EQ(fileBytes((t / "none").c_str()), 0);
  EXPECT_TRUE(is_fileexists((t / "f").c_str()));
  EXPECT_TRUE(is_fileNotDir((t / "f").c_str()));
  EXPECT_FALSE(is_fileNotDir(t.path.c_str()));
  // The second argument decides whether a link to a folder counts as a folder.
  EXPECT_TRUE(is_dir((t / "dirlink").c_str(), 1));
  EXPECT_FALSE(is_dir((t / "dirlink").c_str(), 0));
  EXPECT_FALSE(is_dir(nullptr, 1));
  EXPECT_FALSE(is_dir("", 1));
  TDirEntry e[3];
  memset(e, 0, sizeof(e));
  strcpy(e[0].name, "b");
  strcpy(e[1].name, "z");
  e[1].isDir = true;
  strcpy(e[2].name, "a");
  // Folders sort before files, then names go alphabetically, so the folder z comes ahead of a and
  // b.
  qsort(e, 3, sizeof(TDirEntry), _tinydir_file_cmp);
  EXPECT_STREQ(e[0].name, "z");
  EXPECT_STREQ(e[1].name, "a");
  EXPECT_STREQ(e[2].name, "b");
}
