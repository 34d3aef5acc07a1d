//===- ConvCore.cpp - The T3 convolution core -------------------------------===//
//
// One task's convolution pass: the accumulator truncation and the bias
// scales, the front end (feature and weight geometry and addresses), the
// model-input normalisation of a packed-pixel input, the accumulator, output
// and bias-read stages, the CBUF banks and reuse flags, the multi-surface
// rewrites and, last, the data-in line count.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/emit/t3/AccumulatorTruncation.h>

#include <onnc/IR/ComputeOperator.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace qelv {
namespace t3 {

namespace {

// The cast is unchecked, so the index must be one the operator has and its value a tensor. Callers
// test getNumOfInputs() > 2 before they ask for the bias at index 2.
const onnc::Tensor& tensorIn(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIdx));
}
const onnc::Tensor& tensorOut(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getOutput(pIdx));
}

// A tensor with no scale counts as scale 1, so the products and ratios taken with it stay defined.
float firstScale(const onnc::Tensor& pTensor) {
  return pTensor.scale.empty() ? 1.0f : pTensor.scale[0];
}
int32_t firstZeroPoint(const onnc::Tensor& pTensor) {
  return pTensor.zeroPoint.empty() ? 0 : pTensor.zeroPoint[0];
}
// An index past the end repeats the last scale, so a per-layer weight with a single scale answers
// for every channel. With scales {0.5, 0.25}, index 7 gives 0.25.
float scaleAt(const onnc::Tensor& pTensor, size_t pIdx) {
  if (pTensor.scale.empty())
    return 1.0f;
  return pIdx < pTensor.scale.size() ? pTensor.scale[pIdx] : pTensor.scale.back();
}
/// Whether range pIdx of a per-channel weight is [0, 0]: a channel whose
/// weights are all zero.
bool zeroRange(const onnc::Tensor& pTensor, size_t pIdx) {
  return pIdx < pTensor.min.size() && pIdx < pTensor.max.size() && pTensor.min[pIdx] == 0.0f &&
         pTensor.max[pIdx] == 0.0f;
}

// 20 rounded to a multiple of 16 gives 32. A step of zero or less returns the value as it is
// instead of dividing by it.
int32_t roundUpTo(int64_t pX, int64_t pA) {
  return static_cast<int32_t>(pA > 0 ? (pX + pA - 1) / pA * pA : pX);
}
int32_t ceilOf(int64_t pX, int64_t pA) { return static_cast<int32_t>((pX + pA - 1) / pA); }
// 0 and 1 are kept as they are, and everything from 2 up goes to the next multiple of 4: 1 stays
// 1, 2 gives 4, 15 gives 16. A 1x1 plane therefore has a stride of 1.
int32_t align4(int64_t pX) { return static_cast<int32_t>(pX < 2 ? pX : (pX + 3) / 4 * 4); }

/// Nearest integer, halves to even.
int64_t roundEven(double pX) { return static_cast<int64_t>(std::nearbyint(pX)); }

/// The bias value i of a float32 bias constant (0 outside its data).
float biasValue(const onnc::Tensor& pBias, size_t pIdx) {
  // Only float data is read. An int32 bias gives 0 here, so it adds nothing to the range that
  // accumulatorTruncation() works from.
  if (!pBias.data || pBias.kind() != onnc::Value::kFloat)
    return 0.0f;
  const size_t count = pBias.data->size / sizeof(float);
  if (pIdx >= count)
    return 0.0f;
  return reinterpret_cast<const float*>(pBias.data->bytes())[pIdx];
}

/// The symbols every stage shares.
struct Plan {
  // The whole input cube. The lower-case fields on the next line are the part of it that this task
  // reads.
  int32_t C = 0, H = 0, W = 0;
  int32_t n = 0, c = 0, h = 0, w = 0;
  // k is the tile's real kernel count and is used to index scales and channel factors. K below is
  // the same count after padding for the hardware, so the two must not be swapped.
  int32_t k = 0, kc = 0, KH = 0, KW = 0;
  int32_t Cout = 0, Hout = 0, Wout = 0;
  int32_t ko = 0, oh = 0, ow = 0;
  int32_t sy = 1, sx = 1, dy = 1, dx = 1;
  // Bi is the bytes per input value and A the input values per atom. Fi and Fo are the channels
  // missing to a full group in input and output, Pi and Po the plane sizes aligned by align4(),
  // and G the output tile's channels in atoms, rounded up.
  int32_t Bi = 1, A = 16, Fi = 0, Fo = 0, Pi = 0, Po = 0, G = 0;
  int32_t K = 0, L = 0;
  // perChannel is only set together with isInt, and pcDw only together with perChannel, so a test
  // of pcDw implies both others.
  bool isInt = false, perChannel = false, pcDw = false, argb = false;
  int32_t clip = 0;
  int32_t enable = 1;
  // The codes hold these defaults until an emitter overwrites them from the target context.
  // emitConvTransposeCore() overwrites only the int8 and int16 ones.
  int32_t int8Code = 0, int16Code = 1, fp16Code = 2, bf16Code = 3, int32Code = 4;
};

// The channels needed to fill the last group, which is 16 channels for 8-bit values and 8
// otherwise. 20 channels of 8 bits need 12 more, at 16 bits they need 4, and 32 channels need
// none.
int32_t fillOf(int32_t pChannels, int32_t pBits) {
  const int32_t g = pBits == 8 ? 16 : 8;
  return pChannels % g == 0 ? 0 : g - pChannels % g;
}

/// An int32 bias constant of the model brought down by pShift more bits:
/// its values were quantised for the shift its scales gave, and the task
/// adds them to an accumulator truncated by pShift bits more. Its scales
/// say so, for every channel (the interpreter and the bias records read the
/// values in those units). A bias view of a layer (a recurrent layer's gate
/// bias) shares its layer's values and is left to that layer, which checks
/// its views' scales.
void requantiseBias(onnc::Tensor& pBias, int32_t pShift) {
  // Anything but an int32 initializer with data is left untouched, values and scales alike. The
  // change is made in place on the model's tensor, so the caller must pass only the bits that the
  // values have not yet given up, or they would be shifted twice.
  const onnc::ComputeOperator* def = getDefiningOperator(pBias);
  if (!def || !onnc::Initializer::isKind(def) || pBias.kind() != onnc::Value::kInt32 || !pBias.data ||
      !pBias.data->bytes())
    return;
  int32_t* v = reinterpret_cast<int32_t*>(pBias.data->bytes());
  // With pShift 2 the factor is 0.25: a value of 10 becomes 2.5 and rounds to the even 2, while
  // the scale below is multiplied by 4, so value times scale still stands for the same real bias
  // up to rounding.
  const double down = std::ldexp(1.0, -pShift);
  for (size_t i = 0, n = static_cast<size_t>(pBias.data->size / 4); i < n; ++i)
    v[i] = static_cast<int32_t>(roundEven(static_cast<double>(v[i]) * down));
  for (float& s : pBias.scale)
    s = static_cast<float>(static_cast<double>(s) * std::ldexp(1.0, pShift));
}

/// The fractional bits of a per-channel tile's channel factors: the record
/// of a fixed-point weight gives them after its pKernels multipliers.
int32_t channelFractionBits(const onnc::Tensor& pW, int32_t pKernels) {
  // With qcoeff 2 the scale list holds the multipliers at indices 0 to pKernels - 1 and the
  // fractional bits at index pKernels, so a wrong kernel count would read a multiplier as the bit
  // count. Other weights use 14 bits.
  return pW.qcoeff == 2 ? static_cast<int32_t>(scaleAt(pW, static_cast<size_t>(pKernels))) : 14;
}

/// The powers of two of a truncation by pClip bits beyond the channel
/// factors' fractional bits, which the output conversion takes.
int32_t channelExcess(const onnc::Tensor& pW, int32_t pKernels, int32_t pClip) {
  // With 14 fractional bits, a truncation of 16 leaves 2 bits to the output conversion and a
  // truncation of 10 leaves none.
  return std::max(0, pClip - channelFractionBits(pW, pKernels));
}

/// The requantisation multiplier pM and the output conversion's right shift
/// pShift of a tile's pKernels kernels, whose sums are truncated by pClip bits. A
/// per-channel tile's channel factor takes the truncation up to its
/// fractional bits and leaves the rest to the output conversion; a
/// truncation past both (a shift below 0) is refused.
void requantisationFactor(const onnc::Tensor& pX, const onnc::Tensor& pW, const onnc::Tensor& pY,
                          const Plan& p, bool pAllScales, int32_t pKernels, int32_t pClip, int16_t& pM,
                          int32_t& pShift) {
  int16_t m = 0;
  int32_t s = 0;
  // A weight with qcoeff 2 already carries its fixed-point factor. Per channel, the factors are
  // applied channel by channel, so the common one is the neutral 1 with shift 0; otherwise
  // scale[0] is the multiplier and scale[1] the shift.
  if (pW.qcoeff == 2) {
    if (p.perChannel) {
      m = 1;
      s = 0;
    } else {
      m = static_cast<int16_t>(static_cast<int32_t>(scaleAt(pW, 0)));
      s = static_cast<int32_t>(scaleAt(pW, 1));
    }
  } else {
    // One output multiplier serves all kernels, so it is built from the largest weight scale.
    // Per-channel tiles look at every scale, and per-layer ones only do so when pAllScales asks
    // for it.
    float best = scaleAt(pW, 0);
    const size_t count = pAllScales || p.perChannel ? std::max<size_t>(pW.scale.size(), 1) : 1;
    for (size_t i = 1; i < count; ++i)
      best = std::max(best, scaleAt(pW, i));
    // The real factor is input scale times weight scale over output scale; floatToFixed16 turns it
    // into the multiplier m and the right shift s.
    const float product = best * firstScale(pX);
    floatToFixed16(m, s, product / firstScale(pY));
  }
  pM = m;
  // The sums arrive already shifted down, so the output shift gives those bits back. With s = 20,
  // a clip of 16 and 14 fractional bits, a per-channel tile shifts by 20 - 2 = 18 and a per-layer
  // one by 20 - 16 = 4.
  pShift = p.perChannel ? s - channelExcess(pW, pKernels, pClip) : s - pClip;
  if (pShift < 0)
    throw Refusal(kBiasShiftPastOutputShift);
}

