//===- InterpreterTest.cpp - Kernel support, fused visits, installation ----===//
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/Module.h>
#include <onnc/Interpreter/Interpreter.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Target/TargetBackend.h>
#include <qelv/BackendServices.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/InterpreterPass.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/QELVInterpreter.h>
#include <qelv/testing/Captured.h>

#include "../lib/kernels/ConvCommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <algorithm>
#include <random>
#include <vector>

using namespace qelv;

namespace {

// Comparing bits rather than floats matters here: a NaN is unequal to itself, and -0.0 compares
// equal to 0.0, so float equality would reject the first and miss a wrong sign in the second.
uint32_t bitsOf(float pX) {
  uint32_t b;
  std::memcpy(&b, &pX, 4);
  return b;
}

uint16_t half(float pX) {
  uint16_t h;
  floatToHalfArray(&pX, &h, 1);
  return h;
}

float widen(uint16_t pH) {
  float f;
  halfToFloatArray(&pH, &f, 1);
  return f;
}

/// Values with host buffers, kept alive for the operators that use them.
struct Tensors {
  // Each tensor has its own heap allocation, so when the vector grows only the pointers move.
  // References returned by earlier make calls stay valid as long as this struct lives, which has
  // to cover the visits that use them.
  std::vector<std::unique_ptr<onnc::Tensor>> all;

  // Values beyond those given in pValues stay zero. Nothing checks the length, so pValues must not
  // hold more elements than pDims describes or the copy runs past the buffer.
  onnc::Tensor& make(const std::string& pName, const onnc::Tensor::Dimensions& pDims,
                     const std::vector<float>& pValues = {}) {
    all.emplace_back(new onnc::Tensor(pName, onnc::Value::kFloat));
    onnc::Tensor& t = *all.back();
    t.setDimensions(pDims);
    const uint64_t n = onnc::getElementCount(t);
    t.data->allocate(n * 4, kCpuMemory, 0);
    std::memset(t.data->bytes(), 0, n * 4);
    if (!pValues.empty())
      std::memcpy(t.data->bytes(), pValues.data(), pValues.size() * 4);
    return t;
  }
};

// Returns a copy, so a result kept from one visit is unaffected when a later visit writes the same
// buffer.
std::vector<float> valuesOf(const onnc::Tensor& pTensor) {
  const float* p = reinterpret_cast<const float*>(pTensor.data->bytes());
  return std::vector<float>(p, p + onnc::getElementCount(pTensor));
}

} // namespace

TEST(KernelSupport, HalfConversionsRoundToNearestEven) {
  // 65504 is the largest finite half, and 65520 lies midway to 65536, so it rounds up to infinity
  // while the float just below it does not. 1 + 2^-11 is midway between 0x3C00 and 0x3C01 and goes
  // to the even 0x3C00; 1 + 3 * 2^-11 is midway between 0x3C01 and 0x3C02 and goes up to 0x3C02.
  // Among subnormals the unit is 2^-24: half a unit ties down to 0, one and a half units tie up to
  // 2.
  const struct {
    float value;
    uint16_t bits;
  } cases[] = {{65504.0f, 0x7BFF}, {65519.996f, 0x7BFF}, {65520.0f, 0x7C00},
               {1.0f + std::ldexp(1.0f, -11), 0x3C00}, {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
               {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -25), 0x0000},
               {3 * std::ldexp(1.0f, -25), 0x0002}, {0.1f, 0x2E66}, {-0.0f, 0x8000},
               {-INFINITY, 0xFC00}, {NAN, 0x7E00}, {-NAN, 0xFE00}};
  for (const auto& c : cases)
    EXPECT_EQ(c.bits, half(c.value)) << c.value;

  EXPECT_EQ(std::ldexp(1.0f, -24), widen(0x0001));
  // 0x03FF is the largest subnormal half, with all ten mantissa bits set and a zero exponent,
  // hence 1023 units of 2^-24.
  EXPECT_EQ(1023 * std::ldexp(1.0f, -24), widen(0x03FF));
  // The payload moves up by 13 bits, the difference between 23 and 10 mantissa bits.
  EXPECT_EQ(0x7F800000u | (1u << 13), bitsOf(widen(0x7C01))); // signalling NaN, payload kept
  EXPECT_EQ(0x80000000u, bitsOf(widen(0x8000)));
}

