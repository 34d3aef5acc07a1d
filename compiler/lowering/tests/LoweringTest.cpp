//===- LoweringTest.cpp - The lowering frame on ONNX IR nodes -------------===//
#include <onnc/Transforms/TensorSel/Lowers.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/ManagedStatic.h>

#include <gtest/gtest.h>

#include <memory>

using namespace onnc;

namespace {

/// An ONNX IR graph to build nodes in, and a module to lower them into.
class LoweringTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_Graph.reset(new ::onnx::Graph());
    // The module makes the compute graph, and the fixture keeps only a plain pointer to it.
    m_CG = m_Module.createComputeGraph("g");
  }
  void TearDown() override { shutdownManagedStatics(); }

  ::onnx::Value* input(const std::string& pName, std::vector<int64_t> pDims) {
    ::onnx::Value* v = m_Graph->addInput();
    v->setUniqueName(pName);
    v->setElemType(1);
    std::vector<::onnx::Dimension> dims(pDims.begin(), pDims.end());
    v->setSizes(dims);
    return v;
  }

  ::onnx::Node* node(const char* pKind, std::vector<::onnx::Value*> pInputs, size_t pOutputs = 1) {
    ::onnx::Node* n = m_Graph->create(::onnx::Symbol(pKind), pOutputs);
    for (::onnx::Value* v : pInputs)
      n->addInput(v);
    for (size_t i = 0; i < pOutputs; ++i) {
      // The counter runs over all nodes of a test, so output names are unique and depend on
      // creation order. Tests that look up `Relu_out0` or `Relu_out2` rely on this, and an extra
      // node() call before them changes the number.
      n->outputs()[i]->setUniqueName(std::string(pKind) + "_out" + std::to_string(m_Count++));
      n->outputs()[i]->setElemType(1);
    }
    m_Graph->appendNode(n);
    return n;
  }

  // Calls lowerNode() directly, without asking matchScore(), so a test picks the lower itself and
  // sees a refusal as null.
  template <typename L>
  ComputeOperator* lower(::onnx::Node* pNode) {
    L lowering;
    return lowering.lowerNode(*m_CG, *pNode);
  }

  std::unique_ptr<::onnx::Graph> m_Graph;
  Module m_Module;
  ComputeGraph* m_CG = nullptr;
  unsigned m_Count = 0;
};

} // namespace

TEST_F(LoweringTest, ScoresByExactKindOnly) {
  ::onnx::Node* conv = node("Conv", {input("x", {1})});
  // A foreign domain must not change the score, since only the kind is compared.
  conv->setDomain("com.example");
  ::onnx::Node* tanh = node("tanh", {input("y", {1})});
  EXPECT_EQ(10, ConvLower().matchScore(*conv));
  // The lower-case kind differs from the one TanhLower looks for, so the match is case-sensitive.
  EXPECT_EQ(0, TanhLower().matchScore(*tanh));
  EXPECT_EQ(0, ConvLower().matchScore(*tanh));
  ::onnx::Node* custom = node("CustomAnything", {input("z", {1})});
  EXPECT_EQ(10, CustomOperatorLower().matchScore(*custom));
  EXPECT_EQ(0, CustomOperatorLower().matchScore(*conv));
  EXPECT_EQ(kNumStandardLowers, createStandardLowers().size());
  // The literal pins the number of standard lowers, so adding or removing one means updating it
  // along with the constant.
  EXPECT_EQ(86u, kNumStandardLowers);  // Min among them
}

TEST_F(LoweringTest, ConvRecordsTheKernelItDerivedOnTheNode) {
  ::onnx::Node* n = node("Conv", {input("x", {1, 3, 224, 224}), input("w", {64, 3, 7, 7})});
  n->setName("conv1");
  auto* op = dynamic_cast<Conv*>(lower<ConvLower>(n));
  ASSERT_NE(nullptr, op);
  EXPECT_EQ("Conv:conv1", op->getInstanceName());
  // The node has no kernel_shape, so it is taken from the weight's dims after the first two: {64,
  // 3, 7, 7} gives {7, 7}.
  EXPECT_EQ((std::vector<int64_t>{7, 7}), op->kernel_shape.value());
  // Two spatial axes need four pads, a begin and an end for each.
  EXPECT_EQ((std::vector<int64_t>{0, 0, 0, 0}), op->pads.value());
  ASSERT_TRUE(n->hasAttribute(::onnx::Symbol("kernel_shape")));
  EXPECT_EQ((std::vector<int64_t>{7, 7}), n->is(::onnx::Symbol("kernel_shape")));
  // The new operator is the last one in the compute graph.
  EXPECT_EQ(op, m_CG->tail());
  EXPECT_EQ(2u, op->getNumOfInputs());

  // A node with its own kernel_shape is left as it was.
  ::onnx::Node* m = node("Conv", {input("x2", {1, 3, 8, 8}), input("w2", {4, 3, 3, 3})});
  m->is_(::onnx::Symbol("kernel_shape"), {3, 3});
  ASSERT_NE(nullptr, lower<ConvLower>(m));
  // kernel_shape is still the only attribute, so defaults such as strides and pads were not
  // written back to the node.
  EXPECT_EQ(1u, m->attributeNames().size());
}

