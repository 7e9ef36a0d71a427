/*
 * Reads a text file of vertices and triangles into an ICOSAHEDRON and turns that into a surface
 * with neighbour tables. Reading follows the file: vertex count, vertex lines, face count, face
 * lines, each step only if the one before succeeded. Corner numbers stay 1-based in the
 * ICOSAHEDRON; ICOtoScaledMRIS checks them and subtracts 1 when it fills the surface. It builds
 * the tables in passes that count, allocate and fill, with vnum and num serving first as sizes and
 * then as write positions.
 */
#include "icosahedron.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "mrisurf_metricProperties.h"
#include "mrisurf_topology.h"
#include "utils.h"

namespace {

// The text lines of the file: at most 149 characters each.
constexpr int kLineSize = 150;

// A count read from the file must not exceed its size: every vertex or face
// the file gives takes a line, so a larger count only asks for memory.
bool readCount(FILE *fp, long fileSize, const char *what, const char *fname, int *count) {
  char line[kLineSize];
  const char *cp = fgetl(line, kLineSize, fp);
  *count = 0;
  // A missing line or one without a number counts as 0, which passes the range test and gives an
  // empty list, not an error.
  if (cp && std::sscanf(cp, "%d", count) != 1) *count = 0;
  if (*count < 0 || *count > fileSize) {
    ErrorPrintf(ERROR_BAD_FILE_DATA, "read_icosahedron(%s): %s count %d out of range", fname, what,
                *count);
    return false;
  }
  return true;
}

// A size that cannot be found is 0, and readCount then accepts no count but 0.
long sizeOf(FILE *fp) {
  struct stat st;
  return fstat(fileno(fp), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Vertex lines: four fields are a 1-based number and a position, six fields
// the next position; anything else ends the list.
bool readVertices(FILE *fp, ICOSAHEDRON *ico, const char *fname) {
  char line[kLineSize];
  int next = 0;
  for (int i = 0; i < ico->nvertices; i++) {
    const char *cp = fgetl(line, kLineSize, fp);
    // A list that ends early is accepted; the entries it did not reach keep the zeros from calloc.
    if (!cp) break;
    float f[6];
    const int n = std::sscanf(cp, "%f %f %f %f %f %f\n", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    int vno;
    const float *xyz;
    if (n == 4) {
      // Checked as read: a number beyond the int range has no int value.
      if (!(f[0] >= 1.0f && f[0] < static_cast<float>(ico->nvertices) + 1.0f)) {
        ErrorPrintf(ERROR_BAD_FILE_DATA, "read_icosahedron(%s): vertex number %.0f out of range",
                    fname, f[0]);
        return false;
      }
      // The fraction is dropped, so a number read as 3.7 means vertex 3, index 2.
      vno = static_cast<int>(f[0]) - 1;
      xyz = f + 1;
    } else if (n == 6) {
      vno = next;
      xyz = f;
    } else {
      break;
    }
    // Needed for the six-field form: after a line numbered 12 of 12, next is 12, one past the last
    // index.
    if (vno < 0 || vno >= ico->nvertices) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "read_icosahedron(%s): vertex number %d out of range", fname,
                  vno + 1);
      return false;
    }
    ico->vertices[vno] = {xyz[0], xyz[1], xyz[2]};
    // Unnumbered lines continue from the last number given, so both forms can be mixed; a repeated
    // number overwrites the earlier position.
    next = vno + 1;
  }
  return true;
}

// Face lines: four fields are a 1-based number and three corners, three
// fields the corners of the next face; anything else ends the list.
bool readFaces(FILE *fp, ICOSAHEDRON *ico, const char *fname) {
  char line[kLineSize];
  int next = 0;
  for (int i = 0; i < ico->nfaces; i++) {
    const char *cp = fgetl(line, kLineSize, fp);
    if (!cp) break;
    int v[4];
    const int n = std::sscanf(cp, "%d %d %d %d\n", &v[0], &v[1], &v[2], &v[3]);
    int fno;
    const int *corners;
    if (n == 4) {
      fno = v[0] - 1;
      corners = v + 1;
    } else if (n == 3) {
      fno = next;
      corners = v;
    } else {
      break;
    }
    if (fno < 0 || fno >= ico->nfaces) {
      ErrorPrintf(ERROR_BAD_FILE_DATA, "read_icosahedron(%s): face number %d out of range", fname,
                  fno + 1);
      return false;
    }
    // Corners are stored as read, still 1-based and unchecked; cornersInRange tests them before
    // they are used as indices.
    ico->faces[fno] = {{corners[0], corners[1], corners[2]}};
    next = fno + 1;
  }
  return true;
}

// Also refuses faces that the file announced but never listed, because their zeroed corners are
// below 1.
bool cornersInRange(const ICOSAHEDRON *ico) {
  for (int fno = 0; fno < ico->nfaces; fno++)
    for (int k = 0; k < 3; k++) {
      const int vno = ico->faces[fno].vno[k];
      if (vno < 1 || vno > ico->nvertices) {
        ErrorPrintf(ERROR_BAD_FILE_DATA, "ICOtoScaledMRIS: face %d corner %d names vertex %d of %d",
                    fno + 1, k, vno, ico->nvertices);
        return false;
      }
    }
  return true;
}

// The face count of every vertex must fit its 8-bit field.
bool faceCountsFit(const ICOSAHEDRON *ico) {
  // Indexes by corner without a test of its own, so cornersInRange must have passed first.
  int *count = static_cast<int *>(std::calloc(static_cast<size_t>(ico->nvertices) + 1, sizeof(int)));
  if (!count) ErrorExit(ERROR_OUT_OF_MEMORY, "ICOtoScaledMRIS: could not allocate face counts");
  bool ok = true;
  for (int fno = 0; fno < ico->nfaces && ok; fno++)
    for (int k = 0; k < 3 && ok; k++) {
      const int vno = ico->faces[fno].vno[k] - 1;
      // The 256th face at a vertex clears ok, which ends both loops and still reaches the free.
      if (++count[vno] > 255) {
        ErrorPrintf(ERROR_BAD_FILE_DATA, "ICOtoScaledMRIS: vertex %d is in more than 255 faces", vno);
        ok = false;
      }
    }
  std::free(count);
  return ok;
}

// Returns zeroed memory and asks for at least one byte, so a vertex without faces still gets a
// non-null list. fmt must take exactly one int.
void *allocOrExit(size_t bytes, const char *fmt, int arg) {
  void *p = std::calloc(bytes ? bytes : 1, 1);
  if (!p) ErrorExit(ERROR_OUT_OF_MEMORY, fmt, arg);
  return p;
}

}  // namespace

// Returns null after a report if the file cannot be opened or holds bad numbers; otherwise the
// caller owns the result and releases it with ICOfree.
ICOSAHEDRON *read_icosahedron(const char *fname) {
  FILE *fp = std::fopen(fname, "r");
  if (!fp) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "read_icosahedron: could not open %s", fname);
    return nullptr;
  }
  const long size = sizeOf(fp);
  ICOSAHEDRON *ico = static_cast<ICOSAHEDRON *>(std::calloc(1, sizeof(ICOSAHEDRON)));
  if (!ico) ErrorExit(ERROR_OUT_OF_MEMORY, "read_ico: could not allocate icosahedron");
  bool ok = readCount(fp, size, "vertex", fname, &ico->nvertices);
  if (ok) {
    // The extra element keeps the request above zero bytes when the count is 0, where calloc might
    // return null.
    ico->vertices = static_cast<IC_VERTEX *>(
        std::calloc(static_cast<size_t>(ico->nvertices) + 1, sizeof(IC_VERTEX)));
    if (!ico->vertices) ErrorExit(ERROR_OUT_OF_MEMORY, "read_ico: could not allocate vertex list");
    ok = readVertices(fp, ico, fname) && readCount(fp, size, "face", fname, &ico->nfaces);
  }
  if (ok) {
    ico->faces =
        static_cast<IC_FACE *>(std::calloc(static_cast<size_t>(ico->nfaces) + 1, sizeof(IC_FACE)));
    if (!ico->faces) ErrorExit(ERROR_OUT_OF_MEMORY, "read_ico: could not allocate face list");
    ok = readFaces(fp, ico, fname);
  }
  std::fclose(fp);
  // Works at whatever step reading stopped, since lists not yet allocated are null; it also nulls
  // ico, which makes the return value null.
  if (!ok) ICOfree(&ico);
  return ico;
}

