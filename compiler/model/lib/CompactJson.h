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
// parseOne() checks that a text is exactly one JSON value and throws
// std::runtime_error with the reason ("unexpected token", "unexpected token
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

} // namespace cjson
} // namespace qelv

#endif
