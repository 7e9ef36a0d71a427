/*
 * Tests the seeded random-number generator, the RFS record that owns one, and the binomial
 * functions. The generator tests seed through sc_rng_set and then read the state behind the
 * generator directly, and sameState lets tests compare two generators without drawing numbers.
 * Most record tests go through RfsOwner, which releases its record at the end of the scope. The
 * binomial tests compare with hand-worked values, with the sum over a whole distribution, and with
 * SciPy run as a child process where it is installed.
 */
#include "randomfields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

// The cast is unchecked, so r must come from a generator type whose state is a ranlux_state_t.
const ranlux_state_t *stateOf(const sc_rng *r) {
  return static_cast<const ranlux_state_t *>(r->state);
}

// Compares field by field, so padding bytes in the struct cannot make equal states look different.
bool sameState(const sc_rng *a, const sc_rng *b) {
  const ranlux_state_t *x = stateOf(a), *y = stateOf(b);
  return x->wordIndex == y->wordIndex && x->lagIndex == y->lagIndex &&
         x->drawCount == y->drawCount && x->skipCount == y->skipCount && x->carry == y->carry &&
         std::memcmp(x->words, y->words, sizeof x->words) == 0;
}

struct RfsOwner {
  RFS *p;
  explicit RfsOwner(RFS *x) : p(x) {}
  ~RfsOwner() { RFspecFree(&p); }
  RFS *operator->() const { return p; }
};

TEST(randomfields, TypeRecord) {
  EXPECT_STREQ(sc_rng_generator->name, "rng_generator");
  EXPECT_EQ(sc_rng_generator->max, 16777215UL);
  EXPECT_EQ(sc_rng_generator->min, 0UL);
  EXPECT_EQ(sc_rng_generator->size, 216u);
}

TEST(randomfields, SeedingFillsTheWords) {
  // Words worked out by hand from the congruential sequence.
  const struct {
    // For seed 1, w1 is the low 24 bits of 40014 squared: 1601120196 - 95 * 16777216 = 7284676.
    long seed;
    uint64_t w0, w1, w2, w3;
  } cases[] = {{0, 4031599, 9921521, 1105876, 12007997},
               {314159265, 4031599, 9921521, 1105876, 12007997},
               {1, 40014, 7284676, 4210485, 3676113},
               {-5, 16577061, 13907928, 12501667, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seed);
    sc_rng *r = sc_rng_alloc(sc_rng_generator);
    sc_rng_set(r, c.seed);
    const ranlux_state_t *st = stateOf(r);
    EXPECT_EQ(st->words[0], c.w0);
    EXPECT_EQ(st->words[1], c.w1);
    EXPECT_EQ(st->words[2], c.w2);
    // A zero in w3 marks a word with no expected value, as in the row for seed -5.
    if (c.w3) {
      EXPECT_EQ(st->words[3], c.w3);
    }
    for (uint64_t w : st->words)
      EXPECT_LE(w, 0xFFFFFFu);
    EXPECT_EQ(st->wordIndex, 23);
    EXPECT_EQ(st->lagIndex, 9);
    EXPECT_EQ(st->drawCount, 0);
    EXPECT_EQ(st->skipCount, 365);
    EXPECT_EQ(st->carry, 0);
    sc_rng_free(r);
  }
  // No sc_rng_set follows: allocation alone has to leave a seeded state, and a null type has to be
  // accepted.
  sc_rng *r = sc_rng_alloc(nullptr);
  EXPECT_EQ(stateOf(r)->words[23], 15399044u);
  sc_rng_free(r);
}

TEST(randomfields, SeedZeroIsTheDefaultSeed) {
  sc_rng *a = sc_rng_alloc(sc_rng_generator);
  sc_rng *b = sc_rng_alloc(sc_rng_generator);
  sc_rng_set(a, 0);
  sc_rng_set(b, 314159265);
  EXPECT_TRUE(sameState(a, b));
  // A neighbouring seed has to differ, which shows that sameState can tell two states apart.
  sc_rng_set(b, 314159266);
  EXPECT_FALSE(sameState(a, b));
  sc_rng_free(a);
  sc_rng_free(b);
}

TEST(randomfields, ExtremeSeedsStayInRange) {
  const long seeds[] = {std::numeric_limits<long>::max(), std::numeric_limits<long>::min(), -1,
                        2147483563, 53668};
  for (long s : seeds) {
    SCOPED_TRACE(s);
    sc_rng *r = sc_rng_alloc(nullptr);
    sc_rng_set(r, s);
    for (uint64_t w : stateOf(r)->words)
      EXPECT_LE(w, 0xFFFFFFu);
    sc_rng_free(r);
  }
}

