// Helpers of the converter's output tests: NIfTI headers assembled field by
// field, small voxel patterns, gzip files read back, executable fixtures
// (stand-ins for pigz), folder listings and runs under a file-size limit.
#pragma once

// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "child_process.h"
#include "dcm_math.h"
#include "dcm_opts.h"

#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace outtest {

using Bytes = std::vector<unsigned char>;

// A 4x4 voxel-to-world matrix: rotation about z by az, then about x by ax
// (degrees), times the voxel sizes, plus the origin.
struct Affine {
  double m[4][4];
};

inline Affine obliqueAffine(double az, double ax, const double size[3], const double origin[3]) {
  const double a = az * M_PI / 180, b = ax * M_PI / 180;
  const double rz[3][3] = {{cos(a), -sin(a), 0}, {sin(a), cos(a), 0}, {0, 0, 1}};
  const double rx[3][3] = {{1, 0, 0}, {0, cos(b), -sin(b)}, {0, sin(b), cos(b)}};
  Affine out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k)
        s += rx[i][k] * rz[k][j];
      out.m[i][j] = s * size[j];
    }
    out.m[i][3] = origin[i];
  }
  out.m[3][3] = 1;
  return out;
}

// NIfTI-1 header of an nx x ny x nz x nt image (nt 0 or 1: 3-D) of the
// given type with the affine as sform and qform (codes 1).
inline nifti_1_header imageHeader(int nx, int ny, int nz, int nt, short datatype,
                                  const Affine &a) {
  nifti_1_header h;
  memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = nt > 1 ? 4 : 3;
  h.dim[1] = static_cast<short>(nx);
  h.dim[2] = static_cast<short>(ny);
  h.dim[3] = static_cast<short>(nz);
  h.dim[4] = static_cast<short>(nt > 1 ? nt : 1);
  for (int i = 5; i < 8; ++i)
    h.dim[i] = 1;
  h.datatype = datatype;
  switch (datatype) {
  case DT_UINT8:
    h.bitpix = 8;
    break;
  case DT_INT16:
  case DT_UINT16:
    h.bitpix = 16;
    break;
  case DT_RGB24:
    h.bitpix = 24;
    break;
  case DT_FLOAT64:
    h.bitpix = 64;
    break;
  default:
    h.bitpix = 32;
  }
  for (int j = 0; j < 3; ++j)
    h.pixdim[j + 1] = static_cast<float>(
        std::sqrt(a.m[0][j] * a.m[0][j] + a.m[1][j] * a.m[1][j] + a.m[2][j] * a.m[2][j]));
  h.pixdim[4] = 2.0f;
  h.scl_slope = 1;
  h.scl_inter = 0;
  h.xyzt_units = NIFTI_UNITS_MM | NIFTI_UNITS_SEC;
  for (int c = 0; c < 4; ++c) {
    h.srow_x[c] = static_cast<float>(a.m[0][c]);
    h.srow_y[c] = static_cast<float>(a.m[1][c]);
    h.srow_z[c] = static_cast<float>(a.m[2][c]);
  }
  mat44 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m.m[r][c] = static_cast<float>(a.m[r][c]);
  float dx, dy, dz, qfac;
  nifti_mat44_to_quatern(m, &h.quatern_b, &h.quatern_c, &h.quatern_d, &h.qoffset_x,
                         &h.qoffset_y, &h.qoffset_z, &dx, &dy, &dz, &qfac);
  h.pixdim[0] = qfac;
  h.sform_code = 1;
  h.qform_code = 1;
  memcpy(h.magic, "n+1", 4);
  return h;
}

// n int16 values, distinct and of both signs.
inline Bytes int16Pattern(size_t n) {
  Bytes b(n * 2);
  for (size_t i = 0; i < n; ++i) {
    const int16_t v = static_cast<int16_t>((static_cast<int>(i) * 37) % 3001 - 1000);
    memcpy(&b[i * 2], &v, 2);
  }
  return b;
}

