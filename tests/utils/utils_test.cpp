/*
 * Checks text, file-name, temporary-file, random-number, arctangent, progress and coordinate
 * helpers against literal expectations or standard library results. Environment variables, the
 * random generator, errno and the progress hooks belong to the whole process, so a test that
 * depends on one of them sets it first, and several put it back afterwards. Calls that end the
 * process, or that must be the first use of something, run in a death-test child. The child
 * reports through its exit status, its stderr or a file whose name it inherits in the environment.
 */
#include "utils.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <glob.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Lets unique_ptr release C-style allocations with free; the default delete would be undefined
// behaviour for memory that came from malloc.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of p and frees it on return, so a test can compare an allocated result in one
// expression. Null becomes "(null)", because building a std::string from a null pointer is
// undefined.
std::string str(char *p) {
  Text t(p);
  return t ? std::string(t.get()) : std::string("(null)");
}

// A stream over the given bytes (an anonymous temporary file).
FILE *streamOf(const std::string &bytes) {
  // The system removes this file when the stream is closed, so callers need only fclose.
  FILE *fp = std::tmpfile();
  if (!fp)
    return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  // Moves back to the first byte; a stream opened for update also needs a repositioning call
  // between writing and reading.
  std::rewind(fp);
  return fp;
}

// Every line fgetl returns for the given text, with the given buffer size.
std::vector<std::string> allLines(const std::string &text, int size) {
  std::vector<std::string> lines;
  FILE *fp = streamOf(text);
  if (!fp)
    return lines;
  // Sixteen guard bytes of 0x55 follow the size that fgetl is told about. They are compared after
  // the loop, so a write past the stated size shows up even though it stays inside the vector.
  std::vector<char> buf(static_cast<size_t>(size) + 16, '\x55');
  while (char *p = fgetl(buf.data(), size, fp)) {
    // The line lies inside the first size bytes of the buffer.
    EXPECT_GE(p, buf.data());
    EXPECT_LT(p, buf.data() + size);
    lines.emplace_back(p);
  }
  for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i)
    EXPECT_EQ(buf[i], '\x55');
  std::fclose(fp);
  return lines;
}

} // namespace

TEST(utils, FgetlSkipsBlankAndCommentLines) {
  const std::string text = "  # a comment\n"
                           "\n"
                           "  \t\n"
                           "  x 1 # c\n"
                           "x\n"
                           "x\r\n"
                           "last";
  // Leading blanks go, but the blank before "#" stays in "x 1 ". A carriage return counts as part
  // of the line, and the last line is returned although no newline ends it.
  const std::vector<std::string> expected = {"x 1 ", "x", "x\r", "last"};
  EXPECT_EQ(allLines(text, 1024), expected);
}

// In the second call a size of 3 leaves two characters a piece: "ab", then three pieces of two
// blanks, then the bare newline, then "cd". Only the first and last of these hold text.
TEST(utils, FgetlLongLineComesInPieces) {
  // Buffer of 5: at most 4 characters a piece, each piece a line of its own.
  EXPECT_EQ(allLines("abcdefghij\n#x\nk\n", 5),
            (std::vector<std::string>{"abcd", "efgh", "ij", "k"}));
  // A piece that is only blanks is skipped like a blank line.
  EXPECT_EQ(allLines("ab      \ncd\n", 3), (std::vector<std::string>{"ab", "cd"}));
}

TEST(utils, FgetlEndOfFileAndTinyBuffers) {
  EXPECT_TRUE(allLines("", 100).empty());
  EXPECT_TRUE(allLines("# only\n   \n", 100).empty());
  FILE *fp = streamOf("x\n");
  ASSERT_NE(fp, nullptr);
  char buf[4];
  EXPECT_EQ(fgetl(buf, 1, fp), nullptr); // no room for any character
  EXPECT_EQ(fgetl(buf, 0, fp), nullptr);
  // The two refused calls must not have consumed any input, so the "x" is still the next line.
  EXPECT_STREQ(fgetl(buf, 4, fp), "x");
  std::fclose(fp);
}

TEST(utils, CountItemsInString) {
  // Splitting on white space alone would give 3 and 1 for the last two rows. The expected 2 and 0
  // record how a newline inside the text and a leading carriage return affect the count.
  const struct {
    const char *text;
    int count;
  } cases[] = {{"", 0},       {"a\tb", 2},       {" \n", 0},    {"a b\n", 2},
               {"a b \n", 2}, {"  a  b  c ", 3}, {"a\nb c", 2}, {"\r x", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CountItemsInString(c.text), c.count);
  }
}

