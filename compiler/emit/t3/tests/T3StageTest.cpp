//===- T3StageTest.cpp - Worked register values of the T3 stage emitters --===//
//
// One table: each row builds one task through the element-wise stage
// configurator, the precision converter or the activation emitter and lists
// the register fields (address, first bit, width) the task must hold.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/t3/EltwiseConfigurator.h>
#include <qelv/emit/t3/PrecisionConverter.h>
#include <qelv/emit/t3/T3Elementwise.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace qelv;
using namespace qelv::testing;
using onnc::Value;

namespace {

// The value is 64 bits wide so that one column can list full unsigned patterns such as 0x80000000
// next to negatives such as -35; expected() cuts it to the field's width.
struct Field {
  uint16_t reg;
  unsigned lsb, width;
  int64_t value; ///< negative: two's complement of the field
};

// Shifting a 32-bit one by 32 is undefined in C++, so a full-width field takes the literal mask. A
// field {0x403C, 16, 13} is moved down by 16 and masked with 0x1FFF.
uint32_t fieldOf(const QELVRegisterTask& pTask, const Field& pF) {
  const uint32_t mask = pF.width >= 32 ? 0xFFFFFFFFu : (1u << pF.width) - 1u;
  return (pTask.getRegister(pF.reg) >> pF.lsb) & mask;
}

// Masks the listed value the same way fieldOf() masks the register, so negatives compare as two's
// complement: -35 in a 28-bit field becomes 0x0FFFFFDD.
uint32_t expected(const Field& pF) {
  const uint32_t mask = pF.width >= 32 ? 0xFFFFFFFFu : (1u << pF.width) - 1u;
  return static_cast<uint32_t>(pF.value) & mask;
}

// The context must stay declared ahead of the task, because members initialise in declaration
// order and the task is created from the context.
struct Env {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  t3::Task task = ctx->createRegisterTask();

