//===- ConvTranspose.cpp - The V2 ConvTranspose emitter -------------------===//
//
// A transposed convolution is emitted as the convolution of its input with
// zeros inserted between the pixels: the strides become the zero-insertion
// counts of the input stage, the convolution runs with unit strides, and
// the pads become the true pads (effective kernel - 1 - pad). The tiling
// follows the convolution's: column segments (neighbours sharing the input
// columns that windows straddle), row slices and kernel groups.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/ImageNormalisation.h>
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <utility>

namespace qelv {
namespace v2 {

namespace {

// ONNX lets these lists be absent, so a missing entry takes the neutral value the caller passes: 1
// for strides and dilations, 0 for pads.
int32_t attrAt(const onnc::IntsAttr& pList, size_t pIndex, int32_t pDefault) {
  return pIndex < pList.size() ? static_cast<int32_t>(pList.at(pIndex)) : pDefault;
}

// Dimensions beyond the tensor's rank count as 1, so a 3-D tensor is handled as an image of width
// 1.
int32_t dimAt(const std::vector<int64_t>& pDims, size_t pIndex) {
  return pIndex < pDims.size() ? static_cast<int32_t>(pDims[pIndex]) : 1;
}

} // namespace

// Works out the true pads, cuts the input into column segments that fit the CBUF, then pushes one
// task per batch, segment, row slice and kernel group. A refusal may come after some tasks were
// pushed, so the caller has to clear the record.
void emitConvTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct) {
  const auto& xT = *static_cast<const onnc::Tensor*>(pConv.getInput(0));
  const auto& wT = *static_cast<const onnc::Tensor*>(pConv.getInput(1));
  const auto& yT = *static_cast<const onnc::Tensor*>(pConv.getOutput(0));
  std::vector<int64_t> xd = xT.dims;
  // The two leading dimensions merge into the batch: {2, 3, 16, 8, 8} becomes {6, 16, 8, 8}. The
  // work is done on a copy, leaving the tensor's own shape alone.
  if (xd.size() == 5)
    xd = {xd[0] * xd[1], xd[2], xd[3], xd[4]};
  std::vector<int32_t> in{dimAt(xd, 0), dimAt(xd, 1), dimAt(xd, 2), dimAt(xd, 3)};
  std::vector<int32_t> wd{dimAt(wT.dims, 0), dimAt(wT.dims, 1), dimAt(wT.dims, 2),
                          dimAt(wT.dims, 3)};
  std::vector<int32_t> eq{wd[1], wd[0], wd[2], wd[3]};
  std::vector<int32_t> out{dimAt(yT.dims, 0), dimAt(yT.dims, 1), dimAt(yT.dims, 2),
                           dimAt(yT.dims, 3)};
  std::vector<int32_t> dil{attrAt(pConv.dilations, 0, 1), attrAt(pConv.dilations, 1, 1)};
  std::vector<int32_t> pads{attrAt(pConv.pads, 0, 0), attrAt(pConv.pads, 1, 0),
                            attrAt(pConv.pads, 2, 0), attrAt(pConv.pads, 3, 0)};
  std::vector<int32_t> outPad;
  for (int64_t v : pConv.output_padding.value())
    outPad.push_back(static_cast<int32_t>(v));
  std::vector<int32_t> strides{attrAt(pConv.strides, 0, 1), attrAt(pConv.strides, 1, 1)};
  std::vector<int32_t> kernel{wd[2], wd[3]};
  const QELVPrecisionInfo prec = convPrecisionOf(pContext, xT);
  const int32_t bits = prec.bits, bytes = prec.bytes;
  const bool argbInput = onnc::InputOperator::isKind(getDefiningOperator(xT));
  // Narrower than argbInput: an image with another channel count, or one whose pixel fills an
  // atom, is tiled like a feature.
  const bool argb = argbInput && (in[1] == 1 || in[1] == 3 || in[1] == 4) &&
                    in[1] * bits != pContext.atom_bits;
  if (!argb)
    swapConvTransposeHW(in, wd, eq, out, dil, pads, outPad, strides, kernel);
  // Pixels read as they come: the job converts them by the input's
  // normalisation, which must fit the front end's fields.
  if (argb && pContext.isIntPrecision(prec.stage_code)) {
    const std::string why = imageNormalisationRefusal(pContext, xT, in[1]);
    if (!why.empty())
      throw EmitRefusal{why};
  }

  const int32_t N = in[0], C = in[1], H = in[2], W = in[3];
  const int32_t Cin = wd[0], Cg = wd[1], kH = wd[2], kW = wd[3];
  const int32_t K = out[1], oH = out[2], oW = out[3];
  const int32_t sH = strides[0], sW = strides[1];
  // The zero-insertion fields (0x1014 bits 8-10 and 11-13) hold the stride
  // less one: a stride above 8 along either axis has no field value.
  if (sH > 8 || sW > 8)
    throw EmitRefusal{"a transposed convolution of a stride above 8"};
  // Rows and columns the dilated kernel spans: size 3 with dilation 2 covers 5.
  const int32_t dkH = dil[0] * (kH - 1) + 1, dkW = dil[1] * (kW - 1) + 1;
  auto toLong = [](const std::vector<int32_t>& v) { return std::vector<int64_t>(v.begin(), v.end()); };
  const std::vector<int64_t> adjust =
      computeAutoPad(toLong(in), toLong(out), toLong(kernel), toLong(strides), dil[0], {},
                     toLong(outPad), pConv.auto_pad.value());
  // True pads of the zero-inserted input (the effective kernel, so that
  // dilated kernels keep their extent).
  int32_t top = static_cast<int32_t>(adjust[0]) + dkH - pads[0] - 1;
  // A kernel of 4 with pad 1 and no adjustment gives 4 - 1 - 1 = 2. A pad larger than the
  // effective kernel less one turns negative and is handled as a crop further down.
  int32_t left = static_cast<int32_t>(adjust[1]) + dkW - pads[1] - 1;
  int32_t bottom = static_cast<int32_t>(adjust[2]) + dkH - pads[2] - 1;
  int32_t right = static_cast<int32_t>(adjust[3]) + dkW - pads[3] - 1;
  if (argb && (top < 0 || left < 0 || bottom < 0 || right < 0))
    throw EmitRefusal{"Unsupport true_pad < 0 while argb mode"};
  // The lower bound of 1 covers a layout count of 0, which is no usable alignment.
  const int32_t alignedW = argb ? alignUp(W, std::max(1, xT.layoutCountB)) : W;

  // The input rows and columns the output needs.
  int32_t usedH = H, usedW = alignedW;
  // Rows of the zero-inserted input that the output's windows reach, counted after the top pad.
  const int32_t oRows = dkH + oH - 1 - top;
  // Input rows past the last window are dropped. For 4 rows at stride 2, a need of 6 is met by (6
  // - 1) / 2 + 1 = 3 rows, spanning 5, plus a bottom pad of 5 % 2 = 1. The product is widened to
  // 64 bits so that it cannot overflow.
  if (int64_t(H - 1) * sH >= oRows) {
    usedH = (oRows - 1) / sH + 1;
    bottom = (oRows - 1) % sH;
  }
  const int32_t oCols = dkW + oW - 1 - left;
  if (int64_t(W - 1) * sW >= oCols) {
    usedW = (oCols - 1) / sW + 1;
    right = (oCols - 1) % sW;
  }
  // A negative true pad crops the zero-inserted input: whole input rows
  // (columns) are skipped and the rest of the crop stays a smaller pad.
  const int32_t skipRows = top < 0 ? (-top + sH - 1) / sH : 0;
  const int32_t skipCols = left < 0 ? (-left + sW - 1) / sW : 0;
  // With a top of -3 and stride 2, two input rows are skipped and the pad becomes -3 + 4 = 1. A
  // pad that was not negative stays unchanged.
  top += skipRows * sH;
  left += skipCols * sW;
  const int32_t rows = usedH - skipRows, cols = usedW - skipCols;
  if (rows < 1 || cols < 1 || bottom < 0 || right < 0)
    throw EmitRefusal{"the transposed convolution crops more than its input"};

  const bool dw = isDepthwiseConvTranspose(pConv);
  const int32_t c2 = bits == 8 ? 16 : 8;
  const int32_t alignedC = alignUp(C, c2);
  const int32_t wc = C + pContext.getLinePadding(dw, C, bytes);
  const int32_t banks = pContext.cbuf_banks, bankEntries = pContext.cbuf_bank_entries;
  const int32_t atomicK = pContext.getAtomicK(bits);
  const int32_t wbUsage =
      pContext.getWeightBankUsage(dw, kW, kH, Cg, wc, bytes, false).first;
  const int32_t wbCount = pContext.getWeightBankCount(dw, kW, kH, wc, bytes, false);
  int32_t wbConv = pContext.getConvWeightBanks(dw, kW, kH, wc, K, bytes, false);
  // Input columns that two neighbouring segments both read: an effective kernel of 4 at stride 2
  // shares 1, one of 3 at stride 1 shares 2.
  const int32_t overlap = (dkW - 1) / sW;
  const int32_t maxPad = std::max(left, right);
  auto datain = [&](int32_t pWidth) { return pContext.getDatainEntries(pWidth, alignedC, bits); };

  // Column segments.
  int32_t segments = 1, segWidth = cols, group = K;
  bool kernelSplit = false;
  int32_t t = datain(segWidth);
  // Pixel input is not cut into columns; it keeps one segment and can only be sliced by rows.
  if (!argb) {
    for (;;) {
      // A segment needs room for the weights plus at least kH feature rows, the least a slice is
      // planned with.
      const int32_t need = wbConv + ceilDiv(int64_t(t) * kH, bankEntries);
      // A segment reads at most the tile limit of columns (an 11-bit field),
      // and its zero-inserted, padded width is bounded by it too.
      const bool widthOk = segWidth <= pContext.conv_tile_limit &&
                           (segWidth + 1) * sW + maxPad - dkW <= pContext.conv_tile_limit;
      const bool tooMany = t > pContext.datain_entries_limit;
      if (need <= banks && !tooMany && widthOk)
        break;
      // With one column per segment there is nothing left to cut.
      if (segments >= cols)
        throw EmitRefusal{"buffer overflow!"};
      // Too many entries per row double the count to converge fast; otherwise it grows by one,
      // which stops at the first split that fits.
      if (need > banks)
        segments = tooMany ? std::min(2 * segments, cols) : segments + 1;
      else if (tooMany)
        segments = std::min(2 * segments, cols);
      else
        segments += 1;
      // The shared columns are read twice and so are added before dividing: 20 columns in 2
      // segments with an overlap of 1 give ceil(21 / 2) = 11.
      segWidth = ceilDiv(cols + (segments - 1) * overlap, segments);
      // Segments narrower than the kernel are the sign to shrink the weights instead: kernels are
      // split once into groups of atomicK / 2, which lowers the weight banks. If a later round is
      // still too narrow, the operator is refused.
      if (segWidth < kW) {
        if (kernelSplit || K < atomicK / 2)
          throw EmitRefusal{"buffer overflow!"};
        kernelSplit = true;
        group = atomicK / 2;
        wbConv = pContext.getConvWeightBanks(dw, kW, kH, wc, group, bytes, false);
        // Writes to the graph's output tensor through the const reference, so the mark outlives
        // this call.
        const_cast<onnc::Tensor&>(yT).layoutFlag = true;
      }
      t = datain(segWidth);
    }
  }

  // The output is a feature of channel groups whatever the input is.
  const int32_t ka = alignUp(K, c2);
  const int32_t ca = alignUp(C, argb ? C : c2);
  const int32_t r = argb ? C : c2;
  const int32_t inPlane = round4(int64_t(H) * W), outPlane = round4(int64_t(oH) * oW);
  for (int32_t b = 0; b < N; ++b) {
    int32_t segStart = skipCols, outColStart = 0;
    for (int32_t si = 0; si < segments; ++si) {
      const int32_t width = std::min(segWidth, usedW - segStart);
      const bool firstSeg = si == 0;
      const bool reachesEnd = segStart + width >= usedW;
      const int32_t entries = datain(width);
      // Uses the entries of a full-width segment, so a narrower last segment is planned with the
      // same feature banks.
      const int32_t fb = ceilDiv(int64_t(t) * rows, bankEntries);
      int32_t chosen;
      bool weightReuse;
      if (dw) {
        chosen = wbUsage;
        // Weights and the whole segment fit together, so the weights stay loaded across row
        // slices.
        weightReuse = true;
      } else if (wbUsage + fb <= banks) {
        chosen = wbUsage;
        weightReuse = true;
      } else {
        const int32_t kb = ceilDiv(int64_t(entries) * kH, bankEntries);
        // Refuses only when none of the pairings of weight banks with all rows or with kH rows
        // fits.
        if (fb + wbCount > banks && wbUsage + kb > banks && wbCount + kb > banks &&
            fb + wbConv > banks && kb + wbConv > banks)
          throw EmitRefusal{"Feature is too large"};
        chosen = wbConv;
        weightReuse = wbConv == wbUsage;
      }
      // Each kernel group loads other weights, so none can be kept for the next slice.
      if (kernelSplit)
        weightReuse = false;
      const int32_t weightBanks = chosen;
      // An inner segment starts overlap columns early, and the rest of the kernel's reach is
      // zeros: for an effective kernel of 4 at stride 2, 1 * 2 + 1 covers the 3 columns before the
      // next output.
      const int32_t segLeft = firstSeg ? left : (dkW - 1) % sW;
      const int32_t segRight = reachesEnd ? right : sW - 1;
      // Windows that fit into the padded, zero-inserted width. 11 columns at stride 2 with pads 2
      // and 1 and a kernel of 4 give 1 + 2 + 20 - 4 + 2 = 21 output columns.
      const int32_t segCols = segRight + segLeft + sW * (width - 1) - dkW + 2;
      // A tile wider than the output's row (an image input's aligned columns)
      // would write beyond the row: the writer's row gap counts forward.
      if (segCols > oW)
        throw EmitRefusal{"a transposed convolution whose tile is wider than its output row"};

      // Row slices, of at most the tile limit of rows (an 11-bit field).
      const int32_t rowsPerSlice =
          std::min(entries > 0 ? bankEntries * (banks - weightBanks) / entries : rows,
                   pContext.conv_tile_limit);
      // The weights have left too few entries for even one row.
      if (rowsPerSlice < 1)
        throw EmitRefusal{"Feature is too large"};
      int32_t sliceStart = skipRows, outRowsDone = 0;
      bool firstSlice = true;
      for (;;) {
        const int32_t rowsLeft = usedH - sliceStart;
        const bool last = rowsPerSlice >= rowsLeft;
        const int32_t sliceTop = firstSlice ? top : (dkH - 1) % sH;
        const int32_t sliceRows = last ? rowsLeft : rowsPerSlice;
        const int32_t sliceBottom = last ? bottom : sH - 1;
        // The last slice takes the output rows still missing, so the slices add up to oH. Others
        // count their windows: 6 rows at stride 2 with top 2 and a kernel of 4 give 2 + 10 + 1 - 4
        // + 2 = 11.
        const int32_t outRows =
            last ? oH - outRowsDone : sliceTop + (sliceRows - 1) * sH + (sH - 1) - dkH + 2;
        if (outRows < 1)
          throw EmitRefusal{"buffer overflow!"};

        const int32_t inputOffset =
            bytes * (r * (alignedW * sliceStart + segStart) + ca * b * inPlane);
        // Starts at the batch's first channel group and moves on by one group's plane share for
        // the rows and columns already written; the group loop then steps it over channels.
        int32_t outputOffset =
            ka * b * bytes * outPlane + c2 * bytes * (outRowsDone * oW + outColStart);
        int32_t weightOffset = 0, biasOffset = 0;
        for (int32_t g0 = 0; g0 < K; g0 += group) {
          const int32_t g = std::min(group, K - g0);
          ConvParams p;
          p.isDepthwise = dw;
          p.auxMode = true;
          p.isArgbInput = argbInput;
          p.isFirstRowSlice = firstSlice;
          p.isLastRowSlice = last;
          p.isFirstKernelGroup = g0 == 0;
          p.isLastKernelGroup = g0 + g >= K;
          p.hasBias = pConv.getNumOfInputs() >= 3;
          p.isKernelSplit = kernelSplit;
          p.isWeightReuse = weightReuse;
          p.weightBanks = weightBanks;
          p.inputShape = {N, C, H, W};
          p.alignedInputWidth = alignedW;
          p.tileInputShape = {N, C, sliceRows, width};
          p.tileWeightShape = {g, Cin, kH, kW};
          p.outputShape = {out[0], K, oH, oW};
          p.tileOutputShape = {out[0], g, outRows, segCols};
          p.dilations = dil;
          p.strides = strides;
          // The order is top, left, bottom, right; the core programs the first two.
          p.tilePads = {sliceTop, segLeft, sliceBottom, segRight};
          p.inputByteOffset = inputOffset;
          p.columnStart = segStart;
          p.rowStart = sliceStart;
          p.outputByteOffset = outputOffset;
          p.weightByteOffset = weightOffset;
          p.biasByteOffset = biasOffset;
          p.inputPrecision = prec;
          p.outputPrecision = prec; // the output keeps the input's precision
          TaskPtr task = pContext.createRegisterTask();
          emitConvTransposeCore(pContext, pConv, p, task);
          ActivationTile tile;
          tile.hExtent = sliceRows;
          tile.wExtent = width;
          tile.cExtent = C;
          tile.hStart = sliceStart;
          attachActivations(pContext, task, pAct, nullptr, tile, bits,
                            pContext.isIntPrecision(prec.stage_code));
          pRecord->regTasks.push_back(task);
          outputOffset += (g / c2) * outPlane * c2 * bytes;
          // Weights are stored with their input channels padded: with Cin = C = 20 and ca = 32, 16
          // kernels of 3 x 3 at one byte take 16 * 32 * 9 = 4608 bytes.
          weightOffset += g * (Cin - C + ca) * kH * kW * bytes;
          // A bias value takes 4 bytes; the core doubles the offset for per-channel weights.
          biasOffset += 4 * g;
        }
        outRowsDone += outRows;
        // The output may be complete before the input rows run out, in which case the rest is not
        // read.
        if (last || outRowsDone >= oH)
          break;
        firstSlice = false;
        // Finds the first input row that the next output row's window touches. After 11 output
        // rows with top 2 and stride 2 this is (11 + 2 - 2 - 1) / 2 = 5, plus the skipped rows;
        // the zero rows before it become the next slice's top pad.
        sliceStart = (outRowsDone + sH - top - 1) / sH + skipRows;
      }
      outColStart += segCols;
      if (reachesEnd)
        break;
      // Steps back by the shared columns: a segment of 11 with an overlap of 1 starts the next one
      // 10 further on.
      segStart += width - overlap;
    }
  }
}

namespace {

/// Emits the transposed convolution; false (the CPU runs it) when it does
/// not fit.
bool emitConvTransposeChecked(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                              const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct) {
  try {
    emitConvTranspose(pContext, pRecord, pConv, pAct);
  } catch (const EmitRefusal& e) {
    QELV_LOG_W("ConvTranspose %s: %s, fallback to CPU.", qelv::quoted(pConv.getInstanceName()).c_str(),
               e.message.c_str());
    // Tasks pushed before the refusal must go, or the record would hold part of the operator.
    pRecord->regTasks.clear();
    return false;
  }
  // An operator that produced no task also counts as not emitted.
  return !pRecord->regTasks.empty();
}

} // namespace

void QELVRegisterEmitVisitorV2::visit(const onnc::ConvTranspose& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  // The record is kept only on success, so a refused operator leaves no trace in it.
  if (emitConvTransposeChecked(*m_Context, r, pOp, nullptr))
    record(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const ConvTransposeActivation& pOp) {
  if (m_Query)
    return;
  const onnc::ConvTranspose& c = pOp.convTranspose;
  // A temporary operator with the fused one's attributes, so that the plain emitter can run on it.
  // It lives only for this call, which is why the record is filed under pOp.
  onnc::ConvTranspose view(c.auto_pad, c.dilations, c.group, c.kernel_shape, c.output_padding,
                           c.output_shape, c.pads, c.strides);
  // Must come before the emission, which takes its tensors from the view's inputs and outputs.
  wireFusedView(view, pOp);
  OperatorRecord r = newRecord();
  if (emitConvTransposeChecked(*m_Context, r, view, pOp.activation))
    record(pOp, r);
}

} // namespace v2
} // namespace qelv
