// Three-frame displacement volumes written as ITK displacement fields: the
// header and data as bytes, and the NIfTI tools' view of them.

#include "itkwarp.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <nifti1.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "gcamorph.h"
#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// Each value spells its own position: column 4, row 3, slice 2, frame 2 holds 4 + 30 + 200 + 2000
// + 0.5 = 2234.5. The extents stay below 10, so no two voxels share a value and a wrong order
// shows up. The caller owns the volume.
MRI *displacements(int frames, int type = MRI_FLOAT) {
  MRI *m = MRIallocSequence(5, 4, 3, type, frames);
  for (int f = 0; f < frames; f++)
    for (int s = 0; s < 3; s++)
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 5; c++)
          MRIsetVoxVal(m, c, r, s, f, c + 10 * r + 100 * s + 1000 * f + 0.5f);
  m->xsize = 1.5f;
  m->ysize = 2;
  m->zsize = 2.5f;
  m->c_r = 4;
  m->c_a = -6;
  m->c_s = 8;
  return m;
}

// The whole file, through gzip when it is compressed.
std::string fileBytes(const std::string &p) {
  // gzopen also reads a file that is not compressed, unchanged, so one reader serves both names. A
  // file that cannot be opened gives an empty string.
  gzFile g = gzopen(p.c_str(), "rb");
  std::string s;
  char buf[4096];
  for (int n; g && (n = gzread(g, buf, sizeof buf)) > 0;)
    s.append(buf, n);
  if (g)
    gzclose(g);
  return s;
}

TEST(itkwarp, HeaderAndDataAreLaidOutAsAVectorField) {
  TempDir d;
  MriPtr m(displacements(3));
  for (const char *name : {"w.nii", "w.nii.gz"}) {
    SCOPED_TRACE(name);
    const std::string p = d.file(name);
    ASSERT_EQ(MRIwriteType(m.get(), p.c_str(), VOLFMT_ITK_WARP), 0);
    const kqtest::Bytes raw = kqtest::readBytes(p);
    // A gzip stream starts with the bytes 1f 8b. The raw file has to be examined because fileBytes
    // hides whether it was compressed.
    const bool gz = raw.size() > 2 && raw[0] == 0x1f && raw[1] == 0x8b;
    EXPECT_EQ(gz, std::string(name).back() == 'z');
    const std::string b = fileBytes(p);
    // 352 bytes before the data plus 60 voxels of 3 floats, 720 bytes, make 1072. ASSERT stops
    // here on a short file, before the copy and the reads below could run past its end.
    ASSERT_EQ(b.size(), 352u + 5 * 4 * 3 * 3 * 4);
    nifti_1_header h;
    std::memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.sizeof_hdr, 348);
    EXPECT_EQ(h.regular, 'r');
    // There are five dimensions: the three components sit in the fifth, and the fourth, time, has
    // length 1 instead of the input's 3 frames.
    const short dims[8] = {5, 5, 4, 3, 1, 3, 1, 1};
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(h.dim[i], dims[i]) << i;
    EXPECT_EQ(h.intent_code, 1007);
    EXPECT_EQ(h.datatype, 16);
    EXPECT_EQ(h.bitpix, 32);
    EXPECT_FLOAT_EQ(h.pixdim[1], 1.5f);
    EXPECT_FLOAT_EQ(h.pixdim[3], 2.5f);
    EXPECT_EQ(h.pixdim[4], 0);
    EXPECT_EQ(h.vox_offset, 352);
    EXPECT_EQ(h.xyzt_units, 2);
    EXPECT_EQ(std::string(h.descrip).rfind("Kortiq ", 0), 0u);
    EXPECT_EQ(h.qform_code, 2);
    EXPECT_EQ(h.sform_code, 1);
    EXPECT_EQ(std::memcmp(h.magic, "n+1\0", 4), 0);
    // Coronal default: column axis -x; voxel 0 at the centre minus half.
    EXPECT_FLOAT_EQ(h.srow_x[0], -1.5f);
    // The centre 4 plus half the extent, 1.5 * 5 / 2 = 3.75, gives 7.75. The product is formed
    // first as a float, so 5 / 2 is not cut to 2.
    EXPECT_FLOAT_EQ(h.srow_x[3], 4 + 1.5f * 5 / 2);
    EXPECT_EQ(std::string(b.data() + 348, 4), std::string(4, '\0'));
    // Frame by frame, slice by slice, row by row, in host order.
    const float *v = reinterpret_cast<const float *>(b.data() + 352);
    // The index is c + 5r + 20s + 60f, so 5, 20 and 60 are the first steps in row, slice and
    // frame, and 179 = 4 + 15 + 40 + 120 is the last value.
    EXPECT_EQ(v[0], 0.5f);
    EXPECT_EQ(v[1], 1.5f);
    EXPECT_EQ(v[5], 10.5f);
    EXPECT_EQ(v[20], 100.5f);
    EXPECT_EQ(v[60], 1000.5f);
    EXPECT_EQ(v[179], 4 + 30 + 200 + 2000 + 0.5f);
  }
}

