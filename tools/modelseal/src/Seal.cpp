//===- Seal.cpp - Sealing and opening compiled model files ----------------===//
#include "Seal.h"

#include "Files.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qelv {
namespace seal {
namespace {

// AES-GCM takes at most 2^39 - 256 bits under one nonce.
constexpr uint64_t kMaxModelSize = (uint64_t(1) << 36) - 32;
// The cipher library takes lengths as int: the model goes through in pieces.
constexpr size_t kPiece = size_t(1) << 30;

// Shifting by value rather than copying memory fixes the byte order whatever the host's is:
// 0x01020304 is stored as 04 03 02 01. The caller provides four writable bytes at `p`, which needs
// no alignment.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// Starts at the highest byte and shifts it up as lower ones join, so the bytes 10 01 00 00 (hex)
// give 0x110, or 272. It undoes putLe32.
uint32_t getLe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

uint64_t getLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Takes the earliest queued library error as the detail in brackets; with an empty queue the text
// ends after `pWhat`.
std::string cipherError(const char* pWhat) {
  std::string text = std::string("the cipher library failed to ") + pWhat;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += " (";
    text += buf;
    text += ")";
  }
  // Errors still queued would otherwise turn up as the reason of a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  return text;
}

// Lets a unique_ptr own the context, so that the early returns of sealModel and openAes256Gcm
// release it too.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Runs `pLength` bytes through an initialised context, piece by piece.
bool update(EVP_CIPHER_CTX* pCtx, bool pEncrypt, const uint8_t* pIn, uint8_t* pOut, size_t pLength) {
  size_t done = 0;
  while (done < pLength) {
    // The bound keeps the cast to int in range: 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB.
    // The context carries the cipher state from one piece to the next.
    const size_t n = std::min(kPiece, pLength - done);
    int out = 0;
    const int ok = pEncrypt ? EVP_EncryptUpdate(pCtx, pOut + done, &out, pIn + done, int(n))
                            : EVP_DecryptUpdate(pCtx, pOut + done, &out, pIn + done, int(n));
    // GCM works as a stream cipher, giving one output byte for each input byte, so a different
    // count is a failure as well.
    if (ok != 1 || size_t(out) != n)
      return false;
    done += n;
  }
  return true;
}

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The bytes are overwritten before clear(), which only sets the length to zero and would leave the
// key text in the buffer.
void wipeString(std::string& pText) {
  if (!pText.empty())
    OPENSSL_cleanse(&pText[0], pText.size());
  pText.clear();
}

} // namespace

// OPENSSL_cleanse is used because a plain memset of a key about to go out of use may be optimised
// away.
void wipe(Key& pKey) { OPENSSL_cleanse(pKey.data(), pKey.size()); }

bool parseHexKey(const std::string& pText, Key& pKey) {
  size_t begin = 0, end = pText.size();
  while (begin < end && isBlank(static_cast<unsigned char>(pText[begin])))
    ++begin;
  while (end > begin && isBlank(static_cast<unsigned char>(pText[end - 1])))
    --end;
  // Counts what is left after trimming, so blanks inside the digits are not skipped. Text of
  // blanks alone leaves 0 characters and is refused here.
  if (end - begin != 2 * kKeySize)
    return false;
  // Digits are gathered in a local key, so `pKey` keeps its old value when a bad digit turns up
  // halfway; the local copy is wiped on both ways out.
  Key key{};
  for (size_t i = 0; i < kKeySize; ++i) {
    const int hi = hexValue(static_cast<unsigned char>(pText[begin + 2 * i]));
    const int lo = hexValue(static_cast<unsigned char>(pText[begin + 2 * i + 1]));
    if (hi < 0 || lo < 0) {
      wipe(key);
      return false;
    }
    // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167.
    key[i] = uint8_t(hi * 16 + lo);
  }
  pKey = key;
  wipe(key);
  return true;
}

