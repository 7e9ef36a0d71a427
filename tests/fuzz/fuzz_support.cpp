// The target registry, the input layout and the scratch folder.
#include "fuzz_target.h"

#include <omp.h>
#include <setjmp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fio.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KQ_FUZZ_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KQ_FUZZ_LSAN 1
#endif
#ifdef KQ_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#endif

// The linker sends every call of exit here (-Wl,--wrap=exit): inside
// readThatMayEnd it goes back to the harness, anywhere else it ends the
// process as always.
namespace {
jmp_buf gEnded;
bool gArmed = false;
}  // namespace

extern "C" [[noreturn]] void __real_exit(int code);
extern "C" [[noreturn]] void __wrap_exit(int code) {
  if (gArmed) {
    gArmed = false;
    longjmp(gEnded, 1);
  }
  __real_exit(code);
}

namespace kqfuzz {
namespace {

std::vector<Target> &registry() {
  static std::vector<Target> all;
  return all;
}

// Files the previous input left in the scratch folder.
std::vector<std::string> &written() {
  static std::vector<std::string> files;
  return files;
}

// Scratch inputs are rewritten thousands of times a second: plain writes.
bool writeScratch(const std::string &path, const uint8_t *data, size_t size) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  const bool ok = (size == 0 || std::fwrite(data, 1, size, fp) == size);
  return std::fclose(fp) == 0 && ok;
}

void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratchDir(), ec);
}

}  // namespace

bool writeFile(const std::string &path, const uint8_t *data, size_t size) {
  FioOutput out(path.c_str());
  if (!out.ok()) return false;
  FILE *fp = std::fopen(out.name(), "wb");
  if (!fp) return false;
  const bool ok = (size == 0 || std::fwrite(data, 1, size, fp) == size);
  return std::fclose(fp) == 0 && ok && out.commit() == 0;
}

const std::vector<Target> &targets() { return registry(); }

const Target *findTarget(const std::string &name) {
  for (const Target &t : registry())
    if (name == t.name) return &t;
  return nullptr;
}

Registration::Registration(const char *name, Entry entry, SampleMaker samples,
                           const std::vector<FileName> *names) {
  // One thread: runs are repeatable, and thread start-up would cost more
  // than reading a small file.
  omp_set_num_threads(1);
  registry().push_back({name, entry, samples, names});
}

Bytes pack(const Sample &s, const std::vector<FileName> &names) {
  Bytes out{static_cast<uint8_t>(s.entry)};
  if (names[s.entry % names.size()].second) {
    const size_t n = s.first.size() < 0xFFFF ? s.first.size() : 0xFFFF;
    out.push_back(static_cast<uint8_t>(n & 0xFF));
    out.push_back(static_cast<uint8_t>(n >> 8));
  }
  out.insert(out.end(), s.first.begin(), s.first.end());
  out.insert(out.end(), s.second.begin(), s.second.end());
  return out;
}

const std::string &scratchDir() {
  static const std::string dir = [] {
    // Memory-backed when the machine has it: inputs are small and many.
    const char *tmp = std::getenv("TMPDIR");
    std::error_code ec;
    const std::string base = tmp && *tmp ? tmp
                             : std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                                 ? "/dev/shm"
                                 : "/tmp";
    // The process number in the name lets a later campaign tell a folder
    // left by a crashed child from one still in use.
    std::string tmpl = base + "/kortiq_fuzz_" + std::to_string(getpid()) + "_XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
      std::perror("kortiq fuzz: cannot make a scratch folder");
      std::abort();
    }
    return tmpl;
  }();
  static const bool cleaned = (std::atexit(removeScratch), true);
  (void)cleaned;
  return dir;
}

bool readThatMayEnd(void (*read)(const std::string &), const std::string &path) {
#ifdef KQ_FUZZ_LSAN
  __lsan_disable();
#endif
  bool returned = false;
  if (setjmp(gEnded) == 0) {
    gArmed = true;
    read(path);
    gArmed = false;
    returned = true;
  }
#ifdef KQ_FUZZ_LSAN
  __lsan_enable();
#endif
  return returned;
}

std::string writeInput(const uint8_t *data, size_t size, const std::vector<FileName> &names,
                       size_t *entry) {
  for (const std::string &f : written()) unlink(f.c_str());
  written().clear();
  size_t pos = 0;
  const size_t e = size > 0 ? data[pos++] % names.size() : 0;
  const FileName &fn = names[e];
  size_t firstLen = size - pos;
  if (fn.second) {
    size_t n = 0;
    if (size - pos >= 2) {
      n = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
      pos += 2;
    } else {
      pos = size;
    }
    firstLen = n < size - pos ? n : size - pos;
  }
  // A forced format ("I.001@ximg") names the file without its suffix.
  const std::string firstName = fn.first;
  const std::string first = scratchDir() + "/" + firstName.substr(0, firstName.find('@'));
  if (!writeScratch(first, data + pos, firstLen)) {
    std::perror(first.c_str());
    std::abort();
  }
  written().push_back(first);
  if (fn.second) {
    const std::string second = scratchDir() + "/" + fn.second;
    if (!writeScratch(second, data + pos + firstLen, size - pos - firstLen)) {
      std::perror(second.c_str());
      std::abort();
    }
    written().push_back(second);
  }
  if (entry) *entry = e;
  return scratchDir() + "/" + firstName;
}

Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes textBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

void putBE32(Bytes &b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

void appendBE32(Bytes &b, uint32_t v) {
  b.resize(b.size() + 4);
  putBE32(b, b.size() - 4, v);
}

}  // namespace kqfuzz
