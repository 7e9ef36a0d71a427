// The dense warp towards an atlas: record, file, metric properties,
// initialisation, labelling, sampling, inversion and volumes.
#include "gcamorph.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "diag.h"
#include "fio.h"
#include "gca.h"
#include "gca_stream.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "mrinorm.h"
#include "romp_support.h"
#include "tags.h"
#include "timer.h"
#include "utils.h"

// Keeps a grid of nodes, each holding a position in image space for one atlas grid point, and
// moves it between memory, warp files and image volumes. GCAMalloc gives an identity grid;
// GCAMread or GCAMinit then fills it and runs the metric pass, which turns positions into signed
// areas, invalid marks and the counts Ginvalid and gcam->neg. The forward warp is read by blending
// node positions, while the inverse needs index volumes that GCAMinvert builds and keeps until
// GCAMfreeInverse. Code that borrows the current position set must put it back and rerun the
// metric pass, since areas and marks describe whatever positions were current last.
int Ginvalid = 0;
// Running totals for the whole process: gcamComputeMetricProperties adds to both after its
// parallel loop has ended. Unlike Ginvalid, they are not reset at the start of a pass.
int gcamComputeMetricProperties_nCalls = 0;
double gcamComputeMetricProperties_tsec = 0;
// Grid indices of a node counted as negative, stored together inside a critical section so the
// three belong to one node. With several threads it is whichever node was stored last, and a pass
// without negative nodes leaves the old values.
int Gxneg = -1, Gyneg = -1, Gzneg = -1;

namespace {

using kq::detail::ZnzReader;

// The single-precision machine epsilon, used here as the limit under which an area, a determinant
// or a stored coordinate counts as zero.
const float kEps = 1.1920929e-7f;

// Bytes of one node record and of one geometry block in a warp file.
const int kNodeBytes = 36;
// Four int32 take 16 bytes, fifteen float32 take 60 and the name takes 512, which makes 588 and
// puts the name at byte 76. packGeom and unpackGeom both rely on this layout.
const int kGeomBytes = 588;
const int kGeomNameBytes = 512;
// The matrix item: int32 chunk id, int64 length, 1600 bytes of text.
const int kMatrixChunkBytes = 12 + 1600;

using GcamPtr = kq::detail::OwnedPtr<GCA_MORPH, GCAMfree>;

// Visits z fastest and x slowest, on the calling thread. The file stores node records and labels
// in the same order, so readers can step a raw pointer once per call, and callbacks may change
// captured counters without locking.
template <typename F> void forEachNode(GCA_MORPH *gcam, F f) {
  for (int x = 0; x < gcam->width; x++)
    for (int y = 0; y < gcam->height; y++)
      for (int z = 0; z < gcam->depth; z++)
        f(gcam->nodes[x][y][z], x, y, z);
}

// Both bits have to be set. GCAMinvert also uses this test and the next one to choose serial work,
// so that messages and dumps keep their order.
bool diagDetail() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }
bool diagDump() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DUMPFILES); }

// (b x c) . a in single precision, as VectorTripleProduct forms it.
inline float tripleProduct(const float a[3], const float b[3], const float c[3]) {
  // The three values are the components of b x c. For the unit axes a = (1,0,0), b = (0,1,0), c =
  // (0,0,1) they are 1, 0, 0 and the result is +1; swapping two edges would flip the sign.
  const float x1 = b[1] * c[2] - b[2] * c[1];
  const float x2 = b[2] * c[0] - c[2] * b[0];
  const float x3 = c[1] * b[0] - c[0] * b[1];
  // The grouping is part of the result: float addition is not associative, so another order can
  // change the last bits, and with them the sign of a nearly flat cell.
  return (x2 * a[1] + x1 * a[0]) + x3 * a[2];
}

// Subtracts in double and narrows afterwards, so two close positions with large coordinates keep
// the digits of their small difference.
inline void difference(const GCA_MORPH_NODE &p, const GCA_MORPH_NODE &q, float d[3]) {
  d[0] = static_cast<float>(p.x - q.x);
  d[1] = static_cast<float>(p.y - q.y);
  d[2] = static_cast<float>(p.z - q.z);
}

// The three doubles of a position set.
double *positionSet(GCA_MORPH_NODE &n, int which) {
  // Callers index 0 to 2 from the returned address, so each set must stay three adjacent doubles
  // in x, y, z order inside GCA_MORPH_NODE. An unknown code gives null, which
  // GCAMcopyNodePositions rules out by checking its codes first.
  switch (which) {
  case GCAM_POS_ORIG:
    return &n.origx;
  case GCAM_POS_SAVED2:
    return &n.xs2;
  case GCAM_POS_CURRENT:
    return &n.x;
  case GCAM_POS_SAVED:
    return &n.xs;
  case GCAM_POS_SAVED3:
    return &n.xs3;
  default:
    return nullptr;
  }
}

} // namespace

// ================================================================ the record

GCA_MORPH *GCAMalloc(int width, int height, int depth) {
  // Later code counts on at least one node: GCAMfreeContents, for example, reads nodes[0][0] to
  // find the block it has to free.
  if (width < 1 || height < 1 || depth < 1)
    ErrorExit(ERROR_BAD_ARGUMENT, "GCAMalloc(%d, %d, %d): a warp needs at least one node", width,
              height, depth);
  // Zeroed memory is a meaningful start: no atlas, no affine matrix, no inverse maps, and det 0,
  // which GCAMstoreMetricProperties takes as "no linear transform known".
  GCA_MORPH *gcam = static_cast<GCA_MORPH *>(std::calloc(1, sizeof(GCA_MORPH)));
  if (!gcam)
    ErrorExit(ERROR_OUT_OF_MEMORY, "GCAMalloc: could not allocate GCA_MORPH struct");
  gcam->width = width;
  gcam->height = height;
  gcam->depth = depth;
  gcam->spacing = 1;
  gcam->type = GCAM_VOX;
  initVolGeom(&gcam->image);
  initVolGeom(&gcam->atlas);
  gcam->nodes = static_cast<GCA_MORPH_NODE ***>(std::calloc(width, sizeof(GCA_MORPH_NODE **)));
  // All nodes share one block, and the pointer tables only point into it. The cast comes first so
  // that the product is formed in size_t rather than in int.
  GCA_MORPH_NODE *block = static_cast<GCA_MORPH_NODE *>(
      std::calloc(size_t(width) * height * depth, sizeof(GCA_MORPH_NODE)));
  if (!gcam->nodes || !block)
    ErrorExit(ERROR_OUT_OF_MEMORY, "GCAMalloc: could not allocate nodes");
  for (int x = 0; x < width; x++) {
    gcam->nodes[x] = static_cast<GCA_MORPH_NODE **>(std::calloc(height, sizeof(GCA_MORPH_NODE *)));
    if (!gcam->nodes[x])
      ErrorExit(ERROR_OUT_OF_MEMORY, "GCAMalloc: could not allocate %dth **", x);
    // Row (x, y) starts after x full planes and y rows. In a 4 x 3 x 2 grid, nodes[2][1] starts at
    // node (2 * 3 + 1) * 2 = 14 of the block.
    for (int y = 0; y < height; y++)
      gcam->nodes[x][y] = block + (size_t(x) * height + y) * depth;
  }
  // The starting warp is the identity: current and original position both equal the grid index,
  // which fits the spacing of 1 set above.
  forEachNode(gcam, [](GCA_MORPH_NODE &n, int x, int y, int z) {
    n.x = n.origx = x;
    n.y = n.origy = y;
    n.z = n.origz = z;
  });
  return gcam;
}

// Drops the index volumes so that they can be rebuilt. GCAMinvert takes a non-null mri_xind to
// mean that the maps exist, so call this whenever positions or the image grid have changed and the
// maps are needed again.
int GCAMfreeInverse(GCA_MORPH *gcam) {
  for (MRI **m : {&gcam->mri_xind, &gcam->mri_yind, &gcam->mri_zind})
    if (*m)
      MRIfree(m);
  return 0;
}

// Frees what hangs off the record but not the record itself. The affine matrix is left to
// GCAMfree, and the atlas in gcam->gca is not freed by either of them.
int GCAMfreeContents(GCA_MORPH *gcam) {
  GCAMfreeInverse(gcam);
  if (!gcam->nodes)
    return 0;
  // With an atlas attached, the gc pointers come from classOf and belong to the atlas, so freeing
  // them here would damage it. Without one, a non-null gc is taken to be the node's own.
  if (!gcam->gca)
    forEachNode(gcam, [gcam](GCA_MORPH_NODE &n, int, int, int) {
      if (n.gc)
        free_gcs(n.gc, 1, gcam->ninputs);
      n.gc = nullptr;
    });
  // nodes[0][0] is the start of the shared node block, so it must be freed while the pointer
  // tables that lead to it still exist.
  std::free(gcam->nodes[0][0]);
  for (int x = 0; x < gcam->width; x++)
    std::free(gcam->nodes[x]);
  std::free(gcam->nodes);
  // Marks the contents as gone, so a second call returns before it touches freed tables.
  gcam->nodes = nullptr;
  return 0;
}

// Accepts a null address or a null pointer. The caller's pointer is cleared before anything is
// freed, and the contents go first because freeing them reads the sizes and ninputs from the
// record.
int GCAMfree(GCA_MORPH **pgcam) {
  if (!pgcam || !*pgcam)
    return 0;
  GCA_MORPH *gcam = *pgcam;
  *pgcam = nullptr;
  GCAMfreeContents(gcam);
  if (gcam->m_affine)
    MatrixFree(&gcam->m_affine);
  std::free(gcam);
  return 0;
}

// ===================================================== metric properties

