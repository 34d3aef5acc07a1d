//===- TargetContextTest.cpp - Stores and calculations of the context -----===//
#include <qelv/QELVTargetContext.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>
#include <qelv/testing/Captured.h>
#include <qelv/testing/GraphBuilder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace qelv;

namespace {

using qelv::testing::Graph;

// The caller owns the returned context. A check that needs one value uses the temporary directly,
// while a test that looks at state across several calls keeps the pointer in a local variable.
std::unique_ptr<QELVTargetContext> contextOf(const char* pTarget) {
  return qelv::testing::makeContext(pTarget);
}

/// Expects the call to end the compilation with a message containing pText,
/// logged at E too.
template <typename F>
void expectFatal(F pCall, const std::string& pText) {
  // The call is qualified because the bare name would resolve to this wrapper, which returns void.
  // The inner helper returns the captured log text, so the search here proves that the message was
  // logged as well as raised.
  EXPECT_NE(std::string::npos, qelv::testing::expectFatal(pCall, pText).find(pText));
}

} // namespace

// ---------------------------------------------------------------- stores
TEST(TargetContext, StoresKeepTheFirstEntry) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  // The operator has no inputs or outputs because it serves as a map key and as the owner of a
  // constant, and the stores are never asked about its shape.
  auto* relu = g.op<onnc::Relu>({}, {});
  auto first = std::make_shared<QELVOperator>();
  ctx->recordOperator(relu, first);
  ctx->recordOperator(relu, std::make_shared<QELVOperator>());
  EXPECT_EQ(first, ctx->operatorMap.at(relu));

  // Two distinct objects are needed: the checks below compare pointers, and that is what tells a
  // kept first entry from a replaced one.
  auto a = std::make_shared<QELVTensor>(), b = std::make_shared<QELVTensor>();
  ctx->addConstTensor("w", a, relu);
  // The constant store behaves in two ways for a repeated name. The map keeps a, while the list
  // gains a second entry, and a null operator is accepted there.
  ctx->addConstTensor("w", b, nullptr);
  EXPECT_EQ(a, ctx->constTensorMap.at("w"));
  // ASSERT stops the test here, since the next two lines index the list and would read past its
  // end if an entry were missing.
  ASSERT_EQ(2u, ctx->constTensorList.size());
  EXPECT_EQ(relu, ctx->constTensorList[0].first);
  EXPECT_EQ(nullptr, ctx->constTensorList[1].first);
  ctx->addTensor("t", a);
  ctx->addTensor("t", b);
  EXPECT_EQ(a, ctx->findTensor("t"));
  // An unknown name gives a null pointer rather than an exception, so callers have to check the
  // result.
  EXPECT_EQ(nullptr, ctx->findTensor("u"));
  ctx->addLutTensor("sigmoid", a);
  ctx->addLutTensor("sigmoid", b);
  EXPECT_EQ(a, ctx->lutTensorMap.at("sigmoid"));

  // Recording an operator does not make it supported. The answer comes from supportMap, and an
  // operator with no entry there counts as unsupported.
  EXPECT_FALSE(ctx->isOperatorSupported(relu));
  ctx->supportMap[relu] = true;
  EXPECT_TRUE(ctx->isOperatorSupported(relu));
  // The recorded operator's owner field holds its own raw address, so it adds no reference count
  // and is valid as long as the operator itself.
  EXPECT_EQ(first->owner, first.get());
  EXPECT_EQ(1, first->flag0);
  EXPECT_EQ(1, first->flag1);
  EXPECT_EQ(0, first->flag2);
  EXPECT_EQ(0, first->executionTarget);
}

TEST(TargetContext, CopiesTheOptionsAndParameters) {
  QELVTargetParams params;
  selectTargetParams(params, "CORVU T4");
  QELVTargetOptions options;
  options.targetName = "CORVU";
  // The target is set after targetName, yet the context still reports "CORVU" below, so setTarget
  // leaves targetName alone. The full text "CORVU T4" in ctx.name matches the name held by the
  // parameters.
  options.setTarget("CORVU T4");
  options.compress = true;
  options.modelCoreMode = 5;
  options.modelType = "mini";
  options.normalizations["NOSET0"] = std::make_shared<QELVNormalize>();
  QELVTargetContext ctx(params, options);
  EXPECT_EQ(kTargetT4, ctx.target_type);
  EXPECT_EQ("CORVU T4", ctx.name);
  EXPECT_EQ("CORVU", ctx.targetName);
  EXPECT_TRUE(ctx.compress);
  EXPECT_EQ(5, ctx.modelCoreMode);
  EXPECT_EQ("mini", ctx.modelType);
  // The map values are compared as pointers: the context shares the normalization record with the
  // options instead of cloning it, so a later change to the record shows through both.
  EXPECT_EQ(options.normalizations["NOSET0"], ctx.normalizations["NOSET0"]);
  EXPECT_EQ(nullptr, ctx.model);
}

