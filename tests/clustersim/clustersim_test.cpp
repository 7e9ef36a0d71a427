// clustersim run as a program on a small sphere: simulation and apply modes,
// the PDF table, option checks, messages and statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "output_checks.h"
#include "test_files.h"
#include "volcluster.h"

namespace {

using kqtest::TempDir;

const std::string kClustersim = std::string(KQ_TEST_BIN_DIR) + "/clustersim";

class Clustersim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir.file("subj").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("subj/surf").c_str(), 0755), 0);
    MRIS *s = meshes::surface(meshes::icosphere(3, 50));
    nvertices = s->nvertices;
    ASSERT_EQ(MRISwrite(s, dir.file("subj/surf/lh.white").c_str()), 0);
    // Map k: a cap around the north pole (z above 40, 30, 20) at 3, growing
    // with k, and the lowest vertex at -4.
    int lowest = 0;
    for (int v = 0; v < nvertices; v++)
      if (s->vertices[v].z < s->vertices[lowest].z) lowest = v;
    for (int k = 0; k < 3; k++) {
      MRI *m = MRIallocSequence(nvertices, 1, 1, MRI_FLOAT, 1);
      for (int v = 0; v < nvertices; v++)
        if (s->vertices[v].z > 40 - 10 * k) MRIsetVoxVal(m, v, 0, 0, 0, 3);
      MRIsetVoxVal(m, lowest, 0, 0, 0, -4);
      maps.push_back(dir.file("map" + std::to_string(k) + ".qvz"));
      ASSERT_EQ(MRIwrite(m, maps.back().c_str()), 0);
      MRIfree(&m);
    }
    meshes::discard(s);
  }
  kqtest::ChildResult run(std::vector<std::string> args) {
    return kqtest::runProgram(kClustersim, args, {{"SUBJECTS_DIR", sd.c_str()}, {"OMP_NUM_THREADS", nullptr}});
  }
  std::vector<std::string> base() { return {"--s", "subj", "lh", "white", "--thresh", "2", "--sign", "1"}; }
  TempDir dir;
  std::string sd = dir.file("");
  int nvertices = 0;
  std::vector<std::string> maps;
};

}  // namespace

TEST_F(Clustersim, SimulationThenApply) {
  std::vector<std::string> args = base();
  args.insert(args.end(), {"--csd", dir.file("sim.csd"), "--pdf", dir.file("sim.pdf")});
  args.insert(args.end(), maps.begin(), maps.end());
  const auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("threshadj = 1.69897\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ninputs = 3\n"), std::string::npos);
  EXPECT_NE(r.out.find("Creating CDFs from CSD files\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 16), "clustersim done\n");
  const std::string text = kqtest::readText(dir.file("sim.csd"));
  EXPECT_EQ(text.rfind("# ClusterSimulationData 2\n# clustersim simulation sim\n# simtype perm\n"
                       "# anattype surface  subj lh\n",
                       0),
            0u);
  CSD *csd = CSDread(dir.file("sim.csd").c_str());
  ASSERT_NE(csd, nullptr);
  ASSERT_EQ(csd->nreps, 3);
  EXPECT_STREQ(csd->contrast, "no-con");
  EXPECT_EQ(csd->thresh, 2);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(csd->nClusters[k], 1);
    EXPECT_EQ(csd->MaxSig[k], 3);  // sign +1: the largest value
    if (k > 0) {
      EXPECT_GT(csd->MaxClustSize[k], csd->MaxClustSize[k - 1]);
    }
  }
  EXPECT_NE(kqtest::readText(dir.file("sim.pdf")).find("# CSD PDF/CDF\n"), std::string::npos);

  // Applied to the same maps: the largest map's cluster is the largest of
  // the table.
  std::vector<std::string> apply = {"--csd-apply", dir.file("sim.csd"), dir.file("apply.txt")};
  apply.insert(apply.end(), maps.begin(), maps.end());
  const auto a = run(apply);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  const std::string lines = kqtest::readText(dir.file("apply.txt"));
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  // The table holds sizes to six digits, so the map's own cluster is just
  // above its row: one row in three at or above it.
  EXPECT_NE(lines.find("   2 0.3333333 "), std::string::npos) << lines;
  EXPECT_NE(a.out.find("   2 0.3333333 "), std::string::npos) << a.out;
  CSDfree(&csd);
}

