// Reading a 256^3 float ".nii.gz" (the common size of a conformed head
// volume), in this process. The file is KQ_NIFTI_BENCH_FILE when set, else
// one written here first. nifti_compare.sh makes the comparisons with whole
// processes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mri.h"
#include "niftiio.h"

namespace {

// A volume with the value spread of a head scan: integer intensities over a
// smooth gradient, with a little deterministic noise.
std::string benchFile() {
  if (const char *f = std::getenv("KQ_NIFTI_BENCH_FILE"))
    return f;
  static std::string made;
  if (!made.empty())
    return made;
  char tmpl[] = "/tmp/niftiio_bench.XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0)
    return "";
  close(fd);
  std::remove(tmpl);
  made = std::string(tmpl) + ".nii.gz";
  MRI *mri = MRIalloc(256, 256, 256, MRI_FLOAT);
  unsigned seed = 12345;
  for (int s = 0; s < 256; s++)
    for (int r = 0; r < 256; r++)
      for (int c = 0; c < 256; c++) {
        seed = seed * 1103515245u + 12345u;
        const int noise = static_cast<int>((seed >> 16) % 32);
        MRIsetVoxVal(mri, c, r, s, 0, static_cast<float>((c + r + s) / 3 + noise));
      }
  niiWrite(mri, made.c_str());
  MRIfree(&mri);
  std::atexit([] { std::remove(made.c_str()); });
  return made;
}

void BM_niiReadGz256Float(benchmark::State &state) {
  const std::string f = benchFile();
  for (auto _ : state) {
    MRI *mri = niiRead(f.c_str(), 1);
    if (!mri) {
      state.SkipWithError("niiRead failed");
      return;
    }
    benchmark::DoNotOptimize(mri->voxels);
    MRIfree(&mri);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 256 * 256 * 4);
}
BENCHMARK(BM_niiReadGz256Float)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_niiReadHeaderOnly(benchmark::State &state) {
  const std::string f = benchFile();
  for (auto _ : state) {
    MRI *mri = niiRead(f.c_str(), 0);
    benchmark::DoNotOptimize(mri);
    if (mri)
      MRIfree(&mri);
  }
}
BENCHMARK(BM_niiReadHeaderOnly)->Unit(benchmark::kMicrosecond);

} // namespace
