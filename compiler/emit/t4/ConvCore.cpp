//===- ConvCore.cpp - One T4 convolution tile -----------------------------===//
//
// Programs the one register task of one convolution tile: the modes of the
// tile (depthwise, full window, integer input, per-channel weights, image
// input, row pairs), its requantisation (accumulator truncation, bias
// scales, output multiplier and shift, zero points, the model input's
// normalisation folded into the input conversion), the CBUF bank split and
// line reuse, the four address patches and the multi-surface settings.
//
// The transposed core is the same programme with zero insertion in place of
// the strides; the differences are marked "transposed".
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/t4/T4Emitters.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace t4 {

// Gathers the operands by position. The lookup is bounded by the operator's input count, so an
// operator without a bias yields a null bias instead of an access past the end.
ConvOperands operandsOf(const onnc::ComputeOperator& pConv) {
  ConvOperands o;
  o.attrs = &pConv;
  auto at = [&](unsigned i) -> const onnc::Tensor* {
    return i < pConv.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pConv.getInput(i))
                                      : nullptr;
  };
  o.input = at(0);
  o.weight = at(1);
  o.bias = at(2);
  o.output = pConv.getNumOfOutputs() ? static_cast<const onnc::Tensor*>(pConv.getOutput(0)) : nullptr;
  return o;
}

// The order is a contract: deriveTile() and block4000() read these entries by index, with bits at
// 0, bytes at 1, the stage code at 2, the precision code at 3 and the width code at 4.
std::vector<int32_t> precisionValues(const QELVPrecisionInfo& pInfo) {
  return {pInfo.bits, pInfo.bytes, pInfo.stage_code, pInfo.prec_code, pInfo.width_code};
}

std::vector<int32_t> precisionValuesOfType(const QELVTargetContext& pContext,
                                           const std::string& pType) {
  if (pType == "int8")
    return precisionValues(pContext.getPrecisionInfo(onnc::Value::kInt8));
  if (pType == "int16")
    return precisionValues(pContext.getPrecisionInfo(onnc::Value::kInt16));
  if (pType == "float16")
    return precisionValues(pContext.getPrecisionInfo(onnc::Value::kFloat16));
  // An unknown type name gives zeros, not an error. deriveTile() then raises the byte count to 1
  // and the code that depends on the weight bits skips its lookups when they are 0.
  return {0, 0, 0, 0, 0};
}

namespace {

float firstOr(const std::vector<float>& pList, float pDefault) {
  return pList.empty() ? pDefault : pList[0];
}
int32_t firstOr(const std::vector<int32_t>& pList, int32_t pDefault) {
  return pList.empty() ? pDefault : pList[0];
}
// The default applies to each missing entry on its own. A per-layer list read for channel 3 yields
// the default and not its first value.
float entryOr(const std::vector<float>& pList, size_t pIndex, float pDefault) {
  return pIndex < pList.size() ? pList[pIndex] : pDefault;
}

/// Everything a tile derives before it writes a field.
struct Tile {
  // K is the kernel count and Ka the same count aligned for the weight layout. deriveTile() may
  // also round K itself up, so K is not necessarily the count the model states.
  int32_t K, Ka, Cw, kh, kw, sh, sw, dh, dw;
  // The plain letters describe the whole input, a trailing t or a leading H or W with o the part
  // handled by this tile, and a leading o the whole output.
  int32_t C, H, W, Ct, Ht, Wt, Kt, Ho, Wo, oC, oH, oW;
  // Lower-case b is a size in bits and upper-case B in bytes, for weights, input and output. The
  // byte sizes are at least 1, so they can be divided by.
  int32_t wb, wB, ib, iB, ob, oB;
  int32_t wp2, ip3, op3;
  bool depthwise, fullWindow, integer, perChannel, dwPerChannel, argb, rowPair;
  int32_t atomBytes;
  int32_t t = 0; ///< truncation shift
};

// A list that is too short reads as 0. That suits missing pads, but strides and dilations have to
// be supplied, as block1000() writes the dilation minus 1.
int32_t at(const std::vector<int32_t>& pList, size_t pIndex) {
  return pIndex < pList.size() ? pList[pIndex] : 0;
}

// Turns the parameters into the figures the register groups share. The order matters towards the
// end: the flags come first, then K is adjusted step by step, and Ka is taken from the adjusted K.
Tile deriveTile(const QELVTargetContext& pContext, const ConvOperands& pConv,
                const ConvParams& pParams, bool pTransposed) {
  Tile d;
  d.K = at(pParams.kernelShape, 0);
  d.Cw = at(pParams.kernelShape, 1);
  d.kh = at(pParams.kernelShape, 2);
  d.kw = at(pParams.kernelShape, 3);
  d.sh = at(pParams.strides, 0), d.sw = at(pParams.strides, 1);
  d.dh = at(pParams.dilations, 0), d.dw = at(pParams.dilations, 1);
  d.C = at(pParams.inputShape, 1), d.H = at(pParams.inputShape, 2), d.W = at(pParams.inputShape, 3);
  d.Ct = at(pParams.taskInput, 1), d.Ht = at(pParams.taskInput, 2), d.Wt = at(pParams.taskInput, 3);
  d.Kt = at(pParams.taskOutput, 1), d.Ho = at(pParams.taskOutput, 2), d.Wo = at(pParams.taskOutput, 3);
  d.oC = at(pParams.outputShape, 1), d.oH = at(pParams.outputShape, 2);
  d.oW = at(pParams.outputShape, 3);
  d.wb = at(pParams.weightPrecision, 0), d.wB = std::max(1, at(pParams.weightPrecision, 1));
  d.ib = at(pParams.inputPrecision, 0), d.iB = std::max(1, at(pParams.inputPrecision, 1));
  d.ob = at(pParams.outputPrecision, 0), d.oB = std::max(1, at(pParams.outputPrecision, 1));
  d.wp2 = at(pParams.weightPrecision, 2);
  d.ip3 = at(pParams.inputPrecision, 3);
  d.op3 = at(pParams.outputPrecision, 3);
  d.atomBytes = pContext.atom_bits / 8;
  const int32_t int8Code = pContext.getPrecisionInfo(onnc::Value::kInt8).prec_code;
  const int32_t int16Code = pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  d.depthwise = pParams.depthwise != 0;
  // The input's precision code alone decides between the integer and the float path; weights and
  // output do not enter.
  d.integer = d.ip3 == int8Code || d.ip3 == int16Code;
  // Per-channel handling needs an integer input as well as weights marked "channel", so a float
  // convolution stays per layer whatever its weights say.
  d.perChannel = d.integer && pConv.weight && pConv.weight->qmethod == "channel";
  d.dwPerChannel = d.perChannel && d.depthwise;
  const auto* conv = dynamic_cast<const onnc::Conv*>(pConv.attrs);
  // A plain Conv is examined through its operands, so input and weight must not be null. The
  // transposed core, or an operator that is not a Conv, relies on the flag in the parameters.
  d.fullWindow = pTransposed || !conv ? pParams.fullWindow != 0
                                      : isFullWindowConv(*conv, *pConv.input, *pConv.weight);
  // An input is read as image pixels if it comes from the model, has 1, 3 or 4 channels and does
  // not fill exactly one atom per pixel.
  d.argb = pParams.fromModelInput && d.C * d.ib != pContext.atom_bits &&
           (d.C == 1 || d.C == 3 || d.C == 4);
  // Rows in pairs write two output rows for each row the output stage
  // counts: a tile of an odd count of rows (the last segment may have one)
  // reads them one at a time, or its last row would be lost.
  d.rowPair = !pTransposed && pParams.fromModelInput && (d.Ct == 1 || d.Ct == 3 || d.Ct == 4) &&
              d.Wt % 16 == 0 && d.ib == 8 && d.Ho % 2 == 0;
  // For a transposed depthwise kernel the count is in the second entry of the kernel shape, not in
  // the first.
  if (pTransposed && d.depthwise)
    d.K = d.Cw;
  // Pads the weights of an image input to groups of q. With atom_bits 128 and one-byte weights q
  // is 4, so ten 1 x 1 kernels become 12. With 3 x 3 kernels the integer division brings 92 / 9
  // back to 10.
  if (d.argb && !pTransposed && d.kh * d.kw > 0) {
    const int32_t q = std::max(1, pContext.atom_bits / (32 * d.wB));
    d.K = q * ceilDiv(static_cast<int64_t>(d.kh) * d.K * d.kw, q) / (d.kh * d.kw);
  }
  const int32_t entryElems = pContext.cbuf_entry_bytes / d.wB;
  if (d.depthwise) {
    d.Ka = d.K;
  } else {
    const int32_t c = d.wb ? pContext.getAtomicC(d.wb) : 1;
    // Kernels are aligned so that they fill whole CBUF entries: an entry of 128 weights and an
    // atomic C of 32 make groups of 4, so 10 kernels count as 12. The inner maximum keeps the
    // alignment from becoming 0.
    d.Ka = alignUp(d.K, std::max(1, entryElems / std::max(1, c)));
  }
  // Comes last on purpose: a full-window layer aligns to all the elements of an entry and replaces
  // the Ka computed above.
  if (d.fullWindow && !pTransposed) {
    d.K = alignUp(d.K, entryElems);
    d.Ka = d.K;
  }
  return d;
}

// nearbyint follows the current rounding mode, which by default sends ties to the even neighbour:
// 2.5 becomes 2 and 3.5 becomes 4.
int64_t roundHalfEven(double pValue) { return static_cast<int64_t>(std::nearbyint(pValue)); }

/// The bias as float32 values (empty without data).
std::vector<float> biasValues(const onnc::Tensor* pBias) {
  // A null bias and a bias without elements both give an empty list, which convTruncation() then
  // reads as 0 for each channel.
  std::vector<float> values;
  if (!pBias)
    return values;
  for (size_t i = 0, n = dataCount(pBias); i < n; ++i)
    values.push_back(floatAt(pBias, i));
  return values;
}

} // namespace

