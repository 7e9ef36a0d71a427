// Analyze 7.5 pairs over plain files, with the level-4 MATLAB orientation
// file beside the header.

#include "analyze.h"

#include <nifti1_io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bfileio.h"
#include "diag.h"
#include "fio.h"
#include "log.h"
#include "matrix.h"
#include "mri2.h"
#include "mriio.h"
#include "niftiio.h"
#include "utils.h"

// Reads and writes Analyze 7.5 header and image pairs as MRI volumes, with a 4x4 voxel-to-RAS
// matrix kept in a level-4 MATLAB file beside them. A read finds the files, brings the header into
// host byte order, derives and checks a shape, then allocates the volume, sets its geometry and,
// when voxels are wanted, loads and scales them. A write stages the matrix, the header and the
// image in that order and commits them together. The reader takes its file numbering from
// N_Zero_Pad_Input and the SPM_START_FRAME environment variable. Matrices inside the reader use
// 0-based voxel indices, while those in the .mat files are 1-based.
static_assert(sizeof(ANALYZE_HEADER) == 348, "the Analyze header is 348 bytes on disk");
// The header is read and written as one raw block of bytes, so each field must sit at its on-disk
// offset. Padding or a reordered member would shift every later field without any run-time error.
static_assert(offsetof(ANALYZE_HEADER, dim) == 40, "dim at byte 40");
static_assert(offsetof(ANALYZE_HEADER, datatype) == 70, "datatype at byte 70");
static_assert(offsetof(ANALYZE_HEADER, pixdim) == 76, "pixdim at byte 76");
static_assert(offsetof(ANALYZE_HEADER, vox_offset) == 108, "vox_offset at byte 108");
static_assert(offsetof(ANALYZE_HEADER, glmax) == 140, "glmax at byte 140");
static_assert(offsetof(ANALYZE_HEADER, orient) == 252, "orient at byte 252");
// The origin starts at an odd byte, so its 16-bit values can't be accessed through an int16_t
// pointer. swapHeader exchanges single bytes and setOrigin uses memcpy for this reason.
static_assert(offsetof(ANALYZE_HEADER, originator) == 253, "origin at byte 253");
static_assert(offsetof(ANALYZE_HEADER, views) == 316, "views at byte 316");

// Negative means a read names one pair. Zero or more means a numbered series with one image file
// per frame, and the value is the minimum digit count of the number.
int N_Zero_Pad_Input = -1;

