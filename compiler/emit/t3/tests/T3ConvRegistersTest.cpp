//===- T3ConvRegistersTest.cpp - Worked register values of the T3 conv core ===//
//
// One table: each case builds a convolution tile, runs the convolution core
// and reads the fields the case fixes.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace qelv;
using namespace qelv::testing;

namespace {

struct Field {
  uint16_t reg;
  unsigned lsb, width;
  uint32_t value;
};

struct Tile {
  Graph g;
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  onnc::Tensor *x = nullptr, *w = nullptr, *b = nullptr, *y = nullptr;
  onnc::ComputeOperator* conv = nullptr;
  bool transposed = false; ///< build a ConvTranspose (a stride-1 tile of the spread input)
  t3::ConvParams p;

  /// An int8 convolution [1, C, H, W] * [K, C, kh, kw] -> [1, K, H, W] (a
  /// model input when pInput), one tile covering everything.
  void build(int32_t C, int32_t H, int32_t W, int32_t K, int32_t k, bool pInput, bool pBias) {
    x = pInput ? g.input("x", onnc::Value::kInt8, {1, C, H, W}) : g.tensor("x", onnc::Value::kInt8, {1, C, H, W});
    w = g.weight("w", onnc::Value::kInt8, {K, C, k, k});
    y = g.tensor("y", onnc::Value::kInt8, {1, K, H, W});
    x->scale = {0.05f}, x->zeroPoint = {0};
    w->scale = {0.01f}, w->zeroPoint = {0}, w->qmethod = "layer";
    y->scale = {0.1f}, y->zeroPoint = {0};
    std::vector<onnc::Tensor*> ins{x, w};
    if (pBias) {
      b = g.weight("b", onnc::Value::kFloat, {K});
      b->data->allocate(static_cast<uint64_t>(K) * 4, kCpuMemory, 0);
      std::memset(b->data->bytes(), 0, static_cast<size_t>(K) * 4);
      b->scale = {0.05f * 0.01f * 8};
      ins.push_back(b);
    }
    if (transposed)
      conv = g.op<onnc::ConvTranspose>(ins, {y});
    else
      conv = g.op<onnc::Conv>(ins, {y});
    p.isTransposed = transposed;
    p.hasBias = pBias;
    p.fromModelInput = pInput;
    p.firstRowTile = p.lastRowTile = p.firstKernelTile = p.lastKernelTile = true;
    p.weightBanks = 2;
    p.inputShape = {1, C, H, W};
    p.lineWidth = W;
    p.inputTile = {0, C, H, W};
    p.kernelTile = {K, C, k, k};
    p.outputShape = {1, K, H, W};
    p.outputTile = {1, K, H, W};
    p.inputPrec = p.outputPrec = p.weightPrec = ctx->getPrecisionInfo(onnc::Value::kInt8);
  }

  /// 16 -> 16 channels, 3x3, per-channel weights and a bias of scale
  /// 4 x weight scale x input scale (two bits of truncation).
  void buildPerChannel() {
    build(16, 8, 8, 16, 3, false, true);
    w->scale.assign(16, 0.01f);
    w->qmethod = "channel";
    b->scale = {0.05f * 0.01f * 4};
  }