void gcamComputeMetricProperties(GCA_MORPH *gcam) {
  // The area of a node is the mean of up to two signed volumes: area1 from the neighbours ahead
  // and area2 from those behind. Corner (0, 0, 0) has just the first, an interior node can have
  // both, and a node such as (0, y, D-1) has neither and becomes area-invalid.
  Timer timer;
  Ginvalid = 0;
  gcam->neg = 0;
  static std::atomic<bool> smallReported{false};
  // The exchange makes this notice appear at most once per process, even when several warps are
  // narrow or several threads arrive together.
  if (gcam->width <= 3 && !smallReported.exchange(true))
    std::fprintf(stderr, "%s:%d width:%d too small for parallelism\n", "gcamorph.cpp", __LINE__,
                 gcam->width);
  const bool showNeg = std::getenv("SHOW_NEG") != nullptr;
  const int W = gcam->width, H = gcam->height, D = gcam->depth;
  GCA_MORPH_NODE ***nodes = gcam->nodes;
  int invalid = 0, negative = 0;
  // Planes go to the threads cyclically; each writes only its own nodes and
  // the counts are integers, so the result is the same on any thread count.
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_MID)) schedule(static, 1)               \
    reduction(+ : invalid, negative)
  for (int x = 0; x < W; x++) {
    romp_omp_get_thread_num();
    for (int y = 0; y < H; y++)
      for (int z = 0; z < D; z++) {
        GCA_MORPH_NODE &p = nodes[x][y][z];
        // Empty nodes are counted as invalid but keep the area values they had before the pass.
        if (p.invalid == GCAM_NODE_EMPTY) {
          invalid++;
          continue;
        }
        p.area = 0;
        bool negMark = false;
        int terms = 0;
        double sum = 0;
        // The signed volume spanned with the three neighbours ahead (or
        // behind); false when one of them is empty.
        auto term = [&](const GCA_MORPH_NODE &nx, const GCA_MORPH_NODE &ny,
                        const GCA_MORPH_NODE &nz, bool ahead, float *area) {
          if (nx.invalid == GCAM_NODE_EMPTY || ny.invalid == GCAM_NODE_EMPTY ||
              nz.invalid == GCAM_NODE_EMPTY)
            return;
          float a[3], b[3], c[3];
          // The operands swap with the direction so that the edge points towards the growing index
          // in both cases. On an identity grid both area1 and area2 are therefore +1; without the
          // swap the volume behind would be -1.
          difference(ahead ? nx : p, ahead ? p : nx, a);
          difference(ahead ? ny : p, ahead ? p : ny, b);
          difference(ahead ? nz : p, ahead ? p : nz, c);
          *area = tripleProduct(a, b, c);
          // One collapsed or inverted side is enough to set the mark, whatever the mean says.
          // Areas 3 and -1 average to +1, yet the node still counts as negative when its original
          // area is positive.
          negMark = negMark || *area <= 0;
          sum += *area;
          terms++;
        };
        if (x < W - 1 && y < H - 1 && z < D - 1)
          term(nodes[x + 1][y][z], nodes[x][y + 1][z], nodes[x][y][z + 1], true, &p.area1);
        else
          p.area1 = 0;
        if (x > 0 && y > 0 && z > 0)
          term(nodes[x - 1][y][z], nodes[x][y - 1][z], nodes[x][y][z - 1], false, &p.area2);
        else
          p.area2 = 0;
        // Reached at those border nodes that lack a neighbour in both directions, and at nodes
        // whose usable sides touch an empty one.
        if (terms == 0) {
          // The neighbour test asks just for GCAM_NODE_EMPTY, a mark this pass does not set, so
          // writing this one cannot change what another node computes.
          p.invalid = GCAM_NODE_AREA_INVALID;
          p.area = 0;
          invalid++;
          continue;
        }
        p.area = static_cast<float>(sum / terms);
        // An area-invalid mark is sticky: the area is refreshed, but the node counts as invalid,
        // not as negative, until something sets it valid again, as GCAMrasToVox does. The branch
        // after it also asks for a positive original area, so a node that started out flat or
        // inverted is not reported as folded.
        if (p.invalid == GCAM_NODE_AREA_INVALID) {
          invalid++;
        } else if (negMark && p.orig_area > 0) {
          negative++;
          if (showNeg)
            std::printf("node (%d, %d, %d), label %s (%d) - NEGATIVE!\n", x, y, z,
                        vlt_label_to_name(p.label), p.label);
#pragma omp critical
          {
            Gxneg = x;
            Gyneg = y;
            Gzneg = z;
          }
        }
      }
  }
  Ginvalid = invalid;
  gcam->neg = negative;
  gcamComputeMetricProperties_nCalls++;
  gcamComputeMetricProperties_tsec += timer.milliseconds() / 1000.0;
}

// Refreshes the areas and settles what counts as original. The areas become the originals just
// when det is near zero; otherwise the values set earlier from the linear transform, as in
// GCAMread and GCAMinit, are kept.
int GCAMstoreMetricProperties(GCA_MORPH *gcam) {
  gcamComputeMetricProperties(gcam);
  const bool copy = std::fabs(gcam->det) < kEps;
  forEachNode(gcam, [copy](GCA_MORPH_NODE &n, int, int, int) {
    if (copy) {
      n.orig_area = n.area;
      n.orig_area1 = n.area1;
      n.orig_area2 = n.area2;
    }
    // Ratios and logarithms of areas divide by orig_area, so a valid node whose original area is
    // negative or near zero is taken out of use. Empty and already invalid nodes keep their mark.
    if (n.invalid == GCAM_NODE_VALID && (n.orig_area < 0 || std::fabs(n.orig_area) < kEps))
      n.invalid = GCAM_NODE_AREA_INVALID;
  });
  return 0;
}

// Measures the original positions by making them current for a while. The SAVED2 set is the
// parking place, so whatever it held before is lost, and area-invalid marks set on the way remain
// afterwards.
int GCAMcomputeOriginalProperties(GCA_MORPH *gcam) {
  GCAMcopyNodePositions(gcam, GCAM_POS_CURRENT, GCAM_POS_SAVED2);
  GCAMcopyNodePositions(gcam, GCAM_POS_ORIG, GCAM_POS_CURRENT);
  gcamComputeMetricProperties(gcam);
  GCAMstoreMetricProperties(gcam);
  GCAMcopyNodePositions(gcam, GCAM_POS_SAVED2, GCAM_POS_CURRENT);
  // Brings the areas and counts back to the restored current positions; without this pass they
  // would still describe the original ones.
  gcamComputeMetricProperties(gcam);
  return 0;
}

// Copies one position set to another in every node and leaves areas and inverse maps alone. An
// empty grid returns 0 before the codes are checked; a pair outside the table is reported and
// changes nothing.
int GCAMcopyNodePositions(GCA_MORPH *gcam, int from, int to) {
  if (int64_t(gcam->width) * gcam->height * gcam->depth == 0)
    return 0;
  // Targets allowed for each source, by source code.
  static const std::vector<int> allowed[] = {
      {GCAM_POS_SAVED2, GCAM_POS_CURRENT, GCAM_POS_SAVED},
      {GCAM_POS_ORIG, GCAM_POS_CURRENT, GCAM_POS_SAVED},
      {GCAM_POS_ORIG, GCAM_POS_SAVED2, GCAM_POS_SAVED, GCAM_POS_SAVED3},
      {GCAM_POS_ORIG, GCAM_POS_SAVED2, GCAM_POS_CURRENT},
      {GCAM_POS_ORIG, GCAM_POS_CURRENT, GCAM_POS_SAVED},
  };
  // The source code is the row index of the table, so the rows must follow the numeric order of
  // the GCAM_POS_ constants, with GCAM_POS_SAVED3 the largest. A new constant needs its own row
  // and a new limit here.
  if (from < 0 || from > GCAM_POS_SAVED3) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMcopyNodePositions: unsupported from %d", from);
    return ERROR_BAD_ARGUMENT;
  }
  const std::vector<int> &to_ok = allowed[from];
  if (std::find(to_ok.begin(), to_ok.end(), to) == to_ok.end()) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMcopyNodePositions: unsupported to %d", to);
    return ERROR_BAD_ARGUMENT;
  }
  forEachNode(gcam, [from, to](GCA_MORPH_NODE &n, int, int, int) {
    const double *s = positionSet(n, from);
    double *d = positionSet(n, to);
    d[0] = s[0], d[1] = s[1], d[2] = s[2];
  });
  return 0;
}

// ================================================================ the file

