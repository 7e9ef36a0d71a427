// Coronal slice directories: the reader and writer and their place in the
// read and write dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diag.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// Three rows of a linear transform, each with its offset in the fourth column; the semicolon ends
// the matrix.
const char kXfm[] = "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n"
                    " 1.1 0 0 10\n 0 0.9 0.1 -20\n 0 0 1 30.5;\n";

// An info file, key by key; tests drop or change single lines.
struct InfoFile {
  // The first string is the tests' handle for a line and need not match its first word, as "flip"
  // and the "transform" variant of "xform" show. Lengths are in metres, so fov 0.256 stands for
  // 256 mm.
  std::vector<std::pair<std::string, std::string>> lines = {{"imnr0", "imnr0 1"},
                                                            {"imnr1", "imnr1 3"},
                                                            {"ptype", "ptype 2"},
                                                            {"x", "x 4"},
                                                            {"y", "y 3"},
                                                            {"fov", "fov 0.256"},
                                                            {"thick", "thick 0.001"},
                                                            {"psiz", "psiz 0.001"},
                                                            {"locatn", "locatn 0"},
                                                            {"strtx", "strtx -0.128"},
                                                            {"endx", "endx 0.128"},
                                                            {"strty", "strty -0.128"},
                                                            {"endy", "endy 0.128"},
                                                            {"strtz", "strtz -0.128"},
                                                            {"endz", "endz 0.128"},
                                                            {"tr", "tr 2300.000000"},
                                                            {"te", "te 2.980000"},
                                                            {"ti", "ti 900.000000"},
                                                            {"flip", "flip angle 90.000000"},
                                                            {"ras_good_flag", "ras_good_flag 1"}};
  // Returns right after the erase, because the iterator is no longer valid then. An unknown key
  // changes nothing.
  void drop(const std::string &key) {
    for (auto it = lines.begin(); it != lines.end(); ++it)
      if (it->first == key) {
        lines.erase(it);
        return;
      }
  }
  // A replaced line keeps its place. A key that isn't among the defaults, such as "xform", is
  // added at the end.
  void set(const std::string &key, const std::string &line) {
    for (auto &l : lines)
      if (l.first == key) {
        l.second = line;
        return;
      }
    lines.push_back({key, line});
  }
  std::string text() const {
    std::string t;
    for (const auto &l : lines)
      t += l.second + "\n";
    return t;
  }
};

// A slice directory of 4 x 3 x 3 bytes (voxel value 16 s + 4 r + c).
std::string makeDirectory(const TempDir &tmp, const InfoFile &info, const char *name = "cor") {
  // The name may contain a path such as "b/mri", but mkdir creates one level, so the parents must
  // already exist.
  const std::string dir = tmp.file(name);
  mkdir(dir.c_str(), 0777);
  tmp.write(std::string(name) + "/COR-.info", info.text());
  for (int s = 0; s < 3; s++) {
    std::string bytes;
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 4; c++)
        bytes.push_back(static_cast<char>(16 * s + 4 * r + c));
    char base[16];
    // Files are numbered from 1 while s counts from 0, which gives COR-001 to COR-003 and agrees
    // with imnr0 1 and imnr1 3 in the default info file.
    std::snprintf(base, sizeof base, "COR-%03d", s + 1);
    tmp.write(std::string(name) + "/" + base, bytes);
  }
  return dir;
}

// A volume with unequal sizes on every axis and voxels that tell them apart.
MRI *makeVolume(int type) {
  // The caller owns the volume. The remainder by 256 below keeps each value within a byte, so
  // nothing is lost when the voxels are stored as bytes: the last voxel is 154 + 48 + 110 = 312,
  // stored as 56.
  MRI *m = MRIalloc(23, 17, 11, type);
  for (int s = 0; s < 11; s++)
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++)
        MRIsetVoxVal(m, c, r, s, 0, static_cast<float>((c * 7 + r * 3 + s * 11) % 256));
  // The extents below follow from these sizes: 23 * 1.5 = 34.5 gives ±17.25 and the field of view,
  // 17 * 1.5 = 25.5 gives ±12.75, and 11 * 2 = 22 gives ±11.
  m->xsize = m->ysize = m->ps = 1.5f;
  m->zsize = m->thick = 2.0f;
  m->xstart = -17.25f, m->xend = 17.25f;
  m->ystart = -12.75f, m->yend = 12.75f;
  m->zstart = -11, m->zend = 11;
  m->fov = 34.5f;
  m->tr = 2300, m->te = 2.98f, m->ti = 900;
  // The structure holds the angle in radians, while the info file uses degrees.
  m->flip_angle = 9 * M_PI / 180;
  // An axial volume with an oblique tilt and a centre away from 0.
  m->x_r = 1, m->x_a = 0, m->x_s = 0;
  // This and the next direction have length 1 (0.64 + 0.36) and are at right angles (-0.48 + 0.48
  // = 0), so they form a valid rotation.
  m->y_r = 0, m->y_a = 0.8f, m->y_s = 0.6f;
  m->z_r = 0, m->z_a = -0.6f, m->z_s = 0.8f;
  m->c_r = 3.5f, m->c_a = -12.25f, m->c_s = 40;
  // Marks the directions and the centre as valid.
  m->ras_good_flag = 1;
  return m;
}

