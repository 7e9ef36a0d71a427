// Dense warps: the file in both forms with every trailer item, truncated and
// lying files, failed writes, the local-volume measures, position sets,
// initialisation, sampling and inversion against a known affine, the
// per-node volumes, and the volume reader and writer rows.
#include "gcamorph.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "gca.h"
#include "atlas_test_files.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"
#include "transform.h"
#include "volume_checks.h"

namespace {

using kqtest::BeBytes;
using kqtest::Bytes;
using kqtest::TempDir;
using GcamOwner = kqtest::Owned<GCA_MORPH, GCAMfree>;

// Every node's current and original position set from a function.
template <typename F> void placeNodes(GCA_MORPH *g, F pos) {
  // The walk is serial with z running fastest, so a functor that carries state sees the nodes in
  // one fixed order. The seeded jitter and the area lists of the thread-count test rely on this.
  for (int x = 0; x < g->width; x++)
    for (int y = 0; y < g->height; y++)
      for (int z = 0; z < g->depth; z++) {
        GCA_MORPH_NODE &n = g->nodes[x][y][z];
        pos(x, y, z, &n);
      }
}

// The three voxel sizes and the three centre coordinates all differ for a non-zero c, so a field
// stored in the wrong place shows up as a difference. snprintf cuts a name that is too long and
// still terminates it, which lets telltaleWarp pass 600 characters.
void setGeom(VOL_GEOM *vg, int w, int h, int d, float size, float c, const std::string &name) {
  initVolGeom(vg);
  vg->valid = 1;
  vg->width = w, vg->height = h, vg->depth = d;
  vg->xsize = size, vg->ysize = size * 1.25f, vg->zsize = size * 1.5f;
  vg->c_r = c, vg->c_a = -2 * c, vg->c_s = 3 * c;
  std::snprintf(vg->fname, sizeof vg->fname, "%s", name.c_str());
}

// A 5 x 4 x 3 warp with every field a file keeps set to something telling.
GCA_MORPH *telltaleWarp() {
  GCA_MORPH *g = GCAMalloc(5, 4, 3);
  // The spacing enters the expected original volume as its cube: 2^3 = 8, divided by the affine's
  // determinant.
  g->spacing = 2;
  g->exp_k = 0.3;
  g->type = GCAM_RAS;
  // Each coordinate is a multiple of 1/8 and so survives the narrowing from double to the file's
  // 32-bit float exactly. Node (4, 3, 2), for example, gets origx 8.25 and x = 8.25 + 2 - 0.375 =
  // 9.875, and its label is 432.
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->origx = 2 * x + 0.25, n->origy = 2 * y + 0.5, n->origz = 2 * z + 0.75;
    n->x = n->origx + 0.5 * x - 0.125 * y;
    n->y = n->origy + 0.25 * z;
    n->z = n->origz - 0.375 * x;
    n->xn = x + 1, n->yn = 2 * y, n->zn = z + 7;
    n->label = 100 * x + 10 * y + z;
  });
  // One node that stores nothing (an empty node), one at the origin that
  // has moved (not empty).
  GCA_MORPH_NODE &e = g->nodes[1][1][1];
  // Both position sets must be zero for the node to count as empty. The label and the node indices
  // set above stay, and the round trip still expects them back.
  e.x = e.y = e.z = e.origx = e.origy = e.origz = 0;
  GCA_MORPH_NODE &m = g->nodes[2][1][1];
  m.origx = m.origy = m.origz = 0;
  m.x = 1;
  // The image name is longer than the 512-byte name field of the file, so this warp also tests how
  // a name is cut. The two geometries differ in every number, so an exchange of image and atlas
  // would be noticed.
  setGeom(&g->image, 23, 17, 11, 2, 1.5f, std::string(600, 'i'));
  setGeom(&g->atlas, 10, 8, 6, 1, -4, "atlas.qvz");
  // rptr is indexed from 1. The matrix is diagonal apart from its translations, which do not
  // affect the determinant, so det is 2 * 1 * 1 = 2.
  g->m_affine = MatrixIdentity(4, nullptr);
  g->m_affine->rptr[1][1] = 2;
  g->m_affine->rptr[1][4] = 1.5f;
  g->m_affine->rptr[3][4] = -2.25f;
  return g;
}

// Bytes of a warp file: header, nodes from pos, then the trailer bytes.
Bytes warpFile(int w, int h, int d, int spacing, const Bytes &trailer, float version = 1.0f) {
  // Six values of 4 bytes make the 24-byte header. Each node then adds six floats and three
  // integers, 36 bytes, and the tests that cut files short count on these two sizes.
  BeBytes b;
  b.f32(version).i32(w).i32(h).i32(d).i32(spacing).f32(0.5f);
  // The original and current positions are equal and start at 1, so no node has all its
  // coordinates at zero and none is read as empty. With z running fastest, node (x, y, z) is
  // record (x * h + y) * d + z.
  for (int x = 0; x < w; x++)
    for (int y = 0; y < h; y++)
      for (int z = 0; z < d; z++)
        b.f32(x + 1).f32(y + 1).f32(z + 1).f32(x + 1).f32(y + 1).f32(z + 1).i32(x).i32(y).i32(z);
  // The trailer goes in as it stands, with no length or end mark added, so a caller can pass none,
  // several items, or an item that stops half-way.
  b.b.insert(b.b.end(), trailer.begin(), trailer.end());
  return b.b;
}

// A geometry block of a warp file.
void geomBlock(BeBytes *b, int valid, int w, int h, int d, const std::string &name) {
  // One block takes 16 bytes of integers, 60 bytes of floats and 512 bytes of name, 588 in all. A
  // geometry item holds two blocks after its 4-byte id, image first and atlas second, which makes
  // 1180 bytes.
  b->i32(valid).i32(w).i32(h).i32(d);
  for (float f : {1.0f, 1.0f, 1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                  0.0f, 0.0f})
    b->f32(f);
  // resize pads a short name with zero bytes and cuts a long one, so the block keeps its fixed
  // length and whatever follows starts at the right offset.
  std::string n = name;
  n.resize(512, '\0');
  b->text(n);
}

// The matrix item's chunk: id 0, length 1600, the text block.
void matrixChunk(BeBytes *b, const char *text) {
  // The caller writes the item's own 4-byte id first. The 1600 counts only the text, not the 12
  // bytes of chunk id and length before it, so the whole item takes 4 + 12 + 1600 = 1616 bytes.
  b->i32(0).i64(1600);
  std::string t = text;
  t.resize(1600, '\0');
  b->text(t);
}

// gtest builds a new fixture object for each test, so dir_ is not carried over from one test to
// the next. The failed-write test counts the files in it, so helpers must not leave extra files
// there.
class Gcamorph : public testing::Test {
 protected:
  std::string path(const std::string &n) const { return dir_.file(n); }
  TempDir dir_;
};

// ------------------------------------------------------------ the file

class GcamFiles : public Gcamorph, public testing::WithParamInterface<const char *> {};

