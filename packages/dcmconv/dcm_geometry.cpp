// Slice geometry: see dcm_geometry.h.
#include "dcm_geometry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcm_notes.h"

namespace {
// Works out slice tilt, spacing and order from the positions and orientations in the DICOM
// records. The distance functions measure along the line between two slice positions and, when a
// gantry tilt is recorded, scale the result by its cosine. ensureSequentialSlicePositions gives
// each image a volume number and a signed distance from the first image, then sorts dcmSort by
// them; swapDim3Dim4 reorders the same array by index alone. The records are only read, and their
// position and orientation arrays are used from index 1.
const float kFloatEps = 1.1920929e-07f;

vec3 position(const TDICOMdata &d) {
  return setVec3(d.patientPosition[1], d.patientPosition[2], d.patientPosition[3]);
}
// The result points from b to a, so sub(position(d2), position(d1)) leads from d1 to d2.
vec3 sub(vec3 a, vec3 b) { return setVec3(a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2]); }
vec3 rowDir(const TDICOMdata &d) { return setVec3(d.orient[1], d.orient[2], d.orient[3]); }
vec3 colDir(const TDICOMdata &d) { return setVec3(d.orient[4], d.orient[5], d.orient[6]); }
} // namespace

float sqr(float x) { return x * x; }

float vec3Length(vec3 v) { return sqrtf(sqr(v.v[0]) + sqr(v.v[1]) + sqr(v.v[2])); }

// Returns the component of largest magnitude with its sign, the earlier one on a tie: (1, -3, 2)
// gives -3. makePositive relies on that sign.
float vec3maxMag(vec3 v) {
  float m = v.v[0];
  if (fabsf(v.v[1]) > fabsf(m))
    m = v.v[1];
  if (fabsf(v.v[2]) > fabsf(m))
    m = v.v[2];
  return m;
}

vec3 makePositive(vec3 v) {
  if (vec3maxMag(v) >= 0.0f)
    return v;
  return setVec3(-v.v[0], -v.v[1], -v.v[2]);
}

void vecRep(vec3 v) { printf("[%g %g %g]\n", v.v[0], v.v[1], v.v[2]); }

float computeGantryTiltPrecise(TDICOMdata d1, TDICOMdata d2, int verbose) {
  if (isNanPosition(d1))
    return 0.0f;
  vec3 s = sub(position(d2), position(d1));
  float len = vec3Length(s);
  if (isSameFloat(len, 0.0f)) {
    // Both records have the same position, so the slice direction is taken from the first and last
    // positions held in d1.
    s = setVec3(d1.patientPositionLast[1] - d1.patientPosition[1],
                d1.patientPositionLast[2] - d1.patientPosition[2],
                d1.patientPositionLast[3] - d1.patientPosition[3]);
    len = vec3Length(s);
    if (isSameFloat(len, 0.0f))
      return 0.0f;
  }
  if (std::isnan(s.v[0]))
    return 0.0f;
  // The slice vector and the normal are both flipped to a positive main direction, so the angle
  // does not depend on the order of the slices. The length stays the same.
  s = makePositive(s);
  vec3 row = rowDir(d1), col = colDir(d1);
  vec3 n = makePositive(crossProduct(row, col));
  float nLen = vec3Length(n);
  if (isSameFloat(nLen, 0.0f))
    return 0.0f;
  float c = dotProduct(n, s) / (len * nLen);
  float tilt = 0.0f;
  if (!isSameFloat(c, 1.0f))
    tilt = (float)(acos((double)c) * 57.29577951308232);
  if (fabsf(tilt) <= 0.0001f)
    return 0.0f;
  // The cross product gives the sign acos cannot: with normal (0, 0, 1), slice vector (0, 1, 5)
  // gives -11.3 degrees and (0, -1, 5) gives +11.3.
  if (vec3maxMag(crossProduct(s, n)) > 0.0f)
    tilt = -tilt;
  if (std::isnan(tilt) || verbose) {
    printf("Gantry Tilt Parameters (see issue 253)\n");
    printf(" Read =");
    vecRep(row);
    printf(" Phase =");
    vecRep(col);
    printf(" CrossReadPhase =");
    vecRep(n);
    printf(" Slice =");
    vecRep(s);
  }
  printf("Gantry Tilt based on 0018,1120 %g, estimated from slice vector %g\n", d1.gantryTilt,
         tilt);
  return tilt;
}

