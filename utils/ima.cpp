/*
 * Loads a numbered series of .ima files into one 16-bit volume, and separately reads headerless
 * voxel blocks from an open stream. siemensRead finds the series around the given name, takes
 * sizes and geometry from its lowest-numbered file, lets planLayout decide how slices map to
 * files, and then copies each file's slices into place. ImaHeader answers a failed lookup with a
 * report and 0, so the later tests of sizes also catch a truncated header. Both readers compare
 * the sizes with what the file holds, where that can be known, before they allocate the volume.
 */
#include "ima.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bfileio.h"
#include "DICOMRead.h"
#include "diag.h"
#include "fio.h"
#include "imautils.h"
#include "log.h"
#include "utils.h"

namespace {

// --- IMA header layout -----------------------------------------------------------

// The header's values sit where the IMA dictionary places them; these two
// are not in it.
const int kImaHeaderBytes = 6144;
const int kOffTr = 1560;
const int kOffSliceDir = 3760;

// Byte offset of a dictionary key (-1 for a key it does not hold).
int at(const char *key) {
  const IMA_DICTIONARY_ENTRY *e = imaDictionaryEntry(key);
  return e ? e->offset : -1;
}

// The distance factor a scanner writes when there is none.
const double kNoDistanceFactor = -19222;

// Returns -1 when the file cannot be examined, which fails a minimum-size test just as a short
// file does.
int64_t fileSize(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    errno = 0;
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

// The header of one file as far as the file holds it; values beyond the
// bytes present cannot be read and are reported as such.
class ImaHeader {
public:
  // A short file is no error yet: got_ records how much arrived, and the zeros after it cannot be
  // mistaken for values because has() tests against got_, not the buffer size.
  explicit ImaHeader(FILE *fp) : bytes_(kImaHeaderBytes, 0) {
    got_ = std::fread(bytes_.data(), 1, bytes_.size(), fp);
  }
  double f64(int off) const {
    if (!has(off, 8))
      return 0;
    // The first byte is the most significant. Shifting the bytes together gives the same value on
    // any host, and memcpy then takes the bits as a double.
    uint64_t u = 0;
    for (int i = 0; i < 8; i++)
      u = (u << 8) | bytes_[off + i];
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  }
  int32_t i32(int off) const {
    if (!has(off, 4))
      return 0;
    return static_cast<int32_t>((uint32_t(bytes_[off]) << 24) | (uint32_t(bytes_[off + 1]) << 16) |
                                (uint32_t(bytes_[off + 2]) << 8) | bytes_[off + 3]);
  }
  int16_t i16(int off) const {
    if (!has(off, 2))
      return 0;
    // The cast restores the sign: bytes 01 00 give 256 and FF FE give -2.
    return static_cast<int16_t>((bytes_[off] << 8) | bytes_[off + 1]);
  }
  std::string text(int off, int n) const {
    if (!has(off, n))
      return std::string();
    const char *p = reinterpret_cast<const char *>(bytes_.data() + off);
    // A text that fills its whole field has no terminating zero, so the length is capped at n.
    return std::string(p, strnlen(p, n));
  }

private:
  bool has(int off, int n) const {
    // The test for off >= 0 catches the -1 that at() returns for an unknown key, so such a key
    // reads as 0 after a report.
    if (off >= 0 && static_cast<size_t>(off + n) <= got_)
      return true;
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): could not read file");
    return false;
  }
  std::vector<unsigned char> bytes_;
  size_t got_ = 0;
};

// --- Series names --------------------------------------------------------------

// The file of image number n of the series.
std::string seriesFile(const std::string &prefix, long n, const std::string &ext) {
  return prefix + std::to_string(n) + ext;
}

// Only text is lowered, so part must be given in lower case.
bool caseInsensitiveContains(const std::string &text, const char *part) {
  std::string low(text);
  // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
  // cast.
  for (char &c : low)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low.find(part) != std::string::npos;
}

// --- Pixels ----------------------------------------------------------------------

// The stored image of one file (rows x cols values, host order); a short
// read is reported and leaves the rest 0.
bool readStoredImage(const std::string &name, int rows, int cols, std::vector<int16_t> *img) {
  // The caller reuses one buffer for the whole series; clearing it here keeps a short file from
  // showing pixels of the file before it.
  img->assign(static_cast<size_t>(rows) * cols, 0);
  FilePtr fp(std::fopen(name.c_str(), "rb"));
  if (!fp) {
    errno = 0;
    return false;
  }
  // Only a file that cannot be opened makes the result false. A short one is reported, and the
  // series goes on with zeros in the gap.
  if (std::fseek(fp.get(), kImaHeaderBytes, SEEK_SET) != 0 ||
      std::fread(img->data(), 2, img->size(), fp.get()) != img->size()) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): could not read file");
  }
  ByteSwapBuf(img->data(), static_cast<long>(img->size() * 2), 2);
  return true;
}

