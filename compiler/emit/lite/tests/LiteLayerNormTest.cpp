//===- LiteLayerNormTest.cpp - Layer normalisation on the Lite NPU --------===//
//
// The worked register values of the Lite layer-norm chain as one table
// (zones, streams, reductions, running sums, batch offsets), the constants
// it packs, and the forms it leaves to the CPU.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <gtest/gtest.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <cstring>
#include <map>

using namespace qelv;
using namespace qelv::lite;
using onnc::Value;

namespace {

struct LayerNormCase {
  std::vector<int64_t> shape, normalized;
  bool affine;
};

/// A layer norm in a graph of its own, visited by the Lite emitter.
struct Emission {
  explicit Emission(const LayerNormCase& pCase, bool pConstantAffine = true)
      : ctx(qelv::testing::contextOf("CORVU Lite")) {
    std::vector<onnc::Tensor*> inputs{g.input("x", Value::kFloat16, pCase.shape)};
    if (pCase.affine) {
      const std::vector<int64_t> p(pCase.shape.begin() + 1, pCase.shape.end());
      int64_t n = 1;
      for (int64_t d : p)
        n *= d;
      std::vector<float> gamma(n), beta(n);
      for (int64_t i = 0; i < n; ++i) {
        gamma[i] = 0.5f + 0.25f * static_cast<float>(i);
        beta[i] = -1.0f - 0.125f * static_cast<float>(i);
      }
      inputs.push_back(pConstantAffine ? g.weight("gamma", Value::kFloat, p) : g.input("gamma", Value::kFloat, p));
      if (pConstantAffine)
        qelv::testing::setTensorData(inputs.back(), gamma);
      inputs.push_back(g.weight("beta", Value::kFloat, p));
      qelv::testing::setTensorData(inputs.back(), beta);
    }
    op = g.op<onnc::cxLayerNorm>(inputs, {g.tensor("y", Value::kFloat16, pCase.shape)},
                                 onnc::IntAttr(pCase.affine ? 1 : 0), onnc::FloatAttr(1e-5),
                                 onnc::IntsAttr(pCase.normalized));
    QELVRegisterEmitVisitorLite visitor(*ctx, false);
    log = qelv::testing::logOf([&] { static_cast<const onnc::ComputeOperator&>(*op).accept(visitor); }, 2);
    auto it = ctx->operatorMap.find(op);
    if (it != ctx->operatorMap.end())
      record = it->second;
  }
  /// Task pIndex of the pRun-th run of tasks named pStep.
  TaskPtr task(const std::string& pStep, int pRun, int pIndex) const {
    int run = -1, at = 0;
    std::string last;
    for (const TaskPtr& t : record->regTasks) {
      if (t->name != last) {
        last = t->name;
        if (t->name == pStep)
          ++run, at = 0;
      }
      if (t->name == pStep && run == pRun && at++ == pIndex)
        return t;
    }
    return nullptr;
  }
  std::unique_ptr<QELVTargetContext> ctx;
  qelv::testing::Graph g;
  onnc::cxLayerNorm* op = nullptr;
  std::shared_ptr<QELVOperator> record;
  std::string log;
};

std::pair<std::string, int32_t> patchOf(const TaskPtr& pTask, uint16_t pReg) {
  auto it = pTask->patches.find(QELVRegisterTask::patchKey(pReg));
  return it == pTask->patches.end() ? std::make_pair(std::string(), 0)
                                    : std::make_pair(it->second.tensorName, it->second.value);
}

uint32_t bitsOf(float pValue) {
  uint32_t b;
  std::memcpy(&b, &pValue, 4);
  return b;
}

const LayerNormCase kOneChunk{{1, 4, 2, 2}, {4, 2, 2}, false}; // P 4, S 16
const LayerNormCase kThree{{1, 3, 1, 1}, {3, 1, 1}, false};    // S 4, 1/3
const LayerNormCase kSingle{{1, 1, 1, 1}, {1, 1, 1}, false};   // 1/1
const LayerNormCase kTwoItems{{2, 16, 2, 2}, {16, 2, 2}, true}; // S 64, items 128 bytes apart
const LayerNormCase kTwoChunks{{1, 8196, 1, 1}, {8196, 1, 1}, false}; // 8192 + 4 channels

// The zones of kOneChunk behind Y's 64 bytes (its channels counted in
// groups of 8): mask0 0, reducemean 32 (16
// bytes), resize_0 48, sub 80, mask1 112, sqmean 144, sqrt 160, resize_1
// 176, div 208.
const int32_t kZones = 64;

} // namespace

