// Folder and process helpers first: <dirent.h> must precede the NIfTI DT_ macros.
#include "series_test_util.h"

#include "dcm_naming.h"
#include "dcm_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using seriestest::TempDir;
using seriestest::writeFile;

namespace {

// Expected names in the tests below are built from these values: protocol MPRAGE, series 5, image
// 12. A case changes just the field it is about, so altering a value here breaks many expected
// strings at once.
TDICOMdata baseRecord() {
  TDICOMdata d;
  clear_dicom_data(&d);
  strcpy(d.protocolName, "MPRAGE");
  d.seriesNumber = 5;
  // The date and time are packed as the decimal digits yyyymmddhhmmss in a double. Fourteen digits
  // stay below 2^53, so the number is exact and %t can print 20211006123456 unrounded.
  d.dateTime = 20211006123456.0;
  d.imageNumber = 12;
  return d;
}

// The defaults must be set before the three copies, or they could overwrite them. strcpy does no
// length check, so a caller's pattern and folder have to fit the option fields.
TDCMopts baseOpts(const std::string &outdir, const char *pattern) {
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  strcpy(o.outdir, outdir.c_str());
  strcpy(o.filenamePattern, pattern);
  strcpy(o.folderName, "dicom");
  return o;
}

// The name part of a result under outdir (empty when naming refused).
std::string nameFor(const TDICOMdata &d, const TDCMopts &o, int *status = nullptr) {
  // The starting text is a sentinel. If naming is refused, it shows in the returned marker whether
  // the buffer was written to.
  char out[2048] = "untouched";
  // GoogleTest allows one active capture per stream, so a test must end its own capture before it
  // calls this helper.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int rc = nii_createFilename(d, out, o);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  if (status)
    *status = rc;
  // A refusal becomes a marker such as <refused:untouched>, which matches no expected name, so the
  // caller's comparison fails and prints what the buffer held.
  if (rc != 0)
    return std::string("<refused:") + out + ">";
  std::string s = out;
  std::string prefix = std::string(o.outdir) + "/";
  // A result that does not begin with outdir and a slash is returned whole, so a path that landed
  // elsewhere fails the comparison instead of being cut to look right.
  return s.compare(0, prefix.size(), prefix) == 0 ? s.substr(prefix.size()) : s;
}

} // namespace

