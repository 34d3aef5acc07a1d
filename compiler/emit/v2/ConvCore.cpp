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
#include <qelv/emit/LayerName.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>

namespace qelv {
namespace v2 {

namespace {

// The index must name an existing tensor input, since neither the pointer nor the cast is checked;
// tileFigures asks for input 2 only when the parameters announce a bias.
const onnc::Tensor& tensorIn(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIdx));
}

// An empty scale list counts as 1.0, which leaves the products built from it unchanged.
float firstOf(const std::vector<float>& pList) { return pList.empty() ? 1.0f : pList[0]; }
// An empty zero-point list counts as 0, that is, no offset.
int32_t firstOf(const std::vector<int32_t>& pList) { return pList.empty() ? 0 : pList[0]; }

/// Bytes of one CBUF line of a channel count a at the input width.
int32_t lineBytes(int32_t pBits, int32_t a) {
  // Each width fills up a line that ends 96 bytes into a 128-byte unit: at 8 bits, 48 channels
  // give 96 + 32 = 128 bytes and 112 give 224 + 32 = 256. Other remainders stay as they are, so 16
  // channels give 32 bytes.
  switch (pBits) {
  case 8: return 2 * a + (a % 64 == 48 ? 32 : 0);
  case 4: return a + (a % 128 == 96 ? 32 : 0);
  case 16: return 4 * a + (a % 32 == 24 ? 32 : 0);
  default: return 8 * a + (a % 16 == 12 ? 32 : 0);
  }
}

} // namespace

namespace {

/// What every block of a tile's programme reads: the tile's tensors, its
/// parameters and the figures derived from them once.
struct TileFigures {
  const onnc::Tensor* x = nullptr;
  const onnc::Tensor* w8 = nullptr;
  const onnc::Tensor* bias = nullptr; ///< null without a bias
  const onnc::Tensor* y = nullptr;
  // A copy of the caller's parameters: tileFigures may move its weight offset and
  // programOutputScale its bias offset, and the caller's own values stay as they were.
  ConvParams p;
  bool transposed = false; ///< the convolution that computes a transposed one
  // The whole input and output, the tile's window, kernel and steps.
  int32_t C = 0, H = 0, W = 0, n = 0, c = 0, h = 0, w = 0;
  int32_t kprime = 0, cprime = 0, kH = 0, kW = 0, K = 0, oH = 0, oW = 0, oc = 0, oh = 0, ow = 0;
  int32_t dH = 1, dW = 1, sH = 1, sW = 1;
  // Precisions and the generation's codes of them.
  int32_t bits = 0, bytes = 0, obits = 0, obytes = 0, code = 0, code2 = 0;
  int32_t int8Code = 0, int16Code = 0, int32Code = 0, fp16Code = 0, bf16Code = 0;
  bool integer = false, dw = false, pix = false, perChannel = false;
  // Derived: kernels per pass, channel alignment, output surface, line and
  // atom sizes, the requantisation shift and the enable bit.
  int32_t atomicK = 0, kp = 0, multiple = 1, ca = 0, outSurface = 0, cw = 0, c2 = 0, c1 = 0;
  // Bits the accumulator drops before the bias is added. It stays 0 unless an integer convolution
  // has a bias and its weights' qcoeff is not 2, and the later shifts subtract it so that the
  // total scaling is kept.
  int32_t clipTruncate = 0;
  /// The powers of two of the truncation beyond the per-channel multiplier's
  /// fractional bits, which the output conversion takes.
  int32_t channelExcess = 0;
  uint32_t enable = 0;
};

/// The figures of a tile (steps 1 and 2: derived quantities and the
/// requantisation shift of integer convolutions with a bias).
TileFigures tileFigures(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                        const ConvParams& pParams, bool pTransposed) {
  const onnc::Tensor& x = tensorIn(pConv, 0);
  const onnc::Tensor& w8 = tensorIn(pConv, 1);
  const onnc::Tensor* bias = pParams.hasBias ? &tensorIn(pConv, 2) : nullptr;
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pConv.getOutput(0));
  TileFigures f;
  f.x = &x, f.w8 = &w8, f.bias = bias, f.y = &y;
  f.p = pParams;
  f.transposed = pTransposed;
  ConvParams& p = f.p;
  f.C = p.inputShape[1], f.H = p.inputShape[2], f.W = p.inputShape[3];
  f.n = p.tileInputShape[0], f.c = p.tileInputShape[1], f.h = p.tileInputShape[2], f.w = p.tileInputShape[3];
  f.kprime = p.tileWeightShape[0], f.cprime = p.tileWeightShape[1];
  f.kH = p.tileWeightShape[2], f.kW = p.tileWeightShape[3];
  f.K = p.outputShape[1], f.oH = p.outputShape[2], f.oW = p.outputShape[3];
  f.oc = p.tileOutputShape[1], f.oh = p.tileOutputShape[2], f.ow = p.tileOutputShape[3];
  f.dH = p.dilations[0], f.dW = p.dilations[1];
  f.sH = p.strides[0], f.sW = p.strides[1];
  f.bits = p.inputPrecision.bits, f.bytes = p.inputPrecision.bytes;
  f.obits = p.outputPrecision.bits, f.obytes = p.outputPrecision.bytes;
  f.code = p.inputPrecision.prec_code, f.code2 = p.inputPrecision.stage_code;
  f.int8Code = pContext.getPrecisionInfo(onnc::Value::kInt8).prec_code;
  f.int16Code = pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  f.int32Code = pContext.getPrecisionInfo(onnc::Value::kInt32).prec_code;
  f.fp16Code = pContext.getPrecisionInfo(onnc::Value::kFloat16).prec_code;
  f.bf16Code = pContext.getPrecisionInfo(16).prec_code;
  // Judged by the input's code alone; for other codes the multiplier, shift and zero-point steps
  // further on are skipped.
  f.integer = f.code == f.int8Code || f.code == f.int16Code;
  f.dw = p.isDepthwise;
  f.atomicK = pContext.getAtomicK(f.bits);

