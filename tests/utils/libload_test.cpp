// The format libraries are mapped only when a file of their format is met,
// and a library that cannot be loaded is the reader's or writer's ordinary
// error. Runs libload_probe, which links none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "libload_formats.h"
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
    for (const std::string &n : kqtest::formatLibraries()) {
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
  for (const std::string &n : kqtest::formatLibraries())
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

// A library variable is looked up once, not at every use: the NRRD reader
// reaches nrrdTypeSize once per row and nrrdStateVerboseIO once per read.
// The loader logs every lookup (LD_DEBUG=symbols), one line per object it
// searches, the same objects for both.
TEST(libload, DataIsLookedUpOnce) {
  TempDir d;
  const ChildResult r = runProgram(kProbe, {"read", writeNrrd(d)},
                                   {{"LD_DEBUG", "symbols"}, {"LD_DEBUG_OUTPUT", nullptr}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  ASSERT_NE(r.out.find("read ok"), std::string::npos) << r.out;
  const auto lookups = [&](const std::string &name) {
    int n = 0;
    for (size_t at = 0; (at = r.err.find("symbol=" + name + ";", at)) != std::string::npos; at++)
      n++;
    return n;
  };
  EXPECT_GT(lookups("nrrdStateVerboseIO"), 0);
  EXPECT_EQ(lookups("nrrdTypeSize"), lookups("nrrdStateVerboseIO"));
}

TEST(libload, FirstCallsFromManyThreadsAtOnce) {
  const ChildResult r = runProgram(kProbe, {"threads"}, {{"OMP_NUM_THREADS", "16"}});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("threads 16 same 16"), std::string::npos) << r.out;
}

#ifdef KQ_TEST_STUBS_SCRIPT
// The build's stub maker run on a fixture object (libload_stubs_fixture.cpp)
// with Teem as the one loaded library: a stub for the Teem function the
// object calls, naming Teem's place in the list, and none for the others;
// a direct use of Teem's data stops it with a message saying what to do.
struct StubRun {
  ChildResult result;
  std::string assembly;
};

StubRun makeStubs(const char *args) {
  TempDir d;
  StubRun run;
  run.result =
      runProgram(KQ_TEST_CMAKE, {"-DOUT=" + d.file("stubs.s"), "-DOBJECT=" + d.file("stubs.o"),
                                 std::string("-DARGS=") + args, "-P", KQ_TEST_STUBS_SCRIPT});
  if (std::filesystem::exists(d.file("stubs.o")))
    run.assembly = kqtest::readText(d.file("stubs.s"));
  return run;
}

TEST(libload, StubsAreMadeForTheFunctionsCalled) {
  const StubRun run = makeStubs(KQ_TEST_STUBS_ARGS_CALLS);
  ASSERT_TRUE(run.result.exited && run.result.status == 0) << run.result.out << run.result.err;
  const std::string &s = run.assembly;
  const std::string function = "\nnrrdSpaceDimension:\n\t.cfi_startproc\n"
                               "\tjmp *kqlibStub_nrrdSpaceDimension(%rip)\n";
  const std::string record =
      "\nkqlibStub_nrrdSpaceDimension:\n\t.quad kqlibThunk_nrrdSpaceDimension\n\t.long " +
      std::to_string(KQLIB_TEEM) + ", 0\n\t.asciz \"nrrdSpaceDimension\"\n";
  EXPECT_NE(s.find(function), std::string::npos) << s;
  EXPECT_NE(s.find(record), std::string::npos) << s;
  for (const char *uncalled : {"nrrdLoad:", "nrrdNew:", "biffGetDone:"})
    EXPECT_EQ(s.find(std::string("\n") + uncalled), std::string::npos) << uncalled;
}

TEST(libload, DirectDataStopsTheStubs) {
  const StubRun run = makeStubs(KQ_TEST_STUBS_ARGS_DATA);
  ASSERT_TRUE(run.result.exited);
  EXPECT_NE(run.result.status, 0);
  EXPECT_NE(run.result.err.find("nrrdStateVerboseIO, data of libteem"), std::string::npos)
      << run.result.err;
  EXPECT_NE(run.result.err.find("is used directly by our code: reach it with KQLIB_DATA"),
            std::string::npos)
      << run.result.err;
  EXPECT_TRUE(run.assembly.empty());
}
#endif

} // namespace
