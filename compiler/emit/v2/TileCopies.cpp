//===- TileCopies.cpp - V2 requantising copies, tile by tile --------------===//
//
// Moving a feature map from one tensor into another is done by the
// post-processing stage: one task per tile of at most tileHeight rows,
// tileWidth columns and tileChannels channels, requantising on the way when
// the two tensors' quantisations differ. The emitters here differ in how
// they walk the tensors and in the geometry each tile gets: data conversion
// of one kind, Pad's interior, the crop and "dull" steps of the transpose
// planner, layer-norm region copies, Concat and Split along the batch, and
// Slice.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"
#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <functional>

namespace qelv {
namespace v2 {

namespace {

/// Offsets of a tile's copy (configurator fields).
struct TileOffsets {
  int32_t batch = 0;
  int32_t source = 0;
  int32_t destination = 0;
  int32_t channels = 0; ///< the stage's channel count (0: the source's)
};

/// One task of the copy of S into D: requantisation set up, then the
/// geometry of the tile, then appended.
void appendTileCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pS,
                    onnc::Tensor& pD, const TileOffsets& pOffsets,
                    const std::function<void(const TaskPtr&)>& pGeometry) {
  TaskPtr task = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, task, pOffsets.batch);
    cfg.inputOffset = pOffsets.source;
    cfg.outputOffset = pOffsets.destination;
    cfg.setRequantize(&pS, &pD, pOffsets.channels);
    if (pGeometry)
      pGeometry(task);
    pRecord->regTasks.push_back(task);
  }
}

/// The largest value of the reader's signed 13-bit line jump.
constexpr int64_t kLineJumpMax = 4095;

bool carriesConvolution(const TaskPtr& pTask) { return (pTask->opEnableMask >> 1) & 1u; }

/// The most rows a tile of pWidth columns of a pSourceWidth-wide feature
/// covers: several only while the line jump over the rest of each row fits
/// both the context's row-gap limit and the reader's signed 13-bit field.
int64_t rowStep(const QELVTargetContext& pContext, int64_t pSourceWidth, int64_t pWidth) {
  const int64_t limit = std::min<int64_t>(pContext.rowGapLimit(), kLineJumpMax);
  return pSourceWidth - pWidth > limit ? 1 : pContext.tileHeight();
}

/// Tiles {n, c0, h0, w0, 1, ce, he, we} over a 4-D view, height outermost
/// within a batch, channels innermost (single rows when the narrowest
/// column tile leaves too long a line jump).
void forEachTile(QELVTargetContext& pContext, const std::array<int64_t, 4>& pDims,
                 const std::function<void(const Region&)>& pBody) {
  const int64_t tw = pContext.tileWidth(), tc = pContext.tileChannels();
  const int64_t narrowest = pDims[3] % tw ? pDims[3] % tw : tw;
  const int64_t th = pDims[3] > tw ? rowStep(pContext, pDims[3], narrowest) : pContext.tileHeight();
  for (int64_t n = 0; n < pDims[0]; ++n)
    for (int64_t h0 = 0; h0 < pDims[2]; h0 += th)
      for (int64_t w0 = 0; w0 < pDims[3]; w0 += tw)
        for (int64_t c0 = 0; c0 < pDims[1]; c0 += tc) {
          Region r;
          makeRegion4d(r, static_cast<int32_t>(n), static_cast<int32_t>(c0),
                       static_cast<int32_t>(h0), static_cast<int32_t>(w0), 1,
                       static_cast<int32_t>(std::min(tc, pDims[1] - c0)),
                       static_cast<int32_t>(std::min(th, pDims[2] - h0)),
                       static_cast<int32_t>(std::min(tw, pDims[3] - w0)));
          pBody(r);
        }
}

int64_t dimAt(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

} // namespace

//===----------------------------------------------------------------------===//
// The region rule: X read, and Y written, with Y's geometry
//===----------------------------------------------------------------------===//

