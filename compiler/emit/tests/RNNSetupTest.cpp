//===- RNNSetupTest.cpp - Recurrent-layer records and views ---------------===//
#include <qelv/emit/RNNSetup.h>
#include <qelv/emit/EmitUtils.h>

#include "EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace qelv;
using onnc::Value;

namespace {

// Checks how a recurrent layer is prepared for emission: the per-kind configuration, views of
// single gates, the folded bias, padded initial states, the offsets of each time step, and at the
// end a whole LSTM set up from float constants. Results are looked up in the target context by
// tensor name, and each test that needs a context builds its own; the config only points to it.
// setValues sizes a tensor's buffer from the vector alone and ignores dims and kind, so the caller
// has to pass elements of the matching type and number.
template <typename T>
void setValues(onnc::Tensor& pTensor, const std::vector<T>& pValues) {
  pTensor.data->resize(pValues.size() * sizeof(T));
  std::memcpy(pTensor.data->bytes(), pValues.data(), pValues.size() * sizeof(T));
}

TEST(RNNSetupTest, ConfigOfEachKindAndZoneSlots) {
  RNNConfig gru(RNNConfig::kGruKind, true);
  EXPECT_EQ(3, gru.gateCount);
  EXPECT_EQ(1, gru.rnnType);
  // The zone comes right after the layer's ONNX inputs: a GRU has six, 0 to 5, so its zone is
  // input 6; an LSTM has eight, with the cell state and the peepholes, so its zone is input 8.
  EXPECT_EQ(6, gru.computeZoneIndex);
  EXPECT_EQ(10, gru.dtype);
  EXPECT_EQ("layer", gru.quantMethod);
  EXPECT_EQ("forward", gru.direction);
  RNNConfig lstm(RNNConfig::kLstmKind, false);
  EXPECT_EQ(4, lstm.gateCount);
  EXPECT_EQ(8, lstm.computeZoneIndex);
  // A kind that is neither GRU nor LSTM falls back to four gates with type and zone index 0.
  RNNConfig other(9, false);
  EXPECT_EQ(4, other.gateCount);
  EXPECT_EQ(0, other.rnnType);
  EXPECT_EQ(0, other.computeZoneIndex);

  EXPECT_EQ(18, getRnnZoneIndex(2, false, true));
  EXPECT_EQ(14, getRnnZoneIndex(3, true, false));
  EXPECT_EQ(4, getRnnZoneIndex(2, false, false));
  // Index 5 gives 0 even with both flags set, so the flags don't matter there.
  EXPECT_EQ(0, getRnnZoneIndex(5, true, true));
  EXPECT_EQ(8, getRnnZoneIndex2(1, true, false));
  EXPECT_EQ(14, getRnnZoneIndex2(2, false, true));
  EXPECT_EQ(12, getRnnZoneIndex2(0, true, true)); // activated wins
  EXPECT_EQ(0, getRnnZoneIndex2(3, false, true));
}

TEST(RNNSetupTest, ViewsOverOtherTensors) {
  onnc::Tensor w("W", Value::kFloat16);
  w.dims = {1, 512, 64};
  setValues(w, std::vector<uint16_t>(512 * 64, 0));
  onnc::Tensor view("v", Value::kFloat16);
  // The third argument picks the shape. 3 divides the 512 rows among four gates, 512 / 4 = 128,
  // and the view takes over the source's name; 8 keeps the dims; 7 multiplies the row length by
  // the last argument, 64 x 3 = 192.
  aliasTensorAs(w, view, 3, 4, 0);
  EXPECT_EQ((std::vector<int64_t>{128, 64, 1, 1}), view.dims);
  EXPECT_EQ("W", view.getName());
  aliasTensorAs(w, view, 8, 4, 0);
  EXPECT_EQ(w.dims, view.dims);
  aliasTensorAs(w, view, 7, 1, 3);
  EXPECT_EQ((std::vector<int64_t>{1, 192, 1, 1}), view.dims);

  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU v2");
  RNNConfig config(RNNConfig::kLstmKind, false);
  config.context = ctx.get();
  config.quantMethod = "channel";
  onnc::Tensor q("R", Value::kInt8);
  q.dims = {1, 8, 4};
  setValues(q, std::vector<int8_t>(32, 1));
  for (int i = 0; i < 8; ++i) {
    q.scale.push_back(0.1f * (i + 1));
    q.zeroPoint.push_back(i);
  }
  onnc::Tensor gate("g", Value::kInt8);
  // Eight rows over four gates make two rows each, so gate 2 starts at row 4, byte 4 x 4 = 16, and
  // takes the scales and zero points of rows 4 and 5. The gate points into q's own bytes; no
  // weights are copied.
  RNNSetup::sliceWeightGate(config, gate, q, 2, 4, false);
  EXPECT_EQ((std::vector<int64_t>{2, 4, 1, 1}), gate.dims);
  EXPECT_EQ(q.data->bytes() + 16, gate.data->bytes());
  EXPECT_EQ(8u, gate.data->size);
  EXPECT_EQ((std::vector<float>{0.5f, 0.6f}), gate.scale);
  EXPECT_EQ((std::vector<int32_t>{4, 5}), gate.zeroPoint);

  config.quantMethod = "layer";
  onnc::Tensor b("B", Value::kInt32);
  b.dims = {1, 16};
  setValues(b, std::vector<int32_t>(16, 7));
  b.scale = {0.5f, 0.25f};
  b.zeroPoint = {0, 0};
  onnc::Tensor chunk("c", Value::kInt32);
  // The 16 values are two halves of four gates with two values each. Chunk 5 starts at value 10,
  // byte 40, and lies in the recurrent half, so it takes the second scale. Chunk 1 takes the
  // first, which replaces the scale left in the reused tensor.
  RNNSetup::sliceBiasGate(config, chunk, b, 5, 4, false); // recurrent half
  EXPECT_EQ((std::vector<int64_t>{2}), chunk.dims);
  EXPECT_EQ(b.data->bytes() + 40, chunk.data->bytes());
  EXPECT_EQ((std::vector<float>{0.25f}), chunk.scale);
  RNNSetup::sliceBiasGate(config, chunk, b, 1, 4, false);
  EXPECT_EQ((std::vector<float>{0.5f}), chunk.scale);
}

TEST(RNNSetupTest, BiasFoldAndInitialState) {
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU v2");
  RNNConfig config(RNNConfig::kLstmKind, false);
  config.context = ctx.get();
  onnc::Tensor b("B", Value::kFloat);
  b.dims = {1, 16};
  std::vector<float> values(16);
  for (int i = 0; i < 16; ++i)
    values[i] = float(i);
  setValues(b, values);
  // The fold works in place: value 3 becomes 3 + 11 = 14 and value 11 becomes 0. Because the
  // recurrent half is cleared, adding both halves later still gives the same total.
  RNNSetup::foldRecurrentBias(config, b, 2, false);
  const float* folded = reinterpret_cast<const float*>(b.data->bytes());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(float(i + i + 8), folded[i]);
    EXPECT_EQ(0.0f, folded[8 + i]);
  }

