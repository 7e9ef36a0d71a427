#include "mriBSpline.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "log.h"
#include "romp_support.h"
#include "test_files.h"

namespace {

constexpr int W = 23, H = 17, D = 11, F = 2;

using Volume = kqtest::Owned<MRI, MRIfree>;

using Spline = kqtest::Owned<MRI_BSPLINE, MRIfreeBSpline>;

// Builds the spline without the progress line in the test log.
MRI_BSPLINE *toBSpline(const MRI *src, MRI_BSPLINE *b, int degree) {
  testing::internal::CaptureStdout();
  MRI_BSPLINE *r = MRItoBSpline(src, b, degree);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "MRItoBSpline degree " + std::to_string(degree) + "\n");
  return r;
}

double sample(const MRI_BSPLINE *b, double x, double y, double z, int f = 0) {
  double v = -12345;
  EXPECT_EQ(MRIsampleBSpline(b, x, y, z, f, &v), 0);
  return v;
}

template <typename Fn> MRI *volumeOf(int type, int w, int h, int d, int nf, Fn fn) {
  MRI *m = MRIallocSequence(w, h, d, type, nf);
  for (int f = 0; f < nf; f++)
    for (int s = 0; s < d; s++)
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
          MRIsetVoxVal(m, c, r, s, f, static_cast<float>(fn(c, r, s, f)));
  return m;
}

// The centred B-spline of degree n by its truncated-power definition.
double beta(int n, double t) {
  double fact = 1, sum = 0, binom = 1;
  for (int i = 2; i <= n; i++)
    fact *= i;
  for (int k = 0; k <= n + 1; k++) {
    const double a = t + (n + 1) / 2.0 - k;
    if (a > 0)
      sum += ((k & 1) ? -1 : 1) * binom * std::pow(a, n);
    binom = binom * (n + 1 - k) / (k + 1);
  }
  return sum / fact;
}

// Mirror-symmetric extension of an axis of n samples, by repeated folding.
int mirror(int k, int n) {
  while (k < 0 || k >= n)
    k = k < 0 ? -k : 2 * (n - 1) - k;
  return k;
}

} // namespace

// At voxel centres the spline gives back the voxel values, for every degree
// and frame, on a grid with a different size on every axis; a different
// code per axis catches swapped axes.
TEST(mriBSpline, InterpolatesAtVoxelCentres) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> noise(-1, 1);
  std::vector<float> rnd(W * H * D * F);
  for (auto &v : rnd)
    v = static_cast<float>(noise(gen));
  auto field = [&](int c, int r, int s, int f) {
    return 3 * c - 5 * r + 7 * s + 100 * f + 4 * rnd[((f * D + s) * H + r) * W + c];
  };
  Volume src(volumeOf(MRI_FLOAT, W, H, D, F, field));
  for (int degree = 2; degree <= 9; degree++) {
    SCOPED_TRACE("degree " + std::to_string(degree));
    Spline b(toBSpline(src, nullptr, degree));
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b->degree, degree);
    EXPECT_EQ(b->srctype, MRI_FLOAT);
    EXPECT_EQ(b->allow_negative, 1);
    ASSERT_EQ(b->coeff->type, MRI_FLOAT);
    ASSERT_EQ(MRIcompareDims(b->coeff, src, 1), 0);
    double worst = 0;
    for (int f = 0; f < F; f++)
      for (int s = 0; s < D; s++)
        for (int r = 0; r < H; r++)
          for (int c = 0; c < W; c++)
            worst = std::max(worst, std::fabs(sample(b, c, r, s, f) - field(c, r, s, f)));
    // Float coefficients; the higher degrees amplify the noise more.
    EXPECT_LT(worst, degree <= 5 ? 2e-3 : 5e-2);
  }
}

