/*
 * Reads labels (lists of surface vertices with coordinates and a statistic) from text, allocates
 * and copies them, converts their coordinates and applies them to a surface. LabelRead finds the
 * file and hands the stream to LabelReadFrom, which parses line by line and builds the record only
 * from complete data. The conversions work in place when source and destination are the same,
 * otherwise on a copy made by LabelCompact, and they update coords and space together with the
 * points. Vertex marks are shared state on the surface, which MRISripNotLabel uses as scratch
 * space.
 */
#include "label.h"
#include "transform.h"
#include "talairachex.h"

#include <volume_io.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag.h"
#include "fio.h"
#include "libload.h"
#include "log.h"
#include "matrix.h"
#include "mrisurf_base.h"
#include "utils.h"

namespace {

// Longest label line we read; a longer one is malformed.
constexpr size_t kMaxLine = 1 << 16;

// The returned text belongs to the environment and must not be freed. LabelAlloc calls this for
// the check alone.
const char *subjectsDirOrExit() {
  const char *sd = std::getenv("SUBJECTS_DIR");
  if (!sd)
    ErrorExit(ERROR_BAD_ARGUMENT,
              "%s: no subject's directory specified in environment (SUBJECTS_DIR)", Progname);
  return sd;
}

// Cuts src to room - 1 characters and always ends it with a NUL. The two buffers must not overlap.
void copyText(char *dst, size_t room, const char *src) { std::snprintf(dst, room, "%s", src); }

// One whole physical line without its newline; false at end of file (or
// when the line is longer than kMaxLine: *tooLong then set).
bool readLine(FILE *fp, std::string *line, bool *tooLong) {
  line->clear();
  *tooLong = false;
  int ch;
  bool any = false;
  while ((ch = std::getc(fp)) != EOF) {
    any = true;
    if (ch == '\n')
      return true;
    // A line of exactly 65536 characters still passes; one more before the newline fails.
    if (line->size() >= kMaxLine) {
      *tooLong = true;
      return false;
    }
    line->push_back(static_cast<char>(ch));
  }
  // A last line without a newline still counts as a line; only a read that got no character
  // reports end of file.
  return any;
}

// The free text first line, of which the first 1023 characters count; the
// rest of a longer line is skipped. False at end of file.
bool readFirstLine(FILE *fp, std::string *line) {
  line->clear();
  int ch;
  bool any = false;
  while ((ch = std::getc(fp)) != EOF) {
    any = true;
    if (ch == '\n')
      break;
    // Reading goes on past the limit so that the next read starts on the second line.
    if (line->size() < 1023)
      line->push_back(static_cast<char>(ch));
  }
  return any;
}

// The next meaningful line by the text-format rule: blank lines and lines
// whose first non-blank character is '#' are skipped, a later '#' ends the
// line, leading blanks are dropped.
bool nextDataLine(FILE *fp, std::string *out, bool *tooLong) {
  std::string line;
  while (readLine(fp, &line, tooLong)) {
    size_t p = line.find_first_not_of(" \t\r\n\f\v");
    if (p == std::string::npos || line[p] == '#')
      continue;
    // "12 3 # note" becomes "12 3 ". Trailing blanks stay, so the parsers must accept them.
    const size_t hash = line.find('#', p + 1);
    *out = line.substr(p, hash == std::string::npos ? std::string::npos : hash - p);
    return true;
  }
  return false;
}

bool onlyBlanks(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v')
    ++p;
  return *p == '\0';
}

// A whole decimal integer and nothing but blanks after it.
bool parseInt(const char *text, int *v, const char **end) {
  // strtol reports overflow only through errno, so it has to be cleared first. On success *end
  // points just past the digits and the caller judges what follows; on failure neither output is
  // touched.
  errno = 0;
  char *e = nullptr;
  const long l = std::strtol(text, &e, 10);
  const bool range = errno == ERANGE;
  errno = 0; // no stale system error in the report that may follow
  // Where long has 64 bits, 3000000000 raises no ERANGE, so the int limits are tested as well.
  if (e == text || range || l < INT32_MIN || l > INT32_MAX)
    return false;
  *v = static_cast<int>(l);
  *end = e;
  return true;
}

// Parses as double first, so that nan, infinities and values too large for a float are refused
// before the narrowing. A number too small to represent is accepted as zero or nearly so.
bool parseFloat(const char *text, float *v, const char **end) {
  errno = 0;
  char *e = nullptr;
  const double d = std::strtod(text, &e);
  errno = 0;
  if (e == text || !std::isfinite(d) || std::fabs(d) > 3.4e38)
    return false;
  *v = static_cast<float>(d);
  *end = e;
  return true;
}

// "vno x y z stat": five finite numbers and nothing else.
bool parsePoint(const std::string &line, LABEL_VERTEX *v) {
  const char *p = line.c_str();
  if (!parseInt(p, &v->vno, &p))
    return false;
  // The vertex number must end at a blank: "1.5" is not a vertex.
  if (*p != ' ' && *p != '\t')
    return false;
  float *fields[] = {&v->x, &v->y, &v->z, &v->stat};
  // strtod skips leading blanks, so each field starts where the last one ended. With "3 1 2 3" the
  // fourth float finds no digits and fails; a sixth number is caught by onlyBlanks.
  for (float *f : fields)
    if (!parseFloat(p, f, &p))
      return false;
  return onlyBlanks(p);
}

// Attaches the subject's talairach.xfm to the label. The transform is optional: a missing file is
// passed over silently and an unreadable one is reported, and in both cases the label stays usable
// with null transform pointers.
void loadSubjectTransform(LABEL *area, const char *subject) {
  const std::string path =
      std::string(subjectsDirOrExit()) + "/" + subject + "/mri/transforms/talairach.xfm";
  if (!FileExists(path.c_str()))
    return;
  auto *t = static_cast<VIO_General_transform *>(std::calloc(1, sizeof(VIO_General_transform)));
  if (!t)
    ErrorExit(ERROR_OUT_OF_MEMORY, "%s: could not allocate LABEL struct.", Progname);
  // Keeps the library's lock, if it has one, until this function returns, so the read and the two
  // pointer lookups happen under one hold.
  KQlibHold hold(KQLIB_MINC);
  if (mincReadLinearTransformFile(path.c_str(), t) != ERROR_OK) {
    std::free(t);
    ErrorPrintf(ERROR_NO_SUCH_FILE, "%s: could not load transform file '%s'", Progname,
                path.c_str());
    return;
  }
  // The label now owns t. The two linear pointers lead into it, so freeRecord releases only the
  // transform.
  area->transform = t;
  area->linear_transform = get_linear_transform_ptr(t);
  area->inverse_linear_transform = get_inverse_linear_transform_ptr(t);
}

// The record starts zeroed, which lets freeRecord release it at any stage of filling. Running out
// of memory ends the process, so callers need no null check.
LABEL *newLabelRecord() {
  auto *area = static_cast<LABEL *>(std::calloc(1, sizeof(LABEL)));
  if (!area)
    ErrorExit(ERROR_OUT_OF_MEMORY, "%s: could not allocate LABEL struct.", Progname);
  return area;
}

// The transform's contents go first, under the library's lock, then the block that held them. Null
// members are allowed, but area itself must not be null.
void freeRecord(LABEL *area) {
  if (area->transform) {
    KQlibHold hold(KQLIB_MINC);
    delete_general_transform(area->transform);
    std::free(area->transform);
  }
  std::free(area->label_index);
  std::free(area->points);
  std::free(area);
}

// Applies rows 1-3 of a 4x4 matrix to the first n points.
void transformPoints(LABEL *area, int n, const MATRIX *m) {
  // rptr counts rows and columns from 1; column 4 is the translation.
  float *const *r = m->rptr;
  for (int i = 0; i < n; i++) {
    LABEL_VERTEX &v = area->points[i];
    // The old coordinates are saved first because each output needs all three. Double precision
    // holds until the final cast.
    const double x = v.x, y = v.y, z = v.z;
    v.x = static_cast<float>(r[1][1] * x + r[1][2] * y + r[1][3] * z + r[1][4]);
    v.y = static_cast<float>(r[2][1] * x + r[2][2] * y + r[2][3] * z + r[2][4]);
    v.z = static_cast<float>(r[3][1] * x + r[3][2] * y + r[3][3] * z + r[3][4]);
  }
}

// dst when it is src, else the copy of src made by LabelCompact.
LABEL *target(LABEL *src, LABEL *dst) { return dst == src ? src : LabelCompact(src, dst); }

} // namespace

