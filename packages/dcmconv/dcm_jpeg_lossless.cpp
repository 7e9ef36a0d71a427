// Lossless JPEG decoder: see dcm_jpeg_lossless.h.
#include "dcm_jpeg_lossless.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcm_values.h"

namespace {
// Decodes lossless JPEG (start of frame 0xC3) from a DICOM file into 8- or 16-bit samples. The
// decoder loads the stream, reads its Huffman tables and frame data, removes byte stuffing, and
// rebuilds each sample from its neighbours plus a coded difference. A separate walk over DICOM
// items finds one stream per frame. The image loader first tries a single stream, then falls back
// to that walk and joins the slices. Buffers come from malloc and pass to the caller, and failures
// return null.
void jpegError(const char *fmt, const char *a = nullptr, int64_t n = 0) {
  fprintf(stderr, "Error: ");
  if (a)
    fprintf(stderr, fmt, a, n);
  else
    fprintf(stderr, "%s", fmt);
}

// Reads outside the buffer give 0, so the bit readers can look ahead near the end of the data
// without their own checks.
uint8_t at(const unsigned char *buf, int64_t size, int64_t i) {
  return (i >= 0 && i < size) ? buf[i] : 0;
}

// Reads the whole file range [offset, offset + want) into out.
bool readRange(FILE *fp, int64_t offset, int64_t want, std::vector<unsigned char> &out) {
  if (fseeko(fp, offset, SEEK_SET) != 0)
    return false;
  // The size comes from the file, so a failed allocation is turned into an ordinary read failure.
  try {
    out.resize((size_t)want);
  } catch (...) {
    return false;
  }
  return want == 0 || fread(out.data(), 1, (size_t)want, fp) == (size_t)want;
}

// Reads one DHT table at *pos; false on a corrupt table.
bool readHuffmanTable(const unsigned char *b, int64_t size, int64_t *pos, HufTables &t,
                      bool verbose) {
  readByte(b, pos, size); // class and identifier: not used
  int total = 0;
  t.MaxHufSi = 0;
  for (int L = 1; L <= 16; L++) {
    t.DHTliRA[L] = readByte(b, pos, size);
    total += t.DHTliRA[L];
    if (t.DHTliRA[L] > 0)
      t.MaxHufSi = L;
    if (verbose)
      printf("DHT has %d combinations with %d bits\n", t.DHTliRA[L], L);
  }
  // Lossless JPEG codes difference categories 0 to 16, so 17 values at most. The test also keeps k
  // below the 32 entries cleared next.
  if (total > 17) {
    jpegError("Huffman table corrupted.\n");
    return false;
  }
  // Codes are numbered from 1, and the -1 that remains after the last one ends the loop in
  // buildFastLookup.
  for (int k = 0; k < 32; k++)
    t.HufSz[k] = t.HufCode[k] = t.HufVal[k] = -1;
  int k = 0;
  for (int L = 1; L <= 16; L++) {
    if (t.DHTliRA[L] <= 0)
      continue;
    t.DHTstartRA[L] = k + 1;
    for (int i = 0; i < t.DHTliRA[L]; i++) {
      k++;
      t.HufVal[k] = readByte(b, pos, size);
      // Ends up as the last value in the table, which decodePixelDifference uses when no code
      // matches.
      t.MaxHufVal = t.HufVal[k];
      t.HufSz[k] = L;
      if (verbose)
        printf("DHT combination %d has a value of %d\n", k, t.HufVal[k]);
      if (t.HufVal[k] > 16) {
        jpegError("Huffman size array corrupted.\n");
        return false;
      }
    }
  }
  // Assigns consecutive codes, adding a zero bit whenever the length grows. Two 2-bit codes and
  // one 3-bit code become 00, 01 and 100.
  int code = 0, len = t.HufSz[1];
  for (int i = 1; i <= k; i++) {
    while (len < t.HufSz[i]) {
      len++;
      code <<= 1;
    }
    t.HufCode[i] = code;
    code++;
  }
  return true;
}

// Prepares the table for codes of up to 8 bits, indexed by the next 8 bits of data. It needs the
// codes that readHuffmanTable has assigned.
void buildFastLookup(HufTables &t) {
  memset(t.SSSSszRA, 123, sizeof(t.SSSSszRA));
  // 255 means that no short code matches. It cannot be mistaken for a category, as those are at
  // most 16.
  memset(t.LookUpRA, 255, sizeof(t.LookUpRA));
  for (int k = 1; k < 32 && t.HufSz[k] > 0; k++) {
    int L = t.HufSz[k];
    if (L > 8)
      continue;
    // Records how many bits the code of this category really uses, since a lookup always peeks at
    // 8.
    t.SSSSszRA[t.HufVal[k]] = (uint8_t)L;
    // All bytes that begin with the code get its value. The 3-bit code 100 starts at 4 << 5 = 128
    // and fills 32 entries, 128 to 159.
    int start = (t.HufCode[k] << (8 - L)) & 255;
    int count = 1 << (8 - L);
    for (int j = start; j < start + count && j < 256; j++)
      t.LookUpRA[j] = (uint8_t)t.HufVal[k];
  }
}
} // namespace