// Away from the mirrored edges a spline of degree n reproduces polynomials
// of degree up to n (here up to 3) at any fractional position.
TEST(mriBSpline, ReproducesPolynomialsInTheInterior) {
  const struct {
    int degree;
    int margin; // where the edge error has decayed below float rounding
  } cases[] = {{2, 10}, {3, 12}};
  const int w = 41, h = 35, d = 31;
  auto poly = [](double x, double y, double z, int degree) {
    const double u = (x - 20) / 10, v = (y - 17) / 10, t = (z - 15) / 10;
    double p = 5 + 2 * u - 3 * v + t + 0.5 * u * v - 0.7 * t * t + 0.3 * u * t;
    if (degree >= 3)
      p += 0.2 * u * u * u - 0.1 * u * v * t + 0.15 * v * v * t;
    return p;
  };
  std::mt19937 gen(11);
  for (const auto &k : cases) {
    SCOPED_TRACE("degree " + std::to_string(k.degree));
    Volume src(volumeOf(MRI_FLOAT, w, h, d, 1,
                        [&](int c, int r, int s, int) { return poly(c, r, s, k.degree); }));
    Spline b(toBSpline(src, nullptr, k.degree));
    std::uniform_real_distribution<double> px(k.margin, w - 1 - k.margin),
        py(k.margin, h - 1 - k.margin), pz(k.margin, d - 1 - k.margin);
    for (int i = 0; i < 300; i++) {
      const double x = px(gen), y = py(gen), z = pz(gen);
      ASSERT_NEAR(sample(b, x, y, z), poly(x, y, z, k.degree), 2e-5) << x << " " << y << " " << z;
    }
  }
}

// The higher degrees along one long axis, where the slower decay of their
// edge error leaves room for an interior.
TEST(mriBSpline, HigherDegreesReproduceCubicsAlongALongAxis) {
  const int w = 161;
  auto cubic = [](double x) {
    const double t = (x - 80) / 40;
    return 1 + t + t * t - 0.5 * t * t * t;
  };
  Volume src(volumeOf(MRI_FLOAT, w, 2, 1, 1, [&](int c, int, int, int) { return cubic(c); }));
  for (int degree = 3; degree <= 9; degree++) {
    SCOPED_TRACE("degree " + std::to_string(degree));
    Spline b(toBSpline(src, nullptr, degree));
    for (double x = 70; x <= 90; x += 0.37)
      EXPECT_NEAR(sample(b, x, 0.3, 0), cubic(x), 2e-6) << x;
  }
}

// Sampling against a brute-force sum of hand-set coefficients times the
// B-spline over the mirrored axis: checks the weights of every degree, the
// index layout of odd and even degrees, and the mirroring, also in the half
// voxel outside the grid.
TEST(mriBSpline, SamplesMirroredCoefficientsWithBSplineWeights) {
  const int n = 5;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> cv(-2, 2);
  for (int degree = 2; degree <= 9; degree++) {
    SCOPED_TRACE("degree " + std::to_string(degree));
    Spline b(MRIallocBSpline(n, 1, 1, 1));
    b->degree = degree;
    b->allow_negative = 1;
    double coeff[n];
    for (int i = 0; i < n; i++) {
      coeff[i] = cv(gen);
      MRIsetVoxVal(b->coeff, i, 0, 0, 0, static_cast<float>(coeff[i]));
      coeff[i] = static_cast<float>(coeff[i]);
    }
    for (double x = -0.5; x <= n - 0.5; x += 0.125) {
      double want = 0;
      for (int k = static_cast<int>(std::floor(x)) - 6; k <= x + 6; k++)
        want += coeff[mirror(k, n)] * beta(degree, x - k);
      EXPECT_NEAR(sample(b, x, 0, 0), want, 1e-10) << x; // the oracle cancels
    }
  }
}

// The mirror table of a 5-voxel axis: index -1 reads 1, -2 reads 2, 5 reads
// 3 and 6 reads 2, seen through single unit coefficients.
TEST(mriBSpline, MirrorsIndicesOnTheEdgeSamples) {
  const struct {
    double x;
    int unit;    // the coefficient set to 1
    double want; // sum of the weights that land on it
  } cases[] = {
      {0, 1, 1.0 / 6 + 1.0 / 6}, // indices -1 0 1 2: -1 and 1 read 1
      {-0.4, 2, beta(3, 1.6)},   // indices -2 -1 0 1: -2 reads 2
      {4, 3, 1.0 / 6 + 1.0 / 6}, // indices 3 4 5 6: 5 reads 3
      {4.4, 2, beta(3, 1.6)},    // 6 reads 2
      {4.4, 3, beta(3, 1.4) + beta(3, 0.6)},
      {2, 2, 2.0 / 3}, // interior: 1/6 2/3 1/6 0
      {2, 4, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " unit " + std::to_string(c.unit));
    Spline b(MRIallocBSpline(5, 1, 1, 1));
    b->degree = 3;
    MRIsetVoxVal(b->coeff, c.unit, 0, 0, 0, 1);
    EXPECT_NEAR(sample(b, c.x, 0, 0), c.want, 1e-12);
  }
}

