//===- Nc1hwc2Pack.cpp - NCHW data into the NPU's NC1HWC2 layout ----------===//
#include <qelv/common/Nc1hwc2Pack.h>

#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qelv {

namespace {

/// The geometry of an NC1HWC2 destination.
struct Geometry {
  // The strides count pixels, not elements or bytes, and must be multiplied by c2 to index the
  // buffer. c is the logical channel count, which may be less than c1 x c2; h and w stay 1 when
  // the logical shape has no such axes.
  int64_t n = 0, c = 0, h = 1, w = 1, c1 = 0, c2 = 0, rowStride = 0, planeStride = 0;
};

// Divides instead of masking, so the alignment need not be a power of two: 10 aligned to 6 gives
// 12.
int64_t alignTo(int64_t pValue, int64_t pAlign) {
  return pAlign > 1 ? (pValue + pAlign - 1) / pAlign * pAlign : pValue;
}

// Validates the destination record and derives its strides. With H = 4, W = 5, a width alignment
// of 8 and a plane alignment of 1, rowStride is 8 and planeStride 32.
bool geometryOf(const std::shared_ptr<QELVTensor>& pDestination, Geometry& pGeometry) {
  if (!pDestination) {
    QELV_LOG_E("Meet invalid dst tensor for unpack!");
    return false;
  }
  const QELVTensor& d = *pDestination;
  if (d.layout != 0x40 || d.dims.size() != 5) {
    QELV_LOG_E("Meet invalid dst tensor layout for pack!");
    return false;
  }
  const std::vector<int32_t>& origin = d.preLayoutDims;
  if (origin.size() < 2) {
    QELV_LOG_E("Meet invalid dst tensor shape for pack!");
    return false;
  }
  Geometry& g = pGeometry;
  g.n = d.dims[0];
  g.c1 = d.dims[1];
  g.c2 = d.dims[4];
  // The dims only tell the padded count C1 x C2. For C = 20 and C2 = 16 they give 32 slots, of
  // which 12 are padding, so the true count has to come from the logical shape.
  g.c = origin.size() == 5 ? origin[2] : origin[1];
  if (origin.size() > 2) {
    g.h = d.dims[2];
    g.w = origin.size() > 3 ? d.dims[3] : 1;
  }
  g.rowStride = alignTo(g.w, d.widthAlign);
  g.planeStride = alignTo(g.h * g.rowStride, d.planeAlign);
  return true;
}

/// The common walk: zero the destination, then every source element in
/// NCHW order converted into its NC1HWC2 place.
template <typename Src, typename Dst, typename Convert>
int pack(const std::shared_ptr<QELVTensor>& pSource, const std::shared_ptr<QELVTensor>& pDestination,
         Convert pConvert) {
  Geometry g;
  if (!geometryOf(pDestination, g))
    return -1;
  QELVTensor& dst = *pDestination;
  // The walk below writes real elements only, so this is what puts zeros into the row, plane and
  // channel padding. It runs before the source is looked at.
  if (dst.bytes())
    std::memset(dst.bytes(), 0, dst.size);
  // Nothing to copy counts as success: with a missing or empty source the result is 0 and the
  // destination is all zeros.
  if (g.n <= 0 || g.c == 0 || !pSource || !pSource->bytes() || !dst.bytes())
    return 0;
  // The template arguments alone decide how the bytes are read; the tensors' elemType is not
  // consulted, so the caller must pick the kernel that matches the data.
  const Src* in = reinterpret_cast<const Src*>(pSource->bytes());
  Dst* out = reinterpret_cast<Dst*>(dst.bytes());
  for (int64_t n = 0; n < g.n; ++n) {
    Dst* batch = out + n * g.c1 * g.planeStride * g.c2;
    for (int64_t c = 0; c < g.c; ++c) {
      // With C2 = 16, planeStride = 32 and rowStride = 8, channel 17 starts at 1 x 32 x 16 + 1 =
      // 513, and its pixel h = 1, w = 2 lies (8 + 2) x 16 = 160 further on, at 673.
      Dst* channel = batch + (c / g.c2) * g.planeStride * g.c2 + c % g.c2;
      // The source pointer only steps forward, so the loop nest must stay in the order n, c, h, w
      // to match dense NCHW data.
      for (int64_t h = 0; h < g.h; ++h)
        for (int64_t w = 0; w < g.w; ++w)
          channel[(h * g.rowStride + w) * g.c2] = pConvert(*in++);
    }
  }
  return 0;
}

float firstScale(const QELVTensor& pTensor) {
  return pTensor.scales.empty() ? 1.0f : pTensor.scales[0];
}
int32_t firstZeroPoint(const QELVTensor& pTensor) {
  return pTensor.zeroPoints.empty() ? 0 : pTensor.zeroPoints[0];
}

/// Truncation toward zero into 32 bits; NaN and magnitudes of 2^31 and
/// above give -2^31.
int32_t truncate32(float pValue) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // takes this branch. Casting such values straight to an integer would be undefined behaviour.
  if (!(std::fabs(pValue) < 2147483648.0f))
    return INT32_MIN;
  return static_cast<int32_t>(pValue);
}

