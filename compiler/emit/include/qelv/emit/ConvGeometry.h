//===- ConvGeometry.h - What every register emitter reads of a convolution -===//
//
// The shapes, attributes and precision records of a Conv as the Lite and V2
// convolution planners read them: a 5-D input folds its first two dims,
// missing dims count as 1, missing attributes take their defaults, and a
// float32 input is read as float16.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_CONVGEOMETRY_H
#define QELV_EMIT_CONVGEOMETRY_H

#include <qelv/QELVTargetContext.h>

#include <cstdint>
#include <vector>

namespace onnc {
class Conv;
class Tensor;
} // namespace onnc

namespace qelv {

struct ConvShape {
  int32_t N, C, H, W;     ///< input (a 5-D input folds its first two dims)
  int32_t K, Cg, kH, kW;  ///< weights
  int32_t oN, oK, oH, oW; ///< output
  int32_t dH, dW, sH, sW;
  int32_t padTop, padLeft, padBottom, padRight;
  int32_t dkH, dkW;       ///< dilated kernel extents
  bool depthwise;         ///< one input channel per kernel, group = kernels
  bool argbInput;         ///< input 0 comes from the model's InputOperator
  bool argbCapable;       ///< 1, 3 or 4 input channels
  bool hasBias;
  QELVPrecisionInfo in, out;
};

/// The precision record of a convolution input (float32 read as float16).
QELVPrecisionInfo convPrecisionOf(QELVTargetContext& pContext, const onnc::Tensor& pTensor);

ConvShape readConvShape(QELVTargetContext& pContext, const onnc::Conv& pConv);

/// A transposed convolution of one column (input W, kernel W and output W 1,
/// no dilation or pads along the width) turned to run along the width:
/// height and width of every shape and attribute are swapped.
void swapConvTransposeHW(std::vector<int32_t>& pInput, std::vector<int32_t>& pWeight,
                         std::vector<int32_t>& pEquivalent, std::vector<int32_t>& pOutput,
                         std::vector<int32_t>& pDilations, std::vector<int32_t>& pPads,
                         std::vector<int32_t>& pOutputPadding, std::vector<int32_t>& pStrides,
                         std::vector<int32_t>& pKernel);

} // namespace qelv

#endif
