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

#include "log.h"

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
  char *err = biffGetDone(NRRD);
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

int voxelTypeOf(int t) {
  switch (t) {
  case nrrdTypeChar:
  case nrrdTypeUChar:
    return MRI_UCHAR;
  case nrrdTypeShort:
  case nrrdTypeUShort:
    return MRI_INT16;
  case nrrdTypeInt:
  case nrrdTypeUInt:
    return MRI_INT;
  case nrrdTypeLLong:
  case nrrdTypeULLong:
    return MRI_INT64;
  case nrrdTypeFloat:
    return MRI_FLOAT;
  default:
    return -1;
  }
}

bool shapeAccepted(const Nrrd *n) { return (n->dim == 3 || n->dim == 4) && n->spaceDim == 3; }

void describeRefusedShape(const char *fname, const Nrrd *n) {
  std::printf("mriNrrdRead: \"%s\" is a %d-dimensional nrrd of type %d (%s)\n", fname,
              static_cast<int>(n->dim), n->type, airEnumStr(nrrdType, n->type));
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
                airEnumStr(nrrdType, head.n->type));
    return false;
  }
  // Every element takes at least its size in bytes (raw), two characters
  // per byte (hex) or one character (ASCII).
  const double elements = static_cast<double>(nrrdElementNumber(head.n));
  const double size = static_cast<double>(nrrdElementSize(head.n));
  const double need =
      enc == nrrdEncodingAscii ? elements : enc == nrrdEncodingHex ? 2 * elements * size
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

float finiteOr(double v, float fallback) {
  return std::isfinite(v) ? static_cast<float>(v) : fallback;
}

} // namespace

MRI *mriNrrdRead(const char *fname, int /*read_volume*/) {
  if (nrrdSanity() == 0) {
    char *err = biffGetDone(NRRD);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "!!! nrrd sanity check FAILED: fix and re-compile\n");
    std::fprintf(stderr, "%s\n", err ? err : "");
    std::free(err);
    return nullptr;
  }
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
    if (!nrrdStateKeyValueReturnInternalPointers) {
      std::free(key);
      std::free(value);
    }
  }
  const int type = voxelTypeOf(n->type);
  if (type < 0) {
    std::printf("mriNrrdRead: Unsupported type: %d (%s)\n", n->type, airEnumStr(nrrdType, n->type));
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
  // Element x + w (y + h (z + d f)): whole rows at once, bits unchanged.
  const size_t rowBytes = static_cast<size_t>(w) * nrrdElementSize(n);
  const unsigned char *src = static_cast<const unsigned char *>(n->data);
  for (int f = 0; f < frames; f++)
    for (int z = 0; z < d; z++)
      for (int y = 0; y < h; y++) {
        const size_t row = static_cast<size_t>(y) + size_t(h) * (size_t(z) + size_t(d) * f);
        std::memcpy(mri->rows[z + int64_t(f) * d][y], src + row * rowBytes, rowBytes);
      }

  mri->c_r = finiteOr(n->spaceOrigin[0], 0);
  mri->c_a = finiteOr(n->spaceOrigin[1], 0);
  mri->c_s = finiteOr(n->spaceOrigin[2], 0);
  mri->ras_good_flag = 1;
  mri->xsize = finiteOr(n->axis[0].spaceDirection[0], 1);
  mri->ysize = finiteOr(n->axis[1].spaceDirection[1], 1);
  mri->zsize = finiteOr(n->axis[2].spaceDirection[2], 1);
  const char *orientation = n->space == nrrdSpaceRightAnteriorSuperior  ? "RAS"
                            : n->space == nrrdSpaceLeftAnteriorSuperior  ? "LAS"
                            : n->space == nrrdSpaceLeftPosteriorSuperior ? "LPS"
                                                                         : nullptr;
  if (orientation)
    MRIorientationStringToDircos(mri.get(), orientation);
  return mri.release();
}
