// NIfTI-1 single files and header/image pairs over znz streams, and the
// volume made from the DICOM converter's in-memory header and voxels.

#include "niftiio.h"

#ifndef HAVE_ZLIB
#define HAVE_ZLIB 1
#endif
#include <nifti/znzlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bfileio.h"
#include "dcm_result.h"
#include "diag.h"
#include "fio.h"
#include "gzblock.h"
#include "log.h"
#include "matrix.h"
#include "mri2.h"
#include "mriio.h"
#include "utils.h"

static_assert(sizeof(nifti_1_header) == 348, "the NIfTI-1 header is 348 bytes on disk");

namespace {

// The largest count a 16-bit dim field holds.
constexpr int kMaxDim16 = 32767;
// Surface overlays of this many vertices are stored as 27307 x 1 x 6.
constexpr int kIcoVertices = 163842;
constexpr int kIcoWidth = 27307;
constexpr int kIcoDepth = 6;
constexpr size_t kNameRoom = 1024;

enum class Kind { Single, Pair, Memory };

void fail(int code, const std::string &msg) { ErrorPrintf(code, "%s", msg.c_str()); }

// Who is reading, for the message texts.
struct Reader {
  Kind kind;
  std::string name; // the file the messages name

  const char *prefix() const {
    switch (kind) {
    case Kind::Single:
      return "niiRead(): ";
    case Kind::Pair:
      return "nifti1Read(): ";
    default:
      return "niiReadFromMriKqStruct(): ";
    }
  }
  // " in <name>" for the file readers; nothing for the in-memory one.
  std::string in() const { return kind == Kind::Memory ? std::string() : " in " + name; }
  // Content faults carry no system error: a stale errno is not reported.
  void failure(int code, const std::string &body) const {
    errno = 0;
    fail(code, prefix() + body);
  }
};

// What the header asks of the volume, settled before anything is allocated.
struct Plan {
  int width = 0, height = 0, depth = 0, frames = 1;
  int mriType = MRI_UCHAR;
  int datatype = 0;
  int bytes = 1; // bytes of one stored value
  bool scale = false;
  float slope = 0, inter = 0;
  float spaceScale = 1, timeScale = 1;
  bool reshape = false;
  bool swapped = false;
  int64_t voxOffset = 0;
};

int storedBytes(int datatype) {
  switch (datatype) {
  case DT_UINT8:
  case DT_INT8:
    return 1;
  case DT_INT16:
  case DT_UINT16:
    return 2;
  case DT_INT32:
  case DT_FLOAT32:
  case DT_UINT32:
    return 4;
  case DT_FLOAT64:
  case DT_INT64:
    return 8;
  default:
    return 0;
  }
}

// Byte order: a dim[0] outside 1..7 means the header was written on a host of
// the other order. False when neither order gives a sensible count.
bool settleByteOrder(nifti_1_header *hdr, bool *swapped) {
  *swapped = false;
  if (hdr->dim[0] >= 1 && hdr->dim[0] <= 7)
    return true;
  swap_nifti_1_header(hdr);
  *swapped = true;
  return hdr->dim[0] >= 1 && hdr->dim[0] <= 7;
}

// Steps shared by the three readers up to the voxel type: validation, units,
// frame count and scaling. Reports and returns false on refusal.
bool planFromHeader(const Reader &rd, nifti_1_header *hdr, Plan *plan) {
  const bool pair = rd.kind == Kind::Pair;
  const short storedDims = hdr->dim[0];
  if (!settleByteOrder(hdr, &plan->swapped)) {
    rd.failure(ERROR_BAD_FILE_DATA, StrPrintf("bad number of dimensions (%hd)", storedDims) + rd.in());
    return false;
  }
  if (std::memcmp(hdr->magic, pair ? "ni1" : "n+1", 4) != 0) {
    rd.failure(ERROR_BAD_FILE_DATA, "bad magic number" + rd.in());
    return false;
  }
  const int ndim = hdr->dim[0];
  if (pair ? (ndim < 2 || ndim > 4) : (ndim < 1 || ndim > 5)) {
    rd.failure(ERROR_NOT_SUPPORTED,
               StrPrintf("%hd dimensions", hdr->dim[0]) + rd.in() + "; unsupported");
    return false;
  }
  if (hdr->datatype == 0) {
    rd.failure(ERROR_NOT_SUPPORTED, "unknown or no data type" + rd.in() + "; bailing out");
    return false;
  }
  if (!pair && hdr->dim[4] == 0) {
    std::fprintf(stderr, rd.kind == Kind::Single
                             ? "WARNING: hdr.dim[4] = 0 (nframes), setting to 1\n"
                             : "WARNING: hdr->dim[4] = 0 (nframes), setting to 1\n");
    hdr->dim[4] = 1;
  }

  const int spaceUnit = hdr->xyzt_units & 7;
  switch (spaceUnit) {
  case NIFTI_UNITS_METER:
    plan->spaceScale = 1000.0f;
    break;
  case NIFTI_UNITS_MICRON:
    plan->spaceScale = 0.001f;
    break;
  case NIFTI_UNITS_UNKNOWN:
  case NIFTI_UNITS_MM:
    plan->spaceScale = 1.0f;
    break;
  default:
    rd.failure(ERROR_BAD_FILE_DATA, StrPrintf("unknown space units %d", spaceUnit) + rd.in());
    return false;
  }
  const int timeUnit = hdr->xyzt_units & 0x38;
  switch (timeUnit) {
  case NIFTI_UNITS_SEC:
    plan->timeScale = 1000.0f;
    break;
  case NIFTI_UNITS_MSEC:
    plan->timeScale = 1.0f;
    break;
  case NIFTI_UNITS_USEC:
    plan->timeScale = 0.001f;
    break;
  default:
    plan->timeScale = 0;
    // Many writers leave the time unit unset: the frames are read all the
    // same, without a repetition time.
    if (hdr->dim[4] > 1) {
      if (pair)
        std::fprintf(stderr, "WARNING: nifti1Read(): unknown time units %d in %s\n", timeUnit,
                     rd.name.c_str());
      else if (rd.kind == Kind::Single)
        std::fprintf(stderr, "WARNING: niiRead(): unknown time units %d in %s\n", timeUnit,
                     rd.name.c_str());
      else
        std::fprintf(stderr, "WARNING: niiRead(): unknown time units %d\n", timeUnit);
    }
  }

  const int sliceDim = (hdr->dim_info >> 4) & 3;
  if (static_cast<unsigned char>(hdr->slice_code) > NIFTI_SLICE_ALT_DEC2 && sliceDim != 0 &&
      hdr->slice_duration > 0) {
    rd.failure(ERROR_NOT_SUPPORTED, StrPrintf("unsupported slice timing pattern %d",
                                           static_cast<unsigned char>(hdr->slice_code)) +
                                        rd.in());
    return false;
  }

  if (pair)
    plan->frames = ndim == 4 ? hdr->dim[4] : 1;
  else if (ndim < 4)
    plan->frames = 1;
  else
    plan->frames = hdr->dim[4] * ((ndim == 5 && hdr->dim[5] > 0) ? hdr->dim[5] : 1);
  if (!pair && Gdiag_no > 0)
    std::printf(rd.kind == Kind::Single ? "niiRead(): hdr.dim %d %d %d %d %d %d\n"
                                        : "niiReadFromMriKqStruct(): hdr->dim %d %d %d %d %d %d\n",
                hdr->dim[0], hdr->dim[1], hdr->dim[2], hdr->dim[3], hdr->dim[4], hdr->dim[5]);
  return true;
}

// Scaling decision and voxel type (the stored datatype decides the bytes
// read per value). Reports and returns false for a datatype not read.
bool planVoxelType(const Reader &rd, const nifti_1_header &hdr, Plan *plan) {
  plan->slope = hdr.scl_slope;
  plan->inter = hdr.scl_inter;
  // A NaN slope is "not 0" and so scales.
  plan->scale = !(hdr.scl_slope == 0) && !(hdr.scl_slope == 1 && hdr.scl_inter == 0);
  if (rd.kind == Kind::Memory && plan->scale) {
    std::printf("\nRescale Slope (scl_slope) = %f, Rescale Intercept (scl_inter) = %f\n",
                hdr.scl_slope, hdr.scl_inter);
    std::printf("Voxel values need to be scaled!\n");
    if (std::getenv("NII_RESCALE_OFF")) {
      std::printf(
          "Environment Variable NII_RESCALE_OFF set. Turn off voxel values scaling ...\n\n");
      plan->scale = false;
    } else {
      std::printf("Voxel values scaling ... (Set environment variable 'NII_RESCALE_OFF' to turn "
                  "off scaling)\n\n");
    }
  }
  const int dt = hdr.datatype;
  plan->datatype = dt;
  plan->bytes = storedBytes(dt);
  bool ok = false;
  if (plan->scale) {
    ok = plan->bytes > 0;
    plan->mriType = MRI_FLOAT;
  } else {
    switch (dt) {
    case DT_UINT8:
      plan->mriType = MRI_UCHAR, ok = true;
      break;
    case DT_INT16:
      plan->mriType = MRI_INT16, ok = true;
      break;
    case DT_INT32:
      plan->mriType = MRI_INT, ok = true;
      break;
    case DT_INT64:
      plan->mriType = MRI_INT64, ok = true;
      break;
    case DT_FLOAT32:
      plan->mriType = MRI_FLOAT, ok = true;
      break;
    case DT_FLOAT64:
      if (rd.kind != Kind::Pair) {
        plan->mriType = MRI_FLOAT, ok = true;
        std::printf("%sdetected input as 64 bit double, reading in as 32 bit float\n",
                    rd.kind == Kind::Single ? "niiRead(): " : "niiReadFromMriKqStruct(): ");
      }
      break;
    case DT_UINT16:
      plan->mriType = MRI_UINT16, ok = true;
      std::printf(rd.kind == Kind::Single ? "INFO: This is an unsigined short.\n"
                                          : "INFO: This is an unsigned short.\n");
      break;
    default:
      break;
    }
  }
  if (!ok) {
    rd.failure(ERROR_NOT_SUPPORTED, StrPrintf("unsupported datatype %d (with scl_slope %s 0)", dt,
                                           plan->scale ? "!=" : "=") +
                                        rd.in());
    return false;
  }
  return true;
}

// Grid size from the dims; a dim beyond dim[0] that is not positive counts
// as 1, as the format asks readers to ignore it. Refuses non-positive sizes.
bool planShape(const Reader &rd, const nifti_1_header &hdr, Plan *plan) {
  const int ndim = hdr.dim[0];
  auto used = [&](int i) {
    return i <= ndim ? static_cast<int>(hdr.dim[i]) : std::max<int>(1, hdr.dim[i]);
  };
  plan->width = hdr.dim[1] > 0 ? hdr.dim[1] : hdr.glmin;
  plan->height = used(2);
  plan->depth = used(3);
  if (plan->width < 1 || plan->height < 1 || plan->depth < 1 || plan->frames < 1) {
    rd.failure(ERROR_BAD_FILE_DATA, StrPrintf("bad dimensions %d x %d x %d x %d", plan->width,
                                           plan->height, plan->depth, plan->frames) +
                                        rd.in());
    return false;
  }
  plan->reshape = static_cast<int64_t>(plan->width) * plan->height * plan->depth == kIcoVertices;
  return true;
}

// Bytes of the voxel block; hostile dims can exceed 64 bits, so the product
// is formed in 128 bits and saturates.
int64_t voxelBytes(const Plan &plan) {
  unsigned __int128 n = static_cast<unsigned>(plan.width);
  for (const int f : {plan.height, plan.depth, plan.frames, plan.bytes})
    n *= static_cast<unsigned>(f);
  const auto top = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n > top ? top : n);
}