// Callers return this before pack() runs, so a refused call leaves the destination untouched.
int refuseQuantise() {
  QELV_LOG_E("Meet unsupported quantise flag for pack!");
  return -1;
}

} // namespace

int packFloatToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (pQuantise)
    return refuseQuantise();
  // Moving raw 32-bit words lets float32 and int32 share the kernel and keeps every bit pattern,
  // NaNs included.
  return pack<uint32_t, uint32_t>(pSource, pDestination, [](uint32_t x) { return x; });
}

int packFloatToNc1hwc2Fp16(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (pQuantise)
    return refuseQuantise();
  return pack<float, uint16_t>(pSource, pDestination, floatToHalfBits);
}

namespace {

/// x / scale + zero point of the destination, clamped to [pLow, pHigh]
/// (NaN: pHigh), truncated.
template <typename Src, typename Dst, typename Widen>
int packQuantised(const std::shared_ptr<QELVTensor>& pSource,
                  const std::shared_ptr<QELVTensor>& pDestination, float pLow, float pHigh,
                  Widen pWiden) {
  // These run before pack() rejects a null destination, hence the null tests here. The
  // multiplication by a reciprocal can differ from a division in the last bit, which the later
  // truncation may turn into a different integer.
  const float inverse = pDestination ? 1.0f / firstScale(*pDestination) : 1.0f;
  const float zero = pDestination ? static_cast<float>(firstZeroPoint(*pDestination)) : 0.0f;
  return pack<Src, Dst>(pSource, pDestination, [=](Src x) {
    // With scale 0.5 and zero point 10, 3.3 gives 16.6 and is stored as 16, while 100 gives 210
    // and is clamped to 127 for int8.
    const float q = pWiden(x) * inverse + zero;
    // Has to come before the clamp: std::max(pLow, q) would return pLow for NaN, not pHigh.
    if (std::isnan(q))
      return static_cast<Dst>(pHigh);
    return static_cast<Dst>(std::min(pHigh, std::max(pLow, q)));
  });
}

/// Float to integer without the flag: truncated into 32 bits, low bits kept.
template <typename Src, typename Dst, typename Widen>
int packTruncated(const std::shared_ptr<QELVTensor>& pSource,
                  const std::shared_ptr<QELVTensor>& pDestination, Widen pWiden) {
  // Wraps instead of saturating: 300.7 is cut to 300 and stored in an int8 as 44.
  return pack<Src, Dst>(pSource, pDestination,
                        [=](Src x) { return static_cast<Dst>(truncate32(pWiden(x))); });
}

float same(float x) { return x; }
float widenHalf(uint16_t x) { return halfBitsToFloat(x); }

} // namespace

int packFloatToNc1hwc2Int8(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (!pQuantise)
    return packTruncated<float, int8_t>(pSource, pDestination, same);
  return packQuantised<float, int8_t>(pSource, pDestination, -128.0f, 127.0f, same);
}

