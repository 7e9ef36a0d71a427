#include "mriio.h"

#include <omp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "DICOMRead.h"
#include "afni.h"
#include "analyze.h"
#include "autoencoder.h"
#include "bfileio.h"
#include "bfloat.h"
#include "Bruker.h"
#include "colortab.h"
#include "curvvol.h"
#include "dcm_result.h"
#include "diag.h"
#include "dti.h"
#include "fio.h"
#include "gca.h"
#include "gcamorph.h"
#include "gdf.h"
#include "genesis.h"
#include "gifti.h"
#include "gzblock.h"
#include "ima.h"
#include "image.h"
#include "imageio.h"
#include "itkwarp.h"
#include "libload.h"
#include "log.h"
#include "matrix.h"
#include "mincio.h"
#include "mri2.h"
#include "niftiio.h"
#include "nrrdio.h"
#include "romp_support.h"
#include "signa.h"
#include "tags.h"
#include "utils.h"
#include "varian.h"

int UseDICOMRead2 = 1;
int UseDICOMRead3 = 0;
int N_Zero_Pad_Output = -1;

namespace {

// --- Small shared pieces ---------------------------------------------------------

const size_t kNameRoom = 1024;

// Volume streams move data in pieces of this size: the gzip layer counts in
// unsigned ints, and a volume may hold more than 2 GiB.
const int64_t kPiece = int64_t(1) << 26;

void copyName(char *dst, const char *src) {
  std::strncpy(dst, src, kNameRoom - 1);
  dst[kNameRoom - 1] = 0;
}

bool isDirectory(const char *path) {
  struct stat st;
  const int saved = errno;
  const bool dir = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  errno = saved;
  return dir;
}

// Reads n bytes in pieces; returns the bytes delivered (fewer at the end of
// the data or on a stream error).
int64_t readBytes(znzFile fp, void *buf, int64_t n) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  int64_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(std::min(n - done, kPiece));
    const size_t got = znzread(p + done, 1, want, fp);
    if (got > want)
      break; // an error reported as a negative count
    done += static_cast<int64_t>(got);
    if (got < want)
      break;
  }
  return done;
}

// Writes n bytes in pieces; true when all went out.
bool writeBytes(znzFile fp, const void *buf, int64_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(buf);
  int64_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(std::min(n - done, kPiece));
    if (znzwrite(p + done, 1, want, fp) != want)
      return false;
    done += static_cast<int64_t>(want);
  }
  return true;
}

// Reads and drops n bytes; true when all were there.
bool skipBytes(znzFile fp, int64_t n) {
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<int64_t>(n, 1 << 16)));
  while (n > 0) {
    const int64_t want = std::min<int64_t>(n, static_cast<int64_t>(buf.size()));
    if (readBytes(fp, buf.data(), want) != want)
      return false;
    n -= want;
  }
  return true;
}

// True when the stream has met a read or write error.
bool streamFailed(znzFile fp) {
  if (fp->zfptr) {
    int err = Z_OK;
    gzerror(fp->zfptr, &err);
    return err != Z_OK && err != Z_STREAM_END;
  }
  return fp->nzfptr && std::ferror(fp->nzfptr);
}

// Reads a chunk payload of len bytes, keeping at most keep of them in *out;
// false when the data ends first. Memory grows only with the data really
// there, whatever length a file claims.
bool readPayload(znzFile fp, long long len, size_t keep, std::string *out) {
  out->clear();
  unsigned char buf[1 << 16];
  long long left = len;
  while (left > 0) {
    const int64_t want = std::min<long long>(left, sizeof buf);
    if (readBytes(fp, buf, want) != want)
      return false;
    const size_t room = keep > out->size() ? keep - out->size() : 0;
    out->append(reinterpret_cast<char *>(buf), std::min<size_t>(room, want));
    left -= want;
  }
  return true;
}

uint32_t be32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be64(const unsigned char *p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
int32_t beInt(const unsigned char *p) { return static_cast<int32_t>(be32(p)); }
float beFloat(const unsigned char *p) {
  const uint32_t u = be32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
double beDouble(const unsigned char *p) {
  const uint64_t u = be64(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// Big-endian byte sink for fixed-layout records.
struct BeBuffer {
  std::vector<unsigned char> b;
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(static_cast<unsigned char>(v >> s));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i16(int16_t v) {
    b.push_back(static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8));
    b.push_back(static_cast<unsigned char>(v));
  }
  void f32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    u32(u);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void f64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    u64(u);
  }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  void bytes(const void *p, size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    b.insert(b.end(), c, c + n);
  }
};


bool envSet(const char *name) { return std::getenv(name) != nullptr; }

bool verboseDetail() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }

struct CpuClock {
  timespec start{};
  void begin() { clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start); }
  void report(const char *who, bool oneBlock) const {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    long sec = now.tv_sec - start.tv_sec;
    long nsec = now.tv_nsec - start.tv_nsec;
    if (nsec < 0) {
      nsec += 1000000000L;
      --sec;
    }
    std::printf("Total time (%s) = %ld.%09ld seconds%s\n", who, sec, nsec,
                oneBlock ? " (USEVOXELBUF)" : "");
  }
};

// --- Native format: file layout ---------------------------------------------------

const int kHeaderBytes = 284;
const int kFrameChunkPerFrame = 12880;
const int kFrameRecordBytes = 2728;
const int kFrameExtensionBytes = 160;
const int kMatrixText = 1600;

// Frame records cost about 1.4 KiB of memory each whatever the voxels; a
// count beyond this is taken for a corrupt header rather than allocated.
const int64_t kMaxFrames = 100000;

// 1 for a gzip name, 0 for a plain one; a name that is neither takes that
// of the format keyword that chose the native format ("qvz" gzip, "qvx"
// plain), so "/dev/stdout@qvz" or "scan@qvx" is written and read; -1 for
// neither.
int qvxCompression(const char *fname, const char *keyword = nullptr) {
  const char *dot = std::strrchr(fname, '.');
  if (dot && (strcasecmp(dot + 1, "qvz") == 0 || std::strstr(fname, "qvx.gz")))
    return 1;
  if (dot && strcasecmp(dot + 1, "qvx") == 0)
    return 0;
  if (keyword && strcasecmp(keyword, "qvz") == 0)
    return 1;
  if (keyword && strcasecmp(keyword, "qvx") == 0)
    return 0;
  return -1;
}

// Opens a native stream: gzip files are inflated whole and written in
// parallel members (gzblock.h).
znzFile qvxOpen(const char *fname, const char *mode, int gz) {
  if (gz == 1)
    return mode[0] == 'r' ? GZBopenRead(fname, 0) : GZBopenWrite(fname, GZB_DEFAULT_LEVEL);
  return znzopen(fname, mode, gz);
}

// Bytes per voxel in the file, by the reader's table.
int qvxFileBytes(int type) {
  switch (type) {
  case MRI_UCHAR:
    return 1;
  case MRI_INT16:
  case MRI_UINT16:
    return 2;
  default:
    return 4;
  }
}

// Voxel types whose voxels travel through the native file.
bool qvxReadableType(int type) {
  return type == MRI_UCHAR || type == MRI_INT || type == MRI_FLOAT || type == MRI_INT16 ||
         type == MRI_UINT16 || type == MRI_TENSOR;
}
bool qvxWritableType(int type) {
  return type == MRI_UCHAR || type == MRI_INT || type == MRI_FLOAT || type == MRI_INT16 ||
         type == MRI_UINT16;
}

struct QvxHeader {
  int version, width, height, depth, nframes, type, dof;
  int16_t goodRas;
  float sizes[3], dircos[9], centre[3];
};

void parseHeader(const unsigned char *b, QvxHeader *h) {
  h->version = beInt(b);
  h->width = beInt(b + 4);
  h->height = beInt(b + 8);
  h->depth = beInt(b + 12);
  h->nframes = beInt(b + 16);
  h->type = beInt(b + 20);
  h->dof = beInt(b + 24);
  h->goodRas = static_cast<int16_t>((b[28] << 8) | b[29]);
  for (int i = 0; i < 3; i++)
    h->sizes[i] = beFloat(b + 30 + 4 * i);
  for (int i = 0; i < 9; i++)
    h->dircos[i] = beFloat(b + 42 + 4 * i);
  for (int i = 0; i < 3; i++)
    h->centre[i] = beFloat(b + 78 + 4 * i);
}

// Checks the sizes a header claims against each other and against the file;
// reports and returns false when they cannot be right.
bool checkHeader(const char *fname, const QvxHeader &h, int64_t fileSize, bool gz,
                 int64_t *voxelBytes) {
  if (h.width <= 0 || h.height <= 0 || h.depth <= 0 || h.nframes <= 0 || h.nframes > kMaxFrames) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxRead(%s): bad dimensions %d x %d x %d, %d frames", fname,
                h.width, h.height, h.depth, h.nframes);
    return false;
  }
  if (MRIsizeof(h.type) <= 0) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "qvxRead: unsupported type %d", h.type);
    return false;
  }
  int64_t n = qvxFileBytes(h.type);
  const bool overflow = __builtin_mul_overflow(n, int64_t(h.width), &n) ||
                        __builtin_mul_overflow(n, int64_t(h.height), &n) ||
                        __builtin_mul_overflow(n, int64_t(h.depth), &n) ||
                        __builtin_mul_overflow(n, int64_t(h.nframes), &n);
  const int64_t room = gz ? znzMaxDataBytes(fileSize, true) : fileSize - kHeaderBytes;
  if (overflow || n > room) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "qvxRead(%s): %d x %d x %d x %d voxels of type %d cannot be in a file of %lld "
                "bytes",
                fname, h.width, h.height, h.depth, h.nframes, h.type,
                static_cast<long long>(fileSize));
    return false;
  }
  *voxelBytes = n;
  return true;
}

// --- Native format: reading voxels ----------------------------------------------

// True when the rows of one slice follow each other in memory.
bool sliceIsOneBlock(const MRI *mri, int64_t slice, int64_t rowBytes) {
  unsigned char **rows = mri->rows[slice];
  for (int r = 1; r < mri->height; r++)
    if (rows[r] != rows[0] + r * rowBytes)
      return false;
  return true;
}

// Reads the voxel block slice by slice into the volume; 0 or -5 (reported).
int readSlices(znzFile fp, MRI *mri, const char *fname) {
  const int fileBytes = qvxFileBytes(mri->type);
  const int64_t rowBytes = int64_t(mri->width) * fileBytes;
  const int64_t sliceBytes = rowBytes * mri->height;
  std::vector<unsigned char> buf;
  for (int f = 0; f < mri->nframes; f++) {
    for (int s = 0; s < mri->depth; s++) {
      const int64_t slice = s + int64_t(f) * mri->depth;
      // A slice whose rows lie back to back is read in place, any other
      // through the buffer and copied row by row.
      const bool inPlace = sliceIsOneBlock(mri, slice, rowBytes);
      if (!inPlace)
        buf.resize(static_cast<size_t>(sliceBytes));
      unsigned char *dst = inPlace ? mri->rows[slice][0] : buf.data();
      if (readBytes(fp, dst, sliceBytes) != sliceBytes) {
        errno = 0;
        ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxRead(%s): could not read %lld bytes at slice %d",
                    fname, static_cast<long long>(sliceBytes), s);
        return ERROR_BAD_FILE_DATA;
      }
      ByteSwapBuf(dst, sliceBytes, fileBytes);
      if (!inPlace)
        for (int r = 0; r < mri->height; r++)
          std::memcpy(mri->rows[slice][r], buf.data() + r * rowBytes, rowBytes);
      MRIreadSliceDone(mri, slice);
      exec_progress_callback(s, mri->depth, f, mri->nframes);
    }
  }
  return 0;
}

