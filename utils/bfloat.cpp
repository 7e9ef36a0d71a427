// bshort and bfloat slice volumes: the slice files, their one-line headers,
// the ".bhdr" geometry file and the registration side files.

#include "bfloat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "talairachex.h"
#include "utils.h"

namespace {

// Size of a name buffer including its terminator, so the longest name is 1023 characters. Callers
// of decompose_b_fname() must provide this much room for both the directory and the stem.
constexpr size_t kNameRoom = 1024;

// Extension and voxel bytes of a slice type; false for any other type.
bool sliceType(int type, const char **ext, int *bytes) {
  // For any other type the two outputs are left untouched, so the result has to be tested before
  // they are used.
  if (type == MRI_FLOAT) {
    *ext = "bfloat";
    *bytes = 4;
    return true;
  }
  if (type == MRI_INT16) {
    *ext = "bshort";
    *bytes = 2;
    return true;
  }
  return false;
}

// The name cut to the room of a name buffer, with the warning the cut
// deserves.
std::string roomy(const std::string &name, const char *who, const char *what) {
  // A name of exactly 1024 characters is already cut, because one place belongs to the terminator.
  // The shortened name is still used; the cut is a warning and not a failure.
  if (name.size() < kNameRoom) return name;
  std::fprintf(stderr, "%s: %s truncated\n", who, what);
  return name.substr(0, kNameRoom - 1);
}

std::string sliceName(const std::string &dir, const std::string &stem, int slice,
                      const char *ext) {
  char num[16];
  // Three digits are a minimum width: slice 7 becomes "_007" and slice 1000 becomes "_1000". The
  // buffer has room for any int.
  std::snprintf(num, sizeof num, "%03d", slice);
  return dir + "/" + stem + "_" + num + "." + ext;
}

// fmt must hold exactly one %s, which receives text. Clearing errno keeps a leftover system error
// out of the report, and returning the code lets a writer report and return in one statement.
int reportData(const char *fmt, const std::string &text) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, fmt, text.c_str());
  return ERROR_BAD_FILE_DATA;
}

// What the ".bhdr" and the slice header say.
struct Info {
  // Zero dimensions mark a value not yet found, and the callers refuse them before allocating
  // voxels.
  int width = 0, height = 0, depth = 0, nframes = 0;
  float xsize = 1, ysize = 1, zsize = 1;
  // Direction cosines in right, anterior, superior order. The defaults are the coronal orientation
  // used when there is no ".bhdr": columns run towards the left, rows downwards and slices
  // forwards. rasGood stays false in that case, so the volume does not claim a known geometry.
  float x[3] = {-1, 0, 0}, y[3] = {0, 0, -1}, z[3] = {0, 1, 0}, c[3] = {0, 0, 0};
  float te = 0, tr = 0, ti = 0;
  double flip = 0;
  bool rasGood = false;
};

// Reads the numbers of a slice header; the count read (up to four).
int readSliceHeader(const std::string &name, int v[4], bool *opened) {
  // Elements of v beyond the returned count keep what the caller put there, so callers pass zeros.
  // The line "64 128 10 0" means 64 rows, 128 columns, 10 frames and data stored big-endian.
  // opened separates a missing file from one that holds too few numbers.
  FilePtr fp(std::fopen(name.c_str(), "r"));
  *opened = fp != nullptr;
  if (!fp) {
    errno = 0;
    return 0;
  }
  int n = 0;
  while (n < 4 && std::fscanf(fp.get(), "%d", &v[n]) == 1) n++;
  errno = 0;
  return n;
}

// The value of a ".bhdr" line when it starts with key (after white space).
const char *valueOf(const char *line, const char *key) {
  while (*line == ' ' || *line == '\t') line++;
  // The returned pointer is at the key and not at the value behind it, which is why the scans in
  // parseBhdr() skip one word with %*s first.
  return std::strncmp(line, key, std::strlen(key)) == 0 ? line : nullptr;
}

