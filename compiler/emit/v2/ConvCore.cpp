//===- ConvCore.cpp - One V2 convolution tile -----------------------------===//
//
// Programs every register field of the convolution pipeline for one tile:
// the input stage (block 1: cube, strides, dilations, weights, CBUF banks
// and reuse, row budget), the accumulator (block 3: output channels,
// requantisation shift), the post-processing stage (block 4: output cube and
// address, bias, requantisation to the output's scale) and the bias reader
// (block 5).
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>

namespace qelv {
namespace v2 {

namespace {

const onnc::Tensor& tensorIn(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIdx));
}

float firstOf(const std::vector<float>& pList) { return pList.empty() ? 1.0f : pList[0]; }
int32_t firstOf(const std::vector<int32_t>& pList) { return pList.empty() ? 0 : pList[0]; }

/// Bytes of one CBUF line of a channel count a at the input width.
int32_t lineBytes(int32_t pBits, int32_t a) {
  switch (pBits) {
  case 8: return 2 * a + (a % 64 == 48 ? 32 : 0);
  case 4: return a + (a % 128 == 96 ? 32 : 0);
  case 16: return 4 * a + (a % 32 == 24 ? 32 : 0);
  default: return 8 * a + (a % 16 == 12 ? 32 : 0);
  }
}

} // namespace

