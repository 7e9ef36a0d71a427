#include "child_process.h"
#include "fio.h"
#include "mri.h"
#include "mriio.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

TEST(fioOutput, StreamsCommitOnlyWhatWasWrittenWhole) {
  Scratch s;
  const std::string fin = s.write("rms.dat", "old\n");
  {
    FioFile out(fin.c_str(), "w");
    ASSERT_TRUE(out.ok());
    std::fputs("new\n", out.fp());
    EXPECT_EQ(kqtest::readText(fin), "old\n");
    EXPECT_EQ(out.close(), 0);
  }
  EXPECT_EQ(kqtest::readText(fin), "new\n");
  {
    FioFile out(fin.c_str(), "w");
    std::fputs("dropped\n", out.fp());
    out.abort();
    EXPECT_EQ(out.close(), -1);  // nothing left to close
  }
  {
    FioFile out(fin.c_str(), "w");
    std::fputs("dropped too\n", out.fp());  // goes away without close()
  }
  EXPECT_EQ(kqtest::readText(fin), "new\n");
  EXPECT_EQ(listDir(s.dir()), std::vector<std::string>{"rms.dat"});
  testing::internal::CaptureStderr();
  FioFile missing(s.file("no/such/f.txt").c_str(), "w");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not create"), std::string::npos);
  if (access("/dev/full", W_OK) == 0) {
    FioFile full("/dev/full", "w");
    ASSERT_TRUE(full.ok());
    std::fputs("x\n", full.fp());
    EXPECT_EQ(full.close(), -1);  // the flush meets the full disk
    EXPECT_EQ(errno, ENOSPC);
    FILE *fp = std::fopen("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    std::fputs("x\n", fp);
    EXPECT_EQ(fio_CloseWritten(fp), -1);
  }
}

TEST(fioOutput, SetsRenameAllOrNothing) {
  Scratch s;
  const std::string hdr = s.write("p.hdr", "old header"), img = s.write("p.img", "old image");
  {
    FioOutputSet set;
    const char *h = set.add(hdr), *i = set.add(img);
    ASSERT_TRUE(h && i);
    std::ofstream(h, std::ios::binary) << "new header";
    // The second file fails: the set goes away uncommitted.
  }
  EXPECT_EQ(kqtest::readText(hdr), "old header");
  EXPECT_EQ(kqtest::readText(img), "old image");
  EXPECT_EQ(listDir(s.dir()), (std::vector<std::string>{"p.hdr", "p.img"}));
  FioOutputSet set;
  std::ofstream(set.add(hdr), std::ios::binary) << "new header";
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.add(s.file("none/p.img")), nullptr);  // reported, the others kept
  testing::internal::GetCapturedStderr();
  std::ofstream(set.add(img), std::ios::binary) << "new image";
  EXPECT_EQ(set.commit(), 0);
  EXPECT_EQ(kqtest::readText(hdr), "new header");
  EXPECT_EQ(kqtest::readText(img), "new image");
  EXPECT_EQ(listDir(s.dir()), (std::vector<std::string>{"p.hdr", "p.img"}));
}

