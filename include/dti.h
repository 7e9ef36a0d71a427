// b-value and b-vector side files of diffusion volumes.
#pragma once

struct MATRIX;

// Writes rows 1..rows of column 1 of bvals, one "%f" value per line. Returns
// 0, or 1 after "ERROR: DTIwriteBValues(): could not open %s for writing" on
// stdout when the file cannot be created ("could not write %s" when a write,
// the close or the rename into place fails; an earlier file then stays).
int DTIwriteBValues(const MATRIX *bvals, const char *fname);

// Writes rows 1..rows, columns 1-3 of bvecs, one "%16.14f %16.14f %16.14f"
// direction per line. Returns 0, or 1 after "ERROR: DTIwriteBVectors():
// could not open %s for writing" on stdout when the file cannot be created
// or bvecs has fewer than 3 columns ("could not write %s" when a write, the
// close or the rename into place fails; an earlier file then stays).
int DTIwriteBVectors(const MATRIX *bvecs, const char *fname);