struct Output {
  std::string out, err;
};

// Runs the body with both streams captured. Calls must not be nested, and a failed ASSERT inside
// the body leaves the body but not the test, so results are passed out through captured variables
// and checked afterwards.
template <typename F> Output capture(F body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  // Text still held in the stdio buffer has to reach the capture before the stream is restored.
  std::fflush(stdout);
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(coronal, RoundTripKeepsVoxelsAndGeometry) {
  TempDir tmp;
  MriPtr src(makeVolume(MRI_UCHAR));
  const std::string dir = tmp.file("t1");
  // Starts with a value other than 0, so that a result that was not assigned can't pass for
  // success.
  int rc = -99;
  const Output o = capture([&] { rc = MRIwriteType(src.get(), dir.c_str(), VOLFMT_COR); });
  ASSERT_EQ(rc, 0) << o.err;
  EXPECT_TRUE(
      contains(o.out, "non-standard value for width (23, usually 256) in volume structure"));
  // Bytes are the usual voxel type of this format, so the sizes are warned about but the type is
  // not.
  EXPECT_FALSE(contains(o.out, "non-standard value for type"));
  for (int s = 1; s <= 11; s++) {
    char base[16];
    std::snprintf(base, sizeof base, "/COR-%03d", s);
    // A slice file is the bare voxels without a header: 23 * 17 = 391 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir + base), 23u * 17u) << base;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/COR-012"));
  EXPECT_EQ(mri_identify(dir.c_str()), VOLFMT_COR);

  MriPtr back;
  // No format is given, so this also depends on the directory being recognised by its content.
  capture([&] { back.reset(MRIread(dir.c_str())); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, MRI_UCHAR);
  EXPECT_EQ(back->width, 23);
  EXPECT_EQ(back->height, 17);
  EXPECT_EQ(back->depth, 11);
  EXPECT_EQ(back->nframes, 1);
  EXPECT_EQ(back->imnr0, 1);
  // The last slice number is imnr0 + depth - 1 = 1 + 11 - 1.
  EXPECT_EQ(back->imnr1, 11);
  for (int s = 0; s < 11; s++)
    for (int r = 0; r < 17; r++)
      for (int c = 0; c < 23; c++)
        ASSERT_EQ(MRIgetVoxVal(back.get(), c, r, s, 0), MRIgetVoxVal(src.get(), c, r, s, 0))
            << c << " " << r << " " << s;
  // The lengths went through decimal text in metres and the angle through degrees, so exact
  // equality can't be expected.
  const float tol = 1e-4f;
  EXPECT_NEAR(back->xsize, 1.5f, tol);
  EXPECT_NEAR(back->ysize, 1.5f, tol);
  EXPECT_NEAR(back->ps, 1.5f, tol);
  EXPECT_NEAR(back->zsize, 2.0f, tol);
  EXPECT_NEAR(back->thick, 2.0f, tol);
  EXPECT_NEAR(back->xstart, -17.25f, tol);
  EXPECT_NEAR(back->xend, 17.25f, tol);
  EXPECT_NEAR(back->ystart, -12.75f, tol);
  EXPECT_NEAR(back->yend, 12.75f, tol);
  EXPECT_NEAR(back->zstart, -11, tol);
  EXPECT_NEAR(back->zend, 11, tol);
  EXPECT_NEAR(back->fov, 34.5f, tol);
  EXPECT_NEAR(back->tr, 2300, tol);
  EXPECT_NEAR(back->te, 2.98f, tol);
  EXPECT_NEAR(back->ti, 900, tol);
  EXPECT_NEAR(back->flip_angle, 9 * M_PI / 180, 1e-6);
  EXPECT_EQ(back->ras_good_flag, 1);
  // Directions of columns, rows and slices, then the centre, in the same order as the fields
  // gathered below.
  const float want[] = {1, 0, 0, 0, 0.8f, 0.6f, 0, -0.6f, 0.8f, 3.5f, -12.25f, 40};
  const float got[] = {back->x_r, back->x_a, back->x_s, back->y_r, back->y_a, back->y_s,
                       back->z_r, back->z_a, back->z_s, back->c_r, back->c_a, back->c_s};
  for (int i = 0; i < 12; i++)
    EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  EXPECT_EQ(back->xform_fname[0], 0);
}

TEST(coronal, ASliceFileNamesItsDirectory) {
  TempDir tmp;
  const std::string dir = makeDirectory(tmp, InfoFile());
  const std::string slice = dir + "/COR-002";
  EXPECT_EQ(mri_identify(slice.c_str()), VOLFMT_COR);
  MriPtr m;
  capture([&] { m.reset(MRIread(slice.c_str())); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->depth, 3);
  // The volume keeps the name it was asked for, even though the whole directory was read and not
  // just this slice.
  EXPECT_STREQ(m->fname, slice.c_str());
  // The last voxel of the volume is 32 + 8 + 3 = 43. It lies in COR-003, so the read went beyond
  // the slice that was named.
  EXPECT_EQ(MRIgetVoxVal(m.get(), 3, 2, 2, 0), 16 * 2 + 4 * 2 + 3);
  // Directly, with and without a trailing '/'.
  for (const std::string &name : {dir, dir + "/"}) {
    SCOPED_TRACE(name);
    MriPtr d;
    capture([&] { d.reset(corRead(name.c_str(), 1)); });
    ASSERT_TRUE(d);
    // Slice 1, row 0, column 1 gives 16 + 0 + 1 = 17.
    EXPECT_EQ(MRIgetVoxVal(d.get(), 1, 0, 1, 0), 17);
  }
}

TEST(coronal, DispatchReadsHeadersAndForcedTypes) {
  TempDir tmp;
  const std::string dir = makeDirectory(tmp, InfoFile());
  MriPtr h;
  // With an unknown format the dispatch has to identify the directory itself.
  capture([&] { h.reset(MRIreadHeader(dir.c_str(), VOLFMT_UNKNOWN)); });
  ASSERT_TRUE(h);
  // A null row table is how a header without voxels is told from a full volume.
  EXPECT_EQ(h->rows, nullptr);
  EXPECT_EQ(h->width, 4);
  EXPECT_EQ(h->height, 3);
  EXPECT_EQ(h->depth, 3);
  // The '@' suffix forces the format, the '#' suffix picks the frame.
  const std::string forced = dir + "/COR-001@cor#0";
  MriPtr f;
  capture([&] { f.reset(MRIread(forced.c_str())); });
  ASSERT_TRUE(f);
  // Both suffixes stay in the stored name, although they are removed to find the files.
  EXPECT_STREQ(f->fname, forced.c_str());
  EXPECT_EQ(MRIgetVoxVal(f.get(), 2, 1, 2, 0), 16 * 2 + 4 + 2);
}

TEST(coronal, InfoValuesBecomeMillimetresAndRadians) {
  TempDir tmp;
  const std::string dir = makeDirectory(tmp, InfoFile());
  MriPtr m;
  // The second argument 0 asks for the header alone, which leaves the slice files unread.
  const Output o = capture([&] { m.reset(corRead(dir.c_str(), 0)); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rows, nullptr) << "header only";
  // 0.001 m in the file becomes 1 mm. The field of view and the extents below are scaled by 1000
  // in the same way.
  EXPECT_FLOAT_EQ(m->xsize, 1);
  EXPECT_FLOAT_EQ(m->ysize, 1);
  EXPECT_FLOAT_EQ(m->zsize, 1);
  EXPECT_FLOAT_EQ(m->fov, 256);
  EXPECT_FLOAT_EQ(m->xstart, -128);
  EXPECT_FLOAT_EQ(m->zend, 128);
  // 90 degrees is pi / 2.
  EXPECT_NEAR(m->flip_angle, M_PI / 2, 1e-6);
  EXPECT_FLOAT_EQ(m->tr, 2300);
  // No direction cosines in the file: coronal, and the RAS flag of the file
  // does not count.
  EXPECT_EQ(m->ras_good_flag, 0);
  const float dc[] = {m->x_r, m->x_a, m->x_s, m->y_r, m->y_a, m->y_s, m->z_r, m->z_a, m->z_s};
  // Columns run towards the left, rows downwards and slices towards the front.
  const float coronal[] = {-1, 0, 0, 0, 0, -1, 0, 1, 0};
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(dc[i], coronal[i]) << i;
  // Only the sizes that differ from the usual ones are warned about.
  EXPECT_TRUE(contains(o.out, "warning: non-standard value for imnr1 (3, usually 256) in file " +
                                  dir + "/COR-.info\n"));
  EXPECT_TRUE(contains(o.out, "warning: non-standard value for x (4, usually 256)"));
  // The first slice number and the thickness have their usual values, so they must not show up in
  // the warnings.
  EXPECT_FALSE(contains(o.out, "imnr0"));
  EXPECT_FALSE(contains(o.out, "thick"));
  // Falling back to the coronal orientation is silent on both streams unless verbose diagnostics
  // are on.
  EXPECT_FALSE(contains(o.out, "Could not find the direction cosine"));
  EXPECT_FALSE(contains(o.err, "Could not find the direction cosine"));
}

TEST(coronal, MissingDirectionCosinesAreExplainedWhenVerbose) {
  TempDir tmp;
  const std::string dir = makeDirectory(tmp, InfoFile());
  // Gdiag is shared by the whole process. It is put back right after the read and before the
  // ASSERT, so a failure here can't leave the later tests verbose.
  const unsigned long saved = Gdiag;
  Gdiag |= DIAG_VERBOSE | DIAG_DETAIL;
  MriPtr m;
  const Output o = capture([&] { m.reset(corRead(dir.c_str(), 0)); });
  Gdiag = saved;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ras_good_flag, 0);
  const std::string dashes(52, '-');
  EXPECT_TRUE(contains(o.err, dashes + "\nCould not find the direction cosine information.\n"
                                       "Will use the CORONAL orientation.\n"))
      << o.err;
}

TEST(coronal, MissingRequiredKeysAreListedInOrder) {
  TempDir tmp;
  InfoFile info;
  // Dropped in the opposite order to that of the report, in which psiz must come before endz.
  info.drop("endz");
  info.drop("psiz");
  const std::string dir = makeDirectory(tmp, info);
  MRI *m = nullptr;
  const Output o = capture([&] { m = corRead(dir.c_str(), 1); });
  EXPECT_EQ(m, nullptr);
  const size_t head = o.err.find("missing fields in file " + dir + "/COR-.info:");
  const size_t psiz = o.err.find("  psiz field missing");
  const size_t endz = o.err.find("  endz field missing");
  ASSERT_NE(head, std::string::npos) << o.err;
  ASSERT_NE(psiz, std::string::npos);
  ASSERT_NE(endz, std::string::npos);
  EXPECT_LT(head, psiz);
  EXPECT_LT(psiz, endz);
  size_t lines = 0;
  // Moving p one character past each hit keeps the search from finding the same place again.
  // Exactly two hits mean that no other key is reported.
  for (size_t p = 0; (p = o.err.find("field missing", p)) != std::string::npos; p++)
    lines++;
  EXPECT_EQ(lines, 2u);
}

TEST(coronal, EveryRequiredKeyIsChecked) {
  const char *keys[] = {"imnr0", "imnr1", "ptype", "x",    "y",     "thick", "psiz",
                        "strtx", "endx",  "strty", "endy", "strtz", "endz"};
  // A fresh directory and a full info file for each key, so that one key is missing at a time.
  // Reading the header is enough, since the keys come from the info file.
  for (const char *key : keys) {
    SCOPED_TRACE(key);
    TempDir tmp;
    InfoFile info;
    info.drop(key);
    const std::string dir = makeDirectory(tmp, info);
    MRI *m = nullptr;
    const Output o = capture([&] { m = corRead(dir.c_str(), 0); });
    EXPECT_EQ(m, nullptr);
    // The two spaces before the key make sure that a short one such as "x" matches as the whole
    // key and not as the end of a longer one.
    EXPECT_TRUE(contains(o.err, std::string("  ") + key + " field missing")) << o.err;
  }
}

TEST(coronal, BadFilesAreRefused) {
  const struct {
    const char *what;
    // Damages a valid directory. The functions capture nothing, so they convert to plain pointers,
    // and they write to "cor/", which has to match the default name in makeDirectory.
    void (*change)(const TempDir &, const std::string &dir);
    const char *message;
    bool headerFails; // also when only the header is read
  } cases[] = {
      {"short slice", [](const TempDir &t, const std::string &) { t.write("cor/COR-002", "abc"); },
       "corRead(): error reading from file ", false},
      {"missing slice",
       [](const TempDir &, const std::string &d) { unlink((d + "/COR-003").c_str()); },
       "corRead(): can't open file ", false},
      {"missing info",
       [](const TempDir &, const std::string &d) { unlink((d + "/COR-.info").c_str()); },
       "corRead(): can't open file ", true},
      {"no width",
       [](const TempDir &t, const std::string &) {
         InfoFile i;
         i.set("x", "x 0");
         t.write("cor/COR-.info", i.text());
       },
       "corRead(): bad volume size", true},
      {"reversed slice numbers",
       [](const TempDir &t, const std::string &) {
         InfoFile i;
         // Numbers 1 to 0 give 0 - 1 + 1 = 0 slices, which is refused like a width of 0.
         i.set("imnr1", "imnr1 0");
         t.write("cor/COR-.info", i.text());
       },
       "corRead(): bad volume size", true},
      {"unreadable width",
       [](const TempDir &t, const std::string &) {
         InfoFile i;
         // The key is present but has no number after it, so this is reported as a bad size and
         // not as a missing field.
         i.set("x", "x wide");
         t.write("cor/COR-.info", i.text());
       },
       "corRead(): bad volume size", true},
      {"huge slices, tiny files",
       [](const TempDir &t, const std::string &) {
         InfoFile i;
         // 200000 * 200000 is 40 billion bytes per slice, more than a 32-bit int can hold. The
         // header alone is accepted, and the read fails when the 12-byte slice files turn out to
         // be too short.
         i.set("x", "x 200000");
         i.set("y", "y 200000");
         t.write("cor/COR-.info", i.text());
       },
       "corRead(): error reading from file ", false},
      {"huge header",
       [](const TempDir &t, const std::string &) {
         InfoFile i;
         // Each number fits an int but their product is about 8e27, beyond 64 bits as well, so
         // even the header is refused.
         i.set("x", "x 2000000000");
         i.set("y", "y 2000000000");
         i.set("imnr1", "imnr1 2000000000");
         t.write("cor/COR-.info", i.text());
       },
       "corRead(): bad volume size", true},
      {"huge slice count",
       [](const TempDir &t, const std::string &) {
         InfoFile i;
         // The count would be 2147483647 + 2147483647 + 1 = 4294967295, which overflows an int if
         // it is computed as one.
         i.set("imnr0", "imnr0 -2147483647");
         i.set("imnr1", "imnr1 2147483647");
         t.write("cor/COR-.info", i.text());
       },
       "corRead(): bad volume size", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = makeDirectory(tmp, InfoFile());
    c.change(tmp, dir);
    MRI *m = nullptr;
    const Output o = capture([&] { m = corRead(dir.c_str(), 1); });
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(contains(o.err, c.message)) << o.err;
    // A failed open leaves its reason in errno, and the message must not carry it along.
    EXPECT_FALSE(contains(o.err, "error: No such file")) << "errno is cleared";
    if (m)
      MRIfree(&m);
    // Read again without voxels: damage to the slices must now go unnoticed, while a bad info file
    // still fails.
    capture([&] { m = corRead(dir.c_str(), 0); });
    EXPECT_EQ(m == nullptr, c.headerFails);
    if (m)
      MRIfree(&m);
  }
}

TEST(coronal, NamesThatAreNoDirectory) {
  TempDir tmp;
  MRI *m = nullptr;
  const std::string missing = tmp.file("nowhere");
  Output o = capture([&] { m = corRead(missing.c_str(), 1); });
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(contains(o.err, "corRead(): can't stat " + missing)) << o.err;
  // A path below a plain file. Looking it up fails because "plain" is not a directory, a different
  // cause from the missing name above.
  const std::string under = tmp.write("plain", "x") + "/COR-001";
  o = capture([&] { m = corRead(under.c_str(), 1); });
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(contains(o.err, "corRead(): can't stat ")) << o.err;
}

TEST(coronal, ALongLineIsOneLine) {
  TempDir tmp;
  const std::string dir = makeDirectory(tmp, InfoFile());
  // Lines are read up to 1023 characters; what follows on the same line must
  // not be taken for a line of its own (it would set the width to 9).
  std::string pad = "locatn 0";
  // 8 characters of text and 1015 spaces fill one read completely, so the "x 9" added below falls
  // exactly behind the limit.
  pad.resize(1023, ' ');
  tmp.write("cor/COR-.info", InfoFile().text() + pad + "x 9\n");
  MriPtr m;
  const Output o = capture([&] { m.reset(corRead(dir.c_str(), 1)); });
  ASSERT_TRUE(m) << o.err;
  EXPECT_EQ(m->width, 4);
}

TEST(coronal, ShortFlipLineIsIgnored) {
  TempDir tmp;
  InfoFile info;
  // The line has 5 characters and "flip angle " has 11, so a number looked for behind that text
  // would lie past the end of the line. The angle stays at 0.
  info.set("flip", "flip ");
  const std::string dir = makeDirectory(tmp, info);
  MriPtr m;
  capture([&] { m.reset(corRead(dir.c_str(), 0)); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flip_angle, 0);
}

TEST(coronal, TalairachTransformLookup) {
  TempDir tmp;
  // Named in the slice directory.
  {
    InfoFile info;
    // A relative name is looked up in the slice directory, not in the current one.
    info.set("xform", "xform tal.xfm");
    const std::string dir = makeDirectory(tmp, info, "a");
    tmp.write("a/tal.xfm", kXfm);
    MriPtr m;
    // The transform is loaded even when the header alone is read.
    const Output o = capture([&] { m.reset(corRead(dir.c_str(), 0)); });
    ASSERT_TRUE(m) << o.err;
    EXPECT_EQ(std::string(m->xform_fname), dir + "/tal.xfm");
    // Set when a transform was loaded for this volume. The inverse is made available along with
    // it.
    EXPECT_EQ(m->owns_xform, 1);
    EXPECT_NE(m->linear_transform, nullptr);
    EXPECT_NE(m->inverse_linear_transform, nullptr);
  }
  // Missing there: the directory's ../transforms/talairach.xfm.
  {
    InfoFile info;
    // The line may start with "transform" as well as with "xform".
    info.set("xform", "transform gone.xfm");
    // The levels are created one by one, since the slice directory is "b/mri" and the fallback has
    // to exist beside it in "b/transforms".
    mkdir(tmp.file("b").c_str(), 0777);
    mkdir(tmp.file("b/transforms").c_str(), 0777);
    tmp.write("b/transforms/talairach.xfm", kXfm);
    const std::string dir = makeDirectory(tmp, info, "b/mri");
    MriPtr m;
    const Output o = capture([&] { m.reset(corRead(dir.c_str(), 1)); });
    ASSERT_TRUE(m) << o.err;
    // The path is kept as it was put together, with its ".." in place.
    EXPECT_EQ(std::string(m->xform_fname), dir + "/../transforms/talairach.xfm");
    EXPECT_EQ(m->owns_xform, 1);
    // Written back, the directory names the loaded file.
    const std::string out = tmp.file("b/copy");
    capture([&] { EXPECT_EQ(corWrite(m.get(), out.c_str()), 0); });
    // The name of the file that was loaded is written, not the "gone.xfm" from the original info
    // file.
    EXPECT_TRUE(contains(kqtest::readText(out + "/COR-.info"),
                         "xform " + dir + "/../transforms/talairach.xfm\n"));
  }
  // Missing everywhere.
  {
    InfoFile info;
    info.set("xform", "xform /no/such/file.xfm");
    const std::string dir = makeDirectory(tmp, info, "c");
    MriPtr m;
    const Output o = capture([&] { m.reset(corRead(dir.c_str(), 0)); });
    ASSERT_TRUE(m) << o.err;
    // The warning names the fallback, the last place tried, and not the file given in the info
    // file. The read still succeeds.
    EXPECT_TRUE(
        contains(o.out, "can't find talairach file '" + dir + "/../transforms/talairach.xfm'\n"))
        << o.out;
    EXPECT_EQ(m->owns_xform, 0);
    EXPECT_EQ(m->linear_transform, nullptr);
  }
  // Present but no transform: reported, the read goes on without one.
  {
    InfoFile info;
    info.set("xform", "xform bad.xfm");
    const std::string dir = makeDirectory(tmp, info, "d");
    tmp.write("d/bad.xfm", "not a transform\n");
    MriPtr m;
    const Output o = capture([&] { m.reset(corRead(dir.c_str(), 1)); });
    ASSERT_TRUE(m) << o.err;
    EXPECT_TRUE(contains(o.err, "error loading transform from " + dir + "/bad.xfm")) << o.err;
    // The name is cleared along with the transform, so writing this volume later would not point
    // to the bad file.
    EXPECT_EQ(m->xform_fname[0], 0);
    EXPECT_EQ(m->owns_xform, 0);
    EXPECT_EQ(m->linear_transform, nullptr);
  }
}

TEST(coronal, StandardVolumeWritesWithoutWarnings) {
  TempDir tmp;
  // 256 on each axis with byte voxels is the usual shape of this format, so none of its values can
  // cause a warning.
  MriPtr src(MRIalloc(256, 256, 256, MRI_UCHAR));
  // Sets 7 voxels, from s = 0 to s = 222. Row and column run in opposite directions, so a swapped
  // axis would be noticed.
  for (int s = 0; s < 256; s += 37)
    MRIsetVoxVal(src.get(), s, 255 - s, s, 0, static_cast<float>(s));
  const std::string dir = tmp.file("std");
  int rc = -99;
  Output o = capture([&] { rc = corWrite(src.get(), dir.c_str()); });
  ASSERT_EQ(rc, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::filesystem::exists(dir + "/COR-256"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/COR-257"));
  const std::string info = kqtest::readText(dir + "/COR-.info");
  // A position of 0 means the file starts with exactly these lines in this order. Lengths are in
  // metres again: 256 mm is 0.256.
  EXPECT_EQ(info.find("imnr0 1\nimnr1 256\nptype 2\nx 256\ny 256\nfov 0.256\nthick 0.001\n"
                      "psiz 0.001\nlocatn 0\n"),
            0u)
      << info;
  // A newly allocated volume has the coronal orientation, marked as valid, and both are written
  // out.
  EXPECT_TRUE(contains(info, "flip angle 0.000000\nras_good_flag 1\nx_ras -1.000000 0.000000 "
                             "0.000000\n"));
  EXPECT_FALSE(contains(info, "xform"));
  MriPtr back;
  o = capture([&] { back.reset(MRIread(dir.c_str())); });
  ASSERT_TRUE(back);
  EXPECT_EQ(o.out, "") << "a standard directory reads without warnings";
  for (int s = 0; s < 256; s += 37)
    EXPECT_EQ(MRIgetVoxVal(back.get(), s, 255 - s, s, 0), s);
  EXPECT_FLOAT_EQ(back->xsize, 1);
  EXPECT_FLOAT_EQ(back->zsize, 1);
}

TEST(coronal, OtherVoxelTypesBecomeBytes) {
  TempDir tmp;
  MriPtr src(MRIalloc(3, 2, 2, MRI_FLOAT));
  // Values are rounded and held within 0..255: 3.6 gives 4, -2 gives 0, 300 gives 255, 0.5 goes up
  // to 1, and 254.4 gives 254.
  const float values[] = {3.6f, -2, 300, 0.5f, 254.4f, 17};
  // Fills the second slice row by row, so the values appear in COR-002 in the same order as in the
  // array.
  for (int i = 0; i < 6; i++)
    MRIsetVoxVal(src.get(), i % 3, i / 3, 1, 0, values[i]);
  const std::string dir = tmp.file("f");
  int rc = -99;
  const Output o = capture([&] { rc = corWrite(src.get(), dir.c_str()); });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(contains(o.out, "non-standard value for type (3, usually 0) in volume structure\n"));
  const kqtest::Bytes slice = kqtest::readBytes(dir + "/COR-002");
  EXPECT_EQ(slice, (kqtest::Bytes{4, 0, 255, 1, 254, 17}));
}

TEST(coronal, SliceNumbersFollowTheDepth) {
  TempDir tmp;
  MriPtr src(makeVolume(MRI_UCHAR));
  src->imnr0 = 5;
  // This number has to be ignored: the last slice is 5 + 11 - 1 = 15, worked out from the depth.
  // Going by 7 would store 3 of the 11 slices.
  src->imnr1 = 7; // fewer than the 11 slices
  const std::string dir = tmp.file("n");
  capture([&] { ASSERT_EQ(corWrite(src.get(), dir.c_str()), 0); });
  EXPECT_TRUE(std::filesystem::exists(dir + "/COR-005"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/COR-015"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/COR-016"));
  MriPtr back;
  capture([&] { back.reset(corRead(dir.c_str(), 1)); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->imnr0, 5);
  EXPECT_EQ(back->imnr1, 15);
  ASSERT_EQ(back->depth, 11);
  // The very last voxel, which comes from COR-015.
  EXPECT_EQ(MRIgetVoxVal(back.get(), 22, 16, 10, 0), MRIgetVoxVal(src.get(), 22, 16, 10, 0));
}

TEST(coronal, WriterFailures) {
  TempDir tmp;
  MriPtr header(MRIallocHeader(4, 4, 4, MRI_UCHAR, 1));
  const std::string dir = tmp.file("h");
  int rc = 0;
  Output o = capture([&] { rc = corWrite(header.get(), dir.c_str()); });
  EXPECT_EQ(rc, -4);
  EXPECT_TRUE(contains(o.err, "corWrite(): mri structure to be written contains no voxel data"));
  // The check for voxels comes before the directory is created, so a refused volume leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir));

  MriPtr src(MRIalloc(4, 4, 4, MRI_UCHAR));
  // The target exists as a plain file, so it can't serve as a directory.
  const std::string file = tmp.write("file", "x");
  o = capture([&] { rc = MRIwriteType(src.get(), file.c_str(), VOLFMT_COR); });
  EXPECT_EQ(rc, -5);
  EXPECT_TRUE(contains(o.err, "corWrite(): " + file + " isn't a directory")) << o.err;

  // The parents are missing too, and the writer creates just the last level.
  const std::string deep = tmp.file("no/such/dir");
  o = capture([&] { rc = corWrite(src.get(), deep.c_str()); });
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(contains(o.out, "ERROR: creating directory " + deep + "/\n")) << o.out;
  EXPECT_FALSE(o.err.empty());

  // An existing directory is a valid target for this format only.
  const std::string existing = tmp.file("e");
  mkdir(existing.c_str(), 0777);
  // No format is given here: the existing directory itself is what selects this one.
  o = capture([&] { rc = MRIwrite(src.get(), existing.c_str()); });
  EXPECT_EQ(rc, 0) << o.err;
  EXPECT_TRUE(std::filesystem::exists(existing + "/COR-004"));
}

TEST(coronal, UnwritableDirectoryIsReported) {
  // The superuser may write regardless of the permission bits, so the failure could not be brought
  // about.
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir tmp;
  const std::string dir = tmp.file("ro");
  // The directory can be entered and listed, but no file can be created in it.
  mkdir(dir.c_str(), 0555);
  MriPtr src(MRIalloc(4, 4, 4, MRI_UCHAR));
  int rc = 0;
  const Output o = capture([&] { rc = corWrite(src.get(), dir.c_str()); });
  // Restored before the checks, so that anything left inside could still be removed.
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(rc, -5);
  EXPECT_TRUE(contains(o.err, "corWrite(): can't open file " + dir + "/COR-.info for writing"));
}

TEST(coronal, FullDiskIsAFailure) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  TempDir tmp;
  const std::string dir = tmp.file("full");
  mkdir(dir.c_str(), 0777);
  // The info file can be opened through this link, but each write to the device fails for lack of
  // space. Short text can stay in a buffer until the file is flushed or closed, so the writer has
  // to check that step too.
  symlink("/dev/full", (dir + "/COR-.info").c_str());
  MriPtr src(MRIalloc(4, 4, 4, MRI_UCHAR));
  int rc = 0;
  const Output o = capture([&] { rc = corWrite(src.get(), dir.c_str()); });
  EXPECT_EQ(rc, -5);
  EXPECT_TRUE(contains(o.err, "corWrite(): error writing to file " + dir + "/COR-.info ")) << o.err;
}

// A slice that cannot be written leaves the directory as it was: the info
// file and the slices before it are not replaced by the new volume's.
TEST(coronal, FailedSliceKeepsTheEarlierVolume) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  TempDir tmp;
  const std::string dir = tmp.file("keep");
  MriPtr first(makeVolume(MRI_UCHAR));
  capture([&] { ASSERT_EQ(corWrite(first.get(), dir.c_str()), 0); });
  const std::string info = kqtest::readText(dir + "/COR-.info");
  const std::string slice = kqtest::readText(dir + "/COR-001");
  unlink((dir + "/COR-002").c_str());
  // The first slice of the new volume can be written and the second can't, which puts the failure
  // in the middle of the series.
  symlink("/dev/full", (dir + "/COR-002").c_str());
  // Other sizes and 14 slices against 11, so replacing anything would change the info file or
  // COR-001, or add a COR-012.
  MriPtr second(MRIalloc(6, 6, 14, MRI_UCHAR));
  int rc = 0;
  const Output o = capture([&] { rc = corWrite(second.get(), dir.c_str()); });
  EXPECT_EQ(rc, -5);
  EXPECT_TRUE(contains(o.err, "corWrite(): error writing to file " + dir + "/COR-002 ")) << o.err;
  EXPECT_EQ(kqtest::readText(dir + "/COR-.info"), info);
  EXPECT_EQ(kqtest::readText(dir + "/COR-001"), slice);
  EXPECT_FALSE(std::filesystem::exists(dir + "/COR-012"));
  // Searching backwards from position 0 matches at the start of the name and nowhere else, so this
  // makes sure that no file beginning with ".kq" is left after the failure.
  for (const auto &e : std::filesystem::directory_iterator(dir))
    EXPECT_NE(e.path().filename().string().rfind(".kq", 0), 0u) << e.path();
}

} // namespace
