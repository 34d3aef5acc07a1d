//===- Nc1hwc2PackTest.cpp - The NC1HWC2 pack kernels ---------------------===//
#include <qelv/common/Nc1hwc2Pack.h>

#include <qelv/QELVTensor.h>
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace qelv;

namespace {

// Checks the pack kernels that move plain channel-first values into NC1HWC2 blocks, with or
// without a type conversion. Each test builds an input with source, an output with destination,
// runs one kernel and reads the raw result through contents. Since destination fills its buffer
// with a non-zero pattern first, padding that a kernel leaves unwritten shows up.
template <typename T>
std::shared_ptr<QELVTensor> source(const std::vector<T>& pValues) {
  auto t = std::make_shared<QELVTensor>();
  t->resize(pValues.size() * sizeof(T));
  std::memcpy(t->bytes(), pValues.data(), pValues.size() * sizeof(T));
  return t;
}

/// An NC1HWC2 destination of the logical shape pOrigin with C2 per block.
std::shared_ptr<QELVTensor> destination(const std::vector<int32_t>& pOrigin, int32_t pC2,
                                        int32_t pBytes, int32_t pWidthAlign = 1,
                                        int32_t pPlaneAlign = 1) {
  auto t = std::make_shared<QELVTensor>();
  const int32_t c = pOrigin.size() == 5 ? pOrigin[2] : pOrigin[1];
  const int32_t h = pOrigin.size() > 2 ? pOrigin[2] : 1, w = pOrigin.size() > 3 ? pOrigin[3] : 1;
  // Channels round up to whole blocks: 20 channels with 16 per block need 2.
  const int32_t c1 = (c + pC2 - 1) / pC2;
  t->dims = {pOrigin[0], c1, h, w, pC2};
  t->preLayoutDims = pOrigin;
  t->layout = 0x40;
  t->widthAlign = pWidthAlign;
  t->planeAlign = pPlaneAlign;
  // Rows are padded before planes. W = 5 aligned to 8 gives 8, three rows give 24 pixels, and a
  // plane alignment of 16 makes that 32. The dims keep the unpadded h and w; only the buffer size
  // includes the padding.
  const int32_t wd = (w + pWidthAlign - 1) / pWidthAlign * pWidthAlign;
  const int32_t p = (h * wd + pPlaneAlign - 1) / pPlaneAlign * pPlaneAlign;
  t->resize(static_cast<uint64_t>(pOrigin[0]) * c1 * p * pC2 * pBytes);
  std::memset(t->bytes(), 0x5A, t->size); // anything the pack must overwrite
  return t;
}

template <typename T>
std::vector<T> contents(const QELVTensor& pTensor) {
  // The vector covers the whole buffer, padding included, so tests can check both.
  std::vector<T> v(pTensor.size / sizeof(T));
  std::memcpy(v.data(), pTensor.bytes(), pTensor.size);
  return v;
}

/// Reference placement: NCHW index of element (n, c, h, w) -> NC1HWC2 index.
int64_t place(int64_t n, int64_t c, int64_t h, int64_t w, int64_t c1, int64_t c2, int64_t wd,
              int64_t p) {
  // For n = 1, c = 17, h = 2, w = 4 with c1 = 2, c2 = 16, wd = 8 and p = 32 the terms are 1024 +
  // 512 + 256 + 64 + 1 = 1857.
  return n * (c1 * p * c2) + (c / c2) * (p * c2) + h * (wd * c2) + w * c2 + c % c2;
}

TEST(Nc1hwc2Pack, ElementsLandInTheirBlocksAndPaddingIsZero) {
  std::vector<uint16_t> values;
  for (int i = 0; i < 12; ++i)
    values.push_back(static_cast<uint16_t>(100 + i));
  auto dst = destination({1, 3, 2, 2}, 8, 2);
  ASSERT_EQ(0, pack16BitToNc1hwc2(source(values), dst, false));
  const std::vector<uint16_t> out = contents<uint16_t>(*dst);
  ASSERT_EQ(32u, out.size());
  EXPECT_EQ(111, out[26]); // channel 2 of pixel (1, 1): (1 x 2 + 1) x 8 + 2
  for (int i = 0; i < 32; ++i) {
    // Three channels fill lanes 0 to 2 of each block of 8; lanes 3 to 7 are padding.
    if (i % 8 >= 3) {
      EXPECT_EQ(0, out[i]) << i;
    }
  }
}

TEST(Nc1hwc2Pack, AlignedRowsAndPlanesAgainstTheReferenceIndex) {
  // Two batches, 20 channels in blocks of 16, W = 5 aligned to 8, H = 3
  // and planes aligned to 32 pixels.
  const int n = 2, c = 20, h = 3, w = 5;
  std::vector<int8_t> values;
  for (int i = 0; i < n * c * h * w; ++i)
    values.push_back(static_cast<int8_t>(i * 7 + 1));
  auto dst = destination({n, c, h, w}, 16, 1, 8, 16);
  ASSERT_EQ(0, pack8BitToNc1hwc2(source(values), dst, false));
  const std::vector<int8_t> out = contents<int8_t>(*dst);
  ASSERT_EQ(static_cast<size_t>(n * 2 * 32 * 16), out.size());
  // Starting from zeros makes the final comparison cover channel, row and plane padding as well as
  // the elements.
  std::vector<int8_t> expected(out.size(), 0);
  int i = 0;
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < c; ++ch)
      for (int r = 0; r < h; ++r)
        for (int col = 0; col < w; ++col)
          expected[place(b, ch, r, col, 2, 16, 8, 32)] = values[i++];
  EXPECT_EQ(expected, out);
}