// For outside libraries that write by name: a device gets a regular stand-in
// in the temporary directory, copied onto the device at commit.
TEST(fioOutput, RegularStandInsForDevices) {
  Scratch s;
  kqtest::ScopedEnv kq("KQ_TMPDIR", s.dir().c_str());
  char tmp[FIO_OUTPUT_NAME_MAX];
  ASSERT_EQ(fio_OutputBeginRegular("/dev/null", tmp, sizeof tmp), 0);
  const std::string t(tmp);
  EXPECT_EQ(t.substr(0, s.dir().size() + 1), s.dir() + "/");
  EXPECT_EQ(t.substr(t.size() - 5), "-null");
  std::ofstream(t, std::ios::binary) << std::string(100000, 'x');
  EXPECT_EQ(fio_OutputCommit(tmp, "/dev/null"), 0);
  EXPECT_TRUE(listDir(s.dir()).empty());
  if (access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(fio_OutputBeginRegular("/dev/full", tmp, sizeof tmp), 0);
    std::ofstream(tmp, std::ios::binary) << "data";
    testing::internal::CaptureStderr();
    EXPECT_EQ(fio_OutputCommit(tmp, "/dev/full"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not write /dev/full"), std::string::npos);
    EXPECT_TRUE(listDir(s.dir()).empty());
  }
  // A regular final name gets the usual temporary file beside it.
  const std::string fin = s.file("v.mnc");
  ASSERT_EQ(fio_OutputBeginRegular(fin.c_str(), tmp, sizeof tmp), 0);
  EXPECT_EQ(std::string(tmp).substr(0, s.dir().size() + 1), s.dir() + "/");
  fio_OutputAbort(tmp, fin.c_str());
  EXPECT_TRUE(listDir(s.dir()).empty());
}

// A symbolic link output is written through: the temporary file beside the
// file the link leads to (in another folder here), renamed over that file,
// the links kept; a dangling link gets the file it names; links that never
// end are refused. Nothing is left beside the links or the files.
TEST(fioOutput, LinksAreWrittenThroughAndKept) {
  Scratch s;
  ASSERT_EQ(mkdir(s.file("real").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(s.file("links").c_str(), 0777), 0);
  const std::string real = s.write("real/v.nii", "old");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  const struct {
    const char *name;
    std::vector<std::pair<const char *, const char *>> links; // name, target
    const char *output, *file;
  } cases[] = {
      {"absolute", {{"links/abs.nii", nullptr}}, "links/abs.nii", "real/v.nii"},
      {"relative through another link",
       {{"links/one.nii", "two.nii"}, {"links/two.nii", "../real/v.nii"}},
       "links/one.nii",
       "real/v.nii"},
      {"dangling", {{"links/new.nii", "../real/new.nii"}}, "links/new.nii", "real/new.nii"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &l : c.links)
      ASSERT_EQ(symlink(l.second ? l.second : real.c_str(), s.file(l.first).c_str()), 0);
    const std::string out = s.file(c.output), file = s.file(c.file);
    char tmp[FIO_OUTPUT_NAME_MAX];
    ASSERT_EQ(fio_OutputBegin(out.c_str(), tmp, sizeof tmp), 0);
    // Beside the file, whichever way its folder was reached.
    EXPECT_TRUE(
        std::filesystem::equivalent(std::filesystem::path(tmp).parent_path(), s.file("real")))
        << tmp;
    std::ofstream(tmp, std::ios::binary) << "new";
    ASSERT_EQ(fio_OutputCommit(tmp, out.c_str()), 0);
    EXPECT_EQ(kqtest::readText(file), "new");
    for (const auto &l : c.links)
      EXPECT_TRUE(std::filesystem::is_symlink(s.file(l.first))) << l.first;
    EXPECT_EQ(kqtest::readText(out), "new");
    std::ofstream(file, std::ios::binary) << "old";
  }
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u); // the replaced file's permissions
  EXPECT_EQ(listDir(s.file("real")), (std::vector<std::string>{"new.nii", "v.nii"}));
  // Two links naming each other.
  ASSERT_EQ(symlink("loop2", s.file("links/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", s.file("links/loop2").c_str()), 0);
  char tmp[FIO_OUTPUT_NAME_MAX];
  testing::internal::CaptureStderr();
  EXPECT_EQ(fio_OutputBegin(s.file("links/loop1").c_str(), tmp, sizeof tmp), -1);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("could not create " + s.file("links/loop1")),
      std::string::npos);
  EXPECT_EQ(listDir(s.file("links")), (std::vector<std::string>{"abs.nii", "loop1", "loop2",
                                                                "new.nii", "one.nii", "two.nii"}));
}

// A name that leads to an open descriptor (a link of the test's own to
// /proc/self/fd/N, standing for /dev/stdout) is written in place, also when
// the descriptor is a regular file: the bytes go into that file, the link
// stays. The regular stand-in of an outside library's write is copied onto
// it, emptied first.
TEST(fioOutput, DescriptorsAreWrittenInPlace) {
  Scratch s;
  kqtest::ScopedEnv kq("KQ_TMPDIR", s.dir().c_str());
  const std::string file = s.write("redirected.nii", std::string(20, 'o'));
  const int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string link = s.file("out.nii");
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.c_str()), 0);
  for (const bool regular : {true, false}) {
    SCOPED_TRACE(regular);
    char tmp[FIO_OUTPUT_NAME_MAX];
    ASSERT_EQ((regular ? fio_OutputBeginRegular : fio_OutputBegin)(link.c_str(), tmp, sizeof tmp),
              0);
    EXPECT_EQ(std::string(tmp) == link, !regular) << tmp;
    FILE *fp = std::fopen(tmp, "w");
    ASSERT_NE(fp, nullptr);
    std::fputs(regular ? "stand-in" : "in place", fp);
    ASSERT_EQ(fio_CloseWritten(fp), 0);
    ASSERT_EQ(fio_OutputCommit(tmp, link.c_str()), 0);
    EXPECT_EQ(kqtest::readText(file), regular ? "stand-in" : "in place");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(listDir(s.dir()), (std::vector<std::string>{"out.nii", "redirected.nii"}));
  }
  close(fd);
}

