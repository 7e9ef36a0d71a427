// The text surface formats: ASCII, GEO, ICO and VTK files, written and read
// back, exact layouts, and malformed files.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// A tetrahedron with simple coordinates, outward faces.
meshes::Mesh tetrahedron() {
  meshes::Mesh m;
  // The three lengths 1, 2 and 3 differ by axis, so a swapped axis or vertex shows up in the
  // written text.
  m.pos = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
  // Faces 0 to 2 share vertex 0 and only face 3 does not. Ripping vertex 0 therefore leaves
  // exactly one face, (1, 2, 3), which the GEO and ICO checks count on.
  m.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  return m;
}

// Runs f with stderr redirected and returns what was printed. Google Test allows one stderr
// capture at a time, so f must not call this again. Values needed afterwards have to leave f
// through a captured variable.
std::string captureErr(const std::function<void()> &f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

}  // namespace

// One surface is written four times, and its rip flags are changed between the writes to show how
// each format treats them. MRISwrite picks the format from the file extension.
TEST(MrisurfIoText, WritersGiveTheExactLayouts) {
  TempDir dir;
  MRIS *s = meshes::surface(tetrahedron());
  // The ASCII header line quotes fname, so it needs a known value before the text can be compared.
  std::snprintf(s->fname, sizeof s->fname, "lh.tet");
  // ASCII keeps a ripped face and shows the flag in the last column (1 2 3 1). VTK also keeps the
  // face, but its layout has no place for the flag.
  s->faces[3].ripflag = 1;
  ASSERT_EQ(MRISwrite(s, dir.file("t.asc").c_str()), 0);
  EXPECT_EQ(kqtest::readText(dir.file("t.asc")),
            "#!ascii version of lh.tet\n4 4\n"
            "0.000000  0.000000  0.000000  0\n1.000000  0.000000  0.000000  0\n"
            "0.000000  2.000000  0.000000  0\n0.000000  0.000000  3.000000  0\n"
            "0 2 1 0\n0 1 3 0\n0 3 2 0\n1 2 3 1\n");
  ASSERT_EQ(MRISwrite(s, dir.file("t.vtk").c_str()), 0);
  // In POLYGONS 4 16 the second number is the count of integers that follow: 4 faces times (1
  // corner count + 3 corners).
  EXPECT_EQ(kqtest::readText(dir.file("t.vtk")),
            "# vtk DataFile Version 1.0\nvtk output\nASCII\nDATASET POLYDATA\nPOINTS 4 float\n"
            "0.000000000  0.000000000  0.000000000\n1.000000000  0.000000000  0.000000000\n"
            "0.000000000  2.000000000  0.000000000\n0.000000000  0.000000000  3.000000000\n"
            "POLYGONS 4 16\n3 0 2 1 \n3 0 1 3 \n3 0 3 2 \n3 1 2 3 \n");
  // GEO and ICO leave ripped vertices and faces out and number from 1.
  s->faces[3].ripflag = 0;
  // Faces 0 to 2 go because they touch this vertex, although their own flags are 0. Face 3 had its
  // flag cleared just before, as otherwise no face would be left to write.
  s->vertices[0].ripflag = 1;
  ASSERT_EQ(MRISwrite(s, dir.file("t.ico").c_str()), 0);
  // Vertices 1, 2 and 3 are the ones left and take the numbers 1, 2 and 3. Face (1, 2, 3) is
  // written as 1 3 2, with its last two corners swapped.
  EXPECT_EQ(kqtest::readText(dir.file("t.ico")),
            "       3\n"
            "       1   1.0000   0.0000   0.0000\n"
            "       2   0.0000   2.0000   0.0000\n"
            "       3   0.0000   0.0000   3.0000\n"
            "       1\n"
            "       1        1        3        2\n");
  ASSERT_EQ(MRISwrite(s, dir.file("t.geo").c_str()), 0);
  // GEO puts two points on a line, so the third stands alone. The corners are swapped as in ICO,
  // and the last one is negated to end the face: 1 3 -2.
  EXPECT_EQ(kqtest::readText(dir.file("t.geo")),
            "    1 3 1 3\n    1 1\n"
            " 1.00000e+00  0.00000e+00  0.00000e+00  0.00000e+00  2.00000e+00  0.00000e+00\n"
            " 0.00000e+00  0.00000e+00  3.00000e+00\n"
            "1 3 -2\n");
  // The parent directory does not exist, so opening fails; the writer has to return -1 as well as
  // print the message.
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
  // Only the extension differs between the names, and it steers both MRISwrite and MRISread.
  for (const char *name : {"lh.s.asc", "lh.s.vtk", "lh.s.geo", "lh.s.ico"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_EQ(MRISwrite(s, path.c_str()), 0);
    MRIS *r = MRISread(path.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->nvertices, s->nvertices);
    ASSERT_EQ(r->nfaces, s->nfaces);
    for (int vno = 0; vno < s->nvertices; vno++) {
      // ICO has four decimals, and GEO has six significant digits, so a coordinate between 10 and
      // 50 can be off by 0.00005 in either. The tolerance is twice that.
      ASSERT_NEAR(r->vertices[vno].x, s->vertices[vno].x, 1e-4);
      ASSERT_NEAR(r->vertices[vno].z, s->vertices[vno].z, 1e-4);
    }
    // Corners must match in order, not just as a set, so the ICO reader too has to undo the swap
    // its writer makes.
    for (int fno = 0; fno < s->nfaces; fno++)
      for (int k = 0; k < 3; k++) ASSERT_EQ(r->faces[fno].v[k], s->faces[fno].v[k]) << fno;
    // Flat triangles with corners on a sphere cover slightly less than the sphere does. The area
    // is therefore compared with 4 * pi * 50 * 50, about 31416, to within 5 percent, about 1571.
    EXPECT_NEAR(r->total_area, 4 * M_PI * 50 * 50, 0.05 * 4 * M_PI * 50 * 50);
  }
  // GEO without ripped vertex 0: the rest are numbered 1, 2, ... and faces
  // touching vertex 0 are left out.
  MRIS *t = meshes::surface(tetrahedron());
  // Three of the four faces touch vertex 0, so one face and three vertices are expected back.
  t->vertices[0].ripflag = 1;
  ASSERT_EQ(MRISwriteGeo(t, dir.file("t.geo").c_str()), 0);
  MRIS *g = mrisReadGeoFile(dir.file("t.geo").c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->nvertices, 3);
  ASSERT_EQ(g->nfaces, 1);
  EXPECT_EQ(g->file_kind, 2);
  // The file's 1-based numbers become 0-based again, so the old vertex 1 is now 0 and the old
  // vertex 3 is now 2, the one with z = 3.
  EXPECT_EQ(g->faces[0].v[0], 0);  // vertices 1, 2, 3 of the tetrahedron
  EXPECT_EQ(g->faces[0].v[1], 1);
  EXPECT_EQ(g->faces[0].v[2], 2);
  EXPECT_FLOAT_EQ(g->vertices[2].z, 3);
}

// Calls the ASCII reader directly, first with a good file that has ripped entries, then with files
// it must answer with a null pointer and a message.
TEST(MrisurfIoText, AsciiPatchesAndErrors) {
  TempDir dir;
  // The last number on each vertex and face line is the rip flag. Here vertex 1 and the only face
  // carry a 1, and both flags must survive the read.
  MRIS *p = mrisReadAsciiFile(dir.write("p.asc", "#!ascii version of x\n3 1\n0 0 0 0\n1 0 0 1\n0 1 0 0\n0 1 2 1\n").c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->patch, 1);
  EXPECT_EQ(p->status, MRIS_PLANE);
  EXPECT_EQ(p->vertices[1].ripflag, 1);
  EXPECT_EQ(p->faces[0].ripflag, 1);
  EXPECT_EQ(p->file_kind, 3);

  // Each text breaks one step of the read, in file order: the counts line, the range of the
  // counts, the vertices, the faces. The vertices are cut by leaving the rip flag off the second
  // one, the faces by ending after two corners. Two billion vertices cannot fit in a file this
  // short, so that count has to be refused.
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
  // A face vertex out of range is refused like the rest; the process goes on.
  const std::string out = dir.write("range.asc", "3 1\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 1 3 0\n");
  const std::string err = captureErr([&] { EXPECT_EQ(mrisReadAsciiFile(out.c_str()), nullptr); });
  EXPECT_TRUE(contains(err, "face 0 vertex 2: 3 -- out of range, should be in [0 2]")) << err;
}

// The first header line decides whether a GEO file is accepted: its second number is the vertex
// count, its third the face count and its fourth the count of corner indices. Only three corners
// per face are supported.
TEST(MrisurfIoText, GeoHeadersAndErrors) {
  TempDir dir;
  // This follows every header in the table: four points, two to a line, then two faces, each ended
  // by a negative index.
  const char *body = "    1 4\n0 0 0 1 0 0\n0 1 0 0 0 1\n1 2 -3\n1 3 -4\n";
  // Corners per face come from indices over faces: 6 over 2 is 3, 7 over 2 is still 3 in whole
  // numbers, and 8 over 2 is 4 and refused. With 0 faces the answer must be 0 per face, not a
  // division by zero. A header with two numbers alone is quoted back in the message.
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
    // Declared outside the lambda so that the surface can be examined once the capture has ended.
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
  // The second face names vertex 9 where only 4 exist. The message counts faces from 0 but gives
  // the vertex number as it stands in the file.
  const std::string path = dir.write("r.geo", "    1 4 2 6\n    1 2\n0 0 0 1 0 0\n0 1 0 0 0 1\n1 2 -3\n1 9 -4\n");
  const std::string err = captureErr([&] { EXPECT_EQ(mrisReadGeoFile(path.c_str()), nullptr); });
  EXPECT_TRUE(contains(err, "face 1 names vertex 9 of 4")) << err;
}

namespace {

// Kept apart from the mesh so that cases can put other sections after it. It says version 1.0 even
// in the 5.x cases, so the reader has to know the layout by its sections and not by the version.
const char *kVtkHead = "# vtk DataFile Version 1.0\nvtk output\nASCII\nDATASET POLYDATA\n";
// In this layout each polygon starts with its own corner count, which gives 4 * (1 + 3) = 16
// integers.
const char *kVtkMesh =
    "POINTS 4 double\n0 0 0\n1 0 0\n0 2 0\n0 0 3\n"
    "POLYGONS 4 16\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n";
// The same mesh in the 5.x layout, in three parts.
const char *kVtkPoints = "POINTS 4 float\n0 0 0 1 0 0 0 2 0\n0 0 3\n";
// Here the first number is faces + 1 and the second the total of corners: 5 offsets for 4 faces,
// 12 corners. Face f owns the corners from offset f up to offset f + 1, so face 1 owns corners 3
// to 5. The text must end in a newline, as one error case cuts off the last character to add
// another offset.
const std::string kVtkOffsets = "POLYGONS 5 12\nOFFSETS vtktypeint64\n0 3 6 9 12 \n";
// The corners of face 3 sit on a second line; values are separated by white space and line breaks
// carry no meaning.
const char *kVtkCorners = "CONNECTIVITY vtktypeint64\n0 2 1 0 1 3 0 3 2\n1 2 3\n";

}  // namespace

// MRISreadVTK makes a new surface when given a null pointer, and otherwise puts the file's values
// onto the given surface and returns that same pointer. Both uses are covered, along with the
// extra work done for a field called curvature.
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
  // NAME is a placeholder for the array name. The array has 1 component and 4 tuples, and its
  // values are split over two lines.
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
    // Both names fill curv and val, but only curvature also sets the range, here -2 to 4. For
    // thickness the range stays at 0.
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
    // f.vtk is still the file from the last pass of the loop above, the one with the curvature
    // array.
    ASSERT_EQ(MRISreadVTK(s, dir.file("f.vtk").c_str()), s);
    EXPECT_FLOAT_EQ(s->vertices[1].val, 1.5f);
    EXPECT_FLOAT_EQ(s->vertices[0].x, 0);  // positions not taken
  }
}

