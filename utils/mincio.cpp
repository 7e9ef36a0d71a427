#include "mincio.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bfileio.h"
#include "diag.h"
#include "fio.h"
#include "libload.h"
#include "log.h"
#include "mincio_hdf5.h"
#include "mri2.h"
#include "utils.h"

// volume_io.h defines macros (MIN, MAX, TRUE, ...): it comes after the
// toolset's headers.
#include <volume_io.h>

namespace {

// --- What the library is handed ------------------------------------------------

enum class Kind { None, NetCdf, Hdf5, Gzip };

Kind fileKind(const char *path, int64_t *size) {
  FILE *fp = std::fopen(path, "rb");
  if (!fp)
    return Kind::None;
  unsigned char b[8] = {0};
  const size_t got = std::fread(b, 1, 8, fp);
  struct stat st;
  *size = fstat(fileno(fp), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  Kind kind = Kind::None;
  static const unsigned char hdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  if (got >= 4 && std::memcmp(b, "CDF", 3) == 0 && (b[3] == 1 || b[3] == 2))
    kind = Kind::NetCdf;
  else if (got >= 2 && b[0] == 0x1f && b[1] == 0x8b)
    kind = Kind::Gzip;
  else {
    // HDF5 files may start after a user block of 512 bytes times a power of 2.
    for (long off = 0; off <= (1L << 20) && kind == Kind::None; off = off ? off * 2 : 512) {
      unsigned char s[8];
      if (std::fseek(fp, off, SEEK_SET) == 0 && std::fread(s, 1, 8, fp) == 8 &&
          std::memcmp(s, hdf5, 8) == 0)
        kind = Kind::Hdf5;
      if (off >= *size)
        break;
    }
  }
  std::fclose(fp);
  errno = 0;
  return kind;
}

// --- Header checks before the library sees a file ----------------------------
//
// libnetcdf sizes its tables from the header's counts and libminc trusts
// what it gets, so a few bytes can crash them or make them allocate many
// gigabytes. The classic netCDF header (CDF-1 and CDF-2) is walked here with
// every count and length bounded by the bytes the file has left.

class NcWalk {
public:
  NcWalk(FILE *fp, int64_t size) : fp_(fp), size_(size) {}

  // Empty when the header is sound and has an image variable of 3 to 5
  // dimensions (their names into *imageDims, slowest first); otherwise what
  // is wrong.
  std::string check(std::vector<std::string> *imageDims) {
    unsigned char magic[4];
    if (!bytes(magic, 4) || std::memcmp(magic, "CDF", 3) != 0 || (magic[3] != 1 && magic[3] != 2))
      return "no netCDF signature";
    offset64_ = magic[3] == 2;
    uint32_t numrecs;
    if (!u32(&numrecs))
      return "header ends inside the record count";
    numrecs_ = numrecs == 0xFFFFFFFFu ? 0 : numrecs;
    std::string why = dimensions();
    if (why.empty())
      why = attributes("global attributes");
    if (why.empty())
      why = variables();
    if (why.empty() && !image_)
      why = "no image variable of 3 to 5 dimensions";
    if (why.empty())
      *imageDims = imageDims_;
    return why;
  }

private:
  int64_t left() const { return size_ - pos_; }
  bool bytes(void *out, size_t n) {
    if (static_cast<int64_t>(n) > left() || std::fread(out, 1, n, fp_) != n)
      return false;
    pos_ += static_cast<int64_t>(n);
    return true;
  }
  bool skip(int64_t n) {
    if (n > left() || fseeko(fp_, n, SEEK_CUR) != 0)
      return false;
    pos_ += n;
    return true;
  }
  bool u32(uint32_t *v) {
    unsigned char b[4];
    if (!bytes(b, 4))
      return false;
    *v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    return true;
  }
  bool offset(int64_t *v) {
    uint32_t hi = 0, lo;
    if (offset64_ && !u32(&hi))
      return false;
    if (!u32(&lo))
      return false;
    *v = static_cast<int64_t>((uint64_t(hi) << 32) | lo);
    return true;
  }
  static int64_t padded(int64_t n) { return (n + 3) & ~int64_t(3); }
  bool name(std::string *out) {
    uint32_t len;
    if (!u32(&len) || len == 0 || len > 4096 || padded(len) > left())
      return false;
    out->resize(len);
    return bytes(&(*out)[0], len) && skip(padded(len) - len);
  }
  static int typeBytes(uint32_t t) {
    static const int bytes[] = {0, 1, 1, 2, 4, 4, 8};
    return t >= 1 && t <= 6 ? bytes[t] : 0;
  }
  // A list header: absent (two zeros) or the tag and a count, each element
  // taking at least minBytes.
  bool list(uint32_t tag, int64_t minBytes, uint32_t *count, bool *ok) {
    uint32_t t;
    *ok = u32(&t) && u32(count) && (t == tag || (t == 0 && *count == 0)) &&
          int64_t(*count) <= left() / minBytes;
    return *ok;
  }
  std::string dimensions() {
    uint32_t n;
    bool ok;
    if (!list(0x0A, 8, &n, &ok))
      return "bad dimension list";
    for (uint32_t i = 0; i < n; i++) {
      std::string nm;
      uint32_t len;
      if (!name(&nm) || !u32(&len))
        return "bad dimension " + std::to_string(i);
      dims_.push_back(len);
      dimNames_.push_back(nm);
    }
    return "";
  }
  std::string attributes(const char *what) {
    uint32_t n;
    bool ok;
    if (!list(0x0C, 16, &n, &ok))
      return std::string("bad ") + what;
    for (uint32_t i = 0; i < n; i++) {
      std::string nm;
      uint32_t type, count;
      if (!name(&nm) || !u32(&type) || !typeBytes(type) || !u32(&count))
        return std::string("bad ") + what;
      const int64_t len = padded(int64_t(count) * typeBytes(type));
      if (!skip(len))
        return std::string(what) + " longer than the file";
    }
    return "";
  }
  std::string variables() {
    uint32_t n;
    bool ok;
    if (!list(0x0B, 24, &n, &ok))
      return "bad variable list";
    for (uint32_t i = 0; i < n; i++) {
      std::string nm;
      uint32_t ndims;
      if (!name(&nm) || !u32(&ndims) || int64_t(ndims) > left() / 4)
        return "bad variable " + std::to_string(i);
      int64_t values = 1;
      bool record = false;
      std::vector<std::string> names;
      for (uint32_t k = 0; k < ndims; k++) {
        uint32_t id;
        if (!u32(&id) || id >= dims_.size())
          return "variable " + nm + " names a dimension that does not exist";
        names.push_back(dimNames_[id]);
        const int64_t len = dims_[id] == 0 ? (record = true, int64_t(numrecs_)) : dims_[id];
        if (__builtin_mul_overflow(values, len, &values) || values > size_)
          return "variable " + nm + " is larger than the file";
      }
      if (!attributes("variable attributes").empty())
        return "bad attributes of variable " + nm;
      uint32_t type, vsize;
      int64_t begin;
      if (!u32(&type) || !typeBytes(type) || !u32(&vsize) || !offset(&begin))
        return "bad variable " + nm;
      const int64_t need = values * typeBytes(type);
      if (begin < 0 || begin > size_ || (!record && need > size_ - begin))
        return "variable " + nm + " lies beyond the end of the file";
      if (nm == "image" && (ndims == 3 || ndims == 4 || ndims == 5)) {
        image_ = true;
        imageDims_ = names;
      }
    }
    return "";
  }

  FILE *fp_;
  int64_t size_;
  int64_t pos_ = 0;
  bool offset64_ = false;
  uint32_t numrecs_ = 0;
  std::vector<uint32_t> dims_;
  std::vector<std::string> dimNames_, imageDims_;
  bool image_ = false;
};

// HDF5 (MINC 2): the superblock's sizes and end-of-file address must fit
// the file. at is where the signature was found.
std::string hdf5Check(FILE *fp, int64_t at, int64_t size) {
  unsigned char b[64] = {0};
  if (fseeko(fp, at, SEEK_SET) != 0)
    return "cannot read the HDF5 superblock";
  const size_t got = std::fread(b, 1, sizeof b, fp);
  if (got < 12)
    return "HDF5 superblock is cut short";
  const int version = b[8];
  int offsets, eofAt;
  if (version <= 1) {
    offsets = b[13];
    eofAt = (version == 0 ? 24 : 28) + 2 * offsets;
  } else if (version <= 3) {
    offsets = b[9];
    eofAt = 12 + 2 * offsets;
  } else {
    return "unknown HDF5 superblock version " + std::to_string(version);
  }
  if (offsets != 2 && offsets != 4 && offsets != 8)
    return "bad HDF5 offset size " + std::to_string(offsets);
  if (eofAt + offsets > static_cast<int>(got))
    return "HDF5 superblock is cut short";
  uint64_t eof = 0;
  for (int k = offsets - 1; k >= 0; k--)
    eof = (eof << 8) | b[eofAt + k];
  if (eof > static_cast<uint64_t>(size - at))
    return "HDF5 file is shorter than its superblock says";
  return "";
}

// Where an HDF5 signature starts: 0 or a user block of 512 bytes times a
// power of 2; -1 when there is none.
int64_t hdf5Start(FILE *fp, int64_t size) {
  static const unsigned char hdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (int64_t off = 0; off <= (int64_t(1) << 20) && off < size; off = off ? off * 2 : 512) {
    unsigned char s[8];
    if (fseeko(fp, off, SEEK_SET) == 0 && std::fread(s, 1, 8, fp) == 8 &&
        std::memcmp(s, hdf5, 8) == 0)
      return off;
  }
  return -1;
}

// Empty when the file may go to the library, else the reason it may not;
// *imageDims gets the names of the image's dimensions, slowest first. room:
// the most bytes a MINC 2 image may take.
std::string headerCheck(const char *path, int64_t room, std::vector<std::string> *imageDims) {
  FilePtr fp(std::fopen(path, "rb"));
  struct stat st;
  if (!fp || fstat(fileno(fp.get()), &st) != 0)
    return "cannot be opened";
  const int64_t size = st.st_size;
  unsigned char b[3] = {0};
  if (std::fread(b, 1, 3, fp.get()) == 3 && std::memcmp(b, "CDF", 3) == 0) {
    std::rewind(fp.get());
    return NcWalk(fp.get(), size).check(imageDims);
  }
  const int64_t at = hdf5Start(fp.get(), size);
  if (at < 0)
    return "no netCDF or HDF5 signature";
  const std::string why = hdf5Check(fp.get(), at, size);
  return why.empty() ? minc2Check(path, room, imageDims) : why;
}

// A temporary file name the library sees in place of the caller's; removed
// when it goes out of scope.
class LibraryName {
public:
  ~LibraryName() {
    if (!path_.empty())
      unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }

  // A link to the file under a name of our own.
  bool linkTo(const char *fname) {
    std::string target(fname);
    if (target[0] != '/') {
      char cwd[4096];
      if (!getcwd(cwd, sizeof cwd))
        return false;
      target = std::string(cwd) + "/" + target;
    }
    path_ = makeTempFile(".mnc");
    unlink(path_.c_str());
    return symlink(target.c_str(), path_.c_str()) == 0;
  }

  // The gzip file unpacked into a file of our own.
  bool unpack(const char *fname) {
    path_ = makeTempFile(".mnc");
    gzFile in = gzopen(fname, "rb");
    FILE *out = std::fopen(path_.c_str(), "wb");
    bool ok = in && out;
    std::vector<char> buf(1 << 16);
    while (ok) {
      const int n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0)
        ok = false;
      if (n <= 0)
        break;
      ok = std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
    }
    if (in)
      gzclose(in);
    if (out && std::fclose(out) != 0)
      ok = false;
    errno = 0;
    return ok;
  }

private:
  std::string path_;
};

// The library's own messages, collected while it works.
std::string mincMessages;
void collectMessage(char *text) {
  if (text)
    mincMessages += text;
}
struct MessageCapture {
  MessageCapture() {
    mincMessages.clear();
    set_print_error_function(collectMessage);
  }
  ~MessageCapture() { set_print_error_function(nullptr); }
};

// File voxel type (netCDF code and sign) to volume voxel type; -1 for none.
int voxelTypeOf(nc_type t, bool isSigned) {
  switch (t) {
  case NC_BYTE:
  case NC_CHAR:
    return MRI_UCHAR;
  case NC_SHORT:
    return isSigned ? MRI_INT16 : MRI_UINT16;
  case NC_INT:
    return MRI_INT64;
  case NC_FLOAT:
  case NC_DOUBLE:
    return MRI_FLOAT;
  default:
    return -1;
  }
}

int ncBytes(nc_type t) {
  switch (t) {
  case NC_SHORT:
    return 2;
  case NC_INT:
  case NC_FLOAT:
    return 4;
  case NC_DOUBLE:
    return 8;
  default:
    return 1;
  }
}

struct VolumeInput {
  VIO_Volume volume = nullptr;
  volume_input_struct info;
  bool started = false;
  ~VolumeInput() {
    if (started)
      delete_volume_input(&info);
    if (volume)
      delete_volume(volume);
  }
};

// Reports with errno cleared; null.
template <typename... Args> MRI *readFailure(int code, const char *fmt, Args... args) {
  errno = 0;
  ErrorPrintf(code, fmt, args...);
  return nullptr;
}

// A voxel's value as a double, 32- and 64-bit integers without going
// through float.
double voxelValue(const MRI *mri, int c, int r, int s, int f) {
  const unsigned char *p = kq::detail::mriVoxel(mri, c, r, s, f);
  if (mri->type == MRI_INT64)
    return static_cast<double>(*reinterpret_cast<const int64_t *>(p));
  if (mri->type == MRI_INT)
    return *reinterpret_cast<const int32_t *>(p);
  return MRIgetVoxVal(mri, c, r, s, f);
}

void setGeometry(MRI *mri, VIO_Volume vol, const char *fname) {
  VIO_Real seps[VIO_MAX_DIMENSIONS] = {0};
  get_volume_separations(vol, seps);
  float *axes[3][3] = {{&mri->x_r, &mri->x_a, &mri->x_s},
                       {&mri->y_r, &mri->y_a, &mri->y_s},
                       {&mri->z_r, &mri->z_a, &mri->z_s}};
  float *sizes[3] = {&mri->xsize, &mri->ysize, &mri->zsize};
  for (int a = 0; a < 3; a++) {
    VIO_Real dir[3] = {0, 0, 0};
    get_volume_direction_cosine(vol, a, dir);
    const double sign = seps[a] < 0 ? -1 : 1;
    for (int k = 0; k < 3; k++)
      *axes[a][k] = static_cast<float>(sign * dir[k]);
    *sizes[a] = static_cast<float>(std::fabs(seps[a]));
  }
  mri->ps = mri->xsize;
  mri->thick = mri->zsize;
  VIO_Real voxel[VIO_MAX_DIMENSIONS] = {mri->width / 2.0, mri->height / 2.0, mri->depth / 2.0, 0,
                                        0};
  VIO_Real x = 0, y = 0, z = 0;
  convert_voxel_to_world(vol, voxel, &x, &y, &z);
  mri->c_r = static_cast<float>(x);
  mri->c_a = static_cast<float>(y);
  mri->c_s = static_cast<float>(z);
  mri->ras_good_flag = 1;
  MRIcentreExtents(mri);
  mri->fov = std::max({2 * mri->xend, 2 * mri->yend, 2 * mri->zend});
  std::strncpy(mri->fname, fname, sizeof mri->fname - 1);
  mri->fname[sizeof mri->fname - 1] = 0;
}

// Stores v truncated toward zero in the voxel type (no rounding, no clamping:
// out-of-range values wrap through the 64-bit integer).
inline void storeTruncated(MRI *mri, int c, int r, int s, int f, double v) {
  unsigned char *p = kq::detail::mriVoxel(mri, c, r, s, f);
  const int64_t i = std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
  switch (mri->type) {
  case MRI_UCHAR:
    *p = static_cast<unsigned char>(i);
    break;
  case MRI_INT16:
    *reinterpret_cast<int16_t *>(p) = static_cast<int16_t>(i);
    break;
  case MRI_UINT16:
    *reinterpret_cast<uint16_t *>(p) = static_cast<uint16_t>(i);
    break;
  case MRI_INT64:
    *reinterpret_cast<int64_t *>(p) = i;
    break;
  default:
    *reinterpret_cast<float *>(p) = static_cast<float>(v);
    break;
  }
}

// --- Voxel values through the MINC 1 interface --------------------------------
//
// volume_io turns every stored value outside the file's valid range into a
// fill value, so integer data are read here from the image variable itself:
// as stored when the file has no scaling, as real values (image-min and
// image-max per slice, extrapolated beyond the valid range as other MINC
// tools do) when it has one.

// netCDF's own reporting (and its exit on error) is off while we look.
struct QuietNetcdf {
  int &opts = KQLIB_DATA(KQLIB_NETCDF, ncopts);
  int saved = opts;
  QuietNetcdf() { opts = 0; }
  ~QuietNetcdf() { opts = saved; }
};

class StoredImage {
public:
  ~StoredImage() {
    if (icv_ >= 0)
      miicv_free(icv_);
    if (fd_ >= 0)
      miclose(fd_);
  }

