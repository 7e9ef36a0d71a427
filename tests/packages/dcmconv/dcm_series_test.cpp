// Series to volume: pydicom-made series of every common kind converted end to
// end and read back by nibabel against the truth they were made from, and
// the assembly's refusals (image sizes that differ, a diffusion table that
// does not match the volumes, echo segments, the series filter).
// series_test_util.h (dirent.h) before the converter's headers: the NIfTI
// header defines DT_UNKNOWN, a name dirent.h uses.
#include "series_test_util.h"

#include "dcm_series.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_builder.h"
#include "dcm_driver.h"
#include "dcm_read.h"
#include "dcm_result.h"

using seriestest::exists;
using seriestest::runTestScript;
using seriestest::TempDir;

namespace {

bool havePythonTools() {
  static const bool have = seriestest::haveSystemPythonModule("pydicom, nibabel");
  return have;
}

// Writes a series of the kind into dir (dir/dicom plus the truth files).
bool makeSeries(const std::string &kind, const std::string &dir, std::string *log) {
  return runTestScript("make_convert_series.py", {kind, dir}, log) == 0;
}

TDCMopts convertOpts(const std::string &in, const std::string &out) {
  TDCMopts o;
  memset(&o, 0, sizeof(o));
  setDefaultOpts(&o, nullptr);
  snprintf(o.indir, sizeof(o.indir), "%s", in.c_str());
  snprintf(o.outdir, sizeof(o.outdir), "%s", out.c_str());
  strcpy(o.filenamePattern, "%p");
  o.isGz = true;
  o.isCreateBIDS = false;
  return o;
}

// Runs the driver with its output captured; returns the status.
int convert(TDCMopts *o, std::string *out) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int rc = nii_loadDir(o);
  *out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  nii_clrMrikqStruct();
  return rc;
}

struct SeriesKind {
  const char *kind;
  std::vector<const char *> outputs; // expected NIfTI base names = truth tags
};

class ConvertSeries : public testing::TestWithParam<SeriesKind> {};

TEST_P(ConvertSeries, NibabelReadsTheSourcePixelsWithTheirDicomAffine) {
  if (!havePythonTools())
    GTEST_SKIP() << "python3-pydicom or python3-nibabel missing";
  const SeriesKind &k = GetParam();
  TempDir dir;
  std::string log;
  ASSERT_TRUE(makeSeries(k.kind, dir.path, &log)) << log;
  mkdir((dir / "out").c_str(), 0700);
  TDCMopts o = convertOpts(dir / "dicom", dir / "out");
  ASSERT_EQ(convert(&o, &log), 0) << log;
  for (const char *tag : k.outputs) {
    SCOPED_TRACE(tag);
    std::string nii = dir / ("out/" + std::string(tag) + ".nii.gz");
    ASSERT_TRUE(exists(nii)) << log;
    std::string report;
    EXPECT_EQ(runTestScript("check_convert.py", {nii, dir.path, tag}, &report), 0)
        << report << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConvertSeries,
    testing::Values(SeriesKind{"axial", {"axial"}}, SeriesKind{"sagittal", {"sagittal"}},
                    SeriesKind{"oblique", {"oblique"}}, SeriesKind{"mosaic", {"mosaic"}},
                    SeriesKind{"dwi", {"dwi"}}, SeriesKind{"dwi_oblique", {"dwi_oblique"}},
                    SeriesKind{"ct_tilt", {"ct_tilt"}}, SeriesKind{"ct_tilt_neg", {"ct_tilt_neg"}},
                    SeriesKind{"multiecho", {"multiecho_e1", "multiecho_e2"}},
                    SeriesKind{"enhanced", {"enhanced"}}),
    [](const testing::TestParamInfo<SeriesKind> &i) { return std::string(i.param.kind); });

} // namespace
