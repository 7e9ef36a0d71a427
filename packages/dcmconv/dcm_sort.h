// Grouping of parsed DICOM files into series: sort keys, the pairwise
// same-series test with its warn-once messages, duplicate removal, and the
// walk that forms the groups.
#pragma once

#include <cstdint>

#include "dcm_data.h"
#include "dcm_opts.h"

struct TCRCsort {
  uint64_t img; // index in the record and name lists
  uint32_t crc; // series key
};

struct TDCMsort {
  uint64_t img;               // index in the record and name lists
  uint64_t indx;              // series number << 32 plus image number
  uint32_t dimensionIndex[8]; // [7] = acquisition time of day (ms) when 0
};

struct TWarnings {
  bool manufacturerVaries, modalityVaries, derivedVaries, acquisitionNumberVaries, dimensionsVary,
      dateTimeVaries, studyVaries, echoVaries, triggerVaries, imageKindVaries, coilVaries,
      seriesNumberVaries, seriesUidVaries, protocolVaries, protocolEmpty, orientationVaries,
      mosaicNonParallel;
};

void fillTCRCsort(TCRCsort *s, uint64_t index, uint32_t key);
void fillTDCMsort(TDCMsort *s, uint64_t index, TDICOMdata d);
// qsort order by crc (unsigned).
int compareTCRCsort(const void *a, const void *b);
// qsort order by indx, then dimensionIndex[0..7]; 0 means duplicate.
int compareTDCMsort(const void *a, const void *b);
// Clears every warn-once flag.
void setWarnings(TWarnings *w);
// |a - b| <= 0.0001; false when either is NaN.
bool isSameFloatDouble(double a, double b);
// True when d2 belongs to the group whose reference file is d1. Reports each
// reason once per run (warnings); sets the per-group flags it finds.
bool isSameSet(TDICOMdata d1, TDICOMdata d2, TDCMopts *opts, TWarnings *warnings, bool *isMultiEcho,
               bool *isNonParallelSlices, bool *isCoilVaries);
// Drops entries equal to their predecessor in a sorted group; returns the
// count kept. The verbose form names each dropped file.
int removeDuplicates(int nConvert, TDCMsort dcmSort[]);
int removeDuplicatesVerbose(int nConvert, TDCMsort dcmSort[], char **names);

// Called once per formed group with its sorted, duplicate-free members;
// a non-zero return stops the walk and is returned by nii_formGroups.
typedef int (*TGroupHandler)(int nConvert, TDCMsort *dcmSort, TDICOMdata *dcmList, char **names,
                             void *context);
// Forms the groups of the n parsed records (names index-aligned): sorted by
// series key, the converted and invalid ones skipped (and, with the
// orientation filter, those of the wanted series in other orientations,
// named in a warning), each group tested with
// isSameSet, its flags copied onto the series' files, members sorted and
// de-duplicated, then handed to the handler. Returns 0 or the handler's
// first non-zero status (1 when memory runs out).
int nii_formGroups(TDICOMdata *dcmList, char **names, uint64_t n, TDCMopts *opts,
                   TGroupHandler handler, void *context);
