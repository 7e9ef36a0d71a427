// The dense nonlinear warp towards an atlas (GCA_MORPH): a grid of nodes
// laid over the atlas, each holding where it lands in an image; its file
// (".m3d", gzip ".m3z"), the signed local volumes that show folding, the
// initialisation from an atlas or a linear transform, sampling, inversion
// into image-sized index maps, and the warp shown as volumes.
#pragma once

#include "bfileio.h"
#include "transform.h"

struct GCA;
struct GC1D;
struct MRI;
struct MATRIX;

// Node states.
#define GCAM_NODE_VALID 0
#define GCAM_NODE_AREA_INVALID 1
#define GCAM_NODE_EMPTY 2

// What node positions are measured in.
#define GCAM_RAS 1
#define GCAM_VOX 2

// Position sets of a node, for GCAMcopyNodePositions.
#define GCAM_POS_ORIG 0
#define GCAM_POS_SAVED2 1
#define GCAM_POS_CURRENT 2
#define GCAM_POS_SAVED 3
#define GCAM_POS_SAVED3 4

// Trailer item ids of a warp file (an int32 id, then its payload).
#define GCAMORPH_GEOM 10
#define TAG_GCAMORPH_KIND 11
#define TAG_GCAMORPH_LABELS 12
#define TAG_GCAMORPH_XFORM 31

struct GCA_MORPH_NODE {
  char invalid;
  int label;
  double x, y, z;             // current position
  double origx, origy, origz; // original position
  double xs, ys, zs;          // GCAM_POS_SAVED
  double xs2, ys2, zs2;       // GCAM_POS_SAVED2
  double xs3, ys3, zs3;       // GCAM_POS_SAVED3
  int xn, yn, zn;             // atlas prior cell
  int n;                      // index of label in that cell
  float prior;
  GC1D *gc; // points into gca when it is set, else owned (one model)
  float log_p;
  float dx, dy, dz;
  float area, area1, area2;
  float orig_area, orig_area1, orig_area2;
  int status;
};

struct GCA_MORPH {
  int width, height, depth;
  GCA *gca; // not owned
  GCA_MORPH_NODE ***nodes; // [x][y][z]
  int neg;
  double exp_k;
  int spacing;
  MRI *mri_xind, *mri_yind, *mri_zind; // inverse maps, owned
  VOL_GEOM image;
  VOL_GEOM atlas;
  int ninputs;
  int type;
  int has_labels;
  MATRIX *m_affine;
  double det;
};

// Nodes counted invalid by the last metric computation, the number of
// computations and their time in seconds, and the last negative node met.
extern int Ginvalid;
extern int gcamComputeMetricProperties_nCalls;
extern double gcamComputeMetricProperties_tsec;
extern int Gxneg, Gyneg, Gzneg;

// ------------------------------------------------------------ record and file

// A new warp of width x height x depth nodes, each at its grid position
// (current and original), spacing 1, kind GCAM_VOX, default geometries.
// Exhausted memory ends the process.
GCA_MORPH *GCAMalloc(int width, int height, int depth);
// Frees the inverse maps; 0.
int GCAMfreeInverse(GCA_MORPH *gcam);
// Frees the inverse maps, the nodes' own class models and the nodes; 0.
int GCAMfreeContents(GCA_MORPH *gcam);
// Frees *pgcam with its contents and nulls it; 0.
int GCAMfree(GCA_MORPH **pgcam);
// Writes the warp file (gzip when the name holds ".m3z") under a temporary
// name and renames it over fname once complete. 0; ERROR_BAD_ARGUMENT after
// "could not open file", ERROR_BAD_FILE_DATA when a write, flush or close
// fails (no file is left under fname).
int GCAMwrite(GCA_MORPH *gcam, const char *fname);
// Reads a warp file of version 1.0. Null after a report: a missing or
// unreadable file, an unknown version, sizes the file cannot hold, a
// spacing below 1, or data that end inside a record or trailer item.
GCA_MORPH *GCAMread(const char *fname);
// The image and atlas geometry blocks of trailer item 10 (588 bytes each);
// 0, or ERROR_BAD_FILE_DATA when a write fails or the data end.
int GCAMwriteGeom(const GCA_MORPH *gcam, znzFile fp);
int GCAMreadGeom(GCA_MORPH *gcam, znzFile fp);

// -------------------------------------------------- metric properties

