// Slice timing of a volume for every vendor: taken from the CSA header, from
// acquisition times of 2-D files, from XA per-file times, or computed (GE
// protocol block, Siemens protocol slice mode); checked against the TR,
// repaired where known faults allow it, and reversed with flipped slices.
// The list is d0.CSA.sliceTiming in ms; a negative first value means none.
#pragma once

#include "dcm_data.h"
#include "dcm_opts.h"
#include "dcm_sort.h"

// Fills the first file's slice times for a group of n files sorted by
// dcmSort; hdr is the header under construction (dim[3] slices, dim[4]
// volumes). Returns the slice direction (headerDcmConv2), -1 when the CSA
// slice numbering is reversed, 0 for fewer than two slices.
int sliceTimingCore(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                    const char *filename, int nConvert, TDCMopts opts);
void sliceTimingUIH(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                    const char *filename, int nConvert);
// True when it took the times from acquisition times (still hhmmss).
bool sliceTimingSiemens2D(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                          const char *filename, int nConvert);
void sliceTimingXA(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                   const char *filename, int nConvert);
// Converts, checks and repairs d0's times against the TR; d1 is the second file.
void checkSliceTiming(TDICOMdata *d0, TDICOMdata *d1, int verbose, bool isHHMMSS);
// Times of a Siemens mosaic from the protocol's slice mode when CSA has none.
void rescueSliceTimingSiemens(TDICOMdata *d, int verbose, int nSL, const char *filename);
// GE slice times from the protocol block, software version and TR.
void sliceTimingGE(TDICOMdata *d0, const char *filename, TDCMopts opts, nifti_1_header *hdr,
                   TDCMsort *dcmSort, TDICOMdata *dcmList, int nConvert);
// Reads "prefix major.minor_xxRelease" after ':' (or the last '\').
void readSoftwareVersionsGE(const char *softwareVersions, int verbose, char *geVersionPrefix,
                            float *geVersion, int *geMajorVersion, int *geMinorVersion,
                            int *geReleaseVersion, bool *is27r3);
void sliceTimeGE(TDICOMdata *d0, int mb, int dim3, float TR, bool isInterleaved,
                 float geMajorVersion, bool is27r3, float groupDelaysec);
// Compares the computed times with the RTIA timer of the second volume.
void sliceTimingGE_Testx0021x105E(TDICOMdata *d0, TDCMopts opts, nifti_1_header *hdr,
                                  TDCMsort *dcmSort, TDICOMdata *dcmList, int nConvert);
// Prints the GE protocol block of fileName.
void reportProtocolBlockGE(TDICOMdata *d, const char *filename);
// Reverses the first nSL times when the CSA slice numbering says flipped.
void reverseSliceTiming(TDICOMdata *d, int verbose, int nSL);

// hhmmss.ffffff as seconds of the day; -1 when unreadable.
float dicomTimeToSec(double dicomTime);
// Seconds from a to b; -1 on different dates or unreadable times.
float acquisitionTimeDifference(TDICOMdata *d1, TDICOMdata *d2);
// Warns when the last file was acquired before the first.
void checkDateTimeOrder(TDICOMdata *d, TDICOMdata *d1);