  // 1. Derived quantities.
  if (f.dw) {
    // The depthwise count sits in the second weight dimension for a transposed convolution and in
    // the first for a plain one. The multiple of 2 makes programStages align output channels to
    // twice atomicK.
    f.kp = pTransposed ? f.cprime : f.kprime;
    f.multiple = 2;
  } else {
    // The elements of one CBUF entry divided by atomicC give the step to which the kernel count is
    // rounded up. The weight size and the kernel count of block 1 both use the rounded figure, so
    // they have to change together.
    const int32_t e = pContext.cbuf_entry_bytes / f.bytes;
    f.kp = alignUp(f.kprime, e / pContext.getAtomicC(f.bits));
    f.multiple = 1;
  }
  // Image input is read as pixels only for 1, 3 or 4 channels, and not when one pixel fills an
  // atom exactly; an image of 2 channels takes the feature path.
  f.pix = p.isArgbInput && f.C * f.bits != pContext.atom_bits && (f.C == 1 || f.C == 3 || f.C == 4);
  // Pixels keep their channel count, while features are padded to whole channel groups: 20
  // channels at 8 bits become 32, at 16 bits 24.
  f.ca = f.pix ? f.C : alignUp(f.C, f.bits == 8 ? 16 : 8);
  // Bytes of the whole output over n batches, with channels and plane padded. For 20 channels of 4
  // x 4 at one byte and one batch this is 32 * 16 = 512. A plain convolution adds it to its output
  // offset in programDataIn.
  f.outSurface = alignUp(f.K, f.obits == 8 ? 16 : 8) * round4(int64_t(f.oH) * f.oW) * f.obytes * f.n;
  f.cw = f.dw && !pTransposed ? f.kprime : f.cprime;
  f.cw += pContext.getLinePadding(f.dw, f.cw, f.bytes);
  f.c2 = pContext.atom_bits / 8 / f.bytes;
  // The output channels are counted in groups of c2 from here on: 40 channels with a c2 of 16 make
  // 3 groups, hence 48 channels.
  f.c1 = ceilDiv(f.oc, f.c2);
  // The last kernel group may end short of a multiple of atomicK. With c2 = 16, c1 = 3 and atomicK
  // = 32, tt is 48 and u is 64, so the output base moves back by 16 channels and the weight offset
  // by 16 kernels of ca elements. Both must move by the same count to keep kernels and output
  // channels paired.
  if (!pTransposed && p.isBatchAsSurface && p.isLastKernelGroup && !p.isFirstKernelGroup) {
    const int32_t tt = alignUp(f.c2 * f.c1, f.c2);
    const int32_t u = alignUp(f.c2 * f.c1, f.atomicK);
    if (tt < u && f.atomicK < tt) {
      f.outSurface -= (u - tt) * f.bytes;
      p.weightByteOffset -= f.ca * (u - tt) * f.bytes;
    }
  }

  // 2. The requantisation shift of integer convolutions with a bias.
  f.perChannel = w8.qmethod == "channel";
  if (f.integer && bias && w8.qcoeff != 2) {
    // Missing scales enter as 1.0 through firstOf, so an unscaled bias still gets a defined shift.
    f.clipTruncate = biasShift(firstOf(bias->scale), firstOf(w8.scale), firstOf(x.scale));
    if (f.clipTruncate < 0 && pTransposed) // the 5-bit field cannot hold it: the CPU runs it
      throw EmitRefusal{kNegativeBiasShift};
    // The plain convolution has no refusal path here, so the same condition goes to fatal.
    if (f.clipTruncate < 0)
      fatal(1, "Conv '%s': %s", modelLayerName(pConv).c_str(), kNegativeBiasShift);
  }
  f.enable = p.disableFlag == 0 ? 1 : 0;
  return f;
}

