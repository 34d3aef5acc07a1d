//===- BiasRecordsTest.cpp - Streamed bias records of per-channel layers -===//
#include "../ConstantQuantization.h"

#include <qelv/BackendServices.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/testing/Captured.h>
#include <qelv/testing/GraphBuilder.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace qelv;

namespace {

/// A per-channel int8 convolution of 16 kernels compiled for Lite, whose
/// tasks stream its bias with the contents and at the offsets given.
struct Layer {
  qelv::testing::Graph g;
  std::unique_ptr<QELVTargetContext> ctx;
  onnc::Conv* conv = nullptr;
  onnc::Tensor* bias = nullptr;
  // Shared with the context through recordOperator, so tasks that stream() adds after construction
  // are seen by registerBiasRecords.
  std::shared_ptr<QELVOperator> npu = std::make_shared<QELVOperator>();

  Layer() {
    backendServices().createRegisterTask = &qelv::createRegisterTask;
    ctx = qelv::testing::makeContext("CORVU Lite");
    onnc::Tensor* x = g.input("x", onnc::Value::kInt8, {1, 16, 4, 4});
    onnc::Tensor* w = g.weight("w", onnc::Value::kInt8, {16, 16, 3, 3});
    bias = g.weight("b", onnc::Value::kInt32, {16});
    onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 4, 4}); // written by the layer
    for (int c = 0; c < 16; ++c) {
      // The multipliers the tests expect are scale / 0.08 * 16384. Channels other than 5 cycle
      // through 0.01 to 0.04, so channel 3 gives 0.04 / 0.08 * 16384 = 8192.
      w->scale.push_back(c == 5 ? 0.08f : 0.01f * static_cast<float>(1 + c % 4)); // largest: channel 5
      w->zeroPoint.push_back(c % 3 - 1);
    }
    w->qmethod = "channel";
    bias->data = std::make_shared<QELVTensor>();
    bias->data->allocate(64, kCpuMemory, 0);
    for (int32_t c = 0; c < 16; ++c) {
      const int32_t v = (c - 8) * 100000;
      std::memcpy(bias->data->bytes() + 4 * c, &v, 4);
    }
    conv = g.op<onnc::Conv>({x, w, bias}, {y});
    ctx->recordOperator(conv, npu);
  }

  // Adds one task that reads pChannels channels of the bias from byte pOffset. The register takes
  // the count less one, so pChannels must be at least 1; 0 would wrap to 4294967295.
  void stream(uint32_t pContent, uint32_t pOffset, uint32_t pChannels) {
    auto t = ctx->createRegisterTask();
    t->setReg501CBits1_3(pContent);
    t->setReg5014Bits0_13(pChannels - 1);
    t->setReg5020TensorAddress("b", pOffset);
    npu->regTasks.push_back(t);
  }
};

// pByte is a byte offset, not a record index, and is not checked against the tensor's size. The
// memcpy lets T be read at any alignment.
template <typename T>
T at(const QELVTensor& pRecords, size_t pByte) {
  T v;
  std::memcpy(&v, pRecords.bytes() + pByte, sizeof(T));
  return v;
}

} // namespace

TEST(BiasRecords, EveryChannelHoldsItsBiasZeroPointTermAndMultiplier) {
  Layer l;
  l.stream(7, 0, 8);
  l.stream(7, 64, 16); // a last tile streaming past the 16 channels: zero records
  ASSERT_EQ(1, npu::registerBiasRecords(*l.ctx, *l.g.cg));
  const std::shared_ptr<QELVTensor> r = l.ctx->findTensor("b");
  ASSERT_TRUE(r);
  // The furthest read sets the size: byte 64 is record 8, and 16 channels from there end at record
  // 24, hence 24 * 8 = 192 bytes.
  EXPECT_EQ(8u * 24, r->size);
  EXPECT_EQ(onnc::Value::kInt32, r->elemType);
  for (int c = 0; c < 16; ++c) {
    // With content 7 a record is the int32 bias at byte 0, the negated zero point as int16 at byte
    // 4 and the int16 multiplier at byte 6.
    EXPECT_EQ((c - 8) * 100000, at<int32_t>(*r, 8 * c)) << c;
    EXPECT_EQ(-(c % 3 - 1), at<int16_t>(*r, 8 * c + 4)) << c;
  }
  EXPECT_EQ(16384, at<int16_t>(*r, 8 * 5 + 6));
  EXPECT_EQ(2048, at<int16_t>(*r, 8 * 0 + 6)); // 0.01 / 0.08 of 2^14
  EXPECT_EQ(8192, at<int16_t>(*r, 8 * 3 + 6));
  for (size_t i = 8 * 16; i < r->size; ++i)
    EXPECT_EQ(0, r->bytes()[i]);
  // The graph keeps the int32 values the interpreter adds.
  EXPECT_EQ(64u, l.bias->data->size);
}

