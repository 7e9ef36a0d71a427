// Byte builder for DICOM test files: elements are appended field by field so
// a test can corrupt exactly one length or value.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern "C" char **environ;

namespace dcmtest {

using Bytes = std::vector<unsigned char>;

class DcmBuilder {
public:
  // explicitVR/littleEndian describe the data set after group 0002.
  DcmBuilder(bool explicitVR = true, bool littleEndian = true)
      : explicit_(explicitVR), little_(littleEndian) {}

  // Element with a VR; the length form follows the VR in explicit files.
  DcmBuilder &add(uint16_t g, uint16_t e, const char *vr, const Bytes &value) {
    header(g, e, vr, (uint32_t)value.size());
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
  }
  // An element's header alone, claiming length bytes: for an undefined
  // length (kUndefined; give a VR with the long length form) or one that
  // does not fit the file.
  DcmBuilder &header(uint16_t g, uint16_t e, const char *vr, uint32_t length) {
    bool meta = g == 0x0002;
    bool expl = meta || explicit_;
    bool le = meta || little_;
    tag(g, e, le);
    if (expl) {
      out_.push_back((unsigned char)vr[0]);
      out_.push_back((unsigned char)vr[1]);
      if (isLong(vr)) {
        u16(0, le);
        u32(length, le);
      } else {
        u16((uint16_t)length, le);
      }
    } else {
      u32(length, le);
    }
    return *this;
  }
  static constexpr uint32_t kUndefined = 0xFFFFFFFFu;
  DcmBuilder &str(uint16_t g, uint16_t e, const char *vr, std::string s) {
    if (s.size() % 2)
      s.push_back(strcmp(vr, "UI") == 0 ? '\0' : ' ');
    return add(g, e, vr, Bytes(s.begin(), s.end()));
  }
  DcmBuilder &us(uint16_t g, uint16_t e, uint16_t v) {
    return add(g, e, "US", num16(v, little_ || g == 2));
  }
  DcmBuilder &ul(uint16_t g, uint16_t e, uint32_t v) {
    return add(g, e, "UL", num32(v, little_ || g == 2));
  }
  DcmBuilder &fd(uint16_t g, uint16_t e, std::vector<double> v) {
    Bytes b;
    for (double d : v) {
      uint64_t u;
      memcpy(&u, &d, 8);
      for (int i = 0; i < 8; i++)
        b.push_back((unsigned char)(little_ ? (u >> (8 * i)) : (u >> (8 * (7 - i)))));
    }
    return add(g, e, "FD", b);
  }
  DcmBuilder &fl(uint16_t g, uint16_t e, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return add(g, e, "FL", num32(u, little_));
  }
  // Raw tag plus 4-byte length (items, delimiters, undefined lengths).
  DcmBuilder &raw(uint16_t g, uint16_t e, uint32_t len) {
    tag(g, e, little_);
    u32(len, little_);
    return *this;
  }
  // Sequence start with undefined length (explicit: VR SQ).
  DcmBuilder &seq(uint16_t g, uint16_t e) { return header(g, e, "SQ", kUndefined); }
  DcmBuilder &item() { return raw(0xFFFE, 0xE000, 0xFFFFFFFFu); }
  DcmBuilder &itemEnd() { return raw(0xFFFE, 0xE00D, 0); }
  DcmBuilder &seqEnd() { return raw(0xFFFE, 0xE0DD, 0); }
  DcmBuilder &bytes(const Bytes &b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }

