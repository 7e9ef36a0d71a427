// Surface files: name types, triangle and quad files with their trailer, the
// completion of a surface read by name, and bad files.
#include "matrix.h"
#include "mrisurf_io.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gifti.h"
#include "log.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_test_meshes.h"
#include "output_checks.h"
#include "transform.h"
#include "test_files.h"

namespace {

void spit(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Big-endian byte builder for hand-made surface files.
struct Bytes {
  std::vector<unsigned char> b;
  Bytes &u8(int v) {
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Bytes &u24(int v) { return u8(v >> 16).u8(v >> 8).u8(v); }
  Bytes &i16(int v) { return u8(v >> 8).u8(v); }
  Bytes &i32(int v) { return u8(v >> 24).u8(v >> 16).u8(v >> 8).u8(v); }
  Bytes &i64(long long v) { return i32(static_cast<int>(v >> 32)).i32(static_cast<int>(v)); }
  Bytes &f32(float f) {
    int v;
    std::memcpy(&v, &f, 4);
    return i32(v);
  }
  Bytes &text(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// A triangle file by hand: magic, the creation line "created by t on d" (19
// bytes with the blank line), counts, vertices, faces; no trailer.
Bytes triangleFile(const std::vector<std::array<float, 3>> &pos,
                   const std::vector<std::array<int, 3>> &faces) {
  Bytes b;
  b.u24(0xFFFFFE).text("created by t on d\n\n").i32(static_cast<int>(pos.size()));
  b.i32(static_cast<int>(faces.size()));
  for (const auto &p : pos) b.f32(p[0]).f32(p[1]).f32(p[2]);
  for (const auto &f : faces) b.i32(f[0]).i32(f[1]).i32(f[2]);
  return b;
}
constexpr size_t kCountsAt = 3 + 19;

const std::string kHead = "created by tester on Mon Jan  1 00:00:00 2024\n\n";

class MrisurfIo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.dir();
    setenv("USER", "tester", 1);
    setenv("KORTIQ_REPLACEMENT_FOR_CREATION_TIME_STRING", "Mon Jan  1 00:00:00 2024", 1);
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  kqtest::TempDir tmp{"mrisurf_io_test"};  // removed with what the test made in it
  std::string dir;
};

TEST(MrisurfIoNames, FileNameTypes) {
  const struct {
    const char *name;
    int type;
  } cases[] = {
      {"lh.white", SURFFMT_BINARY},      {"lh.white.foo", SURFFMT_BINARY},
      {"lh.white.asc", SURFFMT_ASCII},   {"lh.white.asc@foo", SURFFMT_ASCII},
      {"lh.white@asc", SURFFMT_BINARY},  {"x.nii", SURFFMT_VOLUME},
      {"lhnii", SURFFMT_VOLUME},         {"lh.white.QVZ", SURFFMT_QVX},
      {"a/b.c/lh.GEO", SURFFMT_GEO},     {"s.tri", SURFFMT_ICO},
      {"s.ico", SURFFMT_ICO},            {"s.vtk", SURFFMT_VTK},
      {"s.stl", SURFFMT_STL},            {"s.gii", SURFFMT_GIFTI},
      {"lh.aparc.annot", SURFFMT_ANNOT}, {"s.nii.gz", SURFFMT_VOLUME},
      {"dir.asc/lh.white", SURFFMT_BINARY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MRISfileNameType(c.name), c.type);
  }
}

TEST(MrisurfIoNames, QuadPairing) {
  const struct {
    std::array<int, 3> t1, t2;
    bool pairs;
    std::array<int, 4> quad;
  } cases[] = {
      {{0, 1, 2}, {1, 0, 3}, true, {0, 3, 1, 2}},
      {{5, 6, 7}, {7, 6, 9}, true, {5, 6, 9, 7}},
      {{0, 1, 2}, {0, 1, 3}, false, {}},  // shared edge walked the same way
      {{0, 1, 2}, {3, 4, 5}, false, {}},
      {{0, 1, 2}, {0, 1, 2}, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t1[0] << c.t1[1] << c.t1[2] << "+" << c.t2[0]
                                      << c.t2[1] << c.t2[2]);
    int q[4] = {-1, -1, -1, -1};
    ASSERT_EQ(quadCombine(q, c.t1.data(), c.t2.data()), c.pairs);
    if (c.pairs) {
      for (int k = 0; k < 4; k++) EXPECT_EQ(q[k], c.quad[k]);
    }
  }
}

TEST_F(MrisurfIo, TriangleFileRoundTripsByteForByte) {
  MRIS *s = meshes::surface(meshes::icosphere(3, 50.0));
  ASSERT_NE(s, nullptr);
  s->file_kind = 3;
  s->real_ras = 1;
  s->group_avg_surface_area = 81234.5f;
  s->cmdlines[0] = strdup("surfplace --in lh.white");
  s->cmdlines[1] = strdup("second command");
  s->ncmds = 2;
  const std::string a = path("lh.first"), b = path("lh.second");
  ASSERT_EQ(MRISwrite(s, a.c_str()), 0);

  const auto bytes = kqtest::readBytes(a);
  ASSERT_GT(bytes.size(), 3 + kHead.size());
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0xFE);
  EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 3 + kHead.size()), kHead);
  const size_t body = 3 + kHead.size() + 8 + 12 * 642 + 12 * 1280;
  ASSERT_GT(bytes.size(), body + 8);
  // Trailer: real-RAS flag chunk first, volume geometry second.
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + body, bytes.begin() + body + 8),
            (std::vector<unsigned char>{0, 0, 0, 2, 0, 0, 0, 1}));
  EXPECT_EQ(std::string(bytes.begin() + body + 12, bytes.begin() + body + 21), "valid = 0");

  MRIS *r = MRISread(a.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nvertices, 642);
  EXPECT_EQ(r->nfaces, 1280);
  EXPECT_EQ(r->file_kind, 3);
  EXPECT_EQ(r->real_ras, 1);
  EXPECT_FLOAT_EQ(r->group_avg_surface_area, 81234.5f);
  ASSERT_EQ(r->ncmds, 2);
  EXPECT_STREQ(r->cmdlines[0], "surfplace --in lh.white");
  EXPECT_STREQ(r->cmdlines[1], "second command");
  for (int v = 0; v < s->nvertices; v++) {
    ASSERT_EQ(r->vertices[v].x, s->vertices[v].x);
    ASSERT_EQ(r->vertices[v].y, s->vertices[v].y);
    ASSERT_EQ(r->vertices[v].z, s->vertices[v].z);
  }
  for (int f = 0; f < s->nfaces; f++)
    for (int k = 0; k < 3; k++) ASSERT_EQ(r->faces[f].v[k], s->faces[f].v[k]);
  ASSERT_EQ(MRISwrite(r, b.c_str()), 0);
  EXPECT_EQ(kqtest::readBytes(b), bytes);
}