// Where standard output is a pipe or a file, the names that lead to it;
// with one of them among a program's outputs, what it prints goes to
// standard error and the file gets only its own bytes. Standard output on
// /dev/null keeps the messages where they were.
TEST(fio, MessagesStayOffAnOutputOnStandardOutput) {
  Scratch s;
  const std::string file = s.write("stdout.txt", "");
  ASSERT_EQ(symlink("/proc/self/fd/1", s.file("to1").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/fd/2", s.file("to2").c_str()), 0);
  enum Kind { kPipe, kFile, kNull };
  for (const Kind kind : {kPipe, kFile, kNull}) {
    SCOPED_TRACE(kind);
    const kqtest::ChildResult r = kqtest::runChild([&] {
      if (kind != kPipe) {
        const int fd = open(kind == kFile ? file.c_str() : "/dev/null", O_WRONLY | O_TRUNC);
        dup2(fd, 1);
        close(fd);
      }
      const struct {
        std::string name;
        int is;
      } cases[] = {{s.file("to1"), 1}, {s.file("to2"), 0},     {file, kind == kFile},
                   {s.dir(), 0},       {s.file("missing"), 0}, {"", 0}};
      for (const auto &c : cases)
        if (fio_IsStandardOutput(c.name.c_str()) != c.is)
          std::fprintf(stderr, "wrong for %s\n", c.name.c_str());
      std::printf("before\n");
      if (fio_MessagesOffStdout({file + ".other", ""}) != 0)
        std::fprintf(stderr, "no output is stdout\n");
      if (fio_MessagesOffStdout({"", s.file("to1")}) != (kind == kNull ? 0 : 1))
        std::fprintf(stderr, "to1 is stdout\n");
      std::printf("message\n");
      std::fflush(stdout);
      FILE *out = std::fopen(s.file("to1").c_str(), "a");
      std::fputs("the file", out);
      std::fclose(out);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kind == kNull ? "" : "message\n");
    if (kind != kNull) {
      EXPECT_EQ(kind == kFile ? kqtest::readText(file) : r.out, "before\nthe file");
    }
  }
}

// A set takes over a written output and its temporary file: renamed with
// the set, or removed with it.
TEST(fioOutput, SetsAdoptWrittenOutputsAndOtherSets) {
  Scratch s;
  const std::string a = s.write("a.json", "old a"), b = s.file("b.bval");
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    FioOutputSet set, inner;
    {
      FioOutput out(a.c_str());
      std::ofstream(out.name(), std::ios::binary) << "new a";
      set.adopt(out);
      EXPECT_EQ(out.commit(), -1); // nothing left to commit
    }
    std::ofstream(inner.add(b), std::ios::binary) << "new b";
    set.adopt(inner);
    EXPECT_EQ(inner.commit(), 0);           // empty now
    EXPECT_EQ(listDir(s.dir()).size(), 3u); // the two temporary files beside a.json
    if (commit) {
      EXPECT_EQ(set.commit(), 0);
    } else {
      set.abort();
    }
    EXPECT_EQ(kqtest::readText(a), commit ? "new a" : "old a");
    EXPECT_EQ(listDir(s.dir()), commit ? (std::vector<std::string>{"a.json", "b.bval"})
                                       : std::vector<std::string>{"a.json"});
  }
}

// The temporary-file step for a writer's own file: watched from before it
// exists (a signal removes it), refused when the name is taken.
TEST(fioOutput, TempCreateWatchesANewFile) {
  Scratch s;
  const std::string name = s.file("own.raw");
  const kqtest::ChildResult r = kqtest::runChild([&] {
    const int fd = fio_TempCreate(name.c_str());
    if (fd < 0 || write(fd, "data", 4) != 4)
      _exit(3);
    if (fio_TempCreate(name.c_str()) != -1 || errno != EEXIST)
      _exit(4);
    raise(SIGTERM);
    _exit(5);
  });
  EXPECT_TRUE(r.signaled) << r.status;
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(listDir(s.dir()).empty());
}

TEST(fio, SameFileByDeviceAndInode) {
  Scratch s;
  const std::string a = s.write("a.qvz", "a"), b = s.write("b.qvz", "b");
  ASSERT_EQ(link(a.c_str(), s.file("hard.qvz").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), s.file("soft.qvz").c_str()), 0);
  ASSERT_EQ(mkdir(s.file("d").c_str(), 0777), 0);
  const struct {
    std::string x, y;
    int same;
  } cases[] = {
      {a, a, 1},
      {a, s.file("hard.qvz"), 1},
      {s.file("soft.qvz"), a, 1},
      {a, s.dir() + "/./d/../a.qvz", 1},
      {s.file("d"), s.file("d/"), 1},
      {a, b, 0},
      {a, s.file("missing.qvz"), 0},
      {s.file("missing.qvz"), s.file("missing.qvz"), 0},
      {a, "", 0},
      {"/dev/null", "/dev/null", 0}, // a device may stand for input and output at once
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x + " | " + c.y);
    errno = EINTR;
    EXPECT_EQ(fio_SameFile(c.x.c_str(), c.y.c_str()), c.same);
    EXPECT_EQ(errno, EINTR);
  }
  EXPECT_EQ(fio_SameFile(nullptr, a.c_str()), 0);
}

