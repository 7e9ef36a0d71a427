// b-value and b-vector side files of diffusion volumes, the two spaces of
// b-vectors, and the diffusion part of a Siemens pulse-sequence name.
#pragma once

struct MATRIX;
struct MRI;

// b-vector spaces (MRI::bvec_space): gradients in scanner RAS, or along the
// volume's column, row and slice axes.
#define BVEC_SPACE_SCANNER 1
#define BVEC_SPACE_VOXEL 2

// Writes rows 1..rows of column 1 of bvals, one "%f" value per line, through
// the safe output (the file appears only when complete). Returns 0, or 1
// after "ERROR: DTIwriteBValues(): could not open %s for writing" on stdout
// when the file cannot be created (or "could not write %s" when a write, the
// close or the rename fails).
int DTIwriteBValues(const MATRIX *bvals, const char *fname);

// Writes rows 1..rows, columns 1-3 of bvecs, one "%16.14f %16.14f %16.14f"
// direction per line, as DTIwriteBValues does (also 1 when bvecs has fewer
// than 3 columns).
int DTIwriteBVectors(const MATRIX *bvecs, const char *fname);

// Converts vol->bvecs in place from vol->bvec_space to desired (1 or 2,
// through the direction cosines or their inverse; vectors not renormalised)
// and records the new space. Prints "DTIbvecChangeSpace(): %d %d" first.
// 0 on success or when the space is already the desired one; 1 after an
// "ERROR:" line for missing b-vectors, another desired space or direction
// cosines that cannot be inverted (nothing changed).
int DTIbvecChangeSpace(MRI *vol, int desired_bvec_space);

// From a name like "ep_b1000#12": the b-value (the text from the fifth
// character up to '#', "%lf") and the direction number after '#'. 0 when
// both parts were found, 1 for a name shorter than 7 characters or without
// '#' (nothing stored).
int DTIparsePulseSeqName(const char *pulseseq, double *bValue, int *nthDirection);
