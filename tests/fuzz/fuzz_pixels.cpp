// The converter's pixel loading of whole DICOM files: the parser finds the
// pixel data, the loader walks the encapsulated fragments and decodes them
// (multi-frame RLE and baseline JPEG, lossless JPEG behind an offset
// table, colour RLE with either planar configuration) and turns stored
// words of fewer bits than allocated into their samples.
#include <cstdlib>
#include <memory>
#include <string>

#include "dcm_builder.h"
#include "dcm_data.h"
#include "dcm_pixels.h"
#include "dcm_read.h"
#include "fuzz_samples.h"

namespace {

using dcmtest::Bytes;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {{"image.dcm", nullptr}};

// Ramp samples of one or more frames, packed, little-endian.
Bytes ramp(size_t count, int sampleBytes, int seed) {
  Bytes b;
  for (size_t i = 0; i < count; i++)
    for (int k = 0; k < sampleBytes; k++)
      b.push_back(static_cast<unsigned char>(k == 0 ? i * 3 + seed : (i >> 4) & 0x0F));
  return b;
}

Sample encapsulated(const char *label, const char *syntax, int rows, int cols, int spp, int bits,
                    int planar, const std::vector<Bytes> &fragments, bool table) {
  dcmtest::DcmBuilder b = dcmtest::imageBody(rows, cols, static_cast<int>(fragments.size()), spp,
                                             bits, planar);
  dcmtest::encapsulate(b, fragments, table);
  const Bytes f = dcmtest::DcmBuilder::file(syntax, b.data());
  return {label, 0, kqfuzz::Bytes(f.begin(), f.end()), {}};
}

// An uncompressed 16-bit grey image of 12-bit samples ending at bit high,
// its words as scanners write them: the bits above zero, sign-extended
// (upper 1), or with an old overlay plane in bit 15 of every other word
// (upper 2).
Sample storedBits(const char *label, int high, bool isSigned, int upper) {
  const int rows = 6, cols = 5;
  dcmtest::DcmBuilder b;
  b.str(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2")
      .maker("CT", "")
      .str(0x0020, 0x000E, "UI", "1.2.3.4.5")
      .place("2", "1", "0\\0\\0", dcmtest::kAxial)
      .us(0x0028, 0x0002, 1)
      .str(0x0028, 0x0004, "CS", "MONOCHROME2")
      .grid(rows, cols, "1\\1")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0101, 12)
      .us(0x0028, 0x0102, static_cast<uint16_t>(high))
      .us(0x0028, 0x0103, isSigned ? 1 : 0);
  Bytes px;
  for (int i = 0; i < rows * cols; i++) {
    const int v = isSigned ? -1896 + 71 * i : 137 * i % 4096;
    uint16_t w = static_cast<uint16_t>((v & 0x0FFF) << (high - 11));
    if (upper == 1 && v < 0)
      w = static_cast<uint16_t>(w | (0xFFFF << (high + 1)));
    if (upper == 2 && i % 2)
      w |= 0x8000;
    const Bytes le = dcmtest::DcmBuilder::num16(w, true);
    px.insert(px.end(), le.begin(), le.end());
  }
  b.add(0x7FE0, 0x0010, "OW", px);
  const Bytes f = dcmtest::DcmBuilder::file("1.2.840.10008.1.2.1", b.data());
  return {label, 0, kqfuzz::Bytes(f.begin(), f.end()), {}};
}

std::vector<Sample> samples() {
  const char *kRle = "1.2.840.10008.1.2.5", *kBaseline = "1.2.840.10008.1.2.4.50",
             *kLossless = "1.2.840.10008.1.2.4.70";
  // Fragments of more than 128 bytes, as the parser counts them.
  std::vector<Bytes> rleGrey, rleWide, baseline, lossless;
  for (int f = 0; f < 3; f++) {
    rleGrey.push_back(dcmtest::rleFrame(ramp(12 * 12, 1, f), 1, 1));
    rleWide.push_back(dcmtest::rleFrame(ramp(12 * 12, 2, f), 1, 2));
  }
  for (int f = 0; f < 2; f++) {
    const kqfuzz::Bytes j = kqfuzz::baselineJpeg(17, 11);
    baseline.emplace_back(j.begin(), j.end());
    kqfuzz::Bytes l = kqfuzz::losslessJpeg(16, 7, 5);
    l.resize(200, 0); // data after the end of the image are not read
    lossless.emplace_back(l.begin(), l.end());
  }
  const Bytes rgb = dcmtest::rleFrame(ramp(8 * 8 * 3, 1, 5), 3, 1);
  return {
      encapsulated("rle-frames", kRle, 12, 12, 1, 8, 0, rleGrey, false),
      encapsulated("rle-16-bit-frames-with-table", kRle, 12, 12, 1, 16, 0, rleWide, true),
      encapsulated("rle-rgb-planar", kRle, 8, 8, 3, 8, 1, {rgb}, false),
      encapsulated("baseline-frames", kBaseline, 11, 17, 1, 8, 0, baseline, true),
      encapsulated("lossless-frames-with-table", kLossless, 5, 7, 1, 16, 0, lossless, true),
      storedBits("signed-12-bits-sign-extended", 11, true, 1),
      storedBits("signed-12-bits-upper-zero", 11, true, 0),
      storedBits("unsigned-12-bits-overlay-plane", 11, false, 2),
      storedBits("signed-12-bits-ending-at-bit-15", 15, true, 0),
  };
}

}  // namespace

KQ_FUZZ_TARGET(pixels, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  std::unique_ptr<TDTI4D> tables(new TDTI4D);
  TDCMprefs prefs;
  setDefaultPrefs(&prefs);
  TDICOMdata d = readDICOMx(path.c_str(), &prefs, tables.get());
  if (!d.isValid) return;
  nifti_1_header hdr;
  std::free(nii_loadImgXL(path.c_str(), &hdr, d, false, 0, 0, nullptr));
}
