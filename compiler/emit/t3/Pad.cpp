//===- Pad.cpp - T3 constant Pad of height and width ------------------------===//
//
// A constant Pad of the rows and columns runs as up to four border tasks,
// which write the fill value over the output's top, bottom, left and right
// bands (every channel group at once), and the copy of the input into the
// output's interior, tile by tile at the begin pads. Other modes, pads of
// the channels or the batch, crops (negative pads) and fill values the
// output cannot hold stay on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/EltwiseConfigurator.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PadFill.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qelv {
namespace t3 {

namespace {

/// The fill as the 32-bit pattern the output stage writes.
uint32_t fillBits(const FillValue& pFill) {
  if (!pFill.isFloat)
    return static_cast<uint32_t>(pFill.intValue);
  uint32_t bits;
  std::memcpy(&bits, &pFill.floatValue, sizeof bits);
  return bits;
}

} // namespace

bool isPadSupported(const onnc::ComputeOperator& pOp) {
  if (!onnc::Pad::isKind(&pOp) || pOp.getNumOfInputs() < 2 || pOp.getNumOfOutputs() < 1)
    return false;
  const onnc::Pad& pad = static_cast<const onnc::Pad&>(pOp);
  const std::string mode = pad.mode.value();
  const std::vector<int64_t> pads = constInt64Values(pOp.getInput(1));
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  if (pads.size() != 8 || x.dims.size() != 4 || y.dims.size() != 4 || x.kind() != y.kind())
    return false;
  // A negative pad crops: the CPU runs it.
  for (int64_t p : pads)
    if (p < 0) {
      QELV_LOG_I("Pad: unsupport pads < 0, fallback CPU implement.");
      return false;
    }
  const bool channels = pads[1] != 0 || pads[5] != 0;
  if (mode == "constant" || mode.empty()) {
    if (channels) {
      QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
      return false;
    }
    // The tasks move every batch entry onto its own; new entries would be
    // left unwritten.
    if (pads[0] != 0 || pads[4] != 0)
      return false;
    if (!fillValueOf(pad).held) {
      QELV_LOG_W("Pad: %s: the NPU cannot hold its fill value in the output's element type, "
                 "fallback CPU implement.",
                 qelv::quoted(pOp.getInstanceName()).c_str());
      return false;
    }
    return true;
  }
  if (mode == "edge" || mode == "reflect") {
    QELV_LOG_I("Pad: CORVU not support mode %s, fallback CPU implement.", mode.c_str());
    if (channels)
      QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
  }
  return false;
}

void emitPadBorder(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Pad& pPad) {
  const onnc::Tensor& y = tensorOf(pPad.getOutput(0));
  const std::vector<int64_t> p = constInt64Values(pPad.getInput(1));
  const int64_t H = dimOr1(&y, 2), W = dimOr1(&y, 3), hin = dimOr1(&tensorOf(pPad.getInput(0)), 2);
  const int64_t L = surfaceStride(H, W);
  const int64_t atom = pContext.atom_bits / 8;
  const uint32_t bits = fillBits(fillValueOf(pPad));
  const int64_t batchBytes = alignUp(dimOr1(&y, 1), channelUnit(pContext, y)) * L * elementBytes(pContext, y);
  // One band of batch entry pBatch: rows x columns (0: the whole row) from
  // position pAt on.
  auto band = [&](int64_t pBatch, int64_t pRows, int64_t pColumns, int64_t pAt) {
    appendTileCopy(pContext, pRecord, y, y, 0, 0, 0, [&](QELVRegisterTask& t) {
      t.setReg4034Bits0_13(static_cast<uint32_t>(pRows - 1));
      t.setReg405CBits16_13(static_cast<uint32_t>(pRows - 1));
      t.setReg5010Bits0_13(static_cast<uint32_t>(pRows - 1));
      if (pColumns > 0) {
        t.setReg4030Bits0_13(static_cast<uint32_t>(pColumns - 1));
        t.setReg405CBits0_13(static_cast<uint32_t>(pColumns - 1));
        t.setReg500CBits0_13(static_cast<uint32_t>(pColumns - 1));
        t.setReg5048Bits19_13(static_cast<uint32_t>(W - pColumns));
        t.setReg504CBits3_29(static_cast<uint32_t>(L - ((pRows - 1) * W + pColumns)));
        t.setReg4038Bits0_13(static_cast<uint32_t>(W - pColumns));
        t.setReg4038Bits16_13(static_cast<uint32_t>(W - pColumns));
      } else {
        t.setReg504CBits3_29(static_cast<uint32_t>(L - W * pRows));
      }
      const uint32_t at = static_cast<uint32_t>(pBatch * batchBytes + pAt * atom);
      t.setReg5018TensorAddress(y.getName(), at, 0, 0, 0);
      t.setReg4020TensorAddress(y.getName(), at, 0, 0, 0);
      setConstantFill(t, bits);
    });
  };
  // The bands of every batch entry (a task covers the channel groups of one).
  for (int64_t n = 0; n < dimOr1(&y, 0); ++n) {
    if (p[2] > 0)
      band(n, p[2], 0, 0);
    if (p[6] > 0)
      band(n, p[6], 0, (H - p[6]) * W);
    if (p[3] > 0)
      band(n, hin, p[3], W * p[2]);
    if (p[7] > 0)
      band(n, hin, p[7], (p[2] + 1) * W - p[7]);
  }
}

namespace {

/// One tile of a window copy between two tensors of the same rows' order:
/// the tile of pTiled (the input of a pad, the output of an unpad) from
/// (n, c, h, w) on, read at pFrom of the input and written at pTo of the
/// output (positions n, c, h, w).
void writeWindowTile(const QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const onnc::Tensor& pTiled, int64_t n, int64_t h, int64_t w, int64_t c,
                     const std::array<int64_t, 4>& pFrom, const std::array<int64_t, 4>& pTo) {
  const int64_t b = elementBytes(pContext, pIn);
  CopyCube cube;
  cube.width = std::min<int64_t>(pContext.tileWidth(), dimOr1(&pTiled, 3) - w);
  cube.height =
      std::min(copyRowStep(pContext, dimOr1(&pIn, 3), dimOr1(&pOut, 3), cube.width), dimOr1(&pTiled, 2) - h);
  cube.channels = std::min<int64_t>(pContext.tileChannels(), dimOr1(&pTiled, 1) - c);
  cube.unit = channelUnit(pContext, pIn);
  cube.destinationSurface = surfaceStride(dimOr1(&pOut, 2), dimOr1(&pOut, 3));
  cube.destinationWidth = dimOr1(&pOut, 3);
  cube.sourceSurface = surfaceStride(dimOr1(&pIn, 2), dimOr1(&pIn, 3));
  cube.sourceWidth = dimOr1(&pIn, 3);
  writeCopyCube(pTask, cube);
  const int64_t src =
      nc1hwc2Offset(b, dimOr1(&pIn, 1), dimOr1(&pIn, 2), dimOr1(&pIn, 3), pFrom[0], pFrom[1], pFrom[2], pFrom[3]);
  const int64_t dst =
      nc1hwc2Offset(b, dimOr1(&pOut, 1), dimOr1(&pOut, 2), dimOr1(&pOut, 3), pTo[0], pTo[1], pTo[2], pTo[3]);
  pTask.setReg5018TensorAddress(pIn.getName(), static_cast<uint32_t>(src), 0, 0, 0);
  pTask.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(dst), 0, 0, 0);
}

} // namespace