TEST(randomfields, ExplicitSeedIsReproducible) {
  RfsOwner a(RFspecAlloc(12345));
  RfsOwner b(RFspecAlloc(12345));
  RfsOwner c(RFspecAlloc(54321));
  EXPECT_EQ(a->seed, 12345u);
  EXPECT_EQ(a->generatorType, sc_rng_generator);
  ASSERT_NE(a->generator, nullptr);
  EXPECT_EQ(a->generator->type, sc_rng_generator);
  EXPECT_TRUE(sameState(a->generator, b->generator));
  EXPECT_FALSE(sameState(a->generator, c->generator));
  EXPECT_EQ(a->name[0], 0) << "the record starts zero-filled";
  EXPECT_EQ(a->params[0], 0.0);

  // Reseeding c, which began from 54321, must give the state of a fresh record, so nothing of the
  // earlier seed may remain.
  EXPECT_EQ(RFspecSetSeed(c.p, 12345), 0);
  EXPECT_EQ(c->seed, 12345u);
  EXPECT_TRUE(sameState(a->generator, c->generator));
}

TEST(randomfields, ClockSeed) {
  const uint64_t before = timeOfDaySeed();
  RfsOwner r(RFspecAlloc(0));
  // Seed 0 asks for the clock, and the record holds the seed it took instead of 0.
  EXPECT_NE(r->seed, 0u);
  // Seconds plus microseconds: at most a second's microseconds apart.
  EXPECT_GE(r->seed + 1000000, before);
  // The sum can fall as time passes: 10 s and 999999 us give 1000009, but 11 s and 0 us give 11.
  // Hence the slack of 1000000 on both sides.
  EXPECT_LE(r->seed, timeOfDaySeed() + 1000000);
}

TEST(randomfields, FreeNullsThePointer) {
  RFS *r = RFspecAlloc(7);
  EXPECT_EQ(RFspecFree(&r), 0);
  EXPECT_EQ(r, nullptr);
  // r is null by now, so this is the no-record case and not a second release.
  EXPECT_EQ(RFspecFree(&r), 0);
  sc_rng_free(nullptr);
}

TEST(randomfields, BinomialPointProbability) {
  const struct {
    int k, n;
    double p, expected;
  } cases[] = {
      {0, 1, 0.5, 0.5},
      {2, 2, 0.5, 0.25},
      {1, 2, 0.5, 0.5},
      {0, 3, 0.0, 1.0},
      {3, 3, 1.0, 1.0},
      {0, 3, 1.0, 0.0},
      {2, 5, 0.3, 10 * 0.09 * 0.343},
      {5, 10, 0.5, 252.0 / 1024.0},
      {0, 0, 0.4, 1.0},
  };
  // The row for 2 of 5 is C(5,2) * 0.3^2 * 0.7^3 = 10 * 0.09 * 0.343 = 0.3087.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << " of " << c.n << " at " << c.p);
    EXPECT_NEAR(binomialPointProbability(c.k, c.n, c.p), c.expected, 1e-12);
  }
  // The point probabilities of one n sum to 1.
  double sum = 0;
  for (int k = 0; k <= 40; k++)
    sum += binomialPointProbability(k, 40, 0.37);
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(randomfields, OutsideTheDomainGivesZero) {
  const struct {
    int k, n;
    double p;
  } cases[] = {{1, 2, -0.1}, {1, 2, 1.5}, {-1, 4, 0.5},
               {3, 2, 0.5},  {5, 2, 0.5}, {1, 2, std::numeric_limits<double>::quiet_NaN()}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << " of " << c.n << " at " << c.p);
    testing::internal::CaptureStderr();
    const double v = binomialPointProbability(c.k, c.n, c.p);
    const std::string err = testing::internal::GetCapturedStderr();
    // A NaN result would fail here too, since NaN equals nothing.
    EXPECT_EQ(v, 0.0);
    EXPECT_NE(err.find("bdtr domain error"), std::string::npos);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(bdtr(4, 3, 0.5), 0.0);
  EXPECT_EQ(bdtr(0, -1, 0.5), 0.0);
  testing::internal::GetCapturedStderr();
}

TEST(randomfields, CumulativeAgreesWithScipy) {
  const char *python = "/usr/bin/python3";
  if (access(python, X_OK) != 0 ||
      kqtest::runProgram(python, {"-c", "import scipy.special"}).status != 0)
    GTEST_SKIP() << "python3-scipy not available";
  const struct {
    int k, n;
    double p;
  } cases[] = {{0, 1, 0.5},        {1, 1, 0.5},           {3, 10, 0.3},    {50, 100, 0.5},
               {1, 2, 0.5},        {9999, 10000, 0.9999}, {17, 300, 0.05}, {0, 1000, 0.001},
               {120, 10000, 0.01}, {4999, 10000, 0.5},    {2, 7, 0.999}};
  std::ostringstream script;
  script << "import scipy.special as s\n";
  // The stream prints six significant digits by default; a p with more would reach Python rounded,
  // and the two sides would compute different things.
  for (const auto &c : cases)
    script << "print(repr(float(s.bdtr(" << c.k << ", " << c.n << ", " << c.p << "))))\n";
  const kqtest::ChildResult r = kqtest::runProgram(python, {"-c", script.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << " of " << c.n << " at " << c.p);
    double want = 0;
    ASSERT_TRUE(lines >> want);
    const double got = bdtr(c.k, c.n, c.p);
    // The tolerance is relative, 5e-10 for a value of 0.5, and the added 1e-300 keeps a floor
    // under it when want is 0.
    EXPECT_NEAR(got, want, 1e-9 * std::max(1e-300, std::fabs(want)) + 1e-300);
  }
}

} // namespace
