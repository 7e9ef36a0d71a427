// Surface read and write dispatch, completion of a read surface, and the
// binary triangle and quad surface files with their tagged trailer.
#include "mrisurf_io.h"

#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "bfileio.h"
#include "colortab.h"
#include "diag.h"
#include "fio.h"
#include "gifti.h"
#include "icosahedron.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "mrisurf_completion.h"
#include "mrisurf_io_stl.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_mri.h"
#include "mrisurf_topology.h"
#include "romp_support.h"
#include "timer.h"
#include "transform.h"
#include "utils.h"

namespace {

// The longest name that fits a 1024-byte field together with its closing NUL. mrisReadTransform
// tests the same bound before it splits the directory off into a buffer of that size.
constexpr size_t kMaxName = 1023;

bool verboseDetail() { return (Gdiag & DIAG_VERBOSE) && (Gdiag & DIAG_DETAIL); }

// Refuses names the 1024-byte name fields cannot hold.
bool nameFits(const char *fname, const char *who) {
  // A name of exactly 1023 characters passes and one of 1024 is refused; a null pointer is refused
  // too, so code after this check may use the name without testing it.
  if (fname && std::strlen(fname) <= kMaxName) return true;
  // Cleared because a bad name is no system error, while errno may still hold one left by an
  // earlier call.
  errno = 0;
  ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: file name %s", who,
              fname ? "longer than 1023 characters" : "missing");
  return false;
}

// ---------------------------------------------------------------- reading

// A plain binary stream with its size, so that counts read from the file can
// be checked against what is left before anything is allocated.
struct InFile {
  // Null means there is nothing to close. readBinary closes the stream itself and sets this to
  // null before the triangle reader reopens the file, so that the destructor does not close it a
  // second time.
  FILE *fp = nullptr;
  // Stays 0 when fstat fails. remaining() then reports 0 as well, and the readers refuse the file
  // at their first check of counts against it.
  long long size = 0;

  ~InFile() {
    if (fp) fclose(fp);
  }
  bool open(const char *fname) {
    fp = fopen(fname, "rb");
    if (!fp) return false;
    struct stat st;
    if (fstat(fileno(fp), &st) == 0) size = st.st_size;
    return true;
  }
  // Bytes between the stream position and the size taken at opening, never negative: a file of 100
  // bytes read as far as byte 40 has 60 left, and a failed ftello counts as none left. The readers
  // compare this with what a header claims before they allocate for it.
  long long remaining() const {
    const long long pos = ftello(fp);
    return pos < 0 ? 0 : std::max(0LL, size - pos);
  }
  // Items of one byte make fread's result a byte count, so a short read is seen exactly. Asking
  // for 0 bytes succeeds.
  bool readBytes(void *buf, size_t n) { return fread(buf, 1, n, fp) == n; }
};

// Each of the upper three bytes is widened to uint32_t before its shift; shifted by 24 as an int,
// a byte of 0x80 or more would overflow into the sign. The bytes 00 01 02 03 give 66051.
inline uint32_t be32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// The result lies between 0 and 16777215, so a caller checking a vertex number from it needs no
// test for negative values.
inline int be24(const unsigned char *p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }
// Moves the bit pattern with memcpy, since reading the integer through a float pointer would break
// the aliasing rules. The bytes 3F 80 00 00 give 1.0.
inline float beFloat(const unsigned char *p) {
  const uint32_t u = be32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline void putBe32(unsigned char *p, uint32_t u) {
  p[0] = u >> 24;
  p[1] = u >> 16;
  p[2] = u >> 8;
  p[3] = u;
}
// Keeps the low 24 bits and drops the rest silently. MRISwriteQuadSurface therefore compares its
// counts with 0xFFFFFF before it writes numbers this way.
inline void putBe24(unsigned char *p, int v) {
  p[0] = (v >> 16) & 0xff;
  p[1] = (v >> 8) & 0xff;
  p[2] = v & 0xff;
}

// Reports a fault in the file's contents and returns null, typed so that a reader can report and
// leave in one statement. readTrailer, which returns bool, ignores the result and returns false
// itself.
MRIS *badFile(const char *fname, const char *what) {
  errno = 0;
  ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISread(%s): %s", fname, what);
  return nullptr;
}

}  // namespace

// Frees a surface at whatever stage its reading stopped. The structure starts out zeroed, so a
// part not yet made is a null pointer or a zero count here. Null is accepted, which lets refuse()
// be called before a surface exists.
void mrisDiscardSurface(MRIS *mris) {
  if (!mris) return;
  // Must come before the frees below: it walks the vertex, topology and distance tables up to
  // max_vertices to release the lists they point to, and then unmaps the list arena.
  mrisReleaseVertexLists(mris);
  for (int i = 0; i < mris->ncmds; i++) std::free(mris->cmdlines[i]);
  if (mris->talairach_lta) LTAfree(&mris->talairach_lta);
  MatrixFree(&mris->sras_to_tal_sras);
  MatrixFree(&mris->tal_sras_to_sras);
  if (mris->ctab) CTABfree(&mris->ctab);
  std::free(mris->vg);
  std::free(mris->vertices_topology);
  std::free(mris->vertices);
  std::free(mris->dist_storage);
  std::free(mris->dist_orig_storage);
  std::free(mris->faces);
  std::free(mris->faceNormCacheEntries);
  std::free(mris->faceNormDeferredEntries);
  std::free(mris);
}