TEST(TargetContext, AssignTensorData) {
  Graph g;
  onnc::Tensor* t = g.tensor("table", onnc::Value::kInt32, {2, 5});
  std::vector<int32_t> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Assigning replaces the shape as well as the bytes. Ten int32 values take 10 x 4 = 40 bytes,
  // and the declared {2, 5} becomes the flat {10}.
  assignTensorData(*t, values);
  EXPECT_EQ(40u, t->data->size);
  // The remainder by 16 checks that the buffer starts on a 16-byte boundary, which the element
  // type alone would not guarantee.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(t->data->bytes()) % 16);
  EXPECT_EQ((onnc::Tensor::Dimensions{10}), t->getDimensions());
  EXPECT_EQ(0, std::memcmp(values.data(), t->data->bytes(), 40));
}

TEST(TargetContext, RegisterTasksComeFromTheRegisterLayer) {
  auto ctx = contextOf("CORVU v2");
  // The hook lives in the shared services object, so the old value has to be put back at the end
  // or later tests would run with the stub. The checks in between are EXPECTs, which let the test
  // reach that line after a failed comparison.
  auto saved = backendServices().createRegisterTask;
  // With no hook installed, asking for a task must raise FatalError instead of calling through a
  // null function.
  backendServices().createRegisterTask = nullptr;
  EXPECT_THROW(ctx->createRegisterTask(), onnc::FatalError);
  // The stub lambda captures nothing, so it reports its arguments through function statics, which
  // a lambda can use without a capture.
  static TargetGeneration s_Asked = TargetGeneration::Unknown;
  static bool s_Defaults = false;
  backendServices().createRegisterTask = [](TargetGeneration pGeneration, bool pDefaults) {
    s_Asked = pGeneration;
    s_Defaults = pDefaults;
    return std::shared_ptr<QELVRegisterTask>();
  };
  // The returned pointer is empty and ignored. What matters is that the context passes on its own
  // generation and asks for the defaults.
  ctx->createRegisterTask();
  EXPECT_EQ(TargetGeneration::V2, s_Asked);
  EXPECT_TRUE(s_Defaults);
  backendServices().createRegisterTask = saved;
}

// ---------------------------------------------------------------- atomics, precision
TEST(TargetCalculations, Atomics) {
  for (const char* target : {"CORVU Lite", "CORVU v2", "CORVU T3", "CORVU T4"})
    EXPECT_EQ(32, contextOf(target)->getAtomicC(8)) << target;
  // For 16-bit data the kernel atomic is 8 on Lite and T4 but 16 on V2 and T3, so it can't be
  // derived from the order of the generations.
  EXPECT_EQ(8, contextOf("CORVU Lite")->getAtomicK(16));
  EXPECT_EQ(16, contextOf("CORVU v2")->getAtomicK(16));
  EXPECT_EQ(16, contextOf("CORVU T3")->getAtomicK(16));
  EXPECT_EQ(8, contextOf("CORVU T4")->getAtomicK(16));
  auto v2 = contextOf("CORVU v2");
  // The texts here are matched letter for letter, so a change to the message in the context has to
  // be made here too.
  expectFatal([&] { v2->getAtomicK(64); }, "Unsupport tyep bits 64");
  expectFatal([&] { v2->getDepthwiseAtomic(4); }, "Unsupport tyep bits 4 for depthwise");
  EXPECT_EQ(64, v2->getOutputAtomic(true, 1));
  EXPECT_EQ(16, v2->getOutputAtomic(false, 2));
  // Kernel atomic 32 over 16 int8 elements per atom: 2 atoms, code 1.
  EXPECT_EQ(1, v2->getAtomicRatioCode(8, 8, false));
  // With the flag set the numbers fit an output atomic of 64, the value getOutputAtomic(true, 1)
  // gives above: 64 / 16 = 4 atoms, and the code is one less, 3.
  EXPECT_EQ(3, v2->getAtomicRatioCode(8, 8, true));
  // Four-byte data leaves 4 elements in a 16-byte atom, so 64 / 4 = 16 atoms would need code 15,
  // which is refused. Lite reaches 8 atoms for the same arguments, so its code 7 is accepted.
  expectFatal([&] { v2->getAtomicRatioCode(8, 32, true); }, "config size_e: 15, NPU not support!");
  EXPECT_EQ(7, contextOf("CORVU Lite")->getAtomicRatioCode(8, 32, true)); // 4-byte data: 4 per atom
  // The result is the widening ratio less one: 16 / 8 gives 1 and 32 / 8 gives 3. Narrowing from
  // 16 to 8 bits needs no extra alignment and gives 0.
  EXPECT_EQ(1, v2->getConvertChannelAlign(8, 16));
  EXPECT_EQ(0, v2->getConvertChannelAlign(16, 8));
  EXPECT_EQ(3, v2->getConvertChannelAlign(8, 32));
  EXPECT_EQ(1, contextOf("CORVU Lite")->getConvertChannelAlign(8, 32)); // 32 bits count as 16
}