  /// A feature tensor produced by a Relu (not a model input).
  onnc::Tensor* feature(const std::string& pName, Value::Type pKind, onnc::Tensor::Dimensions pDims) {
    // The extra source tensor gives the Relu an input, so the returned tensor has a defining
    // operator that is not a model input. The line gap in 0x504C depends on that: 1 for such a
    // tensor of [1, 3, 5, 7], 0 for a model input of the same shape.
    onnc::Tensor* src = g.tensor(pName + "_src", pKind, pDims);
    onnc::Tensor* t = g.tensor(pName, pKind, pDims);
    g.op<onnc::Relu>({src}, {t});
    return t;
  }
  // The single zero point is repeated once per scale, which keeps the two lists the same length
  // for per-channel sets.
  static void quantise(onnc::Tensor* pT, std::vector<float> pScales, int32_t pZeroPoint) {
    pT->quantized = true;
    pT->scale = pScales;
    pT->zeroPoint.assign(pScales.size(), pZeroPoint);
  }
};

// Rows that list a multiplier obtain it from floatToFixed16 itself, so they check which value is
// converted and where it lands, not the rounding of the conversion.
int32_t mantissaOf(float pValue) {
  int16_t m;
  int32_t s;
  floatToFixed16(m, s, pValue);
  return m;
}

// Counterpart of mantissaOf(): both must be given the same ratio, since mantissa and shift
// describe one number together.
int32_t shiftOf(float pValue) {
  int16_t m;
  int32_t s;
  floatToFixed16(m, s, pValue);
  return s;
}

// The fields are compared after build has returned. A configurator local to the lambda is
// destroyed by then, so whatever its destructor writes is part of the expected state.
struct Case {
  const char* name;
  std::function<void(Env&)> build;
  std::vector<Field> fields;
};

// The expected numbers are worked by hand from the shapes. Sizes are stored minus 1, and a surface
// stride is height times width rounded up to a multiple of 4, except for a one-pixel map.
std::vector<Case> cases() {
  return {
      {"cube of a float16 [1, 3, 5, 7]",
       [](Env& e) {
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // Width 7 and height 5 are stored as 6 and 4. The 3 channels round up to the 8 of a
         // float16 atom (7) while the real count is kept beside it (2). The 35 pixels round up to
         // a stride of 36, which leaves the gap of 1 in 0x504C.
         cfg.setCubeSize(e.feature("x", Value::kFloat16, {1, 3, 5, 7}), 0);
       },
       {{0x4030, 0, 13, 6}, {0x4034, 0, 13, 4}, {0x403C, 0, 13, 7}, {0x403C, 16, 13, 2}, {0x4024, 4, 28, 36},
        {0x504C, 4, 28, 1}, {0x4010, 0, 3, 2}, {0x4010, 29, 3, 2}, {0x4010, 22, 3, 3}, {0x4050, 28, 3, 1},
        {0x400C, 1, 2, 2}, {0x5044, 3, 1, 1}, {0x4084, 16, 1, 1}}},
      {"cube of a model input has no line gap",
       [](Env& e) {
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // Same shape as the row above but defined by a graph input: the stride stays 36 while the
         // gap is expected to be 0.
         cfg.setCubeSize(e.g.input("x", Value::kFloat16, {1, 3, 5, 7}), 0);
       },
       {{0x4024, 4, 28, 36}, {0x504C, 4, 28, 0}}},
      {"one-pixel map: surface stride 1",
       [](Env& e) {
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // The 20 int8 channels round up to two atoms of 16, hence 31 in the low half of 0x403C
         // and 19 in the high half. The stride is 1 here, not 4.
         cfg.setCubeSize(e.feature("x", Value::kInt8, {1, 20, 1, 1}), 0);
       },
       {{0x4024, 4, 28, 1}, {0x403C, 0, 13, 31}, {0x403C, 16, 13, 19}, {0x4050, 28, 3, 3}, {0x4010, 22, 3, 2}}},
      {"overrides change the strides, not the cube",
       [](Env& e) {
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // The overrides have to be set before setCubeSize(), which reads them: 10 x 10 gives a
         // stride of 100, while the cube fields still come from the tensor's own 7 and 5.
         cfg.cubeWidth = 10;
         cfg.cubeHeight = 10;
         cfg.setCubeSize(e.feature("x", Value::kFloat16, {1, 3, 5, 7}), 0);
       },
       {{0x4030, 0, 13, 6}, {0x4034, 0, 13, 4}, {0x4024, 4, 28, 100}, {0x504C, 4, 28, 0}}},
      {"requantisation: scales within 1e-5 write no multiplier",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kInt8, {1, 16, 2, 2});
         onnc::Tensor* b = e.feature("b", Value::kInt8, {1, 16, 2, 2});
         Env::quantise(a, {0.5f}, 3);
         // The scales differ by 1e-6, inside the tolerance, and the zero points are equal. The
         // pair therefore counts as the same quantisation and 0x4080 and 0x4088 stay 0.
         Env::quantise(b, {0.500001f}, 3);
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // The first call claims the stage even though it has no factor to write, which is why the
         // identical second call must return -1.
         EXPECT_EQ(0, cfg.setRequantize(a, b, 0));
         EXPECT_EQ(-1, cfg.setRequantize(a, b, 0)); // the stage is in use
       },
       {{0x4080, 0, 32, 0}, {0x4088, 0, 12, 0}, {0x4008, 0, 1, 1}, {0x4040, 0, 1, 1}}},
      {"requantisation: zero points and scales move",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kInt8, {1, 16, 2, 2});
         onnc::Tensor* b = e.feature("b", Value::kInt8, {1, 16, 2, 2});
         Env::quantise(a, {0.5f}, 3);
         // A difference of 2e-5 lies just past the 1e-5 tolerance, so the factor is written. The
         // input zero point 3 is expected negated (-3 in 0x4018) and the output one as it is (-4
         // in 0x4080).
         Env::quantise(b, {0.50002f}, -4);
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         cfg.setRequantize(a, b, 0);
       },
       {{0x4080, 0, 32, -4},
        {0x4084, 0, 16, mantissaOf(0.5f / 0.50002f)},
        {0x4088, 0, 12, shiftOf(0.5f / 0.50002f)},
        {0x4040, 0, 1, 0},
        {0x4040, 7, 1, 0},
        {0x4018, 0, 32, -3},
        {0x4040, 19, 3, 2}}},
      {"block 1 is taken once block 3 is on: the operand goes to block 3",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kFloat16, {1, 8, 2, 2});
         onnc::Tensor* b = e.g.weight("b", Value::kFloat, {1});
         // The weight gets its storage by hand: four bytes for one float32, filled through memcpy
         // because the buffer is addressed as bytes.
         b->data->resize(4);
         const float v = 2.5f;
         std::memcpy(b->data->bytes(), &v, 4);
         // This has to happen before addOperand() picks a block. With bit 0 of 0x4070 cleared the
         // constant 2.5 must turn up in 0x4090 as float32 bits, and bit 0 of 0x4040 must read 1.
         e.task->setReg4070Bits0_1(0); // block 3 on
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         EXPECT_EQ(0, cfg.addOperand(a, b, nullptr, 4, 0, 13, kOpAdd, -1));
       },
       {{0x4090, 0, 32, floatBits(2.5f)}, {0x4070, 15, 1, 0}, {0x4070, 2, 2, 0}, {0x4070, 16, 4, 2},
        {0x4040, 0, 1, 1}}},
      {"the destructor turns the reader on",
       [](Env& e) { t3::EltwiseConfigurator cfg(*e.ctx, e.task); },
       {{0x5008, 0, 1, 1}, {0x5004, 1, 3, 7}}},
      {"block 3 multiply by one float16 value writes its 16 bits",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kFloat16, {1, 8, 5, 7});
         // 0xBC00 is -1.0 in float16. The tensor is declared ahead of the configurator, so it is
         // still alive when the configurator's destructor runs.
         std::unique_ptr<onnc::Tensor> b = makeHalfConstTensor(0xBC00);
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // A float16 constant goes into 0x4090 as its raw 16 bits, 0x0000BC00, unlike the float32
         // operand of the earlier row, which fills all 32 bits.
         cfg.setBlock3Operand(a, b.get(), nullptr, kOpMul, kBroadcastLayer);
       },
       {{0x4090, 0, 32, 0xBC00}, {0x4070, 2, 2, 1}, {0x4070, 6, 1, 0}, {0x4070, 4, 1, 0}}},
      {"block 3 full-size ALU operand [1, 8, 5, 7]",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kFloat16, {1, 8, 5, 7});
         onnc::Tensor* b = e.feature("b", Value::kFloat16, {1, 8, 5, 7});
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // The operand has the shape of the main input, so its strides repeat the cube's
         // arithmetic: 5 x 7 = 35 pixels, a stride of 36 and a gap of 1.
         cfg.setBlock3AluOperand(a, b, nullptr, kOpAdd, kBroadcastFull);
       },
       {{0x5040, 4, 28, 36}, {0x504C, 4, 28, 1}, {0x506C, 4, 28, 1}, {0x5034, 30, 2, 1}, {0x5034, 2, 2, 2},
        {0x4070, 22, 1, 0}, {0x4070, 15, 1, 1}, {0x4070, 24, 1, 0}}},
      {"per-pixel operand [1, 1, 5, 7] of a float16 [1, 8, 5, 7]",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kFloat16, {1, 8, 5, 7});
         onnc::Tensor* b = e.feature("b", Value::kFloat16, {1, 1, 5, 7});
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // An index of -1 leaves the choice to the shapes. One channel over a matching 5 x 7 map
         // has to be recognised as per-pixel before the operand is set in that mode.
         EXPECT_EQ(kBroadcastPixel, cfg.getBroadcastMode(a, b, nullptr, -1));
         // The expected cube is turned round: the 8 channels become the width (7) and the 35
         // pixels the height (34). The -35 in 0x506C is compared as 28-bit two's complement.
         cfg.setBlock3AluOperand(a, b, nullptr, kOpSub, kBroadcastPixel);
       },
       {{0x4030, 0, 13, 7}, {0x4034, 0, 13, 34}, {0x5040, 4, 28, 36}, {0x506C, 4, 28, -35}, {0x5034, 30, 2, 2},
        {0x400C, 25, 1, 1}, {0x4070, 16, 4, 4}}},
      {"region {0, 16, 2, 3} of {1, 16, 4, 5} in a float16 [1, 32, 10, 12]",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kFloat16, {1, 32, 10, 12});
         onnc::Tensor* y = e.feature("y", Value::kFloat16, {1, 32, 10, 12});
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // The region starts two surfaces in, because 16 channels are two float16 atoms of 8, and
         // then 2 rows of 12 and 3 columns further: (2 x 120 + 27) x 16 bytes = 4272. Nothing is
         // given as second operand.
         cfg.setupEltwise(a, nullptr, y, false, 0, {0, 16, 2, 3}, {1, 16, 4, 5}, 0, {true, true}, true);
         // The read and the write address must move by the same 4272 bytes, since both tensors
         // have the same shape and the region applies to both.
         EXPECT_EQ(4272u, e.task->getReg5018Bits0_32());
         EXPECT_EQ(4272u, e.task->getReg4020Bits0_32());
       },
       {{0x4024, 4, 28, 120}, {0x4030, 0, 13, 4}, {0x4034, 0, 13, 3}, {0x403C, 0, 13, 15}, {0x4058, 16, 11, 1},
        {0x504C, 4, 28, 120 - 12 * 3 - 5}, {0x5048, 19, 13, 7}}},
      {"Div leaves the stage computing in float16",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kFloat16, {1, 8, 4, 4});
         // The divisor has one float32 value per channel while the dividend and the result are
         // float16 maps.
         onnc::Tensor* b = e.g.weight("b", Value::kFloat, {1, 8, 1, 1});
         onnc::Tensor* y = e.feature("y", Value::kFloat16, {1, 8, 4, 4});
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         EXPECT_EQ(0, cfg.setDiv(a, b, y));
       },
       {{0x4010, 0, 3, 1}, {0x4010, 29, 3, 1}, {0x5044, 5, 3, 1}, {0x5044, 15, 3, 1}, {0x4070, 2, 2, 2},
        {0x4070, 16, 4, 4}, {0x4070, 8, 1, 1}, {0x4070, 13, 1, 1}, {0x4070, 14, 1, 0}, {0x4084, 16, 1, 0}}},
      {"Sub of int8 features: the negative sign is in the second input's multiplier",
       [](Env& e) {
         onnc::Tensor* a = e.feature("a", Value::kInt8, {1, 16, 4, 4});
         onnc::Tensor* b = e.feature("b", Value::kInt8, {1, 16, 4, 4});
         onnc::Tensor* y = e.feature("y", Value::kInt8, {1, 16, 4, 4});
         Env::quantise(a, {0.1f}, 0);
         // Only the second input has a non-zero zero point, so the -5 expected in 0x4074 can come
         // from no other tensor.
         Env::quantise(b, {0.1f}, 5);
         // With a working scale of 0.1 x 2^-14, an output scale of 0.2 leaves an output factor of
         // 2^-15, which 0x4084 and 0x4088 must hold as mantissa and shift.
         Env::quantise(y, {0.2f}, 0);
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         EXPECT_EQ(0, cfg.setSub(a, b, y, false));
       },
       // Working scale max(0.1, 0.1) x 2^-14; b: r = 0.1 / W = 16384, no pre-shift.
       {{0x4070, 31, 1, 1},
        {0x4074, 0, 32, -5},
        {0x4078, 0, 16, -mantissaOf(16384.0f)},
        {0x4078, 16, 6, shiftOf(16384.0f)},
        {0x4084, 0, 16, mantissaOf(std::ldexp(0.1f, -14) / 0.2f)},
        {0x4088, 0, 12, shiftOf(std::ldexp(0.1f, -14) / 0.2f)}}},
      {"operand ratio 65534: pre-shift of two",
       [](Env& e) {
         onnc::Tensor* b = e.feature("b", Value::kInt8, {1, 16, 4, 4});
         Env::quantise(b, {65534.0f}, 0);
         // A working scale of 1.0 makes the ratio equal to b's own scale, so the row tests the
         // pre-shift alone.
         std::unique_ptr<onnc::Tensor> w = makeConstTensor(std::vector<float>{1.0f});
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         // 65534 lies beyond a signed 16-bit mantissa. A pre-shift of two divides it by 4, and the
         // multiplier is then made from 16383.5; the same 2 must appear in both 0x4068 and 0x4010.
         EXPECT_EQ(0, cfg.setMulScale(b, w.get(), kOpAdd));
       },
       {{0x4068, 8, 6, 2}, {0x4010, 10, 6, 2}, {0x4060, 4, 1, 0}, {0x4078, 0, 16, mantissaOf(65534.0f / 4)},
        {0x4078, 16, 6, shiftOf(65534.0f / 4)}}},
      {"operand ratio 32767 is not pre-shifted",
       [](Env& e) {
         onnc::Tensor* b = e.feature("b", Value::kInt8, {1, 16, 4, 4});
         // 32767 is the largest signed 16-bit value, which makes this the boundary case next to
         // the row above: the ratio is converted whole and the pre-shift stays 0.
         Env::quantise(b, {32767.0f}, 0);
         std::unique_ptr<onnc::Tensor> w = makeConstTensor(std::vector<float>{1.0f});
         t3::EltwiseConfigurator cfg(*e.ctx, e.task);
         cfg.setMulScale(b, w.get(), kOpAdd);
       },
       {{0x4068, 8, 6, 0}, {0x4078, 0, 16, mantissaOf(32767.0f)}}},
      {"dequantisation int8 to float16, zero point -128",
       [](Env& e) {
         onnc::Tensor* x = e.feature("x", Value::kInt8, {1, 3, 4, 4});
         // Removing a zero point of -128 means adding 128, which the row expects as the float32
         // bits of 128.0. The scale 0.25 is 0x3400 in float16.
         Env::quantise(x, {0.25f}, -128);
         t3::PrecisionConverter conv(*e.ctx, Value::kInt8, Value::kFloat16);
         // The mode and the name are settled by the pair of types given to the constructor, so
         // they can be checked before a task is emitted. Emitting then puts "_dequant" into the
         // task's name.
         EXPECT_EQ(4, conv.convertMode);
         EXPECT_EQ("Default_cast", conv.name);
         conv.emitDequantTask(e.task, x, x, x, 0, 0, 3);
         EXPECT_EQ("_dequant", e.task->name);
       },
       {{0x4018, 0, 32, floatBits(128.0f)}, {0x4048, 16, 16, 0x3400}, {0x403C, 16, 13, 2}, {0x4040, 19, 3, 2}}},
      {"requantisation int8 to int8, zero point -128",
       [](Env& e) {
         onnc::Tensor* x = e.feature("x", Value::kInt8, {1, 3, 4, 4});
         onnc::Tensor* d = e.feature("d", Value::kInt8, {1, 3, 4, 4});
         Env::quantise(x, {0.25f}, -128);
         // The factor is 0.25 / 0.5 = 0.5. The source's zero point enters as the integer +128 and
         // the destination's 7 is added after the scaling.
         Env::quantise(d, {0.5f}, 7);
         t3::PrecisionConverter conv(*e.ctx, Value::kInt8, Value::kInt8);
         EXPECT_EQ(0, conv.convertMode);
         conv.emitDequantTask(e.task, x, x, d, 0, 0, 3);
       },
       // Mode 0 aligns the channels to the destination's atom (16).
       {{0x4018, 0, 32, 128}, {0x4064, 0, 32, 7}, {0x4048, 16, 16, mantissaOf(0.5f)}, {0x4040, 9, 6, shiftOf(0.5f)},
        {0x403C, 16, 13, 15}}},
      {"float16 to int8 conversion narrows through two surfaces",
       [](Env& e) {
         onnc::Tensor* x = e.feature("x", Value::kFloat16, {1, 24, 4, 4});
         onnc::Tensor* y = e.feature("y", Value::kInt8, {1, 24, 4, 4});
         t3::PrecisionConverter conv(*e.ctx, Value::kFloat16, Value::kInt8);
         EXPECT_EQ(0, conv.convertMode);
         // The converter appends its finished task to this record, so the record must be there
         // before the call; exactly one task is expected in it afterwards.
         auto op = std::make_shared<QELVOperator>();
         // The 24 channels round up to 32 (31 in 0x403C). A 4 x 4 surface has 16 pixels, so the
         // source steps by 32, two surfaces at a time, and the second read address lies 16 x 16 =
         // 256 bytes on.
         conv.emitTransformTask(op, e.task, x, y, true, 0, 0, 0, 24);
         EXPECT_EQ(1u, op->regTasks.size());
         EXPECT_EQ(16u * 16u, e.task->getReg5038Bits0_32()); // one surface stride on
       },
       {{0x4058, 0, 4, 3}, {0x5034, 2, 2, 2}, {0x5034, 30, 2, 1}, {0x5040, 4, 28, 32}, {0x506C, 4, 28, 16},
        {0x4050, 2, 3, 0}, {0x403C, 16, 13, 31}, {0x5044, 8, 3, 3}, {0x400C, 31, 1, 1}}},
      {"Relu alone on float16: the floor in sub-stage 1, no upper bound",
       [](Env& e) {
         onnc::Tensor* x = e.feature("x", Value::kFloat16, {1, 8, 4, 4});
         // The output comes from the graph directly and not from feature(), because here the Relu
         // under test is the operator that defines it.
         onnc::Tensor* y = e.g.tensor("y", Value::kFloat16, {1, 8, 4, 4});
         auto* relu = e.g.op<onnc::Relu>({x}, {y});
         EXPECT_EQ(0, t3::emitStandaloneActivation(*e.ctx, *relu, e.task));
       },
       {{0x4040, 0, 1, 0}, {0x404C, 0, 32, 0}, {0x40D8, 0, 32, 0}, {0x401C, 0, 32, 0x7FFFFFFF},
        {0x40DC, 0, 32, 0x7FFFFFFF}, {0x4024, 4, 28, 16}, {0x5008, 0, 1, 1}}},
      {"Relu alone on int8 of equal scales: zero points, factor 1",
       [](Env& e) {
         onnc::Tensor* x = e.feature("x", Value::kInt8, {1, 8, 4, 4});
         onnc::Tensor* y = e.g.tensor("y", Value::kInt8, {1, 8, 4, 4});
         // With equal scales the factor is exactly 1 with shift 0. The zero point still has to be
         // taken off on the way in (+3) and put back on the way out (-3).
         Env::quantise(x, {0.1f}, -3);
         Env::quantise(y, {0.1f}, -3);
         auto* relu = e.g.op<onnc::Relu>({x}, {y});
         t3::emitStandaloneActivation(*e.ctx, *relu, e.task);
       },
       {{0x404C, 0, 32, 0}, {0x4040, 19, 3, 2}, {0x4018, 0, 32, 3}, {0x4080, 0, 32, -3}, {0x4084, 0, 16, 1},
        {0x4088, 0, 12, 0}}},
      // The lower pair would move the values by whole numbers and the upper
      // bound would stand max above the moved floor (Clip(-2, 4) for
      // Clip(-2, 6)): the emitter refuses and writes nothing.
      {"Clip on float16 with a lower bound: no sub-stage form",
       [](Env& e) {
         onnc::Tensor* x = e.feature("x", Value::kFloat16, {1, 8, 4, 4});
         // Both bounds are rank-0 weights: an empty shape stands for one element, so four bytes of
         // storage each are enough.
         onnc::Tensor* lo = e.g.weight("lo", Value::kFloat, {});
         onnc::Tensor* hi = e.g.weight("hi", Value::kFloat, {});
         for (auto p : {std::make_pair(lo, -2.0f), std::make_pair(hi, 6.0f)}) {
           p.first->data->resize(4);
           std::memcpy(p.first->data->bytes(), &p.second, 4);
         }
         onnc::Tensor* y = e.g.tensor("y", Value::kFloat16, {1, 8, 4, 4});
         auto* clip = e.g.op<onnc::Clip>({x, lo, hi}, {y});
         // The refusal must leave the task untouched. Even bit 0 of 0x4008, which an accepted
         // requantisation sets to 1, is expected to be 0.
         EXPECT_EQ(-1, t3::emitStandaloneActivation(*e.ctx, *clip, e.task));
       },
       {{0x4008, 0, 1, 0}, {0x4018, 0, 32, 0}, {0x4064, 0, 32, 0}}},
      {"LeakyRelu on float16: scalar slope as float16 in sub-stage 1",
       [](Env& e) {
         onnc::Tensor* x = e.feature("x", Value::kFloat16, {1, 8, 4, 4});
         onnc::Tensor* y = e.g.tensor("y", Value::kFloat16, {1, 8, 4, 4});
         auto* leaky = e.g.op<onnc::LeakyRelu>({x}, {y});
         // The slope has to be set before emission reads it. 0.125 is 2^-3, which is 0x3000 in
         // float16.
         leaky->alpha = onnc::FloatAttr(0.125);
         t3::emitStandaloneActivation(*e.ctx, *leaky, e.task);
       },
       {{0x4048, 2, 1, 1}, {0x4050, 0, 1, 0}, {0x4048, 16, 16, 0x3000}, {0x404C, 0, 32, 0x80000000}}},
  };
}

} // namespace

