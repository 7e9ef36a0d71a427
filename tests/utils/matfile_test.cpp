// MATLAB files: the level-4 bytes we write, level-5 files built element by
// element (both byte orders, every element type, name forms, small data
// elements, complex values, compressed elements), files written by scipy
// read back and ours loaded by scipy, malformed files, failed writes.

#include "matfile.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "log.h"
#include "matrix.h"
#include "test_files.h"

namespace {

using kqtest::Bytes;
using kqtest::TempDir;
using Mat = kqtest::Owned<MATRIX, MatrixFree>;

const char *kPython = "/usr/bin/python3";

// The interpreter is looked for first, so no child is started where it is missing; then both
// modules must import for the status to be 0.
bool haveScipy() {
  return access(kPython, X_OK) == 0 &&
         kqtest::runProgram(kPython, {"-c", "import scipy.io, numpy"}).status == 0;
}

// Bytes in the file's order.
struct Writer {
  explicit Writer(bool bigEndian = false) : big(bigEndian) {}
  bool big;
  Bytes b;
  // Copies the value as this machine holds it and reverses the bytes for big-endian, which
  // presumes a little-endian host. For example, put<int16_t>(300) appends 2C 01, or 01 2C with big
  // set.
  template <typename T> void put(T v) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    for (size_t i = 0; i < sizeof(T); i++)
      b.push_back(raw[big ? sizeof(T) - 1 - i : i]);
  }
  void raw(const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
  // Fills up to a multiple of 8 counted from the start of b, not of the file. This agrees with
  // file offsets because the header is 128 bytes and the matrix tag 8, so a body written
  // separately still starts on a multiple of 8.
  void pad() {
    while (b.size() % 8)
      b.push_back(0);
  }
  // The length is that of the data alone; padding that follows a part is not counted in it.
  void tag(uint32_t type, uint32_t bytes) { put(type), put(bytes); }
};

// The values of one part, already in the file's order.
struct Part {
  // How the values are stored, which is independent of the array class in Element: a double matrix
  // may hold its values as type 3, int16.
  uint32_t type = 0;
  Bytes data;
};

// The bytes are fixed in their order here and later copied as they are, so big must be the same
// value that is given to matrixElement or level5.
template <typename T> Part part(uint32_t type, std::vector<T> values, bool big) {
  Writer w{big};
  for (T v : values)
    w.put(v);
  return {type, w.b};
}

// A matrix element: class, dimensions, name, real (and imaginary) part.
struct Element {
  uint32_t cls = 6; // double
  bool complex = false;
  std::vector<int32_t> dims = {2, 3};
  std::string name = "M";
  bool shortName = true; // names of up to 4 characters in the small form
  Part re, im;
  bool smallData = false; // the real part in a small element (at most 4 bytes)
  bool writeImag = true;  // with complex set: false leaves the imaginary part out
};

// Writes flags, dimensions, name, real part and then imaginary part, the order the format
// prescribes. The body is built on its own first because the outer tag in front of it needs its
// finished size.
Bytes matrixElement(const Element &e, bool big) {
  Writer body{big};
  body.tag(6, 8);
  // The class sits in the low byte and 0x800 marks complex values, so a complex double matrix
  // gives 0x806. The zero word after it completes the 8 bytes the tag announced.
  body.put<uint32_t>(e.cls | (e.complex ? 0x800u : 0u));
  body.put<uint32_t>(0);
  body.tag(5, static_cast<uint32_t>(4 * e.dims.size()));
  for (int32_t d : e.dims)
    body.put(d);
  // Two dimensions take 8 bytes and need no padding; three take 12 and are padded to 16, while the
  // tag still says 12.
  body.pad();
  if (e.shortName && e.name.size() <= 4) {
    // The small form packs the byte count into the upper half of one word and the type into the
    // lower, followed by exactly four data bytes. The name "M" gives 0x00010001 and then 'M' with
    // three zeros, 8 bytes in all, so no padding is needed.
    body.put<uint32_t>(static_cast<uint32_t>(e.name.size()) << 16 | 1);
    Bytes n(e.name.begin(), e.name.end());
    n.resize(4, 0);
    body.raw(n);
  } else {
    body.tag(1, static_cast<uint32_t>(e.name.size()));
    body.raw(Bytes(e.name.begin(), e.name.end()));
    body.pad();
  }
  // With small set the data must be at most 4 bytes: the resize below would cut anything longer
  // while the count still gave the full size.
  auto putPart = [&](const Part &p, bool small) {
    if (small) {
      body.put<uint32_t>(static_cast<uint32_t>(p.data.size()) << 16 | p.type);
      Bytes d = p.data;
      d.resize(4, 0);
      body.raw(d);
    } else {
      body.tag(p.type, static_cast<uint32_t>(p.data.size()));
      body.raw(p.data);
      body.pad();
    }
  };
  putPart(e.re, e.smallData);
  if (e.complex && e.writeImag)
    putPart(e.im, false);
  Writer out{big};
  // The outer length covers the inner tags and their padding but not this tag's own 8 bytes.
  out.tag(14, static_cast<uint32_t>(body.b.size()));
  out.raw(body.b);
  return out.b;
}

// The text fills 116 bytes, the next 8 stay zero, and the last 4 hold the version and the byte
// order mark. The version 0x0100 is stored in the file's own order, so it reads 00 01 before "IM"
// and 01 00 before "MI".
Bytes level5Header(bool big) {
  std::string text = "MATLAB 5.0 MAT-file, written by the tests";
  text.resize(116, ' ');
  Bytes b(text.begin(), text.end());
  b.resize(128, 0);
  b[124] = big ? 1 : 0, b[125] = big ? 0 : 1;
  b[126] = big ? 'M' : 'I', b[127] = big ? 'I' : 'M';
  return b;
}

Bytes deflated(const Bytes &in) {
  // n goes in as the room available, the worst case for this input, and comes back as the size
  // really used, to which the buffer is then cut.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 6), Z_OK);
  out.resize(n);
  return out;
}

// A compressed file holds the whole matrix element, its own tag included, as one zlib stream
// inside an element of type 15. No padding follows the stream. The parts of e must already be in
// the order that big names.
Bytes level5(const Element &e, bool big, bool compressed = false) {
  Writer w{big};
  w.raw(level5Header(big));
  const Bytes m = matrixElement(e, big);
  if (!compressed) {
    w.raw(m);
    return w.b;
  }
  const Bytes z = deflated(m);
  w.tag(15, static_cast<uint32_t>(z.size()));
  w.raw(z);
  return w.b;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Reads with the reports captured.
MATRIX *quietRead(const std::string &path, std::string *err = nullptr) {
  // Both captures end before the return, so failures reported by the caller are printed normally.
  // The caller owns the returned matrix, and a null result stands for a failed read.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  MATRIX *m = MatlabRead(path.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string e = testing::internal::GetCapturedStderr();
  if (err)
    *err = out + e;
  return m;
}

// Expected values column after column, as the file stores them.
void expectMatrix(const MATRIX *m, int rows, int cols, const std::vector<double> &re,
                  const std::vector<double> &im = {}) {
  // These assertions leave only this helper, not the calling test, but they do stop the loops
  // below from indexing a null matrix or one of the wrong shape.
  ASSERT_TRUE(m);
  ASSERT_EQ(m->rows, rows);
  ASSERT_EQ(m->cols, cols);
  ASSERT_EQ(m->type, im.empty() ? MATRIX_TYPE_REAL : MATRIX_TYPE_COMPLEX);
  for (int c = 0; c < cols; c++)
    for (int r = 0; r < rows; r++) {
      // In a 2 x 3 matrix, r = 1 and c = 2 give 1 + 2 * 2 = 5, the last value. The matrix itself
      // counts rows and columns from 1, hence the r + 1 and c + 1 below.
      const size_t k = r + size_t(c) * rows;
      if (im.empty()) {
        EXPECT_FLOAT_EQ(m->rptr[r + 1][c + 1], static_cast<float>(re[k])) << r << " " << c;
      } else {
        // A complex row holds its values as pairs, real then imaginary. With columns counted from
        // 1, the first pair is in slots 2 and 3.
        EXPECT_FLOAT_EQ(m->rptr[r + 1][2 * (c + 1)], static_cast<float>(re[k]));
        EXPECT_FLOAT_EQ(m->rptr[r + 1][2 * (c + 1) + 1], static_cast<float>(im[k]));
      }
    }
}

TEST(MatfileLevel4, OurBytesAndTheirReading) {
  TempDir dir;
  Mat m(MatrixAlloc(4, 4, MATRIX_TYPE_REAL));
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      m->rptr[r][c] = 10.0f * r + c + 0.5f;
  const std::string path = dir.file("m.mat");
  ASSERT_EQ(MatlabWrite(m, path.c_str(), nullptr), 0);
  const Bytes b = kqtest::readBytes(path);
  // 20 bytes of header, 7 for the name "matrix" with its ending zero, and 16 doubles of 8 bytes:
  // 20 + 7 + 128 = 155. A null name makes the writer use "matrix".
  ASSERT_EQ(b.size(), 155u);
  int32_t head[5];
  std::memcpy(head, b.data(), sizeof head);
  // The header words are type, rows, columns, imaginary flag and name length, the last counting
  // the ending zero.
  EXPECT_EQ(std::vector<int32_t>(head, head + 5), (std::vector<int32_t>{0, 4, 4, 0, 7}));
  EXPECT_STREQ(reinterpret_cast<const char *>(&b[20]), "matrix");
  double second; // column after column: element (2, 1) is second
  // The values start at 27, right after the name, and 8 more bytes skip element (1, 1). That
  // offset is not aligned for a double, so the bytes are copied out.
  std::memcpy(&second, &b[27 + 8], 8);
  EXPECT_EQ(second, 21.5);
  Mat back(quietRead(path));
  ASSERT_TRUE(back.p);
  for (int r = 1; r <= 4; r++)
    for (int c = 1; c <= 4; c++)
      EXPECT_EQ(back->rptr[r][c], m->rptr[r][c]);

  // The other machine order and the smaller element kinds, written by hand.
  const struct {
    const char *name;
    int32_t type;
    bool big;
    std::vector<double> values; // 2 x 2, stored as the kind says
  } cases[] = {{"single", 10, false, {1.5, -2, 3, 4.25}}, {"int32", 20, false, {-7, 70000, 0, 1}},
               {"int16", 30, false, {-300, 300, 5, -1}},  {"uint16", 40, false, {60000, 1, 2, 3}},
               {"uint8", 50, false, {200, 255, 0, 17}},   {"bigdouble", 1000, true, {1, 2, 3, 4}},
               {"bigint16", 1030, true, {-2, 2, -3, 3}}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    Writer w{t.big};
    w.put<int32_t>(t.type), w.put<int32_t>(2), w.put<int32_t>(2), w.put<int32_t>(0),
        w.put<int32_t>(2);
    w.raw({'x', 0});
    // The tens digit of the type selects how the values are stored and the thousands digit marks
    // big-endian order. So 1030 gives 1030 % 100 / 10 = 3, int16, in a file whose words are all
    // reversed.
    for (double v : t.values)
      switch (t.type % 100 / 10) {
      case 0:
        w.put<double>(v);
        break;
      case 1:
        w.put<float>(static_cast<float>(v));
        break;
      case 2:
        w.put<int32_t>(static_cast<int32_t>(v));
        break;
      case 3:
        w.put<int16_t>(static_cast<int16_t>(v));
        break;
      case 4:
        w.put<uint16_t>(static_cast<uint16_t>(v));
        break;
      default:
        w.put<uint8_t>(static_cast<uint8_t>(v));
        break;
      }
    const std::string p = dir.write(std::string(t.name) + ".mat", text(w.b));
    Mat got(quietRead(p));
    expectMatrix(got, 2, 2, t.values);
  }
}

TEST(MatfileLevel5, ElementsBuiltByHand) {
  TempDir dir;
  const bool LE = false, BE = true;
  auto doubles = [](bool big) { return part<double>(9, {1, 2, 3, 4.5, -5, 6}, big); };
  struct Case {
    const char *name;
    Element e;
    bool big, compressed;
    int rows, cols;
    std::vector<double> re, im;
  };
  std::vector<Case> cases;
  // The element is taken by value and copied into the list, so e, k and z can be changed for the
  // next case without touching those already added.
  auto add = [&](const char *name, Element e, bool big, bool compressed, int rows, int cols,
                 std::vector<double> re, std::vector<double> im = {}) {
    cases.push_back({name, e, big, compressed, rows, cols, re, im});
  };
  const std::vector<double> six = {1, 2, 3, 4.5, -5, 6};
  Element e;
  e.re = doubles(LE);
  add("doubles", e, LE, false, 2, 3, six);
  // A part carries bytes already ordered, so it has to be rebuilt each time the byte order of the
  // file changes.
  e.re = doubles(BE);
  add("big-endian", e, BE, false, 2, 3, six);
  add("compressed big-endian", e, BE, true, 2, 3, six);
  e.re = doubles(LE);
  add("compressed", e, LE, true, 2, 3, six);
  e.name = "abcdefgh", e.shortName = false; // a long name filling its 8 bytes
  add("eight-character name", e, LE, false, 2, 3, six);
  // Thirteen characters need three bytes of padding, while the eight of the name before need none.
  // A reader that skips padding wrongly would fail in just one of the two.
  e.name = "a_longer_name";
  add("padded name", e, LE, false, 2, 3, six);
  add("compressed long name", e, LE, true, 2, 3, six);
  // The class stays at double in all the cases made from k, so the reader has to convert by the
  // type in the data tag and not by the class.
  Element k;
  k.dims = {2, 2};
  k.re = part<int16_t>(3, {-300, 300, 5, -1}, LE);
  add("int16", k, LE, false, 2, 2, {-300, 300, 5, -1});
  k.re = part<int32_t>(5, {-7, 70000, 0, 1}, LE);
  add("int32", k, LE, false, 2, 2, {-7, 70000, 0, 1});
  k.re = part<uint8_t>(2, {200, 255, 0, 17}, LE);
  add("uint8", k, LE, false, 2, 2, {200, 255, 0, 17});
  k.re = part<int8_t>(1, {-5, 5, -128, 127}, LE);
  add("int8", k, LE, false, 2, 2, {-5, 5, -128, 127});
  k.re = part<uint16_t>(4, {60000, 1, 2, 3}, BE);
  add("uint16 big-endian", k, BE, false, 2, 2, {60000, 1, 2, 3});
  // The first value is above the largest int32, so reading it as signed would give a negative
  // number.
  k.re = part<uint32_t>(6, {4000000000u, 1, 2, 3}, LE);
  add("uint32", k, LE, false, 2, 2, {4000000000.0, 1, 2, 3});
  k.re = part<float>(7, {0.25f, -1, 2, 8}, LE);
  add("single", k, LE, false, 2, 2, {0.25, -1, 2, 8});
  Element small;
  small.dims = {1, 1};
  small.re = part<uint8_t>(2, {200}, LE);
  small.smallData = true; // a double stored as one byte inside its tag
  add("small data element", small, LE, false, 1, 1, {200});
  Element z;
  z.dims = {2, 2}, z.complex = true;
  z.re = part<double>(9, {1, 2, 3, 4}, LE);
  z.im = part<double>(9, {-1, 0.5, 0, 8}, LE);
  add("complex", z, LE, false, 2, 2, {1, 2, 3, 4}, {-1, 0.5, 0, 8});
  add("compressed complex", z, LE, true, 2, 2, {1, 2, 3, 4}, {-1, 0.5, 0, 8});
  // Each part has a tag and type of its own: here doubles for the real values and int16 for the
  // imaginary ones.
  z.im = part<int16_t>(3, {-1, 5, 0, 8}, LE);
  add("complex int16 imaginary", z, LE, false, 2, 2, {1, 2, 3, 4}, {-1, 5, 0, 8});

  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = dir.write("e.mat", text(level5(t.e, t.big, t.compressed)));
    Mat m(quietRead(path));
    expectMatrix(m, t.rows, t.cols, t.re, t.im);
  }
}

TEST(MatfileLevel5, HeaderReaders) {
  TempDir dir;
  Element e;
  e.re = part<double>(9, {1, 2, 3, 4.5, -5, 6}, false);
  e.name = "Mat";
  const std::string plain = dir.write("p.mat", text(level5(e, false)));
  FILE *fp = std::fopen(plain.c_str(), "rb");
  MATFILE mf;
  // Starts at a value that is neither answer, so the 0 expected below must have been written by
  // the call.
  int compressed = -1;
  char *name = MatReadHeader(fp, &mf, &compressed);
  ASSERT_TRUE(name);
  EXPECT_STREQ(name, "Mat");
  // The name is allocated for the caller, who frees it.
  std::free(name);
  EXPECT_EQ(compressed, 0);
  EXPECT_EQ(mf.version, 5);
  EXPECT_EQ(mf.endian, 'I');
  EXPECT_EQ(mf.mrows, 2);
  EXPECT_EQ(mf.ncols, 3);
  EXPECT_EQ(mf.type, 9);
  double first; // the stream is left at the real values
  ASSERT_EQ(std::fread(&first, 8, 1, fp), 1u);
  EXPECT_EQ(first, 1);
  std::fclose(fp);

  const std::string packed = dir.write("z.mat", text(level5(e, false, true)));
  fp = std::fopen(packed.c_str(), "rb");
  // After this call fp must not be closed or used again, so the file is opened anew for the next
  // reader. znzMatReadHeader leaves its stream open, and the test closes it.
  EXPECT_EQ(MatReadHeader(fp, &mf, &compressed), nullptr); // it closes the file
  EXPECT_EQ(compressed, 1);
  fp = std::fopen(packed.c_str(), "rb");
  char *inflated = nullptr;
  name = znzMatReadHeader(fp, &mf, &inflated);
  std::fclose(fp);
  ASSERT_TRUE(name);
  EXPECT_STREQ(name, "Mat");
  uint32_t type;
  // The inflated buffer starts with the matrix element's own tag, whose first word is type 14. The
  // buffer belongs to the caller and is freed apart from the name.
  std::memcpy(&type, inflated, 4);
  EXPECT_EQ(type, 14u);
  std::free(name);
  std::free(inflated);
}

TEST(MatfileScipy, TheirFilesReadBackAndOursLoad) {
  if (!haveScipy())
    GTEST_SKIP() << "python3-scipy not available";
  TempDir dir;
  const char *script =
      "import sys, numpy as np, scipy.io as sio\n"
      "d = sys.argv[1]\n"
      "a = (np.arange(23 * 17, dtype=np.float64).reshape(23, 17) * 0.25 - 40)\n"
      "cases = {'f64': a, 'i16': np.array([[-3, 4, 5], [300, -300, 7]], np.int16),\n"
      "         'u8': np.array([[200, 255], [0, 9]], np.uint8),\n"
      "         'c128': np.array([[1 + 2j, -3.5j], [4, 5 - 1j]])}\n"
      "for k, v in cases.items():\n"
      "    sio.savemat(d + '/' + k + '.mat', {'A': v})\n"
      "    sio.savemat(d + '/' + k + '_z.mat', {'A': v}, do_compression=True)\n"
      "sio.savemat(d + '/v4.mat', {'A': a}, format='4')\n";
  const kqtest::ChildResult made = kqtest::runProgram(kPython, {"-c", script, dir.dir()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<double> a(23 * 17); // column after column
  // numpy fills the array row after row, so element (r, c) is number r * 17 + c, while the
  // expected list runs down the columns. Row 1 of column 0 is 17 * 0.25 - 40 = -35.75 and goes to
  // index 1.
  for (int c = 0; c < 17; c++)
    for (int r = 0; r < 23; r++)
      a[r + c * 23] = (r * 17 + c) * 0.25 - 40;
  // The lists run down the columns of the arrays in the script: the int16 rows -3 4 5 and 300 -300
  // 7 become -3, 300, 4, -300, 5, 7.
  const struct {
    const char *stem;
    int rows, cols;
    std::vector<double> re, im;
  } cases[] = {{"f64", 23, 17, a, {}},
               {"i16", 2, 3, {-3, 300, 4, -300, 5, 7}, {}},
               {"u8", 2, 2, {200, 0, 255, 9}, {}},
               {"c128", 2, 2, {1, 4, 0, 5}, {2, 0, -3.5, -1}}};
  for (const auto &t : cases)
    for (const char *suffix : {".mat", "_z.mat"}) {
      SCOPED_TRACE(std::string(t.stem) + suffix);
      Mat m(quietRead(dir.file(std::string(t.stem) + suffix)));
      expectMatrix(m, t.rows, t.cols, t.re, t.im);
    }
  Mat v4(quietRead(dir.file("v4.mat")));
  expectMatrix(v4, 23, 17, a);

  // Ours, loaded by scipy.
  Mat ours(MatrixAlloc(3, 5, MATRIX_TYPE_REAL));
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 5; c++)
      ours->rptr[r][c] = 100.0f * r - c * 0.5f;
  const std::string path = dir.file("ours.mat");
  ASSERT_EQ(MatlabWrite(ours, path.c_str(), "M"), 0);
  const char *check = "import sys, scipy.io as sio\n"
                      "m = sio.loadmat(sys.argv[1])\n"
                      "print(sorted(k for k in m if not k.startswith('__')))\n"
                      "a = m['M']\n"
                      "print(a.dtype, a.shape)\n"
                      "for row in a: print(' '.join('%g' % v for v in row))\n";
  const kqtest::ChildResult r = kqtest::runProgram(kPython, {"-c", check, path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ostringstream want;
  want << "['M']\nfloat64 (3, 5)\n";
  // The stream's default of six significant digits matches the %g of the script, so the text can
  // be compared as it is; the first value prints as 99.5 on both sides.
  for (int row = 1; row <= 3; row++)
    for (int c = 1; c <= 5; c++)
      want << (100.0 * row - c * 0.5) << (c < 5 ? " " : "\n");
  EXPECT_EQ(r.out, want.str());
}

TEST(MatfileErrors, MalformedFilesGiveErrors) {
  TempDir dir;
  // The name written is two bytes whatever namlen says, and the number of values is separate from
  // rows and cols, so a header can claim more than the file holds.
  auto level4 = [](int32_t type, int32_t rows, int32_t cols, int32_t namlen, size_t values) {
    Writer w;
    w.put(type), w.put(rows), w.put(cols), w.put<int32_t>(0), w.put(namlen);
    w.raw({'x', 0});
    for (size_t k = 0; k < values; k++)
      w.put<double>(1);
    return w.b;
  };
  Element good;
  good.re = part<double>(9, {1, 2, 3, 4, 5, 6}, false);
  // Each copy differs from the good element in one respect, so the message expected for it can
  // come only from that change.
  Element cube = good, cell = good, wide = good, shortData = good, noImag = good;
  cube.dims = {2, 3, 1};
  cell.cls = 1;
  wide.re = part<int64_t>(12, {1, 2, 3, 4, 5, 6}, false);
  // Three doubles are 24 bytes where a 2 x 3 matrix needs 48; the tag is right about the 24, so
  // the element is well formed and only the count is short.
  shortData.re = part<double>(9, {1, 2, 3}, false);
  noImag.complex = true, noImag.writeImag = false;
  Bytes headerCut = level5Header(false);
  // Ends the file just before the version and the byte order mark.
  headerCut.resize(124);
  Bytes notMatrix = level5Header(false);
  Writer w;
  w.tag(5, 8), w.put<int32_t>(1), w.put<int32_t>(2);
  notMatrix.insert(notMatrix.end(), w.b.begin(), w.b.end());
  Bytes tooLong = level5(good, false);
  // Drops the last two doubles but leaves the lengths in the tags, so the element runs 16 bytes
  // past the end of the file.
  tooLong.resize(tooLong.size() - 16);
  Bytes badZlib = level5(good, false, true);
  // The zlib stream starts at 136, after the 128-byte header and the 8-byte tag. Starting at 140
  // keeps its two-byte header intact, so the damage lies in the compressed data.
  for (size_t k = 140; k < badZlib.size(); k++)
    badZlib[k] ^= 0x5A;
  Bytes cutZlib = level5(good, false, true);
  cutZlib.resize(cutZlib.size() - 10);
  const uint32_t left = static_cast<uint32_t>(cutZlib.size() - 136); // the bytes that remain
  // The second word of the tag, at 132, is corrected to the shortened length. The element then
  // fits the file, and it is the stream inside that ends too early.
  std::memcpy(&cutZlib[132], &left, 4);
  Bytes claimHuge = level5Header(false);
  {
    Writer inner;
    // The stream inflates to only 72 bytes, the tag and 64 zeros, so the reader has to find that
    // the data end long before the size the tag claims.
    inner.tag(14, 0x7FFFFFF0u); // a matrix of 2 GB, in a few bytes
    inner.raw(Bytes(64, 0));
    const Bytes z = deflated(inner.b);
    Writer outer;
    outer.tag(15, static_cast<uint32_t>(z.size()));
    outer.raw(z);
    claimHuge.insert(claimHuge.end(), outer.b.begin(), outer.b.end());
  }
  Bytes zippedVector = level5Header(false);
  {
    Writer inner;
    inner.tag(5, 8), inner.put<int32_t>(1), inner.put<int32_t>(2);
    const Bytes z = deflated(inner.b);
    Writer outer;
    outer.tag(15, static_cast<uint32_t>(z.size()));
    outer.raw(z);
    zippedVector.insert(zippedVector.end(), outer.b.begin(), outer.b.end());
  }
  // The message is a part of the report that must appear, so each file has to fail for its own
  // reason. The 1000000 x 1000000 case needs 8 * 10^12 bytes, more than 32 bits can count, and
  // "values cut" has three doubles for a 2 x 2 matrix.
  const struct {
    const char *name;
    Bytes content;
    const char *message;
  } cases[] = {
      {"empty", {}, "could not detect the version of the Matfile"},
      {"three bytes", {'M', 'A', 'T'}, "could not detect the version of the Matfile"},
      {"level-4 header cut", Bytes(10, 0), "only read 10 bytes of header"},
      {"precision 6", level4(60, 1, 1, 2, 1), "unsupported matlab format 60 (unknown)"},
      {"VAX machine", level4(2000, 1, 1, 2, 1), "unsupported matlab format"},
      {"huge level-4 matrix", level4(0, 1000000, 1000000, 2, 1), "does not fit"},
      {"level-4 values cut", level4(0, 2, 2, 2, 3), "does not fit"},
      {"level-4 name past the end", level4(0, 1, 1, 1 << 30, 0), "name of 1073741824 bytes"},
      {"level-4 negative rows", level4(0, -1, 1, 2, 1), "does not fit"},
      {"no values, a billion rows", level4(0, 1 << 30, 0, 2, 0), "the 1073741824 x 0 matrix x has no values"},
      {"level-5 header cut", headerCut, "encountered error while reading Matfile"},
      {"not a matrix", notMatrix, "which is not a matrix"},
      {"element past the end", tooLong, "does not fit the file"},
      {"three dimensions", level5(cube, false), "arrays of 3 dimensions are not read"},
      {"cell array", level5(cell, false), "array class 1 is not a numeric matrix"},
      {"64-bit integers", level5(wide, false), "unsupported matlab format 12 (unknown)"},
      {"too few values", level5(shortData, false), "bytes of values for a 2 x 3 matrix"},
      {"imaginary part missing", level5(noImag, false), "the imaginary values are missing"},
      {"corrupt zlib", badZlib, "could not be inflated"},
      {"zlib cut short", cutZlib, "could not be inflated"},
      {"huge inflated claim", claimHuge, "could not be inflated (it ends early)"},
      {"zipped non-matrix", zippedVector, "holds no matrix"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = dir.write("bad.mat", text(t.content));
    std::string err;
    EXPECT_EQ(quietRead(path, &err), nullptr);
    EXPECT_NE(err.find(t.message), std::string::npos) << err;
  }
  // A missing file is null without a word.
  std::string err;
  EXPECT_EQ(quietRead(dir.file("none.mat"), &err), nullptr);
  // quietRead joins stdout and stderr, so this holds for both.
  EXPECT_EQ(err, "");
}

TEST(MatfileErrors, FailedWritesReportAndLeaveNothing) {
  TempDir dir;
  const float data[6] = {1, 2, 3, 4, 5, 6};
  testing::internal::CaptureStderr();
  // The folder "none" does not exist, so the file cannot be opened, which gives -1; a failure
  // while writing gives -2 below.
  EXPECT_EQ(MatFileWrite(dir.file("none/x.mat").c_str(), data, 2, 3, "A"), -1);
  const std::string full = dir.file("full.mat");
  // On Linux /dev/full opens normally and then refuses the data for lack of space, which brings
  // about a write error without filling a disk.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  EXPECT_EQ(MatFileWrite(full.c_str(), data, 2, 3, "A"), -2);
  Mat complex(MatrixAlloc(2, 2, MATRIX_TYPE_COMPLEX));
  EXPECT_EQ(MatlabWrite(complex, dir.file("c.mat").c_str(), "C"), ERROR_BAD_ARGUMENT);
  testing::internal::GetCapturedStderr();
  // The complex matrix is refused with an error, and no file of that name may remain.
  EXPECT_NE(access(dir.file("c.mat").c_str(), F_OK), 0);
}

} // namespace
