/*
 * Turns a per-vertex curvature file into a float volume one row high, with a voxel for each
 * vertex. The header is read first and its vertex count checked against the real file size, so a
 * corrupt count is rejected before any memory is requested for it. After that the caller gets
 * either a bare header or a volume filled with the byte-swapped values.
 */
#include "curvvol.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bfileio.h"
#include "fio.h"
#include "log.h"
#include "mri_identify.h"

namespace {

// Magic (3 bytes) and three int32 counts.
const int64_t kCurvHeader = 15;

// Widening to unsigned first keeps the shift by 24 out of the sign bit; bytes 0, 0, 1, 2 give 258.
int32_t bigInt(const unsigned char *p) {
  return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                              (uint32_t(p[2]) << 8) | p[3]);
}

MRI *badFile(const char *fname, const char *why) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISreadCurvAsMRI: %s: %s", fname, why);
  return nullptr;
}

} // namespace

MRI *MRISreadCurvAsMRI(const char *fname, int read_volume) {
  if (!fname || !IDisCurv(fname)) {
    errno = 0;
    return nullptr;
  }
  FilePtr fp(std::fopen(fname, "rb"));
  unsigned char head[kCurvHeader];
  struct stat st;
  if (!fp || std::fread(head, 1, sizeof head, fp.get()) != sizeof head ||
      fstat(fileno(fp.get()), &st) != 0)
    return badFile(fname, "header cut short");
  const int32_t nvertices = bigInt(head + 3);
  const int32_t perVertex = bigInt(head + 11);
  if (perVertex != 1) {
    std::printf("ERROR: MRISreadCurvAsMRI: %s, vals/vertex %d unsupported\n", fname, perVertex);
    return nullptr;
  }
  // Multiplied in 64 bits so a large count cannot wrap. Ten vertices need at least 55 bytes: 15 of
  // header and 40 of values.
  if (nvertices <= 0 || int64_t(nvertices) * 4 > static_cast<int64_t>(st.st_size) - kCurvHeader)
    return badFile(fname, "vertex count does not fit the file");
  if (!read_volume)
    return MRIallocHeader(nvertices, 1, 1, MRI_FLOAT, 1);
  MriPtr mri(MRIallocSequence(nvertices, 1, 1, MRI_FLOAT, 1));
  std::vector<float> values(static_cast<size_t>(nvertices));
  if (std::fread(values.data(), 4, values.size(), fp.get()) != values.size())
    return badFile(fname, "values cut short");
  ByteSwapBuf(values.data(), static_cast<long>(values.size() * 4), 4);
  std::memcpy(mri->rows[0][0], values.data(), values.size() * 4);
  return mri.release();
}
