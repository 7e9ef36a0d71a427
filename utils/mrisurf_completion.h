// Steps of a read's completion that builds the neighbourhoods together with
// the metric properties (MRISread), shared by the surface units. The result
// is the surface the completion and MRISsetNeighborhoodSizeAndDist give one
// after the other; each list is made once at its final size.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "mrisurf_base.h"
#include "mrisurf_internal.h"

// The 1-rings of every vertex in one block, for the ring search of a whole
// surface: a vertex's slot of 16 ints (one cache line) holds its count and up
// to kInline neighbours, or, beyond that, where its row starts in `more`.
struct MrisOneRings {
  static constexpr int kInline = 15;
  // Reads the rows; a copy held by value stays in registers through loops
  // that store bytes, which could otherwise alias the block's pointers.
  struct Rows {
    const int *slots;
    const int *more;
    const int *row(int vno, int *count) const {
      const int *slot = slots + 16 * static_cast<size_t>(vno);
      *count = slot[0];
      return slot[0] <= kInline ? slot + 1 : more + slot[1];
    }
    void prefetch(int vno) const { __builtin_prefetch(slots + 16 * static_cast<size_t>(vno)); }
  };
  explicit MrisOneRings(size_t nvertices) : slots(16 * nvertices) {}
  Rows rows() const { return {slots.get(), more.data()}; }
  mrisurf::ScratchBlock<int> slots;
  std::vector<int> more;
};

// Every vertex's position and ripflag in dense arrays, which the passes of
// the completion read many times over, instead of the records.
struct MrisDenseVertices {
  explicit MrisDenseVertices(size_t nvertices);  // to be set vertex by vertex
  explicit MrisDenseVertices(const MRIS *mris);  // set from the surface
  void set(int vno, const vertex_type_ &v) {
    float *p = xyz.get() + 3 * static_cast<size_t>(vno);
    p[0] = v.x;
    p[1] = v.y;
    p[2] = v.z;
    rip[vno] = v.ripflag;
  }
  mrisurf::ScratchBlock<float> xyz;
  mrisurf::ScratchBlock<int8_t> rip;
};

// mrisComputeSurfaceDimensions and MRISaverageRadius from the dense
// positions (the same values).
void mrisSurfaceDimensionsOfDense(MRIS *mris, const MrisDenseVertices &dense);
double mrisAverageRadiusOfDense(const MRIS *mris, const MrisDenseVertices &dense);

// The 1-ring of every vertex of a surface whose face lists mrisBuildFaceLists
// has just built, as mrisCompleteTopology forms it (vnum, nsizeMax, nsizeCur
// and vtotal set, the largest 1-ring followed), into a block instead of the
// vertices' lists, which stay as they are. Not for mrisCompleteTopology_new's
// form: the caller checks the environment (mrisOneRingsFormUsed).
std::unique_ptr<MrisOneRings> mrisBuildOneRings(MRIS *mris);
bool mrisOneRingsFormUsed();

// Rings 1-3 of every vertex from the block, cached as
// MRISsetNeighborhoodSizeAndDist(mris, 3) caches them (max_nsize 3), with the
// 1-rings in use as MRISresetNeighborhoodSize(mris, 1) then leaves them;
// no distances. For a surface fresh from mrisBuildOneRings with no vertex
// ripped. False when some vertex has more than 1024 vertices within 3 links:
// the caller then restores the 1-rings (mrisRestoreOneRings) and takes the
// steps one after the other, which report it.
bool mrisBuildRingsFromOneRings(MRIS *mris, const MrisOneRings &rings);

// Gives every vertex its 1-ring in its list, as mrisCompleteTopology leaves a
// surface whose face lists were just built, after mrisBuildOneRings and
// mrisBuildRingsFromOneRings: the rings made there are dropped (their lists
// stay unused in the arena).
void mrisRestoreOneRings(MRIS *mris);

// The metric properties of a fresh read as mrisComputeFirstMetricProperties
// computes them, from the surface's dense positions and ripflags, for a
// surface whose rings 1-3 mrisBuildRingsFromOneRings has just built:
// distances to all three rings, the 1-ring statistics taken from their first
// entries, and the current positions stored (MRISstoreCurrentPositions), so
// that the surface is the one mrisComputeFirstMetricProperties,
// MRISstoreCurrentPositions, MRISsetNeighborhoodSizeAndDist(mris, 3) and
// MRISresetNeighborhoodSize(mris, 1) leave (dist_nsize 3, or 0 when no
// vertex has a neighbour). Returns false, having written only face areas,
// angles and normals (which those calls write again), when a vertex normal
// is degenerate or an environment switch selects another path.
bool mrisComputeFirstMetricPropertiesWithRings(MRIS *mris, const MrisDenseVertices &dense);

// Reports, as the distance computation of MRISsetNeighborhoodSizeAndDist
// would, when every unripped vertex has x = 0.
void mrisReportAllZeroRingDistances(const MRIS *mris);