// Each row gets a new Env, so no register value leaks from one row to the next. The checks are
// EXPECT and not ASSERT, so a failing row reports all its wrong fields under its own name.
TEST(T3Stage, WorkedRegisterValues) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Env e;
    c.build(e);
    for (const Field& f : c.fields)
      EXPECT_EQ(expected(f), fieldOf(*e.task, f))
          << "0x" << std::hex << f.reg << " bits " << std::dec << f.lsb << "+" << f.width;
  }
}

// The last argument decides first: with an operand index of 0 or 1 the mode is per layer in both
// checks, with -1 it follows from comparing the shapes.
TEST(T3Stage, BroadcastModes) {
  Env e;
  t3::EltwiseConfigurator cfg(*e.ctx, e.task);
  onnc::Tensor* y = e.feature("y", Value::kFloat16, {1, 8, 5, 7});
  auto t = [&](const char* pName, onnc::Tensor::Dimensions pDims) { return e.feature(pName, Value::kFloat16, pDims); };
  // The same shape {1, 8, 1, 1} yields per layer here and per channel two lines below, so the
  // index and not the shape makes the difference.
  EXPECT_EQ(kBroadcastLayer, cfg.getBroadcastMode(y, t("a", {1, 8, 1, 1}), y, 0));
  EXPECT_EQ(kBroadcastLayer, cfg.getBroadcastMode(y, t("b", {1}), y, 1));
  EXPECT_EQ(kBroadcastChannel, cfg.getBroadcastMode(y, t("c", {1, 8, 1, 1}), y, -1));
  EXPECT_EQ(kBroadcastLayer, cfg.getBroadcastMode(y, t("d", {1, 1, 1, 1}), y, -1));
  // Lower ranks are lined up from the last dimension: {8, 1, 1} matches the 8 channels and {5, 7}
  // the height and width, while the swapped {7, 5} matches nothing.
  EXPECT_EQ(kBroadcastChannel, cfg.getBroadcastMode(y, t("e", {8, 1, 1}), y, -1));
  EXPECT_EQ(kBroadcastPixel, cfg.getBroadcastMode(y, t("f", {5, 7}), y, -1));
  EXPECT_EQ(kBroadcastNone, cfg.getBroadcastMode(y, t("g", {7, 5}), y, -1));
  EXPECT_EQ(kBroadcastFull, cfg.getBroadcastMode(y, t("h", {1, 8, 5, 7}), y, -1));
  // On rank 2 an operand of identical shape counts as per channel, not as full, since there is no
  // map behind the channels.
  onnc::Tensor* v = e.feature("v", Value::kFloat16, {1, 8});
  EXPECT_EQ(kBroadcastChannel, cfg.getBroadcastMode(v, t("i", {1, 8}), v, -1));
}

