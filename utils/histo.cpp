/*
 * Keeps histograms as two parallel heap arrays, one of bin centres and one of counts, and sorts
 * samples into the bin with the nearest centre. max_bins is the room in both arrays and nbins the
 * bins in use, so loops over existing data run to the smaller of the two. HISTOinit and
 * HISTOallocRange lay out evenly spaced centres, which must be in place before samples are added.
 */
#include "histo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Bins the arrays of h hold; nbins beyond the room is never trusted.
int binsHeld(const HISTO *h) { return std::max(0, std::min(h->nbins, h->max_bins)); }

// Grows the arrays of h to room for n bins (new room zeroed).
void histoReserve(HISTO *h, int n) {
  if (n <= h->max_bins)
    return;
  // realloc may have freed the old block, so the new address is stored before the second array is
  // tried.
  float *bins = static_cast<float *>(std::realloc(h->bins, sizeof(float) * size_t(n)));
  if (bins)
    h->bins = bins;
  float *counts =
      bins ? static_cast<float *>(std::realloc(h->counts, sizeof(float) * size_t(n))) : nullptr;
  if (!bins || !counts)
    ErrorExit(ERROR_OUT_OF_MEMORY, "HISTOalloc(%d): could not allocate histogram", n);
  h->counts = counts;
  // Growing from 4 to 10 bins clears entries 4 to 9 and keeps the first four.
  std::fill(h->bins + h->max_bins, h->bins + n, 0.0f);
  std::fill(h->counts + h->max_bins, h->counts + n, 0.0f);
  h->max_bins = n;
}

// Centre i = i * bin_size (float) + min (double), rounded to float.
void histoSetCentres(HISTO *h, int nbins, double min) {
  for (int i = 0; i < nbins; i++)
    h->bins[i] = static_cast<float>(static_cast<float>(i) * h->bin_size + min);
}

} // namespace

HISTO *HISTOalloc(int n) {
  HISTO *h = static_cast<HISTO *>(std::calloc(1, sizeof(HISTO)));
  if (!h)
    ErrorExit(ERROR_OUT_OF_MEMORY, "HISTOalloc(%d): allocation failed", n);
  if (n < 0)
    ErrorExit(ERROR_OUT_OF_MEMORY, "HISTOalloc(%d): could not allocate histogram", n);
  // At least one element, so an empty histogram still has arrays to free.
  const size_t room = size_t(std::max(n, 1));
  h->bins = static_cast<float *>(std::calloc(room, sizeof(float)));
  h->counts = static_cast<float *>(std::calloc(room, sizeof(float)));
  if (!h->bins || !h->counts)
    ErrorExit(ERROR_OUT_OF_MEMORY, "HISTOalloc(%d): could not allocate histogram", n);
  // The room of an empty histogram stays 0 here despite its one spare element.
  h->max_bins = h->nbins = n;
  return h;
}

int HISTOfree(HISTO **ph) {
  if (!ph)
    return 0;
  HISTO *h = *ph;
  *ph = nullptr;
  if (!h)
    return 0;
  std::free(h->bins);
  std::free(h->counts);
  std::free(h);
  return 0;
}

// Centres are zeroed along with the counts, while bin_size, min and max stay; without dst, src
// only supplies the size.
HISTO *HISTOclear(HISTO *src, HISTO *dst) {
  if (!dst)
    return HISTOalloc(src ? src->nbins : 0);
  const int n = binsHeld(dst);
  std::fill(dst->bins, dst->bins + n, 0.0f);
  std::fill(dst->counts, dst->counts + n, 0.0f);
  return dst;
}

HISTO *HISTOinit(HISTO *h, int nbins, double min, double max) {
  if (h)
    HISTOclear(h, h);
  else
    h = HISTOalloc(nbins);
  if (nbins > h->max_bins)
    ErrorExit(ERROR_BAD_ARGUMENT, "HISTOinit: nbins %d bigger than max bins %d\n", nbins,
              h->max_bins);
  // An empty or reversed range falls back to bin indices: 5 bins with room for 5 get centres 0 to
  // 4.
  if (min >= max) {
    min = 0;
    max = h->max_bins - 1;
  }
  h->min = static_cast<float>(min);
  h->max = static_cast<float>(max);
  // n centres have n - 1 gaps: 11 bins from 0 to 10 are 1 apart.
  h->bin_size = static_cast<float>((max - min) / (double(nbins) - 1));
  // One bin has no spacing: the quotient is infinite or NaN, and centre 0
  // would be NaN rather than min.
  if (!(h->bin_size > 0) || !std::isfinite(h->bin_size))
    h->bin_size = 1;
  histoSetCentres(h, nbins, min);
  return h;
}

HISTO *HISTOcopy(const HISTO *src, HISTO *dst) {
  if (!dst)
    dst = HISTOalloc(src->nbins);
  const int n = binsHeld(src);
  histoReserve(dst, n);
  dst->nbins = src->nbins;
  dst->bin_size = src->bin_size;
  dst->min = src->min;
  dst->max = src->max;
  std::copy(src->bins, src->bins + n, dst->bins);
  std::copy(src->counts, src->counts + n, dst->counts);
  return dst;
}

// Unlike HISTOinit, this keeps a reversed range, which gives descending centres.
HISTO *HISTOallocRange(int n, double min, double max) {
  HISTO *h = HISTOalloc(n);
  h->bin_size = static_cast<float>((max - min) / (double(n) - 1));
  if (!std::isfinite(h->bin_size))
    h->bin_size = 1;
  histoSetCentres(h, n, min);
  h->min = static_cast<float>(min);
  h->max = static_cast<float>(max);
  return h;
}

int HISTOnearestBin(const HISTO *h, double x) {
  const int n = binsHeld(h);
  if (n < 1)
    return 0;
  int best = 0;
  double bestDist = std::fabs(double(h->bins[0]) - x);
  for (int i = 1; i < n; i++) {
    const double d = std::fabs(double(h->bins[i]) - x);
    // The strict comparison gives ties to the lower bin: with centres 0, 1 and 2, 1.5 goes to bin
    // 1.
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  return best;
}

int HISTOaddSamples(HISTO *h, const double *samples, int n) {
  // HISTOnearestBin answers 0 even without bins, so the empty case must stop here.
  if (binsHeld(h) < 1)
    return 0;
  // Samples outside the range land in an end bin, and counts add to those already there.
  for (int i = 0; i < n; i++)
    h->counts[HISTOnearestBin(h, samples[i])] += 1.0f;
  return 0;
}
