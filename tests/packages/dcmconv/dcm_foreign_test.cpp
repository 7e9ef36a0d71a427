// ECAT7 input: files built block by block (main header, directory blocks,
// image subheaders, pixels) in either byte order, read into the record and
// header, converted to NIfTI read back by nibabel, and corrupt directories
// and sizes refused.
// series_test_util.h (dirent.h) first: the NIfTI header defines DT_UNKNOWN.
#include "series_test_util.h"

#include "dcm_foreign.h"

#include "ecat_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>


using dcmtest::EcatBuilder;
using dcmtest::EcatVolume;
using seriestest::exists;
using seriestest::TempDir;

namespace {

std::string writeEcat(const std::string &path, const std::vector<unsigned char> &b) {
  seriestest::writeFile(path, std::string(b.begin(), b.end()));
  return path;
}

struct Read {
  unsigned char *img = nullptr;
  TDICOMdata d;
  nifti_1_header h;
  std::string out;
  ~Read() { free(img); }
};

void readFile(const std::string &path, Read *r, int verbosity = 0) {
  clear_dicom_data(&r->d);
  TDCMopts o = seriestest::testOpts("");
  o.verbosity = verbosity;
  r->out = seriestest::captureOutput(
      [&] { r->img = readEcat7(path.c_str(), &r->d, &r->h, o, true); });
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(dcm_foreign, OneBigEndianVolume) {
  TempDir dir;
  EcatBuilder e;
  e.vols.resize(1);
  Read r;
  readFile(writeEcat(dir / "one.v", e.bytes()), &r, 1);
  ASSERT_NE(r.img, nullptr) << r.out;
  EXPECT_EQ(r.h.datatype, DT_INT16);
  EXPECT_EQ(r.h.dim[1], 11);
  EXPECT_EQ(r.h.dim[2], 7);
  EXPECT_EQ(r.h.dim[3], 5);
  EXPECT_FLOAT_EQ(r.d.xyzMM[1], 2.0f);
  EXPECT_FLOAT_EQ(r.h.scl_slope, 1.0f); // 0.5 x calibration 2
  EXPECT_FLOAT_EQ(r.d.TR, 60000.0f);
  EXPECT_STREQ(r.d.manufacturersModelName, "962");
  EXPECT_STREQ(r.d.seriesDescription, "A_B_C_D");
  EXPECT_STREQ(r.d.procedureStepDescription, "FDG__x_y");
  EXPECT_FLOAT_EQ(r.d.ecatIsotopeHalfLife, 6586.2f);
  const int16_t *v = reinterpret_cast<const int16_t *>(r.img);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[11 * 7 * 5 - 1], 11 * 7 * 5 - 1);
  EXPECT_TRUE(has(r.out, " NIfTI scale slope            1\n")) << r.out;
  // The spatial transform: negated voxel sizes, origin near the centre.
  EXPECT_FLOAT_EQ(r.h.srow_x[0], -2.0f);
  EXPECT_FLOAT_EQ(r.h.srow_x[3], 9.0f);
}

TEST(dcm_foreign, VolumesInBothByteOrders) {
  struct Case {
    const char *name;
    bool bigEndian;
    int16_t type;
    std::vector<float> scales;
    std::vector<int32_t> starts;
    bool ok;
    int datatype;
    float tr;
  } cases[] = {
      {"three 16-bit, little-endian", false, 6, {0.5f, 0.5f, 0.5f}, {0, 60000, 120000}, true,
       DT_INT16, 60000},
      {"scales differ, 16-bit: float", true, 6, {0.5f, 0.25f}, {0, 30000}, true, DT_FLOAT32,
       30000},
      {"scales differ, 8-bit: refused", true, 1, {0.5f, 0.25f}, {0, 30000}, false, 0, 0},
      {"32-bit integers", true, 7, {1.0f}, {0}, true, DT_INT32, 60000},
      {"unsupported data type", true, 3, {1.0f}, {0}, false, 0, 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EcatBuilder e;
    e.bigEndian = c.bigEndian;
    for (size_t i = 0; i < c.scales.size(); i++) {
      EcatVolume v;
      v.dataType = c.type;
      v.scale = c.scales[i];
      v.start = c.starts[i];
      e.vols.push_back(v);
    }
    Read r;
    readFile(writeEcat(dir / "f.v", e.bytes()), &r);
    ASSERT_EQ(r.img != nullptr, c.ok) << r.out;
    if (!c.ok)
      continue;
    EXPECT_EQ(r.h.datatype, c.datatype);
    EXPECT_EQ(r.h.dim[4] > 1 ? r.h.dim[4] : 1, (int)c.scales.size());
    EXPECT_FLOAT_EQ(r.d.TR, c.tr);
    if (c.datatype == DT_FLOAT32) {
      // Each volume scaled by its own factor times the calibration.
      const float *f = reinterpret_cast<const float *>(r.img);
      const size_t n = 11 * 7 * 5;
      EXPECT_FLOAT_EQ(f[3], 3 * 0.5f * 2);
      EXPECT_FLOAT_EQ(f[n + 3], (100 + 3) * 0.25f * 2);
      EXPECT_FLOAT_EQ(r.h.scl_slope, 1.0f);
    }
  }
}

// Damaged files are refused with a message: nothing is read outside the
// file and no directory chain is followed forever.
TEST(dcm_foreign, DamagedFilesAreRefused) {
  auto base = [] {
    EcatBuilder e;
    e.vols.resize(2);
    return e.bytes();
  };
  auto put32be = [](std::vector<unsigned char> &f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
      f[at + (size_t)i] = (unsigned char)(v >> (24 - 8 * i));
  };
  struct Case {
    const char *name;
    std::vector<unsigned char> bytes;
    const char *message;
  };
  std::vector<Case> cases;
  {
    std::vector<unsigned char> f = base();
    f.resize(300);
    cases.push_back({"shorter than its header", f, "Problem reading ECAT7 file!"});
  }
  {
    std::vector<unsigned char> f = base();
    f[0] = 'X';
    cases.push_back({"no signature", f, "Signature not 'MATRIX'"});
  }
  {
    std::vector<unsigned char> f = base();
    f[50] = 0;
    f[51] = 40;
    cases.push_back({"unknown file type", f, "Unknown ECAT file type 40"});
  }
  {
    // A full directory block whose next block is itself.
    EcatBuilder e;
    e.vols.resize(31);
    std::vector<unsigned char> f = e.bytes();
    put32be(f, 512 + 4, 2);
    cases.push_back({"directory chain loops", f, ""});
  }
  {
    std::vector<unsigned char> f = base();
    put32be(f, 512, (uint32_t)-40); // free -40 + used 71 = 31
    put32be(f, 512 + 12, 71);
    cases.push_back({"more entries than a block holds", f, "Failure to extract ECAT7 images"});
  }
  {
    std::vector<unsigned char> f = base();
    f.resize(f.size() - 400); // the last volume ends 254 bytes before the file
    cases.push_back({"pixels cut short", f, "do not fit in the file"});
  }
  {
    std::vector<unsigned char> f = base();
    for (size_t block : {3, 6}) { // both subheaders: 32512 x 32512 x 5
      f[(block - 1) * 512 + 4] = 0x7F;
      f[(block - 1) * 512 + 6] = 0x7F;
    }
    cases.push_back({"huge dimensions", f, "do not fit in the file"});
  }
  {
    std::vector<unsigned char> f = base();
    put32be(f, 512 + 16 + 4, 900000); // start block far beyond the end
    cases.push_back({"start block past the end", f, "Error reading ECAT file (image header)"});
  }
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Read r;
    readFile(writeEcat(dir / "bad.v", c.bytes), &r);
    if (std::string(c.name) == "directory chain loops") {
      // The loop is left after its first pass: the 31 volumes of the block.
      ASSERT_NE(r.img, nullptr) << r.out;
      EXPECT_EQ(r.h.dim[4], 31);
      continue;
    }
    EXPECT_EQ(r.img, nullptr) << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
  }
}

TEST(dcm_foreign, TooManyVolumesAreRefused) {
  TempDir dir;
  EcatBuilder e;
  EcatVolume v;
  v.x = v.y = v.z = 1;
  e.vols.assign(kMaxECATVols, v);
  Read r;
  readFile(writeEcat(dir / "many.v", e.bytes()), &r);
  EXPECT_EQ(r.img, nullptr);
  EXPECT_TRUE(has(r.out, "Increase kMaxVols")) << r.out.substr(0, 400);
}

TEST(dcm_foreign, StrCleanReplacesSeparatorsAndStopsAtControls) {
  char a[] = "A B,C/D\\E^F%G*H";
  strClean(a);
  EXPECT_STREQ(a, "A_B_C_D_E_F_G_H");
  char b[] = "ok\x01gone";
  strClean(b);
  EXPECT_STREQ(b, "ok");
}

// A folder whose only content is an ECAT file: converted to NIfTI that
// nibabel reads with the ECAT pixels.
TEST(dcm_foreign, FolderWithAnEcatFileConverts) {
  TempDir dir;
  EcatBuilder e;
  e.vols.resize(2);
  e.vols[1].start = 60000;
  writeEcat(dir / "pet.v", e.bytes());
  TDCMopts o = seriestest::testOpts(dir.path, "", "pet");
  o.isGz = true;
  o.isCreateBIDS = true;
  std::string log;
  EXPECT_EQ(seriestest::loadDirCaptured(&o, &log), 0) << log;
  ASSERT_TRUE(exists(dir / "pet.nii.gz")) << log;
  EXPECT_TRUE(exists(dir / "pet.json")) << log;
  if (!seriestest::haveSystemPythonModule("nibabel"))
    GTEST_SKIP() << "python3-nibabel missing";
  std::string report;
  EXPECT_EQ(seriestest::runPython(
                "import sys, nibabel as nib, numpy as np\n"
                "img = nib.load(sys.argv[1])\n"
                "d = np.asanyarray(img.dataobj)\n"
                "n = 11 * 7 * 5\n"
                "want = (np.arange(2)[:, None] * 100 + np.arange(n)).reshape(2, 5, 7, 11)\n"
                "want = want.transpose(3, 2, 1, 0)\n"
                "ok = d.shape == (11, 7, 5, 2) and (d == want).all()\n"
                "ok = ok and np.allclose(img.header.get_zooms()[:3], 2.0)\n"
                "sys.exit(0 if ok else print(d.shape, img.header.get_zooms()) or 1)\n",
                {dir / "pet.nii.gz"}, &report),
            0)
      << report;
  // nibabel's own ECAT reader takes the built file to the same frames (the
  // fixture holds to the format, not only to this reader). It turns rows and
  // planes around and places the volume by a convention of its own, so the
  // values are compared in the file's order, and the voxel sizes.
  EXPECT_EQ(seriestest::runPython(
                "import sys, nibabel as nib, numpy as np\n"
                "ours = nib.load(sys.argv[1])\n"
                "ecat = nib.ecat.load(sys.argv[2])\n"
                "theirs = np.asanyarray(ecat.dataobj, dtype=np.float64)[:, ::-1, ::-1]\n"
                "mine = ours.get_fdata()\n"
                "ok = theirs.shape == mine.shape and np.allclose(theirs, mine)\n"
                "ok = ok and np.allclose(np.linalg.norm(ecat.affine[:3, :3], axis=0), 2.0)\n"
                "sys.exit(0 if ok else print(theirs.shape, mine.shape,\n"
                "                            theirs.ravel()[:4], mine.ravel()[:4]) or 1)\n",
                {dir / "pet.nii.gz", dir / "pet.v"}, &report),
            0)
      << report;
}

// With results kept in memory (the volume reader's adapter) ECAT files met
// by the folder search are left alone.
TEST(dcm_foreign, InMemoryConversionsLeaveEcatFilesAlone) {
  TempDir dir;
  EcatBuilder e;
  e.vols.resize(1);
  std::string path = writeEcat(dir / "pet.v", e.bytes());
  TDCMopts o = seriestest::testOpts(dir.path);
  o.isInMemoryOnly = true;
  EXPECT_EQ(convert_foreign(path.c_str(), o), 1);
  std::vector<std::string> files;
  seriestest::listTree(dir.path, "", &files);
  EXPECT_EQ(files.size(), 1u);
}

} // namespace
