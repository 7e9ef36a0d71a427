// Reorientation of an image to the voxel order nearest to RAS: voxel axes
// permuted and reversed in place, volume by volume, and the header rewritten
// so that every voxel keeps its position in space.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dcm_math.h"

// Reorients img (changed in place) and hdr; returns img. Nothing happens for
// a missing dimension, no usable sform or qform, a canonical sform, a
// degenerate matrix, RGB24 data or an orientation that needs no change (an
// sform is built from the qform when only the latter is set).
unsigned char *nii_setOrtho(unsigned char *img, nifti_1_header *h);

// Matrix of the sform rows, last row (0, 0, 0, 1).
mat44 sFormMat(nifti_1_header *h);
// Rows 0-2 of m into srow_x, srow_y, srow_z (codes untouched).
void mat2sForm(nifti_1_header *h, mat44 m);
// m as the upper 3x3, v as the translation.
mat44 setMat44Vec(mat33 m33, vec3 Translations);
// Positive diagonal and zero off-diagonal in the upper 3x3.
bool isMat44Canonical(mat44 R);
mat33 matMul33(mat33 a, mat33 b);
// r[i][j] = a[i][j] * b[j][i].
mat33 matDotMul33(mat33 a, mat33 b);
// Sum of matDotMul33(a, b) (the trace of a times b).
float getOrthoResidual(mat33 m1, mat33 m2);
// Orientation code of a signed permutation matrix: code[j] = +-(row + 1) of
// the non-zero entry of column j (0 for an all-zero column).
vec3i setOrientVec(mat33 m);
// Millimetre position of voxel v.
vec3 xyz2mm(mat44 R, vec3 v);
float getDistance(vec3 v, vec3 min);
// n byte offsets start + k * stride (start 0 for positive strides, else
// (1 - n) * stride); caller frees. Null when memory runs out.
int64_t *orthoOffsetArray(int dim, int stepBytesPerVox);
// Permutes every volume in place; false (img unchanged) when no scratch
// memory is available.
bool reOrientImg(unsigned char *img, vec3i outDim, vec3i outInc, int bytePerVox, int nvol);
// Permutes the image and rewrites the header for orientation code
// orientVec (signed permutation orient, new origin minMM).
unsigned char *reOrient(unsigned char *img, nifti_1_header *h, vec3i orientVec, mat33 orient,
                        vec3 minMM);
// The corner voxel nearest the spatial minimum: its position, and its flip
// signs in flip.
vec3 minCornerFlip(nifti_1_header *h, vec3i *flip);
// The signed permutation closest to R's axes (first of equal scores; a zero
// matrix when none scores above 0).
mat33 getBestOrient(mat44 R, vec3i flip);
