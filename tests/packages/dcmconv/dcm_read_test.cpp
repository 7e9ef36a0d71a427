/*
 * Feeds generated DICOM files to the parser and checks the record it returns, the messages it
 * prints and the frame tables it fills. A typical case builds a data set with DcmBuilder, adds
 * pixels and perhaps the file header, and hands the bytes to parse, which goes through a temporary
 * file and captures both output streams. Cases that inspect frame tables pass in their own,
 * because those made inside parse are freed on return. Two cases bring in outside programs and are
 * skipped where these are not installed.
 */
#include "dcm_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dcm_builder.h"
#include "test_files.h"
#include "dcm_csa.h"
#include "dcm_values.h"

namespace {

using dcmtest::Bytes;
using dcmtest::DcmBuilder;
using dcmtest::runTool;
using dcmtest::withPixels;

const char *kExplicitLE = "1.2.840.10008.1.2.1";
const char *kImplicitLE = "1.2.840.10008.1.2";
const char *kExplicitBE = "1.2.840.10008.1.2.2";

// Result of one parse: the record and the text printed to each stream meanwhile.
struct Parsed {
  TDICOMdata d;
  std::string out, err;
};

// Writes the file, parses it (capturing stdout and stderr) and removes it.
Parsed parse(const std::string &name, const Bytes &file, TDTI4D *tables = nullptr,
             int verbosity = 0, int compressFlag = 0) {
  // Without tables from the caller, parse makes its own and drops them on return, so sliceOrder or
  // TE can then not be checked.
  std::unique_ptr<TDTI4D> own;
  if (!tables) {
    own.reset(new TDTI4D);
    tables = own.get();
  }
  std::string path = dcmtest::writeTemp(name, file);
  Parsed p;
  // GoogleTest allows one capture per stream at a time, so both are ended before parse returns and
  // the next call can start its own.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.d = readDICOMv(path.c_str(), verbosity, compressFlag, tables);
  p.err = testing::internal::GetCapturedStderr();
  p.out = testing::internal::GetCapturedStdout();
  remove(path.c_str());
  return p;
}

// Offset of the pixel value in a file made by DcmBuilder::file.
int64_t pixelOffset(const Bytes &f, int rows = 4, int cols = 6) {
  // Holds just for 16-bit pixels in the last element. The default 4 x 6 image has 48 bytes, so its
  // value starts 48 bytes before the end.
  return (int64_t)f.size() - 2 * rows * cols;
}

// The baseline: a well-formed little-endian file whose fields must come through without a message
// on stderr.
TEST(dcm_read, ExplicitLittleEndianRecord) {
  Bytes f = DcmBuilder::file(kExplicitLE, withPixels(dcmtest::mrBody()));
  Parsed p = parse("basic", f);
  const TDICOMdata &d = p.d;
  EXPECT_TRUE(d.isValid) << p.out << p.err;
  // Index 1 is the column count and index 2 the row count, the reverse of the 4, 6 order in which
  // the image is built.
  EXPECT_EQ(d.xyzDim[1], 6);
  EXPECT_EQ(d.xyzDim[2], 4);
  EXPECT_EQ(d.xyzDim[3], 1);
  EXPECT_FLOAT_EQ(d.xyzMM[1], 0.75f);
  EXPECT_FLOAT_EQ(d.xyzMM[2], 0.5f);
  EXPECT_FLOAT_EQ(d.xyzMM[3], 3.0f);
  EXPECT_EQ(d.imageStart, pixelOffset(f));
  EXPECT_EQ(d.manufacturer, kMANUFACTURER_SIEMENS);
  EXPECT_EQ(d.modality, kMODALITY_MR);
  EXPECT_EQ(d.seriesNumber, 7);
  EXPECT_EQ(d.imageNumber, 3);
  EXPECT_FLOAT_EQ(d.TE, 30);
  EXPECT_FLOAT_EQ(d.TR, 2000);
  EXPECT_EQ(d.bitsStored, 12);
  EXPECT_FALSE(d.isSigned);
  // orient and patientPosition count from 1, so entries 1 and 5 are the leading ones of an axial
  // orientation.
  EXPECT_FLOAT_EQ(d.orient[1], 1);
  EXPECT_FLOAT_EQ(d.orient[5], 1);
  EXPECT_FLOAT_EQ(d.patientPosition[1], -100);
  EXPECT_FLOAT_EQ(d.patientPosition[3], 40);
  // The backslashes between the values of the image type come out as underscores.
  EXPECT_STREQ(d.imageType, "ORIGINAL_PRIMARY_M_ND");
  EXPECT_TRUE(d.isHasMagnitude);
  // The checksum covers the nine characters of the series UID without a terminator.
  EXPECT_EQ(d.seriesUidCrc, mz_crc32X((const unsigned char *)"1.2.3.4.5", 9));
  EXPECT_TRUE(d.isLittleEndian);
  EXPECT_TRUE(d.isExplicitVR);
  EXPECT_EQ(p.err, "");
}

// Encodes the same body with implicit lengths and with big-endian numbers. The record must agree,
// and its two encoding flags must follow the file.
TEST(dcm_read, TransferSyntaxesGiveSameRecord) {
  struct {
    const char *name;
    const char *ts;
    bool explicitVR, le;
  } const cases[] = {{"implicit", kImplicitLE, false, true},
                     {"bigendian", kExplicitBE, true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = DcmBuilder::file(c.ts, withPixels(dcmtest::mrBody(4, 6, c.explicitVR, c.le)));
    Parsed p = parse(c.name, f);
    EXPECT_TRUE(p.d.isValid) << p.out << p.err;
    EXPECT_EQ(p.d.xyzDim[1], 6);
    EXPECT_EQ(p.d.xyzDim[2], 4);
    EXPECT_EQ(p.d.seriesNumber, 7);
    EXPECT_EQ(p.d.isLittleEndian, c.le);
    EXPECT_EQ(p.d.isExplicitVR, c.explicitVR);
    EXPECT_EQ(p.d.imageStart, pixelOffset(f));
  }
}

// Parses elements that start at byte 0, with no preamble to name the encoding, so the parser has
// to infer it.
TEST(dcm_read, BareDataSet) {
  // Implicit elements from byte 0; the first is group 0008.
  DcmBuilder b = dcmtest::mrBody(4, 6, false, true);
  Bytes body = withPixels(b);
  Parsed p = parse("bare", body);
  EXPECT_TRUE(p.d.isValid) << p.out;
  EXPECT_FALSE(p.d.isExplicitVR);
  EXPECT_EQ(p.d.xyzDim[1], 6);
  // Explicit elements without preamble: bytes 4-7 are no plausible length.
  Bytes ex = withPixels(dcmtest::mrBody());
  // The guess is reported at verbosity 2 and stays silent at 0, as the last parse checks.
  Parsed q = parse("bareexplicit", ex, nullptr, 2);
  EXPECT_TRUE(q.d.isExplicitVR);
  EXPECT_EQ(q.d.xyzDim[1], 6);
  EXPECT_NE(q.out.find("Guessing this is an explicit VR image."), std::string::npos);
  Parsed quiet = parse("bareexplicit0", ex);
  EXPECT_EQ(quiet.out.find("Guessing"), std::string::npos);
}

// With so few elements the pixel value starts within the first 144 bytes. The offset is still
// recorded, but the record is not valid.
TEST(dcm_read, PixelOffsetMustExceed144) {
  DcmBuilder b(false, true);
  b.maker("MR", "").grid(16, 16);
  b.add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(256));
  Parsed p = parse("early", b.data());
  EXPECT_GT(p.d.imageStart, 0);
  EXPECT_LE(p.d.imageStart, 144);
  EXPECT_FALSE(p.d.isValid);
}

// Neither 400 bytes of junk nor a directory may produce a valid record; the directory also gets
// its own message.
TEST(dcm_read, NotDicomOrDirectory) {
  Parsed p = parse("junk", Bytes(400, 'j'));
  EXPECT_FALSE(p.d.isValid);
  testing::internal::CaptureStdout();
  TDICOMdata d = readDICOM("/tmp");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(d.isValid);
  EXPECT_NE(out.find("not a valid file (perhaps a directory)"), std::string::npos);
}

// A creator in element 0011 reserves the private elements 11xx. The parser has to treat 0029,1110
// as 0029,1010 to find the mosaic count of 36.
TEST(dcm_read, SiemensCsaBlockIsRemapped) {
  DcmBuilder b = dcmtest::mrBody(384, 384);
  b.str(0x0029, 0x0011, "LO", "SIEMENS CSA HEADER");
  b.add(0x0029, 0x1110, "OB", dcmtest::csaText({{"NumberOfImagesInMosaic", "", 0, {"36"}}}));
  Parsed p = parse("csa", withPixels(b, 384, 384), nullptr, 2);
  EXPECT_EQ(p.d.CSA.mosaicSlices, 36);
  EXPECT_TRUE(p.d.isPrivateCreatorRemap);
  EXPECT_NE(p.out.find("new remapping (1) 0029,11xy -> 0029,10xy"), std::string::npos);
  EXPECT_NE(p.out.find("remapping 0029,1110 -> 0029,1010"), std::string::npos);
}

// This creator also sits in element 0011 but must not set up a mapping.
TEST(dcm_read, MrHeaderCreatorInGroup0019IsNotRemapped) {
  DcmBuilder b = dcmtest::mrBody();
  b.str(0x0019, 0x0011, "LO", "SIEMENS MR HEADER");
  Parsed p = parse("mrheader", withPixels(b));
  EXPECT_FALSE(p.d.isPrivateCreatorRemap);
}

// Creators at 0x11 to 0x20 ask for sixteen mappings, and the first fifteen get one.
TEST(dcm_read, AtMostFifteenPrivateMappings) {
  const Bytes csa = dcmtest::csaText({{"ProtocolSliceNumber", "", 0, {"7"}}});
  for (int which : {0x1F, 0x20}) {
    SCOPED_TRACE(which);
    DcmBuilder b = dcmtest::mrBody();
    for (int e = 0x11; e <= 0x20; e++)
      b.str(0x0029, (uint16_t)e, "LO", "SIEMENS CSA HEADER");
    // Puts the CSA block at 1F10 or 2010. The first belongs to the fifteenth creator and is read
    // as 7; the second belongs to the sixteenth and is left unread, so the field stays 0.
    b.add(0x0029, (uint16_t)((which << 8) | 0x10), "OB", csa);
    Parsed p = parse("fifteen", withPixels(b));
    EXPECT_EQ(p.d.CSA.protocolSliceNumber1, which == 0x1F ? 7 : 0);
  }
}

// The parser steps over the item header and goes on with the elements inside, so the protocol name
// within the private value reaches the record.
TEST(dcm_read, UndefinedLengthValueSkipsFirstItemHeader) {
  DcmBuilder b = dcmtest::mrBody();
  // (0011,1010) UN of undefined length holding one item.
  b.header(0x0011, 0x1010, "UN", DcmBuilder::kUndefined).item();
  b.str(0x0018, 0x1030, "LO", "inner protocol");
  b.itemEnd().seqEnd();
  Parsed p = parse("undefined", DcmBuilder::file(kExplicitLE, withPixels(b)));
  EXPECT_STREQ(p.d.protocolName, "inner protocol");
  EXPECT_TRUE(p.d.isValid);
}

// The icon has its own rows, columns and pixel data. Its 64 x 64 size and pixel offset must not
// replace those of the 4 x 6 image.
TEST(dcm_read, IconSequenceDoesNotReachRecord) {
  DcmBuilder b = dcmtest::mrBody();
  b.seq(0x0088, 0x0200).item();
  b.us(0x0028, 0x0010, 64).us(0x0028, 0x0011, 64);
  b.add(0x7FE0, 0x0010, "OB", Bytes(64 * 64, 7));
  b.itemEnd().seqEnd();
  Bytes f = DcmBuilder::file(kExplicitLE, withPixels(b));
  Parsed p = parse("icon", f);
  EXPECT_EQ(p.d.xyzDim[2], 4);
  EXPECT_EQ(p.d.xyzDim[1], 6);
  EXPECT_EQ(p.d.imageStart, pixelOffset(f));
  EXPECT_TRUE(p.d.isValid);
}

// Maps transfer syntaxes to compression schemes. JPEG 2000 appears twice because it is accepted
// with compressFlag 1 and unsupported with 0.
TEST(dcm_read, TransferSyntaxTable) {
  struct {
    const char *ts;
    int compress, flag;
    bool unsupported;
  } const cases[] = {
      {"1.2.840.10008.1.2.4.50", kCOMPRESS_BASELINE_JPEG, 0, false},
      {"1.2.840.10008.1.2.4.70", kCOMPRESS_LOSSLESS_JPEG, 0, false},
      {"1.2.840.10008.1.2.5", kCOMPRESS_RLE, 0, false},
      {"1.3.46.670589.33.1.4.1", kCOMPRESS_PMSCT_RLE1, 0, false},
      {"1.2.840.10008.1.2.4.90", kCOMPRESS_JPEG2000, 1, false},
      {"1.2.840.10008.1.2.4.90", kCOMPRESS_NONE, 0, true},
      {"1.2.840.10008.1.2.4.80", kCOMPRESS_NONE, 0, true},
      {"1.2.840.10008.1.2.1.99", kCOMPRESS_NONE, 0, true},
      {"9.9.9", kCOMPRESS_NONE, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ts);
    DcmBuilder b = dcmtest::mrBody();
    Parsed p = parse("ts", DcmBuilder::file(c.ts, b.data()), nullptr, 0, c.flag);
    EXPECT_EQ(p.d.compressionScheme, c.compress);
    if (c.unsupported) {
      // An unsupported syntax leaves an image start of 1, a placeholder rather than a real pixel
      // offset.
      EXPECT_EQ(p.d.imageStart, 1);
      EXPECT_FALSE(p.d.isValid);
      EXPECT_NE(p.out.find("Unsupported transfer syntax"), std::string::npos);
    }
  }
}

// The recorded image must be the first fragment after the offset table, for one frame or many and
// with the table empty or filled.
TEST(dcm_read, EncapsulatedPixelDataUsesFirstLargeFragment) {
  // The first item is always the offset table, whatever its size: 4 bytes
  // per frame pass 128 from 33 frames on.
  const struct {
    const char *name;
    int frames;
    bool table;
  } cases[] = {{"one frame, empty table", 1, false},
               {"two frames, full table", 2, true},
               {"forty frames, full table", 40, true},
               {"forty frames, empty table", 40, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DcmBuilder b = dcmtest::mrBody();
    if (c.frames > 1)
      b.str(0x0028, 0x0008, "IS", std::to_string(c.frames));
    std::vector<Bytes> fragments;
    // Each frame has its own fill byte and 200 bytes, which puts it above the 128 mentioned above.
    for (int f = 0; f < c.frames; f++)
      fragments.push_back(Bytes(200, (unsigned char)(0xA0 + f)));
    dcmtest::encapsulate(b, fragments, c.table);
    // The first fragment's value, before frames items of 8 + 200 bytes and
    // the sequence delimiter.
    const size_t fragmentAt = b.size() - 208 * c.frames;
    Bytes file = DcmBuilder::file("1.2.840.10008.1.2.5", b.data());
    // DcmBuilder::file puts its bytes in front of the body, so an offset in the body moves by the
    // difference in size.
    size_t prefix = file.size() - b.size();
    Parsed p = parse("encap", file);
    EXPECT_EQ(p.d.imageStart, (int)(prefix + fragmentAt));
    EXPECT_EQ(p.d.imageBytes, 200);
    EXPECT_TRUE(p.d.isValid);
    EXPECT_EQ(p.err.find("Compressed image stored as"), std::string::npos) << p.err;
  }
}

// Three lengths that reach past the end of the file: a pixel value cut by 10 bytes, a huge private
// element and a huge item. Each must give an invalid record and a message on stderr.
TEST(dcm_read, CorruptLengthsGiveErrorsNotReads) {
  Bytes good = DcmBuilder::file(kExplicitLE, withPixels(dcmtest::mrBody()));
  struct {
    const char *name;
    Bytes file;
  } cases[] = {{"truncated", Bytes(good.begin(), good.end() - 10)},
               {"hugeLength", {}},
               {"hugeFragment", {}}};
  {
    DcmBuilder b = dcmtest::mrBody();
    // 0xFFFFFFF0 is close to the undefined length 0xFFFFFFFF but is a real length, with just 300
    // bytes and the pixels behind it.
    b.header(0x0009, 0x1010, "OB", 0xFFFFFFF0).bytes(Bytes(300, 0));
    cases[1].file = DcmBuilder::file(kExplicitLE, b.data());
  }
  {
    DcmBuilder b = dcmtest::mrBody();
    // 0x7FFFFFF0 still fits into a signed 32-bit number, so a test for negative lengths would not
    // catch it.
    b.header(0x7FE0, 0x0010, "OB", DcmBuilder::kUndefined).raw(0xFFFE, 0xE000, 0x7FFFFFF0);
    b.bytes(Bytes(300, 0));
    cases[2].file = DcmBuilder::file("1.2.840.10008.1.2.5", b.data());
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.name, c.file);
    EXPECT_FALSE(p.d.isValid);
    EXPECT_NE(p.err.find("Corrupt DICOM"), std::string::npos) << p.err;
  }
}

TEST(dcm_read, EveryTruncationIsSafe) {
  // Cut a file with sequences, private blocks and a CSA header at every
  // length: the parser must neither crash nor read past the file (ASan).
  DcmBuilder b = dcmtest::mrBody();
  b.str(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER");
  b.add(0x0029, 0x1010, "OB", dcmtest::csaText({{"B_value", "", 0, {"1000"}}}));
  // Nests a sequence in an item of another, so that cuts also fall inside open items.
  b.seq(0x5200, 0x9230).item().seq(0x0020, 0x9111).item();
  b.add(0x0020, 0x9157, "UL", Bytes{1, 0, 0, 0, 2, 0, 0, 0});
  b.itemEnd().seqEnd().itemEnd().seqEnd();
  Bytes full = DcmBuilder::file(kExplicitLE, withPixels(b));
  // Starts at 256 bytes and moves on in steps of three. Nothing is asserted about the record; the
  // test passes if each parse returns.
  for (size_t n = 256; n < full.size(); n += 3) {
    Bytes part(full.begin(), full.begin() + (long)n);
    Parsed p = parse("cut", part);
    (void)p;
  }
}

// The file ends in a tag and a type with no length after them. The walk stops there and keeps the
// dimensions it has read, but without pixel data the record is not valid.
TEST(dcm_read, LastShortElementEndsWalk) {
  DcmBuilder b = dcmtest::mrBody();
  b.bytes(Bytes(300, 0)); // padding as an element (0000,0000) with length 0
  Bytes f = DcmBuilder::file(kExplicitLE, b.data());
  f.insert(f.end(), {0x10, 0x00, 0x10, 0x00, 'P', 'N'}); // 6 bytes at the end
  Parsed p = parse("short", f);
  EXPECT_FALSE(p.d.isValid);
  EXPECT_EQ(p.d.xyzDim[1], 6);
}

// Two large private values lie between the manufacturer and the grid, so whatever the parser needs
// next is about 2.5 MB into the file.
TEST(dcm_read, LargeFilesAreReadThroughTheWindow) {
  // A 1.5 MB private value forces the window to move; elements after it and
  // the pixel offset must still be found.
  DcmBuilder b;
  b.str(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY")
      .maker("", "GE MEDICAL SYSTEMS")
      .add(0x0009, 0x1010, "OB", Bytes(1500000, 1))
      .add(0x0009, 0x1011, "OB", Bytes(999990, 2))
      .grid(4, 6)
      .place("12", "");
  Bytes f = DcmBuilder::file(kExplicitLE, withPixels(b));
  Parsed p = parse("large", f);
  EXPECT_EQ(p.d.xyzDim[1], 6);
  EXPECT_EQ(p.d.seriesNumber, 12);
  EXPECT_EQ(p.d.imageStart, pixelOffset(f));
  EXPECT_TRUE(p.d.isValid);
}

// Without a series number, the checksum of the series UID takes its place, so files of one series
// still get the same number.
TEST(dcm_read, MissingSeriesNumberUsesUidCrc) {
  DcmBuilder b;
  b.maker("MR", "").str(0x0020, 0x000E, "UI", "1.2.3.99").grid(4, 6);
  Parsed p = parse("noseries", DcmBuilder::file(kExplicitLE, withPixels(b)));
  EXPECT_TRUE(p.d.isValid);
  uint32_t crc = mz_crc32X((const unsigned char *)"1.2.3.99", 8);
  // The checksum can fill 32 unsigned bits, so it is compared as a 64-bit number, where it can't
  // turn negative.
  EXPECT_EQ(p.d.seriesNumber, (int64_t)crc);
  EXPECT_EQ(p.d.seriesUidCrc, crc);
  EXPECT_EQ(p.d.imageNumber, 1); // instance number missing: from the (empty) instance UID CRC
  EXPECT_NE(p.out.find("Instance number (0020,0013) not found"), std::string::npos);
}

// Frames stored slice by slice must be reordered into volumes, using the dimension indices that
// each frame carries.
TEST(dcm_read, EnhancedMultiFrameSortsIntoVolumes) {
  // Philips enhanced file: 2 slices x 3 volumes stored slice-major.
  DcmBuilder b;
  b.maker("MR", "Philips Medical Systems")
      .str(0x0020, 0x000E, "UI", "1.2.3")
      .place("5", "1", "", dcmtest::kAxial)
      .str(0x0028, 0x0008, "IS", "6");
  b.seq(0x0020, 0x9222);
  for (uint16_t ptr : {0x9056, 0x9057, 0x9128}) {
    b.item();
    // An AT value is a tag stored as two little-endian halves, group first: 0020,9056 becomes 20
    // 00 56 90.
    b.add(0x0020, 0x9165, "AT",
          Bytes{0x20, 0x00, (unsigned char)(ptr & 0xFF), (unsigned char)(ptr >> 8)});
    b.itemEnd();
  }
  b.seqEnd();
  b.seq(0x5200, 0x9230);
  const float te[3] = {10, 20, 30};
  for (int z = 1; z <= 2; z++)
    for (int t = 1; t <= 3; t++) {
      // One item per frame. Its indices are 1, the slice z and the volume t, its position is 0 or
      // 3 mm along z, and its echo time follows t.
      b.item();
      b.seq(0x0020, 0x9111).item();
      Bytes idx;
      for (uint32_t v : {1u, (uint32_t)z, (uint32_t)t}) {
        Bytes x = DcmBuilder::num32(v, true);
        idx.insert(idx.end(), x.begin(), x.end());
      }
      b.add(0x0020, 0x9157, "UL", idx);
      b.add(0x0020, 0x9057, "UL", DcmBuilder::num32((uint32_t)z, true));
      b.itemEnd().seqEnd();
      b.seq(0x0020, 0x9113).item();
      b.str(0x0020, 0x0032, "DS", "0\\0\\" + std::to_string(3 * (z - 1)));
      b.itemEnd().seqEnd();
      b.seq(0x0018, 0x9114).item().fd(0x0018, 0x9082, {te[t - 1]}).itemEnd().seqEnd();
      b.itemEnd();
    }
  b.seqEnd();
  b.grid(4, 6).add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(6 * 24));
  // These tables have to outlive parse, as the order and the echo times are read from them below.
  std::unique_ptr<TDTI4D> tables(new TDTI4D);
  Parsed p = parse("enhanced", DcmBuilder::file(kExplicitLE, b.data()), tables.get());
  const TDICOMdata &d = p.d;
  EXPECT_TRUE(d.isValid) << p.out << p.err;
  EXPECT_EQ(d.xyzDim[3], 2);
  EXPECT_EQ(d.xyzDim[4], 3);
  // Frames 0 to 2 are slice 1 of volumes 1 to 3, and frames 3 to 5 are slice 2. Volume 1 is
  // therefore frames 0 and 3, volume 2 frames 1 and 4, volume 3 frames 2 and 5.
  const int wantOrder[6] = {0, 3, 1, 4, 2, 5};
  for (int k = 0; k < 6; k++)
    EXPECT_EQ(tables->sliceOrder[k], wantOrder[k]) << k;
  for (int v = 0; v < 3; v++)
    EXPECT_FLOAT_EQ(tables->TE[v], te[v]);
  // The three echo times differ, so the record is marked as multi-echo and its volumes as having
  // varying parameters.
  EXPECT_TRUE(d.isMultiEcho);
  EXPECT_TRUE(d.isVolumeParamsVary);
  EXPECT_FLOAT_EQ(d.patientPosition[3], 0);
  EXPECT_FLOAT_EQ(d.patientPositionLast[3], 3);
  EXPECT_FLOAT_EQ(d.xyzMM[3], 3); // from the stack positions
}

// Ten frames over three locations give three whole volumes and one frame left over. The parser
// reports it and rounds down instead of refusing the file.
TEST(dcm_read, PhilipsFramesNotDivisibleBySlices) {
  DcmBuilder b;
  b.maker("MR", "Philips Medical Systems")
      .str(0x0020, 0x000E, "UI", "1.2.3")
      .place("", "1")
      .str(0x0028, 0x0008, "IS", "10")
      .str(0x2001, 0x0010, "LO", "Philips Imaging DD 001")
      .add(0x2001, 0x1018, "SL", DcmBuilder::num32(3, true))
      .grid(2, 2)
      .add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(40));
  Parsed p = parse("philips515", DcmBuilder::file(kExplicitLE, b.data()));
  EXPECT_NE(p.out.find("Number of frames (10) not divisible by locations in acquisition "
                       "(2001,1018) 3 (issue 515)"),
            std::string::npos)
      << p.out;
  // Entry 0 keeps the real frame count of 10, while entries 3 and 4 multiply to 9.
  EXPECT_EQ(p.d.xyzDim[0], 10);
  EXPECT_EQ(p.d.xyzDim[3], 3);
  EXPECT_EQ(p.d.xyzDim[4], 3);
  EXPECT_EQ(p.d.locationsInAcquisition, 3);
}

// The file states 30 images in one element and 15 locations in another. The larger count wins, and
// the ratio 30/15 = 2 is recorded as the interpolation factor.
TEST(dcm_read, GESliceCountDiscrepancyWithInterpolation) {
  DcmBuilder b;
  b.maker("MR", "GE MEDICAL SYSTEMS")
      .str(0x0018, 0x0050, "DS", "2")
      .str(0x0018, 0x0088, "DS", "1")
      .str(0x0020, 0x000E, "UI", "1.2.3")
      .place("", "1")
      .str(0x0020, 0x1002, "IS", "30")
      .add(0x0021, 0x104F, "SS", dcmtest::words16({15}))
      .grid(2, 2)
      .add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(4));
  Parsed p = parse("gelocs", DcmBuilder::file(kExplicitLE, b.data()));
  EXPECT_EQ(p.d.locationsInAcquisition, 30);
  EXPECT_EQ(p.d.locationsInAcquisitionMax, 30);
  EXPECT_EQ(p.d.interp3D, 2);
  EXPECT_FLOAT_EQ(p.d.xyzMM[3], 1);  // the spacing replaces the thickness
}

