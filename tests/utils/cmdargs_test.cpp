#include "cmdargs.h"

#include <gtest/gtest.h>

#include <string>

TEST(cmdargs, FlagClassification) {
  const struct {
    const char *text;
    int isFlag, singleDash;
  } cases[] = {
      {"-", 0, 0},         {"--", 1, 0},     {"-i", 0, 1},    {"--i", 1, 0},
      {"--version", 1, 0}, {"in.qvz", 0, 0}, {"x-", 0, 0},    {"", 0, 0},
      {"-0.5", 0, 1},      {"---", 1, 0},    {nullptr, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(CMDisFlag(c.text), c.isFlag);
    EXPECT_EQ(CMDsingleDash(c.text), c.singleDash);
  }
}

TEST(cmdargs, NthIsArg) {
  char prog[] = "prog", neg[] = "-0.5", dbl[] = "--out", val[] = "v", one[] = "-i";
  char *argv[] = {prog, neg, dbl, val, one, nullptr};
  const int argc = 5;
  const struct {
    int n, expected;
  } cases[] = {{1, 1}, {2, 0}, {3, 1}, {4, 1}, {5, 0}, {6, 0}, {-1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(CMDnthIsArg(argc, argv, c.n), c.expected);
  }
}

TEST(cmdargs, StringMatchIsExact) {
  EXPECT_EQ(CMDstringMatch("--sd", "--sd"), 1);
  EXPECT_EQ(CMDstringMatch("--sd", "--SD"), 0);
  EXPECT_EQ(CMDstringMatch("--sd", "--sdx"), 0);
  EXPECT_EQ(CMDstringMatch("", ""), 1);
  EXPECT_EQ(CMDstringMatch(nullptr, "--sd"), 0);
  EXPECT_EQ(CMDstringMatch("--sd", nullptr), 0);
  EXPECT_EQ(CMDstringMatch(nullptr, nullptr), 0);
}

TEST(cmdargs, MissingValueEndsWithStatus255) {
  const struct {
    int n;
    const char *text;
  } cases[] = {
      {1, "^ERROR: --i flag needs 1 argument\n$"},
      {2, "^ERROR: --i flag needs 2 arguments\n$"},
      {0, "^ERROR: --i flag needs 0 arguments\n$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EXIT(CMDargNErr("--i", c.n), ::testing::ExitedWithCode(255), c.text);
  }
}
