// The NIfTI-1 header of a converted image: dimensions, type, voxel sizes,
// scaling and units from one header record, then the voxel-to-world matrix
// (sform rows and quaternion qform) from the first and last file of a series,
// with the slice-direction decision the callers use to reverse slices.
#pragma once

#include "dcm_data.h"

// Slice direction code of a Siemens mosaic whose column/row/normal matrix
// has a negative determinant (slice column negated).
#define kSliceOrientMosaicNegativeDeterminant 4

// Fills h from d (all 348 bytes cleared first); with computeSForm also the
// matrices. Returns 0, or 1 for an unsupported bit depth.
int headerDcmConv(TDICOMdata d, nifti_1_header *h, bool computeSForm);
// Description text, dim_info and aux_file, then the matrices; returns the
// slice direction code (0, +-1..3, or 4).
int headerDcmConv2(TDICOMdata first, TDICOMdata last, nifti_1_header *h, int verbose);
// Orientation check, matrix and qform/sform; returns the slice direction code.
int headerDcmConvSForm(TDICOMdata first, TDICOMdata last, nifti_1_header *h, int verbose);
// RAS voxel-to-world matrix; writes the slice direction code.
mat44 set_nii_header_x(TDICOMdata first, TDICOMdata last, nifti_1_header *h, int *sliceDir,
                       int verbose);
// Decides the slice axis of the LPS matrix R and negates its slice column when
// the stack runs the other way; returns +-axis (1..3), 0 for one slice.
int verify_slice_dir(TDICOMdata first, TDICOMdata last, nifti_1_header *h, mat44 *R, int verbose);
// Stores Q44 as sform rows and qform; a NaN matrix gives a default and codes 0.
void setQSForm(nifti_1_header *h, mat44 Q44, bool verbose);
// Q44, or the default matrix (isBogus set) when any element is NaN.
mat44 noNaN(mat44 Q44, bool verbose, bool *isBogus);
