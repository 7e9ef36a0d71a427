// The converter's result record: see dcm_result.h.
#include "dcm_result.h"

#include <cstdlib>

namespace {
// Static storage starts zeroed, so an early clear frees only nulls.
MRIKQSTRUCT mrikqStruct;
}

MRIKQSTRUCT *nii_getMrikqStruct() { return &mrikqStruct; }

void nii_clrMrikqStruct() {
  // Needs malloc memory; whoever keeps a buffer must null its pointer here first.
  free(mrikqStruct.image);
  mrikqStruct.image = nullptr;
  free(mrikqStruct.bTable);
  mrikqStruct.bTable = nullptr;
}
