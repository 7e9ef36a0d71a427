// Image files by extension: TIFF through libtiff, JPEG through libjpeg, SGI
// RGB through rgb.h, MATLAB matrices through matfile.h, hips through stubs.
#include "imageio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// libjpeg needs FILE declared first.
#include <jpeglib.h>
#include <tiffio.h>

#include "bfileio.h"
#include "diag.h"
#include "fio.h"
#include "hips.h"
#include "libload.h"
#include "log.h"
#include "matfile.h"
#include "rgb.h"
#include "utils.h"

namespace {

// Byte-order code of this host in the hips "endian" parameter; set on first
// use by the hips reader and writer.
unsigned char endian = 0;

// The name cut at its last '#', the frame after it and the file kind.
struct ImageName {
  std::string path;
  // -1 stands for no frame number; the TIFF and hips readers take a negative frame as a request
  // for all of them.
  int frame = -1;
  int kind = HIPS_IMAGE;
};

// Takes the string by value because it is changed to upper case in place. The cast to unsigned
// char is needed since toupper is undefined for other negative values. An extension not listed
// here counts as hips.
int kindOfExtension(std::string ext) {
  for (char &c : ext)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ext == "MAT")
    return MATLAB_IMAGE;
  if (ext == "TIF" || ext == "TIFF")
    return TIFF_IMAGE;
  if (ext == "JPG" || ext == "JPEG")
    return JPEG_IMAGE;
  if (ext == "PGM")
    return PGM_IMAGE;
  if (ext == "PPM")
    return PPM_IMAGE;
  if (ext == "PBM")
    return PBM_IMAGE;
  if (ext == "RGB")
    return RGBI_IMAGE;
  return HIPS_IMAGE;
}

// The frame suffix is cut off before the extension is looked for, so "brain.tif#3" gives path
// "brain.tif", frame 3 and the TIFF kind. The last dot of the whole path is used: for "a.tif/b"
// the extension is "tif/b", which matches nothing and falls to hips.
ImageName unpack(const char *in) {
  ImageName n;
  n.path = in;
  const size_t pound = n.path.rfind('#');
  if (pound != std::string::npos) {
    // Text after the '#' that is no number leaves the frame at -1, but it is still removed from
    // the path.
    if (std::sscanf(n.path.c_str() + pound + 1, "%d", &n.frame) != 1)
      n.frame = -1;
    n.path.erase(pound);
  }
  const size_t dot = n.path.rfind('.');
  if (dot != std::string::npos)
    n.kind = kindOfExtension(n.path.substr(dot + 1));
  return n;
}

// Decoding `bytes` bytes from a file of fileSize bytes is believable when it
// stays below 64 MiB or within `expansion` times the file: a header cannot
// make us allocate much more than its data can fill.
bool plausibleSize(uint64_t bytes, int64_t fileSize, uint64_t expansion) {
  // Above this floor the file size counts: 100 MiB at an expansion of 8 needs a file of at least
  // 12.5 MiB. An unknown size, given as 0 or less, is believed only up to the floor.
  const uint64_t floor = uint64_t(64) << 20;
  return bytes <= floor || (fileSize > 0 && bytes / expansion <= uint64_t(fileSize));
}
// The most a compressed stream is taken to expand: TIFF codecs (deflate
// about 1000 times, LZW a little more), baseline and progressive JPEG (at
// least one bit for every 8 x 8 block, three bytes a pixel out), SGI run
// lengths (127 values from two units).
const uint64_t kCompressedExpansion = 4096;
// One bit for a block of 64 pixels with 3 bytes each is 192 bytes out, or 1536 for every byte in,
// which this limit covers.
const uint64_t kJpegExpansion = 2048;
const uint64_t kRunLengthExpansion = 64;

// ---------------------------------------------------------------- TIFF

struct TiffLayout {
  uint32_t width = 0, length = 0;
  uint16_t samples = 0, bits = 0;
  // readTiffDirectory compares each directory with the first by this, because the frames of one
  // image share one size and format.
  bool operator!=(const TiffLayout &o) const {
    return width != o.width || length != o.length || samples != o.samples || bits != o.bits;
  }
};

// libtiff supplies 1 for absent samples and bits tags. Width and length have no default and stay
// at 0 if they are missing.
TiffLayout layoutOf(TIFF *tif) {
  TiffLayout l;
  TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGELENGTH, &l.length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  return l;
}

void printTiffInfo(const TiffLayout &l, uint16_t orientation, uint16_t photometric,
                   uint16_t compression) {
  std::fprintf(stderr, "\ntiff info\n");
  std::fprintf(stderr, "         size: (%d, %d)\n", int(l.width), int(l.length));
  std::fprintf(stderr, "samples/pixel: %d\n", l.samples);
  std::fprintf(stderr, "  bits/sample: %d\n", l.bits);
  std::fprintf(stderr, "  orientation: %d\n", orientation);
  static const char *const photometrics[] = {"min value is white.", "min value is black.",
                                             "RGB color model.",    "use palette.",
                                             "$holdout mask.",      "color separations.",
                                             "YCbCr6 CCIR 601.",    nullptr,
                                             "1976 CIE L*a*b* ",    nullptr,
                                             "ITU L*a*b* "};
  // The bound keeps larger codes from indexing past the table; the gaps at 7 and 9 are null and
  // print as unknown too.
  const char *p = photometric <= 10 ? photometrics[photometric] : nullptr;
  std::fprintf(stderr, "  photometric: %s\n", p ? p : "unknown type");
  if (compression == COMPRESSION_LZW)
    std::fprintf(stderr, "  compression: Lempel-Ziv & Welch\n");
  else if (compression == COMPRESSION_JPEG)
    std::fprintf(stderr, "  compression: JPEG DCT compression\n");
  else if (compression == COMPRESSION_NONE)
    std::fprintf(stderr, "  compression: no compression\n");
  else
    std::fprintf(stderr, "  compression: %d see /usr/include/tiff.h for meaning\n", compression);
}

