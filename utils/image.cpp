// The IMAGE record: allocation, copies, matrix images, complex parts,
// inversion and the byte-order test.
#include "image.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bfileio.h"
#include "hips.h"
#include "log.h"

// The result is never 0, which init_header relies on when it divides by it. The packed bit formats
// get 1 as well, so their buffers have room for a whole byte per pixel although setFirstPixel
// steps through them by packed rows.
uint64_t ImagePixelBytes(int format) {
  switch (format) {
  case PFSHORT:
    return 2;
  case PFINT:
  case PFFLOAT:
  case 36:
  case 37:
  case 42:
  case 43:
  case 50:
  case 51:
    return 4;
  case PFCOMPLEX:
  case PFDOUBLE:
    return 8;
  case PFDBLCOMPLEX:
    return 16;
  case PFRGB:
  case 41:
    return 3;
  default: // PFBYTE, the packed bit formats and unknown codes
    return 1;
  }
}

namespace {

// Derives first_pixel from pixels, the region offset and the row stride, so it has to run again
// whenever the buffer is replaced. Without a buffer the result is null rather than an offset from
// null.
void setFirstPixel(IMAGE *I) {
  if (!I->pixels) {
    I->first_pixel = nullptr;
    return;
  }
  // Packed rows are rounded up to whole bytes. With 10 stored columns a row takes (10 + 7) / 8 = 2
  // bytes, so row 3, column 9 lies at byte 3 * 2 + 9 / 8 = 7.
  if (I->pixel_format == PFMSBF || I->pixel_format == PFLSBF)
    I->first_pixel = I->pixels + static_cast<int64_t>((I->stored_cols + 7) / 8) * I->first_row +
                     I->first_col / 8;
  else
    I->first_pixel =
        I->pixels + (static_cast<int64_t>(I->first_row) * I->stored_cols + I->first_col) *
                        static_cast<int64_t>(I->bytes_per_pixel);
}

// Bytes of the whole buffer.
uint64_t bufferBytes(const IMAGE *I) {
  // A negative frame count gives 0 here; cast to unsigned it would become a huge size.
  return I->nframes > 0 ? static_cast<uint64_t>(I->nframes) * I->bytes_per_frame : 0;
}

// True when I has at least rows x cols pixels of at least `bytes` bytes in
// its first frame.
bool holds(const IMAGE *I, int rows, int cols, uint64_t bytes) {
  // A null image fails the test, and a null buffer passes only when no pixel is asked for. The
  // format is not looked at, just the width of a pixel, so callers that care about the format test
  // it themselves.
  return I && (I->pixels || rows == 0 || cols == 0) && I->nframes >= 1 &&
         I->bytes_per_pixel >= bytes && I->stored_rows >= rows && I->stored_cols >= cols;
}

// Row and column count from 0 in the whole buffer of the first frame; first_row and first_col play
// no part. The step is bytes_per_pixel, not sizeof(T), so a float pointer to a complex pixel finds
// the real part at [0] and the imaginary part at [1]. With 10 stored columns of 8 bytes, row 2,
// column 3 is at byte 23 * 8 = 184.
template <typename T> T *pixelAt(const IMAGE *I, int row, int col) {
  return reinterpret_cast<T *>(I->pixels + (static_cast<int64_t>(row) * I->stored_cols + col) *
                                               static_cast<int64_t>(I->bytes_per_pixel));
}

} // namespace

