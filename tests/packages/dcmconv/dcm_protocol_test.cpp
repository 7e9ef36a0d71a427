// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

using seriestest::gzipOf;
using seriestest::TempDir;
using seriestest::writeFile;

namespace {

// Appends v low byte first, so 77 becomes the bytes 4D 00 00 00 whatever byte order the host uses.
void put32(std::string *s, uint32_t v) {
  for (int i = 0; i < 4; i++)
    s->push_back((char)((v >> (8 * i)) & 0xFF));
}

// A CSA2 series header: one leading element, then MrPhoenixProtocol whose
// single item holds text.
std::string csa2Header(const std::string &text) {
  // The fixed header takes 16 bytes: the tag, four more bytes, the element count 2 and the value
  // 77. Changing its size shifts the positions 12 and 16 + 84 + 4 that the walk test patches.
  std::string h = "SV10";
  h += std::string("\x04\x03\x02\x01", 4);
  put32(&h, 2);
  put32(&h, 77); // byte 12 = 'M'
  auto element = [&](const char *name, const std::string &item) {
    // An element opens with 84 bytes: a 64-byte name field padded with NULs, then five four-byte
    // fields. A name must stay shorter than 64 characters, or the copy would leave no terminator.
    std::string e(64, '\0');
    memcpy(&e[0], name, strlen(name));
    put32(&e, 1);
    // The explicit length 4 keeps both NUL bytes; a plain literal would end at the first one and
    // shift the fields after it.
    e += std::string("UN\0\0", 4);
    put32(&e, 0);
    put32(&e, 1); // items
    put32(&e, 77);
    // The item header is 16 bytes and gives the unpadded text length three times, with 77 in the
    // third place.
    put32(&e, (uint32_t)item.size());
    put32(&e, (uint32_t)item.size());
    put32(&e, 77);
    put32(&e, (uint32_t)item.size());
    e += item;
    // Padding puts the next element on a multiple of four. With "abcde" the element has 84 + 16 +
    // 5 = 105 bytes and grows to 108, so the second one starts at 16 + 108 = 124.
    while (e.size() % 4)
      e.push_back('\0');
    h += e;
  };
  element("SomethingElse", "abcde");
  element("MrPhoenixProtocol", text);
  return h;
}

const char kProtocol[] = "<XProtocol> junk sKSpace.ucPhasePartialFourier = 99 before the marker\n"
                         "### ASCCONV BEGIN object=MrProtDataImpl@MrProtocolData ###\n"
                         "tProtocolName\t = \t\"\"ep2d_bold\"\"\n"
                         "tSequenceFileName\t = \t\"%SiemensSeq%\\ep2d_pcasl\"\n"
                         "sCoilSelectMeas.sCoilStringForConversion = \"HEA;HEP\"\n"
                         "sKSpace.ucPhasePartialFourier = 0x10\n"
                         "sPat.lAccelFactPE = 2\n"
                         "sPat.lAccelFactPE = 3\n"
                         "alTE[0] = 2460\n"
                         "sSliceArray.ucMode = 0x4\n"
                         "sSliceArray.ucImageNumbTra = 1\n"
                         "lDelayTimeInTR = 500000\n"
                         "sWiPMemBlock.adFree[3] = 1.5\n"
                         "alTI[2] = 1800000\n"
                         "sGRADSPEC.asGPAData[0].lOffsetX = -1234\n"
                         "sGRADSPEC.lOffsetY = 55\n"
                         "sGRADSPEC.alShimCurrent[4] = 7\n"
                         "ucReadOutMode = 0x1\n"
                         "### ASCCONV END ###\n"
                         "sPat.lRefLinesPE = 24\n";

// Receives what one siemensCsaAscii call writes. The strings have room for 256 characters and a
// terminator. They and shim start out indeterminate, so a test must call run before it reads them.
struct Outputs {
  TCsaAscii csa;
  float shim[8];
  char coilID[257], consistency[257], elements[257], seq[257], fmri[257], protocol[257], wip[257];
  // The buffers go in by position and several share one type, so swapping two would still compile
  // and only show up as wrong strings.
  void run(const std::string &file, int offset, int length) {
    siemensCsaAscii(file.c_str(), &csa, offset, length, shim, coilID, consistency, elements, seq,
                    fmri, protocol, wip);
  }
};

} // namespace

