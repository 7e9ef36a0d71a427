/*
 * Tests the reader of Siemens CSA2 image headers on blocks built in memory. CsaBuilder collects
 * named entries and build() lays them out as bytes; readCSAImageHeader walks these and fills a
 * TCSAdata that fresh() has set to its defaults, since several checks rely on untouched fields
 * keeping them. The slice time check and the float list reader are also called directly, on
 * hand-made input. Some expected results are console messages, so output is captured around those
 * calls.
 */
#include "dcm_csa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v as four little-endian bytes, so 77 becomes 4D 00 00 00. The cast to unsigned keeps the
// shift well defined for negative values.
void put32(Bytes &b, int32_t v) {
  for (int i = 0; i < 4; i++)
    b.push_back((unsigned char)((uint32_t)v >> (8 * i)));
}

// Builds a CSA image header ("SV10") with entries of text items.
struct CsaBuilder {
  struct Entry {
    std::string name;
    std::vector<std::string> items;
  };
  std::vector<Entry> entries;
  CsaBuilder &add(const std::string &name, std::vector<std::string> items) {
    entries.push_back({name, items});
    return *this;
  }
  // The block is a 16-byte header, then for each entry 84 bytes (a 64-byte name and five 4-byte
  // fields) and its items, each a 16-byte header plus padded text.
  // CorruptCountsAndLengthsStopTheWalk pokes at fixed offsets in this layout, so change both
  // together.
  Bytes build() const {
    Bytes b = {'S', 'V', '1', '0', 4, 3, 2, 1};
    put32(b, (int32_t)entries.size());
    put32(b, 77);
    for (const Entry &e : entries) {
      Bytes name(64, 0);
      // Copying at most 63 bytes keeps the last byte of the name field zero, so even a cut name is
      // terminated.
      memcpy(name.data(), e.name.data(), std::min<size_t>(63, e.name.size()));
      b.insert(b.end(), name.begin(), name.end());
      // This field stays 1 even for an entry with three items; the count to follow is the one
      // written at offset 76 of the entry.
      put32(b, 1);
      b.insert(b.end(), {'F', 'D', 0, 0});
      put32(b, 4);
      put32(b, (int32_t)e.items.size());
      put32(b, 77);
      for (const std::string &s : e.items) {
        // The length counts the text without a NUL. "36" gets length 2 and two padding zeros, but
        // "1000" fills its four bytes and has no terminator, so a reader must stop by length.
        int32_t L = (int32_t)s.size();
        put32(b, L);
        put32(b, L);
        put32(b, 77);
        put32(b, L);
        b.insert(b.end(), s.begin(), s.end());
        // Testing the size of the whole block works because everything before the text is a
        // multiple of four bytes long.
        while ((b.size() % 4) != 0)
          b.push_back(0);
      }
    }
    return b;
  }
};

// Borrows the defaults from a cleared TDICOMdata, so the tests start from the same CSA state as a
// real record.
TCSAdata fresh() {
  TDICOMdata d;
  clear_dicom_data(&d);
  return d.CSA;
}

TEST(dcm_csa, RejectsWrongSignatureAndIgnoresEmpty) {
  TCSAdata csa = fresh();
  Bytes b = CsaBuilder().build();
  EXPECT_EQ(readCSAImageHeader(b.data(), 20, &csa, 0, false), 1); // too short
  Bytes bad = b;
  bad.resize(40, 0);
  // Offset 12 holds the 77 that follows the entry count; any other value there must be refused.
  bad[12] = 1;
  EXPECT_EQ(readCSAImageHeader(bad.data(), (int)bad.size(), &csa, 0, false), 1);
  // The 77 is put back so that the signature is the only thing wrong in the next call.
  bad[12] = 77;
  bad[0] = 'X';
  EXPECT_EQ(readCSAImageHeader(bad.data(), (int)bad.size(), &csa, 0, false), 1);
  b.resize(40, 0);
  EXPECT_EQ(readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false), 0);
  EXPECT_EQ(csa.mosaicSlices, 0);
}

