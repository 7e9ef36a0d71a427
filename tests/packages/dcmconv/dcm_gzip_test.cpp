// Gzip output: member framing of the built-in compressor, read back by zlib
// and gzip; pigz run on a file and fed through a pipe, with stand-in programs
// that record their arguments or fail; failed writes leave no file.
#include "output_test_util.h"

#include "dcm_gzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace outtest;
using seriestest::exists;
using seriestest::readFile;
using seriestest::TempDir;

namespace {

// Each byte passes through unsigned char because plain char may be signed, and a byte of 0x80 or
// more would then fill the upper bits with ones. Widening to 32 bits before the shift keeps the
// top byte out of the sign bit of int. The caller must make sure that four bytes exist from at
// onwards.
uint32_t le32(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Raw inflate of the deflate data between the 10 header and 8 trailer bytes.
std::string rawInflate(const std::string &member) {
  z_stream zs;
  // Zeroed allocator fields make zlib use its own default allocation.
  memset(&zs, 0, sizeof zs);
  // Negative window bits select raw deflate, so zlib neither expects a wrapper nor checks a
  // trailer; the test compares the CRC and size itself.
  inflateInit2(&zs, -15);
  std::string out;
  std::vector<char> buf(1 << 16);
  zs.next_in = (Bytef *)member.data() + 10;
  // 18 is the 10 header plus 8 trailer bytes. A shorter member would wrap around to a huge count,
  // which is why the caller asserts the size first.
  zs.avail_in = static_cast<uInt>(member.size() - 18);
  int rc;
  do {
    zs.next_out = (Bytef *)buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    // Z_OK means more output may follow, so the buffer is drained and reused. Truncated data ends
    // the loop with an error code instead of spinning.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // The failure text takes the place of the data, so the caller's comparison fails and shows the
  // reason.
  return rc == Z_STREAM_END ? out : std::string("inflate failed");
}

nifti_1_header smallHeader() {
  const double size[3] = {2, 2, 3}, origin[3] = {-5, -4, 10};
  return imageHeader(5, 4, 3, 1, DT_INT16, obliqueAffine(0, 0, size, origin));
}

// A stand-in pigz that appends its arguments to a log, then runs the real one.
std::string recordingPigz(const TempDir &dir) {
  // "$*" joins the arguments into one log line per run. Because of exec the real program replaces
  // the shell, and its exit status is what the writer sees.
  return writeProgram(dir.path, "pigz", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir.path +
                                            "/args.log\nexec /usr/bin/pigz \"$@\"\n");
}

// Exits without reading its input, so in pipe mode the writer may find the reading end already
// closed.
std::string failingPigz(const TempDir &dir) {
  return writeProgram(dir.path, "pigz", "#!/bin/sh\nexit 1\n");
}

// A stand-in pigz that ends the writer with SIGTERM while it waits for it.
std::string terminatingPigz(const TempDir &dir) {
  // $PPID is the process that started the script. The test runs the writer through runCapture, so
  // the signal ends that child and not the test program.
  return writeProgram(dir.path, "pigz", "#!/bin/sh\nkill -TERM $PPID\nexit 1\n");
}

} // namespace

TEST(dcm_gzip, MemberFramingHoldsHeaderZerosImageCrcAndSize) {
  TempDir dir;
  const nifti_1_header h = smallHeader();
  const Bytes img = int16Pattern(5 * 4 * 3);
  ASSERT_EQ(writeNiiGz(Name(dir / "a"), h, img.data(), img.size(), 6, false), 0);
  const std::string file = readFile(dir / "a.nii.gz");
  // Stops the test here, since the offsets below and rawInflate need at least the 18 framing
  // bytes.
  ASSERT_GT(file.size(), 18u);
  const unsigned char head[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(file.substr(0, 10), std::string(reinterpret_cast<const char *>(head), 10));
  const std::string content = niftiPrefix(h) + toString(img);
  EXPECT_EQ(rawInflate(file), content);
  // The checksum and the length cover the uncompressed header prefix and image together, not the
  // image alone. The trailer stores the checksum first and the length in the last four bytes, both
  // little-endian.
  const uint32_t crc = crc32(0, (const Bytef *)content.data(), static_cast<uInt>(content.size()));
  EXPECT_EQ(le32(file, file.size() - 8), crc);
  EXPECT_EQ(le32(file, file.size() - 4), content.size());
  EXPECT_EQ(toolStatus("/usr/bin/gzip", {"-t", dir / "a.nii.gz"}), 0);
  // The finished file must be the sole entry, so a leftover temporary file would show up here.
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"a.nii.gz"});
}

TEST(dcm_gzip, LevelsOutsideOneToTenCompressAtSix) {
  const struct {
    int asked, used;
  } cases[] = {{-3, 6}, {0, 6}, {1, 1}, {5, 5}, {9, 9}, {10, 9}, {11, 6}, {12, 6}};
  TempDir dir;
  const Bytes img = int16Pattern(300);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(dcmGzLevel(c.asked), c.used);
    const std::string name = dir / ("l" + std::to_string(c.asked));
    // The piece just points into img, which therefore has to outlive the write.
    const TDcmPiece p = {img.data(), img.size()};
    ASSERT_EQ(dcmWriteGz(name.c_str(), &p, 1, c.asked), 0);
    EXPECT_EQ(gunzip(name), toString(img));
  }
}

