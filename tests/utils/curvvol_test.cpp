// Curvature files seen as one-row volumes: files built byte by byte.

#include "curvvol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "mri.h"
#include "mri_identify.h"
#include "mriio.h"
#include "test_files.h"

namespace {

using kqtest::TempDir;

// Appends v as four bytes, highest first, so 10 becomes 00 00 00 0a. The unsigned cast keeps the
// shifts independent of how negative numbers shift.
void putInt(std::string *s, int32_t v) {
  for (int i = 3; i >= 0; i--)
    s->push_back(static_cast<char>(uint32_t(v) >> (8 * i)));
}

// Writes three 0xff bytes, three integers and then the values. Nothing checks that the values
// match vertices * perVertex, which lets the tests build files that contradict their own header.
std::string curvFile(int32_t vertices, int32_t perVertex, const std::vector<float> &values) {
  std::string s("\xff\xff\xff", 3);
  putInt(&s, vertices);
  // The product is formed in 64 bits and cut to 31, so the largest count cannot overflow:
  // 0x7fffffff doubles to 0xfffffffe and is stored as 0x7ffffffe.
  putInt(&s, static_cast<int32_t>(int64_t(vertices) * 2 & 0x7fffffff));
  putInt(&s, perVertex);
  for (float f : values) {
    int32_t bits;
    std::memcpy(&bits, &f, 4);
    putInt(&s, bits);
  }
  return s;
}

TEST(curvvol, TenValuesBecomeOneRow) {
  TempDir d;
  std::vector<float> v;
  // Steps of 0.25 from -1 to 1.25 are exact in binary, so plain equality holds after reading back.
  for (int i = 0; i < 10; i++)
    v.push_back(0.25f * i - 1);
  const std::string p = d.write("lh.thickness", curvFile(10, 1, v));
  EXPECT_EQ(mri_identify(p.c_str()), VOLFMT_CURV);
  MriPtr m(MRIread(p.c_str()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, MRI_FLOAT);
  EXPECT_EQ(m->width, 10);
  EXPECT_EQ(m->height, 1);
  EXPECT_EQ(m->depth, 1);
  EXPECT_EQ(m->nframes, 1);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(MRIgetVoxVal(m.get(), i, 0, 0, 0), v[i]);

  // With 0 as the second argument the dimensions are filled in but no voxel rows exist.
  MriPtr h(MRISreadCurvAsMRI(p.c_str(), 0));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->width, 10);
  EXPECT_EQ(h->rows, nullptr);
}

TEST(curvvol, FilesThatCannotBeRead) {
  TempDir d;
  // No magic: null, and no message.
  const std::string plain = d.write("x.curv", "plain text, no magic");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRISreadCurvAsMRI(plain.c_str(), 1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // All six values are present, leaving the 2 per vertex as the reason for refusal.
  const std::string two = d.write("two", curvFile(3, 2, {1, 2, 3, 4, 5, 6}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(MRISreadCurvAsMRI(two.c_str(), 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "ERROR: MRISreadCurvAsMRI: " + two + ", vals/vertex 2 unsupported\n"),
            std::string::npos);

  struct Case {
    const char *what;
    std::string bytes;
  };
  // The full file has 3 + 12 + 40 = 55 bytes; dropping 3 leaves one byte of the tenth value.
  std::string cut = curvFile(10, 1, std::vector<float>(10, 1.0f));
  cut.resize(cut.size() - 3);
  const Case cases[] = {{"huge count", curvFile(0x7fffffff, 1, {1})},
                        {"negative count", curvFile(-5, 1, {1})},
                        {"values cut short", cut},
                        {"header cut short", std::string("\xff\xff\xff\0\0", 5)}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string p = d.write("bad", k.bytes);
    // Missing values must be noticed with flag 0 as well, although no voxels are wanted then.
    for (int flag : {0, 1}) {
      testing::internal::CaptureStderr();
      MRI *m = MRISreadCurvAsMRI(p.c_str(), flag);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(m, nullptr);
      if (m)
        MRIfree(&m);
      EXPECT_NE(err.find("MRISreadCurvAsMRI: "), std::string::npos) << err;
    }
  }
}

} // namespace