  // The elements most images carry, each left out when its text is empty
  // (or its number 0), in tag order: the modality (0008,0060) and
  // manufacturer (0008,0070); the series (0020,0011) and instance
  // (0020,0013) numbers, position (0020,0032) and orientation (0020,0037);
  // the rows (0028,0010), columns (0028,0011) and pixel spacing (0028,0030).
  DcmBuilder &maker(const std::string &modality, const std::string &manufacturer) {
    return optional(0x0008, 0x0060, "CS", modality).optional(0x0008, 0x0070, "LO", manufacturer);
  }
  DcmBuilder &place(const std::string &series, const std::string &instance,
                    const std::string &position = "", const std::string &orientation = "") {
    return optional(0x0020, 0x0011, "IS", series)
        .optional(0x0020, 0x0013, "IS", instance)
        .optional(0x0020, 0x0032, "DS", position)
        .optional(0x0020, 0x0037, "DS", orientation);
  }
  DcmBuilder &grid(int rows, int cols, const std::string &spacing = "") {
    if (rows)
      us(0x0028, 0x0010, (uint16_t)rows);
    if (cols)
      us(0x0028, 0x0011, (uint16_t)cols);
    return optional(0x0028, 0x0030, "DS", spacing);
  }

  // Preamble, "DICM", meta group with the transfer syntax, then the body.
  static Bytes file(const std::string &transferSyntax, const Bytes &body) {
    DcmBuilder meta;
    DcmBuilder rest;
    rest.str(0x0002, 0x0010, "UI", transferSyntax);
    DcmBuilder group;
    group.ul(0x0002, 0x0000, (uint32_t)rest.out_.size());
    Bytes f;
    f.reserve(132 + group.out_.size() + rest.out_.size() + body.size());
    f.resize(128, 0);
    for (char c : {'D', 'I', 'C', 'M'})
      f.push_back((unsigned char)c);
    f.insert(f.end(), group.out_.begin(), group.out_.end());
    f.insert(f.end(), rest.out_.begin(), rest.out_.end());
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }

  const Bytes &data() const { return out_; }
  size_t size() const { return out_.size(); }
  bool littleEndian() const { return little_; }

