// headscrub.cpp - face segmentation, defacing, statistics and marker.
#include "headscrub.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "log.h"
#include "matrix.h"
#include "mri2.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_mri.h"
#include "talairachex.h"
#include "transform.h"
#include "utils.h"

// Errors found here are not system errors: clear errno so that the report
// carries no stale system message.
#define HS_REPORT(...) (errno = 0, ErrorPrintf(__VA_ARGS__))

namespace {

// A voxel value truncated toward zero, saturated so that no value gives an
// undefined conversion.
int truncInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

// A fractional coordinate that can be converted to int safely.
bool coordinateOk(double v) { return v > -1e9 && v < 1e9; }

bool sameGrid(const MRI *a, const MRI *b) {
  return a && b && a->width == b->width && a->height == b->height && a->depth == b->depth;
}

// Every label point names a vertex of the surface.
bool labelOnSurface(const LABEL *label, const MRIS *surf, const char *who) {
  for (int i = 0; i < label->n_points; i++) {
    const int vno = label->points[i].vno;
    if (vno < 0 || vno >= surf->nvertices) {
      HS_REPORT(ERROR_BAD_ARGUMENT, "%s: label point %d has vertex %d, surface has %d vertices",
                  who, i, vno, surf->nvertices);
      return false;
    }
  }
  return true;
}

// Element (r, c) of a 4x4 transform, 0-based.
double at(const MATRIX *m, int r, int c) { return m->rptr[r + 1][c + 1]; }

void apply(const MATRIX *m, const double in[3], double out[3]) {
  for (int r = 0; r < 3; r++)
    out[r] = at(m, r, 0) * in[0] + at(m, r, 1) * in[1] + at(m, r, 2) * in[2] + at(m, r, 3);
}

// Index of the percentile frac among n sorted values.
int percentileIndex(int n, double frac) {
  double k = std::round((n - 1) * frac);
  if (!(k >= 0)) k = 0;
  if (k > n - 1) k = n - 1;
  return static_cast<int>(k);
}

}  // namespace

double BasicSpherePVF::radiusAt(double, double) const { return radius; }

std::array<double, 3> BasicSpherePVF::unitNormal(double theta, double phi) const {
  const std::array<double, 3> p = sphericalToCartesian(radius, theta, phi);
  return {p[0] / radius, p[1] / radius, p[2] / radius};
}

double BasicSpherePVF::volume() const { return radius * radius * radius * 4 * M_PI / 3; }

HeadScrub::~HeadScrub() {
  delete[] DistInPerPoint;
  delete[] DistOutPerPoint;
  if (facemask) MRIfree(&facemask);
}

int HeadScrub::EmbedLength() const {
  return static_cast<int>(embedCode.size() + 1 + embedCodeVersion.size());
}

int HeadScrub::ComputeStepSizes() {
  if (!headmask) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::ComputeStepSizes(): no head mask");
    return ERROR_BAD_ARGUMENT;
  }
  const double m = std::min({headmask->xsize, headmask->ysize, headmask->zsize});
  if (!(m > 0) || !std::isfinite(m)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::ComputeStepSizes(): bad voxel size %g", m);
    return ERROR_BAD_ARGUMENT;
  }
  DeltaDist = m / 3;
  dL = DeltaDist / 3;
  printf("DeltaDist = %g, dL = %g\n", DeltaDist, dL);
  return 0;
}

int HeadScrub::NearEdge(int c, int r, int s) const {
  if (c < Pad[0] || c >= invol->width - Pad[0]) return 1;
  if (r < Pad[1] || r >= invol->height - Pad[1]) return 1;
  if (s < Pad[2] || s >= invol->depth - Pad[2]) return 1;
  return 0;
}

