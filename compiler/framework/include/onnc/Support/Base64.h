//===- Base64.h - RFC 4648 Base64 (standard alphabet, '=' padding) --------===//
#ifndef ONNC_SUPPORT_BASE64_H
#define ONNC_SUPPORT_BASE64_H

#include <cstddef>
#include <string>

namespace onnc {

/// Writes the text and a NUL into pOut (4 * ceil(n / 3) + 1 bytes) and
/// returns the number of characters without the NUL.
size_t base64Encode(char* pOut, const unsigned char* pIn, size_t pLength);

/// Writes the bytes into pOut (3 * n / 4 bytes) and returns their number,
/// 0 for an empty text, -1 for a text that is not valid Base64.
long base64Decode(char* pOut, const unsigned char* pText, size_t pLength);

std::string base64Encode(const std::string& pData);
/// False for a text that is not valid Base64.
bool base64Decode(const std::string& pText, std::string& pData);

} // namespace onnc

#endif
