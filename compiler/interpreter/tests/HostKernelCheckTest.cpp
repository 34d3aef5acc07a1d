//===- HostKernelCheckTest.cpp - What a build asks of the host run --------===//
#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/Module.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/Logging.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVOperator.h>
#include <qelv/interpreter/HostKernelCheck.h>
#include <qelv/testing/Captured.h>
#include <qelv/testing/GraphBuilder.h>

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

  /// The stand-in of an input given as "".
  onnc::Tensor& omitted() {
    auto* t = new onnc::Tensor("", onnc::Value::kUndefined);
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
  // The second activation lives as long as the fused operator that holds it.
  onnc::LeakyRelu leaky;
  if (pSecond) {
    leaky.addInput(*static_cast<onnc::Tensor*>(relu.getOutput(0)));
    leaky.addOutput(pG.tensor("l", pSecondOut, {1, 2, 4, 4}));
    fused.setActivation(leaky);
  }
  return interp::hostRunRefusal(fused);
}

/// An Add of two float inputs with a Relu of output type pOut, fused as
/// the compiler fuses them.
interp::HostRunRefusal fusedAdd(Graph& pG, onnc::Value::Type pOut) {
  onnc::Add add;
  add.addInput(pG.tensor("a", onnc::Value::kFloat, {1, 2, 4, 4}));
  add.addInput(pG.tensor("b", onnc::Value::kFloat, {1, 2, 4, 4}));
  add.addOutput(pG.tensor("s", onnc::Value::kFloat, {1, 2, 4, 4}));
  onnc::Relu relu;
  relu.addInput(*static_cast<onnc::Tensor*>(add.getOutput(0)));
  relu.addOutput(pG.tensor("r", pOut, {1, 2, 4, 4}));
  std::string name = "AddRelu";
  ArithActivation fused(add, relu, name);
  fused.setInstanceName("add0");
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
    {"an activation fused into a ConvTranspose the host has no kernel for",
     [](Graph& g) {
       onnc::ConvTranspose deconv;
       deconv.kernel_shape = std::vector<int64_t>{1, 1};
       deconv.addInput(g.tensor("x", onnc::Value::kFloat, {1, 2, 4, 4}));
       deconv.addInput(g.weight("w", onnc::Value::kFloat, {2, 2, 1, 1}, true));
       deconv.addOutput(g.tensor("c", onnc::Value::kFloat, {1, 2, 4, 4}));
       onnc::Relu relu;
       relu.addInput(*static_cast<onnc::Tensor*>(deconv.getOutput(0)));
       relu.addOutput(g.tensor("r", onnc::Value::kInt32, {1, 2, 4, 4}));
       std::string name = "ConvTransposeRelu";
       ConvTransposeActivation fused(deconv, relu, name);
       fused.setInstanceName("deconv0");
       return interp::hostRunRefusal(fused);
     },
     "The interpreter has no kernel for Relu with input 0 float, output 0 int32", true,
     " (a part of the fused ConvTransposeRelu \"deconv0\")"},
    {"an activation fused into an Add the host takes",
     [](Graph& g) { return fusedAdd(g, onnc::Value::kFloat); }, nullptr, false, ""},
    {"an activation fused into an Add the host has no kernel for",
     [](Graph& g) { return fusedAdd(g, onnc::Value::kInt32); },
     "The interpreter has no kernel for Relu with input 0 float, output 0 int32", true,
     " (a part of the fused AddRelu \"add0\")"},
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

/// What stands as an operator's third input: nothing, a bias weight, the
/// stand-in of an input given as "", or the empty initializer that the
/// graph clean-up stands in for one.
enum Bias { kNoBias, kBias, kOmittedBias, kEmptyBias };

/// An operator of input x (and a weight w, a constant of its second input,
/// and a third input as asked) and output y, of one element type, and what
/// the host run says of its attributes: nullptr when it takes them.
struct AttributeCase {
  const char* name;
  std::function<std::unique_ptr<onnc::ComputeOperator>()> make;
  onnc::Value::Type kind;
  onnc::Tensor::Dimensions x, w, y;
  int bias;
  const char* refusal;
};

template <typename Op>
std::unique_ptr<onnc::ComputeOperator> with(std::function<void(Op&)> pSet, Op* pOp) {
  pSet(*pOp);
  return std::unique_ptr<onnc::ComputeOperator>(pOp);
}

std::unique_ptr<onnc::ComputeOperator> gemm(int64_t pTransA, double pAlpha, double pBeta) {
  return with<onnc::Gemm>(
      [=](onnc::Gemm& g) {
        g.transA = pTransA;
        g.alpha = pAlpha;
        g.beta = pBeta;
      },
      new onnc::Gemm());
}

std::unique_ptr<onnc::ComputeOperator> pool(bool pAverage, std::vector<int64_t> pKernel) {
  if (pAverage)
    return std::unique_ptr<onnc::ComputeOperator>(new onnc::AveragePool(onnc::IntsAttr(pKernel)));
  return std::unique_ptr<onnc::ComputeOperator>(new onnc::MaxPool(onnc::IntsAttr(pKernel)));
}

const onnc::Value::Type F = onnc::Value::kFloat, I8 = onnc::Value::kInt8;

const AttributeCase kAttributeCases[] = {
    {"a cubic Resize",
     [] { return with<onnc::Resize>([](onnc::Resize& r) { r.mode = std::string("cubic"); }, new onnc::Resize()); },
     F, {1, 1, 2, 2}, {}, {1, 1, 4, 4}, false, "Resize: the interpreter does not support mode cubic"},
    {"a Resize of tf_crop_and_resize",
     [] {
       return with<onnc::Resize>(
           [](onnc::Resize& r) { r.coordinate_transformation_mode = std::string("tf_crop_and_resize"); },
           new onnc::Resize());
     },
     F, {1, 1, 2, 2}, {}, {1, 1, 4, 4}, false, "tf_crop_and_resize"},
    {"a Resize of the channels", [] { return with<onnc::Resize>([](onnc::Resize&) {}, new onnc::Resize()); },
     F, {1, 1, 2, 2}, {}, {1, 2, 4, 4}, false, "resizes the height and width only"},
    {"a linear Resize of the planes", [] {
       return with<onnc::Resize>([](onnc::Resize& r) { r.mode = std::string("linear"); }, new onnc::Resize());
     },
     F, {1, 1, 2, 2}, {}, {1, 1, 4, 4}, false, nullptr},
    {"a Conv of two dilations",
     [] {
       return with<onnc::Conv>([](onnc::Conv& c) { c.dilations = std::vector<int64_t>{1, 2}; },
                               new onnc::Conv());
     },
     F, {1, 1, 6, 6}, {1, 1, 3, 3}, {1, 1, 4, 2}, false, nullptr},
    {"a depthwise Conv of dilations whose spread kernel is too long",
     [] {
       return with<onnc::Conv>(
           [](onnc::Conv& c) {
             c.dilations = std::vector<int64_t>{1, 4};
             c.group = 2;
           },
           new onnc::Conv());
     },
     F, {1, 2, 12, 12}, {2, 1, 3, 3}, {1, 2, 10, 4}, false,
     "dilations [1, 4] of kernel [3, 3] make a kernel of [3, 9] for the interpreter, whose "
     "kernels take sides up to 8"},
    {"a ConvTranspose of two dilations",
     [] {
       return with<onnc::ConvTranspose>(
           [](onnc::ConvTranspose& c) { c.dilations = std::vector<int64_t>{2, 1}; }, new onnc::ConvTranspose());
     },
     F, {1, 1, 3, 3}, {1, 1, 3, 3}, {1, 1, 7, 5}, false, nullptr},
    {"a Pad of mode wrap",
     [] { return with<onnc::Pad>([](onnc::Pad&) {}, new onnc::Pad(onnc::StringAttr(std::string("wrap")))); },
     F, {1, 1, 2, 2}, {8}, {1, 1, 4, 4}, false, "Pad: Invalid mode of wrap"},
    {"a DepthToSpace of another mode",
     [] {
       return with<onnc::DepthToSpace>([](onnc::DepthToSpace&) {},
                                       new onnc::DepthToSpace(onnc::IntAttr(2), onnc::StringAttr(std::string("RDC"))));
     },
     F, {1, 4, 2, 2}, {}, {1, 1, 4, 4}, false, "DepthToSpace: Invalid mode of RDC"},
    {"an LpNormalization of p 3",
     [] {
       return with<onnc::LpNormalization>([](onnc::LpNormalization&) {},
                                          new onnc::LpNormalization(onnc::IntAttr(-1), onnc::IntAttr(3)));
     },
     F, {1, 4}, {}, {1, 4}, false, "LpNorm's p should be 1 or 2, current p is: 3!"},
    {"an LpNormalization past the last axis",
     [] {
       return with<onnc::LpNormalization>([](onnc::LpNormalization&) {},
                                          new onnc::LpNormalization(onnc::IntAttr(2), onnc::IntAttr(2)));
     },
     F, {1, 4}, {}, {1, 4}, false, "LpNorm: axis 2 is outside the input's 2 dims"},
    // The pooling kernels pool the planes of NCHW tensors, with two values
    // of kernel and stride.
    {"an AveragePool over a line", [] { return pool(true, {2}); }, F, {1, 1, 8}, {}, {1, 1, 7}, false,
     "AveragePool: the interpreter pools two-dimensional planes only, not an input of dims [1, 1, 8]"},
    {"a MaxPool of one kernel value", [] { return pool(false, {2}); }, I8, {1, 1, 8, 8}, {}, {1, 1, 7, 8}, false,
     "MaxPool: strides, kernel_shape and pads need two entries each"},
    {"a MaxPool of a kernel of 0", [] { return pool(false, {0, 2}); }, I8, {1, 1, 8, 8}, {}, {1, 1, 9, 7}, false,
     "MaxPool: invalid kernel_shape [0, 2] or strides [1, 1]"},
    {"a MaxPool of a kernel of 0 across", [] { return pool(false, {2, 0}); }, I8, {1, 1, 8, 8}, {}, {1, 1, 7, 9},
     false, "MaxPool: invalid kernel_shape [2, 0] or strides [1, 1]"},
    {"an AveragePool of the planes", [] { return pool(true, {2, 2}); }, F, {1, 1, 8, 8}, {}, {1, 1, 7, 7}, false,
     nullptr},
    // The int8 Gemm takes alpha 1, A untransposed, and beta 1 where it has
    // a C; float ones take any.
    {"an int8 Gemm", [] { return gemm(0, 1.0, 1.0); }, I8, {2, 3}, {3, 4}, {2, 4}, true, nullptr},
    {"an int8 Gemm of A transposed", [] { return gemm(1, 1.0, 1.0); }, I8, {3, 2}, {3, 4}, {2, 4}, true,
     "Gemm: the int8 kernel takes alpha 1, beta 1 and A untransposed (alpha 1, beta 1, transA 1)"},
    {"an int8 Gemm of alpha 2", [] { return gemm(0, 2.0, 1.0); }, I8, {2, 3}, {3, 4}, {2, 4}, true,
     "(alpha 2, beta 1, transA 0)"},
    {"an int8 Gemm of beta 0.5 with a C", [] { return gemm(0, 1.0, 0.5); }, I8, {2, 3}, {3, 4}, {2, 4}, true,
     "(alpha 1, beta 0.5, transA 0)"},
    {"an int8 Gemm of beta 0.5 without a C", [] { return gemm(0, 1.0, 0.5); }, I8, {2, 3}, {3, 4}, {2, 4}, false,
     nullptr},
    {"an int8 Gemm of beta 0.5 whose C is given as \"\"", [] { return gemm(0, 1.0, 0.5); }, I8, {2, 3}, {3, 4},
     {2, 4}, kOmittedBias, nullptr},
    {"an int8 Gemm of beta 0.5 whose C is an empty initializer", [] { return gemm(0, 1.0, 0.5); }, I8, {2, 3},
     {3, 4}, {2, 4}, kEmptyBias, nullptr},
    {"a float Gemm of A transposed, alpha 2 and beta 0.5", [] { return gemm(1, 2.0, 0.5); }, F, {3, 2}, {3, 4},
     {2, 4}, true, nullptr},
    {"a Gemm whose A and B do not give Y", [] { return gemm(0, 1.0, 1.0); }, F, {2, 3}, {3, 4}, {2, 5}, false,
     "Gemm: A [2, 3] and B [3, 4] do not give Y [2, 5]"},
};

} // namespace

