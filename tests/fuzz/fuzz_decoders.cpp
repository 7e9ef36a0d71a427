// The converter's pixel decoders on raw compressed data: DICOM RLE (8-bit,
// 16-bit, RGB), Philips PMSCT RLE1, baseline JPEG and lossless JPEG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcm_builder.h"
#include "dcm_jpeg_baseline.h"
#include "dcm_jpeg_lossless.h"
#include "dcm_rle.h"
#include "fuzz_samples.h"

namespace {

using kqfuzz::Bytes;
using dcmtest::rleData;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {
    {"rle8", nullptr}, {"rle16", nullptr},      {"rlergb", nullptr},
    {"pmsct", nullptr}, {"baseline", nullptr}, {"lossless.jpg", nullptr},
};
enum { kRle8, kRle16, kRleRgb, kPmsct, kBaseline, kLossless };

std::vector<Sample> samples() {
  return {
      {"rle8", kRle8, rleData({{3, 1, 2, 3, 4, 0xFD, 9}}), {}},
      {"rle16", kRle16, rleData({{3, 1, 2, 3, 4}, {0xFD, 9, 0x80}}), {}},
      {"rlergb", kRleRgb, rleData({{1, 10, 11}, {1, 20, 21}, {0xFF, 30}}), {}},
      {"pmsct", kPmsct, {1, 2, 3, 0xA5, 2, 7, 0x5A, 0x10, 0x20, 4, 5}, {}},
      {"baseline", kBaseline, kqfuzz::baselineJpeg(17, 11), {}},
      {"lossless", kLossless, kqfuzz::losslessJpeg(16, 7, 5), {}},
  };
}

// Output sizes the decoders fill: fixed, as a header would give them.
constexpr int64_t kOut = 64;

}  // namespace

KQ_FUZZ_TARGET(decoders, kNames, samples) {
  if (size == 0) return;
  const int which = data[0] % static_cast<int>(kNames.size());
  const uint8_t *p = data + 1;
  const int64_t n = static_cast<int64_t>(size - 1);
  std::vector<uint8_t> out(kOut * 3);
  switch (which) {
    case kRle8:
      dicomRleDecode(p, n, false, 1, 1, out.data(), kOut);
      break;
    case kRle16:
      // One 16-bit sample per pixel, or two 8-bit ones.
      dicomRleDecode(p, n, true, 2, 2, out.data(), kOut * 2);
      dicomRleDecode(p, n, false, 2, 1, out.data(), kOut * 2);
      break;
    case kRleRgb:
      dicomRleDecode(p, n, false, 3, 1, out.data(), kOut * 3);
      break;
    case kPmsct:
      pmsctRle1Decode(p, n, out.data(), kOut * 2);
      break;
    case kBaseline:
      njInit();
      njDecode(p, static_cast<int>(n), 0);
      njDone();
      break;
    case kLossless: {
      // The stream is read from its file after a 16-byte preamble.
      std::vector<uint8_t> file(16, 0);
      file.insert(file.end(), p, p + n);
      const std::string path = kqfuzz::writeInput(file.data(), file.size(), {{"lossless.jpg", nullptr}}, nullptr);
      int x = 0, y = 0, bits = 0, frames = 0;
      std::free(decode_JPEG_SOF_0XC3(path.c_str(), 15, false, &x, &y, &bits, &frames, 0,
                                     size_t(1) << 26));
      break;
    }
  }
}
