/*
 * Recomputes a surface's face normals, areas and angles, its vertex normals and areas, its
 * bounding box and its neighbour distances on working copies of the vertices and faces. init()
 * fills the copies, compute() measures them and transfer() writes them back, so the three must run
 * in that order. Neighbour distances and whole-surface totals do not wait for transfer():
 * compute() stores them straight in the surface. Vertices whose summed normal has no length are
 * jittered by a repeatable hash and the measuring is repeated. Normals, areas and angles of ripped
 * elements are not written back.
 */
#include "mrisurf_metricProperties_faster.h"

#include <cmath>
#include <cstdlib>

#include "mrisurf_internal.h"
#include "mrisurf_metricProperties.h"

namespace {

// The standard 32-bit FNV-1a start value and multiplier; changing either changes every jitter
// offset.
constexpr uint32_t kFnvBasis = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

// Feeds the word in byte by byte, lowest byte first. The bytes come from shifts, not from memory,
// so the hash is the same on machines of either byte order.
uint32_t fnv1a(uint32_t h, uint32_t word) {
  for (int i = 0; i < 4; i++) {
    h ^= (word >> (8 * i)) & 0xFF;
    h *= kFnvPrime;
  }
  return h;
}

// out must not be a or b: out[0] is written before a[0] and b[0] are read for the other two
// components.
void cross(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

float dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Shapes around the origin, for which orient() can tell inside from outside by the position
// vector. Spherical patches and ellipsoids belong here but not in sphereArea(), so their total
// area stays the measured one.
bool ellipsoidLike(MRIS_Status st) {
  return st == MRIS_ELLIPSOID || st == MRIS_SPHERE || st == MRIS_PARAMETERIZED_SPHERE || st == MRIS_RIGID_BODY ||
         st == MRIS_SPHERICAL_PATCH;
}

bool sphereArea(MRIS_Status st) {
  return st == MRIS_SPHERE || st == MRIS_PARAMETERIZED_SPHERE || st == MRIS_RIGID_BODY;
}

}  // namespace

int MRIScomputeMetricPropertiesFaster(MRIS *mris) {
  MetricPropertiesCalculator calculator(mris, 0.001);
  calculator.init();
  calculator.compute();
  calculator.transfer();
  return 0;
}

MetricPropertiesCalculator::MetricPropertiesCalculator(MRIS *mris, double jitter)
    : jitterAmplitude(jitter), mris_(mris) {}

void MetricPropertiesCalculator::init() {
  MRIS *mris = mris_;
  // Only the presence of the variable counts; setting it to 0 still turns the weighting on.
  weightNormalsByAngle = std::getenv("KQ_WEIGHTS_NORMS_BY_ANGLE") != nullptr;
  // Each face adds its full area to all three of its corners. Dividing by 3 makes the vertex areas
  // sum to the surface area, while dividing by 2 makes them sum to 1.5 times that.
  vertexAreaDivisor = MRISgetFixVertexAreaValue() ? 3.0f : 2.0f;
  // Flat surfaces are jittered in x and y alone, so they stay in their plane.
  jitterInZ = mris->status != MRIS_PATCH && mris->status != MRIS_PLANE;
  positionsMoved = false;
  vertices_.assign(static_cast<size_t>(mris->nvertices), Vertex{});
  faces_.assign(static_cast<size_t>(mris->nfaces), Face{});
#pragma omp parallel for schedule(static)
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &src = mris->vertices[vno];
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    MRISmakeDist(mris, vno);
    Vertex &v = vertices_[vno];
    v.x = src.x;
    v.y = src.y;
    v.z = src.z;
    v.ripflag = src.ripflag;
    // A pointer into the surface's own storage, taken after MRISmakeDist. computeVertexDistances()
    // writes through it, which is why transfer() copies no distances.
    v.dist = mris->vertices[vno].dist;
    v.v = vt.v;
    v.vtotal = vt.vtotal;
    v.vnum = vt.vnum;
    v.f = vt.f;
    v.n = vt.n;
    v.num = vt.num;
  }
#pragma omp parallel for schedule(static)
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FACE &src = mris->faces[fno];
    Face &f = faces_[fno];
    for (int k = 0; k < 3; k++) f.v[k] = src.v[k];
    f.ripflag = src.ripflag ? 1 : 0;
    // The corners of a ripped face lie on the edge of the remaining surface. Faces share corners,
    // so the marking is serialized between threads.
    if (f.ripflag) {
#pragma omp critical
      for (int k = 0; k < 3; k++) mris->vertices[src.v[k]].border = 1;
    }
  }
}

