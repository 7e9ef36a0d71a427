#include "utils.h"

#include <glob.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"

// --- Lines and items -------------------------------------------------------

static bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *fgetl(char *buf, int size, FILE *fp) {
  if (!buf || size < 2 || !fp) return nullptr;
  char *p;
  for (;;) {
    if (!std::fgets(buf, size, fp)) return nullptr;
    p = buf;
    while (isWhite(*p)) ++p;
    if (*p != '\0' && *p != '#') break;
  }
  char *hash = std::strchr(p + 1, '#');
  if (hash) *hash = '\0';
  const size_t len = std::strlen(p);
  if (len > 0 && p[len - 1] == '\n') p[len - 1] = '\0';
  return p;
}

int CountItemsInString(const char *text) {
  int count = 0;
  const char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\n' || *p == '\r') return count;
    ++count;
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
}

char *GetNthItemFromString(const char *text, int n) {
  std::istringstream in(text);
  std::vector<std::string> items;
  for (std::string item; in >> item;) items.push_back(item);
  const int count = static_cast<int>(items.size());
  if (n < 0) n = count - 1;
  if (n >= 0 && n < count) return strcpyalloc(items[n].c_str());
  kq::error() << "asking for item " << n << ", but " << count << " items in string";
  return nullptr;
}

// --- Texts -------------------------------------------------------------------

char *strcpyalloc(const char *text) {
  const size_t len = std::strlen(text);
  char *copy = static_cast<char *>(std::calloc(len + 1, 1));
  if (copy) std::memcpy(copy, text, len);
  return copy;
}

char *deblank(const char *text) {
  char *copy = static_cast<char *>(std::calloc(std::strlen(text) + 1, 1));
  if (!copy) return nullptr;
  char *q = copy;
  for (const char *p = text; *p; ++p)
    if (!isWhite(*p)) *q++ = *p;
  return copy;
}

char *StrUpper(char *text) {
  for (char *p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

char *StrLower(char *text) {
  for (char *p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

int str_toupper(char *text) {
  StrUpper(text);
  return 0;
}

int stricmp(const char *a, const char *b) {
  // Compared character by character, so texts of any length are safe.
  for (;; ++a, ++b) {
    const int ca = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*a)));
    const int cb = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*b)));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

// --- File names --------------------------------------------------------------

char *FileNamePath(const char *path, char *out) {
  const char *slash = std::strrchr(path, '/');
  if (!slash) {
    std::strcpy(out, ".");
    return out;
  }
  const size_t n = static_cast<size_t>(slash - path);
  std::memmove(out, path, n);
  out[n] = '\0';
  return out;
}

char *FileNameExtension(const char *name, char *out) {
  const char *dot = std::strrchr(name, '.');
  if (!dot) {
    out[0] = '\0';
    return out;
  }
  std::memmove(out, dot + 1, std::strlen(dot + 1) + 1);
  return out;
}

char *FileNameOnly(const char *path, char *out) {
  if (!out) return nullptr;
  const char *slash = std::strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  std::memmove(out, name, std::strlen(name) + 1);
  char *cut = std::strrchr(out, '#');
  if (cut) *cut = '\0';
  cut = std::strrchr(out, '@');
  if (cut) *cut = '\0';
  return out;
}

char *FileNameFromWildcard(const char *name, char *out) {
  if (out != name) std::memmove(out, name, std::strlen(name) + 1);
  if (!std::strchr(name, '*')) return out;
  glob_t g;
  std::memset(&g, 0, sizeof g);
  if (glob(out, 0, nullptr, &g) == 0 && g.gl_pathc > 0) std::strcpy(out, g.gl_pathv[0]);
  globfree(&g);
  return out;
}

int FileExists(const char *path) {
  const int saved = errno;
  FILE *fp = std::fopen(path, "r");
  if (!fp) {
    errno = saved;
    return 0;
  }
  std::fclose(fp);
  return 1;
}

// --- Floats --------------------------------------------------------------------

static uint32_t floatBits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

static const uint32_t kExponent = 0x7f800000u, kFraction = 0x007fffffu;

int devIsinf(float value) {
  const uint32_t b = floatBits(value);
  if ((b & kExponent) != kExponent || (b & kFraction) != 0) return 0;
  return (b & 0x80000000u) ? -1 : 1;
}

int devIsnan(float value) {
  const uint32_t b = floatBits(value);
  return ((b & kExponent) == kExponent && (b & kFraction) != 0) ? 1 : 0;
}

int devFinite(float value) { return (floatBits(value) & kExponent) != kExponent ? 1 : 0; }

int compareFloats(const void *a, const void *b) {
  const float fa = *static_cast<const float *>(a), fb = *static_cast<const float *>(b);
  if (fa < fb) return -1;
  if (fa > fb) return 1;
  return 0;
}