void ICOfree(ICOSAHEDRON **pico) {
  if (!pico || !*pico) return;
  std::free((*pico)->vertices);
  std::free((*pico)->faces);
  std::free(*pico);
  *pico = nullptr;
}

MRIS *ICOtoScaledMRIS(ICOSAHEDRON *ico, int max_vertices, int max_faces, double radius) {
  // Both checks come before the swap below, so a refused icosahedron is left unchanged.
  if (!cornersInRange(ico) || !faceCountsFit(ico)) return nullptr;
  for (int fno = 0; fno < ico->nfaces; fno++) {
    int *v = ico->faces[fno].vno;
    // Swapping two corners reverses the winding, 1 2 3 becoming 1 3 2. This changes ico itself, so
    // a second conversion of the same ico would turn the faces back.
    const int tmp = v[1];
    v[1] = v[2];
    v[2] = tmp;
  }
  MRIS *mris = MRISoverAlloc(max_vertices, max_faces, ico->nvertices, ico->nfaces);
  for (int vno = 0; vno < ico->nvertices; vno++) {
    const IC_VERTEX &p = ico->vertices[vno];
    MRISsetXYZ(mris, vno, static_cast<float>(p.x * radius), static_cast<float>(p.y * radius),
               static_cast<float>(p.z * radius));
    mris->vertices_topology[vno].num = 0;
  }
  for (int fno = 0; fno < ico->nfaces; fno++)
    for (int k = 0; k < 3; k++) {
      const int vno = ico->faces[fno].vno[k] - 1;
      mris->faces[fno].v[k] = vno;
      mris->vertices_topology[vno].num++;
      modVnum(mris, vno, 2, false);
    }
  // Every face adds at most two neighbours to each of its corners, so vnum
  // (two per face) is room enough also where a surface has a border.
  for (int vno = 0; vno < ico->nvertices; vno++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    vt.v = static_cast<int *>(
        allocOrExit(sizeof(int) * static_cast<size_t>(vt.vnum), "ICread: could not allocate %dth vertex list.", vno));
    // The count of room becomes the write position, starting again at 0.
    modVnum(mris, vno, 0, true);
  }
  for (int fno = 0; fno < ico->nfaces; fno++) {
    const int *corner = mris->faces[fno].v;
    for (int i = 0; i < 3; i++) {
      VERTEX_TOPOLOGY &vt = mris->vertices_topology[corner[i]];
      for (int k = 0; k < 3; k++) {
        if (k == i) continue;
        bool present = false;
        // Two faces that share an edge name the same neighbour, so it is looked up before being
        // added. A vertex ringed by 5 faces has room for 10 entries and ends with 5.
        for (int n = 0; n < vt.vnum && !present; n++) present = vt.v[n] == corner[k];
        if (!present) {
          vt.v[vt.vnum] = corner[k];
          modVnum(mris, corner[i], 1, false);
        }
      }
    }
  }
  for (int vno = 0; vno < ico->nvertices; vno++) {
    VERTEX_TOPOLOGY &vt = mris->vertices_topology[vno];
    // num is now the exact number of faces at the vertex; it sizes both lists and is then reset to
    // be the write position of the next pass.
    vt.f = static_cast<int *>(allocOrExit(sizeof(int) * vt.num, "ICOread: could not allocate %d faces", vt.num));
    vt.n = static_cast<uint8_t *>(allocOrExit(vt.num, "ICOread: could not allocate %d nbrs", vt.num));
    vt.num = 0;
    vt.nsizeMax = 1;
    MRIS_setNsizeCur(mris, vno, 1);
  }
  for (int fno = 0; fno < ico->nfaces; fno++)
    for (int k = 0; k < 3; k++) {
      VERTEX_TOPOLOGY &vt = mris->vertices_topology[mris->faces[fno].v[k]];
      // The two lists run in parallel: entry i of f is a face, and entry i of n is the corner, 0
      // to 2, that this vertex takes in it.
      vt.f[vt.num] = fno;
      vt.n[vt.num] = static_cast<uint8_t>(k);
      vt.num++;
    }
  MRIScomputeMetricProperties(mris);
  mris->radius = MRISaverageRadius(mris);
  mris->file_kind = 3;
  return mris;
}

MRIS *ICOreadOverAlloc(const char *fname, double pct, double radius) {
  ICOSAHEDRON *ico = read_icosahedron(fname);
  if (!ico) {
    ErrorPrintf(ERROR_NO_SUCH_FILE, "ICOreadOverAlloc(%s): could not open file", fname);
    return nullptr;
  }
  // pct is a factor, not a percentage: 1.5 with 12 vertices and 20 faces asks for room for 18 and
  // 30.
  MRIS *mris = ICOtoScaledMRIS(ico, static_cast<int>(ico->nvertices * pct),
                               static_cast<int>(ico->nfaces * pct), radius);
  // The surface holds its own coordinates and indices, so the icosahedron can go whether or not
  // the conversion worked.
  ICOfree(&ico);
  return mris;
}
