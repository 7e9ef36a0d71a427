#include "gzblock.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bfileio.h"
#include "child_process.h"
#include "mri.h"
#include "mriio.h"
#include "niftiio.h"
#include "test_files.h"

namespace {

using kqtest::Bytes;
using kqtest::TempDir;

const char *kPython = "/usr/bin/python3";
const char *kNiftiTool = "/usr/bin/nifti_tool";

// Bytes that compress about as image data do: runs, a ramp and noise.
Bytes sample(size_t n, unsigned seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<unsigned char>((i / 512) % 7 == 0 ? 0 : (i / 97 + ((seed >> 16) & 15)));
  }
  return b;
}

// Both readers below read in pieces of this size, so that they stop at the
// same place when the data are damaged.
const size_t kPiece = 70000;

// What zlib's gzread makes of the file.
Bytes zlibRead(const std::string &path) {
  Bytes out;
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return out;
  unsigned char buf[kPiece];
  int got;
  while ((got = gzread(gz, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + got);
  gzclose(gz);
  return out;
}

// Everything a znz stream delivers.
Bytes znzReadAll(znzFile fp) {
  Bytes out;
  unsigned char buf[kPiece];
  size_t got;
  // zlib's stream reports an error as a negative count.
  while ((got = znzread(buf, 1, sizeof buf, fp)) > 0 && got <= sizeof buf) out.insert(out.end(), buf, buf + got);
  return out;
}

Bytes writeWith(const std::string &path, const Bytes &data, int threads, size_t piece) {
  omp_set_num_threads(threads);
  znzFile fp = GZBopenWrite(path.c_str(), GZB_DEFAULT_LEVEL);
  EXPECT_NE(fp, nullptr);
  for (size_t off = 0; fp && off < data.size(); off += piece) {
    const size_t n = std::min(piece, data.size() - off);
    EXPECT_EQ(znzwrite(data.data() + off, 1, n, fp), n);
  }
  EXPECT_EQ(fp ? Xznzclose(&fp) : -1, 0);
  omp_set_num_threads(1);
  return kqtest::readBytes(path);
}

// Input sizes around the member size, written in pieces of several sizes on
// several thread counts: the file is the same bytes every time, zlib and
// the whole-file reader give back the input.
TEST(gzblock, WrittenBytesDependOnTheDataAloneAndReadBack) {
  TempDir dir;
  const size_t sizes[] = {0, 1, GZB_BLOCK - 1, GZB_BLOCK, GZB_BLOCK + 1, 5 * GZB_BLOCK + 4321};
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    const Bytes data = sample(n);
    const std::string path = dir.file("a.gz");
    const Bytes first = writeWith(path, data, 1, 1 << 20);
    for (int threads : {3, 8})
      for (size_t piece : {size_t(1000), size_t(3) << 20}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece));
        EXPECT_EQ(writeWith(path, data, threads, piece), first);
      }
    EXPECT_EQ(zlibRead(path), data);
    GzBuffer whole;
    ASSERT_TRUE(GZBinflateFile(path.c_str(), 0, &whole));
    EXPECT_EQ(Bytes(whole.data(), whole.data() + whole.size()), data);
    znzFile fp = GZBopenRead(path.c_str(), static_cast<int64_t>(n / 3));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(znzReadAll(fp), data);
    Xznzclose(&fp);
    // Members of GZB_BLOCK input bytes: one per started block, one at least.
    const size_t members = std::max<size_t>(1, (n + GZB_BLOCK - 1) / GZB_BLOCK);
    size_t found = 0;
    for (size_t i = 0; i + 10 <= first.size(); i++)
      if (first[i] == 0x1F && first[i + 1] == 0x8B && first[i + 2] == 8 && first[i + 9] == 0xFF) found++;
    EXPECT_GE(found, members);
  }
}