// A table written to standard output (a pipe here, named by a link of the
// test's own to /proc/self/fd/1 as /dev/stdout leads there): the stream is
// the table alone, as a file gets it, and the run's messages go to
// standard error. Likewise the apply mode's lines.
TEST_F(Clustersim, TablesOnStandardOutputKeepTheMessagesOffThem) {
  const std::string link = dir.file("stdout.txt");
  ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
  std::vector<std::string> sim = base();
  sim.insert(sim.end(), {"--csd", dir.file("sim.csd"), "--pdf", dir.file("sim.pdf")});
  sim.insert(sim.end(), maps.begin(), maps.end());
  ASSERT_EQ(run(sim).status, 0);
  std::vector<std::string> apply = {"--csd-apply", dir.file("sim.csd"), dir.file("apply.txt")};
  apply.insert(apply.end(), maps.begin(), maps.end());
  ASSERT_EQ(run(apply).status, 0);
  const struct {
    const char *what;
    std::vector<std::string> args;
    std::string file;
  } cases[] = {{"--pdf", sim, "sim.pdf"}, {"--csd-apply", apply, "apply.txt"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = kqtest::readText(dir.file(c.file));
    std::vector<std::string> args = c.args;
    *std::find(args.begin(), args.end(), dir.file(c.file)) = link;
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err.substr(r.err.size() - 16), "clustersim done\n") << r.err;
  }
}

TEST_F(Clustersim, SignZeroTakesBothSignsAndTheLargestMagnitude) {
  std::vector<std::string> args = {"--surf", dir.file("subj/surf/lh.white"), "--THRESH", "3.5", "--sign", "0",
                                   "--csd", dir.file("z.csd"), maps[0]};
  const auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("threshadj = 3.5\n"), std::string::npos) << r.out;  // no adjustment for both signs
  CSD *csd = CSDread(dir.file("z.csd").c_str());
  ASSERT_NE(csd, nullptr);
  EXPECT_STREQ(csd->subject, "unknown");
  EXPECT_EQ(csd->nClusters[0], 1);  // only the -4 vertex passes |value| >= 3.5
  EXPECT_NEAR(csd->MaxClustSize[0], 4 * M_PI * 50 * 50 / 642, 5);  // one vertex's area
  EXPECT_EQ(csd->MaxSig[0], -4);
  CSDfree(&csd);
}

