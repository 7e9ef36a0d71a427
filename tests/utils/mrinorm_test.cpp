/*
 * Tests the Voronoi fill and the soap bubble smoothing on small volumes, mostly single rows whose
 * results can be worked out by hand. A volume holds the values and a matching control volume marks
 * voxels, where mark 1 means a fixed seed. Tests of the pass log raise Gdiag for a scope, capture
 * the streams around the call, and then compare both voxels and text. Bad input shows up in two
 * ways: a null result with Gerror set, or a process exit, which is checked with death tests.
 */
#include "mrinorm.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "diag.h"
#include "log.h"
#include "test_files.h"
#include "utils.h"

namespace {

using Volume = kqtest::Owned<MRI, MRIfree>;

// Sets Gdiag for one scope.
struct DiagFlags {
  // The initializer saves the old Gdiag before the body overwrites it. Because the destructor
  // restores it, an ASSERT that returns from the test early cannot leave the flags on for later
  // tests.
  explicit DiagFlags(unsigned long flags) : saved(Gdiag) { Gdiag = flags; }
  ~DiagFlags() { Gdiag = saved; }
  unsigned long saved;
};

// The search resumes one character after each hit, so overlapping matches would count separately.
// The callers use it to turn a captured log into a number of passes.
int countOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// A row of n voxels of the type, all 0, with its byte control volume.
struct Row {
  // Both volumes share the n x 1 x 1 grid that the functions under test require. The control
  // volume is always bytes, whatever the type of the values.
  Row(int type, int n) : vol(MRIalloc(n, 1, 1, type)), ctrl(MRIalloc(n, 1, 1, MRI_UCHAR)) {}
  // Sets value and mark together. The default mark 1 makes a seed; other marks let a test place a
  // control voxel that does not act as one.
  void control(int c, float value, int mark = 1) {
    MRIsetVoxVal(vol, c, 0, 0, 0, value);
    MRIsetVoxVal(ctrl, c, 0, 0, 0, static_cast<float>(mark));
  }
  float at(int c) const { return MRIgetVoxVal(vol, c, 0, 0, 0); }
  Volume vol, ctrl;
};

}  // namespace

// ---------------------------------------------------------------- Voronoi

TEST(mrinorm, VoronoiSpreadsOneControlValueLayerByLayer) {
  const int W = 7, H = 5, D = 3;
  Volume src(MRIalloc(W, H, D, MRI_FLOAT));
  Volume ctrl(MRIalloc(W, H, D, MRI_UCHAR));
  MRIsetAllVoxels(src, -3);  // non-control values are not kept
  MRIsetVoxVal(src, 1, 1, 1, 0, 42.5f);
  MRIsetVoxVal(ctrl, 1, 1, 1, 0, 1);
  std::string err;
  // Declared outside the block so the result can be handed to an owner after the flags are
  // restored. With a null destination the function returns a new volume that the caller must free.
  MRI *dst;
  {
    DiagFlags d(DIAG_VERBOSE | DIAG_DETAIL);
    testing::internal::CaptureStderr();
    dst = MRIbuildVoronoiDiagram(src, ctrl, nullptr);
    err = testing::internal::GetCapturedStderr();
  }
  ASSERT_NE(dst, nullptr);
  Volume owned(dst);
  for (int s = 0; s < D; s++)
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) ASSERT_EQ(MRIgetVoxVal(dst, c, r, s, 0), 42.5f) << c << r << s;
  // One pass per layer: the farthest voxel is 5 steps away (chessboard).
  EXPECT_EQ(countOf(err, "Voronoi: "), 5) << err;
  // Searching backwards from position 0 makes this a prefix check. The first pass fills the 3x3x3
  // cube around the seed, 27 - 1 = 26 voxels, and of the 7 * 5 * 3 - 1 = 104 non-control voxels 78
  // remain.
  EXPECT_EQ(err.rfind("Voronoi: 26 voxels assigned, 78 remaining, 26 visited.\n", 0), 0u) << err;
  // The last pass line is followed by one blank line that closes the log.
  EXPECT_EQ(err.substr(err.size() - 3), ".\n\n");
  EXPECT_EQ(MRIgetVoxVal(ctrl, 1, 1, 1, 0), 1);
  EXPECT_EQ(MRIgetVoxVal(src, 0, 0, 0, 0), -3);  // the source is untouched
}

