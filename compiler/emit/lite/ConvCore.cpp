//===- ConvCore.cpp - One convolution tile as one Lite register task ------===//
//
// The fetch stage (feature and weight reads, 0x1000-0x114C), the compute
// stages (0x2000-0x302C), the requantisation and output stage (0x4004-
// 0x40C0) and the bias read (0x5004-0x5068) of one tile that the planner
// describes in a ConvParams record.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/QELVTensor.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/ImageNormalisation.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/LayerName.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace qelv {
namespace lite {

namespace {

// Returns null past the last input. The tile programme dereferences inputs 0 and 1 without a test,
// so a convolution must bring both; the bias is looked up when hasBias says it is there.
const onnc::Tensor* tensorIn(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return pIdx < pOp.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pOp.getInput(pIdx)) : nullptr;
}

float firstOr(const std::vector<float>& pValues, float pDefault) {
  return pValues.empty() ? pDefault : pValues[0];
}

int32_t firstOr(const std::vector<int32_t>& pValues, int32_t pDefault) {
  return pValues.empty() ? pDefault : pValues[0];
}

// Replaces the neutral offsets and multipliers that inputRead writes just before the call, so it
// has to run after them. An input without a normalisation keeps the neutral values.
void imageNormalisation(const QELVTargetContext& pContext, const onnc::Tensor& pInput, int32_t pC,
                        QELVRegisterTask& pTask) {
  const QELVNormalize* norm = normalisationOf(pContext, pInput);
  if (!norm)
    return; // the common programme: offset 0, mantissa 1, shift 0
  const ImageNormalisation n = imageNormalisationOf(*norm, pInput, pC);
  pTask.setReg104CBits4_6(static_cast<uint32_t>(n.shift[0]));
  pTask.setReg104CBits10_6(static_cast<uint32_t>(n.shift[1]));
  pTask.setReg104CBits16_6(static_cast<uint32_t>(n.shift[2]));
  pTask.setReg104CBits22_6(static_cast<uint32_t>(n.shift[3]));
  pTask.setReg1050Bits0_16(static_cast<uint32_t>(n.offset[0]));
  pTask.setReg1054Bits0_16(static_cast<uint32_t>(n.offset[1]));
  pTask.setReg1058Bits0_16(static_cast<uint32_t>(n.offset[2]));
  pTask.setReg105CBits0_16(static_cast<uint32_t>(n.offset[3]));
  pTask.setReg1050Bits16_16(static_cast<uint32_t>(n.mantissa[0]));
  pTask.setReg1054Bits16_16(static_cast<uint32_t>(n.mantissa[1]));
  pTask.setReg1058Bits16_16(static_cast<uint32_t>(n.mantissa[2]));
  pTask.setReg105CBits16_16(static_cast<uint32_t>(n.mantissa[3]));
}

} // namespace

namespace {

// Division rounded up, for a non-negative pX and a positive pA: 90 by 8 gives 12.
int32_t ceilDivU(int64_t pX, int64_t pA) { return static_cast<int32_t>((pX + pA - 1) / pA); }

/// The programme of one tile of a convolution, or of a transposed
/// convolution (p.transposed: the input is read with stride - 1 zeros
/// inserted between its pixels and convolved with unit strides; the planner
/// gives whole addresses): the operands and the figures of the plan, and
/// the stages' registers written step by step, in this order (a later
/// step reads registers an earlier one wrote).
struct ConvTileProgramme {
  ConvTileProgramme(QELVTargetContext& pContext_, const onnc::ComputeOperator& pConv_,
                    const ConvParams& pParams_, const TaskPtr& pTask_)
      : pContext(pContext_), pConv(pConv_), pParams(pParams_), pTask(pTask_) {}

  // outputStage needs the truncation from the first step, the output base from the second and
  // inputZero from inputRead. biasRead copies sizes and flags out of the output stage's registers,
  // so it has to stay last.
  void run() {
    requantisationShift();
    lastKernelGroupWeights();
    weightFetch();
    inputRead();
    computeStages();
    outputStage();
    biasRead();
  }

