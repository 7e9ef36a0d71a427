// Cubic-spline interpolation in four steps, so that the work that depends only
// on the knots, or only on the positions to evaluate, is done once:
// preCacheX (knots), preCacheXnew (new positions), interp (values at the
// knots), eval (values at the new positions). The steps must run in this
// order; each preCacheX supports one interp (interp finishes the elimination
// on the stored diagonal).
//
// End conditions: the second derivative is constant over the first and over
// the last interval (M[0] = M[1], M[n-2] = M[n-1]).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

template <typename T> class Spline3 {
public:
  // Prepares everything that depends on the knots x0 < x1 < ... only. Fewer
  // than 3 knots: a message on stderr and exit status 1.
  void preCacheX(const std::vector<T> &x) {
    n = static_cast<int32_t>(x.size());
    if (n <= 2) {
      std::cerr << "Spline3 ERROR: we need at least 3 knots" << std::endl;
      std::exit(1);
    }
    knots = x;
    h.resize(n - 1);
    hInv.resize(n - 1);
    for (int k = 0; k < n - 1; k++) {
      h[k] = knots[k + 1] - knots[k];
      hInv[k] = T(1) / h[k];
    }
    resizeCache(knots);
    factor.resize(n - 1);
    for (int k = 0; k <= n - 3; k++) {
      const T f = lower[k + 1] / diag[k];
      factor[k] = f;
      diag[k + 1] -= f * upper[k];
    }
    rhs.resize(n);
    M.resize(n);
    dy.resize(n - 1);
    slope.resize(n - 1);
  }

  // Sizes the three diagonals of the system for the second derivatives to n
  // and fills them (called by preCacheX, after the spacings are known).
  void resizeCache(const std::vector<T> &x) {
    lower.assign(n, T(0));
    diag.assign(n, T(0));
    upper.assign(n, T(0));
    lower[0] = T(0);
    diag[0] = T(1);
    upper[0] = T(-1);
    for (int k = 1; k <= n - 2; k++) {
      lower[k] = h[k - 1] / T(6);
      diag[k] = (x[k + 1] - x[k - 1]) / T(3);
      upper[k] = h[k] / T(6);
    }
    lower[n - 1] = T(-1);
    diag[n - 1] = T(1);
    upper[n - 1] = T(0);
  }

  // Finds the knot interval and offset of each new position. Positions
  // before the first knot use the first interval, positions at or beyond
  // the last knot the last one.
  void preCacheXnew(const std::vector<T> &xnew) {
    m = static_cast<int32_t>(xnew.size());
    interval.resize(m);
    offset.resize(m);
    results.resize(m);
    for (int j = 0; j < m; j++) {
      const T p = xnew[j];
      int k = 0;
      while (k < n - 2 && !(p < knots[k + 1]))
        k++;
      interval[j] = static_cast<uint32_t>(k);
      offset[j] = p - knots[k];
    }
  }

  // Solves for the second derivatives M from the n values y at the knots.
  void interp(const std::vector<T> &y) {
    rhs[0] = T(0);
    rhs[n - 1] = T(0);
    for (int k = 0; k <= n - 2; k++) {
      dy[k] = y[k + 1] - y[k];
      slope[k] = dy[k] * hInv[k];
    }
    for (int k = 1; k <= n - 2; k++)
      rhs[k] = slope[k] - slope[k - 1];
    for (int k = 0; k <= n - 3; k++)
      rhs[k + 1] -= factor[k] * rhs[k];
    const T f = lower[n - 1] / diag[n - 2];
    diag[n - 1] -= upper[n - 2] * f;
    M[n - 1] = (rhs[n - 1] - f * rhs[n - 2]) / diag[n - 1];
    M[n - 2] = (rhs[n - 2] - upper[n - 2] * M[n - 1]) / diag[n - 2];
    for (int k = n - 3; k >= 0; k--)
      M[k] = (rhs[k] - upper[k] * M[k + 1]) / diag[k];
  }

  // Evaluates the spline at the m new positions, into out when given (m
  // entries), else into the object's results. Returns the array written.
  // The arithmetic is done in double precision whatever T is.
  T *eval(const std::vector<T> &y, T *out = nullptr) {
    T *dst = out ? out : results.data();
    for (int j = 0; j < m; j++) {
      const uint32_t i = interval[j];
      const double t = offset[j];
      const double hi = h[i];
      const T dM = M[i + 1] - M[i];
      const double v = y[i] + t * (slope[i] - hi * (M[i + 1] / 6.0 + M[i] / 3.0) +
                                   t * (M[i] * 0.5 + t * static_cast<double>(dM) / (hi * 6.0)));
      dst[j] = static_cast<T>(v);
    }
    return dst;
  }

  // The values of the last eval into the object (m entries).
  const std::vector<T> &result() const { return results; }

private:
  int32_t n = 0;
  std::vector<T> knots;
  std::vector<T> h;
  std::vector<T> hInv;
  std::vector<T> lower;
  std::vector<T> diag;
  std::vector<T> upper;
  std::vector<T> factor;
  std::vector<T> dy;
  std::vector<T> slope;
  std::vector<T> rhs;
  std::vector<T> M;
  int32_t m = 0;
  std::vector<uint32_t> interval;
  std::vector<T> offset;
  std::vector<T> results;
};