// Parses one label from an open stream, which stays open and is left just after the last point
// read. Returns a label the caller must free, or null on malformed input. A stream with no first
// line gives null without a message, which is why LabelRead tests for an empty file itself.
LABEL *LabelReadFrom(const char *subject, FILE *fp) {
  if (!fp) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "LabelReadFrom: null stream");
    return nullptr;
  }
  std::string first, line;
  bool tooLong = false;
  if (!readFirstLine(fp, &first))
    return nullptr;
  LABEL *area = newLabelRecord();
  // The 8 skips "vox2ras=" itself, and the rest of the line becomes the space text. Without the
  // key, space stays empty.
  const size_t at = first.find("vox2ras=");
  if (at != std::string::npos)
    copyText(area->space, sizeof area->space, first.c_str() + at + 8);
  // "voxel" counts only in the space text, "scanner" anywhere in the first line. With neither, the
  // points are taken as surface (tkreg) coordinates.
  if (std::strstr(area->space, "voxel"))
    area->coords = LABEL_COORDS_VOXEL;
  else if (first.find("scanner") != std::string::npos)
    area->coords = LABEL_COORDS_SCANNER_RAS;
  else
    area->coords = LABEL_COORDS_TKREG_RAS;

  if (!nextDataLine(fp, &line, &tooLong)) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, tooLong ? "%s: label file line too long" : "%s: empty label",
                Progname);
    freeRecord(area);
    return nullptr;
  }
  int count = 0;
  const char *end = nullptr;
  // The count must stand alone on its line: "12 # points" passes once the remark is cut, "12 13"
  // does not.
  if (!parseInt(line.c_str(), &count, &end) || !onlyBlanks(end)) {
    std::printf("\n%s\n", line.c_str());
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: could not scan # of lines from label file", Progname);
    freeRecord(area);
    return nullptr;
  }
  if (count < 0) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: negative number of points (%d) in label file", Progname,
                count);
    freeRecord(area);
    return nullptr;
  }

  // The points are gathered before anything is sized by the count, so a
  // count the file cannot back allocates nothing.
  std::vector<LABEL_VERTEX> points;
  // A count of 0 skips the loop and gives a valid empty label. Data after the last counted point
  // is not read.
  while (static_cast<int>(points.size()) < count) {
    if (!nextDataLine(fp, &line, &tooLong)) {
      if (tooLong)
        ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: label file line too long", Progname);
      else if (points.empty())
        ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: no data in label file", Progname);
      else
        ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: label file holds %d of its %d points", Progname,
                    static_cast<int>(points.size()), count);
      freeRecord(area);
      return nullptr;
    }
    LABEL_VERTEX v{};
    if (!parsePoint(line, &v)) {
      // The number reported counts points from 1, not lines of the file.
      ErrorPrintf(ERROR_BAD_FILE_DATA, "%s: could not parse %dth line '%s' in label file", Progname,
                  static_cast<int>(points.size()) + 1, line.c_str());
      freeRecord(area);
      return nullptr;
    }
    points.push_back(v);
  }
  // At least one element is allocated, so an empty label has non-null points too and a null can
  // only mean that memory ran out.
  const size_t bytes = sizeof(LABEL_VERTEX) * (points.empty() ? 1 : points.size());
  area->points = static_cast<LABEL_VERTEX *>(std::calloc(1, bytes));
  if (!area->points)
    ErrorExit(ERROR_OUT_OF_MEMORY, "%s: LabelReadFrom could not allocate %zu-sized vector",
              Progname, bytes);
  if (!points.empty())
    std::memcpy(area->points, points.data(), sizeof(LABEL_VERTEX) * count);
  // Capacity equals the count, so there is no spare room for adding points.
  area->n_points = area->max_points = count;

  if (subject) {
    copyText(area->subject_name, sizeof area->subject_name, subject);
    loadSubjectTransform(area, subject);
  }
  return area;
}

