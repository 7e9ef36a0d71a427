#include "kqinit.h"

#include <omp.h>

#include <clocale>
#include <cstdlib>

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

int KQinit() {
  setLocale();
  // OMP_NUM_THREADS, when set, is read by the runtime itself.
  if (!std::getenv("OMP_NUM_THREADS"))
    omp_set_num_threads(1);
  return 0;
}
