// NIfTI output: every compression path writes a file that nibabel and
// nifti_tool read with its voxels and an oblique affine; byte order, the
// split into 3-D files, the options that write nothing, the hand-over to the
// other formats, and failures (pigz exiting 1, a full disk) that leave no file.
#include "output_test_util.h"

#include "dcm_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace outtest;
using seriestest::exists;
using seriestest::readFile;
using seriestest::TempDir;

namespace {

// Unequal voxel sizes, two rotations and a nonzero origin make a swapped axis or a lost offset
// show up in the affine comparison.
Affine testAffine() {
  const double size[3] = {1.5, 2.0, 3.25}, origin[3] = {-40.5, 12.25, 7};
  return obliqueAffine(25, -12, size, origin);
}

struct Image {
  nifti_1_header hdr;
  Bytes voxels;
};

// One volume has 7 * 5 * 3 = 105 voxels, so the default two volumes take 210 values or 420 bytes.
// The unequal dimensions expose exchanged axes, and a count below 1 still yields the voxels of one
// volume.
Image testImage(int nt = 2) {
  Image im;
  im.hdr = imageHeader(7, 5, 3, nt, DT_INT16, testAffine());
  im.voxels = int16Pattern(7 * 5 * 3 * static_cast<size_t>(nt > 1 ? nt : 1));
  return im;
}

// The record is cleared before use, because a plain local struct could hold leftover values that
// the writer would read.
TDICOMdata record() {
  TDICOMdata d;
  clear_dicom_data(&d);
  return d;
}

// What a written NIfTI file holds: the header with vox_offset 352, four
// zero bytes, the image.
std::string niftiContent(nifti_1_header h, const Bytes &voxels) {
  // The header is a by-value copy, so the caller's header keeps its own offset and can be passed
  // to the writer again.
  h.vox_offset = 352;
  return niftiPrefix(h) + toString(voxels);
}

// Compressed files are compared by their unpacked content, so the expected string is the same for
// each compression path. The size test comes first because size() - 3 would wrap around on a
// shorter path.
std::string contentOf(const std::string &path) {
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0 ? gunzip(path)
                                                                          : readFile(path);
}

// The header check runs once per file, but nibabel gets the whole list in a single call, so all
// the paths passed together must hold the same voxels, type and affine.
void expectReadableByTools(const std::vector<std::string> &paths, const Bytes &voxels,
                           const char *dtype, const Affine &a) {
  for (const std::string &path : paths) {
    std::string out;
    EXPECT_EQ(toolStatus("/usr/bin/nifti_tool", {"-check_hdr", "-infiles", path}, &out), 0)
        << out;
    EXPECT_NE(out.find("header IS GOOD"), std::string::npos) << out;
  }
  EXPECT_EQ(nibabelCheck(paths, voxels, dtype, a), "ok");
}

} // namespace

// Each case writes the same image into a directory of its own, so the listing also proves that no
// temporary or uncompressed file stays behind. The last case shows that isGz decides: a configured
// pigz is not used while it is false.
TEST(dcm_write, EveryCompressionPathWritesAFileTheToolsRead) {
  const struct {
    const char *what;
    bool gz;
    const char *pigz;
    bool pipe;
    const char *file;
  } cases[] = {
      {"uncompressed", false, "", false, "v.nii"},
      {"built-in deflate", true, "", false, "v.nii.gz"},
      {"pigz through a pipe", true, kPigz, true, "v.nii.gz"},
      {"pigz on a written file", true, kPigz, false, "v.nii.gz"},
      {"pigz set but gzip off", false, kPigz, true, "v.nii"},
  };
  const Image im = testImage();
  TempDir root;
  std::vector<std::string> written;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = root / c.what;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    TDCMopts o = pigzOpts(c.pigz, c.pipe);
    // Set after pigzOpts, whose returned options would otherwise decide about compression.
    o.isGz = c.gz;
    // The writer takes a non-const pointer, so it gets a copy, and the comparison after the call
    // proves that the buffer comes back unchanged.
    Bytes voxels = im.voxels;
    ASSERT_EQ(nii_saveNII(Name(dir + "/v"), im.hdr, voxels.data(), o, record()), 0);
    EXPECT_EQ(voxels, im.voxels);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{c.file});
    const std::string path = dir + "/" + c.file;
    EXPECT_EQ(contentOf(path), niftiContent(im.hdr, im.voxels));
    if (c.gz) {
      EXPECT_EQ(toolStatus("/usr/bin/gzip", {"-t", path}), 0);
    }
    written.push_back(path);
  }
  expectReadableByTools(written, im.voxels, "<i2", testAffine());
  // Without a header record the same file results.
  TempDir dir;
  Bytes voxels = im.voxels;
  ASSERT_EQ(nii_saveNIIx(Name(dir / "x"), im.hdr, voxels.data(), plainOpts()), 0);
  EXPECT_EQ(readFile(dir / "x.nii"), niftiContent(im.hdr, im.voxels));
}

