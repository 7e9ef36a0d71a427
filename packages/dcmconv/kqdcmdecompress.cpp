// kqdcmdecompress: the decompression helper the DICOM series loaders start
// for JPEG and RLE files.
//
//   kqdcmdecompress --i IN.dcm --o OUT.dcm (--jpeg | --rle)
//
// OUT is IN with its pixel data decoded (lossless or baseline JPEG, or RLE,
// by the converter's own decoders) and stored uncompressed, in the explicit
// little-endian transfer syntax: the file meta information and every element
// before the pixel data are copied as they are (only the transfer syntax
// changes). Grey images of one sample per pixel, one fragment per frame.
// Every length read from IN is checked against the file. OUT appears only
// once it is complete. Exit status 0 on success, 1 after a message on
// stderr.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DICOMRead.h"
#include "dcm_data.h"
#include "dcm_jpeg_baseline.h"
#include "dcm_jpeg_lossless.h"
#include "dcm_rle.h"
#include "fio.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kExplicitLittle[] = "1.2.840.10008.1.2.1";
const int kMaxDepth = 32; // nesting of sequences and items

[[noreturn]] void fail(const std::string &msg) {
  std::fprintf(stderr, "kqdcmdecompress: %s\n", msg.c_str());
  std::exit(1);
}