uint64_t tiffExpansion(uint16_t compression) {
  switch (compression) {
  case COMPRESSION_NONE:
    return 8; // one-bit pixels become bytes
  // A PackBits run turns two bytes into at most 128, a factor of 64, and one-bit pixels then grow
  // eightfold.
  case COMPRESSION_PACKBITS:
    return 64 * 8;
  default:
    return kCompressedExpansion;
  }
}

// Millimetres per pixel from a resolution in pixels per unit.
float pixelSize(uint16_t unit, float resolution) {
  // The resolution must be positive and finite; TiffReadImage puts in a substitute when the file's
  // value is not. With inches, 254 pixels per unit gives 0.1 mm.
  if (unit == RESUNIT_NONE)
    return 100.0f / resolution;
  if (unit == RESUNIT_CENTIMETER)
    return 10.0f / resolution;
  return 25.4f / resolution;
}

// Expands a packed one-bit scan line held at the start of row (width bytes)
// into one byte per pixel, in place, from the end backwards.
void expandBits(unsigned char *row, uint32_t width, bool lsbFirst) {
  // Pixel x is read from byte x / 8, which is never after x, so going backwards no packed byte is
  // overwritten before its last use. Pixel 9, for example, reads byte 1 and writes byte 9; byte 1
  // itself is written when x reaches 1. The counter is signed so that the loop can end below 0.
  for (int64_t x = int64_t(width) - 1; x >= 0; x--) {
    const unsigned char byte = row[x / 8];
    const int bit = lsbFirst ? (byte >> (x % 8)) & 1 : (byte >> (7 - x % 8)) & 1;
    row[x] = static_cast<unsigned char>(bit);
  }
}

