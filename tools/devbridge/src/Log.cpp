#include "Log.h"

#include <qelv/Quoting.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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
  va_list args;
  va_start(args, pFormat);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, pFormat, args);
  va_end(args);
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0)
    std::vsnprintf(text.data(), text.size(), pFormat, copy);
  va_end(copy);
  // The line by the toolkit's quoting rule (qelv::shownLine): a name in it
  // that holds a line break or an escape sequence cannot change the line.
  const std::string line = qelv::shownLine(text.data());
  std::fprintf(out, "%c DevBridge: %s\n", kLetters[pLevel], line.c_str());
  std::fflush(out);
}

} // namespace devbridge
