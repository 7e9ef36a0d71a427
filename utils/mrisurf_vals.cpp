/*
 * Loads one scalar per vertex from a file into the curv field of a surface that already exists,
 * and returns 0 on success. The general reader turns the given name into a path, picks a format
 * and passes the path to a volume, GIFTI, ASCII or binary reader. The two binary readers can hand
 * a file to each other: a leading magic number selects the newer layout, and its absence sends the
 * file back to the general reader. Volume and binary data are checked against the surface's vertex
 * count before the shared storing loop changes any vertex.
 */
#include "mrisurf_vals.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bfileio.h"
#include "diag.h"
#include "gifti.h"
#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "utils.h"

namespace {

constexpr int kNameSize = 1024;

const char *hemiPrefix(const MRIS *mris) { return mris->hemisphere ? "rh" : "lh"; }

// Formats into out; a name that does not fit is cut, with a note on stderr
// naming the caller and the line of the formatting call.
template <typename... Args>
void formatName(char (&out)[kNameSize], const char *caller, int line, const char *fmt, Args... args) {
  // snprintf returns the length the whole text needs without its terminator, so 1023 still fits
  // and 1024 has already lost a character.
  const int n = std::snprintf(out, kNameSize, fmt, args...);
  if (n >= kNameSize) std::fprintf(stderr, "%s: Truncation on line %d\n", caller, line);
}

// True when the two characters before the name's first '.' say "lh" or "rh".
bool hasHemiPrefix(const char *name) {
  const char *dot = std::strchr(name, '.');
  // The distance test keeps dot[-2] inside the string. Only the first dot counts: "lh.area"
  // passes, while "sub.lh.area" fails because "ub" stands before its first dot.
  if (!dot || dot - name < 2) return false;
  return (dot[-2] == 'l' || dot[-2] == 'r') && dot[-1] == 'h';
}

// A name with a slash is kept as it is; otherwise KQ_POSIX selects the current directory, and
// without it the surface's own directory is used. There "thickness" becomes "lh.thickness" for a
// left hemisphere. Each result holds a slash, so a reader that receives it later does not resolve
// it again.
void resolveName(const MRIS *mris, const char *sname, char (&out)[kNameSize]) {
  if (std::strchr(sname, '/')) {
    formatName(out, "MRISreadCurvatureFile", __LINE__, "%s", sname);
    return;
  }
  if (std::getenv("KQ_POSIX")) {
    formatName(out, "MRISreadCurvatureFile", __LINE__, "./%s", sname);
    return;
  }
  char path[kNameSize];
  FileNamePath(mris->fname, path);
  if (hasHemiPrefix(sname))
    formatName(out, "MRISreadCurvatureFile", __LINE__, "%s/%s", path, sname);
  else
    formatName(out, "MRISreadCurvatureFile", __LINE__, "%s/%s.%s", path, hemiPrefix(mris), sname);
}

bool verboseDetail() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }

// The -1 of a failed fstat is below any required size, so valuesPresent then refuses the file.
long fileSize(FILE *fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The values of a binary file must all be there before any is stored.
bool valuesPresent(FILE *fp, long header, int nvertices, int width, const char *fname) {
  // With 10 vertices, a 6-byte header and 2-byte values, the file needs at least 26 bytes; extra
  // bytes at the end are accepted.
  if (fileSize(fp) >= header + static_cast<long>(nvertices) * width) return true;
  errno = 0;  // a data fault, not a system one
  ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISreadCurvature: %s is truncated", fname);
  return false;
}

// Stores one value per vertex from next() and sets curv_max and curv_min.
template <typename Next>
void storeValues(MRIS *mris, Next next) {
  float lo = 10000, hi = -10000;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const float v = next(vno);
    mris->vertices[vno].curv = v;
    // The first value replaces both starting limits, so data lying wholly above 10000 or below
    // -10000 still gets a true range.
    if (vno == 0) lo = hi = v;
    if (v > hi) hi = v;
    if (v < lo) lo = v;
  }
  mris->curv_max = hi;
  mris->curv_min = lo;
  if (verboseDetail()) printf("done. min=%2.3f max=%2.3f\n", lo, hi);
}

