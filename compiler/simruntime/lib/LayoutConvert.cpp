//===- LayoutConvert.cpp - Moving tensors between NC1HWC2, NCHW and NHWC --===//
#include <qelv/simruntime/LayoutConvert.h>

#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/simruntime/DtypeConvert.h>
#include <qelv/common/TensorHelpers.h>

namespace qelv {

namespace {

typedef std::shared_ptr<QELVTensor> Ptr;

inline float toFloat(float pValue) { return pValue; }
inline float toFloat(float16 pValue) { return pValue.toFloat(); }

/// (x - z) x s of one element, in the arithmetic of its type.
template <typename S, typename D> struct Dequantise {
  float s;
  int32_t z;
  D operator()(S pValue) const {
    return D(static_cast<float>(static_cast<int32_t>(pValue) - z) * s);
  }
};
template <typename D> struct Dequantise<float16, D> {
  float s;
  int32_t z;
  D operator()(float16 pValue) const { return D((pValue.toFloat() - static_cast<float>(z)) * s); }
};
template <typename D> struct Dequantise<float, D> {
  float s;
  int32_t z;
  D operator()(float pValue) const { return D((pValue - static_cast<float>(z)) * s); }
};
template <> struct Dequantise<int64_t, float> {
  float s;
  int32_t z;
  float operator()(int64_t pValue) const { return static_cast<float>(pValue - z) * s; }
};
template <> struct Dequantise<int8_t, int8_t> {
  float s;
  int32_t z;
  int8_t operator()(int8_t pValue) const {
    return static_cast<int8_t>(truncateToInt32(static_cast<float>(pValue - z) * s) & 0xFF);
  }
};

template <typename S, typename D> Dequantise<S, D> dequantiseOf(const QELVTensor& pSrc, bool pFlag) {
  return Dequantise<S, D>{pFlag ? firstScaleOf(pSrc) : 1.0f, pFlag ? firstZeroPointOf(pSrc) : 0};
}

template <typename S, typename D, typename Convert>
int nchwToNhwc(const Ptr& pSrc, Ptr& pDst, Convert pConvert) {
  const std::vector<int32_t>& d = pSrc->dims;
  if (d.size() != 4) {
    QELV_LOG_E("Meet invalid src tensor shape size for nchw to nhwc, src shape size = %d\n",
               static_cast<int>(d.size()));
    return -1;
  }
  if (!pDst || pDst->dims.size() < 4 || !pDst->bytes())
    return 0;
  const int64_t c = d[1], h = d[2], w = d[3];
  const std::vector<int32_t>& o = pDst->dims;
  const S* in = reinterpret_cast<const S*>(pSrc->bytes());
  D* out = reinterpret_cast<D*>(pDst->bytes());
  for (int64_t n = 0; n < o[0]; ++n)
    for (int64_t y = 0; y < o[1]; ++y)
      for (int64_t x = 0; x < o[2]; ++x)
        for (int64_t k = 0; k < o[3]; ++k)
          out[((n * o[1] + y) * o[2] + x) * o[3] + k] =
              pConvert(in[n * c * h * w + k * h * w + y * w + x]);
  return 0;
}

} // namespace

template <typename S, typename D>
int ConvertNC1HWC2(const Ptr& pSrc, Ptr& pDst, bool pFlag) {
  const QELVTensor& src = *pSrc;
  if (src.layout != 64 || src.dims.size() != 5) {
    QELV_LOG_E("Meet invalid src tensor layout for ConvertNC1HWC2!");
    return -1;
  }
  if (!pDst || pDst->layout != 64 || pDst->dims.size() != 5) {
    QELV_LOG_E("Meet invalid dst tensor layout for ConvertNC1HWC2!");
    return -1;
  }
  if (src.preLayoutDims.size() < 2) {
    QELV_LOG_E("Meet invalid src tensor shape for ConvertNC1HWC2: orign dimension size = %d!",
               static_cast<int>(src.preLayoutDims.size()));
    return -1;
  }
  if (!pFlag) {
    QELV_LOG_E("type is unsuport!");
    return -1;
  }
  QELVTensor& dst = *pDst;
  const int64_t n = src.dims[0], c1 = src.dims[1], h = src.dims[2], w = src.dims[3];
  const int64_t cs = src.dims[4], cd = dst.dims[4];
  const int64_t wa = roundUpTo(static_cast<int32_t>(w), src.widthAlign);
  const int64_t p = roundUpTo(static_cast<int32_t>(h * wa), src.planeAlign);
  const int64_t pd = roundUpTo(static_cast<int32_t>(h * roundUpTo(static_cast<int32_t>(w), dst.widthAlign)),
                               dst.planeAlign);
  constexpr bool narrowSource = sizeof(S) == 1;
  const float s = narrowSource ? firstScaleOf(src) : 1.0f / firstScaleOf(dst);
  const int32_t z = narrowSource ? firstZeroPointOf(src) : firstZeroPointOf(dst);
  const S* in = reinterpret_cast<const S*>(src.bytes());
  D* out = reinterpret_cast<D*>(dst.bytes());
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k1 = 0; k1 < c1; ++k1)
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int64_t k = 0; k < cs; ++k) {
            const S v = in[((b * c1 + k1) * p + y * wa + x) * cs + k];
            if constexpr (sizeof(S) == 1)
              out[b * c1 * pd * cs + ((2 * k1 + k / cd) * pd + y * wa + x) * cd + k % cd] =
                  D(static_cast<float>(static_cast<int32_t>(v) - z) * s);
            else
              out[b * c1 * pd * cs + ((k1 / 2) * pd + y * wa + x) * cd + (k1 % 2) * cs + k] =
                  static_cast<D>(roundSaturate(toFloat(v) * s + static_cast<float>(z), -128, 127));
          }
  return 0;
}

