// MINC volumes (netCDF MINC 1 files, and MINC 2 files the library reads)
// through MINC's volume_io layer. The library itself is never handed a name
// from outside: it sees a link (or, for ".gz" files, a copy unpacked here)
// in the temporary directory, so its name expansion and shell decompressors
// never act on the caller's text.
#pragma once

#include "mri.h"

// A new volume from a MINC file (3 or 4 dimensions read in x, y, z, time
// order; the components of a vector dimension are the frames of a 3-D file;
// byte and char voxels as MRI_UCHAR, signed short as MRI_INT16, unsigned
// short as MRI_UINT16, int as MRI_INT64,
// float and double as MRI_FLOAT); read_volume 0 gives the header only. Null
// after ErrorPrintf: -5 for a missing file or one that is no MINC file
// (also a MINC 2 file whose HDF5 structure is damaged or inconsistent), -4
// when the library cannot read it, for another dimension count or voxel
// type, time and vector dimensions together, or sizes the file cannot hold.
MRI *mincRead(const char *fname, int read_volume);

// Writes the volume as MINC with 3 dimensions (4 with "time" for several
// frames) and its own voxel range (MRI_UCHAR as unsigned byte, MRI_INT16 as
// short, MRI_UINT16 as unsigned short, MRI_INT and MRI_INT64 as int,
// MRI_FLOAT as float), through a regular temporary file renamed
// (or, for a device, copied) into place once the library reported success.
// Returns 0; 1 when the library's output or the move into place fails; -4
// for a voxel type MINC does not get here, a name the library would
// expand ('$', a leading '~') or a file that cannot be created; -3 for
// MRI_INT64 values outside the 32-bit range; MRIlimits' failure code. A
// volume without geometry first gets the coronal one (its centre set to 0).
int mincWrite(MRI *mri, const char *fname);
