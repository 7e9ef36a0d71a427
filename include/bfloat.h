// bshort and bfloat slice volumes: per slice a raw file D/S_NNN.bshort
// (signed 16-bit) or D/S_NNN.bfloat (32-bit float) holding every frame, and
// a one-line header D/S_NNN.hdr ("rows cols frames byteorder", 0 big-endian,
// 1 little-endian); the geometry in D/S.bhdr, or, for a volume of a known
// subject, the registration side files D/analyse.dat and D/register.dat.
//
// Slices are written big-endian unless BFILE_LITTLE_ENDIAN is set.
#pragma once

#include "fio.h"
#include "mri.h"

// Splits a slice file name or stem into its directory and stem (buffers of
// 1024 characters): "D/S_000.bshort", "D/S_000", "D/S_" and "D/S" all give
// D and S; a name without '/' has directory ".". Returns 0, or -4 (reported)
// for a name ending in '/' or of 1024 characters or more.
int decompose_b_fname(const char *fname, char *dir, char *stem);

// A new volume from the slices of the named stem, type MRI_INT16 (bshort) or
// MRI_FLOAT (bfloat); read_volume 0 gives a header-only volume. The geometry
// comes from the ".bhdr" when it exists, else the slices are counted and the
// volume gets the coronal orientation (ras_good_flag 0). Null on failure: a
// bad type (message on stderr), a bad name (-4), a missing or malformed
// slice header, a missing or short slice file (-5, reported).
MRI *bvolumeRead(const char *fname, int read_volume, int type);

// Writes the volume as slices of type MRI_INT16 or MRI_FLOAT (converted
// without rescaling when the volume has another type; the caller's volume is
// left as it was), then the registration side files when the volume names a
// subject found under SUBJECTS_DIR, else the ".bhdr". Returns 0; 1 for
// another type or a failed conversion; -5 (reported) when a file cannot be
// opened or written. All files are renamed into place together once all are
// complete, so a failure leaves the files of an earlier write.
int bvolumeWrite(MRI *mri, const char *fname, int type);

// Adds to set the files of the bshort/bfloat volume of that name (a slice
// file or a stem): the ".bhdr" and every slice of either type with its
// header, as bvolumeRead finds them (output 0); for bvolumeWrite (output 1)
// also the registration side files it may write beside them. A name
// decompose_b_fname refuses adds nothing.
void bvolumeFileSet(const char *fname, int output, FioFileSet *set);
