// RLE decoders: see dcm_rle.h.
#include "dcm_rle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Reads the compressed bytes of the file; null after a message.
bool readCompressed(const char *fn, const TDICOMdata &d, std::vector<unsigned char> &buf) {
  FILE *fp = fopen(fn, "rb");
  if (!fp) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to open %s\n", fn);
    return false;
  }
  fseeko(fp, 0, SEEK_END);
  int64_t fileLen = ftello(fp);
  if (fileLen <= 0 || d.imageStart < 0 || fileLen < (int64_t)d.imageStart + d.imageBytes) {
    fclose(fp);
    printf("File not large enough to store image data: %s\n", fn);
    return false;
  }
  buf.resize((size_t)d.imageBytes);
  size_t got = 0;
  if (fseeko(fp, d.imageStart, SEEK_SET) == 0)
    got = fread(buf.data(), 1, buf.size(), fp);
  fclose(fp);
  if (got != buf.size()) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Only loaded %zu of %d bytes for %s\n", got, d.imageBytes, fn);
    return false;
  }
  return true;
}

// The output buffer for an image of imgBytes, or null (after a message when
// the compressed data, expanding at most maxExpansion times, cannot hold it).
unsigned char *allocHeldImage(const char *scheme, int64_t maxExpansion, const char *fn,
                              const TDICOMdata &d, const std::vector<unsigned char> &buf,
                              int64_t imgBytes) {
  if (imgBytes > maxExpansion * (int64_t)buf.size()) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "%s data of %d bytes cannot hold a %lld byte image: %s\n", scheme,
            d.imageBytes, (long long)imgBytes, fn);
    return nullptr;
  }
  return (unsigned char *)malloc((size_t)imgBytes);
}
} // namespace

uint32_t rleInt(int i, const unsigned char *data, bool swap) {
  uint32_t v;
  memcpy(&v, data + 4 * i, 4);
  if (swap)
    nifti_swap_4bytes(1, &v);
  return v;
}

bool dicomRleDecode(const unsigned char *in, int64_t n, bool swap, int segments, bool onePlaneLE,
                    unsigned char *out, int64_t outBytes) {
  memset(out, 0, (size_t)outBytes);
  // The 64-byte header holds the count and at most 15 segment offsets.
  if (n < 64 || segments < 1 || segments > 15) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "RLE header error\n");
    return false;
  }
  for (int i = 0; i < segments; i++) {
    uint32_t offset = rleInt(i + 1, in, swap);
    int64_t end = (i + 1 < segments) ? (int64_t)rleInt(i + 2, in, swap) : n;
    if (offset < 64 || (int64_t)offset >= n) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "RLE header error\n");
      return false;
    }
    if (end <= (int64_t)offset || end > n)
      end = n; // a segment never reads past the data
    int64_t o = onePlaneLE ? (segments - 1 - i) : i;
    int64_t p = offset;
    while (o < outBytes && p < end) {
      int ctrl = (int8_t)in[p++];
      if (ctrl >= 0) {
        for (int k = 0; k <= ctrl && p < end; k++, p++) {
          if (o < outBytes)
            out[o] = in[p];
          o += segments;
        }
      } else if (ctrl > -128) {
        if (p >= end)
          break;
        unsigned char v = in[p++];
        for (int k = 0; k < 1 - ctrl; k++) {
          if (o < outBytes)
            out[o] = v;
          o += segments;
        }
      }
    }
  }
  return true;
}

unsigned char *nii_loadImgRLE(const char *fn, nifti_1_header hdr, TDICOMdata d) {
  if (d.imageBytes < 66) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "%d is not enough bytes for RLE compression '%s'\n", d.imageBytes, fn);
    return nullptr;
  }
  std::vector<unsigned char> buf;
  if (!readCompressed(fn, d, buf))
    return nullptr;
  bool swap = d.isLittleEndian != littleEndianPlatform();
  int expected = (d.bitsAllocated / 8) * d.samplesPerPixel;
  int S = (int)rleInt(0, buf.data(), swap);
  if (S != expected || expected < 1 || expected > 15) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "RLE header corrupted %d != %d\n", S, expected);
    return nullptr;
  }
  int64_t imgBytes = (int64_t)nii_ImgBytes(hdr);
  // PackBits turns two bytes into at most 128.
  unsigned char *out = allocHeldImage("RLE", 64, fn, d, buf, imgBytes);
  if (!out)
    return nullptr;
  bool onePlaneLE = d.samplesPerPixel == 1 && littleEndianPlatform();
  if (!dicomRleDecode(buf.data(), (int64_t)buf.size(), swap, S, onePlaneLE, out, imgBytes)) {
    free(out);
    return nullptr;
  }
  return out;
}

bool pmsctRle1Decode(const unsigned char *in, int64_t n, unsigned char *out, int64_t outBytes) {
  std::vector<unsigned char> runs;
  try {
    runs.resize((size_t)outBytes);
  } catch (...) {
    return false;
  }
  int64_t r = 0;
  for (int64_t i = 0; i < n && r < outBytes;) {
    if (in[i] == 0xA5) {
      if (i + 2 >= n)
        break;
      int count = in[i + 1] + 1;
      unsigned char v = in[i + 2];
      for (int k = 0; k < count && r < outBytes; k++)
        runs[(size_t)r++] = v;
      i += 3;
    } else {
      runs[(size_t)r++] = in[i++];
    }
  }
  memset(out, 0, (size_t)outBytes);
  uint16_t *samples = reinterpret_cast<uint16_t *>(out);
  const int64_t maxSamples = outBytes / 2;
  uint16_t value = 0;
  int64_t k = 0;
  for (int64_t i = 0; i < r;) {
    if (runs[(size_t)i] == 0x5A) {
      if (i + 2 >= r)
        break;
      value = (uint16_t)(runs[(size_t)i + 1] | (runs[(size_t)i + 2] << 8));
      i += 3;
    } else {
      value = (uint16_t)(value + (int8_t)runs[(size_t)i]);
      i++;
    }
    if (k < maxSamples)
      samples[k] = value;
    k++;
  }
  return true;
}

unsigned char *nii_loadImgPMSCT_RLE1(const char *fn, nifti_1_header hdr, TDICOMdata d) {
  if (d.imageBytes < 66) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "%d is not enough bytes for PMSCT_RLE1 compression '%s'\n", d.imageBytes, fn);
    return nullptr;
  }
  if ((d.bitsAllocated / 8) * d.samplesPerPixel != 2) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "PMSCT_RLE1 should be 16-bits per sample (please report on Github and use "
                    "pmsct_rgb1).\n");
    return nullptr;
  }
  std::vector<unsigned char> buf;
  if (!readCompressed(fn, d, buf))
    return nullptr;
  int64_t imgBytes = (int64_t)nii_ImgBytes(hdr);
  // A run of three bytes expands to at most 256, each giving one 2-byte sample.
  unsigned char *out = allocHeldImage("PMSCT_RLE1", 172, fn, d, buf, imgBytes);
  if (!out)
    return nullptr;
  if ((int64_t)buf.size() == imgBytes) {
    memcpy(out, buf.data(), buf.size());
    return out;
  }
  if (!pmsctRle1Decode(buf.data(), (int64_t)buf.size(), out, imgBytes)) {
    free(out);
    return nullptr;
  }
  return out;
}
