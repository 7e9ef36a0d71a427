// surfplace on a 256^3 head with a 163842-vertex sphere: reading the two
// inputs, the vertex loop at 1 and 8 threads, writing the output, and the
// whole program at 1 and 8 threads for comparison.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "mriio.h"
#include "surfplace_target.h"
#include "../tests/tools/phantom.h"
#include "../tests/utils/mrisurf_test_meshes.h"

extern char **environ;

namespace {

struct Inputs {
  std::string volume, surface, output;
};

const Inputs &inputs() {
  static const Inputs in = [] {
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    Inputs n{dir + "/surfplace_bench_head.qvz", dir + "/surfplace_bench_lh.white", dir + "/surfplace_bench_lh.placed"};
    MRI *mri = phantom::headVolume(256, 80);
    if (!mri || MRIwrite(mri, n.volume.c_str()) != 0) std::abort();
    MRIfree(&mri);
    MRIS *s = meshes::surface(meshes::icosphere(7, 75.0));
    s->file_kind = 3;
    if (MRISwrite(s, n.surface.c_str()) != 0) std::abort();
    meshes::discard(s);
    return n;
  }();
  return in;
}

// Surfaces are never freed, so each benchmark runs a few iterations only.
void BM_ReadInputs(benchmark::State &state) {
  const Inputs &in = inputs();
  for (auto _ : state) {
    MRI *mri = MRIread(in.volume.c_str());
    benchmark::DoNotOptimize(MRISread(in.surface.c_str()));
    MRIfree(&mri);
  }
}
BENCHMARK(BM_ReadInputs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VertexLoop(benchmark::State &state) {
  const Inputs &in = inputs();
  SURFPLACE sp;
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
BENCHMARK(BM_VertexLoop)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WriteOutput(benchmark::State &state) {
  const Inputs &in = inputs();
  MRIS *s = MRISread(in.surface.c_str());
  for (auto _ : state)
    if (MRISwrite(s, in.output.c_str()) != 0) state.SkipWithError("write failed");
}
BENCHMARK(BM_WriteOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

// The program as users run it, started as a child with its output discarded.
void BM_WholeRun(benchmark::State &state) {
  const Inputs &in = inputs();
  const std::string prog = std::string(KQ_BENCH_BIN_DIR) + "/surfplace";
  const std::string threads = std::to_string(state.range(0));
  std::vector<std::string> args = {prog, "--v", in.volume, "--i", in.surface, "--o", in.output, "--thresh", "100",
                                   "50", "--threads", threads};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("surfplace failed");
    posix_spawn_file_actions_destroy(&fa);
  }
}
BENCHMARK(BM_WholeRun)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
