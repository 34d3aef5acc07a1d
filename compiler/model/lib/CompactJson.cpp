//===- CompactJson.cpp - The JSON texts of a compiled model ---------------===//
#include "CompactJson.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace qelv {
namespace cjson {

// Builds, writes and reads JSON held as a tree of Value nodes. A node's kind says which of its
// fields count; arrays and objects hold further nodes by value, so copying a node copies the tree
// below it. Writing appends to the caller's string and recurses through write(). Reading goes the
// other way: parse() and parseOne() set a Parser on the text, whose value() calls itself for
// nested values while string() and number() take the leaves. Errors leave as exceptions, so no
// half-read tree reaches a caller.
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

// A value of another kind, not null alone, is replaced by an empty object, and what it held is
// lost. The returned reference stays good while further keys are added, because std::map does not
// move its nodes; replacing this value itself ends it.
Value& Value::operator[](const std::string& pKey) {
  if (m_Kind != kObject) {
    *this = object();
  }
  return m_Members[pKey];
}

// An integer or string that is appended to loses its content in the same way and becomes an array
// of one item.
void Value::append(const Value& pValue) {
  if (m_Kind != kArray)
    *this = array();
  m_Items.push_back(pValue);
}

void writeString(std::string& pOut, const std::string& pText) {
  pOut += '"';
  // Read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative, fall below
  // 0x20 and be escaped.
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
    // Whole numbers keep their decimals: 3 gives 3.000000, which number() reads back as a real and
    // not as an integer.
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
    // The map yields its keys in ascending order, so the text does not depend on the order in
    // which members were added. isOwnWorkingFile() in MiniModel.cpp relies on that.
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

// A recursive-descent reader with one cursor and no length: the text must end in a zero byte,
// where looking ahead stops. The text is not copied, so it has to outlive the parser.
class Parser {
public:
  explicit Parser(const char* pText) : m_P(pText) {}

  Value document() {
    skip();
    Value v = value(0, "unexpected token");
    skip();
    if (*m_P != '\0')
      fail("unexpected token, expect end");
    return v;
  }

private:
  [[noreturn]] static void fail(const char* pWhat) { throw std::runtime_error(pWhat); }

  void skip() {
    while (*m_P == ' ' || *m_P == '\t' || *m_P == '\n' || *m_P == '\r')
      ++m_P;
  }

  // Moves the cursor on a full match only. What follows the word is not looked at: in "truex" the
  // x is left for the caller, which refuses it.
  bool word(const char* pWord) {
    const char* p = m_P;
    for (; *pWord; ++pWord, ++p)
      if (*p != *pWord)
        return false;
    m_P = p;
    return true;
  }

  // Expects four characters already checked with isxdigit; 00E9 gives 14 * 16 + 9 = 233.
  static unsigned hex4(const char* pDigits) {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = pDigits[i];
      code = code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return code;
  }

  // The size of the code picks the length: 0xE9 takes two bytes, C3 A9, and 0x1F600 takes four, F0
  // 9F 98 80.
  static void appendUtf8(std::string& pOut, unsigned pCode) {
    if (pCode < 0x80) {
      pOut += static_cast<char>(pCode);
    } else if (pCode < 0x800) {
      pOut += static_cast<char>(0xC0 | (pCode >> 6));
      pOut += static_cast<char>(0x80 | (pCode & 0x3F));
    } else if (pCode < 0x10000) {
      pOut += static_cast<char>(0xE0 | (pCode >> 12));
      pOut += static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
      pOut += static_cast<char>(0x80 | (pCode & 0x3F));
    } else {
      pOut += static_cast<char>(0xF0 | (pCode >> 18));
      pOut += static_cast<char>(0x80 | ((pCode >> 12) & 0x3F));
      pOut += static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
      pOut += static_cast<char>(0x80 | (pCode & 0x3F));
    }
  }

  /// A string literal at the cursor, decoded into pOut; false (cursor
  /// unspecified) for no well-formed literal.
  bool string(std::string& pOut) {
    if (*m_P != '"')
      return false;
    ++m_P;
    while (*m_P != '"') {
      // The end of the text counts as an error, which also ends the loop for an unclosed literal.
      if (*m_P == '\0' || static_cast<unsigned char>(*m_P) < 0x20)
        return false;
      if (*m_P != '\\') {
        pOut += *m_P++;
        continue;
      }
      ++m_P;
      if (*m_P == 'u') {
        // Stops at the first character that is no hex digit, so a text that ends inside the escape
        // is not read past its zero byte.
        for (int i = 1; i <= 4; ++i)
          if (!std::isxdigit(static_cast<unsigned char>(m_P[i])))
            return false;
        unsigned code = hex4(m_P + 1);
        // Leaves the cursor on the last digit; the common step at the end of the loop passes it.
        m_P += 4;
        // A high surrogate followed by a low one is one code point.
        if (code >= 0xD800 && code < 0xDC00 && m_P[1] == '\\' && m_P[2] == 'u') {
          bool digits = true;
          for (int i = 3; i <= 6; ++i)
            digits = digits && std::isxdigit(static_cast<unsigned char>(m_P[i]));
          const unsigned low = digits ? hex4(m_P + 3) : 0;
          if (low >= 0xDC00 && low < 0xE000) {
            // For D83D followed by DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            m_P += 6;
          }
        }
        appendUtf8(pOut, code);
      } else {
        static const char s_Escapes[] = "\"\\/bfnrt";
        static const char s_Chars[] = "\"\\/\b\f\n\r\t";
        // strchr would also find the table's own terminating zero, so the end of the text is
        // sorted out first. The two tables run in step: n and the newline are both sixth.
        const char* at = *m_P ? std::strchr(s_Escapes, *m_P) : nullptr;
        if (!at)
          return false;
        pOut += s_Chars[at - s_Escapes];
      }
      ++m_P;
    }
    ++m_P;
    return true;
  }

  /// A number at the cursor into pOut; false for none.
  bool number(Value& pOut) {
    // The scan uses a pointer of its own; m_P moves once the number is complete.
    const char* p = m_P;
    bool integral = true;
    if (*p == '-')
      ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
      return false;
    while (std::isdigit(static_cast<unsigned char>(*p)))
      ++p;
    if (*p == '.') {
      integral = false;
      ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
      while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    }
    if (*p == 'e' || *p == 'E') {
      integral = false;
      ++p;
      if (*p == '+' || *p == '-')
        ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
      while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    }
    const std::string text(m_P, p);
    m_P = p;
    const double number = std::strtod(text.c_str(), nullptr);
    // 2147483647 stays an integer, 2147483648 becomes a real. A fraction or an exponent makes a
    // real whatever the value, so 1e3 is one.
    if (integral && number >= INT32_MIN && number <= INT32_MAX)
      pOut = Value(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
    else
      pOut = Value::real(number);
    return true;
  }

  // Reads one value with the whitespace before it and leaves the cursor right behind it. pWhat is
  // the reason thrown when no value starts here, so the message names the surrounding container;
  // the depth limit throws it too. The outermost value has depth 0: 512 is accepted, 513 refused.
  Value value(int pDepth, const char* pWhat) {
    if (pDepth > kMaxDepth)
      fail(pWhat);
    skip();
    switch (*m_P) {
    case '{': {
      Value object = Value::object();
      ++m_P;
      skip();
      // The empty object has to end here: the loop demands a key, which is also why a comma before
      // the closing brace is refused.
      if (*m_P == '}') {
        ++m_P;
        return object;
      }
      for (;;) {
        skip();
        std::string key;
        if (!string(key))
          fail("unexpected token in object");
        skip();
        if (*m_P != ':')
          fail("unexpected token in object");
        ++m_P;
        // A key that comes twice keeps its later value.
        object[key] = value(pDepth + 1, "unexpected token in object");
        skip();
        if (*m_P == ',') {
          ++m_P;
          continue;
        }
        if (*m_P == '}') {
          ++m_P;
          return object;
        }
        fail("unexpected token in object");
      }
    }
    case '[': {
      Value array = Value::array();
      ++m_P;
      skip();
      if (*m_P == ']') {
        ++m_P;
        return array;
      }
      for (;;) {
        array.append(value(pDepth + 1, "unexpected token in array"));
        skip();
        if (*m_P == ',') {
          ++m_P;
          continue;
        }
        if (*m_P == ']') {
          ++m_P;
          return array;
        }
        fail("unexpected token in array");
      }
    }
    default: {
      Value v;
      std::string text;
      if (*m_P == '"') {
        if (string(text))
          return Value(text);
      } else if (number(v)) {
        return v;
      } else if (word("true")) {
        return Value(true);
      } else if (word("false")) {
        return Value(false);
      } else if (word("null")) {
        // v is still null here, since number() writes to it only on success.
        return v;
      }
      fail(pWhat);
    }
    }
  }

  const char* m_P;
};

} // namespace

// Unlike operator[], this adds nothing and leaves the kind alone. The pointer refers into this
// object and is good only as long as the member stands.
const Value* Value::find(const std::string& pKey) const {
  if (m_Kind != kObject)
    return nullptr;
  auto it = m_Members.find(pKey);
  return it == m_Members.end() ? nullptr : &it->second;
}

void parseOne(const char* pText) { Parser(pText).document(); }

Value parse(const char* pText) { return Parser(pText).document(); }

} // namespace cjson
} // namespace qelv