/// The accumulator truncation and the bias scales it asks for.
int32_t truncation(const QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                   const ConvParams& pParams, Plan& pPlan) {
  (void)pContext;
  const onnc::Tensor& x = tensorIn(pConv, 0);
  const onnc::Tensor& wt = tensorIn(pConv, 1);
  const onnc::Tensor& y = tensorOut(pConv, 0);
  int32_t clip = 0;
  // Float convolutions are not truncated, and their bias is left alone.
  if (!pPlan.isInt)
    return clip;
  const float sIn = firstScale(x);
  // The const is cast away because the bias tensor of the model itself is rewritten further down,
  // values and scales. Whatever reads that bias after this call sees the new units.
  onnc::Tensor* bias = pParams.hasBias && pConv.getNumOfInputs() > 2
                           ? const_cast<onnc::Tensor*>(&tensorIn(pConv, 2))
                           : nullptr;
  if (bias && wt.qcoeff != 2) {
    // The first estimate is the shift already built into the bias scale, relative to weight scale
    // times input scale. A negative one cannot be expressed as a truncation and is refused.
    clip = biasShift(firstScale(*bias), scaleAt(wt, 0), sIn);
    if (clip < 0)
      throw Refusal(kNegativeBiasShift);
  }
  // This is kept apart because the bias values were quantised for this shift. Only what is added
  // beyond it may be taken off them later.
  const int32_t quantisedShift = clip;
  // Only weights with qcoeff 0 have the truncation widened by the output range; the others keep
  // the shift found from the bias, or 0 without one.
  if (wt.qcoeff == 0) {
    const int32_t b = pParams.outputPrec.bits;
    const float sOut = firstScale(y);
    const int32_t zOut = firstZeroPoint(y);
    float lo, hi;
    // A recorded range of the output is preferred. Without it, the widest range that the output's
    // codes can express is used.
    if (!y.min.empty() && !y.max.empty()) {
      lo = y.min[0];
      hi = y.max[0];
    } else {
      codeRange(b, sOut, zOut, lo, hi);
    }
    // A per-layer weight has the same scale everywhere, so one entry stands for the whole tile; a
    // per-channel one needs an entry for each kernel of the tile.
    const int32_t m = pPlan.perChannel ? pParams.kernelTile[0] : 1;
    std::vector<TruncatedChannel> channels(static_cast<size_t>(std::max(m, 0)));
    for (int32_t i = 0; i < m; ++i) {
      TruncatedChannel& c = channels[static_cast<size_t>(i)];
      c.weightScale = scaleAt(wt, static_cast<size_t>(i));
      c.zeroWeights = pPlan.perChannel && zeroRange(wt, static_cast<size_t>(i));
      c.bias = bias ? biasValue(*bias, static_cast<size_t>(i)) : 0.0f;
    }
    // accumulatorTruncation() may return a negative number for small sums. The maximum with clip,
    // which is at least 0 here, keeps the result a valid shift.
    clip = std::max(clip, accumulatorTruncation(lo, hi, sIn, channels, bias != nullptr));
  }
  if (bias && wt.qcoeff != 2) {
    // A truncation the output conversion cannot take back is refused
    // before the bias is brought onto it.
    int16_t m = 0;
    int32_t shift = 0;
    // The call is made for its refusal alone, and m and shift are dropped. It has to come before
    // requantiseBias(), since a refusal after it would leave the model's bias already changed. An
    // int32 output has no output conversion, so there is nothing to check.
    if (pParams.outputPrec.prec_code != pPlan.int32Code)
      requantisationFactor(x, wt, y, pPlan, false, pPlan.k, clip, m, shift);
    // Only the extra bits are passed: with a quantised shift of 3 and a final clip of 5, the
    // values are divided by 4.
    if (clip > quantisedShift)
      requantiseBias(*bias, clip - quantisedShift);
    // The list is only ever grown, so scales past this tile's channels survive. The entries added
    // here are filled with a placeholder that the loop below replaces.
    const size_t count = pPlan.perChannel ? static_cast<size_t>(pParams.kernelTile[0]) : 1;
    if (bias->scale.size() < count)
      bias->scale.resize(count, firstScale(*bias));
    for (size_t i = 0; i < count; ++i) {
      // One bias unit is now input scale times weight scale times 2^clip. For scales 0.5 and 0.25
      // and a clip of 3 that is 0.125 * 8 = 1.0.
      const float base = sIn * scaleAt(wt, i);
      bias->scale[i] = static_cast<float>(static_cast<double>(base) * std::ldexp(1.0, clip));
    }
  }
  return clip;
}

void frontEndFirst(const QELVTargetContext& pContext, const ConvParams& pParams, const Plan& p,
                   QELVRegisterTask& t) {
  (void)pContext;
  t.setReg1004Bits1_1(p.enable);
  t.setReg1004Bits2_1(p.enable);
  t.setReg1004Bits3_1(p.enable);
  t.setReg1008Bits0_1(1);
  // The mode is 3 for depthwise and 0 otherwise. Bit 2 of the same register is set later for
  // per-channel depthwise tiles in outputStages(), and lies inside this field, so the order of the
  // two writes matters.
  t.setReg100CBits0_3(pParams.isDepthwise ? 3 : 0);
  t.setReg100CBits4_4(pParams.inputPrec.prec_code);
  // A bf16 input imposes its own code on the weight field; for all other inputs the weights' stage
  // code is used.
  t.setReg100CBits8_4(pParams.inputPrec.prec_code == p.bf16Code ? pParams.inputPrec.prec_code
                                                                 : pParams.weightPrec.stage_code);
  t.setReg1014Bits0_3(p.sx);
  t.setReg1014Bits3_3(p.sy);
  t.setReg1014Bits8_3(0);
  t.setReg1014Bits11_3(0);
  t.setReg1014Bits16_5(p.dx - 1);
  t.setReg1014Bits21_5(p.dy - 1);
  // The aligned channel count and the index of the last real channel go side by side: 20 channels
  // with 16 values per atom give 32 and 19.
  t.setReg1024Bits0_16(roundUpTo(p.c, p.A));
  t.setReg1024Bits16_14(p.c - 1);
  // The channels of one stored kernel: a packed-pixel input pads its channels to 4, anything else
  // uses the padded line length L.
  const int32_t cl = p.argb ? roundUpTo(p.C, 4) : p.L;
  // The product is taken in 64 bits before it is cut to the register's 32. For L = 32, K = 16, a
  // 3x3 kernel and one-byte weights it is 32 * 16 * 9 = 4608 bytes. Per-channel depthwise weights
  // occupy twice their plain size.
  const int64_t wb = static_cast<int64_t>(cl) * (pParams.isDepthwise ? 1 : p.K) * p.KH * p.KW *
                     pParams.weightPrec.bytes * (p.pcDw ? 2 : 1);
  t.setReg1030Bits0_32(static_cast<uint32_t>(wb));
  // The size per kernel is derived from what the register holds, so the total, the size per kernel
  // and the kernel count agree: 4608 bytes over 16 kernels give 288. Per-channel depthwise counts
  // as 2 kernels of half the total, plain depthwise as a single kernel.
  const uint32_t back = t.getReg1030Bits0_32();
  uint32_t perKernel = back;
  if (p.pcDw)
    perKernel = back / 2;
  else if (!pParams.isDepthwise)
    perKernel = p.K > 0 ? back / static_cast<uint32_t>(p.K) : 0;
  t.setReg1034Bits0_19(perKernel);
  t.setReg1038Bits0_14(p.pcDw ? 2 : (pParams.isDepthwise ? 1 : p.K));
  t.setReg1038Bits16_5(p.KH);
  t.setReg1038Bits24_5(p.KW);
}