// Held by TiffPtr, so that each early return of the reader closes the file.
struct TiffCloser {
  void operator()(TIFF *t) const {
    if (t)
      TIFFClose(t);
  }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;
// ImageFree wants the address of a pointer and gets that of the parameter, which is a local copy.
struct ImageDeleter {
  void operator()(IMAGE *I) const {
    if (I)
      ImageFree(&I);
  }
};
using ImagePtr = std::unique_ptr<IMAGE, ImageDeleter>;

// Directory d into frame `frame` of I, laid out as directory 0 says.
bool readTiffDirectory(TIFF *tif, int d, const TiffLayout &first, uint16_t orientation, IMAGE *I,
                       int frame) {
  if (!TIFFSetDirectory(tif, static_cast<tdir_t>(d))) {
    ErrorReport(ERROR_BAD_FILE_DATA, "TiffReadImage: could not read directory of %s",
                TIFFFileName(tif));
    return false;
  }
  // Set beforehand in case libtiff has no value. Both tags are read again for each directory
  // because TIFFSetDirectory changes the current one.
  uint16_t fill = FILLORDER_MSB2LSB, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // With separate planes each scan line holds one sample kind, while the loop below reads
  // interleaved samples.
  if (planar == PLANARCONFIG_SEPARATE) {
    ErrorReport(ERROR_NOT_SUPPORTED, "TiffReadImage:  PLANARCONFIG_SEPARATE unsupported");
    return false;
  }
  const TiffLayout l = layoutOf(tif);
  if (l != first) {
    ErrorReport(ERROR_BAD_FILE_DATA,
                "TiffReadImage: directory %d of %s is %ux%u with %d samples of %d bits, "
                "unlike directory 0 (%ux%u, %d of %d)",
                d, TIFFFileName(tif), l.width, l.length, l.samples, l.bits, first.width,
                first.length, first.samples, first.bits);
    return false;
  }
  const uint64_t lineBytes = TIFFScanlineSize64(tif);
  const uint64_t rowBytes = uint64_t(I->stored_cols) * I->bytes_per_pixel;
  const bool alpha = l.samples == 4;
  // Scan lines without alpha are decoded straight into the image, so they must not be longer than
  // a row. One-bit lines are shorter: 100 pixels arrive as 13 bytes in a row of 100. Lines with
  // alpha go through a buffer of their own, which must be long enough for the loop that reads 4
  // bytes per pixel.
  if (lineBytes == 0 || (!alpha && lineBytes > rowBytes) ||
      (alpha && lineBytes < uint64_t(l.width) * 4)) {
    ErrorReport(ERROR_BAD_FILE_DATA, "TiffReadImage: scan lines of %llu bytes do not fit %s",
                static_cast<unsigned long long>(lineBytes), TIFFFileName(tif));
    return false;
  }
  std::vector<unsigned char> line(alpha ? lineBytes : 0);
  unsigned char *frameStart = I->pixels + uint64_t(frame) * I->bytes_per_frame;
  for (uint32_t i = 0; i < l.length; i++) {
    const uint32_t m = orientation == ORIENTATION_TOPLEFT ? l.length - 1 - i : i;
    unsigned char *row = frameStart + uint64_t(m) * rowBytes;
    if (TIFFReadScanline(tif, alpha ? line.data() : row, i, 0) < 0) {
      ErrorReport(ERROR_BAD_FILE_DATA, "TiffReadImage:  TIFFReadScanline returned error");
      return false;
    }
    // The fourth sample of each pixel is dropped, which packs 4 bytes into the 3 of PFRGB.
    if (alpha)
      for (uint32_t x = 0; x < l.width; x++)
        std::memcpy(row + 3 * x, &line[4 * x], 3);
    else if (l.bits == 1)
      expandBits(row, l.width, fill == FILLORDER_LSB2MSB);
  }
  return true;
}

// A negative frame reads every directory as one frame each; otherwise a single frame is read.
// Everything is checked against directory 0 before the image is allocated, and null is returned on
// failure.
IMAGE *TiffReadImage(const char *fname, int frame) {
  KQlibUse tiff(KQLIB_TIFF); // libtiff's handlers are the process's
  if (tiff.status() != ERROR_OK)
    return nullptr;
  // Declared after the library guard, so it is destroyed first and TIFFClose runs while the guard
  // still exists.
  TiffPtr tif(TIFFOpen(fname, "r"));
  if (!tif)
    return nullptr; // libtiff has reported why
  // Opening the file has already read directory 0, hence the start at 1. The count leaves libtiff
  // at the last directory, so it must be set back before the tags are read.
  int dirs = 1;
  while (TIFFReadDirectory(tif.get()))
    dirs++;
  TIFFSetDirectory(tif.get(), 0);

  const TiffLayout first = layoutOf(tif.get());
  uint16_t photometric = 0, fill = 0, compression = COMPRESSION_NONE, unit = RESUNIT_INCH;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  float xres = 0, yres = 0;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_FILLORDER, &fill);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  // With inches this fallback makes a pixel of 25.4 / 25.4 = 1 mm.
  const float absentResolution = unit == RESUNIT_NONE ? 0.1f : 25.4f;
  // Written as !(xres > 0) so that a NaN is replaced too, along with zero and negative values.
  if (!TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xres) || !(xres > 0) || !std::isfinite(xres))
    xres = absentResolution;
  if (!TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &yres) || !(yres > 0) || !std::isfinite(yres))
    yres = absentResolution;
  if (Gdiag & DIAG_VERBOSE)
    printTiffInfo(first, orientation, photometric, compression);

  int format = PFBYTE;
  if (first.samples == 3 || first.samples == 4) {
    format = PFRGB;
    if (first.bits != 8) {
      ErrorReport(ERROR_NOT_SUPPORTED,
                  "TiffReadImage: %s has %d samples of %d bits; colour is read with 8 bits only",
                  fname, first.samples, first.bits);
      return nullptr;
    }
  } else if (first.samples == 1) {
    // Two- and four-bit samples would stay packed in byte pixels.
    if (first.bits != 1 && first.bits != 8 && first.bits != 16 && first.bits != 32 &&
        first.bits != 64) {
      ErrorReport(ERROR_NOT_SUPPORTED,
                  "TiffReadImage: %s has grey samples of %d bits; 1, 8, 16, 32 or 64 are read",
                  fname, first.bits);
      return nullptr;
    }
    format = first.bits == 32   ? PFFLOAT
             : first.bits == 64 ? PFDOUBLE
             : first.bits == 16 ? PFSHORT
                                : PFBYTE;
  } else {
    return ErrorReport(ERROR_BAD_ARGUMENT,
                       "IMAGE: nsamples=%d, bits_per_sample=%d.  only grey scale or RGB image is "
                       "supported\n",
                       first.samples, first.bits),
           nullptr;
  }
  // Only the vertical order of the rows is adjusted in readTiffDirectory, so mirrored and rotated
  // layouts are refused.
  if (orientation != ORIENTATION_TOPLEFT && orientation != ORIENTATION_BOTLEFT)
    return ErrorReport(ERROR_BAD_ARGUMENT,
                       "IMAGE: orientation = %d. we support only topleft or botleft\n",
                       orientation),
           nullptr;

  const int frames = frame < 0 ? dirs : 1;
  // Worked out in 64 bits. By the time plausibleSize sees it, the earlier conditions have limited
  // the pixels to INT_MAX, which also makes the casts to int below exact and keeps init_header
  // from ending the process over a damaged header.
  const uint64_t frameBytes = uint64_t(first.width) * first.length * ImagePixelBytes(format);
  if (first.width > INT_MAX || first.length > INT_MAX ||
      uint64_t(first.width) * first.length > uint64_t(INT_MAX) ||
      !plausibleSize(frameBytes * frames, fio_FileSize(fname), tiffExpansion(compression))) {
    ErrorReport(ERROR_BAD_FILE_DATA,
                "TiffReadImage: %s claims %d frames of %ux%u pixels, more "
                "than its data can hold",
                fname, frames, first.width, first.length);
    return nullptr;
  }
  // The smart pointer frees the partly filled image if one of the directories cannot be read.
  ImagePtr I(ImageAlloc(int(first.length), int(first.width), format, frames));
  I->xpixel_size = pixelSize(unit, xres);
  I->ypixel_size = pixelSize(unit, yres);
  if (frame < 0) {
    for (int d = 0; d < dirs; d++)
      if (!readTiffDirectory(tif.get(), d, first, orientation, I.get(), d))
        return nullptr;
  } else if (!readTiffDirectory(tif.get(), std::min(frame, dirs - 1), first, orientation, I.get(),
                                0)) {
    return nullptr;
  }
  return I.release();
}

// libtiff writes through our descriptor so that every write and the close
// can be checked.
struct TiffSink {
  int fd;
  bool failed = false;
};

tsize_t sinkRead(thandle_t h, tdata_t buf, tsize_t n) {
  return read(static_cast<TiffSink *>(h)->fd, buf, static_cast<size_t>(n));
}
// Goes on after a short write and retries one that a signal interrupted. On a real error the bytes
// already written are returned, or -1 if there were none, and the flag is set in both cases.
tsize_t sinkWrite(thandle_t h, tdata_t buf, tsize_t n) {
  TiffSink *s = static_cast<TiffSink *>(h);
  tsize_t done = 0;
  while (done < n) {
    const ssize_t put =
        write(s->fd, static_cast<char *>(buf) + done, static_cast<size_t>(n - done));
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0) {
      s->failed = true;
      return done ? done : -1;
    }
    done += put;
  }
  return done;
}
// The failure value -1 is cast explicitly because toff_t is unsigned.
toff_t sinkSeek(thandle_t h, toff_t off, int whence) {
  const off_t r = lseek(static_cast<TiffSink *>(h)->fd, static_cast<off_t>(off), whence);
  return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}
