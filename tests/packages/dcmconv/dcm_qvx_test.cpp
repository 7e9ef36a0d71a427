// Native volume output: the exact header and trailer bytes, files that the
// library's own reader takes back with voxels, geometry and scan parameters,
// the compressed form, refused types and failed writes.
#include "output_test_util.h"

#include "dcm_qvx.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace outtest;
using seriestest::readFile;
using seriestest::TempDir;

namespace {

// An oblique transform with three different voxel sizes, so swapped axes, a transposed matrix or a
// wrong spacing change the numbers.
Affine testAffine() {
  const double size[3] = {0.9, 1.2, 2.5}, origin[3] = {30.5, -20.25, 12};
  return obliqueAffine(-30, 18, size, origin);
}

// The flip angle is in degrees here, while the file holds radians: 9 becomes about 0.157.
TDICOMdata scanRecord() {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.TR = 2300;
  d.TE = 2.98f;
  d.TI = 900;
  d.flipAngle = 9;
  return d;
}

// Builds the value from the high byte down in an unsigned, so a set top bit is not shifted into a
// sign. The cast comes last.
int32_t be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k)
    v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return static_cast<int32_t>(v);
}

// Copies the bits instead of casting a pointer, which would break the aliasing rules.
float beFloat(const std::string &s, size_t at) {
  const uint32_t u = static_cast<uint32_t>(be32(s, at));
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// Voxels of a type as bytes, with values that the type holds exactly.
Bytes voxelsOf(short datatype, size_t n) {
  // The values run 0, 53, 106 and so on up to 250. Since 251 is prime, none repeats within 251
  // voxels, and a misplaced voxel shows up.
  Bytes b;
  for (size_t i = 0; i < n; ++i) {
    const int v = static_cast<int>(i * 53 % 251);
    unsigned char bytes[4];
    size_t width = 1;
    if (datatype == DT_UINT8) {
      bytes[0] = static_cast<unsigned char>(v);
    } else if (datatype == DT_INT16) {
      const int16_t x = static_cast<int16_t>(v * 100 - 12000);
      // The third argument also sets width, which decides how many bytes the insert below takes.
      // For int16 the values run from -12000 to 13000.
      memcpy(bytes, &x, width = 2);
    } else if (datatype == DT_INT32) {
      const int32_t x = v * 1000003 - 120000000;
      memcpy(bytes, &x, width = 4);
    } else {
      const float x = v * 0.25f - 17.5f;
      memcpy(bytes, &x, width = 4);
    }
    b.insert(b.end(), bytes, bytes + width);
  }
  return b;
}

// Reads voxel i back from the bytes of voxelsOf as a float. Large int32 values may be rounded by
// the cast, so a comparison has to round the other side to float too.
float voxelValue(short datatype, const Bytes &b, size_t i) {
  if (datatype == DT_UINT8)
    return b[i];
  if (datatype == DT_INT16) {
    int16_t x;
    memcpy(&x, &b[i * 2], 2);
    return x;
  }
  if (datatype == DT_INT32) {
    int32_t x;
    memcpy(&x, &b[i * 4], 4);
    return static_cast<float>(x);
  }
  float x;
  memcpy(&x, &b[i * 4], 4);
  return x;
}

} // namespace