TEST(LiteLayerNorm, WorkedRegisterValues) {
  struct Row {
    const LayerNormCase* lnCase;
    const char* step;
    int run, index;
    uint16_t reg;
    unsigned lsb, width;
    uint32_t value;
  };
  const uint32_t eps = bitsOf(1e-5f);
  const Row rows[] = {
      // the masked copy multiplies by the mean weight at its own read offset
      {&kOneChunk, "_mask0", 0, 0, 0x4048, 0, 1, 1},
      {&kOneChunk, "_mask0", 0, 0, 0x501C, 0, 1, 0},
      {&kOneChunk, "_mask0", 0, 0, 0x501C, 1, 3, 4},
      {&kOneChunk, "_mask0", 0, 0, 0x4040, 0, 1, 0},
      {&kOneChunk, "_mask0", 0, 0, 0x5024, 0, 32, 3},     // 16 channels / 4 - 1
      {&kOneChunk, "_mask1", 0, 0, 0x5024, 0, 32, 3},
      // one chunk: only the last-chunk fields, 1/16 in the stage-2 multiplier
      {&kOneChunk, "_reducemean", 0, 0, 0x400C, 25, 1, 0},
      {&kOneChunk, "_reducemean", 0, 0, 0x4068, 16, 16, 0x2C00},
      {&kOneChunk, "_reducemean", 0, 0, 0x4068, 0, 1, 0},
      {&kOneChunk, "_reducemean", 0, 0, 0x4060, 0, 1, 0},
      {&kOneChunk, "_reducemean", 0, 0, 0x4060, 4, 1, 0},
      {&kOneChunk, "_reducemean", 0, 0, 0x5008, 0, 1, 0},
      {&kOneChunk, "_reducemean", 0, 0, 0x4064, 0, 32, 0},
      {&kOneChunk, "_sqmean", 0, 0, 0x4068, 16, 16, 0x2C00},
      {&kOneChunk, "_sqmean", 0, 0, 0x4060, 2, 2, 2},       // adds epsilon
      {&kOneChunk, "_sqmean", 0, 0, 0x4060, 1, 1, 0},
      {&kOneChunk, "_sqmean", 0, 0, 0x4060, 8, 1, 0},
      {&kOneChunk, "_sqmean", 0, 0, 0x4064, 0, 32, eps},
      {&kThree, "_reducemean", 0, 0, 0x4068, 16, 16, 0x3555},
      {&kThree, "_sqmean", 0, 0, 0x4068, 16, 16, 0x3555},
      {&kSingle, "_reducemean", 0, 0, 0x4068, 16, 16, 0x3C00},
      // the affine stage: gamma multiplies, beta (float32) adds
      {&kTwoItems, "_eltwise", 1, 0, 0x4048, 0, 1, 1},
      {&kTwoItems, "_eltwise", 1, 0, 0x501C, 1, 3, 4},
      {&kTwoItems, "_eltwise", 1, 0, 0x5024, 0, 32, 15},   // 64 / 4 - 1
      {&kTwoItems, "_eltwise", 1, 0, 0x4060, 0, 1, 0},
      {&kTwoItems, "_eltwise", 1, 0, 0x4060, 1, 1, 0},
      {&kTwoItems, "_eltwise", 1, 0, 0x4060, 2, 2, 2},
      {&kTwoItems, "_eltwise", 1, 0, 0x4060, 8, 1, 1},
      {&kTwoItems, "_eltwise", 1, 0, 0x5028, 0, 1, 0},
      {&kTwoItems, "_eltwise", 1, 0, 0x5028, 1, 3, 1},
      {&kTwoItems, "_eltwise", 1, 0, 0x5030, 0, 32, 31},   // 64 / (64 / 32) - 1
      {&kTwoItems, "_reducemean", 1, 0, 0x4068, 16, 16, floatToHalfBits(1.0f / 64)},
      // two chunks: the first keeps a float32 running sum, the second adds it
      {&kTwoChunks, "_reducemean", 0, 0, 0x4010, 29, 3, 5},
      {&kTwoChunks, "_reducemean", 0, 0, 0x4068, 16, 16, 0},
      {&kTwoChunks, "_reducemean", 0, 0, 0x5008, 0, 1, 0},
      {&kTwoChunks, "_reducemean", 0, 1, 0x4068, 16, 16, floatToHalfBits(1.0f / 8196)},
      {&kTwoChunks, "_reducemean", 0, 1, 0x5008, 0, 1, 1},
      {&kTwoChunks, "_reducemean", 0, 1, 0x5004, 1, 3, 7},
      {&kTwoChunks, "_reducemean", 0, 1, 0x5044, 15, 3, 5},
      {&kTwoChunks, "_reducemean", 0, 1, 0x5044, 5, 2, 2},
      {&kTwoChunks, "_reducemean", 0, 1, 0x5014, 0, 13, 7},  // the task's 0x403C
      {&kTwoChunks, "_reducemean", 0, 1, 0x4040, 0, 2, 0},
      {&kTwoChunks, "_reducemean", 0, 1, 0x4040, 8, 1, 1},
      {&kTwoChunks, "_reducemean", 0, 1, 0x4040, 2, 2, 2},
      {&kTwoChunks, "_reducemean", 0, 1, 0x501C, 0, 4, 2},   // open, ALU operand
      {&kTwoChunks, "_reducemean", 0, 1, 0x5024, 0, 32, 3},  // 8 x 32 / 64 - 1
      {&kTwoChunks, "_sqmean", 0, 0, 0x4064, 0, 32, 0},
      {&kTwoChunks, "_sqmean", 0, 1, 0x4064, 0, 32, eps},
      {&kTwoChunks, "_sqmean", 0, 1, 0x5044, 15, 3, 5},
  };
  std::map<const LayerNormCase*, std::unique_ptr<Emission>> emitted;
  for (const Row& r : rows) {
    auto& e = emitted[r.lnCase];
    if (!e) {
      e.reset(new Emission(*r.lnCase));
      ASSERT_TRUE(e->record) << e->log;
    }
    TaskPtr t = e->task(r.step, r.run, r.index);
    ASSERT_TRUE(t) << r.step << " " << r.run << " " << r.index;
    EXPECT_EQ(r.value, qelv::testing::fieldOf(t, r.reg, r.lsb, r.width))
        << r.lnCase->shape[1] << " " << r.step << " run " << r.run << " task " << r.index << " 0x"
        << std::hex << r.reg << " bits " << std::dec << r.lsb << "_" << r.width;
  }
}

