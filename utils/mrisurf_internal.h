// Helpers shared by the surface units and not part of the library's interface:
// the assertion and logic-problem reporters, the parallel-loop gate and the
// deterministic partitioned sums, and the few vector operations the metric
// code needs. They follow the runtime's behaviour so that the surface code can
// switch to the runtime's own versions without changing results.
#pragma once

#include <cstdint>

namespace mrisurf {

[[noreturn]] void assertFailed(const char *file, int line, const char *text);

// True on the 1st..32nd call from a (file, line) place, then on the 64th,
// 128th, ...
bool spendTimeCheckingForLogicProblem(const char *file, int line);

// Rate-limited "probable logic error" report (printed only when
// KORTIQ_reportLogicErrors is set); answers whether envName is set.
bool copeWithLogicProblem2(bool *reported, const char *envName, const char *msg, const char *file,
                           int line, const char *function);

enum ROMP_level { ROMP_LEVEL_LOW = 1, ROMP_LEVEL_MID = 3, ROMP_LEVEL_HIGH = 4 };
constexpr int ROMP_MAX_THREADS = 128;

// True when a loop of that level runs in parallel.
bool ROMP_if_parallel1(int level);

// The calling thread's OpenMP number; ends the process at 128 or more.
int romp_omp_get_thread_num();

struct ROMP_Distributor {
  double *targets[3];
  struct Partition {
    int begin, end;
    double partialSum[3];
  } partitions[ROMP_MAX_THREADS];
  int partitionSize;
};
void ROMP_Distributor_begin(ROMP_Distributor *d, int lo, int hi, double *t0, double *t1,
                            double *t2);
void ROMP_Distributor_end(ROMP_Distributor *d);

struct XYZ {
  float x, y, z;
};
void XYZ_NORMALIZED_LOAD(XYZ *xyz, float *length, float x, float y, float z);
float XYZApproxAngle_knownLength(const XYZ *u, float x, float y, float z, float len);

// Table arctangent (error below about 1e-5 rad); safe in parallel loops.
float fastApproxAtan2f(float y, float x);

// (u x v) . w of 3-vectors, single precision, grouped as the matrix code does.
float VectorTripleProduct3(const float u[3], const float v[3], const float w[3]);

int nint(double x);

}  // namespace mrisurf

#define mrisAssert(COND)                                                  \
  do {                                                                    \
    if (!(COND)) ::mrisurf::assertFailed(__FILE__, __LINE__, #COND);      \
  } while (0)
