//===- Value.cpp ----------------------------------------------------------===//
#include <onnc/JSON/Value.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/IOStream.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

using namespace onnc;
using namespace onnc::json;

namespace {

// Implements the JSON value tree. A Value pairs a kind with one payload that the kind gives
// meaning to, and it owns strings, Objects and Arrays through raw pointers. Both must change
// together, because release() picks free or delete by kind; setters release the old payload, then
// set the kind and store the new one. Copies allocate a payload of their own, while moves take the
// pointer and zero the source. Printing recurses from Value into Array and Object and back.
char* duplicate(const char* pText, size_t pLength) {
  // One byte more than the text, for the NUL. It comes from malloc because release() hands strings
  // to free().
  char* copy = static_cast<char*>(std::malloc(pLength + 1));
  if (nullptr == copy)
    throw std::bad_alloc();
  if (pLength)
    std::memcpy(copy, pText, pLength);
  copy[pLength] = '\0';
  return copy;
}

char* duplicate(const char* pText) { return duplicate(pText ? pText : "", pText ? std::strlen(pText) : 0); }

/// The characters of the reference up to its first NUL (never beyond its length).
char* duplicate(StringRef pText) {
  if (nullptr == pText.data())
    return duplicate("", 0);
  // The search is bounded by size(), since the text of a reference need not end in a NUL. Five
  // characters holding ab, NUL, cd give length 2; text without a NUL is kept whole.
  const void* nul = std::memchr(pText.data(), '\0', pText.size());
  size_t length = nul ? static_cast<const char*>(nul) - pText.data() : pText.size();
  return duplicate(pText.data(), length);
}

} // anonymous namespace

//===----------------------------------------------------------------------===//
// Value
//===----------------------------------------------------------------------===//
Value::Value() : Notation(UndefinedKind) { std::memset(&m_Payload, 0, sizeof(m_Payload)); }

// One constructor per integer type lets each of these arguments match exactly, where a single one
// would leave the compiler to choose between integer, floating and bool conversions. They all end
// up in the same int64_t field.
#define ONNC_JSON_INTEGER_CTOR(TYPE)                                                          \
  Value::Value(TYPE pV) : Notation(IntegerKind) {                                             \
    std::memset(&m_Payload, 0, sizeof(m_Payload));                                            \
    m_Payload.integer = static_cast<int64_t>(pV);                                             \
  }
ONNC_JSON_INTEGER_CTOR(int)
ONNC_JSON_INTEGER_CTOR(unsigned)
ONNC_JSON_INTEGER_CTOR(long)
ONNC_JSON_INTEGER_CTOR(unsigned long)
ONNC_JSON_INTEGER_CTOR(long long)
ONNC_JSON_INTEGER_CTOR(unsigned long long)
#undef ONNC_JSON_INTEGER_CTOR

Value::Value(long double pV) : Notation(FloatingKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.floating = pV;
}
// Widened and delegated, so floating values of every width share the long double field.
Value::Value(double pV) : Value(static_cast<long double>(pV)) {}
Value::Value(float pV) : Value(static_cast<long double>(pV)) {}

Value::Value(bool pV) : Notation(BoolKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.boolean = pV;
}

Value::Value(const char* pText) : Notation(StringKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.string = duplicate(pText);
}

Value::Value(StringRef pText) : Notation(StringKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.string = duplicate(pText);
}

Value::Value(const std::string& pText) : Value(StringRef(pText)) {}

// Numbers and booleans start from the zeroed payload. The kinds that point to something get a real
// object instead, so insert() works at once on a Value made with ObjectKind, and append() on one
// made with ArrayKind.
Value::Value(Kind pKind) : Notation(pKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  // Kinds with a payload get an empty one.
  if (StringKind == pKind)
    m_Payload.string = duplicate("", 0);
  else if (ObjectKind == pKind)
    m_Payload.object = new Object();
  else if (ArrayKind == pKind)
    m_Payload.array = new Array();
}

Value::Value(const Object& pObject) : Notation(ObjectKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.object = new Object(pObject);
}

Value::Value(const Array& pArray) : Notation(ArrayKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.array = new Array(pArray);
}

// Takes ownership of pObject, which must come from new because release() deletes it. A null
// pointer gives an undefined value rather than an object without a payload.
Value::Value(Object* pObject) : Notation(pObject ? ObjectKind : UndefinedKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.object = pObject;
}

Value::Value(Array* pArray) : Notation(pArray ? ArrayKind : UndefinedKind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  m_Payload.array = pArray;
}

Value::Value(const Value& pOther) : Notation(pOther.kind) {
  std::memset(&m_Payload, 0, sizeof(m_Payload));
  copyPayload(pOther);
}