TEST(TargetCalculations, Precision) {
  auto v2 = contextOf("CORVU v2"), lite = contextOf("CORVU Lite"), t3 = contextOf("CORVU T3");
  // The argument is an ONNX data type number, here 10 for float16. It is a different number space
  // from the precision codes that getPrecisionInfoByCode takes.
  QELVPrecisionInfo p = v2->getPrecisionInfo(10);
  EXPECT_EQ((std::vector<int>{16, 2, 2, 2, 2}),
            (std::vector<int>{p.bits, p.bytes, p.stage_code, p.prec_code, p.width_code}));
  // Lite describes float16 with the same sizes and codes as V2 except for the width code, where -1
  // stands for no code.
  p = lite->getPrecisionInfo(10);
  EXPECT_EQ((std::vector<int>{16, 2, 2, 2, -1}),
            (std::vector<int>{p.bits, p.bytes, p.stage_code, p.prec_code, p.width_code}));
  EXPECT_EQ(1, lite->getPrecisionInfo(6).stage_code);
  expectFatal([&] { v2->getPrecisionInfo(7); }, "Not Support Dtype: 7. please check precision!");

  // Every code of the generation's table has a record; others are refused.
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7}) {
    // The lookup by code must be the inverse of the table: the record found for a code has to
    // carry that same code, and a positive byte count shows that it was filled in, even for the
    // 4-bit entry.
    QELVPrecisionInfo byCode = v2->getPrecisionInfoByCode(code);
    EXPECT_EQ(code, byCode.prec_code);
    EXPECT_GT(byCode.bytes, 0);
  }
  EXPECT_EQ(4, v2->getPrecisionInfoByCode(6).bits);  // the 4-bit code
  EXPECT_EQ(8, v2->getPrecisionInfoByCode(0).bits);
  EXPECT_EQ(32, v2->getPrecisionInfoByCode(5).bits);
  expectFatal([&] { v2->getPrecisionInfoByCode(-2); }, "Not support prec type: -2");
  expectFatal([&] { v2->getPrecisionInfoByCode(9); }, "Not support prec type: 9");
  // The set of codes belongs to the generation: 6 is valid on V2 and refused on Lite, so a code
  // must not be carried from one context to another.
  expectFatal([&] { lite->getPrecisionInfoByCode(6); }, "Not support prec type: 6");

  EXPECT_TRUE(v2->isIntPrecision(6));
  EXPECT_TRUE(v2->isIntPrecision(4));
  // The argument is a code, not an ONNX type. Code 2 is the one float16 received above, hence
  // false.
  EXPECT_FALSE(v2->isIntPrecision(2));
  // On T3 the class separates int8 (2), float16 (3) and float32 (4). V2 answers 0 for int8, so a
  // class has meaning only together with its generation.
  EXPECT_EQ(2, t3->getPrecisionClass(t3->getPrecisionInfo(3)));
  EXPECT_EQ(3, t3->getPrecisionClass(t3->getPrecisionInfo(10)));
  EXPECT_EQ(4, t3->getPrecisionClass(t3->getPrecisionInfo(1)));
  EXPECT_EQ(0, v2->getPrecisionClass(v2->getPrecisionInfo(3)));
}

