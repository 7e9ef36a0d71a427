// NRRD output: text header with geometry, DICOM key lines and diffusion keys,
// then the raw data attached or in a detached gzip file.
#include "dcm_nrrd.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dcm_gzip.h"
#include "dcm_notes.h"
#include "dcm_values.h"

namespace {

// The attribute lets the compiler check the arguments against the format string.
void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the full length needed, even when the text was cut. Short text is appended
  // straight from buf. A 600-character line gives n = 600, so it is formatted again into 601 bytes
  // and then trimmed to 600 to drop the terminator.
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  if (static_cast<size_t>(n) < sizeof buf) {
    s += buf;
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up the argument list, so it has to be started again.
  va_start(ap, fmt);
  vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  s += big;
}

// Header text on a key line: a control byte would end the line (or the
// header) early, so each becomes '_'.
std::string keyText(const char *text) {
  // text must not be null.
  std::string s(text);
  for (char &c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '_';
  return s;
}

// RGB shares "uint8" because nii_saveNRRD describes the colour channels as an extra first axis of
// size 3. Null means the type cannot be written.
const char *nrrdType(int datatype) {
  switch (datatype) {
  case DT_UINT8:
  case DT_RGB24:
    return "uint8";
  case DT_INT16:
    return "int16";
  case DT_INT32:
    return "int32";
  case DT_FLOAT32:
    return "float";
  case DT_FLOAT64:
    return "double";
  case DT_UINT16:
    return "uint16";
  default:
    return nullptr;
  }
}

// Range of the stored type: the extremes scaled by the header's slope and
// intercept.
void appendOldRange(std::string &s, const nifti_1_header &h) {
  // The starting values fit 8-bit data, and unsigned 16-bit only raises the top. For int16 with
  // slope 2 and intercept 10 the lines read -65526 and 65544. The caller leaves out float types.
  double lo = 0, hi = 255;
  if (h.datatype == DT_INT16) {
    lo = -32768;
    hi = 32767;
  } else if (h.datatype == DT_INT32) {
    lo = -2147483648.0;
    hi = 2147483647.0;
  } else if (h.datatype == DT_UINT16) {
    hi = 65535;
  }
  appendf(s, "oldmin: %8.8f\n", h.scl_slope * lo + h.scl_inter);
  appendf(s, "oldmax: %8.8f\n", h.scl_slope * hi + h.scl_inter);
}

// Writes a key only when the header has a value for it: empty text and numbers that are not above
// zero are left out.
void appendDicomKeys(std::string &s, const TDICOMdata &d) {
  if (d.modality == kMODALITY_MR)
    s += "DICOM_0008_0060_Modality:=MR\n";
  if (d.modality == kMODALITY_CT)
    s += "DICOM_0008_0060_Modality:=CT\n";
  if (d.manufacturer == kMANUFACTURER_SIEMENS)
    s += "DICOM_0008_0070_Manufacturer:=SIEMENS\n";
  if (d.manufacturer == kMANUFACTURER_PHILIPS)
    s += "DICOM_0008_0070_Manufacturer:=Philips Medical Systems\n";
  if (d.manufacturer == kMANUFACTURER_GE)
    s += "DICOM_0008_0070_Manufacturer:=GE MEDICAL SYSTEMS\n";
  if (d.manufacturersModelName[0])
    appendf(s, "DICOM_0008_1090_ManufacturerModelName:=%s\n",
            keyText(d.manufacturersModelName).c_str());
  if (d.scanOptions[0])
    appendf(s, "DICOM_0018_0022_ScanOptions:=%s\n", keyText(d.scanOptions).c_str());
  if (d.is2DAcq)
    s += "DICOM_0018_0023_MRAcquisitionType:=2D\n";
  if (d.is3DAcq)
    s += "DICOM_0018_0023_MRAcquisitionType:=3D\n";
  if (d.TR > 0)
    appendf(s, "DICOM_0018_0080_RepetitionTime:=%g\n", d.TR);
  // For X-ray images TE holds the exposure, so the same field goes out under a different key.
  if (d.TE > 0 && d.isXRay)
    appendf(s, "DICOM_0018_1152_XRayExposure:=%g\n", d.TE);
  if (d.TE > 0 && !d.isXRay)
    appendf(s, "DICOM_0018_0081_EchoTime:=%g\n", d.TE);
  if (d.numberOfAverages > 0)
    appendf(s, "DICOM_0018_0083_NumberOfAverages:=%g\n", d.numberOfAverages);
  if (d.fieldStrength > 0)
    appendf(s, "DICOM_0018_0087_MagneticFieldStrength:=%g\n", d.fieldStrength);
  if (d.softwareVersions[0])
    appendf(s, "DICOM_0018_1020_SoftwareVersions:=%s\n", keyText(d.softwareVersions).c_str());
  if (d.flipAngle > 0)
    appendf(s, "DICOM_0018_1314_FlipAngle:=%g\n", d.flipAngle);
}

void appendDiffusionKeys(std::string &s, const nifti_1_header &h, const TDTI4D *dti4D,
                         int numDTI) {
  // The gradients run along the voxel axes: the frame is each sform column
  // divided by the voxel size of its axis.
  mat33 m;
  const float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  // pixdim is read from index 1, as entry 0 is not a voxel size. A column (0,2,0) with voxel size
  // 2 becomes (0,1,0). A zero size leaves the column undivided.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      m.m[i][j] = h.pixdim[j + 1] != 0 ? rows[i][j] / h.pixdim[j + 1] : rows[i][j];
  // Each bracket is one column of m, that is one image axis, which is why the row index runs
  // fastest.
  appendf(s, "measurement frame: (%g,%g,%g) (%g,%g,%g) (%g,%g,%g)\n", m.m[0][0], m.m[1][0],
          m.m[2][0], m.m[0][1], m.m[1][1], m.m[2][1], m.m[0][2], m.m[1][2], m.m[2][2]);
  s += "modality:=DWMRI\n";
  float bMax = 0;
  // V[0] is the b-value and V[1] to V[3] the direction. The largest b-value becomes the nominal
  // one that the gradient lengths refer to.
  for (int i = 0; i < numDTI; ++i)
    bMax = std::max(bMax, dti4D->S[i].V[0]);
  appendf(s, "DWMRI_b-value:=%g\n", bMax);
  for (int i = 0; i < numDTI; ++i) {
    const float *v = dti4D->S[i].V;
    // NRRD stores one b-value and expresses the others through the squared gradient length: with
    // bMax 2000 and b 500 the factor is 0.5, and 0.25 * 2000 gives back 500. A table of zeros uses
    // 0 and avoids the division.
    const float factor = bMax > 0 ? sqrtf(v[0] / bMax) : 0.0f;
    // Weighted but without a direction. Volumes with a b-value up to 50 and a zero vector take the
    // other branch and are written as a zero gradient.
    if (v[0] > 50 && isSameFloatGE(v[1], 0) && isSameFloatGE(v[2], 0) && isSameFloatGE(v[3], 0)) {
      if (isSameFloatGE(v[0], bMax))
        appendf(s, "DWMRI_gradient_%04d:=isotropic\n", i);
      else
        appendf(s, "DWMRI_gradient_%04d:=isotropic b=%g\n", i, v[0]);
    } else {
      const float x = v[1] * factor, y = v[2] * factor, z = v[3] * factor;
      appendf(s, "DWMRI_gradient_%04d:=%.17g %.17g %.17g\n", i, x, y, z);
    }
  }
}

} // namespace

int nii_saveNRRD(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                 TDICOMdata d, TDTI4D *dti4D, int numDTI) {
  const int n = hdr.dim[0];
  if (n < 1)
    return EXIT_FAILURE;
  const uint64_t imgBytes = nii_ImgBytes(hdr);
  const bool isGz = dcmGzipUnlessHuge(opts.isGz, imgBytes);
  // Looked up before anything is written, so an unsupported type leaves no file.
  const char *type = nrrdType(hdr.datatype);
  if (!type) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unknown NRRD datatype %d\n", hdr.datatype);
    return EXIT_FAILURE;
  }
  const bool rgb = hdr.datatype == DT_RGB24;
  // The colour axis comes first and has neither direction nor centering, so each per-axis list
  // below needs this extra entry.
  const char *prefix = rgb ? " none" : "";
  const std::string base = baseName;
  const std::string dataName = base + ".raw.gz";
  std::string s = "NRRD0005\n";
  s += "# Complete NRRD file format specification at:\n";
  s += "# http://teem.sourceforge.net/nrrd/format.html\n";
  appendf(s, "# dcmconv %s NRRD export transforms by Kortiq\n", kDCMconvVersion);
  appendf(s, "type: %s\n", type);
  // A 64x64x30 RGB image has dimension 4 and sizes 3 64 64 30. All per-axis fields must list that
  // many entries.
  appendf(s, "dimension: %d\n", rgb ? n + 1 : n);
  // NIfTI uses the same axis directions, so the sform values go out without sign changes.
  s += "space: right-anterior-superior\n";
  s += rgb ? "sizes: 3" : "sizes:";
  for (int i = 1; i <= n && i < 8; ++i)
    appendf(s, " %d", hdr.dim[i]);
  s += "\n";
  if (d.zThick > 0 && n > 2) {
    s += rgb ? "thicknesses: NaN" : "thicknesses:";
    appendf(s, " NaN NaN %g", d.zThick);
    for (int i = 4; i <= n; ++i)
      s += " NaN";
    s += "\n";
  }
  s += littleEndianPlatform() ? "endian: little\n" : "endian: big\n";
  if (isGz) {
    s += "encoding: gzip\n";
    // Zero-filled and long enough for the whole path with its terminator. Passing c_str() below
    // stops at the first zero, so the unused tail does not reach the header.
    std::string name(dataName.size() + 1, '\0');
    getFileNameX(&name[0], dataName.c_str(), static_cast<int>(name.size()));
    appendf(s, "data file: %s\n", name.c_str());
  } else {
    s += "encoding: raw\n";
  }
  s += "space units: \"mm\" \"mm\" \"mm\"\n";
  appendf(s, "space origin: (%g,%g,%g)\n", hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]);
  // Columns of the sform, with the voxel size still included. Axes after the third are not spatial
  // and get "none".
  appendf(s, "space directions:%s (%g,%g,%g) (%g,%g,%g) (%g,%g,%g)", prefix, hdr.srow_x[0],
          hdr.srow_y[0], hdr.srow_z[0], hdr.srow_x[1], hdr.srow_y[1], hdr.srow_z[1],
          hdr.srow_x[2], hdr.srow_y[2], hdr.srow_z[2]);
  for (int i = 4; i <= n; ++i)
    s += " none";
  s += "\n";
  appendf(s, "centerings:%s cell cell cell", prefix);
  for (int i = 4; i <= n; ++i)
    s += " ???";
  s += "\n";
  s += rgb ? "kinds: RGB-color" : "kinds:";
  for (int i = 1; i <= n; ++i)
    s += i <= 3 ? " space" : " list";
  s += "\n";
  // The voxels are written unscaled, so integer data with a real slope or intercept needs the old
  // range for a reader to recover the values.
  const bool identity = isSameFloat(hdr.scl_inter, 0) && isSameFloat(hdr.scl_slope, 1);
  if (!identity && hdr.datatype != DT_FLOAT32 && hdr.datatype != DT_FLOAT64)
    appendOldRange(s, hdr);
  appendDicomKeys(s, d);
  if (dti4D && numDTI > 0 && numDTI < 65535 && n > 3)
    appendDiffusionKeys(s, hdr, dti4D, numDTI);
  // An empty line ends the header. In the attached form the voxel data begins directly after it.
  s += "\n";

  if (!isGz) {
    // Header and voxels go into one file back to back, in this order.
    const TDcmPiece pieces[2] = {{s.data(), s.size()}, {img, imgBytes}};
    const std::string name = base + ".nrrd";
    return dcmWritePlain(name.c_str(), pieces, 2);
  }
  // The header names its data file: both go into place together, the data
  // first, or neither does.
  DcmOutputGroup both;
  const TDcmPiece data = {img, imgBytes};
  // A known pigz path selects the external compressor; otherwise the data is compressed here at
  // gzLevel.
  const int dataStatus = opts.pigzPath[0] ? dcmWritePigzFile(dataName.c_str(), &data, 1, opts,
                                                             imgBytes)
                                          : dcmWriteGz(dataName.c_str(), &data, 1, opts.gzLevel);
  if (dataStatus != EXIT_SUCCESS)
    return EXIT_FAILURE;
  const TDcmPiece head = {s.data(), s.size()};
  const std::string name = base + ".nhdr";
  if (dcmWritePlain(name.c_str(), &head, 1) != EXIT_SUCCESS)
    return EXIT_FAILURE;
  // The early returns above skip this commit, so a failed data or header write does not put one
  // file in place without the other.
  return both.commit() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
