// Native volume output: header, big-endian voxels and scan-parameter trailer.
#include "dcm_qvx.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcm_gzip.h"

namespace {

// Shifting out the bytes gives big-endian order on any host.
void putBE32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Moves p on by the four bytes written, so a run of calls produces a packed layout without the
// padding a struct copy would bring.
void putInt(unsigned char *&p, int32_t v) {
  putBE32(p, static_cast<uint32_t>(v));
  p += 4;
}

// memcpy takes over the bit pattern of the float without breaking the aliasing rules.
void putFloat(unsigned char *&p, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  putBE32(p, u);
  p += 4;
}

// Bytes per voxel of the native types written here (0, 1, 3, 4).
int qvxBytesPerVoxel(int type) { return type == 0 ? 1 : type == 4 ? 2 : 4; }

// Puts the image into the sink with every value big-endian, block by block,
// leaving the caller's buffer as it is.
bool putBigEndian(DcmByteSink &sink, const unsigned char *img, size_t bytes, int bpv) {
  // Single bytes have no order, so the image goes to the sink without a copy.
  if (bpv == 1)
    return sink.put(img, bytes);
  const size_t kChunk = size_t(1) << 20;
  std::vector<unsigned char> buf(std::min(bytes, kChunk));
  for (size_t done = 0; done < bytes;) {
    // Rounding down to whole voxels keeps a voxel from being split between two blocks. With 10
    // bytes of 4-byte voxels the first pass writes 8; the remaining 2 round to 0 and end the loop.
    const size_t n = std::min(bytes - done, kChunk) / bpv * bpv;
    if (n == 0)
      break;
    const unsigned char *src = img + done;
    for (size_t i = 0; i < n; i += bpv)
      for (int k = 0; k < bpv; ++k)
        buf[i + k] = src[i + bpv - 1 - k];
    if (!sink.put(buf.data(), n))
      return false;
    done += n;
  }
  return true;
}

void qvxFooterBytes(const TqvxFooter &f, unsigned char out[kQvxFooterBytes]) {
  unsigned char *p = out;
  putFloat(p, f.TR);
  putFloat(p, f.flipAngle);
  putFloat(p, f.TE);
  putFloat(p, f.TI);
}

// Turns header and trailer into bytes first, then streams header, voxels and trailer in file
// order. The chain of && stops at the first failed put and hands that failure to dcmWriteWith.
int writeQvx(const char *fileName, bool gz, const Tqvx &hdr, const TqvxFooter &footer,
             const unsigned char *img, size_t imgBytes, int gzLevel) {
  unsigned char head[kQvxHeaderBytes], tail[kQvxFooterBytes];
  qvxHeaderBytes(&hdr, head);
  qvxFooterBytes(footer, tail);
  const int bpv = qvxBytesPerVoxel(hdr.type);
  return dcmWriteWith(fileName, gz, gzLevel, [&](DcmByteSink &sink) {
    return sink.put(head, sizeof head) && putBigEndian(sink, img, imgBytes, bpv) &&
           sink.put(tail, sizeof tail);
  });
}

} // namespace

void qvxHeaderBytes(const Tqvx *h, unsigned char out[kQvxHeaderBytes]) {
  // Seven integers, one 16-bit flag and 15 floats fill 28 + 2 + 60 = 90 bytes; this clearing
  // supplies the zeros of the other 194.
  memset(out, 0, kQvxHeaderBytes);
  unsigned char *p = out;
  putInt(p, h->version);
  putInt(p, h->width);
  putInt(p, h->height);
  putInt(p, h->depth);
  putInt(p, h->nframes);
  putInt(p, h->type);
  putInt(p, h->dof);
  // The flag takes two bytes, so the floats start at offset 30, which is not a multiple of four.
  // That is why the values are stored byte by byte.
  p[0] = static_cast<unsigned char>(static_cast<uint16_t>(h->goodRASflag) >> 8);
  p[1] = static_cast<unsigned char>(h->goodRASflag);
  p += 2;
  const float values[15] = {h->spacingX, h->spacingY, h->spacingZ, h->xr, h->xa,
                            h->xs,       h->yr,       h->ya,       h->ys, h->zr,
                            h->za,       h->zs,       h->cr,       h->ca, h->cs};
  for (float v : values)
    putFloat(p, v);
}