namespace {

const std::string kProbe = std::string(KQ_TEST_BIN_DIR) + "/output_signal_probe";

std::vector<std::string> temporaries(const std::string &dir) {
  std::vector<std::string> kq;
  for (const std::string &n : listDir(dir))
    if (n.rfind(".kq", 0) == 0) kq.push_back(n);
  return kq;
}

} // namespace

// A process ended by SIGINT, SIGTERM or SIGHUP while it writes leaves none of
// its temporary files (single files, sets, stand-ins for devices, files of
// its own) and still ends by the signal; a program that ignores the signal
// or handles it itself keeps its way.
TEST(fioOutput, TemporariesGoWhenASignalEndsTheProcess) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    for (const char *mode : {"default", "ignore", "handler"}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " " + mode);
      Scratch s;
      const kqtest::ChildResult r = kqtest::runProgram(
          kProbe, {"outputs", s.dir(), std::to_string(sig), mode}, {{"KQ_TMPDIR", s.dir().c_str()}});
      if (std::string(mode) == "default") {
        EXPECT_TRUE(r.signaled) << r.out << r.err;
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(listDir(s.dir()), std::vector<std::string>{}) << r.err;
      } else {
        // 4 files, 4 sets of 50, the stand-in and the probe's own file.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("kept 206") + (std::string(mode) == "handler" ? " handled" : "") + "\n");
        EXPECT_EQ(listDir(s.dir()), std::vector<std::string>{});  // dropped at the normal end
      }
    }
}