void parseBhdr(FILE *fp, Info *info) {
  // Fills info from the corner points, the normal and the plain values of the file. Keys may come
  // in any order, since the geometry is worked out only after the last line; a repeated key
  // overwrites the earlier value, and unknown lines are ignored.
  float tl[3] = {0, 0, 0}, trc[3] = {0, 0, 0}, br[3] = {0, 0, 0};
  bool sliceThick = false;
  float thick = 0;
  struct FloatKey {
    const char *key;
    float *dst;
  };
  const FloatKey floats[] = {
      {"top_left_r: ", &tl[0]},     {"top_left_a: ", &tl[1]},     {"top_left_s: ", &tl[2]},
      {"top_right_r: ", &trc[0]},   {"top_right_a: ", &trc[1]},   {"top_right_s: ", &trc[2]},
      {"bottom_right_r: ", &br[0]}, {"bottom_right_a: ", &br[1]}, {"bottom_right_s: ", &br[2]},
      {"normal_r: ", &info->z[0]},  {"normal_a: ", &info->z[1]},  {"normal_s: ", &info->z[2]},
  };
  std::vector<char> buf(1024);
  // Corners absent from the file count as 0; so does an absent normal.
  info->z[0] = info->z[1] = info->z[2] = 0;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), fp)) {
    const char *line = buf.data();
    const char *p;
    if ((p = valueOf(line, "cols: "))) std::sscanf(p, "%*s %d", &info->width);
    else if ((p = valueOf(line, "rows: "))) std::sscanf(p, "%*s %d", &info->height);
    else if ((p = valueOf(line, "nslices: "))) std::sscanf(p, "%*s %d", &info->depth);
    else if ((p = valueOf(line, "n_time_points: "))) std::sscanf(p, "%*s %d", &info->nframes);
    else if ((p = valueOf(line, "slice_thick: "))) sliceThick = std::sscanf(p, "%*s %f", &thick) == 1;
    else if ((p = valueOf(line, "image_te: "))) std::sscanf(p, "%*s %f", &info->te);
    else if ((p = valueOf(line, "image_tr: "))) {
      // The file holds seconds and the volume milliseconds, so 2.5 becomes 2500. The factor is
      // applied only after a successful scan; writeBhdr() divides by the same 1000.
      if (std::sscanf(p, "%*s %f", &info->tr) == 1) info->tr *= 1000;
    } else if ((p = valueOf(line, "image_ti: "))) std::sscanf(p, "%*s %f", &info->ti);
    else if ((p = valueOf(line, "flip_angle"))) std::sscanf(p, "%*s %lf", &info->flip);
    else
      for (const FloatKey &k : floats)
        if ((p = valueOf(line, k.key))) {
          std::sscanf(p, "%*s %g", k.dst);
          break;
        }
  }
  // fgets() returns null both at the end and on an error, so the stream is asked which it was.
  // After an error the values read so far are still used.
  if (std::ferror(fp)) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "read_bhdr(): could not read file");
  }
  // A missing or unreadable thickness keeps the default slice size of 1.
  if (sliceThick) info->zsize = thick;
  if (info->width <= 0 || info->height <= 0) return;  // refused by the caller
  float cstep[3], rstep[3];
  for (int i = 0; i < 3; i++) {
    // The corners lie a full width and height apart, so the step divides by the number of columns
    // or rows and not by one less. With top_left_r 128, top_right_r -128 and 256 columns the step
    // is -1, which gives a voxel size of 1 and a direction of -1.
    cstep[i] = (trc[i] - tl[i]) / info->width;
    rstep[i] = (br[i] - trc[i]) / info->height;
  }
  auto norm = [](const float *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
  info->xsize = norm(cstep);
  // Coinciding or absent corners give a step of length 0. The default direction and size 1 then
  // stand in, which also avoids dividing by zero; the row direction below is handled likewise.
  if (info->xsize == 0) {
    info->x[0] = -1, info->x[1] = 0, info->x[2] = 0;
    info->xsize = 1;
  } else {
    for (int i = 0; i < 3; i++) info->x[i] = cstep[i] / info->xsize;
  }
  info->ysize = norm(rstep);
  if (info->ysize == 0) {
    info->y[0] = 0, info->y[1] = 0, info->y[2] = -1;
    info->ysize = 1;
  } else {
    for (int i = 0; i < 3; i++) info->y[i] = rstep[i] / info->ysize;
  }
  // The centre is the top left corner moved by half the extent along each axis. Continuing the
  // example, 128 + (-1 * 1 * 256 / 2) puts the centre at 0 when the row and slice axes have no
  // part in r. It needs the final sizes and directions, so it comes last.
  for (int i = 0; i < 3; i++)
    info->c[i] = tl[i] + info->x[i] * info->xsize * info->width / 2.0f +
                 info->y[i] * info->ysize * info->height / 2.0f +
                 info->z[i] * info->zsize * info->depth / 2.0f;
  info->rasGood = true;
}

// Geometry from the ".bhdr"; false after reporting.
bool infoFromBhdr(FILE *fp, const std::string &hdr0, Info *info) {
  // The first slice's header has to open even though the geometry comes from the ".bhdr". If it
  // opens but holds fewer than three numbers, that is reported and the n_time_points value stays
  // in force.
  parseBhdr(fp, info);
  int v[4] = {0, 0, 0, 0};
  bool opened = false;
  const int n = readSliceHeader(hdr0, v, &opened);
  if (!opened) {
    reportData("cannot open %s", hdr0);
    return false;
  }
  if (n < 3) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "bvolumeRead(): could not read file");
  } else {
    info->nframes = v[2];  // the slice header's frame count wins
  }
  return true;
}

// Geometry from the slice files alone; false after reporting.
bool infoFromSlices(const std::string &dir, const std::string &stem, const char *ext,
                    const std::string &bhdrName, Info *info) {
  if ((Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL))
    std::fprintf(stderr,
                 "-----------------------------------------------------------------\n"
                 "Could not find the direction cosine information.\n"
                 "Will use the CORONAL orientation.\n"
                 "If not suitable, please provide the information in %s file\n"
                 "-----------------------------------------------------------------\n",
                 bhdrName.c_str());
  const std::string hdr0 = roomy(dir + "/" + stem + "_000.hdr", "get_b_info", "fname");
  // Sizes come from the header of slice 0 and the depth from counting data files. The direction
  // cosines and voxel sizes in info are not touched, so the coronal defaults remain.
  int v[4] = {0, 0, 0, 0};
  bool opened = false;
  const int n = readSliceHeader(hdr0, v, &opened);
  if (!opened) {
    reportData("can't find file %s (last resort);bailing out on read", hdr0);
    return false;
  }
  if (n < 3) {
    // Without rows, columns and frames there is no volume to go on with.
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "get_b_info(): could not read file");
    return false;
  }
  // Slices are counted from 000 up to the first missing file, so a gap ends the volume: with 000
  // to 004 and 006 present the depth is 5.
  int depth = 0;
  while (depth < INT_MAX && FileExists(sliceName(dir, stem, depth, ext).c_str())) depth++;
  if (depth == 0) {
    reportData("can't find file %s; bailing out on read", sliceName(dir, stem, 0, ext));
    return false;
  }
  // The slice header lists rows before columns, hence height comes from the first number and width
  // from the second.
  info->height = v[0];
  info->width = v[1];
  info->nframes = v[2];
  info->depth = depth;
  return true;
}

