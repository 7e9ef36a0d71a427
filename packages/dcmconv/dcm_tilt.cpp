// Gantry-tilt resampling, equidistant slices, head cropping, the Siemens CT
// position check and overlay planes.
#include "dcm_tilt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_geometry.h"
#include "dcm_write.h"

namespace {

// NIfTI-1 dimensions are 16-bit: a resampled axis may not grow beyond this.
constexpr int64_t kMaxNiftiDim = 32767;

// Builds the output name, so baseName "a" with "_Eq" gives "a_Eq"; baseName itself is not changed.
std::string suffixed(const char *baseName, const char *suffix) {
  return std::string(baseName) + suffix;
}

// Common exit of the tilt, equidistant and crop paths. hdr is passed by value, so this save cannot
// alter the caller's header.
int saveSuffixed(const char *baseName, const char *suffix, nifti_1_header hdr, unsigned char *img,
                 TDCMopts opts, TDICOMdata d) {
  // nii_saveNII3D takes a mutable char pointer, so it gets the buffer of a local string that lives
  // until the call returns.
  std::string name = suffixed(baseName, suffix);
  return nii_saveNII3D(&name[0], hdr, img, opts, d);
}

// A single NaN or infinity fails the whole list. Slice positions go through this before they are
// turned into row shifts or slice counts.
bool allFinite(const float *v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      return false;
  return true;
}

float slicePosition(const float *sliceMM, int z, float spacing) {
  return sliceMM ? sliceMM[z] : z * spacing;
}

// Rounds halves away from zero and clamps before the cast, because casting a float outside the
// int16 range is undefined: 40000 becomes 32767 and -2.5 becomes -3.
int16_t roundToInt16(float v) {
  const float r = roundf(v);
  if (r <= -32768.0f)
    return -32768;
  if (r >= 32767.0f)
    return 32767;
  return static_cast<int16_t>(r);
}

// Tilt resampling of one voxel type: int16 rounds, float32 keeps fractions.
template <typename T>
T storeValue(float v);
template <>
int16_t storeValue<int16_t>(float v) {
  return roundToInt16(v);
}
template <>
float storeValue<float>(float v) {
  return v;
}

// Picks the value for output voxels that no input row reaches: the padding value converted to T
// when the file gives one (NaN means none), otherwise the minimum of the volume. n must be at
// least 1, which the dimension checks in both callers of tiltCorrect ensure.
template <typename T>
T background(const TDICOMdata &d, const T *in, int64_t n, bool *hasPadding) {
  *hasPadding = !std::isnan(d.pixelPaddingValue);
  if (*hasPadding)
    return storeValue<T>(d.pixelPaddingValue);
  return *std::min_element(in, in + n);
}

// Shears the volume: each slice is moved along its rows by a distance proportional to its
// position, with linear interpolation between two neighbouring rows. The header is changed only
// once the output buffer exists, so a refusal leaves both hdr and img as they were.
template <typename T>
unsigned char *tiltCorrect(const char *baseName, nifti_1_header *hdr, unsigned char *img,
                           TDCMopts opts, TDICOMdata d, float *sliceMM, float gantryTilt,
                           int *saveStatus) {
  const int nx = hdr->dim[1], ny = hdr->dim[2], nz = hdr->dim[3];
  printf("Gantry Tilt Correction is new: please validate conversions\n");
  // Shift in rows per mm of slice position; 57.29577951308232 converts degrees to radians. For 20
  // degrees and 0.5 mm rows, t is 0.364 / 0.5, about 0.728.
  const float t = static_cast<float>(tan(gantryTilt / 57.29577951308232) / hdr->pixdim[2]);
  // Distance from the first to the last slice, which has the largest shift. With three slices 5 mm
  // apart e is 10, and a t of 0.728 then gives a shift of 7.28 rows.
  const float e = sliceMM ? fabsf(sliceMM[nz - 1]) : fabsf((nz - 1) * hdr->pixdim[3]);
  const float shift = fabsf(t * e);
  // These tests must come before the casts below: a tilt near 90 degrees makes the tangent huge,
  // and neither an int nor the 16-bit dim[2] could hold the row count. The sum is made in double
  // for the same reason.
  if (!std::isfinite(t) || !std::isfinite(shift) || (sliceMM && !allFinite(sliceMM, nz)) ||
      ny + static_cast<double>(ceilf(shift)) > kMaxNiftiDim) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Gantry tilt correction refused: a tilt of %g degrees needs a shift of %g rows\n",
            gantryTilt, shift);
    return img;
  }
  // A fractional shift needs a whole extra row, so 7.28 adds 8 rows to every slice.
  const int added = static_cast<int>(ceilf(shift));
  const int nyOut = ny + added;
  const size_t plane = static_cast<size_t>(nx) * ny, planeOut = static_cast<size_t>(nx) * nyOut;
  // Allocated with malloc because the buffer is handed to the caller in place of img, which is
  // itself released with free below.
  T *out = static_cast<T *>(malloc(planeOut * nz * sizeof(T)));
  if (!out) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to allocate memory for gantry tilt correction\n");
    return img;
  }
  const T *in = reinterpret_cast<const T *>(img);
  bool hasPadding = false;
  const T bg = background<T>(d, in, static_cast<int64_t>(plane) * nz, &hasPadding);
  // The whole output is filled first, since the loop below skips rows that have no source and they
  // must still hold a defined value.
  std::fill(out, out + planeOut * nz, bg);
  // From here the correction can no longer be refused, so the header may take the new row count.
  hdr->dim[2] = static_cast<short>(nyOut);
  if (t < 0)
    adjustOriginForNegativeTilt(hdr, static_cast<float>(added));
  // Output row y of a slice is read from input row y - s, where s is that slice's shift. The shift
  // differs between slices but is constant within one.
  for (int z = 0; z < nz; ++z) {
    float p = slicePosition(sliceMM, z, hdr->pixdim[3]);
    // With a negative t the positions are counted back from the last slice, which makes p * t
    // non-negative for positions from 0 to e. The first slice then gets the largest shift and the
    // last one none, and the origin was moved back to match.
    if (t < 0)
      p -= e;
    const float s = p * t;
    // Weight of the upper row, equal to the fractional part of y - s for every y. With s = 2.3, w
    // is 0.7, and output row 3 reads position 0.7: 0.3 of row 0 plus 0.7 of row 1.
    const float w = ceilf(s) - s;
    const T *src = in + plane * z;
    T *dst = out + planeOut * z;
    for (int y = 0; y < nyOut; ++y) {
      const float r = y - s;
      // Rows outside the input keep the background set by the fill.
      if (r < 0 || r >= ny)
        continue;
      const int lo = static_cast<int>(floorf(r));
      // Past the centre of the last input row there is no upper neighbour, so that row is used for
      // both and is not read beyond.
      const int hi = lo + 1 < ny ? lo + 1 : lo;
      const T *rowLo = src + static_cast<size_t>(lo) * nx;
      const T *rowHi = src + static_cast<size_t>(hi) * nx;
      T *row = dst + static_cast<size_t>(y) * nx;
      for (int x = 0; x < nx; ++x) {
        // Padding marks pixels without a measurement, so mixing it with tissue would create false
        // intensities along the border. When either row holds padding, the nearer row is copied
        // unmixed; w below 0.5 means the lower one.
        if (hasPadding && (rowLo[x] == bg || rowHi[x] == bg))
          row[x] = w < 0.5f ? rowLo[x] : rowHi[x];
        else
          row[x] = storeValue<T>(rowLo[x] * (1.0f - w) + rowHi[x] * w);
      }
    }
  }
  // Every input row has been read by now. The caller's old pointer is dead after this, so it must
  // go on with the returned buffer.
  free(img);
  unsigned char *result = reinterpret_cast<unsigned char *>(out);
  // With explicit slice positions nothing is saved here and the caller receives the sheared volume
  // for further work.
  if (!sliceMM) {
    const int st = saveSuffixed(baseName, "_Tilt", *hdr, result, opts, d);
    if (saveStatus && st != EXIT_SUCCESS)
      *saveStatus = st;
  }
  return result;
}

