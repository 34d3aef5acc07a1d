//===- T3ConvRegistersTest.cpp - Worked register values of the T3 conv core ===//
//
// One table: each case builds a convolution tile, runs the convolution core
// and reads the fields the case fixes.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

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
  onnc::Conv* conv = nullptr;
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
    conv = g.op<onnc::Conv>(ins, {y});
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
};

struct Case {
  const char* name;
  std::function<void(Tile&)> setup;
  std::vector<Field> fields;
};

const std::vector<Case>& cases() {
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
       [](Tile& t) {
         t.build(16, 8, 8, 16, 3, false, true);
         t.w->scale.assign(16, 0.01f);
         t.w->qmethod = "channel";
         t.b->scale = {0.05f * 0.01f * 4};
       },
       {{0x301C, 0, 5, 2}, {0x4040, 9, 6, 12}, {0x4054, 24, 6, 12}, {0x4088, 0, 12, 22},
        {0x4048, 0, 1, 1}, {0x4050, 0, 1, 1}}},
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

} // namespace

TEST(T3ConvRegisters, WorkedValues) {
  for (const Case& c : cases()) {
    Tile t;
    c.setup(t);
    t3::Task task = t3::newTask(*t.ctx);
    t3::emitConvCore(*t.ctx, *t.conv, t.p, task);
    for (const Field& f : c.fields)
      EXPECT_EQ(f.value, t3::getField(*task, f.reg, f.lsb, f.width))
          << c.name << ": 0x" << std::hex << f.reg << " bits " << std::dec << f.lsb << "+" << f.width;
  }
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
