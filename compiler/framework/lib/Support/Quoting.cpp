//===- Quoting.cpp --------------------------------------------------------===//
#include <qelv/Quoting.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

const Range kEscaped[] = {
#include "QuotedRanges.inc"
};

bool escapedCode(uint32_t pCode) {
  const Range* end = std::end(kEscaped);
  const Range* at = std::upper_bound(std::begin(kEscaped), end, pCode,
                                     [](uint32_t pValue, const Range& pRange) { return pValue < pRange.first; });
  return at != std::begin(kEscaped) && pCode <= (at - 1)->last;
}

/// The code point of the UTF-8 character at pAt (pLength its bytes), or
/// false where the bytes there are none (an overlong form, a surrogate, a
/// code point past U+10FFFF, a cut or broken sequence).
bool decode(const unsigned char* pAt, const unsigned char* pEnd, uint32_t& pCode, size_t& pLength) {
  const unsigned c = *pAt;
  const int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (more < 0 || pEnd - pAt - 1 < more)
    return false;
  uint32_t code = more == 0 ? c : c & (0x3Fu >> more);
  for (int i = 1; i <= more; ++i) {
    if ((pAt[i] & 0xC0) != 0x80)
      return false;
    code = (code << 6) | (pAt[i] & 0x3Fu);
  }
  static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return false;
  pCode = code;
  pLength = static_cast<size_t>(more) + 1;
  return true;
}

std::string escape(uint32_t pCode) {
  switch (pCode) {
  case '\t': return "\\t";
  case '\n': return "\\n";
  case '\r': return "\\r";
  default: break;
  }
  char text[16];
  if (pCode < 0x100)
    std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(pCode));
  else if (pCode < 0x10000)
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(pCode));
  else
    std::snprintf(text, sizeof text, "\\U%08x", static_cast<unsigned>(pCode));
  return text;
}

/// pText with every code point of the table and every byte that is no
/// UTF-8 written as its escape; with pDouble, every backslash doubled where
/// one is written.
std::string escaped(const std::string& pText, bool pDouble) {
  const auto* at = reinterpret_cast<const unsigned char*>(pText.data());
  const auto* end = at + pText.size();
  // Pieces as they are written: text of the name, or an escape.
  std::string out;
  bool escapes = false;
  while (at < end) {
    uint32_t code = 0;
    size_t length = 0;
    if (!decode(at, end, code, length)) {
      out += escape(*at); // a byte that is no UTF-8: \xNN
      escapes = true;
      ++at;
      continue;
    }
    if (escapedCode(code)) {
      out += escape(code);
      escapes = true;
    } else if ('\\' == code) {
      out += '\x01'; // a backslash, doubled below where an escape is written
    } else {
      out.append(reinterpret_cast<const char*>(at), length);
    }
    at += length;
  }
  // '\x01' is escaped itself above, so that each one in out is a backslash of the text.
  std::string text;
  text.reserve(out.size());
  for (char ch : out) {
    if ('\x01' == ch)
      text += pDouble && escapes ? "\\\\" : "\\";
    else
      text += ch;
  }
  return text;
}

} // anonymous namespace

std::string qelv::quoted(const std::string& pName) { return "'" + escaped(pName, true) + "'"; }

std::string qelv::shownLine(const std::string& pLine) { return escaped(pLine, false); }
