//===- IRLog.h - Log lines of the IR layer --------------------------------===//
//
// The IR and the tensor buffers log at error, warning and debug level in the
// compiler log's format ("E QELV: ..."). The level follows QELV_LOG_LEVEL's
// integer value as the compiler log does (error 0 ... trace 4; default 1).
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_IR_LIB_IRLOG_H
#define QELVC_IR_LIB_IRLOG_H

namespace qelv {
namespace irlog {
/// Writes one log line at pLevel (0 error, 1 warning, 2 info, 3 debug).
void print(int pLevel, const char* pFormat, ...) __attribute__((format(printf, 2, 3)));
} // namespace irlog
} // namespace qelv

#define QELV_IR_LOG_E(...) ::qelv::irlog::print(0, __VA_ARGS__)
#define QELV_IR_LOG_W(...) ::qelv::irlog::print(1, __VA_ARGS__)
#define QELV_IR_LOG_D(...) ::qelv::irlog::print(3, __VA_ARGS__)

#endif