TEST_F(MrisurfIo, VolumeGeometryRoundTrips) {
  MRIS *s = meshes::surface(meshes::cube(10));
  s->file_kind = 3;
  MRI *m = MRIallocHeader(23, 17, 11, MRI_UCHAR, 1);
  MRIsetResolution(m, 1.5f, 2.0f, 3.0f);
  m->c_r = 12.25f;
  MRIreInitCache(m);
  std::strcpy(m->fname, "/subjects/subj01/mri/orig.qvz");
  s->vg = new VOL_GEOM;
  getVolGeom(m, s->vg);
  MRIfree(&m);
  const std::string a = path("lh.vg"), b = path("lh.vg2");
  ASSERT_EQ(MRISwrite(s, a.c_str()), 0);
  MRIS *r = MRISread(a.c_str());
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->vg, nullptr);
  EXPECT_EQ(vg_firstDifference(r->vg, s->vg, 1e-6), 0);
  EXPECT_STREQ(r->vg->fname, "/subjects/subj01/mri/orig.qvz");
  ASSERT_EQ(MRISwrite(r, b.c_str()), 0);
  EXPECT_EQ(kqtest::readBytes(b), kqtest::readBytes(a));
}

TEST_F(MrisurfIo, ZeroAreaWritesNoChunkAndMissingFlagReadsZero) {
  MRIS *s = meshes::surface(meshes::cube(10));
  s->file_kind = 3;
  const std::string a = path("cube");
  ASSERT_EQ(MRISwrite(s, a.c_str()), 0);
  const auto bytes = kqtest::readBytes(a);
  const std::string all(bytes.begin(), bytes.end());
  const size_t end = all.find('\n', all.rfind("cras   = "));
  EXPECT_EQ(end + 1, bytes.size());  // the geometry block is the last chunk

  auto m = meshes::cube(10);
  spit(a, triangleFile(m.pos, m.faces).b);
  MRIS *r = MRISread(a.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->real_ras, 0);
  EXPECT_EQ(r->ncmds, 0);
}

TEST_F(MrisurfIo, UnknownAndLongFlagChunksAreSkipped) {
  auto m = meshes::cube(10);
  Bytes b = triangleFile(m.pos, m.faces);
  b.i32(77).i64(5).text("abcde");     // unknown chunk
  b.i32(4).i64(4).i32(9);             // long real-RAS flag: skipped by triangle files
  b.i32(3).i64(4).text("cmd").u8(0);  // one command line
  b.i32(2).i32(1);
  const std::string a = path("lh.tags");
  spit(a, b.b);
  MRIS *r = MRISread(a.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->real_ras, 1);
  ASSERT_EQ(r->ncmds, 1);
  EXPECT_STREQ(r->cmdlines[0], "cmd");
}

TEST_F(MrisurfIo, QuadFileWritesPairsAndReadsTheirTriangles) {
  // Faces 0 and 1 share the edge 0-1 in opposite directions: one quad
  // (0, 3, 1, 2); face 2 pairs with nothing and goes alone as (1, 4, 4, 2).
  MRIS *s = MRISalloc(5, 3);
  const float p[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, -1, 0}, {2, 2, 0}};
  for (int v = 0; v < 5; v++) {
    s->vertices[v].x = p[v][0];
    s->vertices[v].y = p[v][1];
    s->vertices[v].z = p[v][2];
  }
  const int f[3][3] = {{0, 1, 2}, {1, 0, 3}, {1, 4, 2}};
  for (int i = 0; i < 3; i++)
    for (int k = 0; k < 3; k++) s->faces[i].v[k] = f[i][k];
  s->file_kind = 0;
  const std::string a = path("lh.quad");
  ASSERT_EQ(MRISwrite(s, a.c_str()), 0);
  const auto bytes = kqtest::readBytes(a);
  Bytes want;
  want.u24(0xFFFFFD).u24(5).u24(2);
  for (auto &q : p) want.f32(q[0]).f32(q[1]).f32(q[2]);
  want.u24(0).u24(3).u24(1).u24(2).u24(1).u24(4).u24(4).u24(2);
  ASSERT_GE(bytes.size(), want.b.size());
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + want.b.size()), want.b);

  MRIS *r = MRISread(a.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->file_kind, 0);
  // (0, 3, 1, 2): w = nint(sqrt(3.5 * 3)) = 3, odd: (0, 3, 1) and (0, 1, 2).
  // (1, 4, 4, 2): w = nint(sqrt(1.9) + sqrt(14)) = 5, odd: (1, 4, 4) has a
  // repeated corner and is dropped, (1, 4, 2) is kept.
  const int want_faces[3][3] = {{0, 3, 1}, {0, 1, 2}, {1, 4, 2}};
  ASSERT_EQ(r->nfaces, 3);
  for (int i = 0; i < 3; i++)
    for (int k = 0; k < 3; k++) EXPECT_EQ(r->faces[i].v[k], want_faces[i][k]) << i << k;
  const std::string b = path("lh.quad2");
  ASSERT_EQ(MRISwrite(r, b.c_str()), 0);
  EXPECT_EQ(kqtest::readBytes(b)[2], 0xFD);
}