void setupRegionTile(QELVTargetContext& pContext, const TaskPtr& pTask, onnc::Tensor& pX,
                     onnc::Tensor& pY, const Region& pRegion) {
  if (carriesConvolution(pTask))
    return;
  const int32_t n = pRegion[0], c0 = pRegion[1], h0 = pRegion[2], w0 = pRegion[3];
  const int32_t ce = pRegion[5], he = pRegion[6], we = pRegion[7];
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pX.kind());
  const bool rnnX = usesRnnLayout(pX), rnnY = usesRnnLayout(pY);
  const int64_t cy = rnnY ? dimAt(pY, 2) : dimAt(pY, 1);
  int64_t bx;
  if (rnnY && rnnX)
    bx = dimAt(pX, 0) * dimAt(pX, 1);
  else if (rnnY)
    bx = pX.dims.size() == 4 ? dimAt(pX, 0) : 1;
  else if (rnnX)
    bx = pY.dims.size() == 4 ? dimAt(pX, 0) * dimAt(pX, 1) : 1;
  else
    bx = pX.dims.size() == pY.dims.size() ? dimAt(pX, 0) : 1;
  std::vector<int64_t> dims = pY.dims;
  if (rnnY)
    foldDimsTo4d(dims);
  while (dims.size() < 4)
    dims.push_back(1);
  const int32_t h = static_cast<int32_t>(dims[2]), w = static_cast<int32_t>(dims[3]);
  const int32_t ss = alignedSurface(pContext, int64_t(h) * w);
  const int32_t a = (pContext.atom_bits / 8) / ((p.bits + 7) / 8);
  const int32_t ca = alignUp(cy, a);
  const int32_t cc = std::min(ce, ca - c0);
  const int32_t ccA = alignUp(cc, a);
  const int32_t c2 = channelAtom(pContext, p.bytes);
  const int32_t off = p.bytes * (c0 * ss + (h0 * w + w0) * c2);
  const int32_t batchBytes = ss * ca * p.bytes;
  QELVRegisterTask& t = *pTask;
  t.setReg4030Bits0_13(static_cast<uint32_t>(we - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(he - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(ccA - 1));
  t.setReg405CBits0_13(static_cast<uint32_t>(we - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(he - 1));
  t.setReg4058Bits0_13(static_cast<uint32_t>(ccA - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(cc - 1));
  t.setReg500CBits0_13(t.getReg4030Bits0_13());
  t.setReg5010Bits0_13(t.getReg4034Bits0_13());
  t.setReg5014Bits0_13(t.getReg403CBits0_13());
  t.setReg4024Bits3_29(static_cast<uint32_t>(ss));
  t.setReg40C0Bits3_29(t.getReg4024Bits3_29() * (t.getReg4050Bits2_3() + 1));
  t.setReg504CBits3_29(static_cast<uint32_t>(ss - w * (he - 1) - we));
  t.setReg5048Bits19_13(static_cast<uint32_t>(w - we));
  // A tile narrower than the feature (widths beyond tileWidth) skips the
  // rest of every destination row as well.
  if (w != we) {
    t.setReg4038Bits0_13(static_cast<uint32_t>(w - we));
    t.setReg4038Bits16_13(static_cast<uint32_t>(w - we));
  }
  const int64_t perSource = std::max<int64_t>(1, dimAt(pY, 0) / std::max<int64_t>(1, bx));
  t.setReg5018TensorAddress(pX.getName(),
                            static_cast<uint32_t>(off + batchBytes * (n / perSource)));
  t.setReg4020TensorAddress(pY.getName(), static_cast<uint32_t>(off + batchBytes * n));
}

//===----------------------------------------------------------------------===//
// Data conversion
//===----------------------------------------------------------------------===//

void emitDataConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::ComputeOperator& pNode) {
  auto& x = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pNode.getInput(0)));
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pNode.getOutput(0)));
  if (x.kind() == y.kind()) {
    emitRegionCopy(pContext, pRecord, x, y);
    return;
  }
  PrecisionConverter conv(pContext, x.kind(), y.kind());
  conv.name = y.getName();
  const bool intIn = pContext.isIntPrecision(conv.inputInfo.stage_code);
  const bool intOut = pContext.isIntPrecision(conv.outputInfo.stage_code);
  if (!intIn && intOut) {
    auto* last = static_cast<onnc::Tensor*>(
        const_cast<onnc::Value*>(pNode.getInput(pNode.getNumOfInputs() - 1)));
    conv.registerCastTensor(pRecord, last);
  }
  int64_t c, batches, ss;
  if (usesRnnLayout(x)) {
    c = dimAt(x, 2);
    batches = dimAt(x, 0) * dimAt(x, 1);
    ss = alignedSurface(pContext, dimAt(x, 3) * dimAt(x, 4));
  } else {
    c = dimAt(x, 1);
    batches = dimAt(x, 0);
    ss = alignedSurface(pContext, dimAt(x, 2) * dimAt(x, 3));
  }
  const int64_t tc = pContext.tileChannels();
  const int64_t groups = ceilDiv(c, tc);
  const int32_t ex = onnc::getElementSize(x.kind()), ey = onnc::getElementSize(y.kind());
  for (int64_t b = 0; b < batches; ++b) {
    int64_t o = 0, rest = c;
    for (int64_t g = 0; g < groups; ++g) {
      conv.emit(pRecord, pContext.createRegisterTask(), pContext.createRegisterTask(), &x, &y, true,
                static_cast<int32_t>(b), static_cast<int32_t>(o * ex), static_cast<int32_t>(o * ey),
                static_cast<int32_t>(std::min(rest, tc)));
      o += ss * tc;
      rest -= tc;
    }
  }
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxDataConvert& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  emitDataConvert(r, *m_Context, pOp);
  record(pOp, r);
}

