// Calls nothing of the library: shows that linking it is enough for the
// thread ceiling to hold.
#include <omp.h>

#include <cstdio>

int main() {
  printf("%d\n", omp_get_max_threads());
  return 0;
}
