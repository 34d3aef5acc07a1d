// Values, use records and the operators' input and output lists.
#include <gtest/gtest.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/testing/Captured.h>

#include <functional>
#include <sstream>
#include <string>

using namespace onnc;

namespace {

// Gives each test a fresh graph with three float tensors that have no user or definer yet. The
// member order matters: the graph is created from the module and the tensors from the graph, so
// each must be declared after its source.
struct Fixture : public ::testing::Test {
  Module module;
  ComputeGraph* g = module.createComputeGraph("g");
  Tensor* v = g->addFloatTensor("v");
  Tensor* w = g->addFloatTensor("w");
  Tensor* x = g->addFloatTensor("x");

  typedef std::vector<std::tuple<ComputeOperator*, unsigned, Value*>> Records;

  /// (user, slot, value) of every record on pValue.
  static Records records(const Value& pValue) {
    // Copies the use records into tuples, so that a test can compare user, slot, value and the
    // order of the records in one step.
    Records out;
    for (const Use& u : pValue.getUses())
      out.emplace_back(u.getUser(), u.getOperandNo(), u.get());
    return out;
  }
};

typedef Fixture ValueTest;

TEST_F(ValueTest, ReplaceInputMovesTheRecordOfThatSlot) {
  Add* add = g->addOperator<Add>();
  add->addInput(*v);
  // The same value in two slots has two records, told apart only by the slot number.
  add->addInput(*v);
  add->replaceInput(1, *w);
  // The record of slot 1 moved; slot 0's record stays on v.
  EXPECT_EQ(records(*v), (Records{{add, 0u, v}}));
  EXPECT_EQ(records(*w), (Records{{add, 1u, w}}));
  EXPECT_EQ(add->getInput(0), v);
  EXPECT_EQ(add->getInput(1), w);

  // The same value again changes nothing.
  add->replaceInput(1, *w);
  EXPECT_EQ(records(*w).size(), 1u);
}

TEST_F(ValueTest, RemoveAndInsertInputRenumberTheLaterRecords) {
  Concat* c = g->addOperator<Concat>(IntAttr(0));
  c->addInput(*v);
  c->addInput(*w);
  c->addInput(*v);
  // Removing slot 0 moves every later input down by one, and the records must follow: w goes from
  // slot 1 to 0, the second v from 2 to 1.
  c->removeInput(0);  // slots: w, v
  EXPECT_EQ(records(*w), (Records{{c, 0u, w}}));
  EXPECT_EQ(records(*v), (Records{{c, 1u, v}}));

  c->insertInput(0, *x);  // slots: x, w, v
  EXPECT_EQ(records(*x), (Records{{c, 0u, x}}));
  EXPECT_EQ(records(*w), (Records{{c, 1u, w}}));
  EXPECT_EQ(records(*v), (Records{{c, 2u, v}}));

  // An index equal to the list size is valid and appends. With 4 inputs, index 5 is past that and
  // throws before the list changes.
  c->insertInput(3, *x);  // appends
  EXPECT_EQ(c->getNumOfInputs(), 4u);
  EXPECT_THROW(c->insertInput(5, *x), FatalError);
  EXPECT_EQ(c->getNumOfInputs(), 4u);

  // Every slot's record still names that slot.
  for (unsigned s = 0; s < c->getNumOfInputs(); ++s) {
    // x sits in slots 0 and 3 and so has two records. Matching user and slot together must find
    // exactly one for each slot: 0 means a lost record, 2 a duplicate.
    int found = 0;
    for (const Use& u : c->getInput(s)->getUses())
      found += u.getUser() == c && u.getOperandNo() == s;
    EXPECT_EQ(found, 1) << "slot " << s;
  }
}

TEST_F(ValueTest, ReplaceAllUsesWithMovesEverySlot) {
  Add* a = g->addOperator<Add>();
  a->addInput(*v);
  a->addInput(*v);
  Relu* r = g->addOperator<Relu>();
  r->addInput(*v);
  v->replaceAllUsesWith(*v);  // itself: nothing changes
  EXPECT_EQ(records(*v).size(), 3u);
  // All three records move to w in their old order, both slots of the Add included, and v is left
  // without users.
  v->replaceAllUsesWith(*w);
  EXPECT_TRUE(v->getUses().empty());
  EXPECT_EQ(records(*w), (Records{{a, 0u, w}, {a, 1u, w}, {r, 0u, w}}));
  x->replaceAllUsesWith(*w);  // no uses: nothing changes
  EXPECT_EQ(records(*w).size(), 3u);
}

TEST_F(ValueTest, OutputsAndDefiners) {
  Relu* r = g->addOperator<Relu>();
  r->addOutput(*v);
  EXPECT_EQ(v->getDefine(), r);
  EXPECT_EQ(v->getDefineNo(), 0);
  // A value has one definer.
  Relu* other = g->addOperator<Relu>();
  // The refusal comes before anything is linked: `other` stays without outputs and v keeps its
  // definer.
  EXPECT_THROW(other->addOutput(*v), FatalError);
  EXPECT_EQ(other->getNumOfOutputs(), 0u);
  EXPECT_EQ(v->getDefine(), r);

  Sigmoid* s = g->addOperator<Sigmoid>();
  s->addInput(*v);
  // Replacing an output also moves the users of the old value: the Sigmoid that read v now reads
  // w. v ends without a definer, which shows as null and number -1.
  r->replaceOutput(0, *w);
  EXPECT_EQ(v->getDefine(), nullptr);
  EXPECT_EQ(v->getDefineNo(), -1);
  EXPECT_EQ(w->getDefine(), r);
  EXPECT_EQ(s->getInput(0), w);
  EXPECT_THROW(s->replaceOutput(0, *x), FatalError);  // Sigmoid has no outputs

  r->removeAllOutputs();
  EXPECT_EQ(w->getDefine(), nullptr);
  EXPECT_EQ(records(*w).size(), 1u);  // its users stay
}

TEST_F(ValueTest, UseOutOfRangeAndRemoveAllInputs) {
  Add* a = g->addOperator<Add>();
  // A Use can only be made for a slot that exists. A new Add has no inputs, so even slot 0 is
  // refused.
  EXPECT_THROW(Use(*a, 0), FatalError);
  a->removeAllInputs();
  a->addInput(*v);
  a->addInput(*w);
  EXPECT_THROW(Use(*a, 2), FatalError);
  EXPECT_THROW(a->removeInput(2), FatalError);
  a->removeAllInputs();
  // The second call meets an empty list, which is allowed and changes nothing.
  a->removeAllInputs();
  EXPECT_EQ(a->getNumOfInputs(), 0u);
  EXPECT_TRUE(v->getUses().empty());
  EXPECT_TRUE(w->getUses().empty());
}

TEST_F(ValueTest, RangeDiagnosticsNameTheListSize) {
  Concat* c = g->addOperator<Concat>(IntAttr(0));
  c->addInput(*v);
  c->addInput(*w);
  struct Case {
    std::function<void()> body;
    const char* message;
  };
  // The limits differ by call. With 2 inputs, insertInput still accepts index 2 as an append, so
  // its first bad index is 3, while replaceInput and Use already fail at 2.
  const Case cases[] = {
      {[&] { c->insertInput(3, *x); }, "`input` out of range (3): operator Concat contains only 2 input values"},
      {[&] { c->replaceInput(2, *x); }, "`input` out of range (2): operator Concat contains only 2 input values"},
      {[&] { c->removeInput(5); }, "`input` out of range (5): operator Concat contains only 2 input values"},
      {[&] { c->replaceOutput(0, *x); }, "`input` out of range (0): operator Concat contains only 0 input values"},
      {[&] { Use(*c, 2); }, "`use` out of range (2): operator Concat contains only 2 input values"},
  };
  for (const Case& k : cases)
    EXPECT_NE(qelv::testing::fatalMessageOf(k.body).find(k.message), std::string::npos) << k.message;
  // A refused call leaves no trace: the list keeps its 2 inputs and x gains no use record.
  EXPECT_EQ(c->getNumOfInputs(), 2u);
  EXPECT_EQ(records(*x).size(), 0u);
}

TEST_F(ValueTest, CopiedOperatorIsNotAUser) {
  Add* a = g->addOperator<Add>();
  a->addInput(*v);
  // The copy lists v as its input but adds no use record to it, so going through the uses of v
  // does not find the copy. It is not linked into the graph's operator list either.
  Add copy(*a);
  EXPECT_EQ(copy.getInput(0), v);
  EXPECT_EQ(records(*v).size(), 1u);
  EXPECT_EQ(copy.getNextNode(), nullptr);
}

// A plain Value prints its bare name, without the % sign, type and dimensions that a Tensor adds.
// An unnamed one prints nothing.
TEST(Value, PrintsItsName) {
  std::ostringstream a, b;
  Value named("x", Value::kFloat), unnamed;
  named.print(a);
  unnamed.print(b);
  EXPECT_EQ(a.str(), "x");
  EXPECT_EQ(b.str(), "");
  EXPECT_STREQ(Value::typeName(10), "float16");
  EXPECT_STREQ(Value::typeName(16), "unknown");
}

} // namespace
