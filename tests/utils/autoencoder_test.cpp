// Stacked autoencoder files: sizes from the header, layers and their
// matrices, missing, mis-shaped and lying files, the forward pass, and the
// weights rendered as volumes (worked out by hand for a small stack), also
// through the volume reader.
#include "autoencoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "child_process.h"
#include "atlas_test_files.h"
#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mriio.h"
#include "test_files.h"
#include "utils.h"
#include "volume_checks.h"

namespace {

using kqtest::BeBytes;
using kqtest::Bytes;
using kqtest::LayerSpec;
using kqtest::TempDir;
using kqtest::handStack;
using kqtest::kSaeGeometry;
using kqtest::saeFile;
using SaeOwner = kqtest::Owned<SAE, SAEfree>;

// Fixture for the tests below. The fixed seed makes values drawn from the random generator repeat
// between runs. The test bodies read out_ and err_ after a call to read() to look at what the
// reader printed.
class Autoencoder : public testing::Test {
 protected:
  void SetUp() override { setRandomSeed(11); }
  // Writes the bytes to a file in the temporary directory and reads it back with both output
  // streams captured, so each call replaces out_ and err_. The caller owns the result, which is
  // null for a refused file; the tests wrap a network they expect in SaeOwner, which releases it
  // through SAEfree.
  SAE *read(const std::string &name, const Bytes &bytes) {
    const std::string p = kqtest::writeFile(dir_.file(name), bytes);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SAE *s = SAEread(p.c_str());
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return s;
  }
  TempDir dir_;
  std::string out_, err_;
};

TEST_F(Autoencoder, LayerSizesFollowTheHeader) {
  const struct {
    const char *header;
    int I, H, O;
  } cases[] = {
      {"2 1 0.5 8 1\n", 25, 13, 25},  // two-dimensional: 5 x 5 window
      {"2 1 0.5 0 1\n", 125, 63, 125}, // three-dimensional
      {"2 1 0.5 2 1\n", 125, 63, 1},   // one output
      {"2 1 0.5 10 1\n", 25, 13, 1},
      {"1 1 1 8 2\n", 18, 18, 18}, // two frames
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    SaeOwner s(read("n.sae", saeFile(c.header, {{c.I, c.H, c.O, 0, {}}})));
    ASSERT_TRUE(s.p) << err_;
    EXPECT_NE(out_.find("allocating SAE with inputs/hidden " + std::to_string(c.I) + "/" +
                        std::to_string(c.H) + "\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(s->nlevels, 1);
    EXPECT_EQ(s->first->m_input_to_hidden->rows, c.H);
    EXPECT_EQ(s->first->m_input_to_hidden->cols, c.I);
    EXPECT_EQ(s->first->v_output->rows, c.O);
    EXPECT_EQ(s->vg.width, 64);
    EXPECT_FLOAT_EQ(s->vg.zsize, 3);
    MriPtr w(SAElayerWeightsToMRI(s, 0));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 2 * s->whalf + 1);
    EXPECT_EQ(w->depth, (s->flags & AUTOENCODER_2D) ? 1 : w->width);
    // Each hidden unit takes one frame per input frame: the two-frame case has 18 units and so
    // renders 18 x 2 = 36 frames.
    EXPECT_EQ(w->nframes, c.H * s->nframes);
  }
  // Four values: a warning, and the network is still read (one frame).
  SaeOwner s(read("four.sae", saeFile("2 1 0.5 8\n", {{25, 13, 25, 0, {}}})));
  ASSERT_TRUE(s.p);
  EXPECT_NE(err_.find("Warning: expected number of values to read does not match those read"),
            std::string::npos);
}

// Layer 0 has one voxel and two hidden units, so its rendering is a single voxel with one weight
// per frame. The deeper layers are compared with values worked out by hand for the same stack.
TEST_F(Autoencoder, DeeperLayersProjectOntoTheInputPlane) {
  SaeOwner s(read("hand.sae", saeFile("0 3 2 8 1\n", handStack())));
  ASSERT_TRUE(s.p) << err_;
  // Half width 0: the one-voxel network is run and dumped twice as it is made.
  size_t dumps = 0;
  // Counts the dumps by their opening text, restarting one character past each hit so that the
  // same one is not found again.
  for (size_t at = out_.find("f(I="); at != std::string::npos; at = out_.find("f(I=", at + 1))
    dumps++;
  EXPECT_EQ(dumps, 2u);
  EXPECT_NE(out_.find("layer 2 read with 1 hidden units\n"), std::string::npos);
  EXPECT_NE(out_.find("layer 3 read with 1 hidden units\n"), std::string::npos);

  MriPtr l0(SAElayerWeightsToMRI(s, 0));
  MriPtr below(SAElayerWeightsToMRI(s, -1));
  MriPtr l1(SAElayerWeightsToMRI(s, 1));
  MriPtr l2(SAElayerWeightsToMRI(s, 2));
  ASSERT_TRUE(l0 && below && l1 && l2);
  EXPECT_EQ(l0->nframes, 2);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(l0.get(), 0, 0, 0, 0), 0.5f);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(l0.get(), 0, 0, 0, 1), -1);
  // A layer number of -1 gives the same picture as layer 0.
  kqtest::expectSameVoxels(l0.get(), below.get());
  ASSERT_EQ(l1->width, 2);
  ASSERT_EQ(l1->height, 2);
  ASSERT_EQ(l1->depth, 1);
  // Indexed as [x][y]. The four values all differ, so a patch rendered with x and y exchanged
  // would fail.
  const float want[2][2] = {{-2.25f, -2.5f}, {-2.75f, -3.0f}};
  for (int x = 0; x < 2; x++)
    for (int y = 0; y < 2; y++)
      EXPECT_FLOAT_EQ(MRIgetVoxVal(l1.get(), x, y, 0, 0), want[x][y]) << x << y;
  ASSERT_EQ(l2->width, 1);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(l2.get(), 0, 0, 0, 0), -5.25f);
  // The rendering keeps its own grid and the trained volume's voxel sizes,
  // axes and centre.
  EXPECT_FLOAT_EQ(l1->xsize, 2);
  EXPECT_FLOAT_EQ(l1->zsize, 3);
  EXPECT_FLOAT_EQ(l1->c_a, -6);

  // Layers count from 0, so 3 is one past the last of the three. The call ends the process instead
  // of returning null, which is why it runs in a child whose status and error text are examined.
  const kqtest::ChildResult r = kqtest::runChild([&] { SAElayerWeightsToMRI(s, 3); });
  EXPECT_EQ(r.status, 252);
  EXPECT_NE(r.err.find("CSAlayerWeightsToMRI: invalid layer 3 (3 encoders)"), std::string::npos);
}

