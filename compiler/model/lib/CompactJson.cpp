//===- CompactJson.cpp - The JSON texts of a compiled model ---------------===//
#include "CompactJson.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <stdexcept>

namespace qelv {
namespace cjson {

Value Value::real(double pValue) {
  Value v;
  v.m_Kind = kReal;
  v.m_Real = pValue;
  return v;
}

Value Value::array() {
  Value v;
  v.m_Kind = kArray;
  return v;
}

Value Value::object() {
  Value v;
  v.m_Kind = kObject;
  return v;
}

Value& Value::operator[](const std::string& pKey) {
  if (m_Kind != kObject) {
    *this = object();
  }
  return m_Members[pKey];
}

void Value::append(const Value& pValue) {
  if (m_Kind != kArray)
    *this = array();
  m_Items.push_back(pValue);
}

void writeString(std::string& pOut, const std::string& pText) {
  pOut += '"';
  for (unsigned char c : pText) {
    switch (c) {
    case '"': pOut += "\\\""; break;
    case '\\': pOut += "\\\\"; break;
    case '\b': pOut += "\\b"; break;
    case '\f': pOut += "\\f"; break;
    case '\n': pOut += "\\n"; break;
    case '\r': pOut += "\\r"; break;
    case '\t': pOut += "\\t"; break;
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "\\u%04X", c);
        pOut += buf;
      } else {
        pOut += static_cast<char>(c);
      }
    }
  }
  pOut += '"';
}

void Value::write(std::string& pOut) const {
  switch (m_Kind) {
  case kNull: pOut += "null"; return;
  case kInt: pOut += std::to_string(m_Int); return;
  case kBool: pOut += m_Int ? "true" : "false"; return;
  case kReal: {
    if (!std::isfinite(m_Real)) {
      pOut += "null";
      return;
    }
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.6f", m_Real);
    pOut += buf;
    return;
  }
  case kString: writeString(pOut, m_String); return;
  case kArray: {
    pOut += '[';
    for (size_t i = 0; i < m_Items.size(); ++i) {
      if (i)
        pOut += ',';
      m_Items[i].write(pOut);
    }
    pOut += ']';
    return;
  }
  case kObject: {
    pOut += '{';
    bool first = true;
    for (const auto& member : m_Members) {
      if (!first)
        pOut += ',';
      first = false;
      writeString(pOut, member.first);
      pOut += ':';
      member.second.write(pOut);
    }
    pOut += '}';
    return;
  }
  }
}

// ------------------------------------------------------------ reading
namespace {

/// Nesting beyond this is refused instead of exhausting the stack.
const int kMaxDepth = 512;

class Parser {
public:
  explicit Parser(const char* pText) : m_P(pText) {}

  void document() {
    skip();
    value(0, "unexpected token");
    skip();
    if (*m_P != '\0')
      fail("unexpected token, expect end");
  }

private:
  [[noreturn]] static void fail(const char* pWhat) { throw std::runtime_error(pWhat); }

  void skip() {
    while (*m_P == ' ' || *m_P == '\t' || *m_P == '\n' || *m_P == '\r')
      ++m_P;
  }

  bool word(const char* pWord) {
    const char* p = m_P;
    for (; *pWord; ++pWord, ++p)
      if (*p != *pWord)
        return false;
    m_P = p;
    return true;
  }

  bool string() {
    if (*m_P != '"')
      return false;
    ++m_P;
    while (*m_P != '"') {
      if (*m_P == '\0' || static_cast<unsigned char>(*m_P) < 0x20)
        return false;
      if (*m_P == '\\') {
        ++m_P;
        if (*m_P == 'u') {
          for (int i = 1; i <= 4; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(m_P[i])))
              return false;
          m_P += 4;
        } else if (!*m_P || !std::strchr("\"\\/bfnrt", *m_P)) {
          return false;
        }
      }
      ++m_P;
    }
    ++m_P;
    return true;
  }

  bool number() {
    const char* p = m_P;
    if (*p == '-')
      ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
      return false;
    while (std::isdigit(static_cast<unsigned char>(*p)))
      ++p;
    if (*p == '.') {
      ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
      while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    }
    if (*p == 'e' || *p == 'E') {
      ++p;
      if (*p == '+' || *p == '-')
        ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
      while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    }
    m_P = p;
    return true;
  }

  void value(int pDepth, const char* pWhat) {
    if (pDepth > kMaxDepth)
      fail(pWhat);
    skip();
    switch (*m_P) {
    case '{': {
      ++m_P;
      skip();
      if (*m_P == '}') {
        ++m_P;
        return;
      }
      for (;;) {
        skip();
        if (!string())
          fail("unexpected token in object");
        skip();
        if (*m_P != ':')
          fail("unexpected token in object");
        ++m_P;
        value(pDepth + 1, "unexpected token in object");
        skip();
        if (*m_P == ',') {
          ++m_P;
          continue;
        }
        if (*m_P == '}') {
          ++m_P;
          return;
        }
        fail("unexpected token in object");
      }
    }
    case '[': {
      ++m_P;
      skip();
      if (*m_P == ']') {
        ++m_P;
        return;
      }
      for (;;) {
        value(pDepth + 1, "unexpected token in array");
        skip();
        if (*m_P == ',') {
          ++m_P;
          continue;
        }
        if (*m_P == ']') {
          ++m_P;
          return;
        }
        fail("unexpected token in array");
      }
    }
    default:
      if (string() || number() || word("true") || word("false") || word("null"))
        return;
      fail(pWhat);
    }
  }

  const char* m_P;
};

} // namespace

void parseOne(const char* pText) { Parser(pText).document(); }

} // namespace cjson
} // namespace qelv
