// Varian volumes: a text header (".spr", beside the data file) and a data
// file of raw big-endian voxels (".sdt"). Read only.
#pragma once

#include "mri.h"

// A new volume from the data file fname and its header (fname with the
// extension replaced by "spr"); read_volume 0 gives the header only. Null
// after ErrorPrintf: -3 for a dimension count other than 3 or 4, several
// frames or complex data; -5 for a missing header or data file, 'dim'
// before 'numDim', an unknown data type or orientation, a missing data type
// or dimension, or a data file too short for the dimensions.
MRI *sdtRead(const char *fname, int read_volume);
