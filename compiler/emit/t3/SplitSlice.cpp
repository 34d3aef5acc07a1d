//===- SplitSlice.cpp - T3 Split and Slice as tiled copies ------------------===//
//
// Every output of a Split is a window of the input along the split axis,
// and a Slice's output the window its starts and ends give: each window is
// copied tile by tile through the element-wise stage (requantised where the
// quantisations differ). Along the batch a Split's output is one block of
// consecutive channel lines of the input, copied in blocks of 8192 lines.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace t3 {

namespace {

// A negative axis counts from the rank, so -1 of a four-dimensional input becomes 3. The result is
// not clamped: -5 becomes -1, which isSplitSupported refuses. Input 0 must exist, because its rank
// is read here.
int64_t splitAxis(const onnc::Split& pOp) {
  const int64_t axis = pOp.axis.value();
  return axis < 0 ? axis + static_cast<int64_t>(tensorOf(pOp.getInput(0)).dims.size()) : axis;
}

/// Byte offset of (n, c, h, w) in an NC1HWC2 tensor of pBytes elements.
int64_t featureOffset(const onnc::Tensor& pTensor, int64_t pBytes, int64_t n, int64_t c, int64_t h, int64_t w) {
  // The batch extent is not needed: C, H and W alone fix how far apart two batch entries lie.
  return nc1hwc2Offset(pBytes, dimOr1(&pTensor, 1), dimOr1(&pTensor, 2), dimOr1(&pTensor, 3), n, c, h, w);
}

/// The cube of a tile tw x th x tc copied from pIn into pOut.
CopyCube tileCube(const onnc::Tensor& pIn, const onnc::Tensor& pOut, int64_t pUnit, int64_t tw, int64_t th,
                  int64_t tc) {
  // The extents are the tile's, but the strides are those of the whole tensors. A tile narrower
  // than its image therefore still steps from row to row and from surface to surface at the right
  // distance on both sides.
  CopyCube cube;
  cube.width = tw;
  cube.height = th;
  cube.channels = tc;
  cube.unit = pUnit;
  cube.destinationSurface = surfaceStride(dimOr1(&pOut, 2), dimOr1(&pOut, 3));
  cube.destinationWidth = dimOr1(&pOut, 3);
  cube.sourceSurface = surfaceStride(dimOr1(&pIn, 2), dimOr1(&pIn, 3));
  cube.sourceWidth = dimOr1(&pIn, 3);
  return cube;
}

} // namespace

//===----------------------------------------------------------------------===//
// Split
//===----------------------------------------------------------------------===//

bool isSplitSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSplit, int64_t pAxis) {
  // Expects an axis already counted from the front. An operator whose outputs all lack users is
  // accepted as well, and the emitters then append no copy for it.
  if (pSplit.getNumOfInputs() < 1)
    return false;
  const onnc::Tensor& x = tensorOf(pSplit.getInput(0));
  if (x.dims.size() != 4 || pAxis < 0 || pAxis > 3)
    return false;
  const int64_t unit = channelUnit(pContext, x);
  const unsigned outputs = pSplit.getNumOfOutputs();
  for (unsigned i = 0; i < outputs; ++i) {
    // This test comes before the one for users, since an unused output also shifts the channel
    // window of those behind it. With a unit of 8, outputs of 12 and 4 channels are refused (12 %
    // 8 = 4), while 8 and 4 pass because the last may end inside a group.
    const onnc::Tensor& y = tensorOf(pSplit.getOutput(i));
    // The sizes are the outputs' extents: all but the last on channel groups.
    if (pAxis == 1 && outputs > 1 && i + 1 < outputs && y.dims.size() > 1 && y.dims[1] % unit != 0)
      return false;
    if (y.getUses().empty())
      continue;
    if (y.kind() != x.kind() || y.dims.size() != 4)
      return false;
    // Along the other axes every output holds every batch entry.
    if (pAxis != 0 && y.dims[0] != x.dims[0])
      return false;
  }
  return true;
}

