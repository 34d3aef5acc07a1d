//===- HashTable.h - String-keyed open-addressing hash table --------------===//
//
// onnc::HashTable maps a name (StringRef) to a value. Linear probing with
// tombstones; each entry is one malloc'ed block holding the value, the key
// length and a copy of the key bytes (NUL-terminated), so a reference to an
// entry's value stays valid until that entry is erased (rehashing moves only
// the bucket records). Iteration is in bucket order.
//
//     onnc::HashTable<onnc::StringRef, ComputeGraph*> graphs;
//     bool existed = false;
//     auto* entry = graphs.insert("main", existed);
//     if (!existed) entry->value() = graph;
//     for (auto& e : graphs) use(e.key(), e.value());
//     auto it = graphs.find("main");        // graphs.end() when absent
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_ADT_HASHTABLE_H
#define ONNC_ADT_HASHTABLE_H

#include <onnc/ADT/StringRef.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace onnc {

/// Allocation policy of the hash table: malloc/calloc/free.
struct MallocAllocator {};

namespace internal {

/// h = h * 65599 + c over the key's bytes taken as signed 8-bit numbers, in
/// 32-bit unsigned arithmetic. The empty key hashes to 0.
template <unsigned Kind>
struct StringHasher {
  uint32_t operator()(StringRef pKey) const {
    uint32_t h = 0;
    for (size_t i = 0; i < pKey.size(); ++i)
      h = h * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(pKey[i])));
    return h;
  }
};

/// One member block: the value, the key length, the key bytes and a NUL.
template <typename KeyType, typename ValueType>
class Entry {
public:
  typedef ValueType value_type;

  ValueType& value() { return m_Value; }
  const ValueType& value() const { return m_Value; }
  StringRef key() const { return StringRef(m_KeyText, m_KeyLength); }
  uint32_t keyLength() const { return m_KeyLength; }
  const char* keyText() const { return m_KeyText; }

  /// A new block with a value-initialised value.
  static Entry* create(StringRef pKey) {
    // m_KeyText[1] holds the NUL; the key bytes extend the block.
    size_t size = sizeof(Entry) + pKey.size();
    void* mem = std::malloc(size);
    if (nullptr == mem)
      throw std::bad_alloc();
    Entry* entry = static_cast<Entry*>(mem);
    new (&entry->m_Value) ValueType();
    entry->m_KeyLength = static_cast<uint32_t>(pKey.size());
    if (!pKey.empty())
      std::memcpy(entry->m_KeyText, pKey.data(), pKey.size());
    entry->m_KeyText[pKey.size()] = '\0';
    return entry;
  }

  static void destroy(Entry* pEntry) {
    pEntry->m_Value.~ValueType();
    std::free(pEntry);
  }

private:
  Entry() = delete;
  ~Entry() = delete;

  ValueType m_Value;
  uint32_t m_KeyLength; // keys of any length (the field is 32 bits wide)
  char m_KeyText[1];
};

/// The bucket array and its counters; frees only the array.
template <typename KeyType, typename ValueType, typename HasherType,
          template <typename, typename> class EntryType>
class TableImpl {
public:
  typedef EntryType<KeyType, ValueType> entry_type;

  struct Bucket {
    uint32_t hash;
    entry_type* entry;
  };

  static const uint32_t NotFound = ~uint32_t(0);

  static entry_type* tombstone() { return reinterpret_cast<entry_type*>(uintptr_t(1)); }
  static bool isLive(const Bucket& pB) { return nullptr != pB.entry && tombstone() != pB.entry; }

  /// The first bucket count strictly greater than pRequest; past the table
  /// of primes, pRequest + 131101.
  static uint32_t nextSize(uint32_t pRequest) {
    static const uint32_t kHashTablePrimes[] = {
        1,     3,     17,    37,    67,    97,    197,   419,   977,   2593,   4099,
        8209,  12289, 16411, 20483, 32771, 49157, 65537, 98317, 131101, 196613};
    for (uint32_t p : kHashTablePrimes)
      if (p > pRequest)
        return p;
    return pRequest + 131101;
  }

