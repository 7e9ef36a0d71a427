// Moving surfaces by transform files and matrices, reversing faces, storing
// metric properties and smoothing normals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "matrix.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_test_meshes.h"
#include "mrisurf_topology.h"
#include "transform.h"

namespace {

// A 64^3 coronal geometry of 1 mm voxels centred at (cr, 0, 0).
VOL_GEOM geometry(float cr) {
  VOL_GEOM vg;
  // Voxel size, orientation and the other two centre coordinates stay as initVolGeom leaves them,
  // so two geometries made here differ only in c_r.
  initVolGeom(&vg);
  vg.valid = 1;
  vg.width = vg.height = vg.depth = 64;
  vg.c_r = cr;
  return vg;
}

// A scanner-RAS transform from src to dst of the given 4x4 rows.
LTA *rasTransform(const VOL_GEOM &src, const VOL_GEOM &dst, std::initializer_list<float> rows) {
  // The caller owns the result and releases it with LTAfree.
  LTA *lta = LTAalloc(1, nullptr);
  lta->type = LINEAR_RAS_TO_RAS;
  lta->xforms[0].type = LINEAR_RAS_TO_RAS;
  int i = 0;
  for (float v : rows) {
    // The matrix is indexed from 1 while the list is row by row from 0: element 3 lands in row 1,
    // column 4, the x translation.
    lta->xforms[0].matrix->rptr[i / 4 + 1][i % 4 + 1] = v;
    i++;
  }
  lta->xforms[0].src = src;
  lta->xforms[0].dst = dst;
  return lta;
}

// Owns a sphere of 162 vertices and radius 20 centred at the origin. Two instances hold identical
// meshes, so one can be transformed and compared with the other vertex by vertex. Copying an
// instance would make both destructors free the same memory.
struct Surface {
  explicit Surface(const VOL_GEOM *vg = nullptr) : mris(meshes::surface(meshes::icosphere(2, 20))) {
    if (vg) {
      // The surface gets its own heap copy, allocated with malloc because the destructor releases
      // it with free.
      mris->vg = static_cast<VOL_GEOM *>(std::malloc(sizeof(VOL_GEOM)));
      *mris->vg = *vg;
    }
    MRIScomputeMetricProperties(mris);
  }
  ~Surface() {
    // meshes::discard does not release the geometry, and it frees the surface that holds this
    // pointer, so the geometry has to go first.
    std::free(mris->vg);
    meshes::discard(mris);
  }
  MRIS *mris;
};

// Runs MRISltaMultiply and returns what it printed on standard output.
std::string apply(MRIS *mris, const LTA *lta, int *rc) {
  testing::internal::CaptureStdout();
  *rc = MRISltaMultiply(mris, lta);
  return testing::internal::GetCapturedStdout();
}

// The ASSERT macros return from this helper only: the first vertex that is off ends the
// comparison, but the calling test carries on.
void expectShifted(const MRIS *before, const MRIS *after, float dx, float dy, float dz) {
  for (int vno = 0; vno < after->nvertices; vno++) {
    const VERTEX &a = before->vertices[vno], &b = after->vertices[vno];
    ASSERT_NEAR(b.x, a.x + dx, 1e-4) << "vertex " << vno;
    ASSERT_NEAR(b.y, a.y + dy, 1e-4) << "vertex " << vno;
    ASSERT_NEAR(b.z, a.z + dz, 1e-4) << "vertex " << vno;
  }
}

bool hasText(const std::string &out, const char *text) { return out.find(text) != std::string::npos; }

// Rows of an identity rotation with the translation (1, 2, 3) in the last column.
const std::initializer_list<float> kShift = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};

}  // namespace

