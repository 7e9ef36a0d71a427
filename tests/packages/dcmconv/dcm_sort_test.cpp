// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_read.h"
#include "dcm_search.h"

using seriestest::TempDir;

namespace {

// Checks how DICOM records are judged to belong together, keyed for sorting, stripped of
// duplicates and gathered into groups. The tests start from one plausible MR record and alter a
// few fields, so a changed verdict can be traced to those fields; the last test reads real files
// from a folder instead. Pair checks go through a helper that captures the printed notices, while
// grouping tests hand a callback to the grouping function and inspect the index lists it gathered.
// Options, warning state and flags live in the caller, and reusing or resetting them between calls
// is part of what is tested.
TDICOMdata validRecord() {
  TDICOMdata d;
  clear_dicom_data(&d);
  d.isValid = true;
  d.manufacturer = kMANUFACTURER_SIEMENS;
  d.modality = kMODALITY_MR;
  d.seriesNumber = 3;
  d.xyzDim[1] = 64;
  d.xyzDim[2] = 64;
  d.TE = 5;
  strcpy(d.protocolName, "bold");
  strcpy(d.studyInstanceUID, "1.2.3");
  d.orient[1] = 1;
  d.orient[5] = 1;
  d.seriesUidCrc = 77;
  return d;
}

// Outputs of isSameSet that it sets through pointers. A test that wants to prove a flag was set by
// one particular call must pass a fresh instance.
struct Flags {
  bool echo = false, nonParallel = false, coil = false;
};

// Takes both records by value, so the caller's copies stay as they were. The text in out is
// replaced on each call, which lets a test see that a repeated notice stays silent; w and f carry
// over from call to call.
bool same(TDICOMdata a, TDICOMdata b, TDCMopts *o, TWarnings *w, Flags *f, std::string *out) {
  testing::internal::CaptureStdout();
  bool r = isSameSet(a, b, o, w, &f->echo, &f->nonParallel, &f->coil);
  *out = testing::internal::GetCapturedStdout();
  return r;
}

struct Groups {
  std::vector<std::vector<uint64_t>> members;
};

// Callback for nii_formGroups: each call adds one group, holding the img value of its entries in
// the order received. These values index the record array, so tests can look the records up
// afterwards. ctx must point to a Groups.
int collect(int n, TDCMsort *sort, TDICOMdata *, char **, void *ctx) {
  Groups *g = (Groups *)ctx;
  g->members.emplace_back();
  for (int i = 0; i < n; i++)
    g->members.back().push_back(sort[i].img);
  return 0;
}

} // namespace

