// waymarker run as a program: the path drawn into cleared and kept volumes,
// label conversion, usage, every error and its status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "mri.h"
#include "mriio.h"
#include "output_checks.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

const std::string kWaymarker = std::string(KQ_TEST_BIN_DIR) + "/waymarker";

// Voxel (c, 10, 10) of the default 20^3 coronal volume lies at scanner RAS
// (10 - c, 0, 0).
std::string lineLabel(const char *header, int c0, int c1) {
  return std::string(header) + "\n2\n-1 " + std::to_string(10 - c0) + " 0 0 0\n-1 " + std::to_string(10 - c1) +
         " 0 0 0\n";
}

class Waymarker : public ::testing::Test {
 protected:
  void SetUp() override {
    MRI *mri = MRIallocSequence(20, 20, 20, MRI_UCHAR, 1);
    MRIsetAllVoxels(mri, 7);
    input = dir.file("in.qvz");
    ASSERT_EQ(MRIwrite(mri, input.c_str()), 0);
    MRIfree(&mri);
    scanner = dir.write("line.label", lineLabel("#!ascii label vox2ras=scanner", 2, 17));
  }
  kqtest::ChildResult run(const std::vector<std::string> &args) { return kqtest::runProgram(kWaymarker, args); }
  TempDir dir;
  std::string input, scanner;
};

// The set voxels of frame 0, as (c, r, s) triples.
std::vector<std::array<int, 3>> voxelsWith(MRI *mri, float value) {
  std::vector<std::array<int, 3>> out;
  for (int s = 0; s < mri->depth; s++)
    for (int r = 0; r < mri->height; r++)
      for (int c = 0; c < mri->width; c++)
        if (MRIgetVoxVal(mri, c, r, s, 0) == value) out.push_back({c, r, s});
  return out;
}

}  // namespace

TEST_F(Waymarker, ClearedVolumeHoldsOnlyThePath) {
  for (const char *flag : {"-clear", "-CLEAR", "-Clear"}) {
    SCOPED_TRACE(flag);
    const std::string out = dir.file("out.qvz");
    const auto r = run({scanner, input, "3", out, flag});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // a scanner-RAS label needs no conversion
    MRI *mri = MRIread(out.c_str());
    ASSERT_NE(mri, nullptr);
    EXPECT_EQ(mri->type, MRI_INT);
    const auto path = voxelsWith(mri, 3);
    ASSERT_EQ(path.size(), 16u);
    for (size_t i = 0; i < path.size(); i++) EXPECT_EQ(path[i], (std::array<int, 3>{int(i) + 2, 10, 10}));
    EXPECT_EQ(voxelsWith(mri, 0).size(), 20u * 20 * 20 - 16);
    MRIfree(&mri);
  }
}

