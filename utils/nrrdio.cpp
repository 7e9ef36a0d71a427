#include "nrrdio.h"

#include <sys/stat.h>

#include <teem/nrrd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libload.h"
#include "log.h"
#include "matrix.h"

namespace {

// Owners of teem's objects.
struct NrrdOwner {
  Nrrd *n = nrrdNew();
  ~NrrdOwner() {
    if (n)
      nrrdNuke(n);
  }
};
struct IoOwner {
  NrrdIoState *io = nrrdIoStateNew();
  ~IoOwner() {
    if (io)
      nrrdIoStateNix(io);
  }
};

// Prints teem's pending error text after the given line, on stderr.
void troubleReading(const char *fname) {
  char *err = biffGetDone(KQLIB_DATA(KQLIB_TEEM, nrrdBiffKey));
  std::fprintf(stderr, "mriNrrdRead: trouble reading \"%s\":\n%s", fname, err ? err : "");
  std::free(err);
}

int64_t sizeOf(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    errno = 0;
    return 0;
  }
  return static_cast<int64_t>(st.st_size);
}

// The bytes the data can be read from: the named data files, or the header
// file itself when the data follow the header.
int64_t dataRoom(const char *fname, const NrrdIoState *io) {
  if (!io->dataFNArr || io->dataFNArr->len == 0)
    return sizeOf(fname);
  int64_t total = 0;
  for (unsigned int i = 0; i < io->dataFNArr->len; i++) {
    std::string name = io->dataFN[i] ? io->dataFN[i] : "";
    if (!name.empty() && name[0] != '/' && io->path && *io->path)
      name = std::string(io->path) + "/" + name;
    total += sizeOf(name);
  }
  return total;
}

// Samples get a type that holds every value they can take: signed bytes the
// signed 16-bit type, unsigned 16-bit ones the unsigned 16-bit type, and
// unsigned 32-bit ones the 64-bit type (float would round values above 2^24).
int voxelTypeOf(int t) {
  switch (t) {
  case nrrdTypeChar:
    return MRI_INT16;
  case nrrdTypeUChar:
    return MRI_UCHAR;
  case nrrdTypeShort:
    return MRI_INT16;
  case nrrdTypeUShort:
    return MRI_UINT16;
  case nrrdTypeInt:
    return MRI_INT;
  case nrrdTypeUInt:
    return MRI_INT64;
  case nrrdTypeLLong:
  case nrrdTypeULLong:
    return MRI_INT64;
  case nrrdTypeFloat:
    return MRI_FLOAT;
  default:
    return -1;
  }
}

// A finite, non-zero spatial step for every one of the first three axes:
// space directions when the file names a 3-D space, otherwise spacings.
bool axisUsable(const NrrdAxisInfo &a, bool inSpace) {
  if (!inSpace)
    return std::isfinite(a.spacing) && a.spacing != 0;
  double len2 = 0;
  for (int k = 0; k < 3; k++) {
    if (!std::isfinite(a.spaceDirection[k]))
      return false;
    len2 += a.spaceDirection[k] * a.spaceDirection[k];
  }
  return len2 > 0;
}

// 3-D or 4-D arrays whose first three axes are spatial: directions in a 3-D
// space, or spacings without one. Anything else (a list axis first, a 2-D
// array, a space with time) is not a volume of ours.
bool shapeAccepted(const Nrrd *n) {
  if (n->dim != 3 && n->dim != 4)
    return false;
  if (n->spaceDim != 3 && n->spaceDim != 0)
    return false;
  for (int a = 0; a < 3; a++)
    if (!axisUsable(n->axis[a], n->spaceDim == 3))
      return false;
  return true;
}

void describeRefusedShape(const char *fname, const Nrrd *n) {
  std::printf("mriNrrdRead: \"%s\" is a %d-dimensional nrrd of type %d (%s)\n", fname,
              static_cast<int>(n->dim), n->type,
              airEnumStr(KQLIB_DATA(KQLIB_TEEM, nrrdType), n->type));
  std::printf("mriNrrdRead: the array contains %d elements, %d bytes in size\n",
              static_cast<int>(nrrdElementNumber(n)),
              static_cast<int>(nrrdElementNumber(n) * nrrdElementSize(n)));
  if (n->content)
    std::printf("mriNrrdRead: content: %s\n", n->content);
  errno = 0;
  ErrorPrintf(ERROR_NOT_SUPPORTED, "Nrrd input of diffusion data not supported!");
}

