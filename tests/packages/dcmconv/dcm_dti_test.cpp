// Diffusion tables: .bval/.bvec text with the gradients along the written
// image's axes (axial and oblique, rows flipped or kept, either slice
// order), the table in the result record, the all-zero files, ordering by
// b-value, ADC/trace volumes, the vendors' conventions and volume reordering.
#include "output_test_util.h"

#include "dcm_dti.h"
#include "dcm_header.h"
#include "dcm_pixels.h"
#include "dcm_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace outtest;
using seriestest::exists;
using seriestest::readFile;
using seriestest::TempDir;

namespace {

// One test volume: its b-value and its gradient direction in patient coordinates (LPS).
struct Gradient {
  float b, x, y, z;
};

// The array is wrapped in a struct so that functions can return it and tables can initialise it
// with braces.
struct Vec {
  double v[3];
};

// There is no check for length zero: a zero vector would divide by 0 and give NaN. Callers pass
// matrix columns and directions that are not zero.
Vec normalised(Vec a) {
  const double n = sqrt(a.v[0] * a.v[0] + a.v[1] * a.v[1] + a.v[2] * a.v[2]);
  return {{a.v[0] / n, a.v[1] / n, a.v[2] / n}};
}

// Right-handed product: row (1, 0, 0) and column (0, 1, 0) give the slice normal (0, 0, 1).
Vec cross(Vec a, Vec b) {
  return {{a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2],
           a.v[0] * b.v[1] - a.v[1] * b.v[0]}};
}

// A 2-D Siemens diffusion series: nSlices files per volume, one volume per
// gradient, volume after volume; row and column are the DICOM direction
// cosines (patient LPS), the slices step 3 mm along +-their normal.
struct Series {
  // The two vectors run in parallel: sort[i].img is the index of the file in files, here simply i.
  std::vector<TDICOMdata> files;
  std::vector<TDCMsort> sort;
};

// Slice k of volume v ends up at index v * nSlices + k. With two slices, index 5 is therefore the
// second slice of volume 2, counting volumes from 0.
Series siemensSeries(Vec row, Vec col, const std::vector<Gradient> &g, int nSlices,
                     bool descending) {
  const Vec normal = cross(row, col);
  Series s;
  for (size_t v = 0; v < g.size(); ++v)
    for (int k = 0; k < nSlices; ++k) {
      TDICOMdata d;
      clear_dicom_data(&d);
      d.modality = kMODALITY_MR;
      d.manufacturer = kMANUFACTURER_SIEMENS;
      d.xyzDim[1] = 4;
      d.xyzDim[2] = 3;
      d.xyzDim[3] = 1;
      d.xyzMM[1] = 2;
      d.xyzMM[2] = 2;
      d.xyzMM[3] = 3;
      for (int i = 0; i < 3; ++i) {
        d.orient[1 + i] = static_cast<float>(row.v[i]);
        d.orient[4 + i] = static_cast<float>(col.v[i]);
        // The first slice lies at (10, 20, 30) and the others move off along the normal. For an
        // axial series the third slice (k = 2) has z = 36, or 24 when descending.
        const double step = (descending ? -3.0 : 3.0) * k;
        d.patientPosition[1 + i] = static_cast<float>(10 * (i + 1) + step * normal.v[i]);
      }
      d.isDiffusion = true;
      strcpy(d.patientPositionText, "HFS");
      // Each file carries one diffusion entry, b-value first and then the vector. The slices of a
      // volume repeat the same entry, while the saved table has one per volume.
      d.CSA.numDti = 1;
      d.CSA.dtiV[0] = g[v].b;
      d.CSA.dtiV[1] = g[v].x;
      d.CSA.dtiV[2] = g[v].y;
      d.CSA.dtiV[3] = g[v].z;
      s.files.push_back(d);
      TDCMsort e;
      memset(&e, 0, sizeof e);
      // The index is taken after push_back, hence the minus one.
      e.img = s.files.size() - 1;
      s.sort.push_back(e);
    }
  return s;
}

