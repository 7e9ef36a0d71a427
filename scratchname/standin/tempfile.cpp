/*
 * Picks a writable temporary directory from the environment and creates a uniquely named empty
 * file there, ending the process when either step fails.
 */
#include "tempfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "log.h"

static bool directoryIsWritable(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  std::string probe = dir + "/tmp.XXXXXX";
  const int fd = mkstemp(&probe[0]);
  if (fd < 0)
    return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

std::string getBaseTempDir() {
  std::string value;
  for (const char *name : {"KQ_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char *v = std::getenv(name);
    // Overwritten on each pass, so after the loop only TEMPDIR's value is left: an unusable TMPDIR
    // with TEMPDIR unset leads to /tmp.
    value = v ? v : "";
    if (!value.empty() && directoryIsWritable(value))
      return value;
  }
  if (value.empty())
    value = "/tmp";
  if (!directoryIsWritable(value))
    kq::fatal(1) << "Can not write to temporary directory " << value;
  return value;
}

std::string makeTempFile(const std::string &suffix) {
  const std::string dir = getBaseTempDir();
  std::string path = dir + "/tmp.XXXXXX" + suffix;
  // The suffix length tells mkstemps where the six X's end, so it replaces them in place.
  const int fd = mkstemps(&path[0], static_cast<int>(suffix.size()));
  if (fd < 0)
    kq::fatal(1) << "Could not create temporary file in " << dir;
  close(fd);
  return path;
}
