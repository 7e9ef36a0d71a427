// BIDS JSON sidecar of a converted volume: acquisition parameters NIfTI has
// no room for, under BIDS key names. The output is always valid JSON: texts
// are escaped (control bytes as \u00XX, Latin-1 as UTF-8) and a value that
// is not a finite number is left out with a warning.
#pragma once

#include <cstdio>

#include "dcm_data.h"
#include "dcm_opts.h"

// Member writers; fmt holds the whole line (tab, key, value format, ",\n").
// Text escaped; nothing for an empty text.
void json_Str(FILE *fp, const char *fmt, const char *value);
// Nothing for value <= 0; a non-finite value is reported, not written.
void json_Float(FILE *fp, const char *fmt, float value);
// Any finite value (zero and negatives included); NaN silently left out,
// infinities reported.
void json_FloatNotNan(FILE *fp, const char *fmt, float value);
// "false" for 0, "true" for positive values, nothing for negative ones.
void json_Bool(FILE *fp, const char *fmt, int value);
// Prints fmt with i and value on standard output unless value is NaN.
void print_FloatNotNan(const char *fmt, int i, float value);

// Writes pathoutname + ".json" for one output volume (when opts.isCreateBIDS)
// from the first file's record d, the header h (dimensions), the name of a
// DICOM file of the series (its Siemens protocol text is re-read) and the
// series' per-volume tables. A file that cannot be created is reported.
void nii_SaveBIDSX(const char *pathoutname, TDICOMdata d, TDCMopts opts, nifti_1_header *h,
                   const char *filename, TDTI4D *dti4D);
// nii_SaveBIDSX with empty per-volume tables.
void nii_SaveBIDS(const char *pathoutname, TDICOMdata d, TDCMopts opts, nifti_1_header *h,
                  const char *filename);
