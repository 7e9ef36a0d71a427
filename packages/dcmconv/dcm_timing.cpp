// Slice timing: see dcm_timing.h.
#include "dcm_timing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcm_header.h"
#include "dcm_protocol.h"

namespace {

// Debug output is on only when the variable is exactly "yes"; an unset variable or another
// spelling leaves it off.
bool isDebug() {
  const char *e = getenv("DCMCONVKQWRAPPER_DEBUG");
  return e && strcmp(e, "yes") == 0;
}

// Slices whose times fit the list.
int listSlices(const nifti_1_header *hdr) {
  // dim[3] can be larger than the timing array, so loops over slice times use this capped count.
  int n = hdr->dim[3];
  if (n < 0)
    return 0;
  return n > kMaxEPI3D ? kMaxEPI3D : n;
}

// Each time is compared with the first, not with its neighbour, so a slow drift is still noticed.
// Fewer than two times count as equal.
bool allTimesEqual(const float *t, int n) {
  for (int i = 1; i < n; i++)
    if (!isSameFloatGE(t[i], t[0]))
      return false;
  return true;
}

// n must be at least 1, because t[0] is read unconditionally.
void rangeOf(const float *t, int n, float *lo, float *hi) {
  *lo = t[0];
  *hi = t[0];
  for (int i = 1; i < n; i++) {
    if (t[i] < *lo)
      *lo = t[i];
    if (t[i] > *hi)
      *hi = t[i];
  }
}

} // namespace

// Turns a DICOM time, a number whose digits read HHMMSS.fraction, into seconds since midnight. For
// example 133015.5 becomes 13 * 3600 + 30 * 60 + 15.5 = 48615.5.
float dicomTimeToSec(double dicomTime) {
  char buf[64];
  // The forced sign and zero padding give fixed columns for the scan: 133015.5 prints as
  // "+133015.50000" and 5 as "+000005.00000", so the hour is always sign plus two digits.
  snprintf(buf, sizeof(buf), "%+013.5f", dicomTime);
  int hr = 0, mn = 0;
  double sec = 0;
  // A value that prints without digits, such as NaN, matches nothing and yields -1.
  if (sscanf(buf, "%3d%2d%lf", &hr, &mn, &sec) < 1)
    return -1.0f;
  return (float)(hr * 3600.0 + mn * 60.0 + sec);
}

// Seconds from d1 to d2, negative when d2 is earlier. Files from different or unknown dates give
// -1, because times of day are not comparable across dates.
float acquisitionTimeDifference(TDICOMdata *d1, TDICOMdata *d2) {
  if (std::isnan(d1->acquisitionDate) || std::isnan(d2->acquisitionDate) ||
      d1->acquisitionDate != d2->acquisitionDate)
    return -1.0f;
  float a = dicomTimeToSec(d1->acquisitionTime);
  float b = dicomTimeToSec(d2->acquisitionTime);
  if (a < 0 || b < 0)
    return -1.0f;
  return b - a;
}

// Only warns and changes nothing. The raw HHMMSS numbers can be compared without conversion
// because their digits run from hours to seconds.
void checkDateTimeOrder(TDICOMdata *d, TDICOMdata *d1) {
  if (d1->acquisitionDate > d->acquisitionDate)
    return;
  if (d1->acquisitionTime >= d->acquisitionTime)
    return;
  if (d1->imageNumber < d->imageNumber)
    printf("Warning: Images not sorted in ascending instance number (0020,0013)\n");
  else
    printf("Warning: Images sorted by instance number [0020,0013](%d..%d), but AcquisitionTime "
           "[0008,0032] suggests a different order (%g..%g) \n",
           d->imageNumber, d1->imageNumber, d->acquisitionTime, d1->acquisitionTime);
}

