// AFNI ".HEAD"/".BRIK" datasets.
#include "afni.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bfileio.h"
#include "fio.h"
#include "log.h"
#include "utils.h"

namespace {

// Longest header line read at a time, and longest dataset name.
const int kLineRoom = 1024;
const size_t kMaxName = 1023;

// Brick type codes of the voxel file.
enum { kByte = 0, kShort = 1, kFloat = 3 };

// compare clamps the range to the length of s, so a string shorter than head simply compares
// unequal. Being a prefix test, it also accepts trailing text after an attribute type.
bool startsWith(const std::string &s, const char *head) {
  return s.compare(0, std::strlen(head), head) == 0;
}

// Drops blanks inside the line as well as at its ends, newline included, so "type  =
// float-attribute" becomes "type=float-attribute" and readAFNIHeader can match fixed prefixes and
// cut at fixed offsets.
std::string withoutSpace(const char *line) {
  std::string s;
  for (const char *p = line; *p; p++)
    if (!std::isspace(static_cast<unsigned char>(*p)))
      s += *p;
  return s;
}

// Gives 0 when either the position or the file size is unknown, so the check in readAFNIHeader
// then refuses any count above 0.
int64_t bytesLeft(FILE *fp, int64_t size) {
  const int64_t at = ftello(fp);
  return at < 0 || size < 0 ? 0 : size - at;
}

// A string value: an apostrophe, then exactly count characters, every '~'
// ending the text; the rest of the line is skipped.
bool readString(FILE *fp, int count, const std::string &name, std::string *value) {
  // The comma expression makes the result false whatever ErrorReport returns; the other helpers
  // here use the same form.
  if (std::fgetc(fp) != '\'')
    return ErrorReport(ERROR_BAD_FILE_DATA,
                       "get_afni_string(): afni header string %s does not start with \"'\"",
                       name.c_str()),
           0;
  // readAFNIHeader has already checked count against the bytes left in the file, which bounds this
  // allocation.
  std::string raw(static_cast<size_t>(count), '\0');
  for (int k = 0; k < count; k++) {
    const int c = std::fgetc(fp);
    if (c == EOF)
      return ErrorReport(ERROR_BAD_FILE_DATA,
                         "get_afni_string(): end of file reached at %d of %d bytes of string %s",
                         k + 1, count, name.c_str()),
             0;
    // The text is later taken up to its first NUL, so with a count of 5 the characters ab~c~ yield
    // "ab".
    raw[k] = c == '~' ? '\0' : static_cast<char>(c);
  }
  // A missing final '~' only warns; the characters read are still kept as the value.
  if (count > 0 && raw[count - 1] != '\0')
    kq::warning() << "string " << name << " does not end with \"~\"";
  // Leaves the file at the start of a line, which the line loop of readAFNIHeader relies on to
  // recognise the next type, name or count.
  for (int c; (c = std::fgetc(fp)) != EOF && c != '\n';) {
  }
  *value = raw.c_str();
  return true;
}

// count numbers from the lines that follow; numbers beyond the count on the
// last line are not kept.
bool readNumbers(FILE *fp, int count, bool integers, const std::string &name,
                 std::vector<double> *values) {
  const char *who = integers ? "get_afni_int()" : "get_afni_float()";
  const char *what = integers ? "ints" : "floats";
  char line[kLineRoom];
  values->clear();
  // A count of 0 reads no line at all and succeeds with an empty list.
  while (static_cast<int>(values->size()) < count) {
    if (!std::fgets(line, sizeof line, fp))
      return ErrorReport(ERROR_BAD_FILE_DATA, "%s: hit EOF while reading %d %s for %s", who, count,
                         what, name.c_str()),
             0;
    // Leading blanks are skipped first so that a line of blanks alone is seen as blank. Both that
    // and a line starting with "type" mean the numbers ran out before count was reached, for
    // example 3 numbers under a count of 5.
    const char *p = line;
    while (std::isspace(static_cast<unsigned char>(*p)))
      p++;
    if (!*p)
      return ErrorReport(ERROR_BAD_FILE_DATA, "%s: hit a blank line while reading %d %s for %s",
                         who, count, what, name.c_str()),
             0;
    if (std::strncmp(p, "type", 4) == 0)
      return ErrorReport(ERROR_BAD_FILE_DATA, "%s: hit a type line while reading %d %s for %s", who,
                         count, what, name.c_str()),
             0;
    // Stops at count even in mid-line, which is what drops surplus numbers.
    while (*p && static_cast<int>(values->size()) < count) {
      char *end = nullptr;
      // strtoll reports overflow only by setting errno, so it has to be cleared before the call
      // for the ERANGE test below to mean anything.
      errno = 0;
      // Integers go through strtoll and floats through strtod; both set end. An integer that
      // passes the int range check is represented exactly by the double it is stored in.
      const long long i = integers ? std::strtoll(p, &end, 10) : 0;
      const double v = integers ? static_cast<double>(i) : std::strtod(p, &end);
      // No characters were consumed, so the token does not start with a number. Without this test,
      // text would be stored as 0.
      if (end == p)
        return ErrorReport(ERROR_BAD_FILE_DATA, "%s: bad value while reading %d %s for %s", who,
                           count, what, name.c_str()),
               0;
      // Every integer is stored as an int.
      if (integers && (errno == ERANGE || i < INT_MIN || i > INT_MAX))
        return ErrorReport(ERROR_BAD_FILE_DATA,
                           "%s: value %.*s beyond the range of int while reading %d %s for %s", who,
                           static_cast<int>(end - p), p, count, what, name.c_str()),
               0;
      // Clears an ERANGE that strtod may have left; float values out of range are kept as strtod
      // returned them.
      errno = 0;
      values->push_back(v);
      p = end;
      // In an integer list "3.7" is read as 3, and this loop passes over ".7" so that it is not
      // parsed as another value.
      while (*p && !std::isspace(static_cast<unsigned char>(*p)))
        p++; // rest of the token
      while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    }
  }
  return true;
}

// Clamps instead of casting directly, because converting a double outside the range of int is
// undefined behaviour. 3e9 becomes INT_MAX and -2.7 becomes -2.
int toInt(double v) {
  // Written as a negated comparison so that NaN, which fails every ordering test, also ends up as
  // INT_MIN.
  if (!(v >= INT_MIN))
    return INT_MIN;
  if (v > INT_MAX)
    return INT_MAX;
  return static_cast<int>(v);
}

// The attributes being gathered and which of the required ones were seen.
struct Gathered {
  // Borrowed from the caller, who also frees what store puts in it.
  AFNI_HEADER *h;
  // One flag for each attribute that requiredSeen demands. DATASET_RANK is not among them: it is
  // recorded in seen_rank of the header and tested by afniRead.
  bool orient = false, types = false, dims = false, delta = false, origin = false, order = false;
};

// Compares by prefix and reports a mismatch. Callers that accept both integer and float attributes
// pass the type itself as kind, which always matches.
bool expectKind(const std::string &name, const std::string &type, const char *kind) {
  if (startsWith(type, kind))
    return true;
  return ErrorReport(ERROR_BAD_ARGUMENT,
                     "read_afni_header(): variable %s listed as %s (expecting %s)", name.c_str(),
                     type.c_str(), kind),
         0;
}

// need is a minimum: extra values pass and the callers that copy a fixed number ignore them.
bool enoughValues(const std::string &name, const std::vector<double> &v, size_t need) {
  if (v.size() >= need)
    return true;
  return ErrorReport(ERROR_BAD_ARGUMENT,
                     "read_afni_header(): not enough variables in %s (need %d, have %d",
                     name.c_str(), static_cast<int>(need), static_cast<int>(v.size())),
         0;
}

// An integer list may come from a float attribute, whose values need not
// be ints: they are clamped as single integer values are.
template <typename T> T listValue(double v) { return static_cast<T>(v); }
template <> int listValue<int>(double v) { return toInt(v); }

// Allocates with calloc because AFclean and store release these lists with std::free. At least one
// element is requested, so an empty list still gives a non-null pointer and null can only mean
// failure. The caller owns the result.
template <typename T> T *newList(const std::vector<double> &v) {
  T *list = static_cast<T *>(std::calloc(v.empty() ? 1 : v.size(), sizeof(T)));
  if (!list)
    ErrorExit(ERROR_OUT_OF_MEMORY, "read_afni_header(): out of memory");
  for (size_t k = 0; k < v.size(); k++)
    list[k] = listValue<T>(v[k]);
  return list;
}

// Stores one attribute by its name; false after a report.
bool store(const std::string &name, const std::string &type, const std::string &text,
           const std::vector<double> &v, Gathered *g) {
  // Names not handled below fall through to the final return and are ignored without a report. An
  // attribute that appears twice replaces the earlier one, which is why each allocated field is
  // freed before it is set.
  AFNI_HEADER *h = g->h;
  const bool numeric = !startsWith(type, "string-attribute");
  if (name == "DATASET_RANK") {
    // For a numeric attribute the type is compared with itself and passes; a string attribute is
    // compared with "integer-attribute" and is refused. The same device is used for SCENE_DATA,
    // BRICK_STATS, BRICK_FLOAT_FACS and BRICK_TYPES.
    if (!expectKind(name, type, numeric ? type.c_str() : "integer-attribute") ||
        !enoughValues(name, v, 2))
      return false;
    h->dataset_rank[0] = toInt(v[0]);
    // This second value is the number of sub-bricks, which afniRead uses as the frame count.
    h->dataset_rank[1] = toInt(v[1]);
    h->seen_rank = 1;
  } else if (name == "DATASET_DIMENSIONS") {
    if (!expectKind(name, type, "integer-attribute") || !enoughValues(name, v, 3))
      return false;
    for (int k = 0; k < 3; k++)
      h->dataset_dimensions[k] = toInt(v[k]);
    g->dims = true;
  } else if (name == "TYPESTRING") {
    if (!expectKind(name, type, "string-attribute"))
      return false;
    // Text too long for the field is cut to fit; it is only printed, unlike the byte order string,
    // which is refused when too long.
    std::snprintf(h->typestring, sizeof h->typestring, "%s", text.c_str());
  } else if (name == "SCENE_DATA") {
    if (!expectKind(name, type, numeric ? type.c_str() : "integer-attribute"))
      return false;
    // Missing values become 0, so a short list is not an error here.
    for (size_t k = 0; k < 3; k++)
      h->scene_data[k] = k < v.size() ? toInt(v[k]) : 0;
  } else if (name == "ORIENT_SPECIFIC") {
    if (!expectKind(name, type, "integer-attribute") || !enoughValues(name, v, 3))
      return false;
    for (int k = 0; k < 3; k++)
      h->orient_specific[k] = toInt(v[k]);
    // setGeometry halves these codes to index arrays of three, so anything outside 0 to 5 would
    // read and write out of bounds.
    for (int k = 0; k < 3; k++)
      if (h->orient_specific[k] < 0 || h->orient_specific[k] > 5)
        return ErrorReport(
                   ERROR_BAD_ARGUMENT,
                   "read_afni_header(): %s variables should be 0 to 5, inclusive (are %d, %d, "
                   "%d here)",
                   name.c_str(), h->orient_specific[0], h->orient_specific[1],
                   h->orient_specific[2]),
               0;
    g->orient = true;
  } else if (name == "ORIGIN" || name == "DELTA") {
    if (!expectKind(name, type, "float-attribute") || !enoughValues(name, v, 3))
      return false;
    // The two attributes have the same form and differ only in the target array and the flag they
    // set.
    float *dst = name == "ORIGIN" ? h->origin : h->delta;
    for (int k = 0; k < 3; k++)
      dst[k] = static_cast<float>(v[k]);
    (name == "ORIGIN" ? g->origin : g->delta) = true;
  } else if (name == "IDCODE_STRING") {
    if (!expectKind(name, type, "string-attribute"))
      return false;
    std::free(h->idcode_string);
    h->idcode_string = strcpyalloc(text.c_str());
  } else if (name == "BYTEORDER_STRING") {
    if (!expectKind(name, type, "string-attribute"))
      return false;
    // Equality is refused too, since the terminating NUL needs one byte of the field.
    if (text.size() >= sizeof h->byteorder_string)
      return ErrorReport(ERROR_BAD_ARGUMENT,
                         "read_afni_header(): unrecognized byte order string %s", text.c_str()),
             0;
    std::snprintf(h->byteorder_string, sizeof h->byteorder_string, "%s", text.c_str());
    g->order = true;
  } else if (name == "BRICK_STATS" || name == "BRICK_FLOAT_FACS") {
    if (!expectKind(name, type, numeric ? type.c_str() : "float-attribute"))
      return false;
    float *list = newList<float>(v);
    if (name == "BRICK_STATS") {
      std::free(h->brick_stats);
      // The list and its length change together; factorOf, scaled and readVoxels trust the length
      // before they index.
      h->brick_stats = list, h->numstats = static_cast<int>(v.size());
    } else {
      std::free(h->brick_float_facs);
      h->brick_float_facs = list, h->numfacs = static_cast<int>(v.size());
    }
  } else if (name == "BRICK_TYPES") {
    if (!expectKind(name, type, numeric ? type.c_str() : "integer-attribute") ||
        !enoughValues(name, v, 1))
      return false;
    // readVoxels applies brick_types[0] to every sub-brick, so the types must all agree: 1 1 1 is
    // accepted, 1 3 is refused. The check for at least one value above makes v[0] valid here.
    for (double t : v)
      if (t != v[0])
        return ErrorReport(ERROR_BAD_ARGUMENT, "multiple data types are not supported"), 0;
    std::free(h->brick_types);
    h->brick_types = newList<int>(v);
    h->numtypes = static_cast<int>(v.size());
    g->types = true;
  }
  return true;
}

// Gives one general report and then one for each missing attribute, so a single run lists
// everything that is absent.
bool requiredSeen(const Gathered &g) {
  if (g.orient && g.types && g.dims && g.delta && g.origin && g.order)
    return true;
  ErrorReport(ERROR_BAD_FILE_DATA, "missing fields in afni header file");
  const struct {
    bool seen;
    const char *text;
  } fields[] = {{g.orient, "  ORIENT_SPECIFIC missing"},  {g.types, "  BRICK_TYPES missing"},
                {g.dims, "  DATASET_DIMENSIONS missing"}, {g.delta, "  DELTA missing"},
                {g.origin, "  ORIGIN missing"},           {g.order, "  BYTEORDER_STRING missing"}};
  for (const auto &f : fields)
    if (!f.seen)
      ErrorReport(ERROR_BAD_FILE_DATA, "%s", f.text);
  return false;
}

// Names more codes than can be loaded, because the header is printed before afniRead refuses
// unsupported types.
const char *brickTypeName(int code) {
  static const char *const names[] = {"byte", "short", "int", "float", "double", "complex", "rgb"};
  return code >= 0 && code <= 6 ? names[code] : "unknown";
}

// Every code other than byte and short counts as 4 bytes, so the answer holds only for types that
// afniRead has accepted.
int bytesOfType(int code) { return code == kByte ? 1 : code == kShort ? 2 : 4; }

// Closes the file on every way out of the scope that holds it. It has no copy protection: a copy
// would close the same file twice.
struct FileCloserAF {
  FILE *fp;
  ~FileCloserAF() {
    if (fp)
      std::fclose(fp);
  }
};

// The RAS axis of each dataset axis and the position of voxel (0, 0, 0).
// AFNI coordinates run along the orientation code's axis with +x left, +y
// posterior and +z superior; ORIGIN and DELTA give each dataset axis's
// coordinate of voxel 0 and its signed step.
bool setGeometry(const AFNI_HEADER &h, MRI *mri) {
  const int *o = h.orient_specific;
  // Halving maps codes 0 and 1 to axis 0, 2 and 3 to axis 1, 4 and 5 to axis 2. The lower bit is
  // not used: the direction along the axis comes from the sign of DELTA.
  const int axis[3] = {o[0] / 2, o[1] / 2, o[2] / 2};
  // Each dataset axis must map to a different RAS axis. Codes 0, 1, 4 give axes 0, 0, 2 and are
  // refused; otherwise one entry of p0 would overwrite another and one would stay 0.
  if (axis[0] == axis[1] || axis[0] == axis[2] || axis[1] == axis[2])
    return ErrorReport(
               ERROR_BAD_ARGUMENT,
               "read_afni_header(): error in orientations %d, %d, %d (direction cosine matrix "
               "has determinant zero)",
               o[0], o[1], o[2]),
           0;
  static const float toRas[3] = {-1, -1, 1};
  float dir[3][3] = {{0}}, p0[3] = {0, 0, 0};
  for (int k = 0; k < 3; k++) {
    // With code 3, a DELTA of -2 and an ORIGIN of 90, the axis is 1, the direction is -1 * -1 = +1
    // and the position is -90: voxel 0 lies 90 posterior and the index runs towards anterior.
    dir[k][axis[k]] = toRas[axis[k]] * (h.delta[k] < 0 ? -1.0f : 1.0f);
    p0[axis[k]] = toRas[axis[k]] * h.origin[k];
  }
  mri->x_r = dir[0][0], mri->x_a = dir[0][1], mri->x_s = dir[0][2];
  mri->y_r = dir[1][0], mri->y_a = dir[1][1], mri->y_s = dir[1][2];
  mri->z_r = dir[2][0], mri->z_a = dir[2][1], mri->z_s = dir[2][2];
  // The sign of the step already went into the direction vectors, so the sizes keep only its
  // magnitude.
  mri->xsize = std::fabs(h.delta[0]);
  mri->ysize = std::fabs(h.delta[1]);
  mri->zsize = std::fabs(h.delta[2]);
  mri->ras_good_flag = 1;
  // Turns the position of voxel 0 into that of the volume centre, for which the directions and
  // voxel sizes above must already be set.
  MRIp0ToCRAS(mri, p0[0], p0[1], p0[2]);
  mri->thick = mri->zsize;
  mri->ps = mri->xsize;
  mri->imnr0 = 1;
  mri->imnr1 = mri->depth;
  MRIcentreExtents(mri);
  mri->fov = std::max(2 * mri->xend, std::max(2 * mri->yend, 2 * mri->zend));
  return true;
}

// The factor of sub-brick f: 1 when it is 0 or missing.
float factorOf(const AFNI_HEADER &h, int f) {
  // The length test comes first because brick_float_facs is null when the header has no
  // BRICK_FLOAT_FACS.
  return f < h.numfacs && h.brick_float_facs[f] != 0 ? h.brick_float_facs[f] : 1.0f;
}

// A float volume when the first factor is not 0, and also when any factor
// other than 0 and 1 would not fit a byte or short volume.
bool scaled(const AFNI_HEADER &h) {
  // Factors {1} and {0, 0.5} give a float volume; {0, 1} and {0, 0} keep the type of the file.
  if (h.numfacs > 0 && h.brick_float_facs[0] != 0)
    return true;
  for (int f = 0; f < h.numfacs; f++)
    if (h.brick_float_facs[f] != 0 && h.brick_float_facs[f] != 1)
      return true;
  return false;
}

// Reads the file strictly in sequence, one row at a time, with columns varying fastest, then rows,
// slices and sub-bricks. It relies on afniRead having checked the type and the file length, and on
// mri being either of the file's type or float.
bool readVoxels(FILE *fp, const AFNI_HEADER &h, bool swap, MRI *mri, const char *fname) {
  const int type = h.brick_types[0];
  const int bpv = bytesOfType(type);
  std::vector<unsigned char> row(static_cast<size_t>(mri->width) * bpv);
  for (int f = 0; f < mri->nframes; f++) {
    const float factor = factorOf(h, f);
    float lo = 0, hi = 0;
    bool first = true;
    for (int s = 0; s < mri->depth; s++) {
      for (int r = 0; r < mri->height; r++) {
        if (std::fread(row.data(), 1, row.size(), fp) != row.size())
          return ErrorReport(ERROR_BAD_FILE_DATA, "afniRead(): error reading from file %s", fname),
                 0;
        // Must come before the minimum and maximum and the conversion, both of which take the
        // values in host order. Single bytes have no order to swap.
        if (swap && bpv > 1)
          ByteSwapBuf(row.data(), static_cast<long>(row.size()), bpv);
        float rmin, rmax;
        if (type == kByte)
          findMinMaxByte(row.data(), mri->width, &rmin, &rmax);
        else if (type == kShort)
          findMinMaxShort(reinterpret_cast<const short *>(row.data()), mri->width, &rmin, &rmax);
        else
          findMinMaxFloat(reinterpret_cast<const float *>(row.data()), mri->width, &rmin, &rmax);
        // The first row sets both limits. Starting from 0 instead would report a minimum of 0 for
        // a sub-brick whose values run from 5 to 9.
        lo = first ? rmin : std::min(lo, rmin);
        hi = first ? rmax : std::max(hi, rmax);
        first = false;
        // The slices of all frames lie one after another: with a depth of 30, slice 4 of frame 2
        // is entry 4 + 2 * 30 = 64. The product is formed in 64 bits so that it cannot overflow
        // int.
        unsigned char *dst = mri->rows[s + int64_t(f) * mri->depth][r];
        // A volume that is not float has the type of the file, and scaled has then found no factor
        // other than 0 and 1, so the bytes are copied without scaling.
        if (mri->type != MRI_FLOAT) {
          std::memcpy(dst, row.data(), row.size());
          continue;
        }
        float *out = reinterpret_cast<float *>(dst);
        for (int c = 0; c < mri->width; c++) {
          float v;
          if (type == kByte) {
            v = row[c];
          } else if (type == kShort) {
            int16_t sv;
            // memcpy takes the value out of the byte buffer without breaking the alignment and
            // aliasing rules of the language.
            std::memcpy(&sv, &row[2 * c], 2);
            v = sv;
          } else {
            std::memcpy(&v, &row[4 * c], 4);
          }
          // Float files pass through here as well, so their factors are applied too.
          out[c] = v * factor;
        }
      }
      exec_progress_callback(s, mri->depth, f, mri->nframes);
    }
    // Each sub-brick has a pair of entries, so frame 1 needs at least 4. The limits were taken
    // from the stored values and are scaled for printing. A difference is only shown and does not
    // fail the read.
    if (h.numstats >= 2 * (f + 1)) {
      std::printf("BRICK_STATS min = %f <--> actual min = %f\n", h.brick_stats[2 * f], lo * factor);
      std::printf("BRICK_STATS max = %f <--> actual max = %f\n", h.brick_stats[2 * f + 1],
                  hi * factor);
    }
  }
  return true;
}

} // namespace

