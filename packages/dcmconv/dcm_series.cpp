// One group of files to one volume: see dcm_series.h.
#include "dcm_series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_bids.h"
#include "dcm_dti.h"
#include "dcm_geometry.h"
#include "dcm_gzip.h"
#include "dcm_header.h"
#include "dcm_naming.h"
#include "dcm_notes.h"
#include "dcm_ortho.h"
#include "dcm_pixels.h"
#include "dcm_protocol.h"
#include "dcm_result.h"
#include "dcm_scale.h"
#include "dcm_tilt.h"
#include "dcm_timing.h"
#include "dcm_write.h"

namespace {

const int kMaxDim = 32767; // NIfTI-1 dimensions are 16-bit

// The working state of one conversion.
struct Assembly {
  // Borrows the sort table, records, names and dti4D table from the caller, so changes to them
  // outlast the conversion. The options are a copy, and img belongs to this object.
  Assembly(int n, TDCMsort *s, TDICOMdata *l, TSearchList *names, const TDCMopts &o, TDTI4D *t,
           int seg)
      : nConvert(n), dcmSort(s), dcmList(l), nameList(names), opts(o), dti4D(t), segVol(seg) {
    memset(&hdr, 0, sizeof(hdr));
  }
  // A copy would share img, and both destructors would free it.
  Assembly(const Assembly &) = delete;
  Assembly &operator=(const Assembly &) = delete;

  int nConvert;
  TDCMsort *dcmSort;
  TDICOMdata *dcmList;
  TSearchList *nameList;
  TDCMopts opts;
  TDTI4D *dti4D;
  int segVol;

  int N = 0;                 // files used (a Siemens CT series may drop some)
  nifti_1_header hdr;        // the volume header
  unsigned char *img = nullptr;
  uint64_t imgsz = 0;        // bytes of one file's image
  std::vector<float> sliceMM; // positions of unevenly spaced slices, else empty
  bool iVaries = false, hasOverlay = false;
  int sliceDir = 0;
  char pathoutname[2048] = {0};

  // Position i in the sort order leads to a record through dcmSort, and the same index selects the
  // file name. Re-sorting dcmSort therefore changes what rec(i) and first() return, while a
  // reference taken earlier stays on its old record. Fetch first() again after any step that may
  // reorder.
  TDICOMdata &rec(int i) { return dcmList[dcmSort[i].img]; }
  TDICOMdata &first() { return rec(0); }
  TDICOMdata &last() { return rec(N > 0 ? N - 1 : 0); }
  const char *name(int i) { return nameList->str[dcmSort[i].img]; }