// Reads the slices into mri; false after reporting.
bool readSlices(MRI *mri, const std::string &dir, const std::string &stem, const char *ext,
                int bytes, bool swap) {
  // The data go straight into the volume's own rows, one row at a time, so no buffer for a whole
  // slice is needed. After a failure the volume is partly filled and the caller must discard it.
  const size_t rowBytes = static_cast<size_t>(mri->width) * bytes;
  for (int s = 0; s < mri->depth; s++) {
    const std::string name = sliceName(dir, stem, s, ext);
    FilePtr fp(std::fopen(name.c_str(), "rb"));
    if (!fp) {
      reportData("bvolumeRead(): error opening file %s", name);
      return false;
    }
    for (int f = 0; f < mri->nframes; f++)
      for (int r = 0; r < mri->height; r++) {
        // A slice file holds all frames of its slice one after another, while the volume stacks
        // whole frames. With depth 10, slice 3 of frame 2 is therefore at index 3 + 2 * 10 = 23.
        // The 64-bit frame number keeps the product from overflowing an int.
        unsigned char *row = mri->rows[s + int64_t(f) * mri->depth][r];
        if (std::fread(row, 1, rowBytes, fp.get()) != rowBytes) {
          reportData("bvolumeRead(): error reading from file %s", name);
          return false;
        }
        if (swap) {
          if (bytes == 2)
            byteswapbufshort(row, static_cast<long>(rowBytes));
          else
            byteswapbuffloat(row, static_cast<long>(rowBytes));
        }
      }
    exec_progress_callback(s, mri->depth, 0, 1);
  }
  return true;
}

// Refuses a shape no slice set can hold before anything is allocated: every
// slice file must exist and hold all frames of the slice.
bool slicesHoldShape(const Info &info, const std::string &dir, const std::string &stem,
                     const char *ext, int bytes) {
  if (info.width <= 0 || info.height <= 0 || info.depth <= 0 || info.nframes <= 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "bvolumeRead(): bad dimensions %d x %d x %d x %d for %s/%s",
                info.width, info.height, info.depth, info.nframes, dir.c_str(), stem.c_str());
    return false;
  }
  // Bytes one slice file must hold: 64 x 64 floats over 100 frames need 1638400. A longer file is
  // accepted and its extra bytes are not read.
  const int64_t need = int64_t(info.width) * info.height * info.nframes * bytes;
  for (int s = 0; s < info.depth; s++) {
    const std::string name = sliceName(dir, stem, s, ext);
    const int64_t size = fio_FileSize(name.c_str());
    if (size < 0) {
      reportData("bvolumeRead(): error opening file %s", name);
      return false;
    }
    if (size < need) {
      reportData("bvolumeRead(): error reading from file %s", name);
      return false;
    }
  }
  return true;
}

MRI *volumeOfInfo(const Info &info, int type, const char *fname) {
  // Builds a volume with a header and no voxels. bvolumeRead() returns it as it is for a
  // header-only request, or uses it as the source of the header for the volume that gets the data.
  MRI *mri = MRIallocHeader(info.width, info.height, info.depth, type, info.nframes);
  mri->xsize = info.xsize;
  mri->ysize = info.ysize;
  mri->zsize = info.zsize;
  mri->x_r = info.x[0], mri->x_a = info.x[1], mri->x_s = info.x[2];
  mri->y_r = info.y[0], mri->y_a = info.y[1], mri->y_s = info.y[2];
  mri->z_r = info.z[0], mri->z_a = info.z[1], mri->z_s = info.z[2];
  mri->c_r = info.c[0], mri->c_a = info.c[1], mri->c_s = info.c[2];
  mri->te = info.te;
  mri->tr = info.tr;
  mri->ti = info.ti;
  mri->flip_angle = info.flip;
  mri->ras_good_flag = info.rasGood ? 1 : 0;
  mri->thick = info.zsize;
  mri->ps = info.xsize;
  std::snprintf(mri->fname, sizeof mri->fname, "%s", fname);
  // Image numbers start at 1, so the last one equals the depth.
  mri->imnr0 = 1;
  mri->imnr1 = info.depth;
  MRIcentreExtents(mri);
  // fov depends on xend and yend, so the extents have to be settled before this line. It takes the
  // larger of the two in-plane extents.
  mri->fov = std::max(2 * mri->xend, 2 * mri->yend);
  return mri;
}

// --- writing ------------------------------------------------------------------------

