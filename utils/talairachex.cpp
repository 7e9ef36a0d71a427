/*
 * Builds 4x4 matrices between voxel indices, scanner RAS and a surface frame that keeps a volume's
 * size but replaces its orientation and centre with fixed ones, and converts registrations between
 * the native, register and FSL conventions. The four converters share one pattern: build the voxel
 * matrices of the target and the movable volume, multiply a chain that passes through voxel
 * indices on both sides, and free the factors they made. In a chain the rightmost matrix acts
 * first. Returned matrices belong to the caller.
 */
#include "talairachex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"

namespace {

// An inverse that the conversion cannot do without.
MATRIX *inverseOrExit(const MATRIX *m, const char *who) {
  MATRIX *inv = MatrixInverse(m, nullptr);
  if (!inv)
    ErrorExit(ERROR_BAD_ARGUMENT, "%s: matrix cannot be inverted", who);
  return inv;
}

// Product of a chain of matrices, left to right; the factors are not freed.
MATRIX *chain(std::initializer_list<const MATRIX *> factors) {
  MATRIX *acc = nullptr;
  for (const MATRIX *f : factors) {
    // The first factor is copied, so the result is never one of the inputs and callers can free
    // every factor afterwards. An empty list returns null.
    if (!acc) {
      acc = MatrixCopy(f, nullptr);
      continue;
    }
    MATRIX *next = MatrixMultiply(acc, f, nullptr);
    MatrixFree(&acc);
    acc = next;
  }
  return acc;
}

// Scaled-voxel matrix S of a volume, or its inverse; with flip the column
// index is mirrored first (i -> W - 1 - i).
MATRIX *fslScaledVoxel(const MRI *v, bool inverse, bool flip) {
  MATRIX *s = MatrixIdentity(4, nullptr);
  const float sz[3] = {v->xsize, v->ysize, v->zsize};
  for (int i = 0; i < 3; i++)
    s->rptr[i + 1][i + 1] = inverse ? 1.0f / sz[i] : sz[i];
  if (flip) {
    // Mirrors the axis within the volume. With width 256 and voxel size 2 the forward offset is
    // 510, so column 0 maps to 510 and column 255 to 0; the inverse computes 255 - 510 / 2 = 0 and
    // recovers the column.
    s->rptr[1][1] = -s->rptr[1][1];
    s->rptr[1][4] = inverse ? static_cast<float>(v->width - 1)
                            : static_cast<float>((v->width - 1) * static_cast<double>(v->xsize));
  }
  return s;
}

// The FSLOUTPUTTYPE rule shared by both FSL conversions: which of the two
// volumes get their column axis mirrored. Ends the process when the
// variable is unset.
void fslFlips(const MRI *targ, const MRI *mov, const char *exitLine, const char *detLabel,
              bool *flipMov, bool *flipTarg) {
  *flipMov = *flipTarg = false;
  const char *type = std::getenv("FSLOUTPUTTYPE");
  if (!type) {
    std::printf("%s", exitLine);
    std::printf("       but FSLOUTPUTTYPE variable is not set.\n");
    std::fflush(stdout);
    std::exit(1);
  }
  std::printf("FSLOUTPUTTYPE %s \n", type);
  // strcmp gives zero on a match, so this returns, with both flags still false, only when the type
  // is none of the three names.
  if (std::strcmp(type, "NIFTI") && std::strcmp(type, "NIFTI_PAIR") &&
      std::strcmp(type, "NIFTI_GZ"))
    return;
  MATRIX *tmov = MRIxfmCRS2XYZ(mov, 0);
  MATRIX *ttarg = MRIxfmCRS2XYZ(targ, 0);
  // The sign of each determinant is judged separately, so one volume, both or neither may be
  // flipped.
  const float dmov = MatrixDeterminant(tmov);
  const float dtarg = MatrixDeterminant(ttarg);
  MatrixFree(&tmov);
  MatrixFree(&ttarg);
  std::printf("%s: mov det = %g, ref det = %g\n", detLabel, dmov, dtarg);
  if (dmov > 0) {
    std::printf("INFO: FSL2Kortiq: Mov volume is NIFTI with positive det,\n");
    std::printf("      applying LR flip to registration matrix.\n");
    *flipMov = true;
  }
  if (dtarg > 0) {
    std::printf("INFO: FSL2Kortiq: Ref volume is NIFTI with positive det,\n");
    std::printf("      applying LR flip to registration matrix.\n");
    *flipTarg = true;
  }
}

} // namespace

