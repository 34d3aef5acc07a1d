//===- T3SoftmaxTest.cpp - The T3 softmax and its moves -------------------===//
//
// The resize window search, the support checks, and the decomposition of a
// one-pixel Softmax and cxSoftmax13: zones, the sum's weight, task order.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/t3/T3Elementwise.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <functional>

using namespace qelv;
using namespace qelv::testing;
using onnc::Value;

TEST(T3Softmax, TheResizeWindowIsTheLargestKernelThatFits) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  struct Row {
    int32_t in, out, kernel, stride;
  };
  // 3 + 2 x 9 = 21; of (3, 3), (4, 2), (5, 1) the largest kernel; none for
  // 10 into 100.
  for (const Row& r : {Row{10, 21, 3, 2}, Row{2, 6, 5, 1}, Row{10, 100, 0, 0}}) {
    const t3::WindowStep s = t3::planResizeBySizes(*ctx, {1, 8, r.in, 4}, {1, 8, r.out, 4}).at(0);
    EXPECT_EQ(r.kernel, s.kernelHeight) << r.in << " -> " << r.out;
    EXPECT_EQ(r.stride, s.strideHeight) << r.in << " -> " << r.out;
  }
  // A window the search did not find leaves the resize to the CPU.
  auto record = std::make_shared<QELVOperator>();
  Graph g;
  EXPECT_THROW(t3::emitResizeSteps(record, *ctx, *g.tensor("x", Value::kInt8, {1, 8, 10, 4}),
                                   *g.tensor("y", Value::kInt8, {1, 8, 100, 4}), {1, 8, 10, 4}, {1, 8, 100, 4},
                                   false),
               t3::Refusal);
}

TEST(T3Softmax, SupportTakesFloat16ChannelsOfOnePixel) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  struct Row {
    onnc::Tensor::Dimensions dims;
    Value::Type kind;
    int64_t axis;
    bool softmax, cx;
  };
  const std::vector<Row> rows = {
      {{1, 1000, 1, 1}, Value::kFloat16, 1, true, true},
      {{3, 20, 1, 1}, Value::kFloat16, 1, true, true},  // every item
      {{1, 10}, Value::kFloat16, -1, true, true},       // the last axis of two is the channels
      {{1, 10, 2, 1}, Value::kFloat16, 1, false, false},
      {{1, 10, 0, 5}, Value::kFloat16, 1, false, true}, // an empty plane passes cxSoftmax13 only
      {{1, 1000, 1, 1}, Value::kInt8, 1, false, false},
      {{1, 10, 1, 1}, Value::kFloat16, 3, false, false},
      {{1, 10000, 1, 1}, Value::kFloat16, 1, false, false}, // beyond one channel tile
  };
  for (const Row& r : rows) {
    Graph g;
    onnc::Tensor* x = g.tensor("x", r.kind, r.dims);
    onnc::Tensor* z = g.tensor("z", Value::kFloat16, r.dims);
    onnc::Tensor* y = g.tensor("y", Value::kFloat16, r.dims);
    onnc::Tensor* y2 = g.tensor("y2", Value::kFloat16, r.dims);
    auto* softmax = g.op<onnc::Softmax>({x, z}, {y}, onnc::IntAttr(r.axis));
    auto* cx = g.op<onnc::cxSoftmax13>({x}, {y2}, onnc::IntAttr(r.axis));
    EXPECT_EQ(r.softmax, t3::isSoftmaxSupported(*ctx, *softmax)) << r.dims[1] << " axis " << r.axis;
    EXPECT_EQ(r.cx, t3::isCxSoftmax13Supported(*ctx, *cx)) << r.dims[1] << " axis " << r.axis;
  }
}

namespace {

struct SoftmaxRun {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  OperatorRecord record = std::make_shared<QELVOperator>();
  Graph g;
  onnc::Tensor* x;
  onnc::Tensor* y;
  onnc::Tensor* z;

  /// x, the scratch z and y of pDims.
  void tensors(onnc::Tensor::Dimensions pDims) {
    x = g.tensor("x", Value::kFloat16, pDims);
    z = g.tensor("z", Value::kFloat16, pDims);
    y = g.tensor("y", Value::kFloat16, pDims);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& t : record->regTasks)
      if (out.empty() || out.back() != t->name)
        out.push_back(t->name);
    return out;
  }
  bool names(const QELVRegisterTask& pTask, const std::string& pTensor) const {
    for (const auto& p : pTask.patches)
      if (p.second.tensorName == pTensor)
        return true;
    return false;
  }
};

} // namespace

TEST(T3Softmax, TenChannelsOfOnePixel) {
  SoftmaxRun run;
  run.tensors({1, 10, 1, 1});
  auto* op = run.g.op<onnc::Softmax>({run.x, run.z}, {run.y});
  t3::prepareSoftmax(*run.ctx, run.record, *op);
  // The zones: max 16 at 0, the spreads 128 (the window copy's eight atoms),
  // sub 64, exp 64, the sum's sixteen kernels 32.
  EXPECT_EQ(16u + 128 + 64 + 64 + 32 + 128, run.z->data->size);
  const std::vector<std::string> order = {"_max_clear", "_max",       "_prepare1_resize", "_sub",
                                          "_expNeg",    "_reducesum", "_prepare2_resize", "_div"};
  EXPECT_EQ(order, run.names());
  // Every zone is addressed in the scratch input, the output by the division.
  for (const auto& t : run.record->regTasks)
    EXPECT_FALSE(run.names(*t, "z_max") || run.names(*t, "z_exp")) << t->name;
  EXPECT_TRUE(run.names(*run.record->regTasks.back(), "y"));
  // The sum's weight: 16 kernels of 16 channels, ten leading ones.
  auto w = run.ctx->constTensorMap.find("x_rs_weight");
  ASSERT_NE(run.ctx->constTensorMap.end(), w);
  EXPECT_EQ((std::vector<int32_t>{16, 16, 1, 1}), w->second->preLayoutDims);
  const auto* v = reinterpret_cast<const uint16_t*>(w->second->bytes());
  for (int c = 0; c < 16; ++c)
    EXPECT_EQ(c < 10 ? 0x3C00 : 0, v[c]) << c;
  for (int c = 16; c < 256; ++c)
    ASSERT_EQ(0, v[c]) << c;
}

