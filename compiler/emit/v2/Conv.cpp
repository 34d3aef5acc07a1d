//===- Conv.cpp - The V2 Conv emitter -------------------------------------===//
//
// Cuts a convolution into tiles that fit the CBUF (12 banks of 512 entries
// of 64 bytes on V2, shared by feature rows and weights) and the data-in
// entry limit: per batch item, channel pass (depthwise), column segment,
// row slice and kernel group. Each tile gets one register task, programmed
// by the core (ConvCore.cpp), with the fused activations added, appended in
// emission order. When the tiling pass has planned the convolution (for one,
// two or three cores), its plan is followed instead.
//
// A convolution that does not fit in any split is left to the CPU (the
// emitter reports why and records nothing).
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"
#include "V2Common.h"

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVOperatorTilingInfo.h>
#include <qelv/emit/ConvGeometry.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/ImageNormalisation.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <string>

namespace qelv {
namespace v2 {

namespace {

ConvShape shapeOf(QELVTargetContext& pContext, const onnc::Conv& pConv) {
  return readConvShape(pContext, pConv);
}

/// Refuses an integer convolution that reads a model input as pixels (argb
/// mode) whose conversion by the input's normalisation, which the job
/// writes into the front end, does not fit its fields.
void refuseUnheldImageConversion(QELVTargetContext& pContext, const onnc::Conv& pConv) {
  const ConvShape s = shapeOf(pContext, pConv);
  // This is the argb test that emitUntiled and emitPlanned also apply, with integer precision
  // added. Channels that exactly fill an atom (C * bits equal to atom_bits) are read as an
  // ordinary feature, so they pass through here unchecked.
  if (!s.argbInput || !s.argbCapable || s.C * s.in.bits == pContext.atom_bits ||
      !pContext.isIntPrecision(s.in.stage_code))
    return;
  const std::string why =
      imageNormalisationRefusal(pContext, *static_cast<const onnc::Tensor*>(pConv.getInput(0)), s.C);
  // An empty text means the conversion fits; otherwise the text becomes the reason that
  // emitConvChecked logs.
  if (!why.empty())
    throw EmitRefusal{why};
}

} // namespace

/// Adds the fused activations behind a convolution to its task; one the
/// task's stages do not take withdraws the convolution (without it the task
/// would compute the convolution alone).
void attachActivations(QELVTargetContext& pContext, const TaskPtr& pTask,
                       const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
                       const ActivationTile& pTile, int32_t pInputBits, bool pIntegerInput) {
  // A nonzero result means the activation was not taken. For the callers in this file the throw
  // unwinds to emitConvChecked, which also drops the tiles already appended for the same
  // convolution.
  auto attach = [&](const onnc::ComputeOperator& pAct) {
    if (emitFusedActivation(pContext, pAct, pTask, pTile) != 0)
      throw EmitRefusal{"the fused " + pAct.getTypeName().str() + " does not fit the task's stages"};
  };
  // The second activation is looked at only behind a first one; pAct2 without pAct1 is ignored.
  if (!pAct1)
    return;
  attach(*pAct1);
  if (!pAct2)
    return;
  // For an integer PRelu or LeakyRelu followed by a second activation, the value in the 4088 field
  // is split in two. The part moved out is at most 16 - pInputBits and goes to both the 4068 and
  // the 4010 field. With 8-bit input and a value of 12, m is 8 and 4 stays behind; with 16-bit
  // input m is 0 and nothing moves. The split has to come after the first attach, because it
  // starts from the value the task holds at that point.
  if (pIntegerInput && (onnc::PRelu::isKind(pAct1) || onnc::LeakyRelu::isKind(pAct1))) {
    const int32_t s = static_cast<int32_t>(pTask->getReg4088Bits0_12());
    const int32_t m = std::min(s, 16 - pInputBits);
    pTask->setReg4088Bits0_12(static_cast<uint32_t>(s - m));
    pTask->setReg4068Bits8_6(static_cast<uint32_t>(m));
    pTask->setReg4010Bits10_6(static_cast<uint32_t>(m));
  }
  attach(*pAct2);
}

namespace {

/// The multi-surface form of a tile offset (the surfaces of the tensor as
/// a factor); prints the change, as the planner of the tiles wants to see.
int32_t multiSurfaceOffset(int32_t pOffset, int32_t pSurfaces, int32_t pUnit, int32_t pPosition,
                           const char* pWhat, bool pNotice) {
  // The result is built from the surface count, unit and position alone; pOffset serves just the
  // comparison and the printed notice.
  const int32_t changed = pSurfaces * pUnit * pPosition;
  if (pNotice && changed != pOffset)
    std::printf("multi_surf: %s changed\n            %#8x -> %#8x\n", pWhat, pOffset, changed);
  return changed;
}

// With any other surface count on either tensor, the callers keep the plain offsets.
bool surfacesOk(int32_t pSurfaces) { return pSurfaces == 1 || pSurfaces == 2 || pSurfaces == 4; }

// Lives for one emission: it holds references to the context, record and convolution, which must
// outlive it, and reads the shape once at construction. A caller runs one of the two emit methods,
// and both report a convolution they cannot place by throwing EmitRefusal.
class ConvTiler {
public:
  ConvTiler(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
            const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2)
      : m_Context(pContext), m_Record(pRecord), m_Conv(pConv), m_Act1(pAct1), m_Act2(pAct2),
        s(shapeOf(pContext, pConv)) {}

