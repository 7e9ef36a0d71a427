// Series grouping: see dcm_sort.h.
#include "dcm_sort.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Partitions parsed image records into groups that may form one volume and hands each group to a
// callback. nii_formGroups sorts light index records by series UID CRC, so that candidates lie
// side by side, and isSameSet compares each candidate with the group's reference. The matches are
// then ordered by compareTDCMsort, stripped of duplicates and passed on. The isConverted mark in
// the shared record list keeps a grouped file from starting another group, and one TWarnings
// object limits each message to a single printing per call.
void fillTCRCsort(TCRCsort *s, uint64_t index, uint32_t key) {
  s->img = index;
  s->crc = key;
}

namespace {

// Splits a clock value written as HHMMSS.fraction into milliseconds since midnight. For 101530.25,
// h is 10, r is 1530.25, m is 15 and sec is 30.25, giving 36000000 + 900000 + 30250 = 36930250.
uint32_t acquisitionTimeMs(double t) {
  // A time of day is below 240000; anything else (or NaN) is not one.
  if (!(t >= 0 && t < 1e6))
    return 0;
  int h = (int)(t / 10000.0);
  double r = t - 10000.0 * h;
  int m = (int)(r / 100.0);
  double sec = r - 100.0 * m;
  // The range test above keeps h and m at 99 or less, so the sum stays near 362 million at most
  // and fits the signed cast.
  return (uint32_t)(int32_t)(3600000.0 * h + 60000.0 * m + round(1000.0 * sec));
}

// Prints fmt once per run: the flag is set whether or not it is printed.
#define WARN_ONCE(flag, ...)                                                                       \
  do {                                                                                             \
    if (!warnings->flag)                                                                           \
      printf(__VA_ARGS__);                                                                         \
    warnings->flag = true;                                                                         \
  } while (0)

} // namespace

void fillTDCMsort(TDCMsort *s, uint64_t index, TDICOMdata d) {
  s->img = index;
  // The series number fills the upper 32 bits so that it outranks the image number: series 3,
  // image 5 gives 3 * 2^32 + 5 = 12884901893.
  s->indx = ((uint64_t)d.seriesNumber << 32) + (uint64_t)(int64_t)d.imageNumber;
  for (int i = 0; i < 8; i++)
    s->dimensionIndex[i] = d.dimensionIndexValues[i];
  // Time is only a tie-breaker, used when the last index slot is empty. Without it, two images
  // with the same series, image number and indices but different times would compare equal, and
  // removeDuplicates would drop one.
  if (s->dimensionIndex[7] == 0)
    s->dimensionIndex[7] = acquisitionTimeMs(d.acquisitionTime);
}

