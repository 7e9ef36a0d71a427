// Pixel loading and reshaping: see dcm_pixels.h.
#include "dcm_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcm_header.h"
#include "dcm_jpeg_baseline.h"
#include "dcm_jpeg_lossless.h"
#include "dcm_rle.h"

namespace {
// Turns on the matrix printouts of the flip functions. The variable must hold exactly "yes"; unset
// or with another value it gives false.
bool wrapperDebug() {
  const char *s = getenv("DCMCONVKQWRAPPER_DEBUG");
  return s && strcmp(s, "yes") == 0;
}

// Number of 2-D planes: product of dim[3..7], each below 2 counting as 1.
int64_t planeCount(const nifti_1_header &h) {
  // The product is kept in 64 bits, since several short dimensions multiplied together can exceed
  // 32 bits.
  int64_t n = 1;
  for (int i = 3; i < 8; i++)
    if (h.dim[i] > 1)
      n *= h.dim[i];
  return n;
}

int64_t dimOr1(short v) { return v > 1 ? v : 1; }

// One sample type to float, without a per-voxel type switch.
template <typename T> void widen(const T *in, int64_t n, float *out) {
  for (int64_t i = 0; i < n; i++)
    out[i] = (float)in[i];
}

// Reverses the order of the `count` blocks of `blockBytes` bytes in each of
// `groups` consecutive runs (rows of a plane, slices of a volume).
void reverseBlocks(unsigned char *img, int64_t groups, int64_t count, int64_t blockBytes) {
  std::vector<unsigned char> tmp((size_t)blockBytes);
  for (int64_t g = 0; g < groups; g++) {
    unsigned char *run = img + g * count * blockBytes;
    // Swapping pairs from both ends reverses the run in place with one block of scratch space.
    // With five blocks, 0 and 4 then 1 and 3 are exchanged and the middle one stays.
    for (int64_t k = 0; k < count / 2; k++) {
      unsigned char *a = run + k * blockBytes, *b = run + (count - 1 - k) * blockBytes;
      memcpy(tmp.data(), a, (size_t)blockBytes);
      memcpy(a, b, (size_t)blockBytes);
      memcpy(b, tmp.data(), (size_t)blockBytes);
    }
  }
}

// Rebuilds the 4x4 voxel-to-world matrix from the three rows the header stores; the fourth row is
// 0 0 0 1.
mat44 sformOf(const nifti_1_header &h) {
  mat44 m;
  for (int j = 0; j < 4; j++) {
    m.m[0][j] = h.srow_x[j];
    m.m[1][j] = h.srow_y[j];
    m.m[2][j] = h.srow_z[j];
    m.m[3][j] = (j == 3) ? 1.0f : 0.0f;
  }
  return m;
}

void printRows(const mat44 &m) {
  for (int i = 0; i < 4; i++)
    printf("\t%f %f %f %f\n", m.m[i][0], m.m[i][1], m.m[i][2], m.m[i][3]);
}

// Moves the origin to voxel `far` and negates the given column.
mat44 flippedSform(const nifti_1_header &h, vec4 far, int column) {
  // Keeps each sample at its world position once its axis is reversed in memory. With ten slices 3
  // mm apart along z from z = -10, the origin becomes -10 + 9 * 3 = 17 and the slice column -3, so
  // index 9 lands on -10 again. The caller must reverse the pixels too.
  mat44 m = sformOf(h);
  vec4 origin = nifti_vect44mat44_mul(far, m);
  mat33 s, d;
  memset(&d, 0, sizeof(d));
  for (int i = 0; i < 3; i++) {
    d.m[i][i] = (i == column) ? -1.0f : 1.0f;
    for (int j = 0; j < 3; j++)
      s.m[i][j] = m.m[i][j];
  }
  // Multiplying on the right by the diagonal matrix changes the sign of one column, that is one
  // voxel axis, and leaves the other two as they were.
  s = nifti_mat33_mul(s, d);
  mat44 r = m;
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++)
      r.m[i][j] = s.m[i][j];
    r.m[i][3] = origin.v[i];
  }
  return r;
}
} // namespace