// The result depends only on the dimensions and voxel sizes of mri. Columns run towards -R, rows
// towards -S and slices towards +A about a zero centre; a temporary header carries these values so
// that mri itself stays unchanged.
MATRIX *MRIxfmCRS2XYZvwreg(const MRI *mri) {
  MRI *tmp = MRIallocHeader(mri->width, mri->height, mri->depth, mri->type, 1);
  tmp->xsize = mri->xsize;
  tmp->ysize = mri->ysize;
  tmp->zsize = mri->zsize;
  tmp->x_r = -1;
  tmp->x_a = 0;
  tmp->x_s = 0;
  tmp->y_r = 0;
  tmp->y_a = 0;
  tmp->y_s = -1;
  tmp->z_r = 0;
  tmp->z_a = 1;
  tmp->z_s = 0;
  tmp->c_r = tmp->c_a = tmp->c_s = 0;
  MATRIX *k = MRIxfmCRS2XYZ(tmp, 0);
  MRIfree(&tmp);
  return k;
}

MATRIX *RASFromSurfaceRAS_(const MRI *mri, MATRIX *m) {
  MATRIX *k = MRIxfmCRS2XYZvwreg(mri);
  MATRIX *t = MRIxfmCRS2XYZ(mri, 0);
  // The inverse goes into m when the caller supplies one, and the product then overwrites it:
  // surface RAS to voxel by the inverse of k, voxel to scanner RAS by t.
  MATRIX *kinv = MatrixInverse(k, m);
  if (!kinv)
    ErrorExit(ERROR_BAD_ARGUMENT, "RASFromSurfaceRAS_: matrix cannot be inverted");
  MatrixMultiply(t, kinv, kinv);
  MatrixFree(&k);
  MatrixFree(&t);
  return kinv;
}

// Builds the voxel-to-RAS caches of a volume when either is missing.
static void ensureCaches(MRI *mri) {
  if (!mri->i_to_r || !mri->r_to_i)
    MRIreInitCache(mri);
}

MATRIX *surfaceRASFromVoxel_(MRI *mri) {
  ensureCaches(mri);
  MATRIX *k = MRIxfmCRS2XYZvwreg(mri);
  if (Gdiag_no > 0 && (Gdiag & DIAG_VERBOSE)) {
    std::printf("surfaceRASFromVoxel_() vox2ras --------------------\n");
    MatrixPrint(stdout, k);
  }
  return k;
}

int MRIvoxelToSurfRAS(MRI *mri, double c, double r, double s, double *x, double *y, double *z) {
  // The matrix is built and freed on each call; a loop over many voxels can hold the one from
  // surfaceRASFromVoxel_ instead.
  MATRIX *k = surfaceRASFromVoxel_(mri);
  MatrixBuffer bin, bout;
  VECTOR *in = MatrixAlloc2(4, 1, MATRIX_TYPE_REAL, &bin);
  VECTOR *out = MatrixAlloc2(4, 1, MATRIX_TYPE_REAL, &bout);
  in->rptr[1][1] = static_cast<float>(c);
  in->rptr[2][1] = static_cast<float>(r);
  in->rptr[3][1] = static_cast<float>(s);
  in->rptr[4][1] = 1;
  MatrixMultiply(k, in, out);
  *x = out->rptr[1][1];
  *y = out->rptr[2][1];
  *z = out->rptr[3][1];
  MatrixFree(&in);
  MatrixFree(&out);
  MatrixFree(&k);
  return 0;
}

int MRIscannerRASToVoxel(MRI *mri, double x, double y, double z, double *c, double *r, double *s) {
  // The vectors are kept between calls and shared by all callers, so only one thread at a time may
  // be in here. The homogeneous 1 is set once because later calls rewrite only the first three
  // elements. Results are fractional and not limited to the volume.
  static VECTOR *vin = nullptr, *vout = nullptr;
  if (!vin) {
    vin = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
    vout = MatrixAlloc(4, 1, MATRIX_TYPE_REAL);
    vin->rptr[4][1] = 1;
  }
  ensureCaches(mri);
  vin->rptr[1][1] = static_cast<float>(x);
  vin->rptr[2][1] = static_cast<float>(y);
  vin->rptr[3][1] = static_cast<float>(z);
  MatrixMultiply(mri->r_to_i, vin, vout);
  *c = vout->rptr[1][1];
  *r = vout->rptr[2][1];
  *s = vout->rptr[3][1];
  return 0;
}

MATRIX *MRIvwReg2Native(MRI *targ, MRI *mov, MATRIX *R) {
  MATRIX *tmov = MRIxfmCRS2XYZ(mov, 0);
  MATRIX *kmov = MRIxfmCRS2XYZvwreg(mov);
  MATRIX *ttarg = MRIxfmCRS2XYZ(targ, 0);
  MATRIX *ktarg = MRIxfmCRS2XYZvwreg(targ);
  MATRIX *kmovInv = inverseOrExit(kmov, "MRIvwReg2Native");
  MATRIX *ttargInv = inverseOrExit(ttarg, "MRIvwReg2Native");
  MATRIX *id = R ? nullptr : MatrixIdentity(4, nullptr);
  // Read from the right: target RAS to target voxel, to the target's surface frame, through R to
  // the movable frame, to movable voxel, to movable RAS. Inverting the product gives movable RAS
  // to target RAS. A null R stands for identity; a given R stays the caller's.
  MATRIX *p = chain({tmov, kmovInv, R ? R : id, ktarg, ttargInv});
  MATRIX *n = inverseOrExit(p, "MRIvwReg2Native");
  for (MATRIX **m : {&tmov, &kmov, &ttarg, &ktarg, &kmovInv, &ttargInv, &p})
    MatrixFree(m);
  if (id)
    MatrixFree(&id);
  return n;
}