// The position advances even past the end, where the value is 0. Loops over it must therefore
// compare the position with the size themselves.
int readByte(const unsigned char *buf, int64_t *pos, int64_t size) {
  int v = at(buf, size, *pos);
  (*pos)++;
  return v;
}

int readWord(const unsigned char *buf, int64_t *pos, int64_t size) {
  int hi = readByte(buf, pos, size);
  return (hi << 8) | readByte(buf, pos, size);
}

// Bits are taken from the most significant end of each byte, and the position carries over to the
// next byte after the eighth.
int readBit(const unsigned char *buf, int64_t size, int64_t *bytePos, int *bitPos) {
  int v = (at(buf, size, *bytePos) >> (7 - *bitPos)) & 1;
  (*bitPos)++;
  if (*bitPos > 7) {
    (*bytePos)++;
    *bitPos = 0;
  }
  return v;
}

int bitMask(int n) { return (1 << n) - 1; }

// Reads n bits through a window of three bytes, so *bitPos + n must not exceed 24. With bitPos at
// most 7 this allows up to 17 bits.
int readBits(const unsigned char *buf, int64_t size, int64_t *bytePos, int *bitPos, int n) {
  uint32_t w = ((uint32_t)at(buf, size, *bytePos) << 16) |
               ((uint32_t)at(buf, size, *bytePos + 1) << 8) | at(buf, size, *bytePos + 2);
  // For byte 0xB4 with bitPos 3 and n 4, the shift is 24 - 3 - 4 = 17 and the result is 1010
  // binary, or 10.
  int v = (int)((w >> (24 - *bitPos - n)) & (uint32_t)bitMask(n));
  *bitPos += n;
  if (*bitPos > 7) {
    *bytePos += *bitPos / 8;
    *bitPos %= 8;
  }
  return v;
}