// Leaves the descriptor open on purpose: TiffWriteImage closes it and checks the result, which
// TIFFClose could not hand back.
int sinkClose(thandle_t) { return 0; }
toff_t sinkSize(thandle_t h) {
  struct stat st;
  return fstat(static_cast<TiffSink *>(h)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}
// Returning 0 says that the file cannot be mapped, so libtiff uses the read and seek functions
// instead.
int sinkMap(thandle_t, tdata_t *, toff_t *) { return 0; }
void sinkUnmap(thandle_t, tdata_t, toff_t) {}

// libtiff warns on every file that it writes with the deflate code 32946 (the
// code these files have always carried); that one warning is dropped while
// we write.
TIFFErrorHandler previousWarning = nullptr;
// Recognises the message by its format text and passes the others on to the handler that was
// installed before.
void tiffWarning(const char *module, const char *fmt, va_list ap) {
  if (std::strstr(fmt, "legacy Deflate"))
    return;
  if (previousWarning)
    previousWarning(module, fmt, ap);
}
// Restores the earlier handler on every way out of the writer. There is a single previousWarning,
// so two of these must not exist at once: the second would save tiffWarning as its own
// predecessor, and the handler would then call itself.
struct QuietDeflateWarning {
  QuietDeflateWarning() { previousWarning = TIFFSetWarningHandler(tiffWarning); }
  ~QuietDeflateWarning() { TIFFSetWarningHandler(previousWarning); }
};

// Returns the code as well as printing, so a caller can report and leave in one statement.
int writeFailure(const char *who, const char *fname) {
  ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: could not write %s", who, fname);
  return ERROR_BAD_FILE_DATA;
}

// Writes each frame as one directory into out.name() and calls commit after everything, including
// the close, has succeeded. An unsupported pixel format is refused before the output is opened.
int TiffWriteImage(IMAGE *I, const char *fname) {
  KQlibUse tiff(KQLIB_TIFF); // from the warning handler's swap to its restoring
  if (tiff.status() != ERROR_OK)
    return ERROR_NOT_SUPPORTED;
  uint16_t bits = 0, sampleFormat = 0;
  switch (I->pixel_format) {
  case PFBYTE:
    bits = 8, sampleFormat = SAMPLEFORMAT_UINT;
    break;
  case PFSHORT:
    bits = 16, sampleFormat = SAMPLEFORMAT_UINT;
    break;
  case PFINT:
    bits = 32, sampleFormat = SAMPLEFORMAT_INT;
    break;
  case PFFLOAT:
    bits = 32, sampleFormat = SAMPLEFORMAT_IEEEFP;
    break;
  case PFDOUBLE:
    bits = 64, sampleFormat = SAMPLEFORMAT_IEEEFP;
    break;
  default:
    ErrorReport(ERROR_NOT_SUPPORTED, "TiffWrite: pixel format %d not supported currently supported",
                I->pixel_format);
    return ERROR_NOT_SUPPORTED;
  }
  FioOutput out(fname);
  if (!out.ok())
    return ERROR_NO_SUCH_FILE;
  // There is no O_CREAT, so the file has to exist by now under out.name(). Reading is allowed as
  // well because the sink offers libtiff a read function.
  TiffSink sink{open(out.name(), O_RDWR | O_TRUNC)};
  QuietDeflateWarning quiet;
  if (sink.fd < 0)
    return writeFailure("TiffWrite", fname);
  TIFF *tif = TIFFClientOpen(fname, "w", &sink, sinkRead, sinkWrite, sinkSeek, sinkClose, sinkSize,
                             sinkMap, sinkUnmap);
  bool ok = tif != nullptr;
  const uint64_t rowBytes = uint64_t(I->stored_cols) * I->bytes_per_pixel;
  // The tags are set again for every frame because TIFFWriteDirectory starts a new, empty
  // directory.
  for (int f = 0; ok && f < I->nframes; f++) {
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(I->ncols));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(I->nrows));
    // Rows are written in memory order with row 0 at the bottom. readTiffDirectory leaves files
    // with this orientation unturned, so a round trip keeps the rows in place.
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // Turns millimetres per pixel into whole pixels per inch: 0.5 mm gives 50.8 before rounding,
    // so the size read back may differ a little. A size close to 0 would make the division blow
    // up, and the tag is left out.
    if (std::fabs(I->xpixel_size) >= 1e-5)
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(nint(25.4 / I->xpixel_size)));
    if (std::fabs(I->ypixel_size) >= 1e-5)
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(nint(25.4 / I->ypixel_size)));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
    unsigned char *frame = I->pixels + uint64_t(f) * I->bytes_per_frame;
    for (int i = 0; ok && i < I->nrows; i++)
      if (TIFFWriteScanline(tif, frame + uint64_t(i) * rowBytes, uint32_t(i), 0) < 0) {
        ErrorReport(ERROR_BAD_FILE_DATA, "TiffWrite: TIFFWriteScanline returned error");
        ok = false;
      }
    if (ok && !TIFFWriteDirectory(tif))
      ok = false;
  }
  if (tif) {
    // TIFFClose returns nothing, so the remaining data is flushed first, where a failure can still
    // be seen. The close itself runs even after an error, to release libtiff's memory.
    if (ok && !TIFFFlush(tif))
      ok = false;
    TIFFClose(tif);
  }
  // Closed before the tests below, so that the descriptor is released on the failing path too.
  const bool closed = close(sink.fd) == 0;
  if (!ok || sink.failed || !closed)
    return writeFailure("TiffWrite", fname);
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

