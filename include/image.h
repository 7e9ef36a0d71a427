// The 2-D multi-frame image: a stack of equally sized frames of one pixel
// format in one contiguous buffer, frame after frame, each frame row by row
// (stored_cols pixels per row, host byte order). Row 0 of a frame is the
// bottom row of the picture.
//
// The record and its routine names follow the hips image library, which is
// not part of this system: the hips routines the operations below call are
// stubs (hips.h), so conversions between pixel formats and inversion leave
// the pixels as they were.
#pragma once

#include <cstdint>

#include "matrix.h"

// Pixel formats.
#define PFBYTE 0       // unsigned 8-bit
#define PFSHORT 1      // 16-bit integer
#define PFINT 2        // signed 32-bit integer
#define PFFLOAT 3      // 32-bit float
#define PFCOMPLEX 4    // real and imaginary 32-bit floats
#define PFDOUBLE 6     // 64-bit float
#define PFDBLCOMPLEX 7 // real and imaginary 64-bit floats
#define PFMSBF 30      // one bit per pixel, packed, first pixel in bit 7
#define PFLSBF 31      // one bit per pixel, packed, first pixel in bit 0
#define PFRGB 35       // red, green, blue bytes

struct header {
  int nframes;
  int stored_rows; // rows of each stored frame
  int stored_cols; // columns of each stored frame: the row stride in pixels
  int nrows;       // rows of the region in use
  int ncols;       // columns of the region in use
  int first_row;   // first row and column of the region
  int first_col;
  int pixel_format;
  int npixels; // pixels per stored frame
  uint64_t bytes_per_pixel;
  uint64_t bytes_per_frame;
  unsigned char *pixels;      // nframes frames of bytes_per_frame bytes
  unsigned int owns_pixels;   // 1 when ImageAllocBuffer allocated pixels
  unsigned char *first_pixel; // pixel (first_row, first_col) of frame 0
  float xpixel_size;          // millimetres between columns
  float ypixel_size;          // millimetres between rows
};
typedef header IMAGE;

// Bytes per pixel of a pixel format (1 for a code the table does not know).
uint64_t ImagePixelBytes(int format);

// A new image of frames frames of rows x cols zero pixels. Exhausted memory
// (or a size no buffer can hold) ends the process with status 254.
IMAGE *ImageAlloc(int rows, int cols, int format, int frames);
// Fills the size fields and gives I a zeroed buffer (ending the process when
// it cannot); the texts and the int after format are ignored. Returns 0.
int init_header(IMAGE *I, const char *orig_name, const char *seq_name, int frames, const char *date,
                int rows, int cols, int format, int color_mode, const char *desc);
// (Re)allocates the zeroed buffer of nframes x bytes_per_frame bytes; 0, or
// ERROR_OUT_OF_MEMORY (the old buffer is then gone). Nothing is allocated
// when bytes_per_frame is 0.
int ImageAllocBuffer(IMAGE *I);
// Frees *pI and nulls it; 0. A null pointer ends the process (status 252).
int ImageFree(IMAGE **pI);
// Frees the buffer (when the image owns one) and the record; 0.
int free_header(IMAGE *I);

// src copied into dst, which is allocated (or replaced, the old one freed)
// when it is null or has fewer pixels per frame or fewer frames than src.
// Returns the image written, which the caller uses in place of dst. Copies
// between different formats go through the hips stubs (pixels unchanged);
// a destination format without a conversion ends the process.
IMAGE *ImageCopy(IMAGE *src, IMAGE *dst);
// A one-frame PFFLOAT (PFCOMPLEX for a complex matrix) image of the matrix:
// image row r holds matrix row r + 1. Into I when given: a size mismatch
// ends the process; an I whose pixels cannot hold the elements is refused
// (null, reported).
IMAGE *ImageFromMatrix(MATRIX *m, IMAGE *I);
// A PFCOMPLEX image from the PFFLOAT parts re and im (into dst, or a new
// image). Null (reported) for a dst that is not complex, and for parts or a
// dst smaller than re.
IMAGE *ImageCombine(IMAGE *re, IMAGE *im, IMAGE *dst);
// The real part (and, when im is given, the imaginary part) of a PFCOMPLEX
// or PFDBLCOMPLEX image; re is allocated as PFFLOAT when null. A source that
// is not complex is reported and copied (ImageCopy). Returns re, or null
// (reported) for given images smaller than src.
IMAGE *ImageSplit(IMAGE *src, IMAGE *re, IMAGE *im);
// The hips inversion of src into dst (a new one-frame image when null):
// with the stub, pixels are unchanged in place and zero in a new image.
// Null (reported) when the inversion fails.
IMAGE *ImageInvert(IMAGE *src, IMAGE *dst);
// 1 when the pixels of a float, double or complex image look as if stored
// in host byte order, 0 when they look byte-swapped; 1 for other formats.
int ImageValid(IMAGE *I);
