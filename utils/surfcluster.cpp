/*
 * Groups neighbouring surface vertices whose values pass a threshold into numbered clusters and
 * sums up each one. The undefval field of the vertices is the shared state: 0 means no cluster, a
 * positive number names one. MapSurfaceClusters drives the work: it clears the labels, grows a
 * cluster from each unlabelled vertex in range, drops those below the minimum area, then has the
 * rest summarised, sorted and renumbered so that labels and summaries agree. Summary lists come
 * from calloc or malloc, so their owner releases them with free.
 */
#include "surfcluster.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "diag.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "timer.h"

namespace {

float effectiveArea(const MRIS *mris, const VERTEX &v) {
  return mris->group_avg_area_loaded ? v.group_avg_area : v.area;
}

// An unset variable, or text that does not start with a number, gives 0; any nonzero number turns
// the average area on.
int useAvgVertexArea() {
  const char *s = std::getenv("KQ_CLUSTER_USE_AVG_VERTEX_AREA");
  int v = 0;
  if (!s || std::sscanf(s, "%d", &v) != 1) return 0;
  return v;
}

// The first three elements of xfm x (x, y, z, 1).
void mapPoint(const MATRIX *xfm, float x, float y, float z, float *ox, float *oy, float *oz) {
  float *out[3] = {ox, oy, oz};
  // The matrix counts rows and columns from 1, and column 4 is the translation.
  for (int r = 1; r <= 3; r++)
    *out[r - 1] = xfm->rptr[r][1] * x + xfm->rptr[r][2] * y + xfm->rptr[r][3] * z + xfm->rptr[r][4];
}

}  // namespace

// Sign 0 tests the magnitude, -1 the negated value, any other sign the value itself. Both limits
// are inclusive, and a thmax of 0 or less means no upper limit. With sign -1, thmin 2 and thmax 0,
// a value of -3 becomes 3 and passes, while 3 becomes -3 and fails.
bool ValueInClusterRange(int sign, float value, float thmin, float thmax) {
  const float q = sign == 0 ? std::fabs(value) : (sign == -1 ? -value : value);
  if (thmax > 0) return thmin <= q && q <= thmax;
  return thmin <= q;
}

// Flood fill over the neighbour lists. The start vertex is labelled without a range test, so the
// caller must have tested it. Number 0 is refused because it marks unlabelled vertices: neighbours
// would keep looking unvisited and the fill could go on forever.
int clustGrowSurfCluster(int clusterNumber, int vertex, MRIS *mris, int sign, float thmin, float thmax) {
  if (clusterNumber == 0) {
    printf("ERROR: clustGrowSurfCluster(): ClusterNo is 0\n");
    return 1;
  }
  // An explicit stack: clusters of many thousand vertices would overflow a
  // recursion.
  std::vector<int> stack = {vertex};
  mris->vertices[vertex].undefval = clusterNumber;
  while (!stack.empty()) {
    const int vno = stack.back();
    stack.pop_back();
    const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    for (int n = 0; n < vt.vnum; n++) {
      VERTEX &nb = mris->vertices[vt.v[n]];
      if (nb.undefval != 0 || !ValueInClusterRange(sign, nb.val, thmin, thmax)) continue;
      // Labelling at the push, not at the pop, puts each vertex on the stack at most once.
      nb.undefval = clusterNumber;
      stack.push_back(vt.v[n]);
    }
  }
  return 0;
}

float ClusterArea(int clusterNumber, const MRIS *mris, int *vertexCount) {
  float area = 0;
  int n = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    if (v.undefval != clusterNumber) continue;
    area += effectiveArea(mris, v);
    n++;
  }
  // When only the group's total area is known, the sum is scaled to it: a group area of 1200
  // against a surface total of 1000 turns 50 into 60.
  if (mris->group_avg_surface_area > 0 && !mris->group_avg_area_loaded)
    area *= mris->group_avg_surface_area / mris->total_area;
  if (vertexCount) *vertexCount = n;
  return area;
}

void ClearClusterLabel(int clusterNumber, MRIS *mris) {
  for (int vno = 0; vno < mris->nvertices; vno++)
    if (mris->vertices[vno].undefval == clusterNumber) mris->vertices[vno].undefval = 0;
}

int MaxClusterLabel(const MRIS *mris) {
  int m = 0;
  for (int vno = 0; vno < mris->nvertices; vno++)
    if (mris->vertices[vno].undefval > m) m = mris->vertices[vno].undefval;
  return m;
}

