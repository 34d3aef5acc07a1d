//===- T3ConstantOperandTest.cpp - Constant Concat inputs and PRelu slopes -===//
#include "../../tests/EmitTesting.h"

#include <qelv/Float16.h>
#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <cmath>

using namespace qelv;
using namespace qelv::testing;

namespace {

// Values repeat every 23 elements, from -11 to 11 times pStep. 23 shares no factor with the
// channel groups of 8 and 16, so neighbouring groups hold different values and a misplaced element
// shows up.
std::vector<float> ramp(size_t pCount, float pStep) {
  std::vector<float> v(pCount);
  for (size_t i = 0; i < pCount; ++i)
    v[i] = static_cast<float>(static_cast<int>(i % 23) - 11) * pStep;
  return v;
}

} // namespace

TEST(T3ConstantOperands, ConcatInputsGetTheLayoutTheCopiesRead) {
  // The surface of H x W pixels is laid out as the copies read it: rounded
  // up to 4 pixels, unless it is a single pixel.
  struct Case {
    std::vector<int64_t> dims;
    const char* dtype;
    // Dimensions after packing, in the order N, C1, H, W, C2: 20 channels make 2 groups of 16 for
    // int8, but 3 groups of 8 for float16.
    std::vector<int32_t> packed;
    // N x C1 x padded surface x C2 x element size. A 7 x 7 plane counts as 52 pixels and a 2 x 3
    // plane as 8, while the packed dimensions keep the unpadded height and width.
    uint64_t bytes;
    onnc::Value::Type kind;
  } cases[] = {
      {{1, 20, 7, 7}, "int8", {1, 2, 7, 7, 16}, 2 * 52 * 16, onnc::Value::kInt8},
      {{1, 20, 7, 7}, "float16", {1, 3, 7, 7, 8}, 3 * 52 * 8 * 2, onnc::Value::kFloat16},
      {{1, 3, 1, 1}, "int8", {1, 1, 1, 1, 16}, 16, onnc::Value::kInt8},
      {{2, 16, 2, 3}, "int8", {2, 1, 2, 3, 16}, 2 * 8 * 16, onnc::Value::kInt8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype + std::to_string(c.dims[1]));
    // Tensors are looked up by name and each case calls its tensor "c", so each case needs a
    // context of its own.
    std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
    Graph g;
    onnc::Tensor* t = g.weight("c", onnc::Value::kFloat, c.dims);
    const size_t n = static_cast<size_t>(c.dims[0] * c.dims[1] * c.dims[2] * c.dims[3]);
    const std::vector<float> values = ramp(n, 0.25f);
    setTensorData(t, values);
    // The scale equals the ramp's step, so the int8 values are the whole numbers -11 to 11 and
    // neither rounding nor clipping can blur the comparison.
    t->scale = {0.25f};
    t->zeroPoint = {0};
    ASSERT_TRUE(t3::prepareConcatConstInput(*ctx, *t, c.dtype));
    EXPECT_EQ(c.kind, t->kind());
    const std::shared_ptr<QELVTensor> q = ctx->findTensor("c");
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(c.packed, std::vector<int32_t>(q->dims.begin(), q->dims.end()));
    EXPECT_EQ(c.bytes, q->size);
    EXPECT_EQ(0x40, q->layout);
    EXPECT_EQ(5, q->category);
    // Element (n, ch, h, w) at its NC1HWC2 place: the last of the tensor.
    const int64_t N = c.dims[0] - 1, ch = c.dims[1] - 1, h = c.dims[2] - 1, w = c.dims[3] - 1;
    const int64_t C2 = c.packed[4], C1 = c.packed[1];
    const int64_t plane = c.dims[2] * c.dims[3];
    const int64_t surface = plane < 2 ? plane : (plane + 3) / 4 * 4;
    // An index in elements, not bytes. For int8 [1, 20, 7, 7] the last channel, 19, is slot 3 of
    // group 1: ((0 x 2 + 1) x 52 + 6 x 7 + 6) x 16 + 3 = 1603. Rows follow each other at the plain
    // width, as the padding comes only at the end of a surface.
    const int64_t at = ((N * C1 + ch / C2) * surface + h * c.dims[3] + w) * C2 + ch % C2;
    const float want = values.back();
    if (c.kind == onnc::Value::kInt8) {
      EXPECT_EQ(static_cast<int8_t>(std::nearbyint(want / 0.25f)), reinterpret_cast<const int8_t*>(q->bytes())[at]);
      EXPECT_TRUE(t->quantized);
    } else {
      EXPECT_EQ(floatToHalfBits(want), reinterpret_cast<const uint16_t*>(q->bytes())[at]);
    }
    // Channels past the tensor's are zero.
    if (c.dims[1] % C2 != 0) {
      EXPECT_EQ(0, q->bytes()[(c.kind == onnc::Value::kInt8 ? 1 : 2) * (at + 1)]);
    }
    // A second call (the emit pass after the query pass) finds nothing to do.
    EXPECT_FALSE(t3::prepareConcatConstInput(*ctx, *t, c.dtype));
  }
}