// Voxels 1 and 3 each touch one seed and become 0 and 10 in the first pass. Voxel 2 is reached
// from both sides in the second pass and gets (0 + 10) / 2 = 5; its own 99 must not enter the
// mean.
TEST(mrinorm, VoronoiMeetsInTheMiddleWithTheMean) {
  Row row(MRI_FLOAT, 5);
  row.control(0, 0);
  row.control(4, 10);
  MRIsetVoxVal(row.vol, 2, 0, 0, 0, 99);
  ASSERT_EQ(MRIbuildVoronoiDiagram(row.vol, row.ctrl, row.vol), row.vol.p);  // in place
  const float expected[5] = {0, 0, 5, 10, 10};
  for (int c = 0; c < 5; c++) EXPECT_EQ(row.at(c), expected[c]) << c;
}

// The middle voxel sums 9 * 1 + 9 * 2 = 27 over 18 contributions, a mean of 1.5, which is exactly
// the case where truncating, rounding and keeping the fraction give three different results.
TEST(mrinorm, VoronoiMeanRoundingByType) {
  // Neighbours 1 and 2 (nine times each in a one-voxel-high row): bytes
  // truncate, shorts round to the nearest integer.
  const struct {
    int type;
    float expected;
  } cases[] = {{MRI_UCHAR, 1}, {MRI_INT16, 2}, {MRI_FLOAT, 1.5f}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.type);
    Row row(k.type, 3);
    row.control(0, 1);
    row.control(2, 2);
    Volume dst(MRIbuildVoronoiDiagram(row.vol, row.ctrl, nullptr));
    ASSERT_NE(dst.p, nullptr);
    EXPECT_EQ(dst->type, k.type);
    EXPECT_EQ(MRIgetVoxVal(dst, 1, 0, 0, 0), k.expected);
  }
}

// Mark 5 protects the value 7 but spreads nothing, so the first pass assigns no voxel and the loop
// must stop there although 3 remain. The unmarked 8 is cleared to 0.
TEST(mrinorm, VoronoiWithoutSeedsKeepsControlValuesAndZeros) {
  Row row(MRI_FLOAT, 4);
  row.control(1, 7, 5);  // a control voxel that does not seed
  MRIsetVoxVal(row.vol, 3, 0, 0, 0, 8);
  std::string err;
  {
    DiagFlags d(DIAG_VERBOSE | DIAG_DETAIL);
    testing::internal::CaptureStderr();
    ASSERT_NE(MRIbuildVoronoiDiagram(row.vol, row.ctrl, row.vol), nullptr);
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err, "Voronoi: 0 voxels assigned, 3 remaining, 0 visited.\n\n");
  const float expected[4] = {0, 7, 0, 0};
  for (int c = 0; c < 4; c++) EXPECT_EQ(row.at(c), expected[c]) << c;
}