namespace {

// Bound on march and band steps, so that a header with extreme voxel sizes
// cannot make a run endless.
constexpr long kMaxSteps = 10000000;

// Distance marched from p along dir (unit normal times +-1) until the head
// mask says stop (inside != 0: stop on entering the head, else on leaving),
// the edge margin is reached or the limit is hit.
double march(const HeadScrub &hs, MRIS_SurfRAS2VoxelMap *map, const VERTEX &v, float sign,
             bool stopInside, double limit) {
  const MRI *mask = hs.headmask;
  double d = 0;
  long steps = 0;
  for (;;) {
    const float df = static_cast<float>(d) * sign;
    const float x = v.x + v.nx * df, y = v.y + v.ny * df, z = v.z + v.nz * df;
    double c, r, s;
    MRIS_useRAS2VoxelMap(map, mask, x, y, z, &c, &r, &s);
    if (!coordinateOk(c) || !coordinateOk(r) || !coordinateOk(s)) break;
    if (hs.NearEdge(static_cast<int>(c), static_cast<int>(r), static_cast<int>(s))) break;
    const int ic = nint(c), ir = nint(r), is = nint(s);
    // With a zero margin the rounded position may fall just off the grid.
    if (ic < 0 || ir < 0 || is < 0 || ic >= mask->width || ir >= mask->height || is >= mask->depth) break;
    const int h = truncInt(MRIgetVoxVal(mask, ic, ir, is, 0));
    if (stopInside ? h > 0.5 : h < 0.5) break;
    d += hs.DeltaDist;
    if (!(d < limit) || ++steps >= kMaxSteps) break;
  }
  return d;
}

}  // namespace

int HeadScrub::DistanceBounds() {
  printf("HeadScrub::DistanceBounds() DeltaDist=%g\n", DeltaDist);
  if (!invol || !headmask || !tempsurf || !templabel || !minsurf || !maxsurf) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::DistanceBounds(): missing input");
    return ERROR_BAD_ARGUMENT;
  }
  if (!sameGrid(invol, headmask)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::DistanceBounds(): head mask and input differ in size");
    return ERROR_BAD_ARGUMENT;
  }
  if (!(DeltaDist > 0)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::DistanceBounds(): step sizes not computed");
    return ERROR_BAD_ARGUMENT;
  }
  const int n = templabel->n_points;
  if (n < 1) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::DistanceBounds(): label has no points");
    return ERROR_BAD_ARGUMENT;
  }
  if (!labelOnSurface(templabel, tempsurf, "HeadScrub::DistanceBounds()")) return ERROR_BAD_ARGUMENT;
  if (minsurf->nvertices != tempsurf->nvertices || maxsurf->nvertices != tempsurf->nvertices) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::DistanceBounds(): bound surfaces differ from the template");
    return ERROR_BAD_ARGUMENT;
  }

  MRIS_SurfRAS2VoxelMap *map = MRIS_makeRAS2VoxelMap(headmask, tempsurf);
  if (!map) return ERROR_BAD_ARGUMENT;
  delete[] DistInPerPoint;
  delete[] DistOutPerPoint;
  DistInPerPoint = new float[n]();
  DistOutPerPoint = new float[n]();
  DistIn = DistOut = 0;

  for (int i = 0; i < n; i++) {
    VERTEX &v = tempsurf->vertices[templabel->points[i].vno];
    if (DistInMax > 0) {
      const double d = march(*this, map, v, -1, true, DistInMax);
      DistInPerPoint[i] = static_cast<float>(d);
      v.val = static_cast<float>(d);
    }
    if (DistOutMax > 0) {
      const double d = march(*this, map, v, +1, false, DistOutMax);
      DistOutPerPoint[i] = static_cast<float>(d);
      v.valbak = static_cast<float>(d);
    }
  }
  MRIS_freeRAS2VoxelMap(&map);

  std::vector<float> in(DistInPerPoint, DistInPerPoint + n), out(DistOutPerPoint, DistOutPerPoint + n);
  qsort(in.data(), n, sizeof(float), compareFloats);
  qsort(out.data(), n, sizeof(float), compareFloats);
  DistIn = in[percentileIndex(n, DistInFrac)];
  DistOut = out[percentileIndex(n, DistOutFrac)];
  DistInRaw = DistIn;
  DistOutRaw = DistOut;
  printf("Raw DistIn = %g, DistOut = %g\n", DistIn, DistOut);
  if (DistIn < DistInMin) {
    printf("DistIn=%g < DistInMin=%g, resetting\n", DistIn, DistInMin);
    DistIn = DistInMin;
  }
  if (DistOut < DistOutMin) {
    printf("DistOut=%g < DistOutMin=%g, resetting\n", DistOut, DistOutMin);
    DistOut = DistOutMin;
  }
  printf("PostMinCheck DistIn = %g, DistOut = %g\n", DistIn, DistOut);

  for (int i = 0; i < n; i++) {
    const int vno = templabel->points[i].vno;
    VERTEX &v = tempsurf->vertices[vno];
    if (v.val < DistIn) v.val = static_cast<float>(DistIn);
    if (v.valbak < DistOut) v.valbak = static_cast<float>(DistOut);
    VERTEX &vmin = minsurf->vertices[vno];
    vmin.x = v.x - v.nx * v.val;
    vmin.y = v.y - v.ny * v.val;
    vmin.z = v.z - v.nz * v.val;
    VERTEX &vmax = maxsurf->vertices[vno];
    vmax.x = v.x + v.nx * v.valbak;
    vmax.y = v.y + v.ny * v.valbak;
    vmax.z = v.z + v.nz * v.valbak;
  }
  for (MRIS *s : {minsurf, maxsurf}) {
    MRIScomputeMetricProperties(s);
    MRISstoreMetricProperties(s);
    MRIScomputeNormals(s);
  }
  return 0;
}

