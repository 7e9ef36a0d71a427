// Vertex fields as volume frames, the surface-RAS-to-voxel map, point sets
// and the placement statistics file.
#include "mrisurf_mri.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log.h"
#include "transform.h"
#include "mrisurf_test_meshes.h"

namespace {

// The rewind lets a test read back a stream it has just written, since the position then stands at
// the end. The stream stays open, so closing it is the caller's job.
std::string readAll(FILE *fp) {
  rewind(fp);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  return s;
}

TEST(MrisurfMri, FieldsTravelThroughVolumeFrames) {
  MRIS *s = meshes::surface(meshes::icosphere(2, 10));  // 162 vertices
  ASSERT_NE(s, nullptr);
  for (int v = 0; v < s->nvertices; v++) {
    // Distinct values per vertex show any shift in order: vertex 9 holds 4.5, and marked cycles
    // through 0, 1, 2, so vertex 5 holds 2.
    s->vertices[v].curv = 0.5f * v;
    s->vertices[v].marked = static_cast<int16_t>(v % 3);
  }
  // With no destination the call allocates one, with enough frames to reach the requested index:
  // frame 1 gives two frames.
  MRI *m = MRIcopyMRIS(nullptr, s, 1, "curv");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->width, 162);
  EXPECT_EQ(m->nframes, 2);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(m, 9, 0, 0, 1), 4.5f);
  // An existing volume of matching size is filled in place and the same pointer comes back, so
  // there is still only one volume to free.
  ASSERT_EQ(MRIcopyMRIS(m, s, 0, "marked"), m);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(m, 5, 0, 0, 0), 2.0f);

  // Any shape with the vertex count; voxel order is vertex order.
  MRI *cube = MRIallocSequence(9, 3, 6, MRI_FLOAT, 1);
  // Column runs fastest, then row, then slice. Index 100 lands at (1, 2, 3), and 1 + 2 * 9 + 3 *
  // 27 is 100 again. Odd indices get 2.7 and even ones -2.7.
  for (int i = 0; i < 162; i++) MRIsetVoxVal(cube, i % 9, (i / 9) % 3, i / 27, 0, i % 2 ? 2.7f : -2.7f);
  ASSERT_EQ(MRIScopyMRI(s, cube, 0, "undefval"), 0);
  // An integer field drops the fraction toward zero, so 2.7 becomes 2 and -2.7 becomes -2;
  // rounding would give 3 and -3. The float field val below keeps the fraction.
  EXPECT_EQ(s->vertices[1].undefval, 2);
  EXPECT_EQ(s->vertices[2].undefval, -2);
  ASSERT_EQ(MRIScopyMRI(s, cube, 0, "val"), 0);
  EXPECT_FLOAT_EQ(s->vertices[100].val, -2.7f);

  testing::internal::CaptureStdout();
  // The two directions accept different names: marked can be copied out to a volume, as above, but
  // is refused here.
  for (const char *f : {"d", "mean", "marked", "marked2", "marked3", "fieldsign", "vnum", "nosuch"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(MRIScopyMRI(s, cube, 0, f), 1);
  }
  EXPECT_EQ(MRIScopyMRI(s, cube, 1, "val"), 1);  // frame equal to the frame count
  EXPECT_EQ(MRIcopyMRIS(cube, s, 1, "val"), nullptr);
  EXPECT_EQ(MRIcopyMRIS(cube, s, 0, "nosuch"), nullptr);
  // Ten voxels cannot hold 162 vertices, so both directions must refuse the pair.
  MRI *small = MRIalloc(10, 1, 1, MRI_FLOAT);
  EXPECT_EQ(MRIcopyMRIS(small, s, 0, "val"), nullptr);
  EXPECT_EQ(MRIScopyMRI(s, small, 0, "val"), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: MRIScopyMRI(): Field vnum not supported\n"), std::string::npos);
  EXPECT_NE(out.find("ERROR:   requested = 1, max = 1\n"), std::string::npos);
  EXPECT_NE(out.find("ERROR: MRIcopyMRIS: Surf/Src dimension mismatch.\n"), std::string::npos);
  MRIfree(&m);
  MRIfree(&cube);
  MRIfree(&small);
}

// Volume with unequal sizes and an off-centre, oblique-free header.
MRI *testVolume(float cr) {
  // The header alone is enough here, because the coordinate maps use sizes, resolution and centre
  // but no voxel values.
  MRI *m = MRIallocHeader(23, 17, 11, MRI_UCHAR, 1);
  MRIsetResolution(m, 1.5f, 2.0f, 3.0f);
  m->c_r = cr;
  m->c_a = -7;
  m->c_s = 4;
  MRIreInitCache(m);
  return m;
}

TEST(MrisurfMri, VoxelMapOfAKnownVolume) {
  MRI *m = testVolume(12);
  MRIS *s = meshes::surface(meshes::cube(10));
  MRIS_SurfRAS2VoxelMap *map = MRIS_makeRAS2VoxelMap(m, s);
  ASSERT_NE(map, nullptr);
  // Surface RAS of the volume's own convention: c = w/2 - x/xsize,
  // r = h/2 - z/ysize, s = d/2 + y/zsize, whatever the centre.
  const double pts[][3] = {{0, 0, 0}, {3, 6, -4}, {-15, 9, 10}};
  // For (3, 6, -4) the expected voxel is column 11.5 - 2 = 9.5, row 8.5 + 2 = 10.5 and slice 5.5 +
  // 2 = 7.5.
  for (const auto &p : pts) {
    SCOPED_TRACE(::testing::Message() << p[0] << " " << p[1] << " " << p[2]);
    double c, r, sl;
    MRIS_useRAS2VoxelMap(map, m, p[0], p[1], p[2], &c, &r, &sl);
    EXPECT_NEAR(c, 11.5 - p[0] / 1.5, 1e-4);
    EXPECT_NEAR(r, 8.5 - p[2] / 2.0, 1e-4);
    EXPECT_NEAR(sl, 5.5 + p[1] / 3.0, 1e-4);
    double c2, r2, s2;
    // The one-shot call must agree with the prepared map, at float precision.
    EXPECT_EQ(MRISsurfRASToVoxel(s, m, p[0], p[1], p[2], &c2, &r2, &s2), 0);
    EXPECT_FLOAT_EQ(c2, c);
    EXPECT_FLOAT_EQ(r2, r);
    EXPECT_FLOAT_EQ(s2, sl);
  }
  // An agreeing header keeps the matrix; another header replaces it.
  MATRIX *before = map->surfaceRASToVoxel;
  MRI *same = testVolume(12);
  MRIS_loadRAS2VoxelMap(map, same, nullptr);
  EXPECT_EQ(map->surfaceRASToVoxel, before);
  MRI *other = MRIallocHeader(23, 17, 11, MRI_UCHAR, 1);
  MRIS_loadRAS2VoxelMap(map, other, s);
  double c, r, sl;
  MRIS_useRAS2VoxelMap(map, other, 0, 0, 0, &c, &r, &sl);
  EXPECT_NEAR(c, 11.5, 1e-4);
  EXPECT_NEAR(r, 8.5, 1e-4);
  EXPECT_NEAR(sl, 5.5, 1e-4);

  // Threads convert with their own scratch vectors.
  MRIS_loadRAS2VoxelMap(map, m, s);
  std::vector<double> got(400);
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 400; i++) {
    double cc, rr, ss;
    MRIS_useRAS2VoxelMap(map, m, i * 0.1, 0, 0, &cc, &rr, &ss);
    // Each iteration writes its own element of a presized vector, so no lock is needed. The checks
    // wait for the serial loop because ASSERT returns from the function, which is not allowed
    // inside a parallel region.
    got[i] = cc;
  }
  for (int i = 0; i < 400; i++) ASSERT_NEAR(got[i], 11.5 - i * 0.1 / 1.5, 1e-4) << i;

  // A surface with its own geometry maps through it: surface RAS 0 is that
  // geometry's centre (12, -7, 4), a voxel of the 1 mm coronal volume.
  MRIS *g = meshes::surface(meshes::cube(10));
  g->vg = new VOL_GEOM;
  getVolGeom(m, g->vg);
  double gc, gr, gs;
  EXPECT_EQ(MRISsurfRASToVoxel(g, other, 0, 0, 0, &gc, &gr, &gs), 0);
  // The results are -0.5, 4.5 and -1.5: points outside the volume are returned as they are,
  // neither clamped nor reported as an error.
  EXPECT_NEAR(gc, 11.5 - 12, 1e-4);
  EXPECT_NEAR(gr, 8.5 - 4, 1e-4);
  EXPECT_NEAR(gs, 5.5 - 7, 1e-4);

  MRIS_freeRAS2VoxelMap(&map);
  EXPECT_EQ(map, nullptr);
  // Freeing cleared the pointer, and a second call on the null pointer must do nothing.
  MRIS_freeRAS2VoxelMap(&map);
  MRIfree(&m);
  MRIfree(&same);
  MRIfree(&other);
}