TEST_F(MrisurfIo, Int16AndOldQuadFiles) {
  // (2, 0, 1, 3): w = nint(sqrt(3.8)) = 2, even: (2, 0, 3) and (1, 3, 0).
  Bytes b;
  b.u24(0xFFFFFF).u24(4).u24(1);
  b.i16(-1).i16(12345).i16(200);
  b.i16(100).i16(0).i16(0).i16(0).i16(100).i16(0).i16(100).i16(100).i16(0);
  b.u24(2).u24(0).u24(1).u24(3);
  const std::string a = path("lh.int16");
  spit(a, b.b);
  MRIS *r = MRISread(a.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_FLOAT_EQ(r->vertices[0].x, -0.01f);
  EXPECT_FLOAT_EQ(r->vertices[0].y, 123.45f);
  EXPECT_FLOAT_EQ(r->vertices[0].z, 2.0f);
  ASSERT_EQ(r->nfaces, 2);
  const int want[2][3] = {{2, 0, 3}, {1, 3, 0}};
  for (int i = 0; i < 2; i++)
    for (int k = 0; k < 3; k++) EXPECT_EQ(r->faces[i].v[k], want[i][k]);

  // Old files: counts first, each vertex followed by its quad list.
  Bytes o;
  o.u24(4).u24(1);
  const float p[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  for (auto &q : p) o.f32(q[0]).f32(q[1]).f32(q[2]).u8(1).u24(0);
  o.u24(0).u24(1).u24(2).u24(3);
  o.i32(4).i64(4).i32(1);  // long real-RAS flag, read by quad readers
  const std::string c = path("lh.old");
  spit(c, o.b);
  r = MRISread(c.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nfaces, 2);
  EXPECT_EQ(r->real_ras, 1);
  EXPECT_FLOAT_EQ(r->vertices[2].y, 1.0f);
  for (int v = 0; v < 4; v++)
    for (int i = 0; i < r->vertices_topology[v].num; i++)
      EXPECT_EQ(r->faces[r->vertices_topology[v].f[i]].v[r->vertices_topology[v].n[i]], v);
}

TEST_F(MrisurfIo, ReadByNameIsCompleted) {
  // subject/surf/lh.sphere with subject/mri/transforms/talairach.xfm beside it.
  const std::string surf = path("surf"), mri = path("mri"), xf = path("mri/transforms");
  ASSERT_EQ(mkdir(surf.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(mri.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(xf.c_str(), 0777), 0);
  const double radius = 40;
  MRIS *s = meshes::surface(meshes::icosphere(4, radius, {5, -3, 2}));
  s->file_kind = 3;
  const std::string name = surf + "/lh.sphere";
  ASSERT_EQ(MRISwrite(s, name.c_str()), 0);

  MRIS *r = MRISread(name.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->fname, name.c_str());
  EXPECT_EQ(r->hemisphere, 0);
  EXPECT_EQ(r->nvertices, 2562);
  EXPECT_EQ(r->nfaces, 5120);
  EXPECT_EQ(r->talairach_loaded, 0);
  EXPECT_EQ(r->group_avg_area_loaded, 0);
  const double sphere = 4 * M_PI * radius * radius;
  EXPECT_NEAR(r->total_area, sphere, 0.01 * sphere);
  EXPECT_NEAR(r->radius, radius, 0.5);
  EXPECT_EQ(r->nsize, 1);
  for (int v = 0; v < r->nvertices; v += 97) {
    SCOPED_TRACE(v);
    const VERTEX &vx = r->vertices[v];
    const VERTEX_TOPOLOGY &vt = r->vertices_topology[v];
    EXPECT_EQ(vt.num, vt.vnum);
    EXPECT_GE(vt.nsizeMax, 3);
    EXPECT_NEAR(std::sqrt(vx.nx * vx.nx + vx.ny * vx.ny + vx.nz * vx.nz), 1.0, 1e-5);
    EXPECT_GT(vx.nx * (vx.x - 5) + vx.ny * (vx.y + 3) + vx.nz * (vx.z - 2), 0);  // outward
    EXPECT_GT(vx.area, 0);
    for (int i = 0; i < vt.num; i++) EXPECT_EQ(r->faces[vt.f[i]].v[vt.n[i]], v);
    EXPECT_EQ(vx.tx, vx.x);  // current positions stored as the temporary set
  }

  // A transform beside the surface: this build cannot read it, says so, and
  // the surface is read all the same.
  { std::ofstream(xf + "/talairach.xfm") << "MNI Transform File\n"; }
  testing::internal::CaptureStderr();
  r = MRISread(name.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->talairach_loaded, 0);
  EXPECT_NE(err.find("could not read xform file"), std::string::npos) << err;
  EXPECT_EQ(MRISreadTransform(r, path("elsewhere/x/rh.none").c_str()), -1);

  // A linear transform beside it is loaded; without source or destination
  // geometry (no orig volume either) both centres are 0, so the surface-RAS
  // to talairach matrix is the file's matrix.
  {
    std::ofstream(xf + "/talairach.xfm")
        << "MNI Transform File\n\nTransform_Type = Linear;\nLinear_Transform =\n"
        << "1.1 0 0 2\n0 0.9 0.1 3\n0 0 1.2 -4;\n";
  }
  r = MRISread(name.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->talairach_loaded, 1);
  ASSERT_NE(r->sras_to_tal_sras, nullptr);
  ASSERT_NE(r->tal_sras_to_sras, nullptr);
  const float want[3][4] = {{1.1f, 0, 0, 2}, {0, 0.9f, 0.1f, 3}, {0, 0, 1.2f, -4}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++) EXPECT_NEAR(r->sras_to_tal_sras->rptr[i + 1][j + 1], want[i][j], 1e-6);
  MATRIX *id = MatrixMultiply(r->sras_to_tal_sras, r->tal_sras_to_sras, nullptr);
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++) EXPECT_NEAR(id->rptr[i][j], i == j ? 1 : 0, 1e-5);
  MatrixFree(&id);
  std::remove((xf + "/talairach.xfm").c_str());

  // The group-average area beside it is loaded into every vertex.
  MRI *area = MRIalloc(r->nvertices, 1, 1, MRI_FLOAT);
  for (int v = 0; v < r->nvertices; v++) MRIsetVoxVal(area, v, 0, 0, 0, 0.5f + v);
  ASSERT_EQ(MRIwrite(area, (name + ".avg.area.qvx").c_str()), 0);
  MRIfree(&area);
  r = MRISread(name.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->group_avg_area_loaded, 1);
  EXPECT_FLOAT_EQ(r->vertices[7].group_avg_area, 7.5f);

  // An area file that is not a volume fails the whole read.
  { std::ofstream(name + ".avg.area.qvx") << "junk"; }
  EXPECT_EQ(MRISread(name.c_str()), nullptr);
}

// The completion's steps one after the other, as the reader ran them before
// it computed distances and normals once: the reference for its results.
MRIS *readStepByStep(const char *name, bool gifti) {
  MRIS *mris = gifti ? mrisReadGIFTIfile(name, nullptr) : mrisReadTriangleFile(name, 1.0);
  if (!mris) return nullptr;
  std::strncpy(mris->fname, name, sizeof mris->fname - 1);
  mris->hemisphere = 0;
  if (mrisBuildFaceLists(mris) != ERROR_OK) return nullptr;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    mris->vertices[vno].border = 0;
    mris->vertices[vno].curv = 0;
    mris->vertices[vno].origarea = -1;
  }
  if (mrisCompleteTopology(mris) != ERROR_OK) return nullptr;
  mrisComputeSurfaceDimensions(mris);
  mrisComputeVertexDistances(mris);
  MRIScomputeNormals(mris);
  mrisReadTransform(mris, name);
  mris->radius = MRISaverageRadius(mris);
  MRIScomputeMetricProperties(mris);
  MRISstoreCurrentPositions(mris);
  return mris;
}

// Every vertex (its distance lists by content), face, face normal and
// surface-wide value of a and b agree bit for bit.
void expectSameSurface(const MRIS *a, const MRIS *b) {
  ASSERT_EQ(a->nvertices, b->nvertices);
  ASSERT_EQ(a->nfaces, b->nfaces);
  int differing = 0;
  for (int vno = 0; vno < a->nvertices && differing < 5; vno++) {
    VERTEX va = a->vertices[vno], vb = b->vertices[vno];
    const int n = a->vertices_topology[vno].vtotal;
    ASSERT_EQ(n, b->vertices_topology[vno].vtotal);
    ASSERT_EQ(va.dist == nullptr, vb.dist == nullptr);
    if (va.dist && std::memcmp(va.dist, vb.dist, sizeof(float) * n) != 0) {
      ADD_FAILURE() << "distances of vertex " << vno;
      differing++;
    }
    va.dist = vb.dist = va.dist_orig = vb.dist_orig = nullptr;
    if (std::memcmp(&va, &vb, sizeof va) != 0) {
      ADD_FAILURE() << "vertex " << vno << ": " << va.x << " " << vb.x << ", normal " << va.nx << " " << vb.nx;
      differing++;
    }
  }
  EXPECT_EQ(std::memcmp(a->faces, b->faces, sizeof(FACE) * a->nfaces), 0);
  EXPECT_EQ(std::memcmp(a->faceNormCacheEntries, b->faceNormCacheEntries, sizeof(FaceNormCacheEntry) * a->nfaces), 0);
  EXPECT_EQ(std::memcmp(a->faceNormDeferredEntries, b->faceNormDeferredEntries, a->nfaces), 0);
  const double av[] = {a->total_area, a->avg_vertex_area, a->avg_vertex_dist, a->std_vertex_dist, a->neg_area,
                       a->neg_orig_area, a->radius, a->xlo, a->xhi, a->yctr, a->zhi, a->avg_nbrs};
  const double bv[] = {b->total_area, b->avg_vertex_area, b->avg_vertex_dist, b->std_vertex_dist, b->neg_area,
                       b->neg_orig_area, b->radius, b->xlo, b->xhi, b->yctr, b->zhi, b->avg_nbrs};
  for (size_t i = 0; i < sizeof av / sizeof av[0]; i++) EXPECT_EQ(std::memcmp(&av[i], &bv[i], sizeof av[i]), 0) << i;
  EXPECT_EQ(a->dist_nsize, b->dist_nsize);
  EXPECT_EQ(a->dist_alloced_flags, b->dist_alloced_flags);
}

// A sphere with its vertices moved a little, from the seed.
meshes::Mesh bumpySphere(unsigned seed) {
  meshes::Mesh bumpy = meshes::icosphere(3, 50.0, {3, -2, 1});
  for (auto &p : bumpy.pos)
    for (int k = 0; k < 3; k++) {
      seed = seed * 1103515245u + 12345u;
      p[k] += static_cast<float>(((seed >> 16) & 0xff) / 255.0 - 0.5);
    }
  return bumpy;
}

// The mesh with vertex 0 and its 1-ring on one point: their normals are
// degenerate and the completion moves them.
meshes::Mesh foldedAtVertex0(meshes::Mesh m) {
  const meshes::Mesh before = m;
  for (const auto &f : before.faces)
    if (f[0] == 0 || f[1] == 0 || f[2] == 0)
      for (int k = 0; k < 3; k++) m.pos[f[k]] = m.pos[0];
  return m;
}

// Writes the mesh as a triangle file or as GIFTI.
void writeMesh(const std::string &name, const meshes::Mesh &mesh, bool gifti) {
  if (!gifti) {
    spit(name, triangleFile(mesh.pos, mesh.faces).b);
    return;
  }
  MRIS *s = meshes::surface(mesh);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(MRISwrite(s, name.c_str()), 0);
  mrisDiscardSurface(s);
}

TEST_F(MrisurfIo, CompletionMatchesItsStepsOneAfterTheOther) {
  const meshes::Mesh bumpy = bumpySphere(7), folded = foldedAtVertex0(bumpy);
  const struct {
    const char *name;
    const meshes::Mesh *mesh;
  } cases[] = {{"lh.bumpy", &bumpy}, {"lh.folded", &folded}};
  for (const auto &c : cases)
    for (const bool gifti : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (gifti ? ".gii" : ""));
      const std::string name = path(c.name) + (gifti ? ".gii" : "");
      ASSERT_NO_FATAL_FAILURE(writeMesh(name, *c.mesh, gifti));
      MRIS *once = MRISreadOverAlloc(name.c_str(), 1.0);
      MRIS *steps = readStepByStep(name.c_str(), gifti);
      ASSERT_NE(once, nullptr);
      ASSERT_NE(steps, nullptr);
      expectSameSurface(once, steps);
      if (c.mesh == &folded) {
        EXPECT_NE(once->vertices[0].x, c.mesh->pos[0][0]);  // moved off the point
      }
      mrisDiscardSurface(once);
      mrisDiscardSurface(steps);
    }
}

// Rings and distance lists (every entry of their capacity) agree between a
// and b, and with places set, the lists' capacities and where they live.
void expectSameNeighbourhoods(const MRIS *a, const MRIS *b, bool places) {
  ASSERT_EQ(a->nvertices, b->nvertices);
  EXPECT_EQ(a->nsize, b->nsize);
  EXPECT_EQ(a->max_nsize, b->max_nsize);
  EXPECT_EQ(a->dist_nsize, b->dist_nsize);
  int differing = 0;
  for (int vno = 0; vno < a->nvertices && differing < 5; vno++) {
    SCOPED_TRACE(vno);
    const VERTEX_TOPOLOGY &ta = a->vertices_topology[vno], &tb = b->vertices_topology[vno];
    VERTEX_TOPOLOGY ca = ta, cb = tb;
    ca.f = cb.f = ca.v = cb.v = nullptr;
    ca.n = cb.n = nullptr;
    const int n = mrisVertexVSize(a, vno);
    const VERTEX &va = a->vertices[vno], &vb = b->vertices[vno];
    const bool same =
        std::memcmp(&ca, &cb, sizeof ca) == 0 && n == mrisVertexVSize(b, vno) &&
        std::equal(ta.v, ta.v + n, tb.v) && va.dist_capacity == vb.dist_capacity &&
        (!va.dist || std::memcmp(va.dist, vb.dist, sizeof(float) * va.dist_capacity) == 0) &&
        (va.dist == a->dist_storage[vno]) == (vb.dist == b->dist_storage[vno]);
    if (!same) {
      ADD_FAILURE() << "rings or distances of vertex " << vno;
      differing++;
    }
    if (!places) continue;
    for (const auto &lists : {std::make_pair<const void *, const void *>(ta.f, tb.f), {ta.n, tb.n}, {ta.v, tb.v},
                              {va.dist, vb.dist}}) {
      EXPECT_EQ(mrisListCapacity(a, lists.first), mrisListCapacity(b, lists.second));
      EXPECT_EQ(mrisListIsArenaPiece(a, lists.first), mrisListIsArenaPiece(b, lists.second));
    }
  }
}

// MRISread builds its neighbourhoods and distances with the completion when
// it can; the surface must be the one of the steps one after the other on any
// thread count: a plain surface, one whose completion moves vertices (the
// steps then run), one with faces of no area, one whose apexes have more
// immediate neighbours than the ring search keeps in place, and the same as
// GIFTI.
TEST_F(MrisurfIo, ReadWithNeighbourhoodsMatchesItsStepsOneAfterTheOther) {
  const meshes::Mesh bumpy = bumpySphere(11), folded = foldedAtVertex0(bumpy);
  meshes::Mesh flat = bumpy;
  for (int f = 0; f < 40; f += 7) flat.pos[flat.faces[f][1]] = flat.pos[flat.faces[f][0]];
  const meshes::Mesh apexes = meshes::spindle(40);
  const struct {
    const char *name;
    const meshes::Mesh *mesh;
  } cases[] = {{"lh.bumpy", &bumpy}, {"lh.folded", &folded}, {"lh.flat", &flat}, {"lh.spindle", &apexes}};
  const int threadsBefore = omp_get_max_threads();
  for (const auto &c : cases)
    for (const bool gifti : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (gifti ? ".gii" : ""));
      const std::string name = path(c.name) + (gifti ? ".gii" : "");
      ASSERT_NO_FATAL_FAILURE(writeMesh(name, *c.mesh, gifti));
      MRIS *steps = readStepByStep(name.c_str(), gifti);
      ASSERT_NE(steps, nullptr);
      MRISsetNeighborhoodSizeAndDist(steps, 3);
      MRISresetNeighborhoodSize(steps, 1);
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        MRIS *read = MRISread(name.c_str());
        ASSERT_NE(read, nullptr);
        expectSameSurface(read, steps);
        // The GIFTI reader's own completion, which the steps start from, makes
        // its lists again on the heap.
        expectSameNeighbourhoods(read, steps, !gifti);
        mrisDiscardSurface(read);
      }
      omp_set_num_threads(threadsBefore);
      mrisDiscardSurface(steps);
      std::remove(name.c_str());
    }
}