  // Opens the image variable of an integer file whose dimensions are
  // exactly x, y, z (and the frame dimension, time or vector components)
  // with the sizes volume_io found. False when the file is of another kind
  // (floating point or other dimensions): volume_io then reads the values.
  bool open(const char *path, const int sizes[4], int ndims, const char *frames) {
    fd_ = miopen(path, NC_NOWRITE);
    if (fd_ < 0 || (var_ = ncvarid(fd_, MIimage)) < 0)
      return false;
    int dimIds[MAX_VAR_DIMS];
    nc_type type;
    if (ncvarinq(fd_, var_, nullptr, &type, &ndims_, dimIds, nullptr) < 0 || ndims_ != ndims)
      return false;
    if (type != NC_BYTE && type != NC_SHORT && type != NC_INT)
      return false;
    const char *const names[4] = {MIxspace, MIyspace, MIzspace, frames};
    bool seen[4] = {false, false, false, false};
    voxels_ = 1;
    for (int d = 0; d < ndims_; d++) {
      char name[MAX_NC_NAME + 1] = {0};
      if (ncdiminq(fd_, dimIds[d], name, &count_[d]) < 0)
        return false;
      axis_[d] = -1;
      for (int a = 0; a < 4; a++)
        if (std::strcmp(name, names[a]) == 0)
          axis_[d] = a;
      if (axis_[d] < 0 || seen[axis_[d]] || count_[d] != sizes[axis_[d]])
        return false;
      seen[axis_[d]] = true;
      voxels_ *= count_[d];
    }
    return findScaling();
  }