  // Covers the early returns of assemble and writeOutputs; after a full run img is null because
  // the record has taken the buffer.
  ~Assembly() { free(img); }
};

double seriesKey(const TDICOMdata &d, int segVol) {
  // The tenths tell apart parts of a series that share one UID checksum: checksum 1234 with
  // segment 3 gives 1234.2, and so does echo 2 without a segment. Segment 1 and echo 1 add
  // nothing. A positive segment takes precedence over the echo number.
  double key = d.seriesUidCrc;
  if (segVol > 0)
    key += (segVol - 1) / 10.0;
  else if (d.echoNumber > 1)
    key += d.echoNumber / 10.0;
  return key;
}

bool isLocalizerName(const char *seq) {
  return strcmp(seq, "_tfl2d1") == 0 || strcmp(seq, "_fl3d1_ns") == 0 ||
         strcmp(seq, "_fl2d1") == 0;
}

// Files of the group at the first file's image position.
int countAtFirstPosition(Assembly &a) {
  // When each volume repeats the same positions, this is the number of volumes: 120 files of 30
  // slices have 4 files at the first position.
  int n = 0;
  for (int i = 0; i < a.N; i++)
    if (isSamePosition(a.first(), a.rec(i)))
      n++;
  return n;
}

// Step 13 of the stacking: how single-slice files make slices and volumes.
void stackSingleSlices(Assembly &a) {
  nifti_1_header &h = a.hdr;
  TDICOMdata &f = a.first();
  if (f.manufacturer == kMANUFACTURER_SIEMENS && isSameFloat(f.TR, 0.0f))
    a.N = siemensCtKludge(a.N, a.dcmSort, a.dcmList);
  // Read after the CT step, which may lower a.N.
  const int N = a.N;
  int L = f.locationsInAcquisition;
  const int M = f.locationsInAcquisitionMax;
  int nAcq = 1;
  bool ambiguous = N > 1;
  // The second location count is accepted only if the positions agree with it. With N = 120 and M
  // = 30, four files at the first position match 120 / 30, so L becomes 30 and the loop starts at
  // kVolumes.
  if (M > 0 && N % M == 0) {
    nAcq = countAtFirstPosition(a);
    ambiguous = nAcq == 1 && N > 1;
    if (nAcq == N / M) {
      printf("Resolved discrepancy between tags (0020,1002; 0021,104F; 0054,0081)\n");
      L = M;
    }
  }
  f.locationsInAcquisition = L;
  enum Step { kLocations, kRecount, kRepeats, kVolumes, kDone };
  Step step = ambiguous ? kLocations : kVolumes;
  bool recounted = false;
  // Settles dim[3] and dim[4] from tags first and positions second. 120 files with L = 30 go
  // kLocations (nAcq 4), kVolumes (30 x 4), done. 30 files with L = 30 get nAcq 1, so kVolumes
  // asks for a recount, which also finds 1, and kRepeats makes one volume of 30 slices. kRecount
  // returns to kVolumes only with nAcq above 1, so the loop ends.
  while (step != kDone) {
    switch (step) {
    case kLocations:
      if (L > 0 && N % L == 0) {
        nAcq = N / L;
        step = kVolumes;
        break;
      }
      if (L > 0)
        printf("DICOM images may be missing, expected %d spatial locations per volume, but found "
               "%d slices.\n",
               L, N);
      step = kRecount;
      break;
    case kRecount:
      nAcq = countAtFirstPosition(a);
      recounted = true;
      if (nAcq > 1) {
        step = kVolumes;
      } else {
        // No position repeats, so this is one plain volume and kRepeats prints no message about
        // repeated positions.
        ambiguous = false;
        step = kRepeats;
      }
      break;
    case kVolumes: {
      // One volume by the tags is not taken as final until the positions have been counted.
      if (!recounted && nAcq < 2) {
        step = kRecount;
        break;
      }
      const int d3 = N / nAcq;
      // A volume needs at least two slices and the files must divide evenly: 31 files with 2 at
      // the first position fail here and go to kRepeats.
      if (d3 < 2 || N % nAcq != 0) {
        ambiguous = true;
        step = kRepeats;
        break;
      }
      h.dim[0] = 4;
      // The casts to short hold because assemble has already refused more than kMaxDim files.
      h.dim[3] = (short)d3;
      h.dim[4] = (short)nAcq;
      if (L > 0 && L != d3)
        printf("DICOM images may be missing, expected %d spatial locations per volume, but found "
               "%d.\n",
               L, d3);
      step = kDone;
      break;
    }
    case kRepeats:
      if (f.isXA && N > nAcq && ambiguous) {
        nAcq = nAcq > 1 ? nAcq - 1 : 1;
        h.dim[0] = 4;
        h.dim[4] = (short)nAcq;
        h.dim[3] = (short)(N / nAcq);
        if (N != nAcq && nAcq > 1)
          printf("Slice positions repeated, but number of slices (%d) not divisible by number of "
                 "repeats (%d): converting only complete volumes.\n",
                 N, nAcq);
      } else {
        // Fallback: the files become the slices of a single volume, whether or not positions
        // repeat.
        h.dim[3] = (short)N;
        if (N != nAcq && ambiguous) {
          printf("Slice positions repeated, but number of slices (%d) not divisible by number of "
                 "repeats (%d): missing images?\n",
                 N, nAcq);
          if (L > 0)
            printf("Hint: expected %d locations\n", L);
        }
      }
      step = kDone;
      break;
    case kDone:
      break;
    }
  }
  // A property seen in just one file, such as a differing coil, still has to mark the group, so
  // the flags are gathered in one record. Overlays are noted in the assembly itself because
  // saveOverlays looks at the files one by one.
  for (int i = 0; i < N; i++) {
    TDICOMdata &d = a.rec(i);
    if (d.isHasOverlay)
      a.hasOverlay = true;
    if (d.isCoilVaries)
      f.isCoilVaries = true;
    if (d.isMultiEcho)
      f.isMultiEcho = true;
    if (d.isNonParallelSlices)
      f.isNonParallelSlices = true;
    if (d.isHasPhase)
      f.isHasPhase = true;
    if (d.isHasReal)
      f.isHasReal = true;
    if (d.isHasImaginary)
      f.isHasImaginary = true;
  }
}

// Step 14: times between volumes from the acquisition times of the files at
// the first position.
void volumeTiming(Assembly &a) {
  nifti_1_header &h = a.hdr;
  // Reordering works on dim[3] x dim[4] entries, so it runs only when the group has that many
  // files.
  if (a.first().manufacturer == kMANUFACTURER_PHILIPS &&
      (int64_t)h.dim[3] * (h.dim[4] > 1 ? h.dim[4] : 1) <= a.N)
    ensureSequentialSlicePositions(h.dim[3], h.dim[4], a.dcmSort, a.dcmList, a.opts.verbosity);
  // Fetched after the reordering, which may have put another file first.
  TDICOMdata &f = a.first();
  TDTI4D *t = a.dti4D;
  std::vector<int> atFirst;
  for (int i = 0; i < a.N; i++)
    if (isSamePosition(f, a.rec(i)))
      atFirst.push_back(i);
  for (size_t k = 0; k < atFirst.size() && k < kMaxDTI4D; k++)
    t->frameDuration[k] = a.rec(atFirst[k]).frameDuration;
  // These start values make maxDt - minDt negative when no positive step is found, so the warning
  // about varying times stays silent.
  float minDt = 1000000.0f, maxDt = -1.0f, maxFromFirst = -1.0f;
  int n = 0;
  TDICOMdata *prev = &f;
  for (int i : atFirst) {
    TDICOMdata *d = &a.rec(i);
    float dt = acquisitionTimeDifference(prev, d);
    n++;
    prev = d;
    // Steps of zero or backwards in time are left out of the extremes, though the file still
    // counts in n.
    if (dt > 0) {
      if (dt < minDt)
        minDt = dt;
      if (dt > maxDt)
        maxDt = dt;
      float fromFirst = acquisitionTimeDifference(&f, d);
      if (fromFirst > maxFromFirst)
        maxFromFirst = fromFirst;
    }
  }
  if (n > 1 && maxFromFirst > 0) {
    // n volumes have n - 1 intervals: files at 0, 2, 4 and 6 s give 6 / 3 = 2 s.
    const float trAvg = maxFromFirst / (float)(n - 1);
    // When the measured interval differs from the header's by more than 0.05 s, the header's value
    // is kept in the table before the next lines overwrite it.
    if (fabsf(trAvg - h.pixdim[4]) > 0.05f) {
      if (f.isIR && f.manufacturer != kMANUFACTURER_PHILIPS)
        t->repetitionTimeInversion = h.pixdim[4];
      else
        t->repetitionTimeExcitation = h.pixdim[4];
    }
    h.pixdim[4] = trAvg;
    // The record holds milliseconds, the header seconds.
    f.TR = trAvg * 1000.0f;
  }
  if (f.aslFlags != 0)
    for (size_t k = 0; k < atFirst.size() && k < kMaxDTI4D; k++)
      t->triggerDelayTime[k] = (float)a.rec(atFirst[k]).triggerTime;
  // Steps of 2.0 and 2.5 s differ by 0.5 and count as varying. The onset of each volume relative
  // to the first file is then stored, since a single interval can no longer describe the series.
  if (maxDt - minDt > 0.05f) {
    printf("Warning: ");
    printf("Seconds between volumes varies\n");
    for (size_t k = 0; k < atFirst.size() && k < kMaxDTI4D; k++) {
      t->frameReferenceTime[k] = acquisitionTimeDifference(&f, &a.rec(atFirst[k]));
      t->decayFactor[k] = a.rec(atFirst[k]).decayFactor;
    }
    if (f.modality == kMODALITY_PT)
      h.pixdim[4] = 0.0f;
    else
      t->decayFactor[0] = -1;
    // Outside PET the first decay factor just stored is replaced by -1.
    if (a.opts.verbosity > 0) {
      printf(" OnsetTime = [");
      for (size_t k = 0; k < atFirst.size() && k < kMaxDTI4D; k++)
        printf(" %g", t->frameReferenceTime[k]);
      printf(" ]\n");
    }
  }
}

// Equal spacing of consecutive slices within 0.2 mm of the first gap.
bool isEquidistant(Assembly &a, float dx) {
  // The first gap is dx itself on entry, and a group of one file passes. In a group of several
  // volumes the step from one volume to the next is tested too, so equal slices alone do not make
  // it true.
  for (int i = 0; i + 1 < a.N; i++)
    if (!isSameFloatT(dx, intersliceDistance(a.rec(i), a.rec(i + 1)), 0.2f))
      return false;
  return true;
}

void fillSlicePositions(Assembly &a) {
  a.sliceMM.assign((size_t)a.N, 0.0f);
  // Distances are from the first slice, not from the neighbour: gaps of 3, 3 and 6 mm give 0, 3, 6
  // and 12.
  for (int i = 1; i < a.N; i++)
    a.sliceMM[(size_t)i] = intersliceDistance(a.first(), a.rec(i));
}

// Warns when two files of one volume of single slices lie at the same
// position (isSamePosition): files of two series under one series key, or
// copies of a file, then fill two slices of the volume. The first such pair
// is named, with the number of pairs when there are more.
void warnSharedPositions(Assembly &a) {
  // Volume v holds files v * d3 to v * d3 + d3 - 1. Positions are compared within a volume only,
  // because between volumes they are expected to repeat.
  const int d3 = a.hdr.dim[3], nVol = a.hdr.dim[0] >= 4 && a.hdr.dim[4] > 1 ? a.hdr.dim[4] : 1;
  int pairs = 0, first = -1, second = -1;
  std::vector<int> order;
  for (int v = 0; v < nVol; v++) {
    order.clear();
    for (int k = 0; k < d3 && v * d3 + k < a.N; k++)
      order.push_back(v * d3 + k);
    // Along x, so that equal positions lie within a window of each other.
    const auto x = [&](int i) { return a.rec(i).patientPosition[1]; };
    // Once sorted by x, the inner loop can stop at the first file with another x instead of
    // testing each pair.
    std::sort(order.begin(), order.end(), [&](int i, int j) { return x(i) < x(j); });
    for (size_t i = 0; i < order.size(); i++)
      for (size_t j = i + 1; j < order.size() && isSameFloat(x(order[i]), x(order[j])); j++)
        if (isSamePosition(a.rec(order[i]), a.rec(order[j])) && pairs++ == 0) {
          // The sort has mixed the indices, so min and max restore file order for the message.
          // Three files at one position count as three pairs.
          first = std::min(order[i], order[j]);
          second = std::max(order[i], order[j]);
        }
  }
  if (pairs == 0)
    return;
  const float *p = a.rec(first).patientPosition;
  printf("Warning: ");
  printf("%s and %s lie at the same slice position [%g %g %g] in one volume", a.name(first),
         a.name(second), p[1], p[2], p[3]);
  if (pairs > 1)
    printf(" (%d pairs of files in all)", pairs);
  printf("\n");
}

// Step 15: slice spacing of single-slice files; false when the slice order
// cannot be made consistent.
bool sliceSpacing(Assembly &a) {
  nifti_1_header &h = a.hdr;
  const int N = a.N;
  const int verbosity = a.opts.verbosity;
  // Reads files 0 and 1, so the caller must make sure that N is above 1.
  float dx = intersliceDistance(a.rec(0), a.rec(1));
  const bool equalGaps = isEquidistant(a, dx);
  // Several volumes jump back to the first slice between volumes, so unequal gaps are normal
  // there. The warning and the re-sorting below are therefore limited to a single volume.
  bool isEq = h.dim[4] > 1 ? equalGaps : N > 1;
  if (h.dim[4] <= 1 && !equalGaps) {
    fillSlicePositions(a);
    printf("Warning: ");
    printf("Interslice distance varies in this volume (incompatible with NIfTI format).\n");
    if (verbosity > 0) {
      printf("Dimensions %d %d %d %d nAcq %d nConvert %d\n", h.dim[1], h.dim[2], h.dim[3], h.dim[4],
             h.dim[4], N);
      printf(" Distance from first slice:\n");
      printf("dx=[0");
      for (int i = 1; i < N; i++)
        printf(" %g", a.sliceMM[(size_t)i]);
      printf("]\n");
    }
    isEq = false;
    if (N > 2) {
      int repeats = 1;
      if (isSameFloatGE(intersliceDistance(a.rec(0), a.rec(1)), 0.0f))
        repeats++;
      for (int i = 1; i < N - 1; i++)
        if (isSameFloatGE(intersliceDistance(a.rec(0), a.rec(i)), 0.0f))
          repeats++;
      bool ascending = true;
      for (int i = 1; i < N; i++)
        if (intersliceDistance(a.rec(0), a.rec(i)) < intersliceDistance(a.rec(0), a.rec(i - 1)))
          ascending = false;
      // Sorting by position can only help when the files are out of order and no repeat of the
      // first position was found. If they ascend already, the uneven positions stay in sliceMM for
      // the equidistant output.
      if (repeats == 1 && !ascending) {
        if ((int64_t)h.dim[3] * (h.dim[4] > 1 ? h.dim[4] : 1) <= N)
          ensureSequentialSlicePositions(h.dim[3], h.dim[4], a.dcmSort, a.dcmList, verbosity);
        h.pixdim[3] = intersliceDistance(a.rec(0), a.rec(1));
        isEq = isEquidistant(a, intersliceDistance(a.rec(0), a.rec(1)));
        // The positions computed above belong to the old order. They are rebuilt and then cleared
        // if the gaps are now equal, since an empty sliceMM is what tells the output steps that
        // the spacing is even.
        fillSlicePositions(a);
        if (isEq) {
          printf("Slice re-ordering resolved inter-slice distance variability.\n");
          a.sliceMM.clear();
        }
      } else if (!ascending) {
        printf("Unable to equalize slice distances: slice order not consistently ascending.\n");
        printf("First spatial position repeated %d times\n", repeats);
        fprintf(stderr, "Error: ");
        fprintf(stderr, " Recompiling with '-DmyInstanceNumberOrderIsNotSpatial' might help.\n");
        return false;
      }
      const int firstNum = a.first().imageNumber, lastNum = a.last().imageNumber;
      // Numbers 1 to 40 span 40 instances; with 38 files found that is reported as possibly
      // missing images. This is a message only, and the conversion goes on.
      const int range = abs(lastNum - firstNum) + 1;
      const int L = a.first().locationsInAcquisition;
      if (range != N && range > 1) {
        if (L > 0 && N % L != 0) {
          fprintf(stderr, "Error: ");
          fprintf(stderr,
                  "Missing images. Found %d images, expected %d slices per volume and instance "
                  "number (0020,0013) ranges from %d to %d\n",
                  N, L, firstNum, lastNum);
        } else {
          printf("Warning: ");
          printf("Missing images? Expected %d images, but instance number (0020,0013) ranges from "
                 "%d to %d\n",
                 N, firstNum, lastNum);
        }
        if (verbosity > 0) {
          printf("instance=[");
          for (int i = 0; i < N; i++)
            printf(" %d", a.rec(i).imageNumber);
          printf("]\n");
        }
      }
    }
  }
  const int vendor = a.first().manufacturer;
  // A zero first gap among unequal ones means that neighbouring files repeat a slice, so time runs
  // faster than space. The swap turns s1t1, s1t2, s2t1, s2t2 into s1t1, s2t1, s1t2, s2t2, and dx
  // is measured again between what are now different slices.
  if (!equalGaps && dx == 0.0f &&
      (vendor == kMANUFACTURER_GE || vendor == kMANUFACTURER_PHILIPS ||
       vendor == kMANUFACTURER_UNKNOWN)) {
    swapDim3Dim4(h.dim[3], h.dim[4] > 1 ? h.dim[4] : 1, a.dcmSort);
    dx = intersliceDistance(a.rec(0), a.rec(1));
    if (verbosity > 0)
      printf("Swizzling 3rd and 4th dimensions (XYTZ -> XYZT), assuming interslice distance is "
             "%f\n",
             dx);
  }
  // Here the gaps are equal and zero, so the files are N time points of one slice.
  if (dx == 0.0f && isEq) {
    printf("Warning: ");
    printf("All images appear to be a single slice - please check slice/vector orientation\n");
    h.dim[3] = 1;
    h.dim[4] = (short)N;
    h.dim[0] = 4;
  }
  // The spacing measured from the positions replaces the header's value when they differ; a zero
  // gap never does.
  if (dx > 0 && !isSameFloatGE(dx, h.pixdim[3]))
    h.pixdim[3] = dx;
  a.first().xyzMM[3] = dx;
  return true;
}

// Step 16: the pixels of every file of the group, in sort order. Each image
// must have the first one's size: a larger one would not fit its place.
bool loadAllFiles(Assembly &a) {
  // Starts at 0 although assemble has already stored one image there: re-sorting may have put
  // another file first, and its pixels must match the new order.
  for (int i = 0; i < a.N; i++) {
    nifti_1_header h;
    unsigned char *one = nii_loadImgXL(a.name(i), &h, a.rec(i), a.iVaries,
                                       a.opts.compressedSyntaxFlag, a.opts.verbosity, a.dti4D);
    if (!one)
      return false;
    // The copy below moves exactly imgsz bytes, so the sizes must agree before it.
    if (h.dim[1] != a.hdr.dim[1] || h.dim[2] != a.hdr.dim[2] || h.bitpix != a.hdr.bitpix ||
        nii_ImgBytes(h) != a.imgsz) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Image dimensions differ %s %s", a.name(0), a.name(i));
      free(one);
      return false;
    }
    memcpy(a.img + (uint64_t)i * a.imgsz, one, (size_t)a.imgsz);
    free(one);
    if (a.opts.verbosity > 0)
      printf("load Image #%d %s, size %ld\n", i, a.name(i), (long)a.imgsz);
  }
  if (a.hdr.dim[4] > 1)
    checkDateTimeOrder(&a.first(), &a.last());
  return true;
}