// Arrays convert eight values at a time (with F16C where the processor has
// it); a single value goes through the plain loop. Both give the same bits:
// every half value, in order and shuffled (NaNs among the others), and floats
// of every exponent, at and beside the rounding ties of half precision, with
// NaNs of both kinds and many payloads.
TEST(KernelSupport, HalfConversionsOfArraysGiveTheBitsOfSingleValues) {
  std::vector<uint16_t> halves(65536);
  // The counter is wider than the values it produces; a 16-bit counter would wrap from 65535 to 0
  // and the loop would not end.
  for (uint32_t h = 0; h < 65536; ++h)
    halves[h] = static_cast<uint16_t>(h);
  std::vector<uint16_t> shuffled = halves;
  // The fixed seed repeats the same order from run to run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const std::vector<uint16_t>* order : {&halves, &shuffled}) {
    std::vector<float> wide(order->size());
    halfToFloatArray(order->data(), wide.data(), static_cast<int64_t>(wide.size()));
    for (size_t i = 0; i < wide.size(); ++i)
      ASSERT_EQ(bitsOf(widen((*order)[i])), bitsOf(wide[i])) << std::hex << (*order)[i];
  }

  std::vector<uint32_t> bits;
  // Samples the whole 32-bit range, about 17 million patterns. The step is odd, so the low 13
  // bits, which decide the rounding, take on every value. The 64-bit counter is needed to reach
  // the end bound, which a 32-bit one would wrap past.
  for (uint64_t b = 0; b < (uint64_t(1) << 32); b += 251)
    bits.push_back(static_cast<uint32_t>(b));
  // Biased exponents 0x60 to 0x90 stand for 2^-31 to 2^17, which covers results that vanish,
  // subnormals, normals and overflow to infinity. The variable high fills the ten mantissa bits a
  // normal half keeps, and low the 13 it drops: 0x1000 is the exact tie, with 0xFFF and 0x1001 on
  // either side.
  for (uint32_t sign : {0u, 0x80000000u})
    for (uint32_t exponent = 0x60; exponent <= 0x90; ++exponent)
      for (uint32_t high = 0; high < 1024; ++high)
        for (uint32_t low : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu})
          bits.push_back(sign | exponent << 23 | high << 13 | low);
  // The payloads run 1, 4, 13, 40 and so on up to 7174453. Starting from 1 matters, since a zero
  // payload would encode infinity. Only the last one reaches the top mantissa bit, which marks a
  // quiet NaN; the others are signalling.
  for (uint32_t payload = 1; payload < (1u << 23); payload = payload * 3 + 1)
    for (uint32_t sign : {0u, 0x80000000u})
      bits.push_back(sign | 0x7F800000u | payload);
  std::vector<uint32_t> mixed = bits;
  std::shuffle(mixed.begin(), mixed.end(), rng);
  for (const std::vector<uint32_t>* order : {&bits, &mixed}) {
    std::vector<float> values(order->size());
    std::memcpy(values.data(), order->data(), values.size() * 4);
    std::vector<uint16_t> narrow(values.size());
    floatToHalfArray(values.data(), narrow.data(), static_cast<int64_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(half(values[i]), narrow[i]) << std::hex << (*order)[i];
  }
}

