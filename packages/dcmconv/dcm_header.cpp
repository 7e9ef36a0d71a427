// NIfTI-1 header from the DICOM record: see dcm_header.h.
#include "dcm_header.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
void printRows44(const mat44 &m) {
  for (int i = 0; i < 4; i++)
    printf("\t%f %f %f %f\n", m.m[i][0], m.m[i][1], m.m[i][2], m.m[i][3]);
}

// Negates rows 0 and 1: DICOM LPS to NIfTI RAS.
void lpsToRas(mat44 &Q) {
  // All four columns are negated, the offset in column 3 included, so axes and origin change
  // together. A second call would undo the first.
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 4; j++)
      Q.m[i][j] = -Q.m[i][j];
}

// Picks the NIfTI datatype; 0 when the combination is not supported.
int niftiDatatype(const TDICOMdata &d) {
  switch (d.bitsAllocated) {
  case 8:
    if (d.samplesPerPixel == 3)
      return DT_RGB24;
    if (d.samplesPerPixel == 1)
      return DT_UINT8;
    return 0;
  case 12:
    return d.samplesPerPixel == 1 ? DT_INT16 : 0;
  case 16:
    if (d.samplesPerPixel != 1)
      return 0;
    if (d.isSigned)
      return DT_INT16;
    // Unsigned samples of at most 15 stored bits peak at 32767 and so fit a signed short. With 16
    // stored bits, or a count outside 1..15 such as 0, the type stays unsigned.
    if (d.bitsStored >= 1 && d.bitsStored <= 15)
      return DT_INT16;
    return DT_UINT16;
  case 32:
    return d.isFloat ? DT_FLOAT32 : DT_INT32;
  case 64:
    return d.isFloat ? DT_FLOAT64 : 0;
  default:
    return 0;
  }
}
} // namespace

// Fills a cleared header from one record, and returns 1 for an unsupported pixel type or a size
// that is too large. On that failure the header has already been zeroed. Matrix, codes and
// description are refined by headerDcmConv2, either from here or in a later call that has the real
// last file.
int headerDcmConv(TDICOMdata d, nifti_1_header *h, bool computeSForm) {
  memset(h, 0, sizeof(*h));
  int dt = niftiDatatype(d);
  if (dt == 0) {
    printf("Unsupported DICOM bit-depth %d with %d samples per pixel\n", d.bitsAllocated,
           d.samplesPerPixel);
    return 1;
  }
  // This must come before the casts to short below, which would turn 40000 into a negative
  // dimension.
  for (int i = 1; i <= 4; i++)
    if (d.xyzDim[i] > 32767) {
      // NIfTI-1 dimensions are 16-bit signed: larger sizes cannot be described.
      printf("Unsupported DICOM dimensions %d x %d x %d x %d\n", d.xyzDim[1], d.xyzDim[2],
             d.xyzDim[3], d.xyzDim[4]);
      return 1;
    }
  h->datatype = (short)dt;
  // 12-bit samples are described as 16-bit, matching the DT_INT16 chosen above. RGB gives 3 * 8 =
  // 24.
  h->bitpix = (short)(d.samplesPerPixel * (d.bitsAllocated == 12 ? 16 : d.bitsAllocated));
  h->sizeof_hdr = 348;
  h->dim[0] = (d.xyzDim[4] > 1) ? 4 : 3;
  for (int i = 1; i <= 4; i++)
    h->dim[i] = (short)d.xyzDim[i];
  for (int i = 5; i <= 7; i++)
    h->dim[i] = 1;
  h->pixdim[0] = 1;
  for (int i = 1; i <= 3; i++)
    h->pixdim[i] = d.xyzMM[i];
  // TR is divided by 1000 to agree with NIFTI_UNITS_SEC below: 2000 becomes 2.0.
  h->pixdim[4] = d.TR / 1000.0f;
  h->vox_offset = (float)d.imageStart;
  h->scl_slope = d.intensityScale;
  h->scl_inter = d.intensityIntercept;
  h->slice_code = (char)d.CSA.sliceOrder;
  h->xyzt_units = NIFTI_UNITS_MM | NIFTI_UNITS_SEC;
  h->regular = 'r';
  memcpy(h->magic, "n+1", 4);
  // A provisional matrix: the first voxel axis runs along -x, the third along +y and the second
  // along -z, with offsets of half the dimensions (256 columns give srow_x[3] = 128). Both form
  // codes are still 0 from the memset. setQSForm overwrites these rows when the real matrix is
  // computed.
  h->srow_x[0] = -1;
  h->srow_x[3] = d.xyzDim[1] * 0.5f;
  h->srow_y[2] = 1;
  h->srow_y[3] = -(d.xyzDim[3] * 0.5f);
  h->srow_z[1] = -1;
  h->srow_z[3] = d.xyzDim[2] * 0.5f;
  // The same record serves as first and last, so the last file's position cannot show the slice
  // direction. verify_slice_dir then has to rely on the other positions in the record, or on the
  // cross product. The returned direction is dropped here.
  if (computeSForm)
    headerDcmConv2(d, d, h, 0);
  return 0;
}