// One equidistant output slice of voxel type T between two input slices.
template <typename T>
void blendSlices(const unsigned char *lo, const unsigned char *hi, unsigned char *out, size_t n,
                 float f) {
  // n counts values of type T, not bytes. f is the weight of hi: 0 gives the lower slice and 1 the
  // upper one.
  const T *a = reinterpret_cast<const T *>(lo);
  const T *b = reinterpret_cast<const T *>(hi);
  T *o = reinterpret_cast<T *>(out);
  for (size_t i = 0; i < n; ++i)
    o[i] = static_cast<T>(roundf((1.0f - f) * a[i] + f * b[i]));
}

// Float data skips the rounding of the general form, which would destroy fractional intensities.
template <>
void blendSlices<float>(const unsigned char *lo, const unsigned char *hi, unsigned char *out,
                        size_t n, float f) {
  const float *a = reinterpret_cast<const float *>(lo);
  const float *b = reinterpret_cast<const float *>(hi);
  float *o = reinterpret_cast<float *>(out);
  for (size_t i = 0; i < n; ++i)
    o[i] = (1.0f - f) * a[i] + f * b[i];
}

} // namespace

// A NaN on either side makes the comparison false, so such values never count as equal.
bool isSameFloatT(float a, float b, float tolerance) { return fabsf(a - b) <= tolerance; }

