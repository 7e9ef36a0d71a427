// Child process for the tests of temporary files ended by a signal.
//
//   output_signal_probe outputs DIR SIGNAL default|ignore|handler
//     sets the signal's action first (as a program would), then, from four
//     threads at once, begins outputs in DIR (single files, sets of slices,
//     a regular stand-in for /dev/null in KQ_TMPDIR, a watched file of its
//     own), raises the signal and, when it lives on, prints "kept" and how
//     many files DIR holds.
//   output_signal_probe racing DIR SIGNAL main|writer
//     four threads begin, write, commit and abort outputs in DIR (and
//     stand-ins in KQ_TMPDIR) over and over; once each has done a few
//     rounds the signal goes to the main thread or to a writer while they
//     go on. Prints "alive" should the process outlive it.
//   output_signal_probe blocked DIR SIGNAL
//     one thread blocks the signal for good; the main thread begins an
//     output in DIR and raises the signal. Prints "alive" should the
//     process outlive it.
//   output_signal_probe nii DIR
//     writes a noise volume to DIR/big.nii.gz again and again until ended.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fio.h"
#include "mri.h"
#include "mriio.h"

namespace {

volatile sig_atomic_t handled = 0;
void onSignal(int) { handled = 1; }

int outputs(const std::string &dir, int sig, const std::string &mode) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = mode == "ignore" ? SIG_IGN : mode == "handler" ? onSignal : SIG_DFL;
  sigaction(sig, &sa, nullptr);

  std::vector<std::unique_ptr<FioOutput>> files(4);
  std::vector<std::unique_ptr<FioOutputSet>> sets(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      files[t].reset(new FioOutput((dir + "/vol" + std::to_string(t) + ".nii.gz").c_str()));
      sets[t].reset(new FioOutputSet);
      // More files than one chunk of the table holds.
      for (int s = 0; s < 50; s++) {
        char name[64];
        std::snprintf(name, sizeof name, "/t%d_%03d.bfloat", t, s);
        sets[t]->add(dir + name);
      }
    });
  for (std::thread &t : threads) t.join();
  FioOutput device("/dev/null", true);
  const std::string own = dir + "/own.part";
  close(fio_TempCreate(own.c_str()));

  raise(sig);
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  std::printf("kept %zu%s\n", n, handled ? " handled" : "");
  fio_TempRelease(own.c_str());
  std::remove(own.c_str());
  return 0;
}

// Small bytes into a temporary name; false when it cannot be written.
bool fill(const char *name) {
  FILE *fp = std::fopen(name, "w");
  return fp && std::fputs("kortiq", fp) >= 0 && std::fclose(fp) == 0;
}

// One round of every kind of output a writer makes; false once one fails
// (the signal is ending the process).
bool writeRound(const std::string &dir, int t, int round) {
  const std::string stem = dir + "/w" + std::to_string(t);
  {
    FioOutput single((stem + ".nii").c_str());
    if (!single.ok() || !fill(single.name())) return false;
    if (round % 2 == 0)
      single.abort();
    else if (single.commit() != 0)
      return false;
  }
  {
    FioOutputSet set;
    for (int k = 0; k < 3; k++) {
      const char *name = set.add(stem + "_" + std::to_string(k) + ".bfloat");
      if (!name || !fill(name)) return false;
    }
    if (set.commit() != 0) return false;
  }
  // A regular stand-in for a device, dropped unwritten.
  if (!FioOutput("/dev/null", true).ok()) return false;
  const std::string own = stem + ".part";
  const int fd = fio_TempCreate(own.c_str());
  if (fd < 0) return false;
  close(fd);
  unlink(own.c_str());
  fio_TempRelease(own.c_str());
  return true;
}

int racing(const std::string &dir, int sig, const std::string &target) {
  // The default action, also when started with the signal ignored (as a
  // shell starts a job in the background).
  signal(sig, SIG_DFL);
  std::atomic<int> rounds{0};
  std::vector<pthread_t> writers;
  for (int t = 0; t < 4; t++) {
    std::thread w([&dir, &rounds, t] {
      for (int r = 0; writeRound(dir, t, r); r++) ++rounds;
      for (;;) pause();  // failed: the process is ending
    });
    writers.push_back(w.native_handle());
    w.detach();  // runs until the process ends
  }
  for (int wait = 0; rounds < 4 * 3; wait++) {
    if (wait == 50000) {
      std::printf("the writers are stuck\n");
      std::fflush(stdout);
      _exit(3);
    }
    usleep(100);
  }
  if (target == "writer")
    pthread_kill(writers[1], sig);
  else
    raise(sig);
  sleep(10);
  std::printf("alive\n");
  std::fflush(stdout);
  _exit(0);
}

int blocked(const std::string &dir, int sig) {
  signal(sig, SIG_DFL);
  std::atomic<bool> ready{false};
  std::thread([sig, &ready] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ready = true;
    for (;;) pause();
  }).detach();
  while (!ready) usleep(100);
  FioOutput out((dir + "/vol.nii").c_str());
  if (!out.ok()) return 1;
  raise(sig);
  sleep(30);
  std::printf("alive\n");
  std::fflush(stdout);
  _exit(0);
}

int writeForEver(const std::string &dir) {
  MRI *mri = MRIallocSequence(96, 80, 64, MRI_FLOAT, 2);
  if (!mri) return 1;
  unsigned x = 12345;
  for (int f = 0; f < mri->nframes; f++)
    for (int s = 0; s < mri->depth; s++)
      for (int r = 0; r < mri->height; r++)
        for (int c = 0; c < mri->width; c++) {
          x = x * 1103515245u + 12345u;
          MRIsetVoxVal(mri, c, r, s, f, static_cast<float>(x >> 8));
        }
  const std::string name = dir + "/big.nii.gz";
  for (;;)
    if (MRIwrite(mri, name.c_str()) != 0) return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "outputs") == 0) return outputs(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "racing") == 0) return racing(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "blocked") == 0) return blocked(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "nii") == 0) return writeForEver(argv[2]);
  std::fprintf(stderr,
               "usage: output_signal_probe outputs DIR SIGNAL default|ignore|handler | racing DIR SIGNAL "
               "main|writer | blocked DIR SIGNAL | nii DIR\n");
  return 2;
}
