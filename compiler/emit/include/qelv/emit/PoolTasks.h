//===- PoolTasks.h - Pooling tasks shared by the generations ---------------===//
//
// The pooling blocks (0x6000 pooling unit, 0x7000 its reader) are laid out
// alike on V2 and Lite: one template task holds the kernel, strides, pads,
// precision and addresses of one batch item; an output wider than one task
// may produce is cut into width segments, and a global kernel beyond the
// largest window is pooled block by block into a scratch plane behind the
// output that a last task pools into the output. Each generation's emitter
// fills a PoolGeometry and a PoolSettings and writes its own pad values.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_POOLTASKS_H
#define QELV_EMIT_POOLTASKS_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <onnc/IR/Compute/Attributes.h>

namespace onnc {
class Tensor;
} // namespace onnc

struct QELVTargetContext;

namespace qelv {

class QELVOperator;
class QELVRegisterTask;

struct PoolGeometry {
  std::array<int32_t, 4> x;       ///< N, C, H, W of the input
  std::array<int32_t, 4> y;       ///< N, C, H, W of the output
  std::array<int32_t, 2> strides; ///< H, W
  std::array<int32_t, 2> kernel;  ///< H, W
  std::array<int32_t, 4> pads;    ///< top, left, bottom, right
  int32_t xOffset = 0;            ///< bytes of the current batch in X
  int32_t yOffset = 0;            ///< bytes of the current batch in Y
  int32_t bytes = 1;              ///< element bytes of X
  int32_t pixelBytes = 0;         ///< bytes of one pixel of a channel group
  int32_t scratchOffset = 0;      ///< bytes of Y before the partial plane of a global pool
  int32_t extraRows = 0;          ///< input rows below the last window
  int32_t extraColumns = 0;       ///< input columns right of the last window
  int32_t bottomPad = 0;          ///< the bottom pad the last window reaches into
  int32_t rightPad = 0;           ///< the right pad the last window reaches into
  int32_t averageCode = -1;       ///< the divisor form of the block tasks (-1: 0x6084's code)
};

/// What a generation writes differently into the template task.
struct PoolSettings {
  int32_t mode = 0;          ///< 0 average, 1 maximum
  int32_t averageCode = 0;   ///< the precision code that picks the divisor form
  int32_t stageCode = 0;     ///< 0x6084 bits 0-1
  int32_t readerCode = 0;    ///< 0x7030 bits 0-1
  bool bfloat16 = false;     ///< 0x6024 bit 31
  bool readerEnable = false; ///< 0x7018 bit 0
  int32_t channelGroup = 1;  ///< elements per channel group (channel rounding)
  int32_t surfaceAlign = 4;  ///< plane rounding
  bool severalOutputs = false;
};

/// The input and output geometry of one pooling: kernel -1 is the whole
/// plane; the bottom and right pads the last window reaches and the rows
/// and columns no window covers.
PoolGeometry makePoolGeometry(const onnc::Tensor& pX, const onnc::Tensor& pY,
                              std::array<int32_t, 2> pKernel, std::array<int32_t, 4> pPads,
                              std::array<int32_t, 2> pStrides);

/// The first two values of a kernel or strides attribute (missing ones
/// pDefault), and the first four of a pads attribute (missing ones 0).
std::array<int32_t, 2> poolPair(const onnc::IntsAttr& pList, int32_t pDefault);
std::array<int32_t, 4> poolQuad(const onnc::IntsAttr& pList);

/// Dilations of 1 are no dilation; any other stops the compilation (the
/// pooling unit has none), naming the pool pName.
void checkPoolDilations(const onnc::IntsAttr& pDilations, const std::string& pName);

/// The averaging factor 65536 / n of a window of n elements in the form the
/// precision code asks for (float16: the half pattern of 1/n plus 0x4000;
/// the integer codes: 65536 / n in single precision truncated toward zero,
/// 0xFFFF for n = 1). The unit multiplies a window's sum by it.
int32_t poolAverageCoefficient(int32_t pPrecisionCode, int32_t pCount);
/// The coefficients of a whole-plane average cut into blocks: every block
/// task's (rows, columns) and the last task's.
struct PoolBlockCoefficients {
  int32_t rowBlock = 0, columnBlock = 0;
  int32_t rowLast = 0, columnLast = 0;
};
/// A global average over pH x pW cut into pRowBlocks x pColumnBlocks
/// near-equal blocks: every block task multiplies its sum by the
/// coefficients of the largest block, so that no block's result passes the
/// element type's range (a smaller block's result lies nearer 0 than its
/// mean), and the last task multiplies the sum of the block results by the
/// largest block over the extent, which makes each pixel weigh 1 / (pH x pW)
/// however the blocks differ. The integer forms take the last coefficients
/// so that their product with the block coefficients (each truncated) is
/// 2^64 / (pH x pW) to the nearest, within the largest coefficient of the
/// fields. In the form of poolAverageCoefficient; pStage: the 17-bit integer
/// fields of the T3 and T4 pooling block (65536 for a count of 1,
/// stagePoolCoefficient).
PoolBlockCoefficients poolBlockCoefficients(int32_t pPrecisionCode, int32_t pRowBlocks, int32_t pH,
                                            int32_t pColumnBlocks, int32_t pW, bool pStage);
/// Widest output of one pool task for a kernel height and stride.
int32_t poolWidthLimit(int32_t pKernelHeight, int32_t pStrideHeight);
/// An average pool whose windows reach into the pad area (past the end of
/// the plane, or before its start): the pooling unit divides those by the
/// whole kernel, which is the average only with count_include_pad.
bool averagePoolReachesPads(const std::array<int32_t, 4>& pX, const std::array<int32_t, 4>& pY,
                            const std::array<int32_t, 2>& pKernel,
                            const std::array<int32_t, 2>& pStrides,
                            const std::array<int32_t, 4>& pPads);

/// The template task of one batch item (addresses at the geometry's
/// offsets), without the pad values.
void programPoolTask(QELVRegisterTask& pTask, const PoolGeometry& pGeometry,
                     const PoolSettings& pSettings, const std::string& pInput,
                     const std::string& pOutput);

void emitPoolWidthSegments(onnc::Tensor& pX, onnc::Tensor& pY,
                           const std::shared_ptr<QELVOperator>& pRecord,
                           const std::shared_ptr<QELVRegisterTask>& pTemplate,
                           QELVTargetContext& pContext, const PoolGeometry& pGeometry);
void emitGlobalPoolBlocks(onnc::Tensor& pX, onnc::Tensor& pY,
                          const std::shared_ptr<QELVOperator>& pRecord,
                          const std::shared_ptr<QELVRegisterTask>& pTemplate,
                          QELVTargetContext& pContext, const PoolGeometry& pGeometry);

} // namespace qelv

#endif
