/*
 * Fits a smooth curve through waypoints, samples it, and writes single voxels of a volume. A
 * caller constructs the spline, checks ok(), fills knots, runs Prepare, sizes its buffer with
 * CountSamples and calls Sample with the same step. Prepare turns the knots into chords and
 * tangents, from which Sample evaluates one cubic per segment. SetVoxelRounded shares no state
 * with the spline and takes a position in voxel coordinates.
 */
#include "path_spline.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

float **AllocIntRows(int rows, int cols) {
  if (rows <= 0 || cols <= 0) return nullptr;
  float **table = static_cast<float **>(std::malloc(sizeof(float *) * static_cast<size_t>(rows)));
  if (!table) return nullptr;
  for (int r = 0; r < rows; r++) {
    table[r] = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(cols)));
    if (!table[r]) {
      for (int i = 0; i < r; i++) std::free(table[i]);
      std::free(table);
      return nullptr;
    }
  }
  return table;
}

namespace {

void freeRows(float **table, int rows) {
  if (!table) return;
  for (int r = 0; r < rows; r++) std::free(table[r]);
  std::free(table);
}

float *allocRow(int n) {
  return n > 0 ? static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(n))) : nullptr;
}

// max(1e-8, v) taken in double and rounded to float.
float floored(float v) { return static_cast<float>(std::max(1e-8, static_cast<double>(v))); }

}  // namespace

PathSpline3D::PathSpline3D(int n, int dims) : nPoints(n), nDims(dims) {
  knots = AllocIntRows(nDims, nPoints);
  chords = AllocIntRows(nDims, nPoints);
  tangents = AllocIntRows(nDims, nPoints);
  endTangents = AllocIntRows(nDims, nPoints);
  ratios = allocRow(nPoints);
  lower = allocRow(nPoints);
  diag = allocRow(nPoints);
  upper = allocRow(nPoints);
}

PathSpline3D::~PathSpline3D() {
  freeRows(knots, nDims);
  freeRows(chords, nDims);
  freeRows(tangents, nDims);
  freeRows(endTangents, nDims);
  std::free(ratios);
  std::free(lower);
  std::free(diag);
  std::free(upper);
}

// A segment needs two points, and Prepare and Sample address components 0 to 2 by number, hence
// exactly three dimensions.
bool PathSpline3D::ok() const {
  return nPoints >= 2 && nDims == 3 && knots && chords && tangents && endTangents && ratios && lower && diag &&
         upper;
}

void PathSpline3D::Prepare() {
  const int n = nPoints;
  for (int k = 0; k < nDims; k++)
    for (int i = 1; i < n; i++) chords[k][i - 1] = knots[k][i] - knots[k][i - 1];
  std::vector<float> len(static_cast<size_t>(n - 1));
  for (int i = 0; i < n - 1; i++)
    len[i] = std::sqrt(chords[0][i] * chords[0][i] + chords[1][i] * chords[1][i] + chords[2][i] * chords[2][i]);
  float prev = len[0];
  for (int i = 0; i <= n - 3; i++) {
    // ratios[i] is the length of segment i over that of segment i + 1. Lengths 2, 1, 4 give ratios
    // 2 and 0.25, then the closing 1.
    const float L = floored(len[i + 1]);
    ratios[i] = prev / L;
    prev = L;
  }
  ratios[n - 2] = 1;

  // Tridiagonal system for the tangents. The end rows make the second derivative zero at the first
  // and last waypoint; the inner rows make it equal on both sides of their waypoint, measured over
  // chord length.
  diag[0] = 2;
  upper[0] = ratios[0];
  for (int i = 1; i <= n - 2; i++) {
    lower[i] = 1;
    diag[i] = 2 * ratios[i - 1] * (ratios[i - 1] + 1);
    upper[i] = ratios[i - 1] * ratios[i - 1] * ratios[i];
  }
  lower[n - 1] = 1;
  diag[n - 1] = 2 * ratios[n - 2];

  std::vector<float> x(static_cast<size_t>(n)), next(static_cast<size_t>(n));
  for (int k = 0; k < nDims; k++) {
    // The right side is built in the tangents storage and must stay intact until the last sweep
    // has read it.
    float *rhs = tangents[k];
    const float *c = chords[k];
    rhs[0] = 3 * c[0];
    for (int i = 1; i <= n - 2; i++) rhs[i] = 3 * (ratios[i - 1] * ratios[i - 1] * c[i] + c[i - 1]);
    rhs[n - 1] = 3 * c[n - 2];
    for (int i = 0; i < n; i++) x[i] = rhs[i] / diag[i];
    // Each sweep computes next from the previous x alone. For two points with chord 3, x starts at
    // 4.5 and goes 2.25, 3.375 and so on towards 3.
    for (int sweep = 0; sweep < 10; sweep++) {
      next[0] = (rhs[0] - upper[0] * x[1]) / floored(diag[0]);
      for (int i = 1; i <= n - 2; i++)
        next[i] = (rhs[i] - lower[i] * x[i - 1] - upper[i] * x[i + 1]) / floored(diag[i]);
      next[n - 1] = (rhs[n - 1] - lower[n - 1] * x[n - 2]) / floored(diag[n - 1]);
      x.swap(next);
    }
    for (int i = 0; i < n; i++) rhs[i] = x[i];
  }
  // Rescales the tangent at waypoint i from the parameter of segment i to that of segment i - 1:
  // if the earlier segment is twice as long, its end tangent is twice as large.
  for (int k = 0; k < nDims; k++)
    for (int i = 1; i < n; i++) endTangents[k][i - 1] = ratios[i - 1] * tangents[k][i];
}