TEST(BiasRecords, APlainStreamAndADepthwiseT3RecordSize) {
  Layer l;
  l.stream(1, 0, 16); // per-layer: the int32 bias as it is
  EXPECT_EQ(0, npu::registerBiasRecords(*l.ctx, *l.g.cg));
  EXPECT_FALSE(l.ctx->findTensor("b"));
  EXPECT_EQ(8, npu::biasRecordBytes(7));
  EXPECT_EQ(6, npu::biasRecordBytes(5));
  EXPECT_EQ(4, npu::biasRecordBytes(1));
}

TEST(BiasRecords, TheZeroBiasOfALayerWithoutOneTakesInt32Zeros) {
  Layer l;
  l.bias->setKind(onnc::Value::kFloat);
  // The bits are 0x80000000, which copied raw would read as -2147483648 in channel 3, where the
  // loop below expects 0.
  const float negativeZero = -0.0f; // still a zero bias; its bits are not an int32 zero
  std::memset(l.bias->data->bytes(), 0, 64);
  std::memcpy(l.bias->data->bytes() + 4 * 3, &negativeZero, 4);
  l.stream(7, 0, 16);
  ASSERT_EQ(1, npu::registerBiasRecords(*l.ctx, *l.g.cg));
  const std::shared_ptr<QELVTensor> r = l.ctx->findTensor("b");
  ASSERT_TRUE(r);
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(0, at<int32_t>(*r, 8 * c)) << c;
    EXPECT_EQ(-(c % 3 - 1), at<int16_t>(*r, 8 * c + 4)) << c;
  }
  EXPECT_EQ(16384, at<int16_t>(*r, 8 * 5 + 6));
}

// Every block makes its own Layer because stream() appends: a task from an earlier case would
// otherwise still be there and could cause the refusal instead.
TEST(BiasRecords, ReadsThatNoRecordLayoutServesAreRefused) {
  {
    Layer l;
    l.stream(6, 0, 8); // no bias in the record
    qelv::testing::expectFatal([&] { npu::registerBiasRecords(*l.ctx, *l.g.cg); },
                         "is streamed with the record content 6, which no bias record holds");
  }
  {
    Layer l;
    // Only the kind changes. The constructor's int32 bytes stay, and channel 9's 100000 has
    // nonzero bits, so this does not pass as a zero bias.
    l.bias->setKind(onnc::Value::kFloat); // float values that are not all zero
    l.stream(7, 0, 16);
    qelv::testing::expectFatal([&] { npu::registerBiasRecords(*l.ctx, *l.g.cg); },
                         "is streamed per channel, but it is not held as int32");
  }
  {
    Layer l;
    // Byte 12 lies 4 bytes into record 1, which starts at byte 8.
    l.stream(7, 12, 8);
    qelv::testing::expectFatal([&] { npu::registerBiasRecords(*l.ctx, *l.g.cg); },
                         "is read at byte 12, not a whole record of 8 bytes");
  }
  {
    Layer l;
    l.stream(7, 0, 8);
    // Offset 64 is a whole record, so the refusal comes from the content alone, which differs from
    // the first task's 7.
    l.stream(3, 64, 8);
    qelv::testing::expectFatal([&] { npu::registerBiasRecords(*l.ctx, *l.g.cg); },
                         "is streamed with the record content 3 where its records hold 7");
  }
  {
    Layer l;
    l.stream(7, 0, 16);
    onnc::Tensor* z = l.g.tensor("z", onnc::Value::kInt32, {16});
    // Unlike the convolution, this Add is not passed to recordOperator, which is what makes it a
    // CPU operator here.
    l.g.op<onnc::Add>({l.bias, l.bias}, {z}); // left to the CPU
    qelv::testing::expectFatal([&] { npu::registerBiasRecords(*l.ctx, *l.g.cg); },
                         "and read by the CPU operator");
  }
}