MRI *HeadScrub::FillBand(MRI *mask, double dist, double value) {
  if (!invol || !tempsurf || !templabel) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FillBand(): missing input");
    return nullptr;
  }
  if (!(DeltaDist > 0) || !(dL > 0) || !std::isfinite(dist)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FillBand(): bad step or distance");
    return nullptr;
  }
  if (!labelOnSurface(templabel, tempsurf, "HeadScrub::FillBand()")) return nullptr;
  if (std::fabs(dist) / DeltaDist > kMaxSteps) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FillBand(): band of %g mm is too wide for step %g", dist,
                DeltaDist);
    return nullptr;
  }
  if (mask && !sameGrid(mask, invol)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FillBand(): mask and input differ in size");
    return nullptr;
  }
  const bool created = !mask;
  if (created) {
    mask = MRIcopy(invol, nullptr);
    if (!mask) return nullptr;
    MRIcopyPulseParameters(invol, mask);
    MRIsetAllVoxels(mask, 0);
  }
  MATRIX *vox2ras = MRIxfmCRS2XYZvwreg(mask);
  MATRIX *ras2vox = vox2ras ? MatrixInverse(vox2ras, nullptr) : nullptr;
  MatrixFree(&vox2ras);
  if (!ras2vox) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FillBand(): singular voxel-to-RAS matrix");
    if (created) MRIfree(&mask);
    return nullptr;
  }
  const double dmin = std::min(0.0, dist), dmax = std::max(0.0, dist);
  for (int i = 0; i < templabel->n_points; i++) {
    const VERTEX_TOPOLOGY &vt = tempsurf->vertices_topology[templabel->points[i].vno];
    for (int k = 0; k < vt.num; k++) {
      const int fno = vt.f[k];
      if (fno < 0 || fno >= tempsurf->nfaces) continue;
      const FACE &f = tempsurf->faces[fno];
      for (double d = dmin; d <= dmax; d += DeltaDist) {
        double vox[3][3];
        for (int corner = 0; corner < 3; corner++) {
          const VERTEX &v = tempsurf->vertices[f.v[corner]];
          const double p[3] = {v.x + v.nx * d, v.y + v.ny * d, v.z + v.nz * d};
          apply(ras2vox, p, vox[corner]);
        }
        MRIfillTriangle(mask, vox[0], vox[1], vox[2], dL, value);
      }
    }
  }
  MatrixFree(&ras2vox);
  return mask;
}