// ---------------------------------------------------------------- JPEG

// libjpeg's fatal errors come back here instead of ending the process, and
// its corrupt-data warnings are counted.
struct JpegErrors {
  // Must stay the first member: libjpeg knows just this part, and the callbacks cast its address
  // back to the whole structure.
  jpeg_error_mgr pub;
  // Has to be set by setjmp before libjpeg can meet an error, and is usable only while the
  // function that set it is still running.
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  int warnings;
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump
// because the landing code destroys cinfo before it reports.
void jpegFatal(j_common_ptr cinfo) {
  JpegErrors *e = reinterpret_cast<JpegErrors *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// Negative levels are warnings, the rest trace output, which is dropped. Each warning is counted,
// but the text of the first is kept.
void jpegMessage(j_common_ptr cinfo, int level) {
  JpegErrors *e = reinterpret_cast<JpegErrors *>(cinfo->err);
  if (level < 0 && !e->warnings++)
    (*cinfo->err->format_message)(cinfo, e->text);
}

void initErrors(JpegErrors *e) {
  // Fills in the default handlers, so it must come before the two that replace them.
  jpeg_std_error(&e->pub);
  e->pub.error_exit = jpegFatal;
  e->pub.emit_message = jpegMessage;
  e->text[0] = 0;
  e->warnings = 0;
}

// Decodes to three-byte pixels and treats a file with corrupt-data warnings as a failure, although
// libjpeg would deliver an image. Fatal errors, warnings and an unbelievable size all leave
// through the setjmp branch.
IMAGE *JPEGReadImage(const char *fname) {
  KQlibUse jpeg(KQLIB_JPEG);
  if (jpeg.status() != ERROR_OK)
    return nullptr;
  FilePtr fp(std::fopen(fname, "rb"));
  if (!fp)
    return ErrorReport(ERROR_NO_SUCH_FILE, "JPEGReadImage:  Input file does not exist\n"), nullptr;
  const int64_t fileSize = fio_FileSize(fname);
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  initErrors(&errors);
  cinfo.err = &errors.pub;
  // Changed between setjmp and longjmp, so without volatile its value after the jump would be
  // indeterminate and the image might not be freed.
  IMAGE *volatile I = nullptr;
  // A jump skips destructors, so no object that needs one may be created below this point. fp was
  // made above it and is closed by the ordinary return.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    IMAGE *img = I;
    if (img)
      ImageFree(&img);
    ErrorReport(ERROR_BAD_FILE_DATA, "JPEGReadImage(%s): %s", fname, errors.text);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, fp.get());
  jpeg_read_header(&cinfo, TRUE);
  // Takes effect only between reading the header and starting to decompress. It makes libjpeg
  // deliver three samples per pixel, as PFRGB rows need.
  cinfo.out_color_space = JCS_RGB;
  const uint64_t pixels = uint64_t(cinfo.image_width) * cinfo.image_height;
  if (pixels > uint64_t(INT_MAX) || !plausibleSize(pixels * 3, fileSize, kJpegExpansion)) {
    // The reason is put where libjpeg's own messages go, and the jump then reuses the same
    // clean-up and report.
    std::snprintf(errors.text, sizeof errors.text, "%ux%u pixels are more than its data can hold",
                  cinfo.image_width, cinfo.image_height);
    std::longjmp(errors.jump, 1);
  }
  jpeg_start_decompress(&cinfo);
  I = ImageAlloc(int(cinfo.output_height), int(cinfo.output_width), PFRGB, 1);
  const uint64_t rowBytes = uint64_t(I->stored_cols) * 3;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = I->pixels + uint64_t(I->stored_rows - 1 - int(cinfo.output_scanline)) * rowBytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  if (errors.warnings)
    std::longjmp(errors.jump, 1); // corrupt or truncated data
  jpeg_destroy_decompress(&cinfo);
  return I;
}

// Writes frame 0 as greyscale. As in the TIFF writer, commit is reached only when compression and
// the closing of the stream have both succeeded.
int JPEGWriteImage(IMAGE *I, const char *fname) {
  KQlibUse jpeg(KQLIB_JPEG);
  if (jpeg.status() != ERROR_OK)
    return ERROR_NOT_SUPPORTED;
  if (I->pixel_format != PFBYTE) {
    ErrorReport(ERROR_NOT_SUPPORTED, "JPEGWrite: only PFBYTE currently supported");
    return ERROR_NOT_SUPPORTED;
  }
  FioOutput out(fname);
  if (!out.ok())
    return ERROR_NO_SUCH_FILE;
  FILE *fp = std::fopen(out.name(), "wb");
  if (!fp)
    return ErrorReport(ERROR_BAD_FILE_DATA, "JPEGWriteImage:  Could not open file");
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  initErrors(&errors);
  cinfo.err = &errors.pub;
  // Unlike the reader, the writer holds a plain FILE pointer, so this branch has to close it. It
  // is not changed after setjmp and needs no volatile.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::fclose(fp);
    ErrorReport(ERROR_BAD_FILE_DATA, "JPEGWriteImage(%s): %s", fname, errors.text);
    return ERROR_BAD_FILE_DATA;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, fp);
  cinfo.image_width = JDIMENSION(I->ncols);
  cinfo.image_height = JDIMENSION(I->nrows);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the colour space and component count, so those are set first.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Turns the rows over again, so that the last image row becomes the top line of the file.
    JSAMPROW row = I->pixels + uint64_t(I->nrows - 1 - int(cinfo.next_scanline)) * I->stored_cols;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes what libjpeg still buffers into fp, so the stream must stay open until after this call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (fio_CloseWritten(fp) != 0)
    return writeFailure("JPEGWriteImage", fname);
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

// ---------------------------------------------------------------- SGI RGB

struct RgbCloser {
  void operator()(RGB_IMAGE *r) const {
    if (r)
      iclose(r);
  }
};

// The rows a verbatim file must hold, or the pixels a run-length file must
// be able to deliver, before the image is allocated (at least one channel:
// the first row is read whatever the header says).
bool rgbSizeFits(const RGB_IMAGE *r) {
  // The low byte of the type is the size of a value and the high byte tells verbatim files, where
  // it is 0, from run-length ones.
  const uint64_t b = r->type & 0xFF;
  const uint64_t channels = r->dim == 3 && r->zsize > 1 ? r->zsize : 1;
  const uint64_t rows = r->dim == 1 ? 1 : r->ysize;
  // A verbatim file has a 512-byte header and then every value: 100 x 50 pixels in 3 channels of
  // one byte need 512 + 15000 = 15512 bytes.
  if ((r->type & 0xFF00) == 0)
    return r->file_size >= 0 && uint64_t(r->file_size) >= 512 + b * r->xsize * rows * channels;
  const uint64_t pixels = uint64_t(r->xsize) * r->ysize;
  // Size and expansion are both tripled, so beyond the 64 MiB floor the file must have at least
  // one byte for every 64 pixels.
  return pixels <= uint64_t(INT_MAX) &&
         plausibleSize(3 * pixels, r->file_size, 3 * kRunLengthExpansion);
}

// A damaged file is refused with the SGI routines' message.
IMAGE *RGBReadImage(const char *fname) {
  // Filled in by the SGI routines. If the open fails without a reason, nothing more is reported
  // here.
  std::string why;
  std::unique_ptr<RGB_IMAGE, RgbCloser> r(iopen_checked(fname, &why));
  if (!r) {
    if (!why.empty())
      ErrorReport(ERROR_BAD_FILE_DATA, "RGBReadImage(%s): %s", fname, why.c_str());
    return nullptr;
  }
  if (r->zsize > 3)
    return ErrorReport(ERROR_BAD_ARGUMENT, "Too many color planes in RGBReadImage (%s)\n", fname),
           nullptr;
  // The row reader takes values of one or two bytes only; other sizes are
  // refused with its message before the image is allocated.
  if ((r->type & 0xFF) != 1 && (r->type & 0xFF) != 2)
    return ErrorReport(ERROR_BAD_FILE_DATA, "RGBReadImage(%s): getrow: weird bpp\n", fname),
           nullptr;
  if (!rgbSizeFits(r.get()))
    return ErrorReport(ERROR_BAD_FILE_DATA, "RGBReadImage: %s is shorter than its header says",
                       fname),
           nullptr;
  ImagePtr I(ImageAlloc(r->ysize, r->xsize, PFRGB, 1));
  // One row per channel, in the 16-bit values that the row reader delivers, starting at zero.
  std::vector<uint16_t> channel[3];
  for (auto &c : channel)
    c.assign(r->xsize, 0);
  for (int y = 0; y < r->ysize; y++) {
    // Three channels are requested whatever zsize says, and -2 is the one result that stops the
    // read.
    for (unsigned z = 0; z < 3; z++)
      if (getrow_checked(r.get(), channel[z].data(), y, z, &why) == -2)
        return ErrorReport(ERROR_BAD_FILE_DATA, "RGBReadImage(%s): %s", fname, why.c_str()),
               nullptr;
    // SGI files store the bottom row first, as images do here, so the rows are not turned over.
    unsigned char *row = I->pixels + uint64_t(y) * I->stored_cols * 3;
    for (int x = 0; x < r->xsize; x++)
      for (int z = 0; z < 3; z++)
        row[3 * x + z] = static_cast<unsigned char>(channel[z][x]);
  }
  return I.release();
}

// Writes frame 0 as a single verbatim channel with one byte per value. The result of iclose
// decides whether the file counts as written.
int RGBWriteImage(IMAGE *I, const char *fname) {
  if (I->pixel_format != PFBYTE) {
    ErrorReport(ERROR_NOT_SUPPORTED, "RGBWrite: only PFBYTE currently supported");
    return ERROR_NOT_SUPPORTED;
  }
  // The header of an SGI file has 16-bit fields for the sizes, so larger ones would be cut off.
  if (I->ncols > 0xFFFF || I->nrows > 0xFFFF) {
    ErrorReport(ERROR_NOT_SUPPORTED, "RGBWrite: %d x %d pixels do not fit an SGI file", I->ncols,
                I->nrows);
    return ERROR_NOT_SUPPORTED;
  }
  RGB_IMAGE *r = iopen(fname, "w", RGB_VERBATIM(1), 2, I->ncols, I->nrows, 1);
  // putrow takes 16-bit values, so each row of bytes is widened here first.
  std::vector<uint16_t> values(I->ncols);
  for (int y = 0; y < I->nrows; y++) {
    const unsigned char *row = I->pixels + uint64_t(y) * I->stored_cols;
    for (int x = 0; x < I->ncols; x++)
      values[x] = row[x];
    // The three channels of a one-channel file are all this row.
    putrow(r, values.data(), y, 0);
  }
  return iclose(r) == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

// ---------------------------------------------------------------- MATLAB

// Frame 0 as a level-4 file: matrix row r + 1 is image row r, as the reader
// takes it.
int MatlabWriteImage(IMAGE *I, const char *fname) {
  // All values are gathered as floats in row order before the file is touched, so an unsupported
  // format is refused without leaving a file behind.
  const int rows = I->nrows, cols = I->ncols;
  std::vector<float> data(size_t(rows) * size_t(cols));
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      // Pixels are picked up with memcpy because the byte address carries no promise of alignment
      // for the wider types.
      const unsigned char *p = I->pixels + (uint64_t(r) * I->stored_cols + c) * I->bytes_per_pixel;
      float v;
      switch (I->pixel_format) {
      case PFBYTE:
        v = *p;
        break;
      case PFSHORT:
        uint16_t s;
        std::memcpy(&s, p, 2);
        v = s;
        break;
      case PFINT:
        int32_t i;
        std::memcpy(&i, p, 4);
        // A float holds whole numbers exactly up to 16777216; larger ones may be rounded.
        v = static_cast<float>(i);
        break;
      case PFFLOAT:
        std::memcpy(&v, p, 4);
        break;
      case PFDOUBLE:
        double d;
        std::memcpy(&d, p, 8);
        v = static_cast<float>(d);
        break;
      default:
        ErrorReport(ERROR_NOT_SUPPORTED, "MatlabWrite: pixel format %d is not written",
                    I->pixel_format);
        return ERROR_NOT_SUPPORTED;
      }
      data[size_t(r) * cols + c] = v;
    }
  const int rc = MatFileWrite(fname, data.data(), rows, cols, "matrix");
  if (rc) {
    ErrorReport(ERROR_BAD_FILE_DATA, "MatlabWrite: could not write %s (%d)", fname, rc);
    return ERROR_BAD_FILE_DATA;
  }
  return 0;
}

// ---------------------------------------------------------------- hips

void ImageSwapEndian(IMAGE *I) {
  // Counts the pixels of all frames, which lie one after another in the buffer, so a single call
  // swaps them all.
  const uint64_t n = uint64_t(I->npixels) * uint64_t(I->nframes > 0 ? I->nframes : 0);
  switch (I->pixel_format) {
  case PFFLOAT:
    ByteSwapBuf(I->pixels, long(4 * n), 4);
    break;
  case PFCOMPLEX:
    // A complex pixel has 8 bytes but is swapped in units of 4, which reverses each part and keeps
    // the real one in front. The double complex case does the same with units of 8.
    ByteSwapBuf(I->pixels, long(8 * n), 4);
    break;
  case PFDOUBLE:
    ByteSwapBuf(I->pixels, long(8 * n), 8);
    break;
  case PFDBLCOMPLEX:
    ByteSwapBuf(I->pixels, long(16 * n), 8);
    break;
  default:
    ErrorExit(ERROR_NOT_SUPPORTED, "ImageFRead: unsupported type %d\n", I->pixel_format);
  }
}

} // namespace

