// Per-vertex value files: name resolution beside the surface, the new and
// old binary layouts, ASCII lists and volumes with one voxel per vertex.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gifti.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_base.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "mrisurf_vals.h"
#include "test_files.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using kqtest::TempDir;

// Appends the low bytes of v, most significant first: put(b, 7, 4) adds 00 00 00 07 and put(b,
// 150, 2) adds 00 96. Higher bits are dropped silently, so a three-byte count has to stay below
// 2^24.
void put(std::string &b, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Copies the bit pattern into an integer first, so put() can write it high byte first whatever the
// byte order of the host.
void putFloat(std::string &b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put(b, u, 4);
}

// A new-layout file: every vertex gets value base + vertex number.
std::string newLayout(int nvertices, float base, int valsPerVertex = 1) {
  // An old-layout file has its three-byte vertex count in this place, so FF FF FF is what tells
  // the two layouts apart.
  std::string b = "\xFF\xFF\xFF";
  put(b, nvertices, 4);
  put(b, 7, 4);
  put(b, valsPerVertex, 4);
  // One value per vertex is written even when valsPerVertex is 2. The "lh.pair" case therefore has
  // to be refused from its header.
  for (int i = 0; i < nvertices; i++) putFloat(b, base + i);
  return b;
}

// A three-byte vertex count, a three-byte zero, then signed 16-bit values in hundredths: 150 is
// read back as 1.5.
std::string oldLayout(std::initializer_list<int> hundredths) {
  std::string b;
  put(b, static_cast<uint32_t>(hundredths.size()), 3);
  put(b, 0, 3);
  // The value goes through int16_t and uint16_t, so a negative one keeps its two's complement
  // bits: -32768 becomes 80 00.
  for (int v : hundredths) put(b, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
  return b;
}

// A surface of n vertices (no faces) read, as far as its name says, from
// path.
struct Surface {
  Surface(int n, const std::string &path, int hemisphere = 0) : mris(MRISalloc(n, 0)) {
    // Just the name is stored. The reader takes the folder and the hemisphere prefix from it, and
    // no surface file has to exist there.
    std::snprintf(mris->fname, sizeof mris->fname, "%s", path.c_str());
    mris->hemisphere = hemisphere;
    // No test file holds -1 for a vertex, so a vertex that still has -1 was not written by the
    // reader.
    for (int vno = 0; vno < n; vno++) mris->vertices[vno].curv = -1;
  }
  float curv(int vno) const { return mris->vertices[vno].curv; }
  MRIS *mris;
};

// Both variables change what the readers do, so they are cleared before each test, in case the
// shell set them, and again afterwards.
class MrisurfVals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir.file("surf").c_str(), 0755), 0);
    unsetenv("KQ_POSIX");
    unsetenv("MRIS_READVAL_FRAME");
  }
  // Runs even when an ASSERT left the test body early, so a variable set there cannot reach the
  // next test.
  void TearDown() override {
    unsetenv("KQ_POSIX");
    unsetenv("MRIS_READVAL_FRAME");
  }
  std::string surf(const std::string &name) const { return dir.file("surf/" + name); }
  TempDir dir;
};

}  // namespace