// Surface coordinates are scanner RAS minus the geometry's centre, so a
// scanner shift t from a source centred at 0 to a destination centred at
// x = 10 moves surface points by t - (10, 0, 0); the inverse direction by
// (10, 0, 0) - t.
TEST(MrisurfTransforms, TransformFileIsUsedInTheDirectionThatFitsTheSurface) {
  const VOL_GEOM src = geometry(0), dst = geometry(10);
  LTA *lta = rasTransform(src, dst, kShift);
  // With t = (1, 2, 3), the forward case moves points by (1 - 10, 2, 3) = (-9, 2, 3) and the
  // inverse by (9, -2, -3). The surface ends with the geometry of the end it was moved to.
  struct Case {
    const char *name;
    VOL_GEOM surfaceGeometry;
    float dx, dy, dz;
    bool inverted;
    VOL_GEOM after;
  } cases[] = {
      {"source fits", src, -9, 2, 3, false, dst},
      {"destination fits", dst, 9, -2, -3, true, src},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Surface reference(&c.surfaceGeometry), moved(&c.surfaceGeometry);
    int rc = -1;
    const std::string out = apply(moved.mris, lta, &rc);
    EXPECT_EQ(rc, 0);
    expectShifted(reference.mris, moved.mris, c.dx, c.dy, c.dz);
    EXPECT_EQ(hasText(out, "MRISltaMultiply(): inverting LTA\n"), c.inverted);
    EXPECT_TRUE(hasText(out, "Changing type to REGISTER_DAT\n"));
    EXPECT_TRUE(hasText(out, "MRISltaMultiply(): applying matrix\n"));
    // This notice belongs to transforms whose two ends share one geometry; here the ends differ.
    EXPECT_FALSE(hasText(out, "INFO:"));
    EXPECT_FALSE(hasText(out, "reversing face order"));
    EXPECT_EQ(vg_firstDifference(moved.mris->vg, &c.after, 1e-6), 0);
  }
  // The caller's transform is untouched.
  EXPECT_EQ(lta->type, LINEAR_RAS_TO_RAS);
  // These checks follow both cases, so they cover the inverted run too: working on the caller's
  // transform in place would have left -1 here and, with the ends swapped, a destination centre of
  // 0.
  EXPECT_FLOAT_EQ(lta->xforms[0].matrix->rptr[1][4], 1);
  EXPECT_FLOAT_EQ(lta->xforms[0].dst.c_r, 10);
  // The comparison tolerance is a global, so the calls must leave its value as it was.
  EXPECT_DOUBLE_EQ(vg_isEqual_Threshold, 0.001);
  LTAfree(&lta);
}

TEST(MrisurfTransforms, SameGeometriesWithAMoveAreAppliedWithANotice) {
  const VOL_GEOM vg = geometry(0);
  // With equal centres nothing is subtracted, so points move by the full (1, 2, 3). The surface
  // fits both ends, and the transform is taken forwards.
  LTA *lta = rasTransform(vg, vg, kShift);
  Surface reference(&vg), moved(&vg);
  int rc = -1;
  const std::string out = apply(moved.mris, lta, &rc);
  EXPECT_EQ(rc, 0);
  // Searching backwards from position 0 can only match at the start, so this requires the output
  // to begin with the notice.
  EXPECT_EQ(out.rfind("\nINFO: MRISltaMultiply(): LTA src and dst vg's are the same and reg is not identity.\n"
                      "  Make sure you have the direction correct!\n\n",
                      0),
            0u);
  expectShifted(reference.mris, moved.mris, 1, 2, 3);
  LTAfree(&lta);
}

