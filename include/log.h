// Error codes, error reporting and the kq:: message streams.
//
// Every library failure goes through here: ErrorPrintf reports and returns,
// ErrorExit reports and ends the process with the code as exit status.
#pragma once

#include <sstream>
#include <string>

#define ERROR_OK 0
#define ERROR_NO_SUCH_FILE -1
#define ERROR_OUT_OF_MEMORY -2
#define ERROR_NOT_SUPPORTED -3
#define ERROR_BAD_ARGUMENT -4
#define ERROR_BAD_FILE_DATA -5

// Code of the most recent ErrorPrintf or ErrorExit; never cleared.
extern int Gerror;

#if defined(__GNUC__)
#define KQ_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KQ_PRINTF(f, a)
#endif

// Reports "error: <message>" on stderr (preceded by an "error: <strerror>"
// line when errno is set), records the code in Gerror and returns.
void ErrorPrintf(int code, const char *fmt, ...) KQ_PRINTF(2, 3);

// As ErrorPrintf with errno cleared first, for failures that carry no
// system error (a malformed file, a refused request). Returns code.
int ErrorReport(int code, const char *fmt, ...) KQ_PRINTF(2, 3);

// As ErrorPrintf, then ends the process through exit(code): codes -1..-5
// give statuses 255..251. Does not return.
[[noreturn]] void ErrorExit(int code, const char *fmt, ...) KQ_PRINTF(2, 3);

// Terminal colour texts: always empty, so no control codes are written.
namespace term {
const char *red();
const char *yellow();
const char *cyan();
const char *reset();
}  // namespace term

namespace detail {
// Ends the process through exit(), so exit handlers run and streams flush.
[[noreturn]] void errorExit(int code);
}  // namespace detail

namespace kq {

// A message collected with << and written to stderr, with its label and a
// newline, when the object ends (normally at the end of the statement).
class Message {
 public:
  template <typename T>
  Message &operator<<(const T &v) {
    ss_ << v;
    return *this;
  }
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;

 protected:
  Message() = default;
  ~Message() = default;
  void emit(const char *colour, const char *label);
  std::ostringstream ss_;
};

struct warning : Message {
  ~warning();
};
struct error : Message {
  ~error();
};
// Written only when Gdiag has DIAG_VERBOSE.
struct debug : Message {
  ~debug();
};
// Writes "error: <text>" and ends the process with its code.
struct fatal : Message {
  explicit fatal(int code) : code_(code) {}
  [[noreturn]] ~fatal();

 private:
  int code_;
};

}  // namespace kq
