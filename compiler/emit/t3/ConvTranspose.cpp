//===- ConvTranspose.cpp - T3 transposed convolutions, tile by tile -------===//
//
// The NPU runs a transposed convolution as a stride-1 convolution over the
// input spread by the strides (stride - 1 zeros between its pixels), padded
// by the true pads (kernel extent - 1 - pad). The emitter finds the true
// pads, cuts every batch into equal column tiles (overlapping by
// (kw - 1) / sw input columns), row tiles and kernel groups, and lets the
// transposed-convolution core programme each task. A one-column layer is
// turned on its side first.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <string>
#include <utility>

namespace qelv {
namespace t3 {

namespace {

/// The widest output row one task writes (0x1028 bits 0-10).
constexpr int64_t kOutputTileWidthMax = 2047;

int32_t ceilOf(int64_t pX, int64_t pA) { return static_cast<int32_t>((pX + pA - 1) / pA); }
int32_t roundUpTo(int64_t pX, int64_t pA) { return ceilOf(pX, pA) * static_cast<int32_t>(pA); }
int32_t align4(int64_t pX) { return static_cast<int32_t>(pX < 2 ? pX : (pX + 3) / 4 * 4); }
/// The remainder that takes the sign of the divisor's complement: C's %.
int32_t remainderOf(int32_t pA, int32_t pB) { return pB ? pA % pB : 0; }

std::vector<int64_t> listOf(const onnc::IntsAttr& pList, size_t pCount, int64_t pDefault,
                            size_t pMax, const char* pWhat) {
  if (pList.size() > pMax)
    throw Refusal(std::string("ConvTranspose ") + pWhat + " of more than " + std::to_string(pMax) +
                  " values");
  std::vector<int64_t> out(pCount, pDefault);
  for (size_t i = 0; i < pList.size() && i < pCount; ++i)
    out[i] = pList.at(i);
  return out;
}

std::vector<int64_t> dims4Of(const onnc::Tensor& pTensor) {
  std::vector<int64_t> d = pTensor.dims;
  if (d.size() == 5)
    d = {d[0] * d[1], d[2], d[3], d[4]};
  d.resize(4, 1);
  return d;
}

} // namespace

void swapConvTransposeHW(std::vector<int64_t>& pInput, std::vector<int64_t>& pWeight,
                         std::vector<int32_t>& pKernel, std::vector<int64_t>& pOutput,
                         std::vector<int32_t>& pDilations, std::vector<int64_t>& pPads,
                         std::vector<int64_t>& pOutputPadding, std::vector<int64_t>& pStrides,
                         std::vector<int64_t>& pKernelShape) {
  if (pInput[3] != 1 || pWeight[3] != 1 || pOutput[3] != 1 || pDilations[1] != 1 || pPads[1] != 0 ||
      pPads[3] != 0)
    return;
  std::swap(pInput[2], pInput[3]);
  std::swap(pWeight[2], pWeight[3]);
  std::swap(pKernel[2], pKernel[3]);
  std::swap(pOutput[2], pOutput[3]);
  std::swap(pDilations[0], pDilations[1]);
  if (pOutputPadding.size() >= 2)
    std::swap(pOutputPadding[0], pOutputPadding[1]);
  std::swap(pStrides[0], pStrides[1]);
  std::swap(pKernelShape[0], pKernelShape[1]);
  std::swap(pPads[0], pPads[1]);
  std::swap(pPads[2], pPads[3]);
  QELV_LOG_D("ConvTranspose do swap: h <--> w");
}

void emitConvTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pConv.getInput(0));
  const onnc::Tensor& wt = *static_cast<const onnc::Tensor*>(pConv.getInput(1));
  onnc::Tensor& y = *const_cast<onnc::Tensor*>(static_cast<const onnc::Tensor*>(pConv.getOutput(0)));
  if (x.dims.size() > 5 || y.dims.size() != 4)
    throw Refusal("a transposed convolution of other than four dimensions");
  if (pConv.kernel_shape.size() != 2)
    throw Refusal("a transposed convolution whose kernel_shape has no two values");