// The extension is the test parameter and decides the form on disk. Apart from the gzip check,
// both forms must pass the same expectations.
TEST_P(GcamFiles, EveryFieldOfTheFileRoundTrips) {
  const std::string name = path(std::string("w") + GetParam());
  GcamOwner src(telltaleWarp());
  // The capture spans both the write and the read because the writer prints to stdout. gtest
  // allows one capture per stream at a time, so it has to be collected before another one starts.
  testing::internal::CaptureStdout();
  ASSERT_EQ(GCAMwrite(src, name.c_str()), 0);
  GcamOwner back(GCAMread(name.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back.p);
  EXPECT_NE(out.find("GCAMwrite\n"), std::string::npos);
  const Bytes raw = kqtest::readBytes(name);
  // A gzip stream begins with the bytes 1f 8b. The check uses the raw bytes, since reading through
  // zlib would hide the difference between the two forms.
  const bool gz = raw.size() > 2 && raw[0] == 0x1f && raw[1] == 0x8b;
  EXPECT_EQ(gz, name.find(".m3z") != std::string::npos);
  // Header, 36 bytes per node, then items 10, 11, 12 and 31.
  EXPECT_EQ(kqtest::inflated(name).size(),
            24u + 36 * 60 + (4 + 2 * 588) + 8 + (4 + 4 * 60) + (4 + 12 + 1600));

  EXPECT_EQ(back->width, 5);
  EXPECT_EQ(back->height, 4);
  EXPECT_EQ(back->depth, 3);
  EXPECT_EQ(back->spacing, 2);
  EXPECT_FLOAT_EQ(back->exp_k, 0.3f);
  EXPECT_EQ(back->type, GCAM_RAS);
  EXPECT_EQ(back->has_labels, 1);
  for (int x = 0; x < 5; x++)
    for (int y = 0; y < 4; y++)
      for (int z = 0; z < 3; z++) {
        SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
        const GCA_MORPH_NODE &a = src->nodes[x][y][z], &b = back->nodes[x][y][z];
        // Nodes hold doubles in memory but the file holds 32-bit floats, so the source is narrowed
        // before an exact comparison.
        EXPECT_EQ(b.x, float(a.x));
        EXPECT_EQ(b.y, float(a.y));
        EXPECT_EQ(b.z, float(a.z));
        EXPECT_EQ(b.origx, float(a.origx));
        EXPECT_EQ(b.origz, float(a.origz));
        EXPECT_EQ(b.xn, a.xn);
        EXPECT_EQ(b.yn, a.yn);
        EXPECT_EQ(b.zn, a.zn);
        EXPECT_EQ(b.label, a.label);
        // spacing^3 / det of the affine (2) for every node.
        EXPECT_FLOAT_EQ(b.orig_area, 4.0f);
      }
  EXPECT_EQ(back->nodes[1][1][1].invalid, GCAM_NODE_EMPTY);
  EXPECT_NE(back->nodes[2][1][1].invalid, GCAM_NODE_EMPTY);
  // This node lies on the x = 0 face of the grid, and the reader marks it as having no usable
  // volume although it stores ordinary positions.
  EXPECT_EQ(back->nodes[0][2][1].invalid, GCAM_NODE_AREA_INVALID);
  for (const auto &pair : {std::make_pair(&src->image, &back->image),
                           std::make_pair(&src->atlas, &back->atlas)}) {
    EXPECT_EQ(vg_firstDifference(pair.first, pair.second, 1e-6), 0);
    EXPECT_EQ(pair.second->valid, 1);
  }
  // The name field is 512 bytes with its terminating zero, so 511 of the 600 characters come back.
  EXPECT_EQ(std::string(back->image.fname), std::string(511, 'i'));
  EXPECT_STREQ(back->atlas.fname, "atlas.qvz");
  ASSERT_TRUE(back->m_affine);
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      EXPECT_NEAR(back->m_affine->rptr[r][c], src->m_affine->rptr[r][c], 1e-6) << r << c;
  // The trailer has no item for the determinant. The reader works it out from the matrix, so it
  // has to agree with the affine's scale of 2.
  EXPECT_FLOAT_EQ(back->det, 2.0f);
}

// The .m3z form is compressed and the .m3d form is plain.
INSTANTIATE_TEST_SUITE_P(Forms, GcamFiles, testing::Values(".m3z", ".m3d"));

TEST_F(Gcamorph, CompressedWarpsTravelThroughGzipBothWays) {
  const char *gzip = "/usr/bin/gzip";
  // The test needs an independent gzip program to compare with, so it is skipped rather than
  // failed on a machine without one.
  if (access(gzip, X_OK) != 0)
    GTEST_SKIP() << "gzip not installed";
  GcamOwner src(telltaleWarp());
  const std::string m3z = path("w.m3z"), m3d = path("w.m3d");
  testing::internal::CaptureStdout();
  ASSERT_EQ(GCAMwrite(src, m3z.c_str()), 0);
  ASSERT_EQ(GCAMwrite(src, m3d.c_str()), 0);
  testing::internal::GetCapturedStdout();
  // Ours unpacked by gzip: the bytes of the uncompressed form.
  const kqtest::ChildResult un = kqtest::runProgram(gzip, {"-dc", m3z});
  ASSERT_TRUE(un.exited && un.status == 0) << un.err;
  // Compression may only wrap the data, so the unpacked stream has to equal the plain file byte
  // for byte, header and trailer included.
  EXPECT_EQ(Bytes(un.out.begin(), un.out.end()), kqtest::readBytes(m3d));
  // gzip's packing read by us: the same warp as the uncompressed file.
  const kqtest::ChildResult packed = kqtest::runProgram(gzip, {"-c", "-9", m3d});
  ASSERT_TRUE(packed.exited && packed.status == 0) << packed.err;
  const std::string theirs = path("gzip.m3z");
  // gz stays false because the bytes are already a gzip stream. Setting it would compress them a
  // second time.
  kqtest::writeFile(theirs, Bytes(packed.out.begin(), packed.out.end()), false);
  testing::internal::CaptureStdout();
  GcamOwner a(GCAMread(m3d.c_str())), b(GCAMread(theirs.c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a.p && b.p);
  ASSERT_EQ(b->width * b->height * b->depth, a->width * a->height * a->depth);
  for (int x = 0; x < a->width; x++)
    for (int y = 0; y < a->height; y++)
      for (int z = 0; z < a->depth; z++) {
        const GCA_MORPH_NODE &m = a->nodes[x][y][z], &n = b->nodes[x][y][z];
        // Both warps were decoded from the same bytes, so the comparisons are exact, with no
        // tolerance for rounding.
        ASSERT_EQ(m.x, n.x);
        ASSERT_EQ(m.origy, n.origy);
        ASSERT_EQ(m.zn, n.zn);
        ASSERT_EQ(m.label, n.label);
        ASSERT_EQ(m.invalid, n.invalid);
      }
  EXPECT_EQ(vg_firstDifference(&a->image, &b->image, 1e-6), 0);
  EXPECT_STREQ(a->atlas.fname, b->atlas.fname);
  EXPECT_EQ(b->type, a->type);
  EXPECT_EQ(b->det, a->det);
}

TEST_F(Gcamorph, EachTrailerItemAloneAndUnknownIdsPassedOver) {
  const int n = 4 * 4 * 4;
  // Labels follow the order of the node records and start at 3, so none equals the 0 that a warp
  // without labels reports. Node (1, 2, 3) is entry 1 * 16 + 2 * 4 + 3 = 27 and gets label 30.
  BeBytes labels;
  labels.i32(TAG_GCAMORPH_LABELS);
  for (int i = 0; i < n; i++)
    labels.i32(i + 3);
  BeBytes geom;
  geom.i32(GCAMORPH_GEOM);
  geomBlock(&geom, 1, 9, 8, 7, "img");
  geomBlock(&geom, 1, 4, 4, 4, "atl");
  // The matrix text lists 16 numbers row by row. The first matrix has only its last element set
  // and so determinant 0; the second mirrors the x axis and has determinant -1.
  BeBytes det0, detNeg, kindAfterUnknown;
  det0.i32(TAG_GCAMORPH_XFORM);
  matrixChunk(&det0, "Matrix 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1");
  detNeg.i32(TAG_GCAMORPH_XFORM);
  matrixChunk(&detNeg, "Matrix -1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1");
  // The unknown id 77 carries no payload here. The reader has to step over just its four bytes to
  // find the next id, or it would take the kind's id for data.
  kindAfterUnknown.i32(77).i32(TAG_GCAMORPH_KIND).i32(GCAM_RAS);
  // The columns after the trailer are the expected type, has_labels, image.valid, whether an
  // affine is present, det, and the original volume and state of node (2, 2, 2), which has
  // neighbours on every side.
  const struct {
    const char *what;
    Bytes trailer;
    int type, hasLabels, imageValid;
    bool affine;
    double det;
    float origArea; // of interior node (2, 2, 2)
    int interiorState;
  } cases[] = {
      {"no items", {}, GCAM_VOX, 0, 0, false, 1.0, 1.0f, GCAM_NODE_VALID},
      {"labels", labels.b, GCAM_VOX, 1, 0, false, 1.0, 1.0f, GCAM_NODE_VALID},
      {"geometry", geom.b, GCAM_VOX, 0, 1, false, 1.0, 1.0f, GCAM_NODE_VALID},
      {"unknown id, then kind", kindAfterUnknown.b, GCAM_RAS, 0, 0, false, 1.0, 1.0f,
       GCAM_NODE_VALID},
      // det 0: the original measures become those of the original positions.
      {"singular affine", det0.b, GCAM_VOX, 0, 0, true, 0.0, 1.0f, GCAM_NODE_VALID},
      // A negative det leaves them 0, and every valid node unusable.
      {"mirroring affine", detNeg.b, GCAM_VOX, 0, 0, true, -1.0, 0.0f, GCAM_NODE_AREA_INVALID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p =
        kqtest::writeFile(path("t.m3d"), warpFile(4, 4, 4, 1, c.trailer));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GcamOwner g(GCAMread(p.c_str()));
    testing::internal::GetCapturedStdout();
    // An unknown id or an unusual affine is accepted input, so the word "error" must not turn up
    // on stderr for any of these rows.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("error"), std::string::npos);
    ASSERT_TRUE(g.p);
    EXPECT_EQ(g->type, c.type);
    EXPECT_EQ(g->has_labels, c.hasLabels);
    EXPECT_EQ(g->image.valid, c.imageValid);
    EXPECT_EQ(g->m_affine != nullptr, c.affine);
    EXPECT_DOUBLE_EQ(g->det, c.det);
    // Without an affine the spacing is 1 and det stays 1, which gives 1^3 / 1 = 1. A singular
    // affine cannot be divided by, and there the 1 comes from the unit spacing of the stored
    // positions.
    EXPECT_FLOAT_EQ(g->nodes[2][2][2].orig_area, c.origArea);
    EXPECT_EQ(g->nodes[2][2][2].invalid, c.interiorState);
    EXPECT_EQ(g->nodes[1][2][3].label, c.hasLabels ? 1 * 16 + 2 * 4 + 3 + 3 : 0);
    if (c.imageValid) {
      EXPECT_EQ(g->image.width, 9);
      EXPECT_STREQ(g->atlas.fname, "atl");
    }
  }
}

TEST_F(Gcamorph, BadAndLyingFilesAreRefused) {
  // The image block calls itself valid but has width 0, while the atlas block behind it is sound,
  // so the refusal has to come from checking the dimensions.
  BeBytes zeroWidth;
  zeroWidth.i32(GCAMORPH_GEOM);
  geomBlock(&zeroWidth, 1, 0, 8, 7, "img");
  geomBlock(&zeroWidth, 1, 4, 4, 4, "atl");
  // The item promises one label for each of the 64 nodes, 256 bytes, but the file ends after two
  // labels.
  BeBytes shortLabels;
  shortLabels.i32(TAG_GCAMORPH_LABELS).i32(1).i32(2);
  // The 24-byte header claims 10^15 nodes, which at 36 bytes each would need 3.6 * 10^16 bytes.
  // The count does not fit in 32 bits either, so it has to be computed in a wider type before it
  // is compared with the file.
  BeBytes lying;
  lying.f32(1).i32(100000).i32(100000).i32(100000).i32(1).f32(0);
  // One row keeps ten whole records of 64 and is written through gzip, so the shortage appears
  // only while the data is being unpacked.
  const struct {
    const char *what;
    Bytes bytes;
    bool gz;
    const char *message;
  } cases[] = {
      {"version 2", warpFile(2, 2, 2, 1, {}, 2.0f), false, "invalid version # 2.000"},
      {"10^15 nodes", lying.b, false, "cannot be in a file"},
      {"10^15 nodes, compressed", lying.b, true, "cannot be in a file"},
      {"no nodes", warpFile(0, 2, 2, 1, {}), false, "is empty"},
      {"spacing 0", warpFile(2, 2, 2, 0, {}), false, "spacing 0 is not usable"},
      {"spacing -2", warpFile(2, 2, 2, -2, {}), false, "spacing -2 is not usable"},
      {"geometry of width 0", warpFile(4, 4, 4, 1, zeroWidth.b), false, "geometry is not usable"},
      {"labels cut short", warpFile(4, 4, 4, 1, shortLabels.b), false, "inside its node labels"},
      {"nodes cut short", kqtest::prefix(warpFile(4, 4, 4, 1, {}), 24 + 36 * 10), true,
       "inside its node records"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The extension follows the gz flag so that the name and the form of the file agree.
    const std::string p = kqtest::writeFile(path(c.gz ? "bad.m3z" : "bad.m3d"), c.bytes, c.gz);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GCAMread(p.c_str()), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // A missing file is reported on stdout, unlike the refusals above, which go to stderr. That is
  // why the captured stream changes here.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GCAMread(path("missing.m3z").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: cannot find or read " + path("missing.m3z") + "\n");
}

TEST_F(Gcamorph, EveryCutOfAFileIsAnErrorUnlessItFallsBetweenItems) {
  // telltaleWarp is used because its file carries all four trailer items, which gives cuts inside
  // and between each of them.
  GcamOwner src(telltaleWarp());
  const std::string full = path("full.m3d");
  testing::internal::CaptureStdout();
  ASSERT_EQ(GCAMwrite(src, full.c_str()), 0);
  testing::internal::GetCapturedStdout();
  const Bytes bytes = kqtest::readBytes(full);
  // Where each trailer item starts, and where its payload ends.
  const size_t nodesEnd = 24 + 36 * 60;
  // The offsets add up the item sizes: 1180 for the geometries, then 8 for the kind, then 4 + 4 *
  // 60 = 244 for the labels. The matrix item therefore starts at 1432 past the nodes and fills the
  // last 1616 bytes.
  const size_t starts[] = {nodesEnd, nodesEnd + 1180, nodesEnd + 1188, nodesEnd + 1432};
  const size_t ends[] = {nodesEnd + 1180, nodesEnd + 1188, nodesEnd + 1432, bytes.size()};
  ASSERT_EQ(bytes.size(), nodesEnd + 1432 + 1616);
  // Every byte around the edges of the header, the nodes and each item,
  // and a sample of the bytes between them.
  std::vector<size_t> cuts;
  for (size_t n = 0; n < bytes.size(); n++) {
    // The margin is written as n + 6 >= e, not n >= e - 6, because size_t would wrap round for an
    // edge smaller than 6.
    bool nearEdge = n < 30 || (n + 6 >= nodesEnd && n <= nodesEnd + 6);
    for (size_t e : {starts[0], starts[1], starts[2], starts[3], ends[3]})
      nearEdge = nearEdge || (n + 6 >= e && n <= e + 6);
    if (nearEdge || n % 53 == 0)
      cuts.push_back(n);
  }
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  for (size_t n : cuts) {
    // A cut inside an item's 4-byte id counts as the end of the trailer; once the id is whole, its
    // payload must be whole too. With the nodes ending at 2184, cuts at 2184 to 2187 are read,
    // 2188 to 3363 are refused, and 3364 is read again.
    bool complete = n >= nodesEnd;
    for (int i = 0; i < 4; i++)
      if (n >= starts[i] + 4 && n < ends[i])
        complete = false; // inside an item's payload
    const std::string p = kqtest::writeFile(path("cut.m3d"), kqtest::prefix(bytes, n));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GcamOwner g(GCAMread(p.c_str()));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(g.p != nullptr, complete) << "cut at " << n;
  }
  // The thread count is a setting of the whole process, so the earlier value is put back for the
  // tests that follow.
  omp_set_num_threads(saved);
}

TEST_F(Gcamorph, AFailedWriteLeavesNoFileAndKeepsWhatWasThere) {
  // The small warp has 8 * 36 = 288 bytes of node records. The large one has 8000 * 36 = 288000,
  // far over the 4096-byte limit set below, so its write is certain to run out of room.
  GcamOwner small(GCAMalloc(2, 2, 2));
  GcamOwner big(GCAMalloc(20, 20, 20));
  const std::string name = path("w.m3d");
  testing::internal::CaptureStdout();
  ASSERT_EQ(GCAMwrite(small, name.c_str()), 0);
  const Bytes before = kqtest::readBytes(name);
  testing::internal::CaptureStderr();
  EXPECT_EQ(GCAMwrite(small, path("no/such/dir/w.m3z").c_str()), ERROR_BAD_ARGUMENT);
  // /dev/full opens normally but fails each write for lack of space. That separates a failed write
  // from the failed open before it, and the two return different codes.
  EXPECT_EQ(GCAMwrite(small, "/dev/full"), ERROR_BAD_FILE_DATA);
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("could not open file"), std::string::npos) << err;
  EXPECT_NE(err.find("GCAMwrite(/dev/full): could not write file"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(path("no")));

  // A write that runs out of room half-way (a file-size limit): the earlier
  // file survives byte for byte, through the warp writer and the volume
  // writer's warp row alike, and no temporary file is left.
  for (bool dispatch : {false, true}) {
    SCOPED_TRACE(dispatch ? "MRIwrite" : "GCAMwrite");
    // The size limit and the ignored signal belong to the whole process, so they are set in a
    // child and the test program itself keeps its own.
    const kqtest::ChildResult r = kqtest::runChild([&] {
      // The parent's OpenMP threads do not exist in the child.
      omp_set_num_threads(1);
      // By default SIGXFSZ kills a process that exceeds its file-size limit. Ignoring it makes the
      // write return an error, which is the path under test.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      int rc;
      if (dispatch) {
        MriPtr disp(MRIallocSequence(20, 20, 20, MRI_FLOAT, 3));
        rc = MRIwrite(disp.get(), name.c_str());
      } else {
        rc = GCAMwrite(big, name.c_str());
      }
      // _exit does not flush stdio buffers, so the child's output has to be pushed out first.
      std::fflush(stdout);
      // Leaving through _exit also skips destructors and exit handlers, so the child does not
      // clean up objects it merely copied from the parent. Status 3 tells a reported write error
      // from a crash.
      _exit(rc == 0 ? 0 : 3);
    });
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(kqtest::readBytes(name), before);
    // The one file expected is the small warp written at the start. A temporary file left by
    // either writer would raise the count to 2.
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_.dir()))
      files += e.is_regular_file();
    EXPECT_EQ(files, 1);
  }
}

// ------------------------------------------------------ metric properties

TEST_F(Gcamorph, LocalVolumesOfSmallGrids) {
  testing::internal::CaptureStderr();
  {
    GcamOwner one(GCAMalloc(1, 1, 1));
    one->nodes[0][0][0].x = 1; // not empty
    // A single node has no neighbours, so neither volume term can be formed. It is marked unusable
    // and counted in the global Ginvalid, but it is not a fold, and neg stays 0.
    gcamComputeMetricProperties(one);
    EXPECT_EQ(one->nodes[0][0][0].invalid, GCAM_NODE_AREA_INVALID);
    EXPECT_EQ(Ginvalid, 1);
    EXPECT_EQ(one->neg, 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The message appears once per process, so only when no earlier test of
  // this process met a small grid.
  EXPECT_TRUE(err.empty() || err.find("too small for parallelism") != std::string::npos) << err;

  // Identity positions (shifted off the origin, which would make a node
  // empty): corners have one term, interior nodes both.
  GcamOwner g(GCAMalloc(3, 3, 3));
  // On this unit grid each term that can be formed equals 1. The first corner has only the term
  // towards higher indices, area1, and the last corner only the one towards lower indices, area2.
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->x = x + 1, n->y = y + 1, n->z = z + 1;
  });
  gcamComputeMetricProperties(g);
  const GCA_MORPH_NODE &lo = g->nodes[0][0][0], &hi = g->nodes[2][2][2], &mid = g->nodes[1][1][1];
  // With one term present, area is that term alone. Averaging it with the missing one would give
  // 0.5.
  EXPECT_FLOAT_EQ(lo.area, 1);
  EXPECT_FLOAT_EQ(lo.area1, 1);
  EXPECT_FLOAT_EQ(lo.area2, 0);
  EXPECT_FLOAT_EQ(hi.area, 1);
  EXPECT_FLOAT_EQ(hi.area1, 0);
  EXPECT_FLOAT_EQ(hi.area2, 1);
  EXPECT_FLOAT_EQ(mid.area1, 1);
  EXPECT_FLOAT_EQ(mid.area2, 1);

  // Next to an empty node a term keeps its previous value and the other
  // stands alone.
  GcamOwner e(GCAMalloc(4, 4, 4));
  placeNodes(e, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->x = x + 1, n->y = y + 1, n->z = z + 1;
  });
  GCA_MORPH_NODE &p = e->nodes[1][1][1];
  // A unit grid cannot yield 7, so finding it afterwards shows that the term was left alone. The
  // empty node lies on the +x side of p, the side area1 needs.
  p.area1 = 7;
  e->nodes[2][1][1].invalid = GCAM_NODE_EMPTY;
  gcamComputeMetricProperties(e);
  EXPECT_FLOAT_EQ(p.area1, 7);
  EXPECT_FLOAT_EQ(p.area2, 1);
  // The stale term must not leak into the total: averaging 7 and 1 would give 4 instead of 1.
  EXPECT_FLOAT_EQ(p.area, 1);
}

// Only nodes with an original volume may count as folded, so every node is given one first and a
// single node has it taken away.
TEST_F(Gcamorph, FoldedNodesAreCountedWhereTheyHadVolume) {
  GcamOwner g(GCAMalloc(6, 5, 4));
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->x = x + 1, n->y = y + 1, n->z = z + 1;
    n->orig_area = 1;
  });
  g->nodes[3][2][1].orig_area = 0; // no original volume: never counted
  // The swap puts node 2 at x = 4 and node 3 at x = 3. The step between them becomes -1, which
  // turns area1 of node 2 and area2 of node 3 negative.
  std::swap(g->nodes[2][2][1].x, g->nodes[3][2][1].x);
  gcamComputeMetricProperties(g);
  EXPECT_GT(g->neg, 0);
  const int withVolume = g->neg;
  g->nodes[3][2][1].orig_area = 1;
  gcamComputeMetricProperties(g);
  // The positions have not changed, so the count must rise by exactly the one node that regained
  // its volume. A count carried over from the earlier call would be larger.
  EXPECT_EQ(g->neg, withVolume + 1);
  EXPECT_LE(g->nodes[2][2][1].area1, 0);
}