void normalisation(const QELVTargetContext& pContext, const onnc::Tensor& pFeature,
                   const Plan& p, bool pOddMask, QELVRegisterTask& t) {
  // The neutral setting comes first: offset 0, multiplier 1 and shift 0 for all four channels.
  // Inputs that are not packed pixels keep it, and so do packed ones for which no normalisation is
  // found.
  t.setReg104CBits2_1(0);
  t.setReg104CBits3_1(1);
  t.setReg104CBits4_6(0);
  t.setReg104CBits10_6(0);
  t.setReg104CBits16_6(0);
  t.setReg104CBits22_6(0);
  t.setReg1050Bits0_16(0);
  t.setReg1054Bits0_16(0);
  t.setReg1058Bits0_16(0);
  t.setReg105CBits0_16(0);
  t.setReg1050Bits16_16(1);
  t.setReg1054Bits16_16(1);
  t.setReg1058Bits16_16(1);
  t.setReg105CBits16_16(1);
  if (!p.argb)
    return;
  const float sIn = firstScale(pFeature);
  const float z = static_cast<float>(firstZeroPoint(pFeature));
  t.setReg104CBits3_1(0);
  // The entry under the input's own name wins; otherwise the first entry of the map is taken. With
  // an empty map or a null entry the function returns, leaving the neutral factors but bit 3 of
  // 104C already cleared.
  auto entry = pContext.normalizations.find(pFeature.getName());
  if (entry == pContext.normalizations.end())
    entry = pContext.normalizations.begin();
  if (entry == pContext.normalizations.end() || !entry->second)
    return;
  const QELVNormalize& norm = *entry->second;
  int32_t mult[4] = {1, 1, 1, 1}, shift[4] = {0, 0, 0, 0}, offset[4] = {0, 0, 0, 0};
  uint32_t mask = 0;
  // Only the channels that exist are converted, at most four. The others keep multiplier 1, shift
  // 0 and offset 0, and a channel without a listed deviation or mean uses 1 and 0.
  for (int32_t i = 0; i < std::min(p.C, 4); ++i) {
    const float stdv = i < static_cast<int32_t>(norm.stds.size()) ? norm.stds[i] : 1.0f;
    const float mean = i < static_cast<int32_t>(norm.means.size()) ? norm.means[i] : 0.0f;
    const InputConversion c = qelv::inputConversion(stdv, mean, sIn, static_cast<int32_t>(z));
    // A non-empty text means that the conversion cannot be held by the registers. The task is
    // refused before any of the converted factors is written.
    const std::string unheld = qelv::unheldInputFactor(i, c);
    if (!unheld.empty())
      throw Refusal(unheld);
    // The offset is kept before its shift and stored after it, so -3 with a shift of 2 becomes
    // -12. The detour through an unsigned value keeps the left shift of a negative number defined.
    const int32_t o = c.offset32(), sh = c.shift;
    mult[i] = c.mantissa;
    shift[i] = sh;
    if (o & 1)
      mask |= 1u << i;
    offset[i] = static_cast<int32_t>(static_cast<uint32_t>(o) << sh);
  }
  // One bit for each channel whose unshifted offset is odd: offsets 3, 4 and 5 in channels 0 to 2
  // give the mask 5. Only the plain convolution asks for it; the transposed one passes false.
  if (pOddMask)
    t.setReg104CBits28_4(mask);
  t.setReg104CBits0_1(0);
  t.setReg108CBits0_32(255);
  t.setReg1094Bits0_32(0);
  t.setReg1050Bits16_16(static_cast<uint32_t>(mult[0]));
  t.setReg1054Bits16_16(static_cast<uint32_t>(mult[1]));
  t.setReg1058Bits16_16(static_cast<uint32_t>(mult[2]));
  t.setReg105CBits16_16(static_cast<uint32_t>(mult[3]));
  t.setReg104CBits4_6(static_cast<uint32_t>(shift[0]));
  t.setReg104CBits10_6(static_cast<uint32_t>(shift[1]));
  t.setReg104CBits16_6(static_cast<uint32_t>(shift[2]));
  t.setReg104CBits22_6(static_cast<uint32_t>(shift[3]));
  t.setReg1050Bits0_16(static_cast<uint32_t>(offset[0]));
  t.setReg1054Bits0_16(static_cast<uint32_t>(offset[1]));
  t.setReg1058Bits0_16(static_cast<uint32_t>(offset[2]));
  t.setReg105CBits0_16(static_cast<uint32_t>(offset[3]));
}

/// The packed-pixel format and the weight fetch (address doubled for
/// per-channel depthwise weights).
void pixelFormatAndWeights(const ConvParams& pParams, const onnc::Tensor& pWeight, const Plan& p,
                           QELVRegisterTask& t) {
  if (p.argb) {
    // Bit 15 turns the ARGB read on; bits 12-13 take the pixel format, the
    // low bits of the four-bit Lite/V2 code 8, 10, 11 (whose top bit is
    // that flag).
    t.setReg100CBits15_1(1);
    t.setReg100CBits12_4(p.C == 1 ? 0u : (p.C == 3 ? 2u : 3u));
  }
  t.setReg1090Bits0_1(0);
  t.setReg1090Bits1_1(0);
  t.setReg1090Bits2_1(0);
  t.setReg1090Bits4_1(0);
  t.setReg1104Bits0_24(0);
  // The offset is doubled by the same factor as the weight size in 1030, because every kernel
  // before this tile also takes twice the space.
  const uint32_t wOff = static_cast<uint32_t>(pParams.weightOffset) * (p.pcDw ? 2u : 1u);
  t.setReg1110TensorAddress(pWeight.getName(), wOff, 0, 0, 0);
  t.setReg1140Bits0_32(0);
  t.setReg1144Bits0_32(0);
}

void frontEndSecond(const ConvParams& pParams, const onnc::Tensor& pFeature,
                    const onnc::Tensor& pWeight, const Plan& p, QELVRegisterTask& t) {
  const bool sum = pParams.channelSum;
  t.setReg1060Bits0_1(sum ? 1 : 0);
  t.setReg1060Bits16_16(sum ? static_cast<uint32_t>(firstZeroPoint(pFeature)) : 0);
  // tileFields() and the transposed emitter read this field back: the value 3, for single-channel
  // pixels, halves the atom they count with.
  t.setReg1078Bits12_3(p.argb && p.C == 1 ? 3 : 4);
  t.setReg1078Bits31_1(p.argb && p.C == 1 ? 1 : 0);
  t.setReg1078Bits28_3(4);
  t.setReg1078Bits0_4(15);
  t.setReg1078Bits16_4(sum ? 1 : 15);
  // The last column index goes in both 16-bit halves: a width of 224 gives 223 in each.
  t.setReg118CBits0_32(static_cast<uint32_t>((p.w - 1) * 65536 + (p.w - 1)));
  // A channel sum replaces the channel fields of frontEndFirst() with ones rounded to 16, so it
  // has to run after it. For 20 int8 channels: 32 aligned, last index 31, 16 values per atom, 2
  // atoms, and 1 in both halves of 118C. tileFields() skips 1084 and 1088 for such a task so that
  // these values last.
  if (sum) {
    t.setReg107CBits0_28(1);
    t.setReg1080Bits0_28(1);
    t.setReg1024Bits0_16(roundUpTo(p.c, 16));
    t.setReg1024Bits16_14(t.getReg1024Bits0_16() - 1);
    t.setReg1088Bits0_16(16 / pParams.inputPrec.bytes);
    const uint32_t atoms = t.getReg1088Bits0_16();
    // The field is read back and tested, so a zero atom size gives 0 and no division.
    const uint32_t v = atoms ? t.getReg1024Bits0_16() / atoms : 0;
    t.setReg1084Bits16_11(v);
    t.setReg1084Bits0_11(1);
    t.setReg100CBits29_1(1);
    const uint32_t vb = t.getReg1084Bits16_11();
    t.setReg118CBits0_32((vb - 1) * 65536 + (vb - 1));
  } else {
    // A tile that covers the full input width uses a line stride of 4 * W with bit 29 clear; a
    // narrower tile or packed pixels use W with the bit set. lineCount() reads the bit later, so
    // the two must stay in step.
    t.setReg100CBits29_1(p.argb || p.w != p.W ? 1 : 0);
    t.setReg107CBits0_28(p.argb || p.w != p.W ? p.W : 4 * p.W);
    // A model input keeps its exact plane, other features the aligned one: 3 rows of 5 give 15 or
    // 16.
    t.setReg1080Bits0_28(pParams.fromModelInput ? p.H * p.W : p.Pi);
  }
  pixelFormatAndWeights(pParams, pWeight, p, t);
}

/// The output cube and address of a tile.
void outputGeometry(const Plan& p, const std::string& pOutput, int64_t pOffset, QELVRegisterTask& t) {
  // Sizes are stored as the last index, one less than the count. The output and 500C/5010 fields
  // are copied back from 4030 and 4034, so the stages agree on one cube.
  t.setReg3014Bits0_16_v2(p.ow - 1);
  t.setReg3014Bits16_16(p.oh - 1);
  t.setReg4030Bits0_13(p.ow - 1);
  t.setReg4034Bits0_13(p.oh - 1);
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  t.setReg4020TensorAddress(pOutput, static_cast<uint32_t>(pOffset), 0, 0, 0);
  // The row gap is the rest of the output's row after a tile's row; a tile
  // of one row has no next row to skip to.
  t.setReg4038Bits0_13(p.oh == 1 ? 0u : static_cast<uint32_t>(p.Wout - 1) - t.getReg4030Bits0_13());
  // Both halves take the same gap: a tile 100 wide in an output 224 wide gives 223 - 99 = 124.
  t.setReg4038Bits16_13(t.getReg4038Bits0_13());
  t.setReg500CBits0_13(t.getReg4030Bits0_13());
  t.setReg5010Bits0_13(t.getReg4034Bits0_13());
}