TEST(utils, GetNthItemFromString) {
  EXPECT_EQ(str(GetNthItemFromString("a b c", 1)), "b");
  // Items are numbered from 0, and a negative number asks for the last item; -7 shows that its
  // size need not fit the item count.
  EXPECT_EQ(str(GetNthItemFromString("a b c", -7)), "c");
  EXPECT_EQ(str(GetNthItemFromString(" \ta\n\vb\r\fc ", 0)), "a");
  // Vertical tab, carriage return and form feed separate items too, so this text holds exactly a,
  // b and c.
  EXPECT_EQ(str(GetNthItemFromString(" \ta\n\vb\r\fc ", 2)), "c");

  testing::internal::CaptureStderr();
  EXPECT_EQ(GetNthItemFromString("a b c", 3), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: asking for item 3, but 3 items in string\n");
  testing::internal::CaptureStderr();
  // The message names -1 rather than -2: a negative request is turned into count - 1 before the
  // range check, and with 0 items that is -1.
  EXPECT_EQ(GetNthItemFromString("", -2), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: asking for item -1, but 0 items in string\n");
}

TEST(utils, TextCopiesAndCase) {
  EXPECT_EQ(str(strcpyalloc("")), "");
  EXPECT_EQ(str(strcpyalloc("vol.qvz")), "vol.qvz");
  // Blanks are removed inside the text as well as at its ends, for all six white-space characters
  // used here.
  EXPECT_EQ(str(deblank(" a\tb\nc\vd\fe\rf g ")), "abcdefg");
  EXPECT_EQ(str(deblank(" \t ")), "");

  // A writable array, since the case functions change the text in place. The digit, dot and hyphen
  // must come through unchanged.
  char t[] = "Lh.White-2";
  EXPECT_STREQ(StrUpper(t), "LH.WHITE-2");
  EXPECT_STREQ(StrLower(t), "lh.white-2");
  // Returns a status instead of the text, so the buffer is checked separately on the next line.
  EXPECT_EQ(str_toupper(t), 0);
  EXPECT_STREQ(t, "LH.WHITE-2");
}

// Just the sign of a nonzero result is checked. A text that is a prefix of the other sorts first,
// as "ab" before "abc".
TEST(utils, Stricmp) {
  EXPECT_EQ(stricmp("Nifti", "NIFTI"), 0);
  EXPECT_LT(stricmp("abc", "ABD"), 0);
  EXPECT_GT(stricmp("abd", "ABC"), 0);
  EXPECT_LT(stricmp("ab", "abc"), 0);
  EXPECT_GT(stricmp("abc", "AB"), 0);
  // Texts longer than any fixed buffer are compared whole.
  std::string a(5000, 'x'), b(5000, 'X');
  EXPECT_EQ(stricmp(a.c_str(), b.c_str()), 0);
  // The two texts now differ in their last character alone, at index 4999, so a comparison that
  // stopped earlier would still report them equal.
  b.back() = 'Y';
  EXPECT_LT(stricmp(a.c_str(), b.c_str()), 0);
}

TEST(utils, FileNamePathExtensionOnly) {
  // A name without a slash has the path ".", while a file directly below the root gives an empty
  // path, not "/". The extension is whatever follows the last dot of the whole text, even a dot in
  // a directory name: "d.x/f" gives "x/f". FileNameOnly also drops a suffix that starts with "#"
  // or "@".
  char out[1024];
  EXPECT_STREQ(FileNamePath("vol.qvz", out), ".");
  EXPECT_STREQ(FileNamePath("/d/e/vol.qvz", out), "/d/e");
  EXPECT_STREQ(FileNamePath("/vol.qvz", out), "");
  EXPECT_STREQ(FileNamePath("d/", out), "d");

  EXPECT_STREQ(FileNameExtension("vol.nii.gz", out), "gz");
  EXPECT_STREQ(FileNameExtension("vol", out), "");
  EXPECT_STREQ(FileNameExtension("d.x/f", out), "x/f");
  EXPECT_STREQ(FileNameExtension(".qvz", out), "qvz");

  EXPECT_STREQ(FileNameOnly("/d/vol.qvz#3", out), "vol.qvz");
  EXPECT_STREQ(FileNameOnly("/d/vol.qvz@qvz#0:2", out), "vol.qvz");
  EXPECT_STREQ(FileNameOnly("vol.nii.gz", out), "vol.nii.gz");
  EXPECT_STREQ(FileNameOnly("d/", out), "");
  EXPECT_EQ(FileNameOnly("d/x", nullptr), nullptr);

  // The output may be the input buffer.
  char same[1024] = "/a/b/c.qvz#1";
  EXPECT_STREQ(FileNameOnly(same, same), "c.qvz");
  std::strcpy(same, "a.b/c.tar.gz");
  EXPECT_STREQ(FileNameExtension(same, same), "gz");
  std::strcpy(same, "/x/y/z");
  EXPECT_STREQ(FileNamePath(same, same), "/x/y");
}

TEST(utils, FileNameExtensionLongName) {
  // Longer than a 1024-character buffer: must not overflow anything.
  std::string name(3000, 'n');
  name += ".ext";
  // Room for the whole name and its terminator, so the output buffer sets no limit of its own.
  std::vector<char> out(name.size() + 1);
  EXPECT_STREQ(FileNameExtension(name.c_str(), out.data()), "ext");
}

TEST(utils, FileNameFromWildcard) {
  // mkdtemp overwrites the X characters with the name it chose, so this has to be a writable
  // array.
  char tmpl[] = "/tmp/utils_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // "b.qvz" is created before "a.qvz", so getting "a.qvz" for "*.qvz" shows sorting and not
  // creation order.
  for (const char *n : {"b.qvz", "a.qvz", "c.nii"}) {
    FILE *fp = std::fopen((dir + "/" + n).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
  }
  const struct {
    std::string name, expected;
  } cases[] = {
      {dir + "/*.qvz", dir + "/a.qvz"}, // sorted, first match
      {dir + "/?.n*", dir + "/c.nii"},  // "?" takes part once "*" is there
      {dir + "/[b]*", dir + "/b.qvz"},  {dir + "/*.qvx", dir + "/*.qvx"}, // no match: name kept
      {dir + "/?.qvz", dir + "/?.qvz"},                                   // no "*": never expanded
      {dir + "/a.qvz", dir + "/a.qvz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char out[PATH_MAX];
    EXPECT_STREQ(FileNameFromWildcard(c.name.c_str(), out), c.expected.c_str());
    // Runs each case a second time with input and output in one buffer, where the result replaces
    // the pattern it was computed from.
    char same[PATH_MAX];
    std::strcpy(same, c.name.c_str());
    EXPECT_STREQ(FileNameFromWildcard(same, same), c.expected.c_str());
  }
  // The files have to go first, since rmdir removes only an empty directory.
  for (const char *n : {"b.qvz", "a.qvz", "c.nii"})
    unlink((dir + "/" + n).c_str());
  rmdir(dir.c_str());
}

// A match longer than PATH_MAX (made below a chain of long directory names
// through *at calls) is not copied over the caller's buffer.
TEST(utils, FileNameFromWildcardLeavesOverlongMatch) {
  char tmpl[] = "/tmp/utils_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string longName(250, 'd');
  // Each level adds 251 characters, a slash and 250 letters. With a PATH_MAX of 4096 and the
  // 22-character template this is 4074 / 251 = 16 levels, so the deepest directory has a path of
  // 4038 characters, still short enough to open by name. The file below it brings the path to
  // 4289, over the limit.
  const int levels = (PATH_MAX - static_cast<int>(std::strlen(tmpl))) / 251;
  // Holds one open descriptor per level, fds[0] being the temporary directory. Creation and
  // removal go through the parent's descriptor, so no call here needs the overlong path.
  std::vector<int> fds{open(tmpl, O_RDONLY | O_DIRECTORY)};
  ASSERT_GE(fds.back(), 0);
  std::string pattern = tmpl;
  for (int i = 0; i < levels; i++) {
    ASSERT_EQ(mkdirat(fds.back(), longName.c_str(), 0700), 0);
    fds.push_back(openat(fds.back(), longName.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
    pattern += "/*";
  }
  const int file = openat(fds.back(), longName.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  close(file);
  pattern += "/*";
  // Confirms with glob itself that the pattern has one match and that it is too long. Otherwise
  // the final expectation could also pass because nothing matched.
  glob_t g{};
  ASSERT_EQ(glob(pattern.c_str(), 0, nullptr, &g), 0);
  ASSERT_EQ(g.gl_pathc, 1u);
  EXPECT_GE(std::strlen(g.gl_pathv[0]), static_cast<size_t>(PATH_MAX));
  globfree(&g);
  char out[PATH_MAX];
  // The result is the pattern itself, the same answer as for a pattern without a match.
  EXPECT_STREQ(FileNameFromWildcard(pattern.c_str(), out), pattern.c_str());

  unlinkat(fds.back(), longName.c_str(), 0);
  // Works from the deepest level upwards, because a directory must be empty before its parent's
  // descriptor can remove it. Stopping at i = 1 keeps i - 1 valid and leaves fds[0] to be closed
  // separately.
  for (size_t i = fds.size() - 1; i > 0; i--) {
    close(fds[i]);
    unlinkat(fds[i - 1], longName.c_str(), AT_REMOVEDIR);
  }
  close(fds[0]);
  rmdir(tmpl);
}

TEST(utils, FileExistsRestoresErrno) {
  errno = 0;
  EXPECT_EQ(FileExists("/nonexistent/dir/file.qvz"), 0);
  EXPECT_EQ(errno, 0);
  // A failed lookup would normally leave its own error code behind. Trying both 0 and EINTR shows
  // that the previous value is put back, not merely cleared.
  errno = EINTR;
  EXPECT_EQ(FileExists("/nonexistent/dir/file.qvz"), 0);
  EXPECT_EQ(errno, EINTR);
  errno = 0;
  EXPECT_EQ(FileExists("/proc/self/status"), 1);
}

TEST(utils, FloatClassification) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The infinity test gives the sign, 1 or -1, rather than a plain yes. Denormals and both zeros
  // count as finite, and a NaN is neither finite nor infinite, whatever its sign bit.
  const struct {
    float v;
    int isinf, isnan, finite;
  } cases[] = {{inf, 1, 0, 0},  {-inf, -1, 0, 0}, {nan, 0, 1, 0},  {-nan, 0, 1, 0},
               {big, 0, 0, 1},  {-big, 0, 0, 1},  {0.0f, 0, 0, 1}, {-0.0f, 0, 0, 1},
               {tiny, 0, 0, 1}, {1.5f, 0, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(devIsinf(c.v), c.isinf);
    EXPECT_EQ(devIsnan(c.v), c.isnan);
    EXPECT_EQ(devFinite(c.v), c.finite);
  }
}

TEST(utils, CompareFloatsSortsIncreasing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN on either side compares as 0. Such answers form no consistent order for qsort, and the
  // list sorted below contains no NaN.
  const struct {
    float a, b;
    int expected;
  } cases[] = {{1, 2, -1}, {2, 1, 1}, {2, 2, 0}, {nan, 1, 0}, {1, nan, 0}, {-0.0f, 0.0f, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(compareFloats(&c.a, &c.b), c.expected);
  }
  std::vector<float> v = {3, -1, 2.5f, 0, -7, 100};
  std::qsort(v.data(), v.size(), sizeof(float), compareFloats);
  EXPECT_EQ(v, (std::vector<float>{-7, -1, 0, 2.5f, 3, 100}));
}

// --- Temporary files -----------------------------------------------------------

namespace {

// The position in this list ties each variable to its entry in saved_, so saving and restoring
// must walk it in the same order.
const char *const kTempVars[] = {"KQ_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"};

// Clears the temporary-directory variables for a test and restores them.
class TempEnv {
public:
  // Each old value is copied into a string before unsetenv, since the pointer from getenv need not
  // stay valid once the environment changes. The flag tells a variable that was set to an empty
  // text from one that was not set.
  TempEnv() {
    for (const char *v : kTempVars) {
      const char *old = std::getenv(v);
      saved_.emplace_back(old ? old : "", old != nullptr);
      unsetenv(v);
    }
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so later tests
  // see the original environment.
  ~TempEnv() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].second)
        setenv(kTempVars[i], saved_[i].first.c_str(), 1);
      else
        unsetenv(kTempVars[i]);
    }
  }

private:
  std::vector<std::pair<std::string, bool>> saved_;
};

// Returns an empty string when no directory could be made, which callers check before use. The
// caller also removes the directory.
std::string newDir() {
  char tmpl[] = "/tmp/utils_test.XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

} // namespace

TEST(utils, TempDirPrefersEarlierVariables) {
  TempEnv env;
  const std::string a = newDir(), b = newDir();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  setenv("KQ_TMPDIR", a.c_str(), 1);
  setenv("TMPDIR", b.c_str(), 1);
  EXPECT_EQ(getBaseTempDir(), a);
  // A missing or empty earlier value passes on to the next variable.
  setenv("KQ_TMPDIR", "/nonexistent/kq", 1);
  EXPECT_EQ(getBaseTempDir(), b);
  setenv("KQ_TMPDIR", "", 1);
  unsetenv("TMPDIR");
  // KQ_TMPDIR is empty and TMPDIR, like TMP, is unset, so the search has to run on to TEMP.
  setenv("TEMP", a.c_str(), 1);
  EXPECT_EQ(getBaseTempDir(), a);
  // No probe files are left behind.
  EXPECT_EQ(rmdir(a.c_str()), 0);
  EXPECT_EQ(rmdir(b.c_str()), 0);
}

TEST(utils, TempDirFallsBackToTmp) {
  TempEnv env;
  EXPECT_EQ(getBaseTempDir(), "/tmp");
  setenv("KQ_TMPDIR", "/nonexistent/kq", 1);
  EXPECT_EQ(getBaseTempDir(), "/tmp");
  // An empty TEMPDIR counts as not set and still leads to /tmp, unlike an unusable one, which ends
  // the process.
  setenv("TEMPDIR", "", 1);
  EXPECT_EQ(getBaseTempDir(), "/tmp");
}

TEST(utils, TempDirUnusableTempdirEndsTheProcess) {
  TempEnv env;
  // TEMPDIR is treated more strictly than KQ_TMPDIR: an unusable directory there is fatal instead
  // of being passed over. EXPECT_EXIT runs the call in a child process, so the exit does not end
  // the test program.
  setenv("TEMPDIR", "/nonexistent/tempdir", 1);
  EXPECT_EXIT(getBaseTempDir(), ::testing::ExitedWithCode(1),
              "^error: Can not write to temporary directory /nonexistent/tempdir\n$");
  // A regular file is no directory either.
  setenv("TEMPDIR", "/proc/self/status", 1);
  EXPECT_EXIT(makeTempFile(".qvz"), ::testing::ExitedWithCode(1),
              "Can not write to temporary directory /proc/self/status");
}

TEST(utils, MakeTempFileNamesANewEmptyFile) {
  TempEnv env;
  const std::string dir = newDir();
  ASSERT_FALSE(dir.empty());
  setenv("KQ_TMPDIR", dir.c_str(), 1);
  const struct { std::string suffix; } cases[] = {{".qvz"}, {""}, {".nii.gz"}};
  std::vector<std::string> made;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string path = makeTempFile(c.suffix);
    const std::string head = dir + "/tmp.";
    // The name is the directory, "/tmp.", six generated characters and the suffix. For ".qvz" that
    // makes the length dir + 5 + 6 + 4.
    ASSERT_EQ(path.size(), head.size() + 6 + c.suffix.size());
    EXPECT_EQ(path.compare(0, head.size(), head), 0);
    EXPECT_EQ(path.substr(head.size() + 6), c.suffix);
    // The placeholder must have been replaced by generated characters.
    EXPECT_NE(path.substr(head.size(), 6), "XXXXXX");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    made.push_back(path);
  }
  EXPECT_NE(made[0], made[1]);
  for (const auto &p : made)
    EXPECT_EQ(unlink(p.c_str()), 0);
  // Succeeds only if the directory is empty, so each call made just the one file it named.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

TEST(utils, MakeTempFileFailureEndsTheProcess) {
  TempEnv env;
  const std::string dir = newDir();
  ASSERT_FALSE(dir.empty());
  setenv("KQ_TMPDIR", dir.c_str(), 1);
  // The generated name is no directory, so nothing can be created below it.
  EXPECT_EXIT(makeTempFile("/x.qvz"), ::testing::ExitedWithCode(1),
              "^error: Could not create temporary file in " + dir + "\n$");
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

TEST(utils, DirectoryTestsAndEnvironment) {
  EXPECT_TRUE(directoryExists("/tmp"));
  EXPECT_FALSE(directoryExists("/proc/self/status"));
  EXPECT_FALSE(directoryExists("/nonexistent"));
  EXPECT_TRUE(directoryIsWritable("/tmp"));
  EXPECT_FALSE(directoryIsWritable("/nonexistent"));
  EXPECT_FALSE(directoryIsWritable("/proc/self")); // exists, but no file can be made there

  setenv("KQ_UTILS_TEST_VAR", "a value", 1);
  // A variable that is not set reads as an empty string, so this function alone cannot tell it
  // from one set to nothing.
  EXPECT_EQ(getEnvironVar("KQ_UTILS_TEST_VAR"), "a value");
  unsetenv("KQ_UTILS_TEST_VAR");
  EXPECT_EQ(getEnvironVar("KQ_UTILS_TEST_VAR"), "");
}

// --- Random numbers --------------------------------------------------------------
// The generator's state is process-wide, so tests that need a process where
// nothing has been drawn yet run in a freshly started copy of this program.

namespace {

// Bit patterns of n draws, as decimal integers (safe inside a regex).
std::string draws(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // The value's bits are printed instead of its decimal form, so two sequences compare equal
    // only when each draw is identical, with no rounding hidden by formatting.
    const double d = randomNumber(0.0, 1.0);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    s += std::to_string(bits) + " ";
  }
  return s;
}

// In this style gtest starts the program again for a death test and runs the test up to that
// statement, instead of continuing from a fork of the current process. The child therefore has
// none of the draws or first uses of earlier tests. Call it before the EXPECT_EXIT it is meant
// for.
void freshProcess() { ::testing::GTEST_FLAG(death_test_style) = "threadsafe"; }

} // namespace

TEST(utils, SetRandomSeedRepeats) {
  setRandomSeed(5);
  const std::string first = draws(10);
  // Moves the generator on, so the match below can come only from seeding again.
  draws(3);
  setRandomSeed(5); // the same seed again: the same state again
  EXPECT_EQ(draws(10), first);
  setRandomSeed(6);
  EXPECT_NE(draws(10), first);
  setRandomSeed(5);
  EXPECT_EQ(draws(10), first);

  // The C library's generators are seeded too.
  setRandomSeed(11);
  const int r1 = std::rand();
  const long r2 = random();
  setRandomSeed(11);
  EXPECT_EQ(std::rand(), r1);
  EXPECT_EQ(random(), r2);
}

// A file shared by a test and the fresh copy of the program it starts: the
// copy inherits the environment, so it finds the same name.
static std::string childOutputPath() {
  // True in the child, and on later calls in the parent, so both sides get one name and no second
  // file is created.
  if (const char *p = std::getenv("KQ_UTILS_TEST_OUT"))
    return p;
  char tmpl[] = "/tmp/utils_test_out.XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0)
    close(fd);
  // Must happen before the child starts, because the environment is how the name reaches it.
  setenv("KQ_UTILS_TEST_OUT", tmpl, 1);
  return tmpl;
}

// In a process where nothing was drawn yet: KORTIQ_SEED=5 announces itself
// and writes the draws it gives to the shared file.
static void drawWithKortiqSeed() {
  // Set before the first draw of this process, which is when the seed is looked up.
  setenv("KORTIQ_SEED", "5", 1);
  testing::internal::CaptureStdout();
  const std::string got = draws(8);
  const std::string out = testing::internal::GetCapturedStdout();
  FILE *fp = std::fopen(childOutputPath().c_str(), "w");
  if (fp) {
    // The announcement and the draws are joined by a bar, so the parent can check both in one
    // comparison.
    std::fprintf(fp, "%s|%s", out.c_str(), got.c_str());
    std::fclose(fp);
  }
  std::exit(0);
}

TEST(utils, KortiqSeedEqualsSetRandomSeed) {
  freshProcess();
  // Called before EXPECT_EXIT so that the variable is already exported when the child is started.
  const std::string path = childOutputPath();
  EXPECT_EXIT(drawWithKortiqSeed(), ::testing::ExitedWithCode(0), "");
  const std::string child = kqtest::readText(path);
  unlink(path.c_str());
  // A repeated run then creates a new file instead of reusing the name just removed.
  unsetenv("KQ_UTILS_TEST_OUT");
  // Seeding the parent with 5 must reproduce the child's eight draws, which shows that the
  // variable and the function lead to the same state.
  setRandomSeed(5);
  EXPECT_EQ(child, "Setting seed for random number genererator to 5\n|" + draws(8));
}

// Covers two kinds of bad value: text without digits, and digits whose value is too large for 64
// bits. The message repeats the value as it was given.
TEST(utils, KortiqSeedThatIsNoNumberEndsTheProcess) {
  freshProcess();
  EXPECT_EXIT(
      {
        setenv("KORTIQ_SEED", "abc", 1);
        randomNumber(0, 1);
      },
      ::testing::ExitedWithCode(252), "KORTIQ_SEED=abc");
  EXPECT_EXIT(
      {
        setenv("KORTIQ_SEED", "99999999999999999999999", 1);
        randomNumber(0, 1);
      },
      ::testing::ExitedWithCode(252), "KORTIQ_SEED=99999999999999999999999");
}

TEST(utils, MissingSeedWarnsOnce) {
  freshProcess();
  // The first draw and the next five are captured separately and printed in brackets. The pattern
  // requires text in the first pair and nothing in the second, so a repeated warning fails the
  // test. Reading a capture also ends it, so the final fprintf reaches the real stderr that the
  // parent examines.
  EXPECT_EXIT(
      {
        unsetenv("KORTIQ_SEED");
        testing::internal::CaptureStderr();
        randomNumber(0, 1);
        const std::string first = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 5; ++i)
          randomNumber(0, 1);
        const std::string later = testing::internal::GetCapturedStderr();
        std::fprintf(stderr, "[%s][%s]", first.c_str(), later.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\[[^/]* supposed to be reproducible but seed not set\n\\]\\[\\]$");
}

TEST(utils, RandomNumberRangeAndOrder) {
  setRandomSeed(1234);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2000; ++i) {
    // The bounds are given in descending order and must still produce values from 1 to 3.
    const double v = randomNumber(3, 1);
    ASSERT_GE(v, 1.0);
    ASSERT_LE(v, 3.0);
    const double w = randomNumber(-5.5, -5.25);
    ASSERT_GE(w, -5.5);
    ASSERT_LE(w, -5.25);
  }
  EXPECT_EQ(randomNumber(2.0, 2.0), 2.0);
  // Once a seed is set, drawing must not produce the missing-seed warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Draws a random number on the second thread of a parallel region.
static void drawOnSecondThread() {
  // Stops the runtime from shrinking the team. With a single thread, the branch for thread 1 would
  // not run and nothing would be tested.
  omp_set_dynamic(0);
#pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 1)
      randomNumber(0, 1);
  }
  // Reached if the draw was accepted; status 0 then fails the expectation of status 1.
  std::exit(0);
}

TEST(utils, OpenRan1OnlyFromTheFirstThread) {
  EXPECT_EXIT(drawOnSecondThread(), ::testing::ExitedWithCode(1),
              "OpenRan1 called from non-0 thread but this is not conducive to reproducible "
              "behavior, nor is this code thread-safe");
}

TEST(utils, ComputePermutation) {
  setRandomSeed(42);
  // With a null array the function allocates the result, and the caller releases it with free.
  int *p = compute_permutation(1000, nullptr);
  ASSERT_NE(p, nullptr);
  std::vector<int> v(p, p + 1000);
  std::free(p);
  // Sorting a copy and finding 0 to 999 in order proves that each index occurs exactly once.
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(sorted[i], i);
  int moved = 0;
  // A random permutation leaves one element in place on average, so about 999 of 1000 should move;
  // 900 leaves a wide margin.
  for (int i = 0; i < 1000; ++i)
    moved += v[i] != i;
  EXPECT_GT(moved, 900);

  // The same seed gives the same permutation, also in a caller's array.
  setRandomSeed(42);
  std::vector<int> again(1000, -1);
  EXPECT_EQ(compute_permutation(1000, again.data()), again.data());
  EXPECT_EQ(again, v);

  // n = 1 draws exactly one number, n = 0 none.
  setRandomSeed(9);
  randomNumber(0, 1);
  // The three draws that follow a single draw from seed 9. After reseeding, the calls with n = 1,
  // 0 and -3 must together use up just one draw for the last comparison to hold.
  const std::string afterOne = draws(3);
  setRandomSeed(9);
  int *one = compute_permutation(1, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one[0], 0);
  std::free(one);
  int *none = compute_permutation(0, nullptr);
  // free accepts null, so this holds whether or not an empty permutation allocates anything.
  std::free(none);
  int untouched = 77;
  // A negative n returns the caller's array and writes nothing to it.
  EXPECT_EQ(compute_permutation(-3, &untouched), &untouched);
  EXPECT_EQ(untouched, 77);
  EXPECT_EQ(draws(3), afterOne);
}

// --- Rounding and the arctangent --------------------------------------------------

TEST(utils, NintRoundsHalvesAwayFromZero) {
  // Halves move away from zero, so 2.5 gives 3 and -2.5 gives -3. Values outside the int range
  // stop at its limits, as 1e12 does, and NaN becomes 0. The lower limit is written as a
  // subtraction because 2147483648 does not fit an int.
  const struct {
    double x;
    int expected;
  } cases[] = {
      {2.5, 3},         {-2.5, -3},  {-0.5, -1}, {0.49, 0},          {0.0, 0},
      {-0.49, 0},       {1.4999, 1}, {-1.5, -2}, {1e12, 2147483647}, {-1e12, -2147483647 - 1},
      {std::nan(""), 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(nint(c.x), c.expected);
  }
}

TEST(utils, FastAtan2fAccuracyAndQuadrants) {
  const double pi = 3.14159265358979323846;
  EXPECT_EQ(fastApproxAtan2f(0, 0), 0.0f);
  EXPECT_NEAR(fastApproxAtan2f(1, 1), pi / 4, 1e-5);
  EXPECT_NEAR(fastApproxAtan2f(0, -1), pi, 1e-6);
  EXPECT_NEAR(fastApproxAtan2f(-1, -1), -3 * pi / 4, 1e-5);
  EXPECT_NEAR(fastApproxAtan2f(1, 0), pi / 2, 1e-6);
  EXPECT_NEAR(fastApproxAtan2f(-1, 0), -pi / 2, 1e-6);
  EXPECT_EQ(fastApproxAtan2f(-0.0f, 1), 0.0f); // negative zero counts as 0 or more
  double worst = 0;
  // The grid has 401 by 401 points, y from -74 to 74 and x from -106 to 106, and includes both
  // axes and the origin.
  for (int i = -200; i <= 200; ++i)
    for (int j = -200; j <= 200; ++j) {
      const float y = i * 0.37f, x = j * 0.53f;
      worst = std::max(worst, std::fabs(fastApproxAtan2f(y, x) - std::atan2(double(y), double(x))));
    }
  // Truncating the ratio to steps of 1/100000 can cost up to 1e-5 radians, as the arctangent's
  // slope is at most 1. The rest allows for float rounding.
  EXPECT_LT(worst, 1.2e-5);
}

// The table entry is chosen by truncation, without interpolation.
TEST(utils, FastAtan2fTableEntries) {
  // The expected table value at index i is the arctangent of i / 100000, rounded to float.
  const auto entry = [](int i) { return static_cast<float>(std::atan2(double(i), 100000.0)); };
  // 1/3 times 100000 is 33333.3, so index 33333 is used. When y exceeds x the ratio is inverted
  // and the angle taken from pi/2; a negative x takes it from pi, and a negative y flips the sign.
  // These are exact comparisons, so the float constants matter to the last bit.
  EXPECT_EQ(fastApproxAtan2f(1, 3), entry(33333));
  EXPECT_EQ(fastApproxAtan2f(3, 1), 1.5707964f - entry(33333));
  EXPECT_EQ(fastApproxAtan2f(-1, 3), -entry(33333));
  EXPECT_EQ(fastApproxAtan2f(1, -3), 3.1415927410125732f - entry(33333));
  EXPECT_EQ(fastApproxAtan2f(-1, -3), entry(33333) - 3.1415927410125732f);
  EXPECT_EQ(fastApproxAtan2f(2, 2), entry(100000));
  // The scaled ratio is about 99999.9, so truncation gives 99999 where rounding would give 100000.
  EXPECT_EQ(fastApproxAtan2f(0.999999f, 1), entry(99999));
}

// Four at once agree with one at a time bit for bit, wherever the arguments
// lie: each quadrant and axis, signed zeros, products beyond the float range,
// denormals, infinities and NaN, in every lane position.
TEST(utils, FastAtan2fFourAtOnceMatchOneAtATime) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<float> values = {0.0f, -0.0f, 1, -1, 3, -3, 0.999999f, big, -big, big / 3, 3e33f, -3.1e33f,
                               tiny, -tiny, 3 * tiny, 1e-30f, inf, -inf, nan};
  // A fixed start and unsigned arithmetic, which wraps at 32 bits, make the same values on each
  // run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < 4000; i++) {
    seed = seed * 1664525u + 1013904223u;
    float v;
    const uint32_t bits = seed;
    std::memcpy(&v, &bits, sizeof v);  // any float at all, NaNs included
    values.push_back(v);
    // The remainder keeps the sign of the seed and lies between -2000 and 2000, so these values
    // run from about -39 to 13. They add ordinary magnitudes to the raw bit patterns.
    values.push_back(static_cast<float>(static_cast<int32_t>(seed) % 2001 - 1000) * 0.013f);
  }
  // Steps of 3 with groups of 4 make neighbouring groups share a value, which moves from the last
  // lane of one to the first lane of the next.
  for (size_t i = 0; i + 3 < values.size(); i += 3)
    for (size_t j = 0; j + 3 < values.size(); j += 97) {
      float y[4], x[4], out[4];
      for (int l = 0; l < 4; l++) {
        y[l] = values[i + l];
        // Reads four values five places apart; the remainder wraps the index, since j + 15 can
        // pass the end of the list.
        x[l] = values[(j + 5 * l) % values.size()];
      }
      fastApproxAtan2f4(y, x, out);
      for (int l = 0; l < 4; l++) {
        const float one = fastApproxAtan2f(y[l], x[l]);
        // Bytes are compared because == would reject two equal NaNs and accept 0 against -0.
        if (std::memcmp(&one, &out[l], sizeof one) != 0)
          ADD_FAILURE() << "atan2(" << y[l] << ", " << x[l] << "): " << out[l] << " against " << one;
      }
    }
}

TEST(utils, FastAtan2fExtremeArguments) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Scaling the larger of these values by the table size would overflow a float, and the smallest
  // would lose their ratio in a careless division. Two infinities must give the diagonal angle, as
  // std::atan2 does.
  const struct {
    float y, x;
  } cases[] = {{big, big},   {big, 1},         {1, big},         {-big, -big / 3},
               {tiny, tiny}, {tiny, 3 * tiny}, {3e33f, 3.1e33f}, {inf, 1},
               {1, -inf},    {inf, inf},       {-inf, -inf}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + ", " + std::to_string(c.x));
    EXPECT_NEAR(fastApproxAtan2f(c.y, c.x), std::atan2(c.y, c.x), 1.2e-5);
  }
  EXPECT_TRUE(std::isnan(fastApproxAtan2f(nan, 1)));
  EXPECT_TRUE(std::isnan(fastApproxAtan2f(1, nan)));
}

// Exit status 0 when the first use, inside a parallel loop, gives the same
// values as later serial calls.
static void atanParallelThenSerial() {
  const int n = 20000;
  std::vector<float> par(n);
  std::vector<float> ser(n);
#pragma omp parallel for num_threads(8)
  // In a fresh process these are the first calls, so whatever the function prepares on first use
  // happens while several threads are calling it.
  for (int i = 0; i < n; ++i)
    par[i] = fastApproxAtan2f(std::sin(i * 0.01f), std::cos(i * 0.013f));
  for (int i = 0; i < n; ++i)
    ser[i] = fastApproxAtan2f(std::sin(i * 0.01f), std::cos(i * 0.013f));
  // Exact equality is meaningful because sine and cosine are finite here and no NaN arises. Status
  // 3 marks a mismatch.
  std::exit(par == ser ? 0 : 3);
}

TEST(utils, FastAtan2fFirstUseInsideAParallelLoop) {
  freshProcess();
  EXPECT_EXIT(atanParallelThenSerial(), ::testing::ExitedWithCode(0), "");
}

TEST(utils, FastAtan2fExactSwitchReadOnce) {
  freshProcess();
  // All 500 calls must match std::atan2 exactly, including the one after the variable is removed.
  // The pattern allows the notice once, so printing it on each call would fail. The digit after
  // the bracket carries the result of the comparisons.
  EXPECT_EXIT(
      {
        setenv("KORTIQ_fastApproxAtan2f_use_atanf2", "1", 1);
        testing::internal::CaptureStdout();
        bool exact = true;
        for (int i = 1; i < 500; ++i)
          exact = exact && fastApproxAtan2f(i * 0.3f, 7.1f) == std::atan2(i * 0.3f, 7.1f);
        unsetenv("KORTIQ_fastApproxAtan2f_use_atanf2"); // read once: no effect now
        exact = exact && fastApproxAtan2f(0.1234f, 1) == std::atan2(0.1234f, 1.0f);
        const std::string out = testing::internal::GetCapturedStdout();
        std::fprintf(stderr, "[%s]%d", out.c_str(), exact ? 1 : 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[utils.cpp:[0-9]+ using slow atan2f\n\\]1$");
}

// --- Progress ------------------------------------------------------------------------

namespace {
// The callback is a plain function pointer without a context argument, so its results are
// collected in a global.
std::vector<int> reported;
void record(int percent) { reported.push_back(percent); }
} // namespace

TEST(utils, ProgressCallback) {
  reported.clear();
  exec_progress_callback(1, 10, 0, 1); // nothing registered: nothing happens
  progress_callback = record;
  // The percentage counts slices over all frames: slice 9 of 10 in frame 1 of 2 gives (9 + 10) /
  // 20, or 95.
  exec_progress_callback(0, 10, 0, 2);
  exec_progress_callback(5, 10, 0, 2);
  exec_progress_callback(9, 10, 1, 2);
  // Maps progress onto 50 to 60. Three of 4 slices give 50 + 0.75 * 10 = 57.5, reported as 57, and
  // the large case gives 50 + 0.50025 * 10, reported as 55.
  global_progress_range[0] = 50;
  global_progress_range[1] = 60;
  exec_progress_callback(3, 4, 0, 1);
  exec_progress_callback(1, 0, 0, 0);                   // no slices: no report, no division by zero
  exec_progress_callback(2000000, 4000000, 1000, 2000); // products beyond an int
  // Puts the hook and the range back, since they would otherwise affect later calls in this
  // process.
  progress_callback = nullptr;
  global_progress_range[0] = 0;
  global_progress_range[1] = 100;
  EXPECT_EQ(reported, (std::vector<int>{0, 25, 95, 57, 55}));
}

TEST(utils, SphericalCoordinates) {
  const auto up = cartesianToSpherical(0, 0, 1);
  EXPECT_EQ(up[0], 1);
  EXPECT_EQ(up[1], 0);
  EXPECT_EQ(up[2], 0);
  const auto back = sphericalToCartesian(up[0], up[1], up[2]);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[1], 0);
  EXPECT_EQ(back[2], 1);
  // At the origin no direction exists: theta is NaN while the radius is a plain 0.
  EXPECT_TRUE(std::isnan(cartesianToSpherical(0, 0, 0)[1]));
  EXPECT_EQ(cartesianToSpherical(0, 0, 0)[0], 0);

  // Theta from the +z axis, phi in the x-y plane from +x.
  const auto p = cartesianToSpherical(0, -2, 0);
  EXPECT_DOUBLE_EQ(p[0], 2);
  EXPECT_DOUBLE_EQ(p[1], M_PI / 2);
  EXPECT_DOUBLE_EQ(p[2], -M_PI / 2);
  // Converts there and back, including negative coordinates and a point on the -z axis, where phi
  // has no influence on the position.
  const double pts[][3] = {{1, -2, 3}, {-4.5, 0.25, -7}, {0, 0, -3}};
  for (const auto &q : pts) {
    SCOPED_TRACE(testing::Message() << q[0] << " " << q[1] << " " << q[2]);
    const auto s = cartesianToSpherical(q[0], q[1], q[2]);
    const auto c = sphericalToCartesian(s[0], s[1], s[2]);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(c[i], q[i], 1e-12);
  }
}