// ---------------------------------------------------------------- padding, banks, kernels
TEST(TargetCalculations, PaddingAndFullyConnectedLayout) {
  auto lite = contextOf("CORVU Lite");
  // The padding fills small counts up to 8 (3 + 5) and larger ones up to 32 (20 + 12), while a
  // count already at 32 gets none.
  EXPECT_EQ(5, lite->getLinePadding(false, 3, 1));
  EXPECT_EQ(12, lite->getLinePadding(false, 20, 1));
  EXPECT_EQ(0, lite->getLinePadding(false, 32, 1));
  std::vector<int32_t> pad;
  lite->getFcWeightLayout({1000, 3}, pad, 8);
  // The padding of the second dimension comes first: 3 + 29 = 32, then 1000 + 24 = 1024.
  EXPECT_EQ((std::vector<int32_t>{29, 24}), pad);
  // The vector is preset to 7 so that an untouched result can be told from one that was cleared or
  // refilled.
  pad.assign({7});
  lite->getFcWeightLayout({1000, 3, 2, 1}, pad, 8);
  EXPECT_EQ((std::vector<int32_t>{7}), pad); // not a matrix: untouched
  // Trailing dimensions of 1 still count as a matrix, so the result equals that of the plain
  // {1000, 3}.
  lite->getFcWeightLayout({1000, 3, 1, 1}, pad, 8);
  EXPECT_EQ((std::vector<int32_t>{29, 24}), pad);
  // The padded matrix of [1000, 3]: 32 x 1024 elements.
  EXPECT_EQ(32 * 1024, lite->getFcWeightBytes(false, 0, {1000, 3}, 6, 8, false, false));
  EXPECT_EQ(0, lite->getWeightAlignPadding(true, 3, 8));
  auto v2 = contextOf("CORVU v2");
  EXPECT_EQ(1, v2->getWeightAlignPadding(false, 3, 8)); // two input atomics per 64-byte entry
}

TEST(TargetCalculations, ConvWeightBanksNeverOneForSeveralGroups) {
  for (const char* target : {"CORVU v2", "CORVU T3", "CORVU T4"}) {
    auto ctx = contextOf(target);
    // The smallest count, 33, is just past a kernel atomic of 32, where a second kernel group
    // begins.
    for (int kernels : {33, 64, 100, 512})
      for (int channels : {1, 3, 16, 64})
        for (int k : {1, 3})
          for (int bytes : {1, 2}) {
            const int banks = ctx->getConvWeightBanks(false, k, k, channels, kernels, bytes, false);
            EXPECT_GE(banks, 1);
            // The kernel atomic depends on the element size, so the limit for a single group has
            // to be picked per byte width.
            const int atomic = bytes == 1 ? ctx->atomic_k_8 : ctx->atomic_k_16;
            // Kernels that fit in one atomic form a single group and may use one bank. Beyond
            // that, a result of exactly 1 is the value the calculation must avoid.
            if (kernels > atomic) {
              EXPECT_NE(1, banks) << target << " " << kernels << " " << channels;
            }
          }
  }
  auto lite = contextOf("CORVU Lite");
  EXPECT_EQ(2, lite->getWeightBankCount(true, 1, 1, 1, 1, false));
  EXPECT_EQ(std::make_pair(1, 15), lite->getWeightBankUsage(true, 3, 3, 1, 1, 1, false));
  EXPECT_EQ(32768, lite->getCbufBankBytes());
}