// Tells where each slice lies in the stored images. A 256 x 256 image with e = 64 holds 16 tiles,
// 4 to a tile row; outside a mosaic the single tile is the whole image.
struct Layout {
  int rows = 0, cols = 0; // stored image
  int e = 0;              // rows and columns of one slice image
  int tiles = 1;          // slices per stored image
  int tileCols = 1;       // tiles per tile row
  int depth = 0, frames = 1;
  bool mosaic = false;
};

// Copies the slices file j carries (image m x frames + n) into the volume.
void fillFromImage(MRI *mri, const Layout &L, int j, const std::vector<int16_t> &img) {
  // Files run through all frames before moving to the next group of slices. With 3 frames, file 4
  // has n = 1 and m = 1, so it carries the second group of slices of the second frame.
  const int n = j % L.frames, m = j / L.frames;
  const int first = m * L.tiles;
  // The last mosaic of a frame may have more tiles than slices remain; the test against depth
  // skips the spare ones.
  for (int i = first; i < first + L.tiles && i < L.depth; i++) {
    const int tile = i - first;
    const int trow = tile / L.tileCols, tcol = tile % L.tileCols;
    for (int y = 0; y < L.e; y++) {
      // Tile 5 of a 256-wide image with e = 64 has trow 1 and tcol 1, so its first pixel is at 64
      // * 256 + 64 = 16448.
      const int16_t *src = img.data() + static_cast<size_t>(trow * L.e + y) * L.cols + tcol * L.e;
      // Slices of all frames share one row table, each frame taking depth entries after the one
      // before.
      std::memcpy(mri->rows[i + static_cast<int64_t>(n) * L.depth][y], src,
                  static_cast<size_t>(L.e) * 2);
    }
    exec_progress_callback(i, L.depth, n, L.frames);
  }
}

// The slice layout from the header values; false after its report.
bool planLayout(int rows, int cols, int e, int t, int nfiles, int mosaicFlag, Layout *L) {
  L->rows = rows;
  L->cols = cols;
  L->e = e;
  errno = 0;
  // One slice per file is assumed only if the header names a single slice and the file is not
  // flagged as a mosaic.
  if (t != 1 || mosaicFlag) {
    L->mosaic = true;
    // Must come before the remainders below, which would divide by zero.
    if (e <= 0) {
      ErrorPrintf(ERROR_BAD_ARGUMENT,
                  "siemensRead(): mosaic_size==0, Try '-it siemens_dicom' flag with transvol");
      return false;
    }
    if (rows % e != 0) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "siemensRead(): file rows (%hd) not divisible by image rows (%d)",
                  static_cast<short>(rows), e);
      return false;
    }
    if (cols % e != 0) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "siemensRead(): file cols (%hd) not divisible by image cols (%d)",
                  static_cast<short>(cols), e);
      return false;
    }
    // Tiles run along the stored rows, cols / e of them per tile row, which
    // keeps every tile inside the stored image also when rows != cols.
    L->tileCols = cols / e;
    L->tiles = (rows / e) * (cols / e);
    if (L->tiles == 0) {
      ErrorPrintf(ERROR_BAD_ARGUMENT,
                  "siemensRead(): mosaic_size==0, Try '-it siemens_dicom' flag with transvol");
      return false;
    }
    // Mosaics per frame, rounded up: 20 slices at 16 tiles need 2 files. A series of 10 files then
    // gives 5 frames, while 9 files are refused because the last frame would be incomplete.
    const int k = (t + L->tiles - 1) / L->tiles;
    if (k <= 0 || nfiles % k != 0) {
      ErrorPrintf(ERROR_BAD_ARGUMENT,
                  "siemensRead(): files in volume (%d) not divisible by mosaics per volume (%d)",
                  nfiles, k);
      return false;
    }
    L->depth = t;
    L->frames = nfiles / k;
    return true;
  }
  // The volume is allocated with e rows and e columns, so a stored image of another size would not
  // match its slices.
  if (rows != e || cols != e) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "siemensRead(): bad file/base matrix sizes");
    return false;
  }
  // Here every file adds one slice to a single frame.
  L->depth = nfiles;
  L->frames = 1;
  L->tiles = 1;
  L->tileCols = 1;
  return true;
}