  // An int8 layer: a float state [1, 1, 20] becomes 32 int8 per row.
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("X", Value::kInt8, {2, 1, 16});
  onnc::Tensor* h0 = g.weight("h0", Value::kFloat, {1, 1, 20});
  std::vector<float> state(20);
  for (int i = 0; i < 20; ++i)
    state[i] = 0.75f * i - 5.0f;
  setValues(*h0, state);
  onnc::Tensor* y = g.tensor("Y", Value::kInt8, {2, 1, 1, 20});
  g.op<onnc::LSTM>({x, h0}, {y});
  config.dtype = Value::kInt8;
  config.precision = ctx->getPrecisionInfo(Value::kInt8);
  config.quantized = true;
  RNNSetup::InitRNNStat(config, *h0);
  EXPECT_EQ(Value::kInt8, h0->kind());
  ASSERT_EQ(32u, h0->data->size);
  const int8_t* bytes = reinterpret_cast<const int8_t*>(h0->data->bytes());
  // The values are cast, not rounded: -4.25 at i = 1 becomes -4, and 9.25 at i = 19 becomes 9.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(int8_t(int32_t(state[i])), bytes[i]) << i; // truncated toward zero
  for (int i = 20; i < 32; ++i)
    EXPECT_EQ(0, bytes[i]);
  EXPECT_EQ((std::vector<float>{1.0f / 127}), h0->scale);
  std::shared_ptr<QELVTensor> kept = ctx->findTensor("h0");
  ASSERT_TRUE(kept);
  EXPECT_EQ(4, kept->category);
  EXPECT_EQ(Value::kInt8, kept->elemType);
  // Here h0 itself holds the padded row and the registered tensor uses the same bytes, unlike the
  // int8 state of the next test, where the two differ.
  EXPECT_EQ(h0->data->bytes(), kept->bytes());

