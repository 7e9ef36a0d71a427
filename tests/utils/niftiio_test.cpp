// NIfTI-1 single files, header/image pairs and the converter's in-memory
// record: round trips, headers built byte by byte (other byte order, scaling,
// units, geometry), malformed files, and the outside tools' view of our
// output.

#include "niftiio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "dcm_result.h"
#include "diag.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

// Tests that need one of these programs check that it can be executed and skip themselves
// otherwise.
const char *kPython = "/usr/bin/python3";
const char *kNiftiTool = "/usr/bin/nifti_tool";

class TempDir {
public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. The pointer
    // it returns points into the array, and path_ takes a copy before the array goes away.
    char tmpl[] = "/tmp/niftiio_test.XXXXXX";
    const char *d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  // Runs when the test returns. A child that leaves through std::exit does not unwind its stack,
  // so it does not remove the folder its parent is still using.
  ~TempDir() {
    const std::string cmd[] = {"/bin/rm", "-rf", path_};
    kqtest::runProgram(cmd[0], {cmd[1], cmd[2]});
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

bool exists(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Replaces an existing file, which lets the loops below reuse one name for many cases. The stream
// closes on return, so the bytes are on disk before a reader opens the path.
void spit(const std::string &p, const void *data, size_t n) {
  std::ofstream out(p, std::ios::binary);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
}

// Returns void because ASSERT needs that. A failed ASSERT ends just this helper, and the calling
// test goes on.
void spitGz(const std::string &p, const std::vector<unsigned char> &bytes) {
  gzFile gz = gzopen(p.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  gzclose(gz);
}

// A well-formed single-file header: 3-D grid, unit voxels, mm and seconds,
// sform with the given translation.
nifti_1_header baseHeader(int w, int h, int d, int nt, short datatype, short bitpix) {
  nifti_1_header hdr;
  // Fields not set below stay zero. In particular scl_slope is 0, which means no scaling, and
  // qform_code is 0, so the sform alone gives the geometry.
  std::memset(&hdr, 0, sizeof hdr);
  hdr.sizeof_hdr = 348;
  // With one frame the header is three-dimensional, although dim[4] is still filled in.
  hdr.dim[0] = nt > 1 ? 4 : 3;
  hdr.dim[1] = static_cast<short>(w);
  hdr.dim[2] = static_cast<short>(h);
  hdr.dim[3] = static_cast<short>(d);
  hdr.dim[4] = static_cast<short>(nt);
  hdr.dim[5] = hdr.dim[6] = hdr.dim[7] = 1;
  hdr.datatype = datatype;
  hdr.bitpix = bitpix;
  for (float &p : hdr.pixdim)
    p = 1;
  // The 348 bytes of the header and the four extension bytes that follow it.
  hdr.vox_offset = 352;
  hdr.xyzt_units = NIFTI_UNITS_MM | NIFTI_UNITS_SEC;
  hdr.sform_code = 1;
  hdr.srow_x[0] = 1, hdr.srow_y[1] = 1, hdr.srow_z[2] = 1;
  // The translation belongs to voxel 0, while the readers report the centre of the grid. For 2 x 2
  // x 2 unit voxels the centre lies one voxel further on each axis, at -9, 21, 31.
  hdr.srow_x[3] = -10, hdr.srow_y[3] = 20, hdr.srow_z[3] = 30;
  // Four bytes, so the closing zero is part of the magic.
  std::memcpy(hdr.magic, "n+1", 4);
  return hdr;
}

// The bytes come out in host order, and singleFile() reverses them when a big-endian file is
// wanted.
template <typename T> std::vector<unsigned char> bytesOf(const std::vector<T> &v) {
  std::vector<unsigned char> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Reverses each whole value of the given size in place. A tail shorter than one value is left
// alone, and size 1 changes nothing.
void reverseEach(std::vector<unsigned char> *bytes, int size) {
  for (size_t i = 0; i + size <= bytes->size(); i += size)
    std::reverse(bytes->begin() + static_cast<long>(i),
                 bytes->begin() + static_cast<long>(i) + size);
}

// Header (swapped to big-endian when asked), 4 zero bytes, then the data.
std::vector<unsigned char> singleFile(nifti_1_header hdr, std::vector<unsigned char> data,
                                      bool bigEndian, int valueBytes) {
  // Header and data were passed by value, so the swap does not touch the caller's copies, and one
  // header can serve both byte orders.
  if (bigEndian) {
    swap_nifti_1_header(&hdr);
    reverseEach(&data, valueBytes);
  }
  // Filled with zeros, so the four bytes after the header say that no extension follows.
  std::vector<unsigned char> out(352 + data.size(), 0);
  std::memcpy(out.data(), &hdr, sizeof hdr);
  if (!data.empty())
    std::memcpy(out.data() + 352, data.data(), data.size());
  return out;
}

// MRIfree wants the address of a pointer and gets that of the local copy m, which is enough
// because the unique_ptr drops its own pointer afterwards.
struct MriFree {
  void operator()(MRI *m) const {
    if (m)
      MRIfree(&m);
  }
};
using MriPtr = std::unique_ptr<MRI, MriFree>;

// The header of a single file, compressed or not (zeroed when unreadable).
nifti_1_header headerOf(const std::string &path) {
  nifti_1_header h{};
  // gzopen reads uncompressed files as they are, so this one path serves .nii, .nii.gz and .hdr
  // alike.
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz) {
    // A short read gives back zeros instead of half a header, so a later comparison of its fields
    // fails plainly.
    if (gzread(gz, &h, 348) != 348)
      h = nifti_1_header{};
    gzclose(gz);
  }
  return h;
}

// A 23 x 17 x 11 x 3 volume (unequal sizes catch swapped axes) with an
// oblique geometry and distinct voxel values.
MRI *makeVolume(int type, int frames = 3) {
  MRI *mri = MRIallocSequence(23, 17, 11, type, frames);
  mri->xsize = 1.5f, mri->ysize = 2.0f, mri->zsize = 3.0f;
  // The x and z axes are turned by 0.3 radians within the R-A plane and y points down. The three
  // stay perpendicular and of unit length, since -cos*sin + sin*cos is 0.
  const double a = 0.3;
  mri->x_r = static_cast<float>(-std::cos(a)), mri->x_a = static_cast<float>(std::sin(a)),
  mri->x_s = 0;
  mri->y_r = 0, mri->y_a = 0, mri->y_s = -1;
  mri->z_r = static_cast<float>(std::sin(a)), mri->z_a = static_cast<float>(std::cos(a)),
  mri->z_s = 0;
  mri->c_r = 4.5f, mri->c_a = -7.25f, mri->c_s = 12.0f;
  // In milliseconds. The file stores seconds, so this becomes 2.5 in pixdim[4].
  mri->tr = 2500;
  // The geometry fields above were assigned directly, so what is cached from them has to be
  // rebuilt before the volume is used.
  MRIreInitCache(mri);
  // The largest sum is 22 + 48 + 70 + 22 = 162, which fits an unsigned byte, so the same pattern
  // survives in each voxel type. Neighbours along an axis differ, but values repeat: column 3 of
  // row 0 and column 0 of row 1 both hold 3.
  for (int f = 0; f < frames; f++)
    for (int s = 0; s < mri->depth; s++)
      for (int r = 0; r < mri->height; r++)
        for (int c = 0; c < mri->width; c++)
          MRIsetVoxVal(mri, c, r, s, f, static_cast<float>((c + 3 * r + 7 * s + 11 * f) % 200));
  return mri;
}

// Compares voxel sizes, the nine direction cosines and the centre. The tolerance passed in covers
// sizes and cosines; the centre has its own, 1e-3, as its numbers are larger.
void expectSameGeometry(const MRI *a, const MRI *b, float tol = 1e-4f) {
  EXPECT_NEAR(a->xsize, b->xsize, tol);
  EXPECT_NEAR(a->ysize, b->ysize, tol);
  EXPECT_NEAR(a->zsize, b->zsize, tol);
  const float av[] = {a->x_r, a->x_a, a->x_s, a->y_r, a->y_a, a->y_s, a->z_r, a->z_a, a->z_s};
  const float bv[] = {b->x_r, b->x_a, b->x_s, b->y_r, b->y_a, b->y_s, b->z_r, b->z_a, b->z_s};
  for (int i = 0; i < 9; i++)
    EXPECT_NEAR(av[i], bv[i], tol) << "cosine " << i;
  EXPECT_NEAR(a->c_r, b->c_r, 1e-3);
  EXPECT_NEAR(a->c_a, b->c_a, 1e-3);
  EXPECT_NEAR(a->c_s, b->c_s, 1e-3);
}

void expectSameVoxels(const MRI *a, const MRI *b) {
  // The sizes are asserted first because the loops run over the size of a and would index past a
  // smaller b.
  ASSERT_EQ(a->width, b->width);
  ASSERT_EQ(a->height, b->height);
  ASSERT_EQ(a->depth, b->depth);
  ASSERT_EQ(a->nframes, b->nframes);
  // The counter in the condition below goes up just on a mismatch. The first five are reported by
  // position, and the total is checked at the end, so a wholly wrong volume does not flood the
  // log.
  int bad = 0;
  for (int f = 0; f < a->nframes; f++)
    for (int s = 0; s < a->depth; s++)
      for (int r = 0; r < a->height; r++)
        for (int c = 0; c < a->width; c++)
          if (MRIgetVoxVal(a, c, r, s, f) != MRIgetVoxVal(b, c, r, s, f) && bad++ < 5)
            ADD_FAILURE() << "voxel " << c << "," << r << "," << s << "," << f;
  EXPECT_EQ(bad, 0);
}

// --- Round trips ------------------------------------------------------------------

TEST(niftiio, RoundTripEveryTypeAndContainer) {
  TempDir dir;
  const int types[] = {MRI_UCHAR, MRI_INT16, MRI_INT, MRI_FLOAT, MRI_UINT16};
  const char *names[] = {"v.nii", "v.nii.gz", "v.img"};
  for (int type : types)
    for (const char *name : names) {
      SCOPED_TRACE(std::string(name) + " type " + std::to_string(type));
      MriPtr src(makeVolume(type));
      const std::string path = dir.file(name);
      // The nifti1 functions handle a header and image pair, the nii functions a single file. The
      // name decides which two are called.
      const bool pair = std::string(name) == "v.img";
      // The same three names are written again for each type, so a writer also has to replace a
      // file of another size.
      ASSERT_EQ(pair ? nifti1Write(src.get(), path.c_str()) : niiWrite(src.get(), path.c_str()), 0);
      MriPtr back(pair ? nifti1Read(path.c_str(), 1) : niiRead(path.c_str(), 1));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->type, type);
      EXPECT_EQ(back->ras_good_flag, 1);
      // The time went to seconds in the header and back to milliseconds.
      EXPECT_FLOAT_EQ(back->tr, 2500);
      expectSameGeometry(src.get(), back.get());
      expectSameVoxels(src.get(), back.get());
      if (pair) {
        EXPECT_TRUE(exists(dir.file("v.hdr")));
      }
    }
}

TEST(niftiio, HeaderOnlyReadTouchesNoVoxels) {
  TempDir dir;
  MriPtr src(makeVolume(MRI_FLOAT));
  const std::string path = dir.file("h.nii");
  ASSERT_EQ(niiWrite(src.get(), path.c_str()), 0);
  // The second argument 0 asks for the header alone: sizes, frame count and geometry are filled
  // in, and no voxel memory is allocated.
  MriPtr info(niiRead(path.c_str(), 0));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->voxels, nullptr);
  EXPECT_EQ(info->rows, nullptr);
  EXPECT_EQ(info->nframes, 3);
  expectSameGeometry(src.get(), info.get());
}

TEST(niftiio, WrittenHeaderFields) {
  TempDir dir;
  MriPtr src(makeVolume(MRI_INT16));
  const std::string nii = dir.file("f.nii"), img = dir.file("p.img");
  ASSERT_EQ(niiWrite(src.get(), nii.c_str()), 0);
  ASSERT_EQ(nifti1Write(src.get(), img.c_str()), 0);
  const std::vector<unsigned char> single = kqtest::readBytes(nii), hdrBytes = kqtest::readBytes(dir.file("p.hdr"));
  // 23 x 17 x 11 x 3 voxels of two bytes are 25806 bytes, so the single file has 26158 and the
  // image of the pair exactly 25806.
  ASSERT_EQ(single.size(), 352u + 23 * 17 * 11 * 3 * 2);
  ASSERT_EQ(hdrBytes.size(), 348u);
  EXPECT_EQ(kqtest::readBytes(img).size(), 23u * 17 * 11 * 3 * 2);
  nifti_1_header h, p;
  // Copied without a swap, so these checks also require that the writer uses the byte order of the
  // host.
  std::memcpy(&h, single.data(), 348);
  std::memcpy(&p, hdrBytes.data(), 348);
  EXPECT_EQ(h.sizeof_hdr, 348);
  EXPECT_EQ(h.dim[0], 4);
  EXPECT_EQ(h.dim[4], 3);
  EXPECT_EQ(h.dim[5], 1);
  EXPECT_EQ(h.datatype, DT_INT16);
  EXPECT_EQ(h.bitpix, 16);
  EXPECT_FLOAT_EQ(h.pixdim[4], 2.5f);
  EXPECT_FLOAT_EQ(h.vox_offset, 352);
  // The voxels of a pair start at the first byte of the .img file, while a single file has them
  // after the header.
  EXPECT_FLOAT_EQ(p.vox_offset, 0);
  // Millimetres, 2, together with seconds, 8.
  EXPECT_EQ(h.xyzt_units, 10);
  EXPECT_EQ(h.qform_code, 1);
  EXPECT_EQ(h.sform_code, 1);
  EXPECT_EQ(std::memcmp(h.magic, "n+1", 4), 0);
  EXPECT_EQ(std::memcmp(p.magic, "ni1", 4), 0);
  EXPECT_EQ(std::string(h.descrip, 7), "Kortiq ");
  EXPECT_EQ(std::vector<unsigned char>(single.begin() + 348, single.begin() + 352),
            std::vector<unsigned char>(4, 0));
  // The matrix rows and columns count from 1 and the srow arrays from 0, hence the c + 1. The
  // second row is covered through qoffset_y, which has to equal its translation.
  MATRIX *m = MRIxfmCRS2XYZ(src.get(), 0);
  for (int c = 0; c < 4; c++) {
    EXPECT_FLOAT_EQ(h.srow_x[c], m->rptr[1][c + 1]);
    EXPECT_FLOAT_EQ(h.srow_z[c], m->rptr[3][c + 1]);
  }
  EXPECT_FLOAT_EQ(h.qoffset_y, m->rptr[2][4]);
  MatrixFree(&m);
}

// 64-bit voxels keep the 32-bit integer type they were always written in
// while every value fits it; a value beyond it makes the file 64-bit
// integers (datatype 1024), single files and pairs alike, read back
// exactly as MRI_INT64.
TEST(niftiio, Int64StoredAs32BitWhenTheValuesFitElseAs64Bit) {
  TempDir dir;
  MriPtr src(makeVolume(MRI_INT64, 1));
  // Values are set through the voxel's address because a float has a 24-bit mantissa and would
  // round them. The first value, -2000000000, still fits 32 bits, whose lower limit is
  // -2147483648.
  auto *v = reinterpret_cast<int64_t *>(kq::detail::mriVoxel(src.get(), 5, 4, 3, 0));
  *v = -2000000000LL;
  const std::string path = dir.file("i.nii");
  ASSERT_EQ(niiWrite(src.get(), path.c_str()), 0);
  EXPECT_EQ(headerOf(path).datatype, DT_INT32);
  EXPECT_EQ(headerOf(path).bitpix, 32);
  MriPtr back(niiRead(path.c_str(), 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MRI_INT);
  EXPECT_EQ(*reinterpret_cast<int32_t *>(kq::detail::mriVoxel(back.get(), 5, 4, 3, 0)),
            -2000000000);
  // The last voxel shows that the narrowing ran to the end of the volume.
  EXPECT_EQ(MRIgetVoxVal(back.get(), 22, 16, 10, 0), MRIgetVoxVal(src.get(), 22, 16, 10, 0));

  *v = (1LL << 40) + 1;
  *reinterpret_cast<int64_t *>(kq::detail::mriVoxel(src.get(), 0, 0, 0, 0)) = INT64_MIN;
  *reinterpret_cast<int64_t *>(kq::detail::mriVoxel(src.get(), 22, 16, 10, 0)) = INT64_MAX;
  // The volume now holds 2^40 + 1 and both 64-bit extremes. INT64_MAX needs 63 bits, more than a
  // double carries, so a detour through floating point would show up in the comparison.
  for (const char *name : {"big.nii", "big.nii.gz", "big.img"}) {
    SCOPED_TRACE(name);
    const std::string p = dir.file(name);
    const bool pair = std::string(name) == "big.img";
    ASSERT_EQ(pair ? nifti1Write(src.get(), p.c_str()) : niiWrite(src.get(), p.c_str()), 0);
    // The header of the pair lies in its own file beside the image.
    const nifti_1_header h = headerOf(pair ? dir.file("big.hdr") : p);
    EXPECT_EQ(h.datatype, DT_INT64);
    EXPECT_EQ(h.bitpix, 64);
    MriPtr wide(pair ? nifti1Read(p.c_str(), 1) : niiRead(p.c_str(), 1));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->type, MRI_INT64);
    int wrong = 0;
    // Compares rows of 23 eight-byte voxels as raw memory, because a comparison by MRIgetVoxVal
    // could hide a difference in the low bits.
    for (int s = 0; s < 11; s++)
      for (int r = 0; r < 17; r++)
        wrong += std::memcmp(kq::detail::mriVoxel(wide.get(), 0, r, s, 0),
                             kq::detail::mriVoxel(src.get(), 0, r, s, 0), 23 * 8) != 0;
    EXPECT_EQ(wrong, 0);
  }
}

TEST(niftiio, RefusedVoxelTypes) {
  TempDir dir;
  const struct {
    int type, code;
    const char *msg;
  } cases[] = {{MRI_TENSOR, ERROR_NOT_SUPPORTED, "niiWrite(): data type MRI_TENSOR unsupported"},
               {MRI_PACKED_RGB, ERROR_BAD_ARGUMENT, "niiWrite(): unknown data type 9"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    MriPtr src(MRIalloc(4, 3, 2, c.type));
    const std::string path = dir.file("t.nii");
    // An exit status cannot be negative, so the error code is negated in the child and again in
    // the check. The child also keeps the message apart from the output of the test itself.
    const kqtest::ChildResult r =
        kqtest::runChild([&] { std::exit(-niiWrite(src.get(), path.c_str())); });
    EXPECT_EQ(r.status, -c.code);
    EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
    // The type has to be refused before the file is created, or a useless file would remain.
    EXPECT_FALSE(exists(path));
  }
}

TEST(niftiio, WideAndOverlayShapes) {
  TempDir dir;
  {
    // A header dimension is a signed 16-bit number, at most 32767. A width of 40000 is therefore
    // stored as -1 in dim[1] with the true width in glmin.
    MriPtr wide(MRIalloc(40000, 1, 2, MRI_FLOAT));
    // The value sits in the last voxel, so it comes back right only if the full width was written
    // and read.
    MRIsetVoxVal(wide.get(), 39999, 0, 1, 0, 7.5f);
    const std::string path = dir.file("wide.nii");
    ASSERT_EQ(niiWrite(wide.get(), path.c_str()), 0);
    nifti_1_header h;
    std::memcpy(&h, kqtest::readBytes(path).data(), 348);
    EXPECT_EQ(h.dim[1], -1);
    EXPECT_EQ(h.glmin, 40000);
    MriPtr back(niiRead(path.c_str(), 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 40000);
    EXPECT_EQ(MRIgetVoxVal(back.get(), 39999, 0, 1, 0), 7.5f);
  }
  {
    // 163842 is the vertex count of an icosahedron subdivided seven times. This shape is stored
    // folded, as 27307 x 6 = 163842, and both the header-only and the full read have to unfold it.
    MriPtr ico(MRIallocSequence(163842, 1, 1, MRI_FLOAT, 2));
    // One voxel in 997 is set, and in the second frame, so a fold that mixed up slices and frames
    // would move the values.
    for (int c = 0; c < 163842; c += 997)
      MRIsetVoxVal(ico.get(), c, 0, 0, 1, static_cast<float>(c));
    const std::string path = dir.file("ico.nii.gz");
    ASSERT_EQ(niiWrite(ico.get(), path.c_str()), 0);
    EXPECT_EQ(ico->width, 163842); // the caller's volume is left as it was
    MriPtr info(niiRead(path.c_str(), 0));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 163842);
    EXPECT_EQ(info->depth, 1);
    MriPtr back(niiRead(path.c_str(), 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 163842);
    EXPECT_EQ(back->height, 1);
    EXPECT_EQ(back->depth, 1);
    EXPECT_EQ(back->nframes, 2);
    expectSameVoxels(ico.get(), back.get());
    // On disk it is 27307 x 1 x 6.
    gzFile gz = gzopen(path.c_str(), "rb");
    nifti_1_header h;
    ASSERT_EQ(gzread(gz, &h, 348), 348);
    gzclose(gz);
    EXPECT_EQ(h.dim[1], 27307);
    EXPECT_EQ(h.dim[3], 6);
  }
}

TEST(niftiio, CountsBeyond16BitsEndTheProcessBeforeWriting) {
  TempDir dir;
  const struct {
    int w, h, d, f;
    const char *msg;
  } cases[] = {{1, 1, 40000, 1, "NIFTI FORMAT ERROR: nslices 40000 in volume exceeds 32767\n"},
               {1, 32768, 1, 1, "NIFTI FORMAT ERROR: nrows 32768 in volume exceeds 32767\n"},
               {1, 1, 1, 32768, "NIFTI FORMAT ERROR:  nframes 32768 in volume exceeds 32767\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    MriPtr src(MRIallocSequence(c.w, c.h, c.d, MRI_UCHAR, c.f));
    const std::string path = dir.file("x.nii");
    // The writer ends the process itself with status 1 instead of returning an error, so it has to
    // run in a child.
    const kqtest::ChildResult r = kqtest::runChild([&] { niiWrite(src.get(), path.c_str()); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // The limit is 32767, so 32768 is the first count refused. The message goes to standard output
    // and is compared whole, with the two spaces before "nframes".
    EXPECT_EQ(r.out, c.msg);
    EXPECT_FALSE(exists(path));
  }
}

TEST(niftiio, ThroughTheVolumeDispatch) {
  TempDir dir;
  const struct {
    const char *name, *readAs;
    int format;
  } cases[] = {{"d.nii", "d.nii", VOLFMT_NIFTI},
               {"d.nii.gz", "d.nii.gz", VOLFMT_NIFTI},
               {"p.img", "p.hdr", VOLFMT_NIFTI_PAIR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MriPtr src(makeVolume(MRI_FLOAT));
    // ".img" alone names Analyze: the pair is written by its format code.
    ASSERT_EQ(MRIwriteType(src.get(), dir.file(c.name).c_str(), c.format), 0);
    // For the single-file names the extension alone has to lead to the same format, so the file is
    // written a second time without a format code.
    if (c.format == VOLFMT_NIFTI) {
      ASSERT_EQ(MRIwrite(src.get(), dir.file(c.name).c_str()), 0);
    }
    // A pair is recognised by its .hdr file, which is why it is read under a name other than the
    // one it was written to.
    EXPECT_EQ(mri_identify(dir.file(c.readAs).c_str()), c.format);
    MriPtr back(MRIread(dir.file(c.readAs).c_str()));
    ASSERT_TRUE(back);
    expectSameGeometry(src.get(), back.get());
    expectSameVoxels(src.get(), back.get());
    // "#2" after the name picks one frame counted from 0, so the single frame that comes back has
    // to match frame 2 of the source.
    MriPtr frame(MRIread((dir.file(c.readAs) + "#2").c_str()));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->nframes, 1);
    EXPECT_EQ(MRIgetVoxVal(frame.get(), 4, 5, 6, 0), MRIgetVoxVal(src.get(), 4, 5, 6, 2));
  }
}

// --- Geometry ------------------------------------------------------------------------

TEST(niftiio, QuaternionRoundTrip) {
  const struct {
    const char *what;
    // The direction cosines of the x, y and z axes in turn, each as right, anterior, superior.
    float cos[9];
  } cases[] = {
      {"coronal", {-1, 0, 0, 0, 0, -1, 0, 1, 0}},
      {"axial LAS (negative determinant)", {-1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"rotation by pi about z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}},
      {"rotation by pi about x", {1, 0, 0, 0, -1, 0, 0, 0, -1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Three different grid sizes and voxel sizes, so that swapped axes do not go unnoticed.
    MriPtr mri(MRIalloc(10, 12, 14, MRI_UCHAR));
    mri->xsize = 1.25f, mri->ysize = 0.75f, mri->zsize = 2;
    mri->x_r = c.cos[0], mri->x_a = c.cos[1], mri->x_s = c.cos[2];
    mri->y_r = c.cos[3], mri->y_a = c.cos[4], mri->y_s = c.cos[5];
    mri->z_r = c.cos[6], mri->z_a = c.cos[7], mri->z_s = c.cos[8];
    mri->c_r = 3, mri->c_a = -4, mri->c_s = 5;
    MRIreInitCache(mri.get());
    nifti_1_header hdr;
    std::memset(&hdr, 0, sizeof hdr);
    ASSERT_EQ(mriToNiftiQform(mri.get(), &hdr), 0);
    // A header stores b, c and d, and the reader derives a as the square root of 1 - b² - c² - d².
    // A sum above 1 would leave a negative number there. The rotations by pi are the tight case,
    // as a is 0 and the sum is 1.
    const double n = hdr.quatern_b * hdr.quatern_b + hdr.quatern_c * hdr.quatern_c +
                     hdr.quatern_d * hdr.quatern_d;
    EXPECT_LE(n, 1.0 + 1e-6);
    EXPECT_EQ(hdr.qform_code, 1);
    // The way back takes the voxel sizes from the header, so they are filled in here. pixdim[0] is
    // left alone, because it carries the sign that a quaternion cannot express for a mirrored set
    // of axes.
    hdr.pixdim[1] = 1.25f, hdr.pixdim[2] = 0.75f, hdr.pixdim[3] = 2;
    MriPtr back(MRIalloc(10, 12, 14, MRI_UCHAR));
    ASSERT_EQ(niftiQformToMri(back.get(), &hdr), 0);
    expectSameGeometry(mri.get(), back.get());
  }
}

TEST(niftiio, GeometryFromQformSformOrNeither) {
  TempDir dir;
  std::vector<unsigned char> data(4 * 3 * 2, 1);
  // qform only: 90 degrees about z, qfac -1, offsets.
  nifti_1_header q = baseHeader(4, 3, 2, 1, DT_UINT8, 8);
  q.sform_code = 0;
  q.qform_code = 1;
  // With d² = 0.5, a² is 0.5 too, and half the angle has cosine 0.7071, which makes 90 degrees.
  q.quatern_d = static_cast<float>(std::sqrt(0.5));
  // A negative pixdim[0] turns the third axis round, so z points to -S.
  q.pixdim[0] = -1;
  q.pixdim[1] = 2;
  q.qoffset_x = 5, q.qoffset_y = 6, q.qoffset_z = 7;
  const std::string qpath = dir.file("q.nii");
  const std::vector<unsigned char> qbytes = singleFile(q, data, false, 1);
  spit(qpath, qbytes.data(), qbytes.size());
  // The reader's note goes to standard error and the numbers to standard output, and a child lets
  // both be compared whole.
  kqtest::ChildResult r = kqtest::runChild([&] {
    MriPtr m(niiRead(qpath.c_str(), 1));
    std::printf("%d %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", m->ras_good_flag, m->x_r,
                m->x_a, m->y_r, m->y_a, m->z_s, m->c_r, m->c_a, m->c_s, m->xsize);
  });
  // The centre voxel is (2, 1.5, 1). Voxels are 2 mm along i, so A is 6 + 4 = 10, R is 5 - 1.5 =
  // 3.5 and S is 7 - 1 = 6.
  EXPECT_EQ(r.err, "INFO: using NIfTI-1 qform \n");
  // Rotation maps i to +A and j to -R; the centre is R * (2*2, 1.5, -1) + offsets.
  EXPECT_EQ(r.out, "1 0.0000 1.0000 -1.0000 0.0000 -1.0000 3.5000 10.0000 6.0000 2.0000\n");

  nifti_1_header none = baseHeader(4, 3, 2, 1, DT_UINT8, 8);
  none.sform_code = 0;
  // Without a form the reader falls back to axes -R, +A, +S and puts the centre at half the extent
  // of the grid: 4 x 2 / 2 = 4, 3 / 2 = 1.5 and 2 / 2 = 1. The flag 0 marks this geometry as
  // assumed.
  none.pixdim[1] = 2;
  const std::string npath = dir.file("n.nii");
  const std::vector<unsigned char> nbytes = singleFile(none, data, false, 1);
  spit(npath, nbytes.data(), nbytes.size());
  r = kqtest::runChild([&] {
    MriPtr m(niiRead(npath.c_str(), 1));
    std::printf("%d %g %g %g %g %g %g %g %g %g\n", m->ras_good_flag, m->x_r, m->y_a, m->z_s, m->x_a,
                m->y_s, m->z_r, m->c_r, m->c_a, m->c_s);
  });
  EXPECT_EQ(r.err, "WARNING: neither NIfTI-1 qform or sform are valid\n"
                   "WARNING: your volume will probably be incorrectly oriented\n");
  EXPECT_EQ(r.out, "0 -1 1 1 0 0 0 4 1.5 1\n");

  // The pair reader prints the same pair on standard output.
  nifti_1_header pn = none;
  // The same header becomes one of a pair through the other magic and an offset of 0.
  std::memcpy(pn.magic, "ni1", 4);
  pn.vox_offset = 0;
  spit(dir.file("pn.hdr"), &pn, 348);
  spit(dir.file("pn.img"), data.data(), data.size());
  r = kqtest::runChild([&] { MriPtr m(nifti1Read(dir.file("pn.hdr").c_str(), 1)); });
  EXPECT_EQ(r.out, "WARNING: neither NIfTI-1 qform or sform are valid\n"
                   "WARNING: your volume will probably be incorrectly oriented\n");
}

TEST(niftiio, UnitsScaleLengthsAndTime) {
  TempDir dir;
  const struct {
    int units;
    int frames;
    // The expected values in millimetres and milliseconds, from 2 and 3 in the file's own units.
    // In metres the size is 2 x 1000, the centre -10000 + 2000, and 3 seconds are 3000 ms. Without
    // a usable time unit the repetition time is 0.
    float size, cr, tr;
    const char *err;
  } cases[] = {
      {NIFTI_UNITS_METER | NIFTI_UNITS_SEC, 1, 2000, -10000 + 2000, 3000, ""},
      {NIFTI_UNITS_MICRON | NIFTI_UNITS_MSEC, 1, 0.002f, -0.01f + 0.002f, 3, ""},
      {NIFTI_UNITS_MM | NIFTI_UNITS_USEC, 1, 2, -8, 0.003f, ""},
      {NIFTI_UNITS_MM, 1, 2, -8, 0, ""},
      {NIFTI_UNITS_MM | NIFTI_UNITS_HZ, 2, 2, -8, 0,
       "WARNING: niiRead(): unknown time units 32 in "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.units);
    nifti_1_header h = baseHeader(2, 2, 2, c.frames, DT_UINT8, 8);
    h.xyzt_units = static_cast<char>(c.units);
    h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 2;
    h.srow_x[0] = h.srow_y[1] = h.srow_z[2] = 2;
    h.pixdim[4] = 3;
    const std::string path = dir.file("u.nii");
    const std::vector<unsigned char> bytes =
        singleFile(h, std::vector<unsigned char>(8 * c.frames, 0), false, 1);
    spit(path, bytes.data(), bytes.size());
    const kqtest::ChildResult r = kqtest::runChild([&] {
      MriPtr m(niiRead(path.c_str(), 1));
      std::printf("%g %g %g %g\n", m->xsize, m->c_r, m->tr, m->fov);
    });
    float size, cr, tr, fov;
    // The line must be the first thing on standard output, since the scan starts at its beginning.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%f %f %f %f", &size, &cr, &tr, &fov), 4)
        << r.out << r.err;
    // An absolute and a relative part are added because the sizes run from 0.002 to 2000.
    EXPECT_NEAR(size, c.size, 1e-6 + 1e-5 * c.size);
    EXPECT_NEAR(cr, c.cr, 1e-6 + 1e-5 * std::fabs(c.cr));
    EXPECT_NEAR(tr, c.tr, 1e-6);
    // The field of view is the width of two voxels times the voxel size, so it has to be scaled
    // with the units too.
    EXPECT_NEAR(fov, 2 * c.size, 1e-5 * c.size);
    // Just the start is compared, because the path of the temporary file follows in the message.
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err);
  }
}

// --- Headers built by hand: byte order, scaling, datatypes --------------------------

struct Stored {
  short datatype;
  // The size of one value. It gives the bitpix of the header and the step for the byte reversal.
  int bytes;
  std::vector<unsigned char> data; // 8 values: 0, 1, ..., 7 (times -1 where signed)
};

// The argument passed to fill serves for its type alone, which selects the element type. A
// datatype missing from the switch gives zero bytes and no data.
Stored storedValues(short datatype) {
  Stored s{datatype, 0, {}};
  auto fill = [&](auto proto) {
    using T = decltype(proto);
    std::vector<T> v(8);
    // Odd numbers are negated for signed types, giving 0, -1, 2, -3 and so on. A reader that
    // mistakes signed for unsigned then returns large positive numbers.
    for (int i = 0; i < 8; i++)
      v[i] = static_cast<T>(std::is_signed<T>::value && i % 2 ? -i : i);
    s.bytes = sizeof(T);
    s.data = bytesOf(v);
  };
  switch (datatype) {
  case DT_UINT8:
    fill(uint8_t());
    break;
  case DT_INT8:
    fill(int8_t());
    break;
  case DT_INT16:
    fill(int16_t());
    break;
  case DT_UINT16:
    fill(uint16_t());
    break;
  case DT_INT32:
    fill(int32_t());
    break;
  case DT_UINT32:
    fill(uint32_t());
    break;
  case DT_FLOAT32:
    fill(float());
    break;
  case DT_FLOAT64:
    fill(double());
    break;
  }
  return s;
}

TEST(niftiio, ByteOrderScalingAndDatatypes) {
  TempDir dir;
  const struct {
    short datatype;
    // A slope of 0 means no scaling, so the intercept 7 in the first row is ignored. Slope 1 with
    // intercept 0 changes nothing and keeps the integer type. Other slopes give a float volume,
    // which also makes int8 and uint32 readable; unscaled, those two are refused.
    float slope, inter;
    int type; // -1: refused
  } cases[] = {
      {DT_UINT8, 0, 7, MRI_UCHAR},
      {DT_INT16, 0, 0, MRI_INT16},
      {DT_INT32, 1, 0, MRI_INT},
      {DT_FLOAT32, 0, 0, MRI_FLOAT},
      {DT_FLOAT64, 0, 0, MRI_FLOAT},
      {DT_UINT16, 0, 0, MRI_UINT16},
      {DT_INT16, 1, 5, MRI_FLOAT},
      {DT_INT32, 2, -1, MRI_FLOAT},
      {DT_FLOAT64, 0.5f, 1, MRI_FLOAT},
      {DT_INT8, 3, 0, MRI_FLOAT},
      {DT_UINT32, 2, 0, MRI_FLOAT},
      {DT_UINT16, 2, 0, MRI_FLOAT},
      {DT_INT8, 0, 0, -1},
      {DT_UINT32, 0, 0, -1},
  };
  for (const auto &c : cases)
    for (bool big : {false, true})
      for (bool gz : {false, true}) {
        SCOPED_TRACE("datatype " + std::to_string(c.datatype) + " slope " +
                     std::to_string(c.slope) + " inter " + std::to_string(c.inter) +
                     (big ? " big-endian" : "") + (gz ? " gzip" : ""));
        const Stored st = storedValues(c.datatype);
        nifti_1_header h = baseHeader(2, 2, 2, 1, c.datatype, static_cast<short>(8 * st.bytes));
        h.scl_slope = c.slope;
        h.scl_inter = c.inter;
        const std::string path = dir.file(gz ? "b.nii.gz" : "b.nii");
        // Header and values are swapped together for the big-endian case, and the reader has to
        // notice the order from the header by itself.
        const std::vector<unsigned char> bytes = singleFile(h, st.data, big, st.bytes);
        if (gz)
          spitGz(path, bytes);
        else
          spit(path, bytes.data(), bytes.size());
        // The error code is global and keeps its last value, so it is cleared to make sure the
        // code checked below comes from this read.
        Gerror = 0;
        MriPtr m(niiRead(path.c_str(), 1));
        if (c.type < 0) {
          EXPECT_FALSE(m);
          EXPECT_EQ(Gerror, ERROR_NOT_SUPPORTED);
          continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, c.type);
        // Slice translation 30 plus one voxel to the centre.
        EXPECT_FLOAT_EQ(m->c_s, 31); // geometry survived the swap
        const bool scaled = c.slope != 0 && !(c.slope == 1 && c.inter == 0);
        const bool isSigned =
            c.datatype != DT_UINT8 && c.datatype != DT_UINT16 && c.datatype != DT_UINT32;
        for (int i = 0; i < 8; i++) {
          // Rebuilds the sign pattern of storedValues(). With slope 2 and intercept -1, value 3 is
          // stored as -3 and has to read as -7. Numbers this small are exact in a float, so plain
          // equality is enough.
          const float stored = static_cast<float>(isSigned && i % 2 ? -i : i);
          const float want = scaled ? stored * c.slope + c.inter : stored;
          // The column runs fastest: value 5 belongs to column 1, row 0, slice 1.
          EXPECT_EQ(MRIgetVoxVal(m.get(), i % 2, (i / 2) % 2, i / 4, 0), want) << "value " << i;
        }
      }
}

TEST(niftiio, DoublesArePairRefusedAndMessagesNamed) {
  TempDir dir;
  const Stored st = storedValues(DT_FLOAT64);
  nifti_1_header h = baseHeader(2, 2, 2, 1, DT_FLOAT64, 64);
  const std::string nii = dir.file("d.nii");
  const std::vector<unsigned char> bytes = singleFile(h, st.data, false, 8);
  spit(nii, bytes.data(), bytes.size());
  kqtest::ChildResult r = kqtest::runChild([&] { MriPtr m(niiRead(nii.c_str(), 1)); });
  EXPECT_EQ(r.out, "niiRead(): detected input as 64 bit double, reading in as 32 bit float\n");

  // The single-file reader narrows doubles to floats, but the pair reader refuses the same header
  // when it has no slope. The copy still says offset 352, beyond the 64 bytes of the image, and
  // the message expected is nonetheless the one about the datatype.
  nifti_1_header p = h;
  std::memcpy(p.magic, "ni1", 4);
  spit(dir.file("d.hdr"), &p, 348);
  spit(dir.file("d.img"), st.data.data(), st.data.size());
  // Opened by the image name, while the message has to name the header file, where the datatype
  // was found. Status 3 is this test's own choice for a null result.
  r = kqtest::runChild([&] { std::exit(nifti1Read(dir.file("d.img").c_str(), 1) ? 0 : 3); });
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("nifti1Read(): unsupported datatype 64 (with scl_slope = 0) in " +
                       dir.file("d.hdr")),
            std::string::npos)
      << r.err;

  nifti_1_header u = baseHeader(2, 2, 2, 1, DT_UINT16, 16);
  const std::string un = dir.file("u.nii");
  const std::vector<unsigned char> ub = singleFile(u, storedValues(DT_UINT16).data, false, 2);
  spit(un, ub.data(), ub.size());
  r = kqtest::runChild([&] { MriPtr m(niiRead(un.c_str(), 1)); });
  // The text is compared letter by letter, so its spelling has to stay as the reader prints it.
  EXPECT_EQ(r.out, "INFO: This is an unsigined short.\n");
}

TEST(niftiio, FrameCountRules) {
  TempDir dir;
  const struct {
    // Dimensions beyond dim[0] do not count: with three, the 5 in dim[4] is ignored, and with
    // four, the 3 in dim[5]. With five, the frames are the product 2 x 3 = 6. A zero in dim[4]
    // becomes one frame, with a warning.
    short ndim, dim4, dim5;
    int frames;
    const char *err;
  } cases[] = {{3, 5, 1, 1, ""},
               {4, 0, 1, 1, "WARNING: hdr.dim[4] = 0 (nframes), setting to 1\n"},
               {5, 2, 3, 6, ""},
               {4, 2, 3, 2, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ndim);
    nifti_1_header h = baseHeader(2, 1, 1, 1, DT_UINT8, 8);
    h.dim[0] = c.ndim, h.dim[4] = c.dim4, h.dim[5] = c.dim5;
    const std::string path = dir.file("f.nii");
    const std::vector<unsigned char> bytes =
        singleFile(h, std::vector<unsigned char>(2 * 30, 0), false, 1);
    spit(path, bytes.data(), bytes.size());
    const kqtest::ChildResult r = kqtest::runChild([&] {
      MriPtr m(niiRead(path.c_str(), 1));
      std::printf("%d\n", m ? m->nframes : -1);
    });
    EXPECT_EQ(r.out, std::to_string(c.frames) + "\n");
    EXPECT_EQ(r.err, c.err);
  }
}

// --- Malformed input -----------------------------------------------------------------------

TEST(niftiio, MalformedFilesAreRefused) {
  TempDir dir;
  const std::vector<unsigned char> data(2 * 2 * 2, 9);
  const struct {
    const char *what;
    // Changes one thing in an otherwise good header, so the message can be traced to that change.
    // Null leaves the header as it is.
    void (*edit)(nifti_1_header *);
    size_t keep; // bytes of the file kept (0: all)
    int code;
    const char *msg;
  } cases[] = {
      {"short header", nullptr, 200, -5, "niiRead(): error reading header from "},
      {"dims in neither order", [](nifti_1_header *h) { h->dim[0] = 9; }, 0, -5,
       "niiRead(): bad number of dimensions (9) in "},
      {"magic", [](nifti_1_header *h) { std::memcpy(h->magic, "ni1", 4); }, 0, -5,
       "niiRead(): bad magic number in "},
      {"six dims", [](nifti_1_header *h) { h->dim[0] = 6; }, 0, -3, "niiRead(): 6 dimensions in "},
      {"no datatype", [](nifti_1_header *h) { h->datatype = 0; }, 0, -3,
       "niiRead(): unknown or no data type in "},
      {"space units", [](nifti_1_header *h) { h->xyzt_units = 4; }, 0, -5,
       "niiRead(): unknown space units 4 in "},
      {"slice timing",
       [](nifti_1_header *h) {
         // The slice code counts together with a slice axis and a duration, so the three are set
         // at once. 0x30 names the third dimension as the slice axis, and 7 lies outside the
         // patterns the format defines.
         h->slice_code = 7;
         h->dim_info = 0x30;
         h->slice_duration = 1;
       },
       0, -3, "niiRead(): unsupported slice timing pattern 7 in "},
      {"complex", [](nifti_1_header *h) { h->datatype = DT_COMPLEX64; }, 0, -3,
       "niiRead(): unsupported datatype 32 (with scl_slope = 0) in "},
      {"negative height", [](nifti_1_header *h) { h->dim[2] = -2; }, 0, -5,
       "niiRead(): bad dimensions"},
      {"zero width", [](nifti_1_header *h) { h->dim[1] = 0; }, 0, -5, "niiRead(): bad dimensions"},
      {"huge grid", [](nifti_1_header *h) { h->dim[1] = h->dim[2] = h->dim[3] = 30000; }, 0, -5,
       "do not fit in"},
      {"grid beyond 64 bits",
       [](nifti_1_header *h) {
         // A width of 2^31 - 1 from glmin, four dimensions of nearly 2^15 and eight bytes per
         // voxel make about 2^94 bytes. A plain 64-bit product would wrap, possibly to a size that
         // looks possible.
         h->dim[0] = 5;
         h->dim[1] = -1;
         h->glmin = 2147483647;
         h->dim[2] = h->dim[3] = h->dim[4] = h->dim[5] = 32767;
         h->datatype = DT_FLOAT64;
       },
       0, -5, "do not fit in"},
      {"offset past the end", [](nifti_1_header *h) { h->vox_offset = 1e6f; }, 0, -5,
       "do not fit in"},
      {"negative offset", [](nifti_1_header *h) { h->vox_offset = -4; }, 0, -5,
       "niiRead(): bad voxel offset"},
      {"NaN offset", [](nifti_1_header *h) { h->vox_offset = NAN; }, 0, -5,
       "niiRead(): bad voxel offset"},
      {"truncated voxels", nullptr, 355, -5, "do not fit in"},
      {"zero sform column",
       [](nifti_1_header *h) { h->srow_x[1] = h->srow_y[1] = h->srow_z[1] = 0; }, 0, -5,
       "niftiSformToMri(): sform column 2"},
  };
  for (const auto &c : cases)
    for (bool gz : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (gz ? " gzip" : ""));
      nifti_1_header h = baseHeader(2, 2, 2, 1, DT_UINT8, 8);
      if (c.edit)
        c.edit(&h);
      std::vector<unsigned char> bytes = singleFile(h, data, false, 1);
      // A complete file has 352 + 8 = 360 bytes. Keeping 200 cuts the header itself, and keeping
      // 355 leaves three of the eight voxels.
      if (c.keep)
        bytes.resize(c.keep);
      const std::string path = dir.file(gz ? "m.nii.gz" : "m.nii");
      if (gz)
        spitGz(path, bytes);
      else
        spit(path, bytes.data(), bytes.size());
      if (gz && std::string(c.what) == "truncated voxels") {
        // Only the read itself can find a short gzip stream.
        const kqtest::ChildResult r =
            kqtest::runChild([&] { std::exit(niiRead(path.c_str(), 1) ? 0 : -Gerror); });
        EXPECT_EQ(r.status, 5);
        EXPECT_NE(r.err.find("niiRead(): error reading from " + path), std::string::npos) << r.err;
        continue;
      }
      // The voxels are not asked for, so these refusals have to come from the header and the size
      // of the file, before memory for an impossible grid is needed.
      const kqtest::ChildResult r =
          kqtest::runChild([&] { std::exit(niiRead(path.c_str(), 0) ? 0 : -Gerror); });
      EXPECT_EQ(r.status, -c.code);
      EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
    }
}

TEST(niftiio, MissingFilesAndLongNames) {
  TempDir dir;
  const kqtest::ChildResult r = kqtest::runChild([&] {
    // Both calls return null, so the second one runs too and a single child yields both messages.
    std::exit(niiRead(dir.file("none.nii").c_str(), 1) ||
                      nifti1Read(dir.file("none.img").c_str(), 1)
                  ? 0
                  : 5);
  });
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("niiRead(): error opening file " + dir.file("none.nii")), std::string::npos);
  // The pair was asked for by its .img name, but the header is opened first and is the file named.
  EXPECT_NE(r.err.find("nifti1Read(): error opening file " + dir.file("none.hdr")),
            std::string::npos);
  EXPECT_EQ(r.err.find("No such file"), std::string::npos) << "errno is cleared: " << r.err;

  // A stem whose ".hdr" form would not fit a name buffer is refused, not cut.
  const std::string stem = dir.file(std::string(1021 - dir.file("").size(), 'a'));
  ASSERT_EQ(stem.size(), 1021u);
  MriPtr src(MRIalloc(2, 2, 2, MRI_UCHAR));
  Gerror = 0;
  EXPECT_EQ(nifti1Write(src.get(), (stem + ".img").c_str()), ERROR_BAD_ARGUMENT);
  EXPECT_EQ(nifti1Read((stem + ".img").c_str(), 1), nullptr);
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
  // 1019 characters and the extension make 1023, the longest name that fits 1024 bytes with its
  // closing zero. This is where a cut name would have ended up.
  const std::string cut = stem.substr(0, 1019);
  EXPECT_FALSE(exists(cut + ".hdr"));
  EXPECT_FALSE(exists(cut + ".img"));
}

TEST(niftiio, PairRules) {
  TempDir dir;
  // Two frames of eight one-byte voxels, each with value 3.
  const std::vector<unsigned char> data(2 * 2 * 2 * 2, 3);
  const struct {
    const char *what;
    short ndim, dim4;
    // 10 is millimetres with seconds, so a pixdim[4] of 2 reads as 2000 ms. 2 is millimetres
    // alone, which leaves the repetition time at 0 and gives a warning.
    int units;
    int status; // 0: read, else -code
    const char *msg, *out;
  } cases[] = {
      {"4-D with seconds", 4, 2, 10, 0, "", "2 2000 3\n"},
      // As the single file: the frames are read, without a repetition time.
      {"unknown time unit with frames", 4, 2, 2, 0,
       "WARNING: nifti1Read(): unknown time units 0 in ", "2 0 3\n"},
      {"one dim", 1, 1, 10, 3, "nifti1Read(): 1 dimensions in ", ""},
      {"no frames", 4, 0, 10, 5, "nifti1Read(): bad dimensions", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nifti_1_header h = baseHeader(2, 2, 2, 2, DT_UINT8, 8);
    // With dim[4] at 0 the pair reader refuses the file, where the single-file reader warns and
    // assumes one frame.
    h.dim[0] = c.ndim, h.dim[4] = c.dim4;
    h.xyzt_units = static_cast<char>(c.units);
    h.pixdim[4] = 2;
    h.vox_offset = 0;
    std::memcpy(h.magic, "ni1", 4);
    spit(dir.file("p.hdr"), &h, 348);
    spit(dir.file("p.img"), data.data(), data.size());
    const kqtest::ChildResult r = kqtest::runChild([&] {
      // A name without an extension is enough for the reader to find both p.hdr and p.img.
      MriPtr m(nifti1Read(dir.file("p").c_str(), 1));
      if (!m)
        std::exit(-Gerror);
      // The last voxel of the second frame, so both frames must have been read.
      std::printf("%d %g %g\n", m->nframes, m->tr, MRIgetVoxVal(m.get(), 1, 1, 1, 1));
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // An empty text is found at position 0, so this line also passes for the case without a
    // message.
    EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
  }
}

TEST(niftiio, HeaderSwapAndPrint) {
  nifti_1_header h = baseHeader(3, 4, 5, 1, DT_INT16, 16);
  // Set by hand so that the swap is also seen to cover this 32-bit field, which baseHeader()
  // leaves at 0.
  h.glmin = 40000;
  nifti_1_header s = h;
  swap_nifti_1_header(&s);
  // The two bytes of a short change places: 0x0003 becomes 0x0300, which is 768.
  EXPECT_EQ(s.dim[0], 3 << 8);
  EXPECT_NE(s.glmin, 40000);
  // Swapping twice has to restore the header byte for byte. A field swapped with the wrong width
  // or missed in one pass would differ here.
  swap_nifti_1_header(&s);
  EXPECT_EQ(std::memcmp(&s, &h, sizeof h), 0);

  char *text = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  niiPrintHdr(fp, &h);
  // The buffer and its length are final once the stream is closed, so the text is copied after
  // this, and the buffer is then freed by the caller.
  std::fclose(fp);
  const std::string out(text, len);
  std::free(text);
  EXPECT_NE(out.find("sizeof_hdr 348 \n"), std::string::npos);
  EXPECT_NE(out.find("dim[2] 4\n"), std::string::npos);
  EXPECT_NE(out.find("datatype      4 \n"), std::string::npos);
  EXPECT_NE(out.find("pixdim[1] 1.000000\n"), std::string::npos);
  EXPECT_NE(out.find("vox_offset    352.000000\n"), std::string::npos);
  EXPECT_NE(out.find("glmin          40000 \n"), std::string::npos);
  EXPECT_NE(out.find("sform_code     1 \n"), std::string::npos);
}

// --- The converter's record -----------------------------------------------------------

struct Record {
  // Holds plain pointers into the two vectors below. A copied Record would still point into the
  // original, and a vector that grows afterwards leaves its pointer stale.
  MRIKQSTRUCT kq;
  std::vector<unsigned char> image;
  std::vector<TDTI> table;
  Record(short datatype, const std::vector<unsigned char> &voxels) : image(voxels) {
    std::memset(&kq, 0, sizeof kq);
    // The header says 8 bits per voxel. A test that uses a wider type has to correct bitpix
    // itself.
    kq.header = baseHeader(2, 2, 2, 1, datatype, 8);
    kq.image = image.data();
    // Taken from the vector and not from the header, so a test can promise more voxels than it
    // delivers.
    kq.imageBytes = image.size();
    kq.dicomData.TI = -1;
    kq.dicomData.phaseEncodingRC = '?';
  }
};

TEST(niftiio, ConverterRecord) {
  Record rec(DT_INT8, storedValues(DT_INT8).data);
  rec.kq.header.scl_slope = 2;
  rec.kq.header.scl_inter = 1;
  rec.kq.dicomData.TE = 30;
  rec.kq.dicomData.TI = 900;
  // In degrees here; the volume keeps radians, hence 1.570796 in the output.
  rec.kq.dicomData.flipAngle = 90;
  rec.kq.dicomData.fieldStrength = 3;
  // 'C' comes out as COL, and 'R' in the next test as ROW.
  rec.kq.dicomData.phaseEncodingRC = 'C';
  rec.kq.dicomData.manufacturer = kMANUFACTURER_PHILIPS;
  // Each row starts with the b-value and goes on with the three parts of the direction. The table
  // has to be filled before its address is taken below.
  rec.table = {{{0, 0, 0, 0}}, {{1000, 0.6f, 0.8f, 0}}};
  rec.kq.bTable = rec.table.data();
  rec.kq.bTableCount = 2;
  const kqtest::ChildResult r = kqtest::runChild([&] {
    // Done in the child, so a variable set in the shell cannot turn the scaling off and the
    // environment of the test process stays as it was.
    unsetenv("NII_RESCALE_OFF");
    MriPtr m(niiReadFromMriKqStruct(&rec.kq));
    if (!m)
      std::exit(9);
    std::printf("type %d te %g ti %g flip %.6f B %g pe %s\n", m->type, m->te, m->ti, m->flip_angle,
                m->field_strength, m->pe_direction);
    std::printf("bvals %dx%d %g %g bvecs %dx%d %g %g space %d\n", m->bvals->rows, m->bvals->cols,
                m->bvals->rptr[1][1], m->bvals->rptr[2][1], m->bvecs->rows, m->bvecs->cols,
                m->bvecs->rptr[2][1], m->bvecs->rptr[2][2], m->bvec_space);
    // Stored are 0, -1, 2, -3 and so on. Times 2 plus 1 gives 1, -1, 5, -5, up to -7 x 2 + 1 =
    // -13.
    for (int i = 0; i < 8; i++)
      std::printf("%g ", MRIgetVoxVal(m.get(), i % 2, (i / 2) % 2, i / 4, 0));
    std::printf("\n");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nRescale Slope (scl_slope) = 2.000000, Rescale Intercept (scl_inter) = 1.000000\n"
            "Voxel values need to be scaled!\n"
            "Voxel values scaling ... (Set environment variable 'NII_RESCALE_OFF' to turn off "
            "scaling)\n\n"
            "IsDWI = 1, IsPhilipsDWI = 1\n"
            "type 3 te 30 ti 900 flip 1.570796 B 3 pe COL\n"
            "bvals 2x1 0 1000 bvecs 2x3 0.6 0.8 space 1\n"
            "1 -1 5 -5 9 -9 13 -13 \n");
}

TEST(niftiio, ConverterRecordWithScalingTurnedOff) {
  Record rec(DT_INT16, storedValues(DT_INT16).data);
  // Corrects the 8 bits the constructor assumes.
  rec.kq.header.bitpix = 16;
  rec.kq.header.scl_slope = 2;
  rec.kq.dicomData.phaseEncodingRC = 'R';
  // A maker other than the one in the previous test: the Philips flag becomes 0 and the gradient
  // directions are reported in space 2 instead of 1.
  rec.kq.dicomData.manufacturer = 1;
  rec.table = {{{5, 1, 0, 0}}};
  rec.kq.bTable = rec.table.data();
  rec.kq.bTableCount = 1;
  const kqtest::ChildResult r = kqtest::runChild([&] {
    // Any slope in the record is then treated as 0. The second voxel stays at its stored -1
    // instead of becoming -2, and the 16-bit type can be kept.
    setenv("NII_RESCALE_OFF", "1", 1);
    MriPtr m(niiReadFromMriKqStruct(&rec.kq));
    if (!m)
      std::exit(9);
    std::printf("type %d pe %s space %d v %g\n", m->type, m->pe_direction, m->bvec_space,
                MRIgetVoxVal(m.get(), 1, 0, 0, 0));
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("Environment Variable NII_RESCALE_OFF set. Turn off voxel values scaling ...\n\n"
                 "IsDWI = 1, IsPhilipsDWI = 0\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("type 4 pe ROW space 2 v -1\n"), std::string::npos) << r.out;

  // Signed bytes are accepted through scaling alone. With scaling turned off they are refused, and
  // the message speaks of slope 0 although the record holds 2.
  Record bad(DT_INT8, storedValues(DT_INT8).data);
  bad.kq.header.scl_slope = 2;
  const kqtest::ChildResult r2 = kqtest::runChild([&] {
    setenv("NII_RESCALE_OFF", "1", 1);
    std::exit(niiReadFromMriKqStruct(&bad.kq) ? 0 : -Gerror);
  });
  EXPECT_EQ(r2.status, 3);
  EXPECT_NE(
      r2.err.find("niiReadFromMriKqStruct(): unsupported datatype 256 (with scl_slope = 0)\n"),
      std::string::npos)
      << r2.err;
}

TEST(niftiio, ConverterRecordSmallerThanItsDims) {
  // 2 x 2 x 2 int8 voxels promised, 4 bytes delivered: refused, not over-read.
  std::vector<unsigned char> half(storedValues(DT_INT8).data);
  // Shortened before the record is built, so the record reports four bytes while its header still
  // describes eight voxels.
  half.resize(4);
  Record rec(DT_INT8, half);
  rec.kq.header.scl_slope = 2;
  const kqtest::ChildResult r =
      kqtest::runChild([&] { std::exit(niiReadFromMriKqStruct(&rec.kq) ? 0 : -Gerror); });
  EXPECT_EQ(r.status, -ERROR_BAD_ARGUMENT);
  EXPECT_NE(r.err.find("niiReadFromMriKqStruct(): 8 bytes of voxel data do not fit in an image "
                       "of 4 bytes"),
            std::string::npos)
      << r.err;
}

// --- Outside tools ---------------------------------------------------------------------------

bool haveNibabel() {
  // Checked first, so that no process is started for a program that is not installed.
  if (access(kPython, X_OK) != 0)
    return false;
  // Python alone is not enough. Importing both modules in a trial run shows whether the scripts
  // below can work.
  return kqtest::runProgram(kPython, {"-c", "import nibabel, numpy"}).status == 0;
}

TEST(niftiio, NibabelReadsOurFiles) {
  if (!haveNibabel())
    GTEST_SKIP() << "python3-nibabel not available";
  TempDir dir;
  const struct {
    int type;
    // The name numpy gives the type, which has to match what nibabel finds in the header.
    const char *dtype;
    const char *name;
  } cases[] = {{MRI_UCHAR, "uint8", "a.nii"},
               {MRI_INT16, "int16", "b.nii.gz"},
               {MRI_INT, "int32", "c.nii"},
               {MRI_FLOAT, "float32", "d.nii.gz"},
               {MRI_UINT16, "uint16", "e.img"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MriPtr src(makeVolume(c.type));
    const std::string path = dir.file(c.name);
    const bool pair = std::string(c.name).find(".img") != std::string::npos;
    ASSERT_EQ(pair ? nifti1Write(src.get(), path.c_str()) : niiWrite(src.get(), path.c_str()), 0);
    // Our own values and matrix, for nibabel to compare against.
    const std::string raw = dir.file("expected.raw");
    std::vector<float> values;
    // Written with the column fastest and the frame slowest. The script therefore reads the values
    // as 3 x 11 x 17 x 23 and reverses the axes to get the order nibabel uses.
    for (int f = 0; f < 3; f++)
      for (int s = 0; s < 11; s++)
        for (int r = 0; r < 17; r++)
          for (int col = 0; col < 23; col++)
            values.push_back(MRIgetVoxVal(src.get(), col, r, s, f));
    spit(raw, values.data(), values.size() * 4);
    MATRIX *m = MRIxfmCRS2XYZ(src.get(), 0);
    std::string affine;
    // Passed as text with six decimals, which is finer than the 1e-4 the script allows.
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++)
        affine += std::to_string(m->rptr[i][j]) + " ";
    MatrixFree(&m);
    // A failed assert ends Python with a nonzero status and its message on standard error. The
    // fourth zoom is the repetition time in seconds, 2.5 for the 2500 ms of makeVolume().
    const char *script =
        "import sys, nibabel as nib, numpy as np\n"
        "img = nib.load(sys.argv[1])\n"
        "assert str(img.get_data_dtype()) == sys.argv[2], img.get_data_dtype()\n"
        "want = np.fromfile(sys.argv[3], '<f4').reshape(3, 11, 17, 23).transpose(3, 2, 1, 0)\n"
        "got = np.asanyarray(img.dataobj).astype('f4')\n"
        "assert got.shape == want.shape, got.shape\n"
        "assert np.array_equal(got, want)\n"
        "aff = np.array([float(x) for x in sys.argv[4].split()]).reshape(4, 4)\n"
        "assert np.allclose(img.affine, aff, atol=1e-4), img.affine\n"
        "assert abs(img.header.get_zooms()[3] - 2.5) < 1e-6\n"
        "print('ok')\n";
    const kqtest::ChildResult r =
        kqtest::runProgram(kPython, {"-c", script, path, c.dtype, raw, affine});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
  }
}

// 64-bit values beyond the 32-bit range both ways: nibabel reads our file
// as int64 with every value exact, and we read nibabel's int64 file
// (little- and big-endian) exactly.
TEST(niftiio, NibabelAndWeAgreeOnInt64Values) {
  if (!haveNibabel())
    GTEST_SKIP() << "python3-nibabel not available";
  TempDir dir;
  MriPtr src(MRIallocSequence(5, 4, 3, MRI_INT64, 2));
  std::vector<int64_t> values;  // in file order: column fastest, frame slowest
  for (int f = 0; f < 2; f++)
    for (int s = 0; s < 3; s++)
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 5; c++) {
          // Nearly every value lies beyond 32 bits, on either side of zero, and the small f - 3
          // occupies the low bits, where rounding would show. Column 1 of the first row in frame 0
          // gives 2^33 - 3 = 8589934589.
          const int64_t v = (int64_t(1) << 33) * (c + 5 * r) - (int64_t(7) << 40) * s + f - 3;
          *reinterpret_cast<int64_t *>(kq::detail::mriVoxel(src.get(), c, r, s, f)) = v;
          values.push_back(v);
        }
  // Index 7 is column 2 of row 1, since 2 + 5 x 1 = 7, and index 8 the column after it. The list
  // and the volume have to be changed together, as the list is what both sides are compared with.
  values[7] = INT64_MAX;
  values[8] = INT64_MIN;
  *reinterpret_cast<int64_t *>(kq::detail::mriVoxel(src.get(), 2, 1, 0, 0)) = INT64_MAX;
  *reinterpret_cast<int64_t *>(kq::detail::mriVoxel(src.get(), 3, 1, 0, 0)) = INT64_MIN;
  const std::string ours = dir.file("ours.nii.gz"), raw = dir.file("values.i8");
  ASSERT_EQ(niiWrite(src.get(), ours.c_str()), 0);
  spit(raw, values.data(), values.size() * 8);
  // First checks our file against the raw values, then saves the same values twice, in little- and
  // in big-endian order, for the second half of the test.
  const char *script =
      "import sys, nibabel as nib, numpy as np\n"
      "img = nib.load(sys.argv[1])\n"
      "assert str(img.get_data_dtype()) == 'int64', img.get_data_dtype()\n"
      "got = np.asanyarray(img.dataobj)\n"
      "want = np.fromfile(sys.argv[2], '<i8').reshape(2, 3, 4, 5).transpose(3, 2, 1, 0)\n"
      "assert got.dtype == np.int64 and np.array_equal(got, want), (got.dtype, got.shape)\n"
      "for name, order in (('nib.nii', '<'), ('nibbig.nii', '>')):\n"
      "    h = nib.Nifti1Header(endianness=order)\n"
      "    h.set_data_dtype(order + 'i8')\n"
      "    nib.save(nib.Nifti1Image(want, np.eye(4), h), sys.argv[3] + '/' + name)\n"
      "print('ok')\n";
  const kqtest::ChildResult r = kqtest::runProgram(kPython, {"-c", script, ours, raw, dir.file("")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
  for (const char *name : {"nib.nii", "nibbig.nii"}) {
    SCOPED_TRACE(name);
    // Notes about the geometry are caught and dropped, because this test is about the values.
    testing::internal::CaptureStderr();
    MriPtr back(niiRead(dir.file(name).c_str(), 1));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, MRI_INT64);
    ASSERT_EQ(back->nframes, 2);
    int wrong = 0;
    // The index i runs along with the four loops in the order the list was filled, so no position
    // has to be computed.
    for (int f = 0, i = 0; f < 2; f++)
      for (int s = 0; s < 3; s++)
        for (int r = 0; r < 4; r++)
          for (int c = 0; c < 5; c++, i++)
            wrong += *reinterpret_cast<const int64_t *>(kq::detail::mriVoxel(back.get(), c, r, s, f)) !=
                     values[i];
    EXPECT_EQ(wrong, 0);
  }
}

TEST(niftiio, NiftiToolFindsNoFault) {
  if (access(kNiftiTool, X_OK) != 0)
    GTEST_SKIP() << "nifti_tool not available";
  TempDir dir;
  // The pair is named by its header this time, so the writer has to accept that name as well as
  // the .img one.
  for (const char *name : {"t.nii", "t.nii.gz", "t.hdr"}) {
    SCOPED_TRACE(name);
    MriPtr src(makeVolume(MRI_FLOAT));
    const std::string path = dir.file(name);
    ASSERT_EQ(std::string(name) == "t.hdr" ? nifti1Write(src.get(), path.c_str())
                                           : niiWrite(src.get(), path.c_str()),
              0);
    const kqtest::ChildResult r = kqtest::runProgram(kNiftiTool, {"-check_hdr", "-infiles", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The tool's verdict is looked for in its text too, so the test does not depend on the exit
    // status alone.
    EXPECT_NE(r.out.find("header IS GOOD"), std::string::npos) << r.out << r.err;
  }
}

// The start of the scripts that make nibabel files: the output folder in
// d and an oblique affine with unequal voxel sizes.
const char kNibabelPrelude[] =
    "import sys, nibabel as nib, numpy as np\n"
    "d = sys.argv[1]\n"
    "aff = np.array([[0, -2, 0, 10], [1.5, 0, 0, -20], [0, 0, 3, 30], [0, 0, 0, 1]], float)\n";

TEST(niftiio, WeReadNibabelFiles) {
  if (!haveNibabel())
    GTEST_SKIP() << "python3-nibabel not available";
  TempDir dir;
  // Each file holds a 5 x 4 x 3 grid; beside it nibabel leaves its own
  // reading of the values (float32, column fastest) and of the affine.
  const std::string script = std::string(kNibabelPrelude) +
      "data = np.arange(60).reshape(3, 4, 5).transpose(2, 1, 0)\n"
      "def save(name, arr, dtype, form, big=False):\n"
      "    hdr = nib.Nifti1Header(endianness='>' if big else '<')\n"
      "    hdr.set_data_dtype(dtype)\n"
      "    img = nib.Nifti1Image(arr, aff, hdr)\n"
      "    img.set_sform(aff if form == 's' else None, code=1 if form == 's' else 0)\n"
      "    img.set_qform(aff if form == 'q' else None, code=1 if form == 'q' else 0)\n"
      "    img.header.set_xyzt_units('mm', 'sec')\n"
      "    nib.save(img, d + '/' + name)\n"
      "    back = nib.load(d + '/' + name)\n"
      "    back.get_fdata().astype('<f4').flatten(order='F').tofile(d + '/' + name + '.f4')\n"
      "    np.savetxt(d + '/' + name + '.aff', back.affine)\n"
      "save('big.nii', data, '>i2', 's', big=True)\n"
      "save('bigf.nii.gz', data * 0.5, '>f8', 'q', big=True)\n"
      "save('scaled.nii', data * 0.37 - 3, 'i2', 's')\n"
      "save('bigscaled.nii.gz', data * 1000.5 + 7, '>i2', 'q', big=True)\n"
      "save('qform.nii.gz', data, 'u1', 'q')\n"
      "save('sform.nii', data, 'f4', 's')\n"
      "save('neither.nii', data, 'i4', 'n')\n"
      "save('pair.img', data, 'u2', 's')\n"
      "h = nib.load(d + '/scaled.nii').header\n"
      "assert h['scl_slope'] not in (0, 1), h['scl_slope']\n"
      "assert nib.load(d + '/big.nii').header.endianness == '>'\n";
  const kqtest::ChildResult w = kqtest::runProgram(kPython, {"-c", script, dir.file("")});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  const struct {
    const char *name;
    // Files stored as scaled 16-bit integers are expected as float volumes, and so is the file of
    // doubles. The unscaled integers keep their type.
    int type;
    int form; // 's', 'q' or 'n'
  } cases[] = {{"big.nii", MRI_INT16, 's'},      {"bigf.nii.gz", MRI_FLOAT, 'q'},
               {"scaled.nii", MRI_FLOAT, 's'},   {"bigscaled.nii.gz", MRI_FLOAT, 'q'},
               {"qform.nii.gz", MRI_UCHAR, 'q'}, {"sform.nii", MRI_FLOAT, 's'},
               {"neither.nii", MRI_INT, 'n'},    {"pair.img", MRI_UINT16, 's'}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    const bool pair = std::string(c.name) == "pair.img";
    // Read in this process with standard error caught, so the note about the form used can be
    // compared whole further down.
    testing::internal::CaptureStderr();
    MriPtr m(pair ? nifti1Read(path.c_str(), 1) : niiRead(path.c_str(), 1));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m) << err;
    EXPECT_EQ(m->type, c.type);
    ASSERT_EQ(m->width, 5);
    ASSERT_EQ(m->height, 4);
    ASSERT_EQ(m->depth, 3);
    EXPECT_EQ(m->nframes, 1);
    EXPECT_EQ(m->ras_good_flag, c.form == 'n' ? 0 : 1);
    const std::vector<unsigned char> raw = kqtest::readBytes(path + ".f4");
    ASSERT_EQ(raw.size(), 60u * 4);
    std::vector<float> want(60);
    std::memcpy(want.data(), raw.data(), raw.size());
    // Value 37 lies in column 2, row 3, slice 1, since 2 + 3 x 5 + 20 = 37. The tolerance grows
    // with the value, because the two sides scale with different precision.
    for (int i = 0; i < 60; i++)
      EXPECT_NEAR(MRIgetVoxVal(m.get(), i % 5, (i / 5) % 4, i / 20, 0), want[i],
                  1e-4 * (1 + std::fabs(want[i])))
          << "voxel " << i;
    // The lengths of the affine's columns: (0, 1.5, 0), (-2, 0, 0) and (0, 0, 3).
    EXPECT_FLOAT_EQ(m->xsize, 1.5f);
    EXPECT_FLOAT_EQ(m->ysize, 2.0f);
    EXPECT_FLOAT_EQ(m->zsize, 3.0f);
    if (c.form == 'n') {
      EXPECT_EQ(err, "WARNING: neither NIfTI-1 qform or sform are valid\n"
                     "WARNING: your volume will probably be incorrectly oriented\n");
      const float fixed[] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
      const float got[] = {m->x_r, m->x_a, m->x_s, m->y_r, m->y_a, m->y_s, m->z_r, m->z_a, m->z_s};
      for (int i = 0; i < 9; i++)
        EXPECT_EQ(got[i], fixed[i]);
      // Half the extent of the grid on each axis: 5 x 1.5 / 2, 4 x 2 / 2 and 3 x 3 / 2. The
      // translation of the affine is lost, because no form was stored.
      EXPECT_FLOAT_EQ(m->c_r, 3.75f);
      EXPECT_FLOAT_EQ(m->c_a, 4.0f);
      EXPECT_FLOAT_EQ(m->c_s, 4.5f);
      continue;
    }
    // The sform is used without a word, the qform with a note.
    EXPECT_EQ(err, c.form == 'q' ? "INFO: using NIfTI-1 qform \n" : "");
    std::ifstream affIn(path + ".aff");
    MATRIX *ours = MRIxfmCRS2XYZ(m.get(), 0);
    for (int i = 1; i <= 4; i++)
      for (int j = 1; j <= 4; j++) {
        // Stays 0 if the file is missing or short, so the comparison then fails instead of reusing
        // the number before.
        double v = 0;
        affIn >> v;
        EXPECT_NEAR(ours->rptr[i][j], v, 1e-4) << "affine " << i << "," << j;
      }
    MatrixFree(&ours);
  }
}

// nibabel's pair with frames leaves the time unit unset, as many tools do.
TEST(niftiio, WeReadNibabelPairsWithFrames) {
  if (!haveNibabel())
    GTEST_SKIP() << "python3-nibabel not available";
  TempDir dir;
  // The values run from -100 to 119 x 3 - 100 = 257, so they are negative in part and do not fit
  // one byte. The script checks that the time unit is indeed unset before saving.
  const std::string script = std::string(kNibabelPrelude) +
      "data = (np.arange(120).reshape(2, 3, 4, 5).transpose(3, 2, 1, 0) * 3 - 100).astype('i2')\n"
      "img = nib.Nifti1Pair(data, aff)\n"
      "assert img.header['xyzt_units'] == 0\n"
      "nib.save(img, d + '/frames.img')\n"
      "back = nib.load(d + '/frames.hdr')\n"
      "back.get_fdata().astype('<f4').flatten(order='F').tofile(d + '/frames.f4')\n";
  const kqtest::ChildResult w = kqtest::runProgram(kPython, {"-c", script, dir.file("")});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  const std::vector<unsigned char> raw = kqtest::readBytes(dir.file("frames.f4"));
  ASSERT_EQ(raw.size(), 120u * 4);
  std::vector<float> want(120);
  std::memcpy(want.data(), raw.data(), raw.size());
  // Either half of the pair has to lead to the same volume, here through the general MRIread.
  for (const char *name : {"frames.hdr", "frames.img"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    MriPtr m(MRIread(dir.file(name).c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m) << err;
    EXPECT_NE(err.find("WARNING: nifti1Read(): unknown time units 0 in "), std::string::npos) << err;
    EXPECT_EQ(m->type, MRI_INT16);
    ASSERT_EQ(m->width, 5);
    ASSERT_EQ(m->height, 4);
    ASSERT_EQ(m->depth, 3);
    ASSERT_EQ(m->nframes, 2);
    // The frames are kept although their timing is unknown, and 0 stands for that.
    EXPECT_EQ(m->tr, 0);
    // Value 119 is the last voxel: column 4, row 3, slice 2 of frame 1. The loop stops at the
    // first difference, as one misplaced value usually means that many are.
    for (int i = 0; i < 120; i++)
      ASSERT_EQ(MRIgetVoxVal(m.get(), i % 5, (i / 5) % 4, (i / 20) % 3, i / 60), want[i])
          << "voxel " << i;
  }
}

} // namespace
