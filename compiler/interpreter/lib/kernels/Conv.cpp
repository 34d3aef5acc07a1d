//===- Conv.cpp - Two-dimensional convolutions ----------------------------===//
//
// Every instance first enforces the NPU's convolution limits (channels,
// kernel, stride, padding), so that the interpreter never computes a
// convolution the NPU cannot run. The float instance sums, for each output
// element, the single-precision products over kernel row, kernel column and
// input channel in that order and adds the bias last; the float16 instance
// runs it on float copies. The integer instances reproduce the NPU: exact
// sums corrected for the zero points, a power-of-two shift to the bias scale,
// the bias, and a requantisation through a 16-bit fixed-point multiplier.
//
//===----------------------------------------------------------------------===//
#include "ConvCommon.h"
#include "ConvKernels.h"

#include <qelv/ConvLimits.h>
#include <qelv/QELVTargetType.h>
#include <qelv/interpreter/ConvEpilogue.h>
#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/WeightPacks.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <tuple>
#include <type_traits>

namespace qelv {

using namespace interp;

//===----------------------------------------------------------------------===//
// computeConv
//===----------------------------------------------------------------------===//

namespace {

/// computeConv; a float convolution also with pEpilogue's steps (when
/// given).
template <typename X, typename W, typename Y>
void convolve(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
              const Ints& pStrides, const Ints& pKernelShape, float pWeightScale,
              const Ints& pPads, int pGroup, int pDilation, uint32_t pTarget,
              const Epilogue* pEpilogue, WeightPacks* pPacks) {
  // convShape also runs the NPU limit check for pTarget, so a convolution outside the limits is
  // reported even when its batch is empty.
  const ConvShape s =
      convShape("Conv", pX, pY, pStrides, pKernelShape, pPads, pGroup, pDilation, pTarget);
  checkConvOperands("Conv", s, pW, pB);
  // The batch size comes from the output shape. Leaving after both checks means an empty batch
  // still has its geometry and operands validated.
  if (s.N <= 0)
    return;
  // The input type alone picks the kernel, so float16 input takes the half path with float16 or
  // float weights alike. pEpilogue goes to the float kernel and nowhere else, and pWeightScale
  // goes to the integer one.
  if constexpr (std::is_same<X, float>::value) {
    floatConv(pX, pW, pB, pY, s, pEpilogue, pPacks);
  } else if constexpr (std::is_same<X, float16>::value) {
    halfConv(pX, pW, pB, pY, s, pPacks);
  } else {
    convInteger<X, Y>(pX, pW, pB, pY, s, pWeightScale, pTarget, pPacks);
  }
}

} // namespace

// Passes a null epilogue, so a float convolution run through this entry gives the plain sum and
// bias.
template <typename X, typename W, typename Y>
void computeConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                 const Ints& pStrides, const Ints& pKernelShape, float pWeightScale,
                 const Ints& pPads, int pGroup, int pDilation, uint32_t pTarget,
                 WeightPacks* pPacks) {
  convolve<X, W, Y>(pX, pW, pB, pY, pStrides, pKernelShape, pWeightScale, pPads, pGroup,
                    pDilation, pTarget, nullptr, pPacks);
}

// The float path does not read the weight scale, so the 0.0f is a filler. The target of 0, in
// contrast, does reach the limit check in convShape.
void computeConvFloatEpilogue(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                              const Ints& pStrides, const Ints& pKernelShape, const Ints& pPads,
                              int pGroup, int pDilation, const Epilogue& pEpilogue,
                              WeightPacks* pPacks) {
  convolve<float, float, float>(pX, pW, pB, pY, pStrides, pKernelShape, 0.0f, pPads, pGroup,
                                pDilation, 0, &pEpilogue, pPacks);
}

// The template bodies live in this source file, so a type combination used elsewhere has to be
// listed here or it fails to link. The int32_t outputs are separate instances because Y is a
// template argument of convInteger.
#define QELV_CONV(X, W, Y)                                                                     \
  template void computeConv<X, W, Y>(const Tensor&, const Tensor&, const Tensor*, Tensor&,      \
                                     const Ints&, const Ints&, float, const Ints&, int, int,    \
                                     uint32_t, WeightPacks*);
QELV_CONV(float, float, float)
QELV_CONV(float16, float16, float16)
QELV_CONV(float16, float, float16)
QELV_CONV(int8_t, int8_t, int8_t)
QELV_CONV(int16_t, int16_t, int16_t)
QELV_CONV(int8_t, int8_t, int32_t)
QELV_CONV(int16_t, int16_t, int32_t)
#undef QELV_CONV

//===----------------------------------------------------------------------===//
// computeConvWithAttrs: one output phase
//===----------------------------------------------------------------------===//

