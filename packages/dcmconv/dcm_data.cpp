// Header record defaults and the per-volume diffusion state: see dcm_data.h.
#include "dcm_data.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "dcm_values.h"

// Sets the defaults of a header record and gathers one frame's diffusion values in a pending
// volume until they can be committed. The setters store a value in TVolumeDiffusion and call
// _update_tvd, so the value that arrives last triggers the commit. A commit needs the
// first-position flag, a b-value and either a direction or a full b-matrix; it writes to dd->CSA
// and the dti4D table, then clears the pending state. initTVolumeDiffusion must bind the record
// before a setter runs.
TDICOMdata clear_dicom_data(TDICOMdata *d) {
  memset(d, 0, sizeof(*d)); // texts empty, flags false, most numbers 0
  const float nan = NAN;
  d->seriesNumber = 1;
  for (int i = 0; i < 5; i++)
    d->xyzDim[i] = 1;
  d->phaseNumber = -1;
  d->spoiling = -1;
  d->mtState = -1;
  d->interp3D = -1;
  d->labelingDurationGE = -1;
  d->epiVersionGE = -1;
  d->internalEpiVersionGE = -1;
  d->geValue10A9 = -1;
  d->rawDataRunNumber = -1;
  d->geValue10E0 = -1;
  d->phasePolarityFlag = -1;
  d->echoNumber = 1;
  d->imageNumber = 1;
  d->bitsAllocated = 16;
  d->samplesPerPixel = 1;
  d->numberOfExcitations = -1;
  d->numberOfArms = -1;
  d->numberOfPointsPerArm = -1;
  d->TI = -1;
  d->intensityScale = 1;
  // NaN is unequal to everything, itself included, so fields with this default must be tested with
  // isnan, not by comparison.
  d->lastScanLoc = nan;
  for (int i = 0; i < 4; i++) {
    d->patientPosition[i] = nan;
    d->patientPositionLast[i] = nan;
    d->xyzMM[i] = 1;
    d->stackOffcentre[i] = nan;
  }
  d->geValue105E = -1;
  d->frameDuration = -1;
  d->pixelPaddingValue = nan;
  d->dateTime = 19770703150928.0;
  for (float &t : d->CSA.sliceTiming)
    t = -1;
  d->CSA.sliceNormV[3] = 1;
  d->CSA.multiBandFactor = 1;
  d->CSA.phaseEncodingDirectionPositive = -1;
  d->isExplicitVR = true;
  d->isLittleEndian = true;
  d->phaseEncodingRC = '?';
  d->patientSex = '?';
  return *d;
}

// The placeholders lie outside real readings: a b-value below 0, and direction components of 2
// where a unit vector stays within -1 to 1. _update_tvd recognises missing data by them.
void clear_volume(TVolumeDiffusion *tvd) {
  tvd->isAtFirstPatientPosition = false;
  tvd->isNonDirectional = false;
  tvd->dtiV[0] = -1;
  tvd->dtiV[1] = tvd->dtiV[2] = tvd->dtiV[3] = 2;
  for (double &b : tvd->bMatrix)
    b = NAN;
}

// dd must be a real record, as a commit writes to it unchecked; dti4D may be null, and then only
// dd->CSA is filled.
void initTVolumeDiffusion(TVolumeDiffusion *tvd, TDICOMdata *dd, TDTI4D *dti4D) {
  tvd->dd = dd;
  tvd->dti4D = dti4D;
  clear_volume(tvd);
}

void set_bVal(TVolumeDiffusion *tvd, float b) {
  tvd->dtiV[0] = b;
  _update_tvd(tvd);
}

float set_bValGE(TVolumeDiffusion *tvd, int length, const unsigned char *bytes) {
  // The text 1000001000 gives b = 1000; digits above the last four are dropped.
  int b = dcmStrInt(length, bytes) % 10000;
  tvd->dtiV[0] = (float)b;
  _update_tvd(tvd);
  return (float)b;
}

void set_diffusion_directionPhilips(TVolumeDiffusion *tvd, float value, int axis) {
  if (axis < 0 || axis > 2)
    return;
  tvd->dtiV[axis + 1] = value;
  _update_tvd(tvd);
}

void set_diffusion_directionGE(TVolumeDiffusion *tvd, int length, const unsigned char *bytes,
                               int axis) {
  if (axis < 0 || axis > 2)
    return;
  tvd->dtiV[axis + 1] = dcmStrFloat(length, bytes);
  _update_tvd(tvd);
}

