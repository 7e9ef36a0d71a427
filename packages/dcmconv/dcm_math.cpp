// Converter geometry helpers: see dcm_math.h.
#include "dcm_math.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const float kEpsF = 1.1920929e-7f;          // 2^-23
const double kEpsD = 2.220446049250313e-16; // 2^-52

void printRows33(const mat33 &m, const char *fmt) {
  for (int i = 0; i < 3; i++)
    printf(fmt, m.m[i][0], m.m[i][1], m.m[i][2]);
}
} // namespace

bool dcmMatrixDebug() {
  const char *s = getenv("PRNBVECDEBUG");
  return s && strcmp(s, "yes") == 0;
}

bool dcmWrapperDebug() {
  const char *s = getenv("DCMCONVKQWRAPPER_DEBUG");
  return s && strcmp(s, "yes") == 0;
}

bool littleEndianPlatform() {
  uint32_t one = 1;
  // Copies the byte at the lowest address of the integer 1; it is 1 only when the least
  // significant byte is stored first.
  unsigned char b;
  memcpy(&b, &one, 1);
  return b == 1;
}

bool isSameFloat(float a, float b) { return fabsf(a - b) <= kEpsF; }
bool isSameDouble(double a, double b) { return fabs(a - b) <= kEpsD; }
// A NaN on either side makes this and isSameFloat both false, so neither is simply the negation of
// the other. The tolerance is absolute: between 1 and 2 neighbouring floats still count as same,
// while from 2 upwards their spacing is 2^-22 and only identical values do.
bool isFloatDiff(float a, float b) { return fabsf(a - b) > kEpsF; }
bool isSameFloatGE(float a, float b) {
  float d = fabsf(a - b);
  return (double)d <= 0.0001;
}
// Tiny negatives also become plain 0.0: -3e-6 gives 0, while -2e-5 is kept.
float deFuzz(float x) { return (fabs((double)x) < 1e-5) ? 0.0f : x; }

ivec3 setiVec3(int x, int y, int z) { return ivec3{{x, y, z}}; }
vec3 setVec3(float x, float y, float z) { return vec3{{x, y, z}}; }
// The fourth component of 1 lets nifti_vect44mat44_mul add a matrix's translation column to the
// point.
vec4 setVec4(float x, float y, float z) { return vec4{{x, y, z, 1.0f}}; }

vec3 crossProduct(vec3 u, vec3 v) {
  return setVec3(u.v[1] * v.v[2] - u.v[2] * v.v[1], u.v[2] * v.v[0] - u.v[0] * v.v[2],
                 u.v[0] * v.v[1] - u.v[1] * v.v[0]);
}

float dotProduct(vec3 u, vec3 v) { return u.v[0] * v.v[0] + u.v[1] * v.v[1] + u.v[2] * v.v[2]; }

vec3 nifti_vect33_norm(vec3 v) {
  float len = sqrtf(v.v[0] * v.v[0] + v.v[1] * v.v[1] + v.v[2] * v.v[2]);
  // Avoids dividing by zero; a zero vector comes back as zero, so callers cannot rely on unit
  // length.
  if (len <= kEpsF)
    return v;
  for (float &x : v.v)
    x /= len;
  return v;
}

vec4 nifti_vect44_norm(vec4 v) {
  // The fourth component counts towards the length and is scaled too: (2, 2, 0, 1) has length 3
  // and becomes (0.667, 0.667, 0, 0.333).
  float len = sqrtf(v.v[0] * v.v[0] + v.v[1] * v.v[1] + v.v[2] * v.v[2] + v.v[3] * v.v[3]);
  if (len <= kEpsF)
    return v;
  for (float &x : v.v)
    x /= len;
  return v;
}

vec3 nifti_vect33mat33_mul(vec3 v, mat33 m) {
  vec3 r;
  for (int i = 0; i < 3; i++)
    r.v[i] = m.m[i][0] * v.v[0] + m.m[i][1] * v.v[1] + m.m[i][2] * v.v[2];
  return r;
}

vec4 nifti_vect44mat44_mul(vec4 v, mat44 m) {
  vec4 r;
  for (int i = 0; i < 4; i++) {
    r.v[i] = 0.0f;
    for (int j = 0; j < 4; j++)
      r.v[i] += m.m[i][j] * v.v[j];
  }
  return r;
}