// Reads the voxel block in one go into the volume's single block.
int readOneBlock(znzFile fp, MRI *mri, int64_t voxelBytes) {
  std::printf("INFO: Environment variable KQ_QVZIO_USEVOXELBUF set\n");
  std::printf("qvxRead(): read voxel buffer ...\n");
  if (readBytes(fp, mri->voxels, voxelBytes) != voxelBytes) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxRead (read voxel buffer): could not read %lld bytes",
                static_cast<long long>(voxelBytes));
    return ERROR_BAD_FILE_DATA;
  }
  ByteSwapBuf(mri->voxels, voxelBytes, qvxFileBytes(mri->type));
  return 0;
}

// Passes over the voxel block of a header-only read.
bool passVoxels(znzFile fp, int64_t voxelBytes) {
  if (!fp->zfptr && fp->nzfptr)
    return znzseek(fp, voxelBytes, SEEK_CUR) == 0;
  return skipBytes(fp, voxelBytes);
}

// --- Native format: trailer -------------------------------------------------------

void loadTalairachTransform(MRI *mri);

// The talairach chunk: the stored name, replaced by the volume directory's
// transforms/talairach.xfm when that exists; the named file is loaded.
void readTalairach(MRI *mri, const std::string &payload, const char *fname) {
  std::string stored(payload.c_str());
  const size_t nl = stored.find('\n');
  if (nl != std::string::npos)
    stored.erase(nl);
  copyName(mri->xform_fname, stored.c_str());
  char *dir = fio_dirname(fname);
  if (dir) {
    const std::string candidate = std::string(dir) + "/transforms/talairach.xfm";
    std::free(dir);
    if (candidate.size() < 1000 && FileExists(candidate.c_str()))
      copyName(mri->xform_fname, candidate.c_str());
  }
  if (!mri->xform_fname[0] || !FileExists(mri->xform_fname))
    return;
  loadTalairachTransform(mri);
}

int badChunk(const char *fname, int tag, long long len) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxRead(%s): chunk %d with length %lld is cut short or bad",
              fname, tag, len);
  return ERROR_BAD_FILE_DATA;
}

// Reads the id and length of the next chunk (ids 1, 2 and 20 carry no
// length; id 30 a 32-bit one holding the length plus one). Returns 1, 0 at
// the clean end of the data, or -1 for a header cut short or a stream error.
int readChunkHeader(znzFile fp, int *tag, long long *len) {
  unsigned char b[8];
  const int64_t got = readBytes(fp, b, 4);
  if (got == 0 && !streamFailed(fp))
    return 0;
  if (got != 4)
    return -1;
  *tag = beInt(b);
  *len = 0;
  if (*tag == TAG_CTAB || *tag == TAG_REALRAS_FLAG || *tag == TAG_SURF_VOLGEOM)
    return 1;
  if (*tag == TAG_XFORM_OLD) {
    if (readBytes(fp, b, 4) != 4)
      return -1;
    *len = static_cast<long long>(beInt(b)) - 1;
    return 1;
  }
  if (readBytes(fp, b, 8) != 8)
    return -1;
  *len = static_cast<long long>(be64(b));
  return 1;
}

// Reads the tagged chunks up to the end of the data; 0, or -5 (reported)
// for a chunk that is cut short or malformed.
int readTrailer(znzFile fp, MRI *mri, const char *fname) {
  std::string payload;
  for (;;) {
    long long len = 0;
    int tag = 0;
    const int head = readChunkHeader(fp, &tag, &len);
    if (head == 0)
      break;
    if (head < 0)
      return badChunk(fname, tag, len);
    if (tag == TAG_CTAB) {
      COLOR_TABLE *ct = znzCTABreadFromBinary(fp);
      // The gzip layer counts a value cut short at the end of the data as
      // read; the end-of-data flag shows that the table was cut.
      if (ct && znzeof(fp))
        CTABfree(&ct);
      if (!ct)
        return badChunk(fname, tag, len);
      if (mri->ctab)
        CTABfree(&mri->ctab);
      mri->ctab = ct;
      continue;
    }
    if (len < 0)
      return badChunk(fname, tag, len);
    switch (tag) {
    case TAG_AUTOALIGN:
    case TAG_ORIG_RAS2VOX: {
      if (!readPayload(fp, len, kMatrixText, &payload))
        return badChunk(fname, tag, len);
      MATRIX **dst = tag == TAG_AUTOALIGN ? &mri->AutoAlign : &mri->orig_ras2vox;
      if (*dst)
        MatrixFree(dst);
      *dst = TAGmatrixFromText(payload.c_str());
      break;
    }
    case TAG_COMMAND_LINE: {
      if (mri->ncommand_lines >= 1000)
        ErrorExit(ERROR_OUT_OF_MEMORY, "qvxRead(%s): too many commands (%d) in file", fname,
                  mri->ncommand_lines);
      if (!readPayload(fp, len, SIZE_MAX, &payload))
        return badChunk(fname, tag, len);
      mri->command_lines[mri->ncommand_lines++] = strcpyalloc(payload.c_str());
      break;
    }
    case TAG_XFORM_OLD:
    case TAG_XFORM:
      if (!readPayload(fp, len, kNameRoom, &payload))
        return badChunk(fname, tag, len);
      readTalairach(mri, payload, fname);
      break;
    case TAG_PE_DIRECTION: {
      if (!readPayload(fp, len, SIZE_MAX, &payload))
        return badChunk(fname, tag, len);
      char *pe = static_cast<char *>(std::calloc(payload.size() + 1, 1));
      std::memcpy(pe, payload.data(), payload.size());
      std::free(mri->pe_direction);
      mri->pe_direction = pe;
      break;
    }
    case TAG_FRAMES:
      if (znzTAGreadMRIframes(fp, mri, len) != 0)
        return badChunk(fname, tag, len);
      break;
    case TAG_FIELD_STRENGTH:
      if (!readPayload(fp, len, 4, &payload))
        return badChunk(fname, tag, len);
      if (payload.size() == 4)
        std::memcpy(&mri->field_strength, payload.data(), 4);
      break;
    default:
      if (!skipBytes(fp, len))
        return badChunk(fname, tag, len);
      break;
    }
  }
  if (streamFailed(fp))
    return badChunk(fname, 0, 0);
  return 0;
}

// --- Native format: writing -------------------------------------------------------

// Big-endian copy of n voxels of the given width.
void packVoxels(const unsigned char *src, unsigned char *dst, int64_t nbytes, int bytes) {
  std::memcpy(dst, src, static_cast<size_t>(nbytes));
  ByteSwapBuf(dst, nbytes, bytes);
}

bool writeSlices(znzFile fp, const MRI *mri, const char *fname) {
  const int bytes = static_cast<int>(MRIsizeof(mri->type));
  const int64_t rowBytes = int64_t(mri->width) * bytes;
  std::vector<unsigned char> buf(static_cast<size_t>(rowBytes * mri->height));
  for (int f = 0; f < mri->nframes; f++) {
    for (int s = 0; s < mri->depth; s++) {
      const int64_t slice = s + int64_t(f) * mri->depth;
      for (int r = 0; r < mri->height; r++)
        packVoxels(mri->rows[slice][r], buf.data() + r * rowBytes, rowBytes, bytes);
      if (!writeBytes(fp, buf.data(), static_cast<int64_t>(buf.size()))) {
        errno = 0;
        ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxWrite: could not write %lld bytes to %s",
                    static_cast<long long>(buf.size()), fname);
        return false;
      }
      exec_progress_callback(s, mri->depth, f, mri->nframes);
    }
  }
  return true;
}

// The whole voxel block in pieces through a scratch copy, so the volume's
// voxels stay as they are.
bool writeOneBlock(znzFile fp, const MRI *mri) {
  std::printf("INFO: Environment variable KQ_QVZIO_USEVOXELBUF set\n");
  std::printf("qvxWrite(): output voxel bufer ...\n");
  const int bytes = static_cast<int>(MRIsizeof(mri->type));
  const int64_t total = mri->total_bytes;
  std::vector<unsigned char> buf(static_cast<size_t>(std::min(total, kPiece)));
  for (int64_t off = 0; off < total; off += kPiece) {
    const int64_t n = std::min(kPiece, total - off);
    packVoxels(static_cast<const unsigned char *>(mri->voxels) + off, buf.data(), n, bytes);
    if (!writeBytes(fp, buf.data(), n)) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxWrite: (output voxel buffer) could not write %lld bytes",
                  static_cast<long long>(total));
      return false;
    }
  }
  return true;
}

void putHeader(BeBuffer *h, const MRI *mri) {
  h->i32(1);
  h->i32(mri->width);
  h->i32(mri->height);
  h->i32(mri->depth);
  h->i32(mri->nframes);
  h->i32(mri->type);
  h->i32(mri->dof);
  h->i16(mri->ras_good_flag ? 1 : -1);
  for (float v : {mri->xsize, mri->ysize, mri->zsize, mri->x_r, mri->x_a, mri->x_s, mri->y_r,
                  mri->y_a, mri->y_s, mri->z_r, mri->z_a, mri->z_s, mri->c_r, mri->c_a, mri->c_s})
    h->f32(v);
  h->zeros(kHeaderBytes - h->b.size());
}

void writeTrailer(znzFile fp, const MRI *mri) {
  if (mri->xform_fname[0])
    znzTAGwrite(fp, TAG_XFORM, mri->xform_fname, std::strlen(mri->xform_fname) + 1);
  if (mri->AutoAlign)
    znzWriteMatrix(fp, mri->AutoAlign, TAG_AUTOALIGN);
  if (mri->pe_direction)
    znzTAGwrite(fp, TAG_PE_DIRECTION, mri->pe_direction, std::strlen(mri->pe_direction) + 1);
  else
    znzTAGwrite(fp, TAG_PE_DIRECTION, "UNKNOWN", 7);
  if (mri->orig_ras2vox) {
    std::printf("saving original ras2vox\n");
    znzWriteMatrix(fp, mri->orig_ras2vox, TAG_ORIG_RAS2VOX);
  }
  znzTAGwrite(fp, TAG_FIELD_STRENGTH, &mri->field_strength, 4);
  znzTAGwriteMRIframes(fp, mri);
  if (mri->ctab) {
    znzwriteInt(TAG_CTAB, fp);
    znzCTABwriteIntoBinary(mri->ctab, fp);
  }
  for (int i = 0; i < mri->ncommand_lines && i < 1000; i++)
    if (mri->command_lines[i])
      znzTAGwrite(fp, TAG_COMMAND_LINE, mri->command_lines[i],
                  std::strlen(mri->command_lines[i]) + 1);
}

// --- Analyze and bshort/bfloat through the dispatch ---------------------------------

MRI *bshortRead(const char *fname, int read_volume) {
  return bvolumeRead(fname, read_volume, MRI_INT16);
}
MRI *bfloatRead(const char *fname, int read_volume) {
  return bvolumeRead(fname, read_volume, MRI_FLOAT);
}
MRI *bhdrRead(const char *fname, int read_volume) {
  char *slice = bhdr_firstslicefname(fname);
  MRI *mri = bvolumeRead(slice ? slice : fname, read_volume, bhdr_precision(fname));
  std::free(slice);
  return mri;
}
int bshortWrite(MRI *mri, const char *fname) { return bvolumeWrite(mri, fname, MRI_INT16); }
int bfloatWrite(MRI *mri, const char *fname) { return bvolumeWrite(mri, fname, MRI_FLOAT); }
int bhdrWrite(MRI *mri, const char *fname) {
  char *stem = bhdr_stem(fname);
  std::string s = stem ? stem : fname;
  std::free(stem);
  if (mri->type == MRI_INT16)
    return bvolumeWrite(mri, (s + "_000.bshort").c_str(), MRI_INT16);
  return bvolumeWrite(mri, (s + "_000.bfloat").c_str(), MRI_FLOAT);
}