// Fills in the geometry and allocates zeroed pixels. The old pixels pointer is overwritten without
// being freed, so the header passed in must not own a buffer. The unnamed parameters are ignored.
int init_header(IMAGE *I, const char *, const char *, int frames, const char *, int rows, int cols,
                int format, int, const char *) {
  if (rows < 0 || cols < 0 || frames < 0)
    ErrorExit(ERROR_BAD_ARGUMENT, "init_header: bad image size %d x %d, %d frames", rows, cols,
              frames);
  const int64_t npixels = static_cast<int64_t>(rows) * cols;
  const uint64_t bpp = ImagePixelBytes(format);
  // This product can wrap around in 64 bits. The test below divides it back: after a wrap the
  // quotient is smaller than frames. A pixel count of 0 skips the division.
  const uint64_t total = static_cast<uint64_t>(npixels) * bpp * static_cast<uint64_t>(frames);
  if (npixels > INT_MAX ||
      (npixels && total / static_cast<uint64_t>(npixels) / bpp != static_cast<uint64_t>(frames)))
    ErrorExit(ERROR_OUT_OF_MEMORY, "init_header: could not allocate %llu bytes",
              static_cast<unsigned long long>(total));
  I->nframes = frames;
  I->stored_rows = I->nrows = rows;
  I->stored_cols = I->ncols = cols;
  I->first_row = I->first_col = 0;
  I->pixel_format = format;
  I->npixels = static_cast<int>(npixels);
  I->bytes_per_pixel = bpp;
  I->bytes_per_frame = static_cast<uint64_t>(npixels) * bpp;
  I->pixels = nullptr;
  // No rows, columns or frames means no buffer: pixels and first_pixel stay null and owns_pixels
  // becomes 0.
  if (total) {
    I->pixels = static_cast<unsigned char *>(std::calloc(total, 1));
    if (!I->pixels)
      ErrorExit(ERROR_OUT_OF_MEMORY, "init_header: could not allocate %llu bytes",
                static_cast<unsigned long long>(total));
  }
  I->owns_pixels = I->pixels != nullptr;
  setFirstPixel(I);
  return 0;
}

// The header comes from calloc, so fields that init_header does not set start at zero. The caller
// owns the result and releases it with ImageFree. Bad sizes and lack of memory go to ErrorExit, so
// callers do not test for null.
IMAGE *ImageAlloc(int rows, int cols, int format, int frames) {
  IMAGE *I = static_cast<IMAGE *>(std::calloc(1, sizeof(IMAGE)));
  if (!I)
    ErrorExit(ERROR_OUT_OF_MEMORY, "ImageAlloc: could not allocate header\n");
  // The buffer init_header gives is the zeroed one ImageAllocBuffer would.
  init_header(I, "orig", "seq", frames, "today", rows, cols, format, 1, "temp");
  return I;
}

// Replaces the buffer according to the nframes and bytes_per_frame already in the header, so set
// those first. Unlike init_header it returns an error code when memory runs out.
int ImageAllocBuffer(IMAGE *I) {
  if (I->bytes_per_frame == 0) {
    I->owns_pixels = 0;
    return 0;
  }
  if (I->owns_pixels)
    std::free(I->pixels);
  // Pointer and ownership are cleared before the new allocation, so after a failure free_header
  // will not free the old buffer a second time.
  I->pixels = nullptr;
  I->owns_pixels = 0;
  const uint64_t total = bufferBytes(I);
  if (total) {
    I->pixels = static_cast<unsigned char *>(std::calloc(total, 1));
    if (!I->pixels) {
      I->first_pixel = nullptr;
      return ERROR_OUT_OF_MEMORY;
    }
  }
  setFirstPixel(I);
  I->owns_pixels = I->pixels != nullptr;
  return 0;
}

// Pixels that the image merely borrows are left to their owner; the header itself must have come
// from malloc or calloc.
int free_header(IMAGE *I) {
  if (I->owns_pixels)
    std::free(I->pixels);
  std::free(I);
  return 0;
}

// Takes the address of the pointer so that the caller's copy becomes null and cannot be used after
// the free.
int ImageFree(IMAGE **pI) {
  if (!pI || !*pI)
    ErrorExit(ERROR_BAD_ARGUMENT, "ImageFree: null pointer");
  free_header(*pI);
  *pI = nullptr;
  return 0;
}

