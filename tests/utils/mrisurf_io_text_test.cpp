// The text surface formats: ASCII, GEO, ICO and VTK files, written and read
// back, exact layouts, and malformed files.
#include <gtest/gtest.h>

#include <string>

#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// A tetrahedron with simple coordinates, outward faces.
meshes::Mesh tetrahedron() {
  meshes::Mesh m;
  m.pos = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
  m.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  return m;
}

std::string captureErr(const std::function<void()> &f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(MrisurfIoText, WritersGiveTheExactLayouts) {
  TempDir dir;
  MRIS *s = meshes::surface(tetrahedron());
  std::snprintf(s->fname, sizeof s->fname, "lh.tet");
  s->faces[3].ripflag = 1;
  ASSERT_EQ(MRISwrite(s, dir.file("t.asc").c_str()), 0);
  EXPECT_EQ(kqtest::readText(dir.file("t.asc")),
            "#!ascii version of lh.tet\n4 4\n"
            "0.000000  0.000000  0.000000  0\n1.000000  0.000000  0.000000  0\n"
            "0.000000  2.000000  0.000000  0\n0.000000  0.000000  3.000000  0\n"
            "0 2 1 0\n0 1 3 0\n0 3 2 0\n1 2 3 1\n");
  ASSERT_EQ(MRISwrite(s, dir.file("t.vtk").c_str()), 0);
  EXPECT_EQ(kqtest::readText(dir.file("t.vtk")),
            "# vtk DataFile Version 1.0\nvtk output\nASCII\nDATASET POLYDATA\nPOINTS 4 float\n"
            "0.000000000  0.000000000  0.000000000\n1.000000000  0.000000000  0.000000000\n"
            "0.000000000  2.000000000  0.000000000\n0.000000000  0.000000000  3.000000000\n"
            "POLYGONS 4 16\n3 0 2 1 \n3 0 1 3 \n3 0 3 2 \n3 1 2 3 \n");
  // GEO and ICO leave ripped vertices and faces out and number from 1.
  s->faces[3].ripflag = 0;
  s->vertices[0].ripflag = 1;
  ASSERT_EQ(MRISwrite(s, dir.file("t.ico").c_str()), 0);
  EXPECT_EQ(kqtest::readText(dir.file("t.ico")),
            "       3\n"
            "       1   1.0000   0.0000   0.0000\n"
            "       2   0.0000   2.0000   0.0000\n"
            "       3   0.0000   0.0000   3.0000\n"
            "       1\n"
            "       1        1        3        2\n");
  ASSERT_EQ(MRISwrite(s, dir.file("t.geo").c_str()), 0);
  EXPECT_EQ(kqtest::readText(dir.file("t.geo")),
            "    1 3 1 3\n    1 1\n"
            " 1.00000e+00  0.00000e+00  0.00000e+00  0.00000e+00  2.00000e+00  0.00000e+00\n"
            " 0.00000e+00  0.00000e+00  3.00000e+00\n"
            "1 3 -2\n");
  EXPECT_NE(captureErr([&] { EXPECT_EQ(MRISwriteVTK(s, dir.file("no/such/dir.vtk").c_str()), -1); }).find(
                "MRISwriteVTK: could not open file"),
            std::string::npos);
}

// Every text format written by this library reads back to the same mesh;
// GEO renumbers around ripped vertices, and its writer's corner order and
// its reader's swap cancel out.
TEST(MrisurfIoText, SurfacesRoundTrip) {
  TempDir dir;
  MRIS *s = meshes::surface(meshes::icosphere(2, 50));
  for (const char *name : {"lh.s.asc", "lh.s.vtk", "lh.s.geo", "lh.s.ico"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_EQ(MRISwrite(s, path.c_str()), 0);
    MRIS *r = MRISread(path.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->nvertices, s->nvertices);
    ASSERT_EQ(r->nfaces, s->nfaces);
    for (int vno = 0; vno < s->nvertices; vno++) {
      ASSERT_NEAR(r->vertices[vno].x, s->vertices[vno].x, 1e-4);
      ASSERT_NEAR(r->vertices[vno].z, s->vertices[vno].z, 1e-4);
    }
    for (int fno = 0; fno < s->nfaces; fno++)
      for (int k = 0; k < 3; k++) ASSERT_EQ(r->faces[fno].v[k], s->faces[fno].v[k]) << fno;
    EXPECT_NEAR(r->total_area, 4 * M_PI * 50 * 50, 0.05 * 4 * M_PI * 50 * 50);
  }
  // GEO without ripped vertex 0: the rest are numbered 1, 2, ... and faces
  // touching vertex 0 are left out.
  MRIS *t = meshes::surface(tetrahedron());
  t->vertices[0].ripflag = 1;
  ASSERT_EQ(MRISwriteGeo(t, dir.file("t.geo").c_str()), 0);
  MRIS *g = mrisReadGeoFile(dir.file("t.geo").c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->nvertices, 3);
  ASSERT_EQ(g->nfaces, 1);
  EXPECT_EQ(g->file_kind, 2);
  EXPECT_EQ(g->faces[0].v[0], 0);  // vertices 1, 2, 3 of the tetrahedron
  EXPECT_EQ(g->faces[0].v[1], 1);
  EXPECT_EQ(g->faces[0].v[2], 2);
  EXPECT_FLOAT_EQ(g->vertices[2].z, 3);
}

TEST(MrisurfIoText, AsciiPatchesAndErrors) {
  TempDir dir;
  MRIS *p = mrisReadAsciiFile(dir.write("p.asc", "#!ascii version of x\n3 1\n0 0 0 0\n1 0 0 1\n0 1 0 0\n0 1 2 1\n").c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->patch, 1);
  EXPECT_EQ(p->status, MRIS_PLANE);
  EXPECT_EQ(p->vertices[1].ripflag, 1);
  EXPECT_EQ(p->faces[0].ripflag, 1);
  EXPECT_EQ(p->file_kind, 3);

  const struct {
    const char *name, *text, *message;
  } bad[] = {
      {"no counts", "# nothing\n", "could not read the vertex and face counts"},
      {"count beyond the file", "2000000000 1\n", "count out of range"},
      {"negative count", "3 -1\n", "count out of range"},
      {"vertices cut", "3 1\n0 0 0 0\n1 0 0\n", "file ends inside the vertices"},
      {"faces cut", "3 1\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 1\n", "file ends inside the faces"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("bad.asc", c.text);
    const std::string err = captureErr([&] { EXPECT_EQ(mrisReadAsciiFile(path.c_str()), nullptr); });
    EXPECT_TRUE(contains(err, c.message)) << err;
  }
  const std::string out = dir.write("range.asc", "3 1\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 1 3 0\n");
  const std::string err = captureErr([&] { EXPECT_EQ(mrisReadAsciiFile(out.c_str()), nullptr); });
  EXPECT_TRUE(contains(err, "face 0 vertex 2: 3 -- out of range, should be in [0 2]")) << err;
}

TEST(MrisurfIoText, GeoHeadersAndErrors) {
  TempDir dir;
  const char *body = "    1 4\n0 0 0 1 0 0\n0 1 0 0 0 1\n1 2 -3\n1 3 -4\n";
  const struct {
    const char *name, *header;
    bool ok;
    const char *message;
  } cases[] = {
      {"three per face", "    1 4 2 6\n", true, ""},
      {"seven indices", "    1 4 2 7\n", true, ""},
      {"four per face", "    1 4 2 8\n", false, "unsupported vertices/face 4."},
      {"no faces", "    1 4 0 0\n", false, "unsupported vertices/face 0."},
      {"no dimensions", "    1 4\n", false, "could not scan dimensions from '    1 4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("g.geo", std::string(c.header) + body);
    MRIS *g = nullptr;
    const std::string err = captureErr([&] { g = mrisReadGeoFile(path.c_str()); });
    EXPECT_EQ(g != nullptr, c.ok) << err;
    if (g) {
      EXPECT_EQ(g->nvertices, 4);
      EXPECT_EQ(g->faces[1].v[1], 3);  // (1, 3, -4) becomes corners 0, 3, 2
    } else {
      EXPECT_TRUE(contains(err, c.message)) << err;
    }
  }
  const std::string path = dir.write("r.geo", "    1 4 2 6\n    1 2\n0 0 0 1 0 0\n0 1 0 0 0 1\n1 2 -3\n1 9 -4\n");
  const std::string err = captureErr([&] { EXPECT_EQ(mrisReadGeoFile(path.c_str()), nullptr); });
  EXPECT_TRUE(contains(err, "face 1 names vertex 9 of 4")) << err;
}

namespace {

const char *kVtkHead = "# vtk DataFile Version 1.0\nvtk output\nASCII\nDATASET POLYDATA\n";
const char *kVtkMesh =
    "POINTS 4 double\n0 0 0\n1 0 0\n0 2 0\n0 0 3\n"
    "POLYGONS 4 16\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";

}  // namespace

TEST(MrisurfIoText, VtkFieldsLandInCurvAndVal) {
  TempDir dir;
  {
    SCOPED_TRACE("no data");
    MRIS *v = MRISreadVTK(nullptr, dir.write("a.vtk", std::string(kVtkHead) + kVtkMesh).c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->nvertices, 4);
    EXPECT_EQ(v->faces[3].v[2], 3);
    EXPECT_FLOAT_EQ(v->vertices[3].z, 3);
  }
  const std::string data = "POINT_DATA 4\nFIELD fields 1\nNAME 1 4 float\n0.5 1.5\n-2 4\n";
  for (const char *name : {"thickness", "curvature"}) {
    SCOPED_TRACE(name);
    std::string text = std::string(kVtkHead) + kVtkMesh + data;
    text.replace(text.find("NAME"), 4, name);
    MRIS *v = MRISreadVTK(nullptr, dir.write("f.vtk", text).c_str());
    ASSERT_NE(v, nullptr);
    v->curv_max = v->curv_max;  // fields below
    EXPECT_FLOAT_EQ(v->vertices[2].curv, -2);
    EXPECT_FLOAT_EQ(v->vertices[2].val, -2);
    const bool curvature = std::string(name) == "curvature";
    EXPECT_EQ(v->curv_max, curvature ? 4.0f : 0.0f);
    EXPECT_EQ(v->curv_min, curvature ? -2.0f : 0.0f);
    // Through the read dispatch the completion clears curv but keeps val.
    MRIS *r = MRISread(dir.file("f.vtk").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->vertices[3].curv, 0);
    EXPECT_FLOAT_EQ(r->vertices[3].val, 4);
  }
  {
    SCOPED_TRACE("values onto a given surface");
    MRIS *s = meshes::surface(tetrahedron());
    ASSERT_EQ(MRISreadVTK(s, dir.file("f.vtk").c_str()), s);
    EXPECT_FLOAT_EQ(s->vertices[1].val, 1.5f);
    EXPECT_FLOAT_EQ(s->vertices[0].x, 0);  // positions not taken
  }
}

TEST(MrisurfIoText, VtkErrors) {
  TempDir dir;
  MRIS *other = meshes::surface(tetrahedron());
  other->faces[2].v[1] = 2;
  other->faces[2].v[2] = 3;
  MRIS *small = meshes::surface(meshes::cube(1));
  const std::string mesh = kVtkMesh;
  const struct {
    const char *name;
    std::string text;
    MRIS *given;
    const char *message;
  } cases[] = {
      {"title not counted", std::string("# vtk DataFile Version 1.0\nsurface\nASCII\nDATASET POLYDATA\n") + mesh,
       nullptr, "MRISreadVTK: error reading file"},
      {"no header", "# only a comment\n", nullptr, "error reading file"},
      {"no points", std::string(kVtkHead) + "VERTICES 4\n", nullptr, "no POINTS field"},
      {"zero points", std::string(kVtkHead) + "POINTS 0 float\n", nullptr, "invalid nvertices=0"},
      {"huge points", std::string(kVtkHead) + "POINTS 2000000000 float\n", nullptr, "invalid nvertices=2000000000"},
      {"points cut", std::string(kVtkHead) + "POINTS 4 float\n0 0 0\n1 0\n", nullptr, "file ends inside the points"},
      {"polygon size", std::string(kVtkHead) + "POINTS 4 float\n0 0 0\n1 0 0\n0 2 0\n0 0 3\nPOLYGONS 4 12\n",
       nullptr, "invalid POLYGON data"},
      {"quad face", std::string(kVtkHead) + "POINTS 4 float\n0 0 0\n1 0 0\n0 2 0\n0 0 3\nPOLYGONS 1 4\n4 0 1 2 3\n",
       nullptr, "facepoints != 3"},
      {"vertex out of range", std::string(kVtkHead) + "POINTS 4 float\n0 0 0\n1 0 0\n0 2 0\n0 0 3\nPOLYGONS 1 4\n3 0 1 4\n",
       nullptr, "invalid vertex num in"},
      {"faces differ", std::string(kVtkHead) + mesh, other, "mismatched faces=2/3"},
      {"vertex count differs", std::string(kVtkHead) + mesh, small, "mismatched nvertices=8/4"},
      {"point data count", std::string(kVtkHead) + mesh + "POINT_DATA 3\n", nullptr,
       "invalid nvertices=3 in POINT_DATA field, expected 4 vertices"},
      {"field tuples", std::string(kVtkHead) + mesh + "POINT_DATA 4\nFIELD f 1\nthick 1 3 float\n", nullptr,
       "invalid nvertices=3 in thick field"},
      {"field values cut", std::string(kVtkHead) + mesh + "POINT_DATA 4\nFIELD f 1\nthick 1 4 float\n1 2\n", nullptr,
       "error parsing thick FIELD in file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("bad.vtk", c.text);
    const std::string err = captureErr([&] { EXPECT_EQ(MRISreadVTK(c.given, path.c_str()), nullptr); });
    EXPECT_TRUE(contains(err, c.message)) << err;
  }
}
