// GE Genesis, LX and XIMG slice series: one big-endian file per slice (and
// per echo), gathered by the numbers in the file names into one 16-bit
// volume. Read only; there are no writers.
//
// Series names (the part after the last '/'): "I.NNN" (slice n in
// "I.%03d") or "<prefix>NNN.MR" for Genesis and XIMG (Genesis also tries
// the zero-padded "<prefix>%03d.MR"), and names made only of 'e', 's', 'i'
// (each once) and digits for LX ("e2s3i7": slice n in "e2s3i<n>"). Any one
// file of a series may be named; the rest are found beside it.
#pragma once

#include "mri.h"

// Each reader returns a new volume of the whole series (voxels read when
// read_volume is non-zero, else header only: only the first file is then
// opened), with geometry from the first file's corner points and normal and
// the scan parameters of its header. Null after ErrorPrintf: -5 for a missing
// or unreadable file, a header cut short, sizes that are not positive or do
// not fit in the file, degenerate geometry, or a pixel block cut short; -4
// for a name that fits no series form.

// Genesis files: pixel and image-header offsets from the header; GE_ODD or
// GE_EVEN keeps only odd or even numbers; several echoes become frames, E
// consecutive files forming one slice; DORVELLA_SWAP flips the normal's A.
MRI *genesisRead(const char *fname, int read_volume);

// GE LX files: fixed header offsets, no scan parameters, one frame.
MRI *gelxRead(const char *fname, int read_volume);

// GE XIMG files: the stored offsets are printed and the fixed ones (pixels
// at 8432, image header at 2308) used; one frame.
MRI *ximgRead(const char *fname, int read_volume);