std::string stemOfName(const std::string &name) {
  // Accepts a slice file name or a stem with a slice number and cuts it back to the stem:
  // "run_004.bfloat" loses 11 characters and "run_004" loses 4, both giving "run". A directory in
  // front is kept.
  std::string stem = name;
  const size_t n = name.size();
  if (n > 11 && name[n - 11] == '_' &&
      (name.compare(n - 7, 7, ".bshort") == 0 || name.compare(n - 7, 7, ".bfloat") == 0))
    stem.resize(n - 11);
  // The positions refer to the uncut name, so the size test makes sure that resize() can only
  // shorten the stem and never pads one that was already cut.
  if (n > 4 && name[n - 4] == '_' && stem.size() > n - 4) stem.resize(n - 4);
  return stem;
}

// Rows (x_r, y_r, z_r, c_r), (x_a ...), (x_s ...), (0, 0, 0, 1).
MATRIX *directionMatrix(const MRI *m) {
  // The caller owns the result. rptr counts from 1, hence the + 1 on both indices below.
  MATRIX *d = MatrixAlloc(4, 4, MATRIX_TYPE_REAL);
  if (!d) return nullptr;
  const float rows[3][4] = {{m->x_r, m->y_r, m->z_r, m->c_r},
                            {m->x_a, m->y_a, m->z_a, m->c_a},
                            {m->x_s, m->y_s, m->z_s, m->c_s}};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) d->rptr[r + 1][c + 1] = rows[r][c];
  d->rptr[4][4] = 1;
  return d;
}

MATRIX *shiftMatrix(const MRI *m) {
  MATRIX *k = MatrixIdentity(4, nullptr);
  if (!k) return nullptr;
  // Half the distance between the first and last voxel centres: a width of 256 gives 127.5. An
  // axis with a single voxel gives 0.
  k->rptr[1][4] = (m->width - 1) / 2.0f;
  k->rptr[2][4] = (m->height - 1) / 2.0f;
  k->rptr[3][4] = (m->depth - 1) / 2.0f;
  return k;
}

bool warnOverwrite(const std::string &name) {
  // This only warns. The result is true whether or not the file exists, so it cannot be used to
  // stop a write.
  if (FileExists(name.c_str())) std::fprintf(stderr, "warning: overwriting file %s\n", name.c_str());
  return true;
}

// Outcome of the registration stage. GiveUp means no side file was started and the ".bhdr" is
// written instead; Failed means a file could not be written, which ends the whole write.
enum class Reg { Written, GiveUp, Failed };

// The registration matrix of the written volume to the subject's volume;
// null after the reports of the stage that gave up.
MATRIX *registration(const MRI *mri, MRI *subject) {
  // Three matrices for each volume: direction (d), shift to the centre (k) and the voxel transform
  // from MRIxfmCRS2XYZvwreg() (t), with s for the subject and v for the written volume. The smart
  // pointers free all of them on each early return.
  MatrixPtr ds(directionMatrix(subject)), dv(directionMatrix(mri));
  MatrixPtr ks(shiftMatrix(subject)), kv(shiftMatrix(mri));
  MatrixPtr ts(MRIxfmCRS2XYZvwreg(subject)), tv(MRIxfmCRS2XYZvwreg(mri));
  bool allocated = true;
  // The loop goes on after a failure so that each missing matrix is reported before the function
  // gives up; the determinant and inversion checks below work in the same way.
  for (const MatrixPtr *m : {&ds, &dv, &ks, &kv, &ts, &tv})
    if (!*m) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "bvolumeWrite(): error creating matrix");
      allocated = false;
    }
  if (!allocated) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "bvolumeWrite(): error creating one or more matrices; "
                                    "aborting register.dat write and writing bhdr instead");
    return nullptr;
  }
  bool zero = false;
  // The subject's matrices come first because the index decides the message: 0 to 2 blame the
  // structural volume and 3 to 5 the functional one.
  const MatrixPtr *order[] = {&ds, &ks, &ts, &dv, &kv, &tv};
  for (int i = 0; i < 6; i++)
    if (MatrixDeterminant(order[i]->get()) == 0) {
      ErrorPrintf(ERROR_BAD_ARGUMENT,
                  i < 3 ? "bvolumeWrite(): bad determinant in matrix (check structural volume)"
                        : "bvolumeWrite(): bad determinant in matrix (check functional volume)");
      zero = true;
    }
  const char *zeroMsg = "bvolumeWrite(): one or more zero determinants; aborting register.dat "
                        "write and writing bhdr instead";
  if (zero) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s", zeroMsg);
    return nullptr;
  }
  MatrixPtr dvi(MatrixInverse(dv.get(), nullptr)), kvi(MatrixInverse(kv.get(), nullptr)),
      tsi(MatrixInverse(ts.get(), nullptr));
  bool inverted = true;
  for (const MatrixPtr *m : {&dvi, &kvi, &tsi})
    if (!*m) {
      ErrorPrintf(ERROR_BAD_ARGUMENT, "bvolumeWrite(): error inverting matrix");
      inverted = false;
    }
  if (!inverted) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "%s", zeroMsg);
    return nullptr;
  }
  // The product is built from the right, each factor being multiplied on the left of what is
  // there. The result is tv * inverse(kv) * inverse(dv) * ds * ks * inverse(ts), so changing the
  // order of the list changes the registration.
  MatrixPtr r(MatrixMultiply(ks.get(), tsi.get(), nullptr));
  for (const MatrixPtr *left : {&ds, &dvi, &kvi, &tv}) {
    if (!r) break;
    // The null argument asks for a new matrix, and reset() frees the old product only after the
    // new one has been computed from it.
    r.reset(MatrixMultiply(left->get(), r.get(), nullptr));
  }
  if (!r) {
    ErrorPrintf(ERROR_BAD_ARGUMENT, "bvolumeWrite(): error during matrix multiplications; "
                                    "aborting register.dat write and writing bhdr instead");
    return nullptr;
  }
  // Ownership passes to the caller; the other matrices are freed here.
  return r.release();
}