TEST_F(Waymarker, KeptVolumeChangesOnlyOnThePath) {
  // Without the dash the fifth argument is not the clear flag; a surface-RAS
  // label is converted with a notice.
  const std::string tkreg = dir.write("tk.label", lineLabel("#!ascii label , from subject  vox2ras=TkReg", 5, 9));
  const auto r = run({tkreg, input, "44", input, "clear", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Label coordinates are converted to scanner ras for " + tkreg + "\n");
  MRI *mri = MRIread(input.c_str());
  ASSERT_NE(mri, nullptr);
  EXPECT_EQ(mri->type, MRI_UCHAR);
  EXPECT_EQ(voxelsWith(mri, 44).size(), 5u);
  EXPECT_EQ(voxelsWith(mri, 7).size(), 20u * 20 * 20 - 5);
  MRIfree(&mri);
}

// A diagonal path is drawn without gaps: consecutive voxels touch.
TEST_F(Waymarker, DiagonalPathIsConnected) {
  const std::string diag = dir.write("d.label", "#!ascii label vox2ras=scanner\n3\n-1 8 -8 -8 0\n-1 0 3 -2 0\n-1 -8 8 8 0\n");
  const std::string out = dir.file("d.qvz");
  ASSERT_EQ(run({diag, input, "9", out, "-clear"}).status, 0);
  MRI *mri = MRIread(out.c_str());
  ASSERT_NE(mri, nullptr);
  const auto path = voxelsWith(mri, 9);
  ASSERT_GT(path.size(), 16u);
  // Every path voxel has a path neighbour, and the ends are there.
  for (const auto &v : path) {
    bool touched = false;
    for (const auto &w : path)
      if (w != v && std::abs(w[0] - v[0]) <= 1 && std::abs(w[1] - v[1]) <= 1 && std::abs(w[2] - v[2]) <= 1) touched = true;
    EXPECT_TRUE(touched) << v[0] << " " << v[1] << " " << v[2];
  }
  EXPECT_EQ(MRIgetVoxVal(mri, 2, 18, 2, 0), 9);   // RAS (8, -8, -8)
  EXPECT_EQ(MRIgetVoxVal(mri, 18, 2, 18, 0), 9);  // RAS (-8, 8, 8)
  MRIfree(&mri);
}

TEST_F(Waymarker, UsageAndErrors) {
  const auto u = run({scanner, input, "3"});
  EXPECT_EQ(u.status, 255);
  EXPECT_EQ(u.out,
            "waymarker <waypoint file> <input volume file> <label value> <output volume label file> [-clear]\n\n"
            "  Example: waymarker wp.label input.qvz 3 label_out.qvz\n\n"
            "  If -clear option is given, input volume will be cleared first. \n"
            "  If output is the same as input, input volume file will be overwritten.\n\n");
  const std::string one = dir.write("one.label", "#!ascii label vox2ras=scanner\n1\n-1 0 0 0 0\n");
  const std::string out = dir.file("o.qvz");
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing volume", {scanner, dir.file("none.qvz"), "3", out}, "Could not read volume info from " + dir.file("none.qvz")},
      {"missing volume, clear", {scanner, dir.file("none.qvz"), "3", out, "-clear"},
       "Could not read volume info from " + dir.file("none.qvz")},
      {"missing label", {dir.file("none.label"), input, "3", out}, "Could not load point set from " + dir.file("none.label")},
      {"one point", {one, input, "3", out}, "Label has less than 2 points. Cannot go on.\n"},
      {"zero value", {scanner, input, "0", out}, "Please enter a valid label value\n"},
      {"negative value", {scanner, input, "-2", out}, "Please enter a valid label value\n"},
      {"no number", {scanner, input, "abc", out}, "Please enter a valid label value\n"},
      {"beyond an int", {scanner, input, "4294967299", out}, "Please enter a valid label value\n"},
      // Values that would be written as another value: not whole, with
      // trailing characters, or beyond what the voxels hold.
      {"exponent", {scanner, input, "1e10", out}, "Please enter a valid label value\n"},
      {"fraction", {scanner, input, "3.7", out}, "Please enter a valid label value\n"},
      {"trailing letters", {scanner, input, "12abc", out}, "Please enter a valid label value\n"},
      {"empty", {scanner, input, "", out}, "Please enter a valid label value\n"},
      {"beyond a byte", {scanner, input, "256", out}, "Please enter a valid label value\n"},
      {"beyond an int, clear", {scanner, input, "2147483648", out, "-clear"}, "Please enter a valid label value\n"},
      {"unwritable output", {scanner, input, "3", dir.file("no/dir/o.qvz")},
       "Failed to write volume to " + dir.file("no/dir/o.qvz") + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// The label value must be a whole number the output voxels hold as it is:
// the input's voxel type decides, or MRI_INT with -clear.
TEST_F(Waymarker, LabelValueMustFitTheOutputVoxels) {
  const struct {
    int type;
    const char *value;
    bool clear, accepted;
  } cases[] = {
      {MRI_UCHAR, "255", false, true},          {MRI_UCHAR, "256", false, false},
      {MRI_INT16, "32767", false, true},        {MRI_INT16, "32768", false, false},
      {MRI_UINT16, "65535", false, true},       {MRI_UINT16, "65536", false, false},
      {MRI_FLOAT, "16777216", false, true},     {MRI_FLOAT, "16777217", false, false},
      {MRI_INT, "2147483647", false, true},     {MRI_UCHAR, "2147483647", true, true},
      {MRI_UCHAR, "+12", false, true},          {MRI_UCHAR, "0x10", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.value);
    MRI *mri = MRIallocSequence(20, 20, 20, c.type, 1);
    const std::string in = dir.file("typed.qvz"), out = dir.file("typed-out.qvz");
    ASSERT_EQ(MRIwrite(mri, in.c_str()), 0);
    MRIfree(&mri);
    std::vector<std::string> args = {scanner, in, c.value, out};
    if (c.clear) args.push_back("-clear");
    const auto r = run(args);
    EXPECT_EQ(r.status, c.accepted ? 0 : 255) << r.err;
    if (!c.accepted) {
      EXPECT_EQ(r.err, "Please enter a valid label value\n");
      continue;
    }
    mri = MRIread(out.c_str());
    ASSERT_NE(mri, nullptr);
    EXPECT_EQ(MRIgetVoxVal(mri, 2, 10, 10, 0), static_cast<float>(std::strtoll(c.value, nullptr, 10)));
    MRIfree(&mri);
  }
}

// An output that cannot be written is a failure (status 255) with its
// message; a write that fails part way leaves an earlier output byte for
// byte, with no temporary file beside it.
TEST_F(Waymarker, FailedWritesKeepTheEarlierOutput) {
  if (access("/dev/full", W_OK) == 0) {
    const std::string full = dir.file("full.qvx");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    const auto r = run({scanner, input, "3", full});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Failed to write volume to " + full + "\n"), std::string::npos) << r.err;
  }
  const std::string out = dir.file("kept/path.qvx");
  ASSERT_EQ(mkdir(dir.file("kept").c_str(), 0755), 0);
  ASSERT_EQ(run({scanner, input, "3", out}).status, 0);
  const auto before = kqtest::folderContents(dir.file("kept"));
  const auto r = kqtest::runProgramWithFileSizeLimit(kWaymarker, {scanner, input, "5", out}, 1000);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Failed to write volume to " + out), std::string::npos) << r.err;
  kqtest::expectFolderUnchanged(before, dir.file("kept"));
}

// Into a pipe: /dev/stdout with a format keyword gets the volume, byte for
// byte what a file of that format gets; without one the run ends with the
// write's error instead of waiting for ever on a read of the pipe.
TEST_F(Waymarker, WritesIntoAPipeThroughDevStdout) {
  const std::string file = dir.file("path.nii");
  ASSERT_EQ(run({scanner, input, "3", file}).status, 0);
  const auto r = run({scanner, input, "3", "/dev/stdout@nii"});
  ASSERT_FALSE(r.stillRunning);
  EXPECT_EQ(r.status, 0) << r.err;
  const kqtest::Bytes bytes = kqtest::readBytes(file);
  EXPECT_EQ(r.out, std::string(bytes.begin(), bytes.end()));
  const auto nameless = run({scanner, input, "3", "/dev/stdout"});
  ASSERT_FALSE(nameless.stillRunning);
  EXPECT_EQ(nameless.status, 255);
  EXPECT_NE(nameless.err.find("unknown file type for file (/dev/stdout)"), std::string::npos) << nameless.err;
}

// Standard output sent to a file, and the volume named by a link of the
// test's own that leads to it (as /dev/stdout does): the file holds the
// volume alone, byte for byte what a file of that format gets, the notice
// goes to standard error, the link stays a link. A link to a regular file
// gets the volume into that file and stays too; the notice then stays on
// standard output.
TEST_F(Waymarker, LinksAndStandardOutputAsAFile) {
  const std::string tkreg = dir.write("tk.label", lineLabel("#!ascii label vox2ras=TkReg", 5, 9));
  const std::string file = dir.file("path.nii");
  ASSERT_EQ(run({tkreg, input, "3", file}).status, 0);
  const kqtest::Bytes expected = kqtest::readBytes(file);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  const std::string redirected = dir.file("out/redirected.nii"), target = dir.file("out/target.nii");
  ASSERT_EQ(symlink("/proc/self/fd/1", dir.file("out/stdout").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), dir.file("out/link.nii").c_str()), 0);
  const std::string notice = "Label coordinates are converted to scanner ras for " + tkreg + "\n";
  const struct {
    const char *name, *written;
    bool toStdout;
  } cases[] = {{"out/stdout@nii", "out/redirected.nii", true}, {"out/link.nii", "out/target.nii", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("out/target.nii", "earlier");
    const int fd = open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    kqtest::ProgramStart how;
    how.stdoutFd = fd;
    const auto r = kqtest::runProgramWith(kWaymarker, {tkreg, input, "3", dir.file(c.name)}, how);
    close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kqtest::readBytes(dir.file(c.written)) == expected);
    EXPECT_EQ(r.err, c.toStdout ? notice : "");
    if (!c.toStdout) {
      EXPECT_EQ(kqtest::readText(redirected), notice);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out/stdout")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out/link.nii")));
    const auto left = kqtest::folderContents(dir.file("out"));
    EXPECT_EQ(left.size(), 4u); // the two links and the two files
  }
}

// /dev/stdout itself with standard output sent to a file, in a mount
// namespace of the test's own whose /dev is a small tmpfs holding the
// system's links (where the system allows one): the file gets the volume
// and /dev/stdout stays the link it was, nothing added beside it.
TEST_F(Waymarker, DevStdoutAsAFileInAPrivateNamespace) {
  if (kqtest::runProgram("/usr/bin/unshare", {"-m", "/bin/true"}).status != 0)
    GTEST_SKIP() << "no mount namespaces here";
  const std::string file = dir.file("path.nii");
  ASSERT_EQ(run({scanner, input, "3", file}).status, 0);
  const kqtest::Bytes expected = kqtest::readBytes(file);
  const std::string script = dir.write("dev.sh",
                                       "mount -t tmpfs -o size=64k kqdev /dev || exit 97\n"
                                       "ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/1 /dev/stdout &&\n"
                                       "  ln -s /proc/self/fd/2 /dev/stderr || exit 97\n"
                                       "\"$@\"; rc=$?\n"
                                       "[ -L /dev/stdout ] || echo 'not a link' >&2\n"
                                       "ls -A /dev >&2\n"
                                       "exit $rc\n");
  const std::string redirected = dir.file("redirected.nii");
  const int fd = open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  kqtest::ProgramStart how;
  how.stdoutFd = fd;
  const auto r = kqtest::runProgramWith(
      "/usr/bin/unshare", {"-m", "/bin/sh", script, kWaymarker, scanner, input, "3", "/dev/stdout@nii"}, how);
  close(fd);
  ASSERT_NE(r.status, 97) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "fd\nstderr\nstdout\n");
  EXPECT_TRUE(kqtest::readBytes(redirected) == expected);
}