// The voxel block must fit in what the file can hold (for gzip, what its
// compressed size can expand to) before the volume is allocated.
bool checkFits(const Reader &rd, const std::string &dataFile, const Plan &plan, bool gzip) {
  struct stat st;
  if (::stat(dataFile.c_str(), &st) != 0) {
    errno = 0;
    rd.failure(ERROR_BAD_FILE_DATA, "error opening file " + dataFile);
    return false;
  }
  const int64_t room = znzMaxDataBytes(st.st_size, gzip);
  const int64_t need = voxelBytes(plan);
  if (plan.voxOffset > room || need > room - plan.voxOffset) {
    rd.failure(ERROR_BAD_FILE_DATA,
               StrPrintf("%lld bytes of voxel data at offset %lld do not fit in %s",
                      static_cast<long long>(need), static_cast<long long>(plan.voxOffset),
                      dataFile.c_str()));
    return false;
  }
  return true;
}


// Sizes, repetition time, geometry and units into a new volume (voxels only
// when readVoxels); null after a report when the sform is unusable.
MRI *volumeFromHeader(const Reader &rd, nifti_1_header *hdr, const Plan &plan, bool readVoxels) {
  // Geometry is set on the file's grid; a 163842-voxel volume is reshaped
  // afterwards (finishShape), header-only or not.
  MriPtr mri(readVoxels
                 ? MRIallocSequence(plan.width, plan.height, plan.depth, plan.mriType, plan.frames)
                 : MRIallocHeader(plan.width, plan.height, plan.depth, plan.mriType, plan.frames));
  mri->nframes = plan.frames;
  mri->xsize = hdr->pixdim[1];
  mri->ysize = hdr->pixdim[2];
  mri->zsize = hdr->pixdim[3];
  if (rd.kind != Kind::Pair || hdr->dim[0] == 4)
    mri->tr = hdr->pixdim[4];

  FILE *warn = rd.kind == Kind::Pair ? stdout : stderr;
  if (hdr->sform_code != 0) {
    if (niftiSformToMri(mri.get(), hdr) != ERROR_OK)
      return nullptr;
    mri->ras_good_flag = 1;
  } else if (hdr->qform_code != 0) {
    std::fprintf(stderr, "INFO: using NIfTI-1 qform \n");
    niftiQformToMri(mri.get(), hdr);
    mri->ras_good_flag = 1;
  } else {
    std::fprintf(warn, "WARNING: neither NIfTI-1 qform or sform are valid\n");
    std::fprintf(warn, "WARNING: your volume will probably be incorrectly oriented\n");
    mri->x_r = -1, mri->x_a = 0, mri->x_s = 0;
    mri->y_r = 0, mri->y_a = 1, mri->y_s = 0;
    mri->z_r = 0, mri->z_a = 0, mri->z_s = 1;
    mri->ras_good_flag = 0;
    mri->c_r = mri->width * mri->xsize / 2.0f;
    mri->c_a = mri->height * mri->ysize / 2.0f;
    mri->c_s = mri->depth * mri->zsize / 2.0f;
  }

  const float ss = plan.spaceScale;
  mri->xsize *= ss, mri->ysize *= ss, mri->zsize *= ss;
  mri->c_r *= ss, mri->c_a *= ss, mri->c_s *= ss;
  mri->tr *= plan.timeScale;
  if (rd.kind != Kind::Pair) {
    mri->fov = mri->width * mri->xsize;
    mri->xstart = -mri->width * mri->xsize / 2, mri->xend = mri->width * mri->xsize / 2;
    mri->ystart = -mri->height * mri->ysize / 2, mri->yend = mri->height * mri->ysize / 2;
    mri->zstart = -mri->depth * mri->zsize / 2, mri->zend = mri->depth * mri->zsize / 2;
  }
  MRIreInitCache(mri.get());

  if (rd.kind != Kind::Pair && Gdiag_no > 0) {
    std::printf("nifti header ---------------------------------\n");
    niiPrintHdr(stdout, hdr);
    std::printf("-----------------------------------------\n");
  }
  return mri.release();
}