// The order matters. Jitter can move vertices, so the box and the distances come after the
// normals, and the average distance reads the distances just stored. The average vertex area takes
// total_area before orient() narrows it to the unflipped faces and before the sphere formula
// replaces it.
void MetricPropertiesCalculator::compute() {
  computeNormalsAreasAndAngles();
  computeDimensions();
  computeVertexDistances();
  computeAverageVertexDistance();
  mris_->avg_vertex_area = mris_->total_area / static_cast<float>(mris_->nvertices);
  orient();
  if (sphereArea(mris_->status))
    mris_->total_area = static_cast<float>(4.0 * 3.141592653589793 * mris_->radius * mris_->radius);
}

// Shifts one vertex by at most jitterAmplitude per axis. The offsets depend only on pass, vertex
// number and counter, so runs repeat exactly, and a later pass tries different offsets. The
// counter moves on by the number of axes used, so the next call draws fresh values.
void MetricPropertiesCalculator::moveVertexRandomly(int vno, int pass, int *counter) {
  const uint32_t h = fnv1a(fnv1a(kFnvBasis, static_cast<uint32_t>(pass)), static_cast<uint32_t>(vno));
  // Maps the hash linearly onto the jitter range: with amplitude 0.001, hash 0 gives -0.001 and
  // the largest hash gives +0.001.
  const auto offset = [&](int c) {
    return fnv1a(h, static_cast<uint32_t>(c)) / 4294967295.0 * 2 * jitterAmplitude - jitterAmplitude;
  };
  Vertex &v = vertices_[vno];
  v.x = static_cast<float>(v.x + offset(*counter));
  v.y = static_cast<float>(v.y + offset(*counter + 1));
  if (jitterInZ) {
    v.z = static_cast<float>(v.z + offset(*counter + 2));
    *counter += 3;
  } else {
    *counter += 2;
  }
}

// One pass over faces and vertices; true when some vertex normal came out
// degenerate (its area is then -1).
bool MetricPropertiesCalculator::facesAndVertices() {
  const int nv = static_cast<int>(vertices_.size()), nf = static_cast<int>(faces_.size());
  // Vertices skipped below, being ripped or without an unripped face, keep these zeros. An area of
  // 0 does not count as degenerate.
  for (Vertex &v : vertices_) {
    v.area = 0;
    v.nx = v.ny = v.nz = 0;
  }
  // Partitioned sums keep the total independent of the thread count.
  double total = 0;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 0, nf, &total, nullptr, nullptr);
