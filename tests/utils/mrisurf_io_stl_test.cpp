// STL meshes: binary and ASCII reading with merged corners, writing, and
// malformed files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mrisurf_io.h"
#include "mrisurf_io_stl.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_test_meshes.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// One triangle as STL stores it: c[k][a] is coordinate a of corner k. There are no vertex numbers,
// so a corner shared by several triangles is repeated in each.
struct Facet {
  float c[3][3];
};

// Appends the low bytes of u, lowest first, whatever the host's byte order: 12 in 4 bytes becomes
// 0C 00 00 00. bytes must not exceed 4, since shifting a 32-bit value by 32 or more is undefined.
void putLe(std::string &b, uint32_t u, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void putFloat(std::string &b, float f) {
  uint32_t u;
  // Copying the bits keeps the sign of -0, which the merging test depends on.
  std::memcpy(&u, &f, 4);
  putLe(b, u, 4);
}

// Builds an 80-byte header, a 4-byte count and 50 bytes per facet, so the cube's 12 facets give 84
// + 600 = 684 bytes. header may have at most 80 characters; the rest stays zero.
std::string binarySTL(const std::vector<Facet> &facets, const char *header = "binary") {
  std::string b(80, '\0');
  std::memcpy(&b[0], header, std::strlen(header));
  putLe(b, static_cast<uint32_t>(facets.size()), 4);
  for (const Facet &f : facets) {
    for (int i = 0; i < 3; i++) putFloat(b, 0);
    for (const auto &c : f.c)
      for (float v : c) putFloat(b, v);
    // Two closing bytes complete the record: 12 for the normal, 36 for the corners, 2 here.
    putLe(b, 0, 2);
  }
  return b;
}

// vertexWord replaces the corner keyword, so a test can produce a file that is wrong in that word
// alone.
std::string asciiSTL(const std::vector<Facet> &facets, const char *vertexWord = "vertex") {
  std::string t = "solid test\n";
  char line[200];
  for (const Facet &f : facets) {
    t += "  facet normal 0 0 1\n    outer loop\n";
    for (const auto &c : f.c) {
      // Nine significant digits bring a float back exactly, so equal corners stay equal in text
      // too.
      std::snprintf(line, sizeof line, "      %s %.9g %.9g %.9g\n", vertexWord, c[0], c[1], c[2]);
      t += line;
    }
    t += "    endloop\n  endfacet\n";
  }
  return t + "endsolid test\n";
}

// Flattens the indexed cube into separate corners, which leaves the reader to find the shared
// vertices again.
std::vector<Facet> cubeFacets() {
  const meshes::Mesh m = meshes::cube(2);
  std::vector<Facet> facets;
  for (const auto &face : m.faces) {
    Facet f;
    for (int k = 0; k < 3; k++)
      for (int a = 0; a < 3; a++) f.c[k][a] = m.pos[face[k]][a];
    facets.push_back(f);
  }
  return facets;
}

std::string captureErr(const std::function<void()> &f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// 36 corners of 12 facets merge into the cube's 8 vertices, numbered in
// order of first appearance; a binary header that says "solid" does not
// make the file text.
TEST(MrisurfIoStl, CubeFacetsMergeIntoEightVertices) {
  TempDir dir;
  const std::vector<Facet> facets = cubeFacets();
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"binary", binarySTL(facets)},
      {"binary saying solid", binarySTL(facets, "solid cube")},
      {"ascii", asciiSTL(facets)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MRIS *s = mrisReadSTL(dir.write("cube.stl", c.bytes).c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nvertices, 8);
    EXPECT_EQ(s->nfaces, 12);
    EXPECT_EQ(s->file_kind, 3);
    // The first facet's corners are vertices 0, 1, 2 in order.
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(s->faces[0].v[k], k);
      EXPECT_EQ(s->vertices[k].x, facets[0].c[k][0]);
      EXPECT_EQ(s->vertices[k].y, facets[0].c[k][1]);
    }
    for (int vno = 0; vno < 8; vno++) {
      EXPECT_EQ(s->vertices_topology[vno].vtotal, s->vertices_topology[vno].vnum);
      const VERTEX_TOPOLOGY &vt = s->vertices_topology[vno];
      // Each vertex's face list must point back at it: corner n[i] of face f[i] is this vertex.
      for (int i = 0; i < vt.num; i++) EXPECT_EQ(s->faces[vt.f[i]].v[vt.n[i]], vno);
    }
  }
}