// Collects the acquisition times of the first volume when there is one file per slice. This relies
// on dcmSort being ordered so that its first dim[3] entries are that volume's slices. The values
// stay in HHMMSS form here; checkSliceTiming recognises the manufacturer and converts them.
void sliceTimingUIH(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                    const char *filename, int nConvert) {
  (void)verbose;
  (void)filename;
  TDICOMdata *d0 = &dcmList[dcmSort[0].img];
  if (d0->manufacturer != kMANUFACTURER_UIH)
    return;
  int d3 = hdr->dim[3], d4 = hdr->dim[4];
  // The product equals the file count only with one file per slice; it is taken in 64 bits to
  // avoid overflow.
  if ((int64_t)d3 * d4 != nConvert || d4 <= 1 || d3 < 1 || d3 > 1023)
    return;
  for (int i = 0; i < d3; i++)
    d0->CSA.sliceTiming[i] = (float)dcmList[dcmSort[i].img].acquisitionTime;
}

// Same idea for Siemens 2-D files that carry no slice times of their own. The return value tells
// checkSliceTiming that the list now holds HHMMSS values in need of conversion.
bool sliceTimingSiemens2D(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                          const char *filename, int nConvert) {
  (void)verbose;
  (void)filename;
  TDICOMdata *d0 = &dcmList[dcmSort[0].img];
  // A first time of 0 or more means the header already gave slice times, which must not be
  // overwritten.
  if (d0->manufacturer != kMANUFACTURER_SIEMENS || d0->is3DAcq || d0->CSA.sliceTiming[0] >= 0 ||
      d0->CSA.mosaicSlices >= 2)
    return false;
  int d3 = hdr->dim[3], d4 = hdr->dim[4];
  if ((int64_t)d3 * d4 != nConvert || d3 > 1023)
    return false;
  // Counts slices acquired together with slice 0, itself included, so 1 means no simultaneous
  // slices. If slices 0, 20 and 40 share a time, the multiband factor becomes 3, unless one above
  // 1 is already known.
  int same = 0;
  for (int i = 0; i < d3; i++) {
    d0->CSA.sliceTiming[i] = (float)dcmList[dcmSort[i].img].acquisitionTime;
    if (d0->CSA.sliceTiming[i] == d0->CSA.sliceTiming[0])
      same++;
  }
  if (same >= 2 && d0->CSA.multiBandFactor <= 1)
    d0->CSA.multiBandFactor = same;
  return true;
}

// Handles XA files in three layouts: one file per slice, one file per volume, and otherwise the
// list already in the first file. Times end up counted from the earliest slice.
void sliceTimingXA(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                   const char *filename, int nConvert) {
  (void)verbose;
  (void)filename;
  TDICOMdata *d0 = &dcmList[dcmSort[0].img];
  int d3 = hdr->dim[3], d4 = hdr->dim[4];
  if (!d0->isXA || d3 <= 0)
    return;
  float *t = d0->CSA.sliceTiming;
  int n = d3 > kMaxEPI3D ? kMaxEPI3D : d3;
  bool sizeOk = d3 > 1 && d3 < 1023 && d4 > 1;
  if (sizeOk && (int64_t)d3 * d4 == nConvert) {
    // Each file describes one slice, so its single time is entry 0 of its own list. The shift to a
    // zero start happens at the end of the function.
    for (int i = 0; i < d3; i++)
      t[i] = dcmList[dcmSort[i].img].CSA.sliceTiming[0];
  } else if (sizeOk && d4 == nConvert) {
    // The first volume's times are not trusted: take the second file's.
    const float *src = dcmList[dcmSort[1].img].CSA.sliceTiming;
    for (int i = 0; i < d3; i++)
      t[i] = src[i];
    float lo = t[0];
    for (int i = 1; i < d3; i++)
      lo = t[i] < lo ? t[i] : lo;
    // A negative minimum is treated as zero, so the subtraction below never raises the times.
    if (lo < 0)
      lo = 0;
    // After the shift, the slices at time 0 were excited together, so their number is the
    // multiband factor: four zeros mean a factor of 4.
    int zeros = 0;
    for (int i = 0; i < d3; i++) {
      t[i] -= lo;
      if (isSameFloatGE(t[i], 0.0f))
        zeros++;
    }
    if (zeros >= 2 && d0->CSA.multiBandFactor <= 1)
      d0->CSA.multiBandFactor = zeros;
    return;
  }
  float lo = t[0];
  for (int i = 1; i < n; i++)
    lo = t[i] < lo ? t[i] : lo;
  if (isSameFloatGE(lo, 0.0f))
    return;
  for (int i = 0; i < n; i++)
    t[i] -= lo;
}