#pragma omp parallel for schedule(static)
  for (int p = 0; p < d.partitionSize; p++)
    for (int fno = d.partitions[p].begin; fno < d.partitions[p].end; fno++) {
      Face &f = faces_[fno];
      if (f.ripflag) continue;
      const Vertex *c[3] = {&vertices_[f.v[0]], &vertices_[f.v[1]], &vertices_[f.v[2]]};
      const float p0[3] = {c[0]->x, c[0]->y, c[0]->z}, p1[3] = {c[1]->x, c[1]->y, c[1]->z},
                  p2[3] = {c[2]->x, c[2]->y, c[2]->z};
      const float *pt[3] = {p0, p1, p2};
      const float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
      const float b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
      float n[3];
      cross(a, b, n);
      // The cross product is twice the triangle's area: legs of 3 and 4 at a right angle give
      // length 12 and area 6. A collapsed face keeps a zero normal and area 0 instead of dividing
      // by zero.
      const float len = std::sqrt(dot(n, n));
      if (len > 0)
        for (float &x : n) x /= len;
      f.nx = n[0];
      f.ny = n[1];
      f.nz = n[2];
      f.area = len / 2;
      // Taking the other two corners in cyclic order makes the triple product positive at each
      // corner. It carries the sine and the dot product the cosine, both scaled by the same edge
      // lengths, which cancel in the arctangent.
      for (int k = 0; k < 3; k++) {
        const float *o = pt[k], *q = pt[(k + 1) % 3], *r = pt[(k + 2) % 3];
        const float e1[3] = {q[0] - o[0], q[1] - o[1], q[2] - o[2]};
        const float e2[3] = {r[0] - o[0], r[1] - o[1], r[2] - o[2]};
        f.angle[k] = mrisurf::fastApproxAtan2f(mrisurf::VectorTripleProduct3(e1, e2, n), dot(e1, e2));
      }
      d.partitions[p].partialSum[0] += f.area;
    }
  ROMP_Distributor_end(&d);
  mris_->total_area = static_cast<float>(total);

  bool degenerate = false;
#pragma omp parallel for schedule(static) reduction(|| : degenerate)
  for (int vno = 0; vno < nv; vno++) {
    Vertex &v = vertices_[vno];
    if (v.ripflag) continue;
    float area = 0, n[3] = {0, 0, 0};
    bool any = false;
    for (int i = 0; i < v.num; i++) {
      const Face &f = faces_[v.f[i]];
      if (f.ripflag) continue;
      any = true;
      // v.n[i] is the corner that this vertex occupies in its i-th face, so it picks the matching
      // angle.
      const float w = weightNormalsByAngle ? f.angle[v.n[i]] : 1.0f;
      area += f.area;
      n[0] += w * f.nx;
      n[1] += w * f.ny;
      n[2] += w * f.nz;
    }
    if (!any) continue;
    v.area = area / vertexAreaDivisor;
    const float len = std::sqrt(dot(n, n));
    if (len > 0) {
      v.nx = n[0] / len;
      v.ny = n[1] / len;
      v.nz = n[2] / len;
    } else {
      // Face areas are never negative at this stage, so -1 clearly marks the vertex for
      // computeNormalsAreasAndAngles() to move.
      v.area = -1;
      degenerate = true;
    }
  }
  return degenerate;
}

// Repeats measuring and jittering until no vertex is degenerate, at most five times. The moves run
// in one thread because neighbourhoods overlap and a vertex may be shifted more than once.
void MetricPropertiesCalculator::computeNormalsAreasAndAngles() {
  for (int pass = 0; pass < 5; pass++) {
    if (!facesAndVertices()) return;
    for (int vno = 0; vno < static_cast<int>(vertices_.size()); vno++) {
      if (vertices_[vno].area >= 0) continue;
      int counter = 0;
      moveVertexRandomly(vno, pass, &counter);
      const Vertex &v = vertices_[vno];
      for (int n = 0; n < v.vnum; n++) moveVertexRandomly(v.v[n], pass, &counter);
      positionsMoved = true;
    }
  }
}

// Ripped vertices count towards the box too, and the centre is the middle of the box, not the mean
// position.
void MetricPropertiesCalculator::computeDimensions() {
  if (vertices_.empty()) return;
  float lo[3] = {vertices_[0].x, vertices_[0].y, vertices_[0].z};
  float hi[3] = {lo[0], lo[1], lo[2]};
  for (const Vertex &v : vertices_) {
    const float p[3] = {v.x, v.y, v.z};
    for (int k = 0; k < 3; k++) {
      if (p[k] < lo[k]) lo[k] = p[k];
      if (p[k] > hi[k]) hi[k] = p[k];
    }
  }
  MRIS *m = mris_;
  m->xlo = lo[0], m->ylo = lo[1], m->zlo = lo[2];
  m->xhi = hi[0], m->yhi = hi[1], m->zhi = hi[2];
  m->xctr = (lo[0] + hi[0]) / 2;
  m->yctr = (lo[1] + hi[1]) / 2;
  m->zctr = (lo[2] + hi[2]) / 2;
}

