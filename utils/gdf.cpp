/*
 * Reads and writes a volume kept as a text info file plus one raw image file per slice. gdfRead
 * collects the keywords in a GdfInfo, fills in defaults, counts the slice files on disk to get the
 * depth, and then loads them row by row. gdfWrite goes the other way, slices first and info file
 * last, through one output set that it commits at the end. gdfImageFileSet uses the same parser
 * just to learn which image files belong to an info file.
 */
#include "gdf.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bfileio.h"
#include "fio.h"
#include "log.h"
#include "utils.h"

namespace {

// Longest line read from an info file at a time, and longest file name.
const int kLineRoom = 1024;
const size_t kMaxName = 1023;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold.
std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A prefix test, not a whole-word match. parseLine tries its keywords in order, so a new keyword
// that begins with an existing one must be tested before it.
bool startsWith(const char *line, const char *keyword) {
  return std::strncmp(line, keyword, std::strlen(keyword)) == 0;
}

// What an info file says. A numeric keyword counts as seen only when its
// values could be read.
struct GdfInfo {
  std::string path;
  float ipRes[2] = {0, 0};
  float slThick = 0;
  int size[2] = {0, 0};
  std::string units, dataType, orientation;
  float dir[3][3] = {{0}};
  float centre[3] = {0, 0, 0};
  int offset = 0;
  bool hasPath = false, hasIpRes = false, hasSlThick = false, hasSize = false;
  bool hasUnits = false, hasDataType = false, hasOrientation = false, hasCentre = false;
  bool hasDir[3] = {false, false, false};

  bool allDirections() const { return hasDir[0] && hasDir[1] && hasDir[2]; }
};

// Each format skips the keyword itself with %*s. When a numeric keyword with a seen flag is
// repeated, the later line decides, so a malformed repeat makes the field count as missing.
void parseLine(const char *line, GdfInfo *g) {
  char word[kLineRoom];
  static const char *const dirKeys[3] = {"KQ_X_RAS", "KQ_Y_RAS", "KQ_Z_RAS"};
  if (startsWith(line, "IMAGE_FILE_PATH")) {
    // The 1023 characters and the terminating null fill word exactly, so the width must change
    // together with kLineRoom.
    if (std::sscanf(line, "%*s %1023s", word) == 1) {
      g->path = word;
      g->hasPath = true;
    }
  } else if (startsWith(line, "IP_RES")) {
    g->hasIpRes = std::sscanf(line, "%*s %f %f", &g->ipRes[0], &g->ipRes[1]) == 2;
  } else if (startsWith(line, "SL_THICK")) {
    g->hasSlThick = std::sscanf(line, "%*s %f", &g->slThick) == 1;
  } else if (startsWith(line, "SIZE")) {
    g->hasSize = std::sscanf(line, "%*s %d %d", &g->size[0], &g->size[1]) == 2;
  } else if (startsWith(line, "UNITS")) {
    if (std::sscanf(line, "%*s %1023s", word) == 1) {
      g->units = word;
      g->hasUnits = true;
    }
  } else if (startsWith(line, "KQ_C_RAS")) {
    g->hasCentre =
        std::sscanf(line, "%*s %f %f %f", &g->centre[0], &g->centre[1], &g->centre[2]) == 3;
  } else if (startsWith(line, "DATA_TYPE")) {
    // Takes all that follows the ten characters of the keyword and its blank, because a type may
    // be two words, as in "unsigned char". An empty rest is later refused by gdfRead as unknown.
    g->dataType = std::strlen(line) > 10 ? line + 10 : "";
    g->hasDataType = true;
  } else if (startsWith(line, "ORIENTATION")) {
    // The scan set keeps blanks, so a value of several words arrives whole and lastWord picks from
    // it. The flag is set even when no value follows.
    if (std::sscanf(line, "%*s %1023[^\n]", word) == 1)
      g->orientation = word;
    g->hasOrientation = true;
  } else if (startsWith(line, "FILE_OFFSET")) {
    std::sscanf(line, "%*s %d", &g->offset);
  } else {
    for (int k = 0; k < 3; k++)
      if (startsWith(line, dirKeys[k]))
        g->hasDir[k] =
            std::sscanf(line, "%*s %f %f %f", &g->dir[k][0], &g->dir[k][1], &g->dir[k][2]) == 3;
  }
  // MIN_CROP and MAX_CROP are recognised and have no effect.
}

void parseInfo(FILE *fp, GdfInfo *g) {
  char line[kLineRoom];
  while (std::fgets(line, sizeof line, fp)) {
    const size_t n = std::strlen(line);
    // The last line of a file may lack a newline. It is cut off because DATA_TYPE copies the rest
    // of the line unchanged.
    if (n > 0 && line[n - 1] == '\n')
      line[n - 1] = '\0';
    parseLine(line, g);
  }
}

// Reads the info file; false after a report when it cannot be opened.
bool readInfo(const char *fname, GdfInfo *g) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfRead(): error opening file %s", fname);
    return false;
  }
  parseInfo(fp, g);
  std::fclose(fp);
  return true;
}

