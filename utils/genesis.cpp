/*
 * Reads a series of numbered slice files, in one of three header kinds, into a 16-bit volume.
 * geRead serves all three public readers: it derives a name pattern from the given file, follows
 * the numbers both ways to find the run, takes sizes and geometry from the header of the run's
 * first file, and then loads the pixels. That first file need not be the one the caller named. The
 * kinds differ in their GeLayout tables and in a few tests on GeKind.
 */
#include "genesis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bfileio.h"
#include "log.h"
#include "utils.h"

namespace {

// layoutOf and readerName treat whatever is not Genesis or Ximg as Lx, so a new kind needs its own
// test in both.
enum class GeKind { Genesis, Lx, Ximg };

// Where a kind keeps its fields. Offsets of the image header block are
// relative to the image header; -1 marks a field the kind does not hold.
struct GeLayout {
  int widthAt, heightAt;     // absolute
  int fixedPixels;           // pixel data offset used (-1: from byte 4)
  int fixedImageHeader;      // image header offset used (-1: from byte 148)
  int thick, pixelX, pixelY; // relative to the image header
  int geometry;              // centre, normal and three corners: 15 floats
  // tr stands for a group: when it is -1, readGeHeader skips ti, te and flip too. echoes is tested
  // on its own.
  int tr, ti, te, echoes, flip;
};

// Both header offsets come from the file for this kind. If byte 148 holds 1000, the thickness is
// read at 1000 + 26 = 1026.
const GeLayout kGenesis = {8, 12, -1, -1, 26, 50, 54, 130, 194, 198, 202, 210, 254};
const GeLayout kXimg = {8, 12, 8432, 2308, 28, 52, 56, 136, 200, 198, 202, -1, 254};
// With the image header at 0, the relative offsets are absolute ones. Times and flip angle stay 0
// and the echo count stays 1.
const GeLayout kLx = {3236, 3240, 8432, 0, 2212, 2236, 2240, 2320, -1, -1, -1, -1, -1};

const GeLayout &layoutOf(GeKind kind) {
  return kind == GeKind::Genesis ? kGenesis : kind == GeKind::Ximg ? kXimg : kLx;
}

const char *readerName(GeKind kind) {
  return kind == GeKind::Genesis ? "genesisRead" : kind == GeKind::Ximg ? "ximgRead" : "gelxRead";
}

// Longest file name a series pattern may build.
const size_t kMaxName = 1023;

// Slice n of a series: prefix, the number (plain or zero-padded to three
// digits) and suffix. Kept apart rather than as a printf format, so that a
// '%' in a file name stays a character.
struct Pattern {
  std::string prefix, suffix;
  // Used as a yes or no: any non-zero value pads to three digits.
  int width = 0;
  const char *reader = "genesisRead";

  std::string text() const { return prefix + (width ? "%03d" : "%d") + suffix; }
  std::string name(long long n) const {
    char number[32];
    std::snprintf(number, sizeof number, width ? "%03lld" : "%lld", n);
    std::string s = prefix + number + suffix;
    if (s.size() > kMaxName) {
      std::fprintf(stderr, "%s: Truncation on line %d\n", reader, __LINE__);
      s.resize(kMaxName);
    }
    return s;
  }
  bool exists(long long n) const { return FileExists(name(n).c_str()) != 0; }
};

// What a file name says about its series.
struct SeriesName {
  long long number = 0;
  Pattern first;
  Pattern second; // Genesis ".MR" names only
  bool hasSecond = false;
};

// The leading digits of text as a number; false when there are none or the
// number is beyond an int.
bool leadingNumber(const std::string &text, long long *n) {
  size_t k = 0;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9')
    k++;
  // Nine digits is the limit because 999999999 fits in an int, while ten digits may not. On
  // failure the caller's number is left alone.
  if (k == 0 || k > 9)
    return false;
  *n = std::atoll(text.substr(0, k).c_str());
  return true;
}

// For "scan007.MR" the prefix is scan, the number 7 and the suffix .MR. The plain pattern then
// builds scan7.MR, so Genesis gets a second, padded one that builds scan007.MR; geRead chooses by
// what is on disk.
bool parseGenesisName(const std::string &base, GeKind kind, SeriesName *s) {
  if (base.compare(0, 2, "I.") == 0) {
    if (!leadingNumber(base.substr(2), &s->number))
      return false;
    s->first.prefix = "I.";
    s->first.width = 3;
    return true;
  }
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, ".MR") == 0) {
    size_t start = base.size() - 3;
    while (start > 0 && base[start - 1] >= '0' && base[start - 1] <= '9')
      start--;
    const std::string digits = base.substr(start, base.size() - 3 - start);
    if (digits.empty() || digits.size() > 9)
      return false;
    s->number = std::atoll(digits.c_str());
    s->first.prefix = base.substr(0, start);
    s->first.suffix = ".MR";
    if (kind == GeKind::Genesis) {
      s->second = s->first;
      s->second.width = 3;
      s->hasSecond = true;
    }
    return true;
  }
  return false;
}