// A name with a slash, or one without a subject, is a path that gets ".label" unless it already
// contains it. Other names are cut at ".label" and looked up in the subject's label folder:
// "lh.V1" and "lh.V1.label" lead to the same file.
LABEL *LabelRead(const char *subject, const char *name) {
  if (!name) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "LabelRead: null name");
    return nullptr;
  }
  std::string path;
  if (!subject || std::strchr(name, '/')) {
    path = name;
    if (!std::strstr(name, ".label"))
      path += ".label";
  } else {
    std::string base = name;
    const size_t cut = base.find(".label");
    if (cut != std::string::npos)
      base.resize(cut);
    path = std::string(subjectsDirOrExit()) + "/" + subject + "/label/" + base + ".label";
  }
  // If the derived path cannot be opened, the name exactly as given is tried. When both fail, the
  // derived path stays and is the one reported.
  if (FILE *probe = std::fopen(path.c_str(), "r"))
    std::fclose(probe);
  else if (FILE *given = std::fopen(name, "r")) {
    std::fclose(given);
    path = name;
  }
  errno = 0;
  FILE *fp = std::fopen(path.c_str(), "r");
  if (errno)
    std::perror(nullptr);
  // The system's reason is printed; what perror itself leaves in errno (it
  // can be EINVAL) is no reason of this failure.
  errno = 0;
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "%s: could not open label file %s", Progname, path.c_str());
    return nullptr;
  }
  // A folder opens, and it and an empty file would end the reading without
  // a word; both are named here.
  const int first = std::getc(fp);
  if (first == EOF) {
    const bool folder = fio_IsDirectory(path.c_str());
    std::fclose(fp);
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, folder ? "%s: label file %s is a directory" : "%s: label file %s is empty",
                Progname, path.c_str());
    return nullptr;
  }
  // The character read as a test goes back, so LabelReadFrom sees the whole first line.
  std::ungetc(first, fp);
  LABEL *area = LabelReadFrom(subject, fp);
  std::fclose(fp);
  if (area)
    copyText(area->name, sizeof area->name, path.c_str());
  return area;
}