bool readKey(const KeySource& pSource, Key& pKey, std::string& pError) {
  // A variable set to an empty string counts as not set, so it neither conflicts with the other
  // one nor supplies a key.
  const bool hasFile = pSource.keyFile && *pSource.keyFile;
  const bool hasText = pSource.keyText && *pSource.keyText;
  if (hasFile && hasText) {
    pError = std::string("both ") + kKeyFileVariable + " and " + kKeyVariable +
             " are set; set only one of them";
    return false;
  }
  if (!hasFile && !hasText) {
    pError = std::string("no sealing key: set ") + kKeyFileVariable +
             " to the path of a key file (32 bytes, or 64 hexadecimal digits) or " + kKeyVariable +
             " to 64 hexadecimal digits";
    return false;
  }
  if (hasText) {
    if (!parseHexKey(pSource.keyText, pKey)) {
      pError = std::string(kKeyVariable) + " must hold exactly 64 hexadecimal digits (a 256-bit key)";
      return false;
    }
    return true;
  }
  // As the model: a key path that is no regular file (a FIFO would keep the
  // open waiting) is refused before it is opened.
  const int fd = openRegularFile(pSource.keyFile, std::string("the key file ") + pSource.keyFile, pError);
  if (fd < 0)
    return false;
  // On success the stream owns the descriptor and fclose closes it; only when fdopen fails must it
  // be closed here, after errno has gone into the message.
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    pError = std::string("the key file ") + pSource.keyFile + " cannot be opened: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // A key file is small; more than this is not a key file.
  std::string text;
  char buf[256];
  size_t n = 0;
  bool tooLong = false;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
    text.append(buf, n);
    // Tested after the append, so the text can reach 4352 bytes (17 reads of 256) before the loop
    // stops.
    if (text.size() > 4096) {
      tooLong = true;
      break;
    }
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
  // before the stream is closed.
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  OPENSSL_cleanse(buf, sizeof(buf));
  if (readError) {
    wipeString(text);
    pError = std::string("the key file ") + pSource.keyFile + " cannot be read";
    return false;
  }
  bool ok = false;
  // Size alone picks the raw form, and it is tried first: 32 hexadecimal digits are taken as 32
  // key bytes. A raw key followed by a line end is 33 bytes, goes to parseHexKey and is refused.
  if (!tooLong && text.size() == kKeySize) {
    std::memcpy(pKey.data(), text.data(), kKeySize);
    ok = true;
  } else if (!tooLong) {
    ok = parseHexKey(text, pKey);
  }
  wipeString(text);
  if (!ok)
    pError = std::string("the key file ") + pSource.keyFile +
             " must hold a 256-bit key: 32 bytes, or 64 hexadecimal digits";
  return ok;
}

int parseLevel(const char* pText) {
  // The level is the text's value as a decimal number: an optional sign and
  // digits, nothing else (no blanks, no fraction), so "01" and "+1" are 1.
  // Any value outside 1 to 3, however large, gives 0.
  if (!pText)
    return 0;
  const char* p = pText;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  if (*p == '\0')
    return 0;
  int value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9')
      return 0;
    value = value * 10 + (*p - '0');
    // Stopping as soon as the value passes 3 also keeps `value` from overflowing on a long run of
    // digits: "12" goes 1, then 12, and gives 0.
    if (value > 3)
      return 0;
  }
  return negative ? 0 : value;
}

// `pLevel` is recorded unchecked; the caller passes 1 to 3, since readHeader refuses anything
// else. `pSealed` changes only on success.
int sealModel(const Bytes& pPlain, const Key& pKey, uint32_t pLevel, Bytes& pSealed,
              std::string& pError) {
  if (pPlain.size() > kMaxModelSize) {
    pError = "the model is too large to seal (at most 64 GiB)";
    return kCipherFailed;
  }
  // Header, body and tag share one buffer. The zero fill also sets header bytes 44-47, which are
  // not written below and which readHeader requires to be zero.
  Bytes out(kHeaderSize + pPlain.size() + kTagSize, 0);
  uint8_t* h = out.data();
  std::memcpy(h, kMagic, sizeof(kMagic));
  putLe64(h + 8, kFormatVersion);
  putLe32(h + 16, pLevel);
  putLe32(h + 20, kCipherAes256Gcm);
  putLe64(h + 24, pPlain.size());
  // Each sealing needs a fresh nonce, because GCM loses its protection when one repeats under the
  // same key.
  if (RAND_bytes(h + 32, int(kNonceSize)) != 1) {
    pError = cipherError("give a random nonce");
    return kCipherFailed;
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The update with a null output feeds the finished header in as authenticated
  // data, so no header field may change after this.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, pKey.data(), h + 32) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, h, int(kHeaderSize)) != 1) {
    pError = cipherError("set up AES-256-GCM");
    return kCipherFailed;
  }
  // The tag exists only after the final call. That call adds no bytes in GCM, so it may point at
  // the place the tag then fills.
  if (!update(ctx.get(), true, pPlain.data(), out.data() + kHeaderSize, pPlain.size()) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kHeaderSize + pPlain.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                          out.data() + kHeaderSize + pPlain.size()) != 1) {
    pError = cipherError("encrypt the model");
    return kCipherFailed;
  }
  pSealed.swap(out);
  return kOk;
}