  // Computes the tiling itself from bank counts; pBatchTiles permits the special loop order for a
  // 1x1 convolution on a 1x1 feature.
  void emitUntiled(bool pBatchTiles);
  // The key is the operator address under which the tiling map holds the plan. For a fused
  // operator it differs from the convolution being emitted.
  void emitPlanned(const void* pPlanKey);

private:
  // CBUF entries taken by one row of the given width and channel count at the input precision;
  // multiplied by a row count and divided by the bank size, it gives feature banks.
  int32_t datain(int32_t pWidth, int32_t pChannels) const {
    return m_Context.getDatainEntries(pWidth, pChannels, s.in.bits);
  }
  // Returns the input columns at which segments start, followed by the end of the last one. A list
  // holding just the leading 0 means that no split fits.
  std::vector<int32_t> columnSegments(int32_t pAlignedC, int32_t pFreeBanks);
  void emitTile(ConvParams& pParams, const ActivationTile& pTile);

  QELVTargetContext& m_Context;
  const OperatorRecord& m_Record;
  const onnc::Conv& m_Conv;
  const onnc::ComputeOperator* m_Act1;
  const onnc::ComputeOperator* m_Act2;
  ConvShape s;
};

// The core programs the task first and the activations are added to it afterwards. The task joins
// the record last, so a tile refused by either step is never in it.
void ConvTiler::emitTile(ConvParams& pParams, const ActivationTile& pTile) {
  TaskPtr task = m_Context.createRegisterTask();
  emitConvCore(m_Context, m_Conv, pParams, task);
  const bool integer = m_Context.isIntPrecision(s.in.stage_code);
  attachActivations(m_Context, task, m_Act1, m_Act2, pTile, s.in.bits, integer);
  m_Record->regTasks.push_back(task);
}

std::vector<int32_t> ConvTiler::columnSegments(int32_t pAlignedC, int32_t pFreeBanks) {
  // Upper bound on a segment's width whatever its height: the data-in entry limit and the tile
  // size limit both apply.
  const int32_t fitWidth = std::min(
      m_Context.fitWidthToDatainEntries(s.W, pAlignedC, s.in.bits), m_Context.conv_tile_limit);
  const int32_t bankEntries = m_Context.cbuf_bank_entries;
  // Widest segment for which r rows fit in the free banks. The row count is passed where datain
  // takes a width, so e is the cost of one column of r rows. With 8 free banks of 512 entries and
  // e = 16, that is 8 * 512 / 16 = 256 columns, before the cap by fitWidth.
  auto widest = [&](int32_t r) {
    const int32_t e = datain(r, pAlignedC);
    return e > 0 ? std::min(fitWidth, pFreeBanks * bankEntries / e) : fitWidth;
  };
  std::vector<int32_t> list{0};
  const int32_t minW = std::min(s.W, s.dkW);
  const int32_t r0 = std::min(s.H, s.dkH);
  // If a single window does not fit, the list stays at {0} and the caller refuses.
  if (widest(r0) < minW)
    return list;
  // The whole width fits with one window's rows, so there is no column split; row slices deal with
  // the height later.
  if (widest(r0) >= s.W && datain(s.W, pAlignedC) <= m_Context.datain_entries_limit) {
    list.push_back(s.W);
    return list;
  }
  const int32_t sW = s.sW;
  struct Columns {
    int32_t first, middle, last;
  };
  // Output columns produced by a first, middle and last segment of at most m input columns. The
  // helper fit lowers a width by whole strides until it is no wider than m, so the last window
  // ends exactly on the segment's edge. With m = 10, a kernel of 3, stride 2 and left pad 1, the
  // middle width is 9, giving (9 - 3) / 2 + 1 = 4 columns, and the first width is 10, giving (10 -
  // 2) / 2 + 1 = 5.
  auto columnsOf = [&](int32_t r) {
    const int32_t m = widest(r);
    const int32_t a = sW * (m / sW);
    auto fit = [&](int32_t x) { return x - sW * ((x - m + sW - 1) / sW); };
    Columns c;
    c.first = (fit(a + minW - s.padLeft) - (minW - s.padLeft)) / sW + 1;
    c.middle = (fit(a + minW) - minW) / sW + 1;
    c.last = (fit(a + minW - s.padRight) - (minW - s.padRight)) / sW + 1;
    return c;
  };
  // A split has at least a first and a last segment; middle ones cover the rest. For 20 output
  // columns with 5 in the first, 5 in the last and 4 in a middle one, the rest is 10 and the count
  // 2 + 3 = 5.
  auto countOf = [&](const Columns& c) {
    const int32_t rest = s.oW - c.first - c.last;
    return rest < 0 ? 2 : 2 + ceilDiv(rest, c.middle);
  };
  // Looks for the tallest r that needs no more segments than a single window's rows do. Taller
  // segments must be narrower to fit the same banks, so r grows one stride at a time until the
  // count rises, a middle segment holds no window, or the full height is reached. In the first two
  // cases r steps back by one stride.
  int32_t r = r0, firstCount = -1, count = 0;
  for (;;) {
    const Columns c = columnsOf(r);
    if (c.middle < 1) {
      r -= s.sH;
      // Failing on the first step gives a count of 0, which leaves the list at {0} and so leads to
      // a refusal.
      count = firstCount < 0 ? 0 : firstCount;
      break;
    }
    const int32_t n = countOf(c);
    if (firstCount < 0) {
      firstCount = n;
      if (r0 >= s.H) {
        r = s.H;
        count = n;
        break;
      }
      r += s.sH;
      continue;
    }
    if (n > firstCount) {
      r -= s.sH;
      count = firstCount;
      break;
    }
    if (r >= s.H) {
      r = s.H;
      count = firstCount;
      break;
    }
    r += s.sH;
  }
  // Recomputed because r may have stepped back or been clamped to the height since the last call.
  const Columns c = columnsOf(r);
  for (int32_t i = 0; i < count; ++i) {
    int32_t covered;
    if (i == 0)
      covered = c.first;
    else if (i < count - 1)
      covered = c.first + i * c.middle;
    else
      covered = c.first + (count - 2) * c.middle + c.last;
    // Input column where the first window of the next segment begins, given the output columns
    // covered so far. With stride 2, left pad 1 and 5 columns covered it is 2 * 5 - 1 = 9.
    list.push_back(sW * covered - s.padLeft);
    // Every output column covered: a further segment would read no column
    // and write past the output's width.
    if (covered >= s.oW)
      break;
  }
  return list;
}

// Tiles nest as batch item, depthwise pass, column segment, row slice, kernel group. The order
// matters to the reuse flags: successive kernel groups read the same feature slice, and successive
// slices can keep the same weights if these were not split into groups.
void ConvTiler::emitUntiled(bool pBatchTiles) {
  const onnc::Tensor& xT = *static_cast<const onnc::Tensor*>(m_Conv.getInput(0));
  auto& yT = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(m_Conv.getOutput(0)));
  const int32_t bits = s.in.bits, bytes = s.in.bytes, obytes = s.out.bytes;
  // Channels stored together in one 16-byte atom: 16 of 8 bits or 8 of 16 bits.
  const int32_t c2 = bits == 8 ? 16 : 8;
  const int32_t banks = m_Context.cbuf_banks, bankEntries = m_Context.cbuf_bank_entries;
  const int32_t atomicK = m_Context.getAtomicK(bits);
  // In this case the batch items become the innermost loop, so consecutive tasks share a kernel
  // group; that is why weightReuse is set for it below.
  const bool batchAsSurface =
      s.N > 1 && pBatchTiles && s.H == 1 && s.W == 1 && s.kH == 1 && s.kW == 1;
  // Every batch item is emitted (one batch loop per item, or every item of a
  // kernel group for a 1x1 convolution on a 1x1 feature).
  const int32_t batchLoops = batchAsSurface ? 1 : s.N;
  const int32_t itemsPerGroup = batchAsSurface ? s.N : 1;

