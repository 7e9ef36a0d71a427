// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_bids.h"
#include "dcm_header.h"

using seriestest::gzipOf;
using seriestest::TempDir;
using seriestest::writeFile;

namespace {

// A single 8 x 8 MR slice in the axial plane at height z, with a TR of 2000 ms. The orientation
// makes z the slice normal, so z alone decides the slice order, and most expected times below are
// fractions of this TR.
TDICOMdata record(int vendor, float z) {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.isValid = true;
  d.manufacturer = vendor;
  d.modality = kMODALITY_MR;
  d.xyzDim[1] = 8;
  d.xyzDim[2] = 8;
  d.orient[1] = 1;
  d.orient[5] = 1;
  d.patientPosition[1] = 0;
  d.patientPosition[2] = 0;
  d.patientPosition[3] = z;
  d.TR = 2000;
  return d;
}

// A series as the slice timing code sees it: records, a sort table that indexes them, and a
// header. Fill list first, volume by volume, then call finish, then run. The sort table and header
// are set up only by finish, so records added later would be missing from both.
struct Group {
  std::vector<TDICOMdata> list;
  std::vector<TDCMsort> sort;
  nifti_1_header hdr;
  void finish(int slices, int volumes) {
    sort.resize(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      memset(&sort[i], 0, sizeof(TDCMsort));
      sort[i].img = i;
    }
    // Each record describes one slice, so the header made from the first one does not know the
    // series size. The slice and volume counts are put in by hand afterwards, and the tests may
    // claim a size that the list does not have.
    headerDcmConv(list[0], &hdr, true);
    hdr.dim[0] = volumes > 1 ? 4 : 3;
    hdr.dim[3] = slices;
    hdr.dim[4] = volumes;
  }
  // Returns what was printed and drops the result code. The times are written into the records, so
  // they are read through times() after this call.
  std::string run(const TDCMopts &o, const char *file = "f.dcm") {
    testing::internal::CaptureStdout();
    sliceTimingCore(sort.data(), list.data(), &hdr, 0, file, (int)list.size(), o);
    return testing::internal::GetCapturedStdout();
  }
  // The times of the whole series end up in its first record. A negative first entry means that no
  // timing is known.
  const float *times() const { return list[0].CSA.sliceTiming; }
};

TDCMopts defaults() {
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  return o;
}

} // namespace

TEST(dcm_timing, TimeFunctions) {
  // The number reads as HHMMSS: 12 hours, 34 minutes and 56.5 seconds, so 43200 + 2040 + 56.5.
  EXPECT_FLOAT_EQ(dicomTimeToSec(123456.5), 45296.5f);
  // Near a day's worth of seconds a float moves in steps of about 0.008, so this value needs a
  // tolerance.
  EXPECT_NEAR(dicomTimeToSec(235959.99), 86399.99f, 0.01f);
  TDICOMdata a = record(1, 0), b = record(1, 0);
  // With different dates the answer is -1, not the real distance of a day and 5 seconds. Once the
  // dates agree, the same two times give 5 seconds.
  a.acquisitionDate = 20211006;
  b.acquisitionDate = 20211007;
  a.acquisitionTime = 101010;
  b.acquisitionTime = 101015;
  EXPECT_EQ(acquisitionTimeDifference(&a, &b), -1.0f);
  b.acquisitionDate = a.acquisitionDate;
  EXPECT_FLOAT_EQ(acquisitionTimeDifference(&a, &b), 5.0f);
  // The second image now has the higher instance number but an earlier time, and that
  // contradiction is what the first warning reports.
  b.acquisitionTime = 101000;
  b.imageNumber = 9;
  testing::internal::CaptureStdout();
  checkDateTimeOrder(&a, &b);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: Images sorted by instance number [0020,0013](1..9), but AcquisitionTime "
            "[0008,0032] suggests a different order (101010..101000) \n");
  // With the instance numbers themselves falling, only the plainer warning is printed, although
  // the times still disagree.
  b.imageNumber = 0;
  testing::internal::CaptureStdout();
  checkDateTimeOrder(&a, &b);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: Images not sorted in ascending instance number (0020,0013)\n");
}

