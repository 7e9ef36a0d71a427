/*
 * Checks label naming, atlas reading, coordinate conversion, class statistics and derived volumes
 * against values worked out by hand. File tests describe an atlas in an AtlasSpec, turn it into
 * bytes with atlasBytes, store it in a temporary directory and load it with GCAread or MRIread.
 * Other tests build the structure in memory with gcaAllocMax and classAt, so no file format is
 * involved. The fixture's read() replaces out_ and err_ on each call, so messages have to be
 * examined before the next read. Calls that end the process run in a child, where exit status and
 * error text can be inspected.
 */
#include "gca.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "colortab.h"
#include "diag.h"
#include "atlas_test_files.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "test_files.h"
#include "transform.h"

// Both sides are compared by content, so the two trailing blanks in the Fronto-Occipital names
// count. A number without an entry has to give an empty string, not a null pointer, because the
// result goes straight into std::string.
TEST(gca, LabelNames) {
  const struct {
    int label;
    const char *name;
  } cases[] = {
      {0, "Unknown"},
      {999, "SUSPICIOUS"},
      {2035, "ctx_rh_insula"},
      {2000, "ctx_rh_unknown"},
      {5325, "Right Uncinate Fasciculus"},
      {5211, "Left Inferior Fronto-Occipital Fasciculus  "},
      {5311, "Right Inferior Fronto-Occipital Fasciculus  "},
      {190, "Bright Unknown"},
      {120, "SC-Fat/Muscle"},
      {550, "left_CA2_3"},
      {558, "left_fornix"},
      {41, "Right_Cerebral_White_Matter"},
      {628, "Cbm_Right_X"},
      // Numbers without an entry give the empty text.
      {9, ""},
      {48, ""},
      {1036, ""},
      {5113, ""},
      {5326, ""},
      {-1, ""},
      {100000, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(std::string(vlt_label_to_name(c.label)), c.name);
  }
}

// Counts the numbers from -10 to 5999 whose name has a first character. Adding or dropping a named
// number in that range changes the 329, and a name blanked by mistake shows up here even if
// LabelNames does not list it.
TEST(gca, TableHasEveryNamedNumberOnce) {
  int named = 0;
  for (int i = -10; i < 6000; ++i)
    if (*vlt_label_to_name(i)) ++named;
  EXPECT_EQ(named, 329);
}

// ================================================================ the atlas

namespace {

using kqtest::AtlasSpec;
using kqtest::BeBytes;
using kqtest::Bytes;
using kqtest::ClassRec;
using kqtest::NodeRec;
using kqtest::PriorRec;
using kqtest::TempDir;
using kqtest::atlasBytes;
using kqtest::classAt;
using kqtest::tinyAtlas;
using GcaOwner = kqtest::Owned<GCA, GCAfree>;

// What the derived volumes should hold at one prior cell: the mean of the winning class, its label
// and its prior probability.
struct Expected {
  float mean, label, prob;
};

// Gives the answer for one cell of tinyAtlas(). Only the row y = 0, z = 0 varies by cell: cell 2
// is empty and gives zeros, while cell 3 has label 17 with probability 1 but an expected mean of
// 0. Elsewhere the mean changes between x = 1 and x = 2, where the second node begins. x must be 0
// to 3, since it indexes row unchecked.
Expected tinyExpected(int x, int y, int z) {
  if (y == 0 && z == 0) {
    const Expected row[4] = {{100, 2, 0.6f}, {70, 41, 0.5f}, {0, 0, 0}, {0, 17, 1}};
    return row[x];
  }
  return {x < 2 ? 30.0f : 36.0f, 4, 0.9f};
}

class Gca : public testing::Test {
 protected:
  // Returns the full path, ready for read(). Writing the same name again within a test replaces
  // the earlier file, which the loops over cases rely on.
  std::string write(const std::string &name, const Bytes &b, bool gz = false) const {
    return kqtest::writeFile(dir_.file(name), b, gz);
  }
  // GCAread with its standard output and error kept.
  GCA *read(const std::string &p) {
    // GoogleTest allows one capture per stream at a time, so a test that is already capturing must
    // call GCAread directly instead of this method.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GCA *g = GCAread(p.c_str());
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    // The caller owns the result. Tests wrap it in GcaOwner, which frees it even when an ASSERT
    // leaves the test early.
    return g;
  }
  TempDir dir_;
  std::string out_, err_;
};

// ------------------------------------------------------------ the file

TEST_F(Gca, EveryVersionReadsItsOwnLayout) {
  // One class with two inputs and (where the layout has them) neighbour
  // statistics, and one prior cell.
  const auto node = [](int x, int y, int z) {
    // Only node (1, 0, 1) gets classes, so a reader that mixes up the axis order finds them in the
    // wrong place. Each covariance is an upper triangle: {4, 1, 9} stands for [4 1; 1 9], which
    // makes covars[2] the second variance.
    NodeRec n;
    n.total = 8;
    if (x == 1 && y == 0 && z == 1)
      n.classes = {{7, {10, 20}, {4, 1, 9}, {{{3, 0.25f}, {9, 0.75f}}, {}, {{11, 1.0f}}}},
                   {200, {-1, -2}, {1, 0, 1}, {}}};
    return n;
  };
  const auto prior = [](int x, int y, int z) {
    PriorRec p;
    if (x == 2 && y == 1 && z == 1) {
      p.total = 40;
      p.labels = {{200, 0.75f}, {7, 0.25f}};
    }
    return p;
  };
  // Versions 2 and 3 are laid out without prior cells, 4 and 5 with them. Neighbour statistics go
  // with a clear GCA_FLAG_NO_GIBBS, so the four rows cover each combination of the two.
  const struct {
    float version;
    int flags, storedFlags;
    bool priors, gibbs;
  } cases[] = {
      {2.0f, 0, 0, false, true},
      {3.0f, GCA_FLAG_NO_GIBBS, GCA_FLAG_NO_GIBBS, false, false},
      {4.0f, 0, 0, true, true},
      {5.0f, GCA_FLAG_NO_GIBBS, GCA_FLAG_NO_GIBBS, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    AtlasSpec a;
    a.version = c.version;
    a.flags = c.flags;
    // The volume is 6 wide either way. With priors, 6 cells of spacing 1 cover it; without them
    // the prior grid has spacing 2 and so matches the node grid of 3.
    a.priorSpacing = c.priors ? 1 : 2;
    a.nw = 3, a.nh = 2, a.nd = 2;
    a.pw = 6, a.ph = 4, a.pd = 4;
    a.ninputs = 2;
    a.node = node;
    a.prior = prior;
    GcaOwner g(read(write("v.gca", atlasBytes(a))));
    ASSERT_TRUE(g.p) << err_;
    EXPECT_EQ(g->node_width, 3);
    EXPECT_EQ(g->node_depth, 2);
    EXPECT_EQ(g->width, 6);
    EXPECT_EQ(g->prior_width, c.priors ? 6 : 3);
    EXPECT_EQ(g->ninputs, 2);
    EXPECT_EQ(g->flags, c.storedFlags);
    EXPECT_EQ(g->type, GCA_TYPE_UNKNOWN);
    const GCA_NODE &n = g->nodes[1][0][1];
    ASSERT_EQ(n.nlabels, 2);
    EXPECT_EQ(n.total_training, 8);
    EXPECT_EQ(n.labels[0], 7);
    EXPECT_EQ(n.labels[1], 200);
    EXPECT_EQ(n.gcs[0].means[1], 20);
    EXPECT_EQ(n.gcs[0].covars[2], 9);
    EXPECT_EQ(n.gcs[1].means[0], -1);
    EXPECT_EQ(g->nodes[0][0][0].nlabels, 0);
    // A node without classes keeps a null label array, so code that walks a node has to go by
    // nlabels.
    EXPECT_EQ(g->nodes[0][0][0].labels, nullptr);
    if (c.gibbs) {
      ASSERT_TRUE(n.gcs[0].nlabels);
      EXPECT_EQ(n.gcs[0].nlabels[0], 2);
      EXPECT_EQ(n.gcs[0].labels[0][1], 9);
      EXPECT_FLOAT_EQ(n.gcs[0].label_priors[0][1], 0.75f);
      // An empty neighbour slot between two filled ones must stay in place; if it were skipped,
      // label 11 would turn up in slot 1 instead of slot 2.
      EXPECT_EQ(n.gcs[0].nlabels[1], 0);
      EXPECT_EQ(n.gcs[0].labels[2][0], 11);
    } else {
      EXPECT_EQ(n.gcs[0].nlabels, nullptr);
    }
    // The versions without priors must reach 200 as well, so the maximum has to take in the labels
    // of the node classes.
    EXPECT_EQ(g->max_label, 200);
    if (c.priors) {
      const GCA_PRIOR &p = g->priors[2][1][1];
      ASSERT_EQ(p.nlabels, 2);
      EXPECT_EQ(p.labels[0], 200);
      EXPECT_FLOAT_EQ(p.priors[1], 0.25f);
      // Node (1, 0, 1) lies over prior cell (2, 0, 2), which is empty: the
      // training counts come from 0.1 / 0 ... that is, 1e-10.
      EXPECT_EQ(n.gcs[0].ntraining, 0);
    } else {
      EXPECT_EQ(g->priors[2][1][1].nlabels, 0);
      EXPECT_EQ(n.gcs[0].ntraining, 0);
    }
  }
}

TEST_F(Gca, TrainingCountsFollowThePriors) {
  AtlasSpec a;
  a.node = [](int x, int, int) {
    NodeRec n;
    n.total = 50;
    if (x == 1)
      n.classes = {{9, {1}, {1}, {}}, {8, {1}, {1}, {}}};
    return n;
  };
  // With node spacing 2 and prior spacing 1, cell (2, 0, 0) is the one node (1, 0, 0) looks up. It
  // lists label 9 but not 8, which gives one count from a stored prior and one from the fallback.
  a.prior = [](int x, int y, int z) {
    PriorRec p;
    if (x == 2 && y == 0 && z == 0) {
      p.total = 40;
      p.labels = {{9, 0.3f}};
    }
    return p;
  };
  GcaOwner g(read(write("t.gca", atlasBytes(a))));
  ASSERT_TRUE(g.p);
  // (int)(0.3 * 50) and, for the label the cell lacks, (int)(0.1 / 40 * 50).
  EXPECT_EQ(g->nodes[1][0][0].gcs[0].ntraining, 15);
  EXPECT_EQ(g->nodes[1][0][0].gcs[1].ntraining, 0);
  const GCA_PRIOR *cell = &g->priors[2][0][0];
  // A label the cell lacks gets 0.1 divided by the cell's training total, here 0.1 / 40 = 0.0025.
  // A cell with no training, a null cell and a stored prior of 0 all end at 1e-10, so the result
  // stays above zero and its logarithm finite.
  EXPECT_FLOAT_EQ(getPrior(cell, 8), 0.0025f);
  EXPECT_FLOAT_EQ(getPrior(cell, 9), 0.3f);
  EXPECT_FLOAT_EQ(getPrior(&g->priors[0][0][0], 9), 1e-10f);
  EXPECT_FLOAT_EQ(getPrior(nullptr, 9), 1e-10f);
  // The pointer to const protects the cell's own members but not the array that priors points to,
  // so this write compiles and changes the atlas.
  cell->priors[0] = 0;
  EXPECT_FLOAT_EQ(getPrior(cell, 9), 1e-10f);
}

TEST_F(Gca, TrailerTagsAfterTheMarker) {
  // A colour table as its binary form.
  const std::string lut = dir_.write("lut.txt", "  0  Unknown 0 0 0 0\n 17  Hippo 220 216 20 0\n");
  kqtest::Owned<COLOR_TABLE, CTABfree> ct(CTABreadASCII(lut.c_str()));
  ASSERT_TRUE(ct.p);
  const std::string ctPath = dir_.file("ct.bin");
  // The table goes through the library's own binary writer and comes back as raw bytes, so the
  // trailer below holds exactly the form the library writes.
  znzFile fp = znzopen(ctPath.c_str(), "wb", 0);
  ASSERT_EQ(znzCTABwriteIntoBinary(ct, fp), 0);
  Xznzclose(&fp);
  const Bytes ctBytes = kqtest::readBytes(ctPath);

  BeBytes t;
  t.i32(5).i32(-7).i32(12345); // skipped before the marker
  t.i32(GCA_TAG_START);
  // The 9 is echoed in the message checked below, but the values read are one triple per input.
  // Were the count obeyed, the following tags would be swallowed as parameters.
  t.i32(GCA_TAG_MR_PARMS).i32(9); // the count does not matter
  t.f32(20).f32(0.5f).f32(3); // one input: TR, flip angle, TE
  t.i32(GCA_TAG_TYPE).i32(0).i32(GCA_TYPE_FLASH);
  // The message prints the id in hexadecimal, hence "unknown tag 63" below. The tags after this
  // one must still be read.
  t.i32(0x63); // unknown: reported, reading goes on
  t.i32(GCA_TAG_GEOMETRY);
  // Three numbers each for the x, y and z axes, then the centre. The x and y axes are swapped
  // against the usual order, so a reader that confuses the components or keeps its defaults fails
  // on x_a and y_r.
  for (float f : {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 5.0f, -6.0f, 7.0f})
    t.f32(f);
  t.i32(4).i32(2).i32(2).f32(1.5f).f32(1).f32(1);
  t.i32(GCA_TAG_COLORTABLE);
  t.b.insert(t.b.end(), ctBytes.begin(), ctBytes.end());
  AtlasSpec a = tinyAtlas();
  a.trailer = t.b;
  // Plain, gzip written by the library, and gzip written by the gzip tool.
  const char *gzip = "/usr/bin/gzip";
  for (int form = 0; form < 3; form++) {
    SCOPED_TRACE(form == 0 ? ".gca" : form == 1 ? ".gcz" : ".gcz by gzip");
    std::string name;
    if (form < 2) {
      name = write(form ? "tags.gcz" : "tags.gca", atlasBytes(a), form == 1);
    } else {
      // On a machine without the gzip tool this form is passed over and the test still succeeds.
      if (access(gzip, X_OK) != 0)
        continue;
      const kqtest::ChildResult r =
          kqtest::runProgram(gzip, {"-c", write("tool.gca", atlasBytes(a))});
      // Compressed data can contain zero bytes, so the output is copied by its length through
      // iterators and not as a C string.
      ASSERT_TRUE(r.exited && r.status == 0) << r.err;
      name = write("tool.gcz", Bytes(r.out.begin(), r.out.end()));
    }
    GcaOwner g(read(name));
    ASSERT_TRUE(g.p) << err_;
    EXPECT_EQ(g->TRs[0], 20);
    EXPECT_FLOAT_EQ(g->FAs[0], 0.5f);
    EXPECT_EQ(g->TEs[0], 3);
    EXPECT_NE(out_.find("reading 9 MR parameters out of GCA header...\n"), std::string::npos);
    // The flip angle is stored in radians and printed in degrees: 0.5 * 180 / pi is about 28.65,
    // shown as 28.6.
    EXPECT_NE(out_.find("input 0: TR=20.0 msec, FA=28.6 deg, TE=3.0 msec\n"), std::string::npos);
    EXPECT_EQ(g->type, GCA_TYPE_FLASH);
    EXPECT_NE(err_.find("unknown tag 63"), std::string::npos) << err_;
    EXPECT_EQ(g->x_a, 1);
    EXPECT_EQ(g->y_r, 1);
    EXPECT_EQ(g->c_a, -6);
    EXPECT_FLOAT_EQ(g->xsize, 1.5f);
    EXPECT_FLOAT_EQ(g->prior_header->xsize, 1.5f);
    ASSERT_TRUE(g->ct);
    EXPECT_STREQ(g->ct->entries[17]->name, "Hippo");
    // Entries are counted up to the highest index: label 17 makes 18, although the text table has
    // only two lines.
    EXPECT_NE(out_.find("colortable with 18 entries read"), std::string::npos) << out_;
  }

  // Without the marker nothing of the trailer is taken.
  AtlasSpec plain = tinyAtlas();
  // A valid type tag without GCA_TAG_START before it. The fields must keep their defaults, among
  // them x_r = -1.
  plain.trailer = BeBytes().i32(GCA_TAG_TYPE).i32(0).i32(1).b;
  GcaOwner g(read(write("nomarker.gca", atlasBytes(plain))));
  ASSERT_TRUE(g.p);
  EXPECT_EQ(g->type, GCA_TYPE_UNKNOWN);
  EXPECT_EQ(g->TRs[0], 0);
  EXPECT_EQ(g->ct, nullptr);
  EXPECT_EQ(g->x_r, -1);
}

TEST_F(Gca, AnUnknownTypeCodeIsUnknownWhateverTheDiagnostics) {
  AtlasSpec a = tinyAtlas();
  a.trailer = BeBytes().i32(GCA_TAG_START).i32(GCA_TAG_TYPE).i32(0).i32(7).b;
  const std::string p = write("type7.gca", atlasBytes(a));
  // Gdiag is global to the process. It is put back directly after the read, before any ASSERT can
  // leave the test, so a failure here does not alter the output of later tests.
  const unsigned long saved = Gdiag;
  for (unsigned long diag : {0UL, static_cast<unsigned long>(DIAG_VERBOSE)}) {
    Gdiag = diag;
    GcaOwner g(read(p));
    Gdiag = saved;
    ASSERT_TRUE(g.p);
    EXPECT_EQ(g->type, GCA_TYPE_UNKNOWN);
    // The diagnostic setting may change only what is printed: the message appears for DIAG_VERBOSE
    // and not for 0, while the type is the same in both.
    EXPECT_EQ(out_.find("setting gca type = Unknown") != std::string::npos, diag != 0);
  }
}

TEST_F(Gca, BadAndLyingFilesAreRefused) {
  // Applies one change to a fresh tiny atlas, so each case differs from a readable file in a
  // single respect and the message can be tied to it.
  const auto with = [](std::function<void(AtlasSpec &)> change) {
    AtlasSpec a = tinyAtlas();
    change(a);
    return atlasBytes(a);
  };
  // The first node's label count (at byte 44) made about 2^31.
  Bytes lyingCount = atlasBytes(tinyAtlas());
  // The header is eleven 4-byte fields, so the first node record starts at byte 44. Numbers are
  // stored high byte first, which makes this the top byte: 0x7f000000 is 2130706432.
  lyingCount[44] = 0x7f;
  BeBytes huge;
  // A header alone, with a node grid of 100000 in each direction and no records behind it. The
  // reader has to compare the grid with the file's size before it allocates anything of that
  // order, and also when the file is compressed.
  huge.f32(5).f32(1).f32(1).i32(1).i32(1).i32(1).i32(100000).i32(100000).i32(100000).i32(1).i32(0);
  const struct {
    const char *what;
    Bytes bytes;
    bool gz;
    const char *message;
  } cases[] = {
      {"version 4.5", with([](AtlasSpec &a) { a.version = 4.5f; }), false,
       "version #4.5 found, 5.0 expected"},
      {"empty file", {}, false, "could not read file"},
      {"10^15 nodes", huge.b, false, "cannot be in a file of this size"},
      {"10^15 nodes, compressed", huge.b, true, "cannot be in a file of this size"},
      {"no inputs", with([](AtlasSpec &a) { a.ninputs = 0; }), false, "0 inputs is out of range"},
      {"more inputs than the record keeps", with([](AtlasSpec &a) { a.ninputs = 101; }), false,
       "101 inputs is out of range (1 to 100)"},
      {"spacing 0", with([](AtlasSpec &a) { a.nodeSpacing = 0; }), false, "are not usable"},
      {"spacing NaN", with([](AtlasSpec &a) { a.priorSpacing = NAN; }), false, "are not usable"},
      {"grid not of its spacing", with([](AtlasSpec &a) { a.nodeSpacing = 0.5f, a.nw = 5; }),
       false, "does not follow from its spacing"},
      {"too many labels at a node", lyingCount, false, "labels at node (0, 0, 0) cannot be in"},
      {"label beyond 16 bits",
       with([](AtlasSpec &a) {
         a.prior = [](int, int, int) { return PriorRec{1, {{70000, 1.0f}}}; };
       }),
       false, "label 70000 does not fit 16 bits"},
      {"prior count beyond 16 bits",
       with([](AtlasSpec &a) {
         a.prior = [](int x, int, int) {
           // 40000 fits an unsigned 16-bit number but not a signed one, whose limit is 32767. Only
           // cells with x = 1 are oversized, so the message must name (1, 0, 0) as the first.
           PriorRec p;
           if (x == 1)
             p.labels.resize(40000, {1, 0.1f});
           return p;
         };
       }),
       false, "40000 labels at prior (1, 0, 0)"},
      {"neighbour count beyond 16 bits",
       with([](AtlasSpec &a) {
         // Neighbour lists are part of the layout only while GCA_FLAG_NO_GIBBS is clear, so the
         // flags have to be reset for the 40000 to reach the file.
         a.flags = 0;
         a.node = [](int x, int, int) {
           NodeRec n;
           if (x == 0)
             n.classes = {{1, {1}, {1}, {std::vector<std::pair<int, float>>(40000, {1, 0.5f})}}};
           return n;
         };
       }),
       false, "neighbour count 40000 at node (0, 0, 0) is out of range"},
      {"geometry of width 0",
       with([](AtlasSpec &a) {
         BeBytes t;
         t.i32(GCA_TAG_START).i32(GCA_TAG_GEOMETRY);
         for (float f : {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f})
           t.f32(f);
         t.i32(0).i32(2).i32(2).f32(1).f32(1).f32(1);
         a.trailer = t.b;
       }),
       false, "its geometry is not usable"},
      {"geometry that cannot be inverted",
       with([](AtlasSpec &a) {
         BeBytes t;
         t.i32(GCA_TAG_START).i32(GCA_TAG_GEOMETRY);
         // The axes are not parallel: the exact determinant of this matrix is -2. What the case
         // exercises is the size of 1.7e38, about half the largest float, so a plain test for a
         // zero determinant would not be enough.
         for (float f : {-2.0f, -1.7e38f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f,
                         0.0f})
           t.f32(f);
         t.i32(4).i32(2).i32(2).f32(1).f32(1).f32(1);
         a.trailer = t.b;
       }),
       false, "the atlas geometry cannot be inverted"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The extension follows the form of the data, as the reader is given no other sign from the
    // test that a file is compressed.
    GcaOwner g(read(write(c.gz ? "bad.gcz" : "bad.gca", c.bytes, c.gz)));
    EXPECT_EQ(g.p, nullptr);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
  }
  EXPECT_EQ(read(dir_.file("missing.gca")), nullptr);
  EXPECT_NE(err_.find("could not open file"), std::string::npos);
}

// Cuts the file after each sampled length and checks that GCAread accepts only the lengths at
// which no record is left half read. The trailer is 24 bytes: cuts 0 to 7 bytes into it still
// load, 8 to 23 fail, and the whole 24 load.
TEST_F(Gca, EveryCutInsideTheRecordsIsAnError) {
  AtlasSpec a = tinyAtlas();
  a.flags = 0; // with neighbour slots
  a.trailer = BeBytes().i32(GCA_TAG_START).i32(GCA_TAG_MR_PARMS).i32(1).f32(1).f32(2).f32(3).b;
  const Bytes full = atlasBytes(a);
  const size_t records = full.size() - a.trailer.size();
  const size_t parms = records + 8; // marker and tag id read
  // The capture spans the whole loop, so the many error messages stay out of the test log. This is
  // why the loop calls GCAread itself and not read().
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (size_t n = 0; n <= full.size(); n++) {
    // Every byte near the header and the trailer, a sample of the others.
    if (n > 50 && n + 8 < records && n % 5 != 0)
      continue;
    // Cuts in the records or inside the MR parameters fail; cuts between
    // the records and the marker, or before a tag's id is whole, do not.
    const bool ok = n >= records && !(n >= parms && n < full.size());
    const std::string p = write("cut.gca", kqtest::prefix(full, n));
    GcaOwner g(GCAread(p.c_str()));
    ASSERT_EQ(g.p != nullptr, ok) << "cut at " << n;
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // The data is shortened first and compressed afterwards, so the gzip stream is complete and only
  // its contents end early. Three missing bytes fall in the last prior record, which the message
  // has to name.
  GcaOwner g(read(write("cut.gcz", kqtest::prefix(full, records - 3), true)));
  EXPECT_EQ(g.p, nullptr);
  EXPECT_NE(err_.find("prior (3, 1, 1)"), std::string::npos) << err_;
}

// The node count is the width divided by the spacing, rounded up: 257 / 2 = 128.5 gives 129 and 10
// / 3 gives 4, while 9 / 3 stays 3. A -1 for the label maximum leaves nodes null, so only the
// sizes are set.
TEST(gcaGrid, SizesFollowTheSpacingRule) {
  const struct {
    int width;
    float spacing;
    int nodes;
  } cases[] = {{255, 2, 128}, {256, 2, 128}, {257, 2, 129}, {10, 3, 4}, {9, 3, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    GcaOwner g(gcaAllocMax(1, 1, c.spacing, c.width, 2, 2, -1, 0));
    EXPECT_EQ(g->node_width, c.nodes);
    EXPECT_EQ(g->prior_width, c.width);
    EXPECT_EQ(g->nodes, nullptr);
  }
}

// ----------------------------------------------------------- coordinates

TEST(gcaCoordinates, PriorCellsAreRoundedAndClampedOnTheUpperSideOnly) {
  GcaOwner g(gcaAllocMax(1, 1, 2, 128, 4, 4, 0, 0));
  // A volume of the atlas's axes, 200 wide, whose centre is 0.4 mm off:
  // voxel v lies at prior coordinate v - 35.6.
  MriPtr mri(MRIallocHeader(200, 4, 4, MRI_UCHAR, 1));
  GCAcopyDCToMRI(g, mri.get());
  mri->c_r = -0.4f;
  // The header keeps transforms derived from its geometry. They have to be rebuilt after c_r
  // changes, or the conversions below would still use the old centre.
  MRIreInitCache(mri.get());
  double xr, yr, zr;
  GCAvoxelToPriorReal(g, mri.get(), 166, 2, 2, &xr, &yr, &zr);
  EXPECT_NEAR(xr, 130.4, 1e-4);
  const struct {
    int v, prior, priorRc, node, nodeRc;
  } cases[] = {
      {166, 127, 0, 63, 0},                     // 130.4 clamped to the last cell
      {35, -1, ERROR_BAD_ARGUMENT, 0, 0},       // -0.6: outside, but node 0
      {100, 64, 0, 32, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    int xp, yp, zp, xn, yn, zn;
    // The coordinates are written even when the call fails: voxel 35 returns an error and leaves
    // xp at -1. A caller has to look at the return code before it indexes the priors.
    EXPECT_EQ(GCAvoxelToPrior(g, mri.get(), c.v, 2, 2, &xp, &yp, &zp), c.priorRc);
    EXPECT_EQ(xp, c.prior);
    EXPECT_EQ(GCAvoxelToNode(g, mri.get(), c.v, 2, 2, &xn, &yn, &zn), c.nodeRc);
    EXPECT_EQ(xn, c.node);
  }
  double x, y, z;
  // The real-valued conversions do not clamp: 130.4 lies past the last cell, 127, and still maps
  // back to voxel 166.
  GCApriorToVoxelReal(g, mri.get(), 130.4, 2, 2, &x, &y, &z);
  EXPECT_NEAR(x, 166, 1e-3);
}

// ------------------------------------------------------------ class models

TEST(gcaClasses, DistancesAndDensities) {
  GcaOwner one(gcaAllocMax(1, 1, 1, 2, 2, 2, 2, GCA_FLAG_NO_GIBBS));
  GC1D *gc = classAt(one, 0, 0, 0, 3, {10}, {4});
  const float v14[] = {14};
  EXPECT_DOUBLE_EQ(GCAmahDist(gc, v14, 1), 4);
  EXPECT_DOUBLE_EQ(covariance_determinant(gc, 1), 4);
  // The log density is -0.5 * log(determinant) - 0.5 * distance, without the 2 pi term: -0.5 *
  // log(4) - 0.5 * 4 = -log(2) - 2.
  EXPECT_NEAR(GCAcomputeConditionalLogDensity(gc, v14, 1, 3), -std::log(2.0) - 2, 1e-6);

  GcaOwner two(gcaAllocMax(2, 1, 1, 2, 2, 2, 1, GCA_FLAG_NO_GIBBS));
  // The covariance {2, 0.5, 1} is the upper triangle of [2 0.5; 0.5 1], with determinant 2 * 1 -
  // 0.5 * 0.5 = 1.75.
  GC1D *g2 = classAt(two, 0, 0, 0, 3, {1, 2}, {2, 0.5f, 1});
  const float v[] = {3, 1};
  // d = (-2, 1), C^-1 = [1 -0.5; -0.5 2] / 1.75: d' C^-1 d = 8 / 1.75.
  EXPECT_NEAR(GCAmahDist(g2, v, 2), 8 / 1.75, 1e-5);
  EXPECT_NEAR(covariance_determinant(g2, 2), 1.75, 1e-6);
  MatrixPtr cov(load_covariance_matrix(g2, nullptr, 2));
  // Matrix rows and columns count from 1, so [2][1] is the mirrored off-diagonal value that the
  // triangle stores once.
  EXPECT_EQ(cov->rptr[2][1], 0.5f);
  EXPECT_EQ(cov->rptr[2][2], 1);
  MatrixPtr inv(load_inverse_covariance_matrix(g2, nullptr, 2));
  ASSERT_TRUE(inv);
  EXPECT_NEAR(inv->rptr[1][2], -0.5 / 1.75, 1e-6);
  MatrixPtr mean(load_mean_vector(g2, nullptr, 2));
  EXPECT_EQ(mean->rptr[2][1], 2);
  EXPECT_NEAR(GCAcomputeConditionalLogDensity(g2, v, 2, 0), -0.5 * std::log(1.75) - 4 / 1.75,
              1e-5);
  GC1D *singular = classAt(two, 1, 0, 0, 4, {0, 0}, {1, 1, 1});
  EXPECT_EQ(load_inverse_covariance_matrix(singular, nullptr, 2), nullptr);
  // Loading the inverse reports a singular matrix by returning null, but GCAmahDist ends the
  // process, so it has to run in a child for the test to survive.
  const kqtest::ChildResult r = kqtest::runChild([&] { GCAmahDist(singular, v, 2); });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("singular covariance matrix!"), std::string::npos);
}

TEST(gcaClasses, MostProbableLabelOfACell) {
  GcaOwner g(gcaAllocMax(1, 1, 1, 2, 2, 2, 3, GCA_FLAG_NO_GIBBS));
  classAt(g, 0, 0, 0, 5, {10}, {1});
  classAt(g, 0, 0, 0, 6, {10}, {1});
  GCA_PRIOR *cell = &g->priors[0][0][0];
  // The cell is filled by hand, so nlabels has to stay within the three labels asked for from
  // gcaAllocMax.
  cell->nlabels = 3;
  cell->labels[0] = 9, cell->priors[0] = 0.9f; // no class model
  cell->labels[1] = 5, cell->priors[1] = 0.05f;
  cell->labels[2] = 6, cell->priors[2] = 0.05f;
  const float v[] = {10};
  int n = -5;
  float logp = 0;
  // The first label has no model (-100000); the next scores higher and the
  // equal third does not replace it.
  EXPECT_EQ(GCAcomputeMAPlabelAtLocation(g, 0, 0, 0, v, &n, &logp), 5);
  EXPECT_EQ(n, 1);
  // The score is the log prior plus the log density. At the mean with variance 1 the density term
  // is 0, leaving log(0.05), about -3.0.
  EXPECT_NEAR(logp, std::log(0.05), 1e-5);
  // An empty cell gives label 0, index -1 and score 0. That 0 is higher than the score of a real
  // match here, so scores of different cells compare sensibly only after the index is checked.
  EXPECT_EQ(GCAcomputeMAPlabelAtLocation(g, 1, 1, 1, v, &n, &logp), 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(logp, 0);
  cell->nlabels = 1;
  // With its only label lacking a class model, the cell still returns that label, at -100000. The
  // index pointer may be null.
  EXPECT_EQ(GCAcomputeMAPlabelAtLocation(g, 0, 0, 0, v, nullptr, &logp), 9);
  EXPECT_EQ(logp, -100000);
}

TEST(gcaClasses, NearestUsableClass) {
  GcaOwner g(gcaAllocMax(1, 1, 1, 5, 5, 5, 2, GCA_FLAG_NO_GIBBS));
  // From node (2, 2, 2) this class is one step away and the next one with label 7 is two steps
  // away, so the search must pick by distance.
  GC1D *near = classAt(g, 2, 2, 3, 7, {1}, {1});
  classAt(g, 2, 2, 4, 7, {1}, {1});
  classAt(g, 2, 2, 1, 8, {1}, {1}, 0); // no training: never taken
  GC1D *thin = classAt(g, 4, 4, 4, 9, {1}, {1e-8f});
  EXPECT_EQ(GCAfindClosestValidGC(g, 2, 2, 2, 7, 0), near);
  EXPECT_EQ(GCAfindClosestValidGC(g, 2, 2, 2, 8, 0), nullptr);
  // A variance too small for the window phase: found by the full scan.
  EXPECT_EQ(GCAfindClosestValidGC(g, 0, 0, 0, 9, 1), thin);
  EXPECT_EQ(GCAfindClosestValidGC(g, 0, 0, 0, 9, 0), thin);
  EXPECT_EQ(GCAfindGC(g, 4, 4, 4, 9), thin);
  EXPECT_EQ(GCAfindGC(g, 4, 4, 4, 7), nullptr);
  // Takes prior coordinates. Both spacings are 1 here, so cell and node indices coincide and the
  // same class is found.
  EXPECT_EQ(GCAfindPriorGC(g, 2, 2, 3, 7), near);
}

// --------------------------------------------------------- derived volumes

TEST_F(Gca, DerivedVolumesOfATinyAtlasEqualTheHandWorkedValues) {
  GcaOwner g(read(write("tiny.gca", atlasBytes(tinyAtlas()))));
  ASSERT_TRUE(g.p) << err_;
  ASSERT_EQ(g->prior_width, 4);
  MriPtr means(GCAbuildMostLikelyVolume(g, nullptr));
  MriPtr labels(GCAbuildMostLikelyLabelVolume(g, nullptr));
  MriPtr probs(GCAbuildMostLikelyLabelProbabilityVolume(g));
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 2; y++)
      for (int z = 0; z < 2; z++) {
        SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
        const Expected e = tinyExpected(x, y, z);
        EXPECT_FLOAT_EQ(MRIgetVoxVal(means.get(), x, y, z, 0), e.mean);
        EXPECT_FLOAT_EQ(MRIgetVoxVal(labels.get(), x, y, z, 0), e.label);
        EXPECT_FLOAT_EQ(MRIgetVoxVal(probs.get(), x, y, z, 0), e.prob);
      }
  // A given volume keeps voxels of empty cells and clears the outside ones.
  MriPtr shifted(MRIalloc(6, 2, 2, MRI_FLOAT));
  GCAcopyDCToMRI(g, shifted.get());
  // The fill value 5 occurs in no expected label, so it tells a voxel that was left alone (5) from
  // one that was cleared (0).
  MRIsetAllVoxels(shifted.get(), 5);
  GCAbuildMostLikelyLabelVolume(g, shifted.get());
  // Voxel v of the 6-wide volume lies on prior cell v - 1.
  EXPECT_EQ(MRIgetVoxVal(shifted.get(), 0, 0, 0, 0), 0);
  EXPECT_EQ(MRIgetVoxVal(shifted.get(), 1, 0, 0, 0), 2);
  EXPECT_EQ(MRIgetVoxVal(shifted.get(), 3, 0, 0, 0), 5);
  // Beyond the last cell the cell index is clamped, not refused.
  EXPECT_EQ(MRIgetVoxVal(shifted.get(), 5, 0, 0, 0), 17);
  const kqtest::ChildResult r = kqtest::runChild([&] {
    // A child process does not inherit its parent's worker threads. With a single OpenMP thread, a
    // parallel loop in the child does not depend on them.
    omp_set_num_threads(1);
    MriPtr two(MRIallocSequence(4, 2, 2, MRI_FLOAT, 2));
    GCAbuildMostLikelyVolume(g, two.get());
  });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("mri->frames (2) does not match gca->ninputs (1)"), std::string::npos);
}

// The part after # in the name selects what MRIread returns: 0 the means on the node grid, 1 the
// labels, 2 the probabilities. Without it, means, labels and probabilities come as three frames on
// the prior grid.
TEST_F(Gca, TheVolumeReaderShowsAnAtlasByFrame) {
  const std::string p = write("tiny.gca", atlasBytes(tinyAtlas()));
  testing::internal::CaptureStdout();
  MriPtr all(MRIread(p.c_str()));
  MriPtr nodes(MRIread((p + "#0").c_str()));
  MriPtr labels(MRIread((p + "#1").c_str()));
  MriPtr probs(MRIread((p + "#2").c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all && nodes && labels && probs);
  EXPECT_NE(out.find("reading frame 1 of gca\n"), std::string::npos);
  EXPECT_NE(out.find("interpreting as probability volume\n"), std::string::npos);
  ASSERT_EQ(all->nframes, 3);
  ASSERT_EQ(all->width, 4);
  EXPECT_EQ(labels->type, MRI_INT16);
  EXPECT_EQ(labels->nframes, 1);
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 2; y++)
      for (int z = 0; z < 2; z++) {
        SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
        const Expected e = tinyExpected(x, y, z);
        EXPECT_FLOAT_EQ(MRIgetVoxVal(all.get(), x, y, z, 0), e.mean);
        EXPECT_FLOAT_EQ(MRIgetVoxVal(all.get(), x, y, z, 1), e.label);
        EXPECT_FLOAT_EQ(MRIgetVoxVal(all.get(), x, y, z, 2), e.prob);
        EXPECT_EQ(MRIgetVoxVal(labels.get(), x, y, z, 0), e.label);
        EXPECT_FLOAT_EQ(MRIgetVoxVal(probs.get(), x, y, z, 0), e.prob);
      }
  // The node grid: node voxel n lies on prior cell 2n, so the second node
  // voxel meets the empty cell.
  ASSERT_EQ(nodes->width, 2);
  EXPECT_FLOAT_EQ(nodes->xsize, 2);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(nodes.get(), 0, 0, 0, 0), 100);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(nodes.get(), 1, 0, 0, 0), 0);
}

TEST_F(Gca, AnAtlasOfTwoInputsShowsBothAndAnOversizedOneIsRefused) {
  AtlasSpec a = tinyAtlas();
  a.ninputs = 2;
  a.node = [](int, int, int) {
    NodeRec n;
    n.classes = {{4, {30, 60}, {1, 0, 1}, {}}};
    return n;
  };
  a.prior = [](int, int, int) { return PriorRec{5, {{4, 0.9f}}}; };
  const std::string p = write("two.gca", atlasBytes(a));
  testing::internal::CaptureStdout();
  MriPtr nodes(MRIread((p + "#0").c_str()));
  MriPtr all(MRIread(p.c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(nodes && all);
  ASSERT_EQ(nodes->nframes, 2);
  EXPECT_EQ(MRIgetVoxVal(nodes.get(), 1, 0, 0, 0), 30);
  EXPECT_EQ(MRIgetVoxVal(nodes.get(), 1, 0, 0, 1), 60);
  // The node view has a frame for each input, but the combined view stays at three frames and
  // shows the mean of the first input only: 30, not 60.
  ASSERT_EQ(all->nframes, 3);
  EXPECT_EQ(MRIgetVoxVal(all.get(), 0, 1, 1, 0), 30);
  EXPECT_EQ(MRIgetVoxVal(all.get(), 0, 1, 1, 1), 4);

  AtlasSpec big = tinyAtlas();
  BeBytes t;
  t.i32(GCA_TAG_START).i32(GCA_TAG_GEOMETRY);
  for (float f : {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f})
    t.f32(f);
  // The file itself stays tiny while its geometry claims 3000 voxels in each direction, 2.7e10 in
  // all. MRIread must return null with a message before it builds a volume of that size.
  t.i32(3000).i32(3000).i32(3000).f32(1).f32(1).f32(1);
  big.trailer = t.b;
  const std::string q = write("big.gca", atlasBytes(big));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(MRIread(q.c_str()), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("far larger than the 2 x 1 x 1 node grid"),
            std::string::npos);
}

TEST(gcaGeometry, ReinitTakesTheVolumesGeometryAndKeepsTheGrids) {
  GcaOwner g(gcaAllocMax(1, 1, 2, 4, 4, 4, 0, 0));
  MriPtr mri(MRIallocHeader(6, 4, 4, MRI_UCHAR, 1));
  MRIsetResolution(mri.get(), 1.5f, 1, 1);
  mri->c_s = 9;
  testing::internal::CaptureStdout();
  GCAreinit(mri.get(), g);
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole text is compared, so it also shows that unchanged sizes are not reported and that
  // the new c_s is taken over silently.
  EXPECT_EQ(out, "gca width modified from 4 to 6\ngca xsize modified from 1.000 to 1.500\n");
  // The node grid still follows the old width, 4 / 2 = 2. A new grid for width 6 would have 3
  // nodes and would no longer match the stored ones.
  EXPECT_EQ(g->node_width, 2);
  EXPECT_EQ(g->full_header->width, 6);
  EXPECT_FLOAT_EQ(g->prior_header->xsize, 1.5f);
  EXPECT_EQ(g->c_s, 9);
  VOL_GEOM vg;
  initVolGeom(&vg);
  GCAsetVolGeom(g, &vg);
  EXPECT_EQ(vg.valid, 1);
  EXPECT_EQ(vg.width, 6);
  EXPECT_STREQ(vg.fname, "unknown");
}

} // namespace