/// The requantisation multiplier and shift of a tile's pKernels kernels.
void requantisation(const onnc::Tensor& pX, const onnc::Tensor& pW, const onnc::Tensor& pY,
                    const Plan& p, bool pAllScales, int32_t pKernels, QELVRegisterTask& t) {
  // requantisationFactor() throws on a negative shift, so the registers below are written only
  // with a shift they can hold as unsigned. The multiplier is cast to 16 unsigned bits to keep its
  // bit pattern from spreading into neighbouring fields.
  int16_t m = 0;
  int32_t shift = 0;
  requantisationFactor(pX, pW, pY, p, pAllScales, pKernels, p.clip, m, shift);
  t.setReg4080Bits0_32(static_cast<uint32_t>(firstZeroPoint(pY)));
  t.setReg4084Bits0_16(static_cast<uint16_t>(m));
  t.setReg4088Bits0_12(static_cast<uint32_t>(shift));
}

// Gives the last index of the channels after rounding up. Depthwise rounds the atoms of the output
// tile, so A = 16 and G = 2 with a depthwise atomic of 64 give 63; otherwise the padded kernel
// count is rounded, so K = 20 with an atomic of 32 gives 31.
int32_t accumulatorAtomic(const QELVTargetContext& pContext, const ConvParams& pParams,
                          const Plan& p) {
  const int32_t bits = pParams.weightPrec.bits;
  if (pParams.isDepthwise)
    return roundUpTo(p.A * p.G, pContext.getDepthwiseAtomic(bits)) - 1;
  return roundUpTo(p.K, pContext.getAtomicK(bits)) - 1;
}

// This needs the truncation already in 301C and the front end's 1078 and 100C fields already
// written. Later steps here read back fields set by earlier ones, and the channel-sum block
// overrides several of them, so the order of the steps is part of the result.
void outputStages(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                  const ConvParams& pParams, const Plan& p, const Task& pTask) {
  QELVRegisterTask& t = *pTask;
  const onnc::Tensor& x = tensorIn(pConv, 0);
  const onnc::Tensor& wt = tensorIn(pConv, 1);

  const bool dw = pParams.isDepthwise;
  const bool sum = pParams.channelSum;
  const int32_t zw = firstZeroPoint(wt);

  // Accumulator stage.
  t.setReg3004Bits1_1_v2(p.enable);
  t.setReg3004Bits2_1_v2(p.enable);
  t.setReg3004Bits3_1_v2(p.enable);
  t.setReg3008Bits0_1_v2(sum ? 0 : 1);
  t.setReg3010Bits1_1(dw ? 1 : 0);
  t.setReg3010Bits0_1_t3(dw ? 0 : 1);
  if (p.pcDw)
    t.setReg100CBits2_1(1);
  t.setReg3010Bits8_3(pParams.weightPrec.stage_code);
  t.setReg3018Bits0_16(accumulatorAtomic(pContext, pParams, p));
  // The truncation that emitConvCore() stored is read back and repeated in the upper field, one
  // higher for packed pixels unless the tile is per-channel depthwise.
  const uint32_t clipBack = t.getReg301CBits0_5_t3();
  t.setReg301CBits5_5(p.argb && !p.pcDw ? clipBack + 1 : clipBack);
  t.setReg3010Bits3_1(dw ? 1 : 0);

  // Output stage: the weights' zero point.
  if (!dw) {
    t.setReg4040Bits1_1(0);
    t.setReg4040Bits4_1(0);
    t.setReg4040Bits8_1_t3(1);
    t.setReg4048Bits0_1(p.perChannel ? 1 : 0);
    // The weight zero point is stored negated, in 17-bit two's complement: a zero point of 3 is
    // written as -3.
    t.setReg4054Bits0_17(static_cast<uint32_t>(-zw));
    t.setReg4040Bits16_3(2);
    // This bit marks the zero point as placed in 4054. The 1074 step below tests it, so a
    // non-depthwise tile writes the zero point there as well only when it is a channel sum.
    t.setReg4054Bits31_1(1);
  }
  t.setReg4004Bits1_1(p.enable);
  t.setReg4004Bits2_1(p.enable);
  t.setReg4004Bits3_1(p.enable);
  t.setReg4008Bits0_1(1);
  t.setReg400CBits1_3(2);
  t.setReg400CBits4_2(dw || sum ? 3 : 0);
  t.setReg400CBits7_2(15);
  t.setReg400CBits9_16(0);
  t.setReg400CBits25_1(0);
  t.setReg4010Bits0_2(pParams.weightPrec.stage_code);
  t.setReg4010Bits29_3(pParams.outputPrec.prec_code);
  // The code is read back from the register, so a float output sets the extra bit beside the
  // multiplier according to the precision really held there.
  const uint32_t outCode = t.getReg4010Bits29_3();
  if (outCode == static_cast<uint32_t>(p.fp16Code) || outCode == static_cast<uint32_t>(p.bf16Code))
    t.setReg4084Bits16_1(1);
  t.setReg4010Bits22_3(pContext.getPrecisionClass(pParams.outputPrec));
  t.setReg4050Bits29_3(pContext.getCbufLineCount(false, static_cast<int>(t.getReg400CBits4_2()),
                                                 pParams.outputPrec));
  t.setReg4058Bits0_4(t.getReg4050Bits29_3());
  // Mode 5 doubles the output surface stride. 40C0 further down is computed from this field, so it
  // takes the doubling with it.
  int mode = 0;
  pContext.getTaskConvertMode(pTask, mode);
  t.setReg4024Bits3_29(static_cast<uint32_t>(p.Po) * (mode == 5 ? 2u : 1u));
  t.setReg403CBits0_13(accumulatorAtomic(pContext, pParams, p));
  t.setReg403CBits16_13(p.K - 1);
  setConvBiasStage(t, pParams.hasBias);
  setFullRangeClamps(t);

  // Per-channel shift; the bias block of a per-channel tile carries more.
  int32_t biasOffset = pParams.biasOffset;
  // Both flags are read again for the bias read's 501C, so this block has to precede it.
  if (p.perChannel) {
    t.setReg4050Bits1_1_t3(0);
    t.setReg4050Bits0_1_t3(1);
    // The shift counts right shifts: a truncation beyond the factor's
    // fractional bits leaves its excess to the output conversion.
    const int32_t shift = channelFractionBits(wt, p.k) - p.clip + channelExcess(wt, p.k, p.clip);
    // The result is the larger of 0 and the fractional bits less the truncation: 14 bits and a
    // clip of 10 give 4, and a clip of 16 gives 14 - 16 + 2 = 0. The 2 left over was taken off the
    // output shift in requantisationFactor().
    t.setReg4040Bits9_6(static_cast<uint32_t>(shift));
    t.setReg4054Bits24_6(static_cast<uint32_t>(shift));
    // A per-channel bias record is larger than the plain one the offset was counted for: an offset
    // of 64 becomes 96 for depthwise and 128 otherwise.
    biasOffset = dw ? biasOffset + biasOffset / 2 : 2 * biasOffset;
  }
  const int32_t r = pContext.getAtomicRatioCode(pParams.outputPrec.bits, pParams.outputPrec.bits, dw);
  t.setReg4050Bits2_3(r);
  t.setReg4050Bits5_3(r);
  t.setReg4050Bits8_3(r);
  // A depthwise tile's weight zero-point unit holds one value for the layer,
  // per-channel weights too (the emitter refuses channels of different ones).
  if (p.isInt && (!p.perChannel || p.pcDw) && (sum || t.getReg4054Bits31_1() == 0))
    t.setReg1074Bits0_17(static_cast<uint32_t>(-zw));
  // These writes replace values set above for an ordinary tile, including the zero-point marker in
  // 4054, so they must stay after them.
  if (sum) {
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits1_1(0);
    t.setReg4040Bits16_3(2);
    t.setReg4040Bits8_1_t3(0);
    t.setReg4040Bits4_1(0);
    t.setReg4048Bits0_1(1);
    t.setReg4054Bits30_1(1);
    t.setReg4054Bits31_1(0);
    t.setReg400CBits25_1(1);
    // The output tile's channels in units of 128 bits, rounded up: 20 int8 channels are 160 bits
    // and give 2.
    t.setReg400CBits9_16(ceilOf(static_cast<int64_t>(p.ko) * pParams.outputPrec.bits, 128));
  }
  t.setReg4060Bits0_1(1);

  // Requantisation to the output's scale (an int32 output gets none).
  if (p.isInt && t.getReg4010Bits29_3() != static_cast<uint32_t>(p.int32Code)) {
    t.setReg4088Bits31_1(0);
    requantisation(x, wt, tensorOut(pConv, 0), p, false, p.k, t);
  }
  // The stride is scaled by the ratio code plus one, so a code of 0 keeps the stride and a code of
  // 1 doubles it.
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());

  // Bias read.
  t.setReg5044Bits4_1(1);
  if (pParams.hasBias && pConv.getNumOfInputs() > 2) {
    const onnc::Tensor& bias = tensorIn(pConv, 2);
    t.setReg5004Bits1_1(p.enable);
    t.setReg5004Bits2_1(p.enable);
    t.setReg5004Bits3_1(p.enable);
    t.setReg5008Bits0_1(1);
    // The bias read covers the same rounded channel range as the output stage, which is why it
    // copies 403C and does not compute it anew.
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    // The value is a sum of the flags left by the steps above. The per-channel flag gives 4, and
    // 4048 bit 0 gives 2 more except for a channel sum, which sets that bit for its own use.
    t.setReg501CBits1_3(8 * t.getReg4048Bits1_1() + 4 * t.getReg4050Bits0_1_t3() +
                        (sum ? 0 : 2 * t.getReg4048Bits0_1()) + t.getReg4040Bits7_1());
    t.setReg5020TensorAddress(bias.getName(), static_cast<uint32_t>(biasOffset), 0, 0, 0);
    t.setReg5044Bits1_2(dw || sum ? 3 : 0);
    t.setReg5044Bits5_2(pParams.outputPrec.stage_code == p.bf16Code ? pParams.outputPrec.stage_code
                                                                     : pParams.weightPrec.stage_code);
    t.setReg5044Bits13_2(15);
    t.setReg5044Bits15_3(pParams.weightPrec.stage_code);
    t.setReg5068Bits0_8(1);
    t.setReg5068Bits8_8(1);
    t.setReg5068Bits16_8(1);
    t.setReg5068Bits24_8(1);
  }
  t.setReg60DCBits0_4(3);
}