// Accepts digits with exactly one e, one s and one i. "e12s3i45" gives prefix e12s3i and number
// 45, never padded.
bool parseLxName(const std::string &base, SeriesName *s) {
  int e = 0, se = 0, i = 0;
  for (char c : base) {
    if (c == 'e')
      e++;
    else if (c == 's')
      se++;
    else if (c == 'i')
      i++;
    else if (c < '0' || c > '9')
      return false;
  }
  if (e != 1 || se != 1 || i != 1)
    return false;
  const size_t at = base.find('i');
  if (!leadingNumber(base.substr(at + 1), &s->number))
    return false;
  s->first.prefix = base.substr(0, at) + "i";
  return true;
}

// The first and last number of a series around n, stepping by step.
struct Run {
  long long first, last;
  long long span() const { return last - first; }
};

// Extends from n both ways until a name is missing, so one gap ends the run. n itself is not
// tested: without neighbours the result is {n, n} even if that file is absent. Files 1 to 5 with n
// = 3 and step 2 give 1 to 5.
Run findRun(const Pattern &p, long long n, int step) {
  Run r{n, n};
  while (r.first - step >= 0 && p.exists(r.first - step))
    r.first -= step;
  while (r.last + step <= INT_MAX && p.exists(r.last + step))
    r.last += step;
  return r;
}

