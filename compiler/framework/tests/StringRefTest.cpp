//===- StringRefTest.cpp --------------------------------------------------===//
#include <onnc/ADT/StringRef.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <sstream>

using namespace onnc;

namespace {

// Goes through operator<< and not str(), because printing treats a null text specially.
std::string printed(StringRef pStr) {
  std::ostringstream os;
  os << pStr;
  return os.str();
}

// Copies the pieces into strings, so that the vectors compare by content and failures print
// readable text.
std::vector<std::string> strs(const std::vector<StringRef>& pPieces) {
  std::vector<std::string> result;
  for (StringRef p : pPieces)
    result.push_back(p.str());
  return result;
}

} // anonymous namespace

TEST(StringRefTest, ConstructionAndPrinting) {
  // The cast selects the constructor from a C string. A null pointer gives length 0 but prints as
  // "(null)", while an empty text prints nothing.
  StringRef null(static_cast<const char*>(nullptr));
  EXPECT_EQ(0u, null.size());
  EXPECT_EQ("(null)", printed(null));
  EXPECT_EQ("", printed(StringRef("")));
  std::string s("abc");
  StringRef r(s);
  // The same pointer shows that nothing is copied: the string must outlive the reference.
  EXPECT_EQ(s.data(), r.data());
  EXPECT_EQ(3u, r.size());
  EXPECT_EQ("ab", printed(StringRef("abc", 2)));
  // Two empty texts are equal whatever their pointers.
  EXPECT_TRUE(StringRef().equals(StringRef("")));
}

TEST(StringRefTest, Comparison) {
  // The result is exactly -1, 0 or 1, not a difference of bytes. The first differing byte decides
  // before the length does, so "b" sorts after "abc", and a prefix sorts before the longer text.
  EXPECT_EQ(-1, StringRef("ab").compare("abc"));
  EXPECT_EQ(1, StringRef("abc").compare("ab"));
  EXPECT_EQ(1, StringRef("b").compare("abc"));
  EXPECT_EQ(0, StringRef("abc").compare("abc"));
  // Bytes compare unsigned: 0xE9 sorts after 'z'.
  EXPECT_EQ(1, StringRef("\xE9").compare("z"));
  EXPECT_TRUE(StringRef("ReLU").equalsLower("relu"));
  // Only ASCII letters are folded: these bytes are the upper and lower case of one letter in
  // Latin-1 and still differ.
  EXPECT_FALSE(StringRef("\xC9").equalsLower("\xE9"));
  EXPECT_EQ(0, StringRef("ABC").compareLower("abc"));
  EXPECT_EQ(-1, StringRef("ABC").compareLower("abd"));
  EXPECT_TRUE(StringRef("abc").startsWith(""));
  EXPECT_TRUE(StringRef("abc").endsWith("bc"));
  EXPECT_FALSE(StringRef("bc").endsWith("abc"));
}

TEST(StringRefTest, Search) {
  StringRef ten("0123456789");
  // An empty needle is found at the start position itself. Starting at 3 in "xxab" misses the
  // match at 2, and a start beyond the end finds nothing.
  EXPECT_EQ(3u, ten.find(StringRef(""), 3));
  EXPECT_EQ(StringRef::npos, StringRef("xxab").find(StringRef("ab"), 3));
  EXPECT_EQ(2u, StringRef("xxab").find(StringRef("ab"), 1));
  EXPECT_EQ(StringRef::npos, StringRef("abc").find('a', 5));
  // The second argument of rfind is an exclusive end: with 0 no character is looked at, with 1
  // only the one at index 0.
  EXPECT_EQ(StringRef::npos, StringRef("abc").rfind('a', 0));
  EXPECT_EQ(0u, StringRef("abc").rfind('a', 1));
  EXPECT_EQ(3u, StringRef("abc").rfind(StringRef("")));
  EXPECT_EQ(StringRef::npos, StringRef("ab").rfind(StringRef("abc")));
  EXPECT_EQ(3u, StringRef("abcabc").rfind(StringRef("abc")));
  EXPECT_EQ(0u, StringRef("a  ").findLastNotOf(' '));
  EXPECT_EQ(StringRef::npos, StringRef("   ").findLastNotOf(' '));
  // The second argument names a set of characters. The search starts at 2, past the comma at 1,
  // and stops at the semicolon at 3.
  EXPECT_EQ(3u, StringRef("a,b;c").findFirstOf(";,", 2));
  EXPECT_EQ(2u, StringRef("  x").findFirstNotOf(StringRef(" y"), 1));
  EXPECT_EQ(StringRef::npos, StringRef("  ").findFirstNotOf(StringRef(" "), 0));
  EXPECT_EQ(3u, StringRef("a,b;c").findLastOf(";,"));
  EXPECT_EQ(4u, StringRef("a,b;c").findLastNotOf(";,"));
  // Overlapping matches count, at 0, 1 and 2 here. An empty needle matches at each position and at
  // the end, so "abc" gives 3 + 1.
  EXPECT_EQ(3u, StringRef("aaaa").count(StringRef("aa")));
  EXPECT_EQ(4u, StringRef("abc").count(StringRef("")));
  EXPECT_EQ(0u, StringRef("a").count(StringRef("ab")));
  EXPECT_EQ(2u, StringRef("a,b,").count(','));
}