  // Real values differ from the stored ones: some slice's image range is
  // not the valid range.
  bool scaled() const { return scaled_; }

  // Every voxel into mri (stored values truncated into its type, or real
  // values into MRI_FLOAT), two-dimensional slab by slab. False on a read
  // failure.
  bool read(MRI *mri) {
    if (scaled_) {
      icv_ = miicv_create();
      if (icv_ < 0 || miicv_setint(icv_, MI_ICV_TYPE, NC_DOUBLE) < 0 ||
          miicv_attach(icv_, fd_, var_) < 0)
        return false;
    }
    const int inner = ndims_ - 2;
    const long slab = count_[inner] * count_[inner + 1];
    std::vector<double> buf(static_cast<size_t>(slab));
    long start[MAX_VAR_DIMS] = {0}, count[MAX_VAR_DIMS];
    for (int d = 0; d < ndims_; d++)
      count[d] = d < inner ? 1 : count_[d];
    const long slabs = voxels_ / slab;
    for (long k = 0; k < slabs; k++) {
      int at[4] = {0, 0, 0, 0};
      long rest = k;
      for (int d = inner - 1; d >= 0; d--) {
        start[d] = rest % count_[d];
        rest /= count_[d];
        at[axis_[d]] = static_cast<int>(start[d]);
      }
      const int got = scaled_ ? miicv_get(icv_, start, count, buf.data())
                              : mivarget(fd_, var_, start, count, NC_DOUBLE, MI_SIGNED, buf.data());
      if (got < 0)
        return false;
      const int slow = axis_[inner], fast = axis_[inner + 1];
      size_t i = 0;
      for (at[slow] = 0; at[slow] < count_[inner]; at[slow]++)
        for (at[fast] = 0; at[fast] < count_[inner + 1]; at[fast]++)
          storeTruncated(mri, at[0], at[1], at[2], at[3], buf[i++]);
      exec_progress_callback(static_cast<int>(k), static_cast<int>(slabs), 0, 1);
    }
    return true;
  }

private:
  // The values of a whole per-slice range variable (its absence gives the
  // format's default, one value); false for one larger than the image.
  bool rangeValues(const char *name, double fallback, std::vector<double> *out) const {
    const int var = ncvarid(fd_, name);
    if (var < 0) {
      out->assign(1, fallback);
      return true;
    }
    int ndims = 0, dimIds[MAX_VAR_DIMS];
    if (ncvarinq(fd_, var, nullptr, nullptr, &ndims, dimIds, nullptr) < 0)
      return false;
    long start[MAX_VAR_DIMS] = {0}, count[MAX_VAR_DIMS];
    long n = 1;
    for (int d = 0; d < ndims; d++) {
      if (ncdiminq(fd_, dimIds[d], nullptr, &count[d]) < 0 || count[d] < 1 || count[d] > voxels_)
        return false;
      n *= count[d];
      if (n > voxels_)
        return false;
    }
    out->resize(static_cast<size_t>(n));
    return mivarget(fd_, var, start, count, NC_DOUBLE, MI_SIGNED, out->data()) >= 0;
  }

