// A cubic Hermite path through waypoints with chord-length ratios, sampled
// at a fixed step, and the voxel writer that draws it into a volume.
#pragma once

#include "mri.h"

// A table of rows pointers to uninitialised arrays of cols floats; null
// (nothing left allocated) when any allocation fails.
float **AllocIntRows(int rows, int cols);

class PathSpline3D {
 public:
  // Allocates room for nPoints points of nDims components; ok() says
  // whether it succeeded. knots[k][i] is component k of point i.
  explicit PathSpline3D(int nPoints, int nDims = 3);
  ~PathSpline3D();
  PathSpline3D(const PathSpline3D &) = delete;
  PathSpline3D &operator=(const PathSpline3D &) = delete;

  bool ok() const;
  // Chords, chord-length ratios, the tangent system solved by ten Jacobi
  // sweeps, and the end tangents, from knots.
  void Prepare();
  // An upper bound of the samples Sample writes for this step; -1 when it
  // does not fit an int.
  long CountSamples(float step) const;
  // Writes the samples (nDims floats each) into out and returns their
  // number: each segment in m steps of its parameter, m its largest chord
  // component over step (at least 1), its start point left out when it
  // repeats the last sample.
  int Sample(float *out, float step) const;

  float **knots = nullptr;
  float **chords = nullptr;
  float **tangents = nullptr;
  float **endTangents = nullptr;
  float *ratios = nullptr;
  float *lower = nullptr;
  float *diag = nullptr;
  float *upper = nullptr;
  int nPoints;
  int nDims;

 private:
  long segmentSteps(int j, float step) const;
};

// Writes value into frame 0 at the voxel nearest (x, y, z) (rint), in the
// width of the volume's type (the low 8 bits for uchar); types without a
// plain integer or float voxel are left alone, and so is a position that is
// not finite or lies outside the grid. Returns 1 when a voxel was written.
int SetVoxelRounded(MRI *mri, double x, double y, double z, double value);
