/*
 * Prints labelled messages to standard error and records an error code in the global Gerror. The
 * printf-style entry points set Gerror, format their arguments and stream the text into a
 * temporary message object whose destructor does the printing. ErrorPrintf and ErrorExit first
 * print any pending errno, ErrorReport clears it instead, and ErrorExit ends the process.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "diag.h"

int Gerror = ERROR_OK;

namespace term {
const char *red() { return ""; }
const char *yellow() { return ""; }
const char *cyan() { return ""; }
const char *reset() { return ""; }
}  // namespace term

namespace detail {
void errorExit(int code) { std::exit(code); }
}  // namespace detail

namespace kq {

void Message::emit(const char *colour, const char *label) {
  const std::string text = ss_.str();
  std::cerr << colour << label << term::reset() << text << '\n';
}

warning::~warning() { emit(term::yellow(), "warning: "); }
error::~error() { emit(term::red(), "error: "); }
debug::~debug() {
  if (Gdiag & DIAG_VERBOSE) emit(term::cyan(), "debug: ");
}
fatal::~fatal() {
  emit(term::red(), "error: ");
  detail::errorExit(code_);
}

}  // namespace kq

// Formats a printf message into a string; an unformattable message is empty.
static std::string formatMessage(const char *fmt, va_list ap) {
  // The sizing pass consumes its argument list, so it runs on a copy and leaves ap for the real
  // pass.
  va_list copy;
  va_copy(copy, ap);
  const int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (len < 0) return std::string();
  // One byte more than the length, for the NUL that vsnprintf writes.
  std::vector<char> buf(static_cast<size_t>(len) + 1, 0);
  std::vsnprintf(buf.data(), buf.size(), fmt, ap);
  return std::string(buf.data(), static_cast<size_t>(len));
}

static void reportErrno() {
  // errno is saved first and put back last because printing may change it.
  const int e = errno;
  if (e != 0) kq::error() << std::strerror(e);
  errno = e;
}

void ErrorPrintf(int code, const char *fmt, ...) {
  Gerror = code;
  reportErrno();
  va_list ap;
  va_start(ap, fmt);
  const std::string text = formatMessage(fmt, ap);
  va_end(ap);
  kq::error() << text;
}

int ErrorReport(int code, const char *fmt, ...) {
  errno = 0;
  Gerror = code;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = formatMessage(fmt, ap);
  va_end(ap);
  kq::error() << text;
  return code;
}

void ErrorExit(int code, const char *fmt, ...) {
  Gerror = code;
  reportErrno();
  va_list ap;
  va_start(ap, fmt);
  const std::string text = formatMessage(fmt, ap);
  va_end(ap);
  kq::fatal(code) << text;
  std::abort();  // not reached: kq::fatal ends the process
}
