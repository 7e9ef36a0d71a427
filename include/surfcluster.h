// Clusters of a surface map: maximal sets of first-ring connected vertices
// whose values pass a threshold test, labelled in each vertex's undefval,
// measured, sorted by area and renumbered so that cluster 1 is the largest.
#pragma once

#include <cstdio>

#include "mrisurf_base.h"

struct MATRIX;
struct MRI;

struct SurfClusterSum {
  int clusterNumber;
  int vertexCount;
  float area;
  float valueSum;
  float valueAreaSum;
  float peakValue;
  int peakVertex;
  float peakX, peakY, peakZ;
  float peakXfmX, peakXfmY, peakXfmZ;
  float centroidX, centroidY, centroidZ;
  float centroidXfmX, centroidXfmY, centroidXfmZ;
};

// The threshold test on |value| (sign 0), -value (sign -1) or value (other
// signs): thmin <= it, and <= thmax when thmax > 0.
bool ValueInClusterRange(int sign, float value, float thmin, float thmax);

// Labels vertex and every unlabelled passing vertex connected to it through
// passing first-ring neighbours with clusterNumber. 0, or 1 (with a message,
// nothing labelled) for cluster number 0.
int clustGrowSurfCluster(int clusterNumber, int vertex, MRIS *mris, int sign, float thmin, float thmax);

// Sum of the vertex areas (group-average ones when loaded) of the cluster,
// scaled to the group's size when only a group total area is known; its
// vertex count in *vertexCount.
float ClusterArea(int clusterNumber, const MRIS *mris, int *vertexCount);

void ClearClusterLabel(int clusterNumber, MRIS *mris);

// The largest cluster label; 0 when none.
int MaxClusterLabel(const MRIS *mris);

// Summaries of every labelled cluster in one pass (null and *count 0 when
// there is none); xfm (4x4, optional) maps peaks and centroids, fwhmMap
// (optional) weights vertex areas by the squared mean smoothness over the
// vertex's own. The caller frees the array.
SurfClusterSum *SurfClusterSumFast(MRIS *mris, const MATRIX *xfm, int *count, const MRI *fwhmMap);

void PrintClusterSummaries(FILE *fp, const SurfClusterSum *list, int count);

// Larger area first; equal areas: larger peak magnitude first.
int CompareClusterSummaries(const void *a, const void *b);

// A new array: the list sorted by CompareClusterSummaries.
SurfClusterSum *SortedClusterSummaries(const SurfClusterSum *list, int count);

// Relabels the vertices to the sorted order and numbers the summaries 1..count.
void RenumberClusters(MRIS *mris, int count, SurfClusterSum *sorted);

// The whole clustering of the map in val: clusters of area below minArea
// (when minArea > 0) are dropped; returns the summaries sorted by area (the
// vertex labels agree), or null with *count 0 when no cluster remains.
SurfClusterSum *MapSurfaceClusters(MRIS *mris, float thmin, float thmax, int sign, float minArea, int *count,
                                   const MATRIX *xfm, const MRI *fwhmMap);

// The largest area of the list; 0 for an empty list.
double LargestClusterArea(const SurfClusterSum *list, int count);