namespace {

// Owner of a surface being read: freed unless released to the caller.
struct SurfaceDiscarder {
  void operator()(MRIS *mris) const { mrisDiscardSurface(mris); }
};
using SurfacePtr = std::unique_ptr<MRIS, SurfaceDiscarder>;

// Capacity for count items with over-allocation factor pct, never below count.
bool capacity(long long count, double pct, int *out) {
  // Written as a negated comparison so that a NaN factor falls back to the count along with
  // factors below 1. For 1000 items, a factor of 1.5 gives 1500, and both 0.5 and NaN give 1000.
  double want = static_cast<double>(count) * pct;
  if (!(want >= static_cast<double>(count))) want = static_cast<double>(count);
  // Tested while still a double, because converting a value outside int's range is undefined. Two
  // billion items with a factor of 1.5 are refused here, as is an infinite product.
  if (want > INT_MAX) return false;
  *out = static_cast<int>(want);
  return true;
}

// The real-RAS flag: 0 when the file ends inside it.
int readFlag(InFile &in) {
  int v = 0;
  return freadIntEx(&v, in.fp) == 1 ? v : 0;
}

// The tagged trailer after the vertices and faces. Chunk lengths are checked
// against the bytes left in the file; false (reported) for a lying trailer.
bool readTrailer(InFile &in, MRIS *mris, const char *fname, bool quad) {
  // A trailer without a flag chunk leaves the surface with 0.
  mris->real_ras = 0;
  for (;;) {
    long long len = 0;
    const int tag = TAGreadStart(in.fp, &len);
    // Tag 0 ends the trailer successfully, and it is tested before feof: a file that simply stops
    // after its faces or after a whole chunk is accepted, while a nonzero tag with the stream at
    // its end means that the header was cut short.
    if (tag == 0) return true;
    if (feof(in.fp)) {
      badFile(fname, "trailer ends inside a chunk header");
      return false;
    }
    // This bound has to hold before the switch, since the command line case allocates len + 1
    // bytes and other cases skip by len. With 50 bytes left, a chunk claiming 80 is refused before
    // it can allocate or seek.
    if (len < 0 || len > in.remaining()) {
      char msg[128];
      snprintf(msg, sizeof msg, "trailer chunk %d claims %lld bytes, %lld left", tag, len,
               in.remaining());
      badFile(fname, msg);
      return false;
    }
    switch (tag) {
      case TAG_REALRAS_FLAG:
        mris->real_ras = readFlag(in);
        break;
      case TAG_REALRAS_FLAG_LONG:
        // In a triangle file this chunk is stepped over and the flag keeps its value; a quad file
        // takes the flag from it.
        if (!quad) {
          TAGskip(in.fp, tag, len);
          break;
        }
        if (len < 4) {
          badFile(fname, "real-RAS flag chunk is shorter than an int");
          return false;
        }
        mris->real_ras = readFlag(in);
        // Steps over the rest of the chunk so that the next TAGreadStart stands on a header. With
        // len 12, 4 bytes are read as the flag and 8 are skipped.
        if (len > 4) TAGskip(in.fp, tag, len - 4);
        break;
      case TAG_COMMAND_LINE: {
        // cmdlines is a fixed table of MRIS_MAX_CMDLINES entries, so the count is tested before
        // the new text is stored at its end.
        if (mris->ncmds >= MRIS_MAX_CMDLINES) {
          char msg[80];
          snprintf(msg, sizeof msg, "too many commands (%d) in file", mris->ncmds);
          badFile(fname, msg);
          return false;
        }
        // The extra byte terminates the text even when the chunk carries no NUL of its own.
        // writeTrailer stores one, which then merely ends the string earlier.
        char *text = static_cast<char *>(std::calloc(static_cast<size_t>(len) + 1, 1));
        if (!text)
          ErrorExit(ERROR_OUT_OF_MEMORY, "MRISread(%s): could not allocate %d byte cmdline", fname,
                    static_cast<int>(len));
        if (!in.readBytes(text, static_cast<size_t>(len))) {
          std::free(text);
          badFile(fname, "command line chunk is truncated");
          return false;
        }
        text[len] = '\0';
        // From here the surface owns the text; mrisDiscardSurface frees the entries below ncmds.
        // On the failed read above it is not yet entered in the table and has to be freed by hand.
        mris->cmdlines[mris->ncmds++] = text;
        break;
      }
      case TAG_SURF_VOLGEOM:
        // Made once and set to defaults before it is read into; a second geometry chunk overwrites
        // the same block instead of leaking the first.
        if (!mris->vg) {
          mris->vg = static_cast<VOL_GEOM *>(std::calloc(1, sizeof(VOL_GEOM)));
          if (!mris->vg) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISread(%s): no memory", fname);
          initVolGeom(mris->vg);
        }
        readVolGeom(in.fp, mris->vg);
        break;
      case TAG_GROUP_AREA: {
        if (len < 4) {
          badFile(fname, "group-average area chunk is shorter than a float");
          return false;
        }
        mris->group_avg_surface_area = freadFloat(in.fp);
        if (quad)
          printf("reading group avg surface area %2.0f cm^2 from file\n",
                 mris->group_avg_surface_area / 100.0);
        if (len > 4) TAGskip(in.fp, tag, len - 4);
        break;
      }
      default:
        // An unknown tag is skipped by its stated length, which keeps the loop aligned on chunk
        // headers.
        TAGskip(in.fp, tag, len);
        break;
    }
  }
}

// Quad files (float, int16 and old): the quads are split into triangles.
MRIS *readQuadFile(InFile &in, const char *fname, double pct, int magic) {
  // A file with neither of the two quad magics counts as old. It has no magic number at all: the
  // three bytes readBinary took for one are the start of the vertex count, hence the rewind below.
  const bool old = magic != QUAD_FILE_MAGIC_INT16 && magic != QUAD_FILE_MAGIC_FLOAT;
  const bool int16 = magic == QUAD_FILE_MAGIC_INT16;
  if (old) rewind(in.fp);
  int nvertices = 0, nquads = 0;
  if (fread3(&nvertices, in.fp) != 1 || fread3(&nquads, in.fp) != 1)
    return badFile(fname, "file ends inside the vertex and quad counts");
  if (nvertices < 1) {
    char msg[120];
    snprintf(msg, sizeof msg,
             "file has %d vertices (probably a scalar data file used as a surface)", nvertices);
    return badFile(fname, msg);
  }
  // More than four quads per vertex marks a file that is no surface. With 1000 vertices, 4000
  // quads pass and 4001 are refused.
  if (static_cast<long long>(nquads) > 4LL * nvertices) {
    char msg[160];
    snprintf(msg, sizeof msg,
             "file has many more faces than vertices (nquads=%d, nvertices=%d; probably a scalar "
             "data file used as a surface)",
             nquads, nvertices);
    return badFile(fname, msg);
  }
  // Bytes per vertex: three 16-bit numbers make 6 and three floats 12. An old file has the three
  // floats and one byte counting the vertex's quads, 13, before a list of variable length.
  const long long vbytes = int16 ? 6 : (old ? 13 : 12);
  // A quad is four 3-byte numbers, hence 12 bytes. An int16 file with 100 vertices and 98 quads
  // needs 600 + 1176 = 1776 bytes. For old files this is a lower bound, and their lists are
  // checked vertex by vertex below.
  if (vbytes * nvertices + 12LL * nquads > in.remaining())
    return badFile(fname, "file is shorter than its vertex and quad counts need");
  if (verboseDetail()) printf("reading %d vertices and %d faces.\n", nvertices, 2 * nquads);
  int maxv = 0, maxf = 0;
  // Faces are sized for two triangles per quad, the most the split below can yield.
  if (!capacity(nvertices, pct, &maxv) || !capacity(2LL * nquads, pct, &maxf))
    return badFile(fname, "counts too large for the over-allocation factor");
  // The face count starts at 0 although room for maxf faces is allocated, because degenerate
  // triangles are dropped and the true number is known only after the split. From here on, an
  // early return frees the surface through owner.
  SurfacePtr owner(MRISoverAlloc(maxv, maxf, nvertices, 0));
  MRIS *mris = owner.get();
  // MRISwrite_new looks at this for names without a format of their own: anything but 3 is written
  // back as a quad file.
  mris->file_kind = 0;

  if (!old) {
    std::vector<unsigned char> buf(static_cast<size_t>(vbytes * nvertices));
    if (!in.readBytes(buf.data(), buf.size())) return badFile(fname, "vertices are truncated");
    for (int vno = 0; vno < nvertices; vno++) {
      const unsigned char *p = buf.data() + vbytes * vno;
      float xyz[3];
      for (int k = 0; k < 3; k++) {
        // The 16-bit form holds hundredths, high byte first. The cast to int16_t restores the
        // sign: the bytes FF 9C are 65436 unsigned, -100 signed, and so -1.0.
        if (int16)
          xyz[k] = static_cast<int16_t>((p[2 * k] << 8) | p[2 * k + 1]) / 100.0f;
        else
          xyz[k] = beFloat(p + 4 * k);
      }
      MRISsetXYZ(mris, vno, xyz[0], xyz[1], xyz[2]);
      mris->vertices_topology[vno].num = 0;
    }
  } else {
    // Old files list each vertex's quads; the face lists are rebuilt from the
    // triangles during completion, so the stored lists are only stepped over.
    for (int vno = 0; vno < nvertices; vno++) {
      unsigned char p[13];
      if (!in.readBytes(p, sizeof p)) return badFile(fname, "vertices are truncated");
      MRISsetXYZ(mris, vno, beFloat(p), beFloat(p + 4), beFloat(p + 8));
      mris->vertices_topology[vno].num = 0;
      // The thirteenth byte counts the vertex's quads, each listed as a 3-byte number; a count of
      // 6 skips 18 bytes.
      const long long skip = 3LL * p[12];
      // fseeko can move past the end of a file without failing, so truncation is caught by
      // comparing sizes. The quads are included because they must still follow the list being
      // skipped.
      if (skip + 12LL * nquads > in.remaining() || fseeko(in.fp, skip, SEEK_CUR) != 0)
        return badFile(fname, "vertex face lists are truncated");
    }
  }

  std::vector<unsigned char> qbuf(static_cast<size_t>(12LL * nquads));
  if (!in.readBytes(qbuf.data(), qbuf.size())) return badFile(fname, "quads are truncated");
  int fno = 0;
  for (int q = 0; q < nquads; q++) {
    int v[4];
    for (int k = 0; k < 4; k++) {
      // Corners are 3-byte numbers, read without a sign, so the upper bound is the whole range
      // check.
      v[k] = be24(qbuf.data() + 12 * q + 3 * k);
      if (v[k] >= nvertices) {
        char msg[160];
        snprintf(msg, sizeof msg, "quad %d names vertex %d, beyond its %d vertices", q, v[k],
                 nvertices);
        return badFile(fname, msg);
      }
    }
    // The parity of this number, made from the first two corners alone, picks the diagonal.
    // Corners starting 10, 11 give 4.36 + 6.20, rounded to 11: odd, so the cut runs from v[0] to
    // v[2]. Corners starting 0, 1 give 1.87, rounded to 2: even, so it runs from v[1] to v[3].
    // Changing the formula would change the triangles read from existing files.
    const int w = nint(std::sqrt(1.9 * v[0]) + std::sqrt(3.5 * v[1]));
    int tris[2][3];
    if (w & 1) {
      const int a[2][3] = {{v[0], v[1], v[2]}, {v[0], v[2], v[3]}};
      std::memcpy(tris, a, sizeof a);
    } else {
      const int a[2][3] = {{v[0], v[1], v[3]}, {v[2], v[3], v[1]}};
      std::memcpy(tris, a, sizeof a);
    }
    // Each triangle stands on its own: a lone face written as (a, b, b, c)
    // keeps its one real triangle on either diagonal.
    for (const auto &t : tris) {
      // For the lone face (a, b, b, c), the odd split yields (a, b, b), dropped here, and (a, b,
      // c); the even split yields (a, b, c) and (b, c, b), dropped here. Either way one triangle
      // is left.
      if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
      KQ_ASSERT(fno < mris->max_faces);
      FACE &f = mris->faces[fno];
      for (int k = 0; k < 3; k++) f.v[k] = t[k];
      fno++;
    }
  }
  // Reached with no quads at all, or when each of them collapsed in the split.
  if (fno == 0) return badFile(fname, "file has no faces");
  // The faces were filled in beyond the count of 0 set at allocation; this makes the kept ones
  // part of the surface. Room left by dropped triangles stays as spare capacity.
  MRISgrowNFaces(mris, fno);
  if (!readTrailer(in, mris, fname, true)) return nullptr;
  return owner.release();
}

MRIS *readBinary(const char *fname, double pct) {
  InFile in;
  if (!in.open(fname)) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISread(%s): could not open file", fname);
    return nullptr;
  }
  int magic = 0;
  const int n = fread3(&magic, in.fp);
  if (n != 1) {
    printf("ERROR: reading %s\n", fname);
    printf("Read %d bytes, expected 1\n", n);
    return nullptr;
  }
  // The triangle reader takes a name and opens the file for itself, so this stream is closed
  // first.
  if (magic == TRIANGLE_FILE_MAGIC) {
    fclose(in.fp);
    in.fp = nullptr;
    return mrisReadTriangleFile(fname, pct);
  }
  if (magic == QUAD_FILE_MAGIC_INT16) {
    if (verboseDetail()) printf("new surface file format\n");
  } else if (magic != QUAD_FILE_MAGIC_FLOAT) {
    if (verboseDetail()) printf("wavecast: old surface file format\n");
  }
  // Any remaining magic value goes on as well: readQuadFile treats it as the beginning of an old
  // file.
  return readQuadFile(in, fname, pct, magic);
}

// ------------------------------------------------------------- completion

int hemisphereOf(const char *fname) {
  // The first letter of the base name decides, in either case: "surf/rh.white" gives 1, "lh.white"
  // 0, a name beginning with b 3 and others 2. A name ending in a slash has an empty base and
  // gives 2.
  const char *slash = std::strrchr(fname, '/');
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(slash ? slash[1] : fname[0])));
  return c == 'R' ? 1 : c == 'L' ? 0 : c == 'B' ? 3 : 2;
}

// Face lists, the fields the completion starts from, 1-rings and the box.
// With scratch given, a surface fresh from its reader without ripped
// vertices gets its 1-rings in a block there and its positions in dense
// arrays, for the completion that builds the neighbourhoods at once; any
// other surface gets its lists (and no scratch).
struct ReadScratch {
  std::unique_ptr<MrisOneRings> oneRings;
  std::unique_ptr<MrisDenseVertices> dense;
};

bool prepare(MRIS *mris, ReadScratch *scratch = nullptr) {
  // The face lists come first, because both ways of forming the 1-rings below start from them.
  if (mrisBuildFaceLists(mris) != ERROR_OK) return false;
  const int nv = mris->nvertices;
  if (scratch) scratch->dense.reset(new MrisDenseVertices(static_cast<size_t>(nv)));
  MrisDenseVertices *dense = scratch ? scratch->dense.get() : nullptr;
  // Stays true while no vertex is ripped and none has a neighbour list yet. A single exception
  // turns the whole surface to the list-building path, so the threads' answers are combined with a
  // logical and.
  bool fresh = true;
#pragma omp parallel for if (ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nv > 4096) schedule(static) reduction(&& : fresh)
  for (int vno = 0; vno < nv; vno++) {
    VERTEX &v = mris->vertices[vno];
    v.border = 0;
    v.curv = 0;
    v.origarea = -1;
    fresh = fresh && !v.ripflag && !mris->vertices_topology[vno].v;
    if (dense) dense->set(vno, v);
  }
  // On this path the vertices' own neighbour lists are not made. The caller must follow with
  // completeWithRings, which either builds the lists or puts the 1-rings back into them.
  if (dense && fresh && mrisOneRingsFormUsed()) {
    scratch->oneRings = mrisBuildOneRings(mris);
    mrisSurfaceDimensionsOfDense(mris, *dense);
    return true;
  }
  // With the dense arrays gone and oneRings never set, complete() sees that the block-based path
  // is off and takes the radius from the vertices.
  if (scratch) scratch->dense.reset();
  if (mrisCompleteTopology(mris) != ERROR_OK) return false;
  mrisComputeSurfaceDimensions(mris);
  return true;
}

