//===- SystemError.cpp ----------------------------------------------------===//
#include <onnc/Support/SystemError.h>

#include <cstring>
#include <ostream>

using namespace onnc;

// Turns an error code into text: the class's own codes have fixed strings, and others go to
// strerror as errno values. A later strerror call may overwrite that text, so copy it to keep it.
const char* SystemError::message() const {
  switch (m_Code) {
  case NotStartedYet:
    return "action not started yet";
  case BadAddressString:
    return "cannot parse the address string";
  case Success:
    return "Execution successfully";
  default:
    return ::strerror(m_Code);
  }
}

void SystemError::print(std::ostream& pOS) const { pOS << message(); }

std::ostream& onnc::operator<<(std::ostream& pOS, const SystemError& pErr) {
  pErr.print(pOS);
  return pOS;
}
