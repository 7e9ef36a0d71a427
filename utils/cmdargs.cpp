/*
 * Sorts command-line words into flags and values, turns flag values into checked numbers, and
 * refuses runs whose output files would clobber an input or each other. Bad input ends the process
 * with a message, so a number reader that returns has returned an accepted value. The double
 * readers share CMDdoubleValue for parsing and then apply their own limit. For the file check,
 * CMDfileArg pairs an option with its file set, and CMDrefuseOverwrites compares those sets.
 */
#include "cmdargs.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fio.h"

int CMDisFlag(const char *flag) {
  if (!flag || std::strlen(flag) <= 1)
    return 0;
  return flag[0] == '-' && flag[1] == '-';
}

int CMDsingleDash(const char *flag) {
  if (!flag || std::strlen(flag) <= 1)
    return 0;
  return flag[0] == '-' && flag[1] != '-';
}

int CMDnthIsArg(int argc, char **argv, int ntharg) {
  if (ntharg < 0 || ntharg >= argc || !argv)
    return 0;
  // Single-dash words pass as arguments, so a value such as "-5" is accepted here; "--x" is not.
  return !CMDisFlag(argv[ntharg]);
}

int CMDstringMatch(const char *str1, const char *str2) {
  if (!str1 || !str2)
    return 0;
  return std::strcmp(str1, str2) == 0;
}

void CMDargNErr(const char *option, int n) {
  if (!option)
    option = "";
  if (n == 1)
    fprintf(stderr, "ERROR: %s flag needs %d argument\n", option, n);
  else
    fprintf(stderr, "ERROR: %s flag needs %d arguments\n", option, n);
  // On POSIX systems the status seen by the shell is 255, the same as valueError and rangeError
  // give.
  exit(-1);
}

// Returns the start of the n values and moves the caller's count and pointer past them: with nargc
// 5 and n 2, nargc becomes 3. CMDargNErr exits, so the subtraction cannot go below zero for lack
// of words.
char **CMDtakeValues(const char *option, int n, int &nargc, char **&pargv) {
  if (nargc < n) CMDargNErr(option, n);
  char **v = pargv;
  nargc -= n;
  pargv += n;
  return v;
}

void CMDfail(const std::string &msg) {
  printf("%s", msg.c_str());
  fflush(stdout);
  exit(1);
}

void CMDfailRun(const std::string &msg) {
  fflush(stdout);
  fprintf(stderr, "%s", msg.c_str());
  exit(1);
}

CmdFileArg CMDfileArg(const char *option, const std::string &name) {
  CmdFileArg arg{option ? option : "", name, FioFileSet()};
  arg.files.add(name);
  return arg;
}

// The result points into inputs, so it is valid only while that vector is unchanged.
const CmdFileArg *CMDoverwrittenInput(const CmdFileArg &output,
                                      const std::vector<CmdFileArg> &inputs) {
  if (output.name.empty())
    return nullptr;
  for (const CmdFileArg &in : inputs)
    if (!in.name.empty() && output.files.meets(in.files))
      return &in;
  return nullptr;
}

void CMDrefuseOverwrites(const std::vector<CmdFileArg> &outputs,
                         const std::vector<CmdFileArg> &inputs) {
  // Starting j at i + 1 tests each pair once and never an output against itself.
  for (size_t i = 0; i < outputs.size(); i++)
    for (size_t j = i + 1; j < outputs.size(); j++) {
      const CmdFileArg &a = outputs[i], &b = outputs[j];
      if (!a.name.empty() && !b.name.empty() && a.files.meets(b.files))
        CMDfail("ERROR: " + a.option + " " + a.name + " and " + b.option + " " + b.name +
                " would write the same file\n");
    }
  for (const CmdFileArg &out : outputs)
    if (const CmdFileArg *in = CMDoverwrittenInput(out, inputs))
      CMDfail("ERROR: " + out.option + " " + out.name + " is the input " + in->name +
              ", which it would overwrite\n");
}

namespace {

bool onlyBlanks(const char *p) {
  while (*p == ' ' || *p == '\t')
    ++p;
  return *p == '\0';
}

[[noreturn]] void valueError(const char *option, const char *text, const char *what) {
  fprintf(stderr, "ERROR: %s flag value '%s' is not %s\n", option ? option : "", text ? text : "", what);
  exit(255);
}

[[noreturn]] void rangeError(const char *option, const char *text, const std::string &range) {
  fprintf(stderr, "ERROR: %s flag value %s is out of range (%s)\n", option ? option : "", text, range.c_str());
  exit(255);
}

std::string numberText(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

} // namespace

double CMDdoubleValue(const char *option, const char *text) {
  char *end = nullptr;
  errno = 0;
  const double v = text ? std::strtod(text, &end) : 0;
  // The null test must come first, since end is still null then. "5 " passes and "5x" fails; the
  // finite test also refuses "nan" and an overflowing "1e999".
  if (!text || end == text || !onlyBlanks(end) || !std::isfinite(v))
    valueError(option, text, "a number");
  return v;
}

double CMDdoubleInRange(const char *option, const char *text, double lo, double hi) {
  const double v = CMDdoubleValue(option, text);
  if (v < lo || v > hi) {
    // An infinite bound means that side is open, so the message names just the other one.
    if (std::isinf(hi)) rangeError(option, text, "at least " + numberText(lo));
    if (std::isinf(lo)) rangeError(option, text, "at most " + numberText(hi));
    rangeError(option, text, numberText(lo) + " to " + numberText(hi));
  }
  return v;
}

double CMDdoubleAbove(const char *option, const char *text, double lo) {
  const double v = CMDdoubleValue(option, text);
  if (!(v > lo)) rangeError(option, text, "above " + numberText(lo));
  return v;
}

double CMDdoubleOneOf(const char *option, const char *text, const std::vector<double> &choices) {
  const double v = CMDdoubleValue(option, text);
  std::string list;
  for (const double c : choices) {
    // The match is exact, with no tolerance.
    if (v == c)
      return v;
    list += (list.empty() ? "" : ", ") + numberText(c);
  }
  fprintf(stderr, "ERROR: %s flag value %s is not one of %s\n", option ? option : "", text, list.c_str());
  exit(255);
}

int CMDintValue(const char *option, const char *text, int lo, int hi) {
  char *end = nullptr;
  errno = 0;
  const long long v = text ? std::strtoll(text, &end, 10) : 0;
  if (!text || end == text || !onlyBlanks(end))
    valueError(option, text, "a whole number");
  // ERANGE catches text too long for long long; the bounds catch the rest, such as 3000000000,
  // before the cast to int could change it.
  if (errno == ERANGE || v < lo || v > hi) rangeError(option, text, std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(v);
}