namespace {

constexpr int kHeaderSize = 348;
// The largest count the 16-bit dim fields hold.
constexpr int kMaxDim = 32767;

// The strict size comparison means a name that consists of the tail alone doesn't match, so the
// stem left after cutting the extension is never empty.
bool endsWith(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

// Size of a regular file, or -1.
bool canOpen(const std::string &name) {
  FilePtr fp(std::fopen(name.c_str(), "rb"));
  // A failed open is an expected answer while probing for files, so errno is cleared to keep it
  // out of later error messages.
  if (!fp) errno = 0;
  return fp != nullptr;
}

// Builds stem, zero-padded number and extension. With stem "f", number 7 and pad 3 the result is
// "f007.img"; with pad 0 it is "f7.img".
std::string frameName(const std::string &stem, int number, int pad, const char *ext) {
  char num[32];
  std::snprintf(num, sizeof num, "%0*d", pad < 0 ? 0 : pad, number);
  return stem + num + ext;
}

// Reverses the bytes in place by exchanging the two ends and moving inwards. The bytes 00 00 01 5C
// become 5C 01 00 00, which is how 348 looks when read in the other order.
template <typename T> void swapValue(T *v) {
  unsigned char *p = reinterpret_cast<unsigned char *>(v);
  for (size_t i = 0; i < sizeof(T) / 2; i++) std::swap(p[i], p[sizeof(T) - 1 - i]);
}

// Reverses the numeric fields of a header read in the other byte order.
void swapHeader(ANALYZE_HEADER *h) {
  swapValue(&h->sizeof_hdr);
  swapValue(&h->extents);
  swapValue(&h->session_error);
  for (int i = 0; i < 5; i++) swapValue(&h->dim[i]);
  swapValue(&h->unused1);
  swapValue(&h->datatype);
  swapValue(&h->bitpix);
  swapValue(&h->dim_un0);
  for (float &v : h->pixdim) swapValue(&v);
  for (float *v : {&h->vox_offset, &h->roi_scale, &h->funused2, &h->funused3, &h->cal_max,
                   &h->cal_min})
    swapValue(v);
  for (int32_t *v : {&h->compressed, &h->verified, &h->glmax, &h->glmin, &h->views,
                     &h->vols_added, &h->start_field, &h->field_skip, &h->omax, &h->omin,
                     &h->smax, &h->smin})
    swapValue(v);
  // the origin and the two int16 after it, unaligned
  for (int i = 0; i < 5; i++) std::swap(h->originator[2 * i], h->originator[2 * i + 1]);
}

const char *orientName(int orient) {
  // The order must follow the orient codes used in matrixOfOrient, because the code is the index.
  static const char *const names[] = {"transverse unflipped", "coronal unflipped",
                                      "sagittal unflipped",   "transverse flipped",
                                      "coronal flipped",      "sagittal flipped"};
  // Codes outside 0 to 5 get the name of code 3, in step with the default case of matrixOfOrient.
  return orient >= 0 && orient <= 5 ? names[orient] : "transverse flipped";
}

// Voxel type and stored bytes of a datatype; false for a refused one.
bool typeOfDatatype(int datatype, int *type, int *bytes) {
  // The variable only has to exist; its value isn't looked at. It changes how the two
  // floating-point datatypes are read and nothing else.
  const bool simulator = std::getenv("ATROPHY_SIMULATOR") != nullptr;
  switch (datatype) {
    case 2: *type = MRI_UCHAR; *bytes = 1; return true;
    case 4: *type = MRI_INT16; *bytes = 2; return true;
    case 8: *type = MRI_INT; *bytes = 4; return true;
    case 16:
    // Doubles become float voxels but still occupy 8 bytes in the file. The type and the byte
    // count therefore describe different things: the type drives the allocation, and the byte
    // count drives file sizes, swapping and the narrowing in readVoxels.
    case 64:
      if (simulator) {
        std::printf("adjusting analyze type to uchar to correct simulator bug\n");
        *type = MRI_UCHAR;
        *bytes = 1;
      } else {
        *type = MRI_FLOAT;
        *bytes = datatype == 16 ? 4 : 8;
      }
      return true;
    case 512:
      std::printf("INFO: This is an unsigned short.\n");
      *type = MRI_UINT16;
      *bytes = 2;
      return true;
    default: return false;
  }
}

// The voxel-to-RAS matrix (0-based indices) of an orient code.
MATRIX *matrixOfOrient(int orient, int w, int h, int d, float xs, float ys, float zs) {
  // The caller owns the returned matrix.
  MATRIX *v = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  // Half the field of view along each voxel axis. Used as translations, these put RAS zero at
  // index (w/2, h/2, d/2). With w = 256 and xs = 1, code 0 gives R = -i + 128, which is 0 at i =
  // 128.
  const float hw = xs * w / 2.0f, hh = ys * h / 2.0f, hd = zs * d / 2.0f;
  // Fills one output row: r is 1 for R, 2 for A and 3 for S, and a, b and c multiply the column,
  // row and slice index. The matrix is indexed from 1.
  auto set = [v](int r, float a, float b, float c, float t) {
    v->rptr[r][1] = a;
    v->rptr[r][2] = b;
    v->rptr[r][3] = c;
    v->rptr[r][4] = t;
  };
  switch (orient) {
    case 0:
      set(1, -xs, 0, 0, hw);
      set(2, 0, ys, 0, -hh);
      set(3, 0, 0, zs, -hd);
      break;
    case 1:
      set(1, -xs, 0, 0, hw);
      set(2, 0, 0, zs, -hd);
      set(3, 0, ys, 0, -hh);
      break;
    case 2:
      set(1, 0, 0, -zs, hd);
      set(2, xs, 0, 0, -hw);
      set(3, 0, ys, 0, -hh);
      break;
    case 4:
      set(1, -xs, 0, 0, hw);
      set(2, 0, 0, zs, -hd);
      set(3, 0, -ys, 0, hh);
      break;
    case 5:
      set(1, 0, 0, -zs, hd);
      set(2, xs, 0, 0, -hw);
      set(3, 0, -ys, 0, hh);
      break;
    // Codes 3, 4 and 5 differ from 0, 1 and 2 only in the sign of the row axis and its
    // translation, so unknown codes end up as a flipped transverse volume.
    default:  // 3, -1 and codes without a meaning
      set(1, -xs, 0, 0, hw);
      set(2, 0, -ys, 0, hh);
      set(3, 0, 0, zs, -hd);
      break;
  }
  v->rptr[4][4] = 1;
  return v;
}

// Reads the header (in host order afterwards); false after a message.
bool readHeader(const std::string &name, ANALYZE_HEADER *hdr, bool *swapped) {
  FilePtr fp(std::fopen(name.c_str(), "rb"));
  if (!fp) {
    std::printf("ERROR: ReadAnalyzeHeader(): cannot open %s\n", name.c_str());
    errno = 0;
    return false;
  }
  // Zeroing first leaves defined values in the struct whatever fread manages to deliver.
  std::memset(hdr, 0, sizeof *hdr);
  if (std::fread(hdr, 1, kHeaderSize, fp.get()) != kHeaderSize) {
    // Going on with a partly filled header would invent its geometry.
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "ReadAnalyzeHeader(): could not read file %s", name.c_str());
    return false;
  }
  *swapped = hdr->sizeof_hdr != kHeaderSize;
  // The size field doubles as the byte-order mark: a value other than 348 is taken to mean the
  // other order. The caller must keep the flag, since the voxels in the image file need the same
  // treatment.
  if (*swapped) swapHeader(hdr);
  return true;
}

// The voxel-to-RAS matrix from the ".mat" file or the orient code; sets
// ras_good_flag.
MATRIX *headerMatrix(MRI *mri, const ANALYZE_HEADER &hdr, const std::string &matName) {
  // A usable .mat file wins over the orient code. One that can't be read, or isn't a real 4x4
  // matrix, only causes a warning, and control falls through to the header.
  if (FileExists(matName.c_str())) {
    MatrixPtr m(analyzeReadMatlab(matName.c_str()));
    if (m && m->rows == 4 && m->cols == 4 && m->type == MATRIX_TYPE_REAL) {
      // The matrix on disk expects indices that start at 1. Multiplying by the shift on the right
      // adds that 1 first, so the result accepts the 0-based indices that setGeometry expects.
      MatrixPtr shift(MtxCRS1toCRS0(nullptr));
      mri->ras_good_flag = 1;
      return MatrixMultiply(m.get(), shift.get(), nullptr);
    }
    std::printf("WARNING: analyzeRead(): matfile %s exists but could not read ... \n",
                matName.c_str());
    std::printf("  may not be matlab4 mat file ... proceeding without it.\n");
  }
  const int orient = hdr.orient;
  MATRIX *v = matrixOfOrient(orient, mri->width, mri->height, mri->depth, mri->xsize, mri->ysize,
                             mri->zsize);
  const std::string dashes(65, '-');
  // Only a code with a defined meaning marks the geometry as good. For other codes the matrix is
  // an assumption, and ras_good_flag = 0 tells later code so.
  if (orient >= 0 && orient <= 5) {
    mri->ras_good_flag = 1;
    std::fprintf(stderr,
                 "%s\nINFO: could not find %s file for direction cosine info.\n"
                 "INFO: use Analyze 7.5 hdr->hist.orient value: %d, %s.\n"
                 "INFO: if not valid, please provide the information in %s file\n%s\n",
                 dashes.c_str(), matName.c_str(), orient,
                 orient == 0 ? "transverse unflipped (default)" : orientName(orient),
                 matName.c_str(), dashes.c_str());
  } else {
    mri->ras_good_flag = 0;
    std::fprintf(stderr,
                 "WARNING: could not find %s file for direction cosine info.\n"
                 "WARNING: Analyze 7.5 hdr->hist.orient value = %d, not valid.\n"
                 "WARNING: assuming %s\n",
                 matName.c_str(), orient, orientName(3));
  }
  return v;
}

// Direction cosines and centre from a voxel-to-RAS matrix of 0-based
// indices.
void setGeometry(MRI *mri, const MATRIX *v) {
  // Each row of this table holds the three cosines of one voxel axis, which come from one column
  // of the matrix, hence the swapped indices in the loop below.
  float *cos[3][3] = {{&mri->x_r, &mri->x_a, &mri->x_s},
                      {&mri->y_r, &mri->y_a, &mri->y_s},
                      {&mri->z_r, &mri->z_a, &mri->z_s}};
  const float size[3] = {mri->xsize, mri->ysize, mri->zsize};
  // A matrix column is the RAS step for one voxel, so dividing by the voxel size leaves the
  // direction. A first column of (-2, 0, 0) with xsize 2 gives x_r = -1. The sizes must be
  // non-zero, which analyzeRead ensures before calling.
  for (int c = 0; c < 3; c++)
    for (int r = 0; r < 3; r++) *cos[c][r] = v->rptr[r + 1][c + 1] / size[c];
  // The centre is the RAS position of index (width/2, height/2, depth/2), halves included for odd
  // sizes. Matrices from matrixOfOrient give (0, 0, 0) here.
  const double p[3] = {mri->width / 2.0, mri->height / 2.0, mri->depth / 2.0};
  float *centre[3] = {&mri->c_r, &mri->c_a, &mri->c_s};
  for (int r = 0; r < 3; r++)
    *centre[r] = static_cast<float>(v->rptr[r + 1][1] * p[0] + v->rptr[r + 1][2] * p[1] +
                                    v->rptr[r + 1][3] * p[2] + v->rptr[r + 1][4]);
}

// The files of one read.
struct Files {
  // For a numbered series, hdr and mat belong to the first frame only and speak for the whole
  // series, while imgs holds one image per frame in frame order.
  std::string hdr, mat, firstImg;
  std::vector<std::string> imgs;
};

// Fills in the names and returns false after a message when no image can be opened. Only the
// images are probed; a missing header shows up later in readHeader, and a missing .mat file is
// allowed.
bool findFiles(const char *fname, Files *files) {
  std::string stem = fname;
  const int start = GetSPMStartFrame();
  if (endsWith(stem, ".img")) {
    // A series needs a bare stem to append numbers to, so a full image name contradicts the
    // zero-pad setting and is refused.
    if (N_Zero_Pad_Input >= 0) {
      std::printf("ERROR: CountAnalyzeFiles: file with .img extension specified        with zero "
                  "pad variable.\n");
      return false;
    }
    stem.resize(stem.size() - 4);
  }
  if (N_Zero_Pad_Input < 0) {
    if (!canOpen(stem + ".img")) {
      std::printf("ERROR: analyzeRead(): cannot find any files for %s\n", fname);
      return false;
    }
    files->imgs.push_back(stem + ".img");
    files->hdr = stem + ".hdr";
    files->mat = stem + ".mat";
  } else {
    // Numbers run upwards from the start frame and stop at the first one that can't be opened, so
    // a gap ends the series. With files 001, 002 and 004 and a start of 1, two frames are found.
    for (int i = 0; i < kMaxDim; i++) {
      const std::string img = frameName(stem, start + i, N_Zero_Pad_Input, ".img");
      if (!canOpen(img)) break;
      files->imgs.push_back(img);
    }
    if (files->imgs.empty()) {
      std::printf("ERROR: analyzeRead(): cannot find any files for %s\n", fname);
      return false;
    }
    files->hdr = frameName(stem, start, N_Zero_Pad_Input, ".hdr");
    files->mat = frameName(stem, start, N_Zero_Pad_Input, ".mat");
  }
  files->firstImg = files->imgs[0];
  return true;
}

// The shape the header asks for; false after reporting a header no volume
// can be built from.
struct Shape {
  // frames counts the whole volume, not one file. bytes is the size of a voxel as stored, which
  // can be larger than the voxel in memory, and offset is where the voxels begin in each image
  // file.
  int width, height, depth, frames, type, bytes;
  int64_t offset;
};

bool shapeOfHeader(const ANALYZE_HEADER &hdr, const Files &files, Shape *sh) {
  errno = 0;
  if (!typeOfDatatype(hdr.datatype, &sh->type, &sh->bytes)) {
    ErrorPrintf(ERROR_NOT_SUPPORTED, "ReadAnalyzeHeader: unsupported data type %d", hdr.datatype);
    return false;
  }
  sh->width = hdr.dim[1];
  sh->height = hdr.dim[2];
  sh->depth = hdr.dim[3];
  // Headers of single volumes may leave the fourth dimension at 0, which counts as one frame.
  const int framesInFile = hdr.dim[4] == 0 ? 1 : hdr.dim[4];
  // In a series the number of files decides the frame count, and the header's own count is only
  // checked for being positive.
  sh->frames = files.imgs.size() > 1 ? static_cast<int>(files.imgs.size()) : framesInFile;
  if (sh->width <= 0 || sh->height <= 0 || sh->depth <= 0 || framesInFile <= 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "analyzeRead(): bad dimensions %d x %d x %d x %d in %s",
                hdr.dim[1], hdr.dim[2], hdr.dim[3], hdr.dim[4], files.hdr.c_str());
    return false;
  }
  // Written as a negated range test so that NaN fails too. The upper bound keeps the conversion to
  // a 64-bit integer in range.
  if (!(hdr.vox_offset >= 0 && hdr.vox_offset < 1e15f)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "analyzeRead(): bad vox_offset %g in %s", hdr.vox_offset,
                files.hdr.c_str());
    return false;
  }
  sh->offset = static_cast<int64_t>(hdr.vox_offset);
  // A one-dimensional volume can have more points than a 16-bit dim holds, so the file size
  // supplies the true length. With dims 1 x 100 x 1, one frame and 4-byte voxels, 400 bytes are
  // expected; a file of 800000 bytes sets the height to 200000.
  if (sh->width == 1 || sh->height == 1) {
    const int64_t size = fio_FileSize(files.firstImg.c_str());
    const int64_t expect = int64_t(sh->width) * sh->height * sh->depth * sh->frames * sh->bytes;
    if (size >= 0 && size != expect) {
      const int64_t rows = size / sh->bytes;
      if (rows > 0 && rows <= std::numeric_limits<int>::max()) {
        std::printf("INFO: %s really has %d rows/cols\n", files.firstImg.c_str(),
                    static_cast<int>(rows));
        (sh->width == 1 ? sh->height : sh->width) = static_cast<int>(rows);
      }
    }
  }
  return true;
}

