//===- Resize.cpp - Resize, computed as the NPU computes it ----------------===//
//
// The input is edge-padded by one element on each side its modes ask for,
// then every output phase is one depthwise convolution of the padded input
// with the phase's 1 or 2 taps per axis (ResizeGeometry.h). With many phases
// on both axes the width is resized first into an intermediate tensor and
// the height second, so that den(W) + den(H) convolutions replace
// den(W) x den(H). A linear int8 Resize (and a nearest one of two passes)
// interpolates its codes exactly and is rounded to its output's step once.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/ResizeGeometry.h>
#include <qelv/interpreter/ShapeKernels.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

/// One phase convolution of pIn into pOut. The windows are those that lie
/// wholly inside pIn (a phase's count may reach past the padded input, whose
/// padding adds one element per side only).
template <typename T>
void runResizePhaseConv(const Tensor& pIn, const Tensor& pKernel, Tensor& pOut,
                        const Ints& pStart, const Ints& pOutputOffset, const Ints& pStrides,
                        const Ints& pOutputStrides, const Ints& pKernelSize, const Ints& pCounts,
                        const Ints& pInputExtents, const Ints& pOutputExtents, const Ints& pPads,
                        int pGroup) {
  const int H = static_cast<int>(pIn.dims[2]), W = static_cast<int>(pIn.dims[3]);
  const int oH = static_cast<int>(pOut.dims[2]), oW = static_cast<int>(pOut.dims[3]);
  Ints start = pStart, offset = pOutputOffset, counts = pCounts, extents = pInputExtents,
       outExtents = pOutputExtents;
  const bool direct = pStrides[0] == 0 || pStrides[1] == 0 ||
                      pInputExtents[0] - pStart[0] == 1 || pInputExtents[1] - pStart[1] == 1;
  if (!direct) {
    if (pInputExtents[0] <= 0 || pInputExtents[1] <= 0)
      return;
    // The tile at the origin spans the whole input and holds every window
    // that fits; later tiles hold none.
    int r0, c0, r1, c1;
    computeResizePhaseTile(0, 0, H, W, H, W, oH, oW, pStart, pOutputOffset, pStrides,
                           pOutputStrides, pKernelSize, start, offset, pCounts, counts, extents,
                           outExtents, r0, c0, r1, c1);
    if (counts[0] <= 0 || counts[1] <= 0)
      return;
    // The tile begins at output (r0, c0): its windows write there.
    offset = {r0, c0};
  }
  if constexpr (std::is_same<T, float>::value || std::is_same<T, float16>::value)
    computeConvWithAttrs<T>(pIn, pKernel, nullptr, pOut, start, offset, pStrides, pOutputStrides,
                            pKernelSize, counts, extents, outExtents, pPads, pGroup, 1, H, W, oH,
                            oW);
  else
    computeConvWithAttrs<T, T, T>(pIn, pKernel, nullptr, pOut, start, offset, pStrides,
                                  pOutputStrides, pKernelSize, counts, extents, outExtents, pPads,
                                  pGroup, 1, H, W, oH, oW);
}

/// pX edge-padded by the flags [top, left, bottom, right] into pDest, or pX
/// itself when no side is padded.
template <typename T>
const Tensor* edgePadForResize(const Tensor& pX, const Ints& pFlags, Tensor& pDest) {
  if (pFlags[0] <= 0 && pFlags[1] <= 0 && pFlags[2] <= 0 && pFlags[3] <= 0)
    return &pX;
  onnc::Tensor shape(pX.kind());
  shape.dims = {pX.dims[0], pX.dims[1], pX.dims[2] + pFlags[0] + pFlags[2],
                pX.dims[3] + pFlags[1] + pFlags[3]};
  pDest.setKind(pX.kind());
  pDest.resizeAs(shape);
  if (!pDest.data->bytes())
    fatal(1, "Resize: no memory for the padded input of dims %s", dimsText(shape.dims).c_str());
  if (std::is_integral<T>::value) {
    pDest.scale = pX.scale;
    pDest.zeroPoint = pX.zeroPoint;
  }
  // The ONNX layout: the begins of N, C, H and W, then their ends.
  onnc::Tensor pads(onnc::Value::kInt64), padsShape(onnc::Value::kInt64);
  padsShape.dims = {8};
  pads.resizeAs(padsShape);
  const int64_t values[8] = {0, 0, pFlags[0], pFlags[1], 0, 0, pFlags[2], pFlags[3]};
  std::memcpy(pads.data->bytes(), values, sizeof(values));
  computePad<T>(pX, pads, "edge", nullptr, pDest);
  return &pDest;
}