void setGeometry(MRI *mri, const ImaHeader &h, const Layout &L, const char *fname) {
  const double thickness = h.f64(at("G18_Acq_SliceThickness"));
  double factor = h.f64(at("G21_Rel2_Mr_CurrentSliceDistanceFactor"));
  // With the marker replaced by 0, zsize is the bare thickness; a factor of 0.2 on a thickness of
  // 5 gives 6.
  if (factor == kNoDistanceFactor)
    factor = 0;
  // The header's pixel size is scaled by stored size over tile size: 256 rows with e = 64 multiply
  // it by 4. Outside a mosaic the ratio is 1.
  mri->xsize = static_cast<float>(h.f64(at("G28_Pre_PixelSize_Row")) * (double(L.rows) / L.e));
  mri->ysize = static_cast<float>(h.f64(at("G28_Pre_PixelSize_Column")) * (double(L.cols) / L.e));
  mri->zsize = static_cast<float>((1 + factor) * thickness);
  mri->thick = mri->zsize;
  mri->ps = mri->xsize;
  const double fov0 = h.f64(at("G21_Rel1_CM_FoV_Height")), fov1 = h.f64(at("G21_Rel1_CM_FoV_Width"));
  mri->fov = static_cast<float>(fov0 > fov1 ? fov0 : fov1);
  // strncpy adds no terminator when it cuts a long name, so the last byte is set by hand.
  std::strncpy(mri->fname, fname, sizeof mri->fname - 1);
  mri->fname[sizeof mri->fname - 1] = 0;
  mri->location = 0;
  // Degrees in the header become radians here, 90 turning into about 1.571.
  mri->flip_angle = h.f64(at("G19_Acq2_Mr_FlipAngle")) * 2 * M_PI / 360.0;
  mri->tr = static_cast<float>(h.f64(kOffTr));
  mri->te = static_cast<float>(h.f64(at("G18_Acq_EchoTime")));
  mri->ti = static_cast<float>(h.f64(at("G18_Acq_InversionTime")));
  // (-Sag, Cor, -Tra) of the three values of a vector.
  auto vec = [&h](const std::string &stem, float *a, float *b, float *c) {
    *a = static_cast<float>(-h.f64(at((stem + "_Sag").c_str())));
    *b = static_cast<float>(h.f64(at((stem + "_Cor").c_str())));
    *c = static_cast<float>(-h.f64(at((stem + "_Tra").c_str())));
  };
  vec("G21_Rel1_CM_ImageColumn", &mri->x_r, &mri->x_a, &mri->x_s);
  vec("G21_Rel1_CM_ImageRow", &mri->y_r, &mri->y_a, &mri->y_s);
  vec("G21_Rel1_CM_ImageNormal", &mri->z_r, &mri->z_a, &mri->z_s);
  mri->ras_good_flag = 1;
  float p[3];
  vec("G21_Rel1_ImagePosition", &p[0], &p[1], &p[2]);
  // The centre is the header's position moved along the slice normal, so zsize and the z_ values
  // must be set first. With 20 slices of zsize 5 the shift is 50; in a mosaic of 16 tiles it is 5
  // * (10 - 15) = -25.
  const double shift = mri->zsize * (L.depth / 2.0 - (L.mosaic ? L.tiles - 1 : 0));
  mri->c_r = static_cast<float>(p[0] + mri->z_r * shift);
  mri->c_a = static_cast<float>(p[1] + mri->z_a * shift);
  mri->c_s = static_cast<float>(p[2] + mri->z_s * shift);
}

const char *progName() { return Progname ? Progname : ""; }

} // namespace

