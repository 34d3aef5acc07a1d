//===- Attributes.h - Typed operator attributes ---------------------------===//
//
// Operator parameters are member objects of the operator classes, one per
// ONNX attribute: ScalarAttribute<T, K> and VectorAttribute<T, K>, where K is
// the attribute kind (0 bool, 1 double, 2 long, 3 string). The kind is also a
// field: copying an attribute copies it, whatever K says.
//
//     onnc::Conv conv;
//     conv.group = 2;                       // assign a value
//     int64_t g = conv.group.value();       // read it
//     conv.kernel_shape.value() = {3, 3};   // vectors the same way
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTE_ATTRIBUTES_H
#define ONNC_IR_COMPUTE_ATTRIBUTES_H

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace onnc {

// Common base that lets attributes of different value types be printed and queried through one
// reference. It holds only the kind, so assigning through an Attribute reference copies the kind
// and leaves the derived value alone.
class Attribute {
public:
  enum Type { kBool = 0, kFloat = 1, kInteger = 2, kString = 3 };

  explicit Attribute(Type pKind) : m_Kind(pKind) {}
  Attribute(const Attribute&) = default;
  Attribute& operator=(const Attribute&) = default;
  virtual ~Attribute() {}

  virtual void print(std::ostream& pOS) const = 0;

  Type kind() const { return m_Kind; }
  // Changes the tag only; the stored value and its C++ type stay as they are.
  void setKind(Type pKind) { m_Kind = pKind; }

private:
  Type m_Kind;
};

namespace attr_detail {
// The cast makes a bool print as 1 or 0 even when the stream has boolalpha set.
inline void printElement(std::ostream& pOS, bool pValue) { pOS << static_cast<unsigned>(pValue); }
// Uses the stream's own precision. At the default of six digits, 0.1234567 prints as 0.123457, so
// the text need not give back the exact value.
inline void printElement(std::ostream& pOS, double pValue) { pOS << pValue; }
inline void printElement(std::ostream& pOS, int64_t pValue) { pOS << pValue; }
inline void printElement(std::ostream& pOS, const std::string& pValue) {
  pOS << '"' << pValue << '"';
}
} // namespace attr_detail

template <typename T, Attribute::Type K>
class ScalarAttribute : public Attribute {
public:
  typedef T ValueType;

  // m_Value() value-initialises, so a fresh attribute holds 0, false or an empty string rather
  // than an indeterminate value.
  ScalarAttribute() : Attribute(K), m_Value() {}
  ScalarAttribute(const T& pValue) : Attribute(K), m_Value(pValue) {}
  ScalarAttribute(const ScalarAttribute&) = default;
  ScalarAttribute& operator=(const ScalarAttribute&) = default;
  // Keeps the kind, unlike the copy assignment above, which takes the other attribute's kind too.
  // In group = 2 the int converts directly to int64_t, so this overload wins over building a
  // temporary attribute.
  ScalarAttribute& operator=(const T& pValue) {
    m_Value = pValue;
    return *this;
  }

  const T& value() const { return m_Value; }
  T& value() { return m_Value; }
  void setValue(const T& pValue) { m_Value = pValue; }

  void print(std::ostream& pOS) const override { attr_detail::printElement(pOS, m_Value); }

private:
  T m_Value;
};

// T cannot sensibly be bool: std::vector<bool> hands out proxy objects, which at() cannot return
// as T&.
template <typename T, Attribute::Type K>
class VectorAttribute : public Attribute {
public:
  typedef T ValueType;
  typedef std::vector<T> VectorType;

  VectorAttribute() : Attribute(K) {}
  VectorAttribute(const VectorType& pValue) : Attribute(K), m_Vector(pValue) {}
  // Braces list the elements: IntsAttr{3} holds the single element 3, not three zeros.
  VectorAttribute(std::initializer_list<T> pList) : Attribute(K), m_Vector(pList) {}
  VectorAttribute(const VectorAttribute&) = default;
  VectorAttribute& operator=(const VectorAttribute&) = default;
  VectorAttribute& operator=(const VectorType& pValue) {
    m_Vector = pValue;
    return *this;
  }

  const VectorType& value() const { return m_Vector; }
  // Gives direct access to the vector, so callers may also resize it; that can invalidate
  // references obtained earlier from at().
  VectorType& value() { return m_Vector; }
  void setValue(const VectorType& pValue) { m_Vector = pValue; }

  size_t size() const { return m_Vector.size(); }
  bool empty() const { return m_Vector.empty(); }
  // Bounds-checked: an index of size() or more throws std::out_of_range.
  const T& at(size_t pIdx) const { return m_Vector.at(pIdx); }
  T& at(size_t pIdx) { return m_Vector.at(pIdx); }

  void print(std::ostream& pOS) const override {
    pOS << '[';
    for (size_t i = 0; i < m_Vector.size(); ++i) {
      // The separator goes before every element but the first, so {3, 3} prints as [3, 3] and an
      // empty vector as [].
      if (i)
        pOS << ", ";
      attr_detail::printElement(pOS, m_Vector[i]);
    }
    pOS << ']';
  }

private:
  VectorType m_Vector;
};

typedef ScalarAttribute<bool, Attribute::kBool> BoolAttr;
// Stores double, so a 32-bit float given to it is widened exactly: 0.1f becomes about 0.100000001,
// which still prints as 0.1 at default precision.
typedef ScalarAttribute<double, Attribute::kFloat> FloatAttr;
typedef ScalarAttribute<int64_t, Attribute::kInteger> IntAttr;
typedef ScalarAttribute<std::string, Attribute::kString> StringAttr;
typedef VectorAttribute<double, Attribute::kFloat> FloatsAttr;
typedef VectorAttribute<int64_t, Attribute::kInteger> IntsAttr;
typedef VectorAttribute<std::string, Attribute::kString> StringsAttr;

// One overload serves the scalar and vector forms, because print is virtual.
inline std::ostream& operator<<(std::ostream& pOS, const Attribute& pAttr) {
  pAttr.print(pOS);
  return pOS;
}

} // namespace onnc

#endif
