// 2-D images through the read dispatch: TIFF, JPEG, SGI RGB and MATLAB
// files by their extensions.
#include <tiffio.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_samples.h"
#include "image.h"
#include "imageio.h"
#include "mri.h"
#include "mriio.h"
#include "rgb.h"

namespace {

using kqfuzz::Bytes;
using kqfuzz::Sample;

// Writes each input under one of four image names and reads it back through MRIread, so the
// extension steers it to a format. Seeds are made in three ways: by the program's own image
// writers, by libtiff for a layout those do not produce, and byte by byte for MATLAB level 5,
// plain and compressed.
const std::vector<kqfuzz::FileName> kNames = {
    {"i.tif", nullptr}, {"i.jpg", nullptr}, {"i.rgb", nullptr}, {"i.mat", nullptr}};
// Positions in kNames, which tie each sample to its extension.
enum { kTiff, kJpeg, kRgb, kMat };

// A byte image of rows x cols pixels over frames, values from the position.
IMAGE *bytesImage(int rows, int cols, int frames) {
  IMAGE *I = ImageAlloc(rows, cols, PFBYTE, frames);
  // The frames lie one after another in the pixel buffer, so a single index runs through them all;
  // the values wrap at 256.
  for (uint64_t k = 0; k < I->bytes_per_frame * frames; k++)
    I->pixels[k] = static_cast<uint8_t>(k * 7 + 3);
  I->xpixel_size = 0.5f;
  I->ypixel_size = 2;
  return I;
}

// Takes ownership of the image and frees it once the bytes are captured, so callers can pass a
// fresh one directly.
Bytes written(IMAGE *I, const char *name) {
  Bytes b = kqfuzz::writtenBy(name, [&](const char *path) { return ImageWrite(I, path); });
  ImageFree(&I);
  return b;
}

// An RGB TIFF with an alpha sample, top-left, LZW: a layout our writer does
// not make.
Bytes colourTiff() {
  return kqfuzz::writtenBy("c.tif", [](const char *path) {
    TIFF *tif = TIFFOpen(path, "w");
    if (!tif)
      return -1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 5u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    // RGB accounts for three of the four samples per pixel; this tag declares the fourth as alpha
    // that is not multiplied into the colours.
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    uint8_t line[20];
    int rc = 0;
    for (uint32_t r = 0; r < 3; r++) {
      // A line is 5 pixels of 4 samples, hence 20 bytes.
      for (int k = 0; k < 20; k++)
        line[k] = static_cast<uint8_t>(r * 20 + k);
      // A failed line is only noted, so the loop ends normally and the file is still closed.
      if (TIFFWriteScanline(tif, line, r, 0) < 0)
        rc = -1;
    }
    TIFFClose(tif);
    return rc;
  });
}

// Three run-length channels.
Bytes sgiRle() {
  return kqfuzz::writtenBy("r.rgb", [](const char *path) {
    RGB_IMAGE *img = iopen(path, "w", RGB_RLE(1), 3, 6, 4, 3);
    uint16_t row[6];
    for (unsigned z = 0; z < 3; z++)
      for (unsigned y = 0; y < 4; y++) {
        // The integer division gives two runs of three equal values for the run-length coder: y =
        // 1, z = 2 gives 11, 11, 11, 51, 51, 51.
        for (int x = 0; x < 6; x++)
          row[x] = static_cast<uint16_t>(x / 3 * 40 + y * 9 + z);
        putrow(img, row, y, z);
      }
    return iclose(img);
  });
}

Bytes matlabLevel4() {
  MATRIX *m = MatrixAlloc(3, 4, MATRIX_TYPE_REAL);
  // Rows and columns of a MATRIX count from 1.
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 4; c++)
      m->rptr[r][c] = r * 10.0f + c;
  Bytes b = kqfuzz::writtenBy("m.mat", [&](const char *path) {
    IMAGE *I = ImageFromMatrix(m, nullptr);
    const int rc = ImageWrite(I, path);
    ImageFree(&I);
    return rc;
  });
  MatrixFree(&m);
  return b;
}

// Appends the low byte first, in line with the "IM" byte-order mark of the level-5 header.
void put32(Bytes &b, uint32_t v) {
  for (int k = 0; k < 4; k++)
    b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A level-5 file of a 2 x 3 double matrix "M", plain or with the element
// compressed.
Bytes matlabLevel5(bool compressed) {
  Bytes m;
  put32(m, 6), put32(m, 8), put32(m, 6), put32(m, 0);                // array flags: double
  put32(m, 5), put32(m, 8), put32(m, 2), put32(m, 3);                // dimensions
  // A name of up to four bytes fits in a small element: the length in the upper half of the tag,
  // the type in the lower, then the data padded to four bytes. The whole takes 8 bytes.
  put32(m, 1u << 16 | 1), m.push_back('M'), m.insert(m.end(), 3, 0); // short name
  // Type 9 is double, and six values of 8 bytes make 48.
  put32(m, 9), put32(m, 48);
  for (int k = 0; k < 6; k++) {
    const double d = k * 1.5 - 2;
    uint8_t raw[8];
    std::memcpy(raw, &d, 8);
    m.insert(m.end(), raw, raw + 8);
  }
  Bytes element;
  // Type 14 is a matrix. Its length covers the parts above: 16 + 16 + 8 + 8 + 48 = 96 bytes.
  put32(element, 14), put32(element, static_cast<uint32_t>(m.size()));
  element.insert(element.end(), m.begin(), m.end());
  Bytes file = kqfuzz::textBytes("MATLAB 5.0 MAT-file, fuzzing sample");
  // The header is always 128 bytes, with the version and byte-order mark in its last four.
  file.resize(128, ' ');
  file[124] = 0, file[125] = 1, file[126] = 'I', file[127] = 'M';
  if (!compressed) {
    file.insert(file.end(), element.begin(), element.end());
    return file;
  }
  // On entry to compress2 n is the room available, on return the bytes used, so the buffer is cut
  // to n before its size goes into the tag.
  uLongf n = compressBound(element.size());
  Bytes z(n);
  compress2(z.data(), &n, element.data(), element.size(), 6);
  z.resize(n);
  // Type 15 marks a compressed element; it wraps the complete matrix element, tag included.
  put32(file, 15), put32(file, static_cast<uint32_t>(z.size()));
  file.insert(file.end(), z.begin(), z.end());
  return file;
}

std::vector<Sample> samples() {
  return {
      {"tiff-grey-frames", kTiff, written(bytesImage(3, 5, 2), "g.tif"), {}},
      {"tiff-colour-alpha", kTiff, colourTiff(), {}},
      {"jpeg", kJpeg, written(bytesImage(8, 8, 1), "j.jpg"), {}},
      {"sgi-verbatim", kRgb, written(bytesImage(4, 6, 1), "v.rgb"), {}},
      {"sgi-rle", kRgb, sgiRle(), {}},
      {"matlab-4", kMat, matlabLevel4(), {}},
      {"matlab-5", kMat, matlabLevel5(false), {}},
      {"matlab-5-compressed", kMat, matlabLevel5(true), {}},
  };
}

} // namespace

KQ_FUZZ_TARGET(image, kNames, samples) {
  const std::string path = kqfuzz::writeInput(data, size, kNames, nullptr);
  MRI *mri = MRIread(path.c_str());
  MRIfree(&mri);
}
