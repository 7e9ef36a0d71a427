#include "mrisurf_metricProperties.h"

#include <omp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "diag.h"
#include "log.h"
#include "mrisurf_completion.h"
#include "mrisurf_internal.h"
#include "mrisurf_metricProperties_faster.h"
#include "mrisurf_topology.h"
#include "realm.h"
#include "transform.h"


int count_MRIScomputeMetricProperties_calls = 0;

// ---------------------------------------------------------------------------
// Small float vector helpers: every step is single precision unless noted.

namespace {

inline void cross3(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

inline float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Deterministic jitter in [-0.001, 0.001] of coordinate c moved for vertex V in
// pass k: FNV-1a over the little-endian bytes of k, V and c.
float jitter(int k, int V, int c) {
  uint32_t h = 2166136261u;
  const int32_t vals[3] = {k, V, c};
  for (int32_t val : vals) {
    const uint32_t u = static_cast<uint32_t>(val);
    for (int b = 0; b < 4; b++) {
      h ^= (u >> (8 * b)) & 0xffu;
      h *= 16777619u;
    }
  }
  return static_cast<float>((static_cast<double>(h) / 4294967295.0) * 0.002 - 0.001);
}

bool parallelHigh() { return ROMP_if_parallel1(ROMP_LEVEL_HIGH); }

int vertexAreaDivisor() { return fix_vertex_area ? 3 : 2; }

// ---------------------------------------------------------------------------
// Geometry accessors. The metric steps below are written once against this
// interface and run on the surface record (RecordGeom) or on the structure of
// arrays (ArrayGeom), so both paths do the same arithmetic.

struct RecordGeom {
  MRIS *mris;
  int nv() const { return mris->nvertices; }
  int nf() const { return mris->nfaces; }
  MRIS_Status status() const { return mris->status; }
  const VERTEX_TOPOLOGY &vt(int vno) const { return mris->vertices_topology[vno]; }
  int8_t vrip(int vno) const { return mris->vertices[vno].ripflag; }
  float &X(int vno) { return mris->vertices[vno].x; }
  float &Y(int vno) { return mris->vertices[vno].y; }
  float &Z(int vno) { return mris->vertices[vno].z; }
  void pos(int vno, float p[3]) const {
    const vertex_type_ &v = mris->vertices[vno];
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
  }
  const int *fv(int fno) const { return mris->faces[fno].v; }
  int8_t frip(int fno) const { return mris->faces[fno].ripflag; }
  void setBorder(int vno) { mris->vertices[vno].border = 1; }
  void setFaceNormal(int fno, float x, float y, float z) { setFaceNorm(mris, fno, x, y, z); }
  void faceNormal(int fno, float n[3]) const {
    const FaceNormCacheEntry *e = getFaceNorm(mris, fno);
    n[0] = e->nx;
    n[1] = e->ny;
    n[2] = e->nz;
  }
  float faceOrigArea(int fno) const { return getFaceNorm(mris, fno)->orig_area; }
  float &farea(int fno) { return mris->faces[fno].area; }
  float *fangle(int fno) { return mris->faces[fno].angle; }
  void setVertexNormal(int vno, float x, float y, float z) {
    vertex_type_ &v = mris->vertices[vno];
    v.nx = x;
    v.ny = y;
    v.nz = z;
  }
  float &vnz(int vno) { return mris->vertices[vno].nz; }
  float &varea(int vno) { return mris->vertices[vno].area; }
  float &vorigarea(int vno) { return mris->vertices[vno].origarea; }
  void setNeg(int vno, int8_t neg) { mris->vertices[vno].neg = neg; }
  const float *dist(int vno) const { return mris->vertices[vno].dist; }
};

struct ArrayGeom {
  MRIS_MP *mp;
  int nv() const { return mp->nvertices; }
  int nf() const { return mp->nfaces; }
  MRIS_Status status() const { return mp->status; }
  const VERTEX_TOPOLOGY &vt(int vno) const { return mp->vertices_topology[vno]; }
  int8_t vrip(int vno) const { return mp->v_ripflag[vno]; }
  float &X(int vno) { return mp->v_x[vno]; }
  float &Y(int vno) { return mp->v_y[vno]; }
  float &Z(int vno) { return mp->v_z[vno]; }
  void pos(int vno, float p[3]) const {
    p[0] = mp->v_x[vno];
    p[1] = mp->v_y[vno];
    p[2] = mp->v_z[vno];
  }
  const int *fv(int fno) const { return mp->f_v[fno]; }
  int8_t frip(int fno) const { return mp->f_ripflag[fno]; }
  void setBorder(int vno) { mp->v_border[vno] = 1; }
  void setFaceNormal(int fno, float x, float y, float z) {
    mp->f_normal[fno][0] = x;
    mp->f_normal[fno][1] = y;
    mp->f_normal[fno][2] = z;
    mp->f_normSet[fno] = 1;
  }
  void faceNormal(int fno, float n[3]) const {
    n[0] = mp->f_normal[fno][0];
    n[1] = mp->f_normal[fno][1];
    n[2] = mp->f_normal[fno][2];
  }
  float faceOrigArea(int fno) const { return mp->f_orig_area[fno]; }
  float &farea(int fno) { return mp->f_area[fno]; }
  float *fangle(int fno) { return mp->f_angle[fno]; }
  void setVertexNormal(int vno, float x, float y, float z) {
    mp->v_nx[vno] = x;
    mp->v_ny[vno] = y;
    mp->v_nz[vno] = z;
  }
  float &vnz(int vno) { return mp->v_nz[vno]; }
  float &varea(int vno) { return mp->v_area[vno]; }
  float &vorigarea(int vno) { return mp->v_origarea[vno]; }
  void setNeg(int vno, int8_t neg) {
    if (mp->v_neg) mp->v_neg[vno] = neg;
  }
  const float *dist(int vno) const { return mp->v_dist[vno]; }
};

// ---------------------------------------------------------------------------
// Normals.

// Raw face normal (p2 - p0) x (p1 - p2): opposite to the outward normal, twice
// the face area long.
template <class G>
void storeRawFaceNormal(G &g, int fno) {
  const int *v = g.fv(fno);
  float p0[3], p1[3], p2[3];
  g.pos(v[0], p0);
  g.pos(v[1], p1);
  g.pos(v[2], p2);
  const float a[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  const float b[3] = {p1[0] - p2[0], p1[1] - p2[1], p1[2] - p2[2]};
  float n[3];
  cross3(a, b, n);
  g.setFaceNormal(fno, n[0], n[1], n[2]);
}

inline void unitize(float a[3]) {
  const float len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  if (len > 0.0f) {
    a[0] /= len;
    a[1] /= len;
    a[2] /= len;
  }
}

template <class G>
void cornerNormal(const G &g, int fno, int n, float norm[3]) {
  const int *v = g.fv(fno);
  float P[3], Prev[3], Next[3];
  g.pos(v[n], P);
  g.pos(v[(n + 2) % 3], Prev);
  g.pos(v[(n + 1) % 3], Next);
  float a[3] = {P[0] - Prev[0], P[1] - Prev[1], P[2] - Prev[2]};
  float b[3] = {Next[0] - P[0], Next[1] - P[1], Next[2] - P[2]};
  unitize(a);
  unitize(b);
  cross3(a, b, norm);
  if (UnitizeNormalFace) unitize(norm);
}

// Normal and area of one vertex; false (nothing written) when the summed
// normal of its unripped faces is degenerate.
template <class G>
bool vertexNormal(G &g, int vno) {
  const VERTEX_TOPOLOGY &vt = g.vt(vno);
  float s[3] = {0, 0, 0};
  float areaSum = 0.0f;
  int counted = 0;
  for (int i = 0; i < vt.num; i++) {
    const int fno = vt.f[i];
    if (g.frip(fno)) continue;
    counted++;
    float nrm[3];
    const int c = vt.n[i];
    cornerNormal(g, fno, c, nrm);
    s[0] += nrm[0];
    s[1] += nrm[1];
    s[2] += nrm[2];
    const int *v = g.fv(fno);
    float P[3], Prev[3], Next[3];
    g.pos(v[c], P);
    g.pos(v[(c + 2) % 3], Prev);
    g.pos(v[(c + 1) % 3], Next);
    const float a[3] = {P[0] - Prev[0], P[1] - Prev[1], P[2] - Prev[2]};
    const float b[3] = {Next[0] - P[0], Next[1] - P[1], Next[2] - P[2]};
    float x[3];
    cross3(a, b, x);
    const float len2 = dot3(x, x);
    areaSum += static_cast<float>(0.5 * std::sqrt(static_cast<double>(len2)));
  }
  const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  if (counted > 0 && !(len > 0.0f)) return false;
  if (len > 0.0f)
    g.setVertexNormal(vno, s[0] / len, s[1] / len, s[2] / len);
  else
    g.setVertexNormal(vno, 0.0f, 0.0f, 0.0f);
  g.varea(vno) = areaSum / vertexAreaDivisor();
  if (g.vorigarea(vno) < 0.0f) g.vorigarea(vno) = g.varea(vno);
  return true;
}

// Moves a vertex with a degenerate normal (and, off planes and patches, its
// 1-ring) by a deterministic amount and refreshes its faces' raw normals.
template <class G>
void jitterVertex(G &g, int pass, int V) {
  const MRIS_Status st = g.status();
  if ((Gdiag & DIAG_VERBOSE) && (st == MRIS_SPHERE || st == MRIS_PARAMETERIZED_SPHERE || st == MRIS_SPHERICAL_PATCH))
    std::fprintf(stderr, "vertex %d: degenerate normal\n", V);
  g.X(V) += jitter(pass, V, 0);
  g.Y(V) += jitter(pass, V, 1);
  if (st == MRIS_PATCH || st == MRIS_PLANE) return;
  g.Z(V) += jitter(pass, V, 2);
  const VERTEX_TOPOLOGY &vt = g.vt(V);
  for (int j = 0; j < vt.vnum; j++) {
    const int N = vt.v[j];
    if ((Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL))
      std::printf("   k=%5d %d nbr = %5d / %d\n", V, j, N, vt.vnum);
    g.X(N) += jitter(pass, V, 3 + 3 * j);
    g.Y(N) += jitter(pass, V, 4 + 3 * j);
    g.Z(N) += jitter(pass, V, 5 + 3 * j);
  }
  for (int i = 0; i < vt.num; i++)
    if (!g.frip(vt.f[i])) storeRawFaceNormal(g, vt.f[i]);
}

// Face and vertex normals and vertex areas. With refuseDegenerate, a first
// pass that finds a degenerate vertex normal returns false before anything
// is moved, so that the caller can take the path that jitters.
template <class G>
bool computeNormals(G &g, bool refuseDegenerate = false) {
  const bool par = parallelHigh();
  const int nf = g.nf(), nv = g.nv();
#pragma omp parallel for if (par) schedule(static)
  for (int fno = 0; fno < nf; fno++) {
    const int *v = g.fv(fno);
    if (g.frip(fno)) {
#pragma omp critical
      {
        g.setBorder(v[0]);
        g.setBorder(v[1]);
        g.setBorder(v[2]);
      }
      continue;
    }
    if (g.vrip(v[0]) && g.vrip(v[1]) && g.vrip(v[2])) continue;
    storeRawFaceNormal(g, fno);
  }

  // The first pass visits every unripped vertex, in ascending order; later
  // passes only the pending ones.
  std::vector<int> list, next;
  for (int pass = 0; pass < 5; pass++) {
    next.clear();
    const bool all = pass == 0;
    const int n = all ? nv : static_cast<int>(list.size());
#pragma omp parallel for if (par) schedule(static)
    for (int i = 0; i < n; i++) {
      const int vno = all ? i : list[i];
      if (all && g.vrip(vno)) continue;
      if (!vertexNormal(g, vno)) {
#pragma omp critical
        next.push_back(vno);
      }
    }
    if (next.empty()) break;
    if (refuseDegenerate) return false;
    std::sort(next.begin(), next.end());
    for (int V : next) jitterVertex(g, pass, V);
    list.swap(next);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dimensions, distances, triangles, statistics, orientation.

struct Box {
  float lo[3], hi[3];
};

// Stores a box and its centre in a surface or a structure-of-arrays record.
template <class S>
void storeBox(S *s, const Box &b) {
  s->xlo = b.lo[0];
  s->ylo = b.lo[1];
  s->zlo = b.lo[2];
  s->xhi = b.hi[0];
  s->yhi = b.hi[1];
  s->zhi = b.hi[2];
  s->xctr = (s->xlo + s->xhi) / 2.0f;
  s->yctr = (s->ylo + s->yhi) / 2.0f;
  s->zctr = (s->zlo + s->zhi) / 2.0f;
}

template <class G>
Box computeBox(G &g) {
  const int nv = g.nv();
  const bool par = parallelHigh();
  const int nthreads = par ? omp_get_max_threads() : 1;
  std::vector<Box> parts(static_cast<size_t>(nthreads));
  for (Box &b : parts) {
    b.lo[0] = b.lo[1] = b.lo[2] = 10000.0f;
    b.hi[0] = b.hi[1] = b.hi[2] = -10000.0f;
  }
  // Minima and maxima are exact, so the blocks may be combined in any order.
#pragma omp parallel num_threads(nthreads) if (par)
  {
    Box &b = parts[omp_get_thread_num()];
#pragma omp for schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      float p[3];
      g.pos(vno, p);
      for (int k = 0; k < 3; k++) {
        if (p[k] < b.lo[k]) b.lo[k] = p[k];
        if (p[k] > b.hi[k]) b.hi[k] = p[k];
      }
    }
  }
  Box box = parts[0];
  for (size_t t = 1; t < parts.size(); t++)
    for (int k = 0; k < 3; k++) {
      if (parts[t].lo[k] < box.lo[k]) box.lo[k] = parts[t].lo[k];
      if (parts[t].hi[k] > box.hi[k]) box.hi[k] = parts[t].hi[k];
    }
  return box;
}

// Sums of the 1-ring distances between unripped vertices, for their mean and
// standard deviation.
struct DistSums {
  double sum = 0.0, sumsq = 0.0, count = 0.0;
};

// Adds the distances from an unripped vertex to its unripped 1-ring.
template <class G>
void addOneRing(const G &g, const VERTEX_TOPOLOGY &vt, const float *dist, double &s, double &sq, double &c) {
  for (int j = 0; j < vt.vnum; j++) {
    if (g.vrip(vt.v[j])) continue;
    const double x = dist[j];
    s += x;
    sq += x * x;
    c += 1.0;
  }
}

// Reads a vertex's position from the dense array.
struct DenseAt {
  const float *xyz;
  void operator()(int vno, float p[3]) const {
    const float *q = xyz + 3 * static_cast<size_t>(vno);
    p[0] = q[0];
    p[1] = q[1];
    p[2] = q[2];
  }
};

// Straight-line distances from p to the first count vertices of v.
template <class PosOf>
inline void straightDistancesEach(PosOf posOf, const float p[3], const int *v, int count, float *dist) {
  const float p0 = p[0], p1 = p[1], p2 = p[2];
  for (int j = 0; j < count; j++) {
    float q[3];
    posOf(v[j], q);
    const float dx = p0 - q[0], dy = p1 - q[1], dz = p2 - q[2];
    dist[j] = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
}

template <class PosOf>
inline void straightDistances(PosOf posOf, const float p[3], const int *v, int count, float *dist) {
  straightDistancesEach(posOf, p, v, count, dist);
}

// From positions in one dense array, four neighbours at a time in vector
// lanes that each do the arithmetic above.
inline void straightDistances(DenseAt at, const float p[3], const int *v, int count, float *dist) {
  int j = 0;
#if defined(__SSE2__)
  const float *xyz = at.xyz;
  const __m128 p0 = _mm_set1_ps(p[0]), p1 = _mm_set1_ps(p[1]), p2 = _mm_set1_ps(p[2]);
  for (; j + 4 <= count; j += 4) {
    const float *a = xyz + 3 * static_cast<size_t>(v[j]), *b = xyz + 3 * static_cast<size_t>(v[j + 1]);
    const float *c = xyz + 3 * static_cast<size_t>(v[j + 2]), *d = xyz + 3 * static_cast<size_t>(v[j + 3]);
    const __m128 dx = _mm_sub_ps(p0, _mm_setr_ps(a[0], b[0], c[0], d[0]));
    const __m128 dy = _mm_sub_ps(p1, _mm_setr_ps(a[1], b[1], c[1], d[1]));
    const __m128 dz = _mm_sub_ps(p2, _mm_setr_ps(a[2], b[2], c[2], d[2]));
    const __m128 s = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    _mm_storeu_ps(dist + j, _mm_sqrt_ps(s));
  }
#endif
  straightDistancesEach(at, p, v + j, count - j, dist + j);
}

// How many neighbours a vertex's distances cover: those in use, or its rings 1-3.
struct InUse {
  int operator()(const VERTEX_TOPOLOGY &vt) const { return vt.vtotal; }
};
struct ThreeRings {
  int operator()(const VERTEX_TOPOLOGY &vt) const { return vt.v3num; }
};

// Distances from each unripped vertex to its first vtotal neighbours (or as
// many as countOf says), using positions from posOf and lists from listOf;
// returns the number of unripped vertices whose x is not 0. With sums given,
// the 1-ring statistics are added up on the way, over the same partitions and
// in the same order as avgInterVertexDist, so they equal its sums bit for bit.
template <class G, class PosOf, class ListOf, class CountOf = InUse>
int computeDistances(G &g, int formula, PosOf posOf, ListOf listOf, DistSums *sums = nullptr,
                     CountOf countOf = CountOf()) {
  const int nv = g.nv();
  const bool par = parallelHigh();
  int nonZero = 0;
  ROMP_Distributor d;
  DistSums total;
  ROMP_Distributor_begin(&d, 0, nv, &total.sum, &total.sumsq, &total.count);
  if (formula == 0) {
#pragma omp parallel for if (par) schedule(static) reduction(+ : nonZero)
    for (int p = 0; p < d.partitionSize; p++) {
      double s = 0.0, sq = 0.0, c = 0.0;
      for (int vno = d.partitions[p].begin; vno < d.partitions[p].end; vno++) {
        if (g.vrip(vno)) continue;
        float *dist = listOf(vno);
        float q0[3];
        posOf(vno, q0);
        const VERTEX_TOPOLOGY &vt = g.vt(vno);
        straightDistances(posOf, q0, vt.v, countOf(vt), dist);
        if (q0[0] != 0.0f) nonZero++;
        if (sums) addOneRing(g, vt, dist, s, sq, c);
      }
      d.partitions[p].partialSum[0] = s;
      d.partitions[p].partialSum[1] = sq;
      d.partitions[p].partialSum[2] = c;
    }
  } else {
    struct Scratch {
      int8_t ripflag;
      int invalid;
      float x, y, z, len;
      mrisurf::XYZ unit;
    };
    // Every field is written by the first loop, on the thread that reads it.
    const std::unique_ptr<Scratch[]> sc(new Scratch[static_cast<size_t>(nv > 0 ? nv : 1)]);
#pragma omp parallel for if (par) schedule(static) reduction(+ : nonZero)
    for (int vno = 0; vno < nv; vno++) {
      Scratch &e = sc[vno];
      e.ripflag = g.vrip(vno);
      e.invalid = e.ripflag;
      e.x = e.y = e.z = e.len = 0.0f;
      e.unit = {1.0f, 0.0f, 0.0f};
      if (e.ripflag) continue;
      float p[3];
      posOf(vno, p);
      e.x = p[0];
      e.y = p[1];
      e.z = p[2];
      mrisurf::XYZ_NORMALIZED_LOAD(&e.unit, &e.len, e.x, e.y, e.z);
      if (std::fabs(e.len) < FLT_EPSILON) e.invalid = 1;
      if (e.x != 0.0f) nonZero++;
    }
#pragma omp parallel for if (par) schedule(static)
    for (int p = 0; p < d.partitionSize; p++) {
      double s = 0.0, sq = 0.0, c = 0.0;
      for (int vno = d.partitions[p].begin; vno < d.partitions[p].end; vno++) {
        if (sc[vno].ripflag) continue;
        float *dist = listOf(vno);
        const Scratch &V = sc[vno];
        const VERTEX_TOPOLOGY &vt = g.vt(vno);
        const int count = countOf(vt);
        for (int j = 0; j < count; j++) {
          const Scratch &N = sc[vt.v[j]];
          if (N.invalid) {
            dist[j] = 0.0f;
            continue;
          }
          dist[j] = std::fabs(mrisurf::XYZApproxAngle_knownLength(&V.unit, N.x, N.y, N.z, N.len)) * V.len;
        }
        if (sums) addOneRing(g, vt, dist, s, sq, c);
      }
      d.partitions[p].partialSum[0] = s;
      d.partitions[p].partialSum[1] = sq;
      d.partitions[p].partialSum[2] = c;
    }
  }
  if (sums) {
    ROMP_Distributor_end(&d);
    *sums = total;
  }
  return nonZero;
}

// Mean of the sums; the standard deviation goes to *std when std is given.
double distMean(const DistSums &t, double *std) {
  const double mean = t.sum / t.count;
  if (std) *std = std::sqrt((t.sumsq / t.count - mean * mean) * t.count / (t.count - 1.0));
  return mean;
}

// Area, unit normal and corner angles of the face with corners P (returns
// the area).
inline float triangleOf(const float P[3][3], float n[3], float angle[3]) {
  const float a[3] = {P[1][0] - P[0][0], P[1][1] - P[0][1], P[1][2] - P[0][2]};
  const float b[3] = {P[2][0] - P[0][0], P[2][1] - P[0][1], P[2][2] - P[0][2]};
  cross3(a, b, n);
  const float len2 = dot3(n, n);
  const float area = static_cast<float>(0.5 * std::sqrt(static_cast<double>(len2)));
  const float len = std::sqrt(len2);
  if (!(len < FLT_EPSILON)) {
    const float inv = 1.0f / len;
    n[0] *= inv;
    n[1] *= inv;
    n[2] *= inv;
  }
  for (int k = 0; k < 3; k++) {
    const float *Pk = P[k], *Prev = P[(k + 2) % 3], *Next = P[(k + 1) % 3];
    const float A[3] = {Prev[0] - Pk[0], Prev[1] - Pk[1], Prev[2] - Pk[2]};
    const float B[3] = {Next[0] - Pk[0], Next[1] - Pk[1], Next[2] - Pk[2]};
    angle[k] = mrisurf::fastApproxAtan2f(mrisurf::VectorTripleProduct3(B, A, n), dot3(A, B));
  }
  return area;
}

template <class G>
float computeTriangles(G &g) {
  const int nf = g.nf(), nv = g.nv();
  const bool par = parallelHigh();
  double total = 0.0;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 0, nf, &total, nullptr, nullptr);
#pragma omp parallel for if (par) schedule(static)
  for (int p = 0; p < d.partitionSize; p++) {
    mrisurf::romp_omp_get_thread_num();  // ends the process beyond the thread ceiling
    double partial = 0.0;
    for (int fno = d.partitions[p].begin; fno < d.partitions[p].end; fno++) {
      if (g.frip(fno)) continue;
      const int *v = g.fv(fno);
      float P[3][3];
      g.pos(v[0], P[0]);
      g.pos(v[1], P[1]);
      g.pos(v[2], P[2]);
      float n[3];
      const float area = triangleOf(P, n, g.fangle(fno));
      g.farea(fno) = area;
      partial += area;
      g.setFaceNormal(fno, n[0], n[1], n[2]);
    }
    d.partitions[p].partialSum[0] = partial;
  }
  ROMP_Distributor_end(&d);

  const int divisor = vertexAreaDivisor();
#pragma omp parallel for if (par) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    if (g.vrip(vno)) continue;
    const VERTEX_TOPOLOGY &vt = g.vt(vno);
    float sum = 0.0f;
    for (int i = 0; i < vt.num; i++)
      if (!g.frip(vt.f[i])) sum += g.farea(vt.f[i]);
    g.varea(vno) = sum / divisor;
  }
  return static_cast<float>(total);
}

template <class G>
double avgInterVertexDist(G &g, double *std) {
  const int nv = g.nv();
  DistSums t;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 0, nv, &t.sum, &t.sumsq, &t.count);
#pragma omp parallel for if (parallelHigh()) schedule(static)
  for (int p = 0; p < d.partitionSize; p++) {
    double s = 0.0, sq = 0.0, c = 0.0;
    for (int vno = d.partitions[p].begin; vno < d.partitions[p].end; vno++)
      if (!g.vrip(vno)) addOneRing(g, g.vt(vno), g.dist(vno), s, sq, c);
    d.partitions[p].partialSum[0] = s;
    d.partitions[p].partialSum[1] = sq;
    d.partitions[p].partialSum[2] = c;
  }
  ROMP_Distributor_end(&d);
  return distMean(t, std);
}

template <class G>
void flipFace(G &g, int fno) {
  g.farea(fno) = -g.farea(fno);
  float n[3];
  g.faceNormal(fno, n);
  g.setFaceNormal(fno, -n[0], -n[1], -n[2]);
  float *angle = g.fangle(fno);
  for (int k = 0; k < 3; k++) angle[k] = -angle[k];
}

struct OrientSums {
  float total_area, neg_area, neg_orig_area;
};

template <class G>
OrientSums orientPlane(G &g) {
  const int nf = g.nf(), nv = g.nv();
  OrientSums s = {0.0f, 0.0f, 0.0f};
  for (int fno = 0; fno < nf; fno++) {
    if (g.frip(fno)) continue;
    float n[3];
    g.faceNormal(fno, n);
    if (n[2] < 0.0f) flipFace(g, fno);
    const float area = g.farea(fno);
    if (area >= 0.0f) {
      s.total_area += area;
    } else {
      s.neg_area += -area;
      s.neg_orig_area += g.faceOrigArea(fno);
    }
  }
  for (int vno = 0; vno < nv; vno++) {
    if (g.vrip(vno)) continue;
    if (g.vnz(vno) < 0.0f) {
      g.vnz(vno) = -g.vnz(vno);
      g.setNeg(vno, 1);
    } else {
      g.setNeg(vno, 0);
    }
    const VERTEX_TOPOLOGY &vt = g.vt(vno);
    float sum = 0.0f;
    for (int i = 0; i < vt.num; i++) sum += g.farea(vt.f[i]);
    g.varea(vno) = sum / vertexAreaDivisor();
  }
  return s;
}

template <class G>
OrientSums orientEllipsoid(G &g) {
  const int nf = g.nf();
  double total = 0.0, neg = 0.0, negOrig = 0.0;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 0, nf, &total, &neg, &negOrig);
#pragma omp parallel for if (parallelHigh()) schedule(static)
  for (int p = 0; p < d.partitionSize; p++) {
    double t = 0.0, ng = 0.0, no = 0.0;
    for (int fno = d.partitions[p].begin; fno < d.partitions[p].end; fno++) {
      if (g.frip(fno)) continue;
      const int *v = g.fv(fno);
      float p0[3], p1[3], p2[3], n[3];
      g.pos(v[0], p0);
      g.pos(v[1], p1);
      g.pos(v[2], p2);
      g.faceNormal(fno, n);
      const float c[3] = {p0[0] + p1[0] + p2[0], p0[1] + p1[1] + p2[1], p0[2] + p1[2] + p2[2]};
      if (dot3(c, n) < 0.0f) flipFace(g, fno);
      const float area = g.farea(fno);
      if (area >= 0.0f) {
        t += area;
      } else {
        ng += -area;
        no += g.faceOrigArea(fno);
      }
    }
    d.partitions[p].partialSum[0] = t;
    d.partitions[p].partialSum[1] = ng;
    d.partitions[p].partialSum[2] = no;
  }
  ROMP_Distributor_end(&d);
  return {static_cast<float>(total), static_cast<float>(neg), static_cast<float>(negOrig)};
}

void reportAllZero(int nonZero, const char *function) {
  if (nonZero == 0)
    mrisurf::copeWithLogicProblem2(nullptr, nullptr, "all xyz inputs zero - cant fix", __FILE__, __LINE__,
                                   function);
}

bool sphereLike(MRIS_Status st) {
  return st == MRIS_SPHERE || st == MRIS_PARAMETERIZED_SPHERE || st == MRIS_RIGID_BODY;
}

// The last step of a metric computation on a surface or a structure-of-arrays
// record whose total_area is the faces' sum: planes and ellipsoids are
// oriented, with the total and negative areas summed again, and spheres get
// the area of their radius.
template <class S, class G>
void orientAndTotal(S *s, G &g) {
  OrientSums o = {s->total_area, 0.0f, 0.0f};
  if (s->status == MRIS_PLANE)
    o = orientPlane(g);
  else if (s->status >= MRIS_ELLIPSOID && s->status <= MRIS_SPHERICAL_PATCH)
    o = orientEllipsoid(g);
  s->total_area = o.total_area;
  s->neg_area = o.neg_area;
  s->neg_orig_area = o.neg_orig_area;
  if (sphereLike(s->status)) s->total_area = static_cast<float>(4.0 * M_PI * s->radius * s->radius);
}

}  // namespace

