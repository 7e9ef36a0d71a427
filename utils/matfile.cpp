// MATLAB level-4 and level-5 matrix files.
#include "matfile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bfileio.h"
#include "diag.h"
#include "fio.h"
#include "log.h"

namespace {

// Level-5 data types and array classes.
enum {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miMATRIX = 14,
  miCOMPRESSED = 15
};
enum { mxDOUBLE_CLASS = 6, mxUINT32_CLASS = 13 };
const uint32_t kComplexFlag = 0x800;
const int kLevel5Header = 128;

// How the elements of a part are stored.
enum Kind { kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kFloat32, kFloat64, kNone };

int kindBytes(Kind k) {
  switch (k) {
  case kInt8:
  case kUInt8:
    return 1;
  case kInt16:
  case kUInt16:
    return 2;
  case kFloat64:
    return 8;
  default:
    return 4;
  }
}

Kind kindOfDataType(uint32_t type) {
  switch (type) {
  case miINT8:
    return kInt8;
  case miUINT8:
    return kUInt8;
  case miINT16:
    return kInt16;
  case miUINT16:
    return kUInt16;
  case miINT32:
    return kInt32;
  case miUINT32:
    return kUInt32;
  case miSINGLE:
    return kFloat32;
  case miDOUBLE:
    return kFloat64;
  default:
    return kNone;
  }
}

// The precision digit of a level-4 type word.
Kind kindOfPrecision(int p) {
  // The digit is the index: type 1050 has digit 5 and holds unsigned bytes, type 0 holds doubles.
  static const Kind kinds[] = {kFloat64, kFloat32, kInt32, kInt16, kUInt16, kUInt8};
  return p >= 0 && p <= 5 ? kinds[p] : kNone;
}

// Reads a T at any address: the bytes are gathered one by one, last first when swap is set, and
// memcpy turns them into a value without an aligned or type-punned access. On a little-endian host
// the bytes 00 00 03 E8 with swap give 1000.
template <typename T> T load(const unsigned char *p, bool swap) {
  unsigned char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); i++)
    b[i] = p[swap ? sizeof(T) - 1 - i : i];
  T v;
  std::memcpy(&v, b, sizeof(T));
  return v;
}

// Widens one stored element to double, which holds each of these kinds exactly. The default branch
// reads eight bytes, so kNone must not get here.
double valueOf(const unsigned char *p, Kind k, bool swap) {
  switch (k) {
  case kInt8:
    return static_cast<signed char>(*p);
  case kUInt8:
    return *p;
  case kInt16:
    return load<int16_t>(p, swap);
  case kUInt16:
    return load<uint16_t>(p, swap);
  case kInt32:
    return load<int32_t>(p, swap);
  case kUInt32:
    return load<uint32_t>(p, swap);
  case kFloat32:
    return load<float>(p, swap);
  default:
    return load<double>(p, swap);
  }
}

bool detailed() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }

// Reports the type and returns a null that converts to any pointer, so a parser can refuse a file
// in one return statement.
std::nullptr_t unsupportedType(long type) {
  ErrorReport(ERROR_NOT_SUPPORTED, "unsupported matlab format %ld (%s)\n", type, "unknown");
  return nullptr;
}

// One part (real or imaginary) of the values, column after column.
struct Values {
  const unsigned char *data = nullptr;
  Kind kind = kNone;
};

// The first matrix of a file: its header, name and values. store holds the
// bytes the values point into.
struct Parsed {
  MATFILE mf{};
  std::string name;
  bool swap = false;
  bool compressed = false;
  // Must not be resized once re and im are set, or their pointers dangle.
  std::vector<unsigned char> store;
  Values re, im;
  int64_t realOffset = 0; // file offset of the real values (uncompressed files)
};