// --- Voxel sources ------------------------------------------------------------

struct ZnzSource {
  znzFile fp;
  size_t read(void *dst, size_t n) { return znzread(dst, 1, n, fp); }
};

// Bytes in memory from pos on; a read past size delivers what is left.
struct MemSource {
  const unsigned char *p;
  size_t size, pos;
  size_t read(void *dst, size_t n) {
    const size_t take = pos < size ? std::min(n, size - pos) : 0;
    std::memcpy(dst, p + pos, take);
    pos += take;
    return take;
  }
};

// Stored values of type T scaled in arithmetic of type A, then narrowed.
template <typename T, typename A = float>
void scaleValues(const unsigned char *in, float *out, int64_t n, A slope, A inter) {
  for (int64_t i = 0; i < n; i++) {
    T v;
    std::memcpy(&v, in + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    out[i] = static_cast<float>(static_cast<A>(v) * slope + inter);
  }
}

void narrowDoubles(const unsigned char *in, float *out, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    double v;
    std::memcpy(&v, in + i * 8, 8);
    out[i] = static_cast<float>(v);
  }
}

// Stored values (count n) into float voxels, with scaling or narrowing.
void convertValues(const Plan &plan, bool doubleScale, const unsigned char *in, float *out,
                   int64_t n) {
  if (!plan.scale) {
    narrowDoubles(in, out, n);
    return;
  }
  const float a = plan.slope, b = plan.inter;
  switch (plan.datatype) {
  case DT_UINT8:
    scaleValues<uint8_t>(in, out, n, a, b);
    break;
  case DT_INT8:
    scaleValues<int8_t>(in, out, n, a, b);
    break;
  case DT_INT16:
    scaleValues<int16_t>(in, out, n, a, b);
    break;
  case DT_UINT16:
    scaleValues<uint16_t>(in, out, n, a, b);
    break;
  case DT_INT32:
    scaleValues<int32_t>(in, out, n, a, b);
    break;
  case DT_UINT32:
    scaleValues<uint32_t>(in, out, n, a, b);
    break;
  case DT_INT64:
    scaleValues<int64_t, double>(in, out, n, a, b);
    break;
  case DT_FLOAT32:
    scaleValues<float>(in, out, n, a, b);
    break;
  case DT_FLOAT64:
    // The converter's record scales 64-bit values in double.
    if (doubleScale)
      scaleValues<double, double>(in, out, n, a, b);
    else
      scaleValues<double>(in, out, n, a, b);
    break;
  default:
    break;
  }
}

// True when the rows of a slice follow each other in memory, so that the
// slice moves in one read or write.
bool rowsBackToBack(const MRI *mri, int s, int f) {
  const int64_t rowBytes = static_cast<int64_t>(mri->width) * mri->bytes_per_voxel;
  const unsigned char *first = kq::detail::mriVoxel(mri, 0, 0, s, f);
  const unsigned char *last = kq::detail::mriVoxel(mri, 0, mri->height - 1, s, f);
  return last == first + (mri->height - 1) * rowBytes;
}

// True when the stored voxels are the bytes of the volume's one voxel
// block, in its order: no scaling, conversion or byte swap.
bool storedAsHeld(const MRI *mri, const Plan &plan) {
  return mri->contiguous && mri->voxels && !plan.scale && !plan.swapped &&
         plan.bytes == mri->bytes_per_voxel && mri->width == plan.width &&
         mri->height == plan.height && mri->depth == plan.depth && mri->nframes == plan.frames &&
         voxelBytes(plan) == mri->total_bytes;
}

