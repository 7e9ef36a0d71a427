// Random-field records for the cluster simulation: a seeded RANLUX
// generator (luxury level 389, 24-bit words) with the name and parameters
// of a distribution, and the binomial point probability.
//
// Nothing is global; each record and generator is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

// A generator type: its name, value range and state size in bytes.
struct sc_rng_type {
  const char *name;
  unsigned long max;
  unsigned long min;
  size_t size;
};

// The one generator type: "rng_generator", values 0 .. 16777215, 216 bytes
// of state.
extern const sc_rng_type *const sc_rng_generator;

// RANLUX state: the position in the lagged sequence, the draws of the
// current block, the draws to skip after it, the carry and the 24 words.
struct ranlux_state_t {
  int wordIndex;
  int lagIndex;
  int drawCount;
  int skipCount;
  int carry;
  uint64_t words[24];
};

// A generator handle: its type and its state (owned, type->size bytes).
struct sc_rng {
  const sc_rng_type *type;
  void *state;
};

// The random-field record: the distribution (name and parameters, set by
// the caller) and the generator made for it.
struct RFS {
  char name[100];
  double params[10];
  sc_rng *generator; // owned
  const sc_rng_type *generatorType;
  uint64_t seed;
};

// A new generator of the type (sc_rng_generator when null), seeded with the
// default seed. Exhausted memory prints "ERROR: ..." on stdout and ends the
// process with status 1.
sc_rng *sc_rng_alloc(const sc_rng_type *type);

// Frees the generator and its state; a null generator is allowed.
void sc_rng_free(sc_rng *r);

// Reseeds the state: seed 0 stands for 314159265. The 24 words come from a
// multiplicative congruential sequence of the seed (low 24 bits of each).
void sc_rng_set(sc_rng *r, long seed);

// A new zero-filled record with its own generator, seeded with seed (0: from
// the clock, timeOfDaySeed). Memory failures end the process as
// sc_rng_alloc does.
RFS *RFspecAlloc(uint64_t seed);

// Frees the record and its generator and nulls *prfs; null is allowed.
// Returns 0.
int RFspecFree(RFS **prfs);

// Stores the seed (0 replaced by timeOfDaySeed()) and reseeds the
// generator with it. Returns 0.
int RFspecSetSeed(RFS *rfs, uint64_t seed);

// Seconds plus microseconds of the current time of day.
uint64_t timeOfDaySeed();

// Cumulative binomial probability P(X <= k) of n trials with success
// probability p; 0 after a "bdtr domain error" line on stderr when p is
// outside 0..1 (or NaN), k < 0 or n < k.
double bdtr(int k, int n, double p);

// Probability of exactly k successes in n trials: bdtr(k) - bdtr(k - 1),
// bdtr(0) for k = 0; 0 when k lies outside 0..n or p outside 0..1.
double binomialPointProbability(int k, int n, double p);
