// B-spline interpolation of a volume: coefficients of degree 2 to 9 built
// once by separable recursive prefiltering (mirror-symmetric boundaries),
// then sampled at fractional voxel positions any number of times.
#pragma once

#include "mri.h"

struct MRI_BSPLINE {
  int degree;  // 2..9; -1 until coefficients are computed
  MRI *coeff;  // MRI_FLOAT, the source's grid, frames, header and outside_value
  int srctype; // voxel type of the source; -1 until computed
  // 1 when some source voxel is negative; while 0, samples are clamped to
  // be at least 0.
  int allow_negative;
};

// A new record with a zeroed MRI_FLOAT coefficient volume of that size,
// degree and srctype -1. Exhausted memory ends the process through
// ErrorExit(ERROR_OUT_OF_MEMORY).
MRI_BSPLINE *MRIallocBSpline(int width, int height, int depth, int nframes);

// Frees the coefficients and the record and nulls *pbspline; 0, or -4
// (reported) when *pbspline is null.
int MRIfreeBSpline(MRI_BSPLINE **pbspline);

// Computes the coefficients of every frame of src at the given degree into
// bspline (a new record when null) and returns it. A degree outside 2..9, a
// coefficient volume that is not MRI_FLOAT or not of src's grid and frame
// count, or a failed line buffer print a message on stdout and end the
// process with status 1.
MRI_BSPLINE *MRItoBSpline(const MRI *src, MRI_BSPLINE *bspline, int degree);

// The spline's value at the fractional voxel position (column, row, slice;
// 0-based) in one frame, through val. A bad frame or a position more than
// half a voxel outside the grid gives the coefficients' outside_value.
// Keeps no state: may run concurrently on one record. Always 0.
int MRIsampleBSpline(const MRI_BSPLINE *bspline, double x, double y, double z, int frame,
                     double *val);
