// The decompression helper on files compressed by dcmtk: its output holds
// the pixels of the original, is read by dcmtk and pydicom, and damaged or
// unsuitable input gives an error status without output.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "dicom_series.h"
#include "test_files.h"

namespace {

using kqtest::ChildResult;
using kqtest::TempDir;

const std::string kHelper = std::string(KQ_TEST_BIN_DIR) + "/kqdcmdecompress";

// The helper's run; a sanitizer's report fails the test (its exit status
// could pass for the helper's own).
ChildResult helper(const std::vector<std::string> &args) {
  ChildResult r = kqtest::runProgram(kHelper, args);
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
  return r;
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Pixel arrays of pairs of files compared by pydicom (within a tolerance),
// with the transfer syntax and patient of the first of each pair.
const char *kCompare = R"(
import sys, pydicom, numpy as np
args = sys.argv[1:]
for i in range(0, len(args), 3):
    a, b, tol = pydicom.dcmread(args[i]), pydicom.dcmread(args[i + 1]), int(args[i + 2])
    d = np.abs(a.pixel_array.astype(int) - b.pixel_array.astype(int)).max()
    assert d <= tol, (args[i], d)
    print(a.file_meta.TransferSyntaxUID, a.PatientName)
)";

struct Files {
  TempDir dir;
  std::string plain16, plain8;
  bool ok = false;
  Files() {
    if (!kqtest::haveDicomPython() || !kqtest::haveTool("dcmcrle") || !kqtest::haveTool("dcmcjpeg"))
      return;
    const auto a = kqtest::makeDicomSeries(
        {{dir.file("a"), "{\"slices\": 1, \"rows\": 6, \"cols\": 9, \"base\": 3000}"},
         {dir.file("b"), "{\"slices\": 1, \"rows\": 16, \"cols\": 16, \"bits\": 8}"}});
    if (a.size() != 2)
      return;
    plain16 = a[0];
    plain8 = a[1];
    ok = tool("dcmcrle", {plain16, dir.file("rle16.dcm")}) &&
         tool("dcmcjpeg", {"+e1", plain16, dir.file("jls16.dcm")}) &&
         tool("dcmcrle", {plain8, dir.file("rle8.dcm")}) &&
         tool("dcmcjpeg", {"+e1", plain8, dir.file("jls8.dcm")}) &&
         tool("dcmcjpeg", {"+eb", plain8, dir.file("base8.dcm")}) &&
         tool("dcmdjpeg", {dir.file("base8.dcm"), dir.file("base8_dcmtk.dcm")});
  }
  static bool tool(const std::string &name, const std::vector<std::string> &args) {
    return kqtest::runProgram("/usr/bin/" + name, args).status == 0;
  }
};

// The files are made once for the suite.
class kqdcmdecompress : public testing::Test {
protected:
  static void SetUpTestSuite() { files_ = new Files; }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    if (!files_->ok)
      GTEST_SKIP() << "pydicom or dcmtk not available";
  }
  static Files *files_;
};
Files *kqdcmdecompress::files_ = nullptr;

TEST_F(kqdcmdecompress, DecodesWhatDcmtkEncodes) {
  const Files &f = *files_;
  const struct {
    const char *in, *mode;
    std::string reference;
    int tolerance;
  } cases[] = {{"rle16.dcm", "--rle", f.plain16, 0},     {"jls16.dcm", "--jpeg", f.plain16, 0},
               {"rle8.dcm", "--rle", f.plain8, 0},       {"jls8.dcm", "--jpeg", f.plain8, 0},
               {"base8.dcm", "--jpeg", f.dir.file("base8_dcmtk.dcm"), 1}};
  std::vector<std::string> compare = {"-c", kCompare};
  std::string expected;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = f.dir.file(std::string("out_") + c.in);
    const ChildResult r = helper({"--i", f.dir.file(c.in), "--o", out, c.mode});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const ChildResult dump = kqtest::runProgram("/usr/bin/dcmdump", {out});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("=LittleEndianExplicit"), std::string::npos);
    compare.insert(compare.end(), {out, c.reference, std::to_string(c.tolerance)});
    expected += "1.2.840.10008.1.2.1 Test^Phantom\n";
  }
  const ChildResult py = kqtest::runProgram(kqtest::systemPython(), compare);
  EXPECT_EQ(py.status, 0) << py.out << py.err;
  EXPECT_EQ(py.out, expected);
}