  // The members are initialised in the order they are declared, and many are computed from those
  // above them: G needs eIn, which needs inBits. Moving one above its sources would read a value
  // not yet set. The references bind to the caller's objects, which have to outlive the programme.
  QELVTargetContext& pContext;
  const onnc::ComputeOperator& pConv;
  const ConvParams& pParams;
  const TaskPtr& pTask;
  QELVRegisterTask& t = *pTask;
  const ConvParams& p = pParams;
  const bool tr = p.transposed;
  const onnc::Tensor& x = *tensorIn(pConv, 0);
  const onnc::Tensor& w8 = *tensorIn(pConv, 1);
  const onnc::Tensor* bias = p.hasBias ? tensorIn(pConv, 2) : nullptr;
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pConv.getOutput(0));

  // Capitals are the sizes of the whole tensors, and the lower-case figures below belong to the
  // tile.
  const int32_t C = p.inputShape[1], H = p.inputShape[2], W = p.inputShape[3];
  // n is the index of the batch image and not a size: it multiplies the bytes of one image in the
  // addresses.
  const int32_t n = p.inputTile[0], tc = p.inputTile[1], th = p.inputTile[2], tw = p.inputTile[3];
  const int32_t kc = tr && p.depthwise ? p.weightTile[1] : p.weightTile[0];
  const int32_t wc = p.weightTile[1], KH = p.weightTile[2], KW = p.weightTile[3];
  const int32_t K = p.outputShape[1], OH = p.outputShape[2], OW = p.outputShape[3];
  const int32_t ok = p.outputTile[1], oh = p.outputTile[2], ow = p.outputTile[3];
  const int32_t inBits = p.inputPrecision.bits, inBytes = p.inputPrecision.bytes;
  const int32_t outBits = p.outputPrecision.bits, outBytes = p.outputPrecision.bytes;
  const int32_t inCode = p.inputPrecision.prec_code, inFormat = p.inputPrecision.stage_code;
  const int32_t int8Code = pContext.getPrecisionInfo(onnc::Value::kInt8).prec_code;
  const int32_t int16Code = pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  const int32_t int32Code = pContext.getPrecisionInfo(onnc::Value::kInt32).prec_code;
  const int32_t fp16Code = pContext.getPrecisionInfo(onnc::Value::kFloat16).prec_code;
  const int32_t fp32Code = pContext.getPrecisionInfo(onnc::Value::kFloat).prec_code;
  const int32_t bf16Code = pContext.getPrecisionInfo(16).prec_code;

  // Derived values.
  const int32_t eIn = (inBits + 7) / 8;
  // Channels of input data in one atom: 128 atom bits and two-byte elements give 8.
  const int32_t G = pContext.atom_bits / 8 / eIn;
  const bool quantised = inCode == int8Code || inCode == int16Code;
  const bool perChannel = quantised && w8.qmethod == "channel";
  const bool quantisedBias = quantised && p.hasBias;
  // A model input of 1, 3 or 4 channels keeps its pixels packed, unless a pixel already fills an
  // atom, as 4 channels of 32 bits do with 128 atom bits. Normalisation further asks for quantised
  // data, so a float image has the packed layout without it.
  const bool imageLayout =
      p.fromModelInput && C * inBits != pContext.atom_bits && (C == 1 || C == 3 || C == 4);
  const bool imageInput = imageLayout && quantised;
  const bool pointwise = !tr && H == 1 && W == 1 && th == 1 && tw == 1;
  const int32_t codeA = inCode == bf16Code ? inCode : inFormat;
  // Packed images keep their real channel count in address sums; other inputs are rounded up to 8
  // channels for 8-bit data and to 4 otherwise, so 20 channels count as 24 in int8 and as 20 in
  // float16.
  const int32_t Cal = imageLayout ? C : alignUp(C, inBits == 8 ? 8 : 4);
  const int32_t Kal = alignUp(K, outBits == 8 ? 8 : 4);
  const int32_t KtG = alignUp(ok, G);
  const int32_t aK = pContext.getAtomicK(inBits);

  // Figures that the steps set for the later ones.
  int32_t clipTruncate = 0;
  /// The powers of two of the truncation beyond the per-channel multiplier's
  /// fractional bits, which the output conversion takes.
  int32_t channelExcess = 0;
  int32_t outBase = 0;
  int32_t weightOffset = 0;
  bool inputZero = false;
  int32_t biasOffset = 0;

  auto align(int64_t v) const {
    // A plane of a single pixel is not padded. With a surface_align of 4, 1 stays 1, 2 becomes 4
    // and 25 becomes 28.
    return v >= 2 ? alignUp(v, pContext.surface_align) : static_cast<int32_t>(v);
  }

