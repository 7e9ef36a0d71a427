// Foreign inputs (ECAT7): see dcm_foreign.h.
#include "dcm_foreign.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "dcm_bids.h"
#include "dcm_gzip.h"
#include "dcm_header.h"
#include "dcm_naming.h"
#include "dcm_write.h"
#include "fio.h"

namespace {

// Turns one ECAT7 file into a NIfTI image with a sidecar. convert_foreign calls readEcat7, which
// takes the main header from byte 0 and the first directory block from byte 512; walkDirectory
// then gathers each volume's start block and scale, and readPixels loads the voxels into one
// malloc'd buffer. The byte order found in the main header travels with each Block and must be set
// before a number is read from it. Start blocks and sizes are checked against the file size before
// the buffer is allocated. convert_foreign saves the results and frees the buffer.
const int kBlock = 512;

// A 512-byte block of the file and its byte order.
struct Block {
  unsigned char b[kBlock];
  // True when the file's byte order is not the host's. The getters do not check off: off plus the
  // field's width must stay within 512.
  bool swap = false;

  int16_t i16(int off) const {
    uint16_t v;
    memcpy(&v, b + off, 2);
    if (swap)
      v = (uint16_t)((v >> 8) | (v << 8));
    return (int16_t)v;
  }
  int32_t i32(int off) const {
    uint32_t v;
    memcpy(&v, b + off, 4);
    if (swap)
      v = __builtin_bswap32(v);
    return (int32_t)v;
  }
  float f32(int off) const {
    // The bytes are swapped as an integer, and only the finished bit pattern is copied into a
    // float.
    uint32_t v = (uint32_t)i32(off);
    float f;
    memcpy(&f, &v, 4);
    return f;
  }
  // A text field of the given width, cleaned, into dest (which holds cap bytes).
  void text(int off, int width, char *dest, int cap) const {
    // One byte of dest is kept for the terminator, since a field that fills its width brings none:
    // width 32 with cap 16 copies 15.
    int n = width < cap - 1 ? width : cap - 1;
    memcpy(dest, b + off, (size_t)n);
    dest[n] = 0;
    strClean(dest);
  }
};

// Byte offset of block number b (numbered from 1); -1 for numbers below 1.
int64_t blockOffset(int64_t b) { return b < 1 ? -1 : (b - 1) * kBlock; }

// A negative offset is refused, so the -1 that blockOffset returns for a bad block number becomes
// a failed read. A short read fails too.
bool readAt(FILE *fp, int64_t offset, void *dest, size_t bytes) {
  if (offset < 0 || fseeko(fp, (off_t)offset, SEEK_SET) != 0)
    return false;
  return fread(dest, 1, bytes, fp) == bytes;
}

// The image subheader fields used.
struct SubHeader {
  // x, y and z come from signed 16-bit fields and may be zero or negative until readEcat7 has
  // checked them; the two times are in milliseconds.
  int dataType, x, y, z, frameDuration, frameStart;
  float scale, mm[3], matrix[9];
};

SubHeader parseSubHeader(const Block &h) {
  SubHeader s;
  s.dataType = h.i16(0);
  s.x = h.i16(4);
  s.y = h.i16(6);
  s.z = h.i16(8);
  s.scale = h.f32(26);
  for (int i = 0; i < 3; i++)
    s.mm[i] = h.f32(34 + 4 * i);
  s.frameDuration = h.i32(46);
  s.frameStart = h.i32(50);
  for (int i = 0; i < 9; i++)
    s.matrix[i] = h.f32(162 + 4 * i);
  return s;
}

// 0 marks an unsupported type, on which readEcat7 stops before using the size.
int bytesPerVoxel(int dataType) {
  switch (dataType) {
  case 1:
    return 1;
  case 6:
    return 2;
  case 7:
    return 4;
  default:
    return 0;
  }
}

// A directory block is consistent when its free and used entries add up to
// the 31 it holds (neither negative).
bool isConsistent(const Block &dir) {
  // Both counts come from the file, so they are added in 64 bits to avoid overflow. Passing limits
  // nUsed to 31, which keeps the last 16-byte entry, at 16 + 16 * 30 = 496, inside the block.
  int nFree = dir.i32(0), nUsed = dir.i32(12);
  return nFree >= 0 && nUsed >= 0 && int64_t(nFree) + nUsed == 31;
}

struct Volumes {
  std::vector<int64_t> start; // start block of each volume
  // Entry k belongs to start[k]; the two vectors grow together.
  std::vector<float> scale;
  // scaleVaries makes readPixels produce floats; failed makes readEcat7 refuse the file even if
  // start already holds volumes.
  bool scaleVaries = false, failed = false;
  SubHeader last;
};

// Walks the directory chain from the block at byte 512. A chain that comes
// back to a block it has read, or holds more volumes than the reader keeps,
// ends the walk.
void walkDirectory(FILE *fp, Block dir, const SubHeader &ref, Volumes *v) {
  // Block 2 is the one at byte (2 - 1) * 512 = 512, which the caller has already read.
  std::set<int64_t> seen = {2};
  v->last = ref;
  for (;;) {
    if (!isConsistent(dir))
      return;
    const int nUsed = dir.i32(12);
    if (nUsed == 0)
      return;
    for (int e = 0; e < nUsed; e++) {
      // Entries are 16 bytes long from byte 16, with the start block 4 bytes in: entry 2 has it at
      // 16 + 32 + 4 = 52.
      const int64_t startBlock = dir.i32(16 + 16 * e + 4);
      Block h;
      h.swap = dir.swap;
      if (!readAt(fp, blockOffset(startBlock), h.b, kBlock)) {
        printf("Error reading ECAT file (yet another image header)\n");
        v->failed = true;
        return;
      }
      SubHeader s = parseSubHeader(h);
      if (s.scale != ref.scale)
        v->scaleVaries = true;
      // The first volume's shape sets the buffer size and the length of each read, so a volume
      // that differs fails the file. The rest of this block is still walked, but no further block.
      if (s.dataType != ref.dataType || s.x != ref.x || s.y != ref.y || s.z != ref.z) {
        fprintf(stderr, "Error: ");
        fprintf(stderr, "Error: ECAT volumes have varying image dimensions\n");
        v->failed = true;
      }
      v->start.push_back(startBlock);
      v->scale.push_back(s.scale);
      v->last = s;
      if (v->start.size() >= kMaxECATVols) {
        v->failed = true; // more volumes than the reader keeps: refused below
        return;
      }
    }
    // A block with free entries ends the chain; only a full one (0 free, 31 used) leads on to the
    // block number at byte 4.
    if (dir.i32(0) > 0 || v->failed)
      return;
    const int64_t next = dir.i32(4);
    // Without this test a chain that loops would add the same volumes again until the limit was
    // reached, and the file would be refused.
    if (!seen.insert(next).second)
      return;
    if (!readAt(fp, blockOffset(next), dir.b, kBlock)) {
      printf("Error reading ECAT file (yet another list header)\n");
      v->failed = true;
      return;
    }
  }
}

void swapSamples(unsigned char *img, size_t n, int bpp) {
  if (bpp == 2)
    nifti_swap_2bytes(n, img);
  else if (bpp == 4)
    nifti_swap_4bytes(n, img);
}

// Reads the pixels of every volume; null after a message.
unsigned char *readPixels(FILE *fp, const char *fname, const SubHeader &ref, const Volumes &v,
                          bool swap, float calibration, bool *isFloat) {
  const int bpp = bytesPerVoxel(ref.dataType);
  const size_t nVox = (size_t)ref.x * ref.y * ref.z;
  const size_t volBytes = nVox * bpp;
  const size_t n = v.start.size();
  // The rescaling loop below reads 16-bit samples, which is type 6, so varying scales are refused
  // for the other types.
  if (v.scaleVaries && ref.dataType != 6) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "ECAT scale factor varies between volumes (check for updates) '%s'\n", fname);
    return nullptr;
  }
  const size_t outVoxBytes = v.scaleVaries ? 4 : (size_t)bpp;
  unsigned char *img = (unsigned char *)malloc(n * nVox * outVoxBytes);
  if (!img)
    return nullptr;
  // Holds one volume of raw samples while rescaling; otherwise fread writes straight into img and
  // this stays empty.
  std::vector<unsigned char> vol(v.scaleVaries ? volBytes : 0);
  for (size_t k = 0; k < n; k++) {
    // The pixels follow the subheader's block: with start block 3 the subheader lies at byte 1024
    // and the pixels at 3 * 512 = 1536.
    const int64_t offset = v.start[k] * kBlock;
    unsigned char *dest = v.scaleVaries ? vol.data() : img + k * volBytes;
    size_t got = 0;
    if (fseeko(fp, (off_t)offset, SEEK_SET) == 0)
      got = fread(dest, 1, volBytes, fp);
    if (got != volBytes) {
      printf("%zu Error reading ECAT file (offset %zu bytes %zu)\n", got, (size_t)offset,
             volBytes);
      free(img);
      return nullptr;
    }
    if (v.scaleVaries) {
      // The samples must be in host order before they are converted; the swap after the loop is
      // for volumes that were not rescaled.
      if (swap)
        nifti_swap_2bytes(nVox, dest);
      const float f = v.scale[k] * calibration;
      float *out = reinterpret_cast<float *>(img) + k * nVox;
      const int16_t *in = reinterpret_cast<const int16_t *>(dest);
      for (size_t i = 0; i < nVox; i++)
        out[i] = in[i] * f;
    }
  }
  if (!v.scaleVaries && swap)
    swapSamples(img, n * nVox, bpp);
  *isFloat = v.scaleVaries;
  return img;
}

} // namespace

