/*
 * Checks how labels are read, allocated, compacted and converted between coordinate systems, and
 * how a label decides which surface vertices are ripped. The fixture gives a test its own
 * directory and points SUBJECTS_DIR into it; put writes files there, and parse sends text through
 * LabelReadFrom and hands back the label with its captured output. Conversions are compared with
 * positions that separate helpers work out from the volume's geometry. Calls expected to end the
 * process run in a child, whose exit status and stderr are then checked. Labels usually sit in an
 * owning wrapper, so a pointer returned by an in-place call must not be wrapped a second time.
 */
#include "label.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <volume_io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "child_process.h"
#include "log.h"
#include "matrix.h"
#include "mrisurf_base.h"
#include "test_files.h"

namespace {

using Label = kqtest::Owned<LABEL, LabelFree>;

using Volume = kqtest::Owned<MRI, MRIfree>;

// The ASSERT macros need a function returning void, and on failure they leave only this helper:
// the test is marked as failed, but the caller carries on.
void writeFile(const std::string &path, const std::string &text) {
  FILE *fp = std::fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), fp), text.size());
  ASSERT_EQ(std::fclose(fp), 0);
}

// Creates each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and "/a/b".
// Starting at 1 skips the empty prefix before a leading slash. The result of mkdir is ignored
// because the upper directories usually exist already; a real failure shows up when the file is
// opened.
void makeDirs(const std::string &path) {
  for (size_t p = 1; p <= path.size(); p++)
    if (p == path.size() || path[p] == '/')
      mkdir(path.substr(0, p).c_str(), 0755);
}

// A fresh directory for one test, also set as SUBJECTS_DIR's parent.
class label : public testing::Test {
protected:
  // SUBJECTS_DIR is set to a "data" folder that does not exist yet; a test creates it by calling
  // put with a path under data/.
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "/labelXXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and tmpl
    // holds the real directory name only after the call.
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir = tmpl;
    // The old value is copied before setenv, since the pointer from getenv may no longer be valid
    // once the variable changes.
    if (const char *sd = std::getenv("SUBJECTS_DIR"))
      savedSd = sd, hadSd = true;
    setenv("SUBJECTS_DIR", (dir + "/data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, so the environment below is
    // restored in any case.
    std::filesystem::remove_all(dir, ec);
    if (hadSd)
      setenv("SUBJECTS_DIR", savedSd.c_str(), 1);
    else
      unsetenv("SUBJECTS_DIR");
  }
  // Writes a label file relative to the test directory; returns its path.
  std::string put(const std::string &rel, const std::string &text) {
    // The relative path is joined unchanged, so a double slash as in "data//label" survives in the
    // returned path.
    const std::string path = dir + "/" + rel;
    makeDirs(path.substr(0, path.rfind('/')));
    writeFile(path, text);
    return path;
  }
  // Reads text as a label stream; the reports go to *err.
  LABEL *parse(const std::string &text, std::string *err = nullptr, std::string *out = nullptr,
               const char *subject = nullptr) {
    // Each call overwrites the same parse.label, so the text of an earlier call is gone, though
    // labels already read from it stay usable. The returned label belongs to the caller, normally
    // through a Label.
    const std::string path = put("parse.label", text);
    FILE *fp = std::fopen(path.c_str(), "r");
    // Both captures start right before the read and end right after it, so they hold nothing but
    // the reader's own output. GoogleTest allows one capture per stream at a time, so a caller
    // must not be capturing either stream itself.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    LABEL *l = LabelReadFrom(subject, fp);
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err)
      *err = e;
    if (out)
      *out = o;
    // The stream is closed here, after the read, also when the label was refused.
    std::fclose(fp);
    return l;
  }
  std::string dir, savedSd;
  // Tells an unset SUBJECTS_DIR from one set to an empty string, so that TearDown can restore
  // either state.
  bool hadSd = false;
};

// The layout is a title line, the number of points, then one line per point with vertex number, x,
// y, z and stat. The first point is vertex 17 at (1.5, -2.25, 3) with stat 0.5.
const char *kTwoPoints = "#!ascii label , from subject s01 vox2ras=TkReg\n"
                         "2\n"
                         "17 1.5 -2.25 3 0.5\n"
                         "4 -10 20.5 30 1\n";

} // namespace