// Makes an empty label with room for max_points, in surface coordinates. A given subject needs
// SUBJECTS_DIR to be set, or the process ends, and it takes precedence: name is stored only when
// subject is null.
LABEL *LabelAlloc(int max_points, const char *subject, const char *name) {
  LABEL *area = newLabelRecord();
  if (subject) {
    subjectsDirOrExit();
    copyText(area->subject_name, sizeof area->subject_name, subject);
  } else if (name) {
    copyText(area->name, sizeof area->name, name);
  }
  const int64_t n = max_points > 0 ? max_points : 1;
  const int64_t bytes =
      static_cast<int64_t>(max_points) * static_cast<int64_t>(sizeof(LABEL_VERTEX));
  // Zero still gets one element. A negative capacity skips the allocation and ends in the error
  // exit below.
  area->points =
      max_points >= 0 ? static_cast<LABEL_VERTEX *>(std::calloc(n, sizeof(LABEL_VERTEX))) : nullptr;
  if (!area->points)
    ErrorExit(ERROR_OUT_OF_MEMORY, "%s: LabelAlloc(%s) could not allocate %lld-sized vector",
              Progname, name ? name : "", static_cast<long long>(bytes));
  // -1 marks a slot without a vertex; calloc's zero would name the real vertex 0.
  for (int64_t i = 0; i < n; i++)
    area->points[i].vno = -1;
  area->max_points = max_points;
  area->n_points = 0;
  area->coords = LABEL_COORDS_TKREG_RAS;
  copyText(area->space, sizeof area->space, "VwReg");
  return area;
}

