//===- MiscTest.cpp - Base64, lists, messages, options, targets, census ---===//
#include "FakeModule.h"

#include <onnc/ADT/IList.h>
#include <onnc/Analysis/CountOperatorsPass.h>
#include <onnc/Analysis/Statistics.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Option/CommandLine.h>
#include <onnc/Support/Base64.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Support/MessageBuilder.h>
#include <onnc/Support/Sha256.h>
#include <onnc/Target/TargetRegistry.h>

#include <onnc/Testing/CapturedDiagnostics.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace onnc;

// The three inputs cover each remainder of the length by three. "abc" fills a group exactly; "ab"
// has 16 bits, which need three characters and one '='; "a" has 8 bits, which need two characters
// and two '='.
TEST(Base64Test, EncodeAndDecode) {
  EXPECT_EQ("YWJj", base64Encode(std::string("abc")));
  EXPECT_EQ("YWI=", base64Encode(std::string("ab")));
  EXPECT_EQ("YQ==", base64Encode(std::string("a")));
  char out[8] = {'x'};
  // The returned length leaves out the terminator, which is still written for empty input: out[0]
  // starts as 'x', so finding '\0' there proves the write.
  EXPECT_EQ(0u, base64Encode(out, reinterpret_cast<const unsigned char*>(""), 0));
  EXPECT_EQ('\0', out[0]);
  std::string data;
  for (const char* t : {"YWJj", "YWI=", "YQ=="}) {
    ASSERT_TRUE(base64Decode(t, data)) << t;
  }
  // data still holds what the loop decoded last, so getting exactly "ab", and then "", shows that
  // decoding replaces the string and does not append to it.
  EXPECT_TRUE(base64Decode("YWI=", data));
  EXPECT_EQ("ab", data);
  EXPECT_TRUE(base64Decode("", data));
  EXPECT_EQ("", data);
  // In order: a fifth character after a full group, a space, a newline, padding inside a group,
  // padding left off, and padding with no data. The space and newline cases are four characters
  // long, so their length cannot be what rejects them.
  for (const char* bad : {"YWJjZ", "YW J", "YW\nj", "Y=Jj", "YWJ", "===="})
    EXPECT_FALSE(base64Decode(bad, data)) << bad;
}

namespace {
// The list is handed the addresses of its elements, so an Item has to outlive its membership.
struct Item : IListNode<Item> {
  explicit Item(int pV) : v(pV) {}
  int v;
};
// Joins the values in list order without a separator, which stays unambiguous as long as they are
// single digits.
std::string items(const IList<Item>& pList) {
  std::string s;
  for (Item& i : pList)
    s += std::to_string(i.v);
  return s;
}
} // anonymous namespace

TEST(Sha256Test, PublishedVectors) {
  // FIPS 180-4's examples and the lengths about the end of a block, where
  // the padding takes one block or two (55 and 56 bytes) or a block of its
  // own (64), and 1 MiB; the digests of 'a' repeated are Python's hashlib's.
  const std::string million(1000000, 'a');
  // The padding adds one marker byte and eight length bytes: 55 + 1 + 8 = 64 just fits one block,
  // while 56 spills into a second.
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1 << 20, 'a'), "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.digest, onnc::sha256Hex(c.text.data(), c.text.size())) << c.text.size() << " bytes";
}

TEST(IListTest, InsertUnlinkSplice) {
  // Declared outside the block so that both lists are destroyed first and the items can still be
  // read afterwards.
  Item a(1), b(2), c(3), d(4);
  {
    IList<Item> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(0u, list.size());
    list.push_back(&a);
    list.push_back(&b);
    list.push_back(&c);
    EXPECT_EQ("123", items(list));
    list.push_front(&d);
    EXPECT_EQ("4123", items(list));
    // The erasures take the head, then a middle element, the tail and finally the sole element,
    // since each relinks different neighbours.
    list.erase(&d);
    EXPECT_EQ("123", items(list));
    list.erase(&b);
    list.erase(&c);
    EXPECT_EQ("1", items(list));
    list.erase(&a);
    EXPECT_TRUE(list.empty());
    // An erased element must be fit for reuse, in the same list or, like b and c, in another one.
    list.push_back(&a);
    IList<Item> other;
    other.push_back(&b);
    other.push_back(&c);
    // Moves the elements of other behind those already here, 1 followed by 2 and 3, and leaves
    // other empty.
    list.splice(other);
    EXPECT_EQ("123", items(list));
    EXPECT_TRUE(other.empty());
  }
  EXPECT_EQ(1, a.v); // the list never deletes its elements
}

