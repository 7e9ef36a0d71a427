// The converter's pixel decoders on raw compressed data: DICOM RLE (8-bit,
// 16-bit, RGB), Philips PMSCT RLE1, baseline JPEG and lossless JPEG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "dcm_jpeg_baseline.h"
#include "dcm_jpeg_lossless.h"
#include "dcm_rle.h"
#include "fuzz_target.h"

namespace {

using kqfuzz::Bytes;
using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {
    {"rle8", nullptr}, {"rle16", nullptr},      {"rlergb", nullptr},
    {"pmsct", nullptr}, {"baseline", nullptr}, {"lossless.jpg", nullptr},
};
enum { kRle8, kRle16, kRleRgb, kPmsct, kBaseline, kLossless };

// DICOM RLE data: the 64-byte header (little-endian), then the segments.
Bytes rleData(const std::vector<Bytes> &segments) {
  Bytes d(64, 0);
  const uint32_t n = static_cast<uint32_t>(segments.size());
  std::memcpy(d.data(), &n, 4);
  for (size_t i = 0; i < segments.size(); i++) {
    const uint32_t off = static_cast<uint32_t>(d.size());
    std::memcpy(d.data() + 4 * (i + 1), &off, 4);
    d.insert(d.end(), segments[i].begin(), segments[i].end());
  }
  return d;
}

// A lossless JPEG (start of frame 0xC3) of X x Y samples whose one Huffman
// code is category 0: every difference is zero.
Bytes losslessJpeg(int P, int X, int Y) {
  Bytes s = {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, static_cast<uint8_t>(P), 0, static_cast<uint8_t>(Y),
             0, static_cast<uint8_t>(X), 1, 1, 0x11, 0};
  s.insert(s.end(), {0xFF, 0xC4, 0, 20, 0, 1});
  s.insert(s.end(), 15, 0);
  s.push_back(0);
  s.insert(s.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 1, 0, 0});
  s.insert(s.end(), 8, 0);
  s.insert(s.end(), {0xFF, 0xD9});
  return s;
}

// A baseline JPEG of a grey gradient, encoded by libjpeg.
Bytes baselineJpeg(int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(w);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; x++) row[x] = static_cast<JSAMPLE>(x * 9 + c.next_scanline * 5);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes b(buf, buf + len);
  std::free(buf);
  return b;
}

std::vector<Sample> samples() {
  return {
      {"rle8", kRle8, rleData({{3, 1, 2, 3, 4, 0xFD, 9}}), {}},
      {"rle16", kRle16, rleData({{3, 1, 2, 3, 4}, {0xFD, 9, 0x80}}), {}},
      {"rlergb", kRleRgb, rleData({{1, 10, 11}, {1, 20, 21}, {0xFF, 30}}), {}},
      {"pmsct", kPmsct, {1, 2, 3, 0xA5, 2, 7, 0x5A, 0x10, 0x20, 4, 5}, {}},
      {"baseline", kBaseline, baselineJpeg(17, 11), {}},
      {"lossless", kLossless, losslessJpeg(16, 7, 5), {}},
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
      dicomRleDecode(p, n, false, 1, false, out.data(), kOut);
      break;
    case kRle16:
      dicomRleDecode(p, n, true, 2, true, out.data(), kOut * 2);
      dicomRleDecode(p, n, false, 2, false, out.data(), kOut * 2);
      break;
    case kRleRgb:
      dicomRleDecode(p, n, false, 3, false, out.data(), kOut * 3);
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
