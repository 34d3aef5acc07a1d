//===- Logging.h - The compiler's log records -----------------------------===//
//
// One qelv::Logging record per log statement; it prints itself when it is
// destroyed, one line per non-empty line of its body:
//
//     QELV_LOG_W("Deconv: Invalid stride of %d. Must be 2, 4 or 8, fallback to CPU.", s);
//     QELV_LOG_STREAM(2) << "reading " << path;      // body is a std::ostream
//
// prints "W QELV: [hh:mm:ss.mmm] Deconv: ..." (level 0 on standard error, the
// others on standard output) when the level is at most
// qelv::Logging::s_GlobalLogLevel, which is read from QELV_LOG_LEVEL when the
// library is loaded (0 when unset, empty, negative or not a number; the
// package's level names ERROR, WARN, INFO and DEBUG give 0 to 3).
//
// Levels: 0 error (E), 1 warning (W), 2 information (I), 3 debug (D), 4 trace (T).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_LOGGING_H
#define QELV_LOGGING_H

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace qelv {

class Logging {
public:
  enum Level { Error = 0, Warning = 1, Info = 2, Debug = 3, Trace = 4 };

  Logging(const char* pFile, const char* pFunction, int pLine, int pLevel);
  explicit Logging(int pLevel);
  ~Logging();

  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  /// Appends printf-formatted text to the body (also when the record will
  /// not print). A formatting error marks the body bad.
  Logging& printf(const char* pFormat, ...) __attribute__((format(printf, 2, 3)));

  std::ostream& stream() { return body; }

  /// Prints (or is kept, as a warning) whatever the threshold: a warning
  /// that a user must read at the default level.
  Logging& shown();
  int level() const { return m_Level; }

  /// Writes "[hh:mm:ss.mmm" then, when file and function are both given,
  /// the source location, then "] ".
  static void writeHeader(std::ostream& pOS, const char* pFile, const char* pFunction, int pLine,
                          int pMaxFileLength);

  /// The threshold; a record prints when its level is at most this value.
  static int s_GlobalLogLevel;

  /// QELV_LOG_LEVEL as a decimal integer or a level name (ERROR 0, WARN 1,
  /// INFO 2, DEBUG 3, any case); pDefault when unset, empty or neither (a
  /// leading number followed by other text counts).
  static int readLevelFromEnvironment(int pDefault);

  /// The entry points' reading: QELV_LOG_LEVEL, or pVerbose when it is unset
  /// or negative; stores and returns the new threshold.
  static int setLevelForEntry(int pVerbose);

  /// While a caller keeps warnings (the package's build: its own log is
  /// where a user reads them), a warning record that would print is kept
  /// instead, its lines without the time prefix, in order, a line equal to
  /// the one before it once, the first 64 kept (a last line then says how
  /// many more there were). Returns the lines kept since the keeping began
  /// and ends it (pKeep false) or begins it anew.
  static std::vector<std::string> keepWarnings(bool pKeep);

  /// Every line that the keeping keeps is also written to the open file
  /// descriptor pFd at once, one line each (the package's child build: a
  /// crash of the child ends it before it could hand the kept lines over);
  /// -1 writes them nowhere. The descriptor stays the caller's.
  static void mirrorKeptWarnings(int pFd);

  std::stringstream header;
  std::stringstream body;

private:
  int m_Level;
  bool m_Shown = false;
};

} // namespace qelv

#define QELV_LOG_STREAM(LEVEL) ::qelv::Logging(LEVEL).body
#define QELV_LOG_E(...) ::qelv::Logging(0).printf(__VA_ARGS__)
#define QELV_LOG_W(...) ::qelv::Logging(1).printf(__VA_ARGS__)
#define QELV_LOG_W_SHOWN(...) ::qelv::Logging(1).shown().printf(__VA_ARGS__)
#define QELV_LOG_I(...) ::qelv::Logging(2).printf(__VA_ARGS__)
#define QELV_LOG_D(...) ::qelv::Logging(3).printf(__VA_ARGS__)
#define QELV_LOG_T(...) ::qelv::Logging(4).printf(__VA_ARGS__)

#endif
