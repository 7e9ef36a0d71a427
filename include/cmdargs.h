// Helpers for the programs' hand-written option loops.
#pragma once

#include <string>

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
// programs' failed option checks and reads.
[[noreturn]] void CMDfail(const std::string &msg);
