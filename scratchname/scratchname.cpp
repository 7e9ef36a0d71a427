// scratchname: creates an empty, uniquely named file in the temporary
// directory and prints its path.
#include <cstdlib>
#include <iostream>
#include <string>

#include "argparse.h"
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
  // the caller set, --base replaces it.
  if (parser.exists("scratch"))
    setenv("KQ_TMPDIR", "/scratch", 0);
  if (parser.exists("base"))
    setenv("KQ_TMPDIR", parser.retrieve<std::string>("base").c_str(), 1);

  const std::string path = makeTempFile(parser.retrieve<std::string>("suffix"));
  std::cout << path << "\n";
  return 0;
}