MATRIX *MRIvwRegMtx(MRI *targ, MRI *mov, MATRIX *N) {
  MATRIX *tmov = MRIxfmCRS2XYZ(mov, 0);
  MATRIX *kmov = MRIxfmCRS2XYZvwreg(mov);
  MATRIX *ttarg = MRIxfmCRS2XYZ(targ, 0);
  MATRIX *ktarg = MRIxfmCRS2XYZvwreg(targ);
  MATRIX *tmovInv = inverseOrExit(tmov, "MRIvwRegMtx");
  MATRIX *ktargInv = inverseOrExit(ktarg, "MRIvwRegMtx");
  MATRIX *nInv = N ? inverseOrExit(N, "MRIvwRegMtx") : MatrixIdentity(4, nullptr);
  // This is the chain of MRIvwReg2Native solved for R, so each undoes the other up to rounding. A
  // null N means the two volumes already share RAS space.
  MATRIX *r = chain({kmov, tmovInv, nInv, ttarg, ktargInv});
  for (MATRIX **m : {&tmov, &kmov, &ttarg, &ktarg, &tmovInv, &ktargInv, &nInv})
    MatrixFree(m);
  return r;
}

MATRIX *MRIfsl2VwReg(MRI *targ, MRI *mov, MATRIX *F) {
  bool flipMov, flipTarg;
  fslFlips(targ, mov, "ERROR: trying to convert FSL registration matrix to Kortiq,\n", "fsl2VwReg",
           &flipMov, &flipTarg);
  MATRIX *smovInv = fslScaledVoxel(mov, true, flipMov);
  MATRIX *starg = fslScaledVoxel(targ, false, flipTarg);
  MATRIX *kmov = MRIxfmCRS2XYZvwreg(mov);
  MATRIX *ktarg = MRIxfmCRS2XYZvwreg(targ);
  MATRIX *ktargInv = inverseOrExit(ktarg, "MRIfsl2VwReg");
  MATRIX *fInv = inverseOrExit(F, "MRIfsl2VwReg");
  // F maps movable to target scaled voxels, so its inverse is needed to run from the target's
  // frame to the movable one. The mirrored columns are already inside smovInv and starg.
  MATRIX *r = chain({kmov, smovInv, fInv, starg, ktargInv});
  for (MATRIX **m : {&smovInv, &starg, &kmov, &ktarg, &ktargInv, &fInv})
    MatrixFree(m);
  return r;
}

MATRIX *MRIvwreg2FSL(MRI *targ, MRI *mov, MATRIX *R) {
  bool flipMov, flipTarg;
  fslFlips(targ, mov, "ERROR: trying to convert Kortiq registration matrix to FSL,\n", "vwreg2FSL",
           &flipMov, &flipTarg);
  MATRIX *smov = fslScaledVoxel(mov, false, flipMov);
  MATRIX *starg = fslScaledVoxel(targ, false, flipTarg);
  MATRIX *stargInv = inverseOrExit(starg, "MRIvwreg2FSL");
  MATRIX *kmov = MRIxfmCRS2XYZvwreg(mov);
  MATRIX *ktarg = MRIxfmCRS2XYZvwreg(targ);
  MATRIX *kmovInv = inverseOrExit(kmov, "MRIvwreg2FSL");
  // The product runs from target to movable scaled voxels and is inverted below to get the FSL
  // direction. There is no identity fallback here for a null R.
  MATRIX *p = chain({smov, kmovInv, R, ktarg, stargInv});
  MATRIX *f = inverseOrExit(p, "MRIvwreg2FSL");
  for (MATRIX **m : {&smov, &starg, &stargInv, &kmov, &ktarg, &kmovInv, &p})
    MatrixFree(m);
  return f;
}

// Inputs are narrowed to float before the sum, so the arithmetic is single precision although the
// interface is double. Row 4 of m is not used, which makes this right only for affine matrices.
void TransformWithMatrix(const MATRIX *m, double x, double y, double z, double *ox, double *oy,
                         double *oz) {
  const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
  float out[3];
  for (int i = 0; i < 3; i++) {
    const float *row = m->rptr[i + 1];
    out[i] = ((row[1] * fx + row[2] * fy) + row[3] * fz) + row[4];
  }
  *ox = out[0];
  *oy = out[1];
  *oz = out[2];
}