// ---------------------------------------------------------------------------
// Face-normal cache.

void setFaceNorm(const MRIS *mris, int fno, float nx, float ny, float nz) {
  FaceNormCacheEntry &e = mris->faceNormCacheEntries[fno];
  e.nx = nx;
  e.ny = ny;
  e.nz = nz;
  mris->faceNormDeferredEntries[fno] &= ~1;
}

void setFaceOrigArea(const MRIS *mris, int fno, float orig_area) {
  mris->faceNormCacheEntries[fno].orig_area = orig_area;
  mris->faceNormDeferredEntries[fno] &= ~2;
}

FaceNormCacheEntry const *getFaceNorm(const MRIS *mris, int fno) { return &mris->faceNormCacheEntries[fno]; }

// ---------------------------------------------------------------------------
// Distances on the record.

static int distanceCount(const VERTEX_TOPOLOGY &vt, int nsize) {
  return nsize == 1 ? vt.vnum : nsize == 2 ? vt.v2num : vt.v3num;
}

// Every vertex's position (current or original) in one dense array, copied in
// parallel: the distance loops read a position once per neighbour, and in the
// records the positions lie far apart.
static std::unique_ptr<float[]> densePositions(const MRIS *mris, bool orig) {
  const int nv = mris->nvertices;
  std::unique_ptr<float[]> xyz(new float[3 * static_cast<size_t>(nv > 0 ? nv : 1)]);
  float *out = xyz.get();
#pragma omp parallel for if (parallelHigh()) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    float *p = out + 3 * static_cast<size_t>(vno);
    p[0] = orig ? v.origx : v.x;
    p[1] = orig ? v.origy : v.y;
    p[2] = orig ? v.origz : v.z;
  }
  return xyz;
}