TEST(mrinorm, VoronoiReachedMarksBecomeZeroInTheControlVolume) {
  // A control value of 2 counts as already reached: it is refilled from the
  // seed and cleared in the control volume afterwards.
  Row row(MRI_INT16, 4);
  row.control(0, 6);
  row.control(1, 50, 2);
  std::string err;
  {
    DiagFlags d(DIAG_VERBOSE | DIAG_DETAIL);
    testing::internal::CaptureStderr();
    ASSERT_NE(MRIbuildVoronoiDiagram(row.vol, row.ctrl, row.vol), nullptr);
    err = testing::internal::GetCapturedStderr();
  }
  // The refilled control voxel counts as remaining no more, so the fill
  // stops one voxel short of the end.
  const float expected[4] = {6, 6, 6, 0};
  for (int c = 0; c < 4; c++) EXPECT_EQ(row.at(c), expected[c]) << c;
  // Only the reached mark is cleared; the seed's mark 1 survives, so the control volume is
  // modified by the call but its seeds stay usable.
  EXPECT_EQ(MRIgetVoxVal(row.ctrl, 0, 0, 0, 0), 1);
  EXPECT_EQ(MRIgetVoxVal(row.ctrl, 1, 0, 0, 0), 0);
  // The short path pads its pass line with six blanks.
  EXPECT_EQ(err.rfind("Voronoi: 1 voxels assigned, 1 remaining, 1 visited.      \n", 0), 0u)
      << err;
}

TEST(mrinorm, VoronoiIntControlLowByte) {
  // 256 has a zero low byte: the byte path counts it (and prints it), the
  // floating-point path does not.
  for (const int type : {MRI_UCHAR, MRI_FLOAT}) {
    SCOPED_TRACE(type);
    Volume src(MRIalloc(3, 1, 1, type));
    Volume ctrl(MRIalloc(3, 1, 1, MRI_INT));
    MRIsetVoxVal(src, 0, 0, 0, 0, 4);
    MRIsetVoxVal(ctrl, 0, 0, 0, 0, 1);
    MRIsetVoxVal(src, 2, 0, 0, 0, 9);
    MRIsetVoxVal(ctrl, 2, 0, 0, 0, 256);
    // The control value goes to stdout, not to stderr like the pass lines, and it appears without
    // any diagnostic flags set.
    testing::internal::CaptureStdout();
    Volume dst(MRIbuildVoronoiDiagram(src, ctrl, nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(dst.p, nullptr);
    EXPECT_EQ(out, type == MRI_UCHAR ? "ctrl=256\n" : "");
    // Voxel 1 takes 4 from the real seed alone. If 256 acted as a seed, the 9 beside it would
    // enter the mean.
    EXPECT_EQ(MRIgetVoxVal(dst, 1, 0, 0, 0), 4);
    // Marked 256, the voxel is never reached by the floating-point fill.
    EXPECT_EQ(MRIgetVoxVal(dst, 2, 0, 0, 0), type == MRI_UCHAR ? 9 : 0);
  }
}

TEST(mrinorm, VoronoiRefusals) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, which
  // matters when the parent may already hold OpenMP threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Volume ctrl(MRIalloc(3, 2, 2, MRI_UCHAR));
  Volume ints(MRIalloc(3, 2, 2, MRI_INT));
  // Reset before the call so that the code checked below must come from this call and not from an
  // earlier failure.
  Gerror = ERROR_OK;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIbuildVoronoiDiagram(ints, ctrl, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MRIbuildVoronoiDiagram: src type 1 unsupported"),
            std::string::npos);
  EXPECT_EQ(Gerror, ERROR_NOT_SUPPORTED);

  Volume floats(MRIalloc(3, 2, 2, MRI_FLOAT));
  Volume small(MRIalloc(3, 2, 1, MRI_UCHAR));
  Gerror = ERROR_OK;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIbuildVoronoiDiagram(floats, small, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("grid differs"), std::string::npos);
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
  testing::internal::CaptureStderr();
  // The control grid matches here; only the destination is one column too narrow, which is refused
  // just like a bad control grid.
  Volume narrow(MRIalloc(2, 2, 2, MRI_FLOAT));
  EXPECT_EQ(MRIbuildVoronoiDiagram(floats, ctrl, narrow), nullptr);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIbuildVoronoiDiagram(nullptr, ctrl, nullptr), nullptr);
  testing::internal::GetCapturedStderr();

  // A destination with the right grid but the wrong type ends the process instead of returning
  // null. The message is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT(MRIbuildVoronoiDiagram(floats, ctrl, ints), testing::ExitedWithCode(253),
              "mriBuildVoronoiDiagramFloat: incorrect input type\\(s\\)");
  Volume shorts(MRIalloc(3, 2, 2, MRI_INT16));
  EXPECT_EXIT(MRIbuildVoronoiDiagram(shorts, ctrl, floats), testing::ExitedWithCode(253),
              "mriBuildVoronoiDiagramShort: incorrect input type\\(s\\)");
  EXPECT_EXIT(MRIbuildVoronoiDiagram(floats, floats, nullptr), testing::ExitedWithCode(253),
              "mriMarkUnmarkedNeighbors: all inputs must be MRI_UCHAR or MRI_INT");
}