// One pair per frame: a ".img" name takes frame 0 only, any other name is
// the prefix of pairs numbered from 1.
int analyzeWriteFrames(MRI *mri, const char *fname) {
  const size_t n = std::strlen(fname);
  if (n > 4 && std::strcmp(fname + n - 4, ".img") == 0)
    return analyzeWriteFrame(mri, fname, 0);
  if (N_Zero_Pad_Output < 0)
    N_Zero_Pad_Output = 3;
  for (int f = 0; f < mri->nframes; f++) {
    char num[32];
    std::snprintf(num, sizeof num, "%0*d", N_Zero_Pad_Output, f + 1);
    const int rc = analyzeWriteFrame(mri, (std::string(fname) + num + ".img").c_str(), f);
    if (rc != 0)
      return rc;
    exec_progress_callback(f, mri->nframes, 0, 1);
  }
  return 0;
}

// A 2-D image file as a one-slice volume, one frame per image frame.
MRI *imageRead(const char *fname, int) {
  IMAGE *image = ImageRead(fname);
  if (!image)
    return nullptr;
  MRI *mri = nullptr;
  const int f = image->pixel_format;
  errno = 0;
  if (image->nrows < 1 || image->ncols < 1 || image->nframes < 1)
    ErrorPrintf(ERROR_BAD_FILE_DATA, "mri_read(): %s holds no image", fname);
  else if (f != PFBYTE && f != PFSHORT && f != PFINT && f != PFFLOAT && f != PFRGB)
    ErrorPrintf(ERROR_BAD_ARGUMENT, "IMAGE type = %d not supported\n", f);  // no voxel type
  else
    mri = ImageToMRI(image);
  ImageFree(&image);
  return mri;
}

// Slice 0 as a 2-D image file; the image writer's result.
int imageWrite(MRI *mri, const char *fname) {
  if (mri->depth != 1)
    ErrorExit(ERROR_BAD_ARGUMENT, "MRIwriteType(%s): image files cannot have depth > 1\n",
              fname);
  IMAGE *image = MRItoImage(mri, nullptr, 0);
  if (!image)
    return Gerror;
  const int rc = ImageWrite(image, fname);
  ImageFree(&image);
  return rc;
}

// --- Read dispatch ------------------------------------------------------------------

using Reader = MRI *(*)(const char *fname, int read_volume);
// A reader that renders a file by the first frame asked for and sets the
// frames the selection afterwards keeps (first -1: none).
using FramedReader = MRI *(*)(const char *fname, int *first, int *last);

// One readable format: its code, its reader (null: the reader is not in this
// build yet), a name for messages and, for renderings, a framed reader.
struct ReadRow {
  int code;
  Reader reader;
  const char *name;
  FramedReader framed = nullptr;
};

// An atlas rendering is the whole result.
MRI *atlasRead(const char *fname, int *first, int *) {
  MRI *mri = GCAreadAsMRI(fname, *first);
  *first = -1;
  return mri;
}

// A rendered warp quantity is one frame; the whole warp is not selected.
MRI *warpRead(const char *fname, int *first, int *last) {
  MRI *mri = GCAMreadAsMRI(fname, *first);
  if (*first >= 0)
    *first = *last = 0;
  return mri;
}

// The first frame names the layer; the selection keeps every frame.
MRI *autoencoderRead(const char *fname, int *first, int *last) {
  MRI *mri = SAEreadAsMRI(fname, *first);
  if (mri) {
    *first = 0;
    *last = mri->nframes - 1;
  }
  return mri;
}

// --- DICOM series ---

// The volume of a series converted by the DICOM converter; the result
// record's image and b-value table are released (and their pointers
// cleared) whether or not a volume came of them. The record is shared by
// every conversion, so it is used under the reader's lock.
MRI *dicomRead3(const char *fname, int read_volume) {
  KQlibHold hold(KQLIB_CTN);
  MRIKQSTRUCT *kq = DICOMRead3(fname, read_volume);
  if (!kq)
    return nullptr;
  MRI *mri = niiReadFromMriKqStruct(kq);
  std::free(kq->image);
  kq->image = nullptr;
  std::free(kq->bTable);
  kq->bTable = nullptr;
  return mri;
}

MRI *dicomRead(const char *fname, int read_volume) {
  if (UseDICOMRead3) {
    MRI *mri = dicomRead3(fname, read_volume);
    if (mri && mri->ti < 0)
      mri->ti = 0;
    return mri;
  }
  MRI *mri = nullptr;
  if (UseDICOMRead2) {
    mri = DICOMRead2(fname, read_volume);
    std::printf("mriio: starting DICOMRead2()\n");
  } else {
    DICOMRead(fname, &mri, read_volume);
    std::printf("mriio: starting DICOMRead()\n");
  }
  return mri;
}

// The Siemens loader reads one selected frame itself (and the dispatch then
// selects nothing); a range of frames is cut from the whole series, as for
// every other format.
MRI *siemensDicomRead(const char *fname, int read_volume, int *first, int last) {
  if (UseDICOMRead3) {
    std::printf("mriio: starting DICOMRead3()\n");
    return dicomRead3(fname, read_volume);
  }
  const bool one = *first >= 0 && *first == last;
  std::printf("mriio: starting sdcmLoadVolume()\n");
  MRI *mri = sdcmLoadVolume(fname, read_volume, one ? *first : -1);
  if (one)
    *first = -1;
  return mri;
}

MRI *siemensDicomReadAll(const char *fname, int read_volume) {
  int first = -1;
  return siemensDicomRead(fname, read_volume, &first, -1);
}

const ReadRow kReaders[] = {
    {VOLFMT_COR, corRead, "coronal slices"},
    {VOLFMT_MINC, mincRead, "MINC"},
    {VOLFMT_ANALYZE, analyzeRead, "Analyze"},
    {VOLFMT_ANALYZE4D, analyzeRead, "Analyze 4D"},
    {VOLFMT_QVX, qvxRead, "native"},
    {VOLFMT_GE_GENESIS, genesisRead, "GE Genesis"},
    {VOLFMT_GE_LX, gelxRead, "GE LX"},
    {VOLFMT_SIEMENS_IMA, siemensRead, "Siemens IMA"},
    {VOLFMT_AFNI, afniRead, "AFNI"},
    {VOLFMT_BSHORT, bshortRead, "bshort"},
    {VOLFMT_BFLOAT, bfloatRead, "bfloat"},
    {VOLFMT_SDT, sdtRead, "Varian"},
    {VOLFMT_GDF, gdfRead, "GDF"},
    {VOLFMT_GE_SIGNA, signaRead, "GE Signa"},
    {VOLFMT_DICOM, dicomRead, "DICOM"},
    {VOLFMT_SIEMENS_DICOM, siemensDicomReadAll, "Siemens DICOM"},
    {VOLFMT_BRUKER, brukerRead, "Bruker"},
    {VOLFMT_GE_XIMG, ximgRead, "GE XIMG"},
    {VOLFMT_NIFTI_PAIR, nifti1Read, "NIfTI pair"},
    {VOLFMT_IMAGE, imageRead, "image"},
    {VOLFMT_ATLAS, nullptr, "atlas", atlasRead},
    {VOLFMT_BHDR, bhdrRead, "bhdr"},
    {VOLFMT_NIFTI, niiRead, "NIfTI"},
    {VOLFMT_CURV, MRISreadCurvAsMRI, "curvature"},
    {VOLFMT_NRRD, mriNrrdRead, "NRRD"},
    {VOLFMT_GIFTI, MRISreadGiftiAsMRI, "GIFTI"},
    {VOLFMT_WARP, nullptr, "warp", warpRead},
    {VOLFMT_AUTOENCODER, nullptr, "autoencoder", autoencoderRead},
};

const ReadRow *readRowOf(int code) {
  for (const ReadRow &r : kReaders)
    if (r.code == code)
      return &r;
  return nullptr;
}

// Dispatch failures: errno cleared, code -4.
MRI *readFailure(const char *fmt, const char *text) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_ARGUMENT, fmt, text);
  return nullptr;
}

// The working directory and the name, for a name without '/'; false when
// the result does not fit a volume name.
bool absoluteName(const char *fname, std::string *out) {
  *out = fname;
  if (!std::strchr(fname, '/')) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd))
      *out = std::string(cwd) + "/" + fname;
  }
  return out->size() < kNameRoom;
}

// A whole base-10 int (leading blanks and a sign allowed; the empty text
// reads 0); false otherwise.
bool parseFrame(const std::string &text, int *v) {
  if (text.empty()) {
    *v = 0;
    return true;
  }
  errno = 0;
  char *end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (*end || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
    errno = 0;
    return false;
  }
  *v = static_cast<int>(n);
  return true;
}

// Frames from the text after '#'; false after reporting a bad one.
bool parseFrames(const std::string &spec, int *first, int *last) {
  const size_t colon = spec.find(':');
  if (colon != std::string::npos) {
    const std::string a = spec.substr(0, colon), b = spec.substr(colon + 1);
    if (b.empty())
      return readFailure("mri_read(): bad frame specification ('%s:')\n", a.c_str());
    if (!parseFrame(a, first))
      return readFailure("mri_read(): bad start frame ('%s')\n", a.c_str());
    if (!parseFrame(b, last))
      return readFailure("mri_read(): bad end frame ('%s')\n", b.c_str());
  } else {
    if (!parseFrame(spec, first))
      return readFailure("mri_read(): bad frame ('%s')\n", spec.c_str());
    *last = *first;
  }
  errno = 0;
  if (*first < 0) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mri_read(): frame (%d) is less than zero\n", *first);
    return false;
  }
  if (*last < 0) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mri_read(): frame (%d) is less than zero\n", *last);
    return false;
  }
  if (*first > *last) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "mri_read(): the start frame (%d) is greater than the end frame (%d)\n", *first,
                *last);
    return false;
  }
  return true;
}

// 0 when every voxel is finite, else reports the first one in column, row,
// slice, frame order (outermost first) and returns -4.
int nan_inf_check(const MRI *mri) {
  if (mri->type != MRI_FLOAT || !mri->rows)
    return 0;
  bool any = false;
  for (int f = 0; f < mri->nframes && !any; f++)
    for (int s = 0; s < mri->depth && !any; s++)
      for (int r = 0; r < mri->height && !any; r++) {
        const float *row =
            reinterpret_cast<const float *>(mri->rows[s + int64_t(f) * mri->depth][r]);
        for (int c = 0; c < mri->width; c++)
          if (!std::isfinite(row[c]))
            any = true;
      }
  if (!any)
    return 0;
  for (int c = 0; c < mri->width; c++)
    for (int r = 0; r < mri->height; r++)
      for (int s = 0; s < mri->depth; s++)
        for (int f = 0; f < mri->nframes; f++) {
          const float v = MRIgetVoxVal(mri, c, r, s, f);
          if (std::isfinite(v))
            continue;
          errno = 0;
          if (std::isinf(v))
            ErrorPrintf(ERROR_BAD_ARGUMENT, "nan_inf_check(): Inf at voxel %d, %d, %d, %d", c, r, s,
                        f);
          else if (std::isnan(v))
            ErrorPrintf(ERROR_BAD_ARGUMENT, "nan_inf_check(): NaN at voxel %d, %d, %d, %d", c, r, s,
                        f);
          else
            ErrorPrintf(ERROR_BAD_ARGUMENT,
                        "nan_inf_check(): bizarre value (not Inf, not NaN, but not finite) at "
                        "%d, %d, %d, %d",
                        c, r, s, f);
          return ERROR_BAD_ARGUMENT;
        }
  return 0;
}

