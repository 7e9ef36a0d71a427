/*
 * Checks colour tables by passing them through real files in a temporary directory. Text goes in
 * through CTABreadASCII, while binary data comes either from the writer, for round trips, or from
 * bytes put together by hand, so that layout, truncation and corrupt fields are tested without
 * relying on the writer. Refusals are judged by the null or error code returned, together with
 * messages captured from stderr. The reader also leaves results in the globals ctabDuplicates and
 * Gerror, so a test looks at them before it starts another read.
 */
#include "colortab.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "log.h"
#include "test_files.h"

namespace {

using TempDir = kqtest::TempDir;

using Table = kqtest::Owned<COLOR_TABLE, CTABfree>;

// Big-endian byte builder for binary tables.
struct Bytes {
  // May hold NUL bytes, so its size counts and it can't be treated as a C string.
  std::string data;
  // Returns the builder itself so that a file can be written as one chain in field order. The cast
  // to unsigned gives negative numbers their two's complement bytes: -2 becomes ff ff ff fe.
  Bytes &i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<char>((u >> s) & 0xff));
    return *this;
  }
  Bytes &name(const std::string &s) {
    // The stored length counts the closing NUL: "f" is written as the length 2, then 'f', then 0.
    i32(static_cast<int32_t>(s.size() + 1));
    data += s;
    data.push_back('\0');
    return *this;
  }
  // One entry as both versions store it: name, three colours and a transparency, which the reader
  // turns into an opacity of 255 - t. Version 2 also needs the label number in front, which the
  // caller adds with i32().
  Bytes &entry(const std::string &n, int r, int g, int b, int t) {
    name(n);
    return i32(r).i32(g).i32(b).i32(t);
  }
};

// Columns are label, name, red, green, blue, transparency and an optional tissue type. The labels
// have gaps on purpose, and the two "#ctTType" lines look like comments but fill the separate
// tissue type table.
const char *kLut =
    "# label table\n"
    "\n"
    "  0  Unknown            0   0   0   0\n"
    "  2  Left-White-Matter  245 245 245 0  1\n"
    " 17  Left-Hippocampus   220 216  20 30 # trailing comment\n"
    "#ctTType 1 cortex 205 62 78 0\n"
    "#ctTType 3 csf 120 18 134 0\n";

// The caller owns the table returned. A failed open gives null just like a refused file, so tests
// that expect a refusal look at the message as well.
COLOR_TABLE *readBinary(const std::string &path) {
  // The length test comes first because size() - 3 would wrap around for a shorter path and make
  // substr throw.
  znzFile fp = znzopen(path.c_str(), "rb", path.size() > 3 && path.substr(path.size() - 3) == ".gz");
  if (!fp) return nullptr;
  COLOR_TABLE *ct = znzCTABreadFromBinary(fp);
  Xznzclose(&fp);
  return ct;
}

// Returns the writer's own code, or -100 when the file could not be opened and the writer was not
// called at all.
int writeBinary(const COLOR_TABLE *ct, const std::string &path) {
  const bool gz = path.size() > 3 && path.substr(path.size() - 3) == ".gz";
  znzFile fp = znzopen(path.c_str(), "wb", gz);
  if (!fp) return -100;
  const int rc = znzCTABwriteIntoBinary(ct, fp);
  Xznzclose(&fp);
  return rc;
}

// A failed ASSERT here ends this helper but not the test that called it. The per-entry count and
// tissue type are not compared, so tests that care about them check them separately.
void expectSameEntries(const COLOR_TABLE *a, const COLOR_TABLE *b) {
  ASSERT_EQ(a->nentries, b->nentries);
  for (int i = 0; i < a->nentries; i++) {
    SCOPED_TRACE(i);
    // Both slots must be empty or both filled. It has to be an ASSERT, since the lines below would
    // otherwise follow a null pointer.
    ASSERT_EQ(a->entries[i] == nullptr, b->entries[i] == nullptr);
    if (!a->entries[i]) continue;
    EXPECT_STREQ(a->entries[i]->name, b->entries[i]->name);
    EXPECT_EQ(a->entries[i]->red, b->entries[i]->red);
    EXPECT_EQ(a->entries[i]->green, b->entries[i]->green);
    EXPECT_EQ(a->entries[i]->blue, b->entries[i]->blue);
    EXPECT_EQ(a->entries[i]->opacity, b->entries[i]->opacity);
    EXPECT_FLOAT_EQ(a->entries[i]->opacity_f, b->entries[i]->opacity_f);
    EXPECT_FLOAT_EQ(a->entries[i]->red_f, b->entries[i]->red_f);
  }
}