// Refuses an image file too short for the voxels the header promises, before
// anything is allocated.
bool imagesHoldVoxels(const Files &files, const Shape &sh) {
  // Each file of a series contributes one frame, while a single file must hold all of them.
  const int perFile = files.imgs.size() > 1 ? 1 : sh.frames;
  // The leading 64-bit operand makes the whole product 64-bit. A 64 x 64 x 30 volume of 2-byte
  // voxels with one frame and no offset needs 245760 bytes. Longer files are accepted.
  const int64_t need =
      sh.offset + int64_t(sh.width) * sh.height * sh.depth * perFile * sh.bytes;
  for (const std::string &img : files.imgs) {
    const int64_t size = fio_FileSize(img.c_str());
    if (size < need) {
      std::printf("ERROR: premature end of file\n");
      std::printf("nread = %lld, nexpected = %lld\n", static_cast<long long>(size),
                  static_cast<long long>(need));
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "analyzeRead2(): error reading from file %s\n",
                  img.c_str());
      return false;
    }
  }
  return true;
}

// Reads the voxels of every frame; false after reporting.
bool readVoxels(MRI *mri, const Files &files, const Shape &sh, bool swapped) {
  // One row of doubles is large enough for the widest stored voxel and correctly aligned for it.
  // The raw pointer views the same memory, so 8-byte voxels can be swapped and narrowed without a
  // second buffer.
  std::vector<double> buf(static_cast<size_t>(mri->width));
  unsigned char *raw = reinterpret_cast<unsigned char *>(buf.data());
  const size_t rowBytes = static_cast<size_t>(mri->width) * sh.bytes;
  FilePtr fp;
  for (int f = 0; f < mri->nframes; f++) {
    // A series opens a new file per frame and seeks past the offset each time. A single file is
    // opened once, and later frames simply continue from the current position.
    if (f == 0 || files.imgs.size() > 1) {
      const std::string &img = files.imgs[files.imgs.size() > 1 ? f : 0];
      fp.reset(std::fopen(img.c_str(), "rb"));
      if (!fp || fseeko(fp.get(), sh.offset, SEEK_SET) != 0) {
        std::printf("ERROR: analyzeRead(): could not open %s\n", files.firstImg.c_str());
        errno = 0;
        return false;
      }
    }
    for (int s = 0; s < mri->depth; s++) {
      for (int r = 0; r < mri->height; r++) {
        const size_t n = std::fread(raw, 1, rowBytes, fp.get());
        // imagesHoldVoxels has compared the sizes already, so this catches read errors and files
        // that change in between. errno is printed before it's cleared.
        if (n != rowBytes) {
          if (std::feof(fp.get())) std::printf("ERROR: premature end of file\n");
          std::printf("ERROR: %s (%d)\n", std::strerror(errno), errno);
          std::printf("frame = %d, slice = %d, k=%d, row = %d\n", f, s, f * mri->depth + s, r);
          std::printf("nread = %d, nexpected = %d\n", static_cast<int>(n / sh.bytes),
                      mri->width);
          MRIdump(mri, stdout);
          errno = 0;
          ErrorPrintf(ERROR_BAD_FILE_DATA, "analyzeRead2(): error reading from file %s\n",
                      files.imgs[files.imgs.size() > 1 ? f : 0].c_str());
          return false;
        }
        // Swapping has to come before the narrowing below, which needs valid doubles. Single-byte
        // voxels have no order and pass through unchanged.
        if (swapped) {
          if (sh.bytes == 2) byteswapbufshort(raw, static_cast<long>(rowBytes));
          if (sh.bytes == 4) byteswapbuffloat(raw, static_cast<long>(rowBytes));
          if (sh.bytes == 8)
            for (int c = 0; c < mri->width; c++) swapValue(&buf[c]);
        }
        // The row table has the slices of all frames in one sequence. With depth 30, slice 4 of
        // frame 2 is entry 64.
        unsigned char *row = mri->rows[s + int64_t(f) * mri->depth][r];
        if (sh.bytes == 8) {
          float *out = reinterpret_cast<float *>(row);
          for (int c = 0; c < mri->width; c++) out[c] = static_cast<float>(buf[c]);
        } else {
          std::memcpy(row, raw, rowBytes);
        }
      }
      exec_progress_callback(s, mri->depth, f, mri->nframes);
    }
  }
  return true;
}