// Gives -1 for a pipe or other non-regular file. Both parsers then refuse the stream, since a size
// of -1 leaves no room for a header or a name.
int64_t streamSize(FILE *fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

// Reads n bytes from fp into the end of out; false on a short read.
bool readInto(FILE *fp, size_t n, std::vector<unsigned char> *out) {
  const size_t at = out->size();
  out->resize(at + n);
  return n == 0 || std::fread(out->data() + at, 1, n, fp) == n;
}

// Values of rows x cols elements of kind k (twice for a complex matrix)
// must lie within `avail` bytes.
bool valuesFit(int32_t rows, int32_t cols, Kind k, int parts, int64_t avail) {
  if (rows < 0 || cols < 0 || avail < 0)
    return false;
  // Two 31-bit counts fit 64 bits; the element size is divided out of the
  // bytes left, so nothing overflows.
  const int64_t elements = int64_t(rows) * cols;
  // A complex 3 x 4 matrix of doubles has 12 elements of 16 bytes, so avail must be at least 192.
  const int64_t each = int64_t(kindBytes(k)) * parts;
  return elements <= avail / each;
}

// ---------------------------------------------------------------- level 4

Parsed *parseLevel4(FILE *fp, int64_t size, Parsed *p) {
  unsigned char h[20];
  const size_t got = std::fread(h, 1, sizeof h, fp);
  if (got < sizeof h) {
    ErrorReport(ERROR_BAD_FILE_DATA, "%s: only read %d bytes of header\n", "matfile",
                static_cast<int>(got));
    return nullptr;
  }
  // The thousands digit of the type word names the machine format: 0 for
  // little-endian IEEE (this host), 1 for big-endian IEEE.
  const int32_t asRead = load<int32_t>(h, false);
  DiagPrintf(DIAG_VERBOSE, "type = %ld\n", static_cast<long>(asRead));
  if (asRead >= 0 && asRead < 1000) {
    p->swap = false;
  } else {
    // 1000 stored big-endian reads as a negative number on this host and as 1000 once swapped. A
    // word outside both ranges is refused and reported as first read.
    const int32_t swapped = load<int32_t>(h, true);
    if (swapped < 1000 || swapped >= 2000)
      return unsupportedType(asRead);
    DiagPrintf(DIAG_VERBOSE, "mat file generated with different endian\n");
    p->swap = true;
  }
  MATFILE &mf = p->mf;
  mf.version = 4;
  mf.type = load<int32_t>(h, p->swap);
  mf.mrows = load<int32_t>(h + 4, p->swap);
  mf.ncols = load<int32_t>(h + 8, p->swap);
  mf.imagf = load<int32_t>(h + 12, p->swap);
  mf.namlen = load<int32_t>(h + 16, p->swap);
  DiagPrintf(DIAG_VERBOSE, "after swap, type = %ld\n", static_cast<long>(mf.type));
  DiagPrintf(DIAG_VERBOSE, "MatReadHeader: nitems = %d, namelen=%lld\n", 20, mf.namlen + 1LL);
  const int precision = mf.type % 1000 % 100 / 10;
  const Kind kind = kindOfPrecision(precision);
  if (kind == kNone)
    return unsupportedType(precision * 10L);
  // Bytes after the 20-byte header. The name and the values are each checked against this before
  // memory is allocated, so a false count in the header costs nothing.
  int64_t left = size - 20;
  if (mf.namlen < 0 || mf.namlen > left)
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: name of %d bytes does not fit the file\n",
                       mf.namlen),
           nullptr;
  std::vector<unsigned char> name;
  if (!readInto(fp, static_cast<size_t>(mf.namlen), &name)) {
    ErrorReport(ERROR_BAD_FILE_DATA, "%s: only read %d bytes of name (%ld specified)\n", "matfile",
                0, static_cast<long>(mf.namlen));
    return nullptr;
  }
  p->name.assign(name.begin(), name.end());
  p->name = p->name.c_str(); // up to its NUL
  left -= mf.namlen;
  // A name "x" stored with its NUL has length 2, so the values start at byte 22.
  p->realOffset = 20 + mf.namlen;
  const int parts = mf.imagf ? 2 : 1;
  if (!valuesFit(mf.mrows, mf.ncols, kind, parts, left))
    return ErrorReport(ERROR_BAD_FILE_DATA,
                       "matfile: a %d x %d matrix does not fit the %lld bytes left\n", mf.mrows,
                       mf.ncols, static_cast<long long>(left)),
           nullptr;
  const size_t partBytes = size_t(mf.mrows) * size_t(mf.ncols) * kindBytes(kind);
  p->store.clear();
  if (!readInto(fp, partBytes * parts, &p->store))
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: could not read the values\n"), nullptr;
  // An empty matrix has no values to point at.
  unsigned char *values = p->store.empty() ? nullptr : p->store.data();
  p->re = {values, kind};
  // The imaginary part follows the whole real part, so it starts partBytes in.
  if (mf.imagf)
    p->im = {values ? values + partBytes : nullptr, kind};
  return p;
}

