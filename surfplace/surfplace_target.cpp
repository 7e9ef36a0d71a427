#include "surfplace_target.h"

#include <omp.h>

#include <algorithm>
#include <parallel/algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numeric>
#include <cstdlib>
#include <vector>

#include "diag.h"
#include "fio.h"
#include "log.h"
#include "mrisurf_metricProperties.h"
#include "utils.h"

namespace {

float &at(MATRIX *m, int i) { return m->rptr[i + 1][1]; }

// Sample `frame` of vertex column `vno` in a float profile volume.
float &profileCell(MRI *m, int vno, int frame) {
  return *reinterpret_cast<float *>(kq::detail::mriVoxel(m, vno, 0, 0, frame));
}

void flushedPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void flushedPrintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

}  // namespace

SurfPlaceScratch::SurfPlaceScratch(int n)
    : ip(MatrixAlloc(n, 1, MATRIX_TYPE_REAL)),
      ok(MatrixAlloc(n, 1, MATRIX_TYPE_REAL)),
      g(MatrixAlloc(n, 1, MATRIX_TYPE_REAL)),
      p(MatrixAlloc(n, 1, MATRIX_TYPE_REAL)),
      peaks(static_cast<size_t>(std::max(n, 1))),
      c(static_cast<size_t>(std::max(n, 1))),
      r(static_cast<size_t>(std::max(n, 1))),
      s(static_cast<size_t>(std::max(n, 1))),
      idx(static_cast<size_t>(std::max(n, 1))),
      value(static_cast<size_t>(std::max(n, 1))) {
  if (!ip || !ok || !g || !p) ErrorExit(ERROR_OUT_OF_MEMORY, "SURFPLACE: no memory for %d samples\n", n);
}

SurfPlaceScratch::~SurfPlaceScratch() {
  MatrixFree(&ip);
  MatrixFree(&ok);
  MatrixFree(&g);
  MatrixFree(&p);
}

int SURFPLACE::CheckSampleDist(double min, double max, double delta) {
  if (!(delta > 0) || !(max >= min)) return 1;
  if (!(std::round((max - min) / delta) + 1 <= kMaxSamples)) return 2;
  return 0;
}

int SURFPLACE::InitSampleDist() {
  // Anything else would give a count that is not a positive int.
  if (CheckSampleDist(MinSampleDist, MaxSampleDist, DeltaSampleDist) != 0) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "ERROR: sample distances %g %g %g: the step must be above 0, the maximum at least the "
                "minimum and the count of samples at most %d\n",
                MinSampleDist, MaxSampleDist, DeltaSampleDist, kMaxSamples);
    return ERROR_BAD_ARGUMENT;
  }
  const int n = static_cast<int>(std::round((MaxSampleDist - MinSampleDist) / DeltaSampleDist)) + 1;
  nSampleDist = n;
  const double last = (n - 1) * DeltaSampleDist + MinSampleDist;
  if (last != MaxSampleDist) {
    printf("INFO: resetting MaxSampleDist from %g to %g\n", MaxSampleDist, last);
    MaxSampleDist = last;
  }
  std::free(SampleDist);
  SampleDist = static_cast<double *>(std::calloc(n, sizeof(double)));
  if (!SampleDist) ErrorExit(ERROR_OUT_OF_MEMORY, "SURFPLACE: no memory for %d sample distances\n", n);
  double best = 1e11;
  ZeroSample = 0;
  for (int i = 0; i < n; i++) {
    SampleDist[i] = i * DeltaSampleDist + MinSampleDist;
    if (std::fabs(SampleDist[i]) < best) {
      best = std::fabs(SampleDist[i]);
      ZeroSample = i;
    }
  }
  printf("%d %g %g %g %g %d\n", n, MinSampleDist, MaxSampleDist, DeltaSampleDist, best, ZeroSample);
  return 0;
}