// Applies the header's scale factor; false when the type change fails.
bool rescale(MriPtr *vol, float scale) {
  // Takes a pointer to the owning pointer because the conversion to float produces a new volume
  // that replaces the old one.
  std::printf("  analyzeRead() roi_scale %13.9f\n", scale);
  const bool keep = std::getenv("KQ_ANALYZE_NO_RESCALE") != nullptr;
  if (keep) std::printf("KQ_ANALYZE_NO_RESCALE set, so not rescaling\n");
  const float eps = 1.1920929e-7f;
  // A scale of 0 means the field was never filled in, and 1 changes nothing, so both leave the
  // type and the values alone. The negated form sends NaN the same way.
  if (!(std::fabs(scale - 1) > eps && std::fabs(scale) > eps) || keep) return true;
  // Scaled integers need fractions: a stored 3 with scale 0.5 is 1.5, which an integer volume
  // couldn't hold.
  if ((*vol)->type != MRI_FLOAT) {
    std::printf("  analyzeRead() changing type to float\n");
    MRI *f = MRISeqchangeType(vol->get(), MRI_FLOAT, 0, 0, 2);
    if (!f) return false;
    vol->reset(f);
  }
  std::printf("  analyzeRead() scaling by %13.9f\n", scale);
  MRImultiplyConst(vol->get(), scale, vol->get());
  return true;
}