mat44 nifti_mat44_mul(mat44 A, mat44 B) {
  mat44 c;
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      c.m[i][j] = 0.0f;
      for (int k = 0; k < 4; k++)
        c.m[i][j] += A.m[i][k] * B.m[k][j];
    }
  return c;
}

mat33 nifti_mat33_transpose(mat33 A) {
  mat33 t;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      t.m[i][j] = A.m[j][i];
  return t;
}

mat33 nifti_mat33_reorder_cols(mat33 m, ivec3 v) {
  mat33 r;
  for (int c = 0; c < 3; c++) {
    // Codes are 1-based, so {3, 1, 2} puts source column 2 first, then 0, then 1. A repeated code
    // copies its column twice, and the range test below keeps a bad code from reading outside the
    // matrix.
    int src = v.v[c] - 1;
    for (int i = 0; i < 3; i++)
      r.m[i][c] = (src >= 0 && src < 3) ? m.m[i][src] : 0.0f;
  }
  return r;
}

namespace {
// Normalises one row of Q; a row of no length becomes the fallback axis.
void normaliseRow(mat33 &Q, int row, int fallbackAxis) {
  float s = 0.0f;
  for (int j = 0; j < 3; j++)
    s += Q.m[row][j] * Q.m[row][j];
  // Fails for a zero row and also for a NaN sum, so both end up as the fallback axis. A short but
  // non-zero row is scaled to unit length.
  if (s > 0.0f) {
    float inv = (float)(1.0 / sqrt((double)s));
    for (int j = 0; j < 3; j++)
      Q.m[row][j] *= inv;
  } else {
    for (int j = 0; j < 3; j++)
      Q.m[row][j] = (j == fallbackAxis) ? 1.0f : 0.0f;
  }
}
} // namespace

// Builds the in-plane axes as rows, derives the slice normal, turns the axes into columns, scales
// them by voxel size and appends the position. Element 0 of each input array is ignored.
mat44 nifti_dicom2mat(const float orient[7], const float patientPosition[4], const float xyzMM[4]) {
  if (dcmMatrixDebug()) {
    printf("nifti_dicom2mat() row direction cosine: %f %f %f\n", orient[1], orient[2], orient[3]);
    printf("nifti_dicom2mat() col direction cosine: %f %f %f\n", orient[4], orient[5], orient[6]);
    printf("nifti_dicom2mat() patient position: %f %f %f\n", patientPosition[1], patientPosition[2],
           patientPosition[3]);
  }
  mat33 Q;
  for (int j = 0; j < 3; j++) {
    Q.m[0][j] = orient[1 + j];
    Q.m[1][j] = orient[4 + j];
  }
  normaliseRow(Q, 0, 0);
  normaliseRow(Q, 1, 1);
  // Slice normal as row cross column: (1,0,0) and (0,1,0) give (0,0,1). It is not normalised
  // again, so it has unit length only when the two directions are perpendicular.
  Q.m[2][0] = Q.m[0][1] * Q.m[1][2] - Q.m[0][2] * Q.m[1][1];
  Q.m[2][1] = Q.m[0][2] * Q.m[1][0] - Q.m[0][0] * Q.m[1][2];
  Q.m[2][2] = Q.m[0][0] * Q.m[1][1] - Q.m[0][1] * Q.m[1][0];
  // A voxel index multiplies the matrix as a column vector, so each axis has to sit in a column.
  Q = nifti_mat33_transpose(Q);
  if (dcmMatrixDebug()) {
    printf("nifti_dicom2mat() transposed mat33 Q: \n");
    printRows33(Q, "\t%f %f %f\n");
  }
  if (nifti_mat33_determ(Q) < 0.0f) {
    for (int i = 0; i < 3; i++)
      Q.m[i][2] = -Q.m[i][2];
    if (dcmMatrixDebug()) {
      printf("nifti_dicom2mat() (MATRIX_DEBUG) det(mat33 Q) < 0, flip column [][2] (slice "
             "direction)\n");
      printRows33(Q, "%f %f %f\n");
    }
  }
  if (dcmMatrixDebug())
    printf("nifti_dicom2mat() xyzMM: %f, %f, %f\n", xyzMM[1], xyzMM[2], xyzMM[3]);
  mat33 diag;
  memset(&diag, 0, sizeof(diag));
  for (int i = 0; i < 3; i++)
    diag.m[i][i] = xyzMM[1 + i];
  // Multiplying by the diagonal on the right scales columns, so each voxel axis gets its own
  // spacing; on the left it would scale the patient axes instead.
  Q = nifti_mat33_mul(Q, diag);
  if (dcmMatrixDebug()) {
    printf("nifti_dicom2mat() mat33 Q multiply diagVox: \n");
    printRows33(Q, "\t%f %f %f\n");
  }
  mat44 Q44;
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++)
      Q44.m[i][j] = Q.m[i][j];
    // Voxel index (0,0,0) maps exactly to the given position.
    Q44.m[i][3] = patientPosition[1 + i];
    Q44.m[3][i] = 0.0f;
  }
  Q44.m[3][3] = 1.0f;
  if (dcmMatrixDebug()) {
    printf("nifti_dicom2mat() mat44 Q44: \n");
    for (int i = 0; i < 4; i++)
      printf("\t%f %f %f %f\n", Q44.m[i][0], Q44.m[i][1], Q44.m[i][2], Q44.m[i][3]);
  }
  return Q44;
}

