// The cluster-simulation record: its file, merging, p-values and PDF tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "histo.h"
#include "output_checks.h"
#include "test_files.h"
#include "version.h"
#include "volcluster.h"

namespace {

using kqtest::TempDir;

// Two records from here differ only in seed and row count, so they pass the checks of CSDmerge
// when their seeds differ. The caller releases the record with CSDfree.
CSD *volumeCsd(int nreps, int64_t seed) {
  CSD *csd = CSDcreate();
  std::snprintf(csd->simtype, sizeof csd->simtype, "perm");
  std::snprintf(csd->anattype, sizeof csd->anattype, "volume");
  std::snprintf(csd->contrast, sizeof csd->contrast, "con1");
  csd->seed = seed;
  csd->thresh = 2;
  csd->threshsign = 1;
  csd->searchspace = 1000.004;
  csd->nullfwhm = 5;
  csd->varfwhm = 0;
  // CSDallocRows receives nothing but the record, so the count has to be in place before it is
  // called.
  csd->nreps = nreps;
  CSDallocRows(csd);
  for (int i = 0; i < nreps; i++) {
    csd->nClusters[i] = i % 4;
    // Steps of 10.5 and 0.25 are exact in binary and short in decimal, so the values survive the
    // text file and can be compared for equality.
    csd->MaxClustSize[i] = 10.5 * i;
    csd->MaxSig[i] = 2 + 0.25 * i;
    csd->MaxStat[i] = i;
  }
  return csd;
}

std::string written(const CSD *csd) {
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  CSDwriteRows(fp, csd);
  // Closing the stream flushes it and settles text and size, so neither may be used earlier. The
  // buffer is then the caller's to free.
  std::fclose(fp);
  std::string s(text, size);
  std::free(text);
  return s;
}

}  // namespace

TEST(Volcluster, VolumeFileRoundTrips) {
  TempDir dir;
  CSD *csd = volumeCsd(5, 1234567890123LL);
  // Set so that the header shows a 1. Reading does not bring the mark back: the record read below
  // has merged at 0.
  csd->merged = 1;
  const std::string text = written(csd);
  // rfind with position 0 can match only at the very start, so this fixes the header lines and
  // their order.
  EXPECT_EQ(text.rfind("# simtype perm\n# anattype volume \n# merged      1\n# contrast    con1\n"
                       "# seed        1234567890123\n# thresh      2.000000\n# threshsign  1.000000\n"
                       "# searchspace 1000.004000\n# nullfwhm    5.000000\n# varfwhm     0.000000\n"
                       "# nrepetitions 5\n",
                       0),
            0u);
  EXPECT_NE(text.find("# " + getVersion() + "\n# nreps       5\n# LoopNo nClusters MaxClustSize        MaxSig    MaxStat\n"
                      "      0         0      0          2     0\n      1         1      10.5          2.25     1\n"),
            std::string::npos)
      << text;
  // The extra comment line in front stands for output of a calling program; the reader must pass
  // over it.
  CSD *back = CSDread(dir.write("v.csd", "# a line of the program\n" + text).c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->simtype, "perm");
  EXPECT_STREQ(back->contrast, "con1");
  EXPECT_EQ(back->seed, 1234567890123LL);
  EXPECT_EQ(back->searchspace, 1000.004);
  EXPECT_EQ(back->merged, 0);
  EXPECT_EQ(back->FixGroupSubjectArea, 0);  // no line for it in volume files
  ASSERT_EQ(back->nreps, 5);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(back->nClusters[i], csd->nClusters[i]);
    EXPECT_EQ(back->MaxClustSize[i], csd->MaxClustSize[i]);
    EXPECT_EQ(back->MaxSig[i], csd->MaxSig[i]);
    EXPECT_EQ(back->MaxStat[i], csd->MaxStat[i]);
  }
  CSDfree(&back);
  // CSDfree takes the address of the pointer and leaves it null.
  CSDfree(&csd);
  EXPECT_EQ(csd, nullptr);
}

