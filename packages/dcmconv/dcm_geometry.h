// Slice geometry of a series: gantry tilt from the slice positions, distances
// between slices, volume-then-position order of Philips and PET series, the
// exchange of the slice and volume axes of a sorted list, and the test for
// intensity scaling that varies across files.
#pragma once

#include "dcm_data.h"
#include "dcm_sort.h"

struct TFloatSort {
  float position; // signed distance from the first slice
  int32_t volume; // volume index
  int32_t index;  // position in the incoming sort list
};

float sqr(float x);
float vec3Length(vec3 v);
// The component of largest magnitude, sign kept (earlier wins ties).
float vec3maxMag(vec3 v);
// v, or -v when its largest component is negative (or NaN).
vec3 makePositive(vec3 v);
// Prints "[x y z]".
void vecRep(vec3 v);
// Tilt (degrees) estimated from the first (d1) and last (d2) file; 0 when
// there is none or the positions are unusable; NaN when the estimate fails.
float computeGantryTiltPrecise(TDICOMdata d1, TDICOMdata d2, int verbose);
// Distance between the slice positions times cos(tilt of d1); d1's slice
// thickness when either position is missing.
float intersliceDistance(TDICOMdata d1, TDICOMdata d2);
// The same, negative when d2 lies against d1's slice normal.
float intersliceDistanceSigned(TDICOMdata d1, TDICOMdata d2);
// Reorders the first nSlices*nVolumes entries by volume, then position.
void ensureSequentialSlicePositions(int d3, int d4, TDCMsort dcmSort[], TDICOMdata dcmList[],
                                    int verbose);
// Entry i*d4+j moves to j*d3+i.
void swapDim3Dim4(int d3, int d4, TDCMsort dcmSort[]);
// True when the files differ in bits allocated, rescale slope or intercept.
bool intensityScaleVaries(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[]);
// qsort order: volume, then position, then index.
int compareTFloatSort(const void *a, const void *b);
