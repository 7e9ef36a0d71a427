// Registration files: register.dat words and their errors, names with the
// LTA extension, the transform readers' registration row, and a
// register.dat that gives the same scanner-RAS transform as the equivalent
// transform-array file.
#include "registerio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"
#include "matrix.h"
#include "mri.h"
#include "mri2.h"
#include "mriio.h"
#include "test_files.h"
#include "transform.h"

namespace {

using kqtest::TempDir;
using Lta = kqtest::Owned<LTA, LTAfree>;

const char *kIdentity = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

// Result of one readReg call. The starting values differ from what a successful read gives, so a
// field that still holds its own was not set by the reader. The failing cases rely on this: method
// stays -9 when the matrix could not be read, but becomes -1 when the method word is unknown.
struct Reg {
  int rc = -1;
  std::string subject, out, err;
  float inplane = -1, between = -1, intensity = -1;
  MatrixPtr R;
  int method = -9;
};

// Runs the reader with both output streams captured, since its messages may go to either, and
// gathers everything it hands back into one value.
Reg readReg(const std::string &path) {
  Reg r;
  char *subject = nullptr;
  MATRIX *R = nullptr;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.rc = regio_read_register(path.c_str(), &subject, &r.inplane, &r.between, &r.intensity, &R,
                             &r.method);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  if (subject)
    r.subject = subject;
  // The reader allocates the subject for its caller. It has been copied by now, and free accepts
  // the null left by a read that never got that far.
  std::free(subject);
  // Ownership of the matrix passes to the result here; a null R leaves it empty.
  r.R.reset(R);
  return r;
}

TEST(registerio, RegisterDatWordsAndRoundingMethods) {
  TempDir d;
  const std::string head = "subj01\n1.0\n1.5\n0.15\n";
  const struct {
    const char *what;
    std::string text;
    // The expected codes are 0 for round and rint, 1 for floor, and 2 for VWREGISTER or no word at
    // all. The ROUND case shows that capitals are accepted.
    int rc, method;
    bool matrix;
    // Matrix positions in the messages count from zero. Fifteen numbers fill R[0][0] to R[3][2],
    // so the first one missing is R[3][3]; the word "one" is the sixth entry, which is R[1][1].
    std::string message, reason;  // the reason the word could not be read
  } cases[] = {
      {"no method", head + kIdentity, 0, 2, true, "", ""},
      {"floor", head + kIdentity + "floor\n", 0, 1, true, "", ""},
      {"ROUND", head + kIdentity + "ROUND", 0, 0, true, "", ""},
      {"VWREGISTER", head + kIdentity + "VWREGISTER\n", 0, 2, true, "", ""},
      {"one line", "subj01 1.0 1.5 0.15 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 rint", 0, 0, true, "", ""},
      {"unknown method", head + kIdentity + "nearest\n", 1, -1, true,
       "float2int method nearest from file", ""},
      {"15 numbers", head + "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0\n", 1, -9, false,
       "Error reading R[3][3] from", " ends before its R[3][3]\n"},
      {"a word in the matrix", head + "1 0 0 0\n0 one 0 0\n0 0 1 0\n0 0 0 1\n", 1, -9, false,
       "Error reading R[1][1] from", ": the R[1][1] is not a number\n"},
      {"not a number in the matrix", head + "1 0 0 0\n0 1 0 0\n0 0 nan 0\n0 0 0 1\n", 1, -9, false,
       "Error reading R[2][2] from", ": the R[2][2] is not a number\n"},
      {"no intensity", "subj01 1.0 1.5\n", 1, -9, false, "Error reading intensity from",
       " ends before its intensity\n"},
      {"blank", " \n\n", 1, -9, false, "Error reading subject from", " ends before its subject\n"},
      {"empty", "", 1, -9, false, "Error reading subject from", " is empty\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = d.write("register.dat", c.text);
    const Reg r = readReg(p);
    EXPECT_EQ(r.rc, c.rc);
    // An unknown method fails the call but still gives back the matrix, because that was read
    // whole before the method word was reached.
    EXPECT_EQ(r.method, c.method);
    // A matrix is handed back only when it was read whole.
    EXPECT_EQ(r.R != nullptr, c.matrix);
    // Cases without a message have an empty string here, which find locates at position 0, so the
    // check passes for them.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    if (!c.message.empty()) {
      EXPECT_NE((r.out + r.err).find(p), std::string::npos);
    }
    // No system error text where there was none ("Success").
    if (!c.reason.empty()) {
      // The path sits between the prefix and the reason, so each reason in the table begins with a
      // space or a colon.
      EXPECT_NE(r.err.find("regio_read_register(): " + p + c.reason), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
    }
    if (c.rc == 0) {
      EXPECT_EQ(r.subject, "subj01");
      EXPECT_FLOAT_EQ(r.inplane, 1.0f);
      EXPECT_FLOAT_EQ(r.between, 1.5f);
      EXPECT_FLOAT_EQ(r.intensity, 0.15f);
      // rptr counts rows and columns from 1, unlike the positions named in the messages.
      for (int i = 1; i <= 4; i++)
        for (int j = 1; j <= 4; j++)
          EXPECT_EQ(r.R->rptr[i][j], i == j ? 1 : 0);
    }
  }
  const Reg missing = readReg(d.file("none.dat"));
  EXPECT_EQ(missing.rc, 1);
  EXPECT_NE(missing.err.find("Could not open " + d.file("none.dat")), std::string::npos);
}

// A volume header on disk with a given geometry.
std::string writeVolume(const TempDir &d, const char *name, int w, int h, int depth, float size,
                        float cr, float rot) {
  MriPtr m(MRIalloc(w, h, depth, MRI_UCHAR));
  // The three voxel sizes differ, so a mix-up of axes shows. Size 2 gives 2, 2.5 and 1.5.
  MRIsetResolution(m.get(), size, size * 1.25f, size * 0.75f);
  const float c = std::cos(rot), s = std::sin(rot);
  // The three direction vectors have unit length and are perpendicular to each other for any rot.
  // At rot 0 they point along -R, -S and +A.
  m->x_r = -c, m->x_a = s, m->x_s = 0;
  m->y_r = 0, m->y_a = 0, m->y_s = -1;
  m->z_r = s, m->z_a = c, m->z_s = 0;
  m->c_r = cr, m->c_a = -3, m->c_s = 12;
  // Has to follow the assignments above, so that the transforms the volume caches are rebuilt from
  // the new directions and centre.
  MRIreInitCache(m.get());
  const std::string p = d.file(name);
  // An ASSERT would not compile here, since it returns without a value and this function returns a
  // string.
  EXPECT_EQ(MRIwrite(m.get(), p.c_str()), 0);
  return p;
}

TEST(registerio, ARegisterDatRoundTripsAndMeansWhatTheEquivalentArrayMeans) {
  TempDir d;
  // The volumes differ in size, resolution, centre and rotation, so exchanging movable and target
  // anywhere below would change the result.
  const std::string mov = writeVolume(d, "mov.qvz", 23, 17, 11, 2, 4, 0.2f);
  const std::string targ = writeVolume(d, "targ.qvz", 20, 18, 16, 1, -5, -0.1f);
  // The equivalent transform array: movable scanner RAS to target scanner
  // RAS, with both geometries, and no subject.
  Lta src(LTAalloc(1, nullptr));
  src->type = LINEAR_RAS_TO_RAS;
  MRI *mh = MRIreadHeader(mov.c_str(), VOLFMT_UNKNOWN), *th = MRIreadHeader(targ.c_str(), VOLFMT_UNKNOWN);
  getVolGeom(mh, &src->xforms[0].src);
  getVolGeom(th, &src->xforms[0].dst);
  MRIfree(&mh);
  MRIfree(&th);
  const float n[16] = {0.98f, -0.17f, 0.05f, 2.5f, 0.17f, 0.98f, 0.02f, -1.25f,
                       -0.05f, 0.01f, 1.02f, 0.75f, 0, 0, 0, 1};
  // Copies the row-major list into the one-based matrix: i = 7 gives row 7 / 4 + 1 = 2 and column
  // 7 % 4 + 1 = 4, which receives -1.25.
  for (int i = 0; i < 16; i++)
    src->xforms[0].matrix->rptr[i / 4 + 1][i % 4 + 1] = n[i];
  src->fscale = 0.2f;
  // The mixed-case extension is deliberate input: the name must still lead to the LTA branch,
  // which the "loading lta" message confirms.
  const std::string ltaName = d.file("equivalent.Lta");
  FILE *fp = std::fopen(ltaName.c_str(), "w");
  LTAprintText(fp, src);
  // Closing flushes the text to disk, which has to happen before the file is read by name.
  std::fclose(fp);

  // Through the LTA-named branch: the registration matrix and its words.
  const Reg fromLta = readReg(ltaName);
  ASSERT_EQ(fromLta.rc, 0) << fromLta.err;
  EXPECT_NE(fromLta.out.find("regio_read_register: loading lta\n"), std::string::npos);
  EXPECT_EQ(fromLta.subject, "subject-unknown");
  EXPECT_EQ(fromLta.method, 0);
  // These are the movable volume's x and z sizes, 2 and 2 * 0.75 = 1.5; its y size of 2.5 is not
  // used.
  EXPECT_FLOAT_EQ(fromLta.inplane, 2);
  EXPECT_FLOAT_EQ(fromLta.between, 1.5f);
  EXPECT_FLOAT_EQ(fromLta.intensity, 0.2f);
  ASSERT_TRUE(fromLta.R);

  // Written as a register.dat and read back: the same words and matrix.
  std::string text = "subj07\n2.0\n1.5\n0.2\n";
  for (int i = 1; i <= 4; i++) {
    char row[200];
    // Nine significant digits are enough to restore any float exactly, and the comparison after
    // reading back allows no difference.
    std::snprintf(row, sizeof row, "%.9g %.9g %.9g %.9g\n", fromLta.R->rptr[i][1],
                  fromLta.R->rptr[i][2], fromLta.R->rptr[i][3], fromLta.R->rptr[i][4]);
    text += row;
  }
  const std::string dat = d.write("register.dat", text + "round\n");
  const Reg back = readReg(dat);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.subject, "subj07");
  EXPECT_EQ(back.method, 0);
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++)
      EXPECT_EQ(back.R->rptr[i][j], fromLta.R->rptr[i][j]);

