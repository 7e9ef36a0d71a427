// Bruker ParaVision scan directories.
#include "Bruker.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fio.h"
#include "log.h"
#include "matrix.h"
#include "utils.h"

namespace {

// Longest parameter line kept; the rest of a longer line is dropped.
const size_t kMaxLine = 64 * 1024;

// One line without its end; false at the end of the file.
bool readLine(FILE *fp, std::string *line) {
  // Characters beyond kMaxLine are still consumed up to the newline, so the next call starts on a
  // new line instead of in the middle of this one.
  line->clear();
  int c;
  while ((c = std::fgetc(fp)) != EOF && c != '\n')
    if (line->size() < kMaxLine)
      line->push_back(static_cast<char>(c));
  // An empty line inside the file counts as read, because the loop stopped at its newline, and so
  // does a last line without one. False means the end came with nothing collected.
  return c != EOF || !line->empty();
}

std::string trimmed(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r");
  // Text made of blanks alone has to leave here: with a at npos, the substr below would throw.
  if (a == std::string::npos)
    return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// True for anything stat can reach, a directory included; it does not tell whether the file can be
// opened for reading.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A parameter file, line by line; `what` names it in the message of a file
// that cannot be opened.
class ParameterFile {
public:
  // A failed open is reported here but not thrown, so callers must test ok() before next() or
  // valueLine(), which would otherwise read from a null stream.
  ParameterFile(const char *path, const char *what) : fp_(std::fopen(path, "r")) {
    if (!fp_)
      std::fprintf(stderr, "ERROR: could not open %s %s", what, path);
  }
  bool ok() const { return fp_ != nullptr; }
  // The next parameter line; false at "END" or the end of the file.
  bool next(std::string *name, std::string *value) {
    std::string line;
    // Lines that do not split into a name and a value are passed over, array data included. A
    // caller that wants the line after a parameter must therefore take it with valueLine() before
    // calling next() again.
    while (readLine(fp_.get(), &line))
      if (splitParameterValue(line.c_str(), name, value))
        return *name != "END";
    return false;
  }
  // The line after a parameter line (array values); false at the end.
  bool valueLine(std::string *line) { return readLine(fp_.get(), line); }

private:
  FilePtr fp_;
};

// The first three numbers of text ("%lf %lf %lf"), or two when count is 2,
// the third then being the first.
template <typename T> void takeThree(const std::string &text, int count, T out[3]) {
  double v[3] = {0, 0, 0};
  // sscanf yields -1 for blank text and less than three for a short line; entries of out that were
  // not parsed keep their former values.
  const int got = std::sscanf(text.c_str(), "%lf %lf %lf", &v[0], &v[1], &v[2]);
  for (int k = 0; k < 3 && k < got; k++)
    out[k] = static_cast<T>(v[k]);
  // The declared count decides, not the numbers found: with count 2, "3.2 2.4" gives {3.2, 2.4,
  // 3.2}, and a third number on the line would be overwritten.
  if (count == 2)
    out[2] = out[0];
}

} // namespace

// The five paths are filled in once the directory itself is accepted, so they are set even when 0
// is returned for a missing file; before that point they are untouched. With verbose 0 nothing is
// printed.
int checkBrukerFiles(const char *directory, std::string *method, std::string *acqp,
                     std::string *seq, std::string *d3proc, std::string *reco, int verbose) {
  struct stat st;
  if (stat(directory, &st) != 0) {
    if (verbose)
      std::fprintf(stderr, "ERROR: could not stat %s.\n", directory);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (verbose)
      std::fprintf(stderr, "ERROR: %s is not a directory.\n", directory);
    return 0;
  }
  if (verbose)
    std::printf("INFO: directory %s \n", directory);
  const std::string dir = directory;
  *method = dir + "/method";
  *acqp = dir + "/acqp";
  *seq = dir + "/pdata/1/2dseq";
  *d3proc = dir + "/pdata/1/d3proc";
  *reco = dir + "/pdata/1/reco";
  // The files are tested in this order and the first missing one ends the check. A null format
  // marks a file that is required but not listed in the output.
  const struct {
    const std::string *path;
    const char *format;
  } files[] = {{method, "INFO:    method %s\n"},
               {acqp, "INFO:      acqp %s\n"},
               {seq, "INFO:     2dseq %s \n"},
               {d3proc, "INFO:    d3proc %s \n"},
               {reco, nullptr}};
  for (const auto &f : files) {
    if (!exists(*f.path)) {
      if (verbose)
        std::fprintf(stderr, "ERROR: could not stat %s.\n", f.path->c_str());
      return 0;
    }
    if (verbose && f.format)
      std::printf(f.format, f.path->c_str());
  }
  return 1;
}

// A silent probe: checkBrukerFiles does the work and its paths are discarded. Failed stat calls
// set errno, so the caller's value is put back afterwards.
int is_bruker(const char *path) {
  const int saved = errno;
  std::string a, b, c, d, e;
  const int yes = checkBrukerFiles(path, &a, &b, &c, &d, &e, 0);
  errno = saved;
  return yes;
}

// Splits at the first "=" after "##", so later equals signs stay in the value, and the name keeps
// its "$". The line "##$RECO_size=( 2 )" gives the name "$RECO_size" and a value holding just 2
// between blanks. On a return of 0 neither output is changed.
int splitParameterValue(const char *line, std::string *name, std::string *value) {
  const char *hashes = std::strstr(line, "##");
  if (!hashes)
    return 0;
  const char *eq = std::strchr(hashes + 2, '=');
  if (!eq)
    return 0;
  name->assign(hashes + 2, eq);
  value->assign(eq + 1);
  // Array lengths are written in parentheses; as blanks they are skipped by sscanf, so "%d" can
  // read the number directly.
  for (char &ch : *value)
    if (ch == '(' || ch == ')')
      ch = ' ';
  while (!value->empty() && (value->back() == '\n' || value->back() == '\r'))
    value->pop_back();
  return 1;
}

int readBrukerD3proc(const char *path, int *width, int *height, int *depth, int *type,
                     int *timePoints) {
  ParameterFile f(path, "d3proc");
  if (!f.ok())
    return 0;
  std::string name, value;
  while (f.next(&name, &value)) {
    // Sizes that the file does not mention, or whose text is not a number, keep what the caller
    // put there, so the caller must initialise them.
    int *target = name == "$IM_SIX"   ? width
                  : name == "$IM_SIY" ? height
                  : name == "$IM_SIZ" ? depth
                  : name == "$IM_SIT" ? timePoints
                                      : nullptr;
    if (target) {
      std::sscanf(value.c_str(), "%d", target);
    } else if (name == "$DATTYPE") {
      // The comparisons below are exact, so blanks around the word have to go first. A type other
      // than these two fails the whole read.
      const std::string v = trimmed(value);
      if (v == "ip_short") {
        *type = MRI_INT16;
      } else if (v == "ip_int") {
        *type = MRI_INT;
      } else {
        std::fprintf(stderr,
                     "ERROR: currently only short and int types are supported (Value=%s).\n",
                     v.c_str());
        return 0;
      }
    }
  }
  return 1;
}

// Parameters come in two layouts: the dimension and the flip angle stand on the parameter's own
// line, while the scalars in the table and the gradient matrix stand on the line after it.
// Parameters missing from the file leave their targets unchanged.
int readBrukerAcqp(const char *path, double *tr, double *te, double *ti, double *flip,
                   BrukerTransform *bt) {
  ParameterFile f(path, "acqpFile");
  if (!f.ok())
    return 0;
  const struct {
    const char *name;
    double *target;
  } scalars[] = {{"$ACQ_repetition_time", tr},
                 {"$ACQ_echo_time", te},
                 {"$ACQ_inversion_time", ti},
                 {"$ACQ_read_offset", &bt->read_offset},
                 {"$ACQ_phase1_offset", &bt->phase1_offset},
                 {"$ACQ_slice_offset", &bt->slice_offset}};
  std::string name, value, line;
  while (f.next(&name, &value)) {
    if (name == "OWNER") {
      for (int k = 0; k < 2; k++) {
        if (f.valueLine(&line))
          std::printf("INFO: %s\n", line.c_str());
        else
          std::fprintf(stderr, "warning, no lines read by fgets\n");
      }
    } else if (name == "$ACQ_dim") {
      int dim = 0;
      std::sscanf(value.c_str(), "%d", &dim);
      // A scan that is not 3D is reported and reading goes on; the choice of axes is made later,
      // from the dim that readBrukerReco sets.
      if (dim != 3) {
        std::printf("INFO: acqp tells the dimension is not 3 but %d\n", dim);
        std::printf("INFO: usually the volume has multiple 2d slices\n");
        std::printf("INFO: direction cosine info is meaningless.\n");
      }
    } else if (name == "$ACQ_flip_angle") {
      double degrees = 0;
      // Stored in radians: 90 degrees becomes about 1.5708. Text that is not a number leaves *flip
      // alone.
      if (std::sscanf(value.c_str(), "%lf", &degrees) == 1)
        *flip = degrees * M_PI / 180;
    } else if (name == "$ACQ_grad_matrix") {
      // The nine matrix entries are taken from this single line, in file order;
      // buildVoxToRASTransform relies on that order.
      if (!f.valueLine(&line))
        return 0;
      double *g = bt->grad_matrix;
      std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &g[0], &g[1], &g[2], &g[3],
                  &g[4], &g[5], &g[6], &g[7], &g[8]);
    } else {
      for (const auto &s : scalars) {
        if (name != s.name)
          continue;
        if (!f.valueLine(&line)) {
          // Adding 1 to the name drops its leading "$" from the message.
          std::fprintf(stderr, "ERROR: float value must follow %s", s.name + 1);
          return 0;
        }
        std::sscanf(line.c_str(), "%lf", s.target);
      }
    }
  }
  return 1;
}