  /// Eager tables allocate 17 empty buckets at once.
  explicit TableImpl(bool pEager = true)
      : m_Buckets(nullptr), m_NumBuckets(0), m_NumItems(0), m_NumTombstones(0) {
    if (pEager)
      allocate(nextSize(3));
  }

  virtual ~TableImpl() { std::free(m_Buckets); }

  TableImpl(const TableImpl&) = delete;
  TableImpl& operator=(const TableImpl&) = delete;

  uint32_t numBuckets() const { return m_NumBuckets; }
  uint32_t numItems() const { return m_NumItems; }
  uint32_t numTombstones() const { return m_NumTombstones; }
  size_t size() const { return m_NumItems; }
  bool empty() const { return 0 == m_NumItems; }
  bool hasBuckets() const { return nullptr != m_Buckets; }
  const Bucket* buckets() const { return m_Buckets; }

  uint32_t hash(StringRef pKey) const { return HasherType()(pKey); }

  /// The bucket holding pKey, or where it is to be inserted (its hash is
  /// stored there). Allocates 17 buckets when the table has no array.
  uint32_t lookupBucketFor(StringRef pKey) {
    if (nullptr == m_Buckets) {
      allocate(nextSize(16));
      m_NumItems = 0;
      m_NumTombstones = 0;
    }
    const uint32_t h = hash(pKey);
    uint32_t i = h % m_NumBuckets;
    uint32_t firstTombstone = NotFound;
    while (true) {
      Bucket& b = m_Buckets[i];
      if (nullptr == b.entry)
        break;
      if (tombstone() == b.entry) {
        if (NotFound == firstTombstone)
          firstTombstone = i;
      } else if (b.hash == h && b.entry->key().equals(pKey)) {
        return i;
      }
      i = (i + 1 == m_NumBuckets) ? 0 : i + 1;
    }
    if (NotFound != firstTombstone)
      i = firstTombstone;
    m_Buckets[i].hash = h;
    return i;
  }

  /// The bucket of the live entry with pKey, or NotFound (-1). Never
  /// changes the table.
  uint32_t findIndex(StringRef pKey) const {
    if (nullptr == m_Buckets)
      return NotFound;
    const uint32_t h = hash(pKey);
    uint32_t i = h % m_NumBuckets;
    while (true) {
      const Bucket& b = m_Buckets[i];
      if (nullptr == b.entry)
        return NotFound;
      if (tombstone() != b.entry && b.hash == h && b.entry->key().equals(pKey))
        return i;
      i = (i + 1 == m_NumBuckets) ? 0 : i + 1;
    }
  }

  /// The existing entry (pExisted = true) or a new one (pExisted = false).
  entry_type* insert(StringRef pKey, bool& pExisted) {
    uint32_t i = lookupBucketFor(pKey);
    Bucket& b = m_Buckets[i];
    if (isLive(b)) {
      pExisted = true;
      return b.entry;
    }
    if (tombstone() == b.entry)
      --m_NumTombstones;
    entry_type* entry = entry_type::create(pKey);
    m_Buckets[i].entry = entry;
    ++m_NumItems;
    rehash();
    pExisted = false;
    return entry;
  }

  /// The after-update check: grow past 3/4 load, rebuild at the same size
  /// when fewer than one bucket in eight is empty.
  void rehash() {
    const uint32_t n = m_NumBuckets, e = m_NumItems, t = m_NumTombstones;
    if (e * 4u > n * 3u)
      rebuild(nextSize(n));
    else if ((n - e - t) * 8u < n)
      rebuild(n);
  }

  /// Places the live buckets into a new array of pSize buckets (hashes are
  /// not recomputed, entries do not move).
  void rebuild(uint32_t pSize) {
    Bucket* old = m_Buckets;
    const uint32_t oldSize = m_NumBuckets;
    allocate(pSize);
    for (uint32_t i = 0; i < oldSize; ++i) {
      if (!isLive(old[i]))
        continue;
      uint32_t j = old[i].hash % pSize;
      while (nullptr != m_Buckets[j].entry)
        j = (j + 1 == pSize) ? 0 : j + 1;
      m_Buckets[j] = old[i];
    }
    std::free(old);
    m_NumTombstones = 0;
  }

protected:
  void allocate(uint32_t pSize) {
    void* mem = std::calloc(pSize, sizeof(Bucket));
    if (nullptr == mem)
      throw std::bad_alloc();
    m_Buckets = static_cast<Bucket*>(mem);
    m_NumBuckets = pSize;
  }