TEST(T3ConstantOperands, ConcatInputsThatAreNotFloatConstantsAreLeftAlone) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  onnc::Tensor* feature = g.tensor("f", onnc::Value::kFloat, {1, 16, 2, 2});
  setTensorData(feature, ramp(64, 0.5f));
  // The tensor is float and holds data just as a weight does; what sets it apart is its category
  // and the Relu that produces it.
  feature->data->category = 3;
  g.op<onnc::Relu>({g.input("x", onnc::Value::kFloat, {1, 16, 2, 2})}, {feature});
  onnc::Tensor* int8 = g.weight("k", onnc::Value::kInt8, {1, 16, 2, 2});
  setTensorData(int8, std::vector<int8_t>(64, 3));
  EXPECT_FALSE(t3::prepareConcatConstInput(*ctx, *feature, "int8"));
  EXPECT_FALSE(t3::prepareConcatConstInput(*ctx, *int8, "int8"));
  EXPECT_EQ(nullptr, ctx->findTensor("f"));
  EXPECT_EQ(nullptr, ctx->findTensor("k"));

  // A float constant like those converted above, so the dtype asked for is the only reason left to
  // decline. The call must then report it and leave the kind unchanged, with nothing registered in
  // the context.
  onnc::Tensor* other = g.weight("c", onnc::Value::kFloat, {1, 16, 2, 2});
  setTensorData(other, ramp(64, 0.5f));
  const std::string log = stderrOf([&] { EXPECT_FALSE(t3::prepareConcatConstInput(*ctx, *other, "int16")); });
  EXPECT_NE(std::string::npos, log.find("Meet unsupported tensor dtype in concat"));
  EXPECT_EQ(onnc::Value::kFloat, other->kind());
  EXPECT_EQ(nullptr, ctx->findTensor("c"));
}

TEST(T3ConstantOperands, PReluSlopesForInt8DataTakeOnePowerOfTwoScale) {
  struct Case {
    float largest;
    // The scale is a power of two that keeps the largest magnitude within 32767: 3.9 x 2^13 is
    // about 31949, where 2^14 would give 63898. It goes no finer than 2^-14 here, even for 0.3,
    // which gives only 4915, and all-zero slopes still get a scale that can be divided by.
    float scale;
  } cases[] = {
      {0.9f, 0x1p-14f}, {3.9f, 0x1p-13f}, {0.3f, 0x1p-14f}, {0.0f, 0x1p-14f}, {40000.0f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.largest);
    std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
    Graph g;
    onnc::Tensor* slope = g.weight("s", onnc::Value::kFloat, {3, 1, 1});
    // The largest magnitude is negative and sits in the middle, so a scale taken from the signed
    // maximum or from the first slope would come out too small for the larger cases.
    setTensorData(slope, std::vector<float>{c.largest / 4, -c.largest, c.largest / 2});
    ASSERT_TRUE(preparePReluSlope(*ctx, *slope, onnc::Value::kInt8));
    EXPECT_EQ(onnc::Value::kInt16, slope->kind());
    // Three slopes share one scale, which matches the "layer" method checked below.
    ASSERT_EQ(1u, slope->scale.size());
    EXPECT_EQ(c.scale, slope->scale[0]);
    EXPECT_EQ("int16", slope->dtype);
    EXPECT_EQ("layer", slope->qmethod);
    const std::shared_ptr<QELVTensor> q = ctx->findTensor("s");
    ASSERT_NE(nullptr, q);
    // The largest magnitude stays within int16.
    EXPECT_EQ(static_cast<int16_t>(std::nearbyint(-c.largest / c.scale)),
              reinterpret_cast<const int16_t*>(q->bytes())[1]);
  }
  // A single slope value and float16 data: one stays as it is, the other
  // is converted without quantisation.
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  onnc::Tensor* single = g.weight("one", onnc::Value::kFloat, {1, 1, 1, 1});
  setTensorData(single, std::vector<float>{0.5f});
  EXPECT_FALSE(preparePReluSlope(*ctx, *single, onnc::Value::kInt8));
  EXPECT_EQ(onnc::Value::kFloat, single->kind());
  onnc::Tensor* half = g.weight("h", onnc::Value::kFloat, {2, 1, 1});
  // Both values are exact in half precision, so the bits can be compared without a tolerance.
  setTensorData(half, std::vector<float>{0.5f, -0.25f});
  ASSERT_TRUE(preparePReluSlope(*ctx, *half, onnc::Value::kFloat16));
  EXPECT_EQ(onnc::Value::kFloat16, half->kind());
  EXPECT_FALSE(half->quantized);
  EXPECT_EQ(floatToHalfBits(-0.25f), reinterpret_cast<const uint16_t*>(ctx->findTensor("h")->bytes())[1]);
}