// Checks the first volume's times against TR and, when they do not fit, replaces them with those
// of the second volume d1. With a single file d0 and d1 are the same record. GE is left out
// because sliceTimingGE computes its times later from the protocol.
void checkSliceTiming(TDICOMdata *d0, TDICOMdata *d1, int verbose, bool isHHMMSS) {
  float *t = d0->CSA.sliceTiming;
  float TR = d0->TR;
  if (TR < 0 || t[0] < 0 || d0->manufacturer == kMANUFACTURER_GE || d0->modality == kMODALITY_PT)
    return;
  int n = 0;
  // The first negative entry ends the list, so n is the number of slices that have a time.
  while (n < kMaxEPI3D && t[n] >= 0)
    n++;
  if (n == 0)
    return;
  if (t[kMaxEPI3D - 1] < -1.0f)
    printf("Warning: Adjusting for negative MosaicRefAcqTimes (issue 271).\n");
  bool converted = isHHMMSS || d0->manufacturer == kMANUFACTURER_UIH;
  if (converted) {
    for (int i = 0; i < n; i++)
      t[i] = dicomTimeToSec(t[i]);
    float lo, hi;
    rangeOf(t, n, &lo, &hi);
    // A range above half a day means the scan ran past midnight. Times of 86395 s and 3 s become
    // -5 and 3, and after the minimum is subtracted 0 and 8.
    if (hi - lo > 43200) {
      printf("Warning: Acquisition crossed midnight: check slice timing\n");
      for (int i = 0; i < n; i++)
        if (t[i] > 43200)
          t[i] -= 86400;
      rangeOf(t, n, &lo, &hi);
    }
    for (int i = 0; i < n; i++)
      t[i] -= lo;
  }
  float minT, maxT;
  rangeOf(t, n, &minT, &maxT);
  if (converted)
    for (int i = 0; i < kMaxEPI3D; i++)
      t[i] = dicomTimeToSec(t[i]) * 1000.0f;
  // Identical times are plausible only when the slices really are acquired at once, as in 3-D or
  // when the multiband factor equals the slice count. Otherwise the second volume is consulted.
  if (minT == maxT) {
    if (d0->is3DAcq || d0->CSA.multiBandFactor == d0->CSA.mosaicSlices)
      return;
  } else if (maxT <= TR) {
    if (verbose)
      printf("Slice timing range appears reasonable (range %g..%g, TR=%g ms)\n", minT, maxT, TR);
    return;
  }
  // Single-band reference series keep their times without a look at the second volume.
  if (strstr(d0->seriesDescription, "SBRef"))
    return;
  if (verbose > 1)
    printf("Slice timing range of first volume: range %g..%g, TR=%g ms)\n", minT, maxT, TR);
  float *t1 = d1->CSA.sliceTiming;
  float lo1, hi1;
  // Uses the n of the first volume, so an unset entry among the second's first n shows up as a
  // negative minimum.
  rangeOf(t1, n, &lo1, &hi1);
  if (verbose > 1)
    printf("Slice timing range of 2nd volume: range %g..%g, TR=%g ms)\n", lo1, hi1, TR);
  // Times that start late but span no more than TR are merely offset. With TR 2000, a range of
  // 500..2300 becomes 0..1800. d1's own list is changed in place.
  if (lo1 > 0 && lo1 < hi1 && (hi1 - lo1) <= TR) {
    for (int i = 0; i < n; i++)
      t1[i] -= lo1;
    hi1 -= lo1;
    lo1 = 0;
  }
  if (lo1 < 0) {
    if (d0->geValue105E >= 0)
      return;
    if (d0->modality == kMODALITY_MR)
      printf("Warning: Siemens MoCo? Bogus slice timing (range %g..%g, TR=%g seconds)\n", lo1, hi1,
             TR);
    return;
  }
  // If the second volume is unusable too, the first volume's times stay and only the warning tells
  // of it.
  if (lo1 == hi1 || hi1 >= TR) {
    printf("Warning: Slice timing appears corrupted (range %g..%g, TR=%g ms)\n", lo1, hi1, TR);
    return;
  }
  if (d0 != d1) {
    // The negative terminator is copied along with the times, since it is what marks the end of
    // the list for later readers.
    for (int i = 0; i < kMaxEPI3D; i++) {
      t[i] = t1[i];
      if (t1[i] < 0)
        break;
    }
  }
  d0->CSA.multiBandFactor = d1->CSA.multiBandFactor;
  printf("CSA slice timing based on 2nd volume, 1st volume corrupted (CMRR bug, range %g..%g, "
         "TR=%g ms)\n",
         minT, maxT, TR);
}