// Distances of the current (orig false) or original positions into the
// vertices' own lists, for the surface's present ring count.
static void computeRecordDistances(MRIS *mris, bool orig) {
  const int new_dist_nsize = mris->nsize;
  mrisAssert(0 < new_dist_nsize);
  mrisAssert(new_dist_nsize <= 3);
  RecordGeom g{mris};
  const int formula = MRIS_Status_distanceFormula(orig ? mris->orig_status : mris->status);
  const std::unique_ptr<float[]> xyz = densePositions(mris, orig);
  const int nonZero = computeDistances(
      g, formula, DenseAt{xyz.get()},
      [mris, orig](int vno) {
        if (orig) {
          MRISmakeDistOrig(mris, vno);
          return mris->vertices[vno].dist_orig;
        }
        MRISmakeDist(mris, vno);
        return mris->vertices[vno].dist;
      });
  reportAllZero(nonZero, orig ? "mrisComputeOriginalVertexDistancesWkr" : "mrisComputeVertexDistancesWkr");
  // Without a single neighbour no list was made: no distances are held.
  const bool held = (mris->dist_alloced_flags & (orig ? 2 : 1)) != 0;
  (orig ? mris->dist_orig_nsize : mris->dist_nsize) = static_cast<int8_t>(held ? new_dist_nsize : 0);
}

int mrisComputeVertexDistances(MRIS *mris) {
  computeRecordDistances(mris, false);
  return 0;
}

int mrisComputeOriginalVertexDistances(MRIS *mris) {
  computeRecordDistances(mris, true);
  return 0;
}

// Recomputes the stored distances into scratch lists and counts mismatches.
static bool checkDistances(const MRIS *mris, bool orig) {
  const int nsize = orig ? mris->dist_orig_nsize : mris->dist_nsize;
  if (nsize == 0) return true;
  mrisAssert(1 <= nsize && nsize <= 3);
  // The scratch copy runs the computation on a surface whose nsize is the
  // stored ring count and whose vtotal matches it, writing into fresh lists.
  const int nv = mris->nvertices;
  // One block for every vertex's fresh list, at offsets by vertex.
  std::vector<VERTEX_TOPOLOGY> topo(mris->vertices_topology, mris->vertices_topology + nv);
  std::vector<size_t> offset(static_cast<size_t>(nv) + 1, 0);
  for (int vno = 0; vno < nv; vno++) {
    topo[vno].vtotal = static_cast<int16_t>(distanceCount(topo[vno], nsize));
    offset[vno + 1] = offset[vno] + static_cast<size_t>(std::max<int>(topo[vno].vtotal, 0));
  }
  std::vector<float> fresh(std::max<size_t>(offset[nv], 1), 0.0f);
  MRIS view = *mris;
  view.vertices_topology = topo.data();
  RecordGeom g{&view};
  const int formula = MRIS_Status_distanceFormula(orig ? mris->orig_status : mris->status);
  const std::unique_ptr<float[]> xyz = densePositions(mris, orig);
  const int nonZero = computeDistances(
      g, formula, DenseAt{xyz.get()},
      [&fresh, &offset](int vno) { return fresh.data() + offset[vno]; });
  reportAllZero(nonZero, orig ? "mrisComputeOriginalVertexDistancesWkr" : "mrisComputeVertexDistancesWkr");
  const vertex_type_ *vs = mris->vertices;
  long mismatches = 0;
  for (int vno = 0; vno < nv; vno++) {
    if (vs[vno].ripflag) continue;
    const float *stored = orig ? vs[vno].dist_orig : vs[vno].dist;
    if (!stored) continue;
    const int capacity = orig ? vs[vno].dist_orig_capacity : vs[vno].dist_capacity;
    const int n = std::min<int>(topo[vno].vtotal, capacity);
    const float *mine = fresh.data() + offset[vno];
    for (int j = 0; j < n; j++)
      if (!(stored[j] == mine[j])) mismatches++;
    if (topo[vno].vtotal > capacity) mismatches += topo[vno].vtotal - capacity;
  }
  return mismatches == 0;
}

bool mrisCheckDist(const MRIS *mris) { return checkDistances(mris, false); }
bool mrisCheckDistOrig(const MRIS *mris) { return checkDistances(mris, true); }

// ---------------------------------------------------------------------------
// Metric properties on the record.

int MRIScomputeNormals(MRIS *mris) {
  RecordGeom g{mris};
  computeNormals(g);
  return 0;
}