// The subject's T1 (else orig) header; null after the message when neither
// reads or the subject directory is not there.
MRI *subjectVolume(const MRI *mri) {
  const char *sd = std::getenv("SUBJECTS_DIR");
  if (!sd) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "bvolumeWrite(): environment variable SUBJECTS_DIR unset");
    return nullptr;
  }
  const std::string dir = roomy(std::string(sd) + "/" + mri->subject_name, "bvolumeWrite",
                                "subject_volume_dir");
  struct stat st;
  // Testing the directory first gives a message about the subject itself, and not merely about
  // volumes that cannot be read.
  if (stat(dir.c_str(), &st) != 0) {
    errno = 0;
    std::fprintf(stderr, "can't stat %s; writing to bhdr instead\n", dir.c_str());
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s is not a directory; writing to bhdr instead\n", dir.c_str());
    return nullptr;
  }
  MRI *subject = MRIreadInfo((dir + "/mri/T1").c_str());
  if (!subject) subject = MRIreadInfo((dir + "/mri/orig").c_str());
  if (!subject) {
    std::fprintf(stderr,
                 "can't read the subject's orig or T1 volumes; writing to bhdr instead\n");
    return nullptr;
  }
  // Without known direction cosines registration() would work with an undefined orientation, so
  // one is filled in before the header is used.
  if (!subject->ras_good_flag) setDirectionCosine(subject, 0);
  return subject;
}

// A new text file of the output set, opened under its temporary name.
FilePtr openInSet(FioOutputSet &out, const std::string &name, const char *mode) {
  // A null result covers both a name the set refused and a file that could not be opened. The
  // final name does not appear until the set is committed.
  const char *tmp = out.add(name);
  return FilePtr(tmp ? std::fopen(tmp, mode) : nullptr);
}

// analyse.dat and register.dat beside the slices.
Reg writeRegistration(const MRI *mri, const std::string &stem, const std::string &prefix,
                      FioOutputSet &out) {
  // The subject header and the matrix are obtained before any file is added to the set. Giving up
  // therefore leaves nothing behind, and the ".bhdr" can be written in its place.
  MriPtr subject(subjectVolume(mri));
  if (!subject) return Reg::GiveUp;
  MatrixPtr r(registration(mri, subject.get()));
  if (!r) return Reg::GiveUp;
  const std::string analyse = roomy(prefix + "analyse.dat", "bvolumeWrite", "analyse_fname");
  const std::string reg = roomy(prefix + "register.dat", "bvolumeWrite", "register_fname");
  warnOverwrite(analyse);
  FilePtr fp = openInSet(out, analyse, "w");
  if (!fp) {
    reportData("bvolumeWrite(): couldn't open file %s for writing", analyse);
    return Reg::Failed;
  }
  std::fprintf(fp.get(), "%s\n", mri->path_to_t1[0] ? mri->path_to_t1 : ".");
  std::fprintf(fp.get(), "%s_%%03d.bshort\n", stem.c_str());
  std::fprintf(fp.get(), "%d %d\n", mri->depth, mri->nframes);
  std::fprintf(fp.get(), "%d %d\n", mri->width, mri->height);
  // Output is buffered, so an error in the prints above may not show until the file is closed.
  // release() hands the stream over so that FilePtr does not close it a second time.
  if (fio_CloseWritten(fp.release()) != 0) {
    reportData("bvolumeWrite(): error writing to file %s", analyse);
    return Reg::Failed;
  }
  warnOverwrite(reg);
  fp = openInSet(out, reg, "w");
  if (!fp) {
    reportData("bvolumeWrite(): couldn't open file %s for writing", reg);
    return Reg::Failed;
  }
  std::fprintf(fp.get(), "%s\n%g\n%g\n%g\n", mri->subject_name, mri->xsize, mri->zsize, 1.0);
  // Matrix rows and columns count from 1; one row goes on each line.
  for (int i = 1; i <= 4; i++)
    std::fprintf(fp.get(), "%g %g %g %g\n", r->rptr[i][1], r->rptr[i][2], r->rptr[i][3],
                 r->rptr[i][4]);
  if (fio_CloseWritten(fp.release()) != 0) {
    reportData("bvolumeWrite(): error writing to file %s", reg);
    return Reg::Failed;
  }
  return Reg::Written;
}