void tileFields(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                const ConvParams& pParams, const Plan& p, QELVRegisterTask& t) {
  const onnc::Tensor& x = tensorIn(pConv, 0);
  const onnc::Tensor& y = tensorOut(pConv, 0);
  const bool sum = pParams.channelSum;
  t.setReg1020Bits0_11(p.h);
  t.setReg1020Bits16_11(p.w);
  // For a channel sum, 1084 already holds the atom counts from frontEndSecond() and must not be
  // overwritten with the tile's size.
  if (!sum) {
    t.setReg1084Bits0_11(t.getReg1020Bits0_11());
    t.setReg1084Bits16_11(t.getReg1020Bits16_11());
  }
  // Packed pixels are fetched as a stream of atoms, not as a cube, so the fetch size and strides
  // set so far are replaced.
  if (p.argb && !sum) {
    int32_t a = pContext.atom_bits;
    if (t.getReg1078Bits12_3() == 3)
      a /= 2;
    const int32_t per = a / pParams.inputPrec.bits;
    int64_t total = static_cast<int64_t>(p.h) * pParams.lineWidth * p.C;
    int32_t rows = p.h;
    // When the tile does not end on a whole atom, one more row is counted. With a 128-bit atom, 10
    // rows of 100 int8 pixels with 3 channels are 3000 values, not a multiple of 16, so 11 rows
    // with 3300 values are taken, giving 3300 / 16 = 206 atoms.
    if (per > 0 && total % per != 0) {
      total = static_cast<int64_t>(pParams.lineWidth) * (p.h + 1) * p.C;
      rows = p.h + 1;
    }
    const int64_t m = per > 0 ? total / per : 0;
    // One segment for every started run of 65535 atoms, and never fewer than 1, so the divisions
    // by segs below are defined even when m is 0.
    const int64_t segs = std::max<int64_t>((m + 65534) / 65535, 1);
    const int64_t q = m / segs;
    t.setReg1084Bits16_11(static_cast<uint32_t>(q));
    t.setReg1084Bits0_11(static_cast<uint32_t>(segs));
    t.setReg107CBits0_28(static_cast<uint32_t>(q));
    // The surface stride is the line stride times the segments, taken from the stored field so
    // that both registers describe the same amount.
    t.setReg1080Bits0_28(t.getReg107CBits0_28() * static_cast<uint32_t>(segs));
    // In the 11-row example above, int8 input gives 11 * 100 / 8 - 1 = 136 for each half of 118C.
    const int32_t e = pParams.inputPrec.prec_code == p.int8Code ? 8 : 4;
    // The row count in both halves, each a 16-bit field.
    const uint32_t v = static_cast<uint32_t>((rows / segs) * pParams.lineWidth / e - 1);
    setField(t, 0x118C, 0, 16, v);
    setField(t, 0x118C, 16, 16, v);
  }
  if (!sum)
    t.setReg1088Bits0_16(t.getReg1024Bits0_16());
  t.setReg1028Bits0_11(p.ow);
  t.setReg102CBits0_22(p.oh * p.ow);

  // Data-in entries.
  const int32_t alignedC = roundUpTo(p.c, p.A);
  // The CBUF entries of one line. Packed pixels divide the width by 8 for precision code 0 and by
  // 4 otherwise; other inputs ask the target, using the aligned channel count.
  auto entries = [&](int32_t pWidth) {
    if (p.argb)
      return pWidth / (t.getReg100CBits4_4() != 0 ? 4 : 8);
    return pContext.getDatainEntries(pWidth, alignedC, pParams.inputPrec.bits);
  };
  int32_t de = entries(p.w);
  t.setReg1044Bits0_13(de);
  t.setReg103CBits16_14(p.w);
  t.setReg1044Bits16_14(p.w);
  // When a stored line is longer than the input is wide, the whole line counts, so all three width
  // fields move to lineWidth. de changes with them, because the bank count below has to be based
  // on the same lines.
  if (p.W < pParams.lineWidth) {
    de = entries(pParams.lineWidth);
    t.setReg1044Bits0_13(de);
    t.setReg103CBits16_14(pParams.lineWidth);
    t.setReg1044Bits16_14(pParams.lineWidth);
  }
  // Except for packed pixels, which keep the pixel width, this field holds entries. It is copied
  // last so that it picks up the lineWidth case as well.
  if (!p.argb)
    t.setReg103CBits16_14(t.getReg1044Bits0_13());

  // CBUF banks and the reuse strategy.
  const int32_t banks = pContext.cbuf_banks;
  const int32_t perBank = pContext.cbuf_bank_entries;
  // The banks for all lines of the tile, rounded up: 28 entries a line over 100 rows are 2800,
  // which takes 11 banks of 256.
  const int32_t inBanks = ceilOf(static_cast<int64_t>(de) * p.h, perBank);
  if (inBanks > banks || pParams.weightBanks > banks)
    throw Refusal("banks num invalid, input_bank_num: " + std::to_string(inBanks) +
                  ", weight_bank_num: " + std::to_string(pParams.weightBanks));
  t.setReg1040Bits0_5(banks);
  t.setReg1048Bits0_14(0);
  // The features get the banks that the weights leave: with 16 banks of 256 entries and 4 for
  // weights, this is 256 * 12 = 3072.
  t.setReg1048Bits16_14(perBank * (banks - pParams.weightBanks));
  if (sum)
    t.setReg103CBits0_14(perBank * inBanks);
  // A later kernel tile works on the features already in the CBUF, and a later row tile on the
  // weights already there. A task claiming both at once is refused just below.
  t.setReg1040Bits12_1(pParams.kernelTiled && !pParams.firstKernelTile ? 1 : 0);
  t.setReg1040Bits13_1(pParams.weightResident && !pParams.firstRowTile ? 1 : 0);
  if (t.getReg1040Bits13_1() && t.getReg1040Bits12_1())
    throw Refusal("Invalid reuse strategy!");

  // The padded kernel count in groups of 32 weight bytes, less one: 40 one-byte kernels make 2
  // groups and are written as 1.
  if (sum)
    t.setReg1010Bits16_8(ceilOf(p.K, 32 / pParams.weightPrec.bytes) - 1);
  t.setReg1068Bits0_4(pParams.tilePads[0]);
  t.setReg1068Bits4_4(pParams.tilePads[1]);
  t.setReg1068Bits16_16(p.isInt && !x.zeroPoint.empty()
                            ? static_cast<uint32_t>(x.zeroPoint[0])
                            : 0);
  // The CBUF entries of one atomic group of kernels. It uses the size per kernel from
  // frontEndFirst(): 32 kernels of 288 bytes with 128-byte entries give 72.
  t.setReg1188Bits0_16(static_cast<uint32_t>(pContext.getAtomicK(pParams.weightPrec.bits)) *
                       t.getReg1034Bits0_19() / static_cast<uint32_t>(pContext.cbuf_entry_bytes));
  // Skips the batches before this one, each holding the channels filled to a full group: for n =
  // 1, a plane of 16, 20 + 12 channels and one byte per value, 512 bytes are added.
  const int64_t inOff = pParams.inputOffset + static_cast<int64_t>(p.n) * p.Pi * (p.C + p.Fi) *
                                                  pParams.inputPrec.bytes;
  t.setReg1070TensorAddress(x.getName(), static_cast<uint32_t>(inOff), pParams.inputOrigin[0],
                            pParams.inputOrigin[1], pParams.inputOrigin[2]);
  t.setReg1100Bits0_3(0);

  // Output geometry and address.
  outputGeometry(p, y.getName(),
                 pParams.outputOffset +
                     static_cast<int64_t>(p.n) * p.Po * (p.Cout + p.Fo) * pParams.outputPrec.bytes,
                 t);
}