// Expands packed 12-bit samples to 16-bit words within the same buffer, which must already have
// the full 16-bit size with the packed bytes at its start.
void conv12bit16bit(unsigned char *img, nifti_1_header hdr) {
  printf("Warning: ");
  printf("Support for images that allocate 12 bits is experimental\n");
  if (hdr.bitpix < 8)
    return;
  int64_t n = (int64_t)(nii_ImgBytes(hdr) / (uint64_t)(hdr.bitpix / 8));
  // Runs from the last sample to the first because the output overtakes the input: sample 5 is
  // read from bytes 7 and 8 but written to bytes 10 and 11. Going forwards would overwrite packed
  // samples not yet read.
  for (int64_t k = n - 1; k >= 0; k--) {
    int64_t p = (3 * k) / 2;
    // Two samples share three bytes: the first takes byte 0 and the high
    // nibble of byte 1, the second the low nibble of byte 1 and byte 2.
    uint16_t v = (k % 2 == 0) ? (uint16_t)(((img[p] << 8) | img[p + 1]) >> 4)
                              : (uint16_t)(((img[p] & 0x0F) << 8) | img[p + 1]);
    // The low byte goes first, so the words are little-endian on every platform.
    img[2 * k] = (unsigned char)(v & 0xFF);
    img[2 * k + 1] = (unsigned char)(v >> 8);
  }
}

// Cuts each 16-bit word down to its stored bits, moved to the bottom of the word and sign-extended
// when the data are signed. Colour, other sample types and other allocations are left alone.
void nii_maskStoredBits(unsigned char *img, const nifti_1_header *hdr, const TDICOMdata &d) {
  if (!img || (hdr->datatype != DT_INT16 && hdr->datatype != DT_UINT16) || d.samplesPerPixel != 1 ||
      (d.bitsAllocated != 12 && d.bitsAllocated != 16))
    return;
  // Unpacked 12-bit samples fill the low 12 bits of their words.
  const int width = d.bitsAllocated;
  const int stored = d.bitsStored;
  if (stored <= 0 || stored > width)
    return;
  // A high bit that cannot hold the stored width, or lies beyond the allocated one, is replaced by
  // the value for samples sitting at the bottom of the word.
  const int high = d.highBit >= stored - 1 && d.highBit < width ? d.highBit : stored - 1;
  // Shifted up the bits above the sample fall off; shifted down
  // (arithmetically when signed) those below it, and the sign fills in.
  const int up = 15 - high, down = 16 - stored;
  if (up == 0 && down == 0)
    return;
  const size_t n = (size_t)(nii_ImgBytes(*hdr) / 2);
  for (size_t i = 0; i < n; i++) {
    uint16_t w;
    memcpy(&w, img + 2 * i, 2);
    // With 12 stored bits and high bit 11 both shifts are 4: 0x0FFF becomes 0xFFF0, then -1 if
    // signed or 0x0FFF if unsigned. With high bit 15 only the downward shift is left.
    const uint16_t top = (uint16_t)(w << up);
    w = d.isSigned ? (uint16_t)((int16_t)top >> down) : (uint16_t)(top >> down);
    memcpy(img + 2 * i, &w, 2);
  }
}

// Reads one contiguous block of uncompressed pixels into a malloc'd buffer that the caller must
// free. Every failure returns null, with the file closed and the buffer released.
unsigned char *nii_loadImgCore(const char *fn, nifti_1_header hdr, int bitsAllocated,
                               int imageStart) {
  uint64_t imgsz = nii_ImgBytes(hdr);
  // The header describes 16-bit words, but packed 12-bit data take three quarters of that on disk:
  // a 256x256 plane needs 98304 bytes, not 131072.
  uint64_t toRead = (bitsAllocated == 12) ? (uint64_t)llround((double)imgsz * 0.75) : imgsz;
  FILE *fp = fopen(fn, "rb");
  if (!fp) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to open '%s'\n", fn);
    return nullptr;
  }
  fseeko(fp, 0, SEEK_END);
  int64_t fileLen = ftello(fp);
  // Checked before allocating, so a truncated file is refused without reserving memory for the
  // whole image. A longer file is accepted and its extra bytes ignored.
  if (imageStart < 0 || fileLen < (int64_t)(toRead + (uint64_t)imageStart)) {
    printf("FileSize < (ImageSize+HeaderSize): %ld < (%zu+%zu) \n", (long)fileLen, (size_t)toRead,
           (size_t)imageStart);
    printf("Warning: ");
    printf("File not large enough to store image data: %s\n", fn);
    fclose(fp);
    return nullptr;
  }
  // Sized for the unpacked image even when fewer bytes are read, which gives conv12bit16bit the
  // room to expand in place.
  unsigned char *img = (unsigned char *)malloc((size_t)imgsz);
  if (!img) {
    fclose(fp);
    return nullptr;
  }
  size_t got = 0;
  if (fseeko(fp, imageStart, SEEK_SET) == 0)
    got = fread(img, 1, (size_t)toRead, fp);
  fclose(fp);
  if (got != toRead) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Only loaded %zu of %zu bytes for %s\n", got, (size_t)toRead, fn);
    free(img);
    return nullptr;
  }
  if (bitsAllocated == 12)
    conv12bit16bit(img, hdr);
  return img;
}