// Reads every frame, slice and row into the volume; a whole slice per read
// when its rows lie back to back. False (after the unscaled short-read line)
// when the data end early.
template <typename Source>
bool readVoxels(Source &src, MRI *mri, const Plan &plan, bool doubleScale) {
  const int64_t w = plan.width, h = plan.height;
  const int64_t bpv = mri->bytes_per_voxel;
  const bool direct = !plan.scale && plan.bytes == bpv;
  std::vector<unsigned char> buf;
  if (!direct)
    buf.resize(static_cast<size_t>(w * h * plan.bytes));
  for (int f = 0; f < plan.frames; f++) {
    for (int s = 0; s < plan.depth; s++) {
      const int64_t rowsPerRead = rowsBackToBack(mri, s, f) ? h : 1;
      const int64_t values = rowsPerRead * w;
      for (int64_t r = 0; r < h; r += rowsPerRead) {
        unsigned char *dst = kq::detail::mriVoxel(mri, 0, static_cast<int>(r), s, f);
        unsigned char *in = direct ? dst : buf.data();
        const size_t want = static_cast<size_t>(values * plan.bytes);
        const size_t got = src.read(in, want);
        if (got != want) {
          if (!plan.scale)
            std::printf("ERROR: Read %d, expected %d\n", static_cast<int>(got / plan.bytes),
                        static_cast<int>(values));
          return false;
        }
        if (plan.swapped)
          ByteSwapBuf(in, static_cast<long>(want), plan.bytes);
        if (!direct)
          convertValues(plan, doubleScale, in, reinterpret_cast<float *>(dst), values);
      }
      MRIreadSliceDone(mri, s + int64_t(f) * plan.depth);
      exec_progress_callback(s, plan.depth, f, plan.frames);
    }
  }
  return true;
}

// The read volume in its final shape: a 163842-voxel grid becomes 163842 x 1
// x 1 (the first volume is freed).
MRI *finishShape(MRI *mri, const Plan &plan) {
  if (!plan.reshape || mri->width == kIcoVertices)
    return mri;
  MRI *out;
  if (mri->voxels || mri->rows) {
    out = mri_reshape(mri, kIcoVertices, 1, 1, plan.frames);
  } else {
    out = MRIallocHeader(kIcoVertices, 1, 1, mri->type, plan.frames);
    MRIcopyHeader(mri, out);
    MRIcopyPulseParameters(mri, out);
  }
  if (out)
    MRIreInitCache(out);
  MRIfree(&mri);
  return out;
}

// "<stem>.hdr" and "<stem>.img" of a pair name (a final ".img" or ".hdr"
// cut); false when they do not fit a 1024-character name buffer.
bool pairNames(const char *fname, std::string *hdrName, std::string *imgName) {
  std::string stem(fname);
  if (stem.size() >= 4) {
    const std::string ext = stem.substr(stem.size() - 4);
    if (ext == ".img" || ext == ".hdr")
      stem.resize(stem.size() - 4);
  }
  *hdrName = stem + ".hdr";
  *imgName = stem + ".img";
  return hdrName->size() < kNameRoom && std::strlen(fname) < kNameRoom;
}


// Headers are read through zlib's stream (a header-only read inflates
// little); voxels through a stream inflated whole (openVoxelStream), and
// gzip files are written in parallel members (gzblock.h).
ZnzPtr openStream(const std::string &name, const char *mode, bool gzip) {
  if (gzip && mode[0] == 'w')
    return ZnzPtr(GZBopenWrite(name.c_str(), GZB_DEFAULT_LEVEL));
  ZnzPtr fp(znzopen(name.c_str(), mode, gzip ? 1 : 0));
  // A larger inflate buffer halves the time spent per call on big volumes.
  if (fp && fp->withz && fp->zfptr)
    gzbuffer(fp->zfptr, 1 << 17);
  // Voxels are read a slice at a time: straight into the volume, one
  // system call each (stdio's buffer would split every slice in two).
  if (fp && !fp->withz && fp->nzfptr && mode[0] == 'r')
    setvbuf(fp->nzfptr, nullptr, _IONBF, 0);
  return fp;
}

// Reads the 348-byte header; false after the reader's message.
bool readHeader(const Reader &rd, znzFile fp, nifti_1_header *hdr) {
  std::memset(hdr, 0, sizeof *hdr);
  if (znzread(hdr, 1, sizeof *hdr, fp) != sizeof *hdr) {
    errno = 0;
    rd.failure(ERROR_BAD_FILE_DATA, "error reading header from " + rd.name);
    return false;
  }
  return true;
}

// The header and plan of a file, refusing what cannot be read.
bool planFile(const Reader &rd, nifti_1_header *hdr, Plan *plan) {
  if (!planFromHeader(rd, hdr, plan) || !planVoxelType(rd, *hdr, plan) ||
      !planShape(rd, *hdr, plan))
    return false;
  if (rd.kind == Kind::Single) {
    const float off = hdr->vox_offset;
    if (!(off >= 0) || off > 9.0e18f) {
      rd.failure(ERROR_BAD_FILE_DATA, StrPrintf("bad voxel offset %g", off) + rd.in());
      return false;
    }
    plan->voxOffset = static_cast<int64_t>(off);
  }
  return true;
}

// --- Writing --------------------------------------------------------------------

struct WriteType {
  short datatype, bitpix;
};

// NIfTI datatype of a voxel type; 0, or the refusal's code after its report.
int writeTypeOf(const char *who, const MRI *mri, WriteType *wt) {
  switch (mri->type) {
  case MRI_UCHAR:
    *wt = {DT_UINT8, 8};
    return ERROR_OK;
  case MRI_INT:
  case MRI_INT64:
    *wt = {DT_INT32, 32};
    return ERROR_OK;
  case MRI_FLOAT:
    *wt = {DT_FLOAT32, 32};
    return ERROR_OK;
  case MRI_INT16:
    *wt = {DT_INT16, 16};
    return ERROR_OK;
  case MRI_UINT16:
    *wt = {DT_UINT16, 16};
    return ERROR_OK;
  case MRI_BITMAP:
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "%s(): data type MRI_BITMAP unsupported", who);
    return ERROR_NOT_SUPPORTED;
  case MRI_TENSOR:
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "%s(): data type MRI_TENSOR unsupported", who);
    return ERROR_NOT_SUPPORTED;
  default:
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s(): unknown data type %d", who, mri->type);
    return ERROR_BAD_ARGUMENT;
  }
}

// 64-bit voxels are stored as 32-bit integers when every value fits (the
// type they have always been written in), as 64-bit integers otherwise.
bool int64FitsInt32(const MRI *mri) {
  for (int f = 0; f < mri->nframes; f++)
    for (int s = 0; s < mri->depth; s++)
      for (int r = 0; r < mri->height; r++) {
        const auto *row = reinterpret_cast<const int64_t *>(kq::detail::mriVoxel(mri, 0, r, s, f));
        for (int c = 0; c < mri->width; c++)
          if (row[c] < INT32_MIN || row[c] > INT32_MAX)
            return false;
      }
  return true;
}