  bool findScaling() {
    double valid[2] = {0, 0};
    if (miget_valid_range(fd_, var_, valid) < 0)
      return false;
    if (ncvarid(fd_, MIimagemax) < 0 && ncvarid(fd_, MIimagemin) < 0)
      return true; // no real range: the stored values are the values
    std::vector<double> lo, hi;
    if (!rangeValues(MIimagemin, MI_DEFAULT_MIN, &lo) || !rangeValues(MIimagemax, MI_DEFAULT_MAX, &hi))
      return false;
    for (double v : lo)
      scaled_ = scaled_ || v != valid[0];
    for (double v : hi)
      scaled_ = scaled_ || v != valid[1];
    return true;
  }

  int fd_ = -1, var_ = -1, icv_ = -1, ndims_ = 0;
  long count_[MAX_VAR_DIMS] = {0};
  int axis_[MAX_VAR_DIMS] = {0};
  long voxels_ = 0;
  bool scaled_ = false;
};

void printTransform(VIO_Volume vol) {
  VIO_General_transform *g = get_voxel_to_world_transform(vol);
  VIO_Transform *t = g ? get_linear_transform_ptr(g) : nullptr;
  if (!t)
    return;
  std::printf("MINC Linear Transform\n");
  for (int col = 0; col < 4; col++) {
    for (int row = 0; row < 4; row++)
      std::printf("%7.4f ", t->m[col][row]);
    std::printf("\n");
  }
}

bool verboseDetail() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }

} // namespace

