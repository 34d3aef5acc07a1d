//===- StringUtils.cpp ----------------------------------------------------===//
#include <qelv/Support/StringUtils.h>

#include <qelv/Logging.h>

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelv {

// Supplies stateless helpers for environment variables, string matching, splitting, formatting and
// simple file reading. Most return a new value, while appendFormat, appendFormatV and
// listDirectory add to an object of the caller. The formatting calls all end in appendFormatV, and
// several null or missing inputs give false, a default or an empty result instead of an error.
int getEnvInt(const char* pVariable, const char* /*pProperty*/, int pDefault) {
  const char* text = std::getenv(pVariable);
  if (!text || !*text)
    return pDefault;
  // Text without leading digits parses as 0, not as the default. The value is cut to 32 bits
  // before the sign test, so "-5" and "4294967295" both give pDefault.
  const int value = static_cast<int>(static_cast<uint32_t>(std::strtol(text, nullptr, 10)));
  return value < 0 ? pDefault : value;
}

std::string getEnvString(const char* pVariable, const char* /*pProperty*/,
                         const std::string& pDefault) {
  const char* text = std::getenv(pVariable);
  // A variable that is set but empty yields an empty string here, whereas getEnvInt treats it as
  // unset.
  return text ? std::string(text) : pDefault;
}

std::string toLower(std::string pText) {
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF, which bytes above 127 would become where char is signed.
  for (char& c : pText)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return pText;
}

std::vector<std::string> splitByString(const std::string& pText, const std::string& pDelimiter) {
  std::vector<std::string> pieces;
  if (pText.empty())
    return pieces;
  if (pDelimiter.empty()) {
    pieces.push_back(pText);
    return pieces;
  }
  size_t start = 0;
  // The loop ends once start reaches the end of the text, so a trailing delimiter adds no empty
  // piece: "a,,b," gives "a", "" and "b". splitByAnyOf differs in this.
  while (start < pText.size()) {
    size_t end = pText.find(pDelimiter, start);
    if (end == std::string::npos) {
      pieces.push_back(pText.substr(start));
      break;
    }
    pieces.push_back(pText.substr(start, end - start));
    start = end + pDelimiter.size();
  }
  return pieces;
}

std::string toUpper(std::string pText) {
  for (char& c : pText)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return pText;
}

bool startsWith(const char* pText, const char* pPrefix) {
  // A null argument gives false, while an empty prefix matches any non-null text.
  return pText && pPrefix && std::strncmp(pText, pPrefix, std::strlen(pPrefix)) == 0;
}
bool startsWith(const std::string& pText, const char* pPrefix) {
  return pPrefix && std::strncmp(pText.c_str(), pPrefix, std::strlen(pPrefix)) == 0;
}
bool startsWith(const std::string& pText, const std::string& pPrefix) {
  return std::strncmp(pText.c_str(), pPrefix.c_str(), pPrefix.size()) == 0;
}
bool startsWithNoCase(const std::string& pText, const char* pPrefix) {
  return pPrefix && strncasecmp(pText.c_str(), pPrefix, std::strlen(pPrefix)) == 0;
}
bool startsWithNoCase(const std::string& pText, const std::string& pPrefix) {
  return strncasecmp(pText.c_str(), pPrefix.c_str(), pPrefix.size()) == 0;
}
bool endsWith(const std::string& pText, const std::string& pSuffix) {
  // The size test must come first, or the unsigned subtraction would wrap for a suffix longer than
  // the text.
  return pText.size() >= pSuffix.size() &&
         pText.compare(pText.size() - pSuffix.size(), pSuffix.size(), pSuffix) == 0;
}
bool endsWith(const std::string& pText, const char* pSuffix) {
  return pSuffix && endsWith(pText, std::string(pSuffix));
}
bool endsWithNoCase(const std::string& pText, const std::string& pSuffix) {
  return pText.size() >= pSuffix.size() &&
         strncasecmp(pText.c_str() + pText.size() - pSuffix.size(), pSuffix.c_str(),
                     pSuffix.size()) == 0;
}
bool endsWithNoCase(const std::string& pText, const char* pSuffix) {
  return pSuffix && endsWithNoCase(pText, std::string(pSuffix));
}
bool stringStartsWith(const std::string& pText, const std::string& pPattern) {
  return pText.find(pPattern) == 0;
}
bool stringEndsWith(const std::string& pText, const std::string& pPattern) {
  // Without this test a text one character shorter than the pattern would pass: 2 - 3 wraps to
  // npos, the very value rfind returns for no match.
  if (pPattern.size() > pText.size())
    return false;
  return pText.rfind(pPattern) == pText.size() - pPattern.size();
}

void appendFormatV(std::string& pText, const char* pFormat, va_list pArgs) {
  char buffer[1024];
  va_list copy;
  // Each vsnprintf pass consumes its argument list, so both work on a copy and pArgs stays usable
  // for the second one.
  va_copy(copy, pArgs);
  const int n = std::vsnprintf(buffer, sizeof(buffer), pFormat, copy);
  va_end(copy);
  if (n < 0)
    return;
  // n leaves out the terminating NUL, so 1023 characters still fit the stack buffer, while 1024
  // need a second pass into 1025 heap bytes.
  if (static_cast<size_t>(n) < sizeof(buffer)) {
    pText.append(buffer, static_cast<size_t>(n));
    return;
  }
  std::vector<char> heap(static_cast<size_t>(n) + 1);
  va_copy(copy, pArgs);
  const int m = std::vsnprintf(heap.data(), heap.size(), pFormat, copy);
  va_end(copy);
  // The heap buffer holds n characters at most, so the count is capped should the second pass
  // report more.
  if (m >= 0)
    pText.append(heap.data(), static_cast<size_t>(std::min(m, n)));
}

void appendFormat(std::string& pText, const char* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  appendFormatV(pText, pFormat, args);
  va_end(args);
}

std::string formatString(const char* pFormat, ...) {
  std::string text;
  va_list args;
  va_start(args, pFormat);
  appendFormatV(text, pFormat, args);
  va_end(args);
  return text;
}

std::vector<std::string> splitByStringSkipEmpty(const std::string& pText,
                                                const std::string& pDelimiter) {
  std::vector<std::string> pieces;
  for (std::string& piece : splitByString(pText, pDelimiter))
    if (!piece.empty() && piece != pDelimiter)
      pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<std::string> splitByAnyOf(const std::string& pText, const std::string& pDelimiters) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = pText.find_first_of(pDelimiters, start);
    // The last piece is added even when empty, so "a,b;" split at ",;" gives "a", "b" and "", and
    // an empty text gives one empty piece.
    if (end == std::string::npos) {
      pieces.push_back(pText.substr(start));
      return pieces;
    }
    pieces.push_back(pText.substr(start, end - start));
    start = end + 1;
  }
}

