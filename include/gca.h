// The probabilistic atlas (GCA): a node grid of per-label Gaussian class
// models and a prior grid of label probabilities over one full-resolution
// atlas volume; its file (".gca", gzip when the name holds ".gcz"), the
// conversions between image voxels, prior cells and nodes, the class
// statistics, the volumes that render an atlas, and the anatomical label
// names.
#pragma once

#include <cstdint>

struct MRI;
struct MATRIX;
struct VOL_GEOM;
struct TRANSFORM;
struct COLOR_TABLE;
struct _am;

#define GCA_FLAG_NO_GIBBS 0x0001

#define GCA_TYPE_NORMAL 0
#define GCA_TYPE_FLASH 1
#define GCA_TYPE_T1PD 2
#define GCA_TYPE_UNKNOWN 99

// Neighbour slots of a class model (the six face neighbours of a node).
#define GIBBS_NEIGHBORS 6
// Capacity of the per-channel acquisition parameters.
#define GCA_MAX_INPUTS 100

// Marker before the tagged trailer of an atlas file, and its tags.
#define GCA_TAG_START 0xAB2C
#define GCA_TAG_MR_PARMS 1
#define GCA_TAG_TYPE 2
#define GCA_TAG_GEOMETRY 3
#define GCA_TAG_COLORTABLE 4

// The class model of one label at one node.
struct GC1D {
  float *means;  // ninputs
  float *covars; // upper triangle of the covariance, row by row
  // Labels seen in each neighbour slot during training and their
  // probabilities; all three null when the atlas has GCA_FLAG_NO_GIBBS.
  float **label_priors;    // GIBBS_NEIGHBORS arrays
  unsigned short **labels; // GIBBS_NEIGHBORS arrays
  short *nlabels;          // GIBBS_NEIGHBORS counts
  int ntraining;
};

struct GCA_NODE {
  int nlabels;
  int max_labels;
  unsigned short *labels; // null when max_labels is 0
  GC1D *gcs;              // one per entry of labels
  int total_training;
};

struct GCA_PRIOR {
  short nlabels;
  short max_labels;
  unsigned short *labels;
  float *priors;
  int total_training;
};

struct GCA {
  float node_spacing, prior_spacing;
  int node_width, node_height, node_depth;
  GCA_NODE ***nodes; // [x][y][z]
  int prior_width, prior_height, prior_depth;
  GCA_PRIOR ***priors; // [x][y][z]
  int ninputs;
  int flags;
  int type;
  double TRs[GCA_MAX_INPUTS], FAs[GCA_MAX_INPUTS], TEs[GCA_MAX_INPUTS];
  float x_r, x_a, x_s;
  float y_r, y_a, y_s;
  float z_r, z_a, z_s;
  float c_r, c_a, c_s;
  int width, height, depth;
  float xsize, ysize, zsize;
  // Derived geometry, rebuilt by GCAsetup.
  MRI *node_header, *prior_header, *full_header;
  MATRIX *node_vox2ras, *node_ras2vox, *prior_vox2ras;
  _am *prior_ras2vox;
  MATRIX *full_vox2ras, *full_ras2vox;
  MATRIX *tmp_matrix;
  int max_label;
  COLOR_TABLE *ct; // owned, may be null
};

// ------------------------------------------------------------ record and file

// A new atlas of ninputs channels over a width x height x depth atlas
// volume; grid sizes follow from the spacings ((int)(size / spacing +
// 0.99)). max_labels < 0 allocates no grids, 0 empty cells, > 0 cells with
// that capacity (class models included). Exhausted memory ends the process.
GCA *gcaAllocMax(int ninputs, float prior_spacing, float node_spacing, int width, int height,
                 int depth, int max_labels, int flags);
// A zeroed array of nlabels class models with their means and covariances
// (and the six neighbour slots unless bit 0 of flags is set).
GC1D *alloc_gcs(int nlabels, int flags, int ninputs);
// Frees an array made by alloc_gcs; 0.
int free_gcs(GC1D *gcs, int nlabels, int ninputs);
// Frees a node's labels and class models; 0.
int GCANfree(GCA_NODE *node, int ninputs);
// Reads an atlas file of version 1-5 (gzip when the name holds ".gcz").
// Null after a report: a file that cannot be opened or whose version cannot
// be read (ERROR_BAD_ARGUMENT), an unknown version, spacings that are not
// positive, a node grid that does not follow from its spacing, more than
// GCA_MAX_INPUTS inputs, sizes and counts the file cannot hold or that do
// not fit the 16 bits they are kept in, an unusable geometry, or data that
// end inside a record or a trailer tag (ERROR_BAD_FILE_DATA). Unknown
// trailer tags are reported and passed over.
GCA *GCAread(const char *fname);
// Rebuilds the derived geometry from sizes, spacings, voxel sizes, axes and
// centre; 0, or ERROR_BAD_ARGUMENT (reported, the old geometry kept) when a
// grid's voxel-to-RAS matrix cannot be inverted.
int GCAsetup(GCA *gca);
// Takes the full-resolution geometry from mri (grids unchanged) and runs
// GCAsetup; prints each changed size.
int GCAreinit(MRI *mri, GCA *gca);
// Frees the derived geometry.
void GCAcleanup(GCA *gca);
// Frees *pgca with everything it owns (colour table included) and nulls it;
// 0.
int GCAfree(GCA **pgca);

// ------------------------------------------------------------- coordinates

