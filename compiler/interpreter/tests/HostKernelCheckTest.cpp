//===- HostKernelCheckTest.cpp - What a build asks of the host run --------===//
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/Module.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/HostKernelCheck.h>
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qelv;

namespace {

/// A module whose tensors the cases make: with host memory (a run's), or
/// with dims and no memory (a weight that a build has handed over to its NPU
/// form), optionally defined by an initializer of the graph.
struct Graph {
  onnc::Module module;
  onnc::ComputeGraph* graph = module.createComputeGraph("main");

  onnc::Tensor& tensor(const std::string& pName, onnc::Value::Type pKind,
                       const onnc::Tensor::Dimensions& pDims, bool pMemory = true) {
    auto* t = new onnc::Tensor(pName, pKind);
    t->setDimensions(pDims);
    const uint64_t bytes = onnc::getElementCount(*t) * onnc::getElementSize(pKind);
    if (pMemory && bytes > 0) {
      t->data->allocate(bytes, kCpuMemory, 0);
      std::memset(t->data->bytes(), 0, bytes);
    }
    module.addValue(t);
    return *t;
  }

  onnc::Tensor& weight(const std::string& pName, onnc::Value::Type pKind,
                       const onnc::Tensor::Dimensions& pDims, bool pMemory) {
    onnc::Tensor& t = tensor(pName, pKind, pDims, pMemory);
    graph->addOperator<onnc::Initializer>()->setTensor(t);
    return t;
  }

  /// A 1 x 1 float convolution of x into c with the weight w.
  onnc::Conv conv(onnc::Tensor& pW) {
    onnc::Conv c;
    c.kernel_shape = std::vector<int64_t>{1, 1};
    c.addInput(tensor("x", onnc::Value::kFloat, {1, 2, 4, 4}));
    c.addInput(pW);
    c.addOutput(tensor("c", onnc::Value::kFloat, {1, 2, 4, 4}));
    return c;
  }
};

/// A build's operator and what the host run says of it: nullptr when it
/// takes it, else a text its refusal holds; whether the types its kernels
/// take are named (a type table's refusal), and the fused part named.
struct Case {
  const char* name;
  std::function<interp::HostRunRefusal(Graph&)> ask;
  const char* refusal;
  bool namesTypes;
  const char* part;
};

interp::HostRunRefusal fusedConv(Graph& pG, onnc::Value::Type pFirstOut, bool pSecond,
                                 onnc::Value::Type pSecondOut) {
  onnc::Conv conv = pG.conv(pG.weight("w", onnc::Value::kFloat, {2, 2, 1, 1}, true));
  onnc::Relu relu;
  relu.addInput(*static_cast<onnc::Tensor*>(conv.getOutput(0)));
  relu.addOutput(pG.tensor("r", pFirstOut, {1, 2, 4, 4}));
  std::string name = "ConvRelu";
  ConvActivation fused(conv, relu, name);
  fused.setInstanceName("conv0");
  if (pSecond) {
    onnc::LeakyRelu leaky;
    leaky.addInput(*static_cast<onnc::Tensor*>(relu.getOutput(0)));
    leaky.addOutput(pG.tensor("l", pSecondOut, {1, 2, 4, 4}));
    fused.setActivation(leaky);
  }
  return interp::hostRunRefusal(fused);
}

const Case kCases[] = {
    {"a float convolution with its weight in memory",
     [](Graph& g) { return interp::hostRunRefusal(g.conv(g.weight("w", onnc::Value::kFloat, {2, 2, 1, 1}, true))); },
     nullptr, false, ""},
    // A build hands its weights over to their NPU forms: the initializer
    // keeps its dims and counts as present.
    {"a weight handed over by the build",
     [](Graph& g) { return interp::hostRunRefusal(g.conv(g.weight("w", onnc::Value::kFloat, {2, 2, 1, 1}, false))); },
     nullptr, false, ""},
    // An initializer that counts no element is the stand-in of an omitted
    // operand, not a weight: the convolution has none.
    {"a weight of a zero dim",
     [](Graph& g) { return interp::hostRunRefusal(g.conv(g.weight("w", onnc::Value::kFloat, {2, 0, 1, 1}, false))); },
     "The interpreter has no kernel for Conv with input 0 float, input 1 absent, output 0 float", true, ""},
    {"a weight of no dims",
     [](Graph& g) { return interp::hostRunRefusal(g.conv(g.weight("w", onnc::Value::kFloat, {}, false))); },
     "input 1 absent", true, ""},
    // The parts of a fused convolution run one by one through their
    // executors: each is asked.
    {"a fused activation the host takes",
     [](Graph& g) { return fusedConv(g, onnc::Value::kFloat, true, onnc::Value::kFloat); }, nullptr, false, ""},
    {"a fused activation the host has no kernel for",
     [](Graph& g) { return fusedConv(g, onnc::Value::kInt32, false, onnc::Value::kFloat); },
     "The interpreter has no kernel for Relu with input 0 float, output 0 int32", true,
     " (a part of the fused ConvRelu \"conv0\")"},
    {"a second fused activation the host has no kernel for",
     [](Graph& g) { return fusedConv(g, onnc::Value::kFloat, true, onnc::Value::kInt16); },
     "The interpreter has no kernel for LeakyRelu with input 0 float, output 0 int16", true,
     " (a part of the fused ConvReluLeakyRelu \"conv0\")"},
    // An attribute the kernel does not take is refused in the run's words.
    {"a dilated MaxPool",
     [](Graph& g) {
       onnc::MaxPool pool(onnc::IntsAttr(std::vector<int64_t>{2, 2}));
       pool.dilations = std::vector<int64_t>{2, 2};
       pool.setInstanceName("pool0");
       pool.addInput(g.tensor("x", onnc::Value::kInt8, {1, 2, 6, 6}));
       pool.addOutput(g.tensor("y", onnc::Value::kInt8, {1, 2, 4, 4}));
       return interp::hostRunRefusal(pool);
     },
     "MaxPool \"pool0\": the interpreter does not support dilations [2, 2]", false, ""},
    {"a MaxPool with dilations of one",
     [](Graph& g) {
       onnc::MaxPool pool(onnc::IntsAttr(std::vector<int64_t>{2, 2}));
       pool.dilations = std::vector<int64_t>{1, 1};
       pool.addInput(g.tensor("x", onnc::Value::kInt8, {1, 2, 6, 6}));
       pool.addOutput(g.tensor("y", onnc::Value::kInt8, {1, 2, 5, 5}));
       return interp::hostRunRefusal(pool);
     },
     nullptr, false, ""},
};

} // namespace