// True means the read must stop. All absent fields are listed in one go; the other keywords have a
// default or a fallback in gdfRead.
bool reportMissing(const char *fname, const GdfInfo &g) {
  if (g.hasPath && g.hasIpRes && g.hasSlThick && g.hasSize)
    return false;
  errno = 0;
  ErrorPrintf(ERROR_BAD_ARGUMENT, "gdfRead(): missing field(s) from %s:", fname);
  if (!g.hasPath)
    ErrorPrintf(ERROR_BAD_ARGUMENT, "  IMAGE_FILE_PATH");
  if (!g.hasIpRes)
    ErrorPrintf(ERROR_BAD_ARGUMENT, "  IP_RES");
  if (!g.hasSlThick)
    ErrorPrintf(ERROR_BAD_ARGUMENT, "  SL_THICK");
  if (!g.hasSize)
    ErrorPrintf(ERROR_BAD_ARGUMENT, "  SIZE");
  return true;
}

// The last blank-separated word of text.
std::string lastWord(const std::string &text) {
  const size_t end = text.find_last_not_of(" \t\r");
  if (end == std::string::npos)
    return "";
  const size_t start = text.find_last_of(" \t", end);
  // For "ax cor" start is 2 and end is 5, giving substr(3, 3), "cor". With no blank before the
  // word, start is npos and end - start wraps round to end + 1: "cor" alone has end 2 and so
  // length 3.
  return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// Orientation code of a word, -1 for none.
int orientationCode(const std::string &word) {
  // Only the first letters count, so "cor" and "coronal" are equal, but the word must already be
  // in lower case. The code goes on to setDirectionCosine.
  if (word.compare(0, 3, "cor") == 0)
    return 0;
  if (word.compare(0, 3, "sag") == 0)
    return 1;
  if (word.compare(0, 2, "ax") == 0 || word.compare(0, 3, "hor") == 0)
    return 2;
  return -1;
}

// Slice k (from 1) of the pattern split at its last '*'.
struct SliceNames {
  std::string prefix, suffix;
  bool padded = false;

  std::string name(int k, bool pad) const {
    char number[16];
    // Padding gives at least three digits: slice 7 becomes 007, while from slice 100 on both forms
    // give the same name.
    std::snprintf(number, sizeof number, pad ? "%03d" : "%d", k);
    std::string s = prefix + number + suffix;
    if (s.size() > kMaxName) {
      std::fprintf(stderr, "gdfRead: Truncation on line %d\n", __LINE__);
      s.resize(kMaxName);
    }
    return s;
  }
  std::string name(int k) const { return name(k, padded); }
  // Counts from number 1 up to the first gap, so files 1, 2 and 4 give 2. This count is what
  // gdfRead uses as the depth.
  int count(bool pad) const {
    int k = 0;
    while (k < INT_MAX && FileExists(name(k + 1, pad).c_str()))
      k++;
    return k;
  }
};

int64_t fileSize(const std::string &name) {
  struct stat st;
  const int saved = errno;
  const int64_t size = stat(name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  errno = saved;
  return size;
}

// Reads slice s of the volume from its image file; false after a report.
bool readSlice(MRI *mri, const std::string &name, int offset, int s,
               std::vector<unsigned char> *buffer) {
  FILE *fp = std::fopen(name.c_str(), "rb");
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfRead(): error opening file %s", name.c_str());
    return false;
  }
  bool ok = std::fseek(fp, offset, SEEK_SET) == 0;
  const long bytes = static_cast<long>(buffer->size());
  for (int r = 0; ok && r < mri->height; r++) {
    // A short read is a failure. This also catches a later slice file that is too short, since
    // gdfRead measures just the first one.
    ok = std::fread(buffer->data(), 1, buffer->size(), fp) == buffer->size();
    if (!ok)
      break;
    if (mri->type == MRI_INT16)
      byteswapbufshort(buffer->data(), bytes);
    else if (mri->type == MRI_FLOAT)
      byteswapbuffloat(buffer->data(), bytes);
    std::memcpy(mri->rows[s][r], buffer->data(), buffer->size());
  }
  std::fclose(fp);
  if (!ok) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfRead(): error reading from file %s", name.c_str());
  }
  return ok;
}

} // namespace

