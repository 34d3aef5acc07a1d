//===- HashTableTest.cpp --------------------------------------------------===//
#include <onnc/ADT/HashTable.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace onnc;

// The table shape shared by the tests below: string keys, of which each entry holds its own copy,
// and int values.
typedef HashTable<StringRef, int> Table;

TEST(HashTableTest, Hash) {
  internal::StringHasher<5u> h;
  EXPECT_EQ(97u, h("a"));
  EXPECT_EQ(98u, h("b"));
  EXPECT_EQ(632064625u, h("value"));
  // The byte is taken as a signed char: 0xFF is -1, which wraps to 4294967295 instead of giving
  // 255.
  EXPECT_EQ(4294967295u, h("\xFF"));
  EXPECT_EQ(0u, h(""));
  EXPECT_EQ(1u, h("value") % 17);
}

TEST(HashTableTest, GrowthThresholds) {
  Table t;
  EXPECT_EQ(17u, t.numBuckets());
  bool existed;
  // Twelve items still fit in 17 buckets, as 4 * 12 = 48 is within 3 * 17 = 51. The thirteenth
  // gives 52 and forces the step to 37.
  for (int i = 0; i < 12; ++i)
    t.insert("k" + std::to_string(i), existed)->value() = i;
  EXPECT_EQ(17u, t.numBuckets());
  t.insert("k12", existed);
  EXPECT_EQ(37u, t.numBuckets());
  // Brings the table to 27 items: 4 * 27 = 108 is within 3 * 37 = 111, while the next insert gives
  // 112 and moves it to 67.
  for (int i = 13; i < 27; ++i)
    t.insert("k" + std::to_string(i), existed);
  EXPECT_EQ(37u, t.numBuckets());
  t.insert("k27", existed);
  EXPECT_EQ(67u, t.numBuckets());
  // Entries survive the rebuilds.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(i, t.find("k" + std::to_string(i))->value());
  EXPECT_EQ(Table::Impl::nextSize(196613), 196613u + 131101u);
  // The next size is larger than the argument, so 16 gives 17.
  EXPECT_EQ(Table::Impl::nextSize(16), 17u);
}

TEST(HashTableTest, InsertExistingAndTombstones) {
  Table t;
  // Starts as true so that the false below must have been written by insert().
  bool existed = true;
  auto* e = t.insert("x", existed);
  EXPECT_FALSE(existed);
  e->value() = 5;
  EXPECT_EQ(e, t.insert("x", existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(1u, t.numItems());

  // "a" and "r" share bucket 12 of 17 (97 and 114): erase "a", insert "r"
  // into the tombstone on its probe path.
  t.insert("a", existed);
  uint32_t ia = t.findIndex("a");
  EXPECT_EQ(12u, ia);
  t.erase(ia);
  EXPECT_EQ(1u, t.numTombstones());
  EXPECT_EQ(Table::NotFound, t.findIndex("a"));
  t.insert("r", existed);
  EXPECT_EQ(12u, t.findIndex("r"));
  EXPECT_EQ(0u, t.numTombstones());

  // The empty key is a key.
  t.insert("", existed)->value() = 9;
  // The hash of the empty string is 0, so its home is bucket 0.
  EXPECT_EQ(0u, t.findIndex("") );
  EXPECT_EQ(9, t.find("")->value());
}

TEST(HashTableTest, TombstonesForceASameSizeRebuild) {
  Table t;
  bool existed;
  // 12 live entries leave 5 empty buckets; each erase + new insert uses one
  // more empty bucket until fewer than one in eight is empty.
  for (int i = 0; i < 12; ++i)
    t.insert("k" + std::to_string(i), existed);
  int next = 100;
  // A round can leave no tombstone, as when the new key lands in the bucket just freed; the loop
  // stops at the first round that leaves one.
  for (int round = 0; round < 10 && t.numTombstones() == 0; ++round) {
    t.erase(StringRef("k" + std::to_string(round)));
    EXPECT_EQ(17u, t.numBuckets()); // a removal never rehashes away tombstones below the limit
    t.insert("n" + std::to_string(next++), existed);
  }
  uint32_t empty = t.numBuckets() - t.numItems() - t.numTombstones();
  // With 17 buckets this asks for at least three empty ones: 2 * 8 = 16 is too few, 3 * 8 = 24 is
  // enough.
  EXPECT_GE(empty * 8, t.numBuckets());
  EXPECT_EQ(17u, t.numBuckets()); // never shrinks nor grows at this load
}

TEST(HashTableTest, NoArrayTables) {
  Table t(false);
  EXPECT_FALSE(t.hasBuckets());
  // A lookup that cannot insert leaves the table without an array; lookupBucketFor() has to
  // allocate one, since it must return a bucket.
  EXPECT_EQ(Table::NotFound, t.findIndex("a"));
  EXPECT_FALSE(t.hasBuckets());
  t.lookupBucketFor("a");
  EXPECT_EQ(17u, t.numBuckets());

  Table full;
  bool existed;
  full.insert("a", existed);
  full.clear();
  EXPECT_FALSE(full.hasBuckets());
  full.insert("b", existed);
  EXPECT_EQ(17u, full.numBuckets());
}

TEST(HashTableTest, CopyKeepsPositionsAndRandomOpsMatchStdMap) {
  // The fixed seed repeats the same operations in each run. With 600 possible keys over 20000
  // steps, keys are overwritten and erased many times.
  std::mt19937 rng(11);
  Table t;
  std::map<std::string, int> ref;
  bool existed;
  for (int step = 0; step < 20000; ++step) {
    std::string key = "key" + std::to_string(rng() % 600);
    if (rng() % 3 == 0) {
      EXPECT_EQ(ref.erase(key) == 1, t.erase(StringRef(key)));
    } else {
      int v = static_cast<int>(rng());
      t.insert(key, existed)->value() = v;
      EXPECT_EQ(ref.count(key) == 1, existed);
      ref[key] = v;
    }
    ASSERT_EQ(ref.size(), t.size());
    // At least one bucket must stay truly empty, because a probe for an absent key ends there.
    ASSERT_LT(t.numItems() + t.numTombstones(), t.numBuckets());
    ASSERT_LE(4 * t.numItems(), 3 * t.numBuckets());
  }
  for (const auto& kv : ref)
    ASSERT_EQ(kv.second, t.find(kv.first)->value());

  Table copy(t);
  auto a = t.begin(), b = copy.begin();
  for (; a != t.end() && b != copy.end(); ++a, ++b) {
    // Equal indices show that the copy keeps the bucket layout and does not insert the keys anew.
    EXPECT_EQ(a.index(), b.index());
    EXPECT_EQ(a->key(), b->key());
    EXPECT_NE(a->key().data(), b->key().data()); // its own key copy
  }
  EXPECT_TRUE(a == t.end() && b == copy.end());
}
