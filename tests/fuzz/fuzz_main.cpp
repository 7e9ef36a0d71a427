// libFuzzer entry of a harness program: the one target linked into it.
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

namespace {
const kqfuzz::Target &theTarget() {
  static const kqfuzz::Target &t = [&]() -> const kqfuzz::Target & {
    if (kqfuzz::targets().size() != 1) {
      std::fprintf(stderr, "a harness program holds exactly one target\n");
      std::abort();
    }
    return kqfuzz::targets().front();
  }();
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kqfuzz::scratchDir();
  theTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  theTarget().entry(data, size);
  return 0;
}
