//===- Diagnostic.h - Numbered diagnostics of the framework ---------------===//
//
// The framework reports its problems through one process-wide reporter. A
// report names a message id of the 78-entry table (or its own format text), a
// severity and up to ten arguments; it is emitted when the report statement
// ends:
//
//     onnc::error(62) << path;                       // "Error: Cannot parse onnx input file `model.onnx`"
//     onnc::fatal(66) << op->name();                 // prints, then throws onnc::FatalError
//     onnc::diagnostic::getReporter()->report("free text", onnc::diagnostic::Warning);
//
// Printing goes to standard output ("Fatal: ", "Error: ", ... then the
// message), in colour on a terminal. Unreachable and Fatal reports, and the
// 21st error or warning, end the compilation: the report throws
// onnc::FatalError (status 1) after printing; the entry points catch it.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_DIAGNOSTIC_DIAGNOSTIC_H
#define ONNC_DIAGNOSTIC_DIAGNOSTIC_H

#include <onnc/ADT/StringRef.h>

#include <cstdint>
#include <string>

namespace onnc {

class BasicOStream;

namespace diagnostic {

enum Severity {
  Unreachable = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Debug = 4,
  Note = 5,
  Ignore = 6,
  None = 7,
};

enum ArgumentKind : uint8_t {
  StdString = 0,
  CString = 1,
  SInt = 2,
  UInt = 3,
  SLong = 4,
  ULong = 5,
  Bool = 6,
};

static const unsigned MaxArguments = 10;

/// The report under construction (one per reporter).
struct ReportState {
  StringRef format;
  std::string strings[MaxArguments];
  uint64_t values[MaxArguments] = {0};
  uint8_t kinds[MaxArguments] = {0};
  uint8_t numArgs = 0;
  uint16_t id = 0;
  Severity severity = None;

  /// Empty format, no arguments, id 0, severity None (argument slots keep
  /// their contents until the next report overwrites them).
  void reset() {
    format = StringRef();
    numArgs = 0;
    id = 0;
    severity = None;
  }
};

/// The view of a report state handed to the logger; resets the state when
/// it goes away.
class Diagnostic {
public:
  explicit Diagnostic(ReportState& pState) : m_State(&pState), m_Severity(pState.severity) {}
  ~Diagnostic() { m_State->reset(); }

  Diagnostic(const Diagnostic&) = delete;
  Diagnostic& operator=(const Diagnostic&) = delete;

  Severity severity() const { return m_Severity; }
  unsigned id() const { return m_State->id; }
  unsigned numArgs() const { return m_State->numArgs; }
  ArgumentKind argKind(unsigned pIdx) const { return ArgumentKind(m_State->kinds[pIdx]); }
  const std::string& argString(unsigned pIdx) const { return m_State->strings[pIdx]; }
  uint64_t argValue(unsigned pIdx) const { return m_State->values[pIdx]; }

  /// Appends the format text with its placeholders replaced.
  void format(std::string& pOut) const;

private:
  ReportState* m_State;
  Severity m_Severity;
};

/// Appends the expansion of [pBegin, pEnd) with the arguments of pState.
void formatMessage(const char* pBegin, const char* pEnd, const ReportState& pState,
                   std::string& pOut);

/// The text of a message id (0 to 77). An id outside the table gives "%0".
StringRef getMessageText(unsigned pID);

/// The severity the table declares for an id (the reporter never reads it).
Severity getDeclaredSeverity(unsigned pID);

/// Number of entries of the message table.
unsigned numMessages();

/// Abstract logger: counts errors and warnings and prints by severity.
class Logger {
public:
  Logger(unsigned pWarningLimit, unsigned pErrorLimit)
      : m_WarningLimit(pWarningLimit), m_NumWarnings(0), m_ErrorLimit(pErrorLimit),
        m_NumErrors(0) {}
  virtual ~Logger() {}

  virtual void start() = 0;
  virtual void finish() = 0;

  /// Counts, formats and prints the message. Unreachable, Fatal and the
  /// error (warning) past the limit throw onnc::FatalError (status 1) after
  /// printing. Returns false for a severity outside 0-6 (nothing printed).
  bool handle(const Diagnostic& pDiag);

  unsigned warningLimit() const { return m_WarningLimit; }
  unsigned errorLimit() const { return m_ErrorLimit; }
  unsigned numWarnings() const { return m_NumWarnings; }
  unsigned numErrors() const { return m_NumErrors; }

