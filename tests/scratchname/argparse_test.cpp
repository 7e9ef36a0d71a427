/*
 * Checks ArgumentParser from declaration through parsing to reading values back, including the
 * messages and exit statuses with which it ends the process. A test declares its arguments, hands
 * a word list to parseWords, which wraps it in a C-style argument vector, and then queries the
 * same parser with exists and retrieve. Cases that end the process run as death tests and build
 * their parser inside the child. Mistakes on the command line exit with status 2, mistakes in the
 * calling code with status 1, and printed help with 0.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "argparse.h"
#include "version.h"

namespace {

// An argument vector that stays alive while the parser looks at it.
struct Argv {
  // The loop reads the member, because w has already been moved from. The pointers stay good only
  // while words is left unchanged, and a copied Argv would still point into the strings of the
  // original.
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (const auto &s : words)
      ptrs.push_back(s.c_str());
    // Ends the vector the way main receives it, with argv[argc] null. argc() counts words, so this
    // entry is not part of the count.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  const char *const *argv() const { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<const char *> ptrs;
};

// Puts a program path in front, so callers list only the words a user would type. The Argv is
// destroyed on return, so every later exists or retrieve runs after the argument strings are gone.
// Returning at all means that the parser did not end the process.
void parseWords(ArgumentParser &p, std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/kq/bin/prog");
  const Argv a(words);
  p.parse(a.argc(), a.argv());
}

// The options scratchname declares, plus typed ones.
void declareTyped(ArgumentParser &p) {
  p.addArgument("-s", "--suffix", 1);
  p.addArgument("-b", "--base", 1);
  // A flag takes no input; it reads back as a bool that is true once given.
  p.addArgument("--scratch", 0);
  p.addArgument("-n", "--count", 1, ArgType::Int);
  p.addArgument("-f", "--factor", 1, ArgType::Float);
  p.addArgument("--enable", 1, ArgType::Bool);
  // Takes one or more inputs and reads back as a vector. When the option is repeated, the new
  // inputs are added to the earlier ones.
  p.addArgument("--ints", '+', ArgType::Int);
  p.addArgument("--pair", 2, ArgType::Float);
}

// Kept to two short sections, so that the expected output in the help test can be written out in
// full.
const char *const kHelp = "<help><name>prog</name><usage>prog [options]</usage></help>";

} // namespace

// Covers each value type in one command line. Names work with or without their dashes, blanks
// around a number are accepted, and "2.5e1" reads as 25.
TEST(argparse, TypedValuesAndDefaults) {
  ArgumentParser p;
  declareTyped(p);
  // "-4" is no declared option, so it is taken as an input of --ints, while --pair is declared and
  // ends the list. The second --ints adds its 7, which gives {3, -4, 7}.
  parseWords(p, {"--count", " 12 ", "-f", "2.5e1", "--enable", "yes", "--ints", "3", "-4",
                 "--pair", "1", "0.5", "--scratch", "--ints", "7"});
  EXPECT_EQ(p.retrieve<int>("count"), 12);
  EXPECT_FLOAT_EQ(p.retrieve<float>("--factor"), 25.0f);
  EXPECT_TRUE(p.retrieve<bool>("enable"));
  EXPECT_EQ(p.retrieve<std::vector<int>>("ints"), (std::vector<int>{3, -4, 7}));
  EXPECT_EQ(p.retrieve<std::vector<float>>("pair"), (std::vector<float>{1.0f, 0.5f}));
  EXPECT_TRUE(p.exists("scratch"));
  EXPECT_TRUE(p.retrieve<bool>("--scratch"));
  // Not given: initial values.
  EXPECT_FALSE(p.exists("suffix"));
  EXPECT_EQ(p.retrieve<std::string>("suffix"), "");
  // Neither version nor all-info is declared here. The parser knows both by itself; an unknown
  // name would end the process instead of giving false.
  EXPECT_FALSE(p.exists("version"));
  EXPECT_FALSE(p.retrieve<bool>("all-info"));
}

TEST(argparse, BoolWordsInAnyCase) {
  const struct {
    const char *word;
    bool value;
  } cases[] = {{"TRUE", true},   {"yes", true}, {"1", true},
               {"False", false}, {"no", false}, {"0", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    // A fresh parser for each word, so no value carries over from the case before.
    ArgumentParser p;
    p.addArgument("--enable", 1, ArgType::Bool);
    parseWords(p, {"--enable", c.word});
    EXPECT_EQ(p.retrieve<bool>("enable"), c.value);
  }
}

// "base", "-b", "--base" and "b" reach the same argument; a repeated single
// value is replaced; an undeclared dash word is an input.
TEST(argparse, NamesRepeatsAndDashInputs) {
  ArgumentParser p;
  declareTyped(p);
  // "-x" is not declared, so -b accepts it as its value. The second suffix replaces ".a" with
  // ".b", unlike a list option, which collects its repeats.
  parseWords(p, {"-s", ".a", "--suffix", ".b", "-b", "-x"});
  for (const char *name : {"base", "-b", "--base", "b"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(p.exists(name));
    EXPECT_EQ(p.retrieve<std::string>(name), "-x");
  }
  EXPECT_EQ(p.retrieve<std::string>("s"), ".b");
}

TEST(argparse, StarOptionWithoutInputIsNotGiven) {
  ArgumentParser p;
  // Without a type, a '*' option reads back as std::vector<bool>, while the '+' option --list
  // further down holds std::string. The type is checked even for an argument that was not given,
  // so the wrong retrieve would end the process.
  p.addArgument("--maybe", '*');
  p.addArgument("--flag", 0);
  parseWords(p, {"--maybe", "--flag"});
  // The word --maybe was on the command line, but --flag follows at once and leaves it without
  // inputs, which counts as not given.
  EXPECT_FALSE(p.exists("maybe"));
  EXPECT_TRUE(p.retrieve<std::vector<bool>>("maybe").empty());
  EXPECT_TRUE(p.exists("flag"));
}

// A variable positional leaves enough words for the positionals after it;
// after an option the words go on with the next positional.
TEST(argparse, PositionalsShareTheWords) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> inputs;
    const char *output;
  } cases[] = {
      {{"a", "b", "c", "-n", "4", "out"}, {"a", "b", "c"}, "out"},
      {{"a", "b", "out"}, {"a", "b"}, "out"},
      {{"a", "-n", "4", "out"}, {"a"}, "out"},
      {{"-n", "4", "a", "out"}, {"a"}, "out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words.size());
    ArgumentParser p;
    p.addArgument("inputs", '*', ArgType::String);
    // A positional declared with 0 inputs is no flag: it still takes one word and reads back as a
    // string.
    p.addArgument("output", 0);
    p.addArgument("-n", 1, ArgType::Int);
    // In "a b out" no option marks the border, so inputs must stop after "b" to leave a word for
    // output. In "a b c -n 4 out" the option closes inputs after three words, and "out" goes to
    // the next positional.
    parseWords(p, c.words);
    EXPECT_EQ(p.retrieve<std::vector<std::string>>("inputs"), c.inputs);
    EXPECT_EQ(p.retrieve<std::string>("output"), c.output);
    // One of the cases has no -n; an int that was not given reads as 0.
    EXPECT_EQ(p.retrieve<int>("-n"), p.exists("n") ? 4 : 0);
  }

  // With fixed counts the words are dealt out in order of declaration: two ints to first, then
  // "3.5" to second.
  ArgumentParser q;
  q.addArgument("first", 2, ArgType::Int);
  q.addArgument("second", 1, ArgType::Float);
  parseWords(q, {"1", "2", "3.5"});
  EXPECT_EQ(q.retrieve<std::vector<int>>("first"), (std::vector<int>{1, 2}));
  EXPECT_FLOAT_EQ(q.retrieve<float>("second"), 3.5f);
}

// Values out of range are refused and not clamped: 3000000000 is above the largest 32-bit int,
// 2147483647, and 1e99 is far beyond the largest float. An equals sign does not split a word, and
// -h is unknown as long as no help text has been added.
TEST(argparse, CommandLineErrorsEndWithStatus2) {
  const struct {
    std::vector<std::string> words;
    // A regular expression, so literal parentheses are escaped. The "supplied to" message quotes
    // the option as typed, and in its cases no word follows the point where the inputs run out.
    // The "passed to option" message gives the long name, '--suffix' for a typed -s, and appears
    // where another declared option cuts the inputs short and more words follow.
    const char *message;
  } cases[] = {
      {{"-b"}, "not enough inputs supplied to '-b'"},
      {{"-s", "-b"}, "not enough inputs supplied to '-s'"},
      {{"--pair", "1", "-s"}, "not enough inputs supplied to '--pair'"},
      {{"--suffix=.txt"}, "unexpected argument '--suffix=.txt'"},
      {{"-s", ".a", "stray"}, "unexpected argument 'stray'"},
      {{"--scratch", "stray"}, "unexpected argument 'stray'"},
      {{"-n", "3000000000"}, "input '3000000000' cannot be converted to expected type \\(int\\)"},
      {{"-n", "abc"}, "input 'abc' cannot be converted to expected type \\(int\\)"},
      {{"-f", "1e99"}, "input '1e99' cannot be converted to expected type \\(float\\)"},
      // A number must be the whole word, and a float a finite one.
      {{"-n", "12abc"}, "input '12abc' cannot be converted to expected type \\(int\\)"},
      {{"-n", "3.7"}, "input '3.7' cannot be converted to expected type \\(int\\)"},
      {{"-n", ""}, "input '' cannot be converted to expected type \\(int\\)"},
      {{"-f", "2.5e1x"}, "input '2.5e1x' cannot be converted to expected type \\(float\\)"},
      {{"-f", "nan"}, "input 'nan' cannot be converted to expected type \\(float\\)"},
      {{"-f", "-inf"}, "input '-inf' cannot be converted to expected type \\(float\\)"},
      {{"--enable", "maybe"}, "input 'maybe' cannot be converted to expected type \\(bool\\)"},
      {{"-s", "--scratch", "x"}, "not enough inputs passed to option '--suffix' \\(expected 1\\)"},
      {{"--pair", "1", "--scratch", "2"},
       "not enough inputs passed to option '--pair' \\(expected 2\\)"},
      {{"--ints", "--scratch", "5"}, "option '--ints' requires at least one input"},
      {{"-h"}, "unexpected argument '-h'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // The parser is built inside the statement because that part runs in the child process. The ^
    // and $ tie the pattern to the whole of stderr, so an extra line of output would fail the
    // case.
    EXPECT_EXIT(
        {
          ArgumentParser p;
          declareTyped(p);
          parseWords(p, c.words);
        },
        ::testing::ExitedWithCode(2), std::string("^error: ") + c.message + "\n$");
  }
}

TEST(argparse, MissingRequiredAndPositionalInputs) {
  const struct {
    // Called in the child, so each case sets up its own parser before the words are parsed.
    std::function<void(ArgumentParser &)> declare;
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {[](ArgumentParser &p) { p.addArgument("input", 1); }, {}, "missing required input 'input'"},
      {[](ArgumentParser &p) { p.addArgument("--req", 1, ArgType::String, true); },
       {},
       "missing required input '--req'"},
      {[](ArgumentParser &p) { p.addArgument("pair", 2); },
       {"a"},
       "not enough positional arguments supplied"},
      {[](ArgumentParser &p) {
         p.addArgument("pair", 2);
         // A declared option cannot fill a place of the positional: "a" is one of the two inputs
         // of pair, and --flag does not count as the second.
         p.addArgument("--flag", 0);
       },
       {"a", "--flag"},
       "not enough positional arguments supplied"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          ArgumentParser p;
          c.declare(p);
          parseWords(p, c.words);
        },
        ::testing::ExitedWithCode(2), std::string("^error: ") + c.message + "\n$");
  }
}

// No words are parsed here: addArgument, exists and retrieve report the mistake themselves. Status
// 1 sets these errors in the program apart from the status 2 of a mistyped command line.
TEST(argparse, DeclarationErrorsEndWithStatus1) {
  const std::string cfg = "invalid argument configuration";
  const struct {
    std::function<void(ArgumentParser &)> declare;
    // Compared as plain text and not as a pattern, so brackets and dots stand for themselves and
    // need no escaping.
    std::string message;
  } cases[] = {
      {[](ArgumentParser &p) { p.addArgument("--a", 1); },
       cfg + " for '--a'. Short names must begin with '-'"},
      {[](ArgumentParser &p) { p.addArgument("ab", "--ab-long", 1); },
       cfg + " for 'ab'. Short names must begin with '-'"},
      {[](ArgumentParser &p) { p.addArgument("-long", 1); },
       cfg + " for '-long'. Multi-character names must begin with '--'"},
      {[](ArgumentParser &p) { p.addArgument("", "--x-y", 1); },
       cfg + ". Argument names must not be empty"},
      {[](ArgumentParser &p) { p.addArgument("", 1); }, cfg + ". Argument names must not be empty"},
      {[](ArgumentParser &p) { p.addArgument("--flag", 0, ArgType::Int); },
       cfg + " for '--flag'. Option flags that accept no input must be of type ArgType::Bool"},
      {[](ArgumentParser &p) { p.addArgument("--flag", 0, ArgType::Bool, true); },
       cfg + " for '--flag'. Required flags must accept at least one input"},
      {[](ArgumentParser &p) {
         p.addArgument("-s", "--suffix", 1);
         // "--suffix" is also known as "suffix", so a positional of that name would be ambiguous
         // in retrieve.
         p.addArgument("suffix", 1);
       },
       cfg + ". Short name 'suffix' of 'suffix' is used twice"},
      {[](ArgumentParser &p) { p.addArgument("-v", "--version", 0); },
       cfg + ". Short name 'version' of '--version' is used twice"},
      {[](ArgumentParser &p) {
         p.addArgument("first", '+');
         // The second declaration is the one refused and named in the message; the first was fine
         // on its own.
         p.addArgument("second", '*');
       },
       cfg + " for 'second'. Two positional arguments cannot both have a variable amount of "
             "inputs, as this could lead to an undefined boundary between the two"},
      {[](ArgumentParser &p) {
         p.addArgument("first", '+');
         // Refused in this order too, although the option has dashes: its list and the
         // positional's could not be told apart.
         p.addArgument("--many", '*');
       },
       cfg + " for '--many'. A positional argument and flagged argument cannot both have a "
             "variable amount of inputs, as this could lead to an undefined boundary between "
             "the two"},
      {[](ArgumentParser &p) { p.addArgument("--odd", 1, static_cast<ArgType>(7)); },
       "unknown argument type for '--odd'"},
      {[](ArgumentParser &p) { p.addArgument("--neg", -3); },
       cfg + " for '--neg'. The number of inputs must not be negative"},
      {[](ArgumentParser &p) { p.exists("nope"); }, "'nope' is not a known argument"},
      {[](ArgumentParser &p) {
         p.addArgument("-s", "--suffix", 1);
         // The name is quoted as the caller wrote it, here without dashes. For a list argument the
         // message suggests the vector form instead.
         p.retrieve<int>("suffix");
       },
       "invalid cast of argument 'suffix'. This input is of type 'std::string' and should be "
       "retrieved via retrieve<std::string>(\"suffix\"). To change the expected type, modify "
       "the call to addArgument()"},
      {[](ArgumentParser &p) {
         p.addArgument("--list", '+');
         p.retrieve<std::string>("--list");
       },
       "invalid cast of argument '--list'. These inputs are of type 'std::string' and should "
       "be retrieved via retrieve<std::vector<std::string>>(\"--list\"). To change the "
       "expected type, modify the call to addArgument()"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // A call that returns normally also fails the case, since the child is expected to exit by
    // itself.
    EXPECT_EXIT(
        {
          ArgumentParser p;
          c.declare(p);
        },
        ::testing::ExitedWithCode(1), ::testing::StrEq("error: " + c.message + "\n"));
  }
}

TEST(argparse, OneCharacterNames) {
  ArgumentParser p;
  p.addArgument("s", "--suffix", 1); // accepted as the short name
  p.addArgument("x", 1);             // one-name form: a positional argument
  // --suffix takes exactly one word, so "value" is left over for the positional x.
  parseWords(p, {"--suffix", ".a", "value"});
  EXPECT_EQ(p.retrieve<std::string>("suffix"), ".a");
  EXPECT_EQ(p.retrieve<std::string>("x"), "value");
}

// The version line: the base name of argv[0], the product word, the release.
TEST(argparse, VersionAndAllInfo) {
  const std::string versionLine = "prog kortiq " + getVersion() + "\n";
  // A death test compares only stderr, so dup2 first points descriptor 1 there; without it the
  // version line would go unseen. A lone --version prints and ends with status 0.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ArgumentParser p;
        parseWords(p, {"--version"});
      },
      ::testing::ExitedWithCode(0), ::testing::StrEq(versionLine));

  // With other arguments the line is printed and parsing goes on; given
  // twice it counts once.
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{"--version", "-s", ".x"},
        std::vector<std::string>{"--version", "--version"}}) {
    ArgumentParser p;
    p.addArgument("-s", "--suffix", 1);
    // Here parse must return, so the output is captured in this process. An exit would take the
    // whole test program down.
    testing::internal::CaptureStdout();
    parseWords(p, words);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), versionLine);
  }

  // Only the start is compared, because the time stamp differs from run to run. The program name
  // is the base name, while the arguments show the full path as passed.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ArgumentParser p;
        parseWords(p, {"--all-info"});
      },
      ::testing::ExitedWithCode(0),
      ::testing::StartsWith("ProgramName: prog  ProgramArguments: /opt/kq/bin/prog --all-info"
                            "  ProgramVersion: " +
                            getVersion() + "  TimeStamp: "));

  // Both together and nothing else: two lines, version first, status 0.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ArgumentParser p;
        parseWords(p, {"--all-info", "--version"});
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::StartsWith(versionLine + "ProgramName: prog  "),
                       ::testing::EndsWith("\n")));
}

TEST(argparse, HelpPrintsTheTextAndEndsWithStatus0) {
  // The heading has no line end of its own; each section brings two newlines before its title, and
  // three more close the text.
  const std::string helpOut = "\t\t\t\tHelp\n\nNAME\n\tprog\n\nUSAGE\n\tprog [options]\n\n\n";
  for (const char *flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    EXPECT_EXIT(
        {
          dup2(2, 1);
          ArgumentParser p;
          p.addHelpText(kHelp, static_cast<int>(std::strlen(kHelp)));
          p.addArgument("input", 1); // required, yet help comes first
          parseWords(p, {flag});
        },
        ::testing::ExitedWithCode(0), ::testing::StrEq(helpOut));
  }
  // The version line comes first even though --help was typed first, so the order of the words
  // does not decide the order of output.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ArgumentParser p;
        p.addHelpText(kHelp, static_cast<int>(std::strlen(kHelp)));
        parseWords(p, {"--help", "--version"});
      },
      ::testing::ExitedWithCode(0),
      ::testing::StrEq("prog kortiq " + getVersion() + "\n" + helpOut));
}

TEST(argparse, OnlyTheProgramNameIsQuiet) {
  ArgumentParser p;
  declareTyped(p);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // An empty list still passes the program path, so argc is 1. Nothing in declareTyped is
  // required, so parse returns without printing.
  parseWords(p, {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The silence holds only when nothing is required: a positional with one input is reported as
  // missing even without any words.
  EXPECT_EXIT(
      {
        ArgumentParser q;
        q.addArgument("input", 1);
        const Argv a({"prog"});
        q.parse(a.argc(), a.argv());
      },
      ::testing::ExitedWithCode(2), "^error: missing required input 'input'\n$");
}
