/*
 * Checks the helpers that sort command line words into flags and values, read numbers from them,
 * and refuse runs whose outputs would overwrite each other or an input. Helpers that return are
 * called directly and their results compared. Those that end the process run in a child, where the
 * exit status and the text are checked together: 255 for a bad option or value, 1 for a refused
 * overwrite or a failed run. The tests share no state and can run in any order.
 */
#include "cmdargs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_files.h"

// A flag starts with two dashes, and "--" alone is already one. A single dash needs something
// after it, so "-" is neither kind, while "-0.5" counts as a single-dash word just like "-i". Null
// and empty text are neither.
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

// n is an index into argv, with the program name at 0. Only a double-dash word is turned down as a
// value, so that a negative number such as "-0.5" can follow an option. Index 5 equals argc and is
// already outside, as is a negative one.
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

// Case and length both count. Null matches nothing, not even another null, while two empty strings
// do match.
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
    // The helper ends the process, so it runs in a child. The pattern is searched for within
    // stderr, and the ^ and $ make sure that nothing else is printed. Only a count of 1 takes the
    // singular "argument".
    EXPECT_EXIT(CMDargNErr("--i", c.n), ::testing::ExitedWithCode(255), c.text);
  }
}

// Blanks around a number are allowed. Range bounds belong to the range, so -1 passes for -1 to 1
// and 128 for 1 to 128, but the bound of CMDdoubleAbove does not. An infinite bound leaves that
// side open.
TEST(cmdargs, NumberValuesAreReadWhole) {
  EXPECT_EQ(CMDdoubleValue("--sigma", "0.25"), 0.25);
  EXPECT_EQ(CMDdoubleValue("--sigma", " -1e-3 "), -1e-3);
  EXPECT_EQ(CMDdoubleInRange("--sign", "-1", -1, 1), -1);
  EXPECT_EQ(CMDdoubleInRange("--sign", "0.5", -1, 1), 0.5);
  EXPECT_EQ(CMDintValue("--npointset", "12"), 12);
  EXPECT_EQ(CMDintValue("--debug-vertex", "-1"), -1);
  EXPECT_EQ(CMDintValue("--threads", "128", 1, 128), 128);
  EXPECT_EQ(CMDdoubleInRange("--dist-in-max", "0", 0, HUGE_VAL), 0);
  EXPECT_EQ(CMDdoubleInRange("--search-dist", "-3", -HUGE_VAL, 0), -3);
  EXPECT_EQ(CMDdoubleAbove("--sigma", "1e-3", 0), 1e-3);
  // A choice is matched as a number.
  for (const char *text : {"1", "+1", "1.0", " 1e0 "})
    EXPECT_EQ(CMDdoubleOneOf("--sign", text, {1, -1, 0}), 1) << text;
  EXPECT_EQ(CMDdoubleOneOf("--sign", "-1", {1, -1, 0}), -1);
  // Minus zero equals zero as a number, so it matches the choice 0 although the text differs.
  EXPECT_EQ(CMDdoubleOneOf("--sign", "-0", {1, -1, 0}), 0);
}