// Returns a volume the caller owns, or null on failure. With read_volume 0 it stops after the
// header and geometry, but the whole series is still counted because depth and frames depend on
// it.
MRI *siemensRead(const char *fname, int read_volume) {
  std::printf("Starting siemensRead()\n");
  if (!fname || std::strlen(fname) >= 1000) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "siemensRead(): bad file name %s (must end in '.ima' or '.IMA')",
                fname ? fname : "(null)");
    return nullptr;
  }
  if (IsDICOM(fname)) {
    std::printf("INFO: this looks like a dicom, not an old Siemens .ima file, ");
    std::printf("so I'm going to unpack it as a dicom.\n");
    std::printf("If this fails, run transvol with -it dicom\n");
    return sdcmLoadVolume(fname, read_volume, -1);
  }
  IMAFILEINFO *info = imaLoadFileInfo(fname);
  if (!info) {
    std::printf("ERROR: siemensRead(): %s\n", fname);
    return nullptr;
  }
  // The flag is copied out because the info is released at once.
  const int mosaicFlag = info->IsMosaic;
  imaFreeFileInfo(&info);

  const std::string name(fname);
  const size_t len = name.size();
  if (len < 4 || (name.compare(len - 4, 4, ".ima") != 0 && name.compare(len - 4, 4, ".IMA") != 0)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "siemensRead(): bad file name %s (must end in '.ima' or '.IMA')",
                fname);
    return nullptr;
  }
  const std::string ext = name.substr(len - 4);
  // Walks back over the digits before the extension: "s12-34.ima" splits into prefix "s12-",
  // number 34 and ".ima".
  size_t digits = len - 4;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
    digits--;
  const std::string numberText = name.substr(digits, len - 4 - digits);
  const std::string prefix = name.substr(0, digits);
  // Nine digits at most keep the number below INT_MAX, even where long has 32 bits.
  if (numberText.empty() || numberText.size() > 9) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "siemensRead(): bad file name %s (no image number before the extension)",
                fname);
    return nullptr;
  }
  const long number = std::strtol(numberText.c_str(), nullptr, 10);

  if (!FileExists(fname)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): file %s doesn't exist", fname);
    return nullptr;
  }
  // The series is the unbroken run of numbers around the given file. With 3, 4, 5 and 7 present
  // and 4 given, it is 3 to 5; the gap at 6 ends it.
  long low = number, high = number;
  while (low > 0 && FileExists(seriesFile(prefix, low - 1, ext).c_str()))
    low--;
  while (high < INT_MAX / 2 && FileExists(seriesFile(prefix, high + 1, ext).c_str()))
    high++;
  const long nfiles = high - low + 1;
  // Keeps the file count within int for planLayout and fillFromImage.
  if (nfiles > INT_MAX / 2) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): too many files in the series of %s", fname);
    return nullptr;
  }

  const std::string lowName = seriesFile(prefix, low, ext);
  FilePtr fp(std::fopen(lowName.c_str(), "rb"));
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): can't open file %s (low = %ld, this = %ld, high = %ld)",
                lowName.c_str(), low, number, high);
    return nullptr;
  }
  const ImaHeader h(fp.get());
  fp.reset();
  const int rows = h.i16(at("G28_Pre_Rows")), cols = h.i16(at("G28_Pre_Columns"));
  std::printf("rows = %d\n", rows);
  std::printf("cols = %d\n", cols);
  const int t = h.i32(at("G21_Rel2_Mr_NumberOfSlicesNom"));
  errno = 0;
  // Zero is also what a header too short for this value yields.
  if (t == 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "\n\nPlease try with the option '-it siemens_dicom'.\n The handling failed assuming the "
                "old siemens format.\n");
    return nullptr;
  }
  const int e = h.i32(at("G19_Acq3_Mr_BaseRawMatrixSize"));
  (void)h.i32(at("G18_Acq_NumberOfAverages"));
  const IMA_DICTIONARY_ENTRY *seq = imaDictionaryEntry("G19_Acq4_CM_SequenceFileName");
  const std::string sequence = h.text(seq->offset, seq->nitems);
  errno = 0;
  if (caseInsensitiveContains(sequence, "scout")) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "siemensRead(): series appears to be a scout (sequence file name is %s)",
                sequence.c_str());
    return nullptr;
  }
  // Sizes that no image can have, and an image the first file cannot hold,
  // are refused before anything is allocated.
  const int64_t imageBytes = int64_t(rows) * cols * 2;
  // The sizes are 16-bit values that can read as negative, and would turn into huge lengths once
  // cast to size_t.
  if (t < 0 || rows <= 0 || cols <= 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): bad header sizes (rows %d, cols %d, slices %d) in %s",
                rows, cols, t, lowName.c_str());
    return nullptr;
  }
  // Only the first file is measured here; a later one that is too short is reported by
  // readStoredImage while loading.
  if (fileSize(lowName) < kImaHeaderBytes + imageBytes) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): file %s is too short for a %d x %d image",
                lowName.c_str(), rows, cols);
    return nullptr;
  }
  Layout L;
  if (!planLayout(rows, cols, e, t, static_cast<int>(nfiles), mosaicFlag, &L))
    return nullptr;

  // Both forms take the same sizes, so the geometry below is identical with and without pixels.
  // The pointer keeps ownership through the early returns until release().
  MriPtr mri(read_volume ? MRIallocSequence(L.e, L.e, L.depth, MRI_INT16, L.frames)
                         : MRIallocHeader(L.e, L.e, L.depth, MRI_INT16, L.frames));
  if (!mri)
    return nullptr;
  setGeometry(mri.get(), h, L, fname);
  // The direction is only checked for range; it does not alter the geometry set above.
  const int dir = h.i32(kOffSliceDir);
  if (dir < 1 || dir > 6) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): bad slice direction (%d) in file %s", dir, fname);
    return nullptr;
  }
  // The extents are centred on 0: 64 columns of size 3 run from -96 to 96. They need the voxel
  // sizes from setGeometry.
  mri->xstart = -mri->width * mri->xsize / 2;
  mri->xend = -mri->xstart;
  mri->ystart = -mri->height * mri->ysize / 2;
  mri->yend = -mri->ystart;
  mri->zstart = -mri->depth * mri->zsize / 2;
  mri->zend = -mri->zstart;
  mri->imnr0 = 1;
  mri->imnr1 = mri->depth;
  if (!read_volume)
    return mri.release();

  std::vector<int16_t> img;
  // Number order matters, since fillFromImage derives slice and frame from j alone.
  for (long j = 0; j < nfiles; j++) {
    const std::string file = seriesFile(prefix, low + j, ext);
    if (!readStoredImage(file, rows, cols, &img)) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "siemensRead(): can't open file %s (low = %ld, this = %ld, high = %ld)",
                  file.c_str(), low, low + j, high);
      return nullptr;
    }
    fillFromImage(mri.get(), L, static_cast<int>(j), img);
  }
  return mri.release();
}

