// headscrub's per-voxel work on the input of headscrub_compare.sh (a 256^3
// head, a 163842-vertex sphere at 90 mm, the vertices beyond y = 70 mm as
// the face): the two face bands with their recoding, the intensity
// statistics and the noise fill, at 1, 3 and 8 threads. The head serves as
// its own head mask, as in the program run the script times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "headscrub.h"
#include "label.h"
#include "mri.h"
#include "mrisurf_io.h"
#include "mrisurf_metricProperties.h"
#include "../tests/tools/phantom.h"
#include "../tests/utils/mrisurf_test_meshes.h"

namespace {

// Standard output sent to /dev/null while in scope: the steps print their
// progress, which would drown the benchmark's table.
class Quiet {
 public:
  Quiet() : saved_(dup(1)) {
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// The run's state after the distance bounds, made once; the surfaces are
// never freed.
HeadScrub &scrub() {
  static HeadScrub *hs = [] {
    Quiet quiet;
    omp_set_num_threads(1);
    auto *h = new HeadScrub;
    h->invol = phantom::headVolume(256, 100);
    // The head's voxels inside its border (40 outside, 110 inside): a mask
    // of every voxel would leave the outer band no background to fill from.
    h->headmask = MRIallocSequence(256, 256, 256, MRI_UCHAR, 1);
    for (int s = 0; s < 256; s++)
      for (int r = 0; r < 256; r++)
        for (int c = 0; c < 256; c++)
          MRIsetVoxVal(h->headmask, c, r, s, 0, MRIgetVoxVal(h->invol, c, r, s, 0) > 75);
    // Through a file, as the program gets it.
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string path = dir + "/headscrub_bench_lh.white";
    MRIS *made = meshes::surface(meshes::icosphere(7, 90.0));
    made->file_kind = 3;
    if (MRISwrite(made, path.c_str()) != 0) std::abort();
    h->tempsurf = MRISread(path.c_str());
    unlink(path.c_str());
    if (!h->tempsurf) std::abort();
    h->minsurf = MRISclone(h->tempsurf);
    h->maxsurf = MRISclone(h->tempsurf);
    int n = 0;
    for (int vno = 0; vno < h->tempsurf->nvertices; vno++) n += h->tempsurf->vertices[vno].y > 70;
    LABEL *face = LabelAlloc(n, nullptr, "face");
    for (int vno = 0; vno < h->tempsurf->nvertices; vno++)
      if (h->tempsurf->vertices[vno].y > 70) face->points[face->n_points++].vno = vno;
    h->templabel = face;
    h->DistInMin = 2;
    h->DistInMax = 20;
    // The face mask and its statistics, which Deface fills from.
    if (h->ComputeStepSizes() != 0 || h->DistanceBounds() != 0 || h->SegFace() != 0 ||
        h->FaceIntensityStats() != 0)
      std::abort();
    h->outvol = MRIallocSequence(256, 256, 256, MRI_FLOAT, 1);
    return h;
  }();
  return *hs;
}

// step() once per iteration, quietly, on range(0) threads; a face mask is
// made beforehand when there is none.
template <typename Step>
void onThreads(benchmark::State &state, Step step) {
  HeadScrub &hs = scrub();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  {
    Quiet quiet;
    if (!hs.facemask && hs.SegFace() != 0) std::abort();
  }
  for (auto _ : state) {
    Quiet quiet;
    if (step(hs) != 0) std::abort();
  }
  omp_set_num_threads(1);
}

void BM_SegFace(benchmark::State &state) {
  onThreads(state, [](HeadScrub &hs) {
    MRIfree(&hs.facemask);
    return hs.SegFace();
  });
}
BENCHMARK(BM_SegFace)->ArgName("threads")->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FaceIntensityStats(benchmark::State &state) {
  onThreads(state, [](HeadScrub &hs) { return hs.FaceIntensityStats(); });
}
BENCHMARK(BM_FaceIntensityStats)->ArgName("threads")->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Deface(benchmark::State &state) {
  onThreads(state, [](HeadScrub &hs) {
    srand48(53);
    return hs.Deface();
  });
}
BENCHMARK(BM_Deface)->ArgName("threads")->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
