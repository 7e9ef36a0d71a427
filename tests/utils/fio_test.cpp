#include "fio.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Text of a new C string, "(null)" for null, so a table can hold both.
std::string str(char *p) {
  Text t(p);
  return t ? std::string(t.get()) : std::string("(null)");
}

using Scratch = kqtest::TempDir;

} // namespace

TEST(fio, DirnameTable) {
  const struct {
    const char *path, *expected;
  } cases[] = {{"a", "."},     {"/a", "/"}, {"a/b", "a"},     {"a/b/", "a"},
               {"/", "/"},     {"", "/"},   {"///", "/"},     {"a//b", "a/"},
               {"/a/b", "/a"}, {"ab", "."}, {"./x.qvz", "."}, {"d/e/f.nii.gz", "d/e"},
               {"x/", "."}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(str(fio_dirname(c.path)), c.expected);
  }
  EXPECT_EQ(fio_dirname(nullptr), nullptr);
}

TEST(fio, DirnameLeavesArgumentAlone) {
  char path[] = "a/b/";
  Text d(fio_dirname(path));
  EXPECT_STREQ(path, "a/b/");
}

TEST(fio, BasenameTable) {
  const struct {
    const char *path, *suffix, *expected;
  } cases[] = {
      {"/a/b.qvz", ".qvz", "b"},
      {"b.qvz", "b.qvz", "b.qvz"}, // the suffix must be shorter than the path
      {"/", nullptr, "/"},
      {"", nullptr, "/"},
      {"a/b/", nullptr, "b"},
      {"/a/b", "b", "a"}, // suffix cut first, then the trailing slash
      {"x", nullptr, "x"},
      {"dir/vol.nii.gz", ".nii.gz", "vol"},
      {"dir/vol.nii.gz", ".gz", "vol.nii"},
      {"dir/vol.nii.gz", ".qvz", "vol.nii.gz"},
      {"dir/.hidden", nullptr, ".hidden"},
      {"noslash", nullptr, "noslash"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + (c.suffix ? c.suffix : "null"));
    EXPECT_EQ(str(fio_basename(c.path, c.suffix)), c.expected);
  }
  EXPECT_EQ(fio_basename(nullptr, ".x"), nullptr);
}

