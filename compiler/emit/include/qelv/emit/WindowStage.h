//===- WindowStage.h - The up-sampling window of the post-processing stage ===//
//
// A window copy spreads every pixel the stage reads over a kernel of output
// pixels placed with a stride (a transposed pooling): kernel and stride 2
// copy every pixel into a 2 x 2 block. T3 and T4 program it alike; the
// operations a generation has no field for (on T4 the line-buffer fields
// 0x4010 bits 22-28, 0x4050 bits 28-30 and 0x5044 bits 18-23 among them)
// leave its task unchanged.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_WINDOWSTAGE_H
#define QELV_EMIT_WINDOWSTAGE_H

#include <qelv/QELVTargetContext.h>

#include <cstdint>

namespace onnc {
class Resize;
} // namespace onnc

namespace qelv {

class QELVRegisterTask;

/// One window copy: input and output extents, kernel, stride and pads (0
/// for a resize).
struct WindowStep {
  int32_t inWidth = 0, inHeight = 0, inChannels = 0;
  int32_t outWidth = 0, outHeight = 0, outChannels = 0;
  int32_t kernelWidth = 0, kernelHeight = 0;
  int32_t strideWidth = 0, strideHeight = 0;
  int32_t rowPad0 = 0, rowPad1 = 0, columnPad0 = 0, columnPad1 = 0;
  int32_t unused[3] = {0, 0, 0};
};

/// The window stage of one task in the data's precision: the stage's
/// blocks, its 32-bit words, the window's kernel, stride and pads, the
/// reader's and the writer's cubes and strides. Addresses are the caller's.
void setupWindowStage(const QELVTargetContext& pContext, QELVRegisterTask& pTask,
                      const QELVPrecisionInfo& pData, const WindowStep& pStep);

/// Whether the Resize's nearest pick maps output position o of pOut to the
/// input position o / f (f = pOut / pIn): the blocks the window copies.
/// Coordinate and rounding modes change the pick (asymmetric with
/// round_prefer_floor takes input 1 for output 2 at f = 3).
bool resizePicksBlocks(const onnc::Resize& pResize, int64_t pIn, int64_t pOut);

} // namespace qelv

#endif