// Local volumes (area, area1, area2) of every node from the current
// positions; marks nodes without a usable volume; sets neg and Ginvalid.
// Runs on the current thread count (level 3); the result does not depend on
// it.
void gcamComputeMetricProperties(GCA_MORPH *gcam);
// Recomputes the metric; with det 0 the current measures become the
// original ones; nodes with a non-positive original volume become
// GCAM_NODE_AREA_INVALID. 0.
int GCAMstoreMetricProperties(GCA_MORPH *gcam);
// Measures of the original positions stored as the original measures; the
// current positions are kept (GCAM_POS_SAVED2 is overwritten). 0.
int GCAMcomputeOriginalProperties(GCA_MORPH *gcam);
// Copies position set from into set to for every node; 0, or
// ERROR_BAD_ARGUMENT (reported, nothing changed) for an unsupported pair.
int GCAMcopyNodePositions(GCA_MORPH *gcam, int from, int to);

// ---------------------------------------------- initialisation, labelling

// Starting configuration of a new warp from the image and either an atlas
// (its prior grid must equal the node grid, else the process ends) and a
// transform from image to atlas voxels, or a linear transform alone (each
// node starts at its grid position mapped by the transform's inverse; null:
// identity). Builds the inverse maps. 0; ERROR_BAD_ARGUMENT (reported) for a
// warp transform without an atlas. A null image ends the process.
int GCAMinit(GCA_MORPH *gcam, MRI *mri_image, GCA *gca, TRANSFORM *transform, int relabel);
// Maximum a posteriori labels from the intensities of mri at the nodes;
// the number of labels changed (0 without an atlas).
int GCAMcomputeLabels(MRI *mri, GCA_MORPH *gcam);
// Largest-prior labels; 0.
int GCAMcomputeMaxPriorLabels(GCA_MORPH *gcam);

// ------------------------------------------------ sampling and volumes

// ERROR_BAD_ARGUMENT when a coordinate is negative or not below its size,
// else 0.
int boundsCheckf(float x, float y, float z, int width, int height, int depth);
// The warp's current position at an atlas voxel point (trilinear over the
// eight nodes around it); 0, or ERROR_BAD_ARGUMENT (outputs untouched)
// outside the grid or next to an empty node.
int GCAMsampleMorph(const GCA_MORPH *gcam, float x, float y, float z, float *pxd, float *pyd,
                    float *pzd);
// Builds the inverse maps for image mri (nothing when they exist): node
// indices splatted at the nodes' positions, then filled and relaxed. 0; an
// mri whose size differs from the image geometry ends the process.
int GCAMinvert(GCA_MORPH *gcam, MRI *mri);
// One per-node quantity (selectors 0-24, see gcamorph.cpp) into frame 0 of
// mri at the nodes' grid positions, or of a new volume on the node grid with
// the atlas geometry; an undefined selector ends the process; null
// (reported) for a given mri smaller than the node grid.
MRI *GCAMwriteMRI(GCA_MORPH *gcam, MRI *mri, int which);
// A new volume shaped like mri holding quantity which pulled back into image
// space through fresh inverse maps (MRI_INT16 for labels); null (reported)
// for selectors 13-15 and above 18.
MRI *GCAMmorphFieldFromAtlas(GCA_MORPH *gcam, MRI *mri, int which);
// Node positions from image voxels to scanner RAS (nothing for GCAM_RAS);
// 0.
int GCAMvoxToRas(GCA_MORPH *gcam);
// Node positions to voxels of mri (null: of the image geometry); 0.
int GCAMrasToVox(GCA_MORPH *gcam, MRI *mri);
// New image and atlas geometries (positions re-expressed in voxels of
// mri_image for a GCAM_VOX warp); 0.
int GCAMinitVolGeom(GCA_MORPH *gcam, MRI *mri_image, MRI *mri_atlas);
// Node positions from a three-frame displacement volume; 0, or
// ERROR_BAD_ARGUMENT (reported) for fewer than three frames.
int GCAMreadWarpFromMRI(GCA_MORPH *gcam, const MRI *mri);
// The displacement of every node (current minus original) as a new
// three-frame volume on the node grid; with mri given, the warp sampled at
// each of its voxels minus that voxel (0 where sampling fails). Null
// (reported) for a given mri with fewer than three frames.
MRI *GCAMwriteWarpToMRI(GCA_MORPH *gcam, MRI *mri);

// ------------------------------------------- the volume reader and writer

// 1 when the file (gzip when the name holds ".m3z") begins as a warp file:
// version 1.0, a node grid and spacing of at least 1 whose records the file
// can hold; else 0 (errno as it was). The volume identification asks it for
// names with a warp extension before the other formats' probes.
int GCAMisWarpFile(const char *fname);

// The volume reader's rendering of a warp file: frame < 0 the displacement
// volume; 7-9 the node coordinates pulled into the image geometry; any other
// the GCAMwriteMRI quantity. Null after a report.
MRI *GCAMreadAsMRI(const char *fname, int frame);
// The volume writer's warp row: a three-frame displacement volume written as
// a warp file. 0; -1 (reported) for another frame count; the warp writer's
// error code when the write fails.
int GCAMwriteFromMRI(MRI *mri, const char *fname);