int LabelFree(LABEL **plabel) {
  if (!plabel || !*plabel) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "LabelFree: null pointer");
    return ERROR_BAD_ARGUMENT;
  }
  freeRecord(*plabel);
  *plabel = nullptr;
  return ERROR_OK;
}

// Copies every point without dropping any. With a null dst a label of just the right size is
// allocated, which needs SUBJECTS_DIR because a subject name is always passed. A dst that is too
// small is refused unchanged. The transform is not copied.
LABEL *LabelCompact(const LABEL *src, LABEL *dst) {
  if (dst == src)
    return dst;
  if (!dst) {
    dst = LabelAlloc(src->n_points, src->subject_name, src->name);
  } else if (dst->max_points < src->n_points) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "LabelCompact: destination holds %d points, source has %d",
                dst->max_points, src->n_points);
    return nullptr;
  }
  dst->coords = src->coords;
  std::memcpy(dst->space, src->space, sizeof dst->space);
  if (src->label_index) {
    const int64_t n = src->n_points > 0 ? src->n_points : 1;
    // The new index is complete before the old one is freed, and has at least one element so that
    // null means failure.
    int *index = static_cast<int *>(std::calloc(n, sizeof(int)));
    if (!index)
      ErrorExit(ERROR_OUT_OF_MEMORY, "LabelCompact: could not allocate %d long label index array",
                src->n_points);
    std::memcpy(index, src->label_index, sizeof(int) * src->n_points);
    std::free(dst->label_index);
    dst->label_index = index;
  }
  dst->n_points = src->n_points;
  copyText(dst->name, sizeof dst->name, src->name);
  copyText(dst->subject_name, sizeof dst->subject_name, src->subject_name);
  std::memcpy(dst->points, src->points, sizeof(LABEL_VERTEX) * src->n_points);
  return dst;
}

// Takes the points as voxel column, row and slice without testing coords, so the caller must know
// that they are. Gives null when dst is too small.
LABEL *labelVoxelToSurfaceRAS(LABEL *src, MRI *mri, LABEL *dst) {
  LABEL *area = target(src, dst);
  if (!area)
    return nullptr;
  MATRIX *k = MRIxfmCRS2XYZvwreg(mri);
  // Single precision, as the voxel-to-surface-RAS mapping is used elsewhere.
  float *const *r = k->rptr;
  for (int i = 0; i < area->n_points; i++) {
    LABEL_VERTEX &v = area->points[i];
    const float c = v.x, row = v.y, s = v.z;
    v.x = r[1][1] * c + r[1][2] * row + r[1][3] * s + r[1][4];
    v.y = r[2][1] * c + r[2][2] * row + r[2][3] * s + r[2][4];
    v.z = r[3][1] * c + r[3][2] * row + r[3][3] * s + r[3][4];
  }
  MatrixFree(&k);
  area->coords = LABEL_COORDS_TKREG_RAS;
  copyText(area->space, sizeof area->space, "VwReg");
  return area;
}