// The tools users check files with read the members as one stream.
TEST(gzblock, OutsideToolsReadTheMembers) {
  TempDir dir;
  const Bytes data = sample(3 * GZB_BLOCK + 77);
  const std::string gz = dir.file("m.gz");
  writeWith(gz, data, 8, 1 << 16);
  const std::string raw = dir.file("m.raw");
  FILE *fp = std::fopen(raw.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  std::fwrite(data.data(), 1, data.size(), fp);
  std::fclose(fp);
  EXPECT_EQ(kqtest::runProgram("/bin/gzip", {"-t", gz}).status, 0);
  const kqtest::ChildResult r = kqtest::runProgram(
      kPython, {"-c", "import gzip, sys; sys.exit(gzip.open(sys.argv[1]).read() != open(sys.argv[2], 'rb').read())",
                gz, raw});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Files the whole-file reader does not take are read as zlib reads them:
// foreign single members, trailing bytes, cut files, plain bytes, pipes.
TEST(gzblock, FilesOutsideTheWholeReadGoThroughZlib) {
  TempDir dir;
  const Bytes data = sample(2 * GZB_BLOCK + 5);
  const std::string single = dir.file("zlib.gz");
  {
    gzFile gz = gzopen(single.c_str(), "wb6");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, data.data(), static_cast<unsigned>(data.size()));
    gzclose(gz);
  }
  const Bytes singleBytes = kqtest::readBytes(single);
  auto variant = [&](const char *name, Bytes bytes) {
    const std::string p = dir.file(name);
    FILE *fp = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
    return p;
  };
  Bytes trailing = singleBytes;
  trailing.insert(trailing.end(), {'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0});
  Bytes cut(singleBytes.begin(), singleBytes.begin() + singleBytes.size() / 2);
  Bytes lying = singleBytes;  // a size field claiming almost 4 GiB
  lying[lying.size() - 1] = 0xFF;
  const struct {
    const char *name;
    std::string path;
    bool whole;  // read whole by libdeflate
  } cases[] = {{"zlib's member", single, true},
               {"trailing bytes", variant("trail.gz", trailing), false},
               {"cut in half", variant("cut.gz", cut), false},
               {"lying size field", variant("lying.gz", lying), false},
               {"plain bytes", variant("plain.gz", data), false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GzBuffer whole;
    EXPECT_EQ(GZBinflateFile(c.path.c_str(), 0, &whole), c.whole);
    znzFile fp = GZBopenRead(c.path.c_str(), 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(znzReadAll(fp), zlibRead(c.path));
    Xznzclose(&fp);
  }
  EXPECT_EQ(GZBopenRead(dir.file("missing.gz").c_str(), 0), nullptr);
  // A pipe cannot be read whole.
  const std::string fifo = dir.file("pipe.gz");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::fflush(nullptr);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    FILE *fp = std::fopen(fifo.c_str(), "wb");
    if (fp) std::fwrite(singleBytes.data(), 1, singleBytes.size(), fp);
    if (fp) std::fclose(fp);
    _exit(0);
  }
  znzFile fp = GZBopenRead(fifo.c_str(), 0);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(znzReadAll(fp), data);
  Xznzclose(&fp);
  int status = 0;
  waitpid(writer, &status, 0);
}

// Stream positions (the tagged chunks ask for them) and failed writes.
TEST(gzblock, WriteStreamTellsItsPlaceAndReportsAFullDisk) {
  TempDir dir;
  const std::string path = dir.file("t.gz");
  znzFile fp = GZBopenWrite(path.c_str(), GZB_DEFAULT_LEVEL);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(znzwrite("abcdef", 1, 6, fp), 6u);
  EXPECT_EQ(znztell(fp), 6);
  EXPECT_EQ(Xznzclose(&fp), 0);
  EXPECT_EQ(zlibRead(path), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  if (access("/dev/full", W_OK) == 0) {
    const Bytes data = sample(3 * GZB_BLOCK);
    znzFile full = GZBopenWrite("/dev/full", GZB_DEFAULT_LEVEL);
    ASSERT_NE(full, nullptr);
    znzwrite(data.data(), 1, data.size(), full);
    EXPECT_NE(Xznzclose(&full), 0);
  }
  EXPECT_EQ(GZBopenWrite(dir.file("no/such/dir.gz").c_str(), 6), nullptr);
}

// libdeflate comes from its static archive where the build found one:
// Debian's shared build of the same version compresses the same bytes half
// again as slowly. (The shared library may be mapped all the same, for
// libtiff.)
TEST(gzblock, LibdeflateIsLinkedInFromItsArchive) {
#ifndef KQ_DEFLATE_LINKED_IN
  GTEST_SKIP() << "no libdeflate.a: the shared library is linked";
#else
  for (void *f : {reinterpret_cast<void *>(&libdeflate_gzip_compress),
                  reinterpret_cast<void *>(&libdeflate_gzip_decompress_ex)}) {
    Dl_info info{};
    ASSERT_NE(dladdr(f, &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_EQ(std::string(info.dli_fname).find("libdeflate"), std::string::npos) << info.dli_fname;
  }
#endif
}

// One gzip member of data made by libdeflate at level 6 (the header our
// writer gives its members).
Bytes member(const Bytes &data) {
  libdeflate_compressor *c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_gzip_compress_bound(c, data.size()));
  out.resize(libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Members are inflated side by side where the file is a series of members
// that start with our header: the same bytes as member after member, on any
// thread count, for members of any size; where the header's bytes also
// occur inside a member (noise is stored, not compressed) or a member is
// damaged, the file is read as before.
TEST(gzblock, MembersInflateSideBySideOrOneAfterTheOther) {
  TempDir dir;
  const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  Bytes noise(200000);
  unsigned seed = 3;
  for (auto &b : noise) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 23);
  }
  Bytes hidden = noise;  // the header's bytes inside a member's data
  std::memcpy(hidden.data() + 100000, header, sizeof header);
  const std::vector<Bytes> sizes = {sample(100000, 1), sample(GZB_BLOCK, 2), sample(3, 3), sample(GZB_BLOCK + 9, 4)};
  // Members of a few bytes each: more look-alike starts than members of
  // ours could have, so the file is read member after member.
  std::vector<Bytes> tiny(2000, Bytes{'a'});
  const struct {
    const char *name;
    std::vector<Bytes> parts;
    bool damaged;
    size_t falseStarts;  // places inside members that look like a start
  } cases[] = {{"members of several sizes", sizes, false, 0},
               {"the header inside a member", {sample(5000, 5), hidden, sample(70000, 6)}, false, 1},
               {"a damaged member", sizes, true, 0},
               {"thousands of tiny members", tiny, false, 0},
               {"one member", {sample(300000, 7)}, false, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file, data;
    for (const Bytes &part : c.parts) {
      const Bytes m = member(part);
      file.insert(file.end(), m.begin(), m.end());
      data.insert(data.end(), part.begin(), part.end());
    }
    if (c.damaged) file[file.size() / 2] ^= 0x55;
    const std::string path = dir.file("m.gz");
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), fp), file.size());
    ASSERT_EQ(std::fclose(fp), 0);
    size_t starts = 0;
    for (size_t i = 0; i + 10 <= file.size(); i++) starts += std::memcmp(file.data() + i, header, 10) == 0;
    EXPECT_EQ(starts, c.parts.size() + c.falseStarts);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      omp_set_num_threads(threads);
      GzBuffer whole;
      const bool read = GZBinflateFile(path.c_str(), 0, &whole);
      EXPECT_EQ(read, !c.damaged);
      if (read) {
        EXPECT_EQ(Bytes(whole.data(), whole.data() + whole.size()), data);
      }
      znzFile z = GZBopenRead(path.c_str(), 0);
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(znzReadAll(z), zlibRead(path));
      Xznzclose(&z);
      // Pieces inflated into memory of the caller's: exactly their bytes,
      // nothing written past them; a piece past the end is refused, and
      // members after a piece are not needed (a damaged one there does not
      // matter), whatever the thread count.
      const size_t size = data.size();
      const struct {
        size_t skip, len;
        bool ok;
      } pieces[] = {{0, size, !c.damaged},
                    {1, size - 1, !c.damaged},
                    {size / 3, size / 3, !c.damaged},
                    {size - 1, 1, !c.damaged},
                    {0, 1, true},
                    {size - 3, 4, false},
                    {size, 1, false}};
      for (const auto &p : pieces) {
        SCOPED_TRACE("bytes " + std::to_string(p.skip) + " + " + std::to_string(p.len));
        Bytes got(p.len + 1, 0xAB);
        EXPECT_EQ(GZBinflateRange(path.c_str(), static_cast<int64_t>(p.skip), got.data(), p.len), p.ok);
        EXPECT_EQ(got.back(), 0xAB);
        if (p.ok) {
          EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, data.begin() + static_cast<ptrdiff_t>(p.skip)));
        }
      }
    }
    omp_set_num_threads(1);
  }
}

// A volume of several members written at 8 threads: the same file as on one
// thread, read back by us bit for bit, and by nibabel and nifti_tool.
TEST(gzblock, VolumesOfManyMembersReadBackHereAndOutside) {
  TempDir dir;
  MriPtr src(MRIallocSequence(131, 97, 61, MRI_FLOAT, 1));  // 3.1 MB
  for (int s = 0; s < 61; s++)
    for (int r = 0; r < 97; r++)
      for (int c = 0; c < 131; c++) MRIsetVoxVal(src.get(), c, r, s, 0, static_cast<float>((c * r + s * 7) % 1000) / 8);
  for (const char *name : {"v.nii.gz", "v.qvz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    omp_set_num_threads(8);
    ASSERT_EQ(MRIwrite(src.get(), path.c_str()), 0);
    const Bytes eight = kqtest::readBytes(path);
    omp_set_num_threads(1);
    ASSERT_EQ(MRIwrite(src.get(), path.c_str()), 0);
    EXPECT_EQ(kqtest::readBytes(path), eight);
    MriPtr back(MRIread(path.c_str()));
    ASSERT_NE(back, nullptr);
    for (int s = 0; s < 61; s++)
      for (int r = 0; r < 97; r++)
        ASSERT_EQ(0, std::memcmp(back->rows[s][r], src->rows[s][r], 131 * 4)) << s << " " << r;
  }
  const std::string nii = dir.file("v.nii.gz");
  if (access(kPython, X_OK) == 0 &&
      kqtest::runProgram(kPython, {"-c", "import nibabel"}).status == 0) {
    const kqtest::ChildResult r = kqtest::runProgram(
        kPython, {"-c",
                  "import sys, nibabel as nib, numpy as np\n"
                  "d = np.asanyarray(nib.load(sys.argv[1]).dataobj)\n"
                  "c, r, s = np.meshgrid(np.arange(131), np.arange(97), np.arange(61), indexing='ij')\n"
                  "want = (((c * r + s * 7) % 1000) / 8).astype('f4')\n"
                  "sys.exit(0 if d.shape == want.shape and np.array_equal(d, want) else 1)\n",
                  nii});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  if (access(kNiftiTool, X_OK) == 0) {
    const std::string copy = dir.file("copy.nii");
    const kqtest::ChildResult r = kqtest::runProgram(kNiftiTool, {"-copy_im", "-prefix", copy, "-infiles", nii});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    MriPtr back(MRIread(copy.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(0, std::memcmp(back->rows[60][96], src->rows[60][96], 131 * 4));
  }
}

}  // namespace