// Each file holds its own base value, so the value read shows which file was
// taken.
TEST_F(MrisurfVals, BareNamesAreLookedForBesideTheSurface) {
  dir.write("surf/lh.thickness", newLayout(3, 10));
  dir.write("surf/rh.thickness", newLayout(3, 20));
  MRI *vol = MRIallocSequence(3, 1, 1, MRI_FLOAT, 1);
  for (int i = 0; i < 3; i++) MRIsetVoxVal(vol, i, 0, 0, 0, 30 + i);
  ASSERT_EQ(MRIwrite(vol, surf("lh.sulc.qvz").c_str()), 0);
  MRIfree(&vol);
  // A name with a hemisphere prefix is taken as it stands, even rh on a left surface; a bare name
  // gets the prefix of the surface. "white" has no prefix to lend, and with hemisphere 2 the rh
  // file is expected.
  const struct {
    const char *surface, *name;
    int hemisphere;
    float value;
  } cases[] = {
      {"lh.white", "thickness", 0, 10},    {"lh.white", "lh.thickness", 0, 10},
      {"lh.white", "rh.thickness", 0, 20}, {"lh.white", "sulc.qvz", 0, 30},
      {"rh.white", "thickness", 1, 20},    {"white", "thickness", 2, 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.surface) + " + " + c.name);
    Surface s(3, surf(c.surface), c.hemisphere);
    ASSERT_EQ(MRISreadCurvatureFile(s.mris, c.name), 0);
    EXPECT_EQ(s.curv(0), c.value);
    EXPECT_EQ(s.curv(2), c.value + 2);
    // The reader also has to refresh the range kept on the surface: base 10 on three vertices
    // gives 10 and 12.
    EXPECT_EQ(s.mris->curv_min, c.value);
    EXPECT_EQ(s.mris->curv_max, c.value + 2);
  }
  {
    SCOPED_TRACE("a name with a slash");
    Surface s(3, "/elsewhere/lh.white");
    ASSERT_EQ(MRISreadCurvatureFile(s.mris, surf("rh.thickness").c_str()), 0);
    EXPECT_EQ(s.curv(0), 20);
  }
  {
    SCOPED_TRACE("KQ_POSIX: the working directory");
    // The surf folder has its own lh.thickness with base 10, so reading 40 proves that the
    // surface's folder was not used.
    dir.write("thickness", newLayout(3, 40));
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.file("").c_str()), 0);
    setenv("KQ_POSIX", "1", 1);
    Surface s(3, surf("lh.white"));
    // The working directory belongs to the whole process. The result is kept and checked after the
    // way back, so a failed read cannot leave later tests in the temporary folder.
    const int rc = MRISreadCurvatureFile(s.mris, "thickness");
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(s.curv(0), 40);
  }
}

TEST_F(MrisurfVals, BinaryLayoutsAndTheirErrors) {
  Surface s(2, surf("lh.white"));
  dir.write("surf/lh.old", oldLayout({150, -32768}));
  ASSERT_EQ(MRISreadCurvatureFile(s.mris, "old"), 0);
  EXPECT_FLOAT_EQ(s.curv(0), 1.5f);
  EXPECT_FLOAT_EQ(s.curv(1), -327.68f);
  EXPECT_FLOAT_EQ(s.mris->curv_max, 1.5f);
  EXPECT_FLOAT_EQ(s.mris->curv_min, -327.68f);

  // The vertex count still matches and the last value lacks one byte. This separates a cut file,
  // -5, from a file for another surface, -1.
  std::string truncatedNew = newLayout(2, 5);
  truncatedNew.pop_back();
  std::string truncatedOld = oldLayout({1, 2});
  truncatedOld.pop_back();
  const struct {
    const char *name;
    std::string bytes;
    int rc;
  } bad[] = {
      {"lh.other", newLayout(3, 5), -1},
      {"lh.oldother", oldLayout({1, 2, 3}), -1},
      {"lh.pair", newLayout(2, 5, 2), -1},
      {"lh.cutnew", truncatedNew, -5},
      {"lh.cutold", truncatedOld, -5},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.name);
    dir.write(std::string("surf/") + c.name, c.bytes);
    // Refilled for each file: a refused file must leave both vertices at 99, also when its first
    // value could have been read.
    for (int vno = 0; vno < 2; vno++) s.mris->vertices[vno].curv = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(MRISreadCurvatureFile(s.mris, c.name), c.rc);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(s.curv(0), 99);
    EXPECT_EQ(s.curv(1), 99);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRISreadCurvatureFile(s.mris, "missing"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MRISreadCurvature: could not open"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRISreadNewCurvatureFile(s.mris, "missing"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("MRISreadBinaryCurvature: could not open"),
            std::string::npos);
}

TEST_F(MrisurfVals, AsciiListsSkipRippedVerticesAndMayEndEarly) {
  Surface s(4, surf("lh.white"));
  s.mris->vertices[1].ripflag = 1;
  // The fifth column is the value. Comment lines, blank lines and trailing notes are passed over,
  // and a list that stops before vertex 3 still counts as success.
  const std::string path =
      dir.write("surf/lh.vals.asc", "# vertex x y z value\n0 1.0 2.0 3.0 0.5\n\n2 0 0 0 -2.25  # note\n");
  ASSERT_EQ(MRISreadCurvatureFile(s.mris, "vals.asc"), 0);
  EXPECT_EQ(s.curv(0), 0.5f);
  EXPECT_EQ(s.curv(1), -1);  // ripped: no line
  EXPECT_EQ(s.curv(2), -2.25f);
  EXPECT_EQ(s.curv(3), -1);  // no line left

  // Four columns leave no value to read, and the message has to quote the line at fault.
  dir.write("surf/lh.bad.asc", "0 1 2 3\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRISreadCurvatureFile(s.mris, "bad.asc"), -5);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not scan curvature from line '0 1 2 3'"),
            std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mrisReadAsciiCurvatureFile(s.mris, surf("none.asc").c_str()), -5);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mrisReadAsciiCurvatureFile could not open file"),
            std::string::npos);
}

