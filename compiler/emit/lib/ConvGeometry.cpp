//===- ConvGeometry.cpp - What every register emitter reads of a convolution ===//
#include <qelv/emit/ConvGeometry.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/emit/EmitUtils.h>

#include <utility>
#include <vector>

namespace qelv {

namespace {

// Conv attribute lists may be shorter than the full form, so an entry that is absent takes the
// default passed in.
int32_t attr(const onnc::IntsAttr& pList, size_t pIndex, int32_t pDefault) {
  return pIndex < pList.size() ? static_cast<int32_t>(pList.at(pIndex)) : pDefault;
}

// A dim past the tensor's rank reads as 1, so a shape of fewer than four dims still fills all four
// extents.
int32_t dimAt(const std::vector<int64_t>& pDims, size_t pIndex) {
  return pIndex < pDims.size() ? static_cast<int32_t>(pDims[pIndex]) : 1;
}

} // namespace

// Float tensors are planned as 16-bit floats: kFloat asks for the precision of kFloat16, and other
// kinds are looked up as they are.
QELVPrecisionInfo convPrecisionOf(QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  const int kind = pTensor.kind() == onnc::Value::kFloat ? onnc::Value::kFloat16 : pTensor.kind();
  return pContext.getPrecisionInfo(kind);
}

ConvShape readConvShape(QELVTargetContext& pContext, const onnc::Conv& pConv) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pConv.getInput(0));
  const onnc::Tensor& w = *static_cast<const onnc::Tensor*>(pConv.getInput(1));
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pConv.getOutput(0));
  ConvShape s;
  std::vector<int64_t> xd = x.dims;
  // A 5-D input folds its first two dims into the batch: {2, 3, 8, 4, 4} is read as N 6, C 8, H 4,
  // W 4. Weight and output dims are taken as they stand.
  if (xd.size() == 5)
    xd = {xd[0] * xd[1], xd[2], xd[3], xd[4]};
  s.N = dimAt(xd, 0), s.C = dimAt(xd, 1), s.H = dimAt(xd, 2), s.W = dimAt(xd, 3);
  s.K = dimAt(w.dims, 0), s.Cg = dimAt(w.dims, 1), s.kH = dimAt(w.dims, 2), s.kW = dimAt(w.dims, 3);
  s.oN = dimAt(y.dims, 0), s.oK = dimAt(y.dims, 1), s.oH = dimAt(y.dims, 2), s.oW = dimAt(y.dims, 3);
  s.dH = attr(pConv.dilations, 0, 1), s.dW = attr(pConv.dilations, 1, 1);
  s.sH = attr(pConv.strides, 0, 1), s.sW = attr(pConv.strides, 1, 1);
  // ONNX lists all the begins before the ends, hence top, left, bottom, right.
  s.padTop = attr(pConv.pads, 0, 0), s.padLeft = attr(pConv.pads, 1, 0);
  s.padBottom = attr(pConv.pads, 2, 0), s.padRight = attr(pConv.pads, 3, 0);
  // Span of the dilated kernel: 3 taps with a dilation of 2 cover 2 * (3 - 1) + 1 = 5 rows.
  s.dkH = s.dH * (s.kH - 1) + 1;
  s.dkW = s.dW * (s.kW - 1) + 1;
  s.depthwise = isDepthwiseConv(pConv);
  s.argbInput = onnc::InputOperator::isKind(getDefiningOperator(x));
  s.argbCapable = s.C == 1 || s.C == 3 || s.C == 4;
  s.hasBias = pConv.getNumOfInputs() >= 3;
  s.in = convPrecisionOf(pContext, x);
  s.out = pContext.getPrecisionInfo(y.kind());
  return s;
}

void swapConvTransposeHW(std::vector<int32_t>& pInput, std::vector<int32_t>& pWeight,
                         std::vector<int32_t>& pEquivalent, std::vector<int32_t>& pOutput,
                         std::vector<int32_t>& pDilations, std::vector<int32_t>& pPads,
                         std::vector<int32_t>& pOutputPadding, std::vector<int32_t>& pStrides,
                         std::vector<int32_t>& pKernel) {
  // Indexed without size checks: the shapes and the pads need four entries, the dilations two.
  if (pInput[3] != 1 || pWeight[3] != 1 || pOutput[3] != 1 || pDilations[1] != 1 ||
      pPads[1] != 0 || pPads[3] != 0)
    return;
  for (std::vector<int32_t>* d : {&pInput, &pWeight, &pEquivalent, &pOutput})
    std::swap((*d)[2], (*d)[3]);
  for (std::vector<int32_t>* d : {&pDilations, &pStrides, &pKernel, &pOutputPadding})
    if (d->size() >= 2)
      std::swap((*d)[0], (*d)[1]);
  // Each half of the pads swaps its own pair: {1, 0, 2, 0} becomes {0, 1, 0, 2}.
  std::swap(pPads[0], pPads[1]);
  std::swap(pPads[2], pPads[3]);
  QELV_LOG_D("ConvTranspose do swap: h <--> w");
}

} // namespace qelv