//===----------------------------------------------------------------------===//
// Pad's interior, the transpose planner's steps, region copies
//===----------------------------------------------------------------------===//

namespace {

/// The tiles of X's batches over the plane of pPlane (X's own, or the
/// unpadded output's), placed by a pad-list geometry step.
template <typename Geometry>
void emitPaddedCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
                    onnc::Tensor& pY, const onnc::Tensor& pPlane, Geometry pGeometry) {
  const std::array<int64_t, 4> d = dims4Long(pPlane);
  if (dimAt(pX, 0) < 1)
    return;
  forEachTile(pContext, {dimAt(pX, 0), d[1], d[2], d[3]}, [&](const Region& r) {
    appendTileCopy(pContext, pRecord, pX, pY, TileOffsets(),
                   [&](const TaskPtr& t) { pGeometry(t, r[0], r[2], r[3], r[1], r[6]); });
  });
}

} // namespace

void emitPadInteriorCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         onnc::Tensor& pX, onnc::Tensor& pY, const int64_t* pPads) {
  emitPaddedCopy(pContext, pRecord, pX, pY, pX,
                 [&](const TaskPtr& t, int32_t n, int32_t h0, int32_t w0, int32_t c0, int32_t rows) {
                   setupPadTileCopy(pContext, t, pX, pY, n, h0, w0, c0, pPads, rows);
                 });
}

void emitUnpadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
                   onnc::Tensor& pY, const int64_t* pOffsets) {
  emitPaddedCopy(pContext, pRecord, pX, pY, pY,
                 [&](const TaskPtr& t, int32_t n, int32_t h0, int32_t w0, int32_t c0, int32_t) {
                   fillUnpadTask(pContext, t, pX, pY, n, h0, w0, c0, pOffsets);
                 });
}

void emitPad(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Pad& pPad) {
  auto& x = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pPad.getInput(0)));
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pPad.getOutput(0)));
  // The support test has seen eight int64 pads in the constant.
  const std::vector<int64_t> pads = constInt64Values(pPad.getInput(1));
  if (pads.size() != 8)
    fatal(1, "Pad: needs eight pads, has %d", static_cast<int>(pads.size()));
  emitPadInteriorCopy(pContext, pRecord, x, y, pads.data());
  emitPadBorders(pContext, pRecord, pPad);
}