TEST_F(Clustersim, OptionsChecksAndStatuses) {
  const std::string csd = dir.file("c.csd");
  const std::string volumeCsd = dir.write("vol.csd", "# anattype volume \n# nrepetitions 1\n# nreps 1\n 0 1 2 3\n");
  const std::string shortMap = dir.file("short.qvz");
  MRI *m = MRIallocSequence(5, 1, 1, MRI_FLOAT, 1);
  ASSERT_EQ(MRIwrite(m, shortMap.c_str()), 0);
  MRIfree(&m);
  const struct {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"no arguments", {}, 1, "   inputs\n", ""},
      {"help", {"--help"}, 1, "   --csd-apply csdfile applyout", ""},
      {"version in another case", {"--Version"}, 1, "", ""},
      {"checkopts", {"--s", "subj", "lh", "nosuch", "--thresh", "2", "--sign", "1", "--csd", csd, "--checkopts", "m"}, 0, "", ""},
      {"upper-case sd is a map", {"--s", "subj", "lh", "white", "--thresh", "2", "--sign", "1", "--csd", csd, "--SD", "x", "--checkopts"}, 0, "", ""},
      {"both surfaces", {"--s", "subj", "lh", "white", "--surf", "x", "--thresh", "2", "--sign", "1", "--csd", csd, "m"}, 1,
       "ERROR: cannot spec both --s and --surf\n", ""},
      {"no surface", {"--thresh", "2", "--sign", "1", "--csd", csd, "m"}, 1, "ERROR: must specify a surface\n", ""},
      {"no inputs", {"--s", "subj", "lh", "white", "--thresh", "2", "--sign", "1", "--csd", csd}, 1, "ERROR: No inputs specified\n", ""},
      {"both csd", {"--s", "subj", "lh", "white", "--thresh", "2", "--sign", "1", "--csd", csd, "--csd-apply", dir.file("sim.csd"), "o", "m"},
       1, "could not open", ""},
      {"no csd", {"--s", "subj", "lh", "white", "--thresh", "2", "--sign", "1", "m"}, 1, "ERROR: need to specify a csd file\n", ""},
      {"no thresh", {"--s", "subj", "lh", "white", "--sign", "1", "--csd", csd, "m"}, 1, "ERROR: must spec --thresh\n", ""},
      {"no sign", {"--s", "subj", "lh", "white", "--thresh", "2", "--csd", csd, "m"}, 1, "ERROR: must spec --sign +1,-1,0\n", ""},
      {"missing value", {"--s", "subj", "lh"}, 255, "", "ERROR: --s flag needs 3 arguments\n"},
      {"missing one value", {"--thresh"}, 255, "", "ERROR: --thresh flag needs 1 argument\n"},
      {"volume csd", {"--csd-apply", volumeCsd, "o", "m"}, 1, "", "ERROR: csd must have anattype of surface\n"},
      {"missing map", {"--s", "subj", "lh", "white", "--thresh", "2", "--sign", "1", "--csd", csd, dir.file("none.qvz")}, 1, "", ""},
      {"short map", {"--s", "subj", "lh", "white", "--thresh", "2", "--sign", "1", "--csd", csd, shortMap}, 1, "",
       "ERROR: " + shortMap + " has 5 values for 642 vertices\n"},
      {"missing surface", {"--s", "subj", "rh", "white", "--thresh", "2", "--sign", "1", "--csd", csd, "m"}, 1, "Loading ", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A table made with --surf records no subject: it is applied with --surf,
// and without it the run says so instead of looking for a subject.
TEST_F(Clustersim, ATableMadeWithSurfIsAppliedWithSurf) {
  const std::string surf = dir.file("subj/surf/lh.white");
  std::vector<std::string> sim = {"--surf", surf, "--thresh", "2", "--sign", "1", "--csd", dir.file("surf.csd")};
  sim.insert(sim.end(), maps.begin(), maps.end());
  ASSERT_EQ(run(sim).status, 0);
  std::vector<std::string> apply = {"--csd-apply", dir.file("surf.csd"), dir.file("apply.txt"), "--surf", surf};
  apply.insert(apply.end(), maps.begin(), maps.end());
  const auto r = run(apply);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Loading " + surf + "\n"), std::string::npos) << r.out;
  const std::string lines = kqtest::readText(dir.file("apply.txt"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_NE(lines.find("   2 0.3333333 "), std::string::npos) << lines;

  const auto without = run({"--csd-apply", dir.file("surf.csd"), dir.file("none.txt"), maps[0]});
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.out.find("ERROR: " + dir.file("surf.csd") + " was made with --surf: apply it with --surf\n"),
            std::string::npos)
      << without.out;
  EXPECT_EQ(access(dir.file("none.txt").c_str(), F_OK), -1);
  // --s with --surf is still refused; a table of a subject takes --surf too.
  const auto both = run({"--csd-apply", dir.file("surf.csd"), dir.file("none.txt"), "--surf", surf, "--s", "subj",
                         "lh", "white", maps[0]});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.out.find("ERROR: cannot spec both --s and --surf\n"), std::string::npos) << both.out;
  std::vector<std::string> subjectSim = base();
  subjectSim.insert(subjectSim.end(), {"--csd", dir.file("subj.csd"), maps[0]});
  ASSERT_EQ(run(subjectSim).status, 0);
  EXPECT_EQ(run({"--csd-apply", dir.file("subj.csd"), dir.file("a.txt"), "--surf", surf, maps[0]}).status, 0);
}

// A table cut short anywhere is refused when it is read, before the
// surface is looked up.
TEST_F(Clustersim, ATruncatedTableIsRefusedWhenRead) {
  std::vector<std::string> sim = base();
  sim.insert(sim.end(), {"--csd", dir.file("sim.csd")});
  sim.insert(sim.end(), maps.begin(), maps.end());
  ASSERT_EQ(run(sim).status, 0);
  const std::string text = kqtest::readText(dir.file("sim.csd"));
  const size_t rows = text.find("# LoopNo");
  ASSERT_NE(rows, std::string::npos);
  const size_t lastRow = text.rfind('\n', text.size() - 2) + 1;
  const struct {
    const char *what;
    size_t length;
    std::string message;
  } cases[] = {
      {"in the subject line", text.find("lh\n"), "holds no repetition count"},
      {"before the count", text.find("# nrepetitions"), "holds no repetition count"},
      {"before the rows", rows, "holds 0 of its 3 rows"},
      {"after two rows", lastRow, "holds 2 of its 3 rows"},
      {"inside the last row", lastRow + 15, "holds 2 of its 3 rows"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.length, std::string::npos);
    const std::string cut = dir.write("cut.csd", text.substr(0, c.length));
    const auto r = run({"--csd-apply", cut, dir.file("apply.txt"), maps[0]});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR: CSDread(): " + cut + " " + c.message + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Loading"), std::string::npos) << r.out;
  }
  // The whole table is fine; one of no repetitions gives no p-value.
  EXPECT_EQ(run({"--csd-apply", dir.write("whole.csd", text), dir.file("apply.txt"), maps[0]}).status, 0);
  const std::string empty =
      dir.write("empty.csd", "# simtype perm\n# anattype surface  subj lh\n# nrepetitions 0\n# nreps       -1\n");
  const auto r = run({"--csd-apply", empty, dir.file("apply.txt"), maps[0]});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: " + empty + " holds no repetitions\n");
}

