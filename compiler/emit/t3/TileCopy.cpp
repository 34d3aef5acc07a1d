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
#include <qelv/emit/EmitUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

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
  t.setReg4038Bits0_13(static_cast<uint32_t>(c.destinationWidth - c.width));
  t.setReg4038Bits16_13(static_cast<uint32_t>(c.destinationWidth - c.width));
  t.setReg504CBits3_29(static_cast<uint32_t>(c.sourceSurface - (c.height - 1) * c.sourceWidth - c.width));
  t.setReg5048Bits19_13(static_cast<uint32_t>(c.sourceWidth - c.width));
}

int64_t copyRowStep(const QELVTargetContext& pContext, int64_t pSourceWidth, int64_t pDestinationWidth,
                    int64_t pWidth) {
  const int64_t gap = std::max(pSourceWidth, pDestinationWidth) - pWidth;
  return gap > std::min<int64_t>(kLineJumpMax, pContext.rowGapLimit()) ? 1 : pContext.tileHeight();
}

} // namespace t3
} // namespace qelv