TEST(Volcluster, SurfaceHeadersAndRows) {
  TempDir dir;
  // The row count comes from nrepetitions, 3 here, although nreps says -1. The unknown
  // thresholdsign line must not stop the read, and the rows need not keep the column widths of the
  // writer.
  CSD *csd = CSDread(dir.write("s.csd",
                               "# simtype perm\n# anattype surface  subj01 lh\n# FixGroupSubjectArea 1\n"
                               "# thresholdsign is not a key\n# nrepetitions 3\n# nreps       -1\n"
                               "# LoopNo nClusters MaxClustSize        MaxSig    MaxStat\n"
                               "      0         2      7.5          3.1\n      1   1 8 4 9\n      2 0 0 0 0\n"
                               "      3 5 5 5 5\n")
                         .c_str());
  ASSERT_NE(csd, nullptr);
  EXPECT_STREQ(csd->subject, "subj01");
  EXPECT_STREQ(csd->hemi, "lh");
  EXPECT_EQ(csd->FixGroupSubjectArea, 1);
  ASSERT_EQ(csd->nreps, 3);  // the fourth row has no room and is dropped
  EXPECT_EQ(csd->nClusters[0], 2);
  // MaxStat is the one column that may be absent; it then reads as 0 and the row still counts.
  EXPECT_EQ(csd->MaxStat[0], 0);  // the line ends after MaxSig
  EXPECT_EQ(csd->MaxStat[1], 9);
  CSDfree(&csd);
  // An older surface file carries its repetitions in nreps.
  const std::string old = dir.write("old.csd", "# anattype surface  s lh\n# nreps 1000\n");
  // It is refused with its message; the process goes on.
  testing::internal::CaptureStdout();
  EXPECT_EQ(CSDread(old.c_str()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("is an older version"), std::string::npos);
  // A later count larger than the rows made for the first is refused, not
  // written past the rows.
  testing::internal::CaptureStdout();
  EXPECT_EQ(CSDread(dir.write("grow.csd", "# anattype volume \n# nreps 1\n# nrepetitions 5\n"
                                          "0 1 2 3 4\n1 1 2 3 4\n2 1 2 3 4\n3 1 2 3 4\n4 1 2 3 4\n")
                        .c_str()),
            nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("claims 5 repetitions after rows for 1"),
            std::string::npos);
  // A row count the file cannot hold is refused before allocating.
  testing::internal::CaptureStdout();
  EXPECT_EQ(CSDread(dir.write("huge.csd", "# anattype volume \n# nreps 2000000000\n").c_str()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("more than it holds"), std::string::npos);
  // A file cut short: without its count, or with fewer rows than it.
  const struct {
    const char *text, *message;
  } cut[] = {
      {"# simtype perm\n# anattype volume \n", "holds no repetition count"},
      {"# anattype volume \n# nrepetitions 5\n", "holds 0 of its 5 rows"},
      {"# anattype surface  s lh\n# nrepetitions 3\n# nreps       -1\n      0 1 2 3\n      1 1 2", "holds 1 of its 3 rows"},
  };
  // A row counts once it reaches MaxSig, its fourth number. In the third text "0 1 2 3" is
  // complete, while "1 1 2" breaks off after three numbers, so the file holds 1 of its 3 rows.
  for (const auto &c : cut) {
    SCOPED_TRACE(c.message);
    const std::string path = dir.write("cut.csd", c.text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CSDread(path.c_str()), nullptr);
    // The whole output is compared, so the message must be the only thing printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: CSDread(): " + path + " " + c.message + "\n");
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(CSDread(dir.file("none.csd").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: CSDread(): could not open " + dir.file("none.csd") + "\n");
}

TEST(Volcluster, ClusterSizePvalues) {
  CSD *csd = volumeCsd(1000, 1);
  // Ten repetitions have size 60, three have exactly 50 and the other 987 have 20. The three ties
  // are what tells the two ways of counting apart.
  for (int i = 0; i < 1000; i++) csd->MaxClustSize[i] = i < 10 ? 60 : (i < 13 ? 50 : 20);
  double lo = 0, hi = 0;
  // A value inherited from the caller's environment would change the counting and the expected
  // numbers.
  unsetenv("KQ_CSDPVALCLUSTSIZE_GTE");
  // By default only larger sizes count: ten exceed 50, and (10 + 1) / 1000 is 0.011. None exceeds
  // 100 further down, which gives 1 / 1000 and not zero.
  EXPECT_DOUBLE_EQ(CSDclusterSizePvalue(csd, 50, 90, &lo, &hi), 0.011);
  EXPECT_LE(lo, 0.011);
  EXPECT_GE(hi, 0.011);
  EXPECT_GT(hi, lo);
  EXPECT_DOUBLE_EQ(CSDclusterSizePvalue(csd, 100, 90, &lo, &hi), 0.001);
  setenv("KQ_CSDPVALCLUSTSIZE_GTE", "1", 1);
  testing::internal::CaptureStdout();
  // With the variable set, equal sizes count too and the divisor grows by one: 10 + 3 sizes reach
  // 50, so the result is (13 + 1) / 1001.
  EXPECT_DOUBLE_EQ(CSDclusterSizePvalue(csd, 50, 90, &lo, &hi), 14.0 / 1001);
  EXPECT_DOUBLE_EQ(CSDclusterSizePvalue(csd, 100, 90, &lo, &hi), 1.0 / 1001);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Using GTE ===================================\nUsing GTE ===================================\n");
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run later.
  unsetenv("KQ_CSDPVALCLUSTSIZE_GTE");
  CSDfree(&csd);
}

TEST(Volcluster, MergeChecksTheSimulations) {
  CSD *a = volumeCsd(3, 1), *b = volumeCsd(2, 2);
  // Differs from the 1000.004 of the first record by 0.008, which the merge tolerates; a
  // difference of 1 is refused in the table below. The result keeps the value of the first record.
  b->searchspace = 1000.012;
  CSD *m = CSDmerge(a, b);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nreps, 5);
  EXPECT_EQ(m->merged, 1);
  // The rows of the second record follow those of the first, so row 3 of the result is row 0 of b.
  EXPECT_EQ(m->MaxClustSize[3], b->MaxClustSize[0]);
  EXPECT_EQ(m->searchspace, a->searchspace);
  CSDfree(&m);
  const struct {
    const char *name;
    // Each function spoils a single field of a record that would otherwise merge, so the message
    // can only come from that field.
    void (*change)(CSD *);
    const char *message;
  } cases[] = {
      {"sim type", [](CSD *c) { c->simtype[0] = 'x'; }, "different sim types"},
      {"anat type", [](CSD *c) { c->anattype[0] = 'x'; }, "different anat types"},
      {"contrast", [](CSD *c) { c->contrast[0] = 'x'; }, "different contrasts"},
      {"threshold", [](CSD *c) { c->thresh = 3; }, "different thresholds"},
      {"sign", [](CSD *c) { c->threshsign = -1; }, "different threshold signs"},
      {"search space", [](CSD *c) { c->searchspace = 1001; }, "different search spaces\n1000 1001   -1\n,"},
      {"null fwhm", [](CSD *c) { c->nullfwhm = 6; }, "different null fwhm"},
      {"variance fwhm", [](CSD *c) { c->varfwhm = 6; }, "different variance fwhm"},
      {"seed", [](CSD *c) { c->seed = 1; }, "same seed"},
  };
  // Both sides get a plain 1000, so the search space message shows 1000, 1001 and the difference
  // -1.
  a->searchspace = 1000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CSD *other = volumeCsd(2, 2);
    other->searchspace = 1000;
    c.change(other);
    testing::internal::CaptureStdout();
    // A refused merge returns null and leaves both inputs to the caller; a goes on to serve the
    // next case.
    EXPECT_EQ(CSDmerge(a, other), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
    CSDfree(&other);
  }
  // Loading and merging a file into a record.
  TempDir dir;
  FILE *fp = std::fopen(dir.file("b.csd").c_str(), "w");
  // Has to be set before the file is written, so that the file agrees with the value a was given
  // above.
  b->searchspace = 1000;
  CSDwriteRows(fp, b);
  std::fclose(fp);
  // On success the destination itself is returned, grown from three rows to five, not a new record
  // to free.
  ASSERT_EQ(CSDloadAndMerge(dir.file("b.csd").c_str(), a), a);
  EXPECT_EQ(a->nreps, 5);
  EXPECT_EQ(a->seed, 1);  // the destination keeps its seed
  testing::internal::CaptureStdout();
  // The file was written from b, so it carries b's own seed. The refusal must leave b with its two
  // rows, still owned by the test.
  EXPECT_EQ(CSDloadAndMerge(dir.file("b.csd").c_str(), b), nullptr);  // same seed
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(b->nreps, 2);
  CSDfree(&a);
  CSDfree(&b);
}

TEST(Volcluster, PdfTables) {
  CSD *csd = volumeCsd(1000, 1);
  // A bin count below one leaves the choice to the function. The expected numbers, 31 for 1000
  // repetitions and 1 for 3, are the whole parts of their square roots.
  CSDbuildPDF(csd, -1);
  EXPECT_EQ(csd->MaxClustPDF->nbins, 31);
  double total = 0;
  // The bins hold shares of the repetitions and not counts, so they add up to 1 within rounding.
  for (int j = 0; j < 31; j++) total += csd->MaxClustPDF->counts[j];
  EXPECT_NEAR(total, 1, 1e-5);
  EXPECT_NEAR(csd->MaxClustCDF->counts[30], 1, 1e-5);
  csd->threshsign = -1;
  CSDbuildPDF(csd, -1);
  // With a negative threshold sign the sum runs from the top bin down, so it is the first bin that
  // reaches 1.
  EXPECT_NEAR(csd->MaxSigCDF->counts[0], 1, 1e-5);
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  EXPECT_EQ(CSDprintPDF(fp, csd), 0);
  std::fclose(fp);
  const std::string t(text, size);
  std::free(text);
  EXPECT_EQ(t.rfind("# CSD PDF/CDF\n# simtype perm\n", 0), 0u);
  EXPECT_NE(t.find("# nbins 31\n# BinNo  MaxClustBin MaxClustPDF MaxClustCDF GRFCDF    MaxSigBin MaxSigPDF MaxSigCDF\n"
                   "   0      0.000000   "),
            std::string::npos)
      << t;
  CSDfree(&csd);
  CSD *three = volumeCsd(3, 1);
  CSDbuildPDF(three, 0);
  EXPECT_EQ(three->MaxClustPDF->nbins, 1);
  TempDir dir;
  testing::internal::CaptureStdout();
  EXPECT_EQ(CSDsavePDF(dir.file("no/dir/pdf").c_str(), three), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: could not open"), std::string::npos);
  EXPECT_EQ(CSDsavePDF(dir.file("pdf").c_str(), three), 0);
  CSD *none = CSDcreate();
  testing::internal::CaptureStdout();
  // The table would go to the same standard output that is captured, so the exact match below also
  // shows that no part of a table came before the error.
  EXPECT_EQ(CSDprintPDF(stdout, none), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: CSDprintPDF: csd pdf is NULL\n");
  CSDfree(&none);
  CSDfree(&three);
}

// A table that cannot be written is a failure with a message, on the
// full-disk device and part way through (files limited to 1000 bytes); the
// earlier table stays byte for byte, with no temporary file beside it.
TEST(volcluster, FailedPdfWritesKeepTheEarlierTable) {
  CSD *csd = volumeCsd(200, 7);
  CSDbuildPDF(csd, -1);
  TempDir dir;
  const std::string name = dir.file("pdf.dat");
  testing::internal::CaptureStdout();
  ASSERT_EQ(CSDsavePDF(name.c_str(), csd), 0);
  testing::internal::GetCapturedStdout();
  // Taken after the good save, so it holds the earlier table that the failed write must leave
  // alone.
  const auto before = kqtest::folderContents(dir.dir());
  // Makes the new table differ from the saved one; with equal contents a replaced file could pass
  // for an untouched one.
  csd->thresh += 1;
  // The table has to be longer than 1000 bytes for this to fail part way, so the test depends on
  // the number of repetitions above.
  const auto r = kqtest::runWithFileSizeLimit(1000, [&] { return CSDsavePDF(name.c_str(), csd); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: could not write " + name), std::string::npos) << r.out;
  kqtest::expectFolderUnchanged(before, dir.dir());
  // Writes to this device fail as on a full disk. Systems without it skip this part.
  if (access("/dev/full", W_OK) == 0) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(CSDsavePDF("/dev/full", csd), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: could not write /dev/full"), std::string::npos);
  }
  CSDfree(&csd);
}