// --- writing ---------------------------------------------------------------------

struct WriteType {
  // The on-disk datatype code and the matching number of bits per voxel.
  int16_t datatype, bitpix;
};

bool writeTypeOf(int type, WriteType *wt) {
  switch (type) {
    case MRI_UCHAR: *wt = {2, 8}; return true;
    case MRI_INT16: *wt = {4, 16}; return true;
    case MRI_UINT16: *wt = {512, 16}; return true;
    case MRI_INT:
    // The format has no 64-bit integer here, so such volumes are declared as 32-bit and
    // writeFrameVoxels has to narrow them to match.
    case MRI_INT64: *wt = {8, 32}; return true;
    case MRI_FLOAT: *wt = {16, 32}; return true;
    default: return false;
  }
}

// Must run before fillHeader, which casts the sizes to 16 bits: 40000 would become -25536. A size
// that is too large ends the whole process instead of returning an error.
void checkDims(const MRI *mri) {
  const struct {
    int n;
    const char *fmt;
  } dims[] = {{mri->width, "ANALYZE FORMAT ERROR: ncols %d in volume exceeds %d\n"},
              {mri->height, "ANALYZE FORMAT ERROR: nrows %d in volume exceeds %d\n"},
              {mri->depth, "ANALYZE FORMAT ERROR: nslices %d in volume exceeds %d\n"},
              {mri->nframes, "ANALYZE FORMAT ERROR:  nframes %d in volume exceeds %d\n"}};
  for (const auto &d : dims)
    if (d.n > kMaxDim) {
      std::printf(d.fmt, d.n, kMaxDim);
      std::exit(1);
    }
}

void printCosines(const MRI *mri) {
  std::fprintf(stderr, "Direction cosines for %s are:\n", mri->fname);
  std::fprintf(stderr, "  x_r = %8.4f, y_r = %8.4f, z_r = %8.4f, c_r = %10.4f\n", mri->x_r,
               mri->y_r, mri->z_r, mri->c_r);
  std::fprintf(stderr, "  x_a = %8.4f, y_a = %8.4f, z_a = %8.4f, c_a = %10.4f\n", mri->x_a,
               mri->y_a, mri->z_a, mri->c_a);
  std::fprintf(stderr, "  x_s = %8.4f, y_s = %8.4f, z_s = %8.4f, c_s = %10.4f\n", mri->x_s,
               mri->y_s, mri->z_s, mri->c_s);
}

// Finds the orient code whose matrix in matrixOfOrient has the same signs. The RAS axis closest to
// the slice direction picks the pair of codes, and the signs of the row and column axes pick
// within it. For example, x_r = -1, y_a = -1 and z_s = 1 gives 3. Ties between axes, and sign
// patterns without a code, yield 0.
int orientOfCosines(const MRI *mri) {
  const float zr = std::fabs(mri->z_r), za = std::fabs(mri->z_a), zs = std::fabs(mri->z_s);
  int orient = 0;
  if (zs > zr && zs > za) {
    if (mri->x_r < 0 && mri->y_a > 0 && mri->z_s > 0)
      orient = 0;
    else if (mri->x_r < 0 && mri->y_a < 0 && mri->z_s > 0)
      orient = 3;
    else {
      std::fprintf(stderr, "No such orientation specified in Analyze7.5. Set orient to 0.\n");
      std::fprintf(stderr, "Not a problem as long as you use the .mat file.\n");
      printCosines(mri);
    }
  } else if (za > zr && za > zs) {
    if (mri->x_r < 0 && mri->y_s > 0 && mri->z_a > 0)
      orient = 1;
    else if (mri->x_r < 0 && mri->y_s < 0 && mri->z_a > 0)
      orient = 4;
    else {
      std::fprintf(stderr, "No such orientation specified in Analyze7.5. Set orient to 0\n");
      printCosines(mri);
    }
  } else if (zr > za && zr > zs) {
    if (mri->x_a > 0 && mri->y_s > 0 && mri->z_r < 0)
      orient = 2;
    else if (mri->x_a > 0 && mri->y_s < 0 && mri->z_r < 0)
      orient = 5;
    else {
      std::fprintf(stderr, "No such orientation specified in Analyze7.5. Set orient to 0\n");
      printCosines(mri);
    }
  }
  return orient;
}

// Fills the header of a write (every unnamed byte zero).
void fillHeader(MRI *mri, const WriteType &wt, int frames, ANALYZE_HEADER *h) {
  // The zeros matter on reading back: vox_offset 0 puts the voxels at the start of the image file,
  // and roi_scale 0 makes rescale leave them as they are.
  std::memset(h, 0, sizeof *h);
  h->sizeof_hdr = kHeaderSize;
  h->dim[0] = 4;
  h->dim[1] = static_cast<int16_t>(mri->width);
  h->dim[2] = static_cast<int16_t>(mri->height);
  h->dim[3] = static_cast<int16_t>(mri->depth);
  h->dim[4] = static_cast<int16_t>(frames);
  std::memcpy(h->vox_units, "mm", 3);
  h->datatype = wt.datatype;
  h->bitpix = wt.bitpix;
  h->pixdim[1] = mri->xsize;
  h->pixdim[2] = mri->ysize;
  h->pixdim[3] = mri->zsize;
  // The volume holds tr in units a thousand times smaller than the header, so 2000 is stored as 2.
  // analyzeRead multiplies by 1000 again.
  h->pixdim[4] = mri->tr / 1000.0f;
  float lo = 0, hi = 0;
  MRIlimits(mri, &lo, &hi);
  // Converting a float outside the 32-bit range to an integer is undefined, so the ends are
  // clamped and NaN becomes 0. The tests use 2147483648 because a float can represent it exactly,
  // unlike INT32_MAX.
  auto trunc32 = [](float v) -> int32_t {
    if (!(v > -2147483648.0f)) return std::isnan(v) ? 0 : INT32_MIN;
    if (!(v < 2147483648.0f)) return INT32_MAX;
    return static_cast<int32_t>(v);
  };
  h->glmax = trunc32(hi);
  h->glmin = trunc32(lo);
}