int SURFPLACE::alloc() {
  if (!vol || !surf || !SampleDist || nSampleDist < 1) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "SURFPLACE::alloc: volume, surface and sample table are needed\n");
    return ERROR_BAD_ARGUMENT;
  }
  MRI **profiles[3] = {&proj, &projsm, &projsmgrad};
  for (MRI **m : profiles) {
    if (!keepProfiles) break;
    *m = MRIallocSequence(surf->nvertices, 1, 1, MRI_FLOAT, nSampleDist);
    if (!*m) ErrorExit(ERROR_OUT_OF_MEMORY, "SURFPLACE::alloc: no memory for the profiles\n");
    MRIcopyHeader(vol, *m);
    MRIcopyPulseParameters(vol, *m);
  }
  ras2vox = MRIS_makeRAS2VoxelMap(vol, surf);
  MRISsaveVertexPositions(surf, ORIGINAL_VERTICES);

  nsigmas = 4;
  sigmas = static_cast<double *>(std::calloc(nsigmas, sizeof(double)));
  kernels = static_cast<MATRIX **>(std::calloc(nsigmas, sizeof(MATRIX *)));
  if (!sigmas || !kernels) ErrorExit(ERROR_OUT_OF_MEMORY, "SURFPLACE::alloc: no memory for kernels\n");
  for (int k = 0; k < nsigmas; k++) {
    sigmas[k] = k == 0 ? sigma : 2 * sigmas[k - 1];
    MATRIX *m = GaussianMatrix(nSampleDist, static_cast<float>(sigmas[k] / DeltaSampleDist), 0, nullptr);
    if (!m) ErrorExit(ERROR_OUT_OF_MEMORY, "SURFPLACE::alloc: no memory for kernels\n");
    // Each row renormalised to sum 1: the truncated rows near both ends of a
    // profile then do not darken it.
    for (int r = 1; r <= m->rows; r++) {
      double sum = 0;
      for (int c = 1; c <= m->cols; c++) sum += m->rptr[r][c];
      for (int c = 1; c <= m->cols; c++) m->rptr[r][c] = static_cast<float>(m->rptr[r][c] / sum);
    }
    kernels[k] = m;
    blocks.emplace_back(m);
  }
  if (interptype == INTERP_CUBIC_BSPLINE) bspline = MRItoBSpline(vol, nullptr, 3);
  floatTrilinear_ = !bspline && interptype == INTERP_TRILINEAR && vol->type == MRI_FLOAT && vol->rows;
  return 0;
}

// p = kernels[k] x ip with the double accumulation of MatrixMultiplyD; a
// non-finite profile takes the full product (its zeros times infinity are
// not zero).
void SURFPLACE::smooth(int k, const MATRIX *ip, bool finite, MATRIX *p) const {
  if (!finite) {
    MatrixMultiplyD(kernels[k], ip, p);
    return;
  }
  // Column matrices: row c of ip is x[c].
  blocks[static_cast<size_t>(k)].apply(&ip->rptr[1][1] - 1, &p->rptr[1][1] - 1);
}

namespace {

typedef double v4d __attribute__((vector_size(32)));
// Loads and stores of four doubles at any double-aligned address.
typedef double v4du __attribute__((vector_size(32), aligned(8)));

// Rows per block of a kernel: four accumulators of four rows keep the
// additions of one column from waiting on each other.
constexpr int kBlockRows = 16;

}  // namespace

SurfPlaceKernel::SurfPlaceKernel(const MATRIX *m) : n(m->rows) {
  for (int r0 = 1; r0 <= n; r0 += kBlockRows) {
    int lo = m->cols + 1, hi = 0;
    for (int r = r0; r < r0 + kBlockRows && r <= n; r++) {
      int first = 1, last = m->cols;
      while (first <= m->cols && m->rptr[r][first] == 0) first++;
      while (last >= first && m->rptr[r][last] == 0) last--;
      if (first <= last) {
        lo = std::min(lo, first);
        hi = std::max(hi, last);
      }
    }
    if (lo > hi) lo = hi = 1;  // rows of zeros: one column of zero products
    lo_.push_back(lo);
    hi_.push_back(hi);
    offset_.push_back(coef_.size());
    for (int c = lo; c <= hi; c++)
      for (int r = r0; r < r0 + kBlockRows; r++) coef_.push_back(r <= n ? double(m->rptr[r][c]) : 0.0);
  }
}