// Attributes a kernel does not take are refused by a build in the words the
// run refuses them with; those it takes are no refusal.
TEST(HostKernelCheck, AttributesTheKernelsDoNotTake) {
  for (const AttributeCase& c : kAttributeCases) {
    SCOPED_TRACE(c.name);
    Graph g;
    std::unique_ptr<onnc::ComputeOperator> op = c.make();
    op->addInput(g.tensor("x", c.kind, c.x));
    if (!c.w.empty())
      op->addInput(g.weight("w", onnc::Pad::isKind(op.get()) ? onnc::Value::kInt64 : c.kind, c.w, true));
    if (c.bias == kBias)
      op->addInput(g.weight("b", c.kind == I8 ? onnc::Value::kInt32 : c.kind, {c.y.back()}, true));
    else if (c.bias == kOmittedBias)
      op->addInput(g.omitted());
    else if (c.bias == kEmptyBias)
      op->addInput(g.weight("b", onnc::Value::kInt32, {0}, true));
    op->addOutput(g.tensor("y", c.kind, c.y));
    const interp::HostRunRefusal r = interp::hostRunRefusal(*op);
    if (!c.refusal) {
      EXPECT_FALSE(r.refused()) << r.why;
      continue;
    }
    EXPECT_NE(std::string::npos, r.why.find(c.refusal)) << r.why;
    EXPECT_TRUE(r.accepted.empty()) << r.accepted;
    EXPECT_EQ(r.why, qelv::testing::fatalMessageOf([&] { interp::execute(*op, interp::Context()); }));
  }
}

