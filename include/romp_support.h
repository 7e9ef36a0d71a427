// Parallel-loop support: the thread ceiling, loop levels and the
// distributor that makes parallel floating-point sums reproducible.
#pragma once

// Per-thread tables in the library have this many slots.
#define ROMP_MAX_THREADS 128

// How safe a loop is to run in parallel; see ROMP_if_parallel1.
enum ROMP_level {
  ROMP_LEVEL_LOW = 1,  // serial at the global level
  ROMP_LEVEL_MID = 3,  // parallel on the current thread count
  ROMP_LEVEL_HIGH = 4, // parallel on the current thread count
};

// Loops run in parallel only at this level or above (3).
extern int romp_level;

// The calling thread's OpenMP thread number, 0 to 127. At 128 or more prints
// "Kortiq supports a maximum of 128 threads, set OMP_NUM_THREADS
// accordingly" on stderr and ends the process with status 1.
int romp_omp_get_thread_num();

// True when a loop of this level may run in parallel: pass it as the
// condition of the parallel region (false keeps it on the calling thread).
bool ROMP_if_parallel1(ROMP_level level);

struct ROMP_Partition {
  int begin, end; // half-open index range
  double partialSum[3];
};

// Cuts a loop's index range into at most 128 contiguous partitions, each
// summed on its own and then added in partition order, so the totals do not
// depend on the thread count. Kept on the caller's stack for one loop:
//   ROMP_Distributor d;
//   ROMP_Distributor_begin(&d, lo, hi, &sum, nullptr, nullptr);
//   #pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH))
//   for (int p = 0; p < d.partitionSize; p++)
//     for (int i = d.partitions[p].begin; i < d.partitions[p].end; i++)
//       d.partitions[p].partialSum[0] += value(i);
//   ROMP_Distributor_end(&d);
struct ROMP_Distributor {
  double *targets[3];
  ROMP_Partition partitions[ROMP_MAX_THREADS];
  int partitionSize; // partitions in use, 0 to 128
};

// Fills the distributor for [lo, hi) and the three targets (any may be
// null); an empty or reversed range gives no partitions.
void ROMP_Distributor_begin(ROMP_Distributor *d, int lo, int hi, double *t0, double *t1,
                            double *t2);

// Adds each partition's partial sums, in partition order, into the non-null
// targets (starting from their current values).
void ROMP_Distributor_end(ROMP_Distributor *d);