/// 4. The stage fields: input stage (block 1), accumulator (block 3), the head
/// of the post-processing stage (block 4) and its bias mode.
void programStages(QELVRegisterTask& t, QELVTargetContext& pContext, const TileFigures& f) {
  if (f.integer && f.bias)
    t.setReg301CBits0_5(static_cast<uint32_t>(f.clipTruncate));
  t.setReg1004Bits1_1(f.enable);
  t.setReg1004Bits2_1(f.enable);
  t.setReg1004Bits3_1(f.enable);
  t.setReg1008Bits0_1(1);
  t.setReg100CBits0_3(f.dw ? 3 : 0);
  t.setReg100CBits4_4(static_cast<uint32_t>(f.code));
  // bf16 keeps its precision code here, whereas the other precisions use the stage code.
  t.setReg100CBits8_4(static_cast<uint32_t>(f.code == f.bf16Code ? f.code : f.code2));
  t.setReg100CBits16_1(f.p.auxMode ? 1 : 0);
  // A transposed convolution moves its strides into the zero-insertion fields, stored less one: a
  // stride of 3 programs step 1 and insertion 2. A plain one programs step 3 and insertion 0.
  // Writing the stride to both would apply it twice.
  t.setReg1014Bits0_3(f.transposed ? 1 : static_cast<uint32_t>(f.sW));
  t.setReg1014Bits3_3(f.transposed ? 1 : static_cast<uint32_t>(f.sH));
  t.setReg1014Bits8_3(f.transposed ? static_cast<uint32_t>(f.sW - 1) : 0);
  t.setReg1014Bits11_3(f.transposed ? static_cast<uint32_t>(f.sH - 1) : 0);
  // Dilations are stored less one, so an undilated kernel programs 0.
  t.setReg1014Bits16_5(static_cast<uint32_t>(f.dW - 1));
  t.setReg1014Bits21_5(static_cast<uint32_t>(f.dH - 1));
  // The padded channel count goes beside the real one less one: 3 channels with a c2 of 16 give 16
  // and 2. programWindow and programRowBudget read the padded value back, so it has to be set
  // before they run.
  t.setReg1024Bits0_16(static_cast<uint32_t>(alignUp(f.c, f.c2)));
  t.setReg1024Bits16_14(static_cast<uint32_t>(f.c - 1));
  // Bytes of all kernels of the pass, line padding included. With cw = 16, kp = 32, a 3 x 3 kernel
  // and one byte per element this is 4608, and the next field holds 4608 / 32 = 144 for one
  // kernel. The division is exact because kp is a factor of the total; depthwise weights count as
  // a single kernel.
  t.setReg1030Bits0_32(static_cast<uint32_t>((f.dw ? f.cw : f.cw * f.kp) * f.kH * f.kW * f.bytes));
  t.setReg1034Bits0_19(f.dw ? t.getReg1030Bits0_32() : t.getReg1030Bits0_32() / f.kp);
  t.setReg1038Bits0_14(f.dw ? 1 : static_cast<uint32_t>(f.kp));
  t.setReg1038Bits16_5(static_cast<uint32_t>(f.kH));
  t.setReg1038Bits24_5(static_cast<uint32_t>(f.kW));
  t.setReg104CBits1_1(1);
  t.setReg104CBits3_1(1);
  t.setReg104CBits2_1(0);
  setIdentityInputConversion(t);
  t.setReg1060Bits0_1(f.p.vectorInput ? 1 : 0);
  t.setReg1060Bits16_16(0);
  t.setReg1064Bits0_17(0);
  t.setReg1074Bits0_17(0);
  t.setReg1078Bits0_4(f.p.vectorInput ? 3 : 15);
  t.setReg1078Bits16_4(f.p.vectorInput ? 3 : 15);
  // A vector is laid out as groups of 8 elements at one byte, else of 4, and the width field
  // counts the groups: 1024 one-byte channels give 128. The count is a whole-number division, so C
  // should be a multiple of the group.
  if (f.p.vectorInput) {
    t.setReg107CBits0_28(1);
    t.setReg1080Bits0_28(1);
    t.setReg1088Bits0_16(f.bytes == 1 ? 8 : 4);
    t.setReg1084Bits16_11(static_cast<uint32_t>(f.C) / t.getReg1088Bits0_16());
  } else {
    // A feature smaller than the four rows a block read takes (a one-pixel
    // vector, say) is read line by line: the surface jump behind a block
    // would be negative.
    const int64_t surface =
        f.p.isArgbInput && !f.transposed ? int64_t(f.H) * f.W : round4(int64_t(f.H) * f.W);
    // Line mode reads one row at a time, block mode four. An 8 x 8 feature read at full width has
    // a surface of 64, at least 4 * 8, and uses blocks; a 2 x 8 one has 16, less than 32, and is
    // read by lines. A tile narrower than the input also needs lines, because its rows are not
    // contiguous.
    const bool lineMode = f.pix || f.w != f.W || surface < 4 * int64_t(f.w);
    t.setReg100CBits29_1(lineMode ? 1 : 0);
    t.setReg107CBits0_28(static_cast<uint32_t>(lineMode ? f.W : 4 * f.W));
    t.setReg100CBits30_1(f.pix ? 1 : 0);
    if (f.transposed) {
      t.setReg1080Bits0_28(static_cast<uint32_t>(round4(int64_t(f.H) * f.W) - (lineMode ? 1 : 4) * f.w));
    } else {
      t.setReg1080Bits0_28(static_cast<uint32_t>(f.p.isArgbInput ? f.H * f.W : round4(int64_t(f.H) * f.W)));
      // The jump is what remains of the surface after one row or one block: 64 - 4 * 8 = 32 for an
      // 8 x 8 feature in block mode. The line-mode test above keeps the subtraction from going
      // below zero, which would wrap in the unsigned field.
      t.setReg1080Bits0_28(t.getReg1080Bits0_28() - static_cast<uint32_t>((lineMode ? 1 : 4) * f.w));
    }
    t.setReg1084Bits16_11(static_cast<uint32_t>(f.w));
    if (f.W < f.p.alignedInputWidth)
      t.setReg1084Bits16_11(static_cast<uint32_t>(f.p.alignedInputWidth));
  }
  // pix admits only 1, 3 or 4 channels, so the last choice stands for 4.
  if (f.pix)
    t.setReg100CBits12_4(f.C == 1 ? 8 : f.C == 3 ? 10 : 11);
  t.setReg1090Bits0_1(0);
  t.setReg1090Bits1_1(0);
  t.setReg1090Bits2_1(0);
  t.setReg1090Bits4_1(0);
  t.setReg1090Bits5_1(0);
  t.setReg1104Bits0_24(0);
  t.setReg1100Bits3_1(0);
  // The offset already includes the step back that tileFigures may have made for the last kernel
  // group.
  t.setReg1110TensorAddress(f.w8->getName(), static_cast<uint32_t>(f.p.weightByteOffset));
  t.setReg1130Bits0_32(0);
  t.setReg1134Bits0_32(0);
  t.setReg1138Bits0_32(0);
  t.setReg113CBits0_32(0);
  t.setReg1140Bits0_32(0);
  t.setReg1144Bits0_32(0);
  t.setReg1148Bits0_32(0);
  t.setReg114CBits0_32(0);
  t.setReg3004Bits1_1_v2(f.enable);
  t.setReg3004Bits2_1_v2(f.enable);
  t.setReg3004Bits3_1_v2(f.enable);
  t.setReg3008Bits0_1_v2(f.p.vectorInput ? 0 : 1);
  t.setReg3010Bits1_1(f.dw ? 1 : 0);
  t.setReg3010Bits0_1(1);
  t.setReg3010Bits8_3(static_cast<uint32_t>(f.code2));
  // Stored less one after alignment: with atomicK = 32, a kp of 40 is rounded to 64 and programs
  // 63.
  t.setReg3018Bits0_16(static_cast<uint32_t>(
      f.dw ? alignUp(f.c2 * f.c1, 2 * f.atomicK) - 1 : alignUp(f.kp, f.atomicK) - 1));
  if (f.bytes == 2)
    t.setReg301CBits0_5(0);
  t.setReg4004Bits1_1(f.enable);
  t.setReg4004Bits2_1(f.enable);
  t.setReg4004Bits3_1(f.enable);
  t.setReg4008Bits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.convBlockMode()));
  t.setReg400CBits4_2(f.dw ? 3 : 0);
  t.setReg400CBits7_2(15);
  t.setReg400CBits9_16(0);
  t.setReg400CBits25_1(0);
  t.setReg4010Bits0_2(static_cast<uint32_t>(f.code == f.bf16Code ? f.code : f.code2));
  t.setReg4010Bits26_3(static_cast<uint32_t>(f.code));
  // A transposed convolution writes its input's code whatever outputPrecision says. The float test
  // below reads the field back, so it follows the code actually programmed.
  t.setReg4010Bits29_3(static_cast<uint32_t>(f.transposed ? f.code : f.p.outputPrecision.prec_code));
  const int32_t outCode = static_cast<int32_t>(t.getReg4010Bits29_3());
  if (outCode == f.fp16Code || outCode == f.bf16Code) {
    t.setReg4084Bits16_1(1);
    t.setReg3010Bits0_1(0);
  }
  t.setReg4024Bits3_29(static_cast<uint32_t>(round4(int64_t(f.oH) * f.oW)));
  // The aligned output channels less one. 40 channels with c2 = 16 and atomicK = 32 become 48,
  // then 64, and program 63. The bias reader and register 4058 copy this field later, so it must
  // be written first. The upper field keeps the unaligned kernel count less one.
  t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(f.c2 * f.c1, f.atomicK * f.multiple) - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(f.kprime - 1));
  if (f.bias) {
    // The transposed path fills these reader fields here and only with a bias; programBiasReader
    // fills them for the plain path with or without one.
    if (f.transposed) {
      t.setReg5044Bits4_1(1);
      t.setReg5044Bits5_2(static_cast<uint32_t>(f.code == f.bf16Code ? f.code : f.code2));
      t.setReg5044Bits13_2(15);
      t.setReg5044Bits15_3(static_cast<uint32_t>(f.code));
    }
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits1_1_lite(0);
    t.setReg4040Bits2_2(2);
    // Provisional: programOutputScale clears this bit for per-channel weights, so it has to run
    // after this function.
    t.setReg4040Bits4_1_lite(1);
    t.setReg4040Bits5_1_lite(0);
    t.setReg4040Bits6_1_lite(1);
    t.setReg4040Bits7_1_lite(0);
    t.setReg4040Bits8_1(1);
  } else {
    t.setReg4040Bits0_1(1);
  }
}