namespace {

using kq::detail::getFloat;
using kq::detail::getInt;
using kq::detail::putFloat;
using kq::detail::putInt;

// True when the stream has met a write or read error.
bool streamFailed(znzFile fp) {
  // A compressed stream keeps its state in zlib, where reaching the end of the data is not an
  // error; a plain one uses the stdio error flag. Buffered writes can fail late, so the writers
  // ask again after their last block.
  if (fp->zfptr) {
    int err = Z_OK;
    gzerror(fp->zfptr, &err);
    return err != Z_OK && err != Z_STREAM_END;
  }
  return fp->nzfptr && std::ferror(fp->nzfptr);
}

// An empty buffer counts as written, and a short count is a failure.
bool put(znzFile fp, const std::vector<unsigned char> &buf) {
  return buf.empty() || znzwrite(buf.data(), 1, buf.size(), fp) == buf.size();
}

void packGeom(const VOL_GEOM &vg, unsigned char *p) {
  // The zero fill supplies the terminator of the name and gives the bytes after it a fixed value.
  // It has to come first because p advances with each value.
  std::memset(p, 0, kGeomBytes);
  p = putInt(p, vg.valid);
  p = putInt(p, vg.width);
  p = putInt(p, vg.height);
  p = putInt(p, vg.depth);
  for (float f : {vg.xsize, vg.ysize, vg.zsize, vg.x_r, vg.x_a, vg.x_s, vg.y_r, vg.y_a, vg.y_s,
                  vg.z_r, vg.z_a, vg.z_s, vg.c_r, vg.c_a, vg.c_s})
    p = putFloat(p, f);
  // Names longer than the field are cut to 511 characters.
  const size_t len = strnlen(vg.fname, kGeomNameBytes - 1);
  std::memcpy(p, vg.fname, len);
}

// False when the block describes no usable volume (its matrices could not
// be built).
bool unpackGeom(const unsigned char *p, VOL_GEOM *vg) {
  // Everything is decoded and checked in local variables first, so a refused block leaves *vg
  // untouched. The stored valid flag is carried over as it is and plays no part in the decision.
  const int valid = getInt(p), w = getInt(p + 4), h = getInt(p + 8), d = getInt(p + 12);
  float f[15];
  for (int i = 0; i < 15; i++)
    f[i] = getFloat(p + 16 + 4 * i);
  bool ok = w > 0 && h > 0 && d > 0;
  for (float v : f)
    ok = ok && std::isfinite(v);
  ok = ok && f[0] > 0 && f[1] > 0 && f[2] > 0;
  // Determinant of the three direction vectors, formed in double. An orthonormal set gives +1 or
  // -1, and both pass because the size alone is tested; a value near 0 means the axes lie in one
  // plane and no inverse exists.
  const double det = double(f[3]) * (double(f[7]) * f[11] - double(f[8]) * f[10]) -
                     double(f[6]) * (double(f[4]) * f[11] - double(f[5]) * f[10]) +
                     double(f[9]) * (double(f[4]) * f[8] - double(f[5]) * f[7]);
  if (!ok || !(std::fabs(det) > 1e-6))
    return false;
  vg->valid = valid;
  vg->width = w, vg->height = h, vg->depth = d;
  vg->xsize = f[0], vg->ysize = f[1], vg->zsize = f[2];
  vg->x_r = f[3], vg->x_a = f[4], vg->x_s = f[5];
  vg->y_r = f[6], vg->y_a = f[7], vg->y_s = f[8];
  vg->z_r = f[9], vg->z_a = f[10], vg->z_s = f[11];
  vg->c_r = f[12], vg->c_a = f[13], vg->c_s = f[14];
  // At most 511 bytes are copied over 512 zeroed ones, so the name ends properly even when the
  // field in the file has no terminator.
  std::memset(vg->fname, 0, kGeomNameBytes);
  std::memcpy(vg->fname, p + 76, kGeomNameBytes - 1);
  return true;
}

// Image first, atlas second. Both readers take the blocks in this order, and nothing in the blocks
// says which is which.
bool writeGeoms(const GCA_MORPH *gcam, znzFile fp) {
  std::vector<unsigned char> buf(2 * kGeomBytes);
  packGeom(gcam->image, buf.data());
  packGeom(gcam->atlas, buf.data() + kGeomBytes);
  return put(fp, buf);
}

// The whole file; false when a write fails.
bool writeWarp(const GCA_MORPH *gcam, znzFile fp) {
  // Six 4-byte values make the 24-byte header: version, three sizes, spacing and exp_k.
  // GcamReader::read and GCAMisWarpFile read them in this order.
  std::vector<unsigned char> buf(24);
  unsigned char *p = putFloat(buf.data(), 1.0f);
  p = putInt(p, gcam->width);
  p = putInt(p, gcam->height);
  p = putInt(p, gcam->depth);
  p = putInt(p, gcam->spacing);
  putFloat(p, static_cast<float>(gcam->exp_k));
  if (!put(fp, buf))
    return false;
  // Node records go out one x plane at a time.
  const size_t plane = size_t(gcam->height) * gcam->depth;
  // One buffer is reused for each plane, so memory stays at one plane however wide the grid is. A
  // plane of 20 x 30 nodes takes 600 * 36 = 21600 bytes.
  buf.assign(plane * kNodeBytes, 0);
  for (int x = 0; x < gcam->width; x++) {
    p = buf.data();
    for (int y = 0; y < gcam->height; y++)
      for (int z = 0; z < gcam->depth; z++) {
        const GCA_MORPH_NODE &n = gcam->nodes[x][y][z];
        // Positions are doubles in memory but float32 in the file, so a warp that is written and
        // read back keeps single precision.
        for (double v : {n.origx, n.origy, n.origz, n.x, n.y, n.z})
          p = putFloat(p, static_cast<float>(v));
        p = putInt(p, n.xn);
        p = putInt(p, n.yn);
        p = putInt(p, n.zn);
      }
    if (!put(fp, buf))
      return false;
  }
  buf.assign(4, 0);
  // From here on the file is a run of items, each an int32 id followed by its data. No general
  // length is stored, so writer and reader must agree on the size of each item.
  putInt(buf.data(), GCAMORPH_GEOM);
  if (!put(fp, buf) || !writeGeoms(gcam, fp))
    return false;
  buf.assign(8, 0);
  // The inner call writes the id and returns the address after it, where the outer call puts the
  // value.
  putInt(putInt(buf.data(), TAG_GCAMORPH_KIND), gcam->type);
  if (!put(fp, buf))
    return false;
  buf.assign(4, 0);
  putInt(buf.data(), TAG_GCAMORPH_LABELS);
  if (!put(fp, buf))
    return false;
  buf.assign(plane * 4, 0);
  for (int x = 0; x < gcam->width; x++) {
    p = buf.data();
    for (int y = 0; y < gcam->height; y++)
      for (int z = 0; z < gcam->depth; z++)
        p = putInt(p, gcam->nodes[x][y][z].label);
    if (!put(fp, buf))
      return false;
  }
  // The affine matrix is optional. After this id the reader expects 1612 bytes, the size of the
  // matrix item, so a change in how the matrix is written must be matched in readTrailer.
  if (gcam->m_affine) {
    buf.assign(4, 0);
    putInt(buf.data(), TAG_GCAMORPH_XFORM);
    if (!put(fp, buf) || znzWriteMatrix(fp, gcam->m_affine, 0) != 0)
      return false;
  }
  return !streamFailed(fp);
}

} // namespace

// Writes the two geometry blocks bare, with no id in front, for a caller that places them itself.
// Returns 0 or ERROR_BAD_FILE_DATA.
int GCAMwriteGeom(const GCA_MORPH *gcam, znzFile fp) {
  if (!writeGeoms(gcam, fp) || streamFailed(fp)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "GCAMwriteGeom: could not write the geometry");
    return ERROR_BAD_FILE_DATA;
  }
  return 0;
}

int GCAMreadGeom(GCA_MORPH *gcam, znzFile fp) {
  unsigned char buf[2 * kGeomBytes];
  // The blocks are stored as they are accepted: if the atlas block is refused, gcam->image already
  // holds the new image geometry.
  if (znzread(buf, 1, sizeof buf, fp) != sizeof buf || !unpackGeom(buf, &gcam->image) ||
      !unpackGeom(buf + kGeomBytes, &gcam->atlas)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "GCAMreadGeom: the geometry is cut short or not usable");
    return ERROR_BAD_FILE_DATA;
  }
  return 0;
}

int GCAMwrite(GCA_MORPH *gcam, const char *fname) {
  std::printf("GCAMwrite\n");
  // Compression follows from ".m3z" appearing anywhere in the path, not just at its end. GCAMread
  // and GCAMisWarpFile use the same test, so the three must change together.
  const bool gz = std::strstr(fname, ".m3z") != nullptr;
  FioOutput out(fname);
  znzFile fp = out.ok() ? znzopen(out.name(), "wb", gz ? 1 : 0) : nullptr;
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMwrite(%s): could not open file", fname);
    return ERROR_BAD_ARGUMENT;
  }
  const bool written = writeWarp(gcam, fp);
  // Closing flushes what is still buffered and can fail by itself, so its result counts too. It is
  // a separate statement so that the stream is closed even after a failed write.
  const bool closed = Xznzclose(&fp) == 0;
  if (!written || !closed) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "GCAMwrite(%s): could not write file", fname);
    return ERROR_BAD_FILE_DATA;
  }
  // The data went to out.name(); the commit is reached just when writing and closing both
  // succeeded.
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

namespace {

// Parses one warp file. The unfinished warp is held by gcam_, so each early return frees it, and
// read() hands it over as its last act. The name and the stream are borrowed and must outlive the
// reader.
class GcamReader {
 public:
  // The room bounds what the stream can deliver. For a compressed file it is an upper limit, so
  // passing the size check does not prove that the data are complete.
  GcamReader(const char *fname, znzFile fp, bool gz)
      : fname_(fname), in_(fp, ZnzReader::roomOf(fname, gz)) {}
  GCA_MORPH *read();

 private:
  // The format positions are 2 and 3 because the hidden object pointer counts as the first
  // argument of a member function.
  bool fail(const char *fmt, ...) KQ_PRINTF(2, 3);
  bool readNodes();
  bool readTrailer();
  // n bytes into buf, growing it only as the data arrive.
  bool readBlock(int64_t n, std::vector<unsigned char> *buf);

  const char *fname_;
  ZnzReader in_;
  GcamPtr gcam_;
  // Grid sizes from the header. readNodes and readTrailer compute byte counts from them, so both
  // must run after read() has checked them.
  int w_ = 0, h_ = 0, d_ = 0;
};

// Returns false so that bool readers can return it directly; read() follows it with a comma and
// nullptr to turn the same call into a null result.
bool GcamReader::fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kq::detail::reportBadFile("GCAMread", fname_, fmt, ap);
  va_end(ap);
  return false;
}

// Pieces are 2^24 bytes, so 40 MiB arrive as 16, 16 and 8. A length far beyond the real data thus
// fails at the first missing piece instead of claiming all the memory at once. After a failure buf
// holds incomplete data.
bool GcamReader::readBlock(int64_t n, std::vector<unsigned char> *buf) {
  const int64_t piece = int64_t(1) << 24;
  buf->clear();
  while (int64_t(buf->size()) < n) {
    const size_t at = buf->size();
    const size_t want = static_cast<size_t>(std::min(piece, n - int64_t(at)));
    buf->resize(at + want);
    if (!in_.read(buf->data() + at, want))
      return false;
  }
  return true;
}

bool GcamReader::readNodes() {
  // This product and the one with kNodeBytes cannot overflow, because read() has already tested
  // the larger of the two.
  const int64_t count = int64_t(w_) * h_ * d_;
  std::vector<unsigned char> raw;
  if (!readBlock(count * kNodeBytes, &raw))
    return fail("the file ends inside its node records");
  // Allocation waits until the records have arrived: GCAMalloc ends the program when memory runs
  // out, so it should not be asked for a grid the file does not hold.
  gcam_.reset(GCAMalloc(w_, h_, d_));
  const unsigned char *p = raw.data();
  forEachNode(gcam_.get(), [&](GCA_MORPH_NODE &n, int x, int y, int z) {
    n.origx = getFloat(p), n.origy = getFloat(p + 4), n.origz = getFloat(p + 8);
    n.x = getFloat(p + 12), n.y = getFloat(p + 16), n.z = getFloat(p + 20);
    n.xn = getInt(p + 24), n.yn = getInt(p + 28), n.zn = getInt(p + 32);
    p += kNodeBytes;
    // The records carry no state, so it is rebuilt from the numbers: six coordinates near zero
    // mean an empty node. This includes node (0, 0, 0) of an identity warp. Other nodes on the
    // outer faces become area-invalid and the rest valid.
    bool empty = true;
    for (double v : {n.origx, n.origy, n.origz, n.x, n.y, n.z})
      empty = empty && std::fabs(v) < kEps;
    if (empty)
      n.invalid = GCAM_NODE_EMPTY;
    else if (x == 0 || y == 0 || z == 0 || x == w_ - 1 || y == h_ - 1 || z == d_ - 1)
      n.invalid = GCAM_NODE_AREA_INVALID;
    else
      n.invalid = GCAM_NODE_VALID;
  });
  return true;
}