// Labels must already be set. One pass over the vertices fills all clusters at once, label k going
// to index k - 1, and the highest label sets the list length. No vertices or no labels give null
// and a count of 0.
SurfClusterSum *SurfClusterSumFast(MRIS *mris, const MATRIX *xfm, int *count, const MRI *fwhmMap) {
  *count = 0;
  if (mris->nvertices <= 0) return nullptr;
  const double avgVertexArea =
      (mris->group_avg_area_loaded ? mris->group_avg_surface_area : mris->total_area) / mris->nvertices;
  const int useAvg = useAvgVertexArea();
  if (Gdiag_no > 0) {
    printf("ClusterUseAvgVertexArea = %d, avgvertexarea = %g\n", useAvg, avgVertexArea);
    fflush(stdout);
  }
  Timer timer;
  const int n = MaxClusterLabel(mris);
  if (n == 0) return nullptr;
  double meanFwhm = 0;
  if (fwhmMap) {
    double sum = 0;
    long positive = 0;
    for (int vno = 0; vno < mris->nvertices; vno++) {
      const float f = MRIgetVoxVal(fwhmMap, vno, 0, 0, 0);
      if (f > 0) sum += f, positive++;
    }
    // Without a positive value there is no smoothness to weight by: the
    // areas are then left unweighted.
    meanFwhm = positive ? sum / positive : 0;
    if (Gdiag_no > 0) printf("fwhm mean = %g\n", meanFwhm);
  }
  SurfClusterSum *list = static_cast<SurfClusterSum *>(std::calloc(static_cast<size_t>(n), sizeof(SurfClusterSum)));
  if (!list) ErrorExit(ERROR_OUT_OF_MEMORY, "SurfClusterSumFast: could not allocate %d summaries", n);
  std::vector<double> valueSum(static_cast<size_t>(n), 0), valueAreaSum(static_cast<size_t>(n), 0);
  std::vector<double> sx(static_cast<size_t>(n), 0), sy(static_cast<size_t>(n), 0), sz(static_cast<size_t>(n), 0);
  std::vector<double> areaSum(static_cast<size_t>(n), 0);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    const int k = v.undefval - 1;
    if (k < 0) continue;
    SurfClusterSum &s = list[k];
    // The first vertex seeds the peak, so a cluster whose values are all 0 still names one of its
    // own vertices. Later ones must exceed it in magnitude, so a tie stays with the lowest vertex
    // number.
    if (s.vertexCount++ == 0) {
      s.peakVertex = vno;
      s.peakValue = v.val;
    }
    double a = useAvg ? avgVertexArea : effectiveArea(mris, v);
    if (fwhmMap && meanFwhm > 0) {
      const double fwhm = MRIgetVoxVal(fwhmMap, vno, 0, 0, 0);
      // Less smooth places count for more area: with a mean of 10, a vertex at 5 gets 100 / 25 = 4
      // times its area. A zero is weighted as if it were 1, which avoids dividing by it.
      a *= fwhm != 0 ? meanFwhm * meanFwhm / (fwhm * fwhm) : meanFwhm * meanFwhm;
    }
    areaSum[k] += a;
    valueSum[k] += v.val;
    valueAreaSum[k] += v.val * a;
    sx[k] += v.x;
    sy[k] += v.y;
    sz[k] += v.z;
    if (std::fabs(v.val) > std::fabs(s.peakValue)) {
      s.peakValue = v.val;
      s.peakVertex = vno;
    }
  }
  for (int i = 0; i < n; i++) {
    SurfClusterSum &s = list[i];
    s.clusterNumber = i + 1;
    s.area = static_cast<float>(areaSum[i]);
    s.valueSum = static_cast<float>(valueSum[i]);
    s.valueAreaSum = static_cast<float>(valueAreaSum[i]);
    const VERTEX &p = mris->vertices[s.peakVertex];
    s.peakX = p.x, s.peakY = p.y, s.peakZ = p.z;
    if (s.vertexCount > 0) {
      s.centroidX = static_cast<float>(sx[i] / s.vertexCount);
      s.centroidY = static_cast<float>(sy[i] / s.vertexCount);
      s.centroidZ = static_cast<float>(sz[i] / s.vertexCount);
    }
    if (xfm) {
      mapPoint(xfm, s.peakX, s.peakY, s.peakZ, &s.peakXfmX, &s.peakXfmY, &s.peakXfmZ);
      mapPoint(xfm, s.centroidX, s.centroidY, s.centroidZ, &s.centroidXfmX, &s.centroidXfmY, &s.centroidXfmZ);
    }
  }
  *count = n;
  if (Gdiag_no > 0) printf("SurfClusterSumFast: n=%d, t = %g\n", n, timer.milliseconds() / 1000.0);
  return list;
}

void PrintClusterSummaries(FILE *fp, const SurfClusterSum *list, int count) {
  for (int i = 0; i < count; i++) {
    const SurfClusterSum &s = list[i];
    fprintf(fp, "%4d  %4d  %8.4f  %6d    %6.2f  %4d   %5.1f %5.1f %5.1f   %5.1f %5.1f %5.1f\n", i, s.clusterNumber,
            s.peakValue, s.peakVertex, s.area, s.vertexCount, s.peakX, s.peakY, s.peakZ, s.peakXfmX, s.peakXfmY,
            s.peakXfmZ);
  }
}

