#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "child_process.h"
#include "spline3.h"

namespace {

// Reference spline: the full n x n system for the second derivatives (same
// end conditions: M0 = M1, M[n-2] = M[n-1]) solved by dense Gaussian
// elimination with pivoting, then the cubic of the interval evaluated.
std::vector<double> referenceSpline(const std::vector<double> &x, const std::vector<double> &y,
                                    const std::vector<double> &xnew) {
  const int n = static_cast<int>(x.size());
  std::vector<std::vector<long double>> a(n, std::vector<long double>(n + 1, 0.0L));
  a[0][0] = 1;
  a[0][1] = -1;
  a[n - 1][n - 2] = -1;
  a[n - 1][n - 1] = 1;
  for (int k = 1; k < n - 1; k++) {
    const long double h0 = x[k] - x[k - 1], h1 = x[k + 1] - x[k];
    a[k][k - 1] = h0 / 6;
    a[k][k] = (h0 + h1) / 3;
    a[k][k + 1] = h1 / 6;
    a[k][n] = (y[k + 1] - y[k]) / h1 - (y[k] - y[k - 1]) / h0;
  }
  for (int c = 0; c < n; c++) {
    int piv = c;
    for (int r = c + 1; r < n; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c]))
        piv = r;
    std::swap(a[c], a[piv]);
    for (int r = 0; r < n; r++) {
      if (r == c)
        continue;
      const long double f = a[r][c] / a[c][c];
      for (int j = c; j <= n; j++)
        a[r][j] -= f * a[c][j];
    }
  }
  std::vector<long double> M(n);
  for (int k = 0; k < n; k++)
    M[k] = a[k][n] / a[k][k];
  std::vector<double> out;
  for (double p : xnew) {
    int i = 0;
    while (i < n - 2 && p >= x[i + 1])
      i++;
    const long double h = x[i + 1] - x[i], A = (x[i + 1] - p) / h, B = (p - x[i]) / h;
    out.push_back(
        static_cast<double>(A * y[i] + B * y[i + 1] +
                            ((A * A * A - A) * M[i] + (B * B * B - B) * M[i + 1]) * h * h / 6));
  }
  return out;
}

} // namespace

// The program's output, line by line; the results were checked against a
// dense solve of the same system.
TEST(splinecheck, ProgramPrintsInputsAndBothResults) {
  const auto r = kqtest::runProgram(std::string(KQ_TEST_BIN_DIR) + "/splinecheck", {"ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, " x    :  0 1 1.41421 1.73205 2 2.23607 2.44949 2.64575 2.82843 3\n"
                   " xnew :  0 0.333333 0.666667 1 1.33333 1.66667 2 2.33333 2.66667 3\n"
                   " y    :  2 3 4 9 4 2 4 7 8 13\n"
                   "run preCacheX\n"
                   "run preCacheXnew\n"
                   "run interp\n"
                   "run eval\n"
                   " Ynew :  2 3.37169 3.70503 3 2.98837 8.74573 4 2.52933 7.14174 13\n"
                   " Ynewarr :  2 3.37169 3.70503 3 2.98837 8.74573 4 2.52933 7.14174 13\n");
}

// Unequal spacings, positions between knots, on knots, before the first and
// beyond the last knot, against the dense reference.
TEST(splinecheck, MatchesDenseSolveIncludingExtrapolation) {
  const std::vector<double> x = {-1.5, -0.25, 0.1, 0.9, 2.4, 2.5, 4.0};
  const std::vector<double> y = {3.0, -1.0, 0.5, 2.25, -4.0, -3.5, 7.0};
  const std::vector<double> xnew = {-2.0, -1.5, -0.7, 0.1, 0.5, 2.45, 3.3, 4.0, 5.5};
  Spline3<double> s;
  s.preCacheX(x);
  s.preCacheXnew(xnew);
  s.interp(y);
  const double *got = s.eval(y);
  const std::vector<double> want = referenceSpline(x, y, xnew);
  for (size_t j = 0; j < xnew.size(); j++) {
    SCOPED_TRACE(xnew[j]);
    EXPECT_NEAR(got[j], want[j], 1e-12 * (1 + std::fabs(want[j])));
  }
  EXPECT_DOUBLE_EQ(got[1], y[0]);
  EXPECT_DOUBLE_EQ(got[3], y[2]);
  EXPECT_NEAR(got[7], y[6], 1e-12);

  // New positions only need preCacheXnew again; eval may write to an array.
  const std::vector<double> xnew2 = {0.0, 1.0};
  s.preCacheXnew(xnew2);
  double arr[2] = {0, 0};
  EXPECT_EQ(s.eval(y, arr), arr);
  const std::vector<double> want2 = referenceSpline(x, y, xnew2);
  EXPECT_NEAR(arr[0], want2[0], 1e-12);
  EXPECT_NEAR(arr[1], want2[1], 1e-12);
}

// With these end conditions a quadratic has the same constant second
// derivative everywhere, so the spline reproduces it exactly, extrapolation
// included; a fresh preCacheX allows interpolating a second data set.
TEST(splinecheck, ReproducesQuadraticsInBothPrecisions) {
  const auto q = [](double t) { return 0.75 * t * t - 2.0 * t + 1.0; };
  const std::vector<double> x = {0.0, 0.5, 1.7, 2.0, 3.1};
  const std::vector<double> xnew = {-1.0, 0.25, 1.0, 2.9, 4.0};
  std::vector<double> y;
  for (double t : x)
    y.push_back(q(t));
  Spline3<double> s;
  s.preCacheX(x);
  s.preCacheXnew(xnew);
  const std::vector<double> flat(x.size(), 5.0);
  s.interp(flat);
  s.eval(flat);
  for (double v : s.result())
    EXPECT_NEAR(v, 5.0, 1e-12);
  s.preCacheX(x);
  s.interp(y);
  s.eval(y);
  for (size_t j = 0; j < xnew.size(); j++) {
    SCOPED_TRACE(xnew[j]);
    EXPECT_NEAR(s.result()[j], q(xnew[j]), 1e-12);
  }

  Spline3<float> f;
  f.preCacheX(std::vector<float>(x.begin(), x.end()));
  f.preCacheXnew(std::vector<float>(xnew.begin(), xnew.end()));
  const std::vector<float> yf(y.begin(), y.end());
  f.interp(yf);
  std::vector<float> out(xnew.size());
  f.eval(yf, out.data());
  for (size_t j = 0; j < xnew.size(); j++) {
    SCOPED_TRACE(xnew[j]);
    EXPECT_NEAR(out[j], q(xnew[j]), 1e-4);
  }
}

TEST(splinecheck, FewerThanThreeKnotsEndWithStatus1) {
  for (size_t n : {0u, 1u, 2u}) {
    SCOPED_TRACE(n);
    EXPECT_EXIT(
        {
          Spline3<double> s;
          s.preCacheX(std::vector<double>(n, 1.0));
        },
        ::testing::ExitedWithCode(1), "^Spline3 ERROR: we need at least 3 knots\n$");
  }
}