// Decodes a difference category, then the extra bits that select the value within it. Codes up to
// 8 bits are found by one lookup, longer ones by adding a bit at a time and searching the codes of
// that length.
int decodePixelDifference(const unsigned char *buf, int64_t size, int64_t *bytePos, int *bitPos,
                          const HufTables &t) {
  int64_t peekByte = *bytePos;
  int peekBit = *bitPos;
  int lookup = readBits(buf, size, &peekByte, &peekBit, 8);
  int cat = t.LookUpRA[lookup];
  if (cat <= 254) {
    // The peek above used a copy of the position, so only the bits of the code itself are consumed
    // here.
    readBits(buf, size, bytePos, bitPos, t.SSSSszRA[cat]);
  } else {
    *bytePos = peekByte;
    *bitPos = peekBit;
    // No short code matched, so all 8 peeked bits belong to a longer code and serve as its prefix.
    int code = lookup, len = 8;
    cat = t.MaxHufVal;
    bool found = false;
    while (len < t.MaxHufSi && !found) {
      code = (code << 1) | readBit(buf, size, bytePos, bitPos);
      len++;
      if (t.DHTliRA[len] <= 0)
        continue;
      for (int i = t.DHTstartRA[len]; i < t.DHTstartRA[len] + t.DHTliRA[len] && i < 32; i++)
        if (t.HufCode[i] == code) {
          cat = t.HufVal[i];
          found = true;
          break;
        }
    }
  }
  if (cat == 0)
    return 0;
  if (cat == 1)
    return readBit(buf, size, bytePos, bitPos) ? 1 : -1;
  // Category 16 stands for the single difference 32768 and has no extra bits.
  if (cat >= 16)
    return 32768;
  // The lower half of each category is negative. In category 3 the bits 101 give 5, while 010
  // gives 2, which is not above 3 and becomes 2 - 7 = -5.
  int v = readBits(buf, size, bytePos, bitPos, cat);
  return (v > bitMask(cat - 1)) ? v : v - bitMask(cat);
}