// The signal arrives while four threads go on making, writing, committing
// and dropping temporary files, and is handled on the main thread or on one
// of the writers (caught between the steps of its own outputs): the process
// ends by the signal and none of the temporary files is left, whatever
// moment of whichever write it met.
TEST(fioOutput, TemporariesGoWhenASignalArrivesWhileThreadsWrite) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    for (const char *target : {"main", "writer"})
      for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(std::string(strsignal(sig)) + " to " + target + ", round " + std::to_string(round));
        Scratch s;
        const kqtest::ChildResult r = kqtest::runProgram(
            kProbe, {"racing", s.dir(), std::to_string(sig), target}, {{"KQ_TMPDIR", s.dir().c_str()}});
        EXPECT_TRUE(r.signaled) << r.out;
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(temporaries(s.dir()), std::vector<std::string>{});
      }
}

// A thread that blocks the signal cannot be stopped: the handler gives up
// waiting for it, removes the files and the process still ends by the
// signal.
TEST(fioOutput, ASignalBlockedOnAThreadStillEndsTheProcessWithoutTemporaries) {
  Scratch s;
  const kqtest::ChildResult r =
      kqtest::runProgram(kProbe, {"blocked", s.dir(), std::to_string(SIGTERM)}, {{"KQ_TMPDIR", s.dir().c_str()}});
  EXPECT_TRUE(r.signaled) << r.out << r.err;
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(listDir(s.dir()), std::vector<std::string>{});
}

// SIGTERM in the middle of a large .nii.gz write: the writer is stopped
// while its temporary file is there, then ended; nothing of it is left and
// the file of an earlier write of the name is whole.
TEST(fioOutput, TerminatedNiftiWriteLeavesNoTemporary) {
  Scratch s;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(kProbe.c_str(), kProbe.c_str(), "nii", s.dir().c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Stopped once it is seen writing and again until the temporary file is
  // there while it stands still (an earlier write may end in between).
  bool caught = false;
  while (!caught) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the writer ended on its own";
    if (temporaries(s.dir()).empty()) {
      usleep(1000);
      continue;
    }
    kill(pid, SIGSTOP);
    ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(st));
    caught = !temporaries(s.dir()).empty();
    if (!caught) kill(pid, SIGCONT);
  }
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(temporaries(s.dir()), std::vector<std::string>{});
  const std::vector<std::string> left = listDir(s.dir());
  ASSERT_LE(left.size(), 1u);
  if (left.empty()) return;  // stopped in its first write
  MRI *earlier = MRIread(s.file("big.nii.gz").c_str());
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->width * earlier->height * earlier->depth * earlier->nframes, 96 * 80 * 64 * 2);
  MRIfree(&earlier);
}