// Adds the text fields and the phase axis to a header that already has its dimensions and pixdim,
// then computes the spatial matrix. Returns the slice direction from headerDcmConvSForm, not an
// error code.
int headerDcmConv2(TDICOMdata first, TDICOMdata last, nifti_1_header *h, int verbose) {
  // A slice order already in the header wins, then the first file's, then the last file's.
  if (h->slice_code == 0) {
    h->slice_code = (char)first.CSA.sliceOrder;
    if (h->slice_code == 0)
      h->slice_code = (char)last.CSA.sliceOrder;
  }
  char txt[1024];
  int n;
  if (first.modality == kMODALITY_MR)
    n = snprintf(txt, sizeof(txt), "TE=%.2g;Time=%.3f", first.TE, first.acquisitionTime);
  else
    n = snprintf(txt, sizeof(txt), "Time=%.3f", first.acquisitionTime);
  // snprintf returns the length it wanted to write, which can exceed the buffer. Testing n first
  // keeps txt + n inside it and the remaining size from wrapping around. A negative phase
  // direction adds nothing to the text.
  if (first.CSA.phaseEncodingDirectionPositive >= 0 && n < (int)sizeof(txt))
    n += snprintf(txt + n, sizeof(txt) - (size_t)n, ";phase=%d",
                  first.CSA.phaseEncodingDirectionPositive);
  // dim_info packs three two-bit axis numbers, frequency lowest, then phase, then slice. 0x36 is
  // 11 01 10: frequency 2, phase 1, slice 3. 0x39 is 11 10 01, with frequency and phase exchanged.
  // Any other letter leaves the field as it was.
  if (first.phaseEncodingRC == 'R')
    h->dim_info = (char)0x36;
  if (first.phaseEncodingRC == 'C')
    h->dim_info = (char)0x39;
  if (first.CSA.multiBandFactor > 1 && n < (int)sizeof(txt))
    snprintf(txt + n, sizeof(txt) - (size_t)n, ";mb=%d", first.CSA.multiBandFactor);
  memcpy(h->descrip, txt, 79);
  h->descrip[79] = 0;
  if (first.imageComments[0]) {
    strncpy(h->aux_file, first.imageComments, 23);
    h->aux_file[23] = 0;
  }
  return headerDcmConvSForm(first, last, h, verbose);
}

// Both records are copies, so the orientation substituted below reaches the matrix code without
// altering the caller's data. The result is 0 when no direction was determined, otherwise the
// signed value set by set_nii_header_x.
int headerDcmConvSForm(TDICOMdata first, TDICOMdata last, nifti_1_header *h, int verbose) {
  int sliceDir = 0;
  if (h->dim[3] > 1) {
    h->sform_code = 0;
    h->qform_code = 0;
    bool allZero = true;
    // orient is indexed from 1: 1..3 is the row direction, 4..6 the column direction. A NaN counts
    // as present, so it is not replaced here; if it reaches the matrix, noNaN catches it.
    for (int i = 1; i <= 6; i++)
      if (first.orient[i] != 0.0f || std::isnan(first.orient[i]))
        allZero = false;
    if (allZero) {
      // Substitutes rows along x and columns along y, so a multi-slice image still gets a usable
      // matrix.
      first.orient[1] = 1;
      first.orient[5] = 1;
      bool quiet = first.isDerived || (first.bitsAllocated == 8 && first.samplesPerPixel == 3 &&
                                       first.manufacturer == kMANUFACTURER_SIEMENS);
      if (quiet)
        printf("Unable to determine spatial orientation: 0020,0037 missing (probably not a "
               "problem: derived image)\n");
      else
        printf("Unable to determine spatial orientation: 0020,0037 missing (Type 1 attribute: "
               "not a valid DICOM) Series %ld\n",
               (long)first.seriesNumber);
    }
  }
  mat44 Q44 = set_nii_header_x(first, last, h, &sliceDir, verbose);
  setQSForm(h, Q44, verbose != 0);
  return sliceDir;
}

