#include "mri_identify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bruker.h"
#include "DICOMRead.h"
#include "gcamorph.h"
#include "signa.h"
#include "utils.h"

int MRIIO_Strip_Pound = 1;

namespace {

// Voxel types of the slice formats (the volume record's codes).
const int kTypeFloat = 3;
const int kTypeInt16 = 4;

// Longest volume name, as the callers' name buffers hold it.
const size_t kMaxName = 1023;

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool iequal(const std::string &a, const char *b) { return lower(a) == lower(b); }

bool endsWith(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// The text after the last '.' anywhere in the path; false when there is none.
bool extensionOf(const std::string &name, std::string *ext) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  *ext = name.substr(dot + 1);
  return true;
}

// The last '.' of the path to its end ("" when there is no '.').
std::string suffixOf(const std::string &name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A frame number or range as the read dispatch parses it: digits, signs,
// blanks and at most one ':' (a bad number among them is reported there).
bool isFrameText(const std::string &text) {
  if (std::count(text.begin(), text.end(), ':') > 1)
    return false;
  return text.find_first_not_of("0123456789+- \t:") == std::string::npos;
}

// Whether a probe may open the path: a regular file, a folder, or a name
// that does not exist. A device, pipe or socket is never opened to guess its
// format: an output such as /dev/stdout into a pipe would wait for ever on
// the read, and an input would lose the bytes read. errno is kept.
bool mayOpen(const std::string &path) {
  struct stat st;
  const int saved = errno;
  const bool ok = stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  errno = saved;
  return ok;
}

// Reads n bytes at offset of a file; false (errno 0) when it cannot.
bool readAt(const std::string &path, long offset, void *buf, size_t n) {
  if (!mayOpen(path))
    return false;
  FILE *fp = std::fopen(path.c_str(), "rb");
  bool ok = fp && std::fseek(fp, offset, SEEK_SET) == 0 && std::fread(buf, 1, n, fp) == n;
  if (fp)
    std::fclose(fp);
  if (!ok)
    errno = 0;
  return ok;
}

uint32_t bigEndian32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool isDirectory(const std::string &path) {
  struct stat st;
  const int saved = errno;
  const bool dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  errno = saved;
  return dir;
}

bool opensForReading(const std::string &path) {
  if (!mayOpen(path))
    return false;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (!fp) {
    errno = 0;
    return false;
  }
  std::fclose(fp);
  return true;
}

char *newText(const std::string &s) { return strcpyalloc(s.c_str()); }

using Probe = int (*)(const char *);

// A probe of another unit, asked only about a path it may open.
template <Probe P> int onFile(const char *name) { return mayOpen(name) ? P(name) : 0; }

// One format: its code, keywords and content probe. A null probe means the
// keyword decides alone (or, for warps and autoencoders, that the format is
// taken only when every probe says no).
struct FormatRow {
  int code;
  const char *keywords[10];
  Probe probe;
  bool keywordDecides;
  // Extensions of its files that are no keyword (they are identified by
  // content), and whether its names are shared with other data than
  // volumes (surfaces, labels, per-vertex values): what surface outputs
  // may not be named.
  const char *extensions[3] = {};
  bool sharedNames = false;
};

const FormatRow kFormats[] = {
    {VOLFMT_GZIP, {"gz"}, nullptr, false, {}, true},
    {VOLFMT_COR, {"cor"}, is_cor, false},
    {VOLFMT_MINC, {"minc", "mnc"}, is_mnc, false},
    {VOLFMT_ANALYZE, {"spm", "analyze", "analyze3d"}, nullptr, false},
    {VOLFMT_QVX, {"qvx", "qvz"}, is_qvx, false},
    {VOLFMT_GE_GENESIS, {"ge", "genesis"}, is_genesis, false},
    {VOLFMT_GE_LX, {"gelx", "lx"}, is_ge_lx, false},
    {VOLFMT_SIEMENS_IMA, {"siemens", "ima"}, is_siemens, false},
    {VOLFMT_AFNI, {"brik", "afni"}, is_brik, false, {"head"}},
    {VOLFMT_BSHORT, {"bshort"}, is_bshort, false},
    {VOLFMT_BFLOAT, {"bfloat"}, is_bfloat, false},
    {VOLFMT_SDT, {"sdt", "varian"}, is_sdt, false, {"spr"}},
    {VOLFMT_OUTLINE, {"otl", "outline"}, is_otl, false},
    {VOLFMT_GDF, {"gdf"}, is_gdf, false},
    {VOLFMT_RAW, {}, nullptr, false},
    {VOLFMT_GE_SIGNA, {"signa"}, onFile<is_signa>, false},
    {VOLFMT_DICOM, {"dicom"}, onFile<IsDICOM>, false},
    {VOLFMT_ANALYZE4D, {"analyze4d", "img"}, nullptr, true},
    {VOLFMT_SIEMENS_DICOM, {"siemens_dicom"}, onFile<IsSiemensDICOM>, false},
    {VOLFMT_BRUKER, {"bruker"}, onFile<is_bruker>, false},
    {VOLFMT_GE_XIMG, {"ximg"}, is_ximg, false},
    {VOLFMT_NIFTI_PAIR, {"nifti1"}, is_nifti1, false, {"hdr"}},
    {VOLFMT_IMAGE,
     {"mat", "tif", "tiff", "jpg", "jpeg", "pgm", "ppm", "pbm", "rgb"},
     nullptr,
     true},
    {VOLFMT_ATLAS, {"gca"}, nullptr, true, {"gcz"}},
    {VOLFMT_BHDR, {"bhdr"}, nullptr, true},
    {VOLFMT_NIFTI, {"nii"}, is_nii, false},
    {VOLFMT_CURV, {"curv"}, IDisCurv, false, {}, true},
    {VOLFMT_NRRD, {"nrrd"}, is_nrrd, false},
    {VOLFMT_GIFTI, {"gii"}, nullptr, true, {}, true},
    {VOLFMT_VTK, {"vtk"}, nullptr, true, {}, true},
    {VOLFMT_WARP, {"m3z", "m3d"}, onFile<GCAMisWarpFile>, false},
    {VOLFMT_AUTOENCODER, {"ae", "sae", "csae"}, nullptr, false},
    {VOLFMT_ITK_WARP, {}, nullptr, false},
    {VOLFMT_LABEL, {"label"}, nullptr, true, {}, true},
};

const FormatRow *rowOf(int code) {
  for (const FormatRow &r : kFormats)
    if (r.code == code)
      return &r;
  return nullptr;
}

// The content probes in the order in which they are asked when the
// extension decides nothing; the first yes wins.
struct ProbeStep {
  Probe probe;
  int code;
};
const ProbeStep kProbeOrder[] = {
    {onFile<is_bruker>, VOLFMT_BRUKER},
    {is_cor, VOLFMT_COR},
    {is_bshort, VOLFMT_BSHORT},
    {is_bfloat, VOLFMT_BFLOAT},
    {onFile<IsSiemensDICOM>, VOLFMT_SIEMENS_DICOM},
    {onFile<IsDICOM>, VOLFMT_DICOM},
    {is_genesis, VOLFMT_GE_GENESIS},
    {onFile<is_signa>, VOLFMT_GE_SIGNA},
    {is_ge_lx, VOLFMT_GE_LX},
    {is_sdt, VOLFMT_SDT},
    {is_qvx, VOLFMT_QVX},
    {is_mnc, VOLFMT_MINC},
    {is_nifti1, VOLFMT_NIFTI_PAIR},
    {is_nii, VOLFMT_NIFTI},
    {is_analyze, VOLFMT_ANALYZE},
    {is_siemens, VOLFMT_SIEMENS_IMA},
    {is_brik, VOLFMT_AFNI},
    {is_otl, VOLFMT_OUTLINE},
    {is_gdf, VOLFMT_GDF},
    {is_ximg, VOLFMT_GE_XIMG},
    {is_nrrd, VOLFMT_NRRD},
    {IDisCurv, VOLFMT_CURV},
};

// The extension step of identification: a code when the extension settles
// it, VOLFMT_UNKNOWN to go on with the probes.
int identifyByExtension(const std::string &name, int extCode) {
  switch (extCode) {
  case VOLFMT_GZIP:
    if (contains(name, ".nii.gz"))
      return is_nii(name.c_str()) ? VOLFMT_NIFTI : VOLFMT_UNKNOWN;
    if (contains(name, ".qvx.gz"))
      return VOLFMT_QVX;
    return VOLFMT_GZIP; // refused by the caller without probing
  case VOLFMT_ANALYZE:
    if (is_nifti1(name.c_str()))
      return VOLFMT_NIFTI_PAIR;
    if (is_analyze(name.c_str()))
      return VOLFMT_ANALYZE;
    return VOLFMT_UNKNOWN;
  case VOLFMT_UNKNOWN:
  case VOLFMT_RAW:
  case VOLFMT_CURV:
  case VOLFMT_AUTOENCODER:
  case VOLFMT_ITK_WARP:
    return VOLFMT_UNKNOWN;
  default:
    break;
  }
  const FormatRow *row = rowOf(extCode);
  if (!row)
    return VOLFMT_UNKNOWN;
  if (row->keywordDecides)
    return extCode;
  if (row->probe && row->probe(name.c_str()))
    return extCode;
  return VOLFMT_UNKNOWN;
}

} // namespace

// --- Keywords ----------------------------------------------------------------

int string_to_type(const char *text) {
  if (!text || !*text)
    return VOLFMT_UNKNOWN;
  const std::string word = lower(text);
  for (const FormatRow &r : kFormats)
    for (const char *k : r.keywords)
      if (k && word == k)
        return r.code;
  return VOLFMT_UNKNOWN;
}

// --- Identification --------------------------------------------------------------

// --- Names ---------------------------------------------------------------------------

VOLUME_NAME IDsplitVolumeName(const char *fname) {
  VOLUME_NAME v;
  const std::string name = fname ? fname : "";
  const size_t slash = name.rfind('/');
  const size_t part = slash == std::string::npos ? 0 : slash + 1;
  size_t end = name.size(), at = std::string::npos;
  // The later of the two marks first; a mark whose text is no suffix ends
  // the search, the text being part of the name.
  while (end > part) {
    const std::string tail = name.substr(part, end - part);
    const size_t a = v.forced ? std::string::npos : tail.rfind('@');
    const size_t p = v.framed || !MRIIO_Strip_Pound ? std::string::npos : tail.rfind('#');
    const bool atFirst = a != std::string::npos && (p == std::string::npos || a > p);
    const size_t mark = atFirst ? a : p;
    if (mark == std::string::npos)
      break;
    const std::string text = tail.substr(mark + 1);
    if (atFirst && string_to_type(text.c_str()) != VOLFMT_UNKNOWN) {
      v.forced = true;
      v.keyword = text;
      at = part + mark;
    } else if (!atFirst && isFrameText(text)) {
      v.framed = true;
      v.frames = text;
    } else {
      break;
    }
    end = part + mark;
  }
  v.file = name.substr(0, end);
  v.written = name;
  if (v.forced)
    v.written.erase(at, v.keyword.size() + 1);
  return v;
}

int IDisVolumeOnlyName(const char *fname) {
  if (!fname)
    return 0;
  std::string name(fname);
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos)
    name.erase(0, slash + 1);
  size_t dot = name.rfind('.');
  // A gzip name is the name of what it holds (".nii.gz", ".qvx.gz").
  if (dot != std::string::npos && dot > 0 && iequal(name.substr(dot + 1), "gz")) {
    name.erase(dot);
    dot = name.rfind('.');
  }
  if (dot == std::string::npos || dot == 0)
    return 0;
  const std::string ext = name.substr(dot + 1);
  for (const FormatRow &r : kFormats) {
    if (r.sharedNames)
      continue;
    for (const char *k : r.keywords)
      if (k && iequal(ext, k))
        return 1;
    for (const char *e : r.extensions)
      if (e && iequal(ext, e))
        return 1;
  }
  return 0;
}