TEST(T3Stage, EveryScaleOfAPerChannelSetIsWritten) {
  Env e;
  t3::EltwiseConfigurator cfg(*e.ctx, e.task);
  onnc::Tensor* a = e.feature("a", Value::kInt8, {1, 3, 2, 2});
  onnc::Tensor* b = e.feature("b", Value::kInt8, {1, 3, 2, 2});
  // Three scales against one: the single scale of b has to be combined with each of a's three,
  // giving 0.05, 0.1 and 0.15 for the product.
  Env::quantise(a, {0.1f, 0.2f, 0.3f}, 0);
  Env::quantise(b, {0.5f}, 0);
  onnc::Tensor s;
  ASSERT_EQ(0, cfg.computeScaleTensor(a, b, &s, kOpMul));
  // The count is asserted and not merely expected, because the loop below would otherwise read
  // past a shorter list.
  ASSERT_EQ(3u, dataCount(&s));
  for (size_t i = 0; i < 3; ++i)
    EXPECT_FLOAT_EQ(0.5f * a->scale[i], floatAt(&s, i));
  // Additive: every element carries the working scale of its channel.
  onnc::Tensor t;
  // The additive form takes the larger scale of each pair. Since 0.5 exceeds 0.1, 0.2 and 0.3, all
  // three entries come out as 0.5 x 2^-14.
  cfg.computeScaleTensor(a, b, &t, kOpAdd);
  ASSERT_EQ(3u, dataCount(&t));
  for (size_t i = 0; i < 3; ++i)
    EXPECT_FLOAT_EQ(std::max(0.5f, a->scale[i]) * std::ldexp(1.0f, -14), floatAt(&t, i));
}

