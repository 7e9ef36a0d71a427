/*
 * Converts between STL triangle files, which repeat every corner's coordinates, and a surface
 * whose faces share numbered vertices. On reading, the file size decides between the binary and
 * the text parser; both feed one mesher, a facet first and then its three corners, and the surface
 * is built only once the input is complete. Vertices are numbered by first appearance, and the
 * build step relies on that order. Writing produces the binary form, with coordinates repeated for
 * each face.
 */
#include "mrisurf_io_stl.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_topology.h"
#include "utils.h"

namespace {

// Collects the facets of an STL file, merging equal corner positions.
class STLMesher {
 public:
  struct XYZ {
    float x, y, z;
  };
  // A distinct corner position, chained to others in the same bucket; vno is its final vertex
  // number.
  struct Key {
    Key *next;
    float x, y, z;
    int vno;
  };

  STLMesher() : buckets_(kBuckets, nullptr) {
    corners_.reserve(500000);
    normals_.reserve(150000);
  }

  // Must come before the facet's corners, because it restarts the count that the parsers check
  // against three.
  void addFacet(float nx, float ny, float nz) {
    normals_.push_back({nx, ny, nz});
    facetCorners_ = 0;
  }
  int facetCorners() const { return facetCorners_; }
  size_t facets() const { return normals_.size(); }
  size_t corners() const { return corners_.size(); }

  void addCorner(float x, float y, float z) {
    corners_.push_back(find(x, y, z));
    facetCorners_++;
  }

  // Needs exactly three corners per facet. Returns null, before allocating a surface, if a vertex
  // has too many faces; otherwise the caller owns the result.
  MRIS *buildSurface(const char *fname);

 private:
  // Must stay a power of two, since find() masks the hash with kBuckets - 1.
  static constexpr size_t kBuckets = size_t(1) << 20;
  static constexpr size_t kBlock = 100000;

  // 1000 ln(|t| + 1) in single precision for t the coordinate truncated to
  // an int; coordinates beyond the int range (or NaN) hash as the limit.
  static int32_t level(float c) {
    // Converting an out-of-range float to int is undefined, so the limits are tested first;
    // 2147483520 is the largest float below 2^31. As an example, 9.7 truncates to 9 and gives 1000
    // ln(10), hence level 2302, and so does -9.2.
    int32_t t;
    if (std::isnan(c)) t = 0;
    else if (c >= 2147483520.0f) t = INT32_MAX;
    else if (c <= -2147483520.0f) t = INT32_MIN + 1;
    else t = static_cast<int32_t>(c);
    const float a = static_cast<float>(t < 0 ? -static_cast<int64_t>(t) : t);
    return static_cast<int32_t>(1000.0f * std::log(a + 1.0f));
  }

  // Nearby positions often share a bucket, so only the exact comparison decides a merge; there is
  // no tolerance. 0 and -0 hash alike and compare equal, so they merge, while a NaN coordinate
  // equals nothing and makes a new vertex each time.
  Key *find(float x, float y, float z) {
    const uint32_t h = (static_cast<uint32_t>(level(x)) * 2017u) ^ (static_cast<uint32_t>(level(y)) * 1029u) ^
                       (static_cast<uint32_t>(level(z)) * 1159u);
    // Following the address of each link means that a miss ends on the null slot where the new key
    // is attached, for an empty bucket and a long chain alike.
    Key **link = &buckets_[h & (kBuckets - 1)];
    for (; *link; link = &(*link)->next)
      if ((*link)->x == x && (*link)->y == y && (*link)->z == z) return *link;
    *link = newKey(x, y, z);
    return *link;
  }

  // Keys live in fixed-size blocks that are never resized, so pointers held in buckets_ and
  // corners_ stay valid as more are added.
  Key *newKey(float x, float y, float z) {
    if (blocks_.empty() || used_ == kBlock) {
      blocks_.emplace_back(new Key[kBlock]);
      used_ = 0;
    }
    Key *k = &blocks_.back()[used_++];
    *k = {nullptr, x, y, z, nvertices_++};
    return k;
  }

