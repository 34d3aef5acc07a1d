//===- CommandLine.cpp ----------------------------------------------------===//
#include <onnc/Option/CommandLine.h>

#include <onnc/ADT/HashTable.h>
#include <onnc/Diagnostic/Diagnostic.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <vector>

using namespace onnc;
using namespace onnc::cl;

// Matches command line arguments to registered options and turns their text into typed values.
// Options are collected in one list by registerOptDefs(), which must happen before
// ParseCommandLine() sorts them into lookup tables and walks the arguments. Each match goes to
// addOccurrence(), which counts it, checks the policy and passes the text to handleValue(). The
// OptParser specializations convert text and report what they can't read through parserError().
// Options that must occur are checked after the last argument.
OptDefs::OptDefs(unsigned pPolicy)
    : policy(pPolicy), nameKind(kShort), delim(' '), valueKind(kValueDisallowed),
      parser(OptParser<bool>::instance()), parserTypeName(OptParser<bool>::typeName()),
      valueDescription(nullptr), m_Count(0) {}

// Gives the option as a user would type it: the name o of kind kShort becomes -o, and help of kind
// kLong becomes --help. Kinds without a case here, such as kBare and kPositional, get the bare
// name.
std::string OptDefs::displayName() const {
  std::string prefix;
  switch (nameKind) {
  case kShort:
  case kDash: prefix = "-"; break;
  case kLong:
  case kDoubleDash: prefix = "--"; break;
  case kParam: prefix = "--param "; break;
  default: break;
  }
  return name.empty() ? prefix : prefix + name;
}

void OptDefs::error(StringRef pMessage) const {
  if (nullptr != valueDescription)
    fatal(16) << displayName() << pMessage << valueDescription;
  else
    fatal(17) << displayName() << pMessage;
}

bool OptDefs::parserError(StringRef pMessage) const {
  // The qualifier is needed, because a plain error would find the member function above. That one
  // reports a fatal error, this one an ordinary error, and the false result lets a parser return
  // the call directly.
  onnc::error(17) << displayName() << pMessage;
  return false;
}

bool OptDefs::addOccurrence(StringRef pName, StringRef pValue) {
  // Counted before the checks, so the second use of a kOptional or kRequired option sees 2 and is
  // refused. Other policies accept repeats.
  ++m_Count;
  if (m_Count > 1 && kOptional == policy) {
    error("may only occur zero or one times!");
    return false;
  }
  if (m_Count > 1 && kRequired == policy) {
    error("may occur exactly once!");
    return false;
  }
  return handleValue(pName, pValue);
}

// The hint joins delimiter and type, so a required number with delimiter = shows as =<number>.
// List kinds add dots, and the test for them relies on the enumerators from kValueMulti on all
// being lists.
void OptDefs::printHelp(std::ostream& pOS) const {
  std::string hint;
  if (',' == delim || '=' == delim)
    hint.push_back(static_cast<char>(delim));
  if (kValueOptional == valueKind || kValueRequired == valueKind)
    hint += std::string("<") + parserTypeName + ">";
  else if (valueKind >= kValueMulti)
    hint += std::string("<") + parserTypeName + "...>";
  pOS << std::left << std::setw(13) << displayName() << std::setw(13) << hint << std::right
      << description << "\n";
}

// The list is built on the first call, so an option constructed during the static initialization
// of another source file finds it ready.
IList<OptDefs>& cl::getOptDefsList() {
  static IList<OptDefs> s_List;
  return s_List;
}

void cl::registerOptDefs(OptDefs* pOption) { getOptDefsList().push_back(pOption); }

//===----------------------------------------------------------------------===//
// Value parsers
//===----------------------------------------------------------------------===//
#define ONNC_DEFINE_OPT_PARSER_ID(TYPE, NAME)                                                \
  const void* OptParser<TYPE>::instance() {                                                  \
    static const char s_ID = 0;                                                              \
    return &s_ID;                                                                            \
  }                                                                                          \
  const char* OptParser<TYPE>::typeName() { return NAME; }

