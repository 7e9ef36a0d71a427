// Linear transforms between volumes: the volume geometry record, linear
// transform arrays (LTA) and the TRANSFORM wrapper (which also holds warps),
// the conversions between transform kinds, and the readers of transform
// files (LTA text, MNI ".xfm", FSL matrices, registration files).
#pragma once

#include <cstdio>

struct MRI;
struct MATRIX;
struct GCA_MORPH;
struct VIO_General_transform;

// ------------------------------------------------------------ volume geometry

// The geometry of a volume without its voxels. valid is 1 when the record
// describes a real volume, 0 when it holds the defaults.
struct VOL_GEOM {
  int valid;
  int width, height, depth;
  float xsize, ysize, zsize;
  float x_r, x_a, x_s;
  float y_r, y_a, y_s;
  float z_r, z_a, z_s;
  float c_r, c_a, c_s;
  char fname[1024];
};

// Tolerance of vg_equal (initially 2^-23); read anew at each comparison.
extern double vg_isEqual_Threshold;

// Defaults: not valid, 256^3 voxels of 1 mm, coronal cosines, centre 0,
// fname "unknown".
void initVolGeom(VOL_GEOM *vg);
// The geometry of a volume header (valid 1). A null argument ends the
// process (ERROR_BAD_ARGUMENT).
void getVolGeom(const MRI *mri, VOL_GEOM *vg);
// Writes a geometry into a volume header (ras_good_flag 1) and rebuilds its
// matrix caches; voxels are untouched. A null argument ends the process.
void useVolGeomToMRI(const VOL_GEOM *vg, MRI *mri);
// Copies every field.
void copyVolGeom(const VOL_GEOM *src, VOL_GEOM *dst);
// Writes the eight-line text block ("valid = ", "filename = ", "volume = ",
// "voxelsize = ", "xras   = ", "yras   = ", "zras   = ", "cras   = ").
void writeVolGeom(FILE *fp, const VOL_GEOM *vg);
// Reads the text block from the current position, leaving the line after
// its eighth key line in the stream. Fields no line sets keep their values;
// without a "valid" line the record gets the defaults (with an INFO line on
// stderr). Never fails.
void readVolGeom(FILE *fp, VOL_GEOM *vg);
// Prints the record on stderr.
void vg_print(const VOL_GEOM *vg);
// New voxel-to-RAS, RAS-to-voxel and voxel-to-surface-RAS matrices of a
// volume with this geometry (caller frees).
MATRIX *vg_i_to_r(const VOL_GEOM *vg);
MATRIX *vg_r_to_i(const VOL_GEOM *vg);
MATRIX *VwrVox2RASfromVolGeom(const VOL_GEOM *vg);
// Surface RAS to scanner RAS of the geometry, into m or a new matrix.
MATRIX *vg_surf_to_r(const VOL_GEOM *vg, MATRIX *m);
// A new volume of the geometry (header only when headerOnly is non-zero);
// null when allocation fails.
MRI *MRIallocFromGeom(const VOL_GEOM *vg, int type, int nframes, int headerOnly);
// Voxel-to-RAS matrix for indices starting at base (0 or 1), computed from
// the record in single precision; into m (4x4) or a new matrix.
MATRIX *VGgetVoxelToRasXform(const VOL_GEOM *vg, MATRIX *m, int base);
// 0 when the records agree within tolerance, else the number (1..19) of the
// first differing field (valid, sizes, voxel sizes, cosines, centre); fname
// is not compared. A difference equal to the tolerance, or NaN, differs.
int vg_firstDifference(const VOL_GEOM *vg1, const VOL_GEOM *vg2, double tolerance);
// 1 when vg_firstDifference with vg_isEqual_Threshold is 0, else 0.
int vg_equal(const VOL_GEOM *vg1, const VOL_GEOM *vg2);

// ------------------------------------------------------------ transform kinds

#define LINEAR_VOX_TO_VOX 0
#define LINEAR_VOXEL_TO_VOXEL LINEAR_VOX_TO_VOX
#define LINEAR_RAS_TO_RAS 1
#define LINEAR_PHYSVOX_TO_PHYSVOX 2
#define LTA_FILE_TYPE 10
#define MORPH_3D_TYPE 11
#define MNI_XFM_TYPE 12
#define REGISTER_DAT 14
#define FSLREG_TYPE 15
#define COR_RAS_TO_COR_RAS 21

// ------------------------------------------------------ linear transform array

struct LINEAR_TRANSFORM {
  float x0, y0, z0; // centre ("mean" in files)
  float sigma;
  MATRIX *matrix; // 4x4
  MATRIX *matrixDelta;
  MATRIX *matrixLastDelta;
  int type; // the array's type governs
  VOL_GEOM src, dst;
};

struct LINEAR_TRANSFORM_ARRAY {
  int nxforms;
  LINEAR_TRANSFORM *xforms;
  LINEAR_TRANSFORM *inv_xforms; // element i inverts xforms[i]
  int type;
  float fscale;
  char subject[1024];
};
typedef LINEAR_TRANSFORM_ARRAY LTA;

// A typed wrapper of an LTA or (type MORPH_3D_TYPE) a warp; owns it.
struct TRANSFORM {
  int type;
  void *xform;
};