// Each case edits only the second record and states the verdict for stackSameSeriesMode 2 (strict)
// and 1 (lenient). The orientation cases bracket the tolerance: a difference of 0.00005 still
// matches, 0.0002 does not.
TEST(dcm_sort, SameSetCriteria) {
  struct Case {
    const char *what;
    void (*edit)(TDICOMdata *);
    bool strict;
    bool lenient;
  } cases[] = {
      {"identical", [](TDICOMdata *) {}, true, true},
      {"vendor", [](TDICOMdata *d) { d->manufacturer = kMANUFACTURER_GE; }, false, false},
      {"series number", [](TDICOMdata *d) { d->seriesNumber = 4; }, false, false},
      {"rows", [](TDICOMdata *d) { d->xyzDim[2] = 32; }, false, false},
      {"echo time", [](TDICOMdata *d) { d->TE = 10; }, false, true},
      {"phase", [](TDICOMdata *d) { d->isHasPhase = true; }, false, true},
      {"protocol", [](TDICOMdata *d) { strcpy(d->protocolName, "other"); }, false, true},
      {"orientation 0.00005", [](TDICOMdata *d) { d->orient[2] = 0.00005f; }, true, true},
      // Slices of another orientation are never stacked, whatever else differs.
      {"orientation 0.0002", [](TDICOMdata *d) { d->orient[2] = 0.0002f; }, false, false},
      {"orientation and echo time",
       [](TDICOMdata *d) {
         d->orient[5] = 0;
         d->orient[6] = 1;
         d->TE = 10;
       },
       false, false},
      {"orientation and protocol name",
       [](TDICOMdata *d) {
         d->orient[1] = 0;
         d->orient[2] = 1;
         strcpy(d->protocolName, "other");
       },
       false, false},
      {"series UID", [](TDICOMdata *d) { d->seriesUidCrc = 78; }, false, true},
      {"coil with merging", [](TDICOMdata *d) { d->coilCrc = 5; }, true, true},
      {"acquisition number", [](TDICOMdata *d) { d->acquisitionNumber = 9; }, true, true},
      {"date-time without study UID",
       [](TDICOMdata *d) {
         // Only b loses its study UID; a keeps 1.2.3. The pair must be split in both modes.
         d->dateTime += 1;
         d->studyInstanceUID[0] = 0;
       },
       false, false},
      {"invalid", [](TDICOMdata *d) { d->isValid = false; }, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TDICOMdata a = validRecord(), b = validRecord();
    c.edit(&b);
    for (int mode : {2, 1}) {
      // Options, warnings and flags are rebuilt for each mode, so a notice or flag from one run
      // cannot affect the next.
      TDCMopts o;
      setDefaultOpts(&o, nullptr);
      o.stackSameSeriesMode = mode;
      TWarnings w;
      setWarnings(&w);
      Flags f;
      std::string msg;
      EXPECT_EQ(same(a, b, &o, &w, &f, &msg), mode == 2 ? c.strict : c.lenient) << msg;
    }
  }
}

TEST(dcm_sort, EchoVariationMessagesAndFlags) {
  TDICOMdata a = validRecord(), b = validRecord();
  b.TE = 10;
  b.echoNumber = 2;
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  TWarnings w;
  setWarnings(&w);
  // f and w serve both refusing calls below: the first prints and sets w.echoVaries, the second
  // returns the same verdict without text.
  Flags f;
  std::string msg;
  EXPECT_FALSE(same(a, b, &o, &w, &f, &msg));
  EXPECT_EQ(msg, "Slices not stacked: echo varies (TE 5, 10; echo 1, 2). Use 'merge 2D slices' "
                 "option to force stacking\n");
  EXPECT_TRUE(f.echo);
  EXPECT_TRUE(w.echoVaries);
  EXPECT_FALSE(same(a, b, &o, &w, &f, &msg));
  EXPECT_EQ(msg, ""); // once per run
  o.stackSameSeriesMode = 1;
  // Resetting the warnings lets the notice appear again. The fresh g shows that the echo flag is
  // also set when the slices are stacked.
  setWarnings(&w);
  Flags g;
  EXPECT_TRUE(same(a, b, &o, &w, &g, &msg));
  EXPECT_EQ(msg, "Slices stacked: echo varies (TE 5, 10; echo 1, 2).\n");
  EXPECT_TRUE(g.echo);
}

TEST(dcm_sort, SeriesNumberRules) {
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  TWarnings w;
  setWarnings(&w);
  Flags f;
  std::string msg;
  TDICOMdata a = validRecord(), b = validRecord();
  // For XA records, differing series numbers need not split a set: 1001 and 1002 match, while 999
  // and 1001 do not.
  a.isXA = b.isXA = true;
  a.seriesNumber = 1001;
  b.seriesNumber = 1002;
  EXPECT_TRUE(same(a, b, &o, &w, &f, &msg));
  a.seriesNumber = 999;
  b.seriesNumber = 1001;
  EXPECT_FALSE(same(a, b, &o, &w, &f, &msg));
  // Regrouped (stackable) files are merged despite their series numbers.
  TDICOMdata c = validRecord(), d = validRecord();
  // Both series number (3 and 9) and series UID checksum (77 and 1) differ, yet the stackable mark
  // on both records lets them merge.
  c.isStackableSeries = d.isStackableSeries = true;
  d.seriesNumber = 9;
  d.seriesUidCrc = 1;
  EXPECT_TRUE(same(c, d, &o, &w, &f, &msg));
  EXPECT_EQ(msg, "Volumes stacked despite varying series number (use '-m o' to turn off "
                 "merging).\n");
  // Study UIDs of one character count as absent.
  TDICOMdata e = validRecord(), g = validRecord();
  strcpy(e.studyInstanceUID, "1");
  strcpy(g.studyInstanceUID, "1");
  g.dateTime += 5;
  // o is shared by the whole test, so merging is turned off only here, after the stackable case
  // that needs it.
  o.isMergeSeries = false;
  EXPECT_FALSE(same(e, g, &o, &w, &f, &msg));
  EXPECT_NE(msg.find("Study UID (0020,000E) varies"), std::string::npos);
}

TEST(dcm_sort, SortKeysAndDuplicates) {
  TDICOMdata d = validRecord();
  d.seriesNumber = 2;
  // The image number is sign-extended to 64 bits before the sum, which then wraps: (2 << 32) - 1 =
  // 8589934591, one below the key of image 0 in series 2.
  d.imageNumber = -1;
  d.acquisitionTime = 102030.5;
  TDCMsort s;
  fillTDCMsort(&s, 4, d);
  EXPECT_EQ(s.img, 4u);
  EXPECT_EQ(s.indx, (2ull << 32) + 0xFFFFFFFFFFFFFFFFull);
  // The time 102030.5 reads as 10:20:30.5 and becomes milliseconds since midnight: 36000000 +
  // 1200000 + 30500 = 37230500.
  EXPECT_EQ(s.dimensionIndex[7], 3600000u * 10 + 60000u * 20 + 30500u);
  std::vector<TDCMsort> v(4);
  for (int i = 0; i < 4; i++) {
    // Zeroing the whole entry makes the other sort fields equal, so indx alone decides. Keys 1, 1,
    // 1, 9 leave two entries: the first of the equal run, and img 3 moved up to position 1.
    memset(&v[i], 0, sizeof(TDCMsort));
    v[i].img = i;
    v[i].indx = i == 3 ? 9 : 1;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(removeDuplicates(4, v.data()), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2 images have identical time, series, acquisition and instance values. DUPLICATES "
            "REMOVED.\n");
  EXPECT_EQ(v[0].img, 0u);
  EXPECT_EQ(v[1].img, 3u);
  EXPECT_EQ(removeDuplicates(1, v.data()), 1);
  char n0[] = "first.dcm", n1[] = "copy.dcm", n2[] = "other.dcm";
  char *names[] = {n0, n1, n2};
  std::vector<TDCMsort> w(3);
  for (int i = 0; i < 3; i++) {
    memset(&w[i], 0, sizeof(TDCMsort));
    w[i].img = i;
    w[i].indx = i == 2 ? 5 : 1;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(removeDuplicatesVerbose(3, w.data(), names), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\tfirst.dcm\t=\tcopy.dcm\n1 images have identical time, series, acquisition and "
            "instance values. Duplicates removed.\n");
  // Converting NaN to an integer is undefined in C++, so a missing time must give the fixed key 0.
  d.acquisitionTime = NAN;
  fillTDCMsort(&s, 0, d);
  EXPECT_EQ(s.dimensionIndex[7], 0u);
  EXPECT_TRUE(isSameFloatDouble(1.0, 1.00005));
  EXPECT_FALSE(isSameFloatDouble(1.0, 1.0002));
  EXPECT_FALSE(isSameFloatDouble(NAN, NAN));
}

// Files 0 and 1 differ in echo and land in separate groups, yet both must be flagged in the
// caller's list, not just the one that started a group. File 2 belongs to another series and stays
// unflagged.
TEST(dcm_sort, MultiEchoFlagsEveryFileOfTheSeries) {
  std::vector<TDICOMdata> list(3, validRecord());
  list[1].TE = 10;
  list[1].echoNumber = 2;
  list[2].seriesUidCrc = 5; // another series
  list[2].seriesNumber = 8;
  char a[] = "a", b[] = "b", c[] = "c";
  char *names[] = {a, b, c};
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  Groups g;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nii_formGroups(list.data(), names, 3, &o, collect, &g), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(g.members.size(), 3u);
  EXPECT_TRUE(list[0].isMultiEcho);
  EXPECT_TRUE(list[1].isMultiEcho);
  EXPECT_FALSE(list[2].isMultiEcho);
  // A reference that fails its own test (orientation NaN) forms no group.
  std::vector<TDICOMdata> bad(1, validRecord());
  bad[0].orient[1] = NAN;
  Groups none;
  testing::internal::CaptureStdout();
  nii_formGroups(bad.data(), names, 1, &o, collect, &none);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(none.members.empty());
}

// Runs the real path from folder search through readDICOM to grouping, on 3 series of 4 files
// each.
TEST(dcm_sort, FolderWithThreeSeriesFormsThreeGroups) {
  if (!seriestest::haveSystemPythonModule("pydicom"))
    GTEST_SKIP() << "/usr/bin/python3 with pydicom not available";
  TempDir t;
  std::string out;
  ASSERT_EQ(seriestest::runTestScript("make_series.py", {t.path, "3", "4"}, &out), 0) << out;
  TSearchList list;
  ASSERT_TRUE(allocNameList(&list, 100));
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  searchDirForDICOM(t.path.c_str(), &list, o.searchDepth, 0, &o);
  ASSERT_EQ(list.numItems, 12u);
  std::vector<TDICOMdata> records(list.numItems);
  for (uint64_t i = 0; i < list.numItems; i++) {
    records[i] = readDICOM(list.str[i]);
    ASSERT_TRUE(records[i].isValid) << list.str[i];
  }
  Groups g;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nii_formGroups(records.data(), list.str, list.numItems, &o, collect, &g), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(g.members.size(), 3u);
  // Indexed by series number 1 to 3, with slot 0 unused; the range assertions below must come
  // before the increment.
  std::vector<int> seen(4, 0);
  for (const auto &grp : g.members) {
    ASSERT_EQ(grp.size(), 4u);
    int64_t series = records[grp[0]].seriesNumber;
    ASSERT_GE(series, 1);
    ASSERT_LE(series, 3);
    seen[series]++;
    for (size_t k = 0; k < grp.size(); k++) {
      EXPECT_EQ(records[grp[k]].seriesNumber, series);
      EXPECT_EQ(records[grp[k]].imageNumber, (int)k + 1); // sorted by instance
    }
  }
  // A total of 3 with one each for series 1 and 2 leaves exactly one for series 3, so no series is
  // split or repeated.
  EXPECT_EQ(seen[1] + seen[2] + seen[3], 3);
  EXPECT_EQ(seen[1], 1);
  EXPECT_EQ(seen[2], 1);
  // Only the second series with a filter on its key.
  for (auto &r : records)
    r.isConverted = 0;
  // The same records are grouped a second time, hence the cleared isConverted marks. The filter
  // compares the series UID checksum, not the series number.
  o.seriesFilterCount = 1;
  o.seriesFilter[0] = records[g.members[1][0]].seriesUidCrc;
  Groups one;
  testing::internal::CaptureStdout();
  nii_formGroups(records.data(), list.str, list.numItems, &o, collect, &one);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(one.members.size(), 1u);
  EXPECT_EQ(records[one.members[0][0]].seriesNumber, records[g.members[1][0]].seriesNumber);
  // list.str supplies the file names to both grouping passes, so it is released only after the
  // second.
  freeNameList(list);
}