// The voxel-to-world matrix the series gets when written: the header from
// its first and last slice, rows flipped into NIfTI order when asked; the
// slice direction code through sliceDir.
nifti_1_header writtenHeader(const Series &s, int nSlices, bool flipRows, int *sliceDir) {
  nifti_1_header h;
  headerDcmConv(s.files[0], &h, true);
  // The header comes from a single file with one slice, so the slice count of the volume is
  // entered by hand before the last slice is used to complete the matrix.
  h.dim[3] = static_cast<short>(nSlices);
  *sliceDir = headerDcmConv2(s.files[0], s.files[nSlices - 1], &h, 0);
  // The pixel values do not matter. nii_flipY needs a buffer to work on, 4 x 3 pixels of two bytes
  // per slice, while the test uses only its change to the matrix in h.
  std::vector<unsigned char> img(4 * 3 * nSlices * 2);
  if (flipRows)
    nii_flipY(img.data(), &h);
  return h;
}

// The gradient (patient LPS) along the column, row and slice axes of the
// image whose header is h.
Vec imageFrame(const nifti_1_header &h, const Gradient &g) {
  // DICOM's x and y axes point to the patient's left and back, NIfTI's to the right and front, so
  // these two components change sign and z stays.
  const Vec ras = {{-g.x, -g.y, g.z}};
  const float *rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  Vec out;
  for (int j = 0; j < 3; ++j) {
    // Column j of the matrix is the world direction of voxel axis j, and normalising it removes
    // the voxel size. For the axial series with flipped rows the axes are (-1, 0, 0), (0, 1, 0)
    // and (0, 0, 1), so (0.6, 0.8, 0) becomes (-0.6, -0.8, 0) in NIfTI terms and (0.6, -0.8, 0)
    // along the image.
    const Vec axis = normalised({{rows[0][j], rows[1][j], rows[2][j]}});
    out.v[j] = ras.v[0] * axis.v[0] + ras.v[1] * axis.v[1] + ras.v[2] * axis.v[2];
  }
  return out;
}

// Reading a line stops at the first thing that is not a number, so the trailing separator adds no
// entry. An empty line still gives an empty vector, which keeps the line count exact.
std::vector<std::vector<double>> numbersByLine(const std::string &text) {
  std::vector<std::vector<double>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<double> v;
    for (double x; l >> x;)
      v.push_back(x);
    lines.push_back(v);
  }
  return lines;
}

// isCreateBIDS also chooses the separator in the tables: a space when set, a tab when not. The
// exact texts expected below depend on it.
TDCMopts dtiOpts() {
  TDCMopts o = plainOpts();
  o.isCreateBIDS = true;
  return o;
}

// numADC starts at -1 so that a count of 0 shows it was really set. order is null when the volumes
// keep their order; otherwise it is a heap array, which the tests either free or hand to
// reorderVolumes.
struct DtiRun {
  int *order = nullptr;
  int numADC = -1;
  std::string out;
};

// The series is passed by reference because nii_saveDTI may change the file records: the count in
// the first one can go from 1 to the number of volumes. For that reason tests build a new series
// for each run instead of using one twice.
DtiRun runDTI(const std::string &path, Series &s, TDCMopts opts, int sliceDir, TDTI4D *dti4D,
           int numVol) {
  DtiRun r;
  testing::internal::CaptureStdout();
  r.order = nii_saveDTI(Name(path), static_cast<int>(s.sort.size()), s.sort.data(),
                        s.files.data(), opts, sliceDir, dti4D, &r.numADC, numVol);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// One b=0 volume and three directions of length 1, for example 0.48² + 0.6² + 0.64² = 1. Their
// components differ in size and sign, so a swapped or negated axis shows up in the results.
const std::vector<Gradient> kGradients = {
    {0, 0, 0, 0}, {1000, 0.6f, 0.8f, 0}, {1000, 0, 0.6f, -0.8f}, {1000, 0.48f, -0.6f, 0.64f}};

Affine axialAffine() {
  const double size[3] = {1, 1, 1}, origin[3] = {0, 0, 0};
  return obliqueAffine(0, 0, size, origin);
}

// The result record is global to the process. Clearing it on both sides of a test keeps a table
// left by one from satisfying the checks of another.
class ResultRecord : public testing::Test {
 protected:
  void SetUp() override { nii_clrMrikqStruct(); }
  void TearDown() override { nii_clrMrikqStruct(); }
};

} // namespace

using dcm_dti = ResultRecord;

