// A declarative command-line parser with typed values.
//
// A program declares its arguments (names, input count, value type,
// required or not), hands the whole argument vector to parse(), then asks
// whether an argument was given (exists) and takes its value (retrieve).
// The parser answers "--version", "--all-info" and, when a help text was
// added, "-h"/"--help" itself.
//
// Errors end the process through kq::fatal: status 1 for faults of the
// declaring program (bad declaration, unknown name, retrieval with the wrong
// type), status 2 for errors on the command line.
#pragma once

#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

enum class ArgType : int { Unknown = 0, Bool = 1, String = 2, Int = 3, Float = 4 };

// "unknown", "bool", "std::string", "int" or "float"; "unknown" for any
// other value.
std::string argTypeName(ArgType type);

class ArgumentParser {
public:
  // A value of one of the held types (int, float, bool, std::string, or a
  // std::vector of one of them), kept behind a type-erased holder.
  class Any {
  public:
    Any() = default;
    template <typename T> explicit Any(const T &value) : content(new Holder<T>(value)) {}
    Any(const Any &other) : content(other.content ? other.content->clone() : nullptr) {}
    Any(Any &&other) noexcept : content(other.content) { other.content = nullptr; }
    Any &operator=(Any other) {
      std::swap(content, other.content);
      return *this;
    }
    ~Any() { delete content; }

    // The identity of the held type (typeid(void) when empty).
    const std::type_info &type() const { return content ? content->type() : typeid(void); }

    // The held value; null when the held type is not exactly T.
    template <typename T> T *get() {
      return type() == typeid(T) ? &static_cast<Holder<T> *>(content)->held : nullptr;
    }

    class PlaceHolder {
    public:
      virtual ~PlaceHolder() = default;
      virtual const std::type_info &type() const = 0;
      virtual PlaceHolder *clone() const = 0;
    };

    template <typename T> class Holder : public PlaceHolder {
    public:
      explicit Holder(const T &value) : held(value) {}
      const std::type_info &type() const override { return typeid(T); }
      PlaceHolder *clone() const override { return new Holder(held); }
      T held;
    };

  private:
    PlaceHolder *content = nullptr;
  };

  // One declared argument. nargs is a count from 0 to 127, or '*' (any
  // number) or '+' (at least one).
  struct Argument {
    std::string shortName;
    std::string name;
    ArgType type = ArgType::Unknown;
    int minInputs = 0;
    int received = 0; // counted only in the working copies of parse
    bool fixedCount = true;
    bool required = false;
    bool positional = false;
    bool valid = false; // false only for the empty record
    signed char nargs = 0;

    Argument() = default;
    // Applies the declaration rules (positional adjustments, input count,
    // type resolution); a bad declaration ends the process with status 1.
    Argument(const std::string &shortName, const std::string &name, signed char nargs, ArgType type,
             bool required);
    // name when not empty, else shortName: the name used in messages.
    const std::string &displayName() const { return name.empty() ? shortName : name; }
  };

  // An empty parser with "--all-info" and "--version" declared.
  ArgumentParser();

  // Declares an option with a short and a long name (both checked, neither
  // may be empty).
  void addArgument(const std::string &shortName, const std::string &name, signed char nargs,
                   ArgType type = ArgType::Unknown, bool required = false);

  // Declares an option by one name (shorter than 3 characters: the short
  // name) or, for a name without a leading '-', a required positional
  // argument.
  void addArgument(const std::string &name, signed char nargs, ArgType type = ArgType::Unknown,
                   bool required = false);

  // Keeps the XML help text (not copied: it must outlive the parser; length
  // in bytes, 0 for none) and declares "-h"/"--help".
  void addHelpText(const char *text, int length);

  // Parses argv[1..argc-1]. Returns only when everything given is valid;
  // ends the process with status 0 after help or lone version options, with
  // status 2 on command-line errors.
  void parse(int argc, const char *const argv[]);

  // Whether the argument was given; "base", "-b" and "--base" name the same
  // one. An undeclared name ends the process with status 1.
  bool exists(const std::string &name);

  // A copy of the argument's value (its initial value when not given). T
  // must be the held type: int, float, bool or std::string for a single
  // value, a std::vector of it otherwise; another T ends the process with
  // status 1, as does an undeclared name.
  template <typename T> T retrieve(const std::string &name) {
    Any &value = values[indexOf(name)].value;
    if (T *held = value.get<T>())
      return *held;
    badCast(name);
  }

private:
  struct Value {
    bool given = false;
    Any value;
  };

  void insertArgument(const Argument &arg);
  std::string lookupArgument(const std::string &name) const;
  int indexOf(const std::string &name);
  bool isKey(const std::string &word) const { return nameIndex.count(word) != 0; }
  void checkInputs(const Argument &arg) const;
  void storeInput(Argument &arg, const std::string &word);
  void handleInput(Argument &cur, int &p, int argc, const char *const argv[], int i);
  [[noreturn]] void badCast(const std::string &name);

  std::unordered_map<std::string, int> nameIndex;
  bool variablePositional = false;
  bool variableFlagged = false;
  std::string appName;
  std::vector<Argument> arguments;
  std::vector<Argument> positionals;
  std::vector<Value> values;
  const char *helpText = nullptr;
  int helpLength = 0;
};
