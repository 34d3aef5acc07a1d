//===- ConvTranspose.cpp - Two-dimensional transposed convolutions --------===//
//
// The ONNX transposed convolution in gather form: every output element sums
// its own kernel taps (input element (ih, iw) reaches output
// (ih x s_h - P_t + kh x d, iw x s_w - P_l + kw x d) through tap (kh, kw)),
// so no element is written twice. The quantised kernels fold the zero-point
// cross terms into one correction per output channel and requantise in
// 16-bit fixed point, ties to even.
//
//===----------------------------------------------------------------------===//
#include "ConvCommon.h"

#include <qelv/ConvLimits.h>

#include <algorithm>
#include <type_traits>

namespace qelv {

using namespace interp;

namespace {

// Computes a two-dimensional transposed convolution into an output tensor whose own dimensions fix
// the result size. The entry template derives the geometry first, then checks that weight and bias
// hold enough elements, and picks a kernel by the input's element type; half floats are widened,
// run through the float kernel and stored back. Both kernels ask the same two position helpers
// which input element lies under a tap, and those helpers divide by strides that the geometry step
// has already checked. Nothing is kept between calls.
struct DeconvShape {
  int64_t N, Cin, Hin, Win, Cout, Hout, Wout, kH, kW, sH, sW, d, group, CinG, CoutG;
  int64_t top, left; ///< effective begin offsets P_t, P_l
};

// Gathers the geometry and stops with an error on anything the kernels could not index. The
// spatial kernel size comes from pKernelShape, not from the weight's dimensions, which is why
// checkOperands later compares the weight's element count with it.
DeconvShape deconvShape(const Tensor& pX, const Tensor& pY, const Ints& pStrides,
                        const Ints& pKernelShape, const Ints& pOutputPadding, const Ints& pPads,
                        int pGroup, int pDilation, const std::string& pAutoPad, uint32_t pTarget) {
  if (pX.dims.size() != 4 || pY.dims.size() != 4)
    fatal(1, "Deconv: the interpreter runs two-dimensional transposed convolutions: input %s, "
             "output %s",
          dimsText(pX.dims).c_str(), dimsText(pY.dims).c_str());
  if (pKernelShape.size() < 2)
    fatal(1, "Deconv: kernel_shape %s needs two values", dimsText(pKernelShape).c_str());
  DeconvShape s;
  s.N = pY.dims[0];
  s.Cin = pX.dims[1];
  s.Hin = pX.dims[2];
  s.Win = pX.dims[3];
  s.Cout = pY.dims[1];
  s.Hout = pY.dims[2];
  s.Wout = pY.dims[3];
  s.kH = pKernelShape[0];
  s.kW = pKernelShape[1];
  s.sH = pStrides.size() > 0 ? pStrides[0] : 1;
  s.sW = pStrides.size() > 1 ? pStrides[1] : 1;
  s.d = pDilation;
  s.group = pGroup;
  ConvLayer layer;
  layer.kind = ConvLayer::Deconv;
  layer.inChannels = s.Cin;
  layer.outChannels = s.Cout;
  layer.kernelH = s.kH;
  layer.kernelW = s.kW;
  requireConvLimits(pTarget, layer);
  // The order matters: a group below 1 is rejected before it is used as a divisor. The strides
  // must be at least 1 because tapRow and tapColumn take remainders by them.
  if (pGroup < 1 || s.Cin % pGroup != 0 || s.Cout % pGroup != 0 || s.sH < 1 || s.sW < 1 ||
      pDilation < 1)
    fatal(1, "Deconv: group %d, strides %s or dilation %d do not fit %lld input and %lld "
             "output channels",
          pGroup, dimsText(pStrides).c_str(), pDilation, static_cast<long long>(s.Cin),
          static_cast<long long>(s.Cout));
  s.CinG = s.Cin / pGroup;
  s.CoutG = s.Cout / pGroup;
  const std::vector<int64_t> borders = computeAutoPad(pX.dims, pY.dims, pKernelShape, pStrides,
                                                      pDilation, pPads, pOutputPadding, pAutoPad);
  // A positive offset crops leading rows: tapRow adds it to the output row, so with top = 1 output
  // row 0 is row 1 of the uncropped result.
  s.top = (pPads.size() > 0 ? pPads[0] : 0) - borders[0];
  s.left = (pPads.size() > 1 ? pPads[1] : 0) - borders[1];
  return s;
}

/// The input position of output (oh, ow) through tap (i, j), or -1 on
/// padding or a stride hole. Rows and columns are checked apart: pRow is
/// the input row (or -1) of output row oh and tap row i.
inline int64_t tapRow(const DeconvShape& s, int64_t pOh, int64_t pI) {
  // Solves the scatter equation for the input row, with tap row i standing for kernel row kH - 1 -
  // i. With kH 3, dilation 1, stride 2 and top 1, output row 0 gives r = -1, 0, 1: the first is
  // outside, the second is input row 0, the third falls in a stride hole.
  const int64_t r = pOh + s.top - (s.kH - 1) * s.d + pI * s.d;
  // The negative test must come before the remainder, since r = -2 with stride 2 leaves remainder
  // 0 and would pass as a valid row.
  if (r < 0 || r > (s.Hin - 1) * s.sH || r % s.sH != 0)
    return -1;
  return r / s.sH;
}
inline int64_t tapColumn(const DeconvShape& s, int64_t pOw, int64_t pJ) {
  const int64_t c = pOw + s.left - (s.kW - 1) * s.d + pJ * s.d;
  if (c < 0 || c > (s.Win - 1) * s.sW || c % s.sW != 0)
    return -1;
  return c / s.sW;
}

void deconvFloat(const float* pX, const float* pW, const float* pB, float* pY,
                 const DeconvShape& s) {
  // W is [C_in, C_out / group, kH, kW].
  const int64_t wPerIn = s.CoutG * s.kH * s.kW;
  // Input column of each tap, or -1, worked out once per output column so that the loop over
  // kernel rows does not repeat the division.
  std::vector<int64_t> cols(static_cast<size_t>(s.kW));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t col = 0; col < s.CoutG; ++col) {
        const int64_t co = g * s.CoutG + col;
        for (int64_t oh = 0; oh < s.Hout; ++oh)
          for (int64_t ow = 0; ow < s.Wout; ++ow) {
            for (int64_t j = 0; j < s.kW; ++j)
              cols[j] = tapColumn(s, ow, j);
            float sum = 0.0f;
            for (int64_t i = 0; i < s.kH; ++i) {
              const int64_t ih = tapRow(s, oh, i);
              // Taps without an input add nothing to a float sum, so the whole kernel row can be
              // skipped; deconvInteger cannot do this.
              if (ih < 0)
                continue;
              for (int64_t j = 0; j < s.kW; ++j) {
                const int64_t iw = cols[j];
                if (iw < 0)
                  continue;
                for (int64_t cil = 0; cil < s.CinG; ++cil) {
                  const int64_t ci = g * s.CinG + cil;
                  // The kernel is read mirrored in both directions to match the tap order of
                  // tapRow and tapColumn. Float addition depends on order, so reordering these
                  // loops can change the last bits of the result.
                  sum += pX[((n * s.Cin + ci) * s.Hin + ih) * s.Win + iw] *
                         pW[ci * wPerIn + (col * s.kH + (s.kH - 1 - i)) * s.kW + (s.kW - 1 - j)];
                }
              }
            }
            if (pB)
              sum += pB[co];
            pY[((n * s.Cout + co) * s.Hout + oh) * s.Wout + ow] = sum;
          }
      }
}

// Gives null when there is no bias. For a float16 bias the pointer leads into pStage, so the
// caller must keep pStage alive until the kernel has finished.
const float* biasOf(const Tensor* pB, onnc::Tensor& pStage) {
  if (!pB)
    return nullptr;
  if (pB->kind() == onnc::Value::kFloat16) {
    stageFloat(pStage, *pB);
    return elements<float>(pStage);
  }
  return elements<float>(*pB);
}

// Compares element counts only, so a larger weight or bias is accepted and its tail is not read.
// The weight needs Cin x CoutG x kH x kW elements, the layout both kernels index.
void checkOperands(const DeconvShape& s, const Tensor& pW, const Tensor* pB) {
  if (countOf(pW) < s.Cin * s.CoutG * s.kH * s.kW)
    fatal(1, "Deconv: weight %s holds fewer than %lld weights", dimsText(pW.dims).c_str(),
          static_cast<long long>(s.Cin * s.CoutG * s.kH * s.kW));
  if (pB && countOf(*pB) < s.Cout)
    fatal(1, "Deconv: bias %s holds fewer than %lld values", dimsText(pB->dims).c_str(),
          static_cast<long long>(s.Cout));
}

// Forms the sum of (x - zx)(w - zw) in two parts: x(w - zw) per output element, and a correction
// per channel that does not depend on x. For a single tap with x 5, zx 3, w 7, zw 2 the parts are
// 25 and 6 - 21 = -15, together 10, which is 2 x 5.
template <typename T>
void deconvInteger(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                   const DeconvShape& s) {
  const Quant qx = quantOf(pX), qy = quantOf(pY);
  const WeightQuant qw = weightQuant("Deconv", pW, s.Cout);
  const bool fixedPoint = pW.qcoeff == 2;
  // In this form the scale array holds integers: multipliers first, then one shift at index Cout.
  // That index is used even when all channels share multiplier 0, so Cout + 1 entries are always
  // required.
  if (fixedPoint && static_cast<int64_t>(pW.scale.size()) < s.Cout + 1)
    fatal(1, "Deconv: fixed-point weight '%s' has no shift after its %lld multipliers",
          pW.getName().c_str(), static_cast<long long>(s.Cout));
  if (!fixedPoint && pW.scale.empty())
    fatal(1, "Deconv: weight '%s' has no quantisation scale", pW.getName().c_str());
  // The bias scale relative to the product of the input and weight scales.
  int32_t t = 0;
  if (pB && !fixedPoint) {
    t = biasShift(quantOf(*pB).scale, qw.scale(0), qx.scale);
    if (t < 0)
      fatal(1, "%s: %s", runningLayer("ConvTranspose", pY).c_str(), kNegativeBiasShift);
  }
  // Brings sums down by 2^t to the unit of the bias, so that the bias can be added as a plain
  // integer. Without a bias, or with fixed-point weights, t stays 0 and this is 1.
  const float down = 1.0f / std::ldexp(1.0f, t);
  const int64_t taps = s.kH * s.kW;
  const int64_t wPerIn = s.CoutG * taps;
  const T* x = elements<T>(pX);
  const T* w = elements<T>(pW);
  const int32_t* b = pB ? elements<int32_t>(*pB) : nullptr;
  T* y = elements<T>(pY);

  std::vector<int64_t> corr(static_cast<size_t>(s.Cout));
  for (int64_t co = 0; co < s.Cout; ++co) {
    const int64_t g = co / s.CoutG, col = co % s.CoutG;
    int64_t sum = 0;
    for (int64_t cil = 0; cil < s.CinG; ++cil)
      for (int64_t k = 0; k < taps; ++k)
        sum += w[(g * s.CinG + cil) * wPerIn + col * taps + k];
    const int64_t raw = static_cast<int64_t>(qx.zeroPoint) * qw.zeroPoint(co) * (s.CinG * taps) -
                        static_cast<int64_t>(qx.zeroPoint) * sum;
    // The correction and the sum are rounded apart, and merging them would change results: with t
    // = 1, a sum of 5 and a correction of -3 become 2 and -2, total 0, whereas 5 - 3 = 2 would
    // give 1.
    corr[co] = static_cast<int64_t>(roundEven(static_cast<float>(raw) * down));
  }
  // The factor 2^t undoes the earlier scaling by down. With t 1, weight scale 0.5, input scale
  // 0.25 and output scale 0.5 the multiplier is 0.5. The fixed-point path does not use it.
  const float multiplier = (std::ldexp(1.0f, t) * qw.largestScale * qx.scale) / qy.scale;

  std::vector<int64_t> cols(static_cast<size_t>(s.kW));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t co = 0; co < s.Cout; ++co) {
      const int64_t g = co / s.CoutG, col = co % s.CoutG;
      const int64_t zw = qw.zeroPoint(co);
      for (int64_t oh = 0; oh < s.Hout; ++oh)
        for (int64_t ow = 0; ow < s.Wout; ++ow) {
          for (int64_t j = 0; j < s.kW; ++j)
            cols[j] = tapColumn(s, ow, j);
          int64_t acc = 0;
          for (int64_t i = 0; i < s.kH; ++i) {
            const int64_t ih = tapRow(s, oh, i);
            for (int64_t j = 0; j < s.kW; ++j) {
              // A missing row or column must still go through the inner loop. The channel's
              // correction covers all CinG x taps products, so a skipped tap would leave its share
              // of the correction uncancelled.
              const int64_t iw = ih < 0 ? -1 : cols[j];
              // Mirrored position within one flattened kH x kW kernel: for a 3 x 3 kernel, i = 0
              // and j = 0 read tap 8.
              const int64_t tap = (s.kH - 1 - i) * s.kW + (s.kW - 1 - j);
              for (int64_t cil = 0; cil < s.CinG; ++cil) {
                const int64_t ci = g * s.CinG + cil;
                const int64_t wv = static_cast<int64_t>(w[ci * wPerIn + col * taps + tap]) - zw;
                // Padding and stride holes count as inputs holding the zero point.
                const int64_t xv = iw < 0 ? qx.zeroPoint
                                          : static_cast<int64_t>(
                                                x[((n * s.Cin + ci) * s.Hin + ih) * s.Win + iw]);
                acc += xv * wv;
              }
            }
          }
          if (t != 0)
            acc = static_cast<int64_t>(roundEven(static_cast<float>(acc) * down));
          acc += (b ? b[co] : 0) + corr[co];
          int64_t q;
          if (fixedPoint) {
            const int16_t m =
                static_cast<int16_t>(static_cast<int32_t>(pW.scale[qw.perChannel ? co : 0]));
            const int32_t k = static_cast<int32_t>(pW.scale[s.Cout]);
            // Multiplies in 64-bit integers and divides by 2^k afterwards, so rounding happens
            // once. In the default rounding mode ties go to even: 1000 x 3 / 2^4 = 187.5 becomes
            // 188.
            q = static_cast<int64_t>(
                std::nearbyint(static_cast<double>(acc * m) / std::ldexp(1.0, k)));
          } else {
            if (qw.perChannel) {
              // The multiplier is built from the largest weight scale, so a per-channel sum is
              // first rescaled from its own channel's scale to that one. The factor is an integer
              // with kChannelFactorBits fraction bits, which the ldexp removes again.
              const int64_t f = channelFactor(qw.scale(co), qw.largestScale);
              acc = static_cast<int64_t>(
                  std::nearbyint(std::ldexp(static_cast<double>(acc * f), -kChannelFactorBits)));
            }
            q = npuMultiplyAdd(acc, qy.zeroPoint, multiplier);
          }
          y[((n * s.Cout + co) * s.Hout + oh) * s.Wout + ow] = saturate<T>(q);
        }
    }
}

} // namespace