// --- Identification --------------------------------------------------------------

int mri_identify(const char *fname) {
  if (!fname || std::strlen(fname) > kMaxName)
    return VOLFMT_UNKNOWN;
  return IDformatOfFile(IDsplitVolumeName(fname).file.c_str());
}

int IDformatOfFile(const char *file) {
  if (!file || std::strlen(file) > kMaxName)
    return VOLFMT_UNKNOWN;
  const std::string name(file);
  int extCode = VOLFMT_COR; // what a directory or a name without '.' remembers
  std::string ext;
  if (!isDirectory(name) && extensionOf(name, &ext)) {
    extCode = string_to_type(ext.c_str());
    const int code = identifyByExtension(name, extCode);
    if (code == VOLFMT_GZIP) {
      std::printf("INFO: Currently supports gzipped qvx or nifti file (.qvz, .qvx.gz, or nii.gz) "
                  "only.\n");
      std::printf("fname = %s\n", name.c_str());
      return VOLFMT_UNKNOWN;
    }
    if (code != VOLFMT_UNKNOWN)
      return code;
  }
  for (const ProbeStep &s : kProbeOrder)
    if (s.probe(name.c_str()))
      return s.code;
  if (extCode == VOLFMT_WARP || extCode == VOLFMT_AUTOENCODER)
    return extCode;
  return VOLFMT_UNKNOWN;
}

