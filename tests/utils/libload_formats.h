// The sonames of the libraries this build loads when a file of their
// format is met: every entry of KQLIB_LIBRARIES loaded on demand but the
// OpenMP runtime, which every program loads at start.
#pragma once

#include <string>
#include <vector>

#include "libload.h"
#include "libload_sonames.h"

namespace kqtest {

inline std::vector<std::string> formatLibraries() {
  static const char *const sonames[] = {
#define KQTEST_FORMAT_SONAME(name, linkName, usedFor, lock)                                        \
  KQLIB_LOADED_##name && KQLIB_##name != KQLIB_GOMP ? KQLIB_SONAME_##name : nullptr,
      KQLIB_LIBRARIES(KQTEST_FORMAT_SONAME)
#undef KQTEST_FORMAT_SONAME
  };
  std::vector<std::string> names;
  for (const char *s : sonames)
    if (s)
      names.push_back(s);
  return names;
}

} // namespace kqtest