int64_t sizeOf(FILE *fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Big-endian fields of an open file, each read only when it lies wholly
// inside the file.
class BeFile {
public:
  explicit BeFile(FILE *fp) : fp_(fp), size_(sizeOf(fp)) {}
  int64_t size() const { return size_; }
  // Once set it stays set, so a caller can read many fields and ask once at the end. A read
  // refused as out of range gives 0.
  bool failed() const { return failed_; }

  // Joining the bytes by value makes the result independent of the host's byte order. The uint32_t
  // casts keep the shift out of the sign bit of an int.
  int32_t int32(int64_t at) {
    unsigned char b[4] = {0, 0, 0, 0};
    read(at, b, 4);
    return static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
                                (uint32_t(b[2]) << 8) | b[3]);
  }
  int16_t int16(int64_t at) {
    unsigned char b[2] = {0, 0};
    read(at, b, 2);
    return static_cast<int16_t>((b[0] << 8) | b[1]);
  }
  // The bits are copied rather than read through a pointer of another type. Bytes 3F 80 00 00 give
  // 1.0.
  float real(int64_t at) {
    const uint32_t bits = static_cast<uint32_t>(int32(at));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

private:
  void read(int64_t at, unsigned char *b, size_t n) {
    // Comparing at with size - n, not at + n with size, keeps a huge offset from overflowing the
    // sum. In a 100-byte file, 4 bytes can start at 96 at the latest.
    if (at < 0 || size_ < 0 || at > size_ - static_cast<int64_t>(n) ||
        std::fseek(fp_, static_cast<long>(at), SEEK_SET) != 0 || std::fread(b, 1, n, fp_) != n)
      failed_ = true;
  }
  FILE *fp_;
  int64_t size_;
  bool failed_ = false;
};

struct Vec3 {
  double r, a, s;
  Vec3 operator-(const Vec3 &o) const { return {r - o.r, a - o.a, s - o.s}; }
  Vec3 operator+(const Vec3 &o) const { return {r + o.r, a + o.a, s + o.s}; }
  Vec3 operator*(double k) const { return {r * k, a * k, s * k}; }
  double length() const { return std::sqrt(r * r + a * a + s * s); }
  bool finite() const { return std::isfinite(r) && std::isfinite(a) && std::isfinite(s); }
};

Vec3 readVec(BeFile *f, int64_t at) { return {f->real(at), f->real(at + 4), f->real(at + 8)}; }

// Everything the first file's header gives.
struct GeHeader {
  int width = 0, height = 0;
  int64_t pixels = 0; // pixel data offset of the first file
  float thick = 0, pixelX = 0, pixelY = 0;
  Vec3 normal{0, 0, 0}, topLeft{0, 0, 0}, topRight{0, 0, 0}, bottomRight{0, 0, 0};
  float tr = 0, ti = 0, te = 0;
  double flip = 0;
  int echoes = 1;
};

// Reads the header fields of the first file; false after a report when one
// of them lies beyond the end of the file.
bool readGeHeader(FILE *fp, GeKind kind, GeHeader *h) {
  const GeLayout &L = layoutOf(kind);
  BeFile f(fp);
  h->width = f.int32(L.widthAt);
  h->height = f.int32(L.heightAt);
  int64_t image = 0;
  // Lx has fixed offsets and skips bytes 4 and 148. Ximg reads them just to print them, yet a file
  // too short to hold them still fails.
  if (kind != GeKind::Lx) {
    const int32_t storedPixels = f.int32(4);
    if (kind == GeKind::Ximg)
      std::printf("XIMG: pixel data offset is %d, using offset %d\n", storedPixels, L.fixedPixels);
    h->pixels = L.fixedPixels >= 0 ? L.fixedPixels : storedPixels;
    const int32_t storedImage = f.int32(148);
    if (kind == GeKind::Ximg)
      std::printf("XIMG: image header offset is %d, using offset %d\n", storedImage,
                  L.fixedImageHeader);
    image = L.fixedImageHeader >= 0 ? L.fixedImageHeader : storedImage;
  } else {
    h->pixels = L.fixedPixels;
  }
  h->thick = f.real(image + L.thick);
  h->pixelX = f.real(image + L.pixelX);
  h->pixelY = f.real(image + L.pixelY);
  const int64_t g = image + L.geometry;
  // The 12 bytes of the centre are passed over, because setGeometry works out the centre of the
  // whole volume from the corners.
  h->normal = readVec(&f, g + 12);
  h->topLeft = readVec(&f, g + 24);
  h->topRight = readVec(&f, g + 36);
  h->bottomRight = readVec(&f, g + 48);
  if (L.tr >= 0) {
    h->tr = f.int32(image + L.tr) / 1000.0f;
    h->ti = f.int32(image + L.ti) / 1000.0f;
    h->te = f.int32(image + L.te) / 1000.0f;
    // Degrees to radians: 30 becomes about 0.5236.
    h->flip = f.int16(image + L.flip) * 2 * M_PI / 360;
  }
  if (L.echoes >= 0)
    h->echoes = f.int16(image + L.echoes);
  if (f.failed()) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "genesisRead(): could not read file");
    return false;
  }
  // The sizes are checked against the file before anything is allocated.
  const int64_t sliceBytes = int64_t(h->width) * h->height * 2;
  // Width and height are tested singly because two negative numbers give a positive product. A 256
  // x 256 image takes 131072 bytes, so with its pixels at 8432 the file needs at least 139504
  // bytes.
  if (h->width < 1 || h->height < 1 || h->pixels < 0 || h->pixels > f.size() - sliceBytes) {
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "genesisRead(): a %dx%d image at offset %lld does not fit in the file", h->width,
                h->height, static_cast<long long>(h->pixels));
    return false;
  }
  return true;
}

// Reads the pixels of one slice file into slice, frame of the volume.
bool readSliceFile(MRI *mri, GeKind kind, const std::string &name, int slice, int frame,
                   std::vector<short> *buffer) {
  FILE *fp = std::fopen(name.c_str(), "rb");
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "genesisRead(): error opening file %s", name.c_str());
    return false;
  }
  // Without a fixed offset each file's own byte 4 is used, so the pixels may start at different
  // places within a series.
  int64_t pixels = layoutOf(kind).fixedPixels;
  bool ok = true;
  if (pixels < 0) {
    BeFile f(fp);
    pixels = f.int32(4);
    ok = !f.failed() && pixels >= 0;
  }
  ok = ok && std::fseek(fp, static_cast<long>(pixels), SEEK_SET) == 0 &&
       std::fread(buffer->data(), sizeof(short), buffer->size(), fp) == buffer->size();
  std::fclose(fp);
  if (!ok) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "genesisRead(): error reading from file file %s",
                name.c_str());
    return false;
  }
  byteswapbufshort(buffer->data(), static_cast<long>(buffer->size() * sizeof(short)));
  const size_t width = static_cast<size_t>(mri->width);
  // The slices of one frame lie together: with 10 slices, slice 2 of frame 1 is entry 2 + 1 * 10 =
  // 12.
  unsigned char **rows = mri->rows[slice + frame * mri->depth];
  for (int r = 0; r < mri->height; r++)
    std::memcpy(rows[r], buffer->data() + r * width, width * sizeof(short));
  return true;
}

