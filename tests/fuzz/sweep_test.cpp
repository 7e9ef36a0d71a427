// The truncation sweep: every sample of every target cut at every byte
// offset (a spread of offsets for files of 4 KiB and more), given seeded bit
// flips, and given field overwrites (0, -1 and 2^31-1 over the header bytes,
// and over the numbers of a text file). Each variant must be refused or read
// without a crash, a sanitizer report, a hang or a huge allocation: the plain
// build runs under an address-space limit, the sanitizer build with a cap on
// one allocation.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// One allocation above 1 GiB is a fault here, not an out-of-memory return.
extern "C" const char *__asan_default_options() { return "max_allocation_size_mb=1024"; }
#else
namespace {
// 4 GiB of address space: a multi-gigabyte allocation fails (and throws or
// returns null into the reader, which must cope).
const bool kLimited = [] {
  struct rlimit r = {4ull << 30, 4ull << 30};
  return setrlimit(RLIMIT_AS, &r) == 0;
}();
}  // namespace
#endif

namespace {

using kqfuzz::Bytes;

enum class Kind { Truncate, Flip, Overwrite };

struct Param {
  std::string target;
  size_t sample;
  std::string label;
  Kind kind;
};

// The variant being read, for the report of a crash (output is silenced
// while the library reports its errors thousands of times).
char gCurrent[256];
int gReportFd = 2;
bool gReading = false;

void tellCurrent() {
  const char head[] = "\nsweep: fault while reading ";
  if (write(gReportFd, head, sizeof head - 1) < 0 || write(gReportFd, gCurrent, std::strlen(gCurrent)) < 0 ||
      write(gReportFd, "\n", 1) < 0)
    return;
}

// A reader that ends the process is a fault too.
void onExit() {
  if (gReading) tellCurrent();
}

void onSignal(int sig) {
  tellCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Sends stdout and stderr to /dev/null for its lifetime; faults are still
// reported on the saved stderr.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    gReportFd = err_;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(err_)));
    __sanitizer_set_death_callback(tellCurrent);
#endif
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) signal(sig, onSignal);
    static const bool hooked = (std::atexit(onExit), true);
    (void)hooked;
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    gReportFd = 2;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(2)));
#endif
    close(out_);
    close(err_);
  }

 private:
  int out_, err_;
};

// Offsets at which a file is cut: all of them below 4 KiB, else the first
// KiB and an even spread of 1024 more.
std::vector<size_t> cutPoints(size_t n) {
  std::vector<size_t> at;
  if (n < 4096) {
    for (size_t i = 0; i < n; i++) at.push_back(i);
    return at;
  }
  for (size_t i = 0; i < 1024; i++) at.push_back(i);
  for (size_t k = 0; k < 1024; k++) at.push_back(1024 + (n - 1024) * k / 1024);
  return at;
}

bool isText(const Bytes &b) {
  size_t printable = 0;
  for (uint8_t c : b) printable += (std::isprint(c) || std::isspace(c)) ? 1 : 0;
  return !b.empty() && printable == b.size();
}

// Calls use(variant) for every variant of the file of the given kind.
void variants(const Bytes &file, Kind kind, uint32_t seed,
              const std::function<void(const Bytes &, const char *)> &use) {
  char what[64];
  switch (kind) {
    case Kind::Truncate:
      for (size_t n : cutPoints(file.size())) {
        std::snprintf(what, sizeof what, "cut at %zu", n);
        use(Bytes(file.begin(), file.begin() + n), what);
      }
      break;
    case Kind::Flip: {
      std::mt19937 rng(seed);
      for (int i = 0; i < 512 && !file.empty(); i++) {
        Bytes v = file;
        const size_t at = rng() % v.size();
        v[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        if (i % 4 == 3) v[rng() % v.size()] = static_cast<uint8_t>(rng());
        std::snprintf(what, sizeof what, "flip %d at %zu", i, at);
        use(v, what);
      }
      break;
    }
    case Kind::Overwrite: {
      const uint32_t values[] = {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFF7Fu};
      const size_t span = file.size() < 512 ? file.size() : 512;
      for (size_t at = 0; at + 4 <= span; at++)
        for (uint32_t v32 : values) {
          Bytes v = file;
          kqfuzz::putBE32(v, at, v32);
          std::snprintf(what, sizeof what, "field %08x at %zu", v32, at);
          use(v, what);
        }
      if (!isText(file)) break;
      // Every number of a text file in turn becomes 0, -1 and 2^31-1.
      const std::string text(file.begin(), file.end());
      for (size_t i = 0, count = 0; i < text.size() && count < 400; i++) {
        const bool start = (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-') &&
                           (i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1])));
        if (!start) continue;
        size_t end = i + 1;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) end++;
        count++;
        for (const char *num : {"0", "-1", "2147483647"}) {
          const std::string t = text.substr(0, i) + num + text.substr(end);
          std::snprintf(what, sizeof what, "number %s at %zu", num, i);
          use(Bytes(t.begin(), t.end()), what);
        }
      }
      break;
    }
  }
}

class FuzzSweep : public testing::TestWithParam<Param> {};

TEST_P(FuzzSweep, EveryVariantIsRefusedOrRead) {
  const kqfuzz::Target *t = kqfuzz::findTarget(GetParam().target);
  ASSERT_NE(t, nullptr);
  Quiet quiet;
  const std::vector<kqfuzz::Sample> samples = t->samples();
  if (GetParam().sample >= samples.size()) {
    ADD_FAILURE() << "no sample " << GetParam().sample;
    return;
  }
  {
    const kqfuzz::Sample &s = samples[GetParam().sample];
    const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>()(s.label));
    for (int part = 0; part < (s.second.empty() ? 1 : 2); part++) {
      const Bytes &file = part == 0 ? s.first : s.second;
      variants(file, GetParam().kind, seed + part, [&](const Bytes &v, const char *what) {
        kqfuzz::Sample m = s;
        (part == 0 ? m.first : m.second) = v;
        std::snprintf(gCurrent, sizeof gCurrent, "%s/%s (file %d): %s", t->name, s.label.c_str(),
                      part + 1, what);
        const Bytes in = kqfuzz::pack(m, *t->names);
        gReading = true;
        t->entry(in.data(), in.size());
        gReading = false;
      });
    }
  }
}

// One test per sample and kind of variant. The samples are made here to
// name the tests: quietly, since test discovery reads standard output.
std::vector<Param> params() {
  std::vector<Param> all;
  Quiet quiet;
  for (const kqfuzz::Target &t : kqfuzz::targets()) {
    const std::vector<kqfuzz::Sample> samples = t.samples();
    for (size_t i = 0; i < samples.size(); i++)
      for (Kind k : {Kind::Truncate, Kind::Flip, Kind::Overwrite})
        all.push_back({t.name, i, samples[i].label, k});
  }
  return all;
}

std::string paramName(const testing::TestParamInfo<Param> &i) {
  const char *kinds[] = {"Truncate", "Flip", "Overwrite"};
  std::string name = i.param.target + "_" + i.param.label + "_" + kinds[static_cast<int>(i.param.kind)];
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSweep, testing::ValuesIn(params()), paramName);

#if !defined(__SANITIZE_ADDRESS__)
TEST(FuzzSweepLimit, AddressSpaceIsLimited) { EXPECT_TRUE(kLimited); }
#endif

}  // namespace