// Collects the reconstruction geometry and the word type, then derives voxel size and offset once
// the whole file is read, since the parameters may come in any order. The caller passes a zeroed
// bt, so a missing field of view or size is caught by the final check.
int readBrukerReco(const char *path, BrukerTransform *bt) {
  ParameterFile f(path, "recoFile");
  if (!f.ok())
    return 0;
  std::string name, value, line;
  while (f.next(&name, &value)) {
    if (name == "$RECO_transposition") {
      if (!f.valueLine(&line)) {
        std::fprintf(stderr, "ERROR: value must follow RECO_transposition");
        return 0;
      }
      std::sscanf(line.c_str(), "%d", &bt->transposition);
    } else if (name == "$RECO_fov" || name == "$RECO_size" || name == "$RECO_ft_size") {
      // For these arrays the parameter line holds the number of entries and the next line the
      // entries themselves.
      int count = 0;
      std::sscanf(value.c_str(), "%d", &count);
      const char *what = name == "$RECO_fov" ? "fov" : name == "$RECO_size" ? "size" : "ft_size";
      // The length of the field of view array becomes the dimension of the scan;
      // buildVoxToRASTransform takes its axes from the gradient matrix when this is 3.
      if (name == "$RECO_fov")
        bt->dim = count;
      if (count != 3)
        std::fprintf(stderr, "INFO: %s dimension is %d. The data is not a 3D volume.\n", what,
                     count);
      if (!f.valueLine(&line)) {
        if (name != "$RECO_ft_size")
          std::fprintf(stderr, "ERROR: value must follow RECO_%s", what);
        return 0;
      }
      if (name == "$RECO_fov")
        takeThree(line, count, bt->fov);
      else
        takeThree(line, count, name == "$RECO_size" ? bt->size : bt->ft_size);
    } else if (name == "$RECO_wordtype") {
      const std::string v = trimmed(value);
      // Just the first 13 characters are compared, so text following the word does not matter.
      if (v.compare(0, 13, "_16BIT_SGN_INT", 13) == 0) {
        bt->type = MRI_INT16;
      } else if (v.compare(0, 13, "_32BIT_SGN_INT", 13) == 0) {
        bt->type = MRI_INT;
      } else {
        std::fprintf(stderr, "INFO: unsupported data type %s\n", v.c_str());
        return 0;
      }
    } else if (name == "$RECO_mode") {
      std::printf("INFO: reconstruction mode was %s\n", trimmed(value).c_str());
    } else if (name == "ORIGIN") {
      std::printf("INFO: software by %s\n", trimmed(value).c_str());
    }
  }
  for (int k = 0; k < 3; k++) {
    // Without a field of view and matrix there is no voxel size.
    if (!(bt->fov[k] > 0) || bt->size[k] <= 0) {
      std::fprintf(stderr, "ERROR: %s: RECO_fov and RECO_size must be positive\n", path);
      return 0;
    }
    // With a fov of 2.56 and a size of 128 the voxel size is 25.6 / 128 = 0.2.
    bt->voxel_size[k] = bt->fov[k] * 10 / bt->size[k];
    // Places the middle of the ft_size grid at zero: 128 points of 0.2 start at -0.2 * 127 * 0.5 =
    // -12.7.
    bt->offset[k] = -bt->voxel_size[k] * (bt->ft_size[k] - 1) * 0.5;
  }
  return 1;
}