namespace {
const int kN = 3;

// Householder reduction of V (holding A) to tridiagonal form: diagonal in d,
// off-diagonal in e, transformations accumulated in V.
void tred2(double V[3][3], double d[3], double e[3]) {
  for (int j = 0; j < kN; j++)
    d[j] = V[kN - 1][j];
  // Handles row 2, then row 1. At the start of a pass d[0..i-1] holds the part of row i left of
  // the diagonal; the pass leaves in e[i] the element coupling i-1 and i.
  for (int i = kN - 1; i > 0; i--) {
    double scale = 0.0, h = 0.0;
    for (int k = 0; k < i; k++)
      scale += fabs(d[k]);
    // The row is already zero left of the diagonal, so no reflection is needed. h stays 0, which
    // later tells the accumulation loop to skip this step.
    if (scale == 0.0) {
      e[i] = d[i - 1];
      for (int j = 0; j < i; j++) {
        d[j] = V[i - 1][j];
        V[i][j] = 0.0;
        V[j][i] = 0.0;
      }
    } else {
      for (int k = 0; k < i; k++) {
        // Scaling keeps the squares from overflowing or underflowing; e[i] is multiplied back by
        // scale.
        d[k] /= scale;
        h += d[k] * d[k];
      }
      double f = d[i - 1];
      double g = sqrt(h);
      // g takes the sign opposite to f so that f - g adds magnitudes and loses no digits. For d =
      // (3, 4), scale is 7, h is 25/49 and g is -5/7, giving e[i] = -5 and d[i-1] = 9/7.
      if (f > 0)
        g = -g;
      e[i] = scale * g;
      h = h - f * g;
      d[i - 1] = f - g;
      for (int j = 0; j < i; j++)
        e[j] = 0.0;
      // Multiplies the matrix by the reflection vector into e, reading only the lower triangle and
      // using each off-diagonal element for both of its symmetric places. The vector is also saved
      // in column i of V for the accumulation below.
      for (int j = 0; j < i; j++) {
        f = d[j];
        V[j][i] = f;
        g = e[j] + V[j][j] * f;
        for (int k = j + 1; k <= i - 1; k++) {
          g += V[k][j] * d[k];
          e[k] += V[k][j] * f;
        }
        e[j] = g;
      }
      f = 0.0;
      for (int j = 0; j < i; j++) {
        e[j] /= h;
        f += e[j] * d[j];
      }
      double hh = f / (h + h);
      for (int j = 0; j < i; j++)
        e[j] -= hh * d[j];
      // Applies the symmetric rank-two update to the lower triangle, then loads row i-1 into d for
      // the next pass.
      for (int j = 0; j < i; j++) {
        f = d[j];
        g = e[j];
        for (int k = j; k <= i - 1; k++)
          V[k][j] -= (f * e[k] + g * d[k]);
        d[j] = V[i - 1][j];
        V[i][j] = 0.0;
      }
    }
    // d[i] holds h only temporarily; the accumulation loop needs it as divisor, and the real
    // diagonal is loaded into d at the end.
    d[i] = h;
  }
  for (int i = 0; i < kN - 1; i++) {
    // Parks the diagonal element in the last row, which the accumulation does not touch, before
    // V[i][i] is overwritten.
    V[kN - 1][i] = V[i][i];
    V[i][i] = 1.0;
    double h = d[i + 1];
    if (h != 0.0) {
      for (int k = 0; k <= i; k++)
        d[k] = V[k][i + 1] / h;
      for (int j = 0; j <= i; j++) {
        double g = 0.0;
        for (int k = 0; k <= i; k++)
          g += V[k][i + 1] * V[k][j];
        for (int k = 0; k <= i; k++)
          V[k][j] -= g * d[k];
      }
    }
    for (int k = 0; k <= i; k++)
      V[k][i + 1] = 0.0;
  }
  for (int j = 0; j < kN; j++) {
    d[j] = V[kN - 1][j];
    V[kN - 1][j] = 0.0;
  }
  V[kN - 1][kN - 1] = 1.0;
  e[0] = 0.0;
}

// QL with implicit shifts on the tridiagonal (d, e), rotating V alongside.
void tql2(double V[3][3], double d[3], double e[3]) {
  // Shifts e down so that e[i] couples i and i+1, the indexing used by the sweeps below.
  for (int i = 1; i < kN; i++)
    e[i - 1] = e[i];
  e[kN - 1] = 0.0;
  double f = 0.0, tst1 = 0.0;
  const double eps = kEpsD;
  for (int l = 0; l < kN; l++) {
    tst1 = std::fmax(tst1, fabs(d[l]) + fabs(e[l]));
    int m = l;
    // Finds the first negligible coupling from l on; rows l..m form an independent block. When m
    // equals l, d[l] needs no sweep. The negated test keeps going on NaN, and the index bound ends
    // it.
    while (m < kN - 1 && !(fabs(e[m]) <= eps * tst1))
      m++;
    if (m > l) {
      // Converges in a few sweeps for finite input; the guard only stops
      // pathological (non-finite) values from spinning forever.
      int guard = 0;
      do {
        double g = d[l];
        double p = (d[l + 1] - g) / (2.0 * e[l]);
        double r = hypot(p, 1.0);
        // r takes the sign of p so that p + r cannot cancel. The resulting shift h is removed from
        // the remaining diagonal and summed in f, which is added back once d[l] has converged.
        if (p < 0)
          r = -r;
        d[l] = e[l] / (p + r);
        d[l + 1] = e[l] * (p + r);
        double dl1 = d[l + 1];
        double h = g - d[l];
        for (int i = l + 2; i < kN; i++)
          d[i] -= h;
        f += h;
        p = d[m];
        double c = 1.0, c2 = c, c3 = c;
        double el1 = e[l + 1];
        double s = 0.0, s2 = 0.0;
        // Rotates from the bottom of the block up to l. The same rotation is applied to columns i
        // and i+1 of V, which keeps the columns matched to the values in d.
        for (int i = m - 1; i >= l; i--) {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e[i];
          h = c * p;
          r = hypot(p, e[i]);
          e[i + 1] = s * r;
          s = e[i] / r;
          c = p / r;
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          for (int k = 0; k < kN; k++) {
            h = V[k][i + 1];
            V[k][i + 1] = s * V[k][i] + c * h;
            V[k][i] = c * V[k][i] - s * h;
          }
        }
        p = -s * s2 * c3 * el1 * e[l] / dl1;
        e[l] = s * p;
        d[l] = c * p;
      } while (fabs(e[l]) > eps * tst1 && ++guard < 10000);
    }
    d[l] = d[l] + f;
    e[l] = 0.0;
  }
  // Selection sort into ascending order, swapping the columns of V along with the values: (5, 1,
  // 3) becomes (1, 5, 3), then (1, 3, 5). nifti_mat33_eig3 depends on this order.
  for (int i = 0; i < kN - 1; i++) {
    int k = i;
    double p = d[i];
    for (int j = i + 1; j < kN; j++)
      if (d[j] < p) {
        k = j;
        p = d[j];
      }
    if (k != i) {
      d[k] = d[i];
      d[i] = p;
      for (int j = 0; j < kN; j++) {
        double t = V[j][i];
        V[j][i] = V[j][k];
        V[j][k] = t;
      }
    }
  }
}
} // namespace