TEST(dcm_csa, ReadsKnownEntries) {
  TCSAdata csa = fresh();
  Bytes b = CsaBuilder()
                .add("NumberOfImagesInMosaic", {"36"})
                .add("B_value", {"1000"})
                .add("DiffusionGradientDirection", {"0.6", "0", "-0.8"})
                .add("SliceNormalVector", {"0", "0.1", "0.99"})
                .add("Unrelated", {"1", "2"})
                .add("BandwidthPerPixelPhaseEncode", {"22.5"})
                .add("PhaseEncodingDirectionPositive", {"1"})
                .add("ImageHistory", {"ChannelMixing", "CC:ComplexAdd"})
                .build();
  b.resize(b.size() + 8, 0);
  EXPECT_EQ(readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false), 0);
  EXPECT_EQ(csa.mosaicSlices, 36);
  EXPECT_EQ(csa.dtiV[0], 1000);
  EXPECT_EQ(csa.numDti, 1);
  // Slot 0 of dtiV is the b-value, so the direction's x, y and z sit in slots 1 to 3. sliceNormV
  // counts from 1 as well, which is why its slot 2 holds the second item, 0.1.
  EXPECT_FLOAT_EQ(csa.dtiV[1], 0.6f);
  EXPECT_FLOAT_EQ(csa.dtiV[3], -0.8f);
  EXPECT_FLOAT_EQ(csa.sliceNormV[2], 0.1f);
  EXPECT_FLOAT_EQ(csa.bandwidthPerPixelPhaseEncode, 22.5f);
  EXPECT_EQ(csa.phaseEncodingDirectionPositive, 1);
  EXPECT_TRUE(csa.isPhaseMap);
}

TEST(dcm_csa, PhaseMapNeedsExactText) {
  TCSAdata csa = fresh();
  Bytes b = CsaBuilder().add("ImageHistory", {"CC:ComplexAdd2"}).build();
  readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false);
  EXPECT_FALSE(csa.isPhaseMap);
}

// The volume still counts: the bad b-value is replaced by 0, not dropped, so numDti becomes 1.
TEST(dcm_csa, NegativeBValueWarnsAndBecomesZero) {
  TCSAdata csa = fresh();
  Bytes b = CsaBuilder().add("B_value", {"-5"}).build();
  testing::internal::CaptureStdout();
  readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(Corrupt) CSA reports negative b-value! -5"), std::string::npos);
  EXPECT_EQ(csa.dtiV[0], 0);
  EXPECT_EQ(csa.numDti, 1);
}

// Each case lists one time per slice. In {0, 130, 65, 195} slices 0 and 2 come before 1 and 3,
// giving order 3; {130, 0, 195, 65} starts with slice 1 instead and gives 5. In the last case each
// time occurs twice, hence a multiband factor of 2.
TEST(dcm_csa, SliceOrderFromMosaicTimes) {
  struct {
    std::vector<std::string> times;
    int order, multiband;
  } const cases[] = {
      {{"0", "65", "130", "195"}, 1, 1}, {{"0", "130", "65", "195"}, 3, 1},
      {{"130", "0", "195", "65"}, 5, 1}, {{"195", "130", "65", "0"}, 2, 1},
      {{"0", "50", "0", "50"}, 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.order);
    TCSAdata csa = fresh();
    Bytes b = CsaBuilder().add("MosaicRefAcqTimes", c.times).build();
    readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false);
    EXPECT_EQ(csa.sliceOrder, c.order);
    EXPECT_EQ(csa.multiBandFactor, c.multiband);
    // Four times fill slots 0 to 3, so slot 4 must still hold the default -1.
    EXPECT_EQ(csa.sliceTiming[4], -1);
  }
}

// The earliest time, -10, is subtracted from each entry, turning -10, 0, 10 into 0, 10, 20. Slot
// 1023, whose default is -1, then reads -2.
TEST(dcm_csa, NegativeTimesAreShifted) {
  TCSAdata csa = fresh();
  csa.sliceTiming[0] = -10;
  csa.sliceTiming[1] = 0;
  csa.sliceTiming[2] = 10;
  checkSliceTimes(&csa, 3, 0, false);
  EXPECT_EQ(csa.sliceTiming[0], 0);
  EXPECT_EQ(csa.sliceTiming[2], 20);
  EXPECT_EQ(csa.sliceTiming[1023], -2);
  EXPECT_EQ(csa.sliceOrder, 1);
}

// With the last argument true the times are still stored, but the pattern that gives a multiband
// factor of 2 in SliceOrderFromMosaicTimes leaves it at 1 here.
TEST(dcm_csa, ThreeDAcquisitionDerivesNothing) {
  TCSAdata csa = fresh();
  Bytes b = CsaBuilder().add("MosaicRefAcqTimes", {"0", "50", "0", "50"}).build();
  readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, true);
  EXPECT_EQ(csa.sliceTiming[1], 50);
  EXPECT_EQ(csa.multiBandFactor, 1);
  EXPECT_EQ(csa.sliceOrder, 0);
}

