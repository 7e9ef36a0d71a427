/*
 * Tells which build is running and in what surroundings, and answers the command-line options that
 * ask for this. getAllInfo joins version, arguments, times, user, machine and compiler into one
 * line; handleVersionOption prints that line or the bare version and takes the option out of argv.
 * The functions that return char * hand out malloc'ed copies, which the caller frees.
 */
#include "version.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Values fixed by the build (see utils/CMakeLists.txt); defaults keep the
// unit compilable on its own.
#ifndef KORTIQ_VERSION
#define KORTIQ_VERSION "unknown"
#endif
#ifndef KORTIQ_BUILD_STAMP
#define KORTIQ_BUILD_STAMP "kortiq-unknown-" KORTIQ_VERSION "-unknown-unknown"
#endif

// Two steps are needed: # alone would quote the macro's name, while the outer macro expands it to
// its number first.
#define KQ_STR2(x) #x
#define KQ_STR(x) KQ_STR2(x)
#if defined(__clang__)
// Clang defines __GNUC__ as well, so it has to be tested first.
#define KQ_COMPILER_NAME "Clang"
#define KQ_COMPILER_VERSION                                                                        \
  KQ_STR(__clang_major__) "." KQ_STR(__clang_minor__) "." KQ_STR(__clang_patchlevel__)
#elif defined(__GNUC__)
#define KQ_COMPILER_NAME "GCC"
#define KQ_COMPILER_VERSION                                                                        \
  KQ_STR(__GNUC__) "." KQ_STR(__GNUC_MINOR__) "." KQ_STR(__GNUC_PATCHLEVEL__)
#else
#define KQ_COMPILER_NAME "unknown"
#define KQ_COMPILER_VERSION "unknown"
#endif

std::string getVersion() { return KORTIQ_VERSION; }

std::string getBuildStamp() { return KORTIQ_BUILD_STAMP; }

// "Mmm dd yyyy hh:mm:ss", the compiler's form.
static std::string buildTime() { return __DATE__ " " __TIME__; }

static char *heapCopy(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p)
    std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The effective user's login name from the user database, or "UNKNOWN".
static std::string userName() {
  // sysconf may answer -1 for "no fixed limit"; 16384 is then the starting size.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd pw;
    passwd *found = nullptr;
    const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small: it doubles until it reaches 1 MiB, after which the
    // answer is "UNKNOWN".
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_name || !found->pw_name[0])
      return "UNKNOWN";
    // pw_name points into buf, so it is copied into the returned string before buf goes away.
    return found->pw_name;
  }
}

std::string verTimeStamp(std::time_t t) {
  std::tm tm;
  if (!gmtime_r(&t, &tm))
    return "UNKNOWN";
  char buf[64];
  // tm_year counts from 1900: 2024 is 124, and 124 % 100 gives the "24" after the fixed "20". The
  // form holds for the years 2000 to 2099.
  snprintf(buf, sizeof buf, "20%02d/%02d/%02d-%02d:%02d:%02d-GMT", tm.tm_year % 100, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string getAllInfo(int argc, char **argv, const std::string &progname) {
  std::string args;
  for (int i = 0; i < argc; i++) {
    if (i)
      args += ' ';
    if (argv && argv[i])
      args += argv[i];
  }
  std::string node = "UNKNOWN", release = "UNKNOWN";
  utsname uts;
  if (uname(&uts) == 0) {
    node = uts.nodename;
    release = uts.release;
  }
  std::string s;
  s += "ProgramName: " + progname;
  s += "  ProgramArguments: " + args;
  s += "  ProgramVersion: " + getVersion();
  s += "  TimeStamp: " + verTimeStamp(std::time(nullptr));
  s += "  BuildTime: " + buildTime();
  s += "  BuildStamp: " + getBuildStamp();
  s += "  User: " + userName();
  s += "  Machine: " + node;
  s += "  Platform: Linux";
  s += "  PlatformVersion: " + release;
  s += "  CompilerName: " KQ_COMPILER_NAME;
  s += "  CompilerVersion: " KQ_COMPILER_VERSION;
  return s;
}

// Returns how many arguments were removed, by which the caller must lower its own argc. argv[0] is
// not examined.
int handleVersionOption(int argc, char **argv, const char *progname) {
  if (!argv)
    return 0;
  if (!progname)
    progname = "";
  int count = 0, m = argc, i = 1;
  while (i < m) {
    const char *a = argv[i];
    // The version option matches by prefix, so longer words that begin with it count too; the
    // all-info option must match exactly.
    if (a && (!std::strncmp(a, "--version", 9) || !std::strncmp(a, "-version", 8))) {
      printf("%s kortiq %s\n", progname, getVersion().c_str());
      fflush(stdout);
    } else if (a && (!std::strcmp(a, "--all-info") || !std::strcmp(a, "-all-info"))) {
      printf("%s\n", getAllInfo(m, argv, progname).c_str());
      fflush(stdout);
    } else {
      i++;
      continue;
    }
    // The next argument moves into place i, so i stays. From "prog --version x", argv becomes
    // "prog x" with a null after it, as argv must end.
    for (int j = i; j < m - 1; j++)
      argv[j] = argv[j + 1];
    m--;
    argv[m] = nullptr;
    count++;
  }
  return count;
}

// Each argument is followed by a blank, the last one too: "a" and "b" give "a b ".
char *argv2cmdline(int argc, char **argv) {
  std::string s;
  for (int i = 0; i < argc; i++) {
    if (argv && argv[i])
      s += argv[i];
    s += ' ';
  }
  return heapCopy(s);
}

char *VERuser() { return heapCopy(userName()); }

char *VERcurTimeStamp() { return heapCopy(verTimeStamp(std::time(nullptr))); }
