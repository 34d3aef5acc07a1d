//===- Group.h - Typed access to one JSON object --------------------------===//
//
// A json::Group reads and writes one object as a record of named settings.
// Lookups never fail: a missing child is the absent group, a missing or
// mistyped member gives the caller's fallback.
//
//     onnc::json::Group g(&object);
//     int n = g.get("value", -5);                 // -5 unless "value" is an integer
//     onnc::json::Group child = g.makeChild("Counter");
//     for (auto it = g.childBegin(); it != g.childEnd(); ++it) use(it.name(), *it);
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_JSON_GROUP_H
#define ONNC_JSON_GROUP_H

#include <onnc/ADT/StringRef.h>
#include <onnc/JSON/Value.h>
#include <onnc/Support/Path.h>

#include <string>
#include <vector>

namespace onnc {
namespace json {

class Group {
public:
  class ChildIterator {
  public:
    ChildIterator() : m_Table(nullptr), m_Index(0), m_Owner(nullptr) {}
    ChildIterator(Object* pTable, uint32_t pIndex, Object* pOwner)
        : m_Table(pTable), m_Index(pIndex), m_Owner(pOwner) {}

    ChildIterator& operator++();
    Group operator*() const;
    /// The current member's key (points into the member's entry).
    StringRef name() const;

    bool operator==(const ChildIterator& pO) const {
      return m_Table == pO.m_Table && m_Index == pO.m_Index;
    }
    bool operator!=(const ChildIterator& pO) const { return !(*this == pO); }

    Object* table() const { return m_Table; }
    uint32_t index() const { return m_Index; }

  private:
    Object* m_Table;
    uint32_t m_Index;
    Object* m_Owner;
  };

  /// Walks the object elements of an array.
  class ArrayChildIterator {
  public:
    ArrayChildIterator() : m_Element(nullptr), m_Array(nullptr) {}
    ArrayChildIterator(Value* pElement, Array* pArray);
    ArrayChildIterator& operator++();
    Group operator*() const { return Group(&m_Element->asObject()); }
    bool operator==(const ArrayChildIterator& pO) const { return m_Element == pO.m_Element; }
    bool operator!=(const ArrayChildIterator& pO) const { return m_Element != pO.m_Element; }

  private:
    Value* m_Element;
    Array* m_Array;
  };

  explicit Group(Object* pObject) : m_Object(pObject) {}
  Group(Object& pObject) : m_Object(&pObject) {}

  /// The group over the process-wide shared empty object.
  static Group absent();
  bool isAbsent() const;
  bool empty() const { return m_Object->empty(); }
  Object& object() const { return *m_Object; }

  bool contains(StringRef pName) const { return m_Object->contains(pName); }
  bool hasChild(StringRef pName) const;
  Group child(StringRef pName) const;
  std::vector<StringRef> childNames() const;
  void childNames(std::vector<StringRef>& pNames) const;
  std::vector<StringRef> memberNames() const;
  void memberNames(std::vector<StringRef>& pNames) const;

  /// The elements of an array member; both null when it is not one.
  Value* elementsBegin(StringRef pName) const;
  Value* elementsEnd(StringRef pName) const;

  ChildIterator childBegin() const;
  ChildIterator childEnd() const { return ChildIterator(nullptr, 0, m_Object); }

  // Typed reads with a fallback.
  int get(StringRef pName, int pFallback) const;
  unsigned get(StringRef pName, unsigned pFallback) const;
  int64_t get(StringRef pName, int64_t pFallback) const;
  long long get(StringRef pName, long long pFallback) const;
  double get(StringRef pName, double pFallback) const;
  bool get(StringRef pName, bool pFallback) const;
  StringRef get(StringRef pName, StringRef pFallback) const;
  StringRef get(StringRef pName, const char* pFallback) const;
  StringRef get(StringRef pName, const std::string& pFallback) const;
  Path get(StringRef pName, const Path& pFallback) const;

  // List reads: the converted elements, or a copy of the fallback when the
  // member is missing, not an array, or holds an element of another kind.
  std::vector<StringRef> getList(StringRef pName, const std::vector<StringRef>& pFallback) const;
  std::vector<int> getList(StringRef pName, const std::vector<int>& pFallback) const;
  std::vector<int64_t> getList(StringRef pName, const std::vector<int64_t>& pFallback) const;
  std::vector<float> getList(StringRef pName, const std::vector<float>& pFallback) const;
  std::vector<double> getList(StringRef pName, const std::vector<double>& pFallback) const;
  std::vector<bool> getList(StringRef pName, const std::vector<bool>& pFallback) const;

  /// Stores a string member, replacing any member of that name.
  void set(StringRef pName, StringRef pText);
  void set(StringRef pName, const std::string& pText);
  void set(StringRef pName, const char* pText) { set(pName, StringRef(pText)); }

  /// The child of that name, created empty when the name is absent; the
  /// absent group when the name holds a member of another kind.
  Group makeChild(StringRef pName, bool* pExisted = nullptr);
  /// Removes every member.
  void clear();
  /// Removes an object member; false when missing or of another kind.
  bool eraseChild(StringRef pName);

  bool operator==(const Group& pO) const { return m_Object == pO.m_Object; }
  bool operator!=(const Group& pO) const { return m_Object != pO.m_Object; }

private:
  const Value* member(StringRef pName, Notation::Kind pKind) const;

  Object* m_Object;
};

} // namespace json
} // namespace onnc

#endif