// ---------------------------------------------------------------- level 5

// A data element's tag in a byte range, long or short (small) form.
struct Tag {
  uint32_t type = 0;
  uint32_t bytes = 0;
  const unsigned char *data = nullptr;
};

// Walks the data elements of one byte range. pos never passes size, so size - pos cannot wrap.
struct Cursor {
  const unsigned char *base;
  size_t size;
  bool swap;
  size_t pos = 0;

  // Fills t with the next element and moves past it. False means that fewer than eight bytes are
  // left or that the element claims more bytes than its form or the range can hold; pos then stays
  // where it was.
  bool next(Tag *t) {
    if (size - pos < 8)
      return false;
    const unsigned char *at = base + pos;
    const uint32_t w = load<uint32_t>(at, swap);
    // A long tag is expected to have a type below 65536, so nonzero upper bits mark the small
    // form: 0x00010001 is one byte of type 1 held in the tag itself.
    if (w >> 16) { // small element: byte count in the upper half, data in the tag
      t->type = w & 0xFFFF;
      t->bytes = w >> 16;
      if (t->bytes > 4)
        return false;
      t->data = at + 4;
      pos += 8;
      return true;
    }
    t->type = w;
    t->bytes = load<uint32_t>(at + 4, swap);
    if (t->bytes > size - pos - 8)
      return false;
    t->data = at + 8;
    // Elements are padded to eight bytes: 12 bytes of data move pos by 8 + 16. The last one may
    // lack its padding, and pos then stops at size.
    const size_t padded = (size_t(t->bytes) + 7) / 8 * 8;
    pos = padded > size - pos - 8 ? size : pos + 8 + padded;
    return true;
  }
};

// One part of the values from its tag.
Parsed *takeValues(const Tag &t, Parsed *p, Values *v) {
  // The stored type comes from the tag, not from the array class, so real and imaginary parts may
  // have different kinds.
  v->kind = kindOfDataType(t.type);
  if (v->kind == kNone)
    return unsupportedType(t.type);
  // mrows and ncols must already be set, so the dimensions have to be parsed before any values.
  if (!valuesFit(p->mf.mrows, p->mf.ncols, v->kind, 1, t.bytes))
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: %u bytes of values for a %d x %d matrix\n",
                       t.bytes, p->mf.mrows, p->mf.ncols),
           nullptr;
  v->data = t.data;
  return p;
}