// More vertices within 3 links than the ring search holds: MRISread stops the
// process with the search's report, as its steps one after the other do.
// Vertex 0 lies beside three vertices with fans of their own, and the fans
// have an outer row.
TEST_F(MrisurfIo, ReadStopsOnAVertexWithTooManyNeighbours) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  meshes::Mesh m;
  m.pos = {{0, 0, 1}, {1, 0, 0}, {-0.5f, 0.9f, 0}, {-0.5f, -0.9f, 0}};
  m.faces = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}};
  const int blades = 200;
  for (int hub = 1; hub <= 3; hub++) {
    const int first = static_cast<int>(m.pos.size());
    for (int i = 0; i <= blades; i++) {
      const float a = 0.01f * i + hub, h = static_cast<float>(hub);
      m.pos.push_back({h + std::cos(a), h + std::sin(a), -1});
      m.pos.push_back({h + 2 * std::cos(a), h + 2 * std::sin(a), -2});
    }
    for (int i = 0; i < blades; i++) {
      const int p = first + 2 * i, q = p + 1, next = p + 2;
      m.faces.push_back({hub, p, next});
      m.faces.push_back({p, q, next});
    }
  }
  const std::string name = path("lh.crowded");
  spit(name, triangleFile(m.pos, m.faces).b);
  // The report goes to standard output, which the child sends to standard
  // error. The child makes its own folder and file: it reads the file through
  // a descriptor once both are removed, since it leaves no cleanup behind.
  EXPECT_DEATH(
      {
        std::fflush(stdout);
        dup2(2, 1);
        const int fd = open(name.c_str(), O_RDONLY);
        std::remove(name.c_str());
        rmdir(dir.c_str());
        MRISread(("/proc/self/fd/" + std::to_string(fd)).c_str());
      },
      "vno:0 has 1206 neighbours, but listCapacity is 1024");
}

