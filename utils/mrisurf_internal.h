// Helpers shared by the surface units and not part of the library's
// interface: the runtime's reporters, parallel-loop support and vector
// operations under one roof, plus a float-array triple product for the hot
// loops and blocks of scratch memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

#include "diag.h"
#include "log.h"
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

// Zeroed room for n elements of work inside one call, mapped from the
// kernel and unmapped when the block goes. The surface's lists are cut from
// arena chunks of their own, so scratch freed into the heap would stay
// resident beside them, never reused; unmapped, it does not add to the
// memory a read keeps. Under AddressSanitizer the block is a heap block, so
// that overruns are caught. No memory ends the process.
template <typename T>
class ScratchBlock {
 public:
  explicit ScratchBlock(size_t n) : bytes_((n ? n : 1) * sizeof(T)) {
#if defined(__SANITIZE_ADDRESS__)
    void *p = std::calloc(1, bytes_);
#else
    void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
    adviseHugePages(p, bytes_);
#endif
    if (!p) ErrorExit(ERROR_OUT_OF_MEMORY, "could not allocate %zu bytes of surface scratch", bytes_);
    p_ = static_cast<T *>(p);
  }
  ~ScratchBlock() {
#if defined(__SANITIZE_ADDRESS__)
    std::free(p_);
#else
    munmap(p_, bytes_);
#endif
  }
  ScratchBlock(const ScratchBlock &) = delete;
  ScratchBlock &operator=(const ScratchBlock &) = delete;
  T *get() const { return p_; }
  T &operator[](size_t i) const { return p_[i]; }

 private:
  size_t bytes_;
  T *p_;
};

}  // namespace mrisurf

#define mrisAssert(COND)                                                  \
  do {                                                                    \
    if (!(COND)) ::assertFailed(__FILE__, __LINE__, #COND);               \
  } while (0)