// n bytes that do not compress (a fixed linear congruential sequence).
inline Bytes noiseBytes(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<unsigned char>(x >> 24);
  }
  return b;
}

inline std::string toString(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Every member of a gzip file decompressed; empty when it cannot be read.
inline std::string gunzip(const std::string &path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz)
    return std::string();
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// The bytes the writers put before the image: the header and four zeros.
inline std::string niftiPrefix(nifti_1_header h) {
  std::string s(reinterpret_cast<const char *>(&h), sizeof h);
  return s + std::string(4, '\0');
}

// An executable file (a stand-in program) in dir; returns its path.
inline std::string writeProgram(const std::string &dir, const std::string &name,
                                const std::string &text) {
  const std::string path = dir + "/" + name;
  seriestest::writeFile(path, text, 0755);
  return path;
}

// Regular files and links of a folder (not below it), sorted.
inline std::vector<std::string> listDir(const std::string &dir) {
  std::vector<std::string> names;
  seriestest::listTree(dir, "", &names);
  std::sort(names.begin(), names.end());
  return names;
}

// Options of a plain run: NIfTI output, no gzip, no external program.
inline TDCMopts plainOpts() {
  TDCMopts o;
  memset(&o, 0, sizeof o);
  setDefaultOpts(&o, nullptr);
  return o;
}

inline TDCMopts pigzOpts(const std::string &program, bool pipe) {
  TDCMopts o = plainOpts();
  o.isGz = true;
  o.isPipeToPigz = pipe;
  snprintf(o.pigzPath, sizeof o.pigzPath, "%s", program.c_str());
  return o;
}

// Runs body in a child (its output captured) whose exit status is body's
// result; with a limit its files may not grow beyond limit bytes, so that a
// write beyond it fails as on a full disk.
inline kqtest::ChildResult runCapture(const std::function<int()> &body,
                                      rlim_t limit = RLIM_INFINITY) {
  return kqtest::runChild([&] {
    if (limit != RLIM_INFINITY) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    const int status = body();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  });
}

// A writable C string copy of a base name (the writers take char*).
struct Name {
  std::vector<char> text;
  explicit Name(const std::string &s) : text(s.begin(), s.end()) { text.push_back('\0'); }
  operator char *() { return text.data(); }
};

const char kPigz[] = "/usr/bin/pigz";

// Exit status of a program run with the arguments (-1 when it did not end
// normally); its output in out when given.
inline int toolStatus(const std::string &path, const std::vector<std::string> &args,
                      std::string *out = nullptr) {
  const kqtest::ChildResult r = kqtest::runProgram(path, args);
  if (out)
    *out = r.out + r.err;
  return r.exited ? r.status : -1;
}

// The affine as the 16 comma-separated values check_nifti.py reads.
inline std::string affineText(const Affine &a) {
  std::string s;
  char buf[64];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      snprintf(buf, sizeof buf, "%s%.9g", s.empty() ? "" : ",", a.m[r][c]);
      s += buf;
    }
  return s;
}

// Loads every path with nibabel (check_nifti.py): "ok" when the stored
// voxels of each are raw (numpy type dtype) and both its sform and qform are
// the affine.
inline std::string nibabelCheck(const std::vector<std::string> &paths, const Bytes &raw,
                                const char *dtype, const Affine &a) {
  seriestest::TempDir scratch;
  const std::string rawPath = scratch / "expected.raw";
  seriestest::writeFile(rawPath, toString(raw));
  std::vector<std::string> args = {KORTIQ_SOURCE_DIR "/tests/packages/dcmconv/check_nifti.py",
                                   rawPath, dtype, affineText(a)};
  args.insert(args.end(), paths.begin(), paths.end());
  std::string out;
  seriestest::runPython("import runpy,sys; sys.argv=sys.argv[1:]; "
                        "runpy.run_path(sys.argv[0], run_name='__main__')",
                        args, &out);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

} // namespace outtest
