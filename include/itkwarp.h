// A three-frame displacement volume written as an ITK displacement field: a
// NIfTI-1 single file with a five-dimensional float vector of 3 components
// per voxel.
#pragma once

#include "mri.h"

// Writes frames 0, 1, 2 (x, y, z displacements) of an MRI_FLOAT volume;
// gzip when the name ends in 'z'. Returns 0; -4 for another voxel type;
// mriToNiftiQform's failure; -5 when the file cannot be opened, written or
// renamed into place (an earlier file of the name then stays). A
// width, height or depth above 32767 (what the header can hold) ends the
// process with status 1 after a "NIFTI FORMAT ERROR:" line on stdout.
int itkMorphWrite(MRI *mri, const char *fname);
