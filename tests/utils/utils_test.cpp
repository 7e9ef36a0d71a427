#include "utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

std::string str(char *p) {
  Text t(p);
  return t ? std::string(t.get()) : std::string("(null)");
}

// A stream over the given bytes (an anonymous temporary file).
FILE *streamOf(const std::string &bytes) {
  FILE *fp = std::tmpfile();
  if (!fp) return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::rewind(fp);
  return fp;
}

// Every line fgetl returns for the given text, with the given buffer size.
std::vector<std::string> allLines(const std::string &text, int size) {
  std::vector<std::string> lines;
  FILE *fp = streamOf(text);
  if (!fp) return lines;
  std::vector<char> buf(static_cast<size_t>(size) + 16, '\x55');
  while (char *p = fgetl(buf.data(), size, fp)) {
    // The line lies inside the first size bytes of the buffer.
    EXPECT_GE(p, buf.data());
    EXPECT_LT(p, buf.data() + size);
    lines.emplace_back(p);
  }
  for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x55');
  std::fclose(fp);
  return lines;
}

}  // namespace

TEST(utils, FgetlSkipsBlankAndCommentLines) {
  const std::string text =
      "  # a comment\n"
      "\n"
      "  \t\n"
      "  x 1 # c\n"
      "x\n"
      "x\r\n"
      "last";
  const std::vector<std::string> expected = {"x 1 ", "x", "x\r", "last"};
  EXPECT_EQ(allLines(text, 1024), expected);
}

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
  EXPECT_EQ(fgetl(buf, 1, fp), nullptr);  // no room for any character
  EXPECT_EQ(fgetl(buf, 0, fp), nullptr);
  EXPECT_STREQ(fgetl(buf, 4, fp), "x");
  std::fclose(fp);
}

TEST(utils, CountItemsInString) {
  const struct {
    const char *text;
    int count;
  } cases[] = {{"", 0},      {"a\tb", 2},       {" \n", 0},   {"a b\n", 2},
               {"a b \n", 2}, {"  a  b  c ", 3}, {"a\nb c", 2}, {"\r x", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CountItemsInString(c.text), c.count);
  }
}

TEST(utils, GetNthItemFromString) {
  EXPECT_EQ(str(GetNthItemFromString("a b c", 1)), "b");
  EXPECT_EQ(str(GetNthItemFromString("a b c", -7)), "c");
  EXPECT_EQ(str(GetNthItemFromString(" \ta\n\vb\r\fc ", 0)), "a");
  EXPECT_EQ(str(GetNthItemFromString(" \ta\n\vb\r\fc ", 2)), "c");

  testing::internal::CaptureStderr();
  EXPECT_EQ(GetNthItemFromString("a b c", 3), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: asking for item 3, but 3 items in string\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetNthItemFromString("", -2), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: asking for item -1, but 0 items in string\n");
}

TEST(utils, TextCopiesAndCase) {
  EXPECT_EQ(str(strcpyalloc("")), "");
  EXPECT_EQ(str(strcpyalloc("vol.qvz")), "vol.qvz");
  EXPECT_EQ(str(deblank(" a\tb\nc\vd\fe\rf g ")), "abcdefg");
  EXPECT_EQ(str(deblank(" \t ")), "");

  char t[] = "Lh.White-2";
  EXPECT_STREQ(StrUpper(t), "LH.WHITE-2");
  EXPECT_STREQ(StrLower(t), "lh.white-2");
  EXPECT_EQ(str_toupper(t), 0);
  EXPECT_STREQ(t, "LH.WHITE-2");
}

TEST(utils, Stricmp) {
  EXPECT_EQ(stricmp("Nifti", "NIFTI"), 0);
  EXPECT_LT(stricmp("abc", "ABD"), 0);
  EXPECT_GT(stricmp("abd", "ABC"), 0);
  EXPECT_LT(stricmp("ab", "abc"), 0);
  EXPECT_GT(stricmp("abc", "AB"), 0);
  // Texts longer than any fixed buffer are compared whole.
  std::string a(5000, 'x'), b(5000, 'X');
  EXPECT_EQ(stricmp(a.c_str(), b.c_str()), 0);
  b.back() = 'Y';
  EXPECT_LT(stricmp(a.c_str(), b.c_str()), 0);
}

TEST(utils, FileNamePathExtensionOnly) {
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
  std::vector<char> out(name.size() + 1);
  EXPECT_STREQ(FileNameExtension(name.c_str(), out.data()), "ext");
}

TEST(utils, FileNameFromWildcard) {
  char tmpl[] = "/tmp/utils_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const char *n : {"b.qvz", "a.qvz", "c.nii"}) {
    FILE *fp = std::fopen((dir + "/" + n).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
  }
  const struct {
    std::string name, expected;
  } cases[] = {
      {dir + "/*.qvz", dir + "/a.qvz"},       // sorted, first match
      {dir + "/?.n*", dir + "/c.nii"},        // "?" takes part once "*" is there
      {dir + "/[b]*", dir + "/b.qvz"},
      {dir + "/*.mgh", dir + "/*.mgh"},       // no match: name kept
      {dir + "/?.qvz", dir + "/?.qvz"},       // no "*": never expanded
      {dir + "/a.qvz", dir + "/a.qvz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char out[1024];
    EXPECT_STREQ(FileNameFromWildcard(c.name.c_str(), out), c.expected.c_str());
    char same[1024];
    std::strcpy(same, c.name.c_str());
    EXPECT_STREQ(FileNameFromWildcard(same, same), c.expected.c_str());
  }
  for (const char *n : {"b.qvz", "a.qvz", "c.nii"}) unlink((dir + "/" + n).c_str());
  rmdir(dir.c_str());
}

TEST(utils, FileExistsRestoresErrno) {
  errno = 0;
  EXPECT_EQ(FileExists("/nonexistent/dir/file.qvz"), 0);
  EXPECT_EQ(errno, 0);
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
  const struct {
    float v;
    int isinf, isnan, finite;
  } cases[] = {{inf, 1, 0, 0},   {-inf, -1, 0, 0}, {nan, 0, 1, 0},   {-nan, 0, 1, 0},
               {big, 0, 0, 1},   {-big, 0, 0, 1},  {0.0f, 0, 0, 1},  {-0.0f, 0, 0, 1},
               {tiny, 0, 0, 1},  {1.5f, 0, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(devIsinf(c.v), c.isinf);
    EXPECT_EQ(devIsnan(c.v), c.isnan);
    EXPECT_EQ(devFinite(c.v), c.finite);
  }
}

TEST(utils, CompareFloatsSortsIncreasing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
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