// Cuts each tile out of one large mosaic image and stacks them as slices. On success the input
// buffer is freed and the header takes the tile size; on failure null is returned, and both the
// buffer and the header stay as they were, so the caller still owns the input.
unsigned char *nii_demosaic(unsigned char *img, nifti_1_header *hdr, int tiles, bool isUIH) {
  if (tiles <= 1)
    return img;
  const int64_t W = hdr->dim[1], H = hdr->dim[2];
  // The grid is the smallest square that holds the tiles, except that UIH data drop empty rows: 40
  // tiles give 7 columns, with 7 rows normally and 6 for UIH.
  int64_t C = (int64_t)ceil(sqrt((double)tiles));
  int64_t R = isUIH ? (int64_t)ceilf((float)tiles / (float)C) : C;
  // The tile count must fit the header's short dimension, and each tile must be at least one pixel
  // wide and high.
  if (tiles > 32767 || (int64_t)tiles > W * H || W / C < 1 || H / R < 1) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Mosaic of %d tiles does not fit a %ldx%ld image\n", tiles, (long)W, (long)H);
    return nullptr;
  }
  const int64_t bpp = hdr->bitpix / 8;
  nifti_1_header out = *hdr;
  out.dim[1] = (short)(W / C);
  out.dim[2] = (short)(H / R);
  out.dim[3] = (short)tiles;
  unsigned char *dst = (unsigned char *)malloc((size_t)nii_ImgBytes(out));
  if (!dst)
    return nullptr;
  const int64_t tileW = out.dim[1], tileH = out.dim[2];
  const int64_t lineBytes = tileW * bpp, srcStep = W * bpp;
  unsigned char *o = dst;
  for (int64_t t = 0; t < tiles; t++) {
    int64_t col = t % C, row = t / C;
    int64_t src = row * ((W * H / R) * bpp) + col * lineBytes;
    for (int64_t y = 0; y < tileH; y++) {
      memcpy(o, img + src + y * srcStep, (size_t)lineBytes);
      o += lineBytes;
    }
  }
  free(img);
  *hdr = out;
  return dst;
}

unsigned char *nii_flipImgY(unsigned char *img, nifti_1_header *hdr) {
  if (!img || hdr->dim[2] < 2)
    return img;
  int64_t lineBytes = (int64_t)hdr->dim[1] * hdr->bitpix / 8;
  int64_t planes = planeCount(*hdr);
  // Planar colour holds three separate one-byte planes per slice, so each is flipped as its own
  // image with lines of dim[1] bytes. Using three-byte lines here would mix rows and colours.
  if (hdr->datatype == DT_RGB24 && hdr->bitpix == 24 && hdr->intent_code == 0) {
    lineBytes = hdr->dim[1];
    planes *= 3;
  }
  reverseBlocks(img, planes, hdr->dim[2], lineBytes);
  return img;
}

unsigned char *nii_flipImgZ(unsigned char *img, nifti_1_header *hdr) {
  if (!img || hdr->dim[3] < 2)
    return img;
  const int64_t sliceBytes = (int64_t)hdr->dim[1] * hdr->dim[2] * hdr->bitpix / 8;
  const int64_t slices = hdr->dim[3];
  // Slices are reversed inside each volume separately, so the order of the volumes does not
  // change.
  int64_t vols = 1;
  for (int i = 4; i < 8; i++)
    vols *= dimOr1(hdr->dim[i]);
  reverseBlocks(img, vols, slices, sliceBytes);
  return img;
}