TEST(MessageBuilderTest, Rendering) {
  EXPECT_EQ("", MessageBuilder("").str());
  std::string name = "conv";
  EXPECT_EQ("size 42", (MessageBuilder("size ") + MessageBuilder(42)).str());
  // The unsigned 7u renders as plain "7"; the "u" in the result comes from the last piece.
  EXPECT_EQ("conv:7u", (MessageBuilder(name) + MessageBuilder(':') + MessageBuilder(7u) +
                        MessageBuilder("u"))
                           .str());
}

namespace {
class OptionTest : public onnc::CapturedDiagnosticsTest {
protected:
};

cl::opt<unsigned> g_Batch("batch-size", cl::kLong, cl::kOptional, cl::kValueRequired,
                          cl::init(0u), cl::desc("specific input batch size"));
} // anonymous namespace

TEST_F(OptionTest, UnsignedValuesAndOccurrences) {
  EXPECT_EQ(0u, static_cast<unsigned>(g_Batch));
  // The prefix picks the base: 0x10 is 16, 010 is octal 8 and 0b101 is 5. 4294967297 is 2^32 + 1,
  // which is accepted and wraps to 1. The trailing letter makes "12a" fail.
  struct Case {
    const char* text;
    bool ok;
    // Read only when ok is true, so the 0 beside "12a" is a filler.
    unsigned value;
  } cases[] = {{"0x10", true, 16}, {"010", true, 8}, {"0b101", true, 5},
               {"4294967297", true, 1}, {"12a", false, 0}};
  for (const Case& c : cases) {
    // A value no case yields, so a failed parse can be seen to leave its destination untouched.
    unsigned v = 99;
    m_Diag.clear();
    EXPECT_EQ(c.ok, cl::OptParser<unsigned>::parse(g_Batch, "batch-size", c.text, v)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    } else {
      EXPECT_EQ(99u, v);
      EXPECT_EQ("Error: For '--batch-size' option: invalid value for unsigned integer argument!\n",
                m_Diag);
    }
  }
  std::ostringstream help;
  g_Batch.printHelp(help);
  EXPECT_EQ("--batch-size <number>     specific input batch size\n", help.str());

  const char* argv[] = {"prog", "--batch-size", "4"};
  EXPECT_TRUE(cl::ParseCommandLine(3, argv));
  EXPECT_EQ(4u, static_cast<unsigned>(g_Batch));
  // Occurrences add up across calls: this argv names the option once, but the parse above already
  // used the single one allowed.
  const char* again[] = {"prog", "--batch-size=5"};
  EXPECT_THROW(cl::ParseCommandLine(2, again), FatalError);
  EXPECT_NE(std::string::npos,
            m_Diag.find("Fatal: For '--batch-size' option: may only occur zero or one times!"));
  m_Diag.clear();
  const char* typo[] = {"prog", "--batch-sise=1"};
  EXPECT_THROW(cl::ParseCommandLine(2, typo), FatalError);
  EXPECT_NE(std::string::npos, m_Diag.find("Did you mean '--batch-size'?")) << m_Diag;
  // g_Batch lives as long as the process, so its initial value is put back.
  g_Batch = 0u;
}