// Rebuilds the times of a Siemens mosaic without any from the slice order in its protocol text.
// sliceTimingCore calls it after checkSliceTiming, so these times are not compared with TR there.
void rescueSliceTimingSiemens(TDICOMdata *d, int verbose, int nSL, const char *filename) {
  (void)verbose;
  if (d->manufacturer != kMANUFACTURER_SIEMENS || d->CSA.mosaicSlices < 2 || d->is3DAcq ||
      d->CSA.multiBandFactor >= 2 || d->CSA.sliceTiming[0] >= 0 || nSL < 2 ||
      d->CSA.seriesHeaderOffset <= 0 || d->CSA.seriesHeaderLength <= 0)
    return;
  if (nSL > kMaxEPI3D)
    nSL = kMaxEPI3D;
  TCsaAscii csa;
  // Zeroed so that ucMode has a defined value, and an unrecognised mode leaves the times unset.
  memset(&csa, 0, sizeof(csa));
  float shim[8];
  char texts[7][kCsaAsciiStr + 1];
  siemensCsaAscii(filename, &csa, d->CSA.seriesHeaderOffset, d->CSA.seriesHeaderLength, shim,
                  texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6]);
  if (csa.ucMode != 1 && csa.ucMode != 2 && csa.ucMode != 4)
    return;
  // TR is in milliseconds and the delay in microseconds; both become seconds, and the delay is
  // removed because no slice is acquired during it. With TR 2000, no delay and 4 slices, t is 0,
  // 500, 1000, 1500 ms.
  double period = d->TR / 1000.0 - csa.delayTimeInTR / 1000000.0;
  std::vector<float> t(nSL);
  for (int i = 0; i < nSL; i++)
    t[i] = (float)(1000.0 * i * period / nSL);
  float *out = d->CSA.sliceTiming;
  // Mode 1 is ascending, 2 descending and 4 interleaved. The list t is in order of acquisition,
  // out in order of slice position.
  if (csa.ucMode == 1) {
    for (int i = 0; i < nSL; i++)
      out[i] = t[i];
  } else if (csa.ucMode == 2) {
    for (int i = 0; i < nSL; i++)
      out[i] = t[nSL - 1 - i];
  } else {
    // Odd counts start with slice 0, even counts with slice 1.
    int first = (nSL % 2) ? 0 : 1;
    // k keeps counting through both passes, so the second set of slices follows the first in time.
    // For 4 slices, slices 1 and 3 get 0 and 500, then slices 0 and 2 get 1000 and 1500.
    int k = 0;
    for (int i = first; i < nSL; i += 2)
      out[i] = t[k++];
    for (int i = 1 - first; i < nSL; i += 2)
      out[i] = t[k++];
  }
}