/// One pass: pSource (W x H) resized into pDest (oW x oH) with the given
/// ratios. False when the phases cannot be built.
template <typename T>
bool resizePass(const Tensor& pX, const Tensor& pSource, Tensor& pDest, int W, int H, int oW,
                int oH, const std::string& pCoordinateMode, const std::string& pMode,
                const std::string& pNearestMode, int pDenW, int pDenH, int pNumW, int pNumH) {
  const int C = static_cast<int>(pX.dims[1]);
  int left, right, top, bottom, n = 0;
  Ints flags(4, 0);
  computeResizeEdgePads(W, H, oW, oH, pCoordinateMode, pMode, pNearestMode, pDenW, pDenH, left,
                        right, top, bottom, n, flags);
  std::vector<onnc::Tensor> kernels(static_cast<size_t>(n));
  Ints start(2 * n), offset(2 * n), strides(2 * n), outStrides(2 * n), counts(2 * n),
      extents(2 * n), outExtents(2 * n), unused1(4 * n), unused2(9);
  // The kernels' blocks are freed when the pass ends, also by an exception.
  struct Blocks {
    std::vector<onnc::Tensor>& k;
    ~Blocks() {
      for (onnc::Tensor& t : k)
        if (t.data && t.data->data)
          std::free(t.data->data);
    }
  } blocks{kernels};
  if (computeResizePhaseParams<T>(pX, C, 1, W, H, oW, oH, pCoordinateMode, pMode, pNearestMode,
                                  pDenW, pDenH, pNumW, pNumH, left, right, top, bottom, kernels,
                                  start, offset, strides, outStrides, counts, extents, outExtents,
                                  unused1, unused2, flags) < 0) {
    fatal(1, "Resize: no phase kernels for an input of %d x %d to %d x %d (%s, %s)", W, H, oW, oH,
          pCoordinateMode.c_str(), pMode.c_str());
  }
  onnc::Tensor padded;
  const Tensor* source = edgePadForResize<T>(pSource, flags, padded);
  const Ints pads(4, 0);
  for (int p = 0; p < n; ++p) {
    const auto pair = [p](const Ints& v) { return Ints{v[2 * p], v[2 * p + 1]}; };
    runResizePhaseConv<T>(*source, kernels[p], pDest, pair(start), pair(offset), pair(strides),
                          pair(outStrides), Ints{kernels[p].dims[2], kernels[p].dims[3]},
                          pair(counts), pair(extents), pair(outExtents), pads, C);
  }
  return true;
}

/// Whether a Resize of these ratios runs as two passes, the width first.
bool resizesInTwoSteps(int pDenW, int pDenH) {
  return pDenW != 1 && pDenH != 1 && pDenW * pDenH > 64 && pDenW * pDenH >= 2 * (pDenW + pDenH);
}

/// The taps of one axis: output o reads input pLow[o] weighted (pDenominator
/// - pWeight[o]) / pDenominator and pHigh[o] weighted pWeight[o] /
/// pDenominator. Linear: the coordinate clamped to the input, as ONNX
/// clamps its source indices; nearest: the index its nearest_mode picks,
/// clamped, with a weight of 0.
void exactAxisTaps(int pIn, int pOut, const std::string& pCoordinateMode, const std::string& pMode,
                   const std::string& pNearestMode, std::vector<int64_t>& pLow,
                   std::vector<int64_t>& pHigh, std::vector<int64_t>& pWeight,
                   int64_t& pDenominator) {
  std::vector<int64_t> numerator;
  exactCoordinates(pIn, pOut, pCoordinateMode, numerator, pDenominator);
  const int64_t d = pDenominator, last = pIn - 1;
  pLow.assign(numerator.size(), 0);
  pHigh.assign(numerator.size(), 0);
  pWeight.assign(numerator.size(), 0);
  for (size_t o = 0; o < numerator.size(); ++o) {
    const int64_t n = numerator[o];
    if (pMode == "linear") {
      const int64_t c = std::min(std::max<int64_t>(n, 0), last * d);
      pLow[o] = c / d;
      pWeight[o] = c - pLow[o] * d;
      pHigh[o] = std::min(pLow[o] + 1, last);
      continue;
    }
    int64_t i = 0;
    exactNearestIndex(n, d, pNearestMode, i);
    pLow[o] = pHigh[o] = std::min(std::max<int64_t>(i, 0), last);
  }
}

