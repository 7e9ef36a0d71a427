// Reorientation to the voxel order nearest to RAS.
#include "dcm_ortho.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// Turns an image so that its voxel axes run as close as possible to right, anterior and superior,
// working on the caller's pixel buffer and NIfTI header. nii_setOrtho drives it: it settles on an
// sform, lets minCornerFlip choose the corner that becomes the new origin, and hands those signs
// to getBestOrient, which picks the axis permutation. setOrientVec condenses that matrix into a
// code from which reOrient derives strides and header fields. The pixels move before reOrient
// touches the header, so running out of memory leaves the two in agreement.
mat44 sFormMat(nifti_1_header *h) {
  mat44 m;
  for (int c = 0; c < 4; ++c) {
    m.m[0][c] = h->srow_x[c];
    m.m[1][c] = h->srow_y[c];
    m.m[2][c] = h->srow_z[c];
    m.m[3][c] = c == 3 ? 1.0f : 0.0f;
  }
  return m;
}

void mat2sForm(nifti_1_header *h, mat44 m) {
  for (int c = 0; c < 4; ++c) {
    h->srow_x[c] = m.m[0][c];
    h->srow_y[c] = m.m[1][c];
    h->srow_z[c] = m.m[2][c];
  }
}

mat44 setMat44Vec(mat33 m33, vec3 Translations) {
  mat44 m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      m.m[r][c] = m33.m[r][c];
    m.m[r][3] = Translations.v[r];
    m.m[3][r] = 0.0f;
  }
  m.m[3][3] = 1.0f;
  return m;
}

bool isMat44Canonical(mat44 R) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      if (r == c && !(R.m[r][c] > 0))
        return false;
      if (r != c && R.m[r][c] != 0)
        return false;
    }
  return true;
}

mat33 matMul33(mat33 a, mat33 b) {
  mat33 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      r.m[i][j] = 0.0f;
      for (int k = 0; k < 3; ++k)
        r.m[i][j] += a.m[i][k] * b.m[k][j];
    }
  return r;
}

mat33 matDotMul33(mat33 a, mat33 b) {
  mat33 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r.m[i][j] = a.m[i][j] * b.m[j][i];
  return r;
}

float getOrthoResidual(mat33 m1, mat33 m2) {
  const mat33 m = matDotMul33(m1, m2);
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      sum += m.m[i][j];
  return sum;
}

// If a column had several non-zero entries the last row would win; a signed permutation has just
// one. A column with -1 in its third row gives -3: output axis j runs backwards along input axis
// 3.
vec3i setOrientVec(mat33 m) {
  vec3i code = {{0, 0, 0}};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      if (m.m[i][j] > 0)
        code.v[j] = i + 1;
      else if (m.m[i][j] < 0)
        code.v[j] = -(i + 1);
    }
  return code;
}

vec3 xyz2mm(mat44 R, vec3 v) {
  vec3 r;
  for (int i = 0; i < 3; ++i)
    r.v[i] = R.m[i][0] * v.v[0] + R.m[i][1] * v.v[1] + R.m[i][2] * v.v[2] + R.m[i][3];
  return r;
}

float getDistance(vec3 v, vec3 min) {
  double sum = 0;
  for (int i = 0; i < 3; ++i) {
    const float d = v.v[i] - min.v[i];
    sum += static_cast<double>(d) * d;
  }
  return static_cast<float>(sqrt(sum));
}

int64_t *orthoOffsetArray(int dim, int stepBytesPerVox) {
  if (dim < 1)
    return nullptr;
  int64_t *a = static_cast<int64_t *>(malloc(sizeof(int64_t) * static_cast<size_t>(dim)));
  if (!a)
    return nullptr;
  const int64_t step = stepBytesPerVox;
  // A negative stride starts at the far end so that no offset drops below zero: 4 voxels with step
  // -2 start at (1 - 4) * -2 = 6 and give 6, 4, 2, 0.
  const int64_t start = step > 0 ? 0 : (1 - static_cast<int64_t>(dim)) * step;
  for (int k = 0; k < dim; ++k)
    a[k] = start + k * step;
  return a;
}

