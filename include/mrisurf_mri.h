// Bridges between surfaces and volumes: per-vertex fields as the frames of a
// volume with one voxel per vertex, the surface-RAS-to-voxel map used inside
// parallel vertex loops, the border-value search along vertex normals,
// point-set files along vertex normals and the placement statistics file.
#pragma once

#include <cstdio>

#include "matrix.h"
#include "mri.h"
#include "mrisurf_base.h"
#include "romp_support.h"

// Copies the vertex field named `field` into frame `frame` of mri (voxel i,
// column fastest, is vertex i). A null mri becomes a new float volume of
// nvertices x 1 x 1 with frame + 1 frames. Returns the volume, or null (an
// "ERROR:" line on stdout) for a voxel count other than the vertex count, a
// frame beyond the last or an unknown field.
MRI *MRIcopyMRIS(MRI *mri, MRIS *mris, int frame, const char *field);

// Copies frame `frame` of mri into the vertex field named `field` (float
// values truncated towards zero for integer fields). Returns 0, or 1 (an
// "ERROR:" line on stdout, nothing stored) for a voxel count other than the
// vertex count, a frame beyond the last or a field not readable this way.
int MRIScopyMRI(MRIS *mris, MRI *mri, int frame, const char *field);

// The 4x4 matrix from the surface RAS of mris to the 0-based voxel
// coordinates of mri; the surface's own geometry fixes its surface RAS when
// it has one, else the volume's. The caller frees it.
MATRIX *MRISsurfRASToVoxelMatrix(const MRIS *mris, const MRI *mri);

// Cached surface-RAS-to-voxel matrix of one volume with per-thread scratch
// vectors, so single points convert inside parallel loops without allocating.
struct MRIS_SurfRAS2VoxelMap {
  MRI *volumeHeader;          // header-only copy of the volume; the cache key
  MATRIX *surfaceRASToVoxel;  // (c, r, s, 1) = this x (x, y, z, 1)
  MATRIX *inputVectors[ROMP_MAX_THREADS];
  MATRIX *outputVectors[ROMP_MAX_THREADS];
};

// A new map loaded for mri and mris; free it with MRIS_freeRAS2VoxelMap.
MRIS_SurfRAS2VoxelMap *MRIS_makeRAS2VoxelMap(const MRI *mri, const MRIS *mris);

// Keeps the map when its header agrees with mri's (MRIcompareHeaders), else
// rebuilds the header copy and matrix. Scratch vectors stay allocated.
void MRIS_loadRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map, const MRI *mri, const MRIS *mris);

// Frees the header copy and the matrix (both become null).
void MRIS_unloadRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map);

// Converts one surface-RAS point to voxel column, row and slice with the
// calling thread's scratch vectors (created on its first call). mri is not
// consulted. A thread number of 128 or more ends the process (status 1).
void MRIS_useRAS2VoxelMap(MRIS_SurfRAS2VoxelMap *map, const MRI *mri, double x, double y,
                          double z, double *c, double *r, double *s);

// Frees the map and nulls the caller's pointer; a null map does nothing.
void MRIS_freeRAS2VoxelMap(MRIS_SurfRAS2VoxelMap **pmap);

// The same conversion without a cache (matrix built per call). Returns 0.
int MRISsurfRASToVoxel(MRIS *mris, MRI *mri, double x, double y, double z, double *c,
                       double *r, double *s);

// Options of the border-value search. They start as 0 (and null) and no
// program sets them; the search is defined for these values only, so it
// prints the two integers and otherwise ignores them.
extern int CBVfindFirstPeakD1;
extern int CBVfindFirstPeakD2;
struct CBV_OPTIONS {
  MRI *AltBorderLowMask;  // per-vertex volume: replace border_low where > 0.5
  double AltBorderLow;    // the replacement border_low
  MRI *LocalMaxFound;     // per-vertex volume receiving the found flag
};
extern CBV_OPTIONS CBVO;