// Makes every pointer null and every count 0, the state that store and AFclean need to start from.
// Calling it on a header that still holds lists would leak them.
void AFinit(AFNI_HEADER *h) { std::memset(h, 0, sizeof *h); }

void AFclean(AFNI_HEADER *h) {
  std::free(h->idcode_string);
  std::free(h->brick_stats);
  std::free(h->brick_types);
  std::free(h->brick_float_facs);
  // Nulling the pointers and zeroing the counts lets the header be cleaned again or refilled,
  // since free ignores null.
  h->idcode_string = nullptr;
  h->brick_stats = h->brick_float_facs = nullptr;
  h->brick_types = nullptr;
  h->numstats = h->numtypes = h->numfacs = 0;
}

// Returns 1 on success and 0 after a report. It takes over fp and closes it on every path, so the
// caller must not use or close it afterwards. The header must have been through AFinit, and after
// a failure it may hold lists that AFclean has to free.
int readAFNIHeader(FILE *fp, AFNI_HEADER *h) {
  FileCloserAF closer{fp};
  std::rewind(fp);
  struct stat st;
  // A size of -1 makes bytesLeft give 0, so without a known file size no attribute with values is
  // accepted.
  const int64_t size = fstat(fileno(fp), &st) == 0 ? int64_t(st.st_size) : -1;
  Gathered g{h};
  // These carry over from line to line: a count line is what triggers reading, and it uses the
  // latest type and name, so both must come before it.
  std::string type, name;
  char line[kLineRoom];
  while (std::fgets(line, sizeof line, fp)) {
    const std::string s = withoutSpace(line);
    if (startsWith(s, "type=")) {
      type = s.substr(5);
    } else if (startsWith(s, "name=")) {
      name = s.substr(5);
    } else if (startsWith(s, "count")) {
      // Offset 6 skips "count=": "count=3" has 7 characters and gives 3. A line with nothing after
      // the sign counts as 0.
      const long long count = s.size() > 6 ? std::strtoll(s.c_str() + 6, nullptr, 10) : 0;
      // Every value takes at least one byte of what is left of the file.
      if (count < 0 || count > bytesLeft(fp, size))
        return ErrorReport(ERROR_BAD_FILE_DATA,
                           "read_afni_header(): count %lld of %s does not fit the "
                           "file",
                           count, name.c_str()),
               0;
      std::string text;
      std::vector<double> values;
      bool ok;
      if (startsWith(type, "string-attribute"))
        ok = readString(fp, static_cast<int>(count), name, &text);
      else if (startsWith(type, "float-attribute"))
        ok = readNumbers(fp, static_cast<int>(count), false, name, &values);
      else if (startsWith(type, "integer-attribute"))
        ok = readNumbers(fp, static_cast<int>(count), true, name, &values);
      else
        return ErrorReport(ERROR_BAD_ARGUMENT, "read_afni_header(): unknown type %s", type.c_str()),
               0;
      // The first attribute that fails ends the whole read; the report has already been made.
      if (!ok || !store(name, type, text, values, &g))
        return 0;
    }
  }
  if (std::ferror(fp))
    ErrorReport(ERROR_BAD_FILE_DATA, "failed reading file");
  return requiredSeen(g) ? 1 : 0;
}