// The matrix written beside the header (1-based indices).
MATRIX *outputMatrix(MRI *mri, bool print) {
  MATRIX *m = MRIxfmCRS2XYZ(mri, 1);
  // A singular matrix can't be inverted for the origin, so it's replaced by a diagonal one with
  // the voxel sizes. A size that isn't positive keeps the 1 of the identity.
  if (MatrixDeterminant(m) == 0) {
    std::printf("WARNING: cannot determine volume orientation, assuming identity. It's ok if the "
                "output is a surface.\n");
    MatrixIdentity(4, m);
    if (mri->xsize > 0) m->rptr[1][1] = mri->xsize;
    if (mri->ysize > 0) m->rptr[2][2] = mri->ysize;
    if (mri->zsize > 0) m->rptr[3][3] = mri->zsize;
  }
  if (print) {
    std::printf("Analyze Output Matrix\n");
    MatrixPrint(stdout, m);
    std::printf("--------------------\n");
  }
  return m;
}

// The translation of the inverse is the voxel index at which RAS is zero, counted from 1 because m
// is 1-based. With R = -i + 129, the stored x origin is 129.
void setOrigin(const MATRIX *m, ANALYZE_HEADER *h) {
  MatrixPtr inv(MatrixInverse(m, nullptr));
  for (int i = 0; i < 3; i++) {
    // Without an inverse the origin is stored as 0. The value is clamped below because the field
    // has 16 bits and an origin far outside the volume may not fit.
    const double t = inv ? inv->rptr[i + 1][4] : 0;
    const double rounded = std::nearbyint(t);
    const int16_t v = static_cast<int16_t>(
        rounded > 32767 ? 32767 : (rounded < -32768 ? -32768 : (std::isnan(t) ? 0 : rounded)));
    std::memcpy(h->originator + 2 * i, &v, 2);
  }
}

// Writes slices first..first + depth - 1 (frames of the row table) to fp;
// false on a short write.
bool writeFrameVoxels(FILE *fp, MRI *mri, int frame, bool progressFrames, bool perFrameProgress) {
  const int width = mri->width;
  // The buffer is only given a size for 64-bit volumes; the others are written straight from their
  // rows.
  std::vector<int32_t> narrow(mri->type == MRI_INT64 ? width : 0);
  const size_t rowBytes = static_cast<size_t>(width) * mri->bytes_per_voxel;
  for (int s = 0; s < mri->depth; s++) {
    for (int r = 0; r < mri->height; r++) {
      const unsigned char *row = mri->rows[s + int64_t(frame) * mri->depth][r];
      if (mri->type == MRI_INT64) {
        // 64-bit voxels are stored as the 32-bit values the header declares.
        const int64_t *in = reinterpret_cast<const int64_t *>(row);
        // Values beyond the 32-bit range are clamped, so 5000000000 is stored as 2147483647 and
        // not as its low 32 bits.
        for (int c = 0; c < width; c++)
          narrow[c] = static_cast<int32_t>(
              in[c] > INT32_MAX ? INT32_MAX : (in[c] < INT32_MIN ? INT32_MIN : in[c]));
        if (std::fwrite(narrow.data(), 4, width, fp) != static_cast<size_t>(width)) return false;
      } else if (std::fwrite(row, 1, rowBytes, fp) != rowBytes) {
        return false;
      }
    }
    // The 4-D writer reports progress over all frames. The single-frame writer reports its one
    // frame as the whole job, and only when asked to.
    if (progressFrames)
      exec_progress_callback(s, mri->depth, frame, mri->nframes);
    else if (perFrameProgress)
      exec_progress_callback(s, mri->depth, 0, 1);
  }
  return true;
}

// The level-4 file of m written to fname (no safe-output step: callers
// give it a temporary name); the codes of analyzeWriteMatlab.
int writeMatlab(const MATRIX *m, const char *fname, const char *name) {
  // A null name falls back to a default, since the format needs a name of at least one terminating
  // byte.
  if (!name) name = "matrix";
  FilePtr fp(std::fopen(fname, "wb"));
  if (!fp) {
    errno = 0;
    return -1;
  }
  // Five 32-bit integers in host order: the type (0 for doubles), rows, columns, an imaginary-part
  // flag and the name length including its terminator. For a 4x4 matrix named "M" they are 0, 4,
  // 4, 0, 2.
  const int32_t head[5] = {0, m->rows, m->cols, 0, static_cast<int32_t>(std::strlen(name) + 1)};
  if (std::fwrite(head, sizeof head, 1, fp.get()) != 1) return -2;
  if (std::fwrite(name, 1, head[4], fp.get()) != static_cast<size_t>(head[4])) return -3;
  // Values go out column by column, as MATLAB stores them; analyzeReadMatlab uses the same loop
  // order.
  for (int c = 1; c <= m->cols; c++)
    for (int r = 1; r <= m->rows; r++) {
      const double d = m->rptr[r][c];
      if (std::fwrite(&d, 8, 1, fp.get()) != 1) return -2;
    }
  // Closing can be the moment a buffered write fails, so its result counts as a write error.
  // Releasing the pointer first keeps the file from being closed twice.
  return fio_CloseWritten(fp.release()) == 0 ? 0 : -2;
}

// The format must contain exactly one %s for the name. Clearing errno first keeps an unrelated
// system error out of the report.
int writeFailure(const char *fmt, const std::string &name) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, fmt, name.c_str());
  return ERROR_BAD_FILE_DATA;
}