bool emitStepCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
                  onnc::Tensor& pY, const TransposeStep& pStep, bool /*pInt8*/) {
  const std::vector<int64_t> shape = pStep.outShape;
  onnc::Tensor xa(pX.kind()), ya(pY.kind());
  aliasTensor(pX, xa);
  aliasTensor(pY, ya);
  xa.dims = shape;
  ya.dims = shape;
  (void)shape.at(3); // the planner's shapes have four entries
  emitRegionCopy(pContext, pRecord, xa, ya);
  return true;
}

void emitRegionCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
                    onnc::Tensor& pY) {
  forEachTile(pContext, dims4Long(pY), [&](const Region& r) {
    TileOffsets o;
    o.batch = r[0];
    appendTileCopy(pContext, pRecord, pX, pY, o,
                   [&](const TaskPtr& t) { setupRegionTile(pContext, t, pX, pY, r); });
  });
}

//===----------------------------------------------------------------------===//
// Concat and Split along the batch, Slice
//===----------------------------------------------------------------------===//

namespace {

/// The rows (batch x aligned channels) of a whole tensor copied in chunks
/// of at most tileChannels rows, at pBase in pD and pSourceBase in pS.
void copyRows(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pS,
              onnc::Tensor& pD, const onnc::Tensor& pShaped, int32_t pSourceBase, int32_t pBase) {
  const int32_t e = pContext.getPrecisionInfo(pD.kind()).bytes;
  const int32_t c2 = channelAtom(pContext, e);
  const std::array<int32_t, 4> d = dims4(pShaped);
  const int32_t ss = alignedSurface(pContext, int64_t(d[2]) * d[3]);
  const int32_t rows = alignUp(d[1], c2) * d[0];
  const int32_t tc = pContext.tileChannels();
  for (int32_t k = 0; int64_t(k) * tc < rows; ++k) {
    TileOffsets o;
    o.channels = std::min(tc, rows - k * tc);
    const int32_t chunk = k * tc * ss * e;
    o.source = pSourceBase + chunk;
    o.destination = pBase + chunk;
    appendTileCopy(pContext, pRecord, pS, pD, o, nullptr);
  }
}

} // namespace

void emitBatchConcat(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::Concat& pConcat) {
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pConcat.getOutput(0)));
  const int32_t e = pContext.getPrecisionInfo(y.kind()).bytes;
  const int32_t c2 = channelAtom(pContext, e);
  int32_t base = 0;
  for (onnc::Value* v : pConcat.getInputs()) {
    auto& x = *static_cast<onnc::Tensor*>(v);
    const std::array<int32_t, 4> d = dims4(x);
    copyRows(pContext, pRecord, x, y, x, 0, base);
    base += alignUp(d[1], c2) * d[0] * alignedSurface(pContext, int64_t(d[2]) * d[3]) * e;
  }
}

void emitBatchSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    const onnc::Split& pSplit) {
  auto& x = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pSplit.getInput(0)));
  const int32_t e = pContext.getPrecisionInfo(x.kind()).bytes;
  const int32_t c2 = channelAtom(pContext, e);
  int32_t done = 0; // batches of the outputs so far
  for (onnc::Value* v : pSplit.getOutputs()) {
    auto& y = *static_cast<onnc::Tensor*>(v);
    const std::array<int32_t, 4> d = dims4(y);
    const int32_t ss = alignedSurface(pContext, int64_t(d[2]) * d[3]);
    if (!y.getUses().empty())
      copyRows(pContext, pRecord, x, y, y, alignUp(d[1], c2) * done * ss * e, 0);
    done += d[0];
  }
}

void emitAxisSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Split& pSplit, int32_t pAxis) {
  auto& x = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pSplit.getInput(0)));
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(x.kind());
  const int32_t c2 = channelAtom(pContext, p.bytes);
  const std::array<int32_t, 4> dx = dims4(x);
  const int64_t tc = pContext.tileChannels(), tw = pContext.tileWidth();
  int32_t offset[4] = {0, 0, 0, 0}; // position of the current output along the axis
  for (onnc::Value* v : pSplit.getOutputs()) {
    auto& y = *static_cast<onnc::Tensor*>(v);
    const std::array<int32_t, 4> dy = dims4(y);
    const int32_t ca = alignUp(dy[1], c2);
    for (int32_t n = 0; n < dy[0] && !y.getUses().empty(); ++n) {
      const int32_t origin = pContext.getFeatureBytes(
          featurePosition(p, dx, n, offset[1], offset[2], offset[3]));
      for (int64_t c0 = 0; c0 < ca; c0 += tc)
        for (int64_t w0 = 0; w0 < dy[3]; w0 += tw) {
          const int64_t we = std::min<int64_t>(tw, dy[3] - w0);
          const int64_t step = rowStep(pContext, dx[3], we);
          for (int64_t h0 = 0; h0 < dy[2]; h0 += step) {
            Region r;
            makeRegion4d(r, n, static_cast<int32_t>(c0), static_cast<int32_t>(h0),
                         static_cast<int32_t>(w0), 1,
                         static_cast<int32_t>(std::min<int64_t>(tc, ca - c0)),
                         static_cast<int32_t>(std::min<int64_t>(step, dy[2] - h0)),
                         static_cast<int32_t>(we));
            appendTileCopy(pContext, pRecord, x, y, TileOffsets(), [&](const TaskPtr& t) {
              fillSplitTask(pContext, x, y, origin, t, r);
            });
          }
        }
    }
    offset[pAxis] += pAxis == 1 ? ca : dy[pAxis];
  }
}

void emitSliceCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Slice& pSlice, SliceParams pParams) {
  auto& x = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pSlice.getInput(0)));
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pSlice.getOutput(0)));
  const std::vector<int64_t>& s = pParams.starts;
  const std::vector<int64_t>& t = pParams.ends;
  const int64_t tc = pContext.tileChannels(), tw = pContext.tileWidth();
  const int64_t wx = dimAt(x, 3);
  for (int64_t m = 0; s[0] + m < t[0]; ++m)
    for (int64_t c0 = s[1]; c0 < t[1]; c0 += tc) {
      const int64_t ce = std::min(tc, t[1] - c0);
      for (int64_t w0 = s[3]; w0 < t[3]; w0 += tw) {
        const int64_t we = std::min(tw, t[3] - w0);
        const int64_t step = rowStep(pContext, wx, we);
        for (int64_t h0 = s[2]; h0 < t[2]; h0 += step) {
          const int64_t he = std::min(step, t[2] - h0);
          appendTileCopy(pContext, pRecord, x, y, TileOffsets(), [&](const TaskPtr& task) {
            setupSliceTile(pContext, x, y, task, pParams, static_cast<int32_t>(s[0] + m),
                           static_cast<int32_t>(m), static_cast<int32_t>(c0),
                           static_cast<int32_t>(h0), static_cast<int32_t>(w0),
                           static_cast<int32_t>(ce), static_cast<int32_t>(he),
                           static_cast<int32_t>(we));
          });
        }
      }
    }
}

void emitReverseWidthSlice(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::Slice& pSlice, SliceParams pParams) {
  auto& x = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pSlice.getInput(0)));
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pSlice.getOutput(0)));
  const std::vector<int64_t>& s = pParams.starts;
  const std::vector<int64_t>& t = pParams.ends;
  const int64_t wx = dimAt(x, 3);
  const int64_t lastColumn = t[3] < wx ? t[3] : -1;
  const int64_t step = rowStep(pContext, wx, 1);
  const int64_t tc = pContext.tileChannels();
  for (int64_t n = s[0]; n < t[0]; ++n)
    for (int64_t c0 = s[1]; c0 < t[1]; c0 += tc) {
      const int64_t ce = std::min(tc, t[1] - c0);
      for (int64_t h0 = s[2]; h0 < t[2]; h0 += step) {
        const int64_t he = std::min(step, t[2] - h0);
        for (int64_t j = s[3]; j > lastColumn; --j)
          appendTileCopy(pContext, pRecord, x, y, TileOffsets(), [&](const TaskPtr& task) {
            setupReverseSliceTile(pContext, x, y, task, pParams, static_cast<int32_t>(n),
                                  static_cast<int32_t>(c0), static_cast<int32_t>(h0),
                                  static_cast<int32_t>(j), static_cast<int32_t>(wx - 1 - j),
                                  static_cast<int32_t>(ce), static_cast<int32_t>(he),
                                  static_cast<int32_t>(wx));
          });
      }
    }
}

