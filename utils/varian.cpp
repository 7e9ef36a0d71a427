/*
 * Reads an image volume stored as a raw data file with a text header beside it, named alike but
 * ending in .spr. sdtRead is the way in: readHeader goes through the header line by line, and
 * parseItem puts each key it knows into an SprHeader. The dimensions are then checked against the
 * size of the data file before an MRI is built from them. Errors found here are reported through
 * fail, and a finished MRI belongs to the caller.
 */
#include "varian.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ima.h"
#include "log.h"

namespace {

// Lets FilePtr close the file on every early return.
struct FileCloser {
  void operator()(FILE *fp) const {
    if (fp)
      std::fclose(fp);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Replaces what follows the last dot, or appends if there is none: "scan.sdt" and "scan" both give
// "scan.spr".
std::string headerName(const std::string &name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name + ".spr" : name.substr(0, dot + 1) + "spr";
}

const char *skipBlanks(const char *p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p)))
    p++;
  return p;
}

bool startsWith(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The word of a value, for messages: up to the end of the line.
std::string wordOf(const char *p) {
  std::string w(p);
  while (!w.empty() && (w.back() == '\n' || w.back() == '\r'))
    w.pop_back();
  return w;
}

// -1 marks a value not given yet; readHeader refuses a header that leaves the type or one of the
// first three dimensions so. Sizes and orientation may be left out and keep these defaults.
struct SprHeader {
  int numDim = -1;
  int dims[4] = {-1, -1, -1, -1};
  int type = -1;
  float sizes[3] = {1, 1, 1};
  int orientation = 0; // coronal
};

// Reports with errno cleared; false.
template <typename... Args> bool fail(int code, const char *fmt, Args... args) {
  errno = 0;
  ErrorPrintf(code, fmt, args...);
  return false;
}

// One "key:value" line; false after reporting a bad item.
bool parseItem(const char *fname, const std::string &hname, const char *line, SprHeader *h) {
  const char *colon = std::strchr(line, ':');
  if (!colon)
    return true;
  // The key is everything before the colon, untrimmed, and must match exactly. Unknown keys fall
  // through all the tests and are ignored, like lines without a colon.
  const std::string key(line, colon - line);
  const char *value = colon + 1;
  if (key == "numDim") {
    h->numDim = std::atoi(value);
    if (h->numDim != 3 && h->numDim != 4)
      return fail(ERROR_NOT_SUPPORTED, "sdtRead(%s): only 3 or 4 dimensions supported (numDim = %d)\n",
                  fname, h->numDim);
  } else if (key == "dim") {
    // numDim decides how many numbers are read below, so it has to come first.
    if (h->numDim < 0)
      return fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): 'dim' before 'numDim' in header file %s\n", fname,
                  hname.c_str());
    // The fourth starts at 1 so that a header with 3 dimensions passes the frame test. A number
    // that sscanf cannot read stays -1, which readHeader catches.
    int d[4] = {-1, -1, -1, 1};
    if (h->numDim == 3)
      std::sscanf(value, "%d %d %d", &d[0], &d[1], &d[2]);
    else
      std::sscanf(value, "%d %d %d %d", &d[0], &d[1], &d[2], &d[3]);
    if (d[3] != 1)
      return fail(ERROR_NOT_SUPPORTED, "sdtRead(%s): nframes != 1 unsupported for sdt (dim(4) = %d)\n",
                  fname, d[3]);
    std::memcpy(h->dims, d, sizeof d);
  } else if (key == "dataType") {
    const char *w = skipBlanks(value);
    // Compared as prefixes because the value still carries its line end. "LWORD" does not begin
    // with "WORD", so the two cannot be confused.
    if (startsWith(w, "BYTE"))
      h->type = MRI_UCHAR;
    else if (startsWith(w, "WORD"))
      h->type = MRI_INT16;
    else if (startsWith(w, "LWORD"))
      h->type = MRI_INT;
    else if (startsWith(w, "REAL"))
      h->type = MRI_FLOAT;
    else if (startsWith(w, "COMPLEX"))
      return fail(ERROR_NOT_SUPPORTED, "sdtRead(%s): unsupported data type '%s'\n", fname,
                  wordOf(w).c_str());
    else
      return fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): unknown data type '%s'\n", fname,
                  wordOf(w).c_str());
  } else if (key == "interval") {
    // A number that cannot be read counts as 1. The fourth is read but not used, so it does no
    // harm if this line comes before numDim. "0.1 0.1 0.2" becomes 1, 1 and 2 mm.
    float v[4] = {1, 1, 1, 1};
    if (h->numDim == 3)
      std::sscanf(value, "%f %f %f", &v[0], &v[1], &v[2]);
    else
      std::sscanf(value, "%f %f %f %f", &v[0], &v[1], &v[2], &v[3]);
    for (int i = 0; i < 3; i++)
      h->sizes[i] = v[i] * 10; // cm to mm
  } else if (key == "sdtOrient") {
    const char *w = skipBlanks(value);
    if (startsWith(w, "sag"))
      h->orientation = 1;
    else if (startsWith(w, "ax"))
      h->orientation = 2;
    else if (startsWith(w, "cor"))
      h->orientation = 0;
    else
      return fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): unknown orientation %s\n", fname,
                  wordOf(w).c_str());
  }
  return true;
}

