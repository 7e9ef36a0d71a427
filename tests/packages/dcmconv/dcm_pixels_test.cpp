/*
 * Checks how DICOM pixel data becomes image memory, against known values or against what dcmtk,
 * gdcm, pydicom and libjpeg make of the same data. The larger tests generate an image, wrap it in
 * a file, compress it with an external program, read the header, then the pixels, and compare
 * sample by sample; they are skipped where the programs are missing. The smaller ones hand a short
 * stream or buffer straight to one decoder or image helper. Streams that must be refused are
 * checked for a null image, false or an error code, often together with the printed message.
 */
#include "dcm_pixels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcm_builder.h"
#include "dcm_header.h"
#include "dcm_jpeg_baseline.h"
#include "dcm_jpeg_lossless.h"
#include "dcm_read.h"
#include "dcm_rle.h"
#include "test_files.h"

namespace {

using dcmtest::Bytes;
using dcmtest::DcmBuilder;
using dcmtest::rleData;
using dcmtest::runTool;

// A test image: frames of rows x cols samples (spp per pixel, packed).
struct Image {
  // bits is 8 or 16; a 16-bit sample takes two bytes, low byte first, so pixels holds rows * cols
  // * frames * spp * bits / 8 bytes.
  int rows, cols, frames, spp, bits;
  Bytes pixels;
};

// Smooth content so that lossy coding stays close; noise would not.
Image makeImage(int rows, int cols, int frames, int spp, int bits) {
  Image im{rows, cols, frames, spp, bits, {}};
  for (int f = 0; f < frames; f++)
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < cols; x++)
        for (int c = 0; c < spp; c++) {
          // Frame, row, column and colour each shift the value, so misplaced samples show. For 16
          // bits, x 2, y 1, frame 1 gives 194 + 31 + 500 = 725, stored as D5 02. For 8 bits the
          // largest baseline case (33 x 47, 3 frames, colour) peaks at 20 + 92 + 64 + 14 + 60 =
          // 250, so it does not wrap into a sharp edge.
          int v = (bits == 16) ? (x * 97 + y * 31 + f * 500 + 3 * c) % 4096
                               : (20 + x * 2 + y * 2 + f * 7 + 30 * c) % 256;
          if (bits == 16) {
            im.pixels.push_back((unsigned char)(v & 0xFF));
            im.pixels.push_back((unsigned char)(v >> 8));
          } else {
            im.pixels.push_back((unsigned char)v);
          }
        }
  return im;
}