// Parses the part of the version text after the first colon or, failing that, after the last
// backslash. Text ending in ":RX27.1_R02" gives prefix "RX", major 27, minor 1 and release 2. All
// outputs are set first, so text without a separator reports version 0.
void readSoftwareVersionsGE(const char *softwareVersions, int verbose, char *geVersionPrefix,
                            float *geVersion, int *geMajorVersion, int *geMinorVersion,
                            int *geReleaseVersion, bool *is27r3) {
  *geVersion = 0;
  *geMajorVersion = 0;
  *geMinorVersion = 0;
  *geReleaseVersion = 0;
  *is27r3 = false;
  // The caller's buffer needs room for two letters and the terminator.
  strcpy(geVersionPrefix, " ");
  const char *sep = strchr(softwareVersions, ':');
  if (!sep)
    sep = strrchr(softwareVersions, '\\');
  if (!sep)
    return;
  char buf[12];
  // At most 11 characters are used; the explicit terminator is needed because strncpy adds none
  // when the text is longer.
  strncpy(buf, sep + 1, 11);
  buf[11] = 0;
  char p1 = ' ', p2 = ' ', c1 = ' ', c2 = ' ';
  int major = 0, minor = 0, release = 0;
  // The scan stops at the first mismatch, and the variables not reached keep the defaults set
  // above.
  sscanf(buf, "%c%c%d.%d_%c%c%d", &p1, &p2, &major, &minor, &c1, &c2, &release);
  // With "EA" in place of "R0" the digits that follow are not a release number.
  if (c1 == 'E' && c2 == 'A')
    release = 0;
  geVersionPrefix[0] = p1;
  geVersionPrefix[1] = p2;
  geVersionPrefix[2] = 0;
  *geMajorVersion = major;
  *geMinorVersion = minor;
  *geReleaseVersion = release;
  *geVersion = (float)major + (float)minor * 0.1f;
  *is27r3 = *geVersion >= 27.1f || (major == 27 && release > 2);
  if (verbose > 1) {
    printf("GE Software VersionPrefix: %s\n", geVersionPrefix);
    printf("GE Software MajorVersion: %d\n", major);
    printf("GE Software MinorVersion: %d\n", minor);
    printf("GE Software ReleaseVersion: %d\n", release);
    printf("GE Software is27r3: %d\n", *is27r3 ? 1 : 0);
  }
}

// Computes when each slice is excited and writes it to d0's list in the unit of TR; sliceTimingGE
// passes both TR and the delay in milliseconds. The first slice is marked -1 when the times cannot
// be known.
void sliceTimeGE(TDICOMdata *d0, int mb, int dim3, float TR, bool isInterleaved,
                 float geMajorVersion, bool is27r3, float groupDelaysec) {
  if (mb < 1)
    mb = 1;
  if (dim3 > kMaxEPI3D)
    dim3 = kMaxEPI3D;
  if (dim3 < 1)
    return;
  // Number of excitations per volume, rounded up: 48 slices with a factor of 4 need 12.
  int e = (dim3 + mb - 1) / mb;
  if (mb >= 2) {
    if (geMajorVersion < 26.0f) {
      printf("Warning: Unable to determine slice times for early GE HyperBand.\n");
      d0->CSA.sliceTiming[0] = -1;
      return;
    }
    // Versions before 27 R03 use an odd number of excitations, so 12 becomes 13 here.
    if (!is27r3 && e % 2 == 0)
      e++;
  }
  // The group delay is idle time at the end of the volume, so the excitations share what is left
  // of TR.
  float step = (TR - groupDelaysec) / e;
  std::vector<float> t(e);
  // Interleaving takes the even positions first, then the odd ones. With 5 excitations positions 0
  // to 4 are acquired as numbers 0, 3, 1, 4, 2, each multiplied by step.
  for (int i = 0; i < e; i++) {
    if (!isInterleaved)
      t[i] = i * step;
    else if (i % 2 == 0)
      t[i] = (i / 2) * step;
    else
      t[i] = ((i + 1) / 2 + (e - 1) / 2) * step;
  }
  // In this case the last two odd positions trade places: for 6 excitations the order 0, 3, 1, 4,
  // 2, 5 becomes 0, 3, 1, 5, 2, 4. Requiring an even e above 2 keeps e - 3 inside the list.
  if (isInterleaved && mb >= 2 && is27r3 && e > 2 && e % 2 == 0) {
    float tmp = t[e - 1];
    t[e - 1] = t[e - 3];
    t[e - 3] = tmp;
  }
  // Slices e apart are excited together, so the pattern repeats through the volume.
  for (int i = 0; i < dim3; i++)
    d0->CSA.sliceTiming[i] = t[i % e];
}

