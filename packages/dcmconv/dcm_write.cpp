// NIfTI-1 single-file output, the split into numbered 3-D files, the
// hand-over to the foreign-format writers and the byte-order conversion.
#include "dcm_write.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dcm_gzip.h"
#include "dcm_nrrd.h"
#include "dcm_qvx.h"

namespace {

// Keeps the header and image in the byte order the options ask for while it
// lives, and brings the caller's image back to host order afterwards.
class OutputByteOrder {
 public:
  // Swaps in place through the caller's pointers, without a copy of the image, so header and image
  // must outlive this object and must be in host order on entry.
  OutputByteOrder(nifti_1_header *hdr, unsigned char *img, bool native)
      : hdr_(hdr), img_(img), swapped_(!native) {
    if (swapped_)
      swapEndian(hdr_, img_, true);
  }
  // Runs on every return path of nii_saveNII, after the writer has finished, so the caller gets
  // its image back in host order even when the write failed.
  ~OutputByteOrder() {
    if (swapped_)
      swapEndian(hdr_, img_, false);
  }
  // A copy would swap the same image a second time on destruction and leave it in the wrong order.
  OutputByteOrder(const OutputByteOrder &) = delete;
  OutputByteOrder &operator=(const OutputByteOrder &) = delete;

 private:
  nifti_1_header *hdr_;
  unsigned char *img_;
  bool swapped_;
};

// Follows the 348-byte header and says that no extension is present; together they fill the 352
// bytes before the image.
const unsigned char kNoExtension[4] = {0, 0, 0, 0};

// Voxel count of the dimensions from..7 (entries below 2 count 1).
uint64_t countFrom(const nifti_1_header &h, int from) {
  uint64_t n = 1;
  for (int i = from; i < 8; ++i)
    if (h.dim[i] > 1)
      n *= static_cast<uint64_t>(h.dim[i]);
  // With dim = {4, 64, 64, 30, 100}, counting from 4 gives 100 volumes and from 1 gives 12288000
  // voxels.
  return n;
}

} // namespace

// The dimensions and type can be read only while the header is in host order, so a foreign header
// is swapped before reading them and a native one after. A null im converts the header alone.
void swapEndian(nifti_1_header *hdr, unsigned char *im, bool isNative) {
  if (!isNative)
    swap_nifti_header(hdr, 1);
  const uint64_t nVox = countFrom(*hdr, 1);
  const int datatype = hdr->datatype, bitpix = hdr->bitpix;
  if (isNative)
    swap_nifti_header(hdr, 1);
  // RGBA32 has 32 bits per voxel but consists of four single bytes, so a 4-byte swap would reverse
  // its colour channels.
  if (datatype == DT_RGBA32 || !im)
    return;
  if (bitpix == 16)
    nifti_swap_2bytes(nVox, im);
  else if (bitpix == 32)
    nifti_swap_4bytes(nVox, im);
  else if (bitpix == 64)
    nifti_swap_8bytes(nVox, im);
}

int nii_saveNII(char *niiFilename, nifti_1_header hdr, unsigned char *im, TDCMopts opts,
                TDICOMdata d) {
  if (opts.isOnlyBIDS || opts.isInMemoryOnly)
    return EXIT_SUCCESS;
  if (opts.saveFormat != 0)
    return nii_saveForeign(niiFilename, hdr, im, opts, d, nullptr, 0);
  hdr.vox_offset = 352;
  // Must be computed before the header is swapped below, since its fields are unreadable in
  // foreign order.
  const uint64_t imgsz = nii_ImgBytes(hdr);
  if (imgsz == 0) {
    printf("Error: Image size is zero bytes %s\n", niiFilename);
    return EXIT_FAILURE;
  }
  // The size limits compare in single precision, as the compressors' callers do.
  const float sizeTest = static_cast<float>(imgsz) + 352.0f;
  const std::string base = niiFilename;
  const std::string gz = base + ".nii.gz";
  const bool hasPigz = opts.pigzPath[0] != 0;
  // The pieces point at this header and image, so the writers see the swapped bytes. The
  // foreign-format writers were called earlier and get host order.
  OutputByteOrder order(&hdr, im, opts.isNativeByteOrder);
  const TDcmPiece pieces[3] = {{&hdr, sizeof hdr}, {kNoExtension, 4}, {im, imgsz}};
  // Without pigz the built-in compressor takes sizes strictly below 2^32, while a pigz run on a
  // written file also accepts exactly 2^32. The piped route has no size test here. Images over a
  // limit fall through to the plain write.
  if (opts.isGz && !hasPigz) {
    if (sizeTest < 4294967296.0f)
      return dcmWriteGz(gz.c_str(), pieces, 3, opts.gzLevel);
    printf("Warning: ");
    printf("Saving uncompressed data: internal compressor unable to process such large files.\n");
  } else if (opts.isGz && opts.isPipeToPigz) {
    if (opts.verbosity != 0)
      printf(" Optimal piped gz will fail if pigz version < 2.3.4.\n");
    return dcmWritePigzPipe(gz.c_str(), pieces, 3, opts);
  } else if (opts.isGz) {
    if (sizeTest <= 4294967296.0f)
      return dcmWritePigzFile(gz.c_str(), pieces, 3, opts, imgsz);
    printf("Warning: ");
    printf("Saving uncompressed data: image too large for pigz.\n");
  }
  const std::string nii = base + ".nii";
  return dcmWritePlain(nii.c_str(), pieces, 3);
}

int nii_saveNIIx(char *niiFilename, nifti_1_header hdr, unsigned char *im, TDCMopts opts) {
  TDICOMdata dcm;
  clear_dicom_data(&dcm);
  return nii_saveNII(niiFilename, hdr, im, opts, dcm);
}

int nii_saveNII3D(char *niiFilename, nifti_1_header hdr, unsigned char *im, TDCMopts opts,
                  TDICOMdata d) {
  // Dimensions 4 to 7 are multiplied together, so a 5-D image is split into all its volumes; a 3-D
  // image gives one file ending in "_1".
  const uint64_t nVol = countFrom(hdr, 4);
  nifti_1_header hdr3d = hdr;
  hdr3d.dim[0] = 3;
  for (int i = 4; i < 8; ++i)
    hdr3d.dim[i] = 0;
  const uint64_t volBytes = nii_ImgBytes(hdr3d);
  const int width = static_cast<int>(std::to_string(nVol).size());
  for (uint64_t i = 1; i <= nVol; ++i) {
    std::string name = std::string(niiFilename) + "_";
    const std::string number = std::to_string(i);
    // Zero padding keeps the files in volume order when sorted by name: 120 volumes run from
    // "_001" to "_120".
    name += std::string(static_cast<size_t>(width) - number.size(), '0') + number;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // The 3-D header limits any byte swap to this one volume, which is restored before the next is
    // saved. Files already written stay in place when a later volume fails.
    if (nii_saveNII(buf.data(), hdr3d, im + (i - 1) * volBytes, opts, d) != EXIT_SUCCESS)
      return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

int nii_saveForeign(char *niiFilename, nifti_1_header hdr, unsigned char *im, TDCMopts opts,
                    TDICOMdata d, TDTI4D *dti4D, int numDTI) {
  // Repeats the test of nii_saveNII because this function can also be called directly.
  if (opts.isOnlyBIDS || opts.isInMemoryOnly)
    return EXIT_SUCCESS;
  if (opts.saveFormat == 2)
    return nii_saveQVX(niiFilename, hdr, im, opts, d, dti4D, numDTI);
  return nii_saveNRRD(niiFilename, hdr, im, opts, d, dti4D, numDTI);
}