TEST(TargetRegistryTest, LookupAndTimer) {
  std::string error;
  // Has to precede both add calls, because an empty registry reports a different error from one
  // that merely has no match.
  EXPECT_EQ(nullptr, TargetRegistry::lookup("CORVU", error));
  EXPECT_EQ("Unable to find target for this quadruple (no targets are registered)", error);
  // The registry hands back the address of an entry, so the entries are static and outlive this
  // test.
  static TargetEntry first, second;
  TargetRegistry::add(first, "CORVU", "one");
  TargetRegistry::add(second, "CORVU", "two");
  error.clear();
  // With two entries under one name, the one added later is found. Names are case-sensitive, as
  // the "corvu" lookup shows.
  EXPECT_EQ(&second, TargetRegistry::lookup("CORVU", error));
  EXPECT_EQ("", error);
  EXPECT_EQ(nullptr, TargetRegistry::lookup("corvu", error));
  EXPECT_EQ("No available targets are compatible with this quadruple.", error);
  // The options are only handed on (their type is the backend's): a place
  // that no one reads stands for them.
  alignas(16) static unsigned char s_Options[64];
  const QELVTargetOptions& options = *reinterpret_cast<const QELVTargetOptions*>(s_Options);
  EXPECT_EQ(nullptr, second.createBackend(options));
  static const QELVTargetOptions* s_Given = nullptr;
  second.setBackendCtor([](const QELVTargetOptions& pOptions) -> TargetBackend* {
    s_Given = &pOptions;
    return nullptr;
  });
  EXPECT_EQ(nullptr, second.createBackend(options));
  // createBackend returned null before a constructor was set too, so this address is what proves
  // that the lambda ran and received the same object.
  EXPECT_EQ(&options, s_Given);
  second.setBackendCtor(nullptr);

  Timer t;
  t.start();
  EXPECT_TRUE(t.isRunning());
  t.stop();
  EXPECT_FALSE(t.isRunning());
  EXPECT_GE(t.interval(), 0);
  EXPECT_EQ("ns", Timer::unit());
}

TEST(CountOperatorsPassTest, TableAndTotals) {
  // Counters outlive a pass run, so the test makes this call at both ends to keep counts from
  // leaking in or out.
  shutdownManagedStatics();
  Module module;
  ComputeGraph& g = module.addComputeGraph("main");
  g.operators = {{"Input", true},
                 {"Conv", false},
                 {"BatchNormalization", false},
                 {"Conv", false},
                 {"Output", true}};
  // A counter the pass did not make gets a row in the table but stays out of the total, which is 2
  // Conv + 1 BatchNormalization = 3.
  Counter::get("external", "made elsewhere", 5, false);
  CountOperatorsPass pass("> ", " | ");
  std::string out = qelv::testing::stdoutOf([&] { EXPECT_EQ(0u, pass.run(module)); });
  // "BatchNormalization", the longest name, has 18 letters; "Conv" is therefore padded with 14
  // spaces after the prefix.
  EXPECT_EQ(18, pass.operatorColumnWidth());
  EXPECT_EQ(6, pass.countColumnWidth());
  EXPECT_EQ(3u, pass.total());
  EXPECT_NE(std::string::npos, out.find(">           Operator |  Count | Description\n")) << out;
  EXPECT_NE(std::string::npos, out.find("> ------------------" "-+------\n")) << out;
  EXPECT_NE(std::string::npos, out.find(">               Conv |      2 | count for Conv\n")) << out;
  EXPECT_NE(std::string::npos, out.find(">           external |      5 | made elsewhere\n")) << out;
  EXPECT_NE(std::string::npos, out.find(">              Total |      3\n")) << out;

  // A second run adds the counts again.
  qelv::testing::stdoutOf([&] { pass.run(module); });
  // Two per run gives 4. The 0 passed here does not reset a counter that already exists.
  EXPECT_EQ(4, Counter::get("Conv", 0, true).value());
  EXPECT_EQ(6u, pass.total());

  // Only boundary operators: nothing counted, the first column stays 8 wide.
  Module bare;
  bare.addComputeGraph("g").operators = {{"Input", true}, {"Output", true}};
  CountOperatorsPass quiet;
  qelv::testing::stdoutOf([&] { quiet.run(bare); });
  // Eight is the length of the heading "Operator". The counters of the first module still exist at
  // this point, yet their longer names do not widen the column.
  EXPECT_EQ(8, quiet.operatorColumnWidth());
  EXPECT_EQ(0u, quiet.total());
  shutdownManagedStatics();
}
