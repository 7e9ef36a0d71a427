// Hostile-input harnesses: one target per parser family, each an entry that
// takes raw bytes and a set of small valid samples made by the library's own
// writers or by byte builders.
//
// Every input has one layout: a selector byte choosing an entry of the
// target's name table (modulo its size), then the payload. A table entry with
// a second name (a header and its data file) takes two more bytes, the
// little-endian length of the first file; the rest is the second file. The
// same entry serves libFuzzer (fuzz_main.cpp), the corpus replay and the
// truncation sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kqfuzz {

using Bytes = std::vector<uint8_t>;

// Names the payload is written under (in a scratch folder of the process);
// second is null for single-file entries. A first name with a forced format
// ("I.001@ximg") writes the file without the suffix and is read with it.
struct FileName {
  const char *first;
  const char *second;
};

// A valid input: the table entry and the file contents (second empty for a
// single file).
struct Sample {
  std::string label;
  size_t entry;
  Bytes first;
  Bytes second;
};

using Entry = void (*)(const uint8_t *data, size_t size);
using SampleMaker = std::vector<Sample> (*)();

struct Target {
  const char *name;
  Entry entry;
  SampleMaker samples;
  const std::vector<FileName> *names;
};

// Every target linked into this program, in registration order.
const std::vector<Target> &targets();
// The target of that name, or null.
const Target *findTarget(const std::string &name);

struct Registration {
  Registration(const char *name, Entry entry, SampleMaker samples,
               const std::vector<FileName> *names);
};

// The input that reproduces a sample: selector, split length, file bytes.
Bytes pack(const Sample &s, const std::vector<FileName> &names);

// Splits an input into its entry and files and writes them into the scratch
// folder (files of the previous input are removed first). Returns the full
// path of the first file; *entry receives the table entry.
std::string writeInput(const uint8_t *data, size_t size, const std::vector<FileName> &names,
                       size_t *entry);

// The scratch folder of this process (made on first use, removed at exit).
const std::string &scratchDir();

// Runs read(), during which the process may end on purpose: the DICOM series
// loaders end it on many damaged files (missing pixel data, a decompression
// that failed), which is their documented stop and no fault. Such an end
// returns false here instead of ending the run; true when read() returned.
// The read's allocations are not leak-checked: an ended read leaves its
// memory behind. Programs linking the harness support wrap exit for this.
bool readThatMayEnd(void (*read)(const std::string &), const std::string &path);

// Writes a whole file through the safe-output helper; false on any failure.
bool writeFile(const std::string &path, const uint8_t *data, size_t size);

// The bytes of a file, empty when it cannot be read.
Bytes readFile(const std::string &path);

// Sample helpers: text as bytes, a little-endian or big-endian 32-bit field.
Bytes textBytes(const std::string &s);
void putBE32(Bytes &b, size_t at, uint32_t v);
void appendBE32(Bytes &b, uint32_t v);

}  // namespace kqfuzz

// Defines a target: its file-name table, its sample maker and its body, which
// gets the input and must read it through the library and free what it made.
//   KQ_FUZZ_TARGET(surface, kSurfaceNames, surfaceSamples) { ... }
#define KQ_FUZZ_TARGET(NAME, NAMES, SAMPLES)                                           \
  static void kqFuzzBody_##NAME(const uint8_t *data, size_t size);                     \
  static const kqfuzz::Registration kqFuzzReg_##NAME(#NAME, kqFuzzBody_##NAME, SAMPLES, \
                                                     &NAMES);                          \
  static void kqFuzzBody_##NAME(const uint8_t *data, size_t size)
