/*
 * Registers the arguments a program accepts, then matches the command line against them and stores
 * the words as bool, string, int or float. Registration comes first: addArgument builds an
 * Argument, whose constructor settles its count and type, and insertArgument gives it one index
 * shared by arguments, values and nameIndex. parse then walks the words with a working copy of the
 * current argument, while handleInput picks the argument that takes a word and storeInput converts
 * it. Faulty declarations and unknown names in lookups call kq::fatal with 1, faulty command lines
 * with 2.
 */
#include "argparse.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "helptext.h"
#include "log.h"
#include "version.h"

// The names are spelled as in C++ because badCast pastes them into the retrieve<...> call it
// shows.
std::string argTypeName(ArgType type) {
  switch (type) {
  case ArgType::Bool:
    return "bool";
  case ArgType::String:
    return "std::string";
  case ArgType::Int:
    return "int";
  case ArgType::Float:
    return "float";
  default:
    return "unknown";
  }
}

namespace {

const char *const kConfig = "invalid argument configuration";

// A name without its dashes: one leading '-', and a second one only for
// names longer than 3 characters.
std::string stripDashes(const std::string &name) {
  size_t n = 0;
  if (!name.empty() && name[0] == '-') {
    n = 1;
    // The length test makes "--in" into "in" but "--i" into "-i".
    if (name.size() > 3 && name[1] == '-')
      n = 2;
  }
  return name.substr(n);
}

// Refuses every name of exactly three characters, dashes included: "--i" and "-ab" both fail, so a
// dashed name is either "-x" or "--" with at least two more characters.
void checkArgumentName(const std::string &name) {
  const size_t len = name.size();
  if (len == 0)
    kq::fatal(1) << kConfig << ". Argument names must not be empty";
  if ((len == 2 && name[0] != '-') || len == 3)
    kq::fatal(1) << kConfig << " for '" << name << "'. Short names must begin with '-'";
  if (len >= 4 && name.compare(0, 2, "--") != 0)
    kq::fatal(1) << kConfig << " for '" << name << "'. Multi-character names must begin with '--'";
}

// Case does not matter, so "Yes" and "TRUE" both pass. On any other word out is left untouched and
// storeInput reports the failure.
bool parseBool(const std::string &word, bool &out) {
  std::string up = word;
  for (char &c : up)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "TRUE" || up == "YES" || up == "1") {
    out = true;
    return true;
  }
  if (up == "FALSE" || up == "NO" || up == "0") {
    out = false;
    return true;
  }
  return false;
}

// Numbers may have blanks around them; true when only blanks follow, so a
// number with other characters after it is refused rather than cut short.
bool restIsBlank(const char *p) {
  while (*p == ' ' || *p == '\t')
    ++p;
  return *p == '\0';
}

bool parseInt(const std::string &word, int &out) {
  const char *s = word.c_str();
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  // end == s means no digits were found. The INT_MIN and INT_MAX tests matter where long is wider
  // than int: 3000000000 fits a 64-bit long but is refused here.
  if (end == s || !restIsBlank(end) || errno == ERANGE || v < INT_MIN || v > INT_MAX)
    return false;
  out = static_cast<int>(v);
  return true;
}

// A finite float: nan and inf are refused like any other word that is not
// a number.
bool parseFloat(const std::string &word, float &out) {
  const char *s = word.c_str();
  char *end = nullptr;
  errno = 0;
  const float v = std::strtof(s, &end);
  if (end == s || !restIsBlank(end) || errno == ERANGE || !std::isfinite(v))
    return false;
  out = v;
  return true;
}

// Decides the stored type: a plain T for a fixed count of 0 or 1, a std::vector<T> for a count
// such as 3, '*' or '+'. insertArgument, storeInput and badCast all ask here, so the type created,
// filled and reported stays the same.
bool isSingleValued(const ArgumentParser::Argument &arg) {
  return arg.fixedCount && (arg.nargs == 0 || arg.nargs == 1);
}

template <typename T> void putValue(ArgumentParser::Any &any, bool single, const T &v) {
  if (single)
    *any.get<T>() = v;
  else
    any.get<std::vector<T>>()->push_back(v);
}

} // namespace