int readHeader(const Bytes& pSealed, Header& pHeader, std::string& pError) {
  // This minimum of 64 bytes keeps the fixed-offset reads below inside the buffer and the
  // subtraction in the length check from wrapping.
  if (pSealed.size() < kHeaderSize + kTagSize) {
    pError = "the file is shorter than a sealed model's header and tag";
    return kNotSealed;
  }
  const uint8_t* h = pSealed.data();
  if (std::memcmp(h, kMagic, sizeof(kMagic)) != 0) {
    pError = "the file does not begin with \"CYPTQELV\": it is not a sealed model";
    return kNotSealed;
  }
  Header header;
  header.version = getLe64(h + 8);
  header.level = getLe32(h + 16);
  header.cipher = getLe32(h + 20);
  header.length = getLe64(h + 24);
  std::memcpy(header.nonce.data(), h + 32, kNonceSize);
  if (header.version != kFormatVersion) {
    pError = "the sealed format version " + std::to_string(header.version) + " is not supported (only 1)";
    return kNotSealed;
  }
  if (header.level < 1 || header.level > 3) {
    pError = "the recorded sealing level " + std::to_string(header.level) + " is not 1, 2 or 3";
    return kNotSealed;
  }
  if (header.cipher != kCipherAes256Gcm) {
    pError = "the recorded cipher " + std::to_string(header.cipher) + " is not known (only 1, AES-256-GCM)";
    return kNotSealed;
  }
  if (getLe32(h + 44) != 0) {
    pError = "the reserved header bytes 44-47 are not zero";
    return kNotSealed;
  }
  // A model of 1000 bytes makes a file of 1064, and 1064 - 48 - 16 gives 1000 again. The file's
  // size is reduced rather than the recorded length increased, as a huge recorded length could
  // wrap round.
  if (header.length != pSealed.size() - kHeaderSize - kTagSize) {
    pError = "the file holds " + std::to_string(pSealed.size()) + " bytes, but a sealed model of " +
             std::to_string(header.length) + " bytes takes " +
             (header.length > kMaxModelSize ? std::string("more")
                                            : std::to_string(header.length + kHeaderSize + kTagSize)) +
             ": the file is truncated or changed";
    return kNotSealed;
  }
  pHeader = header;
  return kOk;
}

int openAes256Gcm(const Key& pKey, const uint8_t* pNonce, const uint8_t* pAad, size_t pAadLength,
                  const uint8_t* pBody, size_t pLength, const uint8_t* pTag, Bytes& pPlain,
                  std::string& pError) {
  // Decrypted bytes stay in this local buffer until the tag has been checked; both failure paths
  // overwrite them before returning.
  Bytes plain(pLength);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The expected tag is handed over after the body and before the final call, which does the
  // comparison.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, pKey.data(), pNonce) != 1 ||
      (pAadLength && EVP_DecryptUpdate(ctx.get(), nullptr, &n, pAad, int(pAadLength)) != 1) ||
      !update(ctx.get(), false, pBody, plain.data(), pLength) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), const_cast<uint8_t*>(pTag)) != 1) {
    if (!plain.empty())
      OPENSSL_cleanse(plain.data(), plain.size());
    pError = cipherError("set up AES-256-GCM");
    return kCipherFailed;
  }
  // Scratch space for the final call, which has no bytes left to give in GCM.
  uint8_t last[16];
  if (EVP_DecryptFinal_ex(ctx.get(), last, &n) != 1) {
    if (!plain.empty())
      OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    pError = "the sealed model does not open with this key: the key is wrong or the file was changed";
    return kNotAuthentic;
  }
  pPlain.swap(plain);
  return kOk;
}

// Runs readHeader itself, so callers need not have done so. A level changed from 1 to 2 passes
// that check but fails the tag, as the header is authenticated.
int openModel(const Bytes& pSealed, const Key& pKey, Bytes& pPlain, std::string& pError) {
  Header header;
  const int status = readHeader(pSealed, header, pError);
  if (status != kOk)
    return status;
  // readHeader has matched this length to the buffer's size, so the cast loses nothing and `body +
  // length` is where the tag starts.
  const size_t length = size_t(header.length);
  const uint8_t* body = pSealed.data() + kHeaderSize;
  // The whole header is the additional authenticated data.
  return openAes256Gcm(pKey, header.nonce.data(), pSealed.data(), kHeaderSize, body, length,
                       body + length, pPlain, pError);
}

} // namespace seal
} // namespace qelv
