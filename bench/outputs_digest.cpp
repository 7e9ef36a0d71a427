// Digests of what the readers deliver, for comparing two builds (or one
// build on several thread counts) bit for bit: compare_outputs.sh runs it.
//
//   outputs_digest make DIR      writes the inputs: a 256^3 float head with
//                                a few non-finite voxels as .qvx, .qvz,
//                                .nii and .nii.gz, a 163842-vertex surface
//   outputs_digest vol FILE...   MRIread: header fields and a hash of the voxels
//                                (binary and GIFTI), a sphere with a folded
//                                vertex (degenerate normals), one with faces
//                                of no area, a spindle with vertices of 40
//                                neighbours, an icosahedron file and an ASCII
//                                surface with ripped vertices
//   outputs_digest surf FILE...  MRISread: every field of the record, each
//                                vertex, face, neighbourhood and distance list
//                                (every entry of its capacity), where the
//                                lists live and an arena piece's capacity
//   outputs_digest complete FILE...  the same after MRISreadOverAlloc, the
//                                completion without the neighbourhoods
//   outputs_digest gz FILE...    the decompressed bytes (zlib's gzread, which
//                                passes uncompressed files through), with a
//                                NIfTI file's descrip field blanked: the
//                                writer puts its build date there
//   outputs_digest rewrite IN OUT...  MRIread IN, MRIwrite each OUT
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mrisurf_io.h"
#include "mriio.h"
#include "../tests/tools/phantom.h"
#include "../tests/utils/mrisurf_test_meshes.h"

namespace {

struct Hash {
  uint64_t h = 1469598103934665603ull;
  void add(const void *p, size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) h = (h ^ c[i]) * 1099511628211ull;
  }
  template <typename T> void value(const T &v) { add(&v, sizeof v); }
};

int makeInputs(const std::string &dir) {
  MRI *mri = phantom::headVolume(256, 80);
  float *row = reinterpret_cast<float *>(mri->rows[100][37]);
  row[5] = std::numeric_limits<float>::quiet_NaN();
  row[200] = std::numeric_limits<float>::infinity();
  reinterpret_cast<float *>(mri->rows[3][250])[1] = -std::numeric_limits<float>::infinity();
  for (const char *ext : {"qvx", "qvz", "nii", "nii.gz"}) {
    const std::string name = dir + "/head." + ext;
    if (MRIwrite(mri, name.c_str()) != 0) return 1;
  }
  MRIfree(&mri);
  // An icosphere with its vertices moved a little, so the rings and the
  // metric properties are not all alike.
  meshes::Mesh m = meshes::icosphere(7, 75.0);
  unsigned seed = 99;
  for (auto &p : m.pos)
    for (int k = 0; k < 3; k++) {
      seed = seed * 1103515245u + 12345u;
      p[k] += static_cast<float>((((seed >> 16) & 0x3ff) / 1023.0 - 0.5) * 0.3);
    }
  MRIS *s = meshes::surface(m);
  s->file_kind = 3;
  for (const char *name : {"lh.white", "lh.white.gii"})
    if (MRISwrite(s, (dir + "/" + name).c_str()) != 0) return 1;
  // Vertex 0 and its 1-ring on one point: the completion moves them.
  meshes::Mesh folded = meshes::icosphere(4, 40.0, {2, -1, 3});
  for (const auto &f : folded.faces)
    if (f[0] == 0 || f[1] == 0 || f[2] == 0)
      for (int k = 0; k < 3; k++) folded.pos[f[k]] = folded.pos[0];
  MRIS *fs = meshes::surface(folded);
  fs->file_kind = 3;
  if (MRISwrite(fs, (dir + "/lh.folded").c_str()) != 0) return 1;
  // Edges of no length: faces of no area whose vertices' normals are good.
  meshes::Mesh flat = meshes::icosphere(4, 40.0, {1, 2, -3});
  for (size_t f = 0; f < flat.faces.size(); f += 53) flat.pos[flat.faces[f][1]] = flat.pos[flat.faces[f][0]];
  MRIS *ls = meshes::surface(flat);
  ls->file_kind = 3;
  if (MRISwrite(ls, (dir + "/lh.flat").c_str()) != 0) return 1;
  MRIS *ss = meshes::surface(meshes::spindle(40));
  ss->file_kind = 3;
  if (MRISwrite(ss, (dir + "/lh.spindle").c_str()) != 0) return 1;
  // An icosahedron file comes back as the builder makes it, rings from the
  // surface-wide search.
  if (MRISwriteICO(ls, (dir + "/ic4.tri").c_str()) != 0) return 1;
  // An ASCII surface keeps its vertices' and faces' ripflags.
  MRIS *rs = meshes::surface(meshes::icosphere(4, 30.0));
  for (int vno = 0; vno < rs->nvertices; vno += 37) rs->vertices[vno].ripflag = 1;
  for (int fno = 5; fno < rs->nfaces; fno += 101) rs->faces[fno].ripflag = 1;
  if (MRISwriteAscii(rs, (dir + "/lh.ripped.asc").c_str()) != 0) return 1;
  return 0;
}

