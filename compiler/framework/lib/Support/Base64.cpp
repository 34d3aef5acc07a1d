//===- Base64.cpp ---------------------------------------------------------===//
#include <onnc/Support/Base64.h>

#include <cstdint>

using namespace onnc;

namespace {
const char g_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(unsigned char pC) {
  if (pC >= 'A' && pC <= 'Z') return pC - 'A';
  if (pC >= 'a' && pC <= 'z') return pC - 'a' + 26;
  if (pC >= '0' && pC <= '9') return pC - '0' + 52;
  if ('+' == pC) return 62;
  if ('/' == pC) return 63;
  return -1;
}
} // anonymous namespace

size_t onnc::base64Encode(char* pOut, const unsigned char* pIn, size_t pLength) {
  size_t o = 0, i = 0;
  for (; i + 3 <= pLength; i += 3) {
    uint32_t v = (uint32_t(pIn[i]) << 16) | (uint32_t(pIn[i + 1]) << 8) | pIn[i + 2];
    pOut[o++] = g_Alphabet[(v >> 18) & 63];
    pOut[o++] = g_Alphabet[(v >> 12) & 63];
    pOut[o++] = g_Alphabet[(v >> 6) & 63];
    pOut[o++] = g_Alphabet[v & 63];
  }
  if (pLength - i == 1) {
    pOut[o++] = g_Alphabet[pIn[i] >> 2];
    pOut[o++] = g_Alphabet[(pIn[i] & 3) << 4];
    pOut[o++] = '=';
    pOut[o++] = '=';
  } else if (pLength - i == 2) {
    pOut[o++] = g_Alphabet[pIn[i] >> 2];
    pOut[o++] = g_Alphabet[((pIn[i] & 3) << 4) | (pIn[i + 1] >> 4)];
    pOut[o++] = g_Alphabet[(pIn[i + 1] & 15) << 2];
    pOut[o++] = '=';
  }
  pOut[o] = '\0';
  return o;
}

long onnc::base64Decode(char* pOut, const unsigned char* pText, size_t pLength) {
  if (0 == pLength)
    return 0;
  if (pLength < 4 || 0 != pLength % 4)
    return -1;
  size_t n = pLength;
  if ('=' == pText[n - 1]) {
    --n;
    if ('=' == pText[n - 1])
      --n;
  }
  long o = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    int a = decodeChar(pText[i]), b = decodeChar(pText[i + 1]), c = decodeChar(pText[i + 2]),
        d = decodeChar(pText[i + 3]);
    if (a < 0 || b < 0 || c < 0 || d < 0)
      return -1;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    pOut[o++] = static_cast<char>(v >> 16);
    pOut[o++] = static_cast<char>((v >> 8) & 0xFF);
    pOut[o++] = static_cast<char>(v & 0xFF);
  }
  size_t rest = n - i;
  if (3 == rest) {
    int a = decodeChar(pText[i]), b = decodeChar(pText[i + 1]), c = decodeChar(pText[i + 2]);
    if (a < 0 || b < 0 || c < 0)
      return -1;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    pOut[o++] = static_cast<char>(v >> 16);
    pOut[o++] = static_cast<char>((v >> 8) & 0xFF);
  } else if (2 == rest) {
    int a = decodeChar(pText[i]), b = decodeChar(pText[i + 1]);
    if (a < 0 || b < 0)
      return -1;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12);
    pOut[o++] = static_cast<char>(v >> 16);
  } else if (1 == rest) {
    return -1; // a single character cannot carry a byte
  }
  return o;
}

std::string onnc::base64Encode(const std::string& pData) {
  std::string out(4 * ((pData.size() + 2) / 3) + 1, '\0');
  size_t n = base64Encode(&out[0], reinterpret_cast<const unsigned char*>(pData.data()), pData.size());
  out.resize(n);
  return out;
}

bool onnc::base64Decode(const std::string& pText, std::string& pData) {
  std::string out(3 * pText.size() / 4 + 1, '\0');
  long n = base64Decode(&out[0], reinterpret_cast<const unsigned char*>(pText.data()), pText.size());
  if (n < 0)
    return false;
  out.resize(static_cast<size_t>(n));
  pData.swap(out);
  return true;
}
