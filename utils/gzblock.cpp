#include "gzblock.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bfileio.h"
#include "utils.h"

namespace {

const unsigned char kMemberHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

bool writeAll(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::write(fd, p, std::min<size_t>(n, size_t(1) << 30));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void putLe32(unsigned char *p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

uint32_t getLe32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// --- Writing -----------------------------------------------------------------

// The batch being gathered, its compressed members and one compressor
// per thread, all kept from batch to batch.
struct GzBlockWriter::State {
  int level;
  size_t batchBlocks;
  GzBuffer in, out;
  size_t used = 0;
  std::vector<libdeflate_compressor *> comp;
  ~State() {
    for (libdeflate_compressor *c : comp)
      if (c) libdeflate_free_compressor(c);
  }
  libdeflate_compressor *compressor(size_t t) {
    if (!comp[t]) comp[t] = libdeflate_alloc_compressor(level);
    return comp[t];
  }
};

GzBlockWriter::GzBlockWriter(int fd, int level) : st_(new State), fd_(fd) {
  const int threads = std::max(1, omp_get_max_threads());
  st_->level = std::clamp(level, 1, 12);
  st_->batchBlocks = static_cast<size_t>(std::clamp(2 * threads, 2, 32));
  st_->comp.assign(static_cast<size_t>(threads), nullptr);
}

GzBlockWriter::~GzBlockWriter() = default;

bool GzBlockWriter::put(const void *data, size_t size) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  State &st = *st_;
  if (!ok_) return false;
  if (st.in.size() == 0 && size > 0 && !st.in.resize(st.batchBlocks * GZB_BLOCK)) return ok_ = false;
  while (size > 0) {
    const size_t take = std::min(size, st.in.size() - st.used);
    std::memcpy(st.in.data() + st.used, p, take);
    st.used += take;
    total_ += take;
    p += take;
    size -= take;
    if (st.used == st.in.size() && !flushBatch()) return false;
  }
  return true;
}

bool GzBlockWriter::flushBatch() {
  State &st = *st_;
  const size_t nblocks = st.used == 0 ? (total_ == 0 ? 1 : 0) : (st.used + GZB_BLOCK - 1) / GZB_BLOCK;
  if (nblocks == 0) return ok_;
  const int threads = std::min<int>(static_cast<int>(st.comp.size()), static_cast<int>(nblocks));
  libdeflate_compressor *first = st.compressor(0);
  if (!first) return ok_ = false;
  const size_t room = libdeflate_deflate_compress_bound(first, GZB_BLOCK) + 18;
  if (st.out.size() < room * nblocks && !st.out.resize(room * std::max(nblocks, st.batchBlocks)))
    return ok_ = false;
  std::vector<size_t> sizes(nblocks, 0);
  const unsigned char *in = st.in.data();
  unsigned char *out = st.out.data();
  const size_t used = st.used;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (size_t b = 0; b < nblocks; b++) {
    libdeflate_compressor *c = st.compressor(static_cast<size_t>(omp_get_thread_num()));
    const size_t off = b * GZB_BLOCK, n = std::min(GZB_BLOCK, used - std::min(used, off));
    unsigned char *m = out + b * room;
    std::memcpy(m, kMemberHeader, sizeof kMemberHeader);
    const size_t z = c ? libdeflate_deflate_compress(c, in + off, n, m + 10, room - 18) : 0;
    if (z == 0) continue;  // sizes[b] stays 0: failed
    putLe32(m + 10 + z, libdeflate_crc32(0, in + off, n));
    putLe32(m + 14 + z, static_cast<uint32_t>(n));
    sizes[b] = z + 18;
  }
  for (size_t b = 0; b < nblocks && ok_; b++)
    ok_ = sizes[b] > 0 && writeAll(fd_, out + b * room, sizes[b]);
  st.used = 0;
  return ok_;
}

bool GzBlockWriter::finish() {
  if (!ok_) return false;
  // An empty input still gets its one (empty) member.
  if (st_->used > 0 || total_ == 0) flushBatch();
  return ok_;
}

namespace {

struct WriteCookie {
  GzBlockWriter writer;
  int fd;
  int64_t pos = 0;
  WriteCookie(int f, int level) : writer(f, level), fd(f) {}
};

ssize_t cookieWrite(void *c, const char *buf, size_t n) {
  WriteCookie *w = static_cast<WriteCookie *>(c);
  if (!w->writer.put(buf, n)) return -1;
  w->pos += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

// Only the position can be asked (ftell); a written stream does not move.
int cookieWriteSeek(void *c, off64_t *off, int whence) {
  WriteCookie *w = static_cast<WriteCookie *>(c);
  if (whence != SEEK_CUR || *off != 0) return -1;
  *off = w->pos;
  return 0;
}

int cookieWriteClose(void *c) {
  WriteCookie *w = static_cast<WriteCookie *>(c);
  bool ok = w->writer.finish();
  ok = ::close(w->fd) == 0 && ok;
  delete w;
  return ok ? 0 : -1;
}

// A znz stream over a stdio stream (the znz layer frees the record).
znzFile plainZnz(FILE *fp) {
  znzFile z = static_cast<znzFile>(std::calloc(1, sizeof(struct znzptr)));
  if (!z) {
    std::fclose(fp);
    errno = ENOMEM;
    return nullptr;
  }
  z->withz = 0;
  z->nzfptr = fp;
  return z;
}

}  // namespace

znzFile GZBopenWrite(const char *path, int level) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  WriteCookie *w = new WriteCookie(fd, level);
  const cookie_io_functions_t io = {nullptr, cookieWrite, cookieWriteSeek, cookieWriteClose};
  FILE *fp = fopencookie(w, "wb", io);
  if (!fp) {
    const int e = errno;
    delete w;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return plainZnz(fp);
}

// --- Reading -----------------------------------------------------------------

GzBuffer::~GzBuffer() {
  if (data_) munmap(data_, mapped_);
}

bool GzBuffer::resize(size_t n) {
  const size_t huge = size_t(2) << 20, page = 4096;
  const size_t want = n >= huge ? (n + huge - 1) / huge * huge : (std::max<size_t>(n, 1) + page - 1) / page * page;
  if (want > mapped_) {
    void *p = data_ ? mremap(data_, mapped_, want, MREMAP_MAYMOVE)
                    : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // Fewer, larger page faults: the buffer is written once from end to end.
    adviseHugePages(p, want);
    data_ = static_cast<unsigned char *>(p);
    mapped_ = want;
  }
  size_ = n;
  return true;
}

namespace {

// Inflates the members of in[0, n) into *out; false when libdeflate cannot
// read them all whole within limit bytes of output.
bool inflateMembers(const unsigned char *in, size_t n, size_t cap, size_t limit, GzBuffer *out) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  if (!d || !out->resize(cap)) {
    if (d) libdeflate_free_decompressor(d);
    return false;
  }
  size_t inPos = 0, used = 0;
  bool ok = false;
  while (true) {
    size_t inUsed = 0, outUsed = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(d, in + inPos, n - inPos, out->data() + used,
                                                              out->size() - used, &inUsed, &outUsed);
    if (r == LIBDEFLATE_SUCCESS) {
      used += outUsed;
      inPos += inUsed;
      if (inPos == n) {
        ok = true;
        break;
      }
      continue;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || out->size() >= limit) break;
    // Room for the rest at the ratio seen so far, with a margin.
    const double ratio = inPos > 0 ? double(used) / double(inPos) : 4.0;
    const double want = double(used) + double(n - inPos) * ratio * 1.25 + double(GZB_BLOCK);
    const size_t grown = std::max(out->size() * 2, static_cast<size_t>(std::min(want, double(limit))));
    if (!out->resize(std::min(grown, limit))) break;
  }
  libdeflate_free_decompressor(d);
  return ok && out->resize(used);
}

// The places where the members of in[0, n) seem to start: the header our
// writer gives every member, found at the start and wherever else it occurs
// (compressed data can hold the same bytes; inflateRuns finds out).
// Members of GZB_BLOCK input bytes take far more than 256 bytes each, so a
// file with more places than that is not ours: none are listed.
std::vector<size_t> memberStarts(const unsigned char *in, size_t n) {
  std::vector<size_t> starts;
  if (n < sizeof kMemberHeader || std::memcmp(in, kMemberHeader, sizeof kMemberHeader) != 0) return starts;
  const size_t most = n / 256 + 2;
  starts.push_back(0);
  const unsigned char *p = in + 1, *end = in + n;
  while (end - p >= static_cast<ptrdiff_t>(sizeof kMemberHeader)) {
    p = static_cast<const unsigned char *>(std::memchr(p, kMemberHeader[0], static_cast<size_t>(end - p)));
    if (!p || end - p < static_cast<ptrdiff_t>(sizeof kMemberHeader)) break;
    if (std::memcmp(p, kMemberHeader, sizeof kMemberHeader) == 0) {
      if (starts.size() == most) return {};
      starts.push_back(static_cast<size_t>(p - in));
    }
    p++;
  }
  return starts;
}

// Files of several members written here, as runs from one start to the
// next with the place of each run's data in the stream (offset, one more
// than the runs: the last is the total) that its predecessors' size fields
// give. False when there are fewer than two runs, a run is too short to be
// a member or the sizes pass limit.
bool memberRuns(const unsigned char *in, size_t n, size_t limit, std::vector<size_t> *starts,
                std::vector<size_t> *offset) {
  *starts = memberStarts(in, n);
  const size_t runs = starts->size();
  if (runs < 2) return false;
  offset->assign(runs + 1, 0);
  for (size_t i = 0; i < runs; i++) {
    const size_t end = i + 1 < runs ? (*starts)[i + 1] : n;
    if (end - (*starts)[i] < 18) return false;  // header, an empty block, trailer
    (*offset)[i + 1] = (*offset)[i] + getLe32(in + end - 4);
    if ((*offset)[i + 1] > limit) return false;
  }
  return true;
}

// Each run that holds bytes before skip + len inflated on a thread of its
// own (those after are not needed, as when inflating member after member);
// the stream's bytes [skip, skip + len) land in dst: a run wholly inside
// them straight in its place, any other through a buffer of its own. Every
// run inflated must be exactly one whole member (all of its bytes used, its
// CRC and size checked by libdeflate) of the size its field says: then the
// members are the ones an inflate member after member meets, and the bytes
// the same. False (dst unspecified) when any run is not.
bool inflateRuns(const unsigned char *in, size_t n, const std::vector<size_t> &starts,
                 const std::vector<size_t> &offset, size_t skip, unsigned char *dst, size_t len) {
  const size_t runs = starts.size();
  int failed = 0;
#pragma omp parallel reduction(| : failed)
  {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d) failed = 1;
    std::vector<unsigned char> part;
#pragma omp for schedule(dynamic, 1)
    for (size_t i = 0; i < runs; i++) {
      if (!d || offset[i] >= skip + len) continue;
      const size_t end = i + 1 < runs ? starts[i + 1] : n, want = offset[i + 1] - offset[i];
      const bool inside = offset[i] >= skip && offset[i + 1] <= skip + len;
      if (!inside) part.resize(want);
      unsigned char *to = inside ? dst + (offset[i] - skip) : part.data();
      size_t inUsed = 0, outUsed = 0;
      const libdeflate_result r =
          libdeflate_gzip_decompress_ex(d, in + starts[i], end - starts[i], to, want, &inUsed, &outUsed);
      if (r != LIBDEFLATE_SUCCESS || inUsed != end - starts[i] || outUsed != want) {
        failed = 1;
        continue;
      }
      const size_t lo = std::max(offset[i], skip), hi = std::min(offset[i + 1], skip + len);
      if (!inside && lo < hi) std::memcpy(dst + (lo - skip), part.data() + (lo - offset[i]), hi - lo);
    }
    if (d) libdeflate_free_decompressor(d);
  }
  return !failed;
}

// The bytes of the regular gzip file path into *in (and its size into
// *size): false when it is not one, cannot be read or is larger than a
// stream inflated whole may be.
bool readCompressed(const char *path, GzBuffer *in, size_t *size) {
  // Only regular files are opened here: a pipe opened and closed would lose
  // its writer.
  struct stat pre;
  if (stat(path, &pre) != 0 || !S_ISREG(pre.st_mode)) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 18 && st.st_size <= GZB_WHOLE_MAX &&
            in->resize(static_cast<size_t>(st.st_size));
  const size_t n = ok ? static_cast<size_t>(st.st_size) : 0;
  for (size_t done = 0; ok && done < n;) {
    const ssize_t got = ::pread(fd, in->data() + done, n - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0;
    if (ok) done += static_cast<size_t>(got);
  }
  ::close(fd);
  *size = n;
  return ok && in->data()[0] == 0x1F && in->data()[1] == 0x8B;
}

// What the data of a compressed file of n bytes may expand to.
size_t wholeLimit(size_t n) {
  return static_cast<size_t>(std::min<int64_t>(GZB_WHOLE_MAX, znzMaxDataBytes(static_cast<int64_t>(n), true)));
}

// The data of in[0, n) inflated whole into *out, the buffer first cap bytes.
bool inflateWhole(const unsigned char *in, size_t n, size_t cap, GzBuffer *out) {
  const size_t limit = wholeLimit(n);
  // On more threads a series of members written here is inflated member by
  // member at once.
  std::vector<size_t> starts, offset;
  if (omp_get_max_threads() >= 2 && memberRuns(in, n, limit, &starts, &offset) && out->resize(offset.back()) &&
      inflateRuns(in, n, starts, offset, 0, out->data(), offset.back()))
    return true;
  return inflateMembers(in, n, std::min(cap, limit), limit, out);
}

}  // namespace

bool GZBinflateFile(const char *path, int64_t expected, GzBuffer *out) {
  out->resize(0);
  GzBuffer in;
  size_t n = 0;
  if (!readCompressed(path, &in, &n)) return false;
  // First guess: the caller's size, else the last member's size field, no
  // more than a generous ratio of the file (the buffer grows as it must).
  size_t cap;
  if (expected > 0) {
    cap = static_cast<size_t>(expected);
  } else {
    const size_t isize = getLe32(in.data() + n - 4);
    cap = std::min(std::max<size_t>(isize, 1), 16 * n + GZB_BLOCK);
  }
  if (inflateWhole(in.data(), n, cap, out)) return true;
  out->resize(0);
  return false;
}

namespace {

// The members of in[0, n) one after another until the stream's bytes
// [skip, skip + len) are in dst: a member that starts inside them is
// inflated straight into its place, one that holds their start or runs
// past their end through a buffer (grown as it must, within limit). False
// when a member cannot be read whole or the data end first.
bool inflateRangeInOrder(const unsigned char *in, size_t n, size_t skip, unsigned char *dst, size_t len,
                         size_t limit) {
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  if (!d) return false;
  GzBuffer part;
  size_t inPos = 0, off = 0;  // where the next member starts, in the file and in the stream
  bool ok = true;
  while (ok && off < skip + len && inPos < n) {
    size_t inUsed = 0, outUsed = 0;
    libdeflate_result r = LIBDEFLATE_INSUFFICIENT_SPACE;
    if (off >= skip)
      r = libdeflate_gzip_decompress_ex(d, in + inPos, n - inPos, dst + (off - skip), skip + len - off, &inUsed,
                                        &outUsed);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      // Mapped, not touched: a large first guess costs only what is written.
      const size_t room = off < limit ? limit - off : 0;
      for (size_t cap = std::min(std::max(GZB_BLOCK, skip + len - off), room);; cap = std::min(cap * 2, room)) {
        if (cap == 0 || !part.resize(cap)) break;
        r = libdeflate_gzip_decompress_ex(d, in + inPos, n - inPos, part.data(), cap, &inUsed, &outUsed);
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || cap == room) break;
      }
      const size_t lo = std::max(off, skip), hi = std::min(off + outUsed, skip + len);
      if (r == LIBDEFLATE_SUCCESS && lo < hi) std::memcpy(dst + (lo - skip), part.data() + (lo - off), hi - lo);
    }
    ok = r == LIBDEFLATE_SUCCESS;
    inPos += inUsed;
    off += outUsed;
  }
  libdeflate_free_decompressor(d);
  return ok && off >= skip + len;
}

}  // namespace