bool GcamReader::readTrailer() {
  GCA_MORPH *gcam = gcam_.get();
  // Defaults for a file without these items. With det at 1, GCAMread sets the original areas to
  // the cube of the spacing.
  gcam->image.valid = gcam->atlas.valid = 0;
  gcam->det = 1.0;
  int tag;
  std::vector<unsigned char> buf;
  // Running out of data at an id is the normal end, so one to three leftover bytes are ignored. A
  // file with no items at all is accepted.
  while (in_.int32(&tag)) {
    switch (tag) {
    case GCAMORPH_GEOM:
      if (!readBlock(2 * kGeomBytes, &buf))
        return fail("the file ends inside its geometry");
      if (!unpackGeom(buf.data(), &gcam->image) || !unpackGeom(buf.data() + kGeomBytes, &gcam->atlas))
        return fail("its geometry is not usable");
      if (diagDetail()) {
        std::fprintf(stderr, "GCAMORPH_GEOM tag found.  Reading src and dst information.\n");
        std::fprintf(stderr, "src geometry:\n");
        writeVolGeom(stderr, &gcam->image);
        std::fprintf(stderr, "dst geometry:\n");
        writeVolGeom(stderr, &gcam->atlas);
      }
      break;
    case TAG_GCAMORPH_KIND:
      // The value is stored directly in the record; GCAMreadAsMRI later uses it to decide whether
      // positions have to be converted from RAS.
      if (!in_.int32(&gcam->type))
        return fail("the file ends inside its kind");
      if (diagDetail())
        std::printf("gcam->type = %s\n", gcam->type == GCAM_VOX ? "vox" : "ras");
      break;
    case TAG_GCAMORPH_LABELS: {
      if (diagDetail())
        std::printf("reading labels out of gcam file...\n");
      if (!readBlock(int64_t(w_) * h_ * d_ * 4, &buf))
        return fail("the file ends inside its node labels");
      gcam->has_labels = 1;
      const unsigned char *p = buf.data();
      // Labels have no grid indices of their own; they match the nodes purely by the visiting
      // order, four bytes each.
      forEachNode(gcam, [&p](GCA_MORPH_NODE &n, int, int, int) {
        n.label = getInt(p);
        p += 4;
      });
      break;
    }
    case TAG_GCAMORPH_XFORM: {
      if (!readBlock(kMatrixChunkBytes, &buf))
        return fail("the file ends inside its affine matrix");
      // The first 12 bytes are the id and length of the chunk and are skipped. Building the string
      // with an explicit size adds a terminator, which the 1600 bytes from the file may lack.
      std::string text(reinterpret_cast<const char *>(buf.data()) + 12, 1600);
      // An item that occurs twice replaces the earlier matrix, which must be freed first or it
      // would leak.
      if (gcam->m_affine)
        MatrixFree(&gcam->m_affine);
      gcam->m_affine = TAGmatrixFromText(text.c_str());
      gcam->det = MatrixDeterminant(gcam->m_affine);
      break;
    }
    default:
      break; // unknown ids carry no length: the next int32 is read as an id
    }
  }
  return true;
}

GCA_MORPH *GcamReader::read() {
  float version;
  if (!in_.float32(&version))
    return fail("the file ends inside its header"), nullptr;
  // Compared exactly, since 1.0 has an exact float form. This also turns away most files of
  // another kind before their sizes are looked at.
  if (version != 1.0f) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "GCAMread(%s): invalid version # %2.3f\n", fname_, version);
    return nullptr;
  }
  int spacing;
  float exp_k;
  // The short-circuit order is the file order, so rearranging these tests would assign the values
  // to the wrong fields.
  if (!in_.int32(&w_) || !in_.int32(&h_) || !in_.int32(&d_) || !in_.int32(&spacing) ||
      !in_.float32(&exp_k))
    return fail("the file ends inside its header"), nullptr;
  if (w_ < 1 || h_ < 1 || d_ < 1)
    return fail("node grid %d x %d x %d is empty", w_, h_, d_), nullptr;
  // Every position is divided by the spacing: below one node per voxel the
  // warp cannot be used.
  if (spacing < 1)
    return fail("spacing %d is not usable", spacing), nullptr;
  // w * h and d * 36 each fit in 64 bits, but their product may not, hence the checked multiply. A
  // grid of 256 x 256 x 256 needs 16777216 * 36 = 603979776 bytes, which must fit in what the
  // stream has left.
  int64_t bytes = 0;
  if (__builtin_mul_overflow(int64_t(w_) * h_, int64_t(d_) * kNodeBytes, &bytes) ||
      !in_.fits(bytes))
    return fail("%d x %d x %d nodes cannot be in a file of this size", w_, h_, d_), nullptr;
  if (!readNodes())
    return nullptr;
  // Set after readNodes because GCAMalloc creates the record there with a spacing of 1.
  gcam_->spacing = spacing;
  gcam_->exp_k = exp_k;
  if (!readTrailer())
    return nullptr;
  return gcam_.release();
}

} // namespace

// Returns a warp the caller must free, or null after a message. Besides parsing, it derives the
// original areas, refreshes the current ones and fills the SAVED set with the original positions.
GCA_MORPH *GCAMread(const char *fname) {
  if (!fname || !fio_FileExistsReadable(fname)) {
    std::printf("ERROR: cannot find or read %s\n", fname ? fname : "(null)");
    errno = 0;
    return nullptr;
  }
  const bool gz = std::strstr(fname, ".m3z") != nullptr;
  ZnzPtr fp(znzopen(fname, "rb", gz ? 1 : 0));
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMread(%s): could not open file", fname);
    return nullptr;
  }
  GcamPtr gcam(GcamReader(fname, fp.get(), gz).read());
  fp.reset();
  if (!gcam)
    return nullptr;
  // One grid cell spans spacing cubed atlas voxels, and det is the volume scale from image to
  // atlas, so the division gives the cell's volume in the image. Spacing 2 and det 1.25 give 8 /
  // 1.25 = 6.4.
  if (gcam->det > 0) {
    const double s = gcam->spacing;
    const float area = static_cast<float>(s * s * s / gcam->det);
    forEachNode(gcam.get(), [area](GCA_MORPH_NODE &n, int, int, int) {
      n.orig_area = n.orig_area1 = n.orig_area2 = area;
    });
    std::printf("setting orig areas to linear transform determinant scaled %2.2f\n", area);
  }
  // Must follow the loop above: with a det that is not near zero, these original areas are kept,
  // and a valid node still at zero would be marked area-invalid.
  GCAMcomputeOriginalProperties(gcam.get());
  gcamComputeMetricProperties(gcam.get());
  GCAMcopyNodePositions(gcam.get(), GCAM_POS_ORIG, GCAM_POS_SAVED);
  return gcam.release();
}

// ================================================= initialisation, labels

namespace {

using TransformPtr = kq::detail::OwnedPtr<TRANSFORM, TransformFree>;

// m x (x, y, z, 1) with MatrixMultiply's single-precision sums.
inline void applyLinear(const MATRIX *m, float x, float y, float z, float out[3]) {
  for (int i = 0; i < 3; i++) {
    // MATRIX rows and columns count from 1, hence i + 1 and columns 1 to 4. Column 4 is the
    // translation, and the fourth row is not read, so the transform must be affine.
    const float *r = m->rptr[i + 1];
    float s = 0;
    s += r[1] * x;
    s += r[2] * y;
    s += r[3] * z;
    s += r[4] * 1.0f;
    out[i] = s;
  }
}

// One set of indices serves both grids: most callers pass node indices, while sampleWarpIntoVolume
// passes voxel indices.
bool atDiagNode(int x, int y, int z) { return x == Gx && y == Gy && z == Gz; }

// The class model of label at a prior cell, or the nearest usable one.
GC1D *classOf(const GCA *gca, int xp, int yp, int zp, int label) {
  // The fallback works on the atlas's node grid, so the prior cell is converted first. The pointer
  // belongs to the atlas and must not be freed through the node; callers also allow for null.
  GC1D *gc = GCAfindPriorGC(gca, xp, yp, zp, label);
  if (gc)
    return gc;
  int xn, yn, zn;
  GCApriorToNode(gca, xp, yp, zp, &xn, &yn, &zn);
  return GCAfindClosestValidGC(gca, xn, yn, zn, label, 0);
}

// With one input the covariance determinant is the variance, so this is the standard deviation.
// With more inputs it is a combined measure, not the deviation of the first channel.
double spread(const GC1D *gc, int ninputs) {
  return gc ? std::sqrt(covariance_determinant(gc, ninputs)) : 0.0;
}

// The percentage is taken over the full grid, including empty nodes that the labelling skipped.
// The product is formed in double so that a large grid cannot overflow int.
void reportRelabel(int changed, const GCA_MORPH *gcam) {
  std::fprintf(stderr, "label assignment complete, %d changed (%2.2f%%)\n", changed,
               100.0 * changed / (double(gcam->width) * gcam->height * gcam->depth));
}

// The inverse maps of GCAMinit: every image voxel through the transform,
// divided by the spacing.
void buildInverseMaps(GCA_MORPH *gcam, MRI *image, TRANSFORM *transform) {
  // Old maps are released before the fields are overwritten. The new ones take the size of the
  // image, and GCAMinvert will leave them as they are while they exist.
  GCAMfreeInverse(gcam);
  const int w = image->width, h = image->height, d = image->depth;
  gcam->mri_xind = MRIalloc(w, h, d, MRI_FLOAT);
  gcam->mri_yind = MRIalloc(w, h, d, MRI_FLOAT);
  gcam->mri_zind = MRIalloc(w, h, d, MRI_FLOAT);
  MRI *xi = gcam->mri_xind, *yi = gcam->mri_yind, *zi = gcam->mri_zind;
  const float s = static_cast<float>(gcam->spacing);
  float first[3];
  // The first sample brings a linear transform to voxel coordinates.
  TransformSample(transform, 0, 0, 0, &first[0], &first[1], &first[2]);
  if (transform->type != MORPH_3D_TYPE) {
    // The matrix is fetched after that first sample so that its voxel form is the one used. The
    // loop then reads just this shared matrix and writes separate voxels, so it can run in
    // parallel; the warp branch below stays serial.
    const MATRIX *m = static_cast<LTA *>(transform->xform)->xforms[0].matrix;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(static)
    for (int x = 0; x < w; x++)
      for (int y = 0; y < h; y++)
        for (int z = 0; z < d; z++) {
          float a[3];
          applyLinear(m, float(x), float(y), float(z), a);
          // Atlas voxels become node units: with spacing 2, atlas coordinate 37 lies at node 18.5.
          MRIsetVoxVal(xi, x, y, z, 0, a[0] / s);
          MRIsetVoxVal(yi, x, y, z, 0, a[1] / s);
          MRIsetVoxVal(zi, x, y, z, 0, a[2] / s);
        }
    return;
  }
  for (int x = 0; x < w; x++)
    for (int y = 0; y < h; y++)
      for (int z = 0; z < d; z++) {
        float a[3];
        TransformSample(transform, float(x), float(y), float(z), &a[0], &a[1], &a[2]);
        MRIsetVoxVal(xi, x, y, z, 0, a[0] / s);
        MRIsetVoxVal(yi, x, y, z, 0, a[1] / s);
        MRIsetVoxVal(zi, x, y, z, 0, a[2] / s);
      }
}

// Nodes from the atlas's prior cells; false (reported) when the atlas's
// spacing is not usable.
bool initFromAtlas(GCA_MORPH *gcam, MRI *image, GCA *gca, TRANSFORM *transform, int relabel) {
  GCAsetVolGeom(gca, &gcam->atlas);
  // Node (x, y, z) is paired with prior cell (x, y, z) without any mapping, so the two grids must
  // have equal sizes.
  if (gcam->width != gca->prior_width || gcam->height != gca->prior_height ||
      gcam->depth != gca->prior_depth) {
    std::fprintf(stderr, "GCA_MORPH (%d, %d, %d) must agree with GCA prior (%d, %d, %d)\n",
                 gcam->width, gcam->height, gcam->depth, gca->prior_width, gca->prior_height,
                 gca->prior_depth);
    ErrorExit(ERROR_BAD_ARGUMENT, "Exiting ....\n");
  }
  // The spacing is cut to an integer when stored, so the integer is what gets tested: 0.5 would
  // become 0, and positions are later divided by it.
  if (static_cast<int>(gca->prior_spacing) < 1) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMinit: prior spacing %g is below one atlas voxel",
                gca->prior_spacing);
    return false;
  }
  // The atlas is borrowed, not copied, and must outlive the warp's use of it. Setting this field
  // also tells GCAMfreeContents to leave the nodes' gc pointers alone.
  gcam->gca = gca;
  gcam->spacing = static_cast<int>(gca->prior_spacing);
  const int W = gcam->width, H = gcam->height, D = gcam->depth;
  forEachNode(gcam, [&](GCA_MORPH_NODE &node, int x, int y, int z) {
    const GCA_PRIOR *cell = &gca->priors[x][y][z];
    // A cell without labels leaves label 0, index -1 and prior 0, which the labelling step at the
    // end replaces. On equal priors the later label wins: 0.4, 0.4, 0.2 selects index 1.
    int label = 0, best = -1;
    float max = 0;
    for (int n = 0; n < cell->nlabels; n++) {
      if (cell->labels[n] > 5306)
        std::printf("invalid label %d at (%d, %d, %d) in prior volume\n", cell->labels[n], x, y,
                    z);
      if (cell->priors[n] >= max) {
        max = cell->priors[n];
        label = cell->labels[n];
        best = n;
      }
    }
    node.xn = x, node.yn = y, node.zn = z;
    float xv, yv, zv;
    // Goes from atlas to image and therefore needs the transform's inverse, which GCAMinit
    // prepares with TransformInvert before calling here.
    GCApriorToSourceVoxelFloat(gca, image, transform, x, y, z, &xv, &yv, &zv);
    if (x > 0 && x < W - 1 && y > 0 && y < H - 1 && z > 0 && z < D - 1)
      node.invalid = GCAM_NODE_VALID;
    node.prior = max;
    node.label = label;
    node.n = best;
    node.x = node.origx = xv;
    node.y = node.origy = yv;
    node.z = node.origz = zv;
    node.gc = classOf(gca, x, y, z, label);
    node.log_p = 0;
    if (atDiagNode(x, y, z))
      std::printf("node(%d,%d,%d) --> MRI (%2.1f, %2.1f, %2.1f), label %s (%d) = %2.1f\n", x, y, z,
                  xv, yv, zv, vlt_label_to_name(label), label, node.gc ? node.gc->means[0] : -1.0);
  });
  // Both choices read gcam->gca, and the first also samples the image at the node positions, so
  // this has to wait until the loop has set them. The second looks at the priors alone.
  if (relabel)
    GCAMcomputeLabels(image, gcam);
  else
    GCAMcomputeMaxPriorLabels(gcam);
  return true;
}

