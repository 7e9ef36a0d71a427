// SGI image files over unbuffered descriptors.
#include "rgb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fio.h"

namespace {

const int kHeaderBytes = 512;
// Header bytes taken from a file opened for reading.
const int kHeaderReadBytes = 176;

// The high byte of type gives the storage and the low byte the bytes per value: 0x0101 is
// run-length with one byte, 0x0002 verbatim with two.
bool isRle(const RGB_IMAGE *I) { return (I->type & 0xFF00) == 0x0100; }
bool isVerbatim(const RGB_IMAGE *I) { return (I->type & 0xFF00) == 0; }
int bytesPerValue(const RGB_IMAGE *I) { return I->type & 0x00FF; }
int64_t tableEntries(const RGB_IMAGE *I) { return int64_t(I->ysize) * I->zsize; }

// Removes the temporary output of a handle that is being given up.
void dropOutput(RGB_IMAGE *I) {
  // Clearing both pointers makes a second call do nothing and keeps freeHandle from freeing them
  // again.
  if (I && I->out_tmp) {
    fio_OutputAbort(I->out_tmp, I->out_final);
    std::free(I->out_tmp);
    std::free(I->out_final);
    I->out_tmp = I->out_final = nullptr;
  }
}

// Reports through i_errhdlr after giving up the handle's output.
[[noreturn]] void fail(RGB_IMAGE *I, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(RGB_IMAGE *I, const char *fmt, ...) {
  dropOutput(I);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s" so that a percent sign in it, say from a file name, is not
  // read as a format. i_errhdlr ends the process.
  i_errhdlr("%s", text);
}

// A read failure: the message into *why, false (or null) for the caller to
// return.
bool refuse(std::string *why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool refuse(std::string *why, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  *why = text;
  // The constant false lets bool functions report and return in one statement; getrow_checked uses
  // a comma expression to return its own code instead.
  return false;
}

uint16_t get16(const unsigned char *p, bool big) {
  return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
uint32_t get32(const unsigned char *p, bool big) {
  // Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
  // 24 as an int would reach the sign bit.
  return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
             : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
void put16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char *p, uint32_t v) {
  for (int k = 0; k < 4; k++)
    p[k] = static_cast<unsigned char>(v >> (24 - 8 * k));
}

// The 512 header bytes of a file being written (big-endian).
void headerBytes(const RGB_IMAGE *I, unsigned char *h) {
  // Zeroing first defines the gaps between fields, including byte 103, which ends the name copied
  // to bytes 24 to 102.
  std::memset(h, 0, kHeaderBytes);
  put16(h, static_cast<uint16_t>(I->magic));
  h[2] = static_cast<unsigned char>(I->type >> 8);
  h[3] = static_cast<unsigned char>(I->type);
  put16(h + 4, I->dim);
  put16(h + 6, I->xsize);
  put16(h + 8, I->ysize);
  put16(h + 10, I->zsize);
  put32(h + 12, I->pixmin);
  put32(h + 16, I->pixmax);
  std::memcpy(h + 24, I->name, 79);
  put32(h + 104, I->colormap);
}

// Index of row y of channel z in the run-length tables.
int64_t tableIndex(const RGB_IMAGE *I, unsigned y, unsigned z) {
  // Channels follow one another, each with ysize rows: with ysize 100, row 5 of channel 2 is entry
  // 205. A dim outside 1 to 3 gives -1, which callers must test before indexing.
  switch (I->dim) {
  case 1:
    return 0;
  case 2:
    return y;
  case 3:
    return y + int64_t(z) * I->ysize;
  default:
    return -1;
  }
}

bool allocTables(RGB_IMAGE *I) {
  const int64_t n = tableEntries(I);
  // At least one entry is requested, since calloc of zero elements may return null and would look
  // like a failed allocation.
  I->rowstart = static_cast<uint32_t *>(std::calloc(n ? n : 1, sizeof(uint32_t)));
  I->rowsize = static_cast<int32_t *>(std::calloc(n ? n : 1, sizeof(int32_t)));
  // If just one table was allocated it stays in the handle, where freeHandle releases it.
  return I->rowstart && I->rowsize;
}

// The common end of opening: buffers, descriptor and position.
bool finishOpen(RGB_IMAGE *I, int fd, std::string *why) {
  I->stream_ptr = I->stream_base = nullptr;
  I->x = I->y = I->z = 0;
  I->cnt = 0;
  // ibufalloc sizes the buffer from xsize, so the dimensions must be set before this function is
  // called.
  I->tmpbuf = ibufalloc(I);
  if (!I->tmpbuf)
    return refuse(why, "iopen: error on tmpbuf alloc %d\n", I->xsize);
  I->fd = fd;
  // offset mirrors the descriptor's position; img_optseek compares against it to skip needless
  // seeks.
  I->offset = kHeaderBytes;
  lseek(fd, kHeaderBytes, SEEK_SET);
  return true;
}

void freeHandle(RGB_IMAGE *I);

// Reads the header (and run-length tables) of an open descriptor into I.
bool readHeader(RGB_IMAGE *I, int fd, std::string *why) {
  struct stat st;
  // A failed fstat leaves -1, which the table size check below refuses for run-length files.
  I->file_size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  // img_read works on the handle's descriptor and offset, so both are set before the first read.
  I->fd = fd;
  I->offset = 0;
  unsigned char h[kHeaderReadBytes];
  if (img_read(I, h, kHeaderReadBytes) != kHeaderReadBytes)
    return refuse(why, "iopen: error on read of image header\n");
  // The system writes big-endian files; on this little-endian host their
  // numbers are byte-reversed.
  const bool big = h[0] == 0x01 && h[1] == 0xDA;
  // Set when the file's byte order differs from the host's; the tables here and two-byte rows in
  // getrow_checked are swapped by it.
  I->swapped = big ? 1 : 0;
  I->magic = static_cast<int16_t>(get16(h, big));
  if (static_cast<uint16_t>(I->magic) != RGB_IMAGIC)
    return refuse(why, "iopen: bad magic in image file %x\n", static_cast<uint16_t>(I->magic));
  I->type = get16(h + 2, big);
  I->dim = get16(h + 4, big);
  I->xsize = get16(h + 6, big);
  I->ysize = get16(h + 8, big);
  I->zsize = get16(h + 10, big);
  I->pixmin = get32(h + 12, big);
  I->pixmax = get32(h + 16, big);
  std::memcpy(I->name, h + 24, sizeof I->name);
  // The name comes from the file and may fill its field, so the last byte is forced to zero.
  I->name[sizeof I->name - 1] = 0;
  I->colormap = get32(h + 104, big);
  I->flags = 1;
  if (isRle(I)) {
    // Each entry takes 8 bytes, 4 in each table. 256 rows of 3 channels make 768 entries, so the
    // file must hold at least 512 + 6144 = 6656 bytes.
    const int64_t n = tableEntries(I);
    // Both tables must be in the file before they are allocated.
    if (I->file_size < kHeaderBytes + 8 * n)
      return refuse(why, "iopen: error on read of rowstart\n");
    if (!allocTables(I))
      return refuse(why, "iopen: error on table alloc\n");
    I->rleend = static_cast<int32_t>(kHeaderBytes + 8 * n);
    // The header read stopped at byte 176; the tables begin at 512.
    img_optseek(I, kHeaderBytes);
    if (img_read(I, I->rowstart, 4 * n) != 4 * n)
      return refuse(why, "iopen: error on read of rowstart\n");
    if (img_read(I, I->rowsize, 4 * n) != 4 * n)
      return refuse(why, "iopen: error on read of rowsize\n");
    if (I->swapped) {
      cvtlongs(I->rowstart, 4 * n);
      cvtlongs(I->rowsize, 4 * n);
    }
  }
  return finishOpen(I, fd, why);
}

// A handle for reading; null with *why empty when the file cannot be
// opened, or with the message of a damaged header.
RGB_IMAGE *openForReading(int fd, const char *file, std::string *why) {
  // An empty message later tells the caller that the file could not be opened, so text left from
  // an earlier call must go.
  why->clear();
  RGB_IMAGE *I = static_cast<RGB_IMAGE *>(std::calloc(1, sizeof(RGB_IMAGE)));
  if (!I)
    i_errhdlr("iopen: error on image struct alloc\n");
  // A file name takes precedence over fd; without one the caller's descriptor is read.
  if (file) {
    fd = open(file, O_RDONLY);
    if (fd < 0) {
      std::free(I);
      errno = 0;
      return nullptr;
    }
  }
  if (readHeader(I, fd, why))
    return I;
  // A descriptor passed in by the caller stays open on failure; just the one opened here is
  // closed.
  if (file)
    close(fd);
  // The handle was zero-filled, so pointers that readHeader did not reach are null and can be
  // freed as they are.
  freeHandle(I);
  return nullptr;
}

RGB_IMAGE *openForWriting(int fd, const char *file, unsigned type, unsigned dim, unsigned xsize,
                          unsigned ysize, unsigned zsize) {
  // The header stores sizes in 16 bits; checking first keeps the casts below from cutting a size,
  // such as 65537 down to 1.
  if (xsize > 0xFFFF || ysize > 0xFFFF || zsize > 0xFFFF)
    i_errhdlr("iopen: image size %u x %u x %u does not fit the format\n", xsize, ysize, zsize);
  RGB_IMAGE *I = static_cast<RGB_IMAGE *>(std::calloc(1, sizeof(RGB_IMAGE)));
  if (!I)
    i_errhdlr("iopen: error on image struct alloc\n");
  if (file) {
    char tmp[FIO_OUTPUT_NAME_MAX];
    if (fio_OutputBegin(file, tmp, sizeof tmp) != 0)
      i_errhdlr("iopen: can't open output file %s\n", file);
    I->out_tmp = strdup(tmp);
    I->out_final = strdup(file);
    // Without O_CREAT this open needs the temporary file to exist already, so it must follow
    // fio_OutputBegin. A failed strdup is turned into the same error as a failed open.
    fd = I->out_tmp && I->out_final ? open(tmp, O_WRONLY | O_TRUNC) : -1;
    if (fd < 0)
      fail(I, "iopen: can't open output file %s\n", file);
  }
  I->fd = fd;
  I->type = static_cast<uint16_t>(type);
  I->magic = static_cast<int16_t>(RGB_IMAGIC);
  I->xsize = static_cast<uint16_t>(xsize);
  I->ysize = 1;
  I->zsize = 1;
  // The stored dim is reduced to what the sizes need: dim 3 with zsize 1 becomes 2, or 1 if ysize
  // is 1 as well. Sizes beyond the stored dim stay 1, whatever was passed.
  if (dim < 2) {
    I->dim = 1;
  } else {
    I->ysize = static_cast<uint16_t>(ysize);
    if (dim == 2 || zsize == 1) {
      I->dim = ysize == 1 ? 1 : 2;
    } else {
      I->zsize = static_cast<uint16_t>(zsize);
      I->dim = 3;
    }
  }
  // The range starts inverted, with a minimum above any 16-bit value, so the first row written
  // sets both ends.
  I->pixmin = 10000000;
  I->pixmax = 0;
  isetname(I, "no name");
  I->swapped = 0;
  unsigned char h[kHeaderBytes];
  headerBytes(I, h);
  I->offset = 0;
  // This header reserves the space and carries the starting range; iclose writes it again with the
  // final one.
  if (img_write(I, h, kHeaderBytes) != kHeaderBytes)
    fail(I, "iopen: error on write of image header\n");
  I->flags = 2;
  if (isRle(I)) {
    if (!allocTables(I))
      fail(I, "iopen: error on table alloc\n");
    // A size of -1 marks a row not yet written. img_setrowsize relies on it to tell a first write
    // from a rewrite.
    for (int64_t k = 0; k < tableEntries(I); k++)
      I->rowsize[k] = -1;
    // Encoded rows start behind the space for both tables, which iclose fills in.
    I->rleend = static_cast<int32_t>(kHeaderBytes + 8 * tableEntries(I));
  }
  std::string why;
  if (!finishOpen(I, fd, &why))
    fail(I, "%s", why.c_str());
  return I;
}

// Smallest and largest of n values into the handle's running range.
void noteRange(RGB_IMAGE *I, const uint16_t *v, int n) {
  for (int k = 0; k < n; k++) {
    if (v[k] < I->pixmin)
      I->pixmin = v[k];
    if (v[k] > I->pixmax)
      I->pixmax = v[k];
  }
}

// Releases memory alone: the descriptor must be closed and a temporary output committed or aborted
// beforehand.
void freeHandle(RGB_IMAGE *I) {
  std::free(I->tmpbuf);
  std::free(I->rowstart);
  std::free(I->rowsize);
  std::free(I->out_tmp);
  std::free(I->out_final);
  std::free(I);
}

// Table entries as big-endian bytes.
bool writeTable(RGB_IMAGE *I, const uint32_t *table) {
  const int64_t n = tableEntries(I);
  unsigned char buf[4096];
  // Entries go out in batches of up to 1024, which fill the 4096-byte buffer; the inner loop
  // advances k.
  for (int64_t k = 0; k < n;) {
    int m = 0;
    for (; m < 1024 && k < n; m++, k++)
      put32(buf + 4 * m, table[k]);
    if (img_write(I, buf, 4 * m) != 4 * m)
      return false;
  }
  return true;
}

} // namespace

// Ends the process with status 1, so callers need no path for its return.
void i_errhdlr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
  std::exit(1);
}

RGB_IMAGE *iopen(const char *file, const char *mode, unsigned type, unsigned dim, unsigned xsize,
                 unsigned ysize, unsigned zsize) {
  // The descriptor 0 matters just when file is null, because a name replaces it.
  return imgopen(0, file, mode, type, dim, xsize, ysize, zsize);
}

RGB_IMAGE *imgopen(int fd, const char *file, const char *mode, unsigned type, unsigned dim,
                   unsigned xsize, unsigned ysize, unsigned zsize) {
  // The first test keeps an empty mode from being read past its end; such a mode, like anything
  // not starting with 'w', opens for reading.
  if (!mode || (mode[0] && mode[1] == '+'))
    i_errhdlr("iopen: read/write mode not supported\n");
  if (mode[0] == 'w')
    return openForWriting(fd, file, type, dim, xsize, ysize, zsize);
  std::string why;
  RGB_IMAGE *I = openForReading(fd, file, &why);
  // A file that cannot be opened gives null to the caller, while a damaged header, which leaves a
  // message, ends the process.
  if (!I && !why.empty())
    i_errhdlr("%s", why.c_str());
  return I;
}

// Like iopen for reading, but a damaged header is reported through *why; failing to allocate the
// handle itself still ends the process.
RGB_IMAGE *iopen_checked(const char *file, std::string *why) {
  return openForReading(0, file, why);
}

uint16_t *ibufalloc(RGB_IMAGE *I) {
  // Room for the longest encoded row, with a few units to spare for short
  // rows.
  I->tmpbuf_bytes = (uint64_t(I->xsize) + I->xsize / 64 + 4) * 4;
  return static_cast<uint16_t *>(std::calloc(I->tmpbuf_bytes, 1));
}

void isetname(RGB_IMAGE *I, const char *name) {
  std::memset(I->name, 0, sizeof I->name);
  std::strncpy(I->name, name, 79);
}

void cvtshorts(void *buffer, int64_t nbytes) {
  unsigned char *p = static_cast<unsigned char *>(buffer);
  // Swaps whole pairs in place; an odd last byte is left alone.
  for (int64_t k = 0; k + 1 < nbytes; k += 2)
    std::swap(p[k], p[k + 1]);
}

void cvtlongs(void *buffer, int64_t nbytes) {
  unsigned char *p = static_cast<unsigned char *>(buffer);
  // Reverses whole groups of four bytes; up to three left over at the end stay as they are.
  for (int64_t k = 0; k + 3 < nbytes; k += 4) {
    std::swap(p[k], p[k + 3]);
    std::swap(p[k + 1], p[k + 2]);
  }
}

// The arguments are unsigned, so a negative row passed by a caller turns into a large number and
// counts as bad.
int img_badrow(RGB_IMAGE *I, unsigned y, unsigned z) { return y >= I->ysize || z >= I->zsize; }

uint32_t img_optseek(RGB_IMAGE *I, uint32_t offset) {
  // A failed seek records 0xFFFFFFFF as the position, which makes the next ordinary request seek
  // again. The return value is the requested offset even then.
  if (I->offset != offset) {
    I->offset = offset;
    if (lseek(I->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
      I->offset = 0xFFFFFFFFu;
  }
  return offset;
}

namespace {

// Seeks to row y of channel z; false with the message for a row beyond the
// file or an unknown layout.
bool seekRow(RGB_IMAGE *I, unsigned y, unsigned z, std::string *why) {
  if (img_badrow(I, y, z))
    return refuse(why, "img_seek: row number out of range\n");
  // The row is remembered in the handle because img_getrowsize looks up the size of the row last
  // sought.
  I->x = 0;
  I->y = static_cast<int>(y);
  I->z = static_cast<int>(z);
  const uint64_t b = bytesPerValue(I);
  if (isVerbatim(I)) {
    switch (I->dim) {
    case 1:
      img_optseek(I, kHeaderBytes);
      return true;
    case 2:
      // Rows are packed without padding: with one byte per value and xsize 100, row 2 starts at
      // 512 + 200 = 712.
      img_optseek(I, static_cast<uint32_t>(kHeaderBytes + b * I->xsize * y));
      return true;
    case 3:
      // Channels are stored whole, one after another. With two bytes, xsize 100 and ysize 50, row
      // 3 of channel 1 starts at 512 + 200 * 53 = 11112.
      img_optseek(
          I, static_cast<uint32_t>(kHeaderBytes + b * I->xsize * (y + uint64_t(z) * I->ysize)));
      return true;
    default:
      return refuse(why, "img_seek: weird dim\n");
    }
  }
  if (isRle(I)) {
    const int64_t k = tableIndex(I, y, z);
    if (k < 0)
      return refuse(why, "img_seek: weird dim\n");
    // The position comes from the table, so a writer must call img_setrowsize for the row before
    // seeking to it.
    img_optseek(I, I->rowstart[k]);
    return true;
  }
  return refuse(why, "img_seek: weird image type\n");
}

} // namespace

uint32_t img_seek(RGB_IMAGE *I, unsigned y, unsigned z) {
  std::string why;
  if (!seekRow(I, y, z, &why))
    fail(I, "%s", why.c_str());
  return I->offset;
}

int64_t img_read(RGB_IMAGE *I, void *buffer, int64_t count) {
  int64_t done = 0;
  // read may deliver less than asked, so the loop goes on until count is reached, retrying after a
  // signal and stopping at end of file or an error.
  while (done < count) {
    const ssize_t got = read(I->fd, static_cast<char *>(buffer) + done, count - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    done += got;
  }
  // After a short transfer the position is marked unknown, so the next img_optseek does a real
  // seek.
  I->offset = done == count ? I->offset + static_cast<uint32_t>(count) : 0xFFFFFFFFu;
  return done;
}

int64_t img_write(RGB_IMAGE *I, const void *buffer, int64_t count) {
  // Follows the same scheme as img_read: partial writes are continued, and a result below count
  // tells the caller of failure.
  int64_t done = 0;
  while (done < count) {
    const ssize_t put = write(I->fd, static_cast<const char *>(buffer) + done, count - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      break;
    done += put;
  }
  I->offset = done == count ? I->offset + static_cast<uint32_t>(count) : 0xFFFFFFFFu;
  return done;
}

int img_getrowsize(RGB_IMAGE *I) {
  if (!isRle(I))
    return -1;
  // Depends on seekRow having set y and z. The result -1 can mean a file that is not run-length,
  // an unknown dim or a row marked as unwritten.
  const int64_t k = tableIndex(I, static_cast<unsigned>(I->y), static_cast<unsigned>(I->z));
  return k < 0 ? -1 : I->rowsize[k];
}

void img_setrowsize(RGB_IMAGE *I, int n, unsigned y, unsigned z) {
  if (img_badrow(I, y, z))
    return;
  const int64_t k = tableIndex(I, y, z);
  if (k < 0)
    return;
  // A row goes to the end of the data even when it is rewritten, since its new length may differ;
  // the old bytes stay in the file and are counted in wasted. With rleend 6656 and n 40, the row
  // starts at 6656 and the next one at 6696.
  I->rowstart[k] = static_cast<uint32_t>(I->rleend);
  if (I->rowsize[k] != -1)
    I->wasted += I->rowsize[k];
  I->rowsize[k] = n;
  I->rleend += n;
}

namespace {

// Reads element k, not byte k, and takes 16-bit units in host order; swapping is left to the
// callers.
unsigned valueAt(const void *p, int width, int64_t k) {
  return width == 1 ? static_cast<const unsigned char *>(p)[k]
                    : static_cast<const uint16_t *>(p)[k];
}
void setValue(void *p, int width, int64_t k, unsigned v) {
  if (width == 1)
    static_cast<unsigned char *>(p)[k] = static_cast<unsigned char>(v);
  else
    static_cast<uint16_t *>(p)[k] = static_cast<uint16_t>(v);
}

} // namespace

int img_rle_compact(const void *in, int in_width, void *out, int out_width, int count) {
  if ((in_width != 1 && in_width != 2) || (out_width != 1 && out_width != 2)) {
    std::fprintf(stderr, "rle_compact: bad bpp: %d %d\n", in_width, out_width);
    return 0;
  }
  // Output is counted in units of out_width. The values 5 5 5 5 7 become 4 5 1 7 0: a run of four,
  // a run of one and the end mark, so 5 is returned.
  int units = 0;
  auto emit = [&](unsigned v) { setValue(out, out_width, units++, v); };
  int s = 0;
  while (s < count) {
    int p = s;
    bool found = false;
    // Looks for three equal values in a row; shorter repeats are kept among the literals, where a
    // separate run would save nothing.
    for (; p + 2 < count; p++)
      if (valueAt(in, in_width, p) == valueAt(in, in_width, p + 1) &&
          valueAt(in, in_width, p + 1) == valueAt(in, in_width, p + 2)) {
        found = true;
        break;
      }
    // With no run left, all but the last two values become literals and those two are coded as
    // runs. 1 2 3 4 gives 0x82 1 2, then 1 3, 1 4 and 0. With fewer than three left there are no
    // literals.
    if (!found)
      p = count - s >= 3 ? count - 2 : s;
    for (int a = s; a < p;) {
      // A count has seven bits, and packets are kept to 126: 300 literals go out as 126, 126 and
      // 48.
      const int n = p - a < 126 ? p - a : 126;
      emit(0x80 | n);
      for (int k = 0; k < n; k++)
        emit(valueAt(in, in_width, a + k));
      a += n;
    }
    const unsigned v = valueAt(in, in_width, p);
    int e = p + 1;
    while (e < count && valueAt(in, in_width, e) == v)
      e++;
    // Long runs are split the same way, with the value repeated after each count.
    for (int left = e - p; left > 0;) {
      const int n = left < 126 ? left : 126;
      emit(n);
      emit(v);
      left -= n;
    }
    // e is at least one past p, so each pass consumes input and the loop ends.
    s = e;
  }
  // The zero count ends the row for img_rle_expand and is included in the returned length.
  emit(0);
  return units;
}

int img_rle_expand(const void *in, int in_width, int64_t in_bytes, void *out, int out_width,
                   int out_count) {
  if ((in_width != 1 && in_width != 2) || (out_width != 1 && out_width != 2)) {
    std::fprintf(stderr, "rle_expand: bad bpp: %d %d\n", in_width, out_width);
    return 0;
  }
  // A trailing part of a unit is dropped, so reads stay within in_bytes.
  const int64_t units = in_bytes / in_width;
  int64_t k = 0;
  int n = 0;
  while (k < units) {
    const unsigned unit = valueAt(in, in_width, k++);
    // The low seven bits hold the count and the 0x80 bit marks literals: 0x83 is followed by three
    // values, 0x03 by one value to repeat three times.
    const int count = unit & 0x7F;
    if (!count)
      break;
    // Tested before anything of the packet is stored, so out receives at most out_count values.
    if (n + count > out_count)
      return -1;
    if (unit & 0x80) {
      // Input that ends inside a packet stops the copy, and the return value is then the smaller
      // number of values stored.
      for (int j = 0; j < count && k < units; j++)
        setValue(out, out_width, n++, valueAt(in, in_width, k++));
    } else if (k < units) {
      const unsigned v = valueAt(in, in_width, k++);
      for (int j = 0; j < count; j++)
        setValue(out, out_width, n++, v);
    }
  }
  return n;
}

int getrow_checked(RGB_IMAGE *I, uint16_t *buffer, unsigned y, unsigned z, std::string *why) {
  // Returns xsize on success, -1 for a handle not open for reading or a row without a stored size,
  // and -2 with a message in *why for other failures.
  if (!(I->flags & 1))
    return -1;
  // Coordinates beyond the image's dim are ignored, so a caller may pass any z for a 2-D image.
  if (I->dim < 3)
    z = 0;
  if (I->dim < 2)
    y = 0;
  const int bad = -2;
  if (!seekRow(I, y, z, why))
    return bad;
  const int b = bytesPerValue(I);
  const int64_t xsize = I->xsize;
  if (isVerbatim(I)) {
    if (b == 1) {
      // One-byte rows are read into tmpbuf first, because buffer takes 16-bit values and each byte
      // must be widened.
      unsigned char *bytes = reinterpret_cast<unsigned char *>(I->tmpbuf);
      if (img_read(I, bytes, xsize) != xsize)
        return refuse(why, "getrow: error on read of row\n"), bad;
      for (int64_t k = 0; k < xsize; k++)
        buffer[k] = bytes[k];
    } else if (b == 2) {
      // Two-byte rows go directly into the caller's buffer, which needs room for xsize values.
      if (img_read(I, buffer, 2 * xsize) != 2 * xsize)
        return refuse(why, "getrow: error on read of row\n"), bad;
      if (I->swapped)
        cvtshorts(buffer, 2 * xsize);
    } else {
      return refuse(why, "getrow: weird bpp\n"), bad;
    }
    return I->xsize;
  }
  if (!isRle(I))
    return refuse(why, "getrow: weird image type\n"), bad;
  if (b != 1 && b != 2)
    return refuse(why, "getrow: weird bpp\n"), bad;
  const int cnt = img_getrowsize(I);
  if (cnt == -1)
    return -1;
  // The size comes from the file's table, so it is held against the buffer's size before the read.
  if (cnt < 0 || static_cast<uint64_t>(cnt) > I->tmpbuf_bytes)
    return refuse(why, "getrow: run-length row of %d bytes does not fit the row buffer\n", cnt),
           bad;
  if (img_read(I, I->tmpbuf, cnt) != cnt)
    return refuse(why, "getrow: error on read of row\n"), bad;
  // Counts and values are both 16-bit units here, so the swap must come before expanding.
  if (b == 2 && I->swapped)
    cvtshorts(I->tmpbuf, cnt);
  if (img_rle_expand(I->tmpbuf, b, cnt, buffer, 2, I->xsize) < 0)
    return refuse(why, "getrow: run-length row holds more than %d values\n", I->xsize), bad;
  return I->xsize;
}

int getrow(RGB_IMAGE *I, uint16_t *buffer, unsigned y, unsigned z) {
  std::string why;
  const int n = getrow_checked(I, buffer, y, z, &why);
  // Ends the process on a damaged row; callers that must survive one use getrow_checked.
  if (n == -2)
    fail(I, "%s", why.c_str());
  return n;
}

int putrow(RGB_IMAGE *I, const uint16_t *buffer, unsigned y, unsigned z) {
  if (!(I->flags & 2))
    return -1;
  if (I->dim < 3)
    z = 0;
  if (I->dim < 2)
    y = 0;
  const int b = bytesPerValue(I);
  const int64_t xsize = I->xsize;
  if (isVerbatim(I)) {
    if (b == 1) {
      unsigned char *bytes = reinterpret_cast<unsigned char *>(I->tmpbuf);
      // One-byte files keep the low 8 bits of a value, and the range is taken from the result: 300
      // is stored and counted as 44.
      for (int64_t k = 0; k < xsize; k++)
        bytes[k] = static_cast<unsigned char>(buffer[k]);
      for (int64_t k = 0; k < xsize; k++) {
        if (bytes[k] < I->pixmin)
          I->pixmin = bytes[k];
        if (bytes[k] > I->pixmax)
          I->pixmax = bytes[k];
      }
      img_seek(I, y, z);
      if (img_write(I, bytes, xsize) != xsize)
        fail(I, "putrow: error on write of row\n");
    } else if (b == 2) {
      noteRange(I, buffer, I->xsize);
      unsigned char *bytes = reinterpret_cast<unsigned char *>(I->tmpbuf);
      // tmpbuf holds big-endian bytes for the file, so the caller's buffer stays unchanged.
      for (int64_t k = 0; k < xsize; k++)
        put16(bytes + 2 * k, buffer[k]);
      img_seek(I, y, z);
      if (img_write(I, bytes, 2 * xsize) != 2 * xsize)
        fail(I, "putrow: error on write of row\n");
    } else {
      fail(I, "putrow: weird bpp\n");
    }
    return I->xsize;
  }
  if (!isRle(I))
    fail(I, "putrow: weird image type\n");
  if (b != 1 && b != 2)
    fail(I, "putrow: weird bpp\n");
  noteRange(I, buffer, I->xsize);
  const int units = img_rle_compact(buffer, 2, I->tmpbuf, b, I->xsize);
  if (b == 2) {
    // Units go to the file big-endian.
    unsigned char *bytes = reinterpret_cast<unsigned char *>(I->tmpbuf);
    // Converts in place: each unit is read before its own two bytes are overwritten.
    for (int k = 0; k < units; k++)
      put16(bytes + 2 * k, I->tmpbuf[k]);
  }
  // Must come before img_seek, which takes the row's position from the table entry set here.
  img_setrowsize(I, units * b, y, z);
  img_seek(I, y, z);
  if (img_write(I, I->tmpbuf, int64_t(units) * b) != int64_t(units) * b)
    fail(I, "putrow: error on write of row\n");
  return I->xsize;
}

// putrow writes each row to the descriptor itself, so nothing is waiting to be written.
int iflush(RGB_IMAGE *) { return 0; }

int iclose(RGB_IMAGE *I) {
  if (iflush(I) != 0)
    I->flags |= 0x20;
  img_optseek(I, 0);
  if (I->flags & 2) {
    unsigned char h[kHeaderBytes];
    // Repeats the header from iopen, now with the final pixel range and any name set since.
    headerBytes(I, h);
    if (img_write(I, h, kHeaderBytes) != kHeaderBytes)
      fail(I, "iclose: error on write of image header\n");
    if (isRle(I)) {
      // The tables are written last because row positions and sizes are known just now: rowstart,
      // then rowsize, the order in which readHeader takes them.
      img_optseek(I, kHeaderBytes);
      if (!writeTable(I, I->rowstart))
        fail(I, "iclose: error on write of rowstart\n");
      // Sizes are written by their bit pattern, so a row that was not written appears as
      // 0xFFFFFFFF and reads back as -1.
      if (!writeTable(I, reinterpret_cast<const uint32_t *>(I->rowsize)))
        fail(I, "iclose: error on write of rowsize\n");
    }
  }
  const int rc = close(I->fd);
  if (rc != 0)
    fail(I, "iclose: error on close of file\n");
  int result = rc;
  if (I->out_tmp) {
    // The commit follows a successful close; earlier failures go through fail, which aborts the
    // temporary output. A failed commit is returned as -1 instead of ending the process.
    result = fio_OutputCommit(I->out_tmp, I->out_final) == 0 ? 0 : -1;
    std::free(I->out_tmp);
    I->out_tmp = nullptr;
  }
  // The handle is gone after this, whichever result is returned.
  freeHandle(I);
  return result;
}