int writeBhdr(const MRI *mri, const std::string &stem, FioOutputSet &out) {
  const std::string name = roomy(stem + ".bhdr", "bvolumeWrite", "bhdr_name");
  MatrixPtr m(MRIxfmCRS2XYZ(mri, 0));
  // Coordinate i (1 to 3) of a point in slice 0 at column c and row r. The third matrix column is
  // left out because the slice number it would multiply is 0.
  auto at = [&m](double c, double r, int i) {
    return m->rptr[i][1] * c + m->rptr[i][2] * r + m->rptr[i][4];
  };
  // Corners are taken at the full width and height, not at the last voxel, because parseBhdr()
  // divides the corner distances by the same counts. Using w - 1 here would make voxels shrink
  // each time a volume is written and read back.
  const double w = mri->width, h = mri->height;
  // The normal is written with length 1. A zero slice direction is written as zeros, as dividing
  // by its length would put NaN in the file.
  const double len = std::sqrt(double(mri->z_r) * mri->z_r + double(mri->z_a) * mri->z_a +
                               double(mri->z_s) * mri->z_s);
  const double n[3] = {len > 0 ? mri->z_r / len : 0, len > 0 ? mri->z_a / len : 0,
                       len > 0 ? mri->z_s / len : 0};
  FilePtr fp = openInSet(out, name, "w");
  if (!fp) return reportData("bvolumeWrite(): can't open file %s", name);
  FILE *f = fp.get();
  // The padding in front of the names is for alignment only, since valueOf() skips it. The names,
  // the colon and the space after it must match the keys in parseBhdr().
  std::fprintf(f, "          cols: %d\n", mri->width);
  std::fprintf(f, "          rows: %d\n", mri->height);
  std::fprintf(f, "       nslices: %d\n", mri->depth);
  std::fprintf(f, " n_time_points: %d\n", mri->nframes);
  std::fprintf(f, "   slice_thick: %f\n", mri->zsize);
  const char *axes = "ras";
  for (int i = 0; i < 3; i++) std::fprintf(f, "    top_left_%c: %f\n", axes[i], at(0, 0, i + 1));
  for (int i = 0; i < 3; i++) std::fprintf(f, "   top_right_%c: %f\n", axes[i], at(w, 0, i + 1));
  for (int i = 0; i < 3; i++) std::fprintf(f, "bottom_right_%c: %f\n", axes[i], at(w, h, i + 1));
  for (int i = 0; i < 3; i++) std::fprintf(f, "      normal_%c: %f\n", axes[i], n[i]);
  std::fprintf(f, "      image_te: %f\n", mri->te);
  std::fprintf(f, "      image_tr: %f\n", mri->tr / 1000.0);
  std::fprintf(f, "      image_ti: %f\n", mri->ti);
  std::fprintf(f, "    flip_angle: %f\n", mri->flip_angle);
  if (fio_CloseWritten(fp.release()) != 0) return reportData("bvolumeWrite(): can't write file %s", name);
  return 0;
}

// The name of a slice's file with the given extension ("hdr" for its header).
std::string sliceFileName(const std::string &stem, int slice, const char *ext) {
  char num[16];
  // The number gets at least three digits, as in sliceName(), so that the reader finds the files:
  // stem "run", slice 12 and "bshort" give "run_012.bshort".
  std::snprintf(num, sizeof num, "_%03d.", slice);
  return roomy(stem + num + ext, "bvolumeWrite", "fname");
}