void printAFNIHeader(const AFNI_HEADER *h) {
  std::printf("AFNI Header Information ============================================\n");
  std::printf("DATASET_RANK      : spatial dims %d, sub-bricks %d\n", h->dataset_rank[0],
              h->dataset_rank[1]);
  std::printf("DATASET_DIMENSIONS: (%d, %d, %d)\n", h->dataset_dimensions[0],
              h->dataset_dimensions[1], h->dataset_dimensions[2]);
  std::printf("TYPESTRING        : %s\n", h->typestring);
  std::printf("SCENE_DATA        : view type %d, func type %d, verify %d\n", h->scene_data[0],
              h->scene_data[1], h->scene_data[2]);
  std::printf("ORIGIN            : (%f, %f, %f)\n", h->origin[0], h->origin[1], h->origin[2]);
  std::printf("DELTA             : (%f, %f, %f)\n", h->delta[0], h->delta[1], h->delta[2]);
  std::printf("IDCODE_STRING     : %s\n", h->idcode_string ? h->idcode_string : "(null)");
  std::printf("BYTEORDER_STRING  : %s\n", h->byteorder_string);
  // Steps by pairs and stops before an unpaired last entry.
  for (int k = 0; k + 1 < h->numstats; k += 2)
    std::printf("BRICK_STATS       : min %f\t max %f\n", h->brick_stats[k], h->brick_stats[k + 1]);
  for (int k = 0; k < h->numtypes; k++)
    std::printf("BRICK_TYPES       : %s\n", brickTypeName(h->brick_types[k]));
  for (int k = 0; k < h->numfacs; k++)
    std::printf("BRICK_FLOAT_FACS  : %f\n", h->brick_float_facs[k]);
  std::printf("====================================================================\n");
}

