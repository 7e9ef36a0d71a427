// Internal to the atlas, warp and autoencoder units: a buffered big-endian
// reader over a znz stream that knows how many bytes the stream can still
// deliver (so counts and sizes read from a file are checked before anything
// is allocated for them), record owners and message formatting.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bfileio.h"
#include "fio.h"
#include "log.h"

namespace kq {
namespace detail {

// Owner of a record whose free function takes the address of the pointer.
template <typename T, int (*Free)(T **)> struct FreeWith {
  void operator()(T *p) const {
    if (p)
      Free(&p);
  }
};
template <typename T, int (*Free)(T **)> using OwnedPtr = std::unique_ptr<T, FreeWith<T, Free>>;

// The printf-formatted text of a va_list.
inline std::string vformat(const char *fmt, va_list ap) {
  char msg[2048];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  return msg;
}

// Reports a file whose content is bad as "who(fname): message" (the
// message alone without who), with errno cleared: the fault is the file's,
// not the system's. Always false, for the readers' return paths.
inline bool reportBadFile(const char *who, const char *fname, const char *fmt, va_list ap) {
  const std::string msg = vformat(fmt, ap);
  errno = 0;
  if (who)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s(%s): %s", who, fname, msg.c_str());
  else
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s", msg.c_str());
  return false;
}

class ZnzReader {
 public:
  // room: the most bytes the stream can deliver (the file size, or its gzip
  // bound from znzMaxDataBytes).
  ZnzReader(znzFile fp, int64_t room) : fp_(fp), room_(room), buf_(size_t(1) << 16) {}

  // The stream-data room for a file: its size, or what gzip can expand it to.
  static int64_t roomOf(const char *fname, bool gzip) {
    const int64_t size = fio_FileSize(fname);
    return size < 0 ? 0 : znzMaxDataBytes(size, gzip);
  }
  // The exact number of bytes the stream delivers: the file size, or for
  // gzip the data counted by one pass through it (for readers whose
  // allocations must not follow what deflate could expand a file to).
  static int64_t exactRoomOf(const char *fname, bool gzip) {
    if (!gzip)
      return roomOf(fname, false);
    ZnzPtr fp(znzopen(fname, "rb", 1));
    if (!fp)
      return 0;
    std::vector<unsigned char> buf(size_t(1) << 16);
    int64_t total = 0;
    for (;;) {
      const size_t got = znzread(buf.data(), 1, buf.size(), fp.get());
      if (got == 0 || got > buf.size())
        break;
      total += static_cast<int64_t>(got);
    }
    return total;
  }

  // True when n more bytes may still be in the stream.
  bool fits(int64_t n) const { return n >= 0 && n <= room_ - offset_; }
  // Bytes consumed so far.
  int64_t offset() const { return offset_; }

  // Copies n bytes; false when the data end first.
  bool read(void *dst, size_t n) {
    unsigned char *p = static_cast<unsigned char *>(dst);
    while (n > 0) {
      if (pos_ == len_ && !fill())
        return false;
      const size_t k = std::min(n, len_ - pos_);
      std::memcpy(p, buf_.data() + pos_, k);
      pos_ += k;
      offset_ += static_cast<int64_t>(k);
      p += k;
      n -= k;
    }
    return true;
  }
  bool int32(int *v) {
    unsigned char b[4];
    if (!read(b, 4))
      return false;
    *v = static_cast<int>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) |
                          uint32_t(b[3]));
    return true;
  }
  bool float32(float *v) {
    int i;
    if (!int32(&i))
      return false;
    std::memcpy(v, &i, 4);
    return true;
  }
  bool uint8(int *v) {
    unsigned char b;
    if (!read(&b, 1))
      return false;
    *v = b;
    return true;
  }
  // True when no byte is left.
  bool atEnd() { return pos_ == len_ && !fill(); }

  // Hands the stream to another reader at the logical position; resync()
  // takes it back afterwards.
  bool release() {
    const size_t ahead = len_ - pos_;
    pos_ = len_ = 0;
    return ahead == 0 || znzseek(fp_, -static_cast<long>(ahead), SEEK_CUR) >= 0;
  }
  void resync() {
    const long at = znztell(fp_);
    if (at >= 0)
      offset_ = at;
    pos_ = len_ = 0;
  }

 private:
  bool fill() {
    if (ended_)
      return false;
    const size_t got = znzread(buf_.data(), 1, buf_.size(), fp_);
    if (got == 0 || got > buf_.size()) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    len_ = got;
    return true;
  }

  znzFile fp_;
  int64_t room_;
  int64_t offset_ = 0;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
};

// Big-endian values into a byte buffer, for writers that assemble records
// in memory before one large write.
inline unsigned char *putInt(unsigned char *p, int v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u >> 24);
  p[1] = static_cast<unsigned char>(u >> 16);
  p[2] = static_cast<unsigned char>(u >> 8);
  p[3] = static_cast<unsigned char>(u);
  return p + 4;
}
inline unsigned char *putFloat(unsigned char *p, float f) {
  int i;
  std::memcpy(&i, &f, 4);
  return putInt(p, i);
}
inline int getInt(const unsigned char *p) {
  return static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
                          uint32_t(p[3]));
}
inline float getFloat(const unsigned char *p) {
  const int i = getInt(p);
  float f;
  std::memcpy(&f, &i, 4);
  return f;
}

} // namespace detail
} // namespace kq
