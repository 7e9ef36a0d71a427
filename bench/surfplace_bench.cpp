// surfplace on a 256^3 head with a 163842-vertex sphere: reading the two
// inputs (with their size in memory), the vertex loop at 1, 8 and 15
// threads, writing the output, and the whole program at 1, 8 and 15 threads
// (with its peak memory) for comparison. surfplace_compare.sh uses its
// vertex loop and input sizes beside whole-process runs.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "mriio.h"
#include "surfplace_target.h"
#include "bench_inputs.h"

extern char **environ;

namespace {

struct Inputs {
  std::string volume, surface, output;
};

const Inputs &inputs() {
  static const Inputs in = [] {
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    Inputs n{dir + "/surfplace_bench_head.qvz", dir + "/surfplace_bench_lh.white", dir + "/surfplace_bench_lh.placed"};
    if (!benchinputs::writeSurfplaceInputs(n.volume, n.surface)) std::abort();
    return n;
  }();
  return in;
}

// The bytes a read surface holds: its arrays and every vertex's lists.
double surfaceBytes(const MRIS *s) {
  double b = static_cast<double>(s->max_vertices) * (sizeof(VERTEX) + sizeof(VERTEX_TOPOLOGY) + 2 * sizeof(float *)) +
             static_cast<double>(s->max_faces) * (sizeof(FACE) + sizeof(FaceNormCacheEntry) + 1);
  for (int vno = 0; vno < s->nvertices; vno++) {
    const VERTEX_TOPOLOGY &t = s->vertices_topology[vno];
    b += t.num * (sizeof(int) + 1) + static_cast<double>(t.vtotal) * sizeof(int) +
         static_cast<double>(s->vertices[vno].dist_capacity) * sizeof(float);
  }
  return b;
}

// Surfaces are never freed, so each benchmark runs a few iterations only.
// The counter is the inputs' size in memory, the yardstick of peak memory.
// The reads run on 8 threads, the thread count of the whole-run comparison.
void BM_ReadInputs(benchmark::State &state) {
  const Inputs &in = inputs();
  double bytes = 0;
  omp_set_num_threads(8);
  for (auto _ : state) {
    MRI *mri = MRIread(in.volume.c_str());
    MRIS *s = MRISread(in.surface.c_str());
    benchmark::DoNotOptimize(s);
    bytes = static_cast<double>(mri->width) * mri->height * mri->depth * mri->nframes * MRIsizeof(mri->type) +
            surfaceBytes(s);
    MRIfree(&mri);
  }
  omp_set_num_threads(1);
  state.counters["inputs_MiB"] = bytes / (1 << 20);
}
BENCHMARK(BM_ReadInputs)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arguments: threads, and 1 to keep the profile volumes (the program with
// --dump) or 0 (without, as the program runs by default).
void BM_VertexLoop(benchmark::State &state) {
  const Inputs &in = inputs();
  SURFPLACE sp;
  sp.keepProfiles = state.range(1) != 0;
  sp.vol = MRIread(in.volume.c_str());
  sp.surf = MRISread(in.surface.c_str());
  // The table's summary line would break the benchmark's report.
  std::fflush(stdout);
  const int saved = dup(1), devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  sp.InitSampleDist();
  sp.alloc();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);
  sp.InwardThresh = 100;
  sp.OutwardThresh = 50;
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) sp.RunVertexLoop();
  omp_set_num_threads(1);
  MRIfree(&sp.vol);
}
BENCHMARK(BM_VertexLoop)->ArgsProduct({{1, 8, 15}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WriteOutput(benchmark::State &state) {
  const Inputs &in = inputs();
  MRIS *s = MRISread(in.surface.c_str());
  for (auto _ : state)
    if (MRISwrite(s, in.output.c_str()) != 0) state.SkipWithError("write failed");
}
BENCHMARK(BM_WriteOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

// The child's high-water mark of resident memory (VmHWM), in KiB; 0 once gone.
long highWaterKiB(pid_t pid) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Waits for the child, reading its peak memory every few milliseconds: the
// rusage of a child started from this large process would count this
// process's own memory (the child runs in its memory until it execs).
bool waitWatchingPeak(pid_t pid, int *status, long *peakKiB) {
  for (;;) {
    const long kib = highWaterKiB(pid);
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return false;
    *peakKiB = std::max(*peakKiB, kib);
    usleep(2000);
  }
}

// The program as users run it, started as a child with its output discarded;
// the counter is its peak resident memory.
void BM_WholeRun(benchmark::State &state) {
  const Inputs &in = inputs();
  const std::string prog = std::string(KQ_BENCH_BIN_DIR) + "/surfplace";
  const std::string threads = std::to_string(state.range(0));
  std::vector<std::string> args = {prog, "--v", in.volume, "--i", in.surface, "--o", in.output, "--thresh", "100",
                                   "50", "--threads", threads};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  long peakKiB = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0 || !waitWatchingPeak(pid, &status, &peakKiB) ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("surfplace failed");
    posix_spawn_file_actions_destroy(&fa);
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(BM_WholeRun)->Arg(1)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
