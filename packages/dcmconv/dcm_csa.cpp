// Siemens CSA image header walk: see dcm_csa.h.
#include "dcm_csa.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Decodes the Siemens CSA image header into a TCSAdata. readCSAImageHeader steps through the named
// entries and reads those it knows with csaMultiFloat or csaIsPhaseMap, which both go over the
// items through walkItems. The same walk with an empty callback then tells how far away the next
// entry lies. Slice times go on to checkSliceTimes, which derives multiband factor and slice
// order. Numbers are assembled byte by byte, so host byte order does not matter.
int32_t le32(const unsigned char *p) {
  return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                   ((uint32_t)p[3] << 24));
}

const int kEntryHeader = 84;
const int kItemHeader = 16;

// Walks the items of one entry inside [p, p + length). Calls fn(index, text)
// for each item with data; returns the bytes consumed, or -1 when an item
// runs past the end.
template <typename Fn>
int64_t walkItems(const unsigned char *p, int64_t length, int itemCount, Fn fn) {
  int64_t pos = 0;
  for (int i = 1; i <= itemCount; i++) {
    if (length - pos < kItemHeader)
      return -1;
    int32_t L = le32(p + pos + 4);
    pos += kItemHeader;
    // L is compared with the bytes left instead of being added to pos first, so a huge or negative
    // length cannot move the read outside the block.
    if (L < 0 || (int64_t)L > length - pos)
      return -1;
    if (L > 0)
      fn(i, std::string(reinterpret_cast<const char *>(p + pos), (size_t)L));
    // Items are padded to a multiple of 4: a length of 5 moves on by 8, a length of 8 by 8 and an
    // empty item by 0.
    int64_t step = ((int64_t)L + 3) / 4 * 4;
    if (step > length - pos)
      step = length - pos; // last item may lack padding
    pos += step;
  }
  return pos;
}

float itemNumber(const std::string &s) { return (float)strtod(s.c_str(), nullptr); }

void printSliceOrderWarning() {
  printf("Warning: ");
  printf("Unable to determine slice order from CSA tag MosaicRefAcqTimes\n");
}
} // namespace

float csaMultiFloat(const unsigned char *bytes, int length, int itemCount, float *values,
                    int *lastIndex) {
  *lastIndex = 0;
  if (itemCount < 1)
    return 0.0f;
  values[1] = 0.0f;
  // The walk's result is dropped, so values read before an overrun stay in place. An empty item
  // leaves its slot untouched, which is why callers that use several slots zero them first.
  walkItems(bytes, length, itemCount, [&](int i, const std::string &s) {
    values[i] = itemNumber(s);
    *lastIndex = i;
  });
  return values[1];
}

bool csaIsPhaseMap(const unsigned char *bytes, int length, int itemCount) {
  bool found = false;
  walkItems(bytes, length, itemCount, [&](int, const std::string &s) {
    // Comparing through c_str() stops at the first null byte, so null padding inside the item's
    // length does not spoil the match.
    if (strcmp(s.c_str(), "CC:ComplexAdd") == 0)
      found = true;
  });
  return found;
}

void checkSliceTimes(TCSAdata *csa, int n, int verbosity, bool is3DAcq) {
  if (n < 1 || is3DAcq)
    return;
  if (n > kMaxEPI3D) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Please increase kMaxEPI3D and recompile\n");
    return;
  }
  float *t = csa->sliceTiming;
  float minT = t[0];
  for (int k = 1; k < n; k++)
    minT = fminf(minT, t[k]);
  // Shifting keeps the differences: -50, 0, 50 becomes 0, 50, 100. The earliest slice is then
  // exactly 0, which the zero count below relies on.
  if (minT < 0) {
    t[kMaxEPI3D - 1] = -2;
    for (int k = 0; k < n; k++)
      t[k] -= minT;
  }
  // Slices acquired together share one time: 0, 50, 0, 50 has one more slice equal to t[0], so the
  // factor is 2.
  csa->multiBandFactor = 1;
  int nZero = 0;
  for (int k = 0; k < n; k++) {
    if (k >= 1 && t[k] == t[0])
      csa->multiBandFactor++;
    if (t[k] == 0.0f)
      nZero++;
  }
  if (verbosity > 1) {
    printf("   sliceTimes %g\t", t[0]);
    for (int k = 1; k < n; k++)
      printf("%g\t", t[k]);
    printf("\n");
  }
  int minIdx = 0, maxIdx = 0;
  for (int k = 1; k < n; k++) {
    if (t[k] < t[minIdx])
      minIdx = k;
    if (t[k] > t[maxIdx])
      maxIdx = k;
  }
  csa->sliceTimeMinIndex = minIdx;
  csa->sliceTimeMaxIndex = maxIdx;
  if (minIdx == maxIdx && verbosity > 0)
    printf("No variability in slice times (3D EPI?)\n");
  if (nZero < 2) {
    int b = minIdx;
    if (b == 1) {
      csa->sliceOrder = 5;
      return;
    }
    if (n == b + 2) {
      csa->sliceOrder = 6;
      return;
    }
    if (n > 1) {
      bool decided = false;
      // When slice 0 is first, the next two times tell the patterns apart: 0, 100, 200 is
      // sequential (1), while 0, 200, 100 is interleaved (3). Equal times leave it undecided.
      if (b == 0 && n > 2) {
        if (t[1] < t[2])
          csa->sliceOrder = 1, decided = true;
        else if (t[1] > t[2])
          csa->sliceOrder = 3, decided = true;
      } else if (b == n - 1 && n > 2) {
        // The mirror case, starting from the last slice: 300, 200, 100, 0 compares 100 with 200
        // and gives 2, sequential decreasing.
        if (t[n - 2] < t[n - 3])
          csa->sliceOrder = 2, decided = true;
        else if (t[n - 2] > t[n - 3])
          csa->sliceOrder = 4, decided = true;
      }
      if (decided)
        return;
      printSliceOrderWarning();
    }
  }
  // An order cleared here was already in csa before this call, because the branch that sets one
  // runs only with fewer than two zero times.
  if (csa->sliceOrder != 0 && nZero > 1 && nZero < n) {
    if (verbosity > 0)
      printf(" Multiband x%d sequence: setting slice order as UNKNOWN (instead of %d)\n", nZero,
             csa->sliceOrder);
    csa->sliceOrder = 0;
  }
}