// Reads the header alone and checks that its data can be read: shape,
// encoding, and a size the data files can hold. False after the report.
bool headerAccepted(const char *fname) {
  NrrdOwner head;
  IoOwner io;
  io.io->skipData = AIR_TRUE;
  if (nrrdLoad(head.n, fname, io.io)) {
    troubleReading(fname);
    return false;
  }
  if (!shapeAccepted(head.n)) {
    describeRefusedShape(fname, head.n);
    return false;
  }
  const NrrdEncoding *enc = io.io->encoding;
  if (!enc || enc->isCompression) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "mriNrrdRead: %s: %s-encoded data are not read", fname,
                enc ? enc->name : "unknown");
    return false;
  }
  if (voxelTypeOf(head.n->type) < 0) {
    std::printf("mriNrrdRead: Unsupported type: %d (%s)\n", head.n->type,
                airEnumStr(KQLIB_DATA(KQLIB_TEEM, nrrdType), head.n->type));
    return false;
  }
  // Every element takes at least its size in bytes (raw), two characters
  // per byte (hex) or one character (ASCII).
  const double elements = static_cast<double>(nrrdElementNumber(head.n));
  const double size = static_cast<double>(nrrdElementSize(head.n));
  const double need = enc == KQLIB_DATA(KQLIB_TEEM, nrrdEncodingAscii) ? elements
                      : enc == KQLIB_DATA(KQLIB_TEEM, nrrdEncodingHex) ? 2 * elements * size
                                                                       : elements * size;
  const int64_t room = dataRoom(fname, io.io);
  bool huge = false;
  for (unsigned int a = 0; a < head.n->dim; a++)
    huge = huge || head.n->axis[a].size > static_cast<size_t>(INT32_MAX);
  if (huge || need > static_cast<double>(room)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "mriNrrdRead: %s: %.0f elements cannot be in %lld bytes of data",
                fname, elements, static_cast<long long>(room));
    return false;
  }
  return true;
}

// Signs that take coordinates of the file's world space to RAS: the
// patient-based spaces by their names, the scanner space as LPS (the
// patient-based frame of DICOM); other spaces as they are.
void toRasSigns(int space, double sign[3]) {
  sign[0] = sign[1] = sign[2] = 1;
  switch (space) {
  case nrrdSpaceLeftAnteriorSuperior:
    sign[0] = -1;
    break;
  case nrrdSpaceLeftPosteriorSuperior:
  case nrrdSpaceScannerXYZ:
    sign[0] = sign[1] = -1;
    break;
  default:
    break;
  }
}

// Geometry as the format defines it: voxel 0 at the space origin, the space
// directions as the columns of the voxel-to-world matrix (their lengths are
// the voxel sizes). Without a space the spacings give the sizes and the
// orientation stays the allocation's.
void setGeometry(MRI *mri, const Nrrd *n) {
  mri->ras_good_flag = 1;
  float *sizes[3] = {&mri->xsize, &mri->ysize, &mri->zsize};
  if (n->spaceDim != 3) {
    for (int a = 0; a < 3; a++)
      *sizes[a] = static_cast<float>(std::fabs(n->axis[a].spacing));
    MRIreInitCache(mri);
    return;
  }
  double sign[3];
  toRasSigns(n->space, sign);
  MatrixPtr m(MatrixAlloc(4, 4, MATRIX_TYPE_REAL));
  for (int a = 0; a < 3; a++) {
    double len2 = 0;
    for (int k = 0; k < 3; k++) {
      const double v = sign[k] * n->axis[a].spaceDirection[k];
      m->rptr[k + 1][a + 1] = static_cast<float>(v);
      len2 += v * v;
    }
    *sizes[a] = static_cast<float>(std::sqrt(len2));
  }
  for (int k = 0; k < 3; k++) {
    const double o = n->spaceOrigin[k];
    m->rptr[k + 1][4] = std::isfinite(o) ? static_cast<float>(sign[k] * o) : 0.0f;
  }
  m->rptr[4][4] = 1;
  MRIsetVox2RASFromMatrix(mri, m.get());
}

// Samples of type S widened to the volume's type D.
template <typename S, typename D> void widenRow(unsigned char *dst, const unsigned char *src, int w) {
  for (int x = 0; x < w; x++) {
    S v;
    std::memcpy(&v, src + sizeof(S) * static_cast<size_t>(x), sizeof(S));
    const D wide = v;
    std::memcpy(dst + sizeof(D) * static_cast<size_t>(x), &wide, sizeof(D));
  }
}

// One row of w samples into the volume: signed bytes widened to 16 bits,
// unsigned 32-bit samples to 64 bits, every other type bit for bit.
void copyRow(unsigned char *dst, const unsigned char *src, int nrrdType, int w) {
  if (nrrdType == nrrdTypeChar)
    widenRow<int8_t, int16_t>(dst, src, w);
  else if (nrrdType == nrrdTypeUInt)
    widenRow<uint32_t, int64_t>(dst, src, w);
  else
    std::memcpy(dst, src, static_cast<size_t>(w) * KQLIB_DATA(KQLIB_TEEM, nrrdTypeSize)[nrrdType]);
}

