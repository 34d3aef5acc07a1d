//===- CommandLine.h - Command-line options of the passes -----------------===//
//
// A pass declares a tunable setting as a global option; it registers itself
// on construction and keeps its default until a command line sets it:
//
//     static onnc::cl::opt<unsigned> BatchSize(
//         "batch-size", onnc::cl::kLong, onnc::cl::kOptional, onnc::cl::kValueRequired,
//         onnc::cl::init(0u), onnc::cl::desc("specific input batch size"));
//     unsigned n = BatchSize;
//
// Integer texts take the prefixes 0x (16), 0b (2), 0o or a leading 0 (8).
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_OPTION_COMMANDLINE_H
#define ONNC_OPTION_COMMANDLINE_H

#include <onnc/ADT/IList.h>
#include <onnc/ADT/StringRef.h>
#include <onnc/Support/Path.h>

#include <iosfwd>
#include <string>
#include <utility>

namespace onnc {
namespace cl {

enum OccurrencePolicy : unsigned {
  kOptional = 0,   ///< at most once
  kZeroOrMore = 1, ///< any number
  kRequired = 2,   ///< exactly once
  kOneOrMore = 3,
};

enum NameKind : unsigned {
  kShort = 0,      ///< "-name"
  kLong = 1,       ///< "--name"
  kParam = 2,      ///< "--param name"
  kDash = 3,       ///< the lone "-"
  kDoubleDash = 4, ///< printed as "--"
  kBare = 5,       ///< matched against arguments without a leading '-'
  kPositional = 6,
  kShortAlias = 7,
};

enum ValueKind : unsigned {
  kValueDisallowed = 0,
  kValueOptional = 1,
  kValueRequired = 2,
  kValueMulti = 3,
  kValueOneOrMore = 4,
  kValueUntilDash = 5,
  kValueAll = 6,
};

struct desc {
  explicit desc(const std::string& pText) : text(pText) {}
  std::string text;
};

struct valueDesc {
  explicit valueDesc(const char* pText) : text(pText) {}
  const char* text;
};

struct delimiter {
  explicit delimiter(char pC) : c(pC) {}
  char c;
};

template <typename T>
struct Initializer {
  explicit Initializer(const T& pValue) : value(pValue) {}
  T value;
};

template <typename T>
Initializer<T> init(const T& pValue) {
  return Initializer<T>(pValue);
}

class OptDefs : public IListNode<OptDefs> {
public:
  explicit OptDefs(unsigned pPolicy = kOptional);
  ~OptDefs() override {}

  virtual unsigned getNumOccurrences() const { return m_Count; }
  virtual bool hasOccurred() const { return 0 != m_Count; }
  /// Counts the occurrence (checking the policy) and hands the value on.
  virtual bool addOccurrence(StringRef pName, StringRef pValue);
  virtual bool handleValue(StringRef pName, StringRef pValue) = 0;

  /// Fatal option error (diagnostics 16 / 17); throws onnc::FatalError.
  void error(StringRef pMessage) const;
  /// Non-fatal parse error (diagnostic 17, Error); returns false.
  bool parserError(StringRef pMessage) const;
  /// The prefix of the name kind followed by the name.
  std::string displayName() const;
  /// One help line.
  void printHelp(std::ostream& pOS) const;

  std::string name;
  unsigned policy;
  unsigned nameKind;
  unsigned delim;
  unsigned valueKind;
  std::string description;
  const void* parser;
  const char* parserTypeName;
  const char* valueDescription;

protected:
  unsigned m_Count;
};

void registerOptDefs(OptDefs* pOption);
IList<OptDefs>& getOptDefsList();

/// Parses the registered options from a program's arguments (argv[0] is
/// the program). Option errors are fatal (onnc::FatalError); returns true.
bool ParseCommandLine(int pArgc, const char* const* pArgv);

/// Value parsers: one identity object per value type.
template <typename T>
struct OptParser;

#define ONNC_DECLARE_OPT_PARSER(TYPE)                                                        \
  template <>                                                                                \
  struct OptParser<TYPE> {                                                                   \
    static const void* instance();                                                           \
    static const char* typeName();                                                           \
    static bool parse(const OptDefs& pOpt, StringRef pName, StringRef pText, TYPE& pOut);    \
  };
ONNC_DECLARE_OPT_PARSER(bool)
ONNC_DECLARE_OPT_PARSER(char)
ONNC_DECLARE_OPT_PARSER(int)
ONNC_DECLARE_OPT_PARSER(unsigned)
ONNC_DECLARE_OPT_PARSER(long)
ONNC_DECLARE_OPT_PARSER(unsigned long)
ONNC_DECLARE_OPT_PARSER(double)
ONNC_DECLARE_OPT_PARSER(float)
ONNC_DECLARE_OPT_PARSER(std::string)
ONNC_DECLARE_OPT_PARSER(Path)
#undef ONNC_DECLARE_OPT_PARSER

template <typename T>
class opt : public OptDefs {
public:
  template <typename... Mods>
  explicit opt(const char* pName, Mods&&... pMods) : OptDefs(kOptional), m_Value() {
    name = pName ? pName : "";
    parser = OptParser<T>::instance();
    parserTypeName = OptParser<T>::typeName();
    int dummy[] = {0, (apply(std::forward<Mods>(pMods)), 0)...};
    (void)dummy;
    registerOptDefs(this);
  }

  const T& getValue() const { return m_Value; }
  operator const T&() const { return m_Value; }
  const std::string& text() const { return m_Text; }
  opt& operator=(const T& pValue) {
    m_Value = pValue;
    return *this;
  }

  bool handleValue(StringRef pName, StringRef pValue) override {
    m_Text = pValue.str();
    T value = m_Value;
    if (!OptParser<T>::parse(*this, pName, pValue, value))
      return false;
    m_Value = value;
    return true;
  }

private:
  void apply(OccurrencePolicy pP) { policy = pP; }
  void apply(NameKind pK) { nameKind = pK; }
  void apply(ValueKind pK) { valueKind = pK; }
  void apply(const desc& pD) { description = pD.text; }
  void apply(const valueDesc& pD) { valueDescription = pD.text; }
  void apply(const delimiter& pD) { delim = static_cast<unsigned char>(pD.c); }
  template <typename U>
  void apply(const Initializer<U>& pInit) {
    m_Value = static_cast<T>(pInit.value);
  }

  T m_Value;
  std::string m_Text;
};

} // namespace cl
} // namespace onnc

#endif