// One pair: frames first..last (all frames for the 4-D writer).
int writePair(MRI *mri, const char *fname, int frame, bool fourD) {
  // Returns 0 on success. The frame argument only matters when fourD is false; analyzeWrite4D
  // passes 0 and every frame is written.
  const char *who = fourD ? "analyzeWrite4D()" : "analyzeWriteFrame()";
  checkDims(mri);
  const std::string img = fname;
  if (!endsWith(img, ".img")) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: bad file name %s", who, fname);
    return ERROR_BAD_ARGUMENT;
  }
  const std::string stem = img.substr(0, img.size() - 4);
  const std::string hdrName = stem + ".hdr", matName = stem + ".mat";
  WriteType wt;
  if (!mri->rows) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: volume %s has no voxels", who, fname);
    return ERROR_BAD_ARGUMENT;
  }
  if (!writeTypeOf(mri->type, &wt)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: bad data type %d", who, mri->type);
    return ERROR_BAD_ARGUMENT;
  }
  // The header is filled in stages: the shape here, then the origin and the orient code once the
  // matrix exists. All of it must be done before the header file is written below.
  ANALYZE_HEADER hdr;
  fillHeader(mri, wt, fourD ? mri->nframes : 1, &hdr);
  // The three files are written under temporary names and renamed into
  // place together once all are complete: a failed write leaves the files
  // of an earlier write as they were.
  const std::string openFmt = std::string(who) + ": error opening file %s for writing";
  const std::string hdrFmt = std::string(who) + ": error writing to file %s";
  FioOutputSet out;
  const char *matTmp = out.add(matName);
  if (!matTmp) {
    writeFailure(openFmt.c_str(), matName);
    return -1;
  }
  // Writing a series frame by frame would print the same matrix each time, so only frame 0 prints
  // it.
  MatrixPtr m(outputMatrix(mri, fourD || frame == 0));
  const int rc = writeMatlab(m.get(), matTmp, "M");
  // A matrix failure returns the code from writeMatlab itself, while header and image failures
  // return ERROR_BAD_FILE_DATA. Callers should test for non-zero.
  if (rc != 0) {
    writeFailure((rc == -1 ? openFmt : hdrFmt).c_str(), matName);
    return rc;
  }
  setOrigin(m.get(), &hdr);
  if (fourD) {
    // An orient of -1 matches no code, so a reader that lacks the .mat file treats the geometry as
    // unknown instead of trusting a guess.
    hdr.orient = -1;
    std::printf("INFO: set hdr.hist.orient to %d\n", hdr.orient);
  } else {
    hdr.orient = static_cast<signed char>(orientOfCosines(mri));
    std::printf("INFO: set hdr.hist.orient to '%s'\n", orientName(hdr.orient));
  }

  const char *hdrTmp = out.add(hdrName);
  FilePtr fp(hdrTmp ? std::fopen(hdrTmp, "w") : nullptr);
  if (!fp) return writeFailure(openFmt.c_str(), hdrName);
  if (std::fwrite(&hdr, 1, kHeaderSize, fp.get()) != kHeaderSize ||
      fio_CloseWritten(fp.release()) != 0)
    return writeFailure(hdrFmt.c_str(), hdrName);
  if (Gdiag_no > 0) DumpAnalyzeHeader(stdout, &hdr);

  const char *imgTmp = out.add(img);
  fp.reset(imgTmp ? std::fopen(imgTmp, "w") : nullptr);
  if (!fp) return writeFailure(openFmt.c_str(), img);
  const std::string imgFmt =
      fourD ? hdrFmt : std::string(who) + ":  error writing to file %s";
  bool ok = true;
  if (fourD) {
    for (int f = 0; f < mri->nframes && ok; f++) ok = writeFrameVoxels(fp.get(), mri, f, true, false);
  } else {
    ok = writeFrameVoxels(fp.get(), mri, frame, false, mri->nframes > 1);
  }
  // When the voxel loop has failed, the close is skipped here and left to the file pointer's
  // destructor.
  if (!ok || fio_CloseWritten(fp.release()) != 0) return writeFailure(imgFmt.c_str(), img);
  // Nothing appears under the final names before this point, so every earlier return must leave
  // the commit out.
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

}  // namespace

// Number of the first file in a numbered series, 1 when the variable isn't set.
int GetSPMStartFrame() {
  const char *s = std::getenv("SPM_START_FRAME");
  if (!s) return 1;
  // A value that does not begin with an integer starts at 1.
  const int start = static_cast<int>(std::strtol(s, nullptr, 10));
  std::printf("Using env var SPM_START_FRAME = %d\n", start);
  return start;
}

// Expects a header in host order. The character fields are printed with a maximum length because
// they may fill their space without a terminator.
int DumpAnalyzeHeader(FILE *fp, const ANALYZE_HEADER *h) {
  std::fprintf(fp, "Header Key\n");
  std::fprintf(fp, "  sizeof_hdr    %d\n", h->sizeof_hdr);
  std::fprintf(fp, "  data_type     %.10s\n", h->data_type);
  std::fprintf(fp, "  db_name       %.18s\n", h->db_name);
  std::fprintf(fp, "  extents       %d\n", h->extents);
  std::fprintf(fp, "  session_error %d\n", h->session_error);
  std::fprintf(fp, "  regular       %c\n", h->regular);
  std::fprintf(fp, "  hkey_un0      %c\n", h->hkey_un0);
  std::fprintf(fp, "Image Dimension \n");
  std::fprintf(fp, "  dim %d %d %d %d %d %d %d %d \n", h->dim[0], h->dim[1], h->dim[2], h->dim[3],
               h->dim[4], h->dim[5], h->dim[6], h->dim[7]);
  std::fprintf(fp, "  pixdim %f %f %f %f %f %f %f %f \n", h->pixdim[0], h->pixdim[1], h->pixdim[2],
               h->pixdim[3], h->pixdim[4], h->pixdim[5], h->pixdim[6], h->pixdim[7]);
  std::fprintf(fp, "  vox_units     %.4s\n", h->vox_units);
  std::fprintf(fp, "  cal_units     %.8s\n", h->cal_units);
  std::fprintf(fp, "  datatype      %d\n", h->datatype);
  std::fprintf(fp, "  bitpix        %d\n", h->bitpix);
  std::fprintf(fp, "  glmax         %g\n", static_cast<double>(h->glmax));
  std::fprintf(fp, "  glmin         %g\n", static_cast<double>(h->glmin));
  std::fprintf(fp, "  orient        %d\n", h->orient);
  return 0;
}

