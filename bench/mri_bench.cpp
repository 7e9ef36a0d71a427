// Voxel access and sampling in the inner-loop forms other code uses.
#include <benchmark/benchmark.h>

#include "mri.h"

namespace {

// Builds a one-frame ramp volume in which each voxel is set to c + r + s, up to 127 + 95 + 63 =
// 285. The caller owns the result and must release it with MRIfree.
MRI *volume(int type) {
  MRI *m = MRIallocSequence(128, 96, 64, type, 1);
  for (int s = 0; s < m->depth; s++)
    for (int r = 0; r < m->height; r++)
      for (int c = 0; c < m->width; c++) MRIsetVoxVal(m, c, r, s, 0, static_cast<float>(c + r + s));
  return m;
}

void BM_GetVoxVal(benchmark::State &state) {
  MRI *m = volume(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    double sum = 0;
    for (int s = 0; s < m->depth; s++)
      for (int r = 0; r < m->height; r++)
        for (int c = 0; c < m->width; c++) sum += MRIgetVoxVal(m, c, r, s, 0);
    // Makes the sum count as used, so the compiler cannot drop the read loops.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * m->total_voxels);
  MRIfree(&m);
}
BENCHMARK(BM_GetVoxVal)->Arg(MRI_UCHAR)->Arg(MRI_FLOAT)->Arg(MRI_INT16);

void BM_SetVoxVal(benchmark::State &state) {
  MRI *m = volume(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int s = 0; s < m->depth; s++)
      for (int r = 0; r < m->height; r++)
        for (int c = 0; c < m->width; c++) MRIsetVoxVal(m, c, r, s, 0, c * 0.5f);
    // Forces the stores to count as visible memory writes, since nothing here reads the voxels
    // back.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * m->total_voxels);
  MRIfree(&m);
}
BENCHMARK(BM_SetVoxVal)->Arg(MRI_UCHAR)->Arg(MRI_FLOAT);

void BM_Sample(benchmark::State &state) {
  MRI *m = volume(MRI_FLOAT);
  const int code = static_cast<int>(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    double sum = 0, v = 0;
    // 70 x positions (up to 119.6) by 30 y positions (up to 87.2) give 2100 samples per iteration,
    // all inside the 128x96x64 grid. With z fixed at 31.4, no sample falls exactly on a voxel.
    for (double x = 2.3; x < 120; x += 1.7)
      for (double y = 3.1; y < 90; y += 2.9) {
        MRIsampleVolumeType(m, x, y, 31.4, &v, code);
        sum += v;
        n++;
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(n);
  MRIfree(&m);
}
BENCHMARK(BM_Sample)->Arg(INTERP_NEAREST)->Arg(INTERP_TRILINEAR)->Arg(INTERP_CUBIC)->Arg(INTERP_SINC);

}  // namespace