bool reOrientImg(unsigned char *img, vec3i outDim, vec3i outInc, int bytePerVox, int nvol) {
  const size_t perVol = static_cast<size_t>(outDim.v[0]) * outDim.v[1] * outDim.v[2] * bytePerVox;
  int64_t *xo = orthoOffsetArray(outDim.v[0], outInc.v[0] * bytePerVox);
  int64_t *yo = orthoOffsetArray(outDim.v[1], outInc.v[1] * bytePerVox);
  int64_t *zo = orthoOffsetArray(outDim.v[2], outInc.v[2] * bytePerVox);
  unsigned char *scratch = static_cast<unsigned char *>(malloc(perVol));
  const bool ok = xo && yo && zo && scratch;
  if (ok) {
    // Not reset between volumes: each one writes exactly perVol bytes, which leaves out at the
    // start of the next.
    unsigned char *out = img;
    for (int vol = 0; vol < nvol; ++vol) {
      // The source must be a copy, since the output overwrites the same volume in another order.
      memcpy(scratch, img + perVol * vol, perVol);
      for (int z = 0; z < outDim.v[2]; ++z)
        for (int y = 0; y < outDim.v[1]; ++y) {
          const unsigned char *base = scratch + zo[z] + yo[y];
          for (int x = 0; x < outDim.v[0]; ++x) {
            memcpy(out, base + xo[x], static_cast<size_t>(bytePerVox));
            out += bytePerVox;
          }
        }
    }
  }
  free(scratch);
  free(xo);
  free(yo);
  free(zo);
  return ok;
}

unsigned char *reOrient(unsigned char *img, nifti_1_header *h, vec3i orientVec, mat33 orient,
                        vec3 minMM) {
  vec3i outDim, outInc;
  for (int j = 0; j < 3; ++j) {
    const int a = abs(orientVec.v[j]);
    outDim.v[j] = h->dim[a];
    // Voxels between neighbours along input axis a: for dimensions 4 x 5 x 6 this is 1, 4 or 20,
    // negated below when the axis is reversed.
    const int inc = a == 1 ? 1 : a == 2 ? h->dim[1] : h->dim[1] * h->dim[2];
    outInc.v[j] = orientVec.v[j] < 0 ? -inc : inc;
  }
  int nvol = 1;
  // Unused higher dimensions may hold 0 or 1; skipping them keeps a 0 from cancelling the volume
  // count.
  for (int i = 4; i < 8; ++i)
    if (h->dim[i] >= 2)
      nvol *= h->dim[i];
  if (!reOrientImg(img, outDim, outInc, h->bitpix / 8, nvol))
    return img;
  // The loop below overwrites pixdim while reading it in permuted order, so the old values are
  // kept aside.
  const float pixdim[4] = {h->pixdim[0], h->pixdim[1], h->pixdim[2], h->pixdim[3]};
  for (int j = 0; j < 3; ++j) {
    h->pixdim[j + 1] = pixdim[abs(orientVec.v[j])];
    h->dim[j + 1] = static_cast<short>(outDim.v[j]);
  }
  const mat44 s = sFormMat(h);
  mat33 s33;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      s33.m[r][c] = s.m[r][c];
  // Multiplying by orient on the right swaps and negates sform columns; minMM is the position of
  // the corner that has become voxel (0, 0, 0).
  const mat44 sNew = setMat44Vec(matMul33(s33, orient), minMM);
  mat2sForm(h, sNew);
  // The qform is derived from the new sform so that both describe the same space. dx, dy and dz
  // are dropped because pixdim was already permuted above.
  h->qform_code = h->sform_code;
  float dx, dy, dz, qfac;
  nifti_mat44_to_quatern(sNew, &h->quatern_b, &h->quatern_c, &h->quatern_d, &h->qoffset_x,
                         &h->qoffset_y, &h->qoffset_z, &dx, &dy, &dz, &qfac);
  h->pixdim[0] = qfac;
  return img;
}