// Steps 1-23: selection, loading, stacking, spacing, timing and naming.
// Returns -1 to go on with the output, else the call's result.
int assemble(Assembly &a) {
  // The order matters: selection first, then the first image for the header, then dimensions,
  // timing and spacing, which may reorder files, and only then the pixels and the name.
  TDCMopts &opts = a.opts;
  a.N = a.nConvert;
  if (a.nConvert < 1)
    return 1;
  const double key = seriesKey(a.first(), a.segVol);
  if (opts.seriesFilterCount > 0 && !isSameDouble(key, opts.seriesFilter[0]))
    return 0;
  a.iVaries = intensityScaleVaries(a.nConvert, a.dcmSort, a.dcmList);
  // The table belongs to the caller and may carry values over from an earlier group.
  a.dti4D->repetitionTimeExcitation = 0;
  a.dti4D->repetitionTimeInversion = 0;
  // Bound to the file that is first now; it stays on that record even if the stacking sorts
  // another one to the front.
  TDICOMdata &f0 = a.first();
  if ((a.N > 1 || f0.xyzDim[3] > 1) &&
      (f0.modality == kMODALITY_CT || f0.isXRay || f0.gantryTilt > 0.0f)) {
    f0.gantryTilt = computeGantryTiltPrecise(a.first(), a.last(), opts.verbosity);
    // NaN from the tilt computation ends the conversion as a failure.
    if (std::isnan(f0.gantryTilt))
      return 1;
  }
  if (f0.isPrivateCreatorRemap) {
    printf("Warning: ");
    printf("PrivateCreator remapping detected. DICOMs are not archival quality (issue 435).\n");
  }
  if (f0.isScaleVaries)
    a.iVaries = true;
  if (f0.isXA && f0.CSA.mosaicSlices < 0) {
    printf("Siemens XA10 Mosaics are not primary images and lack vital data.\n");
    printf(" See issue 236 of the converter's public issue tracker.\n");
  }
  // Skipped images return 0, so leaving them out does not count as a failure.
  if (opts.isSkipDerived) {
    if (f0.isDerived) {
      printf("Ignoring derived image(s) of series %ld %s\n", (long)f0.seriesNumber, a.name(0));
      return 0;
    }
    if (f0.isLocalizer || isLocalizerName(f0.sequenceName)) {
      printf("Ignoring localizer (sequence '%s') of series %ld %s\n", f0.sequenceName,
             (long)f0.seriesNumber, a.name(0));
      return 0;
    }
    // One file is still a volume when it is a mosaic or holds several slices; just a lone single
    // slice is ignored.
    if (a.N < 2 && f0.CSA.mosaicSlices < 2 && f0.xyzDim[3] < 2) {
      printf("Ignoring 2D image of series %ld %s\n", (long)f0.seriesNumber, a.name(0));
      return 0;
    }
  }
  if (f0.manufacturer == kMANUFACTURER_UNKNOWN) {
    printf("Warning: ");
    printf("Unable to determine manufacturer (0008,0070), so conversion is not tuned for "
           "vendor.\n");
  }
  nii_getMrikqStruct()->dicomData = f0;
  unsigned char *img0 = nii_loadImgXL(a.name(0), &a.hdr, f0, a.iVaries, opts.compressedSyntaxFlag,
                                      opts.verbosity, a.dti4D);
  if (opts.conversionComment[0]) {
    // aux_file has 24 bytes; clearing it and copying at most 23 leaves a terminating null.
    memset(a.hdr.aux_file, 0, sizeof(a.hdr.aux_file));
    memcpy(a.hdr.aux_file, opts.conversionComment, strnlen(opts.conversionComment, 23));
  }
  if (opts.verbosity > 0)
    printf("Converting %s\n", a.name(0));
  if (!img0)
    return 1;
  a.imgsz = nii_ImgBytes(a.hdr);
  const uint64_t total = a.imgsz * (uint64_t)a.N;
  // Dividing the product back detects a 64-bit overflow, and the imgsz test keeps an empty image
  // from dividing by zero. Both cases end in the error below.
  a.img = a.imgsz > 0 && total / a.imgsz == (uint64_t)a.N ? (unsigned char *)malloc((size_t)total)
                                                           : nullptr;
  if (!a.img) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to hold %d images of %llu bytes (%s)\n", a.N,
            (unsigned long long)a.imgsz, a.name(0));
    free(img0);
    return 1;
  }
  memcpy(a.img, img0, (size_t)a.imgsz);
  free(img0);
  printf("load Image %s, size %ld\n", a.name(0), (long)a.imgsz);
  a.hasOverlay = f0.isHasOverlay;
  nifti_1_header &h = a.hdr;
  if (a.N > 1) {
    // Turns the first record's trigger time into the span of the group: 500 in the first file and
    // 9500 in the last leave 9000. ASL series keep their own values, which volumeTiming stores per
    // volume.
    if (a.last().triggerTime - f0.triggerTime > 0 && f0.aslFlags == 0)
      f0.triggerTime = a.last().triggerTime - f0.triggerTime;
    if (f0.gantryTilt != 0.0f) {
      printf("Warning: ");
      printf("Note these images have gantry tilt of %g degrees (manufacturer ID = %d)\n",
             f0.gantryTilt, f0.manufacturer);
    }
    // NIfTI-1 sizes are shorts, so this must come before the casts of a.N below.
    if (a.N > kMaxDim) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Too many images (%d) for one NIfTI volume: %s\n", a.N, a.name(0));
      return 1;
    }
    // Files that are volumes themselves are stacked along the next free dimension: 10 files of
    // 64x64x30 become 64x64x30x10, and 10 four-dimensional files fill dim[5].
    if (h.dim[3] > 1) {
      if (h.dim[4] > 1) {
        h.dim[5] = (short)a.N;
        h.dim[0] = 5;
      } else {
        h.dim[4] = (short)a.N;
        h.dim[0] = 4;
      }
    } else {
      // Sets dim[3] and dim[4], which the timing and spacing steps read. It may also lower a.N,
      // hence the repeated a.N > 1 tests.
      stackSingleSlices(a);
      TDICOMdata &f = a.first();
      if (a.N > 1 && (f.modality == kMODALITY_PT ||
                      (opts.isCountSlicesByPosition && f.manufacturer != kMANUFACTURER_GE)))
        volumeTiming(a);
      if (a.N > 1 && !sliceSpacing(a))
        return 1;
      warnSharedPositions(a);
    }
    TDICOMdata &f = a.first();
    if ((f.manufacturer == kMANUFACTURER_CANON || f.manufacturer == kMANUFACTURER_TOSHIBA) &&
        f.CSA.numDti <= 0 && h.dim[4] > 1)
      for (int i = 1; i < a.N; i++)
        if (a.rec(i).CSA.numDti > 0)
          f.CSA.numDti = 1;
    // The sort order is final here, so the pixels can be laid out by it. Sidecar-only runs skip
    // the decoding.
    if (!opts.isOnlyBIDS && !loadAllFiles(a))
      return 1;
  }
  TDICOMdata &f = a.first();
  if (opts.verbosity > 1)
    reportProtocolBlockGE(&f, a.name(0));
  if (dcmWrapperDebug())
    setenv("PRNBVECDEBUG", "yes", 1);
  // The slice direction is kept because the diffusion tables depend on it too.
  a.sliceDir = sliceTimingCore(a.dcmSort, a.dcmList, &h, opts.verbosity, a.name(0), a.N, opts);
  if (f.protocolName[0] == 0)
    rescueProtocolName(&f, a.name(0));
  if (nii_createFilename(f, a.pathoutname, opts) != 0 || a.pathoutname[0] == 0)
    return 1;
  if (opts.seriesFilterCount > 0) {
    const double k = seriesKey(f, a.segVol);
    bool selected = false;
    for (int64_t i = 0; i < opts.seriesFilterCount && i < kMaxSeriesFilter; i++)
      if (isSameDouble(k, opts.seriesFilter[i]))
        selected = true;
    if (!selected)
      return 0;
  }
  // A negative filter count means the series are only listed, so no sidecar is written;
  // writeOutputs prints the key and stops.
  if (opts.seriesFilterCount >= 0)
    nii_SaveBIDSX(a.pathoutname, f, opts, &h, a.name(0), a.dti4D);
  if (opts.isOnlyBIDS)
    return 0;
  return -1;
}

