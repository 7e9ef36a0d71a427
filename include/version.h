// Release and build information, the version options and the command line
// and user texts that programs store in their output files.
#pragma once

#include <ctime>
#include <string>

// The release text, e.g. "1.0.0".
std::string getVersion();

// Product, platform, release, build date and source revision joined by
// hyphens.
std::string getBuildStamp();

// One line (no final newline) of label-value items: "ProgramName: <name>",
// then "  ProgramArguments: ", "  ProgramVersion: ", "  TimeStamp: ",
// "  BuildTime: ", "  BuildStamp: ", "  User: ", "  Machine: ",
// "  Platform: ", "  PlatformVersion: ", "  CompilerName: ",
// "  CompilerVersion: ", each with its value. Unreadable user, host or
// kernel data read "UNKNOWN".
std::string getAllInfo(int argc, char **argv, const std::string &progname);

// Answers and removes the version options, to be called first in main:
// an argument beginning with "--version" or "-version" prints
// "<progname> kortiq <release>"; "--all-info" or "-all-info" (exactly)
// prints the getAllInfo line. Each answered argument is removed (the rest
// move down, keeping their order; the slot after the last becomes null) and
// the number removed is returned. The usual start of main:
//   int nargs = handleVersionOption(argc, argv, "surfplace");
//   if (nargs && argc - nargs == 1) exit(0);
//   argc -= nargs;
int handleVersionOption(int argc, char **argv, const char *progname);

// New heap text (free with free()) of argv[0..argc-1], each followed by one
// blank; empty when argc <= 0. Null only when memory runs out.
char *argv2cmdline(int argc, char **argv);

// New heap text (free with free()): the effective user's login name, or
// "UNKNOWN".
char *VERuser();

// New heap text (free with free()): the current UTC time as
// "20yy/mm/dd-hh:mm:ss-GMT".
char *VERcurTimeStamp();

// The time-stamp text of a given moment (as VERcurTimeStamp); "UNKNOWN" for
// a moment the C library cannot break down.
std::string verTimeStamp(std::time_t t);