TEST_F(dcm_dti, AxialTablesHoldExactlyTheseLines) {
  TempDir dir;
  Series s = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, kGradients, 2, false);
  int sliceDir = 0;
  writtenHeader(s, 2, true, &sliceDir);
  // The slices run along the third axis; the sign is positive for ascending slices and negative
  // for descending ones.
  ASSERT_EQ(sliceDir, 3);
  const DtiRun r = runDTI(dir / "dwi", s, dtiOpts(), sliceDir, nullptr, 4);
  EXPECT_EQ(r.order, nullptr);
  EXPECT_EQ(r.numADC, 0);
  EXPECT_EQ(readFile(dir / "dwi.bval"), "0 1000 1000 1000 \n");
  // One line per image axis and one column per volume, although there are two files per volume.
  // The second line has the signs of y reversed because the rows are flipped: 0.8 becomes -0.8 and
  // -0.6 becomes 0.6.
  EXPECT_EQ(readFile(dir / "dwi.bvec"), "0 0.6 0 0.48 \n"
                                        "0 -0.8 -0.6 0.6 \n"
                                        "0 0 -0.8 0.64 \n");
  // Without the sidecar option the separator is a tab.
  TDCMopts o = dtiOpts();
  o.isCreateBIDS = false;
  Series again = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, kGradients, 2, false);
  runDTI(dir / "tab", again, o, sliceDir, nullptr, 4);
  EXPECT_EQ(readFile(dir / "tab.bval"), "0\t1000\t1000\t1000\t\n");
  // A table that cannot be written is reported through the status.
  ASSERT_EQ(symlink("/dev/full", (dir / "full.bvec").c_str()), 0);
  Series full = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, kGradients, 2, false);
  int status = 0, numADC = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Called directly since runDTI does not pass the last argument, the status. The 8 is the number
  // of files: four volumes of two slices.
  nii_saveDTI(Name(dir / "full"), 8, full.sort.data(), full.files.data(), dtiOpts(), sliceDir,
              nullptr, &numADC, 4, &status);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to write"), std::string::npos);
  EXPECT_EQ(status, 1);
}