TEST(TargetCalculations, TilesAndKernelGroups) {
  auto v2 = contextOf("CORVU v2");
  // At one byte per element and a 1 x 1 plane, a 32768-byte bank holds 32768 channels, already a
  // multiple of the 32-channel atomic.
  EXPECT_EQ(32768 / 32 * 32, v2->getTileChannels(1, 1, 1));
  EXPECT_EQ(-1, v2->getTileChannels(1, 8192, 2)); // 4 bytes: not half a 16-atomic
  EXPECT_EQ(8, v2->getTileChannels(1, 4096, 2));  // 8 bytes: half an atomic
  // 32768 / 327 is a little over 100, and 100 is returned as it stands, without rounding down to a
  // multiple of 32.
  EXPECT_EQ(100, v2->getTileChannelsAtLeast(1, 327, 16, 1));
  EXPECT_EQ(std::make_pair(1, 8), v2->splitKernelAtoms(true, 8, true, 0));
  EXPECT_EQ(std::make_pair(2, 0), v2->splitKernelAtoms(false, 8, false, 0));
  EXPECT_EQ(std::make_pair(4, 0), v2->splitKernelAtoms(true, 8, false, 0));
  EXPECT_EQ(std::make_pair(0, 64), v2->splitKernelAtoms(false, 64, false, 1));
  EXPECT_EQ(16, v2->getKernelGroupSize(false, 3, 8));
  EXPECT_EQ(32, v2->getKernelGroupSize(false, 20, 8));
  // The value -7 marks slots that were not written, so a call that skips the output can be
  // recognised.
  int out[2] = {-7, -7};
  v2->getFcTiling(false, 0, {64, 100, 1, 1}, out, 8, false);
  EXPECT_EQ(32, out[0]);
  EXPECT_EQ(32, out[1]);
  auto t3 = contextOf("CORVU T3");
  out[0] = out[1] = -7;
  // T3 accepts the two-dimensional shape, whereas V2 fills the output for {64, 100, 1, 1} and
  // leaves it alone for {64, 100}.
  t3->getFcTiling(false, 0, {64, 100}, out, 8, false);
  EXPECT_EQ(16, out[0]);
  EXPECT_EQ(32, out[1]);
  // The slots are reset, otherwise the T3 results would hide whether V2 wrote anything.
  out[0] = out[1] = -7;
  v2->getFcTiling(false, 0, {64, 100}, out, 8, false);
  EXPECT_EQ(-7, out[0]); // nothing written
  EXPECT_EQ(3, t3->getCbufLineCount(false, 0, t3->getPrecisionInfo(3))); // 16 / 4 - 1
  EXPECT_EQ(7, t3->getCbufLineCount(true, 0, t3->getPrecisionInfo(3)));
  EXPECT_EQ(0, v2->getCbufLineCount(true, 0, v2->getPrecisionInfo(3)));
}

TEST(TargetCalculations, FullKernelAndDepthwise) {
  auto v2 = contextOf("CORVU v2");
  Graph g;
  onnc::Tensor* x = g.input("x", onnc::Value::kFloat, {1, 8, 5, 5});
  onnc::Tensor* w = g.weight("w", onnc::Value::kFloat, {16, 8, 5, 5});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat, {1, 16, 1, 1});
  // A 5 x 5 kernel over a 5 x 5 input gives a 1 x 1 output, so the kernel covers the whole plane
  // in one position.
  auto* fc = g.op<onnc::Conv>({x, w}, {y});
  EXPECT_TRUE(v2->isFullKernelConv(fc));
  fc->strides.value() = {2, 1};
  EXPECT_FALSE(v2->isFullKernelConv(fc));
  // The strides are cleared first so that the next refusal can come from the padding alone. One
  // nonzero pad out of four is enough.
  fc->strides.value() = {};
  fc->pads.value() = {0, 0, 1, 0};
  EXPECT_FALSE(v2->isFullKernelConv(fc));

  onnc::Tensor* dw = g.weight("dw", onnc::Value::kFloat, {8, 1, 3, 3});
  onnc::Tensor* z = g.tensor("z", onnc::Value::kFloat, {1, 8, 3, 3});
  auto* depthwise = g.op<onnc::Conv>({x, dw}, {z});
  // The {8, 1, 3, 3} weight shape is not sufficient. The same operator turns depthwise once its
  // group count is set to 8.
  EXPECT_FALSE(isDepthwiseOperator(depthwise));
  depthwise->group = 8;
  EXPECT_TRUE(isDepthwiseOperator(depthwise));
  EXPECT_FALSE(isDepthwiseOperator(fc));
}