// Pins the quirks of the text readers on one small buffer: what they skip, where they stop and how
// a missing key differs from an empty value. The first match wins, so "dup" gives 1 and "str" is
// not confused with the later "str2".
TEST(dcm_protocol, KeyReaders) {
  const std::string b =
      "a.b = 0x10\nneg = -5\nf = -2.5e3\nempty =\nstr = \"abc\"\nstr2 = \"\"xyz\" tail\n"
      "dup = 1\ndup = 2\nnoquote = plain\nlast = 7";
  const char *buf = b.c_str();
  size_t n = b.size();
  // Integers are built from the digits of the line alone. The x of 0x10 is skipped, leaving 010
  // and so 10, not 16, and the minus of -5 is lost.
  EXPECT_EQ(readKey("a.b", buf, n), 10);
  EXPECT_EQ(readKey("neg", buf, n), 5);
  EXPECT_EQ(readKey("missing", buf, n), 0);
  // readKey returns 0 both for a missing key and for one without digits. This variant tells them
  // apart with -1 and 0.
  EXPECT_EQ(readKeyN1("missing", buf, n), -1);
  EXPECT_EQ(readKeyN1("empty =", buf, n), 0);
  EXPECT_EQ(readKey("dup", buf, n), 1);
  EXPECT_EQ(readKey("last", buf, n), 7); // no line feed at the end
  // "f = -2.5e3": the 'e' is skipped, so the text is -2.53
  EXPECT_FLOAT_EQ(readKeyFloat("f", buf, n), -2.53f);
  EXPECT_EQ(readKeyFloat("missing", buf, n), 0.0f);
  EXPECT_TRUE(std::isnan(readKeyFloatNan("missing", buf, n)));
  EXPECT_TRUE(std::isnan(readKeyFloatNan("empty =", buf, n)));
  char out[257];
  EXPECT_STREQ(readKeyStr("str", buf, n, out), "abc");
  // Doubled quotes count as one delimiter, and the text after the closing quotes is ignored. A
  // value with no quotes at all gives an empty string.
  EXPECT_STREQ(readKeyStr("str2", buf, n, out), "xyz");
  EXPECT_STREQ(readKeyStr("noquote", buf, n, out), "");
  EXPECT_STREQ(readKeyStr("missing", buf, n, out), "");
  // The search is bounded by the length, not by a terminator.
  EXPECT_EQ(readKey("last", buf, n - 1), 0);
  // 400 characters must be cut to 256 so that the terminator still fits into out.
  std::string longText = "k = \"" + std::string(400, 'x') + "\"\n";
  readKeyStr("k", longText.c_str(), longText.size(), out);
  EXPECT_EQ(strlen(out), 256u);
  // Twenty digits do not fit into an int, so the exact result is left open and just its sign is
  // checked.
  std::string huge = "k = 99999999999999999999\n";
  EXPECT_GT(readKey("k", huge.c_str(), huge.size()), 0);
}