int readVolumeValues(MRIS *mris, const char *given, const char *fname, int format) {
  // Frames count from 0, so frame 1 of a single-frame file is refused below.
  const int frame = MRISgetReadFrame();
  // Reading the header first lets a wrong frame or vertex count be refused without loading the
  // voxels.
  MRI *header = MRIreadHeader(fname, format);
  if (!header) return ERROR_BAD_FILE_DATA;
  if (frame >= header->nframes) {
    printf("ERROR: attempted to read frame %d from %s\n", frame, fname);
    printf("  but this file only has %d frames.\n", header->nframes);
    MRIfree(&header);
    return ERROR_BAD_FILE_DATA;
  }
  // The product is widened before multiplying so that large dimensions do not overflow int.
  const long nvox = static_cast<long>(header->width) * header->height * header->depth;
  if (nvox != mris->nvertices) {
    printf("ERROR: number of vertices in %s does not match surface (%ld,%d)\n", given, nvox,
           mris->nvertices);
    MRIfree(&header);
    return 1;
  }
  MRIfree(&header);
  MRI *mri = MRIread(fname);
  if (!mri) return ERROR_BAD_FILE_DATA;
  // The whole volume may differ from its header only in a broken file.
  if (static_cast<long>(mri->width) * mri->height * mri->depth != mris->nvertices ||
      frame >= mri->nframes) {
    errno = 0;  // a data fault, not a system one
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISreadCurvatureFile: %s changed while it was read", fname);
    MRIfree(&mri);
    return ERROR_BAD_FILE_DATA;
  }
  const int w = mri->width, h = mri->height;
  storeValues(mris, [&](int vno) {
    // Columns run fastest, then rows, then slices: with w = 4 and h = 3, vertex 17 is column 1,
    // row 1, slice 1.
    const int c = vno % w, r = (vno / w) % h, s = vno / (w * h);
    return MRIgetVoxVal(mri, c, r, s, frame);
  });
  MRIfree(&mri);
  return 0;
}

int readOldBinary(MRIS *mris, const char *fname) {
  if (verboseDetail()) printf("reading curvature file...");
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISreadCurvature: could not open %s", fname);
    return ERROR_NO_SUCH_FILE;
  }
  int nvertices = 0, nfaces = 0;
  fread3(&nvertices, fp);
  if (nvertices == CURV_FILE_MAGIC) {
    // The other reader opens the file again by name and starts from its first byte, so this stream
    // is finished with.
    std::fclose(fp);
    return MRISreadNewCurvatureFile(mris, fname);
  }
  // The face count is not used, but reading it moves the stream past the 6-byte header to the
  // first value.
  fread3(&nfaces, fp);
  if (nvertices != mris->nvertices) {
    std::fclose(fp);
    errno = 0;  // a data fault, not a system one
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISreadBinaryCurvature: incompatible vertex number in file %s",
                fname);
    return ERROR_NO_SUCH_FILE;
  }
  if (!valuesPresent(fp, 6, nvertices, 2, fname)) {
    std::fclose(fp);
    return ERROR_BAD_FILE_DATA;
  }
  // Values are stored as hundredths in two bytes: 250 becomes 2.5.
  storeValues(mris, [&](int) {
    int v = 0;
    fread2(&v, fp);
    return static_cast<float>(v) / 100.0f;
  });
  std::fclose(fp);
  return 0;
}

}  // namespace

// Gives 0 when the variable is unset or does not start with a number.
int MRISgetReadFrame() {
  const char *s = std::getenv("MRIS_READVAL_FRAME");
  int frame = 0;
  if (!s || std::sscanf(s, "%d", &frame) != 1) return 0;
  return frame;
}