// The rings 1-3 and their distances with the first metric properties, each
// list made once at its final size; false, with the surface as the
// completion's steps expect it (1-rings in the lists), when they must run.
bool completeWithRings(MRIS *mris, ReadScratch &scratch) {
  const bool built = mrisBuildRingsFromOneRings(mris, *scratch.oneRings);
  // The rings have been taken from the block by now, so its memory is returned before the metric
  // computation asks for more.
  scratch.oneRings.reset();
  // The metric step relies on rings 1-3 having just been built, so it is skipped when that failed.
  const bool done = built && mrisComputeFirstMetricPropertiesWithRings(mris, *scratch.dense);
  scratch.dense.reset();
  // Both failures end here. The steps the caller then runs read the 1-rings from the vertices'
  // lists, so leaving without this would hand them the wrong state.
  if (!done) mrisRestoreOneRings(mris);
  return done;
}

// Completes a surface as read. uncompletedGifti: a GIFTI surface read without
// the completion of its reader, which this then stands in for. rings: the
// neighbourhoods and distances MRISread then asks for may be built here;
// *ringsDone then says whether they were, with the ring sizes MRISread sets.
MRIS *complete(MRIS *mris, const char *fname, bool uncompletedGifti, bool rings, bool *ringsDone) {
  // strncpy writes no terminator when the name fills the field, which is why the last byte is set
  // separately.
  std::strncpy(mris->fname, fname, sizeof mris->fname - 1);
  mris->fname[sizeof mris->fname - 1] = '\0';
  mris->hemisphere = hemisphereOf(fname);
  ReadScratch scratch;
  // Scratch is passed along only if the caller wants the neighbourhoods; otherwise prepare builds
  // ordinary lists. On failure the surface stays with the caller, whose owning pointer frees it.
  if (!prepare(mris, rings ? &scratch : nullptr)) return nullptr;
  // The result is ignored on purpose: a surface without a talairach transform beside it is still a
  // complete surface.
  mrisReadTransform(mris, fname);
  // Distances and normals once: the metric computation recomputes both from
  // the same positions. Only a degenerate normal, which moves vertices, needs
  // the steps one after the other (the GIFTI reader's first).
  mris->radius = scratch.dense ? mrisAverageRadiusOfDense(mris, *scratch.dense) : MRISaverageRadius(mris);
  // Must follow the radius, since completeWithRings releases the dense positions that the radius
  // is averaged from.
  const bool ringsBuilt = scratch.oneRings && completeWithRings(mris, scratch);
  if (!ringsBuilt && !mrisComputeFirstMetricProperties(mris)) {
    // A GIFTI surface first gets the completion its reader left out, and prepare then runs again,
    // without scratch, to rebuild the topology and box from the result.
    if (uncompletedGifti && (mrisCompleteGIFTIsurface(mris, fname) != 0 || !prepare(mris))) return nullptr;
    mrisComputeVertexDistances(mris);
    MRIScomputeNormals(mris);
    // Replaces the radius taken above, because the steps before this line may have moved vertices.
    mris->radius = MRISaverageRadius(mris);
    MRIScomputeMetricProperties(mris);
  }
  if (!ringsBuilt) MRISstoreCurrentPositions(mris);

  const std::string area = std::string(fname) + ".avg.area.qvx";
  const bool talk = Gdiag_no >= 0 && (Gdiag & DIAG_VERBOSE);
  if (talk) printf("Trying to read average area %s\n", area.c_str());
  // A missing average-area file is normal and merely clears the loaded flag. One that exists but
  // cannot be read, or cannot be copied onto the vertices, fails the whole surface read.
  if (fio_FileExistsReadable(area.c_str())) {
    if (talk) printf("Reading in average area %s\n", area.c_str());
    MRI *mri = MRIread(area.c_str());
    if (!mri) {
      printf("ERROR: reading in average area %s\n", area.c_str());
      return nullptr;
    }
    const int rc = MRIScopyMRI(mris, mri, 0, "group_avg_area");
    MRIfree(&mri);
    if (rc != 0) {
      printf("ERROR: reading in average area %s\n", area.c_str());
      return nullptr;
    }
    mris->group_avg_area_loaded = 1;
  } else {
    mris->group_avg_area_loaded = 0;
  }
  if (talk) printf("Average area loaded %d\n", mris->group_avg_area_loaded);
  // Where the distances of the neighbourhoods, made above, were made after.
  if (ringsBuilt && mris->dist_nsize == 3) mrisReportAllZeroRingDistances(mris);
  // The ring step can succeed with dist_nsize left at 0. Reporting false in that case makes
  // MRISread run the two neighbourhood calls itself.
  if (ringsDone) *ringsDone = ringsBuilt && mris->dist_nsize == 3;
  return mris;
}

// The reader a surface name selects; null after its report.
MRIS *readByType(int type, const char *fname, double pct) {
  switch (type) {
    case SURFFMT_ASCII: return mrisReadAsciiFile(fname);
    case SURFFMT_GEO: return mrisReadGeoFile(fname);
    // The null surface asks the VTK reader to make a new one; given a surface, it would check the
    // file against it.
    case SURFFMT_VTK: return MRISreadVTK(nullptr, fname);
    case SURFFMT_STL: return mrisReadSTL(fname);
    case SURFFMT_GIFTI: return mrisReadGIFTIuncompleted(fname);
    // Types without a case of their own, such as volume and annotation names, are tried as binary
    // files too. The over-allocation factor is passed on only here.
    default: return readBinary(fname, pct);
  }
}

// ---------------------------------------------------------------- writing

// A binary output file whose every write is checked; close() tells whether
// every write, the flush and the close succeeded. It is written under a
// temporary name and renamed over its own only then, so a failed write
// leaves an earlier file of that name as it was.
struct OutFile {
  explicit OutFile(const char *fname) : file(fname, "wb"), fp(file.fp()) {}
  // Has to be declared before fp: members are initialised in the order of declaration, and fp is
  // taken from this object.
  FioFile file;
  FILE *fp;
  // Cleared by the first failed write and not set again, so writers need not test each call and
  // can ask once, at close().
  bool ok = true;

  void bytes(const void *p, size_t n) {
    // The test of n keeps an empty vector, whose data pointer may be null, out of fwrite.
    if (n && fwrite(p, 1, n, fp) != n) ok = false;
  }
  void int32(int v) {
    unsigned char b[4];
    putBe32(b, static_cast<uint32_t>(v));
    bytes(b, 4);
  }
  void int24(int v) {
    unsigned char b[3];
    putBe24(b, v);
    bytes(b, 3);
  }
  bool close() {
    fp = nullptr;
    // After a failed write the close is not even attempted, so the rename that goes with it does
    // not happen.
    return ok && file.close() == 0;  // a failed write is dropped with its file
  }
};

int writeFailed(const char *who, const char *fname) {
  ErrorPrintf(ERROR_BAD_FILE_DATA, "%s(%s): writing the file failed", who, fname);
  return ERROR_BAD_FILE_DATA;
}

// writeTrailer has already written the tag when it calls this, so a block must follow in any case;
// a surface without geometry writes the defaults of initVolGeom.
void writeVolGeomBlock(OutFile &out, const MRIS *mris) {
  VOL_GEOM unknown;
  initVolGeom(&unknown);
  writeVolGeom(out.fp, mris->vg ? mris->vg : &unknown);
}

// Expects the stream to stand just after the faces. The flag and geometry chunks are a bare tag
// and their data, without a length, while the area and command lines go through the TAG functions.
// The order is free for readTrailer, which dispatches on each tag.
void writeTrailer(OutFile &out, const MRIS *mris) {
  out.int32(TAG_REALRAS_FLAG);
  out.int32(mris->real_ras);
  out.int32(TAG_SURF_VOLGEOM);
  writeVolGeomBlock(out, mris);
  // An area of zero, as on a surface that never had one, falls below this threshold and writes no
  // chunk.
  if (std::fabs(mris->group_avg_surface_area) >= 1.1920929e-7f) {
    printf("writing group avg surface area %2.0f cm^2 into surface file\n",
           mris->group_avg_surface_area / 100.0);
    long long here = 0;
    TAGwriteStart(out.fp, TAG_GROUP_AREA, &here, 4);
    if (fwriteFloat(mris->group_avg_surface_area, out.fp) != 1) out.ok = false;
    TAGwriteEnd(out.fp, here);
  }
  for (int i = 0; i < mris->ncmds; i++) {
    if (!mris->cmdlines[i]) continue;
    // The terminating NUL is part of the chunk: "abc" is written as 4 bytes.
    TAGwrite(out.fp, TAG_COMMAND_LINE, mris->cmdlines[i],
             static_cast<long long>(std::strlen(mris->cmdlines[i])) + 1);
  }
  // The geometry and TAG functions write to the stream directly, past the checks in bytes(); the
  // stream's error flag brings their failures into ok.
  if (ferror(out.fp)) out.ok = false;
}

void writeVertices(OutFile &out, const MRIS *mris) {
  // Widened before the multiplication, since 12 bytes for 200 million vertices already exceed an
  // int. The whole block is encoded first and then written in one call.
  std::vector<unsigned char> buf(static_cast<size_t>(mris->nvertices) * 12);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    const float xyz[3] = {v.x, v.y, v.z};
    for (int k = 0; k < 3; k++) {
      uint32_t u;
      std::memcpy(&u, &xyz[k], 4);
      putBe32(buf.data() + 12 * static_cast<size_t>(vno) + 4 * k, u);
    }
  }
  out.bytes(buf.data(), buf.size());
}

}  // namespace

// ------------------------------------------------------------ public entries

