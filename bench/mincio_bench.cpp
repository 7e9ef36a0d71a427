// Read of a 256^3 MINC 2 (HDF5) volume of shorts: the whole read road, the
// header alone, and the HDF5 structure walk the reader makes before
// libminc2 sees the file (in a process of its own), so its share of a
// read shows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../utils/mincio_hdf5.h"
#include "mriio.h"

namespace {

const int kSize = 256;

struct Fixture {
  std::string file;
  Fixture() {
    const char *tmp = std::getenv("TMPDIR");
    file = std::string(tmp && *tmp ? tmp : "/tmp") + "/mincio_bench_" + std::to_string(getpid()) +
           ".mnc";
    // libminc2 reads this once, at its first write: set before anything is written.
    setenv("MINC_FORCE_V2", "1", 1);
    MRI *m = MRIallocSequence(kSize, kSize, kSize, MRI_INT16, 1);
    for (int s = 0; s < kSize; s++)
      for (int r = 0; r < kSize; r++)
        for (int c = 0; c < kSize; c++)
          MRIsetVoxVal(m, c, r, s, 0, static_cast<float>((c * 7 + r * 3 + s) % 2000 - 500));
    MRIwrite(m, file.c_str());
    MRIfree(&m);
  }
  ~Fixture() { std::remove(file.c_str()); }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void BM_Minc2Read(benchmark::State &state) {
  Fixture &f = fixture();
  for (auto _ : state) {
    MRI *m = MRIread(f.file.c_str());
    benchmark::DoNotOptimize(m);
    MRIfree(&m);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kSize) * kSize * kSize * 2);
}
BENCHMARK(BM_Minc2Read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Minc2ReadHeader(benchmark::State &state) {
  Fixture &f = fixture();
  for (auto _ : state) {
    MRI *m = MRIreadHeader(f.file.c_str(), VOLFMT_MINC);
    benchmark::DoNotOptimize(m);
    MRIfree(&m);
  }
}
BENCHMARK(BM_Minc2ReadHeader)->Unit(benchmark::kMillisecond)->UseRealTime();

// The check runs in a process of its own (the program started again): the
// argument is the MiB the process holds (touched) beside it, as a program
// holding volumes does, which a forked copy would pay for.
void BM_Minc2StructureCheck(benchmark::State &state) {
  Fixture &f = fixture();
  std::vector<char> held(static_cast<size_t>(state.range(0)) << 20, 1);
  std::vector<std::string> dims;
  for (auto _ : state)
    benchmark::DoNotOptimize(minc2Check(f.file.c_str(), int64_t(1) << 40, &dims));
  benchmark::DoNotOptimize(held.data());
}
BENCHMARK(BM_Minc2StructureCheck)->Arg(0)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