// Sets the geometry from the corner points and normal; false when they do
// not span a slice.
bool setGeometry(MRI *mri, GeKind kind, GeHeader h, int depth) {
  // The top edge gives the x axis and the right edge the y axis. h is a copy, so rewriting its
  // normal below does not reach the caller.
  const Vec3 column = h.topRight - h.topLeft;
  const Vec3 row = h.bottomRight - h.topRight;
  const double lc = column.length(), lr = row.length(), ln = h.normal.length();
  // Written as !(length > 0) so that NaN fails as well as zero; both would spoil the divisions
  // below.
  if (!(lc > 0) || !(lr > 0) || !(ln > 0) || !std::isfinite(lc) || !std::isfinite(lr) ||
      !std::isfinite(ln) || !h.topLeft.finite() || !h.bottomRight.finite() ||
      !std::isfinite(h.pixelX) || !std::isfinite(h.pixelY) || !std::isfinite(h.thick))
    return false;
  const Vec3 x = column * (1 / lc), y = row * (1 / lr);
  Vec3 z = h.normal * (1 / ln);
  if (kind != GeKind::Lx) {
    if (std::getenv("DORVELLA_SWAP")) {
      std::printf("WARNING - swapping normal direction!\n");
      z.a = -z.a;
    }
    h.normal = z;
  }
  mri->x_r = x.r, mri->x_a = x.a, mri->x_s = x.s;
  mri->y_r = y.r, mri->y_a = y.a, mri->y_s = y.s;
  mri->z_r = z.r, mri->z_a = z.a, mri->z_s = z.s;
  // The midpoint of two opposite corners is the centre of the first slice. Half the way to the
  // last slice is added along the normal: with a unit normal, 10 slices of size 5 move it by 5 * 9
  // / 2 = 22.5.
  const Vec3 c =
      (h.topLeft + h.bottomRight) * 0.5 + h.normal * (double(mri->zsize) * (depth - 1) / 2);
  mri->c_r = c.r, mri->c_a = c.a, mri->c_s = c.s;
  return true;
}

// Only odd or only even numbers (Genesis only); 0 uses every number.
int parityFromEnvironment() {
  // The presence of a variable counts, not its value, and GE_ODD wins when both are set.
  if (std::getenv("GE_ODD")) {
    std::printf("only using odd # GE files\n");
    return 1;
  }
  if (std::getenv("GE_EVEN")) {
    std::printf("only using even # GE files\n");
    return 2;
  }
  return 0;
}