Value::Value(Value&& pOther) noexcept : Notation(std::move(pOther)) {
  // Taking the pointer and zeroing the source leaves a single owner. Whatever kind pOther still
  // carries, its release() then frees a null pointer, which does nothing.
  m_Payload = pOther.m_Payload;
  std::memset(&pOther.m_Payload, 0, sizeof(pOther.m_Payload));
}

// If an allocation throws during the copy, this value is still unchanged, because its old payload
// is released only in the move that follows.
Value& Value::operator=(const Value& pOther) {
  if (this == &pOther)
    return *this;
  // Copy first: pOther may live inside this value's payload.
  Value copy(pOther);
  *this = std::move(copy);
  return *this;
}

Value& Value::operator=(Value&& pOther) noexcept {
  if (this == &pOther)
    return *this;
  // The old payload must go while kind still describes it; after the next line release() could
  // free it the wrong way.
  release();
  kind = pOther.kind;
  m_Payload = pOther.m_Payload;
  pOther.kind = UndefinedKind;
  std::memset(&pOther.m_Payload, 0, sizeof(pOther.m_Payload));
  return *this;
}

Value::~Value() { release(); }

// Zeroes the payload after freeing it but leaves kind alone, so a second call only frees null.
// Callers that go on using the value set kind themselves.
void Value::release() {
  switch (kind) {
  case StringKind:
    std::free(m_Payload.string);
    break;
  case ObjectKind:
    delete m_Payload.object;
    break;
  case ArrayKind:
    delete m_Payload.array;
    break;
  default:
    break;
  }
  std::memset(&m_Payload, 0, sizeof(m_Payload));
}

// Expects this payload to own nothing yet, as in the copy constructor; an owned pointer would be
// overwritten and lost. The kind is not touched here.
void Value::copyPayload(const Value& pOther) {
  switch (pOther.kind) {
  case IntegerKind:
    m_Payload.integer = pOther.m_Payload.integer;
    break;
  case FloatingKind:
    m_Payload.floating = pOther.m_Payload.floating;
    break;
  case BoolKind:
    m_Payload.boolean = pOther.m_Payload.boolean;
    break;
  case StringKind:
    m_Payload.string = duplicate(pOther.m_Payload.string);
    break;
  case ObjectKind:
    m_Payload.object = pOther.m_Payload.object ? new Object(*pOther.m_Payload.object) : nullptr;
    break;
  case ArrayKind:
    m_Payload.array = pOther.m_Payload.array ? new Array(*pOther.m_Payload.array) : nullptr;
    break;
  default:
    break;
  }
}

void Value::clear() {
  release();
  kind = UndefinedKind;
}

void Value::set(int64_t pV) {
  release();
  kind = IntegerKind;
  m_Payload.integer = pV;
}

void Value::set(long double pV) {
  release();
  kind = FloatingKind;
  m_Payload.floating = pV;
}

void Value::set(bool pV) {
  release();
  kind = BoolKind;
  m_Payload.boolean = pV;
}

// A null pText gives an empty string, not a null value; setNull() makes that one.
void Value::set(const char* pText) {
  char* copy = duplicate(pText); // before releasing: pText may be our own text
  release();
  kind = StringKind;
  m_Payload.string = copy;
}

// Adopts pObject. Setting the object already held returns early, as release() would otherwise
// delete the very object about to be stored.
void Value::set(Object* pObject) {
  if (ObjectKind == kind && m_Payload.object == pObject)
    return;
  release();
  kind = pObject ? ObjectKind : UndefinedKind;
  m_Payload.object = pObject;
}

void Value::set(Array* pArray) {
  if (ArrayKind == kind && m_Payload.array == pArray)
    return;
  release();
  kind = pArray ? ArrayKind : UndefinedKind;
  m_Payload.array = pArray;
}

void Value::setNull() {
  release();
  kind = NullKind;
}

// The result false has two causes: this value holds no object, or pKey is already present and
// keeps its old value.
bool Value::insert(StringRef pKey, const Value& pValue) {
  if (ObjectKind != kind || nullptr == m_Payload.object)
    return false;
  return m_Payload.object->insert(pKey, pValue);
}

// Unlike insert(), this replaces an existing member. It returns true only for a new key, so false
// can also mean that the old value was overwritten.
bool Value::write(StringRef pKey, const Value& pValue) {
  if (ObjectKind != kind || nullptr == m_Payload.object)
    return false;
  return m_Payload.object->write(pKey, pValue);
}

void Value::append(const Value& pValue) {
  if (ArrayKind != kind || nullptr == m_Payload.array)
    return;
  m_Payload.array->push_back(pValue);
}