// nargs holds either a count or the character '*' or '+', so the counts 42 and 43, their ASCII
// codes, cannot be asked for. A name without a leading '-' makes the argument positional and
// required, and it must then take at least one word: 0 becomes 1 and '*' becomes '+'.
ArgumentParser::Argument::Argument(const std::string &shortName_, const std::string &name_,
                                   signed char nargs_, ArgType type_, bool required_)
    : shortName(shortName_), name(name_), type(type_), required(required_), valid(true),
      nargs(nargs_) {
  const std::string &shown = displayName();
  if (shown.empty() || shown[0] != '-') {
    positional = true;
    required = true;
    if (nargs == 0)
      nargs = 1;
    if (nargs == '*')
      nargs = '+';
  }
  if (nargs == '*') {
    fixedCount = false;
    minInputs = 0;
  } else if (nargs == '+') {
    fixedCount = false;
    minInputs = 1;
  } else {
    if (nargs < 0)
      kq::fatal(1) << kConfig << " for '" << shown
                   << "'. The number of inputs must not be negative";
    minInputs = nargs;
  }
  // An undeclared type follows from the count: 2 inputs give String, 0 inputs give Bool.
  if (type == ArgType::Unknown)
    type = minInputs > 0 ? ArgType::String : ArgType::Bool;
  if (minInputs == 0 && type != ArgType::Bool)
    kq::fatal(1) << kConfig << " for '" << shown << "'. "
                 << "Option flags that accept no input must be of type ArgType::Bool";
  if (minInputs == 0 && required)
    kq::fatal(1) << kConfig << " for '" << shown << "'. "
                 << "Required flags must accept at least one input";
}

// parse looks up both names unconditionally, and indexOf is fatal for an unknown name, so they
// must be registered in every parser.
ArgumentParser::ArgumentParser() {
  addArgument("--all-info", 0, ArgType::Bool, false);
  addArgument("--version", 0, ArgType::Bool, false);
}

void ArgumentParser::addArgument(const std::string &shortName, const std::string &name,
                                 signed char nargs, ArgType type, bool required) {
  checkArgumentName(name);
  checkArgumentName(shortName);
  insertArgument(Argument(shortName, name, nargs, type, required));
}

// The length picks the slot: "-v" is stored as the short name, "--verbose" as the long one. A
// positional argument is required whatever the caller passes.
void ArgumentParser::addArgument(const std::string &name, signed char nargs, ArgType type,
                                 bool required) {
  if (!name.empty() && name[0] == '-') {
    checkArgumentName(name);
    if (name.size() < 3)
      insertArgument(Argument(name, "", nargs, type, required));
    else
      insertArgument(Argument("", name, nargs, type, required));
  } else {
    // A positional argument needs a name to be found by.
    if (name.empty())
      checkArgumentName(name);
    insertArgument(Argument("", name, nargs, type, true));
  }
}

// Only the pointer is kept, so the text must stay alive until parse has run. This also registers
// "-h" and "--help", so a second call would fail as a duplicate name.
void ArgumentParser::addHelpText(const char *text, int length) {
  helpText = text;
  helpLength = length;
  addArgument("-h", "--help", 0, ArgType::Bool, false);
}

void ArgumentParser::insertArgument(const Argument &arg) {
  const std::string &shown = arg.displayName();
  const int index = static_cast<int>(arguments.size());
  // arguments and values grow together, one entry each per call, so the same index serves both.
  // positionals holds separate copies in order of registration, which is the order in which they
  // are filled.
  arguments.push_back(arg);
  if (arg.positional)
    positionals.push_back(arg);

  // The empty value fixes the type held in Any; putValue later asks for exactly this type.
  const bool single = isSingleValued(arg);
  Value v;
  switch (arg.type) {
  case ArgType::Bool:
    v.value = single ? Any(false) : Any(std::vector<bool>());
    break;
  case ArgType::String:
    v.value = single ? Any(std::string()) : Any(std::vector<std::string>());
    break;
  case ArgType::Int:
    v.value = single ? Any(0) : Any(std::vector<int>());
    break;
  case ArgType::Float:
    v.value = single ? Any(0.0f) : Any(std::vector<float>());
    break;
  default:
    kq::fatal(1) << "unknown argument type for '" << shown << "'";
  }
  values.push_back(std::move(v));

  const std::string shortStripped = stripDashes(arg.shortName),
                    nameStripped = stripDashes(arg.name);
  // Names are compared without dashes because lookups may omit them: "--size" and a positional
  // "size" would be indistinguishable. The argument's own names are entered only afterwards, so
  // they are not compared with each other.
  for (const auto &entry : nameIndex) {
    const std::string key = stripDashes(entry.first);
    if ((!arg.shortName.empty() && key == shortStripped) ||
        (!arg.name.empty() && key == nameStripped))
      kq::fatal(1) << kConfig << ". Short name '" << key << "' of '" << shown << "' is used twice";
  }

  // Each flag is set before the other is tested, so a clash is found in either order of
  // registration. Several flagged arguments may have a variable count, since the next option ends
  // each one.
  if (!arg.fixedCount) {
    const char *const mixed =
        "A positional argument and flagged argument cannot both have a variable "
        "amount of inputs, as this could lead to an undefined boundary between the two";
    if (arg.positional) {
      if (variablePositional)
        kq::fatal(1) << kConfig << " for '" << shown << "'. "
                     << "Two positional arguments cannot both have a variable amount of inputs, "
                     << "as this could lead to an undefined boundary between the two";
      variablePositional = true;
      if (variableFlagged)
        kq::fatal(1) << kConfig << " for '" << shown << "'. " << mixed;
    } else {
      variableFlagged = true;
      if (variablePositional)
        kq::fatal(1) << kConfig << " for '" << shown << "'. " << mixed;
    }
  }

  if (!arg.shortName.empty())
    nameIndex[arg.shortName] = index;
  if (!arg.name.empty())
    nameIndex[arg.name] = index;
}