int packFp16ToNc1hwc2Float(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (pQuantise)
    return refuseQuantise();
  return pack<uint16_t, float>(pSource, pDestination, widenHalf);
}

int packUint8ToNc1hwc2Int8(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  // The bits are kept, so 200 is stored as -56; convertUint8ToInt8 maps it to 72 instead.
  if (!pQuantise)
    return pack<uint8_t, int8_t>(pSource, pDestination,
                                 [](uint8_t x) { return static_cast<int8_t>(x); });
  return packQuantised<uint8_t, int8_t>(pSource, pDestination, -128.0f, 127.0f,
                                        [](uint8_t x) { return static_cast<float>(x); });
}

int packInt8ToNc1hwc2Fp16(const std::shared_ptr<QELVTensor>& pSource,
                          const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  // Without the flag, scale 1 and zero point 0 make the same formula return the plain value. With
  // scale 0.25 and zero point 5, an input of -3 becomes -2.0.
  const float scale = pQuantise && pSource ? firstScale(*pSource) : 1.0f;
  const int32_t zero = pQuantise && pSource ? firstZeroPoint(*pSource) : 0;
  return pack<int8_t, uint16_t>(pSource, pDestination, [=](int8_t x) {
    return floatToHalfBits(static_cast<float>(x - zero) * scale);
  });
}

int packFp16ToNc1hwc2Int8(const std::shared_ptr<QELVTensor>& pSource,
                          const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (!pQuantise)
    return packTruncated<uint16_t, int8_t>(pSource, pDestination, widenHalf);
  return packQuantised<uint16_t, int8_t>(pSource, pDestination, -128.0f, 127.0f, widenHalf);
}

int packInt16ToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (!pQuantise)
    return pack<int16_t, int16_t>(pSource, pDestination, [](int16_t x) { return x; });
  return packQuantised<int16_t, int16_t>(pSource, pDestination, -32768.0f, 32767.0f,
                                         [](int16_t x) { return static_cast<float>(x); });
}

int packInt16ToNc1hwc2Fp16(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (pQuantise)
    return refuseQuantise();
  // A float16 has 11 significant bits, so integers beyond 2048 in magnitude may be rounded: 2049
  // becomes 2048.
  return pack<int16_t, uint16_t>(pSource, pDestination, [](int16_t x) {
    return floatToHalfBits(static_cast<float>(x));
  });
}

int packFloatToNc1hwc2Int16(const std::shared_ptr<QELVTensor>& pSource,
                            const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (!pQuantise)
    return packTruncated<float, int16_t>(pSource, pDestination, same);
  return packQuantised<float, int16_t>(pSource, pDestination, -32768.0f, 32767.0f, same);
}

int packFp16ToNc1hwc2Int16(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (!pQuantise)
    return packTruncated<uint16_t, int16_t>(pSource, pDestination, widenHalf);
  return packQuantised<uint16_t, int16_t>(pSource, pDestination, -32768.0f, 32767.0f, widenHalf);
}

int packUint16ToNc1hwc2Int16(const std::shared_ptr<QELVTensor>& pSource,
                             const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  // The bit copy turns 40000 into -25536. The quantised path widens it as unsigned, so with scale
  // 1 and zero point 0 it is clamped to 32767.
  if (!pQuantise)
    return pack<uint16_t, int16_t>(pSource, pDestination,
                                   [](uint16_t x) { return static_cast<int16_t>(x); });
  return packQuantised<uint16_t, int16_t>(pSource, pDestination, -32768.0f, 32767.0f,
                                          [](uint16_t x) { return static_cast<float>(x); });
}

int packUint32ToNc1hwc2Int32(const std::shared_ptr<QELVTensor>& pSource,
                             const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (pQuantise)
    return refuseQuantise();
  return pack<uint32_t, uint32_t>(pSource, pDestination, [](uint32_t x) { return x; });
}

