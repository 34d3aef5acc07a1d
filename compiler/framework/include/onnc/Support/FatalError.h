//===- FatalError.h - The compiler's one fatal error ----------------------===//
//
// The compiler library never ends its host process. Where the compiler would
// stop (a Fatal or Unreachable diagnostic, the error or warning after the
// limit, an impossible configuration that is logged at E), it throws
// onnc::FatalError carrying the message and the exit status the process would
// have ended with. The entry points (the C functions and the Python module's
// functions) catch it with onnc::runGuarded(), print the message when nobody
// printed it yet and return their failure status.
//
//     #include <onnc/Support/FatalError.h>
//     QELV_LOG_E("Invalid reuse strategy!");
//     throw onnc::FatalError("Invalid reuse strategy!", 1, onnc::FatalError::Printed);
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_FATALERROR_H
#define ONNC_SUPPORT_FATALERROR_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnc {

class FatalError : public std::runtime_error {
public:
  /// Whether the message has already reached the user (a diagnostic or log
  /// line printed it before the throw).
  enum Reporting { NotPrinted = 0, Printed = 1 };

  explicit FatalError(const std::string& pMessage, int pStatus = 1,
                      Reporting pReporting = NotPrinted)
      : std::runtime_error(pMessage), m_Status(pStatus), m_Reporting(pReporting) {}

  /// The exit status the process would have ended with (1 in this system).
  int status() const { return m_Status; }

  /// The message without any severity prefix.
  std::string message() const { return what(); }

  bool printed() const { return Printed == m_Reporting; }

private:
  int m_Status;
  Reporting m_Reporting;
};

/// Throws onnc::FatalError; for call sites where the compiler would abort.
[[noreturn]] void fatalError(const std::string& pMessage, int pStatus = 1);

/// Runs pBody and returns its result. A FatalError thrown by it is caught:
/// its message is printed on standard error as "E QELV: <message>" when it
/// has not been printed yet, and its status is returned. Any other exception
/// (std::exception) is printed the same way and gives pFailureStatus.
int runGuarded(const std::function<int()>& pBody, int pFailureStatus = 1);

/// The errors reported since the last clearReportedErrors(), for a caller
/// that wants to tell why a compilation failed: error log records, error,
/// fatal and unreachable diagnostics and the failures runGuarded() caught, in
/// the order reported, a message equal to the one before it kept once, the
/// first 32 kept and a last line that counts the others ("and 8 more errors
/// after these"). The module's entry points clear it when they start. A
/// message is kept as valid UTF-8 text: a byte that is no part of a UTF-8
/// sequence (a name read from a damaged file) becomes U+FFFD, so that every
/// caller can decode what it reads back.
void recordReportedError(const std::string& pMessage);
std::vector<std::string> reportedErrors();
void clearReportedErrors();

/// While the caller keeps the reported errors (it logs reportedErrors()
/// itself), an error is recorded but not printed: error log records, error
/// and fatal diagnostics and what runGuarded() catches. Returns whether
/// they were kept before.
bool keepReportedErrors(bool pKeep);
bool reportedErrorsKept();

/// How many errors were reported since the process started, every one
/// counted (also those the list above leaves out): a step compares the count
/// before and after it to tell whether it reported an error.
unsigned long reportedErrorCount();

/// \p pText with every byte that is no part of a valid UTF-8 sequence
/// replaced by U+FFFD.
std::string validUtf8(const std::string& pText);

} // namespace onnc

#endif