// Returns a volume the caller owns, or null after a report. With read_volume zero only the header
// is built, yet the image files must still exist, because they are counted and the first is
// measured.
MRI *gdfRead(const char *fname, int read_volume) {
  GdfInfo g;
  if (!readInfo(fname, &g) || reportMissing(fname, g))
    return nullptr;

  // Defaults stand in for a missing keyword; a present but unknown value is an error further down.
  // Complete direction lines take precedence over the orientation, so it then needs no default.
  if (!g.hasOrientation) {
    if (g.allDirections()) {
      std::printf("missing field ORIENTATION in file %s, but you've got {xyz}_{ras}, so never "
                  "mind\n",
                  fname);
    } else {
      std::printf("missing field ORIENTATION in file %s; assuming 'coronal'\n", fname);
      g.orientation = "coronal";
    }
  }
  if (!g.hasDataType) {
    std::printf("missing field DATA_TYPE in file %s; assuming 'short'\n", fname);
    g.dataType = "short";
  }
  if (!g.hasUnits) {
    std::printf("missing field UNITS in file %s; assuming 'mm'\n", fname);
    g.units = "mm";
  }
  g.dataType = lower(g.dataType);
  g.orientation = lower(g.orientation);
  g.units = lower(g.units);

  errno = 0;
  int type;
  if (g.dataType == "short")
    type = MRI_INT16;
  else if (g.dataType == "float")
    type = MRI_FLOAT;
  else if (g.dataType == "unsigned char")
    type = MRI_UCHAR;
  else {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "gdfRead(): unknown data type '%s'", g.dataType.c_str());
    return nullptr;
  }

  const std::string orientationWord = lastWord(g.orientation);
  const int orientation = orientationCode(orientationWord);
  // An unknown orientation is fatal only if it would be used: with all three direction lines
  // setDirectionCosine is not called.
  if (orientation < 0 && !g.allDirections()) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "gdfRead(): can't determine orientation from string '%s'",
                orientationWord.c_str());
    return nullptr;
  }

  float toMm;
  if (g.units == "mm")
    toMm = 1;
  else if (g.units == "cm")
    toMm = 10;
  else if (g.units == "m")
    toMm = 1000;
  else {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "gdfRead(): unknown units '%s'", g.units.c_str());
    return nullptr;
  }

  const size_t star = g.path.rfind('*');
  if (star == std::string::npos) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "gdfRead(): file path %s does not contain '*'\n",
                g.path.c_str());
    return nullptr;
  }
  SliceNames names;
  names.prefix = g.path.substr(0, star);
  names.suffix = g.path.substr(star + 1);
  // Plain numbers are tried first. A set that starts at 001 has no file with a plain 1, so the
  // count is 0 and the padded form gets its turn. If both sets exist, the plain one wins.
  int depth = names.count(false);
  if (depth == 0) {
    names.padded = true;
    depth = names.count(true);
  }
  if (depth == 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfRead(): can't find file %s%d%s or %s\n",
                names.prefix.c_str(), 1, names.suffix.c_str(), names.name(1, true).c_str());
    return nullptr;
  }

  // The sizes are checked against the first image file before anything is
  // allocated.
  const int width = g.size[0], height = g.size[1];
  // Widened before multiplying, as two ints could overflow. A 256 x 256 slice of two-byte voxels
  // needs 131072 bytes.
  const int64_t sliceBytes = int64_t(width) * height * MRIsizeof(type);
  const int64_t firstSize = fileSize(names.name(1));
  if (width < 1 || height < 1 || g.offset < 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfRead(): bad image size %d x %d or offset %d in %s", width,
                height, g.offset, fname);
    return nullptr;
  }
  // fileSize gives -1 when it fails, which is below any sum that gets this far, so a first file
  // that cannot be measured also ends here.
  if (firstSize < int64_t(g.offset) + sliceBytes) {
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "gdfRead(): image file %s is too short for a %d x %d slice at offset %d",
                names.name(1).c_str(), width, height, g.offset);
    return nullptr;
  }

  MriPtr mri(read_volume ? MRIallocSequence(width, height, depth, type, 1)
                         : MRIallocHeader(width, height, depth, type, 1));
  mri->xsize = g.ipRes[0] * toMm;
  mri->ysize = g.ipRes[1] * toMm;
  mri->zsize = g.slThick * toMm;
  MRIcentreExtents(mri.get());
  std::snprintf(mri->fname, sizeof mri->fname, "%s", fname);

  // The file's directions win over ORIENTATION when both are present, and are copied without being
  // scaled to unit length.
  if (g.allDirections()) {
    mri->x_r = g.dir[0][0], mri->x_a = g.dir[0][1], mri->x_s = g.dir[0][2];
    mri->y_r = g.dir[1][0], mri->y_a = g.dir[1][1], mri->y_s = g.dir[1][2];
    mri->z_r = g.dir[2][0], mri->z_a = g.dir[2][1], mri->z_s = g.dir[2][2];
    mri->ras_good_flag = 1;
  } else {
    if (setDirectionCosine(mri.get(), orientation) != 0)
      return nullptr;
    std::printf("warning: gdf volume may be incorrectly oriented\n");
  }
  if (g.hasCentre) {
    mri->c_r = g.centre[0], mri->c_a = g.centre[1], mri->c_s = g.centre[2];
  } else {
    mri->c_r = mri->c_a = mri->c_s = 0;
    std::printf("warning: gdf volume may be incorrectly centered\n");
  }
  if (!read_volume)
    return mri.release();

  std::vector<unsigned char> buffer(static_cast<size_t>(width) * mri->bytes_per_voxel);
  for (int s = 0; s < depth; s++) {
    // Slices count from 0 in memory and from 1 in file names. One bad file gives up the whole
    // volume rather than returning it partly filled.
    if (!readSlice(mri.get(), names.name(s + 1), g.offset, s, &buffer))
      return nullptr;
    exec_progress_callback(s, depth, 0, 1);
  }
  std::printf("NOTICE: not cropping GDF data\n");
  return mri.release();
}