// Fills vg (valid 1) from the full-resolution geometry; fname untouched.
void GCAsetVolGeom(const GCA *gca, VOL_GEOM *vg);
// Copies the atlas's axes and centre into mri and rebuilds its caches.
void GCAcopyDCToMRI(const GCA *gca, MRI *mri);
// Prior-grid coordinates of a voxel of mri (single-precision arithmetic);
// 0.
int GCAvoxelToPriorReal(const GCA *gca, const MRI *mri, double x, double y, double z,
                        double *pxp, double *pyp, double *pzp);
// The prior cell of a voxel (rounded, upper side clamped); written in every
// case; ERROR_BAD_ARGUMENT when outside the prior grid, else 0.
int GCAvoxelToPrior(const GCA *gca, const MRI *mri, int x, int y, int z, int *pxp, int *pyp,
                    int *pzp);
// The node of a voxel (through its clamped prior cell); ERROR_BAD_ARGUMENT
// when outside the node grid, else 0.
int GCAvoxelToNode(const GCA *gca, const MRI *mri, int x, int y, int z, int *pxn, int *pyn,
                   int *pzn);
// The node of a prior cell (truncated); 0.
int GCApriorToNode(const GCA *gca, int xp, int yp, int zp, int *pxn, int *pyn, int *pzn);
// Voxel of mri at a prior-grid point (single-precision arithmetic); 0.
int GCApriorToVoxelReal(const GCA *gca, const MRI *mri, double xp, double yp, double zp,
                        double *px, double *py, double *pz);
// New matrix from prior-grid coordinates to source voxels through a linear
// voxel-to-voxel transform whose inverse is filled; another transform kind
// ends the process (ERROR_BAD_ARGUMENT).
MATRIX *GCAgetPriorToSourceVoxelMatrix(const GCA *gca, const MRI *mri, TRANSFORM *transform);
// Source voxel of a prior cell through a linear (ERROR_BAD_ARGUMENT when it
// falls outside mri) or warp transform (always 0); other kinds end the
// process.
int GCApriorToSourceVoxelFloat(const GCA *gca, const MRI *mri, TRANSFORM *transform, int xp,
                               int yp, int zp, float *px, float *py, float *pz);

// ----------------------------------------------------------- class models

// The class model of label at a node (first match), or null.
GC1D *GCAfindGC(const GCA *gca, int xn, int yn, int zn, int label);
// The class model of label at the node of a prior cell, or null.
GC1D *GCAfindPriorGC(const GCA *gca, int xp, int yp, int zp, int label);
// Prior probability of label in a cell: 1e-10 for a null cell or a stored
// value below 1e-15; a missing label gives 0.1 / total_training (1e-10
// without training).
float getPrior(const GCA_PRIOR *gcap, int label);
// Frames 0..ninputs-1 of mri sampled trilinearly at (x, y, z); 0.
int load_vals(const MRI *mri, float x, float y, float z, float *vals, int ninputs);
// The means as an ninputs x 1 matrix (into v, or new).
MATRIX *load_mean_vector(const GC1D *gc, MATRIX *v, int ninputs);
// The full covariance (into m, or new).
MATRIX *load_covariance_matrix(const GC1D *gc, MATRIX *m, int ninputs);
// The inverse covariance (into inv, or new); null when singular.
MATRIX *load_inverse_covariance_matrix(const GC1D *gc, MATRIX *inv, int ninputs);
// Determinant of the covariance.
double covariance_determinant(const GC1D *gc, int ninputs);
// Squared Mahalanobis distance of vals from the class (pseudo-inverse for
// more than one input); a singular covariance ends the process.
double GCAmahDist(const GC1D *gc, const float *vals, int ninputs);
// -log(sqrt(det)) - 0.5 * GCAmahDist; label is not used.
double GCAcomputeConditionalLogDensity(const GC1D *gc, const float *vals, int ninputs, int label);
// Most probable label of a prior cell given vals (ties keep the earlier);
// *pn its index (-1 for an empty cell, label 0), *plog_p its score; either
// pointer may be null.
int GCAcomputeMAPlabelAtLocation(const GCA *gca, int xp, int yp, int zp, const float *vals,
                                 int *pn, float *plog_p);
// The nearest class model of label with training samples (with check_var,
// a usable covariance too), searched in growing windows around the node,
// then over the whole grid; null when none.
GC1D *GCAfindClosestValidGC(const GCA *gca, int xn, int yn, int zn, int label, int check_var);

// --------------------------------------------------------- derived volumes

// Means of the most probable label at every voxel of mri (new on the prior
// grid with ninputs frames when null; its axes and centre are the atlas's).
// A volume whose frame count is not ninputs ends the process.
MRI *GCAbuildMostLikelyVolume(const GCA *gca, MRI *mri);
// The most probable label at every voxel, frame 0 (new when null).
MRI *GCAbuildMostLikelyLabelVolume(const GCA *gca, MRI *mri);
// New volume on the prior grid: the largest prior of every cell.
MRI *GCAbuildMostLikelyLabelProbabilityVolume(const GCA *gca);
// The volume reader's rendering of an atlas file: frame 0 the node-grid
// means (one frame per input), 1 the prior-grid labels (MRI_INT16), 2 the
// prior-grid probabilities, any other value three full-resolution frames
// (means of the first input, labels, probabilities). Null after a report
// when the file cannot be read or its full-resolution volume is far larger
// than its node grid covers.
MRI *GCAreadAsMRI(const char *fname, int frame);

// ------------------------------------------------------------- label names

// Returns the constant name of an anatomical label number, or an empty text
// for a number without a name. Keeps no state: safe in parallel loops.
const char *vlt_label_to_name(int label);