std::string replaceAll(const std::string& pText, const std::string& pPattern,
                       const std::string& pReplacement) {
  std::string out = pText;
  // An empty pattern is found at every position, so the loop below would never end.
  if (pPattern.empty())
    return out;
  size_t at = out.find(pPattern);
  while (at != std::string::npos) {
    out.replace(at, pPattern.size(), pReplacement);
    // The search resumes behind the inserted text, which keeps a replacement that contains the
    // pattern from being replaced again: "a" to "aa" turns "aba" into "aabaa".
    at = out.find(pPattern, at + pReplacement.size());
  }
  return out;
}

std::string readFileFirstLine(const std::string& pPath) {
  std::FILE* file = std::fopen(pPath.c_str(), "r");
  if (!file)
    return std::string();
  char line[255];
  std::string out;
  // At most 254 bytes are read, and a newline within them is kept. An empty file gives the same
  // empty string as one that cannot be opened.
  if (std::fgets(line, sizeof(line), file))
    out = line;
  std::fclose(file);
  return out;
}

void listDirectory(const std::string& pPath, std::vector<std::string>& pNames) {
  DIR* dir = opendir(pPath.c_str());
  if (!dir) {
    QELV_LOG_E("Folder doesn't Exist!");
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    // Names are appended to what pNames already holds, in the order readdir delivers them,
    // subdirectories included.
    pNames.emplace_back(entry->d_name);
  }
  closedir(dir);
}

} // namespace qelv