int MRISfileNameType(const char *fname) {
  if (!fname) return SURFFMT_BINARY;
  // A volume extension is recognised before the table of surface suffixes is looked at. The
  // returned string belongs to this function and is needed only as a yes or no.
  if (char *ext = IDextensionFromName(fname)) {
    std::free(ext);
    return SURFFMT_VOLUME;
  }
  std::string part = fname;
  const size_t slash = part.rfind('/');
  if (slash != std::string::npos) part = part.substr(slash + 1);
  // Cuts at the last '#' and then at the last '@' of the base name. "lh.white.asc#3" becomes
  // "lh.white.asc", whose suffix is asc. "x@geo@1" becomes "x@geo", and the '@' still in it then
  // marks geo as the type, ahead of any dot.
  for (char cut : {'#', '@'}) {
    const size_t at = part.rfind(cut);
    if (at != std::string::npos) part.resize(at);
  }
  std::string suffix;
  const size_t at = part.rfind('@');
  if (at != std::string::npos) {
    suffix = part.substr(at + 1);
  } else {
    const size_t dot = part.rfind('.');
    if (dot != std::string::npos) suffix = part.substr(dot + 1);
  }
  for (char &c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const struct {
    const char *suffix;
    int type;
  } table[] = {{"ASC", SURFFMT_ASCII}, {"GEO", SURFFMT_GEO},  {"TRI", SURFFMT_ICO},
               {"ICO", SURFFMT_ICO},   {"VTK", SURFFMT_VTK},  {"STL", SURFFMT_STL},
               {"GII", SURFFMT_GIFTI}, {"QVX", SURFFMT_QVX},  {"QVZ", SURFFMT_QVX},
               {"ANNOT", SURFFMT_ANNOT}};
  // The suffix was put in upper case above, so names match in either case. An ordinary name such
  // as "lh.white" has the suffix WHITE, finds no row and is taken as binary.
  for (const auto &row : table)
    if (suffix == row.suffix) return row.type;
  return SURFFMT_BINARY;
}

MRIS *mrisReadTriangleFile(const char *fname, double pct) {
  InFile in;
  if (!in.open(fname)) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "mrisReadTriangleFile(%s): could not open file", fname);
    ErrorPrintf(ERROR_NO_SUCH_FILE, "mrisReadTriangleFile failed.\n");
    return nullptr;
  }
  // Steps over the magic number without testing it; readBinary has matched it before it comes
  // here.
  if (fseeko(in.fp, 3, SEEK_SET) != 0) return badFile(fname, "no magic number");
  // The creation line, then the blank line the writer puts after it.
  int c;
  // Bounds the search for the end of the line, so that a file without a newline near its start is
  // refused instead of being scanned to its end.
  size_t linelen = 0;
  while ((c = fgetc(in.fp)) != EOF && c != '\n')
    if (++linelen > 4096) return badFile(fname, "creation line has no end");
  if (c == EOF) return badFile(fname, "file ends inside the creation line");
  c = fgetc(in.fp);
  // Anything but a newline here already belongs to the vertex count and is put back for
  // freadIntEx.
  if (c != '\n' && c != EOF) ungetc(c, in.fp);

  int nvertices = 0, nfaces = 0;
  if (freadIntEx(&nvertices, in.fp) != 1 || freadIntEx(&nfaces, in.fp) != 1)
    return badFile(fname, "file ends inside the vertex and face counts");
  // Must precede the size check below: negative counts would make the bytes needed negative, and
  // that check would let them through.
  if (nvertices < 0 || nfaces < 0) {
    char msg[120];
    snprintf(msg, sizeof msg, "negative counts: %d vertices and %d faces", nvertices, nfaces);
    return badFile(fname, msg);
  }
  // Completion needs a mesh: neighbourhoods of a surface without faces are empty.
  if (nvertices == 0 || nfaces == 0) return badFile(fname, "file has no vertices or no faces");
  // Vertices are three floats and faces three ints, 12 bytes each. With 1000 vertices and 1996
  // faces, 35952 bytes must be left. The 64-bit constants keep the products from overflowing.
  if (12LL * nvertices + 12LL * nfaces > in.remaining()) {
    char msg[200];
    snprintf(msg, sizeof msg, "%d vertices and %d faces need %lld bytes, the file has %lld left",
             nvertices, nfaces, 12LL * nvertices + 12LL * nfaces, in.remaining());
    return badFile(fname, msg);
  }
  if (verboseDetail()) printf("surface %s: %d vertices and %d faces.\n", fname, nvertices, nfaces);
  int maxv = 0, maxf = 0;
  if (!capacity(nvertices, pct, &maxv) || !capacity(nfaces, pct, &maxf))
    return badFile(fname, "counts too large for the over-allocation factor");
  SurfacePtr owner(MRISoverAlloc(maxv, maxf, nvertices, nfaces));
  MRIS *mris = owner.get();
  // Makes MRISwrite_new choose the triangle format for names that select no other.
  mris->file_kind = 3;

  // Filled whole by the reads below.
  const std::unique_ptr<unsigned char[]> buf(new unsigned char[12 * static_cast<size_t>(std::max(nvertices, nfaces))]);
  if (!in.readBytes(buf.get(), 12 * static_cast<size_t>(nvertices)))
    return badFile(fname, "vertices are truncated");
  // Vertices and faces are converted in parallel (progress reports keep the
  // loop in order); the first bad one in file order is the one reported.
  const bool par = !progress_callback && ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nvertices > 16384;
  // INT_MAX stands for no bad vertex. Threads keep the lowest index they meet and the reduction
  // takes the smallest of them, so the report does not depend on the number of threads.
  int firstBad = INT_MAX;
#pragma omp parallel for if (par) schedule(static) reduction(min : firstBad)
  for (int vno = 0; vno < nvertices; vno++) {
    if (vno % 100 == 0) exec_progress_callback(vno, nvertices, 0, 1);
    const unsigned char *p = buf.get() + 12 * static_cast<size_t>(vno);
    const float x = beFloat(p), y = beFloat(p + 4), z = beFloat(p + 8);
    // Phrased as a negated "within bounds" so that NaN, for which each comparison is false, is
    // rejected along with coordinates beyond 10000 either way.
    if (!(std::fabs(x) <= 10000 && std::fabs(y) <= 10000 && std::fabs(z) <= 10000)) {
      if (vno < firstBad) firstBad = vno;
      continue;
    }
    MRISsetXYZ(mris, vno, x, y, z);
  }
  // Looks the vertex up in the raw buffer again to name the axis, which has to happen before the
  // faces are read into the same buffer. Reporting here also keeps error output and the return out
  // of the parallel loop.
  if (firstBad != INT_MAX) {
    static const char axis[3] = {'x', 'y', 'z'};
    const unsigned char *p = buf.get() + 12 * static_cast<size_t>(firstBad);
    for (int k = 0; k < 3; k++) {
      const float c = beFloat(p + 4 * k);
      if (!(std::fabs(c) <= 10000)) {
        char msg[120];
        snprintf(msg, sizeof msg, "vertex %d %c coordinate %f!", firstBad, axis[k], c);
        return badFile(fname, msg);
      }
    }
  }
  if (!in.readBytes(buf.get(), 12 * static_cast<size_t>(nfaces)))
    return badFile(fname, "faces are truncated");
  const bool parFaces = ROMP_if_parallel1(ROMP_LEVEL_HIGH) && nfaces > 16384;
  // Holds face and corner in one number, 3 * face + corner, so that a minimum finds the first bad
  // corner in file order. Corner 2 of face 7 is 23, and 23 / 3 and 23 % 3 give 7 and 2 back. It is
  // 64 bits wide because three times the face count may not fit an int.
  long long firstBadCorner = LLONG_MAX;
#pragma omp parallel for if (parFaces) schedule(static) reduction(min : firstBadCorner)
  for (int fno = 0; fno < nfaces; fno++) {
    const unsigned char *p = buf.get() + 12 * static_cast<size_t>(fno);
    for (int k = 0; k < 3; k++) {
      // An index above INT_MAX turns negative in the cast and is caught by the lower bound.
      const int vno = static_cast<int>(be32(p + 4 * k));
      if (vno < 0 || vno >= nvertices) {
        firstBadCorner = std::min(firstBadCorner, 3LL * fno + k);
        // The later corners of this face come after the one just recorded and could not lower the
        // minimum.
        break;
      }
      mris->faces[fno].v[k] = vno;
    }
  }
  if (firstBadCorner != LLONG_MAX) {
    const int fno = static_cast<int>(firstBadCorner / 3), k = static_cast<int>(firstBadCorner % 3);
    char msg[120];
    snprintf(msg, sizeof msg, "f[%d]->v[%d] = %d - out of range!", fno, k,
             static_cast<int>(be32(buf.get() + 12 * static_cast<size_t>(fno) + 4 * k)));
    return badFile(fname, msg);
  }
  if (!readTrailer(in, mris, fname, false)) return nullptr;
  return owner.release();
}

namespace {
bool hasEdge(const MRIS *mris) {
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const int *v = mris->faces[fno].v;
    // Two comparisons are enough: if both pairs are equal, all three corners are the same vertex.
    // The face (4, 4, 7) has an edge, (4, 4, 4) has none.
    if (v[0] != v[1] || v[1] != v[2]) return true;
  }
  return false;
}
}  // namespace

namespace {

MRIS *readAndComplete(const char *fname, double pct, bool *ringsDone) {
  // Set before the first return, since MRISread passes an uninitialised flag and tests it
  // afterwards.
  if (ringsDone) *ringsDone = false;
  if (!nameFits(fname, "MRISread")) return nullptr;
  const int type = MRISfileNameType(fname);
  // A name of this type ends the process instead of returning null as the other refusals do.
  if (type == SURFFMT_QVX)
    ErrorExit(ERROR_BAD_FILE_DATA, "ERROR: MRISread: cannot read surface data from file %s!\n",
              fname);
  // Icosahedron files come back as the builder made them, without the
  // completion every other format gets.
  SurfacePtr mris(type == SURFFMT_ICO ? ICOreadOverAlloc(fname, pct, 1.0)
                                      : readByType(type, fname, pct));
  // The reader has already reported what went wrong, so nothing is added here.
  if (!mris) return nullptr;
  // The completion and the neighbourhoods of MRISread need a mesh: some
  // face with two distinct corners, so that some vertex has a neighbour.
  if (mris->nvertices == 0 || mris->nfaces == 0) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISread(%s): file has no vertices or no faces", fname);
    return nullptr;
  }
  if (!hasEdge(mris.get())) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISread(%s): no face has two distinct vertices", fname);
    return nullptr;
  }
  if (type == SURFFMT_ICO) return mris.release();
  // A non-null ringsDone doubles as the request to build the neighbourhoods during completion.
  // MRISreadOverAlloc passes null and gets 1-rings only.
  if (!complete(mris.get(), fname, type == SURFFMT_GIFTI, ringsDone != nullptr, ringsDone)) return nullptr;
  return mris.release();
}

}  // namespace

MRIS *MRISreadOverAlloc_new(const char *fname, double pct) { return readAndComplete(fname, pct, nullptr); }

MRIS *MRISreadOverAlloc(const char *fname, double pct) { return MRISreadOverAlloc_new(fname, pct); }

// The neighbourhoods are usually built with the completion already, which
// leaves the surface as the two calls below would.
MRIS *MRISread(const char *fname) {
  bool ringsDone;
  MRIS *mris = readAndComplete(fname, 1.0, &ringsDone);
  // A null surface and a finished one both leave here; otherwise the calls below build three rings
  // with their distances and then put the 1-ring back in use.
  if (!mris || ringsDone) return mris;
  MRISsetNeighborhoodSizeAndDist(mris, 3);
  MRISresetNeighborhoodSize(mris, 1);
  return mris;
}