TEST(fio, ResolvedNamesFollowLinksAndFoldDots) {
  Scratch s;
  char real[4096];
  ASSERT_NE(realpath(s.dir().c_str(), real), nullptr);
  const std::string r(real);
  ASSERT_EQ(mkdir(s.file("d").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(s.file("d/e").c_str(), 0777), 0);
  ASSERT_EQ(symlink("d/e", s.file("toE").c_str()), 0);            // relative target
  ASSERT_EQ(symlink(s.file("new.qvz").c_str(), s.file("ahead").c_str()), 0);  // not written yet
  ASSERT_EQ(symlink("../ahead", s.file("d/up").c_str()), 0);        // a link to a link
  ASSERT_EQ(symlink("loop", s.file("loop").c_str()), 0);
  const struct {
    std::string path, resolved;
  } cases[] = {
      {s.file("d/./e//x.nii"), r + "/d/e/x.nii"},
      {s.file("d/e/../../d/x"), r + "/d/x"},
      {s.file("toE/x.nii"), r + "/d/e/x.nii"},
      {s.file("toE/../x"), r + "/d/x"},  // ".." leaves the link's target
      {s.file("ahead"), r + "/new.qvz"},
      {s.file("d/up"), r + "/new.qvz"},
      {s.file("missing/../x"), r + "/x"},
      {s.file("loop"), r + "/loop"},  // a loop ends as a name
      {"/", "/"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    errno = EINTR;
    EXPECT_EQ(fio_ResolvedName(c.path), c.resolved);
    EXPECT_EQ(errno, EINTR);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(s.file("d").c_str()), 0);
  const std::string relative = fio_ResolvedName("e/../x");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(relative, r + "/d/x");
}

// Sets meet when a file of one is a file of the other: by resolved name
// (for files not written yet too) or by device and inode; a numbered series
// holds every name of its pattern. Devices never count.
TEST(fio, FileSetsMeetOnAnySharedFile) {
  Scratch s;
  const std::string a = s.write("a.img", "a"), b = s.write("a.hdr", "b");
  ASSERT_EQ(link(a.c_str(), s.file("hard.img").c_str()), 0);
  ASSERT_EQ(symlink(b.c_str(), s.file("soft").c_str()), 0);
  ASSERT_EQ(symlink(s.file("later.qvz").c_str(), s.file("ahead").c_str()), 0);
  ASSERT_EQ(mkdir(s.file("cor").c_str(), 0777), 0);
  ASSERT_EQ(symlink(s.file("cor").c_str(), s.file("corlink").c_str()), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), s.file("out").c_str()), 0);
  struct Set {
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> series;
    FioFileSet make() const {
      FioFileSet f;
      for (const std::string &n : files) f.add(n);
      for (const auto &p : series) f.addNumbered(p.first, p.second);
      return f;
    }
  };
  const Set pair{{a, b}, {}};
  const struct {
    const char *what;
    Set x, y;
    bool meet;
  } cases[] = {
      {"the other file of a pair", pair, {{b}, {}}, true},
      {"a hard link", pair, {{s.file("hard.img")}, {}}, true},
      {"a symbolic link", pair, {{s.file("soft")}, {}}, true},
      {"another spelling", pair, {{s.dir() + "/cor/../a.hdr"}, {}}, true},
      {"neither file", pair, {{s.file("a.mat")}, {}}, false},
      {"a name not written yet", {{s.file("later.qvz")}, {}}, {{s.file("./later.qvz")}, {}}, true},
      {"a link to a file not written yet", {{s.file("later.qvz")}, {}}, {{s.file("ahead")}, {}}, true},
      {"a slice of a folder", {{}, {{s.file("cor/COR-"), ""}}}, {{s.file("corlink/COR-017")}, {}}, true},
      {"the folder's info file", {{}, {{s.file("cor/COR-"), ""}}}, {{s.file("cor/COR-.info")}, {}}, false},
      {"no number", {{}, {{s.file("b_"), ".hdr"}}}, {{s.file("b_x.hdr")}, {}}, false},
      {"another folder", {{}, {{s.file("b_"), ".hdr"}}}, {{s.file("cor/b_001.hdr")}, {}}, false},
      {"two series of one stem", {{}, {{s.file("b_"), ".hdr"}}}, {{}, {{s.file("corlink/../b_"), ".hdr"}}}, true},
      {"series of a longer stem", {{}, {{s.file("p"), ".img"}}}, {{}, {{s.file("p0"), ".img"}}}, true},
      {"series of another stem", {{}, {{s.file("p"), ".img"}}}, {{}, {{s.file("px"), ".img"}}}, false},
      {"series of another end", {{}, {{s.file("b_"), ".bshort"}}}, {{}, {{s.file("b_"), ".bfloat"}}}, false},
      {"a device", {{"/dev/null"}, {}}, {{"/dev/null"}, {}}, false},
      {"a descriptor", {{s.file("out")}, {}}, {{s.file("out")}, {}}, false},
      {"nothing", {{}, {}}, pair, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const FioFileSet x = c.x.make(), y = c.y.make();
    EXPECT_EQ(x.meets(y), c.meet);
    EXPECT_EQ(y.meets(x), c.meet);
  }
  FioFileSet none;
  none.add("");
  EXPECT_TRUE(none.empty());
  close(fds[0]);
  close(fds[1]);
}