namespace {

// A block of rows at a time, one row per lane: each row's sum takes its
// products in column order, from the first column of the block's band on
// (the products outside a row's own band are exact zeros for a finite
// profile, and a sum of them stays +0), so every sum is the one a
// row-by-row loop makes. Multiplications and additions stay apart (no fused
// multiply-add).
__attribute__((target_clones("avx2", "default"), optimize("fp-contract=off"))) void kernelBlocks(
    const double *coef, const size_t *offset, const int *lo, const int *hi, int nblocks, int n, const float *x,
    float *p) {
  static_assert(kBlockRows == 16, "four accumulators of four rows");
  for (int b = 0; b < nblocks; b++) {
    v4d s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    const double *k = coef + offset[b];
    for (int c = lo[b]; c <= hi[b]; c++, k += kBlockRows) {
      const double xc = x[c];
      const v4d xv = {xc, xc, xc, xc};
      s0 += *reinterpret_cast<const v4du *>(k) * xv;
      s1 += *reinterpret_cast<const v4du *>(k + 4) * xv;
      s2 += *reinterpret_cast<const v4du *>(k + 8) * xv;
      s3 += *reinterpret_cast<const v4du *>(k + 12) * xv;
    }
    const double sums[kBlockRows] = {s0[0], s0[1], s0[2], s0[3], s1[0], s1[1], s1[2], s1[3],
                                     s2[0], s2[1], s2[2], s2[3], s3[0], s3[1], s3[2], s3[3]};
    const int r0 = kBlockRows * b + 1;
    for (int l = 0; l < kBlockRows && r0 + l <= n; l++) p[r0 + l] = static_cast<float>(sums[l]);
  }
}

}  // namespace

void SurfPlaceKernel::apply(const float *x, float *p) const {
  kernelBlocks(coef_.data(), offset_.data(), lo_.data(), hi_.data(), static_cast<int>(lo_.size()), n, x, p);
}

namespace {

inline bool integral(double c) { return std::fabs(std::trunc(c) - c) < 1.1920928955078125e-07; }

}  // namespace

double SurfPlaceFloatTrilinear(const MRI *vol, double x, double y, double z) {
  auto voxel = [vol](int c, int r, int s) {
    return static_cast<double>(reinterpret_cast<const float *>(vol->rows[s][r])[c]);
  };
  if (integral(x) && integral(y) && integral(z)) {
    auto idx = [](double c, int n) {
      const int i = nint(c);
      return i < 0 ? 0 : (i >= n ? n - 1 : i);
    };
    return voxel(idx(x, vol->width), idx(y, vol->height), idx(z, vol->depth));
  }
  const int xi0 = static_cast<int>(x), yi0 = static_cast<int>(y), zi0 = static_cast<int>(z);
  const int xi[2] = {xi0, std::min(xi0 + 1, vol->width - 1)}, yi[2] = {yi0, std::min(yi0 + 1, vol->height - 1)},
            zi[2] = {zi0, std::min(zi0 + 1, vol->depth - 1)};
  const double fx = x - xi0, fy = y - yi0, fz = z - zi0;
  const double xw[2] = {1.0 - fx, fx}, yw[2] = {1.0 - fy, fy}, zw[2] = {1.0 - fz, fz};
  double v = 0;
  for (int k = 0; k < 2; k++)
    for (int j = 0; j < 2; j++)
      for (int i = 0; i < 2; i++) v += xw[i] * yw[j] * zw[k] * voxel(xi[i], yi[j], zi[k]);
  return v;
}

