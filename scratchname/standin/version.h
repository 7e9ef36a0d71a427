// Private stand-in for the library's version unit, used only while the
// library does not provide include/version.h (see scratchname/CMakeLists.txt).
#pragma once

#include <string>

// The release text.
std::string getVersion();

// One line: program name, arguments, version, time stamp, build and host.
std::string getAllInfo(int argc, char **argv, const std::string &progname);
