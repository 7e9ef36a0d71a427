#include "romp_support.h"

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int romp_level = ROMP_LEVEL_MID;

// Programs link this unit even when they call nothing of it (the library's
// link options keep this symbol), so the ceiling below holds for all of them.
extern "C" int kortiq_thread_ceiling_anchor;
int kortiq_thread_ceiling_anchor = 0;

// Threads of a team that wait for work spin first (libgomp's default: some
// 300000 polls, milliseconds, after every parallel region), taking cores from
// the other programs users run beside this one and, once more threads are
// runnable than cores are free, from the team's own threads. The programs run
// a few coarse parallel regions, so waiting threads sleep at once, unless the
// user chose a wait policy. The runtime reads it when it starts: libgomp on
// its loading by the first OpenMP call below (libload.h), others on their
// first call. The variable is taken out again afterwards, so programs
// started from this one see the environment as the user left it.
static bool chooseWaitPolicy() {
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT"))
    return false;
  return setenv("OMP_WAIT_POLICY", "passive", 0) == 0;
}

// Runs among the static initialisers, before main: per-thread tables have
// ROMP_MAX_THREADS slots, so the runtime must never use more threads.
__attribute__((constructor)) static void before_main() {
  const bool chosen = chooseWaitPolicy();
  if (omp_get_max_threads() > ROMP_MAX_THREADS)
    omp_set_num_threads(ROMP_MAX_THREADS);
  if (chosen)
    unsetenv("OMP_WAIT_POLICY");
}

int romp_omp_get_thread_num() {
  const int tid = omp_get_thread_num();
  if (tid < ROMP_MAX_THREADS)
    return tid;
  // Only the first thread over the ceiling ends the process; others wait for
  // the end instead of returning a number that would overrun a table.
  static std::atomic<bool> ending{false};
  if (!ending.exchange(true)) {
    fprintf(stderr, "Kortiq supports a maximum of %d threads, set OMP_NUM_THREADS accordingly\n",
            ROMP_MAX_THREADS);
    exit(1);
  }
  for (;;)
    pause();
}

bool ROMP_if_parallel1(ROMP_level level) { return level >= romp_level; }

void ROMP_Distributor_begin(ROMP_Distributor *d, int lo, int hi, double *t0, double *t1,
                            double *t2) {
  d->targets[0] = t0;
  d->targets[1] = t1;
  d->targets[2] = t2;
  // 64-bit so a range spanning most of int does not overflow.
  const int64_t N = static_cast<int64_t>(hi) - lo;
  if (N <= 0) {
    d->partitionSize = 0;
    return;
  }
  const int n = N < ROMP_MAX_THREADS ? static_cast<int>(N) : ROMP_MAX_THREADS;
  d->partitionSize = n;
  int64_t a = lo;
  for (int i = 0; i < n; i++) {
    ROMP_Partition &p = d->partitions[i];
    p.begin = static_cast<int>(a);
    a += (hi - a) / (n - i);
    p.end = static_cast<int>(a);
    p.partialSum[0] = p.partialSum[1] = p.partialSum[2] = 0.0;
  }
}

void ROMP_Distributor_end(ROMP_Distributor *d) {
  for (int k = 0; k < 3; k++) {
    double *t = d->targets[k];
    if (!t)
      continue;
    double sum = *t;
    for (int i = 0; i < d->partitionSize; i++)
      sum += d->partitions[i].partialSum[k];
    *t = sum;
  }
}
