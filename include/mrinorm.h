// Spreading values known at a few control voxels over a whole volume: the
// Voronoi fill (each voxel takes the mean of the nearest layer of valued
// voxels) and the soap-bubble relaxation (non-control voxels relax toward the
// mean of their neighbourhood while the control voxels stay fixed).
#pragma once

#include "mri.h"

// Fills frame 0 of dst (a clone of src when null; may be src) from the
// control voxels of src: a control voxel (ctrl value with a non-zero low
// byte) keeps its source value, every other voxel gets, layer by layer
// outward from the voxels whose ctrl value is 1, the mean of its already
// valued 3x3x3 neighbours (byte volumes truncate the mean, short volumes
// round it). ctrl must be MRI_UCHAR or MRI_INT; its voxels of value 2 become
// 0. Returns dst; null (reported) for a source type other than MRI_UCHAR,
// MRI_INT16 and MRI_FLOAT, or a ctrl or dst whose grid differs from src's.
// A dst of another type than src, or a ctrl of another type than the two,
// ends the process (ERROR_NOT_SUPPORTED).
MRI *MRIbuildVoronoiDiagram(MRI *src, MRI *ctrl, MRI *dst);

// Relaxes dst (a copy of src when null; may be src), every frame of src: each
// voxel whose ctrl value is not exactly 1 takes the mean of its 3x3x3
// neighbourhood, niter times. MRI_FLOAT volumes are first seeded from the
// control voxels nearby, work in the region around the control voxels
// (growing by one voxel per iteration) and stop early once the largest change
// of an iteration is below max_change; a negative niter only seeds. niter 0
// only copies src into dst. Returns dst; null (reported) for a null input or
// a ctrl or dst whose grid differs from src's. A MRI_FLOAT source with a ctrl
// that is not MRI_UCHAR ends the process (ERROR_NOT_SUPPORTED). The result
// does not depend on the thread count.
MRI *MRIsoapBubble(MRI *src, MRI *ctrl, MRI *dst, int niter, float max_change);