TEST_F(dcm_dti, GradientsRunAlongTheWrittenImagesAxes) {
  const Vec obliqueRow = normalised({{0.9, 0.3, -0.2}});
  // For a unit row r, (r x a) x r is the part of a at right angles to r. The column is thus
  // perpendicular to the row, as direction cosines must be, whatever a was chosen.
  const Vec obliqueCol = normalised(cross(cross(obliqueRow, {{0.1, 0.8, 0.5}}), obliqueRow));
  const struct {
    const char *what;
    Vec row, col;
    bool descending, flipRows;
  } cases[] = {
      {"axial", {{1, 0, 0}}, {{0, 1, 0}}, false, true},
      {"axial, slices descending", {{1, 0, 0}}, {{0, 1, 0}}, true, true},
      {"sagittal", {{0, 1, 0}}, {{0, 0, -1}}, false, true},
      {"oblique", obliqueRow, obliqueCol, false, true},
      {"oblique, slices descending", obliqueRow, obliqueCol, true, true},
      {"oblique, rows kept", obliqueRow, obliqueCol, false, false},
      {"oblique, rows kept, descending", obliqueRow, obliqueCol, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Series s = siemensSeries(c.row, c.col, kGradients, 3, c.descending);
    int sliceDir = 0;
    // The expected values come from the matrix of the written image, not from the table code, so
    // the two have to agree on row flip and slice order.
    const nifti_1_header h = writtenHeader(s, 3, c.flipRows, &sliceDir);
    EXPECT_EQ(sliceDir < 0, c.descending);
    TDCMopts o = dtiOpts();
    // This has to match the flip given to writtenHeader, or the table and the expected values
    // would describe two different images.
    o.isFlipRows = c.flipRows;
    runDTI(dir / "dwi", s, o, sliceDir, nullptr, 4);
    const auto lines = numbersByLine(readFile(dir / "dwi.bvec"));
    ASSERT_EQ(lines.size(), 3u);
    for (size_t v = 0; v < kGradients.size(); ++v) {
      const Vec want = imageFrame(h, kGradients[v]);
      for (int j = 0; j < 3; ++j) {
        ASSERT_EQ(lines[j].size(), kGradients.size());
        // The tolerance leaves room for float arithmetic and for the rounding of numbers in the
        // text file.
        EXPECT_NEAR(lines[j][v], want.v[j], 2e-5) << "volume " << v << " axis " << j;
      }
    }
    // The NRRD writer gets the same gradients in the per-volume table.
    std::unique_ptr<TDTI4D> t(new TDTI4D());
    Series nrrd = siemensSeries(c.row, c.col, kGradients, 3, c.descending);
    o.saveFormat = 1;
    runDTI(dir / "nrrd", nrrd, o, sliceDir, t.get(), 4);
    // The first file now holds the number of entries for the whole series, 4, where each file
    // began with 1.
    EXPECT_EQ(nrrd.files[0].CSA.numDti, 4);
    for (size_t v = 0; v < kGradients.size(); ++v) {
      const Vec want = imageFrame(h, kGradients[v]);
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(t->S[v].V[j + 1], want.v[j], 2e-5) << "volume " << v << " axis " << j;
    }
    o.saveFormat = 0;
    // The adapter's run keeps the rows and writes nothing: its record holds
    // the gradients along the axes of the image it takes.
    TempDir none;
    Series same = siemensSeries(c.row, c.col, kGradients, 3, c.descending);
    // A second header without the row flip, since the image kept in memory has its rows in file
    // order. The run below therefore needs isFlipRows off as well.
    const nifti_1_header kept = writtenHeader(same, 3, false, &sliceDir);
    o.isFlipRows = false;
    o.isInMemoryOnly = true;
    runDTI(none / "dwi", same, o, sliceDir, nullptr, 4);
    EXPECT_TRUE(listDir(none.path).empty());
    const MRIKQSTRUCT *rec = nii_getMrikqStruct();
    // The count is asserted before the loop, which would otherwise index a table that may be
    // shorter or null.
    ASSERT_EQ(rec->bTableCount, 4);
    for (size_t v = 0; v < kGradients.size(); ++v) {
      const Vec want = imageFrame(kept, kGradients[v]);
      EXPECT_FLOAT_EQ(rec->bTable[v].V[0], kGradients[v].b);
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(rec->bTable[v].V[j + 1], want.v[j], 2e-5) << "volume " << v << " axis " << j;
    }
  }
}

TEST_F(dcm_dti, DiffusionWithoutGradientsGetsAllZeroTables) {
  const struct {
    bool bids, memory;
    const char *bval;
  } cases[] = {{true, false, "0 0 0 0 0 \n"}, {false, false, "0\t0\t0\t0\t0\t\n"},
               {true, true, nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bids * 10 + c.memory);
    TempDir dir;
    // One file stands for a series of five volumes, the number passed to runDTI. The tables must
    // have an entry for each volume, not for each file.
    Series s = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 0, 0}}, 1, false);
    s.files[0].CSA.numDti = 0;
    TDCMopts o = dtiOpts();
    o.isCreateBIDS = c.bids;
    o.isInMemoryOnly = c.memory;
    const DtiRun r = runDTI(dir / "dwi", s, o, 3, nullptr, 5);
    EXPECT_EQ(r.order, nullptr);
    if (c.bval) {
      EXPECT_EQ(readFile(dir / "dwi.bval"), c.bval);
      // Every component is zero, so each of the three .bvec lines equals the single .bval line.
      EXPECT_EQ(readFile(dir / "dwi.bvec"), std::string(c.bval) + c.bval + c.bval);
    } else {
      EXPECT_TRUE(listDir(dir.path).empty());
      const MRIKQSTRUCT *rec = nii_getMrikqStruct();
      ASSERT_EQ(rec->bTableCount, 5);
      for (int v = 0; v < 5; ++v)
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(rec->bTable[v].V[k], 0.0f);
    }
  }
}