void json::printQuoted(std::ostream& pOS, StringRef pText) {
  pOS << '"';
  for (size_t i = 0; i < pText.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, pass through unchanged.
    // As negative signed chars they would fall into the control character branch below.
    unsigned char c = static_cast<unsigned char>(pText[i]);
    switch (c) {
    case '"': pOS << "\\\""; break;
    case '\\': pOS << "\\\\"; break;
    case '\n': pOS << "\\n"; break;
    case '\t': pOS << "\\t"; break;
    case '\r': pOS << "\\r"; break;
    case '\b': pOS << "\\b"; break;
    case '\f': pOS << "\\f"; break;
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), "\\u%04x", c);
        pOS << buf;
      } else {
        pOS << static_cast<char>(c);
      }
    }
  }
  pOS << '"';
}

void Value::print(std::ostream& pOS) const {
  switch (kind) {
  case IntegerKind:
    pOS << m_Payload.integer;
    break;
  case FloatingKind:
    pOS << m_Payload.floating;
    break;
  case BoolKind:
    pOS << (m_Payload.boolean ? "true" : "false");
    break;
  case StringKind:
    printQuoted(pOS, StringRef(m_Payload.string));
    break;
  case ObjectKind:
    if (m_Payload.object)
      m_Payload.object->print(pOS);
    break;
  case ArrayKind:
    if (m_Payload.array)
      m_Payload.array->print(pOS);
    break;
  case NullKind:
    pOS << "null";
    break;
  default:
    break;
  }
}

//===----------------------------------------------------------------------===//
// Array
//===----------------------------------------------------------------------===//
void Array::print(std::ostream& pOS) const {
  // The integers 1 and 2 print as [ 1, 2 ]. The space before the closing bracket is written only
  // after elements, so an empty array gives [ ].
  pOS << "[ ";
  for (size_t i = 0; i < size(); ++i) {
    if (i)
      pOS << ", ";
    (*this)[i].print(pOS);
  }
  if (!empty())
    pOS << ' ';
  pOS << ']';
}

//===----------------------------------------------------------------------===//
// Object
//===----------------------------------------------------------------------===//
Object::Object(Object&& pOther) noexcept
    : Table(std::move(static_cast<Table&>(pOther))), Notation(std::move(static_cast<Notation&>(pOther))) {
  kind = ObjectKind;
}

Object& Object::operator=(const Object& pOther) {
  if (this != &pOther)
    Table::operator=(pOther);
  kind = ObjectKind;
  return *this;
}

Object& Object::operator=(Object&& pOther) noexcept {
  if (this != &pOther) {
    Table::operator=(std::move(static_cast<Table&>(pOther)));
    kind = ObjectKind;
    pOther.kind = UndefinedKind;
  }
  return *this;
}

// Only looks up: a missing key is a fatal report, not an insertion. obtain() is the call that adds
// a member.
Value& Object::operator[](StringRef pKey) {
  iterator it = find(pKey);
  if (it == end()) {
    fatal(6) << pKey;
    // Not reached: the Fatal report throws.
    return obtain(pKey);
  }
  return it->value();
}

const Value& Object::operator[](StringRef pKey) const {
  // The cast changes nothing in the object, since the other overload just searches and a missing
  // key throws before obtain() is reached.
  return const_cast<Object&>(*this)[pKey];
}

Value& Object::obtain(StringRef pKey) {
  bool existed = false;
  return obtain(pKey, existed);
}

Value& Object::obtain(StringRef pKey, bool& pExisted) {
  return Table::insert(pKey, pExisted)->value();
}

bool Object::insert(StringRef pKey, const Value& pValue) {
  bool existed = false;
  // Searching first means that a key already present costs no copy of pValue.
  uint32_t index = findIndex(pKey);
  if (Table::NotFound != index)
    return false;
  // Copy before inserting: pValue may live in this object.
  Value copy(pValue);
  Table::insert(pKey, existed)->value() = std::move(copy);
  return true;
}

bool Object::write(StringRef pKey, const Value& pValue) {
  // Copied first because pValue may be this very member or lie inside it, and the move below frees
  // the old value.
  Value copy(pValue);
  bool existed = false;
  Value& member = Table::insert(pKey, existed)->value();
  member = std::move(copy); // releases the old value
  return !existed;
}

void Object::print(std::ostream& pOS) const {
  pOS << "{\n";
  // The indent depth is static state of BasicIndentOStreamBuf, so each increase needs its
  // decrease. Nested objects go one level deeper through the recursion.
  BasicIndentOStreamBuf::increaseIndent();
  bool first = true;
  for (const auto& entry : *this) {
    if (!first)
      pOS << ",\n";
    first = false;
    printQuoted(pOS, entry.key());
    pOS << ": ";
    entry.value().print(pOS);
  }
  // The loop writes newlines only between members, so the last member gets its own here. An empty
  // object skips it and prints the closing brace right on the line after the opening one.
  if (!first)
    pOS << "\n";
  BasicIndentOStreamBuf::decreaseIndent();
  pOS << "}";
}
