// Reading a 163842-vertex surface: the parse of the triangle file alone, the
// read with its completion (MRISreadOverAlloc) and with the neighbourhoods of
// MRISread, the same surface as GIFTI, and the metric properties that the
// completion computes; at 1 and 8 threads. surface_compare.sh sets these
// against python3-nibabel's parse of the same files.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gifti.h"
#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "../tests/utils/mrisurf_test_meshes.h"

namespace {

// lh.bench_ico7 and lh.bench_ico7.gii in TMPDIR, kept for surface_compare.sh.
const std::string &surfaceFile() {
  static const std::string name = [] {
    std::string n = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/lh.bench_ico7";
    MRIS *s = meshes::surface(meshes::icosphere(7, 60.0));
    s->file_kind = 3;
    if (MRISwrite(s, n.c_str()) != 0 || MRISwrite(s, (n + ".gii").c_str()) != 0) std::abort();
    mrisDiscardSurface(s);
    return n;
  }();
  return name;
}

template <class Read>
void readEach(benchmark::State &state, Read read) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MRIS *s = read();
    if (!s) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(s->vertices);
    state.PauseTiming();
    mrisDiscardSurface(s);
    state.ResumeTiming();
  }
  omp_set_num_threads(1);
}

void BM_ParseTriangleFile(benchmark::State &state) {
  const std::string &n = surfaceFile();
  readEach(state, [&] { return mrisReadTriangleFile(n.c_str(), 1.0); });
}
BENCHMARK(BM_ParseTriangleFile)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadWithCompletion(benchmark::State &state) {
  const std::string &n = surfaceFile();
  readEach(state, [&] { return MRISreadOverAlloc(n.c_str(), 1.0); });
}
BENCHMARK(BM_ReadWithCompletion)->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MRISread(benchmark::State &state) {
  const std::string &n = surfaceFile();
  readEach(state, [&] { return MRISread(n.c_str()); });
}
BENCHMARK(BM_MRISread)->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The GIFTI file parsed by gifticlib into a surface, without completion:
// the counterpart of BM_ParseTriangleFile.
void BM_ParseGifti(benchmark::State &state) {
  const std::string n = surfaceFile() + ".gii";
  readEach(state, [&] { return mrisReadGIFTIuncompleted(n.c_str()); });
}
BENCHMARK(BM_ParseGifti)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MRISreadGifti(benchmark::State &state) {
  const std::string n = surfaceFile() + ".gii";
  readEach(state, [&] { return MRISread(n.c_str()); });
}
BENCHMARK(BM_MRISreadGifti)->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MetricProperties(benchmark::State &state) {
  MRIS *s = MRISreadOverAlloc(surfaceFile().c_str(), 1.0);
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MRIScomputeMetricProperties(s));
  omp_set_num_threads(1);
  mrisDiscardSurface(s);
}
BENCHMARK(BM_MetricProperties)->ArgName("threads")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