TEST_F(Gcamorph, MeasuresDoNotDependOnTheThreadCount) {
  GcamOwner g(GCAMalloc(31, 23, 17));
  // The generator's state is unsigned, so its overflow wraps in a defined way and the jitter is
  // the same on every run.
  unsigned seed = 7;
  placeNodes(g, [&seed](int x, int y, int z, GCA_MORPH_NODE *n) {
    // The remainder is 0 to 999, so the offset runs from 0 to about 1.43. That exceeds the node
    // distance of 1, so neighbours can change places and folds occur.
    auto jitter = [&seed] { return (static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 1000) / 700.0; };
    n->x = x + jitter(), n->y = y + jitter(), n->z = z + jitter();
    n->orig_area = 1;
  });
  std::vector<float> areas[2];
  int negs[2], invalids[2];
  const int saved = omp_get_max_threads();
  for (int t = 0; t < 2; t++) {
    // Both rounds measure the same positions, which were drawn once before the loop, first with
    // one thread and then with four.
    omp_set_num_threads(t == 0 ? 1 : 4);
    gcamComputeMetricProperties(g);
    negs[t] = g->neg;
    invalids[t] = Ginvalid;
    placeNodes(g, [&](int, int, int, GCA_MORPH_NODE *n) {
      areas[t].push_back(n->area);
      areas[t].push_back(n->area2);
    });
  }
  omp_set_num_threads(saved);
  // Without some folded nodes the comparison of the two counts would prove nothing.
  EXPECT_GT(negs[0], 0);
  EXPECT_EQ(negs[0], negs[1]);
  EXPECT_EQ(invalids[0], invalids[1]);
  // The floats are compared exactly, so a sum whose rounding depends on how the work is split
  // between threads would fail here.
  EXPECT_EQ(areas[0], areas[1]);
}