MRI *mincRead(const char *fname, int read_volume) {
  if (!fname)
    return readFailure(ERROR_BAD_FILE_DATA, "mincRead(): can't find file %s", "(null)");
  FILE *probe = std::fopen(fname, "rb");
  if (!probe)
    return readFailure(ERROR_BAD_FILE_DATA, "mincRead(): can't find file %s", fname);
  std::fclose(probe);
  // Loaded and locked from here to the last library object freed.
  KQlibUse minc(KQLIB_MINC);
  if (minc.status() != ERROR_OK)
    return nullptr;

  int64_t fileSize = 0;
  Kind kind = fileKind(fname, &fileSize);
  LibraryName libName;
  bool named = false;
  int64_t room = fileSize;
  if (kind == Kind::Gzip) {
    named = libName.unpack(fname);
    kind = named ? fileKind(libName.path().c_str(), &room) : Kind::None;
  } else if (kind != Kind::None) {
    named = libName.linkTo(fname);
  }
  if (kind == Kind::None || !named)
    return readFailure(ERROR_BAD_FILE_DATA, "mincRead(): %s is not a MINC file", fname);
  // HDF5 (MINC 2) voxels may be compressed: allow what deflate can expand to.
  if (kind == Kind::Hdf5)
    room = znzMaxDataBytes(room, true);
  std::vector<std::string> fileDims;
  const std::string bad = headerCheck(libName.path().c_str(), room, &fileDims);
  if (!bad.empty())
    return readFailure(ERROR_BAD_FILE_DATA, "mincRead(): %s is not a MINC file (%s)", fname,
                       bad.c_str());
  // Vector components (colour, displacement) become the frames; volume_io
  // would average them into one value otherwise.
  const auto has = [&](const char *name) {
    return std::find(fileDims.begin(), fileDims.end(), name) != fileDims.end();
  };
  const bool vector = has(MIvector_dimension);
  if (vector && has(MItime))
    return readFailure(ERROR_BAD_ARGUMENT,
                       "mincRead(): %s has both time and vector dimensions; only one of them can "
                       "be read as frames",
                       fname);
  const char *frameDim = vector ? MIvector_dimension : MItime;

  MessageCapture capture;
  VolumeInput in;
  char dimText[5][24] = {"xspace", "yspace", "zspace", "", ""};
  std::snprintf(dimText[3], sizeof dimText[3], "%s", frameDim);
  VIO_STR dims[5] = {dimText[0], dimText[1], dimText[2], dimText[3], dimText[4]};
  std::vector<char> libPath(libName.path().begin(), libName.path().end());
  libPath.push_back(0);
  minc_input_options options;
  set_default_minc_input_options(&options);
  set_minc_input_vector_to_scalar_flag(&options, vector ? FALSE : TRUE);
  if (start_volume_input(libPath.data(), 0, dims, MI_ORIGINAL_TYPE, FALSE, 0.0, 0.0, TRUE,
                         &in.volume, &options, &in.info) != VIO_OK) {
    in.volume = nullptr;
    return readFailure(ERROR_BAD_ARGUMENT, "mincRead(): error reading volume from file %s", fname);
  }
  in.started = true;
  const int ndims = get_volume_n_dimensions(in.volume);
  if (vector && ndims != 4)
    return readFailure(ERROR_BAD_ARGUMENT,
                       "mincRead(): %d dimensions and vector components in file; expecting 3 "
                       "and vector components",
                       ndims - 1);
  if (ndims != 3 && ndims != 4)
    return readFailure(ERROR_BAD_ARGUMENT, "mincRead(): %d dimensions in file; expecting 3 or 4",
                       ndims);
  int sizes[VIO_MAX_DIMENSIONS] = {0, 0, 0, 1, 0};
  get_volume_sizes(in.volume, sizes);
  if (ndims == 3)
    sizes[3] = 1;
  VIO_BOOL isSigned = FALSE;
  const nc_type ncType = get_volume_nc_data_type(in.volume, &isSigned);
  if (verboseDetail()) {
    std::printf("DimSizes: %d, %d, %d, %d, %d\n", ndims, sizes[0], sizes[1], sizes[2], sizes[3]);
    std::printf("DataType: %d\n", static_cast<int>(ncType));
  }
  int type = voxelTypeOf(ncType, isSigned);
  if (type < 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincRead(): bad data type (%d) in input file %s",
                static_cast<int>(ncType), fname);
    return nullptr;
  }
  // Sizes the file cannot hold are refused before anything is allocated.
  int64_t bytes = ncBytes(ncType);
  bool overflow = false;
  for (int k = 0; k < 4; k++)
    overflow = overflow || sizes[k] <= 0 || __builtin_mul_overflow(bytes, int64_t(sizes[k]), &bytes);
  if (overflow || bytes > room) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "mincRead(): %d x %d x %d x %d voxels cannot be in %s (%lld bytes)", sizes[0],
                sizes[1], sizes[2], sizes[3], fname, static_cast<long long>(fileSize));
    return nullptr;
  }

  QuietNetcdf quiet;
  StoredImage stored;
  const bool direct = stored.open(libPath.data(), sizes, ndims, frameDim);
  if (direct && stored.scaled())
    type = MRI_FLOAT;

  MriPtr mri(read_volume ? MRIallocSequence(sizes[0], sizes[1], sizes[2], type, sizes[3])
                         : MRIallocHeader(sizes[0], sizes[1], sizes[2], type, sizes[3]));
  if (!mri)
    return nullptr;
  mri->nframes = sizes[3];
  setGeometry(mri.get(), in.volume, fname);

  if (read_volume && direct) {
    if (!stored.read(mri.get()))
      return readFailure(ERROR_BAD_FILE_DATA, "mincRead(): error reading voxels from %s", fname);
  } else if (read_volume) {
    VIO_Real done = 0;
    while (input_more_of_volume(in.volume, &in.info, &done)) {
    }
    for (int x = 0; x < mri->width; x++) {
      for (int y = 0; y < mri->height; y++)
        for (int z = 0; z < mri->depth; z++)
          for (int f = 0; f < mri->nframes; f++)
            storeTruncated(mri.get(), x, y, z, f, get_volume_voxel_value(in.volume, x, y, z, f, 0));
      exec_progress_callback(x, mri->width, 0, 1);
    }
  }
  if (verboseDetail())
    printTransform(in.volume);
  return mri.release();
}