int HeadScrub::SegFace() {
  printf("HeadScrub::SegFace()\n");
  if (!invol || !headmask || !sameGrid(invol, headmask) || (xmask && !sameGrid(invol, xmask))) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::SegFace(): missing or mismatched volumes");
    return ERROR_BAD_ARGUMENT;
  }
  MRI *m = FillBand(facemask, -DistIn, 1);
  if (!m) return ERROR_BAD_ARGUMENT;
  facemask = m;
  if (!FillBand(facemask, DistOut, 4)) return ERROR_BAD_ARGUMENT;
  for (int c = 0; c < facemask->width; c++)
    for (int r = 0; r < facemask->height; r++)
      for (int s = 0; s < facemask->depth; s++) {
        const int code = truncInt(MRIgetVoxVal(facemask, c, r, s, 0));
        if (code < 1) continue;
        if (xmask && truncInt(MRIgetVoxVal(xmask, c, r, s, 0)) >= 1) {
          MRIsetVoxVal(facemask, c, r, s, 0, 0);
          nxmask++;
          continue;
        }
        const int h = truncInt(MRIgetVoxVal(headmask, c, r, s, 0));
        if (code == 1 && h == 0) MRIsetVoxVal(facemask, c, r, s, 0, 2);
        if (code == 4 && h != 0) MRIsetVoxVal(facemask, c, r, s, 0, 3);
      }
  return 0;
}

int HeadScrub::FaceIntensityStats() {
  if (!facemask) {
    const int err = SegFace();
    if (err) return err;
  }
  printf("HeadScrub::FaceIntensityStats()\n");
  if (!invol || !sameGrid(invol, facemask)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FaceIntensityStats(): face mask and input differ in size");
    return ERROR_BAD_ARGUMENT;
  }
  nface1vox = nface2vox = 0;
  min1 = max1 = min2 = max2 = 0;
  double sum1 = 0, sumsq1 = 0, sum2 = 0, sumsq2 = 0;
  std::vector<float> class2;
  for (int c = 0; c < invol->width; c++)
    for (int r = 0; r < invol->height; r++)
      for (int s = 0; s < invol->depth; s++) {
        const int m = truncInt(MRIgetVoxVal(facemask, c, r, s, 0));
        if (m != 1 && m != 4) continue;
        const double v = MRIgetVoxVal(invol, c, r, s, 0);
        if (m == 1) {
          nface1vox++;
          sum1 += v;
          sumsq1 += v * v;
          min1 = std::min(min1, v);
          max1 = std::max(max1, v);
        } else {
          nface2vox++;
          sum2 += v;
          sumsq2 += v * v;
          min2 = std::min(min2, v);
          max2 = std::max(max2, v);
          class2.push_back(static_cast<float>(v));
        }
      }
  gmean1 = sum1 / nface1vox;
  gstddev1 = std::sqrt(sumsq1 / nface1vox - gmean1 * gmean1);
  gmean2 = sum2 / nface2vox;
  gstddev2 = std::sqrt(sumsq2 / nface2vox - gmean2 * gmean2);

  // Bins of width 1 from 0 to ceil(max2): bin k holds the values that round
  // to k. Only occupied bins are kept, so a large maximum costs no memory.
  const double top = std::ceil(max2);
  std::map<long long, long long> bins;
  for (float v : class2) {
    if (v < -0.5 || v >= top + 0.5) continue;
    const long long k = static_cast<long long>(v >= 0 ? v + 0.5 : v - 0.5);
    if (k < 0 || k > top) continue;
    bins[k]++;
  }
  long long best = 0, bestCount = 0;
  for (const auto &b : bins)
    if (b.second > bestCount) best = b.first, bestCount = b.second;
  printf("Mode2 %lld %g  %g\n", best, static_cast<double>(best), static_cast<double>(bestCount));
  mode2 = static_cast<double>(best);

  printf("nface1vox %d  gmean %g  gstddev %g  min %g max %g\n", nface1vox, gmean1, gstddev1, min1, max1);
  printf("nface2vox %d  gmean %g  gstddev %g  min %g max %g mode %g\n", nface2vox, gmean2, gstddev2, min2,
         max2, mode2);
  printf("gmeanratio %g %g\n", gmean1 / gmean2, gmean1 / mode2);
  return 0;
}

