//===- StringRef.h - Non-owning view of a run of characters ---------------===//
//
// onnc::StringRef is the compiler's key and name type: a pointer and a length,
// copied by value. It owns nothing; a reference is valid only while the
// characters it points to live unchanged.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_ADT_STRINGREF_H
#define ONNC_ADT_STRINGREF_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace onnc {

class StringRef {
public:
  typedef const char* iterator;
  typedef const char* const_iterator;
  typedef size_t size_type;

  static const size_t npos = ~size_t(0);

  StringRef() : m_Data(nullptr), m_Length(0) {}
  StringRef(const char* pStr) : m_Data(pStr), m_Length(pStr ? ::strlen(pStr) : 0) {}
  StringRef(const char* pData, size_t pLength) : m_Data(pData), m_Length(pLength) {}
  StringRef(const std::string& pStr) : m_Data(pStr.data()), m_Length(pStr.size()) {}

  iterator begin() const { return m_Data; }
  iterator end() const { return m_Data + m_Length; }

  const char* data() const { return m_Data; }
  size_t size() const { return m_Length; }
  size_t length() const { return m_Length; }
  bool empty() const { return 0 == m_Length; }

  char front() const { return m_Data[0]; }
  char back() const { return m_Data[m_Length - 1]; }
  char operator[](size_t pIdx) const { return m_Data[pIdx]; }

  std::string str() const { return m_Data ? std::string(m_Data, m_Length) : std::string(); }
  operator std::string() const { return str(); }

  // Comparison.
  bool equals(StringRef pRHS) const {
    return m_Length == pRHS.m_Length &&
           (0 == m_Length || 0 == ::memcmp(m_Data, pRHS.m_Data, m_Length));
  }
  bool equalsLower(StringRef pRHS) const;
  /// -1, 0 or 1: bytes compared unsigned, then the shorter text first.
  int compare(StringRef pRHS) const;
  int compareLower(StringRef pRHS) const;
  bool startsWith(StringRef pPrefix) const {
    return m_Length >= pPrefix.m_Length &&
           (0 == pPrefix.m_Length || 0 == ::memcmp(m_Data, pPrefix.m_Data, pPrefix.m_Length));
  }
  bool endsWith(StringRef pSuffix) const {
    return m_Length >= pSuffix.m_Length &&
           (0 == pSuffix.m_Length ||
            0 == ::memcmp(end() - pSuffix.m_Length, pSuffix.m_Data, pSuffix.m_Length));
  }

  // Search. Every search answers npos when it finds nothing.
  size_t find(char pC, size_t pFrom = 0) const;
  size_t find(StringRef pNeedle, size_t pFrom = 0) const;
  size_t rfind(char pC, size_t pFrom = npos) const;
  size_t rfind(StringRef pNeedle) const;
  size_t findFirstOf(char pC, size_t pFrom = 0) const { return find(pC, pFrom); }
  size_t findFirstOf(StringRef pChars, size_t pFrom = 0) const;
  size_t findFirstNotOf(char pC, size_t pFrom = 0) const;
  size_t findFirstNotOf(StringRef pChars, size_t pFrom = 0) const;
  size_t findLastOf(char pC, size_t pFrom = npos) const { return rfind(pC, pFrom); }
  size_t findLastOf(StringRef pChars, size_t pFrom = npos) const;
  size_t findLastNotOf(char pC, size_t pFrom = npos) const;
  size_t findLastNotOf(StringRef pChars, size_t pFrom = npos) const;

  size_t count(char pC) const;
  /// Overlapping occurrences are counted; an empty needle gives length + 1.
  size_t count(StringRef pNeedle) const;

  // Slicing.
  StringRef substr(size_t pStart, size_t pN = npos) const;
  StringRef slice(size_t pStart, size_t pEnd) const;
  StringRef dropFront(size_t pN = 1) const;
  StringRef dropBack(size_t pN = 1) const;

  // Splitting.
  std::pair<StringRef, StringRef> split(char pSeparator) const;
  std::pair<StringRef, StringRef> split(StringRef pSeparator) const;
  void split(std::vector<StringRef>& pOut, char pSeparator, int pMaxSplit = -1,
             bool pKeepEmpty = true) const;
  void split(std::vector<StringRef>& pOut, StringRef pSeparator, int pMaxSplit = -1,
             bool pKeepEmpty = true) const;

  // Conversion.
  std::string lower() const;
  std::string upper() const;

  /// Reads the whole text as an unsigned 64-bit number. Radix 0 detects
  /// "0x" (16), "0b" (2), "0o" (8), a leading '0' (8), else 10. On failure
  /// the digits read so far stay in pResult.
  bool getAsInteger(unsigned pRadix, uint64_t& pResult) const;
  /// Reads the whole text as a signed 64-bit number with an optional '-'.
  /// pResult changes only on success.
  bool getAsInteger(unsigned pRadix, int64_t& pResult) const;

  bool getAsInteger(unsigned pRadix, unsigned long long& pResult) const;
  bool getAsInteger(unsigned pRadix, long long& pResult) const;

private:
  const char* m_Data;
  size_t m_Length;
};

inline bool operator==(StringRef pLHS, StringRef pRHS) { return pLHS.equals(pRHS); }
inline bool operator!=(StringRef pLHS, StringRef pRHS) { return !pLHS.equals(pRHS); }
inline bool operator<(StringRef pLHS, StringRef pRHS) { return pLHS.compare(pRHS) < 0; }
inline bool operator>(StringRef pLHS, StringRef pRHS) { return pLHS.compare(pRHS) > 0; }
inline bool operator<=(StringRef pLHS, StringRef pRHS) { return pLHS.compare(pRHS) <= 0; }
inline bool operator>=(StringRef pLHS, StringRef pRHS) { return pLHS.compare(pRHS) >= 0; }

inline std::string& operator+=(std::string& pBuffer, StringRef pString) {
  return pBuffer.append(pString.data() ? pString.data() : "", pString.size());
}

/// Writes the characters; "(null)" for a reference with null data.
std::ostream& operator<<(std::ostream& pOS, StringRef pStr);

/// Tag object that names the StringRef value type (the option help prints
/// "string" for it).
const void* stringRefValueTypeTag();

} // namespace onnc

#endif