TEST(dcm_gzip, SkipHeaderWritesTheSourceAloneUnderTheGivenName) {
  TempDir dir;
  const Bytes img = int16Pattern(1000);
  // With the last argument true the name is used as given, without .nii.gz added, and the NIfTI
  // header is left out of the data.
  ASSERT_EQ(writeNiiGz(Name(dir / "x.raw.gz"), smallHeader(), img.data(), img.size(), 6, true), 0);
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"x.raw.gz"});
  EXPECT_EQ(gunzip(dir / "x.raw.gz"), toString(img));
}

TEST(dcm_gzip, InputsSpanningManyBlocksRoundTrip) {
  TempDir dir;
  // Several compressor blocks, in pieces whose borders fall inside blocks.
  Bytes a = int16Pattern(700001), b = int16Pattern(1300003);
  // The empty middle piece, a null pointer with length 0, must add nothing and must not end the
  // output early.
  const TDcmPiece pieces[3] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
  ASSERT_EQ(dcmWriteGz((dir / "big.gz").c_str(), pieces, 3, 1), 0);
  EXPECT_EQ(gunzip(dir / "big.gz"), toString(a) + toString(b));
  EXPECT_EQ(toolStatus("/usr/bin/gzip", {"-t", dir / "big.gz"}), 0);
}

TEST(dcm_gzip, FailedWritesReportFailureAndLeaveNoFile) {
  TempDir dir;
  const Bytes img = noiseBytes(200000);
  const TDcmPiece p = {img.data(), img.size()};
  // A folder that does not exist.
  EXPECT_EQ(dcmWriteGz((dir / "none/x.gz").c_str(), &p, 1, 6), 1);
  EXPECT_EQ(dcmWritePlain((dir / "none/x").c_str(), &p, 1), 1);
  // A full disk, met in the middle of the file.
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz);
    const std::string name = dir / (gz ? "full.gz" : "full.raw");
    // The limit of 50000 is well below the 200000 of noise, which stays large even when
    // compressed, so both writers meet it partway. The lambda's return value becomes the exit
    // status of the child.
    const kqtest::ChildResult r = runCapture(
        [&] { return gz ? dcmWriteGz(name.c_str(), &p, 1, 0) : dcmWritePlain(name.c_str(), &p, 1); },
        50000);
    // A normal exit shows that the error was reported by the return value rather than by the
    // process dying from a signal.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Unable to write"), std::string::npos) << r.err;
  }
  // The full-disk device itself under the final name.
  ASSERT_EQ(symlink("/dev/full", (dir / "dev.gz").c_str()), 0);
  // Opening the link succeeds and writing through it fails, so this covers an error that appears
  // after the open.
  EXPECT_EQ(dcmWriteGz((dir / "dev.gz").c_str(), &p, 1, 6), 1);
  // The link itself stays; neither full.gz nor full.raw from the loop above may be left behind.
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"dev.gz"});
}