/// The rewrites of a feature or output of 2 or 4 surfaces; pRawInputPlane:
/// a model input's plane is not aligned.
void multiSurface(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                  const ConvParams& pParams, const Plan& p, bool pRawInputPlane,
                  QELVRegisterTask& t) {
  // The rewrites replace fields of frontEndSecond(), outputStages() and tileFields(), so the call
  // comes after all three.
  if (!pContext.globalFuse)
    return;
  const int32_t sn = tensorIn(pConv, 0).surfaceCount;
  const int32_t osn = tensorOut(pConv, 0).surfaceCount;
  if (sn > 4)
    QELV_LOG_E("multi_surf: Illegal surfnum %d", sn);
  QELV_LOG_D("multi_surf: last layer outsurfnum : %d\n", sn);
  QELV_LOG_D("multi_surf: this layer outsurfnum : %d\n", osn);
  // Counts other than 1, 2 and 4 on either side leave every field as the single-surface path set
  // it. A count above 4 is logged, but does not stop the task.
  auto valid = [](int32_t s) { return s == 1 || s == 2 || s == 4; };
  if (!valid(sn) || !valid(osn))
    return;
  if (sn > 1) {
    // Channels are rounded to an atom on every surface: 20 channels with A = 16 give 32 for two
    // surfaces and 64 for four.
    const int32_t g = roundUpTo(p.c, sn * p.A);
    t.setReg1024Bits0_16(g);
    // Setting this bit also makes lineCount() take its fourfold branch.
    t.setReg100CBits29_1(1);
    t.setReg102CBits22_2(sn == 2 ? 2 : 3);
    t.setReg107CBits0_28(p.W);
    t.setReg107CBits0_28(sn * pParams.lineWidth);
    const int64_t plane = static_cast<int64_t>(pParams.lineWidth) * p.H;
    // The stride spans all surfaces. The plane is left unaligned only for a model input of the
    // plain convolution; the transposed one passes false and always aligns it.
    t.setReg1080Bits0_28(static_cast<uint32_t>(sn * (pRawInputPlane && pParams.fromModelInput ? plane : align4(plane))));
    const int32_t ga = roundUpTo(g, p.A);
    // The entries are counted again with the wider channel group, first for the tile's width and
    // then, if lines are longer than the input, for the whole line.
    int32_t d = p.argb ? p.h * p.w : pContext.getDatainEntries(p.w, ga, pParams.inputPrec.bits);
    t.setReg1044Bits0_13(d);
    if (p.W < pParams.lineWidth) {
      d = p.argb ? p.h * pParams.lineWidth
                 : pContext.getDatainEntries(pParams.lineWidth, ga, pParams.inputPrec.bits);
      t.setReg1044Bits0_13(d);
    }
  }
  // The output side is independent of the input side, so a task with one input surface can still
  // get these two fields.
  if (osn > 1) {
    t.setReg4010Bits3_1(1);
    t.setReg400CBits9_16(osn * p.oh * p.ow);
  }
}

void lineCount(const Plan& p, QELVRegisterTask& t) {
  // The floor of 1 keeps the two divisions below defined when a field holds 0.
  const int64_t b = std::max<uint32_t>(t.getReg1028Bits0_11(), 1);
  const int64_t e = std::max<uint32_t>(t.getReg1044Bits0_13(), 1);
  // The kernel's height with its dilation gaps: 3 rows at dilation 2 span 3 + 2 = 5.
  const int64_t kh = p.KH + static_cast<int64_t>(p.KH - 1) * (p.dy - 1);
  // For stride 1, output width 8, a dilated height of 5 and 28 entries a line this is (2 + 1) + 5
  // + 37 = 45. That is written as 180 when bit 29 of 100C is set and as 48 otherwise. The inputs
  // come from registers that multiSurface() may rewrite, so this runs last.
  const int64_t total = p.sy * ((16 + b - 1) / b + (b <= 16 ? 1 : 0)) + std::max<int64_t>(kh, p.sy) +
                        (1024 + e - 1) / e;
  t.setReg1010Bits4_10(static_cast<uint32_t>(t.getReg100CBits29_1() == 1 ? 4 * total
                                                                          : roundUpTo(total, 4)));
}

} // namespace

QELVPrecisionInfo weightPrecisionOf(const QELVTargetContext& pContext, const onnc::Tensor& pWeight) {
  // The dtype string takes precedence over the tensor's kind, so a weight can have a precision
  // that its kind does not show. Any other string falls back to the rule for features.
  if (pWeight.dtype == "int8")
    return pContext.getPrecisionInfo(onnc::Value::kInt8);
  if (pWeight.dtype == "int16")
    return pContext.getPrecisionInfo(onnc::Value::kInt16);
  if (pWeight.dtype == "float16")
    return pContext.getPrecisionInfo(onnc::Value::kFloat16);
  return featurePrecisionOf(pContext, pWeight);
}

QELVPrecisionInfo featurePrecisionOf(const QELVTargetContext& pContext, const onnc::Tensor& pFeature) {
  // Float tensors are processed as float16; every other kind keeps its own precision.
  const int kind = pFeature.kind() == onnc::Value::kFloat ? onnc::Value::kFloat16 : pFeature.kind();
  return pContext.getPrecisionInfo(kind);
}

// Fills the plan from the parameters, settles the truncation, then writes the registers stage by
// stage. The stages pass values to each other through the register task, not only through the
// plan, so their order has to be kept. A refusal can be thrown midway, with part of the registers
// already written.
void emitConvCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                  const ConvParams& pParams, const Task& pTask) {
  QELVRegisterTask& t = *pTask;
  const onnc::Tensor& x = tensorIn(pConv, 0);
  const onnc::Tensor& wt = tensorIn(pConv, 1);
  Plan p;
  p.int8Code = pContext.getPrecisionInfo(onnc::Value::kInt8).prec_code;
  p.int16Code = pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  p.fp16Code = pContext.getPrecisionInfo(onnc::Value::kFloat16).prec_code;
  p.bf16Code = pContext.getPrecisionInfo(16).prec_code;
  p.int32Code = pContext.getPrecisionInfo(onnc::Value::kInt32).prec_code;
  p.C = pParams.inputShape[1];
  p.H = pParams.inputShape[2];
  p.W = pParams.inputShape[3];
  p.n = pParams.inputTile[0];
  p.c = pParams.inputTile[1];
  p.h = pParams.inputTile[2];
  p.w = pParams.inputTile[3];
  p.k = pParams.kernelTile[0];
  p.kc = pParams.kernelTile[1];
  p.KH = pParams.kernelTile[2];
  p.KW = pParams.kernelTile[3];
  p.Cout = pParams.outputShape[1];
  p.Hout = pParams.outputShape[2];
  p.Wout = pParams.outputShape[3];
  p.ko = pParams.outputTile[1];
  p.oh = pParams.outputTile[2];
  p.ow = pParams.outputTile[3];
  p.dy = pParams.dilations[0];
  p.dx = pParams.dilations[1];
  p.sy = pParams.strides[0];
  p.sx = pParams.strides[1];
  // With skipEnables the enable fields of the stages are written as 0, while all other fields are
  // still filled.
  p.enable = pParams.skipEnables ? 0 : 1;

  // The plan.
  p.Bi = (pParams.inputPrec.bits + 7) / 8;
  // Values per atom: a 128-bit atom holds 16 int8 or 8 int16 values.
  p.A = (pContext.atom_bits / 8) / std::max(p.Bi, 1);
  p.Fi = fillOf(p.C, pParams.inputPrec.bits);
  p.Fo = fillOf(p.Cout, pParams.outputPrec.bits);
  p.Pi = align4(static_cast<int64_t>(p.H) * p.W);
  p.Po = align4(static_cast<int64_t>(p.Hout) * p.Wout);
  p.G = ceilOf(p.ko, p.A);
  // Here the input's precision decides the integer mode; the transposed emitter goes by the
  // weights instead.
  p.isInt = pParams.inputPrec.prec_code == p.int8Code || pParams.inputPrec.prec_code == p.int16Code;
  p.perChannel = p.isInt && wt.qmethod == "channel";
  p.pcDw = p.perChannel && pParams.isDepthwise;
  // A model input counts as packed pixels when it has 1, 3 or 4 channels and one pixel does not
  // exactly fill an atom.
  p.argb = pParams.fromModelInput && p.C * pParams.inputPrec.bits != pContext.atom_bits &&
           (p.C == 1 || p.C == 3 || p.C == 4);
  // This needs isInt, perChannel and k in the plan. It may rewrite the bias tensor, and
  // outputStages() reads the stored truncation back, so both lines come before any stage.
  p.clip = truncation(pContext, pConv, pParams, p);
  t.setReg301CBits0_5_t3(static_cast<uint32_t>(p.clip));

  p.K = p.k;
  // Only K is padded: 20 one-byte kernels become 32. k keeps the real count for the scales.
  if (pParams.channelSum)
    p.K = roundUpTo(p.K, 32 / pParams.weightPrec.bytes);
  if (p.argb) {
    // Packed pixels round kernels times kernel area and then divide the area out again. With a
    // 128-bit atom and one-byte weights q is 4, so 5 kernels of 1x1 become 8, while 5 kernels of
    // 3x3 go from 45 to 48 and stay 5.
    const int32_t q = pContext.atom_bits / (pParams.weightPrec.bytes * 32);
    const int32_t area = std::max(p.KH * p.KW, 1);
    p.K = roundUpTo(static_cast<int64_t>(p.K) * area, q) / area;
  }
  // A depthwise line runs over the padded kernels, any other over the kernel's channels. The
  // padding added here enters the weight size in frontEndFirst().
  const int32_t xCh = pParams.isDepthwise ? p.K : p.kc;
  p.L = xCh + pContext.getLinePadding(pParams.isDepthwise, xCh, pParams.weightPrec.bytes);

  frontEndFirst(pContext, pParams, p, t);
  normalisation(pContext, x, p, true, t);
  frontEndSecond(pParams, x, wt, p, t);
  outputStages(pContext, pConv, pParams, p, pTask);
  tileFields(pContext, pConv, pParams, p, t);
  multiSurface(pContext, pConv, pParams, p, true, t);
  lineCount(p, t);
}