// A convolution's weights and bias hold what its channels read, or the run
// ends naming the operand: each short operand alone beside the operands that
// hold exactly enough.
TEST(ConvOperands, ShortWeightsOrBiasEndTheRunNamingThem) {
  qelv::interp::ConvShape shape;
  shape.Cin = shape.CinG = 2;
  shape.Cout = shape.CoutG = 3;
  shape.kH = shape.kW = 3;
  struct Case {
    int64_t weights, bias; // -1: no bias
    const char* refusal;   // nullptr: taken
  };
  // Three output channels, each reading two input channels through a 3 x 3 kernel, need 3 * 2 * 3
  // * 3 = 54 weights, and one bias value each, so 3. Larger operands are accepted, as the bias of
  // 4 shows; 53 weights or 2 bias values are one too few.
  const Case cases[] = {
      {54, 3, nullptr}, {54, -1, nullptr}, {54, 4, nullptr},
      {53, 3, "weight"}, {54, 2, "bias"},  {54, 0, "bias"},
  };
  for (const Case& c : cases) {
    onnc::Tensor w("w", onnc::Value::kFloat);
    w.setDimensions({c.weights});
    onnc::Tensor b("b", onnc::Value::kFloat);
    // The tensor gets a valid extent of 1 even when the case has no bias; the null pointer passed
    // below is what expresses its absence.
    b.setDimensions({c.bias < 0 ? 1 : c.bias});
    const std::string message = qelv::testing::fatalMessageOf(
        [&] { qelv::interp::checkConvOperands("Conv", shape, w, c.bias < 0 ? nullptr : &b); });
    if (!c.refusal)
      EXPECT_EQ("(no fatal error)", message) << c.weights << " " << c.bias;
    else
      EXPECT_NE(std::string::npos, message.find(std::string("Conv: ") + c.refusal)) << message;
  }
}

TEST(KernelSupport, ResizeAsKeepsABlockThatIsLargeEnough) {
  onnc::Tensor shape("s", onnc::Value::kInt8);
  shape.setDimensions({10});
  onnc::Tensor t(onnc::Value::kFloat);
  ASSERT_EQ(0, t.data->allocate(64, kCpuMemory, 0));
  void* block = t.data->data;
  // Only the dims come from the other tensor; the element size stays that of t. Ten floats take 40
  // bytes, not the 10 that kInt8 would give, and fit in the 64 allocated.
  t.resizeAs(shape);
  EXPECT_EQ(block, t.data->data);
  EXPECT_EQ(40u, t.data->size);
  EXPECT_EQ(shape.dims, t.dims);
  shape.setDimensions({100});
  // 100 floats need 400 bytes, more than the 64 at hand, so the block is replaced by one of
  // exactly that capacity.
  t.resizeAs(shape);
  EXPECT_EQ(400u, t.data->size);
  EXPECT_EQ(400u, t.data->capacity);
}

TEST(KernelSupport, BroadcastPositions) {
  interp::Broadcast b;
  ASSERT_TRUE(b.init({3, 1}, {4}, {3, 4}, false));
  std::vector<std::pair<int64_t, int64_t>> seen;
  b.forEach([&](int64_t, int64_t a, int64_t c) { seen.emplace_back(a, c); });
  ASSERT_EQ(12u, seen.size());
  // Output position 6 in a 3 x 4 result is row 1, column 2. The {3, 1} operand advances with the
  // row only and the {4} operand with the column only, giving 1 and 2.
  EXPECT_EQ(std::make_pair(int64_t(1), int64_t(2)), seen[6]);
  // An extent that divides the output's repeats cyclically when allowed.
  EXPECT_FALSE(b.init({2}, {1}, {4}, false));
  ASSERT_TRUE(b.init({2}, {1}, {4}, true));
  std::vector<int64_t> a;
  b.forEach([&](int64_t, int64_t pa, int64_t) { a.push_back(pa); });
  EXPECT_EQ((std::vector<int64_t>{0, 1, 0, 1}), a);
  // 3 does not divide 4, so cyclic repetition cannot fill the output evenly and is refused even
  // when allowed.
  EXPECT_FALSE(b.init({3}, {1}, {4}, true));
  // An operand of higher rank than the output is refused, even though its extra leading extent is
  // 1.
  EXPECT_FALSE(b.init({1, 1, 4}, {4}, {1, 4}, true));
}

