// Text notes of a converted volume and the position tests of the series
// assembly.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"

// Version text of the converter, as written to notes and sidecars.
#define kDCMconvVersion "v1.0.20211006"

// Writes pathoutname + ".txt": one tab-separated summary line of the first
// file d, the image dimensions of h and the input file name; only when
// opts.isCreateText. Written under a temporary name; failures are silent
// and leave no partial file.
void nii_saveText(const char *pathoutname, TDICOMdata d, TDCMopts opts, nifti_1_header *h,
                  const char *dcmname);
// True when any of patientPosition[1..3] is NaN.
bool isNanPosition(TDICOMdata d);
// Both positions usable and each coordinate the same within 2^-23.
bool isSamePosition(TDICOMdata d, TDICOMdata d2);