// A new volume holding frames first..last of src, row by row.
MRI *cutFrames(const MRI *src, int first, int last) {
  const int n = last - first + 1;
  MRI *dst = MRIallocSequence(src->width, src->height, src->depth, src->type, n);
  MRIcopyHeader(src, dst);
  dst->nframes = n;
  dst->imnr0 = n;
  switch (src->type) {
  case MRI_UCHAR:
  case MRI_INT16:
  case MRI_UINT16:
  case MRI_INT:
  case MRI_INT64:
  case MRI_FLOAT:
    break;
  default:
    return dst; // other voxel types are not carried over
  }
  const size_t rowBytes = static_cast<size_t>(src->width * src->bytes_per_voxel);
  for (int f = 0; f < n; f++)
    for (int s = 0; s < src->depth; s++)
      for (int r = 0; r < src->height; r++)
        std::memcpy(dst->rows[s + int64_t(f) * dst->depth][r],
                    src->rows[s + int64_t(first + f) * src->depth][r], rowBytes);
  return dst;
}

// --- Write dispatch -----------------------------------------------------------------

int qvxWriteAll(MRI *mri, const char *fname) { return qvxWrite(mri, fname, -1); }

// An ITK displacement field holds three frames.
int itkWarpWrite(MRI *mri, const char *fname) {
  if (mri->nframes != 3) {
    ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIwriteType: itk warp - input mri must have 3 frames, not %d",
                mri->nframes);
    return -1;
  }
  return itkMorphWrite(mri, fname);
}

using Writer = int (*)(MRI *mri, const char *fname);

// One format of the write dispatch: a writer; or, when writer is null, a
// refusal with its message and code (a null message: a writer that is not in
// this build yet).
struct WriteRow {
  int code;
  Writer writer;
  const char *refusal;
  int refusalCode;
};

const WriteRow kWriters[] = {
    {VOLFMT_COR, corWrite, nullptr, 0},
    {VOLFMT_MINC, mincWrite, nullptr, 0},
    {VOLFMT_ANALYZE, analyzeWriteFrames, nullptr, 0},
    {VOLFMT_ANALYZE4D, analyzeWrite4D, nullptr, 0},
    {VOLFMT_QVX, qvxWriteAll, nullptr, 0},
    {VOLFMT_BSHORT, bshortWrite, nullptr, 0},
    {VOLFMT_BFLOAT, bfloatWrite, nullptr, 0},
    {VOLFMT_BHDR, bhdrWrite, nullptr, 0},
    {VOLFMT_GDF, gdfWrite, nullptr, 0},
    {VOLFMT_NIFTI_PAIR, nifti1Write, nullptr, 0},
    {VOLFMT_NIFTI, niiWrite, nullptr, 0},
    {VOLFMT_IMAGE, imageWrite, nullptr, 0},
    {VOLFMT_GIFTI, mriWriteGifti, nullptr, 0},
    {VOLFMT_WARP, GCAMwriteFromMRI, nullptr, 0},
    {VOLFMT_ITK_WARP, itkWarpWrite, nullptr, 0},
    {VOLFMT_AFNI, afniWrite, nullptr, 0},
    {VOLFMT_NRRD, nullptr, "mriNrrdWrite(): Nrrd output not supported!", ERROR_NOT_SUPPORTED},
    {VOLFMT_GE_GENESIS, nullptr, "MRIwriteType(): writing of GENESIS file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_GE_LX, nullptr, "MRIwriteType(): writing of GE LX file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_SIEMENS_IMA, nullptr, "MRIwriteType(): writing of SIEMENS file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_SDT, nullptr, "MRIwriteType(): writing of SDT file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_OUTLINE, nullptr, "MRIwriteType(): writing of OTL file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_RAW, nullptr, "MRIwriteType(): writing of RAW file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_GE_SIGNA, nullptr, "MRIwriteType(): writing of SIGNA file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_DICOM, nullptr, "MRIwriteType(): writing of DICOM file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_SIEMENS_DICOM, nullptr,
     "MRIwriteType(): writing of SIEMENS DICOM file type not supported", ERROR_BAD_ARGUMENT},
    {VOLFMT_BRUKER, nullptr, "MRIwriteType(): writing of BRUKER file type not supported",
     ERROR_BAD_ARGUMENT},
    {VOLFMT_GE_XIMG, nullptr, "MRIwriteType(): writing of XIMG file type not supported",
     ERROR_BAD_ARGUMENT},
};

const WriteRow *writeRowOf(int code) {
  for (const WriteRow &r : kWriters)
    if (r.code == code)
      return &r;
  return nullptr;
}

// Runs the row's writer or reports its refusal; returns the result.
int dispatchWrite(const WriteRow *row, MRI *mri, const char *fname, int type) {
  if (!row) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MRIwriteType(): code inconsistency (file type recognized but not caught)");
    return ERROR_BAD_ARGUMENT;
  }
  if (row->writer)
    return row->writer(mri, fname);
  if (row->refusal)
    ErrorPrintf(row->refusalCode, "%s", row->refusal);
  else
    ErrorPrintf(row->refusalCode, "MRIwriteType(%s): no writer for format %d in this build", fname,
                type);
  return row->refusalCode;
}

// The b-value and b-vector files beside a written volume with b-values; 0,
// or ERROR_BAD_FILE_DATA after the side-file writer's message.
int writeSideFiles(const MRI *mri, const char *fname) {
  if (!mri->bvals)
    return 0;
  char *stem = IDstemFromName(fname);
  if (!stem)
    return 0;
  const std::string s(stem);
  std::free(stem);
  std::printf("Saving bvals and bvecs\n");
  int failed = DTIwriteBValues(mri->bvals, (s + ".bvals").c_str());
  const char *space = mri->bvec_space == 1   ? ".scanner_space.bvecs"
                      : mri->bvec_space == 2 ? ".voxel_space.bvecs"
                                             : ".unknown_space.bvecs";
  if (mri->bvecs)
    failed |= DTIwriteBVectors(mri->bvecs, (s + space).c_str());
  return failed ? ERROR_BAD_FILE_DATA : 0;
}

} // namespace

// --- Native format ------------------------------------------------------------------

namespace {

// qvxRead, the compression of a name without a native extension given by
// the format keyword that chose the format.
MRI *qvxReadAs(const char *fname, int read_volume, const char *keyword) {
  const int gz = qvxCompression(fname, keyword);
  if (gz < 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "qvxRead(%s, %d): could not open file.\nFilename extension must be .qvx, .qvx.gz "
                "or .qvz",
                fname, -1);
    return nullptr;
  }
  ZnzPtr fp(qvxOpen(fname, "rb", gz));
  struct stat st;
  if (!fp || stat(fname, &st) != 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "qvxRead(%s, %d): could not open file", fname, -1);
    return nullptr;
  }
  unsigned char hb[kHeaderBytes];
  const int64_t got = readBytes(fp.get(), hb, kHeaderBytes);
  if (got < 4) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "qvxRead(%s, %d): read error", fname, -1);
    return nullptr;
  }
  if (got < kHeaderBytes) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxRead(%s): the header is cut short (%lld of %d bytes)",
                fname, static_cast<long long>(got), kHeaderBytes);
    return nullptr;
  }
  QvxHeader h;
  parseHeader(hb, &h);
  if (h.type == MRI_TENSOR)
    h.nframes = 9;
  int64_t voxelBytes = 0;
  if (!checkHeader(fname, h, st.st_size, gz == 1, &voxelBytes))
    return nullptr;
  if (read_volume && !qvxReadableType(h.type)) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "qvxRead: unsupported type %d", h.type);
    return nullptr;
  }

  MriPtr mri;
  if (!read_volume) {
    mri.reset(MRIallocHeader(h.width, h.height, h.depth, h.type, h.nframes));
    mri->dof = h.dof;
    mri->nframes = h.nframes;
    if (!passVoxels(fp.get(), voxelBytes)) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxRead(%s): could not read %lld bytes of voxels", fname,
                  static_cast<long long>(voxelBytes));
      return nullptr;
    }
  } else {
    if (verboseDetail())
      std::fprintf(stderr, "read %d frames\n", h.nframes);
    mri.reset(MRIallocSequence(h.width, h.height, h.depth, h.type, h.nframes));
    mri->dof = h.dof;
    const bool timing = envSet("KQ_QVZIO_TIMING");
    CpuClock clock;
    if (timing) {
      std::printf("INFO: Environment variable KQ_QVZIO_TIMING set\n");
      clock.begin();
    }
    const bool oneBlock = mri->contiguous && envSet("KQ_QVZIO_USEVOXELBUF");
    const int rc = oneBlock ? readOneBlock(fp.get(), mri.get(), voxelBytes)
                            : readSlices(fp.get(), mri.get(), fname);
    if (rc != 0)
      return nullptr;
    if (timing)
      clock.report("qvxRead", oneBlock);
  }

  if (h.goodRas > 0) {
    mri->xsize = h.sizes[0];
    mri->ysize = h.sizes[1];
    mri->zsize = h.sizes[2];
    float *dc[] = {&mri->x_r, &mri->x_a, &mri->x_s, &mri->y_r, &mri->y_a,
                   &mri->y_s, &mri->z_r, &mri->z_a, &mri->z_s};
    for (int i = 0; i < 9; i++)
      *dc[i] = h.dircos[i];
    mri->c_r = h.centre[0];
    mri->c_a = h.centre[1];
    mri->c_s = h.centre[2];
    mri->ras_good_flag = 1;
    mri->ps = mri->xsize;
    mri->thick = mri->zsize;
  } else {
    if (verboseDetail()) {
      const std::string dashes(65, '-');
      std::fprintf(stderr,
                   "%s\nCould not find the direction cosine information.\nWill use the CORONAL "
                   "orientation.\nIf not suitable, please provide the information in %s.\n%s\n",
                   dashes.c_str(), fname, dashes.c_str());
    }
    setDirectionCosine(mri.get(), 0);
  }

  // The scan parameters: each is taken only when all before it were there.
  unsigned char sb[20];
  const int nscan = static_cast<int>(readBytes(fp.get(), sb, sizeof sb) / 4);
  if (nscan >= 1)
    mri->tr = beFloat(sb);
  if (nscan >= 2)
    mri->flip_angle = beFloat(sb + 4);
  if (nscan >= 3)
    mri->te = beFloat(sb + 8);
  if (nscan >= 4)
    mri->ti = beFloat(sb + 12);
  if (nscan >= 5)
    mri->fov = beFloat(sb + 16);

  if (!envSet("KQ_SKIP_TAGS") && readTrailer(fp.get(), mri.get(), fname) != 0)
    return nullptr;
  fp.reset();

  mri->xstart = static_cast<float>(-mri->width * 0.5 * mri->xsize);
  mri->xend = static_cast<float>(mri->width * 0.5 * mri->xsize);
  mri->ystart = static_cast<float>(-mri->height * 0.5 * mri->ysize);
  mri->yend = static_cast<float>(mri->height * 0.5 * mri->ysize);
  mri->zstart = static_cast<float>(-mri->depth * 0.5 * mri->zsize);
  mri->zend = static_cast<float>(mri->depth * 0.5 * mri->zsize);
  mri->fov = std::max({mri->xend - mri->xstart, mri->yend - mri->ystart, mri->zend - mri->zstart});
  copyName(mri->fname, fname);
  return mri.release();
}