void mrisNormalFace(MRIS *mris, int fno, int n, float norm[3]) {
  RecordGeom g{mris};
  cornerNormal(g, fno, n, norm);
}

void mrisComputeSurfaceDimensions(MRIS *mris) {
  RecordGeom g{mris};
  const Box b = computeBox(g);
  storeBox(mris, b);
}

int MRIScomputeTriangleProperties(MRIS *mris) {
  RecordGeom g{mris};
  mris->total_area = computeTriangles(g);
  return 0;
}

void mrisSetAvgInterVertexDist(MRIS *mris, double value) { mris->avg_vertex_dist = value; }

double MRIScomputeAvgInterVertexDist(MRIS *mris, double *std) {
  RecordGeom g{mris};
  const double mean = avgInterVertexDist(g, std);
  mrisSetAvgInterVertexDist(mris, mean);
  return mean;
}

int mrisOrientPlane(MRIS *mris) {
  RecordGeom g{mris};
  const OrientSums s = orientPlane(g);
  mris->total_area = s.total_area;
  mris->neg_area = s.neg_area;
  mris->neg_orig_area = s.neg_orig_area;
  return 0;
}

int MRISupdateEllipsoidSurface(MRIS *mris) {
  if (mris->status == MRIS_UNORIENTED_SPHERE) return 0;
  RecordGeom g{mris};
  const OrientSums s = orientEllipsoid(g);
  mris->total_area = s.total_area;
  mris->neg_area = s.neg_area;
  mris->neg_orig_area = s.neg_orig_area;
  return 0;
}

int mrisOrientSurface(MRIS *mris) {
  if (mris->status == MRIS_PLANE) return mrisOrientPlane(mris);
  if (mris->status >= MRIS_ELLIPSOID && mris->status <= MRIS_SPHERICAL_PATCH) return MRISupdateEllipsoidSurface(mris);
  return 0;
}

static void computeMetricPropertiesClassic(MRIS *mris) {
  MRIScomputeNormals(mris);
  mrisComputeSurfaceDimensions(mris);
  mrisComputeVertexDistances(mris);
  MRIScomputeTriangleProperties(mris);
  mris->avg_vertex_area = mris->total_area / static_cast<float>(mris->nvertices);
  MRIScomputeAvgInterVertexDist(mris, &mris->std_vertex_dist);
  mrisOrientSurface(mris);
  if (sphereLike(mris->status)) mris->total_area = static_cast<float>(4.0 * M_PI * mris->radius * mris->radius);
}

int MRIScomputeMetricProperties(MRIS *mris) {
  count_MRIScomputeMetricProperties_calls++;
  if (std::getenv("KQ_FASTER_MP")) return MRIScomputeMetricPropertiesFaster(mris);
  const bool useOld = std::getenv("KORTIQ_OLD_MRIScomputeMetricProperties") != nullptr;
  const bool useNew = std::getenv("KORTIQ_NEW_MRIScomputeMetricProperties") != nullptr;
  if (useOld && !useNew) {
    computeMetricPropertiesClassic(mris);
    return 0;
  }
  MRIS_MP mp;
  MRISMP_ctr(&mp);
  MRISfreeDistsButNotOrig(mris);
  MRISMP_load(&mp, mris);
  MRIScomputeMetricProperties(&mp);
  if (useOld) {
    computeMetricPropertiesClassic(mris);
    MRISMP_unload(mris, &mp, true);
  } else {
    MRISMP_unload(mris, &mp, false);
  }
  MRISMP_dtr(&mp);
  return 0;
}

// ---------------------------------------------------------------------------
// Structure-of-arrays record.

void MRISMP_ctr(MRIS_MP *mp) { std::memset(static_cast<void *>(mp), 0, sizeof(*mp)); }

namespace {

// The block of the last record destroyed, kept so that the next call on a
// surface of the same size neither allocates nor faults its pages in again.
struct RetainedBlock {
  std::mutex lock;
  void *block = nullptr;
  size_t bytes = 0;
};

RetainedBlock &retainedBlock() {
  static RetainedBlock r;
  return r;
}

// A block of at least `bytes`: the retained one when it is large enough.
void *takeBlock(size_t bytes, size_t *got) {
  RetainedBlock &r = retainedBlock();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.block && r.bytes >= bytes) {
      void *p = r.block;
      *got = r.bytes;
      r.block = nullptr;
      r.bytes = 0;
      return p;
    }
  }
  void *p = std::malloc(bytes);
  if (!p) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISMP_load: could not allocate %zu bytes", bytes);
  *got = bytes;
  return p;
}

// Keeps the larger of the retained block and this one; frees the other.
void giveBackBlock(void *p, size_t bytes) {
  if (!p) return;
  RetainedBlock &r = retainedBlock();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.bytes < bytes) {
    std::swap(r.block, p);
    std::swap(r.bytes, bytes);
  }
  std::free(p);
}

// Lays the record's arrays out in one block, each on its own cache lines.
// The first pass (no base) only measures.
class BlockLayout {
 public:
  explicit BlockLayout(char *base) : base_(base) {}
  template <typename T>
  void take(T *&p, int n) {
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(T);
    p = base_ ? reinterpret_cast<T *>(base_ + used_) : nullptr;
    used_ += (bytes + 63) & ~static_cast<size_t>(63);
  }
  size_t used() const { return used_; }

 private:
  char *base_;
  size_t used_ = 0;
};

// Points every array of the record into the layout.
void layOut(MRIS_MP *mp, BlockLayout &l) {
  const int nv = mp->nvertices, nf = mp->nfaces;
  l.take(mp->f_v, nf);
  l.take(mp->f_ripflag, nf);
  l.take(mp->f_orig_area, nf);
  l.take(mp->f_orig_angle, nf);
  l.take(mp->f_normSet, nf);
  l.take(mp->f_normal, nf);
  l.take(mp->f_area, nf);
  l.take(mp->f_angle, nf);
  float **vf[] = {&mp->v_x,     &mp->v_y,     &mp->v_z,     &mp->v_whitex, &mp->v_whitey,   &mp->v_whitez,
                  &mp->v_pialx, &mp->v_pialy, &mp->v_pialz, &mp->v_wnx,    &mp->v_wny,      &mp->v_wnz,
                  &mp->v_cx,    &mp->v_cy,    &mp->v_cz,    &mp->v_curv,   &mp->v_origarea, &mp->v_area,
                  &mp->v_nx,    &mp->v_ny,    &mp->v_nz};
  for (float **p : vf) l.take(*p, nv);
  l.take(mp->v_ripflag, nv);
  l.take(mp->v_vsize, nv);
  l.take(mp->v_fno, nv);
  l.take(mp->v_border, nv);
  if (mp->status == MRIS_PLANE) l.take(mp->v_neg, nv);
  l.take(mp->v_dist, nv);
  l.take(mp->v_dist_capacity, nv);
  l.take(mp->v_dist_storage, nv);
}

}  // namespace

void MRISMP_dtr(MRIS_MP *mp) {
  if (mp->v_dist_storage) {
    float **storage = mp->v_dist_storage;
#pragma omp parallel for if (parallelHigh() && mp->nvertices > 4096) schedule(static)
    for (int vno = 0; vno < mp->nvertices; vno++)
      if (storage[vno]) mrisListFree(mp->mris, storage[vno]);
  }
  giveBackBlock(mp->block, mp->blockBytes);
  MRISMP_ctr(mp);
}

void MRISMP_load(MRIS_MP *mp, MRIS *mris) {
  MRISMP_dtr(mp);
  MRISMP_ctr(mp);
  mp->mris = mris;
  mp->status = mris->status;
  mp->orig_status = mris->orig_status;
  const int nv = mp->nvertices = mris->nvertices;
  const int nf = mp->nfaces = mris->nfaces;
  mp->nsize = mris->nsize;
  mp->radius = mris->radius;
  mp->dist_nsize = mris->dist_nsize;
  mp->vertices_topology = mris->vertices_topology;

  BlockLayout measure(nullptr);
  layOut(mp, measure);
  mp->block = takeBlock(measure.used(), &mp->blockBytes);
  BlockLayout place(static_cast<char *>(mp->block));
  layOut(mp, place);

  // Copies are independent per element, so they are split over the threads.
  const bool par = parallelHigh();
#pragma omp parallel for if (par) schedule(static)
  for (int fno = 0; fno < nf; fno++) {
    const FACE &f = mris->faces[fno];
    for (int k = 0; k < 3; k++) {
      mp->f_v[fno][k] = f.v[k];
      mp->f_orig_angle[fno][k] = f.orig_angle[k];
    }
    mp->f_ripflag[fno] = f.ripflag;
    mp->f_orig_area[fno] = getFaceNorm(mris, fno)->orig_area;
    mp->f_normSet[fno] = 0;
    mp->f_area[fno] = 0.0f;
    for (int k = 0; k < 3; k++) mp->f_normal[fno][k] = mp->f_angle[fno][k] = 0.0f;
  }
#pragma omp parallel for if (par) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    mp->v_ripflag[vno] = v.ripflag;
    mp->v_vsize[vno] = mrisVertexVSize(mris, vno);
    mp->v_whitex[vno] = v.whitex;
    mp->v_whitey[vno] = v.whitey;
    mp->v_whitez[vno] = v.whitez;
    mp->v_pialx[vno] = v.pialx;
    mp->v_pialy[vno] = v.pialy;
    mp->v_pialz[vno] = v.pialz;
    mp->v_wnx[vno] = v.wnx;
    mp->v_wny[vno] = v.wny;
    mp->v_wnz[vno] = v.wnz;
    mp->v_x[vno] = v.x;
    mp->v_y[vno] = v.y;
    mp->v_z[vno] = v.z;
    mp->v_border[vno] = v.border;
    mp->v_cx[vno] = v.cx;
    mp->v_cy[vno] = v.cy;
    mp->v_cz[vno] = v.cz;
    mp->v_curv[vno] = v.curv;
    mp->v_origarea[vno] = v.origarea;
    mp->v_fno[vno] = v.fno;
    // A vertex whose normal stays degenerate keeps the surface's normal and area.
    mp->v_nx[vno] = v.nx;
    mp->v_ny[vno] = v.ny;
    mp->v_nz[vno] = v.nz;
    mp->v_area[vno] = v.area;
    if (mp->v_neg) mp->v_neg[vno] = 0;
    mp->v_dist[vno] = nullptr;
    mp->v_dist_capacity[vno] = 0;
    mp->v_dist_storage[vno] = nullptr;
  }
}

// The record's distance list of a vertex with room for its neighbour list:
// the block the record holds, or the one the surface retained for the vertex.
static float *MRISMP_makeDist2(MRIS_MP *mp, int vno) {
  const int n = mp->v_vsize[vno];
  if (mp->v_dist[vno] && mp->v_dist_capacity[vno] >= n) return mp->v_dist[vno];
  float *block = mrisStealDistStore(mp->mris, vno, n);
  mrisListFree(mp->mris, mp->v_dist_storage[vno]);
  mp->v_dist_storage[vno] = block;
  mp->v_dist[vno] = block;
  mp->v_dist_capacity[vno] = n;
  return block;
}