void strClean(char *s) {
  size_t len = strlen(s);
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c < 32 || c > 126) {
      s[i] = 0;
      return;
    }
    if (c == ' ' || c == ',' || c == '/' || c == '\\' || c == '^' || c == '%' || c == '*')
      s[i] = '_';
  }
}

unsigned char *readEcat7(const char *fname, TDICOMdata *dcm, nifti_1_header *hdr, TDCMopts opts,
                         bool isWarnIfNotEcat) {
  FilePtr fp(fopen(fname, "rb"));
  unsigned char head[528];
  if (!fp || fread(head, 1, sizeof(head), fp.get()) != sizeof(head)) {
    printf("Problem reading ECAT7 file!\n");
    return nullptr;
  }
  if (memcmp(head, "MATRIX", 6) != 0) {
    if (isWarnIfNotEcat)
      printf("Signature not 'MATRIX' (ECAT7): '%s'\n", fname);
    return nullptr;
  }
  Block mh;
  memcpy(mh.b, head, kBlock);
  uint16_t fileType;
  memcpy(&fileType, mh.b + 50, 2);
  // Valid types are 1 to 14. In the wrong byte order a 7 reads as 0x0700 = 1792, so a value above
  // 255 shows that the file needs swapping.
  mh.swap = fileType > 255;
  const int swVersion = mh.i16(46), systemType = mh.i16(48), type = mh.i16(50);
  if (type < 1 || type > 14) {
    printf("Unknown ECAT file type %d\n", type);
    return nullptr;
  }
  Block dir;
  dir.swap = mh.swap;
  if (!readAt(fp.get(), kBlock, dir.b, kBlock)) {
    printf("Error reading ECAT file (list header)\n");
    return nullptr;
  }
  Block sub;
  sub.swap = mh.swap;
  // The first directory entry supplies the reference subheader; walkDirectory reads it again as
  // volume 0 and compares the others with it.
  if (!readAt(fp.get(), blockOffset(dir.i32(16 + 4)), sub.b, kBlock)) {
    printf("Error reading ECAT file (image header)\n");
    return nullptr;
  }
  const SubHeader ref = parseSubHeader(sub);
  const int bpp = bytesPerVoxel(ref.dataType);
  if (bpp == 0) {
    printf("Unknown or unsupported ECAT data type %d\n", ref.dataType);
    return nullptr;
  }
  Volumes vols;
  walkDirectory(fp.get(), dir, ref, &vols);
  // Every volume's pixels must lie in the file, and volumes do not share
  // bytes: together they cannot be larger than the file.
  const int64_t fileSize = fio_FileSize(fname);
  // A dimension of 0 or less gives 0, which fails the next test before it can divide by zero.
  const int64_t volBytes = ref.x > 0 && ref.y > 0 && ref.z > 0
                               ? (int64_t)ref.x * ref.y * ref.z * bpp
                               : 0;
  bool fits = volBytes > 0 && fileSize > 0 &&
              (int64_t)vols.start.size() <= fileSize / volBytes;
  // s * kBlock is where the pixels begin. In a file of 10240 bytes with volumes of 4096, s may be
  // at most (10240 - 4096) / 512 = 12.
  for (int64_t s : vols.start)
    if (s < 1 || s > fileSize / kBlock || s * kBlock > fileSize - volBytes)
      fits = false;
  if (vols.start.empty() || vols.failed || !fits) {
    printf("Failure to extract ECAT7 images\n");
    if (vols.start.size() >= kMaxECATVols)
      printf("Increase kMaxVols");
    else if (!vols.start.empty() && !vols.failed)
      printf("ECAT7 volumes of %lldx%lldx%lld voxels do not fit in the file '%s'\n",
             (long long)ref.x, (long long)ref.y, (long long)ref.z, fname);
    return nullptr;
  }
  float scale = ref.scale, calibration = mh.f32(144);
  bool isFloat = false;
  unsigned char *img = readPixels(fp.get(), fname, ref, vols, mh.swap, calibration, &isFloat);
  if (!img)
    return nullptr;
  int bits = 8 * bpp;
  // readPixels has already multiplied both factors into the voxels, so the slope stored in the
  // header must come out as 1.
  if (isFloat) {
    scale = calibration = 1.0f;
    bits = 32;
  }
  printf("Warning: ");
  printf("ECAT support VERY experimental (Spatial transforms unknown)\n");
  fp.reset();
  const int n = (int)vols.start.size();
  // Frame starts come from the file: their difference can exceed an int.
  const float timeBetween =
      n == 1 ? (float)ref.frameDuration
             : (float)((int64_t)vols.last.frameStart - ref.frameStart) / (n - 1);
  TDICOMdata &d = *dcm;
  mh.text(66, 8, d.imageComments, kDICOMStrLarge);
  mh.text(78, 32, d.procedureStepDescription, kDICOMStr);
  mh.text(154, 12, d.protocolName, kDICOMStr);
  mh.text(166, 16, d.patientID, kDICOMStr);
  mh.text(182, 16, d.accessionNumber, kDICOMStr);
  mh.text(198, 32, d.patientName, kDICOMStr);
  mh.text(312, 32, d.seriesDescription, kDICOMStr);
  d.ecatDosage = mh.f32(474);
  d.ecatIsotopeHalfLife = mh.f32(74);
  if (opts.verbosity != 0) {
    printf("ECAT7 details for '%s'\n", fname);
    printf(" Software version %d\n", swVersion);
    printf(" System Type %d\n", systemType);
    printf(" Frame duration %dms\n", ref.frameDuration);
    printf(" Time between volumes %gms\n", timeBetween);
    printf(" Patient name '%s'\n", d.patientName);
    printf(" Patient ID '%s'\n", d.patientID);
    printf(" Accession number '%s'\n", d.accessionNumber);
    printf(" Study description '%s'\n", d.seriesDescription);
    printf(" Study type '%s'\n", d.protocolName);
    printf(" Isotope name '%s'\n", d.imageComments);
    printf(" Isotope halflife %gs\n", d.ecatIsotopeHalfLife);
    printf(" Radiopharmaceutical '%s'\n", d.procedureStepDescription);
    printf(" Dosage %gbequerels/cc\n", d.ecatDosage);
    if (!vols.scaleVaries) {
      printf(" Scale factor %12.12g\n", scale);
      printf(" ECAT calibration factor %8.12g\n", calibration);
    }
    printf(" NIfTI scale slope %12.12g\n", scale * calibration);
  }
  d.manufacturer = kMANUFACTURER_SIEMENS;
  snprintf(d.manufacturersModelName, kDICOMStr, "%d", systemType);
  d.bitsAllocated = bits;
  d.bitsStored = 15;
  d.samplesPerPixel = 1;
  d.isFloat = isFloat;
  d.xyzDim[1] = ref.x;
  d.xyzDim[2] = ref.y;
  d.xyzDim[3] = ref.z;
  d.xyzDim[4] = n;
  // Three frames starting at 0, 60000 and 120000 ms give 120000 / 2 = 60000; a single frame gives
  // its own duration.
  d.TR = timeBetween;
  for (int i = 0; i < 3; i++)
    d.xyzMM[i + 1] = ref.mm[i] * 10.0f;
  // Works from the fields of d, so they are filled first; the matrix below needs the pixdim values
  // in hdr.
  if (headerDcmConv(d, hdr, false) != 0) {
    free(img);
    return nullptr;
  }
  mat44 m;
  memset(&m, 0, sizeof(m));
  const int dims[3] = {ref.x, ref.y, ref.z};
  for (int i = 0; i < 3; i++) {
    // Each axis is flipped and its origin put near the middle: 128 voxels of 2 mm get an offset of
    // 126 / 2 * 2 = 126, so voxel 63 lands on 0.
    m.m[i][i] = -hdr->pixdim[i + 1];
    m.m[i][3] = (dims[i] - 2) / 2.0f * d.xyzMM[i + 1];
  }
  m.m[3][3] = 1;
  setQSForm(hdr, m, false);
  for (float f : ref.matrix)
    if (f != 0.0f) {
      printf("Warning: ");
      printf("ECAT volume appears to store spatial transformation matrix (please check for "
             "updates)\n");
      break;
    }
  hdr->scl_slope = scale * calibration;
  const float tilt = mh.f32(110);
  if (tilt != 0.0f)
    printf("Warning: ECAT gantry tilt not supported %g\n", tilt);
  return img;
}

int convert_foreign(const char *fn, TDCMopts opts) {
  // Results that stay in memory are DICOM series: other files are left alone.
  if (opts.isInMemoryOnly)
    return 1;
  TDICOMdata d;
  // readEcat7 sets only some of the fields, so the others need their cleared values.
  clear_dicom_data(&d);
  nifti_1_header hdr;
  unsigned char *img = readEcat7(fn, &d, &hdr, opts, false);
  if (!img)
    return 1;
  char niiFilename[2048];
  int ret = nii_createFilename(d, niiFilename, opts);
  if (ret != 0) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Failed to save ECAT as '%s'\n", fn);
    free(img);
    return ret;
  }
  printf("Saving ECAT as '%s'\n", niiFilename);
  DcmOutputGroup files; // the sidecar goes into place with its image
  nii_SaveBIDS(niiFilename, d, opts, &hdr, fn);
  ret = nii_saveNIIx(niiFilename, hdr, img, opts);
  free(img);
  // A failed commit turns a successful write into 1, while the writer's own non-zero status is
  // kept.
  if (files.commit() != 0 && ret == 0)
    ret = 1;
  return ret;
}