int qvxWriteAs(MRI *mri, const char *fname, int frame, const char *keyword) {
  const int gz = qvxCompression(fname, keyword);
  if (gz < 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "qvxWrite: filename '%s' needs to have an extension of .qvx or .qvz", fname);
    return ERROR_BAD_ARGUMENT;
  }
  if (!qvxWritableType(mri->type) || !mri->rows) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "qvxWrite: unsupported type %d", mri->type);
    return ERROR_NOT_SUPPORTED;
  }
  // Written beside the final name and renamed over it once complete, so a
  // failed write leaves an earlier file of that name as it was.
  FioOutput out(fname);
  znzFile fp = out.ok() ? qvxOpen(out.name(), "wb", gz) : nullptr;
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "qvxWrite(%s, %d): could not open file", fname, frame);
    return ERROR_BAD_ARGUMENT;
  }
  BeBuffer header;
  putHeader(&header, mri);
  bool ok = writeBytes(fp, header.b.data(), kHeaderBytes);

  const bool timing = envSet("KQ_QVZIO_TIMING");
  CpuClock clock;
  if (timing) {
    std::printf("INFO: Environment variable KQ_QVZIO_TIMING set\n");
    clock.begin();
  }
  const bool oneBlock = mri->contiguous && envSet("KQ_QVZIO_USEVOXELBUF");
  bool reported = false;
  if (ok) {
    ok = oneBlock ? writeOneBlock(fp, mri) : writeSlices(fp, mri, fname);
    reported = !ok;
  }
  if (timing)
    clock.report("qvxWrite", oneBlock);

  if (ok) {
    BeBuffer scan;
    for (float v : {mri->tr, static_cast<float>(mri->flip_angle), mri->te, mri->ti, mri->fov})
      scan.f32(v);
    ok = writeBytes(fp, scan.b.data(), static_cast<int64_t>(scan.b.size()));
  }
  if (ok) {
    writeTrailer(fp, mri);
    ok = !streamFailed(fp);
  }
  const bool closed = Xznzclose(&fp) == 0;
  if (!ok || !closed) {
    if (!reported) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "qvxWrite(%s, %d): could not write the file", fname, frame);
    }
    return ERROR_BAD_FILE_DATA;
  }
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

} // namespace

MRI *qvxRead(const char *fname, int read_volume) { return qvxReadAs(fname, read_volume, nullptr); }

int qvxWrite(MRI *mri, const char *fname, int frame) {
  return qvxWriteAs(mri, fname, frame, nullptr);
}

int znzTAGwriteMRIframes(znzFile fp, const MRI *mri) {
  const long long len = static_cast<long long>(mri->nframes) * kFrameChunkPerFrame;
  long long here;
  znzTAGwriteStart(fp, TAG_FRAMES, &here, len);
  long long written = 0;
  bool ok = true;
  MATRIX *zero = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  for (int f = 0; f < mri->nframes && ok; f++) {
    const MRI_FRAME_INFO &fr = mri->frames[f];
    BeBuffer b;
    b.i32(fr.kind);
    for (float s : fr.scalars)
      b.f32(s);
    b.f32(static_cast<float>(fr.doubles[7]));
    b.i32(fr.code_a);
    for (float p : fr.pair)
      b.f32(p);
    for (const auto &vec : fr.vectors)
      for (float c : vec)
        b.f32(c);
    b.i32(fr.code_b);
    b.bytes(fr.text, sizeof fr.text);
    b.i32(fr.code_c);
    ok = writeBytes(fp, b.b.data(), static_cast<int64_t>(b.b.size()));
    const MATRIX *m = fr.matrix;
    const bool usable = m && m->type == MATRIX_TYPE_REAL && m->rows >= 4 && m->cols >= 4;
    znzWriteMatrix(fp, usable ? m : zero, 0);
    BeBuffer t;
    t.f32(fr.scalar_b);
    t.i32(fr.code_d);
    if (fr.kind == 1) {
      for (double d : fr.doubles)
        t.f64(d);
      for (const MRI_FRAME_TRIPLE &tr : fr.triples) {
        t.u64(static_cast<uint64_t>(tr.first));
        t.u64(static_cast<uint64_t>(tr.second));
        t.f64(tr.value);
      }
    }
    ok = ok && writeBytes(fp, t.b.data(), static_cast<int64_t>(t.b.size()));
    written += kFrameRecordBytes + (fr.kind == 1 ? kFrameExtensionBytes : 0);
  }
  MatrixFree(&zero);
  if (ok && written < len) {
    const std::vector<unsigned char> pad(static_cast<size_t>(len - written), 0);
    ok = writeBytes(fp, pad.data(), len - written);
  }
  znzTAGwriteEnd(fp, here);
  return ok ? 0 : ERROR_BAD_FILE_DATA;
}

int znzTAGreadMRIframes(znzFile fp, MRI *mri, long long len) {
  if (len < 0)
    return ERROR_BAD_FILE_DATA;
  long long used = 0;
  unsigned char b[kFrameRecordBytes + kFrameExtensionBytes];
  const int nframes = std::min<int64_t>(mri->nframes, mri->shape.nframes);
  for (int f = 0; f < nframes && len - used >= kFrameRecordBytes; f++) {
    if (readBytes(fp, b, kFrameRecordBytes) != kFrameRecordBytes)
      return ERROR_BAD_FILE_DATA;
    used += kFrameRecordBytes;
    MRI_FRAME_INFO &fr = mri->frames[f];
    fr.kind = beInt(b);
    for (int i = 0; i < 5; i++)
      fr.scalars[i] = beFloat(b + 4 + 4 * i);
    fr.doubles[7] = beFloat(b + 24);
    fr.code_a = beInt(b + 28);
    for (int i = 0; i < 2; i++)
      fr.pair[i] = beFloat(b + 32 + 4 * i);
    for (int i = 0; i < 9; i++)
      fr.vectors[i / 3][i % 3] = beFloat(b + 40 + 4 * i);
    fr.code_b = beInt(b + 76);
    std::memcpy(fr.text, b + 80, sizeof fr.text);
    fr.code_c = beInt(b + 1104);
    const std::string text(reinterpret_cast<const char *>(b + 1108 + 12), kMatrixText);
    if (fr.matrix)
      MatrixFree(&fr.matrix);
    fr.matrix = TAGmatrixFromText(text.c_str());
    fr.scalar_b = beFloat(b + 2720);
    fr.code_d = beInt(b + 2724);
    if (fr.kind == 1 && len - used >= kFrameExtensionBytes) {
      unsigned char *e = b + kFrameRecordBytes;
      if (readBytes(fp, e, kFrameExtensionBytes) != kFrameExtensionBytes)
        return ERROR_BAD_FILE_DATA;
      used += kFrameExtensionBytes;
      for (int i = 0; i < 8; i++)
        fr.doubles[i] = beDouble(e + 8 * i);
      for (int i = 0; i < 4; i++) {
        const unsigned char *t = e + 64 + 24 * i;
        fr.triples[i].first = static_cast<int64_t>(be64(t));
        fr.triples[i].second = static_cast<int64_t>(be64(t + 8));
        fr.triples[i].value = beDouble(t + 16);
      }
    }
  }
  if (used < len && !skipBytes(fp, len - used))
    return ERROR_BAD_FILE_DATA;
  return 0;
}

// --- Coronal slice directories ------------------------------------------------------------
// A directory holding "COR-.info" (geometry in metres, scan parameters) and
// one file of unsigned bytes per slice, "COR-%03d" from the first slice
// number.

namespace {

const char kCorInfo[] = "COR-.info";

// Dispatch-style failure: errno cleared so no stale system error shows.
MRI *corFail(const char *fmt, const char *text) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, fmt, text);
  return nullptr;
}

// The directory with a trailing '/'.
std::string corDirSlash(const std::string &dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

std::string corSliceName(const std::string &dir, int number) {
  char base[32];
  std::snprintf(base, sizeof base, "COR-%03d", number);
  return corDirSlash(dir) + base;
}

// What "COR-.info" holds, in the units of the file.
struct CorInfo {
  int imnr0 = 0, imnr1 = 0, ptype = 0, x = 0, y = 0;
  double fov = 0, thick = 0, psiz = 0, locatn = 0;
  float start[3] = {0, 0, 0}, end[3] = {0, 0, 0};
  float tr = 0, te = 0, ti = 0, flip = 0;
  int rasGood = 0;
  float dircos[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  float centre[3] = {0, 0, 0};
  char xform[1024] = {0};
};

enum CorValue { kCorInt, kCorDouble, kCorFloat, kCorTriple };

// One line kind of the info file: its start, how its value is read, where
// it goes, and its place among the required keys (-1: optional).
struct CorKey {
  const char *start;
  CorValue kind;
  size_t offset;
  int required;
  const char *missing;
};

#define KQ_COR_AT(field) offsetof(CorInfo, field)
const CorKey kCorKeys[] = {
    {"imnr0 ", kCorInt, KQ_COR_AT(imnr0), 0, "  imnr0 field missing"},
    {"imnr1 ", kCorInt, KQ_COR_AT(imnr1), 1, "  imnr1 field missing"},
    {"ptype ", kCorInt, KQ_COR_AT(ptype), 2, "  ptype field missing"},
    {"x ", kCorInt, KQ_COR_AT(x), 3, "  x field missing"},
    {"y ", kCorInt, KQ_COR_AT(y), 4, "  y field missing"},
    {"fov ", kCorDouble, KQ_COR_AT(fov), -1, nullptr},
    {"thick ", kCorDouble, KQ_COR_AT(thick), 5, "  thick field missing"},
    {"psiz ", kCorDouble, KQ_COR_AT(psiz), 6, "  psiz field missing"},
    {"locatn ", kCorDouble, KQ_COR_AT(locatn), -1, nullptr},
    {"strtx ", kCorFloat, KQ_COR_AT(start[0]), 7, "  strtx field missing"},
    {"endx ", kCorFloat, KQ_COR_AT(end[0]), 8, "  endx field missing"},
    {"strty ", kCorFloat, KQ_COR_AT(start[1]), 9, "  strty field missing"},
    {"endy ", kCorFloat, KQ_COR_AT(end[1]), 10, "  endy field missing"},
    {"strtz ", kCorFloat, KQ_COR_AT(start[2]), 11, "  strtz field missing"},
    {"endz ", kCorFloat, KQ_COR_AT(end[2]), 12, "  endz field missing"},
    {"tr ", kCorFloat, KQ_COR_AT(tr), -1, nullptr},
    {"te ", kCorFloat, KQ_COR_AT(te), -1, nullptr},
    {"ti ", kCorFloat, KQ_COR_AT(ti), -1, nullptr},
    {"ras_good_flag ", kCorInt, KQ_COR_AT(rasGood), -1, nullptr},
    {"x_ras ", kCorTriple, KQ_COR_AT(dircos[0]), -1, nullptr},
    {"y_ras ", kCorTriple, KQ_COR_AT(dircos[1]), -1, nullptr},
    {"z_ras ", kCorTriple, KQ_COR_AT(dircos[2]), -1, nullptr},
    {"c_ras ", kCorTriple, KQ_COR_AT(centre), -1, nullptr},
};
#undef KQ_COR_AT
const int kCorRequired = 13;

bool startsWith(const char *line, const char *start) {
  return std::strncmp(line, start, std::strlen(start)) == 0;
}

// Reads one info line into the record; marks the required key it gives.
void corParseLine(const char *line, CorInfo *info, bool *seen) {
  char *base = reinterpret_cast<char *>(info);
  for (const CorKey &k : kCorKeys) {
    if (!startsWith(line, k.start))
      continue;
    void *dst = base + k.offset;
    switch (k.kind) {
    case kCorInt:
      std::sscanf(line, "%*s %d", static_cast<int *>(dst));
      break;
    case kCorDouble:
      std::sscanf(line, "%*s %lf", static_cast<double *>(dst));
      break;
    case kCorFloat:
      std::sscanf(line, "%*s %f", static_cast<float *>(dst));
      break;
    case kCorTriple: {
      float *v = static_cast<float *>(dst);
      std::sscanf(line, "%*s %f %f %f", v, v + 1, v + 2);
      break;
    }
    }
    if (k.required >= 0)
      seen[k.required] = true;
    return;
  }
  // The value follows "flip angle ", from the twelfth character on.
  if (startsWith(line, "flip ")) {
    if (std::strlen(line) > 11)
      std::sscanf(line + 11, "%f", &info->flip);
  } else if (startsWith(line, "xform") || startsWith(line, "transform")) {
    std::sscanf(line, "%*s %1023s", info->xform);
  }
}

// Reads the info file; false (reported) when it cannot be opened or lacks
// a required key.
bool corReadInfo(const std::string &infoName, CorInfo *info) {
  FILE *fp = std::fopen(infoName.c_str(), "r");
  if (!fp) {
    corFail("corRead(): can't open file %s", infoName.c_str());
    return false;
  }
  bool seen[kCorRequired] = {};
  char line[kNameRoom];
  while (std::fgets(line, sizeof line, fp)) {
    const size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
      line[n - 1] = 0;
    } else if (n == sizeof line - 1) {
      // An over-long line: the rest of it is no line of its own.
      int c;
      while ((c = std::fgetc(fp)) != EOF && c != '\n') {
      }
    }
    corParseLine(line, info, seen);
  }
  std::fclose(fp);
  bool complete = true;
  for (bool s : seen)
    complete = complete && s;
  if (complete)
    return true;
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, "missing fields in file %s:", infoName.c_str());
  for (const CorKey &k : kCorKeys)
    if (k.required >= 0 && !seen[k.required])
      ErrorPrintf(ERROR_BAD_FILE_DATA, "%s", k.missing);
  return false;
}