// Rows are added before the first one when the tilt is negative, so the position of row 0 has to
// move back by shiftPxY rows. The sform and qform are each adjusted only when their code says they
// are in use.
void adjustOriginForNegativeTilt(nifti_1_header *hdr, float shiftPxY) {
  // The origin moves back along the direction of the row axis: the second
  // column of each matrix.
  if (hdr->sform_code > 0) {
    // Column 1 holds the step in mm for one row, so with 8 added rows and a step of 0.5 mm along
    // y, srow_y[3] drops by 4 mm.
    hdr->srow_x[3] -= shiftPxY * hdr->srow_x[1];
    hdr->srow_y[3] -= shiftPxY * hdr->srow_y[1];
    hdr->srow_z[3] -= shiftPxY * hdr->srow_z[1];
  }
  if (hdr->qform_code > 0) {
    // The quaternion form stores no row step directly, so the full matrix is rebuilt with the
    // voxel sizes included and its second column is used as for the sform.
    const mat44 R = nifti_quatern_to_mat44(hdr->quatern_b, hdr->quatern_c, hdr->quatern_d,
                                           hdr->qoffset_x, hdr->qoffset_y, hdr->qoffset_z,
                                           hdr->pixdim[1], hdr->pixdim[2], hdr->pixdim[3],
                                           hdr->pixdim[0]);
    hdr->qoffset_x -= shiftPxY * R.m[0][1];
    hdr->qoffset_y -= shiftPxY * R.m[1][1];
    hdr->qoffset_z -= shiftPxY * R.m[2][1];
  }
}

unsigned char *nii_saveNII3DtiltFloat32(char *baseName, nifti_1_header *hdr, unsigned char *img,
                                        TDCMopts opts, TDICOMdata d, float *sliceMMarray,
                                        float gantryTilt, int manufacturer, int *saveStatus) {
  (void)manufacturer;
  // Fewer than three slices, no tilt or a volume that is not plain 3-D all return the input buffer
  // untouched. The product is taken in 64 bits so that large rows times columns cannot overflow.
  if (opts.isOnlyBIDS || gantryTilt == 0.0f || hdr->dim[0] != 3 || hdr->dim[3] < 3 ||
      static_cast<int64_t>(hdr->dim[1]) * hdr->dim[2] <= 0)
    return img;
  if (hdr->datatype != DT_FLOAT32) {
    printf("Only able to correct gantry tilt for 16-bit integer or 32-bit float data with at "
           "least 3 slices.");
    return img;
  }
  return tiltCorrect<float>(baseName, hdr, img, opts, d, sliceMMarray, gantryTilt, saveStatus);
}

// Dispatches on the voxel type to the matching tiltCorrect instance. A caller can always continue
// with the returned pointer, since each exit that does no work hands back img.
unsigned char *nii_saveNII3Dtilt(char *baseName, nifti_1_header *hdr, unsigned char *img,
                                 TDCMopts opts, TDICOMdata d, float *sliceMMarray,
                                 float gantryTilt, int manufacturer, int *saveStatus) {
  if (opts.isOnlyBIDS || gantryTilt == 0.0f || hdr->dim[0] != 3 || hdr->dim[3] < 3 ||
      static_cast<int64_t>(hdr->dim[1]) * hdr->dim[2] <= 0)
    return img;
  if (hdr->datatype == DT_FLOAT32)
    return nii_saveNII3DtiltFloat32(baseName, hdr, img, opts, d, sliceMMarray, gantryTilt,
                                    manufacturer, saveStatus);
  if (hdr->datatype != DT_INT16) {
    printf("Only able to correct gantry tilt for 16-bit integer data with at least 3 slices.");
    return img;
  }
  return tiltCorrect<int16_t>(baseName, hdr, img, opts, d, sliceMMarray, gantryTilt, saveStatus);
}