  // The argb mode of a model input of 1, 3 or 4 channels.
  const bool argb = s.argbInput && s.C * bits != m_Context.atom_bits && s.argbCapable;
  // The max keeps an unset or zero alignment from reaching alignUp.
  const int32_t alignedW = argb ? alignUp(s.W, std::max(1, xT.layoutCountB)) : s.W;

  // Leaves out the input rows below the last window. With 10 rows, a kernel of 3, stride 2, no
  // padding and 4 output rows, the last window ends after row 9, so 9 rows are used.
  const int32_t rowsUsed = s.H - std::max(0, s.padTop + s.H - s.dkH - (s.oH - 1) * s.sH);
  std::vector<int32_t> passes{0};
  int32_t passChannels = s.C;
  if (s.depthwise) {
    QELVTargetContext::Shape feature{s.N, s.C, s.H, s.W}, weight{s.K, s.Cg, s.kH, s.kW};
    // A depthwise convolution too large for the banks is cut by channels. With 100 channels and 48
    // per pass, the passes start at 0, 48 and 96, and the last handles 4.
    passChannels = m_Context.fitTileToBanks(feature, weight, bits, false, 0);
    if (passChannels < s.C)
      yT.layoutFlag = true;
    for (int32_t c0 = passChannels; c0 < s.C; c0 += passChannels)
      passes.push_back(c0);
  }

