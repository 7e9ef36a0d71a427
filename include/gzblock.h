// Gzip files beyond zlib's single stream: a compressed file read whole is
// inflated by libdeflate in one go (the members of a file written here on
// all threads at once); files are written as a series of
// independent gzip members, one per GZB_BLOCK bytes of input, compressed in
// parallel. The bytes written depend on the data and the level only, not on
// the thread count, and the result is a standard gzip file (a series of
// members, as gzip itself and zlib's gzread read it).
#pragma once

#include <nifti/znzlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Input bytes per member (the last member holds the rest).
#define GZB_BLOCK (size_t(1) << 20)

// Streams inflated whole hold at most this many bytes; larger ones are
// read through zlib.
#define GZB_WHOLE_MAX (int64_t(2) << 30)

// The compression level of zlib's gzip streams, used by the volume writers.
#define GZB_DEFAULT_LEVEL 6

// Compresses what it is given into the file descriptor fd as members of
// GZB_BLOCK input bytes: each member is the ten header bytes 1F 8B 08 00 00
// 00 00 00 00 FF, raw deflate data and the CRC-32 and size of its input,
// little-endian. Blocks are gathered into batches compressed on the current
// thread count and written in order. The descriptor stays the caller's.
class GzBlockWriter {
 public:
  // level: 1 to 12 (libdeflate's levels; 1-9 compare with zlib's).
  GzBlockWriter(int fd, int level);
  ~GzBlockWriter();
  GzBlockWriter(const GzBlockWriter &) = delete;
  GzBlockWriter &operator=(const GzBlockWriter &) = delete;
  // False once a write failed (also for every later call).
  bool put(const void *data, size_t size);
  // Compresses and writes what is left (one empty member when nothing was
  // put, so that the file is still a gzip file); false when a write failed.
  bool finish();
  // Input bytes taken so far.
  uint64_t total() const { return total_; }

 private:
  struct State;
  bool flushBatch();
  std::unique_ptr<State> st_;
  int fd_;
  uint64_t total_ = 0;
  bool ok_ = true;
};

// A new znz stream writing path (created, or emptied) through a
// GzBlockWriter at level; the stream's close compresses the rest and
// reports a failed write or close as a non-zero result. Null (errno set)
// when path cannot be opened.
znzFile GZBopenWrite(const char *path, int level);

// Memory for inflated data, taken from the system in one mapping (large
// ones in huge pages where the system allows): bytes are not cleared first.
class GzBuffer {
 public:
  GzBuffer() = default;
  ~GzBuffer();
  GzBuffer(const GzBuffer &) = delete;
  GzBuffer &operator=(const GzBuffer &) = delete;
  // Keeps the first bytes; false (buffer unchanged) without memory.
  bool resize(size_t n);
  unsigned char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char *data_ = nullptr;
  size_t size_ = 0, mapped_ = 0;
};

// The data of the gzip file path inflated whole, member after member, into
// *out: true; false (out emptied) when path is no regular gzip file whose
// members libdeflate reads whole within GZB_WHOLE_MAX bytes and what its
// size can expand to. expected, when above 0, is the size the caller's
// header gives, so that the buffer is right at once. A series of members
// that start with this writer's header is inflated member by member on the
// current thread count, with the same result.
bool GZBinflateFile(const char *path, int64_t expected, GzBuffer *out);

// The bytes [skip, skip + len) of the data of the gzip file path, inflated
// into dst: true, every member up to the last that holds them checked whole
// (those after it are not read). Members are inflated straight into dst (on
// more threads a series of members written here all at once), only one that
// holds skip or runs past the range through a buffer of its own; no copy of
// the whole stream is made unless it is one member. False (dst unspecified)
// when path is no regular gzip file libdeflate reads, its data end before
// skip + len, or skip + len is more than its size can expand to (see
// GZBinflateFile).
bool GZBinflateRange(const char *path, int64_t skip, void *dst, size_t len);

// A new znz stream reading the gzip file path. A regular file whose data
// inflate (member after member) to at most GZB_WHOLE_MAX bytes and to no
// more than its size allows is inflated whole by libdeflate and served from
// memory; expected, when above 0, is the size the caller's header gives, so
// that the buffer is right at once. Anything else (a pipe, a larger stream,
// data libdeflate refuses) is opened with zlib's stream as znzopen does, so
// damaged files meet zlib's own checks. Null (errno set) when path cannot
// be opened.
znzFile GZBopenRead(const char *path, int64_t expected);