namespace {

/// The build's check run over a graph of one layer (pLayer makes it in the
/// graph), emitted to the NPU (pNpu) or left to the CPU, at the default log
/// level while the package keeps the warnings. The kept warnings; a fatal
/// error goes to the caller.
std::vector<std::string> checkLayer(const std::function<onnc::ComputeOperator*(qelv::testing::Graph&)>& pLayer,
                                    bool pNpu) {
  qelv::testing::Graph g;
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::makeContext("CORVU T3");
  onnc::ComputeOperator* layer = pLayer(g);
  if (pNpu)
    ctx->recordOperator(layer, std::make_shared<QELVOperator>());
  PipelineStepArgs args;
  args.step = "HostKernelCheck";
  args.context = ctx.get();
  const PipelineStepFn add = PipelineSteps::find(args.step);
  EXPECT_NE(nullptr, add);
  if (!add)
    return {};
  onnc::PassManager pm;
  add(pm, args);
  EXPECT_FALSE(pm.getState().queue.empty());
  if (pm.getState().queue.empty())
    return {};
  auto* pass = dynamic_cast<onnc::ModulePass*>(pm.getState().queue.back());
  EXPECT_NE(nullptr, pass);
  const int level = Logging::s_GlobalLogLevel;
  Logging::s_GlobalLogLevel = Logging::Error;
  Logging::keepWarnings(true);
  struct Restore {
    int level;
    ~Restore() {
      Logging::keepWarnings(false);
      Logging::s_GlobalLogLevel = level;
    }
  } restore{level};
  if (pass)
    pass->runOnModule(g.module);
  return Logging::keepWarnings(false);
}

/// One int16 PRelu, whose kernels take float, float16 and int8.
std::vector<std::string> checkInt16PRelu(bool pNpu) {
  return checkLayer(
      [](qelv::testing::Graph& g) -> onnc::ComputeOperator* {
        onnc::Tensor* x = g.input("x", onnc::Value::kInt16, {1, 2, 4, 4});
        onnc::Tensor* slope = g.weight("slope", onnc::Value::kInt16, {2, 1, 1});
        onnc::Tensor* y = g.tensor("y", onnc::Value::kInt16, {1, 2, 4, 4});
        onnc::PRelu* prelu = g.op<onnc::PRelu>({x, slope}, {y});
        prelu->setInstanceName("act0");
        return prelu;
      },
      pNpu);
}

/// One float MaxPool of dilations pDilation, whose kernels take one.
std::vector<std::string> checkMaxPool(int64_t pDilation, bool pNpu) {
  return checkLayer(
      [pDilation](qelv::testing::Graph& g) -> onnc::ComputeOperator* {
        onnc::Tensor* x = g.input("x", onnc::Value::kFloat, {1, 1, 6, 6});
        const int64_t side = 6 - pDilation;
        onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat, {1, 1, side, side});
        onnc::MaxPool* pool = g.op<onnc::MaxPool>({x}, {y}, onnc::IntsAttr(std::vector<int64_t>{2, 2}));
        pool->dilations = std::vector<int64_t>{pDilation, pDilation};
        pool->setInstanceName("pool0");
        return pool;
      },
      pNpu);
}

