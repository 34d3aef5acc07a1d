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