// Decodes one stream that starts at skipBytes. A lengthLimit of 0 means up to the end of the file,
// and a maxOutputBytes of 0 means no limit. The outputs are set only on success; bits is the
// storage size (16 for 12-bit data), and three components come out as separate planes, one after
// the other.
unsigned char *decode_JPEG_SOF_0XC3(const char *fn, int64_t skipBytes, bool verbose, int *dimX,
                                    int *dimY, int *bits, int *frames, int64_t lengthLimit,
                                    size_t maxOutputBytes) {
  FILE *fp = fopen(fn, "rb");
  if (!fp) {
    jpegError("Unable to open 0XC3 JPEG  %s\n", fn);
    return nullptr;
  }
  std::vector<unsigned char> data;
  {
    if (fseeko(fp, 0, SEEK_END) != 0) {
      fclose(fp);
      jpegError("Unable to load 0XC3 JPEG %s\n", fn);
      return nullptr;
    }
    int64_t fileLen = ftello(fp);
    int64_t size = fileLen - skipBytes;
    if (lengthLimit > 0 && lengthLimit < size)
      size = lengthLimit;
    if (size <= 8 || skipBytes < 0) {
      fclose(fp);
      jpegError("Unable to load 0XC3 JPEG %s\n", fn);
      return nullptr;
    }
    bool ok = readRange(fp, skipBytes, size, data);
    fclose(fp);
    // More than 8 bytes are known to be present once the read succeeded, so the three signature
    // bytes can be tested directly.
    if (!ok || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "JPEG signature 0xFFD8FF not found at offset %d of %s\n", (int)skipBytes, fn);
      return nullptr;
    }
  }
  if (verbose)
    printf("JPEG signature 0xFFD8FF found at offset %d of %s\n", (int)skipBytes, fn);
  const unsigned char *b = data.data();
  const int64_t size = (int64_t)data.size();
  int64_t pos = 2;
  int P = 0, X = 0, Y = 0, Nf = 0, predictor = 0, Pt = 0;
  bool haveFrame = false;
  std::vector<HufTables> tables;
  bool sos = false;
  while (pos < size && !sos) {
    if (readByte(b, &pos, size) != 0xFF) {
      jpegError("JPEG header tag must begin with 0xFF\n");
      return nullptr;
    }
    int type = readByte(b, &pos, size);
    if (type == 0x01 || type == 0xFF || (type >= 0xD0 && type <= 0xD7) || type == 0x00)
      continue;
    int64_t lenPos = pos;
    int length = readWord(b, &pos, size);
    // The length includes its own two bytes, so it is counted from lenPos. Jumping to segEnd
    // afterwards skips whatever a branch did not read.
    int64_t segEnd = lenPos + length;
    if (length < 2 || segEnd > size) {
      jpegError("Segment larger than image\n");
      return nullptr;
    }
    if (verbose)
      printf("btMarkerType %#02X length %d@%ld\n", type, length, (long)lenPos);
    // 0xC4 and 0xCC lie in the same range but are not frame headers: they hold Huffman tables and
    // arithmetic coding conditions.
    bool isSOF = (type >= 0xC0 && type <= 0xC3) || (type >= 0xC5 && type <= 0xCB) ||
                 (type >= 0xCD && type <= 0xCF);
    if (isSOF) {
      P = readByte(b, &pos, size);
      Y = readWord(b, &pos, size);
      X = readWord(b, &pos, size);
      Nf = readByte(b, &pos, size);
      if (verbose)
        printf(" [Precision %d X*Y %d*%d Frames %d]\n", P, X, Y, Nf);
      if (type != 0xC3) {
        fprintf(stderr, "Error: ");
        fprintf(stderr,
                "This JPEG decoder can only decompress lossless JPEG ITU-T81 images (SoF "
                "must be 0XC3, not %#02X)\n",
                type);
        return nullptr;
      }
      if (P < 1 || P > 16 || (Nf != 1 && Nf != 3) || (Nf == 3 && P > 8)) {
        fprintf(stderr, "Error: ");
        fprintf(stderr,
                "Scalar data must be 1..16 bit, RGB data must be 8-bit (%d-bit, %d frames)\n", P,
                Nf);
        return nullptr;
      }
      haveFrame = true;
    } else if (type == 0xC4) {
      if (verbose)
        printf(" [Huffman Length %d]\n", length);
      // A segment can hold several tables. The smallest has 18 bytes: identifier, 16 counts and
      // one value.
      do {
        HufTables t;
        memset(&t, 0, sizeof(t));
        if (!readHuffmanTable(b, size, &pos, t, verbose))
          return nullptr;
        tables.push_back(t);
      } while (segEnd - pos >= 18);
      if (verbose)
        printf(" [FrameCount %d]\n", (int)tables.size());
    } else if (type == 0xDD) {
      jpegError("btMarkerType == 0xDD: unsupported Restart Segments\n");
      return nullptr;
    } else if (type == 0xDA) {
      int Ns = readByte(b, &pos, size);
      // Skips the component and table selectors. Tables are assigned by the order in which they
      // appeared.
      pos += 2 * Ns;
      predictor = readByte(b, &pos, size);
      readByte(b, &pos, size);
      int ahal = readByte(b, &pos, size);
      // The low four bits are the point transform, the number of low bits dropped before coding.
      Pt = ahal & 15;
      if (verbose)
        printf(" [Predictor: %d Transform %d]\n", predictor, ahal);
      sos = true;
      continue; // entropy-coded data start here
    }
    pos = segEnd;
  }
  if (tables.empty()) {
    jpegError("Decoding error: no Huffman tables.\n");
    return nullptr;
  }
  if (!haveFrame || X < 1 || Y < 1) {
    jpegError("Decoding error: no lossless frame header.\n");
    return nullptr;
  }
  if (Pt >= P) {
    // The first prediction 2^(P-Pt-1) is undefined otherwise.
    fprintf(stderr, "Error: ");
    fprintf(stderr, "Lossless JPEG point transform %d must be below the precision %d\n", Pt, P);
    return nullptr;
  }
  // Component c decodes with table c. A stream with fewer tables than components shares its last
  // one.
  while ((int)tables.size() < Nf)
    tables.push_back(tables.back());
  for (HufTables &t : tables)
    buildFastLookup(t);
  // Compact the entropy-coded data: drop stuffed zero bytes, stop at EOI.
  int64_t start = std::min(pos, size), w = start;
  for (int64_t r = start; r < size; r++) {
    if (data[(size_t)r] == 0xFF && r + 1 < size) {
      if (data[(size_t)r + 1] == 0xD9)
        break;
      // The 0xFF is data and stays. After any other following byte, that byte is copied on the
      // next pass.
      data[(size_t)w++] = 0xFF;
      if (data[(size_t)r + 1] == 0x00)
        r++;
      continue;
    }
    data[(size_t)w++] = data[(size_t)r];
  }
  const unsigned char *ec = data.data() + start;
  const int64_t ecSize = w - start;
  const int bytesPerSample = P > 8 ? 2 : 1;
  const uint64_t planeSamples = (uint64_t)X * (uint64_t)Y;
  const uint64_t outBytes = planeSamples * (uint64_t)Nf * (uint64_t)bytesPerSample;
  // Only larger frames are refused here, before the allocation. A smaller one is returned, and
  // nii_loadImgJPEGC3 compares its size.
  if (maxOutputBytes > 0 && outBytes > maxOutputBytes) {
    fprintf(stderr, "Error: ");
    fprintf(stderr,
            "JPEG frame of %d x %d x %d does not fit the image described by the DICOM "
            "header\n",
            X, Y, Nf);
    return nullptr;
  }
  // Every sample takes at least one bit of coded data.
  if (planeSamples * (uint64_t)Nf > 8u * ((uint64_t)ecSize + 16u)) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "JPEG data of %ld bytes are too short for a %d x %d x %d frame\n", (long)ecSize,
            X, Y, Nf);
    return nullptr;
  }
  unsigned char *out = (unsigned char *)malloc((size_t)outBytes);
  if (!out) {
    jpegError("Unable to allocate memory for JPEG image\n");
    return nullptr;
  }
  memset(out, (Nf == 3 && bytesPerSample == 1) ? 0xFF : 0, (size_t)outBytes);
  const uint32_t mask = bytesPerSample == 1 ? 0xFFu : 0xFFFFu;
  int64_t bytePos = 0;
  int bitPos = 0;
  uint8_t *o8 = out;
  uint16_t *o16 = reinterpret_cast<uint16_t *>(out);
  // Fetches an already decoded sample of plane c. The predictors need the reduced values, so the
  // point transform is undone only after the whole image is decoded.
  auto get = [&](int c, int64_t i) -> int {
    size_t k = (size_t)c * planeSamples + (size_t)i;
    return bytesPerSample == 1 ? o8[k] : o16[k];
  };
  // Half the range of the reduced samples: 2048 for 12-bit data without a point transform.
  const int first = 1 << (P - Pt - 1);
  for (int64_t y = 0; y < Y; y++) {
    for (int64_t x = 0; x < X; x++) {
      int64_t i = y * X + x;
      // Components are interleaved pixel by pixel in the stream, though each goes to its own
      // plane. This loop must stay innermost to keep the bits in step.
      for (int c = 0; c < Nf; c++) {
        int pred;
        // The top row and left column lack some neighbours, so they use the start value, the left
        // sample or the one above, whatever predictor is chosen.
        if (y == 0 && x == 0)
          pred = first;
        else if (y == 0)
          pred = get(c, i - 1);
        else if (x == 0)
          pred = get(c, i - X);
        else {
          // Left, above and above-left. With 100, 104 and 98, predictor 4 gives 106, 5 gives 103,
          // 6 gives 105 and 7 gives 102.
          int Ra = get(c, i - 1), Rb = get(c, i - X), Rc = get(c, i - X - 1);
          switch (predictor) {
          case 2:
            pred = Rb;
            break;
          case 3:
            pred = Rc;
            break;
          case 4:
            pred = Ra + Rb - Rc;
            break;
          case 5:
            pred = Ra + ((Rb - Rc) >> 1);
            break;
          case 6:
            pred = Rb + ((Ra - Rc) >> 1);
            break;
          case 7:
            pred = (Ra + Rb) >> 1;
            break;
          default:
            pred = Ra;
            break;
          }
        }
        int diff = decodePixelDifference(ec, ecSize, &bytePos, &bitPos, tables[(size_t)c]);
        // Sums wrap around at the storage size, so in 8 bits a prediction of 3 and a difference of
        // -5 give 254. This is also how the single difference 32768 serves both directions in 16
        // bits.
        uint32_t v = (uint32_t)(pred + diff) & mask;
        size_t k = (size_t)c * planeSamples + (size_t)i;
        if (bytesPerSample == 1)
          o8[k] = (uint8_t)v;
        else
          o16[k] = (uint16_t)v;
      }
    }
  }
  // The point transform coded the samples shifted right: shift them back.
  if (Pt > 0) {
    const uint64_t n = planeSamples * (uint64_t)Nf;
    // With a transform of 2, a decoded 5 becomes 20.
    for (uint64_t k = 0; k < n; k++) {
      if (bytesPerSample == 1)
        o8[k] = (uint8_t)((uint32_t)o8[k] << Pt);
      else
        o16[k] = (uint16_t)((uint32_t)o16[k] << Pt);
    }
  }
  if (verbose)
    printf("JPEG ends %ld@%ld\n", (long)bytePos, (long)(bytePos + skipBytes));
  *dimX = X;
  *dimY = Y;
  *bits = bytesPerSample * 8;
  *frames = Nf;
  return out;
}