TEST(InterpreterVisitor, FusedOperatorsRunTheirComponents) {
  Tensors t;
  onnc::Tensor& x = t.make("x", {1, 1, 2, 2}, {1, -2, 3, -4});
  onnc::Tensor& w = t.make("w", {1, 1, 1, 1}, {2});
  onnc::Tensor& c = t.make("c", {1, 1, 2, 2});
  onnc::Tensor& y = t.make("y", {1, 1, 2, 2});
  onnc::Tensor& lo = t.make("lo", {1}, {0});
  onnc::Tensor& hi = t.make("hi", {1}, {5});
  onnc::Conv conv;
  conv.kernel_shape = std::vector<int64_t>{1, 1};
  conv.addInput(x);
  conv.addInput(w);
  conv.addOutput(c);
  onnc::Clip clip;
  clip.addInput(c);
  clip.addInput(lo);
  clip.addInput(hi);
  clip.addOutput(y);
  std::string name;
  ConvActivation fused(conv, clip, name);

  QELVInterpreterVisitor visitor(kTargetV2);
  visitor.visit(fused);
  EXPECT_EQ((std::vector<float>{2, -4, 6, -8}), valuesOf(c));
  // Clipping to the range 0 to 5 turns -4 and -8 into 0 and 6 into 5. The unclipped values remain
  // in c, so each component's result can be checked separately.
  EXPECT_EQ((std::vector<float>{2, 0, 5, 0}), valuesOf(y));

  onnc::Sigmoid sigmoid;
  EXPECT_EQ("Meet unsupported activation:Sigmoid",
            qelv::testing::fatalMessageOf([&] { visitor.visitActivation(sigmoid); }));
}

TEST(InterpreterVisitor, TransposeReshapeAndReshapeTranspose) {
  Tensors t;
  std::vector<float> values(24);
  for (int i = 0; i < 24; ++i)
    values[i] = static_cast<float>(i);
  onnc::Tensor& x = t.make("x", {2, 3, 4}, values);
  // Its values stay zero, so they cannot supply {6, 4}; that shape comes from the dims of r.
  onnc::Tensor& shape = t.make("shape", {2});
  onnc::Tensor& r = t.make("r", {6, 4});
  onnc::Tensor& z = t.make("z", {4, 6});
  onnc::Reshape reshape;
  reshape.addInput(x);
  reshape.addInput(shape);
  reshape.addOutput(r);
  onnc::Transpose transpose;
  transpose.perm = std::vector<int64_t>{1, 0};
  transpose.addInput(r);
  transpose.addOutput(z);
  std::string name;
  ReshapeTranspose fused(reshape, transpose, name);
  QELVInterpreterVisitor visitor(kTargetV2);
  visitor.visit(fused);
  const std::vector<float> got = valuesOf(z);
  // Reshaping keeps the element order, so row i, column j of r holds i * 4 + j, and transposing
  // puts it at row j, column i of the 4 x 6 result. For i = 1 and j = 2, the value 6 lands at 2 *
  // 6 + 1 = 13.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(static_cast<float>(i * 4 + j), got[j * 6 + i]);
  // X keeps its own dims.
  EXPECT_EQ((onnc::Tensor::Dimensions{2, 3, 4}), x.dims);

  // TransposeReshape runs its Transpose (of r into z).
  onnc::Tensor& z2 = t.make("z2", {4, 6});
  onnc::Transpose t2;
  t2.perm = std::vector<int64_t>{1, 0};
  t2.addInput(r);
  t2.addOutput(z2);
  onnc::Reshape back;
  // Fills r directly, so this check does not depend on whether the earlier fused visit wrote to
  // it.
  std::memcpy(r.data->bytes(), values.data(), 24 * 4);
  std::string name2;
  TransposeReshape tr(t2, back, name2);
  visitor.visit(tr);
  EXPECT_EQ(got, valuesOf(z2));
}

