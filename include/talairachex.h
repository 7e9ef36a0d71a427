// Coordinate conventions beside voxel indices and scanner RAS: surface RAS
// (the registration viewer's convention, in which surfaces are stored and
// registration matrices are written) and FSL's scaled-voxel coordinates, with
// the conversions of a registration matrix between them for a volume pair.
//
// In the conversions the first volume is the target (reference) and the
// second the movable volume; each returns a new 4x4 matrix owned by the
// caller (MatrixFree) and leaves the given matrix unchanged. A matrix that
// cannot be inverted where an inverse is needed ends the process
// (ERROR_BAD_ARGUMENT).
#pragma once

struct MRI;
struct MATRIX;

// The voxel-to-surface-RAS matrix K of mri: its dimensions and voxel sizes
// with the fixed cosines (-1, 0, 0), (0, 0, -1), (0, 1, 0) and centre 0.
MATRIX *MRIxfmCRS2XYZvwreg(const MRI *mri);

// Surface RAS to scanner RAS of mri, T * K^-1; computed in m (a new matrix
// when m is null), which is returned.
MATRIX *RASFromSurfaceRAS_(const MRI *mri, MATRIX *m);

// K of mri as a new matrix; builds the volume's missing voxel-to-RAS caches
// first.
MATRIX *surfaceRASFromVoxel_(MRI *mri);

// Surface RAS of the (fractional) voxel position (c, r, s), computed in
// single precision; returns 0.
int MRIvoxelToSurfRAS(MRI *mri, double c, double r, double s, double *x, double *y, double *z);

// Fractional voxel position of a scanner-RAS point through the volume's
// cached RAS-to-voxel matrix (built when missing); returns 0. Keeps static
// work vectors: call from one thread at a time.
int MRIscannerRASToVoxel(MRI *mri, double x, double y, double z, double *c, double *r, double *s);

// Scanner-RAS registration (movable scanner RAS to target scanner RAS) of a
// registration-viewer matrix R (null: identity).
MATRIX *MRIvwReg2Native(MRI *targ, MRI *mov, MATRIX *R);

// Registration-viewer matrix (target surface RAS to movable surface RAS) of
// a scanner-RAS registration N (null: identity).
MATRIX *MRIvwRegMtx(MRI *targ, MRI *mov, MATRIX *N);

// Registration-viewer matrix of an FSL matrix F. FSLOUTPUTTYPE must be set
// (else two ERROR lines on stdout and exit status 1); with "NIFTI",
// "NIFTI_PAIR" or "NIFTI_GZ" the column axis of a volume whose voxel-to-RAS
// determinant is positive is mirrored.
MATRIX *MRIfsl2VwReg(MRI *targ, MRI *mov, MATRIX *F);

// FSL matrix of a registration-viewer matrix R; FSLOUTPUTTYPE as for
// MRIfsl2VwReg.
MATRIX *MRIvwreg2FSL(MRI *targ, MRI *mov, MATRIX *R);

// Applies the first three rows of the 4x4 m to (x, y, z), the point and the
// sums in single precision; returns nothing.
void TransformWithMatrix(const MATRIX *m, double x, double y, double z, double *ox, double *oy,
                         double *oz);