// ------------------------------------------------------------ soap bubble

TEST(mrinorm, SoapBubbleWithoutIterationsCopies) {
  Row row(MRI_FLOAT, 3);
  row.control(0, 5);
  MRIsetVoxVal(row.vol, 2, 0, 0, 0, 11);
  Volume copy(MRIsoapBubble(row.vol, row.ctrl, nullptr, 0, 1));
  ASSERT_NE(copy.p, nullptr);
  ASSERT_NE(copy.p, row.vol.p);
  for (int c = 0; c < 3; c++) EXPECT_EQ(MRIgetVoxVal(copy, c, 0, 0, 0), row.at(c));
}

TEST(mrinorm, SoapBubbleFloatGrowsItsRegionFromTheControls) {
  // One control voxel (10) at the start of a row. Seeding fills the two
  // voxels after it, but the first iteration covers only the control voxel,
  // so the seeded values fall back; each later iteration reaches one voxel
  // farther: (10 + 0 + 0) / 3, then (10 + 10/3 + 0) / 3 and (10/3 + 0 + 0) / 3.
  const struct {
    int niter;
    float maxChange;
    float expected[5];
    int iterations;
  } cases[] = {
      {-1, 0, {10, 10, 10, 0, 0}, 0},
      {5, 100, {10, 0, 0, 0, 0}, 1},
      {3, 0, {10, 40.0f / 9, 10.0f / 9, 0, 0}, 3},
  };
  // The -1 case shows the seeding alone, since no iteration runs. In the second case the limit of
  // 100 exceeds the first change of 10, so the loop ends after one of its five iterations.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.niter);
    Row row(MRI_FLOAT, 5);
    row.control(0, 10);
    std::string out, err;
    MRI *dst;
    {
      DiagFlags d(DIAG_VERBOSE | DIAG_DETAIL);
      // The two streams are captured separately because one iteration reports to both: stdout
      // numbers it from 0, stderr from 1.
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      dst = MRIsoapBubble(row.vol, row.ctrl, nullptr, k.niter, k.maxChange);
      err = testing::internal::GetCapturedStderr();
      out = testing::internal::GetCapturedStdout();
    }
    ASSERT_NE(dst, nullptr);
    Volume owned(dst);
    for (int c = 0; c < 5; c++) EXPECT_NEAR(MRIgetVoxVal(dst, c, 0, 0, 0), k.expected[c], 1e-5) << c;
    EXPECT_EQ(countOf(out, "iter "), k.iterations) << out;
    EXPECT_EQ(countOf(err, "soap bubble iteration "), k.iterations) << err;
    if (k.iterations) {
      EXPECT_NE(err.find("soap bubble iteration 1 of " + std::to_string(k.niter) + "\n"),
                std::string::npos);
      // The seeding change (10) counts in the first iteration.
      EXPECT_EQ(out.rfind("iter 0: max change 10.000000\n", 0), 0u) << out;
    }
    EXPECT_EQ(row.at(1), 0);  // the source is untouched
  }
}