// Step 1 of the output: keeps the volumes of one echo segment; false when
// there is none.
bool selectSegment(Assembly &a) {
  nifti_1_header &h = a.hdr;
  const int nVol = h.dim[4]; // a short: within the tables
  std::vector<int> keep;
  // With echoIndex 1, 2, 1, 2 and segVol 2, volumes 1 and 3 are kept and dim[4] becomes 2.
  for (int v = 0; v < nVol; v++)
    if (a.dti4D->echoIndex[v] == a.segVol)
      keep.push_back(v);
  if (keep.empty()) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Series %d does not exist\n", a.segVol);
    return false;
  }
  if (keep.size() == 1)
    h.dim[0] = 3;
  // A header with dim[4] = 1 gives the size of one volume, the step for the copies below.
  nifti_1_header one = h;
  one.dim[4] = 1;
  const uint64_t volBytes = nii_ImgBytes(one);
  unsigned char *out = (unsigned char *)malloc((size_t)(volBytes * keep.size()));
  if (!out) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Out of memory for series %d\n", a.segVol);
    return false;
  }
  for (size_t k = 0; k < keep.size(); k++)
    memcpy(out + k * volBytes, a.img + (uint64_t)keep[k] * volBytes, (size_t)volBytes);
  // The old buffer goes only after the copies are done, and the destructor then owns the smaller
  // one.
  free(a.img);
  a.img = out;
  h.dim[4] = (short)keep.size();
  return true;
}