// ---------------------------------------------------------------- NPU memory size
TEST(TensorMemSize, Rules) {
  Graph g;
  auto lite = contextOf("CORVU Lite"), v2 = contextOf("CORVU v2"), t3 = contextOf("CORVU T3");

  // Plain element-wise output on Lite: channels 3 -> 8, plane 50176.
  onnc::Tensor* a = g.input("a", onnc::Value::kInt8, {1, 3, 224, 224});
  onnc::Tensor* b = g.input("b", onnc::Value::kInt8, {1, 3, 224, 224});
  onnc::Tensor* sum = g.tensor("sum", onnc::Value::kInt8, {1, 3, 224, 224});
  g.op<onnc::Add>({a, b}, {sum});
  EXPECT_EQ(onnc::MemSize(8 * 50176, 64), lite->getTensorMemSize(*sum));

  // A size already reserved wins, whatever the shape.
  sum->data->npuByteSize = 1234;
  // 1234 is not a multiple of 64 and still comes back unchanged: the pair reports size and
  // alignment separately, and the size is not rounded up.
  EXPECT_EQ(onnc::MemSize(1234, 64), v2->getTensorMemSize(*sum));

  // float16 out of a LUT activation on V2: 20 channels -> 24, doubled.
  onnc::Tensor* h = g.input("h", onnc::Value::kFloat16, {1, 20, 4, 4});
  onnc::Tensor* s = g.tensor("s", onnc::Value::kFloat16, {1, 20, 4, 4});
  g.op<onnc::Sigmoid>({h}, {s});
  // The numbers are 2 bytes x 48 channels x a 4 x 4 plane = 1536 bytes.
  EXPECT_EQ(onnc::MemSize(2 * 48 * 16, 64), v2->getTensorMemSize(*s));

  // int64: no padding.
  onnc::Tensor* i64 = g.tensor("i64", onnc::Value::kInt64, {2, 3});
  EXPECT_EQ(onnc::MemSize(48, 64), v2->getTensorMemSize(*i64));

  // A model input: the width of a 1, 3 or 4 channel input is aligned to its
  // width alignment, other channel counts to the atom.
  onnc::Tensor* image = g.input("image", onnc::Value::kFloat, {1, 3, 10, 225});
  // The width alignment must be set before the size is asked for: with 4, a width of 225 becomes
  // 228. The six-channel input below keeps its width and pads its channels from 6 to 8 instead.
  image->layoutCountB = 4;
  EXPECT_EQ(onnc::MemSize(4 * 3 * 10 * 228, 64), v2->getTensorMemSize(*image));
  onnc::Tensor* features = g.input("features", onnc::Value::kFloat, {1, 6, 2, 2});
  EXPECT_EQ(onnc::MemSize(4 * 8 * 4, 64), v2->getTensorMemSize(*features));

  // Convolution weights (int8 data): channels padded for the CBUF lines.
  onnc::Tensor* x = g.input("x", onnc::Value::kInt8, {1, 3, 8, 8});
  onnc::Tensor* w = g.weight("w", onnc::Value::kInt8, {16, 3, 3, 3});
  w->dtype = "int8";
  onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 6, 6});
  g.op<onnc::Conv>({x, w}, {y});
  // Three channels grow to 16, so 16 kernels x 16 channels x a 3 x 3 kernel give 2304 bytes.
  EXPECT_EQ(onnc::MemSize(16 * 16 * 9, 64), v2->getTensorMemSize(*w));
  // On T3 a convolution straight on a 3-channel model input packs 4 channels.
  EXPECT_EQ(onnc::MemSize(4 * 16 * 9, 64), t3->getTensorMemSize(*w));
  // Its output is aligned to the kernel atomic (32 on V2), plane 36 -> 36.
  EXPECT_EQ(onnc::MemSize(32 * 36, 64), v2->getTensorMemSize(*y));

  // A weight read by a Concat: channels padded to the atom bytes.
  onnc::Tensor* c = g.weight("c", onnc::Value::kFloat, {1, 5, 2, 2});
  onnc::Tensor* cat = g.tensor("cat", onnc::Value::kFloat, {1, 8, 2, 2});
  g.op<onnc::Concat>({y, c}, {cat}, onnc::IntAttr(1));
  // The five channels become 16, and at 4 bytes over a 2 x 2 plane that is 256 bytes.
  EXPECT_EQ(onnc::MemSize(4 * 16 * 4, 64), v2->getTensorMemSize(*c));

  // Reshape outputs take the size their data already has.
  onnc::Tensor* r = g.tensor("r", onnc::Value::kFloat, {3, 5});
  g.op<onnc::Reshape>({cat}, {r});
  // The shape {3, 5} would need 60 bytes as float, so an answer of 100 can come only from the
  // allocation. The allocation has to succeed (0) for the check to mean anything.
  ASSERT_EQ(0, r->data->allocate(100, kCpuMemory, 0));
  EXPECT_EQ(onnc::MemSize(100, 64), lite->getTensorMemSize(*r));

  // Float weights of a recurrent layer: Lite and T3 have no 32-bit channel
  // atomics and lay them out as float16 (4 gates x 16 rows of 1 column ->
  // 4 x 16 x 4 halves on Lite, 4 x 16 x 8 on T3's wider atoms), or hold their
  // own 4-byte values where those are larger (8 columns); V2 lays them out in
  // 32 bits.
  onnc::Tensor* seq = g.input("seq", onnc::Value::kFloat, {5, 1, 1});
  onnc::Tensor* narrow = g.weight("narrow", onnc::Value::kFloat, {1, 64, 1});
  onnc::Tensor* rec = g.weight("rec", onnc::Value::kFloat, {1, 64, 16});
  g.op<onnc::LSTM>({seq, narrow, rec}, {g.tensor("hs", onnc::Value::kFloat, {5, 1, 1, 16})});
  // The float16 layout takes 2 x 4 x 16 x 4 = 512 bytes, more than the 4 x 64 = 256 bytes of the
  // values themselves, so the layout decides the size.
  EXPECT_EQ(onnc::MemSize(2 * 4 * 16 * 4, 64), lite->getTensorMemSize(*narrow));
  EXPECT_EQ(onnc::MemSize(2 * 4 * 16 * 8, 64), t3->getTensorMemSize(*narrow));
  onnc::Tensor* seq8 = g.input("seq8", onnc::Value::kFloat, {5, 1, 8});
  onnc::Tensor* wide = g.weight("wide", onnc::Value::kFloat, {1, 64, 8});
  onnc::Tensor* rec8 = g.weight("rec8", onnc::Value::kFloat, {1, 64, 16});
  g.op<onnc::LSTM>({seq8, wide, rec8}, {g.tensor("hs8", onnc::Value::kFloat, {5, 1, 1, 16})});
  // With 8 columns the balance tips: as float16 they take 2 x 64 x 8 = 1024 bytes, less than the
  // 2048 bytes of the 4-byte values, so the larger figure is reserved.
  for (const QELVTargetContext* ctx : {lite.get(), t3.get()})
    EXPECT_EQ(onnc::MemSize(4 * 64 * 8, 64), ctx->getTensorMemSize(*wide));
  EXPECT_LE(4u * 64 * 8, v2->getTensorMemSize(*wide).first);

  onnc::Tensor* big = g.tensor("big", onnc::Value::kFloat, {1, 1, 1, 1, 1, 2});
  expectFatal([&] { v2->getTensorMemSize(*big); }, "tensor big has 6 dimensions");
  // The adapter is given a raw pointer to the context, which has to outlive it, and it reports the
  // same size as the context does.
  QELVTargetMemInfo info(v2.get());
  EXPECT_EQ(onnc::MemSize(48, 64), info.getTensorMemSize(*i64));
  EXPECT_EQ(0u, info.getGlobalMemSize());
}