void SurfPlaceToVoxel(const MRIS_SurfRAS2VoxelMap *map, double x, double y, double z, double *c, double *r,
                      double *s) {
  const MATRIX *m = map->surfaceRASToVoxel;
  const float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f};
  float out[3];
  for (int i = 0; i < 3; i++) {
    const float *a = m->rptr[i + 1];
    float sum = 0;
    for (int k = 0; k < 4; k++) sum += a[k + 1] * p[k];
    out[i] = sum;
  }
  *c = out[0];
  *r = out[1];
  *s = out[2];
}

namespace {

// One coordinate of every sample, the arithmetic of SurfPlaceToVoxel lane by
// lane (so the loop vectorises with the same roundings).
__attribute__((target_clones("avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic", "fp-contract=off"))) void
voxelCoordinate(const float a[4], const vertex_type_ &v, const double *t, int n, float *o) {
  const float a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  const double x = v.x, y = v.y, z = v.z, nx = v.nx, ny = v.ny, nz = v.nz;
  for (int j = 0; j < n; j++) {
    const float px = static_cast<float>(x + nx * t[j]), py = static_cast<float>(y + ny * t[j]),
                pz = static_cast<float>(z + nz * t[j]);
    float sum = 0;
    sum += a0 * px;
    sum += a1 * py;
    sum += a2 * pz;
    sum += a3 * 1.0f;
    o[j] = sum;
  }
}

}  // namespace

void SurfPlaceProfileVoxels(const MRIS_SurfRAS2VoxelMap *map, const vertex_type_ &v, const double *t, int n,
                            float *c, float *r, float *s) {
  const MATRIX *m = map->surfaceRASToVoxel;
  float *out[3] = {c, r, s};
  for (int i = 0; i < 3; i++) {
    const float a[4] = {m->rptr[i + 1][1], m->rptr[i + 1][2], m->rptr[i + 1][3], m->rptr[i + 1][4]};
    voxelCoordinate(a, v, t, n, out[i]);
  }
}

namespace {

// Four positions per pass, one per lane, each lane with the arithmetic of
// SurfPlaceFloatTrilinear; the voxel loads of the four are independent, so
// their cache misses overlap.
__attribute__((target_clones("avx2", "default"), optimize("fp-contract=off"))) void trilinearLanes(
    const MRI *vol, const float *cs, const float *rs, const float *ss, const int *idx, int m, double *out) {
  const bool flat = vol->contiguous;
  const float *base = static_cast<const float *>(vol->voxels);
  const int64_t rowStride = vol->row_stride, sliceStride = vol->slice_stride;
  auto row = [&](int z, int y) {
    return flat ? base + y * rowStride + z * sliceStride : reinterpret_cast<const float *>(vol->rows[z][y]);
  };
  for (int j0 = 0; j0 < m; j0 += 4) {
    double f[3][4], vox[8][4], nearest[4];
    bool whole[4];
    for (int l = 0; l < 4; l++) {
      const int i = idx[std::min(j0 + l, m - 1)];
      const double x = cs[i], y = rs[i], z = ss[i];
      whole[l] = integral(x) && integral(y) && integral(z);
      if (whole[l]) {
        nearest[l] = SurfPlaceFloatTrilinear(vol, x, y, z);
        for (int t = 0; t < 8; t++) vox[t][l] = 0;
        f[0][l] = f[1][l] = f[2][l] = 0;
        continue;
      }
      const int xi0 = static_cast<int>(x), yi0 = static_cast<int>(y), zi0 = static_cast<int>(z);
      const int xi1 = std::min(xi0 + 1, vol->width - 1), yi1 = std::min(yi0 + 1, vol->height - 1),
                zi1 = std::min(zi0 + 1, vol->depth - 1);
      f[0][l] = x - xi0;
      f[1][l] = y - yi0;
      f[2][l] = z - zi0;
      const float *r00 = row(zi0, yi0), *r01 = row(zi0, yi1), *r10 = row(zi1, yi0), *r11 = row(zi1, yi1);
      vox[0][l] = r00[xi0];
      vox[1][l] = r00[xi1];
      vox[2][l] = r01[xi0];
      vox[3][l] = r01[xi1];
      vox[4][l] = r10[xi0];
      vox[5][l] = r10[xi1];
      vox[6][l] = r11[xi0];
      vox[7][l] = r11[xi1];
    }
    const v4d one = {1, 1, 1, 1};
    const v4d fx = *reinterpret_cast<const v4du *>(f[0]), fy = *reinterpret_cast<const v4du *>(f[1]),
              fz = *reinterpret_cast<const v4du *>(f[2]);
    const v4d xw[2] = {one - fx, fx}, yw[2] = {one - fy, fy}, zw[2] = {one - fz, fz};
    v4d v = {0, 0, 0, 0};
    for (int k = 0; k < 2; k++)
      for (int jj = 0; jj < 2; jj++)
        for (int ii = 0; ii < 2; ii++) v += xw[ii] * yw[jj] * zw[k] * *reinterpret_cast<const v4du *>(vox[k * 4 + jj * 2 + ii]);
    for (int l = 0; l < 4 && j0 + l < m; l++) out[j0 + l] = whole[l] ? nearest[l] : v[l];
  }
}

}  // namespace