// out may be the same buffer as in. Otherwise it needs room for the full name with its '#' part,
// as the whole string is copied before it is cut: "a.tif#2" gets its end mark at index 5. frame
// and type may be null.
int ImageUnpackFileName(const char *in, int *frame, int *type, char *out) {
  const ImageName n = unpack(in);
  if (out != in)
    std::strcpy(out, in);
  out[n.path.size()] = 0;
  if (frame)
    *frame = n.frame;
  if (type)
    *type = n.kind;
  return 0;
}

// The stream must stand at the header. A negative start reads every frame and ignores nframes;
// otherwise nframes frames from start are read. Failures to read the header or a frame go to
// ErrorExit, while a bad frame range gives a report and null.
IMAGE *ImageFRead(FILE *fp, const char *fname, int start, int nframes) {
  if (!fname)
    fname = "ImageFRead";
  IMAGE *I = static_cast<IMAGE *>(std::calloc(1, sizeof(IMAGE)));
  if (!I)
    ErrorExit(ERROR_OUT_OF_MEMORY, "ImageFRead: could not allocate header\n");
  if (const int rc = fread_header(fp, I, fname))
    ErrorExit(ERROR_NO_SUCH_FILE, "ImageFRead: fread_header failed (%d)\n", rc);
  if (!endian)
    endian = 2;
  // Stays 0 if the header has no such parameter, and the byte order is then judged from the
  // pixels.
  int e = 0;
  if (findparam(I, "endian"))
    getparam(I, "endian", PFBYTE, &e);
  if (start < 0) {
    start = 0;
    nframes = I->nframes;
  } else {
    // Relative to the current position, which is just after the header. The factors are widened
    // first so that large files do not overflow an int.
    if (fseeko(fp, off_t(start) * off_t(I->bytes_per_frame), SEEK_CUR) != 0) {
      ImageFree(&I);
      ErrorReport(ERROR_BAD_FILE_DATA, "ImageFRead(%s, %d) - could not seek to specified frame",
                  fname, start);
      return nullptr;
    }
    if (nframes < 0)
      nframes = I->nframes - start + 1;
  }
  // The index of the last frame wanted, inclusive: start 2 with 3 frames ends at 4, so the file
  // must have at least 5.
  const int last = start + nframes - 1;
  if (last >= I->nframes) {
    ImageFree(&I);
    ErrorReport(ERROR_BAD_FILE_DATA, "ImageFRead(%s, %d) - frame out of bounds", fname, last);
    return nullptr;
  }
  // Set before the allocation, so that the buffer has room for just the requested frames.
  I->nframes = nframes;
  if (ImageAllocBuffer(I) != 0)
    ErrorExit(Gerror, "ImageAllocBuffer failed");
  // The loop moves I->pixels on so that each frame lands behind the one before. The start is put
  // back afterwards, since the later steps and the final free need it.
  unsigned char *pixels = I->pixels;
  for (int f = start; f <= last; f++) {
    if (const int rc = fread_image(fp, I, f, fname))
      ErrorExit(ERROR_NO_SUCH_FILE, "ImageFRead: fread_image failed (%d)\n", rc);
    I->pixels += I->bytes_per_frame;
  }
  I->pixels = pixels;
  // A recorded order is compared with the host's code, and codes above 2 are ignored. Without one,
  // ImageValid decides; it accepts formats that it cannot test, so those never reach
  // ImageSwapEndian from here.
  if (e == 0) {
    if (!ImageValid(I))
      ImageSwapEndian(I);
  } else if (e <= 2 && e != endian) {
    ImageSwapEndian(I);
  }
  return I;
}

