//===- ConcatPad.cpp - Concat and Pad on the V2 NPU ----------------------===//
//
// Data movement without arithmetic, apart from the requantisation a copy
// may need: concatenation along the channel, height or width axis, and the
// borders of a Pad (the visit places the interior first).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/PadFill.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

//===----------------------------------------------------------------------===//
// Concat
//===----------------------------------------------------------------------===//

void emitConcat(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const onnc::Concat& pConcat, int32_t pAxis) {
  auto& out = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pConcat.getOutput(0)));
  const QELVPrecisionInfo precision = precisionOf(pContext, &out);
  const int32_t bytes = onnc::getElementSize(out.kind());
  const int32_t c2 = channelAtom(pContext, bytes);
  const int32_t outWidth = dims4(out)[3];
  // The largest line skip the 13-bit skip fields hold: a skip of the row
  // limit (8192) itself would be stored as 0.
  const int32_t lineSkip = pContext.tileHeight() - 1;
  int32_t offset = 0;
  for (unsigned i = 0; i < pConcat.getNumOfInputs(); ++i) {
    auto& in = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pConcat.getInput(i)));
    const std::array<int32_t, 4> d = dims4(in);
    const int32_t n = d[0], h = d[2], w = d[3];
    const int32_t ca = alignUp(d[1], c2);
    for (int32_t b = 0; b < n; ++b)
      for (int32_t k : coreCounts(pContext)) {
        const SplitPlan plan = pContext.planSplit(h, w, ca, k, precision);
        const int32_t mask = plan.mode == kSplitNone ? 1 : (k == 2 ? 3 : 7);
        bool rowSplit = plan.mode == kSplitHeight;
        int32_t rowStep = pContext.tileHeight();
        if (rowSplit && outWidth - pContext.tileWidth() > lineSkip) {
          rowSplit = false; // every tile on core 0, one row at a time
          rowStep = 1;
        }
        const bool split = k != 1 && plan.mode != kSplitNone;
        const CoreParts channels(pContext.tileChannels(), plan.pieceSize, plan.remainder, ca, k,
                                 split && plan.mode == kSplitChannels);
        const CoreParts rows(pContext.tileHeight(), plan.pieceSize, plan.remainder, h, k,
                             split && rowSplit);
        const CoreParts columns(pContext.tileWidth(), plan.pieceSize, plan.remainder, w, k,
                                split && plan.mode == kSplitWidth);
        bool singleRow = rowStep == 1;
        int32_t cStep = pContext.tileChannels();
        for (int32_t c0 = 0; c0 < ca; c0 += cStep) {
          const int32_t cCore = channels.active ? channels.core(c0, cStep) : 0;
          int32_t wStep = pContext.tileWidth();
          for (int32_t w0 = 0; w0 < w; w0 += wStep) {
            const int32_t wCore = columns.active ? columns.core(w0, wStep) : 0;
            // A destination line skip above 8191 does not fit its field:
            // from here on every tile is one row high.
            if (outWidth - std::min(w - w0, pContext.tileWidth()) > lineSkip)
              singleRow = true;
            int32_t hStep = rowStep;
            for (int32_t h0 = 0; h0 < h; h0 += hStep) {
              const int32_t hCore = rows.active ? rows.core(h0, hStep) : 0;
              if (singleRow)
                hStep = 1;
              const int32_t ce = std::min(channels.active ? cStep : pContext.tileChannels(), ca - c0);
              const int32_t he = std::min(hStep, h - h0);
              const int32_t we = std::min(wStep, w - w0);
              TaskPtr task = pContext.createRegisterTask();
              EltwiseConfigurator cfg(pContext, task, 0);
              cfg.setRequantize(&in, &out, 0);
              Region region;
              makeRegion4d(region, b, c0, h0, w0, 1, ce, he, we);
              emitConcatLayout(pContext, in, out, b, offset, task, region);
              setTaskCores(*task, k, mask, std::max(cCore, std::max(wCore, hCore)));
              pRecord->regTasks.push_back(task);
            }
          }
        }
      }
    switch (pAxis) {
    case 1: offset += ca * alignedSurface(pContext, static_cast<int64_t>(h) * w) * bytes; break;
    case 2: offset += c2 * h * w * bytes; break;
    case 3: offset += c2 * w * bytes; break;
    default: break;
    }
  }
}

//===----------------------------------------------------------------------===//
// Pad
//===----------------------------------------------------------------------===//

namespace {

/// Whether the left and right border tasks of a Pad fit their rows: they
/// skip the rest of each output row (Wo - the pad for a fill, Wo - 1 for an
/// edge copy) in 13-bit skip fields, 8191 pixels at most. Logs the fallback.
bool sideBandsFit(const onnc::ComputeOperator& pPad, const std::vector<int64_t>& pPads, bool pEdge) {
  const auto& out = *static_cast<const onnc::Tensor*>(pPad.getOutput(0));
  const int64_t wo = dims4(out)[3];
  for (int64_t side : {pPads[3], pPads[7]})
    if (side != 0 && wo - (pEdge ? 1 : side) > 8191) {
      QELV_LOG_I("Pad: %s: output rows of %d pixels are too wide for its side borders, "
                 "fallback CPU implement.", qelv::quoted(pPad.getInstanceName()).c_str(), static_cast<int>(wo));
      return false;
    }
  return true;
}

} // namespace