  onnc::Tensor* bad = g.weight("c0", Value::kFloat16, {1, 1, 4});
  onnc::Tensor* xf = g.input("Xf", Value::kFloat, {1, 1, 4});
  g.op<onnc::LSTM>({xf, bad}, {g.tensor("Yf", Value::kFloat, {1})});
  // Type 1 is kFloat, which neither the state (float16) nor the config set above (int8) has; it
  // comes from the layer that uses the state. That layer therefore has to be in the graph before
  // the call.
  qelv::testing::expectFatal([&] { RNNSetup::InitRNNStat(config, *bad); }, "InitRNNStat: unsupported dtype: 1");
}

TEST(RNNSetupTest, AnIntegerStateOfShortRowsIsPaddedForTheNpuAndKeptDenseForTheCpu) {
  // Two rows (directions) of 20 int8 values: the NPU reads rows of whole
  // atoms, so the registered form holds two padded rows and the memory and
  // the model take its size; the layer's own tensor keeps the dense rows.
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU v2");
  RNNConfig config(RNNConfig::kLstmKind, false);
  config.context = ctx.get();
  config.dtype = Value::kInt8;
  config.precision = ctx->getPrecisionInfo(Value::kInt8);
  config.quantized = true;
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("X", Value::kInt8, {2, 1, 16});
  onnc::Tensor* h0 = g.weight("h0", Value::kInt8, {2, 1, 20});
  std::vector<int8_t> state(40);
  for (int i = 0; i < 40; ++i)
    state[i] = static_cast<int8_t>(i - 20);
  setValues(*h0, state);
  h0->scale = {1.0f / 128};
  h0->zeroPoint = {0};
  g.op<onnc::LSTM>({x, h0}, {g.tensor("Y", Value::kInt8, {2, 2, 1, 20})});
  RNNSetup::InitRNNStat(config, *h0);
  const int32_t row = alignUp(20, channelAtom(*ctx, 1));
  // Without padding the dense and the registered form would be equal and the checks below would
  // show nothing, so the test stops unless a row is wider than its 20 values.
  ASSERT_GT(row, 20);
  ASSERT_EQ(40u, h0->data->size);
  EXPECT_EQ(0, std::memcmp(state.data(), h0->data->bytes(), 40));
  EXPECT_EQ(2 * row, h0->data->npuByteSize);
  std::shared_ptr<QELVTensor> kept = ctx->findTensor("h0");
  ASSERT_TRUE(kept);
  ASSERT_EQ(static_cast<uint64_t>(2 * row), kept->size);
  const int8_t* padded = reinterpret_cast<const int8_t*>(kept->bytes());
  // With a row of 32, for instance, state[20], the first value of the second direction, moves from
  // byte 20 to byte 32, and bytes 20 to 31 are zero.
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < row; ++i)
      EXPECT_EQ(i < 20 ? state[r * 20 + i] : 0, padded[r * row + i]) << r << " " << i;

  // Rows of whole atoms stay as they are, unregistered.
  onnc::Tensor* c0 = g.weight("c0", Value::kInt8, {1, 1, row});
  setValues(*c0, std::vector<int8_t>(static_cast<size_t>(row), 3));
  g.op<onnc::LSTM>({x, c0}, {g.tensor("Y2", Value::kInt8, {2, 1, 1, row})});
  const auto before = c0->data;
  RNNSetup::InitRNNStat(config, *c0);
  // Compares the buffer itself and not its contents, so a new buffer with equal values would fail
  // too.
  EXPECT_EQ(before, c0->data);
  EXPECT_FALSE(ctx->findTensor("c0"));
}