TEST(MrisurfMri, PointSetAlongTheNormal) {
  MRIS *s = meshes::surface(meshes::cube(10));
  VERTEX &v = s->vertices[2];
  v.x = 1;
  v.y = 2;
  v.z = 3;
  v.nx = 0;
  v.ny = 0;
  v.nz = 1;
  FILE *fp = tmpfile();
  testing::internal::CaptureStdout();
  ASSERT_EQ(MRISnorm2Pointset(s, 2, 0, 1, 0.5, fp), 0);
  // The vertex itself comes first, then the points at 0, 0.5 and 1 along the normal, which makes
  // four.
  EXPECT_EQ(readAll(fp), "1 2 3\n1 2 3\n1 2 3.5\n1 2 4\ninfo\nnumpoints 4\nuseRealRAS 0\n");
  fclose(fp);

  fp = tmpfile();
  ASSERT_EQ(MRISnorm2Pointset(s, 2, -4, 6, 0.1, fp), 0);
  const std::string all = readAll(fp);
  // From -4 to 6 in steps of 0.1 there are 101 points including both ends, plus the vertex.
  // Rounding in the step must not lose the last one.
  EXPECT_NE(all.find("info\nnumpoints 102\nuseRealRAS 0\n"), std::string::npos);
  fclose(fp);

  fp = tmpfile();
  // A start beyond the end is no error; it leaves just the vertex line.
  ASSERT_EQ(MRISnorm2Pointset(s, 2, 5, 1, 0.1, fp), 0);
  EXPECT_EQ(readAll(fp), "1 2 3\ninfo\nnumpoints 1\nuseRealRAS 0\n");
  EXPECT_EQ(MRISnorm2Pointset(s, 2, 0, 1, 0, fp), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(MRISnorm2Pointset(s, 99, 0, 1, 0.1, fp), ERROR_BAD_ARGUMENT);
  fclose(fp);
  const std::string out = testing::internal::GetCapturedStdout();
  // Each logged line holds the vertex number, step index, distance, vertex position, normal and
  // resulting point.
  EXPECT_NE(out.find("2   0 0.0000 1 2 3   0 0 1  1 2 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("2   2 0.5000 1 2 3   0 0 1  1 2 3.5\n"), std::string::npos) << out;
  // On Linux this device opens normally but fails writes for lack of space. The roughly 100,000
  // points overflow the stream's buffer, so the failure shows up during the call. Systems without
  // the device skip the check.
  if (FILE *full = fopen("/dev/full", "w")) {
    EXPECT_EQ(MRISnorm2Pointset(s, 2, 0, 100, 0.001, full), ERROR_BAD_FILE_DATA);
    fclose(full);
  }
}

std::string statsText(int lines, const char *override_line = nullptr, int at = -1) {
  std::string t;
  for (int i = 1; i <= lines; i++) {
    char buf[64];
    if (i == at && override_line)
      snprintf(buf, sizeof buf, "%s\n", override_line);
    else if (i == 1 || i == 12)
      snprintf(buf, sizeof buf, "name%d %d\n", i, i);
    else
      snprintf(buf, sizeof buf, "name%d %g\n", i, i + 0.25);
    t += buf;
  }
  return t;
}

TEST(MrisurfMri, PlacementStatisticsFile) {
  std::string path = ::testing::TempDir() + "/adgws.txt";
  auto write = [&](const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  };
  write(statsText(40));
  AutoDetGWStats st;
  ASSERT_EQ(st.Read(&path[0]), 0);
  EXPECT_EQ(st.hemicode, 1);
  EXPECT_DOUBLE_EQ(st.white_border_hi, 2.25);
  EXPECT_DOUBLE_EQ(st.pial_outside_hi, 11.25);
  EXPECT_EQ(st.use_mode, 12);
  EXPECT_FLOAT_EQ(st.variablesigma, 13.25f);
  EXPECT_DOUBLE_EQ(st.std_scale, 14.25);
  EXPECT_FLOAT_EQ(st.adMAX_CSF, 24.25f);
  EXPECT_FLOAT_EQ(st.gray_std, 30.25f);
  EXPECT_FLOAT_EQ(st.max_csf, 38.25f);
  EXPECT_DOUBLE_EQ(st.max_scale_down, 40.25);

  const struct {
    const char *what;
    std::string text;
  } bad[] = {
      {"only 11 lines", statsText(11)},
      {"no value", statsText(40, "white_border_low", 3)},
      {"word value", statsText(40, "white_border_low high", 3)},
      {"fraction for an int", statsText(40, "use_mode 1.5", 12)},
      {"extra token", statsText(40, "std_scale 1 2", 14)},
      {"empty", ""},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.what);
    write(b.text);
    AutoDetGWStats d;
    EXPECT_EQ(d.Read(&path[0]), 1);
    EXPECT_EQ(d.hemicode, 0);  // defaults kept
    EXPECT_FLOAT_EQ(d.MAX_WHITE, 120);
    EXPECT_DOUBLE_EQ(d.max_scale_down, 0.2);
  }
  std::string missing = path + ".none";
  EXPECT_EQ(st.Read(&missing[0]), 1);
  std::remove(path.c_str());
}

}  // namespace