TEST_F(LoweringTest, InstanceNames) {
  ComputeOperator* unnamed = lower<SoftmaxLower>(node("Softmax", {input("a", {2})}));
  ::onnx::Node* empty = node("Relu", {input("b", {2})});
  // An empty name that was set is not the same as no name: the instance name keeps its colon,
  // `Relu:`, while the unnamed Softmax has none.
  empty->setName("");
  ComputeOperator* emptyName = lower<ReluLower>(empty);
  ASSERT_TRUE(unnamed && emptyName);
  EXPECT_EQ("Softmax", unnamed->getInstanceName());
  EXPECT_EQ("Relu:", emptyName->getInstanceName());
}

TEST_F(LoweringTest, ShapeDefaultsWithoutEnoughRank) {
  // A two-dimensional input: no spatial axes.
  ::onnx::Node* pool = node("MaxPool", {input("x", {4, 4})});
  pool->is_(::onnx::Symbol("kernel_shape"), {2, 2});
  auto* mp = dynamic_cast<MaxPool*>(lower<MaxPoolLower>(pool));
  ASSERT_NE(nullptr, mp);
  // Taking batch and channel off a rank of 2 leaves no spatial axis, so strides and dilations are
  // empty, while pads still has four entries.
  EXPECT_TRUE(mp->strides.value().empty());
  EXPECT_EQ(4u, mp->pads.size());
  EXPECT_TRUE(mp->dilations.value().empty());

  // No recorded shape: the kernel tells the spatial rank.
  ::onnx::Node* unshaped = node("AveragePool", {input("u", {})});
  unshaped->is_(::onnx::Symbol("kernel_shape"), {3, 3, 3});
  auto* ap = dynamic_cast<AveragePool*>(lower<AveragePoolLower>(unshaped));
  ASSERT_NE(nullptr, ap);
  // Three kernel entries mean three spatial axes, each with stride 1.
  EXPECT_EQ((std::vector<int64_t>{1, 1, 1}), ap->strides.value());

  auto* tr = dynamic_cast<Transpose*>(lower<TransposeLower>(node("Transpose", {input("t", {})})));
  ASSERT_NE(nullptr, tr);
  // Without a known rank there is no order of axes to write down, so perm stays empty.
  EXPECT_TRUE(tr->perm.value().empty());
}

TEST_F(LoweringTest, RefusalLeavesEverythingAsItWas) {
  ::onnx::Value* x = input("x", {2});
  // Sub with three inputs; then an output without a unique name.
  ::onnx::Node* sub = node("Sub", {x, x, x});
  ::onnx::Node* relu = m_Graph->create(::onnx::Symbol("Relu"), 1);
  // The output is deliberately left without setUniqueName(), which is why this node is not built
  // with node().
  relu->addInput(x);
  m_Graph->appendNode(relu);
  EXPECT_EQ(nullptr, lower<SubLower>(sub));
  EXPECT_EQ(nullptr, lower<ReluLower>(relu));
  // A value whose element type has no tensor: the tensors made before it go.
  ::onnx::Node* add = node("Add", {x, input("bf", {2})});
  add->inputs()[1]->setElemType(16);
  EXPECT_EQ(nullptr, lower<AddLower>(add));
  EXPECT_EQ(0u, m_CG->getNumOfOperators());
  // An empty module shows that the first two refusals made no values and that the tensor made for
  // `x` by the Add was erased again.
  EXPECT_TRUE(m_Module.getValues().empty());
}