// Keeps the first failure: a later writer's success does not hide it.
void noteStatus(int *status, int s) {
  if (*status == 0)
    *status = s;
}

// Step 22: one byte image per overlay plane present in the group.
int saveOverlays(Assembly &a, const nifti_1_header &hdr0, bool isSetOrtho, bool isFlipY) {
  int status = 0;
  for (int j = 1; j <= kMaxOverlay; j++) {
    bool present = false;
    for (int i = 0; i < a.N; i++)
      if (a.rec(i).overlayStart[j - 1] > 0)
        present = true;
    if (!present)
      continue;
    // Planes are numbered from 1 in the name but from 0 in overlayStart. A name too long for the
    // path buffer is skipped.
    std::string path = std::string(a.pathoutname) + "_ROI" + std::to_string(j);
    if (path.size() >= sizeof(a.pathoutname))
      continue;
    // Starts from the header saved before any flip, shear or rescaling, so the overlay has to
    // repeat the image's rotation or row flip below to line up with it.
    nifti_1_header oh = hdr0;
    oh.dim[0] = 3;
    for (int k = 1; k <= 3; k++)
      if (oh.dim[k] < 1)
        oh.dim[k] = 1;
    oh.dim[4] = 1;
    oh.datatype = DT_UINT8;
    oh.bitpix = 8;
    oh.scl_slope = 1;
    oh.scl_inter = 0;
    const size_t plane = (size_t)oh.dim[1] * oh.dim[2];
    // Zeroed, so a slice whose file has no such overlay stays empty.
    unsigned char *o = (unsigned char *)calloc(plane * oh.dim[3], 1);
    if (!o) {
      noteStatus(&status, 1);
      continue;
    }
    // A lone file supplies the overlay for all its slices in one call; with several files, each
    // supplies the plane at its own slice index.
    if (a.N == 1) {
      loadOverlay(const_cast<char *>(a.name(0)), o, a.first().overlayStart[j - 1], oh.dim[1],
                  oh.dim[2], oh.dim[3]);
    } else if (a.N == oh.dim[3]) {
      for (int k = 0; k < a.N; k++)
        if (a.rec(k).overlayStart[j - 1] > 0)
          loadOverlay(const_cast<char *>(a.name(k)), o + (size_t)k * plane,
                      a.rec(k).overlayStart[j - 1], oh.dim[1], oh.dim[2], 1);
    }
    if (isSetOrtho)
      o = nii_setOrtho(o, &oh);
    if (isFlipY)
      o = nii_flipY(o, &oh);
    // A writable, null-terminated copy of the path for the save call.
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    noteStatus(&status, nii_saveNII(p.data(), oh, o, a.opts, a.first()));
    free(o);
  }
  return status;
}