TEST_F(dcm_dti, SortingByBValueReordersTableAndVolumes) {
  TempDir dir;
  Series s = siemensSeries({{1, 0, 0}}, {{0, 1, 0}},
                           {{1000, 1, 0, 0}, {0, 0, 0, 0}, {500, 0, 1, 0}, {500, 0, 0, 1}}, 1,
                           false);
  TDCMopts o = dtiOpts();
  o.isSortByBValue = true;
  const DtiRun r = runDTI(dir / "dwi", s, o, 3, nullptr, 4);
  ASSERT_NE(r.order, nullptr);
  // Each entry names the old volume that goes to that position: b = 0 was volume 1, the two 500s
  // were 2 and 3, and 1000 was 0. The equal b-values keep their incoming order.
  EXPECT_EQ(std::vector<int>(r.order, r.order + 4), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_NE(r.out.find("DTI volumes re-ordered by ascending b-value"), std::string::npos);
  EXPECT_EQ(readFile(dir / "dwi.bval"), "0 500 500 1000 \n");
  // The volumes move with the table.
  nifti_1_header h = imageHeader(2, 1, 1, 4, DT_UINT8, axialAffine());
  // Two bytes per volume, so the tens digit tells which volume a byte came from. Old volume 1 (20,
  // 21) moves to the front and old volume 0 (10, 11) to the end.
  unsigned char img[8] = {10, 11, 20, 21, 30, 31, 40, 41};
  reorderVolumes(&h, img, r.order);
  EXPECT_EQ(std::vector<unsigned char>(img, img + 8),
            (std::vector<unsigned char>{20, 21, 30, 31, 40, 41, 10, 11}));
  // Without the option the order stays and a b=0 that is not first is noted.
  Series kept = siemensSeries({{1, 0, 0}}, {{0, 1, 0}},
                              {{1000, 1, 0, 0}, {0, 0, 0, 0}, {500, 0, 1, 0}}, 1, false);
  // The volume number in the note counts from 0, so the b=0 entry in second place is reported as
  // 1.
  const DtiRun plain = runDTI(dir / "kept", kept, dtiOpts(), 3, nullptr, 3);
  EXPECT_EQ(plain.order, nullptr);
  EXPECT_NE(plain.out.find("Note: B0 not the first volume in the series (FSL eddy reference "
                           "volume is 1)"),
            std::string::npos);
}

TEST_F(dcm_dti, TraceVolumesAreMovedLastAndCounted) {
  // One multi-volume Philips file: 30 directions with a trace volume among them.
  TempDir dir;
  Series s = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 0, 0}}, 1, false);
  TDICOMdata &d = s.files[0];
  d.manufacturer = kMANUFACTURER_PHILIPS;
  d.sliceOrientPhilips = 1;
  std::unique_ptr<TDTI4D> t(new TDTI4D());
  const int n = 31;
  for (int i = 0; i < n; ++i) {
    // The angle grows by 0.2 radians and ends at 6.0, less than a full turn, so the unit vectors
    // all differ.
    const float a = 0.2f * i;
    TDTI e = {{1000, cosf(a), sinf(a), 0}};
    if (i == 0)
      e = {{0, 0, 0, 0}};
    // A b-value above zero with a zero vector has no direction, which marks the volume as trace or
    // ADC instead of a gradient.
    if (i == 12)
      e = {{1000, 0, 0, 0}};
    t->S[i] = e;
  }
  // All 31 entries belong to the one file and are read from the per-volume table passed to runDTI,
  // not from the single entry in the file record.
  d.CSA.numDti = n;
  const DtiRun r = runDTI(dir / "dwi", s, dtiOpts(), 3, t.get(), n);
  EXPECT_EQ(r.numADC, 1);
  EXPECT_NE(r.out.find("Note: 1 volumes appear to be ADC or trace images"), std::string::npos);
  ASSERT_NE(r.order, nullptr);
  // Positions before the trace volume are unchanged and those after it move up by one, so position
  // 12 takes volume 13 and position 29 takes volume 30. Volume 12 goes to the end.
  EXPECT_EQ(r.order[11], 11);
  EXPECT_EQ(r.order[12], 13);
  EXPECT_EQ(r.order[29], 30);
  free(r.order);
  EXPECT_EQ(nii_getMrikqStruct()->bTableCount, 30);
  EXPECT_EQ(numbersByLine(readFile(dir / "dwi.bval"))[0].size(), 30u);
  // The image loses the trailing volume.
  nifti_1_header h = imageHeader(2, 2, 2, n, DT_INT16, axialAffine());
  std::vector<unsigned char> img(8 * 2 * n);
  // The count drops from 31 to 30, which is right only because the trace volume has been ordered
  // last: the function cuts from the end.
  removeADC(&h, img.data(), r.numADC);
  EXPECT_EQ(h.dim[4], 30);
  EXPECT_EQ(h.dim[0], 4);
}

