// Atlas, warp and autoencoder files through the volume reader, whole and by
// frame (frames every file of its kind can render, so that no input asks
// for a rendering that ends the process by design).
#include "atlas_test_files.h"
#include "fuzz_samples.h"
#include "gcamorph.h"
#include "mri.h"
#include "mriio.h"

namespace {

using kqfuzz::Sample;

const std::vector<kqfuzz::FileName> kNames = {
    {"a.gca", nullptr}, {"a.gcz", nullptr}, {"b.gca", nullptr}, {"c.gca", nullptr},
    {"w.m3d", nullptr}, {"w.m3z", nullptr}, {"x.m3d", nullptr}, {"y.m3z", nullptr},
    {"n.sae", nullptr}, {"m.sae", nullptr}};
// The frame suffix each entry is read with.
const char *const kFrames[] = {"", "", "#1", "#0", "", "", "#8", "#16", "", "#0"};
enum { kGca, kGcz, kGcaLabels, kGcaNodes, kM3d, kM3z, kM3dRows, kM3zRatio, kSae, kSaeInput };

// The tiny atlas with every trailer tag, and an older one with neighbour
// statistics.
kqtest::Bytes atlas(float version) {
  kqtest::AtlasSpec a = kqtest::tinyAtlas();
  a.version = version;
  if (version < 4) {
    a.flags = 0;
    a.priorSpacing = a.nodeSpacing;
    return kqtest::atlasBytes(a);
  }
  kqtest::BeBytes t;
  t.i32(GCA_TAG_START).i32(GCA_TAG_MR_PARMS).i32(1).f32(20).f32(0.5f).f32(3);
  t.i32(GCA_TAG_TYPE).i32(0).i32(GCA_TYPE_NORMAL);
  t.i32(GCA_TAG_GEOMETRY);
  for (float f : {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 5.0f, -6.0f, 7.0f})
    t.f32(f);
  t.i32(4).i32(2).i32(2).f32(1).f32(1).f32(1);
  a.trailer = t.b;
  return kqtest::atlasBytes(a);
}

// A small warp with every trailer item, written by the library.
kqfuzz::Bytes warp(const char *name) {
  GCA_MORPH *g = GCAMalloc(3, 3, 2);
  g->spacing = 2;
  for (int x = 0; x < 3; x++)
    for (int y = 0; y < 3; y++)
      for (int z = 0; z < 2; z++) {
        GCA_MORPH_NODE &n = g->nodes[x][y][z];
        n.origx = 2 * x + 1, n.origy = 2 * y + 1, n.origz = 2 * z + 1;
        n.x = n.origx + 0.25 * y, n.y = n.origy, n.z = n.origz - 0.5;
        n.label = x + y;
      }
  g->image.valid = g->atlas.valid = 1;
  g->image.width = g->image.height = 6;
  g->image.depth = 4;
  g->m_affine = MatrixIdentity(4, nullptr);
  kqfuzz::Bytes b = kqfuzz::writtenBy(name, [g](const char *path) { return GCAMwrite(g, path); });
  GCAMfree(&g);
  return b;
}

kqfuzz::Bytes gzipped(const kqtest::Bytes &b) {
  return kqfuzz::writtenBy("a.gcz", [&b](const char *path) {
    kqtest::writeFile(path, b, true);
    return 0;
  });
}

std::vector<Sample> samples() {
  const kqtest::Bytes sae = kqtest::saeFile("0 3 2 8 1\n", kqtest::handStack());
  return {
      {"atlas-v5", kGca, atlas(5), {}},
      {"atlas-v5-gz", kGcz, gzipped(atlas(5)), {}},
      {"atlas-v2-labels", kGcaLabels, atlas(2), {}},
      {"atlas-v4-nodes", kGcaNodes, atlas(4), {}},
      {"warp", kM3d, warp("w.m3d"), {}},
      {"warp-gz", kM3z, warp("w.m3z"), {}},
      {"warp-rows", kM3dRows, warp("x.m3d"), {}},
      {"warp-ratio", kM3zRatio, warp("y.m3z"), {}},
      {"autoencoder", kSae, sae, {}},
      {"autoencoder-input", kSaeInput, sae, {}},
  };
}

} // namespace

KQ_FUZZ_TARGET(atlas, kNames, samples) {
  size_t entry = 0;
  const std::string path = kqfuzz::writeInput(data, size, kNames, &entry);
  MRI *mri = MRIread((path + kFrames[entry]).c_str());
  if (mri)
    MRIfree(&mri);
}
