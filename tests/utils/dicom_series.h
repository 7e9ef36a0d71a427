// DICOM series for the tests, written by tests/utils/dicom_series.py with
// Debian's Python and pydicom (see the script for its JSON keys), and the
// dcmtk tools that compress them.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace kqtest {

inline const char *systemPython() { return "/usr/bin/python3"; }

inline std::string dicomSeriesScript() {
  return std::string(KORTIQ_SOURCE_DIR) + "/tests/utils/dicom_series.py";
}

// True when Debian's Python with pydicom and numpy can run the generator.
inline bool haveDicomPython() {
  static const int yes = access(systemPython(), X_OK) == 0 &&
                         runProgram(systemPython(), {"-c", "import pydicom, numpy"}).status == 0;
  return yes;
}

// True when the named program is installed under /usr/bin.
inline bool haveTool(const std::string &name) {
  return access(("/usr/bin/" + name).c_str(), X_OK) == 0;
}

// Writes a series into dir from a JSON description; the file names in the
// order written (empty when the generator failed, its report in *err).
inline std::vector<std::string> makeDicomSeries(const std::string &dir, const std::string &json,
                                                std::string *err = nullptr) {
  const ChildResult r = runProgram(systemPython(), {dicomSeriesScript(), dir, json});
  std::vector<std::string> names;
  if (r.status != 0) {
    if (err)
      *err = r.out + r.err;
    return names;
  }
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      names.push_back(line);
  return names;
}

// Writes several series with one start of the generator: each JSON object
// gets its own directory. All the file names written, in order.
inline std::vector<std::string>
makeDicomSeries(const std::vector<std::pair<std::string, std::string>> &dirAndJson,
                std::string *err = nullptr) {
  std::string list = "[";
  for (const auto &dj : dirAndJson)
    list += (list.size() > 1 ? ", {\"dir\": \"" : "{\"dir\": \"") + dj.first + "\", " +
            dj.second.substr(dj.second.find('{') + 1);
  return makeDicomSeries(".", list + "]", err);
}

} // namespace kqtest
