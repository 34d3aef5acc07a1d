//===- Group.cpp ----------------------------------------------------------===//
#include <onnc/JSON/Group.h>

#include <onnc/Support/ManagedStatic.h>

#include <cstring>

using namespace onnc;
using namespace onnc::json;

static ManagedStatic<Object> g_SharedEmptyObject;

Group Group::absent() { return Group(g_SharedEmptyObject.get()); }

bool Group::isAbsent() const { return m_Object == g_SharedEmptyObject.get(); }

const Value* Group::member(StringRef pName, Notation::Kind pKind) const {
  auto it = m_Object->find(pName);
  if (it == m_Object->end() || it->value().kind != pKind)
    return nullptr;
  return &it->value();
}

bool Group::hasChild(StringRef pName) const { return nullptr != member(pName, Notation::ObjectKind); }

Group Group::child(StringRef pName) const {
  const Value* v = member(pName, Notation::ObjectKind);
  if (nullptr == v)
    return absent();
  return Group(const_cast<Object*>(&v->asObject()));
}

void Group::childNames(std::vector<StringRef>& pNames) const {
  for (const auto& e : *m_Object)
    if (e.value().isObject())
      pNames.push_back(e.key());
}

std::vector<StringRef> Group::childNames() const {
  std::vector<StringRef> names;
  childNames(names);
  return names;
}

void Group::memberNames(std::vector<StringRef>& pNames) const {
  for (const auto& e : *m_Object)
    if (!e.value().isObject())
      pNames.push_back(e.key());
}

std::vector<StringRef> Group::memberNames() const {
  std::vector<StringRef> names;
  memberNames(names);
  return names;
}

Value* Group::elementsBegin(StringRef pName) const {
  const Value* v = member(pName, Notation::ArrayKind);
  if (nullptr == v)
    return nullptr;
  Array& a = const_cast<Array&>(v->asArray());
  return a.data();
}

Value* Group::elementsEnd(StringRef pName) const {
  const Value* v = member(pName, Notation::ArrayKind);
  if (nullptr == v)
    return nullptr;
  Array& a = const_cast<Array&>(v->asArray());
  return a.data() + a.size();
}

Group::ChildIterator Group::childBegin() const {
  if (m_Object->empty())
    return childEnd();
  const auto* buckets = m_Object->buckets();
  for (uint32_t i = 0; i < m_Object->numBuckets(); ++i)
    if (Object::Table::Impl::isLive(buckets[i]) && buckets[i].entry->value().isObject())
      return ChildIterator(m_Object, i, m_Object);
  return childEnd();
}

Group::ChildIterator& Group::ChildIterator::operator++() {
  if (nullptr == m_Owner || nullptr == m_Table)
    return *this;
  const auto* buckets = m_Table->buckets();
  for (uint32_t i = m_Index + 1; i < m_Table->numBuckets(); ++i) {
    if (Object::Table::Impl::isLive(buckets[i]) && buckets[i].entry->value().isObject()) {
      m_Index = i;
      return *this;
    }
  }
  m_Table = nullptr;
  m_Index = 0;
  return *this;
}

Group Group::ChildIterator::operator*() const {
  return Group(&m_Table->buckets()[m_Index].entry->value().asObject());
}

StringRef Group::ChildIterator::name() const { return m_Table->buckets()[m_Index].entry->key(); }

Group::ArrayChildIterator::ArrayChildIterator(Value* pElement, Array* pArray)
    : m_Element(pElement), m_Array(pArray) {}

Group::ArrayChildIterator& Group::ArrayChildIterator::operator++() {
  if (nullptr == m_Array || nullptr == m_Element)
    return *this;
  Value* end = m_Array->data() + m_Array->size();
  do {
    ++m_Element;
  } while (m_Element < end && !m_Element->isObject());
  return *this;
}

int Group::get(StringRef pName, int pFallback) const {
  const Value* v = member(pName, Notation::IntegerKind);
  return v ? static_cast<int>(static_cast<uint32_t>(v->toInteger())) : pFallback;
}

unsigned Group::get(StringRef pName, unsigned pFallback) const {
  const Value* v = member(pName, Notation::IntegerKind);
  return v ? static_cast<unsigned>(v->toInteger()) : pFallback;
}

