// Cubic B-spline samples are taken per vertex and per output voxel from
// coefficients built once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "mriBSpline.h"

// Building the coefficients and sampling from them are timed apart, on random volumes with fixed
// seeds so that runs see the same data. Around MRItoBSpline stdout points to /dev/null and is then
// restored, which keeps printed text out of the benchmark table.
static MRI *randomVolume(int n) {
  MRI *m = MRIalloc(n, n, n, MRI_FLOAT);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> v(0, 100);
  for (int s = 0; s < n; s++)
    for (int r = 0; r < n; r++)
      for (int c = 0; c < n; c++)
        MRIsetVoxVal(m, c, r, s, 0, v(gen));
  return m;
}

static void BM_Coefficients(benchmark::State &state) {
  MRI *src = randomVolume(static_cast<int>(state.range(0)));
  MRI_BSPLINE *b = nullptr;
  std::FILE *saved = stdout;
  for (auto _ : state) {
    stdout = std::fopen("/dev/null", "w");
    // From the second iteration on, the call is handed its previous result as the destination.
    b = MRItoBSpline(src, b, 3);
    std::fclose(stdout);
    stdout = saved;
  }
  MRIfreeBSpline(&b);
  MRIfree(&src);
}
BENCHMARK(BM_Coefficients)->Arg(64)->Arg(128);

static void BM_SampleCubic(benchmark::State &state) {
  MRI *src = randomVolume(64);
  std::FILE *saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  MRI_BSPLINE *b = MRItoBSpline(src, nullptr, static_cast<int>(state.range(0)));
  std::fclose(stdout);
  stdout = saved;
  std::mt19937 gen(2);
  std::uniform_real_distribution<double> p(0, 63);
  double x = p(gen), y = p(gen), z = p(gen), val;
  for (auto _ : state) {
    MRIsampleBSpline(b, x, y, z, 0, &val);
    benchmark::DoNotOptimize(val);
    // The step of 0.37 varies the fractional position. After a step x stays below 62.37, inside
    // the last voxel index of 63.
    x = x < 62 ? x + 0.37 : 0.5;
  }
  MRIfreeBSpline(&b);
  MRIfree(&src);
}
BENCHMARK(BM_SampleCubic)->Arg(3)->Arg(5);