// Nodes from their grid positions mapped back into the image by the linear
// transform (the transform maps image voxels to atlas voxels, as with an
// atlas, so the inverse maps of step 8 and the positions agree).
void initLinear(GCA_MORPH *gcam, TRANSFORM *transform) {
  LTA *lta = static_cast<LTA *>(transform->xform);
  // The transform itself is converted, so a caller's own object stays in voxel form afterwards.
  // The inverse is filled after the conversion so that it matches.
  if (lta->type != LINEAR_VOX_TO_VOX)
    LTAchangeType(lta, LINEAR_VOX_TO_VOX);
  LTAfillInverse(lta);
  const MATRIX *m = lta->inv_xforms[0].matrix;
  forEachNode(gcam, [m](GCA_MORPH_NODE &node, int x, int y, int z) {
    node.xn = x, node.yn = y, node.zn = z;
    node.invalid = GCAM_NODE_VALID;
    node.gc = nullptr;
    node.log_p = 0;
    float p[3];
    // The inverse goes from atlas to image: if the transform adds 10 to x, node 15 is placed at
    // image voxel 5.
    applyLinear(m, float(x), float(y), float(z), p);
    node.x = node.origx = p[0];
    node.y = node.origy = p[1];
    node.z = node.origz = p[2];
    if (atDiagNode(x, y, z))
      std::printf("node(%d,%d,%d) --> MRI (%2.1f, %2.1f, %2.1f)\n", x, y, z, p[0], p[1], p[2]);
  });
  gcam->spacing = 1;
}

} // namespace

// Positions, labels, areas and inverse maps are all replaced from the transform, with or without
// an atlas. Returns 0 or ERROR_BAD_ARGUMENT; the image is required, while gca and transform may be
// null.
int GCAMinit(GCA_MORPH *gcam, MRI *mri_image, GCA *gca, TRANSFORM *transform, int relabel) {
  if (!mri_image)
    ErrorExit(ERROR_BAD_ARGUMENT, "GCAMinit() must be called with valid mri_image.\n");
  // Without an atlas the transform goes to initLinear, which treats its data as a linear
  // transform, so a warp must be turned away here.
  if (!gca && transform && transform->type == MORPH_3D_TYPE) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMinit: a warp transform needs an atlas");
    return ERROR_BAD_ARGUMENT;
  }
  // Holds just a transform made here, and frees it on each return. It is declared outside the if
  // because transform points to it until the end; a transform passed in stays the caller's.
  TransformPtr own;
  if (!transform) {
    own.reset(TransformAlloc(LINEAR_VOX_TO_VOX, nullptr));
    transform = own.get();
  }
  gcam->ninputs = mri_image->nframes;
  getVolGeom(mri_image, &gcam->image);
  TransformInvert(transform, mri_image);
  if (gca) {
    if (!initFromAtlas(gcam, mri_image, gca, transform, relabel))
      return ERROR_BAD_ARGUMENT;
  } else {
    initLinear(gcam, transform);
  }
  if (transform->type != MORPH_3D_TYPE) {
    const LTA *lta = static_cast<const LTA *>(transform->xform);
    // An existing matrix is handed in as the target, so a second initialisation can reuse it. A
    // det that is not near zero also makes the later GCAMstoreMetricProperties keep the original
    // areas set below.
    gcam->m_affine = MatrixCopy(lta->xforms[0].matrix, gcam->m_affine);
    gcam->det = MatrixDeterminant(gcam->m_affine);
  }
  gcamComputeMetricProperties(gcam);
  // Current and original positions are still equal here, so these areas are the original ones. A
  // valid node is dropped when both sides are zero or negative; one positive side keeps it at this
  // step.
  forEachNode(gcam, [](GCA_MORPH_NODE &n, int, int, int) {
    n.orig_area = n.area;
    n.orig_area1 = n.area1;
    n.orig_area2 = n.area2;
    if (n.invalid == GCAM_NODE_VALID && n.area1 <= 0 && n.area2 <= 0)
      n.invalid = GCAM_NODE_AREA_INVALID;
  });
  // Comes after the node setup because the maps are divided by gcam->spacing, which the atlas or
  // linear setup has just chosen.
  buildInverseMaps(gcam, mri_image, transform);
  GCAMcopyNodePositions(gcam, GCAM_POS_ORIG, GCAM_POS_SAVED);
  GCAMcomputeOriginalProperties(gcam);
  gcamComputeMetricProperties(gcam);
  gcam->type = GCAM_VOX;
  return 0;
}

// Gives each node that is not empty the label that best explains the image at its current
// position, and returns how many labels changed. Without an atlas nothing happens and 0 is
// returned. The shared vals buffer relies on the nodes being visited serially.
int GCAMcomputeLabels(MRI *mri, GCA_MORPH *gcam) {
  const GCA *gca = gcam->gca;
  if (!gca)
    return 0;
  int changed = 0;
  std::vector<float> vals(gca->ninputs);
  forEachNode(gcam, [&](GCA_MORPH_NODE &node, int x, int y, int z) {
    if (node.invalid == GCAM_NODE_EMPTY)
      return;
    load_vals(mri, float(node.x), float(node.y), float(node.z), vals.data(), gca->ninputs);
    int n;
    float log_p;
    const int label = GCAcomputeMAPlabelAtLocation(gca, x, y, z, vals.data(), &n, &log_p);
    node.log_p = log_p;
    // A negative index means the label has no entry in this prior cell, so no prior can be looked
    // up: 1 is stored instead, and the node is not counted as changed.
    if (n < 0) {
      node.label = label;
      node.n = 0;
      node.prior = 1.0f;
    } else {
      node.n = n;
      // Compared before the new label is stored; afterwards the two would be equal.
      if (label != node.label)
        changed++;
      node.label = label;
      node.prior = gca->priors[x][y][z].priors[n];
    }
    node.gc = classOf(gca, x, y, z, label);
    if (atDiagNode(x, y, z)) {
      if (n < 0)
        std::printf("RELABEL: node(%d, %d, %d): label %s (%d), mean %2.1f+-%2.1f, prior %2.1f\n",
                    x, y, z, vlt_label_to_name(label), label, 0.0, 0.0, node.prior);
      else
        std::printf("RELABEL: node(%d, %d, %d): label %s (%d), mean %2.1f+-%2.1f, prior %2.1f, "
                    "MRI=%2.0f\n",
                    x, y, z, vlt_label_to_name(label), label, node.gc ? node.gc->means[0] : 0.0,
                    spread(node.gc, gca->ninputs), node.prior, vals[0]);
    }
  });
  reportRelabel(changed, gcam);
  return changed;
}