int64_t Group::get(StringRef pName, int64_t pFallback) const {
  const Value* v = member(pName, Notation::IntegerKind);
  return v ? v->toInteger() : pFallback;
}

long long Group::get(StringRef pName, long long pFallback) const {
  const Value* v = member(pName, Notation::IntegerKind);
  return v ? v->toInteger() : pFallback;
}

double Group::get(StringRef pName, double pFallback) const {
  const Value* v = member(pName, Notation::FloatingKind);
  return v ? static_cast<double>(v->toFloating()) : pFallback;
}

bool Group::get(StringRef pName, bool pFallback) const {
  const Value* v = member(pName, Notation::BoolKind);
  return v ? v->toBool() : pFallback;
}

StringRef Group::get(StringRef pName, StringRef pFallback) const {
  const Value* v = member(pName, Notation::StringKind);
  return v ? v->toStrRef() : pFallback;
}

StringRef Group::get(StringRef pName, const char* pFallback) const {
  const Value* v = member(pName, Notation::StringKind);
  return v ? v->toStrRef() : StringRef(pFallback);
}

StringRef Group::get(StringRef pName, const std::string& pFallback) const {
  const Value* v = member(pName, Notation::StringKind);
  return v ? v->toStrRef() : StringRef(pFallback.c_str());
}

Path Group::get(StringRef pName, const Path& pFallback) const {
  const Value* v = member(pName, Notation::StringKind);
  return v ? Path(v->toString()) : pFallback;
}

namespace {
template <typename T, typename Convert>
std::vector<T> readList(const Object& pObject, StringRef pName, Notation::Kind pKind,
                        const std::vector<T>& pFallback, Convert pConvert) {
  auto it = pObject.find(pName);
  if (it == pObject.end() || !it->value().isArray())
    return pFallback;
  std::vector<T> result;
  for (const Value& e : it->value().asArray()) {
    if (e.kind != pKind)
      return pFallback;
    result.push_back(pConvert(e));
  }
  return result;
}
} // anonymous namespace

std::vector<StringRef> Group::getList(StringRef pName, const std::vector<StringRef>& pFallback) const {
  return readList<StringRef>(*m_Object, pName, Notation::StringKind, pFallback,
                             [](const Value& v) { return v.toStrRef(); });
}

std::vector<int> Group::getList(StringRef pName, const std::vector<int>& pFallback) const {
  return readList<int>(*m_Object, pName, Notation::IntegerKind, pFallback, [](const Value& v) {
    return static_cast<int>(static_cast<uint32_t>(v.toInteger()));
  });
}

std::vector<int64_t> Group::getList(StringRef pName, const std::vector<int64_t>& pFallback) const {
  return readList<int64_t>(*m_Object, pName, Notation::IntegerKind, pFallback,
                           [](const Value& v) { return v.toInteger(); });
}

std::vector<float> Group::getList(StringRef pName, const std::vector<float>& pFallback) const {
  return readList<float>(*m_Object, pName, Notation::FloatingKind, pFallback,
                         [](const Value& v) { return static_cast<float>(v.toFloating()); });
}

std::vector<double> Group::getList(StringRef pName, const std::vector<double>& pFallback) const {
  return readList<double>(*m_Object, pName, Notation::FloatingKind, pFallback,
                          [](const Value& v) { return static_cast<double>(v.toFloating()); });
}

std::vector<bool> Group::getList(StringRef pName, const std::vector<bool>& pFallback) const {
  return readList<bool>(*m_Object, pName, Notation::BoolKind, pFallback,
                        [](const Value& v) { return v.toBool(); });
}

void Group::set(StringRef pName, StringRef pText) { m_Object->write(pName, Value(pText)); }

void Group::set(StringRef pName, const std::string& pText) { m_Object->write(pName, Value(pText)); }

Group Group::makeChild(StringRef pName, bool* pExisted) {
  if (hasChild(pName)) {
    if (pExisted)
      *pExisted = true;
    return child(pName);
  }
  if (pExisted)
    *pExisted = false;
  m_Object->insert(pName, Value(Object()));
  return child(pName);
}

void Group::clear() { m_Object->removeAll(); }

bool Group::eraseChild(StringRef pName) {
  if (!hasChild(pName))
    return false;
  return m_Object->remove(pName);
}