// These frames have positions but no dimension indices, so the slice order must come from the
// position along the slice normal.
TEST(dcm_read, FramesWithoutDimensionsAreRankedAlongTheNormal) {
  DcmBuilder b;
  b.maker("MR", "SIEMENS")
      .str(0x0020, 0x000E, "UI", "1.2.3")
      .place("", "1", "", dcmtest::kAxial)
      .str(0x0028, 0x0008, "IS", "3");
  b.seq(0x5200, 0x9230);
  for (const char *z : {"6", "0", "3"}) {
    b.item().seq(0x0020, 0x9113).item();
    b.str(0x0020, 0x0032, "DS", std::string("1\\2\\") + z);
    b.itemEnd().seqEnd().itemEnd();
  }
  b.seqEnd();
  b.grid(2, 2).add(0x7FE0, 0x0010, "OW", dcmtest::pixels16(12));
  std::unique_ptr<TDTI4D> tables(new TDTI4D);
  Parsed p = parse("ranked", DcmBuilder::file(kExplicitLE, b.data()), tables.get());
  EXPECT_TRUE(p.d.isValid);
  // The stored z positions are 6, 0 and 3. Ascending order takes frame 1, then 2, then 0, so the
  // first position becomes 0 and the last 6.
  EXPECT_EQ(tables->sliceOrder[0], 1);
  EXPECT_EQ(tables->sliceOrder[1], 2);
  EXPECT_EQ(tables->sliceOrder[2], 0);
  EXPECT_FLOAT_EQ(p.d.patientPosition[3], 0);
  EXPECT_FLOAT_EQ(p.d.patientPositionLast[3], 6);
}