int MRISreadCurvatureFile(MRIS *mris, const char *sname) {
  char fname[kNameSize];
  resolveName(mris, sname, fname);
  int format = mri_identify(sname);
  if (format == VOLFMT_UNKNOWN) {
    const int type = MRISfileNameType(fname);
    if (type == SURFFMT_ASCII) return mrisReadAsciiCurvatureFile(mris, fname);
    if (type == SURFFMT_GIFTI) format = VOLFMT_GIFTI;
    else return readOldBinary(mris, fname);
  }
  if (format == VOLFMT_GIFTI) {
    // A file holding a surface answers a new one, built from it and not kept here.
    MRIS *read = mrisReadGIFTIfile(fname, mris);
    // The reader may return mris itself, which belongs to the caller and must not be discarded.
    if (read && read != mris) mrisDiscardSurface(read);
    return read ? 0 : ERROR_BAD_FILE_DATA;
  }
  if (format == VOLFMT_VTK) {
    errno = 0;  // a data fault, not a system one
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISreadCurvatureFile(%s): VTK value files are not supported",
                fname);
    return ERROR_BAD_FILE_DATA;
  }
  return readVolumeValues(mris, sname, fname, format);
}

int MRISreadNewCurvatureFile(MRIS *mris, const char *sname) {
  char fname[kNameSize];
  if (std::strchr(sname, '/')) {
    formatName(fname, "MRISreadNewCurvatureFile", __LINE__, "%s", sname);
  } else {
    char path[kNameSize];
    FileNamePath(mris->fname, path);
    // Any dot suppresses the hemisphere prefix here, whereas resolveName looks for "lh" or "rh"
    // before it: "area.mgh" stays unprefixed here but gains a prefix there.
    if (std::strchr(sname, '.'))
      formatName(fname, "MRISreadNewCurvatureFile", __LINE__, "%s/%s", path, sname);
    else
      formatName(fname, "MRISreadNewCurvatureFile", __LINE__, "%s/%s.%s", path, hemiPrefix(mris), sname);
  }
  if (verboseDetail()) printf("reading curvature file...");
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISreadBinaryCurvature: could not open %s", fname);
    return ERROR_NO_SUCH_FILE;
  }
  int magic = 0;
  fread3(&magic, fp);
  if (magic != CURV_FILE_MAGIC) {
    std::fclose(fp);
    // This cannot loop, since the old binary reader comes back here only after seeing the magic
    // number.
    return MRISreadCurvatureFile(mris, fname);
  }
  const int nvertices = freadInt(fp);
  freadInt(fp);  // face count, not needed
  if (nvertices != mris->nvertices) {
    std::fclose(fp);
    errno = 0;  // a data fault, not a system one
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISreadNewCurvature: incompatible vertex number in file %s", fname);
    return ERROR_NO_SUCH_FILE;
  }
  const int vals = freadInt(fp);
  if (vals != 1) {
    std::fclose(fp);
    errno = 0;  // a data fault, not a system one
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISreadNewCurvature(%s): vals/vertex %d unsupported (must be 1) ",
                fname, vals);
    return ERROR_NO_SUCH_FILE;
  }
  // The header is the 3-byte magic and three 4-byte integers, 15 bytes in all, so 10 vertices need
  // 55 bytes.
  if (!valuesPresent(fp, 15, nvertices, 4, fname)) {
    std::fclose(fp);
    return ERROR_BAD_FILE_DATA;
  }
  storeValues(mris, [&](int) { return freadFloat(fp); });
  std::fclose(fp);
  return 0;
}

// Values are stored while lines are read, so a line that fails to scan leaves the earlier vertices
// already changed.
int mrisReadAsciiCurvatureFile(MRIS *mris, const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s could not open file %s.\n", "mrisReadAsciiCurvatureFile", fname);
    return ERROR_BAD_FILE_DATA;
  }
  char line[100];
  for (int vno = 0; vno < mris->nvertices; vno++) {
    VERTEX &v = mris->vertices[vno];
    // A ripped vertex keeps its value and uses up no line; lines are matched to the remaining
    // vertices by order.
    if (v.ripflag) continue;
    const char *cp = fgetl(line, sizeof line, fp);
    if (!cp) break;
    // The index and three coordinates are skipped with starred conversions, which sscanf does not
    // count, so success is 1.
    if (std::sscanf(cp, "%*d %*f %*f %*f %f\n", &v.curv) != 1) {
      errno = 0;  // a data fault, not a system one
      ErrorPrintf(ERROR_BAD_FILE_DATA, "mrisReadAsciiCurvatureFile(%s): could not scan curvature from line '%s'",
                  fname, cp);
      std::fclose(fp);
      return ERROR_BAD_FILE_DATA;
    }
  }
  std::fclose(fp);
  return 0;
}