  for (int32_t b = 0; b < batchLoops; ++b) {
    for (int32_t c0 : passes) {
      const int32_t cp = std::min(passChannels, s.C - c0);
      const int32_t alignedC = alignUp(cp, c2);
      const int32_t wc = cp + m_Context.getLinePadding(s.depthwise, cp, bytes);
      const int32_t kernels = s.depthwise ? cp : s.K;
      const int32_t wbUsage =
          m_Context.getWeightBankUsage(s.depthwise, s.kW, s.kH, kernels, wc, bytes, false).first;
      const int32_t wbCount = m_Context.getWeightBankCount(s.depthwise, s.kW, s.kH, wc, bytes, false);
      int32_t wbConv = m_Context.getConvWeightBanks(s.depthwise, s.kW, s.kH, wc, kernels, bytes, false);
      int32_t group = s.depthwise ? cp : std::min(m_Context.conv_max_kernels, s.K);
      QELVTargetContext::Shape weight{s.K, s.Cg, s.kH, s.kW}, dilations{s.dH, s.dW};
      if (!s.depthwise && m_Context.isFeatureTooLarge(weight, dilations, bytes, false, false, false, 0)) {
        // Falls back to a smaller kernel group, at least 16 kernels for 8-bit data and 8 for
        // 16-bit. The weight banks must be recomputed with it, since the column split below works
        // with the banks they leave free.
        group = std::max(atomicK / 2, 128 / bits);
        wbConv = m_Context.getConvWeightBanks(false, s.kW, s.kH, wc, group, bytes, false);
      }
      const std::vector<int32_t> cols = columnSegments(alignedC, banks - wbConv);
      if (cols.size() < 2)
        throw EmitRefusal{"buffer overflow!!!"};
      // More than two boundaries means several column segments, which argb input is not given.
      if (argb && cols.size() > 2)
        throw EmitRefusal{"failed to config argb mode layer!"};

      // Output columns written by the segments before this one; it restarts for each pass.
      int32_t outColStart = 0;
      for (size_t si = 0; si + 1 < cols.size(); ++si) {
        const int32_t segStart = cols[si];
        int32_t segEnd = cols[si + 1];
        // The end of the last segment is rounded to whole strides from its start, so the read
        // range derived from it still covers the final window.
        if (segEnd >= s.W)
          segEnd = segStart + s.sW * ceilDiv(segEnd - segStart, s.sW);
        // Neighbouring segments overlap by dkW - sW input columns. In a wider input with kernel 3,
        // stride 2 and left pad 1, a first segment ending at 9 reads columns 0 to 9, giving (1 +
        // 10 - 3) / 2 + 1 = 5 output columns, and the next starts again at column 9.
        const int32_t readEnd = std::min(s.W, segEnd + s.dkW - s.sW);
        const int32_t segWidth = readEnd - segStart;
        const int32_t leftPad = si == 0 ? s.padLeft : 0;
        // Side padding belongs to the image's edges; inner segments read real neighbouring columns
        // instead.
        const int32_t rightPad = readEnd >= s.W ? s.padRight : 0;
        const int32_t segCols = (leftPad + readEnd + rightPad - segStart - s.dkW) / s.sW + 1;

        // Entries per row. In argb mode an entry counts as 12 bytes for 3 channels and 16
        // otherwise: 224 pixels of three 8-bit channels are 672 bytes, or 56 entries.
        int32_t entries = argb ? bits * segWidth * s.C / 8 / (s.C == 3 ? 12 : 16)
                               : datain(s.W < alignedW ? alignedW : segWidth, alignedC);
        const int32_t fb = ceilDiv(int64_t(entries) * s.H, bankEntries);
        int32_t chosen;
        bool weightReuse = false;
        // When the whole segment height and the full weights fit together, no row split is needed
        // on their account.
        if (wbUsage + fb <= banks) {
          chosen = wbUsage;
        } else {
          if (fb + wbCount > banks) {
            const int32_t kb = ceilDiv(int64_t(entries) * s.dkH, bankEntries);
            // Refused only if neither the full height nor a single window's rows fit beside any of
            // the weight bank figures.
            if (wbUsage + kb > banks && wbCount + kb > banks && fb + wbConv > banks &&
                kb + wbConv > banks)
              throw EmitRefusal{"Feature is too large"};
          }
          chosen = wbConv;
          // Weights can stay loaded from one row slice to the next only when the chosen banks hold
          // the full set.
          weightReuse = wbConv == wbUsage;
        }
        // Banks the feature does not need go to the weights. With 12 banks, 5 for the feature and
        // 3 chosen, the weights get 7; if the feature alone needs more than 12, the chosen count
        // stands and the rows are sliced.
        const int32_t weightBanks = std::max(chosen, banks - fb);

        int32_t groupSize = group;
        bool kernelSplit = false;
        if (batchAsSurface) {
          const int32_t atomicC = m_Context.getAtomicC(bits);
          // Here the group is sized by what the weight banks hold, not by the kernel limit.
          groupSize = m_Context.getTileChannels(weightBanks, alignUp(s.Cg, atomicC) * bytes, bytes);
          if (groupSize < 1)
            throw EmitRefusal{"aligned_kernels inefficient"};
          weightReuse = true;
        } else {
          kernelSplit = groupSize < kernels;
          // With several groups each load replaces the previous group's weights, so a later row
          // slice cannot count on them.
          if (kernelSplit)
            weightReuse = false;
        }
        if (groupSize < kernels)
          yT.layoutFlag = true;

        // Row slices. A slice reads at most the tile limit of rows, the rows
        // below the last window included: its row count has an 11-bit field.
        const int32_t rowsPerSlice =
            std::min(entries > 0 ? (banks - weightBanks) * bankEntries / entries : s.H,
                     m_Context.conv_tile_limit - (s.H - rowsUsed));
        // Starts above the image: the top padding counts as rows before row 0.
        int32_t sliceStart = -s.padTop, outRowsDone = 0;
        bool firstSlice = true;
        for (;;) {
          const bool last = rowsPerSlice >= rowsUsed - std::max(0, sliceStart);
          int32_t padT = 0, padB = 0, outRows, inRows;
          if (firstSlice && last) {
            padT = s.padTop;
            padB = s.padBottom;
            outRows = s.oH;
            inRows = s.H;
          } else if (firstSlice) {
            // Counts the whole strides that fit after the first window. With 20 rows per slice,
            // top pad 1, kernel 3 and stride 2, q is 9: the slice reads 2 * 9 + 3 - 1 = 20 rows
            // and writes 10. The next slice starts at 10 * 2 - 1 = 19, reading the shared row
            // again.
            const int32_t q = (s.padTop + rowsPerSlice - s.dkH) / s.sH;
            outRows = q + 1;
            padT = s.padTop;
            inRows = s.sH * q + s.dkH - s.padTop;
          } else if (!last) {
            const int32_t q = (rowsPerSlice - s.dkH) / s.sH;
            outRows = q + 1;
            inRows = s.dkH + s.sH * q;
          } else {
            outRows = s.oH - outRowsDone;
            padB = s.padBottom;
            inRows = s.H - sliceStart;
          }
          // Besides being impossible to program, a slice without output rows would leave
          // outRowsDone unchanged and the loop would not end.
          if (outRows < 1 || inRows < 1)
            throw EmitRefusal{"buffer overflow!!!"};
          // Padding rows do not exist in memory, so the address starts at row 0 at the earliest.
          const int32_t rowStart = std::max(0, sliceStart);

          // One column position takes one atom of c2 * bytes, and rows are alignedW positions
          // apart.
          int32_t inputOffset = c2 * bytes * (segStart + (firstSlice ? 0 : rowStart * alignedW));
          int32_t outputOffset = 16 * (outColStart + outRowsDone * s.oW);
          if (s.depthwise) {
            // A depthwise pass begins c0 channel planes further on, in the input and in the
            // output.
            inputOffset += round4(int64_t(s.H) * s.W) * c0 * bytes;
            outputOffset += round4(int64_t(s.oH) * s.oW) * c0 * bytes;
          }
          const auto& y = static_cast<const onnc::Tensor&>(yT);
          if (surfacesOk(xT.surfaceCount) && surfacesOk(y.surfaceCount)) {
            if (xT.surfaceCount > 1)
              inputOffset = multiSurfaceOffset(inputOffset, xT.surfaceCount, c2 * bytes,
                                               segStart + rowStart * s.W, "input_address", true);
            if (y.surfaceCount > 1)
              outputOffset = multiSurfaceOffset(outputOffset, y.surfaceCount, 16,
                                                outColStart + outRowsDone * s.oW,
                                                "output_address", true);
          }
          // Nonzero at the start for later depthwise passes only, since other convolutions have
          // the single pass 0. A bias value takes 4 bytes.
          int32_t weightOffset = c0 * s.kH * s.kW * bytes;
          int32_t biasOffset = 4 * c0;

          const int32_t perKernel = s.depthwise ? 1 : s.Cg;
          const int32_t cw = perKernel + m_Context.getLinePadding(s.depthwise, perKernel, bytes);
          for (int32_t g0 = 0; g0 < kernels; g0 += groupSize) {
            const int32_t g = std::min(groupSize, kernels - g0);
            for (int32_t item = 0; item < itemsPerGroup; ++item) {
              ConvParams p;
              p.isDepthwise = s.depthwise;
              p.isBatchAsSurface = batchAsSurface;
              p.isArgbInput = s.argbInput;
              p.hasBias = s.hasBias;
              p.isFirstRowSlice = firstSlice;
              p.isLastRowSlice = last;
              p.isFirstKernelGroup = g0 == 0;
              p.isLastKernelGroup = g0 + g >= kernels;
              p.isKernelSplit = kernelSplit;
              p.isWeightReuse = weightReuse;
              p.weightBanks = weightBanks;
              p.inputShape = {s.N, s.C, s.H, s.W};
              p.alignedInputWidth = alignedW;
              // The first entry is the index of the batch item, not a number of items; emitPlanned
              // fills it the same way.
              p.tileInputShape = {batchAsSurface ? item : b, cp, inRows, segWidth};
              p.tileWeightShape = {g, s.depthwise ? 1 : s.Cg, s.kH, s.kW};
              p.outputShape = {s.oN, s.oK, s.oH, s.oW};
              p.tileOutputShape = {s.oN, g, outRows, segCols};
              p.dilations = {s.dH, s.dW};
              p.strides = {s.sH, s.sW};
              p.tilePads = {padT, leftPad, padB, rightPad};
              p.inputByteOffset = inputOffset;
              p.columnStart = segStart;
              p.rowStart = rowStart;
              p.channelStart = c0;
              p.outputByteOffset = outputOffset;
              p.weightByteOffset = weightOffset;
              p.biasByteOffset = biasOffset;
              p.inputPrecision = s.in;
              p.outputPrecision = s.out;
              p.coreCount = 1;
              ActivationTile tile;
              tile.n = p.tileInputShape[0];
              tile.hExtent = outRows;
              tile.wExtent = segCols;
              tile.cExtent = g;
              tile.hStart = outRowsDone;
              tile.wStart = outColStart;
              tile.cStart = s.depthwise ? c0 : g0;
              emitTile(p, tile);
            }
            // Full blocks of c2 channels advance by whole planes, and a remainder advances within
            // the atom. For 32 kernels, c2 of 16, a plane of 100 positions and 1-byte output, the
            // step is 2 * 100 * 16 = 3200 bytes.
            outputOffset += (g % c2 + (g / c2) * round4(int64_t(s.oH) * s.oW) * c2) * obytes;
            weightOffset += g * cw * s.kH * s.kW * bytes;
            biasOffset += 4 * g;
          }
          outRowsDone += outRows;
          if (last || outRowsDone >= s.oH)
            break;
          firstSlice = false;
          // Input row of the next slice's first window, again counted with the top padding in
          // front.
          sliceStart = outRowsDone * s.sH - s.padTop;
        }
        outColStart += segCols;
      }
    }
  }
}

} // namespace

/// Refuses a planned tile the core cannot program as it stands.
void checkPlannedTile(const QELVTileConfig& pTile, const ConvShape& pShape, int32_t pBanks) {
  auto sized = [](const std::vector<int32_t>& pList, size_t pSize) {
    return pList.size() == pSize;
  };
  // Sizes come first because the checks below, and emitPlanned after them, index these lists.
  if (!sized(pTile.in_tile_shape, 4) || !sized(pTile.out_tile_shape, 4) ||
      !sized(pTile.weight_tile_shape, 4) || !sized(pTile.in_shape, 4) ||
      !sized(pTile.out_shape, 4) || !sized(pTile.dilations, 2) || !sized(pTile.strides, 2) ||
      !sized(pTile.tile_pads, 4))
    throw EmitRefusal{"a tile of the tiling plan lacks its shapes"};
  // Entry 0 is left out here: the weights' kernel count is checked next, and the batch item comes
  // from batch_index.
  for (size_t i = 1; i < 4; ++i)
    if (pTile.in_tile_shape[i] < 1 || pTile.out_tile_shape[i] < 1 || pTile.weight_tile_shape[i] < 1)
      throw EmitRefusal{"a tile of the tiling plan is empty"};
  if (pTile.weight_tile_shape[0] < 1)
    throw EmitRefusal{"a tile of the tiling plan has no kernels"};
  if (pTile.batch_index < 0 || pTile.batch_index >= pShape.N)
    throw EmitRefusal{"a tile of the tiling plan names batch item " +
                      std::to_string(pTile.batch_index) + " of " + std::to_string(pShape.N)};
  if (pTile.weight_banks < 0 || pTile.weight_banks > pBanks)
    throw EmitRefusal{"a tile of the tiling plan gives the weights " +
                      std::to_string(pTile.weight_banks) + " of " + std::to_string(pBanks) +
                      " banks"};
  // The reverse is accepted: a tile may leave out the bias of a convolution that has one.
  if (pTile.has_bias && !pShape.hasBias)
    throw EmitRefusal{"the tiling plan reads a bias the convolution does not have"};
  for (int32_t pad : pTile.tile_pads)
    if (pad < 0 || pad > 15)
      throw EmitRefusal{"a tile of the tiling plan has a pad of " + std::to_string(pad) +
                        " (the NPU takes 0 to 15)"};
  if (pTile.is_depthwise != (pShape.depthwise ? 1 : 0))
    throw EmitRefusal{"the tiling plan and the convolution disagree on depthwise"};
}

void ConvTiler::emitPlanned(const void* pPlanKey) {
  // A missing or null plan is a refusal; there is no retry with emitUntiled.
  auto it = m_Context.tilingMap.find(static_cast<const onnc::ComputeOperator*>(pPlanKey));
  if (it == m_Context.tilingMap.end() || !it->second)
    throw EmitRefusal{"no tiling plan"};
  const std::vector<QELVTileConfig>& tiles = it->second->tiles;
  const onnc::Tensor& xT = *static_cast<const onnc::Tensor*>(m_Conv.getInput(0));
  auto& yT = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(m_Conv.getOutput(0)));
  const int32_t bits = s.in.bits, bytes = s.in.bytes, obytes = s.out.bytes;
  const int32_t c2 = bits == 8 ? 16 : 8;
  const int32_t oc2 = 16 / obytes;
  const int32_t banks = m_Context.cbuf_banks;

