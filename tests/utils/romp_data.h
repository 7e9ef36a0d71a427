// Test data for the partitioned sums: magnitudes spread over 60 binary
// orders, so any change in the order of additions changes the total.
#pragma once

#include <omp.h>

#include <cmath>

#include "romp_support.h"

inline double rompDatum(int i) { return std::ldexp(std::sin(i * 0.7), (i * 37) % 60 - 30); }

struct RompSums {
  double sum = 0, sumSq = 0, third = 0;
  int threadsSeen = 0; // how many distinct threads handled partitions
};

// The three sums over [lo, hi) through the distributor, in a level-4 loop
// on the current thread count. Static scheduling gives every thread its
// share of partitions; dynamic lets the runtime hand them out as it likes.
inline RompSums rompDistributedSums(int lo, int hi, bool dynamicSchedule = false) {
  RompSums s;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, lo, hi, &s.sum, &s.sumSq, &s.third);
  omp_set_schedule(dynamicSchedule ? omp_sched_dynamic : omp_sched_static, 0);
  bool seen[ROMP_MAX_THREADS] = {};
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(runtime)
  for (int p = 0; p < d.partitionSize; p++) {
    seen[romp_omp_get_thread_num()] = true;
    ROMP_Partition &part = d.partitions[p];
    for (int i = part.begin; i < part.end; i++) {
      const double x = rompDatum(i);
      part.partialSum[0] += x;
      part.partialSum[1] += x * x;
      part.partialSum[2] += x / 3.0;
    }
  }
  ROMP_Distributor_end(&d);
  for (bool b : seen)
    s.threadsSeen += b;
  return s;
}
