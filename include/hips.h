// The routines of the hips image library that the image operations and the
// image file reader and writer call. The library is not part of this system:
// every routine here except h_copy writes "error: hips is not supported" on
// standard error and returns 0 (success; "not found" for findparam) without
// touching its arguments.
#pragma once

#include <cstdio>

#include "image.h"

// Conversion modes the hips converters would use (0 at start).
extern int hips_rtocplx;
extern int hips_cplxtor;

// Copies npixels x bytes_per_pixel bytes of src's current frame (its pixels
// pointer) into dst's current frame; the two may overlap. Returns 0.
int h_copy(IMAGE *src, IMAGE *dst);

int fread_header(FILE *fp, IMAGE *I, const char *name);
int fread_image(FILE *fp, IMAGE *I, int frame, const char *name);
int fwrite_header(FILE *fp, IMAGE *I, const char *name);
int fwrite_image(FILE *fp, IMAGE *I, int frame, const char *name);
int findparam(IMAGE *I, const char *name);
int getparam(IMAGE *I, ...);
int setparam(IMAGE *I, ...);
int clearparam(IMAGE *I, const char *name);
int h_tob(IMAGE *src, IMAGE *dst);
int h_toi(IMAGE *src, IMAGE *dst);
int h_tof(IMAGE *src, IMAGE *dst);
int h_toc(IMAGE *src, IMAGE *dst);
int h_tod(IMAGE *src, IMAGE *dst);
int h_todc(IMAGE *src, IMAGE *dst);
int h_invert(IMAGE *src, IMAGE *dst);
