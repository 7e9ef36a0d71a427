#include "kqinit.h"

#include <omp.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "log.h"

// Only the numeric category is set: collation, time and message formats
// stay as the user chose them.
static void setLocale() {
  if (std::getenv("KQ_DISABLE_LANG"))
    return;
  static const char *const names[] = {"en_US", "en_US.utf8", "en_US.UTF-8", "C.UTF-8"};
  for (const char *name : names)
    if (std::setlocale(LC_NUMERIC, name))
      return;
  kq::warning() << "Please install the en_US locale for numeric consistency";
}

// Runs where new has found no memory, so it allocates nothing itself:
// stderr is unbuffered. exit() as in ErrorExit, so that the temporary
// files of half-written outputs go with the process.
[[noreturn]] static void outOfMemory() {
  std::fputs("error: out of memory\n", stderr);
  std::exit(ERROR_OUT_OF_MEMORY);
}

int KQinit() {
  std::set_new_handler(outOfMemory);
  setLocale();
  // OMP_NUM_THREADS, when set, is read by the runtime itself.
  if (!std::getenv("OMP_NUM_THREADS"))
    omp_set_num_threads(1);
  return 0;
}