TEST_F(Gcamorph, PositionSetsCopyOnlyBetweenTheirAllowedPairs) {
  GcamOwner g(GCAMalloc(2, 3, 2));
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->x = x + 0.5, n->y = y, n->z = z;
    n->xs3 = 9;
  });
  // The rows run in order and share one warp. The last row copies what the row before it stored,
  // so moving them would change the values checked below.
  const struct {
    int from, to, rc;
    const char *message;
  } cases[] = {
      {GCAM_POS_CURRENT, GCAM_POS_CURRENT, ERROR_BAD_ARGUMENT, "unsupported to 2"},
      {GCAM_POS_ORIG, GCAM_POS_SAVED3, ERROR_BAD_ARGUMENT, "unsupported to 4"},
      {7, GCAM_POS_ORIG, ERROR_BAD_ARGUMENT, "unsupported from 7"},
      {GCAM_POS_CURRENT, GCAM_POS_SAVED3, 0, ""},
      {GCAM_POS_SAVED3, GCAM_POS_SAVED, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GCAMcopyNodePositions(g, c.from, c.to), c.rc);
    // An empty message is found at position 0 in any string, so the rows that succeed pass this
    // check too.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
  }
  // The old value 9 is replaced by the current x of node 1, which is 1 + 0.5. It then travels on
  // to xs, and the source itself stays as it was.
  EXPECT_EQ(g->nodes[1][2][1].xs3, 1.5);
  EXPECT_EQ(g->nodes[1][2][1].xs, 1.5);
  EXPECT_EQ(g->nodes[1][2][1].x, 1.5);

  // det 2 keeps the original measures, det 0 takes the current ones.
  for (double det : {2.0, 0.0}) {
    g->det = det;
    // The original volume is set to 5 again in each round, so the second round does not start from
    // what the first one left.
    placeNodes(g, [](int, int, int, GCA_MORPH_NODE *n) { n->orig_area = 5; });
    GCAMstoreMetricProperties(g);
    EXPECT_FLOAT_EQ(g->nodes[0][0][0].orig_area, det == 0 ? g->nodes[0][0][0].area : 5.0f);
  }
}