// For vertices [vno_start, vno_stop) (negative: 0 / nvertices; both kept
// within the surface) searches along each vertex normal in mri_brain for the
// tissue border: brackets the depth over which the intensity falls (scale
// sigma, doubled up to 10 sigma), then takes the strongest gradient maximum
// (0.1 mm steps) whose intensity lies in [border_low, border_hi] and whose
// intensity 1 mm further out looks like outside tissue. Writes val, val2, d,
// mean, marked and targetx/y/z of each vertex (ripped vertices: target =
// position; a normal of no length in voxel space: nothing), clears all
// marks first, prints its parameters and summary on stdout (the summary
// also to log_fp when given). mri_smooth is not used; which 2 adds the
// exterior-tissue checks; mri_mask stops the walks where it exceeds thresh;
// mri_aseg stops the search at labels of the other hemisphere. Runs in
// parallel at ROMP_LEVEL_MID. Returns 0, or -4 (reported) for a missing
// surface or volume or a volume whose column size is not positive, -3 when
// the volume cannot be copied.
int MRIScomputeBorderValues(MRIS *mris, MRI *mri_brain, MRI *mri_smooth, double inside_hi,
                            double border_hi, double border_low, double outside_low,
                            double outside_hi, double sigma, float max_thickness, FILE *log_fp,
                            int which, MRI *mri_mask, double thresh, int flags, MRI *mri_aseg,
                            int vno_start, int vno_stop);

// Writes vertex vno and the points along its normal from dstart to dend (step
// dstep) as a point-set file on fp ("%g %g %g" lines, "info", "numpoints %d",
// "useRealRAS 0"), echoing each point on stdout. Returns 0, -4 (reported) for
// a vertex out of range or a non-positive step, -5 when a write or the flush
// fails.
int MRISnorm2Pointset(MRIS *mris, int vno, double dstart, double dend, double dstep, FILE *fp);

// Intensity limits and tissue statistics for surface placement, read from the
// 40-line statistics file ("name value" per line, in a fixed order).
class AutoDetGWStats {
 public:
  int hemicode = 0;
  double white_border_hi = 0, white_border_low = 0, white_outside_low = 0, white_inside_hi = 0,
         white_outside_hi = 0;
  double pial_border_hi = 0, pial_border_low = 0, pial_outside_low = 0, pial_inside_hi = 0,
         pial_outside_hi = 0;
  int use_mode = 1;
  float variablesigma = 3.0f;
  double std_scale = 1.0;
  float adWHITE_MATTER_MEAN = 110, MAX_WHITE = 120, MIN_BORDER_WHITE = 85,
        MAX_BORDER_WHITE = 105, MAX_GRAY = 95, MID_GRAY = 0, MIN_GRAY_AT_CSF_BORDER = 40,
        MAX_GRAY_AT_CSF_BORDER = 75, MIN_CSF = 10, adMAX_CSF = 40;
  float white_mean = 0, white_mode = 0, white_std = 0, gray_mean = 0, gray_mode = 0,
        gray_std = 0;
  float min_border_white = 85, max_border_white = 105, min_gray_at_white_border = 70,
        max_gray = 95, min_gray_at_csf_border = 40, max_gray_at_csf_border = 75, min_csf = 10,
        max_csf = 40;
  double max_gray_scale = 0, max_scale_down = 0.2;

  // Reads the file: 0, or 1 when it cannot be opened or a line is missing or
  // malformed (reported; the members are then left as they were).
  int Read(char *fname);
  // Reads the 40 lines from the stream: 0, or 1 (reported) for a missing or
  // malformed line; nothing is changed unless every line reads.
  int ReadStream(FILE *fp);
};

// True when a segmentation label names tissue of the hemisphere other than
// the surface's (hemisphere 0 left, 1 right); false for other codes.
bool MRISisOtherHemisphereLabel(int hemisphere, int label);