// Builds the voxel-to-RAS matrix along one of three paths: Segami, Siemens mosaic, or ordinary
// slices. sliceDir stays 0 for Segami and for a mosaic that needs no flip.
mat44 set_nii_header_x(TDICOMdata first, TDICOMdata last, nifti_1_header *h, int *sliceDir,
                       int verbose) {
  *sliceDir = 0;
  mat44 Q44 = nifti_dicom2mat(first.orient, first.patientPosition, first.xyzMM);
  if (first.isSegami) {
    // Already RAS: a centred grid with flipped in-plane axes.
    memset(&Q44, 0, sizeof(Q44));
    // These values are already RAS, so this path returns without lpsToRas; applying it would
    // mirror x and y.
    Q44.m[0][0] = -h->pixdim[1];
    Q44.m[1][1] = -h->pixdim[2];
    Q44.m[2][2] = h->pixdim[3];
    Q44.m[3][3] = 1;
    float cx = (h->dim[1] + 1) * 0.5f, cy = (h->dim[2] + 1) * 0.5f, cz = (h->dim[3] + 1) * 0.5f;
    Q44.m[0][3] = h->pixdim[1] * cx;
    Q44.m[1][3] = h->pixdim[2] * cy;
    Q44.m[2][3] = -h->pixdim[3] * cz;
    if (verbose) {
      printf("Warning: ");
      printf("Segami coordinates defy DICOM convention, please check orientation\n");
    }
    return Q44;
  }
  if (first.manufacturer == kMANUFACTURER_SIEMENS && first.CSA.mosaicSlices > 1) {
    // A mosaic's position names the corner of the whole tile: move it to the
    // first sub-image.
    if (dcmMatrixDebug()) {
      printf("set_nii_header_x() (mosaic) row direction cosine: %f %f %f\n", first.orient[1],
             first.orient[2], first.orient[3]);
      printf("set_nii_header_x() (mosaic) col direction cosine: %f %f %f\n", first.orient[4],
             first.orient[5], first.orient[6]);
    }
    // The mosaic grid is square, with its side rounded up: 36 slices give 6 x 6, 40 give 7 x 7.
    // For a 384-pixel-wide mosaic of 36 slices each tile is 64 wide, so the origin moves by (384 -
    // 64) / 2 = 160 columns.
    double n = ceil(sqrt((double)first.CSA.mosaicSlices));
    double fx = (first.xyzDim[1] - first.xyzDim[1] / n) * 0.5;
    double fy = (first.xyzDim[2] - first.xyzDim[2] / n) * 0.5;
    for (int i = 0; i < 3; i++)
      Q44.m[i][3] = (float)(Q44.m[i][3] + Q44.m[i][0] * fx + Q44.m[i][1] * fy);
    if (dcmMatrixDebug())
      printf("set_nii_header_x() (mosaic) Q44.m[][3] re-calculated\n");
    lpsToRas(Q44);
    if (dcmMatrixDebug()) {
      printf("set_nii_header_x() (MATRIX_DEBUG) (mosaic) Q44 LPS => nifti RAS ...\n");
      printRows44(Q44);
    }
    mat33 Q;
    for (int i = 0; i < 3; i++) {
      Q.m[i][0] = first.orient[1 + i];
      Q.m[i][1] = first.orient[4 + i];
      Q.m[i][2] = first.CSA.sliceNormV[1 + i];
    }
    if (dcmMatrixDebug()) {
      printf("set_nii_header_x() (MATRIX_DEBUG) (mosaic) mat33 Q (slice direction is "
             "CSA.sliceNormV[]) ...\n");
      for (int i = 0; i < 3; i++)
        printf("\t%f %f %f\n", Q.m[i][0], Q.m[i][1], Q.m[i][2]);
    }
    // A negative determinant means the CSA slice normal points against the cross product of the
    // row and column directions. Only the slice column is negated; the offset stays, so the first
    // slice keeps its place.
    if (nifti_mat33_determ(Q) < 0) {
      *sliceDir = kSliceOrientMosaicNegativeDeterminant;
      for (int i = 0; i < 4; i++)
        Q44.m[i][2] = -Q44.m[i][2];
      if (dcmMatrixDebug()) {
        printf("set_nii_header_x() (MATRIX_DEBUG) (mosaic) det(mat33 Q) < 0, set sliceDir = "
               "kSliceOrientMosaicNegativeDeterminant, flip slice direction:\n");
        printRows44(Q44);
      }
    }
    return Q44;
  }
  *sliceDir = verify_slice_dir(first, last, h, &Q44, verbose);
  if (dcmMatrixDebug()) {
    printf("set_nii_header_x() Q44 after verify_slice_dir() ...\n");
    printRows44(Q44);
  }
  // The conversion has to follow verify_slice_dir, which compares the matrix with patient
  // positions that are still in DICOM coordinates.
  lpsToRas(Q44);
  if (dcmMatrixDebug()) {
    printf("set_nii_header_x() (MATRIX_DEBUG) Q44 LPS => nifti RAS ...\n");
    printRows44(Q44);
  }
  return Q44;
}