void volumeDigest(const char *file) {
  MRI *mri = MRIread(file);
  if (!mri) {
    std::printf("%s: read failed\n", file);
    return;
  }
  Hash h;
  for (int f = 0; f < mri->nframes; f++)
    for (int s = 0; s < mri->depth; s++)
      for (int r = 0; r < mri->height; r++)
        h.add(mri->rows[s + f * mri->depth][r], size_t(mri->width) * mri->bytes_per_voxel);
  std::printf("%s: type %d %dx%dx%dx%d size %.9g %.9g %.9g dc %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g "
              "c %.9g %.9g %.9g tr %.9g te %.9g ti %.9g flip %.9g fov %.9g good %d voxels %016llx\n",
              std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file, mri->type, mri->width,
              mri->height, mri->depth, mri->nframes, mri->xsize, mri->ysize, mri->zsize, mri->x_r, mri->x_a,
              mri->x_s, mri->y_r, mri->y_a, mri->y_s, mri->z_r, mri->z_a, mri->z_s, mri->c_r, mri->c_a,
              mri->c_s, mri->tr, mri->te, mri->ti, mri->flip_angle, mri->fov, mri->ras_good_flag,
              static_cast<unsigned long long>(h.h));
  MRIfree(&mri);
}

// Whether a list is a piece of the surface's arena, and then its capacity.
// A heap block's usable size depends on what the process allocated before.
void addPlace(Hash &h, const MRIS *s, const void *p) {
  const bool piece = mrisListIsArenaPiece(s, p);
  h.value(piece);
  if (piece) h.value(mrisListCapacity(s, p));
}