// Slices of an earlier, deeper set of the stem, beyond the depth just
// written, would be read back with it (the reader counts the slices when
// there is no .bhdr): their data files of this type and their headers go.
// errno is kept.
void removeDeeperSlices(const std::string &stem, const char *ext, int depth) {
  const int e = errno;
  struct stat st;
  // The scan ends at the first number without a regular data file. If 20 slices are replaced by
  // 12, numbers 012 to 019 are removed and 020 stops the loop.
  for (int s = depth; s < INT_MAX; s++) {
    const std::string data = sliceFileName(stem, s, ext);
    // lstat() does not follow links, so a symbolic link ends the scan and neither it nor its
    // target is deleted.
    if (lstat(data.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
    unlink(data.c_str());
    const std::string hdr = sliceFileName(stem, s, "hdr");
    if (lstat(hdr.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(hdr.c_str());
  }
  errno = e;
}

// Writes every slice of mri (already of the slice type); 0 or -5.
int writeSlices(MRI *mri, const std::string &stem, const char *ext, int bytes, int flag,
                FioOutputSet &out) {
  // Each row is copied before its bytes are reversed, since mri may be the caller's own volume and
  // must keep its host byte order.
  std::vector<unsigned char> buf(static_cast<size_t>(mri->width) * bytes);
  for (int s = 0; s < mri->depth; s++) {
    const std::string hdrName = sliceFileName(stem, s, "hdr");
    FilePtr fp = openInSet(out, hdrName, "w");
    if (!fp) return reportData("bvolumeWrite(): can't open file %s", hdrName);
    // Rows come before columns, the order in which infoFromSlices() takes them. The fourth number
    // tells the reader whether to reverse the bytes.
    std::fprintf(fp.get(), "%d %d %d %d\n", mri->height, mri->width, mri->nframes, flag);
    if (fio_CloseWritten(fp.release()) != 0)
      return reportData("bvolumeWrite(): can't write file %s", hdrName);
    const std::string name = sliceFileName(stem, s, ext);
    fp = openInSet(out, name, "wb");
    if (!fp) return reportData("bvolumeWrite(): can't open file %s", name);
    // All frames of a slice go into its one file, frame by frame, which is the order readSlices()
    // expects.
    for (int f = 0; f < mri->nframes; f++)
      for (int r = 0; r < mri->height; r++) {
        std::memcpy(buf.data(), mri->rows[s + int64_t(f) * mri->depth][r], buf.size());
        // Flag 0 means big-endian data, so the rows are reversed; with flag 1 they go out in host
        // order.
        if (flag == 0) {
          if (bytes == 2)
            byteswapbufshort(buf.data(), static_cast<long>(buf.size()));
          else
            byteswapbuffloat(buf.data(), static_cast<long>(buf.size()));
        }
        if (std::fwrite(buf.data(), 1, buf.size(), fp.get()) != buf.size())
          return reportData("bvolumeWrite(): can't write file %s", name);
      }
    if (fio_CloseWritten(fp.release()) != 0)
      return reportData("bvolumeWrite(): can't write file %s", name);
    exec_progress_callback(s, mri->depth, 0, 1);
  }
  return 0;
}

}  // namespace

int decompose_b_fname(const char *fname, char *dir, char *stem) {
  const std::string name = fname ? fname : "";
  // A null name is treated as an empty one and refused below. The length limit means that neither
  // part can be cut when it is copied into the caller's buffers at the end.
  if (name.size() >= kNameRoom) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "decompose_b_fname(): name too long \"%.64s...\"",
                name.c_str());
    return ERROR_BAD_ARGUMENT;
  }
  // "/data/run_004.bfloat" gives the directory "/data" and the stem "run". A name without a slash
  // gets the directory ".".
  const size_t slash = name.rfind('/');
  std::string d, part;
  if (slash != std::string::npos) {
    d = name.substr(0, slash);
    part = name.substr(slash + 1);
  } else {
    d = ".";
    part = name;
  }
  if (part.empty()) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "decompose_b_fname(): bad bshort/bfloat file specifier \"%s\"",
                name.c_str());
    return ERROR_BAD_ARGUMENT;
  }
  const size_t dot = part.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = part.substr(dot);
    // Only these two extensions are removed; any other dot is part of the stem, so "run.v2" stays
    // whole.
    if (ext == ".bshort" || ext == ".bfloat") part.resize(dot);
  }
  const size_t us = part.rfind('_');
  // Cuts a trailing underscore or an underscore followed by exactly three characters: "run_" and
  // "run_004" both become "run", while "run_12" is kept.
  if (us != std::string::npos && (us + 1 == part.size() || us + 4 == part.size()))
    part.resize(us);
  // The outputs are written only on success; after an error the caller's buffers hold what they
  // held before.
  std::snprintf(dir, kNameRoom, "%s", d.c_str());
  std::snprintf(stem, kNameRoom, "%s", part.c_str());
  return 0;
}

MRI *bvolumeRead(const char *fname, int read_volume, int type) {
  const char *ext = nullptr;
  int bytes = 0;
  if (!sliceType(type, &ext, &bytes)) {
    std::fprintf(stderr, "ERROR: bvolumeRead: type (%d) is not short or float\n", type);
    return nullptr;
  }
  char dirBuf[kNameRoom], stemBuf[kNameRoom];
  if (decompose_b_fname(fname, dirBuf, stemBuf) != 0) return nullptr;
  const std::string dir = dirBuf[0] ? dirBuf : ".", stem = stemBuf;

  Info info;
  const std::string bhdrName = roomy(dir + "/" + stem + ".bhdr", "get_b_info", "bhdr_name");
  const std::string hdr0 = roomy(dir + "/" + stem + "_000.hdr", "get_b_info", "fname");
  FilePtr bhdr(std::fopen(bhdrName.c_str(), "r"));
  // A missing ".bhdr" is a normal case, so the error left by the failed open is cleared before the
  // other source of geometry is tried.
  errno = 0;
  const bool ok = bhdr ? infoFromBhdr(bhdr.get(), hdr0, &info)
                       : infoFromSlices(dir, stem, ext, bhdrName, &info);
  bhdr.reset();
  if (!ok) return nullptr;
  // Both sources can leave a zero or negative size, for instance when the ".bhdr" has no cols
  // line, so this check guards the header-only result as well.
  if (info.width <= 0 || info.height <= 0 || info.depth <= 0 || info.nframes <= 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "bvolumeRead(): bad dimensions %d x %d x %d x %d for %s",
                info.width, info.height, info.depth, info.nframes, fname);
    return nullptr;
  }
  if (!read_volume) return volumeOfInfo(info, type, fname);

  // A damaged header can claim an enormous volume; comparing it with the file sizes comes before
  // the allocation so that such a claim costs no memory.
  if (!slicesHoldShape(info, dir, stem, ext, bytes)) return nullptr;
  // The header is copied onto a volume that has voxel storage, and the temporary one is freed
  // before the data are read.
  MriPtr header(volumeOfInfo(info, type, fname));
  MriPtr mri(MRIallocSequence(info.width, info.height, info.depth, type, info.nframes));
  MRIcopyHeader(header.get(), mri.get());
  header.reset();

  int v[4] = {0, 0, 0, 0};
  bool opened = false;
  // The header of slice 0 is read again because the byte order flag was not kept with the
  // geometry. The flag of this one slice applies to all slices.
  const int n = readSliceHeader(hdr0, v, &opened);
  bool swap = true;
  if (!opened) {
    std::fprintf(stderr, "ERROR: can't open file %s; assuming big-endian bvolume\n", hdr0.c_str());
  } else if (n < 4) {
    // Without the flag the data are taken as big-endian, as the writer's
    // default stores them.
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "bvolumeRead(): could not read file");
  } else {
    // A flag of 0 means big-endian data that must be reversed for the host; any other value means
    // they are already in host order.
    swap = v[3] == 0;
  }
  if (!readSlices(mri.get(), dir, stem, ext, bytes, swap)) return nullptr;
  float lo = 0, hi = 0;
  MRIlimits(mri.get(), &lo, &hi);
  std::printf("INFO: bvolumeRead: min = %g, max = %g\n", lo, hi);
  mri->thick = mri->zsize;
  mri->imnr0 = 1;
  mri->imnr1 = mri->depth;
  // Until this point the smart pointer frees the volume on each failure; from here on the caller
  // owns it.
  return mri.release();
}

