/*
 * Tests how a volume's format is recognised from a keyword, an extension or the first bytes of a
 * file, and how a volume name splits into file, keyword and frame range. Each test gets a fixture
 * with its own fresh directory, where write and mkdir create entries and record them for TearDown.
 * Byte builders supply small headers with just the fields a probe looks at. A path that is built
 * but not written names nothing on disk, which separates answers taken from the name from answers
 * taken from the content. Tables drive the larger tests, and SCOPED_TRACE names the row that
 * failed.
 */
#include "mri_identify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the value with its highest byte first, whatever the byte order of the host: 348 is 0x15C
// and becomes 00 00 01 5C.
void put32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<unsigned char>(v >> s));
}

// A scratch directory removed with its files at the end of each test.
class MriIdentify : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/mri_identify_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Files go before directories because rmdir removes only empty ones. A file written twice is
    // listed twice; its second remove fails, and that result is ignored.
    for (const std::string &f : files_)
      std::remove(f.c_str());
    // Directories go in reverse order of creation, so one made inside another is gone before its
    // parent is tried.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it)
      rmdir(it->c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Creates the file or replaces its whole content, and returns the full path so that a table row
  // can create its file in place.
  std::string write(const std::string &name, const Bytes &bytes) {
    const std::string p = path(name);
    FILE *fp = std::fopen(p.c_str(), "wb");
    EXPECT_NE(fp, nullptr);
    if (fp) {
      // An empty vector may return a null data pointer, so nothing is handed to fwrite and the
      // file stays at zero length.
      if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
      std::fclose(fp);
    }
    files_.push_back(p);
    return p;
  }
  // Makes one level only, so a parent must exist already. The member hides the system function of
  // the same name, hence the :: in the call.
  std::string mkdir(const std::string &name) {
    const std::string p = path(name);
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0);
    dirs_.push_back(p);
    return p;
  }
  // 28 bytes of a native header with the given sizes.
  static Bytes nativeHeader(int w, int h, int d, int f) {
    Bytes b;
    // Seven words of 4 bytes give the 28 bytes. The sizes follow the leading 1, so the width sits
    // at bytes 4..7.
    for (int v : {1, w, h, d, f, 3, 0})
      put32(b, static_cast<uint32_t>(v));
    return b;
  }
  // A header whose bytes 344..347 hold the given magic.
  static Bytes niftiMagic(const char magic[4]) {
    Bytes b(348, 0);
    // The fourth byte is the terminating zero of a three-letter literal such as "ni1", and 344 + 4
    // ends exactly at the buffer's 348 bytes.
    std::memcpy(b.data() + 344, magic, 4);
    return b;
  }

  // Both lists hold full paths in order of creation; an entry made without write or mkdir must be
  // added by hand or the final rmdir fails.
  std::string dir_;
  std::vector<std::string> files_, dirs_;
};