// The body of a matrix element (after its tag): array flags, dimensions,
// name, real and imaginary values.
Parsed *parseMatrix(const unsigned char *body, size_t n, Parsed *p) {
  Cursor c{body, n, p->swap};
  Tag t;
  if (!c.next(&t) || t.bytes < 8)
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: bad array flags\n"), nullptr;
  const uint32_t flags = load<uint32_t>(t.data, p->swap);
  const uint32_t cls = flags & 0xFF;
  if (cls < mxDOUBLE_CLASS || cls > mxUINT32_CLASS)
    return ErrorReport(ERROR_NOT_SUPPORTED, "matfile: array class %u is not a numeric matrix\n",
                       cls),
           nullptr;
  p->mf.imagf = (flags & kComplexFlag) ? 1 : 0;
  if (!c.next(&t) || t.bytes < 8 || t.bytes % 4)
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: bad dimensions\n"), nullptr;
  if (t.bytes != 8)
    return ErrorReport(ERROR_NOT_SUPPORTED, "matfile: arrays of %u dimensions are not read\n",
                       t.bytes / 4),
           nullptr;
  p->mf.mrows = load<int32_t>(t.data, p->swap);
  p->mf.ncols = load<int32_t>(t.data + 4, p->swap);
  if (!c.next(&t))
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: bad array name\n"), nullptr;
  p->name.assign(reinterpret_cast<const char *>(t.data), t.bytes);
  p->name = p->name.c_str();
  // Here namlen counts no NUL, while for a level-4 file it is the stored length as read.
  p->mf.namlen = static_cast<int32_t>(p->name.size());
  if (!c.next(&t))
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: the values are missing\n"), nullptr;
  p->mf.type = static_cast<int32_t>(t.type);
  if (!takeValues(t, p, &p->re))
    return nullptr;
  if (p->mf.imagf) {
    if (!c.next(&t))
      return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: the imaginary values are missing\n"),
             nullptr;
    if (!takeValues(t, p, &p->im))
      return nullptr;
  }
  DiagPrintf(DIAG_VERBOSE, "MATFILE5: %ld x %ld, type %ld, imagf %d, name '%s'\n",
             static_cast<long>(p->mf.mrows), static_cast<long>(p->mf.ncols),
             static_cast<long>(p->mf.type), p->mf.imagf, p->name.c_str());
  return p;
}

// Inflates a compressed element into out: exactly the matrix element it
// holds (tag and body). The output grows with what the stream delivers, so
// a size claimed inside it allocates nothing by itself.
bool inflateElement(const unsigned char *in, size_t n, bool swap, std::vector<unsigned char> *out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    return false;
  zs.next_in = const_cast<unsigned char *>(in);
  zs.avail_in = static_cast<uInt>(n);
  // At first only the 8-byte tag is wanted. Its byte count then sets want: a count of 200000 gives
  // 200008, and out grows from 65536 to 131072 and then to 200008.
  size_t want = 8, have = 0;
  bool known = false, ok = false;
  int rc = Z_OK;
  out->assign(64 * 1024, 0);
  for (;;) {
    if (have == out->size())
      out->resize(std::min(want, 2 * out->size()));
    // Output stops exactly at want, so data after the matrix in the stream is not inflated.
    const size_t room = std::min(out->size(), want) - have;
    zs.next_out = out->data() + have;
    // avail_out is a 32-bit uInt, so one call is offered at most 1 GiB.
    zs.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
    rc = inflate(&zs, Z_NO_FLUSH);
    have = zs.next_out - out->data();
    if (!known && have >= 8) {
      if (load<uint32_t>(out->data(), swap) != miMATRIX)
        break;
      want = 8 + size_t(load<uint32_t>(out->data() + 4, swap));
      known = true;
    }
    if (known && have >= want) {
      ok = true;
      break;
    }
    if (rc != Z_OK)
      break;
  }
  inflateEnd(&zs);
  // Drops the unused tail, so on success the size is exactly the tag plus the body.
  out->resize(have);
  if (!ok) {
    std::printf("ERROR: in uncompressing\n");
    if (known || have < 8)
      ErrorReport(ERROR_BAD_FILE_DATA, "matfile: the compressed element could not be inflated (%s)",
                  rc == Z_STREAM_END ? "it ends early" : zError(rc == Z_OK ? Z_BUF_ERROR : rc));
    else
      ErrorReport(ERROR_BAD_FILE_DATA, "matfile: the compressed element holds no matrix");
  }
  return ok;
}

