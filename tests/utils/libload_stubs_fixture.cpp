// An object for the stub maker's tests: calls a Teem function, and with
// KQ_FIXTURE_DIRECT_DATA reads a Teem variable directly.
#include <teem/nrrd.h>

int fixtureUsesTeem(Nrrd *n) {
#ifdef KQ_FIXTURE_DIRECT_DATA
  return static_cast<int>(nrrdSpaceDimension(n->space)) + nrrdStateVerboseIO;
#else
  return static_cast<int>(nrrdSpaceDimension(n->space));
#endif
}
