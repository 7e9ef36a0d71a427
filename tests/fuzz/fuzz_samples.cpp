/*
 * Builds small sample inputs in two ways: volumes go through the library's writers into a one-use
 * scratch folder and are read back as bytes, while curvature and JPEG data are put together in
 * memory. A path from freshPath must end in dropPath, which removes the whole parent folder, so no
 * other path may be passed there. A volume that cannot be made or written still yields a sample,
 * with empty contents.
 */
#include "fuzz_samples.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <jpeglib.h>


#include "mri.h"
#include "mriio.h"
#include "mrisurf_io.h"
#include "mrisurf_test_meshes.h"

namespace kqfuzz {

MRI *sampleVolume(int type, int nframes) {
  MRI *mri = MRIallocSequence(5, 4, 3, type, nframes);
  if (!mri) return nullptr;
  // The weights 1, 5 and 20 match the 5 x 4 x 3 size, so frame 0 holds 0 to 59 without repeats;
  // each later frame adds 1.
  for (int f = 0; f < nframes; f++)
    for (int z = 0; z < 3; z++)
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++) MRIsetVoxVal(mri, x, y, z, f, float(x + 5 * y + 20 * z + f));
  mri->xsize = 1.5f;
  mri->ysize = 2;
  mri->zsize = 2.5f;
  mri->c_r = 3;
  mri->c_a = -4;
  mri->c_s = 5;
  mri->ras_good_flag = 1;
  return mri;
}

std::string freshPath(const std::string &name) {
  static int n = 0;
  const std::string dir = scratchDir() + "/sample" + std::to_string(n++);
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

void dropPath(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
}

Sample writtenVolume(const std::string &label, size_t entry, MRI *mri, const std::string &name,
                     const std::string &companion, int type) {
  Sample s{label, entry, {}, {}};
  const std::string path = freshPath(name);
  const int rc = !mri ? -1 : type == -1 ? MRIwrite(mri, path.c_str())
                                        : MRIwriteType(mri, path.c_str(), type);
  if (rc == 0) {
    s.first = readFile(path);
    if (!companion.empty())
      s.second = readFile((std::filesystem::path(path).parent_path() / companion).string());
  }
  dropPath(path);
  MRIfree(&mri);
  return s;
}

MRIS *sampleSurface() { return meshes::surface(meshes::icosphere(0, 50)); }

void freeSurface(MRIS *mris) { mrisDiscardSurface(mris); }

Bytes curvFile(int n) {
  Bytes b = {0xFF, 0xFF, 0xFF};
  // A closed sphere-like triangle mesh of n vertices has 2n - 4 faces: 12 vertices give 20, the
  // counts of sampleSurface. The final 1 is the number of values per vertex.
  for (int v : {n, 2 * n - 4, 1}) appendBE32(b, static_cast<uint32_t>(v));
  for (int i = 0; i < n; i++) {
    const float f = 0.25f * static_cast<float>(i - n / 2);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    appendBE32(b, u);
  }
  return b;
}

Bytes losslessJpeg(int P, int X, int Y) {
  Bytes s = {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, static_cast<uint8_t>(P), 0, static_cast<uint8_t>(Y),
             0, static_cast<uint8_t>(X), 1, 1, 0x11, 0};
  // Length 20 covers itself (2), the table id (1), 16 code counts and one symbol; the counts
  // declare a single code of one bit.
  s.insert(s.end(), {0xFF, 0xC4, 0, 20, 0, 1});
  s.insert(s.end(), 15, 0);
  s.push_back(0);
  s.insert(s.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 1, 0, 0});
  // Eight zero bytes are 64 one-bit codes, one per sample, enough for an image of up to 64 samples
  // such as 8 x 8.
  s.insert(s.end(), 8, 0);
  s.insert(s.end(), {0xFF, 0xD9});
  return s;
}

Bytes baselineJpeg(int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(w);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; x++) row[x] = static_cast<JSAMPLE>(x * 9 + c.next_scanline * 5);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The memory destination settles buf and len only in jpeg_finish_compress, so the copy comes
  // after it; the buffer was allocated by libjpeg and is the caller's to free.
  Bytes b(buf, buf + len);
  std::free(buf);
  return b;
}

}  // namespace kqfuzz
