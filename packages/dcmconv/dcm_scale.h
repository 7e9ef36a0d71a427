// Intensity adjustments of an assembled image before it is written: Philips
// precise rescaling, unsigned 16-bit to float, stretching of 16-bit data to
// the type's range, relabelling of unsigned 16-bit data that fits the signed
// range, and folding integer scaling into the voxels. (The samples are
// already their stored bits: the pixel loader masks each file's words.)
//
// None of them fails visibly: a type they do not handle, an empty image or a
// range that does not fit leaves image and header unchanged.
#pragma once

#include "dcm_data.h"

// (value * RS + RI) / (RS * SS), or 0 when RS * SS is 0.
float PhilipsPreciseVal(float lPV, float RS, float RI, float SS);
// For Philips records with constant scaling and SS not 0: prints the three
// scale values when the precise pair differs from (RS, RI) and, with
// isPhilipsPreciseScaling, stores the precise pair in the header (and clears
// the record's SS).
void PhilipsPrecise(TDICOMdata *d, bool isPhilipsPreciseScaling, nifti_1_header *h, int verbosity);
// uint16 images become float32 (v * slope + intercept, identity scaling
// afterwards): returns the new buffer and frees img; img itself for other
// types, and unchanged (after an error) when the new buffer cannot be had.
unsigned char *nii_uint16toFloat32(unsigned char *img, nifti_1_header *hdr, int verbosity);
// int16: voxels multiplied by 32000 / max(|min|, max) (integer) when that is
// 2 or more, scl_slope divided by it, the factor noted in descrip.
void nii_scale16bitSigned(unsigned char *img, nifti_1_header *hdr, int verbosity);
// uint16: the same with 64000 / max.
void nii_scale16bitUnsigned(unsigned char *img, nifti_1_header *hdr, int verbosity);
// uint16 data whose largest voxel is at most 32767 are relabelled int16.
void nii_check16bitUnsigned(unsigned char *img, nifti_1_header *hdr, int verbosity);
// Appends " is<factor>" to descrip when the result stays below 80 characters.
void nii_storeIntegerScaleFactor(int scale, nifti_1_header *hdr);
// int16/uint16 with whole-number slope and intercept whose scaled range fits
// the type: the scaling is applied to the voxels (roundf) and becomes the
// identity.
void removeSclSlopeInter(nifti_1_header *hdr, unsigned char *img);
