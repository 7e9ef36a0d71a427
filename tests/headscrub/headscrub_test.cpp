// headscrub run as a program on a synthetic head: the defacing run and its
// outputs, the apply, check and ripple modes, option checks and statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "child_process.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "output_checks.h"
#include "talairachex.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

const std::string kHeadscrub = std::string(KQ_TEST_BIN_DIR) + "/headscrub";
constexpr int kSize = 40;

class Headscrub : public ::testing::Test {
 protected:
  void SetUp() override {
    MRI *vol = MRIallocSequence(kSize, kSize, kSize, MRI_FLOAT, 1);
    MRI *hm = MRIallocSequence(kSize, kSize, kSize, MRI_UCHAR, 1);
    MATRIX *v2r = MRIxfmCRS2XYZvwreg(hm);
    for (int c = 0; c < kSize; c++)
      for (int r = 0; r < kSize; r++)
        for (int s = 0; s < kSize; s++) {
          double p[3];
          for (int k = 0; k < 3; k++)
            p[k] = v2r->rptr[k + 1][1] * c + v2r->rptr[k + 1][2] * r + v2r->rptr[k + 1][3] * s + v2r->rptr[k + 1][4];
          const bool inside = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) < 12;
          MRIsetVoxVal(hm, c, r, s, 0, inside);
          MRIsetVoxVal(vol, c, r, s, 0, inside ? 100 : 7 + (c + r + s) % 3);
        }
    MatrixFree(&v2r);
    ASSERT_EQ(MRIwrite(vol, input.c_str()), 0);
    ASSERT_EQ(MRIwrite(hm, headmask.c_str()), 0);
    MRI *small = MRIallocSequence(kSize - 1, kSize, kSize, MRI_UCHAR, 1);
    ASSERT_EQ(MRIwrite(small, smallmask.c_str()), 0);
    MRIfree(&small);
    MRIfree(&vol);
    MRIfree(&hm);
    MRIS *s = meshes::surface(meshes::icosphere(3, 15));
    ASSERT_EQ(MRISwrite(s, tempsurf.c_str()), 0);
    std::string face, nose;
    int nface = 0, nnose = 0;
    for (int v = 0; v < s->nvertices; v++) {
      const VERTEX &x = s->vertices[v];
      const std::string line = std::to_string(v) + " " + std::to_string(x.x) + " " + std::to_string(x.y) + " " +
                               std::to_string(x.z) + " 0\n";
      if (x.y > 10) face += line, nface++;
      if (x.y > 13) nose += line, nnose++;
    }
    dir.write("face.label", "#!ascii label vox2ras=TkReg\n" + std::to_string(nface) + "\n" + face);
    dir.write("nose.label", "#!ascii label vox2ras=TkReg\n" + std::to_string(nnose) + "\n" + nose);
    meshes::discard(s);
  }
  kqtest::ChildResult run(const std::vector<std::string> &args) {
    return kqtest::runProgram(kHeadscrub, args, {{"OMP_NUM_THREADS", nullptr}});
  }
  std::vector<std::string> base() {
    return {"--i", input, "--hm", headmask, "--ts", tempsurf, "--l", dir.file("face.label"), "--o", output};
  }
  TempDir dir;
  std::string input = dir.file("in.qvz"), headmask = dir.file("hm.qvz"), smallmask = dir.file("small.qvz");
  std::string tempsurf = dir.file("lh.tmpl"), output = dir.file("out.qvz");
};

int maxCode(const std::string &path, int *count4) {
  MRI *m = MRIread(path.c_str());
  if (!m) return -1;
  int best = 0;
  *count4 = 0;
  for (int c = 0; c < m->width; c++)
    for (int r = 0; r < m->height; r++)
      for (int s = 0; s < m->depth; s++) {
        const int v = static_cast<int>(MRIgetVoxVal(m, c, r, s, 0));
        best = std::max(best, v);
        *count4 += v == 4;
      }
  MRIfree(&m);
  return best;
}

}  // namespace