TEST_F(MrisurfIo, HemisphereFromBaseName) {
  const struct {
    const char *base;
    int hemi;
  } cases[] = {{"rh.white", 1}, {"Lh.white", 0}, {"both.white", 3}, {"white.surf", 2}};
  MRIS *s = meshes::surface(meshes::cube(10));
  s->file_kind = 3;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.base);
    const std::string n = path(c.base);
    ASSERT_EQ(MRISwrite(s, n.c_str()), 0);
    MRIS *r = MRISread(n.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hemisphere, c.hemi);
  }
}

TEST_F(MrisurfIo, FormatsOfThisBuild) {
  MRIS *s = meshes::surface(meshes::cube(10));
  s->file_kind = 3;
  // Annot names, and names merely ending in the letters of a volume
  // extension, get a binary surface.
  for (const char *n : {"a.annot", "lhnii", "lh.img2"}) {
    SCOPED_TRACE(n);
    const std::string p = path(n);
    ASSERT_EQ(MRISwrite(s, p.c_str()), 0);
    EXPECT_EQ(kqtest::readBytes(p)[2], 0xFE);
    EXPECT_NE(MRISread(p.c_str()), nullptr);
  }
  // A volume's name is refused: a surface under it would pass for a volume.
  for (const char *n : {"a.nii", "a.NII.GZ", "lh.white.QVZ", "b.qvx", "c.mnc", "d.img", "e_000.bfloat", "f.hdr",
                        "g.nrrd", "h+orig.BRIK", "i.m3z", "j.gca"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(MRISisVolumeName(n), 1);
    errno = ERANGE;  // left by an earlier call: no part of the report
    testing::internal::CaptureStderr();
    EXPECT_EQ(MRISwrite(s, path(n).c_str()), ERROR_BAD_ARGUMENT);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "error: MRISwrite(" + path(n) + "): a volume file name; a surface is not written under it\n");
    EXPECT_NE(access(path(n).c_str(), F_OK), 0);
  }
  for (const char *n : {"lh.white", "x.gii", "x.vtk", "x.asc", ".nii", "d/.nii"})
    EXPECT_EQ(MRISisVolumeName(n), 0) << n;
  EXPECT_EQ(MRISisVolumeName(nullptr), 0);
  errno = ERANGE;
  testing::internal::CaptureStderr();
  EXPECT_NE(MRISwrite(s, ""), 0);
  const std::string unnamed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(unnamed.find(std::strerror(ERANGE)), std::string::npos) << unnamed;
  EXPECT_NE(unnamed.find("no file name"), std::string::npos) << unnamed;
  const std::string q = path("lh.white.QVZ");
  EXPECT_EXIT(MRISread(q.c_str()), ::testing::ExitedWithCode(251),
              "cannot read surface data from file");
  EXPECT_EQ(MRISread(path("missing").c_str()), nullptr);
  EXPECT_EQ(MRISread(std::string(1100, 'a').c_str()), nullptr);
}