void convertUint8ToInt8(const uint8_t* pSource, int8_t* pDestination, uint64_t pCount) {
  for (uint64_t i = 0; i < pCount; ++i)
    pDestination[i] = static_cast<int8_t>(pSource[i] ^ 0x80u);
}

namespace {

/// One batch of an NC1HWC2 source into a dense NCHW (pNhwc false) or NHWC
/// destination.
template <typename Src, typename Dst, typename Convert>
void unpackBatch(const Src* pSource, Dst* pDestination, int pC2, int pW, int pH, int pC,
                 int pRowStride, int pPlaneStride, bool pNhwc, Convert pConvert) {
  // Mirrors the addressing of pack() for a single batch, visiting only the pC real channels and
  // skipping padding. Pointers and sizes are not checked, and the caller passes the start of the
  // batch. Offsets are widened to 64 bits before multiplying so that large planes do not overflow
  // int.
  for (int c = 0; c < pC; ++c) {
    const Src* plane = pSource + static_cast<int64_t>(c / pC2) * pPlaneStride * pC2 + c % pC2;
    for (int h = 0; h < pH; ++h)
      for (int w = 0; w < pW; ++w) {
        // For W = 5, H = 4, C = 20, the element c = 17, h = 1, w = 2 goes to (5 + 2) x 20 + 17 =
        // 157 in NHWC and to (68 + 1) x 5 + 2 = 347 in NCHW.
        const int64_t at = pNhwc ? (static_cast<int64_t>(h) * pW + w) * pC + c
                                 : (static_cast<int64_t>(c) * pH + h) * pW + w;
        pDestination[at] = pConvert(plane[(static_cast<int64_t>(h) * pRowStride + w) * pC2]);
      }
  }
}

int8_t flipTop(uint8_t x) { return static_cast<int8_t>(x ^ 0x80u); }

} // namespace

void unpackBatchUint8ToInt8(const uint8_t* pSource, int8_t* pDestination, int pC2, int pW, int pH,
                            int pC, int pRowStride, int pPlaneStride) {
  unpackBatch(pSource, pDestination, pC2, pW, pH, pC, pRowStride, pPlaneStride, false, flipTop);
}

void unpackNhwcBatchUint8ToInt8(const uint8_t* pSource, int8_t* pDestination, int pC2, int pW,
                                int pH, int pC, int pRowStride, int pPlaneStride) {
  unpackBatch(pSource, pDestination, pC2, pW, pH, pC, pRowStride, pPlaneStride, true, flipTop);
}

void unpackNhwcBatchDequantInt8ToFp16(const int8_t* pSource, uint16_t* pDestination, int pC2,
                                      int pW, int pH, int pC, float pScale, int pZeroPoint,
                                      int pRowStride, int pPlaneStride) {
  // The zero point is subtracted as an integer, before the scaling, and only the product is
  // rounded to float16.
  unpackBatch(pSource, pDestination, pC2, pW, pH, pC, pRowStride, pPlaneStride, true,
              [=](int8_t x) { return floatToHalfBits(static_cast<float>(x - pZeroPoint) * pScale); });
}

int pack8BitToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                      const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (!pQuantise)
    return pack<int8_t, int8_t>(pSource, pDestination, [](int8_t x) { return x; });
  const float scale = pSource ? firstScale(*pSource) : 1.0f;
  const int32_t zero = pSource ? firstZeroPoint(*pSource) : 0;
  return pack<int8_t, int8_t>(pSource, pDestination, [=](int8_t x) {
    // The result is not clamped: 100 with scale 2 and zero point 0 gives 200, whose low byte reads
    // as -56.
    return static_cast<int8_t>(truncate32(static_cast<float>(x - zero) * scale) & 0xFF);
  });
}

int pack16BitToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise) {
  if (pQuantise)
    return refuseQuantise();
  // Unsigned words serve as plain 16-bit containers, so float16 and integer data pass through
  // unchanged.
  return pack<uint16_t, uint16_t>(pSource, pDestination, [](uint16_t x) { return x; });
}

} // namespace qelv
