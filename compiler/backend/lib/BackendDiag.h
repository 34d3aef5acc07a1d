//===- BackendDiag.h - How the backend ends a compilation -----------------===//
#ifndef QELVC_BACKEND_LIB_BACKENDDIAG_H
#define QELVC_BACKEND_LIB_BACKENDDIAG_H

#include <qelv/Fatal.h>

namespace qelv {
namespace backend {

/// Logs the message at E and ends the compilation (qelv::fatal).
using qelv::fatal;

} // namespace backend
} // namespace qelv

#endif