TEST(MrisurfIoStl, ExactPositionsDecideWhatMerges) {
  TempDir dir;
  // The first facet creates vertices 0, 1 and 2. In the second, 0.5000001 is a different float and
  // becomes vertex 3, while the other two corners reuse 1 and 2.
  const std::vector<Facet> facets = {
      {{{0.5f, 0, 0}, {0, 1, 0}, {-0.0f, 0, 1}}},
      {{{0.5000001f, 0, 0}, {0, 1, 0}, {0.0f, 0, 1}}},
  };
  MRIS *s = mrisReadSTL(dir.write("m.stl", binarySTL(facets)).c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->nvertices, 4);  // 0.5 and 0.5000001 apart; -0 and 0 one
  EXPECT_EQ(s->faces[1].v[0], 3);
  EXPECT_EQ(s->faces[1].v[2], 2);

  // Called directly, the reader accepts a count of zero and returns an empty surface; MRISread
  // refuses the same file.
  MRIS *empty = mrisReadSTL(dir.write("e.stl", binarySTL({})).c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->nvertices, 0);
  EXPECT_EQ(empty->nfaces, 0);
  // The read dispatch completes surfaces, which needs a mesh.
  const std::string err = captureErr([&] { EXPECT_EQ(MRISread(dir.file("e.stl").c_str()), nullptr); });
  EXPECT_NE(err.find("file has no vertices or no faces"), std::string::npos) << err;
}

// Written by the library and read back: same faces and positions.
TEST(MrisurfIoStl, SurfacesRoundTripThroughTheDispatch) {
  TempDir dir;
  MRIS *s = meshes::surface(meshes::icosphere(2, 30));
  MRIScomputeMetricProperties(s);
  const std::string path = dir.file("lh.sphere.stl");
  ASSERT_EQ(MRISwrite(s, path.c_str()), 0);
  const std::string bytes = kqtest::readText(path);
  ASSERT_EQ(bytes.size(), 84 + 50 * static_cast<size_t>(s->nfaces));
  // The explicit length of 12 takes in the zero byte after the 11 letters.
  EXPECT_EQ(bytes.substr(0, 12), std::string("kortiq mesh\0", 12));
  MRIS *r = MRISread(path.c_str());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nfaces, s->nfaces);
  ASSERT_EQ(r->nvertices, s->nvertices);
  for (int fno = 0; fno < s->nfaces; fno++)
    for (int k = 0; k < 3; k++) {
      // Positions are compared through the faces because reading renumbers vertices by first
      // appearance, so equal numbers need not mean the same vertex.
      const VERTEX &a = s->vertices[s->faces[fno].v[k]], &b = r->vertices[r->faces[fno].v[k]];
      ASSERT_EQ(a.x, b.x);
      ASSERT_EQ(a.y, b.y);
      ASSERT_EQ(a.z, b.z);
    }
  EXPECT_NEAR(r->total_area, s->total_area, 1e-3 * s->total_area);
  EXPECT_EQ(MRISwrite(s, dir.file("no/such/x.stl").c_str()), -1);
  EXPECT_EQ(mrisReadSTL(dir.file("missing.stl").c_str()), nullptr);
}

TEST(MrisurfIoStl, MalformedFilesAreRefused) {
  TempDir dir;
  const std::vector<Facet> one = {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  std::string cut = binarySTL(cubeFacets());
  // 677 bytes remain, so the last facet is incomplete while the count still says 12.
  cut.resize(cut.size() - 7);
  const struct {
    const char *name;
    std::string text;
    const char *message;
  } cases[] = {
      {"upper-case keyword", asciiSTL(one, "VERTEX"), "contains unrecognized line: VERTEX 0 0 0"},
      {"two solids", asciiSTL(one) + "solid again\n", "contains multiple solids!"},
      {"unreadable normal", "solid x\nfacet normal a b c\n", "unreadable facet line"},
      {"corner before any facet", "solid x\nvertex 0 0 0\n", "misplaced vertex line"},
      {"two-corner facet", "solid x\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nendfacet\n",
       "facet without three corners"},
      {"binary cut short", cut, "contains unrecognized line"},
      // A four-corner facet is refused; the process goes on.
      {"four-corner facet",
       "solid x\nfacet normal 0 0 1\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 1 1 0\n",
       "does not appear to represent a triangular mesh"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("bad.stl", c.text);
    const std::string err = captureErr([&] { EXPECT_EQ(mrisReadSTL(path.c_str()), nullptr); });
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Searching backwards from position 0 can match only at the start, so the report must begin
    // with this prefix.
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  }
}