// Works in three steps: find the smallest spacing, derive the slice count from it, then fill every
// output slice by copying or blending its two neighbours. img stays owned by the caller and is not
// changed.
int nii_saveNII3Deq(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                    TDICOMdata d, float *sliceMMarray) {
  if (opts.isOnlyBIDS)
    return EXIT_SUCCESS;
  const int nx = hdr.dim[1], ny = hdr.dim[2], nz = hdr.dim[3];
  if (static_cast<int64_t>(nx) * ny <= 0 || hdr.dim[0] != 3 || nz < 3 || !sliceMMarray)
    return EXIT_FAILURE;
  const int dt = hdr.datatype;
  if (dt != DT_UINT8 && dt != DT_INT16 && dt != DT_FLOAT32 && dt != DT_RGB24) {
    printf("Only able to make equidistant slices from 8,16,24-bit integer or 32-bit float image "
           "data.");
    return EXIT_FAILURE;
  }
  const float *pos = sliceMMarray;
  if (!allFinite(pos, nz))
    return EXIT_FAILURE;
  // A descending step makes the gap negative and is refused below. Later steps of about zero
  // (repeated positions) are passed over, as they would otherwise shrink the gap to nothing.
  float gap = pos[1] - pos[0];
  for (int i = 1; i < nz; ++i) {
    const float g = pos[i] - pos[i - 1];
    if (g < gap && !isSameFloat(g, 0.0f))
      gap = g;
  }
  // Written as a negated test so that a gap that is not a number is refused as well.
  if (!(gap > 0)) {
    printf("Unable to equalize slice distances: slice order not consistently ascending:\n");
    printf("dx=[0");
    for (int i = 0; i < nz - 1; ++i)
      printf(" %g", pos[i]);
    printf("]\n");
    printf(" Recompiling with '-DmyInstanceNumberOrderIsNotSpatial' might help.\n");
    return EXIT_FAILURE;
  }
  const double last = pos[nz - 1], secondLast = pos[nz - 2];
  // Half of the last step is taken off before rounding up. Positions 0, 1, 2, 5 give a gap of 1
  // and (5 - 1.5) / 1 = 3.5, hence 4 slices.
  double nOut = ceil((last - 0.5 * (last - secondLast)) / gap);
  // One very small step must not inflate the volume, so the count is capped at twice the input and
  // the spacing is widened to end on the last position. Positions 0, 1, 2, 21 ask for 12 slices;
  // the cap gives 8 with a gap of 21 / 7 = 3.
  if (nOut > 2.0 * nz) {
    nOut = 2.0 * nz;
    gap = static_cast<float>(last / (2 * nz - 1));
  } else if (nOut < 3) {
    return EXIT_FAILURE;
  }
  if (nOut > kMaxNiftiDim)
    return EXIT_FAILURE;
  const int n = static_cast<int>(nOut);
  nifti_1_header out = hdr;
  out.dim[0] = 3;
  out.dim[3] = static_cast<short>(n);
  // The slice axis (third column) takes the new spacing.
  if (hdr.pixdim[3] != 0 && hdr.pixdim[3] != gap) {
    // The third column is the step in mm from slice to slice, so it scales by the same ratio as
    // the spacing. Direction and origin stay.
    const float scale = gap / hdr.pixdim[3];
    out.srow_x[2] *= scale;
    out.srow_y[2] *= scale;
    out.srow_z[2] *= scale;
  }
  out.pixdim[3] = gap;
  const size_t bpv = static_cast<size_t>(hdr.bitpix / 8);
  const size_t sliceBytes = static_cast<size_t>(nx) * ny * bpv;
  unsigned char *im = static_cast<unsigned char *>(malloc(sliceBytes * n));
  if (!im) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to allocate memory for equidistant slices\n");
    return EXIT_FAILURE;
  }
  for (int k = 0; k < n; ++k) {
    const float z = k * gap;
    unsigned char *dst = im + sliceBytes * k;
    // Positions at or before the first slice have no lower neighbour and take the first slice as
    // it is.
    if (z <= pos[0]) {
      memcpy(dst, img, sliceBytes);
      continue;
    }
    // Finds the first slice at or above z. The last slice is the default, so the loop need not
    // test it, and lo is never below 0.
    int hi = nz - 1;
    for (int i = 1; i < nz - 1; ++i)
      if (pos[i] >= z) {
        hi = i;
        break;
      }
    const int lo = hi - 1;
    // Equal positions would divide by zero in the weight below, and a z beyond the last slice
    // would extrapolate; both copy the upper slice.
    if (pos[lo] == pos[hi] || z > pos[hi]) {
      memcpy(dst, img + sliceBytes * hi, sliceBytes);
      continue;
    }
    const float f = (z - pos[lo]) / (pos[hi] - pos[lo]);
    const unsigned char *a = img + sliceBytes * lo, *b = img + sliceBytes * hi;
    // n is given in voxels of the chosen type. RGB24 takes the uint8 branch, where the colour
    // bytes are blended one by one because both slices interleave them alike.
    if (dt == DT_INT16)
      blendSlices<int16_t>(a, b, dst, sliceBytes / 2, f);
    else if (dt == DT_FLOAT32)
      blendSlices<float>(a, b, dst, sliceBytes / 4, f);
    else
      blendSlices<uint8_t>(a, b, dst, sliceBytes, f);
  }
  const int status = saveSuffixed(baseName, "_Eq", out, im, opts, d);
  free(im);
  return status;
}