// --- Raw voxel blocks ---------------------------------------------------------------

MRI *MRIreadRaw(FILE *fp, int width, int height, int depth, int type) {
  errno = 0;
  int bytes = 0;
  switch (type) {
  case MRI_UCHAR:
    bytes = 1;
    break;
  case MRI_INT16:
    bytes = 2;
    break;
  case MRI_INT:
  case MRI_FLOAT:
    bytes = 4;
    break;
  default:
    ErrorPrintf(ERROR_NOT_SUPPORTED, "MRIreadRaw: unsupported voxel type %d", type);
    return nullptr;
  }
  if (!fp || width <= 0 || height <= 0 || depth <= 0) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRIreadRaw: bad stream or sizes %d x %d x %d", width, height, depth);
    return nullptr;
  }
  // Formed in 64 bits, as the product of three int sizes can exceed the int range.
  const int64_t rowBytes = int64_t(width) * bytes;
  const int64_t sliceBytes = rowBytes * height;
  // A regular file says how much it still holds: a block it cannot hold is
  // refused at the first missing slice without allocating the volume.
  struct stat st;
  const long pos = std::ftell(fp);
  if (pos >= 0 && fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
    const int64_t left = static_cast<int64_t>(st.st_size) - pos;
    // Whole slices left also equals the 0-based index of the first missing one: 10000 bytes at
    // 4096 per slice give 2, so a depth of 3 is refused at slice 2. Bytes beyond the block are
    // allowed.
    const int64_t whole = left / sliceBytes;
    if (whole < depth) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: could not read %dth slice (%d)", progName(),
                  static_cast<int>(whole), static_cast<int>(int64_t(width) * height));
      return nullptr;
    }
  }
  // On a pipe ftell fails and sets errno; that only skips the size check, so the trace is removed
  // and the loop below finds any shortage.
  errno = 0;
  MriPtr mri(MRIalloc(width, height, depth, type));
  if (!mri)
    return nullptr;
  std::vector<unsigned char> buf(static_cast<size_t>(sliceBytes));
  for (int s = 0; s < depth; s++) {
    // fread counts voxels here, not bytes, so a voxel cut off in the middle counts as missing.
    if (std::fread(buf.data(), static_cast<size_t>(bytes), static_cast<size_t>(width) * height, fp) !=
        static_cast<size_t>(width) * height) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: could not read %dth slice (%d)", progName(), s,
                  static_cast<int>(int64_t(width) * height));
      return nullptr;
    }
    // Single bytes have no order to swap.
    if (bytes > 1)
      ByteSwapBuf(buf.data(), static_cast<long>(sliceBytes), bytes);
    // Rows are copied one by one through the row table, so the volume's rows need not be adjacent
    // in memory.
    for (int r = 0; r < height; r++)
      std::memcpy(mri->rows[s][r], buf.data() + r * rowBytes, static_cast<size_t>(rowBytes));
    exec_progress_callback(s, depth, 0, 1);
  }
  return mri.release();
}