TEST_F(MriIdentify, KeywordsIgnoreCaseAndUnknownWordsAreUnknown) {
  const struct {
    const char *word;
    int code;
  } cases[] = {
      {"qvz", VOLFMT_QVX},           {"QVX", VOLFMT_QVX},
      {"gz", VOLFMT_GZIP},           {"GZ", VOLFMT_GZIP},
      {"", VOLFMT_UNKNOWN},          {"analyze3dextra", VOLFMT_UNKNOWN},
      {"nii", VOLFMT_NIFTI},         {"img", VOLFMT_ANALYZE4D},
      {"Tiff", VOLFMT_IMAGE},        {"m3d", VOLFMT_WARP},
      {"csae", VOLFMT_AUTOENCODER},  {"siemens_dicom", VOLFMT_SIEMENS_DICOM},
      {"nifti1", VOLFMT_NIFTI_PAIR}, {"mnc", VOLFMT_MINC},
      {"label", VOLFMT_LABEL},       {"raw", VOLFMT_UNKNOWN},
      {"cor", VOLFMT_COR},           {"bhdr", VOLFMT_BHDR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(string_to_type(c.word), c.code);
  }
  EXPECT_EQ(string_to_type(nullptr), VOLFMT_UNKNOWN);
}

TEST_F(MriIdentify, ExtensionsDecideOrAreConfirmedByTheirProbe) {
  // The only file this test creates. The query leaves out the last ".hdr", so hdr.spm is
  // recognised through its companion header while the other rows name files that do not exist.
  write("hdr.spm.hdr", niftiMagic("ni1"));
  const struct {
    std::string name;
    int code;
  } cases[] = {
      {path("vol.QVZ"), VOLFMT_QVX}, // never opened
      {path("vol.qvx.gz"), VOLFMT_QVX},      {path("vol.nii.gz"), VOLFMT_NIFTI},
      {path("vol.nii"), VOLFMT_NIFTI},       {path("vol.img"), VOLFMT_ANALYZE4D}, // nothing read
      {path("hdr.spm"), VOLFMT_NIFTI_PAIR}, // the pair magic of hdr.spm.hdr
      {path("vol.qvz@nii#2:3"), VOLFMT_QVX}, {path("vol.qvz#1@nii"), VOLFMT_QVX},
      {path("x.tif"), VOLFMT_IMAGE},         {path("x.gii"), VOLFMT_GIFTI},
      {path("x.label"), VOLFMT_LABEL},       {path("x.bshort"), VOLFMT_BSHORT},
      {path("x.gdf"), VOLFMT_GDF},           {path("missing.xyz"), VOLFMT_UNKNOWN},
      {path("warp.m3z"), VOLFMT_WARP}, // only because no probe claims it
      {path("net.sae"), VOLFMT_AUTOENCODER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mri_identify(c.name.c_str()), c.code);
  }
}

TEST_F(MriIdentify, OtherGzipNamesPrintTwoLinesAndAreUnknown) {
  const std::string name = path("vol.tar.gz");
  testing::internal::CaptureStdout();
  // The frame suffix is dropped before the message is built: the name goes in with "#3", and the
  // expected fname line has none.
  EXPECT_EQ(mri_identify((name + "#3").c_str()), VOLFMT_UNKNOWN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "INFO: Currently supports gzipped qvx or nifti file (.qvz, .qvx.gz, or nii.gz) only.\n"
            "fname = " +
                name + "\n");
}

TEST_F(MriIdentify, ContentProbesFindFormatsWithoutAKnownExtension) {
  // Three FF bytes and a big-endian 10 make 7 bytes, enough for the curvature probe to accept.
  Bytes curv = {0xFF, 0xFF, 0xFF};
  put32(curv, 10);
  Bytes nrrd = {'N', 'R', 'R', 'D', '0', '0', '0', '4'};
  Bytes mnc = {'C', 'D', 'F', 1};
  Bytes gen = {'I', 'M', 'G', 'F'};
  // The files are created while the table is initialised, before the loop asks about them. Near
  // misses stand beside the hits: narrow.dat differs from native.dat only in its width, 63 instead
  // of 64, and short.dat starts with the same word 1 but ends there. warp2.m3z shows that native
  // content wins over the extension.
  const struct {
    std::string name;
    int code;
  } cases[] = {
      {write("native.dat", nativeHeader(64, 128, 30, 2)), VOLFMT_QVX},
      {write("warp2.m3z", nativeHeader(256, 256, 256, 1)), VOLFMT_QVX},
      {write("curv.dat", curv), VOLFMT_CURV},
      {write("nrrd.dat", nrrd), VOLFMT_NRRD},
      {write("minc.dat", mnc), VOLFMT_MINC},
      {write("gen.dat", gen), VOLFMT_GE_GENESIS},
      {write("single.dat", niftiMagic("n+1")), VOLFMT_NIFTI},
      {write("short.dat", Bytes{0, 0, 0, 1}), VOLFMT_UNKNOWN},
      {write("narrow.dat", nativeHeader(63, 128, 30, 2)), VOLFMT_UNKNOWN},
      {mkdir("slices"), VOLFMT_COR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mri_identify(c.name.c_str()), c.code);
  }
}

TEST_F(MriIdentify, AnySiblingSprMakesAFileVarianAheadOfTheNativeProbe) {
  // The data file carries a native header, so an answer of VOLFMT_SDT can only come from the .spr
  // file with the same stem.
  const std::string data = write("scan.dat", nativeHeader(64, 64, 10, 1));
  const std::string spr = write("scan.spr", Bytes{'x'});
  EXPECT_EQ(mri_identify(data.c_str()), VOLFMT_SDT);
  EXPECT_EQ(mri_identify(spr.c_str()), VOLFMT_SDT);
}

TEST_F(MriIdentify, ProbesOnMissingOrShortFilesSayNoAndLeaveNoSystemError) {
  const std::string missing = path("none.dat");
  const std::string tiny = write("tiny.dat", Bytes{1, 2});
  // The probes share one signature, which lets the braced list deduce a single function pointer
  // type; a probe with another signature would not compile here.
  for (auto probe :
       {is_qvx, is_siemens, is_genesis, is_ge_lx, is_mnc, is_nifti1, is_nii, is_nrrd, is_sdt}) {
    for (const std::string &name : {missing, tiny}) {
      SCOPED_TRACE(name);
      // A nonzero errno is planted first, so finding 0 afterwards proves that the probe cleared it
      // and did not merely leave it untouched.
      errno = EINVAL;
      EXPECT_EQ(probe(name.c_str()), 0);
      EXPECT_EQ(errno, 0);
    }
  }
  EXPECT_EQ(IDisCurv(tiny.c_str()), 0);
  EXPECT_EQ(is_analyze(path("none").c_str()), 0);
}

// Case rules differ between probes, so they can't be merged: is_mnc accepts "a.MNC", is_bshort
// refuses "a.BSHORT", and is_genesis takes ".MR" but not ".mr". The /none/ paths keep a probe that
// goes on to open the file from finding one. is_qvx also accepts text after its extension, while
// is_brik does not.
TEST_F(MriIdentify, NameProbes) {
  EXPECT_EQ(is_brik("a.brik"), 1);
  EXPECT_EQ(is_brik("a.BRIK.x"), 0);
  EXPECT_EQ(is_siemens("a.IMA"), 1);
  EXPECT_EQ(is_genesis("I.001"), 1);
  EXPECT_EQ(is_genesis("x.MR"), 1);
  EXPECT_EQ(is_genesis("/none/x.mr"), 0);
  EXPECT_EQ(is_mnc("a.MNC"), 1);
  EXPECT_EQ(is_mnc("a.mnc.GZ"), 1);
  EXPECT_EQ(is_mnc("/none/a.nii.gz"), 0);
  EXPECT_EQ(is_qvx("/none/a.qvx.extra"), 1);
  EXPECT_EQ(is_bshort("a.BSHORT"), 0);
  EXPECT_EQ(is_gdf("a.gdf"), 1);
  EXPECT_EQ(is_otl("a.otlx"), 0);
  EXPECT_EQ(is_ximg("a.ximg"), 0);
  EXPECT_EQ(is_analyze("a.IMG"), 1);
  EXPECT_EQ(is_nrrd("a.nrrd"), 1);
}

TEST_F(MriIdentify, AnalyzeHeaderWithoutExtensionMustBeBigEndianAndRegular) {
  Bytes hdr(348, 0);
  // Overwrites four bytes in place, highest first, where put32 would append and shift the later
  // offsets. For 348 the bytes at 0..3 become 00 00 01 5C.
  auto set32 = [&hdr](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      hdr[off + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  set32(0, 348);
  set32(32, 16384);
  hdr[38] = 'r';
  write("ana.hdr", hdr);
  EXPECT_EQ(is_analyze(path("ana").c_str()), 1);
  // Only byte 38 changes between the two writes, so the refusal can have no other cause.
  hdr[38] = 'x';
  write("ana.hdr", hdr);
  EXPECT_EQ(is_analyze(path("ana").c_str()), 0);
}

// Stem and extension are looked up independently, so either can be missing alone: "a/vol.w" has a
// stem but no extension, and "abqvz" the reverse. For slice files the stem also loses the number,
// so "sl_000.bfloat" gives "sl".
TEST_F(MriIdentify, StemsAndExtensionsOfVolumeNames) {
  const struct {
    const char *name;
    const char *stem; // null: none
    const char *ext;
  } cases[] = {
      {"a/vol.nii.gz", "a/vol", "nii.gz"},
      {"a/vol.w", "a/vol", nullptr},
      {"vol.qvz", "vol", "qvz"},
      {"vol.qvx", "vol", "qvx"},
      {"x.img", "x", "img"},
      {"a.nii", "a", "nii"},
      {"a.w", "a", nullptr},
      {"nii", nullptr, nullptr},
      {"sl_000.bfloat", "sl", "bfloat"},
      {"sl_000.bshort", "sl", "bshort"},
      {"vol.bhdr", "vol", "bhdr"},
      {"vol.mnc", nullptr, nullptr},
      {"abqvz", nullptr, "qvz"}, // no dot needed
      {"abcde", nullptr, nullptr},
      {"w", nullptr, nullptr},
      {"vol.QVZ", nullptr, nullptr}, // exact case
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char *stem = IDstemFromName(c.name);
    char *ext = IDextensionFromName(c.name);
    if (c.stem) {
      ASSERT_NE(stem, nullptr);
      EXPECT_STREQ(stem, c.stem);
    } else {
      EXPECT_EQ(stem, nullptr);
    }
    if (c.ext) {
      ASSERT_NE(ext, nullptr);
      EXPECT_STREQ(ext, c.ext);
    } else {
      EXPECT_EQ(ext, nullptr);
    }
    // Both results are heap strings owned by the caller; free accepts the null ones.
    std::free(stem);
    std::free(ext);
  }
}

TEST_F(MriIdentify, BhdrSliceNamesAndPrecision) {
  const std::string bhdr = path("run.bhdr");
  // With no slice on disk there is no first slice and the precision is -1, whereas a name that is
  // not a .bhdr gives 0. The header run.bhdr itself is never created; the slices beside it decide.
  EXPECT_EQ(bhdr_firstslicefname(bhdr.c_str()), nullptr);
  EXPECT_EQ(bhdr_precision(bhdr.c_str()), -1);
  EXPECT_EQ(bhdr_precision("run.nii"), 0);
  EXPECT_EQ(bhdr_stem("run.nii"), nullptr);
  write("run_000.bshort", Bytes{0});
  char *first = bhdr_firstslicefname(bhdr.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), path("run_000.bshort"));
  std::free(first);
  EXPECT_EQ(bhdr_precision(bhdr.c_str()), 4);
  // The .bshort slice is still there, so the answers change from it to .bfloat, and from 4 to 3,
  // because .bfloat is preferred when both exist.
  write("run_000.bfloat", Bytes{0});
  first = bhdr_firstslicefname(bhdr.c_str());
  EXPECT_EQ(std::string(first), path("run_000.bfloat"));
  std::free(first);
  EXPECT_EQ(bhdr_precision(bhdr.c_str()), 3);
  char *stem = bhdr_stem(bhdr.c_str());
  EXPECT_EQ(std::string(stem), path("run"));
  std::free(stem);
}

TEST_F(MriIdentify, OverlongNamesAreUnknown) {
  // The full name has 1028 characters. Its .qvz ending would identify a shorter name without
  // opening anything, so the length alone causes the refusal.
  const std::string name(1024, 'a');
  EXPECT_EQ(mri_identify((name + ".qvz").c_str()), VOLFMT_UNKNOWN);
}

} // namespace

// A pipe is never opened to guess its format (an open for reading would wait
// for a writer for ever): only its name identifies it. Asked in a child, so
// that a wait would end the test instead of hanging it.
TEST_F(MriIdentify, PipesAreNamedNotOpened) {
  const struct {
    const char *name;
    int code;
  } cases[] = {{"fifo", VOLFMT_UNKNOWN},      {"fifo.m3z", VOLFMT_WARP},
               {"fifo.dcm", VOLFMT_UNKNOWN},  {"fifo.nii", VOLFMT_NIFTI},
               {"fifo.nii.gz", VOLFMT_NIFTI}, {"fifo.qvz", VOLFMT_QVX},
               {"fifo.mnc", VOLFMT_MINC}};
  for (const auto &c : cases) {
    const std::string p = path(c.name);
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // Recorded in the parent before the child starts, so TearDown removes the pipes even if the
    // child has to be stopped.
    files_.push_back(p);
  }
  const kqtest::ChildResult r = kqtest::runChild([&] {
    for (const auto &c : cases)
      std::printf("%s %d\n", c.name, mri_identify(path(c.name).c_str()));
  });
  ASSERT_TRUE(r.exited && !r.stillRunning) << r.out << r.err;
  std::string expected;
  for (const auto &c : cases)
    expected += std::string(c.name) + " " + std::to_string(c.code) + "\n";
  // The whole output is compared in table order, so a stray message printed by a probe also fails
  // the test.
  EXPECT_EQ(r.out, expected);
}

// Suffixes are taken only in the last part of the name, a keyword only
// when it is one and frames only when they are a number or range: any other
// '@' or '#' belongs to the name. Names with true suffixes keep the meaning
// they have always had.
TEST_F(MriIdentify, SuffixesAreTakenOnlyWhereTheyAreSuffixes) {
  // The written column keeps the frames but drops the keyword: "vol.qvz@nii#2:3" becomes
  // "vol.qvz#2:3". One suffix of each kind is taken from the end, so "a#1#2" leaves the file
  // "a#1". In "a@nii#x" the "#x" is no frame range and stays, which leaves "@nii" inside the name.
  const struct {
    const char *name, *file, *written, *keyword, *frames;
  } cases[] = {
      // name                    file               written           keyword frames
      {"a/vol.qvz", "a/vol.qvz", "a/vol.qvz", nullptr, nullptr},
      {"vol.qvz@nii", "vol.qvz", "vol.qvz", "nii", nullptr},
      {"vol.qvz#2:3", "vol.qvz", "vol.qvz#2:3", nullptr, "2:3"},
      {"vol.qvz@nii#2:3", "vol.qvz", "vol.qvz#2:3", "nii", "2:3"},
      {"vol.qvz#1@NII", "vol.qvz", "vol.qvz#1", "NII", "1"},
      {"vol.qvz#", "vol.qvz", "vol.qvz#", nullptr, ""},
      {"vol.qvz# -1", "vol.qvz", "vol.qvz# -1", nullptr, " -1"},
      {"/dev/stdout@qvz", "/dev/stdout", "/dev/stdout", "qvz", nullptr},
      {"user@site/head.qvz", "user@site/head.qvz", "user@site/head.qvz", nullptr, nullptr},
      {"d#1/head.qvz", "d#1/head.qvz", "d#1/head.qvz", nullptr, nullptr},
      {"a@nii/b#2/c.qvz@nii#0", "a@nii/b#2/c.qvz", "a@nii/b#2/c.qvz#0", "nii", "0"},
      {"sub@01.nii", "sub@01.nii", "sub@01.nii", nullptr, nullptr},
      {"run#2.qvz", "run#2.qvz", "run#2.qvz", nullptr, nullptr},
      {"sub@01.nii#3", "sub@01.nii", "sub@01.nii#3", nullptr, "3"},
      {"run#2.qvz@nii", "run#2.qvz", "run#2.qvz", "nii", nullptr},
      {"a#x@nii", "a#x", "a#x", "nii", nullptr},
      {"a@nii#x", "a@nii#x", "a@nii#x", nullptr, nullptr},  // '@' stands inside a name
      {"a#1:2:3", "a#1:2:3", "a#1:2:3", nullptr, nullptr},
      {"a@bogus", "a@bogus", "a@bogus", nullptr, nullptr},
      {"a#1#2", "a#1", "a#1#2", nullptr, "2"},
      {"x@gz", "x", "x", "gz", nullptr},  // a keyword, refused later by the dispatch
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const VOLUME_NAME v = IDsplitVolumeName(c.name);
    EXPECT_EQ(v.file, c.file);
    EXPECT_EQ(v.written, c.written);
    EXPECT_EQ(v.forced, c.keyword != nullptr);
    EXPECT_EQ(v.keyword, c.keyword ? c.keyword : "");
    // A null column means no suffix, an empty string means a suffix with nothing in it. "vol.qvz#"
    // is framed with empty frames, so callers must test the flag and not the text.
    EXPECT_EQ(v.framed, c.frames != nullptr);
    EXPECT_EQ(v.frames, c.frames ? c.frames : "");
  }
  // Without frame suffixes a '#' is always part of the name.
  MRIIO_Strip_Pound = 0;
  // The switch is a global shared with the other tests, so it is set back right after this call.
  // The keyword is still removed; only the "#2" stays.
  const VOLUME_NAME kept = IDsplitVolumeName("vol.qvz#2@nii");
  MRIIO_Strip_Pound = 1;
  EXPECT_EQ(kept.file, "vol.qvz#2");
  EXPECT_FALSE(kept.framed);
  EXPECT_TRUE(IDsplitVolumeName(nullptr).file.empty());
}

// A file whose name holds '@' or '#' is identified by its own name.
TEST_F(MriIdentify, NamesHoldingMarksAreIdentifiedByTheirOwnExtension) {
  mkdir("user@site");
  mkdir("d#1");
  const struct {
    std::string name;
    int code;
  } cases[] = {
      {path("user@site/head.qvz"), VOLFMT_QVX}, {path("d#1/head.nii"), VOLFMT_NIFTI},
      {path("sub@01.nii"), VOLFMT_NIFTI},       {path("run#2.qvz"), VOLFMT_QVX},
      {path("run#2.qvz@nii"), VOLFMT_QVX},      {path("user@site"), VOLFMT_COR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mri_identify(c.name.c_str()), c.code);
  }
  // What IDformatOfFile is given is the file: "x#2" is not frame 2 of x.
  EXPECT_EQ(IDformatOfFile(path("x.nii#2").c_str()), VOLFMT_UNKNOWN);
  // Here the name is split first, leaving x.nii, so the same string that was unknown as a file
  // name is now NIfTI.
  EXPECT_EQ(mri_identify(path("x.nii#2").c_str()), VOLFMT_NIFTI);
}

// The names surface outputs may not bear come from the format table.
TEST_F(MriIdentify, VolumeOnlyNames) {
  for (const char *n : {"a.nii", "a.NII.GZ", "b.qvx.gz", "c.mnc.gz", "d.img", "e.hdr", "f.nrrd", "g+orig.BRIK",
                        "g+orig.HEAD", "w.m3z", "w.m3d", "atlas.gca", "atlas.gcz", "e_000.bfloat", "x.bhdr",
                        "x.gdf", "x.tif", "x.spr", "d/x.mgh.qvz"})
    EXPECT_EQ(IDisVolumeOnlyName(n), 1) << n;
  // The near misses: a bare extension with no stem, an extension on the directory only, one
  // without its dot, one with an extra character, and ".gz" over a surface name.
  for (const char *n : {"lh.white", "lh.sphere.reg", "x.gii", "x.vtk", "x.label", "lh.curv", "x.asc", "x.stl",
                        "lh.white.gz", ".nii", "d/.nii", "d.nii/lh.white", "lhnii", "lh.img2", ""})
    EXPECT_EQ(IDisVolumeOnlyName(n), 0) << n;
  EXPECT_EQ(IDisVolumeOnlyName(nullptr), 0);
}