namespace {

bool regularFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The source geometry's centre, when the transform file did not carry it:
// from the surface's own geometry, else from the subject's orig volume.
void fillTransformSource(MRIS *mris, VOL_GEOM *src, const char *dir) {
  // Copies only the centre; the other fields of the transform's source geometry stay as they were
  // read.
  if (mris->vg && mris->vg->valid) {
    src->c_r = mris->vg->c_r;
    src->c_a = mris->vg->c_a;
    src->c_s = mris->vg->c_s;
    if (verboseDetail())
      std::fprintf(stderr, "INFO: found the orig volume info on %s in the surface data.\n",
                   mris->vg->fname);
    return;
  }
  char orig[1100];
  MRI *header = nullptr;
  // snprintf returns the length the path would need, so a path too long for the bound is treated
  // as a missing volume. regularFile also turns away a directory of that name.
  if (std::snprintf(orig, sizeof orig, "%s/../mri/orig", dir) < 1024 && regularFile(orig))
    header = MRIreadHeader(orig, -1);
  if (header) {
    getVolGeom(header, src);
    // Besides the transform, the surface takes over the volume's geometry, so a later write puts
    // it into the file's trailer.
    if (!mris->vg) mris->vg = static_cast<VOL_GEOM *>(std::calloc(1, sizeof(VOL_GEOM)));
    if (mris->vg) getVolGeom(header, mris->vg);
    MRIfree(&header);
    if (verboseDetail()) {
      std::fprintf(stderr, "INFO: found the orig volume (mri/orig) to get c_(ras) information for src\n");
      std::fprintf(stderr, "INFO: added info to the surface.\n");
    }
    return;
  }
  if (verboseDetail()) {
    std::fprintf(stderr, "INFO: cannot find mri/orig volume to get c_(ras) information.\n");
    std::fprintf(stderr, "INFO: transform src volume information cannot be found. assume c_(ras) = 0\n");
    std::fprintf(stderr, "INFO: destination surface points may be shifted in the volume.\n");
    std::fprintf(stderr, "INFO: you should put the src info in the transform.\n");
  }
  // A zero centre makes the first translation in mrisReadTransform the identity.
  src->c_r = src->c_a = src->c_s = 0;
}

bool centresDiffer(float a, float b) {
  const double d = std::fabs(static_cast<double>(a) - static_cast<double>(b));
  // The negation makes a NaN centre count as different, so it leads to the warning too.
  return !(d < 1.1920929e-7);
}

// Identity with the translation column (x, y, z).
MATRIX *translation(float x, float y, float z) {
  MATRIX *m = MatrixIdentity(4, nullptr);
  // MATRIX rows and columns are numbered from 1, so [1][4] to [3][4] is the translation column.
  m->rptr[1][4] = x;
  m->rptr[2][4] = y;
  m->rptr[3][4] = z;
  return m;
}

}  // namespace

// Returns -1 when the name is unusable or no readable transform is found, with the surface's
// transform fields untouched. A transform of another kind than RAS to RAS ends the process.
int mrisReadTransform(MRIS *mris, const char *fname) {
  if (!mris || !fname || std::strlen(fname) > kMaxName) return -1;
  char dir[1024];
  FileNamePath(fname, dir);
  char xfm[1100];
  if (snprintf(xfm, sizeof xfm, "%s/../mri/transforms/talairach.xfm", dir) >= 1024) return -1;
  if (!FileExists(xfm)) return -1;
  LTA *lta = LTAreadEx(xfm);
  if (!lta) {
    errno = 0;
    ErrorPrintf(ERROR_NO_SUCH_FILE, "mrisReadTransform: could not read xform file '%s'", xfm);
    return -1;
  }
  if (lta->type != LINEAR_RAS_TO_RAS)
    ErrorExit(ERROR_BAD_ARGUMENT, "the transform is not RAS-TO-RAS.  not supported.");
  if (mris->talairach_lta) LTAfree(&mris->talairach_lta);
  // The surface owns the transform from here on. src and dst below point into it, so centres
  // filled in for them also stay in the stored copy.
  mris->talairach_lta = lta;
  LINEAR_TRANSFORM *lt = &lta->xforms[0];
  VOL_GEOM *src = &lt->src, *dst = &lt->dst;
  if (!src->valid) {
    fillTransformSource(mris, src, dir);
  } else if (mris->vg && mris->vg->valid &&
             (centresDiffer(mris->vg->c_r, src->c_r) || centresDiffer(mris->vg->c_a, src->c_a) ||
              centresDiffer(mris->vg->c_s, src->c_s))) {
    std::fprintf(stderr,
                 "WARNING: the source volume info is not consistent between the info contained\n");
    std::fprintf(stderr,
                 "WARNING: in the surface data (%f,%f,%f) and that of the transform (%f,%f,%f).\n",
                 mris->vg->c_r, mris->vg->c_a, mris->vg->c_s, src->c_r, src->c_a, src->c_s);
  }
  if (!dst->valid) {
    if (verboseDetail()) {
      std::fprintf(stderr, "INFO: transform dst volume information cannot be found.\n");
      std::fprintf(stderr, "INFO: if the target is MNI average_305, then you can do 'setenv USE_AVERAGE305 true'\n");
      std::fprintf(stderr, "INFO: otherwise c_(ras) is set to 0. destination surface points may be shifted.\n");
    }
    // The variable need only exist; its value is not looked at. Without it the destination keeps
    // the centre it was loaded with.
    if (std::getenv("USE_AVERAGE305")) {
      dst->c_r = -0.095f;
      dst->c_a = -16.51f;
      dst->c_s = 9.75f;
    }
  }
  // Surface RAS to talairach surface RAS: D * M * S, with S and D moving to
  // and from the two volumes' centres.
  MATRIX *S = translation(src->c_r, src->c_a, src->c_s);
  MATRIX *D = translation(-dst->c_r, -dst->c_a, -dst->c_s);
  // Applied to a point, the product works from right to left. With an identity M, a source centre
  // of 5 and a destination centre of 2, the coordinate 10 goes to 15, stays 15 and ends as 13.
  MATRIX *MS = MatrixMultiply(lt->matrix, S, nullptr);
  if (mris->sras_to_tal_sras) MatrixFree(&mris->sras_to_tal_sras);
  if (mris->tal_sras_to_sras) MatrixFree(&mris->tal_sras_to_sras);
  mris->sras_to_tal_sras = MatrixMultiply(D, MS, nullptr);
  mris->tal_sras_to_sras = MatrixInverse(mris->sras_to_tal_sras, nullptr);
  MatrixFree(&S);
  MatrixFree(&D);
  MatrixFree(&MS);
  mris->talairach_loaded = 1;
  return 0;
}

int MRISreadTransform(MRIS *mris, const char *fname) { return mrisReadTransform(mris, fname); }

int MRISwriteTriangularSurface(MRIS *mris, const char *fname) {
  const char *user = getenv("USER");
  if (!user) user = getenv("LOGNAME");
  if (!user) user = "UNKNOWN";
  const std::string date = currentDateTime(true);
  if (verboseDetail())
    printf("writing surface file %s, created by %s on %s.\n", fname, user, date.c_str());
  OutFile out(fname);
  if (!out.fp) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISwriteTriangularSurface(%s): can't create file\n", fname);
    return ERROR_BAD_FILE_DATA;
  }
  out.int24(TRIANGLE_FILE_MAGIC);
  // The first newline ends the creation line and the second is the blank line;
  // mrisReadTriangleFile takes one of each before it reads the counts.
  const std::string line = std::string("created by ") + user + " on " + date + "\n\n";
  out.bytes(line.data(), line.size());
  out.int32(mris->nvertices);
  out.int32(mris->nfaces);
  writeVertices(out, mris);
  std::vector<unsigned char> buf(static_cast<size_t>(mris->nfaces) * 12);
  for (int fno = 0; fno < mris->nfaces; fno++)
    for (int k = 0; k < 3; k++)
      putBe32(buf.data() + 12 * static_cast<size_t>(fno) + 4 * k,
              static_cast<uint32_t>(mris->faces[fno].v[k]));
  out.bytes(buf.data(), buf.size());
  writeTrailer(out, mris);
  if (!out.close()) return writeFailed("MRISwriteTriangularSurface", fname);
  return 0;
}

// Copies t1 corner by corner and, after the corner where a shared edge begins, inserts t2's
// remaining corner. The edge must run the opposite way in t2, as it does between consistently
// oriented neighbours. (0, 1, 2) with (0, 2, 3) gives 0, 1, 2 and then 3, because t2 holds the
// edge 0 to 2. No shared edge leaves three corners and two would need five; both return false.
bool quadCombine(int quad[4], const int t1[3], const int t2[3]) {
  int placed = 0;
  for (int i = 0; i < 3; i++) {
    if (placed == 4) return false;
    quad[placed++] = t1[i];
    const int next = t1[(i + 1) % 3];
    for (int r = 0; r < 3; r++) {
      const int p = t2[r], q = t2[(r + 1) % 3], s = t2[(r + 2) % 3];
      if (p == t1[i] && s == next) {
        if (placed == 4) return false;
        quad[placed++] = q;
      }
    }
  }
  return placed == 4;
}

int MRISwriteQuadSurface(MRIS *mris, const char *fname) {
  // Walk the faces pairing each with the next when they form a quad.
  std::vector<int> quads;
  quads.reserve(static_cast<size_t>(mris->nfaces) * 4);
  for (int i = 0; i < mris->nfaces;) {
    int q[4];
    const int *a = mris->faces[i].v;
    // Only the face directly after this one is tried, so pairs are found where the two halves of a
    // quad are stored next to each other. A successful pair moves on by two faces.
    if (i + 1 < mris->nfaces && quadCombine(q, a, mris->faces[i + 1].v)) {
      i += 2;
    } else {
      // A face without a partner repeats its middle corner: (5, 6, 7) is stored as 5, 6, 6, 7.
      // readQuadFile drops the half that collapses and gets the one triangle back.
      q[0] = a[0];
      q[1] = a[1];
      q[2] = a[1];
      q[3] = a[2];
      i += 1;
    }
    quads.insert(quads.end(), q, q + 4);
  }
  const long long nquads = static_cast<long long>(quads.size() / 4);
  // 0xFFFFFF, or 16777215, is the largest number three bytes hold. The check comes before the
  // output is opened, so a refused surface leaves no trace on disk.
  if (mris->nvertices > 0xFFFFFF || nquads > 0xFFFFFF) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA,
                "MRISwrite(%s): %d vertices and %lld quads do not fit the 3-byte numbers of a "
                "quad file",
                fname, mris->nvertices, nquads);
    return ERROR_BAD_FILE_DATA;
  }
  OutFile out(fname);
  if (!out.fp) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "MRISwrite(%s): can't create file\n", fname);
    return ERROR_BAD_FILE_DATA;
  }
  out.int24(QUAD_FILE_MAGIC_FLOAT);
  out.int24(mris->nvertices);
  out.int24(static_cast<int>(nquads));
  writeVertices(out, mris);
  std::vector<unsigned char> buf(quads.size() * 3);
  for (size_t i = 0; i < quads.size(); i++) putBe24(buf.data() + 3 * i, quads[i]);
  out.bytes(buf.data(), buf.size());
  writeTrailer(out, mris);
  if (!out.close()) return writeFailed("MRISwrite", fname);
  return 0;
}

int MRISisVolumeName(const char *fname) { return IDisVolumeOnlyName(fname); }