TEST_F(dcm_dti, TablesWithoutUsableDirectionsAreNotWritten) {
  const struct {
    const char *what;
    std::vector<Gradient> g;
    int manufacturer;
    const char *message;
    int count; // entries stored, -1 none
  } cases[] = {
      {"b=0 only, no vectors",
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
       kMANUFACTURER_SIEMENS,
       nullptr,
       -1},
      {"no b=0 volume",
       {{800, 1, 0, 0}, {800, 0, 1, 0}, {900, 0, 0, 1}},
       kMANUFACTURER_SIEMENS,
       "This diffusion series does not have a B0 (reference) volume",
       3},
      {"GE with a reference flag",
       {{0, 0, 0, 0}, {1000, 1, 0, 0}, {1000, 0, 0, 0}, {1000, 0, 1, 0}},
       kMANUFACTURER_GE,
       "Some images had bval>0 but bvec=0",
       4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The rows share one global record and the fixture clears it only around the whole test, so a
    // table from an earlier row could pass for this row's result.
    nii_clrMrikqStruct();
    Series s = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, c.g, 1, false);
    for (TDICOMdata &f : s.files) {
      f.manufacturer = c.manufacturer;
      f.geValue10E0 = 1;
      f.isEPI = true;
      f.phaseEncodingRC = 'C';
    }
    const DtiRun r = runDTI(dir / "dwi", s, dtiOpts(), 3, nullptr, static_cast<int>(c.g.size()));
    if (c.message) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    const MRIKQSTRUCT *rec = nii_getMrikqStruct();
    if (c.count < 0) {
      // With nothing but b=0 and no vectors there is no table to keep, neither in the record nor
      // on disk.
      EXPECT_EQ(rec->bTable, nullptr);
      EXPECT_TRUE(listDir(dir.path).empty());
      continue;
    }
    ASSERT_EQ(rec->bTableCount, c.count);
    if (c.manufacturer == kMANUFACTURER_GE) {
      // The zero-vector volume keeps its place as a b=0 reference.
      EXPECT_EQ(r.numADC, 0);
      // Volume 2 came in with b = 1000 and no vector. Its b-value is set to 0 and it is not
      // counted as ADC, so all four volumes stay.
      EXPECT_EQ(rec->bTable[2].V[0], 0.0f);
    }
  }
  // A table that does not match the image's volumes is not applied.
  TempDir dir;
  Series s = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, kGradients, 1, false);
  TDCMopts o = dtiOpts();
  o.isSortByBValue = true;
  // Four entries are offered for six volumes. Sorting was asked for, yet no order may come back,
  // because an order of four could not describe six volumes.
  const DtiRun r = runDTI(dir / "dwi", s, o, 3, nullptr, 6);
  EXPECT_EQ(r.order, nullptr);
  EXPECT_EQ(r.numADC, 0);
  EXPECT_NE(r.out.find("Diffusion table of 4 entries for 6 volumes"), std::string::npos);
  EXPECT_TRUE(listDir(dir.path).empty());
}