// Decides whether the matrix steps through the slices the way the files do, and negates its slice
// column if not. Returns the patient axis closest to the slice direction (1 x, 2 y, 3 z), negative
// after a flip, or 0 for a single slice. Voxel data is not touched here.
int verify_slice_dir(TDICOMdata first, TDICOMdata last, nifti_1_header *h, mat44 *R, int verbose) {
  if (h->dim[3] < 2)
    return 0;
  if (dcmMatrixDebug()) {
    printf("verify_slice_dir() input mat44:\n");
    printRows44(*R);
  }
  // The comparison uses the axis with the largest slice component, where positions differ most
  // from slice to slice. Ties go to z, then y.
  float ax = fabsf(R->m[0][2]), ay = fabsf(R->m[1][2]), az = fabsf(R->m[2][2]);
  int iSL = 1;
  if (az >= ax && az >= ay)
    iSL = 3;
  else if (ay >= ax)
    iSL = 2;
  float first0 = first.patientPosition[iSL];
  float pos = NAN;
  const char *source = nullptr;
  // Sources are tried in order. The first two must differ from the first slice's position, since
  // an equal one says nothing about direction; the last two need only be a number.
  if (!std::isnan(last.patientPosition[iSL]) && !isSameFloat(last.patientPosition[iSL], first0)) {
    pos = last.patientPosition[iSL];
    source = "lastFile";
  } else if (!std::isnan(first.patientPositionLast[iSL]) &&
             !isSameFloat(first.patientPositionLast[iSL], first0)) {
    pos = first.patientPositionLast[iSL];
    source = "last (4d)";
  } else if (!std::isnan(first.stackOffcentre[iSL])) {
    pos = first.stackOffcentre[iSL];
    source = "stackOffcentre";
  } else if (!std::isnan(first.lastScanLoc)) {
    pos = first.lastScanLoc;
    source = "lastScanLoc";
  }
  bool flip;
  if (source) {
    if (dcmMatrixDebug())
      printf("position determined using %s %f\n", source, pos);
    vec4 x = setVec4(0, 0, (float)(h->dim[3] - 1));
    vec4 p1 = nifti_vect44mat44_mul(x, *R);
    float pos1 = p1.v[iSL - 1];
    float origin = R->m[iSL - 1][3];
    // Flips when the known position and the matrix's last slice lie on opposite sides of the
    // origin. With origin -50, 31 slices, a step of -3 and a known position of 40, the matrix ends
    // at -140, so it flips; the step +3 then ends at 40.
    flip = (pos > origin) != (pos1 > origin);
    if (dcmMatrixDebug()) {
      printf("verify_slice_dir() pos=%f, R->m[%d][3]=%f, pos1=%f\n", pos, iSL - 1, origin, pos1);
      printf("verify_slice_dir() flip = (pos > R->m[%d][3]) != (pos1 > R->m[%d][3]), flip = %s\n",
             iSL - 1, iSL - 1, flip ? "true" : "false");
    }
  } else {
    vec3 readV = setVec3(first.orient[1], first.orient[2], first.orient[3]);
    vec3 phaseV = setVec3(first.orient[4], first.orient[5], first.orient[6]);
    vec3 sliceV = crossProduct(readV, phaseV);
    // With no usable position, the sign of the summed cross product decides. This is only a guess,
    // hence the warning, which is printed even when verbose is off.
    flip = (sliceV.v[0] + sliceV.v[1] + sliceV.v[2]) < 0;
    if (dcmMatrixDebug()) {
      printf("verify_slice_dir() readV  = %f (Vcx) %f (Vcy) %f (Vcz)\n", readV.v[0], readV.v[1],
             readV.v[2]);
      printf("verify_slice_dir() phaseV = %f (Vrx) %f (Vry) %f (Vrz)\n", phaseV.v[0], phaseV.v[1],
             phaseV.v[2]);
      printf("verify_slice_dir() sliceV = %f (Vsx) %f (Vsy) %f (Vsz)\n", sliceV.v[0], sliceV.v[1],
             sliceV.v[2]);
      printf("verify_slice_dir() flip = ((sliceV.v[0] + sliceV.v[1] + sliceV.v[2]) < 0), flip = "
             "%s\n",
             flip ? "true" : "false");
    }
    int times = verbose ? 2 : 1;
    for (int t = 0; t < times; t++) {
      printf("Warning: ");
      if (first.isDerived)
        printf("Unable to determine slice direction: please check whether slices are flipped "
               "(derived image)\n");
      else
        printf("Unable to determine slice direction: please check whether slices are flipped\n");
    }
  }
  if (flip) {
    for (int i = 0; i < 4; i++)
      R->m[i][2] = -R->m[i][2];
    if (dcmMatrixDebug()) {
      printf("verify_slice_dir() (MATRIX_DEBUG) flipped slice direction:\n");
      printRows44(*R);
      printf("verify_slice_dir() sliceDir flipped: iSL = %d\n", iSL);
    }
    return -iSL;
  }
  return iSL;
}