int mincWrite(MRI *mri, const char *fname) {
  errno = 0;
  if (!mri || !fname || !*fname) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincWrite(): no volume or file name");
    return ERROR_BAD_ARGUMENT;
  }
  // The library expands '$' variables and a leading '~' in output names.
  if (std::strchr(fname, '$') || fname[0] == '~') {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincWrite(): file name %s holds '$' or a leading '~'", fname);
    return ERROR_BAD_ARGUMENT;
  }
  if (!mri->ras_good_flag)
    setDirectionCosine(mri, 0);
  nc_type ncType;
  VIO_BOOL isSigned = TRUE;
  switch (mri->type) {
  case MRI_UCHAR:
    ncType = NC_BYTE;
    isSigned = FALSE;
    break;
  case MRI_INT16:
    ncType = NC_SHORT;
    break;
  case MRI_UINT16:
    ncType = NC_SHORT;
    isSigned = FALSE;
    break;
  case MRI_INT:
  case MRI_INT64:
    ncType = NC_INT;
    break;
  case MRI_FLOAT:
    ncType = NC_FLOAT;
    break;
  default:
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincWrite(): bad data type (%d) in mri structure", mri->type);
    return ERROR_BAD_ARGUMENT;
  }
  if (!mri->rows) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincWrite(): volume %s has no voxels", fname);
    return ERROR_BAD_ARGUMENT;
  }
  float vmin = 0, vmax = 0;
  const int lim = MRIlimits(mri, &vmin, &vmax);
  if (lim != 0)
    return lim;
  if (mri->type == MRI_INT64 && (vmin < -2147483648.0f || vmax > 2147483647.0f)) {
    errno = 0;
    ErrorPrintf(ERROR_NOT_SUPPORTED,
                "mincWrite(): 64-bit values (%g .. %g) do not fit the 32-bit MINC type", vmin, vmax);
    return ERROR_NOT_SUPPORTED;
  }
  // The library writes under a temporary name beside the final one (a
  // regular file also for a device, which the library would take for
  // written whatever happened), renamed or copied into place only once it
  // reported success. Making that file first also gives a clear failure
  // for a folder that cannot take it, which the library reports only
  // through its own messages.
  KQlibUse minc(KQLIB_MINC);
  if (minc.status() != ERROR_OK)
    return ERROR_NOT_SUPPORTED;
  FioOutput out(fname, true);
  if (!out.ok()) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "mincWrite(): cannot create %s", fname);
    return ERROR_BAD_ARGUMENT;
  }

  MessageCapture capture;
  const int ndims = mri->nframes > 1 ? 4 : 3;
  char dimText[4][8] = {"xspace", "yspace", "zspace", "time"};
  VIO_STR dims[4] = {dimText[0], dimText[1], dimText[2], dimText[3]};
  VIO_Volume vol = create_volume(ndims, dims, ncType, isSigned, vmin, vmax);
  int sizes[VIO_MAX_DIMENSIONS] = {mri->width, mri->height, mri->depth, mri->nframes, 0};
  set_volume_sizes(vol, sizes);
  alloc_volume_data(vol);
  VIO_Real seps[VIO_MAX_DIMENSIONS] = {mri->xsize, mri->ysize, mri->zsize, 1.0, 0};
  set_volume_separations(vol, seps);
  VIO_Real x[3] = {mri->x_r, mri->x_a, mri->x_s};
  VIO_Real y[3] = {mri->y_r, mri->y_a, mri->y_s};
  VIO_Real z[3] = {mri->z_r, mri->z_a, mri->z_s};
  set_volume_direction_cosine(vol, 0, x);
  set_volume_direction_cosine(vol, 1, y);
  set_volume_direction_cosine(vol, 2, z);
  VIO_Real voxel[VIO_MAX_DIMENSIONS] = {mri->width * 0.5, mri->height * 0.5, mri->depth * 0.5, 0,
                                        0};
  VIO_Real world[3] = {mri->c_r, mri->c_a, mri->c_s};
  set_volume_translation(vol, voxel, world);

  for (int f = 0; f < mri->nframes; f++)
    for (int c = 0; c < mri->width; c++) {
      for (int r = 0; r < mri->height; r++)
        for (int s = 0; s < mri->depth; s++)
          set_volume_voxel_value(vol, c, r, s, f, 0, voxelValue(mri, c, r, s, f));
      exec_progress_callback(c, mri->width, f, mri->nframes);
    }

  char history[1] = {0};
  std::vector<char> name(out.name(), out.name() + std::strlen(out.name()) + 1);
  const VIO_Status status =
      output_volume(name.data(), ncType, isSigned, vmin, vmax, vol, history, nullptr);
  delete_volume(vol);
  if (status != VIO_OK) {
    std::printf("ERROR: mincWrite: output_volume exited with %d\n", static_cast<int>(status));
    return 1;
  }
  return out.commit() == 0 ? 0 : 1;
}
