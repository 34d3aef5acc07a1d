//===- StringUtils.cpp ----------------------------------------------------===//
#include <qelv/Support/StringUtils.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qelv {

// Reads settings from environment variables and provides the text helpers that the option parsing
// uses. Both readers ignore their property argument and fall back to the caller's default.
int getEnvInt(const char* pVariable, const char* /*pProperty*/, int pDefault) {
  const char* text = std::getenv(pVariable);
  if (!text || !*text)
    return pDefault;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // Text after the digits is ignored, so "12abc" gives 12; negative or oversized values give the
  // default.
  if (end == text || errno != 0 || value < 0 || value > INT_MAX)
    return pDefault;
  return static_cast<int>(value);
}

std::string getEnvString(const char* pVariable, const char* /*pProperty*/,
                         const std::string& pDefault) {
  const char* text = std::getenv(pVariable);
  // A variable that is set but empty gives an empty string, not the default.
  return text ? std::string(text) : pDefault;
}

std::string toLower(std::string pText) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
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
  // "1,,2" yields an empty middle piece, but "1,2," yields just two, since the loop ends once
  // start reaches the end of the text.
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

} // namespace qelv
