// scratchname: creates an empty, uniquely named file in the temporary
// directory and prints its path.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "argparse.h"
#include "log.h"
#include "scratchname_help.h"
#include "utils.h"

int main(int argc, char *argv[]) {
  ArgumentParser parser;
  parser.addHelpText(kScratchnameHelp, static_cast<int>(sizeof(kScratchnameHelp) - 1));
  parser.addArgument("-s", "--suffix", 1, ArgType::Unknown, false);
  parser.addArgument("-b", "--base", 1, ArgType::Unknown, false);
  parser.addArgument("--scratch", 0, ArgType::Unknown, false);
  parser.parse(argc, argv);

  // The directory is chosen through KQ_TMPDIR: --scratch yields to a value
  // the caller set, --base replaces it. A base the caller named is meant:
  // one that cannot be used ends the run rather than pass the choice on.
  if (parser.exists("scratch"))
    setenv("KQ_TMPDIR", "/scratch", 0);
  if (parser.exists("base")) {
    const std::string base = parser.retrieve<std::string>("base");
    if (!directoryIsWritable(base))
      kq::fatal(1) << "Can not write to temporary directory " << base;
    setenv("KQ_TMPDIR", base.c_str(), 1);
  }

  const std::string path = makeTempFile(parser.retrieve<std::string>("suffix"));
  // A path the caller never sees would leave the file behind for good: when
  // it cannot be printed (standard output closed or full) the file goes.
  std::cout << path << "\n" << std::flush;
  if (!std::cout) {
    unlink(path.c_str());
    kq::fatal(1) << "Could not print the path of the temporary file " << path;
  }
  return 0;
}