// -------------------------------------------- initialisation and sampling

// A voxel-to-voxel transform (image voxel to atlas voxel).
TRANSFORM *voxTransform(const float m[12]) {
  // m holds the upper three rows of the matrix, row by row from 0, whereas rptr counts from 1, so
  // m[7] lands in rptr[2][4]. The caller owns the result and frees it with TransformFree.
  TRANSFORM *t = TransformAlloc(LINEAR_VOX_TO_VOX, nullptr);
  MATRIX *mat = static_cast<LTA *>(t->xform)->xforms[0].matrix;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++)
      mat->rptr[r + 1][c + 1] = m[4 * r + c];
  return t;
}

using TransformOwner = kqtest::Owned<TRANSFORM, TransformFree>;

TEST_F(Gcamorph, InitialisedWithoutAtlasOrTransformItIsTheIdentity) {
  MriPtr image(MRIalloc(4, 5, 6, MRI_FLOAT));
  GcamOwner g(GCAMalloc(4, 5, 6));
  testing::internal::CaptureStderr();
  // With no transform, GCAMinit still creates an affine and the inverse index maps. The loop below
  // reads the maps without calling GCAMinvert first.
  ASSERT_EQ(GCAMinit(g, image.get(), nullptr, nullptr, 0), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g->spacing, 1);
  EXPECT_EQ(g->type, GCAM_VOX);
  EXPECT_FLOAT_EQ(g->det, 1);
  ASSERT_TRUE(g->m_affine);
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 5; y++)
      for (int z = 0; z < 6; z++) {
        const GCA_MORPH_NODE &n = g->nodes[x][y][z];
        ASSERT_EQ(n.x, x);
        ASSERT_EQ(n.origz, z);
        ASSERT_EQ(MRIgetVoxVal(g->mri_xind, x, y, z, 0), x);
        ASSERT_EQ(MRIgetVoxVal(g->mri_yind, x, y, z, 0), y);
        ASSERT_EQ(MRIgetVoxVal(g->mri_zind, x, y, z, 0), z);
      }
  // The return value is the number of labels changed, which is 0 for a warp that has no atlas.
  EXPECT_EQ(GCAMcomputeLabels(image.get(), g), 0);
}

// An affine from image voxels to atlas voxels on an unequal 2 mm grid: the
// warp made from it samples and inverts it to within 0.01 mm.
class AffineWarp : public Gcamorph {
 protected:
  // The affine turns by 10 degrees about z, scales by 1.05 and shifts each axis by a different
  // amount, so swapped axes or a reversed direction cannot pass. A failed ASSERT in SetUp keeps
  // the test body from running.
  void SetUp() override {
    image_.reset(MRIalloc(23, 17, 11, MRI_FLOAT));
    MRIsetResolution(image_.get(), 2, 2, 2);
    const double a = 10 * M_PI / 180, s = 1.05;
    const float m[12] = {float(s * std::cos(a)), float(-s * std::sin(a)), 0, 1.25f,
                         float(s * std::sin(a)), float(s * std::cos(a)), 0, -0.75f,
                         0, 0, float(s), 0.5f};
    // A copy of the matrix is kept so that forward can work out the expected points without using
    // the code under test.
    std::copy(m, m + 12, m_);
    transform_.p = voxTransform(m);
    gcam_.p = GCAMalloc(23, 17, 11);
    testing::internal::CaptureStderr();
    ASSERT_EQ(GCAMinit(gcam_, image_.get(), nullptr, transform_, 0), 0);
    testing::internal::GetCapturedStderr();
  }
  // The affine at a point.
  void forward(const float p[3], double out[3]) const {
    for (int r = 0; r < 3; r++)
      out[r] = m_[4 * r] * p[0] + m_[4 * r + 1] * p[1] + m_[4 * r + 2] * p[2] + m_[4 * r + 3];
  }
  MriPtr image_;
  TransformOwner transform_{nullptr};
  GcamOwner gcam_{nullptr};
  float m_[12];
};

TEST_F(AffineWarp, SamplesAndInvertsTheAffineToWithinAHundredthOfAMillimetre) {
  const double mm = 2, tol = 0.01;
  // wrapped only borrows the warp from gcam_. It lives on the stack and must not go to
  // TransformFree, or the warp would be freed twice.
  TRANSFORM wrapped = {MORPH_3D_TYPE, gcam_.p};
  int checked = 0;
  for (float x = 1.5f; x < 21; x += 2.25f)
    for (float y = 1.25f; y < 15; y += 1.75f)
      for (float z = 0.5f; z < 10; z += 1.5f) {
        const float y0[3] = {x, y, z};
        double atlas[3];
        forward(y0, atlas);
        // A point mapped outside the 23 x 17 x 11 node grid has no node cell to come back through,
        // so it is left out.
        if (atlas[0] < 0 || atlas[1] < 0 || atlas[2] < 0 || atlas[0] > 22 || atlas[1] > 16 ||
            atlas[2] > 10)
          continue;
        SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
        // Image to atlas through the inverse maps...
        float a[3];
        ASSERT_EQ(TransformSample(&wrapped, x, y, z, &a[0], &a[1], &a[2]), 0);
        for (int i = 0; i < 3; i++)
          EXPECT_NEAR(a[i] * mm, atlas[i] * mm, tol);
        // ... and back through the nodes.
        float b[3];
        // The sampled point a is fed back, not the exact one, so the errors of both directions add
        // up and must still stay within 0.01 mm, or 0.005 voxel.
        ASSERT_EQ(GCAMsampleMorph(gcam_, a[0], a[1], a[2], &b[0], &b[1], &b[2]), 0);
        for (int i = 0; i < 3; i++)
          EXPECT_NEAR(b[i] * mm, y0[i] * mm, tol);
        checked++;
      }
  // The loops offer 9 * 8 * 7 = 504 points. The bound makes sure the skip above has not emptied
  // the test.
  EXPECT_GT(checked, 100);
}

TEST_F(AffineWarp, SplattedInverseOfAShiftIsExactInsideTheImage) {
  // A fractional shift: every voxel away from the far faces is reached by
  // the splatted node indices with the weights of the shift itself.
  const float shift[12] = {1, 0, 0, -0.3f, 0, 1, 0, 0.45f, 0, 0, 1, -0.2f};
  TransformOwner t(voxTransform(shift));
  GcamOwner g(GCAMalloc(23, 17, 11));
  testing::internal::CaptureStderr();
  ASSERT_EQ(GCAMinit(g, image_.get(), nullptr, t, 0), 0);
  // GCAMinit has already made inverse maps, and GCAMinvert leaves existing maps alone. Without
  // this call the test would check the maps from initialisation, not the splatted ones.
  GCAMfreeInverse(g);
  ASSERT_EQ(GCAMinvert(g, image_.get()), 0);
  testing::internal::GetCapturedStderr();
  for (int x = 2; x < 21; x++)
    for (int y = 2; y < 15; y++)
      for (int z = 2; z < 9; z++) {
        const float p[3] = {float(x), float(y), float(z)};
        const double want[3] = {x - 0.3, y + 0.45, z - 0.2};
        // Both sides are multiplied by the 2 mm voxel size, so the tolerance is in millimetres.
        ASSERT_NEAR(MRIgetVoxVal(g->mri_xind, x, y, z, 0) * 2, want[0] * 2, 0.01) << p[0];
        ASSERT_NEAR(MRIgetVoxVal(g->mri_yind, x, y, z, 0) * 2, want[1] * 2, 0.01) << p[1];
        ASSERT_NEAR(MRIgetVoxVal(g->mri_zind, x, y, z, 0) * 2, want[2] * 2, 0.01) << p[2];
      }
  // Inverting again keeps the maps, also for another volume.
  MRI *kept = g->mri_xind;
  // The volume has a different size on purpose. The call still returns 0 and keeps the old maps,
  // so a caller who wants maps for another volume has to free the existing ones first.
  MriPtr other(MRIalloc(3, 3, 3, MRI_FLOAT));
  EXPECT_EQ(GCAMinvert(g, other.get()), 0);
  EXPECT_EQ(g->mri_xind, kept);
}

