// The converter's NIfTI writer on a 256 x 256 x 200 int16 head-like volume:
// uncompressed, built-in deflate, pigz through a pipe and pigz on a written
// file, against the floors of gzip -6 and pigz -6 compressing the same bytes
// from a file to /dev/null.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_opts.h"
#include "dcm_write.h"

// Times nii_saveNII on one synthetic volume under four output settings, and an outside compressor
// on the same voxels as a floor. The voxels are computed once per process and copied by each
// benchmark, because the writer takes a non-const pointer. Output goes to a scratch folder that
// lives as long as the benchmark function. Both kinds count the same uncompressed bytes per
// iteration, so their rates compare directly.
extern char **environ;

namespace {

const int kNx = 256, kNy = 256, kNz = 200;

// An ellipsoid of tissue-like intensities with noise, in air with less noise.
std::vector<int16_t> headVolume() {
  std::vector<int16_t> v(static_cast<size_t>(kNx) * kNy * kNz);
  uint32_t seed = 7;
  size_t i = 0;
  for (int z = 0; z < kNz; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x, ++i) {
        // The seed is fixed and unsigned arithmetic wraps, so each run compresses identical noise.
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
        const double dx = (x - 128) / 100.0, dy = (y - 128) / 120.0, dz = (z - 100) / 90.0;
        const double r = dx * dx + dy * dy + dz * dz;
        const double tissue = r < 1 ? 600 + 300 * std::cos(6 * r) : 0;
        // The noise lies in [-0.5, 0.5). Inside the ellipsoid the value is 300 to 900 from the
        // cosine, plus 20, plus or minus 20, so 300 to 939 after truncation; in air it is 16 to
        // 23. Both fit an int16 and stay positive.
        v[i] = static_cast<int16_t>(tissue + (r < 1 ? 40 : 8) * noise + 20);
      }
  return v;
}

nifti_1_header headHeader() {
  nifti_1_header h;
  memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  h.dim[1] = kNx;
  h.dim[2] = kNy;
  h.dim[3] = kNz;
  // Unused dimensions are 1 rather than 0, so the product of the sizes is still the voxel count.
  for (int i = 4; i < 8; ++i)
    h.dim[i] = 1;
  h.datatype = DT_INT16;
  h.bitpix = 16;
  for (int i = 1; i < 4; ++i)
    h.pixdim[i] = 1;
  h.scl_slope = 1;
  h.srow_x[0] = h.srow_y[1] = h.srow_z[2] = 1;
  h.sform_code = 1;
  // The four bytes include the terminating zero, which is part of the NIfTI magic.
  memcpy(h.magic, "n+1", 4);
  return h;
}

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/kqdcmbench_XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~Scratch() {
    // rmdir removes only an empty folder, so the outputs go first. A run leaves one name or the
    // other, and unlink of the absent one simply fails.
    for (const char *f : {"/v.nii", "/v.nii.gz"})
      unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }
};

const std::vector<int16_t> &volume() {
  static const std::vector<int16_t> v = headVolume();
  return v;
}

TDCMopts options(bool gz, const char *pigz, bool pipe) {
  TDCMopts o;
  memset(&o, 0, sizeof o);
  setDefaultOpts(&o, nullptr);
  o.isGz = gz;
  o.isPipeToPigz = pipe;
  snprintf(o.pigzPath, sizeof o.pigzPath, "%s", pigz);
  return o;
}

void saveNII(benchmark::State &state, bool gz, const char *pigz, bool pipe) {
  Scratch s;
  std::vector<int16_t> img = volume();
  const nifti_1_header h = headHeader();
  const TDCMopts o = options(gz, pigz, pipe);
  // The writer takes its base name as a mutable char pointer, hence a zero-terminated copy. The
  // name has no extension: "/v" becomes "/v.nii" on disk, as compressFloor relies on.
  std::vector<char> base(s.dir.begin(), s.dir.end());
  const std::string v = "/v";
  base.insert(base.end(), v.begin(), v.end());
  base.push_back('\0');
  for (auto _ : state) {
    // Reset for each write, so that nothing stored in it carries over to the next iteration.
    TDICOMdata d;
    clear_dicom_data(&d);
    if (nii_saveNII(base.data(), h, reinterpret_cast<unsigned char *>(img.data()), o, d) != 0)
      state.SkipWithError("write failed");
  }
  // 256 * 256 * 200 voxels of 2 bytes make 26,214,400 bytes per iteration, whatever the size of
  // the output file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(img.size() * 2));
}

// program -6 -c file > /dev/null
void compressFloor(benchmark::State &state, const char *program) {
  Scratch s;
  std::vector<int16_t> img = volume();
  std::vector<char> base(s.dir.begin(), s.dir.end());
  const std::string v = "/v";
  base.insert(base.end(), v.begin(), v.end());
  base.push_back('\0');
  TDICOMdata d;
  clear_dicom_data(&d);
  // The input file is written before the loop, so only starting the compressor, reading and
  // compressing are timed.
  nii_saveNII(base.data(), headHeader(), reinterpret_cast<unsigned char *>(img.data()),
              options(false, "", false), d);
  const std::string file = s.dir + "/v.nii";
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {program, "-6", "-c", file};
    // These pointers refer to the strings in args, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("could not start");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    // Waiting here makes the iteration cover the whole run of the child and leaves no zombie
    // behind.
    waitpid(pid, &st, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(img.size() * 2));
}

void BM_SaveNii_Uncompressed(benchmark::State &s) { saveNII(s, false, "", false); }
void BM_SaveNiiGz_BuiltIn(benchmark::State &s) { saveNII(s, true, "", false); }
void BM_SaveNiiGz_PigzPipe(benchmark::State &s) { saveNII(s, true, "/usr/bin/pigz", true); }
void BM_SaveNiiGz_PigzFile(benchmark::State &s) { saveNII(s, true, "/usr/bin/pigz", false); }
void BM_Floor_Gzip6(benchmark::State &s) { compressFloor(s, "/usr/bin/gzip"); }
void BM_Floor_Pigz6(benchmark::State &s) { compressFloor(s, "/usr/bin/pigz"); }

} // namespace

// Wall time is used because the CPU time of this process would miss the work done in child
// processes. The fixed iteration counts replace the library's own search for one.
BENCHMARK(BM_SaveNii_Uncompressed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SaveNiiGz_BuiltIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SaveNiiGz_PigzPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SaveNiiGz_PigzFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Floor_Gzip6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Floor_Pigz6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
