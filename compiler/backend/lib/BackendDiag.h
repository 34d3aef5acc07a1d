//===- BackendDiag.h - How the backend ends a compilation -----------------===//
#ifndef QELVC_BACKEND_LIB_BACKENDDIAG_H
#define QELVC_BACKEND_LIB_BACKENDDIAG_H

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace qelv {
namespace backend {

/// Logs the printf-formatted message at E and ends the compilation with it
/// (onnc::FatalError, status pStatus), where the NPU code cannot go on.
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

} // namespace backend
} // namespace qelv

#endif