void smooth1D(int num, double *im) {
  if (num < 3)
    return;
  // Reads come from a copy, so a value already smoothed does not feed into its right neighbour: 0,
  // 4, 0 becomes 0, 2, 0.
  std::vector<double> src(im, im + num);
  for (int i = 1; i < num - 1; ++i)
    im[i] = 0.25 * src[i - 1] + 0.5 * src[i] + 0.25 * src[i + 1];
}

// Finds the top of the head from the summed intensity of each slice, then keeps a fixed length
// below it. The rows and columns stay, so only the slice count and the origin change in the
// header.
int nii_saveCrop(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                 TDICOMdata d) {
  if (opts.isOnlyBIDS)
    return EXIT_SUCCESS;
  const int nx = hdr.dim[1], ny = hdr.dim[2], nz = hdr.dim[3];
  if (static_cast<int64_t>(nx) * ny <= 0 || fabsf(hdr.pixdim[3]) < 0.001f || hdr.dim[0] != 3 ||
      nz < 128)
    return EXIT_FAILURE;
  if (hdr.datatype != DT_INT16 && hdr.datatype != DT_UINT16) {
    printf("Only able to crop 16-bit volumes.");
    return EXIT_FAILURE;
  }
  const size_t plane = static_cast<size_t>(nx) * ny;
  // Sums are kept in double, as a plane of 16-bit values can exceed a 32-bit integer.
  std::vector<double> sums(nz, 0.0);
  for (int z = 0; z < nz; ++z) {
    double s = 0;
    if (hdr.datatype == DT_INT16) {
      const int16_t *v = reinterpret_cast<const int16_t *>(img) + plane * z;
      for (size_t i = 0; i < plane; ++i)
        s += v[i];
    } else {
      const uint16_t *v = reinterpret_cast<const uint16_t *>(img) + plane * z;
      for (size_t i = 0; i < plane; ++i)
        s += v[i];
    }
    sums[z] = s;
  }
  // Without a positive sum there is no signal to locate, and the division below needs a value
  // above zero.
  const double maxSum = std::max(0.0, *std::max_element(sums.begin(), sums.end()));
  if (maxSum <= 0)
    return EXIT_FAILURE;
  // Smoothing comes after the maximum was taken and damps a single bright slice above the head
  // that could otherwise pass for its top.
  smooth1D(nz, sums.data());
  for (double &s : sums)
    s /= maxSum;
  int top = -1;
  // Searches from the last slice downwards for a smoothed sum above 9 % of the maximum. top is the
  // slice just above the one that passed, which leaves a margin of one slice.
  for (int z = nz - 1; z >= 1; --z)
    if (sums[z - 1] > 0.09f) {
      top = z;
      break;
    }
  if (top < 2)
    return EXIT_FAILURE;
  // Converts 169 mm to slices and stops at slice 0. With 1 mm slices and top 180, bottom is 11 and
  // 170 slices remain.
  const int bottom = std::max(0, top - static_cast<int>(std::round(169.0 / hdr.pixdim[3])));
  printf(" Cropping from slice %d to %d (of %d)\n", bottom, top, nz);
  nifti_1_header out = hdr;
  out.dim[0] = 3;
  out.dim[3] = static_cast<short>(top - bottom + 1);
  // Slice 0 of the output is slice bottom of the input, so the origin moves by that many slice
  // steps (third column).
  out.srow_x[3] += bottom * hdr.srow_x[2];
  out.srow_y[3] += bottom * hdr.srow_y[2];
  out.srow_z[3] += bottom * hdr.srow_z[2];
  // The quaternion form describes the same grid: its origin moves with it.
  if (hdr.qform_code > 0) {
    const mat44 R = nifti_quatern_to_mat44(hdr.quatern_b, hdr.quatern_c, hdr.quatern_d,
                                           hdr.qoffset_x, hdr.qoffset_y, hdr.qoffset_z,
                                           hdr.pixdim[1], hdr.pixdim[2], hdr.pixdim[3],
                                           hdr.pixdim[0]);
    out.qoffset_x += bottom * R.m[0][2];
    out.qoffset_y += bottom * R.m[1][2];
    out.qoffset_z += bottom * R.m[2][2];
  }
  const size_t sliceBytes = plane * 2;
  // Slices bottom to top are copied, both included; the end of the range is therefore the start of
  // slice top + 1.
  std::vector<unsigned char> im(img + sliceBytes * bottom, img + sliceBytes * (top + 1));
  return saveSuffixed(baseName, "_Crop", out, im.data(), opts, d);
}