TEST(fio, ExtensionTable) {
  const struct {
    const char *path, *expected;
  } cases[] = {{"a.b.c", "c"},    {"a.", "(null)"}, {"abc", "(null)"},    {"", "(null)"},
               {".x", "x"},       {"d.x/f", "x/f"}, {"vol.nii.gz", "gz"}, {"dir/.bashrc", "bashrc"},
               {"dir/", "(null)"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(str(fio_extension(c.path)), c.expected);
  }
  EXPECT_EQ(fio_extension(nullptr), nullptr);
}

TEST(fio, FileAndDirectoryTests) {
  Scratch s;
  const std::string file = s.dir() + "/f.txt";
  FILE *fp = std::fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);

  EXPECT_EQ(fio_FileExistsReadable(file.c_str()), 1);
  EXPECT_EQ(fio_FileExistsReadable((s.dir() + "/missing").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(fio_IsDirectory(s.dir().c_str()), 1);
  EXPECT_EQ(fio_IsDirectory((s.dir() + "/").c_str()), 1);
  EXPECT_EQ(fio_IsDirectory(file.c_str()), 0);
  EXPECT_EQ(fio_IsDirectory((s.dir() + "/missing").c_str()), 0);
}

TEST(fio, MkdirpCreatesEveryLevel) {
  Scratch s;
  const std::string deep = s.dir() + "//a/b///c/";
  errno = 0;
  ASSERT_EQ(fio_mkdirp(deep.c_str(), 0777), 0);
  struct stat st;
  ASSERT_EQ(stat((s.dir() + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Running it again accepts every existing level.
  EXPECT_EQ(fio_mkdirp(deep.c_str(), 0777), 0);
  EXPECT_EQ(fio_mkdirp("", 0777), 0);
  EXPECT_EQ(fio_mkdirp("/", 0777), 0);
}

TEST(fio, MkdirpRelativePath) {
  Scratch s;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(s.dir().c_str()), 0);
  const int rc = fio_mkdirp("r1/r2", 0755);
  struct stat st;
  const bool made = stat("r1/r2", &st) == 0 && S_ISDIR(st.st_mode);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(made);
}

TEST(fio, MkdirpStopsAtAFileInTheWay) {
  Scratch s;
  const std::string x = s.dir() + "/x";
  FILE *fp = std::fopen(x.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = fio_mkdirp((x + "/y/z").c_str(), 0777);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  // The absolute path is shown with its doubled leading slash.
  EXPECT_EQ(out, "ERROR: creating directory /" + x + "/y\n");
  EXPECT_EQ(err, std::string(std::strerror(ENOTDIR)) + "\n");
  struct stat st;
  EXPECT_NE(stat((x + "/y").c_str(), &st), 0);
}

// Names in a folder, hidden ones included.
static std::vector<std::string> listDir(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(fioOutput, CommitReplacesAndKeepsPermissions) {
  Scratch s;
  const std::string fin = s.write("vol.nii.gz", "old");
  ASSERT_EQ(chmod(fin.c_str(), 0640), 0);
  char tmp[FIO_OUTPUT_NAME_MAX];
  ASSERT_EQ(fio_OutputBegin(fin.c_str(), tmp, sizeof tmp), 0);
  const std::string t(tmp);
  // Same folder, ending in the whole base name, and not the final name.
  EXPECT_EQ(t.substr(0, s.dir().size() + 1), s.dir() + "/");
  EXPECT_NE(t, fin);
  EXPECT_EQ(t.substr(t.size() - 11), "-vol.nii.gz");
  EXPECT_EQ(kqtest::readText(fin), "old");  // untouched until commit
  std::ofstream(t, std::ios::binary) << "new";
  ASSERT_EQ(fio_OutputCommit(tmp, fin.c_str()), 0);
  EXPECT_EQ(kqtest::readText(fin), "new");
  struct stat st;
  ASSERT_EQ(stat(fin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(listDir(s.dir()), std::vector<std::string>{"vol.nii.gz"});
}

TEST(fioOutput, AbortLeavesTheOldFileAndNoLitter) {
  Scratch s;
  const std::string fin = s.write("lh.white", "good");
  {
    FioOutput out(fin.c_str());
    ASSERT_TRUE(out.ok());
    std::ofstream(out.name(), std::ios::binary) << "half";
    // Goes out of scope without commit: a failed write.
  }
  EXPECT_EQ(kqtest::readText(fin), "good");
  EXPECT_EQ(listDir(s.dir()), std::vector<std::string>{"lh.white"});
}

TEST(fioOutput, DevicesAreWrittenInPlace) {
  char tmp[FIO_OUTPUT_NAME_MAX];
  ASSERT_EQ(fio_OutputBegin("/dev/null", tmp, sizeof tmp), 0);
  EXPECT_STREQ(tmp, "/dev/null");
  EXPECT_EQ(fio_OutputCommit(tmp, "/dev/null"), 0);
  fio_OutputAbort(tmp, "/dev/null");
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(fioOutput, MissingFolderAndLongNamesAreReported) {
  Scratch s;
  char tmp[FIO_OUTPUT_NAME_MAX];
  testing::internal::CaptureStderr();
  EXPECT_EQ(fio_OutputBegin((s.dir() + "/no/such/f.qvz").c_str(), tmp, sizeof tmp), -1);
  char small[8];
  EXPECT_EQ(fio_OutputBegin(s.file("f.qvz").c_str(), small, sizeof small), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not create"), std::string::npos);
  EXPECT_NE(err.find("too long"), std::string::npos);
  EXPECT_TRUE(listDir(s.dir()).empty());
}