// Composes the voxel to scanner matrix from bt, then writes its centre, axes and voxel sizes into
// mri. The dimensions of mri must already be set, because the centre is computed from them.
int buildVoxToRASTransform(MRI *mri, const BrukerTransform *bt) {
  const double *v = bt->voxel_size, *o = bt->offset, *g = bt->grad_matrix;
  MatrixPtr P(MatrixIdentity(4, nullptr));
  // A non-zero transposition exchanges the first two voxel axes before any scaling is applied.
  if (bt->transposition != 0)
    stuff_four_by_four(P.get(), 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  MatrixPtr S(MatrixAlloc(4, 4, MATRIX_TYPE_REAL)), F(MatrixAlloc(4, 4, MATRIX_TYPE_REAL)),
      T(MatrixAlloc(4, 4, MATRIX_TYPE_REAL)), R(MatrixAlloc(4, 4, MATRIX_TYPE_REAL));
  // Scales voxel indices by the voxel size and shifts them by the offsets from readBrukerReco.
  stuff_four_by_four(S.get(), v[0], 0, 0, o[0], 0, v[1], 0, o[1], 0, 0, v[2], o[2], 0, 0, 0, 1);
  // Reverses the first two axes and keeps the third.
  stuff_four_by_four(F.get(), -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  stuff_four_by_four(T.get(), 1, 0, 0, bt->read_offset, 0, 1, 0, bt->phase1_offset, 0, 0, 1,
                     bt->slice_offset, 0, 0, 0, 1);
  // The matrix goes in transposed: g[0], g[1], g[2], the first three numbers of the file's line,
  // form the first column.
  stuff_four_by_four(R.get(), g[0], g[3], g[6], 0, g[1], g[4], g[7], 0, g[2], g[5], g[8], 0, 0, 0,
                     0, 1);
  // V = R T F S P
  MatrixPtr sp(MatrixMultiply(S.get(), P.get(), nullptr));
  // Built from the right, so a voxel is permuted first, then scaled, flipped, shifted and finally
  // rotated. These products do not commute; changing their order changes the geometry.
  MatrixPtr fsp(MatrixMultiply(F.get(), sp.get(), nullptr));
  MatrixPtr tfsp(MatrixMultiply(T.get(), fsp.get(), nullptr));
  MatrixPtr V(MatrixMultiply(R.get(), tfsp.get(), nullptr));
  // The centre is V applied to half the dimensions: for 128 x 128 x 20 that is the point (64, 64,
  // 10).
  const double half[3] = {mri->width * 0.5, mri->height * 0.5, mri->depth * 0.5};
  float c[3];
  for (int i = 1; i <= 3; i++)
    c[i - 1] = static_cast<float>(V->rptr[i][1] * half[0] + V->rptr[i][2] * half[1] +
                                  V->rptr[i][3] * half[2] + V->rptr[i][4]);
  mri->c_r = c[0], mri->c_a = c[1], mri->c_s = c[2];
  const bool swapped = bt->transposition != 0;
  // Each column of V still carries its voxel size, and dividing by it leaves the direction. After
  // an axis swap the first column was scaled by v[1] and the second by v[0], hence the exchange
  // here.
  const double colSize[3] = {swapped ? v[1] : v[0], swapped ? v[0] : v[1], v[2]};
  if (bt->dim == 3) {
    float *axes[3][3] = {{&mri->x_r, &mri->x_a, &mri->x_s},
                         {&mri->y_r, &mri->y_a, &mri->y_s},
                         {&mri->z_r, &mri->z_a, &mri->z_s}};
    for (int k = 0; k < 3; k++)
      for (int i = 0; i < 3; i++)
        *axes[k][i] = static_cast<float>(V->rptr[i + 1][k + 1] / colSize[k]);
  } else {
    // Without a 3D scan the gradient matrix is not used for the axes and a fixed orientation is
    // set; the centre above still comes from V.
    mri->x_r = -1, mri->x_a = 0, mri->x_s = 0;
    mri->y_r = 0, mri->y_a = 0, mri->y_s = -1;
    mri->z_r = 0, mri->z_a = 1, mri->z_s = 0;
  }
  const bool exactlyOne = bt->transposition == 1;
  mri->xsize = static_cast<float>(exactlyOne ? v[1] : v[0]);
  mri->ysize = static_cast<float>(exactlyOne ? v[0] : v[1]);
  mri->zsize = static_cast<float>(v[2]);
  mri->ras_good_flag = 1;
  return 0;
}

// Fills an already allocated volume straight from the file, which holds rows within slices one
// after another without a header or gaps. Bytes are stored as they come, with no swapping or
// scaling.
int readBrukerVolume(MRI *mri, const char *path) {
  std::snprintf(mri->fname, sizeof mri->fname, "%s", path);
  if (mri->type > MRI_INT16) {
    std::fprintf(stderr, "INFO: unknown size.  bail out\n");
    return 0;
  }
  FilePtr fp(std::fopen(path, "rb"));
  if (!fp) {
    std::fprintf(stderr, "ERROR: could not open dataFile %s", path);
    return 0;
  }
  const size_t rowBytes = static_cast<size_t>(mri->width) * mri->bytes_per_voxel;
  for (int s = 0; s < mri->depth; s++) {
    for (int r = 0; r < mri->height; r++)
      if (std::fread(mri->rows[s][r], 1, rowBytes, fp.get()) != rowBytes)
        return 0;
    exec_progress_callback(s, mri->depth, 0, 1);
  }
  return 1;
}

MRI *brukerRead(const char *directory, int read_volume) {
  std::string method, acqp, seq, d3proc, reco;
  if (!checkBrukerFiles(directory, &method, &acqp, &seq, &d3proc, &reco, 1))
    return nullptr;
  // Zeroed so that parameters missing from the files have a defined value when they are checked or
  // used.
  BrukerTransform bt{};
  int width = 0, height = 0, depth = 0, type = 0, timePoints = 1;
  double tr = 0, te = 0, ti = 0, flip = 0;
  // The reco file is read first and the acqp file last, both filling bt; the first failure skips
  // the remaining files.
  if (!readBrukerReco(reco.c_str(), &bt) ||
      !readBrukerD3proc(d3proc.c_str(), &width, &height, &depth, &type, &timePoints) ||
      !readBrukerAcqp(acqp.c_str(), &tr, &te, &ti, &flip, &bt))
    return nullptr;
  // Every image of the scan is a slice: $IM_SIZ slices of $IM_SIT images.
  const int64_t slices = int64_t(depth) * (timePoints > 1 ? timePoints : 1);
  // The product was formed in 64 bits, so an oversized one is seen here before it is narrowed to
  // int.
  if (width <= 0 || height <= 0 || depth <= 0 || slices > INT_MAX) {
    std::fprintf(stderr, "ERROR: %s gives an image size of %d x %d x %lld\n", d3proc.c_str(), width,
                 height, static_cast<long long>(slices));
    return nullptr;
  }
  // From here on depth counts images over all time points: 20 slices at 100 time points make 2000.
  depth = static_cast<int>(slices);
  // Each factor is below 2^31, so the byte count fits 64 bits unless all
  // three are huge; the file size decides before anything is allocated.
  const double needed = double(width) * height * depth * MRIsizeof(bt.type);
  const int64_t need =
      needed < 9e18 ? int64_t(width) * height * depth * MRIsizeof(bt.type) : INT64_MAX;
  const int64_t have = fio_FileSize(seq.c_str());
  // Checked for a header-only read as well. 128 x 128 x 2000 voxels of 2 bytes need 65536000
  // bytes; a longer file is accepted and its tail is not read.
  if (have < need) {
    std::fprintf(stderr, "ERROR: %s holds %lld bytes, %d x %d x %d voxels need %lld\n", seq.c_str(),
                 static_cast<long long>(have), width, height, depth, static_cast<long long>(need));
    return nullptr;
  }
  // The smart pointer owns the volume until release(), so a failed pixel read below frees it.
  MriPtr mri(read_volume ? MRIalloc(width, height, depth, bt.type)
                         : MRIallocHeader(width, height, depth, bt.type, 1));
  mri->tr = static_cast<float>(tr);
  mri->te = static_cast<float>(te);
  mri->ti = static_cast<float>(ti);
  mri->flip_angle = flip;
  buildVoxToRASTransform(mri.get(), &bt);
  if (!read_volume) {
    // readBrukerVolume records the file name when pixels are loaded; a header-only read has to do
    // it here.
    std::snprintf(mri->fname, sizeof mri->fname, "%s", seq.c_str());
    return mri.release();
  }
  if (!readBrukerVolume(mri.get(), seq.c_str()))
    return nullptr;
  return mri.release();
}
