// Siemens IMA files built byte by byte for the tests: the 6144-byte
// big-endian header with a single-slice series' values, then the image.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "test_files.h"

namespace kqtest {

// One IMA file: the 6144-byte header, then rows x cols big-endian shorts.
struct ImaFile {
  Bytes b;
  int rows, cols;
  ImaFile(int r, int c) : b(6144 + size_t(r) * c * 2, 0), rows(r), cols(c) {
    i16(4994, static_cast<int16_t>(r));
    i16(4996, static_cast<int16_t>(c));
    i32(2864, c); // base matrix: single slice by default
    i32(4004, 1);
    i32(3760, 1);
    f64(1544, 3.0);    // thickness
    f64(4136, -19222); // no distance factor
    f64(5000, 0.9);
    f64(5008, 0.8);
    f64(1560, 2000);
    f64(1568, 30);
    f64(1576, 900);
    f64(2112, 90);
    f64(3744, 200);
    f64(3752, 220);
    vec(3832, 1, 0, 0);
    vec(3856, 0, 1, 0);
    vec(3792, 0, 0, 1);
    vec(3768, 10, 20, 30);
    text(3009, "ep2d_bold");
  }
  void i16(int off, int16_t v) {
    b[off] = static_cast<unsigned char>(uint16_t(v) >> 8);
    b[off + 1] = static_cast<unsigned char>(v);
  }
  void i32(int off, int32_t v) {
    for (int i = 0; i < 4; i++)
      b[off + i] = static_cast<unsigned char>(uint32_t(v) >> (24 - 8 * i));
  }
  void f64(int off, double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int i = 0; i < 8; i++)
      b[off + i] = static_cast<unsigned char>(u >> (56 - 8 * i));
  }
  void vec(int off, double a, double c, double d) {
    f64(off, a);
    f64(off + 8, c);
    f64(off + 16, d);
  }
  void text(int off, const char *s) { std::memcpy(&b[off], s, std::strlen(s) + 1); }
  void pixel(int r, int c, int16_t v) { i16(6144 + (r * cols + c) * 2, v); }
  std::string save(const kqtest::TempDir &d, const std::string &name) const {
    return d.write(name, std::string(b.begin(), b.end()));
  }
};

} // namespace kqtest