/// 3. The output multiplier and, per channel, the stage-1 shifts (a per-channel
/// bias is read at twice its offset).
void programOutputScale(QELVRegisterTask& t, QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                        TileFigures& f) {
  int32_t shift = 0;
  int16_t mantissa = 0;
  if (f.integer) {
    // With a qcoeff of 2 the scale list holds ready-made integers instead of real scales:
    // multiplier and shift for the whole tensor. Per channel, the output conversion multiplies by
    // 1 and shifts by 0.
    if (f.w8->qcoeff == 2) {
      if (f.perChannel) {
        mantissa = 1;
        shift = 0;
      } else {
        mantissa = static_cast<int16_t>(static_cast<int32_t>(f.w8->scale.at(0)));
        shift = static_cast<int32_t>(f.w8->scale.at(1));
      }
    } else {
      // The output multiplier is built from the largest weight scale, so a channel's scale
      // relative to it is at most 1. A weight scale of 0.02 with input 0.5 and output 0.1 gives
      // 0.1, which is then split into mantissa and shift.
      const float m = f.w8->scale.empty() ? 1.0f : *std::max_element(f.w8->scale.begin(), f.w8->scale.end());
      floatToFixed16(mantissa, shift, m * firstOf(f.x->scale) / firstOf(f.y->scale));
    }
    if (f.perChannel) {
      // For a qcoeff of 2 the shift follows the per-channel entries in the same list, so the list
      // must reach that index: at() throws std::out_of_range on a shorter one.
      const int32_t s =
          f.w8->qcoeff == 2 ? static_cast<int32_t>(f.w8->scale.at(f.transposed ? f.kp : f.K)) : 14;
      t.setReg4050Bits0_1(1);
      t.setReg4040Bits4_1_lite(0);
      t.setReg4048Bits0_1_lite(1);
      // The shift counts right shifts: a truncation beyond s leaves its
      // excess to the output conversion.
      f.channelExcess = std::max(0, f.clipTruncate - s);
      // With s = 14, a truncation of 10 leaves a shift of 4 and no excess; one of 17 gives a shift
      // of 0 and an excess of 3.
      t.setReg4048Bits8_6_lite(static_cast<uint32_t>(s - f.clipTruncate + f.channelExcess));
      t.setReg4010Bits4_6(static_cast<uint32_t>(s - f.clipTruncate + f.channelExcess));
      // This changes the shared figures, so it must happen once per tile and before
      // programBiasReader takes the address. An offset of 64 bytes for 16 channels becomes 128.
      f.p.biasByteOffset *= 2;
    } else {
      t.setReg4050Bits0_1(0);
    }
  }
  if (f.code == f.fp16Code)
    t.setReg4050Bits1_1(1);
  if (f.integer && !f.x->zeroPoint.empty())
    t.setReg4050Bits1_1(0);
  // A transposed convolution needs no lookup by widths, since its output is as wide as its input.
  const uint32_t ratio = f.transposed
                             ? (f.dw ? 3u : 1u)
                             : static_cast<uint32_t>(pContext.getAtomicRatioCode(f.bits, f.obits, f.dw));
  t.setReg4050Bits2_3(ratio);
  t.setReg4050Bits5_3(ratio);
  t.setReg4050Bits8_3(ratio);
  // The zero point is written negated, so that adding the field subtracts it: 5 is stored as -5 in
  // two's complement.
  if (f.integer && !f.perChannel)
    t.setReg4054Bits0_32(static_cast<uint32_t>(-firstOf(f.w8->zeroPoint)));
  t.setReg4060Bits0_1(1);
  // A plain convolution with an int32 output keeps the raw accumulator values and skips this
  // conversion.
  if (f.integer && (f.transposed || f.p.outputPrecision.prec_code != f.int32Code)) {
    if (!f.transposed)
      t.setReg4088Bits31_1(0);
    t.setReg4080Bits0_32(static_cast<uint32_t>(firstOf(f.y->zeroPoint)));
    t.setReg4084Bits0_16(static_cast<uint16_t>(mantissa));
    // What earlier stages have shifted out is taken off here. A shift of 20 after a truncation of
    // 6 leaves 14; per channel only the excess counts, so 20 with an excess of 3 leaves 17.
    const int32_t outShift = f.perChannel ? shift - f.channelExcess : shift - f.clipTruncate;
    if (outShift < 0 && f.transposed)
      throw EmitRefusal{kBiasShiftPastOutputShift};
    if (outShift < 0)
      fatal(1, "Conv '%s': %s", modelLayerName(pConv).c_str(), kBiasShiftPastOutputShift);
    // The checks above must come first, as a negative shift would turn into a huge unsigned value.
    t.setReg4088Bits0_12(static_cast<uint32_t>(outShift));
  }
  // Reads the ratio and the output plane back, so both must be set by now: a ratio code of 1 gives
  // twice the plane, 3 gives four times.
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
}