int MRISwrite_new(MRIS *mris, const char *fname) {
  if (!nameFits(fname, "MRISwrite")) return ERROR_BAD_ARGUMENT;
  // A system error left by an earlier call has nothing to do with this write.
  errno = 0;
  // Tested ahead of the format switch, where a volume name has no case and would fall through to
  // the binary writers.
  if (MRISisVolumeName(fname)) {
    ErrorPrintf(ERROR_BAD_ARGUMENT,
                "MRISwrite(%s): a volume file name; a surface is not written under it", fname);
    return ERROR_BAD_ARGUMENT;
  }
  const int type = MRISfileNameType(fname);
  switch (type) {
    case SURFFMT_ASCII: return MRISwriteAscii(mris, fname);
    case SURFFMT_VTK: return MRISwriteVTK(mris, fname);
    case SURFFMT_GEO: return MRISwriteGeo(mris, fname);
    case SURFFMT_ICO: return MRISwriteICO(mris, fname);
    case SURFFMT_STL:
      // A failed STL write is a failure like any other writer's.
      if (mrisWriteSTL(mris, fname)) return 0;
      ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISwrite(%s): could not write the STL file", fname);
      return ERROR_NO_SUCH_FILE;
    case SURFFMT_GIFTI: return MRISwriteGIFTI(mris, 1008, fname, nullptr);  // point-set intent
    default: break;
  }
  // Reached for names that select no other writer. The kind set by the reader decides: 3, from
  // triangle, ASCII and VTK files, keeps triangles, and anything else is written as quads.
  if (mris->file_kind == 3) return MRISwriteTriangularSurface(mris, fname);
  return MRISwriteQuadSurface(mris, fname);
}

int MRISwrite(MRIS *mris, const char *fname) { return MRISwrite_new(mris, fname); }

int MRISwriteField(MRIS *mris, const char **fields, int nfields, const char *fname) {
  if (nfields < 1) {
    errno = 0;
    ErrorPrintf(ERROR_BAD_ARGUMENT, "MRISwriteField(%s): no fields to write", fname);
    return ERROR_BAD_ARGUMENT;
  }
  MRI *mri = nullptr;
  // Runs from the last field to the first, so the call that starts with no volume names the
  // highest frame; the later calls fill lower frames of the volume it returned.
  for (int k = nfields - 1; k >= 0; k--) {
    mri = MRIcopyMRIS(mri, mris, k, fields[k]);
    if (!mri) exit(1);
  }
  const int rc = MRIwrite(mri, fname);
  MRIfree(&mri);
  return rc;
}

// ---------------------------------------------------------------- text formats

namespace {

constexpr int kTextLine = 1024;

long textFileSize(FILE *fp) {
  struct stat st;
  // A failed fstat gives 0, and countsFit then refuses any file that claims a vertex or a face.
  return fstat(fileno(fp), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Every vertex and face a text file lists takes at least two bytes, so a
// count beyond the file's size can only be a corrupt header.
bool countsFit(long size, int nvertices, int nfaces) {
  // A file of 1000 bytes that claims 5000 vertices is turned away here, before MRISalloc is asked
  // for them.
  return nvertices >= 0 && nfaces >= 0 && nvertices <= size && nfaces <= size;
}

// The common exit of the text readers: closes the stream, frees the partial surface and reports.
// Either pointer may be null. fmt must contain exactly one %s, for the file name.
MRIS *refuse(FILE *fp, MRIS *mris, int code, const char *fmt, const char *fname) {
  if (fp) std::fclose(fp);
  mrisDiscardSurface(mris);
  // After a failed fopen errno says why, so that one case leaves it alone.
  if (code != ERROR_NO_SUCH_FILE) errno = 0;  // a data fault, not a system one
  ErrorPrintf(code, fmt, fname);
  return nullptr;
}

void countCorner(MRIS *mris, int vno) {
  VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
  if (vt.num < UINT8_MAX) vt.num++;  // recounted, with a check, by the completion
}

// Numbers 1, 2, ... of the unripped vertices (0 for ripped ones), and the
// unripped faces whose corners all have a number.
std::vector<int> numberUnripped(const MRIS *mris, int *nvertices) {
  // Ripflags 0, 1, 0 give the numbers 1, 0, 2 and a count of 2. As numbering starts at 1, the 0
  // can mark vertices that are not written.
  std::vector<int> number(static_cast<size_t>(mris->nvertices), 0);
  int n = 0;
  for (int vno = 0; vno < mris->nvertices; vno++)
    if (!mris->vertices[vno].ripflag) number[vno] = ++n;
  *nvertices = n;
  return number;
}

std::vector<int> writableFaces(const MRIS *mris, const std::vector<int> &number) {
  std::vector<int> faces;
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FACE &f = mris->faces[fno];
    // A face touching an unwritten vertex has to go as well, since its corner would have no number
    // in the file.
    if (!f.ripflag && number[f.v[0]] && number[f.v[1]] && number[f.v[2]]) faces.push_back(fno);
  }
  return faces;
}

// The stream of a text surface file (written under a temporary name, see
// OutFile); null after a report when it cannot be opened.
FILE *openForWriting(FioFile &out, const char *who, const char *fname) {
  if (!out.ok()) ErrorPrintf(ERROR_NO_SUCH_FILE, "%s: could not open file %s", who, fname);
  return out.fp();
}

int finishWriting(FioFile &out, const char *who, const char *fname) {
  if (out.close() != 0) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "%s: could not write file %s", who, fname);
    return ERROR_NO_SUCH_FILE;
  }
  return 0;
}

// The first text line of the VTK reader that begins with one of two words.
bool startsWith(const char *line, const char *a, const char *b) {
  // Matches prefixes, in the two spellings given; mixed case such as "Points" is not recognised.
  return std::strncmp(line, a, std::strlen(a)) == 0 || std::strncmp(line, b, std::strlen(b)) == 0;
}

// "WORD %d ..." or "word %d ..." as far as the first count; true and the
// counts when it parses.
int scanKeyword(const char *line, const char *upper, const char *lower, const char *rest, int *a, int *b) {
  char fmt[64];
  std::snprintf(fmt, sizeof fmt, "%s %s", upper, rest);
  // Returns how many counts were parsed, trying the upper-case word first. "POLYGONS 10 40" gives
  // 2; a line with one count gives 1 and leaves the other variable as it was. rest must hold as
  // many conversions as there are non-null pointers.
  int n = b ? std::sscanf(line, fmt, a, b) : std::sscanf(line, fmt, a);
  if (n >= 1) return n;
  std::snprintf(fmt, sizeof fmt, "%s %s", lower, rest);
  return b ? std::sscanf(line, fmt, a, b) : std::sscanf(line, fmt, a);
}

MRIS *vtkFail(FILE *fp, const char *fmt, ...) KQ_PRINTF(2, 3);
MRIS *vtkFail(FILE *fp, const char *fmt, ...) {
  // The stream is closed here, so a caller must not touch it again; helpers that return false
  // after this leave MRISreadVTK nothing to do but return null.
  std::fclose(fp);
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  errno = 0;  // a data fault, not a system one
  ErrorPrintf(ERROR_NO_SUCH_FILE, "%s", msg);
  return nullptr;
}

// One corner of a face of a VTK file: stored in a new surface, or checked
// against the given one. False after the report (the file is closed then).
bool takeVtkCorner(FILE *fp, MRIS *mris, bool given, int fno, int k, long long vno,
                   const char *fname) {
  // The face readers pass -1 for a number that did not parse, so a truncated or garbled file is
  // reported by this check too.
  if (vno < 0 || vno >= mris->nvertices) {
    vtkFail(fp, "MRISreadVTK: invalid vertex num in %s, vno = %lld\n", fname, vno);
    return false;
  }
  FACE &f = mris->faces[fno];
  // A surface supplied by the caller is compared corner by corner and its faces are not changed.
  if (given) {
    if (f.v[k] == vno) return true;
    vtkFail(fp, "MRISreadVTK: error reading file %s, mismatched faces=%d/%lld\n", fname, f.v[k],
            vno);
    return false;
  }
  f.v[k] = static_cast<int>(vno);
  countCorner(mris, f.v[k]);
  return true;
}

// The faces of the legacy layout: per face its corner count (3) and corners.
bool readVtkCountedFaces(FILE *fp, MRIS *mris, bool given, int nfaces, const char *fname) {
  for (int fno = 0; fno < nfaces; fno++) {
    int points = 0;
    // Only triangles are accepted, and the leading count of each face is checked because the
    // totals in the section header could agree without it.
    if (std::fscanf(fp, "%d ", &points) != 1 || points != 3) {
      vtkFail(fp, "MRISreadVTK: error reading file %s, facepoints != 3\n", fname);
      return false;
    }
    for (int k = 0; k < VERTICES_PER_FACE; k++) {
      int vno = -1;
      if (std::fscanf(fp, "%d", &vno) != 1) vno = -1;
      if (!takeVtkCorner(fp, mris, given, fno, k, vno, fname)) return false;
    }
  }
  return true;
}

// The faces of the 5.x layout: an OFFSETS line and the offset of every
// face's first corner plus a closing one, then a CONNECTIVITY line and the
// corners, 3 per face (the connectivity size was checked against the face
// count). The offsets must start at 0 and rise by 3, within the connectivity.
bool readVtkOffsetFaces(FILE *fp, MRIS *mris, bool given, int nfaces, const char *fname) {
  char line[kTextLine];
  const char *cp = fgetl(line, kTextLine, fp);
  if (!cp || !startsWith(cp, "OFFSETS", "offsets")) {
    vtkFail(fp, "MRISreadVTK: error reading file %s, no OFFSETS array\n", fname);
    return false;
  }
  const long long corners = 3LL * nfaces;
  long long previous = 0;
  // There is one offset more than there are faces, so the loop includes nfaces itself. Two faces
  // need 0, 3 and 6, with corners equal to 6.
  for (int i = 0; i <= nfaces; i++) {
    long long offset = -1;
    // The preset of -1 and the first three conditions cover a missing number, a wrong start and a
    // descending offset. Steps that rise by something other than 3 get their own message below.
    if (std::fscanf(fp, "%lld", &offset) != 1 || (i == 0 && offset != 0) || offset < previous ||
        offset > corners) {
      vtkFail(fp, "MRISreadVTK: error reading file %s, invalid POLYGON offsets\n", fname);
      return false;
    }
    if (i > 0 && offset - previous != 3) {
      vtkFail(fp, "MRISreadVTK: error reading file %s, facepoints != 3\n", fname);
      return false;
    }
    previous = offset;
  }
  cp = fgetl(line, kTextLine, fp);
  if (!cp || !startsWith(cp, "CONNECTIVITY", "connectivity")) {
    vtkFail(fp, "MRISreadVTK: error reading file %s, no CONNECTIVITY array\n", fname);
    return false;
  }
  for (int fno = 0; fno < nfaces; fno++)
    for (int k = 0; k < VERTICES_PER_FACE; k++) {
      long long vno = -1;
      if (std::fscanf(fp, "%lld", &vno) != 1) vno = -1;
      if (!takeVtkCorner(fp, mris, given, fno, k, vno, fname)) return false;
    }
  return true;
}

