// Runs the cubic spline on fixed data, in double and in single precision,
// and prints the inputs and both results.
#include <cmath>
#include <iostream>
#include <vector>

#include "spline3.h"

static void printRow(const char *label, const std::vector<double> &v) {
  std::cout << label;
  for (double d : v)
    std::cout << " " << d;
  std::cout << std::endl;
}

// Reads the double result through result() and the single-precision one from its own array, so
// both output paths of eval are run.
int main() {
  std::vector<double> x(10), xnew(10);
  for (int i = 0; i < 10; i++) {
    // The knots rise strictly from 0 to 3 in uneven steps; equal neighbours would make preCacheX
    // divide by zero.
    x[i] = std::sqrt(static_cast<double>(i));
    // Even steps of 1/3; the last, 3.0 * 9 / 9.0 = 3, equals the last knot and falls in the last
    // interval.
    xnew[i] = 3.0 * i / 9.0;
  }
  const std::vector<double> y = {2, 3, 4, 9, 4, 2, 4, 7, 8, 13};
  printRow(" x    : ", x);
  printRow(" xnew : ", xnew);
  printRow(" y    : ", y);

  Spline3<double> sd;
  std::cout << "run preCacheX" << std::endl;
  sd.preCacheX(x);
  std::cout << "run preCacheXnew" << std::endl;
  sd.preCacheXnew(xnew);
  std::cout << "run interp" << std::endl;
  sd.interp(y);
  std::cout << "run eval" << std::endl;
  sd.eval(y);
  const std::vector<double> ynew = sd.result();
  printRow(" Ynew : ", ynew);

  const std::vector<float> xf(x.begin(), x.end()), xnewf(xnew.begin(), xnew.end());
  const std::vector<float> yf = {2, 3, 4, 9, 4, 2, 4, 7, 8, 13};
  Spline3<float> sf;
  sf.preCacheX(xf);
  sf.preCacheXnew(xnewf);
  sf.interp(yf);
  // eval writes one entry per new position, which sets this size.
  std::vector<float> out(xnewf.size());
  sf.eval(yf, out.data());
  printRow(" Ynewarr : ", std::vector<double>(out.begin(), out.end()));
  return 0;
}