  // The argb mode of a model input of 1, 3 or 4 channels reads pixels: its
  // rows are aligned to the atom and a column holds C values.
  const bool argb = s.argbInput && s.C * bits != m_Context.atom_bits && s.argbCapable;
  int32_t alignedW = s.W, R = c2;
  if (argb) {
    if (bits != 8 && bits != 16) {
      char text[80];
      std::snprintf(text, sizeof(text), "Illegal input type for argb layer, type_bits = %d", bits);
      throw EmitRefusal{text};
    }
    // Rows are padded to 16 pixels for 8-bit and 8 for 16-bit data, so an 8-bit width of 227
    // becomes 240.
    alignedW = alignUp(s.W, bits == 8 ? 16 : 8);
    R = s.C;
  }
  const int32_t inPlane = round4(int64_t(s.H) * s.W);
  const int32_t outPlane = round4(int64_t(s.oH) * s.oW);
  const bool surfaces = surfacesOk(xT.surfaceCount) && surfacesOk(yT.surfaceCount);

  // Emits the one-core tiles first, then those for two cores and so on, keeping the plan's order
  // within each group. A tile whose core_num is outside this range gets no task.
  for (int32_t k = 1; k <= m_Context.coreCount(); ++k) {
    for (const QELVTileConfig& t : tiles) {
      if (t.core_num != k)
        continue;
      checkPlannedTile(t, s, banks);
      ConvParams p;
      p.isDepthwise = t.is_depthwise != 0;
      p.auxMode = t.flag1 != 0;
      p.vectorInput = t.flag2 != 0;
      p.isArgbInput = s.argbInput;
      p.isFirstRowSlice = t.y_index == 0;
      p.isLastRowSlice = uint64_t(t.y_index) + 1 == t.y_tile_count;
      p.isFirstKernelGroup = t.k_index == 0;
      p.isLastKernelGroup = t.k_index + 1 == t.k_tile_count;
      p.hasBias = t.has_bias != 0;
      // Kernel groups after the first read the feature data already loaded.
      p.isKernelSplit = t.data_reuse != 0;
      p.isWeightReuse = t.weight_reuse != 0;
      // Kernel groups alternate within a row slice, so a later group in a later slice cannot find
      // both its feature data and its own weights still loaded.
      if (p.isKernelSplit && !p.isFirstKernelGroup && p.isWeightReuse && !p.isFirstRowSlice)
        throw EmitRefusal{"Invalid reuse strategy! (a tile of the tiling plan reuses both its "
                          "feature data and its weights)"};
      p.weightBanks = t.weight_banks;
      p.inputShape = t.in_shape;
      p.alignedInputWidth = alignedW;
      p.tileInputShape = t.in_tile_shape;
      // Must follow the copy of the shape, whose first entry it overwrites with the batch index.
      p.tileInputShape[0] = t.batch_index;
      p.tileWeightShape = t.weight_tile_shape;
      p.outputShape = t.out_shape;
      p.tileOutputShape = t.out_tile_shape;
      p.dilations = t.dilations;
      p.strides = t.strides;
      p.tilePads = t.tile_pads;
      p.columnStart = t.xstart;
      p.rowStart = t.ystart;
      p.channelStart = t.channel_start;
      p.coreFlags = t.mc_flags;
      p.coreCount = t.core_num;
      p.inputPrecision = s.in;
      p.outputPrecision = s.out;

      // Offsets: the first row tile of a column tile starts at its column.
      const bool firstRow = t.y_index == 0;
      const int32_t inPosition = t.xstart + (firstRow ? 0 : t.ystart * alignedW);
      const int32_t outPosition = t.out_xstart + (firstRow ? 0 : t.out_ystart * s.oW);
      int32_t inChannels, outChannels;
      if (p.isDepthwise) {
        inChannels = bytes * t.channel_start * inPlane;
        outChannels = bytes * t.channel_start * outPlane;
      } else {
        inChannels = 0;
        // Locates kernel kstart in the output. With oc2 of 16, 1-byte output and planes of 100
        // positions, kernel 40 is channel 8 of the third block: 8 + 2 * 100 * 16 = 3208 bytes.
        outChannels = (t.kstart % oc2 + (t.kstart / oc2) * outPlane * oc2) * obytes;
      }
      p.inputByteOffset = R * bytes * inPosition + inChannels;
      p.outputByteOffset = oc2 * obytes * outPosition + outChannels;
      // The surface count scales the row and column part; the channel part is added unscaled.
      // Input rows are counted with the real width here, not the aligned one.
      if (surfaces) {
        if (xT.surfaceCount > 1)
          p.inputByteOffset =
              xT.surfaceCount * R * bytes *
                  (t.xstart + (firstRow ? 0 : t.ystart * s.W)) + inChannels;
        if (yT.surfaceCount > 1)
          p.outputByteOffset = yT.surfaceCount * oc2 * obytes * outPosition + outChannels;
      }
      const int32_t perKernel = p.tileWeightShape[1];
      const int32_t cw =
          p.isDepthwise ? 1 : perKernel + m_Context.getLinePadding(false, perKernel, bytes);
      // Skips the kernels before this tile. Starting at kernel 32 with 3x3 kernels, 64 padded
      // channels and 1-byte weights, it is 32 * 9 * 64 = 18432 bytes.
      p.weightByteOffset = t.kstart * s.kH * s.kW * cw * bytes;
      p.biasByteOffset = 4 * t.kstart;
      if (t.out_tile_shape[1] < s.oK)
        yT.layoutFlag = true;

      TaskPtr task = m_Context.createRegisterTask();
      // Core assignment is written before emitConvCore programs the task; one-core tasks keep what
      // createRegisterTask gave them.
      if (k > 1) {
        setTaskCores(*task, t.core_num, t.core_mask, t.core_index);
        task->reserved = t.mc_flags;
      }
      emitConvCore(m_Context, m_Conv, p, task);
      ActivationTile tile;
      tile.n = t.batch_index;
      tile.hExtent = t.out_tile_shape[2];
      tile.wExtent = t.out_tile_shape[3];
      tile.cExtent = t.out_tile_shape[1];
      tile.hStart = t.out_ystart;
      tile.wStart = t.out_xstart;
      tile.cStart = t.kstart;
      attachActivations(m_Context, task, m_Act1, m_Act2, tile, bits,
                        m_Context.isIntPrecision(s.in.stage_code));
      m_Record->regTasks.push_back(task);
    }
  }
}

