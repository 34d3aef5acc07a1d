//===- Diagnostic.cpp - Reporter, formatting and the stream log -----------===//
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>

#include <cctype>
#include <cstdlib>
#include <exception>

using namespace onnc;
using namespace onnc::diagnostic;

//===----------------------------------------------------------------------===//
// Formatting
//===----------------------------------------------------------------------===//
namespace {

void appendArgument(const ReportState& pState, unsigned pIdx, std::string& pOut) {
  if (pIdx >= pState.numArgs)
    return;
  const uint64_t value = pState.values[pIdx];
  switch (pState.kinds[pIdx]) {
  case StdString:
    pOut += pState.strings[pIdx];
    break;
  case CString: {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(value));
    pOut += text ? text : "(null)";
    break;
  }
  case SInt:
    pOut += std::to_string(static_cast<int32_t>(value));
    break;
  case UInt:
    pOut += std::to_string(static_cast<uint32_t>(value));
    break;
  case SLong:
    pOut += std::to_string(static_cast<int64_t>(value));
    break;
  case ULong:
    pOut += std::to_string(value);
    break;
  case Bool:
    pOut += (0 != value) ? "true" : "false";
    break;
  default:
    break;
  }
}

} // anonymous namespace

void diagnostic::formatMessage(const char* pBegin, const char* pEnd, const ReportState& pState,
                               std::string& pOut) {
  const char* p = pBegin;
  while (p < pEnd) {
    if ('%' != *p) {
      const char* run = p;
      while (p < pEnd && '%' != *p)
        ++p;
      pOut.append(run, p - run);
      continue;
    }
    ++p; // skip '%'
    if (p >= pEnd)
      break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (std::ispunct(c) && '-' != c) {
      pOut.push_back(*p);
      ++p;
      continue;
    }
    if (std::isdigit(c)) {
      appendArgument(pState, c - '0', pOut);
      ++p;
      continue;
    }
    // A modifier: lower-case letters and '-', then an optional brace group.
    while (p < pEnd && (std::islower(static_cast<unsigned char>(*p)) || '-' == *p))
      ++p;
    if (p < pEnd && '{' == *p) {
      int depth = 0;
      while (p < pEnd) {
        if ('%' == *p) {
          p += 2;
          continue;
        }
        if ('{' == *p)
          ++depth;
        else if ('}' == *p && 0 == --depth) {
          ++p;
          break;
        }
        ++p;
      }
    }
    if (p < pEnd && std::isdigit(static_cast<unsigned char>(*p))) {
      appendArgument(pState, *p - '0', pOut);
      ++p;
    }
  }
}

void Diagnostic::format(std::string& pOut) const {
  StringRef fmt = m_State->format;
  if (nullptr == fmt.data())
    return;
  formatMessage(fmt.begin(), fmt.end(), *m_State, pOut);
}

//===----------------------------------------------------------------------===//
// Logger
//===----------------------------------------------------------------------===//
bool Logger::handle(const Diagnostic& pDiag) {
  const unsigned severity = static_cast<unsigned>(pDiag.severity());
  if (Warning == severity)
    ++m_NumWarnings;
  else if (severity <= Error)
    ++m_NumErrors;

  std::string message;
  pDiag.format(message);
  if (severity <= Error)
    recordReportedError(message);

  switch (severity) {
  case Unreachable:
    printUnreachable(message);
    throw FatalError(message, 1, FatalError::Printed);
  case Fatal:
    // A caller that keeps the reported errors logs it.
    if (!reportedErrorsKept())
      printFatal(message);
    throw FatalError(message, 1, FatalError::Printed);
  case Error:
    if (m_NumErrors <= m_ErrorLimit) {
      if (!reportedErrorsKept())
        printError(message);
      return true;
    }
    printTooManyErrors();
    throw FatalError("too many error messages (>" + std::to_string(m_ErrorLimit) + ")...", 1,
                     FatalError::Printed);
  case Warning:
    if (m_NumWarnings <= m_WarningLimit) {
      printWarning(message);
      return true;
    }
    printTooManyWarnings();
    throw FatalError("too many warning messages (>" + std::to_string(m_WarningLimit) + ")...", 1,
                     FatalError::Printed);
  case Debug:
    printDebug(message);
    return true;
  case Note:
    printNote(message);
    return true;
  case Ignore:
    printIgnore(message);
    return true;
  default:
    return false;
  }
}

//===----------------------------------------------------------------------===//
// StreamLog
//===----------------------------------------------------------------------===//
namespace {
const char* g_BugReportAddress = nullptr;
} // anonymous namespace

const char* StreamLog::bugReportAddress() {
  if (nullptr != g_BugReportAddress)
    return g_BugReportAddress;
  const char* env = std::getenv("QELV_BUG_REPORT_ADDRESS");
  if (nullptr != env && '\0' != *env)
    return env;
  return "qelv-support@example.com";
}

void StreamLog::setBugReportAddress(const char* pAddress) { g_BugReportAddress = pAddress; }

StreamLog::StreamLog(BasicOStream& pOS) : Logger(20, 20), m_OS(&pOS) {}

void StreamLog::print(int pColor, const char* pPrefix, StringRef pMessage) {
  m_OS->setColor(pColor, true);
  *m_OS << pPrefix;
  m_OS->resetColor();
  *m_OS << pMessage;
}

void StreamLog::printUnreachable(StringRef pMessage) {
  print(TerminalColor::Magenta, "Unreachable: ", pMessage);
  *m_OS << "\n\n";
  m_OS->setColor(TerminalColor::Yellow, false);
  *m_OS << "You meet a bug of ONNC. Please report to:\n";
  *m_OS << "  " << bugReportAddress() << "\n";
  m_OS->resetColor();
  m_OS->flush();
}