// Degree 2 at x = k + 0.5 takes indices k, k + 1, k + 2.
TEST(mriBSpline, EvenDegreeCentresItsIndicesOnTheNearestVoxel) {
  Spline b(MRIallocBSpline(7, 1, 1, 1));
  b->degree = 2;
  for (int i = 0; i < 7; i++)
    MRIsetVoxVal(b->coeff, i, 0, 0, 0, static_cast<float>(1 << i));
  // Indices 3, 4, 5 with weights 1/2, 1/2, 0.
  EXPECT_NEAR(sample(b, 3.5, 0, 0), 0.5 * 8 + 0.5 * 16, 1e-12);
  // x = 3.2 takes indices 2, 3, 4.
  EXPECT_NEAR(sample(b, 3.2, 0, 0), 4 * 0.045 + 8 * 0.71 + 16 * 0.245, 1e-12);
}

// A constant volume gives the constant everywhere in the grid and within
// half a voxel outside it; farther out, and for a bad frame, the outside
// value.
TEST(mriBSpline, ConstantVolumeAndOutsidePositions) {
  Volume src(volumeOf(MRI_UCHAR, W, H, D, 2, [](int, int, int, int f) { return 40 + f; }));
  src->outside_value = -7;
  for (int degree = 2; degree <= 9; degree++) {
    SCOPED_TRACE("degree " + std::to_string(degree));
    Spline b(toBSpline(src, nullptr, degree));
    EXPECT_EQ(b->srctype, MRI_UCHAR);
    EXPECT_EQ(b->allow_negative, 0);
    EXPECT_EQ(b->coeff->outside_value, -7);
    EXPECT_NEAR(MRIgetVoxVal(b->coeff, 5, 6, 7, 1), 41, 1e-4);
    const double inside[][3] = {{0, 0, 0},        {-0.5, -0.5, -0.5}, {W - 0.6, H - 0.6, D - 0.6},
                                {11.3, 2.7, 9.1}, {-0.49, 8, 3},      {22.4, 16.2, 10.4}};
    for (const auto &p : inside) {
      EXPECT_NEAR(sample(b, p[0], p[1], p[2], 0), 40, 1e-3);
      EXPECT_NEAR(sample(b, p[0], p[1], p[2], 1), 41, 1e-3);
    }
    const double outside[][3] = {
        {-0.51, 0, 0}, {0, H - 0.4, 0}, {0, 0, D + 3}, {1e9, 0, 0}, {std::nan(""), 1, 1}};
    for (const auto &p : outside)
      EXPECT_EQ(sample(b, p[0], p[1], p[2]), -7);
    EXPECT_EQ(sample(b, 3, 3, 3, -1), -7);
    EXPECT_EQ(sample(b, 3, 3, 3, 2), -7);
  }
}

// One slice: no slice pass, the slice enters with weight 1.
TEST(mriBSpline, SingleSliceVolume) {
  auto field = [](int c, int r, int, int) { return 2.0 * c + r * r; };
  Volume src(volumeOf(MRI_INT16, W, H, 1, 1, field));
  Spline b(toBSpline(src, nullptr, 3));
  for (int r = 0; r < H; r += 3)
    for (int c = 0; c < W; c += 2) {
      EXPECT_NEAR(sample(b, c, r, 0), field(c, r, 0, 0), 1e-3);
      EXPECT_NEAR(sample(b, c, r, 0.4), field(c, r, 0, 0), 1e-3);
    }
  EXPECT_NEAR(sample(b, 10.5, 8, 0), 21 + 64, 1e-3); // linear in x, far from the edges
}