// Checks the element walk and its two special results: 1 for a block without the SV10 tag, 0 for a
// tagged block in which the protocol can't be reached.
TEST(dcm_protocol, PhoenixOffsetWalksCsa2) {
  std::string h = csa2Header("TEXT");
  int off = phoenixOffsetCSASeriesHeader((const unsigned char *)h.data(), (int)h.size());
  ASSERT_GT(off, 0);
  // The offset points at the item header, not at the text. Here it is 124 + 84 = 208, and the text
  // follows 16 bytes later at 224.
  EXPECT_EQ(h.substr(off + 16, 4), "TEXT");
  std::string notSv = "XXXX" + std::string(40, 'a');
  EXPECT_EQ(phoenixOffsetCSASeriesHeader((const unsigned char *)notSv.data(), 44), 1);
  EXPECT_EQ(phoenixOffsetCSASeriesHeader((const unsigned char *)h.data(), 35), 0);
  // Truncated inside the first element's item: the walk stops with 0.
  EXPECT_EQ(phoenixOffsetCSASeriesHeader((const unsigned char *)h.data(), 110), 0);
  std::string bad = h;
  // Byte 12 must be 'M'; otherwise the walk gives 0 despite the SV10 tag.
  bad[12] = 'X';
  EXPECT_EQ(phoenixOffsetCSASeriesHeader((const unsigned char *)bad.data(), (int)bad.size()), 0);
  // A huge item length cannot move the walk outside the block.
  std::string evil = h;
  // Patches the second length field of the first item, at byte 104. Read as a signed number,
  // 0xFFFFFFF0 is -16, which would step backwards.
  uint32_t big = 0xFFFFFFF0u;
  memcpy(&evil[16 + 84 + 4], &big, 4);
  EXPECT_EQ(phoenixOffsetCSASeriesHeader((const unsigned char *)evil.data(), (int)evil.size()), 0);
}

// Runs the whole path from file offset to parsed fields. The 100 bytes in front and the trailer
// behind show that offset and length are both honoured.
TEST(dcm_protocol, SiemensProtocolFromCsa2SeriesHeader) {
  TempDir t;
  std::string prefix(100, 'P');
  std::string block = csa2Header(kProtocol);
  writeFile(t / "f.dcm", prefix + block + "trailer");
  Outputs o;
  o.run(t / "f.dcm", (int)prefix.size(), (int)block.size());
  // 0x10 reads as 10, and the 99 in front of the begin marker is ignored.
  EXPECT_EQ(o.csa.partialFourier, 10);
  EXPECT_EQ(o.csa.accelFactPE, 2);
  EXPECT_FLOAT_EQ(o.csa.TE0, 2460.0f);
  // Absent keys have different defaults: NaN for TE1, adFree and alTI, 0 for alFree and
  // refLinesPE, and -1 for combineMode.
  EXPECT_TRUE(std::isnan(o.csa.TE1));
  EXPECT_EQ(o.csa.ucMode, 4);
  EXPECT_EQ(o.csa.existUcImageNumb, 1);
  EXPECT_FLOAT_EQ(o.csa.delayTimeInTR, 500000.0f);
  EXPECT_EQ(o.csa.refLinesPE, 0); // after the end marker
  EXPECT_EQ(o.csa.combineMode, -1);
  EXPECT_EQ(o.csa.difBipolar, 2); // read-out mode 1 maps to 2
  EXPECT_FLOAT_EQ(o.csa.adFree[3], 1.5f);
  EXPECT_TRUE(std::isnan(o.csa.adFree[2]));
  EXPECT_FLOAT_EQ(o.csa.alTI[2], 1800000.0f);
  EXPECT_TRUE(std::isnan(o.csa.alTI[0]));
  EXPECT_EQ(o.csa.alFree[0], 0.0f);
  // The X offset is found with the asGPAData[0] prefix and the Y offset without it. Shim current 4
  // lands in slot 7, behind the offsets.
  EXPECT_FLOAT_EQ(o.shim[0], -1234.0f);
  EXPECT_FLOAT_EQ(o.shim[1], 55.0f);
  EXPECT_FLOAT_EQ(o.shim[7], 7.0f);
  EXPECT_STREQ(o.protocol, "ep2d_bold");
  EXPECT_STREQ(o.seq, "%SiemensSeq%\\ep2d_pcasl");
  EXPECT_STREQ(o.elements, "HEA;HEP");
  EXPECT_STREQ(o.fmri, "");
}