// Steps 14.1-14.3: reorientation, row flip or the row-order notice; tells
// whether an equidistant output is wanted.
bool orientImage(Assembly &a, bool *isSetOrtho, bool *isFlipY) {
  nifti_1_header &h = a.hdr;
  const TDICOMdata &f = a.first();
  if (a.opts.isReorient3D && f.is3DAcq && !f.isEPI && h.dim[3] > 1 && h.dim[0] <= 3) {
    if (!a.sliceMM.empty() && a.N > 2) {
      // Each gap may differ from the first by at most 10 percent: positions 0, 1 and 2.15 give
      // gaps 1 and 1.15, which is too uneven to rotate.
      const float d = a.sliceMM[1] - a.sliceMM[0];
      for (int i = 2; i < a.N && i < (int)a.sliceMM.size(); i++) {
        const float di = a.sliceMM[(size_t)i] - a.sliceMM[(size_t)i - 1];
        if (fabsf(d - di) > fabsf(d) * 0.1f) {
          printf("Warning: ");
          printf("Unable to rotate 3D volume: slices not equidistant: %g != %g\n", d, di);
          return true;
        }
      }
    }
    if (dcmWrapperDebug())
      printf("****isSetOrtho = true****\n");
    a.img = nii_setOrtho(a.img, &h);
    *isSetOrtho = true;
    // False keeps writeOutputs from also writing the equidistant version of a rotated volume.
    return false;
  }
  if (a.opts.isFlipRows) {
    if (dcmWrapperDebug())
      printf("calling nii_flipY() ...\n");
    a.img = nii_flipY(a.img, &h);
    if (dcmWrapperDebug())
      printf("****Y flipped****\n");
    *isFlipY = true;
    return true;
  }
  printf("DICOM row order preserved: may appear upside down in tools that ignore spatial "
         "transforms\n");
  return true;
}