TEST(InterpreterVisitor, OperatorsWithoutAnExecutorFailTheRun) {
  Tensors t;
  onnc::Tensor& x = t.make("x", {2});
  onnc::Tensor& y = t.make("y", {2});
  onnc::Upsample op;
  op.addInput(x);
  op.addInput(x);
  op.addOutput(y);
  op.setInstanceName("up0");
  QELVInterpreterVisitor visitor(kTargetV2);
  EXPECT_EQ("The interpreter does not support Upsample operators (Upsample \"up0\")",
            qelv::testing::fatalMessageOf([&] { op.accept(visitor); }));
  EXPECT_TRUE(interp::duplicateKinds().empty());
}

TEST(Installation, BackendMakesTheInterpreterAndThePassIsAStep) {
  ASSERT_NE(nullptr, backendServices().createInterpreter);
  QELVTargetOptions options;
  onnc::TargetBackend backend(options);
  // The factory returns a raw pointer that the caller has to delete.
  std::unique_ptr<onnc::Interpreter> interpreter(
      backendServices().createInterpreter(backend, kTargetT3));
  auto* visitor = dynamic_cast<QELVInterpreterVisitor*>(interpreter->getVisitor());
  ASSERT_NE(nullptr, visitor);
  EXPECT_EQ(kTargetT3, visitor->getTargetGeneration());
  EXPECT_NE(nullptr, PipelineSteps::find("InterpreterPass"));

  // A backend without an interpreter cannot run the graph.
  InterpreterPass pass(&backend, &options, nullptr);
  onnc::Module module;
  EXPECT_NE(std::string::npos, qelv::testing::fatalMessageOf([&] { pass.runOnModule(module); })
                                   .find("has no host interpreter"));
  // The pass holds a pointer to the options, so a flag set after construction still counts. The
  // same pass that just failed now returns 0 without needing an interpreter.
  options.skipInterpreter = true;
  EXPECT_EQ(0u, pass.runOnModule(module));
}

namespace {

// Overrides the factory method that the plain TargetBackend leaves without a host interpreter, so
// an InterpreterPass given this backend can run graphs.
class HostBackend : public onnc::TargetBackend {
public:
  explicit HostBackend(const QELVTargetOptions& pOptions) : onnc::TargetBackend(pOptions) {}
  onnc::Interpreter* createInterpreter() override {
    return createQELVInterpreter(*this, kTargetT3);
  }
};

/// x (an initializer) -> Relu -> t -> Add(t, t) -> y, the Add linked first;
/// t and y have buffers of their own, so they keep their values after a run.
struct TwoStepGraph {
  // These pointers do not own anything: deleting the struct leaves the module intact, but they
  // dangle once the module is destroyed.
  onnc::ComputeGraph* graph = nullptr;
  onnc::Tensor* x = nullptr;
  onnc::Tensor* t = nullptr;
  onnc::Tensor* y = nullptr;
  onnc::ComputeOperator* relu = nullptr;

  explicit TwoStepGraph(onnc::Module& pModule) {
    graph = pModule.createComputeGraph("main");
    x = tensor(pModule, "x", {-1, 2, -3, 4});
    t = tensor(pModule, "t", {0, 0, 0, 0});
    y = tensor(pModule, "y", {0, 0, 0, 0});
    auto* init = graph->addOperator<onnc::Initializer>();
    init->setTensor(*x);
    auto* add = graph->addOperator<onnc::Add>();
    add->addInput(*t);
    add->addInput(*t);
    add->addOutput(*y);
    relu = graph->addOperator<onnc::Relu>();
    relu->addInput(*x);
    relu->addOutput(*t);
  }