TEST(RNNSetupTest, StepRecordsOfBothDirections) {
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU v2");
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("X", Value::kFloat16, {5, 2, 20});
  onnc::Tensor* w = g.weight("W", Value::kFloat16, {2, 80, 20});
  onnc::Tensor* r = g.weight("R", Value::kFloat16, {2, 80, 20});
  onnc::LSTM* lstm = g.op<onnc::LSTM>({x, w, r}, {g.tensor("Y", Value::kFloat16, {5, 2, 2, 20})});
  lstm->hidden_size.value() = 20;
  // Packed weights carry one block record of six extents per chunk.
  for (const char* name : {"W", "R"}) {
    // The expected weight offsets follow from these registered tensors and not from the plain dims
    // of W, so they have to be in the context before the layout runs. Each holds 8 x 32 x 24 =
    // 6144 elements, 12288 bytes of float16, for both directions together.
    auto packed = std::make_shared<QELVTensor>();
    packed->dims = {8, 32, 24, 1, 1, 1};
    ctx->addTensor(name, packed);
  }
  RNNConfig config(RNNConfig::kLstmKind, false);
  config.context = ctx.get();
  RNNSetup::initFromInput(config, *x);
  EXPECT_FALSE(config.quantized);
  EXPECT_EQ(2, config.precision.bytes);
  std::vector<RNNStepRecord> steps;
  RNNSetup::layoutLSTMZones(config, *lstm, 5, 2, true, true, steps, false);
  ASSERT_EQ(5u, steps.size());
  const int packed = 8 * 32 * 24;
  for (int i = 0; i < 5; ++i) {
    const RNNStepRecord& s = steps[i];
    SCOPED_TRACE(i);
    // The reverse direction walks from the last time step to the first while the step index still
    // counts up, so step 0 handles time 4.
    EXPECT_EQ(4 - i, s.timeIndex);
    EXPECT_EQ(i, s.stepIndex);
    EXPECT_EQ(1, s.directionIndex);
    EXPECT_EQ(64, s.zoneBytes); // align(2 x align(20, 8), 64)
    EXPECT_EQ(24, s.alignedInputSize);
    EXPECT_EQ(2 * 24 * s.timeIndex, s.inputOffset);
    // The reverse direction owns the second half of the packed bytes, from 12288 / 2 = 6144 on,
    // and each of its four gates takes 6144 / 4 = 1536.
    EXPECT_EQ(packed / 2 * 2, s.weightOffset);
    EXPECT_EQ(packed * 2 / 2 / 4, s.weightBytesPerGate);
    EXPECT_EQ(2 * 4 * 32 * 4, s.biasOffset);        // reverse x 2 x gates x align(20, 32) x 4
    EXPECT_EQ(32 * 4 * 4, s.recurrentBiasDistance);
    // Each time step holds the forward output and then the reverse one, 96 bytes apiece, so the
    // reverse output of time 4 starts at 96 x 9 = 864.
    EXPECT_EQ(2 * 24 * 2 * (2 * s.timeIndex + 1), s.outputOffset);
    EXPECT_EQ(8, s.computeZoneInput);
    EXPECT_EQ(40, s.hiddenBytes);
    // The first step has no earlier step to read from and uses the reverse direction's place in
    // the initial states, 96 bytes in. The later steps use fixed places: 2 x 21 x 64 = 2688 for
    // the cell and 2816 for the hidden state.
    EXPECT_EQ(i == 0 ? 2 * 2 * 24 : 2 * 21 * 64, s.prevCellOffset);
    EXPECT_EQ(i == 0 ? 2 * 2 * 24 : 2 * 22 * 64, s.prevHiddenOffset);
  }

  std::vector<RNNStepRecord> forward;
  RNNSetup::layoutLSTMZones(config, *lstm, 5, 2, false, true, forward, false);
  EXPECT_EQ(0, forward[0].timeIndex);
  EXPECT_EQ(0, forward[0].directionIndex);
  EXPECT_EQ(0, forward[0].prevHiddenOffset);
  EXPECT_EQ(0, forward[0].weightOffset);
  std::vector<RNNStepRecord> none;
  // A sequence of length 0 leaves the list empty.
  RNNSetup::layoutLSTMZones(config, *lstm, 0, 2, false, true, none, false);
  EXPECT_TRUE(none.empty());
}

} // namespace