// Covers a block without a marker, one longer than the file, a negative offset, a length of 7 and
// a missing file. They share one outcome: scalars get defaults and protocol is emptied.
TEST(dcm_protocol, SiemensProtocolMissingOrUnreadable) {
  TempDir t;
  std::string plain = std::string("Xno marker here sPat.lAccelFactPE = 2\n");
  writeFile(t / "plain.dcm", plain);
  struct Case {
    std::string file;
    int offset, length;
  } cases[] = {
      {t / "plain.dcm", 0, (int)plain.size()},
      {t / "plain.dcm", 0, (int)plain.size() + 1}, // claims more than the file holds
      {t / "plain.dcm", -1, 10},
      {t / "plain.dcm", 0, 7},
      {t / "missing.dcm", 0, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
    Outputs o;
    // Sentinels show what such a run leaves alone. With a protocol present, a missing alTI entry
    // becomes NaN instead, as the test above shows.
    o.csa.alTI[5] = 42.0f;
    o.csa.averages = 3.0f;
    strcpy(o.protocol, "stale");
    o.run(c.file, c.offset, c.length);
    EXPECT_FLOAT_EQ(o.csa.delayTimeInTR, -0.001f);
    EXPECT_EQ(o.csa.TE0, 0.0f);
    EXPECT_EQ(o.csa.ucMode, -1);
    EXPECT_EQ(o.csa.accelFactPE, 0);
    EXPECT_EQ(o.csa.alTI[5], 42.0f); // arrays left as they were
    EXPECT_EQ(o.csa.averages, 3.0f);
    EXPECT_STREQ(o.protocol, "");
  }
  // Not SV10: searched from the second byte, so a marker at byte 0 is missed
  // but one later is found.
  std::string text = "#### ASCCONV BEGIN\nsPat.lAccelFactPE = 2\n### ASCCONV END\n";
  // The fourth hash at the front puts a complete "### ASCCONV BEGIN" at byte 1, just where the
  // search starts.
  writeFile(t / "text.dcm", text);
  Outputs o;
  o.run(t / "text.dcm", 0, (int)text.size());
  EXPECT_EQ(o.csa.accelFactPE, 2);
}

// Unpacks gzip blocks from a file and checks the parsed values, with the first block placed
// between 300 leading bytes and a tail.
TEST(dcm_protocol, GeProtocolBlock) {
  TempDir t;
  std::string text =
      "SLICEORDER \"1\"\nVIEWORDER \"1\"\nMBACCEL \"3\"\nNOSLC \"30\"\nDELACQ \"Minimum\"\n"
      "DELACQNOAV \"0.25\"\nIOPT \"FMRI, MPh\"\n";
  std::string gz = gzipOf(text);
  std::string prefix(300, 'x');
  writeFile(t / "ge.dcm", prefix + gz + "tail");
  int so, vo, mb, ns;
  float gd;
  char iopt[257];
  ASSERT_EQ(geProtocolBlock((t / "ge.dcm").c_str(), 300, (int)gz.size(), 0, &so, &vo, &mb, &ns, &gd,
                            iopt),
            0);
  EXPECT_EQ(so, 1);
  EXPECT_EQ(vo, 1);
  EXPECT_EQ(mb, 3);
  EXPECT_EQ(ns, 30);
  EXPECT_STREQ(iopt, "FMRI, MPh");
  EXPECT_EQ(gd, 0.0f); // multi-phase with minimum delay

  // Here MPhVar sets the delay to -1 although DELACQNOAV says 0.25.
  std::string text2 = "SLICEORDER \"0\"\nDELACQNOAV \"0.25\"\nIOPT \"MPhVar\"\n";
  std::string gz2 = gzipOf(text2);
  writeFile(t / "ge2.dcm", gz2);
  ASSERT_EQ(geProtocolBlock((t / "ge2.dcm").c_str(), 0, (int)gz2.size(), 0, &so, &vo, &mb, &ns, &gd,
                            iopt),
            0);
  EXPECT_EQ(so, 0);
  EXPECT_EQ(gd, -1.0f);

  // A block that starts as XML still returns 0, so the message on stdout is the one sign of it.
  std::string text3 = "<?xml version>\nSLICEORDER \"1\"\n";
  std::string gz3 = gzipOf(text3);
  writeFile(t / "ge3.dcm", gz3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(geProtocolBlock((t / "ge3.dcm").c_str(), 0, (int)gz3.size(), 0, &so, &vo, &mb, &ns, &gd,
                            iopt),
            0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("XML-based GE Protocol Block"),
            std::string::npos);
}

// Each damaged block must return 1 and reset the outputs instead of leaving old values behind.
TEST(dcm_protocol, GeProtocolBlockRejectsDamagedBlocks) {
  TempDir t;
  std::string gz = gzipOf("SLICEORDER \"1\"\nNOSLC \"30\"\n");
  // A gzip member ends with its uncompressed size in four bytes. The text has 26 bytes, so claims
  // of 0xFFFFFFFF and 2 are both wrong, in opposite directions.
  std::string bigClaim = gz;
  uint32_t huge = 0xFFFFFFFFu;
  memcpy(&bigClaim[bigClaim.size() - 4], &huge, 4);
  std::string smallClaim = gz;
  uint32_t two = 2;
  memcpy(&smallClaim[smallClaim.size() - 4], &two, 4);
  std::string corrupt = gz;
  // Spares the 10-byte header and the 8-byte trailer. A first deflate byte of 0xFF selects the
  // reserved block type 3, so inflating fails at once.
  for (size_t i = 10; i < corrupt.size() - 8; i++)
    corrupt[i] = (char)0xFF;
  std::string notGz = gz;
  notGz[0] = 0;
  std::string cut = gz.substr(0, gz.size() - 3);
  struct Case {
    const char *name;
    std::string bytes;
    int offset, length;
  } cases[] = {
      {"19 bytes", gz, 0, 19},
      {"huge claimed size", bigClaim, 0, (int)bigClaim.size()},
      {"claimed size too small", smallClaim, 0, (int)smallClaim.size()},
      {"corrupt deflate data", corrupt, 0, (int)corrupt.size()},
      {"not gzip", notGz, 0, (int)notGz.size()},
      {"truncated member", cut, 0, (int)cut.size()},
      {"past the end of the file", gz, 10, (int)gz.size()},
      {"negative offset", gz, -5, (int)gz.size()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(t / "g.dcm", c.bytes);
    // The value 5 differs from the expected defaults, so an output that isn't reset would show.
    // Slice order falls back to -1 because 0 can be a value read from a block.
    int so = 5, vo = 5, mb = 5, ns = 5;
    float gd = 5;
    char iopt[257] = "stale";
    EXPECT_EQ(geProtocolBlock((t / "g.dcm").c_str(), c.offset, c.length, 0, &so, &vo, &mb, &ns, &gd,
                              iopt),
              1);
    EXPECT_EQ(so, -1);
    EXPECT_EQ(vo, 0);
    EXPECT_EQ(mb, 0);
    EXPECT_EQ(ns, 0);
    EXPECT_EQ(gd, 0.0f);
    EXPECT_STREQ(iopt, "");
  }
}

// A name is taken from the protocol text if the record has none and the manufacturer matches. The
// last two calls break one condition each and must leave the name alone.
TEST(dcm_protocol, RescueProtocolNameOnlyForEmptySiemensNames) {
  TempDir t;
  // The leading line feed keeps the marker off byte 0, where the search in untagged text would
  // miss it.
  std::string text = "\n### ASCCONV BEGIN ###\ntProtocolName = \"" + std::string(80, 'p') +
                     "\"\n### ASCCONV END ###\n";
  writeFile(t / "s.dcm", std::string(50, 'x') + text);
  TDICOMdata d;
  clear_dicom_data(&d);
  d.manufacturer = kMANUFACTURER_SIEMENS;
  d.CSA.seriesHeaderOffset = 50;
  d.CSA.seriesHeaderLength = (int)text.size();
  rescueProtocolName(&d, (t / "s.dcm").c_str());
  // The 80-character name is cut to 65.
  EXPECT_EQ(std::string(d.protocolName), std::string(65, 'p'));
  strcpy(d.protocolName, "kept");
  rescueProtocolName(&d, (t / "s.dcm").c_str());
  EXPECT_STREQ(d.protocolName, "kept");
  d.protocolName[0] = 0;
  d.manufacturer = kMANUFACTURER_GE;
  rescueProtocolName(&d, (t / "s.dcm").c_str());
  EXPECT_STREQ(d.protocolName, "");
}