TEST_F(Gcamorph, SamplingAtTheEdgesAndNextToEmptyNodes) {
  GcamOwner g(GCAMalloc(6, 7, 8));
  // Each axis has its own offset, so a result shows which axis it came from: 12.5 can only be x
  // and 23.25 only y.
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->x = x + 10, n->y = y + 20, n->z = z + 30;
  });
  float x = -1, y = -1, z = -1;
  ASSERT_EQ(GCAMsampleMorph(g, 2.5f, 3.25f, 4.0f, &x, &y, &z), 0);
  EXPECT_FLOAT_EQ(x, 12.5f);
  EXPECT_FLOAT_EQ(y, 23.25f);
  EXPECT_FLOAT_EQ(z, 34.0f);
  ASSERT_EQ(GCAMsampleMorph(g, 0, 0, 0, &x, &y, &z), 0);
  EXPECT_FLOAT_EQ(x, 10);
  x = -1;
  // The last node along x has index 5, so 6 is outside the grid.
  EXPECT_EQ(GCAMsampleMorph(g, 6, 1, 1, &x, &y, &z), ERROR_BAD_ARGUMENT);
  // Comparisons with NaN are false, so a range test that only looks for values that are too small
  // or too large would let it through.
  EXPECT_EQ(GCAMsampleMorph(g, NAN, 1, 1, &x, &y, &z), ERROR_BAD_ARGUMENT);
  // The point (2.5, 2.5, 2.5) lies in the cell between nodes 2 and 3 on each axis, so node (3, 3,
  // 3) is one of its eight corners.
  g->nodes[3][3][3].invalid = GCAM_NODE_EMPTY;
  EXPECT_EQ(GCAMsampleMorph(g, 2.5f, 2.5f, 2.5f, &x, &y, &z), ERROR_BAD_ARGUMENT);
  // None of the three failed calls may touch the outputs, so x keeps the -1 set before them.
  EXPECT_EQ(x, -1);
  // With spacing 2 the point is divided first.
  g->spacing = 2;
  // 9 / 2 = 4.5 falls between nodes 4 and 5 and gives 14.5. Undivided, 9 would lie outside the six
  // nodes.
  ASSERT_EQ(GCAMsampleMorph(g, 9, 1, 1, &x, &y, &z), 0);
  EXPECT_FLOAT_EQ(x, 14.5f);

  // Backward through a transform holding the warp: the node at the voxel's
  // node index, clamped into the grid.
  TRANSFORM wrapped = {MORPH_3D_TYPE, g.p};
  // The spacing is still 2: 5 / 2 is cut to node 2, 100 / 2 = 50 is clamped to node 6, and the
  // negative index is clamped to node 0. Adding the offsets gives 12, 26 and 30.
  EXPECT_EQ(TransformSampleInverse(&wrapped, 5, 100, -3, &x, &y, &z), 0);
  EXPECT_FLOAT_EQ(x, 12);
  EXPECT_FLOAT_EQ(y, 26);
  EXPECT_FLOAT_EQ(z, 30);
  // Voxel (6, 7, 7) leads to the empty node (3, 3, 3). The call reports an error but still writes
  // that node's position, 3 + 10 = 13, whereas GCAMsampleMorph leaves its outputs alone on
  // failure.
  EXPECT_EQ(TransformSampleInverse(&wrapped, 6, 7, 7, &x, &y, &z), ERROR_BAD_ARGUMENT);
  EXPECT_FLOAT_EQ(x, 13);
}

TEST_F(Gcamorph, SamplingIntoAVolumeDoesNotDependOnTheThreadCount) {
  GcamOwner g(GCAMalloc(12, 9, 7));
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->x = 2 * x + 0.1 * y, n->y = 2 * y + 1, n->z = 2 * z - 0.2 * x + 1;
  });
  g->nodes[5][4][3].invalid = GCAM_NODE_EMPTY;
  // Twelve nodes two voxels apart reach x = 22, so the 25-wide volume also has voxels beyond the
  // grid.
  g->spacing = 2;
  MriPtr one(MRIallocSequence(25, 19, 15, MRI_FLOAT, 3)), four(MRIallocSequence(25, 19, 15, MRI_FLOAT, 3));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  ASSERT_EQ(GCAMwriteWarpToMRI(g, one.get()), one.get());
  omp_set_num_threads(4);
  ASSERT_EQ(GCAMwriteWarpToMRI(g, four.get()), four.get());
  omp_set_num_threads(saved);
  kqtest::expectSameVoxels(one.get(), four.get());
  // Every voxel holds what the point sampler gives there, to the bit.
  for (int z = 0; z < 15; z++)
    for (int y = 0; y < 19; y++)
      for (int x = 0; x < 25; x++) {
        float p[3] = {float(x), float(y), float(z)};
        const bool sampled = GCAMsampleMorph(g, x, y, z, &p[0], &p[1], &p[2]) == 0;
        // Each frame holds one component of the displacement, the sampled position minus the
        // voxel's own coordinate, and 0 where the sampler refuses the point.
        for (int f = 0; f < 3; f++)
          ASSERT_EQ(MRIgetVoxVal(one.get(), x, y, z, f), sampled ? p[f] - float(f == 0 ? x : f == 1 ? y : z) : 0.0f)
              << x << " " << y << " " << z << " " << f;
      }
  // Beyond the grid and next to the empty node there is no displacement.
  EXPECT_EQ(MRIgetVoxVal(one.get(), 24, 3, 3, 0), 0);
  // Voxel (11, 9, 7) divides to (5.5, 4.5, 3.5), and the lower corner of that cell is the empty
  // node (5, 4, 3).
  EXPECT_EQ(MRIgetVoxVal(one.get(), 11, 9, 7, 1), 0);
  // Voxel (4, 4, 4) falls exactly on node (2, 2, 2), whose y is 2 * 2 + 1 = 5, so the displacement
  // is 5 - 4 = 1.
  EXPECT_FLOAT_EQ(MRIgetVoxVal(one.get(), 4, 4, 4, 1), 1);
}

TEST_F(Gcamorph, InversionDoesNotDependOnTheThreadCount) {
  // Nodes two voxels apart with a twist and an empty node: many voxels are
  // reached by no node and are filled and relaxed.
  MriPtr image(MRIalloc(27, 21, 17, MRI_FLOAT));
  MriPtr maps[2][3];
  const int saved = omp_get_max_threads();
  for (int t = 0; t < 2; t++) {
    // The warp is built afresh in each round because GCAMinvert would keep the maps of the first
    // one.
    GcamOwner g(GCAMalloc(12, 9, 7));
    placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
      n->x = 2.2 * x + 0.15 * y, n->y = 2.1 * y + 0.7, n->z = 2.3 * z - 0.1 * x + 1.3;
    });
    g->nodes[5][4][3].invalid = GCAM_NODE_EMPTY;
    // GCAMinvert compares the volume it is given with the image size recorded in the warp.
    // GCAMinit is not used here, so the geometry has to be filled in by hand.
    getVolGeom(image.get(), &g->image);
    omp_set_num_threads(t == 0 ? 1 : 4);
    ASSERT_EQ(GCAMinvert(g, image.get()), 0);
    maps[t][0].reset(g->mri_xind), maps[t][1].reset(g->mri_yind), maps[t][2].reset(g->mri_zind);
    // The MriPtr objects now own the three maps. Clearing the pointers keeps GCAMfree from freeing
    // them a second time at the end of the round.
    g->mri_xind = g->mri_yind = g->mri_zind = nullptr;
  }
  omp_set_num_threads(saved);
  for (int a = 0; a < 3; a++) {
    SCOPED_TRACE(a);
    kqtest::expectSameVoxels(maps[0][a].get(), maps[1][a].get());
  }
  // A voxel beyond every node still gets an index from its neighbours.
  EXPECT_GT(MRIgetVoxVal(maps[0][0].get(), 26, 20, 16, 0), 10);
}

using GcaOwner = kqtest::Owned<GCA, GCAfree>;