// Labels nodes from the atlas alone, without looking at intensities. It returns 0 in all cases, so
// the number of changes is found just in the printed report.
int GCAMcomputeMaxPriorLabels(GCA_MORPH *gcam) {
  const GCA *gca = gcam->gca;
  if (!gca || !gca->priors)
    return 0;
  int changed = 0;
  forEachNode(gcam, [&](GCA_MORPH_NODE &node, int x, int y, int z) {
    if (node.invalid == GCAM_NODE_EMPTY)
      return;
    const GCA_PRIOR *cell = &gca->priors[x][y][z];
    int label = 0;
    // A cell without labels is treated as certain background: label 0 with prior 1, using the
    // nearest usable model for label 0.
    if (cell->nlabels == 0) {
      node.label = 0;
      node.n = 0;
      node.prior = 1.0f;
      int xn, yn, zn;
      GCApriorToNode(gca, x, y, z, &xn, &yn, &zn);
      node.gc = GCAfindClosestValidGC(gca, xn, yn, zn, 0, 0);
    } else {
      int best = 0;
      float max = -1;
      // Ties go to the later label, as in initFromAtlas, so for non-negative priors a call from
      // there finds the same label and reports no change.
      for (int n = 0; n < cell->nlabels; n++)
        if (cell->priors[n] >= max) {
          max = cell->priors[n];
          best = n;
        }
      label = cell->labels[best];
      if (label != node.label)
        changed++;
      node.n = best;
      node.prior = max;
      node.label = label;
      node.gc = classOf(gca, x, y, z, label);
    }
    if (atDiagNode(x, y, z))
      std::printf("MPRIOR: node(%d, %d, %d): label %s (%d), mean %2.1f+-%2.1f, prior %2.1f\n", x,
                  y, z, vlt_label_to_name(node.label), node.label,
                  node.gc ? node.gc->means[0] : 0.0, spread(node.gc, gca->ninputs), node.prior);
  });
  reportRelabel(changed, gcam);
  return 0;
}

// ================================================== sampling and inversion

int boundsCheckf(float x, float y, float z, int width, int height, int depth) {
  // The tests are written as negations so that NaN, which fails each comparison, is rejected. The
  // upper end is the size itself: on 10 nodes 9.5 is accepted and 10 is not.
  if (!(x >= 0) || !(y >= 0) || !(z >= 0) || !(x < width) || !(y < height) || !(z < depth))
    return ERROR_BAD_ARGUMENT;
  return 0;
}

namespace {

// Where a coordinate falls on one axis of the node grid: the lower node, the
// upper one (the last plane at the far side) and the fraction between them.
struct AxisStep {
  // When false, lo, hi and frac are just zeros and must not be used for sampling.
  bool inside;
  int lo, hi;
  float frac;
};

// For size 10, 3.25 gives nodes 3 and 4 with fraction 0.25. At 9.5 both nodes are 9, so the blend
// returns plane 9 instead of reading past the grid. NaN is not inside.
AxisStep axisStep(float v, int size) {
  AxisStep a{v >= 0 && v < size, 0, 0, 0};
  if (a.inside) {
    a.lo = std::max(0, static_cast<int>(v));
    a.hi = std::min(a.lo + 1, size - 1);
    a.frac = v - a.lo;
  }
  return a;
}

// The trilinear blend of eight corner positions, corners ordered x fastest,
// then y, then z. The point sampler and the volume sampler both call it, so
// they give the same bits.
template <typename P>
void blendCorners(const P *const c[8], float fx, float fy, float fz, float out[3]) {
  // The eight weights add up to 1 apart from rounding. With fx 0.25 and the others 0, the first
  // corner gets 0.75 and the second 0.25, so x positions 10 and 12 blend to 10.5. Sums are kept in
  // double and narrowed once at the end.
  const float gx = 1 - fx, gy = 1 - fy, gz = 1 - fz;
  const float w[8] = {gx * gy * gz, fx * gy * gz, gx * fy * gz, fx * fy * gz,
                      gx * gy * fz, fx * gy * fz, gx * fy * fz, fx * fy * fz};
  double sx = 0, sy = 0, sz = 0;
  for (int n = 0; n < 8; n++) {
    sx += w[n] * c[n]->x;
    sy += w[n] * c[n]->y;
    sz += w[n] * c[n]->z;
  }
  out[0] = static_cast<float>(sx);
  out[1] = static_cast<float>(sy);
  out[2] = static_cast<float>(sz);
}

} // namespace

int GCAMsampleMorph(const GCA_MORPH *gcam, float x, float y, float z, float *pxd, float *pyd,
                    float *pzd) {
  const float s = static_cast<float>(gcam->spacing);
  // The input is in atlas voxels and the result is a position in the image, in whatever units the
  // nodes hold at the time.
  x /= s, y /= s, z /= s;
  if (boundsCheckf(x, y, z, gcam->width, gcam->height, gcam->depth) != 0)
    return ERROR_BAD_ARGUMENT;
  const AxisStep a = axisStep(x, gcam->width), b = axisStep(y, gcam->height),
                 e = axisStep(z, gcam->depth);
  const int i = a.lo, i1 = a.hi, j = b.lo, j1 = b.hi, k = e.lo, k1 = e.hi;
  const GCA_MORPH_NODE *c[8] = {
      &gcam->nodes[i][j][k],  &gcam->nodes[i1][j][k],  &gcam->nodes[i][j1][k],
      &gcam->nodes[i1][j1][k], &gcam->nodes[i][j][k1], &gcam->nodes[i1][j][k1],
      &gcam->nodes[i][j1][k1], &gcam->nodes[i1][j1][k1]};
  // One empty corner is enough to fail, even where its weight would be zero. Area-invalid corners
  // are accepted, since their positions still hold. The outputs are not written on failure.
  for (const GCA_MORPH_NODE *n : c)
    if (n->invalid == GCAM_NODE_EMPTY)
      return ERROR_BAD_ARGUMENT;
  float p[3];
  blendCorners(c, a.frac, b.frac, e.frac, p);
  *pxd = p[0];
  *pyd = p[1];
  *pzd = p[2];
  return 0;
}

int GCAMinvert(GCA_MORPH *gcam, MRI *mri) {
  // Existing maps are kept without checking them against mri or the present positions; a caller
  // that needs new ones calls GCAMfreeInverse first, as GCAMmorphFieldFromAtlas does.
  if (gcam->mri_xind)
    return 0;
  const VOL_GEOM &g = gcam->image;
  if (mri->width != g.width || mri->height != g.height || mri->depth != g.depth)
    ErrorExit(ERROR_BAD_ARGUMENT,
              "mri passed volume size ( %d %d %d ) is different from the one used to create M3D "
              "data ( %d %d %d )\n",
              mri->width, mri->height, mri->depth, g.width, g.height, g.depth);
  const int w = mri->width, h = mri->height, d = mri->depth;
  MRI *ind[3];
  for (MRI *&m : ind) {
    m = MRIalloc(w, h, d, MRI_FLOAT);
    MRIcopyHeader(mri, m);
  }
  gcam->mri_xind = ind[0], gcam->mri_yind = ind[1], gcam->mri_zind = ind[2];
  MriPtr weight(MRIalloc(w, h, d, MRI_FLOAT));
  MriPtr ctrl(MRIalloc(w, h, d, MRI_UCHAR));
  MRIcopyHeader(mri, ctrl.get());
  // A node outside the image is moved to its border instead of being dropped: with size 256, -3
  // becomes 0 and 256 becomes 255, while 255.5 stays.
  auto clamp = [](double v, int size) { return v < 0 ? 0.0 : (v >= size ? size - 1.0 : v); };
  for (int z = 0; z < gcam->depth; z++)
    for (int y = 0; y < gcam->height; y++)
      for (int x = 0; x < gcam->width; x++) {
        const GCA_MORPH_NODE &n = gcam->nodes[x][y][z];
        // A position that is not a number lands nowhere.
        if (n.invalid == GCAM_NODE_EMPTY || !std::isfinite(n.x) || !std::isfinite(n.y) ||
            !std::isfinite(n.z))
          continue;
        const double px = clamp(n.x, w), py = clamp(n.y, h), pz = clamp(n.z, d);
        // Each node spreads its grid index over the voxels around its position, and the same
        // shares go into weight. Indices 10 and 11 with shares 0.5 and 0.25 give 7.75 / 0.75 =
        // 10.33 after the division below. Nodes can share voxels, so this loop is serial.
        MRIinterpolateIntoVolume(ind[0], px, py, pz, x);
        MRIinterpolateIntoVolume(ind[1], px, py, pz, y);
        MRIinterpolateIntoVolume(ind[2], px, py, pz, z);
        MRIinterpolateIntoVolume(weight.get(), px, py, pz, 1.0);
      }
  if (diagDump()) {
    MRIwrite(ind[0], "xi.qvz");
    MRIwrite(weight.get(), "c.qvz");
  }
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(static)
  for (int z = 0; z < d; z++)
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const float wt = MRIgetVoxVal(weight.get(), x, y, z, 0);
        // No node came near this voxel. Dividing would give NaN, so it is left for the fill below.
        if (wt == 0)
          continue;
        for (MRI *m : ind)
          MRIsetVoxVal(m, x, y, z, 0, MRIgetVoxVal(m, x, y, z, 0) / wt);
        // Just voxels with enough weight become control points that anchor the fill; a weaker
        // share gives a value but no anchor.
        if (wt >= 0.1f)
          MRIsetVoxVal(ctrl.get(), x, y, z, 0, 1);
      }
  weight.reset();
  // The three index volumes are filled and relaxed independently, each with
  // its own copy of the control voxels (the fill edits them), so they can
  // run at once; with diagnostics on they run in order to keep the messages
  // and dumps in order. Each volume's result does not depend on this.
  const bool ordered = diagDetail() || diagDump();
  const bool atOnce = !ordered && ROMP_if_parallel1(ROMP_LEVEL_HIGH) && omp_get_max_threads() > 1;
  MriPtr ctrls[3];
  // Copies for the other two axes must be taken before the loop starts, because the first fill
  // already changes the control volume.
  ctrls[0] = std::move(ctrl);
  for (int a = 1; a < 3; a++)
    ctrls[a].reset(atOnce ? MRIcopy(ctrls[0].get(), nullptr) : nullptr);
  const char *axes[3] = {"x", "y", "z"};
#pragma omp parallel for num_threads(3) schedule(static, 1) if (atOnce)
  for (int a = 0; a < 3; a++) {
    MRI *c = ctrls[a] ? ctrls[a].get() : ctrls[0].get();
    if (diagDetail())
      std::printf("performing soap bubble of %s indices...\n", axes[a]);
    // The Voronoi step gives voxels away from the control points a starting value from nearby
    // ones, and the 50 soap bubble iterations then smooth it. Both work in place, so the order
    // matters.
    MRIbuildVoronoiDiagram(ind[a], c, ind[a]);
    if (a == 0 && diagDump())
      MRIwrite(ind[0], "xi.qvz");
    MRIsoapBubble(ind[a], c, ind[a], 50, 1.0f);
    if (a == 0 && diagDump())
      MRIwrite(ind[0], "xis.qvz");
  }
  for (MriPtr &c : ctrls)
    c.reset();
  if (diagDump()) {
    MRIwrite(ind[0], "xi.qvz");
    MRIwrite(ind[1], "yi.qvz");
    MRIwrite(ind[2], "zi.qvz");
  }
  return 0;
}

// ================================================================ volumes