// The branch depends on X alone. The integer kernel reads weights and output as X too, so integer
// instantiations need three equal types, while float16 input may come with float weights.
template <typename X, typename W, typename Y>
void computeConvTranspose(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                          const Ints& pStrides, const Ints& pKernelShape,
                          const Ints& pOutputPadding, const Ints& pPads, int pGroup,
                          int pDilation, const std::string& pAutoPad, uint32_t pTarget) {
  const DeconvShape s = deconvShape(pX, pY, pStrides, pKernelShape, pOutputPadding, pPads,
                                    pGroup, pDilation, pAutoPad, pTarget);
  checkOperands(s, pW, pB);
  // Placed after the checks, so a bad shape or a short weight is reported even when the batch is
  // empty.
  if (s.N <= 0)
    return;
  // Declared outside the branches because biasOf may return a pointer into it, which has to stay
  // valid while deconvFloat runs.
  onnc::Tensor bias(onnc::Value::kFloat);
  if constexpr (std::is_same<X, float>::value) {
    deconvFloat(elements<float>(pX), elements<float>(pW), biasOf(pB, bias), elements<float>(pY),
                s);
  } else if constexpr (std::is_same<X, float16>::value) {
    onnc::Tensor fx(onnc::Value::kFloat), fw(onnc::Value::kFloat), fy(onnc::Value::kFloat);
    stageFloat(fx, pX);
    // The kernel assigns each output element without reading it first, so the former contents of Y
    // do not matter here.
    stageFloat(fy, pY, false);
    stageHalf(fw, pW);
    deconvFloat(elements<float>(fx), elements<float>(fw), biasOf(pB, bias), elements<float>(fy),
                s);
    // The kernel wrote to the float stage, so the results reach Y only through this step.
    storeHalf(fy, pY);
  } else {
    deconvInteger<X>(pX, pW, pB, pY, s);
  }
}