// Emits all of the convolution's tasks or none: on a refusal the record shrinks to its size on
// entry, so tasks that were there before survive. Exceptions other than EmitRefusal pass through
// without this cleanup.
bool emitConvChecked(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::Conv& pConv, const onnc::ComputeOperator* pAct1,
                     const onnc::ComputeOperator* pAct2, bool pBatchTiles, bool pUsePlan,
                     const void* pPlanKey) {
  const size_t before = pRecord->regTasks.size();
  try {
    refuseUnheldImageConversion(pContext, pConv);
    ConvTiler tiler(pContext, pRecord, pConv, pAct1, pAct2);
    if (pUsePlan)
      tiler.emitPlanned(pPlanKey);
    else
      tiler.emitUntiled(pBatchTiles);
  } catch (const EmitRefusal& r) {
    QELV_LOG_W("Conv %s: %s, fallback to CPU.", qelv::quoted(pConv.getInstanceName()).c_str(), r.message.c_str());
    pRecord->regTasks.resize(before);
    return false;
  }
  // A plan without a single matching tile raises no refusal, yet still counts as failure here.
  return pRecord->regTasks.size() > before;
}

// Drops the result, so a caller learns of a refusal only from the record holding no new tasks. The
// convolution itself is the plan key.
void emitConv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
              const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
              bool pBatchTiles, bool pUsePlan) {
  emitConvChecked(pContext, pRecord, pConv, pAct1, pAct2, pBatchTiles, pUsePlan, &pConv);
}

} // namespace v2
} // namespace qelv

