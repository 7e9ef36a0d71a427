// Reading a 163842-vertex triangle file: the parse alone, the read with its
// completion, and the metric properties that completion computes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "../tests/utils/mrisurf_test_meshes.h"

namespace {

// Surfaces are never freed, so each benchmark runs a few iterations only.
const std::string &surfaceFile() {
  static const std::string name = [] {
    std::string n = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/lh.bench_ico7";
    MRIS *s = meshes::surface(meshes::icosphere(7, 60.0));
    s->file_kind = 3;
    if (MRISwrite(s, n.c_str()) != 0) std::abort();
    return n;
  }();
  return name;
}

void BM_ParseTriangleFile(benchmark::State &state) {
  const std::string &n = surfaceFile();
  for (auto _ : state) benchmark::DoNotOptimize(mrisReadTriangleFile(n.c_str(), 1.0));
}
BENCHMARK(BM_ParseTriangleFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadWithCompletion(benchmark::State &state) {
  const std::string &n = surfaceFile();
  for (auto _ : state) benchmark::DoNotOptimize(MRISreadOverAlloc(n.c_str(), 1.0));
}
BENCHMARK(BM_ReadWithCompletion)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MetricProperties(benchmark::State &state) {
  MRIS *s = MRISreadOverAlloc(surfaceFile().c_str(), 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(MRIScomputeMetricProperties(s));
}
BENCHMARK(BM_MetricProperties)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