// True when the next item of the stream begins with a letter (a keyword
// line) rather than a number; only white space is consumed.
bool nextIsWord(FILE *fp) {
  int c;
  do c = std::fgetc(fp);
  while (c != EOF && std::isspace(c));
  // The end of the file counts as no word, so the caller takes the legacy layout and fails when it
  // looks for the numbers.
  if (c == EOF) return false;
  std::ungetc(c, fp);
  return std::isalpha(c) != 0;
}

// True for the header line that names the binary encoding.
bool isBinaryLine(const char *line) {
  if (!startsWith(line, "BINARY", "binary")) return false;
  // Only white space may follow the six letters, so a longer word or a title that merely begins
  // with them is not taken for the encoding line.
  for (const char *p = line + 6; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// n numbers of a cell section read and dropped; false when one is missing.
bool skipVtkNumbers(FILE *fp, long long n) {
  for (long long i = 0; i < n; i++) {
    long long ignored;
    if (std::fscanf(fp, "%lld", &ignored) != 1) return false;
  }
  return true;
}

// A VERTICES or LINES section (VTK writes them before the polygons of a
// mixed polydata): points and segments, no faces of a surface, so skipped.
// Its line gives the cell count and the size; the legacy layout follows
// with the size's numbers, the 5.x one with an OFFSETS array of count
// numbers and a CONNECTIVITY array of size numbers. False after a report
// (the file is closed then).
bool skipVtkCells(FILE *fp, const char *header, long size, const char *fname) {
  char name[16] = {0};
  long long count = -1, numbers = -1;
  // Each cell and number takes up space in the file, so counts beyond its size are refused; that
  // also bounds the loops that skip them. The width of 15 leaves room for the terminator in name.
  if (std::sscanf(header, "%15s %lld %lld", name, &count, &numbers) != 3 || count < 0 ||
      numbers < 0 || count > size || numbers > size) {
    vtkFail(fp, "MRISreadVTK: error reading file %s, invalid %s section\n", fname, name);
    return false;
  }
  char line[kTextLine];
  bool ok;
  if (!nextIsWord(fp) || (count == 0 && numbers == 0)) {
    ok = skipVtkNumbers(fp, numbers);
  } else {
    const char *cp = fgetl(line, kTextLine, fp);
    ok = cp && startsWith(cp, "OFFSETS", "offsets") && skipVtkNumbers(fp, count);
    cp = ok ? fgetl(line, kTextLine, fp) : nullptr;
    ok = cp && startsWith(cp, "CONNECTIVITY", "connectivity") && skipVtkNumbers(fp, numbers);
  }
  if (!ok) vtkFail(fp, "MRISreadVTK: error reading file %s, invalid %s section\n", fname, name);
  return ok;
}

// Reads the data fields of a VTK file into curv and val; false after a
// report (the file is closed then).
bool readVtkFields(FILE *fp, MRIS *mris, const char *fname) {
  char line[kTextLine];
  const char *cp = fgetl(line, kTextLine, fp);
  int count = 0;
  // Point data is optional: a file that ends or goes on differently here is still a good surface.
  if (!cp || scanKeyword(cp, "POINT_DATA", "point_data", "%d", &count, nullptr) < 1) return true;
  if (count != mris->nvertices) {
    vtkFail(fp, "MRISreadVTK: error reading file %s, invalid nvertices=%d in POINT_DATA field, expected %d vertices\n",
            fname, count, mris->nvertices);
    return false;
  }
  int nfields = 0;
  cp = fgetl(line, kTextLine, fp);
  if (!cp || (std::sscanf(cp, "FIELD %*s %d", &nfields) != 1 && std::sscanf(cp, "field %*s %d", &nfields) != 1) ||
      nfields < 1)
    return true;
  for (int i = 0; i < nfields; i++) {
    char name[kTextLine];
    int components = 0, tuples = 0;
    cp = fgetl(line, kTextLine, fp);
    // One parsed item is enough at this point. If the sizes are missing, tuples is still 0 and
    // fails the next check, since a VTK surface has at least one vertex.
    if (!cp || std::sscanf(cp, "%1023s %d %d", name, &components, &tuples) < 1) {
      vtkFail(fp, "MRISreadVTK: error parsing FIELDs in file %s", fname);
      return false;
    }
    if (tuples != mris->nvertices) {
      vtkFail(fp, "MRISreadVTK: error reading file %s, invalid nvertices=%d in %s field, expected %d vertices\n",
              fname, tuples, name, mris->nvertices);
      return false;
    }
    const bool curvature = std::strncmp(name, "curv", 4) == 0 || std::strncmp(name, "CURV", 4) == 0;
    for (int vno = 0; vno < mris->nvertices; vno++) {
      float value;
      if (std::fscanf(fp, "%f", &value) != 1) {
        vtkFail(fp, "MRISreadVTK: error parsing %s FIELD in file %s", name, fname);
        return false;
      }
      VERTEX &v = mris->vertices[vno];
      // Each field goes into the same two members, so with several fields the last one remains.
      v.curv = v.val = value;
      if (!curvature) continue;
      // The first vertex restarts the range, which drops limits left from before. The values 3, 1,
      // 5 end with a maximum of 5 and a minimum of 1.
      if (vno == 0 || value > mris->curv_max) mris->curv_max = value;
      if (vno == 0 || value < mris->curv_min) mris->curv_min = value;
    }
  }
  return true;
}

}  // namespace

int MRISwriteAscii(MRIS *mris, const char *fname) {
  FioFile out(fname, "w");
  FILE *fp = openForWriting(out, "MRISwriteAscii", fname);
  if (!fp) return ERROR_NO_SUCH_FILE;
  std::fprintf(fp, "#!ascii version of %s\n", mris->fname);
  std::fprintf(fp, "%d %d\n", mris->nvertices, mris->nfaces);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    // Ripped vertices are written too, with their flag, so the face corners below can use the
    // surface's own vertex numbers.
    std::fprintf(fp, "%f  %f  %f  %d\n", v.x, v.y, v.z, v.ripflag);
  }
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FACE &f = mris->faces[fno];
    for (int k = 0; k < VERTICES_PER_FACE; k++) std::fprintf(fp, "%d ", f.v[k]);
    std::fprintf(fp, "%d\n", f.ripflag);
  }
  return finishWriting(out, "MRISwriteAscii", fname);
}

int MRISwriteGeo(MRIS *mris, const char *fname) {
  int nvertices = 0;
  const std::vector<int> number = numberUnripped(mris, &nvertices);
  // Ripped vertices and the faces that use them are left out, and the rest are renumbered from 1
  // without gaps.
  const std::vector<int> faces = writableFaces(mris, number);
  const int nfaces = static_cast<int>(faces.size());
  FioFile out(fname, "w");
  FILE *fp = openForWriting(out, "MRISwriteGeo", fname);
  if (!fp) return ERROR_NO_SUCH_FILE;
  // The last number is the total of corners. mrisReadGeoFile divides it by the face count and
  // requires 3.
  std::fprintf(fp, "    1 %d %d %d\n", nvertices, nfaces, 3 * nfaces);
  std::fprintf(fp, "    1 %d\n", nfaces);
  int written = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    if (v.ripflag) continue;
    std::fprintf(fp, "%12.5e %12.5e %12.5e", v.x, v.y, v.z);
    // Puts two vertices on a line and ends the line after the last one. With three vertices the
    // separators are a space, a newline and a newline.
    std::fputs(++written % 2 && written < nvertices ? " " : "\n", fp);
  }
  for (int fno : faces) {
    const FACE &f = mris->faces[fno];
    std::fprintf(fp, "%d ", number[f.v[0]]);
    // The third corner goes before the second, and the last number is negative to close the
    // polygon. A face numbered 1, 2, 3 becomes "1 3 -2", which mrisReadGeoFile turns back into the
    // corners 0, 1, 2.
    std::fprintf(fp, "%d ", number[f.v[2]]);
    std::fprintf(fp, "-%d\n", number[f.v[1]]);
  }
  return finishWriting(out, "MRISwriteGeo", fname);
}

int MRISwriteICO(MRIS *mris, const char *fname) {
  int nvertices = 0;
  const std::vector<int> number = numberUnripped(mris, &nvertices);
  const std::vector<int> faces = writableFaces(mris, number);
  FioFile out(fname, "w");
  FILE *fp = openForWriting(out, "MRISwriteICO", fname);
  if (!fp) return ERROR_NO_SUCH_FILE;
  std::fprintf(fp, "%8d\n", nvertices);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    if (!v.ripflag) std::fprintf(fp, "%8d %8.4f %8.4f %8.4f\n", number[vno], v.x, v.y, v.z);
  }
  std::fprintf(fp, "%8d\n", static_cast<int>(faces.size()));
  int running = 0;
  for (int fno : faces) {
    const FACE &f = mris->faces[fno];
    // Corners two and three change places here as well; running numbers the faces from 1.
    std::fprintf(fp, "%8d %8d %8d %8d\n", ++running, number[f.v[0]], number[f.v[2]], number[f.v[1]]);
  }
  return finishWriting(out, "MRISwriteICO", fname);
}

int MRISwriteVTK(MRIS *mris, const char *fname) {
  FioFile out(fname, "w");
  FILE *fp = openForWriting(out, "MRISwriteVTK", fname);
  if (!fp) return ERROR_NO_SUCH_FILE;
  std::fprintf(fp, "# vtk DataFile Version 1.0\n");
  std::fprintf(fp, "vtk output\nASCII\nDATASET POLYDATA\nPOINTS %d float\n", mris->nvertices);
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const VERTEX &v = mris->vertices[vno];
    std::fprintf(fp, "%.9f  %.9f  %.9f\n", v.x, v.y, v.z);
  }
  // The second number is the size of the section: a corner count and three corners, so four
  // numbers per face. Two faces give 8.
  std::fprintf(fp, "POLYGONS %d %d\n", mris->nfaces, 4 * mris->nfaces);
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FACE &f = mris->faces[fno];
    std::fprintf(fp, "%d ", VERTICES_PER_FACE);
    for (int k = 0; k < VERTICES_PER_FACE; k++) std::fprintf(fp, "%d ", f.v[k]);
    std::fprintf(fp, "\n");
  }
  return finishWriting(out, "MRISwriteVTK", fname);
}