void corWarnUnusual(const CorInfo &info, const char *infoName) {
  const struct {
    const char *key;
    int value, usual;
  } ints[] = {{"imnr0", info.imnr0, 1},
              {"imnr1", info.imnr1, 256},
              {"ptype", info.ptype, 2},
              {"x", info.x, 256},
              {"y", info.y, 256}};
  for (const auto &w : ints)
    if (w.value != w.usual)
      std::printf("warning: non-standard value for %s (%d, usually %d) in file %s\n", w.key,
                  w.value, w.usual, infoName);
  if (info.thick != 0.001)
    std::printf("warning: non-standard value for thick (%g, usually 0.001) in file %s\n",
                info.thick, infoName);
  if (info.psiz != 0.001)
    std::printf("warning: non-standard value for psiz (%g, usually 0.001) in file %s\n", info.psiz,
                infoName);
}

// The talairach transform the info file names, looked up in the slice
// directory and then in its ../transforms; loaded when found.
void corTalairach(MRI *mri, const std::string &dir, const std::string &named) {
  std::string candidate = named[0] == '/' ? named : corDirSlash(dir) + named;
  if (candidate.size() >= kNameRoom) {
    std::fprintf(stderr, "corRead: Truncation on line %d\n", __LINE__);
    candidate.resize(kNameRoom - 1);
  }
  copyName(mri->xform_fname, candidate.c_str());
  if (!FileExists(candidate.c_str())) {
    const std::string fallback = corDirSlash(dir) + "../transforms/talairach.xfm";
    if (fallback.size() >= kNameRoom || !FileExists(fallback.c_str())) {
      std::printf("can't find talairach file '%s'\n", fallback.c_str());
      return;
    }
    copyName(mri->xform_fname, fallback.c_str());
  }
  loadTalairachTransform(mri);
}

// Every slice file must be there and hold its rows before the voxels are
// allocated.
bool corCheckSlices(const std::string &dir, const CorInfo &info, int64_t sliceBytes) {
  for (int64_t n = info.imnr0; n <= info.imnr1; n++) {
    const std::string name = corSliceName(dir, static_cast<int>(n));
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      corFail("corRead(): can't open file %s", name.c_str());
      return false;
    }
    if (st.st_size < sliceBytes) {
      corFail("corRead(): error reading from file %s", name.c_str());
      return false;
    }
  }
  return true;
}

bool corReadSlices(MRI *mri, const std::string &dir, const CorInfo &info) {
  for (int s = 0; s < mri->depth; s++) {
    const std::string name = corSliceName(dir, info.imnr0 + s);
    FILE *fp = std::fopen(name.c_str(), "rb");
    if (!fp) {
      corFail("corRead(): can't open file %s", name.c_str());
      return false;
    }
    bool ok = true;
    for (int r = 0; r < mri->height && ok; r++)
      ok = std::fread(kq::detail::mriVoxel(mri, 0, r, s, 0), 1, size_t(mri->width), fp) ==
           size_t(mri->width);
    std::fclose(fp);
    if (!ok) {
      corFail("corRead(): error reading from file %s", name.c_str());
      return false;
    }
    exec_progress_callback(s, mri->depth, 0, 1);
  }
  return true;
}

void corSetGeometry(MRI *mri, const CorInfo &info) {
  mri->imnr0 = info.imnr0;
  mri->imnr1 = info.imnr1;
  mri->xsize = mri->ysize = mri->ps = static_cast<float>(info.psiz * 1000);
  mri->zsize = mri->thick = static_cast<float>(info.thick * 1000);
  mri->xstart = info.start[0] * 1000;
  mri->ystart = info.start[1] * 1000;
  mri->zstart = info.start[2] * 1000;
  mri->xend = info.end[0] * 1000;
  mri->yend = info.end[1] * 1000;
  mri->zend = info.end[2] * 1000;
  mri->fov = static_cast<float>(info.fov * 1000);
  mri->tr = info.tr;
  mri->te = info.te;
  mri->ti = info.ti;
  mri->flip_angle = info.flip * 2 * M_PI / 360;
  float dc[3][3];
  std::memcpy(dc, info.dircos, sizeof dc);
  bool none = true;
  for (auto &row : dc)
    for (float v : row)
      none = none && v == 0;
  mri->ras_good_flag = info.rasGood;
  if (none) {
    if (verboseDetail()) {
      const std::string dashes(52, '-');
      std::fprintf(stderr,
                   "%s\nCould not find the direction cosine information.\nWill use the CORONAL "
                   "orientation.\nIf not suitable, please provide the information in COR-.info "
                   "file\n%s\n",
                   dashes.c_str(), dashes.c_str());
    }
    const float coronal[3][3] = {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
    std::memcpy(dc, coronal, sizeof dc);
    mri->ras_good_flag = 0;
  }
  mri->x_r = dc[0][0], mri->x_a = dc[0][1], mri->x_s = dc[0][2];
  mri->y_r = dc[1][0], mri->y_a = dc[1][1], mri->y_s = dc[1][2];
  mri->z_r = dc[2][0], mri->z_a = dc[2][1], mri->z_s = dc[2][2];
  mri->c_r = info.centre[0];
  mri->c_a = info.centre[1];
  mri->c_s = info.centre[2];
}

// The byte of a voxel: unsigned bytes as they are, other types rounded and
// held to 0..255.
unsigned char corByte(const MRI *mri, int c, int r, int s) {
  const double v = MRIgetVoxVal(mri, c, r, s, 0);
  if (!(v > 0))
    return 0;
  return v >= 255 ? 255 : static_cast<unsigned char>(kq::detail::mriRoundHalfAway(v));
}

// Writes the text to fp; false when any write or the close fails.
bool corWriteInfo(FILE *fp, const MRI *mri, int imnr1) {
  int bad = 0;
  auto put = [&](int rc) { bad |= rc < 0; };
  put(std::fprintf(fp, "imnr0 %d\n", mri->imnr0));
  put(std::fprintf(fp, "imnr1 %d\n", imnr1));
  put(std::fprintf(fp, "ptype %d\n", 2));
  put(std::fprintf(fp, "x %d\n", mri->width));
  put(std::fprintf(fp, "y %d\n", mri->height));
  put(std::fprintf(fp, "fov %g\n", mri->fov / 1000.0));
  put(std::fprintf(fp, "thick %g\n", mri->zsize / 1000.0));
  put(std::fprintf(fp, "psiz %g\n", mri->xsize / 1000.0));
  put(std::fprintf(fp, "locatn %g\n", 0.0));
  put(std::fprintf(fp, "strtx %g\n", mri->xstart / 1000.0));
  put(std::fprintf(fp, "endx %g\n", mri->xend / 1000.0));
  put(std::fprintf(fp, "strty %g\n", mri->ystart / 1000.0));
  put(std::fprintf(fp, "endy %g\n", mri->yend / 1000.0));
  put(std::fprintf(fp, "strtz %g\n", mri->zstart / 1000.0));
  put(std::fprintf(fp, "endz %g\n", mri->zend / 1000.0));
  put(std::fprintf(fp, "tr %f\n", mri->tr));
  put(std::fprintf(fp, "te %f\n", mri->te));
  put(std::fprintf(fp, "ti %f\n", mri->ti));
  put(std::fprintf(fp, "flip angle %f\n", 360 * mri->flip_angle / (2 * M_PI)));
  put(std::fprintf(fp, "ras_good_flag %d\n", mri->ras_good_flag));
  put(std::fprintf(fp, "x_ras %f %f %f\n", mri->x_r, mri->x_a, mri->x_s));
  put(std::fprintf(fp, "y_ras %f %f %f\n", mri->y_r, mri->y_a, mri->y_s));
  put(std::fprintf(fp, "z_ras %f %f %f\n", mri->z_r, mri->z_a, mri->z_s));
  put(std::fprintf(fp, "c_ras %f %f %f\n", mri->c_r, mri->c_a, mri->c_s));
  if (mri->xform_fname[0])
    put(std::fprintf(fp, "xform %s\n", mri->xform_fname));
  return fio_CloseWritten(fp) == 0 && !bad;
}

bool corWriteSlice(FILE *fp, const MRI *mri, int s, std::vector<unsigned char> *row) {
  bool ok = true;
  for (int r = 0; r < mri->height && ok; r++) {
    const unsigned char *bytes = kq::detail::mriVoxel(mri, 0, r, s, 0);
    if (mri->type != MRI_UCHAR) {
      for (int c = 0; c < mri->width; c++)
        (*row)[size_t(c)] = corByte(mri, c, r, s);
      bytes = row->data();
    }
    ok = std::fwrite(bytes, 1, size_t(mri->width), fp) == size_t(mri->width);
  }
  return fio_CloseWritten(fp) == 0 && ok;
}

void corWarnVolume(const MRI *mri) {
  const struct {
    const char *key;
    int value, usual;
  } ints[] = {{"imnr0", mri->imnr0, 1},
              {"imnr1", mri->imnr1, 256},
              {"type", mri->type, 0},
              {"width", mri->width, 256},
              {"height", mri->height, 256}};
  for (const auto &w : ints)
    if (w.value != w.usual)
      std::printf("non-standard value for %s (%d, usually %d) in volume structure\n", w.key,
                  w.value, w.usual);
  if (mri->thick != 1)
    std::printf("non-standard value for thick (%g, usually 1) in volume structure\n", mri->thick);
  if (mri->ps != 1)
    std::printf("non-standard value for ps (%g, usually 1) in volume structure\n", mri->ps);
}

} // namespace

