#include "surfplace_target.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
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
      peaks(static_cast<size_t>(std::max(n, 1))) {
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
  if (!(std::round((max - min) / delta) + 1 <= INT_MAX)) return 2;
  return 0;
}

int SURFPLACE::InitSampleDist() {
  // Anything else would give a count that is not a positive int.
  if (CheckSampleDist(MinSampleDist, MaxSampleDist, DeltaSampleDist) != 0) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "ERROR: sample distances %g %g %g: the step must be above 0, the maximum at least the "
                "minimum and the count of samples an int\n",
                MinSampleDist, MaxSampleDist, DeltaSampleDist);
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
    bandFirst.emplace_back(m->rows + 1, 1);
    bandLast.emplace_back(m->rows + 1, 0);
    for (int r = 1; r <= m->rows; r++) {
      int first = 1, last = m->cols;
      while (first <= m->cols && m->rptr[r][first] == 0) first++;
      while (last >= first && m->rptr[r][last] == 0) last--;
      bandFirst[k][r] = first;
      bandLast[k][r] = last;
    }
  }
  if (interptype == INTERP_CUBIC_BSPLINE) bspline = MRItoBSpline(vol, nullptr, 3);
  floatTrilinear_ = !bspline && interptype == INTERP_TRILINEAR && vol->type == MRI_FLOAT && vol->rows;
  return 0;
}

// p = kernels[k] x ip with the double accumulation of MatrixMultiplyD. The
// products skipped outside a row's band are exact zeros while the profile
// is finite, so the sums are the same; a non-finite profile takes the full
// product.
void SURFPLACE::smooth(int k, const MATRIX *ip, bool finite, MATRIX *p) const {
  const int n = nSampleDist;
  if (!finite) {
    MatrixMultiplyD(kernels[k], ip, p);
    return;
  }
  const MATRIX *m = kernels[k];
  const float *x = &ip->rptr[1][1] - 1;  // a column matrix: x[c] is row c
  const int *first = bandFirst[k].data(), *last = bandLast[k].data();
  auto row = [&](int r) {
    const float *a = m->rptr[r];
    double sum = 0;
    for (int c = first[r]; c <= last[r]; c++) sum += double(a[c]) * double(x[c]);
    return sum;
  };
  // Four rows at a time over the union of their bands (the extra products
  // are exact zeros too): their sums are independent, so the additions of
  // one row overlap those of the others while each keeps its own order.
  int r = 1;
  for (; r + 3 <= n; r += 4) {
    const int lo = std::min(std::min(first[r], first[r + 1]), std::min(first[r + 2], first[r + 3]));
    const int hi = std::max(std::max(last[r], last[r + 1]), std::max(last[r + 2], last[r + 3]));
    const float *a0 = m->rptr[r], *a1 = m->rptr[r + 1], *a2 = m->rptr[r + 2], *a3 = m->rptr[r + 3];
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int c = lo; c <= hi; c++) {
      const double xc = x[c];
      s0 += double(a0[c]) * xc;
      s1 += double(a1[c]) * xc;
      s2 += double(a2[c]) * xc;
      s3 += double(a3[c]) * xc;
    }
    p->rptr[r][1] = float(s0);
    p->rptr[r + 1][1] = float(s1);
    p->rptr[r + 2][1] = float(s2);
    p->rptr[r + 3][1] = float(s3);
  }
  for (; r <= n; r++) p->rptr[r][1] = float(row(r));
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

double SURFPLACE::sample(double c, double r, double s) const {
  if (floatTrilinear_) return SurfPlaceFloatTrilinear(vol, c, r, s);
  double value = 0;
  if (bspline)
    MRIsampleBSpline(bspline, c, r, s, 0, &value);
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

  bool finite = true;
  for (int i = 0; i < n; i++) {
    const double t = SampleDist[i];
    double c, r, s;
    SurfPlaceToVoxel(ras2vox, v.x + v.nx * t, v.y + v.ny * t, v.z + v.nz * t, &c, &r, &s);
    if (sampleForbidden(c, r, s)) continue;
    const double value = sample(c, r, s);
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
      for (int i = 1; i < n - 1; i++)
        at(w.g, i) = static_cast<float>(static_cast<double>(at(w.p, i + 1) - at(w.p, i - 1)) * S / (2 * delta));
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

void SURFPLACE::RunVertexLoop() {
  const int nv = surf->nvertices;
#pragma omp parallel
  {
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    const int q = nv / T, rem = nv % T;
    const int start = t < rem ? t * (q + 1) : rem + t * q;
    const int count = t < rem ? q + 1 : q;
    SurfPlaceScratch scratch(nSampleDist);
    for (int vno = start; vno < start + count; vno++) GetVertexTarget(vno, scratch);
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
    printf("ERROR: could not open %s for writing\n", path);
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
    printf("ERROR: writing %s\n", path);
    return 1;
  }
  return 0;
}