TEST(dcm_timing, GeSliceTimesFromVersionAndTR) {
  TDICOMdata d = record(2, 0);
  // 30 slices in 2000 ms take 66.67 ms each. Interleaved, the 15 even slices come first, so slice
  // 1 starts at 15 x 66.67 = 1000 and slice 29 is the last, at 29 x 66.67 = 1933.33.
  sliceTimeGE(&d, 1, 30, 2000, true, 27.0f, false, 0);
  const float interleaved[4] = {0, 1000, 66.6667f, 1066.67f};
  for (int i = 0; i < 4; i++)
    EXPECT_NEAR(d.CSA.sliceTiming[i], interleaved[i], 0.01f) << i;
  EXPECT_NEAR(d.CSA.sliceTiming[29], 1933.33f, 0.01f);
  // The delay is taken off the TR before it is shared out: (2000 - 400) / 4 = 400 ms per slice, so
  // slice 3 starts at 1200.
  sliceTimeGE(&d, 1, 4, 2000, false, 27.0f, false, 400);
  EXPECT_FLOAT_EQ(d.CSA.sliceTiming[3], 1200.0f); // (TR - delay) / 4 per slice
  // Hyperband, 30 slices, factor 3, version 26.0 without 27r3: 10 -> 11 excitations.
  sliceTimeGE(&d, 3, 30, 2200, false, 26.0f, false, 0);
  EXPECT_FLOAT_EQ(d.CSA.sliceTiming[1], 200.0f);
  EXPECT_FLOAT_EQ(d.CSA.sliceTiming[11], 0.0f); // slice 11 repeats excitation 0
  EXPECT_FLOAT_EQ(d.CSA.sliceTiming[10], 2000.0f);
  testing::internal::CaptureStdout();
  // The record still holds the times of the call before, so the -1 shows that an undecidable case
  // overwrites old values and does not leave them looking valid.
  sliceTimeGE(&d, 3, 30, 2200, false, 25.0f, false, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: Unable to determine slice times for early GE HyperBand.\n");
  EXPECT_EQ(d.CSA.sliceTiming[0], -1.0f);
  char prefix[8];
  float v;
  int major, minor, release;
  bool is27r3;
  // Parsing starts after the colon: the letters RX become the prefix, 27 the major number and R03
  // the release. Major 27 with release 3 sets the flag.
  readSoftwareVersionsGE("27\\LX\\MR Software release:RX27.0_R03_1831.a", 0, prefix, &v, &major,
                         &minor, &release, &is27r3);
  EXPECT_STREQ(prefix, "RX");
  EXPECT_EQ(major, 27);
  EXPECT_EQ(release, 3);
  EXPECT_TRUE(is27r3);
  readSoftwareVersionsGE("DV26.0_EA12", 0, prefix, &v, &major, &minor, &release, &is27r3);
  EXPECT_EQ(major, 0); // no separator
  // The same text is readable once a separator stands before it. EA12 is not of the R form, so the
  // release stays 0.
  readSoftwareVersionsGE("x:DV26.0_EA12", 0, prefix, &v, &major, &minor, &release, &is27r3);
  EXPECT_FLOAT_EQ(v, 26.0f);
  EXPECT_EQ(release, 0);
  EXPECT_FALSE(is27r3);
}

TEST(dcm_timing, GeSeriesThroughTheProtocolBlock) {
  TempDir t;
  // Slice order 1 stands for interleaved, as the expected times show; the reversed series further
  // down uses 0 for sequential. The block is compressed because the reader finds it as gzip data
  // inside the DICOM file.
  std::string block = gzipOf("SLICEORDER \"1\"\nVIEWORDER \"1\"\nMBACCEL \"1\"\nNOSLC \"30\"\n"
                             "DELACQNOAV \"0\"\nIOPT \"FMRI, EDR\"\n");
  std::string file = t / "ge.dcm";
  // 200 bytes of filler place the block at the offset that every record below states. Offset and
  // length have to match the file exactly for the block to unpack.
  writeFile(file, std::string(200, 'x') + block);
  Group g;
  for (int v = 0; v < 2; v++)
    for (int s = 0; s < 30; s++) {
      TDICOMdata d = record(kMANUFACTURER_GE, (float)s);
      d.protocolBlockStartGE = 200;
      d.protocolBlockLengthGE = (int)block.size();
      strcpy(d.softwareVersions, "27\\LX\\MR Software release:RX27.0_R02_1831.a");
      g.list.push_back(d);
    }
  g.finish(30, 2);
  std::string out = g.run(defaults(), file.c_str());
  // 30 slices in 2000 ms, even ones first: slice 1 follows 15 others at 1000 ms, and slice 2 comes
  // one step of 66.67 ms after slice 0.
  EXPECT_NEAR(g.times()[0], 0.0f, 0.01f);
  EXPECT_NEAR(g.times()[1], 1000.0f, 0.01f);
  EXPECT_NEAR(g.times()[2], 66.6667f, 0.01f);
  EXPECT_EQ(g.list[0].epiVersionGE, 1);
  // Without a block there is no timing, with a warning naming the file.
  Group n;
  for (int i = 0; i < 4; i++)
    n.list.push_back(record(kMANUFACTURER_GE, (float)(i % 2)));
  n.finish(2, 2);
  out = n.run(defaults(), "nob.dcm");
  EXPECT_NE(out.find("Warning: Unable to determine GE Slice timing, no Protocol Data Block GE "
                     "(0025,101B): nob.dcm\n"),
            std::string::npos);
  EXPECT_LT(n.times()[0], 0.0f);
}

// Mode 1 ascends at 2000 / 40 = 50 ms per slice and mode 2 descends, so its slice 0 comes last at
// 39 x 50. Mode 4 interleaves and depends on parity: five slices run 0 2 4 1 3, while four run 1 3
// 0 2, so slice 0 starts at 1000.
TEST(dcm_timing, SiemensMosaicTimesFromProtocolSliceMode) {
  TempDir t;
  struct Case {
    int mode;
    int slices;
    std::vector<float> expect; // first slices
  } cases[] = {
      {1, 40, {0, 50, 100, 150}},
      {2, 40, {1950, 1900, 1850, 1800}},
      {4, 5, {0, 1200, 400, 1600, 800}},
      {4, 4, {1000, 0, 1500, 500}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode * 100 + c.slices);
    // No delay in the TR, so the slices share all of it. The text starts with a line break and is
    // wrapped in the markers that delimit the protocol in a Siemens header.
    std::string text = "\n### ASCCONV BEGIN ###\nsSliceArray.ucMode = " + std::to_string(c.mode) +
                       "\nlDelayTimeInTR = 0\n### ASCCONV END ###\n";
    std::string file = t / "m.dcm";
    // The 64 bytes of filler match the header offset set on the record below.
    writeFile(file, std::string(64, 'h') + text);
    TDICOMdata d = record(kMANUFACTURER_SIEMENS, 0);
    d.CSA.mosaicSlices = c.slices;
    d.CSA.seriesHeaderOffset = 64;
    d.CSA.seriesHeaderLength = (int)text.size();
    rescueSliceTimingSiemens(&d, 0, c.slices, file.c_str());
    for (size_t i = 0; i < c.expect.size(); i++)
      EXPECT_NEAR(d.CSA.sliceTiming[i], c.expect[i], 0.01f) << i;
  }
}

TEST(dcm_timing, SiemensTwoDimensionalAcquisitionTimes) {
  Group g;
  // Two slices per volume, half a second apart, with the second volume 2 s after the first, as the
  // TR says. The times are seconds in clock form, the result is milliseconds from the first slice.
  const double acq[4] = {101010.0, 101010.5, 101012.0, 101012.5};
  for (int i = 0; i < 4; i++) {
    TDICOMdata d = record(kMANUFACTURER_SIEMENS, (float)(i % 2));
    d.acquisitionTime = acq[i];
    g.list.push_back(d);
  }
  g.finish(2, 2);
  g.run(defaults());
  EXPECT_NEAR(g.times()[0], 0.0f, 1.0f);
  EXPECT_NEAR(g.times()[1], 500.0f, 1.0f);
}

TEST(dcm_timing, SiemensMultibandInterleavedCsaTimes) {
  // Six slices, two at a time, interleaved: the CSA list is kept and the
  // factor taken from it by the parser stays.
  Group g;
  // Three excitations 333.25 ms apart, each taking two slices: 0 with 3, 1 with 4 and 2 with 5.
  // Any attempt to rebuild the times from one excitation per slice would give six different
  // values.
  const float csa[6] = {0, 666.5f, 333.25f, 0, 666.5f, 333.25f};
  for (int v = 0; v < 2; v++)
    for (int s = 0; s < 6; s++) {
      TDICOMdata d = record(kMANUFACTURER_SIEMENS, (float)s);
      d.TR = 1000;
      d.CSA.multiBandFactor = 2;
      if (s == 0)
        for (int k = 0; k < 6; k++)
          d.CSA.sliceTiming[k] = csa[k];
      g.list.push_back(d);
    }
  // Only the first file of each volume carries the mosaic-like list here.
  g.finish(6, 2);
  g.list[0].CSA.mosaicSlices = 0;
  // A reference into the vector, valid only as long as no more records are added to the list.
  TDICOMdata &d0 = g.list[0];
  d0.CSA.sliceTiming[0] = 0;
  g.run(defaults());
  for (int k = 0; k < 6; k++)
    EXPECT_FLOAT_EQ(g.times()[k], csa[k]) << k;
  EXPECT_EQ(d0.CSA.multiBandFactor, 2);
  // Reversed slice numbering flips the list.
  d0.CSA.protocolSliceNumber1 = -1;
  reverseSliceTiming(&d0, 0, 6);
  EXPECT_FLOAT_EQ(d0.CSA.sliceTiming[0], 333.25f);
  EXPECT_FLOAT_EQ(d0.CSA.sliceTiming[5], 0.0f);
  // The flag goes from -1 to 0 once the list has been flipped, so the record no longer asks for a
  // reversal.
  EXPECT_EQ(d0.CSA.protocolSliceNumber1, 0);
}

TEST(dcm_timing, CorruptFirstVolumeUsesTheSecond) {
  TDICOMdata d0 = record(kMANUFACTURER_SIEMENS, 0), d1 = record(kMANUFACTURER_SIEMENS, 0);
  // These times spread over 2000 ms, a full TR, whereas those of the second volume spread over
  // only 800 ms.
  const float bad[3] = {5000, 6000, 7000};
  const float good[3] = {2100, 2500, 2900};
  for (int i = 0; i < 3; i++) {
    d0.CSA.sliceTiming[i] = bad[i];
    d1.CSA.sliceTiming[i] = good[i];
  }
  testing::internal::CaptureStdout();
  checkSliceTiming(&d0, &d1, 0, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CSA slice timing based on 2nd volume, 1st volume corrupted (CMRR bug, range "
            "5000..7000, TR=2000 ms)\n");
  // The borrowed times are counted from their earliest: 2100 becomes 0 and 2900 becomes 800.
  EXPECT_FLOAT_EQ(d0.CSA.sliceTiming[0], 0.0f);
  EXPECT_FLOAT_EQ(d0.CSA.sliceTiming[2], 800.0f);
  // The entry after the last slice stays negative, which marks the end of the list.
  EXPECT_LT(d0.CSA.sliceTiming[3], 0.0f);
}

TEST(dcm_timing, PhilipsAndEqualTimesGiveNoTiming) {
  // Three slices in two volumes with nothing in the records that tells when a slice was taken. The
  // times must stay unknown and not be guessed from the TR.
  Group p;
  for (int i = 0; i < 6; i++)
    p.list.push_back(record(kMANUFACTURER_PHILIPS, (float)(i % 3)));
  p.finish(3, 2);
  p.run(defaults());
  EXPECT_LT(p.times()[0], 0.0f);
  // Equal acquisition times in every slice: no timing.
  Group e;
  for (int i = 0; i < 4; i++) {
    TDICOMdata d = record(kMANUFACTURER_SIEMENS, (float)(i % 2));
    d.acquisitionTime = 101010.0;
    e.list.push_back(d);
  }
  e.finish(2, 2);
  e.run(defaults());
  EXPECT_LT(e.times()[0], 0.0f);
  // Fewer than two slices: nothing, result 0.
  Group one;
  one.list.push_back(record(kMANUFACTURER_SIEMENS, 0));
  one.finish(1, 1);
  // Called directly because run drops the result code, which is what matters here.
  testing::internal::CaptureStdout();
  EXPECT_EQ(sliceTimingCore(one.sort.data(), one.list.data(), &one.hdr, 0, "x", 1, defaults()), 0);
  testing::internal::GetCapturedStdout();
}

TEST(dcm_timing, XaOneFilePerVolume) {
  Group g;
  for (int v = 0; v < 3; v++) {
    TDICOMdata d = record(kMANUFACTURER_SIEMENS, 0);
    d.isXA = true;
    // The first volume holds the same absurd time for each slice, so the result has to come from a
    // later one. Adding v shifts those volumes by 1 or 2 ms, which must vanish when the times are
    // counted from the earliest.
    const float t[4] = {1000, 1500, 1000, 1500};
    for (int k = 0; k < 4; k++)
      d.CSA.sliceTiming[k] = v == 0 ? 99999 : t[k] + v;
    g.list.push_back(d);
  }
  g.finish(4, 3);
  g.hdr.dim[3] = 4;
  testing::internal::CaptureStdout();
  sliceTimingXA(g.sort.data(), g.list.data(), &g.hdr, 0, "x", 3);
  testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(g.times()[0], 0.0f);
  EXPECT_FLOAT_EQ(g.times()[1], 500.0f);
  // Four slices share two distinct times, so two slices were taken at once.
  EXPECT_EQ(g.list[0].CSA.multiBandFactor, 2);
}

// The header asks for six files, and a test that compares volumes would look at entry 3 and
// beyond. With only three entries in both vectors that would read past their end, so the real file
// count has to stop it, silently.
TEST(dcm_timing, RtiaTestNeedsASecondVolume) {
  Group g;
  for (int i = 0; i < 3; i++) {
    TDICOMdata d = record(kMANUFACTURER_GE, (float)i);
    d.geValue105E = 1.0f + i;
    g.list.push_back(d);
  }
  g.finish(3, 2); // claims two volumes but holds only three files
  TDCMopts o = defaults();
  o.isCheckRtiaTimer = true;
  testing::internal::CaptureStdout();
  sliceTimingGE_Testx0021x105E(&g.list[0], o, &g.hdr, g.sort.data(), g.list.data(), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Positions of 10, 8, 6 and 4 mm fall while the slice normal points up. Sequential times at 2000 /
// 4 = 500 ms per slice are 0, 500, 1000, 1500, and they must be turned round to follow the stored
// order.
TEST(dcm_timing, GeSlicesStoredInReverseGetReversedTimes) {
  TempDir t;
  std::string block = gzipOf("SLICEORDER \"0\"\nNOSLC \"4\"\nIOPT \"FMRI\"\n");
  std::string file = t / "ge.dcm";
  writeFile(file, std::string(200, 'x') + block);
  Group g;
  for (int v = 0; v < 2; v++)
    for (int s = 0; s < 4; s++) {
      TDICOMdata d = record(kMANUFACTURER_GE, (float)(10 - 2 * s)); // against the normal
      d.protocolBlockStartGE = 200;
      d.protocolBlockLengthGE = (int)block.size();
      g.list.push_back(d);
    }
  g.finish(4, 2);
  g.run(defaults(), file.c_str());
  const float expect[4] = {1500, 1000, 500, 0}; // sequential, then flipped
  for (int i = 0; i < 4; i++)
    EXPECT_NEAR(g.times()[i], expect[i], 0.01f) << i;
}

TEST(dcm_timing, MultibandSidecarCarriesTimesAndFactor) {
  // The sidecar is compared by a Python helper, so the test is skipped where the interpreter is
  // missing.
  if (access(seriestest::kSystemPython, X_OK) != 0)
    GTEST_SKIP() << "no /usr/bin/python3";
  // Siemens-style interleaved multiband list, as the parser leaves it.
  Group g;
  // Eight slices in four excitations 250 ms apart, so slices 0 to 3 have the same times as slices
  // 4 to 7.
  const float csa[8] = {0, 500, 250, 750, 0, 500, 250, 750};
  for (int v = 0; v < 2; v++)
    for (int s = 0; s < 8; s++) {
      TDICOMdata d = record(kMANUFACTURER_SIEMENS, (float)s);
      d.TR = 1000;
      d.CSA.multiBandFactor = 2;
      d.phaseEncodingRC = 'C';
      if (s == 0)
        for (int k = 0; k < 8; k++)
          d.CSA.sliceTiming[k] = csa[k];
      g.list.push_back(d);
    }
  g.finish(8, 2);
  g.run(defaults());
  TempDir t;
  std::string base = t / "mb";
  testing::internal::CaptureStdout();
  nii_SaveBIDS(base.c_str(), g.list[0], defaults(), &g.hdr, "none.dcm");
  testing::internal::GetCapturedStdout();
  // Filled by the check and printed only on failure. The sidecar holds seconds, so the 1000 ms TR
  // is expected as 1 and 250 ms as 0.25.
  std::string out;
  EXPECT_EQ(seriestest::checkSidecar(base + ".json",
                                     R"({"SliceTiming": [0, 0.5, 0.25, 0.75, 0, 0.5, 0.25, 0.75],
                    "MultibandAccelerationFactor": 2, "RepetitionTime": 1})",
                                     "[]", &out),
            0)
      << out;
}
