//===- IRLog.cpp - Log lines of the IR layer ------------------------------===//
#include "IRLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qelv {
namespace irlog {

static int globalLevel() {
  const char* env = std::getenv("QELV_LOG_LEVEL");
  if (!env || !*env)
    return 1;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  // Text after the number voids the setting: "3x" stops at the x and "abc" at its first letter,
  // and both give level 1.
  return (end && *end == '\0') ? static_cast<int>(v) : 1;
}

void print(int pLevel, const char* pFormat, ...) {
  if (globalLevel() < pLevel)
    return;
  static const char kLetters[] = "EWIDT";
  char buf[1024];
  va_list ap;
  va_start(ap, pFormat);
  std::vsnprintf(buf, sizeof(buf), pFormat, ap);
  va_end(ap);
  std::FILE* out = pLevel == 0 ? stderr : stdout;
  // A level outside 0 to 4 takes index 0, so level 7 is printed with E and the lookup stays inside
  // kLetters.
  std::fprintf(out, "%c QELV: %s\n", kLetters[pLevel < 0 || pLevel > 4 ? 0 : pLevel], buf);
  std::fflush(out);
}

} // namespace irlog
} // namespace qelv
