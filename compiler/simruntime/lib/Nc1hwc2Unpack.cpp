//===- Nc1hwc2Unpack.cpp - NC1HWC2 tensors into dense NCHW or NHWC --------===//
#include <qelv/simruntime/Nc1hwc2Unpack.h>

#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/simruntime/DtypeConvert.h>
#include <qelv/common/TensorHelpers.h>

#include <cmath>

namespace qelv {

namespace {

typedef std::shared_ptr<QELVTensor> Ptr;

/// What a member's conversion may use.
struct Params {
  float s = 1.0f;   ///< source scale
  int32_t z = 0;    ///< source zero point
  float ratio = 1;  ///< requantisation: s_in x (1 / s_out)
  int32_t zOut = 0; ///< requantisation: destination zero point
};

inline float widen(float16 pValue) { return pValue.toFloat(); }
inline int8_t low8(int32_t pValue) { return static_cast<int8_t>(pValue & 0xFF); }
inline int16_t low16(int32_t pValue) { return static_cast<int16_t>(pValue & 0xFFFF); }
template <typename Q> float minusZ(Q pQ, const Params& pP) {
  return static_cast<float>(static_cast<int32_t>(pQ) - pP.z);
}
template <typename Q> int32_t requantise(Q pQ, const Params& pP, int32_t pLow, int32_t pHigh) {
  return roundSaturate(minusZ(pQ, pP) * pP.ratio + static_cast<float>(pP.zOut), pLow, pHigh);
}

enum Order { kNchw, kNhwc };

/// The common steps of every member; pConvert(source element, params).
template <typename S, typename D, typename Convert>
int unpack(const Ptr& pSrc, Ptr& pDst, bool pApplyQuant, Order pOrder, uint8_t pType,
           bool pRequantise, Convert pConvert, const char* pRefusal = nullptr) {
  const QELVTensor& src = *pSrc;
  const bool nhwc = pOrder == kNhwc;
  if (src.layout != 64 || src.dims.size() != 5) {
    QELV_LOG_E(nhwc ? "Meet invalid src tensor layout for unpack NHWC: src tensor layout = %d, "
                      "dimension size = %d!"
                    : "Meet invalid src tensor layout for unpack: src tensor layout = %d, "
                      "dimension size = %d!",
               src.layout, static_cast<int>(src.dims.size()));
    return -1;
  }
  const std::vector<int32_t>& origin = src.preLayoutDims;
  if (origin.size() < 2) {
    QELV_LOG_E(nhwc ? "Meet invalid src tensor shape for unpack NHWC : orign dimension size = %d!"
                    : "Meet invalid src tensor shape for unpack: orign dimension size = %d!",
               static_cast<int>(origin.size()));
    return -1;
  }
  const int32_t n = src.dims[0], c1 = src.dims[1], c2 = src.dims[4];
  int32_t h = src.dims[2], w = src.dims[3];
  const int32_t c = origin.size() == 5 ? origin[2] : origin[1];
  const int32_t wd = roundUpTo(w, src.widthAlign);
  const int32_t p = roundUpTo(wd * h, src.planeAlign);

  if (!pDst)
    pDst = std::make_shared<QELVTensor>();
  QELVTensor& dst = *pDst;
  if (!dst.bytes()) {
    if (!nhwc) {
      if (origin.size() == 5) {
        h = origin[3];
        w = origin[4];
      } else if (origin.size() >= 4) {
        h = origin[2];
        w = origin[3];
      } else if (origin.size() == 3) {
        h = origin[2];
      }
    }
    const int64_t count = getShapeProduct(origin, 0, -1);
    if (dst.allocate(static_cast<uint64_t>(count > 0 ? count : 0) * sizeof(D), kCpuMemory, 0) != 0)
      return kNoMemory;
    if (pType == 0) {
      QELV_LOG_E("Meet unsupported unpack dst dtype!");
      return -1;
    }
    dst.elemType = pType;
    dst.layout = 2;
    if (!nhwc && origin.size() == 5)
      dst.dims = {n, origin[2], origin[3], origin[4]};
    else
      dst.dims = origin;
    dst.preLayoutDims = dst.dims;
  }
  if (pRefusal) {
    QELV_LOG_E("%s", pRefusal);
    return -1;
  }

  Params params;
  params.s = firstScaleOf(src);
  params.z = firstZeroPointOf(src);
  if (pRequantise && pApplyQuant) {
    params.ratio = params.s * (1.0f / firstScaleOf(dst));
    params.zOut = firstZeroPointOf(dst);
  }
  const S* in = reinterpret_cast<const S*>(src.bytes());
  D* out = reinterpret_cast<D*>(dst.bytes());
  const int64_t srcBatch = static_cast<int64_t>(c1) * p * c2;
  const int64_t dstBatch = static_cast<int64_t>(c) * h * w;
  for (int64_t b = 0; b < n; ++b) {
    const S* sb = in + b * srcBatch;
    D* db = out + b * dstBatch;
    for (int64_t k = 0; k < c; ++k) {
      const S* plane = sb + (k / c2) * p * c2 + k % c2;
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
          const int64_t at = nhwc ? (y * w + x) * c + k : (k * h + y) * w + x;
          db[at] = pConvert(plane[(y * wd + x) * c2], params);
        }
    }
  }
  return 0;
}

// The conversions shared by several members.
const auto kCopy = [](auto pX, const Params&) { return pX; };

} // namespace