// The writer has to swap for the file and still hand back the caller's buffer as it was, which the
// first comparison checks. Afterwards the file is read both byte by byte and through the outside
// tools.
TEST(dcm_write, OtherByteOrderSwapsHeaderAndImageInTheFileOnly) {
  const Image im = testImage();
  TempDir dir;
  TDCMopts o = plainOpts();
  o.isGz = true;
  o.isNativeByteOrder = false;
  Bytes voxels = im.voxels;
  ASSERT_EQ(nii_saveNII(Name(dir / "be"), im.hdr, voxels.data(), o, record()), 0);
  EXPECT_EQ(voxels, im.voxels);
  const std::string content = gunzip(dir / "be.nii.gz");
  ASSERT_EQ(content.size(), 352 + im.voxels.size());
  // The first header field is its size, 348 = 0x0000015C, so a big-endian file begins with 00 00
  // 01 5C.
  EXPECT_EQ(content.substr(0, 4), std::string("\0\0\x01\x5C", 4));
  for (size_t i = 0; i < im.voxels.size(); i += 2) {
    ASSERT_EQ(static_cast<unsigned char>(content[352 + i]), im.voxels[i + 1]) << i;
    ASSERT_EQ(static_cast<unsigned char>(content[352 + i + 1]), im.voxels[i]) << i;
  }
  // The readers undo the swap themselves, so the expected voxels are the native ones.
  expectReadableByTools({dir / "be.nii.gz"}, im.voxels, "<i2", testAffine());
}

TEST(dcm_write, SwapEndianSwapsByVoxelWidth) {
  const struct {
    short datatype;
    int width; // bytes swapped as a unit; 0 = left alone
  } cases[] = {{DT_UINT8, 0}, {DT_INT16, 2}, {DT_FLOAT32, 4}, {DT_FLOAT64, 8},
               {DT_RGB24, 0}, {DT_RGBA32, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.datatype);
    nifti_1_header h = imageHeader(3, 2, 2, 1, c.datatype, testAffine());
    // Four bytes per voxel are set by hand, so that the buffer of 12 voxels has 48 bytes.
    if (c.datatype == DT_RGBA32)
      h.bitpix = 32;
    const nifti_1_header before = h;
    const size_t bytes = 12 * static_cast<size_t>(h.bitpix / 8);
    Bytes img = noiseBytes(bytes), orig = img;
    // The last argument tells whether the header is in host order on entry: true here, false for
    // the second call, which gets the swapped header and must restore both header and image
    // exactly.
    swapEndian(&h, img.data(), true);
    EXPECT_EQ(h.sizeof_hdr, 0x5C010000);
    for (size_t i = 0; i < bytes; ++i) {
      // Gives the source position of byte i when each group of width bytes is reversed. For width
      // 4 and i = 5 the group starts at 4 and the offset 1 becomes 2, so the byte comes from
      // position 6. Width 0 maps each byte to itself and also avoids a division by zero.
      const size_t j = c.width ? i / c.width * c.width + (c.width - 1 - i % c.width) : i;
      ASSERT_EQ(img[i], orig[j]) << i;
    }
    swapEndian(&h, img.data(), false);
    EXPECT_EQ(img, orig);
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
  }
}