// Reads the 128-byte header together with the first element's tag, then loads that element whole
// and parses it from memory. Later elements of the file are not looked at.
Parsed *parseLevel5(FILE *fp, int64_t size, Parsed *p) {
  unsigned char h[kLevel5Header + 8];
  if (size < int64_t(sizeof h) || std::fread(h, 1, sizeof h, fp) != sizeof h) {
    ErrorReport(ERROR_BAD_FILE_DATA, "%s: encountered error while reading Matfile\n", "matfile");
    return nullptr;
  }
  p->mf.version = 5;
  p->mf.endian = static_cast<char>(h[126]);
  // An 'I' in byte 126 means that the file has this host's byte order; any other value turns
  // swapping on.
  p->swap = p->mf.endian != 'I';
  const uint32_t type = load<uint32_t>(h + kLevel5Header, p->swap);
  const uint32_t bytes = load<uint32_t>(h + kLevel5Header + 4, p->swap);
  if (type != miMATRIX && type != miCOMPRESSED) {
    std::printf("WARNING: matlab elment type is %d, which is not a matrix.\n", int(type));
    std::fflush(stdout);
    return ErrorReport(ERROR_NOT_SUPPORTED, "matfile: the first element is not a matrix\n"),
           nullptr;
  }
  if (bytes > size - int64_t(sizeof h))
    return ErrorReport(ERROR_BAD_FILE_DATA,
                       "matfile: an element of %u bytes does not fit the file\n", bytes),
           nullptr;
  std::vector<unsigned char> element;
  if (!readInto(fp, bytes, &element))
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: could not read the first element\n"), nullptr;
  if (type == miCOMPRESSED) {
    p->compressed = true;
    if (!inflateElement(element.data(), element.size(), p->swap, &p->store))
      return nullptr;
    if (!parseMatrix(p->store.data() + 8, p->store.size() - 8, p))
      return nullptr;
    return p;
  }
  // The bytes move into the store before parsing because the value pointers must refer to memory
  // that lives as long as p.
  p->store.swap(element);
  if (!parseMatrix(p->store.data(), p->store.size(), p))
    return nullptr;
  // With a one-letter name in a small element, the flags take 16 bytes, the dimensions 16, the
  // name 8 and a long values tag 8, so the values start at 136 + 48 = 184.
  p->realOffset = int64_t(sizeof h) + (p->re.data - p->store.data());
  return p;
}

// The first matrix of an open file (at its start).
Parsed *parseFile(FILE *fp, Parsed *p) {
  const int64_t size = streamSize(fp);
  unsigned char first[4];
  if (std::fread(first, 1, 4, fp) != 4) {
    ErrorReport(ERROR_BAD_FILE_DATA, "%s: could not detect the version of the Matfile\n",
                "matfile");
    return nullptr;
  }
  std::rewind(fp);
  // A level-4 type word is below 2000, so at least two of its four bytes are zero in either byte
  // order. Four nonzero bytes, as text has, are therefore taken as the start of a level-5 header.
  const bool level5 = first[0] && first[1] && first[2] && first[3];
  return level5 ? parseLevel5(fp, size, p) : parseLevel4(fp, size, p);
}

char *newText(const std::string &s) {
  char *t = static_cast<char *>(std::malloc(s.size() + 1));
  if (!t)
    ErrorExit(ERROR_OUT_OF_MEMORY, "matReadHeader: couldn't allocate %d bytes for name",
              static_cast<int>(s.size() + 1));
  std::memcpy(t, s.c_str(), s.size() + 1);
  return t;
}

} // namespace

MATRIX *MatlabRead(const char *fname) {
  if (Gdiag_no > 0)
    std::printf("Using MatlabRead2()\n");
  return MatlabRead2(fname);
}