// Counts that do not fit the 16-bit dim fields end the process before
// anything is written.
void checkDimLimits(const MRI *mri) {
  const struct {
    const char *fmt;
    int count;
  } limits[] = {{"NIFTI FORMAT ERROR: nrows %d in volume exceeds %d\n", mri->height},
                {"NIFTI FORMAT ERROR: nslices %d in volume exceeds %d\n", mri->depth},
                {"NIFTI FORMAT ERROR:  nframes %d in volume exceeds %d\n", mri->nframes}};
  for (const auto &l : limits)
    if (l.count > kMaxDim16) {
      std::printf(l.fmt, l.count, kMaxDim16);
      std::fflush(stdout);
      std::exit(1);
    }
}

// The header of a volume about to be written; -4 when its geometry gives
// no voxel-to-RAS matrix.
int buildHeader(MRI *mri, const WriteType &wt, bool pair, nifti_1_header *hdr) {
  std::memset(hdr, 0, sizeof *hdr);
  hdr->sizeof_hdr = 348;
  hdr->dim[0] = mri->nframes == 1 ? 3 : 4;
  if (mri->width > kMaxDim16) {
    hdr->dim[1] = -1;
    hdr->glmin = mri->width;
  } else {
    hdr->dim[1] = static_cast<short>(mri->width);
  }
  hdr->dim[2] = static_cast<short>(mri->height);
  hdr->dim[3] = static_cast<short>(mri->depth);
  hdr->dim[4] = static_cast<short>(mri->nframes);
  hdr->dim[5] = hdr->dim[6] = hdr->dim[7] = 1;
  hdr->datatype = wt.datatype;
  hdr->bitpix = wt.bitpix;
  hdr->pixdim[1] = mri->xsize;
  hdr->pixdim[2] = mri->ysize;
  hdr->pixdim[3] = mri->zsize;
  hdr->pixdim[4] = mri->tr / 1000.0f;
  hdr->pixdim[5] = hdr->pixdim[6] = hdr->pixdim[7] = 1.0f;
  hdr->vox_offset = pair ? 0.0f : 352.0f;
  hdr->xyzt_units = NIFTI_UNITS_MM | NIFTI_UNITS_SEC;
  std::snprintf(hdr->descrip, sizeof hdr->descrip, "Kortiq %s", __DATE__);
  const int rc = mriToNiftiQform(mri, hdr);
  if (rc != ERROR_OK)
    return rc;
  hdr->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  MATRIX *m = MRIxfmCRS2XYZ(mri, 0);
  if (!m)
    return ERROR_BAD_ARGUMENT;
  for (int c = 0; c < 4; c++) {
    hdr->srow_x[c] = m->rptr[1][c + 1];
    hdr->srow_y[c] = m->rptr[2][c + 1];
    hdr->srow_z[c] = m->rptr[3][c + 1];
  }
  MatrixFree(&m);
  std::memcpy(hdr->magic, pair ? "ni1" : "n+1", 4);
  return ERROR_OK;
}

// Writes every frame, slice and row as held in memory (64-bit voxels as
// 32-bit integers when narrow); false on the first short write.
bool writeVoxels(znzFile fp, MRI *mri, bool narrow) {
  const int64_t w = mri->width, h = mri->height, bpv = mri->bytes_per_voxel;
  std::vector<int32_t> buf;
  if (narrow)
    buf.resize(static_cast<size_t>(w * h));
  for (int f = 0; f < mri->nframes; f++) {
    for (int s = 0; s < mri->depth; s++) {
      const int64_t rowsPerWrite = rowsBackToBack(mri, s, f) ? h : 1;
      for (int64_t r = 0; r < h; r += rowsPerWrite) {
        const unsigned char *p = kq::detail::mriVoxel(mri, 0, static_cast<int>(r), s, f);
        const int64_t values = rowsPerWrite * w;
        size_t want, put;
        if (narrow) {
          const auto *in = reinterpret_cast<const int64_t *>(p);
          for (int64_t i = 0; i < values; i++)
            buf[static_cast<size_t>(i)] = static_cast<int32_t>(in[i]);
          want = static_cast<size_t>(values * 4);
          put = znzwrite(buf.data(), 1, want, fp);
        } else {
          want = static_cast<size_t>(values * bpv);
          put = znzwrite(p, 1, want, fp);
        }
        if (put != want)
          return false;
      }
      exec_progress_callback(s, mri->depth, f, mri->nframes);
    }
  }
  return true;
}

int writeFailure(const char *who, const char *what, const std::string &name) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, "%s(): error %s %s", who, what, name.c_str());
  return ERROR_BAD_FILE_DATA;
}

// Closes a stream opened for writing; false when the final flush fails.
bool closeWritten(ZnzPtr &fp) {
  znzptr *raw = fp.release();
  return Xznzclose(&raw) == 0;
}

int writeNifti(MRI *mri, const char *fname, bool pair) {
  const char *who = pair ? "nifti1Write" : "niiWrite";
  std::string hdrName, imgName;
  if (pair && !pairNames(fname, &hdrName, &imgName)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s(): file name too long: %s", who, fname);
    return ERROR_BAD_ARGUMENT;
  }
  const bool gzip = !pair && fname[0] && fname[std::strlen(fname) - 1] == 'z';
  if (!pair && Gdiag_no > 0)
    std::printf("niiWrite: use_compression = %d\n", gzip ? 1 : 0);

  WriteType wt;
  const int typeRc = writeTypeOf(who, mri, &wt);
  if (typeRc != ERROR_OK)
    return typeRc;
  checkDimLimits(mri);
  if (mri->type == MRI_INT64 && !int64FitsInt32(mri))
    wt = {DT_INT64, 64};

  MriPtr reshaped;
  if (mri->width == kIcoVertices && mri->height == 1 && mri->depth == 1) {
    reshaped.reset(mri_reshape(mri, kIcoWidth, 1, kIcoDepth, mri->nframes));
    if (!reshaped)
      return ERROR_BAD_ARGUMENT;
    mri = reshaped.get();
  }
  nifti_1_header hdr;
  const int rc = buildHeader(mri, wt, pair, &hdr);
  if (rc != ERROR_OK)
    return rc;

  // Both files of a pair are written under temporary names and renamed
  // into place together once complete: a failed write leaves the earlier
  // files of those names as they were.
  const std::string headName = pair ? hdrName : std::string(fname);
  FioOutputSet out;
  const char *headTmp = out.add(headName);
  if (!headTmp)
    return writeFailure(who, "opening file", headName);
  const char *imgTmp = pair ? out.add(imgName) : nullptr;
  if (pair && !imgTmp)
    return writeFailure(who, "opening file", imgName);
  ZnzPtr fp = openStream(headTmp, "w", gzip);
  if (!fp)
    return writeFailure(who, "opening file", headName);
  if (znzwrite(&hdr, 1, sizeof hdr, fp.get()) != sizeof hdr)
    return writeFailure(who, "writing header to", headName);
  if (pair) {
    if (!closeWritten(fp))
      return writeFailure(who, "writing header to", headName);
    fp = openStream(imgTmp, "w", false);
    if (!fp)
      return writeFailure(who, "opening file", imgName);
  } else {
    const char noExtensions[4] = {0, 0, 0, 0};
    if (znzwrite(noExtensions, 1, 4, fp.get()) != 4)
      return writeFailure(who, "writing data to", headName);
  }
  const std::string dataName = pair ? imgName : headName;
  if (!writeVoxels(fp.get(), mri, mri->type == MRI_INT64 && wt.datatype == DT_INT32))
    return writeFailure(who, "writing data to", dataName);
  if (!closeWritten(fp))
    return writeFailure(who, "writing data to", dataName);
  return out.commit() == 0 ? ERROR_OK : ERROR_BAD_FILE_DATA;
}

} // namespace