// The extension of fname picks the writer. Only the hips branch uses fp; the others open the named
// file themselves, so fp may be null for them. A null fname becomes a name without extension and
// so means hips.
int ImageFWrite(IMAGE *I, FILE *fp, const char *fname) {
  if (!fname)
    fname = "ImageFWrite";
  const ImageName n = unpack(fname);
  switch (n.kind) {
  case HIPS_IMAGE: {
    if (!endian)
      endian = 2;
    // An image that was read from a file may still carry the parameter of the machine that wrote
    // it, so that is removed before this host's code is set.
    if (findparam(I, "endian"))
      clearparam(I, "endian");
    setparam(I, "endian", PFBYTE, 1, endian);
    if (const int rc = fwrite_header(fp, I, "fwrite"))
      ErrorExit(ERROR_NO_SUCH_FILE, "ImageFWrite: fwrite_header failed (%d)\n", rc);
    // Stepped through frame by frame as in ImageFRead, and put back so that the image can be used
    // and freed afterwards.
    unsigned char *pixels = I->pixels;
    for (int f = 0; f < I->nframes; f++) {
      if (const int rc = fwrite_image(fp, I, f, "fwrite"))
        ErrorExit(ERROR_NO_SUCH_FILE, "ImageFWrite: fwrite_image frame %d failed (%d)\n", f, rc);
      I->pixels += I->bytes_per_frame;
    }
    I->pixels = pixels;
    return 0;
  }
  case TIFF_IMAGE:
    return TiffWriteImage(I, n.path.c_str());
  case JPEG_IMAGE:
    return JPEGWriteImage(I, n.path.c_str());
  case RGBI_IMAGE:
    return RGBWriteImage(I, n.path.c_str());
  case MATLAB_IMAGE:
    return MatlabWriteImage(I, n.path.c_str());
  case PGM_IMAGE:
    return ErrorReport(ERROR_NOT_SUPPORTED, "pgm not supported");
  case PPM_IMAGE:
    return ErrorReport(ERROR_NOT_SUPPORTED, "ppm not supported");
  default:
    return ErrorReport(ERROR_NOT_SUPPORTED, "pbm not supported");
  }
}