// The long-text search path (skip table) against std::string::find.
TEST(StringRefTest, LongSearchMatchesStdString) {
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string text, needle;
    // Texts have 16 to 79 characters and needles 1 to 6. With only three letters, full and partial
    // matches are frequent, which exercises the skips.
    size_t len = 16 + rng() % 64, nlen = 1 + rng() % 6;
    for (size_t i = 0; i < len; ++i)
      text.push_back("abc"[rng() % 3]);
    for (size_t i = 0; i < nlen; ++i)
      needle.push_back("abc"[rng() % 3]);
    // Reaches up to len + 1, so starts at the end and one past it are covered.
    size_t from = rng() % (len + 2);
    size_t expect = text.find(needle, from);
    // Maps the standard library's npos to StringRef's, so the test does not depend on the two
    // being equal.
    ASSERT_EQ(expect == std::string::npos ? StringRef::npos : expect,
              StringRef(text).find(StringRef(needle), from))
        << text << " / " << needle << " from " << from;
  }
}

TEST(StringRefTest, Slicing) {
  StringRef abc("abc");
  // Positions out of range are no error: a start past the end, or a slice whose end lies before
  // its start, gives an empty text.
  EXPECT_EQ("", abc.substr(5, 2).str());
  EXPECT_EQ("bc", abc.substr(1).str());
  EXPECT_EQ("", StringRef("abcd").slice(2, 1).str());
  EXPECT_EQ("bc", StringRef("abcd").slice(1, 3).str());
  // Dropping more than the length differs by side: dropBack(5) leaves "abc" whole, dropFront(5)
  // below leaves nothing.
  EXPECT_EQ("abc", abc.dropBack(5).str());
  EXPECT_EQ("abc", abc.dropBack(0).str());
  EXPECT_EQ("a", abc.dropBack(2).str());
  EXPECT_EQ("", abc.dropFront(5).str());
  EXPECT_EQ("ABC", abc.upper());
  EXPECT_EQ("abc", StringRef("AbC").lower());
}

TEST(StringRefTest, Split) {
  // Without a separator the whole text is the first half, and the second has a null pointer, not
  // just length 0.
  auto kv = StringRef("key").split('=');
  EXPECT_EQ("key", kv.first.str());
  EXPECT_TRUE(kv.second.empty());
  EXPECT_EQ(nullptr, kv.second.data());
  auto ab = StringRef("a::b::c").split(StringRef("::"));
  EXPECT_EQ("a", ab.first.str());
  EXPECT_EQ("b::c", ab.second.str());

  // A maxSplit of -1 sets no limit and 0 leaves the text whole. With 1, "a,,b," is cut once and
  // the rest ",b," stays as it is, separators included. keepEmpty decides whether the empty pieces
  // between and after separators are kept.
  struct Case {
    int maxSplit;
    bool keepEmpty;
    std::vector<std::string> expect;
  } cases[] = {
      {-1, false, {"a", "b"}},
      {-1, true, {"a", "", "b", ""}},
      {1, false, {"a", ",b,"}},
      {0, true, {"a,,b,"}},
  };
  for (const Case& c : cases) {
    std::vector<StringRef> out;
    StringRef("a,,b,").split(out, ',', c.maxSplit, c.keepEmpty);
    EXPECT_EQ(c.expect, strs(out)) << c.maxSplit << " " << c.keepEmpty;
    std::vector<StringRef> out2;
    StringRef("a::::b::").split(out2, StringRef("::"), c.maxSplit, c.keepEmpty);
    std::vector<std::string> expect2;
    for (std::string e : c.expect) {
      // Turns the expected pieces into those for the longer separator, ",b," into "::b::". Moving
      // on by 2 steps over the text just put in.
      for (size_t p = 0; (p = e.find(',', p)) != std::string::npos; p += 2)
        e.replace(p, 1, "::");
      expect2.push_back(e);
    }
    EXPECT_EQ(expect2, strs(out2));
  }
  // Pieces are appended after what the vector holds.
  std::vector<StringRef> out{StringRef("x")};
  StringRef("p q").split(out, ' ');
  EXPECT_EQ((std::vector<std::string>{"x", "p", "q"}), strs(out));
}