void surfaceDigest(const char *file, bool rings) {
  MRIS *s = rings ? MRISread(file) : MRISreadOverAlloc(file, 1.0);
  if (!s) {
    std::printf("%s: read failed\n", file);
    return;
  }
  Hash vert, topo, dist, face, norm, place;
  for (int vno = 0; vno < s->nvertices; vno++) {
    VERTEX v = s->vertices[vno];
    const VERTEX_TOPOLOGY &t = s->vertices_topology[vno];
    // Every entry of the lists' capacity, the neighbourhoods beyond vtotal too.
    if (v.dist) dist.add(v.dist, sizeof(float) * v.dist_capacity);
    if (v.dist_orig) dist.add(v.dist_orig, sizeof(float) * v.dist_orig_capacity);
    dist.value(v.dist_capacity);
    dist.value(v.dist_orig_capacity);
    place.value(v.dist == s->dist_storage[vno]);
    place.value(v.dist_orig == s->dist_orig_storage[vno]);
    for (const void *p : {static_cast<const void *>(v.dist), static_cast<const void *>(v.dist_orig),
                          static_cast<const void *>(t.f), static_cast<const void *>(t.n),
                          static_cast<const void *>(t.v)})
      addPlace(place, s, p);
    v.dist = v.dist_orig = nullptr;
    vert.add(&v, sizeof v);
    VERTEX_TOPOLOGY c = t;
    const int ring = t.nsizeMax == 3 ? t.v3num : t.nsizeMax == 2 ? t.v2num : t.vnum;
    topo.add(t.f, sizeof(int) * t.num);
    topo.add(t.n, t.num);
    topo.add(t.v, sizeof(int) * std::max<int>(ring, t.vtotal));
    c.f = c.v = nullptr;
    c.n = nullptr;
    topo.add(&c, sizeof c);
  }
  face.add(s->faces, sizeof(FACE) * s->nfaces);
  norm.add(s->faceNormCacheEntries, sizeof(FaceNormCacheEntry) * s->nfaces);
  norm.add(s->faceNormDeferredEntries, s->nfaces);
  std::printf("%s: %d vertices %d faces ctr %.9g %.9g %.9g lo %.9g %.9g %.9g hi %.9g %.9g %.9g area %.9g "
              "avg %.17g dist %.17g std %.17g orig %.9g neg %.9g %.9g radius %.17g status %d nsize %d "
              "max_nsize %d dist_nsize %d %d flags %d avg_nbrs %.9g hemi %d\n",
              std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file, s->nvertices, s->nfaces, s->xctr,
              s->yctr, s->zctr, s->xlo, s->ylo, s->zlo, s->xhi, s->yhi, s->zhi, s->total_area,
              s->avg_vertex_area, s->avg_vertex_dist, s->std_vertex_dist, s->orig_area, s->neg_area,
              s->neg_orig_area, s->radius, s->status, s->nsize, s->max_nsize, s->dist_nsize,
              s->dist_orig_nsize, s->dist_alloced_flags, s->avg_nbrs, s->hemisphere);
  std::printf("  kind %d capacity %d %d clock %d exceed %d talairach %d group %d %.9g real_ras %d\n", s->file_kind,
              s->max_vertices, s->max_faces, s->nsizeMaxClock, s->vtotal_may_exceed, s->talairach_loaded,
              s->group_avg_area_loaded, s->group_avg_surface_area, s->real_ras);
  std::printf("  vertices %016llx topology %016llx distances %016llx faces %016llx normals %016llx "
              "lists %016llx\n",
              static_cast<unsigned long long>(vert.h), static_cast<unsigned long long>(topo.h),
              static_cast<unsigned long long>(dist.h), static_cast<unsigned long long>(face.h),
              static_cast<unsigned long long>(norm.h), static_cast<unsigned long long>(place.h));
}

void gzDigest(const char *file) {
  gzFile gz = gzopen(file, "rb");
  if (!gz) {
    std::printf("%s: open failed\n", file);
    return;
  }
  // descrip: bytes 148..227 of a NIfTI-1 header.
  const bool nifti = std::strstr(file, ".nii") != nullptr;
  const long long descripFrom = 148, descripTo = 228;
  Hash h;
  std::vector<unsigned char> buf(1 << 20);
  long long total = 0;
  int got;
  while ((got = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    if (nifti)
      for (long long i = std::max(total, descripFrom); i < std::min(total + got, descripTo); i++) buf[i - total] = 0;
    h.add(buf.data(), static_cast<size_t>(got));
    total += got;
  }
  const bool ok = got == 0;
  gzclose(gz);
  std::printf("%s: %lld bytes %s %016llx\n", std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file,
              total, ok ? "ok" : "error", static_cast<unsigned long long>(h.h));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s make DIR | vol FILE... | surf FILE... | complete FILE... | gz FILE...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "make") return makeInputs(argv[2]);
  if (mode == "rewrite") {
    MRI *mri = MRIread(argv[2]);
    if (!mri) return 1;
    for (int i = 3; i < argc; i++)
      if (MRIwrite(mri, argv[i]) != 0) return 1;
    MRIfree(&mri);
    return 0;
  }
  for (int i = 2; i < argc; i++) {
    if (mode == "vol") volumeDigest(argv[i]);
    else if (mode == "surf") surfaceDigest(argv[i], true);
    else if (mode == "complete") surfaceDigest(argv[i], false);
    else if (mode == "gz") gzDigest(argv[i]);
    else return 2;
    std::fflush(stdout);
  }
  return 0;
}
