/*
 * Reads a series of GE Signa image files, one image per file, into a single MRI volume. The
 * fixed-size header is decoded by ghi and ghf into an HINFO_ record, which is_signa tests for
 * plausible values and signaRead turns into sizes, geometry and a range of file numbers. signaRead
 * applies the header of the given file to the whole series and finds the other files beside it by
 * number. Sizes and file presence are checked before the volume is allocated; pixels come last,
 * one file at a time through a shared buffer.
 */
#include "signa.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

// Header words of the fields a series needs.
enum SignaWord {
  // Offsets count 16-bit words from the start of the header. Integers take one word and reals two,
  // so neighbouring reals such as 2612 and 2614 lie two apart. The furthest field, the real at
  // 2699, ends at byte 5402, and a header buffer must reach that far.
  kWordPlane = 2186,
  kWordFov = 2199,
  kWordCentreR = 2201,
  kWordCentreA = 2203,
  kWordCentreS = 2205,
  kWordLastImage = 2250,
  kWordXStart = 2612,
  kWordXEnd = 2614,
  kWordYStart = 2616,
  kWordYEnd = 2618,
  kWordZStart = 2620,
  kWordZEnd = 2622,
  kWordLocation = 2633,
  kWordThick = 2637,
  kWordTr = 2642,
  kWordTe = 2646,
  kWordTi = 2648,
  kWordEchoes = 2658,
  kWordWidth = 2697,
  kWordHeight = 2698,
  kWordPixelSize = 2699,
};

// Image count assumed when a header gives a negative one.
const int kDefaultImageCount = 124;

uint32_t bigEndian32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads the whole header of a file; false when the file is shorter.
bool readHeader(FILE *fp, unsigned char *header) {
  return std::fread(header, 1, SIGNA_HEADER_BYTES, fp) == SIGNA_HEADER_BYTES;
}

int64_t fileSize(FILE *fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0)
    return -1;
  return static_cast<int64_t>(st.st_size);
}

// Which numbers of the series are used.
enum class Parity { All, Odd, Even };

// Being set is enough, whatever the value; GE_ODD wins when both variables are set.
Parity parityFromEnvironment() {
  if (std::getenv("GE_ODD")) {
    std::printf("only using odd # GE Signa files\n");
    return Parity::Odd;
  }
  if (std::getenv("GE_EVEN")) {
    std::printf("only using even # GE Signa files\n");
    return Parity::Even;
  }
  return Parity::All;
}

// The file of image n in the series directory.
std::string imageName(const std::string &dir, int n) {
  char number[32];
  std::snprintf(number, sizeof number, "/I.%03d", n);
  return dir + number;
}

// Geometry and scan parameters of the record; reals were stored in
// thousandths.
void fillHeader(MRI *mri, const HINFO_ &h) {
  // ghf divided these reals by 1000, so the factor restores the stored figure for lengths and
  // positions; tr, ti, te, c_r, c_a and c_s keep the divided value.
  mri->xstart = h.xstart * 1000;
  mri->xend = h.xend * 1000;
  mri->ystart = h.ystart * 1000;
  mri->yend = h.yend * 1000;
  mri->zstart = h.zstart * 1000;
  mri->zend = h.zend * 1000;
  mri->location = h.location * 1000;
  mri->fov = h.fov * 1000;
  mri->ps = mri->xsize = mri->ysize = h.pixel_size * 1000;
  mri->thick = mri->zsize = h.thick * 1000;
  mri->tr = h.tr;
  mri->ti = h.ti;
  mri->te = h.te;
  setDirectionCosine(mri, h.plane == 0 ? 2 : h.plane == 1 ? 1 : 0);
  mri->c_r = h.c_r;
  mri->c_a = h.c_a;
  mri->c_s = h.c_s;
}

// Reads the pixels of one image file into slice, frame of the volume. A
// file shorter than a whole slice leaves the rest of the slice as it was.
bool readImage(MRI *mri, const std::string &name, int slice, int frame,
               std::vector<short> *buffer) {
  FILE *fp = std::fopen(name.c_str(), "rb");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "read_signa(%s): could not open file", name.c_str());
    return false;
  }
  size_t got = 0;
  if (std::fseek(fp, SIGNA_HEADER_BYTES, SEEK_SET) == 0)
    got = std::fread(buffer->data(), sizeof(short), buffer->size(), fp);
  std::fclose(fp);
  errno = 0;
  // Only the pixels just read are swapped and copied. After a short read the rest of the shared
  // buffer may still hold the previous image, which must not reach this slice.
  byteswapbufshort(buffer->data(), static_cast<long>(got * sizeof(short)));
  const size_t width = static_cast<size_t>(mri->width);
  unsigned char **rows = mri->rows[slice + frame * mri->depth];
  // With a width of 256 and 600 pixels read, two full rows are copied, then 88 pixels of the
  // third.
  for (size_t done = 0, r = 0; done < got; done += width, r++) {
    const size_t n = std::min(width, got - done);
    std::memcpy(rows[r], buffer->data() + done, n * sizeof(short));
  }
  return true;
}

} // namespace

