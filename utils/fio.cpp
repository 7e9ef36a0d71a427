#include "fio.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A heap copy of a std::string, zero-filled past its end; null when out of memory.
static char *newText(const std::string &s) {
  char *t = static_cast<char *>(std::calloc(s.size() + 1, 1));
  if (t)
    std::memcpy(t, s.data(), s.size());
  return t;
}

static void dropTrailingSlashes(std::string &s) {
  while (!s.empty() && s.back() == '/')
    s.pop_back();
}

char *fio_dirname(const char *path) {
  if (!path)
    return nullptr;
  std::string s(path);
  dropTrailingSlashes(s);
  if (s.empty())
    return newText("/");
  if (s.size() == 1)
    return newText(".");
  const size_t slash = s.rfind('/');
  if (slash == std::string::npos)
    return newText(".");
  if (slash == 0)
    return newText("/");
  return newText(s.substr(0, slash));
}

char *fio_basename(const char *path, const char *suffix) {
  if (!path)
    return nullptr;
  std::string s(path);
  if (suffix) {
    const size_t n = std::strlen(suffix);
    if (n < s.size() && s.compare(s.size() - n, n, suffix) == 0)
      s.erase(s.size() - n);
  }
  dropTrailingSlashes(s);
  if (s.empty())
    return newText("/");
  if (s.size() == 1)
    return newText(s);
  const size_t slash = s.rfind('/');
  return newText(slash == std::string::npos ? s : s.substr(slash + 1));
}

char *fio_extension(const char *path) {
  if (!path || !*path)
    return nullptr;
  const char *dot = std::strrchr(path, '.');
  if (!dot || dot[1] == '\0')
    return nullptr;
  return newText(dot + 1);
}

int fio_FileExistsReadable(const char *path) {
  FILE *fp = std::fopen(path, "r");
  if (!fp)
    return 0;
  std::fclose(fp);
  return 1;
}

int fio_IsDirectory(const char *path) {
  FILE *fp = std::fopen(path, "r");
  if (!fp)
    return 0;
  struct stat st;
  const int ok = fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode);
  std::fclose(fp);
  return ok ? 1 : 0;
}

int fio_mkdirp(const char *path, mode_t mode) {
  if (!path || !*path)
    return 0;
  // Components split at runs of "/"; an absolute path starts with an empty one.
  std::vector<std::string> parts;
  if (path[0] == '/')
    parts.emplace_back();
  for (const char *p = path; *p;) {
    while (*p == '/')
      ++p;
    const char *q = p;
    while (*q && *q != '/')
      ++q;
    if (q > p)
      parts.emplace_back(p, q);
    p = q;
  }
  std::string prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && path[0] != '/')
      prefix = parts[i];
    else
      prefix += "/" + parts[i];
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      const int e = errno;
      std::printf("ERROR: creating directory %s\n", prefix.c_str());
      std::fflush(stdout);
      errno = e;
      std::perror(nullptr);
      return -1;
    }
  }
  return 0;
}

int64_t fio_FileSize(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = 0;
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}
