//===- CompactJson.h - The JSON texts of a compiled model -----------------===//
//
// The configuration text of a model container and the mini model's
// description are written compactly: no whitespace, the members of every
// object in ascending byte order of their keys, integers as 32-bit signed
// decimals, other numbers with six decimals ("%.6f"; a number that is not
// finite is written as null), strings with the standard escapes. A value
// that is null stays null; an array made explicitly empty is "[]"; appending
// to null makes it an array.
//
//     cjson::Value root;
//     root["name"] = "qelv model";
//     root["size"].append(1);
//     std::string text = root.str();       // {"name":"qelv model","size":[1]}
//
// parseOne() checks that a text is exactly one JSON value, parse() also
// gives it; both throw std::runtime_error with the reason ("unexpected token", "unexpected token
// in array", "unexpected token in object", "unexpected token, expect end").
//
//===----------------------------------------------------------------------===//
#ifndef QELV_MODEL_COMPACTJSON_H
#define QELV_MODEL_COMPACTJSON_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qelv {
namespace cjson {

class Value {
public:
  enum Kind { kNull, kInt, kReal, kString, kBool, kArray, kObject };

  Value() = default;
  Value(int32_t pValue) : m_Kind(kInt), m_Int(pValue) {}
  Value(bool pValue) : m_Kind(kBool), m_Int(pValue ? 1 : 0) {}
  Value(const std::string& pValue) : m_Kind(kString), m_String(pValue) {}
  Value(const char* pValue) : m_Kind(kString), m_String(pValue) {}
  static Value real(double pValue);
  static Value array();
  static Value object();

  Kind kind() const { return m_Kind; }
  bool isInt() const { return m_Kind == kInt; }
  bool isString() const { return m_Kind == kString; }
  bool isArray() const { return m_Kind == kArray; }
  bool isObject() const { return m_Kind == kObject; }
  int32_t asInt() const { return m_Int; }
  /// The number of an integer or a real value (0 for any other kind).
  double asNumber() const { return m_Kind == kReal ? m_Real : m_Kind == kInt ? m_Int : 0.0; }
  const std::string& asString() const { return m_String; }
  const std::vector<Value>& items() const { return m_Items; }
  /// The member pKey of an object; null when it has none.
  const Value* find(const std::string& pKey) const;

  /// The member pKey (made null when absent); a null value becomes an object.
  Value& operator[](const std::string& pKey);
  /// Appends pValue; a null value becomes an array.
  void append(const Value& pValue);
  size_t size() const { return m_Kind == kArray ? m_Items.size() : m_Members.size(); }

  void write(std::string& pOut) const;
  std::string str() const {
    std::string out;
    write(out);
    return out;
  }

private:
  Kind m_Kind = kNull;
  int32_t m_Int = 0;
  double m_Real = 0;
  std::string m_String;
  std::vector<Value> m_Items;
  std::map<std::string, Value> m_Members;
};

/// Appends pText as a JSON string literal.
void writeString(std::string& pOut, const std::string& pText);

/// Reads exactly one JSON value from pText (up to its first zero byte);
/// throws std::runtime_error naming what is wrong.
void parseOne(const char* pText);

/// The JSON value that pText (up to its first zero byte) holds, read as
/// parseOne reads it: integers that fit 32 bits become integers, other
/// numbers reals, escapes are decoded (\u to UTF-8).
Value parse(const char* pText);

} // namespace cjson
} // namespace qelv

#endif