// The callback must not capture stdout itself, because googletest allows one capture per stream at
// a time. Results other than the text have to leave through variables the callback captures by
// reference.
std::string captureStdout(const std::function<void()> &f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(colortab, ReadsTextTable) {
  TempDir dir;
  const std::string path = dir.write("lut.txt", kLut);
  Table ct(CTABreadASCII(path.c_str()));
  ASSERT_NE(ct.p, nullptr);
  // The table is indexed by label, so its size is the highest label plus one: 17 + 1 = 18. The
  // unused labels in between stay as null slots, which is why loops over entries need a null
  // check.
  EXPECT_EQ(ct->nentries, 18);
  EXPECT_EQ(ct->version, 2);
  EXPECT_EQ(path, ct->fname);
  int n = 0;
  // Counts the filled slots and not the table size: 3 of 18 here.
  CTABgetNumberOfValidEntries(ct, &n);
  EXPECT_EQ(n, 3);
  for (int i = 0; i < 18; i++)
    EXPECT_EQ(ct->entries[i] != nullptr, i == 0 || i == 2 || i == 17) << i;
  EXPECT_STREQ(ct->entries[0]->name, "Unknown");
  // The file gives transparency and the table keeps opacity: 255 - 0 = 255, and for label 17 below
  // 255 - 30 = 225. The float fields are the same values divided by 255.
  EXPECT_EQ(ct->entries[0]->opacity, 255);
  EXPECT_FLOAT_EQ(ct->entries[0]->opacity_f, 1.0f);
  // This line has no seventh column, and -1 marks the missing tissue type; 0 would be a valid
  // index.
  EXPECT_EQ(ct->entries[0]->tissue_type, -1);
  EXPECT_EQ(ct->entries[2]->tissue_type, 1);
  EXPECT_EQ(ct->entries[2]->count, 0);
  const CTAB_ENTRY *h = ct->entries[17];
  EXPECT_STREQ(h->name, "Left-Hippocampus");
  EXPECT_EQ(h->red, 220);
  EXPECT_EQ(h->green, 216);
  EXPECT_EQ(h->blue, 20);
  EXPECT_EQ(h->opacity, 225);
  EXPECT_FLOAT_EQ(h->red_f, 220.0f / 255.0f);
  EXPECT_FLOAT_EQ(h->opacity_f, 225.0f / 255.0f);
  EXPECT_EQ(ctabDuplicates, 0);

  // The tissue types follow the same indexing as the labels: types 1 and 3 need 4 slots, with 0
  // and 2 left null. Each of these entries carries its own index as its tissue type.
  ASSERT_NE(ct->tissue_types, nullptr);
  const COLOR_TABLE *tt = ct->tissue_types;
  EXPECT_EQ(tt->nentries, 4);
  EXPECT_EQ(tt->entries[0], nullptr);
  EXPECT_EQ(tt->entries[2], nullptr);
  ASSERT_NE(tt->entries[1], nullptr);
  ASSERT_NE(tt->entries[3], nullptr);
  EXPECT_STREQ(tt->entries[1]->name, "cortex");
  EXPECT_EQ(tt->entries[1]->tissue_type, 1);
  EXPECT_EQ(tt->entries[3]->tissue_type, 3);
  EXPECT_EQ(tt->entries[3]->blue, 134);
  EXPECT_STREQ(tt->fname, "");
}

// A table written as text and read back keeps every field the format has.
TEST(colortab, TextRoundTrip) {
  TempDir dir;
  Table src(CTABreadASCII(dir.write("a.txt", kLut).c_str()));
  ASSERT_NE(src.p, nullptr);
  std::string text;
  // The text is put together here, with the opacity turned back into a transparency: label 17 has
  // opacity 225 and is written as 255 - 225 = 30, the number in the original text.
  for (int i = 0; i < src->nentries; i++) {
    const CTAB_ENTRY *e = src->entries[i];
    if (!e) continue;
    char line[1200];
    std::snprintf(line, sizeof(line), "%d %s %d %d %d %d %d\n", i, e->name, e->red, e->green,
                  e->blue, 255 - e->opacity, e->tissue_type);
    text += line;
  }
  Table back(CTABreadASCII(dir.write("b.txt", text).c_str()));
  ASSERT_NE(back.p, nullptr);
  expectSameEntries(src, back);
  EXPECT_EQ(back->entries[2]->tissue_type, 1);
  // This label was written with an explicit -1 in the tissue column, which must read the same as
  // leaving the column out.
  EXPECT_EQ(back->entries[17]->tissue_type, -1);
  // The loop above wrote no "#ctTType" lines, so there is nothing to build a tissue type table
  // from.
  EXPECT_EQ(back->tissue_types, nullptr);
}

TEST(colortab, TextRefusalsAndDuplicates) {
  TempDir dir;
  // One capture spans all four reads. The messages carry the file name or the label, which tells
  // them apart in the joined text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(CTABreadASCII(dir.file("missing.txt").c_str()), nullptr);
  // A text table whose highest label is 0 is refused in the same way as a file with no usable
  // line.
  EXPECT_EQ(CTABreadASCII(dir.write("zero.txt", "0 Unknown 0 0 0 0\n").c_str()), nullptr);
  EXPECT_EQ(CTABreadASCII(dir.write("junk.txt", "hello world\n\x01\x02\n").c_str()), nullptr);
  // The label still fits an int, so this tests the limit on the size of a table and not the
  // parsing of the number.
  EXPECT_EQ(CTABreadASCII(dir.write("huge.txt", "2000000000 X 1 2 3 0\n").c_str()), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not open file"), std::string::npos);
  EXPECT_NE(err.find("zero.txt): badly formed file"), std::string::npos);
  EXPECT_NE(err.find("junk.txt): badly formed file"), std::string::npos);
  EXPECT_NE(err.find("label number 2000000000 is too large"), std::string::npos);

  const std::string dup = dir.write("dup.txt",
                                    "5 First 1 2 3 0\n"
                                    "# comment\n"
                                    "5 Second 4 5 6 0\n");
  std::string out;
  // The table is fetched through a plain pointer because the read has to happen inside the
  // capture, before the owner can be constructed.
  COLOR_TABLE *raw = nullptr;
  out = captureStdout([&] { raw = CTABreadASCII(dup.c_str()); });
  Table ct(raw);
  ASSERT_NE(ct.p, nullptr);
  EXPECT_STREQ(ct->entries[5]->name, "First");
  EXPECT_EQ(ctabDuplicates, 1);
  // The last four numbers are the first entry's colour and its opacity, 255 - 0, not the
  // transparency in the file.
  EXPECT_EQ(out, "CTABreadASCII(" + dup + "): Line 3: Duplicate structure index 5, was First 1 2 3 255\n");
}

TEST(colortab, DuplicateNames) {
  TempDir dir;
  const std::string path = dir.write("names.txt",
                                     "1 Left-Cerebral-White-Matter 1 2 3 0\n"
                                     "2 Other 1 2 3 0\n"
                                     "4 Left-Cerebral-White-Matter 4 5 6 0\n");
  COLOR_TABLE *raw = nullptr;
  // The second argument 0 turns off the check for duplicate names, so the read prints nothing and
  // the check can be run on its own below.
  const std::string out = captureStdout([&] { raw = CTABreadASCII2(path.c_str(), 0); });
  Table ct(raw);
  EXPECT_EQ(out, "");
  int found = -1;
  const std::string printed = captureStdout([&] { found = CTABfindDuplicateNames(ct); });
  // The result counts pairs of labels sharing a name, while a line is printed for both members of
  // a pair: labels 1 and 4 give one pair and two lines.
  EXPECT_EQ(found, 1);
  EXPECT_EQ(printed,
            "ERROR: label name 'Left-Cerebral-White-Matter' is duplicated!\n"
            "ERROR: label name 'Left-Cerebral-White-Matter' is duplicated!\n"
            "CTABfindDuplicateNames: 1 duplicate names found in:\n  " + path + "\n");
  // Reading with the check on prints the same.
  COLOR_TABLE *again = nullptr;
  EXPECT_EQ(captureStdout([&] { again = CTABreadASCII(path.c_str()); }), printed);
  // This table has no owner object, so it is freed by hand.
  CTABfree(&again);
}

// A name used three times among others: each use is reported once per other
// use, in label order; a large table with one repeated name is counted too.
TEST(colortab, DuplicateNamesCountedByName) {
  TempDir dir;
  Table three(CTABreadASCII2(dir.write("three.txt",
                                       "1 A 1 2 3 0\n"
                                       "2 B 1 2 3 0\n"
                                       "3 A 1 2 3 0\n"
                                       "5 C 1 2 3 0\n"
                                       "7 A 1 2 3 0\n")
                                 .c_str(),
                             0));
  ASSERT_NE(three.p, nullptr);
  int found = -1;
  std::string printed = captureStdout([&] { found = CTABfindDuplicateNames(three); });
  // Labels 1, 3 and 7 form the pairs 1-3, 1-7 and 3-7, hence 3. Each of the three labels is
  // reported once for each of the other two, hence the 6 lines below.
  EXPECT_EQ(found, 3);
  std::string six;
  for (int i = 0; i < 6; i++) six += "ERROR: label name 'A' is duplicated!\n";
  EXPECT_EQ(printed, six + "CTABfindDuplicateNames: 3 duplicate names found in:\n  " +
                         three->fname + "\n");

  std::string text;
  // Label 100000 is named L1 again, which makes exactly one pair with label 1. At this size,
  // comparing every label with every other would take about 5 billion comparisons.
  const int n = 100000;
  for (int i = 1; i <= n; i++)
    text += std::to_string(i) + " L" + std::to_string(i == n ? 1 : i) + " 1 2 3 0\n";
  Table big(CTABreadASCII2(dir.write("big.txt", text).c_str(), 0));
  ASSERT_NE(big.p, nullptr);
  printed = captureStdout([&] { found = CTABfindDuplicateNames(big); });
  EXPECT_EQ(found, 1);
  // A position of 0 means the output starts with these two lines. The summary after them is left
  // unchecked.
  EXPECT_EQ(printed.find("ERROR: label name 'L1' is duplicated!\n"
                         "ERROR: label name 'L1' is duplicated!\n"),
            0u);
}

TEST(colortab, BinaryVersion2RoundTripPlainAndGzip) {
  TempDir dir;
  Table src(CTABreadASCII(dir.write("lut.txt", kLut).c_str()));
  ASSERT_NE(src.p, nullptr);
  // The helpers go by the name, so the second round writes and reads the same table through gzip.
  for (const char *name : {"t.bin", "t.bin.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_EQ(writeBinary(src, path), 0);
    Table back(readBinary(path));
    ASSERT_NE(back.p, nullptr);
    // A table read from text has version 2, and the writer picks the layout from that field.
    EXPECT_EQ(back->version, 2);
    // The stored name is that of the text file the table came from, not of the binary file being
    // read.
    EXPECT_STREQ(back->fname, src->fname);
    expectSameEntries(src, back);
    // The source does have a tissue type table, but the binary layout has no place for it, so it
    // is lost on the way.
    EXPECT_EQ(back->tissue_types, nullptr);
  }
}

TEST(colortab, BinaryVersion1RoundTrip) {
  TempDir dir;
  // Version 1 starts with the number of entries, a positive value, while later layouts start with
  // a negative version number. Entries follow in label order without a label number, so no slot
  // can be left out.
  const std::string bytes = Bytes()
                                .i32(3)
                                .name("seg.txt")
                                .entry("Unknown", 0, 0, 0, 0)
                                .entry("cortex", 10, 20, 30, 5)
                                .entry("wm", 255, 255, 255, 255)
                                .data;
  Table ct(readBinary(dir.write("v1.bin", bytes)));
  ASSERT_NE(ct.p, nullptr);
  EXPECT_EQ(ct->version, 1);
  EXPECT_EQ(ct->nentries, 3);
  EXPECT_STREQ(ct->fname, "seg.txt");
  EXPECT_STREQ(ct->entries[1]->name, "cortex");
  // 255 - 5 = 250, and the next entry reaches the other end of the range with 255 - 255 = 0.
  EXPECT_EQ(ct->entries[1]->opacity, 250);
  EXPECT_EQ(ct->entries[2]->opacity, 0);
  EXPECT_FLOAT_EQ(ct->entries[1]->opacity_f, 250.0f / 255);
  // Written back in version 1 it is byte for byte what was read.
  const std::string path = dir.file("v1-out.bin");
  // The table still has version 1 from being read, so the writer chooses the old layout. Equal
  // bytes also prove that the opacity 250 goes back to the transparency 5 and that name lengths
  // again include the NUL.
  ASSERT_EQ(writeBinary(ct, path), 0);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The iterators
  // deliver raw bytes, including NULs and whitespace.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, bytes);
}

TEST(colortab, BinaryVersion2Layout) {
  TempDir dir;
  // Version 2 holds the negated version, the number of slots, the file name and the number of
  // stored entries, then a label number before each entry. Labels may come in any order, as 39
  // before 7 shows.
  const std::string bytes = Bytes()
                                .i32(-2)
                                .i32(40)
                                .name("x")
                                .i32(2)
                                .i32(39)
                                .entry("last", 1, 2, 3, 4)
                                .i32(7)
                                .entry("seven", 7, 7, 7, 0)
                                .data;
  Table ct(readBinary(dir.write("v2.bin", bytes)));
  ASSERT_NE(ct.p, nullptr);
  // The size comes from the header's 40, so the highest label allowed is 39.
  EXPECT_EQ(ct->nentries, 40);
  EXPECT_STREQ(ct->entries[39]->name, "last");
  EXPECT_STREQ(ct->entries[7]->name, "seven");
  int n = 0;
  CTABgetNumberOfValidEntries(ct, &n);
  EXPECT_EQ(n, 2);
}

// Every proper prefix of a valid table is refused with a message, never a
// crash or a partial table.
TEST(colortab, TruncatedBinaryIsRefused) {
  TempDir dir;
  const std::string v1 = Bytes().i32(2).name("f").entry("a", 1, 2, 3, 0).entry("b", 4, 5, 6, 0).data;
  const std::string v2 = Bytes().i32(-2).i32(5).name("f").i32(2).i32(1).entry("a", 1, 2, 3, 0)
                             .i32(4).entry("bb", 4, 5, 6, 0).data;
  for (const std::string *full : {&v1, &v2}) {
    // Stops one byte short of the full length, which would be valid. This makes 54 prefixes for
    // the first table and 71 for the second, so the cut falls inside every field and on every
    // boundary.
    for (size_t len = 0; len < full->size(); len++) {
      SCOPED_TRACE(len);
      const std::string path = dir.write("cut" + std::to_string(len) + ".bin", full->substr(0, len));
      testing::internal::CaptureStderr();
      COLOR_TABLE *ct = readBinary(path);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(ct, nullptr);
      // The text leaves out the version suffix because a prefix of fewer than 4 bytes fails before
      // the version is known.
      EXPECT_NE(err.find("error: CTABreadFromBinary"), std::string::npos);
      if (ct) CTABfree(&ct);
    }
  }
}

// Extreme transparencies of a text table give no overflow.
TEST(colortab, TextExtremeTransparency) {
  TempDir dir;
  Table ct(CTABreadASCII(dir.write("lut.txt",
                                   "0 Unknown 0 0 0 0\n1 a 1 2 3 -2147483648\n"
                                   "#ctTType 1 cortex 205 62 78 -2147483648\n")
                             .c_str()));
  ASSERT_NE(ct.p, nullptr);
  // 255 + 2147483648 = 2147483903 is more than an int can hold, so the opacity stops at INT_MAX.
  // The tissue type lines need the same limit.
  EXPECT_EQ(ct->entries[1]->opacity, INT_MAX);
  ASSERT_NE(ct->tissue_types, nullptr);
  EXPECT_EQ(ct->tissue_types->entries[1]->opacity, INT_MAX);
}

TEST(colortab, CorruptBinaryFields) {
  TempDir dir;
  // Each case pairs a file with a part of the message it must cause. Many files stop right after
  // the bad field, so the reader has to reject that field before it asks for more data.
  const struct {
    std::string bytes;
    const char *message;
  } cases[] = {
      {Bytes().i32(0).data, "CTABreadFromBinary: unknown version"},
      {Bytes().i32(-3).data, "CTABreadFromBinary: unknown version"},
      {Bytes().i32(-2).i32(-1).data, "CTABreadFromBinaryV2: nentries was -1"},
      {Bytes().i32(-2).i32(2000000000).name("f").i32(0).data,
       "CTABreadFromBinaryV2: nentries was 2000000000"},
      {Bytes().i32(2000000000).name("f").data, "CTABreadFromBinaryV1: nentries was 2000000000"},
      {Bytes().i32(1).i32(-5).data, "CTABreadFromBinaryV1: file name length was -5"},
      {Bytes().i32(-2).i32(3).i32(-5).data, "CTABreadFromBinaryV2: file name length was -5"},
      {Bytes().i32(1).name("f").i32(-7).data, "CTABreadFromBinaryV1: structure 0 name length was -7"},
      {Bytes().i32(1).name("f").i32(0x7fffffff).data, "CTABreadFromBinaryV1: structure 0 is truncated"},
      {Bytes().i32(1).i32(0x7fffffff).data, "CTABreadFromBinaryV1: file name is truncated"},
      {Bytes().i32(-2).i32(3).name("f").i32(1).i32(3).entry("a", 1, 1, 1, 0).data,
       "CTABreadFromBinaryV2: read entry index 3"},
      {Bytes().i32(-2).i32(3).name("f").i32(1).i32(-1).entry("a", 1, 1, 1, 0).data,
       "CTABreadFromBinaryV2: read entry index -1"},
      {Bytes().i32(-2).i32(3).name("f").i32(2).i32(1).entry("a", 1, 1, 1, 0).i32(1)
           .entry("b", 1, 1, 1, 0).data,
       "CTABreadFromBinaryV2: Duplicate structure 1"},
      {Bytes().i32(-2).i32(3).name("f").i32(1).i32(2).name("a").i32(1).data,
       "CTABreadFromBinaryV2: structure 2 is truncated"},
      // Colours and transparencies outside 0..255 (the opacity is 255 minus
      // the transparency, which would overflow for the extreme ones).
      {Bytes().i32(1).name("f").entry("a", 1, 2, 3, INT32_MIN).data,
       "CTABreadFromBinaryV1: structure 0 has colour 1 2 3 transparency -2147483648"},
      {Bytes().i32(-2).i32(3).name("f").i32(1).i32(2).entry("a", 256, 0, 0, 0).data,
       "CTABreadFromBinaryV2: structure 2 has colour 256 0 0 transparency 0, outside 0..255"},
      {Bytes().i32(1).name("f").entry("a", 0, -1, 0, 0).data, "outside 0..255"},
      {Bytes().i32(1).name("f").entry("a", 0, 0, 0x7fffffff, 0).data, "outside 0..255"},
      {Bytes().i32(1).name("f").entry("a", 0, 0, 0, 256).data, "outside 0..255"},
  };
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = dir.write("bad" + std::to_string(i++) + ".bin", c.bytes);
    testing::internal::CaptureStderr();
    COLOR_TABLE *ct = readBinary(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ct, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Besides returning null, a refused file must leave this code in the global error variable.
    EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
    if (ct) CTABfree(&ct);
  }
  // A stored count of 0 gives an empty table; a long name is cut to 1023.
  Table empty(readBinary(dir.write("empty.bin", Bytes().i32(-2).i32(4).name("f").i32(0).data)));
  // The 4 slots come from the header and exist even though no entry follows.
  ASSERT_NE(empty.p, nullptr);
  EXPECT_EQ(empty->nentries, 4);
  const std::string longName(3000, 'n');
  Table lng(readBinary(dir.write("long.bin", Bytes().i32(1).name(longName).entry(longName, 1, 2, 3, 0).data)));
  ASSERT_NE(lng.p, nullptr);
  EXPECT_EQ(std::strlen(lng->fname), 1023u);
  EXPECT_EQ(std::strlen(lng->entries[0]->name), 1023u);
  // Shows that the reader consumed all 3001 bytes of each name although it kept 1023. Had it
  // stopped at the kept part, the colours would have been read from the middle of the name.
  EXPECT_EQ(lng->entries[0]->blue, 3);
}

TEST(colortab, WriterRefusals) {
  TempDir dir;
  testing::internal::CaptureStderr();
  // With both arguments null the table is checked first, so this call accounts for the "ct was
  // NULL" message and the next one for "fp was NULL".
  EXPECT_EQ(znzCTABwriteIntoBinary(nullptr, nullptr), ERROR_BAD_ARGUMENT);
  Table ct(CTABreadASCII(dir.write("l.txt", kLut).c_str()));
  EXPECT_EQ(znzCTABwriteIntoBinary(ct, nullptr), ERROR_BAD_ARGUMENT);
  // No layout exists for version 3. The file opens normally here, so the refusal comes from the
  // version check.
  ct->version = 3;
  EXPECT_EQ(writeBinary(ct, dir.file("v3.bin")), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(znzCTABreadFromBinary(nullptr), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CTABwriteIntoBinary: ct was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABwriteIntoBinary: fp was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABwriteIntoBinary: unknown version"), std::string::npos);
  EXPECT_NE(err.find("CTABreadFromBinary: fp was NULL"), std::string::npos);
}

TEST(colortab, DeepCopyAndFree) {
  TempDir dir;
  Table src(CTABreadASCII(dir.write("l.txt", kLut).c_str()));
  // Gives the source a count and a schema that differ from a fresh read, to show which of the two
  // a copy takes over: the count starts again at 0 and the schema is kept.
  src->entries[2]->count = 9;
  std::strcpy(src->TissueTypeSchema, "default");
  Table copy(CTABdeepCopy(src));
  ASSERT_NE(copy.p, nullptr);
  expectSameEntries(src, copy);
  // The entries must be separate objects, as both tables are freed on their own and a shared entry
  // would be freed twice. The same holds for the tissue type table below.
  EXPECT_NE(copy->entries[2], src->entries[2]);
  EXPECT_EQ(copy->entries[2]->count, 0);
  EXPECT_EQ(copy->entries[2]->tissue_type, 1);
  EXPECT_STREQ(copy->TissueTypeSchema, "default");
  EXPECT_STREQ(copy->fname, src->fname);
  ASSERT_NE(copy->tissue_types, nullptr);
  EXPECT_NE(copy->tissue_types, src->tissue_types);
  EXPECT_STREQ(copy->tissue_types->entries[3]->name, "csf");

  // Held in a plain pointer to show that CTABfree sets the caller's pointer to null. The second
  // call then fails with an error code and does not free the memory again.
  COLOR_TABLE *t = CTABdeepCopy(src);
  EXPECT_EQ(CTABfree(&t), 0);
  EXPECT_EQ(t, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(CTABfree(&t), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABfree(nullptr), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABdeepCopy(nullptr), nullptr);
  // Left unset because its value is not looked at; both calls below must fail on their arguments.
  int n;
  EXPECT_EQ(CTABgetNumberOfValidEntries(nullptr, &n), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABgetNumberOfValidEntries(src, nullptr), ERROR_BAD_ARGUMENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CTABfree: *pct was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABfree: pct was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABdeepCopy: ct was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABgetNumberOfValidEntries: num was NULL"), std::string::npos);
}

TEST(colortab, ColourLookups) {
  TempDir dir;
  // Labels 3 and 1 share a colour and stand in descending order in the file, so the lookups show
  // whether file order or label order decides.
  Table ct(CTABreadASCII(dir.write("c.txt",
                                   "3 a 10 20 30 0\n"
                                   "1 b 10 20 30 0\n"
                                   "2 c 10 20 31 0\n")
                             .c_str()));
  // Red is the lowest byte, then green, then blue: 10 + 20 * 256 + 30 * 65536 = 1971210.
  EXPECT_EQ(CTABrgb2Annotation(10, 20, 30), 1971210);
  int idx = -5;
  ASSERT_EQ(CTABfindAnnotation(ct, 1971210, &idx), 0);
  // Of several labels with the same colour the lowest is returned, although label 3 comes first in
  // the file.
  EXPECT_EQ(idx, 1);
  ASSERT_EQ(CTABfindRGBi(ct, 10, 20, 31, &idx), 0);
  EXPECT_EQ(idx, 2);
  // A colour that isn't in the table is no error: the call succeeds and the index is set to -1.
  ASSERT_EQ(CTABfindRGBi(ct, 0, 0, 0, &idx), 0);
  EXPECT_EQ(idx, -1);
  testing::internal::CaptureStderr();
  // Parts outside 0..255 have to be refused before packing, since 256 0 0 would give the same
  // annotation value as 0 1 0.
  EXPECT_EQ(CTABfindRGBi(ct, 256, 0, 0, &idx), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABfindRGBi(ct, 0, -1, 0, &idx), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABfindRGBi(nullptr, 0, 0, 0, &idx), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABfindRGBi(ct, 0, 0, 0, nullptr), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABfindAnnotation(nullptr, 0, &idx), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(CTABfindAnnotation(ct, 0, nullptr), ERROR_BAD_ARGUMENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CTABfindRGBi: rgb was invalid"), std::string::npos);
  EXPECT_NE(err.find("CTABfindRGBi: ct was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABfindRGBi: output parameter was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABfindAnnotation: ct was NULL"), std::string::npos);
  EXPECT_NE(err.find("CTABfindAnnotation: output parameter was NULL"), std::string::npos);
}
