// The border-value search on synthetic spheres: a bright ball with a smooth
// edge at a known radius, searched from icospheres inside and outside it.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "diag.h"
#include "log.h"
#include "mri.h"
#include "mrisurf_mri.h"
#include "mrisurf_test_meshes.h"

namespace {

constexpr int kSize = 64;      // voxels per side, 1 mm; surface RAS 0 is voxel 32
constexpr double kEdge = 15;   // radius of the border (mm)
constexpr double kWidth = 1.5; // edge width (mm)

// Intensity 80 - 30 tanh((r - 15) / 1.5): 110 inside, 50 outside, 80 at the
// border, where the gradient is strongest. `shift` moves every value.
double profile(double r, double shift = 0) {
  return shift + 80 - 30 * std::tanh((r - kEdge) / kWidth);
}

double radiusOfVoxel(int c, int r, int s) {
  const double dc = c - kSize / 2, dr = r - kSize / 2, ds = s - kSize / 2;
  return std::sqrt(dc * dc + dr * dr + ds * ds);
}

// A volume whose voxel value is f(radius of the voxel from the centre).
MRI *sphereVolume(int type, const std::function<double(double)> &f) {
  MRI *m = MRIalloc(kSize, kSize, kSize, type);
  for (int s = 0; s < kSize; s++)
    for (int r = 0; r < kSize; r++)
      for (int c = 0; c < kSize; c++)
        MRIsetVoxVal(m, c, r, s, 0, static_cast<float>(f(radiusOfVoxel(c, r, s))));
  return m;
}

MRI *ballVolume(double shift = 0) {
  return sphereVolume(MRI_FLOAT, [shift](double r) { return profile(r, shift); });
}

// An icosphere about the centre with radial unit normals and its original
// positions where it stands.
MRIS *sphereSurface(double radius, int level = 2) {
  MRIS *s = meshes::surface(meshes::icosphere(level, radius));
  for (int vno = 0; vno < s->nvertices; vno++) {
    VERTEX &v = s->vertices[vno];
    const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    v.nx = static_cast<float>(v.x / len);
    v.ny = static_cast<float>(v.y / len);
    v.nz = static_cast<float>(v.z / len);
    v.origx = v.x;
    v.origy = v.y;
    v.origz = v.z;
  }
  return s;
}

double length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// Limits that suit the ball: tissue up to 120 inside, the border within
// [60, 105], outside tissue within [40, 100].
struct Limits {
  double inside_hi = 120, border_hi = 105, border_low = 60, outside_low = 40, outside_hi = 100;
  double sigma = 1;
  float max_thickness = 10;
  int which = 1;
  MRI *mask = nullptr;
  double thresh = 0;
  MRI *aseg = nullptr;
  int start = -1, stop = -1;
  FILE *log = nullptr;
};

// Runs the search and returns what it printed.
std::string run(MRIS *s, MRI *vol, const Limits &l = Limits(), int *status = nullptr) {
  testing::internal::CaptureStdout();
  const int rc = MRIScomputeBorderValues(
      s, vol, nullptr, l.inside_hi, l.border_hi, l.border_low, l.outside_low, l.outside_hi, l.sigma,
      l.max_thickness, l.log, l.which, l.mask, l.thresh, 0, l.aseg, l.start, l.stop);
  if (status)
    *status = rc;
  return testing::internal::GetCapturedStdout();
}

bool has(const std::string &out, const std::string &text) {
  return out.find(text) != std::string::npos;
}

// Per-vertex outputs for exact comparison.
std::vector<float> outputs(const MRIS *s) {
  std::vector<float> o;
  for (int vno = 0; vno < s->nvertices; vno++) {
    const VERTEX &v = s->vertices[vno];
    for (float f : {v.targetx, v.targety, v.targetz, v.val, v.val2, v.d, v.mean, float(v.marked)})
      o.push_back(f);
  }
  return o;
}

TEST(MrisurfMri, BorderValuesFindsTheBorderFromInsideAndOutside) {
  MRI *vol = ballVolume();
  const struct { double radius, dist; } cases[] = {{13, 2}, {17, -2}, {14.4, 0.6}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.radius);
    MRIS *s = sphereSurface(c.radius);
    int rc = -1;
    const std::string out = run(s, vol, Limits(), &rc);
    EXPECT_EQ(rc, 0);
    for (int vno = 0; vno < s->nvertices; vno++) {
      const VERTEX &v = s->vertices[vno];
      ASSERT_EQ(v.marked, 1) << vno;
      ASSERT_NEAR(v.d, c.dist, 0.15) << vno;
      ASSERT_NEAR(length(v.targetx, v.targety, v.targetz), kEdge, 0.15) << vno;
      // The target lies along the normal, d from the vertex.
      ASSERT_FLOAT_EQ(v.targetx, v.x + v.nx * v.d) << vno;
      ASSERT_NEAR(v.val, 80, 5) << vno;
      ASSERT_GT(v.mean, 5) << vno;
      ASSERT_EQ(v.val2, 1) << vno;
    }
    EXPECT_TRUE(has(out, "#SI# sigma=1 had to be increased for 0 vertices, nripped=0\n")) << out;
    EXPECT_TRUE(has(out, ", 0 (0) missing vertices, mean dist ")) << out;
    EXPECT_TRUE(
        has(out, "%100 local maxima, % 0 large gradients and % 0 min vals, 0 gradients ignored\n"))
        << out;
    meshes::discard(s);
  }
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesPrintsItsParametersAndSummary) {
  MRI *vol = ballVolume();
  MRIS *s = sphereSurface(13);
  Limits l;
  l.log = tmpfile();
  const std::string out = run(s, vol, l);
  const char *head = "Entering MRIScomputeBorderValues_new(): \n"
                     "  inside_hi   = 120.0000000;\n"
                     "  border_hi   = 105.0000000;\n"
                     "  border_low  =  60.0000000;\n"
                     "  outside_low =  40.0000000;\n"
                     "  outside_hi  = 100.0000000;\n"
                     "  sigma = 1;\n"
                     "  max_thickness = 10;\n"
                     "  step_size=0.5;\n"
                     "  STEP_SIZE=0.1;\n"
                     "  which = 1\n"
                     "  thresh = 0\n"
                     "  flags = 0\n"
                     "  CBVfindFirstPeakD1=0\n"
                     "  CBVfindFirstPeakD2=0\n"
                     "  nvertices=162\n"
                     "  Gdiag_no=-1\n"
                     "  vno start=0, stop=162\n";
  EXPECT_EQ(out.compare(0, std::string(head).size(), head), 0) << out;
  EXPECT_FALSE(has(out, "Replacing 255s with 0s")); // a float volume is copied as it is
  const std::regex tail(
      "#SI# sigma=1 had to be increased for 0 vertices, nripped=0\n"
      "(mean border=[0-9]+\\.[0-9], 0 \\(0\\) missing vertices, mean dist 2\\.0 \\[0\\.0 "
      "\\(%0\\.0\\)->2\\.0 "
      "\\(%100\\.0\\)\\)\\]\n"
      "%100 local maxima, % 0 large gradients and % 0 min vals, 0 gradients ignored\n)"
      "nFirstPeakD1 0\n"
      "MRIScomputeBorderValues_new\\(\\) finished in [0-9]+\\.[0-9]{4} min\n\n\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, tail)) << out;
  // The log receives the two summary lines only.
  rewind(l.log);
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof buf, l.log);
  EXPECT_EQ(std::string(buf, n), m[1].str());
  fclose(l.log);
  meshes::discard(s);
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesRippedAndDegenerateVerticesKeepTheirFields) {
  MRI *vol = ballVolume();
  MRIS *s = sphereSurface(13);
  VERTEX &ripped = s->vertices[5], &flat = s->vertices[7];
  for (VERTEX *v : {&ripped, &flat}) {
    v->val = 3;
    v->val2 = 4;
    v->d = 5;
    v->mean = 6;
    v->marked = 2;
    v->targetx = v->targety = v->targetz = 7;
  }
  ripped.ripflag = 1;
  flat.nx = flat.ny = flat.nz = 0;
  const std::string out = run(s, vol);
  EXPECT_EQ(ripped.targetx, ripped.x);
  EXPECT_EQ(ripped.targety, ripped.y);
  EXPECT_EQ(ripped.targetz, ripped.z);
  EXPECT_EQ(ripped.marked, 2); // marks of ripped vertices are not cleared
  for (VERTEX *v : {&ripped, &flat}) {
    EXPECT_EQ(v->val, 3);
    EXPECT_EQ(v->val2, 4);
    EXPECT_EQ(v->d, 5);
    EXPECT_EQ(v->mean, 6);
  }
  // Untouched by the search, apart from the clearing of all marks first.
  EXPECT_EQ(flat.marked, 0);
  EXPECT_EQ(flat.targetx, 7);
  EXPECT_EQ(flat.targety, 7);
  EXPECT_EQ(flat.targetz, 7);
  EXPECT_NEAR(s->vertices[6].d, 2, 0.15); // the neighbours are searched as usual
  EXPECT_TRUE(has(out, "#SI# sigma=1 had to be increased for 0 vertices, nripped=1\n")) << out;
  meshes::discard(s);
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesMissingVerticesMarkedBySignOfVal) {
  MRI *vol = ballVolume();
  struct Case {
    const char *what;
    std::function<void(MRIS *, Limits &)> setup;
  };
  const Case cases[] = {
      // Normals pointing inward: the intensity rises along them, so both walks
      // stop at their first sample at every scale.
      {"inward normals",
       [](MRIS *s, Limits &) {
         for (int vno = 0; vno < s->nvertices; vno++) {
           VERTEX &v = s->vertices[vno];
           v.nx = -v.nx;
           v.ny = -v.ny;
           v.nz = -v.nz;
         }
       }},
      // No sample passes the test of the intensity just inside it.
      {"inside_hi 0", [](MRIS *, Limits &l) { l.inside_hi = 0; }},
      {"negative sigma", [](MRIS *, Limits &l) { l.sigma = -1; }},
      {"no thickness", [](MRIS *, Limits &l) { l.max_thickness = 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MRIS *s = sphereSurface(13);
    Limits l;
    c.setup(s, l);
    int negatives = 0;
    for (int vno = 0; vno < s->nvertices; vno++) {
      s->vertices[vno].val = vno % 3 == 0 ? -1.0f : 2.0f;
      s->vertices[vno].mean = 9;
      negatives += vno % 3 == 0;
    }
    const std::string out = run(s, vol, l);
    for (int vno = 0; vno < s->nvertices; vno++) {
      const VERTEX &v = s->vertices[vno];
      ASSERT_EQ(v.marked, vno % 3 == 0 ? 0 : 1) << vno;
      ASSERT_EQ(v.d, 0) << vno;
      ASSERT_EQ(v.val, vno % 3 == 0 ? -1.0f : 2.0f) << vno;
      ASSERT_EQ(v.mean, 9) << vno;
      ASSERT_EQ(v.val2, static_cast<float>(l.sigma)) << vno;
      ASSERT_EQ(v.targetx, v.x) << vno;
      ASSERT_EQ(v.targetz, v.z) << vno;
    }
    char missing[64];
    snprintf(missing, sizeof missing, ", %d (%d) missing vertices", s->nvertices, negatives);
    EXPECT_TRUE(has(out, missing)) << out;
    EXPECT_TRUE(has(out, "% 0 local maxima, % 0 large gradients and % 0 min vals")) << out;
    meshes::discard(s);
  }
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesNonPositiveCandidateGivesWayToSmallestValue) {
  // Shifted down by 90: the border intensity is -10, inside 20, outside -40.
  MRI *vol = ballVolume(-90);
  MRIS *s = sphereSurface(13);
  Limits l;
  l.inside_hi = 100;
  l.border_hi = 40;
  l.border_low = -45;
  l.outside_low = -100;
  l.outside_hi = 100;
  for (int vno = 0; vno < s->nvertices; vno++)
    s->vertices[vno].mean = 9;
  const std::string out = run(s, vol, l);
  for (int vno = 0; vno < s->nvertices; vno++) {
    const VERTEX &v = s->vertices[vno];
    ASSERT_EQ(v.marked, 1) << vno;
    ASSERT_EQ(v.mean, 9) << vno;  // no candidate taken
    ASSERT_LT(v.val, -30) << vno; // the darkest sample, well beyond the border
    ASSERT_GE(v.val, -45) << vno;
    ASSERT_GT(v.d, 3) << vno;
    ASSERT_FLOAT_EQ(v.targety, v.y + v.ny * v.d) << vno;
  }
  EXPECT_TRUE(has(out, "% 0 local maxima, % 0 large gradients and %100 min vals")) << out;
  meshes::discard(s);

  // The same ball 90 brighter finds the border itself.
  MRI *bright = ballVolume(0);
  s = sphereSurface(13);
  l.border_low += 90;
  l.border_hi += 90;
  l.outside_low += 90;
  l.inside_hi += 90;
  l.outside_hi += 90;
  run(s, bright, l);
  EXPECT_NEAR(s->vertices[0].d, 2, 0.15);
  EXPECT_NE(s->vertices[0].mean, 9);
  meshes::discard(s);
  MRIfree(&bright);
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesNextMagRuleOnlyInModeTwo) {
  // With border_low 96 the intensity leaves the border range at r = 14.1,
  // before the gradient peaks: in mode 1 the best sample is only a large
  // gradient, in mode 2 the drop below border_low makes it a local maximum.
  MRI *vol = ballVolume();
  for (int which : {1, 2}) {
    SCOPED_TRACE(which);
    MRIS *s = sphereSurface(13);
    Limits l;
    l.border_low = 96;
    l.which = which;
    const std::string out = run(s, vol, l);
    for (int vno = 0; vno < s->nvertices; vno++)
      ASSERT_NEAR(s->vertices[vno].d, 1.05, 0.15) << vno;
    EXPECT_TRUE(has(out, which == 1 ? "% 0 local maxima, %100 large gradients"
                                    : "%100 local maxima, % 0 large gradients"))
        << out;
    meshes::discard(s);
  }
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesMaskAndOtherHemisphereStopTheSearch) {
  MRI *vol = ballVolume();
  // Beyond radius 14 the mask is set and the segmentation is right (42) or
  // left (3) cortex.
  MRI *mask = sphereVolume(MRI_UCHAR, [](double r) { return r >= 14 ? 1 : 0; });
  MRI *aseg = sphereVolume(MRI_INT, [](double r) { return r >= 14 ? 42 : 0; });
  MRI *asegLeft = sphereVolume(MRI_INT, [](double r) { return r >= 14 ? 3 : 0; });
  const struct {
    const char *what;
    MRI *mask;
    double thresh;
    MRI *aseg;
    int hemisphere;
    bool stopped;
  } cases[] = {
      {"mask", mask, 0.5, nullptr, 0, true},
      {"mask under its threshold", mask, 1, nullptr, 0, false},
      {"right cortex seen from the left", nullptr, 0, aseg, 0, true},
      {"right cortex seen from the right", nullptr, 0, aseg, 1, false},
      {"left cortex seen from the right", nullptr, 0, asegLeft, 1, true},
      {"left cortex seen from the left", nullptr, 0, asegLeft, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MRIS *s = sphereSurface(13);
    s->hemisphere = c.hemisphere;
    Limits l;
    l.mask = c.mask;
    l.thresh = c.thresh;
    l.aseg = c.aseg;
    run(s, vol, l);
    for (int vno = 0; vno < s->nvertices; vno++) {
      const VERTEX &v = s->vertices[vno];
      if (c.stopped)
        ASSERT_LT(v.d, 1.6) << vno; // never reaches the border 2 mm out
      else
        ASSERT_NEAR(v.d, 2, 0.15) << vno;
    }
    meshes::discard(s);
  }
  MRIfree(&asegLeft);
  MRIfree(&aseg);
  MRIfree(&mask);
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesByteVolumeDerivativesIgnore255) {
  // A shell of 255s at radius 20..22 outside the ball. Seen by the
  // derivatives it would make the intensity rise outward from a vertex at
  // 19.5; as 0s it keeps falling, so the walk reaches in to the border.
  auto shelled = [](double r) { return r >= 20 && r <= 22 ? 255.0 : std::round(profile(r)); };
  MRI *bytes = sphereVolume(MRI_UCHAR, shelled);
  MRI *floats = sphereVolume(MRI_FLOAT, shelled);
  MRIS *s = sphereSurface(19.5);
  const std::string out = run(s, bytes);
  EXPECT_TRUE(has(out, "  vno start=0, stop=162\nReplacing 255s with 0s\n")) << out;
  EXPECT_EQ(MRIgetVoxVal(bytes, kSize / 2 + 21, kSize / 2, kSize / 2, 0), 255); // input kept
  auto atBorder = [](const MRIS *m) {
    int n = 0;
    for (int vno = 0; vno < m->nvertices; vno++) {
      const VERTEX &v = m->vertices[vno];
      n += std::fabs(length(v.targetx, v.targety, v.targetz) - kEdge) < 0.3 && v.d < -4;
    }
    return n;
  };
  EXPECT_GT(atBorder(s), s->nvertices * 3 / 4);
  meshes::discard(s);

  // The same values as floats: the derivatives see the shell.
  s = sphereSurface(19.5);
  const std::string fout = run(s, floats);
  EXPECT_FALSE(has(fout, "Replacing 255s"));
  EXPECT_EQ(atBorder(s), 0);
  meshes::discard(s);
  MRIfree(&bytes);
  MRIfree(&floats);
}

TEST(MrisurfMri, BorderValuesWidensTheScaleOnFlatTissue) {
  // Intensity rising slowly out to radius 15, then a smooth fall by 60 over
  // 4 mm. From radius 12 the derivative at sigma 1 sees only the rise, so
  // both walks stop at once; at sigma 2 it reaches the fall.
  MRI *vol = sphereVolume(MRI_FLOAT, [](double r) {
    if (r < 15)
      return 100 + 0.05 * r;
    const double x = std::min(1.0, (r - 15) / 4);
    return 100.75 - 60 * x * x * (3 - 2 * x);
  });
  MRIS *s = sphereSurface(12);
  const std::string out = run(s, vol);
  for (int vno = 0; vno < s->nvertices; vno++) {
    const VERTEX &v = s->vertices[vno];
    ASSERT_EQ(v.val2, 2) << vno;
    ASSERT_EQ(v.marked, 1) << vno;
    ASSERT_NEAR(v.d, 5, 0.3) << vno;
  }
  EXPECT_TRUE(has(out, "#SI# sigma=1 had to be increased for 162 vertices, nripped=0\n")) << out;
  meshes::discard(s);
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesVertexRange) {
  MRI *vol = ballVolume();
  const struct {
    int start, stop, first, last;
  } cases[] = {{10, 20, 10, 20},
               {-1, 5, 0, 5},
               {150, -1, 150, 162},
               {100, 100000, 100, 162},
               {30, 20, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.stop);
    MRIS *s = sphereSurface(13);
    for (int vno = 0; vno < s->nvertices; vno++)
      s->vertices[vno].d = 42;
    Limits l;
    l.start = c.start;
    l.stop = c.stop;
    const std::string out = run(s, vol, l);
    for (int vno = 0; vno < s->nvertices; vno++) {
      const bool inside = vno >= c.first && vno < c.last;
      if (inside)
        ASSERT_NEAR(s->vertices[vno].d, 2, 0.15) << vno;
      else
        ASSERT_EQ(s->vertices[vno].d, 42) << vno;
    }
    meshes::discard(s);
  }
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesSameResultsOnOneAndEightThreads) {
  MRI *vol = ballVolume();
  std::vector<float> results[2];
  const int threads[2] = {1, 8};
  const int saved = omp_get_max_threads();
  for (int i = 0; i < 2; i++) {
    omp_set_num_threads(threads[i]);
    MRIS *s = sphereSurface(13.3, 4); // 2562 vertices
    s->vertices[17].ripflag = 1;
    for (int vno = 0; vno < s->nvertices; vno += 97) { // some vertices miss the border
      VERTEX &v = s->vertices[vno];
      v.nx = -v.nx;
      v.ny = -v.ny;
      v.nz = -v.nz;
      v.val = -1;
    }
    const std::string out = run(s, vol);
    EXPECT_TRUE(has(out, "nripped=1\n")) << out;
    EXPECT_TRUE(has(out, ", 27 (27) missing vertices")) << out;
    results[i] = outputs(s);
    meshes::discard(s);
  }
  omp_set_num_threads(saved);
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t k = 0; k < results[0].size(); k++)
    ASSERT_EQ(results[0][k], results[1][k]) << k;
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesDebugVertexNarrates) {
  MRI *vol = ballVolume();
  MRIS *s = sphereSurface(13);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string dir = testing::TempDir() + "/cbv_debug";
  mkdir(dir.c_str(), 0755);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::remove("v3.100.log");
  const int saved = Gdiag_no;
  Gdiag_no = 3;
  const std::string out = run(s, vol);
  Gdiag_no = saved;
  const bool marked = access("v3.100.log", F_OK) == 0;
  std::remove("v3.100.log");
  ASSERT_EQ(chdir(cwd), 0);
  rmdir(dir.c_str());
  EXPECT_TRUE(marked);
  const VERTEX &v = s->vertices[3];
  EXPECT_TRUE(has(out, "  Gdiag_no=3\n")) << out;
  EXPECT_TRUE(has(out, "vno=3  v->val=0 v->d=0 v->marked=0, v->ripflag=0, xyz=[")) << out;
  char fin[160];
  snprintf(fin, sizeof fin,
           "vno=3 finished: target value = %2.1f, mag = %2.1f, dist = %2.2f, local max\n", v.val,
           v.mean, v.d);
  EXPECT_TRUE(has(out, fin)) << out;
  snprintf(fin, sizeof fin, "#CBV# vno=3  v->val=%g v->d=%g v->marked=1, v->ripflag=0\n", v.val,
           v.d);
  EXPECT_TRUE(has(out, fin)) << out;
  EXPECT_TRUE(has(out, "max_mag_dist ")) << out;
  EXPECT_FALSE(has(out, "vno=4 ")) << out; // only the debug vertex narrates
  // A debug number beyond the surface names no vertex.
  Gdiag_no = 100000;
  const std::string beyond = run(s, vol);
  Gdiag_no = saved;
  EXPECT_TRUE(has(beyond, "  Gdiag_no=100000\n"));
  EXPECT_FALSE(has(beyond, "vno=100000"));
  meshes::discard(s);
  MRIfree(&vol);
}

TEST(MrisurfMri, BorderValuesRefusesMissingInput) {
  MRI *vol = ballVolume();
  MRIS *s = sphereSurface(13);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIScomputeBorderValues(nullptr, vol, nullptr, 120, 105, 60, 40, 100, 1, 10, nullptr, 1,
                                    nullptr, 0, 0, nullptr, -1, -1),
            ERROR_BAD_ARGUMENT);
  EXPECT_EQ(MRIScomputeBorderValues(s, nullptr, nullptr, 120, 105, 60, 40, 100, 1, 10, nullptr, 1,
                                    nullptr, 0, 0, nullptr, -1, -1),
            ERROR_BAD_ARGUMENT);
  vol->xsize = 0; // a walk step of 0 would never end
  EXPECT_EQ(MRIScomputeBorderValues(s, vol, nullptr, 120, 105, 60, 40, 100, 1, 10, nullptr, 1,
                                    nullptr, 0, 0, nullptr, -1, -1),
            ERROR_BAD_ARGUMENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "MRIScomputeBorderValues: no surface or no volume")) << err;
  meshes::discard(s);
  MRIfree(&vol);
}

} // namespace