template int ConvertNC1HWC2<int8_t, float16>(const Ptr&, Ptr&, bool);
template int ConvertNC1HWC2<float16, int8_t>(const Ptr&, Ptr&, bool);
template int ConvertNC1HWC2<int8_t, float>(const Ptr&, Ptr&, bool);

template <typename S, typename D> int convertNchwToNhwc(const Ptr& pSrc, Ptr& pDst, bool pFlag) {
  return nchwToNhwc<S, D>(pSrc, pDst, dequantiseOf<S, D>(*pSrc, pFlag));
}
template <> int convertNchwToNhwc<int8_t, uint8_t>(const Ptr& pSrc, Ptr& pDst, bool) {
  return nchwToNhwc<int8_t, uint8_t>(
      pSrc, pDst, [](int8_t x) { return static_cast<uint8_t>(static_cast<uint8_t>(x) ^ 0x80u); });
}

template int convertNchwToNhwc<int8_t, int8_t>(const Ptr&, Ptr&, bool);
template int convertNchwToNhwc<int8_t, float>(const Ptr&, Ptr&, bool);
template int convertNchwToNhwc<float16, float16>(const Ptr&, Ptr&, bool);
template int convertNchwToNhwc<float16, float>(const Ptr&, Ptr&, bool);
template int convertNchwToNhwc<float, float>(const Ptr&, Ptr&, bool);
template int convertNchwToNhwc<int64_t, float>(const Ptr&, Ptr&, bool);

template <typename S> int convertNhwcToNchw(const Ptr& pSrc, Ptr& pDst, bool pFlag) {
  const std::vector<int32_t>& d = pSrc->dims;
  if (d.size() != 4) {
    QELV_LOG_E("Meet invalid src tensor shape size for nhwc to nchw, src shape size = %d\n",
               static_cast<int>(d.size()));
    return -1;
  }
  if (!pDst)
    pDst = std::make_shared<QELVTensor>();
  QELVTensor& dst = *pDst;
  if (!dst.bytes()) {
    const int64_t count = getShapeProduct(pSrc->preLayoutDims, 0, -1);
    if (allocateHost(dst, 4 * static_cast<uint64_t>(count > 0 ? count : 0)) != 0)
      return kNoMemory;
    dst.elemType = 1;
    dst.layout = 2;
    dst.dims = pSrc->preLayoutDims;
    dst.preLayoutDims = pSrc->preLayoutDims;
  }
  if (dst.dims.size() < 2)
    return 0;
  const int64_t n = d[0], h = d[1], w = d[2], cs = d[3], cd = dst.dims[1];
  const Dequantise<S, float> convert = dequantiseOf<S, float>(*pSrc, pFlag);
  const S* in = reinterpret_cast<const S*>(pSrc->bytes());
  float* out = reinterpret_cast<float*>(dst.bytes());
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k = 0; k < cd; ++k)
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          out[((b * cd + k) * h + y) * w + x] = convert(in[((b * h + y) * w + x) * cs + k]);
  return 0;
}

template int convertNhwcToNchw<int8_t>(const Ptr&, Ptr&, bool);
template int convertNhwcToNchw<float16>(const Ptr&, Ptr&, bool);
template int convertNhwcToNchw<float>(const Ptr&, Ptr&, bool);

} // namespace qelv