//===----------------------------------------------------------------------===//
// Visits
//===----------------------------------------------------------------------===//

namespace qelv {
namespace v2 {

namespace {

/// A Conv with the fused operator's attributes, reading and writing the
/// fused operator's own values.
struct FusedConvView {
  // Only the attributes come from pConv; wireFusedView then connects the values of pFused.
  FusedConvView(const onnc::ComputeOperator& pFused, const onnc::Conv& pConv)
      : conv(pConv.auto_pad, pConv.dilations, pConv.group, pConv.kernel_shape, pConv.pads,
             pConv.strides) {
    wireFusedView(conv, pFused);
  }
  onnc::Conv conv;
};

} // namespace

void QELVRegisterEmitVisitorV2::visit(const onnc::Conv& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  // Recorded only on success, so a refused convolution leaves no record of its own.
  if (emitConvChecked(*m_Context, r, pOp, nullptr, nullptr, true, true, &pOp))
    record(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const ConvActivation& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  FusedConvView view(pOp, pOp.conv);
  // The activation copy still names the convolution's own output, which the
  // fusion took out of the graph: it reads the fused output instead.
  std::unique_ptr<onnc::ComputeOperator> act =
      fusedActivationView(pOp, pOp.conv.getNumOfInputs(), *pOp.activation);
  // The plan is looked up under the original convolution, because view.conv is a local object
  // whose address the tiling map does not know. Both view and act must live until this call
  // returns. Without a rewired copy, the fused operator's own activation is used.
  if (emitConvChecked(*m_Context, r, view.conv, act ? act.get() : pOp.activation,
                      pOp.secondActivation, true, true, &pOp.conv))
    record(pOp, r);
}

} // namespace v2
} // namespace qelv