// The parameter steps of segment j: its largest chord component over the
// step, truncated, at least 1; -1 when that is no finite number an int holds
// (a non-finite chord, or one too long for the step).
long PathSpline3D::segmentSteps(int j, float step) const {
  const double m = std::max({std::fabs(chords[0][j]), std::fabs(chords[1][j]), std::fabs(chords[2][j])}) /
                   static_cast<double>(step);
  // The negated comparison also catches an m that is NaN.
  if (!(m < static_cast<double>(INT_MAX))) return -1;
  const long steps = static_cast<long>(m);
  return steps == 0 ? 1 : steps;
}

long PathSpline3D::CountSamples(float step) const {
  long total = 0;
  for (int j = 0; j < nPoints - 1; j++) {
    const long m = segmentSteps(j, step);
    if (m < 0) return -1;
    // Segments of 3 and 1 steps count as 6, though Sample writes 5 when it recognises the shared
    // waypoint as a repeat.
    total += m + 1;
    if (total > INT_MAX) return -1;
  }
  return total;
}

int PathSpline3D::Sample(float *out, float step) const {
  int c = 0;
  for (int j = 0; j < nPoints - 1; j++) {
    float P[3], D[3], T[3], E[3];
    for (int k = 0; k < 3; k++) {
      P[k] = knots[k][j];
      D[k] = chords[k][j];
      T[k] = tangents[k][j];
      E[k] = endTangents[k][j];
    }
    const long m = segmentSteps(j, step);
    if (m < 0) continue;
    // Float rounding can leave the previous segment's last sample slightly off this waypoint; the
    // point is then written again, which CountSamples has allowed for.
    bool repeat = c > 0;
    for (int k = 0; k < 3 && repeat; k++)
      if (!(std::fabs(P[k] - out[3 * (c - 1) + k]) < 1e-8f)) repeat = false;
    if (!repeat) {
      for (int k = 0; k < 3; k++) out[3 * c + k] = P[k];
      c++;
    }
    const float inv = 1.0f / static_cast<float>(m);
    for (long s = 1; s <= m; s++) {
      const float u = static_cast<float>(s) * inv;
      // Hermite weights of the chord, start tangent and end tangent. At u = 0.5 they are 0.5,
      // 0.125 and -0.125; at u = 1 they are 1, 0 and 0, which lands on the next waypoint.
      const float V = (3 - 2 * u) * u * u, W = u * (u - 1) * (u - 1), X = u * u * (u - 1);
      for (int k = 0; k < 3; k++) out[3 * c + k] = P[k] + V * D[k] + W * T[k] + X * E[k];
      c++;
    }
  }
  return c;
}

int SetVoxelRounded(MRI *mri, double x, double y, double z, double value) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(value)) return 0;
  const double cx = std::rint(x), cy = std::rint(y), cz = std::rint(z);
  // Tested as doubles, since converting one outside the int range is undefined. With width 256, x
  // = -0.4 rounds to 0 and is accepted, while 255.6 rounds to 256 and is refused.
  if (cx < 0 || cy < 0 || cz < 0 || cx >= mri->width || cy >= mri->height || cz >= mri->depth) return 0;
  unsigned char *p = kq::detail::mriVoxel(mri, static_cast<int>(cx), static_cast<int>(cy), static_cast<int>(cz), 0);
  // Label values are whole numbers an int holds; narrower types keep their
  // low bits.
  const int64_t v = static_cast<int64_t>(std::max(-9.2e18, std::min(9.2e18, value)));
  // v was clamped inside the 64-bit range so that its conversion is defined; 300 becomes 44 in a
  // uchar. Float voxels take value itself, fraction included.
  switch (mri->type) {
    case MRI_UCHAR: *p = static_cast<unsigned char>(v & 0xFF); break;
    case MRI_INT: *reinterpret_cast<int32_t *>(p) = static_cast<int32_t>(v); break;
    case MRI_INT64: *reinterpret_cast<int64_t *>(p) = v; break;
    case MRI_FLOAT: *reinterpret_cast<float *>(p) = static_cast<float>(value); break;
    case MRI_INT16: *reinterpret_cast<int16_t *>(p) = static_cast<int16_t>(v); break;
    case MRI_UINT16: *reinterpret_cast<uint16_t *>(p) = static_cast<uint16_t>(v); break;
    default: return 0;
  }
  return 1;
}