unsigned char *nii_flipY(unsigned char *img, nifti_1_header *hdr) {
  if (wrapperDebug()) {
    printf("nii_flipY() Q44 before flipping ...\n");
    printRows(sformOf(*hdr));
  }
  // The matrix must be derived before anything changes the header. A one-row image still gets its
  // row direction negated here, while its origin and pixels stay the same.
  mat44 Q = flippedSform(*hdr, setVec4(0, (float)(hdr->dim[2] - 1), 0), 1);
  if (wrapperDebug()) {
    printf("nii_flipY() (MATRIX_DEBUG) Q44 after flipping row direction ...\n");
    printRows(Q);
  }
  setQSForm(hdr, Q, true);
  return nii_flipImgY(img, hdr);
}

unsigned char *nii_flipZ(unsigned char *img, nifti_1_header *hdr) {
  // A single slice has nothing to reverse, so geometry and pixels are both left untouched.
  if (hdr->dim[3] < 2)
    return img;
  if (wrapperDebug()) {
    printf("nii_flipZ() Q44 before flipping ...\n");
    printRows(sformOf(*hdr));
  }
  mat44 Q = flippedSform(*hdr, setVec4(0, 0, (float)(hdr->dim[3] - 1)), 2);
  if (wrapperDebug()) {
    printf("nii_flipZ() (MATRIX_DEBUG) Q44 after flipping slice direction ...\n");
    printRows(Q);
    printf("nii_flipZ() flip image Z\n");
  }
  setQSForm(hdr, Q, true);
  return nii_flipImgZ(img, hdr);
}

// Turns RGB triplets into a red, a green and a blue plane within each slice. With four pixels per
// slice, the green of pixel 1 moves from byte 4 to byte 5.
unsigned char *nii_rgb2planar(unsigned char *img, nifti_1_header *hdr, int isPlanar) {
  if (!img || hdr->datatype != DT_RGB24 || isPlanar == 1)
    return img;
  const int64_t N = (int64_t)hdr->dim[1] * hdr->dim[2];
  const int64_t planes = planeCount(*hdr);
  std::vector<unsigned char> tmp((size_t)(3 * N));
  for (int64_t p = 0; p < planes; p++) {
    unsigned char *plane = img + p * 3 * N;
    // The slice is copied first because source and destination positions overlap; rearranging
    // directly would overwrite samples still to be read.
    memcpy(tmp.data(), plane, (size_t)(3 * N));
    for (int64_t j = 0; j < N; j++) {
      plane[j] = tmp[(size_t)(3 * j)];
      plane[j + N] = tmp[(size_t)(3 * j + 1)];
      plane[j + 2 * N] = tmp[(size_t)(3 * j + 2)];
    }
  }
  return img;
}

// The inverse of nii_rgb2planar, slice by slice. The flag gives the current layout, so 0 means the
// data are interleaved already.
unsigned char *nii_planar2rgb(unsigned char *img, nifti_1_header *hdr, int isPlanar) {
  if (!img || hdr->datatype != DT_RGB24 || isPlanar == 0)
    return img;
  const int64_t N = (int64_t)hdr->dim[1] * hdr->dim[2];
  const int64_t planes = planeCount(*hdr);
  std::vector<unsigned char> tmp((size_t)(3 * N));
  for (int64_t p = 0; p < planes; p++) {
    unsigned char *plane = img + p * 3 * N;
    memcpy(tmp.data(), plane, (size_t)(3 * N));
    for (int64_t j = 0; j < N; j++) {
      plane[3 * j] = tmp[(size_t)j];
      plane[3 * j + 1] = tmp[(size_t)(j + N)];
      plane[3 * j + 2] = tmp[(size_t)(j + 2 * N)];
    }
  }
  return img;
}