// ---------------------------------------------------------------- CBUF fitting
TEST(CbufFitting, DatainEntries) {
  auto lite = contextOf("CORVU Lite"), t3 = contextOf("CORVU T3");
  // An entry on Lite holds 32 bytes. At 8 bits, 16 channels put two pixels in an entry and 8
  // channels put four, but 24 channels take a whole entry, so the result is 100 and not 75.
  EXPECT_EQ(100, lite->getDatainEntries(100, 24, 8));
  EXPECT_EQ(50, lite->getDatainEntries(100, 16, 8));
  EXPECT_EQ(25, lite->getDatainEntries(100, 8, 8));
  EXPECT_EQ(100, lite->getDatainEntries(100, 32, 8));
  // Four 8-bit channels on T3: width 10 is 3 groups of 16 channels.
  EXPECT_EQ(2, t3->getDatainEntries(10, 4, 8));

  // The progress lines depend on the global log level, so it is raised for the capture and
  // restored before the text is examined.
  const int saved = Logging::s_GlobalLogLevel;
  Logging::s_GlobalLogLevel = 1;
  const std::string out = qelv::testing::stdoutOf(
      [&] { EXPECT_EQ(1250, lite->fitWidthToDatainEntries(5000, 32, 8)); });
  Logging::s_GlobalLogLevel = saved;
  // The width is halved until it fits: 5000 and 2500 exceed 2048 and are logged, while 1250 fits
  // and leaves no line.
  EXPECT_NE(std::string::npos, out.find("datain_entries: 5000, limitation: 2048"));
  EXPECT_NE(std::string::npos, out.find("datain_entries: 2500, limitation: 2048"));
  EXPECT_EQ(std::string::npos, out.find("datain_entries: 1250"));

  // Rows that no width makes fit end the search with a message.
  expectFatal([&] { lite->fitWidthToDatainEntries(64, 32 * 3000, 8); },
              "does not fit the 2048 CBUF entries of CORVU Lite even 2 pixels wide");

  // Three channels are counted as four per pixel in units of 16 bytes: 17 x 4 = 68 bytes need 5
  // entries, and at 16 bits 136 bytes need 9. A single channel is counted as it is, 17 bytes in 2
  // entries.
  EXPECT_EQ(5, getArgbDatainEntries(17, 3, 8));
  EXPECT_EQ(9, getArgbDatainEntries(17, 3, 16));
  EXPECT_EQ(2, getArgbDatainEntries(17, 1, 8));
  expectFatal([&] { getArgbDatainEntries(17, 2, 8); }, "Illegal argb input channel 2");
  expectFatal([&] { getArgbDatainEntries(17, 3, 12); },
              "Illegal argb input type_bits 12, not support now");
  // The width 8190 is just inside the limit: 8190 x 4 / 16 rounds up to 2048. In the last case
  // 20000 is halved three times, since 5000 pixels at 8 bytes still need 2500 entries.
  EXPECT_EQ(8190, lite->fitArgbWidthToDatainEntries(8190, 3, 8));
  EXPECT_EQ(10000, lite->fitArgbWidthToDatainEntries(10000, 1, 16));
  EXPECT_EQ(2500, lite->fitArgbWidthToDatainEntries(20000, 3, 16));
}