// A threshold after --csd-apply wins over the file's; one before is replaced.
TEST_F(Clustersim, ApplyKeepsLaterThresholds) {
  std::vector<std::string> args = base();
  args.insert(args.end(), {"--csd", dir.file("sim.csd"), maps[0]});
  ASSERT_EQ(run(args).status, 0);
  const auto before = run({"--thresh", "9", "--csd-apply", dir.file("sim.csd"), dir.file("a.txt"), maps[0]});
  ASSERT_EQ(before.status, 0) << before.out;
  EXPECT_NE(before.out.find("threshadj = 1.69897\n"), std::string::npos);
  const auto after = run({"--csd-apply", dir.file("sim.csd"), dir.file("a.txt"), "--thresh", "9", maps[0]});
  ASSERT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("threshadj = 8.69897\n"), std::string::npos);
  EXPECT_NE(kqtest::readText(dir.file("a.txt")).find("0.0000    0\n"), std::string::npos);  // nothing passes 8.7
}

// Numeric option values are read whole: text, trailing characters, an empty
// value, nan or inf is an option error (status 255); so is a sign other
// than -1, 0 and +1 (a fraction would lower the threshold as a sign does yet
// take both signs).
TEST_F(Clustersim, BadOptionValuesAreOptionErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--thresh", "nan"}, "ERROR: --thresh flag value 'nan' is not a number\n"},
      {{"--THRESH", "2x"}, "ERROR: --THRESH flag value '2x' is not a number\n"},
      {{"--thresh", ""}, "ERROR: --thresh flag value '' is not a number\n"},
      {{"--thresh", "inf"}, "ERROR: --thresh flag value 'inf' is not a number\n"},
      {{"--sign", "plus"}, "ERROR: --sign flag value 'plus' is not a number\n"},
      {{"--sign", "2"}, "ERROR: --sign flag value 2 is not one of 1, -1, 0\n"},
      {{"--sign", "-1.5"}, "ERROR: --sign flag value -1.5 is not one of 1, -1, 0\n"},
      {{"--sign", "0.5"}, "ERROR: --sign flag value 0.5 is not one of 1, -1, 0\n"},
      {{"--sign", "-1e-9"}, "ERROR: --sign flag value -1e-9 is not one of 1, -1, 0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = base();
    args.insert(args.end(), {"--csd", dir.file("c.csd"), "--checkopts", "m"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
  }
  for (const char *sign : {"+1", "-1", "0", "1.0", "-0"}) {
    SCOPED_TRACE(sign);
    std::vector<std::string> fine = base();
    fine.insert(fine.end(), {"--sign", sign, "--csd", dir.file("c.csd"), "--checkopts", "m"});
    const auto r = run(fine);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// The cluster-simulation file, the PDF/CDF table and the apply output that
// cannot be written end the run with status 1 after a message, on the
// full-disk device and in a missing folder.
TEST_F(Clustersim, UnwritableOutputsFail) {
  std::vector<std::string> sim = base();
  sim.insert(sim.end(), {"--csd", dir.file("sim.csd"), maps[0]});
  ASSERT_EQ(run(sim).status, 0);
  const std::string none = dir.file("none/out.txt");
  std::vector<std::string> targets = {none};
  if (access("/dev/full", W_OK) == 0) targets.push_back("/dev/full");
  for (const std::string &target : targets) {
    const std::vector<std::vector<std::string>> runs = {
        {"--csd", target}, {"--csd", dir.file("x.csd"), "--pdf", target}, {"--csd-apply", dir.file("sim.csd"), target}};
    for (const auto &more : runs) {
      SCOPED_TRACE(more[0] + " " + more.back());
      std::vector<std::string> args = more[0] == "--csd-apply" ? std::vector<std::string>{} : base();
      args.insert(args.end(), more.begin(), more.end());
      args.push_back(maps[0]);
      const auto r = run(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      // The table's writer names its own stream (stdout); the program's
      // errors go to stderr.
      const bool pdf = more.size() > 2 && more[2] == "--pdf";
      const std::string said = pdf ? r.out : r.err;
      EXPECT_NE(said.find("ERROR: could not "), std::string::npos) << r.out << r.err;
      EXPECT_NE(said.find(target), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("clustersim done"), std::string::npos);
    }
  }
}

// Runs whose writes fail part way (a file-size limit, as a full disk would
// cut them) leave the files of earlier runs byte for byte, with no
// temporary file beside them.
TEST_F(Clustersim, FailedRunsLeaveTheEarlierOutputs) {
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::vector<std::string> sim = base();
  sim.insert(sim.end(), {"--csd", out + "/sim.csd", "--pdf", out + "/sim.pdf"});
  sim.insert(sim.end(), maps.begin(), maps.end());
  ASSERT_EQ(run(sim).status, 0);
  std::vector<std::string> apply = {"--csd-apply", out + "/sim.csd", out + "/apply.txt"};
  apply.insert(apply.end(), maps.begin(), maps.end());
  ASSERT_EQ(run(apply).status, 0);
  const auto before = kqtest::folderContents(out);
  // One map instead of three: other rows, another table and fewer lines.
  // The limited runs do not get the fixture's environment: --sd gives the
  // subjects directory.
  std::vector<std::string> resim = base();
  std::vector<std::string> reapply = {"--sd", sd, "--csd-apply", out + "/sim.csd", out + "/apply.txt"};
  resim.insert(resim.end(), {"--sd", sd, "--csd", out + "/sim.csd", "--pdf", out + "/sim.pdf", maps[0]});
  reapply.insert(reapply.end(), {maps[2], maps[2]});
  for (const auto &[args, limit] : {std::pair{resim, 200}, std::pair{reapply, 40}}) {
    auto r = kqtest::runProgramWithFileSizeLimit(kClustersim, args, static_cast<rlim_t>(limit));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: could not write " + out), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("clustersim done"), std::string::npos);
    kqtest::expectFolderUnchanged(before, out);
  }
}

// No output may be one of the inputs (a map, the surface, the applied
// table), by name or through a link: refused before anything is read, the
// input left byte for byte.
TEST_F(Clustersim, OutputsOverInputsAreRefused) {
  std::vector<std::string> sim = base();
  sim.insert(sim.end(), {"--csd", dir.file("sim.csd")});
  sim.insert(sim.end(), maps.begin(), maps.end());
  ASSERT_EQ(run(sim).status, 0);
  ASSERT_EQ(symlink(maps[1].c_str(), dir.file("soft.qvz").c_str()), 0);
  ASSERT_EQ(link(dir.file("sim.csd").c_str(), dir.file("hard.csd").c_str()), 0);
  const std::string surf = dir.file("subj/surf/lh.white");
  auto simTo = [&](const char *option, const std::string &out) {
    std::vector<std::string> args = base();
    args.insert(args.end(), {option, out});
    if (std::string(option) == "--pdf") args.insert(args.end(), {"--csd", dir.file("new.csd")});
    args.insert(args.end(), maps.begin(), maps.end());
    return args;
  };
  std::vector<std::string> apply = {"--csd-apply", dir.file("sim.csd"), dir.file("hard.csd")};
  apply.insert(apply.end(), maps.begin(), maps.end());
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {simTo("--csd", maps[0]),
       "ERROR: --csd " + maps[0] + " is the input " + maps[0] + ", which it would overwrite\n"},
      {simTo("--csd", dir.file("soft.qvz")), "ERROR: --csd " + dir.file("soft.qvz") + " is the input " + maps[1]},
      {simTo("--pdf", surf), "ERROR: --pdf " + surf + " is the input "},
      {apply, "ERROR: --csd-apply " + dir.file("hard.csd") + " is the input " + dir.file("sim.csd")},
  };
  const auto before = kqtest::folderContents(dir.dir());
  const kqtest::Bytes surfBytes = kqtest::readBytes(surf);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Loading"), std::string::npos) << "refused after the work began";
    kqtest::expectFolderUnchanged(before, dir.dir());
    EXPECT_EQ(kqtest::readBytes(surf), surfBytes);
  }
}

// An output given as the other file of a map's header and image pair, and
// two outputs that would write one file (also through a link to a file not
// written yet), are refused before anything is read.
TEST_F(Clustersim, OutputsOverAMapsOtherFileOrEachOtherAreRefused) {
  MRI *m = MRIread(maps[0].c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(MRIwrite(m, (dir.file("n1.hdr") + "@nifti1").c_str()), 0);
  MRIfree(&m);
  const std::string same = dir.file("same.txt"), hdr = dir.file("n1.hdr"), img = dir.file("n1.img");
  ASSERT_EQ(symlink(same.c_str(), dir.file("ahead").c_str()), 0);
  auto sim = [&](std::vector<std::string> outputs, const std::string &map) {
    std::vector<std::string> args = base();
    args.insert(args.end(), outputs.begin(), outputs.end());
    args.push_back(map);
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {sim({"--csd", hdr}, img), "ERROR: --csd " + hdr + " is the input " + img + ", which it would overwrite\n"},
      {sim({"--csd", dir.file("new.csd"), "--pdf", img}, hdr), "ERROR: --pdf " + img + " is the input " + hdr},
      {sim({"--csd", same, "--pdf", same}, dir.file("missing.qvz")),
       "ERROR: --csd " + same + " and --pdf " + same + " would write the same file\n"},
      {sim({"--csd", dir.file("ahead"), "--pdf", same}, dir.file("missing.qvz")),
       "ERROR: --csd " + dir.file("ahead") + " and --pdf " + same + " would write the same file\n"},
  };
  const auto before = kqtest::folderContents(dir.dir());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    kqtest::expectRefusedBeforeWork(run(c.args), c.message, "Loading", {{before, dir.dir()}});
  }
}
