// Readers of the formats whose libraries keep process-wide state, run from
// several threads at once: MINC 1 and MINC 2 volumes (libminc2, netCDF,
// HDF5), a MINC transform (volume_io), NRRD (Teem), a GIFTI surface whose
// subject's talairach.xfm names MINC volumes (gifticlib, then MINC headers
// from inside the surface read), TIFF images (libtiff's handlers). Damaged
// NRRD and TIFF files are among them: Teem keeps its error texts in one
// process-wide table, and libtiff reports through process-wide handlers,
// which only files with errors reach. Without the libraries' locks this
// crashes or corrupts within a few rounds.
#include <gtest/gtest.h>

#include <volume_io.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gifti.h"
#include "image.h"
#include "imageio.h"
#include "libload.h"
#include "mri.h"
#include "mriio.h"
#include "mrisurf_base.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"
#include "test_files.h"
#include "transform.h"

namespace {

using kqtest::TempDir;

const int kW = 23, kH = 17, kD = 11;

float expected(int c, int r, int s) { return static_cast<float>(c + 2 * r + 5 * s); }

MRI *makeVolume() {
  MRI *m = MRIallocSequence(kW, kH, kD, MRI_INT16, 1);
  for (int s = 0; s < kD; s++)
    for (int r = 0; r < kH; r++)
      for (int c = 0; c < kW; c++)
        MRIsetVoxVal(m, c, r, s, 0, expected(c, r, s));
  m->xsize = 1.5f;
  m->ysize = 2.0f;
  m->zsize = 3.0f;
  m->ras_good_flag = 1;
  return m;
}

const char *kXfmRows = "Transform_Type = Linear;\n"
                       "Linear_Transform =\n"
                       " 1.1 0.05 -0.02 -3.5\n"
                       " -0.04 0.95 0.1 12.25\n"
                       " 0.01 -0.08 1.02 -7.75;\n";

// One round of one reader; empty when it read what was written.
using Reader = std::string (*)(const std::string &dir, int thread);

std::string volumeOk(const std::string &path) {
  MRI *m = MRIread(path.c_str());
  if (!m)
    return path + ": not read";
  std::string why;
  if (m->width != kW || m->height != kH || m->depth != kD)
    why = path + ": wrong size";
  for (int s = 0; why.empty() && s < kD; s++)
    for (int r = 0; why.empty() && r < kH; r++)
      for (int c = 0; why.empty() && c < kW; c++)
        if (MRIgetVoxVal(m, c, r, s, 0) != expected(c, r, s))
          why = path + ": wrong voxel value";
  MRIfree(&m);
  return why;
}

std::string minc1(const std::string &dir, int) { return volumeOk(dir + "/v1.mnc"); }
std::string minc2(const std::string &dir, int) { return volumeOk(dir + "/v2.mnc"); }
std::string nrrd(const std::string &dir, int) { return volumeOk(dir + "/v.nrrd"); }

std::string transform(const std::string &dir, int) {
  const std::string path = dir + "/subj/mri/transforms/talairach.xfm";
  VIO_General_transform xf;
  std::memset(&xf, 0, sizeof xf);
  if (mincReadLinearTransformFile(path.c_str(), &xf) != 0)
    return "transform not read";
  KQlibHold hold(KQLIB_MINC);
  const VIO_Transform *lin = get_linear_transform_ptr(&xf);
  const bool ok = lin && Transform_elem(*lin, 1, 3) == 12.25 && Transform_elem(*lin, 0, 0) == 1.1;
  delete_general_transform(&xf);
  return ok ? "" : "transform has wrong values";
}

std::string surface(const std::string &dir, int) {
  MRIS *s = mrisReadGIFTIfile((dir + "/subj/surf/lh.test.gii").c_str(), nullptr);
  if (!s)
    return "surface not read";
  // The transform's source volume is v1.mnc, read from inside the surface read.
  const bool ok = s->nvertices == 162 && s->talairach_lta && s->talairach_lta->xforms[0].src.valid &&
                  s->talairach_lta->xforms[0].src.width == kW;
  mrisDiscardSurface(s);
  return ok ? "" : "surface or its transform wrong";
}

std::string tiff(const std::string &dir, int thread) {
  const std::string path = dir + "/t" + std::to_string(thread) + ".tif";
  IMAGE *I = ImageAlloc(9, 7, PFBYTE, 1);
  for (int i = 0; i < 9 * 7; i++)
    I->pixels[i] = static_cast<unsigned char>(i * 3 + thread);
  std::string why = ImageWrite(I, path.c_str()) == 0 ? "" : "TIFF not written";
  IMAGE *back = why.empty() ? ImageRead(path.c_str()) : nullptr;
  if (why.empty() && (!back || back->nrows != 9 || back->ncols != 7 ||
                      std::memcmp(back->pixels, I->pixels, 9 * 7) != 0))
    why = "TIFF read back wrong";
  ImageFree(&I);
  if (back)
    ImageFree(&back);
  return why;
}

// Damaged files: refused every time (after the library's error text);
// threads of odd and even number read different damage.
template <class T>
std::string refused(const std::string &path, T *(*read)(const char *), int (*release)(T **)) {
  T *object = read(path.c_str());
  if (!object)
    return "";
  release(&object);
  return path + ": read although damaged";
}
std::string badNrrd(const std::string &dir, int thread) {
  return refused(dir + (thread % 2 ? "/bad_header.nrrd" : "/bad_data.nrrd"), MRIread, MRIfree);
}
std::string badTiff(const std::string &dir, int thread) {
  return refused(dir + (thread % 2 ? "/bad_tag.tif" : "/bad_strip.tif"), ImageRead, ImageFree);
}

class LibraryLocks : public testing::Test {
protected:
  void SetUp() override {
    const std::string d = dir_.dir();
    std::filesystem::create_directories(d + "/subj/surf");
    std::filesystem::create_directories(d + "/subj/mri/transforms");
    MRI *m = makeVolume();
    unsetenv("MINC_FORCE_V2");
    ASSERT_EQ(MRIwrite(m, (d + "/v1.mnc").c_str()), 0);
    MRIfree(&m);

    std::string data; // x fastest, host byte order
    for (int s = 0; s < kD; s++)
      for (int r = 0; r < kH; r++)
        for (int c = 0; c < kW; c++) {
          const short v = static_cast<short>(expected(c, r, s));
          data.append(reinterpret_cast<const char *>(&v), sizeof v);
        }
    const kqtest::ChildResult made = kqtest::runProgram(
        "/usr/bin/rawtominc",
        {"-2", "-clobber", "-short", "-signed", "-range", "0", "104", "-input",
         dir_.write("v.raw", data), d + "/v2.mnc", std::to_string(kD), std::to_string(kH),
         std::to_string(kW)},
        {{"MINC_FORCE_V2", nullptr}});
    ASSERT_TRUE(made.exited && made.status == 0) << made.err;
    ASSERT_EQ(kqtest::readBytes(d + "/v2.mnc").at(1), 'H'); // HDF5's signature
    dir_.write("v.nrrd", "NRRD0004\ntype: short\ndimension: 3\nspace: right-anterior-superior\n"
                         "sizes: 23 17 11\nspace directions: (1,0,0) (0,1,0) (0,0,1)\n"
                         "space origin: (0,0,0)\nencoding: raw\nendian: little\n\n" +
                             data);

    writeDamagedFiles(data);

    dir_.write("subj/mri/transforms/talairach.xfm",
               "MNI Transform File\n%Generated by test src " + d + "/v1.mnc dst " + d +
                   "/v2.mnc\n\n" + kXfmRows);
    MRIS *s = meshes::surface(meshes::icosphere(2, 50));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(MRISwriteGIFTI(s, 1008, (d + "/subj/surf/lh.test.gii").c_str(), nullptr), 0);
    mrisDiscardSurface(s); // with the transform the writer read beside the file
  }
  // NRRD files whose ASCII data hold a word among the numbers, and whose
  // header names no type Teem knows; TIFF files whose image data end early,
  // one of them with a tag libtiff does not know (a warning on the way).
  void writeDamagedFiles(const std::string &shorts) {
    const std::string head = "NRRD0004\ndimension: 3\nsizes: 23 17 11\n"
                             "spacings: 1 1 1\nendian: little\n";
    std::string text;
    for (int i = 0; i < kW * kH * kD; i++)
      text += i == kW * kH ? "seven " : std::to_string(i % 100) + " ";
    dir_.write("bad_data.nrrd", head + "type: short\nencoding: ascii\n\n" + text + "\n");
    dir_.write("bad_header.nrrd", head + "type: quaternion\nencoding: raw\n\n" + shorts);
    dir_.write("bad_strip.tif", cutTiff(false));
    dir_.write("bad_tag.tif", cutTiff(true));
  }