// --- Probes ------------------------------------------------------------------------

int is_cor(const char *fname) {
  struct stat st;
  if (stat(fname, &st) != 0)
    return 0;
  if (S_ISDIR(st.st_mode))
    return 1;
  const char *slash = std::strrchr(fname, '/');
  const char *base = slash ? slash + 1 : fname;
  return std::strncmp(base, "COR-", 4) == 0;
}

int is_brik(const char *fname) {
  std::string ext;
  return extensionOf(fname, &ext) && iequal(ext, "BRIK");
}

int is_siemens(const char *fname) {
  std::string ext;
  if (extensionOf(fname, &ext) && iequal(ext, "ima"))
    return 1;
  char sl[2], sp[2], fov[3];
  if (!readAt(fname, 5790, sl, 2) || !readAt(fname, 5802, sp, 2) || !readAt(fname, 5838, fov, 3))
    return 0;
  return std::memcmp(sl, "SL", 2) == 0 && std::memcmp(sp, "SP", 2) == 0 &&
         std::memcmp(fov, "FoV", 3) == 0;
}

int is_genesis(const char *fname) {
  if (std::strncmp(fname, "I.", 2) == 0)
    return 1;
  std::string ext;
  if (extensionOf(fname, &ext) && ext == "MR")
    return 1;
  unsigned char b[4];
  return readAt(fname, 0, b, 4) && bigEndian32(b) == 0x494D4746u;
}

