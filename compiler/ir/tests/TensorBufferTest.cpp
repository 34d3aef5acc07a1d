// Tensors and their byte buffers.
#include <gtest/gtest.h>

#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/QELVTensor.h>
#include <qelv/testing/Captured.h>

#include <cstdint>
#include <cstring>
#include <sstream>

using namespace onnc;

namespace {

TEST(TensorBuffer, CpuBlocksAreAligned) {
  // 15, 16 and 17 lie around the alignment step, where a rounding mistake would show.
  for (uint64_t n : {1u, 15u, 16u, 17u, 1000u}) {
    qelv::QELVTensor t;
    ASSERT_EQ(t.allocate(n, qelv::kCpuMemory, 0), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 16, 0u);
    // The word just before the data holds the address of the underlying block. The gap needs 8
    // bytes for that pointer plus up to 15 for alignment, so 23 at most: a block at address 9
    // gives 9 + 8 = 17, rounded up to 32, a gap of 23.
    uintptr_t raw = reinterpret_cast<uintptr_t>(static_cast<void**>(t.data)[-1]);
    uintptr_t gap = reinterpret_cast<uintptr_t>(t.data) - raw;
    EXPECT_GE(gap, 8u);
    EXPECT_LE(gap, 23u);
    std::memset(t.data, 0xAB, n);
    EXPECT_EQ(t.size, n);
    EXPECT_EQ(t.capacity, n);
  }
}

TEST(TensorBuffer, AllocationFailuresAndSizes) {
  qelv::QELVTensor t;
  ASSERT_EQ(t.resize(64), 0);
  EXPECT_EQ(t.allocatedSize, 64u);
  ASSERT_EQ(t.resize(128), 0);
  EXPECT_EQ(t.allocatedSize, 64u);  // the first value stays
  EXPECT_EQ(t.size, 128u);
  // A failed allocation does not keep the old buffer: the 128 bytes held before are gone, with
  // null data and size 0.
  EXPECT_EQ(t.allocate(8, 1, 0), qelv::kNoMemory);  // no such memory kind
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.size, 0u);

  qelv::QELVTensor npu;
  std::string log = qelv::testing::stderrOf(
      [&] { EXPECT_EQ(npu.allocate(32, qelv::kNpuMemory, 0x3), qelv::kNoMemory); });  // no device on the host
  EXPECT_NE(log.find("failed to malloc npu memory!, size: 32, flags: 0x3"), std::string::npos);
  EXPECT_EQ(npu.allocatedSize, 0u);
  EXPECT_EQ(npu.memKind, qelv::kCpuMemory);

  char outside[8];
  qelv::QELVTensor view;
  // The offset of 2 is applied by bytes(), and the tensor does not own memory attached this way,
  // so the caller must keep it alive.
  EXPECT_EQ(view.attachBuffer(outside, 8, 2, qelv::kCpuMemory, 0), 0);
  EXPECT_EQ(view.ownsBuffer, 0);
  EXPECT_EQ(view.bytes(), reinterpret_cast<uint8_t*>(outside) + 2);
}

TEST(Tensor, CloneSharesTheBuffer) {
  Tensor* w = new Tensor("w", Value::kFloat);
  w->dims = {2, 2};
  w->scale = {0.5f};
  w->quantized = true;
  ASSERT_EQ(w->data->resize(16), 0);
  Tensor* c = w->clone();
  EXPECT_EQ(c->getName(), "w<clone>");
  EXPECT_EQ(c->kind(), Value::kFloat);
  EXPECT_EQ(c->data.get(), w->data.get());
  EXPECT_EQ(c->scale, w->scale);
  EXPECT_TRUE(c->quantized);
  // Written through the original after cloning and read through the clone after the original is
  // deleted, so the buffer is shared, not copied.
  std::memset(w->data->bytes(), 7, 16);
  delete w;
  EXPECT_EQ(c->data->bytes()[15], 7);  // still alive

  // Unlike clone(), create() gives a tensor without dimensions and with a buffer of its own. Each
  // step appends another "<clone>" to the name.
  Tensor* e = c->create();
  EXPECT_EQ(e->getName(), "w<clone><clone>");
  EXPECT_TRUE(e->dims.empty());
  EXPECT_NE(e->data.get(), c->data.get());
  delete e;
  delete c;

  FloatTensor typed("t");
  Tensor* tc = typed.clone();
  EXPECT_EQ(typeid(*tc), typeid(Tensor));  // the kind, not the class
  EXPECT_EQ(tc->kind(), Value::kFloat);
  delete tc;
}

TEST(Tensor, PrintAndSizes) {
  Float16Tensor h("h");
  h.dims = {2, 3};
  std::ostringstream os;
  h.print(os);
  EXPECT_EQ(os.str(), "%h<float16>[2, 3]");
  // A type number without a name prints as "unknown", and an empty name leaves the bare % sign.
  Tensor unnamed(Value::Type(20));
  std::ostringstream us;
  unnamed.print(us);
  EXPECT_EQ(us.str(), "%<unknown>[]");

  EXPECT_EQ(getElementSize(Value::kFloat16), 2);
  EXPECT_EQ(getElementSize(Value::kUint64), 8);
  EXPECT_EQ(getElementSize(Value::kBoolean), 1);
  // These types are refused with an exception instead of a size of 0, which a caller could
  // multiply by unnoticed.
  for (Value::Type k : {Value::kString, Value::kUndefined, Value::kComplex64, Value::kComplex128})
    EXPECT_THROW(getElementSize(k), FatalError);

  EXPECT_EQ(getElementCount(h), 6u);
  h.dims = {4, 0};
  EXPECT_EQ(getElementCount(h), 0u);
  // No dimensions count as 0 elements, not as the single element of a scalar.
  h.dims.clear();
  EXPECT_EQ(getElementCount(h), 0u);
}

} // namespace