// The metric properties of the record; false, before anything but normals
// and areas is written, when refuseDegenerate and a vertex normal is degenerate.
static bool computeRecordMetrics(MRIS_MP *mp, bool refuseDegenerate) {
  ArrayGeom g{mp};
  if (!computeNormals(g, refuseDegenerate)) return false;

  const Box b = computeBox(g);
  storeBox(mp, b);

  const int new_dist_nsize = mp->nsize;
  mrisAssert(0 < new_dist_nsize);
  mrisAssert(new_dist_nsize <= 3);
  DistSums oneRing;
  const int nonZero = computeDistances(
      g, MRIS_Status_distanceFormula(mp->status),
      [mp](int vno, float p[3]) {
        p[0] = mp->v_x[vno];
        p[1] = mp->v_y[vno];
        p[2] = mp->v_z[vno];
      },
      [mp](int vno) { return MRISMP_makeDist2(mp, vno); }, &oneRing);
  reportAllZero(nonZero, "MRISMP_computeVertexDistancesWkr");
  mp->dist_nsize = static_cast<int8_t>(new_dist_nsize);

  mp->total_area = computeTriangles(g);
  mp->avg_vertex_area = mp->total_area / static_cast<float>(mp->nvertices);
  // The 1-ring statistics were summed with the distances: nothing later in
  // the computation moves a vertex or changes a distance.
  mp->avg_vertex_dist = distMean(oneRing, &mp->std_vertex_dist);

  orientAndTotal(mp, g);
  return true;
}

int MRIScomputeMetricProperties(MRIS_MP *mp) {
  computeRecordMetrics(mp, false);
  return 0;
}

// ---------------------------------------------------------------------------
// The first metric properties of a fresh read, on the record.
//
// The same values as the structure-of-arrays computation that refuses
// degenerate normals followed by its write-back, computed without that
// record's copy of the surface: the positions and ripflags go to dense
// arrays, one pass over the faces takes the corner normals and areas of the
// normal step (each face's edges made unit once, for both corners they
// belong to) together with the triangle properties, and one pass over the
// vertices sums them. Vertex results are written only once every normal is
// known to be good.

namespace {

// What the vertex pass needs of a face: the corner normals and corner areas
// of the normal step and the face's area.
struct FaceCorners {
  float corner[3][4];  // per corner: the normal's x, y and z, then the area
  float faceArea;
  int8_t ripped;
};

// A vertex's results, held until they are written.
struct VertexResult {
  float nx, ny, nz;
  float normalArea;    // becomes origarea when that is unset
  float triangleArea;  // the vertex's area
  int8_t border;       // a face of the vertex is ripped
};

// Positions and ripflags of the vertices in dense arrays, the rest on the record.
struct DenseGeom {
  MRIS *mris;
  const float *xyz;
  const int8_t *rip;
  int nv() const { return mris->nvertices; }
  void pos(int vno, float p[3]) const { std::memcpy(p, xyz + 3 * static_cast<size_t>(vno), sizeof(float) * 3); }
  const VERTEX_TOPOLOGY &vt(int vno) const { return mris->vertices_topology[vno]; }
  int8_t vrip(int vno) const { return rip[vno]; }
};

// Stores what the face pass finds for one face: its area, angles and
// normal, and what the vertex pass needs.
void storeFace(MRIS *mris, int fno, FaceCorners &fc, float area, const float normal[3], const float angle[3]) {
  FACE &face = mris->faces[fno];
  fc.faceArea = area;
  face.area = area;
  std::memcpy(face.angle, angle, sizeof face.angle);
  setFaceNorm(mris, fno, normal[0], normal[1], normal[2]);
  mris->faceNormDeferredEntries[fno] &= ~2;  // the original area is as it was
}

// Edge k runs from corner k to corner k+1: corner c's normal is the unit edge
// c+2 (P - Prev) across the unit edge c (Next - P), as cornerNormal forms it,
// and its area is half their cross product, as vertexNormal's.
void faceOf(MRIS *mris, int fno, const float P[3][3], FaceCorners &fc) {
  float e[3][3], u[3][3];
  for (int k = 0; k < 3; k++) {
    const float *a = P[k], *b = P[(k + 1) % 3];
    e[k][0] = u[k][0] = b[0] - a[0];
    e[k][1] = u[k][1] = b[1] - a[1];
    e[k][2] = u[k][2] = b[2] - a[2];
    unitize(u[k]);
  }
  for (int c = 0; c < 3; c++) {
    cross3(u[(c + 2) % 3], u[c], fc.corner[c]);
    if (UnitizeNormalFace) unitize(fc.corner[c]);
    float x[3];
    cross3(e[(c + 2) % 3], e[c], x);
    fc.corner[c][3] = static_cast<float>(0.5 * std::sqrt(static_cast<double>(dot3(x, x))));
  }
  float n[3], angle[3];
  const float area = triangleOf(P, n, angle);
  storeFace(mris, fno, fc, area, n, angle);
}

#if defined(__SSE2__)
// faceOf for four faces at once, each in a vector lane doing the same single
// and double precision arithmetic.
struct Lanes3 {
  __m128 x, y, z;
};

inline Lanes3 sub3(const Lanes3 &a, const Lanes3 &b) {
  return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}

inline __m128 dot3(const Lanes3 &a, const Lanes3 &b) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z));
}

inline Lanes3 cross3(const Lanes3 &a, const Lanes3 &b) {
  return {_mm_sub_ps(_mm_mul_ps(a.y, b.z), _mm_mul_ps(a.z, b.y)),
          _mm_sub_ps(_mm_mul_ps(a.z, b.x), _mm_mul_ps(a.x, b.z)),
          _mm_sub_ps(_mm_mul_ps(a.x, b.y), _mm_mul_ps(a.y, b.x))};
}

inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// unitize: divided by the length where that is greater than 0.
inline Lanes3 unitize(const Lanes3 &a) {
  const __m128 len = _mm_sqrt_ps(dot3(a, a));
  const __m128 positive = _mm_cmpgt_ps(len, _mm_setzero_ps());
  return {select(positive, _mm_div_ps(a.x, len), a.x), select(positive, _mm_div_ps(a.y, len), a.y),
          select(positive, _mm_div_ps(a.z, len), a.z)};
}

// 0.5 * sqrt(x) in double precision, as float.
inline __m128 halfRootInDouble(__m128 x) {
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d lo = _mm_mul_pd(half, _mm_sqrt_pd(_mm_cvtps_pd(x)));
  const __m128d hi = _mm_mul_pd(half, _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x))));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// The corners of the four faces fno[0..3].
Lanes3 cornersOfFour(const MRIS *mris, const float *xyz, const int fno[4], int k) {
  const float *q[4];
  for (int l = 0; l < 4; l++) q[l] = xyz + 3 * static_cast<size_t>(mris->faces[fno[l]].v[k]);
  return {_mm_setr_ps(q[0][0], q[1][0], q[2][0], q[3][0]), _mm_setr_ps(q[0][1], q[1][1], q[2][1], q[3][1]),
          _mm_setr_ps(q[0][2], q[1][2], q[2][2], q[3][2])};
}

void facesOfFour(MRIS *mris, const float *xyz, const int fno[4], FaceCorners *corners, float area[4]) {
  Lanes3 P[3];
  for (int k = 0; k < 3; k++) P[k] = cornersOfFour(mris, xyz, fno, k);
  Lanes3 e[3], u[3];
  for (int k = 0; k < 3; k++) {
    e[k] = sub3(P[(k + 1) % 3], P[k]);
    u[k] = unitize(e[k]);
  }
  for (int c = 0; c < 3; c++) {
    Lanes3 n = cross3(u[(c + 2) % 3], u[c]);
    if (UnitizeNormalFace) n = unitize(n);
    const Lanes3 w = cross3(e[(c + 2) % 3], e[c]);
    // Lane l becomes face l's corner c: x, y, z, area.
    __m128 r0 = n.x, r1 = n.y, r2 = n.z, r3 = halfRootInDouble(dot3(w, w));
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(corners[fno[0]].corner[c], r0);
    _mm_storeu_ps(corners[fno[1]].corner[c], r1);
    _mm_storeu_ps(corners[fno[2]].corner[c], r2);
    _mm_storeu_ps(corners[fno[3]].corner[c], r3);
  }
  // triangleOf
  const Lanes3 a = sub3(P[1], P[0]), b = sub3(P[2], P[0]);
  Lanes3 n = cross3(a, b);
  const __m128 len2 = dot3(n, n);
  _mm_storeu_ps(area, halfRootInDouble(len2));
  const __m128 len = _mm_sqrt_ps(len2);
  const __m128 scale = _mm_cmpnlt_ps(len, _mm_set1_ps(FLT_EPSILON));
  const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), len);
  n = {select(scale, _mm_mul_ps(n.x, inv), n.x), select(scale, _mm_mul_ps(n.y, inv), n.y),
       select(scale, _mm_mul_ps(n.z, inv), n.z)};
  alignas(16) float normal[3][4], angle[3][4];
  _mm_store_ps(normal[0], n.x);
  _mm_store_ps(normal[1], n.y);
  _mm_store_ps(normal[2], n.z);
  for (int k = 0; k < 3; k++) {
    const Lanes3 A = sub3(P[(k + 2) % 3], P[k]), B = sub3(P[(k + 1) % 3], P[k]);
    // VectorTripleProduct3(B, A, n)
    const __m128 c1 = _mm_sub_ps(_mm_mul_ps(B.y, A.z), _mm_mul_ps(B.z, A.y));
    const __m128 c2 = _mm_sub_ps(_mm_mul_ps(B.z, A.x), _mm_mul_ps(A.z, B.x));
    const __m128 c3 = _mm_sub_ps(_mm_mul_ps(A.y, B.x), _mm_mul_ps(A.x, B.y));
    const __m128 t = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c2, n.y), _mm_mul_ps(c1, n.x)), _mm_mul_ps(c3, n.z));
    alignas(16) float ty[4], tx[4];
    _mm_store_ps(ty, t);
    _mm_store_ps(tx, dot3(A, B));
    fastApproxAtan2f4(ty, tx, angle[k]);
  }
  for (int l = 0; l < 4; l++) {
    const float nl[3] = {normal[0][l], normal[1][l], normal[2][l]}, al[3] = {angle[0][l], angle[1][l], angle[2][l]};
    storeFace(mris, fno[l], corners[fno[l]], area[l], nl, al);
  }
}
#endif

// The normal step's corner normals and areas and the triangle properties of
// every face; the face's area, angles and normal are stored. Returns the
// total area, summed as computeTriangles sums it. Unripped faces go four at a
// time through the vector lanes, their areas added in face order.
double faceCorners(MRIS *mris, const float *xyz, FaceCorners *corners) {
  mrisurf::fastApproxAtan2f(0.0f, 1.0f);  // its table is made here, by all threads
  const int nf = mris->nfaces;
  double total = 0.0;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 0, nf, &total, nullptr, nullptr);
#pragma omp parallel for if (parallelHigh()) schedule(static)
  for (int p = 0; p < d.partitionSize; p++) {
    mrisurf::romp_omp_get_thread_num();  // ends the process beyond the thread ceiling
    double partial = 0.0;
    // Faces one at a time, for those left over from the lanes.
    auto one = [&](int fno) {
      float P[3][3];
      for (int k = 0; k < 3; k++) std::memcpy(P[k], xyz + 3 * static_cast<size_t>(mris->faces[fno].v[k]), sizeof P[k]);
      faceOf(mris, fno, P, corners[fno]);
      partial += corners[fno].faceArea;
    };
    int batch[4], held = 0;
    for (int fno = d.partitions[p].begin; fno < d.partitions[p].end; fno++) {
      const FACE &face = mris->faces[fno];
      corners[fno].ripped = face.ripflag;
      if (face.ripflag) continue;
#if defined(__SSE2__)
      batch[held++] = fno;
      if (held < 4) continue;
      float area[4];
      facesOfFour(mris, xyz, batch, corners, area);
      for (int l = 0; l < 4; l++) partial += area[l];
      held = 0;
#else
      one(fno);
#endif
    }
    for (int l = 0; l < held; l++) one(batch[l]);
    d.partitions[p].partialSum[0] = partial;
  }
  ROMP_Distributor_end(&d);
  return total;
}