//===----------------------------------------------------------------------===//
// Channel broadcast: one channel spread over all channels
//===----------------------------------------------------------------------===//

void emitChannelBlockCopies(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            onnc::Tensor& pSource, onnc::Tensor& pY, int32_t /*pGroups*/) {
  const int32_t e = pContext.getPrecisionInfo(pSource.kind()).bytes;
  const int32_t c2 = channelAtom(pContext, e);
  const int64_t sourceChannels = dimAt(pSource, 1);
  const int32_t groups = static_cast<int32_t>(ceilDiv(sourceChannels, c2));
  const int32_t perTask = pContext.tileChannels() / c2;
  for (int32_t b = 0; b < groups; b += perTask) {
    const int32_t channels = std::min(perTask, groups - b) * c2;
    // The channels this task writes, of those the view has (the cube took
    // the whole view's, past the 13-bit field once it holds more than one
    // task's).
    const int64_t written = std::min<int64_t>(channels, sourceChannels - static_cast<int64_t>(b) * c2);
    appendTileCopy(pContext, pRecord, pSource, pY, TileOffsets(), [&](const TaskPtr& t) {
      const uint32_t ss = t->getReg4024Bits3_29();
      const int32_t plane = static_cast<int32_t>((t->getReg4030Bits0_13() + 1) *
                                                 (t->getReg4034Bits0_13() + 1));
      t->setReg403CBits0_13(static_cast<uint32_t>(channels - 1));
      t->setReg403CBits16_13(static_cast<uint32_t>(written - 1));
      t->setReg4058Bits0_13(static_cast<uint32_t>(channels - 1));
      t->setReg5014Bits0_13(static_cast<uint32_t>(channels - 1));
      t->setReg4020TensorAddress(pY.getName(), static_cast<uint32_t>(ss * b * c2 * e));
      // Back to the start of group 0 after every group: each destination
      // group gets a copy of the first.
      t->setReg504CBits3_29(static_cast<uint32_t>(-plane));
    });
  }
}

void broadcastSingleChannel(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            onnc::Tensor& pX, onnc::Tensor& pY, int32_t pCopies) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pX.kind());
  const int32_t c2 = channelAtom(pContext, p.bytes);
  if (dimAt(pX, 1) != 1)
    fatal(1, "not support yet");
  const std::array<int32_t, 4> d = dims4(pX);
  const std::vector<int32_t> shape{d[0], c2, d[2], d[3]};
  // The one channel repeated C2 times along the width, then regrouped into
  // the C2 lanes of Y's first channel group.
  appendUpsampleTasks(pRecord, pContext, pX, pY, shape, {1, 1, 1, c2}, true);
  appendSurfaceCopyTask(pRecord, pContext, pY, pY, {d[0], c2, d[2], d[3] * c2}, d[1], p);
  onnc::Tensor view(pX.kind());
  aliasTensor(pY, view);
  view.dims = {d[0], pCopies, d[2], d[3]};
  emitChannelBlockCopies(pContext, pRecord, view, pY, pCopies / c2);
}

void emitChannelBroadcast(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                          onnc::Tensor& pX, onnc::Tensor& pY) {
  const int64_t cx = dimAt(pX, 1), cy = dimAt(pY, 1);
  if (cx < cy)
    broadcastSingleChannel(pContext, pRecord, pX, pY, static_cast<int32_t>(cy / cx));
}

} // namespace v2
} // namespace qelv