TEST(StringRefTest, UnsignedIntegerTable) {
  // Radix 0 takes the radix from the prefix, and a leading 0 means octal, so "017" is 15 and "08"
  // fails. With an explicit radix the prefix is not skipped: "0x10" in radix 16 stops at the x.
  // The long texts are the largest 64-bit value and one more.
  struct Case {
    const char* text;
    unsigned radix;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0x1F", 0, true, 31},     {"0b101", 0, true, 5},   {"0o17", 0, true, 15},
      {"017", 0, true, 15},      {"0", 0, true, 0},       {"08", 0, false, 0},
      {"", 0, false, 0},         {"12a", 0, false, 0},    {"0x10", 16, false, 0},
      {"ff", 16, true, 255},     {"FF", 16, true, 255},   {"z", 36, true, 35},
      {"0x", 0, false, 0},       {"-1", 0, false, 0},     {" 1", 10, false, 0},
      {"18446744073709551615", 0, true, UINT64_MAX},
      {"18446744073709551616", 0, false, 0},
      {"0xffffffffffffffff", 0, true, UINT64_MAX},
      {"0x10000000000000000", 0, false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a read that reports success without storing anything
    // is noticed, even for "0".
    uint64_t v = 12345;
    bool ok = StringRef(c.text).getAsInteger(c.radix, v);
    EXPECT_EQ(c.ok, ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
  // A failed read leaves the digits read so far.
  uint64_t v = 0;
  EXPECT_FALSE(StringRef("12a").getAsInteger(10, v));
  EXPECT_EQ(12u, v);
}

TEST(StringRefTest, SignedIntegerTable) {
  // The negative range reaches one further than the positive: 9223372036854775808 is read only
  // with a minus. One sign is allowed, and it comes before the prefix, so "-0x10" is -16.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"-", false, 0},
      {"-0", true, 0},
      {"-0x10", true, -16},
      {"42", true, 42},
      {"--1", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 777;
    bool ok = StringRef(c.text).getAsInteger(0, v);
    EXPECT_EQ(c.ok, ok) << c.text;
    EXPECT_EQ(c.ok ? c.value : 777, v) << c.text; // unchanged on failure
  }
}

// Cross-check against the C library: for digit strings in every radix the
// read succeeds exactly when strtoull consumes the whole text without range
// error, with the same value.
TEST(StringRefTest, UnsignedMatchesStrtoull) {
  std::mt19937_64 rng(2024);
  // Lower case letters stand at 10 to 35 and upper case at 36 to 61, so adding 26 changes the
  // case: 'a' at 10 becomes 'A' at 36.
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int trial = 0; trial < 20000; ++trial) {
    // Covers radix 2 to 36. With up to 24 digits many texts overflow 64 bits in the larger
    // radixes, so range errors are compared too.
    unsigned radix = 2 + rng() % 35;
    size_t len = 1 + rng() % 24;
    std::string text;
    for (size_t i = 0; i < len; ++i) {
      // Mostly valid digits of the radix, sometimes a digit that is not.
      unsigned d = (rng() % 10 == 0) ? rng() % 36 : rng() % radix;
      char c = digits[d];
      if (d >= 10 && rng() % 2)
        c = digits[d + 26];
      text.push_back(c);
    }
    if (radix == 16 && text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
      continue; // strtoull skips a 0x prefix in radix 16
    // strtoull sets errno on an error but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    unsigned long long expect = std::strtoull(text.c_str(), &end, static_cast<int>(radix));
    // Both tests are needed: an overflowing text is still consumed to its end and shows only as
    // ERANGE, while a bad digit leaves end before the terminator.
    bool expectOk = (*end == '\0') && errno != ERANGE;
    uint64_t got = 0;
    bool ok = StringRef(text).getAsInteger(radix, got);
    ASSERT_EQ(expectOk, ok) << text << " radix " << radix;
    if (ok) {
      ASSERT_EQ(expect, got) << text << " radix " << radix;
    }
  }
  // Radix detection against strtoull's base 0 on decimal, octal and hex texts.
  for (int trial = 0; trial < 5000; ++trial) {
    // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted ones would nearly
    // all be close to full length.
    uint64_t n = rng() >> (rng() % 64);
    std::ostringstream os;
    // Takes the three notations in turn; 8 would be written as "8", "010" or "0x8".
    switch (trial % 3) {
    case 0: os << n; break;
    case 1: os << "0" << std::oct << n; break;
    case 2: os << "0x" << std::hex << n; break;
    }
    uint64_t got = 0;
    ASSERT_TRUE(StringRef(os.str()).getAsInteger(0, got)) << os.str();
    ASSERT_EQ(std::strtoull(os.str().c_str(), nullptr, 0), got) << os.str();
  }
}
