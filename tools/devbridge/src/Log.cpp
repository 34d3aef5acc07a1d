#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace devbridge {

int logLevel() {
  static const int level = [] {
    const char* text = std::getenv("TRANSFER_LOG_LEVEL");
    return text && *text ? std::atoi(text) : 0;
  }();
  return level;
}

void logLine(LogLevel pLevel, const char* pFormat, ...) {
  if (logLevel() < pLevel)
    return;
  static std::mutex mutex;
  static const char kLetters[] = {'E', 'W', 'I', 'D'};
  FILE* out = pLevel == kError ? stderr : stdout;
  std::lock_guard<std::mutex> lock(mutex);
  std::fprintf(out, "%c DevBridge: ", kLetters[pLevel]);
  va_list args;
  va_start(args, pFormat);
  std::vfprintf(out, pFormat, args);
  va_end(args);
  std::fputc('\n', out);
  std::fflush(out);
}

} // namespace devbridge
