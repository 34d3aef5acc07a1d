//===- Value.h - JSON values, objects and arrays --------------------------===//
//
// A JSON document is a tree of json::Value nodes; an object is a string-keyed
// hash table of values (members are visited and printed in bucket order), an
// array a vector of values. A value owns its payload.
//
//     onnc::json::Object obj;
//     obj.write("name", onnc::json::Value("conv"));
//     obj.write("count", onnc::json::Value(3));
//     onnc::json::Value doc(obj);                // deep copy
//     doc.print(std::cout);
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_JSON_VALUE_H
#define ONNC_JSON_VALUE_H

#include <onnc/ADT/HashTable.h>
#include <onnc/ADT/StringRef.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace onnc {
namespace json {

class Object;
class Array;

/// The kind tag of every JSON node.
class Notation {
public:
  enum Kind : int32_t {
    IntegerKind = 0,
    FloatingKind = 1,
    BoolKind = 2,
    StringKind = 3,
    ObjectKind = 4,
    ArrayKind = 5,
    NullKind = 6,
    UndefinedKind = 7,
  };

  Notation() : kind(UndefinedKind) {}
  explicit Notation(Kind pKind) : kind(pKind) {}
  Notation(const Notation& pOther) = default;
  Notation& operator=(const Notation& pOther) = default;
  Notation(Notation&& pOther) noexcept : kind(pOther.kind) { pOther.kind = UndefinedKind; }
  Notation& operator=(Notation&& pOther) noexcept {
    if (this != &pOther) {
      kind = pOther.kind;
      pOther.kind = UndefinedKind;
    }
    return *this;
  }
  virtual ~Notation() {}

  Kind getKind() const { return kind; }
  bool isInteger() const { return IntegerKind == kind; }
  bool isFloating() const { return FloatingKind == kind; }
  bool isBool() const { return BoolKind == kind; }
  bool isString() const { return StringKind == kind; }
  bool isObject() const { return ObjectKind == kind; }
  bool isArray() const { return ArrayKind == kind; }
  bool isNull() const { return NullKind == kind; }
  bool isUndefined() const { return UndefinedKind == kind; }

  Kind kind;
};

class Value : public Notation {
public:
  Value();
  Value(int pV);
  Value(unsigned pV);
  Value(long pV);
  Value(unsigned long pV);
  Value(long long pV);
  Value(unsigned long long pV);
  Value(long double pV);
  Value(double pV);
  Value(float pV);
  Value(bool pV);
  /// A copy of the text (null gives an empty text).
  Value(const char* pText);
  /// A copy of the characters of the reference, up to its first NUL.
  Value(StringRef pText);
  Value(const std::string& pText);
  /// A value of the given kind without payload (NullKind gives null).
  explicit Value(Kind pKind);
  /// A deep copy of the object / array.
  Value(const Object& pObject);
  Value(const Array& pArray);
  /// Takes over a heap object / array.
  explicit Value(Object* pObject);
  explicit Value(Array* pArray);

  Value(const Value& pOther);
  Value(Value&& pOther) noexcept;
  /// Replaces kind and payload by a deep copy of pOther; the old payload is
  /// released.
  Value& operator=(const Value& pOther);
  Value& operator=(Value&& pOther) noexcept;
  ~Value() override;

  /// Releases the payload; the value becomes undefined.
  void clear();

  // Setters: release the previous payload, then store the new one.
  void set(int64_t pV);
  void set(int pV) { set(static_cast<int64_t>(pV)); }
  void set(long double pV);
  void set(double pV) { set(static_cast<long double>(pV)); }
  void set(float pV) { set(static_cast<long double>(pV)); }
  void set(bool pV);
  void set(const char* pText);
  void set(Object* pObject); ///< takes it over
  void set(Array* pArray);   ///< takes it over
  void setNull();

  int64_t toInteger() const { return m_Payload.integer; }
  long double toFloating() const { return m_Payload.floating; }
  bool toBool() const { return m_Payload.boolean; }
  const char* toString() const { return m_Payload.string; }
  StringRef toStrRef() const { return StringRef(m_Payload.string); }
  Object& asObject() { return *m_Payload.object; }
  const Object& asObject() const { return *m_Payload.object; }
  Array& asArray() { return *m_Payload.array; }
  const Array& asArray() const { return *m_Payload.array; }

  /// For an object value: Object::insert / Object::write on the held object.
  bool insert(StringRef pKey, const Value& pValue);
  bool write(StringRef pKey, const Value& pValue);
  /// For an array value: appends a deep copy.
  void append(const Value& pValue);

  /// Text form: integers in decimal, floating values as the stream formats
  /// them, strings between double quotes with '"', '\' and control
  /// characters escaped, objects and arrays in their forms, "null";
  /// an undefined value prints nothing.
  void print(std::ostream& pOS) const;

private:
  void release();
  void copyPayload(const Value& pOther);

  union Payload {
    int64_t integer;
    long double floating;
    bool boolean;
    char* string;
    Object* object;
    Array* array;
  } m_Payload;
};

/// Writes pText between double quotes with JSON escapes.
void printQuoted(std::ostream& pOS, StringRef pText);

class Array : public std::vector<Value>, public Notation {
public:
  Array() : Notation(ArrayKind) {}
  Array(const Array& pOther) : std::vector<Value>(pOther), Notation(ArrayKind) {}
  explicit Array(const std::vector<Value>& pValues)
      : std::vector<Value>(pValues), Notation(ArrayKind) {}
  Array& operator=(const Array& pOther) {
    std::vector<Value>::operator=(pOther);
    kind = ArrayKind;
    return *this;
  }
  ~Array() override {}

  /// "[ " then the elements separated by ", ", then " ]" ("[ ]" when empty).
  void print(std::ostream& pOS) const;
};

class Object : public HashTable<StringRef, Value>, public Notation {
public:
  typedef HashTable<StringRef, Value> Table;

  Object() : Table(), Notation(ObjectKind) {}
  Object(const Object& pOther) : Table(pOther), Notation(ObjectKind) {}
  Object(Object&& pOther) noexcept;
  Object& operator=(const Object& pOther);
  Object& operator=(Object&& pOther) noexcept;
  ~Object() override {}

  /// The member's value; a missing member is a Fatal diagnostic (6).
  Value& operator[](StringRef pKey);
  const Value& operator[](StringRef pKey) const;

  /// The member's value, inserted undefined when missing.
  Value& obtain(StringRef pKey);
  Value& obtain(StringRef pKey, bool& pExisted);

  /// Adds a deep copy when the key is new (true); a present member is kept.
  bool insert(StringRef pKey, const Value& pValue);
  /// Stores a deep copy, replacing a present member; true when the key was new.
  bool write(StringRef pKey, const Value& pValue);
  /// Removes the member; false when there is none.
  bool remove(StringRef pKey) { return Table::erase(pKey); }
  /// Removes every member (an object with members loses its bucket array).
  void removeAll() { Table::clear(); }

  /// "{", the members one per line as "key": value, "}" (the process-wide
  /// indentation level is raised for the members).
  void print(std::ostream& pOS) const;
};

} // namespace json
} // namespace onnc

#endif
