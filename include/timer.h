// A stopwatch in whole milliseconds and the date-and-time text of files.
#pragma once

#include <chrono>
#include <string>

// Measures elapsed time from its construction or last reset.
class Timer {
public:
  Timer() : start(std::chrono::steady_clock::now()) {}
  // Restarts the measurement at now.
  void reset() { start = std::chrono::steady_clock::now(); }
  // Whole milliseconds since construction or reset (truncated).
  long long milliseconds() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    return static_cast<long long>(ns.count() / 1000000);
  }

private:
  std::chrono::steady_clock::time_point start;
};

// The local date and time in the "%c" form of the C locale (for example
// "Sat Dec 19 03:47:36 2026"), or, when allowOverride is true and
// KORTIQ_REPLACEMENT_FOR_CREATION_TIME_STRING is set, that variable's value.
std::string currentDateTime(bool allowOverride);
