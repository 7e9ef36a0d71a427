/*
 * Returns the local date and time in the C library's "%c" form, or an environment variable's text
 * when the caller allows it.
 */
#include "timer.h"

#include <cstdlib>
#include <ctime>

std::string currentDateTime(bool allowOverride) {
  if (allowOverride) {
    const char *replacement = std::getenv("KORTIQ_REPLACEMENT_FOR_CREATION_TIME_STRING");
    if (replacement)
      return replacement;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char buf[1000];
  const size_t n = std::strftime(buf, sizeof buf, "%c", &local);
  return std::string(buf, n);
}
