// NRRD volumes, read through teem (NRRD files are never written).
#pragma once

#include "mri.h"

// A new volume (always with voxels, whatever read_volume says) from a NRRD
// file of 3 or 4 axes in a 3-dimensional space; raw, ASCII and hex data are
// read, gzip and bzip2 data are refused. Element types: signed and unsigned
// char to MRI_UCHAR, short to MRI_INT16, unsigned short to MRI_UINT16, int to
// MRI_INT, unsigned int to MRI_INT64 (every value exact), long long and
// unsigned long long to MRI_INT64 bit for bit, float to MRI_FLOAT; double and
// block elements are refused. Null after a message: teem's own failures on
// stderr, type and shape refusals on stdout (the shape one also through
// ErrorPrintf(-3)), data the file cannot hold through ErrorPrintf(-5).
MRI *mriNrrdRead(const char *fname, int read_volume);