/// The bias reader (block 5).
void programBiasReader(QELVRegisterTask& t, const TileFigures& f) {
  if (!f.transposed) {
    t.setReg5044Bits4_1(1);
    t.setReg5044Bits5_2(static_cast<uint32_t>(f.code2));
    t.setReg5044Bits13_2(15);
    t.setReg5044Bits15_3(static_cast<uint32_t>(f.code));
  }
  if (f.bias) {
    t.setReg5004Bits1_1(f.enable);
    t.setReg5004Bits2_1(f.enable);
    t.setReg5004Bits3_1(f.enable);
    t.setReg5008Bits0_1(1);
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    // The read mode is assembled from bits set by programStages and programOutputScale: a
    // per-channel integer bias gives 1 + 4 + 2 = 7. Running this function before either of them
    // would select the wrong streams.
    t.setReg501CBits1_3(t.getReg4040Bits8_1() + 4 * t.getReg4048Bits0_1_lite() +
                        2 * t.getReg4050Bits0_1());
    t.setReg5020TensorAddress(f.bias->getName(), static_cast<uint32_t>(f.p.biasByteOffset));
    t.setReg5044Bits1_2(f.dw ? 3 : 0);
    t.setReg5068Bits0_8(1);
    t.setReg5068Bits8_8(1);
    t.setReg5068Bits16_8(1);
    t.setReg5068Bits24_8(1);
  }
}