// Compares the computed times with the scanner's timer and prints the largest difference. It is a
// check only; the slice times are not altered.
void sliceTimingGE_Testx0021x105E(TDICOMdata *d0, TDCMopts opts, nifti_1_header *hdr,
                                  TDCMsort *dcmSort, TDICOMdata *dcmList, int nConvert) {
  int d3 = hdr->dim[3];
  if (!opts.isCheckRtiaTimer || d3 <= 1 || hdr->dim[4] <= 0)
    return;
  if (d0->geValue105E <= 0) {
    printf("DICOM images do not report RTIA timer(0021,105E)\n");
    return;
  }
  // One file per slice is needed for a whole second volume.
  if ((int64_t)2 * d3 > nConvert || d3 > kMaxEPI3D)
    return;
  std::vector<float> rtia(d3);
  float lo = 0;
  for (int i = 0; i < d3; i++) {
    // The second volume supplies the timer values: with 30 slices these are sorted files 30 to 59.
    rtia[i] = dcmList[dcmSort[d3 + i].img].geValue105E;
    if (i == 0 || rtia[i] < lo)
      lo = rtia[i];
  }
  // A negative value means that some slice has no timer reading, so no comparison is possible.
  if (lo < 0)
    return;
  float err = 0;
  for (int i = 0; i < d3; i++) {
    // Seconds become milliseconds counted from the earliest slice, the form of the computed list.
    rtia[i] = (rtia[i] - lo) * 1000.0f;
    float e = fabsf(rtia[i] - d0->CSA.sliceTiming[i]);
    if (e > err)
      err = e;
  }
  printf("Slice Timing Error between calculated and RTIA timer(0021,105E): %gms\n", err);
  if (err >= 1.0f || opts.verbosity > 0)
    for (int i = 0; i < d3; i++)
      printf("\t%g\t%g\n", d0->CSA.sliceTiming[i], rtia[i]);
}