/// An int8 Resize computed exactly: the interpolation of the codes less the
/// input's zero point with the Resize's rational taps in integers, that
/// over the taps' denominator and times the ratio of the steps in double
/// precision, rounded once half to even from the output's zero point (as
/// QuantizeLinear rounds) and saturated. Phase convolutions of integer taps
/// put the value a few thousandths of a step off, and in two passes an
/// int8 tensor between them rounds every value of the width pass. False
/// when a tensor is not quantised per layer or the steps' ratio is not
/// finite.
bool resizeInt8Exactly(const Tensor& pX, Tensor& pY, const std::string& pCoordinateMode,
                       const std::string& pMode, const std::string& pNearestMode) {
  if (pX.scale.size() != 1 || pX.zeroPoint.size() != 1 || pY.scale.size() != 1 ||
      pY.zeroPoint.size() != 1)
    return false;
  const int64_t planes = pX.dims[0] * pX.dims[1];
  const int H = static_cast<int>(pX.dims[2]), W = static_cast<int>(pX.dims[3]);
  const int oH = static_cast<int>(pY.dims[2]), oW = static_cast<int>(pY.dims[3]);
  std::vector<int64_t> rowLow, rowHigh, rowWeight, colLow, colHigh, colWeight;
  int64_t rowDen = 1, colDen = 1;
  exactAxisTaps(H, oH, pCoordinateMode, pMode, pNearestMode, rowLow, rowHigh, rowWeight, rowDen);
  exactAxisTaps(W, oW, pCoordinateMode, pMode, pNearestMode, colLow, colHigh, colWeight, colDen);
  const double den = static_cast<double>(rowDen) * static_cast<double>(colDen);
  const double ratio = static_cast<double>(pX.scale[0]) / static_cast<double>(pY.scale[0]);
  if (!std::isfinite(ratio))
    return false;
  const int64_t zx = pX.zeroPoint[0];
  const double zy = pY.zeroPoint[0];
  const int8_t* x = elements<int8_t>(pX);
  int8_t* y = elements<int8_t>(pY);
  for (int64_t p = 0; p < planes; ++p) {
    const int8_t* plane = x + p * H * W;
    int8_t* out = y + p * oH * oW;
    for (int r = 0; r < oH; ++r) {
      const int8_t* top = plane + rowLow[r] * W;
      const int8_t* bottom = plane + rowHigh[r] * W;
      const int64_t wb = rowWeight[r], wt = rowDen - wb;
      for (int c = 0; c < oW; ++c) {
        const int64_t l = colLow[c], h = colHigh[c], wr = colWeight[c], wl = colDen - wr;
        const int64_t upper = wl * (top[l] - zx) + wr * (top[h] - zx);
        const int64_t lower = wl * (bottom[l] - zx) + wr * (bottom[h] - zx);
        const double value = static_cast<double>(wt * upper + wb * lower) / den * ratio;
        const double q = std::nearbyint(value) + zy;
        out[r * oW + c] = static_cast<int8_t>(q > 127.0 ? 127 : (q < -128.0 ? -128 : q));
      }
    }
  }
  return true;
}

template <typename T>
void resizeByConv(const Tensor& pX, Tensor& pY, const std::string& pCoordinateMode,
                  const std::string& pMode, const std::string& pNearestMode) {
  const int H = static_cast<int>(pX.dims[2]), W = static_cast<int>(pX.dims[3]);
  const int oH = static_cast<int>(pY.dims[2]), oW = static_cast<int>(pY.dims[3]);
  if (H < 1 || W < 1 || oH < 1 || oW < 1)
    return;
  int numW = 1, numH = 1, denW = 1, denH = 1;
  computeResizeRatio(W, H, oW, oH, pCoordinateMode, numW, numH, denW, denH);
  const bool twoStep = resizesInTwoSteps(denW, denH);
  if constexpr (std::is_same<T, int8_t>::value)
    if (int8ResizeIsExact(pX.dims, pY.dims, pCoordinateMode, pMode) &&
        resizeInt8Exactly(pX, pY, pCoordinateMode, pMode, pNearestMode))
      return;
  if (!twoStep) {
    resizePass<T>(pX, pX, pY, W, H, oW, oH, pCoordinateMode, pMode, pNearestMode, denW, denH,
                  numW, numH);
    return;
  }
  // Width first into I (H x oW, in X's quantisation), then the height.
  onnc::Tensor intermediate(pX.kind());
  onnc::Tensor shape(pX.kind());
  shape.dims = {pX.dims[0], pX.dims[1], H, oW};
  intermediate.resizeAs(shape);
  if (std::is_integral<T>::value) {
    intermediate.scale = pX.scale;
    intermediate.zeroPoint = pX.zeroPoint;
  }
  if (!resizePass<T>(pX, pX, intermediate, W, H, oW, H, pCoordinateMode, pMode, pNearestMode,
                     denW, 1, numW, 1))
    return;
  resizePass<T>(pX, intermediate, pY, oW, H, oW, oH, pCoordinateMode, pMode, pNearestMode, 1,
                denH, 1, numH);
}

} // namespace