TEST_F(kqdcmdecompress, RefusesWhatItCannotDecode) {
  const Files &f = *files_;
  const std::string rle = kqtest::readText(f.dir.file("rle16.dcm"));
  const std::string jls = kqtest::readText(f.dir.file("jls16.dcm"));
  const std::string in = f.dir.file("rle16.dcm"), out = f.dir.file("out.dcm");
  // The fragment lengths of the RLE file sit right after its pixel data
  // tag; a damaged one points outside the file.
  std::string longFragment = rle;
  const size_t px = longFragment.rfind(std::string("\xe0\x7f\x10\x00", 4));
  ASSERT_NE(px, std::string::npos);
  longFragment[px + 12 + 8 + 4 + 7] = '\x7f';
  std::string badSegments = rle;
  badSegments[px + 12 + 8 + 4 + 8] = '\x40'; // 64 segments in the RLE header
  // Rows beyond what the decoders hold.
  std::string tall = rle;
  const size_t rowsAt = tall.find(std::string("\x28\x00\x10\x00US\x02\x00", 8));
  ASSERT_NE(rowsAt, std::string::npos);
  tall[rowsAt + 8] = '\x40';
  tall[rowsAt + 9] = '\x9c'; // 40000
  const struct {
    const char *label;
    std::vector<std::string> args;
    std::string file, content, message;
  } cases[] = {
      {"no mode", {"--i", in, "--o", out}, "", "", "usage:"},
      {"no output", {"--i", in, "--rle"}, "", "", "usage:"},
      {"unknown option", {"--i", in, "--o", out, "--rle", "-x"}, "", "", "usage:"},
      {"wrong mode", {"--i", in, "--o", out, "--jpeg"}, "", "", "not JPEG"},
      {"not compressed", {"--i", f.plain16, "--o", out, "--rle"}, "", "", "not RLE"},
      {"missing file", {"--i", f.dir.file("none.dcm"), "--o", out, "--rle"}, "", "", "cannot open"},
      {"not DICOM", {"--i", f.dir.file("text.dcm"), "--o", out, "--rle"}, "text.dcm",
       std::string(400, 't'), "is not a DICOM file"},
      {"truncated", {"--i", f.dir.file("cut.dcm"), "--o", out, "--rle"}, "cut.dcm",
       rle.substr(0, rle.size() - 40), "the file ends inside an element"},
      {"fragment beyond the file", {"--i", f.dir.file("long.dcm"), "--o", out, "--rle"}, "long.dcm",
       longFragment, "the file ends inside an element"},
      {"bad RLE header", {"--i", f.dir.file("seg.dcm"), "--o", out, "--rle"}, "seg.dcm", badSegments,
       "cannot decode"},
      {"too many rows", {"--i", f.dir.file("tall.dcm"), "--o", out, "--rle"}, "tall.dcm", tall,
       "unsupported image: 9 x 40000 of 16 bits"},
      {"bad JPEG", {"--i", f.dir.file("jcut.dcm"), "--o", out, "--jpeg"}, "jcut.dcm",
       jls.substr(0, px) + std::string(jls.size() - px, '\0'), "kqdcmdecompress:"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.file.empty())
      f.dir.write(c.file, c.content);
    const ChildResult r = helper(c.args);
    EXPECT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
  }
}

// A disk that fills while the output is written: the run fails, the file of
// an earlier run is left as it was and nothing is left beside it. The disk
// is a one-page tmpfs in a mount namespace of the test's own (where the
// system allows one), already full with that earlier file; the folder is
// listed from inside the namespace.
TEST_F(kqdcmdecompress, FullDiskLeavesTheEarlierOutputAlone) {
  if (kqtest::runProgram("/usr/bin/unshare", {"-m", "/bin/true"}).status != 0)
    GTEST_SKIP() << "no mount namespaces here";
  const Files &f = *files_;
  TempDir dir;
  const std::string disk = dir.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  const std::string script =
      dir.write("full.sh", "mount -t tmpfs -o size=4k kqfull \"$1\" || exit 97\n"
                           "printf earlier > \"$1/out.dcm\" || exit 97\n"
                           "\"$2\" --i \"$3\" --o \"$1/out.dcm\" --rle; echo \"status $?\"\n"
                           "ls -A \"$1\"; cat \"$1/out.dcm\"\n");
  const ChildResult r = kqtest::runProgram(
      "/usr/bin/unshare", {"-m", "/bin/sh", script, disk, kHelper, f.dir.file("rle16.dcm")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "status 1\nout.dcm\nearlier");
  EXPECT_NE(r.err.find("kqdcmdecompress: cannot write " + disk + "/out.dcm"), std::string::npos)
      << r.err;
}

} // namespace