int HeadScrub::Deface() {
  printf("HeadScrub::Deface()\n");
  if (!invol || !outvol || !facemask || MRIcompareDims(invol, outvol, 1) != 0 ||
      !sameGrid(invol, facemask)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::Deface(): missing or mismatched volumes");
    return ERROR_BAD_ARGUMENT;
  }
  for (int c = 0; c < invol->width; c++)
    for (int r = 0; r < invol->height; r++)
      for (int s = 0; s < invol->depth; s++) {
        const int b = truncInt(MRIgetVoxVal(facemask, c, r, s, 0));
        for (int f = 0; f < invol->nframes; f++) {
          double v = 0;
          if (b == 0) {
            v = MRIgetVoxVal(invol, c, r, s, f);
          } else if (FillType == 1) {
            if (b == 1 || b == 2) v = (drand48() - 0.5) * gstddev1 + gmean1;
            else if (b == 3 || b == 4) v = (drand48() - 0.5) * gstddev2 + mode2;
          } else if (FillType == 2) {
            if (b == 1 || b == 2) v = FillConstIn;
            else if (b == 3 || b == 4) v = FillConstOut;
          }
          MRIsetVoxVal(outvol, c, r, s, f, std::fabs(static_cast<float>(v)));
        }
      }
  return 0;
}

MRI *HeadScrub::EmbedCode(const MRI *src, MRI *dst) const {
  if (!src || !dst || MRIcompareDims(src, dst, 0) != 0) {
    printf("ERROR: HeadScrub::EmbedCode() dimension mismatch\n");
    return nullptr;
  }
  if (dst->width < EmbedLength()) {
    printf("ERROR: HeadScrub::EmbedCode() dimension not long enough\n");
    return nullptr;
  }
  const int L = static_cast<int>(embedCode.size());
  for (int f = 0; f < dst->nframes; f++) {
    for (int k = 0; k < L; k++) MRIsetVoxVal(dst, k, 0, 0, f, static_cast<unsigned char>(embedCode[k]));
    MRIsetVoxVal(dst, L, 0, 0, f, '-');
    for (size_t k = 0; k < embedCodeVersion.size(); k++)
      MRIsetVoxVal(dst, L + 1 + static_cast<int>(k), 0, 0, f, static_cast<unsigned char>(embedCodeVersion[k]));
  }
  return dst;
}

int HeadScrub::EmbedCodeCheck(const MRI *vol) const {
  if (!vol || vol->nframes < 1 || vol->width < EmbedLength()) return 0;
  const int L = static_cast<int>(embedCode.size());
  const int W = vol->width, H = vol->height, D = vol->depth;
  // Start voxel, step and length of each row tried.
  struct Row {
    int c, r, s, dc, dr, ds, len;
  };
  const Row rows[6] = {{0, 0, 0, 1, 0, 0, W},          {0, 0, 0, 0, 1, 0, H},
                       {0, 0, 0, 0, 0, 1, D},          {W - 1, 0, 0, -1, 0, 0, W},
                       {0, H - 1, 0, 0, -1, 0, H},     {0, 0, D - 1, 0, 0, -1, D}};
  for (const Row &row : rows) {
    if (row.len < L) continue;
    bool match = true;
    for (int k = 0; k < L && match; k++) {
      const float v = MRIgetVoxVal(vol, row.c + k * row.dc, row.r + k * row.dr, row.s + k * row.ds, 0);
      match = truncInt(v) == static_cast<unsigned char>(embedCode[k]);
    }
    if (match) return 1;
  }
  return 0;
}