namespace {

// The quantity a selector names at one node; false for an undefined
// selector.
bool nodeQuantity(const GCA_MORPH_NODE &n, int which, float *v) {
  // Two inputs shared by several selectors: validity, and the smaller of the two side areas, which
  // exposes a fold that the mean could hide.
  const bool valid = n.invalid == GCAM_NODE_VALID;
  const float m = std::min(n.area1, n.area2);
  switch (which) {
  case 0: *v = n.dx; return true;
  case 1: *v = n.dy; return true;
  case 2: *v = n.dz; return true;
  case 3: *v = static_cast<float>(n.label); return true;
  case 4: *v = static_cast<float>(n.origx); return true;
  case 5: *v = static_cast<float>(n.origy); return true;
  case 6: *v = static_cast<float>(n.origz); return true;
  case 7: *v = static_cast<float>(n.xn); return true;
  case 8: *v = static_cast<float>(n.yn); return true;
  case 9: *v = static_cast<float>(n.zn); return true;
  case 10: *v = n.gc ? n.gc->means[0] : 0.0f; return true;
  case 13: *v = static_cast<float>(n.x); return true;
  case 14: *v = static_cast<float>(n.y); return true;
  case 15: *v = static_cast<float>(n.z); return true;
  // A ratio of 1 stands in where the original area is near zero, so such a node reads as unchanged
  // and no division by zero takes place.
  case 16: *v = std::fabs(n.orig_area) < kEps ? 1.0f : n.area / n.orig_area; return true;
  case 17: *v = n.area; return true;
  // Selectors 17 and 18 are raw volumes in the units of the positions, so they change when the
  // warp moves between voxel and RAS coordinates and the areas are computed again.
  case 18: *v = n.orig_area; return true;
  case 19:
    *v = n.invalid != GCAM_NODE_EMPTY &&
                 ((n.orig_area1 > 0 && n.area1 <= 0) || (n.orig_area2 > 0 && n.area2 <= 0))
             ? 1.0f
             : 0.0f;
    return true;
  case 20: *v = valid ? m : 0.0f; return true;
  // Shows how far a cell has shrunk on a log scale, with the sign telling folds apart: 0.01 gives
  // +2, -0.01 gives -2, and an area of 1 or more gives 0.
  case 21:
    if (!valid || m > 1)
      *v = 0;
    else if (m > 0)
      *v = -std::log10(m);
    else
      *v = std::log10(std::fabs(m));
    return true;
  // Natural log of the area ratio, so halving gives about -0.69 and doubling +0.69. A negative
  // ratio has no logarithm and is shown as -100.
  case 22:
    if (std::fabs(n.orig_area) < kEps) {
      *v = 0;
    } else {
      const float r = n.area / n.orig_area;
      *v = r < 0 ? -100.0f : std::log(r);
    }
    return true;
  case 23: *v = static_cast<float>(n.status); return true;
  case 24: *v = static_cast<float>(n.invalid); return true;
  default: return false;
  }
}

// A new volume on the node grid with the atlas geometry, voxel sizes times
// the spacing.
MRI *nodeGridVolume(const GCA_MORPH *gcam, int frames) {
  MRI *mri = MRIallocSequence(gcam->width, gcam->height, gcam->depth, MRI_FLOAT, frames);
  MRIcopyVolGeomToMRI(mri, &gcam->atlas);
  // One node stands for spacing atlas voxels along each axis: 1 mm voxels with spacing 2 give a 2
  // mm volume. The cache is renewed afterwards because the sizes it was built from have changed.
  MRIsetResolution(mri, gcam->atlas.xsize * gcam->spacing, gcam->atlas.ysize * gcam->spacing,
                    gcam->atlas.zsize * gcam->spacing);
  MRIreInitCache(mri);
  return mri;
}

// Every node's position replaced by m x (position, 1), current and original.
void mapPositions(GCA_MORPH *gcam, const MATRIX *m) {
  // Just the current and original sets are mapped; the saved sets, areas and inverse maps stay in
  // the old coordinates, so callers that need those must refresh them.
  forEachNode(gcam, [m](GCA_MORPH_NODE &n, int, int, int) {
    float p[3];
    applyLinear(m, float(n.x), float(n.y), float(n.z), p);
    n.x = p[0], n.y = p[1], n.z = p[2];
    applyLinear(m, float(n.origx), float(n.origy), float(n.origz), p);
    n.origx = p[0], n.origy = p[1], n.origz = p[2];
  });
}

} // namespace

MRI *GCAMwriteMRI(GCA_MORPH *gcam, MRI *mri, int which) {
  float v;
  // A zeroed node tests the selector before any volume is allocated or written. It is accepted by
  // each defined selector because a null gc is handled.
  GCA_MORPH_NODE probe{};
  if (!nodeQuantity(probe, which, &v))
    ErrorExit(ERROR_BAD_ARGUMENT, "GCAMwriteMRI(%d): unknown which parameter", which);
  // A given volume may be larger than the grid; voxels outside the nodes keep their contents. The
  // result is either that same volume or a new one the caller must free.
  if (!mri) {
    mri = nodeGridVolume(gcam, 1);
  } else if (mri->width < gcam->width || mri->height < gcam->height || mri->depth < gcam->depth ||
             !mri->rows) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMwriteMRI: a %d x %d x %d volume cannot hold the nodes",
                mri->width, mri->height, mri->depth);
    return nullptr;
  }
  forEachNode(gcam, [&](GCA_MORPH_NODE &n, int x, int y, int z) {
    nodeQuantity(n, which, &v);
    MRIsetVoxVal(mri, x, y, z, 0, v);
  });
  return mri;
}

MRI *GCAMmorphFieldFromAtlas(GCA_MORPH *gcam, MRI *mri, int which) {
  // Current positions and the selectors above 18 are refused here. A lower undefined selector is
  // caught by the probe in GCAMwriteMRI.
  if ((which >= 13 && which <= 15) || which > 18) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "GCAMmorphFieldFromAtlas: unsupported field %d", which);
    return nullptr;
  }
  MriPtr field(GCAMwriteMRI(gcam, nullptr, which));
  // Maps left from an earlier call may belong to other positions or another image, and GCAMinvert
  // would keep them, so they are dropped first.
  GCAMfreeInverse(gcam);
  GCAMinvert(gcam, mri);
  MRI *out = MRIcloneDifferentType(mri, which == 3 ? MRI_INT16 : MRI_FLOAT);
  const MRI *f = field.get();
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH)) schedule(static)
  for (int z = 0; z < mri->depth; z++)
    for (int y = 0; y < mri->height; y++)
      for (int x = 0; x < mri->width; x++) {
        // The map gives a fractional node index and the nearest node is taken, so 17.6 reads node
        // 18. Blending would create labels that do not exist. Voxels that land outside the grid
        // are not written.
        const int xn = nint(MRIgetVoxVal(gcam->mri_xind, x, y, z, 0));
        const int yn = nint(MRIgetVoxVal(gcam->mri_yind, x, y, z, 0));
        const int zn = nint(MRIgetVoxVal(gcam->mri_zind, x, y, z, 0));
        if (xn >= 0 && yn >= 0 && zn >= 0 && xn < f->width && yn < f->height && zn < f->depth)
          MRIsetVoxVal(out, x, y, z, 0, MRIgetVoxVal(f, xn, yn, zn, 0));
      }
  return out;
}

int GCAMvoxToRas(GCA_MORPH *gcam) {
  if (gcam->type == GCAM_RAS)
    return 0;
  // Positions are image coordinates, so the image geometry is the right one to use even though the
  // nodes form an atlas grid.
  MatrixPtr m(vg_i_to_r(&gcam->image));
  if (diagDetail()) {
    std::printf("vox 2 ras matrix:\n");
    MatrixPrint(stdout, m.get());
  }
  mapPositions(gcam, m.get());
  gcam->type = GCAM_RAS;
  return 0;
}

// Also works on a warp already in voxels: it passes through RAS with the stored geometry and comes
// back in the voxels of mri, which moves the warp to another image grid. Without mri the stored
// geometry serves both ways.
int GCAMrasToVox(GCA_MORPH *gcam, MRI *mri) {
  if (gcam->type == GCAM_VOX)
    GCAMvoxToRas(gcam);
  MatrixPtr m;
  if (mri) {
    m.reset(extract_r_to_i(mri));
  } else {
    MatrixPtr v2r(vg_i_to_r(&gcam->image));
    m.reset(MatrixInverse(v2r.get(), nullptr));
  }
  // On this return the positions are in RAS and type says so, even if the warp came in as voxels,
  // so the record still agrees with itself.
  if (!m) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMrasToVox: the image geometry cannot be inverted");
    return ERROR_BAD_ARGUMENT;
  }
  if (diagDetail()) {
    std::printf("ras 2 vox matrix:\n");
    MatrixPrint(stdout, m.get());
  }
  mapPositions(gcam, m.get());
  // Area-invalid marks are sticky and were earned by the earlier coordinates. They are cleared so
  // that the recomputation below judges each node afresh.
  forEachNode(gcam, [](GCA_MORPH_NODE &n, int, int, int) {
    if (n.invalid == GCAM_NODE_AREA_INVALID)
      n.invalid = GCAM_NODE_VALID;
  });
  GCAMcomputeOriginalProperties(gcam);
  gcam->type = GCAM_VOX;
  // Must come last: the conversion to RAS above still needed the old image geometry.
  if (mri)
    getVolGeom(mri, &gcam->image);
  return 0;
}

int GCAMinitVolGeom(GCA_MORPH *gcam, MRI *mri_image, MRI *mri_atlas) {
  // A voxel warp must be moved to the new image's voxels while the old geometry is still stored.
  // RAS positions do not depend on the voxel grid, so for those replacing the geometry is enough.
  if (gcam->type == GCAM_VOX)
    GCAMrasToVox(gcam, mri_image);
  getVolGeom(mri_image, &gcam->image);
  getVolGeom(mri_atlas, &gcam->atlas);
  if (gcam->gca)
    GCAreinit(mri_atlas, gcam->gca);
  return 0;
}