void StreamLog::printFatal(StringRef pMessage) {
  print(TerminalColor::Magenta, "Fatal: ", pMessage);
  *m_OS << "\n" << std::flush;
}

void StreamLog::printError(StringRef pMessage) {
  print(TerminalColor::Red, "Error: ", pMessage);
  *m_OS << "\n" << std::flush;
}

void StreamLog::printWarning(StringRef pMessage) {
  print(TerminalColor::Yellow, "Warning: ", pMessage);
  *m_OS << "\n" << std::flush;
}

void StreamLog::printDebug(StringRef pMessage) {
  print(TerminalColor::Cyan, "Debug: ", pMessage);
  *m_OS << "\n" << std::flush;
}

void StreamLog::printNote(StringRef pMessage) {
  print(TerminalColor::Green, "Note: ", pMessage);
  *m_OS << "\n" << std::flush;
}

void StreamLog::printIgnore(StringRef pMessage) {
  print(TerminalColor::Blue, "Ignore: ", pMessage);
  *m_OS << "\n" << std::flush;
}

void StreamLog::printTooManyErrors() {
  *m_OS << "\n\n";
  m_OS->setColor(TerminalColor::Yellow, false);
  *m_OS << "too many error messages (>" << errorLimit() << ")...\n";
  m_OS->resetColor();
  m_OS->flush();
}

void StreamLog::printTooManyWarnings() {
  *m_OS << "\n\n";
  m_OS->setColor(TerminalColor::Yellow, false);
  *m_OS << "too many warning messages (>" << warningLimit() << ")...\n";
  m_OS->resetColor();
  m_OS->flush();
}

//===----------------------------------------------------------------------===//
// Report
//===----------------------------------------------------------------------===//
Report::Report(Reporter& pReporter)
    : m_Reporter(&pReporter), m_NumArgs(0), m_UncaughtAtStart(std::uncaught_exceptions()) {}

Report::Report(Report&& pOther) noexcept
    : m_Reporter(pOther.m_Reporter), m_NumArgs(pOther.m_NumArgs),
      m_UncaughtAtStart(pOther.m_UncaughtAtStart) {
  pOther.m_Reporter = nullptr;
}

Report::~Report() noexcept(false) {
  if (nullptr == m_Reporter)
    return;
  if (std::uncaught_exceptions() > 0) {
    // Emitted while the stack unwinds (a report in a destructor): print, but
    // a second exception would end the process.
    try {
      emit();
    } catch (...) {
    }
    return;
  }
  emit();
}

Report& Report::operator<<(const std::string& pText) {
  if (nullptr == m_Reporter || m_NumArgs >= MaxArguments)
    return *this;
  ReportState& state = m_Reporter->m_State;
  // Up to the first NUL byte.
  state.strings[m_NumArgs].assign(pText.c_str());
  state.kinds[m_NumArgs] = StdString;
  ++m_NumArgs;
  return *this;
}

Report& Report::operator<<(StringRef pText) { return *this << pText.str(); }

Report& Report::operator<<(const char* pText) {
  return *this << std::string(pText ? pText : "(null)");
}

Report& Report::addValue(uint64_t pValue, ArgumentKind pKind) {
  if (nullptr == m_Reporter || m_NumArgs >= MaxArguments)
    return *this;
  ReportState& state = m_Reporter->m_State;
  state.values[m_NumArgs] = pValue;
  state.kinds[m_NumArgs] = pKind;
  ++m_NumArgs;
  return *this;
}

void Report::emit() {
  Reporter* reporter = m_Reporter;
  m_Reporter = nullptr;
  ReportState& state = reporter->m_State;
  state.numArgs = static_cast<uint8_t>(m_NumArgs);
  if (reporter->m_Escalate && (Error == state.severity || Warning == state.severity))
    state.severity = Fatal;
  Diagnostic diag(state);
  if (nullptr != reporter->m_Logger)
    reporter->m_Logger->handle(diag);
}

//===----------------------------------------------------------------------===//
// Reporter
//===----------------------------------------------------------------------===//
Reporter::Reporter() : m_Logger(new StreamLog(stdoutStream())), m_Escalate(false) {
  m_State.reset();
  m_Logger->start();
}

Reporter::~Reporter() {
  if (nullptr != m_Logger) {
    m_Logger->finish();
    delete m_Logger;
  }
}

Report Reporter::report(unsigned pID, Severity pSeverity) {
  m_State.id = static_cast<uint16_t>(pID);
  m_State.severity = pSeverity;
  m_State.format = getMessageText(pID);
  m_State.numArgs = 0;
  return Report(*this);
}

Report Reporter::report(StringRef pFormat, Severity pSeverity) {
  m_State.id = 0;
  m_State.severity = pSeverity;
  m_State.format = pFormat;
  m_State.numArgs = 0;
  return Report(*this);
}

void Reporter::setLogger(Logger* pLogger) {
  if (nullptr != m_Logger) {
    m_Logger->finish();
    delete m_Logger;
  }
  m_Logger = pLogger;
  if (nullptr != m_Logger)
    m_Logger->start();
}

bool Reporter::hasError() const { return m_Logger && 0 != m_Logger->numErrors(); }

static ManagedStatic<Reporter> g_Reporter;

Reporter* diagnostic::getReporter() { return g_Reporter.get(); }

bool diagnostic::noErrorReported() { return !getReporter()->hasError(); }
