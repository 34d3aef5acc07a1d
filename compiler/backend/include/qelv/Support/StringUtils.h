//===- StringUtils.h - Environment and text helpers of the compiler -------===//
#ifndef QELV_SUPPORT_STRINGUTILS_H
#define QELV_SUPPORT_STRINGUTILS_H

#include <string>
#include <vector>

namespace qelv {

/// pVariable as a base-10 integer; pDefault when it is unset, empty, not a
/// number or negative. pProperty names the device's system property of the
/// same setting and is not read on the host.
int getEnvInt(const char* pVariable, const char* pProperty, int pDefault);

/// pVariable's value, or pDefault when it is unset.
std::string getEnvString(const char* pVariable, const char* pProperty, const std::string& pDefault);

/// The bytes of pText passed through the C tolower.
std::string toLower(std::string pText);

/// The pieces of pText between occurrences of pDelimiter, the end of the text
/// counting as a last delimiter (so "a##b" gives "a", "", "b" and "a#" gives
/// "a"); an empty text gives no pieces.
std::vector<std::string> splitByString(const std::string& pText, const std::string& pDelimiter);

} // namespace qelv

#endif