  /// The requantisation shift of a quantised convolution with a bias.
  void requantisationShift() {
    // With qcoeff at 2 the weights' scale vector carries ready integer multipliers and shifts,
    // which outputStage reads, so no shift is derived here. clipTruncate then stays 0 and the
    // later subtractions change nothing.
    if (quantisedBias && w8.qcoeff != 2) {
      clipTruncate = biasShift(firstOr(bias->scale, 1.0f), firstOr(w8.scale, 1.0f), firstOr(x.scale, 1.0f));
      // The transposed planner refuses a negative shift before it programmes.
      if (clipTruncate < 0 && !tr)
        fatal(1, "Conv '%s': %s", modelLayerName(pConv).c_str(), kNegativeBiasShift);
      t.setReg302CBits0_5(static_cast<uint32_t>(clipTruncate));
    }
  }

  /// The weights of the last kernel group of a batched 1x1 convolution.
  void lastKernelGroupWeights() {
    // Start of batch image n in the output. For n = 1, 20 int8 channels and a 5x5 plane padded to
    // 28 pixels, it is 24 x 28 = 672 bytes. The transposed planner's offsets are whole already, so
    // the base is 0.
    outBase = tr ? 0 : n * Kal * align(int64_t(OH) * OW) * outBytes;
    weightOffset = p.weightOffset;
    if (!tr && p.batchedPointwise && p.lastKernelGroup && !p.firstKernelGroup) {
      const int32_t g = inBytes == 4 ? pContext.atom_bits / 16 : pContext.atom_bits / 8 / inBytes;
      const int32_t a = alignUp(KtG, g);
      const int32_t b = alignUp(KtG, aK);
      // When rounding to aK would reach past the channels that exist, the tile starts earlier and
      // overlaps the group before it. With two-byte data, 128 atom bits, aK of 16 and KtG of 24, a
      // is 24 and b is 32: the output starts 8 channels, or 16 bytes, earlier. The weights must
      // step back by the same 8 kernels of Cal inputs each, or channels and kernels would no
      // longer match.
      if (b > a && aK < a) {
        outBase -= (b - a) * inBytes;
        weightOffset -= Cal * (b - a) * inBytes;
      }
    }
  }

