//===- Seal.h - Sealing and opening compiled model files ------------------===//
//
// A sealed model file is a 48-byte header, the model's bytes encrypted with
// AES-256-GCM, and the 16-byte authentication tag:
//
//   bytes  0-7   "CYPTQELV"
//   bytes  8-15  format version, unsigned 64-bit little-endian (1)
//   bytes 16-19  sealing level (1, 2 or 3), unsigned 32-bit little-endian
//   bytes 20-23  cipher (1: AES-256-GCM), unsigned 32-bit little-endian
//   bytes 24-31  length of the model, unsigned 64-bit little-endian
//   bytes 32-43  the 96-bit nonce, random per sealing
//   bytes 44-47  zero
//   bytes 48-    the encrypted model, then the tag
//
// The whole header is authenticated with the model, so a changed byte
// anywhere in the file (header, body or tag) fails the opening.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_MODELSEAL_SEAL_H
#define QELV_MODELSEAL_SEAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelv {
namespace seal {

constexpr char kMagic[8] = {'C', 'Y', 'P', 'T', 'Q', 'E', 'L', 'V'};
constexpr uint64_t kFormatVersion = 1;
constexpr uint32_t kCipherAes256Gcm = 1;
constexpr size_t kHeaderSize = 48;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

// Exit statuses of the program (seen by a parent as the value plus 256).
enum Status : int {
  kOk = 0,
  kBadArguments = -5,   // a level other than 1-3
  kBadInput = -6,       // the input cannot be opened, positioned or buffered, or is empty
  kNoKey = -7,          // no usable sealing key
  kWriteFailed = -8,    // the output cannot be written
  kCipherFailed = -9,   // the cipher library or the random source failed
  kNotSealed = -10,     // opening: not a sealed model file (header or length wrong)
  kNotAuthentic = -11,  // opening: wrong key, or the file was changed
};

using Key = std::array<uint8_t, kKeySize>;
using Bytes = std::vector<uint8_t>;

// Where the key comes from: the path of a key file, or the key itself as
// hexadecimal text. Exactly one must be given.
struct KeySource {
  const char* keyFile = nullptr;
  const char* keyText = nullptr;
};

// Names of the environment variables that give the key.
constexpr const char* kKeyFileVariable = "QELV_SEAL_KEY_FILE";
constexpr const char* kKeyVariable = "QELV_SEAL_KEY";

// Reads the key from `pSource` into `pKey`. A key file holds either the 32
// key bytes or 64 hexadecimal digits (blanks and line ends around them are
// ignored); the key text holds 64 hexadecimal digits. On failure `pError`
// says why (never showing key material) and the result is false.
bool readKey(const KeySource& pSource, Key& pKey, std::string& pError);

// Parses 64 hexadecimal digits, optionally surrounded by white space.
bool parseHexKey(const std::string& pText, Key& pKey);

// The level as the command line gives it: 1, 2 or 3 in decimal; 0 for any
// other text.
int parseLevel(const char* pText);

// Seals `pPlain` with `pKey` at `pLevel` into `pSealed`. Returns kOk or
// kCipherFailed (with `pError` set).
int sealModel(const Bytes& pPlain, const Key& pKey, uint32_t pLevel, Bytes& pSealed,
              std::string& pError);

// The fields of a sealed file's header.
struct Header {
  uint64_t version = 0;
  uint32_t level = 0;
  uint32_t cipher = 0;
  uint64_t length = 0;
  std::array<uint8_t, kNonceSize> nonce{};
};

// Reads and checks the header of `pSealed` (magic, version, level, cipher,
// reserved bytes, and a total length that matches the recorded model
// length). Returns kOk or kNotSealed with `pError` set.
int readHeader(const Bytes& pSealed, Header& pHeader, std::string& pError);

// Opens `pSealed` with `pKey` into `pPlain`. Nothing is put into `pPlain`
// unless the whole file is authentic. Returns kOk, kNotSealed,
// kNotAuthentic or kCipherFailed, with `pError` set on failure.
int openModel(const Bytes& pSealed, const Key& pKey, Bytes& pPlain, std::string& pError);

// Decrypts `pLength` bytes at `pBody` with AES-256-GCM under `pKey`, the
// 96-bit `pNonce` and the additional authenticated data `pAad`, checking
// the 16-byte `pTag`. Nothing is put into `pPlain` unless the tag holds.
// Returns kOk, kNotAuthentic or kCipherFailed, with `pError` set on failure.
int openAes256Gcm(const Key& pKey, const uint8_t* pNonce, const uint8_t* pAad, size_t pAadLength,
                  const uint8_t* pBody, size_t pLength, const uint8_t* pTag, Bytes& pPlain,
                  std::string& pError);

// Wipes key material.
void wipe(Key& pKey);

} // namespace seal
} // namespace qelv

#endif