namespace {

// Writes one slice as an image file of the output set; 0 or -5 after a
// report.
int writeSlice(const MRI *mri, const std::string &name, int s, std::vector<unsigned char> *buffer,
               FioOutputSet &out) {
  // The data goes to the name that add returns, not to the final one; the commit in gdfWrite puts
  // it in place.
  const char *tmp = out.add(name);
  FILE *fp = tmp ? std::fopen(tmp, "wb") : nullptr;
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfWrite(): error opening file %s", name.c_str());
    return ERROR_BAD_FILE_DATA;
  }
  const long bytes = static_cast<long>(buffer->size());
  bool ok = true;
  for (int r = 0; ok && r < mri->height; r++) {
    // The row is copied first because the swap works in place; swapping the rows directly would
    // change the caller's volume.
    std::memcpy(buffer->data(), mri->rows[s][r], buffer->size());
    if (mri->type == MRI_INT16)
      byteswapbufshort(buffer->data(), bytes);
    else if (mri->type == MRI_FLOAT)
      byteswapbuffloat(buffer->data(), bytes);
    ok = std::fwrite(buffer->data(), 1, buffer->size(), fp) == buffer->size();
  }
  // The close stands first so that it runs even after a failed write; with ok in front, && would
  // skip it and leave the file open. Its result counts because buffered data may fail only now.
  ok = (fio_CloseWritten(fp) == 0) && ok;
  if (!ok) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfWrite(): error writing to file %s", name.c_str());
    return ERROR_BAD_FILE_DATA;
  }
  return 0;
}

const char *dataTypeLine(int type) {
  // The fallback to short relies on gdfWrite having turned away every type but these three.
  return type == MRI_UCHAR   ? "DATA_TYPE unsigned char\n"
         : type == MRI_FLOAT ? "DATA_TYPE float\n"
                             : "DATA_TYPE short\n";
}

} // namespace

