// Calls nothing of the library: shows that linking it is enough for the
// thread ceiling to hold and the wait policy to be chosen.
//   ceiling_probe            the runtime's thread count
//   ceiling_probe waitvars   what main finds of the wait-policy variables
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

int main(int argc, char **argv) {
  if (argc > 1 && !std::strcmp(argv[1], "waitvars")) {
    for (const char *name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) {
      const char *v = std::getenv(name);
      printf("%s %s\n", name, v ? v : "unset");
    }
    return 0;
  }
  printf("%d\n", omp_get_max_threads());
  return 0;
}