// The first line is the title even when it starts with '#'. After it, blank lines, comment lines,
// leading spaces and comments behind the data are skipped, both before the count and between
// points.
TEST_F(label, ReadsPointsCountAndComments) {
  std::string err;
  Label l(parse("# first line\n\n  # a comment\n3 # points\n"
                "0 1 2 3 4\n\n# between\n 5 -1e1 2.5e-1 3 -4 # trailing\n"
                "-1 0 0 0 0\n",
                &err));
  ASSERT_NE(l.p, nullptr) << err;
  EXPECT_EQ(l->n_points, 3);
  EXPECT_EQ(l->max_points, 3);
  // Comes from " 5 -1e1 2.5e-1 3 -4 # trailing": exponents are accepted, giving x -10 and y 0.25,
  // and the trailing comment is not counted as a further field.
  EXPECT_EQ(l->points[1].vno, 5);
  EXPECT_FLOAT_EQ(l->points[1].x, -10);
  EXPECT_FLOAT_EQ(l->points[1].y, 0.25f);
  EXPECT_FLOAT_EQ(l->points[1].z, 3);
  EXPECT_FLOAT_EQ(l->points[1].stat, -4);
  // A vertex number of -1 is accepted by the reader and kept as it is.
  EXPECT_EQ(l->points[2].vno, -1);
  EXPECT_EQ(l->label_index, nullptr);
  EXPECT_EQ(l->transform, nullptr);
  EXPECT_EQ(l->linear_transform, nullptr);
  EXPECT_STREQ(l->subject_name, "");

  // A count of 0 is a valid label without points, unlike a file that has no count line.
  Label none(parse("x\n0\n"));
  ASSERT_NE(none.p, nullptr);
  EXPECT_EQ(none->n_points, 0);
}