TEST(T3Softmax, EveryItemReadsAndWritesItsOwnBytes) {
  SoftmaxRun run;
  run.tensors({3, 20, 1, 1});
  auto* op = run.g.op<onnc::Softmax>({run.x, run.z}, {run.y});
  t3::prepareSoftmax(*run.ctx, run.record, *op);
  const size_t perItem = run.record->regTasks.size() / 3;
  ASSERT_EQ(perItem * 3, run.record->regTasks.size());
  // The maximum of item i reads x at i x 24 channels x 2 bytes; its
  // division writes y there.
  for (size_t i = 0; i < 3; ++i) {
    const QELVRegisterTask& max = *run.record->regTasks[i * perItem + 1];
    ASSERT_EQ("_max", max.name);
    EXPECT_EQ("x", max.patches.at(QELVRegisterTask::patchKey(0x5018)).tensorName);
    EXPECT_EQ(i * 48, max.patches.at(QELVRegisterTask::patchKey(0x5018)).value);
    const QELVRegisterTask& div = *run.record->regTasks[(i + 1) * perItem - 1];
    ASSERT_EQ("_div", div.name);
    EXPECT_EQ(i * 48, div.patches.at(QELVRegisterTask::patchKey(0x4020)).value);
  }
}

TEST(T3Softmax, Cx13KeepsItsZonesBehindTheOutputUncleared) {
  SoftmaxRun run;
  run.x = run.g.tensor("x", Value::kFloat16, {1, 10, 1, 1});
  run.y = run.g.tensor("y", Value::kFloat16, {1, 10, 1, 1});
  auto* op = run.g.op<onnc::cxSoftmax13>({run.x}, {run.y});
  t3::prepareCxSoftmax13(*run.ctx, run.record, *op);
  EXPECT_EQ("_max", run.names().front());
  // The output's 32 aligned bytes, then the 432 of the zones; the maximum
  // is written at the first zone.
  EXPECT_EQ(32u + 432, run.y->data->size);
  const QELVRegisterTask& max = *run.record->regTasks[0];
  EXPECT_EQ("y", max.patches.at(QELVRegisterTask::patchKey(0x4020)).tensorName);
  EXPECT_EQ(32u, max.patches.at(QELVRegisterTask::patchKey(0x4020)).value);
}

TEST(T3Softmax, Cx13ZerosTheSumsChannelsPastTheExponentials) {
  // 20 channels: the exponentials fill 24 (three atoms), the sum reads 32.
  // 10 channels: both are 16, nothing to fill.
  for (const int64_t c : {20, 10}) {
    SoftmaxRun run;
    run.x = run.g.tensor("x", Value::kFloat16, {1, c, 1, 1});
    run.y = run.g.tensor("y", Value::kFloat16, {1, c, 1, 1});
    auto* op = run.g.op<onnc::cxSoftmax13>({run.x}, {run.y});
    t3::prepareCxSoftmax13(*run.ctx, run.record, *op);
    const auto names = run.names();
    const auto at = [&](const std::string& pName) { return std::find(names.begin(), names.end(), pName); };
    if (c == 10) {
      EXPECT_EQ(names.end(), at("_exp_clear"));
      continue;
    }
    ASSERT_NE(names.end(), at("_exp_clear"));
    EXPECT_EQ(at("_exp_clear") + 1, at("_expNeg"));
    const QELVRegisterTask* fill = nullptr;
    const QELVRegisterTask* sum = nullptr;
    const QELVRegisterTask* exp = nullptr;
    for (const auto& t : run.record->regTasks) {
      if (t->name == "_exp_clear") {
        ASSERT_EQ(nullptr, fill) << "one fill task";
        fill = t.get();
      }
      if (t->name == "_reducesum" && !sum)
        sum = t.get();
      if (t->name == "_expNeg" && !exp)
        exp = t.get();
    }
    ASSERT_TRUE(fill && sum && exp);
    // The exponentials' task writes 24 channels, the sum reads 32 of the zone.
    EXPECT_EQ(23u, exp->getReg403CBits0_13());
    EXPECT_EQ(32u, sum->getReg1024Bits0_16());
    // A constant fill of zeros over 32 channels of one pixel ...
    EXPECT_EQ(2u, fill->getReg4060Bits2_2());
    EXPECT_EQ(0u, fill->getReg4064Bits0_32());
    EXPECT_EQ(31u, fill->getReg403CBits0_13());
    EXPECT_EQ(0u, fill->getReg4030Bits0_13());
    EXPECT_EQ(0u, fill->getReg4034Bits0_13());
    // ... where the exponentials are and the sum reads, behind the output.
    const auto& written = fill->patches.at(QELVRegisterTask::patchKey(0x4020));
    const auto& read = sum->patches.at(QELVRegisterTask::patchKey(0x1070));
    EXPECT_EQ(exp->patches.at(QELVRegisterTask::patchKey(0x4020)).value, written.value);
    EXPECT_EQ("y", written.tensorName);
    EXPECT_EQ("y", read.tensorName);
    EXPECT_EQ(read.value, written.value);
    EXPECT_LE(48u, written.value);
  }
}