  // 1. Shapes, precisions and modes.
  std::vector<int64_t> in = dims4Of(x), wdims = dims4Of(wt), out = y.dims;
  std::vector<int32_t> kernel = {static_cast<int32_t>(wdims[1]), static_cast<int32_t>(wdims[0]),
                                 static_cast<int32_t>(wdims[2]), static_cast<int32_t>(wdims[3])};
  const std::vector<int64_t> dl = listOf(pConv.dilations, 2, 1, 2, "dilations");
  std::vector<int32_t> dil = {static_cast<int32_t>(dl[0]), static_cast<int32_t>(dl[1])};
  std::vector<int64_t> pads = listOf(pConv.pads, 4, 0, 4, "pads");
  std::vector<int64_t> strides = listOf(pConv.strides, 2, 1, 2, "strides");
  std::vector<int64_t> ks = listOf(pConv.kernel_shape, 2, 1, 2, "kernel_shape");
  std::vector<int64_t> outPad;
  for (size_t i = 0; i < pConv.output_padding.size(); ++i)
    outPad.push_back(pConv.output_padding.at(i));
  const QELVPrecisionInfo inPrec = featurePrecisionOf(pContext, x);
  const QELVPrecisionInfo outPrec = pContext.getPrecisionInfo(y.kind());
  const QELVPrecisionInfo wPrec = weightPrecisionOf(pContext, wt);
  if (wPrec.bits != 8 && wPrec.bits != 16)
    throw Refusal("Unsupport tyep bits " + std::to_string(wPrec.bits));
  const int32_t inBits = inPrec.bits, wBits = wPrec.bits, wBytes = wPrec.bytes;
  const int32_t inBytes = inPrec.bytes, outBytes = outPrec.bytes;
  const onnc::ComputeOperator* producer =
      x.getDefine() ? static_cast<const onnc::ComputeOperator*>(x.getDefine()) : nullptr;
  const bool graphInput = producer && onnc::InputOperator::isKind(producer);
  const bool imageMode = graphInput && inBits * in[1] != pContext.atom_bits &&
                         (in[1] == 1 || in[1] == 3 || in[1] == 4);
  if (!imageMode)
    swapConvTransposeHW(in, wdims, kernel, out, dil, pads, outPad, strides, ks);
  const int32_t N = static_cast<int32_t>(in[0]), C = static_cast<int32_t>(in[1]);
  const int32_t H = static_cast<int32_t>(in[2]), W = static_cast<int32_t>(in[3]);
  const int32_t w0 = static_cast<int32_t>(wdims[0]), kh = static_cast<int32_t>(wdims[2]),
                kw = static_cast<int32_t>(wdims[3]);
  const int32_t No = static_cast<int32_t>(out[0]), Ko = static_cast<int32_t>(out[1]);
  const int32_t OH = static_cast<int32_t>(out[2]), OW = static_cast<int32_t>(out[3]);
  const int32_t sh = static_cast<int32_t>(strides[0]), sw = static_cast<int32_t>(strides[1]);
  const int32_t ks0 = static_cast<int32_t>(ks[0]), ks1 = static_cast<int32_t>(ks[1]);
  if (N < 1 || C < 1 || H < 1 || W < 1 || Ko < 1 || OH < 1 || OW < 1 || sh < 1 || sw < 1 ||
      dil[0] < 1 || dil[1] < 1)
    throw Refusal("a transposed convolution of empty shape");
  // The spread-input convolution below pads and sizes its tiles for an
  // undilated kernel: a dilated one would be computed with the wrong
  // extent, so it runs on the CPU.
  if (dil[0] != 1 || dil[1] != 1)
    throw Refusal("a dilated transposed convolution");
  // The zero-insertion fields (0x1014 bits 8-10 and 11-13, the stride less
  // one) hold a stride of at most 8 along either axis.
  if (sh > 8 || sw > 8)
    throw Refusal("a transposed convolution of a stride above 8");
  const bool depthwise = isDepthwiseConvTranspose(pConv);
  const bool perChannel = (y.kind() == onnc::Value::kInt8 || y.kind() == onnc::Value::kInt16) &&
                          wt.qmethod == "channel" && depthwise;
  if (perChannel) {
    const std::string unheld = unheldChannelZeroPoints(wt.zeroPoint);
    if (!unheld.empty())
      throw Refusal(unheld);
  }
  const bool hasBias = pConv.getNumOfInputs() >= 3;

