//===- Log.h - The proxy's log lines ---------------------------------------===//
//
// Lines such as "E DevBridge: Transfer Type:12 is not supported!": errors on
// standard error, warnings, information and debug lines on standard output,
// printed when TRANSFER_LOG_LEVEL (default 0) is at least 0, 1, 2 and 3.
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_LOG_H
#define DEVBRIDGE_LOG_H

namespace devbridge {

enum LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

/// The level from TRANSFER_LOG_LEVEL, read once.
int logLevel();
void logLine(LogLevel pLevel, const char* pFormat, ...) __attribute__((format(printf, 2, 3)));

} // namespace devbridge

#define DBR_LOG_E(...) ::devbridge::logLine(::devbridge::kError, __VA_ARGS__)
#define DBR_LOG_W(...) ::devbridge::logLine(::devbridge::kWarn, __VA_ARGS__)
#define DBR_LOG_I(...) ::devbridge::logLine(::devbridge::kInfo, __VA_ARGS__)
#define DBR_LOG_D(...) ::devbridge::logLine(::devbridge::kDebug, __VA_ARGS__)

#endif