// Anything else ends the process like the other option errors.
TEST(cmdargs, BadNumberValuesEndWithStatus255) {
  // Text that is no finite number is quoted in the message as typed, and 1e999 is among it because
  // it overflows a double. An integer must be written in plain digits, so "1e10" is refused as not
  // whole, while 2147483648, one above the largest int, is reported as out of range.
  const struct {
    const char *what, *text;
    int kind;  // 0 number, 1 number in -1..1, 2 integer, 3 integer in 1..128, 4 number of at least 0,
               // 5 number of at most 0, 6 number above 0, 7 one of 1, -1, 0
    const char *message;
  } cases[] = {
      {"letters", "abc", 0, "ERROR: -x flag value 'abc' is not a number\n"},
      {"trailing letters", "12abc", 0, "ERROR: -x flag value '12abc' is not a number\n"},
      {"empty", "", 0, "ERROR: -x flag value '' is not a number\n"},
      {"nan", "nan", 0, "ERROR: -x flag value 'nan' is not a number\n"},
      {"infinite", "-inf", 0, "ERROR: -x flag value '-inf' is not a number\n"},
      {"overflow", "1e999", 0, "ERROR: -x flag value '1e999' is not a number\n"},
      {"above the range", "1.5", 1, "ERROR: -x flag value 1.5 is out of range \\(-1 to 1\\)\n"},
      {"fraction", "3.7", 2, "ERROR: -x flag value '3.7' is not a whole number\n"},
      {"exponent", "1e10", 2, "ERROR: -x flag value '1e10' is not a whole number\n"},
      {"beyond an int", "2147483648", 2, "ERROR: -x flag value 2147483648 is out of range \\(-2147483648 to 2147483647\\)\n"},
      {"beyond the ceiling", "100000", 3, "ERROR: -x flag value 100000 is out of range \\(1 to 128\\)\n"},
      {"below the floor", "0", 3, "ERROR: -x flag value 0 is out of range \\(1 to 128\\)\n"},
      {"below a lower bound only", "-5", 4, "ERROR: -x flag value -5 is out of range \\(at least 0\\)\n"},
      {"above an upper bound only", "0.5", 5, "ERROR: -x flag value 0.5 is out of range \\(at most 0\\)\n"},
      {"at an open lower end", "0", 6, "ERROR: -x flag value 0 is out of range \\(above 0\\)\n"},
      {"below an open lower end", "-2", 6, "ERROR: -x flag value -2 is out of range \\(above 0\\)\n"},
      {"between the choices", "0.5", 7, "ERROR: -x flag value 0.5 is not one of 1, -1, 0\n"},
      {"beyond the choices", "2", 7, "ERROR: -x flag value 2 is not one of 1, -1, 0\n"},
      {"no number for a choice", "plus", 7, "ERROR: -x flag value 'plus' is not a number\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Only the helper picked by kind runs. If it accepts the value and returns, the exit with 0
    // ends the child with the wrong status and the case fails. The messages are used as patterns,
    // which is why their parentheses are escaped.
    EXPECT_EXIT(
        {
          if (c.kind == 0) CMDdoubleValue("-x", c.text);
          if (c.kind == 1) CMDdoubleInRange("-x", c.text, -1, 1);
          if (c.kind == 2) CMDintValue("-x", c.text);
          if (c.kind == 3) CMDintValue("-x", c.text, 1, 128);
          if (c.kind == 4) CMDdoubleInRange("-x", c.text, 0, HUGE_VAL);
          if (c.kind == 5) CMDdoubleInRange("-x", c.text, -HUGE_VAL, 0);
          if (c.kind == 6) CMDdoubleAbove("-x", c.text, 0);
          if (c.kind == 7) CMDdoubleOneOf("-x", c.text, {1, -1, 0});
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), std::string("^") + c.message + "$");
  }
}

// Two outputs that would write one file, and an output that would write a
// file of an input, end the run with status 1 naming the options; the
// outputs are compared first, so that clash is told before any other.
TEST(cmdargs, OverwritesAreRefusedNamingTheArguments) {
  kqtest::TempDir d;
  const std::string in = d.write("in.img", "x"), hdr = d.file("in.hdr"), out = d.file("out.txt");
  // The link points to out.txt, which does not exist yet, so the two names can only be matched by
  // following the link and not by comparing existing files.
  ASSERT_EQ(symlink(out.c_str(), d.file("toOut").c_str()), 0);
  // One option that stands for two files: the user names in.img, and in.hdr belongs to it.
  CmdFileArg pair = CMDfileArg("--i", in);
  pair.files.add(hdr);
  // In the first case --m also clashes with the input, yet the message must name the two outputs,
  // which shows the order of the checks. Empty names stand for options not given: they clash
  // neither with each other nor with the empty input --l.
  const struct {
    const char *what;
    std::vector<CmdFileArg> outputs;
    std::string message;  // empty: no refusal
  } cases[] = {
      {"two outputs of one name",
       {CMDfileArg("--o", out), CMDfileArg("--m", hdr), CMDfileArg("--pdf", out)},
       "ERROR: --o " + out + " and --pdf " + out + " would write the same file\n"},
      {"through a link to a file not written yet",
       {CMDfileArg("--csd", d.file("toOut")), CMDfileArg("--pdf", out)},
       "ERROR: --csd " + d.file("toOut") + " and --pdf " + out + " would write the same file\n"},
      {"the other file of the input",
       {CMDfileArg("--o", out), CMDfileArg("--m", hdr)},
       "ERROR: --m " + hdr + " is the input " + in + ", which it would overwrite\n"},
      {"empty names", {CMDfileArg("--o", ""), CMDfileArg("--m", ""), CMDfileArg("--x", out)}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal ends the process, so the call runs in a forked child; when it returns, the child
    // exits with 0, which is the sign of no refusal.
    const kqtest::ChildResult r = kqtest::runChild([&] { CMDrefuseOverwrites(c.outputs, {pair, CMDfileArg("--l", "")}); });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.message.empty() ? 0 : 1);
    if (c.message.empty())
      EXPECT_EQ(r.out + r.err, "");
    else
      EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  const std::vector<CmdFileArg> inputs = {CMDfileArg("--l", out), pair};
  // The path is spelled with an extra "/./" and still has to be recognised as in.hdr. The match is
  // the second input, and its name is in.img as given on the command line, not the file that was
  // hit.
  const CmdFileArg *hit = CMDoverwrittenInput(CMDfileArg("--o", d.dir() + "/./in.hdr"), inputs);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->name, in);
  // Sharing the base name with the input is not enough: in.mat was not added to the pair.
  EXPECT_EQ(CMDoverwrittenInput(CMDfileArg("--o", d.file("in.mat")), inputs), nullptr);
}

// Failures of a run go to stderr, after what the log on stdout holds so far,
// and end the process with status 1.
TEST(cmdargs, RunFailuresGoToStderrWithStatus1) {
  // The pattern is held against stderr only. The log line went to stdout, so it must not show up
  // in front of the error.
  EXPECT_EXIT(
      {
        std::printf("log line\n");
        CMDfailRun("ERROR: writing out.qvz\n");
      },
      ::testing::ExitedWithCode(1), "^ERROR: writing out.qvz\n$");
}