namespace {

/// The largest truncation that 0x3024 bits 0-4 hold.
constexpr int32_t kLargestTruncation = 31;

std::string truncationPastField(int32_t pShift) {
  return "the accumulator truncation " + std::to_string(pShift) + " does not fit its 5-bit field";
}

} // namespace

// Finds by how many bits the accumulator is cut. Two sources are combined by taking the larger:
// the shift that the bias scale implies, and the shift that the recorded output range needs. On a
// refusal the returned number must not be used.
int32_t convTruncation(const ConvOperands& pConv, const ConvParams& pParams, bool pIntegerInput,
                       bool pPerChannel, int32_t pKernels, CoreRefusal& pRefusal) {
  if (!pIntegerInput)
    return 0;
  // These are dereferenced from here on, so an integer input requires input, weight and output to
  // be present.
  const onnc::Tensor& x = *pConv.input;
  const onnc::Tensor& w = *pConv.weight;
  const onnc::Tensor& y = *pConv.output;
  const float is = firstOr(x.scale, 1.0f);
  const int32_t q = w.qcoeff;
  int32_t t = 0;
  if (pParams.hasBias && pConv.bias) {
    // With qcoeff 2 block4000() takes multiplier and shift straight from the weights' scale list,
    // and no truncation is derived.
    if (q == 2)
      return 0;
    t = biasShift(firstOr(pConv.bias->scale, 1.0f), firstOr(w.scale, 1.0f), is);
    // A negative shift would mean widening the accumulator, which a truncation cannot express, so
    // the task is refused.
    if (t < 0) {
      pRefusal.reason = kNegativeBiasShift;
      return 0;
    }
  }
  // The range estimate needs a recorded minimum and maximum of the output. Without them the bias
  // shift stands alone.
  if (q == 0 && !y.min.empty() && !y.max.empty()) {
    const int32_t n = pPerChannel ? pKernels : 1;
    const std::vector<float> b = biasValues(pParams.hasBias ? pConv.bias : nullptr);
    const float omin = y.min[0], omax = y.max[0];
    int64_t largest = 0;
    for (int32_t j = 0; j < n; ++j) {
      float a;
      if (pParams.hasBias) {
        const float bj = entryOr(b, static_cast<size_t>(j), 0.0f);
        // The accumulator holds the sum before the bias, so the bias is taken off the output
        // range, but only where that widens it. For a range of -4 to 6 and a bias of -2 the peak
        // is max(6 + 2, 4) = 8.
        a = std::max(omax - std::min(bj, 0.0f), std::fabs(omin - std::max(bj, 0.0f)));
      } else {
        a = std::max(omax, std::fabs(omin));
      }
      // Dividing by weight scale times input scale turns the real peak into accumulator units. The
      // worst channel decides, since one truncation serves the whole layer.
      const float v = a / (entryOr(w.scale, static_cast<size_t>(j), 1.0f) * is);
      largest = std::max(largest, roundHalfEven(v));
    }
    // Subtracting 1 lets a peak that is an exact power of two pass with one bit less: 2^31 needs
    // no truncation, and 2^32 gives floor(log2(2^32 - 1)) - 30 = 1. The test for at least 1 keeps
    // log2 away from 0.
    const int64_t u = largest - 1;
    if (u >= 1)
      t = std::max(t, static_cast<int32_t>(std::floor(std::log2(static_cast<double>(u)))) - 30);
  }
  // The too large value is still returned, so callers have to look at the refusal before using it.
  if (t > kLargestTruncation)
    pRefusal.reason = truncationPastField(t);
  return t;
}

namespace {

/// The model input's mean/std folded into the input conversion of an image
/// input (multipliers, shifts, offsets per channel) and the raw pad values;
/// why it cannot be written (unheldInputFactor), empty where it is.
std::string programArgbNormalisation(const QELVTargetContext& pContext, const ConvOperands& pConv,
                                     const Tile& pTile, QELVRegisterTask& pTask, bool pTransposed, bool pPadded) {
  // Defaults of an identity conversion: offset 0, multiplier 1, shift 0. Without a normalisation
  // they are not written, but the pad pixel below is still computed from them and equals the
  // input's zero point.
  int32_t o[4] = {0, 0, 0, 0}, m[4] = {1, 1, 1, 1}, e[4] = {0, 0, 0, 0};
  const float sIn = firstOr(pConv.input->scale, 1.0f);
  const int32_t zIn = firstOr(pConv.input->zeroPoint, 0);
  pTask.setReg104CBits1_1(0);
  pTask.setReg104CBits3_1(0);
  const QELVNormalize* norm = nullptr;
  // The normalisation registered under the input's name wins. If there are others but none by that
  // name, the first one in the map is used.
  auto found = pContext.normalizations.find(pConv.input->getName());
  if (found != pContext.normalizations.end())
    norm = found->second.get();
  else if (!pContext.normalizations.empty())
    norm = pContext.normalizations.begin()->second.get();
  if (norm) {
    // The registers hold four channels, so the loop stops there. A short list of deviations or
    // means is filled with 1 and 0.
    for (int32_t j = 0; j < pTile.C && j < 4; ++j) {
      const InputConversion c = inputConversion(entryOr(norm->stds, static_cast<size_t>(j), 1.0f),
                                                entryOr(norm->means, static_cast<size_t>(j), 0.0f), sIn, zIn);
      const std::string unheld = unheldInputFactor(j, c);
      // A factor the fields cannot hold ends the function before any of the channel registers is
      // written; block1000() stores the text as the task's refusal.
      if (!unheld.empty())
        return unheld;
      o[j] = c.offset32();
      m[j] = c.mantissa;
      e[j] = c.shift;
      // The transposed core gets the offset scaled up by the shift: an offset of 5 with a shift of
      // 3 is written as 40.
      if (pTransposed)
        o[j] = o[j] * (1 << std::max(0, e[j]));
    }
    if (pTransposed) {
      pTask.setReg104CBits0_1(0);
      pTask.setReg108CBits0_32(0xff);
      pTask.setReg1094Bits0_32(0);
    } else if (pTile.integer) {
      pTask.setReg104CBits0_1(0);
    } else {
      pTask.setReg104CBits0_1(1);
      pTask.setReg104CBits3_1(1);
    }
    pTask.setReg1050Bits16_16(static_cast<uint32_t>(m[0]));
    pTask.setReg1054Bits16_16(static_cast<uint32_t>(m[1]));
    pTask.setReg1058Bits16_16(static_cast<uint32_t>(m[2]));
    pTask.setReg105CBits16_16(static_cast<uint32_t>(m[3]));
    pTask.setReg104CBits4_6(static_cast<uint32_t>(e[0]));
    pTask.setReg104CBits10_6(static_cast<uint32_t>(e[1]));
    pTask.setReg104CBits16_6(static_cast<uint32_t>(e[2]));
    pTask.setReg104CBits22_6(static_cast<uint32_t>(e[3]));
    pTask.setReg1050Bits0_16(static_cast<uint32_t>(o[0]));
    pTask.setReg1054Bits0_16(static_cast<uint32_t>(o[1]));
    pTask.setReg1058Bits0_16(static_cast<uint32_t>(o[2]));
    pTask.setReg105CBits0_16(static_cast<uint32_t>(o[3]));
  }
  if (pTransposed)
    return std::string();
  // The pad pixel of each channel: the raw byte that the conversion takes
  // to the input's zero point. A tile that pads with one outside 0-255
  // cannot be given it.
  uint32_t raw = 0;
  // Without a recorded zero point, or with a float input, the pad stays 0 for all channels.
  if (pTile.integer && !pConv.input->zeroPoint.empty())
    for (int32_t j = 0; j < pTile.C && j < 4; ++j) {
      // Inverts the conversion, pixel x multiplier / 2^shift + offset. For a zero point of 0, an
      // offset of -114, multiplier 16384 and shift 14 the raw pixel is (114 << 14) / 16384 = 114.
      // A zero multiplier yields 0 instead of a division by zero.
      const int64_t p = m[j] ? (static_cast<int64_t>(zIn - o[j]) << std::max(0, e[j])) / m[j] : 0;
      if (p < 0 || p > 255) {
        // An unreachable pad value matters only to a tile that pads. Otherwise the channel's byte
        // is left 0 and the loop goes on.
        if (pPadded)
          return "the pad pixel of channel " + std::to_string(j) + " (" + std::to_string(p) +
                 ") lies outside a pixel's 0 to 255";
        continue;
      }
      // One byte per channel, channel 0 lowest.
      raw |= static_cast<uint32_t>(p) << (8 * j);
    }
  pTask.setReg1064Bits0_17(raw);
  return std::string();
}

// The conversion is modulo 2^32, so negative values such as a zero point of -3 reach the setters
// as two's complement, 0xFFFFFFFD.
uint32_t u32(int64_t pValue) { return static_cast<uint32_t>(pValue); }

/// The CBUF entries of one input row of pWidth pixels.
int32_t rowEntries(const QELVTargetContext& pContext, const Tile& pTile, const ConvParams& pParams,
                   const QELVRegisterTask& pTask, int32_t pWidth) {
  (void)pParams;
  // For image input the precision code is read back from the task, so 0x100C must have been
  // written by block1000() before this is called.
  if (pTile.argb)
    return const_cast<QELVRegisterTask&>(pTask).getReg100CBits4_4() != 0 ? pWidth / 4 : pWidth / 8;
  // The tile's channels are first rounded up to whole atoms, since a row occupies full atoms in
  // the buffer even when the last one is partly empty.
  return pContext.getDatainEntries(pWidth, alignUp(pTile.Ct, pTile.atomBytes / pTile.iB), pTile.ib);
}

/// The programme of one convolution core task (plain or transposed),
/// written as its register groups in the order they are set: the operands
/// and the figures every group reads are members. A group that refuses the
/// task returns false with the reason in refusal.
struct ConvProgramme {
  // The operands are held by reference and nothing is copied, so they must outlive run().
  // Truncation may also write into the bias tensor through them.
  ConvProgramme(QELVTargetContext& pContext_, const ConvOperands& pConv_, const ConvParams& pParams_,
                const TaskPtr& pTaskPtr_, bool pTransposed_)
      : pContext(pContext_), pConv(pConv_), pParams(pParams_), pTaskPtr(pTaskPtr_), pTransposed(pTransposed_) {}