  std::vector<Key *> buckets_;
  std::vector<std::unique_ptr<Key[]>> blocks_;
  size_t used_ = 0;
  int nvertices_ = 0;
  // Three entries per facet in file order, so corner k of facet f is at 3f + k.
  std::vector<const Key *> corners_;
  std::vector<XYZ> normals_;
  int facetCorners_ = 0;
};

MRIS *STLMesher::buildSurface(const char *fname) {
  const int nfaces = static_cast<int>(normals_.size());
  // A face count beyond the 8-bit field would wrap and undersize the lists.
  std::vector<int> faceCount(static_cast<size_t>(nvertices_), 0);
  for (const Key *k : corners_)
    if (++faceCount[k->vno] > MRIS_MAX_VERTEX_FACES) {
      kq::error() << "STL file " << fname << ": vertex " << k->vno << " is in more than "
                  << MRIS_MAX_VERTEX_FACES << " faces";
      return nullptr;
    }
  MRIS *mris = MRISalloc(nvertices_, nfaces);
  mris->file_kind = 3;
  int placed = 0;
  for (int fno = 0; fno < nfaces; fno++) {
    setFaceNorm(mris, fno, normals_[fno].x, normals_[fno].y, normals_[fno].z);
    for (int k = 0; k < 3; k++) {
      const Key *key = corners_[3 * static_cast<size_t>(fno) + k];
      // Numbers follow first appearance, so a vertex is new exactly when its number equals placed.
      // Facets ABC and BCD give 0 1 2, 1 2 3: the second 1 and 2 are skipped, and 3 is placed.
      if (key->vno == placed) {
        MRISsetXYZ(mris, key->vno, key->x, key->y, key->z);
        placed++;
      }
      mris->faces[fno].v[k] = key->vno;
    }
  }
  for (int fno = 0; fno < nfaces; fno++)
    for (int k = 0; k < 3; k++) {
      const int vno = mris->faces[fno].v[k];
      mris->vertices_topology[vno].num++;
      // Each face brings a vertex at most two neighbours, so this sum is an upper bound used to
      // size the list; it is reset below before the distinct neighbours are counted.
      modVnum(mris, vno, 2, false);
    }
  for (int vno = 0; vno < nvertices_; vno++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    // At least one element is requested, so that a null result means failure and not an empty
    // list.
    vt.v = static_cast<int *>(std::malloc(sizeof(int) * (vt.vnum ? vt.vnum : 1)));
    if (!vt.v) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISreadSTLfile: could not allocate %dth vertex list.", vno);
    modVnum(mris, vno, 0, true);
  }
  for (int fno = 0; fno < nfaces; fno++) {
    const int *corner = mris->faces[fno].v;
    for (int k = 0; k < 3; k++) {
      VERTEX_TOPOLOGY &vt = mris->vertices_topology[corner[k]];
      for (int j = 0; j < 3; j++) {
        if (j == k) continue;
        bool present = false;
        // Two faces sharing an edge name the same neighbour, so the list is searched before
        // appending.
        for (int n = 0; n < vt.vnum && !present; n++) present = vt.v[n] == corner[j];
        if (!present) {
          vt.v[vt.vnum] = corner[j];
          modVnum(mris, corner[k], 1, false);
        }
      }
    }
  }
  for (int vno = 0; vno < nvertices_; vno++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    const int num = vt.num ? vt.num : 1;
    vt.f = static_cast<int *>(std::malloc(sizeof(int) * num));
    if (!vt.f) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISreadSTLfileICOread: could not allocate %d faces", vt.num);
    vt.n = static_cast<uint8_t *>(std::malloc(num));
    if (!vt.n) ErrorExit(ERROR_OUT_OF_MEMORY, "MRISreadSTLfile: could not allocate %d nbrs", vt.num);
    // The face count has now sized both lists and restarts as the fill position; the last loop
    // brings it back to the same value.
    vt.num = 0;
    vt.vtotal = vt.vnum;
  }
  for (int fno = 0; fno < nfaces; fno++)
    for (int k = 0; k < 3; k++) {
      VERTEX_TOPOLOGY &vt = mris->vertices_topology[mris->faces[fno].v[k]];
      vt.f[vt.num] = fno;
      // Records which corner of face fno this vertex is, parallel to vt.f.
      vt.n[vt.num] = static_cast<uint8_t>(k);
      vt.num++;
    }
  return mris;
}

// Assembles the bytes by shifts, so the result doesn't depend on the host's byte order: 00 00 80
// 3F becomes 0x3F800000, which is 1.0.
float leFloat(const unsigned char *p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

void putLe(std::string &b, uint32_t u, int bytes) {
  for (int i = 0; i < bytes; i++) b.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void putLeFloat(std::string &b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  putLe(b, u, 4);
}

// Expects fp to stand just past the 84-byte header and leaves closing it to the caller.
MRIS *readBinarySTL(FILE *fp, uint32_t count, const char *fname) {
  STLMesher mesher;
  unsigned char facet[50];
  for (uint32_t i = 0; i < count; i++) {
    if (std::fread(facet, 1, 50, fp) != 50) {
      kq::error() << "STL file " << fname << " ends inside facet " << i;
      return nullptr;
    }
    mesher.addFacet(leFloat(facet), leFloat(facet + 4), leFloat(facet + 8));
    // Corners start at bytes 12, 24 and 36, after the normal; the last two of the 50 bytes are
    // ignored.
    for (int k = 0; k < 3; k++)
      mesher.addCorner(leFloat(facet + 12 + 12 * k), leFloat(facet + 16 + 12 * k), leFloat(facet + 20 + 12 * k));
  }
  return mesher.buildSurface(fname);
}

// A facet must have had its three corners before the next one starts.
bool facetComplete(const STLMesher &mesher, const char *fname) {
  if (mesher.facets() == 0 || mesher.facetCorners() == 3) return true;
  kq::error() << "STL file " << fname << " has a facet without three corners";
  return false;
}

MRIS *readAsciiSTL(const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) return nullptr;
  STLMesher mesher;
  bool solid = false;
  char line[1024];
  MRIS *result = nullptr;
  bool ok = true;
  while (ok) {
    const char *cp = fgetl(line, sizeof line, fp);
    if (!cp) break;
    float a, b, c;
    // Only the first character selects the line kind. Loop and end lines are skipped, as facet and
    // vertex lines alone carry the structure.
    switch (cp[0]) {
      case 's':
        if (solid) {
          kq::error() << "STL file " << fname << " contains multiple solids!";
          ok = false;
        }
        solid = true;
        break;
      case 'f':
        ok = facetComplete(mesher, fname);
        if (ok && std::sscanf(cp, "facet normal %f %f %f", &a, &b, &c) != 3) {
          kq::error() << "ASCII STL file " << fname << " has an unreadable facet line: " << cp;
          ok = false;
        }
        if (ok) mesher.addFacet(a, b, c);
        break;
      case 'v':
        if (std::sscanf(cp, "vertex %f %f %f", &a, &b, &c) != 3 || mesher.facets() == 0) {
          kq::error() << "ASCII STL file " << fname << " has an unreadable or misplaced vertex line: " << cp;
          ok = false;
          break;
        }
        // Rejects a fourth corner, while facetComplete() catches too few; together they guarantee
        // the three per facet that buildSurface() indexes by.
        if (mesher.facetCorners() == 3) {
          kq::error() << "STL file " << fname << " does not appear to represent a triangular mesh";
          ok = false;
          break;
        }
        mesher.addCorner(a, b, c);
        break;
      case 'o':
      case 'e':
        break;
      default:
        kq::error() << "ASCII STL file " << fname << " contains unrecognized line: " << cp;
        ok = false;
    }
  }
  std::fclose(fp);
  // The last facet has no successor to trigger the check, so it is tested here.
  if (ok && facetComplete(mesher, fname)) result = mesher.buildSurface(fname);
  return result;
}

}  // namespace

MRIS *mrisReadSTL(const char *fname) {
  FILE *fp = std::fopen(fname, "rb");
  if (!fp) return nullptr;
  unsigned char head[84];
  const bool full = std::fread(head, 1, 84, fp) == 84;
  const uint32_t count = static_cast<uint32_t>(head[80]) | static_cast<uint32_t>(head[81]) << 8 |
                         static_cast<uint32_t>(head[82]) << 16 | static_cast<uint32_t>(head[83]) << 24;
  // The length must match the count exactly: 12 facets need 84 + 600 = 684 bytes. Anything else is
  // parsed as text.
  std::fseek(fp, 0, SEEK_END);
  const long size = std::ftell(fp);
  // The size test in 64 bits: a wrapped product could pass a huge count.
  if (full && size == 84 + 50 * static_cast<int64_t>(count)) {
    std::fseek(fp, 84, SEEK_SET);
    MRIS *mris = readBinarySTL(fp, count, fname);
    std::fclose(fp);
    return mris;
  }
  std::fclose(fp);
  return readAsciiSTL(fname);
}

bool mrisWriteSTL(const MRIS *mris, const char *fname) {
  FILE *fp = std::fopen(fname, "wb");
  if (!fp) return false;
  std::string b(80, '\0');
  std::memcpy(&b[0], "kortiq mesh", 11);
  // The count follows the 80-byte zero-padded title, at the offset where the reader looks for it.
  putLe(b, static_cast<uint32_t>(mris->nfaces), 4);
  b.reserve(b.size() + 50 * static_cast<size_t>(mris->nfaces));
  for (int fno = 0; fno < mris->nfaces; fno++) {
    const FaceNormCacheEntry *n = getFaceNorm(mris, fno);
    putLeFloat(b, n->nx);
    putLeFloat(b, n->ny);
    putLeFloat(b, n->nz);
    for (int k = 0; k < 3; k++) {
      const VERTEX &v = mris->vertices[mris->faces[fno].v[k]];
      putLeFloat(b, v.x);
      putLeFloat(b, v.y);
      putLeFloat(b, v.z);
    }
    putLe(b, 0, 2);
  }
  const bool written = std::fwrite(b.data(), 1, b.size(), fp) == b.size();
  // fclose() comes first so that the file is closed even after a short write, and because buffered
  // data may fail only then.
  return std::fclose(fp) == 0 && written;
}
