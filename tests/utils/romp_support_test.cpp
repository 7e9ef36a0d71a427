/*
 * Checks that a half-open integer range is split into at most 128 adjoining partitions, that
 * partial sums are folded into the caller's doubles in partition order, and that the totals
 * therefore stay the same to the last bit on different thread counts. Most tests call begin, fill
 * or inspect the partitions, and then call end in this process. The last two run romp_probe as a
 * child, since OMP_NUM_THREADS is read when a program starts and the thread limit ends the process
 * that exceeds it.
 */
#include "romp_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cstring>
#include <string>

#include "child_process.h"
#include "romp_data.h"

using kqtest::ChildResult;
using kqtest::runProgram;

static const std::string kProbe = std::string(KQ_TEST_BIN_DIR) + "/romp_probe";

// A range shorter than 128 gets one partition per index. Longer ranges get 128 whose sizes differ
// by at most one, smaller ones first: 300 indices give 84 partitions of 2 and 44 of 3, 168 + 132 =
// 300.
TEST(romp_support, PartitionsCoverTheRangeInOrder) {
  const struct {
    int lo, hi, n;
    int firstSize, lastSize, smallCount; // smallCount partitions of firstSize, then larger
  } cases[] = {
      {10, 13, 3, 1, 1, 3},    {0, 130, 128, 1, 2, 126},
      {0, 300, 128, 2, 3, 84}, {-50, 78, 128, 1, 1, 128},
      {5, 6, 1, 1, 1, 1},      {INT_MIN, INT_MAX, 128, 33554431, 33554432, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    ROMP_Distributor d;
    std::memset(&d, 0x5a, sizeof d); // begin must set every partition it uses
    ROMP_Distributor_begin(&d, c.lo, c.hi, nullptr, nullptr, nullptr);
    ASSERT_EQ(d.partitionSize, c.n);
    EXPECT_EQ(d.partitions[0].begin, c.lo);
    EXPECT_EQ(d.partitions[c.n - 1].end, c.hi);
    for (int i = 0; i < c.n; i++) {
      const ROMP_Partition &p = d.partitions[i];
      if (i > 0) {
        EXPECT_EQ(p.begin, d.partitions[i - 1].end) << i;
      }
      // Widened before subtracting, so a wrong pair of bounds shows up as a wrong size instead of
      // overflowing int.
      const long long size = static_cast<long long>(p.end) - p.begin;
      EXPECT_EQ(size, i < c.smallCount ? c.firstSize : c.lastSize) << i;
      for (double s : p.partialSum)
        EXPECT_EQ(s, 0.0);
    }
  }
  // Exact partitions of the smallest case.
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 10, 13, nullptr, nullptr, nullptr);
  EXPECT_EQ(d.partitions[0].begin, 10);
  EXPECT_EQ(d.partitions[0].end, 11);
  EXPECT_EQ(d.partitions[1].end, 12);
  EXPECT_EQ(d.partitions[2].end, 13);
}

TEST(romp_support, EndAddsInPartitionOrderAndSkipsNullTargets) {
  double a = 1.0, c = -2.0;
  ROMP_Distributor d;
  // Four indices give four partitions of one index each, matching the four parts below.
  ROMP_Distributor_begin(&d, 0, 4, &a, nullptr, &c);
  EXPECT_EQ(d.targets[0], &a);
  EXPECT_EQ(d.targets[1], nullptr);
  EXPECT_EQ(d.targets[2], &c);
  // 1 + 1e16 - 1e16 + 1 in this order is 0 + 1 in double precision: the
  // target's own value is the first term.
  const double parts[4] = {1e16, -1e16, 1.0, 0.5};
  for (int i = 0; i < 4; i++) {
    d.partitions[i].partialSum[0] = parts[i];
    d.partitions[i].partialSum[1] = 99.0; // no target: never written anywhere
    d.partitions[i].partialSum[2] = i;
  }
  ROMP_Distributor_end(&d);
  // Traced: 1 + 1e16 rounds to 1e16, minus 1e16 is 0, plus 1 and 0.5 is 1.5. Summing the parts
  // first and adding the target last would give 2.5.
  EXPECT_EQ(a, ((1.0 + 1e16) + -1e16) + 1.0 + 0.5);
  EXPECT_EQ(c, 4.0);

  // Empty and reversed ranges: no partitions, targets untouched.
  for (int hi : {7, 3}) {
    double t = 42.0;
    // The distributor still holds the four partitions from above, so begin has to reset the count
    // to 0 or end would add old sums to t.
    ROMP_Distributor_begin(&d, 7, hi, &t, &t, &t);
    EXPECT_EQ(d.partitionSize, 0);
    ROMP_Distributor_end(&d);
    EXPECT_EQ(t, 42.0);
  }
}