TEST_F(Autoencoder, RenderingsOfAFiveWideWindow) {
  // Layer 1 with patch width 3 over a 5 x 5 window renders 7 x 7; a patch
  // width 2 renders 6 x 6, and a patch width 3 on top of that 7 x 7.
  for (int k1 : {3, 2}) {
    SCOPED_TRACE(k1);
    // A deeper layer's inputs are the units below times the patch area: 13 x 3 x 3 = 117 for patch
    // width 3 and 13 x 2 x 2 = 52 for width 2.
    std::vector<LayerSpec> layers = {{25, 13, 25, 0, {}}, {13 * k1 * k1, 4, 13 * k1 * k1, k1, {}}};
    // The third layer sits on the 4 units of the second with patch width 3, hence 4 x 9 = 36
    // inputs.
    if (k1 == 2)
      layers.push_back({4 * 9, 3, 4 * 9, 3, {}});
    // The layer count in the header is taken from the list, because it is two or three depending
    // on k1 and a count that disagrees makes the file unreadable.
    SaeOwner s(read("five.sae", saeFile("2 " + std::to_string(layers.size()) + " 0.5 8 1\n", layers)));
    ASSERT_TRUE(s.p) << err_;
    MriPtr l1(SAElayerWeightsToMRI(s, 1));
    ASSERT_TRUE(l1);
    EXPECT_EQ(l1->width, k1 == 3 ? 7 : 6);
    EXPECT_EQ(l1->nframes, 4);
    if (k1 == 2) {
      MriPtr l2(SAElayerWeightsToMRI(s, 2));
      ASSERT_TRUE(l2);
      EXPECT_EQ(l2->width, 7);
      EXPECT_EQ(l2->nframes, 3);
    }
  }
}