void set_orientation0018_9089(TVolumeDiffusion *tvd, int length, const unsigned char *bytes,
                              bool isLittleEndian) {
  if (tvd->isNonDirectional) {
    tvd->dtiV[1] = tvd->dtiV[2] = tvd->dtiV[3] = 0;
  } else if (length >= 24) {
    for (int i = 0; i < 3; i++)
      tvd->dtiV[i + 1] = (float)dcmFloatDouble(8, bytes + 8 * i, isLittleEndian);
  }
  _update_tvd(tvd);
}

void set_directionality0018_9075(TVolumeDiffusion *tvd, int length, const unsigned char *bytes) {
  // A negative length becomes an empty text, which counts as non-directional. The zero direction
  // set for such frames is not above 1, so _update_tvd accepts it without a b-matrix.
  std::string s(reinterpret_cast<const char *>(bytes), length > 0 ? (size_t)length : 0);
  tvd->isNonDirectional = s.compare(0, 11, "DIRECTIONAL") != 0 && s.compare(0, 7, "BMATRIX") != 0;
  if (tvd->isNonDirectional)
    tvd->dtiV[1] = tvd->dtiV[2] = tvd->dtiV[3] = 0;
  _update_tvd(tvd);
}

void set_bMatrix(TVolumeDiffusion *tvd, double value, int index) {
  if (index < 0 || index > 5)
    return;
  tvd->bMatrix[index] = value;
  _update_tvd(tvd);
}

void set_isAtFirstPatientPosition_tvd(TVolumeDiffusion *tvd, bool isAtFirst) {
  tvd->isAtFirstPatientPosition = isAtFirst;
  _update_tvd(tvd);
}

namespace {
// Some scanners write the b-matrix shifted by one element; detect the
// inconsistency with the b-value and shift it back.
void repairBMatrix(double b, double m[6]) {
  double xx = m[0], xy = m[1], xz = m[2], yy = m[3], yz = m[4], zz = m[5];
  bool corrupt = xx < 0 || yy < 0 || zz < 0 || fabs(xx + yy + zz - b) > 0.5 ||
                 fabs(sqrt(xx) * sqrt(yy) - xy) > 0.5 || fabs(sqrt(xx) * sqrt(zz) - xz) > 0.5 ||
                 fabs(sqrt(yy) * sqrt(zz) - yz) > 0.5;
  if (!corrupt)
    return;
  printf("Warning: ");
  printf("Fixing corrupt bmat (issue 265). [%g %g %g %g %g %g]\n", xx, xy, xz, yy, yz, zz);
  // The values move down one slot and zz is rebuilt from the rule that the diagonal adds up to b:
  // with b = 1000, xx = 200 and 300 in slot 4, yy becomes 300 and zz 500.
  m[3] = yz;
  m[4] = zz;
  m[5] = b - xx - yz;
  if (m[0] < 0 || m[5] < 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "DICOM BMatrix corrupt.\n");
  }
}
} // namespace

void _update_tvd(TVolumeDiffusion *tvd) {
  if (!tvd->isAtFirstPatientPosition || !(tvd->dtiV[0] >= 0))
    return;
  // A component still at 2 means the direction is incomplete. All six b-matrix elements are then
  // needed, and a single NaN among them keeps the volume pending.
  if (tvd->dtiV[1] > 1 || tvd->dtiV[2] > 1 || tvd->dtiV[3] > 1) {
    for (double v : tvd->bMatrix)
      if (std::isnan(v))
        return;
    double *m = tvd->bMatrix;
    repairBMatrix(tvd->dtiV[0], m);
    vec3 v = nifti_mat33_eig3(m[0], m[1], m[2], m[3], m[4], m[5]);
    for (int i = 0; i < 3; i++)
      tvd->dtiV[i + 1] = v.v[i];
  }
  TDICOMdata *dd = tvd->dd;
  int n = dd->CSA.numDti;
  dd->CSA.numDti = n + 1;
  // The table is used only from the second volume on. The first, so far held in CSA.dtiV alone,
  // must reach S[0] before the next loop overwrites it; the second then goes to S[1], as n is
  // still the old count.
  if (dd->CSA.numDti == 2 && tvd->dti4D)
    for (int i = 0; i < 4; i++)
      tvd->dti4D->S[0].V[i] = dd->CSA.dtiV[i];
  for (int i = 0; i < 4; i++)
    dd->CSA.dtiV[i] = tvd->dtiV[i];
  if (dd->CSA.numDti >= 2 && dd->CSA.numDti <= kMaxDTI4D - 1 && tvd->dti4D)
    for (int i = 0; i < 4; i++)
      tvd->dti4D->S[n].V[i] = tvd->dtiV[i];
  clear_volume(tvd);
}
