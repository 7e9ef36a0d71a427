// DICOM converter: one series of single-slice files to one ".nii.gz", with
// pigz (streamed) and with the built-in compressor, and to an uncompressed
// ".nii". The series is the folder named by KQ_DCMCONV_BENCH_DIR, or one
// made once with bench/make_dcm_bench_series.py (2000 files of 256x256,
// pydicom) in the temporary folder. In this process, for profiling;
// bench/dcmconv_compare.sh sets the converter against its floor and a
// pydicom + nibabel script with whole processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dcm_driver.h"
#include "dcm_opts.h"
#include "dcm_result.h"

namespace {

// The folder of the series, made on first use when none is given.
std::string seriesDir() {
  if (const char *d = getenv("KQ_DCMCONV_BENCH_DIR"))
    return d;
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kortiq_dcmconv_bench_2000";
  struct stat st;
  if (stat((dir + "/im02000.dcm").c_str(), &st) == 0)
    return dir;
  const std::string script = KORTIQ_SOURCE_DIR "/bench/make_dcm_bench_series.py";
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), dir.c_str(), "2000",
          (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dir : "";
}

// Standard output goes to /dev/null while the converter reports.
struct Quiet {
  int saved;
  Quiet() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

enum Compression { kPigz, kZlib, kNone };

void BM_dcmConvertSeries(benchmark::State &state, Compression how) {
  const bool pigz = how == kPigz;
  const std::string in = seriesDir();
  if (in.empty()) {
    state.SkipWithError("no series (python3-pydicom needed to make one)");
    return;
  }
  // KQ_DCMCONV_BENCH_KEEP names a folder that keeps the last output.
  const char *keep = getenv("KQ_DCMCONV_BENCH_KEEP");
  char outdir[4096] = "/tmp/kortiq_dcmconv_out_XXXXXX";
  if (keep)
    snprintf(outdir, sizeof(outdir), "%s", keep);
  if (!keep && !mkdtemp(outdir)) {
    state.SkipWithError("no output folder");
    return;
  }
  TDCMopts base;
  memset(&base, 0, sizeof(base));
  setDefaultOpts(&base, nullptr);
  if (pigz && !findpathof(base.pigzPath, "pigz")) {
    state.SkipWithError("pigz not found");
    if (!keep)
      rmdir(outdir);
    return;
  }
  const std::string out = std::string(outdir) + (how == kNone ? "/bench.nii" : "/bench.nii.gz");
  for (auto _ : state) {
    TDCMopts o = base;
    snprintf(o.indir, sizeof(o.indir), "%s", in.c_str());
    snprintf(o.outdir, sizeof(o.outdir), "%s", outdir);
    strcpy(o.filenamePattern, "bench");
    o.isGz = how != kNone;
    o.isPipeToPigz = pigz;
    o.isCreateBIDS = false;
    o.nameConflictBehavior = 1; // overwrite a kept output
    int rc;
    {
      Quiet q;
      rc = nii_loadDir(&o);
    }
    nii_clrMrikqStruct();
    state.PauseTiming();
    struct stat st;
    if (rc != 0 || stat(out.c_str(), &st) != 0)
      state.SkipWithError("conversion failed");
    else
      state.counters["MB_out"] = (double)st.st_size / 1e6;
    if (!keep)
      unlink(out.c_str());
    state.ResumeTiming();
  }
  if (!keep)
    rmdir(outdir);
}
BENCHMARK_CAPTURE(BM_dcmConvertSeries, pigz, kPigz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_dcmConvertSeries, zlib, kZlib)->Unit(benchmark::kMillisecond)->UseRealTime();
// Without compression: the converter's own share (reading, parsing,
// assembling, writing).
BENCHMARK_CAPTURE(BM_dcmConvertSeries, uncompressed, kNone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