/// One float depthwise 3 x 3 Conv of dilations pDilations on a 12 x 12 map.
std::vector<std::string> checkDepthwise(std::vector<int64_t> pDilations, bool pNpu) {
  return checkLayer(
      [pDilations](qelv::testing::Graph& g) -> onnc::ComputeOperator* {
        onnc::Tensor* x = g.input("x", onnc::Value::kFloat, {1, 2, 12, 12});
        onnc::Tensor* w = g.weight("w", onnc::Value::kFloat, {2, 1, 3, 3});
        onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat,
                                   {1, 2, 12 - 2 * pDilations[0], 12 - 2 * pDilations[1]});
        onnc::Conv* conv = g.op<onnc::Conv>({x, w}, {y});
        conv->dilations = pDilations;
        conv->group = 2;
        conv->setInstanceName("conv0");
        return conv;
      },
      pNpu);
}

} // namespace

// Dilations whose spread kernel the host run's kernels cannot take end the
// build on the NPU too, where the board runs the layer: the compiled host
// run could not compute it. Equal dilations and a spread kernel within the
// side pass on either road.
TEST(HostKernelCheck, DilationsWhoseSpreadKernelTheHostCannotTakeEndTheBuildOnTheNpuToo) {
  for (bool npu : {false, true})
    qelv::testing::expectFatal([npu] { checkDepthwise({1, 4}, npu); },
                               "Conv \"conv0\": dilations [1, 4] of kernel [3, 3] make a kernel of [3, 9] for "
                               "the interpreter, whose kernels take sides up to 8");
  qelv::testing::expectFatal([] { checkDepthwise({1, 4}, true); },
                             "the NPU of the CORVU T3 model runs this layer (output 'y'), but the host run "
                             "(init_runtime(target=\"compiler\")) could not compute it");
  for (bool npu : {false, true}) {
    EXPECT_TRUE(checkDepthwise({4, 4}, npu).empty());
    EXPECT_TRUE(checkDepthwise({2, 1}, npu).empty());
  }
}

