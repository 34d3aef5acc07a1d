//===- ConvLimits.cpp - What one convolution layer of the NPU may be ------===//
#include <qelv/ConvLimits.h>

#include <qelv/Fatal.h>
#include <qelv/QELVTargetParams.h>

#include <algorithm>
#include <cstdio>

namespace qelv {

// Derives the bounds one convolution layer must keep from a target's parameters and checks layer
// descriptions against them. The check reports a violation as text and leaves the reaction to its
// caller; requireConvLimits chains the steps, from target type to generation to limits to check,
// and ends in fatal() when the text is not empty.
ConvLimits convLimits(const QELVTargetParams& pParams) {
  ConvLimits l;
  l.channels = pParams.hw_param_70;
  l.kernel = pParams.hw_param_55;
  l.depthwiseKernel = pParams.hw_param_57;
  l.deconvKernel = pParams.hw_param_58;
  l.stride = pParams.hw_param_56;
  l.pad = pParams.hw_param_59;
  return l;
}

// A generation that makeTargetParams refuses gets, field by field, the minimum over the
// generations it accepts, so a layer within the result fits each of them. With kernel limits of 31
// and 15, say, the answer is 15.
ConvLimits convLimits(TargetGeneration pGeneration) {
  QELVTargetParams params;
  if (makeTargetParams(params, pGeneration))
    return convLimits(params);
  bool first = true;
  ConvLimits tightest;
  for (unsigned g = 0; g < kNumTargetGenerations; ++g) {
    if (!makeTargetParams(params, static_cast<TargetGeneration>(g)))
      continue;
    const ConvLimits l = convLimits(params);
    // The first accepted generation is taken whole, since a minimum against the
    // default-constructed fields could let a default win.
    if (first) {
      tightest = l;
      first = false;
      continue;
    }
    tightest.channels = std::min(tightest.channels, l.channels);
    tightest.kernel = std::min(tightest.kernel, l.kernel);
    tightest.depthwiseKernel = std::min(tightest.depthwiseKernel, l.depthwiseKernel);
    tightest.deconvKernel = std::min(tightest.deconvKernel, l.deconvKernel);
    tightest.stride = std::min(tightest.stride, l.stride);
    tightest.pad = std::min(tightest.pad, l.pad);
  }
  return tightest;
}

namespace {

std::string invalid(const char* pKind, const char* pWhat, int64_t pValue, int32_t pLow,
                    int32_t pHigh) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s: Invalid %s of %lld. Must be an integer in [%d, %d]",
                pKind, pWhat, static_cast<long long>(pValue), pLow, pHigh);
  return text;
}

// The whole 64-bit value: one beyond int32 whose low half lies in range (a
// stride of 2^32 + 2) would pass as that half, and the kernels, which take
// the full value, index their per-stride tables with it.
bool within(int64_t pValue, int32_t pLow, int32_t pHigh) {
  return pValue >= pLow && pValue <= pHigh;
}

} // namespace

// Returns the first violation in a fixed order, or "" when there is none. Deconvolution is a
// separate branch that returns early: it checks the output channels, which the other kinds do not,
// and leaves stride and pads unchecked.
std::string convLimitFault(const ConvLimits& pLimits, const ConvLayer& pLayer) {
  if (pLayer.kind == ConvLayer::Deconv) {
    const char* kind = "Deconv";
    if (!within(pLayer.inChannels, 1, pLimits.channels))
      return invalid(kind, "input channel", pLayer.inChannels, 1, pLimits.channels);
    if (!within(pLayer.kernelW, 1, pLimits.deconvKernel))
      return invalid(kind, "kernel width", pLayer.kernelW, 1, pLimits.deconvKernel);
    if (!within(pLayer.kernelH, 1, pLimits.deconvKernel))
      return invalid(kind, "kernel height", pLayer.kernelH, 1, pLimits.deconvKernel);
    if (!within(pLayer.outChannels, 1, pLimits.channels))
      return invalid(kind, "kernels", pLayer.outChannels, 1, pLimits.channels);
    return "";
  }
  // Any kind that is neither Deconv nor Depthwise is held to the plain convolution limits.
  const bool depthwise = pLayer.kind == ConvLayer::Depthwise;
  const char* kind = depthwise ? "Depthwise" : "Conv";
  const int32_t kernel = depthwise ? pLimits.depthwiseKernel : pLimits.kernel;
  if (!within(pLayer.inChannels, 1, pLimits.channels))
    return invalid(kind, "input channel", pLayer.inChannels, 1, pLimits.channels);
  if (!within(pLayer.kernelW, 1, kernel))
    return invalid(kind, "kernel width", pLayer.kernelW, 1, kernel);
  if (!within(pLayer.kernelH, 1, kernel))
    return invalid(kind, "kernel height", pLayer.kernelH, 1, kernel);
  if (!within(pLayer.strideW, 1, pLimits.stride))
    return invalid(kind, "stride width", pLayer.strideW, 1, pLimits.stride);
  if (!within(pLayer.strideH, 1, pLimits.stride))
    return invalid(kind, "stride height", pLayer.strideH, 1, pLimits.stride);
  const struct {
    int64_t value;
    const char* name;
  } pads[] = {{pLayer.padTop, "pad_top"},
              {pLayer.padLeft, "pad_left"},
              {pLayer.padBottom, "pad_bottom"},
              {pLayer.padRight, "pad_right"}};
  // The unsigned casts let one comparison reject both ends: a pad of -1 becomes 2^64 - 1 and
  // exceeds the limit. This relies on the limit itself not being negative.
  for (const auto& p : pads)
    if (static_cast<uint64_t>(p.value) > static_cast<uint64_t>(pLimits.pad))
      return invalid(kind, p.name, p.value, 0, pLimits.pad);
  return "";
}

void requireConvLimits(uint32_t pTarget, const ConvLayer& pLayer) {
  const std::string fault = convLimitFault(convLimits(generationOfType(pTarget)), pLayer);
  if (!fault.empty())
    fatal(1, "%s", fault.c_str());
}

} // namespace qelv
