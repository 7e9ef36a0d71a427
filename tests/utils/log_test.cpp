/*
 * Checks the text, exit status and saved state of the error calls by capturing what they write to
 * stderr. Calls that end the process run as death tests in a child, so the exit and the errno set
 * there stay out of the test process. The other calls run in the test process itself and share
 * errno, Gerror and Gdiag, so the tests that change errno or Gdiag put them back or clear them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "diag.h"
#include "log.h"

// ErrorExit's status is the code modulo 256, and the message is written
// exactly as formatted, with the "error: " label.
TEST(log, ErrorExitStatusForEveryCode) {
  const struct {
    int code, status;
  } cases[] = {{ERROR_NO_SUCH_FILE, 255}, {ERROR_OUT_OF_MEMORY, 254},
               {ERROR_NOT_SUPPORTED, 253}, {ERROR_BAD_ARGUMENT, 252},
               {ERROR_BAD_FILE_DATA, 251}, {ERROR_OK, 0}, {1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EXIT(
        {
          errno = 0;
          ErrorExit(c.code, "failed %d", 7);
        },
        ::testing::ExitedWithCode(c.status), "^error: failed 7\n$");
  }
}

TEST(log, ErrorPrintfSetsGerrorAndReturns) {
  errno = 0;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  ErrorPrintf(ERROR_BAD_ARGUMENT, "%s: could not allocate LABEL struct.", "LabelAlloc");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: LabelAlloc: could not allocate LABEL struct.\n");
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);

  // A trailing newline in the format gives an empty line after the message.
  testing::internal::CaptureStderr();
  // Gerror is passed as its own new value, so the code set by the first call must survive this
  // one.
  ErrorPrintf(Gerror, "mrisReadTriangleFile failed.\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: mrisReadTriangleFile failed.\n\n");
  EXPECT_EQ(Gerror, ERROR_BAD_ARGUMENT);
}

TEST(log, StaleErrnoIsReportedFirstAndKept) {
  errno = ENOENT;
  testing::internal::CaptureStderr();
  ErrorPrintf(ERROR_NO_SUCH_FILE, "could not open %s", "x.qvz");
  const std::string expected =
      std::string("error: ") + std::strerror(ENOENT) + "\nerror: could not open x.qvz\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
}

TEST(log, MessageStreamsLabelsAndDebugSwitch) {
  testing::internal::CaptureStderr();
  kq::warning() << "careful " << 3;
  kq::error() << "";
  // Gdiag is global, so it is put back before the test ends.
  const unsigned long saved = Gdiag;
  Gdiag = 0;
  kq::debug() << "hidden";
  Gdiag = DIAG_VERBOSE;
  kq::debug() << "shown";
  Gdiag = saved;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: careful 3\nerror: \ndebug: shown\n");
  EXPECT_EXIT(kq::fatal(1) << "stop", ::testing::ExitedWithCode(1), "^error: stop\n$");
}