  Bucket* m_Buckets;
  uint32_t m_NumBuckets;
  uint32_t m_NumItems;
  uint32_t m_NumTombstones;
};

template <typename KeyType, typename ValueType, typename HasherType,
          template <typename, typename> class EntryType>
const uint32_t TableImpl<KeyType, ValueType, HasherType, EntryType>::NotFound;

} // namespace internal

template <typename KeyType, typename ValueType,
          typename HasherType = internal::StringHasher<5u>,
          template <typename, typename> class EntryType = internal::Entry,
          typename Alloc = MallocAllocator>
class HashTable : public internal::TableImpl<KeyType, ValueType, HasherType, EntryType> {
public:
  typedef internal::TableImpl<KeyType, ValueType, HasherType, EntryType> Impl;
  typedef typename Impl::entry_type entry_type;
  typedef typename Impl::Bucket Bucket;

  template <bool IsConst>
  class Iterator {
  public:
    typedef std::forward_iterator_tag iterator_category;
    typedef entry_type value_type;
    typedef std::ptrdiff_t difference_type;
    typedef typename std::conditional<IsConst, const entry_type*, entry_type*>::type pointer;
    typedef typename std::conditional<IsConst, const entry_type&, entry_type&>::type reference;
    typedef typename std::conditional<IsConst, const HashTable*, HashTable*>::type table_pointer;

    Iterator() : m_Table(nullptr), m_Index(0) {}
    Iterator(table_pointer pTable, uint32_t pIndex) : m_Table(pTable), m_Index(pIndex) {}
    template <bool C = IsConst, typename = typename std::enable_if<C>::type>
    Iterator(const Iterator<false>& pOther) : m_Table(pOther.table()), m_Index(pOther.index()) {}

    reference operator*() const { return *m_Table->m_Buckets[m_Index].entry; }
    pointer operator->() const { return m_Table->m_Buckets[m_Index].entry; }
    Iterator& operator++() {
      m_Index = m_Table->nextLive(m_Index + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator copy(*this);
      ++*this;
      return copy;
    }
    bool operator==(const Iterator& pOther) const {
      return m_Table == pOther.m_Table && m_Index == pOther.m_Index;
    }
    bool operator!=(const Iterator& pOther) const { return !(*this == pOther); }

    table_pointer table() const { return m_Table; }
    uint32_t index() const { return m_Index; }

  private:
    table_pointer m_Table;
    uint32_t m_Index;
  };

  typedef Iterator<false> iterator;
  typedef Iterator<true> const_iterator;

  /// Eager construction: 17 empty buckets.
  HashTable() : Impl(true) {}
  /// pEager false: no bucket array until the first insertion.
  explicit HashTable(bool pEager) : Impl(pEager) {}

  /// Copy that keeps every bucket position (and tombstone); each entry gets
  /// a new block holding a copy of the key and of the value.
  HashTable(const HashTable& pOther) : Impl(false) { copyFrom(pOther); }

  HashTable(HashTable&& pOther) noexcept : Impl(false) { takeFrom(pOther); }

  /// The target must hold no entries.
  HashTable& operator=(const HashTable& pOther) {
    if (this != &pOther) {
      clear();
      copyFrom(pOther);
    }
    return *this;
  }

  HashTable& operator=(HashTable&& pOther) noexcept {
    if (this != &pOther) {
      clear();
      takeFrom(pOther);
    }
    return *this;
  }

  ~HashTable() override { destroyEntries(); }

  iterator begin() { return iterator(this, nextLive(0)); }
  iterator end() { return iterator(this, this->m_NumBuckets); }
  const_iterator begin() const { return const_iterator(this, nextLive(0)); }
  const_iterator end() const { return const_iterator(this, this->m_NumBuckets); }

