//===- Sha256.h - SHA-256 digest ------------------------------------------===//
#ifndef ONNC_SUPPORT_SHA256_H
#define ONNC_SUPPORT_SHA256_H

#include <cstddef>
#include <string>

namespace onnc {

/// The SHA-256 digest of the pLength bytes at pData as 64 lower-case
/// hexadecimal digits.
std::string sha256Hex(const void* pData, size_t pLength);

} // namespace onnc

#endif
