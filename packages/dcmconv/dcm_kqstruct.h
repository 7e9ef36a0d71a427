// The converter's result for one series as the volume reader receives it:
// the NIfTI-1 header and voxels in memory, the first file's DICOM record and
// the diffusion table.
#pragma once

#include <nifti1.h>

#include "dcm_data.h"

struct MRIKQSTRUCT {
  // Host byte order, magic "n+1".
  nifti_1_header header;
  // Voxels in the header's datatype, the first row of the first slice of the
  // first frame first (C allocator).
  unsigned char *image;
  // The DICOM record of the series' first file.
  TDICOMdata dicomData;
  // bTableCount entries of (b-value, x, y, z) (C allocator); null when the
  // series has no diffusion table.
  TDTI *bTable;
  int bTableCount;
};