#include <qelv/emit/QELVLut.h>

namespace {

// Builds one quantised input and output, emits the table activation and returns the record with
// its tasks. The prefix keeps tensor names distinct when a test calls this twice on one graph.
OperatorRecord lutTasks(Env& pEnv, Value::Type pKind, onnc::Tensor::Dimensions pDims, const QELVLut& pLut,
                            const std::string& pPrefix = "") {
  onnc::Tensor* x = pEnv.feature(pPrefix + "x", pKind, pDims);
  onnc::Tensor* y = pEnv.g.tensor(pPrefix + "y", pKind, pDims);
  Env::quantise(x, {0.05f}, 0);
  Env::quantise(y, {1.0f / 128}, 0);
  auto record = std::make_shared<QELVOperator>();
  t3::emitLutActivation(*pEnv.ctx, record, *x, *y, pLut);
  return record;
}

// The 0x5018 offset of each task in emission order, which shows how the tensor was cut into tiles.
std::vector<uint32_t> inputOffsets(const OperatorRecord& pRecord) {
  std::vector<uint32_t> offsets;
  for (const t3::Task& t : pRecord->regTasks)
    offsets.push_back(t->getReg5018Bits0_32());
  return offsets;
}

} // namespace

TEST(T3Lut, TilesOfBatchChannelAndSurface) {
  {
    Env e;
    // The map is 100 x 100, stored as 99 and 99 with a stride of 10000. The channel field holds
    // 19, the real 20 minus 1, and not a count rounded up to whole atoms.
    OperatorRecord r = lutTasks(e, Value::kInt8, {1, 20, 100, 100}, SigmoidLut("Sigmoid", true));
    ASSERT_EQ(1u, r->regTasks.size());
    const QELVRegisterTask& t = *r->regTasks[0];
    EXPECT_EQ(99u, t.getReg4030Bits0_13());
    EXPECT_EQ(99u, t.getReg4034Bits0_13());
    EXPECT_EQ(19u, t.getReg403CBits0_13());
    EXPECT_EQ(10000u, t.getReg4024Bits3_29());
  }
  {
    // Wider than a task: the surface of 10000 is cut as 100 x 100.
    Env e;
    // Three float16 channels fit one surface of 10000 pixels at 16 bytes each, so the second batch
    // starts at 160000.
    OperatorRecord r = lutTasks(e, Value::kFloat16, {2, 3, 1, 10000}, SigmoidLut("Sigmoid", true));
    EXPECT_EQ((std::vector<uint32_t>{0, 160000}), inputOffsets(r));
    EXPECT_EQ(99u, r->regTasks[1]->getReg4030Bits0_13());
    // A saturating table on float16 data: one task with the fixed output fields.
    EXPECT_EQ(15u, r->regTasks[0]->getReg4088Bits12_8());
    EXPECT_EQ(1u, r->regTasks[0]->getReg4080Bits0_32());
  }
  {
    Env e;
    // 8191 is odd and cannot be folded into an even rectangle as it stands. Rounded up to the
    // stride of 8192 it splits into 64 rows of 128.
    OperatorRecord r = lutTasks(e, Value::kFloat16, {1, 1, 1, 8191}, SigmoidLut("Sigmoid", true));
    ASSERT_EQ(1u, r->regTasks.size());
    EXPECT_EQ(127u, r->regTasks[0]->getReg4030Bits0_13()); // 8192 = 64 x 128
    EXPECT_EQ(63u, r->regTasks[0]->getReg4034Bits0_13());
  }
  {
    Env e;
    // A rank-2 tensor is taken as 4 batches of 10 channels. Each batch fills one 16-byte atom,
    // hence offsets 16 apart.
    OperatorRecord r = lutTasks(e, Value::kInt8, {4, 10}, TanhLut("Tanh", true));
    EXPECT_EQ((std::vector<uint32_t>{0, 16, 32, 48}), inputOffsets(r));
  }
  {
    Env e;
    // A pass holds 2048 channels: 0x4058 bits 16-26 count them minus 1.
    OperatorRecord r = lutTasks(e, Value::kFloat16, {1, 10000, 2, 2}, TanhLut("Tanh", true));
    // 2048 channels are 256 surfaces of 4 pixels at 16 bytes, 16384 bytes per pass. Four passes
    // cover 8192 channels and the fifth takes the remaining 1808, stored as 1807. The assertion
    // guards the access to the fifth task.
    ASSERT_EQ((std::vector<uint32_t>{0, 16384, 32768, 49152, 65536}), inputOffsets(r));
    EXPECT_EQ(2047u, r->regTasks[0]->getReg4058Bits16_11());
    EXPECT_EQ(1807u, r->regTasks[4]->getReg403CBits0_13());
    EXPECT_EQ(1807u, r->regTasks[4]->getReg4058Bits16_11());
  }
  {
    // A non-saturating table on float16 data: the float32 pass, then the
    // conversion back, both before the next tile's.
    Env e;
    SwishLut swish("cxSwish", false);
    OperatorRecord r = lutTasks(e, Value::kFloat16, {2, 8, 2, 2}, swish);
    // Two batches with two tasks each. Tasks 0 and 1 belong to the first batch, so task 1 is the
    // conversion back to float16.
    ASSERT_EQ(4u, r->regTasks.size());
    // sqrt(2^-15 / s), twice: 2^-15 / s in all (0x1DA8 for s = 1).
    const uint16_t m = floatToHalfBits(std::sqrt(std::ldexp(1.0f, -15) / swish.outputScale));
    // The square root of the factor is written twice, as the whole factor of 2^-15 is reached by
    // two multiplications in a row.
    EXPECT_EQ(m, r->regTasks[1]->getReg4048Bits16_16());
    EXPECT_EQ(m, r->regTasks[1]->getReg4068Bits16_16());
    EXPECT_EQ(5u, r->regTasks[0]->getReg4010Bits29_3()); // the table pass writes float32
    // The second read address stands one surface of 2 x 2 pixels, 64 bytes, behind the first.
    EXPECT_EQ(r->regTasks[1]->getReg5018Bits0_32() + 4 * 16, r->regTasks[1]->getReg5038Bits0_32());
  }
}

