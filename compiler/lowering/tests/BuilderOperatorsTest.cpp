// The builder's operator builders (with the lowering layer's defaults).
#include <gtest/gtest.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/IRBuilder.h>

using namespace onnc;

namespace {

TEST(BuilderOperators, FromNodes) {
  Module m;
  IRBuilder b(&m);
  // No compute graph exists before createGraph(), so the builder returns null. The temporary ONNX
  // graph lives until the end of the statement, which keeps its node valid during the call.
  EXPECT_EQ(b.addConcat(*onnx::Graph().create(onnx::Symbol("Concat"), 1), 1), nullptr);
  b.createGraph("net");
  b.addInput("x", {onnx::Dimension(1), onnx::Dimension(3), onnx::Dimension(8), onnx::Dimension(8)}, 1);
  b.addInput("w", {onnx::Dimension(4), onnx::Dimension(3), onnx::Dimension(3), onnx::Dimension(3)}, 1);

  onnx::Node* n = b.addNode("Conv", {"x", "w"});
  n->setName("c1");
  // Set on the node beforehand because addConv has no parameter for it; the operator must pick it
  // up next to the explicit pads.
  n->s_(onnx::Symbol("auto_pad"), "SAME_UPPER");
  auto* conv = static_cast<Conv*>(b.addConv(*n, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}));
  ASSERT_TRUE(Conv::isKind(conv));
  EXPECT_EQ(conv->getInstanceName(), "Conv:c1");
  EXPECT_EQ(conv->group.value(), 2);
  EXPECT_EQ(conv->auto_pad.value(), "SAME_UPPER");
  EXPECT_EQ(conv->strides.value(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(conv->pads.value(), (std::vector<int64_t>{1, 1, 1, 1}));
  // The group argument must reach the node as well as the operator.
  EXPECT_EQ(n->i(onnx::Symbol("group")), 2);

  onnx::Node* p = b.addNode("MaxPool", {"x"});
  auto* pool = static_cast<MaxPool*>(b.addMaxPool(*p, {2, 2}, {2, 2}, {0, 0, 0, 0}));
  ASSERT_TRUE(MaxPool::isKind(pool));
  EXPECT_EQ(pool->kernel_shape.value(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(pool->strides.value(), (std::vector<int64_t>{2, 2}));
  // An unnamed node gives the bare kind, without the colon seen in `Conv:c1`.
  EXPECT_EQ(pool->getInstanceName(), "MaxPool");

  onnx::Node* s = b.addNode("Softmax", {"x"});
  auto* sm = static_cast<Softmax*>(b.addSoftmax(*s, 3));
  EXPECT_EQ(sm->axis.value(), 3);
  onnx::Node* c = b.addNode("Concat", {"x", "x"});
  auto* cat = static_cast<Concat*>(b.addConcat(*c, 1));
  EXPECT_EQ(cat->axis.value(), 1);
  EXPECT_EQ(c->i(onnx::Symbol("axis")), 1);
  // Conv, MaxPool, Softmax and Concat; the Concat refused at the start added nothing.
  EXPECT_EQ(b.getComputeGraph()->getNumOfOperators(), 4u);
}

} // namespace
