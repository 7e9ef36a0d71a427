#include "cmdargs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  exit(-1);
}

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