// Gathers slice order, multiband factor and group delay from the GE protocol block, decides from
// the EPI variant whether times can be computed, and passes the result to sliceTimeGE. Each exit
// after the first check that gives up sets the first time to -1, so no leftover times are taken
// for real ones.
void sliceTimingGE(TDICOMdata *d0, const char *filename, TDCMopts opts, nifti_1_header *hdr,
                   TDCMsort *dcmSort, TDICOMdata *dcmList, int nConvert) {
  if (d0->manufacturer != kMANUFACTURER_GE || d0->is3DAcq || d0->isLocalizer || hdr->dim[3] <= 1 ||
      hdr->dim[4] <= 1)
    return;
  int verbose = opts.verbosity;
  if (d0->protocolBlockStartGE < 128 || d0->protocolBlockLengthGE < 10) {
    d0->CSA.sliceTiming[0] = -1;
    printf("Warning: Unable to determine GE Slice timing, no Protocol Data Block GE "
           "(0025,101B): %s\n",
           filename);
    return;
  }
  char prefix[8];
  float version;
  int major, minor, release;
  bool is27r3;
  readSoftwareVersionsGE(d0->softwareVersions, verbose, prefix, &version, &major, &minor, &release,
                         &is27r3);
  if (d0->geValue10A9 > 0)
    printf("Warning: GE sequence with %d echoes. See issue 359\n", d0->geValue10A9);
  int sliceOrder = -1, viewOrder = 0, mb = 0, nSlices = 0;
  float groupDelay = 0;
  char iopt[kCsaAsciiStr + 1] = "";
  if (d0->protocolBlockLengthGE > 18) {
    if (geProtocolBlock(filename, d0->protocolBlockStartGE, d0->protocolBlockLengthGE, verbose,
                        &sliceOrder, &viewOrder, &mb, &nSlices, &groupDelay, iopt) != 0) {
      d0->CSA.sliceTiming[0] = -1;
      printf("Warning: Unable to estimate slice times: issue decoding GE protocol block.\n");
      return;
    }
  }
  if (mb < 1)
    mb = 1;
  if (nSlices != hdr->dim[3])
    printf("Warning: Missing DICOMs, number of slices estimated (%d) differs from Protocol "
           "Block (0025,101B) report (%d).\n",
           hdr->dim[3], nSlices);
  // The factor is only ever raised, so a larger one found earlier in the header survives.
  if (mb > d0->CSA.multiBandFactor)
    d0->CSA.multiBandFactor = mb;
  // The block gives seconds, while TR and trExtraGE are in milliseconds.
  groupDelay *= 1000.0f;
  // Zero means sequential; any other value, including the initial -1, is treated as interleaved.
  bool interleaved = sliceOrder != 0;
  // The order of these tests matters: the "FMRI" option is looked at before version 0, so a file
  // with version 0 and that option is handled as version 1.
  if (d0->epiVersionGE >= 3) {
    printf("Warning: GE ABCD pepolar research sequence handling is experimental\n");
  } else if (d0->epiVersionGE == 1 || strstr(iopt, "FMRI")) {
    d0->epiVersionGE = 1;
    d0->internalEpiVersionGE = 1;
    if (fabsf(groupDelay - d0->trExtraGE) > 0.0001f)
      printf("Warning: With epiRT (i.e. FMRI option), Group delay reported in private tag "
             "(0043,107C = %g) and Protocol Block (0025,101B = %g) differ.\n",
             d0->trExtraGE, groupDelay);
  } else if (d0->epiVersionGE == 0 || strstr(iopt, "MPh")) {
    d0->epiVersionGE = 0;
    d0->internalEpiVersionGE = 1;
    // TR is lengthened by the delay and sliceTimeGE subtracts it again, which leaves the slice
    // spacing as it was: 2000 plus 500 becomes a TR of 2500 with 2000 ms for the slices.
    if (groupDelay > 0) {
      d0->trExtraGE = groupDelay;
      d0->TR += groupDelay;
    }
    if (groupDelay < -0.5f) {
      printf("Warning: SliceTiming Unsupported: GE Multi-Phase EPI with Variable Delays\n");
      d0->CSA.sliceTiming[0] = -1;
      return;
    }
  } else if (d0->epiVersionGE == 2 || d0->internalEpiVersionGE == 2 || strstr(iopt, "DIFF")) {
    printf("Warning: Unable to compute slice times for GE Diffusion\n");
    d0->CSA.sliceTiming[0] = -1;
    return;
  } else {
    printf("Warning: Unable to compute slice times for this GE dataset\n");
    d0->CSA.sliceTiming[0] = -1;
    return;
  }
  if (verbose > 1) {
    printf("GEiopt: %s, groupDelay (%g), internalepiVersionGE (%d), epiVersionGE(%d)\n", iopt,
           groupDelay, d0->internalEpiVersionGE, d0->epiVersionGE);
    printf("GEversion %s%.1f_R0%d, TRms %g, interleaved %d, multiband %d, groupdelayms %g\n",
           prefix, version, release, d0->TR, interleaved ? 1 : 0, d0->CSA.multiBandFactor,
           d0->trExtraGE);
  }
  // Runs with the larger of the two multiband factors, and trExtraGE holds the delay whichever
  // branch was taken.
  sliceTimeGE(d0, d0->CSA.multiBandFactor, hdr->dim[3], d0->TR, interleaved, version, is27r3,
              d0->trExtraGE);
  sliceTimingGE_Testx0021x105E(d0, opts, hdr, dcmSort, dcmList, nConvert);
}

// Calls the block reader with a verbosity of 2 and drops the values it returns. The length limit
// of 19 matches the "more than 18" test in sliceTimingGE.
void reportProtocolBlockGE(TDICOMdata *d, const char *filename) {
  if (d->manufacturer != kMANUFACTURER_GE || d->protocolBlockStartGE <= 0 ||
      d->protocolBlockLengthGE < 19)
    return;
  int so, vo, mb, ns;
  float gd;
  char iopt[kCsaAsciiStr + 1];
  geProtocolBlock(filename, d->protocolBlockStartGE, d->protocolBlockLengthGE, 2, &so, &vo, &mb,
                  &ns, &gd, iopt);
}

