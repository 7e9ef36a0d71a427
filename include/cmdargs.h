// Helpers for the programs' hand-written option loops.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "fio.h"

// 1 when flag is longer than one character and begins with "--"; else 0
// (also for null).
int CMDisFlag(const char *flag);

// 1 when flag is longer than one character, begins with "-" and its second
// character is not "-"; else 0 (also for null).
int CMDsingleDash(const char *flag);

// 1 when 0 <= ntharg < argc and argv[ntharg] is not a "--" flag, so a
// negative number such as "-0.5" counts as an argument; else 0.
int CMDnthIsArg(int argc, char **argv, int ntharg);

// 1 when both texts are given and equal (case matters); 0 when they differ
// or either is null.
int CMDstringMatch(const char *str1, const char *str2);

// Prints "ERROR: <option> flag needs <n> argument(s)" on stderr and ends the
// process with status 255. Does not return.
[[noreturn]] void CMDargNErr(const char *option, int n);

// The next n arguments as the values of option, the cursor (count left and
// position) moved past them; CMDargNErr when fewer than n are left.
char **CMDtakeValues(const char *option, int n, int &nargc, char **&pargv);

// Prints msg on stdout, flushes it and ends the process with status 1: the
// programs' failed option checks, whose "ERROR:" lines go to stdout.
[[noreturn]] void CMDfail(const std::string &msg);

// One file argument of a run: the option that names it, the name as given
// and the files it stands for (the one file of that name, or the whole set
// of a volume: MRIfileSet).
struct CmdFileArg {
  std::string option, name;
  FioFileSet files;
};

// An argument that stands for the one file of its name.
CmdFileArg CMDfileArg(const char *option, const std::string &name);

// The first of the inputs one of whose files the output would write
// (FioFileSet::meets), or null; arguments with an empty name are skipped.
const CmdFileArg *CMDoverwrittenInput(const CmdFileArg &output,
                                      const std::vector<CmdFileArg> &inputs);

// Prints msg on stderr (after flushing stdout, so a log keeps its order)
// and ends the process with status 1: the programs' failures once the
// options are checked (an input that cannot be read or does not fit, an
// output that cannot be written, a run refused for what it would write).
[[noreturn]] void CMDfailRun(const std::string &msg);

// For the option checks, before anything is read: ends the process with
// CMDfail when two of the outputs would write one file ("ERROR: <option>
// <name> and <option> <name> would write the same file\n", the earlier
// output first) or an output would write a file an input is read from
// ("ERROR: <option> <output> is the input <input>, which it would
// overwrite\n"). Arguments with an empty name are skipped.
void CMDrefuseOverwrites(const std::vector<CmdFileArg> &outputs,
                         const std::vector<CmdFileArg> &inputs);

// Option values read as numbers. The whole text must be the number (blanks
// around it allowed): a value with trailing characters, an empty one, or
// one that is not finite (nan, inf) is refused like the other option
// errors: "ERROR: <option> flag value '<text>' is not a number\n" (or "is
// not a whole number" where an integer is expected) or "ERROR: <option>
// flag value <text> is out of range (<lo> to <hi>)\n" on stderr, and the
// process ends with status 255. Otherwise they return the value.
double CMDdoubleValue(const char *option, const char *text);
// lo <= value <= hi. Either bound may be infinite (HUGE_VAL), for a value
// bounded on one side only; the message then says "(at least <lo>)" or
// "(at most <hi>)".
double CMDdoubleInRange(const char *option, const char *text, double lo, double hi);
// value > lo, for sizes that must not be 0: the message says "(above <lo>)".
double CMDdoubleAbove(const char *option, const char *text, double lo);
int CMDintValue(const char *option, const char *text, int lo = INT_MIN, int hi = INT_MAX);
// value equal to one of choices (as a number: "1", "+1" and "1.0" alike);
// otherwise "ERROR: <option> flag value <text> is not one of <choices>\n".
double CMDdoubleOneOf(const char *option, const char *text, const std::vector<double> &choices);