  iterator find(StringRef pKey) {
    uint32_t i = this->findIndex(pKey);
    return (Impl::NotFound == i) ? end() : iterator(this, i);
  }
  const_iterator find(StringRef pKey) const {
    uint32_t i = this->findIndex(pKey);
    return (Impl::NotFound == i) ? end() : const_iterator(this, i);
  }
  bool contains(StringRef pKey) const { return Impl::NotFound != this->findIndex(pKey); }

  /// Frees the entry at a bucket index from findIndex and marks the bucket
  /// deleted, then runs the after-update check.
  void erase(uint32_t pIndex) {
    Bucket& b = this->m_Buckets[pIndex];
    if (!Impl::isLive(b))
      return;
    entry_type::destroy(b.entry);
    b.entry = Impl::tombstone();
    --this->m_NumItems;
    ++this->m_NumTombstones;
    this->rehash();
  }

  /// Removes the entry of pKey; false when there is none.
  bool erase(StringRef pKey) {
    uint32_t i = this->findIndex(pKey);
    if (Impl::NotFound == i)
      return false;
    erase(i);
    return true;
  }

  void erase(iterator pIter) { erase(pIter.index()); }

  /// Removes every entry. A table that has entries loses its bucket array
  /// (the next insertion allocates 17 buckets); an empty one is unchanged.
  void clear() {
    if (0 == this->m_NumItems)
      return;
    destroyEntries();
    std::free(this->m_Buckets);
    this->m_Buckets = nullptr;
    this->m_NumBuckets = 0;
    this->m_NumItems = 0;
    this->m_NumTombstones = 0;
  }

private:
  template <bool> friend class Iterator;

  uint32_t nextLive(uint32_t pFrom) const {
    if (0 == this->m_NumItems)
      return this->m_NumBuckets;
    uint32_t i = pFrom;
    while (i < this->m_NumBuckets && !Impl::isLive(this->m_Buckets[i]))
      ++i;
    return i;
  }

  void destroyEntries() {
    if (0 == this->m_NumItems || nullptr == this->m_Buckets)
      return;
    for (uint32_t i = 0; i < this->m_NumBuckets; ++i) {
      if (Impl::isLive(this->m_Buckets[i])) {
        entry_type::destroy(this->m_Buckets[i].entry);
        this->m_Buckets[i].entry = nullptr;
      }
    }
  }

  void copyFrom(const HashTable& pOther) {
    std::free(this->m_Buckets);
    this->m_Buckets = nullptr;
    this->m_NumBuckets = pOther.m_NumBuckets;
    this->m_NumItems = pOther.m_NumItems;
    this->m_NumTombstones = pOther.m_NumTombstones;
    if (nullptr == pOther.m_Buckets) {
      this->m_NumBuckets = 0;
      return;
    }
    void* mem = std::malloc(sizeof(Bucket) * pOther.m_NumBuckets);
    if (nullptr == mem)
      throw std::bad_alloc();
    this->m_Buckets = static_cast<Bucket*>(mem);
    std::memcpy(this->m_Buckets, pOther.m_Buckets, sizeof(Bucket) * pOther.m_NumBuckets);
    for (uint32_t i = 0; i < this->m_NumBuckets; ++i) {
      if (!Impl::isLive(pOther.m_Buckets[i]))
        continue;
      entry_type* entry = entry_type::create(pOther.m_Buckets[i].entry->key());
      entry->value() = pOther.m_Buckets[i].entry->value();
      this->m_Buckets[i].entry = entry;
    }
  }

  void takeFrom(HashTable& pOther) {
    std::free(this->m_Buckets);
    this->m_Buckets = pOther.m_Buckets;
    this->m_NumBuckets = pOther.m_NumBuckets;
    this->m_NumItems = pOther.m_NumItems;
    this->m_NumTombstones = pOther.m_NumTombstones;
    pOther.m_Buckets = nullptr;
    pOther.m_NumBuckets = 0;
    pOther.m_NumItems = 0;
    pOther.m_NumTombstones = 0;
  }
};

} // namespace onnc

#endif