// --- Reading ----------------------------------------------------------------------

MRI *niiRead(const char *fname, int read_volume) {
  const Reader rd{Kind::Single, fname};
  const bool gzip = fname[0] && fname[std::strlen(fname) - 1] == 'z';
  if (Gdiag_no > 0)
    std::printf("niiRead: use_compression = %d\n", gzip ? 1 : 0);
  ZnzPtr fp = openStream(fname, "r", gzip);
  if (!fp) {
    errno = 0;
    rd.failure(ERROR_BAD_FILE_DATA, "error opening file " + rd.name);
    return nullptr;
  }
  nifti_1_header hdr;
  Plan plan;
  if (!readHeader(rd, fp.get(), &hdr) || !planFile(rd, &hdr, &plan) ||
      !checkFits(rd, rd.name, plan, gzip))
    return nullptr;
  MriPtr mri(volumeFromHeader(rd, &hdr, plan, read_volume != 0));
  if (!mri)
    return nullptr;
  if (!read_volume)
    return finishShape(mri.release(), plan);
  // Voxels stored as the volume holds them are inflated into it at once
  // (MRIread then clears non-finite values in a pass of its own).
  if (gzip && storedAsHeld(mri.get(), plan) &&
      GZBinflateRange(fname, plan.voxOffset, mri->voxels, static_cast<size_t>(voxelBytes(plan)))) {
    fp.reset();
    for (int f = 0; f < plan.frames; f++)
      for (int sl = 0; sl < plan.depth; sl++)
        exec_progress_callback(sl, plan.depth, f, plan.frames);
    return finishShape(mri.release(), plan);
  }
  // A gzip file inflated whole gives its voxels straight from memory.
  GzBuffer whole;
  if (gzip && GZBinflateFile(fname, plan.voxOffset + voxelBytes(plan), &whole)) {
    fp.reset();
    MemSource src{whole.data(), whole.size(), static_cast<size_t>(plan.voxOffset)};
    if (!readVoxels(src, mri.get(), plan, false)) {
      errno = 0;
      rd.failure(ERROR_BAD_FILE_DATA, "error reading from " + rd.name);
      return nullptr;
    }
    return finishShape(mri.release(), plan);
  }
  // The gzip seek answers the new offset, the plain one 0: ask where it is.
  const znz_off_t off = static_cast<znz_off_t>(plan.voxOffset);
  if (znzseek(fp.get(), off, SEEK_SET) < 0 || znztell(fp.get()) != off) {
    errno = 0;
    rd.failure(ERROR_BAD_FILE_DATA, "error finding voxel data in " + rd.name);
    return nullptr;
  }
  ZnzSource src{fp.get()};
  if (!readVoxels(src, mri.get(), plan, false)) {
    fp.reset();
    errno = 0;
    rd.failure(ERROR_BAD_FILE_DATA, "error reading from " + rd.name);
    return nullptr;
  }
  fp.reset();
  return finishShape(mri.release(), plan);
}

MRI *nifti1Read(const char *fname, int read_volume) {
  std::string hdrName, imgName;
  if (!pairNames(fname, &hdrName, &imgName)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "nifti1Read(): file name too long: %s", fname);
    return nullptr;
  }
  Reader rd{Kind::Pair, hdrName};
  nifti_1_header hdr;
  Plan plan;
  {
    ZnzPtr fp = openStream(hdrName, "r", false);
    if (!fp) {
      errno = 0;
      rd.failure(ERROR_BAD_FILE_DATA, "error opening file " + hdrName);
      return nullptr;
    }
    if (!readHeader(rd, fp.get(), &hdr) || !planFile(rd, &hdr, &plan))
      return nullptr;
  }
  if (!checkFits(rd, imgName, plan, false))
    return nullptr;
  MriPtr mri(volumeFromHeader(rd, &hdr, plan, read_volume != 0));
  if (!mri)
    return nullptr;
  if (!read_volume)
    return finishShape(mri.release(), plan);
  ZnzPtr fp = openStream(imgName, "r", false);
  if (!fp) {
    errno = 0;
    rd.failure(ERROR_BAD_FILE_DATA, "error opening file " + imgName);
    return nullptr;
  }
  ZnzSource src{fp.get()};
  if (!readVoxels(src, mri.get(), plan, false)) {
    fp.reset();
    errno = 0;
    rd.failure(ERROR_BAD_FILE_DATA, "error reading from " + imgName);
    return nullptr;
  }
  return finishShape(mri.release(), plan);
}