// Samples are clamped at 0 unless the source has a negative voxel.
TEST(mriBSpline, NegativeSamplesOnlyWhenTheSourceHasNegativeVoxels) {
  auto step = [](int c, int, int, int) { return c < 11 ? 0.0 : 100.0; };
  Volume pos(volumeOf(MRI_FLOAT, W, H, D, 1, step));
  Volume neg(volumeOf(MRI_FLOAT, W, H, D, 1, step));
  MRIsetVoxVal(neg, 0, 0, 0, 0, -1e-3f); // far from where we look
  Spline bp(toBSpline(pos, nullptr, 3)), bn(toBSpline(neg, nullptr, 3));
  EXPECT_EQ(bp->allow_negative, 0);
  EXPECT_EQ(bn->allow_negative, 1);
  // The interpolant rings below 0 just before the step.
  const double under = sample(bn, 9.5, 8, 5);
  EXPECT_LT(under, -1);
  EXPECT_EQ(sample(bp, 9.5, 8, 5), 0);
  EXPECT_NEAR(sample(bp, 12.5, 8, 5), sample(bn, 12.5, 8, 5), 1e-4);
}

// A record can be computed again, also at another degree; the header and
// outside value come from the source.
TEST(mriBSpline, RecomputeOnTheSameRecordAndHeader) {
  Volume src(volumeOf(MRI_INT, W, H, D, 1, [](int c, int r, int s, int) { return c * r - s; }));
  src->xsize = 1.5f;
  src->c_r = 12;
  src->outside_value = 3;
  Spline b(MRIallocBSpline(W, H, D, 1));
  EXPECT_EQ(b->degree, -1);
  EXPECT_EQ(b->srctype, -1);
  EXPECT_EQ(b->allow_negative, 0);
  EXPECT_EQ(MRIgetVoxVal(b->coeff, 3, 4, 5, 0), 0);
  EXPECT_EQ(toBSpline(src, b, 3), b.p);
  EXPECT_NEAR(sample(b, 4, 5, 6), 14, 1e-3);
  EXPECT_EQ(toBSpline(src, b, 6), b.p);
  EXPECT_EQ(b->degree, 6);
  EXPECT_EQ(b->srctype, MRI_INT);
  EXPECT_EQ(b->allow_negative, 1);
  EXPECT_NEAR(sample(b, 4, 5, 6), 14, 1e-3);

  MRIfree(&b->coeff);
  EXPECT_EQ(toBSpline(src, b, 3), b.p);
  ASSERT_NE(b->coeff, nullptr);
  EXPECT_EQ(b->coeff->type, MRI_FLOAT);
  EXPECT_FLOAT_EQ(b->coeff->xsize, 1.5f);
  EXPECT_FLOAT_EQ(b->coeff->c_r, 12);
  EXPECT_EQ(b->coeff->outside_value, 3);
  EXPECT_EQ(sample(b, 4, 5, 60), 3);
}

// Coefficients do not depend on the thread count when the passes run in
// parallel.
TEST(mriBSpline, ParallelPassesGiveTheSerialCoefficients) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> v(0, 50);
  Volume src(volumeOf(MRI_FLOAT, W, H, D, F, [&](int, int, int, int) { return v(gen); }));
  Spline serial(toBSpline(src, nullptr, 4));
  const int savedLevel = romp_level, savedThreads = omp_get_max_threads();
  romp_level = ROMP_LEVEL_LOW;
  omp_set_num_threads(4);
  Spline parallel(toBSpline(src, nullptr, 4));
  romp_level = savedLevel;
  omp_set_num_threads(savedThreads);
  EXPECT_EQ(parallel->allow_negative, 0);
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++)
          ASSERT_EQ(MRIgetVoxVal(parallel->coeff, c, r, s, f),
                    MRIgetVoxVal(serial->coeff, c, r, s, f));
}

TEST(mriBSpline, FreeNullsThePointer) {
  MRI_BSPLINE *b = MRIallocBSpline(3, 4, 5, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->coeff->width, 3);
  EXPECT_EQ(b->coeff->nframes, 2);
  EXPECT_EQ(MRIfreeBSpline(&b), 0);
  EXPECT_EQ(b, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIfreeBSpline(&b), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MRIfreeBSpline: null pointer"),
            std::string::npos);
}

