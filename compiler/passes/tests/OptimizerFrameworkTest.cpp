//===- OptimizerFrameworkTest.cpp - Tensor operations and the own walk ----===//
#include "../lib/OptimizerPasses.h"

#include <onnc/Support/FatalError.h>
#include <onnc/Transforms/ONNXOptPass.h>

#include <qelv/Float16.h>

#include <onnx/common/assertions.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using namespace onnx;
using namespace onnx::optimization;

namespace {

Tensor floats(const std::vector<int64_t>& pSizes) {
  Tensor t;
  t.elem_type() = TensorProto_DataType_FLOAT;
  t.sizes() = pSizes;
  const int64_t n = std::accumulate(pSizes.begin(), pSizes.end(), int64_t(1), std::multiplies<>());
  for (int64_t i = 0; i < n; ++i)
    t.floats().push_back(static_cast<float>(i));
  return t;
}

std::string failure(const std::function<void()>& pBody, bool* pTensorError = nullptr) {
  try {
    pBody();
  } catch (const tensor_error& e) {
    if (pTensorError)
      *pTensorError = true;
    return e.what();
  } catch (const assert_error& e) {
    if (pTensorError)
      *pTensorError = false;
    return e.what();
  }
  return "";
}

} // namespace

TEST(OptimizerTensorOperations, TransposeMovesEachColumnsRowsToTheUnpermutedLayout) {
  Tensor same = floats({24, 2});
  transpose(same, {1, 2, 3, 4}, {0, 1, 2, 3});
  EXPECT_EQ(floats({24, 2}).floats(), same.floats());

  // Element (r, c) holds 2r + c. The value at permuted position (0, y, x, ch)
  // (extents 1, 3, 4, 2; row t = 8y + 2x + ch) moves to row 12ch + 4y + x.
  Tensor t = floats({24, 2});
  transpose(t, {1, 2, 3, 4}, {0, 2, 3, 1});
  EXPECT_EQ((std::vector<int64_t>{24, 2}), t.sizes());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 2; ++ch)
        for (int c = 0; c < 2; ++c)
          EXPECT_EQ(2 * (8 * y + 2 * x + ch) + c, t.floats()[2 * (12 * ch + 4 * y + x) + c]);

  // Raw bytes are rearranged as raw bytes.
  Tensor raw;
  raw.elem_type() = TensorProto_DataType_FLOAT;
  raw.sizes() = {24, 2};
  const std::vector<float> typed = floats({24, 2}).floats();
  raw.set_raw_data(std::string(reinterpret_cast<const char*>(typed.data()), typed.size() * 4));
  transpose(raw, {1, 2, 3, 4}, {0, 2, 3, 1});
  ASSERT_TRUE(raw.is_raw_data());
  ASSERT_EQ(48u * 4, raw.raw().size());
  EXPECT_EQ(0, std::memcmp(raw.raw().data(), t.floats().data(), raw.raw().size()));
}

TEST(OptimizerTensorOperations, ReshapeMakesAConvWeightOfAMatrix) {
  Tensor t = floats({12, 5});
  reshape(t, {1, 3, 2, 2});
  ASSERT_EQ((std::vector<int64_t>{5, 3, 2, 2}), t.sizes());
  for (int m = 0; m < 5; ++m)
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          EXPECT_EQ(5 * ((c * 2 + y) * 2 + x) + m, t.floats()[((m * 3 + c) * 2 + y) * 2 + x]);
}

TEST(OptimizerTensorOperations, MultiplyByTheFirstElementInTheTypesArithmetic) {
  Tensor d;
  d.elem_type() = TensorProto_DataType_DOUBLE;
  d.sizes() = {3, 4};
  d.doubles().assign(12, 1.25);
  Tensor f;
  f.elem_type() = TensorProto_DataType_DOUBLE;
  f.sizes() = {2};
  f.doubles() = {2.0, 5.0};
  mMultiply(d, f);
  EXPECT_EQ(std::vector<double>(12, 2.5), d.doubles());

  Tensor h;
  h.elem_type() = TensorProto_DataType_FLOAT16;
  h.sizes() = {2};
  h.int32s() = {qelv::floatToHalfBits(1.5f), qelv::floatToHalfBits(-3.0f)};
  Tensor hf;
  hf.elem_type() = TensorProto_DataType_FLOAT16;
  hf.sizes() = {1};
  hf.int32s() = {qelv::floatToHalfBits(0.5f)};
  mMultiply(h, hf);
  EXPECT_EQ(0.75f, qelv::halfBitsToFloat(static_cast<uint16_t>(h.int32s()[0])));
  EXPECT_EQ(-1.5f, qelv::halfBitsToFloat(static_cast<uint16_t>(h.int32s()[1])));

  bool tensorError = true;
  EXPECT_NE(std::string::npos,
            failure([&] { mMultiply(d, hf); }, &tensorError).find("mMultiply: Assertion `other.elem_type() == elem_type_` failed"));
  EXPECT_FALSE(tensorError);
}