MRI *niiReadFromMriKqStruct(MRIKQSTRUCT *kq) {
  const Reader rd{Kind::Memory, std::string()};
  if (!kq || !kq->image) {
    errno = 0;
    rd.failure(ERROR_BAD_ARGUMENT, "no voxel data");
    return nullptr;
  }
  nifti_1_header hdr = kq->header;
  Plan plan;
  if (!planFromHeader(rd, &hdr, &plan) || !planVoxelType(rd, hdr, &plan) ||
      !planShape(rd, hdr, &plan))
    return nullptr;
  // The record's dims may promise more than its image holds.
  const int64_t need = voxelBytes(plan);
  if (kq->imageBytes < static_cast<uint64_t>(need)) {
    rd.failure(ERROR_BAD_ARGUMENT, StrPrintf("%lld bytes of voxel data do not fit in an image of "
                                             "%zu bytes",
                                             static_cast<long long>(need), kq->imageBytes));
    return nullptr;
  }
  MriPtr mri(volumeFromHeader(rd, &hdr, plan, true));
  if (!mri)
    return nullptr;

  MemSource src{kq->image, static_cast<size_t>(need), 0};
  readVoxels(src, mri.get(), plan, true);
  MRI *out = finishShape(mri.release(), plan);
  if (!out)
    return nullptr;
  const TDICOMdata &dd = kq->dicomData;
  out->te = dd.TE;
  out->ti = dd.TI;
  out->flip_angle = dd.flipAngle * M_PI / 180.0;
  out->field_strength = dd.fieldStrength;
  if (dd.phaseEncodingRC == 'R')
    out->pe_direction = strcpyalloc("ROW");
  if (dd.phaseEncodingRC == 'C')
    out->pe_direction = strcpyalloc("COL");
  if (kq->bTableCount > 0 && kq->bTable) {
    const bool philips = dd.manufacturer == kMANUFACTURER_PHILIPS;
    std::printf("IsDWI = %d, IsPhilipsDWI = %d\n", 1, philips ? 1 : 0);
    const int n = kq->bTableCount;
    out->bvals = MatrixAlloc(n, 1, MATRIX_TYPE_REAL);
    out->bvecs = MatrixAlloc(n, 3, MATRIX_TYPE_REAL);
    for (int i = 0; i < n; i++) {
      out->bvals->rptr[i + 1][1] = kq->bTable[i].V[0];
      for (int j = 0; j < 3; j++)
        out->bvecs->rptr[i + 1][j + 1] = kq->bTable[i].V[j + 1];
    }
    out->bvec_space = philips ? 1 : 2;
    if (Gdiag & DIAG_VERBOSE) {
      for (int i = 1; i <= n; i++)
        std::printf("bvals: %f\n", out->bvals->rptr[i][1]);
      for (int i = 1; i <= n; i++)
        std::printf("bvecs: %16.14f %16.14f %16.14f\n", out->bvecs->rptr[i][1],
                    out->bvecs->rptr[i][2], out->bvecs->rptr[i][3]);
    }
  }

  return out;
}

// --- Geometry -----------------------------------------------------------------------

int niftiSformToMri(MRI *mri, nifti_1_header *hdr) {
  // A zero or non-finite column would give direction cosines of NaN.
  for (int c = 0; c < 3; c++) {
    const double n = std::sqrt(static_cast<double>(hdr->srow_x[c]) * hdr->srow_x[c] +
                               static_cast<double>(hdr->srow_y[c]) * hdr->srow_y[c] +
                               static_cast<double>(hdr->srow_z[c]) * hdr->srow_z[c]);
    if (!(n > 0) || !std::isfinite(n)) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "niftiSformToMri(): sform column %d is zero or not finite",
                  c + 1);
      return ERROR_BAD_FILE_DATA;
    }
  }
  MATRIX *m = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  for (int c = 0; c < 4; c++) {
    m->rptr[1][c + 1] = hdr->srow_x[c];
    m->rptr[2][c + 1] = hdr->srow_y[c];
    m->rptr[3][c + 1] = hdr->srow_z[c];
  }
  const int rc = MRIsetVox2RASFromMatrix(mri, m);
  MatrixFree(&m);
  return rc;
}

int niftiQformToMri(MRI *mri, nifti_1_header *hdr) {
  double b = hdr->quatern_b, c = hdr->quatern_c, d = hdr->quatern_d, a;
  const double s = b * b + c * c + d * d;
  if (1.0 - s < 1e-7) {
    const double len = std::sqrt(s);
    if (len > 0)
      b /= len, c /= len, d /= len;
    a = 0;
  } else {
    a = std::sqrt(1.0 - s);
  }
  double R[3][3] = {{a * a + b * b - c * c - d * d, 2 * b * c - 2 * a * d, 2 * b * d + 2 * a * c},
                    {2 * b * c + 2 * a * d, a * a + c * c - b * b - d * d, 2 * c * d - 2 * a * b},
                    {2 * b * d - 2 * a * c, 2 * c * d + 2 * a * b, a * a + d * d - c * c - b * b}};
  if (hdr->pixdim[0] < 0)
    for (auto &row : R)
      row[2] = -row[2];
  mri->xsize = hdr->pixdim[1];
  mri->ysize = hdr->pixdim[2];
  mri->zsize = hdr->pixdim[3];
  mri->x_r = static_cast<float>(R[0][0]), mri->x_a = static_cast<float>(R[1][0]),
  mri->x_s = static_cast<float>(R[2][0]);
  mri->y_r = static_cast<float>(R[0][1]), mri->y_a = static_cast<float>(R[1][1]),
  mri->y_s = static_cast<float>(R[2][1]);
  mri->z_r = static_cast<float>(R[0][2]), mri->z_a = static_cast<float>(R[1][2]),
  mri->z_s = static_cast<float>(R[2][2]);
  const double half[3] = {mri->width / 2.0 * mri->xsize, mri->height / 2.0 * mri->ysize,
                          mri->depth / 2.0 * mri->zsize};
  const double off[3] = {hdr->qoffset_x, hdr->qoffset_y, hdr->qoffset_z};
  float *centre[3] = {&mri->c_r, &mri->c_a, &mri->c_s};
  for (int i = 0; i < 3; i++)
    *centre[i] =
        static_cast<float>(R[i][0] * half[0] + R[i][1] * half[1] + R[i][2] * half[2] + off[i]);
  return ERROR_OK;
}

