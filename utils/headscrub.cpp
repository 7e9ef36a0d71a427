// headscrub.cpp - face segmentation, defacing, statistics and marker.
#include "headscrub.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "log.h"
#include "matrix.h"
#include "mri2.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_mri.h"
#include "romp_support.h"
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

// False (reported) when a band of the face mask would be filled from an
// empty intensity class (its mean and spread 0/0) or with a value that is
// not finite: the defaced volume would hold NaN or infinity there.
bool fillsUsable(const HeadScrub &hs) {
  const MRI *facemask = hs.facemask;
  // Which fills the face mask asks for: the inner one (codes 1 and 2), the
  // outer one (codes 3 and 4).
  bool used[2] = {false, false};
  for (int s = 0; s < facemask->depth && !(used[0] && used[1]); s++)
    for (int r = 0; r < facemask->height; r++)
      for (int c = 0; c < facemask->width; c++) {
        const int b = truncInt(MRIgetVoxVal(facemask, c, r, s, 0));
        if (b >= 1 && b <= 4) used[b >= 3] = true;
      }
  const struct {
    const char *band;
    int count;
    double centre, spread, constant;
  } fills[2] = {{"inner", hs.nface1vox, hs.gmean1, hs.gstddev1, hs.FillConstIn},
                {"outer", hs.nface2vox, hs.mode2, hs.gstddev2, hs.FillConstOut}};
  for (int k = 0; k < 2; k++) {
    const auto &f = fills[k];
    if (!used[k]) continue;
    if (hs.FillType == 1 && f.count == 0) {
      HS_REPORT(ERROR_BAD_ARGUMENT,
                "HeadScrub::Deface(): the %s band has no voxel of face class %d to take its noise "
                "from; nothing is defaced",
                f.band, k + 1);
      return false;
    }
    if (hs.FillType == 1 && !(std::isfinite(f.centre) && std::isfinite(f.spread))) {
      HS_REPORT(ERROR_BAD_ARGUMENT,
                "HeadScrub::Deface(): the %s band's noise is not finite (centre %g, spread %g); "
                "nothing is defaced",
                f.band, f.centre, f.spread);
      return false;
    }
    if (hs.FillType == 2 && !std::isfinite(f.constant)) {
      HS_REPORT(ERROR_BAD_ARGUMENT,
                "HeadScrub::Deface(): the %s band's fill %g is not finite; nothing is defaced",
                f.band, f.constant);
      return false;
    }
  }
  return true;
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
  if (LabelCheckVertices(templabel, tempsurf, "HeadScrub::DistanceBounds()") != ERROR_OK) return ERROR_BAD_ARGUMENT;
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

  // The marches read only positions and normals: they run on the threads,
  // and the vertices take their distances afterwards in label order (a
  // vertex listed twice gets the same distances from both).
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(dynamic, 64)
  for (int i = 0; i < n; i++) {
    const VERTEX &v = tempsurf->vertices[templabel->points[i].vno];
    if (DistInMax > 0) DistInPerPoint[i] = static_cast<float>(march(*this, map, v, -1, true, DistInMax));
    if (DistOutMax > 0) DistOutPerPoint[i] = static_cast<float>(march(*this, map, v, +1, false, DistOutMax));
  }
  MRIS_freeRAS2VoxelMap(&map);
  for (int i = 0; i < n; i++) {
    VERTEX &v = tempsurf->vertices[templabel->points[i].vno];
    if (DistInMax > 0) v.val = DistInPerPoint[i];
    if (DistOutMax > 0) v.valbak = DistOutPerPoint[i];
  }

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

namespace {

// Ranks of face-mask voxels in the column, row, slice loop order (columns
// outermost, slices innermost), found by passes that run on the threads
// over blocks of rows, in memory order within a block. classOf(code) puts
// the voxel of code (frame 0, truncated) into a class, 0 to nclasses - 1,
// or -1 for none.
class ColumnOrder {
 public:
  template <typename ClassOf>
  ColumnOrder(const MRI *mask, int nclasses, ClassOf classOf)
      : mask_(mask), blocks_(std::min(mask->height, 64)),
        next_(nclasses, std::vector<long long>(static_cast<size_t>(blocks_) * mask->width, 0)),
        total_(nclasses, 0) {
    forBlocks(classOf, [](int, int, int, int, int, long long *n) {
      if (n) ++*n;
    });
    // Counts to first ranks: within a column the blocks follow in row order.
    for (size_t k = 0; k < next_.size(); k++) {
      long long rank = 0;
      for (int c = 0; c < mask_->width; c++)
        for (int b = 0; b < blocks_; b++) {
          long long &n = next_[k][static_cast<size_t>(b) * mask_->width + c];
          const long long count = n;
          n = rank;
          rank += count;
        }
      total_[k] = rank;
    }
  }
  // Number of voxels of class k.
  long long count(int k) const { return total_[k]; }
  // visit(c, r, s, code, k, rank) once for every voxel, on the threads: rank
  // is the voxel's place among those of its class k in the loop order (-1
  // for a voxel without a class). Use once, with the classOf given above.
  template <typename ClassOf, typename Visit>
  void visit(ClassOf classOf, Visit visit) {
    forBlocks(classOf, [&](int c, int r, int s, int code, int k, long long *n) {
      visit(c, r, s, code, k, n ? (*n)++ : -1);
    });
  }

 private:
  // body(c, r, s, code, k, n), n the entry of the voxel's block and column
  // in its class's table (null for no class); a block's entries are its own.
  template <typename ClassOf, typename Body>
  void forBlocks(ClassOf classOf, Body body) {
    const int W = mask_->width, H = mask_->height, D = mask_->depth;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(dynamic, 1)
    for (int b = 0; b < blocks_; b++) {
      const int r0 = static_cast<int>(static_cast<long long>(H) * b / blocks_);
      const int r1 = static_cast<int>(static_cast<long long>(H) * (b + 1) / blocks_);
      const size_t base = static_cast<size_t>(b) * W;
      for (int r = r0; r < r1; r++)
        for (int s = 0; s < D; s++)
          for (int c = 0; c < W; c++) {
            const int code = truncInt(MRIgetVoxVal(mask_, c, r, s, 0));
            const int k = classOf(code);
            body(c, r, s, code, k, k >= 0 ? &next_[k][base + c] : nullptr);
          }
    }
  }

  const MRI *mask_;
  int blocks_;
  std::vector<std::vector<long long>> next_;  // per class, blocks_ x width
  std::vector<long long> total_;
};

// The faces that hold a label vertex, each once, in face order: a face
// shared by two or three label vertices is drawn only once.
std::vector<int> labelFaces(const MRIS *surf, const LABEL *label) {
  std::vector<char> touched(surf->nfaces, 0);
  for (int i = 0; i < label->n_points; i++) {
    const VERTEX_TOPOLOGY &vt = surf->vertices_topology[label->points[i].vno];
    for (int k = 0; k < vt.num; k++)
      if (vt.f[k] >= 0 && vt.f[k] < surf->nfaces) touched[vt.f[k]] = 1;
  }
  std::vector<int> faces;
  for (int fno = 0; fno < surf->nfaces; fno++)
    if (touched[fno]) faces.push_back(fno);
  return faces;
}

// The bytes MRIsetVoxVal stores for value in a voxel of type (n of them,
// the type's size); false, with nothing stored, for a type without a value
// conversion.
bool storedBytes(int type, float value, void *bytes, size_t n) {
  MRI *one = MRIalloc(1, 1, 1, type);
  const bool stores = MRIsetVoxVal(one, 0, 0, 0, 0, value) == 0;
  if (stores) std::memcpy(bytes, kq::detail::mriVoxel(one, 0, 0, 0, 0), n);
  MRIfree(&one);
  return stores;
}

// Displacements d = lo, lo + delta, ... while d <= hi.
struct BandSteps {
  double lo, hi, delta;
};

// Calls draw(vox) with the voxel corners of each face moved along its
// vertex normals by each displacement of steps; the faces are shared out
// over the threads when parallel.
template <typename Draw>
void forEachBandTriangle(const MRIS *surf, const std::vector<int> &faces, const BandSteps &steps,
                         const MATRIX *ras2vox, bool parallel, Draw draw) {
  const int n = static_cast<int>(faces.size());
#pragma omp parallel for if (parallel && ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(dynamic, 16)
  for (int i = 0; i < n; i++) {
    const FACE &f = surf->faces[faces[i]];
    for (double d = steps.lo; d <= steps.hi; d += steps.delta) {
      double vox[3][3];
      for (int corner = 0; corner < 3; corner++) {
        const VERTEX &v = surf->vertices[f.v[corner]];
        const double p[3] = {v.x + v.nx * d, v.y + v.ny * d, v.z + v.nz * d};
        apply(ras2vox, p, vox[corner]);
      }
      draw(vox);
    }
  }
}

// True when no sample of the triangle can lie on the grid [0, max]: its
// three corners lie beyond the same face of it, by a margin far wider than
// the rounding of a sample (a weighted sum of the corners whose weights add
// up to 1 within a few units in the last place).
bool offGrid(const double (*vox)[3], const double max[3]) {
  for (int k = 0; k < 3; k++) {
    const double lo = -1e-6, hi = max[k] + 1e-6 + max[k] * 1e-12;
    if (vox[0][k] < lo && vox[1][k] < lo && vox[2][k] < lo) return true;
    if (vox[0][k] > hi && vox[1][k] > hi && vox[2][k] > hi) return true;
  }
  return false;
}

// Stores one value's bytes (T: an unsigned integer of the voxel's width)
// into frame 0 of a volume, addressed as the generic accessor does but
// without its per-call tests. The stores are atomic because two threads may
// reach one voxel at once; both store the same bytes.
template <typename T>
struct ConstantStore {
  T *block;  // the voxels when contiguous, else null
  unsigned char **const *rows;
  int64_t rowStride, sliceStride;
  T bits;
  void operator()(int c, int r, int s) const {
    T *p = block ? block + c + r * rowStride + s * sliceStride : reinterpret_cast<T *>(rows[s][r]) + c;
    __atomic_store_n(p, bits, __ATOMIC_RELAXED);
  }
};

struct Weight {
  double a, b, c;
};

// One triangle at the listed weights; everything by value, so that the
// corners and the store's fields stay in registers around the stores.
template <typename T>
void drawTriangle(const ConstantStore<T> store, const double (*vox)[3], const std::vector<Weight> &weights,
                  const double max[3]) {
  const double p1[3] = {vox[0][0], vox[0][1], vox[0][2]};
  const double p2[3] = {vox[1][0], vox[1][1], vox[1][2]};
  const double p3[3] = {vox[2][0], vox[2][1], vox[2][2]};
  const double m[3] = {max[0], max[1], max[2]};
  for (const Weight &w : weights) kq::detail::triangleSample(m, p1, p2, p3, w.a, w.b, w.c, store);
}

// The band drawn with MRIfillTriangle's samples and a store of the bytes
// MRIsetVoxVal writes for value. Every sample stores the same bytes, so the
// mask does not depend on which thread reaches a voxel first.
template <typename T>
void fillBand(MRI *mask, const MRIS *surf, const std::vector<int> &faces, const BandSteps &steps,
              const MATRIX *ras2vox, double step, float value) {
  ConstantStore<T> store{mask->contiguous ? static_cast<T *>(mask->voxels) : nullptr, mask->rows,
                         mask->row_stride, mask->slice_stride, 0};
  if (!storedBytes(mask->type, value, &store.bits, sizeof store.bits)) return;  // nothing is stored
  // Every triangle is sampled at the same weights: listed once when they
  // are few (steps of 1/64 and above), else taken as they come.
  std::vector<Weight> weights;
  if (step >= 1.0 / 64)
    kq::detail::triangleWeights(step, [&](double a, double b, double c) { weights.push_back({a, b, c}); });
  const double max[3] = {mask->width - 1.0, mask->height - 1.0, mask->depth - 1.0};
  forEachBandTriangle(surf, faces, steps, ras2vox, true, [&](const double (*vox)[3]) {
    if (offGrid(vox, max)) return;
    if (weights.empty())
      kq::detail::triangleSamples(mask->width, mask->height, mask->depth, vox[0], vox[1], vox[2], step, store);
    else
      drawTriangle(store, vox, weights, max);
  });
}

}  // namespace

MRI *HeadScrub::FillBand(MRI *mask, double dist, double value) {
  if (!invol || !tempsurf || !templabel) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FillBand(): missing input");
    return nullptr;
  }
  if (!(DeltaDist > 0) || !(dL > 0) || !std::isfinite(dist)) {
    HS_REPORT(ERROR_BAD_ARGUMENT, "HeadScrub::FillBand(): bad step or distance");
    return nullptr;
  }
  if (LabelCheckVertices(templabel, tempsurf, "HeadScrub::FillBand()") != ERROR_OK) return nullptr;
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
    // A copy of invol with every voxel set to 0. Where 0 is stored as zero
    // bytes the allocator's zeros serve, so the voxels are neither copied
    // nor cleared, and pages the bands never reach are never written.
    unsigned char zero[8] = {1};
    const int64_t size = MRIsizeof(invol->type);
    if (invol->rows && size > 0 && size <= 8 && storedBytes(invol->type, 0, zero, size) &&
        std::all_of(zero, zero + size, [](unsigned char b) { return b == 0; })) {
      mask = MRIallocSequence(invol->width, invol->height, invol->depth, invol->type, invol->nframes);
      MRIcopyHeader(invol, mask);
      snprintf(mask->fname, sizeof mask->fname, "%s", invol->fname);
    } else {
      mask = MRIcopy(invol, nullptr);
      if (!mask) return nullptr;
      MRIsetAllVoxels(mask, 0);
    }
    MRIcopyPulseParameters(invol, mask);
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
  const std::vector<int> faces = labelFaces(tempsurf, templabel);
  const BandSteps steps{dmin, dmax, DeltaDist};
  const float v = static_cast<float>(value);
  // The generic path serves other voxel widths and a step MRIfillTriangle
  // refuses (it reports it).
  const bool stepOk = dL >= kq::detail::kFillTriangleMinStep && std::isfinite(dL);
  switch (stepOk ? mask->bytes_per_voxel : 0) {
    case 1: fillBand<uint8_t>(mask, tempsurf, faces, steps, ras2vox, dL, v); break;
    case 2: fillBand<uint16_t>(mask, tempsurf, faces, steps, ras2vox, dL, v); break;
    case 4: fillBand<uint32_t>(mask, tempsurf, faces, steps, ras2vox, dL, v); break;
    case 8: fillBand<uint64_t>(mask, tempsurf, faces, steps, ras2vox, dL, v); break;
    default:
      forEachBandTriangle(tempsurf, faces, steps, ras2vox, false, [&](const double (*vox)[3]) {
        MRIfillTriangle(mask, vox[0], vox[1], vox[2], dL, value);
      });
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
  // Each voxel is recoded by its own values alone: any order gives the
  // same mask and count.
  int removed = 0;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) reduction(+ : removed) schedule(static)
  for (int s = 0; s < facemask->depth; s++)
    for (int r = 0; r < facemask->height; r++)
      for (int c = 0; c < facemask->width; c++) {
        const int code = truncInt(MRIgetVoxVal(facemask, c, r, s, 0));
        if (code < 1) continue;
        if (xmask && truncInt(MRIgetVoxVal(xmask, c, r, s, 0)) >= 1) {
          MRIsetVoxVal(facemask, c, r, s, 0, 0);
          removed++;
          continue;
        }
        const int h = truncInt(MRIgetVoxVal(headmask, c, r, s, 0));
        if (code == 1 && h == 0) MRIsetVoxVal(facemask, c, r, s, 0, 2);
        if (code == 4 && h != 0) MRIsetVoxVal(facemask, c, r, s, 0, 3);
      }
  nxmask += removed;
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
  // The values of classes 1 and 4 in the column, row, slice order, so the
  // sums take their terms in that order whatever the thread count.
  const auto classOf = [](int code) { return code == 1 ? 0 : (code == 4 ? 1 : -1); };
  ColumnOrder order(facemask, 2, classOf);
  std::vector<float> class1(order.count(0)), class2(order.count(1));
  float *values[2] = {class1.data(), class2.data()};
  order.visit(classOf, [&](int c, int r, int s, int, int k, long long rank) {
    if (k >= 0) values[k][rank] = MRIgetVoxVal(invol, c, r, s, 0);
  });
  const auto tally = [](const std::vector<float> &values, int &n, double &sum, double &sumsq, double &min,
                        double &max) {
    for (const double v : values) {
      n++;
      sum += v;
      sumsq += v * v;
      min = std::min(min, v);
      max = std::max(max, v);
    }
  };
  tally(class1, nface1vox, sum1, sumsq1, min1, max1);
  tally(class2, nface2vox, sum2, sumsq2, min2, max2);
  // A class of one intensity can give a variance a rounding below 0, whose
  // root would be NaN: it is 0 (an empty class stays NaN, 0/0).
  gmean1 = sum1 / nface1vox;
  gstddev1 = std::sqrt(std::max(sumsq1 / nface1vox - gmean1 * gmean1, 0.0));
  gmean2 = sum2 / nface2vox;
  gstddev2 = std::sqrt(std::max(sumsq2 / nface2vox - gmean2 * gmean2, 0.0));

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
  if (!fillsUsable(*this)) return ERROR_BAD_ARGUMENT;
  // The noise is drawn first, in the generator's order (one number per
  // noise-filled voxel and frame, voxels in column, row, slice order), and
  // then stored on the threads by each voxel's rank in that order.
  const int nframes = invol->nframes;
  const auto noisy = [this](int b) { return FillType == 1 && b >= 1 && b <= 4 ? 0 : -1; };
  ColumnOrder order(facemask, 1, noisy);
  std::vector<double> noise(static_cast<size_t>(order.count(0)) * nframes);
  for (double &x : noise) x = drand48();
  order.visit(noisy, [&](int c, int r, int s, int b, int, long long rank) {
    for (int f = 0; f < nframes; f++) {
      double v = 0;
      if (b == 0) {
        v = MRIgetVoxVal(invol, c, r, s, f);
      } else if (FillType == 1) {
        const double u = rank >= 0 ? noise[static_cast<size_t>(rank) * nframes + f] : 0;
        if (b == 1 || b == 2) v = (u - 0.5) * gstddev1 + gmean1;
        else if (b == 3 || b == 4) v = (u - 0.5) * gstddev2 + mode2;
      } else if (FillType == 2) {
        if (b == 1 || b == 2) v = FillConstIn;
        else if (b == 3 || b == 4) v = FillConstOut;
      }
      MRIsetVoxVal(outvol, c, r, s, f, std::fabs(static_cast<float>(v)));
    }
  });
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
  if (label && LabelCheckVertices(label, tempsurf, "HeadScrub::ApplyRipple()") != ERROR_OK) return ERROR_BAD_ARGUMENT;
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
  if (LabelCheckVertices(label, tempsurf, "HeadScrub::ApplyWatermark()") != ERROR_OK) return ERROR_BAD_ARGUMENT;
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
