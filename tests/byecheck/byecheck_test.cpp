#include <gtest/gtest.h>

#include "child_process.h"

// The output is exactly " chau \n" and the status 0, whatever the arguments.
TEST(byecheck, PrintsOneWordWhateverTheArguments) {
  const std::vector<std::vector<std::string>> argLists = {
      {}, {"-h"}, {"--version", "x", "y"}, {"--no-such-option"}};
  for (const auto &args : argLists) {
    SCOPED_TRACE(args.size());
    const auto r = kqtest::runProgram(std::string(KQ_TEST_BIN_DIR) + "/byecheck", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, " chau \n");
    EXPECT_EQ(r.out.size(), 7u);
    EXPECT_EQ(r.err, "");
  }
}
