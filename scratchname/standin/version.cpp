/*
 * Supplies the version text and a one-line record of a run, built from the arguments, the current
 * UTC time and what uname reports about the host.
 */
#include "version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>

std::string getVersion() { return KORTIQ_VERSION; }

std::string getAllInfo(int argc, char **argv, const std::string &progname) {
  std::string args;
  for (int i = 0; i < argc; i++)
    args += (i ? " " : "") + std::string(argv[i]);
  char stamp[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  // tm_year counts from 1900 and tm_mon from 0: the year 2025 is 125, and 125 % 100 gives the 25
  // after the literal 20.
  std::snprintf(stamp, sizeof stamp, "20%02d/%02d/%02d-%02d:%02d:%02d-GMT", t.tm_year % 100,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  struct utsname u;
  const bool haveUname = uname(&u) == 0;
  // BuildTime is fixed when this file is compiled, while TimeStamp is taken on each call.
  return "ProgramName: " + progname + "  ProgramArguments: " + args +
         "  ProgramVersion: " + getVersion() + "  TimeStamp: " + stamp +
         "  BuildTime: " __DATE__ " " __TIME__ "  BuildStamp: kortiq-Linux-" + getVersion() +
         "  User: UNKNOWN  Machine: " + (haveUname ? u.nodename : "UNKNOWN") +
         "  Platform: Linux  PlatformVersion: " + (haveUname ? u.release : "UNKNOWN") +
         "  CompilerName: GCC  CompilerVersion: " __VERSION__;
}
