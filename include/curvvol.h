// A surface's per-vertex curvature file seen as a one-row volume.
#pragma once

#include "mri.h"

// A new MRI_FLOAT volume of vertex-count x 1 x 1 voxels, voxel v the v-th
// value of the file (read_volume 0: the header only). Null without a message
// for a file without the curvature magic; null after "ERROR:
// MRISreadCurvAsMRI: %s, vals/vertex %d unsupported" on stdout for other
// than one value per vertex; null after ErrorPrintf(-5) for a vertex count
// the file cannot hold or values cut short.
MRI *MRISreadCurvAsMRI(const char *fname, int read_volume);
