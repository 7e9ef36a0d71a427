// Byte builder of ECAT7 files (main header, directory blocks, image
// subheaders, pixels) in either byte order, for the ECAT7 tests and fuzzing
// seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dcmtest {

// One volume of an ECAT7 file.
struct EcatVolume {
  float scale = 0.5f;
  int32_t start = 0, duration = 60000; // ms
  int16_t dataType = 6;
  int16_t x = 11, y = 7, z = 5;
};

class EcatBuilder {
public:
  bool bigEndian = true;
  float calibration = 2.0f, pixelCm = 0.2f, gantryTilt = 0;
  int16_t fileType = 7;
  std::vector<EcatVolume> vols;
  // Entries per directory block: the blocks (from block 2) are chained, each
  // but the last full and pointing to the next.
  int entriesPerDirectory = 31;

  // Voxel k of volume v holds v * 100 + k (as its type allows).
  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> f(1024, 0);
    memcpy(f.data(), "MATRIX72v", 9);
    put16(f, 46, 72);
    put16(f, 48, 962);
    put16(f, 50, fileType);
    memcpy(&f[66], "F-18", 4);
    putF(f, 74, 6586.2f);
    memcpy(&f[78], "FDG, x/y", 8);
    putF(f, 110, gantryTilt);
    putF(f, 144, calibration);
    memcpy(&f[154], "brain", 5);
    memcpy(&f[166], "ID 42", 5);
    memcpy(&f[182], "ACC1", 4);
    memcpy(&f[198], "Doe^Jane", 8);
    memcpy(&f[312], "A B,C/D", 7);
    putF(f, 474, 370.0f);
    put16(f, 354, (int16_t)vols.size()); // number of frames
    // Directory blocks from block 2; then each volume: subheader + pixels.
    const int nDir = (int)((vols.size() + entriesPerDirectory - 1) / entriesPerDirectory);
    const int firstData = 2 + (nDir > 0 ? nDir : 1);
    std::vector<int> starts;
    int block = firstData;
    for (const EcatVolume &v : vols) {
      starts.push_back(block);
      const size_t bytes = (size_t)v.x * v.y * v.z * bpp(v.dataType);
      block += 1 + (int)((bytes + 511) / 512);
    }
    f.resize((size_t)(block - 1) * 512, 0);
    for (int d = 0; d < (nDir > 0 ? nDir : 1); d++) {
      const size_t at = (size_t)(1 + d) * 512;
      const int used = (int)std::min<size_t>(entriesPerDirectory,
                                             vols.size() - (size_t)d * entriesPerDirectory);
      put32(f, at, 31 - used);
      put32(f, at + 4, d + 1 < nDir ? 3 + d : 2);
      put32(f, at + 8, d == 0 ? 0 : 2 + d - 1);
      put32(f, at + 12, used);
      for (int e = 0; e < used; e++) {
        const size_t k = (size_t)d * entriesPerDirectory + e;
        put32(f, at + 16 + 16 * e, 1 + (int)k);
        put32(f, at + 16 + 16 * e + 4, starts[k]);
        put32(f, at + 16 + 16 * e + 8, starts[k] + 1);
        put32(f, at + 16 + 16 * e + 12, 1);
      }
    }
    for (size_t k = 0; k < vols.size(); k++) {
      const EcatVolume &v = vols[k];
      const size_t h = (size_t)(starts[k] - 1) * 512;
      put16(f, h, v.dataType);
      put16(f, h + 4, v.x);
      put16(f, h + 6, v.y);
      put16(f, h + 8, v.z);
      putF(f, h + 26, v.scale);
      for (int i = 0; i < 3; i++)
        putF(f, h + 34 + 4 * i, pixelCm);
      put32(f, h + 46, v.duration);
      put32(f, h + 50, v.start);
      const size_t px = (size_t)starts[k] * 512, n = (size_t)v.x * v.y * v.z;
      for (size_t i = 0; i < n; i++) {
        const int64_t val = (int64_t)k * 100 + (int64_t)i;
        if (v.dataType == 1)
          f[px + i] = (unsigned char)(val & 0xFF);
        else if (v.dataType == 6)
          put16(f, px + 2 * i, (int16_t)val);
        else
          put32(f, px + 4 * i, (int32_t)val);
      }
    }
    return f;
  }

  static int bpp(int t) { return t == 1 ? 1 : (t == 6 ? 2 : 4); }

  void put16(std::vector<unsigned char> &f, size_t at, int16_t v) const {
    uint16_t u = (uint16_t)v;
    f[at + (bigEndian ? 0 : 1)] = (unsigned char)(u >> 8);
    f[at + (bigEndian ? 1 : 0)] = (unsigned char)(u & 0xFF);
  }
  void put32(std::vector<unsigned char> &f, size_t at, int32_t v) const {
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; i++)
      f[at + (bigEndian ? (size_t)i : (size_t)(3 - i))] = (unsigned char)(u >> (24 - 8 * i));
  }
  void putF(std::vector<unsigned char> &f, size_t at, float v) const {
    uint32_t u;
    memcpy(&u, &v, 4);
    put32(f, at, (int32_t)u);
  }
};

} // namespace dcmtest