bool isPadSupported(const onnc::ComputeOperator& pPad) {
  if (!onnc::Pad::isKind(&pPad) || pPad.getNumOfInputs() < 2)
    return false; // without pads there is nothing the NPU path can place
  const std::string mode = static_cast<const onnc::Pad&>(pPad).mode.value();
  const std::vector<int64_t> pads = constInt64Values(pPad.getInput(1));
  if (pads.size() != 8)
    return false;
  // A negative pad crops: the CPU runs it.
  for (int64_t p : pads)
    if (p < 0) {
      QELV_LOG_I("Pad: unsupport pads < 0, fallback CPU implement.");
      return false;
    }
  const bool channels = pads[1] != 0 || pads[5] != 0;
  const bool batch = pads[0] != 0 || pads[4] != 0;
  if (mode == "constant" || mode.empty()) {
    if (!channels) {
      const FillValue fill = fillValueOf(static_cast<const onnc::Pad&>(pPad));
      if (fill.held)
        return sideBandsFit(pPad, pads, false);
      // Borders of another value would be a wrong result: the CPU pads.
      QELV_LOG_W("Pad: %s: the NPU cannot hold its fill value in the output's element type, "
                 "fallback CPU implement.", qelv::quoted(pPad.getInstanceName()).c_str());
      return false;
    }
    QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
    return false;
  }
  if (mode == "edge") {
    if (!channels && !batch)
      return sideBandsFit(pPad, pads, true);
    QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
    return false;
  }
  if (mode == "reflect") {
    QELV_LOG_I("Pad: CORVU not support mode %s, fallback CPU implement.", mode.c_str());
    if (channels)
      QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
  }
  return false;
}

namespace {

onnc::Tensor& tensorAt(const onnc::ComputeOperator& pOp, unsigned pIndex, bool pOutput) {
  const onnc::Value* v = pOutput ? pOp.getOutput(pIndex) : pOp.getInput(pIndex);
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(v));
}

/// A task of the border stage over the whole output (no scaling), the
/// fields of one band written by pFill, appended.
template <typename Fill>
void appendBorderTask(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      onnc::Tensor& pOutput, Fill pFill) {
  TaskPtr task = pContext.createRegisterTask();
  EltwiseConfigurator cfg(pContext, task, 0);
  cfg.setRequantize(&pOutput, &pOutput, 0);
  pFill(task);
  pRecord->regTasks.push_back(task);
}

void setRows(QELVRegisterTask& pTask, int32_t pRows) {
  pTask.setReg4034Bits0_13(static_cast<uint32_t>(pRows - 1));
  pTask.setReg405CBits16_13(static_cast<uint32_t>(pRows - 1));
  pTask.setReg5010Bits0_13(static_cast<uint32_t>(pRows - 1));
}

/// The band's columns and the line gap past them; a band of one row skips
/// no line and writes the gap as 0.
void setColumns(QELVRegisterTask& pTask, int32_t pColumns, int32_t pWidth, int32_t pRows) {
  const uint32_t gap = pRows == 1 ? 0u : static_cast<uint32_t>(pWidth - pColumns);
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(pColumns - 1));
  pTask.setReg405CBits0_13(static_cast<uint32_t>(pColumns - 1));
  pTask.setReg500CBits0_13(static_cast<uint32_t>(pColumns - 1));
  pTask.setReg5048Bits19_13(gap);
  pTask.setReg4038Bits0_13(gap);
  pTask.setReg4038Bits16_13(gap);
}

void setBandAddresses(QELVRegisterTask& pTask, const onnc::Tensor& pOutput, uint32_t pOffset) {
  pTask.setReg5018TensorAddress(pOutput.getName(), pOffset);
  pTask.setReg4020TensorAddress(pOutput.getName(), pOffset);
}

} // namespace