namespace {

/// The tile of a convolution, or of the convolution that computes a
/// transposed one (zero insertion by the strides, unit strides in the
/// input stage; its output keeps the input's precision).
void programConvTile(QELVTargetContext& pContext, const onnc::Tensor& x, const onnc::Tensor& w8,
                     const onnc::Tensor* bias, const onnc::Tensor& y, ConvParams p,
                     const TaskPtr& pTask, bool pTransposed) {
  QELVRegisterTask& t = *pTask;

  const int32_t C = p.inputShape[1], H = p.inputShape[2], W = p.inputShape[3];
  const int32_t n = p.tileInputShape[0], c = p.tileInputShape[1], h = p.tileInputShape[2],
                w = p.tileInputShape[3];
  const int32_t kprime = p.tileWeightShape[0], cprime = p.tileWeightShape[1];
  const int32_t kH = p.tileWeightShape[2], kW = p.tileWeightShape[3];
  const int32_t K = p.outputShape[1], oH = p.outputShape[2], oW = p.outputShape[3];
  const int32_t oc = p.tileOutputShape[1], oh = p.tileOutputShape[2], ow = p.tileOutputShape[3];
  const int32_t dH = p.dilations[0], dW = p.dilations[1];
  const int32_t sH = p.strides[0], sW = p.strides[1];
  const int32_t bits = p.inputPrecision.bits, bytes = p.inputPrecision.bytes;
  const int32_t obits = p.outputPrecision.bits, obytes = p.outputPrecision.bytes;
  const int32_t code = p.inputPrecision.prec_code, code2 = p.inputPrecision.stage_code;
  const int32_t int8Code = pContext.getPrecisionInfo(onnc::Value::kInt8).prec_code;
  const int32_t int16Code = pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  const int32_t int32Code = pContext.getPrecisionInfo(onnc::Value::kInt32).prec_code;
  const int32_t fp16Code = pContext.getPrecisionInfo(onnc::Value::kFloat16).prec_code;
  const int32_t bf16Code = pContext.getPrecisionInfo(16).prec_code;
  const bool integer = code == int8Code || code == int16Code;
  const bool dw = p.isDepthwise;
  const int32_t atomicK = pContext.getAtomicK(bits);

  // 1. Derived quantities.
  int32_t kp, multiple;
  if (dw) {
    kp = pTransposed ? cprime : kprime;
    multiple = 2;
  } else {
    const int32_t e = pContext.cbuf_entry_bytes / bytes;
    kp = alignUp(kprime, e / pContext.getAtomicC(bits));
    multiple = 1;
  }
  const bool pix = p.isArgbInput && C * bits != pContext.atom_bits &&
                   (C == 1 || C == 3 || C == 4);
  const int32_t ca = pix ? C : alignUp(C, bits == 8 ? 16 : 8);
  int32_t outSurface = alignUp(K, obits == 8 ? 16 : 8) * round4(int64_t(oH) * oW) * obytes * n;
  int32_t cw = dw && !pTransposed ? kprime : cprime;
  cw += pContext.getLinePadding(dw, cw, bytes);
  const int32_t c2 = pContext.atom_bits / 8 / bytes;
  const int32_t c1 = ceilDiv(oc, c2);
  if (!pTransposed && p.isBatchAsSurface && p.isLastKernelGroup && !p.isFirstKernelGroup) {
    const int32_t tt = alignUp(c2 * c1, c2);
    const int32_t u = alignUp(c2 * c1, atomicK);
    if (tt < u && atomicK < tt) {
      outSurface -= (u - tt) * bytes;
      p.weightByteOffset -= ca * (u - tt) * bytes;
    }
  }

  // 2. The requantisation shift of integer convolutions with a bias.
  int32_t clipTruncate = 0;
  const bool perChannel = w8.qmethod == "channel";
  if (integer && bias && w8.qcoeff != 2) {
    const double ratio = static_cast<double>(firstOf(bias->scale)) /
                         (static_cast<double>(firstOf(w8.scale)) * firstOf(x.scale));
    clipTruncate = static_cast<int32_t>(std::nearbyint(std::log2(ratio)));
    if (clipTruncate < 0 && pTransposed) // the 5-bit field cannot hold it: the CPU runs it
      throw EmitRefusal{"clip_truncate < 0 (bias scale below weight scale times input scale)"};
    if (clipTruncate < 0)
      fatal(1, "clip_truncate < 0, plz make sure bias_scale > weight_scale * input_scale");
  }

  // 4. The register fields, in order.
  const uint32_t enable = p.disableFlag == 0 ? 1 : 0;
  if (integer && bias)
    t.setReg301CBits0_5(static_cast<uint32_t>(clipTruncate));
  t.setReg1004Bits1_1(enable);
  t.setReg1004Bits2_1(enable);
  t.setReg1004Bits3_1(enable);
  t.setReg1008Bits0_1(1);
  t.setReg100CBits0_3(dw ? 3 : 0);
  t.setReg100CBits4_4(static_cast<uint32_t>(code));
  t.setReg100CBits8_4(static_cast<uint32_t>(code == bf16Code ? code : code2));
  t.setReg100CBits16_1(p.auxMode ? 1 : 0);
  t.setReg1014Bits0_3(pTransposed ? 1 : static_cast<uint32_t>(sW));
  t.setReg1014Bits3_3(pTransposed ? 1 : static_cast<uint32_t>(sH));
  t.setReg1014Bits8_3(pTransposed ? static_cast<uint32_t>(sW - 1) : 0);
  t.setReg1014Bits11_3(pTransposed ? static_cast<uint32_t>(sH - 1) : 0);
  t.setReg1014Bits16_5(static_cast<uint32_t>(dW - 1));
  t.setReg1014Bits21_5(static_cast<uint32_t>(dH - 1));
  t.setReg1024Bits0_16(static_cast<uint32_t>(alignUp(c, c2)));
  t.setReg1024Bits16_14(static_cast<uint32_t>(c - 1));
  t.setReg1030Bits0_32(static_cast<uint32_t>((dw ? cw : cw * kp) * kH * kW * bytes));
  t.setReg1034Bits0_19(dw ? t.getReg1030Bits0_32() : t.getReg1030Bits0_32() / kp);
  t.setReg1038Bits0_14(dw ? 1 : static_cast<uint32_t>(kp));
  t.setReg1038Bits16_5(static_cast<uint32_t>(kH));
  t.setReg1038Bits24_5(static_cast<uint32_t>(kW));
  t.setReg104CBits1_1(1);
  t.setReg104CBits3_1(1);
  t.setReg104CBits2_1(0);
  setIdentityInputConversion(t);
  t.setReg1060Bits0_1(p.vectorInput ? 1 : 0);
  t.setReg1060Bits16_16(0);
  t.setReg1064Bits0_17(0);
  t.setReg1074Bits0_17(0);
  t.setReg1078Bits0_4(p.vectorInput ? 3 : 15);
  t.setReg1078Bits16_4(p.vectorInput ? 3 : 15);
  if (p.vectorInput) {
    t.setReg107CBits0_28(1);
    t.setReg1080Bits0_28(1);
    t.setReg1088Bits0_16(bytes == 1 ? 8 : 4);
    t.setReg1084Bits16_11(static_cast<uint32_t>(C) / t.getReg1088Bits0_16());
  } else {
    // A feature smaller than the four rows a block read takes (a one-pixel
    // vector, say) is read line by line: the surface jump behind a block
    // would be negative.
    const int64_t surface = p.isArgbInput && !pTransposed ? int64_t(H) * W : round4(int64_t(H) * W);
    const bool lineMode = pix || w != W || surface < 4 * int64_t(w);
    t.setReg100CBits29_1(lineMode ? 1 : 0);
    t.setReg107CBits0_28(static_cast<uint32_t>(lineMode ? W : 4 * W));
    t.setReg100CBits30_1(pix ? 1 : 0);
    if (pTransposed) {
      t.setReg1080Bits0_28(static_cast<uint32_t>(round4(int64_t(H) * W) - (lineMode ? 1 : 4) * w));
    } else {
      t.setReg1080Bits0_28(static_cast<uint32_t>(p.isArgbInput ? H * W : round4(int64_t(H) * W)));
      t.setReg1080Bits0_28(t.getReg1080Bits0_28() - static_cast<uint32_t>((lineMode ? 1 : 4) * w));
    }
    t.setReg1084Bits16_11(static_cast<uint32_t>(w));
    if (W < p.alignedInputWidth)
      t.setReg1084Bits16_11(static_cast<uint32_t>(p.alignedInputWidth));
  }
  if (pix)
    t.setReg100CBits12_4(C == 1 ? 8 : C == 3 ? 10 : 11);
  t.setReg1090Bits0_1(0);
  t.setReg1090Bits1_1(0);
  t.setReg1090Bits2_1(0);
  t.setReg1090Bits4_1(0);
  t.setReg1090Bits5_1(0);
  t.setReg1104Bits0_24(0);
  t.setReg1100Bits3_1(0);
  t.setReg1110TensorAddress(w8.getName(), static_cast<uint32_t>(p.weightByteOffset));
  t.setReg1130Bits0_32(0);
  t.setReg1134Bits0_32(0);
  t.setReg1138Bits0_32(0);
  t.setReg113CBits0_32(0);
  t.setReg1140Bits0_32(0);
  t.setReg1144Bits0_32(0);
  t.setReg1148Bits0_32(0);
  t.setReg114CBits0_32(0);
  t.setReg3004Bits1_1_v2(enable);
  t.setReg3004Bits2_1_v2(enable);
  t.setReg3004Bits3_1_v2(enable);
  t.setReg3008Bits0_1_v2(p.vectorInput ? 0 : 1);
  t.setReg3010Bits1_1(dw ? 1 : 0);
  t.setReg3010Bits0_1(1);
  t.setReg3010Bits8_3(static_cast<uint32_t>(code2));
  t.setReg3018Bits0_16(static_cast<uint32_t>(
      dw ? alignUp(c2 * c1, 2 * atomicK) - 1 : alignUp(kp, atomicK) - 1));
  if (bytes == 2)
    t.setReg301CBits0_5(0);
  t.setReg4004Bits1_1(enable);
  t.setReg4004Bits2_1(enable);
  t.setReg4004Bits3_1(enable);
  t.setReg4008Bits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.convBlockMode()));
  t.setReg400CBits4_2(dw ? 3 : 0);
  t.setReg400CBits7_2(15);
  t.setReg400CBits9_16(0);
  t.setReg400CBits25_1(0);
  t.setReg4010Bits0_2(static_cast<uint32_t>(code == bf16Code ? code : code2));
  t.setReg4010Bits26_3(static_cast<uint32_t>(code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(pTransposed ? code : p.outputPrecision.prec_code));
  const int32_t outCode = static_cast<int32_t>(t.getReg4010Bits29_3());
  if (outCode == fp16Code || outCode == bf16Code) {
    t.setReg4084Bits16_1(1);
    t.setReg3010Bits0_1(0);
  }
  t.setReg4024Bits3_29(static_cast<uint32_t>(round4(int64_t(oH) * oW)));
  t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(c2 * c1, atomicK * multiple) - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(kprime - 1));
  if (bias) {
    if (pTransposed) {
      t.setReg5044Bits4_1(1);
      t.setReg5044Bits5_2(static_cast<uint32_t>(code == bf16Code ? code : code2));
      t.setReg5044Bits13_2(15);
      t.setReg5044Bits15_3(static_cast<uint32_t>(code));
    }
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits1_1_lite(0);
    t.setReg4040Bits2_2(2);
    t.setReg4040Bits4_1_lite(1);
    t.setReg4040Bits5_1_lite(0);
    t.setReg4040Bits6_1_lite(1);
    t.setReg4040Bits7_1_lite(0);
    t.setReg4040Bits8_1(1);
  } else {
    t.setReg4040Bits0_1(1);
  }

  // 3. The output multiplier and, per channel, the stage-1 shifts.
  int32_t shift = 0;
  int16_t mantissa = 0;
  if (integer) {
    if (w8.qcoeff == 2) {
      if (perChannel) {
        mantissa = 1;
        shift = 0;
      } else {
        mantissa = static_cast<int16_t>(static_cast<int32_t>(w8.scale.at(0)));
        shift = static_cast<int32_t>(w8.scale.at(1));
      }
    } else {
      const float m = w8.scale.empty() ? 1.0f : *std::max_element(w8.scale.begin(), w8.scale.end());
      floatToFixed16(mantissa, shift, m * firstOf(x.scale) / firstOf(y.scale));
    }
    if (perChannel) {
      const int32_t s = w8.qcoeff == 2 ? static_cast<int32_t>(w8.scale.at(pTransposed ? kp : K)) : 14;
      t.setReg4050Bits0_1(1);
      t.setReg4040Bits4_1_lite(0);
      t.setReg4048Bits0_1_lite(1);
      t.setReg4048Bits8_6_lite(static_cast<uint32_t>(s - clipTruncate));
      t.setReg4010Bits4_6(static_cast<uint32_t>(s - clipTruncate));
      p.biasByteOffset *= 2;
    } else {
      t.setReg4050Bits0_1(0);
    }
  }
  if (code == fp16Code)
    t.setReg4050Bits1_1(1);
  if (integer && !x.zeroPoint.empty())
    t.setReg4050Bits1_1(0);
  const uint32_t ratio = pTransposed
                             ? (dw ? 3u : 1u)
                             : static_cast<uint32_t>(pContext.getAtomicRatioCode(bits, obits, dw));
  t.setReg4050Bits2_3(ratio);
  t.setReg4050Bits5_3(ratio);
  t.setReg4050Bits8_3(ratio);
  if (integer && !perChannel)
    t.setReg4054Bits0_32(static_cast<uint32_t>(-firstOf(w8.zeroPoint)));
  t.setReg4060Bits0_1(1);
  if (integer && (pTransposed || p.outputPrecision.prec_code != int32Code)) {
    if (!pTransposed)
      t.setReg4088Bits31_1(0);
    t.setReg4080Bits0_32(static_cast<uint32_t>(firstOf(y.zeroPoint)));
    t.setReg4084Bits0_16(static_cast<uint16_t>(mantissa));
    t.setReg4088Bits0_12(static_cast<uint32_t>(perChannel ? shift : shift - clipTruncate));
  }
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  if (!pTransposed) {
    t.setReg5044Bits4_1(1);
    t.setReg5044Bits5_2(static_cast<uint32_t>(code2));
    t.setReg5044Bits13_2(15);
    t.setReg5044Bits15_3(static_cast<uint32_t>(code));
  }
  if (bias) {
    t.setReg5004Bits1_1(enable);
    t.setReg5004Bits2_1(enable);
    t.setReg5004Bits3_1(enable);
    t.setReg5008Bits0_1(1);
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    t.setReg501CBits1_3(t.getReg4040Bits8_1() + 4 * t.getReg4048Bits0_1_lite() +
                        2 * t.getReg4050Bits0_1());
    t.setReg5020TensorAddress(bias->getName(), static_cast<uint32_t>(p.biasByteOffset));
    t.setReg5044Bits1_2(dw ? 3 : 0);
    t.setReg5068Bits0_8(1);
    t.setReg5068Bits8_8(1);
    t.setReg5068Bits16_8(1);
    t.setReg5068Bits24_8(1);
  }
  t.setReg60DCBits0_4(3);
  t.setReg1020Bits0_11(static_cast<uint32_t>(h));
  t.setReg1020Bits16_11(static_cast<uint32_t>(w));
  if (!p.vectorInput) {
    t.setReg1084Bits0_11(t.getReg1020Bits0_11());
    t.setReg1084Bits16_11(t.getReg1020Bits16_11());
    t.setReg1088Bits0_16(t.getReg1024Bits0_16());
  }
  t.setReg1028Bits0_11(static_cast<uint32_t>(ow));
  t.setReg102CBits0_22(static_cast<uint32_t>(oh * ow));

  // 5. The CBUF bank split and the reuse of feature data or weights.
  const int32_t banks = pContext.cbuf_banks;
  const int32_t wb = p.weightBanks;
  if (wb > banks || banks - wb > banks)
    fatal(1, "banks num invalid, input_bank_num: %d, weight_bank_num: %d", banks - wb, wb);
  t.setReg1040Bits0_3(static_cast<uint32_t>(banks - wb));
  t.setReg1040Bits4_3(static_cast<uint32_t>(wb));
  if (p.vectorInput)
    t.setReg1040Bits8_3(1);
  t.setReg1040Bits12_1(0);
  t.setReg1040Bits13_1(0);
  if (pTransposed) {
    if (!p.isFirstRowSlice) {
      t.setReg1040Bits12_1(p.isKernelSplit ? 1 : 0);
      t.setReg1040Bits13_1(p.isWeightReuse ? 1 : 0);
    }
  } else {
    if (p.isKernelSplit && !p.isFirstKernelGroup)
      t.setReg1040Bits12_1(1);
    if (p.isWeightReuse && !p.isFirstRowSlice)
      t.setReg1040Bits13_1(1);
    if (t.getReg1040Bits13_1() && t.getReg1040Bits12_1())
      fatal(1, "Invalid reuse strategy!");
  }

  // 6. Data-in entries.
  auto entriesOf = [&](int32_t pWidth, int32_t pChannels) {
    return pix && !pTransposed ? h * pWidth
                               : pContext.getDatainEntries(pWidth, alignUp(pChannels, c2), bits);
  };
  t.setReg1044Bits0_13(static_cast<uint32_t>(entriesOf(w, c)));
  if (W < p.alignedInputWidth)
    t.setReg1044Bits0_13(static_cast<uint32_t>(entriesOf(p.alignedInputWidth, c)));

  t.setReg1068Bits0_4(static_cast<uint32_t>(p.tilePads[0]));
  t.setReg1068Bits4_4(static_cast<uint32_t>(p.tilePads[1]));
  uint32_t zp = 0;
  if (integer && !x.zeroPoint.empty()) {
    zp = static_cast<uint32_t>(x.zeroPoint[0]) & 0xFFFFu;
    if (dw && bits == 8)
      zp = (zp & 0xFFu) * 0x0101u;
  }
  t.setReg1068Bits16_16(zp);
  const int32_t inputOffset =
      pTransposed ? p.inputByteOffset : n * round4(int64_t(H) * W) * ca * bytes + p.inputByteOffset;
  t.setReg1070TensorAddress(x.getName(), static_cast<uint32_t>(inputOffset), p.columnStart,
                            p.rowStart, pTransposed ? p.columnStart : p.channelStart);
  t.setReg1084Bits0_11(p.vectorInput ? 1 : static_cast<uint32_t>(h));
  t.setReg1100Bits0_3(0);
  t.setReg3014Bits0_16_v2(static_cast<uint32_t>(ow - 1));
  t.setReg3014Bits16_16(static_cast<uint32_t>(oh - 1));
  t.setReg4030Bits0_13(static_cast<uint32_t>(ow - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(oh - 1));
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  t.setReg4058Bits0_13(t.getReg403CBits0_13());
  t.setReg4020TensorAddress(
      y.getName(), static_cast<uint32_t>((pTransposed ? 0 : outSurface) + p.outputByteOffset));
  t.setReg4038Bits0_13(static_cast<uint32_t>(oW - static_cast<int32_t>(t.getReg4030Bits0_13()) - 1));
  t.setReg4038Bits16_13(t.getReg4038Bits0_13());
  t.setReg500CBits0_13(t.getReg4030Bits0_13());
  t.setReg5010Bits0_13(t.getReg4034Bits0_13());
  t.setReg5014Bits0_13(t.getReg403CBits0_13());

  // 7. Multi-surface inputs and outputs.
  if (pContext.convMultiSurface && !pTransposed) {
    const int32_t sIn = x.surfaceCount, sOut = y.surfaceCount;
    auto legal = [](int32_t s) { return s == 1 || s == 2 || s == 4; };
    if (sIn > 4) {
      QELV_LOG_E("multi_surf: Illegal surfnum %d", sIn);
    } else if (legal(sIn) && legal(sOut)) {
      if (sIn > 1) {
        const int32_t cs = alignUp(c, sIn * c2);
        t.setReg1024Bits0_16(static_cast<uint32_t>(cs));
        t.setReg100CBits29_1(1);
        t.setReg102CBits22_2(sIn == 2 ? 2 : 3);
        t.setReg107CBits0_28(static_cast<uint32_t>(W));
        t.setReg1080Bits0_28(static_cast<uint32_t>(p.isArgbInput ? H * W : round4(int64_t(H) * W)));
        t.setReg1080Bits0_28(t.getReg1080Bits0_28() - static_cast<uint32_t>(w));
        const uint32_t factor = (t.getReg102CBits22_2() & 1u) ? 4 : 2;
        t.setReg107CBits0_28(factor * t.getReg107CBits0_28());
        t.setReg1080Bits0_28(factor * t.getReg1080Bits0_28());
        const int32_t width = W < p.alignedInputWidth ? p.alignedInputWidth : w;
        t.setReg1044Bits0_13(static_cast<uint32_t>(
            pix ? h * width : pContext.getDatainEntries(width, alignUp(cs, c2), bits)));
      }
      if (sOut > 1) {
        t.setReg4010Bits3_1(1);
        t.setReg400CBits9_16(static_cast<uint32_t>(sOut * oh * ow));
      }
    }
  }

  // 8. The row budget.
  const int32_t a = static_cast<int32_t>(t.getReg1024Bits0_16());
  const int32_t cb = lineBytes(bits, a);
  const int32_t tt = 16 / (static_cast<int32_t>(t.getReg1028Bits0_11()) + 1);
  const int64_t span = int64_t(t.getReg1020Bits16_11()) * cb;
  const int64_t bankBytes = 2 * int64_t(pContext.getCbufBankBytes());
  int64_t lines = int64_t(kH) * (sH > kH ? sH : 1) + int64_t(kH - 1) * (dH - 1) +
                  int64_t(t.getReg1014Bits3_3()) * tt + (span ? bankBytes / span : 0) +
                  (span && bankBytes % span ? 1 : 0);
  lines = alignUp(lines, 4);
  lines = std::min<int64_t>(lines, h) + p.tilePads[0];
  // The 10-bit field holds at most 1023 lines (a larger budget would wrap).
  if (!pTransposed && lines <= 1022)
    lines = lines + kH;
  lines = std::min<int64_t>(lines, 1023);
  t.setReg1010Bits4_10(static_cast<uint32_t>(lines));

  // 9. The split over cores.
  if (!pTransposed && p.coreCount >= 2) {
    const bool three = p.coreCount == 3;
    if (p.coreFlags & 1)
      t.setReg1010Bits28_3(three ? 2 : 1);
    else if (p.coreFlags & 2)
      t.setReg1010Bits28_3(three ? (dw ? 0 : 5) : 4);
  }
}

} // namespace

void emitConvCore(QELVTargetContext& pContext, const onnc::Conv& pConv, ConvParams pParams,
                  const TaskPtr& pTask) {
  programConvTile(pContext, tensorIn(pConv, 0), tensorIn(pConv, 1),
                  pParams.hasBias ? &tensorIn(pConv, 2) : nullptr,
                  *static_cast<const onnc::Tensor*>(pConv.getOutput(0)), pParams, pTask, false);
}

void emitConvTransposeCore(QELVTargetContext& pContext, const onnc::ConvTranspose& pConv,
                           ConvParams pParams, const TaskPtr& pTask) {
  programConvTile(pContext, tensorIn(pConv, 0), tensorIn(pConv, 1),
                  pParams.hasBias ? &tensorIn(pConv, 2) : nullptr,
                  *static_cast<const onnc::Tensor*>(pConv.getOutput(0)), pParams, pTask, true);
}

} // namespace v2
} // namespace qelv