// The first unsigned 64-bit sample at or above 2^63 (none of the voxel
// types holds it: the 64-bit one is signed, float would round it); false
// when there is none.
bool wideUnsignedSample(const Nrrd *n, uint64_t *value) {
  const size_t count = nrrdElementNumber(n);
  const unsigned char *p = static_cast<const unsigned char *>(n->data);
  for (size_t i = 0; i < count; i++) {
    uint64_t v;
    std::memcpy(&v, p + 8 * i, 8);
    if (v >> 63) {
      *value = v;
      return true;
    }
  }
  return false;
}

} // namespace

MRI *mriNrrdRead(const char *fname, int /*read_volume*/) {
  KQlibUse teem(KQLIB_TEEM);
  if (teem.status() != ERROR_OK)
    return nullptr;
  if (nrrdSanity() == 0) {
    char *err = biffGetDone(KQLIB_DATA(KQLIB_TEEM, nrrdBiffKey));
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "!!! nrrd sanity check FAILED: fix and re-compile\n");
    std::fprintf(stderr, "%s\n", err ? err : "");
    std::free(err);
    return nullptr;
  }
  // teem's progress lines ("reading raw data ... done") are not ours to print.
  KQLIB_DATA(KQLIB_TEEM, nrrdStateVerboseIO) = 0;
  // teem takes "-" for standard input.
  if (!fname || !*fname || std::strcmp(fname, "-") == 0) {
    std::fprintf(stderr, "mriNrrdRead: trouble reading \"%s\":\nno such file\n", fname ? fname : "");
    return nullptr;
  }
  if (!headerAccepted(fname))
    return nullptr;

  NrrdOwner data;
  if (nrrdLoad(data.n, fname, nullptr)) {
    troubleReading(fname);
    return nullptr;
  }
  const Nrrd *n = data.n;
  // The file may have changed since its header was checked.
  if (!shapeAccepted(n)) {
    describeRefusedShape(fname, n);
    return nullptr;
  }
  const unsigned int nkv = nrrdKeyValueSize(n);
  for (unsigned int i = 0; i < nkv; i++) {
    char *key = nullptr, *value = nullptr;
    nrrdKeyValueIndex(n, &key, &value, i);
    std::printf("mriNrrdRead: key:value %d = %s:%s\n", static_cast<int>(i), key ? key : "",
                value ? value : "");
    if (!KQLIB_DATA(KQLIB_TEEM, nrrdStateKeyValueReturnInternalPointers)) {
      std::free(key);
      std::free(value);
    }
  }
  const int type = voxelTypeOf(n->type);
  if (type < 0) {
    std::printf("mriNrrdRead: Unsupported type: %d (%s)\n", n->type,
                airEnumStr(KQLIB_DATA(KQLIB_TEEM, nrrdType), n->type));
    return nullptr;
  }
  uint64_t wide = 0;
  if (n->type == nrrdTypeULLong && wideUnsignedSample(n, &wide)) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED,
                "mriNrrdRead: %s: unsigned 64-bit value %llu is at or above 2^63, beyond the "
                "64-bit signed voxel type",
                fname, static_cast<unsigned long long>(wide));
    return nullptr;
  }
  const int w = static_cast<int>(n->axis[0].size), h = static_cast<int>(n->axis[1].size),
            d = static_cast<int>(n->axis[2].size);
  const int frames = n->dim == 4 ? static_cast<int>(n->axis[3].size) : 1;
  if (w <= 0 || h <= 0 || d <= 0 || frames <= 0 || !n->data) {
    std::printf("mriNrrdRead: Couldn't allocate MRI of size %d %d %d %d\n", w, h, d, frames);
    return nullptr;
  }
  MriPtr mri(MRIallocSequence(w, h, d, type, frames));
  if (!mri) {
    std::printf("mriNrrdRead: Couldn't allocate MRI of size %d %d %d %d\n", w, h, d, frames);
    return nullptr;
  }
  // Element x + w (y + h (z + d f)), row by row.
  const size_t rowBytes = static_cast<size_t>(w) * nrrdElementSize(n);
  const unsigned char *src = static_cast<const unsigned char *>(n->data);
  for (int f = 0; f < frames; f++)
    for (int z = 0; z < d; z++)
      for (int y = 0; y < h; y++) {
        const size_t row = static_cast<size_t>(y) + size_t(h) * (size_t(z) + size_t(d) * f);
        copyRow(mri->rows[z + int64_t(f) * d][y], src + row * rowBytes, n->type, w);
      }

  setGeometry(mri.get(), n);
  return mri.release();
}