bool GZBinflateRange(const char *path, int64_t skip, void *dst, size_t len) {
  GzBuffer in;
  size_t n = 0;
  if (skip < 0 || !readCompressed(path, &in, &n)) return false;
  const size_t from = static_cast<size_t>(skip), limit = wholeLimit(n);
  if (from + len > limit) return false;
  unsigned char *to = static_cast<unsigned char *>(dst);
  std::vector<size_t> starts, offset;
  if (omp_get_max_threads() >= 2 && memberRuns(in.data(), n, limit, &starts, &offset) &&
      offset.back() >= from + len && inflateRuns(in.data(), n, starts, offset, from, to, len))
    return true;
  return inflateRangeInOrder(in.data(), n, from, to, len, limit);
}

namespace {

struct ReadCookie {
  GzBuffer data;
  int64_t pos = 0;
};

ssize_t cookieRead(void *c, char *buf, size_t n) {
  ReadCookie *r = static_cast<ReadCookie *>(c);
  if (r->pos >= static_cast<int64_t>(r->data.size())) return 0;
  const size_t take = std::min(n, r->data.size() - static_cast<size_t>(r->pos));
  std::memcpy(buf, r->data.data() + r->pos, take);
  r->pos += static_cast<int64_t>(take);
  return static_cast<ssize_t>(take);
}

// Any place from the start on, as zlib's reading streams allow; reads past
// the end deliver nothing.
int cookieReadSeek(void *c, off64_t *off, int whence) {
  ReadCookie *r = static_cast<ReadCookie *>(c);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : static_cast<int64_t>(r->data.size());
  int64_t to;
  if (__builtin_add_overflow(base, static_cast<int64_t>(*off), &to) || to < 0) return -1;
  r->pos = to;
  *off = to;
  return 0;
}

int cookieReadClose(void *c) {
  delete static_cast<ReadCookie *>(c);
  return 0;
}

}  // namespace

namespace {

// zlib's stream, with a buffer large enough to keep its calls few.
znzFile zlibStream(const char *path) {
  znzFile fp = znzopen(path, "rb", 1);
  if (fp && fp->zfptr) gzbuffer(fp->zfptr, 1 << 18);
  return fp;
}

}  // namespace

znzFile GZBopenRead(const char *path, int64_t expected) {
  ReadCookie *r = new ReadCookie;
  if (!GZBinflateFile(path, expected, &r->data)) {
    delete r;
    return zlibStream(path);
  }
  const cookie_io_functions_t io = {cookieRead, nullptr, cookieReadSeek, cookieReadClose};
  FILE *fp = fopencookie(r, "rb", io);
  if (!fp) {
    delete r;
    return zlibStream(path);
  }
  // Reads are served through the stream's buffer: one that stays in cache.
  setvbuf(fp, nullptr, _IOFBF, size_t(1) << 18);
  return plainZnz(fp);
}