TEST(RNNSetupTest, SetUpPacksTheWeightsWhereTheMemoryPlacesThem) {
  // A float16 LSTM of hidden size 16 over 20 inputs with float constants.
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU v2");
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("X", Value::kFloat16, {3, 1, 20});
  onnc::Tensor* w = g.weight("W", Value::kFloat, {1, 64, 20});
  onnc::Tensor* r = g.weight("R", Value::kFloat, {1, 64, 16});
  onnc::Tensor* b = g.weight("B", Value::kFloat, {1, 128});
  onnc::Tensor* h0 = g.weight("h0", Value::kFloat, {1, 1, 16});
  onnc::Tensor* c0 = g.weight("c0", Value::kFloat, {1, 1, 16});
  onnc::Tensor* none = g.weight("none", Value::kFloat, {});
  onnc::Tensor* zone = g.weight("Y_compute_zone", Value::kFloat16, {1, 1, 56, 16});
  std::vector<float> wv(64 * 20), bv(128), state(16, 0.5f);
  // The weights run from 1 to 1280, so they are distinct and never zero. The checks below rely on
  // this to find a weight's place and to tell weights from padding.
  for (size_t i = 0; i < wv.size(); ++i)
    wv[i] = float(i + 1); // exact in float16
  for (int i = 0; i < 128; ++i)
    bv[i] = i < 64 ? 1.0f : 2.0f;
  setValues(*w, wv);
  setValues(*r, std::vector<float>(64 * 16, 0.25f));
  setValues(*b, bv);
  setValues(*h0, state);
  setValues(*c0, state);
  // The buffer gets 56 x 64 halves, more than the 56 x 16 of the dims, and the registered size
  // checked below, 7168 bytes, is that of the buffer.
  setValues(*zone, std::vector<uint16_t>(56 * 64, 0));
  onnc::Tensor* y = g.tensor("Y", Value::kFloat16, {3, 1, 1, 16});
  // The position of an input gives its role, so none fills the unused places 4 (sequence lengths)
  // and 7 (peepholes) to keep the states at 5 and 6 and the zone at 8.
  onnc::LSTM* lstm = g.op<onnc::LSTM>({x, w, r, b, none, h0, c0, none, zone}, {y});
  lstm->hidden_size.value() = 16;
  EXPECT_EQ(8u, computeZoneInputOf(*lstm));
  EXPECT_TRUE(RNNSetup::isOmitted(*none));
  EXPECT_FALSE(RNNSetup::isOmitted(*b));

  RNNConfig config(RNNConfig::kLstmKind, false);
  RNNSetup::initLSTM(config, *ctx, *lstm);
  EXPECT_EQ(3, config.seqLength);
  EXPECT_EQ(Value::kFloat16, w->kind());
  std::shared_ptr<QELVTensor> packed = ctx->findTensor("W");
  ASSERT_TRUE(packed);
  EXPECT_EQ(0x41, packed->layout);
  EXPECT_EQ(4, packed->category);
  EXPECT_EQ(Value::kFloat16, packed->elemType);
  EXPECT_EQ((std::vector<int32_t>{16, 20, 1, 1}), packed->preLayoutDims);
  // The packed bytes are those the memory passes give the weight.
  EXPECT_EQ(ctx->getTensorMemSize(*w).first, packed->size);
  EXPECT_EQ(2 * getZoneElementCount(packed), static_cast<int32_t>(packed->size));
  // Four gate blocks; in each, rows of 20 values at a padded line stride.
  const size_t block = packed->size / 2 / 4;
  const uint16_t* p = reinterpret_cast<const uint16_t*>(packed->bytes());
  size_t line = 0;
  // Row 1 of the first gate starts with the value 21, so the index where it turns up is the line
  // stride. The bounds checked next make sure that it was found and that a line holds a whole row.
  while (line < block && halfBitsToFloat(p[line]) != 21.0f)
    ++line;
  ASSERT_GE(line, 20u);
  ASSERT_LT(line, block);
  size_t nonZero = 0;
  for (size_t i = 0; i < 4 * block; ++i)
    nonZero += p[i] != 0;
  // Exactly 64 x 20 = 1280 nonzero values means that no weight was lost or doubled and that the
  // padding is zero.
  EXPECT_EQ(64u * 20, nonZero);
  // A gate has 16 x 20 = 320 weights, so gate 1, row 7, column 19 holds 320 + 140 + 19 + 1 = 480,
  // at p[block + 7 * line + 19].
  for (int gate = 0; gate < 4; ++gate)
    for (int row : {0, 7, 15})
      for (int col : {0, 19})
        EXPECT_EQ(float(gate * 320 + row * 20 + col + 1),
                  halfBitsToFloat(p[gate * block + row * line + col]))
            << gate << " " << row << " " << col;
  ASSERT_TRUE(ctx->findTensor("R"));
  EXPECT_EQ(ctx->getTensorMemSize(*r).first, ctx->findTensor("R")->size);

  // The bias: the recurrent half folded into the input half, a flat view.
  std::shared_ptr<QELVTensor> bias = ctx->findTensor("B");
  ASSERT_TRUE(bias);
  EXPECT_EQ((std::vector<int32_t>{128}), bias->dims);
  EXPECT_EQ(Value::kFloat, bias->elemType);
  // The input half was 1 and the recurrent half 2, so the fold gives 3; value 64 is the first of
  // the cleared half.
  EXPECT_EQ(3.0f, reinterpret_cast<const float*>(bias->bytes())[0]);
  EXPECT_EQ(0.0f, reinterpret_cast<const float*>(bias->bytes())[64]);
  // The states in float16 rows of whole atoms; the zone and the output views.
  EXPECT_EQ(Value::kFloat16, h0->kind());
  ASSERT_TRUE(ctx->findTensor("h0"));
  // Element 15 is the last of the 16 values, so the whole row was converted.
  EXPECT_EQ(0.5f, halfBitsToFloat(reinterpret_cast<const uint16_t*>(ctx->findTensor("c0")->bytes())[15]));
  ASSERT_TRUE(ctx->findTensor("Y_compute_zone"));
  EXPECT_EQ(56u * 64 * 2, ctx->findTensor("Y_compute_zone")->size);
  EXPECT_TRUE(ctx->findTensor("Y"));
  EXPECT_FALSE(ctx->findTensor("none"));
}