// Returns a volume that the caller owns, or null after a failure. With read_volume zero only the
// header and geometry are filled in, and the image size isn't checked against the dimensions.
MRI *analyzeRead(const char *fname, int read_volume) {
  Files files;
  if (!findFiles(fname, &files)) return nullptr;
  const int niftiCode = is_nifti_file(files.hdr.c_str());
  if (Gdiag) std::printf("nifticode = %d\n", niftiCode);
  // Code 2 marks a NIfTI header with a separate image file. A single pair goes to the NIfTI
  // reader, while a numbered series stays here because its frames are spread over several files.
  if (niftiCode == 2 && files.imgs.size() == 1) return nifti1Read(files.hdr.c_str(), read_volume);

  ANALYZE_HEADER hdr;
  bool swapped = false;
  if (!readHeader(files.hdr, &hdr, &swapped)) return nullptr;
  Shape sh;
  if (!shapeOfHeader(hdr, files, &sh)) return nullptr;
  if (Gdiag_no > 0) DumpAnalyzeHeader(stdout, &hdr);
  // Comes before the allocation, so a damaged header can't request a huge volume that the files
  // don't back up.
  if (read_volume && !imagesHoldVoxels(files, sh)) return nullptr;

  MriPtr mri(read_volume ? MRIallocSequence(sh.width, sh.height, sh.depth, sh.type, sh.frames)
                         : MRIallocHeader(sh.width, sh.height, sh.depth, sh.type, sh.frames));
  mri->nframes = sh.frames;
  // The sign of a voxel size is dropped; direction comes from the matrix alone.
  mri->xsize = std::fabs(hdr.pixdim[1]);
  mri->ysize = std::fabs(hdr.pixdim[2]);
  mri->zsize = std::fabs(hdr.pixdim[3]);
  // A zero voxel size would make every direction cosine infinite.
  for (float *size : {&mri->xsize, &mri->ysize, &mri->zsize})
    if (!(*size > 0) || !std::isfinite(*size)) *size = 1;
  mri->tr = 1000 * hdr.pixdim[4];

  MatrixPtr v;
  // The NIfTI header carries its own orientation, so neither the .mat file nor the orient code is
  // consulted for such a series.
  if (niftiCode == 2) {  // numbered NIfTI pairs: the first pair's geometry
    MriPtr first(MRIreadHeader(files.firstImg.c_str(), VOLFMT_NIFTI_PAIR));
    if (!first) return nullptr;
    v.reset(MRIxfmCRS2XYZ(first.get(), 0));
  } else {
    v.reset(headerMatrix(mri.get(), hdr, files.mat));
  }
  setGeometry(mri.get(), v.get());
  // This return precedes rescale, so a header-only read reports the type as stored, even where a
  // full read would end up as float.
  if (!read_volume) return mri.release();

  if (!readVoxels(mri.get(), files, sh, swapped)) return nullptr;
  if (!rescale(&mri, hdr.roi_scale)) return nullptr;
  if (Gdiag_no > 0) {
    float lo = 0, hi = 0;
    MRIlimits(mri.get(), &lo, &hi);
    std::printf("INFO: analyzeRead(): min = %g, max = %g\n", lo, hi);
  }
  return mri.release();
}

int analyzeWriteFrame(MRI *mri, const char *fname, int frame) {
  // A frame past the end returns 1, whereas a negative one returns ERROR_BAD_ARGUMENT; both are
  // refused before a file is touched.
  if (frame >= mri->nframes) {
    std::fprintf(stderr,
                 "ERROR: analyzeWriteFrame(): frame number (%d) exceeds number of frames (%d)\n",
                 frame, mri->nframes);
    return 1;
  }
  if (frame < 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "analyzeWriteFrame(): bad frame number %d", frame);
    return ERROR_BAD_ARGUMENT;
  }
  return writePair(mri, fname, frame, false);
}

int analyzeWrite4D(MRI *mri, const char *fname) { return writePair(mri, fname, 0, true); }

// --- level-4 MATLAB files ----------------------------------------------------------

MATRIX *analyzeReadMatlab(const char *fname) {
  FilePtr fp(std::fopen(fname, "rb"));
  if (!fp) {
    errno = 0;
    return nullptr;
  }
  const int64_t size = fio_FileSize(fname);
  int32_t head[5];
  if (std::fread(head, sizeof head, 1, fp.get()) != 1) return nullptr;
  const int32_t type = head[0], rows = head[1], cols = head[2], imag = head[3],
                namelen = head[4];
  // Real full matrices of doubles (0) or floats (10) in this machine's order.
  if ((type != 0 && type != 10) || imag != 0 || rows <= 0 || cols <= 0 || namelen <= 0 ||
      namelen > 4096)
    return nullptr;
  const int64_t valueBytes = type == 0 ? 8 : 4;
  // Checks that the file can hold all values before allocating. A 4x4 matrix of doubles named "M"
  // takes 20 + 2 + 128 = 150 bytes, which leaves room for exactly 16 values. The product is 64-bit
  // so that large counts can't wrap.
  if (int64_t(rows) * cols > (size - 20 - namelen) / valueBytes) return nullptr;
  if (fseeko(fp.get(), namelen, SEEK_CUR) != 0) return nullptr;
  MatrixPtr m(MatrixAlloc(rows, cols, MATRIX_TYPE_REAL));
  if (!m) return nullptr;
  for (int c = 1; c <= cols; c++)
    for (int r = 1; r <= rows; r++) {
      if (type == 0) {
        double d;
        if (std::fread(&d, 8, 1, fp.get()) != 1) return nullptr;
        m->rptr[r][c] = static_cast<float>(d);
      } else {
        float f;
        if (std::fread(&f, 4, 1, fp.get()) != 1) return nullptr;
        m->rptr[r][c] = f;
      }
    }
  return m.release();
}

// Returns 0, -1 if the output can't be opened, -2 if the numbers can't be written or the file
// can't be put in place, and -3 if the name can't be written.
int analyzeWriteMatlab(const MATRIX *m, const char *fname, const char *name) {
  FioOutput out(fname);
  if (!out.ok()) {
    errno = 0;
    return -1;
  }
  const int rc = writeMatlab(m, out.name(), name);
  // The commit runs only after a complete write, so a failed one doesn't replace an existing file.
  return rc != 0 ? rc : (out.commit() == 0 ? 0 : -2);
}