  static onnc::Tensor* tensor(onnc::Module& pModule, const std::string& pName,
                              const std::vector<float>& pValues) {
    auto* v = new onnc::Tensor(pName, onnc::Value::kFloat);
    v->setDimensions({static_cast<int64_t>(pValues.size())});
    v->data->allocate(pValues.size() * 4, kCpuMemory, 0);
    std::memcpy(v->data->bytes(), pValues.data(), pValues.size() * 4);
    pModule.addValue(v);
    return v;
  }

  // 16 bytes are the four floats of each tensor. Clearing t matters as much as clearing y: with
  // the Add ahead of the Relu, a t left from an earlier run would give a nonzero y.
  void clearResults() {
    std::memset(t->data->bytes(), 0, 16);
    std::memset(y->data->bytes(), 0, 16);
  }
};

} // namespace

// A pass that keeps what it walked of a module from one run to the next runs
// the graph as it stands at each run: a graph reordered, with an operator
// replaced (the same number of operators) or erased, and another module
// built in the same storage after the first is gone.
TEST(InterpreterPass, LaterRunsFollowTheGraphAsItStands) {
  QELVTargetOptions options;
  HostBackend backend(options);
  const std::vector<float> doubled = {0, 4, 0, 8};
  // With Add(x, x) in place of the Relu, t becomes {-2, 4, -6, 8} and y doubles that. With no Relu
  // at all, nothing writes t, so y is the sum of cleared values.
  const struct {
    const char* edit;
    std::vector<float> y;
  } cases[] = {{"sorted", doubled},
               {"relu replaced", {-4, 8, -12, 16}},
               {"relu erased", {0, 0, 0, 0}},
               {"rebuilt", doubled}};
  for (const auto& c : cases) {
    // One pass serves all runs of a case, since what it keeps between runs is under test; a new
    // one per case stops state leaking into the next.
    InterpreterPass pass(&backend, &options, nullptr);
    // Raw storage lets a second module be built at the same address, so a pass that recognises a
    // module by its pointer alone would take it for the first one.
    alignas(onnc::Module) unsigned char storage[sizeof(onnc::Module)];
    auto* module = new (storage) onnc::Module();
    auto* g = new TwoStepGraph(*module);
    // Linked Add first: the first runs read t before Relu writes it.
    for (int run = 0; run < 2; ++run) {
      g->clearResults();
      pass.runOnModule(*module);
      EXPECT_EQ(std::vector<float>(4, 0), valuesOf(*g->y)) << c.edit;
    }
    const std::string edit = c.edit;
    if (edit == "sorted") {
      g->graph->topologicalSort();
    } else if (edit == "relu erased") {
      // Run in order first, then without the Relu: t stays as cleared.
      g->graph->topologicalSort();
      g->clearResults();
      pass.runOnModule(*module);
      EXPECT_EQ(doubled, valuesOf(*g->y)) << c.edit;
      // Unlinks the operator from x and t before erasing it, so that neither tensor keeps a link
      // to an operator that is gone.
      g->relu->removeAllInputs();
      g->relu->removeAllOutputs();
      g->graph->erase(*g->relu);
    } else if (edit == "relu replaced") {
      // Its place taken by an Add(x, x) ahead of the old Add.
      g->relu->removeAllInputs();
      g->relu->removeAllOutputs();
      g->graph->erase(*g->relu);
      auto* sum = g->graph->addOperator<onnc::Add>();
      sum->addInput(*g->x);
      sum->addInput(*g->x);
      sum->addOutput(*g->t);
      // The new Add was linked after the old one, which reads t, so the sort is what puts it
      // ahead.
      g->graph->topologicalSort();
    } else {
      delete g;
      module->~Module();
      module = new (storage) onnc::Module();
      g = new TwoStepGraph(*module);
      g->graph->topologicalSort();
    }
    g->clearResults();
    pass.runOnModule(*module);
    EXPECT_EQ(c.y, valuesOf(*g->y)) << c.edit;
    delete g;
    // Placement new leaves destruction to explicit calls. The pass is declared before the storage
    // and is destroyed after this call, when the module no longer exists.
    module->~Module();
  }
}