// Frame 1 is seeded to 10, 10, 10, 0, 0. Its first iteration gives 10, 10, 20/3, 10/3, 0 and the
// second 10, 80/9, 20/3, 10/3, 10/9. In the third, column 1 becomes (10 + 80/9 + 20/3) / 3 =
// 230/27. The last column counts itself for its missing neighbour: (10/3 + 10/9 + 10/9) / 3 =
// 50/27.
TEST(mrinorm, SoapBubbleFloatRegionCarriesOverToTheNextFrame) {
  // Frame 1 starts from the region frame 0 reached (columns 0..3), so its
  // first iteration already spreads the seeded values.
  Volume src(MRIallocSequence(5, 1, 1, MRI_FLOAT, 2));
  // A single control frame serves both value frames.
  Volume ctrl(MRIalloc(5, 1, 1, MRI_UCHAR));
  MRIsetVoxVal(ctrl, 0, 0, 0, 0, 1);
  for (int f = 0; f < 2; f++) MRIsetVoxVal(src, 0, 0, 0, f, 10);
  Volume dst(MRIsoapBubble(src, ctrl, nullptr, 3, 0));
  ASSERT_NE(dst.p, nullptr);
  const float expected[2][5] = {{10, 40.0f / 9, 10.0f / 9, 0, 0},
                                {10, 230.0f / 27, 170.0f / 27, 100.0f / 27, 50.0f / 27}};
  for (int f = 0; f < 2; f++)
    for (int c = 0; c < 5; c++)
      EXPECT_NEAR(MRIgetVoxVal(dst, c, 0, 0, f), expected[f][c], 1e-5) << f << " " << c;
}

TEST(mrinorm, SoapBubbleIntegerPaths) {
  // Shorts are seeded (mean 2.5 rounds to 3) and then relaxed with rounding;
  // bytes are only relaxed: (0 + 100 + 5) / 3 = 35, then (0 + 35 + 5) / 3.
  const struct {
    int type, niter;
    float expected;
  } cases[] = {{MRI_INT16, 1, 3}, {MRI_INT16, 2, 3}, {MRI_INT16, -4, 3},
               {MRI_UCHAR, 1, 35}, {MRI_UCHAR, 2, 13}, {MRI_INT, 1, 35}};
  // For shorts the starting 100 is lost to the seeding, and relaxing gives (0 + 3 + 5) / 3 = 2.67,
  // again 3, so more iterations change nothing. MRI_INT gives 35 like bytes, which shows that it
  // is not seeded either.
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.type << " " << k.niter);
    Row row(k.type, 3);
    row.control(0, 0);
    row.control(2, 5);
    MRIsetVoxVal(row.vol, 1, 0, 0, 0, 100);
    ASSERT_EQ(MRIsoapBubble(row.vol, row.ctrl, row.vol, k.niter, 0), row.vol.p);
    EXPECT_EQ(row.at(0), 0);
    EXPECT_EQ(row.at(1), k.expected);
    EXPECT_EQ(row.at(2), 5);
  }
}