  // 2. True pads.
  const std::vector<int64_t> r = computeAutoPad(in, out, ks, strides, dil[0], pads, outPad,
                                                pConv.auto_pad.value());
  int32_t tpT = static_cast<int32_t>(r[0] + ks0 - 1 - pads[0]);
  int32_t tpL = static_cast<int32_t>(r[1] + ks1 - 1 - pads[1]);
  int32_t tpB = static_cast<int32_t>(ks0 + r[2] - 1 - pads[2]);
  int32_t tpR = static_cast<int32_t>(ks1 + r[3] - 1 - pads[3]);

  // 3. Image input.
  int32_t lineWidth = W;
  if (imageMode) {
    if (tpT < 0 || tpL < 0 || tpB < 0 || tpR < 0)
      throw Refusal("Unsupport true_pad < 0 while argb mode");
    lineWidth = roundUpTo(W, std::max(x.layoutCountB, 1));
  }
  if (tpT > 15 || tpL > 15 || tpB > 15 || tpR > 15)
    throw Refusal("a true pad above 15");

  // 4. Used input.
  auto used = [](int32_t pSize, int32_t pStart, int32_t pOut, int32_t pK, int32_t pStride,
                 int32_t& pBegin, int32_t& pEnd, int32_t& pUsed, int32_t& pFirst) {
    pUsed = pStart;
    const int32_t span = pOut + pK - 1 - pBegin;
    if (span <= (pSize - 1) * pStride) {
      pUsed = (span - 1) / pStride + 1;
      pEnd = (span - 1) % pStride;
    }
    pFirst = 0;
    if (pBegin < 0) {
      pFirst = (pStride - pBegin - 1) / pStride;
      pBegin = pStride - remainderOf(pStride, pBegin);
    }
  };
  int32_t rowsUsed = 0, rowStart0 = 0, colsUsed = 0, colStart0 = 0;
  used(H, H, OH, kh, sh, tpT, tpB, rowsUsed, rowStart0);
  used(W, lineWidth, OW, kw, sw, tpL, tpR, colsUsed, colStart0);

  // 5. Banks.
  const int32_t banks = pContext.cbuf_banks, perBank = pContext.cbuf_bank_entries;
  const int32_t lc = roundUpTo(C, inBits == 8 ? 16 : 8);
  const int32_t kcT = C + pContext.getLinePadding(depthwise, C, wBytes);
  const int32_t rows = rowsUsed - rowStart0, cols = colsUsed - colStart0;
  if (rows < 1 || cols < 1)
    throw Refusal("a transposed convolution that reads no input");
  auto entries = [&](int32_t pWidth) { return pContext.getDatainEntries(pWidth, lc, inBits); };
  int32_t e = entries(cols);
  const int32_t fB = ceilOf(static_cast<int64_t>(rows) * e, perBank);
  const int32_t K = static_cast<int32_t>(wdims[1]);
  const int32_t U = pContext.getWeightBankUsage(depthwise, kh, kw, K, kcT, wBytes, perChannel).first;
  const int32_t B = pContext.getWeightBankCount(depthwise, kh, kw, kcT, wBytes, perChannel);
  int32_t V = pContext.getConvWeightBanks(depthwise, kh, kw, kcT, Ko, wBytes, perChannel);
  const int32_t half = pContext.getAtomicK(wBits) / 2;

