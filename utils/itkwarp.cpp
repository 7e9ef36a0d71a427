/*
 * Writes the first three frames of a float volume as a single-file NIfTI-1 vector image. The
 * volume is checked and the header is filled from its geometry before anything is opened. Header,
 * padding and voxel rows then go through znzlib to a temporary output, which takes the final name
 * only after a clean close. Failures return an error code, but a dimension above the format's
 * limit ends the process.
 */
#include "itkwarp.h"

#ifndef HAVE_ZLIB
#define HAVE_ZLIB 1
#endif
#include <nifti/znzlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag.h"
#include "fio.h"
#include "log.h"
#include "matrix.h"
#include "niftiio.h"
#include "utils.h"

namespace {

// The largest dimension a NIfTI-1 header (16-bit fields) holds.
const int kMaxDim = 32767;
const int kVectorIntent = 1007;
const int kFloat32 = 16;
const int kVoxOffset = 352;

void checkDim(const char *what, int value) {
  if (value > kMaxDim) {
    std::printf("NIFTI FORMAT ERROR: %s %d in volume exceeds %d\n", what, value, kMaxDim);
    std::exit(1);
  }
}

int failed(const char *fmt, const char *fname) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, fmt, fname);
  return ERROR_BAD_FILE_DATA;
}

} // namespace

int itkMorphWrite(MRI *mri, const char *fname) {
  if (!mri || !fname || !*fname) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "itkMorphWrite(): no volume or file name");
    return ERROR_BAD_ARGUMENT;
  }
  // The index is valid because an empty name was refused above. The last letter alone decides:
  // "warp.nii.gz" is compressed, "warp.nii" is not.
  const bool gz = fname[std::strlen(fname) - 1] == 'z';
  if (Gdiag_no > 0)
    std::printf("itkMorphWrite: use_compression = %d\n", gz ? 1 : 0);
  // These checks must precede the casts to short below, where a width of 40000 would wrap to
  // -25536.
  checkDim("ncols", mri->width);
  checkDim("nrows", mri->height);
  checkDim("nslices", mri->depth);
  if (mri->nframes > kMaxDim) {
    std::printf("NIFTI FORMAT ERROR:  nframes %d in volume exceeds %d\n", mri->nframes, kMaxDim);
    std::exit(1);
  }
  if (mri->type != MRI_FLOAT) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "itkMorphWrite(): unknown data type %d", mri->type);
    return ERROR_BAD_ARGUMENT;
  }
  if (!mri->rows || mri->nframes < 3) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "itkMorphWrite(): %s needs three frames of voxels", fname);
    return ERROR_BAD_ARGUMENT;
  }

  nifti_1_header hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.sizeof_hdr = 348;
  hdr.regular = 'r';
  // Five dimensions: x, y, z, a single time point, and the three vector components in dim[5].
  const short dims[8] = {5, static_cast<short>(mri->width), static_cast<short>(mri->height),
                         static_cast<short>(mri->depth), 1, 3, 1, 1};
  std::memcpy(hdr.dim, dims, sizeof dims);
  hdr.intent_code = kVectorIntent;
  hdr.datatype = kFloat32;
  hdr.bitpix = 32;
  hdr.pixdim[1] = mri->xsize;
  hdr.pixdim[2] = mri->ysize;
  hdr.pixdim[3] = mri->zsize;
  hdr.vox_offset = kVoxOffset;
  hdr.xyzt_units = NIFTI_UNITS_MM;
  std::snprintf(hdr.descrip, sizeof hdr.descrip, "Kortiq %s", __DATE__);
  const int q = mriToNiftiQform(mri, &hdr);
  if (q != 0)
    return q;
  hdr.qform_code = NIFTI_XFORM_ALIGNED_ANAT;
  MATRIX *m = MRIxfmCRS2XYZ(mri, 0);
  if (!m) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "itkMorphWrite(): no voxel-to-RAS matrix for %s", fname);
    return ERROR_BAD_ARGUMENT;
  }
  // MATRIX counts from 1 and the header from 0, so srow_x[3], the x translation, comes from
  // rptr[1][4].
  for (int c = 0; c < 4; c++) {
    hdr.srow_x[c] = m->rptr[1][c + 1];
    hdr.srow_y[c] = m->rptr[2][c + 1];
    hdr.srow_z[c] = m->rptr[3][c + 1];
  }
  MatrixFree(&m);
  hdr.sform_code = NIFTI_XFORM_SCANNER_ANAT;
  std::memcpy(hdr.magic, "n+1", 4);

  // Written beside the final name and renamed over it once complete.
  FioOutput out(fname);
  znzFile fp = out.ok() ? znzopen(out.name(), "wb", gz ? 1 : 0) : nullptr;
  if (znz_isnull(fp))
    return failed("itkMorphWrite(): error opening file %s", fname);
  // 352 - 348 leaves four zero bytes, which tell a NIfTI reader that no header extension follows.
  const char pad[kVoxOffset - 348] = {0};
  if (znzwrite(&hdr, 1, sizeof hdr, fp) != sizeof hdr || znzwrite(pad, 1, sizeof pad, fp) != sizeof pad) {
    Xznzclose(&fp);
    return failed("itkMorphWrite(): error writing header to %s", fname);
  }
  const size_t rowBytes = static_cast<size_t>(mri->width) * 4;
  // x runs fastest and the component slowest, as dim demands. Frames lie one after another in
  // rows: with depth 10, slice 2 of frame 1 is rows[12].
  for (int f = 0; f < 3; f++)
    for (int s = 0; s < mri->depth; s++) {
      for (int r = 0; r < mri->height; r++)
        if (znzwrite(mri->rows[s + int64_t(f) * mri->depth][r], 1, rowBytes, fp) != rowBytes) {
          Xznzclose(&fp);
          return failed("itkMorphWrite(): error writing data to %s", fname);
        }
      exec_progress_callback(s, mri->depth, f, 3);
    }
  // Closing can still flush data, so its result counts. The || keeps a failed close from being
  // committed.
  if (Xznzclose(&fp) != 0 || out.commit() != 0)
    return failed("itkMorphWrite(): error writing data to %s", fname);
  return 0;
}