TEST(MrisurfTransforms, InvalidSurfaceGeometryTakesTheTransformAsItIs) {
  const VOL_GEOM src = geometry(0), dst = geometry(10);
  LTA *lta = rasTransform(src, dst, kShift);
  for (bool withRecord : {false, true}) {
    SCOPED_TRACE(withRecord ? "invalid record" : "no record");
    // A centre of 55 matches neither end of the transform, so success shows that an invalid record
    // is not held against it.
    VOL_GEOM invalid = geometry(55);
    invalid.valid = 0;
    Surface reference(withRecord ? &invalid : nullptr), moved(withRecord ? &invalid : nullptr);
    int rc = -1;
    const std::string out = apply(moved.mris, lta, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(hasText(out, "WARNING: source surface vg is not valid, assuming direction of transform is right\n"));
    expectShifted(reference.mris, moved.mris, -9, 2, 3);
    // Even a surface that came without a geometry must now have one; stopping here keeps the next
    // check from reading through null.
    ASSERT_NE(moved.mris->vg, nullptr);
    EXPECT_EQ(vg_firstDifference(moved.mris->vg, &dst, 1e-6), 0);
  }
  LTAfree(&lta);
}

TEST(MrisurfTransforms, TransformFittingNeitherGeometryChangesNothing) {
  // A centre of -30 differs from both 0 and 10, so neither direction can be chosen.
  const VOL_GEOM src = geometry(0), dst = geometry(10), other = geometry(-30);
  LTA *lta = rasTransform(src, dst, kShift);
  Surface reference(&other), moved(&other);
  int rc = -1;
  testing::internal::CaptureStderr();
  const std::string out = apply(moved.mris, lta, &rc);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  expectShifted(reference.mris, moved.mris, 0, 0, 0);
  EXPECT_EQ(out.rfind("vg surf ------------------------\nLTA ------------------------\n", 0), 0u);
  // Both ends report the same difference number because each differs from the surface in c_r
  // alone.
  EXPECT_TRUE(hasText(out, "------------------------\nERROR: MRISltaMultiply(): LTA does not match surface vg\n"
                           "   src diff no 17\n   dst diff no 17\n   vg_isEqual_Threshold = 1.000000e-03\n"));
  EXPECT_FALSE(err.empty());  // the surface's geometry
  EXPECT_EQ(vg_firstDifference(moved.mris->vg, &other, 1e-9), 0);
  LTAfree(&lta);
}

// A mirror turns every face inside out unless the corners are reordered;
// afterwards the sphere's normals still point away from its centre.
TEST(MrisurfTransforms, MirroringTransformReversesFaces) {
  const VOL_GEOM vg = geometry(0);
  LTA *lta = rasTransform(vg, vg, {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  Surface reference(&vg), moved(&vg);
  int rc = -1;
  const std::string out = apply(moved.mris, lta, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(hasText(out, "Determinant of linear transform is negative, so reversing face order\n"));
  MRIS *m = moved.mris;
  for (int fno = 0; fno < m->nfaces; fno++) {
    // Swapping corners 0 and 2 while keeping corner 1 turns (a, b, c) into (c, b, a), which
    // reverses the winding.
    EXPECT_EQ(m->faces[fno].v[0], reference.mris->faces[fno].v[2]);
    EXPECT_EQ(m->faces[fno].v[1], reference.mris->faces[fno].v[1]);
    EXPECT_EQ(m->faces[fno].v[2], reference.mris->faces[fno].v[0]);
  }
  for (int vno = 0; vno < m->nvertices; vno++) {
    const VERTEX_TOPOLOGY &vt = m->vertices_topology[vno];
    // Each vertex records the corner it occupies in each of its faces, so reversing faces must
    // also exchange the recorded 0s and 2s.
    for (int i = 0; i < vt.num; i++) ASSERT_EQ(m->faces[vt.f[i]].v[vt.n[i]], vno);
  }
  // The normals must be recomputed from the mirrored positions and reversed faces before their
  // direction is tested.
  MRIScomputeMetricProperties(m);
  for (int vno = 0; vno < m->nvertices; vno++) {
    const VERTEX &v = m->vertices[vno];
    // The mirror keeps the centre at the origin, so a positive product of position and normal
    // means the normal points outwards.
    ASSERT_GT(v.nx * v.x + v.ny * v.y + v.nz * v.z, 0) << "vertex " << vno;
  }
  EXPECT_NEAR(m->total_area, reference.mris->total_area, 1e-3 * reference.mris->total_area);
  LTAfree(&lta);
}

TEST(MrisurfTransforms, MatrixMovesEveryVertexAndDetachesDistances) {
  Surface reference, moved;
  // Distances are built first, so that the null lists checked below result from the
  // multiplication.
  MRISsetNeighborhoodSizeAndDist(moved.mris, 1);
  // The loop below does not skip this vertex: ripped vertices move as well.
  moved.mris->vertices[5].ripflag = 1;
  MATRIX *m = MatrixIdentity(4, nullptr);
  m->rptr[1][1] = 2;
  m->rptr[3][4] = -4;
  EXPECT_EQ(MRISmatrixMultiply(moved.mris, m), 0);
  for (int vno = 0; vno < moved.mris->nvertices; vno++) {
    const VERTEX &a = reference.mris->vertices[vno], &b = moved.mris->vertices[vno];
    ASSERT_FLOAT_EQ(b.x, 2 * a.x);
    ASSERT_FLOAT_EQ(b.y, a.y);
    ASSERT_FLOAT_EQ(b.z, a.z - 4);
    // Doubling x changes the lengths between neighbours, so the old distances no longer describe
    // the surface.
    ASSERT_EQ(b.dist, nullptr);
  }
  MatrixFree(&m);
}

TEST(MrisurfTransforms, StoreMetricPropertiesCopiesCurrentIntoOriginal) {
  Surface s;
  MRIS *m = s.mris;
  MRISsetNeighborhoodSizeAndDist(m, 2);
  MRIScomputeMetricProperties(m);
  m->vertices[3].ripflag = 1;
  // The -1 marks here and on face 7 would be overwritten if ripped elements were copied too.
  m->vertices[3].origarea = -1;
  m->faces[7].ripflag = 1;
  m->faces[7].orig_angle[0] = -1;
  MRISstoreMetricProperties(m);
  EXPECT_EQ(m->orig_area, m->total_area);
  for (int vno = 0; vno < m->nvertices; vno++) {
    const VERTEX &v = m->vertices[vno];
    if (vno == 3) {
      EXPECT_EQ(v.origarea, -1);
      continue;
    }
    ASSERT_EQ(v.origarea, v.area);
    ASSERT_NE(v.dist_orig, nullptr);
    for (int n = 0; n < mrisVertexVSize(m, vno); n++) ASSERT_EQ(v.dist_orig[n], v.dist[n]);
  }
  for (int fno = 0; fno < m->nfaces; fno++) {
    const FACE &f = m->faces[fno];
    if (fno == 7) {
      EXPECT_EQ(f.orig_angle[0], -1);
      continue;
    }
    for (int n = 0; n < VERTICES_PER_FACE; n++) ASSERT_EQ(f.orig_angle[n], f.angle[n]);
    // The original area of a face is kept in its face norm record, not in the FACE itself.
    ASSERT_EQ(getFaceNorm(m, fno)->orig_area, f.area);
  }
}

// All normals (0, 0, 1) but vertex 0's (1, 0, 0): one pass averages vertex 0
// and its ring with (1, 0, 0); a ripped vertex 0 is neither changed nor
// counted.
TEST(MrisurfTransforms, SmoothingNormalsAveragesTheRing) {
  for (bool ripped : {false, true}) {
    SCOPED_TRACE(ripped ? "vertex 0 ripped" : "all unripped");
    Surface s;
    MRIS *m = s.mris;
    for (int vno = 0; vno < m->nvertices; vno++) {
      VERTEX &v = m->vertices[vno];
      v.nx = vno == 0 ? 1 : 0;
      v.ny = 0;
      v.nz = vno == 0 ? 0 : 1;
    }
    m->vertices[0].ripflag = ripped;
    // Zero passes must leave the normals as they are.
    EXPECT_EQ(MRISsmoothSurfaceNormals(m, 0), 0);
    EXPECT_EQ(m->vertices[0].nx, 1);
    MRISsmoothSurfaceNormals(m, 1);
    const VERTEX_TOPOLOGY &ring = m->vertices_topology[0];
    const VERTEX &v0 = m->vertices[0];
    if (ripped) {
      EXPECT_EQ(v0.nx, 1);
      EXPECT_EQ(v0.nz, 0);
    } else {
      // Its own (1, 0, 0) plus one (0, 0, 1) per neighbour sums to (1, 0, vnum). Vertex 0 is an
      // icosahedron corner with 5 neighbours, giving about (0.196, 0, 0.981) after normalising.
      const float len = std::sqrt(1.0f + ring.vnum * ring.vnum);
      EXPECT_FLOAT_EQ(v0.nx, 1 / len);
      EXPECT_FLOAT_EQ(v0.nz, ring.vnum / len);
    }
    for (int n = 0; n < ring.vnum; n++) {
      const int vno = ring.v[n];
      const VERTEX &v = m->vertices[vno];
      // The vertex's own (0, 0, 1) makes up for vertex 0 among its neighbours, so the z sum equals
      // the neighbour count: 6 neighbours give (1, 0, 6) before normalising. This holds only if
      // the pass reads the old normals throughout, not vertex 0's new one.
      const int others = m->vertices_topology[vno].vnum;  // all (0, 0, 1) but vertex 0
      if (ripped) {
        EXPECT_FLOAT_EQ(v.nz, 1);
      } else {
        const float len = std::sqrt(1.0f + static_cast<float>(others) * others);
        EXPECT_FLOAT_EQ(v.nx, 1 / len);
        EXPECT_FLOAT_EQ(v.nz, others / len);
      }
    }
  }
}
