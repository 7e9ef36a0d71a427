// Steps of a read's completion that builds the neighbourhoods together with
// the metric properties (MRISread), shared by the surface units. The result
// is the surface the completion and MRISsetNeighborhoodSizeAndDist give one
// after the other; each list is made once at its final size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "mrisurf_base.h"
#include "mrisurf_internal.h"

// The 1-rings of every vertex in one block, for the ring search of a whole
// surface: a vertex's slot of 16 ints (one cache line) holds its count and up
// to kInline neighbours, or, beyond that, where its row starts in `more`.
struct MrisOneRings {
  static constexpr int kInline = 15;
  explicit MrisOneRings(size_t nvertices) : slots(16 * nvertices) {}
  const int *row(int vno, int *count) const {
    const int *slot = slots.get() + 16 * static_cast<size_t>(vno);
    *count = slot[0];
    return slot[0] <= kInline ? slot + 1 : more.data() + slot[1];
  }
  void prefetch(int vno) const { __builtin_prefetch(slots.get() + 16 * static_cast<size_t>(vno)); }
  mrisurf::ScratchBlock<int> slots;
  std::vector<int> more;
};

// The 1-ring of every vertex of a surface whose face lists mrisBuildFaceLists
// has just built, as mrisCompleteTopology forms it (vnum, nsizeMax, nsizeCur
// and vtotal set, the largest 1-ring followed), into a block instead of the
// vertices' lists, which stay as they are. Not for mrisCompleteTopology_new's
// form: the caller checks the environment (mrisOneRingsFormUsed).
std::unique_ptr<MrisOneRings> mrisBuildOneRings(MRIS *mris);
bool mrisOneRingsFormUsed();

// Gives every vertex its 1-ring from the block, leaving the surface as
// mrisCompleteTopology does (lists, ring counts, avg_nbrs).
void mrisInstallOneRings(MRIS *mris, const MrisOneRings &rings);

// Rings 1-3 of every vertex from the block, cached as
// MRISsetNeighborhoodSizeAndDist(mris, 3) caches them (max_nsize 3), with the
// 1-rings in use as MRISresetNeighborhoodSize(mris, 1) then leaves them;
// no distances. For a surface fresh from mrisBuildOneRings with no vertex
// ripped. False, nothing changed, when some vertex has more than 1024
// vertices within 3 links: the caller then installs the 1-rings and takes
// the steps one after the other, which report it.
bool mrisBuildRingsFromOneRings(MRIS *mris, const MrisOneRings &rings);

// The metric properties of a fresh read as mrisComputeFirstMetricProperties
// computes them, with the rings built in between by buildRings (as
// mrisBuildRingsFromOneRings leaves them), once the normals are known to be
// good (false from it is passed on): distances to all three rings, the
// 1-ring statistics taken from their first entries, and the current
// positions stored (MRISstoreCurrentPositions), so that the surface is the
// one mrisComputeFirstMetricProperties, MRISstoreCurrentPositions,
// MRISsetNeighborhoodSizeAndDist(mris, 3) and MRISresetNeighborhoodSize(mris,
// 1) leave, with dist_nsize 3. Returns false, having
// written only face areas, angles and normals (which those calls write
// again), when a vertex normal is degenerate, an environment switch selects
// another path, or buildRings fails.
bool mrisComputeFirstMetricPropertiesWithRings(MRIS *mris, const std::function<bool()> &buildRings);

// Reports, as the distance computation of MRISsetNeighborhoodSizeAndDist
// would, when every unripped vertex has x = 0.
void mrisReportAllZeroRingDistances(const MRIS *mris);