// Every unripped vertex's normal and areas from its faces, in the order of its
// face list as vertexNormal and computeTriangles take them. False when a
// vertex normal is degenerate.
bool vertexResults(const MRIS *mris, const int8_t *rip, const FaceCorners *corners, VertexResult *out) {
  const int nv = mris->nvertices;
  const int divisor = vertexAreaDivisor();
  bool good = true;
#pragma omp parallel for if (parallelHigh()) schedule(static) reduction(&& : good)
  for (int vno = 0; vno < nv; vno++) {
    if (rip[vno]) continue;
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    for (int i = 0; i < vt.num; i++) __builtin_prefetch(&corners[vt.f[i]]);
    float s[3] = {0, 0, 0};
    float areaSum = 0.0f, triangles = 0.0f;
    int counted = 0;
    int8_t border = 0;
    for (int i = 0; i < vt.num; i++) {
      const FaceCorners &fc = corners[vt.f[i]];
      if (fc.ripped) {
        border = 1;
        continue;
      }
      counted++;
      const float *corner = fc.corner[vt.n[i]];
      s[0] += corner[0];
      s[1] += corner[1];
      s[2] += corner[2];
      areaSum += corner[3];
      triangles += fc.faceArea;
    }
    const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    if (counted > 0 && !(len > 0.0f)) {
      good = false;
      continue;
    }
    VertexResult &r = out[vno];
    if (len > 0.0f) {
      r.nx = s[0] / len;
      r.ny = s[1] / len;
      r.nz = s[2] / len;
    } else {
      r.nx = r.ny = r.nz = 0.0f;
    }
    r.normalArea = areaSum / divisor;
    r.triangleArea = triangles / divisor;
    r.border = border;
  }
  return good;
}

void writeVertexResult(vertex_type_ &v, const VertexResult &r) {
  v.nx = r.nx;
  v.ny = r.ny;
  v.nz = r.nz;
  if (v.origarea < 0.0f) v.origarea = r.normalArea;
  v.area = r.triangleArea;
  if (r.border) v.border = 1;
}

// The vertex results; with positions set, the current positions are also
// stored as the temporary set (MRISstoreCurrentPositions).
void writeVertexResults(MRIS *mris, const int8_t *rip, const VertexResult *results, bool positions) {
  const int nv = mris->nvertices;
#pragma omp parallel for if (parallelHigh()) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    vertex_type_ &v = mris->vertices[vno];
    if (positions) {
      v.tx = v.x;
      v.ty = v.y;
      v.tz = v.z;
    }
    if (!rip[vno]) writeVertexResult(v, results[vno]);
  }
}

// The metric properties of a fresh read from the dense positions and
// ripflags; with rings, the distances cover the rings 1-3 built already.
bool firstMetricProperties(MRIS *mris, const MrisDenseVertices &dense, bool rings) {
  if (std::getenv("KQ_FASTER_MP") || std::getenv("KORTIQ_OLD_MRIScomputeMetricProperties") ||
      std::getenv("KORTIQ_NEW_MRIScomputeMetricProperties"))
    return false;
  MRISfreeDistsButNotOrig(mris);
  const int nv = mris->nvertices;
  const size_t n = static_cast<size_t>(nv);
  const mrisurf::ScratchBlock<float> &xyz = dense.xyz;
  const mrisurf::ScratchBlock<int8_t> &rip = dense.rip;
  const int formula = MRIS_Status_distanceFormula(mris->status);
  DenseGeom dg{mris, xyz.get(), rip.get()};
  DistSums oneRing;
  double total;
  {
    mrisurf::ScratchBlock<VertexResult> results(n);
    {
      mrisurf::ScratchBlock<FaceCorners> corners(static_cast<size_t>(mris->nfaces));
      total = faceCorners(mris, xyz.get(), corners.get());
      if (!vertexResults(mris, rip.get(), corners.get(), results.get())) return false;
    }
    writeVertexResults(mris, rip.get(), results.get(), rings);
  }
  // The distance lists come last, once the scratch above is given back.
  auto makeDist = [mris](int vno) {
    MRISmakeDist(mris, vno);
    return mris->vertices[vno].dist;
  };
  const int nonZero = rings ? computeDistances(dg, formula, DenseAt{xyz.get()}, makeDist, &oneRing, ThreeRings())
                            : computeDistances(dg, formula, DenseAt{xyz.get()}, makeDist, &oneRing);
  reportAllZero(nonZero, "MRISMP_computeVertexDistancesWkr");
  // With rings, as mrisComputeVertexDistances leaves it for the 3 rings.
  if (rings)
    mris->dist_nsize = static_cast<int8_t>((mris->dist_alloced_flags & 1) ? 3 : 0);
  else
    mris->dist_nsize = mris->nsize;
  storeBox(mris, computeBox(dg));

  mris->total_area = static_cast<float>(total);
  mris->avg_vertex_area = mris->total_area / static_cast<float>(nv);
  mrisSetAvgInterVertexDist(mris, distMean(oneRing, &mris->std_vertex_dist));
  RecordGeom g{mris};
  orientAndTotal(mris, g);
  count_MRIScomputeMetricProperties_calls++;
  return true;
}

}  // namespace

bool mrisComputeFirstMetricProperties(MRIS *mris) {
  const MrisDenseVertices dense(mris);
  return firstMetricProperties(mris, dense, false);
}

bool mrisComputeFirstMetricPropertiesWithRings(MRIS *mris, const MrisDenseVertices &dense) {
  return firstMetricProperties(mris, dense, true);
}

void mrisSurfaceDimensionsOfDense(MRIS *mris, const MrisDenseVertices &dense) {
  DenseGeom dg{mris, dense.xyz.get(), dense.rip.get()};
  storeBox(mris, computeBox(dg));
}

MrisDenseVertices::MrisDenseVertices(size_t nvertices) : xyz(3 * nvertices), rip(nvertices) {}

MrisDenseVertices::MrisDenseVertices(const MRIS *mris) : MrisDenseVertices(static_cast<size_t>(mris->nvertices)) {
  const int nv = mris->nvertices;
#pragma omp parallel for if (parallelHigh()) schedule(static)
  for (int vno = 0; vno < nv; vno++) set(vno, mris->vertices[vno]);
}

void mrisReportAllZeroRingDistances(const MRIS *mris) {
  int nonZero = 0;
  for (int vno = 0; vno < mris->nvertices && !nonZero; vno++)
    if (!mris->vertices[vno].ripflag && mris->vertices[vno].x != 0.0f) nonZero = 1;
  reportAllZero(nonZero, "mrisComputeVertexDistancesWkr");
}

namespace {

// Prints differences between the surface and the record, at most 11 per group.
struct Differences {
  int shown = 0;
  void report(int no, const char *label, double surfaceValue, double recordValue) {
    static int printedInProcess = 0;
    if (shown++ >= 11) return;
    if (printedInProcess++ == 0) std::printf("b %s:%d  needed\n", "mrisurf_metricProperties_fast", 335);
    std::printf("no:%d  %s  %f != %f  during count_MRIScomputeMetricProperties_calls:%d\n", no, label,
                surfaceValue, recordValue, count_MRIScomputeMetricProperties_calls);
  }
  template <typename A, typename B>
  void cmp(int no, const char *label, A surfaceValue, B recordValue) {
    if (!(surfaceValue == recordValue)) report(no, label, double(surfaceValue), double(recordValue));
  }
};

}  // namespace

