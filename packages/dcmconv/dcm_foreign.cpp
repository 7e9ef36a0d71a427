// No foreign format reader is built into the converter yet: every file is
// reported as not converted, so the folder search goes on with DICOM only.
#include "dcm_foreign.h"

int convert_foreign(const char *fn, TDCMopts opts) {
  (void)fn;
  (void)opts;
  return 1;
}