// Returns a new matrix that the caller frees with MatrixFree, or null. A file that cannot be
// opened gives null without a message, while parse errors are reported through ErrorReport.
MATRIX *MatlabRead2(const char *fname) {
  if (detailed())
    DiagPrintf(DIAG_DETAIL, "MatlabRead: opening file %s\n", fname);
  FilePtr fp(std::fopen(fname, "rb"));
  if (!fp) {
    // A leftover errno would be printed by the next ErrorPrintf as if it belonged to that error.
    errno = 0;
    return nullptr;
  }
  if (detailed())
    DiagPrintf(DIAG_DETAIL, "MatlabRead: reading header\n");
  Parsed p;
  if (!parseFile(fp.get(), &p))
    return nullptr;
  const MATFILE &mf = p.mf;
  if (detailed())
    DiagPrintf(DIAG_DETAIL, "MatlabRead: allocating real matrix (r=%d,c=%d)\n", mf.mrows, mf.ncols);
  // A matrix without values has nothing to give, and one of its sizes may
  // still be huge.
  if (int64_t(mf.mrows) * mf.ncols == 0)
    return ErrorReport(ERROR_BAD_FILE_DATA, "matfile: the %d x %d matrix %s has no values\n",
                       mf.mrows, mf.ncols, p.name.c_str()),
           nullptr;
  MATRIX *m = MatrixAlloc(mf.mrows, mf.ncols, mf.imagf ? MATRIX_TYPE_COMPLEX : MATRIX_TYPE_REAL);
  if (!m) {
    ErrorReport(ERROR_BAD_FILE_DATA, "could not allocate %d x %d matrix\n", mf.mrows, mf.ncols);
    return nullptr;
  }
  if (detailed())
    DiagPrintf(DIAG_DETAIL, "MatlabRead: done real mtx alloc\n");
  const int reBytes = kindBytes(p.re.kind), imBytes = mf.imagf ? kindBytes(p.im.kind) : 0;
  for (int c = 0; c < mf.ncols; c++)
    for (int r = 0; r < mf.mrows; r++) {
      // The file runs down the columns: with 3 rows, r = 1 and c = 2 give value 7. The product is
      // 64-bit because large shapes can pass the int range.
      const int64_t k = r + int64_t(c) * mf.mrows;
      const float re = static_cast<float>(valueOf(p.re.data + k * reBytes, p.re.kind, p.swap));
      if (mf.imagf) {
        // rptr counts from 1 and a complex element takes two floats, so column 0 goes to slots 2
        // and 3.
        m->rptr[r + 1][2 * (c + 1)] = re;
        m->rptr[r + 1][2 * (c + 1) + 1] =
            static_cast<float>(valueOf(p.im.data + k * imBytes, p.im.kind, p.swap));
      } else {
        m->rptr[r + 1][c + 1] = re;
      }
    }
  if (detailed())
    DiagPrintf(DIAG_DETAIL, "MatlabRead: done\n");
  return m;
}

