/*
 * Checks that the timer counts elapsed milliseconds from construction or the latest reset, and
 * that an environment variable can replace the date string when the caller allows it.
 */
#include "timer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

TEST(timer, MillisecondsCountFromConstructionAndReset) {
  Timer t;
  const long long atStart = t.milliseconds();
  EXPECT_GE(atStart, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const long long later = t.milliseconds();
  EXPECT_GE(later, 30);
  t.reset();
  // Compared with the earlier reading of at least 30 rather than with zero, so a short delay after
  // the reset is tolerated.
  EXPECT_LT(t.milliseconds(), later);
}

TEST(timer, CurrentDateTimeOverride) {
  const char *var = "KORTIQ_REPLACEMENT_FOR_CREATION_TIME_STRING";
  setenv(var, "fixed time, any text", 1);
  EXPECT_EQ(currentDateTime(true), "fixed time, any text");
  const std::string real = currentDateTime(false);
  EXPECT_NE(real, "fixed time, any text");
  unsetenv(var);
  // The C locale's "%c": weekday, month, day padded to two places, time, year.
  const std::regex form(
      "^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}$");
  EXPECT_TRUE(std::regex_match(real, form)) << real;
  EXPECT_TRUE(std::regex_match(currentDateTime(true), form));
}
