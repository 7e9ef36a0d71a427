// RLE decoders: see dcm_rle.h.
#include "dcm_rle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dcm_values.h"

namespace {
// A fragment of encapsulated pixel data: file offset of its bytes, length.
struct Fragment {
  int64_t offset, length;
};

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

// The file opened for reading its compressed bytes (imageBytes at
// imageStart), with its length; null after a message.
FilePtr openPixels(const char *fn, const TDICOMdata &d, int64_t *fileLen) {
  FilePtr fp(fopen(fn, "rb"), fclose);
  if (!fp) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to open %s\n", fn);
    return FilePtr(nullptr, fclose);
  }
  fseeko(fp.get(), 0, SEEK_END);
  *fileLen = ftello(fp.get());
  if (*fileLen <= 0 || d.imageStart < 0 || *fileLen < (int64_t)d.imageStart + d.imageBytes) {
    printf("File not large enough to store image data: %s\n", fn);
    return FilePtr(nullptr, fclose);
  }
  return fp;
}

// Reads one fragment into buf; false after a message.
bool readFragment(FILE *fp, const char *fn, const Fragment &frag, std::vector<unsigned char> &buf) {
  buf.resize((size_t)frag.length);
  size_t got = 0;
  if (fseeko(fp, frag.offset, SEEK_SET) == 0)
    got = fread(buf.data(), 1, buf.size(), fp);
  if (got != buf.size()) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Only loaded %zu of %lld bytes for %s\n", got, (long long)frag.length, fn);
    return false;
  }
  return true;
}

// The fragments from the item header at itemOffset to the sequence
// delimiter (or the first thing that is not an item). At most `limit + 1`
// are listed: enough to tell that there are more than wanted. False when an
// item runs past the end of the file.
bool listFragments(FILE *fp, int64_t fileLen, int64_t itemOffset, bool le, size_t limit,
                   std::vector<Fragment> &out) {
  int64_t pos = itemOffset;
  unsigned char b[8];
  while (pos >= 0 && pos + 8 <= fileLen && out.size() <= limit) {
    if (fseeko(fp, pos, SEEK_SET) != 0 || fread(b, 1, 8, fp) != 8)
      return false;
    const int group = dcmInt(2, b, le), element = dcmInt(2, b + 2, le);
    if (group != 0xFFFE || element != 0xE000)
      break; // the sequence delimiter, or the end of the data
    const int64_t len = (int64_t)(uint32_t)dcmInt(4, b + 4, le);
    if (len > fileLen - pos - 8)
      return false;
    out.push_back(Fragment{pos + 8, len});
    pos += 8 + len;
  }
  return true;
}

// The output buffer for an image of imgBytes, or null (after a message when
// `compressed` bytes, expanding at most maxExpansion times, cannot hold it).
unsigned char *allocHeldImage(const char *scheme, int64_t maxExpansion, const char *fn,
                              int64_t compressed, int64_t imgBytes) {
  if (imgBytes > maxExpansion * compressed) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "%s data of %lld bytes cannot hold a %lld byte image: %s\n", scheme,
            (long long)compressed, (long long)imgBytes, fn);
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

bool dicomRleDecode(const unsigned char *in, int64_t n, bool swap, int segments, int sampleBytes,
                    unsigned char *out, int64_t outBytes) {
  memset(out, 0, (size_t)outBytes);
  // The 64-byte header holds the count and at most 15 segment offsets.
  if (n < 64 || segments < 1 || segments > 15 || sampleBytes < 1 || segments % sampleBytes) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "RLE header error\n");
    return false;
  }
  const bool le = littleEndianPlatform();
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
    // Segments run sample by sample, most significant byte first: the
    // bytes of each sample land in the platform's order.
    const int sample = i / sampleBytes, byte = i % sampleBytes;
    int64_t o = (int64_t)sample * sampleBytes + (le ? sampleBytes - 1 - byte : byte);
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
  int64_t fileLen = 0;
  FilePtr file = openPixels(fn, d, &fileLen);
  if (!file)
    return nullptr;
  FILE *fp = file.get();
  // One fragment per frame: a single frame is the one the parser found,
  // more are walked from its item header on.
  const int64_t frames = nii_ImgBytes(hdr) / std::max<int64_t>(1, nii_SliceBytes(hdr));
  std::vector<Fragment> frags;
  if (frames <= 1)
    frags.push_back(Fragment{d.imageStart, d.imageBytes});
  else if (!listFragments(fp, fileLen, (int64_t)d.imageStart - 8, d.isLittleEndian, (size_t)frames,
                          frags))
    frags.clear();
  if ((int64_t)frags.size() != std::max<int64_t>(frames, 1)) {
    fprintf(stderr, "Error: ");
    fprintf(stderr,
            "Compressed image stored as %d fragments: decompress with gdcmconv, Osirix, "
            "dcmdjpeg or dcmjp2k %s\n",
            (int)frags.size(), fn);
    return nullptr;
  }
  const bool swap = d.isLittleEndian != littleEndianPlatform();
  const int sampleBytes = d.bitsAllocated / 8;
  const int expected = sampleBytes * d.samplesPerPixel;
  const int64_t imgBytes = (int64_t)nii_ImgBytes(hdr);
  const int64_t frameBytes = imgBytes / (int64_t)frags.size();
  int64_t compressed = 0;
  for (const Fragment &f : frags)
    compressed += f.length;
  // PackBits turns two bytes into at most 128.
  std::unique_ptr<unsigned char, void (*)(void *)> out(
      allocHeldImage("RLE", 64, fn, compressed, imgBytes), free);
  if (!out)
    return nullptr;
  std::vector<unsigned char> buf;
  for (size_t f = 0; f < frags.size(); f++) {
    if (frags[f].length < 64) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "%d is not enough bytes for RLE compression '%s'\n", (int)frags[f].length, fn);
      return nullptr;
    }
    if (!readFragment(fp, fn, frags[f], buf))
      return nullptr;
    int S = (int)rleInt(0, buf.data(), swap);
    if (S != expected || expected < 1 || expected > 15) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "RLE header corrupted %d != %d\n", S, expected);
      return nullptr;
    }
    if (!dicomRleDecode(buf.data(), (int64_t)buf.size(), swap, S, sampleBytes,
                        out.get() + (int64_t)f * frameBytes, frameBytes))
      return nullptr;
  }
  return out.release();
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
  int64_t fileLen = 0;
  FilePtr file = openPixels(fn, d, &fileLen);
  std::vector<unsigned char> buf;
  if (!file || !readFragment(file.get(), fn, Fragment{d.imageStart, d.imageBytes}, buf))
    return nullptr;
  int64_t imgBytes = (int64_t)nii_ImgBytes(hdr);
  // A run of three bytes expands to at most 256, each giving one 2-byte sample.
  unsigned char *out = allocHeldImage("PMSCT_RLE1", 172, fn, (int64_t)buf.size(), imgBytes);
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
