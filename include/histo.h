// Histograms: a fixed set of bins with centre values and float counts.
//
// Allocation failures end the process (ErrorExit -2); nothing is global, and
// a histogram is used by one thread at a time.
#pragma once

struct HISTO {
  int max_bins;   // bins allocated (room)
  int nbins;      // bins in use
  float *bins;    // centre of each bin, max_bins long, owned
  float *counts;  // count (or a caller's probability) of each bin, owned
  float bin_size; // distance between neighbouring centres
  float min;      // centre of the first bin
  float max;      // the upper end given at initialisation
};

// A new histogram with room for n bins, max_bins = nbins = n, every value 0.
// A negative n or exhausted memory ends the process with ErrorExit(-2).
HISTO *HISTOalloc(int n);

// Frees the arrays and the record and nulls *ph (cleared first); a null
// histogram (or a null ph) is allowed. Returns 0.
int HISTOfree(HISTO **ph);

// Zeroes the centres and counts of dst over its nbins; a null dst is a new
// histogram with src's nbins. Returns dst.
HISTO *HISTOclear(HISTO *src, HISTO *dst);

// Evenly spaced centres from min to max over nbins bins (h's nbins is left
// as it is); a null h is a new histogram of nbins. When min >= max the
// range is 0 .. max_bins - 1; a bin size that is not positive and finite
// becomes 1. More bins than the room ends the process with ErrorExit(-4).
// Returns h.
HISTO *HISTOinit(HISTO *h, int nbins, double min, double max);

// Copies nbins, bin_size, min, max and the first nbins centres and counts
// of src into dst (a new histogram with src's nbins when null; a given one
// too small for them is grown). Returns dst.
HISTO *HISTOcopy(const HISTO *src, HISTO *dst);

// A new histogram of n bins with centres evenly spaced from min to max and
// zero counts; for n below 2 (no spacing) the bin size is 1.
HISTO *HISTOallocRange(int n, double min, double max);

// Index of the bin whose centre is nearest x (the first of equally near
// ones; a NaN distance never wins); 0 for a histogram without bins.
int HISTOnearestBin(const HISTO *h, double x);

// Adds 1 to the count of the nearest bin of each of the n samples. Returns 0.
int HISTOaddSamples(HISTO *h, const double *samples, int n);