// Treats batch and channels as one run of channel lines, each s * b bytes long. The source offsets
// are built from the output's extents, which works because a batch split leaves C, H and W equal
// to the input's.
void emitSplitBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pSplit) {
  const onnc::Tensor& x = tensorOf(pSplit.getInput(0));
  const int64_t b = elementBytes(pContext, x);
  const int64_t c2 = channelUnit(pContext, x);
  const int64_t lines = pContext.tileChannels();
  // Batch entries of the input taken by the outputs before this one.
  int64_t before = 0;
  for (unsigned j = 0; j < pSplit.getNumOfOutputs(); ++j) {
    const onnc::Tensor& y = tensorOf(pSplit.getOutput(j));
    const int64_t s = surfaceStride(dimOr1(&y, 2), dimOr1(&y, 3));
    const int64_t ca = alignUp(dimOr1(&y, 1), c2);
    // Padding lines are counted too. With a unit of 8, an output of 2 entries and 12 channels has
    // ca = 16 and count = 32.
    const int64_t count = dimOr1(&y, 0) * ca;
    if (!y.getUses().empty()) {
      // The output's first byte in the input: the entries before it, each ca lines long.
      const int64_t block = ca * before * s * b;
      // With 8192 lines a block, a count of 12288 gives one copy of 8192 lines and one of 4096. An
      // output without entries gives none.
      for (int64_t start = 0; start < count; start += lines)
        appendTileCopy(pContext, pRecord, x, y, static_cast<uint32_t>(block + start * s * b),
                       static_cast<uint32_t>(start * s * b),
                       static_cast<int32_t>(std::min(lines, count - start)), nullptr);
    }
    // Stands outside the test for users: otherwise the next used output would be copied from the
    // skipped one's entries.
    before += dimOr1(&y, 0);
  }
}

// Handles axes 1 to 3 and relies on isSplitSupported having put every channel offset on a group
// boundary.
void emitSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pSplit,
               int64_t pAxis) {
  const onnc::Tensor& x = tensorOf(pSplit.getInput(0));
  const int64_t b = elementBytes(pContext, x);
  const int64_t c2 = channelUnit(pContext, x);
  const int64_t tc = pContext.tileChannels(), tw = pContext.tileWidth();
  // The window's corner in the input. Only the offset of the split axis moves; the other two stay
  // 0.
  int64_t cOff = 0, hOff = 0, wOff = 0;
  for (unsigned i = 0; i < pSplit.getNumOfOutputs(); ++i) {
    const onnc::Tensor& y = tensorOf(pSplit.getOutput(i));
    const int64_t N = dimOr1(&y, 0), H = dimOr1(&y, 2), W = dimOr1(&y, 3);
    // Rounded up to whole groups, so a last output of 12 channels is copied as 16 with a unit of
    // 8.
    const int64_t ca = alignUp(dimOr1(&y, 1), c2);
    if (!y.getUses().empty())
      for (int64_t j = 0; j < N; ++j) {
        // The corner for batch entry j. The tile's own offset is added to it later, which is valid
        // because the layout's offsets add up as long as the channel parts are whole groups.
        const int64_t base = featureOffset(x, b, j, cOff, hOff, wOff);
        for (int64_t c0 = 0; c0 < ca; c0 += tc)
          for (int64_t w0 = 0; w0 < W; w0 += tw) {
            const int64_t w = std::min(tw, W - w0), c = std::min(tc, ca - c0);
            // The step depends on the tile's width as well as on both image widths, so it is
            // worked out anew for each column of tiles; the last one may be narrower.
            const int64_t rows = copyRowStep(pContext, dimOr1(&x, 3), W, w);
            for (int64_t h0 = 0; h0 < H; h0 += rows)
              appendTileCopy(pContext, pRecord, x, y, 0, 0, 0, [&](QELVRegisterTask& t) {
                writeCopyCube(t, tileCube(x, y, c2, w, std::min(rows, H - h0), c));
                // Batch 0 here, since base already includes entry j; passing j again would count
                // it twice.
                const int64_t src = base + featureOffset(x, b, 0, c0, h0, w0);
                t.setReg5018TensorAddress(x.getName(), static_cast<uint32_t>(src), 0, 0, 0);
                // The output is addressed from its own origin, without the window's offsets.
                t.setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(featureOffset(y, b, j, c0, h0, w0)),
                                          0, 0, 0);
              });
          }
      }
    // The window moves on for an output without users too.
    if (pAxis == 1)
      cOff += ca;
    else if (pAxis == 2)
      hOff += H;
    else if (pAxis == 3)
      wOff += W;
  }
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Split& pOp) {
  // The input count is tested first because splitAxis reads input 0.
  visitWith(pOp, [&] { return pOp.getNumOfInputs() > 0 && isSplitSupported(*m_Context, pOp, splitAxis(pOp)); },
            [&](const OperatorRecord& pRecord) {
              const int64_t axis = splitAxis(pOp);
              // emitSplit reads input entry j for output entry j and keeps no batch offset. With
              // outputs of 2 and 3 entries the second has to start at input entry 2, which
              // emitSplitBatch provides through its running count.
              if (axis == 0)
                emitSplitBatch(*m_Context, pRecord, pOp);
              else
                emitSplit(*m_Context, pRecord, pOp, axis);
            });
}

//===----------------------------------------------------------------------===//
// Slice
//===----------------------------------------------------------------------===//