float intersliceDistance(TDICOMdata d1, TDICOMdata d2) {
  // Without usable positions the recorded slice thickness direction size, xyzMM[3], stands in for
  // the distance.
  if (isNanPosition(d1) || isNanPosition(d2))
    return d1.xyzMM[3];
  float factor = 1.0f;
  // The cosine turns the distance between positions into the gap between slice planes: 5 mm at 20
  // degrees becomes about 4.7.
  if (d1.gantryTilt != 0.0f)
    factor = (float)cos(d1.gantryTilt * M_PI / 180.0);
  float sum = sqr(d1.patientPosition[1] - d2.patientPosition[1]) +
              sqr(d1.patientPosition[2] - d2.patientPosition[2]) +
              sqr(d1.patientPosition[3] - d2.patientPosition[3]);
  return (float)(sqrt((double)sum) * factor);
}

float intersliceDistanceSigned(TDICOMdata d1, TDICOMdata d2) {
  vec3 s = sub(position(d2), position(d1));
  float len = vec3Length(s);
  if (isSameFloat(len, 0.0f))
    return len;
  if (d1.gantryTilt != 0.0f)
    len = (float)(len * cos(d1.gantryTilt * M_PI / 180.0));
  vec3 n = crossProduct(rowDir(d1), colDir(d1));
  // Negative when d2 lies against the row x column normal of d1, so distances from one reference
  // slice can be sorted.
  if (dotProduct(n, s) < 0.0f)
    return -len;
  return len;
}

int compareTFloatSort(const void *a, const void *b) {
  const TFloatSort *x = (const TFloatSort *)a;
  const TFloatSort *y = (const TFloatSort *)b;
  if (x->volume != y->volume)
    return x->volume < y->volume ? -1 : 1;
  if (x->position != y->position)
    return x->position < y->position ? -1 : 1;
  // qsort is not stable; the original index settles ties, so the order is repeatable.
  if (x->index != y->index)
    return x->index < y->index ? -1 : 1;
  return 0;
}

