// Start-up on a system without any of the numeric locales: this program's
// own setlocale refuses every locale name (and is the one the library's
// start-up code binds to, being defined in the executable).
#include <cstdio>

#include "diag.h"
#include "kqinit.h"

extern "C" char *setlocale(int, const char *name) {
  static char current[] = "C";
  return name ? nullptr : current;
}

int main() {
  KQinit();
  DiagInit(nullptr, nullptr, nullptr);
  printf("done\n");
  return 0;
}