LABEL *LabelToSurfaceRAS(LABEL *src, MRI *mri, LABEL *dst) {
  // Read before the copy and used for every later choice, so the decision rests on the source's
  // own state.
  const int coords = src->coords;
  LABEL *area = target(src, dst);
  if (coords != LABEL_COORDS_TKREG_RAS && coords != LABEL_COORDS_SCANNER_RAS &&
      coords != LABEL_COORDS_VOXEL)
    ErrorExit(ERROR_NOT_SUPPORTED, "LabelToSurfaceRAS: unsupported coords (was %d)", coords);
  if (!area || coords == LABEL_COORDS_TKREG_RAS)
    return area;
  if (coords == LABEL_COORDS_VOXEL)
    return labelVoxelToSurfaceRAS(area, mri, area);
  // The matrix at hand maps surface to scanner coordinates, so scanner points need its inverse.
  MATRIX *toScanner = RASFromSurfaceRAS_(mri, nullptr);
  MATRIX *m = MatrixInverse(toScanner, nullptr);
  if (m)
    transformPoints(area, area->n_points, m);
  MatrixFree(&toScanner);
  if (m)
    MatrixFree(&m);
  area->coords = LABEL_COORDS_TKREG_RAS;
  copyText(area->space, sizeof area->space, "VwReg");
  return area;
}

LABEL *LabelToScannerRAS(LABEL *src, MRI *mri, LABEL *dst) {
  const int coords = src->coords;
  const int n = src->n_points;
  LABEL *area = target(src, dst);
  if (!area || coords == LABEL_COORDS_SCANNER_RAS)
    return area;
  // Voxel points take two steps, first to surface coordinates in place and then through the same
  // matrix as surface points.
  if (coords == LABEL_COORDS_VOXEL)
    LabelToSurfaceRAS(area, mri, area);
  MATRIX *m = RASFromSurfaceRAS_(mri, nullptr);
  transformPoints(area, n, m);
  MatrixFree(&m);
  std::memset(area->space, 0, sizeof area->space);
  copyText(area->space, sizeof area->space, "scanner");
  area->coords = LABEL_COORDS_SCANNER_RAS;
  return area;
}

// Stops at the first point whose vertex is not on the surface. With 100 vertices, 0 to 99 pass,
// while 100 and the -1 of an unassigned point fail.
int LabelCheckVertices(const LABEL *label, const MRIS *mris, const char *who) {
  for (int i = 0; i < label->n_points; i++) {
    const int vno = label->points[i].vno;
    if (vno < 0 || vno >= mris->nvertices) {
      errno = 0;
      ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: label point %d has vertex %d, surface has %d vertices",
                  who, i, vno, mris->nvertices);
      return ERROR_BAD_ARGUMENT;
    }
  }
  return ERROR_OK;
}

// Ripped vertices keep their old mark, so clearing does not reach them either. The mark is stored
// in 16 bits and must fit.
void MRISsetMarks(MRIS *mris, int mark) {
  for (int v = 0; v < mris->nvertices; v++)
    if (!mris->vertices[v].ripflag)
      mris->vertices[v].marked = static_cast<int16_t>(mark);
}

void MRISclearMarks(MRIS *mris) { MRISsetMarks(mris, 0); }

namespace {

// Sets marked on the label's vertices that exist on the surface.
void markLabelVertices(MRIS *mris, const LABEL *area, int16_t mark) {
  for (int i = 0; i < area->n_points; i++) {
    const int vno = area->points[i].vno;
    // Points without a vertex on this surface are skipped, so labels with unassigned points can be
    // used. A repeated vertex does no harm.
    if (vno >= 0 && vno < mris->nvertices)
      mris->vertices[vno].marked = mark;
  }
}

} // namespace

// Rips every vertex that carries no mark once the label's own are marked. Marks left from earlier
// work also protect their vertices, so they should be cleared before the call. ripflag is only set
// here, never reset.
int MRISripNotLabel(MRIS *mris, const LABEL *area) {
  markLabelVertices(mris, area, 1);
  int ripped = 0, kept = 0;
  for (int v = 0; v < mris->nvertices; v++) {
    if (mris->vertices[v].marked) {
      kept++;
    } else {
      mris->vertices[v].ripflag = 1;
      ripped++;
    }
  }
  // Removes the marks from the label's vertices only; the ripped ones had none.
  markLabelVertices(mris, area, 0);
  std::printf("MRISripNotLabel() ripped %d/%d vertices (%d unripped)\n", ripped, mris->nvertices,
              kept);
  return 0;
}