  /// The weights' bytes, the bank split, the fetch stage and the reuse strategy.
  void weightFetch() {
    // 2. Weight bytes.
    const int32_t w1030 =
        p.depthwise ? (kc + pContext.getLinePadding(true, kc, inBytes)) * KH * KW * inBytes
                    : (wc + pContext.getLinePadding(false, wc, inBytes)) * kc * KH * KW * inBytes;

    // 4. Bank split.
    const int32_t B = pContext.cbuf_banks, wb = p.weightBanks;
    // The weights take wb banks and the input gets the rest, so wb has to lie between 0 and the
    // number of banks.
    if (wb < 0 || wb > B)
      fatal(1, "banks num invalid, input_bank_num: %d, weight_bank_num: %d", B - wb, wb);

    // Fetch stage.
    t.setReg1004Bits1_1(1);
    t.setReg1004Bits2_1(1);
    t.setReg1004Bits3_1(1);
    t.setReg1008Bits0_1(1);
    t.setReg100CBits0_3(p.depthwise ? 3 : 0);
    t.setReg100CBits4_4(static_cast<uint32_t>(inCode));
    t.setReg100CBits8_4(static_cast<uint32_t>(codeA));
    // The last arm stands for 4 channels, since imageLayout admits 1, 3 and 4.
    if (imageLayout)
      t.setReg100CBits12_4(C == 1 ? 8 : C == 3 ? 10 : 11);
    t.setReg100CBits16_1(p.transposed ? 1 : 0);
    // Input rows wanted, with more of them for narrow outputs. At stride 1, dilation 1 and a
    // kernel of 3 rows, an output 10 wide gives 1 x (1 + 1) + 2 + 1 = 5 rows, and one 2 wide gives
    // 1 x (8 + 1) + 2 + 1 = 12. The next write caps the figure at the tile's height.
    const uint32_t rows = static_cast<uint32_t>(p.strides[0] * (16 / std::max(ow, 1) + 1) +
                                                p.dilations[0] * (KH - 1) + 1);
    t.setReg1010Bits4_10(std::min(static_cast<uint32_t>(th), rows));
    // A transposed convolution steps one pixel of the zero-inserted input.
    t.setReg1014Bits0_3(tr ? 1u : static_cast<uint32_t>(p.strides[1]));
    t.setReg1014Bits3_3(tr ? 1u : static_cast<uint32_t>(p.strides[0]));
    // The number of zeros between input pixels: stride 2 inserts one, and a plain convolution
    // none.
    t.setReg1014Bits8_3(tr ? static_cast<uint32_t>(p.strides[1] - 1) : 0u);
    t.setReg1014Bits11_3(tr ? static_cast<uint32_t>(p.strides[0] - 1) : 0u);
    t.setReg1014Bits16_5(static_cast<uint32_t>(p.dilations[1] - 1));
    t.setReg1014Bits21_5(static_cast<uint32_t>(p.dilations[0] - 1));
    if (imageLayout && C == 3)
      t.setReg1018Bits0_24(static_cast<uint32_t>(3 * th * tw * tc));
    t.setReg1020Bits0_11(static_cast<uint32_t>(th));
    t.setReg1020Bits16_11(static_cast<uint32_t>(tw));
    // The fetch takes whole atoms while the next field keeps the real count less one: 20 channels
    // with G of 16 write 32 and 19.
    t.setReg1024Bits0_16(static_cast<uint32_t>(alignUp(tc, G)));
    t.setReg1024Bits16_14(static_cast<uint32_t>(tc - 1));
    t.setReg1028Bits0_11(static_cast<uint32_t>(ow));
    t.setReg102CBits0_22(static_cast<uint32_t>(oh * ow));
    t.setReg1030Bits0_32(static_cast<uint32_t>(w1030));
    // Bytes of one kernel, from the total just written to 1030. A depthwise tile counts as a
    // single kernel holding all the weights, which is why the kernel count below is 1. For other
    // tiles kc must not be 0.
    t.setReg1034Bits0_19(p.depthwise ? t.getReg1030Bits0_32()
                                     : t.getReg1030Bits0_32() / static_cast<uint32_t>(kc));
    t.setReg1038Bits0_14(p.depthwise ? 1 : static_cast<uint32_t>(kc));
    t.setReg1038Bits16_5(static_cast<uint32_t>(KH));
    t.setReg1038Bits24_5(static_cast<uint32_t>(KW));
    t.setReg1040Bits0_3(static_cast<uint32_t>(B - wb));
    t.setReg1040Bits4_3(static_cast<uint32_t>(wb));

    // 5. Reuse strategy.
    t.setReg1040Bits12_1(0);
    t.setReg1040Bits13_1(0);
    // Later groups of split kernels run over the same input tile as the first one, so they can
    // take it as already loaded.
    if (p.kernelsSplit && !p.firstKernelGroup)
      t.setReg1040Bits12_1(1);
    // Weights that stay resident are reused from the second row tile on, and also by the later
    // images of a batched 1x1 convolution.
    if (p.weightsResident && (!p.firstRowTile || (!tr && p.batchedPointwise && n > 0)))
      t.setReg1040Bits13_1(1);
    // A plain convolution tile has to load its input or its weights; claiming to reuse both is
    // refused. The bits are read back from the register, so this check follows both writes.
    if (!tr && t.getReg1040Bits12_1() && t.getReg1040Bits13_1())
      fatal(1, "Invalid reuse strategy!");
  }