void SurfPlaceFloatTrilinearAt(const MRI *vol, const float *c, const float *r, const float *s, const int *idx,
                               int m, double *out) {
  if (m > 0) trilinearLanes(vol, c, r, s, idx, m, out);
}

double SURFPLACE::sample(double c, double r, double s) const {
  double value = 0;
  if (bspline)
    MRIsampleBSpline(bspline, c, r, s, 0, &value);
  else if (interptype == INTERP_SINC)
    MRIsincSampleVolume(vol, c, r, s, sincHalfWidth, &value);
  else
    MRIsampleVolumeType(vol, c, r, s, &value, interptype);
  return value;
}

bool SURFPLACE::sampleForbidden(double c, double r, double s) const {
  // MRIindexNotInVolume(vol, c, r, s) != 0, written out: only positions
  // inside the grid are sampled.
  if (!(c >= 0 && c <= vol->width - 1 && r >= 0 && r <= vol->height - 1 && s >= 0 && s <= vol->depth - 1))
    return true;
  if (mask && MRIgetVoxVal(mask, nint(c), nint(r), nint(s), 0) < 0.5) return true;
  if (seg) {
    const int label = static_cast<int>(MRIgetVoxVal(seg, nint(c), nint(r), nint(s), 0));
    if (MRISisOtherHemisphereLabel(surf->hemisphere, label)) return true;
  }
  return false;
}

int SURFPLACE::allowedSamples(SurfPlaceScratch &w) const {
  int m = 0;
  for (int i = 0; i < nSampleDist; i++)
    if (!sampleForbidden(w.c[i], w.r[i], w.s[i])) w.idx[static_cast<size_t>(m++)] = i;
  return m;
}

namespace {

// The samples inside the grid (sampleForbidden without mask or
// segmentation), listed without a branch per sample.
int insideSamples(const MRI *vol, int n, SurfPlaceScratch &w) {
  const double cmax = vol->width - 1, rmax = vol->height - 1, smax = vol->depth - 1;
  int m = 0;
  for (int i = 0; i < n; i++) {
    const double c = w.c[i], r = w.r[i], s = w.s[i];
    const bool inside = (c >= 0) & (c <= cmax) & (r >= 0) & (r <= rmax) & (s >= 0) & (s <= smax);
    w.idx[static_cast<size_t>(m)] = i;
    m += inside;
  }
  return m;
}

// g[i] = (p[i + 1] - p[i - 1]) * S / twoDelta for 1 <= i <= n - 2, the
// difference in float and the rest in double, as one sample at a time.
__attribute__((target_clones("avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic", "fp-contract=off"))) void
centralDifferences(const float *p, int n, double S, double twoDelta, float *g) {
  for (int i = 1; i < n - 1; i++) g[i] = static_cast<float>(static_cast<double>(p[i + 1] - p[i - 1]) * S / twoDelta);
}

}  // namespace