// Lets callers write "version" for "--version". A name with no match is returned unchanged, so the
// full dashed spelling also works in indexOf.
std::string ArgumentParser::lookupArgument(const std::string &name) const {
  for (const auto &entry : nameIndex)
    if (stripDashes(entry.first) == name)
      return entry.first;
  return name;
}

int ArgumentParser::indexOf(const std::string &name) {
  const auto it = nameIndex.find(lookupArgument(name));
  if (it == nameIndex.end())
    kq::fatal(1) << "'" << name << "' is not a known argument";
  return it->second;
}

// A misspelled name ends in kq::fatal through indexOf; it does not give false.
bool ArgumentParser::exists(const std::string &name) { return values[indexOf(name)].given; }

void ArgumentParser::badCast(const std::string &name) {
  const Argument &arg = arguments[indexOf(name)];
  const std::string typeName = argTypeName(arg.type);
  const bool single = isSingleValued(arg);
  kq::fatal(1) << "invalid cast of argument '" << name << "'. "
               << (single ? "This input is" : "These inputs are") << " of type '" << typeName
               << "' and should be retrieved via " << term::cyan() << "retrieve<"
               << (single ? typeName : "std::vector<" + typeName + ">") << ">(\"" << name << "\")"
               << term::reset() << ". "
               << "To change the expected type, modify the call to " << term::cyan()
               << "addArgument()" << term::reset();
}

// Called when an option ends the current argument and at the end of the line. The inputs of a
// positional argument must therefore be adjacent: with two expected, "a -v b" fails at "-v".
void ArgumentParser::checkInputs(const Argument &arg) const {
  if (arg.positional && arg.received < arg.minInputs)
    kq::fatal(2) << "not enough positional arguments supplied";
  if (arg.fixedCount && arg.received != arg.nargs)
    kq::fatal(2) << "not enough inputs passed to option '" << arg.displayName() << "' (expected "
                 << static_cast<int>(arg.nargs) << ")";
  if (!arg.fixedCount && arg.nargs == '+' && arg.received == 0)
    kq::fatal(2) << "option '" << arg.displayName() << "' requires at least one input";
}

// arg is the working copy of parse, so received is counted there, while the value and the given
// mark go to the shared values entry.
void ArgumentParser::storeInput(Argument &arg, const std::string &word) {
  Value &entry = values[nameIndex.at(arg.displayName())];
  const bool single = isSingleValued(arg);
  bool ok = false;
  switch (arg.type) {
  case ArgType::Bool: {
    bool b = false;
    if ((ok = parseBool(word, b)))
      putValue(entry.value, single, b);
    break;
  }
  case ArgType::String:
    ok = true;
    putValue(entry.value, single, word);
    break;
  case ArgType::Int: {
    int i = 0;
    if ((ok = parseInt(word, i)))
      putValue(entry.value, single, i);
    break;
  }
  case ArgType::Float: {
    float f = 0;
    if ((ok = parseFloat(word, f)))
      putValue(entry.value, single, f);
    break;
  }
  default:
    break;
  }
  if (!ok)
    kq::fatal(2) << "input '" << word << "' cannot be converted to expected type ("
                 << argTypeName(arg.type) << ")";
  entry.given = true;
  arg.received++;
}