int is_ge_lx(const char *fname) {
  unsigned char b[4];
  return readAt(fname, 3228, b, 4) && bigEndian32(b) == 0x494D4746u;
}

int is_analyze(const char *fname) {
  std::string ext;
  if (extensionOf(fname, &ext))
    return iequal(ext, "img");
  const std::string hdr = std::string(fname) + ".hdr";
  unsigned char b[348];
  if (!readAt(hdr, 0, b, sizeof b))
    return 0;
  struct stat st;
  if (stat(hdr.c_str(), &st) != 0) {
    errno = 0;
    return 0;
  }
  return static_cast<int64_t>(bigEndian32(b)) == static_cast<int64_t>(st.st_size) &&
         bigEndian32(b + 32) == 16384u && b[38] == 'r';
}

int is_mnc(const char *fname) {
  const std::string name(fname);
  std::string ext;
  if (extensionOf(name, &ext)) {
    if (iequal(ext, "mnc"))
      return 1;
    if (iequal(ext, "gz")) {
      const size_t last = name.rfind('.');
      const size_t prev = last == 0 ? std::string::npos : name.rfind('.', last - 1);
      const std::string tail = prev == std::string::npos ? name : name.substr(prev);
      if (iequal(tail, ".mnc.gz"))
        return 1;
    }
  }
  char b[3];
  return readAt(name, 0, b, 3) && std::memcmp(b, "CDF", 3) == 0;
}

int is_qvx(const char *fname) {
  const std::string name(fname);
  const std::string low = lower(name);
  if (contains(low, ".qvx") || contains(low, ".qvz"))
    return 1;
  unsigned char b[28];
  if (!readAt(name, 0, b, sizeof b))
    return 0;
  const int32_t width = static_cast<int32_t>(bigEndian32(b + 4));
  const int32_t height = static_cast<int32_t>(bigEndian32(b + 8));
  const int32_t depth = static_cast<int32_t>(bigEndian32(b + 12));
  const int32_t frames = static_cast<int32_t>(bigEndian32(b + 16));
  return width >= 64 && width <= 1024 && height >= 64 && height <= 1024 && depth <= 2000 &&
         frames <= 2000;
}

int is_bshort(const char *fname) {
  std::string ext;
  return extensionOf(fname, &ext) && ext == "bshort";
}

int is_bfloat(const char *fname) {
  std::string ext;
  return extensionOf(fname, &ext) && ext == "bfloat";
}

int is_bhdr(const char *fname) {
  std::string ext;
  return extensionOf(fname, &ext) && ext == "bhdr";
}