// A complete file that dcmtk accepts: uncompressed, or holding the given
// compressed stream as its one fragment (after an empty offset table).
Bytes imageFile(const Image &im, const char *syntax = "1.2.840.10008.1.2.1",
                const Bytes *stream = nullptr) {
  DcmBuilder b = dcmtest::imageBody(im.rows, im.cols, im.frames, im.spp, im.bits);
  if (stream)
    dcmtest::encapsulate(b, {*stream});
  else
    b.add(0x7FE0, 0x0010, im.bits == 16 ? "OW" : "OB", im.pixels);
  // Media storage SOP class and instance go into the meta group as well.
  DcmBuilder m;
  m.str(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.4").str(0x0002, 0x0003, "UI", "1.2.3.4.5.6");
  Bytes f = DcmBuilder::file(syntax, b.data());
  // Insert after (0002,0000) and fix its value.
  size_t at = 132 + 12;
  // Offset 144 is the 128-byte preamble, the DICM mark and the 12 bytes of (0002,0000): tag 4, VR
  // 2, length 2, value 4. The value itself is therefore at 140.
  f.insert(f.begin() + (long)at, m.data().begin(), m.data().end());
  uint32_t groupLen;
  memcpy(&groupLen, f.data() + 140, 4);
  // The group length counts the bytes after its own element, so it has to grow by what was
  // inserted; otherwise a reader would end the meta group too early.
  groupLen += (uint32_t)m.size();
  memcpy(f.data() + 140, &groupLen, 4);
  return f;
}

// Expected loader output: planar RGB per slice, samples as stored otherwise.
Bytes expectedPlanar(const Image &im) {
  if (im.spp != 3)
    return im.pixels;
  // Sample c of pixel j moves from 3 * j + c to c * N + j within its frame: with N = 4, the third
  // colour of pixel 1 goes from 5 to 9. Colour samples are taken as one byte each.
  Bytes out(im.pixels.size());
  size_t N = (size_t)im.rows * im.cols;
  for (int f = 0; f < im.frames; f++)
    for (size_t j = 0; j < N; j++)
      for (int c = 0; c < 3; c++)
        out[f * 3 * N + c * N + j] = im.pixels[f * 3 * N + 3 * j + c];
  return out;
}

// Collects one load: header record, NIfTI header, pixels and printed text. It owns img and frees
// it, so it is passed by reference; a copy would free the same block twice.
struct Loaded {
  TDICOMdata d;
  nifti_1_header h;
  unsigned char *img = nullptr;
  std::string out, err;
  ~Loaded() { free(img); }
};

// Reads the header first and the pixels only when it is valid. Otherwise img stays null and h is
// not filled, so callers check img before they look at h.
void load(const std::string &path, Loaded &L) {
  std::unique_ptr<TDTI4D> t(new TDTI4D);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  L.d = readDICOMv(path.c_str(), 0, 0, t.get());
  if (L.d.isValid)
    L.img = nii_loadImgXL(path.c_str(), &L.h, L.d, false, 0, 0, nullptr);
  L.err = testing::internal::GetCapturedStderr();
  L.out = testing::internal::GetCapturedStdout();
}

TEST(dcm_pixels, CompressedRoundTripsThroughDcmtk) {
  // tolerance is the largest allowed difference per sample: 0 for lossless JPEG and RLE, 2 for
  // baseline JPEG.
  struct {
    const char *name;
    const char *tool;
    const char *option;
    int rows, cols, frames, spp, bits;
    int tolerance;
    int scheme;
  } const cases[] = {
      {"ls16", "/usr/bin/dcmcjpeg", "+e1", 17, 23, 1, 1, 16, 0, kCOMPRESS_LOSSLESS_JPEG},
      {"ls16x3", "/usr/bin/dcmcjpeg", "+e1", 17, 23, 3, 1, 16, 0, kCOMPRESS_LOSSLESS_JPEG},
      {"ls8", "/usr/bin/dcmcjpeg", "+e1", 33, 47, 1, 1, 8, 0, kCOMPRESS_LOSSLESS_JPEG},
      {"lsrgb", "/usr/bin/dcmcjpeg", "+e1", 17, 23, 1, 3, 8, 0, kCOMPRESS_LOSSLESS_JPEG},
      {"lssv7", "/usr/bin/dcmcjpeg", "+el", 16, 20, 1, 1, 16, 0, kCOMPRESS_LOSSLESS_JPEG},
      {"rle16", "/usr/bin/dcmcrle", "", 17, 23, 1, 1, 16, 0, kCOMPRESS_RLE},
      {"rle8", "/usr/bin/dcmcrle", "", 17, 23, 1, 1, 8, 0, kCOMPRESS_RLE},
      {"rlergb", "/usr/bin/dcmcrle", "", 17, 23, 1, 3, 8, 0, kCOMPRESS_RLE},
      {"base8", "/usr/bin/dcmcjpeg", "+eb", 33, 47, 1, 1, 8, 2, kCOMPRESS_BASELINE_JPEG},
      {"basergb", "/usr/bin/dcmcjpeg", "+eb", 33, 47, 1, 3, 8, 2, kCOMPRESS_BASELINE_JPEG},
      {"basergbx3", "/usr/bin/dcmcjpeg", "+eb", 33, 47, 3, 3, 8, 2, kCOMPRESS_BASELINE_JPEG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP returns from the whole test, so the remaining rows are not tried either.
    if (access(c.tool, X_OK) != 0)
      GTEST_SKIP() << c.tool << " not installed";
    Image im = makeImage(c.rows, c.cols, c.frames, c.spp, c.bits);
    std::string raw = dcmtest::writeTemp(std::string(c.name) + "_raw", imageFile(im));
    std::string enc = raw + ".enc";
    std::vector<std::string> args = {c.tool};
    if (c.option[0])
      args.push_back(c.option);
    // The +el row also sets predictor 7 through +sv; the other options are passed as they are.
    if (strcmp(c.option, "+el") == 0)
      args.insert(args.end(), {"+sv", "7"});
    args.insert(args.end(), {raw, enc});
    ASSERT_EQ(runTool(args), 0);
    Loaded L;
    load(enc, L);
    Bytes want = expectedPlanar(im);
    // Lossy streams are compared with dcmtk's own decoding of them.
    std::string dec = raw + ".dec";
    // Lossy coding changes the samples, so the original would mix coding loss with decoder error.
    // If dcmdjpeg is missing or fails, the original stays the reference.
    Loaded R;
    if (c.tolerance > 0 && access("/usr/bin/dcmdjpeg", X_OK) == 0 &&
        runTool({"/usr/bin/dcmdjpeg", enc, dec}) == 0) {
      load(dec, R);
      if (R.img)
        want.assign(R.img, R.img + nii_ImgBytes(R.h));
    }
    // The files are removed before the checks below, so a failed check does not leave them behind.
    remove(dec.c_str());
    remove(raw.c_str());
    remove(enc.c_str());
    ASSERT_TRUE(L.d.isValid) << L.out << L.err;
    EXPECT_EQ(L.d.compressionScheme, c.scheme);
    ASSERT_NE(L.img, nullptr) << L.out << L.err;
    ASSERT_EQ(nii_ImgBytes(L.h), want.size());
    int worst = 0;
    size_t n = want.size();
    if (c.bits == 16) {
      // Both bytes are joined first, because the difference is between samples: 0x00FF and 0x0100
      // differ by 1, though their bytes lie far apart.
      for (size_t i = 0; i < n; i += 2) {
        int a = L.img[i] | (L.img[i + 1] << 8), b = want[i] | (want[i + 1] << 8);
        worst = std::max(worst, abs(a - b));
      }
    } else {
      for (size_t i = 0; i < n; i++)
        worst = std::max(worst, abs((int)L.img[i] - (int)want[i]));
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(dcm_pixels, UncompressedBigEndianIsSwapped) {
  Image im = makeImage(4, 6, 1, 1, 16);
  DcmBuilder b = dcmtest::mrBody(4, 6, true, false);
  Bytes be(im.pixels.size());
  // Each pair of bytes is exchanged to store the same samples big-endian; the loader must give
  // back the little-endian bytes of im.
  for (size_t i = 0; i < be.size(); i += 2) {
    be[i] = im.pixels[i + 1];
    be[i + 1] = im.pixels[i];
  }
  b.add(0x7FE0, 0x0010, "OW", be);
  std::string p = dcmtest::writeTemp("be", DcmBuilder::file("1.2.840.10008.1.2.2", b.data()));
  Loaded L;
  load(p, L);
  remove(p.c_str());
  ASSERT_NE(L.img, nullptr);
  EXPECT_EQ(0, memcmp(L.img, im.pixels.data(), im.pixels.size()));
}

TEST(dcm_pixels, RawFileOneByteShortFails) {
  Image im = makeImage(4, 6, 1, 1, 16);
  Bytes f = imageFile(im);
  std::string full = dcmtest::writeTemp("full", f);
  // The header comes from the complete file, so the shortened one is refused for its size and not
  // for a header that cannot be read.
  TDICOMdata d = readDICOM(full.c_str());
  remove(full.c_str());
  // The 4 x 6 image needs 48 bytes of pixels, and 47 are left.
  f.pop_back();
  std::string p = dcmtest::writeTemp("short", f);
  nifti_1_header h;
  headerDcmConv(d, &h, false);
  testing::internal::CaptureStdout();
  unsigned char *img = nii_loadImgCore(p.c_str(), h, 16, d.imageStart);
  std::string out = testing::internal::GetCapturedStdout();
  remove(p.c_str());
  EXPECT_EQ(img, nullptr);
  EXPECT_NE(out.find("FileSize < (ImageSize+HeaderSize)"), std::string::npos);
}

// Minimal lossless JPEG: SOF3, one DHT whose only code (1 bit) is category
// 0, SOS with the given predictor and point transform, then zero bits.
Bytes tinyLossless(int P, int X, int Y, int Nf, int Pt, int nTables = 1, int sof = 0xC3) {
  Bytes s = {0xFF, 0xD8};
  // Frame header: segment length 8 + 3 * Nf, precision, height before width with the high byte
  // first, then three bytes per component: number, 1 x 1 sampling, table 0.
  s.insert(s.end(), {0xFF, (unsigned char)sof, 0, (unsigned char)(8 + 3 * Nf), (unsigned char)P,
                     (unsigned char)(Y >> 8), (unsigned char)Y, (unsigned char)(X >> 8),
                     (unsigned char)X, (unsigned char)Nf});
  for (int c = 0; c < Nf; c++)
    s.insert(s.end(), {(unsigned char)(c + 1), 0x11, 0});
  for (int t = 0; t < nTables; t++) {
    // Table segment of 20 bytes: length 2, class and number 1, sixteen code counts, one value. The
    // counts say one code of length 1 and none longer.
    s.insert(s.end(), {0xFF, 0xC4, 0, 20, (unsigned char)t, 1});
    s.insert(s.end(), 15, 0);
    s.push_back(0); // category 0 for the 1-bit code "0"
  }
  s.insert(s.end(), {0xFF, 0xDA, 0, (unsigned char)(6 + 2 * Nf), (unsigned char)Nf});
  for (int c = 0; c < Nf; c++)
    s.insert(s.end(), {(unsigned char)(c + 1), 0});
  // The scan header ends with predictor 1, a zero byte and the point transform.
  s.insert(s.end(), {1, 0, (unsigned char)Pt});
  // 64 zero bits, each one a difference of 0, so every sample equals its prediction. The largest
  // image decoded whole from this stream has 12 samples.
  s.insert(s.end(), 8, 0);
  s.insert(s.end(), {0xFF, 0xD9});
  return s;
}

// The decoded block is released with the record, so each Decoded serves one decode; a second one
// into it would lose the first block.
struct Decoded {
  unsigned char *img = nullptr;
  int X = 0, Y = 0, bits = 0, nf = 0;
  std::string err;
  ~Decoded() { free(img); }
};

void decodeTiny(const Bytes &stream, Decoded &D, size_t maxBytes = 0) {
  // 100 filler bytes come before the stream and 100 is passed as its start, so a decoder that
  // ignored the offset would fail.
  Bytes file(100, 0);
  file.insert(file.end(), stream.begin(), stream.end());
  std::string p = dcmtest::writeTemp("tiny", file);
  testing::internal::CaptureStderr();
  // A maxBytes of 0 means that the caller has no expected size to compare the frame with.
  D.img = decode_JPEG_SOF_0XC3(p.c_str(), 100, false, &D.X, &D.Y, &D.bits, &D.nf, 0, maxBytes);
  D.err = testing::internal::GetCapturedStderr();
  remove(p.c_str());
}

TEST(dcm_pixels, LosslessFirstPredictionAndPointTransform) {
  // With zero differences the samples show the first prediction, 2^(P - Pt - 1), shifted left by
  // Pt: for P 12 and Pt 2 that is 512 << 2 = 2048, returned in 16 bits. In the row with 0x10 only
  // the low four bits count as point transform, so nothing is shifted.
  struct {
    int P, Pt, first, bits;
  } const cases[] = {// The first prediction is made at the reduced precision; the
                     // samples come back shifted left by the point transform.
                     {16, 0, 32768, 16}, {12, 2, 512 << 2, 16}, {8, 3, 16 << 3, 8},
                     {8, 0, 128, 8}, {8, 0x10, 128, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.P << "/" << c.Pt);
    Decoded D;
    decodeTiny(tinyLossless(c.P, 3, 2, 1, c.Pt), D);
    ASSERT_NE(D.img, nullptr) << D.err;
    EXPECT_EQ(D.bits, c.bits);
    EXPECT_EQ(D.X, 3);
    EXPECT_EQ(D.Y, 2);
    for (int i = 0; i < 6; i++) {
      int v = c.bits == 16 ? reinterpret_cast<uint16_t *>(D.img)[i] : D.img[i];
      EXPECT_EQ(v, c.first) << i;
    }
  }
}

TEST(dcm_pixels, LosslessRgbIsPlanarAndReusesLastTable) {
  Decoded D;
  // Two tables for three components: the third has none of its own and must still decode. The 2 x
  // 2 image gives 4 samples in each of 3 planes.
  decodeTiny(tinyLossless(8, 2, 2, 3, 0, 2), D);
  ASSERT_NE(D.img, nullptr) << D.err;
  EXPECT_EQ(D.nf, 3);
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(D.img[i], 128);
}

TEST(dcm_pixels, LosslessRefusals) {
  Bytes dri = tinyLossless(8, 2, 2, 1, 0);
  // Places a restart interval of 1 directly after the two-byte start marker, ahead of the frame
  // header.
  dri.insert(dri.begin() + 2, {0xFF, 0xDD, 0, 4, 0, 1});
  // A point transform equal to the precision (8 of 8 bits) would leave nothing of a sample, and 9
  // of 4 less than nothing, so both are refused.
  struct {
    const char *name;
    Bytes stream;
    const char *message;
  } const cases[] = {
      {"baseline", tinyLossless(8, 2, 2, 1, 0, 1, 0xC0), "SoF must be 0XC3"},
      {"twoComponents", tinyLossless(8, 2, 2, 2, 0), "Scalar data must be 1..16 bit"},
      {"rgb16", tinyLossless(12, 2, 2, 3, 0), "Scalar data must be 1..16 bit"},
      {"restart", dri, "unsupported Restart Segments"},
      {"pointTransform", tinyLossless(8, 2, 2, 1, 8), "point transform 8"},
      {"pointTransformAbove", tinyLossless(4, 2, 2, 1, 9), "point transform 9"},
      {"noSignature", Bytes(40, 0x11), "JPEG signature 0xFFD8FF not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Decoded D;
    decodeTiny(c.stream, D);
    EXPECT_EQ(D.img, nullptr);
    EXPECT_NE(D.err.find(c.message), std::string::npos) << D.err;
  }
  // A frame larger than the caller's image is refused before allocation.
  Decoded big;
  // 65535 x 65535 samples of 16 bits are about 8.6 GB, against 1000 bytes allowed.
  decodeTiny(tinyLossless(16, 65535, 65535, 1, 0), big, 1000);
  EXPECT_EQ(big.img, nullptr);
  EXPECT_NE(big.err.find("does not fit"), std::string::npos);
  // Without a size to match, a frame far larger than its data is refused too.
  Decoded huge;
  // Each sample costs at least one bit of code, so over four billion samples cannot come from a
  // stream this small.
  decodeTiny(tinyLossless(16, 65535, 65535, 1, 0), huge);
  EXPECT_EQ(huge.img, nullptr);
  EXPECT_NE(huge.err.find("too short"), std::string::npos);
}

// An image file encoded by dcmcjpeg with one option: its header as read and
// its first bytes; both files are removed at scope end.
struct Encoded {
  std::string raw, enc;
  TDICOMdata d;
  Bytes all;
  ~Encoded() {
    remove(raw.c_str());
    remove(enc.c_str());
  }
};

// Returns void because it uses ASSERT, which leaves just this function; callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well. The destructor of E removes both files even then.
void encodeWithDcmcjpeg(const Image &im, const char *option, const std::string &name,
                        size_t maxBytes, Encoded &E) {
  E.raw = dcmtest::writeTemp(name, imageFile(im));
  E.enc = E.raw + ".enc";
  ASSERT_EQ(runTool({"/usr/bin/dcmcjpeg", option, E.raw, E.enc}), 0);
  E.d = readDICOM(E.enc.c_str());
  FILE *fp = fopen(E.enc.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  E.all.resize(maxBytes);
  // fread returns how much there was, so all shrinks to the file size when the file is shorter
  // than maxBytes.
  E.all.resize(fread(E.all.data(), 1, E.all.size(), fp));
  fclose(fp);
}

TEST(dcm_pixels, LosslessTruncatedStreamsAreSafe) {
  if (access("/usr/bin/dcmcjpeg", X_OK) != 0)
    GTEST_SKIP();
  Encoded E;
  ASSERT_NO_FATAL_FAILURE(
      encodeWithDcmcjpeg(makeImage(17, 23, 1, 1, 16), "+e1", "trunc_raw", 4096, E));
  const TDICOMdata &d = E.d;
  const Bytes &all = E.all;
  // Cuts the file from two bytes into the image data onwards, 7 bytes apart. The result is not
  // checked; the decoder just has to return for each length, with or without an image.
  for (size_t n = (size_t)d.imageStart + 2; n < all.size(); n += 7) {
    std::string cut = dcmtest::writeTemp("trunc", Bytes(all.begin(), all.begin() + (long)n));
    Decoded D;
    testing::internal::CaptureStderr();
    D.img = decode_JPEG_SOF_0XC3(cut.c_str(), d.imageStart, false, &D.X, &D.Y, &D.bits, &D.nf, 0);
    testing::internal::GetCapturedStderr();
    remove(cut.c_str());
  }
}

TEST(dcm_pixels, BitReaders) {
  // The bits are 1010 0101 0000 1111. Four give A, and the next eight cross the byte border and
  // give 50, ending at byte 1, bit 4. One more gives 1, and the three ones that remain head the
  // last 16-bit read.
  const unsigned char b[] = {0xA5, 0x0F};
  int64_t pos = 0;
  int bit = 0;
  EXPECT_EQ(readBits(b, 2, &pos, &bit, 4), 0xA);
  EXPECT_EQ(readBits(b, 2, &pos, &bit, 8), 0x50);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(bit, 4);
  EXPECT_EQ(readBit(b, 2, &pos, &bit), 1);
  EXPECT_EQ(readBits(b, 2, &pos, &bit, 16), 0xE000); // zeros past the end
  // The word starts on the last byte: its missing low byte reads as 0, yet the position still
  // moves on by 2.
  int64_t p2 = 1;
  EXPECT_EQ(readWord(b, &p2, 2), 0x0F00);
  EXPECT_EQ(p2, 3);
  EXPECT_EQ(bitMask(5), 31);
}

TEST(dcm_pixels, BaselineRefusalsAndCorruptStreams) {
  // Rows must keep their order, since the last is used again below by its index, 7. The segment
  // row announces 0x4000 = 16384 bytes that are not there, and the table row claims three codes of
  // length 1, where one bit has room for two.
  struct {
    const char *name;
    Bytes stream;
    int code;
  } const cases[] = {
      {"empty", {0xFF}, NJ_NO_JPEG},
      {"notJpeg", {0x00, 0x11, 0x22}, NJ_NO_JPEG},
      {"progressive",
       {0xFF, 0xD8, 0xFF, 0xC2, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0},
       NJ_UNSUPPORTED},
      {"lossless", {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0}, NJ_UNSUPPORTED},
      {"twelveBit", {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 12, 0, 8, 0, 8, 1, 1, 0x11, 0}, NJ_UNSUPPORTED},
      {"segmentTooLong", {0xFF, 0xD8, 0xFF, 0xC0, 0x40, 0, 8}, NJ_SYNTAX_ERROR},
      {"overSubscribedDHT",
       {0xFF, 0xD8, 0xFF, 0xC4, 0, 22, 0x00, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2},
       NJ_SYNTAX_ERROR},
      // A scan before any frame header has no planes to fill and no size.
      {"scanWithoutFrame", {0xFF, 0xD8, 0xFF, 0xDA, 0, 6, 0, 0, 63, 0}, NJ_SYNTAX_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // njInit and njDone take no arguments: the decoder keeps its state between calls, so every
    // stream gets its own pair.
    njInit();
    EXPECT_EQ(njDecode(c.stream.data(), (int)c.stream.size()), c.code);
    njDone();
  }
  // A negative size is no data (masking it would make it nearly 2 GB).
  const Bytes soi = {0xFF, 0xD8, 0xFF, 0xD9};
  njInit();
  EXPECT_EQ(njDecode(soi.data(), -1), NJ_NO_JPEG);
  njDone();
  // A frame that does not match the expected image size is refused early.
  Bytes huge = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0x11, 0};
  njInit();
  EXPECT_EQ(njDecode(huge.data(), (int)huge.size(), 100), NJ_UNSUPPORTED);
  njDone();
  // Without an expected size the 65535 x 65535 frame is still refused before
  // its planes would be allocated.
  njInit();
  EXPECT_EQ(njDecode(huge.data(), (int)huge.size()), NJ_UNSUPPORTED);
  njDone();
  // The loader never hands back fewer bytes than the header's image.
  std::string path = dcmtest::writeTemp("bscan_noframe", cases[7].stream);
  TDICOMdata d;
  clear_dicom_data(&d);
  // The file holds the bare stream, so the image starts at byte 0.
  d.imageStart = 0;
  testing::internal::CaptureStderr();
  unsigned char *img = nii_loadImgJPEG50(path.c_str(), d, 64);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(img, nullptr);
  EXPECT_NE(err.find("Unable to decode JPEG image."), std::string::npos);
  free(img);
  remove(path.c_str());
}

TEST(dcm_pixels, BaselineTruncatedAndWrongSizeStreams) {
  if (access("/usr/bin/dcmcjpeg", X_OK) != 0)
    GTEST_SKIP();
  Encoded E;
  ASSERT_NO_FATAL_FAILURE(
      encodeWithDcmcjpeg(makeImage(33, 47, 1, 3, 8), "+eb", "btrunc_raw", 65536, E));
  const TDICOMdata &d = E.d;
  const Bytes &all = E.all;
  Bytes stream(all.begin() + d.imageStart, all.end());
  // Every fifth length from 0 up is tried with the return code ignored: here it matters only that
  // njDecode comes back.
  for (size_t n = 0; n < stream.size(); n += 5) {
    Bytes part(stream.begin(), stream.begin() + (long)n);
    njInit();
    njDecode(part.data(), (int)part.size());
    njDone();
  }
  // A repeated frame header would allocate the planes once per marker: the
  // otherwise sound stream is refused.
  {
    njInit();
    // The stream must decode as it is, or the refusal below would prove nothing about the repeated
    // header.
    ASSERT_EQ(njDecode(stream.data(), (int)stream.size()), NJ_OK);
    njDone();
    size_t sof = 0;
    while (sof + 4 < stream.size() && !(stream[sof] == 0xFF && stream[sof + 1] == 0xC0))
      sof++;
    ASSERT_LT(sof + 4, stream.size());
    // The length field counts itself but not the two marker bytes, hence the added 2.
    size_t segLen = 2 + (size_t)((stream[sof + 2] << 8) | stream[sof + 3]);
    // Takes everything through the end of the frame header, then the stream again from that header
    // on, so the header appears twice in a row.
    Bytes twice(stream.begin(), stream.begin() + (long)(sof + segLen));
    twice.insert(twice.end(), stream.begin() + (long)sof, stream.end());
    njInit();
    EXPECT_EQ(njDecode(twice.data(), (int)twice.size()), NJ_SYNTAX_ERROR);
    njDone();
  }
  // The stream's size must be the header's.
  testing::internal::CaptureStderr();
  // The image has 33 * 47 * 3 = 4653 bytes; asking for twice that is a mismatch.
  unsigned char *img = nii_loadImgJPEG50(E.enc.c_str(), d, 33 * 47 * 3 * 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(img, nullptr);
  EXPECT_NE(err.find("Unable to decode JPEG image."), std::string::npos);
}

TEST(dcm_pixels, PmsctRle1) {
  Bytes out(8, 0xEE);
  // A5 starts a run: 03 means 3 + 1 repeats of the byte 07.
  const Bytes run1 = {0xA5, 0x03, 0x07};
  ASSERT_TRUE(pmsctRle1Decode(run1.data(), (int64_t)run1.size(), out.data(), 8));
  // Four bytes 07 are four differences of +7.
  const uint16_t *s = reinterpret_cast<const uint16_t *>(out.data());
  EXPECT_EQ(s[0], 7);
  EXPECT_EQ(s[3], 28);
  // 5A sets a sample outright, low byte first: 10 27 is 0x2710 = 10000. The bytes after it are
  // signed differences, 05 for +5 and FB for -5.
  const Bytes delta = {0x5A, 0x10, 0x27, 0x05, 0xFB};
  ASSERT_TRUE(pmsctRle1Decode(delta.data(), (int64_t)delta.size(), out.data(), 8));
  EXPECT_EQ(s[0], 10000);
  EXPECT_EQ(s[1], 10005);
  EXPECT_EQ(s[2], 10000);
  // The earlier run left 28 here, so the decoder has to clear what the data does not reach.
  EXPECT_EQ(s[3], 0); // not reached by the data
  // Truncated runs and triples, and runs longer than the image.
  const Bytes bad[] = {{0xA5}, {0xA5, 0x10}, {0x5A, 0x10}, {0xA5, 0xFF, 0x01, 0xA5, 0xFF, 0x02}};
  for (const Bytes &b : bad) {
    // The last row announces 256 bytes twice for an image of 6. Success is expected all the same:
    // the decoder stops at the end of the data or of the image and reports no error.
    std::vector<unsigned char> small(6);
    EXPECT_TRUE(pmsctRle1Decode(b.data(), (int64_t)b.size(), small.data(), 6));
  }
}

TEST(dcm_pixels, DicomRleSegments) {
  // 16-bit grey, 4 samples: high bytes 1..4 in segment 0, low bytes in 1.
  Bytes data = rleData({{3, 1, 2, 3, 4}, {0xFD, 9, 0x80}});
  // Control byte 3 copies the next 4 bytes, FD (-3) repeats the next byte 4 times and 80 does
  // nothing. The high bytes come first in the data, yet each sample comes out low byte first.
  Bytes out(8, 0xEE);
  ASSERT_TRUE(dicomRleDecode(data.data(), (int64_t)data.size(), false, 2, 2, out.data(), 8));
  const Bytes want = {9, 1, 9, 2, 9, 3, 9, 4};
  EXPECT_EQ(out, want);
  // Packed RGB: segment per colour.
  Bytes rgb = rleData({{1, 10, 11}, {1, 20, 21}, {0xFF, 30}});
  // FF (-1) repeats 30 twice, so the third segment also yields one byte for each of the 2 pixels.
  Bytes o(6);
  ASSERT_TRUE(dicomRleDecode(rgb.data(), (int64_t)rgb.size(), false, 3, 1, o.data(), 6));
  EXPECT_EQ(o, (Bytes{10, 20, 30, 11, 21, 30}));
  // Offsets outside the data are refused; a short stream leaves zeros.
  Bytes off = rleData({{0, 1}});
  uint32_t far = 5000;
  // Byte 4 of the data is where the offset of the first segment stands, right after the segment
  // count.
  memcpy(off.data() + 4, &far, 4);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dicomRleDecode(off.data(), (int64_t)off.size(), false, 1, 1, o.data(), 6));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("RLE header error"), std::string::npos);
  // Control byte 5 promises 6 bytes, and 1 follows. o has been used before, so the zeros expected
  // below must be written by the decoder.
  Bytes shortSeg = rleData({{5, 1}});
  ASSERT_TRUE(
      dicomRleDecode(shortSeg.data(), (int64_t)shortSeg.size(), false, 1, 1, o.data(), 6));
  EXPECT_EQ(o, (Bytes{1, 0, 0, 0, 0, 0}));
  // Data shorter than the header, or more segments than it has offsets for,
  // are refused before any offset is read.
  const struct {
    const char *name;
    Bytes data;
    // The header is 64 bytes, a count and 15 offsets, so 8 bytes are too few and 16 segments too
    // many.
    int segments;
  } headers[] = {{"shortHeader", Bytes(off.begin(), off.begin() + 8), 3},
                 {"sixteenSegments", rleData({{0, 1}}), 16},
                 {"noSegments", rleData({{0, 1}}), 0}};
  for (const auto &h : headers) {
    SCOPED_TRACE(h.name);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dicomRleDecode(h.data.data(), (int64_t)h.data.size(), false, h.segments, 1,
                                o.data(), 6));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RLE header error"), std::string::npos);
  }
}

TEST(dcm_pixels, DicomRleHeaderChecks) {
  // The count expected is bits / 8 * spp: 2 for 16-bit grey, and 64 / 8 * 2 = 16 for the last row.
  // There the count agrees but exceeds the 15 offsets of the header, hence the message 16 != 16.
  struct {
    const char *name;
    int segments, bits, spp;
    const char *message;
    // Width and height of the image. With 4000 it would need 32,000,000 bytes, while PackBits
    // turns two bytes into 128 at most, so 100 bytes fall far short.
    int dim = 2;
  } const cases[] = {{"three for grey16", 3, 16, 1, "RLE header corrupted 3 != 2", 2},
                     {"image too large for data", 2, 16, 1, "cannot hold", 4000},
                     {"zero", 0, 16, 1, "RLE header corrupted 0 != 2", 2},
                     {"sixteen", 16, 64, 2, "RLE header corrupted 16 != 16", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = rleData({{1, 0, 0}}, c.segments);
    data.resize(100, 0);
    DcmBuilder b = dcmtest::mrBody(2, 2);
    Bytes f = DcmBuilder::file("1.2.840.10008.1.2.1", b.data());
    // The RLE data goes after a complete header, and its place and length are set by hand in d
    // rather than read back from the file.
    size_t start = f.size();
    f.insert(f.end(), data.begin(), data.end());
    std::string p = dcmtest::writeTemp("rlehdr", f);
    TDICOMdata d;
    clear_dicom_data(&d);
    d.imageStart = (int)start;
    d.imageBytes = (int)data.size();
    d.bitsAllocated = c.bits;
    d.samplesPerPixel = c.spp;
    nifti_1_header h;
    memset(&h, 0, sizeof(h));
    h.bitpix = 16;
    h.dim[1] = h.dim[2] = (short)c.dim;
    testing::internal::CaptureStderr();
    unsigned char *img = nii_loadImgRLE(p.c_str(), h, d);
    std::string err = testing::internal::GetCapturedStderr();
    remove(p.c_str());
    EXPECT_EQ(img, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// A header with unit steps, zero offsets and slope 1, so the effect of a flip or of scaling can be
// read straight from its fields.
nifti_1_header hdr2d(int x, int y, int z, int bitpix, int datatype) {
  nifti_1_header h;
  memset(&h, 0, sizeof(h));
  h.dim[0] = 3;
  h.dim[1] = (short)x;
  h.dim[2] = (short)y;
  h.dim[3] = (short)z;
  for (int i = 4; i < 8; i++)
    h.dim[i] = 1;
  h.bitpix = (short)bitpix;
  h.datatype = (short)datatype;
  h.scl_slope = 1;
  h.srow_x[0] = h.srow_y[1] = h.srow_z[2] = 1;
  return h;
}

TEST(dcm_pixels, DemosaicLayouts) {
  struct {
    // Six tiles lie in a square 3 x 3 grid when uih is false; with uih true the grid is 3 columns
    // by 2 rows, which fits the 9 x 6 pixels.
    bool uih;
    int W, H, tileW, tileH;
  } const cases[] = {{false, 9, 9, 3, 3}, {true, 9, 6, 3, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uih);
    nifti_1_header h = hdr2d(c.W, c.H, 1, 8, DT_UINT8);
    unsigned char *img = (unsigned char *)malloc((size_t)(c.W * c.H));
    for (int i = 0; i < c.W * c.H; i++)
      img[i] = (unsigned char)i;
    // On success the returned pointer replaces the old one and is the only one freed. When null
    // comes back, as further below, the caller still frees the buffer it passed.
    img = nii_demosaic(img, &h, 6, c.uih);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(h.dim[1], c.tileW);
    EXPECT_EQ(h.dim[2], c.tileH);
    EXPECT_EQ(h.dim[3], 6);
    // Tile 4 is grid column 1, row 1: its first pixel is (3, 3) of the mosaic.
    EXPECT_EQ(img[4 * 9], 3 * c.W + 3);
    // The last pixel of the last tile: tile 5 is grid column 2, row 1, so this is (8, 5) of the
    // mosaic with value 5 * 9 + 8 = 53.
    EXPECT_EQ(img[5 * 9 + 8], (3 + 2) * c.W + 6 + 2);
    free(img);
  }
  // Remainder columns are dropped.
  nifti_1_header h = hdr2d(10, 9, 1, 8, DT_UINT8);
  unsigned char *img = (unsigned char *)calloc(90, 1);
  img = nii_demosaic(img, &h, 9, false);
  // Nine tiles make a 3 x 3 grid, and 10 / 3 rounds down to 3 pixels per tile.
  EXPECT_EQ(h.dim[1], 3);
  free(img);
  // Tile counts that do not fit are refused.
  for (int tiles : {40000, 50}) {
    // 50 tiles need a grid of 8 x 8 and 40000 one of 200 x 200, both more than 6 pixels a side can
    // be divided into.
    SCOPED_TRACE(tiles);
    nifti_1_header g = hdr2d(6, 6, 1, 8, DT_UINT8);
    unsigned char *m = (unsigned char *)calloc(36, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nii_demosaic(m, &g, tiles, false), nullptr);
    testing::internal::GetCapturedStderr();
    free(m);
  }
  nifti_1_header g = hdr2d(6, 6, 1, 8, DT_UINT8);
  unsigned char *m = (unsigned char *)calloc(36, 1);
  // One tile is no mosaic, so the same buffer comes back.
  EXPECT_EQ(nii_demosaic(m, &g, 1, false), m);
  free(m);
}

TEST(dcm_pixels, FlipsAndRgbLayout) {
  // Planar RGB: rows flip within each colour plane.
  nifti_1_header h = hdr2d(2, 2, 1, 24, DT_RGB24);
  // 2 x 2 pixels as three planes of 4 bytes; each plane has its two rows exchanged, and the planes
  // keep their order.
  unsigned char planar[12] = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
  nii_flipImgY(planar, &h);
  const unsigned char want[12] = {3, 4, 1, 2, 13, 14, 11, 12, 23, 24, 21, 22};
  EXPECT_EQ(0, memcmp(planar, want, 12));
  unsigned char packed[12] = {1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24};
  nii_rgb2planar(packed, &h, 0);
  const unsigned char p2[12] = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
  EXPECT_EQ(0, memcmp(packed, p2, 12));
  // Turns the planes back into packed pixels, where byte 1 is the second colour of the first
  // pixel.
  nii_planar2rgb(packed, &h, 1);
  EXPECT_EQ(packed[1], 11);
  // One row: data and origin stay, the second column is negated.
  nifti_1_header one = hdr2d(3, 1, 1, 8, DT_UINT8);
  one.srow_y[3] = 5;
  unsigned char row[3] = {1, 2, 3};
  testing::internal::CaptureStdout();
  nii_flipY(row, &one);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(row[0], 1);
  EXPECT_FLOAT_EQ(one.srow_y[1], -1);
  EXPECT_FLOAT_EQ(one.srow_y[3], 5);
  // Slice flip keeps world positions: the origin moves to the last slice.
  nifti_1_header z = hdr2d(1, 1, 3, 16, DT_INT16);
  // Three slices one unit apart start at z 10, so the last is at 12. The step turns to -1, and the
  // slice holding 1, now stored last, is still at 10.
  z.srow_z[3] = 10;
  int16_t s[3] = {1, 2, 3};
  testing::internal::CaptureStdout();
  nii_flipZ(reinterpret_cast<unsigned char *>(s), &z);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(s[0], 3);
  EXPECT_FLOAT_EQ(z.srow_z[3], 12);
  EXPECT_FLOAT_EQ(z.srow_z[2], -1);
}

TEST(dcm_pixels, IntensityScalingAndReorder) {
  nifti_1_header h = hdr2d(2, 1, 2, 16, DT_UINT16);
  h.scl_slope = 2;
  h.scl_inter = -1;
  uint16_t *v = (uint16_t *)malloc(8);
  v[0] = 0;
  v[1] = 1;
  // Above 32767, so reading the unsigned data as signed would show: the right result is 60000 * 2
  // - 1 = 119999.
  v[2] = 60000;
  v[3] = 3;
  float *f =
      reinterpret_cast<float *>(nii_iVaries(reinterpret_cast<unsigned char *>(v), &h, nullptr));
  EXPECT_EQ(h.datatype, DT_FLOAT32);
  EXPECT_EQ(h.bitpix, 32);
  // The scaling is now in the voxels, so the header must return to slope 1 and intercept 0, or it
  // would be applied twice.
  EXPECT_EQ(h.scl_slope, 1);
  EXPECT_EQ(h.scl_inter, 0);
  EXPECT_FLOAT_EQ(f[0], -1);
  EXPECT_FLOAT_EQ(f[2], 119999);
  free(f);
  std::unique_ptr<TDTI4D> t(new TDTI4D);
  memset(t.get(), 0, sizeof(TDTI4D));
  // Each of the two slices has its own scaling: slice 0 is kept and slice 1 becomes 10 * v + 5, so
  // 3 gives 35 and -4 gives -35.
  t->intenScale[0] = 1;
  t->intenScale[1] = 10;
  t->intenIntercept[1] = 5;
  nifti_1_header g = hdr2d(2, 1, 2, 16, DT_INT16);
  int16_t *w = (int16_t *)malloc(8);
  w[0] = -1;
  w[1] = 2;
  w[2] = 3;
  w[3] = -4;
  f = reinterpret_cast<float *>(nii_iVaries(reinterpret_cast<unsigned char *>(w), &g, t.get()));
  EXPECT_FLOAT_EQ(f[0], -1);
  EXPECT_FLOAT_EQ(f[2], 35);
  EXPECT_FLOAT_EQ(f[3], -35);
  free(f);
  // Reordering with one out-of-range entry keeps that plane.
  nifti_1_header r = hdr2d(1, 1, 3, 8, DT_UINT8);
  unsigned char planes[3] = {10, 20, 30};
  // Planes 0 and 2 trade places. Entry 7 lies outside the three planes, so plane 1 stays 20.
  t->sliceOrder[0] = 2;
  t->sliceOrder[1] = 7;
  t->sliceOrder[2] = 0;
  testing::internal::CaptureStderr();
  nii_reorderSlicesX(planes, &r, t.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(planes[0], 30);
  EXPECT_EQ(planes[1], 20);
  EXPECT_EQ(planes[2], 10);
  EXPECT_NE(err.find("Re-ordered slice out-of-volume 7"), std::string::npos);
}

TEST(dcm_pixels, TwelveBitUnpackAndByteSwap) {
  nifti_1_header h = hdr2d(4, 1, 1, 16, DT_INT16);
  // Samples 0xABC, 0x123, 0x456, 0x789 packed two per three bytes.
  unsigned char b[8] = {0xAB, 0xC1, 0x23, 0x45, 0x67, 0x89, 0, 0};
  testing::internal::CaptureStdout();
  // Works in place: 6 packed bytes grow to 8, so the buffer must already have the unpacked size.
  // AB C1 23 splits into ABC and 123.
  conv12bit16bit(b, h);
  testing::internal::GetCapturedStdout();
  const uint16_t *s = reinterpret_cast<const uint16_t *>(b);
  EXPECT_EQ(s[0], 0xABC);
  EXPECT_EQ(s[1], 0x123);
  EXPECT_EQ(s[2], 0x456);
  EXPECT_EQ(s[3], 0x789);
  nii_byteswap(b, &h);
  EXPECT_EQ(s[0], 0xBC0A);
}

TEST(dcm_pixels, SliceSplitByLocations) {
  // Frames are split into volumes when they are a whole multiple of the locations: 60 / 20 gives 3
  // volumes. 50 is not a multiple of 20, so the 50 slices stay in one volume.
  struct {
    int frames, locations, dim3, dim4;
  } const cases[] = {{60, 20, 20, 3}, {20, 20, 20, 1}, {50, 20, 50, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frames);
    Image im = makeImage(2, 3, c.frames, 1, 16);
    std::string p = dcmtest::writeTemp("split", imageFile(im));
    TDICOMdata d = readDICOM(p.c_str());
    // Set by hand after the read, so the split depends on this number and the frame count alone.
    d.locationsInAcquisition = c.locations;
    nifti_1_header h;
    testing::internal::CaptureStdout();
    unsigned char *img = nii_loadImgXL(p.c_str(), &h, d, false, 0, 0, nullptr);
    testing::internal::GetCapturedStdout();
    remove(p.c_str());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(h.dim[3], c.dim3);
    EXPECT_EQ(h.dim[4], c.dim4);
    free(img);
  }
}

const char kPython[] = "/usr/bin/python3";
// The macro must be a string literal for this joining at compile time to work.
const char kFrames[] = KORTIQ_SOURCE_DIR "/tests/packages/dcmconv/make_frames.py";

bool haveTools(std::initializer_list<const char *> tools) {
  for (const char *t : tools)
    if (access(t, X_OK) != 0)
      return false;
  // Static, so the import check starts Python once per process, and only after the listed programs
  // were found.
  static const bool python = runTool({kPython, "-c", "import pydicom, numpy, PIL"}) == 0;
  return python;
}

// pydicom's decoding of a file (its .raw beside it) as the loader lays it
// out: frame by frame, colour as planes.
Bytes pydicomPixels(const std::string &path, int spp, size_t planeBytes) {
  kqtest::Bytes raw = kqtest::readBytes(path + ".raw");
  Bytes b(raw.begin(), raw.end());
  if (spp != 3)
    return b;
  // Colour is taken as one byte per sample, so planeBytes is also the number of pixels in a frame.
  Bytes planar(b.size());
  const size_t N = planeBytes;
  for (size_t f = 0; f < b.size() / (3 * N); f++)
    for (size_t j = 0; j < N; j++)
      for (size_t c = 0; c < 3; c++)
        planar[f * 3 * N + c * N + j] = b[f * 3 * N + 3 * j + c];
  return planar;
}

// Largest difference between two images of samples of the given width.
int worstDifference(const unsigned char *a, const Bytes &b, int sampleBytes) {
  int worst = 0;
  // Stops where b ends, so a must hold at least b.size() bytes; the caller compares the sizes
  // first.
  for (size_t i = 0; i + sampleBytes <= b.size(); i += (size_t)sampleBytes) {
    int x = a[i], y = b[i];
    if (sampleBytes == 2)
      x |= a[i + 1] << 8, y |= b[i + 1] << 8;
    worst = std::max(worst, abs(x - y));
  }
  return worst;
}

// Multi-frame files written by pydicom and compressed by dcmtk and gdcm the
// way users do: every frame decodes to what pydicom reads from the
// uncompressed file (lossless), or to within 1 of pydicom's (libjpeg's)
// decoding of the compressed one (baseline).
TEST(dcm_pixels, MultiFrameFilesDecodeEveryFrame) {
  if (!haveTools({"/usr/bin/dcmcrle", "/usr/bin/dcmcjpeg", "/usr/bin/gdcmconv"}))
    GTEST_SKIP() << "dcmtk, gdcm or python3-pydicom/pil not installed";
  struct Case {
    const char *name;
    int rows, cols, frames, spp, bits, planar, step;
    std::vector<std::string> tool;
    int scheme;
    bool lossy;
  };
  const Case cases[] = {
      {"dcmcrle grey16", 17, 23, 5, 1, 16, 0, 1, {"/usr/bin/dcmcrle"}, kCOMPRESS_RLE, false},
      {"dcmcrle grey8", 17, 23, 5, 1, 8, 0, 1, {"/usr/bin/dcmcrle"}, kCOMPRESS_RLE, false},
      {"dcmcrle rgb planar 0", 17, 23, 5, 3, 8, 0, 1, {"/usr/bin/dcmcrle"}, kCOMPRESS_RLE, false},
      {"dcmcrle rgb planar 1", 17, 23, 5, 3, 8, 1, 1, {"/usr/bin/dcmcrle"}, kCOMPRESS_RLE, false},
      {"gdcmconv rgb planar 0", 17, 23, 5, 3, 8, 0, 1, {"/usr/bin/gdcmconv", "--rle"},
       kCOMPRESS_RLE, false},
      {"gdcmconv rgb planar 1", 17, 23, 5, 3, 8, 1, 1, {"/usr/bin/gdcmconv", "--rle"},
       kCOMPRESS_RLE, false},
      {"gdcmconv grey16", 17, 23, 3, 1, 16, 0, 1, {"/usr/bin/gdcmconv", "--rle"}, kCOMPRESS_RLE,
       false},
      {"dcmcjpeg baseline grey", 17, 23, 5, 1, 8, 0, 1, {"/usr/bin/dcmcjpeg", "+eb"},
       kCOMPRESS_BASELINE_JPEG, true},
      // Forty frames: dcmtk's offset table holds 160 bytes.
      {"dcmcjpeg lossless 40 frames", 17, 23, 40, 1, 16, 0, 1, {"/usr/bin/dcmcjpeg", "+e1"},
       kCOMPRESS_LOSSLESS_JPEG, false},
      // The point transform drops two low bits: samples that are multiples
      // of 4 come back whole.
      {"dcmcjpeg lossless point transform", 17, 23, 4, 1, 16, 0, 4,
       {"/usr/bin/dcmcjpeg", "+el", "+sv", "6", "+pt", "2"}, kCOMPRESS_LOSSLESS_JPEG, false},
  };
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  kqtest::TempDir dir;
  auto src = [&](size_t k) { return dir.file("src" + std::to_string(k) + ".dcm"); };
  auto enc = [&](size_t k) { return dir.file("enc" + std::to_string(k) + ".dcm"); };
  // One Python run writes every source file and a second decodes the lossy ones, rather than
  // starting Python for each row.
  std::vector<std::string> write = {kPython, kFrames, "write"}, decode = {kPython, kFrames, "decode"};
  for (size_t k = 0; k < n; k++) {
    const Case &c = cases[k];
    for (int v : {c.rows, c.cols, c.frames, c.spp, c.bits, c.planar, c.step})
      write.push_back(std::to_string(v));
    // The seven numbers were just appended, so end() - 7 puts the path in front of them: the
    // script gets a path and then seven numbers per file.
    write.insert(write.end() - 7, src(k));
  }
  ASSERT_EQ(runTool(write), 0);
  for (size_t k = 0; k < n; k++) {
    std::vector<std::string> args = cases[k].tool;
    args.insert(args.end(), {src(k), enc(k)});
    ASSERT_EQ(runTool(args), 0) << cases[k].name;
    // Lossy files need a reference decoded from the compressed form; for the others the
    // uncompressed source serves.
    if (cases[k].lossy)
      decode.push_back(enc(k));
  }
  ASSERT_EQ(runTool(decode), 0);
  for (size_t k = 0; k < n; k++) {
    const Case &c = cases[k];
    SCOPED_TRACE(c.name);
    const size_t planeSamples = (size_t)c.rows * c.cols;
    const Bytes want = pydicomPixels(c.lossy ? enc(k) : src(k), c.spp, planeSamples);
    Loaded L;
    load(enc(k), L);
    EXPECT_TRUE(L.d.isValid) << L.out << L.err;
    EXPECT_EQ(L.d.compressionScheme, c.scheme);
    EXPECT_EQ(L.err.find("Error"), std::string::npos) << L.err;
    // A smaller image would make the comparison read past its end. continue is used instead of an
    // ASSERT so that the other rows still run.
    if (!L.img || nii_ImgBytes(L.h) != want.size()) {
      ADD_FAILURE() << "not loaded, or not the expected size\n" << L.out << L.err;
      continue;
    }
    // Checks the reference as well, since both sides could agree on a wrong size.
    EXPECT_EQ(want.size(), planeSamples * c.frames * c.spp * (c.bits / 8));
    EXPECT_LE(worstDifference(L.img, want, c.bits / 8), c.lossy ? 1 : 0);
  }
}

// Fragments that do not match the frames refuse the file: never zeros.
// An uncompressed pydicom file of the given shape (rows, columns, frames,
// samples, bits) in dir and its dcmcrle copy.
void rleFiles(const kqtest::TempDir &dir, std::vector<std::string> shape, std::string *src,
              std::string *enc) {
  *src = dir.file("src.dcm");
  *enc = dir.file("enc.dcm");
  std::vector<std::string> args = {kPython, kFrames, "write", *src};
  args.insert(args.end(), shape.begin(), shape.end());
  // The last two numbers are planar 0 and a step of 1, in the order that
  // MultiFrameFilesDecodeEveryFrame uses.
  args.insert(args.end(), {"0", "1"});
  ASSERT_EQ(runTool(args), 0);
  ASSERT_EQ(runTool({"/usr/bin/dcmcrle", *src, *enc}), 0);
}

TEST(dcm_pixels, RleFramesWithoutTheirFragmentsAreRefused) {
  if (!haveTools({"/usr/bin/dcmcrle"}))
    GTEST_SKIP() << "dcmtk or python3-pydicom not installed";
  kqtest::TempDir dir;
  std::string src, enc;
  ASSERT_NO_FATAL_FAILURE(rleFiles(dir, {"17", "23", "3", "1", "16"}, &src, &enc));
  kqtest::Bytes f = kqtest::readBytes(enc);
  // Drop the last fragment: its item header is the last (FFFE,E000) before
  // the sequence delimiter at the end.
  ASSERT_GE(f.size(), 8u);
  // The closing delimiter takes the last 8 bytes, so the search back for FE FF 00 E0 begins there.
  size_t last = f.size() - 8;
  while (last > 0 && !(f[last] == 0xFE && f[last + 1] == 0xFF && f[last + 2] == 0x00 &&
                       f[last + 3] == 0xE0))
    last--;
  ASSERT_GT(last, 0u);
  Bytes cut(f.begin(), f.begin() + (long)last);
  // Cutting at the last item also removed the delimiter, so it is added again: the sequence is
  // closed properly but has 2 fragments for 3 frames.
  const Bytes delimiter = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
  cut.insert(cut.end(), delimiter.begin(), delimiter.end());
  const std::string p = dir.file("cut.dcm");
  dir.write("cut.dcm", std::string(cut.begin(), cut.end()));
  Loaded L;
  load(p, L);
  EXPECT_EQ(L.img, nullptr);
  EXPECT_NE(L.err.find("Compressed image stored as 2 fragments"), std::string::npos) << L.err;
}

// Three samples of 32 bits have no NIfTI datatype: the file is refused
// rather than labelled as one 32-bit sample per voxel, compressed or not.
TEST(dcm_pixels, WideColourSamplesAreRefused) {
  if (!haveTools({"/usr/bin/dcmcrle"}))
    GTEST_SKIP() << "dcmtk or python3-pydicom not installed";
  kqtest::TempDir dir;
  std::string src, enc;
  // 5 x 6 pixels, 2 frames, 3 samples of 32 bits.
  ASSERT_NO_FATAL_FAILURE(rleFiles(dir, {"5", "6", "2", "3", "32"}, &src, &enc));
  for (const std::string &p : {src, enc}) {
    SCOPED_TRACE(p);
    Loaded L;
    load(p, L);
    EXPECT_EQ(L.img, nullptr);
    // This message goes to standard output, unlike the fragment error above, which is looked for
    // in err.
    EXPECT_NE(L.out.find("Unsupported DICOM bit-depth 32 with 3 samples per pixel"),
              std::string::npos)
        << L.out;
  }
}

// Multi-byte samples of several components come out in the platform's
// byte order, most significant segment first within each sample.
TEST(dcm_pixels, DicomRleWideSamplesOfSeveralComponents) {
  // Two 16-bit components, two pixels: segments c0 high, c0 low, c1 high, c1 low.
  Bytes data = rleData({{1, 0x12, 0x34}, {1, 0x56, 0x78}, {1, 0x9A, 0xBC}, {1, 0xDE, 0xF0}});
  Bytes out(8);
  // 4 segments of 2-byte samples make 2 components. The first bytes of the first two segments, 12
  // and 56, join to 0x1256.
  ASSERT_TRUE(dicomRleDecode(data.data(), (int64_t)data.size(), false, 4, 2, out.data(), 8));
  const uint16_t *s = reinterpret_cast<const uint16_t *>(out.data());
  EXPECT_EQ(s[0], 0x1256); // pixel 0, component 0
  EXPECT_EQ(s[1], 0x9ADE); // pixel 0, component 1
  EXPECT_EQ(s[2], 0x3478);
  EXPECT_EQ(s[3], 0xBCF0);
  // Segments that are not a whole number of samples are refused.
  testing::internal::CaptureStderr();
  // 3 segments cannot be divided into samples of 2 bytes.
  EXPECT_FALSE(dicomRleDecode(data.data(), (int64_t)data.size(), false, 3, 2, out.data(), 8));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("RLE header error"), std::string::npos);
}

// RGB baseline streams as libjpeg reads them: an Adobe marker with
// transform 0, or component identifiers 'R', 'G', 'B' without markers,
// mean RGB; djpeg's decoding is the reference.
TEST(dcm_pixels, BaselineRgbStreamsMatchLibjpeg) {
  if (access("/usr/bin/cjpeg", X_OK) != 0 || access("/usr/bin/djpeg", X_OK) != 0)
    GTEST_SKIP() << "libjpeg-turbo-progs not installed";
  kqtest::TempDir dir;
  const int rows = 17, cols = 23;
  std::string ppm = "P6\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < cols; x++) {
      ppm.push_back((char)((20 + x * 9) % 256));
      ppm.push_back((char)((40 + y * 11) % 256));
      ppm.push_back((char)((x * y * 3) % 256));
    }
  dir.write("in.ppm", ppm);
  ASSERT_EQ(runTool({"/usr/bin/cjpeg", "-rgb", "-quality", "95", dir.file("in.ppm")},
                    dir.file("rgb.jpg")),
            0);
  const kqtest::Bytes jpg = kqtest::readBytes(dir.file("rgb.jpg"));
  // Offsets of the Adobe segment and of the frame header's component ids.
  size_t adobe = 0, sof = 0;
  // Walks the segments from behind the start marker. Each length field counts itself, hence 2 +
  // length to reach the next marker; the walk ends at the scan (DA), whose coded data has no
  // length.
  for (size_t i = 2; i + 4 < jpg.size();) {
    if (jpg[i] != 0xFF)
      break;
    if (jpg[i + 1] == 0xEE)
      adobe = i;
    if (jpg[i + 1] == 0xC0)
      sof = i;
    if (jpg[i + 1] == 0xDA)
      break;
    i += 2 + ((size_t)jpg[i + 2] << 8 | jpg[i + 3]);
  }
  ASSERT_GT(adobe, 0u);
  ASSERT_GT(sof, 0u);
  // Ten bytes precede the component list: marker 2, length 2, precision 1, height 2, width 2,
  // count 1. Each entry then takes 3 bytes, with the identifier first.
  ASSERT_EQ(jpg[sof + 10], 'R');
  struct Case {
    const char *name;
    bool keepAdobe, numberedIds;
  } const cases[] = {{"Adobe marker and RGB ids", true, false},
                     {"Adobe marker, numbered ids", true, true},
                     {"RGB ids alone", false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kqtest::Bytes s = jpg;
    if (c.numberedIds)
      for (int k = 0; k < 3; k++) {
        s[sof + 10 + 3 * k] = (unsigned char)(k + 1);
        // The scan names the components by the same ids.
        size_t sos = sof;
        while (!(s[sos] == 0xFF && s[sos + 1] == 0xDA))
          sos++;
        // In the scan header the list starts after marker 2, length 2 and count 1, with 2 bytes
        // per entry. Left unchanged, the scan would name components that the frame no longer has.
        s[sos + 5 + 2 * k] = (unsigned char)(k + 1);
      }
    if (!c.keepAdobe) {
      // Removed after the identifiers are changed, because taking bytes out can shift the offset
      // held in sof.
      const size_t len = 2 + ((size_t)s[adobe + 2] << 8 | s[adobe + 3]);
      s.erase(s.begin() + (long)adobe, s.begin() + (long)(adobe + len));
    }
    const std::string stream = dir.write("s.jpg", std::string(s.begin(), s.end()));
    ASSERT_EQ(runTool({"/usr/bin/djpeg", "-pnm", stream}, dir.file("s.ppm")), 0);
    const kqtest::Bytes ref = kqtest::readBytes(dir.file("s.ppm"));
    // Needed before ref.size() - 3 * N below, which would wrap round on a shorter file.
    ASSERT_GT(ref.size(), (size_t)rows * cols * 3);
    // pixels stays empty: imageFile takes the compressed stream instead and needs just the sizes.
    Image im{rows, cols, 1, 3, 8, {}};
    const std::string dcm =
        dir.write("s.dcm", [&] {
          const Bytes f = imageFile(im, "1.2.840.10008.1.2.4.50", &s);
          return std::string(f.begin(), f.end());
        }());
    Loaded L;
    load(dcm, L);
    ASSERT_NE(L.img, nullptr) << L.out << L.err;
    EXPECT_EQ(L.d.compressionScheme, kCOMPRESS_BASELINE_JPEG);
    ASSERT_EQ(nii_ImgBytes(L.h), (size_t)rows * cols * 3);
    // djpeg's pixels follow its header, packed; ours are planar.
    const size_t N = (size_t)rows * cols, at = ref.size() - 3 * N;
    int worst = 0;
    for (size_t j = 0; j < N; j++)
      for (size_t k = 0; k < 3; k++)
        worst = std::max(worst, abs((int)L.img[k * N + j] - (int)ref[at + 3 * j + k]));
    EXPECT_LE(worst, 1);
  }
}

// A word holds its sample in Bits Stored bits ending at High Bit; the bits
// above may hold anything (old overlay planes), and a signed sample is two's
// complement in its stored bits. The values are those dcmtk's dcm2pnm
// reports for files of these layouts.
TEST(dcm_pixels, WordsBecomeTheirStoredSamples) {
  const struct {
    const char *label;
    // A sample is the word shifted right by high + 1 - stored and cut to stored bits: with 12 bits
    // ending at bit 15 the shift is 4, and 0x8005 becomes 0x800. When signed, a set top bit
    // subtracts 4096, so 0x800 is -2048 and 0x898 (2200) is -1896.
    int allocated, stored, high;
    bool isSigned;
    int datatype;
    std::vector<int> words, values;
  } cases[] = {
      {"12 bits: the 4 above are dropped", 16, 12, 11, false, DT_INT16,
       {0x7FFF, 0xFFFF, 0x1234, 4095}, {0x0FFF, 0x0FFF, 0x0234, 4095}},
      {"12 bits, an overlay plane in bit 15", 16, 12, 11, false, DT_INT16,
       {0x8000, 0x0001, 0x800F, 0x0003}, {0, 1, 15, 3}},
      {"12 bits signed, the words sign-extended", 16, 12, 11, true, DT_INT16,
       {0xF898, 0xFFFF, 0x0000, 0x00A7}, {-1896, -1, 0, 167}},
      {"12 bits signed, the bits above zero", 16, 12, 11, true, DT_INT16,
       {0x0898, 0x0FFF, 0x0800, 0x07FF}, {-1896, -1, -2048, 2047}},
      {"12 bits ending at bit 15", 16, 12, 15, false, DT_INT16,
       {0x001F, 0x8005, 0xFFF0, 0x1230}, {1, 0x800, 4095, 0x123}},
      {"12 bits signed ending at bit 15", 16, 12, 15, true, DT_INT16,
       {0x001F, 0x8005, 0xFFF0, 0x7FF7}, {1, -2048, -1, 2047}},
      {"unsigned words of 12 bits stored", 16, 12, 11, false, DT_UINT16,
       {0x8000, 0xF001, 0x0FFF, 0x7000}, {0, 1, 4095, 0}},
      {"12 bits allocated, signed", 12, 12, 11, true, DT_INT16,
       {0x0ABC, 0x0123, 0x0800, 0x07FF}, {0xABC - 4096, 0x123, -2048, 2047}},
      {"16 bits stored: words as they are", 16, 16, 15, true, DT_INT16,
       {0x8000, 0xFFFF, 0x1234, 0x7FFF}, {-32768, -1, 0x1234, 32767}},
      {"no Bits Stored: words as they are", 16, 0, 0, false, DT_UINT16,
       {0xFFFF, 0x8001, 0x1234, 0}, {65535, 32769, 0x1234, 0}},
      {"more bits stored than allocated: words as they are", 16, 17, 16, false, DT_UINT16,
       {0xFFFF, 0x8001, 0x1234, 0}, {65535, 32769, 0x1234, 0}},
      {"a High Bit inside the stored bits: they end at bit 11", 16, 12, 7, false, DT_INT16,
       {0xF123, 0x8FFF, 0x0001, 0x7000}, {0x123, 0xFFF, 1, 0}},
      {"a High Bit beyond the word: they end at bit 11", 16, 12, 16, true, DT_INT16,
       {0xF123, 0x8FFF, 0x0001, 0x7800}, {0x123, -1, 1, -2048}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    nifti_1_header h = hdr2d(2, 2, 1, 16, c.datatype);
    TDICOMdata d;
    clear_dicom_data(&d);
    d.bitsAllocated = c.allocated;
    d.bitsStored = c.stored;
    d.highBit = c.high;
    d.isSigned = c.isSigned;
    std::vector<uint16_t> img(c.words.begin(), c.words.end());
    nii_maskStoredBits(reinterpret_cast<unsigned char *>(img.data()), &h, d);
    // The words are held unsigned, so for DT_INT16 they are read back as signed; otherwise -1
    // would be compared as 65535.
    std::vector<int> got;
    for (uint16_t w : img)
      got.push_back(c.datatype == DT_INT16 ? static_cast<int16_t>(w) : w);
    EXPECT_EQ(got, c.values);
  }
  // Bytes, colour and float images are not words of grey samples.
  for (const int datatype : {DT_UINT8, DT_RGB24, DT_FLOAT32}) {
    SCOPED_TRACE(datatype);
    nifti_1_header h = hdr2d(2, 1, 1, datatype == DT_FLOAT32 ? 32 : 8, datatype);
    TDICOMdata d;
    clear_dicom_data(&d);
    d.bitsAllocated = 16;
    d.bitsStored = 12;
    d.isSigned = true;
    unsigned char bytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    nii_maskStoredBits(bytes, &h, d);
    for (unsigned char b : bytes)
      EXPECT_EQ(b, 0xFF);
  }
}

} // namespace
