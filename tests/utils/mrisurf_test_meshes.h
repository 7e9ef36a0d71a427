// Meshes built in code for the surface tests: subdivided icosahedra, a cube,
// and surfaces from plain position and face lists.
#pragma once

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "mrisurf_base.h"
#include "mrisurf_topology.h"

namespace meshes {

struct Mesh {
  std::vector<std::array<float, 3>> pos;
  std::vector<std::array<int, 3>> faces;
};

// Icosahedron subdivided `level` times (10 * 4^level + 2 vertices) on a
// sphere of the given radius about `centre`; faces run counter-clockwise
// seen from outside.
inline Mesh icosphere(int level, double radius, std::array<double, 3> centre = {0, 0, 0}) {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  std::vector<std::array<double, 3>> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                          {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                          {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                       {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                       {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                       {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  auto unit = [](std::array<double, 3> a) {
    const double l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return std::array<double, 3>{a[0] / l, a[1] / l, a[2] / l};
  };
  for (auto &q : p) q = unit(q);
  for (int l = 0; l < level; l++) {
    std::map<std::pair<int, int>, int> mid;
    auto midpoint = [&](int a, int b) {
      const auto key = std::make_pair(std::min(a, b), std::max(a, b));
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      const int id = static_cast<int>(p.size());
      p.push_back(unit({(p[a][0] + p[b][0]) / 2, (p[a][1] + p[b][1]) / 2, (p[a][2] + p[b][2]) / 2}));
      mid[key] = id;
      return id;
    };
    std::vector<std::array<int, 3>> g;
    g.reserve(f.size() * 4);
    for (const auto &tri : f) {
      const int a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
      g.push_back({tri[0], a, c});
      g.push_back({tri[1], b, a});
      g.push_back({tri[2], c, b});
      g.push_back({a, b, c});
    }
    f.swap(g);
  }
  Mesh m;
  for (const auto &q : p)
    m.pos.push_back({static_cast<float>(centre[0] + radius * q[0]), static_cast<float>(centre[1] + radius * q[1]),
                     static_cast<float>(centre[2] + radius * q[2])});
  // Orient every face outwards.
  for (auto tri : f) {
    const auto &a = p[tri[0]], &b = p[tri[1]], &c = p[tri[2]];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    if (n[0] * a[0] + n[1] * a[1] + n[2] * a[2] < 0) std::swap(tri[1], tri[2]);
    m.faces.push_back(tri);
  }
  return m;
}

// Axis-aligned cube of side s with its lower corner at the origin.
inline Mesh cube(float s) {
  Mesh m;
  for (int i = 0; i < 8; i++) m.pos.push_back({(i & 1) ? s : 0.0f, (i & 2) ? s : 0.0f, (i & 4) ? s : 0.0f});
  m.faces = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
             {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  return m;
}

// A closed spindle: two apexes and three rings of `around` vertices between
// them, so that each apex has `around` immediate neighbours.
inline Mesh spindle(int around) {
  Mesh m;
  m.pos.push_back({0, 0, 30});
  m.pos.push_back({0, 0, -30});
  for (int ring = 0; ring < 3; ring++)
    for (int i = 0; i < around; i++) {
      const double a = 2 * M_PI * i / around, r = ring == 1 ? 20 : 12, z = (1 - ring) * 15.0;
      m.pos.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)), static_cast<float>(z)});
    }
  auto at = [&](int ring, int i) { return 2 + ring * around + (i % around); };
  for (int i = 0; i < around; i++) {
    m.faces.push_back({0, at(0, i), at(0, i + 1)});
    m.faces.push_back({1, at(2, i + 1), at(2, i)});
    for (int ring = 0; ring < 2; ring++) {
      m.faces.push_back({at(ring, i), at(ring + 1, i), at(ring + 1, i + 1)});
      m.faces.push_back({at(ring, i), at(ring + 1, i + 1), at(ring, i + 1)});
    }
  }
  return m;
}

// A new surface holding the mesh, with face lists and 1-rings built.
inline MRIS *surface(const Mesh &m, MRIS_Status status = MRIS_SURFACE) {
  MRIS *mris = MRISalloc(static_cast<int>(m.pos.size()), static_cast<int>(m.faces.size()));
  for (size_t i = 0; i < m.pos.size(); i++) {
    mris->vertices[i].x = m.pos[i][0];
    mris->vertices[i].y = m.pos[i][1];
    mris->vertices[i].z = m.pos[i][2];
    mris->vertices[i].origarea = -1;
  }
  for (size_t i = 0; i < m.faces.size(); i++)
    for (int k = 0; k < 3; k++) mris->faces[i].v[k] = m.faces[i][k];
  mris->status = status;
  mris->orig_status = status;
  if (mrisBuildFaceLists(mris) != 0 || mrisCompleteTopology(mris) != 0) return nullptr;
  return mris;
}

// Releases everything a test surface holds. The library never frees surfaces;
// tests that make many large ones give the memory back.
inline void discard(MRIS *mris) {
  mrisReleaseVertexLists(mris);
  std::free(mris->vertices_topology);
  std::free(mris->vertices);
  std::free(mris->dist_storage);
  std::free(mris->dist_orig_storage);
  std::free(mris->faces);
  std::free(mris->faceNormCacheEntries);
  std::free(mris->faceNormDeferredEntries);
  std::free(mris);
}

}  // namespace meshes
