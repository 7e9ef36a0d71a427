// Byte builders for the big-endian atlas, warp and autoencoder files the
// tests and fuzzing samples make.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gca.h"
#include "matrix.h"

#include "test_files.h"

namespace kqtest {

// Big-endian values appended one by one; offsets are remembered by callers.
struct BeBytes {
  Bytes b;
  BeBytes &i32(int v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(static_cast<unsigned char>(u >> s));
    return *this;
  }
  BeBytes &f32(float f) {
    int i;
    std::memcpy(&i, &f, 4);
    return i32(i);
  }
  BeBytes &u8(int v) {
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  BeBytes &i64(int64_t v) {
    i32(static_cast<int>(v >> 32));
    return i32(static_cast<int>(v & 0xffffffff));
  }
  BeBytes &f64(double d) {
    int64_t i;
    std::memcpy(&i, &d, 8);
    return i64(i);
  }
  BeBytes &text(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  BeBytes &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  size_t size() const { return b.size(); }
};

// Writes bytes to path, through gzip when gz is set; returns the path.
inline std::string writeFile(const std::string &path, const Bytes &bytes, bool gz = false) {
  if (gz) {
    gzFile g = gzopen(path.c_str(), "wb");
    if (!bytes.empty())
      gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(g);
  } else {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return path;
}

// The first n bytes.
inline Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Everything a (possibly gzip) file holds.
inline Bytes inflated(const std::string &path) {
  gzFile g = gzopen(path.c_str(), "rb");
  Bytes out;
  unsigned char buf[4096];
  for (int n; g && (n = gzread(g, buf, sizeof buf)) > 0;)
    out.insert(out.end(), buf, buf + n);
  if (g)
    gzclose(g);
  return out;
}

// ------------------------------------------------------------------ atlases

struct ClassRec {
  int label;
  std::vector<float> means, covars;
  // Per neighbour slot: (label, probability) pairs; used without NO_GIBBS.
  std::vector<std::vector<std::pair<int, float>>> gibbs;
};
struct NodeRec {
  int total = 0;
  std::vector<ClassRec> classes;
};
struct PriorRec {
  int total = 0;
  std::vector<std::pair<int, float>> labels;
};

// An atlas file laid out field by field.
struct AtlasSpec {
  float version = 5;
  float priorSpacing = 1, nodeSpacing = 2;
  int nw = 2, nh = 1, nd = 1; // node grid
  int pw = 4, ph = 2, pd = 2; // prior grid the size rule gives
  int ninputs = 1;
  int flags = GCA_FLAG_NO_GIBBS;
  std::function<NodeRec(int, int, int)> node;
  std::function<PriorRec(int, int, int)> prior;
  Bytes trailer;
};

inline Bytes atlasBytes(const AtlasSpec &a) {
  BeBytes b;
  b.f32(a.version);
  const bool old = a.version < 4;
  const bool byteLabels = old || a.version == 4;
  if (old) {
    b.f32(a.nodeSpacing).i32(a.nw).i32(a.nh).i32(a.nd).i32(a.ninputs);
    if (a.version == 3)
      b.i32(a.flags);
  } else {
    b.f32(a.priorSpacing).f32(a.nodeSpacing).i32(a.pw).i32(a.ph).i32(a.pd);
    b.i32(a.nw).i32(a.nh).i32(a.nd).i32(a.ninputs).i32(a.flags);
  }
  const bool gibbs = !(a.flags & GCA_FLAG_NO_GIBBS) || (old && a.version != 3);
  for (int x = 0; x < a.nw; x++)
    for (int y = 0; y < a.nh; y++)
      for (int z = 0; z < a.nd; z++) {
        const NodeRec n = a.node ? a.node(x, y, z) : NodeRec{};
        b.i32(static_cast<int>(n.classes.size())).i32(n.total);
        for (const ClassRec &c : n.classes) {
          if (byteLabels)
            b.u8(c.label);
          else
            b.i32(c.label);
          for (float m : c.means)
            b.f32(m);
          for (float v : c.covars)
            b.f32(v);
          if (!gibbs)
            continue;
          for (int s = 0; s < GIBBS_NEIGHBORS; s++) {
            const auto slot = s < int(c.gibbs.size()) ? c.gibbs[s] : std::vector<std::pair<int, float>>{};
            b.i32(static_cast<int>(slot.size()));
            for (const auto &lp : slot)
              b.i32(lp.first).f32(lp.second);
          }
        }
      }
  if (!old)
    for (int x = 0; x < a.pw; x++)
      for (int y = 0; y < a.ph; y++)
        for (int z = 0; z < a.pd; z++) {
          const PriorRec p = a.prior ? a.prior(x, y, z) : PriorRec{};
          b.i32(static_cast<int>(p.labels.size())).i32(p.total);
          for (const auto &lp : p.labels) {
            if (byteLabels)
              b.u8(lp.first);
            else
              b.i32(lp.first);
            b.f32(lp.second);
          }
        }
  b.b.insert(b.b.end(), a.trailer.begin(), a.trailer.end());
  return b.b;
}

// The tiny atlas whose derived volumes are worked out by hand: prior
// spacing 1 and node spacing 2 over a 4 x 2 x 2 volume (prior grid 4 x 2 x
// 2, node grid 2 x 1 x 1).
//   prior (0,0,0): 2 (0.6), 3 (0.4)     -> 2, mean 100 (node 0)
//   prior (1,0,0): 2 (0.5), 41 (0.5)    -> 41 (later of equals), mean 70
//   prior (2,0,0): no labels            -> nothing written
//   prior (3,0,0): 17 (1.0)             -> 17, no class at node 1
//   every other cell: 4 (0.9)           -> 4, mean 30 (node 0) or 36 (node 1,
//                                          the last of its two classes of 4)
inline AtlasSpec tinyAtlas() {
  AtlasSpec a;
  a.node = [](int x, int, int) {
    NodeRec n;
    n.total = 10;
    if (x == 0)
      n.classes = {{2, {100}, {4}, {}}, {41, {70}, {4}, {}}, {4, {30}, {4}, {}}};
    else
      n.classes = {{4, {35}, {4}, {}}, {4, {36}, {4}, {}}};
    return n;
  };
  a.prior = [](int x, int y, int z) {
    PriorRec p;
    p.total = 20;
    if (y == 0 && z == 0) {
      if (x == 0)
        p.labels = {{2, 0.6f}, {3, 0.4f}};
      else if (x == 1)
        p.labels = {{2, 0.5f}, {41, 0.5f}};
      else if (x == 3)
        p.labels = {{17, 1.0f}};
      else
        p.total = 0;
      return p;
    }
    p.labels = {{4, 0.9f}};
    return p;
  };
  return a;
}

// A class model of label appended to the node (x, y, z) of an atlas made in
// memory with room for it.
inline GC1D *classAt(GCA *g, int x, int y, int z, int label, std::vector<float> means,
              std::vector<float> covars, int ntraining = 1) {
  GCA_NODE *node = &g->nodes[x][y][z];
  const int i = node->nlabels++;
  node->labels[i] = static_cast<unsigned short>(label);
  GC1D *gc = &node->gcs[i];
  std::copy(means.begin(), means.end(), gc->means);
  std::copy(covars.begin(), covars.end(), gc->covars);
  gc->ntraining = ntraining;
  return gc;
}

// ------------------------------------------------------------ autoencoders

// One layer as the file holds it; weights default to a running pattern.
struct LayerSpec {
  int I, H, O, ksize;
  std::vector<double> toHidden; // H x I, row by row
  int type = MATRIX_TYPE_REAL;
  int badMatrix = 0; // which of matrices 3-7 (1-based) gets one row too many
};

inline void saeMatrix(BeBytes *b, int rows, int cols, const std::vector<double> &v, int type = 1) {
  b->i32(type).i32(rows).i32(cols);
  for (int i = 0; i < rows * cols * (type == 2 ? 2 : 1); i++)
    b->f64(i < int(v.size()) ? v[i] : 0.01 * (i % 17));
}

inline const char *const kSaeGeometry = "valid = 1  # volume info valid\n"
                        "filename = trained.qvz\n"
                        "volume = 64 64 32\n"
                        "voxelsize = 2 2 3\n"
                        "xras   = -1 0 0\n"
                        "yras   = 0 0 -1\n"
                        "zras   = 0 1 0\n"
                        "cras   = 5 -6 7\n";

inline Bytes saeFile(const std::string &header, const std::vector<LayerSpec> &layers) {
  BeBytes b;
  b.text(header).text(kSaeGeometry);
  for (const LayerSpec &l : layers) {
    saeMatrix(&b, l.H, l.I, l.toHidden, l.type);
    saeMatrix(&b, l.O, 1, {});
    const int shapes[5][2] = {{l.H, 1}, {l.O, l.H}, {l.I, 1}, {l.H, 1}, {l.O, 1}};
    for (int m = 0; m < 5; m++)
      saeMatrix(&b, shapes[m][0] + (l.badMatrix == m + 3 ? 1 : 0), shapes[m][1], {});
    b.i32(l.ksize);
  }
  return b.b;
}

// A stack small enough to work out by hand:
//   layer 0: 1 input, 2 hidden units (weights 0.5 and -1): a 1 x 1 rendering
//            of two frames;
//   layer 1: patch width 2 over the 2 units: 8 inputs, weights 1..8; voxel
//            (x0, y0) = (0.5 w[1 + 2 x0 + y0] - w[5 + 2 x0 + y0]) / 2;
//   layer 2: patch width 1 over the 2 x 2 rendering of layer 1: its size is
//            0 x 2 + 1 = 1, so all four voxels (x0 + px = 1 lands on 0) go
//            to the one voxel, weight 2: 2 x the mean of layer 1.
inline std::vector<LayerSpec> handStack() {
  return {{1, 2, 1, 0, {0.5, -1}},
          {8, 1, 8, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
          {1, 1, 1, 1, {2}}};
}

} // namespace kqtest