void MetricPropertiesCalculator::computeVertexDistances() {
  const int nv = static_cast<int>(vertices_.size());
  if (MRIS_Status_distanceFormula(mris_->status) != 1) {
#pragma omp parallel for schedule(static)
    for (int vno = 0; vno < nv; vno++) {
      const Vertex &v = vertices_[vno];
      if (v.ripflag) continue;
      for (int k = 0; k < v.vtotal; k++) {
        const Vertex &u = vertices_[v.v[k]];
        const float dx = u.x - v.x, dy = u.y - v.y, dz = u.z - v.z;
        v.dist[k] = std::sqrt(dx * dx + dy * dy + dz * dz);
      }
    }
    return;
  }
  // Each vertex serves as neighbour of several others, so its unit vector and length are worked
  // out once. The first loop must finish before the second, which reads entries of arbitrary
  // vertices.
  struct Direction {
    bool degenerate;
    XYZ unit;
    float len;
  };
  std::vector<Direction> dir(static_cast<size_t>(nv));
#pragma omp parallel for schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    const Vertex &v = vertices_[vno];
    Direction &e = dir[vno];
    mrisurf::XYZ_NORMALIZED_LOAD(&e.unit, &e.len, v.x, v.y, v.z);
    e.degenerate = v.ripflag || e.len < 1.1920929e-7f;
  }
#pragma omp parallel for schedule(static)
  for (int vno = 0; vno < nv; vno++) {
    const Vertex &v = vertices_[vno];
    if (v.ripflag) continue;
    for (int k = 0; k < v.vtotal; k++) {
      const int nb = v.v[k];
      const Vertex &u = vertices_[nb];
      // Arc length is angle times radius: 90 degrees apart at radius 100 gives about 157.08. The
      // radius is that of vno, so the two directions of a pair differ when the radii do. A
      // neighbour that is ripped or at the origin gets 0.
      v.dist[k] = dir[nb].degenerate
                      ? 0.0f
                      : std::fabs(mrisurf::XYZApproxAngle_knownLength(&dir[vno].unit, u.x, u.y, u.z, dir[nb].len)) *
                            dir[vno].len;
    }
  }
}

void MetricPropertiesCalculator::computeAverageVertexDistance() {
  double sum = 0, sumsq = 0, count = 0;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 0, static_cast<int>(vertices_.size()), &sum, &sumsq, &count);
#pragma omp parallel for if (mrisurf::ROMP_if_parallel1(ROMP_LEVEL_HIGH))
  for (int p = 0; p < d.partitionSize; p++)
    for (int vno = d.partitions[p].begin; vno < d.partitions[p].end; vno++) {
      const Vertex &v = vertices_[vno];
      if (v.ripflag) continue;
      for (int n = 0; n < v.vnum; n++) {
        if (vertices_[v.v[n]].ripflag) continue;
        const double dd = v.dist[n];
        d.partitions[p].partialSum[0] += dd;
        d.partitions[p].partialSum[1] += dd * dd;
        d.partitions[p].partialSum[2] += 1;
      }
    }
  ROMP_Distributor_end(&d);
  const double mean = sum / count;
  mris_->avg_vertex_dist = mean;
  // Sample standard deviation, with the n/(n-1) correction. Distances 1 and 3 give mean 2, mean
  // square 5, variance (5 - 4) * 2 / 1 = 2 and deviation 1.41.
  mris_->std_vertex_dist = std::sqrt((sumsq / count - mean * mean) * count / (count - 1));
}

void MetricPropertiesCalculator::orient() {
  if (mris_->status == MRIS_PLANE) {
    orientFaces(true);
    orientPlaneVertices();
  } else if (ellipsoidLike(mris_->status)) {
    orientFaces(false);
  }
}