  // 6. The column tile width. A tile's spread input row is at most 4095
  // columns, and its output row at most 2047 (the 11-bit width of
  // 0x1028): the widest tile takes the larger of each side's pads.
  const int32_t padLeftMost = std::max(tpL, (ks1 - 1) % sw), padRightMost = std::max(tpR, sw - 1);
  auto widestOutput = [&](int32_t pTileWidth) {
    return static_cast<int64_t>(pTileWidth - 1) * sw + 1 + padLeftMost + padRightMost - kw + 1;
  };
  bool kernelsSplit = false;
  int32_t tw = cols;
  if (!imageMode) {
    const int32_t Wk = (kw - 1) * dil[1] + 1;
    const int32_t mp = std::max(tpL, tpR);
    const int32_t q = (kw - 1) / sw;
    auto fits = [&](int32_t pTileWidth) {
      return (pTileWidth + 1) * sw - Wk + mp <= 4095 && widestOutput(pTileWidth) <= kOutputTileWidthMax;
    };
    int32_t need = V + ceilOf(static_cast<int64_t>(kh) * e, perBank);
    int32_t m = 1;
    for (;;) {
      if (need > banks) {
        m = e <= pContext.datain_entries_limit ? m + 1 : std::min(2 * m, cols);
      } else {
        if (e > pContext.datain_entries_limit)
          m = std::min(2 * m, cols);
        else if (fits(tw))
          break;
        else
          ++m;
      }
      // More tiles than columns would never end the search.
      if (m > cols)
        throw Refusal("buffer overflow!");
      tw = (cols + (m - 1) * (1 + q)) / m;
      if (fits(tw)) {
        if (tw < kw) {
          if (kernelsSplit || Ko < half)
            throw Refusal("buffer overflow!");
          V = pContext.getConvWeightBanks(depthwise, kh, kw, kcT, half, wBytes, perChannel);
          kernelsSplit = true;
          y.layoutFlag = true;
        }
        e = entries(tw);
        need = V + ceilOf(static_cast<int64_t>(kh) * e, perBank);
      }
    }
  }
  const int32_t q = (kw - 1) / sw;
  const int32_t uo = 16 / outBytes;
  const int32_t u = imageMode ? C : 16 / inBytes;
  const int32_t outAtom = outPrec.bits == 8 ? 16 : 8;
  const int32_t G = kernelsSplit ? half : Ko;