void ensureSequentialSlicePositions(int d3, int d4, TDCMsort dcmSort[], TDICOMdata dcmList[],
                                    int verbose) {
  if (d3 <= 2 || d4 < 1)
    return;
  int64_t total = (int64_t)d3 * d4;
  if (total > 0x7FFFFFFF)
    return;
  int n = (int)total;
  int minVol = 0x7FFFFFFF, maxVol = -0x7FFFFFFF, maxVolBelow = -0x7FFFFFFF;
  int minImg = 0x7FFFFFFF, maxImg = -0x7FFFFFFF, maxPhase = 1;
  for (int i = 0; i < n; i++) {
    const TDICOMdata &d = dcmList[dcmSort[i].img];
    int v = d.rawDataRunNumber;
    if (v < minVol)
      minVol = v;
    if (v > maxVol)
      maxVol = v;
    // Kept apart from maxVol so that numbers of 65535 and above do not hide that the volume number
    // is otherwise constant.
    if (v < 65535 && v > maxVolBelow)
      maxVolBelow = v;
    if (d.imageNumber < minImg)
      minImg = d.imageNumber;
    if (d.imageNumber > maxImg)
      maxImg = d.imageNumber;
    if (d.phaseNumber > maxPhase)
      maxPhase = d.phaseNumber;
  }
  bool useImageNumber = false;
  if (d4 >= 2 && maxPhase <= 1 && minVol == maxVolBelow && minImg != maxImg) {
    printf("Warning: Volume number does not vary (0019,10A2; 0020,0100; 2005,1063; 2005,1413), "
           "assuming meaningful instance number (0020,0013).\n");
    // The instance number then serves as the sort key ahead of position.
    useImageNumber = true;
  }
  if (verbose > 1) {
    printf("Ranges volume %d..%d instance %d..%d\n", minVol, maxVolBelow, minImg, maxImg);
    printf("InstanceNumber\tPosition\tVolume\tRepeat\tASLlabel\tPhase\tTriggerTime\n");
  }
  const TDICOMdata &first = dcmList[dcmSort[0].img];
  bool isASL = first.aslFlags != 0;
  bool phaseAdds = false, phaseIsVolume = false;
  // Phases replace the run number when it is constant; otherwise the two are combined.
  if (!isASL && maxPhase > 1) {
    if (minVol == maxVol)
      phaseIsVolume = true;
    else
      phaseAdds = true;
  }
  std::vector<TFloatSort> fs(n);
  int minV = 0x7FFFFFFF, maxV = -0x7FFFFFFF;
  for (int k = 0; k < n; k++) {
    const TDICOMdata &d = dcmList[dcmSort[k].img];
    int64_t v = d.rawDataRunNumber;
    if (phaseIsVolume)
      v = d.phaseNumber;
    // With maxVol 3, run 2 of phase 4 becomes 2 + 3 * 4 = 14, so runs 1 to 3 of different phases
    // do not collide.
    if (phaseAdds)
      v = d.rawDataRunNumber + (int64_t)maxVol * d.phaseNumber;
    float p = intersliceDistanceSigned(first, d);
    bool isLabel = d.aslFlags == 0x20;
    // Each run takes 2 * maxPhase numbers, with the 0x20 images in the upper half: for maxPhase 3,
    // run 1 uses 1 to 3 and 4 to 6, and run 2 starts at 7.
    if (isASL)
      v = (isLabel ? maxPhase + d.phaseNumber : d.phaseNumber) +
          ((int64_t)d.rawDataRunNumber - 1) * 2 * maxPhase;
    if (useImageNumber)
      v = d.imageNumber;
    if (verbose > 1)
      printf("%d\t%g\t%d\t%d\t%d\t%d\t%g\n", d.imageNumber, p, (int)v, d.rawDataRunNumber,
             isLabel ? 1 : 0, d.phaseNumber, d.triggerTime);
    // Numbers this large all share the single value maxVol + 1.
    if (v >= 65536)
      v = (int64_t)maxVol + 1;
    if (v < -0x7FFFFFFF)
      v = -0x7FFFFFFF;
    fs[k].position = p;
    fs[k].volume = (int32_t)v;
    fs[k].index = k;
    if (fs[k].volume < minV)
      minV = fs[k].volume;
    if (fs[k].volume > maxV)
      maxV = fs[k].volume;
  }
  // A mismatch is only reported; the sort still goes ahead.
  if (!phaseAdds && (int64_t)maxV - minV + 1 != d4)
    fprintf(stderr,
            "Error: Check sorted order: 4D dataset has %d volumes, but volume index ranges "
            "from %d..%d\n",
            d4, minV, maxV);
  qsort(fs.data(), n, sizeof(TFloatSort), compareTFloatSort);
  // The entries are rearranged from a copy, since writing in place would overwrite some before
  // they are moved.
  std::vector<TDCMsort> copy(dcmSort, dcmSort + n);
  for (int k = 0; k < n; k++)
    dcmSort[k] = copy[fs[k].index];
}

void swapDim3Dim4(int d3, int d4, TDCMsort dcmSort[]) {
  if (d3 < 1 || d4 < 1)
    return;
  int64_t n = (int64_t)d3 * d4;
  std::vector<TDCMsort> copy(dcmSort, dcmSort + n);
  // Changes slice-by-slice order to volume-by-volume. With d3 = 3 and d4 = 2, slice 1 of volume 1
  // moves from 1 * 2 + 1 = 3 to 1 * 3 + 1 = 4.
  for (int i = 0; i < d3; i++)
    for (int j = 0; j < d4; j++)
      dcmSort[(int64_t)j * d3 + i] = copy[(int64_t)i * d4 + j];
}

bool intensityScaleVaries(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[]) {
  if (nConvert <= 1)
    return false;
  const TDICOMdata &f = dcmList[dcmSort[0].img];
  for (int i = 1; i < nConvert; i++) {
    const TDICOMdata &d = dcmList[dcmSort[i].img];
    // A different bit depth counts as varying even when slope and intercept agree.
    if (d.bitsAllocated != f.bitsAllocated)
      return true;
    if (isFloatDiff(d.intensityScale, f.intensityScale))
      return true;
    if (isFloatDiff(d.intensityIntercept, f.intensityIntercept))
      return true;
  }
  return false;
}
