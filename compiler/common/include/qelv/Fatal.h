//===- Fatal.h - Ending a compilation with a logged error -----------------===//
//
// Where the NPU code cannot go on (an impossible configuration, a broken
// invariant of the graph), it logs the message at E and ends the compilation
// with onnc::FatalError, which the entry points turn into a failure status:
//
//     qelv::fatal(1, "Invalid reuse strategy!");
//
// The library never ends its host process.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_FATAL_H
#define QELV_FATAL_H

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>

#include <cstdarg>
#include <cstdio>

namespace qelv {

/// Logs the printf-formatted message at E and throws onnc::FatalError with
/// status pStatus (marked as printed).
[[noreturn]] inline void fatal(int pStatus, const char* pFormat, ...)
    __attribute__((format(printf, 2, 3)));

inline void fatal(int pStatus, const char* pFormat, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, pFormat);
  std::vsnprintf(buffer, sizeof(buffer), pFormat, args);
  va_end(args);
  QELV_LOG_E("%s", buffer);
  throw onnc::FatalError(buffer, pStatus, onnc::FatalError::Printed);
}

} // namespace qelv

#endif