TEST_F(LoweringTest, ARefusedLaterOutputTakesTheNodesNewValuesWithIt) {
  // The input and the first output are made before the second output, whose
  // element type has no tensor, refuses the node.
  ::onnx::Node* pool = node("MaxPool", {input("p", {1, 1, 4, 4})}, 2);
  pool->is_(::onnx::Symbol("kernel_shape"), {2, 2});
  pool->outputs()[1]->setElemType(16);
  // The lowering reports this by returning null and not by a fatal error, so the caller can go on
  // with the same module.
  EXPECT_EQ(nullptr, lower<MaxPoolLower>(pool));
  EXPECT_EQ(0u, m_CG->getNumOfOperators());
  EXPECT_TRUE(m_Module.getValues().empty());

  // A value that was there before the node stays.
  ::onnx::Node* relu = node("Relu", {input("q", {1, 1, 4, 4})});
  ASSERT_NE(nullptr, lower<ReluLower>(relu));
  ::onnx::Node* second = node("MaxPool", {relu->output()}, 2);
  second->is_(::onnx::Symbol("kernel_shape"), {2, 2});
  second->outputs()[1]->setElemType(16);
  EXPECT_EQ(nullptr, lower<MaxPoolLower>(second));
  EXPECT_EQ(1u, m_CG->getNumOfOperators());
  // The two values are `q` and the Relu's output. The second pool found that output already
  // present, so undoing its binding must not erase it.
  EXPECT_EQ(2u, m_Module.getValues().size());
  // The first pool's outputs took the numbers 0 and 1, so this Relu's output has number 2.
  EXPECT_NE(nullptr, m_Module.getValue("Relu_out2"));
}

TEST_F(LoweringTest, AnExistingOutputValueKeepsItsIdentity) {
  ::onnx::Value* x = input("x", {2});
  ::onnx::Node* first = node("Relu", {x});
  ::onnx::Node* second = node("Sigmoid", {first->output()});
  // The reader of the value is lowered first: the value exists without definer.
  ComputeOperator* reader = lower<SigmoidLower>(second);
  ASSERT_NE(nullptr, reader);
  Value* shared = m_Module.getValue("Relu_out0");
  ASSERT_NE(nullptr, shared);
  // Binding the Sigmoid's input made the tensor, but only the operator that produces a value
  // becomes its definer.
  EXPECT_EQ(nullptr, shared->getDefine());
  ComputeOperator* producer = lower<ReluLower>(first);
  ASSERT_NE(nullptr, producer);
  // The Relu must adopt the tensor the reader already uses; a second one of the same name would
  // leave the Sigmoid reading a value nobody defines.
  EXPECT_EQ(shared, producer->getOutput(0));
  EXPECT_EQ(producer, shared->getDefine());
  // It is the producer's first output, hence position 0.
  EXPECT_EQ(0, shared->getDefineNo());

  // A value that an operator defines already cannot be produced again.
  ::onnx::Node* again = node("Relu", {x});
  again->outputs()[0]->setUniqueName("Relu_out0");
  // A second producer is a fatal error, not a null result. It is raised while the outputs are
  // checked, before an operator is added, so the count below stays at 2.
  EXPECT_THROW(lower<ReluLower>(again), FatalError);
  EXPECT_EQ(2u, m_CG->getNumOfOperators());
}

TEST_F(LoweringTest, FlagsAndKinds) {
  ::onnx::Node* gru = node("cxGRU", {input("a", {1}), input("b", {1}), input("c", {1})});
  // A value other than 0 or 1 shows that the integer is turned into a flag by testing for nonzero.
  gru->i_(::onnx::Symbol("has_dropout"), 2);
  gru->f_(::onnx::Symbol("clip"), 0.5);
  auto* op = dynamic_cast<cxGRU*>(lower<cxGRULower>(gru));
  ASSERT_NE(nullptr, op);
  EXPECT_TRUE(op->has_dropout.value());
  // The member must keep its boolean kind although the node holds an integer.
  EXPECT_EQ(Attribute::kBool, op->has_dropout.kind());
  EXPECT_DOUBLE_EQ(0.5, op->clip.value());
  EXPECT_EQ(Attribute::kFloat, op->clip.kind());

  ::onnx::Node* lrn = node("LRN", {input("l", {1, 3, 4, 4})});
  lrn->i_(::onnx::Symbol("size"), 5);
  auto* l = dynamic_cast<LRN*>(lower<LRNLower>(lrn));
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(5, l->size.value());
  // This is 0.0001 rounded to single precision and widened to double. The comparison is exact, so
  // a default written as the double 0.0001 would fail.
  EXPECT_EQ(9.999999747378752e-05, l->alpha.value());
}