TEST(HostKernelCheck, AsksTheExecutorsOfEveryPartAsABuildsGraph) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph g;
    const interp::HostRunRefusal r = c.ask(g);
    if (!c.refusal) {
      EXPECT_FALSE(r.refused()) << r.why;
      continue;
    }
    EXPECT_NE(std::string::npos, r.why.find(c.refusal)) << r.why;
    EXPECT_EQ(c.part, r.part);
    EXPECT_EQ(c.namesTypes, !r.accepted.empty()) << r.accepted;
  }
}

// The run refuses a dilated MaxPool with the words a build reports.
TEST(HostKernelCheck, TheRunRefusesWithTheBuildsWords) {
  Graph g;
  onnc::MaxPool pool(onnc::IntsAttr(std::vector<int64_t>{2, 2}));
  pool.dilations = std::vector<int64_t>{2, 1};
  pool.setInstanceName("pool0");
  pool.addInput(g.tensor("x", onnc::Value::kFloat, {1, 1, 6, 6}));
  pool.addOutput(g.tensor("y", onnc::Value::kFloat, {1, 1, 4, 5}));
  const std::string built = interp::hostRunRefusal(pool).why;
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built, qelv::testing::fatalMessageOf([&] { interp::execute(pool, interp::Context()); }));
}

