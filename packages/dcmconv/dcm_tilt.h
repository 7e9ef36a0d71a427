// Geometric repairs of an assembled 3-D volume: gantry-tilt resampling of CT
// volumes, resampling of unevenly spaced slices to equal spacing, cropping of
// a head volume below its top, the truncation of Siemens CT series whose
// positions stop increasing, and the reading of a DICOM overlay plane.
//
// Slice positions, where given, are the distances (mm) of every slice from
// the first one along the slice direction; without them slice z lies at
// z * pixdim[3].
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"
#include "dcm_sort.h"

// Resamples an int16 or float32 volume acquired with gantryTilt degrees of
// tilt onto an orthogonal grid with more rows (hdr changes with it). Without
// slice positions the result is also saved as baseName + "_Tilt". Returns
// the buffer to use from now on: a new one (img freed) when corrected, img
// itself when nothing is to be done or the correction is refused (a type it
// cannot handle, a shift that is not finite, a row count beyond the 32767 a
// NIfTI header holds, or no memory). int16 values are rounded, float32
// values keep their fractions. manufacturer is not used. When saveStatus is
// given, it is set to 1 when the "_Tilt" save fails (left alone otherwise).
unsigned char *nii_saveNII3Dtilt(char *baseName, nifti_1_header *hdr, unsigned char *img,
                                 TDCMopts opts, TDICOMdata d, float *sliceMMarray,
                                 float gantryTilt, int manufacturer, int *saveStatus = nullptr);
// The float32 member of nii_saveNII3Dtilt.
unsigned char *nii_saveNII3DtiltFloat32(char *baseName, nifti_1_header *hdr, unsigned char *img,
                                        TDCMopts opts, TDICOMdata d, float *sliceMMarray,
                                        float gantryTilt, int manufacturer,
                                        int *saveStatus = nullptr);
// Moves the sform and qform origins back by shift rows along the second row
// of their matrices.
void adjustOriginForNegativeTilt(nifti_1_header *hdr, float shiftPxY);
// Resamples a 3-D uint8, int16, float32 or RGB24 volume onto equally spaced
// slices (the smallest gap) and saves it as baseName + "_Eq". 0 when saved
// or nothing to do (opts.isOnlyBIDS); 1 when not possible or a write fails.
int nii_saveNII3Deq(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                    TDICOMdata d, float *sliceMMarray);
// Crops a 3-D 16-bit volume of at least 128 slices to the 169 mm below its
// top slice with signal and saves it as baseName + "_Crop". 0 when saved or
// nothing to do (opts.isOnlyBIDS); 1 when not possible or a write fails.
int nii_saveCrop(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                 TDICOMdata d);
// Inner values become 0.25, 0.5, 0.25 weighted means of their neighbours
// (from a copy); the ends stay; fewer than 3 values stay.
void smooth1D(int num, double *im);
// Number of files to keep of a Siemens CT series: those before the first
// file whose distance from the first drops below its predecessor's.
int siemensCtKludge(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[]);
// |a - b| <= tolerance.
bool isSameFloatT(float a, float b, float tolerance);
// Reads x*y*z overlay bits at byte offset in fname into one byte per pixel
// (0 or 1, least significant bit first). Prints an error when the file does
// not open and a warning when it is too short; vImg is then unchanged.
void loadOverlay(char *imgname, unsigned char *img, int offset, int x, int y, int z);