// Joins two big-endian bytes and takes them as signed, so 0xFFFF gives -1; a header can therefore
// yield a negative image count.
int ghi(const unsigned char *header, int w) {
  const unsigned char *p = header + 2 * static_cast<size_t>(w);
  return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

// Converts an IBM hexadecimal real (sign bit, 7-bit power of 16 offset by 64, 24-bit fraction) to
// an IEEE float, then divides by 1000. For 0x433E8000, e is 67 and E starts at 12; two shifts
// bring the top bit of the fraction up, leaving m at 0xFA000000 and E at 10. Adding 126 gives the
// exponent field 136, the bits then mean 1000, and the result is 1.
float ghf(const unsigned char *header, int w) {
  const uint32_t v = bigEndian32(header + 2 * static_cast<size_t>(w));
  const uint32_t sign = v & 0x80000000u;
  const int e = static_cast<int>((v >> 24) & 0x7F);
  uint32_t m = v << 8;
  // A zero fraction is a zero value whatever the exponent says.
  if (m == 0) {
    float zero = 0;
    std::memcpy(&zero, &sign, sizeof zero);
    return zero;
  }
  int E = 4 * e - 256;
  // A hexadecimal fraction may start with zero bits, but IEEE implies a leading 1 and does not
  // store it. The loop ends because m is not zero here.
  while (!(m & 0x80000000u)) {
    m <<= 1;
    E--;
  }
  // The IEEE bias is 127; one less is added because the fraction reads 0.1xxx here and 1.xxx in
  // IEEE.
  E += 126;
  uint32_t bits;
  if (E > 255)
    bits = sign | 0x7F800000u; // beyond the float range: an infinity
  else
    bits = sign | (uint32_t(E < 0 ? 0 : E) << 23) | ((m >> 8) & 0x7FFFFFu);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f / 1000;
}

// The header gives no first image, so numbering starts at 1. Nothing is validated and the result
// is 0 for any header; callers must test the values themselves.
int get_signa_header_info(const unsigned char *header, HINFO_ *h) {
  h->first = 1;
  h->last = ghi(header, kWordLastImage);
  h->width = ghi(header, kWordWidth);
  h->height = ghi(header, kWordHeight);
  h->tr = ghf(header, kWordTr);
  h->ti = ghf(header, kWordTi);
  h->te = ghf(header, kWordTe);
  h->xstart = ghf(header, kWordXStart);
  h->xend = ghf(header, kWordXEnd);
  h->ystart = ghf(header, kWordYStart);
  h->yend = ghf(header, kWordYEnd);
  h->zstart = ghf(header, kWordZStart);
  h->zend = ghf(header, kWordZEnd);
  h->location = ghf(header, kWordLocation);
  h->fov = ghf(header, kWordFov);
  h->pixel_size = ghf(header, kWordPixelSize);
  h->thick = ghf(header, kWordThick);
  h->c_r = ghf(header, kWordCentreR);
  h->c_a = ghf(header, kWordCentreA);
  h->c_s = ghf(header, kWordCentreS);
  h->plane = ghi(header, kWordPlane);
  h->num_echoes = ghi(header, kWordEchoes);
  return 0;
}

// Answers 1 only when the whole header could be read and every tested field is plausible. It is
// stricter than signaRead, which replaces a negative image count instead of refusing it.
int is_signa(const char *fname) {
  FILE *fp = std::fopen(fname, "rb");
  if (!fp) {
    errno = 0;
    return 0;
  }
  std::vector<unsigned char> header(SIGNA_HEADER_BYTES);
  const bool whole = readHeader(fp, header.data());
  std::fclose(fp);
  errno = 0;
  if (!whole)
    return 0;
  HINFO_ h;
  get_signa_header_info(header.data(), &h);
  // NaN fails every comparison below, so a garbled real is no Signa file.
  if (h.width < 3 || h.width > 10239 || h.height < 3 || h.height > 10239)
    return 0;
  if (!(h.tr > 0 && h.tr < 1000000))
    return 0;
  if (!(h.fov > 0.0002 && h.fov < 300))
    return 0;
  if (!(std::fabs(h.xstart) + std::fabs(h.xend) > 1e-6))
    return 0;
  if (!(std::fabs(h.zstart) + std::fabs(h.yend) > 1e-6))
    return 0;
  if (!(std::fabs(h.ystart) + std::fabs(h.zend) > 1e-6))
    return 0;
  if (!(std::fabs(h.ti) < 100000) || !(std::fabs(h.te) < 10000))
    return 0;
  if (!(h.ti > 0))
    return 0;
  if (h.last < 0)
    return 0;
  return devFinite(h.pixel_size) ? 1 : 0;
}

// Returns a volume the caller owns, or null after reporting an error. With read_volume zero, the
// other files of the series are not looked for and the volume carries header data only.
MRI *signaRead(const char *fname, int read_volume) {
  const Parity parity = parityFromEnvironment();

  FILE *fp = std::fopen(fname, "rb");
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_NO_SUCH_FILE, "is_signa(%s): could not open file", fname);
    return nullptr;
  }
  std::vector<unsigned char> header(SIGNA_HEADER_BYTES);
  const bool whole = readHeader(fp, header.data());
  const int64_t size = fileSize(fp);
  std::fclose(fp);
  errno = 0;
  if (!whole) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "is_signa(%s): could not read %d byte header", fname,
                SIGNA_HEADER_BYTES);
    return nullptr;
  }
  HINFO_ h;
  get_signa_header_info(header.data(), &h);

  if (h.last < 0) {
    std::fprintf(stderr, "WARNING: # of slices=%d in header - assuming %d...\n", h.last,
                 kDefaultImageCount);
    h.last = kDefaultImageCount;
  }
  // Sizes are checked before anything is allocated: the given file must
  // hold one whole slice of the size its header names.
  const int64_t sliceBytes = int64_t(h.width) * h.height * int64_t(sizeof(short));
  if (h.width < 1 || h.height < 1) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "signaRead(%s): bad image size %dx%d in header", fname,
                h.width, h.height);
    return nullptr;
  }
  if (size < SIGNA_HEADER_BYTES + sliceBytes) {
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "signaRead(%s): a %dx%d image does not fit in the file (%lld bytes)", fname,
                h.width, h.height, static_cast<long long>(size));
    return nullptr;
  }

  int step = 1, depth, nframes = 1;
  // The ends move to the wanted parity so that steps of 2 meet only such numbers. With a last
  // image of 124, Odd gives 1 to 123 and Even 2 to 124, 62 slices each. Even with a last image of
  // 1 gives 2 to 0, which the depth check below refuses.
  if (parity == Parity::Odd) {
    if (h.first % 2 == 0)
      h.first--;
    if (h.last % 2 == 0)
      h.last--;
  } else if (parity == Parity::Even) {
    if (h.first % 2 != 0)
      h.first++;
    if (h.last % 2 != 0)
      h.last--;
  }
  const int images = h.last - h.first + 1;
  if (parity != Parity::All) {
    step = 2;
    depth = (h.last - h.first) / 2 + 1;
  } else if (h.num_echoes <= 1) {
    depth = images;
  } else {
    std::printf("SIGNA multi-echo file detected (%d echoes)\n", h.num_echoes);
    // Each slice position takes one file per echo; a last incomplete
    // position keeps zeros in its missing echoes.
    nframes = h.num_echoes;
    // Rounds up: 10 images with 4 echoes give 3 slice positions, the last with two echoes filled.
    depth = images > 0 ? (images + nframes - 1) / nframes : 0;
    if (nframes > images) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "signaRead(%s): %d echoes in header but %d image(s)", fname,
                  nframes, images);
      return nullptr;
    }
  }
  if (depth < 1 || h.last < h.first) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "signaRead(%s): no images in the series (first %d, last %d)",
                fname, h.first, h.last);
    return nullptr;
  }

  // The series lives beside the given file whatever that file is called.
  const std::string given(fname);
  const size_t slash = given.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : given.substr(0, slash);
  // Every image file must be there before the volume is built.
  if (read_volume) {
    for (int n = h.first; n <= h.last; n += step) {
      const std::string name = imageName(dir, n);
      if (!FileExists(name.c_str())) {
        ErrorPrintf(ERROR_NO_SUCH_FILE, "read_signa(%s): could not open file", name.c_str());
        return nullptr;
      }
    }
  }
  int64_t totalBytes = 0;
  if (__builtin_mul_overflow(sliceBytes, int64_t(depth) * nframes, &totalBytes) ||
      totalBytes > INT64_MAX / 2) {
    ErrorPrintf(ERROR_OUT_OF_MEMORY, "signaRead(%s): could not read %dx%dx%d volume", fname,
                h.width, h.height, images);
    return nullptr;
  }

  // MriPtr holds the volume until release hands it to the caller, so the early return after a
  // failed image needs no cleanup of its own.
  MriPtr mri(read_volume ? MRIallocSequence(h.width, h.height, depth, MRI_INT16, nframes)
                         : MRIallocHeader(h.width, h.height, depth, MRI_INT16, nframes));
  mri->ras_good_flag = 1;
  fillHeader(mri.get(), h);
  if (!read_volume)
    return mri.release();

  std::vector<short> buffer(static_cast<size_t>(h.width) * h.height);
  for (int n = h.first, index = 0; n <= h.last; n += step, index++) {
    // Echoes vary fastest along the file numbers: with 4 echoes, index 9 is file I.010 and lands
    // in slice 2, frame 1. With a step of 2 each file is a slice of its own.
    const int frame = step == 1 ? index % nframes : 0;
    const int slice = step == 1 ? index / nframes : index;
    if (slice >= depth)
      break;
    if (!readImage(mri.get(), imageName(dir, n), slice, frame, &buffer))
      return nullptr;
  }
  return mri.release();
}