void setPadTileGeometry(const QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pIn,
                        const onnc::Tensor& pOut, int64_t n, int64_t h, int64_t w, int64_t c,
                        const std::vector<int64_t>& pPads) {
  writeWindowTile(pContext, pTask, pIn, pOut, pIn, n, h, w, c, {n, c, h, w}, {n, c, h + pPads[2], w + pPads[3]});
}

void emitPadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                 const onnc::Tensor& pOut, const std::vector<int64_t>& pPads) {
  forEachCopyTile(pContext, {dimOr1(&pIn, 0), dimOr1(&pIn, 1), dimOr1(&pIn, 2), dimOr1(&pIn, 3)}, dimOr1(&pIn, 3),
                  dimOr1(&pOut, 3), [&](int64_t n, int64_t h, int64_t w, int64_t c) {
                    appendTileCopy(pContext, pRecord, pIn, pOut, 0, 0, 0, [&](QELVRegisterTask& t) {
                      setPadTileGeometry(pContext, t, pIn, pOut, n, h, w, c, pPads);
                    });
                  });
}

void setUnpadTileGeometry(const QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pIn,
                          const onnc::Tensor& pOut, int64_t n, int64_t h, int64_t w, int64_t c,
                          const std::vector<int64_t>& pUnpads) {
  if (pUnpads.size() != 8 || pUnpads[0] != 0 || pUnpads[4] != 0 || pUnpads[1] % channelUnit(pContext, pIn) != 0)
    throw Refusal("unsupported unpads!");
  writeWindowTile(pContext, pTask, pIn, pOut, pOut, n, h, w, c,
                  {n, c + pUnpads[1], h + pUnpads[2], w + pUnpads[3]}, {n, c, h, w});
}

void emitUnpadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, const std::vector<int64_t>& pUnpads) {
  forEachCopyTile(pContext, {dimOr1(&pIn, 0), dimOr1(&pOut, 1), dimOr1(&pOut, 2), dimOr1(&pOut, 3)},
                  dimOr1(&pIn, 3), dimOr1(&pOut, 3), [&](int64_t n, int64_t h, int64_t w, int64_t c) {
                    appendTileCopy(pContext, pRecord, pIn, pOut, 0, 0, 0, [&](QELVRegisterTask& t) {
                      setUnpadTileGeometry(pContext, t, pIn, pOut, n, h, w, c, pUnpads);
                    });
                  });
}

void emitPad(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Pad& pPad) {
  emitPadBorder(pContext, pRecord, pPad);
  emitPadCopy(pContext, pRecord, tensorOf(pPad.getInput(0)), tensorOf(pPad.getOutput(0)),
              constInt64Values(pPad.getInput(1)));
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Pad& pOp) {
  visitWith(pOp, [&] { return isPadSupported(pOp); },
            [&](const OperatorRecord& pRecord) { emitPad(*m_Context, pRecord, pOp); });
}

} // namespace t3
} // namespace qelv