  /// buildPerChannel on an input scale of 1e-5 (bias scale 4 x 0.01 x
  /// 1e-5), whose channels 8 to 15 have weights of range [0, 0] and the
  /// quantiser's floor for their scale (0.01 / 16384); pBias8 is channel 8's
  /// bias value.
  void buildZeroChannels(float pBias8) {
    buildPerChannel();
    x->scale = {1e-5f};
    b->scale = {1e-5f * 0.01f * 4};
    w->min.assign(16, -1.0f);
    w->max.assign(16, 1.0f);
    for (size_t i = 8; i < 16; ++i) {
      w->scale[i] = 0.01f / 16384;
      w->min[i] = w->max[i] = 0.0f;
    }
    reinterpret_cast<float*>(b->data->bytes())[8] = pBias8;
  }
};

struct Case {
  const char* name;
  std::function<void(Tile&)> setup;
  std::vector<Field> fields;
};

const std::vector<Case>& convCases() {
  static const std::vector<Case> s_Cases = {
      // 16 x 24 x 9 weight bytes, 144 a kernel; a tile as wide as the input.
      {"weights of a 3x3 convolution",
       [](Tile& t) { t.build(16, 8, 8, 24, 3, false, false); },
       {{0x1030, 0, 32, 3456}, {0x1034, 0, 19, 144}, {0x1038, 0, 14, 24}, {0x100C, 29, 1, 0},
        {0x107C, 0, 28, 32}, {0x1080, 0, 28, 64}, {0x1040, 0, 5, 8}, {0x1048, 16, 14, 6144}}},
      // A narrower tile reads lines of the input's width.
      {"a column tile",
       [](Tile& t) {
         t.build(16, 8, 8, 24, 3, false, false);
         t.p.inputTile[3] = 4;
         t.p.outputTile[3] = 4;
         t.p.weightBanks = 6;
       },
       {{0x100C, 29, 1, 1}, {0x107C, 0, 28, 8}, {0x1048, 16, 14, 2048}, {0x1020, 16, 11, 4}}},
      // 3 packed int8 channels, 4 rows of 224: 168 atoms in one segment and
      // a line count of 4 x 224 / 8 - 1; mean 0, std 1 on scale 1: 16384 >> 14.
      {"a packed-pixel model input",
       [](Tile& t) {
         t.build(3, 4, 224, 16, 3, true, false);
         t.x->scale = {1.0f};
         auto norm = std::make_shared<QELVNormalize>();
         norm->means = {0, 0, 0};
         norm->stds = {1, 1, 1};
         t.ctx->normalizations["x"] = norm;
       },
       // (The T3 map places the multipliers of channels 0 to 3 at 0x1050
       // and 0x1054, their offsets at 0x1058, 0x105C and on.)
       {{0x118C, 0, 32, 111u * 65536 + 111}, {0x1084, 16, 14, 168}, {0x1084, 0, 11, 1},
        {0x1050, 0, 16, 16384}, {0x1050, 16, 16, 16384}, {0x1054, 0, 16, 16384},
        {0x1054, 16, 16, 1}, {0x104C, 4, 6, 14}, {0x1058, 0, 32, 0}, {0x104C, 28, 4, 0},
        {0x104C, 3, 1, 0}, {0x100C, 15, 1, 1}}},
      // Bias scale 8 x weight scale x input scale: three bits of truncation;
      // requantisation 0.01 x 0.05 / 0.1 = 20972 x 2^-22, shift less 3; a
      // weight zero point of 3 as 17-bit -3.
      {"accumulator truncation and requantisation",
       [](Tile& t) {
         t.build(16, 8, 8, 16, 3, false, true);
         t.w->zeroPoint = {3};
       },
       {{0x301C, 0, 5, 3}, {0x4084, 0, 16, 20972}, {0x4088, 0, 12, 19}, {0x4054, 0, 17, 131069},
        {0x4054, 31, 1, 1}, {0x4040, 7, 1, 1}, {0x5008, 0, 1, 1}}},
      // Per-channel weights with two bits of truncation: the shift base 14
      // less 2, and the requantisation shift not lowered.
      {"per-channel weights",
       [](Tile& t) { t.buildPerChannel(); },
       {{0x301C, 0, 5, 2}, {0x4040, 9, 6, 12}, {0x4054, 24, 6, 12}, {0x4088, 0, 12, 22},
        {0x4048, 0, 1, 1}, {0x4050, 0, 1, 1}}},
      // Channels of zero weights accumulate their bias alone: without one
      // the truncation stays the bias scale's two bits (over their floor
      // scale the output's range of 12.8 would ask for 10); a bias of 1.0 on
      // channel 8 is 1 / (0.01 / 16384 x 1e-5) = 2^37.25 accumulator units,
      // seven bits of truncation (11 from the output's range).
      {"per-channel weights with channels of zero weights",
       [](Tile& t) { t.buildZeroChannels(0.0f); },
       {{0x301C, 0, 5, 2}, {0x4040, 9, 6, 12}}},
      {"a channel of zero weights and a bias",
       [](Tile& t) { t.buildZeroChannels(1.0f); },
       {{0x301C, 0, 5, 7}, {0x4040, 9, 6, 7}}},
      // Two input surfaces of 20 int8 channels: channels aligned to 32.
      {"a two-surface input",
       [](Tile& t) {
         t.build(20, 8, 8, 16, 1, false, false);
         t.ctx->globalFuse = true;
         t.x->surfaceCount = 2;
       },
       {{0x1024, 0, 16, 32}, {0x102C, 22, 2, 2}, {0x107C, 0, 28, 16}, {0x100C, 29, 1, 1},
        {0x4010, 3, 1, 0}}},
      // A four-surface output.
      {"a four-surface output",
       [](Tile& t) {
         t.build(16, 8, 8, 16, 1, false, false);
         t.ctx->globalFuse = true;
         t.y->surfaceCount = 4;
       },
       {{0x4010, 3, 1, 1}, {0x400C, 9, 16, 4 * 64}}},
      // The second kernel group keeps the feature; a later row tile keeps
      // resident weights.
      {"reuse of feature and weights",
       [](Tile& t) {
         t.build(16, 8, 8, 16, 1, false, false);
         t.p.kernelTiled = true;
         t.p.firstKernelTile = false;
       },
       {{0x1040, 12, 1, 1}, {0x1040, 13, 1, 0}}},
  };
  return s_Cases;
}

// The transposed-convolution core: the same tile, built as a ConvTranspose.
const std::vector<Case>& transposedCases() {
  static const std::vector<Case> s_Cases = {
      // Strides of 2 spread the input; the kernel's own step stays 1.
      {"strides of two",
       [](Tile& t) {
         t.build(16, 8, 8, 16, 3, false, false);
         t.p.strides = {2, 2};
       },
       {{0x1014, 8, 3, 1}, {0x1014, 11, 3, 1}, {0x1014, 0, 3, 1}, {0x1014, 3, 3, 1}, {0x4010, 22, 3, 2}}},
      // kc 16, K 8, 4x4, int8: 16 x 8 x 16 weight bytes, 256 a kernel.
      {"weights of a 4x4 kernel",
       [](Tile& t) { t.build(16, 8, 8, 8, 4, false, false); },
       {{0x1030, 0, 32, 2048}, {0x1034, 0, 19, 256}, {0x1038, 0, 14, 8}}},
      // One channel that is not an image input.
      {"a single-channel feature",
       [](Tile& t) { t.build(1, 8, 8, 16, 3, false, false); },
       {{0x1078, 12, 3, 3}, {0x1078, 31, 1, 1}}},
      // Bias scale 8 x weight scale x input scale: three bits of truncation,
      // the requantisation shift 22 less 3; weight zero point 3 as 17-bit -3
      // in both places; a per-layer bias mode of 1.
      {"truncation, requantisation and zero point",
       [](Tile& t) {
         t.build(16, 8, 8, 16, 3, false, true);
         t.w->zeroPoint = {3};
       },
       {{0x301C, 0, 5, 3}, {0x4084, 0, 16, 20972}, {0x4088, 0, 12, 19}, {0x4054, 0, 17, 131069},
        {0x1074, 0, 17, 131069}, {0x501C, 1, 3, 1}}},
      // Per-channel weights, two bits of truncation: shift base 14 less 2,
      // the requantisation shift not lowered, bias mode 4 + 2 + 1.
      {"per-channel weights",
       [](Tile& t) { t.buildPerChannel(); },
       {{0x301C, 0, 5, 2}, {0x4040, 9, 6, 12}, {0x4088, 0, 12, 22}, {0x501C, 1, 3, 7}}},
      // 20 kernels round up to two atomic K of 16.
      {"twenty kernels",
       [](Tile& t) { t.build(16, 8, 8, 20, 3, false, false); },
       {{0x3018, 0, 16, 31}, {0x4050, 28, 3, 3}, {0x4058, 0, 4, 3}}},
      // Depthwise int8, 48 channels (A x G = 48): one kernel line, the
      // channel fields rounded to 2 x atomic K.
      {"a depthwise tile",
       [](Tile& t) {
         t.build(48, 8, 8, 48, 3, false, false);
         t.p.isDepthwise = true;
       },
       {{0x1038, 0, 14, 1}, {0x403C, 0, 13, 63}, {0x3018, 0, 16, 63}, {0x4050, 28, 3, 7}, {0x4058, 0, 4, 7}}},
      // Output precision classes (the T3 map keeps the CBUF line count of
      // 0x4050 in bits 28-30).
      {"a float16 output",
       [](Tile& t) {
         t.build(16, 8, 8, 16, 3, false, false);
         t.p.outputPrec = t.ctx->getPrecisionInfo(onnc::Value::kFloat16);
       },
       {{0x4010, 22, 3, 3}}},
      {"an int32 output",
       [](Tile& t) {
         t.build(16, 8, 8, 16, 3, false, false);
         t.p.outputPrec = t.ctx->getPrecisionInfo(onnc::Value::kInt32);
       },
       {{0x4010, 22, 3, 4}}},
      // Without a bias the bias stage is bypassed and its group left as the
      // defaults have it (0x5068 keeps its default 0x01010101).
      {"no bias",
       [](Tile& t) { t.build(16, 8, 8, 16, 3, false, false); },
       {{0x4040, 0, 1, 1}, {0x5004, 1, 3, 0}, {0x5008, 0, 1, 0}, {0x5014, 0, 13, 0}, {0x501C, 1, 3, 0},
        {0x5068, 0, 32, 0x01010101}}},
  };
  return s_Cases;
}

void checkCases(const std::vector<Case>& pCases, bool pTransposed) {
  for (const Case& c : pCases) {
    Tile t;
    t.transposed = pTransposed;
    c.setup(t);
    t3::Task task = t3::newTask(*t.ctx);
    if (pTransposed)
      t3::emitConvTransposeCore(*t.ctx, *t.conv, t.p, task);
    else
      t3::emitConvCore(*t.ctx, *t.conv, t.p, task);
    for (const Field& f : c.fields)
      EXPECT_EQ(f.value, t3::getField(*task, f.reg, f.lsb, f.width))
          << c.name << ": 0x" << std::hex << f.reg << " bits " << std::dec << f.lsb << "+" << f.width;
  }
}

} // namespace