// Walks the sorted files and returns how many at the front to keep, without changing either list.
// It acts on Siemens files with a TR of zero and returns the full count for others.
int siemensCtKludge(int nConvert, TDCMsort dcmSort[], TDICOMdata dcmList[]) {
  if (nConvert <= 1)
    return nConvert;
  const TDICOMdata &first = dcmList[dcmSort[0].img];
  if (first.manufacturer != kMANUFACTURER_SIEMENS || !isSameFloat(first.TR, 0.0f))
    return nConvert;
  float prev = 0;
  for (int i = 1; i < nConvert; ++i) {
    const float dist = intersliceDistance(first, dcmList[dcmSort[i].img]);
    // A file at the position of the first one restarts the comparison instead of ending the
    // series.
    if (isSameFloat(dist, 0.0f)) {
      prev = dist;
      continue;
    }
    // Distances 0, 5, 10, 5 stop at index 3, so the first three files are kept.
    if (dist < prev) {
      printf("Slices skipped: image position not sequential, admonish your vendor (Siemens "
             "OOG?)\n");
      return i;
    }
    prev = dist;
  }
  return nConvert;
}

// img must have room for x * y * z bytes, eight times the packed size in the file. Output starts
// only after the whole plane has been read, which is why a failure leaves img unchanged.
void loadOverlay(char *imgname, unsigned char *img, int offset, int x, int y, int z) {
  const int64_t bits = static_cast<int64_t>(x) * y * z;
  if (bits <= 0)
    return;
  // Rounds up to whole bytes, so 10 bits take 2 bytes.
  const int64_t bytes = (bits + 7) / 8;
  FILE *fp = fopen(imgname, "rb");
  if (!fp) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to open '%s'\n", imgname);
    return;
  }
  struct stat st;
  // The size is checked before the buffer is allocated, so dimensions that do not fit the file
  // cannot cause a large allocation.
  const bool big = fstat(fileno(fp), &st) == 0 && offset >= 0 &&
                   static_cast<int64_t>(st.st_size) >= static_cast<int64_t>(offset) + bytes;
  std::vector<unsigned char> packed;
  bool ok = big;
  if (ok) {
    packed.resize(static_cast<size_t>(bytes));
    ok = fseeko(fp, offset, SEEK_SET) == 0 &&
         fread(packed.data(), 1, packed.size(), fp) == packed.size();
  }
  fclose(fp);
  if (!ok) {
    printf("Warning: ");
    printf("File not large enough to store overlay: %s\n", imgname);
    return;
  }
  // Bit 10, for example, is bit 2 of byte 1.
  for (int64_t i = 0; i < bits; ++i)
    img[i] = (packed[static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
}