int SURFPLACE::GetVertexTarget(int vno) {
  SurfPlaceScratch scratch(nSampleDist);
  return GetVertexTarget(vno, scratch);
}

int SURFPLACE::GetVertexTarget(int vno, SurfPlaceScratch &w) {
  vertex_type_ &v = surf->vertices[vno];
  v.targetx = v.x;
  v.targety = v.y;
  v.targetz = v.z;
  v.d = 0;
  v.val = 0;
  v.marked = 0;
  if (v.ripflag) return 1;

  const int n = nSampleDist;
  const double delta = DeltaSampleDist, S = ContrastSign;
  const bool debug = vno == Gdiag_no;
  MatrixClear(w.ip);
  MatrixClear(w.ok);
  MatrixClear(w.g);

  // The voxel positions of the whole profile first, then the samples of the
  // allowed ones (all of them at once on the float trilinear road).
  SurfPlaceProfileVoxels(ras2vox, v, SampleDist, n, w.c.data(), w.r.data(), w.s.data());
  const int m = (mask || seg) ? allowedSamples(w) : insideSamples(vol, n, w);
  if (floatTrilinear_)
    SurfPlaceFloatTrilinearAt(vol, w.c.data(), w.r.data(), w.s.data(), w.idx.data(), m, w.value.data());
  else
    for (int j = 0; j < m; j++) {
      const int i = w.idx[j];
      w.value[j] = sample(w.c[i], w.r[i], w.s[i]);
    }
  bool finite = true;
  for (int j = 0; j < m; j++) {
    const int i = w.idx[j];
    const double value = w.value[j];
    at(w.ip, i) = static_cast<float>(value);
    finite = finite && std::isfinite(at(w.ip, i));
    if (proj) profileCell(proj, vno, i) = static_cast<float>(value);
    at(w.ok, i) = 1;
  }

  bool valid = false;
  int nI = 0, nO = 0, k = 0;
  double scale = 0;
  for (k = 0; k < nsigmas; k++) {
    scale = sigmas[k];
    smooth(k, w.ip, finite, w.p);
    if (n == 1) {
      at(w.g, 0) = 0;
    } else {
      at(w.g, 0) = static_cast<float>(static_cast<double>(at(w.p, 1) - at(w.p, 0)) * S / delta);
      centralDifferences(&w.p->rptr[1][1], n, S, 2 * delta, &w.g->rptr[1][1]);
      at(w.g, n - 1) = static_cast<float>(static_cast<double>(at(w.p, n - 1) - at(w.p, n - 2)) * S / delta);
    }
    if (debug && k == 0) MatrixWriteTxt("ipsmgrad.mtx", w.g);

    int i = ZeroSample;
    for (; i < n - 1; i++) {
      const double t = SampleDist[i];
      const float ipv = at(w.ip, i), gv = at(w.g, i);
      if (debug) flushedPrintf("%g %g %g\n", t, ipv, gv);
      int code = 0;
      if (t > MaxSearchDist) code = 1;
      else if (S < 0 && ipv < OutwardThresh) code = 2;
      else if (S > 0 && ipv > OutwardThresh) code = 3;
      else if (gv < 0) code = 4;
      else if (at(w.ok, i) == 0) code = 5;
      if (code) {
        v.marked3 = static_cast<int16_t>(code);
        if (debug)
          flushedPrintf("vno=%d s=%4.1f breaking outward loop code=%d, d=%g n=%d val=%g thresh=%g grad=%g\n",
                        vno, scale, code, t, i, ipv, OutwardThresh, gv);
        break;
      }
    }
    nO = i - 1;

    nI = 1;
    for (i = ZeroSample; i >= 1; i--) {
      const double t = SampleDist[i];
      const float ipv = at(w.ip, i), gv = at(w.g, i);
      int code = 0;
      if (t < MinSearchDist) code = 1;
      else if (S < 0 && ipv > InwardThresh) code = 2;
      else if (S > 0 && ipv < InwardThresh) code = 3;
      else if (gv < 0 || at(w.ok, i) == 0) code = 4;
      if (code) {
        v.undefval = code;
        nI = i + 1;
        if (debug)
          flushedPrintf("vno=%d s=%4.1f breaking inward loop code=%d, d=%g n=%d val=%g thresh=%g grad=%g\n",
                        vno, scale, code, t, i, ipv, InwardThresh, gv);
        break;
      }
    }
    if (nI < nO) {
      valid = true;
      break;
    }
    if (debug) flushedPrintf("vno=%d s=%4.1f could not find a valid bracket for this sigma, increasing\n", vno, scale);
  }

  if (projsm)
    for (int i = 0; i < n; i++) {
      profileCell(projsm, vno, i) = at(w.p, i);
      profileCell(projsmgrad, vno, i) = at(w.g, i);
    }
  if (debug) {
    printf("vno=%d ValidBracket=%d   %d %d  ", vno, valid ? 1 : 0, nI, nO);
    if (valid) printf("%g %g", SampleDist[nI], SampleDist[nO]);
    flushedPrintf("\n");
    MatrixWriteTxt("ip.dat", w.ip);
  }

  v.val2 = static_cast<float>(scale);
  if (!valid) {
    v.mean = -1;
    v.marked2 = 0;
  } else {
    // Trilinear sampling across a sharp border can give a flat-topped peak:
    // it counts once, at its middle.
    const int nlocal = GradientPeaks(w.g, nI, nO, w.peaks.data());
    int best = -1;
    float bestGrad = -1;
    for (int k = 0; k < nlocal; k++) {
      const int i = w.peaks[static_cast<size_t>(k)];
      const float gv = at(w.g, i);
      if (debug) flushedPrintf("vno=%d Found local peak at %d %g grad=%g\n", vno, i, SampleDist[i], gv);
      if (gv > bestGrad) {
        bestGrad = gv;
        best = i;
      }
    }
    v.marked2 = static_cast<int16_t>(nlocal);
    v.mean = bestGrad;
    if (best >= 0) {
      const double t = SampleDist[best];
      v.marked = 1;
      v.val = at(w.ip, best);
      v.d = static_cast<float>(t);
      v.targetx = static_cast<float>(v.x + v.nx * t);
      v.targety = static_cast<float>(v.y + v.ny * t);
      v.targetz = static_cast<float>(v.z + v.nz * t);
    } else if (debug) {
      flushedPrintf("vno=%d could not find a valid peak\n", vno);
    }
  }
  if (debug)
    flushedPrintf("vno=%d marked %d  d=%g sigma=%g val=%g grad=%g nlocal=%d nI=%d nO=%d\n", vno, v.marked, v.d,
                  v.val2, v.val, v.mean, v.marked2, nI, nO);
  return 0;
}