// Replaces integer samples by scaled 32-bit floats. The input buffer is freed and the new one
// returned; for other sample types, or if memory runs out, the original comes back with its header
// unchanged.
unsigned char *nii_iVaries(unsigned char *img, nifti_1_header *hdr, TDTI4D *dti4D) {
  const int64_t planeVox = (int64_t)hdr->dim[1] * hdr->dim[2];
  const int64_t N = planeVox * planeCount(*hdr);
  if (N <= 0 || !img)
    return img;
  const int dt = hdr->datatype;
  if (dt != DT_UINT8 && dt != DT_UINT16 && dt != DT_INT16 && dt != DT_INT32)
    return img;
  float *f = (float *)malloc(sizeof(float) * (size_t)N);
  if (!f)
    return img;
  switch (dt) {
  case DT_UINT8:
    widen(img, N, f);
    break;
  case DT_UINT16:
    widen(reinterpret_cast<const uint16_t *>(img), N, f);
    break;
  case DT_INT16:
    widen(reinterpret_cast<const int16_t *>(img), N, f);
    break;
  default:
    widen(reinterpret_cast<const int32_t *>(img), N, f);
    break;
  }
  free(img);
  // Per-plane scaling needs a nonzero first scale and no more than kMaxDTI4D planes; otherwise one
  // slope and intercept from the header serve the whole image.
  bool perPlane = dti4D && dti4D->intenScale[0] != 0.0f && planeCount(*hdr) <= kMaxDTI4D;
  if (perPlane) {
    if (dti4D->RWVScale[0] != 0.0f) {
      printf("Warning: ");
      printf("Intensity scale/slope using 0028,1053 and 0028,1052");
    }
    const int64_t planes = N / planeVox;
    for (int64_t s = 0; s < planes; s++) {
      // The tables are indexed by the plane's current position, so any reordering must come first.
      // A stored 100 with scale 2 and intercept -5 becomes 195.
      const float scale = dti4D->intenScale[s], inter = dti4D->intenIntercept[s];
      float *plane = f + s * planeVox;
      for (int64_t j = 0; j < planeVox; j++)
        plane[j] = plane[j] * scale + inter;
    }
  } else {
    // Locals: the stores through f could otherwise alias the header's floats.
    const float slope = hdr->scl_slope, inter = hdr->scl_inter;
    for (int64_t i = 0; i < N; i++)
      f[i] = f[i] * slope + inter;
  }
  // The scaling is now in the samples, so the header is reset to the identity; keeping the old
  // slope would make readers apply it twice.
  hdr->scl_slope = 1;
  hdr->scl_inter = 0;
  hdr->datatype = DT_FLOAT32;
  hdr->bitpix = 32;
  return reinterpret_cast<unsigned char *>(f);
}

// Puts planes into output order: sliceOrder[i] names the stored plane that belongs at position i,
// so {2, 0, 1} puts stored plane 2 first. Without memory for the copy the planes stay in stored
// order.
unsigned char *nii_reorderSlicesX(unsigned char *img, nifti_1_header *hdr, TDTI4D *dti4D) {
  const int64_t P = planeCount(*hdr);
  if (!img || !dti4D || P == 1 || P >= 65536)
    return img;
  const int64_t planeBytes = (int64_t)hdr->dim[1] * hdr->dim[2] * hdr->bitpix / 8;
  const uint64_t bytes = nii_ImgBytes(*hdr);
  unsigned char *copy = (unsigned char *)malloc((size_t)bytes);
  if (!copy)
    return img;
  // Planes are taken from an untouched copy, since a position may be overwritten before its old
  // plane is needed elsewhere.
  memcpy(copy, img, (size_t)bytes);
  for (int64_t i = 0; i < P; i++) {
    int k = dti4D->sliceOrder[i];
    // A bad entry is reported and skipped, which leaves the plane stored at that position in
    // place.
    if (k < 0 || k >= P) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "Re-ordered slice out-of-volume %d\n", k);
      continue;
    }
    if (k != i)
      memcpy(img + i * planeBytes, copy + (int64_t)k * planeBytes, (size_t)planeBytes);
  }
  free(copy);
  return img;
}

unsigned char *nii_byteswap(unsigned char *img, nifti_1_header *hdr) {
  // Single-byte samples have no byte order. Widths other than 16, 32 and 64, such as 24-bit
  // colour, match no branch below and also pass unchanged.
  if (!img || hdr->bitpix <= 8)
    return img;
  size_t n = (size_t)(nii_ImgBytes(*hdr) / (uint64_t)(hdr->bitpix / 8));
  if (hdr->bitpix == 16)
    nifti_swap_2bytes(n, img);
  else if (hdr->bitpix == 32)
    nifti_swap_4bytes(n, img);
  else if (hdr->bitpix == 64)
    nifti_swap_8bytes(n, img);
  return img;
}

