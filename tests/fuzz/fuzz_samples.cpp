#include "fuzz_samples.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "colortab.h"
#include "matrix.h"

#include "mri.h"
#include "mriio.h"
#include "mrisurf_test_meshes.h"
#include "transform.h"

namespace kqfuzz {

MRI *sampleVolume(int type, int nframes) {
  MRI *mri = MRIallocSequence(5, 4, 3, type, nframes);
  if (!mri) return nullptr;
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

void freeSurface(MRIS *mris) {
  if (!mris) return;
  for (int i = 0; i < mris->ncmds; i++) std::free(mris->cmdlines[i]);
  if (mris->talairach_lta) LTAfree(&mris->talairach_lta);
  MatrixFree(&mris->sras_to_tal_sras);
  MatrixFree(&mris->tal_sras_to_sras);
  if (mris->ctab) CTABfree(&mris->ctab);
  std::free(mris->vg);
  meshes::discard(mris);
}

Bytes curvFile(int n) {
  Bytes b = {0xFF, 0xFF, 0xFF};
  for (int v : {n, 2 * n - 4, 1}) appendBE32(b, static_cast<uint32_t>(v));
  for (int i = 0; i < n; i++) {
    const float f = 0.25f * static_cast<float>(i - n / 2);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    appendBE32(b, u);
  }
  return b;
}

}  // namespace kqfuzz