TEST(OptimizerTensorOperations, OtherElementTypesAreRefused) {
  Tensor t;
  t.elem_type() = TensorProto_DataType_INT64;
  t.sizes() = {4, 2};
  t.int64s().assign(8, 3);
  const Tensor before = t;
  bool tensorError = false;
  EXPECT_NE(std::string::npos,
            failure([&] { transpose(t, {1, 1, 2, 2}, {0, 1, 2, 3}); }, &tensorError)
                .find("Operation transpose not supported for data type 7"));
  EXPECT_TRUE(tensorError);
  EXPECT_NE(std::string::npos, failure([&] { reshape(t, {1, 1, 2, 2}); }, &tensorError)
                                   .find("Operation reshape not supported for data type 7"));
  EXPECT_NE(std::string::npos, failure([&] { mMultiply(t, before); }, &tensorError)
                                   .find("Operation mMultiply not supported for data type 7"));
  EXPECT_TRUE(tensorError);
  EXPECT_EQ(before.int64s(), t.int64s());

  // Shapes that do not describe the matrix are refused, not read past.
  Tensor f = floats({6, 2});
  EXPECT_NE("", failure([&] { transpose(f, {1, 2, 2, 2}, {0, 2, 3, 1}); }));
  EXPECT_NE("", failure([&] { reshape(f, {1, 1, 4, 1}); }));
  EXPECT_EQ(floats({6, 2}).floats(), f.floats());
}

namespace {

/// Matches the nodes of one kind and asks for a fixed destroy request; records
/// the kinds the predicate saw.
class RequestPass : public OwnPredicatePass {
public:
  RequestPass(const char* pKind, int pRequest)
      : OwnPredicatePass(0, 1, 1, "request"), m_Kind(pKind), m_Request(pRequest) {}
  bool patternMatchPredicate(Node* pNode) override {
    seen.push_back(pNode->kind().toString());
    return pNode->kind() == Symbol(m_Kind);
  }
  bool transform(Node*, Graph&, int& pDestroy) override {
    pDestroy = m_Request;
    return true;
  }
  std::vector<std::string> seen;

private:
  const char* m_Kind;
  int m_Request;
};

/// x -> A -> B -> C (unread), x -> D -> graph output.
void chain(Graph& pGraph) {
  Value* x = pGraph.addInput();
  x->setUniqueName("x");
  Value* in = x;
  for (const char* kind : {"A", "B", "C"}) {
    Node* n = pGraph.create(Symbol(kind), 1);
    n->addInput(in);
    pGraph.appendNode(n);
    in = n->output();
  }
  Node* d = pGraph.create(Symbol("D"), 1);
  d->addInput(x);
  pGraph.appendNode(d);
  pGraph.registerOutput(d->output());
}

std::vector<std::string> kinds(Graph& pGraph) {
  std::vector<std::string> result;
  for (Node* n : pGraph.nodes())
    result.push_back(n->kind().toString());
  return result;
}

} // namespace

TEST(OwnPredicatePassWalk, DestroyRequestsTakeTheNodesBeforeTheMatchedOne) {
  const std::vector<std::vector<std::string>> left = {
      {"A", "B", "C", "D"}, {"A", "B", "D"}, {"A", "D"}, {"D"}};
  for (int request = 0; request <= 3; ++request) {
    Graph g;
    chain(g);
    RequestPass pass("C", request);
    pass.runPass(g);
    EXPECT_EQ(left[request], kinds(g)) << request;
    // The walk goes on behind the destroyed nodes.
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "D"}), pass.seen) << request;
  }

  // Destroying a node whose result is still read is the onnx library's error.
  Graph used;
  chain(used);
  RequestPass early("B", 1);
  EXPECT_NE("", failure([&] { early.runPass(used); }));
}

TEST(ONNXOptPassTable, NamesByIndexAndChainedAppends) {
  EXPECT_STREQ("eliminate_deadend", onnc::getOptimizerPassName(0));
  EXPECT_STREQ("minus_redundant_pads", onnc::getOptimizerPassName(35));
  EXPECT_THROW(onnc::getOptimizerPassName(36), onnc::FatalError);
  onnc::ONNXOptPass pass;
  onnc::addOptimizerPass(pass.addOptimizerPass(33), 33);
  EXPECT_EQ((std::vector<std::string>{"turn_3d_to_4d", "turn_3d_to_4d"}), pass.getOptimizerPasses());
  onnc::ONNXOptPass moved(std::move(pass));
  EXPECT_EQ(2u, moved.getOptimizerPasses().size());
  EXPECT_EQ("N4onnc11ONNXOptPassE", moved.getPassName().str());
}