SliceParams makeSliceParams(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSlice) {
  (void)pContext;
  // Covers starts, ends, axes and steps. A null input counts as an omitted one and is skipped; a
  // present one of another kind goes to fatal() instead of being refused.
  for (unsigned i = 1; i < pSlice.getNumOfInputs() && i < 5; ++i)
    if (pSlice.getInput(i) && pSlice.getInput(i)->kind() != onnc::Value::kInt64)
      fatal(1, "Meet unsupported Slice 'starts/ends/axes/steps' type!");
  return readSliceParams(pSlice);
}

bool isSliceSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSlice,
                      const SliceParams& pParams) {
  if (pSlice.getNumOfInputs() < 3 || pSlice.getNumOfOutputs() < 1)
    return false;
  const onnc::Tensor& x = tensorOf(pSlice.getInput(0));
  const onnc::Tensor& y = tensorOf(pSlice.getOutput(0));
  // The copies address 4-D features of one kind, windows of constant bounds.
  if (x.dims.size() != 4 || y.dims.size() != 4 || x.kind() != y.kind())
    return false;
  // Starts without readable values, or ends of a different count, leave no fixed window to copy.
  const std::vector<int64_t> starts = constInt64Values(pSlice.getInput(1));
  if (starts.empty() || constInt64Values(pSlice.getInput(2)).size() != starts.size())
    return false;
  if (pSlice.getNumOfInputs() > 3)
    for (int64_t a : constInt64Values(pSlice.getInput(3)))
      if (a < -4 || a > 3)
        return false;
  // The tiles are contiguous, so a step other than 1 on any axis is refused.
  if (pParams.steps != std::vector<int64_t>{1, 1, 1, 1})
    return false;
  // emitSlice loops over the bounds but takes strides from the output's shape, so the two must
  // agree: rows 2 to 5 need an output height of 3.
  for (size_t k = 0; k < 4; ++k)
    if (pParams.ends[k] - pParams.starts[k] != y.dims[k])
      return false;
  // Tiles start on whole channel groups. With a unit of 8, a window from channel 16 passes and one
  // from 12 is refused; its end may lie inside a group.
  return pParams.starts[1] % channelUnit(pContext, x) == 0;
}

// The loops run in the input's coordinates, so the source offset needs no correction and the
// destination subtracts the starts. Element size and unit are read from the output, whose kind
// isSliceSupported has matched to the input's.
void emitSlice(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pSlice,
               SliceParams pParams) {
  const onnc::Tensor& x = tensorOf(pSlice.getInput(0));
  const onnc::Tensor& y = tensorOf(pSlice.getOutput(0));
  const int64_t b = elementBytes(pContext, y);
  const int64_t c2 = channelUnit(pContext, y);
  const std::vector<int64_t>& s = pParams.starts;
  const std::vector<int64_t>& e = pParams.ends;
  const int64_t tc = pContext.tileChannels(), tw = pContext.tileWidth();
  for (int64_t n = s[0]; n < e[0]; ++n)
    for (int64_t c = s[1]; c < e[1]; c += tc)
      for (int64_t w = s[3]; w < e[3]; w += tw) {
        const int64_t tileW = std::min(tw, e[3] - w), tileC = std::min(tc, e[1] - c);
        const int64_t rows = copyRowStep(pContext, dimOr1(&x, 3), dimOr1(&y, 3), tileW);
        for (int64_t h = s[2]; h < e[2]; h += rows)
          appendTileCopy(pContext, pRecord, x, y, 0, 0, 0, [&](QELVRegisterTask& t) {
            writeCopyCube(t, tileCube(x, y, c2, tileW, std::min(rows, e[2] - h), tileC));
            // The window's corner (starts) lands at the output's origin, its
            // first batch entry at the output's first.
            t.setReg5018TensorAddress(x.getName(), static_cast<uint32_t>(featureOffset(x, b, n, c, h, w)), 0, 0,
                                      0);
            // With starts[2] = 2, input row 5 is written to output row 3.
            t.setReg4020TensorAddress(
                y.getName(), static_cast<uint32_t>(featureOffset(y, b, n - s[0], c - s[1], h - s[2], w - s[3])),
                0, 0, 0);
          });
      }
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Slice& pOp) {
  // Tested before makeSliceParams, which needs the starts and ends. The refusal still goes through
  // visitWith, and no emitter is passed as the predicate is false.
  if (pOp.getNumOfInputs() < 3) {
    visitWith(pOp, [] { return false; }, nullptr);
    return;
  }
  // Read once, so that the check and the emission work on the same bounds.
  const SliceParams params = makeSliceParams(*m_Context, pOp);
  visitWith(pOp, [&] { return isSliceSupported(*m_Context, pOp, params); },
            [&](const OperatorRecord& pRecord) { emitSlice(*m_Context, pRecord, pOp, params); });
}

} // namespace t3
} // namespace qelv
