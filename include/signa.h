// GE Signa slice series: directories of files I.001, I.002, ..., each a
// 14336-byte header of big-endian 16-bit words (reals in IBM hexadecimal
// floating point) followed by one slice of signed 16-bit big-endian pixels.
// Read only; there is no writer.
#pragma once

#include "mri.h"

// Bytes of header in front of the pixels of every Signa file.
#define SIGNA_HEADER_BYTES 14336

// What one header says about its series. Reals hold the decoded value
// divided by 1000 (as ghf returns it).
struct HINFO_ {
  int first; // always 1
  int last;  // number of the last image file (the image count)
  int width, height;
  float tr, ti, te;
  float xstart, xend, ystart, yend, zstart, zend;
  float location;
  float fov;
  float pixel_size;
  float thick;
  float c_r, c_a, c_s;
  int plane;      // 0 axial, 1 sagittal, anything else coronal
  int num_echoes; // echoes per slice position
};

// The signed 16-bit big-endian integer at word w (byte 2w) of a header of
// SIGNA_HEADER_BYTES bytes.
int ghi(const unsigned char *header, int w);

// The IBM single-precision real at word w (bytes 2w..2w+3) of a header,
// converted to IEEE and divided by 1000. A zero fraction gives 0; values
// beyond the float range give an infinity.
float ghf(const unsigned char *header, int w);

// Fills info from a header of SIGNA_HEADER_BYTES bytes; returns 0.
int get_signa_header_info(const unsigned char *header, HINFO_ *info);

// 1 when the file holds a whole Signa header whose sizes, timings and
// extents are plausible, else 0. Never reports; errno is left 0 when the
// file cannot be read.
int is_signa(const char *fname);

// A new 16-bit volume of the series the file belongs to: the header of the
// given file gives the sizes and the image count, and the slices are read
// from "I.NNN" in the file's directory (every other number with GE_ODD or
// GE_EVEN set; two echoes interleave as frames). read_volume 0 gives a
// header-only volume and opens no other file. Null after ErrorPrintf: -1
// for a file that cannot be opened, -5 for a short header, sizes that are
// not positive or a slice larger than the given file holds, -2 for a volume
// too large to hold.
MRI *signaRead(const char *fname, int read_volume);
