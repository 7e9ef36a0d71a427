// The environment record: what a program knows about its installation and
// its run (toolset home, subjects directory, user, time, host, the default
// colour lookup table and the wanted b-vector space).
#pragma once

struct COLOR_TABLE;

// Every text is a separate heap copy owned by the record.
struct KQENV {
  char *home;              // KORTIQ_HOME
  char *subjectsDir;       // SUBJECTS_DIR, null when unset
  char *user;              // effective user; null when SUBJECTS_DIR is unset
  char *timeStamp;         // UTC time stamp of the build of the record
  char *cwd;               // working directory (empty when unreadable)
  char *hostName;          // uname node name
  char *sysName;           // uname system name
  char *machine;           // uname machine name
  COLOR_TABLE *colorTable; // "<home>/KortiqColorLUT.txt", owned
  int desiredBvecSpace;    // 1 scanner, 2 voxel (KQ_DESIRED_BVEC_SPACE)
};

// A new record built from the environment and the system, or null after a
// line on stdout: KORTIQ_HOME unset or too long for a file name, the default
// colour table unreadable, KQ_DESIRED_BVEC_SPACE other than 1 or 2. A
// missing SUBJECTS_DIR is only reported.
KQENV *KQENVgetenv();
// Frees the record (not null) with everything it owns and nulls *pkqenv; 0.
int KQENVfree(KQENV **pkqenv);
