// Calls a Teem function that has no stub and reads a Teem variable directly:
// the on-demand libraries' build check must name both.
#include <teem/nrrd.h>

int fixtureUsesTeem(Nrrd *n) {
  return static_cast<int>(nrrdSpaceDimension(n->space)) + nrrdStateVerboseIO;
}