#define QELV_DECONV(X, W, Y)                                                                   \
  template void computeConvTranspose<X, W, Y>(const Tensor&, const Tensor&, const Tensor*,      \
                                              Tensor&, const Ints&, const Ints&, const Ints&,   \
                                              const Ints&, int, int, const std::string&,       \
                                              uint32_t);
// The template body lives in this source file, so a type combination that other files call must be
// instantiated here or the link fails.
QELV_DECONV(float, float, float)
QELV_DECONV(float16, float16, float16)
QELV_DECONV(float16, float, float16)
QELV_DECONV(int8_t, int8_t, int8_t)
QELV_DECONV(int16_t, int16_t, int16_t)
#undef QELV_DECONV

template <typename T>
void runConvTranspose(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                      const Ints& pStrides, const Ints& pKernelShape, const Ints& pOutputPadding,
                      const Ints& pPads, int pGroup, int pDilation, std::string pAutoPad,
                      uint32_t pTarget) {
  // Uses one element type for input, weight and output, so the mixed float16 and float case is
  // reachable only through computeConvTranspose.
  computeConvTranspose<T, T, T>(pX, pW, pB, pY, pStrides, pKernelShape, pOutputPadding, pPads,
                                pGroup, pDilation, pAutoPad, pTarget);
}
template void runConvTranspose<int8_t>(const Tensor&, const Tensor&, const Tensor*, Tensor&,
                                       const Ints&, const Ints&, const Ints&, const Ints&, int,
                                       int, std::string, uint32_t);
template void runConvTranspose<int16_t>(const Tensor&, const Tensor&, const Tensor*, Tensor&,
                                        const Ints&, const Ints&, const Ints&, const Ints&, int,
                                        int, std::string, uint32_t);

} // namespace qelv