// A single NaN discards the whole matrix for a fixed diagonal one. isBogus is only ever set to
// true, so the caller must initialise it. verbose controls just the message.
mat44 noNaN(mat44 Q44, bool verbose, bool *isBogus) {
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      if (std::isnan(Q44.m[i][j])) {
        *isBogus = true;
        if (verbose) {
          printf("Warning: ");
          printf("Bogus spatial matrix (perhaps non-spatial image): inspect spatial orientation\n");
        }
        mat44 d;
        memset(&d, 0, sizeof(d));
        d.m[0][0] = 1;
        d.m[1][1] = -1;
        d.m[2][2] = 1;
        d.m[3][3] = 1;
        return d;
      }
  return Q44;
}

void setQSForm(nifti_1_header *h, mat44 Q44, bool verbose) {
  if (dcmMatrixDebug()) {
    printf("setQSForm() input Q44 = \n");
    printRows44(Q44);
  }
  bool isBogus = false;
  Q44 = noNaN(Q44, verbose, &isBogus);
  // session_error is sticky: once a header has had a bogus matrix, later calls on it also get
  // unknown codes, even with a good matrix, until the header is cleared. The rows and quaternion
  // are still written in that case.
  if (h->session_error == 1 || isBogus) {
    h->session_error = 1;
    h->sform_code = NIFTI_XFORM_UNKNOWN;
  } else {
    h->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  }
  for (int j = 0; j < 4; j++) {
    h->srow_x[j] = Q44.m[0][j];
    h->srow_y[j] = Q44.m[1][j];
    h->srow_z[j] = Q44.m[2][j];
  }
  float dx, dy, dz, qfac;
  nifti_mat44_to_quatern(Q44, &h->quatern_b, &h->quatern_c, &h->quatern_d, &h->qoffset_x,
                         &h->qoffset_y, &h->qoffset_z, &dx, &dy, &dz, &qfac);
  // pixdim[0] carries the handedness sign that a quaternion cannot express. The spacings dx, dy
  // and dz are not stored, so pixdim[1..3] keep the values set earlier.
  h->pixdim[0] = qfac;
  h->qform_code = h->sform_code;
  if (dcmMatrixDebug()) {
    printf("setQSForm() srow_x: %f %f %f %f\n", h->srow_x[0], h->srow_x[1], h->srow_x[2],
           h->srow_x[3]);
    printf("setQSForm() srow_y: %f %f %f %f\n", h->srow_y[0], h->srow_y[1], h->srow_y[2],
           h->srow_y[3]);
    printf("setQSForm() srow_z: %f %f %f %f\n", h->srow_z[0], h->srow_z[1], h->srow_z[2],
           h->srow_z[3]);
    printf("\n");
  }
}