bool int8ResizeIsExact(const onnc::Tensor::Dimensions& pX, const onnc::Tensor::Dimensions& pY,
                       const std::string& pCoordinateTransformationMode, const std::string& pMode) {
  if (pMode == "linear")
    return true;
  if (pX.size() != 4 || pY.size() != 4 || pMode != "nearest")
    return false;
  int numW = 1, numH = 1, denW = 1, denH = 1;
  computeResizeRatio(static_cast<int>(pX[3]), static_cast<int>(pX[2]), static_cast<int>(pY[3]),
                     static_cast<int>(pY[2]), pCoordinateTransformationMode, numW, numH, denW,
                     denH);
  return resizesInTwoSteps(denW, denH);
}

std::string resizeRefusal(const onnc::Tensor::Dimensions& pX, const onnc::Tensor::Dimensions& pY,
                          const std::string& pCoordinateTransformationMode, int64_t pExcludeOutside,
                          const std::string& pMode, double pExtrapolationValue,
                          const std::string& pNearestMode) {
  char text[256];
  if (pCoordinateTransformationMode == "tf_crop_and_resize")
    return "Resize: Meet unsupported resize param: tf_crop_and_resize";
  if (pExcludeOutside != 0) {
    std::snprintf(text, sizeof(text), "Resize: Invalid exclude_outside of %d, Must be 0",
                  static_cast<int>(pExcludeOutside));
    return text;
  }
  if (pExtrapolationValue != 0.0) {
    std::snprintf(text, sizeof(text), "Resize: Invalid extrapolation_value of %lf, Must be 0",
                  pExtrapolationValue);
    return text;
  }
  // Only these two build phase kernels (a cubic Resize is refused here).
  if (pMode != "nearest" && pMode != "linear")
    return "Resize: the interpreter does not support mode " + pMode;
  if (pMode == "nearest" && pNearestMode != "round_prefer_floor" &&
      pNearestMode != "round_prefer_ceil" && pNearestMode != "floor" && pNearestMode != "ceil")
    return "Resize: the interpreter does not support nearest_mode " + pNearestMode;
  if (pCoordinateTransformationMode != "half_pixel" &&
      pCoordinateTransformationMode != "pytorch_half_pixel" &&
      pCoordinateTransformationMode != "align_corners" &&
      pCoordinateTransformationMode != "asymmetric")
    return "Resize: the interpreter does not support coordinate_transformation_mode " +
           pCoordinateTransformationMode;
  if (pX.size() != 4 || pY.size() != 4)
    return "Resize: the interpreter resizes NCHW tensors (two-dimensional planes), not an input "
           "of dims " + dimsText(pX);
  if (pX[0] != pY[0] || pX[1] != pY[1])
    return "Resize: the interpreter resizes the height and width only (input " + dimsText(pX) +
           ", output " + dimsText(pY) + ")";
  return std::string();
}

template <typename T>
void computeResize(const Tensor& pX, const Tensor* pRoi, Tensor& pY,
                   std::string pCoordinateTransformationMode, int64_t pExcludeOutside,
                   std::string pMode, double, double pExtrapolationValue,
                   std::string pNearestMode) {
  const std::string why = resizeRefusal(pX.dims, pY.dims, pCoordinateTransformationMode,
                                        pExcludeOutside, pMode, pExtrapolationValue, pNearestMode);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
  if (pRoi && !pRoi->dims.empty() && pRoi->data->bytes()) {
    // Only the identity region of a four-dimensional input is computed.
    static const float identity[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    const int64_t n = countOf(*pRoi);
    const float* roi = elements<float>(*pRoi);
    if (pRoi->kind() == onnc::Value::kFloat)
      for (int64_t i = 0; i < n && i < 8; ++i)
        if (roi[i] < identity[i] || roi[i] > identity[i])
          Logging(1).printf("Resize: Unsupport rois yet");
  }
  resizeByConv<T>(pX, pY, pCoordinateTransformationMode, pMode, pNearestMode);
}

template void computeResize<float>(const Tensor&, const Tensor*, Tensor&, std::string, int64_t,
                                   std::string, double, double, std::string);
template void computeResize<float16>(const Tensor&, const Tensor*, Tensor&, std::string, int64_t,
                                     std::string, double, double, std::string);
template void computeResize<int8_t>(const Tensor&, const Tensor*, Tensor&, std::string, int64_t,
                                    std::string, double, double, std::string);

} // namespace qelv