TEST_F(label, FirstLineGivesSpaceAndCoords) {
  // The word after vox2ras= is kept as the space and picks the coords. Without it the space stays
  // empty, and the coords are surface RAS unless the line mentions scanner.
  const struct {
    const char *line;
    const char *space;
    int coords;
  } cases[] = {
      {"#!ascii label vox2ras=scanner", "scanner", LABEL_COORDS_SCANNER_RAS},
      {"#!ascii label vox2ras=voxel", "voxel", LABEL_COORDS_VOXEL},
      {"#!ascii label vox2ras=TkReg", "TkReg", LABEL_COORDS_TKREG_RAS},
      {"#!ascii label from scanner space", "", LABEL_COORDS_SCANNER_RAS},
      {"#!ascii label", "", LABEL_COORDS_TKREG_RAS},
      {"vox2ras=", "", LABEL_COORDS_TKREG_RAS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    Label l(parse(std::string(c.line) + "\n1\n1 2 3 4 5\n"));
    ASSERT_NE(l.p, nullptr);
    EXPECT_STREQ(l->space, c.space);
    EXPECT_EQ(l->coords, c.coords);
  }
  // Only the first 99 characters after vox2ras= are kept, and a long first
  // line does not spill into the count.
  Label longSpace(parse("vox2ras=" + std::string(150, 's') + "\n1\n1 2 3 4 5\n"));
  ASSERT_NE(longSpace.p, nullptr);
  EXPECT_EQ(std::string(longSpace->space), std::string(99, 's'));
  Label longLine(parse(std::string(5000, 'q') + " 7\n1\n1 2 3 4 5\n"));
  ASSERT_NE(longLine.p, nullptr);
  // The title ends in " 7", so a leftover piece of it taken for the count line could not give the
  // 1 expected here.
  EXPECT_EQ(longLine->n_points, 1);
}

// Malformed files are refused with a report, never read as garbage; a count
// the file cannot back allocates nothing.
TEST_F(label, MalformedFilesAreRefused) {
  // The two large counts fail at different steps. 2000000000 fits in an int, so it passes the scan
  // and is refused for having one point behind it; 99999999999 does not fit and fails the scan
  // itself. Likewise 1e39 is beyond the largest float, about 3.4e38, so that point line is
  // refused. Point lines are numbered from 1 in the reports, always with "th".
  const struct {
    const char *what;
    std::string text;
    const char *message; // in the report; null for none
  } cases[] = {
      {"empty file", "", nullptr},
      {"no count", "title\n\n# only comments\n", "empty label"},
      {"word count", "title\nabc\n1 2 3 4 5\n", "could not scan # of lines from label file"},
      {"count with junk", "title\n12abc\n", "could not scan # of lines from label file"},
      {"negative count", "title\n-2\n", "negative number of points (-2)"},
      {"no points", "title\n3\n", "no data in label file"},
      {"short file", "title\n3\n1 2 3 4 5\n2 3 4 5 6\n", "holds 2 of its 3 points"},
      {"huge count", "title\n2000000000\n1 2 3 4 5\n", "holds 1 of its 2000000000 points"},
      {"count overflow", "title\n99999999999\n", "could not scan # of lines"},
      {"four fields", "title\n2\n1 2 3 4\n", "could not parse 1th line '1 2 3 4' in label file"},
      {"second line bad", "title\n2\n1 2 3 4 5\n1 2 x 4 5\n", "could not parse 2th line"},
      {"trailing field", "title\n1\n1 2 3 4 5 6\n", "could not parse 1th line"},
      {"trailing junk", "title\n1\n1 2 3 4 5abc\n", "could not parse 1th line"},
      {"fractional vertex", "title\n1\n1.5 2 3 4 5\n", "could not parse 1th line"},
      {"not finite", "title\n1\n1 2 nan 4 5\n", "could not parse 1th line"},
      {"overflowing float", "title\n1\n1 2 1e39 4 5\n", "could not parse 1th line"},
      {"long line", "title\n1\n1 2 3 4 " + std::string(100000, '5') + "\n", "line too long"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    // The wrapper frees the label should a malformed file be accepted after all.
    Label l(parse(c.text, &err));
    EXPECT_EQ(l.p, nullptr);
    // Number parsing can leave ERANGE in errno, whose system text contains "out of range"; that
    // text must not turn up in a report about something else.
    EXPECT_EQ(err.find("out of range"), std::string::npos) << err; // no stale errno
    if (c.message)
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
  std::string out;
  Label bad(parse("title\nabc\n", nullptr, &out));
  // The line that failed the count scan is also echoed on stdout, apart from the report on stderr.
  EXPECT_EQ(out, "\nabc\n");
}

// Read by name, an empty file and a folder (which opens but reads nothing)
// are refused with a report that names them.
TEST_F(label, EmptyFileOrFolderByNameIsReportedWithItsName) {
  // Through LabelReadFrom an empty stream gives null with no report, as the malformed cases show;
  // by name the same content must produce one.
  const std::string empty = put("empty.label", "");
  const std::string folder = dir + "/folder.label";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const struct {
    std::string path, message;
  } cases[] = {{empty, "label file " + empty + " is empty"}, {folder, "label file " + folder + " is a directory"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LabelRead(nullptr, c.path.c_str()), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST_F(label, PathRulesUnderTheSubjectsDirectory) {
  put("data/s01/label/lh.area.label", kTwoPoints);
  put("dir/area.label", kTwoPoints);
  put("x.label.old", kTwoPoints);
  // An empty subject adds nothing between the two slashes, so the expected path contains
  // "data//label".
  put("data//label/cortex.label", kTwoPoints);
  put("foo", kTwoPoints);
  put("plain", kTwoPoints);
  const std::string d = dir;
  // A name without a slash is looked up in the subject's label folder; one with a slash is taken
  // as a path, even when a subject is given. ".label" is added unless the name already contains
  // it, so "x.label.old" stays as it is.
  const struct {
    const char *subject;
    std::string name;
    std::string path; // the file read
  } cases[] = {
      {"s01", "lh.area", d + "/data/s01/label/lh.area.label"},
      {"s01", "lh.area.label", d + "/data/s01/label/lh.area.label"},
      {nullptr, d + "/dir/area", d + "/dir/area.label"},
      {"s01", d + "/dir/area", d + "/dir/area.label"},
      {nullptr, d + "/x.label.old", d + "/x.label.old"},
      {"", "cortex", d + "/data//label/cortex.label"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Label l(LabelRead(c.subject, c.name.c_str()));
    ASSERT_NE(l.p, nullptr);
    EXPECT_EQ(std::string(l->name), c.path);
    EXPECT_EQ(l->n_points, 2);
    // The subject is recorded even when the name was a path and the subject played no part in
    // finding the file; a null subject is stored as an empty string.
    EXPECT_STREQ(l->subject_name, c.subject ? c.subject : "");
  }
  // The name itself, relative to the working directory, when the subject's
  // file cannot be opened.
  char saved[4096];
  // The working directory belongs to the whole process, so it is saved here and put back before
  // any of the results is checked. An ASSERT between the two chdir calls could leave later tests
  // in the wrong directory.
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  Label foo(LabelRead("s01", "foo"));
  Label plain(LabelRead(nullptr, "plain")); // "plain.label" does not exist
  Label cortex(LabelRead("", "cortex"));
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_NE(foo.p, nullptr);
  EXPECT_STREQ(foo->name, "foo");
  ASSERT_NE(plain.p, nullptr);
  EXPECT_STREQ(plain->name, "plain");
  ASSERT_NE(cortex.p, nullptr);
  // The file under SUBJECTS_DIR opens, so there is no fallback and the name is the full path.
  EXPECT_EQ(std::string(cortex->name), d + "/data//label/cortex.label");

  testing::internal::CaptureStderr();
  EXPECT_EQ(LabelRead("s01", "missing"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  // The report names the subject's path, not the bare name that serves as the fallback.
  EXPECT_NE(err.find("could not open label file " + d + "/data/s01/label/missing.label"),
            std::string::npos)
      << err;
}

TEST_F(label, SubjectWithoutSubjectsDirEndsTheProcess) {
  // Unset in the test process so that the children start without it; TearDown restores the value.
  unsetenv("SUBJECTS_DIR");
  // Three ways to hand over a subject: reading by name, allocating, and reading from an open
  // stream. Each must end the process, so each gets a child of its own.
  const std::function<void()> bodies[] = {
      [] { LabelRead("s01", "lh.area"); },
      [] { LabelAlloc(3, "s01", nullptr); },
      [this] {
        FILE *fp = std::fopen(put("t.label", "t\n1\n1 2 3 4 5\n").c_str(), "r");
        LabelReadFrom("s01", fp);
      },
  };
  for (const auto &body : bodies) {
    const kqtest::ChildResult r = kqtest::runChild(body);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 252);
    EXPECT_NE(r.err.find("no subject's directory specified in environment (SUBJECTS_DIR)"),
              std::string::npos)
        << r.err;
  }
  // Without a subject the variable is not needed.
  Label l(LabelRead(nullptr, put("a.label", kTwoPoints).c_str()));
  EXPECT_NE(l.p, nullptr);
}

TEST_F(label, LoadsTheSubjectsTalairachTransform) {
  // The transform is three rows of four numbers, the last column being the translation. Element
  // (0, 3) is therefore 10, (1, 2) is 0.1 and (2, 3) is 30.5, which would not hold if rows and
  // columns were swapped.
  put("data/s01/mri/transforms/talairach.xfm",
      "MNI Transform File\n% made by hand\n\nTransform_Type = Linear;\nLinear_Transform =\n"
      " 1.1 0 0 10\n 0 0.9 0.1 -20\n 0 0 1 30.5;\n");
  std::string err;
  Label l(parse(kTwoPoints, &err, nullptr, "s01"));
  ASSERT_NE(l.p, nullptr) << err;
  EXPECT_STREQ(l->subject_name, "s01");
  ASSERT_NE(l->linear_transform, nullptr) << err;
  const auto *t = static_cast<const VIO_Transform *>(l->linear_transform);
  EXPECT_DOUBLE_EQ(Transform_elem(*t, 0, 0), 1.1);
  EXPECT_DOUBLE_EQ(Transform_elem(*t, 0, 3), 10);
  EXPECT_DOUBLE_EQ(Transform_elem(*t, 1, 2), 0.1);
  EXPECT_DOUBLE_EQ(Transform_elem(*t, 2, 3), 30.5);
  EXPECT_NE(l->inverse_linear_transform, nullptr);

  // No file: no transform and no report.
  Label none(parse(kTwoPoints, &err, nullptr, "s02"));
  ASSERT_NE(none.p, nullptr);
  EXPECT_EQ(none->linear_transform, nullptr);
  EXPECT_EQ(err, "");

  // Files that are not linear MNI transforms are reported and skipped.
  const struct {
    // s03 lacks the MNI header, s04 has 3 of the 12 numbers, and s05 is well formed but describes
    // a grid instead of a linear transform.
    const char *subject;
    const char *text;
  } bad[] = {
      {"s03", "not a transform\n"},
      {"s04", "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n 1 0 0;\n"},
      {"s05", "MNI Transform File\nTransform_Type = Grid_Transform;\nDisplacement_Volume = "
              "x.mnc;\n"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.subject);
    put(std::string("data/") + b.subject + "/mri/transforms/talairach.xfm", b.text);
    Label l2(parse(kTwoPoints, &err, nullptr, b.subject));
    // A bad transform does not cost the label: the points are still returned, with both transform
    // pointers null.
    ASSERT_NE(l2.p, nullptr);
    EXPECT_EQ(l2->linear_transform, nullptr);
    EXPECT_EQ(l2->inverse_linear_transform, nullptr);
    EXPECT_NE(err.find("could not load transform file '" + dir + "/data/" + b.subject +
                       "/mri/transforms/talairach.xfm'"),
              std::string::npos)
        << err;
  }
}

TEST_F(label, AllocCompactAndFree) {
  Label a(LabelAlloc(4, nullptr, "area"));
  EXPECT_EQ(a->max_points, 4);
  // The size given to LabelAlloc is room only; n_points starts at 0 and the caller sets it after
  // filling in points.
  EXPECT_EQ(a->n_points, 0);
  EXPECT_EQ(a->coords, LABEL_COORDS_TKREG_RAS);
  EXPECT_STREQ(a->space, "VwReg");
  EXPECT_STREQ(a->name, "area");
  for (int i = 0; i < 4; i++) {
    // Unused points carry vertex number -1, which is no valid index, so they cannot be mistaken
    // for vertex 0.
    EXPECT_EQ(a->points[i].vno, -1);
    EXPECT_EQ(a->points[i].x, 0);
  }
  // With a subject given, the name argument is dropped and the label's name stays empty.
  Label s(LabelAlloc(2, "s01", "ignored"));
  EXPECT_STREQ(s->subject_name, "s01");
  EXPECT_STREQ(s->name, "");

  Label src(parse(kTwoPoints));
  ASSERT_NE(src.p, nullptr);
  // The reader leaves label_index null, so one is attached by hand, with an entry for each of the
  // two points, to see whether LabelCompact copies it.
  src->label_index = static_cast<int *>(std::malloc(2 * sizeof(int)));
  src->label_index[0] = 7;
  src->label_index[1] = 9;
  std::strcpy(src->name, "copied");
  // A null destination asks for a new label. The space "TkReg" must come from the source, as a
  // freshly allocated label would say "VwReg".
  Label copy(LabelCompact(src, nullptr));
  ASSERT_NE(copy.p, nullptr);
  EXPECT_EQ(copy->n_points, 2);
  EXPECT_EQ(copy->coords, src->coords);
  EXPECT_STREQ(copy->space, "TkReg");
  EXPECT_STREQ(copy->name, "copied");
  ASSERT_NE(copy->label_index, nullptr);
  // The copy has an index array of its own, so a change to one label does not reach the other.
  EXPECT_NE(copy->label_index, src->label_index);
  EXPECT_EQ(copy->label_index[1], 9);
  EXPECT_EQ(copy->points[1].vno, 4);
  EXPECT_FLOAT_EQ(copy->points[1].y, 20.5f);

  // a has room for 4 points and 2 are needed, so it is filled and returned itself. The result is
  // the pointer that a already owns, hence the plain comparison.
  EXPECT_EQ(LabelCompact(src, a), a.p);
  EXPECT_EQ(a->n_points, 2);
  EXPECT_EQ(a->points[0].vno, 17);
  // Room for 1 point cannot take 2: the call returns null and leaves the destination's count at 0.
  Label small(LabelAlloc(1, nullptr, nullptr));
  testing::internal::CaptureStderr();
  EXPECT_EQ(LabelCompact(src, small), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(small->n_points, 0);

  // Held as a plain pointer because LabelFree clears the caller's variable, which is what makes
  // the second call see null and return an error.
  LABEL *f = LabelAlloc(0, nullptr, nullptr);
  EXPECT_EQ(LabelFree(&f), 0);
  EXPECT_EQ(f, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LabelFree(&f), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();
}

namespace {

// An oblique volume with a different size and voxel size on every axis and
// an off-centre position, so every matrix term matters.
MRI *obliqueVolume() {
  // A header without voxel data is enough, since the conversions depend only on the geometry.
  MRI *m = MRIallocHeader(23, 17, 11, MRI_UCHAR, 1);
  m->xsize = 1.5f;
  m->ysize = 2;
  m->zsize = 3;
  // Turns the column and slice axes by 0.3 radians about the superior axis, while rows run
  // straight down. The three directions stay of unit length and at right angles: for x and z the
  // product is -cos*sin + sin*cos = 0.
  const double a = 0.3;
  m->x_r = static_cast<float>(std::cos(a)), m->x_a = static_cast<float>(std::sin(a)), m->x_s = 0;
  m->y_r = 0, m->y_a = 0, m->y_s = -1;
  m->z_r = static_cast<float>(-std::sin(a)), m->z_a = static_cast<float>(std::cos(a)), m->z_s = 0;
  m->c_r = 12, m->c_a = -7, m->c_s = 30;
  m->ras_good_flag = 1;
  // Comes after the geometry fields are set, so that what the header caches from them matches the
  // new values.
  MRIreInitCache(m);
  return m;
}

// Surface RAS of a voxel position, from the fixed coronal layout.
void surfaceRAS(const MRI *m, double c, double r, double s, double out[3]) {
  // Uses sizes and dimensions only, not the direction cosines or the centre. For voxel (3.5, 7.25,
  // 2) of obliqueVolume: x = -5.25 + 17.25 = 12, y = 6 - 16.5 = -10.5, z = -14.5 + 17 = 2.5.
  out[0] = -m->xsize * c + m->xsize * m->width / 2.0;
  out[1] = m->zsize * s - m->zsize * m->depth / 2.0;
  out[2] = -m->ysize * r + m->ysize * m->height / 2.0;
}

void scannerRAS(const MRI *m, double c, double r, double s, double out[3]) {
  // The matrix is for voxel indices that start at 0, but its own rows and columns count from 1,
  // hence rptr[i + 1]; column 4 is the translation. The caller of MRIxfmCRS2XYZ owns the matrix
  // and frees it.
  MATRIX *t = MRIxfmCRS2XYZ(m, 0);
  for (int i = 0; i < 3; i++)
    out[i] =
        t->rptr[i + 1][1] * c + t->rptr[i + 1][2] * r + t->rptr[i + 1][3] * s + t->rptr[i + 1][4];
  MatrixFree(&t);
}

LABEL *voxelLabel() {
  LABEL *l = LabelAlloc(3, nullptr, "vox");
  // The first voxel, the last one (each size less one: 22, 16, 10), and a position between voxels,
  // which would expose rounding to whole indices.
  const float p[3][3] = {{0, 0, 0}, {22, 16, 10}, {3.5f, 7.25f, 2}};
  for (int i = 0; i < 3; i++) {
    l->points[i] = LABEL_VERTEX{i, p[i][0], p[i][1], p[i][2], 0.5f};
  }
  // LabelAlloc leaves the count at 0, so without this line the points would not count as part of
  // the label.
  l->n_points = 3;
  // The conversions go by coords; the space text is set to agree with it.
  l->coords = LABEL_COORDS_VOXEL;
  std::strcpy(l->space, "voxel");
  return l;
}

} // namespace

// Voxel positions reach surface RAS by the fixed layout and scanner RAS by
// the volume's own voxel-to-RAS matrix; scanner RAS goes back to surface
// RAS.
TEST_F(label, ConversionsBetweenVoxelSurfaceAndScannerRAS) {
  Volume m(obliqueVolume());
  Label vox(voxelLabel());
  Label surf(LabelToSurfaceRAS(vox, m, nullptr));
  Label scan(LabelToScannerRAS(vox, m, nullptr));
  ASSERT_NE(surf.p, nullptr);
  ASSERT_NE(scan.p, nullptr);
  EXPECT_EQ(vox->coords, LABEL_COORDS_VOXEL); // the source is left alone
  EXPECT_FLOAT_EQ(vox->points[2].x, 3.5f);
  EXPECT_EQ(surf->coords, LABEL_COORDS_TKREG_RAS);
  EXPECT_STREQ(surf->space, "VwReg");
  EXPECT_EQ(scan->coords, LABEL_COORDS_SCANNER_RAS);
  EXPECT_STREQ(scan->space, "scanner");
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const LABEL_VERTEX &v = vox->points[i];
    // ws is the expected surface RAS and wt the expected scanner RAS, both worked out afresh from
    // the voxel position.
    double ws[3], wt[3];
    surfaceRAS(m, v.x, v.y, v.z, ws);
    scannerRAS(m, v.x, v.y, v.z, wt);
    EXPECT_NEAR(surf->points[i].x, ws[0], 1e-4);
    EXPECT_NEAR(surf->points[i].y, ws[1], 1e-4);
    EXPECT_NEAR(surf->points[i].z, ws[2], 1e-4);
    EXPECT_NEAR(scan->points[i].x, wt[0], 1e-3);
    EXPECT_NEAR(scan->points[i].y, wt[1], 1e-3);
    EXPECT_NEAR(scan->points[i].z, wt[2], 1e-3);
    // Conversion changes positions only; vertex number and stat pass through.
    EXPECT_EQ(scan->points[i].vno, i);
    EXPECT_EQ(scan->points[i].stat, 0.5f);
  }
  // Scanner RAS back to surface RAS, in place.
  EXPECT_EQ(LabelToSurfaceRAS(scan, m, scan), scan.p);
  EXPECT_EQ(scan->coords, LABEL_COORDS_TKREG_RAS);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(scan->points[i].x, surf->points[i].x, 1e-3);
    EXPECT_NEAR(scan->points[i].y, surf->points[i].y, 1e-3);
    EXPECT_NEAR(scan->points[i].z, surf->points[i].z, 1e-3);
  }
  // Surface RAS to scanner RAS in place, then nothing more to do.
  Label again(LabelToScannerRAS(surf, m, nullptr));
  // A label already in scanner RAS is copied without arithmetic, which is why the comparison below
  // is exact instead of within a tolerance.
  Label same(LabelToScannerRAS(again, m, nullptr));
  for (int i = 0; i < 3; i++) {
    double wt[3];
    // The expected value starts from the original voxel, so the way through surface RAS must end
    // where the direct conversion does.
    scannerRAS(m, vox->points[i].x, vox->points[i].y, vox->points[i].z, wt);
    EXPECT_NEAR(again->points[i].x, wt[0], 1e-3);
    EXPECT_EQ(same->points[i].x, again->points[i].x);
    EXPECT_EQ(same->points[i].z, again->points[i].z);
  }
}

// In the coronal default geometry surface RAS and scanner RAS coincide.
TEST_F(label, CoronalDefaultGeometryKeepsPoints) {
  Volume m(MRIallocSequence(23, 17, 11, MRI_UCHAR, 1));
  Label l(parse(kTwoPoints));
  // The parsed label is in surface RAS, so this takes the surface-to-scanner route; the tolerance
  // leaves room for rounding.
  Label scan(LabelToScannerRAS(l, m, nullptr));
  for (int i = 0; i < 2; i++) {
    EXPECT_NEAR(scan->points[i].x, l->points[i].x, 1e-5);
    EXPECT_NEAR(scan->points[i].y, l->points[i].y, 1e-5);
    EXPECT_NEAR(scan->points[i].z, l->points[i].z, 1e-5);
  }
}

TEST_F(label, ConversionFailuresEndTheProcess) {
  Volume m(obliqueVolume());
  Label vox(voxelLabel());
  // A new label needs the subjects directory, even for an empty subject.
  kqtest::ChildResult r = kqtest::runChild([&] {
    // Changed inside the child, so the parent's environment is untouched and the last case below
    // still has SUBJECTS_DIR.
    unsetenv("SUBJECTS_DIR");
    LabelToScannerRAS(vox, m, nullptr);
  });
  EXPECT_EQ(r.status, 252);
  r = kqtest::runChild([&] {
    unsetenv("SUBJECTS_DIR");
    // In place no label is allocated, so the missing variable does not matter.
    LabelToScannerRAS(vox, m, vox);
    // The converted label exists only in the child, so the result travels back as the exit status:
    // 0 if coords was updated, 9 if not.
    std::exit(LABEL_COORDS_SCANNER_RAS == vox->coords ? 0 : 9);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  r = kqtest::runChild([&] {
    // 7 is none of the supported coords values. Converting in place keeps label allocation out of
    // the way, so the failure comes from the coords check.
    vox->coords = 7;
    LabelToSurfaceRAS(vox, m, vox);
  });
  EXPECT_EQ(r.status, 253);
  EXPECT_NE(r.err.find("LabelToSurfaceRAS: unsupported coords (was 7)"), std::string::npos);
}

TEST_F(label, RipNotLabelAndMarks) {
  MRIS *mris = MRISalloc(4, 0);
  Label l(LabelAlloc(5, nullptr, "rip"));
  // Valid indices run from 0 to 3, so 4 is the first one past the end. The bad entries must be
  // skipped without touching memory, which leaves vertices 0 and 2 as the label.
  const int vnos[] = {0, 2, -1, 4, 1000000}; // the last three are no vertices
  for (int i = 0; i < 5; i++)
    l->points[i].vno = vnos[i];
  l->n_points = 5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRISripNotLabel(mris, l), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MRISripNotLabel() ripped 2/4 vertices (2 unripped)\n");
  // Vertices 1 and 3 are not in the label and are ripped, which gives the 2/4 in the printed line.
  const int ripped[] = {0, 1, 0, 1};
  for (int v = 0; v < 4; v++) {
    SCOPED_TRACE(v);
    EXPECT_EQ(mris->vertices[v].ripflag, ripped[v]);
    // Marks set while ripping must not remain, or they would affect later code that goes by marks.
    EXPECT_EQ(mris->vertices[v].marked, 0);
  }

  // Marks go only on vertices that are not ripped.
  MRISsetMarks(mris, 3);
  for (int v = 0; v < 4; v++)
    EXPECT_EQ(mris->vertices[v].marked, ripped[v] ? 0 : 3);
  mris->vertices[1].marked = 5; // a ripped vertex keeps its mark
  MRISclearMarks(mris);
  EXPECT_EQ(mris->vertices[0].marked, 0);
  EXPECT_EQ(mris->vertices[2].marked, 0);
  EXPECT_EQ(mris->vertices[1].marked, 5);

  // A vertex already marked on entry is kept, and its mark stays.
  MRIS *other = MRISalloc(3, 0);
  // Vertex 0 is kept through the label and vertex 1 through this mark, so only vertex 2 is ripped:
  // 1/3, with 2 unripped.
  other->vertices[1].marked = 1;
  Label one(LabelAlloc(1, nullptr, nullptr));
  one->points[0].vno = 0;
  one->n_points = 1;
  testing::internal::CaptureStdout();
  MRISripNotLabel(other, one);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MRISripNotLabel() ripped 1/3 vertices (2 unripped)\n");
  EXPECT_EQ(other->vertices[1].ripflag, 0);
  EXPECT_EQ(other->vertices[1].marked, 1);
  EXPECT_EQ(other->vertices[2].ripflag, 1);
}
