// The converter's result record: the last volume a conversion stored, for the
// adapter's caller to take over.
#pragma once

#include <cstddef>

#include "dcm_data.h"

struct MRIKQSTRUCT {
  nifti_1_header header; // vox_offset 352
  size_t imageBytes;     // bytes of image as the header describes it
  unsigned char *image;  // voxels, owned by whoever takes them
  TDICOMdata dicomData;  // header record of the series' first file
  TDTI *bTable;          // b-value and direction per volume, or null
  int bTableCount;       // entries in bTable
};

// Address of the one global record.
MRIKQSTRUCT *nii_getMrikqStruct();
// Releases the image and the b-table and nulls both pointers (safe to repeat).
void nii_clrMrikqStruct();