int GradientPeaks(const MATRIX *g, int nI, int nO, int *peaks) {
  auto v = [g](int i) { return g->rptr[i + 1][1]; };
  int count = 0;
  for (int i = nI; i <= nO; i++) {
    if (!(v(i) > v(i - 1))) continue;
    int end = i;
    while (end < nO && v(end + 1) == v(i)) end++;
    if (v(i) > v(end + 1)) peaks[count++] = i + (end - i) / 2;
    i = end;
  }
  return count;
}

namespace {

// Spreads the low 10 bits of x to every third bit.
uint32_t spread3(uint32_t x) {
  x &= 0x3ffu;
  x = (x | (x << 16)) & 0x030000ffu;
  x = (x | (x << 8)) & 0x0300f00fu;
  x = (x | (x << 4)) & 0x030c30c3u;
  x = (x | (x << 2)) & 0x09249249u;
  return x;
}

// A voxel coordinate as a cell number 0..1023 (anything else at the ends).
uint32_t cell(double c) {
  if (!(c > 0)) return 0;
  return c >= 1023 ? 1023u : static_cast<uint32_t>(c);
}

}  // namespace

std::vector<int> SURFPLACE::SpatialOrder() const {
  // Vertex numbers need not follow the surface in space, and each profile
  // reads a few voxel rows of a volume far larger than the caches: taken in
  // Morton order of their voxels, neighbouring searches share those rows.
  const int nv = surf->nvertices;
  std::vector<uint64_t> keys(static_cast<size_t>(nv));
#pragma omp parallel for schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    const vertex_type_ &v = surf->vertices[vno];
    double c, r, s;
    SurfPlaceToVoxel(ras2vox, v.x, v.y, v.z, &c, &r, &s);
    const uint64_t morton = spread3(cell(c)) | (spread3(cell(r)) << 1) | (spread3(cell(s)) << 2);
    keys[static_cast<size_t>(vno)] = (morton << 32) | static_cast<uint32_t>(vno);
  }
  // The keys are distinct (each holds its vertex number), so the threads'
  // merge sort gives the one order there is.
  __gnu_parallel::sort(keys.begin(), keys.end());
  std::vector<int> order(static_cast<size_t>(nv));