// Turns inside-out faces (normal with negative z on a plane, towards the
// origin on an ellipsoid) over and totals the positive and negative areas.
void MetricPropertiesCalculator::orientFaces(bool plane) {
  double total = 0, neg = 0, negOrig = 0;
  ROMP_Distributor d;
  ROMP_Distributor_begin(&d, 0, static_cast<int>(faces_.size()), &total, &neg, &negOrig);
#pragma omp parallel for if (mrisurf::ROMP_if_parallel1(ROMP_LEVEL_HIGH))
  for (int p = 0; p < d.partitionSize; p++)
    for (int fno = d.partitions[p].begin; fno < d.partitions[p].end; fno++) {
      Face &f = faces_[fno];
      if (f.ripflag) continue;
      bool flip;
      if (plane) {
        flip = f.nz < 0;
      } else {
        const Vertex &a = vertices_[f.v[0]], &b = vertices_[f.v[1]], &c = vertices_[f.v[2]];
        // The sum of the corners points the same way as their centroid, and only the sign of the
        // dot product matters, so the division by 3 is left out.
        const float sum[3] = {a.x + b.x + c.x, a.y + b.y + c.y, a.z + b.z + c.z};
        const float n[3] = {f.nx, f.ny, f.nz};
        flip = dot(sum, n) < 0;
      }
      if (flip) {
        // The negative area is what records the flip. From here on total_area holds the unflipped
        // faces alone, and the flipped ones go to neg_area and neg_orig_area.
        f.area = -f.area;
        f.nx = -f.nx, f.ny = -f.ny, f.nz = -f.nz;
        for (float &angle : f.angle) angle = -angle;
      }
      if (f.area >= 0) {
        d.partitions[p].partialSum[0] += f.area;
      } else {
        d.partitions[p].partialSum[1] += -f.area;
        d.partitions[p].partialSum[2] += getFaceNorm(mris_, fno)->orig_area;
      }
    }
  ROMP_Distributor_end(&d);
  mris_->total_area = static_cast<float>(total);
  mris_->neg_area = static_cast<float>(neg);
  mris_->neg_orig_area = static_cast<float>(negOrig);
}

void MetricPropertiesCalculator::orientPlaneVertices() {
  for (int vno = 0; vno < static_cast<int>(vertices_.size()); vno++) {
    Vertex &v = vertices_[vno];
    if (v.ripflag) continue;
    if (v.nz < 0) {
      v.nz = -v.nz;
      mris_->vertices[vno].neg = 1;
    } else {
      mris_->vertices[vno].neg = 0;
    }
    // Summed again because orientFaces() has changed signs: faces of 2, 2 and -1 now give 3 before
    // the division. Unlike in facesAndVertices(), ripped faces count here, with the area stored in
    // the surface.
    float area = 0;
    for (int i = 0; i < v.num; i++) {
      const Face &f = faces_[v.f[i]];
      area += f.ripflag ? mris_->faces[v.f[i]].area : f.area;
    }
    v.area = area / vertexAreaDivisor;
  }
}

void MetricPropertiesCalculator::transfer() {
  MRIS *mris = mris_;
#pragma omp parallel for schedule(static)
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const Face &f = faces_[fno];
    if (f.ripflag) continue;
    setFaceNorm(mris, fno, f.nx, f.ny, f.nz);
    FACE &dst = mris->faces[fno];
    for (int k = 0; k < 3; k++) dst.angle[k] = f.angle[k];
    dst.area = f.area;
  }
#pragma omp parallel for schedule(static)
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const Vertex &v = vertices_[vno];
    if (v.ripflag) continue;
    VERTEX &dst = mris->vertices[vno];
    if (positionsMoved) {
      dst.x = v.x;
      dst.y = v.y;
      dst.z = v.z;
    }
    dst.nx = v.nx;
    dst.ny = v.ny;
    dst.nz = v.nz;
    dst.area = v.area;
    // A negative origarea means that none has been set; an existing value is kept.
    if (dst.origarea < 0) dst.origarea = std::fabs(v.area);
  }
  mris->dist_nsize = mris->nsize;
}