// Walks DICOM items from skipBytes, which must point at an item's 8-byte header, and lists those
// that start a JPEG stream. It returns exactly frames entries, to be released with free, or null
// when fewer are found.
TJPEGFragment *decode_JPEG_SOF_0XC3_stack(const char *fn, int64_t skipBytes, int verbose,
                                          int frames, bool isLittleEndian) {
  FILE *fp = fopen(fn, "rb");
  if (!fp) {
    jpegError("Unable to open %s\n", fn);
    return nullptr;
  }
  fseeko(fp, 0, SEEK_END);
  int64_t size = ftello(fp) - skipBytes;
  if (size < 9 || skipBytes < 0) {
    fclose(fp);
    jpegError("Unable to open %s\n", fn);
    return nullptr;
  }
  std::vector<unsigned char> data;
  bool ok = readRange(fp, skipBytes, size, data);
  fclose(fp);
  if (!ok) {
    jpegError("Unable to read %s\n", fn);
    return nullptr;
  }
  if (frames <= 0)
    return nullptr;
  std::vector<TJPEGFragment> list;
  int64_t pos = 0;
  const unsigned char *b = data.data();
  // The tag is printed but not tested. The length alone leads to the next item, and the walk stops
  // as soon as enough streams are found.
  while (size > 10 && pos + 10 < size && (int)list.size() < frames) {
    uint32_t tag = (uint32_t)dcmInt(4, b + pos, isLittleEndian);
    uint32_t len = (uint32_t)dcmInt(4, b + pos + 4, isLittleEndian);
    int64_t dataAt = pos + 8;
    int64_t end = dataAt + (int64_t)len;
    if (verbose)
      printf("Frame %d Tag %#x length %d end at %ld\n", (int)list.size() + 1, tag, (int)len,
             (long)(end + skipBytes));
    if (end > size)
      break; // an item that runs past the file ends the walk
    // Items without the signature, such as an offset table, are passed over and do not count as
    // frames.
    if (len >= 3 && b[dataAt] == 0xFF && b[dataAt + 1] == 0xD8 && b[dataAt + 2] == 0xFF) {
      // Stored as an offset from the start of the file, so callers can seek to it without knowing
      // skipBytes.
      list.push_back(TJPEGFragment{dataAt + skipBytes, (int64_t)len});
    } else if (verbose) {
      printf("Warning: ");
      printf("JPEG signature 0xFFD8FF not found at offset %d of %s\n", (int)skipBytes, fn);
    }
    // Even an empty item moves the position on by its 8 header bytes, so the loop always advances.
    pos = end;
  }
  if ((int)list.size() < frames) {
    printf("Only found %d of %d JPEG fragments. Please use dcmdjpeg or gdcmconv to uncompress "
           "data.\n",
           (int)list.size(), frames);
    return nullptr;
  }
  TJPEGFragment *out = (TJPEGFragment *)malloc(sizeof(TJPEGFragment) * (size_t)frames);
  if (out)
    memcpy(out, list.data(), sizeof(TJPEGFragment) * (size_t)frames);
  return out;
}