// Puts the larger area first, then the larger peak magnitude; 0 means a tie.
int CompareClusterSummaries(const void *pa, const void *pb) {
  const SurfClusterSum *a = static_cast<const SurfClusterSum *>(pa), *b = static_cast<const SurfClusterSum *>(pb);
  if (a->area > b->area) return -1;
  if (a->area < b->area) return 1;
  const float ma = std::fabs(a->peakValue), mb = std::fabs(b->peakValue);
  if (ma > mb) return -1;
  if (ma < mb) return 1;
  return 0;
}

// Leaves the given list as it is and returns a copy. At least one element is allocated, so a count
// of 0 does not ask malloc for zero bytes.
SurfClusterSum *SortedClusterSummaries(const SurfClusterSum *list, int count) {
  SurfClusterSum *sorted =
      static_cast<SurfClusterSum *>(std::malloc(sizeof(SurfClusterSum) * static_cast<size_t>(count > 0 ? count : 1)));
  if (!sorted) ErrorExit(ERROR_OUT_OF_MEMORY, "SortedClusterSummaries: could not allocate %d summaries", count);
  if (count > 0) std::memcpy(sorted, list, sizeof(SurfClusterSum) * static_cast<size_t>(count));
  // A stable order keeps equal clusters in their numbering order on every
  // platform.
  std::vector<SurfClusterSum> v(sorted, sorted + (count > 0 ? count : 0));
  std::stable_sort(v.begin(), v.end(), [](const SurfClusterSum &a, const SurfClusterSum &b) {
    return CompareClusterSummaries(&a, &b) < 0;
  });
  std::copy(v.begin(), v.end(), sorted);
  return sorted;
}

// The entries must be in final order but still carry their old numbers. If these read 3, 1, 2, the
// table maps 3 to 1, 1 to 2 and 2 to 3. Going through the table changes each vertex once;
// replacing label by label would merge clusters as soon as a new number equalled an old one still
// in use. A label up to maxOld without an entry becomes 0.
void RenumberClusters(MRIS *mris, int count, SurfClusterSum *sorted) {
  int maxOld = 0;
  for (int i = 0; i < count; i++) maxOld = std::max(maxOld, sorted[i].clusterNumber);
  std::vector<int> table(static_cast<size_t>(maxOld) + 1, 0);
  for (int i = 0; i < count; i++) table[sorted[i].clusterNumber] = i + 1;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    int &k = mris->vertices[vno].undefval;
    if (k > 0 && k <= maxOld) k = table[k];
  }
  for (int i = 0; i < count; i++) sorted[i].clusterNumber = i + 1;
}

SurfClusterSum *MapSurfaceClusters(MRIS *mris, float thmin, float thmax, int sign, float minArea, int *count,
                                   const MATRIX *xfm, const MRI *fwhmMap) {
  *count = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) mris->vertices[vno].undefval = 0;
  if (mris->nvertices <= 0) return nullptr;
  int n = 1;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    if (v.undefval != 0 || !ValueInClusterRange(sign, v.val, thmin, thmax)) continue;
    clustGrowSurfCluster(n, vno, mris, sign, thmin, thmax);
    if (minArea > 0) {
      int nv = 0;
      // The limit is applied before any fwhm weighting, so fwhmMap changes the reported areas but
      // not which clusters are kept.
      if (ClusterArea(n, mris, &nv) < minArea) {
        // A dropped cluster does not advance n, so the next one reuses its number and the labels
        // that remain run from 1 without gaps.
        ClearClusterLabel(n, mris);
        continue;
      }
    }
    n++;
  }
  if (n - 1 == 0) return nullptr;
  int nsum = 0;
  SurfClusterSum *list = SurfClusterSumFast(mris, xfm, &nsum, fwhmMap);
  SurfClusterSum *sorted = SortedClusterSummaries(list, nsum);
  if (Gdiag_no > 1) {
    printf("--- Surface Cluster Summary (unsorted) ---------------\n");
    PrintClusterSummaries(stdout, list, nsum);
    printf("---------- sorted ---------------\n");
    PrintClusterSummaries(stdout, sorted, nsum);
  }
  // From here on label 1 belongs to sorted[0]; the tables printed above still show the numbers
  // from before sorting.
  RenumberClusters(mris, nsum, sorted);
  std::free(list);
  *count = nsum;
  return sorted;
}

// The list may be in any order; the first entry sets the starting value, and an empty list gives
// 0.
double LargestClusterArea(const SurfClusterSum *list, int count) {
  double m = 0;
  for (int i = 0; i < count; i++)
    if (i == 0 || list[i].area > m) m = list[i].area;
  return m;
}