  // Through the transform readers with both volumes, to scanner RAS: the
  // matrix of the array file.
  testing::internal::CaptureStdout();
  Lta reg(ltaReadRegisterDat(dat.c_str(), mov.c_str(), targ.c_str()));
  ASSERT_TRUE(reg.p);
  // The type is checked before LTAchangeType, which converts the array in place.
  EXPECT_EQ(reg->type, REGISTER_DAT);
  EXPECT_STREQ(reg->subject, "subj07");
  EXPECT_FLOAT_EQ(reg->fscale, 0.2f);
  EXPECT_EQ(reg->xforms[0].src.width, 23);
  EXPECT_EQ(reg->xforms[0].dst.width, 20);
  LTAchangeType(reg, LINEAR_RAS_TO_RAS);
  Lta arr(LTAread(ltaName.c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arr.p);
  for (int i = 1; i <= 4; i++)
    for (int j = 1; j <= 4; j++) {
      // The first matrix has been through the registration form and both geometries, so it gets a
      // wider tolerance than the one read straight from the array file.
      EXPECT_NEAR(reg->xforms[0].matrix->rptr[i][j], n[4 * (i - 1) + j - 1], 1e-4) << i << j;
      EXPECT_NEAR(arr->xforms[0].matrix->rptr[i][j], n[4 * (i - 1) + j - 1], 1e-5) << i << j;
    }
}

TEST(registerio, TheTransformReadersTakeRegisterDatNames) {
  TempDir d;
  const std::string dat = d.write("reg.dat", std::string("subj01 0.9375 1.25 0.1\n") + kIdentity);
  testing::internal::CaptureStdout();
  Lta lta(LTAreadEx(dat.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(lta.p);
  EXPECT_NE(out.find("INFO: This REGISTER_DAT transform is valid only for volumes between  COR "
                     "types with c_(r,a,s) = 0.\n"),
            std::string::npos);
  EXPECT_EQ(lta->type, REGISTER_DAT);
  EXPECT_STREQ(lta->subject, "subj01");
  EXPECT_FLOAT_EQ(lta->fscale, 0.1f);
  EXPECT_EQ(lta->xforms[0].sigma, 1);
  // Without volumes the geometries are not valid and carry the
  // resolutions.
  EXPECT_EQ(lta->xforms[0].src.valid, 0);
  // The first number after the subject becomes the y size and the second the z size, while the
  // target keeps a size of 1.
  EXPECT_FLOAT_EQ(lta->xforms[0].src.ysize, 0.9375f);
  EXPECT_FLOAT_EQ(lta->xforms[0].src.zsize, 1.25f);
  EXPECT_FLOAT_EQ(lta->xforms[0].dst.zsize, 1);

  // Only three of the sixteen matrix numbers are present, so the failure arises inside the matrix.
  const std::string bad = d.write("bad.dat", "subj01 0.9375 1.25 0.1\n1 0 0\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(LTAreadEx(bad.c_str()), nullptr);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ltaReadRegisterDat: could not read " + bad), std::string::npos) << err;
  // A volume that cannot be read gives no array.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ltaReadRegisterDat(dat.c_str(), d.file("nothing.qvz").c_str(), nullptr), nullptr);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  // An LTA-named array of a kind without a registration matrix: read, but
  // no matrix.
  Lta phys(LTAalloc(1, nullptr));
  phys->type = LINEAR_PHYSVOX_TO_PHYSVOX;
  const std::string physName = d.file("phys.lta");
  FILE *fp = std::fopen(physName.c_str(), "w");
  LTAprintText(fp, phys);
  std::fclose(fp);
  const Reg r = readReg(physName);
  // A return code of 0 does not promise a matrix: a caller has to test the pointer as well.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.R, nullptr);
  EXPECT_NE(r.out.find("ERROR: TransformLTA2RegDat(): type = 2, must be 1 or 0 or 14"),
            std::string::npos);
}

} // namespace