// Step 17: the shear of a tilted gantry into the transform.
void shearForTilt(nifti_1_header &h, float tilt) {
  const float theta = tilt * (float)M_PI / 180.0f;
  // The shear divides by the cosine, so a tilt close to 90 degrees leaves the transform as it is.
  if (isSameFloatGE(cosf(theta), 0.0f))
    return;
  // The last entry of the second row is the tangent of the tilt, about 0.268 for 15 degrees.
  // Multiplied from the left, S adds that share of the z row to the y row; the offset column of
  // the transform is not touched.
  mat33 S = {{{1, 0, 0}, {0, 1, sinf(theta) / cosf(theta)}, {0, 0, 1}}};
  mat44 m = sFormMat(&h);
  mat33 R;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      R.m[i][j] = m.m[i][j];
  R = nifti_mat33_mul(S, R);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      m.m[i][j] = R.m[i][j];
  setQSForm(&h, m, true);
}

bool appendSuffix(char *path, size_t cap, const char *suffix) {
  // The extra 1 is the terminating null. If the suffix does not fit, path is left unchanged rather
  // than cut.
  if (strlen(path) + strlen(suffix) + 1 > cap)
    return false;
  strcat(path, suffix);
  return true;
}

// Steps 1-30 of the output.
int writeOutputs(Assembly &a) {
  TDCMopts &opts = a.opts;
  nifti_1_header &h = a.hdr;
  if (a.segVol >= 0 && h.dim[4] > 1 && !selectSegment(a))
    return 1;
  // Runs to nConvert rather than N, so files dropped from a CT series are marked as done too.
  for (int i = 0; i < a.nConvert; i++)
    a.rec(i).isConverted = 1;
  TDICOMdata &f = a.first();
  if (opts.seriesFilterCount < 0) {
    if (f.echoNumber <= 1 && a.segVol < 0) {
      printf("\t%u\t%s\n", f.seriesUidCrc, a.pathoutname);
    } else {
      // Prints the same number that seriesKey forms: echo 2 without a segment gives v = 3 and
      // ".2", and segment 3 also gives ".2". A listed key can thus be used as a filter.
      int v = f.echoNumber <= 1 ? a.segVol : (a.segVol > 0 ? a.segVol : f.echoNumber + 1);
      printf("\t%u.%d\t%s\n", f.seriesUidCrc, v - 1, a.pathoutname);
    }
    printf(" %s\n", a.name(0));
    return 0;
  }
  // Copied before the scaling and orientation steps change h; saveOverlays builds its headers from
  // it.
  const nifti_1_header hdr0 = h;
  if (a.sliceDir < 0)
    printf("***USING_DCMCONVKQWRAPPER***: skip nii_flipZ() when sliceDir < 0 (%s:%s:%d)\n",
           __FILE__, "saveDcmConvCore", __LINE__);
  nii_saveText(a.pathoutname, f, opts, &h, a.name(0));
  // The diffusion table left in the record must be this volume's.
  MRIKQSTRUCT *rec = nii_getMrikqStruct();
  free(rec->bTable);
  rec->bTable = nullptr;
  rec->bTableCount = 0;
  int numADC = 0, status = 0;
  int *volOrder = nii_saveDTI(a.pathoutname, a.N, a.dcmSort, a.dcmList, opts, a.sliceDir, a.dti4D,
                              &numADC, h.dim[4], &status);
  // Must precede the float conversion, which moves the header's slope and intercept into the
  // voxels.
  PhilipsPrecise(&f, opts.isPhilipsPreciseScaling, &h, opts.verbosity);
  if (opts.saveFormat == 2 && h.datatype == DT_UINT16)
    a.img = nii_uint16toFloat32(a.img, &h, opts.verbosity);
  // A buffer just converted to float matches none of these branches. Unsigned data are stretched
  // or relabelled only if the record does not call them signed, and a setting other than 0 or 1
  // leaves the voxels alone.
  if (opts.isMaximize16BitRange == 1 && h.datatype == DT_INT16)
    nii_scale16bitSigned(a.img, &h, opts.verbosity);
  else if (opts.isMaximize16BitRange == 1 && h.datatype == DT_UINT16 && !f.isSigned)
    nii_scale16bitUnsigned(a.img, &h, opts.verbosity);
  else if (opts.isMaximize16BitRange == 0 && h.datatype == DT_UINT16 && !f.isSigned)
    nii_check16bitUnsigned(a.img, &h, opts.verbosity);
  if (f.isXA) {
    printf("Warning: ");
    fputs(a.N < 2 ? "Siemens XA DICOM inadequate for robust conversion (issue 236)\n"
                  : "Siemens XA exported as classic not enhanced DICOM (issue 236)\n",
          stdout);
  }
  printf("Convert %d DICOM (%dx%dx%dx%d)\n", a.N, h.dim[1], h.dim[2], h.dim[3], h.dim[4]);
  fflush(stdout);
  if (h.dim[3] < 2) {
    printf("Warning: ");
    printf("Check that 2D images are not mirrored.\n");
  }
  bool isSetOrtho = false, isFlipY = false;
  const bool isEq = orientImage(a, &isSetOrtho, &isFlipY);
  if (f.epiVersionGE == 4 || f.epiVersionGE == 7 || f.epiVersionGE == 8)
    a.img = nii_flipImgY(a.img, &h);
  // The main volume is written with the sheared transform, while the tilt correction further down
  // needs the unsheared one, so it is saved here.
  const mat44 savedSform = sFormMat(&h);
  const bool tilted = !isSameFloatGE(f.gantryTilt, 0.0f);
  if (tilted)
    shearForTilt(h, f.gantryTilt);
  if (opts.saveFormat != 0)
    removeSclSlopeInter(&h, a.img);
  if (!opts.isKeepPlanarRGB)
    a.img = nii_planar2rgb(a.img, &h, 1);
  if (volOrder)
    a.img = reorderVolumes(&h, a.img, volOrder);
  if (numADC > 0) {
    if (opts.isSkipDerived) {
      printf("Ignoring derived diffusion image(s). Better isotropic and ADC maps can be generated "
             "later processing.\n");
    } else {
      // Written before removeADC takes the derived volumes out, so this file receives the complete
      // set and the main output the reduced one.
      char adc[2048];
      snprintf(adc, sizeof(adc), "%s", a.pathoutname);
      if (appendSuffix(adc, sizeof(adc), "_ADC"))
        noteStatus(&status, opts.isOneFilePerVolume ? nii_saveNII3D(adc, h, a.img, opts, f)
                                                    : nii_saveNII(adc, h, a.img, opts, f));
    }
  }
  if (a.hasOverlay)
    noteStatus(&status, saveOverlays(a, hdr0, isSetOrtho, isFlipY));
  a.img = removeADC(&h, a.img, numADC);
  if (a.iVaries)
    printf("Saving as 32-bit float (slope, intercept or bits allocated varies).\n");
  if (opts.saveFormat != 0)
    noteStatus(&status, nii_saveForeign(a.pathoutname, h, a.img, opts, f, a.dti4D, f.CSA.numDti));
  else if (opts.isOneFilePerVolume)
    noteStatus(&status, nii_saveNII3D(a.pathoutname, h, a.img, opts, f));
  else
    noteStatus(&status, nii_saveNII(a.pathoutname, h, a.img, opts, f));
  if (tilted) {
    // The correction resamples the voxels themselves, so the shear must be out of the transform
    // first or the tilt would count twice.
    setQSForm(&h, savedSform, true);
    if (!opts.isCorrectTilt) {
      printf("Tilt correction skipped\n");
    } else {
      int tiltStatus = 0;
      // A null position table stands for evenly spaced slices. The returned image replaces a.img
      // and is what the outputs below use.
      a.img = nii_saveNII3Dtilt(a.pathoutname, &h, a.img, opts, f,
                                a.sliceMM.empty() ? nullptr : a.sliceMM.data(), f.gantryTilt,
                                f.manufacturer, &tiltStatus);
      noteStatus(&status, tiltStatus);
      // Changes the shared path, so the equidistant and cropped files that follow carry the suffix
      // as well.
      appendSuffix(a.pathoutname, sizeof(a.pathoutname), "_Tilt");
    }
  }
  // sliceMM is filled only for a single volume with uneven gaps, so evenly spaced series skip this
  // output.
  if (isEq && !a.sliceMM.empty()) {
    if (f.isResampled)
      printf("Slice thickness correction skipped: 0008,2111 reports RESAMPLED\n");
    else
      noteStatus(&status, nii_saveNII3Deq(a.pathoutname, h, a.img, opts, f, a.sliceMM.data()));
    a.sliceMM.clear();
  }
  if (opts.isReorient3D && opts.isCrop3D && f.is3DAcq && !f.isEPI && h.dim[3] > 1 && h.dim[0] <= 3)
    noteStatus(&status, nii_saveCrop(a.pathoutname, h, a.img, opts, f));
  // The 348-byte NIfTI-1 header plus 4 extension bytes, where the voxels of a single-file image
  // begin.
  h.vox_offset = 352;
  free(rec->image); // an earlier group of this run; the record was cleared when the run began
  rec->header = h;
  rec->imageBytes = (size_t)nii_ImgBytes(h);
  // Ownership moves to the record. Clearing a.img keeps the destructor from freeing a buffer the
  // record still uses.
  rec->image = a.img;
  a.img = nullptr;
  if (f.xyzDim[0] > 1)
    return 10;
  return status;
}

} // namespace

int saveDcmConvCore(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[], TSearchList *nameList,
                    TDCMopts opts, TDTI4D *dti4D, int segVol) {
  Assembly a(nConvert, dcmSort, dcmList, nameList, opts, dti4D, segVol);
  // The sidecar, tables and volumes of the series go into place together
  // once all are written.
  DcmOutputGroup files;
  int rc = assemble(a);
  // Only -1 leads on to the output; 0 and 1 are final results, such as an ignored series or a
  // failed load.
  if (rc < 0)
    rc = writeOutputs(a);
  // Runs whatever the result was. A failed commit turns a success into 1 but does not replace an
  // earlier code.
  if (files.commit() != 0 && rc == 0)
    rc = 1;
  return rc;
}