// The output may replace the input volume, never the waypoint file (by any
// of its names): that is refused before anything is read.
TEST_F(Waymarker, OutputOverTheWaypointsIsRefused) {
  const auto before = kqtest::readBytes(scanner);
  ASSERT_EQ(link(scanner.c_str(), dir.file("hard.label").c_str()), 0);
  const std::string stem = scanner.substr(0, scanner.size() - 6);  // the reader adds ".label"
  for (const std::string &out : {scanner, dir.file("hard.label")}) {
    for (const std::string &waypoints : {scanner, stem}) {
      SCOPED_TRACE(out + " " + waypoints);
      const auto r = run({waypoints, input, "3", out});
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("is the waypoint file"), std::string::npos) << r.err;
      EXPECT_EQ(kqtest::readBytes(scanner), before);
    }
  }
  EXPECT_EQ(run({scanner, input, "3", input}).status, 0);
}

// No file the output volume writes may be a waypoint file: not the name
// left once a format keyword is cut, nor the other file of a pair.
TEST_F(Waymarker, OutputFilesOverTheWaypointsAreRefused) {
  const std::string plain = dir.write("pts", lineLabel("#!ascii label vox2ras=scanner", 2, 17));
  const std::string header = dir.write("way.hdr", lineLabel("#!ascii label vox2ras=scanner", 2, 17));
  const struct {
    std::string waypoints, out;
  } cases[] = {{plain, plain + "@nii"}, {header, dir.file("way.img")}, {header, dir.file("way@nifti1")}};
  const auto before = kqtest::folderContents(dir.dir());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    const auto r = run({c.waypoints, input, "3", c.out});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("The output " + c.out + " is the waypoint file " + c.waypoints), std::string::npos)
        << r.err;
    kqtest::expectFolderUnchanged(before, dir.dir());
  }
  EXPECT_EQ(run({plain, input, "3", dir.file("path.img")}).status, 0);
}
