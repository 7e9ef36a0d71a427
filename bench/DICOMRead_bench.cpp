// Reading a DICOM series through MRIread: a 300-file series of 256 x 256
// slices, as a Siemens series (the Siemens loader) and as a GE series (the
// generic reader), in this process. The series come from KQ_DICOM_BENCH_DIR
// (a folder with "siemens" and "ge" series), or are written here with the
// tests' pydicom generator into a scratch folder. bench/dicom_compare.sh
// makes the comparisons with whole processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

#include "mri.h"
#include "mriio.h"

namespace {

// Runs a program with its arguments (no shell), its output discarded; true
// when it exits with status 0.
bool run(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct Series {
  std::string dir;
  bool own = false;
  Series() {
    if (const char *d = std::getenv("KQ_DICOM_BENCH_DIR")) {
      dir = d;
      return;
    }
    const char *tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dicomread_bench_" + std::to_string(getpid());
    own = true;
    const std::string script = std::string(KORTIQ_SOURCE_DIR) + "/tests/utils/dicom_series.py";
    const std::string spec = "[{\"dir\": \"" + dir + "/siemens\", \"rows\": 256, \"cols\": 256, "
                             "\"slices\": 300}, {\"dir\": \"" + dir + "/ge\", \"maker\": \"GE "
                             "MEDICAL SYSTEMS\", \"rows\": 256, \"cols\": 256, \"slices\": 300}]";
    if (!run({"/usr/bin/python3", script, ".", spec}))
      std::fprintf(stderr, "could not write the benchmark series\n");
  }
  ~Series() {
    std::error_code ec;
    if (own)
      std::filesystem::remove_all(dir, ec);
  }
};

const Series &series() {
  static Series s;
  return s;
}

void readSeries(benchmark::State &state, const char *folder) {
  const std::string file = series().dir + "/" + folder + "/im9999.dcm";
  for (auto _ : state) {
    MRI *m = MRIread(file.c_str());
    if (!m || m->depth != 300) {
      state.SkipWithError("the series did not read");
      break;
    }
    MRIfree(&m);
  }
}

void BM_MRIreadSiemensSeries300(benchmark::State &state) { readSeries(state, "siemens"); }
void BM_MRIreadGenericSeries300(benchmark::State &state) { readSeries(state, "ge"); }
BENCHMARK(BM_MRIreadSiemensSeries300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MRIreadGenericSeries300)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