  // A little-endian 23x17 grey TIFF of one uncompressed strip, the strip
  // cut to half its length.
  static std::string cutTiff(bool unknownTag) {
    struct Entry {
      uint16_t tag, type;
      uint32_t count, value;
    };
    std::vector<Entry> entries = {{256, 3, 1, kW}, {257, 3, 1, kH}, {258, 3, 1, 8},
                                  {259, 3, 1, 1},  {262, 3, 1, 1},  {273, 4, 1, 0},
                                  {277, 3, 1, 1},  {278, 3, 1, kH}, {279, 4, 1, kW * kH}};
    if (unknownTag)
      entries.push_back({65000, 3, 1, 7});
    const uint32_t dataAt = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    entries[5].value = dataAt;
    std::string out("II*\0", 4);
    const auto put = [&out](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; i++)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(8, 4);
    put(static_cast<uint32_t>(entries.size()), 2);
    for (const Entry &e : entries) {
      put(e.tag, 2);
      put(e.type, 2);
      put(e.count, 4);
      put(e.value, 4);
    }
    put(0, 4);
    out.append(kW * kH / 2, '\x40');
    return out;
  }
  TempDir dir_{"kortiq_locks"};
};

// Runs pick(thread, round)'s reader for the rounds on each of four threads,
// started together; each thread stops at its first failure, reported here.
template <class Pick> void runOnFourThreads(const std::string &dir, int rounds, Pick pick) {
  const int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      ready++;
      while (ready < kThreads) {
      }
      for (int i = 0; i < rounds && failures[t].empty(); i++)
        failures[t] = pick(t, i)(dir, t);
    });
  for (std::thread &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Each thread runs every reader in turn, starting at a different one, so
// every pair of libraries (and each library with itself) meets.
TEST_F(LibraryLocks, ReadersOfEveryFormatRunTogether) {
  const Reader readers[] = {minc1, minc2, transform, nrrd, surface, tiff, badNrrd, badTiff};
  const int nReaders = sizeof readers / sizeof readers[0];
  for (int k = 0; k < nReaders; k++) {
    SCOPED_TRACE(k);
    for (int t = 0; t < 2; t++) // one thread: the fixtures are as meant
      ASSERT_EQ(readers[k](dir_.dir(), t), "");
  }
  runOnFourThreads(dir_.dir(), 12 * nReaders,
                   [&](int t, int i) { return readers[(i + t) % nReaders]; });
}

// Each library with itself only: the same reader on every thread.
TEST_F(LibraryLocks, OneReaderOnEveryThread) {
  const struct {
    const char *name;
    Reader read;
  } cases[] = {
      {"MINC 1", minc1},  {"MINC 2", minc2}, {"transform", transform},  {"NRRD", nrrd},
      {"GIFTI", surface}, {"TIFF", tiff},    {"damaged NRRD", badNrrd}, {"damaged TIFF", badTiff}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    runOnFourThreads(dir_.dir(), 10, [&](int, int) { return c.read; });
  }
}

} // namespace
