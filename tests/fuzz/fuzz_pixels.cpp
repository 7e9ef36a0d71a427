// The converter's pixel loading of whole DICOM files: the parser finds the
// pixel data, the loader walks the encapsulated fragments and decodes them
// (multi-frame RLE and baseline JPEG, lossless JPEG behind an offset
// table, colour RLE with either planar configuration).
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