void MRISMP_unload(MRIS *mris, MRIS_MP *mp, bool checkOnly) {
  Differences top, verts, faces;
  if (checkOnly) {
    for (int fno = 0; fno < mp->nfaces && fno < mris->nfaces; fno++) {
      const int same = std::memcmp(mris->faces[fno].v, mp->f_v[fno], sizeof(mp->f_v[fno]));
      if (same != 0) top.report(fno, "0", 0, same);
    }
    top.cmp(-1, "mris->avg_vertex_dist", mris->avg_vertex_dist, mp->avg_vertex_dist);
  } else {
    mrisSetAvgInterVertexDist(mris, mp->avg_vertex_dist);
  }
  // The surface must not have changed under the record.
  if (mris->status != mp->status) top.report(-1, "1", 1, 0);
  if (mris->orig_status != mp->orig_status) top.report(-1, "1", 1, 0);
  if (mris->nvertices != mp->nvertices) top.report(-1, "1", 1, 0);
  if (mris->nfaces != mp->nfaces) top.report(-1, "1", 1, 0);
  if (mris->nsize != mp->nsize) top.report(-1, "1", 1, 0);
  if (!(mris->radius == mp->radius)) top.report(-1, "1", 1, 0);
  if (mris->vertices_topology != mp->vertices_topology) top.report(-1, "1", 1, 0);

  if (checkOnly) {
    top.cmp(-1, "mris->dist_nsize", mris->dist_nsize, mp->dist_nsize);
    top.cmp(-1, "mris->xlo", mris->xlo, mp->xlo);
    top.cmp(-1, "mris->xhi", mris->xhi, mp->xhi);
    top.cmp(-1, "mris->ylo", mris->ylo, mp->ylo);
    top.cmp(-1, "mris->yhi", mris->yhi, mp->yhi);
    top.cmp(-1, "mris->zlo", mris->zlo, mp->zlo);
    top.cmp(-1, "mris->zhi", mris->zhi, mp->zhi);
    top.cmp(-1, "mris->xctr", mris->xctr, mp->xctr);
    top.cmp(-1, "mris->yctr", mris->yctr, mp->yctr);
    top.cmp(-1, "mris->zctr", mris->zctr, mp->zctr);
    top.cmp(-1, "mris->total_area", mris->total_area, mp->total_area);
    top.cmp(-1, "mris->avg_vertex_area", mris->avg_vertex_area, mp->avg_vertex_area);
    top.cmp(-1, "mris->std_vertex_dist", mris->std_vertex_dist, mp->std_vertex_dist);
    top.cmp(-1, "mris->neg_orig_area", mris->neg_orig_area, mp->neg_orig_area);
    top.cmp(-1, "mris->neg_area", mris->neg_area, mp->neg_area);
  } else {
    mris->dist_nsize = mp->dist_nsize;
    mris->xlo = mp->xlo;
    mris->xhi = mp->xhi;
    mris->ylo = mp->ylo;
    mris->yhi = mp->yhi;
    mris->zlo = mp->zlo;
    mris->zhi = mp->zhi;
    mris->xctr = mp->xctr;
    mris->yctr = mp->yctr;
    mris->zctr = mp->zctr;
    mris->total_area = mp->total_area;
    mris->avg_vertex_area = mp->avg_vertex_area;
    mris->std_vertex_dist = mp->std_vertex_dist;
    mris->neg_orig_area = mp->neg_orig_area;
    mris->neg_area = mp->neg_area;
  }

  const int nv = std::min(mris->nvertices, mp->nvertices);
  // Inputs the computation must not have changed, compared in both modes.
  auto inputsDiffer = [&](int vno) {
    const vertex_type_ &v = mris->vertices[vno];
    return !(v.ripflag == mp->v_ripflag[vno] && v.whitex == mp->v_whitex[vno] && v.whitey == mp->v_whitey[vno] &&
             v.whitez == mp->v_whitez[vno] && v.pialx == mp->v_pialx[vno] && v.pialy == mp->v_pialy[vno] &&
             v.pialz == mp->v_pialz[vno] && v.wnx == mp->v_wnx[vno] && v.wny == mp->v_wny[vno] &&
             v.wnz == mp->v_wnz[vno]);
  };
  auto reportInputs = [&](int vno) {
    const vertex_type_ &v = mris->vertices[vno];
    verts.cmp(vno, "v->ripflag", v.ripflag, mp->v_ripflag[vno]);
    verts.cmp(vno, "v->whitex", v.whitex, mp->v_whitex[vno]);
    verts.cmp(vno, "v->whitey", v.whitey, mp->v_whitey[vno]);
    verts.cmp(vno, "v->whitez", v.whitez, mp->v_whitez[vno]);
    verts.cmp(vno, "v->pialx", v.pialx, mp->v_pialx[vno]);
    verts.cmp(vno, "v->pialy", v.pialy, mp->v_pialy[vno]);
    verts.cmp(vno, "v->pialz", v.pialz, mp->v_pialz[vno]);
    verts.cmp(vno, "v->wnx", v.wnx, mp->v_wnx[vno]);
    verts.cmp(vno, "v->wny", v.wny, mp->v_wny[vno]);
    verts.cmp(vno, "v->wnz", v.wnz, mp->v_wnz[vno]);
  };

  if (!checkOnly) {
    // Each vertex is written by one thread; differences of the inputs are
    // then reported in vertex order.
    int differ = 0;
#pragma omp parallel for if (parallelHigh()) schedule(static) reduction(+ : differ)
    for (int vno = 0; vno < nv; vno++) {
      vertex_type_ &v = mris->vertices[vno];
      if (v.ripflag && mp->v_ripflag[vno]) continue;
      if (mp->v_neg) v.neg = mp->v_neg[vno];
      if (mp->v_dist[vno]) {
        mrisSetDist(mris, vno, mp->v_dist[vno], mp->v_dist_capacity[vno]);
        mp->v_dist[vno] = nullptr;
        mp->v_dist_storage[vno] = nullptr;
        mp->v_dist_capacity[vno] = 0;
      }
      if (inputsDiffer(vno)) differ++;
      v.x = mp->v_x[vno];
      v.y = mp->v_y[vno];
      v.z = mp->v_z[vno];
      v.border = mp->v_border[vno];
      v.cx = mp->v_cx[vno];
      v.cy = mp->v_cy[vno];
      v.cz = mp->v_cz[vno];
      v.curv = mp->v_curv[vno];
      v.origarea = mp->v_origarea[vno];
      v.fno = mp->v_fno[vno];
      v.area = mp->v_area[vno];
      v.nx = mp->v_nx[vno];
      v.ny = mp->v_ny[vno];
      v.nz = mp->v_nz[vno];
    }
    if (differ)
      for (int vno = 0; vno < nv; vno++)
        if (!(mris->vertices[vno].ripflag && mp->v_ripflag[vno])) reportInputs(vno);
    const int nf = std::min(mris->nfaces, mp->nfaces);
#pragma omp parallel for if (parallelHigh()) schedule(static)
    for (int fno = 0; fno < nf; fno++) {
      FACE &f = mris->faces[fno];
      if (f.ripflag && mp->f_ripflag[fno]) continue;
      setFaceOrigArea(mris, fno, mp->f_orig_area[fno]);
      std::memcpy(f.orig_angle, mp->f_orig_angle[fno], sizeof(f.orig_angle));
      if (mp->f_normSet[fno]) setFaceNorm(mris, fno, mp->f_normal[fno][0], mp->f_normal[fno][1], mp->f_normal[fno][2]);
      f.area = mp->f_area[fno];
      std::memcpy(f.angle, mp->f_angle[fno], sizeof(f.angle));
    }
    return;
  }

  for (int vno = 0; vno < nv; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    if (v.ripflag && mp->v_ripflag[vno]) continue;
    if (mp->v_neg) verts.cmp(vno, "v->neg", v.neg, mp->v_neg[vno]);
    if (mp->v_dist[vno]) {
      const int vtotal = mris->vertices_topology[vno].vtotal;
      mrisAssert(vtotal <= v.dist_capacity);
      for (int j = 0; j < vtotal; j++) verts.cmp(vno, "mris_dist[n]", v.dist[j], mp->v_dist[vno][j]);
    }
    reportInputs(vno);
    verts.cmp(vno, "v->x", v.x, mp->v_x[vno]);
    verts.cmp(vno, "v->y", v.y, mp->v_y[vno]);
    verts.cmp(vno, "v->z", v.z, mp->v_z[vno]);
    verts.cmp(vno, "v->border", v.border, mp->v_border[vno]);
    verts.cmp(vno, "v->cx", v.cx, mp->v_cx[vno]);
    verts.cmp(vno, "v->cy", v.cy, mp->v_cy[vno]);
    verts.cmp(vno, "v->cz", v.cz, mp->v_cz[vno]);
    verts.cmp(vno, "v->curv", v.curv, mp->v_curv[vno]);
    verts.cmp(vno, "v->origarea", v.origarea, mp->v_origarea[vno]);
    verts.cmp(vno, "v->fno", v.fno, mp->v_fno[vno]);
    verts.cmp(vno, "v->area", v.area, mp->v_area[vno]);
    verts.cmp(vno, "v->nx", v.nx, mp->v_nx[vno]);
    verts.cmp(vno, "v->ny", v.ny, mp->v_ny[vno]);
    verts.cmp(vno, "v->nz", v.nz, mp->v_nz[vno]);
  }

  const int nf = std::min(mris->nfaces, mp->nfaces);
  for (int fno = 0; fno < nf; fno++) {
    const FACE &f = mris->faces[fno];
    if (f.ripflag && mp->f_ripflag[fno]) continue;
    const FaceNormCacheEntry *e = getFaceNorm(mris, fno);
    faces.cmp(fno, "fNorm->orig_area", e->orig_area, mp->f_orig_area[fno]);
    const int same = std::memcmp(f.orig_angle, mp->f_orig_angle[fno], sizeof(f.orig_angle));
    if (same != 0) faces.report(fno, "cmpAnglesPerTriangle(f->orig_angle,mp->f_orig_angle[fno])", same, 0);
    if (mp->f_normSet[fno]) {
      faces.cmp(fno, "fNorm->nx", e->nx, mp->f_normal[fno][0]);
      faces.cmp(fno, "fNorm->ny", e->ny, mp->f_normal[fno][1]);
      faces.cmp(fno, "fNorm->nz", e->nz, mp->f_normal[fno][2]);
    }
    faces.cmp(fno, "f->ripflag", f.ripflag, mp->f_ripflag[fno]);
    faces.cmp(fno, "f->area", f.area, mp->f_area[fno]);
  }
}

// ---------------------------------------------------------------------------
// Position sets, moves, radius and clone.

void MRISsetOriginalXYZfromXYZ(MRIS *mris) {
  MRISfreeDistOrigs(mris);
  mris->orig_status = mris->status;
  const bool notify = mrisurf_activeRealmTreesSize() > 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    vertex_type_ &v = mris->vertices[vno];
    v.origx = v.x;
    v.origy = v.y;
    v.origz = v.z;
    if (notify) noteVnoMovedInActiveRealmTrees(mris, vno);
  }
}

int MRISsaveVertexPositions(MRIS *mris, int which) {
  if (which == ORIGINAL_VERTICES) {
    MRISsetOriginalXYZfromXYZ(mris);
    return 0;
  }
  const int nv = mris->nvertices;
#pragma omp parallel for if (parallelHigh() && nv > 4096) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    vertex_type_ &v = mris->vertices[vno];
    float *dx, *dy, *dz;
    switch (which) {
      case TMP_VERTICES: dx = &v.tx, dy = &v.ty, dz = &v.tz; break;
      case CANONICAL_VERTICES: dx = &v.cx, dy = &v.cy, dz = &v.cz; break;
      case SET5_VERTICES: dx = &v.set5x, dy = &v.set5y, dz = &v.set5z; break;
      case SET6_VERTICES: dx = &v.set6x, dy = &v.set6y, dz = &v.set6z; break;
      case PIAL_VERTICES: dx = &v.pialx, dy = &v.pialy, dz = &v.pialz; break;
      case SET8_VERTICES: dx = &v.set8x, dy = &v.set8y, dz = &v.set8z; break;
      case WHITE_VERTICES: dx = &v.whitex, dy = &v.whitey, dz = &v.whitez; break;
      case TARGET_VERTICES: dx = &v.targetx, dy = &v.targety, dz = &v.targetz; break;
      case SET11_VERTICES: dx = &v.set11x, dy = &v.set11y, dz = &v.set11z; break;
      default: mrisAssert(false);
    }
    *dx = v.x;
    *dy = v.y;
    *dz = v.z;
  }
  if (which == CANONICAL_VERTICES) MRIScomputeCanonicalCoordinates(mris);
  return 0;
}

int MRISstoreCurrentPositions(MRIS *mris) { return MRISsaveVertexPositions(mris, TMP_VERTICES); }

void MRISsetXYZwkr(MRIS *mris, int vno, float x, float y, float z, const char *file, int line, bool *reported) {
  if (mris->dist_alloced_flags & 1) {
    mrisurf::copeWithLogicProblem2(
        reported, nullptr, "dist not freed when setXYZ called.  Add call to MRISfreeDistsButNotOrig(MRIS*)", file,
        line, "<unknown>");
  } else if (reported) {
    *reported = false;
  }
  mrisAssert((0 <= vno) && (vno < mris->nvertices));
  vertex_type_ &v = mris->vertices[vno];
  v.x = x;
  v.y = y;
  v.z = z;
}

// The box is the same in any order, so the threads take it; the distances
// are summed on one thread in vertex order, as they always were.
template <class PosOf>
static double averageRadius(const MRIS *mris, PosOf posOf) {
  const int nv = mris->nvertices;
  const bool par = parallelHigh() && nv > 4096;
  double lo0 = 10000, lo1 = 10000, lo2 = 10000, hi0 = -10000, hi1 = -10000, hi2 = -10000;
#pragma omp parallel for if (par) schedule(static) reduction(min : lo0, lo1, lo2) reduction(max : hi0, hi1, hi2)
  for (int vno = 0; vno < nv; vno++) {
    double p[3];
    posOf(vno, p);
    lo0 = std::min(lo0, p[0]);
    lo1 = std::min(lo1, p[1]);
    lo2 = std::min(lo2, p[2]);
    hi0 = std::max(hi0, p[0]);
    hi1 = std::max(hi1, p[1]);
    hi2 = std::max(hi2, p[2]);
  }
  const double c[3] = {(lo0 + hi0) / 2, (lo1 + hi1) / 2, (lo2 + hi2) / 2};
  std::vector<double> d(static_cast<size_t>(nv > 0 ? nv : 1));
#pragma omp parallel for if (par) schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    double p[3];
    posOf(vno, p);
    const double dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
    d[vno] = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  double sum = 0.0;
  for (int vno = 0; vno < nv; vno++) sum += d[vno];
  return sum / nv;
}

double MRISaverageRadius(MRIS *mris) {
  return averageRadius(mris, [mris](int vno, double p[3]) {
    const vertex_type_ &v = mris->vertices[vno];
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
  });
}

double mrisAverageRadiusOfDense(const MRIS *mris, const MrisDenseVertices &dense) {
  const float *xyz = dense.xyz.get();
  return averageRadius(mris, [xyz](int vno, double p[3]) {
    const float *q = xyz + 3 * static_cast<size_t>(vno);
    p[0] = q[0];
    p[1] = q[1];
    p[2] = q[2];
  });
}

double MRISaverageCanonicalRadius(MRIS *mris) {
  return averageRadius(mris, [mris](int vno, double p[3]) {
    const vertex_type_ &v = mris->vertices[vno];
    p[0] = v.cx;
    p[1] = v.cy;
    p[2] = v.cz;
  });
}

int MRIScomputeCanonicalCoordinates(MRIS *mris) {
  mris->radius = mrisurf::nint(MRISaverageCanonicalRadius(mris));
  const float r = static_cast<float>(mris->radius);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    vertex_type_ &v = mris->vertices[vno];
    float theta = std::atan2(v.cy, v.cx);
    if (theta < 0.0f) theta = static_cast<float>(theta + 2.0 * M_PI);
    const float d = r * r - v.cz * v.cz;
    v.theta = theta;
    v.phi = std::atan2(std::sqrt(std::max(0.0f, d)), v.cz);
  }
  return 0;
}