uint16_t u16(const Bytes &b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t u32(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}

// One element of an explicit little-endian data set.
struct Element {
  uint16_t group = 0, element = 0;
  char vr[3] = {0, 0, 0};
  uint32_t length = 0; // 0xFFFFFFFF: undefined
  size_t start = 0;    // first byte of the element
  size_t value = 0;    // first byte of the value
  size_t end = 0;      // one past the last byte (set once the value is walked)
  uint32_t tag() const { return (uint32_t(group) << 16) | element; }
};

// The explicit little-endian data set of a file, walked element by element.
class Walker {
public:
  explicit Walker(const Bytes &b) : b_(b) {}

  // The element header at pos; fails on anything that does not fit the file.
  Element header(size_t pos) const {
    Element e;
    e.start = pos;
    need(pos, 8);
    e.group = u16(b_, pos);
    e.element = u16(b_, pos + 2);
    if (e.group == 0xFFFE) { // items and delimiters have no VR
      e.length = u32(b_, pos + 4);
      e.value = pos + 8;
      return e;
    }
    e.vr[0] = static_cast<char>(b_[pos + 4]);
    e.vr[1] = static_cast<char>(b_[pos + 5]);
    if (e.vr[0] < 'A' || e.vr[0] > 'Z' || e.vr[1] < 'A' || e.vr[1] > 'Z')
      fail("the data set is not explicit little-endian at byte " + std::to_string(pos));
    if (dcmLongLengthVR(e.vr)) {
      need(pos, 12);
      e.length = u32(b_, pos + 8);
      e.value = pos + 12;
    } else {
      e.length = u16(b_, pos + 6);
      e.value = pos + 8;
    }
    return e;
  }

  // Walks past the value of e (nested items too); sets e.end.
  void skip(Element *e, int depth) const {
    if (depth > kMaxDepth)
      fail("sequences nested too deeply");
    if (e->length != 0xFFFFFFFFu) {
      need(e->value, e->length);
      e->end = e->value + e->length;
      return;
    }
    size_t pos = e->value;
    for (;;) { // items up to the sequence delimiter
      Element it = header(pos);
      if (it.tag() == 0xFFFEE0DDu) {
        e->end = it.value;
        return;
      }
      if (it.tag() != 0xFFFEE000u)
        fail("a sequence holds something other than items at byte " + std::to_string(pos));
      if (it.length != 0xFFFFFFFFu) {
        need(it.value, it.length);
        pos = it.value + it.length;
        continue;
      }
      pos = it.value;
      for (;;) { // elements up to the item delimiter
        Element x = header(pos);
        if (x.tag() == 0xFFFEE00Du) {
          pos = x.value;
          break;
        }
        skip(&x, depth + 1);
        pos = x.end;
      }
    }
  }

  size_t size() const { return b_.size(); }

private:
  void need(size_t pos, size_t n) const {
    if (pos > b_.size() || n > b_.size() - pos)
      fail("the file ends inside an element (byte " + std::to_string(pos) + ")");
  }
  const Bytes &b_;
};

Bytes readFile(const char *name) {
  FilePtr fp(std::fopen(name, "rb"));
  if (!fp)
    fail(std::string("cannot open ") + name + ": " + std::strerror(errno));
  const int64_t size = fio_FileSize(name);
  if (size < 0)
    fail(std::string("cannot tell the size of ") + name);
  Bytes b(static_cast<size_t>(size));
  if (!b.empty() && std::fread(b.data(), 1, b.size(), fp.get()) != b.size())
    fail(std::string("cannot read ") + name);
  return b;
}

std::string textValue(const Bytes &b, const Element &e) {
  std::string s(reinterpret_cast<const char *>(b.data() + e.value), e.length);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
    s.pop_back();
  return s;
}

// What the decoders need of the image.
struct Image {
  int rows = 0, cols = 0, bits = 0, samples = 1, frames = 1;
  std::vector<TJPEGFragment> fragments; // one per frame
};

// The fragments of encapsulated pixel data: the basic offset table first,
// then one item per fragment up to the sequence delimiter.
std::vector<TJPEGFragment> fragmentsOf(const Walker &w, const Element &px) {
  if (px.length != 0xFFFFFFFFu)
    fail("the pixel data are not encapsulated");
  std::vector<TJPEGFragment> out;
  size_t pos = px.value;
  bool first = true;
  for (;;) {
    Element it = w.header(pos);
    if (it.tag() == 0xFFFEE0DDu)
      break;
    if (it.tag() != 0xFFFEE000u || it.length == 0xFFFFFFFFu)
      fail("the pixel data hold a malformed item at byte " + std::to_string(pos));
    Element probe = it;
    w.skip(&probe, 0);
    if (!first)
      out.push_back({static_cast<int64_t>(it.value), static_cast<int64_t>(it.length)});
    first = false;
    pos = probe.end;
  }
  return out;
}

nifti_1_header frameHeader(const Image &im) {
  nifti_1_header h;
  std::memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  h.dim[1] = static_cast<short>(im.cols);
  h.dim[2] = static_cast<short>(im.rows);
  h.dim[3] = 1;
  for (int i = 4; i < 8; i++)
    h.dim[i] = 1;
  h.bitpix = static_cast<short>(im.bits);
  h.datatype = im.bits == 8 ? DT_UINT8 : DT_UINT16;
  return h;
}

// The decoded frames, one after the other, little-endian samples.
Bytes decode(const char *in, const Image &im, const std::string &syntax, bool jpeg) {
  const size_t frameBytes = size_t(im.rows) * im.cols * (im.bits / 8);
  Bytes out;
  out.reserve(frameBytes * im.fragments.size());
  const nifti_1_header h = frameHeader(im);
  for (const TJPEGFragment &f : im.fragments) {
    TDICOMdata d;
    clear_dicom_data(&d);
    d.imageStart = static_cast<int>(f.offset);
    d.imageBytes = static_cast<int>(f.size);
    d.isLittleEndian = true;
    d.bitsAllocated = im.bits;
    d.samplesPerPixel = im.samples;
    d.xyzDim[1] = im.cols;
    d.xyzDim[2] = im.rows;
    d.xyzDim[3] = 1;
    unsigned char *img = nullptr;
    if (!jpeg) {
      img = nii_loadImgRLE(in, h, d);
    } else if (syntax == "1.2.840.10008.1.2.4.57" || syntax == "1.2.840.10008.1.2.4.70") {
      img = nii_loadImgJPEGC3(in, h, d, 0);
    } else if ((syntax == "1.2.840.10008.1.2.4.50" || syntax == "1.2.840.10008.1.2.4.51") &&
               im.bits == 8) {
      img = nii_loadImgJPEG50(in, d, frameBytes);
    } else {
      fail("transfer syntax " + syntax + " is not decoded here");
    }
    if (!img)
      fail(std::string("cannot decode the pixel data of ") + in);
    out.insert(out.end(), img, img + frameBytes);
    std::free(img);
  }
  return out;
}

void put16(Bytes *o, uint16_t v) {
  o->push_back(static_cast<unsigned char>(v));
  o->push_back(static_cast<unsigned char>(v >> 8));
}
void put32(Bytes *o, uint32_t v) {
  for (int i = 0; i < 4; i++)
    o->push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void putElement(Bytes *o, uint16_t g, uint16_t e, const char *vr, const Bytes &value) {
  put16(o, g);
  put16(o, e);
  o->push_back(static_cast<unsigned char>(vr[0]));
  o->push_back(static_cast<unsigned char>(vr[1]));
  if (dcmLongLengthVR(vr)) {
    put16(o, 0);
    put32(o, static_cast<uint32_t>(value.size()));
  } else {
    put16(o, static_cast<uint16_t>(value.size()));
  }
  o->insert(o->end(), value.begin(), value.end());
}

// fail() ends the process without unwinding: the temporary file is dropped
// before it.
void writeOutput(const char *name, const Bytes &head, const Bytes &pixels) {
  FioOutput out(name);
  FILE *fp = out.ok() ? std::fopen(out.name(), "wb") : nullptr;
  if (!fp) {
    out.abort();
    fail(std::string("cannot create ") + name);
  }
  bool good = std::fwrite(head.data(), 1, head.size(), fp) == head.size();
  good = good && (pixels.empty() || std::fwrite(pixels.data(), 1, pixels.size(), fp) == pixels.size());
  if (pixels.size() % 2)
    good = good && std::fputc(0, fp) != EOF;
  good = std::fflush(fp) == 0 && good;
  good = std::fclose(fp) == 0 && good;
  if (!good)
    out.abort();
  if (!good || out.commit() != 0)
    fail(std::string("cannot write ") + name);
}

void usage() {
  std::fprintf(stderr, "usage: kqdcmdecompress --i IN.dcm --o OUT.dcm (--jpeg | --rle)\n");
  std::exit(1);
}

} // namespace

int main(int argc, char **argv) {
  const char *in = nullptr, *outName = nullptr;
  int mode = 0; // 1 JPEG, 2 RLE
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--i" && i + 1 < argc)
      in = argv[++i];
    else if (a == "--o" && i + 1 < argc)
      outName = argv[++i];
    else if (a == "--jpeg" || a == "--rle")
      mode = a == "--jpeg" ? 1 : 2;
    else
      usage();
  }
  if (!in || !outName || !mode)
    usage();
  const bool jpeg = mode == 1;

  const Bytes b = readFile(in);
  if (b.size() < 132 || std::memcmp(b.data() + 128, "DICM", 4) != 0)
    fail(std::string(in) + " is not a DICOM file with file meta information");
  const Walker w(b);

  // File meta information: copied, with the new transfer syntax.
  std::vector<Element> meta;
  std::string syntax;
  size_t pos = 132;
  while (pos < b.size()) {
    Element e = w.header(pos);
    if (e.group != 0x0002)
      break;
    w.skip(&e, 0);
    if (e.element == 0x0010)
      syntax = textValue(b, e);
    meta.push_back(e);
    pos = e.end;
  }
  const bool jpegSyntax = syntax.compare(0, 19, "1.2.840.10008.1.2.4") == 0;
  const bool rleSyntax = syntax.compare(0, 19, "1.2.840.10008.1.2.5") == 0;
  if ((jpeg && !jpegSyntax) || (!jpeg && !rleSyntax))
    fail(std::string(in) + " has transfer syntax '" + syntax + "', not " + (jpeg ? "JPEG" : "RLE"));

  // The data set up to the pixel data.
  Image im;
  Element pixel;
  bool havePixels = false;
  const size_t bodyStart = pos;
  size_t bodyEnd = pos;
  while (pos < b.size()) {
    Element e = w.header(pos);
    if (e.tag() == 0x7FE00010u) {
      pixel = e;
      havePixels = true;
      bodyEnd = pos;
      break;
    }
    w.skip(&e, 0);
    const bool us = std::strcmp(e.vr, "US") == 0 && e.length >= 2;
    if (e.tag() == 0x00280010u && us)
      im.rows = u16(b, e.value);
    else if (e.tag() == 0x00280011u && us)
      im.cols = u16(b, e.value);
    else if (e.tag() == 0x00280100u && us)
      im.bits = u16(b, e.value);
    else if (e.tag() == 0x00280002u && us)
      im.samples = u16(b, e.value);
    else if (e.tag() == 0x00280008u)
      im.frames = std::atoi(textValue(b, e).c_str());
    pos = e.end;
  }
  if (!havePixels)
    fail(std::string(in) + " holds no pixel data");
  // The decoders hold the image size in 16-bit signed fields.
  if (im.rows <= 0 || im.cols <= 0 || im.rows > 32767 || im.cols > 32767 ||
      (im.bits != 8 && im.bits != 16))
    fail("unsupported image: " + std::to_string(im.cols) + " x " + std::to_string(im.rows) +
         " of " + std::to_string(im.bits) + " bits");
  if (im.samples != 1)
    fail("only grey images (one sample per pixel) are decompressed");
  if (im.frames < 1)
    im.frames = 1;
  im.fragments = fragmentsOf(w, pixel);
  if (static_cast<int>(im.fragments.size()) != im.frames)
    fail(std::to_string(im.fragments.size()) + " fragments for " + std::to_string(im.frames) +
         " frames: frames split over several fragments are not decompressed");
  // The decoders read at most this much of the file for each frame.
  for (const TJPEGFragment &f : im.fragments)
    if (f.offset > INT32_MAX || f.size > INT32_MAX)
      fail("the pixel data are too large");

  const Bytes pixels = decode(in, im, syntax, jpeg);
  if (pixels.size() > 0xFFFFFFF0u)
    fail("the decoded pixel data are too large for one element");

  // The new file: preamble, meta information, data set, plain pixel data.
  Bytes group;
  for (const Element &e : meta) {
    if (e.element == 0x0000 || e.element == 0x0010)
      continue;
    if (e.element > 0x0010 && !syntax.empty()) {
      putElement(&group, 0x0002, 0x0010, "UI", Bytes(kExplicitLittle, kExplicitLittle + 20));
      syntax.clear(); // written once
    }
    group.insert(group.end(), b.begin() + static_cast<long>(e.start),
                 b.begin() + static_cast<long>(e.end));
  }
  if (!syntax.empty())
    putElement(&group, 0x0002, 0x0010, "UI", Bytes(kExplicitLittle, kExplicitLittle + 20));
  Bytes head(b.begin(), b.begin() + 132);
  putElement(&head, 0x0002, 0x0000, "UL",
             Bytes{static_cast<unsigned char>(group.size()),
                   static_cast<unsigned char>(group.size() >> 8),
                   static_cast<unsigned char>(group.size() >> 16),
                   static_cast<unsigned char>(group.size() >> 24)});
  head.insert(head.end(), group.begin(), group.end());
  head.insert(head.end(), b.begin() + static_cast<long>(bodyStart),
              b.begin() + static_cast<long>(bodyEnd));
  put16(&head, 0x7FE0);
  put16(&head, 0x0010);
  head.push_back('O');
  head.push_back(im.bits == 8 ? 'B' : 'W');
  put16(&head, 0);
  put32(&head, static_cast<uint32_t>(pixels.size() + pixels.size() % 2));
  writeOutput(outName, head, pixels);
  std::printf("kqdcmdecompress: %s -> %s: %d frame(s) of %d x %d, %d bits\n", in, outName,
              im.frames, im.cols, im.rows, im.bits);
  return 0;
}
