//===- StringUtils.h - Environment and text helpers of the compiler -------===//
#ifndef QELV_SUPPORT_STRINGUTILS_H
#define QELV_SUPPORT_STRINGUTILS_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

/// pVariable as a base-10 integer (strtol: leading blanks skipped, parsing
/// stops at the first non-digit, no digits read as 0, the low 32 bits
/// kept); pDefault when it is unset, empty or negative. pProperty names the
/// device's system property of the same setting and is not read on the host.
int getEnvInt(const char* pVariable, const char* pProperty, int pDefault);

/// pVariable's value, or pDefault when it is unset.
std::string getEnvString(const char* pVariable, const char* pProperty, const std::string& pDefault);

/// The bytes of pText passed through the C tolower.
std::string toLower(std::string pText);

/// The pieces of pText between occurrences of pDelimiter, the end of the text
/// counting as a last delimiter (so "a##b" gives "a", "", "b" and "a#" gives
/// "a"); an empty text gives no pieces.
std::vector<std::string> splitByString(const std::string& pText, const std::string& pDelimiter);

/// The bytes of pText passed through the C toupper.
std::string toUpper(std::string pText);

// Prefix and suffix tests (strncmp semantics: an empty pattern matches; a
// null subject or pattern never does).
bool startsWith(const char* pText, const char* pPrefix);
bool startsWith(const std::string& pText, const char* pPrefix);
bool startsWith(const std::string& pText, const std::string& pPrefix);
bool startsWithNoCase(const std::string& pText, const char* pPrefix);
bool startsWithNoCase(const std::string& pText, const std::string& pPrefix);
bool endsWith(const std::string& pText, const char* pSuffix);
bool endsWith(const std::string& pText, const std::string& pSuffix);
bool endsWithNoCase(const std::string& pText, const char* pSuffix);
bool endsWithNoCase(const std::string& pText, const std::string& pSuffix);
/// Whether the first occurrence of pPattern is at position 0.
bool stringStartsWith(const std::string& pText, const std::string& pPattern);
/// Whether the last occurrence of pPattern ends the text.
bool stringEndsWith(const std::string& pText, const std::string& pPattern);

/// printf into a new string / appended to pText.
std::string formatString(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));
void appendFormat(std::string& pText, const char* pFormat, ...)
    __attribute__((format(printf, 2, 3)));
void appendFormatV(std::string& pText, const char* pFormat, va_list pArgs);

/// splitByString without the empty pieces and the pieces equal to the
/// delimiter.
std::vector<std::string> splitByStringSkipEmpty(const std::string& pText,
                                                const std::string& pDelimiter);
/// The pieces between occurrences of any of pDelimiters' characters (an
/// empty text gives one empty piece).
std::vector<std::string> splitByAnyOf(const std::string& pText, const std::string& pDelimiters);
/// pText with every occurrence of pPattern (searched left to right, not
/// inside an inserted replacement) replaced. An empty pattern changes nothing.
std::string replaceAll(const std::string& pText, const std::string& pPattern,
                       const std::string& pReplacement);

/// The first line of the file (at most 254 characters, its line feed
/// included), or "".
std::string readFileFirstLine(const std::string& pPath);
/// Appends the names of the directory's entries but "." and ".." (in the
/// order the system gives them); "Folder doesn't Exist!" when it cannot be
/// opened.
void listDirectory(const std::string& pPath, std::vector<std::string>& pNames);

} // namespace qelv

#endif