MRI *corRead(const char *fname, int read_volume) {
  if (!fname || std::strlen(fname) >= kNameRoom)
    return corFail("corRead(): can't stat %s", fname ? fname : "(null)");
  std::string dir(fname);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    return corFail("corRead(): can't stat %s", dir.c_str());
  if (!S_ISDIR(st.st_mode)) {
    const size_t slash = dir.rfind('/');
    dir.erase(slash == std::string::npos ? 0 : slash);
    if (stat(dir.c_str(), &st) != 0)
      return corFail("corRead(): can't stat %s", dir.c_str());
    if (!S_ISDIR(st.st_mode))
      return corFail("corRead(): %s isn't a directory", dir.c_str());
  }
  const std::string infoName = corDirSlash(dir) + kCorInfo;
  CorInfo info;
  if (!corReadInfo(infoName, &info))
    return nullptr;
  corWarnUnusual(info, infoName.c_str());

  // Sizes the allocator would refuse by ending the process are refused here.
  const int64_t depth = int64_t(info.imnr1) - info.imnr0 + 1;
  int64_t voxels = 0;
  if (info.x <= 0 || info.y <= 0 || depth <= 0 || depth > INT_MAX ||
      __builtin_mul_overflow(int64_t(info.x) * info.y, depth, &voxels) ||
      voxels > (int64_t(1) << 48)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "corRead(): bad volume size in file %s (x %d, y %d, slices %d to %d)",
                infoName.c_str(), info.x, info.y, info.imnr0, info.imnr1);
    return nullptr;
  }
  const int64_t sliceBytes = int64_t(info.x) * info.y;
  if (read_volume && !corCheckSlices(dir, info, sliceBytes))
    return nullptr;

  MriPtr mri(read_volume ? MRIalloc(info.x, info.y, int(depth), MRI_UCHAR)
                         : MRIallocHeader(info.x, info.y, int(depth), MRI_UCHAR, 1));
  corSetGeometry(mri.get(), info);
  copyName(mri->fname, fname);
  if (info.xform[0])
    corTalairach(mri.get(), dir, info.xform);
  if (read_volume && !corReadSlices(mri.get(), dir, info))
    return nullptr;
  return mri.release();
}

int corWrite(MRI *mri, const char *fname) {
  if (!mri->rows && !mri->voxels) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "corWrite(): mri structure to be written contains no voxel data");
    return ERROR_BAD_ARGUMENT;
  }
  corWarnVolume(mri);
  const std::string dir = corDirSlash(fname);
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    const int saved = errno;
    std::printf("ERROR: creating directory %s\n", dir.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", std::strerror(saved));
    return 1;
  }
  struct stat st;
  if (stat(fname, &st) != 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "corWrite(): can't stat %s", fname);
    return ERROR_BAD_FILE_DATA;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "corWrite(): %s isn't a directory", fname);
    return ERROR_BAD_FILE_DATA;
  }
  // The directory holds every slice of the volume, numbered from imnr0,
  // whatever imnr1 says: no slice is lost and none is read past the depth.
  const int imnr1 = mri->imnr0 + mri->depth - 1;
  // The info file and the slices go into place together, once all are
  // written: a failed write leaves the directory as it was.
  FioOutputSet out;
  const std::string infoName = dir + kCorInfo;
  const char *infoTmp = out.add(infoName);
  FILE *fp = infoTmp ? std::fopen(infoTmp, "w") : nullptr;
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "corWrite(): can't open file %s for writing",
                infoName.c_str());
    return ERROR_BAD_FILE_DATA;
  }
  if (!corWriteInfo(fp, mri, imnr1)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "corWrite(): error writing to file %s ", infoName.c_str());
    return ERROR_BAD_FILE_DATA;
  }
  std::vector<unsigned char> row(size_t(mri->width));
  for (int s = 0; s < mri->depth; s++) {
    const std::string name = corSliceName(fname, mri->imnr0 + s);
    const char *sliceTmp = out.add(name);
    FILE *sp = sliceTmp ? std::fopen(sliceTmp, "wb") : nullptr;
    if (!sp) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "corWrite(): can't open file %s for writing", name.c_str());
      return ERROR_BAD_FILE_DATA;
    }
    if (!corWriteSlice(sp, mri, s, &row)) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "corWrite(): error writing to file %s ", name.c_str());
      return ERROR_BAD_FILE_DATA;
    }
    exec_progress_callback(s, mri->depth, 0, 1);
  }
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

// --- Read dispatch --------------------------------------------------------------------

int MRIgetVolumeName(const char *fname, char *out) {
  copyName(out, IDsplitVolumeName(fname).file.c_str());
  return 0;
}

namespace {

// Where the last part of a name begins.
size_t lastPartOf(const std::string &name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Whether the last part of a name still holds a '@' or a '#' that could
// have been meant as a suffix.
bool holdsSuffixMark(const std::string &name) {
  const size_t part = lastPartOf(name);
  return name.find('@', part) != std::string::npos ||
         (MRIIO_Strip_Pound && name.find('#', part) != std::string::npos);
}

// The suffixes as the last '@' and the last '#' of the last part of the
// name, whatever follows them. A name that is no file of its own is read
// so, so that a mistyped keyword or frame gets its own message rather than
// that of a missing file.
VOLUME_NAME lastMarksOf(const std::string &name) {
  VOLUME_NAME v;
  const size_t part = lastPartOf(name);
  auto lastMark = [&name, part](char c) {
    const size_t at = name.rfind(c);
    return at != std::string::npos && at >= part ? at : std::string::npos;
  };
  const size_t at = lastMark('@');
  const size_t pound = MRIIO_Strip_Pound ? lastMark('#') : std::string::npos;
  // Both are found before either is cut, so they may come in either order.
  auto suffixText = [&name](size_t from, size_t other) {
    const size_t end = other != std::string::npos && other > from ? other : name.size();
    return name.substr(from + 1, end - from - 1);
  };
  v.forced = at != std::string::npos;
  v.framed = pound != std::string::npos;
  if (v.forced)
    v.keyword = suffixText(at, pound);
  if (v.framed)
    v.frames = suffixText(pound, at);
  v.file = name.substr(0, std::min(at, pound));
  return v;
}

} // namespace

MRI *mri_read(const char *fname, int type, int read_volume, int start_frame, int end_frame) {
  if (!fname)
    return readFailure("mri_read(): null fname!\n%s", "");
  if (!*fname)
    return readFailure("mri_read(): empty fname!\n%s", "");
  std::string absolute;
  if (std::strlen(fname) >= kNameRoom || !absoluteName(fname, &absolute))
    return readFailure("mri_read(): file name too long (%s)", fname);

  VOLUME_NAME v = IDsplitVolumeName(absolute.c_str());
  const int saved = errno;
  struct stat st;
  if (holdsSuffixMark(v.file) && stat(v.file.c_str(), &st) != 0)
    v = lastMarksOf(absolute);
  errno = saved;
  const std::string &name = v.file;

  if (v.forced) {
    type = string_to_type(v.keyword.c_str());
    if (type == VOLFMT_UNKNOWN)
      return readFailure("mri_read(): unknown type '%s'\n", v.keyword.c_str());
  } else if (type == VOLFMT_UNKNOWN) {
    type = IDformatOfFile(name.c_str());
    if (type == VOLFMT_UNKNOWN)
      return readFailure("mri_read(): couldn't determine type of file %s", name.c_str());
  }
  if (v.framed && !parseFrames(v.frames, &start_frame, &end_frame))
    return nullptr;

  const ReadRow *row = readRowOf(type);
  if (!row) {
    std::fprintf(stderr, "mri_read(): type = %d\n", type);
    return readFailure("mri_read(): code inconsistency (file type recognized but not caught)%s",
                       "");
  }
  if (!row->reader && !row->framed) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED, "mri_read(): no %s reader in this build, cannot read %s",
                row->name, name.c_str());
    return nullptr;
  }
  MriPtr mri(type == VOLFMT_SIEMENS_DICOM
                 ? siemensDicomRead(name.c_str(), read_volume, &start_frame, end_frame)
             : type == VOLFMT_QVX && v.forced
                 ? qvxReadAs(name.c_str(), read_volume, v.keyword.c_str())
             : row->framed ? row->framed(name.c_str(), &start_frame, &end_frame)
                           : row->reader(name.c_str(), read_volume));
  if (!mri)
    return nullptr;

  copyName(mri->fname, fname);
  MRIreInitCache(mri.get());
  if (start_frame == -1)
    return mri.release();

  const int nframes = mri->nframes;
  if (start_frame >= nframes) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "mri_read(): start frame (%d) is out of range (%d frames in volume)", start_frame,
                nframes);
    return nullptr;
  }
  if (end_frame >= nframes) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "mri_read(): end frame (%d) is out of range (%d frames in volume)", end_frame,
                nframes);
    return nullptr;
  }
  if (!read_volume) {
    mri->nframes = end_frame - start_frame + 1;
    return mri.release();
  }
  if (nan_inf_check(mri.get()) != 0)
    return nullptr;
  if (start_frame == 0 && end_frame == nframes - 1)
    return mri.release();
  return cutFrames(mri.get(), start_frame, end_frame);
}

MRI *MRIreadInfo(const char *fname) { return mri_read(fname, VOLFMT_UNKNOWN, 0, -1, -1); }

MRI *MRIreadHeader(const char *fname, int type) {
  if (!fname || !*fname)
    return mri_read(fname, type, 0, -1, -1);
  std::string name;
  if (!absoluteName(fname, &name))
    return readFailure("mri_read(): file name too long (%s)", fname);
  if (type == VOLFMT_UNKNOWN) {
    type = mri_identify(name.c_str());
    if (type == VOLFMT_UNKNOWN) {
      struct stat st;
      if (stat(fname, &st) != 0)
        std::printf("ERROR: could not find volume %s.  Does it exist?\n", fname);
      else
        std::printf("ERROR: could not determine type of %s\n", fname);
      errno = 0;
      return nullptr;
    }
  }
  return mri_read(name.c_str(), type, 0, -1, -1);
}