  static Bytes num16(uint16_t v, bool le) {
    return le ? Bytes{(unsigned char)v, (unsigned char)(v >> 8)}
              : Bytes{(unsigned char)(v >> 8), (unsigned char)v};
  }
  static Bytes num32(uint32_t v, bool le) {
    Bytes b(4);
    for (int i = 0; i < 4; i++)
      b[le ? i : 3 - i] = (unsigned char)(v >> (8 * i));
    return b;
  }

private:
  DcmBuilder &optional(uint16_t g, uint16_t e, const char *vr, const std::string &text) {
    return text.empty() ? *this : str(g, e, vr, text);
  }
  static bool isLong(const char *vr) {
    for (const char *l :
         {"OB", "OD", "OF", "OL", "OV", "OW", "UC", "UN", "UR", "UT", "UV", "SV", "SQ"})
      if (strcmp(vr, l) == 0)
        return true;
    return false;
  }
  void tag(uint16_t g, uint16_t e, bool le) {
    Bytes a = num16(g, le), b = num16(e, le);
    out_.insert(out_.end(), a.begin(), a.end());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void u16(uint16_t v, bool le) {
    Bytes b = num16(v, le);
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void u32(uint32_t v, bool le) {
    Bytes b = num32(v, le);
    out_.insert(out_.end(), b.begin(), b.end());
  }
  bool explicit_, little_;
  Bytes out_;
};

// Writes bytes to a fresh file under the test temp dir; returns its path.
inline std::string writeTemp(const std::string &name, const Bytes &b) {
  const char *dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kqdcm_" + name + "_" +
                     std::to_string((long)getpid());
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp) {
    if (!b.empty())
      fwrite(b.data(), 1, b.size(), fp);
    fclose(fp);
  }
  return path;
}

// Runs args[0] (a full path) with the arguments, stdout to outPath and
// stderr discarded; returns the exit status, -1 when it could not run.
inline int runTool(const std::vector<std::string> &args, const std::string &outPath = "/dev/null") {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The orientation (0020,0037) of an axial image.
const char kAxial[] = "1\\0\\0\\0\\1\\0";

// A minimal single-frame explicit little-endian MR image body of rows x cols
// 16-bit pixels (values i % 4096), with the usual geometry elements.
inline DcmBuilder mrBody(int rows = 4, int cols = 6, bool explicitVR = true, bool le = true) {
  DcmBuilder b(explicitVR, le);
  b.str(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\M\\ND")
      .maker("MR", "SIEMENS")
      .str(0x0018, 0x0050, "DS", "3")
      .str(0x0018, 0x0080, "DS", "2000")
      .str(0x0018, 0x0081, "DS", "30")
      .str(0x0020, 0x000E, "UI", "1.2.3.4.5")
      .place("7", "3", "-100\\-120\\40", kAxial)
      .us(0x0028, 0x0002, 1)
      .grid(rows, cols, "0.5\\0.75")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0101, 12)
      .us(0x0028, 0x0103, 0);
  return b;
}

// One single-slice (or classic multi-frame) MR file of a series, for the
// series assembly and driver tests; fields left at their defaults are the
// usual ones of an axial Siemens slice.
struct SliceSpec {
  int series = 7, instance = 1;
  float x = -100, y = -120, z = 0;
  int rows = 4, cols = 6, frames = 1, bitsAllocated = 16;
  int locations = 0;             // (0054,0081) when above 0
  std::string acquisitionTime;   // (0008,0032) when not empty
  std::string softwareVersions;  // (0018,1020) when not empty
  std::string acquisitionType;   // (0018,0023) when not empty ("2D", "3D")
  std::string manufacturer = "SIEMENS", modality = "MR";
  Bytes csa;            // Siemens CSA image header (0029,1010) when not empty
  int echo = 0;         // (0018,0086) when above 0
  float te = 30;        // (0018,0081)
  float gantryTilt = 0; // (0018,1120) when not 0
  float flipAngle = 0;  // (0018,1314) when above 0
};

// One entry of a Siemens CSA2 image header: its name, VR (at most 3
// characters, may be empty), syngo data type and items, each stored as
// text with its NUL.
struct CsaEntry {
  std::string name, vr;
  int syngodt;
  std::vector<std::string> items;
};

// A Siemens CSA2 image header holding the entries.
inline Bytes csaText(const std::vector<CsaEntry> &entries) {
  Bytes b = {'S', 'V', '1', '0', 4, 3, 2, 1};
  Bytes n = DcmBuilder::num32((uint32_t)entries.size(), true), u = DcmBuilder::num32(77, true);
  b.insert(b.end(), n.begin(), n.end());
  b.insert(b.end(), u.begin(), u.end());
  for (const CsaEntry &e : entries) {
    Bytes head(84, 0);
    memcpy(head.data(), e.name.c_str(), e.name.size() < 63 ? e.name.size() : 63);
    memcpy(head.data() + 68, e.vr.c_str(), e.vr.size() < 3 ? e.vr.size() : 3);
    head[64] = (unsigned char)e.items.size();
    head[72] = (unsigned char)e.syngodt;
    head[76] = (unsigned char)e.items.size();
    head[80] = 77;
    b.insert(b.end(), head.begin(), head.end());
    for (const std::string &text : e.items) {
      const size_t len = text.size() + 1;
      Bytes item(16, 0);
      item[0] = item[4] = item[12] = (unsigned char)len;
      item[8] = 77;
      b.insert(b.end(), item.begin(), item.end());
      b.insert(b.end(), text.c_str(), text.c_str() + len);
      b.insert(b.end(), (4 - len % 4) % 4, 0);
    }
  }
  return b;
}

// A Siemens CSA2 image header holding the named numeric entries (values as
// "%.8f", no VR).
inline Bytes csaHeader(const std::vector<std::pair<std::string, std::vector<double>>> &entries) {
  std::vector<CsaEntry> text;
  for (const auto &e : entries) {
    text.push_back({e.first, "", 0, {}});
    for (double v : e.second) {
      char buf[40];
      snprintf(buf, sizeof(buf), "%.8f", v);
      text.back().items.push_back(buf);
    }
  }
  return csaText(text);
}

// 16-bit words (two's complement for negative values) in the byte order
// given; pixels16 gives n of them counting up modulo 4096.
inline Bytes words16(const std::vector<int> &values, bool le = true);
inline Bytes pixels16(int n, bool le = true);

inline Bytes sliceFile(const SliceSpec &s) {
  DcmBuilder b;
  b.str(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\M\\ND");
  if (!s.acquisitionTime.empty())
    b.str(0x0008, 0x0032, "TM", s.acquisitionTime);
  b.maker(s.modality, s.manufacturer);
  if (!s.acquisitionType.empty())
    b.str(0x0018, 0x0023, "CS", s.acquisitionType);
  char num[32];
  snprintf(num, sizeof(num), "%g", s.te);
  b.str(0x0018, 0x0050, "DS", "3").str(0x0018, 0x0080, "DS", "2000").str(0x0018, 0x0081, "DS", num);
  if (s.echo > 0)
    b.str(0x0018, 0x0086, "IS", std::to_string(s.echo));
  if (!s.softwareVersions.empty())
    b.str(0x0018, 0x1020, "LO", s.softwareVersions);
  if (s.gantryTilt != 0) {
    snprintf(num, sizeof(num), "%g", s.gantryTilt);
    b.str(0x0018, 0x1120, "DS", num);
  }
  if (s.flipAngle > 0) {
    snprintf(num, sizeof(num), "%g", s.flipAngle);
    b.str(0x0018, 0x1314, "DS", num);
  }
  char pos[96];
  snprintf(pos, sizeof(pos), "%g\\%g\\%g", s.x, s.y, s.z);
  b.str(0x0020, 0x000E, "UI", "1.2.3.4." + std::to_string(s.series))
      .place(std::to_string(s.series), std::to_string(s.instance), pos, kAxial)
      .us(0x0028, 0x0002, 1);
  if (s.frames > 1)
    b.str(0x0028, 0x0008, "IS", std::to_string(s.frames));
  b.grid(s.rows, s.cols, "0.5\\0.75")
      .us(0x0028, 0x0100, (uint16_t)s.bitsAllocated)
      .us(0x0028, 0x0101, (uint16_t)(s.bitsAllocated == 16 ? 12 : s.bitsAllocated))
      .us(0x0028, 0x0103, 0);
  if (!s.csa.empty()) {
    b.str(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER");
    b.add(0x0029, 0x1010, "OB", s.csa);
  }
  if (s.locations > 0)
    b.us(0x0054, 0x0081, (uint16_t)s.locations);
  const int n = s.rows * s.cols * s.frames * (s.bitsAllocated / 8) / 2;
  Bytes px = pixels16(n);
  for (size_t i = 0; i + 1 < px.size(); i += 2)
    px[i] = (unsigned char)(px[i] + s.instance);
  b.add(0x7FE0, 0x0010, "OW", px);
  return DcmBuilder::file("1.2.840.10008.1.2.1", b.data());
}

inline Bytes words16(const std::vector<int> &values, bool le) {
  Bytes p;
  for (int x : values) {
    Bytes v = DcmBuilder::num16((uint16_t)x, le);
    p.insert(p.end(), v.begin(), v.end());
  }
  return p;
}

inline Bytes pixels16(int n, bool le) {
  std::vector<int> values;
  for (int i = 0; i < n; i++)
    values.push_back(i % 4096);
  return words16(values, le);
}

// The data set of b with a pixel data element (OW) of rows x cols words
// from pixels16 appended, in b's syntax.
inline Bytes withPixels(DcmBuilder b, int rows = 4, int cols = 6) {
  b.add(0x7FE0, 0x0010, "OW", pixels16(rows * cols, b.littleEndian()));
  return b.data();
}

// The data set of a grey or RGB MR image of the given shape up to its pixel
// data, with what dcmtk needs to take the file.
inline DcmBuilder imageBody(int rows, int cols, int frames, int spp, int bits, int planar = 0) {
  DcmBuilder b;
  b.str(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY")
      .str(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.4")
      .str(0x0008, 0x0018, "UI", "1.2.3.4.5.6")
      .maker("MR", "GE MEDICAL SYSTEMS")
      .str(0x0020, 0x000D, "UI", "1.2.3.4")
      .str(0x0020, 0x000E, "UI", "1.2.3.4.5")
      .place("3", "1", "0\\0\\0", kAxial)
      .us(0x0028, 0x0002, (uint16_t)spp)
      .str(0x0028, 0x0004, "CS", spp == 3 ? "RGB" : "MONOCHROME2");
  if (spp == 3)
    b.us(0x0028, 0x0006, (uint16_t)planar);
  if (frames > 1)
    b.str(0x0028, 0x0008, "IS", std::to_string(frames));
  b.grid(rows, cols, "1\\1")
      .us(0x0028, 0x0100, (uint16_t)bits)
      .us(0x0028, 0x0101, (uint16_t)bits)
      .us(0x0028, 0x0102, (uint16_t)(bits - 1))
      .us(0x0028, 0x0103, 0);
  return b;
}

// Encapsulated pixel data appended to b: the element of undefined length,
// the offset table (empty, or one offset per fragment), each fragment
// padded to an even length, the sequence delimiter.
inline void encapsulate(DcmBuilder &b, const std::vector<Bytes> &fragments, bool table = false) {
  b.header(0x7FE0, 0x0010, "OB", DcmBuilder::kUndefined);
  Bytes offsets;
  uint32_t at = 0;
  for (const Bytes &f : fragments) {
    const Bytes o = DcmBuilder::num32(at, true);
    offsets.insert(offsets.end(), o.begin(), o.end());
    at += 8 + (uint32_t)((f.size() + 1) / 2 * 2);
  }
  if (!table)
    offsets.clear();
  b.raw(0xFFFE, 0xE000, (uint32_t)offsets.size()).bytes(offsets);
  for (Bytes f : fragments) {
    if (f.size() % 2)
      f.push_back(0);
    b.raw(0xFFFE, 0xE000, (uint32_t)f.size()).bytes(f);
  }
  b.seqEnd();
}

// DICOM RLE data: the 64-byte header (count and offsets, little-endian),
// then the segments; count < 0 takes the number of segments.
inline Bytes rleData(const std::vector<Bytes> &segments, int count = -1) {
  Bytes d(64, 0);
  uint32_t n = count >= 0 ? (uint32_t)count : (uint32_t)segments.size();
  memcpy(d.data(), &n, 4);
  for (size_t i = 0; i < segments.size(); i++) {
    uint32_t off = (uint32_t)d.size();
    memcpy(d.data() + 4 * (i + 1), &off, 4);
    d.insert(d.end(), segments[i].begin(), segments[i].end());
  }
  return d;
}

// One frame as DICOM RLE: packed little-endian samples of sampleBytes, spp
// per pixel, one segment per sample byte (most significant first), each
// coded as PackBits literal runs.
inline Bytes rleFrame(const Bytes &pixels, int spp, int sampleBytes) {
  const size_t stride = (size_t)spp * sampleBytes, n = pixels.size() / stride;
  std::vector<Bytes> segments;
  for (int c = 0; c < spp; c++)
    for (int k = 0; k < sampleBytes; k++) {
      Bytes seg;
      for (size_t p = 0; p < n; p += 128) {
        const size_t run = std::min<size_t>(128, n - p);
        seg.push_back((unsigned char)(run - 1));
        for (size_t q = p; q < p + run; q++)
          seg.push_back(pixels[q * stride + (size_t)c * sampleBytes + (size_t)(sampleBytes - 1 - k)]);
      }
      segments.push_back(seg);
    }
  return rleData(segments);
}

} // namespace dcmtest