TEST_F(MrisurfIo, FailedWritesAreFailures) {
  MRIS *s = meshes::surface(meshes::icosphere(2, 10));
  s->file_kind = 3;
  EXPECT_EQ(MRISwrite(s, path("no/such/dir").c_str()), ERROR_BAD_FILE_DATA);
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(MRISwrite(s, "/dev/full"), ERROR_BAD_FILE_DATA);
  s->file_kind = 0;
  EXPECT_EQ(MRISwrite(s, "/dev/full"), ERROR_BAD_FILE_DATA);
}

// Every surface format written into a file: a write that fails part way
// (files limited to 1000 bytes, as a full disk would cut them) leaves the
// earlier file byte for byte with no temporary file beside it; the
// full-disk device and a missing folder are reported failures.
TEST_F(MrisurfIo, FailedOverwriteLeavesTheEarlierFileByteForByte) {
  const struct {
    const char *name;
    int kind;
  } cases[] = {{"lh.white", 3}, {"lh.quad", 0}, {"s.asc", 3}, {"s.geo", 3},
               {"s.tri", 3},    {"s.vtk", 3},   {"s.stl", 3}, {"s.gii", 3}};
  MRIS *first = meshes::surface(meshes::icosphere(3, 10));
  MRIS *second = meshes::surface(meshes::icosphere(3, 12));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path(std::string("o-") + c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string name = folder + "/" + c.name;
    first->file_kind = second->file_kind = c.kind;
    ASSERT_EQ(MRISwrite(first, name.c_str()), 0);
    const auto before = kqtest::folderContents(folder);
    const auto r = kqtest::runWithFileSizeLimit(1000, [&] { return MRISwrite(second, name.c_str()); });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(r.err.empty());
    kqtest::expectFolderUnchanged(before, folder);

    if (access("/dev/full", W_OK) != 0) continue;
    const std::string full = folder + "/full" + c.name;
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    for (const std::string &bad : {full, folder + "/none/" + c.name}) {
      testing::internal::CaptureStderr();
      EXPECT_NE(MRISwrite(first, bad.c_str()), 0) << bad;
      EXPECT_NE(testing::internal::GetCapturedStderr(), "") << bad;
    }
  }
  meshes::discard(first);
  meshes::discard(second);
}