#define QELV_UNPACK(NAME, S, D, ORDER, TYPE, REQUANT, PLAIN, QUANT)                                \
  int NAME(const Ptr& pSrc, Ptr& pDst, bool pApplyQuant) {                                        \
    if (pApplyQuant)                                                                               \
      return unpack<S, D>(pSrc, pDst, true, ORDER, TYPE, REQUANT, QUANT);                          \
    return unpack<S, D>(pSrc, pDst, false, ORDER, TYPE, REQUANT, PLAIN);                           \
  }

#define Q [](auto q, const Params& pP)

QELV_UNPACK(unpackNc1hwc2FloatToNchwFloat, float, float, kNchw, 1, false, kCopy,
            Q { return (q - static_cast<float>(pP.z)) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Fp16ToNchwFloat, float16, float, kNchw, 1, false,
            Q { return widen(q); }, Q { return (widen(q) - static_cast<float>(pP.z)) * pP.s; })
QELV_UNPACK(unpackNc1hwc2FloatToNchwFp16, float, float16, kNchw, 10, false,
            Q { return float16(q); },
            Q { return float16((q - static_cast<float>(pP.z)) * pP.s); })
QELV_UNPACK(unpackNc1hwc2Fp16ToNchwFp16, float16, float16, kNchw, 10, false, kCopy,
            Q { return float16((widen(q) - static_cast<float>(pP.z)) * pP.s); })
QELV_UNPACK(unpackNc1hwc2Fp16ToNchwInt8, float16, int8_t, kNchw, 3, false,
            Q { return low8(truncateToInt32(widen(q))); },
            Q { return low8(truncateToInt32((widen(q) - static_cast<float>(pP.z)) * pP.s)); })
QELV_UNPACK(unpackNc1hwc2Fp16ToNchwInt16, float16, int16_t, kNchw, 5, false,
            Q { return low16(truncateToInt32(widen(q))); },
            Q { return low16(truncateToInt32((widen(q) - static_cast<float>(pP.z)) * pP.s)); })
QELV_UNPACK(unpackNc1hwc2Int8ToNchwInt8, int8_t, int8_t, kNchw, 3, true, kCopy,
            Q { return static_cast<int8_t>(requantise(q, pP, -128, 127)); })
QELV_UNPACK(unpackNc1hwc2Int16ToNchwInt8, int16_t, int8_t, kNchw, 3, true,
            Q { return low8(q); },
            Q { return static_cast<int8_t>(requantise(q, pP, -128, 127)); })
QELV_UNPACK(unpackNc1hwc2Int8ToNchwInt16, int8_t, int16_t, kNchw, 5, true,
            Q { return static_cast<int16_t>(q); },
            Q { return static_cast<int16_t>(requantise(q, pP, -32768, 32767)); })
QELV_UNPACK(unpackNc1hwc2Int16ToNchwInt16, int16_t, int16_t, kNchw, 5, true, kCopy,
            Q { return static_cast<int16_t>(requantise(q, pP, -32768, 32767)); })
QELV_UNPACK(unpackNc1hwc2Int8ToNchwFloat, int8_t, float, kNchw, 1, false,
            Q { return static_cast<float>(q); }, Q { return minusZ(q, pP) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Int16ToNchwFloat, int16_t, float, kNchw, 1, false,
            Q { return static_cast<float>(q); }, Q { return minusZ(q, pP) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Uint8ToNchwUint8, uint8_t, uint8_t, kNchw, 2, false, kCopy,
            Q { return static_cast<uint8_t>(truncateToInt32(minusZ(q, pP) * pP.s) & 0xFF); })
QELV_UNPACK(unpackNc1hwc2Uint8ToNchwFloat, uint8_t, float, kNchw, 1, false,
            Q { return static_cast<float>(q); }, Q { return minusZ(q, pP) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Int8ToNchwFp16, int8_t, float16, kNchw, 10, false,
            Q { return float16(static_cast<float>(q)); },
            Q { return float16(minusZ(q, pP) * pP.s); })
QELV_UNPACK(unpackNc1hwc2Int16ToNchwFp16, int16_t, float16, kNchw, 10, false,
            Q { return float16(static_cast<float>(q)); },
            Q { return float16(minusZ(q, pP) * pP.s); })
QELV_UNPACK(unpackNc1hwc2Int32ToNchwFloat, int32_t, float, kNchw, 1, false,
            Q { return static_cast<float>(q); }, Q { return minusZ(q, pP) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Int32ToNchwInt32, int32_t, int32_t, kNchw, 6, false, kCopy,
            Q { return truncateToInt32(minusZ(q, pP) * pP.s); })
QELV_UNPACK(unpackNc1hwc2Int8ToNchwUint8, int8_t, uint8_t, kNchw, 2, false,
            Q { return static_cast<uint8_t>(static_cast<uint8_t>(q) ^ 0x80u); },
            Q { return static_cast<uint8_t>(truncateToInt32(minusZ(q, pP) * pP.s) & 0xFF); })
QELV_UNPACK(unpackNc1hwc2Bf16ToNchwBf16, uint16_t, uint16_t, kNchw, 0, false, kCopy,
            Q { return static_cast<uint16_t>(truncateToInt32(minusZ(q, pP) * pP.s) & 0xFFFF); })

QELV_UNPACK(unpackNc1hwc2FloatToNhwcFloat, float, float, kNhwc, 1, false, kCopy,
            Q { return (q - static_cast<float>(pP.z)) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Fp16ToNhwcFloat, float16, float, kNhwc, 1, false,
            Q { return widen(q); }, Q { return (widen(q) - static_cast<float>(pP.z)) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Fp16ToNhwcFp16, float16, float16, kNhwc, 10, false, kCopy,
            Q { return float16((widen(q) - static_cast<float>(pP.z)) * pP.s); })
QELV_UNPACK(unpackNc1hwc2Int8ToNhwcFloat, int8_t, float, kNhwc, 1, false,
            Q { return static_cast<float>(q); }, Q { return minusZ(q, pP) * pP.s; })
QELV_UNPACK(unpackNc1hwc2Int8ToNhwcUint8, int8_t, uint8_t, kNhwc, 2, false,
            Q { return static_cast<uint8_t>(static_cast<uint8_t>(q) ^ 0x80u); },
            Q { return static_cast<uint8_t>(truncateToInt32(minusZ(q, pP) * pP.s) & 0xFF); })

int unpackNc1hwc2Int8ToNhwcInt8(const Ptr& pSrc, Ptr& pDst, bool pApplyQuant) {
  return unpack<int8_t, int8_t>(pSrc, pDst, pApplyQuant, kNhwc, 3, false, kCopy,
                                pApplyQuant ? "Unsupported unpack nhwc quant!" : nullptr);
}

#undef Q
#undef QELV_UNPACK

} // namespace qelv