  /// The input's line, normalisation, padding and address; the weights' address.
  void inputRead() {
    // An input narrower than the planner's line width is read at that line width, and any other at
    // the tile's width. W of 5 with a line width of 8 gives 8; W of 20 with a tile of 10 gives 10.
    const int32_t lineW = W < p.lineWidth ? p.lineWidth : tw;
    t.setReg1044Bits0_13(static_cast<uint32_t>(pContext.getDatainEntries(lineW, alignUp(tc, G), inBits)));
    t.setReg1044Bits16_13(static_cast<uint32_t>(lineW));
    if (imageInput) {
      t.setReg104CBits0_1_lite(1);
      t.setReg104CBits1_1(0);
      t.setReg104CBits3_1(0);
    } else {
      // Without normalisation, bits 1 and 3 are the inverse of bit 0, whatever the task already
      // holds there.
      const bool bit0 = t.getReg104CBits0_1_lite() != 0;
      t.setReg104CBits1_1(bit0 ? 0 : 1);
      t.setReg104CBits3_1(bit0 ? 0 : 1);
      t.setReg104CBits4_6(0);
      t.setReg104CBits10_6(0);
      t.setReg104CBits16_6(0);
      t.setReg104CBits22_6(0);
    }
    t.setReg104CBits2_1(0);
    // Offset 0 and multiplier 1 leave the input values unchanged. They are written for every tile
    // and are replaced below for an image with a normalisation.
    t.setReg1050Bits0_16(0);
    t.setReg1054Bits0_16(0);
    t.setReg1058Bits0_16(0);
    t.setReg105CBits0_16(0);
    t.setReg1050Bits16_16(1);
    t.setReg1054Bits16_16(1);
    t.setReg1058Bits16_16(1);
    t.setReg105CBits16_16(1);
    if (imageInput)
      imageNormalisation(pContext, x, C, t);
    t.setReg1060Bits0_1(0);
    t.setReg1060Bits16_16(0);
    t.setReg1064Bits0_17(0);
    t.setReg1068Bits0_4(static_cast<uint32_t>(p.tilePads[0]));
    t.setReg1068Bits4_4(static_cast<uint32_t>(p.tilePads[1]));
    // The zero points and the output conversion belong to every quantised
    // layer, with a bias or without one.
    inputZero = quantised && !x.zeroPoint.empty();
    t.setReg1068Bits16_16(inputZero ? static_cast<uint32_t>(x.zeroPoint[0]) : 0u);
    // Start of batch image n plus the tile's own offset. For n = 1, a 10x10 plane and 20 int8
    // channels, with planes padded to 4 pixels, the image starts at 100 x 24 = 2400 bytes.
    // Transposed tiles use the planner's offset alone.
    const int32_t inAddress = (tr ? 0 : n * align(int64_t(H) * W) * Cal * inBytes) + p.inputOffset;
    t.setReg1070TensorAddress(x.getName(), static_cast<uint32_t>(inAddress), p.inputColumn,
                              p.inputRow, tr ? p.inputColumn : p.channelStart);
    t.setReg1074Bits0_17(0);
    t.setReg1078Bits0_4(7);
    t.setReg1078Bits4_4(0);
    t.setReg1078Bits8_8(28);
    t.setReg1078Bits16_4(7);
    t.setReg1078Bits20_4(1);
    // Line stride of the input. It is W for ordinary layouts, while packed images count 8-byte
    // units for 8-bit and 16-bit data. At W = 30 in 8 bits, one channel gives 4, three channels
    // give 90 / 8 rounded up to 12, and four channels give 15.
    int32_t line = pointwise ? 1 : W;
    if (imageLayout) {
      if (C == 1)
        line = inBits == 8 ? ceilDivU(W, 8) : ceilDivU(W, 4);
      else if (C == 3)
        line = inBits == 8 ? ceilDivU(3 * int64_t(W), 8) : ceilDivU(3 * int64_t(W), 4);
      else if (inBits == 8)
        line = ceilDivU(W, 2);
    }
    t.setReg107CBits0_28(static_cast<uint32_t>(line));
    // A model input's planes follow each other without padding, while other inputs are padded to
    // the surface alignment: a 5x5 plane counts 25 or, with an alignment of 4, 28.
    t.setReg1080Bits0_28(static_cast<uint32_t>(
        pointwise ? 1 : p.fromModelInput && !tr ? int64_t(H) * W : align(int64_t(H) * W)));
    if (pointwise) {
      t.setReg1084Bits0_11_lite(1);
      // A 1x1 input is described as a row of short pixels along its channels: 20 int8 channels
      // with G of 16 become 32 / 8 = 4 pixels of 8 channels. The next line divides by this
      // register, so it has to be written first.
      t.setReg1088Bits0_16_lite(inBytes == 1 ? 8 : 4);
      t.setReg1084Bits16_16(static_cast<uint32_t>(alignUp(C, G)) / t.getReg1088Bits0_16_lite());
    } else {
      t.setReg1084Bits0_11_lite(static_cast<uint32_t>(th));
      t.setReg1084Bits16_16(static_cast<uint32_t>(lineW));
      // A transposed tile steps over all the input's channels, a plain one over those of the tile.
      t.setReg1088Bits0_16_lite(static_cast<uint32_t>(alignUp(tr ? C : tc, G)));
    }
    t.setReg1090Bits0_1(0);
    t.setReg1090Bits1_1(0);
    t.setReg1090Bits2_1(0);
    t.setReg1090Bits4_1(0);
    t.setReg1090Bits5_1(0);
    t.setReg1100Bits0_3(0);
    t.setReg1104Bits0_24(0);
    // The offset may have been moved back by lastKernelGroupWeights, so that step has to run
    // before this one.
    t.setReg1110TensorAddress(w8.getName(), static_cast<uint32_t>(weightOffset));
    t.setReg1130Bits0_32(0);
    t.setReg1134Bits0_32(0);
    t.setReg1138Bits0_32(0);
    t.setReg113CBits0_32(0);
    t.setReg1140Bits0_32(0);
    t.setReg1144Bits0_32(0);
    t.setReg1148Bits0_32(0);
    t.setReg114CBits0_32(0);
  }