TEST(T3ConvRegisters, WorkedValues) {
  checkCases(convCases(), false);
}

TEST(T3ConvRegisters, TransposedWorkedValues) {
  checkCases(transposedCases(), true);
}

TEST(T3ConvRegisters, CoreRefusalsLeaveTheConvolutionToTheCpu) {
  // Bias scale below weight scale x input scale; both reuse flags; too many
  // input banks.
  std::vector<std::function<void(Tile&)>> faulty = {
      [](Tile& t) {
        t.build(16, 8, 8, 16, 3, false, true);
        t.b->scale = {0.05f * 0.01f * 0.5f};
      },
      [](Tile& t) {
        t.build(16, 8, 8, 16, 1, false, false);
        t.p.kernelTiled = t.p.weightResident = true;
        t.p.firstKernelTile = t.p.firstRowTile = false;
      },
      [](Tile& t) {
        t.build(64, 512, 200, 16, 1, false, false);
      },
  };
  for (const auto& setup : faulty) {
    Tile t;
    setup(t);
    t3::Task task = t3::newTask(*t.ctx);
    EXPECT_THROW(t3::emitConvCore(*t.ctx, *t.conv, t.p, task), t3::Refusal);
  }
}

TEST(T3ConvRegisters, ATransposedCoreRefusesABiasFinerThanTheProducts) {
  // A bias scale a quarter of weight scale x input scale: a shift of -2,
  // which the transposed core cannot take either.
  Tile t;
  t.transposed = true;
  t.build(16, 8, 8, 16, 3, false, true);
  t.b->scale = {0.05f * 0.01f * 0.25f};
  t3::Task task = t3::newTask(*t.ctx);
  try {
    t3::emitConvTransposeCore(*t.ctx, *t.conv, t.p, task);
    ADD_FAILURE() << "the transposed core took a negative bias shift";
  } catch (const t3::Refusal& e) {
    EXPECT_STREQ(kNegativeBiasShift, e.what());
  }
}

