// Old-style Siemens IMA series (one 6144-byte big-endian header and one
// 16-bit image per file, an image possibly a mosaic of slices) and blocks of
// raw big-endian voxels.
#pragma once

#include <cstdio>

#include "mri.h"

// Reads the IMA series that the named file belongs to (the files numbered
// consecutively around it, "%d" numbering, same prefix and ".ima"/".IMA"
// extension) into one MRI_INT16 volume; read_volume 0 gives the header only.
// The header values come from the IMA dictionary (imautils.h); a file that
// is DICOM is read by the Siemens DICOM series loader instead. Null after a
// report (-4 for a bad name, a scout series or a mosaic layout that does not
// fit, -5 for a missing or unreadable file, a header whose image cannot be
// in the first file, or a bad slice direction).
MRI *siemensRead(const char *fname, int read_volume);

// A new volume of width x height x depth voxels of type MRI_UCHAR,
// MRI_INT16, MRI_INT or MRI_FLOAT, read slice by slice as big-endian values
// from the stream's current position; the stream stays open, after the last
// slice read. Null after ErrorPrintf(-5, "%s: could not read %dth slice
// (%d)") when the data end first (checked before anything is allocated on a
// seekable stream), -4 for non-positive sizes, -3 for another voxel type.
MRI *MRIreadRaw(FILE *fp, int width, int height, int depth, int type);