int readCSAImageHeader(const unsigned char *bytes, int length, TCSAdata *csa, int verbosity,
                       bool is3DAcq) {
  if (!bytes || length < 36)
    return 1;
  if (bytes[0] != 'S' || bytes[1] != 'V' || bytes[2] != '1' || bytes[3] != '0')
    return 1;
  if (bytes[12] != 77)
    return 1;
  int32_t nEntries = le32(bytes + 8);
  if (nEntries <= 0)
    return 0;
  int64_t pos = 16;
  for (int32_t e = 0; e < nEntries; e++) {
    if ((int64_t)length - pos < kEntryHeader)
      break;
    const unsigned char *hdr = bytes + pos;
    char name[65];
    memcpy(name, hdr, 64);
    name[64] = 0;
    int32_t nItems = le32(hdr + 76);
    pos += kEntryHeader;
    if (verbosity > 1)
      printf("   %d CSA of %s %d\n", (int)pos, name, nItems);
    if (nItems < 1)
      continue;
    const unsigned char *items = bytes + pos;
    int itemLen = (int)(length - pos);
    float v[kMaxEPI3D + 1];
    int last = 0;
    // Only the first few values matter except for slice times.
    int want = nItems < 4 ? nItems : 4;
    if (strcmp(name, "ImageHistory") == 0) {
      csa->isPhaseMap = csaIsPhaseMap(items, itemLen, nItems);
    } else if (strcmp(name, "NumberOfImagesInMosaic") == 0) {
      csa->mosaicSlices = (int)lround(csaMultiFloat(items, itemLen, want, v, &last));
    } else if (strcmp(name, "B_value") == 0) {
      float b = csaMultiFloat(items, itemLen, want, v, &last);
      if (b < 0) {
        printf("Warning: ");
        printf("(Corrupt) CSA reports negative b-value! %g\n", b);
        b = 0;
      }
      csa->dtiV[0] = b;
      csa->numDti = 1;
    } else if (strcmp(name, "DiffusionGradientDirection") == 0 && nItems > 2) {
      v[1] = v[2] = v[3] = 0;
      csaMultiFloat(items, itemLen, 3, v, &last);
      for (int i = 1; i <= 3; i++)
        csa->dtiV[i] = v[i];
      if (verbosity > 0)
        printf("DiffusionGradientDirection %f %f %f\n", v[1], v[2], v[3]);
    } else if (strcmp(name, "SliceNormalVector") == 0 && nItems > 2) {
      v[1] = v[2] = v[3] = 0;
      csaMultiFloat(items, itemLen, 3, v, &last);
      for (int i = 1; i <= 3; i++)
        csa->sliceNormV[i] = v[i];
      if (verbosity > 1)
        printf("   SliceNormalVector %f %f %f\n", v[1], v[2], v[3]);
    } else if (strcmp(name, "SliceMeasurementDuration") == 0) {
      csa->sliceMeasurementDuration = csaMultiFloat(items, itemLen, want, v, &last);
    } else if (strcmp(name, "BandwidthPerPixelPhaseEncode") == 0) {
      csa->bandwidthPerPixelPhaseEncode = csaMultiFloat(items, itemLen, want, v, &last);
    } else if (strcmp(name, "MosaicRefAcqTimes") == 0 && nItems > 3) {
      if (nItems > kMaxEPI3D) {
        fprintf(stderr, "Error: ");
        fprintf(stderr, "Please increase kMaxEPI3D and recompile\n");
      } else {
        for (int i = 0; i <= nItems; i++)
          v[i] = 0;
        csaMultiFloat(items, itemLen, nItems, v, &last);
        // Slots beyond the last item stay at -1, and values move from 1-based items to 0-based
        // slices. With data only in items 1 to 36 of 64, last is 36 and just those are checked.
        for (float &t : csa->sliceTiming)
          t = -1;
        for (int i = 1; i <= last; i++)
          csa->sliceTiming[i - 1] = v[i];
        checkSliceTimes(csa, last, verbosity, is3DAcq);
      }
    } else if (strcmp(name, "ProtocolSliceNumber") == 0) {
      csa->protocolSliceNumber1 = (int)lround(csaMultiFloat(items, itemLen, want, v, &last));
    } else if (strcmp(name, "PhaseEncodingDirectionPositive") == 0) {
      csa->phaseEncodingDirectionPositive =
          (int)lround(csaMultiFloat(items, itemLen, want, v, &last));
    }
    // The entry is walked again over all its items, since the reads above may have stopped after
    // three or four. Without a valid length the next entry cannot be found, so the loop ends.
    int64_t used = walkItems(items, itemLen, nItems, [](int, const std::string &) {});
    if (used < 0)
      break;
    pos += used;
  }
  // Tested after the loop, because this entry may come before or after the slice times that set
  // the order.
  if (csa->protocolSliceNumber1 > 1)
    csa->sliceOrder = 0;
  return 0;
}