TEST(T3ConvRegisters, ABiasShiftPastTheOutputShiftIsRefused) {
  // Weight scale x input scale over the output's scale is 5: the output
  // multiplier takes 12 right shifts, the channel factor 14 more. A bias
  // shift of 28 truncates the sums past both, which no unsigned shift
  // field takes back; the layer is refused before its bias is touched.
  struct Case {
    const char* name;
    bool transposed, perChannel;
    int32_t biasShift;
    const char* refusal; ///< nullptr: programmed
  };
  const Case cases[] = {
      {"per layer, 12", false, false, 12, nullptr},
      {"per layer, 13", false, false, 13, kBiasShiftPastOutputShift},
      {"per channel, 26", false, true, 26, nullptr},
      {"per channel, 28", false, true, 28, kBiasShiftPastOutputShift},
      {"transposed per layer, 13", true, false, 13, kBiasShiftPastOutputShift},
      {"transposed per channel, 28", true, true, 28, kBiasShiftPastOutputShift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tile t;
    t.transposed = c.transposed;
    if (c.perChannel)
      t.buildPerChannel();
    else
      t.build(16, 8, 8, 16, 3, false, true);
    t.y->scale = {1e-4f};
    t.b->scale = {std::ldexp(0.05f * 0.01f, c.biasShift)};
    const std::vector<float> scales = t.b->scale;
    t3::Task task = t3::newTask(*t.ctx);
    std::string said;
    try {
      if (c.transposed)
        t3::emitConvTransposeCore(*t.ctx, *t.conv, t.p, task);
      else
        t3::emitConvCore(*t.ctx, *t.conv, t.p, task);
    } catch (const t3::Refusal& e) {
      said = e.what();
    }
    EXPECT_EQ(std::string(c.refusal ? c.refusal : ""), said);
    if (c.refusal && !c.transposed)
      EXPECT_EQ(scales, t.b->scale);
    if (!c.refusal)
      EXPECT_EQ(uint32_t(c.perChannel ? 26 - c.biasShift : 12 - c.biasShift), task->getReg4088Bits0_12());
  }
}