bool readHeader(const char *fname, SprHeader *h) {
  const std::string hname = headerName(fname);
  FilePtr fp(std::fopen(hname.c_str(), "r"));
  if (!fp)
    return fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): could not open header file %s\n", fname,
                hname.c_str());
  char line[1024];
  while (std::fgets(line, sizeof line, fp.get()))
    if (!parseItem(fname, hname, line, h))
      return false;
  if (std::ferror(fp.get()))
    fail(ERROR_BAD_FILE_DATA, "stdRead(%s): could not read file", fname);
  if (h->type < 0)
    return fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): data type undefined\n", fname);
  if (h->dims[0] < 0 || h->dims[1] < 0 || h->dims[2] < 0)
    return fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): one or more dimensions undefined\n", fname);
  return true;
}

} // namespace

// With read_volume 0 only the header is built, but the data file must still exist and be large
// enough.
MRI *sdtRead(const char *fname, int read_volume) {
  SprHeader h;
  if (!fname || !readHeader(fname, &h))
    return nullptr;
  const int w = h.dims[0], ht = h.dims[1], d = h.dims[2];
  // The data file must hold the voxels the header names, also for a header
  // read, so no size from the header alone decides an allocation.
  struct stat st;
  // The type is one of the four that parseItem sets, since readHeader has refused an undefined
  // one.
  const int64_t bytes = MRIsizeof(h.type);
  // Dimensions are tested for being positive before they are multiplied. The file size is divided
  // into whole voxels: at 2 bytes each, 256 x 256 x 10 needs 1310720 bytes. A longer file is
  // accepted.
  if (w <= 0 || ht <= 0 || d <= 0 || stat(fname, &st) != 0 ||
      int64_t(w) * ht * d > static_cast<int64_t>(st.st_size) / bytes) {
    fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): data file too short for %d x %d x %d voxels\n", fname, w,
         ht, d);
    return nullptr;
  }
  MriPtr mri;
  if (read_volume) {
    FilePtr fp(std::fopen(fname, "rb"));
    if (!fp) {
      fail(ERROR_BAD_FILE_DATA, "sdtRead(%s): error opening data file %s\n", fname, fname);
      return nullptr;
    }
    mri.reset(MRIreadRaw(fp.get(), w, ht, d, h.type));
    if (!mri)
      return nullptr;
  } else {
    mri.reset(MRIallocHeader(w, ht, d, h.type, 1));
  }
  mri->xsize = h.sizes[0];
  mri->ysize = h.sizes[1];
  mri->zsize = h.sizes[2];
  setDirectionCosine(mri.get(), h.orientation);
  mri->imnr0 = 1;
  // Slices are numbered from 1, so the last number equals the slice count.
  mri->imnr1 = d;
  mri->thick = mri->zsize;
  mri->ps = 1;
  mri->tr = mri->te = mri->ti = 0;
  MRIcentreExtents(mri.get());
  // strncpy leaves out the closing zero when the name is cut, so the next line sets it.
  std::strncpy(mri->fname, fname, sizeof mri->fname - 1);
  mri->fname[sizeof mri->fname - 1] = 0;
  return mri.release();
}
