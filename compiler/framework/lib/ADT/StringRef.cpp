//===- StringRef.cpp ------------------------------------------------------===//
#include <onnc/ADT/StringRef.h>

#include <algorithm>
#include <bitset>
#include <ostream>
#include <string_view>

using namespace onnc;

// Searches, compares, cuts and parses the byte range given by m_Data and m_Length, without relying
// on a closing zero byte. The cutting methods clamp their positions and return views into the same
// bytes, so a view lasts no longer than the text under it; lower() and upper() build new strings
// instead. Searches return an index or npos, and the split methods combine find with slice on that
// basis. The integer readers share one unsigned loop, which the signed and long long forms wrap.
const size_t StringRef::npos;

namespace {

inline unsigned char toLowerByte(unsigned char pC) {
  return (pC >= 'A' && pC <= 'Z') ? pC + 32 : pC;
}

inline unsigned char toUpperByte(unsigned char pC) {
  return (pC >= 'a' && pC <= 'z') ? pC - 32 : pC;
}

// Bytes compare as unsigned, so 0x80 and above sort after ASCII whatever the sign of plain char.
// After an equal common prefix the shorter text comes first: "ab" before "abc". With length 0 the
// loop reads nothing, so the pointer may be null.
int compareBytes(const char* pL, size_t pLLen, const char* pR, size_t pRLen, bool pFold) {
  size_t n = std::min(pLLen, pRLen);
  for (size_t i = 0; i < n; ++i) {
    unsigned char l = static_cast<unsigned char>(pL[i]);
    unsigned char r = static_cast<unsigned char>(pR[i]);
    if (pFold) {
      l = toLowerByte(l);
      r = toLowerByte(r);
    }
    if (l != r)
      return l < r ? -1 : 1;
  }
  if (pLLen == pRLen)
    return 0;
  return pLLen < pRLen ? -1 : 1;
}

std::bitset<256> makeSet(StringRef pChars) {
  std::bitset<256> set;
  // The cast matters where char is signed: a byte such as 0xE9 would otherwise become a huge
  // index, on which bitset::set throws.
  for (char c : pChars)
    set.set(static_cast<unsigned char>(c));
  return set;
}

/// Radix detection of the integer readers: consumes the prefix it recognises.
unsigned detectRadix(StringRef& pStr) {
  // A lone "0" fails the size test and goes on to octal, where it reads as zero. A bare "0x" loses
  // both characters, and getAsInteger then rejects the empty rest.
  if (pStr.size() >= 2 && pStr[0] == '0') {
    if (pStr[1] == 'x') {
      pStr = pStr.substr(2);
      return 16;
    }
    if (pStr[1] == 'b') {
      pStr = pStr.substr(2);
      return 2;
    }
    if (pStr[1] == 'o') {
      pStr = pStr.substr(2);
      return 8;
    }
  }
  // This leading 0 stays in the text as a digit: "017" reads as 15, while "08" fails on its 8.
  if (!pStr.empty() && pStr[0] == '0')
    return 8;
  return 10;
}

} // anonymous namespace

bool StringRef::equalsLower(StringRef pRHS) const {
  return m_Length == pRHS.m_Length &&
         0 == compareBytes(m_Data, m_Length, pRHS.m_Data, pRHS.m_Length, true);
}

int StringRef::compare(StringRef pRHS) const {
  return compareBytes(m_Data, m_Length, pRHS.m_Data, pRHS.m_Length, false);
}

int StringRef::compareLower(StringRef pRHS) const {
  return compareBytes(m_Data, m_Length, pRHS.m_Data, pRHS.m_Length, true);
}

size_t StringRef::find(char pC, size_t pFrom) const {
  for (size_t i = pFrom; i < m_Length; ++i)
    if (m_Data[i] == pC)
      return i;
  return npos;
}

size_t StringRef::find(StringRef pNeedle, size_t pFrom) const {
  const size_t L = m_Length, N = pNeedle.size();
  if (N > L)
    return npos;

  // The skip table below stores distances up to N in single bytes, hence the limit of 255. An
  // empty needle has no last byte for the skip lookup, so it is handled here too.
  if (L < 16 || N == 0 || N > 255) {
    size_t e = L - N + 1;
    if (pFrom >= e)
      return npos;
    if (N == 0)
      return pFrom;
    for (size_t p = pFrom; p < e; ++p)
      if (0 == ::memcmp(m_Data + p, pNeedle.data(), N))
        return p;
    return npos;
  }

  // Bad-character skip search (Horspool).
  if (pFrom >= L)
    return npos;
  uint8_t skip[256];
  std::fill(skip, skip + 256, static_cast<uint8_t>(N));
  // The last needle byte is left out of the table, so no skip is 0 and the search keeps moving.
  // For "abcd" the skips are 3 for a, 2 for b, 1 for c, and 4 for d and any other byte.
  for (size_t k = 0; k + 1 < N; ++k)
    skip[static_cast<unsigned char>(pNeedle[k])] = static_cast<uint8_t>(N - 1 - k);

  uint32_t remain = static_cast<uint32_t>(L - pFrom);
  uint32_t pos = static_cast<uint32_t>(pFrom);
  while (remain >= N) {
    if (0 == ::memcmp(m_Data + pos, pNeedle.data(), N))
      return pos;
    // s is at most N, and the loop condition holds remain at N or more, so the subtraction below
    // cannot wrap.
    uint8_t s = skip[static_cast<unsigned char>(m_Data[pos + N - 1])];
    remain -= s;
    pos += s;
  }
  return npos;
}