void emitPadBorders(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    const onnc::Pad& pPad) {
  onnc::Tensor& data = tensorAt(pPad, 0, false);
  onnc::Tensor& out = tensorAt(pPad, 0, true);
  const std::vector<int64_t> pads = constInt64Values(pPad.getInput(1));
  if (pads.size() != 8)
    return;
  const std::array<int32_t, 4> od = dims4(out);
  const int32_t wo = od[3], ho = od[2], hin = dims4(data)[2];
  const int32_t top = static_cast<int32_t>(pads[2]), left = static_cast<int32_t>(pads[3]);
  const int32_t bottom = static_cast<int32_t>(pads[6]), right = static_cast<int32_t>(pads[7]);
  const int32_t so = alignedSurface(pContext, static_cast<int64_t>(wo) * ho);
  const int32_t outBytes = onnc::getElementSize(out.kind());
  // Every batch item of the output gets its borders; a batch item the pads
  // add is one constant fill.
  const int32_t batchBytes = alignUp(od[1], channelAtom(pContext, outBytes)) * so * outBytes;
  const int32_t nBegin = static_cast<int32_t>(pads[0]), nEnd = static_cast<int32_t>(pads[4]);

  if (static_cast<const onnc::Pad&>(pPad).mode.value() != "edge") {
    const FillValue value = fillValueOf(pPad);
    auto fill = [&](uint32_t pBase, int32_t pRow, int32_t pRows, int32_t pColumn,
                    int32_t pColumns) {
      appendBorderTask(pContext, pRecord, out, [&](const TaskPtr& pTask) {
        QELVRegisterTask& t = *pTask;
        setRows(t, pRows);
        if (pColumns == wo) {
          t.setReg504CBits3_29(static_cast<uint32_t>(so - pRows * wo));
        } else {
          setColumns(t, pColumns, wo, pRows);
          t.setReg504CBits3_29(static_cast<uint32_t>(so - (pRows - 1) * wo - pColumns));
        }
        if (pBase != 0 || pRow != 0 || pColumn != 0)
          setBandAddresses(t, out, pBase + 16 * static_cast<uint32_t>(pRow * wo + pColumn));
        setupConstantFill(pTask, value.isFloat, value.intValue, value.floatValue);
      });
    };
    // Full rows pRow.. of pRows: one task where a row fits the cube, else
    // tiles of the tile width, one row a tile where the rest of a row is
    // past the line gap the 13-bit fields hold.
    const int32_t gapLimit = pContext.tileHeight() - 1;
    auto fillRows = [&](uint32_t pBase, int32_t pRow, int32_t pRows) {
      if (wo <= pContext.tileWidth() && pRows <= pContext.tileHeight()) {
        fill(pBase, pRow, pRows, 0, wo);
        return;
      }
      for (int32_t c = 0; c < wo; c += pContext.tileWidth()) {
        const int32_t columns = std::min(pContext.tileWidth(), wo - c);
        const int32_t step = wo - columns > gapLimit ? 1 : pContext.tileHeight();
        for (int32_t r = pRow; r < pRow + pRows; r += step)
          fill(pBase, r, std::min(step, pRow + pRows - r), c, columns);
      }
    };
    for (int32_t n = 0; n < od[0]; ++n) {
      const uint32_t base = static_cast<uint32_t>(n * batchBytes);
      if (n < nBegin || n >= od[0] - nEnd) {
        fillRows(base, 0, ho);
        continue;
      }
      if (top)
        fillRows(base, 0, top);
      if (bottom)
        fillRows(base, ho - bottom, bottom);
      if (left)
        fill(base, top, hin, 0, left);
      if (right)
        fill(base, top + 1, hin, -right, right);
    }
    return;
  }

  // Edge mode: one-line copies inside the output, top and bottom rows
  // first, so that the column copies give the corners the corner pixel.
  const int32_t pixel = channelAtom(pContext, onnc::getElementSize(data.kind())) *
                        onnc::getElementSize(data.kind());
  const int32_t rowBytes = wo * pixel;
  for (int32_t n = 0; n < od[0]; ++n) {
    const int32_t base = n * batchBytes;
    auto copy = [&](int32_t pSource, int32_t pDestination, bool pColumn) {
      appendBorderTask(pContext, pRecord, out, [&](const TaskPtr& pTask) {
        QELVRegisterTask& t = *pTask;
        if (pColumn) {
          t.setReg500CBits0_13(0);
          t.setReg5048Bits19_13(static_cast<uint32_t>(wo - 1));
          t.setReg504CBits3_29(static_cast<uint32_t>(so - wo * (ho - 1) - 1));
          t.setReg405CBits0_13(0);
          t.setReg4038Bits0_13(static_cast<uint32_t>(wo - 1));
          t.setReg4038Bits16_13(t.getReg4038Bits0_13());
        } else {
          t.setReg5010Bits0_13(0);
          t.setReg504CBits3_29(static_cast<uint32_t>(so - wo));
          t.setReg405CBits16_13(0);
        }
        t.setReg5018TensorAddress(out.getName(),
                                  t.getReg5018Bits0_32() + static_cast<uint32_t>(base + pSource));
        t.setReg4020TensorAddress(out.getName(), t.getReg4020Bits0_32() +
                                                     static_cast<uint32_t>(base + pDestination));
      });
    };
    for (int32_t i = 0; i < top; ++i)
      copy(top * rowBytes, i * rowBytes, false);
    for (int32_t i = 0; i < bottom; ++i)
      copy((ho - bottom - 1) * rowBytes, (ho - bottom + i) * rowBytes, false);
    for (int32_t i = 0; i < left; ++i)
      copy(left * pixel, i * pixel, true);
    for (int32_t i = 0; i < right; ++i)
      copy((wo - right - 1) * pixel, (wo - right + i) * pixel, true);
  }
}

} // namespace v2
} // namespace qelv