TEST_F(Headscrub, DefacesWritesReportsAndMarks) {
  std::vector<std::string> args = base();
  args.insert(args.end(), {"--L", dir.file("nose.label"), "5", "30", "--m", dir.file("mask.qvz"), "--distbounds",
                           dir.file("bounds.txt"), "--distdat", dir.file("dd"), "--stats", dir.file("stats.txt"),
                           "--min", dir.file("lh.min"), "--max", dir.file("lh.max"), "--distoverlay",
                           dir.file("ov.qvz")});
  const auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Label 0 " + dir.file("face.label") + " 2 20\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Label 1 " + dir.file("nose.label") + " 5 30\n"), std::string::npos);
  EXPECT_NE(r.out.find("Embedding code "), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 15), "headscrub done\n");

  int n4 = 0;
  EXPECT_EQ(maxCode(dir.file("mask.qvz"), &n4), 4);
  EXPECT_GT(n4, 0);
  const std::string bounds = kqtest::readText(dir.file("bounds.txt"));
  EXPECT_EQ(std::count(bounds.begin(), bounds.end(), '\n'), 2);
  EXPECT_EQ(bounds.rfind(" 1 ", 0), 0u);
  EXPECT_NE(kqtest::readText(dir.file("dd.label02.dat")).find("   0 "), std::string::npos);
  const std::string stats = kqtest::readText(dir.file("stats.txt"));
  EXPECT_NE(stats.find("nxmask     -1\nDistIn.1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("DistIn.2 5\n"), std::string::npos) << stats;
  EXPECT_NE(MRISread(dir.file("lh.min").c_str()), nullptr);
  MRI *ov = MRIread(dir.file("ov.qvz").c_str());
  ASSERT_NE(ov, nullptr);
  EXPECT_EQ(ov->nframes, 2);
  MRIfree(&ov);

  // Marker present in the output only; the same run gives the same bytes.
  auto check = run({"--check-code", output, dir.file("found.txt")});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "1\n");
  EXPECT_EQ(kqtest::readText(dir.file("found.txt")), "1\n");
  check = run({"--check-code", input});
  EXPECT_EQ(check.out, "0\n");
  const auto first = kqtest::readBytes(output);
  ASSERT_EQ(run(args).status, 0);
  EXPECT_EQ(kqtest::readBytes(output), first);
}