TEST(dcm_csa, UndecidableOrderWarns) {
  TCSAdata csa = fresh();
  for (int i = 0; i < 5; i++)
    csa.sliceTiming[i] = (float)(10 + i);
  // The times are now 10, 11, 0, 13, 14: the earliest is at index 2 and the latest at index 4,
  // which fits no known order.
  csa.sliceTiming[2] = 0; // earliest in the middle
  testing::internal::CaptureStdout();
  checkSliceTimes(&csa, 5, 0, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unable to determine slice order"), std::string::npos);
  EXPECT_EQ(csa.sliceTimeMinIndex, 2);
  EXPECT_EQ(csa.sliceTimeMaxIndex, 4);
}

// These times alone give order 1, as in SliceOrderFromMosaicTimes; the protocol slice number
// resets it to 0.
TEST(dcm_csa, ProtocolSliceNumberClearsOrder) {
  TCSAdata csa = fresh();
  Bytes b = CsaBuilder()
                .add("MosaicRefAcqTimes", {"0", "65", "130", "195"})
                .add("ProtocolSliceNumber", {"3"})
                .build();
  readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false);
  EXPECT_EQ(csa.protocolSliceNumber1, 3);
  EXPECT_EQ(csa.sliceOrder, 0);
}

TEST(dcm_csa, CorruptCountsAndLengthsStopTheWalk) {
  // Every truncation of a valid block must be read without over-read (ASan).
  Bytes full = CsaBuilder()
                   .add("NumberOfImagesInMosaic", {"36"})
                   .add("MosaicRefAcqTimes", {"0", "65", "130", "195"})
                   .build();
  for (size_t n = 0; n <= full.size(); n++) {
    TCSAdata csa = fresh();
    std::vector<unsigned char> part(full.begin(), full.begin() + (long)n);
    // Asks for a capacity of exactly n bytes, so that a read one byte too far leaves the
    // allocation and is caught.
    part.shrink_to_fit();
    readCSAImageHeader(part.data(), (int)n, &csa, 0, false);
  }
  // Huge entry count, huge item count and a huge item length.
  struct {
    // Offset 8 is the entry count, 16 + 76 the first entry's item count, and 16 + 84 + 4 the
    // second word of its first item header, a length.
    size_t offset;
    int32_t value;
  } const pokes[] = {
      {8, 0x7FFFFFFF}, {16 + 76, 0x7FFFFFFF}, {16 + 84 + 4, 0x7FFFFFF0}, {16 + 84 + 4, -8}};
  for (const auto &p : pokes) {
    SCOPED_TRACE(p.offset);
    Bytes b = full;
    for (int i = 0; i < 4; i++)
      b[p.offset + i] = (unsigned char)((uint32_t)p.value >> (8 * i));
    TCSAdata csa = fresh();
    // A corrupt count or length ends the walk early but is not reported as a failure; 1 is
    // expected just for a bad header.
    EXPECT_EQ(readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false), 0);
  }
  // Too many slice times is refused.
  std::vector<std::string> many(1100, "1");
  Bytes b = CsaBuilder().add("MosaicRefAcqTimes", many).build();
  TCSAdata csa = fresh();
  // This message goes to stderr, unlike the b-value and slice order warnings, which go to stdout.
  testing::internal::CaptureStderr();
  readCSAImageHeader(b.data(), (int)b.size(), &csa, 0, false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Please increase kMaxEPI3D"), std::string::npos);
  EXPECT_EQ(csa.sliceTiming[0], -1);
}

TEST(dcm_csa, MultiFloatSkipsEmptyItems) {
  Bytes b;
  for (const char *s : {"", "2.5"}) {
    int32_t L = (int32_t)strlen(s);
    put32(b, L);
    put32(b, L);
    put32(b, 0);
    put32(b, L);
    b.insert(b.end(), s, s + L);
    while (b.size() % 4)
      b.push_back(0);
  }
  // Items are stored from slot 1 on, so two items need three slots.
  float v[3] = {9, 9, 9};
  int last = -1;
  EXPECT_EQ(csaMultiFloat(b.data(), (int)b.size(), 2, v, &last), 0.0f);
  // The empty first item keeps its place: 2.5 is still item 2 and lands in v[2].
  EXPECT_EQ(last, 2);
  EXPECT_FLOAT_EQ(v[2], 2.5f);
}

} // namespace