// Refused requests end the process with status 1 after a message on stdout.
TEST(mriBSpline, RefusedRequestsEndTheProcess) {
  Volume src(volumeOf(MRI_FLOAT, 6, 5, 4, 1, [](int c, int, int, int) { return c; }));
  const struct {
    const char *name;
    std::function<void()> body;
    std::string out;
  } cases[] = {
      {"degree 1", [&] { MRItoBSpline(src, nullptr, 1); },
       "MRItoBSpline degree 1\nInvalid spline degree\n"},
      {"degree 10", [&] { MRItoBSpline(src, nullptr, 10); },
       "MRItoBSpline degree 10\nInvalid spline degree\n"},
      {"dimensions",
       [&] {
         MRI_BSPLINE *b = MRIallocBSpline(6, 5, 3, 1);
         MRItoBSpline(src, b, 3);
       },
       "MRItoBSpline degree 3\nERROR MRItoBSpline: BSPline Coeff MRI dimensions must be same as "
       "Source MRI!\n"},
      {"frames",
       [&] {
         MRI_BSPLINE *b = MRIallocBSpline(6, 5, 4, 2);
         MRItoBSpline(src, b, 3);
       },
       "MRItoBSpline degree 3\nERROR MRItoBSpline: BSPline Coeff MRI dimensions must be same as "
       "Source MRI!\n"},
      {"type",
       [&] {
         MRI_BSPLINE *b = MRIallocBSpline(6, 5, 4, 1);
         MRIfree(&b->coeff);
         b->coeff = MRIalloc(6, 5, 4, MRI_INT16);
         MRItoBSpline(src, b, 3);
       },
       "MRItoBSpline degree 3\nERROR MRItoBSpline: BSpline Coeff MRI needs to be float!\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const kqtest::ChildResult r = kqtest::runChild(c.body);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

// SciPy's spline interpolation with mirror boundaries is the same
// interpolant: hand it the volume and compare samples (our coefficients are
// floats, SciPy's doubles).
TEST(mriBSpline, AgreesWithSciPyMirrorSplines) {
  const char *python = "/usr/bin/python3";
  if (access(python, X_OK) != 0)
    GTEST_SKIP() << "python3 not installed";
  if (kqtest::runProgram(python, {"-c", "import scipy.ndimage"}).status != 0)
    GTEST_SKIP() << "scipy not installed";
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> v(0, 100);
  Volume src(volumeOf(MRI_FLOAT, W, H, D, 1, [&](int, int, int, int) { return v(gen); }));
  const std::string dir = testing::TempDir();
  const std::string data = dir + "/bspline_scipy.f32", points = dir + "/bspline_scipy.txt";
  FILE *fp = std::fopen(data.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  for (int s = 0; s < D; s++)
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        const float f = MRIgetVoxVal(src, c, r, s, 0);
        ASSERT_EQ(std::fwrite(&f, sizeof f, 1, fp), 1u);
      }
  ASSERT_EQ(std::fclose(fp), 0);
  std::uniform_real_distribution<double> px(-0.5, W - 0.5), py(-0.5, H - 0.5), pz(-0.5, D - 0.5);
  std::vector<std::array<double, 3>> pos;
  fp = std::fopen(points.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  for (int i = 0; i < 200; i++) {
    pos.push_back({px(gen), py(gen), pz(gen)});
    std::fprintf(fp, "%.17g %.17g %.17g\n", pos.back()[0], pos.back()[1], pos.back()[2]);
  }
  ASSERT_EQ(std::fclose(fp), 0);
  const std::string script =
      "import sys, numpy as np, scipy.ndimage as nd\n"
      "v = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64).reshape(" +
      std::to_string(D) + ", " + std::to_string(H) + ", " + std::to_string(W) +
      ")\n"
      "p = np.loadtxt(sys.argv[2]).reshape(-1, 3)\n"
      "out = nd.map_coordinates(v, [p[:, 2], p[:, 1], p[:, 0]], order=int(sys.argv[3]), "
      "mode='mirror')\n"
      "print('\\n'.join('%.17g' % x for x in out))\n";
  for (int degree = 2; degree <= 5; degree++) {
    SCOPED_TRACE("degree " + std::to_string(degree));
    const kqtest::ChildResult r =
        kqtest::runProgram(python, {"-c", script, data, points, std::to_string(degree)});
    ASSERT_EQ(r.status, 0) << r.err;
    Spline b(toBSpline(src, nullptr, degree));
    std::istringstream in(r.out);
    for (const auto &p : pos) {
      double want = 0;
      ASSERT_TRUE(in >> want);
      want = std::max(want, 0.0); // a non-negative source clamps its samples
      EXPECT_NEAR(sample(b, p[0], p[1], p[2]), want, 2e-3) << p[0] << " " << p[1] << " " << p[2];
    }
  }
  std::remove(data.c_str());
  std::remove(points.c_str());
}
