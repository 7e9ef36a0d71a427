// DICOM header parser of the converter: one forward walk over the elements
// of a DICOM file with preamble (or a bare data set) into a TDICOMdata record plus the
// per-volume tables of enhanced multi-frame files, followed by the vendor
// rules that complete the record. Pixels are not read: imageStart and
// compressionScheme say where they are and how they are encoded.
//
// Every length read from the file is checked against what remains of it; a
// truncated or corrupt file is reported on stderr and comes back with
// isValid false. Nothing here ends the process.
#pragma once

#include "dcm_data.h"

// Per-frame dimension record of enhanced multi-frame files (84 bytes).
struct TDCMdim {
  uint32_t dimIdx[8];
  int32_t fileOrder;
  float triggerDelayTime, TE, intenScale, intenIntercept, intenScalePhilips, RWVScale, RWVIntercept;
  float V[4];
  bool isPhase, isReal, isImaginary;
};

// qsort comparators of TDCMdim: by dimIdx[7] first down to dimIdx[0]
// (compareTDCMdim) or dimIdx[0] first up to dimIdx[7] (compareTDCMdimRev).
int compareTDCMdim(const void *a, const void *b);
int compareTDCMdimRev(const void *a, const void *b);

// All three preferences 0.
void setDefaultPrefs(TDCMprefs *prefs);
// Parses one file; dti4D must point to a TDTI4D (heap: it is large). A file
// that is no usable DICOM image comes back with isValid false.
TDICOMdata readDICOMx(const char *path, TDCMprefs *prefs, TDTI4D *dti4D);
TDICOMdata readDICOMv(const char *path, int verbosity, int compressFlag, TDTI4D *dti4D);
// readDICOMv with its own temporary tables, verbosity 0, no JPEG 2000.
TDICOMdata readDICOM(const char *path);
