/*
 * Collects the process's surroundings (directories, user, host, time, colour table and a bvec
 * setting) into one heap record. A missing or overlong KORTIQ_HOME, an unreadable colour table or
 * a bad bvec setting yields null, while an unset SUBJECTS_DIR is only reported. The caller owns
 * the record and releases it with KQENVfree, which also cleans up the later failures here.
 */
#include "kqenv.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "colortab.h"
#include "utils.h"
#include "version.h"

// Accepts a partly filled record, since unset strings are null and free ignores null. The record
// itself must not be null.
int KQENVfree(KQENV **pkqenv) {
  KQENV *e = *pkqenv;
  *pkqenv = nullptr;
  for (char *s : {e->home, e->subjectsDir, e->user, e->timeStamp, e->cwd, e->hostName, e->sysName,
                  e->machine})
    std::free(s);
  if (e->colorTable)
    CTABfree(&e->colorTable);
  std::free(e);
  return 0;
}

KQENV *KQENVgetenv() {
  KQENV *e = static_cast<KQENV *>(std::calloc(1, sizeof(KQENV)));
  if (!e)
    return nullptr;
  const char *home = std::getenv("KORTIQ_HOME");
  if (!home) {
    std::printf("KORTIQ_HOME not defined\n");
    std::free(e);
    return nullptr;
  }
  // The colour table's path must fit a file name buffer; a longer home is
  // refused before anything is opened.
  const std::string ctab = std::string(home) + "/KortiqColorLUT.txt";
  // One of the 1024 bytes is for the terminating NUL. The suffix takes 19 characters, so a home of
  // 1004 passes and one of 1005 is refused.
  if (ctab.size() >= 1024) {
    std::printf("ERROR: KORTIQ_HOME is too long (%zu characters)\n", std::strlen(home));
    std::free(e);
    return nullptr;
  }
  e->home = strcpyalloc(home);
  if (const char *sd = std::getenv("SUBJECTS_DIR")) {
    e->subjectsDir = strcpyalloc(sd);
    e->user = VERuser();
  } else {
    std::printf("SUBJECTS_DIR not defined\n");
  }
  char cwd[2000];
  if (getcwd(cwd, sizeof cwd)) {
    e->cwd = strcpyalloc(cwd);
  } else {
    std::printf("ERROR: getcwd returned no path");
    e->cwd = strcpyalloc("");
  }
  struct utsname un;
  if (uname(&un) == 0) {
    e->sysName = strcpyalloc(un.sysname);
    e->hostName = strcpyalloc(un.nodename);
    e->machine = strcpyalloc(un.machine);
  } else {
    e->sysName = strcpyalloc("");
    e->hostName = strcpyalloc("");
    e->machine = strcpyalloc("");
  }
  e->colorTable = CTABreadASCII(ctab.c_str());
  if (!e->colorTable) {
    std::printf("ERROR: reading %s\n", ctab.c_str());
    KQENVfree(&e);
    return nullptr;
  }
  e->timeStamp = VERcurTimeStamp();
  // 2 is the default; the variable may replace it with 1 or 2, and another value fails the whole
  // call.
  e->desiredBvecSpace = 2;
  if (const char *bv = std::getenv("KQ_DESIRED_BVEC_SPACE")) {
    int v = 0;
    if (std::sscanf(bv, "%d", &v) != 1 || (v != 1 && v != 2)) {
      std::printf("ERROR: KQ_DESIRED_BVEC_SPACE = %s, must be %d or %d\n", bv, 1, 2);
      KQENVfree(&e);
      return nullptr;
    }
    e->desiredBvecSpace = v;
  }
  return e;
}
