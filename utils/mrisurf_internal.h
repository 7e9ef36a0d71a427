// Helpers shared by the surface units and not part of the library's
// interface: the runtime's reporters, parallel-loop support and vector
// operations under one roof, plus a float-array triple product for the hot
// loops.
#pragma once

#include "diag.h"
#include "matrix.h"
#include "romp_support.h"
#include "utils.h"

namespace mrisurf {

using ::assertFailed;
using ::copeWithLogicProblem2;
using ::fastApproxAtan2f;
using ::nint;
using ::ROMP_Distributor;
using ::ROMP_Distributor_begin;
using ::ROMP_Distributor_end;
using ::ROMP_if_parallel1;
using ::ROMP_LEVEL_HIGH;
using ::romp_omp_get_thread_num;
using ::spendTimeCheckingForLogicProblem;
using ::XYZ;
using ::XYZ_NORMALIZED_LOAD;
using ::XYZApproxAngle_knownLength;

// (u x v) . w of 3-vectors held in float arrays, with the arithmetic and
// grouping of VectorTripleProduct, without building matrices.
inline float VectorTripleProduct3(const float u[3], const float v[3], const float w[3]) {
  const float c1 = u[1] * v[2] - u[2] * v[1];
  const float c2 = u[2] * v[0] - v[2] * u[0];
  const float c3 = v[1] * u[0] - v[0] * u[1];
  return (c2 * w[1] + c1 * w[0]) + c3 * w[2];
}

}  // namespace mrisurf

#define mrisAssert(COND)                                                  \
  do {                                                                    \
    if (!(COND)) ::assertFailed(__FILE__, __LINE__, #COND);               \
  } while (0)