// Each instance() returns the address of its own static, which identifies the parser by type; the
// content of that byte doesn't matter. Type names can't serve for this, as four types share the
// name number.
ONNC_DEFINE_OPT_PARSER_ID(bool, "boolean")
ONNC_DEFINE_OPT_PARSER_ID(char, "char")
ONNC_DEFINE_OPT_PARSER_ID(int, "number")
ONNC_DEFINE_OPT_PARSER_ID(unsigned, "number")
ONNC_DEFINE_OPT_PARSER_ID(long, "number")
ONNC_DEFINE_OPT_PARSER_ID(unsigned long, "number")
ONNC_DEFINE_OPT_PARSER_ID(double, "floating")
ONNC_DEFINE_OPT_PARSER_ID(float, "floating")
ONNC_DEFINE_OPT_PARSER_ID(std::string, "string")
ONNC_DEFINE_OPT_PARSER_ID(Path, "path")
#undef ONNC_DEFINE_OPT_PARSER_ID

bool OptParser<bool>::parse(const OptDefs& pOpt, StringRef, StringRef pText, bool& pOut) {
  // Empty text counts as true, so an option with an optional value can be switched on by its name
  // alone. The spellings are matched exactly: tRue or yes is an error.
  if (pText.empty() || pText == "true" || pText == "TRUE" || pText == "True" || pText == "1") {
    pOut = true;
    return true;
  }
  if (pText == "false" || pText == "FALSE" || pText == "False" || pText == "0") {
    pOut = false;
    return true;
  }
  return pOpt.parserError("invalid value for boolean argument! Try true or false");
}

bool OptParser<char>::parse(const OptDefs&, StringRef, StringRef pText, char& pOut) {
  pOut = pText.empty() ? '\0' : pText[0];
  return true;
}

bool OptParser<int>::parse(const OptDefs& pOpt, StringRef, StringRef pText, int& pOut) {
  int64_t v = 0;
  // Here getAsInteger() returns true on success. Reading into 64 bits first lets the range test
  // refuse 2147483648 instead of wrapping it.
  if (!pText.getAsInteger(0, v) || v > INT32_MAX || v < INT32_MIN)
    return pOpt.parserError("invalid value for integer argument!");
  pOut = static_cast<int>(v);
  return true;
}

bool OptParser<unsigned>::parse(const OptDefs& pOpt, StringRef, StringRef pText, unsigned& pOut) {
  uint64_t v = 0;
  if (!pText.getAsInteger(0, v))
    return pOpt.parserError("invalid value for unsigned integer argument!");
  pOut = static_cast<unsigned>(v); // higher bits dropped
  return true;
}

bool OptParser<long>::parse(const OptDefs& pOpt, StringRef, StringRef pText, long& pOut) {
  int64_t v = 0;
  if (!pText.getAsInteger(0, v))
    return pOpt.parserError("invalid value for integer argument!");
  pOut = v;
  return true;
}

bool OptParser<unsigned long>::parse(const OptDefs& pOpt, StringRef, StringRef pText,
                                     unsigned long& pOut) {
  uint64_t v = 0;
  if (!pText.getAsInteger(0, v))
    return pOpt.parserError("invalid value for unsigned integer argument!");
  pOut = v;
  return true;
}

bool OptParser<double>::parse(const OptDefs& pOpt, StringRef, StringRef pText, double& pOut) {
  std::string text = pText.str();
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use, so the end must be the terminating NUL: 1.5x
  // is refused. Empty text also ends at a NUL and needs its own test.
  if (text.empty() || *end != '\0')
    return pOpt.parserError("invalid value for double floating point argument!");
  pOut = v;
  return true;
}

bool OptParser<float>::parse(const OptDefs& pOpt, StringRef, StringRef pText, float& pOut) {
  std::string text = pText.str();
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0')
    return pOpt.parserError("invalid value for floating point argument!");
  pOut = static_cast<float>(v);
  return true;
}