// Leaves fp at the first real value and returns the name for the caller to free. The values are
// read and checked on the way, so bad ones also make this fail. A compressed file gives null with
// *compressed set to 1 and fp already closed; on a parse error fp stays open and *mf and
// *compressed are untouched.
char *MatReadHeader(FILE *fp, MATFILE *mf, int *compressed) {
  if (detailed())
    DiagPrintf(DIAG_VERBOSE, "MatReadHeader: fp=%lx, mf=%lx\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fp)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mf)));
  Parsed p;
  if (!parseFile(fp, &p))
    return nullptr;
  *mf = p.mf;
  if (p.compressed) {
    if (compressed)
      *compressed = 1;
    std::fclose(fp);
    return nullptr;
  }
  if (compressed)
    *compressed = 0;
  fseeko(fp, p.realOffset, SEEK_SET);
  return newText(p.name);
}

// The counterpart for compressed files: hands out the inflated element, tag included, in a malloc
// block the caller frees. An uncompressed file is refused with *mf untouched. Unlike
// MatReadHeader, this does not close fp.
char *znzMatReadHeader(FILE *fp, MATFILE *mf, char **inflated) {
  Parsed p;
  if (!parseFile(fp, &p))
    return nullptr;
  if (!p.compressed) {
    ErrorReport(ERROR_BAD_FILE_DATA, "Encountered error while reading Matfile\n");
    return nullptr;
  }
  *mf = p.mf;
  // The store dies with p, so the caller gets its own copy. Asking for at least 1 byte means that
  // a null from malloc can only be a failure.
  if (inflated) {
    *inflated = static_cast<char *>(std::malloc(p.store.size() ? p.store.size() : 1));
    if (!*inflated)
      ErrorExit(ERROR_OUT_OF_MEMORY, "znzMatReadHeader: out of memory");
    std::memcpy(*inflated, p.store.data(), p.store.size());
  }
  return newText(p.name);
}

namespace {

// The elements of a real matrix, row after row.
std::vector<float> elementsOf(const MATRIX *m) {
  std::vector<float> data(size_t(m->rows) * size_t(m->cols));
  for (int r = 0; r < m->rows; r++)
    for (int c = 0; c < m->cols; c++)
      data[size_t(r) * m->cols + c] = m->rptr[r + 1][c + 1];
  return data;
}

bool refusedComplex(const MATRIX *m, const char *fname) {
  if (m->type != MATRIX_TYPE_COMPLEX)
    return false;
  ErrorReport(ERROR_BAD_ARGUMENT, "MatlabWrite(%s): complex matrices are not written", fname);
  return true;
}

// A level-4 file of doubles on an open stream: 0, -2 when the header or a
// value, -3 when the name cannot be written.
int writeLevel4(FILE *fp, const float *data, int rows, int cols, const char *varname) {
  // Type 0 is read back by parseLevel4 as unswapped doubles. The name length counts the NUL, which
  // is written too.
  const int32_t head[5] = {0, rows, cols, 0, static_cast<int32_t>(std::strlen(varname) + 1)};
  if (std::fwrite(head, sizeof head, 1, fp) != 1)
    return -2;
  if (std::fwrite(varname, 1, head[4], fp) != static_cast<size_t>(head[4]))
    return -3;
  // Turns rows into columns: of a 2 x 3 matrix, column 1 collects data[1] and data[4].
  std::vector<double> column(rows > 0 ? rows : 0);
  for (int c = 0; c < cols; c++) {
    for (int r = 0; r < rows; r++)
      column[r] = data[size_t(r) * cols + c];
    if (rows > 0 && std::fwrite(column.data(), sizeof(double), rows, fp) != size_t(rows))
      return -2;
  }
  return 0;
}

} // namespace

int MatlabWrite(MATRIX *m, const char *fname, const char *varname) {
  if (refusedComplex(m, fname))
    return ERROR_BAD_ARGUMENT;
  // The temporary vector lives until the end of this statement, which covers the whole write.
  return MatFileWrite(fname, elementsOf(m).data(), m->rows, m->cols, varname);
}

// Opening with "wb" empties the file at once, so a later failure leaves it incomplete. Returns 0,
// -1 when it cannot be opened, or the codes of writeLevel4.
int MatlabWriteInPlace(MATRIX *m, const char *fname, const char *varname) {
  if (refusedComplex(m, fname))
    return ERROR_BAD_ARGUMENT;
  FILE *fp = std::fopen(fname, "wb");
  if (!fp) {
    errno = 0;
    return -1;
  }
  const std::vector<float> data = elementsOf(m);
  const int rc = writeLevel4(fp, data.data(), m->rows, m->cols, varname ? varname : "matrix");
  // Buffered data may fail only at the close; an earlier code from writeLevel4 takes precedence.
  if (fio_CloseWritten(fp) != 0)
    return rc ? rc : -2;
  return rc;
}

int MatFileWrite(const char *fname, const float *data, int rows, int cols, const char *varname) {
  FioFile out(fname, "wb");
  if (!out.ok())
    return -1;
  const int rc = writeLevel4(out.fp(), data, rows, cols, varname ? varname : "matrix");
  if (rc) {
    out.abort();
    return rc;
  }
  return out.close() == 0 ? 0 : -2;
}
