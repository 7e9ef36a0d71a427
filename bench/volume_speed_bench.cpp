// Volume reads and writes against their floors, on one 256^3 float volume
// with the value spread of a head scan, in this process:
//  - uncompressed .nii and .qvx read by MRIread against read() of the same
//    bytes into fresh memory of the kind a volume's voxels get;
//  - .nii.gz and .qvz (made by gzip -6, as most files come) read by MRIread
//    against `gzip -dc` of the same file;
//  - .nii.gz and .qvz written by MRIwrite against `pigz -6 -p T` of the same
//    bytes, at the same thread count T, and against `gzip -6` for the size.
// volume_speed_compare.sh makes the comparisons with whole processes
// (io_tool); this program times the same steps in place, for profiling.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "mriio.h"
#include "utils.h"

extern char **environ;

namespace {

std::string dir() {
  static const std::string d = [] {
    const char *t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/volume_speed.XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
    return tmpl;
  }();
  return d;
}

// Runs argv with its standard output into outFile; true on exit status 0.
bool run(std::vector<std::string> args, const std::string &outFile) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int status = 0;
  const bool ok = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&fa);
  return ok;
}

int64_t fileSize(const std::string &f) {
  struct stat st;
  return stat(f.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Files {
  std::string nii, qvx, niigz, qvz, ownNiigz, ownQvz, out;
  MRI *mri = nullptr;
};

const Files &files() {
  static const Files f = [] {
    Files n;
    const std::string d = dir();
    n.nii = d + "/vol.nii", n.qvx = d + "/vol.qvx", n.niigz = d + "/vol.nii.gz", n.qvz = d + "/vol.qvz";
    n.ownNiigz = d + "/own.nii.gz", n.ownQvz = d + "/own.qvz";
    n.out = d + "/out";
    n.mri = benchinputs::speedVolume();
    if (!n.mri || MRIwrite(n.mri, n.nii.c_str()) != 0 || MRIwrite(n.mri, n.qvx.c_str()) != 0 ||
        !run({"gzip", "-6", "-n", "-c", n.nii}, n.niigz) || !run({"gzip", "-6", "-n", "-c", n.qvx}, n.qvz) ||
        MRIwrite(n.mri, n.ownNiigz.c_str()) != 0 || MRIwrite(n.mri, n.ownQvz.c_str()) != 0)
      std::abort();
    std::atexit([] {
      const Files &g = files();
      for (const std::string *s : {&g.nii, &g.qvx, &g.niigz, &g.qvz, &g.ownNiigz, &g.ownQvz, &g.out})
        std::remove(s->c_str());
      for (const char *e : {".nii.gz", ".qvz"}) std::remove((g.out + e).c_str());
      rmdir(dir().c_str());
    });
    return n;
  }();
  return f;
}

const std::string &pick(const Files &f, int64_t which) {
  switch (which) {
    case 0: return f.nii;
    case 1: return f.qvx;
    case 2: return f.niigz;
    case 3: return f.qvz;
    case 4: return f.ownNiigz;
    default: return f.ownQvz;
  }
}

// The floor of an uncompressed read: the file's bytes read() into fresh
// memory, as a reader must put them into a new volume, of the kind the
// volume's voxels get (huge pages where the system has them), in the fastest
// plain way: 2 MiB-aligned, filled in 256 KiB pieces.
void BM_FreshBufferRead(benchmark::State &state) {
  const std::string &name = pick(files(), state.range(0));
  const int64_t size = fileSize(name);
  const size_t huge = size_t(2) << 20;
  for (auto _ : state) {
    char *buf = static_cast<char *>(std::aligned_alloc(huge, (static_cast<size_t>(size) + huge - 1) / huge * huge));
    adviseHugePages(buf, static_cast<size_t>(size));
    const int fd = open(name.c_str(), O_RDONLY);
    int64_t done = 0;
    while (done < size) {
      const ssize_t got = read(fd, buf + done, static_cast<size_t>(std::min<int64_t>(size - done, 256 << 10)));
      if (got <= 0) break;
      done += got;
    }
    close(fd);
    benchmark::DoNotOptimize(buf);
    std::free(buf);
    if (done != size) state.SkipWithError("short read");
  }
}
BENCHMARK(BM_FreshBufferRead)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// MRIread at a thread count: file 0 .nii, 1 .qvx, 2 .nii.gz, 3 .qvz (both
// made by gzip), 4 .nii.gz and 5 .qvz written by MRIwrite (many members).
void BM_MRIread(benchmark::State &state) {
  const std::string &name = pick(files(), state.range(0));
  omp_set_num_threads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    MRI *m = MRIread(name.c_str());
    if (!m) {
      state.SkipWithError("MRIread failed");
      break;
    }
    benchmark::DoNotOptimize(m->voxels);
    MRIfree(&m);
  }
  omp_set_num_threads(1);
}
BENCHMARK(BM_MRIread)
    ->ArgNames({"file", "threads"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 3, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `gzip -dc` of the compressed file into /dev/null.
void BM_GzipDc(benchmark::State &state) {
  const std::string &name = pick(files(), state.range(0));
  for (auto _ : state)
    if (!run({"gzip", "-dc", name}, "/dev/null")) state.SkipWithError("gzip failed");
}
BENCHMARK(BM_GzipDc)->ArgName("file")->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// MRIwrite of the volume as .nii.gz (0) or .qvz (1) at a thread count; the
// counter is the file's size.
void BM_MRIwriteGz(benchmark::State &state) {
  const Files &f = files();
  const std::string name = f.out + (state.range(0) == 0 ? ".nii.gz" : ".qvz");
  omp_set_num_threads(static_cast<int>(state.range(1)));
  for (auto _ : state)
    if (MRIwrite(f.mri, name.c_str()) != 0) state.SkipWithError("MRIwrite failed");
  omp_set_num_threads(1);
  state.counters["bytes"] = static_cast<double>(fileSize(name));
}
BENCHMARK(BM_MRIwriteGz)
    ->ArgNames({"file", "threads"})
    ->ArgsProduct({{0, 1}, {1, 3, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `pigz -6 -p T` of the uncompressed file (0 .nii, 1 .qvx) into a file.
void BM_Pigz6(benchmark::State &state) {
  const Files &f = files();
  const std::string &name = pick(f, state.range(0));
  const std::string threads = std::to_string(state.range(1));
  for (auto _ : state)
    if (!run({"pigz", "-6", "-n", "-p", threads, "-c", name}, f.out)) state.SkipWithError("pigz failed");
  state.counters["bytes"] = static_cast<double>(fileSize(f.out));
}
BENCHMARK(BM_Pigz6)
    ->ArgNames({"file", "threads"})
    ->ArgsProduct({{0, 1}, {1, 3, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `gzip -6` of the same bytes: the size yardstick.
void BM_Gzip6(benchmark::State &state) {
  const Files &f = files();
  const std::string &name = pick(f, state.range(0));
  for (auto _ : state)
    if (!run({"gzip", "-6", "-n", "-c", name}, f.out)) state.SkipWithError("gzip failed");
  state.counters["bytes"] = static_cast<double>(fileSize(f.out));
}
BENCHMARK(BM_Gzip6)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