// Each case must give a null pointer and a message that names the problem. The cases go through
// the header, points, polygons in both layouts, vertex and line cells, and point data.
TEST(MrisurfIoText, VtkErrors) {
  TempDir dir;
  MRIS *other = meshes::surface(tetrahedron());
  // Face 2 becomes (0, 2, 3) where the file has (0, 3, 2). The corners are the same but turned the
  // other way, and that must count as a different face.
  other->faces[2].v[1] = 2;
  other->faces[2].v[2] = 3;
  // A cube has 8 vertices against the 4 in the file, so the vertex counts disagree.
  MRIS *small = meshes::surface(meshes::cube(1));
  const std::string mesh = kVtkMesh;
  // Several 5.x cases sit at integer limits. A count of -2147483648 less 1 must be reported as
  // -2147483649, so it cannot be computed in an int. 1431655766 faces need 4294967298 corners,
  // which wraps to 2 in 32 bits, the very size the file states. Corner 4294967296 would wrap to 0,
  // a valid vertex.
  const struct {
    const char *name;
    // Some texts have totals that agree, so only a closer check finds the error. Offsets 0 4 6
    // give 6 corners for 2 faces, yet the cells have 4 and 2 corners. Offsets 3 6 9 12 15 have
    // even steps but do not start at 0. An extra offset, 15, stands where CONNECTIVITY is
    // expected.
    std::string text;
    // Null for most cases. The mismatch cases pass a surface, since only then is there something
    // to compare the file with.
    MRIS *given;
    // A part of the expected message, looked for anywhere in the captured text.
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
      {"5.x faces differ", std::string(kVtkHead) + kVtkPoints + kVtkOffsets + kVtkCorners, other,
       "mismatched faces=2/3"},
      {"5.x zero faces", std::string(kVtkHead) + kVtkPoints + "POLYGONS 1 0\nOFFSETS vtktypeint64\n0\n",
       nullptr, "invalid nfaces=0"},
      {"5.x most negative count", std::string(kVtkHead) + kVtkPoints + "POLYGONS -2147483648 0\nOFFSETS x\n",
       nullptr, "invalid nfaces=-2147483649"},
      {"5.x huge count", std::string(kVtkHead) + kVtkPoints + "POLYGONS 2000000001 2000000000\nOFFSETS x\n",
       nullptr, "invalid nfaces=2000000000"},
      {"5.x connectivity size", std::string(kVtkHead) + kVtkPoints + "POLYGONS 5 16\nOFFSETS vtktypeint64\n",
       nullptr, "invalid POLYGON data"},
      {"5.x count whose corners overflow an int", std::string(kVtkHead) + kVtkPoints +
       "POLYGONS 1431655767 2\nOFFSETS vtktypeint64\n", nullptr, "invalid nfaces=1431655766"},
      {"5.x no offsets", std::string(kVtkHead) + kVtkPoints + "POLYGONS 5 12\nLINES 0 0\n", nullptr,
       "no OFFSETS array"},
      {"5.x offsets from 3", std::string(kVtkHead) + kVtkPoints + "POLYGONS 5 12\nOFFSETS vtktypeint64\n3 6 9 12 15\n",
       nullptr, "invalid POLYGON offsets"},
      {"5.x offsets fall", std::string(kVtkHead) + kVtkPoints + "POLYGONS 5 12\nOFFSETS vtktypeint64\n0 3 6 3 12\n",
       nullptr, "invalid POLYGON offsets"},
      {"5.x offsets beyond the corners", std::string(kVtkHead) + kVtkPoints +
       "POLYGONS 5 12\nOFFSETS vtktypeint64\n0 3 6 9 9223372036854775807\n", nullptr, "invalid POLYGON offsets"},
      {"5.x offsets cut", std::string(kVtkHead) + kVtkPoints + "POLYGONS 5 12\nOFFSETS vtktypeint64\n0 3\n",
       nullptr, "invalid POLYGON offsets"},
      {"5.x offsets not numbers", std::string(kVtkHead) + kVtkPoints + "POLYGONS 5 12\nOFFSETS float\n0 3.5 6 9 12\n",
       nullptr, "invalid POLYGON offsets"},
      {"5.x a quad and a segment", std::string(kVtkHead) + kVtkPoints + "POLYGONS 3 6\nOFFSETS vtktypeint64\n0 4 6\n",
       nullptr, "facepoints != 3"},
      {"5.x too many offsets", std::string(kVtkHead) + kVtkPoints + kVtkOffsets.substr(0, kVtkOffsets.size() - 1) +
       " 15\n" + kVtkCorners, nullptr, "no CONNECTIVITY array"},
      {"5.x no connectivity", std::string(kVtkHead) + kVtkPoints + kVtkOffsets + "POINT_DATA 4\n", nullptr,
       "no CONNECTIVITY array"},
      {"5.x corner out of range", std::string(kVtkHead) + kVtkPoints + kVtkOffsets +
       "CONNECTIVITY vtktypeint64\n0 2 1 0 1 3 0 3 2 1 2 4\n", nullptr, "invalid vertex num in"},
      {"5.x corner negative", std::string(kVtkHead) + kVtkPoints + kVtkOffsets +
       "CONNECTIVITY vtktypeint64\n0 2 1 0 1 3 0 3 2 -1 2 3\n", nullptr, "vno = -1"},
      {"5.x corner beyond int", std::string(kVtkHead) + kVtkPoints + kVtkOffsets +
       "CONNECTIVITY vtktypeint64\n0 2 1 0 1 3 0 3 2 4294967296 2 3\n", nullptr, "vno = 4294967296"},
      {"5.x corners cut", std::string(kVtkHead) + kVtkPoints + kVtkOffsets + "CONNECTIVITY vtktypeint64\n0 2 1 0 1\n",
       nullptr, "invalid vertex num in"},
      {"lines cut", std::string(kVtkHead) + kVtkPoints + "LINES 2 7\n2 0 1\n3 1\n", nullptr,
       "invalid LINES section"},
      {"lines of a negative size", std::string(kVtkHead) + kVtkPoints + "LINES 2 -7\n", nullptr,
       "invalid LINES section"},
      {"lines without a size", std::string(kVtkHead) + kVtkPoints + "LINES 2\n2 0 1\n", nullptr,
       "invalid LINES section"},
      {"5.x vertices without offsets", std::string(kVtkHead) + kVtkPoints +
       "VERTICES 2 1\nCONNECTIVITY vtktypeint64\n2\n" + kVtkOffsets + kVtkCorners, nullptr,
       "invalid VERTICES section"},
      {"5.x lines cut", std::string(kVtkHead) + kVtkPoints +
       "LINES 3 5\nOFFSETS vtktypeint64\n0 2 5\nCONNECTIVITY vtktypeint64\n0 1 1\n", nullptr,
       "invalid LINES section"},
      {"lines only", std::string(kVtkHead) + kVtkPoints + "LINES 1 3\n2 0 1\n", nullptr,
       "error parsing POLYGONS in file"},
      {"binary", "# vtk DataFile Version 4.2\nvtk output\nBINARY\nDATASET POLYDATA\nPOINTS 1 float\n",
       nullptr, "is a binary VTK file; binary VTK files are not read"},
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

namespace {

const char *kPython = "/usr/bin/python3";

std::string vtkScript() { return std::string(KORTIQ_SOURCE_DIR) + "/tests/utils/vtk_polydata.py"; }

// True if the interpreter can be executed and can import vtk. The static keeps the answer, so the
// import is tried at most once per process, and it is not tried at all when the interpreter is
// absent.
bool haveVtkPython() {
  static const bool yes =
      access(kPython, X_OK) == 0 && kqtest::runProgram(kPython, {"-c", "import vtk"}).status == 0;
  return yes;
}

// VTK's reading of a file (vtk_polydata.py dump): points, polygons and the
// values of each point-data array.
struct VtkView {
  // Kept as double, as parsed; comparisons narrow them to the float the surface is checked
  // against.
  std::vector<std::array<double, 3>> points;
  // Each entry starts with the corner count, so a triangle has four numbers: 3 and then its
  // corners.
  std::vector<std::vector<long>> polygons;
  std::map<std::string, std::vector<double>> arrays;
};

// Runs the script's dump mode and sorts its output lines by their first letter: P for a point, F
// for a polygon, A for an array. A failed run is recorded with EXPECT because ASSERT cannot be
// used in a function that returns a value; parsing then goes on with whatever was printed.
VtkView vtkView(const std::string &path) {
  const kqtest::ChildResult r = kqtest::runProgram(kPython, {vtkScript(), "dump", path});
  EXPECT_EQ(r.status, 0) << r.err;
  VtkView v;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Skips the letter and the separator after it. Each line needs at least two characters, as
    // substr throws beyond the end.
    std::istringstream in(line.substr(2));
    if (line[0] == 'P') {
      std::array<double, 3> p{};
      in >> p[0] >> p[1] >> p[2];
      v.points.push_back(p);
    } else if (line[0] == 'F') {
      std::vector<long> f;
      for (long n; in >> n;) f.push_back(n);
      v.polygons.push_back(f);
    } else if (line[0] == 'A') {
      // The name is read as a single word, and everything after it as values. An array without
      // values gets no entry in the map.
      std::string name;
      in >> name;
      for (double x; in >> x;) v.arrays[name].push_back(x);
    }
  }
  return v;
}

// The sizes are asserted first so that the loops below cannot index past either side. A failed
// ASSERT leaves only this helper, and the calling test carries on.
void expectSameMesh(const MRIS *s, const VtkView &v) {
  ASSERT_EQ(s->nvertices, static_cast<int>(v.points.size()));
  ASSERT_EQ(s->nfaces, static_cast<int>(v.polygons.size()));
  for (int vno = 0; vno < s->nvertices; vno++) {
    EXPECT_FLOAT_EQ(s->vertices[vno].x, static_cast<float>(v.points[vno][0])) << vno;
    EXPECT_FLOAT_EQ(s->vertices[vno].y, static_cast<float>(v.points[vno][1])) << vno;
    EXPECT_FLOAT_EQ(s->vertices[vno].z, static_cast<float>(v.points[vno][2])) << vno;
  }
  for (int fno = 0; fno < s->nfaces; fno++) {
    ASSERT_EQ(v.polygons[fno].size(), 4u) << fno;
    EXPECT_EQ(v.polygons[fno][0], 3) << fno;
    // The + 1 steps over the corner count at the front of each polygon.
    for (int k = 0; k < 3; k++) EXPECT_EQ(s->faces[fno].v[k], v.polygons[fno][k + 1]) << fno;
  }
}

}  // namespace

// Files of VTK 9's writer, its default 5.1 layout (offsets and connectivity)
// and the 4.2 one, read as VTK itself reads them: every point, face and
// field value; then the same file's fields onto that surface. Mixed
// polydata have vertex and line cells before the polygons: no faces, so
// the faces are the polygons alone, as VTK's polygon list has them.
TEST(MrisurfIoText, FilesOfVtkItselfReadAsVtkReadsThem) {
  if (!haveVtkPython()) GTEST_SKIP() << "python3-vtk9 not installed";
  TempDir dir;
  for (const char *version : {"default", "4.2"})
    for (const bool mixed : {false, true}) {
      SCOPED_TRACE(std::string(version) + (mixed ? " mixed" : ""));
      const std::string path = dir.file(std::string("vtk-") + version + (mixed ? "-mixed" : "") + ".vtk");
      std::vector<std::string> args = {vtkScript(), "write", path, version};
      if (mixed) args.push_back("mixed");
      const kqtest::ChildResult made = kqtest::runProgram(kPython, args);
      ASSERT_EQ(made.status, 0) << made.err;
      const std::string text = kqtest::readText(path);
      // Makes sure the installed VTK really writes the 5.1 layout by default; otherwise the
      // offsets path would go untested here. Calling rfind with position 0 matches only at the
      // start of the text.
      if (std::string(version) == "default") {
        EXPECT_EQ(text.rfind("# vtk DataFile Version 5.1\n", 0), 0u) << text.substr(0, 40);
        EXPECT_TRUE(contains(text, "\nOFFSETS vtktypeint64\n")) << text;
      }
      // The mixed files are useful only if the vertex and line cells come before the polygons, so
      // that order is checked in the file itself.
      if (mixed) {
        EXPECT_LT(text.find("\nVERTICES "), text.find("\nLINES ")) << text;
        EXPECT_LT(text.find("\nLINES "), text.find("\nPOLYGONS ")) << text;
      }
      const VtkView vtk = vtkView(path);
      // A reference into vtk, which has to stay alive through the checks below; at() throws if the
      // dump has no such array.
      const std::vector<double> &thickness = vtk.arrays.at("thickness");

      MRIS *s = MRISreadVTK(nullptr, path.c_str());
      ASSERT_NE(s, nullptr);
      expectSameMesh(s, vtk);
      ASSERT_EQ(thickness.size(), static_cast<size_t>(s->nvertices));
      for (int vno = 0; vno < s->nvertices; vno++) {
        EXPECT_FLOAT_EQ(s->vertices[vno].val, static_cast<float>(thickness[vno])) << vno;
        // Cleared so that the second read has to bring the values back; without this the check
        // after it would pass on leftovers.
        s->vertices[vno].val = 0;
      }
      ASSERT_EQ(MRISreadVTK(s, path.c_str()), s);
      EXPECT_FLOAT_EQ(s->vertices[s->nvertices - 1].val, static_cast<float>(thickness.back()));
      // The second read returned this same surface, so it is given up once, after both uses.
      meshes::discard(s);

      // Repeats the mesh check through the general entry point, which has to reach the VTK reader
      // by the extension.
      MRIS *r = MRISread(path.c_str());
      ASSERT_NE(r, nullptr);
      expectSameMesh(r, vtk);
      meshes::discard(r);
    }
}

// Binary VTK files (VTK's writer in binary mode, both layouts, plain and
// mixed polydata) are refused by name rather than as unreadable text.
TEST(MrisurfIoText, BinaryVtkFilesAreRefusedByName) {
  if (!haveVtkPython()) GTEST_SKIP() << "python3-vtk9 not installed";
  TempDir dir;
  for (const char *version : {"default", "4.2"})
    for (const bool mixed : {false, true}) {
      SCOPED_TRACE(std::string(version) + (mixed ? " mixed" : ""));
      const std::string path = dir.file("binary.vtk");
      std::vector<std::string> args = {vtkScript(), "write", path, version, "binary"};
      if (mixed) args.push_back("mixed");
      const kqtest::ChildResult made = kqtest::runProgram(kPython, args);
      ASSERT_EQ(made.status, 0) << made.err;
      // Confirms that the script honoured the binary argument, as a text file would not reach the
      // refusal under test.
      ASSERT_TRUE(contains(kqtest::readText(path), "\nBINARY\n"));
      const std::string err = captureErr([&] { EXPECT_EQ(MRISreadVTK(nullptr, path.c_str()), nullptr); });
      EXPECT_TRUE(contains(err, "MRISreadVTK: " + path + " is a binary VTK file; binary VTK files are not read"))
          << err;
    }
}

// VTK reads what the writer here writes.
TEST(MrisurfIoText, VtkReadsOurVtkFiles) {
  if (!haveVtkPython()) GTEST_SKIP() << "python3-vtk9 not installed";
  TempDir dir;
  // The centre (1, -2, 3) is off the origin and different on each axis, so a lost offset, sign or
  // axis order would show.
  MRIS *s = meshes::surface(meshes::icosphere(1, 12.5, {1, -2, 3}));
  const std::string path = dir.file("ours.vtk");
  ASSERT_EQ(MRISwriteVTK(s, path.c_str()), 0);
  expectSameMesh(s, vtkView(path));
  meshes::discard(s);
}