// The table fixes the odd cases of the pattern language. A width pads series and image numbers (7
// with %3s gives 007) and also covers an R right after the S, so %3SR gives 007012. Before another
// letter the width is dropped and the letter stays as text. A lone percent at the end stands for
// the protocol name, a double percent vanishes, and an empty pattern falls back to a T, N, S form.
TEST(dcm_naming, PatternLettersAndPadding) {
  TempDir t;
  struct Case {
    const char *pattern;
    const char *expect;
  } cases[] = {
      {"%f_%p_%t_%s", "dicom_MPRAGE_20211006123456_5"},
      {"", "T20211006123456_N_S5"},
      {"%3s", "007"},
      {"%3r", "012"},
      {"%3Y", "Y"},
      {"%3q", "q"},
      {"%3SR", "007012"},
      {"x%", "xMPRAGE"},
      {"a%%b", "ab"},
      {"%m-%v", "Si-Siemens"},
      {"%e_%r", "1_12"},
      {"abc%4", "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    TDICOMdata d = baseRecord();
    // Series 7 replaces 5 for these two patterns, so their expected text differs from what the
    // base record would give.
    if (strcmp(c.pattern, "%3s") == 0 || strcmp(c.pattern, "%3SR") == 0)
      d.seriesNumber = 7;
    // This looks for a plain letter m anywhere in the pattern, so a new case with m in its literal
    // text would get this manufacturer too.
    if (strchr(c.pattern, 'm'))
      d.manufacturer = kMANUFACTURER_SIEMENS;
    EXPECT_EQ(nameFor(d, baseOpts(t.path, c.pattern)), c.expect);
  }
}

// Suffixes follow the expanded pattern, coil before phase and magnitude. Trigger time is rounded,
// 12.6 to _t13, and 1e30 is held at 2000000000, which still fits a 32-bit int. Cleaning works byte
// by byte: Latin-1 E9 becomes e, while the UTF-8 pair C3 A9 becomes A and an underscore.
TEST(dcm_naming, SuffixesAndCleaning) {
  TempDir t;
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must work
    // through their two arguments.
    void (*edit)(TDICOMdata *, TDCMopts *);
    const char *expect;
  } cases[] = {
      {"echo 2 of a single-echo series", [](TDICOMdata *d, TDCMopts *) { d->echoNumber = 2; },
       "MPRAGE_e2"},
      {"multi-echo echo 1", [](TDICOMdata *d, TDCMopts *) { d->isMultiEcho = true; }, "MPRAGE_e1"},
      {"%e never gets _e",
       [](TDICOMdata *d, TDCMopts *o) {
         // The pattern already writes the echo number, so the result is MPRAGE_3 and not
         // MPRAGE_3_e3.
         d->echoNumber = 3;
         strcpy(o->filenamePattern, "%p_%e");
       },
       "MPRAGE_3"},
      {"coil, phase, magnitude",
       [](TDICOMdata *d, TDCMopts *) {
         d->isCoilVaries = true;
         strcpy(d->coilName, "H12");
         d->isHasPhase = true;
         d->isHasMagnitude = true;
       },
       "MPRAGE_cH12_phMag"},
      {"suffixes off keeps _i, _Raw and _PS",
       [](TDICOMdata *d, TDCMopts *o) {
         // Echo 2 would normally add _e2, but it is dropped here. The image number 12 still
         // appears, padded to five digits, because non-parallel slices need it to tell their files
         // apart.
         o->isAddNameSuffixes = false;
         d->echoNumber = 2;
         d->isHasReal = true;
         d->isNonParallelSlices = true;
         d->isRawDataStorage = true;
         d->isGrayscaleSoftcopyPresentationState = true;
       },
       "MPRAGE_i00012_Raw_PS"},
      {"instance UID turns suffixes off",
       [](TDICOMdata *d, TDCMopts *o) {
         strcpy(o->filenamePattern, "%p_%o");
         strcpy(d->instanceUID, "1.2.3");
         d->echoNumber = 2;
       },
       "MPRAGE_1.2.3"},
      {"trigger time, not for GE", [](TDICOMdata *d, TDCMopts *) { d->triggerTime = 12.6; },
       "MPRAGE_t13"},
      {"huge trigger time", [](TDICOMdata *d, TDCMopts *) { d->triggerTime = 1e30; },
       "MPRAGE_t2000000000"},
      {"GE trigger time",
       [](TDICOMdata *d, TDCMopts *) {
         // The same 12.6 gives _t13 in the earlier case, so the manufacturer alone removes the
         // suffix.
         d->triggerTime = 12.6;
         d->manufacturer = kMANUFACTURER_GE;
       },
       "MPRAGE"},
      {"real as field map",
       [](TDICOMdata *d, TDCMopts *) {
         d->isHasReal = true;
         d->isRealIsPhaseMapHz = true;
       },
       "MPRAGE_fieldmaphz"},
      {"empty protocol gives the invalid name",
       [](TDICOMdata *d, TDCMopts *) { d->protocolName[0] = 0; }, "dcmconv_invalidName"},
      {"blanks collapse", [](TDICOMdata *d, TDCMopts *) { strcpy(d->protocolName, "a  b"); },
       "a_b"},
      {"Latin-1 letter", [](TDICOMdata *d, TDCMopts *) { strcpy(d->protocolName, "caf\xE9"); },
       "cafe"},
      {"UTF-8 letter", [](TDICOMdata *d, TDCMopts *) { strcpy(d->protocolName, "caf\xC3\xA9"); },
       "cafA_"},
      {"leading dot", [](TDICOMdata *d, TDCMopts *) { strcpy(d->protocolName, ".hidden"); },
       "_hidden"},
      {"rename pattern keeps .dcm",
       [](TDICOMdata *, TDCMopts *o) { strcpy(o->filenamePattern, "%p.DCM"); }, "MPRAGE.dcm"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TDICOMdata d = baseRecord();
    TDCMopts o = baseOpts(t.path, "%p");
    // The edit runs after baseOpts because some cases replace the pattern that baseOpts has just
    // set.
    c.edit(&d, &o);
    EXPECT_EQ(nameFor(d, o), c.expect);
  }
}

TEST(dcm_naming, HostileHeaderTextStaysInsideTheOutputFolder) {
  TempDir t;
  // The output folder sits one level below the temporary one, so a name that climbs out by one
  // step lands where the listing at the end can see it.
  std::string out = t / "out";
  mkdir(out.c_str(), 0755);
  const char *hostile[] = {"../../etc/passwd", "..",          ".",    "a\x07..\x07..\x07x",
                           "/abs/olute",       "..\\..\\win", "\x07", "x/../../y",
                           "\x01\x02\x1f"};
  // The three header fields all get the same text, so the patterns try it as a file name, as a
  // folder, after a folder and next to other text.
  const char *patterns[] = {"%p", "%p/%s", "%s/%p/%n", "%n_%p", "%d%p"};
  for (const char *h : hostile) {
    for (const char *pat : patterns) {
      SCOPED_TRACE(std::string(pat) + " with " + h);
      TDICOMdata d = baseRecord();
      strcpy(d.protocolName, h);
      strcpy(d.patientName, h);
      strcpy(d.seriesDescription, h);
      TDCMopts o = baseOpts(out, pat);
      // Starting at -1 means the assertion below cannot pass unless nameFor really stored a
      // result.
      int status = -1;
      std::string name = nameFor(d, o, &status);
      ASSERT_EQ(status, 0);
      EXPECT_NE(name[0], '/');
      // Walks the name one path component at a time. A missing slash is clamped to the end of the
      // name, so the last component is checked too. For a name like "a/", pos ends equal to the
      // size and an empty component is seen, which fails the test.
      size_t pos = 0;
      while (pos <= name.size()) {
        size_t slash = std::min(name.find('/', pos), name.size());
        std::string comp = name.substr(pos, slash - pos);
        EXPECT_FALSE(comp.empty()) << name;
        // Refusing a leading dot rules out "." and ".." as well as hidden names.
        EXPECT_NE(comp[0], '.') << name;
        pos = slash + 1;
      }
      // The cast matters where char is signed: bytes of 128 and above would otherwise be negative
      // and fail the comparison.
      for (char c : name)
        EXPECT_GE((unsigned char)c, 32) << name;
      // Only the pattern's own separators make folders.
      size_t slashes = 0;
      for (char c : name)
        slashes += c == '/';
      size_t patSlashes = 0;
      for (const char *p = pat; *p; p++)
        patSlashes += *p == '/';
      EXPECT_EQ(slashes, patSlashes) << name;
    }
  }
  // Nothing was made outside the output folder.
  std::vector<std::string> files;
  seriestest::listTree(t.path, "", &files);
  for (const std::string &f : files)
    EXPECT_EQ(f.rfind("out/", 0), 0u) << f;
  struct stat st;
  // With the pattern %s/%p/%n, an unchanged ../../etc/passwd would climb from out/5 to an etc
  // folder beside out.
  EXPECT_NE(stat((t / "etc").c_str(), &st), 0);
}

// A slash in the protocol name turns into an underscore, while one in the pattern makes a folder.
// A backslash in the pattern separates folders too, so the second pattern gives sub/5/x.
TEST(dcm_naming, PatternFoldersAreCreated) {
  TempDir t;
  TDICOMdata d = baseRecord();
  strcpy(d.protocolName, "T1/T2");
  EXPECT_EQ(nameFor(d, baseOpts(t.path, "%s/%p")), "5/T1_T2");
  EXPECT_TRUE(is_dir((t / "5").c_str(), 1));
  EXPECT_FALSE(seriestest::exists(t / "5/T1"));
  EXPECT_EQ(nameFor(d, baseOpts(t.path, "sub\\%s/x")), "sub/5/x");
  EXPECT_TRUE(is_dir((t / "sub/5").c_str(), 1));
}

// One existing file with a listed extension is enough to block the bare name, and the new name
// then gets the letter a.
TEST(dcm_naming, ClashesSeeEveryOutputExtension) {
  const char *exts[] = {".nii", ".nii.gz", ".nrrd", ".nhdr", ".json",
                        ".qvx", ".qvz",    ".bval", ".bvec", ".txt"};
  for (const char *ext : exts) {
    SCOPED_TRACE(ext);
    // A new folder for each extension, since a file left from the pass before would cause the
    // clash by itself.
    TempDir t;
    writeFile(t / (std::string("MPRAGE") + ext), "x");
    EXPECT_TRUE(niiExists((t / "MPRAGE").c_str()));
    TDICOMdata d = baseRecord();
    EXPECT_EQ(nameFor(d, baseOpts(t.path, "%p")), "MPRAGEa");
  }
}

// The order of the three parts matters: skipping needs the two files in place, overwriting deletes
// them, and the last part has to create the clash again.
TEST(dcm_naming, ClashBehaviours) {
  TempDir t;
  TDICOMdata d = baseRecord();
  writeFile(t / "MPRAGE.nii", "x");
  writeFile(t / "MPRAGE.json", "{}");
  TDCMopts skip = baseOpts(t.path, "%p");
  skip.nameConflictBehavior = 0;
  char out[2048] = "keep";
  testing::internal::CaptureStdout();
  EXPECT_EQ(nii_createFilename(d, out, skip), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: Skipping existing file named " + (t / "MPRAGE") + "\n");
  EXPECT_STREQ(out, "keep");

  TDCMopts over = baseOpts(t.path, "%p");
  over.nameConflictBehavior = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nii_createFilename(d, out, over), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(out), t / "MPRAGE");
  // Naming itself removes the old files in this mode, before any new output is written, so calling
  // it has an effect on disk.
  EXPECT_FALSE(seriestest::exists(t / "MPRAGE.nii"));
  EXPECT_FALSE(seriestest::exists(t / "MPRAGE.json"));

  writeFile(t / "MPRAGE.nii", "x");
  // The bare name and the letters a to y are taken. MPRAGEz is still free, yet the call is
  // refused, so the letters tried end at y.
  for (char c = 'a'; c <= 'y'; c++)
    writeFile(t / (std::string("MPRAGE") + c + ".qvz"), "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(nii_createFilename(d, out, baseOpts(t.path, "%p")), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Too many NIFTI images with the name " + (t / "MPRAGE") + "\n");
}

TEST(dcm_naming, UnwritableFolderAndOverlongNames) {
  TDICOMdata d = baseRecord();
  char out[2048] = "keep";
  testing::internal::CaptureStderr();
  EXPECT_EQ(nii_createFilename(d, out, baseOpts("/nonexistent/kq", "%p")), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: You do not have write permissions for the directory /nonexistent/kq\n");
  TempDir t;
  TDCMopts o = baseOpts(t.path, "%p");
  // This needs 512 bytes in the field with its terminator. Just the status is checked, not the
  // name that results.
  std::string longPattern = std::string(511, 'n');
  strcpy(o.filenamePattern, longPattern.c_str());
  int status = 0;
  nameFor(d, o, &status);
  EXPECT_EQ(status, 0);
  // A long comment repeated by the pattern gives a path over the limit.
  memset(d.imageComments, 'c', kDICOMStrLarge - 1);
  d.imageComments[kDICOMStrLarge - 1] = 0;
  strcpy(o.filenamePattern, "%c%c%c%c%c%c%c%c%c");
  std::string r = nameFor(d, o, &status);
  EXPECT_EQ(status, 1);
  // This buffer went only to the call with the missing folder, as nameFor uses its own, so it
  // shows that a refusal there leaves the caller's text alone.
  EXPECT_STREQ(out, "keep");
}

TEST(dcm_naming, SmallHelpers) {
  EXPECT_TRUE(isExt((char *)"a.b.DCM", ".dcm"));
  EXPECT_FALSE(isExt((char *)"dcm", ".dcm"));
  EXPECT_FALSE(isExt((char *)"a.dcmx", ".dcm"));
  EXPECT_EQ(strcicmp("AbC", "aBc"), 0);
  EXPECT_LT(strcicmp("abc", "abd"), 0);
  EXPECT_GT(strcicmp("abcd", "abc"), 0);
  // A writable array, because the letters are replaced in place, one byte for one byte. Bytes
  // without a plain counterpart, such as DE, DF, F7 and 80, stay as they are.
  char latin[] = "\xC0\xC7\xC8\xCC\xD0\xD1\xD2\xD7\xD8\xD9\xDD\xDE\xDF\xE0\xE7\xE8\xEC\xF0\xF1"
                 "\xF2\xF7\xF9\xFD\xFE\xFF\x80";
  cleanISO8859(latin);
  // The literal is split after DF because a hex escape takes in as many hex digits as follow, and
  // the next letters a, c and e would be read as part of it.
  EXPECT_STREQ(latin, "ACEIDNOxOUY\xDE\xDF"
                      "aceiono\xF7uy\xFEy\x80");
  TDCMopts o;
  setDefaultOpts(&o, nullptr);
  char buf[2048];
  testing::internal::CaptureStdout();
  nii_createDummyFilename(buf, o);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(buf, "Example output filename: 'myFolder_MPRAGE_19770703150928_1.nii'");
}