// GE user data block with the header offset h and the given version.
Bytes geUserData(float version, int flags, int order) {
  Bytes v(2000, 0);
  const int h = 100;
  // Byte 24 holds the offset of the header, and the version is the float found at that offset.
  v[24] = h;
  memcpy(v.data() + h, &version, 4);
  // From 25.002 on, the fields sit 76 bytes further on. For version 26 the base is 176, with the
  // flags at 224 and the order at 176 + 776 = 952; for version 24 these are 148 and 1016.
  int base = h + (version >= 25.002f ? 76 : 0);
  int orderOffset = base + (version >= 25.002f ? 776 : 916);
  // The 16-bit value is stored low byte first, so 0x0800 is 00 then 08.
  v[(size_t)base + 58] = 0x00;
  v[(size_t)base + 59] = 0x08; // 0x800: EPI
  v[(size_t)base + 48] = (unsigned char)flags;
  v[(size_t)orderOffset] = (unsigned char)order;
  return v;
}

// Checks how the polarity flag follows from two fields and from the version that places them.
TEST(dcm_read, GEUserDataPhasePolarity) {
  struct {
    float version;
    // For version 26, an order of 2 flips the flag bit: flags 4 give 0 and flags 0 give 4. With
    // order 0 the bit passes through.
    int flags, order, want;
  } const cases[] = {{24, 4, 0, 4}, {24, 0, 0, 0}, {26, 4, 0, 4}, {26, 4, 2, 0}, {26, 0, 2, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    DcmBuilder b;
    b.str(0x0008, 0x0070, "LO", "GE MEDICAL SYSTEMS").str(0x0043, 0x0010, "LO", "GEMS_PARM_01");
    b.add(0x0043, 0x102A, "OB", geUserData(c.version, c.flags, c.order));
    Parsed p = parse("ge", DcmBuilder::file(kExplicitLE, withPixels(b)));
    EXPECT_EQ(p.d.phasePolarityFlag, c.want);
  }
  // A version-26 block read at the version-24 place would see other bytes:
  // placing the flags only where version 24 expects them gives no flag.
  DcmBuilder b;
  b.str(0x0008, 0x0070, "LO", "GE MEDICAL SYSTEMS");
  // The fields go where version 24 has them, with the EPI byte at 159, and then just the version
  // is overwritten. Version 26 looks for that byte at 176 + 59 = 235 and finds 0.
  Bytes v = geUserData(24, 4, 0);
  float v26 = 26;
  memcpy(v.data() + 100, &v26, 4);
  b.add(0x0043, 0x102A, "OB", v);
  Parsed p = parse("ge2", DcmBuilder::file(kExplicitLE, withPixels(b)));
  EXPECT_EQ(p.d.phasePolarityFlag, -1); // no EPI bit where version 26 looks
  // Too small a block is refused.
  DcmBuilder s;
  s.str(0x0008, 0x0070, "LO", "GE MEDICAL SYSTEMS").add(0x0043, 0x102A, "OB", Bytes(200, 0));
  Parsed q = parse("ge3", DcmBuilder::file(kExplicitLE, withPixels(s)));
  EXPECT_NE(q.out.find("GE header too small to be valid  (A)"), std::string::npos);
}

// Element 0018,0093 alone fills percentSampling and must not spill over into the field of view,
// which stays 0.
TEST(dcm_read, PhaseFieldOfViewAloneAndPercentSampling) {
  DcmBuilder b = dcmtest::mrBody();
  b.str(0x0018, 0x0093, "DS", "80");
  Parsed p = parse("pfov", DcmBuilder::file(kExplicitLE, withPixels(b)));
  EXPECT_FLOAT_EQ(p.d.percentSampling, 80);
  EXPECT_FLOAT_EQ(p.d.phaseFieldofView, 0);
}

// There is no CSA block to give the slice count. The image type says MOSAIC and 384 / 64 = 6 tiles
// fit along each side, hence 36 slices.
TEST(dcm_read, MosaicInferredFromPhaseSteps) {
  DcmBuilder b = dcmtest::mrBody(384, 384);
  b.str(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\M\\MOSAIC");
  b.str(0x0018, 0x0089, "IS", "64");
  Parsed p = parse("mosaic", DcmBuilder::file(kExplicitLE, withPixels(b, 384, 384)));
  EXPECT_EQ(p.d.CSA.mosaicSlices, 36);
  EXPECT_NE(p.out.find("Mosaic inferred without CSA header"), std::string::npos);
}

// Looks for a tag and the closing summary in the output at verbosity 2, without pinning the full
// text.
TEST(dcm_read, VerboseDumpRuns) {
  DcmBuilder b = dcmtest::mrBody();
  b.fd(0x0018, 0x9087, {1000.0});
  Parsed p = parse("verbose", DcmBuilder::file(kExplicitLE, withPixels(b)), nullptr, 2);
  EXPECT_NE(p.out.find("0028,0010"), std::string::npos);
  EXPECT_NE(p.out.find("DICOM file:"), std::string::npos);
}

// Lets an independent program read what the builder makes. Otherwise a mistake shared by builder
// and parser could pass the other tests.
TEST(dcm_read, BuilderFilesAreValidForDcmdump) {
  if (access("/usr/bin/dcmdump", X_OK) != 0)
    GTEST_SKIP() << "dcmdump not installed";
  Bytes f = DcmBuilder::file(kExplicitLE, withPixels(dcmtest::mrBody()));
  std::string path = dcmtest::writeTemp("dump", f);
  std::string out = path + ".txt";
  ASSERT_EQ(runTool({"/usr/bin/dcmdump", path}, out), 0);
  std::string text = kqtest::readText(out);
  EXPECT_NE(text.find("(0028,0010) US 4"), std::string::npos) << text;
  EXPECT_NE(text.find("(0020,0011) IS [7]"), std::string::npos);
  remove(path.c_str());
  remove(out.c_str());
}

// Parses a big-endian file written by pydicom, so the bytes owe nothing to the test's own builder.
TEST(dcm_read, PydicomWrittenFile) {
  if (access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "python3 not installed";
  std::string path = dcmtest::writeTemp("pydicom", Bytes());
  std::string script = path + ".py";
  // The script exits with 3 when an import fails. That skips the test, while other nonzero codes
  // count as failures.
  std::ofstream(script) << "import sys\n"
                           "try:\n"
                           "    import pydicom, numpy\n"
                           "    from pydicom.dataset import Dataset, FileMetaDataset\n"
                           "    from pydicom.uid import ExplicitVRBigEndian\n"
                           "except Exception:\n"
                           "    sys.exit(3)\n"
                           "m = FileMetaDataset()\n"
                           "m.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.4'\n"
                           "m.MediaStorageSOPInstanceUID = '1.2.3.4.5.6.7'\n"
                           "m.TransferSyntaxUID = ExplicitVRBigEndian\n"
                           "ds = Dataset(); ds.file_meta = m\n"
                           "ds.is_little_endian = False; ds.is_implicit_VR = False\n"
                           "ds.Modality = 'MR'; ds.Manufacturer = 'Philips'\n"
                           "ds.SeriesInstanceUID = '1.2.3.8'; ds.SeriesNumber = 901\n"
                           "ds.InstanceNumber = 4; ds.EchoTime = 12.5\n"
                           "ds.ImageOrientationPatient = [0, 1, 0, 0, 0, -1]\n"
                           "ds.ImagePositionPatient = [10, -20, 30]\n"
                           "ds.PixelSpacing = [0.9, 1.1]; ds.SliceThickness = 2\n"
                           "ds.Rows = 3; ds.Columns = 5; ds.SamplesPerPixel = 1\n"
                           "ds.PhotometricInterpretation = 'MONOCHROME2'\n"
                           "ds.BitsAllocated = 16; ds.BitsStored = 16; ds.HighBit = 15\n"
                           "ds.PixelRepresentation = 1\n"
                           "ds.PixelData = numpy.arange(15, dtype='>i2').tobytes()\n"
                           "ds.save_as(sys.argv[1], write_like_original=False)\n";
  // The script overwrites the empty temporary file at path; script and log are removed before the
  // result is judged, so a skip leaves neither behind.
  int rc = runTool({"/usr/bin/python3", script, path}, path + ".log");
  remove(script.c_str());
  remove((path + ".log").c_str());
  if (rc == 3)
    GTEST_SKIP() << "pydicom not available";
  ASSERT_EQ(rc, 0);
  std::unique_ptr<TDTI4D> tables(new TDTI4D);
  testing::internal::CaptureStdout();
  TDICOMdata d = readDICOMv(path.c_str(), 0, 0, tables.get());
  testing::internal::GetCapturedStdout();
  remove(path.c_str());
  EXPECT_TRUE(d.isValid);
  EXPECT_FALSE(d.isLittleEndian);
  EXPECT_EQ(d.manufacturer, kMANUFACTURER_PHILIPS);
  EXPECT_EQ(d.seriesNumber, 901);
  EXPECT_EQ(d.imageNumber, 4);
  EXPECT_FLOAT_EQ(d.TE, 12.5f);
  EXPECT_EQ(d.xyzDim[1], 5);
  EXPECT_EQ(d.xyzDim[2], 3);
  // Pixel spacing lists the row distance first, so [0.9, 1.1] gives 1.1 along index 1 and 0.9
  // along index 2.
  EXPECT_FLOAT_EQ(d.xyzMM[1], 1.1f);
  EXPECT_FLOAT_EQ(d.xyzMM[2], 0.9f);
  EXPECT_FLOAT_EQ(d.orient[6], -1);
  EXPECT_TRUE(d.isSigned);
  // The script sets no instance UID in the data set, so this one comes from the file meta header.
  EXPECT_STREQ(d.instanceUID, "1.2.3.4.5.6.7");
}

} // namespace
