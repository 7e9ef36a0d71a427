// The search that moves each vertex of a cortical surface to a tissue border
// seen along its normal: sample table, per-vertex intensity profiles,
// Gaussian smoothing kernels at four scales, the inward and outward walks
// that bracket the border and the strongest gradient maximum inside the
// bracket.
#pragma once

#include <vector>

#include "matrix.h"
#include "mri.h"
#include "mriBSpline.h"
#include "mrisurf_base.h"
#include "mrisurf_mri.h"

// Per-call working profiles of GetVertexTarget; one per thread in the vertex
// loop so no matrix is allocated per vertex.
struct SurfPlaceScratch {
  MATRIX *ip = nullptr;   // raw profile
  MATRIX *ok = nullptr;   // 1 where the sample was taken
  MATRIX *g = nullptr;    // gradient of the smoothed profile
  MATRIX *p = nullptr;    // smoothed profile
  std::vector<int> peaks; // local gradient maxima inside the bracket
  std::vector<float> c, r, s;  // voxel position of each sample
  std::vector<int> idx;        // the samples taken, in order
  std::vector<double> value;   // their values
  explicit SurfPlaceScratch(int n);
  ~SurfPlaceScratch();
  SurfPlaceScratch(const SurfPlaceScratch &) = delete;
  SurfPlaceScratch &operator=(const SurfPlaceScratch &) = delete;
};

// A smoothing kernel (an n x n matrix) as blocks of sixteen rows over the
// union of their nonzero bands: apply() gives the product with a finite
// column x (x[1..n]) into p[1..n] with the double accumulation of
// MatrixMultiplyD, bit for bit.
class SurfPlaceKernel {
 public:
  explicit SurfPlaceKernel(const MATRIX *m);
  void apply(const float *x, float *p) const;

 private:
  int n;
  std::vector<double> coef_;  // per block, per band column, its sixteen rows
  std::vector<size_t> offset_;
  std::vector<int> lo_, hi_;
};

class SURFPLACE {
 public:
  MRI *vol = nullptr;         // intensity volume that is sampled
  MRI *seg = nullptr;         // segmentation whose other-hemisphere labels forbid samples
  MRIS *surf = nullptr;       // surface whose vertices are searched
  // The three profile volumes are made by alloc() only while keepProfiles
  // holds (the program keeps them only for its dumps); without them the
  // search runs the same.
  bool keepProfiles = true;
  MRI *proj = nullptr;        // raw profiles: vertex vno is column vno, sample i frame i
  MRI *projsm = nullptr;      // smoothed profiles of the scale used
  MRI *projsmgrad = nullptr;  // gradients of the scale used
  MRI *mask = nullptr;        // samples where it is below 0.5 are skipped
  double MinSampleDist = -4, MaxSampleDist = 6, DeltaSampleDist = 0.1;  // mm
  double *SampleDist = nullptr;
  int nSampleDist = 0;
  int ZeroSample = 0;  // index of the sample nearest distance 0
  double MinSearchDist = -3, MaxSearchDist = 6;  // mm
  int interptype = 1;       // interpolation code (1 trilinear)
  int sincHalfWidth = 5;    // half-width of the sinc window (code 2), voxels
  double ContrastSign = -1; // -1: intensity falling outward gives a positive gradient
  double sigma = 0.2;       // smallest smoothing scale, mm
  double *sigmas = nullptr;
  int nsigmas = 0;
  MATRIX **kernels = nullptr;  // one nSampleDist x nSampleDist smoothing matrix per scale
  double InwardThresh = 0, OutwardThresh = 0;
  MRIS_SurfRAS2VoxelMap *ras2vox = nullptr;
  AutoDetGWStats adgws;
  // Cubic B-spline coefficients of vol, made by alloc() for interpolation
  // code 5, so "cubic" really samples a cubic spline.
  MRI_BSPLINE *bspline = nullptr;