TEST(itkwarp, NiftiToolsAcceptTheField) {
  TempDir d;
  MriPtr m(displacements(3));
  const std::string p = d.file("f.nii.gz");
  ASSERT_EQ(MRIwriteType(m.get(), p.c_str(), VOLFMT_ITK_WARP), 0);
  const char *tool = "/usr/bin/nifti_tool";
  const char *python = "/usr/bin/python3";
  bool ran = false;
  if (access(tool, X_OK) == 0) {
    ran = true;
    const kqtest::ChildResult r = kqtest::runProgram(tool, {"-check_hdr", "-infiles", p});
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  }
  if (access(python, X_OK) == 0 &&
      kqtest::runProgram(python, {"-c", "import nibabel"}).status == 0) {
    ran = true;
    const char *script = "import sys, nibabel\n"
                         "i = nibabel.load(sys.argv[1])\n"
                         "d = i.get_fdata()\n"
                         "print(d.shape, i.header.get_intent()[0], d[1, 2, 0, 0, 2])\n";
    const kqtest::ChildResult r = kqtest::runProgram(python, {"-c", script, p});
    // Column 1, row 2, slice 0, component 2 holds 1 + 20 + 0 + 2000 + 0.5 = 2021.5.
    EXPECT_EQ(r.out, "(5, 4, 3, 1, 3) vector 2021.5\n") << r.err;
  }
  if (!ran)
    GTEST_SKIP() << "neither nifti_tool nor nibabel installed";
}

// A warp file read as a volume goes on as a displacement field: nibabel
// sees the node grid, the warp's spacing in the voxel sizes and each node's
// displacement.
TEST(itkwarp, AWarpFileBecomesADisplacementField) {
  TempDir d;
  GCA_MORPH *g = GCAMalloc(6, 5, 4);
  g->spacing = 2;
  for (int x = 0; x < 6; x++)
    for (int y = 0; y < 5; y++)
      for (int z = 0; z < 4; z++) {
        GCA_MORPH_NODE &n = g->nodes[x][y][z];
        n.origx = 2 * x + 1, n.origy = 2 * y + 1, n.origz = 2 * z + 1;
        // The offsets are multiples of 1/8, exact in binary, so they can be compared as printed
        // text. Node (4, 1, 3) moves by 0.25 * 4 = 1, by -0.5 and by 0.125 * 3 = 0.375.
        n.x = n.origx + 0.25 * x, n.y = n.origy - 0.5, n.z = n.origz + 0.125 * z;
      }
  const std::string warp = d.file("w.m3z"), field = d.file("w.nii.gz");
  testing::internal::CaptureStdout();
  ASSERT_EQ(GCAMwrite(g, warp.c_str()), 0);
  GCAMfree(&g);
  MriPtr disp(MRIread(warp.c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(disp);
  ASSERT_EQ(MRIwriteType(disp.get(), field.c_str(), VOLFMT_ITK_WARP), 0);
  const char *python = "/usr/bin/python3";
  // The skip comes after the asserts, so reading the warp and writing the field are tested even
  // without nibabel.
  if (access(python, X_OK) != 0 || kqtest::runProgram(python, {"-c", "import nibabel"}).status != 0)
    GTEST_SKIP() << "nibabel not installed";
  const char *script = "import sys, nibabel\n"
                       "i = nibabel.load(sys.argv[1])\n"
                       "d = i.get_fdata()\n"
                       "print(d.shape, i.header.get_zooms()[:3], d[4, 1, 3, 0, :].tolist())\n";
  const kqtest::ChildResult r = kqtest::runProgram(python, {"-c", script, field});
  EXPECT_EQ(r.out, "(6, 5, 4, 1, 3) (2.0, 2.0, 2.0) [1.0, -0.5, 0.375]\n") << r.err;
}

TEST(itkwarp, RefusedVolumes) {
  TempDir d;
  const std::string p = d.file("r.nii");
  MriPtr two(displacements(2));
  testing::internal::CaptureStderr();
  // The frame count is refused by MRIwriteType with -1, the data type by itkMorphWrite, whose
  // error code is passed on.
  EXPECT_EQ(MRIwriteType(two.get(), p.c_str(), VOLFMT_ITK_WARP), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MRIwriteType: itk warp - input mri must have 3 frames, not 2"),
            std::string::npos);
  MriPtr ints(displacements(3, MRI_INT));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwriteType(ints.get(), p.c_str(), VOLFMT_ITK_WARP), ERROR_BAD_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("itkMorphWrite(): unknown data type 1"),
            std::string::npos);
  MriPtr good(displacements(3));
  testing::internal::CaptureStderr();
  EXPECT_EQ(itkMorphWrite(good.get(), d.file("no/dir/x.nii").c_str()), ERROR_BAD_FILE_DATA);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("itkMorphWrite(): error opening file"),
            std::string::npos);
}

TEST(itkwarp, RowsBeyondTheHeaderEndTheProcess) {
  // The header stores its dimensions as signed 16-bit numbers, at most 32767, so 40000 rows do not
  // fit although the volume itself is small.
  MriPtr tall(MRIallocSequence(2, 40000, 1, MRI_FLOAT, 3));
  TempDir d;
  const std::string p = d.file("t.nii");
  EXPECT_EXIT(itkMorphWrite(tall.get(), p.c_str()), testing::ExitedWithCode(1),
              "");
  // EXPECT_EXIT matches only standard error, and the message is expected on standard output, so a
  // second child run captures it.
  const kqtest::ChildResult r = kqtest::runChild([&] { itkMorphWrite(tall.get(), p.c_str()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("NIFTI FORMAT ERROR: nrows 40000 in volume exceeds 32767\n"),
            std::string::npos)
      << r.out;
}

} // namespace
