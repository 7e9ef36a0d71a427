/*
 * Exercises the HISTO routines by checking the centres, counts, range and room a histogram holds
 * after a call, and the exit code and message where a call ends the process. Histograms are mostly
 * held in a small owner that converts to a plain pointer, so they can go straight into the
 * routines and are freed when the test's scope ends. HISTOalloc gives the zeroed room, HISTOinit
 * and HISTOallocRange lay out the centres, and HISTOaddSamples then raises the count of the bin
 * nearest to a sample. Tables of cases cover uneven, empty and reversed ranges as well as values
 * that are not finite.
 */
#include "histo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Owns one histogram and frees it at scope end, also when an ASSERT leaves the test early. It must
// not be copied, because both copies would free the same histogram.
struct HistoOwner {
  HISTO *h;
  explicit HistoOwner(HISTO *x) : h(x) {}
  ~HistoOwner() { HISTOfree(&h); }
  HISTO *operator->() const { return h; }
  operator HISTO *() const { return h; }
};

// The caller gives n because nbins can exceed the number of centres laid out: HISTOinit leaves
// nbins at the allocated room. Nothing checks n, so it must not pass that room.
std::vector<float> centres(const HISTO *h, int n) {
  return std::vector<float>(h->bins, h->bins + n);
}

TEST(histo, AllocGivesZeroedRoom) {
  HistoOwner h(HISTOalloc(7));
  EXPECT_EQ(h->max_bins, 7);
  EXPECT_EQ(h->nbins, 7);
  EXPECT_EQ(h->bin_size, 0.0f);
  EXPECT_EQ(h->min, 0.0f);
  EXPECT_EQ(h->max, 0.0f);
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(h->bins[i], 0.0f);
    EXPECT_EQ(h->counts[i], 0.0f);
  }
}

TEST(histo, AllocOfNothingIsAnEmptyHistogram) {
  HistoOwner h(HISTOalloc(0));
  EXPECT_EQ(h->nbins, 0);
  EXPECT_EQ(HISTOnearestBin(h, 3.0), 0);
  const double s[] = {1.0, 2.0};
  EXPECT_EQ(HISTOaddSamples(h, s, 2), 0);
}

TEST(histo, NegativeSizeEndsTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the test program survives the exit. The
  // message is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT(HISTOalloc(-3), testing::ExitedWithCode(254),
              "HISTOalloc\\(-3\\): could not allocate histogram");
}