MRIS *mrisReadAsciiFile(const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) return refuse(nullptr, nullptr, ERROR_NO_SUCH_FILE, "MRISreadAsciiFile: could not open file %s", fname);
  char line[kTextLine];
  const char *cp = fgetl(line, kTextLine, fp);
  int nvertices = -1, nfaces = -1;
  if (!cp || std::sscanf(cp, "%d %d", &nvertices, &nfaces) != 2)
    return refuse(fp, nullptr, ERROR_BAD_FILE_DATA, "MRISreadAsciiFile(%s): could not read the vertex and face counts", fname);
  // Has to come before the allocation, which would otherwise be sized by an unchecked header.
  if (!countsFit(textFileSize(fp), nvertices, nfaces))
    return refuse(fp, nullptr, ERROR_BAD_FILE_DATA, "MRISreadAsciiFile(%s): vertex or face count out of range", fname);
  MRIS *mris = MRISalloc(nvertices, nfaces);
  mris->file_kind = 3;
  bool ripped = false;
  for (int vno = 0; vno < nvertices; vno++) {
    float x, y, z;
    int rip;
    if (std::fscanf(fp, "%f %f %f %d", &x, &y, &z, &rip) != 4)
      return refuse(fp, mris, ERROR_BAD_FILE_DATA, "MRISreadAsciiFile(%s): file ends inside the vertices", fname);
    MRISsetXYZ(mris, vno, x, y, z);
    mris->vertices[vno].ripflag = static_cast<int8_t>(rip);
    ripped = ripped || mris->vertices[vno].ripflag;
  }
  for (int fno = 0; fno < nfaces; fno++) {
    FACE &f = mris->faces[fno];
    for (int k = 0; k < VERTICES_PER_FACE; k++) {
      int vno;
      if (std::fscanf(fp, "%d", &vno) != 1)
        return refuse(fp, mris, ERROR_BAD_FILE_DATA, "MRISreadAsciiFile(%s): file ends inside the faces", fname);
      // Reported without refuse(), because the message needs the face, the corner and the range as
      // well as the name.
      if (vno < 0 || vno >= nvertices) {
        std::fclose(fp);
        mrisDiscardSurface(mris);
        errno = 0;
        ErrorPrintf(ERROR_BAD_FILE_DATA,
                    "MRISreadAsciiFile(%s): face %d vertex %d: %d -- out of range, should be in [0 %d]",
                    fname, fno, k, vno, nvertices - 1);
        return nullptr;
      }
      f.v[k] = vno;
      countCorner(mris, vno);
    }
    int rip;
    if (std::fscanf(fp, "%d", &rip) != 1)
      return refuse(fp, mris, ERROR_BAD_FILE_DATA, "MRISreadAsciiFile(%s): file ends inside the faces", fname);
    f.ripflag = static_cast<int8_t>(rip);
  }
  // Only ripped vertices make the surface a patch, with the plane status to go with it; a ripped
  // face alone does not.
  mris->patch = ripped ? 1 : 0;
  if (ripped) mris->status = MRIS_PLANE;
  std::fclose(fp);
  return mris;
}

MRIS *mrisReadGeoFile(const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) return refuse(nullptr, nullptr, ERROR_NO_SUCH_FILE, "mrisReadGeoFile: could not open file %s", fname);
  char line[100];
  int nvertices = 0, nfaces = 0, nindices = 0;
  if (!std::fgets(line, sizeof line, fp) || std::sscanf(line, "%*d %d %d %d", &nvertices, &nfaces, &nindices) != 3) {
    std::fclose(fp);
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "mrisReadGeoFile(%s): could not scan dimensions from '%s'", fname, line);
    return nullptr;
  }
  // The first test protects the division. The division is in integers, so it checks the average of
  // corners per face; the faces themselves must each parse as three numbers below.
  if (nfaces <= 0 || nindices / nfaces != 3) {
    std::fclose(fp);
    errno = 0;
    ErrorPrintf(ERROR_BAD_FILE_DATA, "mrisReadGeoFile(%s): unsupported vertices/face %d.", fname,
                nfaces > 0 ? nindices / nfaces : 0);
    return nullptr;
  }
  if (!countsFit(textFileSize(fp), nvertices, nfaces))
    return refuse(fp, nullptr, ERROR_BAD_FILE_DATA, "mrisReadGeoFile(%s): vertex or face count out of range", fname);
  // The second line only has to be there; its contents are not used.
  if (!std::fgets(line, sizeof line, fp))
    return refuse(fp, nullptr, ERROR_BAD_FILE_DATA, "mrisReadGeoFile(%s): file ends after its first line", fname);
  MRIS *mris = MRISalloc(nvertices, nfaces);
  mris->file_kind = 2;
  for (int vno = 0; vno < nvertices; vno++) {
    float x, y, z;
    if (std::fscanf(fp, "%e %e %e", &x, &y, &z) != 3)
      return refuse(fp, mris, ERROR_BAD_FILE_DATA, "mrisReadGeoFile(%s): file ends inside the vertices", fname);
    MRISsetXYZ(mris, vno, x, y, z);
  }
  for (int fno = 0; fno < nfaces; fno++) {
    int a, b, c;
    if (std::fscanf(fp, "%d %d -%d", &a, &b, &c) != 3)
      return refuse(fp, mris, ERROR_BAD_FILE_DATA, "mrisReadGeoFile(%s): file ends inside the faces", fname);
    // The minus sign is matched by the format, so c is positive. Numbers in the file start at 1,
    // and the last two corners are swapped back: "1 3 -2" gives 0, 1, 2.
    const int corner[3] = {a - 1, c - 1, b - 1};
    for (int k = 0; k < VERTICES_PER_FACE; k++) {
      if (corner[k] < 0 || corner[k] >= nvertices) {
        std::fclose(fp);
        mrisDiscardSurface(mris);
        errno = 0;
        ErrorPrintf(ERROR_BAD_FILE_DATA, "mrisReadGeoFile(%s): face %d names vertex %d of %d", fname, fno,
                    corner[k] + 1, nvertices);
        return nullptr;
      }
      mris->faces[fno].v[k] = corner[k];
      countCorner(mris, corner[k]);
    }
  }
  std::fclose(fp);
  return mris;
}

MRIS *MRISreadVTK(MRIS *mris, const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "MRISreadVTK: could not open file %s\n", fname);
    return nullptr;
  }
  const long size = textFileSize(fp);
  char line[kTextLine];
  const char *cp = nullptr;
  // Counts matching header lines and passes over others, such as the version line, until three
  // have been seen. Running out of lines first is an error.
  for (int found = 0; found < 3;) {
    cp = fgetl(line, kTextLine, fp);
    if (!cp) return vtkFail(fp, "MRISreadVTK: error reading file %s\n", fname);
    if (isBinaryLine(cp))
      return vtkFail(fp, "MRISreadVTK: %s is a binary VTK file; binary VTK files are not read\n", fname);
    if (startsWith(cp, "VTK OUTPUT", "vtk output") || startsWith(cp, "ASCII", "ascii") ||
        startsWith(cp, "DATASET POLYDATA", "dataset polydata"))
      found++;
  }
  cp = fgetl(line, kTextLine, fp);
  if (!cp) return vtkFail(fp, "MRISreadVTK: error parsing POINTS from file %s\n", fname);
  int nvertices = 0;
  if (scanKeyword(cp, "POINTS", "points", "%d", &nvertices, nullptr) < 1)
    return vtkFail(fp, "MRISreadVTK: error reading file %s, no POINTS field\n", fname);
  if (nvertices < 1 || nvertices > size)
    return vtkFail(fp, "MRISreadVTK: error reading file %s, invalid nvertices=%d\n", fname, nvertices);
  // A surface passed in stays the caller's: it is checked against the file, is not put into owned
  // and so survives a failed read.
  const bool given = mris != nullptr;
  if (given && nvertices != mris->nvertices)
    return vtkFail(fp, "MRISreadVTK: error reading file %s, mismatched nvertices=%d/%d\n", fname,
                   mris->nvertices, nvertices);
  SurfacePtr owned;  // a new surface is freed when the read fails
  if (!given) {
    // The face count is not known yet, so the faces are allocated once the POLYGONS line has been
    // read.
    mris = MRISalloc(nvertices, 0);
    owned.reset(mris);
    mris->file_kind = 3;
  }
  MRISfreeDistsButNotOrig(mris);
  for (int vno = 0; vno < nvertices; vno++) {
    float x, y, z;
    if (std::fscanf(fp, "%f %f %f", &x, &y, &z) != 3)
      return vtkFail(fp, "MRISreadVTK: error reading file %s, file ends inside the points\n", fname);
    // For a surface passed in, the points are read merely to move on through the file, and its
    // positions stay as they are.
    if (!given) MRISsetXYZ(mris, vno, x, y, z);
  }
  cp = fgetl(line, kTextLine, fp);
  while (cp && (startsWith(cp, "VERTICES", "vertices") || startsWith(cp, "LINES", "lines"))) {
    // The helper has already reported and closed the stream when it returns false.
    if (!skipVtkCells(fp, cp, size, fname)) return nullptr;
    cp = fgetl(line, kTextLine, fp);
  }
  int count = 0, nindices = 0;
  if (!cp || scanKeyword(cp, "POLYGONS", "polygons", "%d %d", &count, &nindices) < 1)
    return vtkFail(fp, "MRISreadVTK: error parsing POLYGONS in file %s", fname);
  // The 5.x layout (VTK 9's default) counts the offsets, one more than the
  // faces, and the corners; the legacy one counts the faces, and the corner
  // counts with the corners.
  const bool offsets = nextIsWord(fp);
  // Ten faces are announced as "11 30" in the offset layout and as "10 40" in the legacy one. The
  // subtraction and the product below are done in 64 bits.
  const long long faces = offsets ? count - 1LL : count;
  if (faces < 1 || faces > size)
    return vtkFail(fp, "MRISreadVTK: error reading file %s, invalid nfaces=%lld\n", fname, faces);
  // Also guards the readers that follow, which take exactly three corners per face and do not look
  // at nindices again.
  if (nindices != (offsets ? 3 : 4) * faces)
    return vtkFail(fp, "MRISreadVTK: error reading file %s, invalid POLYGON data\n", fname);
  const int nfaces = static_cast<int>(faces);
  if (!given) {
    MRISallocateFaces(mris, nfaces);
    if (!mris->faces)
      ErrorExit(ERROR_OUT_OF_MEMORY, "MRISreadVTK(%d, %d): could not allocate faces", nfaces,
                static_cast<int>(sizeof(FACE)));
  }
  if (given && nfaces != mris->nfaces)
    return vtkFail(fp, "MRISreadVTK: error reading file %s, mismatched nfaces=%d/%d\n", fname, mris->nfaces,
                   nfaces);
  const bool read = offsets ? readVtkOffsetFaces(fp, mris, given, nfaces, fname)
                            : readVtkCountedFaces(fp, mris, given, nfaces, fname);
  // Both helpers close the stream when they fail, so the fclose below is reached only after
  // success. A new surface is freed by owned on this return.
  if (!read || !readVtkFields(fp, mris, fname)) return nullptr;
  std::fclose(fp);
  // Gives up ownership so that the new surface outlives this call; for a surface passed in, owned
  // is empty and nothing happens.
  owned.release();
  return mris;
}
