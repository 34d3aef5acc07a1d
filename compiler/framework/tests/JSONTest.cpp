//===- JSONTest.cpp - Values, reader, groups, storage, statistics ---------===//
#include <onnc/Analysis/Statistics.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/JSON/Group.h>
#include <onnc/JSON/Reader.h>
#include <onnc/JSON/Storage.h>
#include <onnc/JSON/Value.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/Directory.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>

#include <onnc/Testing/CapturedDiagnostics.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace onnc;
using namespace onnc::json;

namespace {

// Checks JSON from text to file: Reader turns text into a Value, Group gives typed access to an
// Object, and Storage owns a document and may write it back when destroyed. The counters at the
// end keep their values in such groups as well. Diagnostics collect in m_Diag, so a test clears it
// before it compares a whole message. The files are named relative to the working directory, and
// several tests first remove what an earlier step left under a name.
class JSONTest : public onnc::CapturedDiagnosticsTest {
protected:

  /// A new logger with fresh counts (each rejected text reports two errors).
  void freshLogger() { diagnostic::getReporter()->setLogger(new diagnostic::StreamLog(*m_Stream)); }

  // Prints to a plain stream, so members of an object stand on lines of their own but without
  // indentation.
  static std::string text(const Value& pV) {
    std::ostringstream os;
    pV.print(os);
    return os.str();
  }

};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of crashing.
std::string readFile(const std::string& pPath) {
  std::ifstream in(pPath);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // anonymous namespace

TEST_F(JSONTest, PrintingAndEscaping) {
  // The integer is held as signed, so a value with all 64 bits set prints as -1.
  EXPECT_EQ("-1", text(Value(static_cast<unsigned long long>(~0ULL))));
  EXPECT_EQ("0.1", text(Value(0.1)));
  // A whole floating value prints without a decimal point, so its text reads back as an integer.
  EXPECT_EQ("2", text(Value(2.0)));
  EXPECT_EQ("1e+20", text(Value(1e20)));
  EXPECT_EQ("true", text(Value(true)));
  EXPECT_EQ("null", text(Value(Notation::NullKind)));
  // An undefined value prints nothing at all, unlike null.
  EXPECT_EQ("", text(Value()));
  EXPECT_EQ("\"a\\\"b\\\\c\\nd\\u0001\"", text(Value("a\"b\\c\nd\x01")));
  Array arr;
  EXPECT_EQ("[ ]", text(Value(arr)));
  arr.push_back(Value(1));
  arr.push_back(Value(2));
  EXPECT_EQ("[ 1, 2 ]", text(Value(arr)));
  // A reference that is not NUL-terminated at its length is not read past it.
  const char buffer[] = {'a', 'b', 'c'};
  EXPECT_EQ("\"ab\"", text(Value(StringRef(buffer, 2))));
}

TEST_F(JSONTest, ObjectPrintsThroughAnIndentingStream) {
  Object inner;
  inner.write("c", Value(true));
  Object outer;
  outer.write("a", Value(1));
  outer.write("b", Value(inner));
  std::ostringstream out;
  {
    // The block destroys the indenting stream before the text in out is compared.
    BasicIndentOStream os(out);
    BasicIndentOStreamBuf::setIndentWidth(2);
    Value(outer).print(os);
  }
  EXPECT_EQ("{\n  \"a\": 1,\n  \"b\": {\n    \"c\": true\n  }\n}", out.str());
  std::ostringstream empty;
  Object().print(empty);
  EXPECT_EQ("{\n}", empty.str());
}

TEST_F(JSONTest, ObjectSemantics) {
  Object obj;
  EXPECT_TRUE(obj.insert("k", Value(1)));
  // insert() keeps the value already there, while write() below replaces it. Both return false for
  // a key that exists, so false from write() does not mean that nothing was stored.
  EXPECT_FALSE(obj.insert("k", Value(2)));
  EXPECT_EQ(1, obj["k"].toInteger());
  EXPECT_FALSE(obj.write("k", Value("text")));
  EXPECT_STREQ("text", obj["k"].toString());
  // Assignment over a payload releases it (checked by the sanitizer build);
  // self-assignment and assignment from a member keep the data.
  Value v("first");
  v = Value("second");
  v = v;
  EXPECT_STREQ("second", v.toString());
  Value tree(obj);
  // The source lies inside the payload that the assignment releases, so it must be copied or taken
  // out before the old tree is freed.
  tree = tree.asObject()["k"];
  EXPECT_STREQ("text", tree.toString());

  Object copy(obj);
  copy.write("k", Value(3));
  EXPECT_STREQ("text", obj["k"].toString()); // the source is unchanged

  bool existed = true;
  // obtain() adds a missing key with an undefined value, which the caller is then expected to
  // fill.
  obj.obtain("new", existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(obj["new"].isUndefined());
  obj.removeAll();
  EXPECT_FALSE(obj.hasBuckets());

  // Unlike std::map, the subscript does not create a missing entry. The table has no buckets at
  // this point, so the lookup must cope with that too.
  EXPECT_THROW(obj["missing"], FatalError);
  EXPECT_NE(std::string::npos,
            m_Diag.find("Fatal: Object::operator[](\"missing\"): cannot find value by key missing"));

  Value moved(Value(1.5L));
  Value target(std::move(moved));
  EXPECT_EQ(1.5L, target.toFloating());
  // A move leaves the source undefined, so the payload has one owner.
  EXPECT_TRUE(moved.isUndefined());
}

TEST_F(JSONTest, ReaderAcceptsAndRejects) {
  Reader reader;
  Value v;
  ASSERT_TRUE(reader.parse(std::string("[1, 2.5, true, null, \"x\"]"), v));
  ASSERT_TRUE(v.isArray());
  const Array& a = v.asArray();
  ASSERT_EQ(5u, a.size());
  EXPECT_TRUE(a[0].isInteger());
  EXPECT_TRUE(a[1].isFloating());
  EXPECT_TRUE(a[2].isBool());
  EXPECT_TRUE(a[3].isNull());
  EXPECT_STREQ("x", a[4].toString());

  Value untouched(7);
  // Success does not mean that a value was produced: the target keeps its old content, so a caller
  // has to initialise it.
  EXPECT_TRUE(reader.parse(std::string("TRUE"), untouched)); // only skipped characters
  EXPECT_EQ(7, untouched.toInteger());
  EXPECT_TRUE(reader.parse(std::string(""), untouched));
  EXPECT_EQ(7, untouched.toInteger());

  struct Case {
    const char* text;
    const char* expect; // printed form
  } accepted[] = {
      {"True", "true"},         {"{}", "{\n}"},         {"[]", "[ ]"},
      {"{\"k\": 1, \"k\": 2}", "{\n\"k\": 1\n}"},       {"-", "0"},
      {"\"a\\\"b\"", "\"a\\\"b\""}, {"\"\\u00e9\\n\"", "\"\xC3\xA9\\n\""},
      {"2147483647", "2147483647"}, {"-2147483648", "-2147483648"},
      {"\"abc", ""}, // an unclosed quote starts nothing
  };
  for (const Case& c : accepted) {
    Value out;
    EXPECT_TRUE(reader.parse(std::string(c.text), out)) << c.text;
    EXPECT_EQ(c.expect, text(out)) << c.text;
  }

  // The integers sit just outside a limit: 2147483648 is one above the largest 32-bit value, and
  // 4294967297 would silently become 1 if cut to 32 bits. The last one is below the smallest
  // 64-bit value, so overflow of the wider type must be caught as well.
  const char* rejected[] = {"[1, 2,]", "{\"a\": 1,}", "[1 2]", "{1: 2}", "[", "1 2",
                            "4294967297", "2147483648", "-2147483649", "[-9223372036854775809]"};
  for (const char* t : rejected) {
    Value out;
    m_Diag.clear();
    freshLogger();
    EXPECT_FALSE(reader.parse(std::string(t), out)) << t;
    EXPECT_NE(std::string::npos, m_Diag.find("Error: Parsing JSON file: FROM STRING: ")) << m_Diag;
    EXPECT_NE(std::string::npos, m_Diag.find("Error: Error parsing JSON file: given string\n"))
        << m_Diag;
  }
  m_Diag.clear();
  freshLogger();
  Value out;
  EXPECT_FALSE(reader.parse(std::string("{\n \"a\": ]"), out));
  // Positions are line and column counted from 1, with the end excluded: in the second line the
  // bracket is the seventh character, after a space, the quoted key, the colon and another space.
  EXPECT_NE(std::string::npos, m_Diag.find("FROM STRING: 2.7-2.8: syntax error")) << m_Diag;
  m_Diag.clear();
  EXPECT_FALSE(reader.parse(std::string("4294967297"), out));
  EXPECT_NE(std::string::npos, m_Diag.find("integer 4294967297 does not fit in 32 bits")) << m_Diag;
  m_Diag.clear();
  EXPECT_FALSE(reader.parse(std::string("{\"n\": -2147483649}"), out));
  EXPECT_NE(std::string::npos, m_Diag.find("integer -2147483649 does not fit in 32 bits")) << m_Diag;

  // One level more than the reader allows, so the nesting limit is reported before the missing
  // closing brackets are.
  std::string deep(Reader::MaxDepth + 1, '[');
  m_Diag.clear();
  EXPECT_FALSE(reader.parse(deep, out));
  EXPECT_NE(std::string::npos, m_Diag.find("memory exhausted"));

  // read() returns 1 on failure, whereas parse() returns false; the two results must not be tested
  // the same way.
  EXPECT_EQ(1, reader.read(Path("no/such/file.json"), out));
}

// A document is read once through one descriptor, as a regular file: a link
// at the name (dangling or not), a FIFO and a folder are refused with the
// reason, never followed nor waited on, and the value is left as it was;
// the store says so in one line naming the file.
TEST_F(JSONTest, ReadTakesOnlyARegularFile) {
  { std::ofstream("theirs.json") << "{\"n\": 7}"; }
  const struct {
    const char* kind;
    const char* why;
  } kCases[] = {{"link", "it is a symbolic link, not a regular file"},
                {"dangling link", "it is a symbolic link, not a regular file"},
                {"fifo", "it is a FIFO, not a regular file"},
                {"folder", "it is a directory, not a regular file"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    // The previous round may have left a link, a FIFO or a folder. unlink removes the first two
    // and rmdir the last; the call that does not fit simply fails.
    const std::string kind = c.kind;
    ::unlink("at.json");
    ::rmdir("at.json");
    if (kind == "link")
      ASSERT_EQ(0, ::symlink("theirs.json", "at.json"));
    else if (kind == "dangling link")
      ASSERT_EQ(0, ::symlink("nowhere.json", "at.json"));
    else if (kind == "fifo")
      ASSERT_EQ(0, ::mkfifo("at.json", 0600));
    else
      ASSERT_EQ(0, ::mkdir("at.json", 0700));
    Reader reader;
    Value kept(3);
    std::string why;
    m_Diag.clear();
    EXPECT_EQ(1, reader.read(Path("at.json"), kept, nullptr, &why));
    EXPECT_EQ(c.why, why);
    EXPECT_EQ(3, kept.toInteger());
    {
      // Write-back is requested and the store is destroyed at the end of the block. The exact
      // message and the unchanged theirs.json below show that a store without a document writes
      // nothing.
      Storage store(Path("at.json"), Storage::WriteBack);
      EXPECT_FALSE(store.hasDocument());
    }
    EXPECT_EQ("Error: can not open configuration file:'at.json': " + why + "\n", m_Diag);
    EXPECT_EQ("{\"n\": 7}", readFile("theirs.json"));
  }
  ::unlink("at.json");
  ::rmdir("at.json");
}

TEST_F(JSONTest, GroupReads) {
  Object obj;
  obj.write("value", Value(3));
  obj.write("f", Value(3.0));
  obj.write("s", Value("3"));
  // Parsed integers must fit in 32 bits, but a value built in code may be wider. Read as int this
  // one gives its low 32 bits, 7; read as long long it comes back whole.
  obj.write("big", Value(static_cast<long long>((1LL << 32) + 7)));
  Array mixed;
  mixed.push_back(Value(1));
  mixed.push_back(Value(2));
  mixed.push_back(Value(3.5));
  obj.write("mixed", Value(mixed));
  Array ints;
  ints.push_back(Value(4));
  obj.write("ints", Value(ints));
  obj.write("child", Value(Object()));
  // The group is a view of obj and holds no copy: children made through g are counted by
  // obj.size() below, so obj must outlive it.
  Group g(&obj);

  EXPECT_EQ(3, g.get("value", -5));
  // The type of the default selects the type wanted, and a member of another kind yields the
  // default. Nothing is converted: 3.0 is not taken as an int, nor the integer 3 as a floating
  // value.
  EXPECT_EQ(-5, g.get("f", -5));
  EXPECT_EQ(-5, g.get("s", -5));
  EXPECT_EQ(0.5, g.get("value", 0.5));
  EXPECT_EQ(3.0, g.get("f", 0.5));
  EXPECT_EQ(7, g.get("big", 0));
  EXPECT_EQ((1LL << 32) + 7, g.get("big", static_cast<long long>(0)));
  EXPECT_EQ("3", g.get("s", "fallback").str());
  // One element of the wrong kind rejects the whole list; the two integers before 3.5 are not
  // returned.
  EXPECT_EQ((std::vector<int>{9}), g.getList("mixed", std::vector<int>{9}));
  EXPECT_EQ((std::vector<int>{4}), g.getList("ints", std::vector<int>{9}));

  // A member that is not an object gives the absent group, which can still be queried, so callers
  // need no null check.
  EXPECT_TRUE(g.child("value").isAbsent());
  EXPECT_TRUE(g.child("value").empty());
  EXPECT_FALSE(g.child("child").isAbsent());

  bool existed = true;
  Group made = g.makeChild("fresh", &existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ(made, g.makeChild("fresh", &existed));
  EXPECT_TRUE(existed);
  // A child is not made over a member of another kind: the string stays, the result is absent, and
  // existed is set to false although the name is taken. Callers must test isAbsent() as well.
  EXPECT_TRUE(g.makeChild("s", &existed).isAbsent());
  EXPECT_FALSE(existed);
  EXPECT_EQ("3", g.get("s", "").str());
  EXPECT_FALSE(g.eraseChild("s"));
  EXPECT_TRUE(g.contains("s"));

  std::vector<StringRef> children = g.childNames(), members = g.memberNames();
  // The children are "child" and "fresh"; the other six of the eight entries are plain members.
  EXPECT_EQ(2u, children.size());
  EXPECT_EQ(obj.size(), children.size() + members.size());
  size_t visited = 0;
  // The iterator passes over members that are not objects, wherever the table holds them.
  for (auto it = g.childBegin(); it != g.childEnd(); ++it)
    ++visited;
  EXPECT_EQ(2u, visited);
  // set() does replace a child, together with its content, in contrast to makeChild() above.
  g.set("child", "now a string");
  EXPECT_FALSE(g.hasChild("child"));
  Object plain;
  plain.write("x", Value(1));
  // With no child at all, childBegin() must skip "x" and arrive at the end.
  EXPECT_TRUE(Group(&plain).childBegin() == Group(&plain).childEnd());
}

TEST_F(JSONTest, Storage) {
  // A store made without a source already holds a document, an empty object.
  Storage empty;
  EXPECT_TRUE(empty.hasDocument());
  std::ostringstream os;
  empty.print(os);
  EXPECT_EQ("{\n}", os.str());

  // The text is valid JSON, but the root of a store has to be an object.
  Storage array(std::string("[1, 2]"));
  EXPECT_FALSE(array.hasDocument());
  EXPECT_NE(std::string::npos, m_Diag.find("Error: can not read json string:[1, 2]"));

  m_Diag.clear();
  Storage null(static_cast<const char*>(nullptr));
  EXPECT_FALSE(null.hasDocument());
  EXPECT_EQ("Error: can not read NULL json string\n", m_Diag);
  m_Diag.clear();
  // A null reference also gives no document, but silently, while the null pointer above is
  // reported.
  Storage nullRef{StringRef()};
  EXPECT_FALSE(nullRef.hasDocument());
  EXPECT_EQ("", m_Diag);

  {
    Storage missing(Path("missing.json"), Storage::WriteBack);
    EXPECT_FALSE(missing.hasDocument());
    EXPECT_EQ(1u, missing.mode());
    EXPECT_NE(std::string::npos, m_Diag.find("Error: can not open configuration file:'missing.json': No such file or directory"));
  }
  EXPECT_FALSE(std::ifstream("missing.json").good()); // nothing written

  { std::ofstream("conf.json") << "{\"n\":   5}"; }
  {
    // The file is rewritten when conf is destroyed. Three spaces after the colon in the source and
    // one in the result prove that it was, although no value changed; the read-only store below
    // keeps the three.
    Storage conf(Path("conf.json"), Storage::WriteBack);
    ASSERT_TRUE(conf.hasDocument());
    EXPECT_EQ(5, conf.rootGroup().get("n", 0));
  }
  EXPECT_EQ("{\n  \"n\": 5\n}", readFile("conf.json"));
  { std::ofstream("ro.json") << "{\"n\":   5}"; }
  { Storage ro(Path("ro.json"), Storage::ReadOnly); }
  EXPECT_EQ("{\"n\":   5}", readFile("ro.json"));

  // Strings with quotes, backslashes and line breaks survive write-back
  // cycles unchanged.
  { std::ofstream("esc.json") << "{\"s\": \"a\\\"b\\\\c\\nd\"}"; }
  const std::string original = readFile("esc.json");
  // Two cycles, because a fault in escaping, such as a doubled backslash, would add up from one
  // write to the next.
  for (int cycle = 0; cycle < 2; ++cycle) {
    Storage esc(Path("esc.json"), Storage::WriteBack);
    ASSERT_TRUE(esc.hasDocument());
    EXPECT_EQ("a\"b\\c\nd", esc.rootGroup().get("s", "").str());
  }
  EXPECT_EQ("{\n  \"s\": \"a\\\"b\\\\c\\nd\"\n}", readFile("esc.json")) << original;

  // Write-back puts a new file in place of the one read, and only of it:
  // whatever stands at the name by then (a link to another's file, a FIFO,
  // a folder, another regular file) is left as it is. No temporary file
  // stays beside it.
  { std::ofstream("other.json") << "{\"theirs\": 1}"; }
  const char* const kSwaps[] = {"link", "fifo", "folder", "file"};
  for (const char* swapped : kSwaps) {
    SCOPED_TRACE(swapped);
    ::unlink("swap.json");
    ::rmdir("swap.json");
    { std::ofstream("mine.json") << "{\"n\":   5}"; }
    ASSERT_EQ(0, ::rename("mine.json", "swap.json"));
    bool written = true;
    {
      Storage conf(Path("swap.json"), Storage::WriteBack);
      ASSERT_TRUE(conf.hasDocument());
      // The file that was read moves away but stays in existence. Its content can then be checked,
      // and a new file at swap.json cannot be given the same inode number.
      ASSERT_EQ(0, ::rename("swap.json", "mine.json"));
      const std::string kind = swapped;
      if (kind == "link")
        ASSERT_EQ(0, ::symlink("other.json", "swap.json"));
      else if (kind == "fifo")
        ASSERT_EQ(0, ::mkfifo("swap.json", 0600));
      else if (kind == "folder")
        ASSERT_EQ(0, ::mkdir("swap.json", 0700));
      else
        std::ofstream("swap.json") << "{\"new\": 2}";
      m_Diag.clear();
      written = conf.writeBack();
      // Drops the document, so the destructor does not attempt the write a second time.
      conf.discard();
    }
    EXPECT_FALSE(written);
    EXPECT_NE(std::string::npos, m_Diag.find("swap.json")) << m_Diag;
    EXPECT_EQ("{\"theirs\": 1}", readFile("other.json"));
    EXPECT_EQ("{\"n\":   5}", readFile("mine.json"));
    if (std::string(swapped) == "file")
      EXPECT_EQ("{\"new\": 2}", readFile("swap.json"));
    struct stat st;
    // lstat does not follow a link, so this tells whether the link itself is still in place.
    ASSERT_EQ(0, ::lstat("swap.json", &st));
    EXPECT_EQ(std::string(swapped) == "link", S_ISLNK(st.st_mode));
    size_t entries = 0;
    // Matches any name that contains swap.json, so a temporary file named after it would raise the
    // count to 2.
    for (const Directory::Entry& e : Directory(Path(".")))
      entries += e.path.native().find("swap.json") != std::string::npos;
    EXPECT_EQ(1u, entries);
  }
  ::unlink("swap.json");
  ::rmdir("swap.json");

  // A file that fails to parse is not truncated at write-back.
  { std::ofstream("bad.json") << "{\"n\": }"; }
  { Storage bad(Path("bad.json"), Storage::WriteBack); }
  EXPECT_EQ("{\"n\": }", readFile("bad.json"));

  Storage doc;
  doc.open(Path("conf.json"), 0); // already holds a document: nothing happens
  EXPECT_FALSE(doc.rootGroup().contains("n"));
  // A store that holds a document ignores open(); it has to be emptied before another file can be
  // loaded.
  doc.discard();
  doc.open(Path("conf.json"), 0);
  EXPECT_TRUE(doc.rootGroup().contains("n"));
  Group first = doc.addChild("c");
  first.set("x", "1");
  // addChild() returns the existing child for a known name, so what was set through the first
  // group is read here.
  EXPECT_EQ("1", doc.addChild("c").get("x", "").str());
}

TEST_F(JSONTest, CountersAndStatistics) {
  Counter c = Counter::get("convs", "all convolutions", 0, true);
  ++c;
  c++;
  c += 10;
  // Both forms of increment add one, and the sum adds ten: 1 + 1 + 10 = 12.
  EXPECT_EQ(12, c.value());
  std::ostringstream os;
  c.print(os, "\n");
  EXPECT_EQ("Counter{ name=\"convs\", desc=\"all convolutions\", value=12 }\n", os.str());
  c.reset();
  EXPECT_EQ(0, c.value());
  ++c;
  // The name identifies the counter. A later get() joins the existing one and ignores its own
  // description and start value, so the result is 1 and not 7.
  Counter again = Counter::get("convs", "other", 7, false);
  EXPECT_EQ(1, again.value());
  EXPECT_EQ("all convolutions", again.description().str());
  // Without a description the name takes its place.
  EXPECT_EQ("plain", Counter::get("plain", 0, true).description().str());

  Counter hidden = Counter::get("hidden", "h", 4, false);
  std::ostringstream listed;
  globalStatistics()->printCounters(listed, ";");
  EXPECT_EQ(std::string::npos, listed.str().find("hidden"));
  EXPECT_NE(std::string::npos, listed.str().find("name=\"convs\""));

  c.group().object().remove("value");
  // A counter whose stored value is gone reads as -5, and the increment goes on from there and
  // stores -4.
  EXPECT_EQ(-5, c.value());
  ++c;
  EXPECT_EQ(-4, c.value());

  // A non-counter object under a name gives the absent counter; writing to
  // it leaves the shared empty object alone.
  counterGroup().makeChild("notcounter");
  Counter absent = Counter::get("notcounter", 0, true);
  EXPECT_TRUE(absent.isAbsent());
  ++absent;
  EXPECT_TRUE(Group::absent().empty());

  // The statistics are shared by the whole process; the reset clears both the counters and the
  // separate table of their descriptions.
  resetGlobalStatistics();
  EXPECT_TRUE(counterGroup().empty());
  EXPECT_TRUE(globalStatistics()->child("Counter_Desc").empty());
}