// pFrom is an exclusive upper bound: with pFrom 3 the first index tested is 2, and npos is clamped
// to cover the whole text. findLastOf and findLastNotOf treat it the same way.
size_t StringRef::rfind(char pC, size_t pFrom) const {
  size_t i = std::min(pFrom, m_Length);
  while (i != 0) {
    --i;
    if (m_Data[i] == pC)
      return i;
  }
  return npos;
}

size_t StringRef::rfind(StringRef pNeedle) const {
  const size_t N = pNeedle.size();
  if (N > m_Length)
    return npos;
  for (size_t i = m_Length - N + 1; i != 0;) {
    --i;
    if (0 == N || 0 == ::memcmp(m_Data + i, pNeedle.data(), N))
      return i;
  }
  return npos;
}

size_t StringRef::findFirstOf(StringRef pChars, size_t pFrom) const {
  std::bitset<256> set = makeSet(pChars);
  for (size_t i = pFrom; i < m_Length; ++i)
    if (set.test(static_cast<unsigned char>(m_Data[i])))
      return i;
  return npos;
}

size_t StringRef::findFirstNotOf(char pC, size_t pFrom) const {
  for (size_t i = pFrom; i < m_Length; ++i)
    if (m_Data[i] != pC)
      return i;
  return npos;
}

size_t StringRef::findFirstNotOf(StringRef pChars, size_t pFrom) const {
  std::bitset<256> set = makeSet(pChars);
  for (size_t i = pFrom; i < m_Length; ++i)
    if (!set.test(static_cast<unsigned char>(m_Data[i])))
      return i;
  return npos;
}

size_t StringRef::findLastOf(StringRef pChars, size_t pFrom) const {
  std::bitset<256> set = makeSet(pChars);
  for (size_t i = std::min(pFrom, m_Length); i != 0;) {
    --i;
    if (set.test(static_cast<unsigned char>(m_Data[i])))
      return i;
  }
  return npos;
}

size_t StringRef::findLastNotOf(char pC, size_t pFrom) const {
  for (size_t i = std::min(pFrom, m_Length); i != 0;) {
    --i;
    if (m_Data[i] != pC)
      return i;
  }
  return npos;
}

size_t StringRef::findLastNotOf(StringRef pChars, size_t pFrom) const {
  std::bitset<256> set = makeSet(pChars);
  for (size_t i = std::min(pFrom, m_Length); i != 0;) {
    --i;
    if (!set.test(static_cast<unsigned char>(m_Data[i])))
      return i;
  }
  return npos;
}

size_t StringRef::count(char pC) const {
  size_t n = 0;
  for (size_t i = 0; i < m_Length; ++i)
    if (m_Data[i] == pC)
      ++n;
  return n;
}

size_t StringRef::count(StringRef pNeedle) const {
  const size_t N = pNeedle.size();
  if (N > m_Length)
    return 0;
  if (0 == N)
    return m_Length + 1;
  size_t n = 0;
  // p moves by one after a match too, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t p = 0; p + N <= m_Length; ++p)
    if (0 == ::memcmp(m_Data + p, pNeedle.data(), N))
      ++n;
  return n;
}

StringRef StringRef::substr(size_t pStart, size_t pN) const {
  size_t s = std::min(pStart, m_Length);
  // Limiting pN by what remains, instead of adding it to the start, keeps a large pN such as npos
  // from overflowing.
  return StringRef(m_Data + s, std::min(pN, m_Length - s));
}

StringRef StringRef::slice(size_t pStart, size_t pEnd) const {
  size_t s = std::min(pStart, m_Length);
  // An end before the start is raised to the start: slice(4, 2) on "hello" gives an empty view at
  // 4.
  size_t e = std::min(std::max(pEnd, s), m_Length);
  return StringRef(m_Data + s, e - s);
}

StringRef StringRef::dropFront(size_t pN) const {
  size_t s = std::min(pN, m_Length);
  return StringRef(m_Data + s, m_Length - s);
}

StringRef StringRef::dropBack(size_t pN) const {
  if (pN == 0 || pN > m_Length)
    return *this;
  return StringRef(m_Data, m_Length - pN);
}

std::pair<StringRef, StringRef> StringRef::split(char pSeparator) const {
  size_t idx = find(pSeparator);
  if (npos == idx)
    return std::make_pair(*this, StringRef());
  return std::make_pair(slice(0, idx), slice(idx + 1, npos));
}

