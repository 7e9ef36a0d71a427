// Icosahedron text files and the surfaces built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "icosahedron.h"
#include "mrisurf_io.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// The twelve corners of the basic icosahedron on the unit sphere, numbered
// lines, then its twenty faces with their last two corners swapped, as the
// builder swaps them back.
std::string basicIcosahedron(bool numbered) {
  const double t = (1 + std::sqrt(5.0)) / 2, s = std::sqrt(1 + t * t);
  const double p[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                           {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  const int f[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                        {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                        {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                        {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  std::string text = "# basic icosahedron\n12\n";
  char line[160];
  for (int i = 0; i < 12; i++) {
    if (numbered)
      std::snprintf(line, sizeof line, "%d %.7f %.7f %.7f\n", i + 1, p[i][0] / s, p[i][1] / s, p[i][2] / s);
    else
      std::snprintf(line, sizeof line, "%.7f %.7f %.7f 0 0 0\n", p[i][0] / s, p[i][1] / s, p[i][2] / s);
    text += line;
  }
  text += "20\n";
  for (int i = 0; i < 20; i++) {
    // Reversed here, so the builder's swap makes them outward.
    if (numbered)
      std::snprintf(line, sizeof line, "%d %d %d %d\n", i + 1, f[i][0] + 1, f[i][2] + 1, f[i][1] + 1);
    else
      std::snprintf(line, sizeof line, "%d %d %d\n", f[i][0] + 1, f[i][2] + 1, f[i][1] + 1);
    text += line;
  }
  return text;
}

}  // namespace

TEST(icosahedron, BasicIcosahedronBecomesAScaledSurface) {
  for (bool numbered : {true, false}) {
    SCOPED_TRACE(numbered ? "numbered lines" : "lines in order");
    TempDir dir;
    const std::string path = dir.write("ic0.tri", basicIcosahedron(numbered));
    MRIS *mris = ICOreadOverAlloc(path.c_str(), 1.0, 100.0);
    ASSERT_NE(mris, nullptr);
    EXPECT_EQ(mris->nvertices, 12);
    EXPECT_EQ(mris->nfaces, 20);
    EXPECT_EQ(mris->max_vertices, 12);
    EXPECT_EQ(mris->file_kind, 3);
    EXPECT_NEAR(mris->radius, 100, 1e-3);
    for (int vno = 0; vno < 12; vno++) {
      const VERTEX &v = mris->vertices[vno];
      const VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
      EXPECT_NEAR(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 100, 1e-3);
      EXPECT_EQ(vt.vnum, 5);
      EXPECT_EQ(vt.num, 5);
      EXPECT_EQ(vt.vtotal, 5);
      for (int i = 0; i < vt.num; i++) EXPECT_EQ(mris->faces[vt.f[i]].v[vt.n[i]], vno);
      EXPECT_GT(v.nx * v.x + v.ny * v.y + v.nz * v.z, 0) << "normal points outwards";
    }
    // The file's first face (1, 6, 12) becomes corners (0, 11, 5).
    EXPECT_EQ(mris->faces[0].v[0], 0);
    EXPECT_EQ(mris->faces[0].v[1], 11);
    EXPECT_EQ(mris->faces[0].v[2], 5);
    // Area of the icosahedron inscribed in a sphere of radius 100.
    const double edge = 100 / std::sin(2 * M_PI / 5);
    EXPECT_NEAR(mris->total_area, 5 * std::sqrt(3.0) * edge * edge, 1);
  }
}

// The surface reader hands icosahedron names to this reader as they are.
TEST(icosahedron, SurfaceReaderTakesIcoAndTriNames) {
  TempDir dir;
  for (const char *name : {"ic0.ico", "ic0.tri"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.write(name, basicIcosahedron(false));
    MRIS *mris = MRISreadOverAlloc(path.c_str(), 2.0);
    ASSERT_NE(mris, nullptr);
    EXPECT_EQ(mris->nvertices, 12);
    EXPECT_EQ(mris->max_vertices, 24);
    EXPECT_EQ(mris->max_faces, 40);
    EXPECT_NEAR(mris->radius, 1, 1e-5);
  }
}

TEST(icosahedron, ShortListsEndAtTheFirstOtherLine) {
  TempDir dir;
  // Three vertices of which the second line has five fields: the list ends
  // there and the face count comes next; one face of three given.
  const std::string path = dir.write("short.ico",
                                     "3\n1 1 0 0\n2 0 1 0 7\n1\n"
                                     "1 1 3 2\n");
  ICOSAHEDRON *ico = read_icosahedron(path.c_str());
  ASSERT_NE(ico, nullptr);
  EXPECT_EQ(ico->nvertices, 3);
  EXPECT_EQ(ico->vertices[0].x, 1);
  EXPECT_EQ(ico->vertices[1].y, 0);  // never given
  ASSERT_EQ(ico->nfaces, 1);
  EXPECT_EQ(ico->faces[0].vno[0], 1);
  EXPECT_EQ(ico->faces[0].vno[1], 3);
  ICOfree(&ico);
  EXPECT_EQ(ico, nullptr);
}

// A single triangle has a border: each corner has two neighbours but one
// face, so the ring needs room for more neighbours than faces.
TEST(icosahedron, OpenSurfaceGetsItsFullRings) {
  TempDir dir;
  const std::string path = dir.write("tri.ico", "3\n1 0 0 0 0 0\n0 1 0 0 0 0\n0 0 1 0 0 0\n1\n1 2 3\n");
  MRIS *mris = ICOreadOverAlloc(path.c_str(), 1.0, 1.0);
  ASSERT_NE(mris, nullptr);
  for (int vno = 0; vno < 3; vno++) {
    EXPECT_EQ(mris->vertices_topology[vno].vnum, 2);
    EXPECT_EQ(mris->vertices_topology[vno].num, 1);
  }
}

TEST(icosahedron, BadFilesAreRefused) {
  const struct {
    const char *name, *text;
  } cases[] = {
      {"negative vertex count", "-3\n"},
      {"vertex count beyond the file", "2000000000\n1 0 0 0\n"},
      {"vertex number beyond the list", "2\n5 1 0 0\n"},
      {"face number beyond the list", "3\n1 0 0 0 0 0\n0 1 0 0 0 0\n0 0 1 0 0 0\n1\n9 1 2 3\n"},
      {"corner beyond the vertices", "3\n1 0 0 0 0 0\n0 1 0 0 0 0\n0 0 1 0 0 0\n1\n1 2 4\n"},
      {"face never given", "3\n1 0 0 0 0 0\n0 1 0 0 0 0\n0 0 1 0 0 0\n2\n1 2 3\n"},
      // Numbers with no int value, and the most negative one (no overflow).
      {"infinite vertex number", "2\n1e39 1 0 0\n"},
      {"huge vertex number", "2\n3e9 1 0 0\n"},
      {"most negative face number",
       "3\n1 0 0 0 0 0\n0 1 0 0 0 0\n0 0 1 0 0 0\n1\n-2147483648 1 2 3\n"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("bad.ico", c.text);
    testing::internal::CaptureStderr();
    MRIS *mris = ICOreadOverAlloc(path.c_str(), 1.0, 1.0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mris, nullptr);
    EXPECT_FALSE(err.empty());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(ICOreadOverAlloc(dir.file("missing.ico").c_str(), 1.0, 1.0), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("read_icosahedron: could not open"), std::string::npos) << err;
  EXPECT_NE(err.find("ICOreadOverAlloc("), std::string::npos) << err;
}