  // The groups must keep this order, because later ones read registers back that earlier ones
  // wrote: block3000() the truncation, bias() the modes of block4000(), and lineBuffers() the line
  // flag that multiSurface() may set. A refusal can leave the task partly written.
  CoreRefusal run() {
    // Where the output stage does not subtract zero points, 0x1074 has room for a single one, so
    // per-channel weights with differing zero points have to be turned down before anything is
    // programmed.
    if (d.perChannel && !outputStageZeroPoint()) {
      refusal.reason = unheldChannelZeroPoints(w.zeroPoint);
      if (refusal)
        return refusal;
    }
    if (!truncation())
      return refusal;
    block1000();
    block3000();
    block4000();
    // block1000() and block4000() return nothing and leave their reason in the member, so one
    // check after the three blocks covers both.
    if (refusal)
      return refusal;
    bias();
    geometry();
    if (!cbufBanks())
      return refusal;
    padsAddressesAndSizes();
    multiSurface();
    // The transposed core has no line-buffer group.
    if (pTransposed)
      return refusal;
    lineBuffers();
    return refusal;
  }

  /// Whether the output stage subtracts the weights' zero point (each
  /// channel's from its record when per channel); where it does not (a
  /// depthwise tile, an image input's row pairs) 0x1074 holds one for the
  /// layer.
  bool outputStageZeroPoint() const {
    // The two cores exclude different image tiles: the transposed one all pixel inputs, the plain
    // one only those that read rows in pairs.
    return pTransposed ? (!d.depthwise && d.integer && !d.argb) : (!d.depthwise && d.integer && !d.rowPair);
  }
  bool truncation();
  void block1000();
  void block3000();
  void block4000();
  void bias();
  void geometry();
  bool cbufBanks();
  void padsAddressesAndSizes();
  void multiSurface();
  void lineBuffers();