namespace {

/// An operator of float input x and output y whose attributes its kernel
/// does not take, and what the refusal says.
struct AttributeCase {
  const char* name;
  std::function<std::unique_ptr<onnc::ComputeOperator>()> make;
  onnc::Tensor::Dimensions x, y;
  const char* refusal;
};

template <typename Op>
std::unique_ptr<onnc::ComputeOperator> with(std::function<void(Op&)> pSet, Op* pOp) {
  pSet(*pOp);
  return std::unique_ptr<onnc::ComputeOperator>(pOp);
}

const AttributeCase kAttributeCases[] = {
    {"a cubic Resize",
     [] { return with<onnc::Resize>([](onnc::Resize& r) { r.mode = std::string("cubic"); }, new onnc::Resize()); },
     {1, 1, 2, 2}, {1, 1, 4, 4}, "Resize: the interpreter does not support mode cubic"},
    {"a Resize of tf_crop_and_resize",
     [] {
       return with<onnc::Resize>(
           [](onnc::Resize& r) { r.coordinate_transformation_mode = std::string("tf_crop_and_resize"); },
           new onnc::Resize());
     },
     {1, 1, 2, 2}, {1, 1, 4, 4}, "tf_crop_and_resize"},
    {"a Resize of the channels",
     [] { return with<onnc::Resize>([](onnc::Resize&) {}, new onnc::Resize()); },
     {1, 1, 2, 2}, {1, 2, 4, 4}, "resizes the height and width only"},
    {"a Conv of two dilations",
     [] {
       return with<onnc::Conv>([](onnc::Conv& c) { c.dilations = std::vector<int64_t>{1, 2}; },
                               new onnc::Conv());
     },
     {1, 1, 6, 6}, {1, 1, 6, 4}, "the interpreter takes one dilation for both axes, not [1, 2]"},
    {"a ConvTranspose of two dilations",
     [] {
       return with<onnc::ConvTranspose>(
           [](onnc::ConvTranspose& c) { c.dilations = std::vector<int64_t>{2, 1}; }, new onnc::ConvTranspose());
     },
     {1, 1, 3, 3}, {1, 1, 7, 5}, "not [2, 1]"},
    {"a Pad of mode wrap",
     [] { return with<onnc::Pad>([](onnc::Pad&) {}, new onnc::Pad(onnc::StringAttr(std::string("wrap")))); },
     {1, 1, 2, 2}, {1, 1, 4, 4}, "Pad: Invalid mode of wrap"},
    {"a DepthToSpace of another mode",
     [] {
       return with<onnc::DepthToSpace>([](onnc::DepthToSpace&) {},
                                       new onnc::DepthToSpace(onnc::IntAttr(2), onnc::StringAttr(std::string("RDC"))));
     },
     {1, 4, 2, 2}, {1, 1, 4, 4}, "DepthToSpace: Invalid mode of RDC"},
    {"an LpNormalization of p 3",
     [] {
       return with<onnc::LpNormalization>([](onnc::LpNormalization&) {},
                                          new onnc::LpNormalization(onnc::IntAttr(-1), onnc::IntAttr(3)));
     },
     {1, 4}, {1, 4}, "LpNorm's p should be 1 or 2, current p is: 3!"},
    {"an LpNormalization past the last axis",
     [] {
       return with<onnc::LpNormalization>([](onnc::LpNormalization&) {},
                                          new onnc::LpNormalization(onnc::IntAttr(2), onnc::IntAttr(2)));
     },
     {1, 4}, {1, 4}, "LpNorm: axis 2 is outside the input's 2 dims"},
};

} // namespace

// Attributes a kernel does not take are refused by a build in the words the
// run refuses them with.
TEST(HostKernelCheck, AttributesTheKernelsDoNotTake) {
  for (const AttributeCase& c : kAttributeCases) {
    SCOPED_TRACE(c.name);
    Graph g;
    std::unique_ptr<onnc::ComputeOperator> op = c.make();
    op->addInput(g.tensor("x", onnc::Value::kFloat, c.x));
    if (onnc::Conv::isKind(op.get()) || onnc::ConvTranspose::isKind(op.get()))
      op->addInput(g.weight("w", onnc::Value::kFloat, {1, 1, 3, 3}, true));
    if (onnc::Pad::isKind(op.get()))
      op->addInput(g.weight("pads", onnc::Value::kInt64, {8}, true));
    op->addOutput(g.tensor("y", onnc::Value::kFloat, c.y));
    const interp::HostRunRefusal r = interp::hostRunRefusal(*op);
    EXPECT_NE(std::string::npos, r.why.find(c.refusal)) << r.why;
    EXPECT_TRUE(r.accepted.empty()) << r.accepted;
    EXPECT_EQ(r.why, qelv::testing::fatalMessageOf([&] { interp::execute(*op, interp::Context()); }));
  }
}