namespace {

// Turns a window range and an output grid into the numbers forEachWindow walks: how many windows
// fit, where the first one starts in the input, and where the results land in the output.
Phase phaseOf(const ConvShape& s, const Ints& pWindowStart, const Ints& pWindowEnd,
              const Ints& pOutputOffset, const Ints& pOutputStep, int pInHeight, int pInWidth,
              int pOutHeight, int pOutWidth) {
  if (pWindowStart.size() < 2 || pWindowEnd.size() < 2 || pOutputOffset.size() < 2 ||
      pOutputStep.size() < 2)
    fatal(1, "Conv: a window range, output offset and output step take two values each");
  Phase p;
  // Counts the starts whose last tap, start + span, lies before end. With start 0, end 8, span 2
  // and stride 2 this is (8 - 1 - 2 - 0) / 2 + 1 = 3, the windows at 0, 2 and 4. The test up front
  // is needed because division truncates toward zero: with end 2 the formula would give -1 / 2 + 1
  // = 1 where no window fits.
  auto count = [](int64_t start, int64_t end, int64_t span, int64_t stride) {
    return start + span < end ? (end - 1 - span - start) / stride + 1 : int64_t(0);
  };
  // The span is the distance from the first tap to the last, so a kernel of 3 with dilation 2
  // spans 4.
  p.rows = count(pWindowStart[0], pWindowEnd[0], s.dilation * (s.kH - 1), s.sH);
  p.cols = count(pWindowStart[1], pWindowEnd[1], s.dilation * (s.kW - 1), s.sW);
  // Window starts count from the padded edge. Taking off the padding gives input coordinates,
  // which may be negative: start 0 with one row of padding becomes row -1.
  p.top = pWindowStart[0] - s.padTop;
  p.left = pWindowStart[1] - s.padLeft;
  p.outRow0 = pOutputOffset[0];
  p.outCol0 = pOutputOffset[1];
  p.outRowStep = pOutputStep[0];
  p.outColStep = pOutputStep[1];
  // Pitches and plane sizes come from the heights and widths passed in, not from the tensor shapes
  // in s. The cast makes the plane product 64-bit before it can overflow an int.
  p.inPitch = pInWidth;
  p.inPlane = static_cast<int64_t>(pInHeight) * pInWidth;
  p.outPitch = pOutWidth;
  p.outPlane = static_cast<int64_t>(pOutHeight) * pOutWidth;
  return p;
}

// Runs one phase in single precision. A negative input index marks a tap with no input element
// behind it; skipping it adds nothing to the sum, as zero padding would, and keeps the read inside
// pX.
void windowedFloat(const float* pX, const float* pW, const float* pB, float* pY,
                   const ConvShape& s, const Phase& p, int64_t pInCount, int64_t pOutCount) {
  forEachWindow(s, p, pInCount, pOutCount, [&](int64_t, int64_t oc, int64_t pos, auto taps) {
    float sum = 0.0f;
    taps([&](int64_t, int64_t wi, int64_t xi) {
      if (xi >= 0)
        sum += pX[xi] * pW[wi];
    });
    // The bias joins after the last tap, since float rounding depends on the order of additions.
    // It is indexed by output channel, and a null pB leaves the bare sum.
    pY[pos] = pB ? sum + pB[oc] : sum;
  });
}

} // namespace

// One type argument selects a floating-point path, three give the input, weight and output types
// of the integer path. Many neighbouring parameters are all Ints, so swapped arguments still
// compile; note that the output offset comes before the strides and the window end after the
// kernel shape. The two unnamed lists are ignored.
template <typename... T>
void computeConvWithAttrs(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                          const Ints& pWindowStart, const Ints& pOutputOffset,
                          const Ints& pStrides, const Ints& pOutputStep,
                          const Ints& pKernelShape, const Ints&, const Ints& pWindowEnd,
                          const Ints&, const Ints& pPads, int pGroup, int pDilation,
                          int pInHeight, int pInWidth, int pOutHeight, int pOutWidth) {
  typedef std::tuple<T...> Types;
  typedef typename std::tuple_element<0, Types>::type X;
  const ConvShape s =
      convShape("Conv", pX, pY, pStrides, pKernelShape, pPads, pGroup, pDilation);
  const Phase p = phaseOf(s, pWindowStart, pWindowEnd, pOutputOffset, pOutputStep, pInHeight,
                          pInWidth, pOutHeight, pOutWidth);
  checkConvOperands("Conv", s, pW, pB);
  if constexpr (sizeof...(T) == 1 && std::is_same<X, float>::value) {
    // Declared outside the call so that any storage floatBias puts in it lasts while windowedFloat
    // reads the bias.
    onnc::Tensor bias(onnc::Value::kFloat);
    windowedFloat(elements<float>(pX), elements<float>(pW), floatBias(pB, bias),
                  elements<float>(pY), s, p, countOf(pX), countOf(pY));
  } else if constexpr (sizeof...(T) == 1) {
    onnc::Tensor fx(onnc::Value::kFloat), fw(onnc::Value::kFloat), fy(onnc::Value::kFloat),
        bias(onnc::Value::kFloat);
    stageFloat(fx, pX);
    stageFloat(fw, pW);
    // The present output is loaded first because storeHalf writes the whole tensor back. With an
    // output step of 2 and offset 0, columns 1 and 3 are not computed here and must keep the
    // values another phase gave them.
    stageFloat(fy, pY); // only the grid is written
    windowedFloat(elements<float>(fx), elements<float>(fw), floatBias(pB, bias),
                  elements<float>(fy), s, p, countOf(fx), countOf(fy));
    storeHalf(fy, pY);
  } else {
    typedef typename std::tuple_element<1, Types>::type W;
    typedef typename std::tuple_element<2, Types>::type Y;
    windowedInteger<X, W, Y>(pX, pW, pB, pY, s, p);
  }
}

// Variadic because the type lists contain commas and hold either one or three types.
#define QELV_WINDOWED(...)                                                                     \
  template void computeConvWithAttrs<__VA_ARGS__>(                                              \
      const Tensor&, const Tensor&, const Tensor*, Tensor&, const Ints&, const Ints&,           \
      const Ints&, const Ints&, const Ints&, const Ints&, const Ints&, const Ints&,              \
      const Ints&, int, int, int, int, int, int);
QELV_WINDOWED(float)
QELV_WINDOWED(float16)
QELV_WINDOWED(int8_t, int8_t, int8_t)
QELV_WINDOWED(int16_t, int16_t, int16_t)
QELV_WINDOWED(int8_t, int32_t, int32_t)
QELV_WINDOWED(int16_t, int32_t, int32_t)
#undef QELV_WINDOWED

} // namespace qelv