// Compares explicitly because the difference of two uint32_t values may not fit the int result.
// qsort promises no particular order among equal keys.
int compareTCRCsort(const void *a, const void *b) {
  uint32_t x = ((const TCRCsort *)a)->crc, y = ((const TCRCsort *)b)->crc;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Zero means that indx and all eight dimension indices agree, which is also how
// removeDuplicatesCore defines a duplicate. The img field takes no part, so two different files
// can compare equal.
int compareTDCMsort(const void *a, const void *b) {
  const TDCMsort *x = (const TDCMsort *)a;
  const TDCMsort *y = (const TDCMsort *)b;
  if (x->indx != y->indx)
    return x->indx < y->indx ? -1 : 1;
  for (int i = 0; i < 8; i++)
    if (x->dimensionIndex[i] != y->dimensionIndex[i])
      return x->dimensionIndex[i] < y->dimensionIndex[i] ? -1 : 1;
  return 0;
}

void setWarnings(TWarnings *w) { memset(w, 0, sizeof(*w)); }

// The tolerance is absolute and inclusive. A NaN on either side yields false, so it counts as
// different even from itself.
bool isSameFloatDouble(double a, double b) { return fabs(a - b) <= 0.0001; }

namespace {

enum class Verdict { kSame, kDiffer, kGoOn };

// The orientation test: false (with the once-per-run message, kept quiet
// for a localizer's reference) when the slice orientations differ.
bool sameOrientation(const TDICOMdata &d1, const TDICOMdata &d2, TWarnings *warnings,
                     bool *isNonParallelSlices) {
  // The six orientation values sit at indices 1 to 6; slot 0 is not compared.
  for (int i = 1; i <= 6; i++) {
    if (isSameFloatGE(d1.orient[i], d2.orient[i]))
      continue;
    *isNonParallelSlices = true;
    if (!d1.isNonParallelSlices && !d1.isLocalizer)
      WARN_ONCE(orientationVaries,
                "Slices not stacked: orientation varies (vNav or localizer?) [%g %g %g %g %g %g] "
                "!= [%g %g %g %g %g %g]\n",
                d1.orient[1], d1.orient[2], d1.orient[3], d1.orient[4], d1.orient[5], d1.orient[6],
                d2.orient[1], d2.orient[2], d2.orient[3], d2.orient[4], d2.orient[5], d2.orient[6]);
    else
      warnings->orientationVaries = true;
    return false;
  }
  return true;
}

// The tests after the study and size checks, in order. In lenient mode the
// first difference found stacks the pair; in strict mode most reject it.
// Slices of different orientations are never stacked, in either mode: one
// volume has one slice geometry, so lenient mode tests them first.
bool stackTests(const TDICOMdata &d1, const TDICOMdata &d2, const TDCMopts *opts,
                TWarnings *warnings, bool *isMultiEcho, bool *isNonParallelSlices,
                bool *isCoilVaries, bool isForceStack, bool lenient) {
  if (lenient && !sameOrientation(d1, d2, warnings, isNonParallelSlices))
    return false;
  // From here on, returning lenient means "accept in lenient mode, reject in strict mode". An
  // early acceptance skips the later tests, so a lenient pair that differs in echo never has its
  // coils compared and isCoilVaries stays as it was.
  if (d1.isHasPhase != d2.isHasPhase || d1.isHasImaginary != d2.isHasImaginary ||
      d1.isHasReal != d2.isHasReal) {
    WARN_ONCE(imageKindVaries,
              "Slices %s: some are phase/real/imaginary/phase maps, others are not. "
              "Instances %d %d\n",
              lenient ? "stacked" : "not stacked", d1.imageNumber, d2.imageNumber);
    return lenient;
  }
  // The flag is raised even when the pair is rejected. That is how nii_formGroups learns that a
  // series holds several echoes although each echo becomes its own group.
  if (!isSameFloat(d1.TE, d2.TE) || d1.echoNumber != d2.echoNumber) {
    *isMultiEcho = true;
    if (d1.isXRay)
      WARN_ONCE(echoVaries, "Slices %s: X-Ray Exposure varies (exposure %g, %g; number %d, %d)%s\n",
                lenient ? "stacked" : "not stacked", d1.TE, d2.TE, d1.echoNumber, d2.echoNumber,
                lenient ? "." : ". Use 'merge 2D slices' option to force stacking");
    else
      WARN_ONCE(echoVaries, "Slices %s: echo varies (TE %g, %g; echo %d, %d)%s\n",
                lenient ? "stacked" : "not stacked", d1.TE, d2.TE, d1.echoNumber, d2.echoNumber,
                lenient ? "." : ". Use 'merge 2D slices' option to force stacking");
    return lenient;
  }
  // Trigger time separates slices only when the reference is a Philips image without ASL flags;
  // for other references a difference is ignored.
  if (d1.triggerTime != d2.triggerTime && d1.manufacturer == kMANUFACTURER_PHILIPS &&
      d1.aslFlags == 0) {
    WARN_ONCE(triggerVaries, "Slices %s: trigger time varies\n",
              lenient ? "stacked" : "not stacked");
    return lenient;
  }
  if (d1.coilCrc != d2.coilCrc) {
    *isCoilVaries = true;
    // With series merging on, a coil difference is recorded but does not reject the pair: strict
    // mode carries on with the remaining tests.
    if (!opts->isMergeSeries) {
      WARN_ONCE(coilVaries, "Slices %s: coil varies '%s' vs '%s'\n",
                lenient ? "stacked" : "not stacked", d1.coilName, d2.coilName);
      return lenient;
    }
    WARN_ONCE(coilVaries,
              "Slices stacked despite coil variation '%s' vs '%s' (use '-m o' to turn off "
              "merging)\n",
              d1.coilName, d2.coilName);
    if (lenient)
      return true;
  }
  // Two empty names count as a match, with a warning. If just one is empty, the strcmp branch
  // treats the names as different.
  if (!d1.protocolName[0] && !d2.protocolName[0]) {
    WARN_ONCE(protocolEmpty, "Warning: Empty protocol name(s) (0018,1030)\n");
    if (lenient)
      return true;
  } else if (strcmp(d1.protocolName, d2.protocolName) != 0) {
    WARN_ONCE(protocolVaries, "Slices %s: protocol name varies '%s' != '%s'\n",
              lenient ? "stacked" : "not stacked", d1.protocolName, d2.protocolName);
    return lenient;
  }
  // (Lenient mode has found the pair parallel already.)
  if (!lenient && *isNonParallelSlices && d1.CSA.mosaicSlices > 1)
    return false;
  // A mismatch here also sets the flag that the test just above reads, so with a mosaic reference
  // every later candidate that gets this far is turned away, whatever its own orientation.
  if (!lenient && !sameOrientation(d1, d2, warnings, isNonParallelSlices))
    return false;
  // A differing acquisition number never rejects a pair; it is only reported or noted.
  if (d1.acquisitionNumber != d2.acquisitionNumber) {
    if (opts->verbosity)
      WARN_ONCE(acquisitionNumberVaries,
                "Slices stacked despite varying acquisition numbers (if this is not desired "
                "recompile with 'mySegmentByAcq')\n");
    else
      warnings->acquisitionNumberVaries = true;
    if (lenient)
      return true;
  }
  // Candidates from nii_formGroups already share this CRC, since it is the key they were gathered
  // by. The test matters to callers that pair records in another way.
  if (!isForceStack && d1.seriesUidCrc != d2.seriesUidCrc) {
    WARN_ONCE(seriesUidVaries,
              "Slices %s: series instance UID varies (duplicates all other properties)\n",
              lenient ? "stacked" : "not stacked");
    return lenient;
  }
  return true;
}

} // namespace

// Runs the basic rejections first and leaves the finer comparisons to stackTests. The test is not
// symmetric: d1 is the group's reference, and several rules look at its fields alone. The three
// output flags are only ever set to true, so the caller must clear them before the first
// comparison.
bool isSameSet(TDICOMdata d1, TDICOMdata d2, TDCMopts *opts, TWarnings *warnings, bool *isMultiEcho,
               bool *isNonParallelSlices, bool *isCoilVaries) {
  if (!d1.isValid || !d2.isValid)
    return false;
  if (opts->verbosity && d1.seriesNumber == d2.seriesNumber) {
    if (d1.manufacturer != d2.manufacturer)
      WARN_ONCE(manufacturerVaries, "Volumes not stacked: manufacturer varies.\n");
    if (d1.modality != d2.modality)
      WARN_ONCE(modalityVaries, "Volumes not stacked: modality varies.\n");
    if (d1.isDerived != d2.isDerived)
      WARN_ONCE(derivedVaries, "Volumes not stacked: derived varies.\n");
  }
  if (d1.manufacturer != d2.manufacturer || d1.modality != d2.modality ||
      d1.isDerived != d2.isDerived)
    return false;
  bool isForceStack = false;
  // Forcing bypasses the series number check below and the series UID check in stackTests; the
  // other tests still apply.
  if (opts->isMergeSeries && d1.isStackableSeries && d2.isStackableSeries &&
      d1.seriesNumber != d2.seriesNumber) {
    WARN_ONCE(seriesNumberVaries,
              "Volumes stacked despite varying series number (use '-m o' to turn off "
              "merging).\n");
    isForceStack = true;
  }
  // Both sequence names must contain "_ep_b", but the software version is read from the reference
  // only.
  if (d1.manufacturer == kMANUFACTURER_SIEMENS && strcmp(d1.protocolName, d2.protocolName) == 0 &&
      strlen(d1.softwareVersions) >= 5 && strlen(d1.sequenceName) >= 5 &&
      strlen(d2.sequenceName) >= 5 && strstr(d1.sequenceName, "_ep_b") &&
      strstr(d2.sequenceName, "_ep_b") &&
      (strstr(d1.softwareVersions, "VB13") || strstr(d1.softwareVersions, "VB12"))) {
    WARN_ONCE(seriesNumberVaries,
              "Diffusion images stacked despite varying series number (early Siemens DTI).\n");
    isForceStack = true;
  }
  if (!isForceStack) {
    // XA series numbers above 1000 are compared by their thousands: 12001 and 12002 both give 12
    // and pass, while 12001 and 13001 are split. If either number is 1000 or less, they must be
    // equal.
    if (d1.isXA && d2.isXA && d1.seriesNumber > 1000 && d2.seriesNumber > 1000) {
      if (d1.seriesNumber / 1000 != d2.seriesNumber / 1000)
        return false;
    } else if (d1.seriesNumber != d2.seriesNumber) {
      return false;
    }
  }
  bool sameTime = isSameFloatDouble(d1.dateTime, d2.dateTime);
  bool studyVaries;
  if (strlen(d1.studyInstanceUID) > 1 && strlen(d2.studyInstanceUID) > 1 &&
      strcmp(d1.studyInstanceUID, d2.studyInstanceUID) == 0) {
    studyVaries = false;
    // Equal study UIDs settle the study question, but only an XA pair is also excused from the
    // time check further down.
    sameTime = sameTime || (d1.isXA && d2.isXA);
  } else {
    // With missing or differing UIDs, time alone decides, so records with matching times still
    // count as one study.
    studyVaries = !sameTime;
  }
  if (studyVaries) {
    if (!opts->isMergeSeries) {
      WARN_ONCE(studyVaries,
                "Slices not stacked: Study Date/Time (0008,0020;0008,0030) and Study UID "
                "(0020,000E) varies %12.12f ~= %12.12f\n",
                d1.dateTime, d2.dateTime);
      return false;
    }
    WARN_ONCE(studyVaries,
              "Slices stacked despite Study Date/Time (0008,0020;0008,0030) and Study UID "
              "(0020,000E) variation %12.12f ~= %12.12f\n",
              d1.dateTime, d2.dateTime);
  }
  // Only the first two dimensions must agree; the remaining ones are not compared here.
  if (d1.xyzDim[1] != d2.xyzDim[1] || d1.xyzDim[2] != d2.xyzDim[2]) {
    WARN_ONCE(dimensionsVary, "Slices not stacked: dimensions vary across slices\n");
    return false;
  }
  if (!sameTime) {
    WARN_ONCE(dateTimeVaries,
              "Slices not stacked: Study Date/Time (0008,0020;0008,0030) varies %12.12f ~= "
              "%12.12f\n",
              d1.dateTime, d2.dateTime);
    return false;
  }
  // Mode 1 is lenient for every pair, mode 2 only when the reference is an X-ray image; other
  // values are strict.
  bool lenient = opts->stackSameSeriesMode == 1 || (opts->stackSameSeriesMode == 2 && d1.isXRay);
  return stackTests(d1, d2, opts, warnings, isMultiEcho, isNonParallelSlices, isCoilVaries,
                    isForceStack, lenient);
}

namespace {

// Compacts the array in place and returns the new length. The input must already be sorted by
// compareTDCMsort, because each entry is compared only with the last one kept. For keys 5, 5, 6
// the second is dropped and 6 moves to slot 1, so the result is 2. Entries past the returned
// length are leftovers.
int removeDuplicatesCore(int nConvert, TDCMsort dcmSort[], char **names) {
  if (nConvert < 2)
    return nConvert;
  int kept = 1, dropped = 0;
  for (int i = 1; i < nConvert; i++) {
    if (compareTDCMsort(&dcmSort[i], &dcmSort[kept - 1]) == 0) {
      if (names)
        printf("\t%s\t=\t%s\n", names[dcmSort[kept - 1].img], names[dcmSort[i].img]);
      dropped++;
      continue;
    }
    dcmSort[kept++] = dcmSort[i];
  }
  if (dropped > 0) {
    if (names)
      printf("%d images have identical time, series, acquisition and instance values. "
             "Duplicates removed.\n",
             dropped);
    else
      printf("%d images have identical time, series, acquisition and instance values. "
             "DUPLICATES REMOVED.\n",
             dropped);
  }
  return kept;
}

} // namespace

// Passing no names suppresses the list of pairs, but the summary count is still printed.
int removeDuplicates(int nConvert, TDCMsort dcmSort[]) {
  return removeDuplicatesCore(nConvert, dcmSort, nullptr);
}

int removeDuplicatesVerbose(int nConvert, TDCMsort dcmSort[], char **names) {
  return removeDuplicatesCore(nConvert, dcmSort, names);
}

namespace {

// True means the key is to be left out; a filter count of 0 lets every key through.
bool isFiltered(const TDCMopts *opts, uint32_t key) {
  return opts->seriesFilterCount > 0 && fabs((double)key - opts->seriesFilter[0]) > DBL_EPSILON;
}

// The filter counts its six values from 0 while orient starts at 1, hence the offset.
bool hasFilterOrientation(const TDCMopts *opts, const TDICOMdata &d) {
  for (int i = 0; i < 6; i++)
    if (!isSameFloatGE(d.orient[i + 1], opts->orientFilter[i]))
      return false;
  return true;
}

// With the orientation filter: marks the files of the wanted series that lie
// in another orientation, and names them.
std::vector<bool> otherOrientations(const TDICOMdata *dcmList, char **names, uint64_t n,
                                    const TDCMopts *opts) {
  // Indexed by position in dcmList, not by sorted position, so it must be looked up through the
  // img field of a sort record.
  std::vector<bool> other(n, false);
  if (!opts->isOrientFilter)
    return other;
  std::vector<uint64_t> left;
  for (uint64_t i = 0; i < n; i++) {
    const TDICOMdata &d = dcmList[i];
    // Files that could not join a group anyway are not marked, which keeps them out of the printed
    // list.
    if (d.isValid && !d.isConverted && !isFiltered(opts, d.seriesUidCrc) &&
        !hasFilterOrientation(opts, d)) {
      other[i] = true;
      left.push_back(i);
    }
  }
  if (left.empty())
    return other;
  const float *o = opts->orientFilter;
  printf("Warning: ");
  printf("%zu files of series %ld lie in other slice orientations than [%g %g %g %g %g %g] and "
         "are left out:\n",
         left.size(), (long)dcmList[left[0]].seriesNumber, o[0], o[1], o[2], o[3], o[4], o[5]);
  for (uint64_t i : left) {
    const float *v = dcmList[i].orient;
    printf("\t%s [%g %g %g %g %g %g]\n", names[i], v[1], v[2], v[3], v[4], v[5], v[6]);
  }
  return other;
}

} // namespace

// Calls handler once per group and returns 0, or the first nonzero handler result, at which point
// the remaining groups are abandoned. The marks and flags written into dcmList remain after the
// call.
int nii_formGroups(TDICOMdata *dcmList, char **names, uint64_t n, TDCMopts *opts,
                   TGroupHandler handler, void *context) {
  if (n == 0)
    return 0;
  std::vector<TCRCsort> crc(n);
  for (uint64_t i = 0; i < n; i++)
    fillTCRCsort(&crc[i], i, dcmList[i].seriesUidCrc);
  // Sorting index records leaves dcmList in place, so positions stay valid for names and for the
  // handler. The member loop relies on equal CRCs being adjacent, as it stops at the first
  // different key.
  qsort(crc.data(), n, sizeof(TCRCsort), compareTCRCsort);
  // Must come before the grouping loop, which sets isConverted: otherOrientations skips files that
  // carry that mark.
  const std::vector<bool> other = otherOrientations(dcmList, names, n, opts);
  TWarnings warnings;
  setWarnings(&warnings);
  std::vector<uint64_t> members;
  std::vector<TDCMsort> sort;
  for (uint64_t i = 0; i < n; i++) {
    TDICOMdata &ref = dcmList[crc[i].img];
    if (ref.isConverted || !ref.isValid || other[crc[i].img] || isFiltered(opts, crc[i].crc))
      continue;
    // A copy, because the loops below write to the records in dcmList, the reference included.
    // Every candidate is thus compared with the same unchanged values.
    TDICOMdata d1 = ref;
    bool isMultiEcho = false, isNonParallelSlices = false, isCoilVaries = false;
    members.clear();
    uint64_t last = i;
    for (uint64_t j = i; j < n && crc[j].crc == crc[i].crc; j++) {
      // Advances for rejected candidates too, so last ends at the final file of this CRC run.
      last = j;
      if (!other[crc[j].img] && isSameSet(d1, dcmList[crc[j].img], opts, &warnings, &isMultiEcho,
                                          &isNonParallelSlices, &isCoilVaries)) {
        dcmList[crc[j].img].isConverted = 1;
        members.push_back(crc[j].img);
      }
    }
    // The flags go to the whole rest of the run, not just to the members. In a strict two-echo
    // series, the echo 1 pass marks the echo 2 files as multi-echo as well, and they keep that
    // mark when they form their own group later.
    for (uint64_t j = i; j <= last; j++) {
      TDICOMdata &d = dcmList[crc[j].img];
      if (isMultiEcho)
        d.isMultiEcho = true;
      if (isNonParallelSlices)
        d.isNonParallelSlices = true;
      if (isCoilVaries)
        d.isCoilVaries = true;
    }
    // Possible because the reference is tested against itself: with a NaN dateTime, for instance,
    // a non-XA record fails even that comparison.
    if (members.empty())
      continue;
    sort.resize(members.size());
    for (size_t k = 0; k < members.size(); k++)
      fillTDCMsort(&sort[k], members[k], dcmList[members[k]]);
    // Gives the handler its slice order and puts duplicates next to each other, as the removal
    // step requires.
    qsort(sort.data(), sort.size(), sizeof(TDCMsort), compareTDCMsort);
    int nConvert = (int)sort.size();
    // Dropped duplicates keep their isConverted mark, so they do not come back as a group of their
    // own.
    nConvert = opts->verbosity ? removeDuplicatesVerbose(nConvert, sort.data(), names)
                               : removeDuplicates(nConvert, sort.data());
    // The handler gets at least one entry. The sort buffer is reused for the next group, so the
    // pointer must not be kept after the handler returns.
    int rc = handler(nConvert, sort.data(), dcmList, names, context);
    if (rc != 0)
      return rc;
  }
  return 0;
}