TEST(CbufFitting, TilesAndSplits) {
  auto v2 = contextOf("CORVU v2");
  // Depthwise tiles: everything fits, nothing fits, and in between.
  EXPECT_EQ(64, v2->fitTileToBanks({1, 64, 8, 8}, {64, 1, 3, 3}, 8, false, 0));
  // Even 64 channels take 8 x 4096 x 64 bytes, far more than the whole buffer, yet the call
  // returns 64 instead of failing. A result of 64 is therefore no proof that the tile fits.
  EXPECT_EQ(64, v2->fitTileToBanks({1, 256, 8, 4096}, {256, 1, 3, 3}, 8, false, 0));
  // V2 has 12 banks of 32768 bytes. With 30 rows, 192 channels take 30 x 64 x 192 = 368640 bytes,
  // which needs all 12 and leaves none for the weights, so the tile drops to 128.
  EXPECT_EQ(128, v2->fitTileToBanks({1, 256, 30, 64}, {256, 1, 3, 3}, 8, false, 0));
  // One row less makes it 356352 bytes, which fits in 11 banks and leaves one for the weights, so
  // 192 channels are possible.
  EXPECT_EQ(192, v2->fitTileToBanks({1, 256, 29, 64}, {256, 1, 3, 3}, 8, false, 0));

  EXPECT_EQ(2, findMinTileCount(*v2, {64, 512, 3, 3}, 0, {1, 1}, false, false));
  // The limit of 512 tiles equals the channel count, so the finest split holds one input channel
  // per tile. When that fails too, the search ends with an error rather than a count.
  expectFatal([&] { findMinTileCount(*v2, {64, 512, 64, 64}, 0, {1, 1}, false, false); },
              "no split of the weight [64, 512, 64, 64] into up to 512 tiles fits");

  EXPECT_FALSE(v2->isFeatureTooLarge({32, 16, 3, 3}, {1, 1}, 1, false, false, false, 0));
  EXPECT_FALSE(v2->isFeatureTooLarge({32, 16, 64, 64}, {1, 1}, 1, true, false, false, 0));
  EXPECT_TRUE(v2->isFeatureTooLarge({512, 512, 32, 32}, {1, 1}, 1, false, false, false, 0));
  // The result has the same sense as isFeatureTooLarge: true is returned for the oversized weight
  // and false for the small one.
  EXPECT_FALSE(v2->checkFeatureFitsBanks({32, 16, 3, 3}, 0, {1, 1}, 1, false, false, false));
  EXPECT_TRUE(v2->checkFeatureFitsBanks({512, 512, 32, 32}, 0, {1, 1}, 1, false, false, false));
}