std::pair<StringRef, StringRef> StringRef::split(StringRef pSeparator) const {
  size_t idx = find(pSeparator);
  if (npos == idx)
    return std::make_pair(*this, StringRef());
  return std::make_pair(slice(0, idx), slice(idx + pSeparator.size(), npos));
}

void StringRef::split(std::vector<StringRef>& pOut, char pSeparator, int pMaxSplit,
                      bool pKeepEmpty) const {
  StringRef rest = *this;
  // i counts the separators used up, including those whose empty piece is dropped: ",a,b" with
  // pMaxSplit 1 and pKeepEmpty false gives the single piece "a,b". A negative pMaxSplit sets no
  // practical limit, as i counts up from 0.
  for (int i = 0; i != pMaxSplit; ++i) {
    size_t idx = rest.find(pSeparator);
    if (npos == idx)
      break;
    if (pKeepEmpty || idx > 0)
      pOut.push_back(rest.slice(0, idx));
    rest = rest.slice(idx + 1, npos);
  }
  if (pKeepEmpty || !rest.empty())
    pOut.push_back(rest);
}

void StringRef::split(std::vector<StringRef>& pOut, StringRef pSeparator, int pMaxSplit,
                      bool pKeepEmpty) const {
  StringRef rest = *this;
  // An empty separator would match again and again without shortening rest, so it is excluded and
  // the text comes out in one piece.
  for (int i = 0; i != pMaxSplit && !pSeparator.empty(); ++i) {
    size_t idx = rest.find(pSeparator);
    if (npos == idx)
      break;
    if (pKeepEmpty || idx > 0)
      pOut.push_back(rest.slice(0, idx));
    rest = rest.slice(idx + pSeparator.size(), npos);
  }
  if (pKeepEmpty || !rest.empty())
    pOut.push_back(rest);
}

std::string StringRef::lower() const {
  std::string result(m_Length, '\0');
  for (size_t i = 0; i < m_Length; ++i)
    result[i] = static_cast<char>(toLowerByte(static_cast<unsigned char>(m_Data[i])));
  return result;
}

std::string StringRef::upper() const {
  std::string result(m_Length, '\0');
  for (size_t i = 0; i < m_Length; ++i)
    result[i] = static_cast<char>(toUpperByte(static_cast<unsigned char>(m_Data[i])));
  return result;
}

bool StringRef::getAsInteger(unsigned pRadix, uint64_t& pResult) const {
  StringRef str = *this;
  if (0 == pRadix)
    pRadix = detectRadix(str);
  if (str.empty())
    return false;

  uint64_t value = 0;
  // pResult follows value digit by digit, so a failed read leaves what came before the bad
  // character: "12x" in radix 10 returns false with pResult 12. Empty input has returned earlier
  // and leaves pResult untouched.
  pResult = 0;
  for (char c : str) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = c - 'A' + 10;
    else
      return false;
    if (digit >= pRadix)
      return false;

    uint64_t previous = value;
    value = value * pRadix + digit;
    pResult = value;
    // If the multiplication wrapped, dividing back gives less than the earlier value. In radix 10,
    // 18446744073709551620 wraps to 4, and 4 / 10 is below 1844674407370955162.
    if (value / pRadix < previous)
      return false; // overflow
  }
  return true;
}

bool StringRef::getAsInteger(unsigned pRadix, int64_t& pResult) const {
  uint64_t magnitude = 0;
  if (empty() || m_Data[0] != '-') {
    if (!getAsInteger(pRadix, magnitude) || magnitude > uint64_t(INT64_MAX))
      return false;
    pResult = static_cast<int64_t>(magnitude);
    return true;
  }
  StringRef rest = substr(1);
  if (rest.empty() || !rest.getAsInteger(pRadix, magnitude))
    return false;
  // Negative values reach one further than positive ones: a magnitude of 9223372036854775808
  // passes, and the unsigned subtraction below turns it into INT64_MIN without signed overflow.
  if (magnitude > uint64_t(INT64_MAX) + 1)
    return false;
  pResult = static_cast<int64_t>(0 - magnitude);
  return true;
}

bool StringRef::getAsInteger(unsigned pRadix, unsigned long long& pResult) const {
  uint64_t v = pResult;
  bool ok = getAsInteger(pRadix, v);
  pResult = v;
  return ok;
}

bool StringRef::getAsInteger(unsigned pRadix, long long& pResult) const {
  int64_t v = pResult;
  bool ok = getAsInteger(pRadix, v);
  pResult = v;
  return ok;
}

std::ostream& onnc::operator<<(std::ostream& pOS, StringRef pStr) {
  if (nullptr == pStr.data())
    return pOS << "(null)";
  // Through string_view so that the stream's width and fill apply.
  return pOS << std::string_view(pStr.data(), pStr.size());
}

const void* onnc::stringRefValueTypeTag() {
  // The address is the result, not the value: a static keeps one address for the whole run, so the
  // pointer can serve as an identity.
  static const char tag = 0;
  return &tag;
}