// An input word: it goes to the current argument while that takes more,
// else to the next positional argument. A variable count takes the word
// only when enough words remain for the positional arguments after it.
void ArgumentParser::handleInput(Argument &cur, int &p, int argc, const char *const argv[], int i) {
  const std::string word = argv[i];
  const int npos = static_cast<int>(positionals.size());
  // A line that starts with a plain word has no current argument yet, so the first positional one
  // is taken.
  if (!cur.valid && npos > 0) {
    p = 0;
    cur = positionals[0];
  }
  if (cur.fixedCount) {
    // A full argument, or an option without inputs, passes the word to the next positional
    // argument; with none left the word is an error.
    if (cur.received == cur.nargs) {
      if (++p >= npos)
        kq::fatal(2) << "unexpected argument '" << word << "'";
      cur = positionals[p];
    }
    storeInput(cur, word);
    return;
  }
  if (cur.received < cur.minInputs) {
    storeInput(cur, word);
    return;
  }
  int needed = 0;
  for (int q = p + 1; q < npos; q++)
    needed += positionals[q].minInputs;
  if (p + 1 >= npos || needed < 1) {
    storeInput(cur, word);
    return;
  }
  // Counts the words still free after this one, less the minimum that later options claim. With
  // "--in" taking '+' and one positional argument, "--in a b c out" leaves one free word at c,
  // which is stored in "--in"; at out none is left, so out becomes the positional argument.
  int spare = 0;
  for (int j = i + 1; j < argc; j++) {
    const std::string next = argv[j];
    if (next.empty() || next[0] != '-') {
      spare++;
    } else {
      const auto it = nameIndex.find(next);
      if (it != nameIndex.end())
        spare -= arguments[it->second].minInputs;
    }
  }
  if (spare < needed)
    cur = positionals[++p];
  storeInput(cur, word);
}

void ArgumentParser::parse(int argc, const char *const argv[]) {
  if (argc < 1 || !argv || !argv[0])
    argc = 0;
  appName = argc > 0 ? argv[0] : "";
  const size_t slash = appName.rfind('/');
  const std::string baseName = slash == std::string::npos ? appName : appName.substr(slash + 1);

  // Every option must be followed by enough non-option words, counted to
  // the end of the line, before anything is stored; the first short one is
  // reported.
  std::vector<int> inputsAfter(argc > 0 ? argc : 1, 0);
  // Filled from the end: for "prog --size 3 4" the entry of "--size" is 2. In "--size 3 --x 4" it
  // is also 2, so that shortage is caught only by checkInputs when "--x" arrives.
  for (int i = argc - 2; i >= 1; i--)
    inputsAfter[i] = inputsAfter[i + 1] + (isKey(argv[i + 1]) ? 0 : 1);
  for (int i = 1; i < argc; i++) {
    const auto it = nameIndex.find(argv[i]);
    if (it != nameIndex.end() && inputsAfter[i] < arguments[it->second].minInputs)
      kq::fatal(2) << "not enough inputs supplied to '" << argv[i] << "'";
  }

  Argument cur;
  int p = -1;
  for (int i = 1; i < argc; i++) {
    const auto it = nameIndex.find(argv[i]);
    if (it == nameIndex.end()) {
      handleInput(cur, p, argc, argv, i);
      continue;
    }
    if (cur.valid)
      checkInputs(cur);
    // Copying resets the count, so a repeated option starts again: a single value is overwritten,
    // while a vector keeps the earlier inputs and grows.
    cur = arguments[it->second];
    // No word will follow to reach storeInput, so the presence of the option itself sets its
    // value.
    if (cur.fixedCount && cur.nargs == 0) {
      Value &entry = values[it->second];
      *entry.value.get<bool>() = true;
      entry.given = true;
    }
  }
  if (cur.valid)
    checkInputs(cur);

  const bool version = exists("version"), allInfo = exists("all-info");
  if (version)
    std::cout << baseName << " kortiq " << getVersion() << std::endl;
  if (allInfo)
    std::cout << getAllInfo(argc, const_cast<char **>(argv), baseName) << std::endl;
  // Exits only when nothing else was given: "prog --version" has argc 2 and one answer, so 1
  // remains. With a further word the program goes on after printing.
  const int answered = (version ? 1 : 0) + (allInfo ? 1 : 0);
  if (answered > 0 && argc - answered == 1)
    std::exit(0);

  // The length is tested first because "help" is registered only by addHelpText. Exiting here,
  // before the check for required inputs, lets "--help" work alone.
  if (helpLength != 0 && exists("help")) {
    printHelpXml(reinterpret_cast<const unsigned char *>(helpText), helpLength);
    std::exit(0);
  }

  for (const Argument &arg : arguments)
    if (arg.required && !exists(arg.displayName()))
      kq::fatal(2) << "missing required input '" << arg.displayName() << "'";
}