TEST(mrinorm, SoapBubbleKeepsControlsAndIgnoresThreadCount) {
  const int W = 23, H = 17, D = 11, F = 2;
  Volume src(MRIallocSequence(W, H, D, MRI_FLOAT, F));
  Volume ctrl(MRIalloc(W, H, D, MRI_UCHAR));
  // A fixed seed makes the random volume and control positions the same in each run.
  long seed = -7;
  for (int f = 0; f < F; f++)
    for (int s = 0; s < D; s++)
      for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++) MRIsetVoxVal(src, c, r, s, f, 100 * OpenRan1(&seed));
  // Positions may repeat, so there can be fewer than 40 distinct controls; marking one twice does
  // no harm.
  for (int i = 0; i < 40; i++) {
    const int c = 4 + static_cast<int>(10 * OpenRan1(&seed)),
              r = 3 + static_cast<int>(8 * OpenRan1(&seed)),
              s = 2 + static_cast<int>(5 * OpenRan1(&seed));
    MRIsetVoxVal(ctrl, c, r, s, 0, 1);
  }
  MRIsetVoxVal(ctrl, 0, 0, 0, 0, 2);  // inside the region, but not fixed
  const int saved = omp_get_max_threads();
  std::vector<float> results[2];
  const int threads[2] = {1, 8};
  for (int i = 0; i < 2; i++) {
    omp_set_num_threads(threads[i]);
    // The source and control volumes are reused for both thread counts, so the comparison holds
    // only while the call leaves them unchanged.
    Volume dst(MRIsoapBubble(src, ctrl, nullptr, 20, 0.01f));
    ASSERT_NE(dst.p, nullptr);
    for (int f = 0; f < F; f++)
      for (int s = 0; s < D; s++)
        for (int r = 0; r < H; r++)
          for (int c = 0; c < W; c++) {
            const float v = MRIgetVoxVal(dst, c, r, s, f);
            // Only mark 1 fixes a value. The corner with mark 2 is left out of this check, as it
            // may relax.
            if (MRIgetVoxVal(ctrl, c, r, s, 0) == 1) {
              ASSERT_EQ(v, MRIgetVoxVal(src, c, r, s, f));
            }
            results[i].push_back(v);
          }
  }
  omp_set_num_threads(saved);
  ASSERT_EQ(results[0].size(), results[1].size());
  // Exact equality is intended: a result that depended on how the voxels were split among threads
  // could differ in the last bits.
  for (size_t k = 0; k < results[0].size(); k++) ASSERT_EQ(results[0][k], results[1][k]) << k;
  // Something did relax.
  EXPECT_NE(results[0][(1 * H + 1) * W + 1], MRIgetVoxVal(src, 1, 1, 1, 0));
}

TEST(mrinorm, SoapBubbleRefusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Volume floats(MRIalloc(3, 2, 2, MRI_FLOAT));
  Volume ctrl(MRIalloc(3, 2, 2, MRI_UCHAR));
  Volume small(MRIalloc(3, 2, 1, MRI_UCHAR));
  Gerror = ERROR_OK;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIsoapBubble(floats, small, nullptr, 3, 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MRIsoapBubble: control or destination grid differs from the source"),
            std::string::npos);
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIsoapBubble(floats, nullptr, nullptr, 3, 1), nullptr);
  // Here the destination's grid fits and only its type differs from the source. Unlike in the
  // Voronoi function, this returns null and does not exit.
  Volume shorts(MRIalloc(3, 2, 2, MRI_INT16));
  EXPECT_EQ(MRIsoapBubble(floats, ctrl, shorts, 3, 1), nullptr);
  testing::internal::GetCapturedStderr();
  // Integer control volumes work for the Voronoi fill, but the float soap bubble accepts only
  // bytes and exits.
  Volume intCtrl(MRIalloc(3, 2, 2, MRI_INT));
  EXPECT_EXIT(MRIsoapBubble(floats, intCtrl, nullptr, 3, 1), testing::ExitedWithCode(253),
              "mriSoapBubbleFloat: ctrl must be UCHAR");
}

TEST(mrinorm, DumpFilesGoToTheWorkingDirectory) {
  kqtest::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The dump names are relative, so the test moves into a temporary directory to keep the files
  // out of the place it was started from.
  ASSERT_EQ(chdir(dir.dir().c_str()), 0);
  Row row(MRI_FLOAT, 3);
  row.control(0, 4);
  {
    DiagFlags d(DIAG_VERBOSE | DIAG_DUMPFILES);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(MRIbuildVoronoiDiagram(row.vol, row.ctrl, row.vol), nullptr);
    EXPECT_NE(MRIsoapBubble(row.vol, row.ctrl, row.vol, 2, 0), nullptr);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }
  // Both checks must run before changing back, because the relative names would otherwise point at
  // the old directory. The expectations wait until the working directory is restored for the tests
  // that follow.
  const bool ctrlWritten = access("ctrl.qvx", F_OK) == 0, soapWritten = access("soap.qvx", F_OK) == 0;
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(ctrlWritten);
  EXPECT_TRUE(soapWritten);
}