// Emits one table activation, then compares the upload list and the cached tensor with the table's
// contents.
TEST(T3Lut, UploadOncePerTableName) {
  Env e;
  SigmoidLut lut("Sigmoid", true);
  lutTasks(e, Value::kInt8, {1, 16, 4, 4}, lut);
  std::vector<RegEntry> list = t3::buildLutUpload(*e.ctx, lut);
  std::vector<RegEntry> head;
  t3::createLutRegisterTask(*e.ctx, lut.name)->emitRegCommands(head);
  // The load task (with 0x4108 bit 0 set) heads two control and 2 x 513 data entries.
  ASSERT_GE(list.size(), 1028u);
  // Counts back from the end, because the data part has a fixed length of 2 x (1 + 513) = 1028
  // entries while the load task in front of it may vary.
  const size_t e0 = list.size() - 1028;
  EXPECT_EQ(0x4100, list[e0].reg);
  EXPECT_EQ(0x20000u, list[e0].value);
  EXPECT_EQ(0x4100, list[e0 + 514].reg);
  EXPECT_EQ(0x30000u, list[e0 + 514].value);
  // The table's middle entry 512 is sent twice: it closes the first half here and opens the second
  // half in the next check. Two runs of 513 thus cover entries 0 to 1024.
  EXPECT_EQ(static_cast<uint32_t>(lut.table[512]), list[e0 + 513].value);
  EXPECT_EQ(static_cast<uint32_t>(lut.table[512]), list[e0 + 515].value);
  EXPECT_EQ(static_cast<uint32_t>(lut.table[1024]), list.back().value);
  auto cached = e.ctx->lutTensorMap.at("Sigmoid");
  EXPECT_EQ(6, cached->category);
  EXPECT_EQ(13, cached->elemType);
  // The cached size is in bytes of register entries, so it must follow the whole list, the load
  // task included.
  EXPECT_EQ(list.size() * sizeof(RegEntry), cached->size);
  // A second operator of the table adds its tasks and no upload.
  lutTasks(e, Value::kInt8, {1, 16, 4, 4}, lut, "second_");
  EXPECT_EQ(1u, e.ctx->lutTensorMap.count("Sigmoid"));
  EXPECT_EQ(0x1DA8u, floatToHalfBits(std::sqrt(std::ldexp(1.0f, -15))));
  // Halving the output scale doubles the factor to 2^-14, whose square root 2^-7 is exactly
  // 0x2000.
  EXPECT_EQ(0x2000u, floatToHalfBits(std::sqrt(std::ldexp(1.0f, -15) / 0.5f)));
}
