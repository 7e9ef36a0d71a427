// Byte builders for the big-endian atlas and warp files the tests make.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "test_files.h"

namespace kqtest {

// Big-endian values appended one by one; offsets are remembered by callers.
struct BeBytes {
  Bytes b;
  BeBytes &i32(int v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(static_cast<unsigned char>(u >> s));
    return *this;
  }
  BeBytes &f32(float f) {
    int i;
    std::memcpy(&i, &f, 4);
    return i32(i);
  }
  BeBytes &u8(int v) {
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  BeBytes &i64(int64_t v) {
    i32(static_cast<int>(v >> 32));
    return i32(static_cast<int>(v & 0xffffffff));
  }
  BeBytes &f64(double d) {
    int64_t i;
    std::memcpy(&i, &d, 8);
    return i64(i);
  }
  BeBytes &text(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  BeBytes &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  size_t size() const { return b.size(); }
};

// Writes bytes to path, through gzip when gz is set; returns the path.
inline std::string writeFile(const std::string &path, const Bytes &bytes, bool gz = false) {
  if (gz) {
    gzFile g = gzopen(path.c_str(), "wb");
    if (!bytes.empty())
      gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(g);
  } else {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return path;
}

// The first n bytes.
inline Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Everything a (possibly gzip) file holds.
inline Bytes inflated(const std::string &path) {
  gzFile g = gzopen(path.c_str(), "rb");
  Bytes out;
  unsigned char buf[4096];
  for (int n; g && (n = gzread(g, buf, sizeof buf)) > 0;)
    out.insert(out.end(), buf, buf + n);
  if (g)
    gzclose(g);
  return out;
}

} // namespace kqtest