int mriToNiftiQform(MRI *mri, nifti_1_header *hdr) {
  double r11 = mri->x_r, r12 = mri->y_r, r13 = mri->z_r;
  double r21 = mri->x_a, r22 = mri->y_a, r23 = mri->z_a;
  double r31 = mri->x_s, r32 = mri->y_s, r33 = mri->z_s;
  const double det = r11 * r22 * r33 - r11 * r32 * r23 - r21 * r12 * r33 + r21 * r32 * r13 +
                     r31 * r12 * r23 - r31 * r22 * r13;
  double qfac;
  if (det > 0) {
    qfac = 1.0;
  } else if (det == 0) {
    std::printf("WARNING: bad orientation matrix (determinant = 0) in nifti1 file ...\n");
    std::printf(" ... continuing.\n");
    qfac = -100000.0;
  } else {
    r13 = -r13, r23 = -r23, r33 = -r33;
    qfac = -1.0;
  }
  double a = r11 + r22 + r33 + 1.0, b, c, d;
  if (a > 0.5) {
    a = 0.5 * std::sqrt(a);
    b = 0.25 * (r32 - r23) / a;
    c = 0.25 * (r13 - r31) / a;
    d = 0.25 * (r21 - r12) / a;
  } else {
    const double xd = 1.0 + r11 - (r22 + r33);
    const double yd = 1.0 + r22 - (r11 + r33);
    const double zd = 1.0 + r33 - (r11 + r22);
    if (xd > 1.0) {
      b = 0.5 * std::sqrt(xd);
      c = 0.25 * (r12 + r21) / b;
      d = 0.25 * (r13 + r31) / b;
      a = 0.25 * (r32 - r23) / b;
    } else if (yd > 1.0) {
      c = 0.5 * std::sqrt(yd);
      b = 0.25 * (r12 + r21) / c;
      d = 0.25 * (r23 + r32) / c;
      a = 0.25 * (r13 - r31) / c;
    } else {
      d = 0.5 * std::sqrt(zd);
      b = 0.25 * (r13 + r31) / d;
      c = 0.25 * (r23 + r32) / d;
      a = 0.25 * (r21 - r12) / d;
    }
    if (a < 0.0)
      b = -b, c = -c, d = -d;
  }
  MATRIX *m = extract_i_to_r(mri);
  if (!m) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mriToNiftiQform(): cannot make the voxel-to-RAS matrix");
    return ERROR_BAD_ARGUMENT;
  }
  hdr->pixdim[0] = static_cast<float>(qfac);
  hdr->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  hdr->quatern_b = static_cast<float>(b);
  hdr->quatern_c = static_cast<float>(c);
  hdr->quatern_d = static_cast<float>(d);
  hdr->qoffset_x = m->rptr[1][4];
  hdr->qoffset_y = m->rptr[2][4];
  hdr->qoffset_z = m->rptr[3][4];
  MatrixFree(&m);
  return ERROR_OK;
}

// --- Header helpers -------------------------------------------------------------------

namespace {
template <typename T> void swapField(T *v) {
  unsigned char *p = reinterpret_cast<unsigned char *>(v);
  for (size_t i = 0; i < sizeof(T) / 2; i++)
    std::swap(p[i], p[sizeof(T) - 1 - i]);
}
template <typename T, size_t N> void swapFields(T (&v)[N]) {
  for (T &x : v)
    swapField(&x);
}
} // namespace

void swap_nifti_1_header(nifti_1_header *h) {
  swapField(&h->sizeof_hdr);
  swapField(&h->extents);
  swapField(&h->session_error);
  swapFields(h->dim);
  swapField(&h->intent_p1);
  swapField(&h->intent_p2);
  swapField(&h->intent_p3);
  swapField(&h->intent_code);
  swapField(&h->datatype);
  swapField(&h->bitpix);
  swapField(&h->slice_start);
  swapFields(h->pixdim);
  swapField(&h->vox_offset);
  swapField(&h->scl_slope);
  swapField(&h->scl_inter);
  swapField(&h->slice_end);
  swapField(&h->cal_max);
  swapField(&h->cal_min);
  swapField(&h->slice_duration);
  swapField(&h->toffset);
  swapField(&h->glmax);
  swapField(&h->glmin);
  swapField(&h->qform_code);
  swapField(&h->sform_code);
  swapField(&h->quatern_b);
  swapField(&h->quatern_c);
  swapField(&h->quatern_d);
  swapField(&h->qoffset_x);
  swapField(&h->qoffset_y);
  swapField(&h->qoffset_z);
  swapFields(h->srow_x);
  swapFields(h->srow_y);
  swapFields(h->srow_z);
}

int niiPrintHdr(FILE *fp, nifti_1_header *h) {
  // The text fields need not end in a NUL on disk.
  std::fprintf(fp, "sizeof_hdr %d \n", h->sizeof_hdr);
  std::fprintf(fp, "data_type  %.10s \n", h->data_type);
  std::fprintf(fp, "db_name    %.18s \n", h->db_name);
  std::fprintf(fp, "extents    %d \n", h->extents);
  std::fprintf(fp, "session_error %d \n", h->session_error);
  std::fprintf(fp, "regular    %c \n", h->regular);
  std::fprintf(fp, "dim_info   %c \n", h->dim_info);
  for (int i = 0; i < 8; i++)
    std::fprintf(fp, "dim[%d] %d\n", i, h->dim[i]);
  std::fprintf(fp, "intent_p1  %f \n", h->intent_p1);
  std::fprintf(fp, "intent_p2  %f \n", h->intent_p2);
  std::fprintf(fp, "intent_p3  %f \n", h->intent_p3);
  std::fprintf(fp, "intent_code  %d \n", h->intent_code);
  std::fprintf(fp, "datatype      %d \n", h->datatype);
  std::fprintf(fp, "bitpix        %d \n", h->bitpix);
  std::fprintf(fp, "slice_start   %d \n", h->slice_start);
  for (int i = 0; i < 8; i++)
    std::fprintf(fp, "pixdim[%d] %f\n", i, h->pixdim[i]);
  std::fprintf(fp, "vox_offset    %f\n", h->vox_offset);
  std::fprintf(fp, "scl_slope     %f\n", h->scl_slope);
  std::fprintf(fp, "scl_inter     %f\n", h->scl_inter);
  std::fprintf(fp, "slice_end     %d\n", h->slice_end);
  std::fprintf(fp, "slice_code    %c\n", h->slice_code);
  std::fprintf(fp, "xyzt_units    %c\n", h->xyzt_units);
  std::fprintf(fp, "cal_max       %f\n", h->cal_max);
  std::fprintf(fp, "cal_min       %f\n", h->cal_min);
  std::fprintf(fp, "slice_duration %f\n", h->slice_duration);
  std::fprintf(fp, "toffset        %f \n", h->toffset);
  std::fprintf(fp, "glmax          %d \n", h->glmax);
  std::fprintf(fp, "glmin          %d \n", h->glmin);
  std::fprintf(fp, "descrip        %.80s \n", h->descrip);
  std::fprintf(fp, "aux_file       %.24s \n", h->aux_file);
  std::fprintf(fp, "qform_code     %d \n", h->qform_code);
  std::fprintf(fp, "sform_code     %d \n", h->sform_code);
  return 0;
}

// --- Writing ------------------------------------------------------------------------

int niiWrite(MRI *mri, const char *fname) { return writeNifti(mri, fname, false); }

int nifti1Write(MRI *mri, const char *fname) { return writeNifti(mri, fname, true); }