TEST_F(MrisurfIo, TruncatedFilesAreErrors) {
  MRIS *s = meshes::surface(meshes::icosphere(1, 10));
  s->file_kind = 3;
  s->cmdlines[0] = strdup("a command line of some length");
  s->ncmds = 1;
  const std::string full = path("full");
  ASSERT_EQ(MRISwrite(s, full.c_str()), 0);
  const auto bytes = kqtest::readBytes(full);
  const size_t body = 3 + kHead.size() + 8 + 12 * 42 + 12 * 80;
  // Cuts in the magic, the creation line, the counts, the vertices, the
  // faces and inside the command-line chunk.
  const size_t cuts[] = {0,        2,  3, 20, 3 + kHead.size() + 6, body - 12 * 80 - 7,
                         body - 12 * 80 + 5, body - 1, bytes.size() - 5};
  const std::string cut = path("lh.cut");
  for (size_t n : cuts) {
    SCOPED_TRACE(n);
    spit(cut, std::vector<unsigned char>(bytes.begin(), bytes.begin() + n));
    EXPECT_EQ(MRISread(cut.c_str()), nullptr);
  }
  // A cut inside the geometry text block still reads (text, no lengths).
  spit(cut, std::vector<unsigned char>(bytes.begin(), bytes.begin() + body + 30));
  EXPECT_NE(MRISread(cut.c_str()), nullptr);

  s->file_kind = 0;
  const std::string qfull = path("qfull");
  ASSERT_EQ(MRISwrite(s, qfull.c_str()), 0);
  const auto qbytes = kqtest::readBytes(qfull);
  for (size_t n : {size_t(5), size_t(7), size_t(9 + 12 * 42 - 1), size_t(9 + 12 * 42 + 7)}) {
    SCOPED_TRACE(n);
    spit(cut, std::vector<unsigned char>(qbytes.begin(), qbytes.begin() + n));
    EXPECT_EQ(MRISread(cut.c_str()), nullptr);
  }
}