  /// The two compute stages.
  void computeStages() {
    t.setReg2004Bits1_1(1);
    t.setReg2004Bits2_1(1);
    t.setReg2004Bits3_1(1);
    t.setReg2008Bits0_1(1);
    t.setReg200CBits0_1(1);
    t.setReg200CBits1_1(p.depthwise ? 1 : 0);
    t.setReg200CBits12_2(static_cast<uint32_t>(codeA));
    t.setReg3004Bits1_1(1);
    t.setReg3004Bits2_1(1);
    t.setReg3004Bits3_1(1);
    t.setReg3008Bits0_1(1);
    t.setReg300CBits1_1(p.depthwise ? 1 : 0);
    t.setReg300CBits12_2(static_cast<uint32_t>(inFormat));
    t.setReg3010Bits0_16(static_cast<uint32_t>(ow - 1));
    t.setReg3010Bits16_16(static_cast<uint32_t>(oh - 1));
    // Depthwise tiles are rounded up to two units of aK and others to one. With aK of 16, 40
    // depthwise channels write 63 and 20 kernels write 31.
    t.setReg3014Bits0_16(static_cast<uint32_t>(
        p.depthwise ? alignUp(KtG, 2 * aK) - 1 : alignUp(kc, aK) - 1));
    if (inBytes == 2)
      t.setReg302CBits0_5(0);
  }