// A destination with too few pixels or frames is freed and replaced, so callers must go on with
// the returned pointer and drop the one they passed. A destination that is large enough keeps its
// own pixel format, and the frames are converted to it.
IMAGE *ImageCopy(IMAGE *src, IMAGE *dst) {
  if (dst && (dst->npixels < src->npixels || dst->nframes < src->nframes))
    ImageFree(&dst);
  if (!dst)
    dst = ImageAlloc(src->nrows, src->ncols, src->pixel_format, src->nframes);
  unsigned char *srcPixels = src->pixels, *dstPixels = dst->pixels;
  const int frames = src->nframes;
  // Both headers pose as one-frame images while the loop moves their pixels pointers from frame to
  // frame. Until the restoring lines at the end, neither header may be freed, since pixels no
  // longer points to the start of its allocation.
  src->nframes = dst->nframes = 1;
  dst->nrows = src->nrows;
  dst->ncols = src->ncols;
  for (int f = 0; f < frames; f++) {
    int rc = 0;
    const char *what = "h_copy";
    if (src->pixel_format == dst->pixel_format) {
      rc = h_copy(src, dst);
    } else {
      // These two settings are globals shared with other users of the hips routines, so they are
      // put back after each conversion, before its result is tested.
      const int savedToReal = hips_cplxtor, savedToComplex = hips_rtocplx;
      switch (dst->pixel_format) {
      case PFBYTE:
        what = "h_tob", rc = h_tob(src, dst);
        break;
      case PFINT:
        what = "h_toi", rc = h_toi(src, dst);
        break;
      case PFFLOAT:
        hips_cplxtor = 3;
        what = "h_tof", rc = h_tof(src, dst);
        break;
      case PFCOMPLEX:
        hips_rtocplx = 1;
        what = "h_toc", rc = h_toc(src, dst);
        break;
      case PFDOUBLE:
        hips_cplxtor = 3;
        what = "h_tod", rc = h_tod(src, dst);
        break;
      case PFDBLCOMPLEX:
        hips_rtocplx = 1;
        what = "h_todc", rc = h_todc(src, dst);
        break;
      default:
        ErrorExit(ERROR_NOT_SUPPORTED, "ImageCopy %d-->%d, unsupported conversion\n",
                  src->pixel_format, dst->pixel_format);
      }
      hips_cplxtor = savedToReal;
      hips_rtocplx = savedToComplex;
    }
    if (rc)
      ErrorExit(rc, "ImageCopy: %s failed (%d)\n", what, rc);
    src->pixels += src->bytes_per_frame;
    src->first_pixel = src->pixels;
    // When an image is copied onto itself the pointer has already moved; a second step would skip
    // every other frame.
    if (dst != src) {
      dst->pixels += dst->bytes_per_frame;
      dst->first_pixel = dst->pixels;
    }
  }
  src->pixels = src->first_pixel = srcPixels;
  dst->pixels = dst->first_pixel = dstPixels;
  // The destination takes over the source's frame count: one that had 5 frames and receives 2
  // reports 2 afterwards, though its buffer keeps its size.
  src->nframes = dst->nframes = frames;
  return dst;
}

// The image must match the matrix in size, or be null to have one made. A size mismatch ends in
// ErrorExit, while unsuitable pixels give a report and null.
IMAGE *ImageFromMatrix(MATRIX *m, IMAGE *I) {
  const bool complex = m->type == MATRIX_TYPE_COMPLEX;
  const int format = complex ? PFCOMPLEX : PFFLOAT;
  const uint64_t elementBytes = complex ? 8 : 4;
  if (!I) {
    I = ImageAlloc(m->rows, m->cols, format, 1);
  } else {
    if (I->nrows != m->rows || I->ncols != m->cols)
      ErrorExit(ERROR_BAD_ARGUMENT, "ImageFromMatrix: size mismatch");
    // The element size must be equal, not just large enough, because whole rows are copied in one
    // block and wider pixels would leave the columns misaligned.
    if (!holds(I, m->rows, m->cols, elementBytes) || I->bytes_per_pixel != elementBytes) {
      ErrorReport(ERROR_BAD_ARGUMENT,
                  "ImageFromMatrix: image pixels of %llu bytes cannot hold the matrix elements",
                  static_cast<unsigned long long>(I->bytes_per_pixel));
      return nullptr;
    }
  }
  const size_t rowBytes = static_cast<size_t>(m->cols) * elementBytes;
  // Matrix rows and columns count from 1. Complex elements take two floats each, so element c
  // starts at index 2c and the first one at 2; a real row starts at 1.
  for (int r = 1; r <= m->rows; r++)
    std::memcpy(pixelAt<unsigned char>(I, r - 1, 0), &m->rptr[r][complex ? 2 : 1], rowBytes);
  return I;
}