namespace {

// True when one of the n values is not finite (magnitude not at most
// FLT_MAX: NaN and both infinities). The largest magnitude's bits decide:
// no branch and one maximum per value, so the loop vectorises (the default
// -O2 cost model would leave it scalar) and runs at the speed of the cache
// the values just landed in.
__attribute__((target_clones("avx2", "default"),
               optimize("tree-vectorize", "vect-cost-model=dynamic"))) bool
anyNonFinite(const float *p, int64_t n) {
  uint32_t largest = 0;
  for (int64_t i = 0; i < n; i++) {
    uint32_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    largest = std::max(largest, bits & 0x7fffffffu);
  }
  return largest > 0x7f7fffffu; // beyond FLT_MAX's bits
}

// What a stretch of rows held: the count and the first non-finite voxel in
// memory order (row -1: none), rows numbered (frame, slice, row).
struct NonFinite {
  int64_t count = 0, row = -1;
  int col = 0;
  void add(const NonFinite &later) {
    count += later.count;
    if (row < 0)
      row = later.row, col = later.col;
  }
};

float *floatRow(const MRI *m, int64_t i) {
  return reinterpret_cast<float *>(m->rows[i / m->height][i % m->height]);
}

// True when rows [r0, r1) of the float volume hold a non-finite value;
// rows that lie back to back are tested in one go.
bool anyNonFiniteRows(const MRI *m, int64_t r0, int64_t r1) {
  const int w = m->width;
  for (int64_t i = r0; i < r1;) {
    const float *first = floatRow(m, i);
    int64_t end = i + 1;
    while (end < r1 && floatRow(m, end) == first + (end - i) * w)
      end++;
    if (anyNonFinite(first, (end - i) * w))
      return true;
    i = end;
  }
  return false;
}

// Rows [r0, r1) of the float volume counted and, unless leave, cleared;
// only a row that holds a non-finite value is gone through voxel by voxel.
NonFinite clearNonFinite(MRI *m, int64_t r0, int64_t r1, bool leave) {
  NonFinite out;
  const int w = m->width;
  for (int64_t i = r0; i < r1; i++) {
    float *row = floatRow(m, i);
    if (!anyNonFinite(row, w))
      continue;
    for (int c = 0; c < w; c++) {
      if (std::fabs(row[c]) <= FLT_MAX)
        continue;
      if (out.row < 0)
        out.row = i, out.col = c;
      if (!leave)
        row[c] = 0;
      out.count++;
    }
  }
  return out;
}

// The whole float volume, each thread on one contiguous stretch of rows: the
// pass is bound by memory, not arithmetic, and the first voxel found is the
// first in memory order whatever the thread count.
NonFinite clearNonFinite(MRI *m, bool leave) {
  const int64_t nrows = int64_t(m->height) * m->depth * m->nframes;
  std::vector<NonFinite> parts(
      static_cast<size_t>(std::min(omp_get_max_threads(), ROMP_MAX_THREADS)));
  const bool parallel =
      ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nrows * m->width >= (int64_t(1) << 22);
#pragma omp parallel num_threads(static_cast<int>(parts.size())) if (parallel)
  {
    const int64_t nt = omp_get_num_threads(), t = omp_get_thread_num();
    parts[static_cast<size_t>(t)] = clearNonFinite(m, nrows * t / nt, nrows * (t + 1) / nt, leave);
  }
  NonFinite all;
  for (const NonFinite &p : parts)
    all.add(p);
  return all;
}

// The first non-finite voxel of the process is printed once.
std::atomic<bool> nanReported{false};

// The line of the first non-finite voxel, the progress and the count.
void reportNonFinite(const MRI *m, const NonFinite &found, const char *fname) {
  if (found.row >= 0 && !nanReported.exchange(true)) {
    const int64_t slices = found.row / m->height;
    std::printf("NaN found at voxel (%d, %d, %d, %d)\n", found.col,
                static_cast<int>(found.row % m->height), static_cast<int>(slices % m->depth),
                static_cast<int>(slices / m->depth));
  }
  exec_progress_callback(m->width, m->width, 0, 1);
  if (found.count > 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "WARNING: %d NaNs found in volume %s...\n",
                static_cast<int>(found.count), fname);
  }
}

// MRIread asks the readers to look at each slice as they read it, while it
// is still in cache, for a value that is not finite. Nothing is changed
// there (the frame check of mri_read and a reader that replaces its volume
// still see every value): only a volume found to hold one gets the pass
// that counts, reports and clears. Any slice out of order, or a second
// volume, makes the record unusable and MRIread makes the pass as well.
struct ReadScan {
  bool usable = true, any = false;
  const MRI *mri = nullptr;
  int64_t slices = 0;
};
thread_local ReadScan *readScan = nullptr;

} // namespace

void kq::detail::mriioForgetNanReport() { nanReported = false; }

void MRIreadSliceDone(MRI *mri, int64_t slice) {
  ReadScan *scan = readScan;
  if (!scan || !scan->usable)
    return;
  if (mri->type != MRI_FLOAT || !mri->rows || (scan->mri && scan->mri != mri) ||
      slice != scan->slices) {
    scan->usable = false;
    return;
  }
  scan->mri = mri;
  if (!scan->any)
    scan->any = anyNonFiniteRows(mri, slice * mri->height, (slice + 1) * mri->height);
  scan->slices++;
}

MRI *MRIread(const char *fname) {
  char name[4096];
  if (fname && std::strlen(fname) < sizeof name && std::strchr(fname, '*'))
    FileNameFromWildcard(fname, name);
  else if (fname)
    std::snprintf(name, sizeof name, "%s", fname);
  const int low = global_progress_range[0], high = global_progress_range[1];
  global_progress_range[1] = low + (2 * (high - low)) / 3;
  ReadScan scan;
  ReadScan *outer = readScan;
  readScan = &scan;
  MRI *mri = mri_read(fname ? name : nullptr, VOLFMT_UNKNOWN, 1, -1, -1);
  readScan = outer;
  if (!mri)
    return nullptr;
  global_progress_range[0] = global_progress_range[1];
  global_progress_range[1] = high;
  if (scan.any || !scan.usable || scan.mri != mri ||
      scan.slices != int64_t(mri->depth) * mri->nframes)
    return MRIremoveNaNs(mri, mri);
  reportNonFinite(mri, NonFinite(), mri->fname);
  return mri;
}

MRI *MRIremoveNaNs(MRI *src, MRI *dst) {
  if (dst != src) {
    dst = MRIcopy(src, dst);
    if (!dst)
      return nullptr;
  }
  // Only float voxels can hold a value that is not finite.
  if (dst->type != MRI_FLOAT || !dst->rows)
    return dst;
  reportNonFinite(dst, clearNonFinite(dst, envSet("KQ_LEAVE_NANS")), src->fname);
  return dst;
}

// --- Write dispatch ---------------------------------------------------------------------

namespace {

// The write of MRIwriteType; keyword is the format keyword that chose the
// format (null when none did), which gives a native name without a native
// extension its compression.
int writeVolume(MRI *mri, const char *fname, int type, const char *keyword) {
  if (!mri || !fname || std::strlen(fname) >= kNameRoom) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIwriteType(): no volume or a bad file name");
    return ERROR_BAD_ARGUMENT;
  }
  if (type != VOLFMT_COR && isDirectory(fname)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "MRIwriteType(): %s is an existing directory. (type=%d)\n"
                "                A filename should be specified instead.",
                fname, type);
    return ERROR_BAD_FILE_DATA;
  }
  // A system error left by an earlier call (a probe of the name, the test
  // above) has nothing to do with the write: the reports name only what
  // failed in it.
  errno = 0;
  const int rc = type == VOLFMT_QVX && keyword ? qvxWriteAs(mri, fname, -1, keyword)
                                               : dispatchWrite(writeRowOf(type), mri, fname, type);
  if (rc != 0)
    return rc;
  // A volume whose b-table could not be saved beside it is not written
  // whole: the caller hears of it.
  return writeSideFiles(mri, fname);
}

// The format a write to the name makes (VOLFMT_UNKNOWN and below: none);
// the name split as IDsplitVolumeName splits it.
int writeFormat(const VOLUME_NAME &v) {
  return v.forced ? string_to_type(v.keyword.c_str()) : IDformatOfFile(v.file.c_str());
}

} // namespace

int MRIwrite(MRI *mri, const char *fname) {
  // A format keyword after the last '@' chooses the format as it does for
  // reading, and the file is the name without it: the way to write a format
  // to a name that has none, such as /dev/stdout.
  const VOLUME_NAME v = IDsplitVolumeName(fname);
  const int type = fname && std::strlen(fname) < kNameRoom ? writeFormat(v) : VOLFMT_UNKNOWN;
  if (type < 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "unknown file type for file (%s)", fname ? fname : "");
    return ERROR_BAD_ARGUMENT;
  }
  return writeVolume(mri, v.written.c_str(), type, v.forced ? v.keyword.c_str() : nullptr);
}

int MRIwriteType(MRI *mri, const char *fname, int type) {
  return writeVolume(mri, fname, type, nullptr);
}

// --- The files of a volume name ---------------------------------------------------------

namespace {

bool endsIn(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The stem of a header and image pair: the name without a final ".img" or
// ".hdr".
std::string pairStem(const std::string &name) {
  return endsIn(name, ".img") || endsIn(name, ".hdr") ? name.substr(0, name.size() - 4) : name;
}

// The folder of a coronal volume: the name, or for a read of a file in it
// (as corRead takes it) its folder.
std::string corFolder(const std::string &name, bool output) {
  if (output || isDirectory(name.c_str()))
    return name;
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

void addFormatFiles(FioFileSet *set, const std::string &name, int type, bool output) {
  switch (type) {
  case VOLFMT_NIFTI_PAIR:
    set->add(pairStem(name) + ".hdr");
    set->add(pairStem(name) + ".img");
    break;
  case VOLFMT_ANALYZE:
  case VOLFMT_ANALYZE4D:
    if (output && type == VOLFMT_ANALYZE && !endsIn(name, ".img")) {
      for (const char *ext : {".img", ".hdr", ".mat"})
        set->addNumbered(name, ext);
    } else {
      const std::string stem = endsIn(name, ".img") ? name.substr(0, name.size() - 4) : name;
      for (const char *ext : {".img", ".hdr", ".mat"})
        set->add(stem + ext);
    }
    break;
  case VOLFMT_COR: {
    const std::string dir = corDirSlash(corFolder(name, output));
    set->add(dir + kCorInfo);
    set->addNumbered(dir + "COR-", "");
    break;
  }
  case VOLFMT_BSHORT:
  case VOLFMT_BFLOAT:
    bvolumeFileSet(name.c_str(), output, set);
    break;
  case VOLFMT_BHDR:
    if (char *stem = bhdr_stem(name.c_str())) {
      bvolumeFileSet((std::string(stem) + "_000.bfloat").c_str(), output, set);
      std::free(stem);
    }
    break;
  case VOLFMT_GDF:
    if (!output)
      gdfImageFileSet(name.c_str(), set);
    break;
  case VOLFMT_AFNI:
    if (endsIn(name, ".BRIK"))
      set->add(name.substr(0, name.size() - 5) + ".HEAD");
    break;
  case VOLFMT_SDT: {
    const size_t dot = name.rfind('.');
    set->add(dot == std::string::npos ? name + ".spr" : name.substr(0, dot + 1) + "spr");
    break;
  }
  default:
    break;
  }
}

} // namespace

FioFileSet MRIfileSet(const char *fname, int output) {
  FioFileSet set;
  if (!fname || !*fname || std::strlen(fname) >= kNameRoom)
    return set;
  std::string given = fname;
  if (!output && given.find('*') != std::string::npos) {
    char match[4096];
    FileNameFromWildcard(fname, match);
    given = match;
  }
  const VOLUME_NAME v = IDsplitVolumeName(given.c_str());
  const std::string &file = output ? v.written : v.file;
  set.add(file);
  const int type = output ? writeFormat(v)
                   : v.forced ? string_to_type(v.keyword.c_str())
                              : IDformatOfFile(v.file.c_str());
  addFormatFiles(&set, file, type, output);
  return set;
}

// --- Talairach transforms through MINC ------------------------------------------------
// volume_io.h brings macros (MIN, MAX, TRUE, ...) that would leak into the
// code above, so it comes last and only this part sees it.

#include <volume_io.h>

#include "transform.h"

namespace {

void loadTalairachTransform(MRI *mri) {
  KQlibHold hold(KQLIB_MINC);
  VIO_General_transform *xform = mri->talairach_xform;
  if (mri->owns_xform) {
    delete_general_transform(xform);
    std::memset(xform, 0, sizeof *xform);
    mri->owns_xform = 0;
  }
  mri->linear_transform = mri->inverse_linear_transform = nullptr;
  // The checked loader refuses non-linear and compressed files and names MINC
  // would expand, before MINC sees them.
  const bool ok = mincReadLinearTransformFile(mri->xform_fname, xform) == ERROR_OK;
  if (!ok) {
    std::memset(xform, 0, sizeof *xform);
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "error loading transform from %s", mri->xform_fname);
    mri->xform_fname[0] = 0;
    return;
  }
  mri->linear_transform = get_linear_transform_ptr(xform);
  mri->inverse_linear_transform = get_inverse_linear_transform_ptr(xform);
  mri->owns_xform = 1;
  if (Gdiag & DIAG_VERBOSE)
    std::fprintf(stderr, "INFO: loaded talairach xform : %s\n", mri->xform_fname);
}

} // namespace