int writeQvxGz(const char *fileName, Tqvx hdr, TqvxFooter footer, const unsigned char *img,
               unsigned long imgBytes, int gzLevel) {
  return writeQvx(fileName, true, hdr, footer, img, imgBytes, gzLevel);
}

int nii_saveQVX(char *baseName, nifti_1_header hdr, unsigned char *img, TDCMopts opts,
                TDICOMdata d, TDTI4D *dti4D, int numDTI) {
  (void)dti4D;
  (void)numDTI;
  if (hdr.dim[0] < 1)
    return EXIT_FAILURE;
  const uint64_t imgBytes = nii_ImgBytes(hdr);
  // Decides on compression from the image size; the result sets both the file extension and the
  // way the file is written, which must agree.
  const bool isGz = dcmGzipUnlessHuge(opts.isGz, imgBytes);
  Tqvx q;
  memset(&q, 0, sizeof q);
  switch (hdr.datatype) {
  case DT_UINT8:
    q.type = 0;
    break;
  case DT_INT16:
    q.type = 4;
    break;
  case DT_INT32:
    q.type = 1;
    break;
  case DT_FLOAT32:
    q.type = 3;
    break;
  default:
    fprintf(stderr, "Error: ");
    fprintf(stderr, "QVX format does not support NIfTI datatype %d\n", hdr.datatype);
    return EXIT_FAILURE;
  }
  q.version = 1;
  q.width = hdr.dim[1];
  q.height = hdr.dim[2];
  q.depth = hdr.dim[3];
  // Every volume beyond the third dimension is one frame of the native volume.
  int64_t frames = 1;
  // Dimensions of 0 or 1 are skipped, so an unused 0 does not wipe out the product: 10 volumes in
  // dim[4] and 2 in dim[5] give 20 frames.
  for (int i = 4; i < 8; ++i)
    if (hdr.dim[i] > 1)
      frames *= hdr.dim[i];
  q.nframes = static_cast<int32_t>(frames);
  q.dof = 0;
  q.goodRASflag = 1;
  // A missing or negative voxel size becomes 1, because the matrix columns below are divided by
  // it.
  q.spacingX = hdr.pixdim[1] > 0 ? hdr.pixdim[1] : 1.0f;
  q.spacingY = hdr.pixdim[2] > 0 ? hdr.pixdim[2] : 1.0f;
  q.spacingZ = hdr.pixdim[3] > 0 ? hdr.pixdim[3] : 1.0f;
  // Dividing a column of the voxel-to-world matrix by the voxel size leaves the direction of that
  // axis: a column (2, 0, 0) with spacing 2 gives (1, 0, 0).
  q.xr = hdr.srow_x[0] / q.spacingX;
  q.xa = hdr.srow_y[0] / q.spacingX;
  q.xs = hdr.srow_z[0] / q.spacingX;
  q.yr = hdr.srow_x[1] / q.spacingY;
  q.ya = hdr.srow_y[1] / q.spacingY;
  q.ys = hdr.srow_z[1] / q.spacingY;
  q.zr = hdr.srow_x[2] / q.spacingZ;
  q.za = hdr.srow_y[2] / q.spacingZ;
  q.zs = hdr.srow_z[2] / q.spacingZ;
  // The centre is the voxel coordinate at half of each dimension, 128 for a width of 256, taken
  // through the full transform below with its translation.
  const float cx = static_cast<float>(hdr.dim[1] * 0.5);
  const float cy = static_cast<float>(hdr.dim[2] * 0.5);
  const float cz = static_cast<float>(hdr.dim[3] * 0.5);
  q.cr = hdr.srow_x[0] * cx + hdr.srow_x[1] * cy + hdr.srow_x[2] * cz + hdr.srow_x[3];
  q.ca = hdr.srow_y[0] * cx + hdr.srow_y[1] * cy + hdr.srow_y[2] * cz + hdr.srow_y[3];
  q.cs = hdr.srow_z[0] * cx + hdr.srow_z[1] * cy + hdr.srow_z[2] * cz + hdr.srow_z[3];
  TqvxFooter f;
  f.TR = d.TR;
  // The volume reader keeps the trailer's flip angle as read, in radians.
  f.flipAngle = static_cast<float>(d.flipAngle * 3.14159265358979323846 / 180.0);
  f.TE = d.TE;
  f.TI = d.TI;
  const std::string name = std::string(baseName) + (isGz ? ".qvz" : ".qvx");
  return writeQvx(name.c_str(), isGz, q, f, img, imgBytes, opts.gzLevel);
}