vec3 minCornerFlip(nifti_1_header *h, vec3i *flip) {
  const mat44 s = sFormMat(h);
  vec3 corner[8];
  vec3i flips[8];
  // Bit a of c puts the corner at the far end of axis a: c = 5 (binary 101) gives flips (-1, 1,
  // -1) and voxel (dim[1] - 1, 0, dim[3] - 1).
  for (int c = 0; c < 8; ++c) {
    vec3 pc = {{0, 0, 0}};
    for (int a = 0; a < 3; ++a) {
      flips[c].v[a] = (c >> a) & 1 ? -1 : 1;
      if (flips[c].v[a] < 0)
        pc.v[a] = static_cast<float>(h->dim[a + 1] - 1);
    }
    corner[c] = xyz2mm(s, pc);
  }
  // The minimum is taken per coordinate, so in an oblique image it need not coincide with a
  // corner; hence the search for the nearest one.
  vec3 minMM = corner[0];
  for (int c = 1; c < 8; ++c)
    for (int a = 0; a < 3; ++a)
      minMM.v[a] = fminf(minMM.v[a], corner[c].v[a]);
  int best = 0;
  float bestDist = getDistance(corner[0], minMM);
  for (int c = 1; c < 8; ++c) {
    const float d = getDistance(corner[c], minMM);
    if (d < bestDist) {
      bestDist = d;
      best = c;
    }
  }
  *flip = flips[best];
  return corner[best];
}

mat33 getBestOrient(mat44 R, vec3i flip) {
  // Column of the non-zero entry in each row, per candidate.
  static const int kCols[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  mat33 r33;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      r33.m[r][c] = R.m[r][c];
  mat33 best;
  memset(&best, 0, sizeof best);
  float bestScore = 0;
  for (const auto &cols : kCols) {
    mat33 p;
    memset(&p, 0, sizeof p);
    // Row i stands for input axis i and cols[i] for the spatial axis it is matched with, so the
    // score is the sum of flip[i] * R[cols[i]][i].
    for (int i = 0; i < 3; ++i)
      p.m[i][cols[i]] = static_cast<float>(flip.v[i]);
    const float score = getOrthoResidual(r33, p);
    if (score > bestScore) {
      bestScore = score;
      best = p;
    }
  }
  return best;
}

unsigned char *nii_setOrtho(unsigned char *img, nifti_1_header *h) {
  if (h->dim[1] < 1 || h->dim[2] < 1 || h->dim[3] < 1)
    return img;
  // An sform built here stays in the header even when a later test returns without moving a voxel.
  if (h->sform_code == 0) {
    if (h->qform_code == 0)
      return img;
    const mat44 q = nifti_quatern_to_mat44(h->quatern_b, h->quatern_c, h->quatern_d,
                                           h->qoffset_x, h->qoffset_y, h->qoffset_z, h->pixdim[1],
                                           h->pixdim[2], h->pixdim[3], h->pixdim[0]);
    mat2sForm(h, q);
    h->sform_code = h->qform_code;
  }
  const mat44 R = sFormMat(h);
  if (isMat44Canonical(R))
    return img;
  vec3i flip;
  const vec3 minMM = minCornerFlip(h, &flip);
  const mat33 orient = getBestOrient(R, flip);
  const vec3i code = setOrientVec(orient);
  // Code (1, 2, 3) means the axes are already in the nearest order, even if oblique. Below 8 bits
  // the bytes per voxel would come out as 0.
  if ((code.v[0] == 1 && code.v[1] == 2 && code.v[2] == 3) || h->bitpix == 24 || h->bitpix < 8)
    return img;
  // A degenerate matrix leaves no candidate: keep the image as it is.
  int seen = 0;
  for (int j = 0; j < 3; ++j) {
    const int a = abs(code.v[j]);
    if (a < 1 || a > 3)
      return img;
    seen |= 1 << a;
  }
  // Bits 1, 2 and 3 add up to 0xE (2 + 4 + 8); another value means that some axis is used twice
  // and one is missing.
  if (seen != 0xE)
    return img;
  return reOrient(img, h, code, orient, minMM);
}
