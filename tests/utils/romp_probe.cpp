// Child process for the start-up and parallel-loop tests: prints what it
// finds so the test can compare runs under different environments.
#include <omp.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "kqinit.h"
#include "romp_data.h"
#include "romp_support.h"

static int regionThreads(ROMP_level level) {
  int n = 0;
#pragma omp parallel if (ROMP_if_parallel1(level))
  {
#pragma omp single
    n = omp_get_num_threads();
  }
  return n;
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (!std::strcmp(mode, "threads")) {
    printf("start %d\n", omp_get_max_threads());
    KQinit();
    printf("after %d\n", omp_get_max_threads());
    printf("low %d mid %d high %d\n", regionThreads(ROMP_LEVEL_LOW), regionThreads(ROMP_LEVEL_MID),
           regionThreads(ROMP_LEVEL_HIGH));
  } else if (!std::strcmp(mode, "sum")) {
    // No KQinit: the thread count is whatever OMP_NUM_THREADS asked for.
    const RompSums s = rompDistributedSums(-7, 100003);
    printf("%a %a %a\n", s.sum, s.sumSq, s.third);
    printf("threads %d\n", s.threadsSeen);
  } else if (!std::strcmp(mode, "over")) {
    omp_set_num_threads(ROMP_MAX_THREADS + 1);
    int seen = 0;
#pragma omp parallel reduction(+ : seen)
    seen += romp_omp_get_thread_num() >= 0;
    printf("not reached %d\n", seen);
  } else if (!std::strcmp(mode, "locale")) {
    std::setlocale(LC_COLLATE, "C");
    printf("before %s\n", std::setlocale(LC_NUMERIC, nullptr));
    KQinit();
    printf("after %s collate %s %.1f\n", std::setlocale(LC_NUMERIC, nullptr),
           std::setlocale(LC_COLLATE, nullptr), 1.5);
  } else if (!std::strcmp(mode, "startup")) {
    // The order the programs use: their own KQinit, then DiagInit's.
    KQinit();
    DiagInit(nullptr, nullptr, nullptr);
    printf("threads %d\n", omp_get_max_threads());
  } else {
    return 2;
  }
  return 0;
}