int is_sdt(const char *fname) {
  const std::string name(fname);
  if (!opensForReading(name))
    return 0;
  const size_t dot = name.rfind('.');
  const std::string hdr = dot == std::string::npos ? name + ".spr" : name.substr(0, dot) + ".spr";
  return opensForReading(hdr);
}

int is_gdf(const char *fname) { return suffixOf(fname) == ".gdf"; }

int is_otl(const char *fname) { return suffixOf(fname) == ".otl"; }

// GE XIMG files carry nothing a probe could rely on: only the keyword
// selects them.
int is_ximg(const char *) { return 0; }

int is_nifti1(const char *fname) {
  std::string name(fname);
  const std::string suffix = suffixOf(name);
  if (suffix == ".img" || suffix == ".hdr")
    name.erase(name.size() - 4);
  name += ".hdr";
  char b[4];
  return readAt(name, 344, b, 4) && std::memcmp(b, "ni1\0", 4) == 0;
}

int is_nii(const char *fname) {
  const std::string name(fname);
  const std::string suffix = suffixOf(name);
  if (suffix == ".nii")
    return 1;
  if (suffix == ".gz" && contains(name, ".nii.gz"))
    return 1;
  char b[4];
  return readAt(name, 344, b, 4) && std::memcmp(b, "n+1\0", 4) == 0;
}

int is_nrrd(const char *fname) {
  if (suffixOf(fname) == ".nrrd")
    return 1;
  char b[4];
  return readAt(fname, 0, b, 4) && std::memcmp(b, "NRRD", 4) == 0;
}

int IDisCurv(const char *fname) {
  if (!mayOpen(fname))
    return 0;
  FILE *fp = std::fopen(fname, "rb");
  if (!fp)
    return 0;
  unsigned char b[3];
  const size_t n = std::fread(b, 1, 3, fp);
  std::fclose(fp);
  return n == 3 && b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF;
}

// --- Slice-format names ----------------------------------------------------------

char *bhdr_stem(const char *fname) {
  if (!fname || !is_bhdr(fname))
    return nullptr;
  const std::string name(fname);
  return newText(name.substr(0, name.rfind('.')));
}

char *bhdr_firstslicefname(const char *fname) {
  char *stem = bhdr_stem(fname);
  if (!stem)
    return nullptr;
  const std::string s(stem);
  std::free(stem);
  if (opensForReading(s + "_000.bfloat"))
    return newText(s + "_000.bfloat");
  if (opensForReading(s + "_000.bshort"))
    return newText(s + "_000.bshort");
  return nullptr;
}

int bhdr_precision(const char *fname) {
  char *stem = bhdr_stem(fname);
  if (!stem)
    return 0;
  const std::string s(stem);
  std::free(stem);
  if (opensForReading(s + "_000.bfloat"))
    return kTypeFloat;
  if (opensForReading(s + "_000.bshort"))
    return kTypeInt16;
  return -1;
}

char *IDstemFromName(const char *fname) {
  if (!fname)
    return nullptr;
  const std::string name(fname);
  // Each group is tried only when the name is longer than its extensions.
  struct Group {
    size_t minLength;
    const char *exts[4];
  };
  static const Group groups[] = {
      {3, {".w"}},      {5, {".nii", ".qvz", ".qvx", ".img"}}, {6, {".bhdr"}},
      {8, {".nii.gz"}}, {12, {"_000.bfloat", "_000.bshort"}},
  };
  for (const Group &g : groups) {
    if (name.size() < g.minLength)
      return nullptr;
    for (const char *e : g.exts)
      if (e && endsWith(name, e))
        return newText(name.substr(0, name.size() - std::strlen(e)));
  }
  return nullptr;
}

char *IDextensionFromName(const char *fname) {
  if (!fname)
    return nullptr;
  const std::string name(fname);
  const size_t n = name.size();
  if (n <= 4)
    return nullptr;
  for (const char *e : {"nii", "qvz", "qvx", "img"})
    if (endsWith(name, e))
      return newText(e);
  if (n <= 5)
    return nullptr;
  if (endsWith(name, "bhdr"))
    return newText("bhdr");
  if (n > 7 && endsWith(name, "nii.gz"))
    return newText("nii.gz");
  if (n > 11 && endsWith(name, "_000.bfloat"))
    return newText("bfloat");
  if (n > 11 && endsWith(name, "_000.bshort"))
    return newText("bshort");
  return nullptr;
}
