// Small fixed-size single-precision geometry of the DICOM converter: vectors,
// 3x3/4x4 products, the DICOM orientation-to-matrix recipe, a symmetric 3x3
// eigen-solver, float tolerance tests and NIfTI-1 image sizes.
//
// mat33/mat44 are the NIfTI-1 library's records (float m[row][col]); every
// function here is pure and takes and returns its values by copy.
#pragma once

#include <nifti1_io.h>

#include <cstddef>
#include <cstdint>

struct vec3 {
  float v[3];
};
struct vec4 {
  float v[4];
};
struct ivec3 {
  int v[3];
};
// Reorientation code triple; same layout as ivec3 but a distinct type.
struct vec3i {
  int v[3];
};

// True when the host stores multi-byte numbers least significant byte first.
bool littleEndianPlatform();
// |a - b| <= 2^-23 (float epsilon); a difference equal to epsilon counts as same.
bool isSameFloat(float a, float b);
// |a - b| <= 2^-52 (double epsilon).
bool isSameDouble(double a, double b);
// |a - b| > 2^-23.
bool isFloatDiff(float a, float b);
// Loose equality: |a - b| <= 0.0001 (difference in float, compared in double).
bool isSameFloatGE(float a, float b);
// 0 when |x| < 1e-5, else x.
float deFuzz(float x);

ivec3 setiVec3(int x, int y, int z);
vec3 setVec3(float x, float y, float z);
// (x, y, z, 1).
vec4 setVec4(float x, float y, float z);
vec3 crossProduct(vec3 u, vec3 v);
float dotProduct(vec3 u, vec3 v);
// v / |v|; v unchanged when |v| <= 2^-23.
vec3 nifti_vect33_norm(vec3 v);
vec4 nifti_vect44_norm(vec4 v);
// m times v as a column vector.
vec3 nifti_vect33mat33_mul(vec3 v, mat33 m);
vec4 nifti_vect44mat44_mul(vec4 v, mat44 m);
// A times B.
mat44 nifti_mat44_mul(mat44 A, mat44 B);
mat33 nifti_mat33_transpose(mat33 A);
// Result column c = column v[c]-1 of m (v holds 1-based column numbers,
// each 1..3; other numbers leave that column zero).
mat33 nifti_mat33_reorder_cols(mat33 m, ivec3 v);

// Voxel-to-patient (LPS, mm) matrix of a slice from the 1-based orientation
// cosines orient[1..6], position[1..3] and voxel size xyzMM[1..3]. Prints its
// steps when PRNBVECDEBUG is exactly "yes".
mat44 nifti_dicom2mat(const float orient[7], const float patientPosition[4], const float xyzMM[4]);

// Eigenvalues of the symmetric A (ascending, in d) and unit eigenvectors
// (columns of V, column k for d[k]); Householder tridiagonalisation + QL.
void eigen_decomposition(const double A[3][3], double V[3][3], double d[3]);
// Principal eigenvector of the symmetric b-matrix, x made non-negative.
vec3 nifti_mat33_eig3(double bxx, double bxy, double bxz, double byy, double byz, double bzz);

// Bytes of the whole image: bitpix/8 times dim[1..7] (dims below 2 count 1).
uint64_t nii_ImgBytes(nifti_1_header hdr);
// Bytes of one slice: bitpix/8 times dim[1] times dim[2].
int64_t nii_SliceBytes(nifti_1_header hdr);

// qsort comparator of (float value, int index) pairs by value.
struct TFloatIndex {
  float value;
  int index;
};
int fcmp(const void *a, const void *b);

// Replaces everything after the last '.' of name by ext (name needs room);
// a name without '.' is left unchanged.
void changeExt(char *name, const char *ext);
// Turns header text into a file-name-safe token in place (Latin-1 folded,
// separators to '_', runs collapsed, at most 65 characters).
void cleanStr(char *text);

// True when PRNBVECDEBUG is exactly "yes" (read afresh each call).
bool dcmMatrixDebug();
// True when DCMCONVKQWRAPPER_DEBUG is exactly "yes" (read afresh each call).
bool dcmWrapperDebug();