// Sets current positions from displacements in frames 0 to 2. Original positions stay, and areas
// and inverse maps are not refreshed here.
int GCAMreadWarpFromMRI(GCA_MORPH *gcam, const MRI *mri) {
  if (mri->nframes < 3 || !mri->rows) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMreadWarpFromMRI: a displacement volume needs 3 frames");
    return ERROR_BAD_ARGUMENT;
  }
  const bool sameGrid =
      mri->width == gcam->width && mri->height == gcam->height && mri->depth == gcam->depth;
  const double s = gcam->spacing;
  forEachNode(gcam, [&](GCA_MORPH_NODE &n, int x, int y, int z) {
    // With equal sizes, voxels and nodes match one to one and the displacement is added to the
    // original position.
    if (sameGrid) {
      n.x = n.origx + MRIgetVoxVal(mri, x, y, z, 0);
      n.y = n.origy + MRIgetVoxVal(mri, x, y, z, 1);
      n.z = n.origz + MRIgetVoxVal(mri, x, y, z, 2);
      return;
    }
    // Otherwise the volume is read in atlas voxels and the base is the grid point itself, not
    // origx. With spacing 2, node 10 is sampled at 20, and a displacement of 1.5 puts it at 21.5.
    double d[3];
    for (int f = 0; f < 3; f++)
      MRIsampleVolumeFrameType(mri, x * s, y * s, z * s, f, INTERP_TRILINEAR, &d[f]);
    n.x = x * s + d[0];
    n.y = y * s + d[1];
    n.z = z * s + d[2];
  });
  return 0;
}

namespace {

// A node's current position and whether it is empty, gathered into planes.
struct PlaneNode {
  // Holds just what the blend needs. The members must be called x, y and z because blendCorners
  // reads them by name from this type and from GCA_MORPH_NODE alike.
  double x, y, z;
  bool empty;
};

// GCAMsampleMorph at every voxel of a volume, writing the sampled position
// minus the voxel into frames 0-2. The steps along each axis are found once,
// and the two node planes a voxel slice needs are gathered into one
// contiguous run (the nodes lie with z fastest, the voxels with x fastest),
// kept while the slices stay between the same planes. Every voxel is
// sampled on its own: a voxel where the warp cannot be sampled gets no
// displacement, so the result is the same on any thread count.
void sampleWarpIntoVolume(const GCA_MORPH *gcam, MRI *mri) {
  const float s = static_cast<float>(gcam->spacing);
  // Tabulates each axis once with the same float division as GCAMsampleMorph, so both reach the
  // same corners and fractions. The tables are not changed after this and can be shared by the
  // threads.
  auto steps = [s](int n, int size) {
    std::vector<AxisStep> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
      v[i] = axisStep(static_cast<float>(i) / s, size);
    return v;
  };
  const std::vector<AxisStep> xs = steps(mri->width, gcam->width),
                              ys = steps(mri->height, gcam->height),
                              zs = steps(mri->depth, gcam->depth);
  const int W = gcam->width, H = gcam->height;
#pragma omp parallel if (ROMP_if_parallel1(ROMP_LEVEL_HIGH))
  {
    // plane[(e * H + j) * W + i]: node (i, j) of the lower (e 0) or upper
    // (e 1) plane, x fastest like the voxels.
    std::vector<PlaneNode> plane;
    // Lower plane now held in this thread's buffer. The start value -1 matches no plane, so the
    // first slice inside the grid loads one.
    int haveK = -1;
#pragma omp for schedule(static)
    for (int z = 0; z < mri->depth; z++) {
      const AxisStep &sz = zs[z];
      // The upper plane follows from the lower one, so comparing lo is enough. With spacing 2,
      // slices 0 and 1 both lie above plane 0 and share one load.
      if (sz.inside && sz.lo != haveK) {
        plane.resize(static_cast<size_t>(W) * H * 2);
        for (int i = 0; i < W; i++)
          for (int j = 0; j < H; j++) {
            const GCA_MORPH_NODE *col = gcam->nodes[i][j];
            for (int e = 0; e < 2; e++) {
              const GCA_MORPH_NODE &n = col[e ? sz.hi : sz.lo];
              plane[(static_cast<size_t>(e) * H + j) * W + i] = {n.x, n.y, n.z,
                                                                 n.invalid == GCAM_NODE_EMPTY};
            }
          }
        haveK = sz.lo;
      }
      for (int y = 0; y < mri->height; y++) {
        const AxisStep &sy = ys[y];
        for (int x = 0; x < mri->width; x++) {
          float d[3] = {0, 0, 0};
          const AxisStep &sx = xs[x];
          if (sx.inside && sy.inside && sz.inside) {
            auto at = [&](int i, int j, int e) {
              return &plane[(static_cast<size_t>(e) * H + j) * W + i];
            };
            const int i = sx.lo, i1 = sx.hi, j = sy.lo, j1 = sy.hi;
            const PlaneNode *c[8] = {at(i, j, 0),  at(i1, j, 0),  at(i, j1, 0),  at(i1, j1, 0),
                                   at(i, j, 1),  at(i1, j, 1),  at(i, j1, 1),  at(i1, j1, 1)};
            bool empty = false;
            for (const PlaneNode *n : c)
              empty = empty || n->empty;
            if (!empty) {
              float p[3];
              blendCorners(c, sx.frac, sy.frac, sz.frac, p);
              // The baseline is the voxel index, not the original node position, so an identity
              // warp gives zeros when positions and voxels share one grid.
              d[0] = p[0] - x, d[1] = p[1] - y, d[2] = p[2] - z;
              if (atDiagNode(x, y, z))
                std::printf("voxel (%d, %d, %d) --> (%2.1f, %2.1f, %2.1f)\n", x, y, z, p[0], p[1],
                            p[2]);
            }
          }
          // Written for unsampled voxels too, so old contents of the three frames do not survive.
          for (int f = 0; f < 3; f++)
            MRIsetVoxVal(mri, x, y, z, f, d[f]);
        }
      }
    }
  }
}

} // namespace

// The two forms measure from different baselines. Without a volume, the result lies on the node
// grid and holds current minus original position, which GCAMreadWarpFromMRI adds back on an equal
// grid. With one, it holds the sampled position minus the voxel index.
MRI *GCAMwriteWarpToMRI(GCA_MORPH *gcam, MRI *mri) {
  if (!mri) {
    mri = nodeGridVolume(gcam, 3);
    forEachNode(gcam, [mri](GCA_MORPH_NODE &n, int x, int y, int z) {
      MRIsetVoxVal(mri, x, y, z, 0, static_cast<float>(n.x - n.origx));
      MRIsetVoxVal(mri, x, y, z, 1, static_cast<float>(n.y - n.origy));
      MRIsetVoxVal(mri, x, y, z, 2, static_cast<float>(n.z - n.origz));
      if (atDiagNode(x, y, z))
        std::printf("voxel (%2.1f, %2.1f, %2.1f) --> (%2.1f, %2.1f, %2.1f)\n", n.origx, n.origy,
                    n.origz, n.x, n.y, n.z);
    });
    return mri;
  }
  if (mri->nframes < 3 || !mri->rows) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GCAMwriteWarpToMRI: a displacement volume needs 3 frames");
    return nullptr;
  }
  // The caller's volume takes on the atlas geometry because its voxels are treated as atlas voxels
  // during sampling.
  MRIcopyVolGeomToMRI(mri, &gcam->atlas);
  MRIreInitCache(mri);
  sampleWarpIntoVolume(gcam, mri);
  return mri;
}

// ============================================ the volume reader and writer

int GCAMisWarpFile(const char *fname) {
  // This is a probe that may well meet other files, so the errno of a failed open or read is
  // hidden from the caller.
  const int saved = errno;
  const bool gz = std::strstr(fname, ".m3z") != nullptr;
  ZnzPtr fp(znzopen(fname, "rb", gz ? 1 : 0));
  bool yes = false;
  if (fp) {
    ZnzReader in(fp.get(), ZnzReader::roomOf(fname, gz));
    float version;
    int w, h, d, spacing;
    int64_t bytes;
    // Reads stop at the first mismatch. After the 20 bytes consumed here, exp_k and the node
    // records are still to come, hence the 4 extra bytes.
    yes = in.float32(&version) && version == 1.0f && in.int32(&w) && in.int32(&h) &&
          in.int32(&d) && in.int32(&spacing) && w >= 1 && h >= 1 && d >= 1 && spacing >= 1 &&
          !__builtin_mul_overflow(int64_t(w) * h, int64_t(d) * kNodeBytes, &bytes) &&
          in.fits(bytes + 4);
  }
  errno = saved;
  return yes ? 1 : 0;
}

MRI *GCAMreadAsMRI(const char *fname, int frame) {
  GcamPtr gcam(GCAMread(fname));
  if (!gcam) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIread(%s): could not read .m3z\n", fname);
    return nullptr;
  }
  // The volumes built below take positions as voxels, so a RAS warp is first converted with its
  // own image geometry.
  if (gcam->type == GCAM_RAS && GCAMrasToVox(gcam.get(), nullptr) != 0)
    return nullptr;
  // A negative frame asks for the three-frame displacement volume instead of a single quantity.
  if (frame < 0)
    return GCAMwriteWarpToMRI(gcam.get(), nullptr);
  std::printf("reading 'frame' # %d from gcam (see gcamorph for definitions)\n", frame);
  // The node indices, selectors 7 to 9, are delivered in image space, showing for each voxel which
  // node it maps to. Other selectors stay on the node grid.
  if (frame < 7 || frame > 9)
    return GCAMwriteMRI(gcam.get(), nullptr, frame);
  // The image volume is made from the stored geometry alone: refuse one far
  // larger than the nodes could reach (64 voxels per node).
  const VOL_GEOM &g = gcam->image;
  // Computed in double because the int products could overflow. A grid of 64 nodes per side has
  // 262144 nodes and allows 16777216 voxels, so a 256-sided image just passes.
  const double voxels = double(g.width) * g.height * g.depth;
  const double nodes = double(gcam->width) * gcam->height * gcam->depth;
  if (voxels > 64 * nodes) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "MRIread(%s): a %d x %d x %d image is far larger than its %d x %d x %d nodes reach",
                fname, g.width, g.height, g.depth, gcam->width, gcam->height, gcam->depth);
    return nullptr;
  }
  // Built from the same geometry that GCAMinvert compares against, so its size check holds. It is
  // a template for the output and is freed on return.
  MriPtr image(MRIallocFromGeom(&g, MRI_FLOAT, 1, 0));
  return GCAMmorphFieldFromAtlas(gcam.get(), image.get(), frame);
}

int GCAMwriteFromMRI(MRI *mri, const char *fname) {
  if (mri->nframes != 3) {
    ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIwriteType: gcam - input mri must have 3 frames, not %d",
                mri->nframes);
    return -1;
  }
  // One node per voxel, so the grid matches the volume and GCAMreadWarpFromMRI takes its direct
  // branch instead of interpolating.
  GcamPtr gcam(GCAMalloc(mri->width, mri->height, mri->depth));
  GCAMinitVolGeom(gcam.get(), mri, mri);
  GCAMinit(gcam.get(), mri, nullptr, nullptr, 0);
  // Must follow GCAMinit, which resets both position sets; the displacements are then added to the
  // original positions it has set.
  GCAMreadWarpFromMRI(gcam.get(), mri);
  return GCAMwrite(gcam.get(), fname);
}