// Returns 0 or an error code. The stem, frame count, type and presence of voxels are all checked
// before the first file is made.
int gdfWrite(MRI *mri, const char *fname) {
  errno = 0;
  if (!mri->gdf_image_stem[0]) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "GDF write attempted without GDF image stem");
    return ERROR_BAD_ARGUMENT;
  }
  if (mri->nframes != 1) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "GDF write attempted with %d frames (supported only for 1 frame)", mri->nframes);
    return ERROR_BAD_ARGUMENT;
  }
  if (mri->type != MRI_UCHAR && mri->type != MRI_FLOAT && mri->type != MRI_INT16) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "gdfWrite(): bad data type (%d) for GDF write (only uchar, float, short supported)",
                mri->type);
    return ERROR_BAD_ARGUMENT;
  }
  if (!mri->rows) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "gdfWrite(): the volume has no voxels to write");
    return ERROR_BAD_ARGUMENT;
  }

  std::printf("writing GDF image files...\n");
  std::vector<unsigned char> buffer(static_cast<size_t>(mri->width) * mri->bytes_per_voxel);
  const std::string stem(mri->gdf_image_stem);
  // The slices and the info file are renamed into place together once all
  // are written: a failed write leaves the files of an earlier write.
  FioOutputSet out;
  for (int s = 0; s < mri->depth; s++) {
    // Numbers are unpadded and start at 1, the form gdfRead tries first. Stem brain gives
    // brain_1.img, which fits the pattern brain_*.img in the info file.
    const int rc = writeSlice(mri, stem + "_" + std::to_string(s + 1) + ".img", s, &buffer, out);
    if (rc != 0)
      return rc;
    exec_progress_callback(s, mri->depth, 0, 1);
  }

  std::printf("writing GDF info file...\n");
  const char *infoTmp = out.add(fname);
  FILE *fp = infoTmp ? std::fopen(infoTmp, "w") : nullptr;
  if (!fp) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfWrite(): error opening file %s", fname);
    return ERROR_BAD_FILE_DATA;
  }
  std::fprintf(fp, "GDF FILE VERSION3\n");
  std::fprintf(fp, "START MAIN HEADER\n");
  std::fprintf(fp, "IMAGE_FILE_PATH %s_*.img\n", mri->gdf_image_stem);
  std::fprintf(fp, "SIZE %d %d\n", mri->width, mri->height);
  // No UNITS line is written, so gdfRead falls back to mm and takes these sizes unscaled.
  std::fprintf(fp, "IP_RES %g %g\n", mri->xsize, mri->ysize);
  std::fprintf(fp, "SL_THICK %g\n", mri->zsize);
  if (mri->ras_good_flag) {
    std::fprintf(fp, "KQ_X_RAS %f %f %f\n", mri->x_r, mri->x_a, mri->x_s);
    std::fprintf(fp, "KQ_Y_RAS %f %f %f\n", mri->y_r, mri->y_a, mri->y_s);
    std::fprintf(fp, "KQ_Z_RAS %f %f %f\n", mri->z_r, mri->z_a, mri->z_s);
    std::fprintf(fp, "KQ_C_RAS %f %f %f\n", mri->c_r, mri->c_a, mri->c_s);
  }
  std::fprintf(fp, "FILE_OFFSET 0\n");
  std::fputs(dataTypeLine(mri->type), fp);
  std::fprintf(fp, "END MAIN HEADER\n");
  if (fio_CloseWritten(fp) != 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "gdfWrite(): error writing to file %s", fname);
    return ERROR_BAD_FILE_DATA;
  }
  return out.commit() == 0 ? 0 : ERROR_BAD_FILE_DATA;
}

// Reports nothing and does not ask for the required fields, as only the path pattern matters here.
// An info file that cannot be opened, or a path without '*', adds nothing to set.
void gdfImageFileSet(const char *fname, FioFileSet *set) {
  // Only a regular file is read: a device or pipe would give its bytes away.
  if (!fname || fio_FileSize(fname) < 0)
    return;
  const int saved = errno;
  GdfInfo g;
  if (FILE *fp = std::fopen(fname, "r")) {
    parseInfo(fp, &g);
    std::fclose(fp);
  }
  errno = saved;
  const size_t star = g.path.rfind('*');
  if (star != std::string::npos)
    set->addNumbered(g.path.substr(0, star), g.path.substr(star + 1));
}