  // Samples per profile the search takes: fifty times the default 101. The
  // kernels grow with the square of the count (four of 5000 x 5000 take
  // 1.2 GB) and the time per vertex faster still.
  static constexpr int kMaxSamples = 5000;
  // 0 when the distances give a table; 1 when the step is not positive or
  // the maximum lies below the minimum; 2 when it would hold more than
  // kMaxSamples samples.
  static int CheckSampleDist(double min, double max, double delta);
  // Builds the sample-distance table from the three distances (resetting
  // MaxSampleDist to the last sample). 0, or -4 (reported) when
  // CheckSampleDist refuses them.
  int InitSampleDist();
  // Profile volumes, map, original positions and kernels; needs vol, surf
  // and the table. 0, or -4 (reported) when one is missing.
  int alloc();
  // Searches vertex vno: 1 when it is ripped, else 0.
  int GetVertexTarget(int vno);
  // The same with caller-owned profiles of nSampleDist rows.
  int GetVertexTarget(int vno, SurfPlaceScratch &scratch);
  // Runs GetVertexTarget over every vertex in one parallel region, in the
  // order of SpatialOrder (in number order while the profile volumes are
  // kept); each search writes only its own vertex, so the result does not
  // depend on the order or the thread count.
  void RunVertexLoop();
  // The vertex numbers ordered by the Morton code of the voxel under each
  // vertex (ties by number): nearby vertices sample the same voxel rows.
  std::vector<int> SpatialOrder() const;

 private:
  // The kernels in the blocked form that smoothing runs on.
  std::vector<SurfPlaceKernel> blocks;
  void smooth(int k, const MATRIX *ip, bool finite, MATRIX *p) const;
  // One sample by the interpolation chosen (the float trilinear road takes
  // whole profiles through SurfPlaceFloatTrilinearAt instead).
  double sample(double c, double r, double s) const;
  bool sampleForbidden(double c, double r, double s) const;
  // The samples of a profile whose positions (scratch c, r, s) are not
  // forbidden, into scratch idx in order; returns how many.
  int allowedSamples(SurfPlaceScratch &w) const;
  // True when profiles are sampled by SurfPlaceFloatTrilinearAt.
  bool floatTrilinear_ = false;
};

// The local maxima of the gradient profile g (an n x 1 matrix) inside the
// bracket [nI, nO], 1 <= nI and nO <= n - 2: a sample, or a run of equal
// samples lying inside the bracket, whose neighbours on both sides are
// strictly smaller. A run counts once, at its middle sample (the lower of
// the two middles of an even run). Their indices go into peaks (room for
// nO - nI + 1) in increasing order; returns how many there are.
int GradientPeaks(const MATRIX *g, int nI, int nO, int *peaks);

// MRIsampleVolume's value of a float volume at a position inside it (0 <=
// c <= width - 1, likewise r and s), computed as it computes it (the nearest
// voxel at whole positions, else the eight weighted neighbours in the same
// order), without its type dispatch and bounds checks.
double SurfPlaceFloatTrilinear(const MRI *vol, double c, double r, double s);

// SurfPlaceFloatTrilinear at the m positions (c[i], r[i], s[i]) for i =
// idx[0..m), into out[0..m), bit for bit.
void SurfPlaceFloatTrilinearAt(const MRI *vol, const float *c, const float *r, const float *s, const int *idx,
                               int m, double *out);

// The voxel positions of the n samples of vertex v at distances t along its
// normal (position + normal x t), as SurfPlaceToVoxel gives them, into c,
// r and s.
void SurfPlaceProfileVoxels(const MRIS_SurfRAS2VoxelMap *map, const vertex_type_ &v, const double *t, int n,
                            float *c, float *r, float *s);

// Surface RAS to voxel coordinates through the map's matrix, with the
// single-precision arithmetic of MRIS_useRAS2VoxelMap, on the caller's
// stack (the map's per-thread scratch is not touched).
void SurfPlaceToVoxel(const MRIS_SurfRAS2VoxelMap *map, double x, double y, double z, double *c,
                      double *r, double *s);

// A target distance and its vertex, sorted by absolute distance.
struct FloatInt {
  float value;
  int index;
  // -1 when |b| > |a|, 1 when |b| < |a|, else 0 (qsort order).
  static int compare(const void *a, const void *b);
};

// Writes the npoints unripped vertices with the largest absolute `d` (their
// current positions, largest first) as a point-set file. 0, or 1 (reported)
// when the file cannot be written.
int SavePointSet(const char *path, MRIS *mris, int npoints);
