/*
 * Feeds small hand-made byte arrays and strings to the helpers that turn raw DICOM bytes into
 * text, numbers, tags and file kinds, and compares the results with fixed values. Lengths are
 * passed apart from the data, so short, oversized and empty inputs can be tried on the same
 * buffers. Several tests reuse one destination across calls and preset it with marker values, so
 * the order of their lines matters. The tests share no state with each other; the checksum is also
 * compared with zlib.
 */
#include "dcm_values.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "dcm_builder.h"
#include "dcm_data.h"

namespace {

const unsigned char *U(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

TEST(dcm_values, StrDropsOnePadSpaceAndCuts) {
  char dest[kDICOMStr] = "old";
  dcmStr(3, U("AB "), dest);
  EXPECT_STREQ(dest, "AB");
  dcmStr(0, U("XYZ"), dest);
  EXPECT_STREQ(dest, "AB"); // length 0 leaves the destination
  // Two 70-character inputs that differ only at index 64: with '_' there the result is cut to 63
  // characters, without it 65 remain.
  std::string s70(70, 'x');
  s70[64] = '_';
  dcmStr(70, U(s70.c_str()), dest);
  EXPECT_EQ(strlen(dest), 63u);
  std::string s70b(70, 'y');
  dcmStr(70, U(s70b.c_str()), dest);
  EXPECT_EQ(strlen(dest), 65u);
  char big[kDICOMStrLarge];
  std::string s300(300, 'z');
  dcmStr(300, U(s300.c_str()), big, true);
  EXPECT_EQ(strlen(big), 255u);
  // Five bytes are passed, but the zero at index 2 ends the text.
  dcmStr(5, U("ab\0cd"), dest);
  EXPECT_STREQ(dest, "ab");
  // The result counts one place more than the text, 5 giving 6, and is capped at the second
  // argument, so 80 gives 66.
  EXPECT_EQ(dcmStrLen(5, 66), 6);
  EXPECT_EQ(dcmStrLen(80, 66), 66);
}

TEST(dcm_values, NumbersFromText) {
  EXPECT_EQ(dcmStrInt(4, U("123 ")), 123);
  EXPECT_EQ(dcmStrInt(3, U("abc")), 0);
  EXPECT_FLOAT_EQ(dcmStrFloat(4, U("2.5 ")), 2.5f);
  float v[4] = {9, 9, 9, 9};
  const char *t = "0.5\\0.75";
  // Values are stored from index 1, so an array needs one element more than the count asked for:
  // two values here land in v[1] and v[2].
  dcmMultiFloat((int)strlen(t), t, 2, v);
  EXPECT_FLOAT_EQ(v[1], 0.5f);
  EXPECT_FLOAT_EQ(v[2], 0.75f);
  // After C escaping the text is -1.5, two backslashes, 2e1, a slash and 3. The empty field
  // between the backslashes yields no value, and the slash separates like a backslash.
  const char *neg = "-1.5\\\\2e1/3";
  dcmMultiFloat((int)strlen(neg), neg, 3, v);
  EXPECT_FLOAT_EQ(v[1], -1.5f);
  EXPECT_FLOAT_EQ(v[2], 20.0f);
  EXPECT_FLOAT_EQ(v[3], 3.0f);
  float w[3] = {7, 7, 7};
  dcmMultiFloat(5, "1\\2\\3", 1, w); // later fields are read and discarded
  EXPECT_FLOAT_EQ(w[1], 1);
  EXPECT_FLOAT_EQ(w[2], 7);
}

TEST(dcm_values, BinaryReadersHonourByteOrder) {
  // The last argument is true for little-endian data: 01 02 reads as 0x0102 = 258 with false and
  // as 0x0201 = 513 with true.
  const unsigned char b[] = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
  EXPECT_EQ(dcmInt(2, b, false), 258);
  EXPECT_EQ(dcmInt(2, b, true), 513);
  EXPECT_EQ(dcmInt(4, b, true), 0x04030201);
  // Widths that the readers do not support give zero instead of a partial value.
  EXPECT_EQ(dcmInt(1, b, true), 0);
  EXPECT_EQ(dcmFloat(3, b, true), 0.0f);
  float f = 1.25f;
  unsigned char fb[4], fbBig[4];
  // The bytes are copied in host order and then read as little-endian, so these expectations hold
  // on a little-endian host.
  memcpy(fb, &f, 4);
  for (int i = 0; i < 4; i++)
    fbBig[i] = fb[3 - i];
  EXPECT_EQ(dcmFloat(4, fb, true), 1.25f);
  EXPECT_EQ(dcmFloat(4, fbBig, false), 1.25f);
  double d = -3.5;
  unsigned char db[8];
  memcpy(db, &d, 8);
  EXPECT_EQ(dcmFloatDouble(8, db, true), -3.5);
  EXPECT_EQ(dcmFloatDouble(7, db, true), 0.0);
  const unsigned char tagb[] = {0x20, 0x00, 0x57, 0x90};
  EXPECT_EQ(dcmAttributeTag(tagb, true), dcmTag(0x0020, 0x9057));
}

TEST(dcm_values, MultiArraysNeedExactLength) {
  uint16_t out[4] = {1, 1, 1, 1};
  const unsigned char b[] = {0, 1, 0, 2, 0, 3, 0, 4};
  dcmMultiShorts(6, b, 4, out, false);
  EXPECT_EQ(out[0], 1); // wrong length: untouched
  dcmMultiShorts(8, b, 4, out, false);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  uint32_t l[2] = {0, 0};
  dcmMultiLongs(8, b, 2, l, false);
  EXPECT_EQ(l[0], 0x00010002u);
  // Seven bytes cannot hold two 4-byte values, so l keeps the result of the call before; a
  // conversion with the flag now true would have changed it.
  dcmMultiLongs(7, b, 2, l, true);
  EXPECT_EQ(l[0], 0x00010002u);
  double dv[2] = {1.5, -2};
  float fo[2] = {0, 0};
  dcmMultiFloatDouble(16, reinterpret_cast<unsigned char *>(dv), 2, fo, true);
  EXPECT_EQ(fo[0], 1.5f);
  EXPECT_EQ(fo[1], -2.0f);
  // Eight bytes for two values leave four each. Unlike the integer readers above, this one
  // overwrites the marker 5 with zero.
  float small[2] = {5, 5};
  dcmMultiFloatDouble(8, reinterpret_cast<unsigned char *>(dv), 2, small, true);
  EXPECT_EQ(small[0], 0.0f); // 4-byte values are too short for doubles
}

TEST(dcm_values, Manufacturer) {
  // Code 0 means not recognised; the one-letter name gets it silently, while a longer unknown name
  // also prints a message.
  struct {
    const char *name;
    int code;
    bool warns;
  } const cases[] = {{"SIEMENS", 1, false}, {"GE MEDICAL", 2, false}, {"Philips", 3, false},
                     {"TOSHIBA", 4, false}, {"UIH", 5, false},        {"Bruker", 6, false},
                     {"Hitachi", 7, false}, {"Canon", 8, false},      {"Mediso", 9, false},
                     {"S", 0, false},       {"SOMEONE", 0, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dcmStrManufacturer((int)strlen(c.name), U(c.name)), c.code);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Unknown manufacturer") != std::string::npos, c.warns);
  }
}

TEST(dcm_values, TextCleaners) {
  // Rejected characters become spaces, so the length stays the same. Only digits that follow the
  // key letter survive: the 3 after 's' is blanked, the 2 after 'p' is kept.
  char a[] = "p2 s3";
  dcmStrDigitsOnlyKey('p', a);
  EXPECT_STREQ(a, " 2   ");
  char b[] = "x:1.5y";
  dcmStrDigitsDotOnlyKey(':', b);
  EXPECT_STREQ(b, "  1.5 ");
  char c[] = "a1b22";
  EXPECT_EQ(dcmStrDigitsOnly(c), 5);
  EXPECT_STREQ(c, " 1 22");
  EXPECT_TRUE(isdigitdot('.'));
  EXPECT_FALSE(isdigitdot('-'));
}

TEST(dcm_values, Crc32MatchesZlib) {
  EXPECT_EQ(mz_crc32X(nullptr, 4), 0u);
  EXPECT_EQ(mz_crc32X(U("abc"), 0), 0u);
  EXPECT_EQ(mz_crc32X(U("123456789"), 9), 0xCBF43926u);
  // A fixed seed gives the same bytes on each run, and the odd lengths 1, 3 and 1001 exercise any
  // leftover bytes after whole words.
  std::mt19937 rng(7);
  for (size_t n : {1u, 3u, 64u, 1001u}) {
    std::vector<unsigned char> v(n);
    for (auto &x : v)
      x = (unsigned char)rng();
    EXPECT_EQ(mz_crc32X(v.data(), n), (uint32_t)crc32(0, v.data(), (uInt)n));
  }
}

TEST(dcm_values, SequenceList) {
  EXPECT_TRUE(isSQ(dcmTag(0x5200, 0x9230)));
  EXPECT_TRUE(isSQ(dcmTag(0x2005, 0x140F)));
  EXPECT_TRUE(isSQ(dcmTag(0x0020, 0x9111)));
  EXPECT_FALSE(isSQ(dcmTag(0x0020, 0x0032)));
}

TEST(dcm_values, IsDicomFile) {
  using dcmtest::Bytes;
  // The result is 1 for "DICM" after the 128-byte preamble and 2 for a file that starts directly
  // with tag (0008,0005) in little-endian order. The 200 zero bytes match neither form.
  Bytes small(200, 0);
  Bytes pre(300, 0);
  memcpy(pre.data() + 128, "DICM", 4);
  Bytes bare(300, 0);
  bare[0] = 0x08;
  bare[2] = 0x05;
  Bytes other(300, 'x');
  struct {
    const char *name;
    const Bytes *b;
    int want;
  } const cases[] = {
      {"small", &small, 0}, {"pre", &pre, 1}, {"bare", &bare, 2}, {"other", &other, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dcmtest::writeTemp(c.name, *c.b);
    EXPECT_EQ(isDICOMfile(p.c_str()), c.want);
    remove(p.c_str());
  }
  EXPECT_EQ(isDICOMfile("/nonexistent/file"), 0);
}

TEST(dcm_values, FileNames) {
  char d[kDICOMStr];
  // The name starts after the last separator of either kind, so both mixed orders are tried.
  getFileNameX(d, "a/b\\c", kDICOMStr);
  EXPECT_STREQ(d, "c");
  getFileNameX(d, "a\\b/c", kDICOMStr);
  EXPECT_STREQ(d, "c");
  getFileNameX(d, "plain", kDICOMStr);
  EXPECT_STREQ(d, "plain");
  // The size includes the terminator: 4 leaves room for "abc".
  getFileNameX(d, "dir/abcdef", 4);
  EXPECT_STREQ(d, "abc");
  getFileName(d, "/x/y/IM0001.dcm");
  EXPECT_STREQ(d, "IM0001.dcm");
}

} // namespace