TEST(dcm_gzip, PigzOnAFileGetsItsArgumentVector) {
  // F stands for the file name. The block size option appears at 1000001 bytes but not at 1000000,
  // and levels 0 and 12 drop both the level and -f.
  const struct {
    size_t bytes;
    int level;
    const char *args;
  } cases[] = {
      {1000, 6, "-n -f -6 F"},           {1000001, 6, "-b 960 -n -f -6 F"},
      {1000000, 11, "-n -f -11 F"},      {2000, 0, "-n F"},
      {2000, 12, "-n F"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    const std::string file = dir / "data.raw";
    // The real file is small, for example 11 bytes for the 1000001 case, so the options must
    // follow from the size passed in and not from the file on disk.
    seriestest::writeFile(file, std::string(c.bytes % 5000 + 10, 'q'));
    TDCMopts o = pigzOpts(recordingPigz(dir), false);
    o.gzLevel = c.level;
    ASSERT_EQ(pigz_File(file.c_str(), o, c.bytes), 0);
    std::string expected = c.args;
    // The options hold no capital F, so the first match is the placeholder.
    expected.replace(expected.find('F'), 1, file);
    EXPECT_EQ(readFile(dir / "args.log"), expected + "\n");
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(gunzip(file + ".gz"), std::string(c.bytes % 5000 + 10, 'q'));
  }
}

TEST(dcm_gzip, PigzFailuresAreReported) {
  TempDir dir;
  const std::string file = dir / "data.raw";
  seriestest::writeFile(file, "abc");
  // A program that fails.
  TDCMopts o = pigzOpts(failingPigz(dir), false);
  kqtest::ChildResult r = runCapture([&] { return pigz_File(file.c_str(), o, 3); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Compression failed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Compress: " + dir.path + "/pigz -n -f -6 " + file), std::string::npos);
  // A program that cannot be started.
  o = pigzOpts(dir / "missing", false);
  r = runCapture([&] { return pigz_File(file.c_str(), o, 3); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Warning: Failed to execute: " + dir.path + "/missing"), std::string::npos);
  // The source must survive both failures, or the image would be lost along with the compression.
  EXPECT_EQ(readFile(file), "abc");
}

TEST(dcm_gzip, PigzPipeAndFileWriteTheFinalNameOnlyOnSuccess) {
  const Bytes img = int16Pattern(600000);
  // Length 4 leaves out the terminating null, so the output starts with exactly "head".
  const TDcmPiece pieces[2] = {{"head", 4}, {img.data(), img.size()}};
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe);
    TempDir dir;
    const std::string out = dir / "v.nii.gz";
    // The real program.
    ASSERT_EQ(pipe ? dcmWritePigzPipe(out.c_str(), pieces, 2, pigzOpts(kPigz, true))
                   : dcmWritePigzFile(out.c_str(), pieces, 2, pigzOpts(kPigz, false), img.size()),
              0);
    EXPECT_EQ(gunzip(out), "head" + toString(img));
    EXPECT_EQ(toolStatus("/usr/bin/gzip", {"-t", out}), 0);
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"v.nii.gz"});
    // A program that exits 1 leaves the earlier file alone and nothing else.
    const std::string fake = failingPigz(dir);
    const TDCMopts o = pigzOpts(fake, pipe);
    const std::string second = dir / "w.nii.gz";
    kqtest::ChildResult r = runCapture([&] {
      return pipe ? dcmWritePigzPipe(second.c_str(), pieces, 2, o)
                  : dcmWritePigzFile(second.c_str(), pieces, 2, o, img.size());
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"pigz", "v.nii.gz"}));
    // A program that cannot be started.
    r = runCapture([&] {
      const TDCMopts missing = pigzOpts(dir / "missing", pipe);
      return pipe ? dcmWritePigzPipe(second.c_str(), pieces, 2, missing)
                  : dcmWritePigzFile(second.c_str(), pieces, 2, missing, img.size());
    });
    EXPECT_EQ(r.status, 1);
    // The message is checked for the pipe alone; the file variant is held to its status and the
    // folder listing.
    if (pipe) {
      EXPECT_NE(r.err.find("Error: Unable to open pigz pipe"), std::string::npos) << r.err;
    }
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"pigz", "v.nii.gz"}));
    // pigz meeting a full disk.
    r = runCapture(
        [&] {
          return pipe ? dcmWritePigzPipe(second.c_str(), pieces, 2, pigzOpts(kPigz, true))
                      : dcmWritePigzFile(second.c_str(), pieces, 2, pigzOpts(kPigz, false),
                                         img.size());
        },
        1000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"pigz", "v.nii.gz"}));
  }
}

// The writer ended by a signal while pigz has the image (its uncompressed
// copy written beside the output for pigz on a file, the pipe otherwise):
// none of its temporary files is left, the earlier file stays.
TEST(dcm_gzip, SignalWhilePigzRunsLeavesNoTemporaryFile) {
  const Bytes img = int16Pattern(300000);
  const TDcmPiece pieces[2] = {{"head", 4}, {img.data(), img.size()}};
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe);
    TempDir dir;
    const std::string out = dir / "v.nii.gz";
    seriestest::writeFile(out, "earlier");
    const TDCMopts o = pigzOpts(terminatingPigz(dir), pipe);
    const kqtest::ChildResult r = runCapture([&] {
      return pipe ? dcmWritePigzPipe(out.c_str(), pieces, 2, o)
                  : dcmWritePigzFile(out.c_str(), pieces, 2, o, img.size());
    });
    // The writer must still die from SIGTERM after removing its files, so that its parent sees the
    // real cause instead of a normal exit.
    EXPECT_TRUE(r.signaled) << r.status << r.err;
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"pigz", "v.nii.gz"}));
    EXPECT_EQ(readFile(out), "earlier");
  }
}