// A loop runs in parallel when its level is at least romp_level, so at 3 the low level stays
// serial.
TEST(romp_support, LevelGate) {
  EXPECT_EQ(romp_level, 3);
  EXPECT_EQ(ROMP_LEVEL_LOW, 1);
  EXPECT_EQ(ROMP_LEVEL_MID, 3);
  EXPECT_EQ(ROMP_LEVEL_HIGH, 4);
  EXPECT_FALSE(ROMP_if_parallel1(ROMP_LEVEL_LOW));
  EXPECT_TRUE(ROMP_if_parallel1(ROMP_LEVEL_MID));
  EXPECT_TRUE(ROMP_if_parallel1(ROMP_LEVEL_HIGH));
}

// The same data summed on different thread counts gives the same bits, and
// those bits are the serial partition-by-partition sums.
TEST(romp_support, PartitionedSumsDoNotDependOnThreadCount) {
  // 100010 indices do not divide evenly by 128, so partitions of 781 and 782 indices both occur.
  const int lo = -7, hi = 100003;
  RompSums ref;
  {
    ROMP_Distributor d;
    // Only the bounds are used here. Each partition is summed from zero and added in index order,
    // which is what end does with the partial sums.
    ROMP_Distributor_begin(&d, lo, hi, nullptr, nullptr, nullptr);
    for (int p = 0; p < d.partitionSize; p++) {
      double s[3] = {0, 0, 0};
      for (int i = d.partitions[p].begin; i < d.partitions[p].end; i++) {
        const double x = rompDatum(i);
        s[0] += x;
        s[1] += x * x;
        s[2] += x / 3.0;
      }
      ref.sum += s[0];
      ref.sumSq += s[1];
      ref.third += s[2];
    }
  }
  // A plain serial sum differs, so the data do test the order of additions.
  double plain = 0;
  for (int i = lo; i < hi; i++)
    plain += rompDatum(i);
  EXPECT_NE(plain, ref.sum);

  const int saved = omp_get_max_threads();
  for (bool dynamicSchedule : {false, true}) {
    for (int threads : {1, 2, 3, 7, 8, 128}) {
      SCOPED_TRACE(std::to_string(threads) + (dynamicSchedule ? " dynamic" : " static"));
      omp_set_num_threads(threads);
      const RompSums s = rompDistributedSums(lo, hi, dynamicSchedule);
      // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
      EXPECT_EQ(std::memcmp(&s.sum, &ref.sum, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&s.sumSq, &ref.sumSq, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&s.third, &ref.third, sizeof(double)), 0);
      // Under dynamic scheduling a quick thread may take several partitions and leave others none,
      // so only bounds hold. Static scheduling shares 128 partitions among at most 128 threads, so
      // each gets at least one.
      if (dynamicSchedule) {
        EXPECT_GE(s.threadsSeen, 1);
        EXPECT_LE(s.threadsSeen, threads);
      } else {
        EXPECT_EQ(s.threadsSeen, threads);
      }
    }
  }
  omp_set_num_threads(saved);
}

TEST(romp_support, SumsIdenticalAcrossOmpNumThreadsInChildren) {
  std::string first;
  for (const char *threads : {"1", "3", "8"}) {
    SCOPED_TRACE(threads);
    const ChildResult r = runProgram(kProbe, {"sum"}, {{"OMP_NUM_THREADS", threads}});
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    // The probe prints the sums with %a, which is exact, so equal text means equal values. The
    // thread count follows on the second line.
    const std::string sums = r.out.substr(0, r.out.find('\n'));
    if (first.empty())
      first = sums;
    EXPECT_EQ(sums, first);
    // Every thread asked for did take part.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), std::string("threads ") + threads + "\n");
  }
  EXPECT_FALSE(first.empty());
}

TEST(romp_support, MoreThan128ThreadsEndTheProcess) {
  const ChildResult r = runProgram(kProbe, {"over"}, {{"OMP_NUM_THREADS", nullptr}});
  EXPECT_TRUE(r.exited);
  // The probe itself returns 0 or 2, so status 1 comes from the thread check, and the empty output
  // shows that the final printf was not reached.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Kortiq supports a maximum of 128 threads, set OMP_NUM_THREADS accordingly\n");
  EXPECT_EQ(r.out, "");
}
