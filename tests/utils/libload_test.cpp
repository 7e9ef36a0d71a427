// The format libraries are mapped only when a file of their format is met,
// and a library that cannot be loaded is the reader's or writer's ordinary
// error. Runs libload_probe, which links none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_process.h"
#include "libload_sonames.h"
#include "test_files.h"

namespace {

using kqtest::ChildResult;
using kqtest::runProgram;
using kqtest::TempDir;

const std::string kProbe = std::string(KQ_TEST_BIN_DIR) + "/libload_probe";

// The probe's "mapped:" line as a list of names.
std::vector<std::string> mappedOf(const std::string &out) {
  std::vector<std::string> names;
  const size_t at = out.find("mapped:");
  if (at == std::string::npos)
    return {"(no mapped line)"};
  std::string line = out.substr(at + 7, out.find('\n', at) - at - 7);
  size_t p = 0;
  while ((p = line.find_first_not_of(' ', p)) != std::string::npos) {
    const size_t e = line.find(' ', p);
    names.push_back(line.substr(p, e - p));
    p = e;
  }
  return names;
}

// A tiny NRRD file (teem reads it; nobody writes one here).
std::string writeNrrd(const TempDir &d) {
  std::string data(2 * 2 * 2 * sizeof(float), '\0');
  return d.write("v.nrrd", "NRRD0004\ntype: float\ndimension: 3\nspace: right-anterior-superior\n"
                           "sizes: 2 2 2\nspace directions: (1,0,0) (0,1,0) (0,0,1)\n"
                           "space origin: (0,0,0)\nencoding: raw\nendian: little\n\n" +
                               data);
}

const char *const kAll[] = {KQLIB_SONAME_MINC, KQLIB_SONAME_NETCDF, KQLIB_SONAME_HDF5,
                            KQLIB_SONAME_TEEM, KQLIB_SONAME_GIFTI,  KQLIB_SONAME_XML2,
                            KQLIB_SONAME_TIFF, KQLIB_SONAME_JPEG};

struct Format {
  const char *mode, *file;
  std::vector<std::string> needs; // the on-demand libraries it loads
  std::vector<std::string> comes; // others that may come with them as their dependencies
  const char *need;               // the message of a missing first library
};

const Format kFormats[] = {
    {"volume", "v.nii", {}, {}, nullptr},
    {"volume", "v.qvz", {}, {}, nullptr},
    {"volume",
     "v.mnc",
     {KQLIB_SONAME_MINC, KQLIB_SONAME_NETCDF, KQLIB_SONAME_HDF5},
     {KQLIB_SONAME_XML2},
     "cannot load " KQLIB_SONAME_MINC " needed for MINC files: "},
    {"volume",
     "v.gii",
     {KQLIB_SONAME_GIFTI, KQLIB_SONAME_XML2},
     {},
     "cannot load " KQLIB_SONAME_GIFTI " needed for GIFTI files: "},
    {"read",
     "v.nrrd",
     {KQLIB_SONAME_TEEM},
     {},
     "cannot load " KQLIB_SONAME_TEEM " needed for NRRD files: "},
    {"image",
     "i.tif",
     {KQLIB_SONAME_TIFF},
     {KQLIB_SONAME_JPEG},
     "cannot load " KQLIB_SONAME_TIFF " needed for TIFF images: "},
    {"image",
     "i.jpg",
     {KQLIB_SONAME_JPEG},
     {},
     "cannot load " KQLIB_SONAME_JPEG " needed for JPEG images: "},
};

bool holds(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string pathFor(const TempDir &d, const Format &f) {
  return std::string(f.mode) == "read" ? writeNrrd(d) : d.file(f.file);
}

TEST(libload, NothingIsMappedAtStart) {
  const ChildResult r = runProgram(kProbe, {"none"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(mappedOf(r.out).empty()) << r.out;
}

TEST(libload, EachFormatMapsItsOwnLibrariesOnly) {
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.file);
    TempDir d;
    const ChildResult r = runProgram(kProbe, {f.mode, pathFor(d, f)});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_NE(r.out.find("read ok"), std::string::npos) << r.out << r.err;
    const std::vector<std::string> mapped = mappedOf(r.out);
    for (const char *n : kAll) {
      if (holds(f.needs, n)) {
        EXPECT_TRUE(holds(mapped, n)) << n << " not mapped: " << r.out;
      } else if (!holds(f.comes, n)) {
        EXPECT_FALSE(holds(mapped, n)) << n << " mapped: " << r.out;
      }
    }
  }
}

// Each on-demand library replaced by a file the loader cannot use: the
// format's read or write fails with the loader's reason, nothing crashes.
TEST(libload, AnUnloadableLibraryIsTheFormatsError) {
  TempDir libs;
  for (const char *n : kAll)
    libs.write(n, "not a library");
  for (const Format &f : kFormats) {
    if (!f.need)
      continue;
    SCOPED_TRACE(f.file);
    TempDir d;
    const ChildResult r =
        runProgram(kProbe, {f.mode, pathFor(d, f)}, {{"LD_LIBRARY_PATH", libs.dir().c_str()}});
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::string("error: ") + f.need), std::string::npos) << r.err;
    // The loader's reason names the file it found.
    EXPECT_NE(r.err.find(libs.dir()), std::string::npos) << r.err;
    EXPECT_TRUE(mappedOf(r.out).empty()) << r.out;
  }
}

TEST(libload, FirstCallsFromManyThreadsAtOnce) {
  const ChildResult r = runProgram(kProbe, {"threads"}, {{"OMP_NUM_THREADS", "16"}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("threads 16 same 16"), std::string::npos) << r.out;
}

} // namespace