// The size comes from the real part. Both parts are copied as raw 4-byte values without a look at
// their format, so they should hold floats.
IMAGE *ImageCombine(IMAGE *re, IMAGE *im, IMAGE *dst) {
  const int rows = re->nrows, cols = re->ncols;
  if (dst && dst->pixel_format != PFCOMPLEX)
    return ErrorReport(ERROR_NOT_SUPPORTED, "ImageCombine: destination must be complex"), nullptr;
  if (!holds(re, rows, cols, 4) || !holds(im, rows, cols, 4) || (dst && !holds(dst, rows, cols, 8)))
    return ErrorReport(ERROR_BAD_ARGUMENT,
                       "ImageCombine: parts or destination smaller than %d x %d", rows, cols),
           nullptr;
  // Allocated after the checks, so a refused call has nothing to free.
  if (!dst)
    dst = ImageAlloc(rows, cols, PFCOMPLEX, 1);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      unsigned char *out = pixelAt<unsigned char>(dst, r, c);
      std::memcpy(out, pixelAt<unsigned char>(re, r, c), 4);
      std::memcpy(out + 4, pixelAt<unsigned char>(im, r, c), 4);
    }
  return dst;
}

// Without re a float image is made for the real part; without im the imaginary part is dropped.
// The format of re decides the width of both parts, so im has to have pixels at least that wide.
IMAGE *ImageSplit(IMAGE *src, IMAGE *re, IMAGE *im) {
  const int rows = src->nrows, cols = src->ncols;
  const bool complex = src->pixel_format == PFCOMPLEX || src->pixel_format == PFDBLCOMPLEX;
  // How wide the parts are written: floats, or doubles for a double
  // complex source split into a double image; nothing for other formats.
  uint64_t part = 4;
  if (complex && src->pixel_format == PFDBLCOMPLEX && re) {
    if (re->pixel_format == PFDOUBLE)
      part = 8;
    else if (re->pixel_format != PFFLOAT)
      return re;
  }
  if (complex && ((re && !holds(re, rows, cols, part)) || (im && !holds(im, rows, cols, part))))
    return ErrorReport(ERROR_BAD_ARGUMENT, "ImageSplit: destination smaller than %d x %d", rows,
                       cols),
           nullptr;
  if (!re)
    re = ImageAlloc(rows, cols, PFFLOAT, 1);
  // A source that is not complex is reported and then copied whole into re, converted to its
  // format. im is left untouched.
  if (!complex) {
    ErrorReport(ERROR_NOT_SUPPORTED, "ImageSplit: source must be complex");
    return ImageCopy(src, re);
  }
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      if (src->pixel_format == PFCOMPLEX) {
        const float *p = pixelAt<float>(src, r, c);
        *pixelAt<float>(re, r, c) = p[0];
        if (im)
          *pixelAt<float>(im, r, c) = p[1];
      } else {
        const double *p = pixelAt<double>(src, r, c);
        if (part == 8) {
          *pixelAt<double>(re, r, c) = p[0];
          if (im)
            *pixelAt<double>(im, r, c) = p[1];
        } else {
          *pixelAt<float>(re, r, c) = static_cast<float>(p[0]);
          if (im)
            *pixelAt<float>(im, r, c) = static_cast<float>(p[1]);
        }
      }
    }
  return re;
}