// One vertex of MRISclone: its fields, face and neighbour lists and distances.
static void cloneVertex(const MRIS *src, MRIS *c, int vno) {
  const vertex_type_ &sv = src->vertices[vno];
  const VERTEX_TOPOLOGY &st = src->vertices_topology[vno];
  vertex_type_ &cv = c->vertices[vno];
  VERTEX_TOPOLOGY &ct = c->vertices_topology[vno];
  cv.x = sv.x;
  cv.y = sv.y;
  cv.z = sv.z;
  cv.ripflag = sv.ripflag;
  cv.nx = sv.nx;
  cv.ny = sv.ny;
  cv.nz = sv.nz;
  cv.cx = sv.cx;
  cv.cy = sv.cy;
  cv.cz = sv.cz;
  cv.curv = sv.curv;
  cv.border = sv.border;
  cv.area = sv.area;
  cv.origarea = sv.origarea;

  ct.num = st.num;
  if (st.num) {
    ct.f = static_cast<int *>(mrisListAlloc(c, sizeof(int) * st.num));
    if (!ct.f) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISclone: could not allocate %d faces", st.num);
    ct.n = static_cast<uint8_t *>(mrisListAlloc(c, st.num));
    if (!ct.n) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISclone: could not allocate %d num", st.num);
    std::memcpy(ct.f, st.f, sizeof(int) * st.num);
    std::memcpy(ct.n, st.n, st.num);
  }
  ct.v2num = st.v2num;
  ct.v3num = st.v3num;
  ct.nsizeMaxClock = st.nsizeMaxClock;
  ct.nsizeMax = st.nsizeMax;
  MRIS_setNsizeCur(c, vno, st.nsizeCur);
  const int s = mrisVertexVSize(src, vno);
  if (s > 0) {
    ct.v = static_cast<int *>(mrisListAlloc(c, sizeof(int) * s));
    if (!ct.v) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISclone: could not allocate %d nbrs", s);
    std::memcpy(ct.v, st.v, sizeof(int) * s);
  }
  if (sv.dist) {
    MRISmakeDist(c, vno);
    std::memcpy(cv.dist, sv.dist, sizeof(float) * static_cast<size_t>(std::min(s, cv.dist_capacity)));
  }
  if (sv.dist_orig) {
    MRISmakeDistOrig(c, vno);
    std::memcpy(cv.dist_orig, sv.dist_orig, sizeof(float) * static_cast<size_t>(std::min(s, cv.dist_orig_capacity)));
  }
}

MRIS *MRISclone(const MRIS *src) {
  MRIS *c = MRISalloc(src->nvertices, src->nfaces);
  c->file_kind = src->file_kind;
  c->status = src->status;
  c->orig_status = src->orig_status;
  c->nsize = src->nsize;
  c->max_nsize = src->max_nsize;
  c->nsizeMaxClock = src->nsizeMaxClock;
  c->vtotal_may_exceed = src->vtotal_may_exceed;
  c->xlo = src->xlo;
  c->ylo = src->ylo;
  c->zlo = src->zlo;
  c->xhi = src->xhi;
  c->yhi = src->yhi;
  c->zhi = src->zhi;
  c->xctr = src->xctr;
  c->yctr = src->yctr;
  c->zctr = src->zctr;
  c->curv_max = src->curv_max;
  c->curv_min = src->curv_min;
  c->total_area = src->total_area;
  c->orig_area = src->orig_area;
  c->radius = src->radius;
  c->avg_vertex_area = src->avg_vertex_area;
  mrisSetAvgInterVertexDist(c, src->avg_vertex_dist);
  c->std_vertex_dist = src->std_vertex_dist;
  c->hemisphere = src->hemisphere;
  c->real_ras = src->real_ras;
  c->vg = src->vg;
  c->talairach_lta = src->talairach_lta;
  c->sras_to_tal_sras = src->sras_to_tal_sras;
  c->tal_sras_to_sras = src->tal_sras_to_sras;
  c->talairach_loaded = 0;

  // The neighbour counts first, in vertex order: modVnum notes each new
  // largest count, and its notes must not depend on the threads.
  const int nv = src->nvertices;
  for (int vno = 0; vno < nv; vno++) modVnum(c, vno, src->vertices_topology[vno].vnum, true);
  // Every vertex is copied on its own (its lists are cut from the copying
  // thread's chunk of the clone's list arena), so the copies can be split
  // over the threads.
#pragma omp parallel for if (parallelHigh() && nv > 4096) schedule(static)
  for (int vno = 0; vno < nv; vno++) cloneVertex(src, c, vno);
  const int nf = src->nfaces;
#pragma omp parallel for if (parallelHigh() && nf > 4096) schedule(static)
  for (int fno = 0; fno < nf; fno++) c->faces[fno] = src->faces[fno];
  return c;
}

// ------------------------------------------------ transforms and stored metrics

namespace {

bool isNearIdentity(const MATRIX *m) {
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      if (std::fabs(m->rptr[r][c] - (r == c ? 1.0f : 0.0f)) > 0.001f) return false;
  return true;
}

// The printout for a transform that fits neither end of the surface's
// geometry; stdout and stderr are flushed around the geometry so the two
// streams interleave in order.
void reportMismatch(const MRIS *mris, const LTA *lta, const LTA *copy) {
  printf("vg surf ------------------------\n");
  fflush(stdout);
  fflush(stderr);
  vg_print(mris->vg);
  fflush(stdout);
  fflush(stderr);
  printf("LTA ------------------------\n");
  LTAprintText(stdout, lta);
  printf("------------------------\n");
  printf("ERROR: MRISltaMultiply(): LTA does not match surface vg\n");
  printf("   src diff no %d\n", vg_firstDifference(&copy->xforms[0].src, mris->vg, vg_isEqual_Threshold));
  printf("   dst diff no %d\n", vg_firstDifference(&copy->xforms[0].dst, mris->vg, vg_isEqual_Threshold));
  printf("   vg_isEqual_Threshold = %10.6e\n", vg_isEqual_Threshold);
}

}  // namespace

int MRISltaMultiply(MRIS *mris, const LTA *lta) {
  vg_isEqual_Threshold = 0.001;
  LTA *copy = LTAcopy(lta, nullptr);
  if (!copy) return 1;
  const LINEAR_TRANSFORM &first = copy->xforms[0];
  if (vg_equal(&first.src, &first.dst) && !isNearIdentity(first.matrix)) {
    printf("\nINFO: MRISltaMultiply(): LTA src and dst vg's are the same and reg is not identity.\n");
    printf("  Make sure you have the direction correct!\n\n");
  }
  if (!mris->vg || !mris->vg->valid) {
    printf("WARNING: source surface vg is not valid, assuming direction of transform is right\n");
  } else if (vg_equal(&copy->xforms[0].src, mris->vg)) {
    // forward as given
  } else if (vg_equal(&copy->xforms[0].dst, mris->vg)) {
    printf("MRISltaMultiply(): inverting LTA\n");
    LTAinvert(copy, copy);
  } else {
    reportMismatch(mris, lta, copy);
    LTAfree(&copy);
    return 1;
  }
  if (copy->type != REGISTER_DAT) {
    printf("Changing type to REGISTER_DAT\n");
    LTAchangeType(copy, REGISTER_DAT);
  }
  // A registration matrix takes the destination's surface RAS to the
  // source's; the surface lies in the source, so it needs the inverse.
  MATRIX *m = copy->xforms[0].matrix;
  MATRIX *inverse = MatrixInverse(m, nullptr);
  if (!inverse) {
    printf("ERROR: MRISltaMultiply(): transform matrix is singular\n");
    LTAfree(&copy);
    return 1;
  }
  MatrixCopy(inverse, m);
  MatrixFree(&inverse);
  printf("MRISltaMultiply(): applying matrix\n");
  MatrixPrint(stdout, m);
  printf("-----------------------------------\n");
  MRISmatrixMultiply(mris, m);
  if (MatrixDeterminant(m) < 0) {
    printf("Determinant of linear transform is negative, so reversing face order\n");
    reverseFaceOrder(mris);
  }
  // A clone shares its source's geometry record, so the surface gets a
  // record of its own rather than rewriting a shared one.
  VOL_GEOM *vg = static_cast<VOL_GEOM *>(std::malloc(sizeof(VOL_GEOM)));
  if (!vg) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISltaMultiply: could not allocate a volume geometry");
  copyVolGeom(&copy->xforms[0].dst, vg);
  mris->vg = vg;
  LTAfree(&copy);
  return 0;
}

int MRISmatrixMultiply(MRIS *mris, MATRIX *M) {
  MRISfreeDistsButNotOrig(mris);
#pragma omp parallel if (ROMP_if_parallel1(ROMP_LEVEL_LOW))
  {
    MATRIX *p = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
    MATRIX *q = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
#pragma omp for
    for (int vno = 0; vno < mris->nvertices; vno++) {
      VERTEX &v = mris->vertices[vno];
      p->rptr[1][1] = v.x;
      p->rptr[2][1] = v.y;
      p->rptr[3][1] = v.z;
      p->rptr[4][1] = 1;
      MatrixMultiply(M, p, q);
      MRISsetXYZ(mris, vno, q->rptr[1][1], q->rptr[2][1], q->rptr[3][1]);
    }
    MatrixFree(&p);
    MatrixFree(&q);
  }
  return 0;
}

void reverseFaceOrder(MRIS *mris) {
  for (int fno = 0; fno < mris->nfaces; fno++) {
    FACE &f = mris->faces[fno];
    const int a = f.v[0], b = f.v[1], c = f.v[2];
    f.v[0] = c;
    f.v[2] = a;
    mrisSetVertexFaceIndex(mris, a, fno);
    mrisSetVertexFaceIndex(mris, b, fno);
    mrisSetVertexFaceIndex(mris, c, fno);
  }
}

void MRISstoreMetricProperties(MRIS *mris) {
  for (int vno = 0; vno < mris->nvertices; vno++) {
    VERTEX &v = mris->vertices[vno];
    if (v.ripflag) continue;
    v.origarea = v.area;
    if (!v.dist) continue;
    const int n = mrisVertexVSize(mris, vno);
    if (!v.dist_orig || v.dist_orig_capacity < n) MRISmakeDistOrig(mris, vno);
    std::memcpy(v.dist_orig, v.dist, sizeof(float) * static_cast<size_t>(n));
  }
  for (int fno = 0; fno < mris->nfaces; fno++) {
    FACE &f = mris->faces[fno];
    if (f.ripflag) continue;
    setFaceOrigArea(mris, fno, f.area);
    for (int n = 0; n < VERTICES_PER_FACE; n++) f.orig_angle[n] = f.angle[n];
  }
  mris->orig_area = mris->total_area;
}

int MRISsmoothSurfaceNormals(MRIS *mris, int niterations) {
  for (int i = 0; i < niterations; i++) {
    for (int vno = 0; vno < mris->nvertices; vno++) {
      VERTEX &v = mris->vertices[vno];
      if (v.ripflag) continue;
      const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
      float x = v.nx, y = v.ny, z = v.nz;
      int count = 1;
      for (int n = 0; n < vt.vnum; n++) {
        const VERTEX &vn = mris->vertices[vt.v[n]];
        if (vn.ripflag) continue;
        x += vn.nx;
        y += vn.ny;
        z += vn.nz;
        count++;
      }
      v.tdx = x / count;
      v.tdy = y / count;
      v.tdz = z / count;
    }
    for (int vno = 0; vno < mris->nvertices; vno++) {
      VERTEX &v = mris->vertices[vno];
      if (v.ripflag) continue;
      float len = std::sqrt(v.tdx * v.tdx + v.tdy * v.tdy + v.tdz * v.tdz);
      if (len < FLT_EPSILON) len = 1;
      v.nx = v.tdx / len;
      v.ny = v.tdy / len;
      v.nz = v.tdz / len;
    }
  }
  return 0;
}
