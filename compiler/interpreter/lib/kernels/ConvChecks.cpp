//===- ConvChecks.cpp - Convolution geometry and the NPU's limits --------===//
//
// The shape of a convolution from its tensors and attributes, and the NPU's
// convolution limits (channels, kernel, stride, padding) that every instance
// enforces before it computes anything, so that the interpreter never
// computes a convolution the NPU cannot run; the weights' quantisation and
// the bias shift of the integer instances.
//
//===----------------------------------------------------------------------===//
#include "ConvCommon.h"

#include <qelv/ConvLimits.h>
#include <qelv/QELVTargetType.h>

#include <algorithm>
#include <cmath>

namespace qelv {

using namespace interp;

//===----------------------------------------------------------------------===//
// Geometry and limits
//===----------------------------------------------------------------------===//

namespace interp {

namespace {

// Reads a list that may be short. Missing entries take the default one by one, so strides of [2]
// mean 2 down and 1 across, not 2 both ways.
int64_t at(const Ints& pList, size_t pIndex, int64_t pDefault) {
  return pIndex < pList.size() ? pList[pIndex] : pDefault;
}

} // namespace

ConvShape convShape(const char* pOp, const onnc::Tensor& pX, const onnc::Tensor& pY,
                    const Ints& pStrides, const Ints& pKernelShape, const Ints& pPads,
                    int pGroup, int pDilation, uint32_t pTarget) {
  if (pX.dims.size() != 4 || pY.dims.size() != 4)
    fatal(1, "%s: the interpreter runs two-dimensional convolutions: input %s, output %s", pOp,
          dimsText(pX.dims).c_str(), dimsText(pY.dims).c_str());
  // The kernel has no default, and its two entries are read below without a bounds check.
  if (pKernelShape.size() < 2)
    fatal(1, "%s: kernel_shape %s needs two values", pOp, dimsText(pKernelShape).c_str());
  ConvShape s;
  s.N = pY.dims[0];
  s.Cin = pX.dims[1];
  s.Hin = pX.dims[2];
  s.Win = pX.dims[3];
  s.Cout = pY.dims[1];
  s.Hout = pY.dims[2];
  s.Wout = pY.dims[3];
  s.kH = pKernelShape[0];
  s.kW = pKernelShape[1];
  s.sH = at(pStrides, 0, 1);
  s.sW = at(pStrides, 1, 1);
  // Pads follow the ONNX order, all begins before all ends: [1, 2, 3, 4] is top 1, left 2, bottom
  // 3, right 4.
  s.padTop = at(pPads, 0, 0);
  s.padLeft = at(pPads, 1, 0);
  s.padBottom = at(pPads, 2, 0);
  s.padRight = at(pPads, 3, 0);
  s.dilation = pDilation;
  s.group = pGroup;
  // The test for a group below 1 comes first, so that the remainders cannot divide by zero.
  if (pGroup < 1 || s.Cin % pGroup != 0 || s.Cout % pGroup != 0)
    fatal(1, "%s: a group of %d does not divide %lld input and %lld output channels", pOp,
          pGroup, static_cast<long long>(s.Cin), static_cast<long long>(s.Cout));
  if (pDilation < 1)
    fatal(1, "%s: invalid dilation %d", pOp, pDilation);
  s.CinG = s.Cin / pGroup;
  s.CoutG = s.Cout / pGroup;
  // 32 channels in and out with group 32 are depthwise. 64 outputs from the same input give CoutG
  // 2 and count as an ordinary convolution, as does a single channel with group 1.
  s.depthwise = s.CoutG == 1 && s.CinG == 1 && pGroup > 1;
  // Must stay last, because it reads the fields filled in above, depthwise included.
  checkConvLimits(s, pTarget);
  return s;
}

// Grouping shows in the layer only through its kind; a grouped convolution that is not depthwise
// is checked as a plain one with its full channel counts.
void checkConvLimits(const ConvShape& pShape, uint32_t pTarget) {
  ConvLayer layer;
  layer.kind = pShape.depthwise ? ConvLayer::Depthwise : ConvLayer::Conv;
  layer.inChannels = pShape.Cin;
  layer.outChannels = pShape.Cout;
  layer.kernelH = pShape.kH;
  layer.kernelW = pShape.kW;
  layer.strideH = pShape.sH;
  layer.strideW = pShape.sW;
  layer.padTop = pShape.padTop;
  layer.padLeft = pShape.padLeft;
  layer.padBottom = pShape.padBottom;
  layer.padRight = pShape.padRight;
  requireConvLimits(pTarget, layer);
}

// Compares element counts, not dimensions, so a flattened or larger tensor passes. A null bias
// means there is none to check.
void checkConvOperands(const char* pOp, const ConvShape& pShape, const onnc::Tensor& pW,
                       const onnc::Tensor* pB) {
  const int64_t weights = pShape.Cout * pShape.weightsPerChannel();
  if (countOf(pW) < weights)
    fatal(1, "%s: weight %s holds fewer than the %lld weights of %lld channels", pOp,
          dimsText(pW.dims).c_str(), static_cast<long long>(weights),
          static_cast<long long>(pShape.Cout));
  if (pB && countOf(*pB) < pShape.Cout)
    fatal(1, "%s: bias %s holds fewer than %lld values", pOp, dimsText(pB->dims).c_str(),
          static_cast<long long>(pShape.Cout));
}

// Without scales the factor is 1, and zeroPoint below likewise falls back to 0, so an unquantised
// weight stands for its own stored value. A per-tensor weight uses entry 0 for any channel.
float WeightQuant::scale(int64_t pChannel) const {
  if (!scales || scales->empty())
    return 1.0f;
  return (*scales)[perChannel ? pChannel : 0];
}

int32_t WeightQuant::zeroPoint(int64_t pChannel) const {
  if (!zeroPoints || zeroPoints->empty())
    return 0;
  return (*zeroPoints)[perChannel ? pChannel : 0];
}

// The result points into pW's own lists, so pW must outlive it.
WeightQuant weightQuant(const char* pOp, const onnc::Tensor& pW, int64_t pChannels) {
  WeightQuant q;
  q.perChannel = pW.qmethod == "channel";
  q.scales = &pW.scale;
  q.zeroPoints = &pW.zeroPoint;
  // scale() and zeroPoint() index by channel without a bounds check, so both lists must cover
  // pChannels here: 64 channels need 64 of each.
  if (q.perChannel && (static_cast<int64_t>(pW.scale.size()) < pChannels ||
                       static_cast<int64_t>(pW.zeroPoint.size()) < pChannels))
    fatal(1, "%s: per-channel weight '%s' has %zu scales and %zu zero points for %lld channels",
          pOp, pW.getName().c_str(), pW.scale.size(), pW.zeroPoint.size(),
          static_cast<long long>(pChannels));
  // max_element on an empty list returns the end, which must not be dereferenced; largestScale
  // then keeps its initial value.
  if (!pW.scale.empty())
    q.largestScale = *std::max_element(pW.scale.begin(), pW.scale.end());
  return q;
}

} // namespace interp

} // namespace qelv