void eigen_decomposition(const double A[3][3], double V[3][3], double d[3]) {
  double e[3];
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      V[i][j] = A[i][j];
  // tred2 must run first: tql2 expects its diagonal, off-diagonal and accumulated transformation.
  // Both work on the copy, so A is unchanged.
  tred2(V, d, e);
  tql2(V, d, e);
}

vec3 nifti_mat33_eig3(double bxx, double bxy, double bxz, double byy, double byz, double bzz) {
  double A[3][3] = {{bxx, bxy, bxz}, {bxy, byy, byz}, {bxz, byz, bzz}};
  double V[3][3], d[3];
  eigen_decomposition(A, V, d);
  // Column 2 belongs to the largest eigenvalue by signed value, not by magnitude. An eigenvector's
  // sign is arbitrary, so the whole vector is negated when x is negative; with x at 0 the solver's
  // sign stays.
  vec3 v = setVec3((float)V[0][2], (float)V[1][2], (float)V[2][2]);
  if (v.v[0] < 0.0f)
    for (float &x : v.v)
      x = -x;
  return v;
}

uint64_t nii_ImgBytes(nifti_1_header hdr) {
  // Widened to 64 bits before multiplying so large series do not overflow. 16 bits with dimensions
  // 64 x 64 x 30 gives 2 * 64 * 64 * 30 = 245760; a bitpix below 8 gives 0.
  uint64_t n = (uint64_t)(hdr.bitpix > 0 ? hdr.bitpix / 8 : 0);
  for (int i = 1; i < 8; i++)
    if (hdr.dim[i] > 1)
      n *= (uint64_t)hdr.dim[i];
  return n;
}