#pragma omp parallel for schedule(static)
  for (int i = 0; i < nv; i++) order[static_cast<size_t>(i)] = static_cast<int>(keys[static_cast<size_t>(i)] & 0xffffffffu);
  return order;
}

void SURFPLACE::RunVertexLoop() {
  // Every search writes only its own vertex (and its own profile columns),
  // so neither the order nor the threads change what is found. The profile
  // volumes hold sample i of every vertex side by side: with them, vertices
  // go in number order so that neighbouring searches share those rows.
  std::vector<int> order;
  if (proj) {
    order.resize(static_cast<size_t>(surf->nvertices));
    std::iota(order.begin(), order.end(), 0);
  } else {
    order = SpatialOrder();
  }
  const int nv = static_cast<int>(order.size());
#pragma omp parallel
  {
    SurfPlaceScratch scratch(nSampleDist);
#pragma omp for schedule(dynamic, 256)
    for (int i = 0; i < nv; i++) GetVertexTarget(order[static_cast<size_t>(i)], scratch);
  }
}

int FloatInt::compare(const void *a, const void *b) {
  const float fa = std::fabs(static_cast<const FloatInt *>(a)->value);
  const float fb = std::fabs(static_cast<const FloatInt *>(b)->value);
  if (fb > fa) return -1;
  if (fb < fa) return 1;
  return 0;
}

int SavePointSet(const char *path, MRIS *mris, int npoints) {
  std::vector<FloatInt> list;
  for (int vno = 0; vno < mris->nvertices; vno++)
    if (!mris->vertices[vno].ripflag) list.push_back({mris->vertices[vno].d, vno});
  if (!list.empty()) std::qsort(list.data(), list.size(), sizeof(FloatInt), FloatInt::compare);
  // Written under a temporary name and renamed over path once complete.
  FioFile out(path, "w");
  FILE *fp = out.fp();
  if (!fp) {
    fprintf(stderr, "ERROR: could not open %s for writing\n", path);
    return 1;
  }
  const int count = static_cast<int>(list.size());
  const int nwrite = std::clamp(npoints, 0, count);
  for (int k = 0; k < nwrite; k++) {
    const vertex_type_ &v = mris->vertices[list[count - 1 - k].index];
    fprintf(fp, "%g %g %g\n", v.x, v.y, v.z);
  }
  fprintf(fp, "info\n");
  fprintf(fp, "numpoints %d\n", nwrite);
  fprintf(fp, "useRealRAS 0\n");
  if (out.close() != 0) {
    fprintf(stderr, "ERROR: writing %s\n", path);
    return 1;
  }
  return 0;
}