MRI *geRead(const char *fname, int read_volume, GeKind kind) {
  if (kind == GeKind::Ximg)
    std::printf("XIMG: using XIMG header corrections\n");
  const int parity = kind == GeKind::Genesis ? parityFromEnvironment() : 0;
  if (!FileExists(fname)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "genesisRead(): error opening file %s", fname);
    return nullptr;
  }
  const std::string given(fname);
  const size_t slash = given.rfind('/');
  // The slash stays with dir, so dir + prefix is a full path again. The parsers see the base name
  // alone, whatever the directories are called.
  const std::string dir = slash == std::string::npos ? "" : given.substr(0, slash + 1);
  const std::string base = given.substr(dir.size());
  SeriesName s;
  const bool parsed = kind == GeKind::Lx ? parseLxName(base, &s) : parseGenesisName(base, kind, &s);
  if (!parsed) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "genesisRead(): can't determine file name format for %s",
                fname);
    return nullptr;
  }
  for (Pattern *p : {&s.first, &s.second}) {
    p->prefix = dir + p->prefix;
    p->reader = readerName(kind);
  }

  int step = 1;
  if (parity) {
    step = 2;
    // Moves on to the wanted parity: 4 becomes 5 when odd numbers are asked for. Steps of 2 then
    // keep it.
    if ((s.number % 2 == 1) != (parity == 1))
      s.number++;
  }
  if (kind == GeKind::Genesis) {
    std::printf("fname_format  : %s\n", s.first.text().c_str());
    if (s.hasSecond)
      std::printf("fname_format2 : %s\n", s.second.text().c_str());
  }
  Pattern pattern = s.first;
  Run run = findRun(s.first, s.number, step);
  if (s.hasSecond) {
    // The padded pattern is searched number by number whatever the parity, which is why step
    // returns to 1 if it is chosen.
    const Run run2 = findRun(s.second, s.number, 1);
    // On equal runs the plain form wins, unless only the padded one names
    // a file that is there (a series of one zero-padded file).
    if (run2.span() > run.span() ||
        (run2.span() == run.span() && !s.first.exists(run.first) && s.second.exists(run2.first))) {
      pattern = s.second;
      run = run2;
      step = 1;
    }
  }
  // Numbers 1 to 9 with step 2 give 8 / 2 + 1 = 5 files.
  const long long files = run.span() / step + 1;

  const std::string firstName = pattern.name(run.first);
  FILE *fp = std::fopen(firstName.c_str(), "rb");
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "genesisRead(): error opening file %s\n", firstName.c_str());
    return nullptr;
  }
  GeHeader h;
  const bool headerOk = readGeHeader(fp, kind, &h);
  std::fclose(fp);
  errno = 0;
  if (!headerOk)
    return nullptr;

  if (h.echoes > 1) {
    std::printf("multi-echo genesis file detected (%d echoes)...\n", h.echoes);
  } else if (h.echoes == 0) {
    std::printf("zero frames specified in file - setting to 1\n");
    h.echoes = 1;
  }
  // The division below needs a positive count; 0 was already turned into 1. More echoes than files
  // would leave even the first slice incomplete.
  if (h.echoes < 0 || h.echoes > files) {
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "genesisRead(): %d echoes in %s but %lld file(s) in the series", h.echoes,
                firstName.c_str(), files);
    return nullptr;
  }
  // E consecutive files form one slice; a last incomplete slice keeps
  // zeros in its missing echoes.
  const int depth = static_cast<int>((files + h.echoes - 1) / h.echoes);
  const int nframes = h.echoes;

  MriPtr mri(read_volume ? MRIallocSequence(h.width, h.height, depth, MRI_INT16, nframes)
                         : MRIallocHeader(h.width, h.height, depth, MRI_INT16, nframes));
  mri->xsize = h.pixelX;
  mri->ysize = h.pixelY;
  // zsize must be set before setGeometry, which uses it to place the centre.
  mri->zsize = mri->thick = h.thick;
  mri->ps = mri->xsize;
  mri->tr = h.tr;
  mri->ti = h.ti;
  mri->te = h.te;
  mri->flip_angle = h.flip;
  if (!setGeometry(mri.get(), kind, h, depth)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "genesisRead(): degenerate slice geometry in %s",
                firstName.c_str());
    return nullptr;
  }
  MRIcentreExtents(mri.get());
  mri->fov = std::max({2 * mri->xend, 2 * mri->yend, 2 * mri->zend});
  mri->imnr0 = 1;
  mri->imnr1 = depth;
  mri->ras_good_flag = 1;
  std::snprintf(mri->fname, sizeof mri->fname, "%s", fname);
  if (!read_volume)
    return mri.release();

  std::vector<short> buffer(static_cast<size_t>(h.width) * h.height);
  long long k = 0;
  // k counts files while n carries their numbers, which differ when the run starts above 0 or
  // steps by 2. With 3 echoes, k = 7 is frame 1 of slice 2.
  for (long long n = run.first; n <= run.last; n += step, k++) {
    const int frame = static_cast<int>(k % nframes);
    const int slice = static_cast<int>(k / nframes);
    if (!readSliceFile(mri.get(), kind, pattern.name(n), slice, frame, &buffer))
      return nullptr;
    exec_progress_callback(static_cast<int>(n - run.first), static_cast<int>(run.span() + 1), 0, 1);
  }
  return mri.release();
}

} // namespace

// The one reader that heeds GE_ODD and GE_EVEN and also tries padded .MR names.
MRI *genesisRead(const char *fname, int read_volume) {
  return geRead(fname, read_volume, GeKind::Genesis);
}

MRI *gelxRead(const char *fname, int read_volume) { return geRead(fname, read_volume, GeKind::Lx); }

MRI *ximgRead(const char *fname, int read_volume) {
  return geRead(fname, read_volume, GeKind::Ximg);
}
