// surfplace run as a program on the synthetic head: placement accuracy,
// thread-count independence of its files, its options, checks, messages,
// statuses and dumps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "output_checks.h"
#include "test_files.h"
#include "version.h"

namespace {

const std::string kSurfplace = std::string(KQ_TEST_BIN_DIR) + "/surfplace";
const std::string kPhantom = std::string(KQ_TEST_BIN_DIR) + "/kqphantom";

void writeFile(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A placement statistics file of forty "name value" lines, every value 1
// except those given by line number.
void writeStats(const std::string &path, const std::map<int, const char *> &values) {
  std::string text;
  for (int i = 1; i <= 40; i++) text += "name" + std::to_string(i) + " " + (values.count(i) ? values.at(i) : "1") + "\n";
  writeFile(path, text);
}

const std::map<std::string, const char *> kFixedStamp = {
    {"KORTIQ_REPLACEMENT_FOR_CREATION_TIME_STRING", "Sat Dec 19 00:00:00 2026"},
    {"USER", "tester"},
    {"OMP_NUM_THREADS", nullptr}};

// The head (64^3, border at 20 mm) with one sphere inside (17 mm) and one
// outside (22 mm) the border, made once for the suite.
class Surfplace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kqtest::TempDir("surfplace_test");
    for (const auto &[name, radius] : {std::pair<const char *, const char *>{"in.white", "17"}, {"out.white", "22"}}) {
      const auto r = kqtest::runProgram(kPhantom, {dir_->file("head.qvz"), dir_->file(name), "64", "20", radius, "3"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string &name) { return dir_->file(name); }
  static kqtest::ChildResult run(std::vector<std::string> args,
                                 const std::map<std::string, const char *> &env = kFixedStamp) {
    return kqtest::runProgram(kSurfplace, args, env);
  }
  // A run on the inside sphere with the demo's thresholds and more options.
  static kqtest::ChildResult place(const std::string &out, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--v", file("head.qvz"), "--i", file("in.white"), "--o", out, "--thresh",
                                     "100", "50"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
  static kqtest::TempDir *dir_;
};
kqtest::TempDir *Surfplace::dir_ = nullptr;

// RMS distance of the surface's vertices from the sphere of radius 20.
double rmsFromBorder(const std::string &path, int *n) {
  MRIS *mris = MRISread(path.c_str());
  if (!mris) return -1;
  double sum2 = 0;
  for (int vno = 0; vno < mris->nvertices; vno++) {
    const vertex_type_ &v = mris->vertices[vno];
    const double r = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z) - 20;
    sum2 += r * r;
  }
  *n = mris->nvertices;
  return std::sqrt(sum2 / mris->nvertices);
}

}  // namespace

TEST_F(Surfplace, PlacesTheSurfaceOnTheBorderFromInsideAndOutside) {
  for (const char *start : {"in.white", "out.white"}) {
    SCOPED_TRACE(start);
    const std::string out = file(std::string(start) + ".placed");
    const auto r = run({"--v", file("head.qvz"), "--i", file(start), "--o", out, "--thresh", "100", "50", "--cubic"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("surfplace done\n"), std::string::npos);
    int n = 0;
    EXPECT_LT(rmsFromBorder(out, &n), 0.1);
    EXPECT_EQ(n, 642);
  }
}

// The demo's head (128^3, border at 40 mm) and sphere (40962 vertices at
// 35 mm): trilinear samples across the border give some vertices a
// flat-topped gradient peak, which must still be their target. Before such
// peaks counted, 37 vertices stayed up to 5 mm off and the mean distance was
// 0.0670 mm.
TEST(SurfplaceDemo, EveryVertexOfTheDemoHeadFindsItsTarget) {
  kqtest::TempDir dir("surfplace_demo");
  // Written uncompressed: the same head, without the gzip time.
  const auto made = kqtest::runProgram(kPhantom, {dir.file("head.qvx"), dir.file("lh.white")});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto r = kqtest::runProgram(kSurfplace, {"--v", dir.file("head.qvx"), "--i", dir.file("lh.white"), "--o",
                                                 dir.file("lh.placed"), "--thresh", "100", "50"},
                                    kFixedStamp);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto m = kqtest::runProgram(kPhantom, {"--measure", dir.file("lh.placed"), "40", dir.file("lh.white")});
  ASSERT_EQ(m.status, 0) << m.err;
  std::smatch got;
  ASSERT_TRUE(std::regex_search(m.out, got, std::regex("over (\\d+) vertices: mean ([0-9.]+) mm, rms [0-9.]+ mm, "
                                                      "max ([0-9.]+) mm\n(\\d+) vertices found no target")))
      << m.out;
  EXPECT_EQ(got[1], "40962");
  EXPECT_LE(std::stod(got[2]), 0.0670);
  EXPECT_LT(std::stod(got[3]), 0.5);
  EXPECT_EQ(got[4], "0");
}

TEST_F(Surfplace, PrintsTheRunAndItsStatistics) {
  const std::string out = file("stats.white");
  const auto r = place(out);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::regex expected(
      "###border_hi = 100.000000, outside_low = 50.000000\n"
      "[0-9]+ avail.processors, using 1\n"
      "101 -4 6 0.1 0 40\n"
      "interp 1\n"
      "InwardThresh  = 100\n"
      "OutwardThresh = 50\n"
      "TargetPos finished in [0-9]+\\.[0-9]{4} min\n"
      "RMS 2\\.9[0-9]+  L1 2\\.9[0-9]+ Mean 2\\.9[0-9]+ Max 3\\.[0-9]+ [0-9]+ n=642\n"
      "Writing target to " + out + "\n"
      "surfplace done\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

// The output surface named by a link of the test's own to /proc/self/fd/1
// (as /dev/stdout leads there), standard output being a pipe: the pipe
// carries the surface alone, byte for byte as a file gets it, and the run's
// messages go to standard error.
TEST_F(Surfplace, SurfaceOnStandardOutputKeepsTheMessagesOffIt) {
  kqtest::TempDir own;
  const std::string link = own.file("lh.stdout");
  ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
  const std::string out = file("piped.white");
  ASSERT_EQ(place(out).status, 0);
  const kqtest::Bytes expected = kqtest::readBytes(out);
  const auto r = place(link);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == std::string(expected.begin(), expected.end())) << r.out.substr(0, 200);
  EXPECT_NE(r.err.find("Writing target to " + link + "\nsurfplace done\n"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(Surfplace, OutputDoesNotDependOnTheThreadCount) {
  std::vector<std::string> files[2];
  for (int k = 0; k < 2; k++) {
    const std::string tag = k == 0 ? "t1" : "t8";
    const auto r = place(file(tag + ".white"), {"--threads", k == 0 ? "1" : "8", "--dump", file(tag + ".dump")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    files[k].push_back(kqtest::readText(file(tag + ".white")));
    for (const char *f : {"marked.qvx", "sigma.qvx", "val.qvx", "opt.dist.qvx", "maxgrad.qvx", "rms.dat", "dist.ps",
                          "thresh.dat", "nlocalpeaks.qvx", "outer-break.qvx", "inner-break.qvx", "proj.qvx",
                          "projsm.qvx", "projsmgrad.qvx", "G003.mtx"})
      files[k].push_back(kqtest::readText(file(tag + ".dump/" + f)));
  }
  ASSERT_FALSE(files[0][0].empty());
  EXPECT_NE(files[0][0].find("created by tester on Sat Dec 19 00:00:00 2026"), std::string::npos);
  for (size_t i = 0; i < files[0].size(); i++) EXPECT_TRUE(files[0][i] == files[1][i]) << "file " << i;
}

TEST_F(Surfplace, OutputKeepsTheInputsCoordinateKind) {
  // The head's centre is the scanner origin, so the same sphere means the
  // same place in scanner and in surface coordinates.
  MRIS *in = MRISread(file("in.white").c_str());
  ASSERT_NE(in, nullptr);
  in->real_ras = 1;
  ASSERT_EQ(MRISwrite(in, file("real.white").c_str()), 0);
  const auto r = run({"--v", file("head.qvz"), "--i", file("real.white"), "--o", file("real.placed"), "--thresh",
                      "100", "50", "--cubic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  MRIS *out = MRISread(file("real.placed").c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->real_ras, 1);
  EXPECT_EQ(out->nvertices, in->nvertices);
}

TEST_F(Surfplace, DumpsItsFieldsTablesAndKernels) {
  const std::string dump = file("dump");
  const auto r = place(file("dumped.white"), {"--dump", dump, "--debug-vertex", "5", "--npointset", "7"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  const std::string out = r.out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("RMS (\\S+)  L1 (\\S+) Mean (\\S+) Max (\\S+) ")));
  EXPECT_EQ(kqtest::readText(dump + "/rms.dat"), m[1].str() + " " + m[3].str() + " " + m[2].str() + " " + m[4].str() + "\n");
  EXPECT_EQ(kqtest::readText(dump + "/thresh.dat"), "100 50 101 -4 0.1\n");
  const std::string ps = kqtest::readText(dump + "/dist.ps");
  EXPECT_NE(ps.find("info\nnumpoints 7\nuseRealRAS 0\n"), std::string::npos) << ps;
  EXPECT_NE(kqtest::readText(dump + "/v5.ps").find("numpoints 102\n"), std::string::npos);
  for (int k = 0; k < 4; k++) {
    char name[32];
    snprintf(name, sizeof name, "/G%03d.mtx", k);
    EXPECT_FALSE(kqtest::readText(dump + name).empty()) << name;
  }
  MRI *marked = MRIread((dump + "/marked.qvx").c_str());
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->width, 642);
  EXPECT_EQ(MRIgetVoxVal(marked, 5, 0, 0, 0), 1);
  MRIfree(&marked);
  MRI *proj = MRIread((dump + "/proj.qvx").c_str());
  ASSERT_NE(proj, nullptr);
  EXPECT_EQ(proj->nframes, 101);
  // The vertex sits inside the bright sphere: its own sample is bright.
  EXPECT_GT(MRIgetVoxVal(proj, 5, 0, 0, 40), 100);
  MRIfree(&proj);
  // Another volume format by option, an existing directory reused.
  const auto again = place(file("dumped2.white"), {"--dump", dump, "--nii.gz"});
  ASSERT_EQ(again.status, 0) << again.out;
  MRI *nii = MRIread((dump + "/opt.dist.nii.gz").c_str());
  ASSERT_NE(nii, nullptr);
  MRIfree(&nii);
}

TEST_F(Surfplace, LabelRipsTheVerticesOutsideIt) {
  std::string label = "#!ascii label\n100\n";
  for (int vno = 0; vno < 100; vno++) label += std::to_string(vno) + " 0 0 0 0\n";
  writeFile(file("part.label"), label);
  const std::string out = file("ripped.white");
  // A label named by its path needs no subjects directory.
  const auto r = place(out, {"--l", file("part.label"), "--cubic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Ripping based on label " + file("part.label") + "\n"), std::string::npos);
  EXPECT_NE(r.out.find(" n=100\n"), std::string::npos) << r.out;
  MRIS *in = MRISread(file("in.white").c_str());
  MRIS *moved = MRISread(out.c_str());
  ASSERT_TRUE(in && moved);
  for (int vno = 0; vno < in->nvertices; vno++) {
    const bool same = in->vertices[vno].x == moved->vertices[vno].x && in->vertices[vno].y == moved->vertices[vno].y &&
                      in->vertices[vno].z == moved->vertices[vno].z;
    EXPECT_EQ(same, vno >= 100) << vno;
  }

  // A label that covers no vertex: nothing moves, the averages are undefined.
  writeFile(file("empty.label"), "#!ascii label\n0\n");
  const auto none = place(file("none.white"), {"--l", file("empty.label")});
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_TRUE(std::regex_search(none.out, std::regex("RMS -?nan  L1 -?nan Mean -?nan Max 0 0 n=0\n"))) << none.out;
}

// The half-width after "--interp sinc" sets the sinc window (it was read
// and ignored: sinc 1 placed as sinc 6); without one it is 5.
TEST_F(Surfplace, SincHalfWidthShapesTheSamples) {
  const auto positions = [](const std::string &path) {
    std::vector<float> xyz;
    MRIS *mris = MRISread(path.c_str());
    if (!mris) return xyz;
    for (int vno = 0; vno < mris->nvertices; vno++)
      xyz.insert(xyz.end(), {mris->vertices[vno].x, mris->vertices[vno].y, mris->vertices[vno].z});
    return xyz;
  };
  std::map<std::string, std::vector<float>> placed;
  for (const char *hw : {"", "1", "5", "6"}) {
    SCOPED_TRACE(hw);
    std::vector<std::string> more = {"--interp", "sinc"};
    if (*hw) more.push_back(hw);
    const std::string out = file(std::string("sinc") + hw + ".white");
    const auto r = place(out, more);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    placed[hw] = positions(out);
    ASSERT_EQ(placed[hw].size(), 642u * 3);
  }
  EXPECT_EQ(placed[""], placed["5"]);
  EXPECT_NE(placed["1"], placed["6"]);
  EXPECT_NE(placed["1"], placed["5"]);
}

TEST_F(Surfplace, StatisticsFileGivesTheThresholds) {
  // Line 2 is white_border_hi, 4 white_outside_low, 7 pial_border_hi,
  // 9 pial_outside_low.
  writeStats(file("adgws.txt"), {{2, "100"}, {4, "50"}, {7, "90"}, {9, "45"}});
  const std::vector<std::string> base = {"--v", file("head.qvz"), "--i", file("in.white"), "--o", file("a.white"),
                                         "--adgws", file("adgws.txt")};
  auto white = base;
  auto r = run(white);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("InwardThresh  = 100\nOutwardThresh = 50\n"), std::string::npos);
  auto pial = base;
  pial.insert(pial.end(), {"--pial", "--thresh", "-1", "7", "--checkopts"});
  r = run(pial);
  EXPECT_EQ(r.status, 0);
  pial.pop_back();
  r = run(pial);
  EXPECT_NE(r.out.find("InwardThresh  = 90\nOutwardThresh = 45\n"), std::string::npos) << r.out;

  writeFile(file("short.txt"), "name1 1\n");
  r = run({"--adgws", file("short.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: reading " + file("short.txt") + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

TEST_F(Surfplace, BorderValueSearchMode) {
  // white_border_hi 100, white_outside_low 45, white_inside_hi 120,
  // white_outside_hi 80 on lines 2, 4, 5 and 6.
  writeStats(file("cbv.txt"), {{2, "100"}, {4, "45"}, {5, "120"}, {6, "80"}});
  const std::string dump = file("cbv.dump");
  for (const char *threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const std::string out = file(std::string("cbv") + threads + ".white");
    const auto r = run({"--v", file("head.qvz"), "--i", file("in.white"), "--o", out, "--adgws", file("cbv.txt"), "--cbv",
                        "--threads", threads, "--dump", dump + threads});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Entering MRIScomputeBorderValues_new(): \n  inside_hi   = 120.0000000;\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  border_hi   = 100.0000000;\n  border_low  =   0.0000000;\n  outside_low =  45.0000000;\n"
                         "  outside_hi  =  80.0000000;\n  sigma = 1;\n  max_thickness = 10;\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("InwardThresh"), std::string::npos);
    int n = 0;
    EXPECT_LT(rmsFromBorder(out, &n), 0.3);
    EXPECT_FALSE(kqtest::readText(dump + threads + "/opt.dist.qvx").empty());
    EXPECT_TRUE(kqtest::readText(dump + threads + "/thresh.dat").empty());
    EXPECT_TRUE(kqtest::readText(dump + threads + "/proj.qvx").empty());
  }
  EXPECT_TRUE(kqtest::readText(file("cbv1.white")) == kqtest::readText(file("cbv8.white")));
}

// A MINC volume read on the main thread while the surface thread reads the
// subject's talairach.xfm and, through it, MINC headers (the transform's
// volumes and mri/orig): both in libminc2 at once, which crashed or
// corrupted before the library's calls were serialised.
TEST_F(Surfplace, MincVolumeBesideASubjectWithAMincTransform) {
  MRI *head = MRIread(file("head.qvz").c_str());
  ASSERT_NE(head, nullptr);
  ASSERT_EQ(MRIwrite(head, file("head.mnc").c_str()), 0);
  MRIfree(&head);
  const std::string subj = file("subj");
  for (const char *d : {"", "/surf", "/mri", "/mri/transforms"}) mkdir((subj + d).c_str(), 0755);
  MRIS *in = MRISread(file("in.white").c_str());
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(MRISwrite(in, (subj + "/surf/lh.white").c_str()), 0);
  const int n = in->nvertices;
  mrisDiscardSurface(in);
  std::filesystem::copy_file(file("head.mnc"), subj + "/mri/orig");  // a MINC file without suffix
  writeFile(subj + "/mri/transforms/talairach.xfm",
            "MNI Transform File\n%Generated by test src " + file("head.mnc") + " dst " + file("head.mnc") +
                "\n\nTransform_Type = Linear;\nLinear_Transform =\n 1 0 0 0\n 0 1 0 0\n 0 0 1 0;\n");
  const std::string ref = file("qvz.placed");
  ASSERT_EQ(place(ref).status, 0);
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    const std::string out = file("mnc.placed");
    const auto r = run({"--v", file("head.mnc"), "--i", subj + "/surf/lh.white", "--o", out, "--thresh", "100", "50"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    MRIS *placed = MRISread(out.c_str());
    MRIS *expected = MRISread(ref.c_str());
    ASSERT_TRUE(placed && expected);
    ASSERT_EQ(placed->nvertices, n);
    double worst = 0;
    for (int vno = 0; vno < n; vno++)
      worst = std::max({worst, double(std::fabs(placed->vertices[vno].x - expected->vertices[vno].x)),
                        double(std::fabs(placed->vertices[vno].y - expected->vertices[vno].y)),
                        double(std::fabs(placed->vertices[vno].z - expected->vertices[vno].z))});
    EXPECT_LT(worst, 1e-3);  // the same voxels as the native volume: the same places
    mrisDiscardSurface(placed);
    mrisDiscardSurface(expected);
  }
}

TEST_F(Surfplace, OptionErrorsAndChecks) {
  const std::string v = file("head.qvz"), i = file("in.white");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output (a suffix of it)
    std::string err;  // expected standard error
  } cases[] = {
      {{"--foo"}, 255, "", "ERROR: Option --foo unknown\n"},
      {{"-foo"}, 255, "", "ERROR: Option -foo unknown\n       Did you really mean --foo ?\n"},
      {{"--WHITE"}, 255, "", "ERROR: Option --WHITE unknown\n"},
      {{"--v"}, 255, "", "ERROR: --v flag needs 1 argument\n"},
      {{"--thresh", "1"}, 255, "", "ERROR: --thresh flag needs 2 arguments\n"},
      {{"--sample-dist", "1", "2"}, 255, "", "ERROR: --sample-dist flag needs 3 arguments\n"},
      {{"--v", v}, 1, "ERROR: must specify an input surface\n", ""},
      {{"--i", i}, 1, "ERROR: must specify an output surface\n", ""},
      {{"--i", i, "--o", "x"}, 1, "ERROR: must specify an input volume\n", ""},
      {{"--i", i, "--o", "x", "--v", v}, 1,
       "ERROR: must spec either --adgws or --thresh\nborder_hi = -1.000000, outside_low = -1.000000\n", ""},
      {{"--i", i, "--o", "x", "--v", v, "--thresh", "-1", "50"}, 1,
       "ERROR: --thresh -1 50: the inward threshold must be 0 or more without --adgws\n"
       "border_hi = -1.000000, outside_low = 50.000000\n",
       ""},
      {{"--i", i, "--o", "x", "--v", v, "--thresh", "1", "2", "--cbv"}, 1,
       "ERROR: must specify an input adgws with --adgws with --cbv\n", ""},
      {{"--i", i, "--o", "x", "--v", v, "--thresh", "1", "2", "--interp", "bogus"}, 1,
       "ERROR: interpolation method bogus unrecognized\n       legal values are nearest, trilin, and sinc\n", ""},
      {{"--i", i, "--o", "x", "--v", v, "--thresh", "1", "2", "--sample-dist", "-4", "6", "0"}, 1,
       "ERROR: --sample-dist -4 6 0: the step must be above 0 and the maximum at least the minimum\n", ""},
      {{"--i", i, "--o", "x", "--v", v, "--thresh", "1", "2", "--sample-dist", "6", "-4", "0.1"}, 1,
       "ERROR: --sample-dist 6 -4 0.1: the step must be above 0 and the maximum at least the minimum\n", ""},
      {{"--i", i, "--o", "x", "--v", v, "--thresh", "1", "2", "--sample-dist", "-1e300", "1e300", "1e-300"}, 1,
       "ERROR: --sample-dist -1e+300 1e+300 1e-300: more than 5000 samples per profile\n", ""},
      {{"--i", i, "--o", "x", "--v", v, "--thresh", "1", "2", "--sample-dist", "-4", "6", "0.002"}, 1,
       "ERROR: --sample-dist -4 6 0.002: more than 5000 samples per profile\n", ""},
      {{"--adgws", file("nothing.txt")}, 1, "", "ERROR: reading " + file("nothing.txt") + "\n"},
      // Valid options stop before anything is read; the files need not exist.
      {{"--i", "no.white", "--o", "x", "--v", "no.qvz", "--thresh", "1", "2", "--checkopts"}, 0,
       "###border_hi = 1.000000, outside_low = 2.000000\n", ""},
      {{"--i", "a", "--o", "b", "--v", "c", "--thresh", "1", "2", "--THREADS", "2", "--NThreads", "3", "--interp",
        "sinc", "3", "--checkopts"},
       0, "###border_hi = 1.000000, outside_low = 2.000000\n", ""},
      {{"--i", "a", "--o", "b", "--v", "c", "--thresh", "1", "2", "--interp", "sinc", "--checkopts"}, 0, "", ""},
      {{"--debug", "--i", "a", "--checkopts"}, 1, "3 --i\n1 --checkopts\nERROR: must specify an output surface\n",
       ""},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto r = run(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    ASSERT_GE(r.out.size(), c.out.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out) << r.out;
  }
}

TEST_F(Surfplace, UsageHelpAndVersion) {
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  const std::string usage = r.out;
  EXPECT_EQ(usage.substr(0, 19), "\nUSAGE: surfplace\n\n");
  EXPECT_NE(usage.find("   --thresh InwardThresh (border_hi) OutwardThresh (outside_low)\n"), std::string::npos);
  const std::string tail = "   --version   print out version and exit\n\n";
  ASSERT_GT(usage.size(), tail.size());
  EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
  r = run({"--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, usage + "\n");
  // Among other options the version line is printed and the run goes on
  // with the rest: here to the checks, which pass or fail on their own.
  const std::string version = "surfplace kortiq " + getVersion() + "\n";
  r = run({"--i", "a", "--o", "b", "--version", "--v", "c", "--thresh", "1", "2", "--checkopts"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version + "###border_hi = 1.000000, outside_low = 2.000000\n");
  r = run({"--i", "x", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, version + "ERROR: must specify an output surface\n");
  r = run({"--version"});  // alone: the version line and status 0
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version);
}

TEST_F(Surfplace, UnreadableInputsAndOutputsFailCleanly) {
  writeFile(file("garbage.white"), "not a surface at all");
  writeFile(file("plain"), "a file, not a directory");
  // Labels made for another surface: vertices this one lacks (they ripped
  // every vertex and the run reported RMS nan and done).
  writeFile(file("far.label"), "#!ascii label\n2\n0 0 0 0 0\n999999 0 0 0 0\n");
  writeFile(file("negative.label"), "#!ascii label\n1\n-5 0 0 0 0\n");
  const std::string v = file("head.qvz"), i = file("in.white");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--v", file("missing.qvz"), "--i", i}, "ERROR: could not read volume"},
      {{"--v", v, "--i", file("missing.white")}, "ERROR: could not read surface"},
      {{"--v", v, "--i", file("garbage.white")}, "ERROR: could not read surface"},
      {{"--v", v, "--i", i, "--l", file("missing.label")}, ""},
      {{"--v", v, "--i", i, "--l", file("far.label")}, file("far.label") + ": label point 1 has vertex 999999, surface has 642 vertices"},
      {{"--v", v, "--i", i, "--l", file("negative.label")}, file("negative.label") + ": label point 0 has vertex -5, surface has 642 vertices"},
      {{"--v", v, "--i", i, "--dump", file("plain") + "/sub"}, "ERROR: creating directory " + file("plain") + "/sub\n"},
      {{"--v", v, "--i", i, "--o", file("no/such/dir/out.white")}, "ERROR: writing " + file("no/such/dir/out.white")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--o") == args.end()) args.insert(args.end(), {"--o", file("never.white")});
    args.insert(args.end(), {"--thresh", "100", "50"});
    const auto r = run(args);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.out), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("surfplace done"), std::string::npos);
  }
  EXPECT_TRUE(kqtest::readText(file("never.white")).empty());
}

// Numeric option values are read whole: text, trailing characters, an empty
// value, nan or inf, or a value out of its range is an option error, like
// an unknown option. The thread count is refused above the thread ceiling
// before anything runs.
TEST_F(Surfplace, BadOptionValuesAreOptionErrors) {
  const std::vector<std::string> valid = {"--i", "a", "--o", "b", "--v", "c", "--thresh", "100", "50"};
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--threads", "100000"}, "ERROR: --threads flag value 100000 is out of range (1 to 128)\n"},
      {{"--NTHREADS", "129"}, "ERROR: --NTHREADS flag value 129 is out of range (1 to 128)\n"},
      {{"--threads", "0"}, "ERROR: --threads flag value 0 is out of range (1 to 128)\n"},
      {{"--threads", "2.5"}, "ERROR: --threads flag value '2.5' is not a whole number\n"},
      {{"--threads", "99999999999999999999"}, "ERROR: --threads flag value 99999999999999999999 is out of range (1 to 128)\n"},
      {{"--npointset", "12abc"}, "ERROR: --npointset flag value '12abc' is not a whole number\n"},
      {{"--debug-vertex", "1e3"}, "ERROR: --debug-vertex flag value '1e3' is not a whole number\n"},
      {{"--interp", "sinc", "3.5"}, "ERROR: --interp flag value '3.5' is not a whole number\n"},
      {{"--interp", "sinc", "0"}, "ERROR: --interp flag value 0 is out of range (1 to 63)\n"},
      {{"--interp", "sinc", "64"}, "ERROR: --interp flag value 64 is out of range (1 to 63)\n"},
      {{"--sigma", "nan"}, "ERROR: --sigma flag value 'nan' is not a number\n"},
      {{"--sigma", "inf"}, "ERROR: --sigma flag value 'inf' is not a number\n"},
      {{"--thresh", "", "50"}, "ERROR: --thresh flag value '' is not a number\n"},
      {{"--thresh", "100", "-INF"}, "ERROR: --thresh flag value '-INF' is not a number\n"},
      {{"--sample-dist", "-4", "6", "0.1x"}, "ERROR: --sample-dist flag value '0.1x' is not a number\n"},
      {{"--search-dist", "far", "6"}, "ERROR: --search-dist flag value 'far' is not a number\n"},
      // Values out of their range.
      {{"--sigma", "0"}, "ERROR: --sigma flag value 0 is out of range (above 0)\n"},
      {{"--sigma", "-0.2"}, "ERROR: --sigma flag value -0.2 is out of range (above 0)\n"},
      {{"--search-dist", "-3", "-1"}, "ERROR: --search-dist flag value -1 is out of range (at least 0)\n"},
      {{"--search-dist", "1", "6"}, "ERROR: --search-dist flag value 1 is out of range (at most 0)\n"},
      {{"--npointset", "-1"}, "ERROR: --npointset flag value -1 is out of range (0 to 2147483647)\n"},
      {{"--debug-vertex", "-2"}, "ERROR: --debug-vertex flag value -2 is out of range (-1 to 2147483647)\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = valid;
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--checkopts");
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto r = run(args);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
  }
  // Values with blanks around them and the ceiling itself are fine.
  std::vector<std::string> fine = valid;
  fine.insert(fine.end(), {"--threads", "128", "--sigma", " 0.5 ", "--search-dist", "0", "0", "--npointset", "0",
                           "--debug-vertex", "-1", "--checkopts"});
  EXPECT_EQ(run(fine).status, 0);
  // A debug vertex beyond the surface is refused once the surface is read,
  // before the search.
  const auto beyond = place(file("beyond.white"), {"--debug-vertex", "642"});
  ASSERT_TRUE(beyond.exited);
  EXPECT_EQ(beyond.status, 255);
  EXPECT_EQ(beyond.err, "ERROR: --debug-vertex flag value 642 is out of range (-1 to 641)\n");
  EXPECT_EQ(beyond.out.find("TargetPos"), std::string::npos);
  EXPECT_TRUE(kqtest::readText(file("beyond.white")).empty());
}

// A profile of more samples than the search takes is refused before
// anything is allocated, and an allocation that fails ends the run with a
// message and the out-of-memory status, never with an abort: both under an
// address-space limit of 3 GB, as on a machine without the memory (5000
// samples need about 1.2 GB for the kernels, so they fit under 3 GB and not
// under 600 MB). Sanitizer builds cannot run under such a limit.
TEST_F(Surfplace, SampleCountAndMemoryAreBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space";
#endif
  const struct {
    std::vector<std::string> sampleDist;
    rlim_t limit;
    int status;
    std::string message;  // on standard output (0) or error (254)
  } cases[] = {
      {{"-4", "6", "1e-3"}, 3000000000, 1, "ERROR: --sample-dist -4 6 0.001: more than 5000 samples per profile\n"},
      {{"-4", "6", "1e-4"}, 3000000000, 1, "ERROR: --sample-dist -4 6 0.0001: more than 5000 samples per profile\n"},
      // 5000 samples at a step of 2^-9 mm.
      {{"-4", "5.763671875", "0.001953125"}, 600000000, 254, "error: out of memory\n"},
      {{"-4", "5.763671875", "0.001953125"}, 3000000000, 0, "surfplace done\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sampleDist.back() + " under " + std::to_string(c.limit));
    kqtest::ProgramStart how;
    how.env = kFixedStamp;
    how.addressSpaceLimit = c.limit;
    std::vector<std::string> args = {"--v",      file("head.qvz"), "--i", file("in.white"), "--o", file("bounded.white"),
                                     "--thresh", "100",           "50",  "--sample-dist"};
    args.insert(args.end(), c.sampleDist.begin(), c.sampleDist.end());
    const auto r = kqtest::runProgramWith(kSurfplace, args, how);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((c.status == 254 ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(kqtest::readText(file("bounded.white")).empty(), c.status != 0);
  }
}

// Every output that cannot be written ends the run with status 1 and a
// message, before "surfplace done": the surface and each kind of dump onto
// the full-disk device, and the surface into a missing folder.
TEST_F(Surfplace, OutputsOnAFullDiskFail) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const struct {
    const char *dumpFile;  // linked to /dev/full in the dump folder; null: the surface itself
  } cases[] = {{nullptr}, {"marked.qvx"}, {"rms.dat"}, {"dist.ps"}, {"v5.ps"}, {"thresh.dat"}, {"proj.qvx"},
               {"G000.mtx"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dumpFile ? c.dumpFile : "surface");
    const std::string dump = file(std::string("full-") + (c.dumpFile ? c.dumpFile : "surface"));
    ASSERT_EQ(mkdir(dump.c_str(), 0755), 0);
    const std::string target = c.dumpFile ? dump + "/" + c.dumpFile : "/dev/full";
    if (c.dumpFile) {
      ASSERT_EQ(symlink("/dev/full", target.c_str()), 0);
    }
    const auto r = place(c.dumpFile ? dump + "/out.white" : "/dev/full", {"--dump", dump, "--debug-vertex", "5"});
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("ERROR: writing " + target), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("surfplace done"), std::string::npos);
  }
}

// A run whose writes fail part way (files limited to 1000 bytes, as on a
// full disk) leaves the surface and the dumps of an earlier run byte for
// byte, with no temporary file beside them.
TEST_F(Surfplace, FailedRunLeavesTheEarlierOutputs) {
  const std::string folder = file("rerun"), dump = file("rerun/dump");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::vector<std::string> withDump = {"--dump", dump, "--debug-vertex", "5"};
  ASSERT_EQ(place(folder + "/lh.placed", withDump).status, 0);
  const auto before = kqtest::folderContents(folder), dumped = kqtest::folderContents(dump);
  ASSERT_GT(dumped.size(), 10u);
  for (const bool dumping : {false, true}) {
    SCOPED_TRACE(dumping ? "dumps" : "surface");
    std::vector<std::string> args = {"--v", file("head.qvz"), "--i", file("out.white"), "--o", folder + "/lh.placed",
                                     "--thresh", "100", "50"};
    if (dumping) args.insert(args.end(), withDump.begin(), withDump.end());
    const auto r = kqtest::runProgramWithFileSizeLimit(kSurfplace, args, 1000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: writing "), std::string::npos) << r.err;
    kqtest::expectFolderUnchanged(before, folder);
    kqtest::expectFolderUnchanged(dumped, dump);
  }
}

// An output surface that is one of the inputs (by name, hard link or
// symbolic link) is refused before anything is read, and the input stays
// byte for byte; so is one named as a volume, which would pass for one.
TEST_F(Surfplace, OutputsThatWouldReplaceAnInputAreRefused) {
  kqtest::TempDir d("surfplace_same");
  const std::string vol = d.file("head.qvz"), surf = d.file("lh.white"), label = d.file("rip.label");
  using Copy = std::pair<std::string, std::string>;
  for (const auto &[from, to] : {Copy{file("head.qvz"), vol}, Copy{file("in.white"), surf}}) {
    const kqtest::Bytes b = kqtest::readBytes(from);
    std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
  }
  writeFile(label, "#!ascii label\n1\n0 0 0 0 0\n");
  ASSERT_EQ(link(vol.c_str(), d.file("hard.qvz").c_str()), 0);
  ASSERT_EQ(symlink(vol.c_str(), d.file("soft").c_str()), 0);
  const struct {
    std::vector<std::string> more;
    std::string out, message;
  } cases[] = {
      {{}, vol, "ERROR: --o " + vol + " is the input " + vol + ", which it would overwrite\n"},
      {{}, d.file("hard.qvz"), "ERROR: --o " + d.file("hard.qvz") + " is the input " + vol},
      {{}, d.file("soft"), "ERROR: --o " + d.file("soft") + " is the input " + vol},
      {{}, surf, "ERROR: --o " + surf + " is the input " + surf},
      {{"--l", d.file("rip")}, label, "ERROR: --o " + label + " is the input " + d.file("rip.label")},
      {{}, d.file("lh.placed.nii.gz"), "ERROR: --o " + d.file("lh.placed.nii.gz") + " is the name of a volume file"},
      {{}, d.file("lh.placed.mnc"), "is the name of a volume file"},
  };
  const auto before = kqtest::folderContents(d.dir());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"--v", vol, "--i", surf, "--o", c.out, "--thresh", "100", "50"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("avail.processors"), std::string::npos) << "refused after the work began";
    kqtest::expectFolderUnchanged(before, d.dir());
  }
}

// The output surface may not write another file of the input volume (the
// header of its pair, a slice of its folder), nor bear a volume's name
// that no format of this build writes surfaces under.
TEST_F(Surfplace, OutputsOverAnotherFileOfTheVolumeAreRefused) {
  kqtest::TempDir d("surfplace_files");
  MRI *head = MRIread(file("head.qvz").c_str());
  ASSERT_NE(head, nullptr);
  ASSERT_EQ(MRIwrite(head, (d.file("p.hdr") + "@nifti1").c_str()), 0);
  ASSERT_EQ(MRIwrite(head, (d.file("cor") + "@cor").c_str()), 0);
  MRIfree(&head);
  const struct {
    std::string vol, out, message;
  } cases[] = {
      {d.file("p.img"), d.file("p.hdr"), "ERROR: --o " + d.file("p.hdr") + " is the input " + d.file("p.img")},
      {d.file("cor"), d.file("cor/COR-001"), "ERROR: --o " + d.file("cor/COR-001") + " is the input " + d.file("cor")},
      {d.file("cor"), d.file("lh.out.hdr"), "is the name of a volume file"},
      {d.file("cor"), d.file("lh.out.nrrd"), "is the name of a volume file"},
      {d.file("cor"), d.file("lh.out+orig.BRIK"), "is the name of a volume file"},
      {d.file("cor"), d.file("lh.out.m3z"), "is the name of a volume file"},
      {d.file("cor"), d.file("lh.out.gca"), "is the name of a volume file"},
  };
  const auto before = kqtest::folderContents(d.dir());
  const auto slices = kqtest::folderContents(d.file("cor"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    const auto r = run({"--v", c.vol, "--i", file("in.white"), "--o", c.out, "--thresh", "100", "50"});
    kqtest::expectRefusedBeforeWork(r, c.message, "avail.processors", {{before, d.dir()}, {slices, d.file("cor")}});
  }
}