int bvolumeWrite(MRI *vol, const char *fname, int type) {
  const char *ext = nullptr;
  int bytes = 0;
  if (!sliceType(type, &ext, &bytes)) {
    std::fprintf(stderr, "ERROR: bvolumeWrite: type (%d) is not short or float\n", type);
    return 1;
  }
  // A volume read as a header only has no rows, so it is refused before any file is started.
  if (!vol->rows) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "bvolumeWrite(): volume %s has no voxels", fname);
    return 1;
  }
  // converted owns the copy made when the type differs, and mri points either to that copy or to
  // the caller's volume. Everything below uses mri, so the files match the requested type.
  MriPtr converted;
  MRI *mri = vol;
  if (vol->type != type) {
    if (Gdiag & DIAG_VERBOSE) std::printf("INFO: bvolumeWrite: changing type\n");
    float lo = 0, hi = 0;
    MRIlimits(vol, &lo, &hi);
    if (Gdiag & DIAG_VERBOSE) std::printf("INFO: bvolumeWrite: range %g %g\n", lo, hi);
    // All frames as one stack of slices, values copied without rescaling.
    converted.reset(MRISeqchangeType(vol, type, lo, hi, 1));
    if (!converted) {
      std::fprintf(stderr, "ERROR: bvolumeWrite: MRIchangeType\n");
      return 1;
    }
    mri = converted.get();
  }
  const std::string stem = stemOfName(fname);
  std::printf("INFO: bvolumeWrite: stem = %s\n", stem.c_str());
  const size_t slash = stem.rfind('/');
  // Keeps the trailing slash, so "out/run" gives "out/" and the side files land beside the slices.
  // A stem without a slash gives an empty prefix, which means the current directory.
  const std::string prefix = slash == std::string::npos ? "" : stem.substr(0, slash + 1);

  int flag = 0;
  if (std::getenv("BFILE_LITTLE_ENDIAN")) {
    std::printf("INFO: BFILE_LITTLE_ENDIAN is set, so writing as little endian\n");
    std::printf("swap = %d, order=%d, le=%d be=%d, endian=%d\n", 0, 1234, 1234, 4321, 1);
    flag = 1;
  }
  // Slices, slice headers and the registration or .bhdr file are renamed
  // into place together once all are written: a failed write leaves the
  // files of an earlier write as they were.
  FioOutputSet out;
  // Each return before the commit leaves the set uncommitted, so none of the new files takes its
  // final name.
  const int rc = writeSlices(mri, stem, ext, bytes, flag, out);
  if (rc != 0) return rc;
  // Starting from GiveUp sends a volume without a subject name straight to the ".bhdr".
  Reg reg = Reg::GiveUp;
  if (mri->subject_name[0]) reg = writeRegistration(mri, stem, prefix, out);
  if (reg == Reg::Failed) return ERROR_BAD_FILE_DATA;
  if (reg == Reg::GiveUp) {
    const int bhdr = writeBhdr(mri, stem, out);
    if (bhdr != 0) return bhdr;
  }
  if (out.commit() != 0) return ERROR_BAD_FILE_DATA;
  // Old slices are removed only after the commit has succeeded. Doing it earlier would damage the
  // previous set if the new one could not be put in place.
  removeDeeperSlices(stem, ext, mri->depth);
  return 0;
}

// Lists the files a read or write of fname may involve, without opening them. For output the stem
// is cut as bvolumeWrite() cuts it, for input as bvolumeRead() does, so the names agree with the
// ones really used.
void bvolumeFileSet(const char *fname, int output, FioFileSet *set) {
  const std::string name = fname ? fname : "";
  std::string stem;
  if (output) {
    stem = stemOfName(name);
  } else {
    // These are the names decompose_b_fname() would refuse with an error report. Testing them
    // first leaves the set unchanged without a message.
    if (name.empty() || name.size() >= kNameRoom || name.back() == '/') return;
    char dir[kNameRoom], part[kNameRoom];
    if (decompose_b_fname(fname, dir, part) != 0) return;
    stem = std::string(dir[0] ? dir : ".") + "/" + part;
  }
  set->add(stem + ".bhdr");
  // The voxel type is not known here, so both data extensions are listed along with the slice
  // headers.
  for (const char *ext : {".hdr", ".bshort", ".bfloat"}) set->addNumbered(stem + "_", ext);
  if (!output) return;
  const size_t slash = stem.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : stem.substr(0, slash + 1);
  // Both side files are listed beside the ".bhdr", because which of them gets written depends on
  // whether the registration works out.
  set->add(prefix + "analyse.dat");
  set->add(prefix + "register.dat");
}
