//===- TileCopy.cpp - T3 copies through the element-wise stage --------------===//
//
// A data-movement operator is a series of copy tasks, one a tile of at most
// 8192 rows, 8188 columns and 8192 channels: the stage's reader walks the
// tile in the source (row by row, jumping over the rest of each row and,
// after the last row, to the next channel group's surface), the stage
// requantises it where the quantisations differ, and the writer puts it
// into the destination with its own row gap and surface stride.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/EltwiseConfigurator.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <qelv/QELVOperator.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <array>

namespace qelv {
namespace t3 {

namespace {

/// The largest line jump of the reader (0x5048 bits 19-31, signed).
const int64_t kLineJumpMax = 4095;

} // namespace

void appendTileCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                    const onnc::Tensor& pOut, uint32_t pInputOffset, uint32_t pOutputOffset, int32_t pChannels,
                    const std::function<void(QELVRegisterTask&)>& pGeometry) {
  Task task = newTask(pContext);
  EltwiseConfigurator cfg(pContext, task);
  cfg.inputOffset = pInputOffset;
  cfg.outputOffset = pOutputOffset;
  if (cfg.setRequantize(&pIn, &pOut, pChannels) != 0)
    throw Refusal("no free stage for the copy");
  if (pGeometry)
    pGeometry(*task);
  pRecord->regTasks.push_back(task);
}

void writeCopyCube(QELVRegisterTask& t, const CopyCube& c) {
  const int64_t aligned = alignUp(c.channels, c.unit);
  t.setReg4030Bits0_13(static_cast<uint32_t>(c.width - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(c.height - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(aligned - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(c.channels - 1));
  t.setReg500CBits0_13(t.getReg4030Bits0_13());
  t.setReg5010Bits0_13(t.getReg4034Bits0_13());
  t.setReg5014Bits0_13(t.getReg403CBits0_13());
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  t.setReg4058Bits0_13(t.getReg403CBits0_13());
  t.setReg4058Bits16_11(static_cast<uint32_t>(aligned / c.unit - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(c.destinationSurface));
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  // A tile of one row never steps to a next line: its gaps are 0, as a gap
  // past the 13-bit fields (rows of 8192 columns and more) cannot be written.
  const bool oneRow = c.height == 1;
  t.setReg4038Bits0_13(oneRow ? 0u : static_cast<uint32_t>(c.destinationWidth - c.width));
  t.setReg4038Bits16_13(oneRow ? 0u : static_cast<uint32_t>(c.destinationWidth - c.width));
  t.setReg504CBits3_29(static_cast<uint32_t>(c.sourceSurface - (c.height - 1) * c.sourceWidth - c.width));
  t.setReg5048Bits19_13(oneRow ? 0u : static_cast<uint32_t>(c.sourceWidth - c.width));
}

int64_t copyRowStep(const QELVTargetContext& pContext, int64_t pSourceWidth, int64_t pDestinationWidth,
                    int64_t pWidth) {
  const int64_t gap = std::max(pSourceWidth, pDestinationWidth) - pWidth;
  return gap > std::min<int64_t>(kLineJumpMax, pContext.rowGapLimit()) ? 1 : pContext.tileHeight();
}

void forEachCopyTile(const QELVTargetContext& pContext, const std::array<int64_t, 4>& pDims,
                     int64_t pSourceWidth, int64_t pDestinationWidth,
                     const std::function<void(int64_t, int64_t, int64_t, int64_t)>& pTile) {
  const int64_t N = pDims[0], C = pDims[1], H = pDims[2], W = pDims[3];
  const int64_t tw = pContext.tileWidth(), tc = pContext.tileChannels();
  for (int64_t n = 0; n < N; ++n)
    for (int64_t w = 0; w < W; w += tw) {
      // As many rows as the tile's row rests let the stage skip.
      const int64_t rows = copyRowStep(pContext, pSourceWidth, pDestinationWidth, std::min(tw, W - w));
      for (int64_t h = 0; h < H; h += rows)
        for (int64_t c = 0; c < C; c += tc)
          pTile(n, h, w, c);
    }
}

void emitTiledCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, int32_t pInSurfaceStride, int32_t pOutSurfaceStride) {
  const int64_t b = elementBytes(pContext, pIn), c2 = channelUnit(pContext, pIn);
  const std::array<int64_t, 4> d = {dimOr1(&pOut, 0), dimOr1(&pOut, 1), dimOr1(&pOut, 2), dimOr1(&pOut, 3)};
  const int64_t N = d[0], C = d[1], H = d[2], W = d[3];
  const int64_t ca = alignUp(C, c2);
  // A tensor of fewer dims has rows and surfaces of its missing dims' 1.
  const int64_t fo = pOutSurfaceStride >= 1 ? pOutSurfaceStride : surfaceStride(H, W);
  const int64_t fi = pInSurfaceStride >= 1 ? pInSurfaceStride : fo;
  const int64_t inN = pIn.dims.size() == pOut.dims.size() ? dimOr1(&pIn, 0) : 1;
  if (inN > N)
    throw Refusal("the copy's input has more batch entries than its output");
  forEachCopyTile(pContext, d, W, W, [&](int64_t n, int64_t h, int64_t w, int64_t c) {
    appendTileCopy(pContext, pRecord, pIn, pOut, 0, 0, 0, [&](QELVRegisterTask& t) {
      CopyCube cube;
      cube.width = std::min<int64_t>(pContext.tileWidth(), W - w);
      cube.height = std::min(copyRowStep(pContext, W, W, cube.width), H - h);
      cube.channels = std::min<int64_t>(pContext.tileChannels(), C - c);
      cube.unit = c2;
      cube.destinationSurface = fo;
      cube.destinationWidth = W;
      cube.sourceSurface = fi;
      cube.sourceWidth = W;
      writeCopyCube(t, cube);
      // Every output batch entry reads its own input entry when the counts
      // are equal, entry 0 when the input has one (or another rank).
      const int64_t nIn = n / (N / inN);
      const int64_t at = c2 * (w + h * W);
      t.setReg5018TensorAddress(pIn.getName(), static_cast<uint32_t>(b * (nIn * fi * ca + c * fi + at)), 0, 0, 0);
      t.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(b * (n * ca * fo + c * fo + at)), 0, 0, 0);
    });
  });
}

void emitGroupRepeatCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                         const onnc::Tensor& pOut, int32_t /*pUnused*/) {
  const int64_t b = elementBytes(pContext, pIn), c2 = channelUnit(pContext, pIn);
  const int64_t H = dimOr1(&pIn, 2), W = dimOr1(&pIn, 3);
  const int64_t groups = alignUp(dimOr1(&pIn, 1), c2) / c2;
  const int64_t perTask = pContext.tileChannels() / c2;
  const int64_t surface = surfaceStride(dimOr1(&pOut, 2), dimOr1(&pOut, 3));
  // Tiles of the surface (the whole surface in one when it fits): the reader
  // walks the tile of the input's first group and jumps back to its start
  // after the last row, so every output group of the task receives it.
  forEachCopyTile(pContext, {1, groups, H, W}, W, W, [&](int64_t, int64_t h, int64_t w, int64_t g) {
    appendTileCopy(pContext, pRecord, pIn, pOut, 0, 0, 0, [&](QELVRegisterTask& t) {
      const int64_t tileW = std::min<int64_t>(pContext.tileWidth(), W - w);
      const int64_t tileH = std::min(copyRowStep(pContext, W, W, tileW), H - h);
      const int64_t taskGroups = std::min(perTask, groups - g);
      const uint32_t d = static_cast<uint32_t>(taskGroups * c2 - 1);
      t.setReg4030Bits0_13(static_cast<uint32_t>(tileW - 1));
      t.setReg4034Bits0_13(static_cast<uint32_t>(tileH - 1));
      t.setReg405CBits0_13(t.getReg4030Bits0_13());
      t.setReg405CBits16_13(t.getReg4034Bits0_13());
      t.setReg500CBits0_13(t.getReg4030Bits0_13());
      t.setReg5010Bits0_13(t.getReg4034Bits0_13());
      t.setReg403CBits0_13(d);
      t.setReg403CBits16_13(d);
      t.setReg5014Bits0_13(d);
      t.setReg4058Bits0_13(d);
      t.setReg4058Bits16_11(static_cast<uint32_t>(taskGroups - 1));
      t.setReg4024Bits3_29(static_cast<uint32_t>(surface));
      t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
      t.setReg4038Bits0_13(static_cast<uint32_t>(W - tileW));
      t.setReg4038Bits16_13(static_cast<uint32_t>(W - tileW));
      t.setReg5048Bits19_13(static_cast<uint32_t>(W - tileW));
      const int64_t back = (tileH - 1) * W + tileW;
      t.setReg504CBits3_29(static_cast<uint32_t>(-back));
      const int64_t at = b * c2 * (h * W + w);
      t.setReg5018TensorAddress(pIn.getName(), static_cast<uint32_t>(at), 0, 0, 0);
      t.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(surface * g * c2 * b + at), 0, 0, 0);
    });
  });
}

} // namespace t3
} // namespace qelv