TEST(Nc1hwc2Pack, TwoEntryShapeIsOnePixel) {
  std::vector<float> values(20);
  for (int i = 0; i < 20; ++i)
    values[i] = static_cast<float>(i);
  auto dst = destination({1, 20}, 8, 2);
  ASSERT_EQ(3, dst->dims[1]);
  ASSERT_EQ(0, packFloatToNc1hwc2Fp16(source(values), dst, false));
  const std::vector<uint16_t> out = contents<uint16_t>(*dst);
  ASSERT_EQ(24u, out.size());
  // Channel 19 sits in block 2, lane 3, and 2 x 8 + 3 = 19, because a single pixel keeps the
  // channels in sequence.
  EXPECT_EQ(0x4CC0, out[19]); // 19.0
  EXPECT_EQ(0, out[20]);
}

TEST(Nc1hwc2Pack, Float16Rounding) {
  auto dst = destination({1, 5}, 8, 2);
  // 65504 is the largest finite half float, and 65520 lies halfway to the next step and rounds to
  // infinity. The smallest subnormal is about 5.96e-8, so 1e-8 rounds to zero and 6.0e-8 to one
  // unit. Negative zero keeps its sign bit.
  ASSERT_EQ(0, packFloatToNc1hwc2Fp16(source<float>({65504.0f, 65520.0f, 1e-8f, 6.0e-8f, -0.0f}),
                                      dst, false));
  const std::vector<uint16_t> out = contents<uint16_t>(*dst);
  EXPECT_EQ(0x7BFF, out[0]);
  EXPECT_EQ(0x7C00, out[1]);
  EXPECT_EQ(0x0000, out[2]);
  EXPECT_EQ(0x0001, out[3]);
  EXPECT_EQ(0x8000, out[4]);
}

TEST(Nc1hwc2Pack, Int8ConversionsTruncate) {
  auto quantised = destination({1, 5}, 16, 1);
  quantised->scales = {0.5f};
  quantised->zeroPoints = {0};
  // Quantising uses the destination's scale: 1.9 / 0.5 = 3.8 is cut to 3, and 100 / 0.5 = 200 is
  // clamped to 127. NaN is expected as 127 too.
  ASSERT_EQ(0, packFloatToNc1hwc2Int8(source<float>({1.9f, -1.9f, 100.0f, -100.0f, NAN}),
                                      quantised, true));
  std::vector<int8_t> out = contents<int8_t>(*quantised);
  EXPECT_EQ((std::vector<int8_t>{3, -3, 127, -128, 127}), std::vector<int8_t>(out.begin(), out.begin() + 5));
  EXPECT_EQ(0, out[5]); // padding is 0, not the zero point

  auto plain = destination({1, 2}, 16, 1);
  ASSERT_EQ(0, packFloatToNc1hwc2Int8(source<float>({200.7f, 3e9f}), plain, false));
  out = contents<int8_t>(*plain);
  // Without quantisation the value wraps instead of clamping: 200.7 is cut to 200, and 200 - 256 =
  // -56.
  EXPECT_EQ(-56, out[0]);
  EXPECT_EQ(0, out[1]);

  auto dequantised = destination({1, 2}, 16, 1);
  auto in = source<int8_t>({10, -7});
  // Dequantising takes scale and zero point from the source tensor, not from the destination as
  // above.
  in->scales = {2.5f};
  in->zeroPoints = {2};
  ASSERT_EQ(0, pack8BitToNc1hwc2(in, dequantised, true));
  out = contents<int8_t>(*dequantised);
  EXPECT_EQ(20, out[0]);  // (10 - 2) x 2.5
  EXPECT_EQ(-22, out[1]); // (-7 - 2) x 2.5 = -22.5 toward zero
}

TEST(Nc1hwc2Pack, InvalidDestinationsAreRefused) {
  auto src = source<float>({1.0f});
  // Each destination is valid except for one change, so each refusal has a single cause: the
  // layout, the number of dims, or a one-entry original shape.
  auto plain = destination({1, 1, 1, 1}, 8, 2);
  plain->layout = 2;
  auto fourDims = destination({1, 1, 1, 1}, 8, 2);
  fourDims->dims.pop_back();
  auto noShape = destination({1, 1}, 8, 2);
  noShape->preLayoutDims = {1};
  const std::string err = qelv::testing::stderrOf([&] {
    EXPECT_EQ(-1, packFloatToNc1hwc2Fp16(src, plain, false));
    EXPECT_EQ(-1, packFloatToNc1hwc2Fp16(src, fourDims, false));
    EXPECT_EQ(-1, packFloatToNc1hwc2Fp16(src, noShape, false));
    EXPECT_EQ(-1, packFloatToNc1hwc2Fp16(src, nullptr, false));
    // This destination is well formed; the kernel refuses because the last argument is true for
    // 16-bit input.
    EXPECT_EQ(-1, pack16BitToNc1hwc2(source<uint16_t>({1}), destination({1, 1}, 8, 2), true));
  });
  EXPECT_NE(std::string::npos, err.find("Meet invalid dst tensor layout for pack!")) << err;
  EXPECT_NE(std::string::npos, err.find("Meet invalid dst tensor shape for pack!")) << err;
  EXPECT_NE(std::string::npos, err.find("Meet invalid dst tensor for unpack!")) << err;
}

} // namespace