  /// The requantisation and the output stage.
  void outputStage() {
    t.setReg4004Bits1_1(1);
    t.setReg4004Bits2_1(1);
    t.setReg4004Bits3_1(1);
    t.setReg4008Bits0_1(1);
    t.setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
    t.setReg400CBits4_2(p.depthwise ? 3 : 0);
    t.setReg400CBits7_2(2);
    t.setReg4010Bits0_2(static_cast<uint32_t>(codeA));
    t.setReg4010Bits26_3(static_cast<uint32_t>(inCode));
    // A transposed convolution writes the input's precision.
    t.setReg4010Bits29_3(static_cast<uint32_t>(tr ? inCode : p.outputPrecision.prec_code));
    int convertMode = 0;
    // The call is given the task as programmed so far, so it stays below the writes of the
    // precision fields in 4010. Mode 5 doubles the plane stride of a plain convolution; a
    // transposed one keeps the single stride.
    pContext.getTaskConvertMode(pTask, convertMode);
    t.setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(outBase + p.outputOffset));
    const int32_t plane = align(int64_t(OH) * OW);
    t.setReg4024Bits3_29(static_cast<uint32_t>(convertMode == 5 && !tr ? 2 * plane : plane));
    t.setReg4030Bits0_13(static_cast<uint32_t>(ow - 1));
    t.setReg4034Bits0_13(static_cast<uint32_t>(oh - 1));
    // The row gap is the rest of the output's row after a tile's row; a
    // tile of one row has no next row to skip to.
    t.setReg4038Bits0_13(oh == 1 ? 0u : static_cast<uint32_t>(OW) - t.getReg4030Bits0_13() - 1);
    // Both gap fields hold the same value. For an output 20 wide and a tile 8 wide, 4030 holds 7
    // and the gap is 20 - 7 - 1 = 12.
    t.setReg4038Bits16_13(t.getReg4038Bits0_13());
    // The channels written are rounded up to the compute width, and the next field gives the real
    // ones. With aK of 16, KtG of 32 and 20 kernels, the two fields hold 31 and 19.
    t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(KtG, (p.depthwise ? 2 : 1) * aK) - 1));
    t.setReg403CBits16_13(static_cast<uint32_t>(kc - 1));
    if (pointwise) {
      // Atoms in the single output pixel: 32 channels of 8 bits over 128 atom bits give 2. It
      // reads 403C, written just above.
      t.setReg400CBits9_16((t.getReg403CBits0_13() + 1) * static_cast<uint32_t>(outBits) /
                           static_cast<uint32_t>(pContext.atom_bits));
      t.setReg400CBits25_1(1);
    } else {
      t.setReg400CBits9_16(0);
      t.setReg400CBits25_1(0);
    }
    if (p.hasBias) {
      t.setReg4040Bits0_1(0);
      t.setReg4040Bits1_1_lite(0);
      t.setReg4040Bits2_2(2);
      t.setReg4040Bits4_1_lite(perChannel ? 0 : 1);
      t.setReg4040Bits5_1_lite(0);
      t.setReg4040Bits6_1_lite(1);
      t.setReg4040Bits7_1_lite(0);
      t.setReg4040Bits8_1(1);
    } else {
      t.setReg4040Bits0_1(1);
    }
    biasOffset = p.biasOffset;
    if (perChannel) {
      // Fractional bits of the per-channel multipliers. With qcoeff at 2 they follow the K
      // multipliers in the scale vector, so the vector needs at least K + 1 entries, and at()
      // throws if it is shorter.
      const int32_t s = w8.qcoeff == 2 ? static_cast<int32_t>(w8.scale.at(K)) : 14;
      t.setReg4048Bits0_1_lite(1);
      // The shift counts right shifts: a truncation beyond s leaves its
      // excess to the output conversion.
      channelExcess = std::max(0, clipTruncate - s);
      // With s of 14, a truncation of 6 leaves a shift of 8 and no excess. A truncation of 17
      // gives an excess of 3 and a shift of 14 - 17 + 3 = 0, and the 3 come off the output shift
      // further down.
      t.setReg4048Bits8_6_lite(static_cast<uint32_t>(s - clipTruncate + channelExcess));
      t.setReg4010Bits4_6(static_cast<uint32_t>(s - clipTruncate + channelExcess));
      // The per-channel bias read is twice as long for the same channels, as biasRead computes it,
      // so the tile's offset into it doubles as well.
      biasOffset *= 2;
    }
    t.setReg4050Bits0_1(perChannel ? 1 : 0);
    if (inCode == fp16Code)
      t.setReg4050Bits1_1(1);
    // inputZero implies quantised data, so this cannot undo the float16 setting above.
    if (inputZero)
      t.setReg4050Bits1_1(0);
    const uint32_t ratio = tr ? (p.depthwise ? 3u : 1u)
                              : static_cast<uint32_t>(pContext.getAtomicRatioCode(inBits, outBits, p.depthwise));
    t.setReg4050Bits2_3(ratio);
    t.setReg4050Bits5_3(ratio);
    t.setReg4050Bits8_3(ratio);
    // The weights' zero point goes in negated: 5 is written as -5 in two's complement. Per-channel
    // weights do not get this write.
    if (!perChannel && quantised)
      t.setReg4054Bits0_32(static_cast<uint32_t>(-firstOr(w8.zeroPoint, 0)));
    t.setReg4060Bits0_1(1);
    // A quantised transposed convolution always requantises its sums; another
    // one unless it writes them as int32.
    if (tr ? quantised : quantised && static_cast<int32_t>(t.getReg4010Bits29_3()) != int32Code) {
      // Multiplier 1 and shift 0 remain for per-channel weights with qcoeff at 2, whose scale
      // vector holds one multiplier per channel and none for the whole output.
      int16_t m = 1;
      int32_t sh = 0;
      if (w8.qcoeff == 2) {
        if (!perChannel) {
          m = static_cast<int16_t>(static_cast<int32_t>(w8.scale.at(0)));
          sh = static_cast<uint16_t>(static_cast<int32_t>(w8.scale.at(1)));
        }
      } else {
        // With several weight scales the largest one sets the common factor. Scales of 0.01 and
        // 0.02 with an input scale of 0.5 and an output scale of 0.1 give 0.02 x 0.5 / 0.1 = 0.1.
        // Missing scales count as 1.
        const float f = w8.scale.empty() ? 1.0f : *std::max_element(w8.scale.begin(), w8.scale.end());
        floatToFixed16(m, sh, f * firstOr(x.scale, 1.0f) / firstOr(y.scale, 1.0f));
      }
      if (!tr)
        t.setReg4088Bits31_1(0);
      t.setReg4080Bits0_32(static_cast<uint32_t>(firstOr(y.zeroPoint, 0)));
      t.setReg4084Bits0_16(static_cast<uint16_t>(m));
      // The shift is shared with the earlier stages: a total of 20 with a truncation of 6 leaves
      // 14 here. For per-channel weights the multiplier's shift has absorbed the truncation, so
      // just the excess is taken off. The register counts right shifts, so a negative rest is
      // fatal.
      const int32_t outShift = perChannel ? sh - channelExcess : sh - clipTruncate;
      if (outShift < 0)
        fatal(1, "Conv '%s': %s", modelLayerName(pConv).c_str(), kBiasShiftPastOutputShift);
      t.setReg4088Bits0_12(static_cast<uint32_t>(outShift));
    }
    // The ratio code is one less than the number of planes stepped: code 1 gives two plane
    // strides. It needs both 4050 and 4024 already written.
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  }

  /// The bias read; the end of the task.
  void biasRead() {
    // The read covers the same width, height and padded channels as the output stage, copied from
    // its registers so that the two cannot differ.
    t.setReg500CBits0_13(t.getReg4030Bits0_13());
    t.setReg5010Bits0_13(t.getReg4034Bits0_13());
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    if (p.hasBias) {
      t.setReg5004Bits1_1(1);
      t.setReg5004Bits2_1(1);
      t.setReg5004Bits3_1(1);
      t.setReg5008Bits0_1(1);
      t.setReg501CBits0_1(0);
      // A bias alone gives 1; per-channel multipliers set both other flags and give 1 + 2 + 4 = 7.
      t.setReg501CBits1_3(t.getReg4040Bits8_1() + 2 * t.getReg4050Bits0_1() +
                          4 * t.getReg4048Bits0_1_lite());
      t.setReg5020TensorAddress(bias->getName(), static_cast<uint32_t>(biasOffset));
      // Length of the read, less one. For 32 channels, a bias alone gives 8 x 2 - 1 = 15, and
      // per-channel multipliers give 8 x 4 - 1 = 31.
      t.setReg5024Bits0_32(((t.getReg403CBits0_13() + 1) >> 2) *
                               (t.getReg4050Bits0_1() + t.getReg4048Bits0_1_lite() +
                                2 * t.getReg4040Bits8_1()) -
                           1);
      t.setReg5044Bits1_2(p.depthwise ? 3 : 0);
      t.setReg5044Bits5_2(static_cast<uint32_t>(codeA));
      t.setReg5044Bits13_2(2);
      // A float16 layer reads its bias as float32, a quantised one uses the int8 code, and any
      // other input keeps its own code.
      const int32_t code5044 = inCode == fp16Code ? fp32Code : quantised ? int8Code : inCode;
      t.setReg5044Bits15_3(static_cast<uint32_t>(code5044));
      t.setReg5068Bits0_8(1);
      t.setReg5068Bits8_8(1);
      t.setReg5068Bits16_8(1);
      t.setReg5068Bits24_8(1);
    }
    // Outside the bias branch, so a tile without a bias gets it too.
    t.setReg60DCBits0_4(3);
  }
};

void programConvTile(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                     const ConvParams& pParams, const TaskPtr& pTask) {
  ConvTileProgramme(pContext, pConv, pParams, pTask).run();
}

} // namespace

// The flag is set on a copy, so the caller's plan stays as it was and any value it held for
// transposed is overruled.
void emitConvCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                  const ConvParams& pParams, const TaskPtr& pTask) {
  ConvParams p = pParams;
  p.transposed = false;
  programConvTile(pContext, pConv, p, pTask);
}

// Shares the whole programme with the plain convolution. The flag switches to zero insertion and
// unit strides, addresses taken from the planner without a batch base, and an output in the
// input's precision.
void emitConvTransposeCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                           const ConvParams& pParams, const TaskPtr& pTask) {
  ConvParams p = pParams;
  p.transposed = true;
  programConvTile(pContext, pConv, p, pTask);
}

} // namespace lite
} // namespace qelv