// Follows the same stages as emitConvCore(), with its own field rules. The truncation comes from
// the bias scale alone, so the model's bias is not rewritten; there is no channel sum, the stages
// are always enabled, and the line count is a constant.
void emitConvTransposeCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                           const ConvParams& pParams, const Task& pTask) {
  QELVRegisterTask& t = *pTask;
  const onnc::Tensor& x = tensorIn(pConv, 0);
  const onnc::Tensor& wt = tensorIn(pConv, 1);
  const onnc::Tensor& y = tensorOut(pConv, 0);
  const bool dw = pParams.isDepthwise;
  Plan p;
  p.int8Code = pContext.getPrecisionInfo(onnc::Value::kInt8).prec_code;
  p.int16Code = pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  p.C = pParams.inputShape[1], p.H = pParams.inputShape[2], p.W = pParams.inputShape[3];
  p.n = pParams.inputTile[0], p.c = pParams.inputTile[1];
  p.h = pParams.inputTile[2], p.w = pParams.inputTile[3];
  p.k = pParams.kernelTile[0], p.kc = pParams.kernelTile[1];
  p.KH = pParams.kernelTile[2], p.KW = pParams.kernelTile[3];
  p.Cout = pParams.outputShape[1], p.Hout = pParams.outputShape[2], p.Wout = pParams.outputShape[3];
  p.ko = pParams.outputTile[1], p.oh = pParams.outputTile[2], p.ow = pParams.outputTile[3];
  p.dy = pParams.dilations[0], p.dx = pParams.dilations[1];
  p.sy = pParams.strides[0], p.sx = pParams.strides[1];

  // The plan: the weights decide the integer mode.
  p.Bi = (pParams.inputPrec.bits + 7) / 8;
  p.A = (pContext.atom_bits / 8) / std::max(p.Bi, 1);
  p.G = ceilOf(p.ko, p.A);
  p.K = p.k;
  // Depthwise weights keep their channels in the second kernel dimension, so Kd and not k counts
  // the channel factors and the output channels.
  const int32_t Kd = dw ? p.kc : p.k;
  p.isInt = pParams.weightPrec.stage_code == p.int8Code || pParams.weightPrec.stage_code == p.int16Code;
  p.perChannel = p.isInt && wt.qmethod == "channel";
  p.pcDw = p.perChannel && dw;
  // Without an integer bias of this kind, the truncation stays 0 in the plan and 301C is not
  // written here. Fixed-point weights with qcoeff 2 are among the cases left out.
  if (p.isInt && pParams.hasBias && pConv.getNumOfInputs() > 2 && wt.qcoeff != 2) {
    p.clip = biasShift(firstScale(tensorIn(pConv, 2)), scaleAt(wt, 0), firstScale(x));
    if (p.clip < 0)
      throw Refusal(kNegativeBiasShift);
    t.setReg301CBits0_5_t3(static_cast<uint32_t>(p.clip));
  }
  p.argb = pParams.fromModelInput && p.C * pParams.inputPrec.bits != pContext.atom_bits &&
           (p.C == 1 || p.C == 3 || p.C == 4);
  p.L = p.kc + pContext.getLinePadding(dw, p.kc, pParams.weightPrec.bytes);
  p.Pi = align4(static_cast<int64_t>(p.H) * p.W);
  p.Po = align4(static_cast<int64_t>(p.Hout) * p.Wout);

  // Front end, group 1: a stride-1 convolution over the spread input.
  t.setReg1004Bits1_1(1);
  t.setReg1004Bits2_1(1);
  t.setReg1004Bits3_1(1);
  t.setReg1008Bits0_1(1);
  t.setReg100CBits0_3(dw ? 3 : 0);
  t.setReg100CBits4_4(pParams.inputPrec.prec_code);
  t.setReg100CBits8_4(pParams.weightPrec.stage_code);
  t.setReg1014Bits0_3(1);
  t.setReg1014Bits3_3(1);
  // The strides move here as the gaps between input values: a stride of 2 is written as 1 and a
  // stride of 1 as 0, while the convolution's own step above stays 1.
  t.setReg1014Bits8_3(p.sx - 1);
  t.setReg1014Bits11_3(p.sy - 1);
  t.setReg1014Bits16_5(p.dx - 1);
  t.setReg1014Bits21_5(p.dy - 1);
  t.setReg1024Bits0_16(roundUpTo(p.c, p.A));
  t.setReg1024Bits16_14(p.c - 1);
  const int32_t cl = p.argb ? roundUpTo(p.C, 4) : p.L;
  t.setReg1030Bits0_32(static_cast<uint32_t>(static_cast<int64_t>(cl) * (dw ? 1 : p.K) * p.KH * p.KW *
                                             pParams.weightPrec.bytes * (p.pcDw ? 2 : 1)));
  const uint32_t wBytes = t.getReg1030Bits0_32();
  // The same split as in frontEndFirst(): half the total for per-channel depthwise, the whole for
  // depthwise, otherwise the total over K, with 0 for an empty kernel count.
  t.setReg1034Bits0_19(p.pcDw ? wBytes >> 1 : (dw ? wBytes : (p.K > 0 ? wBytes / static_cast<uint32_t>(p.K) : 0)));
  t.setReg1038Bits0_14(p.pcDw ? 2 : (dw ? 1 : p.K));
  t.setReg1038Bits16_5(p.KH);
  t.setReg1038Bits24_5(p.KW);

  normalisation(pContext, x, p, false, t);

  // Front end, group 2.
  t.setReg1060Bits0_1(0);
  t.setReg1060Bits16_16(0);
  t.setReg1064Bits0_17(0);
  t.setReg1074Bits0_17(0);
  t.setReg1078Bits12_3(p.C == 1 ? 3 : 4);
  t.setReg1078Bits31_1(p.C == 1 ? 1 : 0);
  t.setReg1078Bits28_3(4);
  t.setReg1078Bits0_4(15);
  t.setReg1078Bits16_4(15);
  t.setReg118CBits0_32(static_cast<uint32_t>((p.w - 1) * 65536 + (p.w - 1)));
  t.setReg100CBits29_1(p.argb || p.w != p.W ? 1 : 0);
  t.setReg107CBits0_28(p.argb || p.w != p.W ? p.W : 4 * p.W);
  t.setReg1080Bits0_28(p.Pi);
  pixelFormatAndWeights(pParams, wt, p, t);

  // Accumulator stage.
  const int32_t atomicK = pContext.getAtomicK(pParams.weightPrec.bits);
  const int32_t zw = firstZeroPoint(wt);
  t.setReg3004Bits1_1_v2(1);
  t.setReg3004Bits2_1_v2(1);
  t.setReg3004Bits3_1_v2(1);
  t.setReg3008Bits0_1_v2(1);
  t.setReg3010Bits1_1(dw ? 1 : 0);
  t.setReg3010Bits0_1_t3(dw ? 0 : 1);
  if (p.pcDw)
    t.setReg100CBits2_1(1);
  t.setReg3010Bits8_3(pParams.weightPrec.stage_code);
  t.setReg3018Bits0_16(dw ? roundUpTo(p.A * p.G, 2 * atomicK) - 1 : roundUpTo(p.K, atomicK) - 1);
  t.setReg301CBits5_5(t.getReg301CBits0_5_t3() + (p.argb && !p.pcDw ? 1 : 0));
  t.setReg3010Bits3_1(dw || p.argb ? 1 : 0);
  // Depthwise and packed-pixel tiles skip this block, so their weight zero point is not put in
  // 4054. The 1074 write further down places it for them unless the tile is per-channel without
  // being depthwise.
  if (!dw && !p.argb) {
    t.setReg4040Bits1_1(0);
    t.setReg4040Bits4_1(0);
    t.setReg4040Bits8_1_t3(1);
    if (p.perChannel) {
      t.setReg4048Bits0_1(1);
    } else {
      t.setReg4048Bits0_1(0);
      t.setReg4054Bits0_17(static_cast<uint32_t>(-zw));
    }
    t.setReg4040Bits16_3(2);
    t.setReg4054Bits31_1(1);
  }

  // Output stage.
  t.setReg4004Bits1_1(1);
  t.setReg4004Bits2_1(1);
  t.setReg4004Bits3_1(1);
  t.setReg4008Bits0_1(1);
  t.setReg400CBits1_3(2);
  t.setReg400CBits4_2(dw ? 3 : 0);
  t.setReg400CBits7_2(15);
  t.setReg400CBits9_16(0);
  t.setReg400CBits25_1(0);
  t.setReg4010Bits0_2(pParams.weightPrec.stage_code);
  t.setReg4010Bits29_3(pParams.outputPrec.prec_code);
  t.setReg4010Bits22_3(pContext.getPrecisionClass(pParams.outputPrec));
  // The mode and weight code are read back from 100C: 7 is used only for depthwise with weight
  // code 0, and 3 for everything else.
  t.setReg4050Bits29_3(t.getReg100CBits0_3() == 3 && t.getReg100CBits8_4() == 0 ? 7 : 3);
  t.setReg4058Bits0_4(t.getReg4050Bits29_3());
  t.setReg4024Bits3_29(static_cast<uint32_t>(p.Po));
  t.setReg403CBits0_13(roundUpTo(p.A * p.G, atomicK * (dw ? 2 : 1)) - 1);
  t.setReg403CBits16_13(Kd - 1);
  setConvBiasStage(t, pParams.hasBias);
  setFullRangeClamps(t);
  uint32_t biasOffset = static_cast<uint32_t>(pParams.biasOffset);
  if (p.perChannel) {
    t.setReg4050Bits1_1_t3(0);
    t.setReg4050Bits0_1_t3(1);
    // The shift counts right shifts: a truncation beyond the factor's
    // fractional bits leaves its excess to the output conversion.
    const int32_t shift = channelFractionBits(wt, Kd) - p.clip + channelExcess(wt, Kd, p.clip);
    t.setReg4040Bits9_6(static_cast<uint32_t>(shift));
    t.setReg4054Bits24_6(static_cast<uint32_t>(shift));
    biasOffset = dw ? biasOffset + biasOffset / 2 : 2 * biasOffset;
  }
  const int32_t r = pContext.getAtomicRatioCode(pParams.weightPrec.bits, pParams.outputPrec.bits, dw);
  t.setReg4050Bits2_3(r);
  t.setReg4050Bits5_3(r);
  t.setReg4050Bits8_3(r);
  if (p.isInt && (!p.perChannel || p.pcDw))
    t.setReg1074Bits0_17(static_cast<uint32_t>(-zw));
  t.setReg4060Bits0_1(1);
  // Passing true makes the largest of all weight scales count, even for a per-layer tile.
  if (p.isInt)
    requantisation(x, wt, y, p, true, Kd, t);
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  if (pParams.hasBias && pConv.getNumOfInputs() > 2) {
    t.setReg5004Bits1_1(1);
    t.setReg5004Bits2_1(1);
    t.setReg5004Bits3_1(1);
    t.setReg5008Bits0_1(1);
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    t.setReg5044Bits4_1(1);
    t.setReg501CBits1_3(8 * t.getReg4048Bits1_1() + 4 * t.getReg4050Bits0_1_t3() +
                        2 * t.getReg4048Bits0_1() + t.getReg4040Bits7_1());
    t.setReg5020TensorAddress(tensorIn(pConv, 2).getName(), biasOffset, 0, 0, 0);
    t.setReg5044Bits1_2(dw ? 3 : 0);
    t.setReg5044Bits5_2(pParams.weightPrec.stage_code);
    t.setReg5044Bits13_2(15);
    t.setReg5044Bits15_3(pParams.weightPrec.stage_code);
    t.setReg5068Bits0_8(1);
    t.setReg5068Bits8_8(1);
    t.setReg5068Bits16_8(1);
    t.setReg5068Bits24_8(1);
  }
  t.setReg60DCBits0_4(3);

  // Front end, group 3.
  t.setReg1020Bits0_11(p.h);
  t.setReg1020Bits16_11(p.w);
  t.setReg1084Bits0_11(t.getReg1020Bits0_11());
  t.setReg1084Bits16_11(t.getReg1020Bits16_11());
  if (p.argb) {
    int32_t a = pContext.atom_bits;
    if (t.getReg1078Bits12_3() == 3)
      a /= 2;
    const int64_t per = std::max(a / pParams.inputPrec.bits, 1);
    // Here a partial atom is rounded up instead of a whole row being added: 3000 values at 16 per
    // atom give 188.
    const int64_t m = (static_cast<int64_t>(p.h) * pParams.lineWidth * p.C + per - 1) / per;
    const int64_t segs = std::max<int64_t>((m + 65534) / 65535, 1);
    const int64_t q = m / segs;
    t.setReg1084Bits16_11(static_cast<uint32_t>(q));
    t.setReg1084Bits0_11(static_cast<uint32_t>(segs));
    t.setReg107CBits0_28(static_cast<uint32_t>(q));
    t.setReg1080Bits0_28(t.getReg107CBits0_28() * static_cast<uint32_t>(segs));
    const uint32_t v = static_cast<uint32_t>((p.h / segs) * pParams.lineWidth / 8 - 1);
    setField(t, 0x118C, 0, 16, v);
    setField(t, 0x118C, 16, 16, v);
  }
  t.setReg1088Bits0_16(t.getReg1024Bits0_16());
  t.setReg1028Bits0_11(p.ow);
  t.setReg102CBits0_22(p.oh * p.ow);
  const int32_t banks = pContext.cbuf_banks;
  // The features are given every bank that the weights do not take, with no count of what the tile
  // needs. The refusal below therefore triggers on a weight demand larger than the CBUF or a
  // negative one.
  const int32_t inBanks = banks - pParams.weightBanks;
  if (inBanks > banks || pParams.weightBanks > banks)
    throw Refusal("banks num invalid, input_bank_num: " + std::to_string(inBanks) +
                  ", weight_bank_num: " + std::to_string(pParams.weightBanks));
  t.setReg1040Bits0_5(banks);
  t.setReg1048Bits0_14(0);
  t.setReg1048Bits16_14(pContext.cbuf_bank_entries * inBanks);
  // The first row tile loads features and weights afresh; only later row tiles may reuse what is
  // resident.
  t.setReg1040Bits12_1(pParams.firstRowTile ? 0 : pParams.kernelTiled);
  t.setReg1040Bits13_1(pParams.firstRowTile ? 0 : pParams.weightResident);
  const int32_t alignedC = roundUpTo(p.c, p.A);
  auto entries = [&](int32_t pWidth) {
    if (p.argb)
      return pWidth / (t.getReg100CBits4_4() != 0 ? 4 : 8);
    return pContext.getDatainEntries(pWidth, alignedC, pParams.inputPrec.bits);
  };
  t.setReg1044Bits0_13(entries(p.w));
  t.setReg103CBits16_14(p.w);
  t.setReg1044Bits16_14(p.w);
  if (p.W < pParams.lineWidth) {
    t.setReg1044Bits0_13(entries(pParams.lineWidth));
    t.setReg103CBits16_14(pParams.lineWidth);
    t.setReg1044Bits16_14(pParams.lineWidth);
  }
  if (!p.argb)
    t.setReg103CBits16_14(t.getReg1044Bits0_13());
  // The largest value of the ten-bit field, used in place of the estimate that lineCount() makes.
  t.setReg1010Bits4_10(1023);
  t.setReg1068Bits0_4(pParams.tilePads[0]);
  t.setReg1068Bits4_4(pParams.tilePads[1]);
  t.setReg1068Bits16_16(p.isInt && !x.zeroPoint.empty() ? static_cast<uint32_t>(x.zeroPoint[0]) : 0);
  t.setReg1188Bits0_16(static_cast<uint32_t>(atomicK) * t.getReg1034Bits0_19() /
                       static_cast<uint32_t>(pContext.cbuf_entry_bytes));
  t.setReg1070TensorAddress(x.getName(), static_cast<uint32_t>(pParams.inputOffset), pParams.inputOrigin[0],
                            pParams.inputOrigin[1], pParams.inputOrigin[0]);
  t.setReg1100Bits0_3(0);
  outputGeometry(p, y.getName(), pParams.outputOffset, t);
  multiSurface(pContext, pConv, pParams, p, false, t);
}