// A complex source is split, each part goes through h_invert on its own, and the parts are joined
// again. They are separate copies, so src and dst may be the same image.
IMAGE *ImageInvert(IMAGE *src, IMAGE *dst) {
  const bool made = !dst;
  if (!dst)
    dst = ImageAlloc(src->nrows, src->ncols, src->pixel_format, 1);
  int rc = 0;
  IMAGE *result = dst;
  if (src->pixel_format == PFCOMPLEX) {
    IMAGE *imag = ImageAlloc(src->nrows, src->ncols, PFFLOAT, 1);
    IMAGE *real = ImageSplit(src, nullptr, imag);
    result = nullptr;
    if (real) {
      rc = h_invert(real, real);
      if (!rc)
        rc = h_invert(imag, imag);
      if (!rc)
        result = ImageCombine(real, imag, dst);
      ImageFree(&real);
    }
    ImageFree(&imag);
  } else {
    rc = h_invert(src, dst);
  }
  if (rc) {
    ErrorPrintf(rc, "ImageInvert: h_invert failed %d", rc);
    result = nullptr;
  }
  // A destination made here is freed on failure; one that the caller passed stays the caller's
  // even when null is returned.
  if (!result && made)
    ImageFree(&dst);
  return result;
}

namespace {

// The outlier test of one value: 2 when its magnitude exceeds 1e10, 1 when
// it is an outlier (above 1e6 or below 1e-20), else 0.
int magnitudeClass(double v) {
  // Zero gives minus infinity and so counts as class 1, infinity gives class 2, and a NaN fails
  // every comparison and gives 0. For example 5e6 has a logarithm of about 6.7, class 1.
  const double l = std::log10(std::fabs(v));
  if (l > 10)
    return 2;
  if (l > 6 || l < -20)
    return 1;
  return 0;
}

// The two overloads let votePixel swap either width through one name.
float swapped(float v) { return swapFloat(v); }
double swapped(double v) { return swapDouble(v); }

// Votes of one pixel of n parts (1 real, 2 complex); returns 0 or 1 when
// the pixel decides the answer, -1 otherwise.
template <typename T> int votePixel(const T *p, int n, long *nativeOut, long *swappedOut) {
  // The flag stops the loop at the first outlier, so a complex pixel adds at most one to each
  // count. The native order is tried first, and a huge value there decides before the swapped one
  // is looked at.
  bool counted = false;
  for (int k = 0; k < n && !counted; k++) {
    const int cls = magnitudeClass(p[k]);
    if (cls == 2)
      return 0;
    if (cls == 1)
      ++*nativeOut, counted = true;
  }
  counted = false;
  for (int k = 0; k < n && !counted; k++) {
    const int cls = magnitudeClass(swapped(p[k]));
    if (cls == 2)
      return 1;
    if (cls == 1)
      ++*swappedOut, counted = true;
  }
  return -1;
}

template <typename T> int validPixels(const IMAGE *I, int n) {
  long tested = 0, nativeOut = 0, swappedOut = 0;
  for (int f = 0; f < I->nframes; f++)
    for (int r = 0; r < I->nrows; r++)
      for (int c = 0; c < I->ncols; c++) {
        const T *p = reinterpret_cast<const T *>(I->pixels + f * I->bytes_per_frame +
                                                 (static_cast<uint64_t>(r) * I->stored_cols + c) *
                                                     I->bytes_per_pixel);
        // A zero pixel would count as an outlier in both orders and tells nothing about either, so
        // it is left out of the total.
        bool zero = true;
        for (int k = 0; k < n; k++)
          zero = zero && p[k] == 0;
        if (zero)
          continue;
        const int vote = votePixel(p, n, &nativeOut, &swappedOut);
        if (vote >= 0)
          return vote;
        tested++;
      }
  if (!tested)
    return 1;
  const float t = static_cast<float>(tested);
  // Valid when swapping would make outliers more frequent. A lone float 1.0 is no outlier as it
  // stands, but swapped it is about 4.6e-41, so 1 > 0 gives 1. A tie gives 0.
  return static_cast<float>(swappedOut) / t > static_cast<float>(nativeOut) / t;
}

} // namespace

// Integer and other formats have no test and count as valid, as does an image without pixels.
int ImageValid(IMAGE *I) {
  if (!I->pixels)
    return 1;
  switch (I->pixel_format) {
  case PFFLOAT:
    return validPixels<float>(I, 1);
  case PFCOMPLEX:
    return validPixels<float>(I, 2);
  case PFDOUBLE:
    return validPixels<double>(I, 1);
  case PFDBLCOMPLEX:
    return validPixels<double>(I, 2);
  default:
    return 1;
  }
}