// A new array of nxforms identity transforms with default geometries; the
// centre is that of the box of voxels above 70 in mri when given. Ends the
// process when memory is exhausted.
LTA *LTAalloc(int nxforms, MRI *mri);
// Frees *plta with everything it owns and nulls the pointer; 0 (also for a
// null *plta).
int LTAfree(LTA **plta);
// Copies centre, sigma, the three matrices' contents and the geometries
// into dst's existing matrices; null (with an ERROR line on stdout) for a
// null dst.
LINEAR_TRANSFORM *LTcopy(const LINEAR_TRANSFORM *src, LINEAR_TRANSFORM *dst);
// Deep copy into dst (a new array when null); null (with an ERROR line on
// stdout) when the transform counts differ.
LTA *LTAcopy(const LTA *lta, LTA *dst);
// Fills inv_xforms with the inverses (geometries swapped); a singular
// matrix ends the process. Returns lta.
LTA *LTAfillInverse(LTA *lta);
// The inverse array in dst (a copy of lta first when dst differs; in place
// when dst is lta): the transforms inverted and in reverse order. Null when
// the copy fails.
LTA *LTAinvert(LTA *lta, LTA *dst);
// Re-expresses every transform in the requested kind (0, 1, 2, 14, 15) and
// refills the inverses. Invalid geometries and unsupported conversions end
// the process (ERROR_BAD_ARGUMENT). Returns lta.
LTA *LTAchangeType(LTA *lta, int type);
// Writes the array in the LTA text format; 0.
int LTAprintText(FILE *fp, const LTA *lta);
// A new one-transform voxel-to-voxel array (target voxel to movable voxel)
// of a registration-viewer matrix reg (null: the scanner geometries align).
LTA *LTAfromRegistration(MRI *targ, MRI *mov, MATRIX *reg);
// A new registration-viewer matrix from the first transform of an array of
// type 0, 1 or 14; null (with an ERROR line on stdout) for other types.
MATRIX *TransformLTA2RegDat(LTA *lta);

// A new wrapper holding LTAalloc(1, mri); null (ERROR_NOT_SUPPORTED) for
// MORPH_3D_TYPE.
TRANSFORM *TransformAlloc(int type, MRI *mri);
// Frees *ptrans and what it holds (a warp with GCAMfree, an array with
// LTAfree), nulls the pointer; 0.
int TransformFree(TRANSFORM **ptrans);
// Fills the inverse of a linear transform, or inverts a held warp against
// mri (nothing when mri is null); 0.
int TransformInvert(TRANSFORM *trans, MRI *mri);
// Maps a point forward: through the first transform (converting the array
// to voxel-to-voxel first), or for a warp to atlas coordinates through its
// inverse maps (the point clamped into them). 0, or ERROR_NOT_SUPPORTED
// (outputs 0) for a warp that was never inverted. Keeps static work
// vectors: one thread at a time.
int TransformSample(TRANSFORM *trans, float x, float y, float z, float *px, float *py, float *pz);
// Maps a voxel backward: through the first inverse transform, or for a warp
// to the current position of the node at (x, y, z) / spacing (clamped into
// the grid). 0, or ERROR_BAD_ARGUMENT for a warp node that is not valid
// (outputs set all the same).
int TransformSampleInverse(TRANSFORM *trans, int x, int y, int z, float *px, float *py, float *pz);

// ------------------------------------------------------------ transform files

// Kind of a transform file by its suffix (after the last "@", else the last
// "."; "#" and what follows dropped): m3d/m3z 11, oct/lta/none 10, xfm 12,
// fslmat 15, anything else 14.
int TransformFileNameType(const char *fname);
// LTAreadExType(fname, TransformFileNameType(fname)).
LTA *LTAread(const char *fname);
LTA *LTAreadEx(const char *fname);
// Reads a transform file as the given kind; a new array (LTAfree), or null
// after a report. "identity.nofile" in any directory gives the identity
// RAS-to-RAS array without opening a file. Names of 1024 characters or more
// are refused (ERROR_BAD_ARGUMENT) before anything is opened; MNI files
// that are not a single linear transform are refused (ERROR_BAD_FILE_DATA).
LTA *LTAreadExType(const char *fname, int type);
// A one-transform REGISTER_DAT array from a registration file
// (regio_read_register), its source geometry from the movable volume's
// header and its destination from the target's (without them, invalid
// geometries with the file's resolutions, and 1 mm). Null after a report
// when the file or a named volume cannot be read.
LTA *ltaReadRegisterDat(const char *regfile, const char *movvol, const char *targvol);
// Source and target geometries of an MNI transform from its comment lines.
void mincGetVolInfo(const char *line1, const char *line2, VOL_GEOM *src, VOL_GEOM *dst);
// Volume names in the comment lines of an MNI transform (new strings, left
// untouched when not found); 1 when both came from a "%Generated by" or
// "minctracc" line, else 0.
int mincFindVolume(const char *line1, const char *line2, char **srcname, char **dstname);
// Geometry of a volume file from its header (MRIreadHeader); the defaults
// when it cannot be read, the built-in average_305 geometry for a missing
// file of that name; fname becomes the given name.
void mincGetVolumeInfo(const char *fname, VOL_GEOM *vg);

// 0 when fname is a plain (uncompressed) file holding exactly one linear MNI
// transform ("MNI Transform File", "Transform_Type = Linear;",
// "Linear_Transform =" and 12 numbers, "%" comment lines); when allowHash is
// non-zero, "#" comments are accepted too. Otherwise ERROR_NO_SUCH_FILE or
// ERROR_BAD_FILE_DATA after a report naming the reason.
int mincCheckLinearTransformFile(const char *fname, int allowHash);
// Loads a linear MNI transform into xform through MINC, after refusing
// names MINC would expand or decompress (not ending in ".xfm", holding "$"
// or starting with "~") and files mincCheckLinearTransformFile rejects.
// MINC's own messages are captured and reported. 0, or an error code after
// a report (xform then holds no transform). volume_io's own calls on the
// transform (delete_general_transform ...) are made holding MINC's lock
// (KQlibHold hold(KQLIB_MINC), libload.h).
int mincReadLinearTransformFile(const char *fname, VIO_General_transform *xform);