TEST_F(dcm_dti, VendorConventions) {
  // GE axial, column phase encoding, ascending slices: (b, x, y, z) -> (b, -x, y, z).
  TDICOMdata d;
  clear_dicom_data(&d);
  d.manufacturer = kMANUFACTURER_GE;
  d.isEPI = true;
  d.phaseEncodingRC = 'C';
  strcpy(d.patientPositionText, "HFS");
  // The count in the record is the length of the array passed in; the 3 in the call is the slice
  // direction, which stays 3 for the array of one entry below.
  d.CSA.numDti = 3;
  TDTI t[3] = {{{1000, 0.6f, 0.8f, 0}}, {{1000, 0, 0.6f, -0.8f}}, {{0, 0.3f, 0.4f, 0}}};
  testing::internal::CaptureStdout();
  geCorrectBvecs(&d, 3, t, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(t[0].V[1], -0.6f);
  EXPECT_FLOAT_EQ(t[0].V[2], 0.8f);
  EXPECT_FLOAT_EQ(t[1].V[3], -0.8f);
  EXPECT_EQ(t[2].V[1], 0.0f); // b=0 loses its vector
  // GE vector of length 0.7: b 1000 becomes 490 and the vector grows to match.
  TDTI s[1] = {{{1000, 0.7f, 0, 0}}};
  d.CSA.numDti = 1;
  testing::internal::CaptureStdout();
  geCorrectBvecs(&d, 3, s, 0);
  const std::string ge = testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(s[0].V[0], 490);
  // b is scaled by the squared length, 1000 x 0.49 = 490, and the vector by sqrt(1000 / 490),
  // about 1.43, which brings 0.7 up to 1. The minus sign is the GE change of x.
  EXPECT_NEAR(s[0].V[1], -0.7 * sqrt(1000.0 / 490.0), 1e-5);
  EXPECT_NE(ge.find("GE BVal scaling (e.g. 1000 -> 490 s/mm^2)"), std::string::npos);
  // Siemens in a feet-first position is reported.
  clear_dicom_data(&d);
  d.manufacturer = kMANUFACTURER_SIEMENS;
  d.orient[1] = d.orient[5] = 1;
  strcpy(d.patientPositionText, "FFS");
  d.CSA.numDti = 1;
  TDTI f[1] = {{{1000, 0, 0, 1}}};
  testing::internal::CaptureStdout();
  siemensPhilipsCorrectBvecs(&d, 3, f, 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("to be 'HFS' not 'FFS'"),
            std::string::npos);
}

TEST_F(dcm_dti, OrderingAndVolumeHelpers) {
  // Keys with NaN still give one order: NaN last, ties by incoming index.
  const struct {
    std::vector<float> b;
    std::vector<int> order;
  } cases[] = {{{1000, 0, 500}, {1, 2, 0}},
               {{500, 500, 0}, {2, 0, 1}},
               {{NAN, 0, 1000, NAN, 5}, {1, 4, 2, 0, 3}}};
  for (const auto &c : cases) {
    TempDir dir;
    std::vector<Gradient> g;
    for (float b : c.b)
      g.push_back({b, b > 0 ? 1.0f : 0.0f, 0, 0});
    Series s = siemensSeries({{1, 0, 0}}, {{0, 1, 0}}, g, 1, false);
    TDCMopts o = dtiOpts();
    o.isSortByBValue = true;
    const DtiRun r = runDTI(dir / "dwi", s, o, 3, nullptr, static_cast<int>(g.size()));
    ASSERT_NE(r.order, nullptr);
    // In the last row the values 0, 5 and 1000 come from volumes 1, 4 and 2, followed by the NaN
    // volumes 0 and 3. A plain less-than cannot give this, as NaN is neither below nor above any
    // number.
    EXPECT_EQ(std::vector<int>(r.order, r.order + g.size()), c.order);
    free(r.order);
  }
  EXPECT_TRUE(isADCnotDTI({{1000, 0, 0, 0}}));
  EXPECT_FALSE(isADCnotDTI({{0, 0, 0, 0}}));
  EXPECT_FALSE(isADCnotDTI({{1000, 0, 0.1f, 0}}));
  // Small values of either sign count as zero, with a limit somewhere between 0.00009 and 0.0002.
  EXPECT_TRUE(isAllZeroFloat(0.00009f, -0.00009f, 0));
  EXPECT_FALSE(isAllZeroFloat(0.0002f, 0, 0));
  // An order naming a volume that is not there leaves the image as it is.
  nifti_1_header h = imageHeader(1, 1, 1, 3, DT_UINT8, axialAffine());
  unsigned char img[3] = {1, 2, 3};
  int *bad = static_cast<int *>(malloc(3 * sizeof(int)));
  bad[0] = 2;
  // Only volumes 0 to 2 exist. The entry before this one is valid, so the whole order has to be
  // checked before a volume moves, or the image would be left half changed.
  bad[1] = 7;
  bad[2] = 0;
  testing::internal::CaptureStderr();
  reorderVolumes(&h, img, bad);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<unsigned char>(img, img + 3), (std::vector<unsigned char>{1, 2, 3}));
  // Removing ADC volumes: nothing for 0, a 3-D header for one left.
  removeADC(&h, img, 0);
  EXPECT_EQ(h.dim[4], 3);
  removeADC(&h, img, 2);
  // Three volumes less two leave one. A single volume is no longer a series, so dim[0] falls to 3.
  EXPECT_EQ(h.dim[4], 1);
  EXPECT_EQ(h.dim[0], 3);
}
