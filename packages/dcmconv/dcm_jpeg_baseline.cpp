// Baseline JPEG decoder: see dcm_jpeg_baseline.h.
#include "dcm_jpeg_baseline.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dcm_jpeg_lossless.h"

namespace {

// Decodes a baseline JPEG stream in memory to grey or packed RGB bytes, and loads such streams
// from a DICOM file. The state lives in one static context: njDecode walks the markers, the
// segment readers fill its tables and planes, and the scan reader turns Huffman codes into 8x8
// blocks through the two inverse DCT passes. Smaller chroma planes are then upsampled and the
// colours converted. Errors are recorded in the context and tested by the callers after each step.
// The image belongs to the context until njDone or the next njDecode, so the file loader copies it
// out first.
struct _nj_code {
  uint8_t bits, code;
};

struct nj_component {
  int cid, ssx, ssy, width, height, stride, qtsel, actabsel, dctabsel, dcpred;
  unsigned char *pixels;
};

// pos and size are the read position and the bytes left in the whole stream, while length is what
// is left of the current marker segment. njSkip moves all three together, so reading past either
// limit has to be checked before the bytes are used.
struct nj_context {
  int error;
  const unsigned char *pos;
  int size;
  int length;
  int width, height;
  int mbwidth, mbheight;
  int mbsizex, mbsizey;
  int ncomp;
  nj_component comp[3];
  int qtused, qtavail;
  unsigned char qtab[4][64];
  // Indexed by table (0 and 1 for DC, 2 and 3 for AC) and then by the next 16 bits of the stream,
  // so one lookup finds a code of any length up to 16. An entry with bits 0 marks a pattern that
  // no code uses.
  _nj_code vlctab[4][65536];
  // The newest bits sit at the low end, and bufbits counts those not yet consumed. Consumed bits
  // stay above them until they are shifted out, so readers must mask.
  uint32_t buf;
  int bufbits;
  int block[64];
  int rstinterval;
  unsigned char *rgb;
  size_t maxImageBytes;
  bool sawJfif, sawAdobe; // application markers that name the colour space
  int adobeTransform;
};

nj_context nj;

// Maps the coded (zigzag) position of a coefficient to its row * 8 + column place in the block.
// Position 2, for example, maps to 8, which is row 1, column 0.
const char njZZ[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Wk is 2048 * sqrt(2) * cos(k * pi / 16), rounded. W4 would be exactly 2048, which is why that
// term is a plain multiplication by a power of two in the code below.
const int W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

unsigned char njClip(int64_t x) { return (unsigned char)(x < 0 ? 0 : (x > 255 ? 255 : x)); }

// Corrupt streams can push coefficients past 32 bits; valid ones never do.
int clamp32(int64_t x) {
  return (int)(x < INT32_MIN ? INT32_MIN : (x > INT32_MAX ? INT32_MAX : x));
}

// First inverse DCT pass, done in place on one row. Results keep three extra fraction bits (a
// factor of 8), which the column pass removes together with its own scaling.
void njRowIDCT(int *blk) {
  int64_t x0, x1, x2, x3, x4, x5, x6, x7, x8;
  // The single | is needed: it evaluates every operand, so x1 to x7 are all loaded for the full
  // transform even when an early one is nonzero.
  if (!((x1 = (int64_t)blk[4] * 2048) | (x2 = blk[6]) | (x3 = blk[2]) | (x4 = blk[1]) |
        (x5 = blk[7]) | (x6 = blk[5]) | (x7 = blk[3]))) {
    // With only the first coefficient set, the full path would give (v * 2048 + 128) >> 8, which
    // is exactly v * 8.
    int v = clamp32((int64_t)blk[0] * 8);
    for (int i = 0; i < 8; i++)
      blk[i] = v;
    return;
  }
  x0 = (int64_t)blk[0] * 2048 + 128;
  x8 = W7 * (x4 + x5);
  x4 = x8 + (W1 - W7) * x4;
  x5 = x8 - (W1 + W7) * x5;
  x8 = W3 * (x6 + x7);
  x6 = x8 - (W3 - W5) * x6;
  x7 = x8 - (W3 + W5) * x7;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2);
  x2 = x1 - (W2 + W6) * x2;
  x3 = x1 + (W2 - W6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  // 181 / 256 approximates 1 / sqrt(2), and the 128 rounds the shift by 8.
  x2 = (181 * (x4 + x5) + 128) >> 8;
  x4 = (181 * (x4 - x5) + 128) >> 8;
  blk[0] = clamp32((x7 + x1) >> 8);
  blk[1] = clamp32((x3 + x2) >> 8);
  blk[2] = clamp32((x0 + x4) >> 8);
  blk[3] = clamp32((x8 + x6) >> 8);
  blk[4] = clamp32((x8 - x6) >> 8);
  blk[5] = clamp32((x0 - x4) >> 8);
  blk[6] = clamp32((x3 - x2) >> 8);
  blk[7] = clamp32((x7 - x1) >> 8);
}

// Second pass: transforms one column of the row results and writes it down the plane, stride bytes
// per line. It must run after all eight rows are done.
void njColIDCT(const int *blk, unsigned char *out, int stride) {
  int64_t x0, x1, x2, x3, x4, x5, x6, x7, x8;
  if (!((x1 = (int64_t)blk[8 * 4] * 256) | (x2 = blk[8 * 6]) | (x3 = blk[8 * 2]) |
        (x4 = blk[8 * 1]) | (x5 = blk[8 * 7]) | (x6 = blk[8 * 5]) | (x7 = blk[8 * 3]))) {
    // Adding 128 undoes the level shift of JPEG samples, which are coded around zero. A lone DC
    // coefficient of 80 leaves the row pass as 640, then (640 + 32) >> 6 is 10 and the pixel is
    // 138.
    unsigned char v = njClip((((int64_t)blk[0] + 32) >> 6) + 128);
    for (int i = 0; i < 8; i++, out += stride)
      *out = v;
    return;
  }
  x0 = (int64_t)blk[0] * 256 + 8192;
  x8 = W7 * (x4 + x5) + 4;
  // Three bits are dropped here after rounding with the 4 added above. The final shift by 14
  // removes the rest of the scale.
  x4 = (x8 + (W1 - W7) * x4) >> 3;
  x5 = (x8 - (W1 + W7) * x5) >> 3;
  x8 = W3 * (x6 + x7) + 4;
  x6 = (x8 - (W3 - W5) * x6) >> 3;
  x7 = (x8 - (W3 + W5) * x7) >> 3;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = W6 * (x3 + x2) + 4;
  x2 = (x1 - (W2 + W6) * x2) >> 3;
  x3 = (x1 + (W2 - W6) * x3) >> 3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = (181 * (x4 + x5) + 128) >> 8;
  x4 = (181 * (x4 - x5) + 128) >> 8;
  const int64_t t[8] = {x7 + x1, x3 + x2, x0 + x4, x8 + x6, x8 - x6, x0 - x4, x3 - x2, x7 - x1};
  for (int i = 0; i < 8; i++, out += stride)
    *out = njClip((t[i] >> 14) + 128);
}

// Returns the next bits without consuming them, for at most 16 bits. A refill starts with at most
// 15 bits held and adds at most 16 in one step, so the 32-bit buffer cannot lose unread bits.
int njShowBits(int bits) {
  if (!bits)
    return 0;
  while (nj.bufbits < bits) {
    if (nj.size <= 0) {
      // Past the end of the data the stream is continued with one bits, so a reader always gets an
      // answer and the loop ends.
      nj.buf = (nj.buf << 8) | 0xFF;
      nj.bufbits += 8;
      continue;
    }
    unsigned char newbyte = *nj.pos++;
    nj.size--;
    nj.bufbits += 8;
    nj.buf = (nj.buf << 8) | newbyte;
    if (newbyte == 0xFF) {
      if (nj.size) {
        unsigned char marker = *nj.pos++;
        nj.size--;
        switch (marker) {
        // A data byte 0xFF is followed by a stuffed zero, which is dropped here. The 0xFF itself
        // is already in the buffer.
        case 0x00:
        case 0xFF:
          break;
        case 0xD9:
          // End of image: no more bytes are read, and further requests get the one-bit padding.
          nj.size = 0;
          break;
        default:
          if ((marker & 0xF8) != 0xD0) {
            nj.error = NJ_SYNTAX_ERROR;
          } else {
            // A restart marker is kept whole in the buffer, because njDecodeScan reads it back as
            // a 16-bit value and checks its number.
            nj.buf = (nj.buf << 8) | marker;
            nj.bufbits += 8;
          }
        }
      } else {
        nj.error = NJ_SYNTAX_ERROR;
      }
    }
  }
  // The mask removes already consumed bits that are still above the requested ones.
  return (int)((nj.buf >> (nj.bufbits - bits)) & ((1u << bits) - 1));
}

void njSkipBits(int bits) {
  if (nj.bufbits < bits)
    njShowBits(bits);
  nj.bufbits -= bits;
}

int njGetBits(int bits) {
  int res = njShowBits(bits);
  njSkipBits(bits);
  return res;
}

// Drops the padding bits before a restart marker. Bytes enter the buffer whole, so rounding the
// count down to a multiple of 8 lands on a byte boundary of the stream.
void njByteAlign() { nj.bufbits &= 0xF8; }

// The position moves even when the data run out. The error flag is then the only sign, and it must
// be tested before pos is read again.
void njSkip(int count) {
  nj.pos += count;
  nj.size -= count;
  nj.length -= count;
  if (nj.size < 0)
    nj.error = NJ_SYNTAX_ERROR;
}

unsigned short njDecode16(const unsigned char *p) { return (unsigned short)((p[0] << 8) | p[1]); }

void njDecodeLength() {
  if (nj.size < 2) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  // The stored length counts its own two bytes. Skipping them below leaves nj.length as the size
  // of the payload.
  nj.length = njDecode16(nj.pos);
  if (nj.length > nj.size) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  njSkip(2);
}

void njSkipMarker() {
  njDecodeLength();
  if (!nj.error)
    njSkip(nj.length);
}

// Application segments: JFIF (APP0) means YCbCr; Adobe (APP14) carries the
// colour transform of three-component data (0: none, the data are RGB).
void njDecodeApp(int marker) {
  njDecodeLength();
  if (nj.error)
    return;
  if (marker == 0xE0 && nj.length >= 5 && memcmp(nj.pos, "JFIF", 5) == 0)
    nj.sawJfif = true;
  if (marker == 0xEE && nj.length >= 12 && memcmp(nj.pos, "Adobe", 5) == 0) {
    nj.sawAdobe = true;
    // The transform flag is the twelfth payload byte, hence the test for at least 12 bytes above.
    nj.adobeTransform = nj.pos[11];
  }
  njSkip(nj.length);
}

// Three components hold RGB rather than YCbCr, by the conventions libjpeg
// follows: a JFIF marker means YCbCr, else an Adobe marker's transform
// decides, else component identifiers 'R', 'G', 'B' mean RGB.
bool njComponentsAreRgb() {
  if (nj.sawJfif)
    return false;
  if (nj.sawAdobe)
    return nj.adobeTransform == 0;
  return nj.comp[0].cid == 'R' && nj.comp[1].cid == 'G' && nj.comp[2].cid == 'B';
}

void njDecodeSOF() {
  int ssxmax = 0, ssymax = 0;
  // A second frame header would allocate its planes again, once per marker.
  if (nj.ncomp) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  // From here on a failure may leave ncomp set or some planes allocated. njDone frees whatever
  // exists, as unallocated pointers are still null.
  njDecodeLength();
  if (nj.error)
    return;
  if (nj.length < 9) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  if (nj.pos[0] != 8) {
    nj.error = NJ_UNSUPPORTED;
    return;
  }
  nj.height = njDecode16(nj.pos + 1);
  nj.width = njDecode16(nj.pos + 3);
  if (!nj.width || !nj.height) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  nj.ncomp = nj.pos[5];
  njSkip(6);
  if (nj.ncomp != 1 && nj.ncomp != 3) {
    nj.error = NJ_UNSUPPORTED;
    return;
  }
  if (nj.length < nj.ncomp * 3) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  if (nj.maxImageBytes > 0 &&
      (size_t)nj.width * (size_t)nj.height * (size_t)nj.ncomp != nj.maxImageBytes) {
    nj.error = NJ_UNSUPPORTED;
    return;
  }
  for (int i = 0; i < nj.ncomp; i++) {
    nj_component *c = &nj.comp[i];
    c->cid = nj.pos[0];
    if (!(c->ssx = nj.pos[1] >> 4) || !(c->ssy = nj.pos[1] & 15)) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    // Only powers of two pass, because the upsamplers can do nothing but double a plane.
    if ((c->ssx & (c->ssx - 1)) || (c->ssy & (c->ssy - 1))) {
      nj.error = NJ_UNSUPPORTED;
      return;
    }
    if ((c->qtsel = nj.pos[2]) & 0xFC) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    njSkip(3);
    nj.qtused |= 1 << c->qtsel;
    if (c->ssx > ssxmax)
      ssxmax = c->ssx;
    if (c->ssy > ssymax)
      ssymax = c->ssy;
  }
  // A single component is not interleaved, so its blocks simply follow each other whatever
  // sampling factors the header gives.
  if (nj.ncomp == 1) {
    nj.comp[0].ssx = nj.comp[0].ssy = ssxmax = ssymax = 1;
  }
  // The largest sampling factors set the pixel size of one coded unit. With 2x2 luma and 1x1
  // chroma it is 16 x 16, and a width of 100 needs (100 + 15) / 16 = 7 units.
  nj.mbsizex = ssxmax << 3;
  nj.mbsizey = ssymax << 3;
  nj.mbwidth = (nj.width + nj.mbsizex - 1) / nj.mbsizex;
  nj.mbheight = (nj.height + nj.mbsizey - 1) / nj.mbsizey;
  // Each block takes at least two bits (DC code and end of block): a frame
  // far larger than its data is refused before its planes are allocated.
  uint64_t blocks = 0;
  for (int i = 0; i < nj.ncomp; i++)
    blocks += (uint64_t)nj.comp[i].ssx * (uint64_t)nj.comp[i].ssy;
  blocks *= (uint64_t)nj.mbwidth * (uint64_t)nj.mbheight;
  // Two bits a block means four blocks a byte, with 1024 bytes of slack for small images. A grey
  // 512 x 512 frame has 4096 blocks, which the slack alone covers.
  if (blocks > 4u * ((uint64_t)nj.size + 1024u)) {
    nj.error = NJ_UNSUPPORTED;
    return;
  }
  for (int i = 0; i < nj.ncomp; i++) {
    nj_component *c = &nj.comp[i];
    // The used size of the plane, rounded up, while stride also covers the padding to whole units.
    // For width 100 and halved chroma the width is 50 and the stride 7 * 8 = 56.
    c->width = (nj.width * c->ssx + ssxmax - 1) / ssxmax;
    c->height = (nj.height * c->ssy + ssymax - 1) / ssymax;
    c->stride = nj.mbwidth * c->ssx << 3;
    // The upsampling filters read three neighbouring samples at an edge, so a plane that needs
    // doubling must have at least three in that direction.
    if (((c->width < 3) && (c->ssx != ssxmax)) || ((c->height < 3) && (c->ssy != ssymax))) {
      nj.error = NJ_UNSUPPORTED;
      return;
    }
    // Plane sizes in 64 bits: 65535 x 65535 frames exceed 32-bit counts.
    uint64_t bytes = (uint64_t)c->stride * (uint64_t)nj.mbheight * (uint64_t)c->ssy * 8u;
    if (!(c->pixels = (unsigned char *)malloc((size_t)bytes))) {
      nj.error = NJ_OUT_OF_MEM;
      return;
    }
  }
  // Grey images need no such buffer: their plane is itself the result.
  if (nj.ncomp == 3) {
    nj.rgb = (unsigned char *)malloc((size_t)nj.width * (size_t)nj.height * 3u);
    if (!nj.rgb) {
      nj.error = NJ_OUT_OF_MEM;
      return;
    }
  }
  njSkip(nj.length);
}

void njDecodeDHT() {
  unsigned char counts[16];
  njDecodeLength();
  if (nj.error)
    return;
  // One segment may hold several tables, each with an identifier byte, 16 counts and then the code
  // values.
  while (nj.length >= 17) {
    int i = nj.pos[0];
    if (i & 0xEC) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    // Baseline streams have table identifiers 0 and 1 only.
    if (i & 0x02) {
      nj.error = NJ_UNSUPPORTED;
      return;
    }
    // The class is bit 4 of the byte, and the shift by 3 brings it to bit 1. So 0x01 gives 1
    // (second DC table) and 0x11 gives 3 (second AC table).
    i = (i | (i >> 3)) & 3; // class * 2 + identifier
    for (int codelen = 1; codelen <= 16; codelen++)
      counts[codelen - 1] = nj.pos[codelen];
    njSkip(17);
    _nj_code *vlc = &nj.vlctab[i][0];
    // spread is the number of 16-bit patterns that begin with one code of the current length, and
    // remain the number not yet given to a code. A 2-bit code, for example, covers 65536 >> 2 =
    // 16384 entries.
    int remain = 65536, spread = 65536;
    for (int codelen = 1; codelen <= 16; codelen++) {
      spread >>= 1;
      int currcnt = counts[codelen - 1];
      if (!currcnt)
        continue;
      if (nj.length < currcnt) {
        nj.error = NJ_SYNTAX_ERROR;
        return;
      }
      // Tested before the entries are written: counts that claim more than 65536 patterns would
      // otherwise run past the table.
      remain -= currcnt << (16 - codelen);
      if (remain < 0) {
        nj.error = NJ_SYNTAX_ERROR;
        return;
      }
      for (int k = 0; k < currcnt; k++) {
        unsigned char code = nj.pos[k];
        for (int j = spread; j; j--) {
          vlc->bits = (unsigned char)codelen;
          vlc->code = code;
          ++vlc;
        }
      }
      njSkip(currcnt);
    }
    // Patterns left over belong to no code. They must be cleared, since the stream may define the
    // same table again.
    while (remain--) {
      vlc->bits = 0;
      ++vlc;
    }
  }
  if (nj.length)
    nj.error = NJ_SYNTAX_ERROR;
}

void njDecodeDQT() {
  njDecodeLength();
  if (nj.error)
    return;
  // One table is an identifier byte and 64 one-byte steps. The values stay in coded zigzag order,
  // so they are looked up by coefficient position and not by place in the block.
  while (nj.length >= 65) {
    int i = nj.pos[0];
    if (i & 0xFC) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    nj.qtavail |= 1 << i;
    unsigned char *t = &nj.qtab[i][0];
    for (int k = 0; k < 64; k++)
      t[k] = nj.pos[k + 1];
    njSkip(65);
  }
  if (nj.length)
    nj.error = NJ_SYNTAX_ERROR;
}

void njDecodeDRI() {
  njDecodeLength();
  if (nj.error)
    return;
  if (nj.length < 2) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  // Counted in coded units, not in blocks. Zero, also the value after njInit, means no restart
  // markers.
  nj.rstinterval = njDecode16(nj.pos);
  njSkip(nj.length);
}

// Decodes one Huffman symbol and the signed value that follows it. The low four bits of the symbol
// give the number of value bits, and the high four (a run of zeros for AC) are left to the caller
// through code. For an unknown pattern code is not written.
int njGetVLC(const _nj_code *vlc, unsigned char *code) {
  int value = njShowBits(16);
  int bits = vlc[value].bits;
  if (!bits) {
    nj.error = NJ_SYNTAX_ERROR;
    return 0;
  }
  njSkipBits(bits);
  value = vlc[value].code;
  if (code)
    *code = (unsigned char)value;
  bits = value & 15;
  if (!bits)
    return 0;
  value = njGetBits(bits);
  // Values whose top bit is 0 are negative. With 3 bits, 5 stays 5, while 2 is below 4 and becomes
  // 2 - 8 + 1 = -5.
  if (value < (1 << (bits - 1)))
    value = value - (1 << bits) + 1;
  return value;
}

// Reads one block, dequantizes it while placing the coefficients, and writes 64 pixels at out. An
// error inside njGetVLC does not stop the loop at once, but coef grows on each pass, so it ends
// and njDecodeScan sees the flag.
void njDecodeBlock(nj_component *c, unsigned char *out) {
  unsigned char code = 0;
  int value, coef = 0;
  memset(nj.block, 0, sizeof(nj.block));
  // The first coefficient is coded as the difference from the previous block of the same
  // component, so blocks must be decoded in stream order.
  c->dcpred = clamp32((int64_t)c->dcpred + njGetVLC(&nj.vlctab[c->dctabsel][0], nullptr));
  nj.block[0] = clamp32((int64_t)c->dcpred * nj.qtab[c->qtsel][0]);
  do {
    value = njGetVLC(&nj.vlctab[c->actabsel][0], &code);
    if (!code)
      break; // end of block
    // A symbol with no value bits is legal only as end of block or as 0xF0, which skips sixteen
    // zeros.
    if (!(code & 0x0F) && (code != 0xF0)) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    // The run counts the zeros before this value. Symbol 0x32 after position 0 skips three, so its
    // 2-bit value lands at position 4.
    coef += (code >> 4) + 1;
    if (coef > 63) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    nj.block[(int)njZZ[coef]] = value * nj.qtab[c->qtsel][coef];
  } while (coef < 63);
  for (coef = 0; coef < 64; coef += 8)
    njRowIDCT(&nj.block[coef]);
  for (coef = 0; coef < 8; coef++)
    njColIDCT(&nj.block[coef], &out[coef], c->stride);
}

void njDecodeScan() {
  int rstcount = nj.rstinterval, nextrst = 0;
  // Without a frame header there are no planes and no image size.
  if (!nj.ncomp) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  njDecodeLength();
  if (nj.error)
    return;
  // One count byte, two bytes for each component and three closing bytes.
  if (nj.length < (4 + 2 * nj.ncomp)) {
    nj.error = NJ_SYNTAX_ERROR;
    return;
  }
  // All components must be interleaved in this one scan, as decoding stops after it.
  if (nj.pos[0] != nj.ncomp) {
    nj.error = NJ_UNSUPPORTED;
    return;
  }
  njSkip(1);
  for (int i = 0; i < nj.ncomp; i++) {
    nj_component *c = &nj.comp[i];
    if (nj.pos[0] != c->cid) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    // Table numbers above 1 are refused. The AC number below gets bit 1 set, which matches the
    // order in which njDecodeDHT stores its tables.
    if (nj.pos[1] & 0xEE) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
    c->dctabsel = nj.pos[1] >> 4;
    c->actabsel = (nj.pos[1] & 1) | 2;
    njSkip(2);
  }
  // These three bytes must describe a full sequential scan: coefficients 0 to 63 and no successive
  // approximation.
  if (nj.pos[0] || (nj.pos[1] != 63) || nj.pos[2]) {
    nj.error = NJ_UNSUPPORTED;
    return;
  }
  njSkip(nj.length);
  for (int mbx = 0, mby = 0;;) {
    for (int i = 0; i < nj.ncomp; i++) {
      nj_component *c = &nj.comp[i];
      for (int sby = 0; sby < c->ssy; sby++)
        for (int sbx = 0; sbx < c->ssx; sbx++) {
          // Block row times eight lines of stride, plus block column times eight pixels. With ssx
          // 2, unit 3 and its second block give column 7, so the block starts at x = 56.
          size_t at =
              ((size_t)(mby * c->ssy + sby) * (size_t)c->stride + (size_t)(mbx * c->ssx + sbx)) *
              8u;
          njDecodeBlock(c, &c->pixels[at]);
          if (nj.error)
            return;
        }
    }
    if (++mbx >= nj.mbwidth) {
      mbx = 0;
      if (++mby >= nj.mbheight)
        break;
    }
    // The last unit has already left the loop, so no marker is expected after it.
    if (nj.rstinterval && !(--rstcount)) {
      njByteAlign();
      // Restart markers are numbered 0 to 7 in a cycle, and a wrong number means that data were
      // lost or reordered.
      int i = njGetBits(16);
      if (((i & 0xFFF8) != 0xFFD0) || ((i & 7) != nextrst)) {
        nj.error = NJ_SYNTAX_ERROR;
        return;
      }
      nextrst = (nextrst + 1) & 7;
      rstcount = nj.rstinterval;
      // Each restart interval is coded on its own, so the running predictors begin at zero again.
      for (int k = 0; k < 3; k++)
        nj.comp[k].dcpred = 0;
    }
  }
  nj.error = NJ_OK;
}

// Filter weights in 1/128: the four CF4, three CF3A to C, three CF3X to Z and two CF2 weights each
// sum to 128. A flat area therefore keeps its value, as 100 gives (12800 + 64) >> 7 = 100.
const int CF4A = -9, CF4B = 111, CF4C = 29, CF4D = -3, CF3A = 28, CF3B = 109, CF3C = -9, CF3X = 104,
          CF3Y = 27, CF3Z = -3, CF2A = 139, CF2B = -11;

// The negative weights can overshoot at sharp edges, so the result is clipped to a byte.
unsigned char CF(int x) { return njClip(((int64_t)x + 64) >> 7); }

// Doubles the width of a plane into a new buffer. If that cannot be allocated, the component keeps
// its old plane, which njDone later frees.
void njUpsampleH(nj_component *c) {
  const int xmax = c->width - 3;
  unsigned char *out = (unsigned char *)malloc((size_t)(c->width * 2) * (size_t)c->height);
  if (!out) {
    nj.error = NJ_OUT_OF_MEM;
    return;
  }
  unsigned char *lin = c->pixels, *lout = out;
  for (int y = c->height; y; --y) {
    lout[0] = CF(CF2A * lin[0] + CF2B * lin[1]);
    lout[1] = CF(CF3X * lin[0] + CF3Y * lin[1] + CF3Z * lin[2]);
    lout[2] = CF(CF3A * lin[0] + CF3B * lin[1] + CF3C * lin[2]);
    // Each step makes two output pixels from four neighbours, using the same weights mirrored.
    // Three pixels at each end are written separately, so a row gets 3 + 2 * (width - 3) + 3 = 2 *
    // width.
    for (int x = 0; x < xmax; ++x) {
      lout[(x << 1) + 3] =
          CF(CF4A * lin[x] + CF4B * lin[x + 1] + CF4C * lin[x + 2] + CF4D * lin[x + 3]);
      lout[(x << 1) + 4] =
          CF(CF4D * lin[x] + CF4C * lin[x + 1] + CF4B * lin[x + 2] + CF4A * lin[x + 3]);
    }
    lin += c->stride;
    lout += c->width << 1;
    lout[-3] = CF(CF3A * lin[-1] + CF3B * lin[-2] + CF3C * lin[-3]);
    lout[-2] = CF(CF3X * lin[-1] + CF3Y * lin[-2] + CF3Z * lin[-3]);
    lout[-1] = CF(CF2A * lin[-1] + CF2B * lin[-2]);
  }
  // The new plane has no padding, so stride must change with the width.
  c->width <<= 1;
  c->stride = c->width;
  free(c->pixels);
  c->pixels = out;
}

// Doubles the height, one column at a time, with the same filters as njUpsampleH. The height must
// be at least 3, which njDecodeSOF ensures for planes that need doubling.
void njUpsampleV(nj_component *c) {
  const int w = c->width, s1 = c->stride, s2 = s1 + s1;
  unsigned char *out = (unsigned char *)malloc((size_t)c->width * (size_t)(c->height * 2));
  if (!out) {
    nj.error = NJ_OUT_OF_MEM;
    return;
  }
  for (int x = 0; x < w; ++x) {
    unsigned char *cin = &c->pixels[x];
    unsigned char *cout = &out[x];
    *cout = CF(CF2A * cin[0] + CF2B * cin[s1]);
    cout += w;
    *cout = CF(CF3X * cin[0] + CF3Y * cin[s1] + CF3Z * cin[s2]);
    cout += w;
    *cout = CF(CF3A * cin[0] + CF3B * cin[s1] + CF3C * cin[s2]);
    cout += w;
    cin += s1;
    // Runs height - 3 times, which is not at all for a height of 3. A smaller height would start
    // the counter below zero.
    for (int y = c->height - 3; y; --y) {
      *cout = CF(CF4A * cin[-s1] + CF4B * cin[0] + CF4C * cin[s1] + CF4D * cin[s2]);
      cout += w;
      *cout = CF(CF4D * cin[-s1] + CF4C * cin[0] + CF4B * cin[s1] + CF4A * cin[s2]);
      cout += w;
      cin += s1;
    }
    // Moves to the last input row, from which the three bottom filters look upwards.
    cin += s1;
    *cout = CF(CF3A * cin[0] + CF3B * cin[-s1] + CF3C * cin[-s2]);
    cout += w;
    *cout = CF(CF3X * cin[0] + CF3Y * cin[-s1] + CF3Z * cin[-s2]);
    cout += w;
    *cout = CF(CF2A * cin[0] + CF2B * cin[-s1]);
  }
  c->height <<= 1;
  c->stride = c->width;
  free(c->pixels);
  c->pixels = out;
}

// Brings all planes to the image size and writes the packed result. It runs once after a complete
// scan, since it replaces planes and changes their strides.
void njConvert() {
  for (int i = 0; i < nj.ncomp; i++) {
    nj_component *c = &nj.comp[i];
    // A quarter-width plane is doubled twice: an image width of 101 gives 26, 52 and then 104. A
    // plane may thus end wider than the image, and the surplus columns are ignored.
    while ((c->width < nj.width) || (c->height < nj.height)) {
      if (c->width < nj.width)
        njUpsampleH(c);
      if (nj.error)
        return;
      if (c->height < nj.height)
        njUpsampleV(c);
      if (nj.error)
        return;
    }
    if ((c->width < nj.width) || (c->height < nj.height)) {
      nj.error = NJ_SYNTAX_ERROR;
      return;
    }
  }
  if (nj.ncomp == 3 && njComponentsAreRgb()) {
    unsigned char *prgb = nj.rgb;
    const unsigned char *pr = nj.comp[0].pixels, *pg = nj.comp[1].pixels, *pb = nj.comp[2].pixels;
    for (int yy = nj.height; yy; --yy) {
      for (int x = 0; x < nj.width; ++x) {
        *prgb++ = pr[x];
        *prgb++ = pg[x];
        *prgb++ = pb[x];
      }
      // Planes advance by their own stride, as each can have a different amount of padding.
      pr += nj.comp[0].stride;
      pg += nj.comp[1].stride;
      pb += nj.comp[2].stride;
    }
  } else if (nj.ncomp == 3) {
    unsigned char *prgb = nj.rgb;
    const unsigned char *py = nj.comp[0].pixels, *pcb = nj.comp[1].pixels, *pcr = nj.comp[2].pixels;
    for (int yy = nj.height; yy; --yy) {
      for (int x = 0; x < nj.width; ++x) {
        // Fixed-point conversion with 8 fraction bits: 359 / 256 is about 1.402. For y 100, cb 128
        // and cr 228, red is (25600 + 35900 + 128) >> 8 = 240, green 29 and blue 100.
        int y = py[x] << 8, cb = pcb[x] - 128, cr = pcr[x] - 128;
        *prgb++ = njClip((y + 359 * cr + 128) >> 8);
        *prgb++ = njClip((y - 88 * cb - 183 * cr + 128) >> 8);
        *prgb++ = njClip((y + 454 * cb + 128) >> 8);
      }
      py += nj.comp[0].stride;
      pcb += nj.comp[1].stride;
      pcr += nj.comp[2].stride;
    }
  } else if (nj.comp[0].width != nj.comp[0].stride) {
    // Grey output is handed out as width * height bytes, so the padding is squeezed out in place.
    // The first row already lies where it belongs.
    unsigned char *pin = &nj.comp[0].pixels[nj.comp[0].stride];
    unsigned char *pout = &nj.comp[0].pixels[nj.comp[0].width];
    for (int y = nj.comp[0].height - 1; y; --y) {
      // Source and target can overlap when the padding is narrower than a row, which rules out
      // memcpy.
      memmove(pout, pin, (size_t)nj.comp[0].width);
      pin += nj.comp[0].stride;
      pout += nj.comp[0].width;
    }
    nj.comp[0].stride = nj.comp[0].width;
  }
}

} // namespace

// Only forgets the pointers and frees nothing. To release a decoded image call njDone.
void njInit() { memset(&nj, 0, sizeof(nj)); }

// May be called repeatedly or after a failed decode, because the final clearing leaves null
// pointers behind.
void njDone() {
  for (int i = 0; i < 3; i++)
    if (nj.comp[i].pixels)
      free(nj.comp[i].pixels);
  if (nj.rgb)
    free(nj.rgb);
  njInit();
}

int njDecode(const void *jpeg, int size, size_t maxImageBytes) {
  // Frees the previous image, so a pointer from njGetImage ends its life here.
  njDone();
  nj.maxImageBytes = maxImageBytes;
  nj.pos = (const unsigned char *)jpeg;
  nj.size = size > 0 ? size : 0; // a negative size is no data, not a huge one
  if (nj.size < 2)
    return NJ_NO_JPEG;
  if ((nj.pos[0] ^ 0xFF) | (nj.pos[1] ^ 0xD8))
    return NJ_NO_JPEG;
  njSkip(2);
  bool scanDone = false;
  while (!nj.error) {
    // This also ends a stream that runs out before any scan.
    if ((nj.size < 2) || (nj.pos[0] != 0xFF))
      return NJ_SYNTAX_ERROR;
    njSkip(2);
    switch (nj.pos[-1]) {
    case 0xC0:
      njDecodeSOF();
      break;
    case 0xC4:
      njDecodeDHT();
      break;
    case 0xDB:
      njDecodeDQT();
      break;
    case 0xDD:
      njDecodeDRI();
      break;
    case 0xDA:
      njDecodeScan();
      scanDone = true;
      break;
    case 0xFE:
      njSkipMarker();
      break;
    default:
      if ((nj.pos[-1] & 0xF0) == 0xE0)
        njDecodeApp(nj.pos[-1]);
      else
        return NJ_UNSUPPORTED;
    }
    if (scanDone)
      break; // markers after the scan are never read
  }
  if (nj.error)
    return nj.error;
  njConvert();
  return nj.error;
}

int njGetWidth() { return nj.width; }
int njGetHeight() { return nj.height; }
int njIsColor() { return nj.ncomp != 1; }
// For one component njConvert has removed the row padding, so both cases are packed.
unsigned char *njGetImage() { return (nj.ncomp == 1) ? nj.comp[0].pixels : nj.rgb; }
size_t njGetImageSize() { return (size_t)nj.width * (size_t)nj.height * (size_t)nj.ncomp; }

namespace {
using Buffer = std::unique_ptr<unsigned char, void (*)(void *)>;

// The decoded pixels of one stream (a new buffer of *bytes), or null when
// it does not decode; expectedBytes > 0 refuses any other size.
Buffer decodeStream(const std::vector<unsigned char> &stream, size_t expectedBytes, size_t *bytes) {
  Buffer out(nullptr, free);
  njInit();
  if (njDecode(stream.data(), (int)stream.size(), expectedBytes) == NJ_OK) {
    *bytes = njGetImageSize();
    // The image must be copied before njDone below, which frees the context's buffers. If this
    // allocation fails, the result is null although *bytes is set.
    out.reset((unsigned char *)malloc(*bytes));
    if (out)
      memcpy(out.get(), njGetImage(), *bytes);
  }
  njDone();
  return out;
}

bool readAt(FILE *fp, int64_t offset, int64_t size, std::vector<unsigned char> &buf) {
  // The buffer is reused between frames, so it is resized to exactly this stream. A short read
  // counts as failure.
  buf.resize((size_t)size);
  return fseeko(fp, offset, SEEK_SET) == 0 && fread(buf.data(), 1, buf.size(), fp) == buf.size();
}

void undecodable() {
  fprintf(stderr, "Error: ");
  fprintf(stderr, "Unable to decode JPEG image.\n");
}
} // namespace

unsigned char *nii_loadImgJPEG50(const char *fn, TDICOMdata d, size_t expectedBytes, int frames) {
  FILE *fp = fopen(fn, "rb");
  if (!fp) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Unable to find '%s'\n", fn);
    return nullptr;
  }
  std::unique_ptr<FILE, int (*)(FILE *)> closer(fp, fclose);
  fseeko(fp, 0, SEEK_END);
  // Everything up to the end of the file is taken. Bytes after the JPEG scan do no harm, as
  // njDecode stops there. The upper limit below keeps the size within the int that njDecode takes.
  int64_t size = ftello(fp) - d.imageStart;
  if (size < 8 || d.imageStart < 0 || size > 0x7FFFFFFF) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "File too small '%s'\n", fn);
    return nullptr;
  }
  std::vector<unsigned char> buf;
  size_t bytes = 0;
  if (frames <= 1) {
    Buffer out = readAt(fp, d.imageStart, size, buf) ? decodeStream(buf, expectedBytes, &bytes)
                                                      : Buffer(nullptr, free);
    if (!out)
      undecodable();
    return out.release();
  }
  // One JPEG stream per frame, each in its own fragment; every frame has
  // the size of the first (or its share of the expected image).
  std::unique_ptr<TJPEGFragment, void (*)(void *)> frags(
      decode_JPEG_SOF_0XC3_stack(fn, (int64_t)d.imageStart - 8, 0, frames, d.isLittleEndian), free);
  if (!frags)
    return nullptr;
  // Stays 0 when the caller expects no particular size, and then the first frame is accepted with
  // any size. An expected 786432 bytes in 4 frames makes 196608 for each.
  size_t frameBytes = expectedBytes / (size_t)frames;
  Buffer out(nullptr, free);
  for (int f = 0; f < frames; f++) {
    const TJPEGFragment &frag = frags.get()[f];
    Buffer frame(nullptr, free);
    if (frag.size <= 0x7FFFFFFF && readAt(fp, frag.offset, frag.size, buf))
      frame = decodeStream(buf, frameBytes, &bytes);
    if (frame && f == 0) {
      // From now on later frames must match the first exactly, which is what keeps the copy below
      // inside the output.
      frameBytes = bytes;
      out.reset((unsigned char *)malloc(frameBytes * (size_t)frames));
    }
    if (!frame || !out) {
      undecodable();
      return nullptr;
    }
    memcpy(out.get() + frameBytes * (size_t)f, frame.get(), frameBytes);
  }
  return out.release();
}