void reverseSliceTiming(TDICOMdata *d, int verbose, int nSL) {
  // The unsigned cast turns the -1 set by sliceTimingCore into a large number, so negative values
  // and those above 1 both lead to a flip, while 0 and 1 do not. Without valid times there is
  // nothing to flip.
  if ((uint32_t)d->CSA.protocolSliceNumber1 <= 1 || d->is3DAcq || d->CSA.sliceTiming[0] < 0 ||
      nSL < 2 || nSL > kMaxEPI3D)
    return;
  if (verbose)
    printf("Slices were spatially flipped, so slice times are flipped\n");
  // Cleared so that a second call does not flip the times back.
  d->CSA.protocolSliceNumber1 = 0;
  float *t = d->CSA.sliceTiming;
  for (int i = 0, j = nSL - 1; i < j; i++, j--) {
    float tmp = t[i];
    t[i] = t[j];
    t[j] = tmp;
  }
}

// Runs the timing steps in a fixed order: fill in missing times, check them, orient the header,
// compute GE times, then flip if the slices were reversed. The results go into the record of the
// first sorted file. Returns the slice direction, or 0 for fewer than two slices or no files.
int sliceTimingCore(TDCMsort *dcmSort, TDICOMdata *dcmList, nifti_1_header *hdr, int verbose,
                    const char *filename, int nConvert, TDCMopts opts) {
  bool debug = isDebug();
  if (debug)
    printf("sliceTimingCore() ...\n");
  if (hdr->dim[3] < 2 || nConvert < 1)
    return 0;
  TDICOMdata *d0 = &dcmList[dcmSort[0].img];
  // With a single file d1 is d0 itself, which the later steps accept.
  TDICOMdata *d1 = nConvert > 1 ? &dcmList[dcmSort[1].img] : d0;
  sliceTimingUIH(dcmSort, dcmList, hdr, verbose, filename, nConvert);
  bool isHHMMSS = sliceTimingSiemens2D(dcmSort, dcmList, hdr, verbose, filename, nConvert);
  sliceTimingXA(dcmSort, dcmList, hdr, verbose, filename, nConvert);
  // Must follow the functions that may store HHMMSS values, as the conversion takes place here.
  checkSliceTiming(d0, d1, verbose, isHHMMSS);
  rescueSliceTimingSiemens(d0, verbose, hdr->dim[3], filename);
  int sliceDir = headerDcmConv2(*d0, *d1, hdr, true);
  bool reversed = false;
  if (d0->CSA.protocolSliceNumber1 > 1) {
    printf("Warning: Weird CSA 'ProtocolSliceNumber' (System/Miscellaneous/ImageNumbering "
           "reversed): VALIDATE SLICETIMING AND BVECS\n");
    sliceDir = -1;
    reversed = true;
  }
  // For these two manufacturers the flip is requested with -1, which reverseSliceTiming treats
  // like a value above 1. It is set before the GE times exist, since those are computed next and
  // flipped afterwards.
  if ((reversed || sliceDir < 0) &&
      (d0->manufacturer == kMANUFACTURER_GE || d0->manufacturer == kMANUFACTURER_UIH))
    d0->CSA.protocolSliceNumber1 = -1;
  sliceTimingGE(d0, filename, opts, hdr, dcmSort, dcmList, nConvert);
  reverseSliceTiming(d0, verbose, hdr->dim[3]);
  // Equal times everywhere say nothing, except where every slice of a 3-D or
  // simultaneous multi-slice acquisition really is acquired at once.
  int n = listSlices(hdr);
  bool simultaneous = d0->is3DAcq || d0->CSA.multiBandFactor == d0->CSA.mosaicSlices;
  // A first time of -1 marks the whole list as unknown.
  if (n > 0 && !simultaneous && allTimesEqual(d0->CSA.sliceTiming, n))
    d0->CSA.sliceTiming[0] = -1;
  if (debug)
    printf("sliceTimingCore() return sliceDir = %d\n", sliceDir);
  return sliceDir;
}