  virtual void printUnreachable(StringRef pMessage) = 0;
  virtual void printFatal(StringRef pMessage) = 0;
  virtual void printError(StringRef pMessage) = 0;
  virtual void printWarning(StringRef pMessage) = 0;
  virtual void printDebug(StringRef pMessage) = 0;
  virtual void printNote(StringRef pMessage) = 0;
  virtual void printIgnore(StringRef pMessage) = 0;
  virtual void printTooManyErrors() = 0;
  virtual void printTooManyWarnings() = 0;

private:
  unsigned m_WarningLimit;
  unsigned m_NumWarnings;
  unsigned m_ErrorLimit;
  unsigned m_NumErrors;
};

/// The default logger: prints on a stream (by default stdoutStream) with
/// limits of 20 errors and 20 warnings.
class StreamLog : public Logger {
public:
  explicit StreamLog(BasicOStream& pOS);
  void start() override {}
  void finish() override {}

  void printUnreachable(StringRef pMessage) override;
  void printFatal(StringRef pMessage) override;
  void printError(StringRef pMessage) override;
  void printWarning(StringRef pMessage) override;
  void printDebug(StringRef pMessage) override;
  void printNote(StringRef pMessage) override;
  void printIgnore(StringRef pMessage) override;
  void printTooManyErrors() override;
  void printTooManyWarnings() override;

  BasicOStream& stream() { return *m_OS; }

  /// Where the closing note of an Unreachable report asks to send problem
  /// reports (a setting; QELV_BUG_REPORT_ADDRESS overrides the default).
  static const char* bugReportAddress();
  static void setBugReportAddress(const char* pAddress);

private:
  void print(int pColor, const char* pPrefix, StringRef pMessage);

  BasicOStream* m_OS;
};

class Reporter;

/// The value of a report statement; emitted (printed) when it is destroyed.
class Report {
public:
  explicit Report(Reporter& pReporter);
  Report(Report&& pOther) noexcept;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  Report& operator=(Report&&) = delete;
  /// Emits the report; may throw onnc::FatalError (see Logger::handle).
  ~Report() noexcept(false);

  /// Text argument (kind StdString), copied up to its first NUL.
  Report& operator<<(const std::string& pText);
  Report& operator<<(StringRef pText);
  Report& operator<<(const char* pText);
  Report& operator<<(int pValue) { return addValue(static_cast<int64_t>(pValue), SInt); }
  Report& operator<<(unsigned pValue) { return addValue(pValue, UInt); }
  Report& operator<<(long pValue) { return addValue(static_cast<int64_t>(pValue), SLong); }
  Report& operator<<(unsigned long pValue) { return addValue(pValue, ULong); }
  Report& operator<<(long long pValue) { return addValue(static_cast<int64_t>(pValue), SLong); }
  Report& operator<<(unsigned long long pValue) { return addValue(pValue, ULong); }
  Report& operator<<(bool pValue) { return addValue(pValue ? 1 : 0, Bool); }

  /// Value argument of the given kind (a C string is passed as its address).
  Report& addValue(uint64_t pValue, ArgumentKind pKind);

  unsigned numArgs() const { return m_NumArgs; }

private:
  void emit();

  Reporter* m_Reporter;
  unsigned m_NumArgs;
  int m_UncaughtAtStart;
};

/// The process-wide diagnostic engine.
class Reporter {
public:
  Reporter();
  ~Reporter();

  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  /// Starts a report of a message id of the table.
  Report report(unsigned pID, Severity pSeverity);
  /// Starts a report with its own format text (id 0).
  Report report(StringRef pFormat, Severity pSeverity);

  /// Replaces (and deletes) the logger; the reporter owns the new one.
  void setLogger(Logger* pLogger);
  Logger* logger() { return m_Logger; }

  bool hasError() const;

  /// When set, errors and warnings are reported as Fatal. Clear by default.
  void setEscalation(bool pEnable) { m_Escalate = pEnable; }
  bool escalation() const { return m_Escalate; }

  ReportState& state() { return m_State; }

private:
  friend class Report;
  Logger* m_Logger;
  ReportState m_State;
  bool m_Escalate;
};

/// The process-wide reporter, created on first use and destroyed by
/// onnc::shutdownManagedStatics().
Reporter* getReporter();

/// No error has been reported since the reporter was created.
bool noErrorReported();

} // namespace diagnostic

// Report statements by severity: onnc::error(60) << name;
inline diagnostic::Report unreachable(unsigned pID) {
  return diagnostic::getReporter()->report(pID, diagnostic::Unreachable);
}
inline diagnostic::Report fatal(unsigned pID) {
  return diagnostic::getReporter()->report(pID, diagnostic::Fatal);
}
inline diagnostic::Report error(unsigned pID) {
  return diagnostic::getReporter()->report(pID, diagnostic::Error);
}
inline diagnostic::Report warning(unsigned pID) {
  return diagnostic::getReporter()->report(pID, diagnostic::Warning);
}
inline diagnostic::Report debug(unsigned pID) {
  return diagnostic::getReporter()->report(pID, diagnostic::Debug);
}
inline diagnostic::Report note(unsigned pID) {
  return diagnostic::getReporter()->report(pID, diagnostic::Note);
}

} // namespace onnc

#endif
