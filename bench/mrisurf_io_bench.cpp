// Reading a 163842-vertex surface: the parse of the triangle file alone, the
// read with its completion (MRISreadOverAlloc) and with the neighbourhoods of
// MRISread, the same surface as GIFTI, and the metric properties that the
// completion computes; at 1 and 8 threads.
//
// Two modes for surface_compare.sh, which sets single reads in fresh
// processes against python3-nibabel's:
//   mrisurf_io_bench --surfaces DIR  writes lh.ico6, lh.ico7 and lh.ico8
//                                    (40962, 163842 and 655362 vertices) and
//                                    each as GIFTI (.gii)
//   mrisurf_io_bench --read FILE     one MRISread at OMP_NUM_THREADS; prints
//                                    the vertex count, the wall time in ms,
//                                    the peak resident bytes the read added
//                                    and the processor time in ms
//   mrisurf_io_bench --parse FILE    the same for the triangle file's parse
//                                    alone (mrisReadTriangleFile)
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// VmRSS or VmHWM of this process, in bytes.
long long statusBytes(const char *key) {
  FILE *fp = std::fopen("/proc/self/status", "r");
  if (!fp) return -1;
  char line[256];
  long long kib = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, fp))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::atoll(line + n + 1);
  std::fclose(fp);
  return kib < 0 ? -1 : kib * 1024;
}

int writeSurfaces(const std::string &dir) {
  for (int level : {6, 7, 8}) {
    const std::string n = dir + "/lh.ico" + std::to_string(level);
    MRIS *s = meshes::surface(meshes::icosphere(level, 60.0));
    if (!s) return 1;
    s->file_kind = 3;
    if (MRISwrite(s, n.c_str()) != 0 || MRISwrite(s, (n + ".gii").c_str()) != 0) return 1;
    mrisDiscardSurface(s);
  }
  return 0;
}

// Processor time of this process so far (user and system), in ms.
double cpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The thread pool is started first: starting it belongs to the program, not
// to the read.
int readOnce(const char *file, bool parseOnly) {
#pragma omp parallel
  benchmark::DoNotOptimize(omp_get_thread_num());
  const long long before = statusBytes("VmRSS");
  const double c0 = cpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  MRIS *s = parseOnly ? mrisReadTriangleFile(file, 1.0) : MRISread(file);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = cpuMs();
  if (!s) return 1;
  const long long peak = statusBytes("VmHWM");
  std::printf("%d %.3f %lld %.3f\n", s->nvertices, std::chrono::duration<double, std::milli>(t1 - t0).count(),
              peak - before, c1 - c0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--surfaces") == 0) return writeSurfaces(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return readOnce(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--parse") == 0) return readOnce(argv[2], true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