// The other formats manage their own output, so no stream is opened for them. For hips the order
// is write, measure, close, and commit only if each of these went well.
int ImageWrite(IMAGE *I, const char *fname) {
  if (unpack(fname).kind != HIPS_IMAGE)
    return ImageFWrite(I, nullptr, fname);
  // The hips writer goes through the open stream.
  FioOutput out(fname);
  FILE *fp = out.ok() ? std::fopen(out.name(), "wb") : nullptr;
  if (!fp) {
    ErrorReport(ERROR_NO_SUCH_FILE, "ImageWrite(%s) failed\n", fname);
    return -1;
  }
  const int rc = ImageFWrite(I, fp, fname);
  // The hips routines are stubs: a file they left empty is no image.
  const bool empty = std::ftell(fp) == 0;
  // Closed before rc is looked at, so that the stream is released whether or not the writing
  // succeeded.
  if (fio_CloseWritten(fp) != 0)
    return writeFailure("ImageWrite", fname);
  if (rc)
    return rc;
  if (empty) {
    ErrorReport(ERROR_NOT_SUPPORTED, "ImageWrite(%s): hips files are not written", fname);
    return ERROR_NOT_SUPPORTED;
  }
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

// Only TIFF and hips names use the frame number; for the other kinds it is cut off the path and
// ignored. The caller owns the image returned.
IMAGE *ImageRead(const char *fname) {
  const ImageName n = unpack(fname);
  switch (n.kind) {
  case HIPS_IMAGE: {
    FilePtr fp(std::fopen(n.path.c_str(), "rb"));
    if (!fp) {
      ErrorReport(ERROR_NO_SUCH_FILE, "ImageRead(%s, %d) failed\n", fname, n.frame);
      return nullptr;
    }
    // Without a '#' part n.frame is -1, which makes ImageFRead read all frames and disregard the
    // 1.
    return ImageFRead(fp.get(), fname, n.frame, 1);
  }
  case MATLAB_IMAGE: {
    DiagPrintf(DIAG_DUMPFILES, "ImageRead: buf=%s, frame=%d, type=%d (M=%d,H=%d)\n", n.path.c_str(),
               n.frame, MATLAB_IMAGE, MATLAB_IMAGE, HIPS_IMAGE);
    MatrixPtr m(MatlabRead(n.path.c_str()));
    if (!m)
      return ErrorReport(ERROR_NO_SUCH_FILE, "ImageRead(%s) failed\n", fname), nullptr;
    IMAGE *I = ImageFromMatrix(m.get(), nullptr);
    // Works in place: as a destination is given, ImageInvert allocates no new result and does not
    // free this one.
    ImageInvert(I, I);
    return I;
  }
  case TIFF_IMAGE:
    return TiffReadImage(n.path.c_str(), n.frame);
  case JPEG_IMAGE:
    return JPEGReadImage(n.path.c_str());
  case PGM_IMAGE:
    return ErrorReport(ERROR_NOT_SUPPORTED, "pgm not supported"), nullptr;
  case PPM_IMAGE:
    return ErrorReport(ERROR_NOT_SUPPORTED, "ppm not supported"), nullptr;
  case PBM_IMAGE:
    return ErrorReport(ERROR_NOT_SUPPORTED, "pbm not supported"), nullptr;
  // RGBI_IMAGE is the one kind left, since unpack yields no others.
  default:
    return RGBReadImage(n.path.c_str());
  }
}
