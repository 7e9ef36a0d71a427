// Image files by extension: TIFF (every directory a frame), JPEG, SGI RGB,
// MATLAB matrices and hips files (whose routines are stubs). A name may end
// in a frame selector, '#' and a frame number: "scan.tif#2".
//
// Reading: TIFF gives PFBYTE, PFSHORT, PFFLOAT, PFDOUBLE or PFRGB images,
// JPEG and SGI RGB give PFRGB, MATLAB files a one-frame PFFLOAT (PFCOMPLEX)
// image of their first matrix. Writing: TIFF (grey, one directory per
// frame), JPEG (PFBYTE, frame 0), SGI RGB (PFBYTE, frame 0, one channel) and
// MATLAB level-4 files (frame 0). Every file is written under a temporary
// name and renamed over its final name once complete.
#pragma once

#include <cstdio>

#include "image.h"

// File kinds, from the extension (upper-cased, compared exactly).
#define HIPS_IMAGE 0   // any other extension, or none
#define MATLAB_IMAGE 1 // "MAT"
#define TIFF_IMAGE 2   // "TIF", "TIFF"
#define JPEG_IMAGE 3   // "JPG", "JPEG"
#define PGM_IMAGE 4    // "PGM" (refused)
#define PPM_IMAGE 5    // "PPM" (refused)
#define PBM_IMAGE 6    // "PBM" (refused)
#define RGBI_IMAGE 7   // "RGB"

// Copies in to out (unless they are the same buffer; out holds at least
// strlen(in) + 1 characters), cuts out at its last '#' and reads the frame
// number after it (-1 when there is none), and sets *type from the
// extension found before the cut. Returns 0.
int ImageUnpackFileName(const char *in, int *frame, int *type, char *out);

// A new image from the file; null after a report for a missing, damaged or
// unsupported file (ERROR_NOT_SUPPORTED for pgm, ppm and pbm). A frame
// selector picks one TIFF directory (the last one when it is beyond them);
// without one every directory is a frame, and a directory laid out unlike
// the first is refused.
IMAGE *ImageRead(const char *fname);
// Writes I in the format its extension names. 0, or a negative code after a
// report: ERROR_NOT_SUPPORTED for a format or pixel format that cannot be
// written and for hips names (whose stubs write nothing; no file is left),
// a failed open, write or close. SGI write failures end the process with
// status 1.
int ImageWrite(IMAGE *I, const char *fname);

// The hips reader: frames start .. start + nframes - 1 from the open file
// (all frames when start is negative). Null after a report for a frame out
// of bounds.
IMAGE *ImageFRead(FILE *fp, const char *fname, int start, int nframes);
// The writer dispatch: the hips writer writes to fp; the other formats
// write the file fname names (without its frame selector). Results as for
// ImageWrite.
int ImageFWrite(IMAGE *I, FILE *fp, const char *fname);