// Checks the bytes by position. The spacings start at 30, the direction columns at 42, the centre
// at 78 and the zero padding at 90, and the voxels follow from 284.
TEST(dcm_qvx, HeaderVoxelsAndTrailerAreLaidOutBigEndian) {
  TempDir dir;
  const Affine a = testAffine();
  const nifti_1_header h = imageHeader(6, 5, 4, 1, DT_INT16, a);
  const Bytes voxels = voxelsOf(DT_INT16, 6 * 5 * 4);
  Bytes caller = voxels;
  ASSERT_EQ(nii_saveQVX(Name(dir / "v"), h, caller.data(), plainOpts(), scanRecord(), nullptr, 0),
            0);
  // The file needs swapped bytes, but the caller's buffer must come back unchanged.
  EXPECT_EQ(caller, voxels);
  const std::string f = readFile(dir / "v.qvx");
  ASSERT_EQ(f.size(), 284u + voxels.size() + 16u);
  const int32_t ints[7] = {1, 6, 5, 4, 1, 4, 0};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(be32(f, 4 * i), ints[i]) << i;
  EXPECT_EQ(f.substr(28, 2), std::string("\0\x01", 2));
  for (int j = 0; j < 3; ++j) {
    const double size = h.pixdim[j + 1];
    EXPECT_FLOAT_EQ(beFloat(f, 30 + 4 * j), static_cast<float>(size));
    // Directions are stored column by column, each affine column divided by its voxel size: entry
    // r of column j sits at 42 + 12j + 4r.
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(beFloat(f, 42 + 12 * j + 4 * r), a.m[r][j] / size, 1e-6) << j << r;
  }
  // The centre is half of each dimension, 6/2, 5/2 and 4/2, not (n - 1)/2. It is then taken
  // through the affine.
  const double centre[3] = {3, 2.5, 2};
  for (int r = 0; r < 3; ++r) {
    double c = a.m[r][3];
    for (int j = 0; j < 3; ++j)
      c += a.m[r][j] * centre[j];
    EXPECT_NEAR(beFloat(f, 78 + 4 * r), c, 1e-4) << r;
  }
  EXPECT_EQ(f.substr(90, 194), std::string(194, '\0'));
  // Two bytes per voxel are compared crosswise, as the buffer has the low byte first and the file
  // the high byte.
  for (size_t i = 0; i < voxels.size(); i += 2) {
    ASSERT_EQ(static_cast<unsigned char>(f[284 + i]), voxels[i + 1]) << i;
    ASSERT_EQ(static_cast<unsigned char>(f[284 + i + 1]), voxels[i]) << i;
  }
  const size_t t = 284 + voxels.size();
  // Four floats follow the voxels: TR, flip angle in radians, TE and TI.
  EXPECT_FLOAT_EQ(beFloat(f, t), 2300);
  EXPECT_NEAR(beFloat(f, t + 4), 9 * M_PI / 180, 1e-6);
  EXPECT_FLOAT_EQ(beFloat(f, t + 8), 2.98f);
  EXPECT_FLOAT_EQ(beFloat(f, t + 12), 900);
}

// Writes a volume and loads it with MRIread, so writer and reader must agree on type, order,
// geometry and scan parameters. The cases mix types, frame counts and compression.
TEST(dcm_qvx, TheVolumeReaderTakesEveryTypeBack) {
  const struct {
    short datatype;
    int mriType;
    int frames;
    bool gz;
  } cases[] = {{DT_UINT8, MRI_UCHAR, 1, false}, {DT_INT16, MRI_INT16, 2, true},
               {DT_INT32, MRI_INT, 1, true},    {DT_FLOAT32, MRI_FLOAT, 3, false}};
  const Affine a = testAffine();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.datatype);
    TempDir dir;
    const nifti_1_header h = imageHeader(7, 3, 5, c.frames, c.datatype, a);
    const size_t n = 7 * 3 * 5 * static_cast<size_t>(c.frames);
    Bytes voxels = voxelsOf(c.datatype, n);
    TDCMopts o = plainOpts();
    o.isGz = c.gz;
    ASSERT_EQ(nii_saveQVX(Name(dir / "v"), h, voxels.data(), o, scanRecord(), nullptr, 0), 0);
    const std::string path = dir / (c.gz ? "v.qvz" : "v.qvx");
    // Exactly one file may remain, with the extension that fits the compression.
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{c.gz ? "v.qvz" : "v.qvx"});
    kqtest::Owned<MRI, MRIfree> mri(MRIread(path.c_str()));
    ASSERT_NE(mri.p, nullptr);
    EXPECT_EQ(mri->type, c.mriType);
    ASSERT_EQ(mri->width, 7);
    ASSERT_EQ(mri->height, 3);
    ASSERT_EQ(mri->depth, 5);
    ASSERT_EQ(mri->nframes, c.frames);
    // i advances in file order, with the column fastest, then row, slice and frame.
    size_t i = 0;
    for (int f = 0; f < c.frames; ++f)
      for (int s = 0; s < 5; ++s)
        for (int r = 0; r < 3; ++r)
          for (int col = 0; col < 7; ++col, ++i)
            ASSERT_EQ(MRIgetVoxVal(mri, col, r, s, f), voxelValue(c.datatype, voxels, i))
                << col << " " << r << " " << s << " " << f;
    // The reader rebuilds the matrix from spacing, directions and centre, hence the tolerance.
    // rptr counts from 1 and a.m from 0.
    MatrixPtr m(MRIxfmCRS2XYZ(mri, 0));
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 4; ++col)
        EXPECT_NEAR(m->rptr[r + 1][col + 1], a.m[r][col], 1e-4) << r << col;
    EXPECT_FLOAT_EQ(mri->tr, 2300);
    EXPECT_FLOAT_EQ(mri->te, 2.98f);
    EXPECT_FLOAT_EQ(mri->ti, 900);
    EXPECT_NEAR(mri->flip_angle, 9 * M_PI / 180, 1e-6);
  }
}