bool OptParser<std::string>::parse(const OptDefs&, StringRef, StringRef pText, std::string& pOut) {
  pOut = pText.str();
  return true;
}

bool OptParser<Path>::parse(const OptDefs&, StringRef, StringRef pText, Path& pOut) {
  pOut = Path(pText.str());
  return true;
}

//===----------------------------------------------------------------------===//
// Parsing
//===----------------------------------------------------------------------===//
namespace {

typedef HashTable<StringRef, OptDefs*> OptTable;

// Counts the fewest single character insertions, deletions and replacements that turn pA into pB;
// hepl and help are 2 apart. One row is enough: before step i, row[j] is the distance from the
// first i - 1 characters of pA to the first j of pB.
unsigned editDistance(StringRef pA, StringRef pB) {
  std::vector<unsigned> row(pB.size() + 1);
  for (size_t j = 0; j <= pB.size(); ++j)
    row[j] = static_cast<unsigned>(j);
  for (size_t i = 1; i <= pA.size(); ++i) {
    // Keeps the upper left neighbour, which the row update is about to overwrite.
    unsigned diag = row[0];
    row[0] = static_cast<unsigned>(i);
    for (size_t j = 1; j <= pB.size(); ++j) {
      unsigned up = row[j];
      unsigned cost = (pA[i - 1] == pB[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[pB.size()];
}

// Tries the whole argument, then the part before the equals sign, then any option name the
// argument starts with. For an option depth, the argument depth=3 is found in the second step. The
// last step takes the first hit in table order.
OptDefs* findBare(OptTable& pTable, StringRef pArg) {
  auto it = pTable.find(pArg);
  if (it != pTable.end())
    return it->value();
  StringRef name = pArg.split('=').first;
  it = pTable.find(name);
  if (it != pTable.end())
    return it->value();
  for (auto& e : pTable)
    if (pArg.startsWith(e.key()))
      return e.value();
  return nullptr;
}

} // anonymous namespace

bool cl::ParseCommandLine(int pArgc, const char* const* pArgv) {
  std::vector<OptDefs*> positionals, required;
  OptTable bare, table;
  OptDefs* dash = nullptr;

  for (OptDefs& opt : getOptDefsList()) {
    // Collected before the branches below leave the iteration, so positional and dash options can
    // be required too.
    if (kRequired == opt.policy || kOneOrMore == opt.policy)
      required.push_back(&opt);
    if (kPositional == opt.nameKind) {
      positionals.push_back(&opt);
      continue;
    }
    if (kDash == opt.nameKind) {
      dash = &opt;
      continue;
    }
    // Bare names have a table of their own, so x and -x can be different options. Short and long
    // names share the other one, and the same name in both forms counts as registered twice.
    OptTable& t = (kBare == opt.nameKind) ? bare : table;
    bool existed = false;
    auto* entry = t.insert(opt.name, existed);
    if (existed)
      opt.error("The option has been registered!");
    entry->value() = &opt;
  }

  size_t nextPositional = 0;
  bool onlyPlain = false;
  for (int i = 1; i < pArgc; ++i) {
    StringRef arg(pArgv[i]);
    // After a lone -- this branch also takes arguments that begin with a dash.
    if (onlyPlain || !arg.startsWith("-")) {
      if (OptDefs* opt = findBare(bare, arg)) {
        StringRef value = arg.split('=').second;
        opt->addOccurrence(arg, value);
        continue;
      }
      if (positionals.empty()) {
        fatal(34) << arg;
        return false;
      }
      if (nextPositional >= positionals.size()) {
        fatal(35) << arg;
        return false;
      }
      OptDefs* opt = positionals[nextPositional];
      opt->addOccurrence(opt->name, arg);
      // A positional that takes a list keeps its turn and receives the later plain arguments too;
      // a single valued one passes the turn on.
      if (opt->valueKind < kValueMulti)
        ++nextPositional;
      continue;
    }
    // Handled before the general case, which needs a character other than a dash to find the name.
    if (arg == "-") {
      if (nullptr == dash) {
        fatal(36);
        return false;
      }
      dash->addOccurrence("-", "");
      continue;
    }
    if (arg == "--") {
      onlyPlain = true;
      continue;
    }

    // Leading dashes are all removed, so -level=3 and --level=3 both give the name level and the
    // value 3.
    StringRef body = arg.dropFront(arg.findFirstNotOf('-'));
    auto split = body.split('=');
    StringRef name = split.first, inlineValue = split.second;
    // Tells an empty value from none: -o= has one, -o does not.
    bool hasInline = (StringRef::npos != body.find('='));
    OptDefs* opt = nullptr;
    auto it = table.find(name);
    if (it != table.end()) {
      opt = it->value();
    } else {
      // The longest prefix of the name that is an option without delimiter.
      for (size_t len = name.size(); len > 0 && nullptr == opt; --len) {
        // With an option O whose delimiter is 0, the argument -O2 fails as O2, then matches O and
        // leaves 2 as the value. A registered option O2 would have been found by the exact search
        // before.
        auto p = table.find(name.substr(0, len));
        if (p != table.end() && 0 == p->value()->delim) {
          opt = p->value();
          inlineValue = name.substr(len);
          hasInline = true;
        }
      }
    }
    if (nullptr == opt) {
      if (table.empty()) {
        fatal(38) << arg;
        return false;
      }
      // Picks the nearest name for the report. The table is not empty here, so best gets set; on a
      // tie the first one met stays.
      OptDefs* best = nullptr;
      unsigned bestDistance = ~0u;
      for (auto& e : table) {
        unsigned d = editDistance(name, e.key());
        if (d < bestDistance) {
          bestDistance = d;
          best = e.value();
        }
      }
      std::string shown = best->displayName();
      std::string prefix = shown.substr(0, shown.size() - best->name.size());
      fatal(37) << arg << prefix << best->name;
      return false;
    }

    switch (opt->valueKind) {
    case kValueDisallowed:
      if (hasInline) {
        opt->error("Argument disallows any value!");
        return false;
      }
      opt->addOccurrence(name, "true");
      break;
    case kValueRequired:
      if (!hasInline) {
        // The next argument serves as the value only if it doesn't start with a dash: -n 5 works,
        // while a negative number has to be written -n=-5. Advancing i keeps the value from being
        // read again as an argument.
        if (i + 1 < pArgc && '-' != pArgv[i + 1][0]) {
          inlineValue = pArgv[++i];
        } else {
          opt->error("argument requires a value!");
          return false;
        }
      }
      opt->addOccurrence(name, inlineValue);
      break;
    case kValueMulti:
    case kValueOneOrMore:
    case kValueUntilDash:
    case kValueAll:
      // With a comma as delimiter, --in=a,b is split into two occurrences, a and b.
      if (hasInline && ' ' != opt->delim) {
        std::vector<StringRef> pieces;
        inlineValue.split(pieces, static_cast<char>(opt->delim));
        for (StringRef piece : pieces)
          if (!opt->addOccurrence(name, piece))
            break;
      } else {
        if (hasInline)
          opt->addOccurrence(name, inlineValue);
        // Takes the following arguments up to the next one with a leading dash. kValueAll doesn't
        // stop there and consumes the rest of the line, even a lone --.
        while (i + 1 < pArgc && (kValueAll == opt->valueKind || '-' != pArgv[i + 1][0]))
          opt->addOccurrence(name, pArgv[++i]);
      }
      break;
    default:
      // An optional value is taken only from the same argument. In -v false the word false stays
      // behind and is treated as a plain argument.
      opt->addOccurrence(name, inlineValue);
      break;
    }
  }

  for (OptDefs* opt : required) {
    if (opt->hasOccurred())
      continue;
    opt->error(kRequired == opt->policy ? "option is required"
                                        : "option must be defined more than once");
    return false;
  }
  return true;
}
