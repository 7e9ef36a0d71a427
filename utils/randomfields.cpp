#include "randomfields.h"

#include <sys/time.h>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

static_assert(sizeof(ranlux_state_t) == 216, "the RANLUX state is 216 bytes");

const sc_rng_type kRanluxType = {"rng_generator", 16777215UL, 0UL, sizeof(ranlux_state_t)};

// RANLUX at luxury level 389: 24 words kept, 365 skipped per block.
const int kLuxury = 389;
const int kWords = 24;

// Boost.Math reports through errno, never by throwing: no exception may
// leave the library.
using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

[[noreturn]] void rngAllocFailed() {
  std::printf("ERROR: %s\n", "*sc_rng_alloc(): problem with allocation");
  std::fflush(stdout);
  std::exit(1);
}

double bdtrDomainError() {
  std::fprintf(stderr, "bdtr domain error\n");
  return 0.0;
}

} // namespace

const sc_rng_type *const sc_rng_generator = &kRanluxType;

sc_rng *sc_rng_alloc(const sc_rng_type *type) {
  if (!type)
    type = sc_rng_generator;
  sc_rng *r = static_cast<sc_rng *>(std::malloc(sizeof(sc_rng)));
  if (!r)
    rngAllocFailed();
  // At least the RANLUX state, whatever size a caller's type record gives.
  r->state = std::calloc(1, std::max(type->size, sizeof(ranlux_state_t)));
  if (!r->state)
    rngAllocFailed();
  r->type = type;
  sc_rng_set(r, 0);
  return r;
}

void sc_rng_free(sc_rng *r) {
  if (!r)
    return;
  std::free(r->state);
  std::free(r);
}

void sc_rng_set(sc_rng *r, long seed) {
  ranlux_state_t *st = static_cast<ranlux_state_t *>(r->state);
  // Every step stays well inside 64 bits whatever the seed: |s| shrinks
  // by the division before it is multiplied.
  long s = seed ? seed : 314159265L;
  for (int i = 0; i < kWords; i++) {
    const long k = s / 53668;
    s = 40014 * (s - k * 53668) - k * 12211;
    if (s < 0)
      s += 2147483563;
    st->words[i] = static_cast<uint64_t>(s) & 0xFFFFFFu;
  }
  st->wordIndex = 23;
  st->lagIndex = 9;
  st->drawCount = 0;
  st->skipCount = kLuxury - kWords;
  st->carry = 0;
}

RFS *RFspecAlloc(uint64_t seed) {
  RFS *rfs = static_cast<RFS *>(std::calloc(1, sizeof(RFS)));
  if (!rfs)
    rngAllocFailed();
  rfs->generatorType = sc_rng_generator;
  rfs->generator = sc_rng_alloc(rfs->generatorType);
  RFspecSetSeed(rfs, seed);
  return rfs;
}

int RFspecFree(RFS **prfs) {
  if (!prfs)
    return 0;
  RFS *rfs = *prfs;
  *prfs = nullptr;
  if (!rfs)
    return 0;
  sc_rng_free(rfs->generator);
  std::free(rfs);
  return 0;
}

int RFspecSetSeed(RFS *rfs, uint64_t seed) {
  if (seed == 0)
    seed = timeOfDaySeed();
  rfs->seed = seed;
  sc_rng_set(rfs->generator, static_cast<long>(seed));
  return 0;
}

uint64_t timeOfDaySeed() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) + static_cast<uint64_t>(tv.tv_usec);
}

double bdtr(int k, int n, double p) {
  if (!(p >= 0.0 && p <= 1.0) || k < 0 || n < k)
    return bdtrDomainError();
  if (k == n)
    return 1.0;
  if (k == 0)
    return std::pow(1.0 - p, n - k);
  return boost::math::ibeta(double(n - k), double(k) + 1.0, 1.0 - p, NoThrow());
}

double binomialPointProbability(int k, int n, double p) {
  if (k == 0)
    return bdtr(0, n, p);
  // More successes than trials: bdtr(k) is a domain error (0), and
  // subtracting bdtr(n) = 1 would give a probability of -1.
  if (k > n) {
    bdtrDomainError();
    return 0.0;
  }
  return bdtr(k, n, p) - bdtr(k - 1, n, p);
}
