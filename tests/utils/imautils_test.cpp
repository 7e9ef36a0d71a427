// The Siemens IMA header dictionary, value loading by key, series file names
// and the file information record, on headers built byte by byte.

#include "imautils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "fio.h"
#include "ima_files.h"
#include "test_files.h"

namespace {

using kqtest::ImaFile;
using kqtest::TempDir;

TEST(imautils, DictionaryHoldsTheHeaderLayout) {
  MkImaDictionary();
  EXPECT_EQ(ImaDictionaryGood, 1);
  EXPECT_EQ(nImaDictionary, 56);
  const struct {
    const char *key;
    int offset, type, size, count;
  } cases[] = {{"G08_Ide_StudyDate_Year", 0, IMA_TYPE_LONG, 4, 1},
               {"G10_Pat_PatientName", 768, IMA_TYPE_STRING, 1, 27},
               {"G10_PatMod_PatientSex", 820, IMA_TYPE_INT, 4, 1},
               {"G19_Acq4_CM_SequenceFileName", 3009, IMA_TYPE_STRING, 1, 65},
               {"G21_Rel1_CM_FoV_Width", 3752, IMA_TYPE_DOUBLE, 8, 1},
               {"G28_Pre_Rows", 4994, IMA_TYPE_SHORT, 2, 1},
               {"G51_Txt_ImageNumber", 5541, IMA_TYPE_STRING, 1, 12}};
  // A string entry counts characters, so the patient name is 27 items of size 1 from offset 768,
  // while a number is one item of its full width.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    const IMA_DICTIONARY_ENTRY *e = imaDictionaryEntry(c.key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->offset, c.offset);
    EXPECT_EQ(e->type, c.type);
    EXPECT_STREQ(e->typestring, imaTypeString[c.type]);
    EXPECT_EQ(e->typesize, c.size);
    EXPECT_EQ(e->nitems, c.count);
  }
  EXPECT_EQ(imaDictionaryEntry("G28_Pre_Nothing"), nullptr);
  // Converts each type name back to its index, so the name table and the lookup must agree in
  // order as well as in spelling.
  for (int t = 0; t < NTYPES; t++)
    EXPECT_EQ(imaTypeFromString(imaTypeString[t]), t);
  testing::internal::CaptureStdout();
  EXPECT_EQ(imaTypeFromString("complex"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: no support for type complex\n");
}

TEST(imautils, ValuesAreLoadedBigEndianByKey) {
  TempDir d;
  ImaFile im(4, 4);
  // Stored high byte first, -7 is FF F9. Loaded without a swap on a little-endian host it would
  // become F9FF, which is -1537, so the value checks the byte order as well as the sign.
  im.i16(4994, -7);
  im.f64(3752, 230.5);
  im.text(768, "Doe^Jane");
  const std::string name = im.save(d, "1-2-3.ima");
  FilePtr fp(std::fopen(name.c_str(), "rb"));
  ASSERT_NE(fp, nullptr);
  int16_t rows = 0;
  EXPECT_EQ(imaLoadValFromKey(fp.get(), "G28_Pre_Rows", &rows), &rows);
  EXPECT_EQ(rows, -7);
  double fov = 0;
  imaLoadValFromKey(fp.get(), "G21_Rel1_CM_FoV_Width", &fov);
  EXPECT_EQ(fov, 230.5);
  // With a null target the loader allocates the buffer itself, and the caller must release it with
  // free.
  char *patient = static_cast<char *>(imaLoadValFromKey(fp.get(), "G10_Pat_PatientName", nullptr));
  ASSERT_NE(patient, nullptr);
  EXPECT_STREQ(patient, "Doe^Jane");
  std::free(patient);
  int32_t two[2] = {0, 0};
  // Loads by plain offset: two four-byte items right after the double at 3752, as 3752 + 8 = 3760.
  // The 1 is not set in this test and comes from ImaFile.
  EXPECT_EQ(imaLoadVal(fp.get(), 3760, 4, 2, two), two);
  EXPECT_EQ(two[0], 1);

  // Failures leave the target as it was.
  testing::internal::CaptureStdout();
  EXPECT_EQ(imaLoadValFromKey(fp.get(), "G99_Unknown", &rows), nullptr);
  double beyond = 42;
  // Seeking to 6174 works, but fewer than 8 bytes are left there, so the read fails; -5 already
  // fails in the seek. Each has its own message, and the target keeps 42 even if part of a value
  // could be read.
  EXPECT_EQ(imaLoadVal(fp.get(), 6144 + 30, 8, 1, &beyond), nullptr);
  EXPECT_EQ(imaLoadVal(fp.get(), -5, 8, 1, &beyond), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(beyond, 42);
  EXPECT_NE(out.find("ERROR: key G99_Unknown not found\n"), std::string::npos);
  EXPECT_NE(out.find("ERROR: imaLoadVal: could not read 1 items of 8 bytes from offset 6174\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR: imaLoadVal: could not seek to -5\n"), std::string::npos);
}

TEST(imautils, SeriesNames) {
  const struct {
    const char *name;
    int rc, a, b, c;
    char sep;
  } cases[] = {{"12-3-7.ima", 0, 12, 3, 7, '-'},       {"12_3_7.ima", 0, 12, 3, 7, '_'},
               {"/data/a-b/5_2_1.IMA", 0, 5, 2, 1, '_'}, {"-4-9.ima", 0, -1, 4, 9, '-'},
               {"12-3.ima", 1, -1, -1, -1, '?'},        {"12-3-7", 1, -1, -1, -1, '?'},
               {"123.ima", 1, -1, -1, -1, '?'}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start at -1 and '?', so the failing rows can show that a name which does not
    // parse leaves them alone.
    int a = -1, b = -1, n = -1;
    char sep = '?';
    testing::internal::CaptureStdout();
    // The dash in /data/a-b is not taken for a separator, an upper-case extension is accepted, and
    // an empty first number still succeeds with -1 in its place.
    EXPECT_EQ(imaParseName(c.name, &a, &b, &n, &sep), c.rc);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<int>({a, b, n}), std::vector<int>({c.a, c.b, c.c}));
    EXPECT_EQ(sep, c.sep);
    EXPECT_EQ(out, c.rc ? std::string("ERROR: could not parse ") + c.name + "\n" : "");
  }
}

TEST(imautils, FilesOfASeriesAreCounted) {
  TempDir d;
  for (int n = 3; n <= 8; n++)
    d.write("5-2-" + std::to_string(n) + ".ima", "x");
  d.write("5-2-10.ima", "x"); // after a gap: not part of the series
  int first = -1;
  // File 6 lies inside the run, so the count must reach both ways from it: 3 to 8 is 8 - 3 + 1 = 6
  // files. Each holds only an x, so no header is needed for counting.
  EXPECT_EQ(imaCountFilesInSeries(d.file("5-2-6.ima").c_str(), &first), 6);
  EXPECT_EQ(first, 3);
  testing::internal::CaptureStdout();
  // 0 stands for a well-formed name whose file does not exist, -1 for a name that cannot be split
  // into numbers, even though that file exists.
  EXPECT_EQ(imaCountFilesInSeries(d.file("5-2-99.ima").c_str(), &first), 0);
  d.write("series.ima", "x");
  EXPECT_EQ(imaCountFilesInSeries(d.file("series.ima").c_str(), &first), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: could not open " + d.file("5-2-99.ima")), std::string::npos);
}

TEST(imautils, FileInformation) {
  TempDir d;
  // Three single-slice files; the middle one carries the header values.
  for (int n = 1; n <= 3; n++) {
    ImaFile im(6, 6);
    // The raw size equals the 6 stored columns, which makes this a plain image; the mosaic below
    // has 64 against 384.
    im.i32(2864, 6);
    im.i32(0, 1999);
    im.i32(4, 7);
    im.i32(8, 3);
    im.i32(36, 14);
    im.i32(40, 5);
    im.i32(44, 9);
    im.i32(820, 1);
    im.f64(4072, 2500);
    im.f64(1544, 4);
    im.f64(4136, 0.5);
    im.f64(3744, 180);
    im.f64(3752, 240);
    im.text(3009, "ep2d_bold");
    im.save(d, "7-4-" + std::to_string(n) + ".ima");
  }
  IMAFILEINFO *info = imaLoadFileInfo(d.file("7-4-2.ima").c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->StudyNo, 7);
  EXPECT_EQ(info->SeriesNo, 4);
  EXPECT_EQ(info->ImageNo, 2);
  // Date and time are joined from separate integers, with one-digit parts padded: 1999, 7, 3 and
  // 14, 5, 9.
  EXPECT_STREQ(info->StudyDate, "19990703");
  EXPECT_STREQ(info->StudyTime, "140509");
  EXPECT_STREQ(info->PatientSex, "female");
  EXPECT_STREQ(info->SequenceFileName, "ep2d_bold");
  EXPECT_NEAR(info->FlipAngle, M_PI / 2, 1e-6);
  EXPECT_FLOAT_EQ(info->EchoTime, 0.03f);
  EXPECT_FLOAT_EQ(info->RepetitionTime, 2.5f);
  EXPECT_FLOAT_EQ(info->InversionTime, 0.9f);
  EXPECT_EQ(info->NFilesInSeries, 3);
  EXPECT_EQ(info->IsMosaic, 0);
  EXPECT_EQ(info->NSlices, 3);
  EXPECT_EQ(info->NFrames, 3);
  EXPECT_EQ(info->NAverages, 1);
  EXPECT_EQ(info->ErrorFlag, 0);
  // Thickness 4 and distance factor 0.5 give a slice step of 4 * (1 + 0.5) = 6. The in-plane sizes
  // divide the field of view by the image size: 240 / 6 = 40 and 180 / 6 = 30.
  EXPECT_FLOAT_EQ(info->SliceRes, 6);
  EXPECT_FLOAT_EQ(info->ColRes, 40);
  EXPECT_FLOAT_EQ(info->RowRes, 30);
  EXPECT_EQ(std::vector<float>(info->ImgPos, info->ImgPos + 3), std::vector<float>({-10, 20, -30}));
  EXPECT_EQ(std::vector<float>(info->Vs, info->Vs + 3), std::vector<float>({-0.0f, 0, -1}));
  imaFreeFileInfo(&info);
  EXPECT_EQ(info, nullptr);

  // A mosaic: 384 stored columns of raw size 64 and 30 slices fill one
  // image; a distance factor outside (0, 1] leaves the thickness.
  ImaFile m(384, 384);
  // 384 / 64 = 6 tiles a side, so there are 36 places for the 30 slices.
  m.i32(2864, 64);
  m.i32(4004, 30);
  m.i32(1584, 2);
  m.f64(1544, 4);
  m.f64(4136, 2);
  m.save(d, "8-1-1.ima");
  info = imaLoadFileInfo(d.file("8-1-1.ima").c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->IsMosaic, 1);
  EXPECT_EQ(info->NSlices, 30);
  EXPECT_EQ(info->NFrames, 1);
  EXPECT_EQ(info->NAverages, 2);
  EXPECT_EQ(info->NFilesInSeriesExp, 2);
  // Two averages make two files expected, but only 8-1-1.ima exists, so the flag is set while the
  // record is still returned.
  EXPECT_EQ(info->ErrorFlag, 1);
  // Applied as in the first series, the factor 2 would give 4 * (1 + 2) = 12.
  EXPECT_FLOAT_EQ(info->SliceRes, 4);
  imaFreeFileInfo(&info);

  testing::internal::CaptureStdout();
  EXPECT_EQ(imaLoadFileInfo(d.file("9-9-9.ima").c_str()), nullptr);
  EXPECT_EQ(imaLoadFileInfo(d.write("plain.ima", "x").c_str()), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: could not open " + d.file("9-9-9.ima")), std::string::npos);
  EXPECT_NE(out.find("ERROR: could not parse " + d.file("plain.ima")), std::string::npos);
}

} // namespace
