//===- Value.h - Values, definers and uses --------------------------------===//
//
// Every datum that flows between compute operators is an onnc::Value. A value
// knows its definer (the operator producing it, with the output slot) and one
// Use record per operator input slot that reads it. The operators keep both
// sides in step (ComputeOperator::addInput, replaceInput, ...); passes rewire
// a graph with Value::replaceAllUsesWith.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTE_VALUE_H
#define ONNC_IR_COMPUTE_VALUE_H

#include <onnc/ADT/StringRef.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace onnc {

namespace json {
class Value;
}

class ComputeOperator;
class Value;

/// The producer base of every operator: holds the operator's type name.
class Define {
public:
  explicit Define(StringRef pName) : m_Name(pName) {}
  Define(const Define& pOther) : m_Name(pOther.m_Name) {}
  virtual ~Define() {}

  virtual void print(std::ostream& pOS) const = 0;
  virtual void print(json::Value& pJSON) const = 0;

  StringRef getName() const { return m_Name; }

protected:
  StringRef m_Name;
};

/// One consuming input slot of a value.
class Use {
public:
  /// Records slot pIndex of pUser; a slot outside the user's inputs is a
  /// fatal error (diagnostic 64).
  Use(ComputeOperator& pUser, unsigned pIndex);

  ComputeOperator* getUser() const { return m_User; }
  unsigned getOperandNo() const { return m_Index; }
  Value* get() const { return m_Value; }

private:
  friend class ComputeOperator;
  ComputeOperator* m_User;
  unsigned m_Index;
  Value* m_Value;
};

class Value {
public:
  /// Element codes of the ONNX TensorProto data types (any int32 may be
  /// held; codes outside 0-15 print as "unknown").
  enum Type : int32_t {
    kUndefined = 0,
    kFloat = 1,
    kUint8 = 2,
    kInt8 = 3,
    kUint16 = 4,
    kInt16 = 5,
    kInt32 = 6,
    kInt64 = 7,
    kString = 8,
    kBoolean = 9,
    kFloat16 = 10,
    kDouble = 11,
    kUint32 = 12,
    kUint64 = 13,
    kComplex64 = 14,
    kComplex128 = 15,
  };

  typedef std::vector<Use> UseList;

  Value() : Value(kUndefined) {}
  explicit Value(Type pKind) : m_Define(nullptr), m_DefineNo(-1), m_Kind(pKind) {}
  Value(const std::string& pName, Type pKind)
      : m_Define(nullptr), m_DefineNo(-1), m_Name(pName), m_Kind(pKind) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  virtual ~Value() {}

  /// Writes the name.
  virtual void print(std::ostream& pOS) const;

  const std::string& getName() const { return m_Name; }
  void setName(const std::string& pName) { m_Name = pName; }

  Type kind() const { return m_Kind; }
  Type getKind() const { return m_Kind; }
  void setKind(Type pKind) { m_Kind = pKind; }

  /// The producing operator (null when none) and the output slot (-1).
  Define* getDefine() const { return m_Define; }
  int getDefineNo() const { return m_DefineNo; }
  void setDefine(Define* pDefine, int pNo) {
    m_Define = pDefine;
    m_DefineNo = pNo;
  }
  void clearDefine() { setDefine(nullptr, -1); }

  const UseList& getUses() const { return m_UseList; }
  UseList& getUses() { return m_UseList; }

  /// Makes every operator slot that reads this value read pOther instead.
  void replaceAllUsesWith(Value& pOther);

  /// The printed name of an element code ("float", "int8", ...; "unknown"
  /// for 0 and codes above 15).
  static const char* typeName(int pKind);

private:
  Define* m_Define;
  int32_t m_DefineNo;
  UseList m_UseList;
  std::string m_Name;
  Type m_Kind;
};

inline std::ostream& operator<<(std::ostream& pOS, const Value& pValue) {
  pValue.print(pOS);
  return pOS;
}

} // namespace onnc

#endif