// Loads one file's pixels and brings header and data into agreement: decode, trim to stored bits,
// cut mosaics, split volumes, then reorder and scale. Each step relies on the dimensions and
// sample type left by the one before. Null means the image could not be loaded.
unsigned char *nii_loadImgXL(const char *fn, nifti_1_header *hdr, TDICOMdata d, bool iVaries,
                             int compressFlag, int verbosity, TDTI4D *dti4D) {
  (void)compressFlag;
  if (headerDcmConv(d, hdr, true) != 0)
    return nullptr;
  // Only 8-bit colour has a NIfTI datatype: three wider samples per voxel
  // would be labelled as one.
  if (d.samplesPerPixel > 1 && hdr->datatype != DT_RGB24) {
    printf("Unsupported DICOM bit-depth %d with %d samples per pixel\n", d.bitsAllocated,
           d.samplesPerPixel);
    return nullptr;
  }
  unsigned char *img = nullptr;
  const uint64_t imgBytes = nii_ImgBytes(*hdr);
  switch (d.compressionScheme) {
  case kCOMPRESS_NONE:
    img = nii_loadImgCore(fn, *hdr, d.bitsAllocated, d.imageStart);
    // Only this uncompressed path swaps here, and it must do so before the bits are masked, as the
    // shifts work on native words.
    if (img && d.isLittleEndian != littleEndianPlatform() && hdr->bitpix > 8)
      img = nii_byteswap(img, hdr);
    if (img && hdr->datatype == DT_RGB24)
      img = nii_rgb2planar(img, hdr, d.isPlanarRGB);
    break;
  case kCOMPRESS_JPEG2000:
    printf("Software not set up to decompress DICOM\n");
    return nullptr;
  case kCOMPRESS_LOSSLESS_JPEG:
    img = nii_loadImgJPEGC3(fn, *hdr, d, verbosity);
    break;
  case kCOMPRESS_BASELINE_JPEG:
    // The streams say their own size: together they must be the header's.
    img = nii_loadImgJPEG50(fn, d, (size_t)imgBytes,
                            (int)std::min<int64_t>(planeCount(*hdr), INT32_MAX));
    if (img && hdr->datatype == DT_RGB24)
      img = nii_rgb2planar(img, hdr, d.isPlanarRGB);
    break;
  case kCOMPRESS_RLE:
    // The segments are colour planes whatever the planar flag says; the
    // decoder interleaves them.
    img = nii_loadImgRLE(fn, *hdr, d);
    if (img && hdr->datatype == DT_RGB24)
      img = nii_rgb2planar(img, hdr, 0);
    break;
  case kCOMPRESS_PMSCT_RLE1:
    img = nii_loadImgPMSCT_RLE1(fn, *hdr, d);
    break;
  default:
    return nullptr;
  }
  if (!img)
    return nullptr;
  // Each file's own layout, before tiles are cut and words become floats.
  nii_maskStoredBits(img, hdr, d);
  if (d.CSA.mosaicSlices > 1) {
    unsigned char *tiles =
        nii_demosaic(img, hdr, d.CSA.mosaicSlices, d.manufacturer == kMANUFACTURER_UIH);
    if (!tiles) {
      // nii_demosaic leaves its input alone when it fails, so the buffer has to be released here.
      free(img);
      return nullptr;
    }
    img = tiles;
  }
  // Without per-volume tables there is no reordering to wait for, and the header's single slope is
  // used.
  if (!dti4D && !d.isFloat && iVaries)
    img = nii_iVaries(img, hdr, nullptr);
  int L = d.locationsInAcquisition;
  // Splits a flat stack into volumes when it holds a whole number of them: 120 planes with 30
  // locations become 30 slices by 4 volumes. A header that already has a fourth dimension is kept.
  if (L > 1 && hdr->dim[0] < 4 && hdr->dim[3] % L == 0 && hdr->dim[3] > L) {
    hdr->dim[4] = (short)(hdr->dim[3] / L);
    hdr->dim[3] = (short)L;
    hdr->dim[0] = 4;
  }
  if (dti4D) {
    // A negative first entry means there is no order table. Reordering precedes scaling because
    // nii_iVaries matches scales to final plane positions.
    if (dti4D->sliceOrder[0] >= 0)
      img = nii_reorderSlicesX(img, hdr, dti4D);
    if (!d.isFloat && iVaries)
      img = nii_iVaries(img, hdr, dti4D);
  }
  TDICOMdata copy = d;
  copy.isPlanarRGB = true;
  // Done last, so that it sees the dimensions left by the mosaic cutting and the volume split.
  headerDcmConvSForm(copy, copy, hdr, 0);
  return img;
}