/// The input window and the output cube of the tile.
void programWindow(QELVRegisterTask& t, const TileFigures& f) {
  t.setReg60DCBits0_4(3);
  // programRowBudget reads this width, and the output width below, back from the registers.
  t.setReg1020Bits0_11(static_cast<uint32_t>(f.h));
  t.setReg1020Bits16_11(static_cast<uint32_t>(f.w));
  // A vector input keeps the group size and group count that programStages wrote.
  if (!f.p.vectorInput) {
    t.setReg1084Bits0_11(t.getReg1020Bits0_11());
    t.setReg1084Bits16_11(t.getReg1020Bits16_11());
    t.setReg1088Bits0_16(t.getReg1024Bits0_16());
  }
  t.setReg1028Bits0_11(static_cast<uint32_t>(f.ow));
  t.setReg102CBits0_22(static_cast<uint32_t>(f.oh * f.ow));
}

/// 5. The CBUF bank split and the reuse of feature data or weights.
void programCbufBanks(QELVRegisterTask& t, QELVTargetContext& pContext, const TileFigures& f) {
  const int32_t banks = pContext.cbuf_banks;
  const int32_t wb = f.p.weightBanks;
  // The second test catches a negative weight count: -1 would leave the feature data one bank more
  // than exists.
  if (wb > banks || banks - wb > banks)
    fatal(1, "banks num invalid, input_bank_num: %d, weight_bank_num: %d", banks - wb, wb);
  t.setReg1040Bits0_3(static_cast<uint32_t>(banks - wb));
  t.setReg1040Bits4_3(static_cast<uint32_t>(wb));
  if (f.p.vectorInput)
    t.setReg1040Bits8_3(1);
  t.setReg1040Bits12_1(0);
  t.setReg1040Bits13_1(0);
  if (f.transposed) {
    if (!f.p.isFirstRowSlice) {
      t.setReg1040Bits12_1(f.p.isKernelSplit ? 1 : 0);
      t.setReg1040Bits13_1(f.p.isWeightReuse ? 1 : 0);
    }
  } else {
    // Kernel groups after the first work on the same feature data, and row slices after the first
    // on the same weights, so what is already in the CBUF is kept. The two cannot hold at once,
    // because one side has to be loaded for the tile.
    if (f.p.isKernelSplit && !f.p.isFirstKernelGroup)
      t.setReg1040Bits12_1(1);
    if (f.p.isWeightReuse && !f.p.isFirstRowSlice)
      t.setReg1040Bits13_1(1);
    if (t.getReg1040Bits13_1() && t.getReg1040Bits12_1())
      fatal(1, "Invalid reuse strategy!");
  }
}

