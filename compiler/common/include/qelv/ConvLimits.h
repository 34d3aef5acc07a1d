//===- ConvLimits.h - What one convolution layer of the NPU may be --------===//
//
// The NPU runs a convolution only within its generation's limits: input
// channels, kernel sides (shorter for a depthwise convolution), strides and
// pads. The figures are fields of the target description (targets.table):
// the check that the backend runs before emission, the emitters and the host
// run's convolution kernels all take them from here, so that a build refuses
// exactly the layers that its compiled form could not run, with the message
// of the host run:
//
//     qelv::ConvLayer layer = ...;            // read off a Conv's tensors
//     std::string fault = qelv::convLimitFault(qelv::convLimits(gen), layer);
//     // "Conv: Invalid stride width of 16. Must be an integer in [1, 7]"
//
//===----------------------------------------------------------------------===//
#ifndef QELV_CONVLIMITS_H
#define QELV_CONVLIMITS_H

#include <qelv/QELVTargetType.h>

#include <cstdint>
#include <string>

struct QELVTargetParams;

namespace qelv {

struct ConvLimits {
  int32_t channels = 0;        ///< input channels (and kernels of a transposed convolution)
  int32_t kernel = 0;          ///< kernel side
  int32_t depthwiseKernel = 0; ///< kernel side of a depthwise convolution
  int32_t deconvKernel = 0;    ///< kernel side of a transposed convolution
  int32_t stride = 0;          ///< stride on either axis
  int32_t pad = 0;             ///< each pad
};

/// The limits in a generation's block.
ConvLimits convLimits(const QELVTargetParams& pParams);
/// The limits of pGeneration; for Unknown the tightest of every generation.
ConvLimits convLimits(TargetGeneration pGeneration);

/// One convolution layer as the NPU sees it.
struct ConvLayer {
  enum Kind { Conv, Depthwise, Deconv } kind = Conv;
  int64_t inChannels = 0;
  int64_t outChannels = 0;
  int64_t kernelH = 0, kernelW = 0;
  int64_t strideH = 1, strideW = 1;
  int64_t padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
};

/// The first limit pLayer exceeds, in the host run's order and words
/// ("Depthwise: Invalid kernel height of 9. Must be an integer in [1, 8]");
/// empty when the layer fits. Channel, kernel and stride values are compared
/// as signed 64-bit integers (zero, negative values and values beyond int32
/// fail, the message naming the whole value), pads as unsigned 64-bit values
/// (a negative pad fails).
/// A transposed convolution is checked for its input channels, kernel width,
/// kernel height and kernels, in that order.
std::string convLimitFault(const ConvLimits& pLimits, const ConvLayer& pLayer);

/// Ends the run (qelv::fatal) with convLimitFault's message when pLayer
/// exceeds the limits of the generation of target type pTarget (an unknown
/// type: the limits every generation keeps).
void requireConvLimits(uint32_t pTarget, const ConvLayer& pLayer);

} // namespace qelv

#endif