TEST_F(Headscrub, ApplyModeUsesAnExistingMask) {
  std::vector<std::string> args = {"--dist-in-max", "40"};
  const std::vector<std::string> rest = base();
  args.insert(args.end(), rest.begin(), rest.end());
  args.insert(args.end(), {"--m", dir.file("mask.qvz"), "--dist-in-max", "50"});
  const auto seg = run(args);
  ASSERT_EQ(seg.status, 0);
  // The default limit applies to the labels given after it.
  EXPECT_NE(seg.out.find("Label 0 " + dir.file("face.label") + " 2 40\n"), std::string::npos) << seg.out;
  const auto r = run({"--apply", input, dir.file("mask.qvz"), "regheader", dir.file("applied.qvz")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(run({"--check-code", dir.file("applied.qvz")}).out, "1\n");
  // A mask that cannot be read ends the run with status 1.
  EXPECT_EQ(run({"--apply", input, dir.file("nothere.qvz"), "regheader", dir.file("x.qvz")}).status, 1);
}

TEST_F(Headscrub, RippleModeWithZeroAmplitudeKeepsTheSurface) {
  const auto r = run({"--apply-ripple", tempsurf, "1", "0", "20", dir.file("face.label"), dir.file("lh.rip")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  MRIS *a = MRISread(tempsurf.c_str());
  MRIS *b = MRISread(dir.file("lh.rip").c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->nvertices, b->nvertices);
  for (int v = 0; v < a->nvertices; v++) EXPECT_NEAR(a->vertices[v].x, b->vertices[v].x, 1e-3);
}

TEST_F(Headscrub, OptionChecksAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "USAGE: ", ""},
      {{"--i", input}, 1, "ERROR: need output --o\n", ""},
      {{"--i", input, "--o", output}, 1, "ERROR: need headmask --hm\n", ""},
      {{"--i", "a", "--o", "b", "--HM", "c", "--ts", "d"}, 1, "ERROR: need at least one template label --l\n", ""},
      {{"--i", "a", "--o", "b", "--hm", "c", "--l", "d"}, 1, "ERROR: need template surface --tl\n", ""},
      {{"--i", "a", "--o", "b", "--hm", "c", "--l", "d", "--ts", "e", "--checkopts"}, 0, "", ""},
      {{"--fill-const", "1"}, 255, "", "ERROR: --fill-const flag needs 2 arguments\n"},
      {{"--i"}, 255, "", "ERROR: --i flag needs 1 argument\n"},
      {{"-x"}, 255, "", "ERROR: Option -x unknown\n       Did you really mean --x ?\n"},
      {{"--gdiag", "1"}, 255, "", "ERROR: Option --gdiag unknown\n"},
      {{"--HELP"}, 1, "USAGE: ", ""},
      {{"--Version"}, 1, "", ""},
      {{"--version"}, 0, "", ""},
  };
  std::vector<std::string> many;
  for (int i = 0; i <= 200; i++) many.insert(many.end(), {"--l", "x.label"});
  const auto tooMany = run(many);
  EXPECT_EQ(tooMany.status, 255);
  EXPECT_EQ(tooMany.err, "ERROR: too many labels, at most 200\n");
  EXPECT_EQ(run({"--debug", "--i", "a", "--checkopts"}).out, "3 --i\n1 --checkopts\nERROR: need output --o\n");
  for (const Case &c : cases) {
    std::string trace;
    for (const auto &a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const auto r = run(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(Headscrub, BadInputsExitWithStatusOne) {
  std::vector<std::string> args = base();
  args[3] = smallmask;
  auto r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: dimension mismatch with headmask\n");
  args = base();
  args.insert(args.end(), {"--xmask", smallmask});
  r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: dimension mismatch with xmask\n");
  args = base();
  args[7] = dir.file("missing.label");
  EXPECT_EQ(run(args).status, 1);
  // A label naming a vertex the surface lacks is refused, not followed.
  dir.write("bad.label", "#!ascii label vox2ras=TkReg\n1\n999999 0 0 0 0\n");
  args[7] = dir.file("bad.label");
  r = run(args);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  // An empty registration says why it cannot be read, with no system error
  // text where there was no system error ("Success", or one left over).
  const std::pair<std::string, std::string> regs[] = {
      {"empty.dat", "regio_read_register(): " + dir.file("empty.dat") + " is empty\n"},
      {"empty.lta", "ltaReadFile(" + dir.file("empty.lta") + "): can't read data"}};
  for (const auto &reg : regs) {
    SCOPED_TRACE(reg.first);
    args = base();
    args.insert(args.end(), {"--reg", dir.write(reg.first, "")});
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(reg.second), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
    EXPECT_EQ(access(output.c_str(), F_OK), -1);
  }
}

TEST_F(Headscrub, NiftiOutputPassesNiftiTool) {
  const std::string tool = "/usr/bin/nifti_tool";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "nifti_tool not installed";
  std::vector<std::string> args = base();
  args.back() = dir.file("out.nii");
  ASSERT_EQ(run(args).status, 0);
  const auto r = kqtest::runProgram(tool, {"-check_hdr", "-check_nim", "-infiles", dir.file("out.nii")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("INVALID"), std::string::npos) << r.out;
  EXPECT_EQ(run({"--check-code", dir.file("out.nii")}).out, "1\n");
}

// Numeric option values are read whole: text, trailing characters, an empty
// value, nan or inf is an option error (status 255), like an unknown option.
TEST_F(Headscrub, BadOptionValuesAreOptionErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--fill-const", "1", "x"}, "ERROR: --fill-const flag value 'x' is not a number\n"},
      {{"--dist-in-frac", "nan"}, "ERROR: --dist-in-frac flag value 'nan' is not a number\n"},
      {{"--DIST-OUT-MAX", "inf"}, "ERROR: --DIST-OUT-MAX flag value 'inf' is not a number\n"},
      {{"--dist-in-min", ""}, "ERROR: --dist-in-min flag value '' is not a number\n"},
      {{"--w", "wm.label", "12abc"}, "ERROR: --w flag value '12abc' is not a number\n"},
      {{"--l", "nose.label", "3", "3.5x"}, "ERROR: --l flag value '3.5x' is not a number\n"},
      {{"--ripple", "1", "-inf"}, "ERROR: --ripple flag value '-inf' is not a number\n"},
      {{"--ripple-center", "0", "0", "1e"}, "ERROR: --ripple-center flag value '1e' is not a number\n"},
      {{"--apply-ripple", "s", "1.5", "0", "20", "l", "o"}, "ERROR: --apply-ripple flag value '1.5' is not a whole number\n"},
      {{"--apply-ripple", "s", "1", "x", "20", "l", "o"}, "ERROR: --apply-ripple flag value 'x' is not a number\n"},
      // Values out of their range.
      {{"--dist-in-frac", "-1"}, "ERROR: --dist-in-frac flag value -1 is out of range (0 to 1)\n"},
      {{"--dist-in-frac", "2"}, "ERROR: --dist-in-frac flag value 2 is out of range (0 to 1)\n"},
      {{"--dist-out-frac", "-5"}, "ERROR: --dist-out-frac flag value -5 is out of range (0 to 1)\n"},
      {{"--dist-in-max", "-5"}, "ERROR: --dist-in-max flag value -5 is out of range (at least 0)\n"},
      {{"--dist-in-min", "-0.5"}, "ERROR: --dist-in-min flag value -0.5 is out of range (at least 0)\n"},
      {{"--dist-out-max", "-1"}, "ERROR: --dist-out-max flag value -1 is out of range (at least 0)\n"},
      {{"--dist-out-min", "-2"}, "ERROR: --dist-out-min flag value -2 is out of range (at least 0)\n"},
      {{"--l", "face.label", "-3"}, "ERROR: --l flag value -3 is out of range (at least 0)\n"},
      {{"--l", "face.label", "50", "2"}, "ERROR: label face.label inner distance: the minimum 50 is above the march limit 2\n"},
      {{"--dist-in-min", "25", "--l", "face.label"},
       "ERROR: label face.label inner distance: the minimum 25 is above the march limit 20\n"},
      {{"--dist-out-min", "8", "--dist-out-max", "5"}, "ERROR: outer distance: the minimum 8 is above the march limit 5\n"},
      {{"--ripple", "1", "0"}, "ERROR: --ripple flag value 0 is out of range (above 0)\n"},
      {{"--ripple", "1", "-20"}, "ERROR: --ripple flag value -20 is out of range (above 0)\n"},
      {{"--ripple", "1e30", "20"}, "ERROR: --ripple flag value 1e30 is out of range (-1000 to 1000)\n"},
      {{"--w", "wm.label", "1e30"}, "ERROR: --w flag value 1e30 is out of range (-1000 to 1000)\n"},
      {{"--w", "wm.label", "-1001"}, "ERROR: --w flag value -1001 is out of range (-1000 to 1000)\n"},
      {{"--apply-ripple", "s", "1", "1", "0", "l", "o"}, "ERROR: --apply-ripple flag value 0 is out of range (above 0)\n"},
      {{"--apply-ripple", "s", "1", "1e30", "20", "l", "o"},
       "ERROR: --apply-ripple flag value 1e30 is out of range (-1000 to 1000)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--i", "a", "--o", "b", "--hm", "c", "--l", "d", "--ts", "e", "--checkopts"});
    const auto r = run(args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
  }
  // The ends of the ranges are fine; a march limit of 0 turns the march off
  // and leaves its minimum alone.
  const auto fine = run({"--dist-in-frac", "0", "--dist-out-frac", "1", "--dist-in-max", "0", "--l", "a", "5", "0",
                         "--w", "wm", "-1000", "--ripple", "1000", "1e-3", "--dist-out-max", "0", "--i", "a", "--o",
                         "b", "--hm", "c", "--ts", "e", "--checkopts"});
  EXPECT_EQ(fine.status, 0) << fine.err;
}

// A volume carrying the marker is taken for defaced. A run that would mark
// an untouched or partly touched face fails with a message and writes no
// output at all: a ripple period of 0 (refused as an option), a template
// at non-finite places (as read, or moved there by the ripple), a face mask
// without a face voxel (here every voxel excluded), a band whose fill would
// come from an empty class, and an apply mode mask without a face voxel.
TEST_F(Headscrub, RunsThatWouldNotDefaceWriteNoMarkedVolume) {
  MRI *all = MRIallocSequence(kSize, kSize, kSize, MRI_UCHAR, 1);
  MRIsetAllVoxels(all, 1);
  ASSERT_EQ(MRIwrite(all, dir.file("all.qvz").c_str()), 0);
  MRIsetAllVoxels(all, 0);
  ASSERT_EQ(MRIwrite(all, dir.file("none.qvz").c_str()), 0);
  MRIfree(&all);
  // A template with a vertex that is not a number.
  MRIS *bad = MRISread(tempsurf.c_str());
  ASSERT_NE(bad, nullptr);
  bad->vertices[bad->nvertices - 1].z = NAN;
  ASSERT_EQ(MRISwrite(bad, dir.file("lh.nan").c_str()), 0);
  meshes::discard(bad);

  const struct {
    const char *what;
    std::vector<std::string> more;
    int status;
    std::string message;
  } cases[] = {
      {"ripple period 0", {"--ripple", "1", "0"}, 255, "ERROR: --ripple flag value 0 is out of range (above 0)\n"},
      {"ripple overflowing its sine", {"--ripple", "1", "1e-308"}, 1,
       "ERROR: the template surface holds non-finite vertices after the ripple\n"},
      {"template not a number", {"--ts", dir.file("lh.nan"), "--w", dir.file("nose.label"), "1"}, 1,
       "ERROR: the template surface holds non-finite vertices\n"},
      {"every voxel excluded", {"--xmask", dir.file("all.qvz")}, 1,
       "ERROR: the face mask is empty: nothing would be defaced, so no volume is written\n"},
      // A head mask over every voxel leaves the outer band no voxel outside
      // the head to take its noise from (it was NaN).
      {"head mask everywhere", {"--hm", dir.file("all.qvz")}, 1,
       "the outer band has no voxel of face class 2 to take its noise from; nothing is defaced"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = base();
    args.insert(args.end(), c.more.begin(), c.more.end());
    args.insert(args.end(), {"--m", dir.file("mask.qvz"), "--stats", dir.file("stats.txt")});
    const auto r = run(args);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("Embedding code"), std::string::npos);
    EXPECT_EQ(access(output.c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("mask.qvz").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("stats.txt").c_str(), F_OK), -1);
  }
  // The example head with its face label moved a metre along the normals:
  // the outer band finds no voxel outside the head either.
  const std::string ex = dir.file("examples");
  ASSERT_EQ(mkdir(ex.c_str(), 0755), 0);
  ASSERT_EQ(kqtest::runProgram(std::string(KQ_TEST_BIN_DIR) + "/kqphantom", {"--examples", ex}).status, 0);
  const auto far = run({"--i", ex + "/head.qvz", "--hm", ex + "/headmask.qvz", "--ts", ex + "/lh.white", "--l",
                        ex + "/face.label", "--w", ex + "/face.label", "1000", "--o", output});
  EXPECT_EQ(far.status, 1);
  EXPECT_NE(far.err.find("the outer band has no voxel of face class 2"), std::string::npos) << far.out << far.err;
  EXPECT_EQ(access(output.c_str(), F_OK), -1);
  const auto apply = run({"--apply", input, dir.file("none.qvz"), "regheader", output});
  EXPECT_EQ(apply.status, 1);
  EXPECT_NE(apply.err.find("ERROR: the face mask is empty"), std::string::npos) << apply.err;
  EXPECT_EQ(access(output.c_str(), F_OK), -1);
  // The ripple mode writes no surface with non-finite vertices either.
  const auto ripple = run({"--apply-ripple", tempsurf, "1", "1", "1e-308", dir.file("face.label"), dir.file("lh.rip")});
  EXPECT_EQ(ripple.status, 1);
  EXPECT_NE(ripple.err.find("non-finite vertices after the ripple"), std::string::npos) << ripple.err;
  EXPECT_EQ(access(dir.file("lh.rip").c_str(), F_OK), -1);
}

// Report files and the check-code output that cannot be written end the run
// with status 1 and a message, on the full-disk device and in a missing
// folder; an empty label and a folder given as a label are named.
TEST_F(Headscrub, UnwritableReportsAndUnreadableLabelsFail) {
  std::vector<std::pair<std::vector<std::string>, std::string>> cases;
  const std::string none = dir.file("none/x.txt");
  for (const char *report : {"--stats", "--distbounds", "--distdat"}) {
    std::vector<std::string> args = base();
    args.insert(args.end(), {report, none});
    const std::string written = std::string(report) == "--distdat" ? none + ".label01.dat" : none;
    cases.push_back({args, "ERROR: opening " + written + "\n"});
  }
  cases.push_back({{"--check-code", input, none}, "ERROR: opening " + none + "\n"});
  if (access("/dev/full", W_OK) == 0) {
    ASSERT_EQ(symlink("/dev/full", dir.file("dd.label01.dat").c_str()), 0);
    for (const char *report : {"--stats", "--distbounds"}) {
      std::vector<std::string> args = base();
      args.insert(args.end(), {report, "/dev/full"});
      cases.push_back({args, "ERROR: writing /dev/full\n"});
    }
    std::vector<std::string> args = base();
    args.insert(args.end(), {"--distdat", dir.file("dd")});
    cases.push_back({args, "ERROR: writing " + dir.file("dd.label01.dat") + "\n"});
    cases.push_back({{"--check-code", input, "/dev/full"}, "ERROR: writing /dev/full\n"});
  }
  const std::string empty = dir.write("empty.label", ""), folder = dir.file("folder.label");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  for (const std::string &label : {empty, folder}) {
    std::vector<std::string> args = base();
    args[7] = label;
    cases.push_back({args, label});
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.second);
    const auto r = run(c.first);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.second), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("headscrub done"), std::string::npos);
  }
}

// A run whose writes fail part way (files limited to 1000 bytes, as on a
// full disk) leaves every output of an earlier run byte for byte, with no
// temporary file beside them: first the per-label tables, then the
// defaced volume.
TEST_F(Headscrub, FailedRunLeavesTheEarlierOutputs) {
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::vector<std::string> all = base();
  all.back() = out + "/defaced.qvz";
  all.insert(all.end(), {"--m", out + "/mask.qvz", "--distbounds", out + "/bounds.txt", "--distdat", out + "/dd",
                         "--stats", out + "/stats.txt", "--min", out + "/lh.min", "--distoverlay", out + "/ov.qvz"});
  ASSERT_EQ(run(all).status, 0);
  ASSERT_EQ(run({"--check-code", out + "/defaced.qvz", out + "/found.txt"}).status, 0);
  const auto before = kqtest::folderContents(out);
  std::vector<std::string> volumeOnly = base();
  volumeOnly.back() = out + "/defaced.qvz";
  for (const auto &args : {all, volumeOnly}) {
    // Another generator seed would change every voxel of the noise fill;
    // a moved label changes the tables.
    std::vector<std::string> changed = args;
    changed.insert(changed.end(), {"--dist-out-frac", "0.7"});
    const auto r = kqtest::runProgramWithFileSizeLimit(kHeadscrub, changed, 1000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("writ"), std::string::npos) << r.out << r.err;
    kqtest::expectFolderUnchanged(before, out);
  }
}

// An output that is one of the inputs (by name or through a link) is refused
// before anything is read, in every mode, and the input stays byte for
// byte; so is a surface output named as a volume.
TEST_F(Headscrub, OutputsOverInputsAndVolumeNamedSurfacesAreRefused) {
  ASSERT_EQ(link(input.c_str(), dir.file("hard.qvz").c_str()), 0);
  ASSERT_EQ(symlink(headmask.c_str(), dir.file("soft.qvz").c_str()), 0);
  const std::string label = dir.file("face.label"), stem = dir.file("face");
  auto with = [this](std::vector<std::string> more) {
    std::vector<std::string> args = base();
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  std::vector<std::string> overInput = base();
  overInput.back() = dir.file("hard.qvz");
  std::vector<std::string> labelStem = base();
  labelStem[7] = stem;  // read as face.label
  labelStem.insert(labelStem.end(), {"--stats", label});
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {overInput, "ERROR: --o " + dir.file("hard.qvz") + " is the input " + input + ", which it would overwrite\n"},
      {with({"--m", dir.file("soft.qvz")}), "ERROR: --m " + dir.file("soft.qvz") + " is the input " + headmask},
      {with({"--ots", tempsurf}), "ERROR: --ots " + tempsurf + " is the input " + tempsurf},
      {labelStem, "ERROR: --stats " + label + " is the input " + label},
      {with({"--min", dir.file("lh.min.nii")}),
       "ERROR: --min " + dir.file("lh.min.nii") + " is the name of a volume file"},
      {{"--apply", input, headmask, "regheader", dir.file("hard.qvz")}, "ERROR: --apply " + dir.file("hard.qvz")},
      {{"--apply-ripple", tempsurf, "1", "0", "20", stem, label}, "ERROR: --apply-ripple " + label + " is the input"},
      {{"--apply-ripple", tempsurf, "1", "0", "20", label, dir.file("lh.rip.qvz")}, "is the name of a volume file"},
      {{"--check-code", input, dir.file("hard.qvz")}, "ERROR: --check-code " + dir.file("hard.qvz")},
  };
  const auto inputs = kqtest::folderContents(dir.dir());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Label 0"), std::string::npos) << "refused after the work began";
    kqtest::expectFolderUnchanged(inputs, dir.dir());
  }
  // The tables named after a label's stem are no label.
  const auto r = run(with({"--distdat", stem}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(kqtest::readText(stem + ".label01.dat").size() > 0);
}

// An output given as another spelling of an input's files (the other file
// of its header and image pair, the slice folder of a file in it) is
// refused before anything is read, the input left byte for byte.
TEST_F(Headscrub, OutputsOverAnotherFileOfAnInputAreRefused) {
  MRI *in = MRIread(input.c_str());
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(MRIwrite(in, (dir.file("hp.hdr") + "@nifti1").c_str()), 0);
  ASSERT_EQ(MRIwrite(in, (dir.file("cor") + "@cor").c_str()), 0);
  MRIfree(&in);
  ASSERT_EQ(symlink(dir.file("cor").c_str(), dir.file("corlink").c_str()), 0);
  auto from = [this](const std::string &in, const std::string &out, std::vector<std::string> more = {}) {
    std::vector<std::string> args = base();
    args[1] = in;
    args.back() = out;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string hdr = dir.file("hp.hdr"), img = dir.file("hp.img"), info = dir.file("cor/COR-.info");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {from(img, hdr), "ERROR: --o " + hdr + " is the input " + img + ", which it would overwrite\n"},
      {from(hdr, img), "ERROR: --o " + img + " is the input " + hdr},
      {from(img, dir.dir() + "/cor/../hp.hdr"), "ERROR: --o " + dir.dir() + "/cor/../hp.hdr is the input " + img},
      {from(info, dir.file("cor")), "ERROR: --o " + dir.file("cor") + " is the input " + info},
      {from(dir.file("cor"), dir.file("corlink/")), "ERROR: --o " + dir.file("corlink/") + " is the input "},
      {from(input, output, {"--m", dir.file("corlink/COR-007"), "--hm", dir.file("cor")}),
       "ERROR: --m " + dir.file("corlink/COR-007") + " is the input " + dir.file("cor")},
  };
  const auto before = kqtest::folderContents(dir.dir());
  const auto slices = kqtest::folderContents(dir.file("cor"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    kqtest::expectRefusedBeforeWork(run(c.args), c.message, "Label 0", {{before, dir.dir()}, {slices, dir.file("cor")}});
  }
}

// Two outputs of one run that would write one file (by name, another
// spelling or a link, also to a file not written yet) are refused before
// anything is read: the inputs here do not even exist, and nothing is
// written.
TEST_F(Headscrub, TwoOutputsOfOneFileAreRefusedBeforeAnyWork) {
  const std::string later = dir.file("later.qvz"), surf = dir.file("lh.out");
  ASSERT_EQ(symlink(later.c_str(), dir.file("ahead").c_str()), 0);
  auto with = [this](const std::string &out, std::vector<std::string> more) {
    std::vector<std::string> args = {"--i", dir.file("missing.qvz"), "--hm", dir.file("nohm.qvz"), "--ts",
                                     dir.file("lh.none"), "--l", dir.file("none.label"), "--o", out};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {with(later, {"--m", later}), "ERROR: --o " + later + " and --m " + later + " would write the same file\n"},
      {with(later, {"--m", dir.file("ahead")}), "ERROR: --o " + later + " and --m " + dir.file("ahead")},
      {with(later, {"--distoverlay", dir.dir() + "/./later.qvz"}), "ERROR: --o " + later + " and --distoverlay "},
      {with(later, {"--min", surf, "--max", surf}), "ERROR: --min " + surf + " and --max " + surf},
      {with(later, {"--max", surf, "--ots", surf}), "ERROR: --max " + surf + " and --ots " + surf},
      {with(later, {"--stats", surf, "--distbounds", surf}), "ERROR: --distbounds " + surf + " and --stats " + surf},
      {with(dir.file("p.img"), {"--m", dir.file("p.hdr") + "@nifti1"}), "ERROR: --o " + dir.file("p.img") + " and --m "},
  };
  const auto before = kqtest::folderContents(dir.dir());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    kqtest::expectRefusedBeforeWork(run(c.args), c.message, "Label 0", {{before, dir.dir()}});
  }
  struct stat st;
  EXPECT_NE(stat(later.c_str(), &st), 0);
}

// Folders and files whose names hold '@' or '#' are read and written.
TEST_F(Headscrub, ReadsAndWritesThroughNamesHoldingMarks) {
  ASSERT_EQ(mkdir(dir.file("user@site").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("d#1").c_str(), 0755), 0);
  const std::string in = dir.file("user@site/sub@01.qvz"), out = dir.file("d#1/run#2.qvz");
  ASSERT_EQ(rename(input.c_str(), in.c_str()), 0);
  std::vector<std::string> args = base();
  args[1] = in;
  args.back() = out;
  const auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto check = run({"--check-code", out});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "1\n");
}

// The defaced volume into a pipe through /dev/stdout with a format keyword:
// the run completes and the pipe carries the volume alone, byte for byte as
// a file gets it, the run's messages going to standard error; without a
// keyword the run ends with the write's error instead of waiting for ever.
TEST_F(Headscrub, WritesIntoAPipeThroughDevStdout) {
  std::vector<std::string> args = base();
  args.back() = dir.file("defaced.nii");
  ASSERT_EQ(run(args).status, 0);
  const kqtest::Bytes file = kqtest::readBytes(args.back());
  args.back() = "/dev/stdout@nii";
  const auto r = run(args);
  ASSERT_FALSE(r.stillRunning);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == std::string(file.begin(), file.end())) << r.out.substr(0, 200);
  EXPECT_NE(r.err.find("Embedding code "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 15), "headscrub done\n");
  args.back() = "/dev/stdout";
  const auto nameless = run(args);
  ASSERT_FALSE(nameless.stillRunning);
  EXPECT_EQ(nameless.status, 1);
  EXPECT_NE(nameless.err.find("unknown file type for file (/dev/stdout)"), std::string::npos) << nameless.err;
}

// A defacing run whose volume goes into a pipe read by nibabel, as in
// "headscrub ... --o /dev/stdout@nii | python3 ...": nibabel takes the
// stream for the NIfTI image a file gets.
TEST_F(Headscrub, VolumeIntoAPipeReadByNibabel) {
  if (kqtest::runProgram("/usr/bin/python3", {"-c", "import nibabel"}).status != 0)
    GTEST_SKIP() << "nibabel missing";
  const char *report = "import sys, numpy as np, nibabel as nib\n"
                       "data = open(sys.argv[1], 'rb').read() if len(sys.argv) > 1 else sys.stdin.buffer.read()\n"
                       "img = nib.Nifti1Image.from_bytes(data)\n"
                       "a = np.asanyarray(img.dataobj)\n"
                       "print(img.shape, a.dtype, float(a.sum()), float(a.max()))\n";
  std::vector<std::string> args = base();
  args.back() = dir.file("defaced.nii");
  ASSERT_EQ(run(args).status, 0);
  const auto fromFile = kqtest::runProgram("/usr/bin/python3", {"-c", report, args.back()});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out.rfind("(40, 40, 40) float32 ", 0), 0u) << fromFile.out;
  // nibabel reads the pipe, its report into a file; started first.
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const std::string reportFile = dir.file("report.txt");
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int out = open(reportFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(pipeFds[0], 0);
    dup2(out, 1);
    dup2(out, 2);
    execl("/usr/bin/python3", "python3", "-c", report, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipeFds[0]);
  args.back() = "/dev/stdout@nii";
  kqtest::ProgramStart how;
  how.env = {{"OMP_NUM_THREADS", nullptr}};
  how.stdoutFd = pipeFds[1];
  const auto r = kqtest::runProgramWith(kHeadscrub, args, how);
  close(pipeFds[1]);
  int st = 0;
  ASSERT_EQ(waitpid(reader, &st, 0), reader);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kqtest::readText(reportFile);
  EXPECT_EQ(kqtest::readText(reportFile), fromFile.out);
}