  QELVTargetContext& pContext;
  const ConvOperands& pConv;
  const ConvParams& pParams;
  const TaskPtr& pTaskPtr;
  const bool pTransposed;
  CoreRefusal refusal;
  // The members from here on are computed in declaration order and build on each other: the tile
  // has to precede the figures that use its flags, and the tensor references precede the scales
  // and zero points.
  QELVRegisterTask& t = *pTaskPtr;
  Tile d = deriveTile(pContext, pConv, pParams, pTransposed);
  // Input, weight and output are bound as references and must not be null. The bias may be, which
  // is why the code goes through hasBias.
  const onnc::Tensor& x = *pConv.input;
  const onnc::Tensor& w = *pConv.weight;
  const onnc::Tensor& y = *pConv.output;
  const float is = firstOr(x.scale, 1.0f);
  const int32_t iz = firstOr(x.zeroPoint, 0);
  const float os = firstOr(y.scale, 1.0f);
  const int32_t oz = firstOr(y.zeroPoint, 0);
  const int32_t wz = firstOr(w.zeroPoint, 0);
  const int32_t q = w.qcoeff;
  // The number of bias scales. It uses the tile's K, which may have been rounded up, so it can
  // exceed the number of weight scales; entryOr() then supplies 1.
  const int32_t n = d.perChannel ? d.K : 1;
  const bool hasBias = pParams.hasBias && pConv.bias;
  // With skipUnitEnables set, bits 1 to 3 of 0x1004, 0x3004, 0x4004 and 0x5004 are all written as
  // 0 while the rest of the programme stays the same.
  const int32_t unit = pParams.skipUnitEnables ? 0 : 1;
  const int32_t entries = pContext.cbuf_bank_entries;
  const int32_t int32Code = pContext.getPrecisionInfo(onnc::Value::kInt32).prec_code;
  const int32_t fp16Code = pContext.getPrecisionInfo(onnc::Value::kFloat16).prec_code;
  const int32_t bf16Code = pContext.getPrecisionInfo(16).prec_code;
  const int32_t lw = pParams.inputLineWidth;
};

/// The truncation (and, for a plain convolution, the bias scales).
bool ConvProgramme::truncation() {
  // The transposed core takes its truncation from the bias alone. The plain core also weighs the
  // output range, through convTruncation().
  if (pTransposed) {
    if (d.integer && hasBias && q != 2) {
      d.t = biasShift(firstOr(pConv.bias->scale, 1.0f), firstOr(w.scale, 1.0f), is);
      if (d.t < 0) {
        refusal.reason = kNegativeBiasShift;
        return false;
      }
      if (d.t > kLargestTruncation) {
        refusal.reason = truncationPastField(d.t);
        return false;
      }
      t.setReg301CBits0_5_t3(u32(d.t));
    }
  } else {
    // Must run before the bias scales are rewritten below, because it reads the first of them.
    d.t = convTruncation(pConv, pParams, d.integer, d.perChannel, d.K, refusal);
    if (refusal)
      return false;
    if (d.integer && hasBias && q != 2) {
      // This changes the bias tensor itself, not a copy: each channel's scale becomes input scale
      // x weight scale x 2^t, the unit of the truncated accumulator. With 0.5, 0.25 and t = 2 that
      // is 0.5.
      auto& bs = const_cast<onnc::Tensor*>(pConv.bias)->scale;
      // The list only grows. The zeros it is filled with do not remain, as the loop overwrites all
      // n entries.
      if (bs.size() < static_cast<size_t>(n))
        bs.resize(static_cast<size_t>(n), 0.0f);
      for (int32_t j = 0; j < n; ++j)
        bs[static_cast<size_t>(j)] = static_cast<float>(
            is * entryOr(w.scale, static_cast<size_t>(j), 1.0f) * std::ldexp(1.0, d.t));
    }
    t.setReg301CBits0_5_t3(u32(d.t));
  }
  return true;
}

/// Register block 0x1000.
void ConvProgramme::block1000() {
  if (!pTransposed) {
    t.setReg100CBits28_1(1);
    t.setReg1018Bits16_8(24);
    t.setReg100CBits20_3(u32(d.wp2));
  }
  t.setReg106CBits4_2(2);
  t.setReg1020Bits20_10(u32(entries));
  t.setReg1004Bits1_1(u32(unit));
  t.setReg1004Bits2_1(u32(unit));
  t.setReg1004Bits3_1(u32(unit));
  t.setReg1008Bits0_1(1);
  if (d.fullWindow && !pTransposed)
    t.setReg100CBits30_1_t4(1);
  // Depthwise takes precedence over image input. block3000() later sets bit 2 of this same field
  // for per-channel depthwise tiles, so it has to run after this line.
  t.setReg100CBits0_3(d.depthwise ? 1u : (d.argb ? 2u : 0u));
  t.setReg100CBits4_4(u32(d.ip3));
  t.setReg100CBits8_4(u32(d.wp2));
  // Transposed: the core moves in steps of 1 and the stride turns into inserted zeros, one fewer
  // than the stride, so a stride of 2 inserts 1.
  if (pTransposed) {
    t.setReg1014Bits0_3(1);
    t.setReg1014Bits3_3(1);
    t.setReg1014Bits8_3(u32(d.sw - 1));
    t.setReg1014Bits11_3(u32(d.sh - 1));
  } else {
    t.setReg1014Bits0_3(u32(d.sw));
    t.setReg1014Bits3_3(u32(d.sh));
    t.setReg1014Bits8_3(0);
    t.setReg1014Bits11_3(0);
  }
  t.setReg1014Bits16_5(u32(d.dw - 1));
  t.setReg1014Bits21_5(u32(d.dh - 1));
  t.setReg1024Bits0_16(u32(d.Ct));
  // Weight bytes.
  int64_t bytes;
  // Pixels are fetched in groups of four channels, so RGB weights count as 4. Sixteen 3 x 3
  // kernels of one byte then take 3 x 4 x 16 x 3 = 576 bytes.
  const int32_t c4 = alignUp(d.C, 4);
  if (d.argb) {
    bytes = d.depthwise ? static_cast<int64_t>(d.kw) * c4 * d.kh * d.wB * (d.dwPerChannel ? 2 : 1)
                        : static_cast<int64_t>(d.kh) * c4 * d.K * d.kw * d.wB;
  } else if (d.depthwise) {
    const int32_t padK = pContext.getLinePadding(true, d.K, d.wB);
    // Per-channel depthwise weights take twice the room. The same factor of 2 returns in the
    // address offset of 0x1110 and is divided out again for 0x1034.
    bytes = static_cast<int64_t>(d.K + padK) * d.kh * d.kw * d.wB * (d.dwPerChannel ? 2 : 1);
  } else {
    const int32_t padC = pContext.getLinePadding(false, d.Cw, d.wB);
    // The plain core counts the aligned number of kernels, the transposed core the unaligned one.
    // The division for 0x1034 below has to use the same number.
    bytes = static_cast<int64_t>(d.Cw + padC) * (pTransposed ? d.K : d.Ka) * d.kh * d.kw * d.wB;
  }
  t.setReg1030Bits0_32(u32(bytes));
  // Read back before the total is rounded up to whole atoms, so the size per kernel comes from the
  // exact sum: 576 bytes over 16 kernels are 36.
  const int64_t readBytes = t.getReg1030Bits0_32();
  if (d.dwPerChannel)
    t.setReg1034Bits0_19(u32(readBytes / 2));
  else if (d.depthwise)
    t.setReg1034Bits0_19(u32(readBytes));
  else
    t.setReg1034Bits0_19(u32(readBytes / std::max(1, pTransposed ? d.K : d.Ka)));
  // From here on the register holds the rounded total, for the plain core only.
  if (!pTransposed)
    t.setReg1030Bits0_32(u32(alignUp(bytes, d.atomBytes)));
  // Depthwise weights count as a single kernel, or as two where per-channel data doubles them,
  // whatever the number of channels.
  if (d.dwPerChannel)
    t.setReg1038Bits0_14(2);
  else if (d.depthwise)
    t.setReg1038Bits0_14(1);
  else if (d.fullWindow && !pTransposed)
    t.setReg1038Bits0_14(u32(alignUp(d.K, 16)));
  else
    t.setReg1038Bits0_14(u32(d.Ka));
  t.setReg1038Bits16_5(u32(d.kh));
  t.setReg1038Bits24_5(u32(d.kw));
  t.setReg104CBits1_1(1);
  t.setReg104CBits2_1(0);
  t.setReg104CBits3_1(1);
  // Sets the neutral conversion first. The image input's normalisation overwrites it afterwards,
  // so the two must not change places.
  setIdentityInputConversion(t);
  if (d.argb) {
    // Any non-zero pad makes the pad pixel matter; without one, programArgbNormalisation() accepts
    // a value outside a byte.
    const bool padded = std::any_of(pParams.pads.begin(), pParams.pads.end(), [](int32_t v) { return v != 0; });
    std::string unheld = programArgbNormalisation(pContext, pConv, d, t, pTransposed, padded);
    if (!unheld.empty())
      refusal.reason = std::move(unheld);
  }
  if (pTransposed) {
    t.setReg1064Bits0_17(0);
    t.setReg1074Bits0_17(0);
  } else if (d.fullWindow) {
    t.setReg1064Bits0_17(d.integer && !x.zeroPoint.empty() ? u32(-iz) : 0u);
  }
  t.setReg1060Bits0_1(d.fullWindow && !pTransposed ? 1u : 0u);
  t.setReg1060Bits16_16(d.fullWindow && !pTransposed ? 0xff80u : 0u);
  if (d.fullWindow && !pTransposed)
    t.setReg106CBits2_1(1);
  if (pTransposed) {
    t.setReg1078Bits31_1(d.C == 1 ? 1u : 0u);
    t.setReg1078Bits12_3(d.C == 1 ? 3u : 4u);
  } else {
    t.setReg1078Bits31_1(d.argb && d.C == 1 ? 1u : 0u);
    t.setReg1078Bits12_3(4);
  }
  t.setReg1078Bits0_4(15);
  t.setReg1078Bits16_4(d.fullWindow && !pTransposed ? 3u : 15u);
  // Multiplying by 0x10001 copies the width minus 1 into both 16-bit halves: a width of 224 gives
  // 0x00DF00DF.
  t.setReg118CBits0_32(u32(static_cast<int64_t>(d.Wt - 1) * 0x10001));
  // Image input goes line by line unless the window is full. Other input does so only when the
  // tile is narrower than the whole input and its lines are not contiguous.
  int32_t lineMode;
  if (d.argb)
    lineMode = d.fullWindow ? 0 : 1;
  else
    lineMode = d.Wt != d.W && !d.fullWindow ? 1 : 0;
  t.setReg100CBits29_1(u32(lineMode));
  // The line stride is in units of one line in line mode and of four lines otherwise: a width of
  // 224 gives 224 or 896. geometry() and multiSurface() may replace it.
  t.setReg107CBits0_28(u32(lineMode ? d.W : 4 * d.W));
  // A model input of the plain core is H x W pixels without rounding; in all other cases the size
  // goes through surfaceOf().
  if (pTransposed)
    t.setReg1080Bits0_28(u32(surfaceOf(pContext, static_cast<int64_t>(d.H) * d.W)));
  else
    t.setReg1080Bits0_28(u32(pParams.fromModelInput ? static_cast<int64_t>(d.H) * d.W
                                                    : surfaceOf(pContext, static_cast<int64_t>(d.H) * d.W)));
  if (d.argb) {
    t.setReg100CBits15_1(1);
    // Pairs of rows need flags in two blocks, 0x100C here and 0x3010. They have to be set
    // together, and block3000() later leaves bit 1 of 0x3010 alone for integer tiles of this kind.
    if (d.rowPair) {
      t.setReg100CBits14_1(1);
      t.setReg100CBits16_2(1);
      t.setReg3010Bits2_1(1);
      t.setReg3010Bits4_2(1);
    }
    // Bits 12-13 take the pixel format, the low bits of the four-bit
    // Lite/V2 code 8, 10, 11, whose top bit is the ARGB flag of bit 15.
    t.setReg100CBits12_4(d.C == 1 ? 0u : (d.C == 3 ? 2u : 3u));
  }
  t.setReg1090Bits0_1(0);
  t.setReg1090Bits1_1(0);
  t.setReg1090Bits2_1(0);
  t.setReg1090Bits4_1(0);
  // The transposed core mirrors the surface size here; the plain core does it in
  // padsAddressesAndSizes(), after geometry() has settled the value.
  if (pTransposed)
    t.setReg1098Bits0_30(t.getReg1080Bits0_28());
  t.setReg1104Bits0_24(0);
  // The offset counts single-width weights, so it doubles where each depthwise weight takes twice
  // the room.
  t.setReg1110TensorAddress(w.getName(),
                            u32(static_cast<int64_t>(pParams.weightOffset) * (d.dwPerChannel ? 2 : 1)),
                            0, 0, 0);
  t.setReg1140Bits0_32(0);
  t.setReg1144Bits0_32(0);
}

/// Register block 0x3000.
void ConvProgramme::block3000() {
  t.setReg3004Bits1_1_v2(u32(unit));
  t.setReg3004Bits2_1_v2(u32(unit));
  t.setReg3004Bits3_1_v2(u32(unit));
  t.setReg3008Bits0_1_v2(1);
  // Bit 0 ends as 1 only for a plain integer tile that does not read rows in pairs. A float tile
  // without pairs is not touched here.
  if (d.depthwise) {
    t.setReg3010Bits1_1(1);
    t.setReg3010Bits0_1_t3(0);
  } else if (d.integer) {
    if (!d.rowPair)
      t.setReg3010Bits1_1(0);
    t.setReg3010Bits0_1_t3(d.rowPair ? 0u : 1u);
  } else if (d.rowPair) {
    t.setReg3010Bits0_1_t3(0);
  }
  // Completes the mode that block1000() wrote: depthwise 1 becomes 5 with this bit set.
  if (d.dwPerChannel)
    t.setReg100CBits2_1(1);
  // Eight-bit weights of a full-window layer are given code 1 instead of their own stage code. The
  // same substitution recurs in 0x4010 and, for 8-bit input, in 0x5044.
  t.setReg3010Bits8_3(d.wb == 8 && d.fullWindow ? 1u : u32(d.wp2));
  const int32_t atomicK = d.wb ? pContext.getAtomicK(d.wb) : 1;
  if (pTransposed) {
    if (d.depthwise) {
      // Transposed depthwise channels are aligned twice, first to the input's atom (8 channels for
      // 16-bit data in a 16-byte atom) and then to two atomic K.
      const int32_t c2in = d.atomBytes / ((d.ib + 7) / 8 ? (d.ib + 7) / 8 : 1);
      t.setReg3018Bits0_16(u32(alignUp(alignUp(d.Kt, c2in), 2 * atomicK) - 1));
    } else {
      t.setReg3018Bits0_16(u32(alignUp(d.K, atomicK) - 1));
    }
    // Integer image input gets one more than the truncation, unless the weights are per-channel
    // depthwise. The value is read back from the field that truncation() wrote.
    t.setReg301CBits5_5(t.getReg301CBits0_5_t3() +
                        (d.integer && d.argb && !d.dwPerChannel ? 1u : 0u));
    t.setReg3010Bits3_1(d.depthwise ? 1u : 0u);
  } else {
    // Two output rows travel as one with twice the channels, so the count is 2K rounded up to 32:
    // 24 kernels give 48, rounded to 64 and stored as 63.
    if (d.rowPair)
      t.setReg3018Bits0_16(u32(alignUp(2 * d.K, 32) - 1));
    else if (d.fullWindow)
      t.setReg3018Bits0_16(u32(alignUp(d.K, 16) - 1));
    else
      t.setReg3018Bits0_16(u32(alignUp(d.Ka, atomicK) - 1));
    if (d.fullWindow && d.wb == 8) {
      t.setReg3010Bits4_2(1);
      t.setReg3010Bits2_1(1);
    }
    if (d.fullWindow)
      t.setReg3018Bits6_1(1);
    t.setReg301CBits5_5(t.getReg301CBits0_5_t3() +
                        (d.integer && d.argb && !d.dwPerChannel ? 1u : 0u));
    t.setReg3010Bits3_1(d.depthwise && d.wp2 != fp16Code ? 1u : 0u);
  }
}

/// Register block 0x4000: zero points, precisions, requantisation.
void ConvProgramme::block4000() {
  // Per-channel zero points are switched on by a flag. A per-layer one is written directly,
  // negated, because the stage adds it.
  auto weightZeroPointBlock4 = [&]() {
    if (d.perChannel) {
      t.setReg4048Bits0_1(1);
    } else {
      t.setReg4048Bits0_1(0);
      // A 16-bit two's-complement field.
      t.setReg4054Bits0_17(u32(-wz));
    }
  };
  // The answer is also needed for 0x1074 below: where this stage does not handle the zero point,
  // block 0x1000 has to.
  const bool block4ZeroPoint = outputStageZeroPoint();
  if (block4ZeroPoint) {
    t.setReg4040Bits1_1(0);
    t.setReg4040Bits4_1(0);
    weightZeroPointBlock4();
    t.setReg4040Bits16_3(2);
    t.setReg4054Bits31_1(1);
  }
  if (pTransposed && d.wb == 16)
    t.setReg4084Bits16_1(1);
  t.setReg40C0Bits16_3(4);
  t.setReg4004Bits1_1(u32(unit));
  t.setReg4004Bits2_1(u32(unit));
  t.setReg4004Bits3_1(u32(unit));
  t.setReg4008Bits0_1(1);
  t.setReg400CBits1_3(u32(pContext.convBlockMode()));
  if (pTransposed)
    t.setReg400CBits4_2(d.depthwise ? 1u : 0u);
  else
    t.setReg400CBits4_2(d.rowPair || d.depthwise || (d.wb == 8 && d.fullWindow) ? 1u : 0u);
  t.setReg400CBits7_2(15);
  t.setReg400CBits9_16(0);
  t.setReg400CBits25_1(0);
  t.setReg4010Bits0_2(d.wb == 8 && d.fullWindow && !pTransposed ? 1u : u32(d.wp2));
  t.setReg4010Bits29_3(u32(d.op3));
  if (!pTransposed && (d.op3 == fp16Code || d.op3 == bf16Code))
    t.setReg4084Bits16_1(1);
  QELVPrecisionInfo weightInfo;
  weightInfo.bits = d.wb, weightInfo.bytes = d.wB, weightInfo.stage_code = d.wp2;
  weightInfo.prec_code = at(pParams.weightPrecision, 3);
  weightInfo.width_code = at(pParams.weightPrecision, 4);
  if (pTransposed) {
    // The transposed core derives this code from the depthwise flag and the weight code itself,
    // while the plain core asks the context. Both registers were written earlier, 0x400C just
    // above and 0x100C in block1000().
    const uint32_t f = t.getReg400CBits4_2();
    const uint32_t p = t.getReg100CBits8_4();
    t.setReg4058Bits0_4(f == 1 ? (p == 0 ? 7u : 3u) : (p == 6 ? 7u : (p == 0 ? 3u : 1u)));
    t.setReg4024Bits3_29(u32(surfaceOf(pContext, static_cast<int64_t>(d.oH) * d.oW)));
    t.setReg403CBits0_13(u32(d.Kt - 1));
  } else {
    // With no weight precision known there is no line count to look up, so the field is left as it
    // is.
    if (d.wb)
      t.setReg4058Bits0_4(u32(pContext.getCbufLineCount(
          false, static_cast<int>(t.getReg400CBits4_2()), weightInfo)));
    // Starts at 0 so that an ordinary task takes the last branch; mode 5 doubles the surface
    // stride.
    int mode = 0;
    pContext.getTaskConvertMode(pTaskPtr, mode);
    if (mode == 5) {
      t.setReg4024Bits3_29(u32(2 * surfaceOf(pContext, static_cast<int64_t>(d.oH) * d.oW)));
      t.setReg403CBits0_13(u32(d.rowPair ? 2 * d.Kt - 1 : d.Kt - 1));
    } else if (d.rowPair) {
      // With rows in pairs the stride is that of half the tile, and the channel count doubles to
      // match: 112 x 112 with 16 kernels gives 6272 pixels and 31.
      t.setReg4024Bits3_29(u32(surfaceOf(pContext, static_cast<int64_t>(d.Ho) * d.Wo / 2)));
      t.setReg403CBits0_13(u32(2 * d.Kt - 1));
    } else {
      t.setReg4024Bits3_29(u32(surfaceOf(pContext, static_cast<int64_t>(d.oH) * d.oW)));
      t.setReg403CBits0_13(u32(d.Kt - 1));
    }
  }
  // A copy of the channel field, so it has to follow the branches that set it.
  t.setReg4058Bits16_11(t.getReg403CBits0_13());
  setConvBiasStage(t, hasBias);
  setFullRangeClamps(t);
  if (d.perChannel) {
    t.setReg4050Bits1_1_t3(0);
    t.setReg4050Bits0_1_t3(1);
    // With qcoeff 2 the shared shift is stored in the scale list right behind the channels' own
    // entries, at index K. It is 14 where that entry is missing, and for other coefficients.
    int32_t v = q == 2 ? static_cast<int32_t>(entryOr(w.scale, static_cast<size_t>(d.K), 14.0f)) : 14;
    // The truncation must come off exactly once. The transposed per-channel case subtracts it here
    // and skips it for the output shift; all other cases subtract it there.
    if (pTransposed)
      v -= d.t;
    t.setReg4040Bits9_6(u32(v));
    t.setReg4054Bits24_6(u32(v));
  }
  const uint32_t ratio =
      d.rowPair ? 1u : u32(pContext.getAtomicRatioCode(d.ob, d.ob, d.depthwise));
  t.setReg4050Bits2_3(ratio);
  t.setReg4050Bits5_3(ratio);
  t.setReg4050Bits8_3(ratio);
  t.setReg40C0Bits4_6(16);
  // Weight zero point of block 0x1000.
  const bool block1ZeroPoint =
      pTransposed ? (d.integer && (!d.perChannel || !block4ZeroPoint))
                  : (d.integer && (!d.perChannel || !block4ZeroPoint) &&
                     !(d.fullWindow && t.getReg4054Bits31_1() == 1));
  // The negated zero point, reduced to a byte and repeated in both bytes: 3 becomes 253, and 253 x
  // 257 = 0xFDFD.
  if (block1ZeroPoint)
    t.setReg1074Bits0_17(u32((((-wz) % 256) + 256) % 256 * 257));
  t.setReg4060Bits0_1(1);
  // Output requantisation.
  const bool requantise = pTransposed ? d.integer : (d.integer && d.op3 != int32Code);
  if (requantise) {
    int32_t mult, shift;
    if (q == 2) {
      if (d.perChannel) {
        // Per-channel factors are applied elsewhere, so the common multiplier stays neutral.
        mult = 1, shift = 0;
      } else {
        // Per layer, qcoeff 2 means that the scale list does not hold scales: entry 0 is the
        // multiplier and entry 1 the shift, both cut to 16 bits.
        mult = static_cast<int32_t>(static_cast<int16_t>(static_cast<int32_t>(entryOr(w.scale, 0, 0.0f))));
        shift = static_cast<int32_t>(static_cast<int16_t>(static_cast<int32_t>(entryOr(w.scale, 1, 0.0f))));
      }
    } else {
      // The layer has one multiplier, so it is made from the largest weight scale; each channel's
      // ratio to it is then at most 1.
      float wmax = w.scale.empty() ? 1.0f : *std::max_element(w.scale.begin(), w.scale.end());
      int16_t m16;
      floatToFixed16(m16, shift, wmax * is / os);
      mult = m16;
    }
    if (!pTransposed)
      t.setReg4088Bits31_1(0);
    t.setReg4080Bits0_32(u32(oz));
    t.setReg4084Bits0_16(u32(mult));
    // Bits already cut from the accumulator must not be shifted out again: a shift of 20 after a
    // truncation of 2 leaves 18. A truncation larger than the shift gives a negative number, which
    // is refused next.
    const int32_t outShift = d.perChannel && pTransposed ? shift : shift - d.t;
    if (outShift < 0 || outShift > 0xfff) {
      refusal.reason = "the output shift " + std::to_string(outShift) + " does not fit its 12-bit field";
      return;
    }
    t.setReg4088Bits0_12(u32(outShift));
  }
  t.setReg40C0Bits3_29(d.rowPair ? u32(surfaceOf(pContext, static_cast<int64_t>(d.oH) * d.oW))
                                 : (t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  // The transposed core sets the bias stage's bit with the bias.
  if (!pTransposed)
    t.setReg5044Bits4_1(1);
}

/// The bias.
void ConvProgramme::bias() {
  // Without a bias none of these registers is written here; setConvBiasStage() has already been
  // told so.
  if (hasBias) {
    t.setReg5004Bits1_1(u32(unit));
    t.setReg5004Bits2_1(u32(unit));
    t.setReg5004Bits3_1(u32(unit));
    t.setReg5008Bits0_1(1);
    if (pTransposed) {
      const int32_t c2out = d.atomBytes / std::max(1, (d.ob + 7) / 8);
      t.setReg5014Bits0_13(u32(alignUp(static_cast<int32_t>(t.getReg403CBits0_13()), c2out) - 1));
      t.setReg5044Bits4_1(1);
    } else if (d.rowPair) {
      // Each channel appears twice when rows go in pairs, so the aligned count is doubled: 16
      // kernels of one-byte weights in 16-byte atoms give 31.
      t.setReg5014Bits0_13(u32(2 * alignUp(d.Kt, d.atomBytes / d.wB) - 1));
    } else if (d.depthwise) {
      t.setReg5014Bits0_13(u32(alignUp(d.Kt, pContext.getDepthwiseAtomic(d.wb ? d.wb : 8)) - 1));
    } else {
      t.setReg5014Bits0_13(u32(alignUp(d.Kt, d.atomBytes / d.wB) - 1));
    }
    // Packs the modes chosen in block4000() into one code, so it must run after it. Per-channel
    // zero points add 2 and per-channel multipliers 4, which makes 6 when both are on.
    t.setReg501CBits1_3(2 * t.getReg4048Bits0_1() + 4 * t.getReg4050Bits0_1_t3() +
                        8 * t.getReg4048Bits1_1() + t.getReg4040Bits7_1());
    // The offset counts plain bias data, but per-channel records are longer: an offset of 64
    // becomes 96 for depthwise tiles and 128 for the others.
    int64_t biasOffset = pParams.biasOffset;
    if (d.dwPerChannel)
      biasOffset = biasOffset + biasOffset / 2;
    else if (d.perChannel)
      biasOffset *= 2;
    t.setReg5020TensorAddress(pConv.bias->getName(), u32(biasOffset), 0, 0, 0);
    const bool fw8 = d.ib == 8 && d.fullWindow && !pTransposed;
    t.setReg5044Bits1_2(d.depthwise || d.rowPair || fw8 ? 1u : 0u);
    if (!pTransposed) {
      t.setReg5044Bits5_2(fw8 ? 1u : u32(d.wp2));
      t.setReg5044Bits13_2(15);
      t.setReg5044Bits15_3(fw8 ? 1u : u32(d.wp2));
    }
  }
}

/// Feature and output geometry.
void ConvProgramme::geometry() {
  const int32_t topPad = at(pParams.pads, 0);
  // The input rows covered by half the output rows, for tiles that read rows in pairs. A 3-row
  // kernel with stride 2, dilation 1 and 112 output rows needs 2 + 2 x 55 + 1 = 113.
  const int32_t hh = d.dh * (d.kh - 1) + d.sh * (d.Ho / 2 - 1) + 1;
  t.setReg60DCBits0_4(3);
  t.setReg1020Bits0_11(u32(d.rowPair && d.argb ? hh : d.Ht));
  t.setReg1020Bits16_11(u32(d.Wt));
  // Starts from the tile's own height and width. Image input then replaces these values by figures
  // counted in atoms.
  if (!d.fullWindow || pTransposed) {
    t.setReg1084Bits0_11(t.getReg1020Bits0_11());
    t.setReg1084Bits16_11(t.getReg1020Bits16_11());
    if (d.argb) {
      // The number of elements in one atom, or in half an atom when 0x1078 says 3, which happens
      // for transposed single-channel input. For 8-bit data in a 128-bit atom that is 16 or 8.
      const int32_t a = std::max(1, (t.getReg1078Bits12_3() == 3 ? pContext.atom_bits / 2
                                                                 : pContext.atom_bits) /
                                        std::max(1, d.ib));
      if (pTransposed) {
        const int64_t v = alignUp(static_cast<int64_t>(d.Ht) * lw * d.C, a) / a;
        // The smallest number of parts that keeps each at 65535 atoms or fewer, and at least one,
        // so that the division below is defined.
        const int64_t k = std::max<int64_t>(1, ceilDiv(v, 65535));
        const int64_t l = v / k;
        t.setReg1084Bits16_11(u32(l));
        t.setReg1084Bits0_11(u32(k));
        t.setReg107CBits0_28(u32(l));
        t.setReg1080Bits0_28(u32(t.getReg107CBits0_28() * k));
        const int64_t uu = ((d.Ht / k) * lw) / 8 - 1;
        // The row count in both halves, each a 16-bit field.
        setField(t, 0x118C, 0, 16, u32(uu));
        setField(t, 0x118C, 16, 16, u32(uu));
      } else if (d.ib == 8) {
        if (d.rowPair) {
          // Format codes 0, 2 and 3 plus one are the 1, 3 or 4 channels of a pixel. An RGB line of
          // 224 one-byte pixels is then 3 x 224 / 16 = 42 words, with no remainder because such
          // tiles have a width that is a multiple of 16.
          const int32_t g = static_cast<int32_t>(t.getReg100CBits12_4()) + 1;
          const int32_t rowWords = (g * d.iB * d.Wt) >> 4;
          t.setReg1084Bits16_11(u32(rowWords));
          // The rows that are really fetched leave out the top pad: 113 + 2 - 3 - 1 = 111 for the
          // tile above, times 42 words per row.
          t.setReg1080Bits0_28(u32(static_cast<int64_t>(hh + d.sh - d.kh - topPad) * rowWords));
        } else {
          t.setReg1084Bits16_11(u32(static_cast<int64_t>(alignUp(lw, a)) * d.C / a));
          // Uses the line stride of block1000(), so it has to stay ahead of the line below that
          // replaces this stride by one counted in atoms.
          t.setReg1080Bits0_28(u32(static_cast<int64_t>(t.getReg107CBits0_28()) * d.Ht));
        }
        t.setReg107CBits0_28(u32(static_cast<int64_t>(lw) * d.C / a));
        // Eight pixels per step, minus 1, in both halves: a line of 224 gives 27, or 0x001B001B.
        t.setReg118CBits0_32(u32(static_cast<int64_t>(lw / 8 - 1) * 0x10001));
      } else {
        int64_t v = static_cast<int64_t>(d.Ht) * lw * d.C;
        int64_t r = d.Ht;
        // If the tile does not end on a whole atom, one more row is counted, so that the
        // truncating division does not lose the last partial atom.
        if (v % a) {
          r = d.Ht + 1;
          v = static_cast<int64_t>(lw) * d.C * (d.Ht + 1);
        }
        const int64_t k = std::max<int64_t>(1, ceilDiv(v / a, 65535));
        const int64_t l = v / a / k;
        t.setReg1084Bits16_11(u32(l));
        t.setReg1084Bits0_11(u32(k));
        t.setReg107CBits0_28(u32(l));
        t.setReg1080Bits0_28(u32(l * k));
        t.setReg118CBits0_32(u32(((r / k * lw) / a - 1) * 0x10001));
      }
    }
    t.setReg1088Bits0_16(t.getReg1024Bits0_16() + (d.rowPair ? 48u : 0u));
  }
  t.setReg1028Bits0_11(u32(d.Wo));
  // The pixels of the output tile. In pairs only every other row is counted, so 112 x 112 becomes
  // 6272.
  t.setReg102CBits0_22(u32(d.rowPair ? static_cast<int64_t>(d.Ho / 2) * d.Wo
                                     : static_cast<int64_t>(d.Ho) * d.Wo));
}

/// CBUF banks and reuse; false when the banks or the reuse are invalid.
bool ConvProgramme::cbufBanks() {
  // When lines are stored wider than the input, a buffered row takes the stored width, otherwise
  // the tile's.
  const int32_t rowWidth = d.W < lw ? lw : d.Wt;
  // Needs the precision code in 0x100C for image input. The minimum of 1 keeps the later
  // arithmetic from working with empty rows.
  const int32_t e = std::max(1, rowEntries(pContext, d, pParams, t, rowWidth));
  const int32_t nb = pParams.weightBanks;
  const int32_t total = pContext.cbuf_banks;
  const int32_t free = total - nb;
  int32_t b = free, extra = 0;
  // A full-window layer reserves only what its rows need: 7 rows of 14 entries are 98 and fit one
  // bank of 256. The other layers give all banks not used by weights to the input.
  if (d.fullWindow && !pTransposed) {
    b = ceilDiv(static_cast<int64_t>(e) * d.Ht, entries);
    extra = free - b;
  }
  // A negative remainder means that the input does not fit beside the weights; this is reported
  // with both bank counts.
  if (total < b || total < nb || nb < 0 || b < 0 || extra < 0) {
    refusal.reason = "banks num invalid, input_bank_num: " + std::to_string(b) +
                     ", weight_bank_num: " + std::to_string(nb);
    return false;
  }
  t.setReg1040Bits0_5(u32(total));
  if (pTransposed)
    t.setReg1048Bits0_14(0);
  t.setReg1048Bits16_14(u32(free * entries));
  // Both fields receive the sum, which equals the free banks in either case, since extra is what a
  // full-window input leaves over.
  t.setReg1018Bits8_5(u32(extra + b));
  t.setReg1018Bits0_5(u32(extra + b));
  if (!pTransposed) {
    if (d.fullWindow) {
      t.setReg1018Bits31_1(0);
      t.setReg1048Bits0_14(0);
      t.setReg103CBits0_14(u32(b * entries));
    } else if (pParams.firstRowSegment || d.sh >= d.kh || d.ib != 8 || d.argb) {
      t.setReg1018Bits31_1(0);
      t.setReg1048Bits0_14(0);
    } else {
      t.setReg1018Bits31_1(1);
      // The input banks act as a ring, so row positions wrap. With 56 entries per row, a ring of
      // 1024, first row 20 and a 3-row kernel of stride 1, the kept rows start at 1120 mod 1024 =
      // 96 and the new ones at 1232 mod 1024 = 208.
      const int64_t ring = static_cast<int64_t>(b) * entries;
      t.setReg103CBits0_14(u32((static_cast<int64_t>(pParams.firstInputRow) * e) % ring));
      t.setReg1048Bits0_14(
          u32((static_cast<int64_t>(pParams.firstInputRow + d.kh - d.sh) * e) % ring));
    }
  }
  t.setReg1040Bits12_1(0);
  t.setReg1040Bits13_1(0);
  if (pTransposed) {
    // The first row segment has no earlier task to reuse anything from, so both bits stay 0.
    if (!pParams.firstRowSegment) {
      t.setReg1040Bits12_1(pParams.kernelsSplit ? 1u : 0u);
      t.setReg1040Bits13_1(pParams.weightsResident ? 1u : 0u);
    }
  } else {
    if (pParams.kernelsSplit && !pParams.firstKernelGroup)
      t.setReg1040Bits12_1(1);
    if (pParams.weightsResident && !pParams.firstRowSegment)
      t.setReg1040Bits13_1(1);
    // Bit 12 belongs to later kernel groups and bit 13 to later row segments with resident
    // weights. Having both would leave the task with nothing new to load, so the combination is
    // refused.
    if (t.getReg1040Bits12_1() == 1 && t.getReg1040Bits13_1() == 1) {
      refusal.reason = "Invalid reuse strategy!";
      return false;
    }
  }
  return true;
}

/// Pads, addresses, output sizes.
void ConvProgramme::padsAddressesAndSizes() {
  if (pTransposed)
    t.setReg1010Bits4_10(1023);
  t.setReg1068Bits0_4(u32(at(pParams.pads, 0)));
  t.setReg1068Bits4_4(u32(at(pParams.pads, 1)));
  t.setReg1080Bits16_6(u32(at(pParams.pads, 2)));
  t.setReg1080Bits24_6(u32(at(pParams.pads, 3)));
  // Padding uses the input's zero point, the quantised form of 0. Float input, or input without a
  // zero point, is padded with 0.
  t.setReg1068Bits16_16(d.integer && !x.zeroPoint.empty() ? u32(iz) : 0u);
  if (d.rowPair) {
    // One byte of the pad value per channel of the pixel.
    const uint32_t v = t.getReg1068Bits16_16() & 0xffu;
    if (d.C == 2)
      t.setReg1068Bits16_16(v + (v << 8));
    else if (d.C == 3)
      t.setReg1068Bits16_16(v * 0x10101u);
    else if (d.C == 4)
      t.setReg1068Bits16_16(v * 0x01010101u);
    else
      QELV_LOG_D("ARGB group 1channel ");
  }
  // Works as an index and not as a size: it multiplies the bytes of one whole batch in the offsets
  // below, so 0 addresses the first batch.
  const int32_t batch = at(pParams.taskInput, 0);
  if (pTransposed) {
    t.setReg1070TensorAddress(x.getName(), u32(pParams.inputOffset), pParams.firstInputColumn,
                              pParams.firstInputRow, pParams.firstInputColumn);
  } else {
    // Channels are stored in whole atoms, 16 for 8-bit data and 8 otherwise, so the size of a
    // batch counts the rounded number.
    const int32_t cp = alignUp(d.C, d.ib == 8 ? 16 : 8);
    int64_t inputOffset = pParams.inputOffset;
    // Depends on cbufBanks() having decided about row reuse. The kernel rows that are still
    // buffered are skipped: a 3-row kernel of stride 1 with lines of 224 and 16-byte atoms starts
    // 2 x 224 x 16 = 7168 bytes later.
    if (t.getReg1018Bits31_1() == 1)
      inputOffset += static_cast<int64_t>(d.kh - d.sh) * lw * d.atomBytes;
    t.setReg1070TensorAddress(
        x.getName(),
        u32(static_cast<int64_t>(surfaceOf(pContext, static_cast<int64_t>(d.H) * d.W)) * cp * d.iB *
                batch +
            inputOffset),
        pParams.firstInputColumn, pParams.firstInputRow, pParams.firstInputChannel);
    t.setReg1098Bits0_30(t.getReg1080Bits0_28());
  }
  t.setReg1100Bits0_3(0);
  t.setReg3014Bits0_16_v2(u32(d.Wo - 1));
  // deriveTile() allows row pairs only for an even number of output rows, so this rounding and the
  // plain halving for 0x4034 agree.
  t.setReg3014Bits16_16(u32(d.rowPair ? (d.Ho + 1) / 2 - 1 : d.Ho - 1));
  t.setReg4030Bits0_13(u32(d.Wo - 1));
  t.setReg4034Bits0_13(u32(d.rowPair ? d.Ho / 2 - 1 : d.Ho - 1));
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  if (pTransposed) {
    t.setReg4020TensorAddress(y.getName(), u32(pParams.outputOffset), 0, 0, 0);
  } else {
    const int32_t ocp = alignUp(d.oC, d.ob == 8 ? 16 : 8);
    t.setReg4020TensorAddress(
        y.getName(),
        u32(static_cast<int64_t>(surfaceOf(pContext, static_cast<int64_t>(d.oH) * d.oW)) * ocp *
                d.oB * batch +
            pParams.outputOffset),
        0, 0, 0);
  }
  // The columns of the whole output that lie outside the tile: a tile of 112 in an output of 224
  // skips 112 at the end of each line.
  t.setReg4038Bits0_13(u32(static_cast<int64_t>(d.oW) - t.getReg4030Bits0_13() - 1));
  // These repeat the tile's size for the bias reader, so they follow the 0x4030 and 0x4034 fields
  // they are read from.
  t.setReg500CBits0_13(t.getReg4030Bits0_13());
  t.setReg5010Bits0_13(t.getReg4034Bits0_13());
}

/// Multi-surface.
void ConvProgramme::multiSurface() {
  if (pContext.multiSurface && (!d.fullWindow || pTransposed)) {
    const int32_t s = x.surfaceCount, so = y.surfaceCount;
    // This only logs. A count above 4 also fails the test below, so none of the multi-surface
    // settings is written.
    if (s > 4)
      QELV_LOG_E("multi_surf: Illegal surfnum %d", s);
    QELV_LOG_D("multi_surf: last layer outsurfnum : %d\n", s);
    QELV_LOG_D("multi_surf: this layer outsurfnum : %d\n", so);
    auto legal = [](int32_t v) { return v == 1 || v == 2 || v == 4; };
    // Both counts have to be 1, 2 or 4. One illegal count disables the settings for input and
    // output alike.
    if (legal(s) && legal(so)) {
      if (s > 1) {
        // Replaces the channel count of block1000() with one that fills all the surfaces: 20
        // one-byte channels on two surfaces of 16 become 32.
        t.setReg1024Bits0_16(u32(alignUp(d.Ct, s * d.atomBytes / d.iB)));
        // Forces line mode whatever block1000() chose, and the line stride covers the lines of all
        // surfaces. lineBuffers() reads this bit afterwards.
        t.setReg100CBits29_1(1);
        t.setReg102CBits22_2(s == 2 ? 2u : 3u);
        t.setReg107CBits0_28(u32(static_cast<int64_t>(s) * lw));
        if (pParams.fromModelInput && !pTransposed)
          t.setReg1080Bits0_28(u32(static_cast<int64_t>(lw) * d.H * s));
        else
          t.setReg1080Bits0_28(u32(static_cast<int64_t>(s) *
                                   surfaceOf(pContext, static_cast<int64_t>(lw) * d.H)));
      }
      if (so > 1) {
        t.setReg400CBits9_16(u32(static_cast<int64_t>(d.Ho) * d.Wo * so));
        if (!pTransposed)
          t.setReg400CBits25_1(1);
      }
    }
  }
}

/// Line buffers, operand stride, skipped line registers (plain convolution).
void ConvProgramme::lineBuffers() {
  // The output width is a divisor below, so it is kept at 1 or more.
  const int32_t oc = std::max(1, static_cast<int32_t>(t.getReg1028Bits0_11()));
  const int32_t et = std::max(1, rowEntries(pContext, d, pParams, t, d.Wt));
  // Adds the dilated kernel height, (3 - 1) x (2 - 1) + 3 = 5 for three rows at dilation 2, some
  // strides ahead that depend on the output width, and the rows that 1024 entries hold. Without
  // dilation, at stride 1, an output width of 112 and 224 entries per row, this is 3 + 1 + 5 = 9.
  const int32_t u = std::max((d.kh - 1) * (d.dh - 1) + d.kh, d.sh) +
                    (ceilDiv(16, oc) + (oc < 17 ? 1 : 0)) * d.sh + ceilDiv(1024, et);
  // In line mode the number is multiplied by 4, otherwise rounded up to a multiple of 4, so 9
  // becomes 36 or 12.
  t.setReg1010Bits4_10(t.getReg100CBits29_1() == 1 ? u32(4 * u) : u32(alignUp(u, 4)));
  t.setReg504CBits3_29(0);
  // For 16-bit weights on an image input the three registers keep what block1000() and geometry()
  // wrote.
  if (!(d.wb == 16 && d.argb)) {
    t.setReg1084Raw(0, 1);
    t.setReg1088Raw(0, 1);
    t.setReg118CRaw(0, 1);
  }
}

// The programme object lives for this one call. Its result converts to true when the task was
// refused, and the registers written up to that point are not undone.
CoreRefusal programConv(QELVTargetContext& pContext, const ConvOperands& pConv,
                        const ConvParams& pParams, const TaskPtr& pTaskPtr, bool pTransposed) {
  return ConvProgramme(pContext, pConv, pParams, pTaskPtr, pTransposed).run();
}

} // namespace

// The caller has to check the returned refusal before it submits the task, since a refused one may
// be half programmed.
CoreRefusal emitConvCore(QELVTargetContext& pContext, const ConvOperands& pConv,
                         const ConvParams& pParams, const TaskPtr& pTask) {
  return programConv(pContext, pConv, pParams, pTask, false);
}

// Shares all the groups with the plain core except the line buffers. The flag also means that the
// full-window property is taken from the parameters and not worked out from the operator.
CoreRefusal emitConvTransposeCore(QELVTargetContext& pContext, const ConvOperands& pConv,
                                  const ConvParams& pParams, const TaskPtr& pTask) {
  return programConv(pContext, pConv, pParams, pTask, true);
}

} // namespace t4
} // namespace qelv