TEST_F(Gcamorph, InitialisedAndLabelledFromAnAtlas) {
  // Prior spacing 1 and node spacing 2 over a 4^3 atlas volume.
  GcaOwner gca(gcaAllocMax(1, 1, 2, 4, 4, 4, 2, GCA_FLAG_NO_GIBBS));
  // The atlas arrays are indexed directly below, so the sizes that follow from the two spacings
  // are checked first.
  ASSERT_EQ(gca->prior_width, 4);
  ASSERT_EQ(gca->node_width, 2);
  GCA_PRIOR *tie = &gca->priors[1][1][1];
  tie->nlabels = 2;
  tie->labels[0] = 2, tie->priors[0] = 0.3f;
  tie->labels[1] = 41, tie->priors[1] = 0.3f;
  // With node spacing 2, prior cell (1, 1, 1) belongs to atlas node (0, 0, 0), so the classes of
  // both tied labels are placed there, with means 20 and 80.
  kqtest::classAt(gca, 0, 0, 0, 2, {20}, {1}, 4);
  kqtest::classAt(gca, 0, 0, 0, 41, {80}, {1}, 4);
  kqtest::classAt(gca, 1, 1, 1, 0, {10}, {1}, 3);
  MriPtr image(MRIalloc(4, 4, 4, MRI_FLOAT));
  // The intensity equals the mean of label 2. Initialisation goes by priors alone, so this value
  // matters only once GCAMcomputeLabels runs.
  MRIsetVoxVal(image.get(), 1, 1, 1, 0, 20);
  GcamOwner g(GCAMalloc(4, 4, 4));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(GCAMinit(g, image.get(), gca, nullptr, 0), 0);
  // Equal priors go to the later label; an empty cell takes label 0 with
  // the nearest class of label 0.
  const GCA_MORPH_NODE &n = g->nodes[1][1][1];
  EXPECT_EQ(n.label, 41);
  EXPECT_FLOAT_EQ(n.prior, 0.3f);
  EXPECT_EQ(n.n, 1);
  ASSERT_TRUE(n.gc);
  EXPECT_EQ(n.gc->means[0], 80);
  EXPECT_EQ(n.x, 1);
  EXPECT_EQ(n.origz, 1);
  // No prior was set for this cell. It lies in atlas node (1, 1, 1), whose class of label 0 has
  // mean 10.
  const GCA_MORPH_NODE &e = g->nodes[2][3][2];
  EXPECT_EQ(e.label, 0);
  EXPECT_FLOAT_EQ(e.prior, 1.0f);
  ASSERT_TRUE(e.gc);
  EXPECT_EQ(e.gc->means[0], 10);
  EXPECT_EQ(g->spacing, 1);
  EXPECT_EQ(g->atlas.width, 4);
  // By the intensities the tie goes to the label whose mean the image holds.
  EXPECT_EQ(GCAMcomputeLabels(image.get(), g), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "label assignment complete, 1 changed (1.56%)"),
            std::string::npos);
  EXPECT_EQ(n.label, 2);
  EXPECT_EQ(n.gc->means[0], 20);

  GcaOwner other(gcaAllocMax(1, 1, 1, 2, 2, 3, 0, 0));
  // A size mismatch ends the process instead of returning a code, so the call runs in a child
  // whose exit status and stderr are then examined.
  const kqtest::ChildResult r = kqtest::runChild([&] {
    GcamOwner small(GCAMalloc(2, 2, 2));
    MriPtr img(MRIalloc(2, 2, 3, MRI_FLOAT));
    GCAMinit(small, img.get(), other, nullptr, 0);
  });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("GCA_MORPH (2, 2, 2) must agree with GCA prior (2, 2, 3)"),
            std::string::npos);
}

// ---------------------------------------------------------------- volumes

TEST_F(Gcamorph, PerNodeQuantities) {
  GcamOwner g(GCAMalloc(3, 2, 2));
  // The volumes are written into this node by hand and read back without being recomputed, so the
  // rows can use combinations no real grid would give.
  GCA_MORPH_NODE &n = g->nodes[1][1][1];
  // Each row gives area, its two terms, the two original volumes, the state, the quantity asked
  // for and the expected value. The smaller term 0.01 gives -log10(0.01) = 2, for instance, while
  // a smaller term above 1 gives 0.
  const struct {
    const char *what;
    float area, area1, area2, orig, orig1;
    char invalid;
    int which;
    float value;
  } cases[] = {
      {"ratio without original volume", 3, 0, 0, 0, 0, GCAM_NODE_VALID, 16, 1},
      {"ratio", 3, 0, 0, 2, 0, GCAM_NODE_VALID, 16, 1.5f},
      {"log ratio without original volume", 3, 0, 0, 0, 0, GCAM_NODE_VALID, 22, 0},
      {"log ratio of opposite signs", -3, 0, 0, 2, 0, GCAM_NODE_VALID, 22, -100},
      {"log ratio", 2, 0, 0, 2, 0, GCAM_NODE_VALID, 22, 0},
      {"smaller term, folding log", 0, 0.01f, 0.5f, 1, 0, GCAM_NODE_VALID, 21, 2},
      {"smaller term above 1", 0, 2, 3, 1, 0, GCAM_NODE_VALID, 21, 0},
      {"smaller term", 0, 2, 3, 1, 0, GCAM_NODE_VALID, 20, 2},
      {"smaller term of an unusable node", 0, 2, 3, 1, 0, GCAM_NODE_AREA_INVALID, 20, 0},
      {"folded", 0, -1, 3, 1, 1, GCAM_NODE_VALID, 19, 1},
      {"folded without original volume", 0, -1, 3, 1, 0, GCAM_NODE_VALID, 19, 0},
      {"state", 0, 0, 0, 0, 0, GCAM_NODE_EMPTY, 24, GCAM_NODE_EMPTY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Every input is set anew for each row, so nothing remains from the row before.
    n.area = c.area, n.area1 = c.area1, n.area2 = c.area2;
    n.orig_area = c.orig, n.orig_area1 = c.orig1;
    n.invalid = c.invalid;
    MriPtr v(GCAMwriteMRI(g, nullptr, c.which));
    EXPECT_FLOAT_EQ(MRIgetVoxVal(v.get(), 1, 1, 1, 0), c.value);
  }
  // The new volume lies on the node grid with the atlas geometry at the
  // node spacing.
  g->spacing = 3;
  // The voxel size expected of the new volume is 1.5 * 3 = 4.5.
  g->atlas.xsize = 1.5f;
  placeNodes(g, [](int x, int, int, GCA_MORPH_NODE *m) { m->xn = x; });
  MriPtr v(GCAMwriteMRI(g, nullptr, 7));
  EXPECT_EQ(v->width, 3);
  EXPECT_FLOAT_EQ(v->xsize, 4.5f);
  EXPECT_EQ(MRIgetVoxVal(v.get(), 2, 0, 0, 0), 2);
  // An unknown quantity ends the process, so this call also needs a child.
  // GCAMmorphFieldFromAtlas, by contrast, returns null for a field it does not support.
  const kqtest::ChildResult r = kqtest::runChild([&] { GCAMwriteMRI(g, nullptr, 11); });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("GCAMwriteMRI(11): unknown which parameter"), std::string::npos);
}

TEST_F(Gcamorph, FieldsPulledIntoImageSpace) {
  MriPtr image(MRIalloc(6, 5, 4, MRI_FLOAT));
  GcamOwner g(GCAMalloc(6, 5, 4));
  testing::internal::CaptureStderr();
  GCAMinit(g, image.get(), nullptr, nullptr, 0);
  // Each axis has its own decimal digit in the label, so the 234 expected at voxel (4, 3, 2) would
  // expose swapped axes.
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) { n->label = x + 10 * y + 100 * z; });
  MriPtr labels(GCAMmorphFieldFromAtlas(g, image.get(), 3));
  MriPtr rows(GCAMmorphFieldFromAtlas(g, image.get(), 8));
  EXPECT_EQ(GCAMmorphFieldFromAtlas(g, image.get(), 14), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("GCAMmorphFieldFromAtlas: unsupported field 14"), std::string::npos);
  ASSERT_TRUE(labels && rows);
  EXPECT_EQ(labels->type, MRI_INT16);
  EXPECT_EQ(rows->type, MRI_FLOAT);
  EXPECT_EQ(MRIgetVoxVal(labels.get(), 4, 3, 2, 0), 234);
  EXPECT_EQ(MRIgetVoxVal(rows.get(), 4, 3, 2, 0), 3);
  const kqtest::ChildResult r = kqtest::runChild([&] {
    MriPtr wrong(MRIalloc(7, 5, 4, MRI_FLOAT));
    // The maps have to go first, since GCAMinvert would otherwise keep them and return before it
    // looks at the volume's size. Only the child's copy of the warp loses them.
    GCAMfreeInverse(g);
    GCAMinvert(g, wrong.get());
  });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("mri passed volume size ( 7 5 4 ) is different from the one used to "
                       "create M3D data ( 6 5 4 )"),
            std::string::npos);
}

