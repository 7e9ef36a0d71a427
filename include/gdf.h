// GDF volumes: a text info file (".gdf") naming a stack of single-slice
// image files by a pattern with '*' for the slice number (1, 2, ... or 001,
// 002, ...), each holding one slice of raw big-endian voxels (unsigned char,
// short or float), one frame. The pattern is taken relative to the working
// directory, not to the info file.
#pragma once

#include "fio.h"
#include "mri.h"

// A new volume from an info file and its image files (voxels read when
// read_volume is non-zero, else header only). Sizes given in "cm" or "m"
// are converted to millimetres. Null after ErrorPrintf: -5 for an info or
// image file that cannot be opened, a missing first slice, an image file too
// short for its slice, or sizes that are not positive; -4 for missing
// required fields, an unknown data type, orientation or unit, or a pattern
// without '*'; -2 when no read buffer can be had.
MRI *gdfRead(const char *fname, int read_volume);

// Writes the volume's single frame as gdf_image_stem + "_<n>.img" files (n
// from 1) and the info file fname. Returns 0; -4 (nothing written) without
// an image stem, with more than one frame, without voxels or for a voxel
// type other than MRI_UCHAR, MRI_INT16 and MRI_FLOAT; -2 when no buffer can
// be had; -5 when a file cannot be created or written. The slices and the
// info file are renamed into place together once all are complete, so a
// failure leaves the files of an earlier write.
int gdfWrite(MRI *mri, const char *fname);

// Adds to set the slice images the info file names (its IMAGE_FILE_PATH,
// the '*' standing for the slice number), nothing when it cannot be read or
// names none. Silent.
void gdfImageFileSet(const char *fname, FioFileSet *set);