  // 7. Batches.
  for (int32_t b = 0; b < N; ++b) {
    int32_t oc = 0;
    for (int32_t c = colStart0; c < colsUsed;) {
      // 8. One column tile.
      const int32_t cw = std::min(tw, colsUsed - c);
      const int32_t ce = entries(cw);
      if (ce < 1)
        throw Refusal("a row of no CBUF entries");
      const int32_t rB = ceilOf(static_cast<int64_t>(kh) * ce, perBank);
      int32_t weightBanks = U;
      bool resident = true;
      if (!depthwise && U + fB > banks) {
        if (fB + B > banks && U + rB > banks && B + rB > banks && fB + V > banks && rB + V > banks)
          throw Refusal("Feature is too large");
        weightBanks = V;
        resident = V == U;
      }
      if (kernelsSplit)
        resident = false;
      const int32_t rf = (banks - weightBanks) * perBank / ce;
      const int32_t left = c == colStart0 ? tpL : (ks1 - 1) % sw;
      const int32_t right = c + tw >= colsUsed ? tpR : sw - 1;
      const int32_t oCols = left + (cw - 1) * sw + 1 + right - kw + 1;
      if (oCols < 1 || rf < 1)
        throw Refusal("Feature is too large");
      // A tile wider than the output's row (an image input's aligned columns)
      // would write beyond the row: the writer's row gap counts forward.
      if (oCols > OW)
        throw Refusal("a transposed convolution whose tile is wider than its output row");
      // An image input's row is one tile.
      if (oCols > kOutputTileWidthMax)
        throw Refusal("a transposed convolution whose tile writes " + std::to_string(oCols) +
                      " output columns, past the " + std::to_string(kOutputTileWidthMax) + " of one task");

      // 9. Row tiles.
      int32_t rr = rowStart0, top = tpT, od = 0;
      bool first = true, last = rows <= rf;
      for (;;) {
        int32_t rowsRead = 0, outRows = 0, bottom = 0, tileTop = top;
        if (!last) {
          rowsRead = rf, outRows = top + rf * sh - kh + 1, bottom = sh - 1;
        } else if (first) {
          rowsRead = rows, outRows = OH, tileTop = tpT, bottom = tpB;
        } else {
          rowsRead = rowsUsed - rr, outRows = OH - od, tileTop = (ks0 - 1) % sh, bottom = tpB;
        }
        if (rowsRead < 1 || outRows < 1 || od + outRows > OH)
          throw Refusal("Feature is too large");
        const int32_t inputOffset =
            inBytes * (align4(static_cast<int64_t>(H) * W) * roundUpTo(C, u) * b + u * (rr * lineWidth + c));
        int32_t outputOffset = uo * outBytes * (first ? oc : oc + od * OW) +
                               align4(static_cast<int64_t>(OH) * OW) * b * outBytes * roundUpTo(Ko, uo);
        int32_t weightOffset = 0, biasOffset = 0;

        // 10. Kernel groups.
        for (int32_t k0 = 0; k0 < Ko; k0 += G) {
          const int32_t g = std::min(G, Ko - k0);
          ConvParams p;
          p.isDepthwise = depthwise;
          p.isTransposed = true;
          p.fromModelInput = graphInput;
          p.firstRowTile = first;
          p.lastRowTile = last;
          p.firstKernelTile = k0 == 0;
          p.lastKernelTile = Ko - k0 <= G;
          p.hasBias = hasBias;
          p.kernelTiled = kernelsSplit;
          p.weightResident = resident;
          p.weightBanks = weightBanks;
          p.inputShape = {N, C, H, W};
          p.lineWidth = lineWidth;
          p.inputTile = {N, C, rowsRead, cw};
          p.kernelTile = {g, w0, kh, kw};
          p.outputShape = {No, Ko, OH, OW};
          p.outputTile = {No, g, outRows, oCols};
          p.dilations = dil;
          p.strides = {sh, sw};
          p.tilePads = {tileTop, left, bottom, right};
          p.inputOffset = inputOffset;
          p.inputOrigin = {c, rr, 0};
          p.outputOffset = outputOffset;
          p.weightOffset = weightOffset;
          p.biasOffset = biasOffset;
          p.weightPrec = wPrec;
          p.inputPrec = inPrec;
          p.outputPrec = outPrec;
          Task task = newTask(pContext);
          emitConvTransposeCore(pContext, pConv, p, task);
          if (pAct) {
            OutputWindow window;
            window.batch = b;
            window.rows = outRows;
            window.columns = oCols;
            window.channels = g;
            window.firstRow = od;
            window.firstColumn = oc;
            window.firstChannel = k0;
            if (emitFusedActivation(pContext, *pAct, task, window) != 0)
              throw Refusal("the fused " + pAct->getTypeName().str() + " has no T3 form");
          }
          pRecord->regTasks.push_back(task);
          outputOffset += (align4(static_cast<int64_t>(OH) * OW) * (g / outAtom) * outAtom + g % outAtom) *
                          outBytes;
          int32_t kp = roundUpTo(C, 16 / wBytes);
          kp += pContext.getLinePadding(depthwise, kp, wBytes);
          weightOffset += g * (w0 + kp - C) * kh * kw * wBytes;
          biasOffset += 4 * g;
        }
        if (last)
          break;
        od += outRows;
        rr = (od - tpT + sh - 1) / sh + rowStart0;
        first = false;
        top = (ks0 - 1) % sh;
        last = rowsUsed - rr <= rf;
      }
      oc += oCols;
      c = c + tw >= W ? c + tw : c + tw - q;
    }
  }
}

void QELVRegisterEmitVisitorT3::visit(const onnc::ConvTranspose& pOp) {
  visitWith(pOp, [] { return true; },
            [&](const OperatorRecord& pRecord) { emitConvTranspose(*m_Context, pRecord, pOp, nullptr); });
}

void QELVRegisterEmitVisitorT3::visit(const ConvTransposeActivation& pOp) {
  visitWith(pOp, [&] { return fusedOperationTaken(*m_Context, pOp.activation); },
            [&](const OperatorRecord& pRecord) {
              emitConvTranspose(*m_Context, pRecord, pOp.convTranspose, pOp.activation);
            });
}

} // namespace t3
} // namespace qelv