TEST_F(MrisurfIo, LyingFilesAreErrors) {
  auto m = meshes::cube(10);
  const std::string a = path("lh.lie");
  const struct {
    const char *what;
    std::function<void(Bytes &)> edit;
  } cases[] = {
      {"huge vertex count", [](Bytes &b) { b.b[kCountsAt] = 0x7f; }},
      {"huge face count", [](Bytes &b) { b.b[kCountsAt + 4] = 0x7f; }},
      {"command line longer than the file", [](Bytes &b) { b.i32(3).i64(1LL << 40).text("x"); }},
      {"negative chunk length", [](Bytes &b) { b.i32(3).i64(-5); }},
      {"chunk header cut", [](Bytes &b) { b.i32(3).i32(0); }},
      {"area chunk too short", [](Bytes &b) { b.i32(32).i64(2).i16(0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = triangleFile(m.pos, m.faces);
    c.edit(b);
    spit(a, b.b);
    EXPECT_EQ(MRISread(a.c_str()), nullptr);
  }
  // Quad files: a vertex number beyond the vertices, counts beyond the file.
  Bytes q;
  q.u24(0xFFFFFD).u24(3).u24(1);
  for (int i = 0; i < 9; i++) q.f32(static_cast<float>(i));
  q.u24(0).u24(1).u24(2).u24(3);
  spit(a, q.b);
  EXPECT_EQ(MRISread(a.c_str()), nullptr);
  Bytes q2;
  q2.u24(0xFFFFFD).u24(100000).u24(1000);
  spit(a, q2.b);
  EXPECT_EQ(MRISread(a.c_str()), nullptr);
  // Surfaces without vertices or faces are refused.
  spit(a, triangleFile({}, {}).b);
  EXPECT_EQ(MRISread(a.c_str()), nullptr);
  spit(a, triangleFile(m.pos, {}).b);
  EXPECT_EQ(MRISread(a.c_str()), nullptr);
  Bytes q0;
  q0.u24(0xFFFFFD).u24(3).u24(1);
  for (int i = 0; i < 9; i++) q0.f32(static_cast<float>(i));
  q0.u24(0).u24(0).u24(1).u24(1);  // both triangles degenerate
  spit(a, q0.b);
  EXPECT_EQ(MRISread(a.c_str()), nullptr);
  Bytes q3;  // old file whose per-vertex list runs past the end
  q3.u24(1).u24(0).f32(0).f32(0).f32(0).u8(200);
  spit(a, q3.b);
  EXPECT_EQ(MRISread(a.c_str()), nullptr);
  Bytes q4;  // quad file whose long real-RAS chunk is too short for its int
  q4.u24(4).u24(1);
  for (int v = 0; v < 4; v++) q4.f32(float(v & 1)).f32(float(v >> 1)).f32(0).u8(1).u24(0);
  q4.u24(0).u24(1).u24(3).u24(2).i32(4).i64(2).i16(0);
  spit(a, q4.b);
  EXPECT_EQ(MRISread(a.c_str()), nullptr);
}

// Impossible content is refused with the reader's message and null: the
// process goes on and the program decides its own status.
TEST_F(MrisurfIo, ImpossibleContentIsRefused) {
  auto m = meshes::cube(10);
  Bytes neg = triangleFile(m.pos, m.faces);
  neg.b[kCountsAt] = 0xff;
  auto nan = m, big = m, far = m;
  nan.pos[3][1] = NAN;
  big.pos[3][1] = 10000.5f;
  far.faces[4][2] = 8;
  Bytes many, none;
  many.u24(0xFFFFFD).u24(2).u24(9);
  none.u24(0xFFFFFD).u24(0).u24(0);
  const std::string asciiFar =
      "#!ascii\n3 1\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 1 3 0\n";
  // Surfaces large enough to be converted in parallel: of two bad vertices
  // or corners the first in the file is reported.
  auto wide = meshes::icosphere(6, 50.0), wideFar = wide;
  wide.pos[39000][0] = NAN;
  wide.pos[20001][2] = -20000.0f;
  wideFar.faces[70000][1] = -1;
  wideFar.faces[41000][2] = 40962;
  const struct {
    const char *name;
    std::vector<unsigned char> bytes;
    const char *message;
  } cases[] = {
      {"lh.neg", neg.b, "negative counts"},
      {"lh.nan", triangleFile(nan.pos, nan.faces).b, "vertex 3 y coordinate"},
      {"lh.big", triangleFile(big.pos, big.faces).b, "vertex 3 y coordinate"},
      {"lh.far", triangleFile(far.pos, far.faces).b, "out of range"},
      {"lh.wide", triangleFile(wide.pos, wide.faces).b, "vertex 20001 z coordinate -20000"},
      {"lh.widefar", triangleFile(wideFar.pos, wideFar.faces).b, "f[41000]->v[2] = 40962 - out of range"},
      {"lh.many", many.b, "many more faces"},
      {"lh.none", none.b, "has 0 vertices"},
      {"lh.nomagic", {'a', 'b', 'c', 'd', 'e', 'f'}, "MRISread("},
      {"lh.far.asc", std::vector<unsigned char>(asciiFar.begin(), asciiFar.end()), "out of range"},
      {"ic.tri", {'0', '\n', '0', '\n'}, "no vertices or no faces"},
      {"ic0.tri", {}, "no vertices or no faces"},
      // Faces that all collapse to one vertex leave every vertex without a
      // neighbour, which the neighbourhood step cannot take.
      {"lh.point.asc", {'#', '\n', '2', ' ', '1', '\n', '0', ' ', '0', ' ', '0', ' ', '0', '\n',
                        '1', ' ', '0', ' ', '0', ' ', '0', '\n', '1', ' ', '1', ' ', '1', ' ', '0', '\n'},
       "no face has two distinct vertices"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = path(c.name);
    spit(a, c.bytes);
    Gerror = ERROR_OK;
    testing::internal::CaptureStderr();
    MRIS *r = MRISread(a.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(Gerror, ERROR_BAD_FILE_DATA);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // A coordinate of exactly 10000 is still a surface.
  auto edge = m;
  edge.pos[3][0] = 10000.0f;
  const std::string a = path("lh.edge");
  spit(a, triangleFile(edge.pos, edge.faces).b);
  MRIS *ok = MRISread(a.c_str());
  EXPECT_NE(ok, nullptr);
  if (ok) meshes::discard(ok);

  spit(a, {0xff, 0xff});
  testing::internal::CaptureStdout();
  MRIS *r = MRISread(a.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, nullptr);
  EXPECT_NE(out.find("Read 0 bytes, expected 1\n"), std::string::npos) << out;
}

TEST_F(MrisurfIo, WriteFieldMakesOneFramePerField) {
  MRIS *s = meshes::surface(meshes::cube(10));
  for (int v = 0; v < s->nvertices; v++) {
    s->vertices[v].curv = 0.25f * v;
    s->vertices[v].val = -1.0f * v;
  }
  const char *fields[] = {"curv", "val"};
  const std::string n = path("fields.qvx");
  ASSERT_EQ(MRISwriteField(s, fields, 2, n.c_str()), 0);
  MRI *m = MRIread(n.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->width, 8);
  EXPECT_EQ(m->nframes, 2);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(m, 5, 0, 0, 0), 1.25f);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(m, 5, 0, 0, 1), -5.0f);
  MRIfree(&m);
  EXPECT_EQ(MRISwriteField(s, fields, 0, n.c_str()), ERROR_BAD_ARGUMENT);
  const char *bad[] = {"nosuch"};
  EXPECT_EXIT(MRISwriteField(s, bad, 1, n.c_str()), ::testing::ExitedWithCode(1), "");
}

}  // namespace