TEST_F(Gcamorph, PositionsMoveBetweenVoxelsAndRas) {
  MriPtr image(MRIalloc(9, 8, 7, MRI_FLOAT));
  // Unequal voxel sizes and an off-centre origin make a mixed-up axis or a missing translation
  // visible in the RAS values.
  MRIsetResolution(image.get(), 1.5f, 2, 2.5f);
  image->c_r = 10, image->c_a = -5, image->c_s = 3;
  MRIreInitCache(image.get());
  GcamOwner g(GCAMalloc(9, 8, 7));
  testing::internal::CaptureStderr();
  GCAMinit(g, image.get(), nullptr, nullptr, 0);
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    // Node (3, 2, 4) gets (3.25, 1.5, 4.125), the point put through the matrix by hand below.
    n->x = x + 0.25, n->y = y - 0.5, n->z = z + 0.125;
  });
  ASSERT_EQ(GCAMvoxToRas(g), 0);
  EXPECT_EQ(g->type, GCAM_RAS);
  double ras[3];
  MatrixPtr v2r(MRIxfmCRS2XYZ(image.get(), 0));
  for (int i = 0; i < 3; i++)
    ras[i] = v2r->rptr[i + 1][1] * 3.25 + v2r->rptr[i + 1][2] * 1.5 + v2r->rptr[i + 1][3] * 4.125 +
             v2r->rptr[i + 1][4];
  const GCA_MORPH_NODE &n = g->nodes[3][2][4];
  EXPECT_NEAR(n.x, ras[0], 1e-4);
  EXPECT_NEAR(n.y, ras[1], 1e-4);
  EXPECT_NEAR(n.z, ras[2], 1e-4);
  // No volume is passed, so the warp has to convert back by the image geometry it recorded itself.
  // n still refers to the same node, because both conversions work in place.
  ASSERT_EQ(GCAMrasToVox(g, nullptr), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g->type, GCAM_VOX);
  EXPECT_NEAR(n.x, 3.25, 1e-4);
  EXPECT_NEAR(n.y, 1.5, 1e-4);
  EXPECT_NEAR(n.z, 4.125, 1e-4);
}

// --------------------------------------- the volume reader and writer rows

TEST_F(Gcamorph, DisplacementVolumesTravelAsWarpFiles) {
  MriPtr disp(MRIallocSequence(7, 5, 4, MRI_FLOAT, 3));
  MRIsetResolution(disp.get(), 2, 2, 2);
  disp->c_r = 3;
  MRIreInitCache(disp.get());
  // The values are multiples of 1/8, so adding the voxel index and taking it off again loses
  // nothing in float and the comparison can be exact. At voxel (0, 0, 0) the displacement is 0,
  // which makes that node an empty one.
  for (int f = 0; f < 3; f++)
    for (int z = 0; z < 4; z++)
      for (int y = 0; y < 5; y++)
        for (int x = 0; x < 7; x++)
          MRIsetVoxVal(disp.get(), x, y, z, f, 0.25f * (f + 1) * (x - y) + 0.125f * z);
  for (const char *name : {"d.m3z", "d.m3d"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(MRIwrite(disp.get(), path(name).c_str()), 0);
    MriPtr back(MRIread(path(name).c_str()));
    // The number after # in the name asks the reader for a single node quantity instead of the
    // three displacement frames.
    MriPtr rows(MRIread((path(name) + "#8").c_str()));
    MriPtr kind(MRIread((path(name) + "#24").c_str()));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back && rows && kind);
    // The empty node at the origin does not spoil the match, since it reads back as displacement
    // 0, the value it was written with.
    kqtest::expectSameVoxels(disp.get(), back.get());
    kqtest::expectSameGeometry(disp.get(), back.get(), 1e-5);
    // Frame 8 pulls each voxel's node row back into the image.
    EXPECT_EQ(rows->nframes, 1);
    EXPECT_EQ(rows->width, 7);
    EXPECT_EQ(kind->nframes, 1);
    // A node on a face of the grid; the one at the origin that did not move
    // stores nothing and reads back empty.
    EXPECT_EQ(MRIgetVoxVal(kind.get(), 1, 0, 0, 0), GCAM_NODE_AREA_INVALID);
    EXPECT_EQ(MRIgetVoxVal(kind.get(), 0, 0, 0, 0), GCAM_NODE_EMPTY);
  }
  // A displacement needs one frame per axis. The writer has to refuse two frames before it creates
  // a file, as the last check confirms.
  MriPtr two(MRIallocSequence(7, 5, 4, MRI_FLOAT, 2));
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIwrite(two.get(), path("two.m3z").c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "MRIwriteType: gcam - input mri must have 3 frames, not 2"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("two.m3z")));
}

TEST_F(Gcamorph, AWarpFileIsNotTakenForANativeVolume) {
  // A 64 x 64 x 2 grid with spacing 1 also passes the native format's
  // plausibility test: the warp extension's own probe decides first.
  GcamOwner g(GCAMalloc(64, 64, 2));
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    // Starting at 1 keeps the first node off the origin, so all 8192 nodes store a real position.
    n->origx = x + 1, n->origy = y + 1, n->origz = z + 1;
    n->x = n->origx + 0.5, n->y = n->origy, n->z = n->origz;
  });
  testing::internal::CaptureStdout();
  ASSERT_EQ(GCAMwrite(g, path("big.m3d").c_str()), 0);
  testing::internal::GetCapturedStdout();
  // The native format's probe accepts this file as well, so the result of mri_identify depends on
  // the warp probe coming first.
  EXPECT_EQ(is_qvx(path("big.m3d").c_str()), 1);
  EXPECT_EQ(mri_identify(path("big.m3d").c_str()), VOLFMT_WARP);
  EXPECT_EQ(GCAMisWarpFile(path("big.m3d").c_str()), 1);
  // A file that is not a warp keeps going through the probes.
  kqtest::writeFile(path("trunc.m3d"), kqtest::prefix(kqtest::readBytes(path("big.m3d")), 1000));
  // The 1000 bytes hold the header and 27 whole records out of 8192, so the name and a sound
  // header are not enough to pass as a warp.
  EXPECT_EQ(GCAMisWarpFile(path("trunc.m3d").c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MriPtr back(MRIread(path("big.m3d").c_str()));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nframes, 3);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(back.get(), 63, 2, 1, 0), 0.5f);
}

TEST_F(Gcamorph, AWarpInRasIsReadInVoxelsOfItsImage) {
  GcamOwner g(GCAMalloc(4, 3, 3));
  setGeom(&g->image, 4, 3, 3, 2, 1, "img");
  setGeom(&g->atlas, 4, 3, 3, 2, 1, "img");
  placeNodes(g, [](int x, int y, int z, GCA_MORPH_NODE *n) {
    n->x = n->origx = x + 1, n->y = n->origy = y + 1, n->z = n->origz = z + 1;
  });
  // One node moves by half a voxel. Its displacement must read back as 0.5 voxel, not as the 1 mm
  // it spans on this 2 mm grid, and its neighbour must read 0.
  g->nodes[2][1][1].x += 0.5;
  testing::internal::CaptureStdout();
  // This turns the positions into RAS and marks the warp as such, so the file written next has the
  // kind that the reader must convert back.
  ASSERT_EQ(GCAMvoxToRas(g), 0);
  ASSERT_EQ(GCAMwrite(g, path("ras.m3z").c_str()), 0);
  MriPtr back(MRIread(path("ras.m3z").c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back);
  EXPECT_NEAR(MRIgetVoxVal(back.get(), 2, 1, 1, 0), 0.5, 1e-4);
  EXPECT_NEAR(MRIgetVoxVal(back.get(), 1, 1, 1, 0), 0, 1e-4);
}

TEST_F(Gcamorph, ARenderingLargerThanItsNodesCouldReachIsRefused) {
  BeBytes big;
  big.i32(GCAMORPH_GEOM);
  // The image block claims 4000^3 = 6.4 * 10^10 voxels in a file of under 1500 bytes with 8 nodes.
  // The file is well formed, so only weighing the image against the nodes can stop the rendering
  // before such a volume is filled.
  geomBlock(&big, 1, 4000, 4000, 4000, "img");
  geomBlock(&big, 1, 2, 2, 2, "atl");
  const std::string p = kqtest::writeFile(path("huge.m3d"), warpFile(2, 2, 2, 1, big.b));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIread((p + "#7").c_str()), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("far larger than its 2 x 2 x 2 nodes"),
            std::string::npos);
}

} // namespace