// Loads the whole image that hdr describes. The stream at imageStart is decoded first, and its
// component count decides whether it is already everything or just one frame of several.
unsigned char *nii_loadImgJPEGC3(const char *fn, nifti_1_header hdr, TDICOMdata d, int verbosity) {
  if (d.imageBytes == 65536) {
    fprintf(stderr, "Error: ");
    fprintf(stderr, "One frame may span multiple fragments. SOFxC3 lossless JPEG. Please extract "
                    "with dcmdjpeg or gdcmconv.\n");
  }
  const uint64_t imgBytes = nii_ImgBytes(hdr);
  const int64_t sliceBytes = nii_SliceBytes(hdr);
  int X = 0, Y = 0, bits = 0, nf = 0;
  unsigned char *img = decode_JPEG_SOF_0XC3(fn, d.imageStart, verbosity != 0, &X, &Y, &bits, &nf, 0,
                                            (size_t)imgBytes);
  if (!img) {
    printf("Unable to decode JPEG. Please use dcmdjpeg to uncompress data.\n");
    return nullptr;
  }
  // Captures by reference, so each call uses the sizes of the most recent decode.
  auto decodedBytes = [&]() { return (uint64_t)X * Y * nf * (bits / 8); };
  // The third dimension equals the components of this stream, so no further frames are expected.
  if (hdr.dim[3] == nf) {
    if (decodedBytes() != imgBytes) {
      fprintf(stderr, "Error: ");
      fprintf(stderr, "JPEG image of %d x %d x %d does not match the DICOM header (%d x %d x %d)\n",
              X, Y, nf, hdr.dim[1], hdr.dim[2], hdr.dim[3]);
      free(img);
      return nullptr;
    }
    return img;
  }
  // The trial decode covered only one frame. It is dropped, and all frames are decoded again from
  // their own fragments.
  free(img);
  int F = hdr.dim[3];
  TJPEGFragment *frags =
      decode_JPEG_SOF_0XC3_stack(fn, (int64_t)d.imageStart - 8, verbosity, F, d.isLittleEndian);
  if (!frags)
    return nullptr;
  unsigned char *out = (unsigned char *)malloc((size_t)((uint64_t)sliceBytes * (uint64_t)F));
  if (!out) {
    free(frags);
    return nullptr;
  }
  for (int f = 0; f < F; f++) {
    if (verbosity)
      printf("JPEG frame %d has %ld bytes @ %ld\n", f, (long)frags[f].size, (long)frags[f].offset);
    // The fragment size limits the read, so one frame cannot run on into the next item. The output
    // limit is one slice.
    unsigned char *slice = decode_JPEG_SOF_0XC3(fn, frags[f].offset, false, &X, &Y, &bits, &nf,
                                                frags[f].size, (size_t)sliceBytes);
    // An exact match is required because the copy below takes a full slice. The message is for
    // wrong sizes only, as a failed decode has already printed its own.
    if (!slice || decodedBytes() != (uint64_t)sliceBytes) {
      if (slice)
        fprintf(stderr, "Error: JPEG frame %d is %d x %d x %d, not one slice of the DICOM header\n",
                f, X, Y, nf);
      printf("Unable to decode JPEG. Please use dcmdjpeg to uncompress data.\n");
      free(slice);
      free(frags);
      free(out);
      return nullptr;
    }
    // Frames are stored in the order of their fragments in the file.
    memcpy(out + (size_t)f * (size_t)sliceBytes, slice, (size_t)sliceBytes);
    free(slice);
  }
  free(frags);
  return out;
}