TEST(LiteLayerNorm, ZonesStreamsAndBatchOffsets) {
  typedef std::pair<std::string, int32_t> P;
  {
    Emission e(kOneChunk);
    ASSERT_TRUE(e.record) << e.log;
    EXPECT_EQ(1, e.op->emitted);
    // 9 steps; the square root's 13 Newton steps of 3 tasks after its start.
    int sqrt = 0;
    for (const TaskPtr& t : e.record->regTasks)
      sqrt += t->name == "_sqrt";
    EXPECT_EQ(40, sqrt);
    EXPECT_EQ(P("x", 0), patchOf(e.task("_mask0", 0, 0), 0x5018));
    EXPECT_EQ(P("x_rm_weight", 0), patchOf(e.task("_mask0", 0, 0), 0x5020));
    EXPECT_EQ(P("y", kZones + 0), patchOf(e.task("_mask0", 0, 0), 0x4020));
    EXPECT_EQ(P("y", kZones + 0), patchOf(e.task("_reducemean", 0, 0), 0x1070));
    EXPECT_EQ(P("x_rm_weight", 0), patchOf(e.task("_reducemean", 0, 0), 0x1110));
    EXPECT_EQ(P("y", kZones + 32), patchOf(e.task("_reducemean", 0, 0), 0x4020));
    EXPECT_EQ(P("y", kZones + 112), patchOf(e.task("_mask1", 0, 0), 0x4020));
    EXPECT_EQ(P("x_rm_weight", 0), patchOf(e.task("_mask1", 0, 0), 0x5020));
    // the squares read the mask1 zone as input and as weight
    EXPECT_EQ(P("y", kZones + 112), patchOf(e.task("_sqmean", 0, 0), 0x1070));
    EXPECT_EQ(P("y", kZones + 112), patchOf(e.task("_sqmean", 0, 0), 0x1110));
    EXPECT_EQ(P("y", kZones + 144), patchOf(e.task("_sqmean", 0, 0), 0x4020));
    // without affine the division writes Y itself
    EXPECT_EQ(P("y", 0), patchOf(e.task("_div", 0, 0), 0x4020));
    EXPECT_EQ("_div", e.record->regTasks.back()->name);
  }
  {
    Emission e(kTwoChunks);
    ASSERT_TRUE(e.record) << e.log;
    // The running sum at the zone's second atom; the chunks read 8192 x 2
    // bytes apart, input and weight alike.
    // Y's own bytes (its channels counted in groups of 8) and the mask0
    // zone (8196 x 2 bytes, 16-byte aligned) lie before the reduction's.
    const int32_t zones = 8200 * 2, reduce = zones + 8200 * 2;
    EXPECT_EQ(P("y", reduce + 8), patchOf(e.task("_reducemean", 0, 0), 0x4020));
    EXPECT_EQ(P("y", reduce + 8), patchOf(e.task("_reducemean", 0, 1), 0x5020));
    EXPECT_EQ(P("y", reduce), patchOf(e.task("_reducemean", 0, 1), 0x4020));
    EXPECT_EQ(P("y", zones + 16384), patchOf(e.task("_reducemean", 0, 1), 0x1070));
    EXPECT_EQ(P("x_rm_weight", 16384), patchOf(e.task("_reducemean", 0, 1), 0x1110));
  }
  {
    Emission e(kTwoItems);
    ASSERT_TRUE(e.record) << e.log;
    EXPECT_EQ(P("x", 128), patchOf(e.task("_mask0", 1, 0), 0x5018));
    EXPECT_EQ(P("gamma", 0), patchOf(e.task("_eltwise", 1, 0), 0x5020));
    EXPECT_EQ(P("beta", 0), patchOf(e.task("_eltwise", 1, 0), 0x502C));
    EXPECT_EQ(P("y", 128), patchOf(e.task("_eltwise", 1, 0), 0x4020));
    EXPECT_EQ(P("y", 0), patchOf(e.task("_eltwise", 0, 0), 0x4020));
    // with affine the division stays in its zone
    EXPECT_GE(patchOf(e.task("_div", 1, 0), 0x4020).second, 2 * 128);
  }
}

