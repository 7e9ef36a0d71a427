// DICOM element value readers: see dcm_values.h.
#include "dcm_values.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dcm_data.h"
#include "dcm_math.h"

namespace {
// True when the value's byte order differs from the host's, so bulk copies made with memcpy must
// then be swapped in place.
bool needSwap(bool littleEndian) { return littleEndian != littleEndianPlatform(); }

// Assembles the value from single bytes, so it works on either host order and at unaligned
// addresses.
uint16_t rd16(const unsigned char *p, bool le) {
  return le ? (uint16_t)(p[0] | (p[1] << 8)) : (uint16_t)((p[0] << 8) | p[1]);
}
uint32_t rd32(const unsigned char *p, bool le) {
  return le ? ((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
               ((uint32_t)p[3] << 24))
            : (((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) |
               (uint32_t)p[3]);
}
// The first four bytes are the low word in little-endian data but the high word in big-endian
// data, hence the two ways of joining them.
uint64_t rd64(const unsigned char *p, bool le) {
  uint64_t lo = rd32(p, le), hi = rd32(p + 4, le);
  return le ? (lo | (hi << 32)) : ((lo << 32) | hi);
}
// Gives a NUL-terminated copy limited to length bytes; DICOM values need not end in NUL, so strtol
// or strtod on the raw bytes could run on into the next element.
std::string asText(int length, const unsigned char *bytes) {
  if (length <= 0 || !bytes)
    return std::string();
  std::string s(reinterpret_cast<const char *>(bytes), (size_t)length);
  s.resize(strlen(s.c_str())); // an embedded NUL ends the text
  return s;
}
} // namespace

void dcmStr(int length, const unsigned char *bytes, char *dest, bool isLongStr) {
  if (length <= 0 || !bytes)
    return;
  std::string s(reinterpret_cast<const char *>(bytes), (size_t)length);
  // Done before the cut at the first NUL, so only a space in the very last byte is dropped; a
  // space ahead of a padding NUL stays.
  if (!s.empty() && s.back() == ' ')
    s.pop_back();
  s.resize(strlen(s.c_str()));
  size_t M = isLongStr ? kDICOMStrLarge : kDICOMStr;
  // Keeps at most M - 1 characters plus the NUL, so dest must hold M bytes. The test guarantees at
  // least M - 1 characters, which keeps s[M - 2] in range. With M = 66, 65 characters are kept, or
  // 63 when the last of them is an underscore.
  if (s.size() + 1 >= M) {
    size_t keep = M - 1;
    if (s[M - 2] == '_')
      keep = M - 3;
    s.resize(keep);
  }
  memcpy(dest, s.c_str(), s.size() + 1);
}

// Counts the terminating NUL but never exceeds the buffer: with maxLength 10, length 5 gives 6 and
// length 10 gives 10.
int dcmStrLen(int length, int maxLength) { return (length < maxLength) ? length + 1 : maxLength; }

int dcmStrInt(int length, const unsigned char *bytes) {
  std::string s = asText(length, bytes);
  // Parsing stops at the first character that is not part of a number, so of a multi-valued
  // "12\34" only 12 is returned.
  return (int)strtol(s.c_str(), nullptr, 10);
}

float dcmStrFloat(int length, const unsigned char *bytes) {
  std::string s = asText(length, bytes);
  return (float)strtod(s.c_str(), nullptr);
}

// Splits the text into tokens and parses each one that contains a digit. Storage starts at
// values[1]; values[0] and slots without a token keep their old contents, so the caller needs
// count + 1 entries and should preset them. For "0.5\-2 N/A" with count 3, values[1] is 0.5,
// values[2] is -2, and values[3] is untouched.
void dcmMultiFloat(int length, const char *text, int count, float *values) {
  if (count <= 0 || length <= 0 || !text)
    return;
  std::string s(text, (size_t)length);
  s.resize(strlen(s.c_str()));
  auto isDelim = [](char c) { return c == ' ' || c == '/' || c == '\\'; };
  int stored = 0;
  size_t start = 0;
  bool open = false;
  // Runs one step past the last character so that the end of the text closes the final token like
  // a delimiter would.
  for (size_t i = 0; i <= s.size(); i++) {
    bool end = (i == s.size());
    char c = end ? 0 : s[i];
    if (end || isDelim(c)) {
      if (open) {
        double v = strtod(s.substr(start, i - start).c_str(), nullptr);
        if (stored < count)
          values[++stored] = (float)v;
      }
      open = false;
      start = i + 1;
      continue;
    }
    // A digit marks the token as a number, but parsing starts at the token's first character, so a
    // leading sign or dot is kept. A token such as "x5" still takes a slot, with the value 0.
    if (!open && isdigit((unsigned char)c))
      open = true;
  }
}

// Only the first two letters are compared, ignoring case, so longer or differently written forms
// of a name give the same code. A value under two bytes returns unknown without the warning.
int dcmStrManufacturer(int length, const unsigned char *bytes) {
  if (length <= 1 || !bytes)
    return kMANUFACTURER_UNKNOWN;
  char a = (char)toupper(bytes[0]), b = (char)toupper(bytes[1]);
  struct {
    char a, b;
    int code;
  } const table[] = {{'B', 'R', kMANUFACTURER_BRUKER},  {'C', 'A', kMANUFACTURER_CANON},
                     {'G', 'E', kMANUFACTURER_GE},      {'H', 'I', kMANUFACTURER_HITACHI},
                     {'M', 'E', kMANUFACTURER_MEDISO},  {'P', 'H', kMANUFACTURER_PHILIPS},
                     {'S', 'I', kMANUFACTURER_SIEMENS}, {'T', 'O', kMANUFACTURER_TOSHIBA},
                     {'U', 'I', kMANUFACTURER_UIH}};
  for (const auto &t : table)
    if (t.a == a && t.b == b)
      return t.code;
  printf("Warning: ");
  printf("Unknown manufacturer %s\n", asText(length, bytes).c_str());
  return kMANUFACTURER_UNKNOWN;
}

// Two-byte values are zero-extended, so FF FF gives 65535 and not -1; four-byte values above
// 2147483647 come out negative. Bytes after the first four are ignored.
int dcmInt(int length, const unsigned char *bytes, bool littleEndian) {
  if (length >= 4)
    return (int)rd32(bytes, littleEndian);
  if (length >= 2)
    return (int)rd16(bytes, littleEndian);
  return 0;
}

float dcmFloat(int length, const unsigned char *bytes, bool littleEndian) {
  if (length < 4)
    return 0.0f;
  uint32_t u = rd32(bytes, littleEndian);
  float f;
  // Copies the bit pattern instead of converting the number: the little-endian bytes 00 00 80 3F
  // form 0x3F800000, which is 1.0.
  memcpy(&f, &u, 4);
  return f;
}

double dcmFloatDouble(size_t length, const unsigned char *bytes, bool littleEndian) {
  if (length < 8)
    return 0.0;
  uint64_t u = rd64(bytes, littleEndian);
  double d;
  memcpy(&d, &u, 8);
  return d;
}

uint32_t dcmAttributeTag(const unsigned char *bytes, bool littleEndian) {
  // Group and element are read as separate 16-bit values, because one 32-bit read would exchange
  // them in big-endian data. The little-endian bytes 08 00 18 00 give 0x00180008, equal to
  // dcmTag(0x0008, 0x0018).
  return (uint32_t)rd16(bytes, littleEndian) | ((uint32_t)rd16(bytes + 2, littleEndian) << 16);
}

void dcmMultiShorts(int length, const unsigned char *bytes, int count, uint16_t *out,
                    bool littleEndian) {
  // An exact length match is required, so a value with a different number of entries never fills
  // out partially.
  if (count <= 0 || length != 2 * count)
    return;
  memcpy(out, bytes, (size_t)length);
  if (needSwap(littleEndian))
    nifti_swap_2bytes((size_t)count, out);
}

void dcmMultiLongs(int length, const unsigned char *bytes, int count, uint32_t *out,
                   bool littleEndian) {
  if (count <= 0 || length != 4 * count)
    return;
  memcpy(out, bytes, (size_t)length);
  if (needSwap(littleEndian))
    nifti_swap_4bytes((size_t)count, out);
}

void dcmMultiFloatDouble(size_t length, const unsigned char *bytes, size_t count, float *out,
                         bool littleEndian) {
  if (count == 0)
    return;
  // Six values in 48 bytes give a step of 8. If the step is below 8, dcmFloatDouble returns 0 for
  // each entry, so out is filled with zeros and nothing past length is read.
  size_t step = length / count;
  for (size_t i = 0; i < count; i++)
    out[i] = (float)dcmFloatDouble(step, bytes + i * step, littleEndian);
}

bool isdigitdot(int c) { return (c >= '0' && c <= '9') || c == '.'; }

namespace {
// Blanks the text in place without changing its length, so that a number parser can read what is
// left. The key itself is blanked too, and the first character that fails keep ends the run until
// the next key. With key 'p' and digits kept, "32p2s4" becomes three spaces, "2" and two spaces.
template <typename Keep> void keepAfterKey(char key, char *text, Keep keep) {
  bool inRun = false;
  for (char *p = text; *p; p++) {
    if (*p == key) {
      inRun = true;
      *p = ' ';
      continue;
    }
    if (inRun && keep((unsigned char)*p))
      continue;
    inRun = false;
    *p = ' ';
  }
}
} // namespace

void dcmStrDigitsDotOnlyKey(char key, char *text) { keepAfterKey(key, text, isdigitdot); }

// A dot ends the run here: "p2.5" leaves only the 2, where dcmStrDigitsDotOnlyKey leaves 2.5.
void dcmStrDigitsOnlyKey(char key, char *text) {
  keepAfterKey(key, text, [](int c) { return c >= '0' && c <= '9'; });
}

int dcmStrDigitsOnly(char *text) {
  int n = (int)strlen(text);
  for (int i = 0; i < n; i++)
    if (!isdigit((unsigned char)text[i]))
      text[i] = ' ';
  return n;
}

uint32_t mz_crc32X(const unsigned char *bytes, size_t length) {
  static const uint32_t table[16] = {0,          0x1db71064, 0x3b6e20c8, 0x26d930ac,
                                     0x76dc4190, 0x6b6b51f4, 0x4db26158, 0x5005713c,
                                     0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c,
                                     0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c};
  if (!bytes || length == 0)
    return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; i++) {
    // The table has one entry per 4-bit value, so each byte takes two steps; the low half must go
    // first because this CRC shifts to the right.
    crc = (crc >> 4) ^ table[(crc ^ bytes[i]) & 0x0F];
    crc = (crc >> 4) ^ table[(crc ^ ((uint32_t)bytes[i] >> 4)) & 0x0F];
  }
  return ~crc;
}

// Implicit-VR data carries no type code, so a sequence can be recognised only by its tag. tagKey
// must be packed as dcmTag does, with the element in the high half.
bool isSQ(uint32_t tagKey) {
  static const uint32_t keys[] = {
      dcmTag(0x2005, 0x140F), dcmTag(0x0008, 0x1111), dcmTag(0x0008, 0x1115),
      dcmTag(0x0008, 0x1140), dcmTag(0x0008, 0x1199), dcmTag(0x0008, 0x2218),
      dcmTag(0x0008, 0x9092), dcmTag(0x0018, 0x9006), dcmTag(0x0018, 0x9042),
      dcmTag(0x0018, 0x9045), dcmTag(0x0018, 0x9049), dcmTag(0x0018, 0x9112),
      dcmTag(0x0018, 0x9114), dcmTag(0x0018, 0x9115), dcmTag(0x0018, 0x9117),
      dcmTag(0x0018, 0x9119), dcmTag(0x0018, 0x9125), dcmTag(0x0018, 0x9152),
      dcmTag(0x0018, 0x9176), dcmTag(0x0018, 0x9226), dcmTag(0x0018, 0x9239),
      dcmTag(0x0020, 0x9071), dcmTag(0x0020, 0x9111), dcmTag(0x0020, 0x9113),
      dcmTag(0x0020, 0x9116), dcmTag(0x0020, 0x9221), dcmTag(0x0020, 0x9222),
      dcmTag(0x0028, 0x9110), dcmTag(0x0028, 0x9132), dcmTag(0x0028, 0x9145),
      dcmTag(0x0040, 0x0260), dcmTag(0x0040, 0x0555), dcmTag(0x0040, 0xA170),
      dcmTag(0x5200, 0x9229), dcmTag(0x5200, 0x9230)};
  for (uint32_t k : keys)
    if (k == tagKey)
      return true;
  return false;
}

int isDICOMfile(const char *path) {
  FILE *fp = fopen(path, "rb");
  if (!fp)
    return 0;
  unsigned char buf[256];
  size_t n = fread(buf, 1, sizeof(buf), fp);
  fclose(fp);
  // Files shorter than 256 bytes are rejected, which also keeps the fixed offsets below within the
  // bytes read.
  if (n < sizeof(buf))
    return 0;
  if (buf[128] == 'D' && buf[129] == 'I' && buf[130] == 'C' && buf[131] == 'M')
    return 1;
  // Matches a little-endian data set that starts in group 0x0008 with an element below 0x0100,
  // such as 08 00 05 00. It is tested after "DICM", so a preamble with these bytes still returns
  // 1.
  if (buf[0] == 0x08 && buf[1] == 0x00 && buf[3] == 0x00)
    return 2;
  return 0;
}

void getFileNameX(char *dest, const char *path, int maxLength) {
  if (maxLength < 1)
    return;
  const char *a = strrchr(path, '/');
  const char *b = strrchr(path, '\\');
  // A missing separator counts as position 0, so a bare name is kept whole; otherwise the later
  // separator wins, even in a path that mixes both kinds. A path ending in a separator gives an
  // empty name.
  size_t ia = a ? (size_t)(a - path) + 1 : 0, ib = b ? (size_t)(b - path) + 1 : 0;
  const char *name = path + (ia > ib ? ia : ib);
  size_t n = strlen(name);
  if (n > (size_t)(maxLength - 1))
    n = (size_t)(maxLength - 1);
  memcpy(dest, name, n);
  dest[n] = 0;
}

// dest must hold kDICOMStr bytes; longer names are cut to fit.
void getFileName(char *dest, const char *path) { getFileNameX(dest, path, kDICOMStr); }