TEST_F(MrisurfVals, VolumesGiveOneVoxelPerVertex) {
  // Each voxel of frame 0 holds its own index with the column running fastest, and frame 1 adds
  // 1000. The value read thus names both the voxel and the frame.
  MRI *vol = MRIallocSequence(10, 10, 10, MRI_FLOAT, 2);
  for (int sl = 0; sl < 10; sl++)
    for (int r = 0; r < 10; r++)
      for (int c = 0; c < 10; c++)
        for (int f = 0; f < 2; f++) MRIsetVoxVal(vol, c, r, sl, f, 1000 * f + c + 10 * r + 100 * sl);
  const std::string path = surf("lh.vol.qvz");
  ASSERT_EQ(MRIwrite(vol, path.c_str()), 0);
  MRIfree(&vol);

  Surface s(1000, surf("lh.white"));
  ASSERT_EQ(MRISreadCurvatureFile(s.mris, path.c_str()), 0);
  EXPECT_EQ(s.curv(123), 123);  // column 3, row 2, slice 1
  EXPECT_EQ(s.mris->curv_max, 999);
  // Frames count from 0, so "1" picks the second one and vertex 123 gets 1000 + 123.
  setenv("MRIS_READVAL_FRAME", "1", 1);
  ASSERT_EQ(MRISreadCurvatureFile(s.mris, path.c_str()), 0);
  EXPECT_EQ(s.curv(123), 1123);
  EXPECT_EQ(s.mris->curv_min, 1000);
  setenv("MRIS_READVAL_FRAME", "2", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRISreadCurvatureFile(s.mris, path.c_str()), -5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: attempted to read frame 2 from " + path + "\n  but this file only has 2 frames.\n");
  unsetenv("MRIS_READVAL_FRAME");

  // One vertex fewer than the 1000 voxels. This mismatch returns a positive 1 and reports on
  // standard output, unlike the negative codes of the binary layouts.
  Surface other(999, surf("lh.white"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRISreadCurvatureFile(other.mris, path.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: number of vertices in " + path + " does not match surface (1000,999)\n");
  EXPECT_EQ(other.curv(0), -1);
}

// A GIFTI file holding a surface answers a surface of its own, not the one
// given: the value reader frees it, and the given surface keeps its values.
TEST_F(MrisurfVals, GiftiSurfacesReadAsValuesLeaveNothingBehind) {
  MRIS *ico = meshes::surface(meshes::icosphere(2, 50));
  const std::string path = surf("lh.sphere.gii");
  ASSERT_EQ(MRISwriteGIFTI(ico, 1008, path.c_str(), nullptr), 0);  // coordinates and triangles
  Surface s(ico->nvertices, surf("lh.white"));
  // Freed before the reads, so that the leak check below judges what the reader allocated. The
  // surface in s is still reachable and does not count as a leak.
  mrisDiscardSurface(ico);
  for (int k = 0; k < 3; k++) EXPECT_EQ(MRISreadCurvatureFile(s.mris, path.c_str()), 0);
  EXPECT_EQ(s.curv(0), -1);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(MrisurfValsFrame, ReadFrameComesFromTheEnvironment) {
  const struct {
    const char *value;
    // Leading digits count and the rest is ignored, so "7x" gives 7. Text without leading digits
    // gives 0, like an unset variable.
    int frame;
  } cases[] = {{nullptr, 0}, {"3", 3}, {"7x", 7}, {"x7", 0}, {"", 0}};
  for (const auto &c : cases) {
    // A null value stands for the unset variable and must not reach the trace as a string.
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) setenv("MRIS_READVAL_FRAME", c.value, 1);
    else unsetenv("MRIS_READVAL_FRAME");
    EXPECT_EQ(MRISgetReadFrame(), c.frame);
  }
  unsetenv("MRIS_READVAL_FRAME");
}
