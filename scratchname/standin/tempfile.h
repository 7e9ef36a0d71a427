// Private stand-in for the library's temporary-file rule, used only while
// include/utils.h does not declare makeTempFile (see scratchname/CMakeLists.txt).
#pragma once

#include <string>

// The first of KQ_TMPDIR, TMPDIR, TMP, TEMP, TEMPDIR naming a writable
// directory; else the last one's value when set, else "/tmp". Not writable:
// "Can not write to temporary directory <dir>" and status 1.
std::string getBaseTempDir();

// Creates the empty file <dir>/tmp.XXXXXX<suffix> (mode 0600) and returns
// its path; failure: "Could not create temporary file in <dir>", status 1.
std::string makeTempFile(const std::string &suffix);