// Takes the path of the .BRIK file and finds the header beside it. Returns a volume that the
// caller owns, or null after a report. With read_volume 0 no voxels are read, but the .BRIK file
// must still exist and have the right length.
MRI *afniRead(const char *fname, int read_volume) {
  const std::string brik = fname ? fname : "";
  const size_t n = brik.size();
  // A null name became an empty string above and is refused here. The length test precedes
  // compare, as n - 5 would wrap for shorter names. Only names ending exactly in .BRIK pass.
  if (brik.find('.') == std::string::npos || n < 5 || brik.compare(n - 5, 5, ".BRIK") != 0 ||
      n > kMaxName) {
    ErrorReport(ERROR_BAD_ARGUMENT, "afniRead(): bad file name %s", brik.c_str());
    return nullptr;
  }
  // For example, a/run+orig.BRIK leads to a/run+orig.HEAD.
  const std::string head = brik.substr(0, n - 5) + ".HEAD";
  FILE *hp = std::fopen(head.c_str(), "r");
  if (!hp) {
    ErrorReport(ERROR_BAD_FILE_DATA, "afniRead(): error opening file %s", head.c_str());
    return nullptr;
  }
  AFNI_HEADER h;
  AFinit(&h);
  // Set up after AFinit and before the header is read, so every return from here on frees the
  // lists, including a failed read that filled only some of them.
  struct Cleaner {
    AFNI_HEADER *h;
    ~Cleaner() { AFclean(h); }
  } cleaner{&h};
  if (!readAFNIHeader(hp, &h))
    return nullptr;
  printAFNIHeader(&h);
  if (h.numtypes != 1)
    std::printf("INFO: number of frames dataset_rank[1] = %d : numtypes = %d \n", h.dataset_rank[1],
                h.numtypes);

  bool swap;
  if (!std::strcmp(h.byteorder_string, "MSB_FIRST"))
    swap = true; // big-endian voxels on this little-endian host
  else if (!std::strcmp(h.byteorder_string, "LSB_FIRST"))
    swap = false;
  else
    return ErrorReport(ERROR_BAD_ARGUMENT, "read_afni_header(): unrecognized byte order string %s",
                       h.byteorder_string),
           nullptr;
  // The entry exists: requiredSeen insists on BRICK_TYPES and store insists on at least one value
  // in it.
  const int type = h.brick_types[0];
  if (type != kByte && type != kShort && type != kFloat)
    return ErrorReport(
               ERROR_BAD_ARGUMENT,
               "afniRead(): unsupported data type %d, Must be 0 (byte), 1(short), or 3(float)",
               type),
           nullptr;
  const int *dims = h.dataset_dimensions;
  // This is where DATASET_RANK becomes mandatory. Together with the dimension check below it makes
  // every factor of the voxel count at least 1, so the divisions further down never divide by 0.
  if (!h.seen_rank || h.dataset_rank[1] < 1)
    return ErrorReport(ERROR_BAD_FILE_DATA, "afniRead(): %s names no sub-bricks (DATASET_RANK)",
                       head.c_str()),
           nullptr;
  if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1)
    return ErrorReport(ERROR_BAD_FILE_DATA, "afniRead(): bad dimensions (%d, %d, %d) in %s",
                       dims[0], dims[1], dims[2], head.c_str()),
           nullptr;
  const int frames = h.dataset_rank[1];

  FILE *bp = std::fopen(fname, "rb");
  if (!bp)
    return ErrorReport(ERROR_BAD_FILE_DATA, "afniRead(): error opening file %s", fname), nullptr;
  FileCloserAF brikCloser{bp};
  struct stat st;
  // If fstat fails the length is 0, which passes the remainder test but then gives 0 bytes per
  // voxel and is refused.
  const long long length = fstat(fileno(bp), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  // The voxel count saturates rather than wrap; a count beyond the file is
  // refused below either way.
  long long voxels = 1;
  // Once saturated, the count stays at LLONG_MAX: a factor of 1 leaves it alone and a larger one
  // overflows again.
  for (const long long n : {dims[0], dims[1], dims[2], frames})
    if (__builtin_mul_overflow(voxels, n, &voxels))
      voxels = LLONG_MAX;
  if (length % voxels != 0)
    return ErrorReport(
               ERROR_BAD_FILE_DATA,
               "afniRead(): BRIK file length (%lld) is not divisible by the number of voxels "
               "(%lld)",
               length, voxels),
           nullptr;
  // For 64 x 64 x 30 voxels and 2 sub-bricks the count is 245760, so a short file must hold
  // exactly 491520 bytes, 2 for each voxel.
  if (length / voxels != bytesOfType(type))
    return ErrorReport(
               ERROR_NOT_SUPPORTED,
               "afniRead(): type info stored in header does not agree with the file size: %d != "
               "%lld/%lld",
               bytesOfType(type), length, voxels),
           nullptr;

  // Scaled data need a float volume whatever the file holds; otherwise the type matches the file,
  // which lets readVoxels copy whole rows.
  const int voxelType = scaled(h)        ? MRI_FLOAT
                        : type == kByte  ? MRI_UCHAR
                        : type == kShort ? MRI_INT16
                                         : MRI_FLOAT;
  MriPtr header(MRIallocHeader(dims[0], dims[1], dims[2], voxelType, frames));
  header->nframes = frames;
  // On failure the smart pointer frees the header volume, and the file and attribute lists are
  // released by their own guards.
  if (!setGeometry(h, header.get()))
    return nullptr;
  if (!read_volume) {
    std::snprintf(header->fname, sizeof header->fname, "%s", fname);
    return header.release();
  }
  // The voxels go into a second volume, which takes its geometry from the header-only one.
  MriPtr mri(MRIallocSequence(dims[0], dims[1], dims[2], voxelType, frames));
  MRIcopyHeader(header.get(), mri.get());
  // A short or failed read discards the partly filled volume instead of returning it.
  if (!readVoxels(bp, h, swap, mri.get(), fname))
    return nullptr;
  std::snprintf(mri->fname, sizeof mri->fname, "%s", fname);
  return mri.release();
}