int HeadScrub::ApplyRipple(const LABEL *label) {
  printf("ripple (%g,%g,%g) amp=%g period=%g\n", RippleCenter[0], RippleCenter[1], RippleCenter[2],
         RippleAmp, RipplePeriod);
  if (!tempsurf || !tempsurf->vg) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::ApplyRipple(): surface without volume geometry");
    return ERROR_BAD_ARGUMENT;
  }
  if (RippleAxis < 0 || RippleAxis > 2) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::ApplyRipple(): axis %d is not 0, 1 or 2", RippleAxis);
    return ERROR_BAD_ARGUMENT;
  }
  if (label && !labelOnSurface(label, tempsurf, "HeadScrub::ApplyRipple()")) return ERROR_BAD_ARGUMENT;
  const BasicSpherePVF sphere;
  (void)sphere.volume();
  MATRIX *M = vg_surf_to_r(tempsurf->vg, nullptr);
  MATRIX *invM = M ? MatrixInverse(M, nullptr) : nullptr;
  if (!invM) {
    MatrixFree(&M);
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::ApplyRipple(): singular surface-to-scanner matrix");
    return ERROR_BAD_ARGUMENT;
  }
  const int n = label ? label->n_points : tempsurf->nvertices;
  for (int i = 0; i < n; i++) {
    VERTEX &v = tempsurf->vertices[label ? label->points[i].vno : i];
    const double xyz[3] = {v.x, v.y, v.z};
    double p[3];
    apply(M, xyz, p);
    for (int k = 0; k < 3; k++) p[k] -= RippleCenter[k];
    const std::array<double, 3> sph = cartesianToSpherical(p[0], p[1], p[2]);
    const double rr = sph[0] + RippleAmp * std::sin(6.283185307179586 * sph[0] * sph[RippleAxis] / RipplePeriod);
    std::array<double, 3> q = sphericalToCartesian(rr, sph[1], sph[2]);
    for (int k = 0; k < 3; k++) q[k] += RippleCenter[k];
    double back[3];
    apply(invM, q.data(), back);
    v.x = static_cast<float>(back[0]);
    v.y = static_cast<float>(back[1]);
    v.z = static_cast<float>(back[2]);
  }
  MatrixFree(&M);
  MatrixFree(&invM);
  return 0;
}

int HeadScrub::ApplyWatermark(const LABEL *label, double d) {
  printf("Applying watermark %d\n", label ? label->n_points : 0);
  if (!label || !tempsurf) return ERROR_BAD_ARGUMENT;
  if (!labelOnSurface(label, tempsurf, "HeadScrub::ApplyWatermark()")) return ERROR_BAD_ARGUMENT;
  for (int i = 0; i < label->n_points; i++) {
    VERTEX &v = tempsurf->vertices[label->points[i].vno];
    v.x += static_cast<float>(v.nx * d);
    v.y += static_cast<float>(v.ny * d);
    v.z += static_cast<float>(v.nz * d);
  }
  return 0;
}

int HeadScrub::WriteParams(FILE *fp) const {
  fprintf(fp, "DistInMin   %g\n", DistInMin);
  fprintf(fp, "DistInMax   %g\n", DistInMax);
  fprintf(fp, "DistInFrac  %g\n", DistInFrac);
  fprintf(fp, "DistOutMin  %g\n", DistOutMin);
  fprintf(fp, "DistOutMax  %g\n", DistOutMax);
  fprintf(fp, "DistOutFrac %g\n", DistOutFrac);
  fprintf(fp, "DeltaDist   %g\n", DeltaDist);
  fprintf(fp, "dL          %g\n", dL);
  fprintf(fp, "Pad %d %d %d\n", Pad[0], Pad[1], Pad[2]);
  fprintf(fp, "FillType    %d\n", FillType);
  fprintf(fp, "FillConstIn  %g\n", FillConstIn);
  fprintf(fp, "FillConstOut %g\n", FillConstOut);
  fprintf(fp, "DoRipple     %d\n", DoRipple);
  if (DoRipple) {
    fprintf(fp, "RippleAmp    %g\n", RippleAmp);
    fprintf(fp, "RipplePeriod %g\n", RipplePeriod);
  }
  fflush(fp);
  return 0;
}

int HeadScrub::WriteStats(FILE *fp) const {
  fprintf(fp, "nface1vox  %d\n", nface1vox);
  fprintf(fp, "gmean1     %g\n", gmean1);
  fprintf(fp, "gstddev1   %g\n", gstddev1);
  fprintf(fp, "min1       %g\n", min1);
  fprintf(fp, "max1       %g\n", max1);
  fprintf(fp, "nface2vox  %d\n", nface2vox);
  fprintf(fp, "gmean2     %g\n", gmean2);
  fprintf(fp, "gstddev2   %g\n", gstddev2);
  fprintf(fp, "mode2      %g\n", mode2);
  fprintf(fp, "min2       %g\n", min2);
  fprintf(fp, "max2       %g\n", max2);
  fprintf(fp, "gmeanratio %g %g\n", gmean1 / gmean2, gmean1 / mode2);
  fprintf(fp, "nxmask     %d\n", xmask ? nxmask : -1);
  fflush(fp);
  return 0;
}
