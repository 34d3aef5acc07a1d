//===- Sha256.cpp - SHA-256 digest ----------------------------------------===//
#include <onnc/Support/Sha256.h>
#include <onnc/Support/FatalError.h>

#include <openssl/evp.h>

namespace onnc {

// Computes the SHA-256 digest of a buffer through libcrypto and returns it as 64 lowercase hex
// digits.
std::string sha256Hex(const void* pData, size_t pLength) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // With length zero pData is not used and may be null. The size check guards the loop below,
  // which reads 32 bytes.
  if (EVP_Digest(pLength ? pData : "", pLength, digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
    fatalError("the SHA-256 digest could not be computed (libcrypto)");
  static const char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (unsigned int i = 0; i < 32; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

} // namespace onnc