TEST(histo, FreeNullsThePointerAndAcceptsNull) {
  HISTO *h = HISTOalloc(3);
  EXPECT_EQ(HISTOfree(&h), 0);
  EXPECT_EQ(h, nullptr);
  // The pointer is null by now, while the last call passes no pointer address at all; both must
  // return 0.
  EXPECT_EQ(HISTOfree(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(HISTOfree(nullptr), 0);
}

TEST(histo, InitSpacesCentresEvenly) {
  // Spacing is (max - min) / (nbins - 1): three bins over 0 .. 4 give 4 / 2 = 2, with centres 0, 2
  // and 4.
  const struct {
    int room, nbins;
    double min, max;
    float binSize, lo, hi;
    std::vector<float> expected;
  } cases[] = {
      {5, 5, 0, 4, 1.0f, 0, 4, {0, 1, 2, 3, 4}},
      // An empty range is replaced by 0 .. room - 1.
      {5, 5, 3, 3, 1.0f, 0, 4, {0, 1, 2, 3, 4}},
      {5, 5, 4, 1, 1.0f, 0, 4, {0, 1, 2, 3, 4}},
      {8, 3, 0, 4, 2.0f, 0, 4, {0, 2, 4}},
      {4, 4, -1.5, 1.5, 1.0f, -1.5, 1.5, {-1.5, -0.5, 0.5, 1.5}},
      {6, 3, 10, 11, 0.5f, 10, 11, {10, 10.5, 11}},
      // One bin has no spacing: its centre is min, not NaN.
      {1, 1, 2, 9, 1.0f, 2, 9, {2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.room << " " << c.nbins << " " << c.min << " " << c.max);
    HistoOwner h(HISTOalloc(c.room));
    // Allocation leaves the counts at zero, so a count is set first to make the clearing visible.
    h->counts[0] = 5;
    ASSERT_EQ(HISTOinit(h, c.nbins, c.min, c.max), h.h);
    EXPECT_EQ(h->nbins, c.room) << "init leaves nbins alone";
    EXPECT_FLOAT_EQ(h->bin_size, c.binSize);
    EXPECT_FLOAT_EQ(h->min, c.lo);
    EXPECT_FLOAT_EQ(h->max, c.hi);
    EXPECT_EQ(h->counts[0], 0.0f) << "init clears the counts";
    const std::vector<float> got = centres(h, c.nbins);
    // Stops before the loop if the sizes differ, since the loop indexes both vectors by the same
    // i.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_FLOAT_EQ(got[i], c.expected[i]) << "centre " << i;
  }
}

TEST(histo, InitOfNullAllocates) {
  HistoOwner h(HISTOinit(nullptr, 11, 0.0, 1.0));
  ASSERT_NE(h.h, nullptr);
  EXPECT_EQ(h->max_bins, 11);
  EXPECT_FLOAT_EQ(h->bin_size, 0.1f);
  EXPECT_FLOAT_EQ(h->bins[10], 1.0f);
}

TEST(histo, InitBeyondTheRoomEndsTheProcess) {
  EXPECT_EXIT(
      {
        HISTO *h = HISTOalloc(5);
        HISTOinit(h, 6, 0, 4);
      },
      testing::ExitedWithCode(252), "HISTOinit: nbins 6 bigger than max bins 5");
}

TEST(histo, ClearZeroesOrAllocates) {
  HistoOwner h(HISTOallocRange(4, 0, 3));
  h->counts[2] = 9;
  // Source and destination are the same histogram here, so it is cleared in place and the centres
  // go to zero along with the counts.
  EXPECT_EQ(HISTOclear(h, h), h.h);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(h->bins[i], 0.0f);
    EXPECT_EQ(h->counts[i], 0.0f);
  }
  HistoOwner fresh(HISTOclear(h, nullptr));
  EXPECT_EQ(fresh->nbins, 4);
  EXPECT_EQ(fresh->max_bins, 4);
}

TEST(histo, AllocRangeSpacesCentres) {
  HistoOwner h(HISTOallocRange(3, 1.0, 2.0));
  EXPECT_EQ(h->nbins, 3);
  EXPECT_FLOAT_EQ(h->bin_size, 0.5f);
  EXPECT_FLOAT_EQ(h->min, 1.0f);
  EXPECT_FLOAT_EQ(h->max, 2.0f);
  EXPECT_EQ(centres(h, 3), (std::vector<float>{1.0f, 1.5f, 2.0f}));
  // A reversed range is kept: the centres descend.
  HistoOwner down(HISTOallocRange(3, 2.0, 1.0));
  EXPECT_FLOAT_EQ(down->bin_size, -0.5f);
  // Exact comparison works because multiples of 0.5 have exact float values.
  EXPECT_EQ(centres(down, 3), (std::vector<float>{2.0f, 1.5f, 1.0f}));
  HistoOwner one(HISTOallocRange(1, 4.0, 8.0));
  EXPECT_EQ(one->bins[0], 4.0f);
}

TEST(histo, CopyTakesBinsInUse) {
  HistoOwner src(HISTOallocRange(4, 0, 6));
  src->counts[1] = 3;
  src->counts[3] = 1;
  HistoOwner copy(HISTOcopy(src, nullptr));
  EXPECT_EQ(copy->nbins, 4);
  EXPECT_EQ(copy->bin_size, src->bin_size);
  EXPECT_EQ(copy->min, src->min);
  EXPECT_EQ(copy->max, src->max);
  EXPECT_EQ(centres(copy, 4), centres(src, 4));
  EXPECT_EQ(copy->counts[1], 3.0f);
  EXPECT_EQ(copy->counts[3], 1.0f);

  // A roomier destination keeps its room.
  HistoOwner big(HISTOalloc(10));
  EXPECT_EQ(HISTOcopy(src, big), big.h);
  EXPECT_EQ(big->max_bins, 10);
  EXPECT_EQ(big->nbins, 4);
  EXPECT_EQ(big->counts[1], 3.0f);

  // A destination too small is grown rather than overrun.
  HistoOwner small(HISTOalloc(2));
  EXPECT_EQ(HISTOcopy(src, small), small.h);
  EXPECT_GE(small->max_bins, 4);
  EXPECT_EQ(small->nbins, 4);
  EXPECT_EQ(centres(small, 4), centres(src, 4));
  EXPECT_EQ(small->counts[3], 1.0f);
}

TEST(histo, NearestBinPrefersTheFirstOfEqualDistances) {
  HistoOwner h(HISTOallocRange(3, 0, 2));
  // On centres 0, 1, 2 the value 0.5 lies equally far from bins 0 and 1, so bin 0 wins. Infinity
  // is infinitely far from every centre, which is again a tie, and a NaN distance compares less
  // than nothing, so both give bin 0.
  const struct {
    double x;
    int bin;
  } cases[] = {{0.5, 0},
               {1.6, 2},
               {1.5, 1},
               {-7, 0},
               {99, 2},
               {1.0, 1},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(HISTOnearestBin(h, c.x), c.bin);
  }
  HistoOwner none(HISTOalloc(0));
  EXPECT_EQ(HISTOnearestBin(none, 1.0), 0);
}

TEST(histo, AddSamplesCountsNearestBins) {
  HistoOwner h(HISTOallocRange(3, 0, 2));
  // 0.9 and 1.1 both fall to centre 1, and 5.0, beyond the last centre, still counts in bin 2.
  const double s[] = {0.9, 1.1, 5.0};
  EXPECT_EQ(HISTOaddSamples(h, s, 3), 0);
  EXPECT_EQ(h->counts[0], 0.0f);
  EXPECT_EQ(h->counts[1], 2.0f);
  EXPECT_EQ(h->counts[2], 1.0f);
  EXPECT_EQ(HISTOaddSamples(h, s, 0), 0);
  EXPECT_EQ(h->counts[1], 2.0f);
}

} // namespace