/// 6. Data-in entries, pads, zero point and the tensor addresses.
void programDataIn(QELVRegisterTask& t, QELVTargetContext& pContext, const TileFigures& f) {
  auto entriesOf = [&](int32_t pWidth, int32_t pChannels) {
    // Pixels of a plain convolution take one entry per pixel of the tile; other inputs are counted
    // by the context over whole channel groups.
    return f.pix && !f.transposed ? f.h * pWidth
                               : pContext.getDatainEntries(pWidth, alignUp(pChannels, f.c2), f.bits);
  };
  t.setReg1044Bits0_13(static_cast<uint32_t>(entriesOf(f.w, f.c)));
  if (f.W < f.p.alignedInputWidth)
    t.setReg1044Bits0_13(static_cast<uint32_t>(entriesOf(f.p.alignedInputWidth, f.c)));

  // Only the top and left pads are written here. The bottom and right ones have no field in this
  // function; they show up in the output size of the tile.
  t.setReg1068Bits0_4(static_cast<uint32_t>(f.p.tilePads[0]));
  t.setReg1068Bits4_4(static_cast<uint32_t>(f.p.tilePads[1]));
  uint32_t zp = 0;
  if (f.integer && !f.x->zeroPoint.empty()) {
    zp = static_cast<uint32_t>(f.x->zeroPoint[0]);
    // Depthwise int8 wants the zero point in both bytes of the pad value: 3 becomes 0x0303, and -5
    // has 0xFBFB in its low half.
    if (f.dw && f.bits == 8)
      zp = (zp & ~0xFFFFu) | ((zp & 0xFFu) * 0x0101u);
  }
  t.setReg1068Bits16_16(zp);
  // A plain convolution's offset is added to the size of the whole padded input over n batches. A
  // transposed one brings an offset from the start of the tensor and must not get that size added.
  const int32_t inputOffset =
      f.transposed ? f.p.inputByteOffset
                   : f.n * round4(int64_t(f.H) * f.W) * f.ca * f.bytes + f.p.inputByteOffset;
  t.setReg1070TensorAddress(f.x->getName(), static_cast<uint32_t>(inputOffset), f.p.columnStart,
                            f.p.rowStart, f.transposed ? f.p.columnStart : f.p.channelStart);
  t.setReg1084Bits0_11(f.p.vectorInput ? 1 : static_cast<uint32_t>(f.h));
  t.setReg1100Bits0_3(0);
  t.setReg3014Bits0_16_v2(static_cast<uint32_t>(f.ow - 1));
  t.setReg3014Bits16_16(static_cast<uint32_t>(f.oh - 1));
  t.setReg4030Bits0_13(static_cast<uint32_t>(f.ow - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(f.oh - 1));
  // These copies repeat the output cube for a later unit and must stay equal to the fields they
  // are read from.
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  t.setReg4058Bits0_13(t.getReg403CBits0_13());
  t.setReg4020TensorAddress(
      f.y->getName(), static_cast<uint32_t>((f.transposed ? 0 : f.outSurface) + f.p.outputByteOffset));
  // The row gap is the rest of the output's row after a tile's row; a tile
  // of one row has no next row to skip to.
  t.setReg4038Bits0_13(f.oh == 1 ? 0u : static_cast<uint32_t>(f.oW - static_cast<int32_t>(t.getReg4030Bits0_13()) - 1));
  // Both halves hold the same gap: an output row of 20 with a tile row of 12 gives 20 - 11 - 1 =
  // 8.
  t.setReg4038Bits16_13(t.getReg4038Bits0_13());
  t.setReg500CBits0_13(t.getReg4030Bits0_13());
  t.setReg5010Bits0_13(t.getReg4034Bits0_13());
  t.setReg5014Bits0_13(t.getReg403CBits0_13());
}

/// 7. Multi-surface inputs and outputs.
void programMultiSurface(QELVRegisterTask& t, QELVTargetContext& pContext, const TileFigures& f) {
  if (pContext.convMultiSurface && !f.transposed) {
    const int32_t sIn = f.x->surfaceCount, sOut = f.y->surfaceCount;
    auto legal = [](int32_t s) { return s == 1 || s == 2 || s == 4; };
    // Counts above 4 are logged and 3 is passed over silently; either way the single-surface
    // values stay in place.
    if (sIn > 4) {
      QELV_LOG_E("multi_surf: Illegal surfnum %d", sIn);
    } else if (legal(sIn) && legal(sOut)) {
      if (sIn > 1) {
        // The channels must fill a whole atom on each surface: 40 channels with c2 = 16 on two
        // surfaces become 64. programRowBudget reads the new count, so it has to run after this
        // function.
        const int32_t cs = alignUp(f.c, sIn * f.c2);
        t.setReg1024Bits0_16(static_cast<uint32_t>(cs));
        t.setReg100CBits29_1(1);
        t.setReg102CBits22_2(sIn == 2 ? 2 : 3);
        t.setReg107CBits0_28(static_cast<uint32_t>(f.W));
        t.setReg1080Bits0_28(static_cast<uint32_t>(f.p.isArgbInput ? f.H * f.W : round4(int64_t(f.H) * f.W)));
        t.setReg1080Bits0_28(t.getReg1080Bits0_28() - static_cast<uint32_t>(f.w));
        // The code is 2 for two surfaces and 3 for four, so its lowest bit tells them apart. With
        // H = 8 and W = w = 16, a line step of 16 and a jump of 112 become 32 and 224 for two
        // surfaces.
        const uint32_t factor = (t.getReg102CBits22_2() & 1u) ? 4 : 2;
        t.setReg107CBits0_28(factor * t.getReg107CBits0_28());
        t.setReg1080Bits0_28(factor * t.getReg1080Bits0_28());
        const int32_t width = f.W < f.p.alignedInputWidth ? f.p.alignedInputWidth : f.w;
        t.setReg1044Bits0_13(static_cast<uint32_t>(
            f.pix ? f.h * width : pContext.getDatainEntries(width, alignUp(cs, f.c2), f.bits)));
      }
      if (sOut > 1) {
        t.setReg4010Bits3_1(1);
        t.setReg400CBits9_16(static_cast<uint32_t>(sOut * f.oh * f.ow));
      }
    }
  }
}

/// 8. The row budget.
void programRowBudget(QELVRegisterTask& t, QELVTargetContext& pContext, const TileFigures& f) {
  const int32_t a = static_cast<int32_t>(t.getReg1024Bits0_16());
  const int32_t cb = lineBytes(f.bits, a);
  // Narrow outputs get extra rows: a width of 3 gives 16 / 4 = 4 per stride step, and widths from
  // 16 up give 0.
  const int32_t tt = 16 / (static_cast<int32_t>(t.getReg1028Bits0_11()) + 1);
  const int64_t span = int64_t(t.getReg1020Bits16_11()) * cb;
  const int64_t bankBytes = 2 * int64_t(pContext.getCbufBankBytes());
  // Sums the rows of the dilated kernel, the extra rows of narrow outputs and the rows that two
  // banks hold, rounded up. For kH = 3, dH = 2, unit stride, a wide output and 7.5 rows in two
  // banks this is 3 + 2 + 0 + 8 = 13, then 16 after alignment. A span of 0 skips the division.
  int64_t lines = int64_t(f.kH) * (f.sH > f.kH ? f.sH : 1) + int64_t(f.kH - 1) * (f.dH - 1) +
                  int64_t(t.getReg1014Bits3_3()) * tt + (span ? bankBytes / span : 0) +
                  (span && bankBytes % span ? 1 : 0);
  lines = alignUp(lines, 4);
  lines = std::min<int64_t>(lines, f.h) + f.p.tilePads[0];
  // The 10-bit field holds at most 1023 lines (a larger budget would wrap).
  if (!f.transposed && lines <= 1022)
    lines = lines + f.kH;
  // 1020 rows and a kernel of 3 reach 1023 exactly; 1022 and 3 would make 1025 and are cut back.
  lines = std::min<int64_t>(lines, 1023);
  t.setReg1010Bits4_10(static_cast<uint32_t>(lines));
}

/// 9. The split over cores.
void programCoreSplit(QELVRegisterTask& t, const TileFigures& f) {
  // The first flag wins if both are set. With one core, no flag or a transposed convolution the
  // field is left untouched.
  if (!f.transposed && f.p.coreCount >= 2) {
    const bool three = f.p.coreCount == 3;
    if (f.p.coreFlags & 1)
      t.setReg1010Bits28_3(three ? 2 : 1);
    else if (f.p.coreFlags & 2)
      t.setReg1010Bits28_3(three ? (f.dw ? 0 : 5) : 4);
  }
}

/// The tile of a convolution, or of the convolution that computes a
/// transposed one (zero insertion by the strides, unit strides in the
/// input stage; its output keeps the input's precision). The blocks run in
/// this order: later ones read fields that earlier ones wrote.
void programConvTile(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                     const ConvParams& pParams, const TaskPtr& pTask, bool pTransposed) {
  QELVRegisterTask& t = *pTask;
  // One set of figures serves the whole tile, and only programOutputScale may change it.
  TileFigures f = tileFigures(pContext, pConv, pParams, pTransposed);
  programStages(t, pContext, f);
  programOutputScale(t, pContext, pConv, f);
  programBiasReader(t, f);
  programWindow(t, f);
  programCbufBanks(t, pContext, f);
  programDataIn(t, pContext, f);
  programMultiSurface(t, pContext, f);
  programRowBudget(t, pContext, f);
  programCoreSplit(t, f);
}

} // namespace

void emitConvCore(QELVTargetContext& pContext, const onnc::Conv& pConv, ConvParams pParams,
                  const TaskPtr& pTask) {
  programConvTile(pContext, pConv, pParams, pTask, false);
}

// May throw EmitRefusal when the bias shift does not fit, possibly with the task half programmed,
// so the caller has to catch it and drop the task.
void emitConvTransposeCore(QELVTargetContext& pContext, const onnc::ConvTranspose& pConv,
                           ConvParams pParams, const TaskPtr& pTask) {
  programConvTile(pContext, pConv, pParams, pTask, true);
}

} // namespace v2
} // namespace qelv