TEST(dcm_write, SidecarOnlyAndInMemoryRunsWriteNothing) {
  const Image im = testImage();
  for (int format : {0, 1, 2})
    for (bool memory : {false, true}) {
      // The trace number combines both loops: 21 is format 2 in memory.
      SCOPED_TRACE(format * 10 + memory);
      TempDir dir;
      TDCMopts o = pigzOpts(kPigz, false);
      o.saveFormat = format;
      // Exactly one of the two switches is on in each pass, so each must suppress output by
      // itself, in all three save functions and with gzip set up. Success is still reported, since
      // writing nothing was requested.
      o.isOnlyBIDS = !memory;
      o.isInMemoryOnly = memory;
      Bytes voxels = im.voxels;
      EXPECT_EQ(nii_saveNII(Name(dir / "v"), im.hdr, voxels.data(), o, record()), 0);
      EXPECT_EQ(nii_saveNII3D(Name(dir / "v"), im.hdr, voxels.data(), o, record()), 0);
      EXPECT_EQ(nii_saveForeign(Name(dir / "v"), im.hdr, voxels.data(), o, record(), nullptr, 0),
                0);
      EXPECT_TRUE(listDir(dir.path).empty());
    }
}

TEST(dcm_write, EmptyImageIsAnError) {
  TempDir dir;
  Image im = testImage();
  // Zero bits per voxel make the computed image size zero although the dimensions and the buffer
  // are valid.
  im.hdr.bitpix = 0;
  const kqtest::ChildResult r = runCapture([&] {
    return nii_saveNII(Name(dir / "v"), im.hdr, im.voxels.data(), plainOpts(), record());
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Image size is zero bytes " + dir / "v"), std::string::npos);
  EXPECT_TRUE(listDir(dir.path).empty());
}

// The counter starts at 1 and is padded to the digits of the volume count: 9 volumes need one
// digit, 10 need two and 120 three. The padding makes name order equal volume order, so the first
// and last listed files are the first and last volumes. A single volume still gets a counter.
TEST(dcm_write, SplitNamesEveryVolumeWithACounterOfTheCountsWidth) {
  const struct {
    int volumes;
    const char *first, *last;
  } cases[] = {{1, "s_1.nii", "s_1.nii"},
               {9, "s_1.nii", "s_9.nii"},
               {10, "s_01.nii", "s_10.nii"},
               {120, "s_001.nii", "s_120.nii"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.volumes);
    TempDir dir;
    nifti_1_header h = imageHeader(3, 2, 2, c.volumes, DT_INT16, testAffine());
    const size_t perVolume = 3 * 2 * 2;
    Bytes voxels = int16Pattern(perVolume * c.volumes);
    ASSERT_EQ(nii_saveNII3D(Name(dir / "s"), h, voxels.data(), plainOpts(), record()), 0);
    const std::vector<std::string> files = listDir(dir.path);
    ASSERT_EQ(files.size(), static_cast<size_t>(c.volumes));
    EXPECT_EQ(files.front(), c.first);
    EXPECT_EQ(files.back(), c.last);
    // Each split file must describe itself as three-dimensional, so the expected header has dim[0]
    // = 3 and the higher dimensions cleared.
    nifti_1_header h3 = h;
    h3.dim[0] = 3;
    for (int i = 4; i < 8; ++i)
      h3.dim[i] = 0;
    // Byte offset of the last volume, two bytes per voxel: for 10 volumes 9 * 12 * 2 = 216,
    // leaving the final 24 bytes.
    const size_t last = static_cast<size_t>(c.volumes - 1) * perVolume * 2;
    const Bytes lastVolume(voxels.begin() + last, voxels.end());
    EXPECT_EQ(readFile(dir / c.last), niftiContent(h3, lastVolume));
    if (c.volumes == 10)
      expectReadableByTools({dir / c.last}, lastVolume, "<i2", testAffine());
  }
}

TEST(dcm_write, FailuresAreReportedAndLeaveNoFile) {
  const Image im = testImage();
  // 200 times 420 bytes gives 84000, which matches 105 voxels * 2 bytes * 400 volumes in the
  // header below. Noise barely compresses, so the gzip cases also run past the limit of 20000
  // bytes.
  const Bytes noise = noiseBytes(im.voxels.size() * 200);
  nifti_1_header big = im.hdr;
  big.dim[4] = 400;
  const struct {
    const char *what;
    bool gz;
    bool fakePigz;
    bool pipe;
    rlim_t limit;
  } cases[] = {
      {"pigz exits 1, pipe", true, true, true, RLIM_INFINITY},
      {"pigz exits 1, on a file", true, true, false, RLIM_INFINITY},
      {"full disk, uncompressed", false, false, false, 20000},
      {"full disk, built-in deflate", true, false, false, 20000},
      {"full disk, pigz pipe", true, false, true, 20000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, bin;
    TDCMopts o = plainOpts();
    o.isGz = c.gz;
    if (c.fakePigz)
      o = pigzOpts(writeProgram(bin.path, "pigz", "#!/bin/sh\nexit 1\n"), c.pipe);
    else if (c.pipe)
      o = pigzOpts(kPigz, true);
    Bytes voxels = noise;
    // The limit is handed to the captured run, and its return value arrives as the status.
    // Checking exited as well separates a reported error from a run that ended some other way.
    const kqtest::ChildResult r = runCapture(
        [&] { return nii_saveNII(Name(dir / "v"), big, voxels.data(), o, record()); }, c.limit);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(listDir(dir.path).empty());
  }
  // The full-disk device under the final name.
  TempDir dir;
  // Opening /dev/full succeeds but writing to it fails with "no space left", so the error appears
  // only once data reaches the device.
  ASSERT_EQ(symlink("/dev/full", (dir / "v.nii").c_str()), 0);
  Bytes voxels = im.voxels;
  EXPECT_EQ(nii_saveNII(Name(dir / "v"), im.hdr, voxels.data(), plainOpts(), record()), 1);
  // A split stops at the first volume that fails; the later ones are not written.
  ASSERT_EQ(symlink("/dev/full", (dir / "s_2.nii").c_str()), 0);
  nifti_1_header three = im.hdr;
  three.dim[4] = 3;
  Bytes three_voxels = int16Pattern(7 * 5 * 3 * 3);
  EXPECT_EQ(nii_saveNII3D(Name(dir / "s"), three, three_voxels.data(), plainOpts(), record()), 1);
  // Volume 1 was written, volume 2 hit the link to the full device, and s_3.nii is absent because
  // the loop ended there. Both links are still listed, v.nii from the step before.
  EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"s_1.nii", "s_2.nii", "v.nii"}));
}

// nii_saveNII itself chooses the writer from saveFormat, so callers need no separate call. Formats
// 1 and 3 both end in a single .nrrd file, and the exact listing shows that no .nii is written
// beside it.
TEST(dcm_write, OtherFormatsAreHandedToTheirWriters) {
  const struct {
    int format;
    const char *file;
  } cases[] = {{2, "v.qvx"}, {1, "v.nrrd"}, {3, "v.nrrd"}};
  const Image im = testImage();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    TDCMopts o = plainOpts();
    o.saveFormat = c.format;
    Bytes voxels = im.voxels;
    EXPECT_EQ(nii_saveNII(Name(dir / "v"), im.hdr, voxels.data(), o, record()), 0);
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{c.file});
  }
}