// Ignores its arguments and touches no file: it reports and returns the error code.
int afniWrite(MRI *, const char *) {
  ErrorReport(ERROR_NOT_SUPPORTED, "AFNI BRIK write unsupported");
  return ERROR_NOT_SUPPORTED;
}

// Reads v[0] unconditionally, so count must be at least 1; readVoxels passes the width, which
// afniRead has checked. The same holds for the short and float versions.
void findMinMaxByte(const unsigned char *v, long count, float *min, float *max) {
  *min = *max = v[0];
  for (long k = 1; k < count; k++) {
    if (v[k] < *min)
      *min = v[k];
    if (v[k] > *max)
      *max = v[k];
  }
}

// Every 16-bit value is exact in a float, so the limits lose nothing in the conversion.
void findMinMaxShort(const short *v, long count, float *min, float *max) {
  *min = *max = v[0];
  for (long k = 1; k < count; k++) {
    if (v[k] < *min)
      *min = v[k];
    if (v[k] > *max)
      *max = v[k];
  }
}

// Comparisons with NaN are false, so a NaN after the first element changes neither limit.
void findMinMaxFloat(const float *v, long count, float *min, float *max) {
  *min = *max = v[0];
  for (long k = 1; k < count; k++) {
    if (v[k] < *min)
      *min = v[k];
    if (v[k] > *max)
      *max = v[k];
  }
}