TEST_F(Autoencoder, MissingMisshapenAndLyingFilesAreRefused) {
  std::vector<LayerSpec> shape = {{25, 13, 25, 0, {}}};
  // The refusal names a 25 x 13 matrix, which is outputs by hidden units. The input side is the
  // transpose, 13 x 25, so the message tells which side was mis-shaped.
  shape[0].badMatrix = 4;
  std::vector<LayerSpec> complex = {{25, 13, 25, 0, {}}};
  complex[0].type = MATRIX_TYPE_COMPLEX;
  // Each file must give null and its own message, so a refusal for some other reason does not
  // pass. The first case claims 4 layers over a stack of 3. Half width 300 in three dimensions
  // would mean 601 x 601 x 601 = 217081801 inputs, with no layer data behind them.
  const struct {
    const char *what;
    Bytes bytes;
    const char *message;
  } cases[] = {
      {"a layer short", saeFile("0 4 2 8 1\n", handStack()), "does not hold its 4 layers"},
      {"no room for the first layer", saeFile("2 1 0.5 8 1\n", {}), "describes no network"},
      {"a matrix of the wrong shape", saeFile("2 1 0.5 8 1\n", shape), "not a real 25 x 13 one"},
      {"complex weights", saeFile("2 1 0.5 8 1\n", complex), "of type 2"},
      {"a window far beyond the file", saeFile("300 1 0.5 0 1\n", {}), "describes no network"},
      {"a negative frame count", saeFile("2 1 0.5 8 -3\n", {}), "describes no network"},
      {"no ratio", saeFile("2 1 nan 8 1\n", {}), "describes no network"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read("bad.sae", c.bytes), nullptr);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
  }
  // A layer claiming a huge matrix, and every cut of a good file.
  Bytes lying = saeFile("0 3 2 8 1\n", handStack());
  // The text at the start of the file, rebuilt so that its length gives the offset of the first
  // matrix. Both the altered row count and the cuts below are placed by it.
  const std::string text = std::string("0 3 2 8 1\n") + kSaeGeometry;
  // Copied before the row count is altered, since the cuts must start from a file that is good
  // when whole.
  const Bytes good = lying;
  lying[text.size() + 4] = 0x40; // rows of the first matrix, now about 2^30
  EXPECT_EQ(read("lying.sae", lying), nullptr);
  EXPECT_NE(err_.find("cannot be in the rest of the file"), std::string::npos) << err_;
  // Swallows the messages of the whole loop. The loop calls SAEread directly because read() starts
  // captures of its own, and googletest allows one capture per stream at a time.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The cuts begin right after the text, so the header stays complete and the refusal has to come
  // from the layer data.
  for (size_t n = text.size(); n < good.size(); n++) {
    // A sample of the cuts, and every one in the last layer's tail.
    if (n % 7 != 0 && n + 24 < good.size())
      continue;
    const std::string p = kqtest::writeFile(dir_.file("cut.sae"), kqtest::prefix(good, n));
    SaeOwner s(SAEread(p.c_str()));
    ASSERT_EQ(s.p, nullptr) << "cut at " << n;
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // This file is written but given no bytes, while the path in the next check is never written at
  // all.
  EXPECT_EQ(read("missing", {}), nullptr);
  const std::string missing = dir_.file("none.sae");
  testing::internal::CaptureStderr();
  EXPECT_EQ(SAEread(missing.c_str()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("SAEread(" + missing +
                                                        "): could not open file"),
            std::string::npos);
}

TEST_F(Autoencoder, ARenderingWhoseInputsCannotCoverItsPatchesIsRefused) {
  std::vector<LayerSpec> layers = handStack();
  layers[1].ksize = 3; // 2 units x 3 x 3 = 18 patch inputs, but 8 inputs
  SaeOwner s(read("short.sae", saeFile("0 3 2 8 1\n", layers)));
  // Reading succeeds, as the patch width is compared with the input count when the layer is
  // rendered.
  ASSERT_TRUE(s.p);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SAElayerWeightsToMRI(s, 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("too few for 2 units and patch width 3"),
            std::string::npos);
}

TEST_F(Autoencoder, TheForwardPassRunsThroughEveryLayer) {
  SaeOwner s(read("one.sae", saeFile("0 1 1 8 1\n", {{1, 1, 1, 0, {0.5}}})));
  ASSERT_TRUE(s.p);
  AE *ae = s->first;
  // Matrix elements are indexed from 1. Input, biases and output weight are set here, so together
  // with the 0.5 from the file every number in the pass is known.
  ae->v_input->rptr[1][1] = 2;
  ae->v_hidden_bias->rptr[1][1] = -1;
  ae->m_hidden_to_output->rptr[1][1] = 3;
  ae->v_output_bias->rptr[1][1] = 0.25f;
  MATRIX *out = SAEactivateNetwork(s);
  ASSERT_TRUE(out);
  // sigmoid(0.5 * 2 - 1) = 0.5; 3 * 0.5 + 0.25.
  EXPECT_FLOAT_EQ(ae->v_hidden->rptr[1][1], 0.5f);
  EXPECT_FLOAT_EQ(out->rptr[1][1], 1.75f);
  testing::internal::CaptureStdout();
  AEdump(ae);
  // The dump repeats the sum by hand: 2 x 0.5 - 1 = 0 enters the sigmoid, and E is output minus
  // input, 1.75 - 2 = -0.25.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "f(I=2.00 * wij=0.50 + bj=-1.00 = 0.00) = 0.50 * wjk=3.00 + bk=0.25 = 1.75, E=-0.25\n");

  // Layers whose sizes do not chain are refused by the pass.
  SaeOwner stack(read("hand.sae", saeFile("0 3 2 8 1\n", handStack())));
  ASSERT_TRUE(stack.p);
  testing::internal::CaptureStderr();
  // The same stack reads and renders in the other tests; it is the pass that needs each layer's
  // sizes to fit the next.
  EXPECT_EQ(SAEactivateNetwork(stack), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(Autoencoder, TheVolumeReaderShowsALayerByFrameNumber) {
  const std::string p = kqtest::writeFile(dir_.file("hand.sae"), saeFile("0 3 2 8 1\n", handStack()));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MriPtr input(MRIread(p.c_str()));
  // The number after # picks the layer. Without it the reader shows layer 0, whose two frames are
  // the two hidden units.
  MriPtr layer1(MRIread((p + "#1").c_str()));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(input && layer1);
  EXPECT_EQ(input->nframes, 2);
  EXPECT_FLOAT_EQ(MRIgetVoxVal(input.get(), 0, 0, 0, 1), -1);
  EXPECT_EQ(layer1->width, 2);
  // The same corner voxel as want[1][1] in the direct rendering above.
  EXPECT_FLOAT_EQ(MRIgetVoxVal(layer1.get(), 1, 1, 0, 0), -3);
}

} // namespace