// Returns how many low bits the sums must lose for the largest one to come down to about 30 bits.
// The result can be negative when the sums are small, so a caller has to bound it at 0.
int32_t accumulatorTruncation(float pLo, float pHi, float pInputScale,
                              const std::vector<TruncatedChannel>& pChannels, bool pHasBias) {
  int64_t largest = 0;
  for (const TruncatedChannel& c : pChannels) {
    float xi;
    if (c.zeroWeights) {
      // A channel of zero weights accumulates nothing but its bias; its
      // scale is only the floor the quantiser gave it, and the output's
      // range over that floor would truncate every other channel.
      xi = pHasBias ? std::fabs(c.bias) : 0.0f;
    } else if (pHasBias) {
      // The sum before the bias is the output less the bias, so a negative bias raises the upper
      // end and a positive one lowers the lower end. For a range of -10 to 10, a bias of -5 gives
      // 10 + 5 = 15, and a bias of 5 gives |-10 - 5| = 15.
      xi = std::max(pHi - std::min(c.bias, 0.0f), std::fabs(pLo - std::max(c.bias, 0.0f)));
    } else {
      xi = std::max(pHi, std::fabs(pLo));
    }
    // Turns the real value into accumulator units of weight scale times input scale: 15 over 0.5 *
    // 0.1 is 300. The channel with the most units decides for all, since one truncation serves the
    // whole tile.
    xi = xi / (c.weightScale * pInputScale);
    largest = std::max<int64_t>(largest, static_cast<int64_t>(std::nearbyint(xi)));
  }
  // For a largest value of 2^33 + 1, g is 2^33 and the result is 33 - 30 = 3. Values of 0 and 1
  // would have no usable logarithm and return 0.
  const int64_t g = largest - 1;
  return g > 0 ? static_cast<int32_t>(std::floor(std::log2(static_cast<double>(g)))) - 30 : 0;
}

// The real values of the lowest and highest signed code: 8 bits, scale 0.5 and zero point 10 give
// (-128 - 10) * 0.5 = -69 and (127 - 10) * 0.5 = 58.5.
void codeRange(int32_t pBits, float pScale, int32_t pZero, float& pLo, float& pHi) {
  pLo = static_cast<float>(-std::ldexp(1.0, pBits - 1) - pZero) * pScale;
  pHi = static_cast<float>(std::ldexp(1.0, pBits - 1) - 1 - pZero) * pScale;
}

} // namespace t3
} // namespace qelv