int64_t nii_SliceBytes(nifti_1_header hdr) {
  int64_t n = hdr.bitpix / 8;
  if (hdr.dim[1] > 1)
    n *= hdr.dim[1];
  if (hdr.dim[2] > 1)
    n *= hdr.dim[2];
  return n;
}

int fcmp(const void *a, const void *b) {
  const TFloatIndex *x = static_cast<const TFloatIndex *>(a);
  const TFloatIndex *y = static_cast<const TFloatIndex *>(b);
  // Compares instead of returning the difference, which as an int would turn 0.4 into 0. Ties
  // ignore index, so the order of equal values is up to qsort.
  if (x->value > y->value)
    return 1;
  if (x->value < y->value)
    return -1;
  return 0;
}

void changeExt(char *name, const char *ext) {
  char *dot = strrchr(name, '.');
  if (!dot)
    return;
  // The dot is kept, so ext comes without one: "scan.01.dcm" with "nii" becomes "scan.01.nii".
  strcpy(dot + 1, ext);
}

namespace {
char foldLatin1(unsigned char c) {
  if (c >= 192 && c <= 198)
    return 'A';
  if (c == 199)
    return 'C';
  if (c >= 200 && c <= 203)
    return 'E';
  if (c >= 204 && c <= 207)
    return 'I';
  if (c == 208)
    return 'D';
  if (c == 209)
    return 'N';
  if ((c >= 210 && c <= 214) || c == 216)
    return 'O';
  if (c == 215)
    return 'x';
  if (c >= 217 && c <= 220)
    return 'U';
  if (c == 221)
    return 'Y';
  if (c >= 224 && c <= 230)
    return 'a';
  if (c == 231)
    return 'c';
  if (c >= 232 && c <= 235)
    return 'e';
  if (c >= 236 && c <= 239)
    return 'i';
  if (c == 240 || (c >= 242 && c <= 246) || c == 248)
    return 'o';
  if (c == 241)
    return 'n';
  if (c >= 249 && c <= 252)
    return 'u';
  if (c == 253 || c == 255)
    return 'y';
  // Bytes with no folding rule, such as 223 or 247, pass through, and cleanStr then replaces those
  // of 128 and above by '_'.
  return (char)c;
}
} // namespace

void cleanStr(char *text) {
  if (!text || !text[0])
    return;
  std::string s;
  for (const char *p = text; *p; p++) {
    unsigned char c = (unsigned char)foldLatin1((unsigned char)*p);
    bool bad = c >= 128 || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ' ||
               c == '%' || c == '*' || c == ',' || c == '/' || c == '\\';
    char out = bad ? '_' : (char)c;
    // Underscores already in the text collapse too. "T1, 3D " becomes "T1_3D_" here and loses its
    // last '_' below; a leading one stays.
    if (out == '_' && !s.empty() && s.back() == '_')
      continue;
    s.push_back(out);
  }
  if (!s.empty() && s.back() == '_')
    s.pop_back();
  // Up to 65 characters are kept whole. Longer text is cut to 65, or to 63 when the 65th character
  // is '_'.
  if (s.size() >= 66)
    s.resize(s[64] == '_' ? 63 : 65);
  // Each input byte yields at most one output byte, so the result and its terminator fit in the
  // original string's space. Text made only of separators becomes empty.
  memcpy(text, s.c_str(), s.size() + 1);
}