// Unpacking the compressed file must give exactly the bytes of the plain one, and gzip itself must
// accept its checksum and length.
TEST(dcm_qvx, CompressedFormHoldsThePlainBytes) {
  TempDir dir;
  const nifti_1_header h = imageHeader(4, 4, 3, 1, DT_FLOAT32, testAffine());
  Bytes voxels = voxelsOf(DT_FLOAT32, 48);
  TDCMopts o = plainOpts();
  ASSERT_EQ(nii_saveQVX(Name(dir / "p"), h, voxels.data(), o, scanRecord(), nullptr, 0), 0);
  o.isGz = true;
  ASSERT_EQ(nii_saveQVX(Name(dir / "z"), h, voxels.data(), o, scanRecord(), nullptr, 0), 0);
  EXPECT_EQ(gunzip(dir / "z.qvz"), readFile(dir / "p.qvx"));
  EXPECT_EQ(toolStatus("/usr/bin/gzip", {"-t", dir / "z.qvz"}), 0);
  const std::string z = readFile(dir / "z.qvz");
  // The fourth byte is the flag byte; 0 means that no file name or other optional field follows
  // the header.
  EXPECT_EQ(z.substr(0, 4), std::string("\x1F\x8B\x08\0", 4));
  // Byte 9 names the operating system, and 0xFF stands for unknown, so it doesn't depend on the
  // host.
  EXPECT_EQ(static_cast<unsigned char>(z[9]), 0xFF);
}

// A size of 0 can't be used as a divisor. The file gets spacing 1, and the affine column goes in
// undivided.
TEST(dcm_qvx, ZeroVoxelSizeGivesUnitSpacingAndTheColumnItself) {
  TempDir dir;
  nifti_1_header h = imageHeader(2, 2, 2, 1, DT_UINT8, testAffine());
  h.pixdim[2] = 0;
  Bytes voxels(8, 7);
  ASSERT_EQ(nii_saveQVX(Name(dir / "v"), h, voxels.data(), plainOpts(), scanRecord(), nullptr, 0),
            0);
  const std::string f = readFile(dir / "v.qvx");
  // The second spacing is at 30 + 4 = 34 and the second direction column at 42 + 12 = 54.
  EXPECT_FLOAT_EQ(beFloat(f, 34), 1.0f);
  EXPECT_FLOAT_EQ(beFloat(f, 54), h.srow_x[1]);
  EXPECT_FLOAT_EQ(beFloat(f, 58), h.srow_y[1]);
  EXPECT_FLOAT_EQ(beFloat(f, 62), h.srow_z[1]);
}

// Each failure must return 1 and leave the folder empty, whether it is noticed before writing or
// halfway through.
TEST(dcm_qvx, RefusalsAndFailedWritesLeaveNoFile) {
  TempDir dir;
  // 4000 int16 values are 8000 bytes, enough for the 2000 voxels of the widest type tried here,
  // RGB24 with 6000 bytes.
  Bytes voxels = voxelsOf(DT_INT16, 4000);
  // Types the format has no code for.
  for (short type : {static_cast<short>(DT_UINT16), static_cast<short>(DT_RGB24)}) {
    nifti_1_header h = imageHeader(20, 10, 10, 1, type, testAffine());
    const kqtest::ChildResult r = runCapture([&] {
      return nii_saveQVX(Name(dir / "v"), h, voxels.data(), plainOpts(), scanRecord(), nullptr,
                         0);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: QVX format does not support NIfTI datatype " +
                         std::to_string(type)),
              std::string::npos);
  }
  nifti_1_header h = imageHeader(20, 10, 10, 1, DT_INT16, testAffine());
  // A header that claims no dimensions is refused too.
  h.dim[0] = 0;
  EXPECT_EQ(nii_saveQVX(Name(dir / "v"), h, voxels.data(), plainOpts(), scanRecord(), nullptr, 0),
            1);
  EXPECT_TRUE(listDir(dir.path).empty());
  // A full disk, plain and compressed.
  h.dim[0] = 3;
  // Noise hardly compresses, so the compressed round has about as much to write as the plain one.
  const Bytes noise = noiseBytes(8000);
  for (bool gz : {false, true}) {
    TDCMopts o = plainOpts();
    o.isGz = gz;
    Bytes v = noise;
    const kqtest::ChildResult r = runCapture(
        [&] { return nii_saveQVX(Name(dir / "v"), h, v.data(), o, scanRecord(), nullptr, 0); },
        3000);
    EXPECT_EQ(r.status, 1) << gz;
    EXPECT_TRUE(listDir(dir.path).empty()) << gz;
  }
}
