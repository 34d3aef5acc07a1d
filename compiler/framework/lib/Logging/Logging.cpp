//===- Logging.cpp --------------------------------------------------------===//
#include <qelv/Logging.h>
#include <qelv/Quoting.h>

#include <onnc/Support/FatalError.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace qelv;

namespace {

// QELV_LOG_LEVEL read as strtol in radix 10, or as one of the level names
// the Python package writes into it (ERROR, WARN, INFO, DEBUG, any case);
// other text or an unset variable give the default.
int readEnvInt(const char* pName, int pDefault) {
  const char* text = std::getenv(pName);
  if (nullptr == text || '\0' == *text)
    return pDefault;
  static const char* const s_Names[] = {"ERROR", "WARN", "INFO", "DEBUG"};
  for (int level = 0; level < 4; ++level)
    if (0 == strcasecmp(text, s_Names[level]))
      return level;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || 0 != errno)
    return pDefault;
  if (value > INT32_MAX || value < INT32_MIN)
    return pDefault;
  return static_cast<int>(value);
}

int initialLevel() {
  int level = readEnvInt("QELV_LOG_LEVEL", -1);
  return level < 0 ? 0 : level;
}

const char g_Letters[] = {'E', 'W', 'I', 'D', 'T'};

struct KeptWarnings {
  std::mutex lock;
  bool keeping = false;
  std::vector<std::string> lines;
  size_t dropped = 0; // lines past the first kMaxKeptWarnings
  int mirror = -1;    // descriptor that each kept line is also written to
};

/// Writes pLine and a line feed to pFd whole (a write cut short by a signal
/// goes on); an error ends the writing silently: the lines stay kept.
void writeLine(int pFd, const std::string& pLine) {
  const std::string text = pLine + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(pFd, text.data() + done, text.size() - done);
    if (n < 0 && EINTR == errno)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

KeptWarnings& keptWarnings() {
  static KeptWarnings s_Kept;
  return s_Kept;
}

constexpr size_t kMaxKeptWarnings = 64;

/// Keeps the lines of a warning body; false when no caller keeps them.
bool keepWarning(const std::string& pText) {
  KeptWarnings& k = keptWarnings();
  std::lock_guard<std::mutex> hold(k.lock);
  if (!k.keeping)
    return false;
  size_t start = 0;
  while (start <= pText.size()) {
    size_t end = pText.find('\n', start);
    if (std::string::npos == end)
      end = pText.size();
    if (end > start) {
      std::string line = qelv::shownLine(pText.substr(start, end - start));
      if (!k.lines.empty() && k.lines.back() == line)
        ; // equal to the line before: kept once
      else if (k.lines.size() < kMaxKeptWarnings) {
        if (k.mirror >= 0)
          writeLine(k.mirror, line);
        k.lines.push_back(std::move(line));
      } else
        ++k.dropped;
    }
    start = end + 1;
  }
  return true;
}

} // anonymous namespace

std::vector<std::string> Logging::keepWarnings(bool pKeep) {
  KeptWarnings& k = keptWarnings();
  std::lock_guard<std::mutex> hold(k.lock);
  std::vector<std::string> kept;
  kept.swap(k.lines);
  // The caller learns that there were more, and how many.
  if (k.dropped)
    kept.push_back("... and " + std::to_string(k.dropped) + " more warning line(s) of this build, not kept");
  k.dropped = 0;
  k.keeping = pKeep;
  return kept;
}

void Logging::mirrorKeptWarnings(int pFd) {
  KeptWarnings& k = keptWarnings();
  std::lock_guard<std::mutex> hold(k.lock);
  k.mirror = pFd;
}

int Logging::s_GlobalLogLevel = initialLevel();

int Logging::readLevelFromEnvironment(int pDefault) {
  return readEnvInt("QELV_LOG_LEVEL", pDefault);
}

int Logging::setLevelForEntry(int pVerbose) {
  int level = readEnvInt("QELV_LOG_LEVEL", -1);
  if (level < 0)
    level = pVerbose;
  s_GlobalLogLevel = level;
  return level;
}

Logging::Logging(const char* pFile, const char* pFunction, int pLine, int pLevel)
    : header(std::ios_base::in | std::ios_base::out),
      body(std::ios_base::in | std::ios_base::out), m_Level(pLevel) {
  if (m_Level <= s_GlobalLogLevel)
    writeHeader(header, pFile, pFunction, pLine, 40);
}

Logging::Logging(int pLevel) : Logging(nullptr, nullptr, 0, pLevel) {}

Logging& Logging::shown() {
  if (!m_Shown && m_Level > s_GlobalLogLevel)
    writeHeader(header, nullptr, nullptr, 0, 40);
  m_Shown = true;
  return *this;
}

Logging& Logging::printf(const char* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, pFormat, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    body.setstate(std::ios_base::badbit);
    return *this;
  }
  std::vector<char> buffer(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(buffer.data(), buffer.size(), pFormat, copy);
  va_end(copy);
  body << buffer.data(); // up to the first NUL
  return *this;
}

void Logging::writeHeader(std::ostream& pOS, const char* pFile, const char* pFunction, int pLine,
                          int pMaxFileLength) {
  std::time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  long millis = static_cast<long>(tv.tv_usec / 1000);

  pOS << "[";
  pOS.fill('0');
  pOS << std::setw(2) << local.tm_hour << ":" << std::setw(2) << local.tm_min << ":"
      << std::setw(2) << local.tm_sec << "." << std::setw(3) << millis;
  pOS.fill(' ');
  if (nullptr != pFile && nullptr != pFunction) {
    std::string file(pFile);
    if (pMaxFileLength >= 0 && file.size() > static_cast<size_t>(pMaxFileLength))
      pOS << " ..." << file.substr(file.size() - pMaxFileLength) << ":" << pLine << " "
          << pFunction;
    else
      pOS << " " << file << " " << pFunction << ":" << pLine;
  }
  pOS << "] ";
}

Logging::~Logging() {
  if (Error == m_Level) {
    onnc::recordReportedError(body.str());
    if (onnc::reportedErrorsKept())
      return; // the caller logs it
  }
  if (m_Level > s_GlobalLogLevel && !m_Shown)
    return;
  if (m_Level < 0 || m_Level > 4) {
    std::fprintf(stderr, "E QELV: Unsupported log level: %d\n", m_Level);
    return;
  }
  if (Warning == m_Level && keepWarning(body.str()))
    return;
  FILE* out = (0 == m_Level) ? stderr : stdout;
  const std::string head = header.str();
  const std::string text = body.str();
  // One line per non-empty piece between newlines.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (std::string::npos == end)
      end = text.size();
    if (end > start) {
      const std::string line = qelv::shownLine(text.substr(start, end - start));
      std::fprintf(out, "%c QELV: %s%s\n", g_Letters[m_Level], head.c_str(), line.c_str());
    }
    start = end + 1;
  }
  if (0 != m_Level)
    std::fflush(out);
}