TEST(LiteLayerNorm, MeanWeightGammaAndBetaInTheItemsLayout) {
  // [1, 3, 1, 3]: C' 4, P 4 (3 pixels aligned), S 16; element (c mod 4) +
  // 4 x (c / 4) x 4 + k x 4.
  Emission e({{1, 3, 1, 3}, {3, 1, 3}, true});
  ASSERT_TRUE(e.record) << e.log;
  auto weight = e.ctx->constTensorMap.at("x_rm_weight");
  ASSERT_EQ(32u, weight->size);
  std::vector<uint16_t> w(16);
  std::memcpy(w.data(), weight->bytes(), 32);
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(c < 3 && k < 3 ? 0x3C00 : 0, w[c + 4 * k]) << c << " " << k;

  auto gamma = e.ctx->findTensor("gamma");
  auto beta = e.ctx->findTensor("beta");
  ASSERT_TRUE(gamma && beta);
  ASSERT_EQ(32u, gamma->size); // float16
  ASSERT_EQ(64u, beta->size);  // float32
  std::vector<uint16_t> g(16);
  std::vector<float> b(16);
  std::memcpy(g.data(), gamma->bytes(), 32);
  std::memcpy(b.data(), beta->bytes(), 64);
  // channel 2, pixel 1 is parameter element 2 x 3 + 1 = 7
  EXPECT_EQ(floatToHalfBits(0.5f + 0.25f * 7), g[2 + 4 * 1]);
  EXPECT_EQ(-1.0f - 0.125f * 7, b[2 + 4 * 1]);
  EXPECT_EQ(0, g[3]);       // channel 3: padding
  EXPECT_EQ(0.0f, b[4 * 3]); // pixel 3: padding
}

TEST(LiteLayerNorm, FormsTheChainDoesNotTakeStayOnTheCpu) {
  {
    // a gamma computed at run time cannot be packed at compile time
    Emission e({{1, 4, 2, 2}, {4, 2, 2}, true}, false);
    EXPECT_FALSE(e.record);
    EXPECT_EQ(0, e.op->emitted);
    EXPECT_NE(std::string::npos, e.log.find("gamma or beta is no constant, fallback to CPU"));
  }
  {
    Emission e({{1, 4, 2, 2}, {2, 2}, false});
    EXPECT_FALSE(e.record);
    EXPECT_NE(std::string::npos, e.log.find("Compiler: LayerNorm: norm_shape invalid."));
  }
}