// A layer the NPU runs stands in the build, and the user reads at the
// default level that the host run will stop there; the same layer left to
// the CPU ends the build naming it.
TEST(HostKernelCheck, AnNpuLayerTheHostCannotEmulateIsAWarningAtTheDefaultLevel) {
  const std::vector<std::string> kept = checkInt16PRelu(true);
  ASSERT_EQ(1u, kept.size());
  EXPECT_NE(std::string::npos, kept[0].find("The interpreter has no kernel for PRelu \"act0\" with input 0 int16"))
      << kept[0];
  EXPECT_NE(std::string::npos, kept[0].find("the NPU of the CORVU T3 model runs this layer (output 'y')"))
      << kept[0];
  EXPECT_NE(std::string::npos, kept[0].find("cannot emulate it and will stop there")) << kept[0];
  qelv::testing::expectFatal([] { checkInt16PRelu(false); },
                             "which the CORVU T3 model leaves to the CPU: its kernels take");
}

// An attribute that the kernel of a layer left to the CPU does not take ends
// the build in the run's words, naming no types; on the NPU the build stands
// with a warning; a layer the kernel takes passes either way.
TEST(HostKernelCheck, AnAttributeTheCpuKernelDoesNotTakeEndsTheBuild) {
  qelv::testing::expectFatal([] { checkMaxPool(2, false); },
                             "MaxPool \"pool0\": the interpreter does not support dilations [2, 2], which the "
                             "CORVU T3 model leaves to the CPU: its kernel does not take the layer (output 'y') as "
                             "it stands");
  const std::vector<std::string> kept = checkMaxPool(2, true);
  ASSERT_EQ(1u, kept.size());
  EXPECT_NE(std::string::npos, kept[0].find("MaxPool \"pool0\": the interpreter does not support dilations [2, 2]: "
                                            "the NPU of the CORVU T3 model runs this layer (output 'y')"))
      << kept[0];
  for (bool npu : {false, true})
    EXPECT_TRUE(checkMaxPool(1, npu).empty());
}
