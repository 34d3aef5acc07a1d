//===- EmitCoreV2.h - The V2 visitor's own emitters -----------------------===//
//
// Records and emitters of the V2 visitor's half that only its own files
// call: upsample tiles, pooling, the convolution core and its tile record,
// data conversion, after-processing, the model's input and output, MatMul
// chains and the small shared routines. What the other half calls stands in
// qelv/emit/v2/V2Emitters.h.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_V2_EMITCOREV2_H
#define QELVC_EMIT_V2_EMITCOREV2_H

#include <qelv/emit/ActivationStage.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/ConvGeometry.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/emit/v2/V2Emitters.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
class Concat;
class ConvTranspose;
class Pad;
class Slice;
class Split;
class InputOperator;
class Tensor;
class cxDataConvert;
} // namespace onnc

namespace qelv {
namespace v2 {

//===----------------------------------------------------------------------===//
// Small routines
//===----------------------------------------------------------------------===//

/// Thrown by an emitter that finds the operator beyond the NPU's limits
/// where the CPU can run it: the visit logs the reason and records nothing.
struct EmitRefusal {
  std::string message;
};

/// (The emission support's splitEvenly.)
using qelv::splitEvenly;
/// dims[0] := 1.
void setBatchToOne(onnc::Tensor& pTensor);

/// The 4-D view {N, C, H, W} of a tensor (missing dims 1) as int64.
std::array<int64_t, 4> dims4Long(const onnc::Tensor& pTensor);

//===----------------------------------------------------------------------===//
// Tile copies (one task each; the caller creates and appends it)
//===----------------------------------------------------------------------===//

/// One unit-step Slice tile (origin in source coordinates).
void setupSliceTile(QELVTargetContext& pContext, onnc::Tensor& pSource, onnc::Tensor& pDestination,
                    const TaskPtr& pTask, const SliceParams& pSlice, int32_t pSourceBatch,
                    int32_t pDestinationBatch, int32_t pChannel, int32_t pRow, int32_t pColumn,
                    int32_t pChannels, int32_t pRows, int32_t pColumns);
/// One column of a width-reversing Slice.
void setupReverseSliceTile(QELVTargetContext& pContext, onnc::Tensor& pSource,
                           onnc::Tensor& pDestination, const TaskPtr& pTask,
                           const SliceParams& pSlice, int32_t pBatch, int32_t pChannel,
                           int32_t pRow, int32_t pSourceColumn, int32_t pDestinationColumn,
                           int32_t pChannels, int32_t pRows, int32_t pRowLength);
/// One tile of a feature into a padded one, at the begin pads (top, left):
/// pRows rows (0: as many as the tile height takes).
void setupPadTileCopy(QELVTargetContext& pContext, const TaskPtr& pTask, onnc::Tensor& pSource,
                      onnc::Tensor& pDestination, int32_t pN, int32_t pH0, int32_t pW0,
                      int32_t pC0, const int64_t* pPads, int32_t pRows = 0);

/// The region rule of a requantising copy: X read and Y written over the
/// region with Y's geometry (a source of fewer batches is read again for
/// every destination batch); nothing when the task carries a convolution.
void setupRegionTile(QELVTargetContext& pContext, const TaskPtr& pTask, onnc::Tensor& pX,
                     onnc::Tensor& pY, const Region& pRegion);

/// A cxDataConvert: a tiled requantising copy between tensors of one kind,
/// otherwise a precision conversion per batch and channel group.
void emitDataConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::ComputeOperator& pNode);

/// Concat and Split along the batch; unit-step and width-reversing Slice.
void emitBatchConcat(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::Concat& pConcat);
void emitBatchSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    const onnc::Split& pSplit);
/// Split along axis 1, 2 or 3.
void emitAxisSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Split& pSplit, int32_t pAxis);
/// Pad: the input into the interior, then the borders.
void emitPad(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Pad& pPad);

/// The steps of emitChannelBroadcast: a one-channel pX spread into the
/// first channel group of pY, that group copied into every other one.
void broadcastSingleChannel(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            onnc::Tensor& pX, onnc::Tensor& pY, int32_t pCopies);
void emitChannelBlockCopies(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            onnc::Tensor& pSource, onnc::Tensor& pY, int32_t pGroups);
void emitSliceCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Slice& pSlice, SliceParams pParams);
void emitReverseWidthSlice(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::Slice& pSlice, SliceParams pParams);

//===----------------------------------------------------------------------===//
// The model's ends
//===----------------------------------------------------------------------===//

/// The float32 conversion of an after-processing node's unpacked values
/// (pLayout: where the float32 values start in the output, their bytes).
void emitAfterProc(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                   const onnc::cxAfterProc& pOp, std::vector<int32_t> pLayout);
void emitAfterProcWithUnpack(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                             const onnc::cxAfterProc& pOp, const std::vector<int32_t>& pLayout);
/// The float32 conversion of an output operator's unpacked input 1 into
/// input 0.
void emitOutputConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                       const onnc::OutputOperator& pOp);
/// The task that fills the row padding of an 8-bit image input with its
/// normalisation means.
void emitInputStrideFill(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         const onnc::InputOperator& pOp);

//===----------------------------------------------------------------------===//
// MatMul
//===----------------------------------------------------------------------===//

/// One batch item of the vector chain (first input [N, M, K, 1]) and of
/// the matrix chain; false when a step could not be emitted.
bool emitMatMulVectorBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::MatMul& pOp, const SubGraphManager& pManager,
                           int32_t pBatch);
bool emitMatMulMatrixBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::MatMul& pOp, const SubGraphManager& pManager,
                           int32_t pBatch);

//===----------------------------------------------------------------------===//
// Nearest upsample
//===----------------------------------------------------------------------===//

struct UpsampleTile {
  int32_t inWidth = 0, inHeight = 0, inChannels = 0;
  int32_t outWidth = 0, outHeight = 0, outChannels = 0;
  int32_t lastRepeatW = 0, lastRepeatH = 0; ///< repeats of the last column / row
  int32_t factorW = 0, factorH = 0;         ///< repeats of every other column / row
  int32_t trimBottom = 0, skipTop = 0, skipLeft = 0, trimRight = 0;
  int32_t reserved[3] = {0, 0, 0};
};

std::vector<UpsampleTile> planUpsampleByScales(QELVTargetContext& pContext,
                                               const std::vector<int32_t>& pInputShape,
                                               const std::vector<int32_t>& pScales);
std::vector<UpsampleTile> planUpsampleBySizes(QELVTargetContext& pContext,
                                              const std::vector<int32_t>& pInputShape,
                                              const std::vector<int32_t>& pOutputShape);
void setupUpsampleTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                       const QELVPrecisionInfo& pPrecision, UpsampleTile pTile);
void appendUpsampleTileTasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                             onnc::Tensor& pInput, onnc::Tensor& pOutput,
                             const std::vector<UpsampleTile>& pTiles);

//===----------------------------------------------------------------------===//
// Layout conversion
//===----------------------------------------------------------------------===//

/// One C1HWC2 to CWH task per channel group and batch; false (tasks
/// appended so far kept) when a surface has alignment gaps.
bool appendC1hwc2ToCwhTasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                            QELVTensor& pSource, QELVTensor& pDestination, TransposeStep pStep,
                            bool pInt8);

//===----------------------------------------------------------------------===//
// Pooling
//===----------------------------------------------------------------------===//

using qelv::PoolGeometry;
using qelv::emitGlobalPoolBlocks;
using qelv::emitPoolWidthSegments;
using qelv::poolAverageCoefficient;
using qelv::poolWidthLimit;
/// One pooling operator (kernel -1: the whole plane); records it, or leaves
/// it to the CPU.
void emitPool(QELVTargetContext& pContext, onnc::Tensor& pX, onnc::Tensor& pY,
              std::array<int32_t, 2> pKernel, std::array<int32_t, 4> pPads,
              std::array<int32_t, 2> pStrides, const onnc::ComputeOperator& pNode, int32_t pMode,
              bool pTwoOutputs);

} // namespace v2
} // namespace qelv

namespace qelv {
namespace v2 {

//===----------------------------------------------------------------------===//
// Convolution
//===----------------------------------------------------------------------===//

/// One convolution tile, filled by the Conv and ConvTranspose emitters.
struct ConvParams {
  bool isDepthwise = false;
  bool auxMode = false;
  bool vectorInput = false;
  bool isArgbInput = false;
  bool isFirstRowSlice = false;
  bool isLastRowSlice = false;
  bool isFirstKernelGroup = false;
  bool isLastKernelGroup = false;
  bool hasBias = false;
  bool isKernelSplit = false;
  bool isWeightReuse = false;
  bool isBatchAsSurface = false;
  int32_t weightBanks = 0;
  int32_t disableFlag = 0;
  std::vector<int32_t> inputShape;      ///< N, C, H, W of the whole convolution
  int32_t alignedInputWidth = 0;
  std::vector<int32_t> tileInputShape;  ///< batch index, channels, rows, columns of the window
  std::vector<int32_t> tileWeightShape; ///< kernels, channels, kH, kW of the tile
  std::vector<int32_t> outputShape;     ///< N, K, H, W
  std::vector<int32_t> tileOutputShape; ///< batch index, kernels, rows, columns
  std::vector<int32_t> dilations;       ///< H, W
  std::vector<int32_t> strides;         ///< H, W
  std::vector<int32_t> tilePads;        ///< top, left, bottom, right
  int32_t inputByteOffset = 0;
  int32_t columnStart = 0;
  int32_t rowStart = 0;
  int32_t channelStart = 0;
  int32_t outputByteOffset = 0;
  int32_t weightByteOffset = 0;
  int32_t biasByteOffset = 0;
  QELVPrecisionInfo inputPrecision;
  QELVPrecisionInfo outputPrecision;
  int32_t coreFlags = 0;
  int32_t coreCount = 0;
};

/// emitConv reporting whether the convolution got its tasks: false (no task
/// left in the record) when it cannot be tiled within the CBUF or has no
/// plan of the tiling pass (pUsePlan); the plan is looked up under pPlanKey.
bool emitConvChecked(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::Conv& pConv, const onnc::ComputeOperator* pAct1,
                     const onnc::ComputeOperator* pAct2, bool pBatchTiles, bool pUsePlan,
                     const void* pPlanKey);
using ::qelv::fusedActivationView;
using ::qelv::wireFusedView;

/// Adds the fused activations behind a convolution to its task (the output
/// shift of an integer task is split first when a PRelu or LeakyRelu is
/// followed by a second activation).
void attachActivations(QELVTargetContext& pContext, const TaskPtr& pTask,
                       const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
                       const ActivationTile& pTile, int32_t pInputBits, bool pIntegerInput);

/// Programs one convolution tile into the task.
void emitConvCore(QELVTargetContext& pContext, const onnc::Conv& pConv, ConvParams pParams,
                  const TaskPtr& pTask);
/// The same for a transposed convolution (zero insertion by its strides).
void emitConvTransposeCore(QELVTargetContext& pContext, const onnc::ConvTranspose& pConv,
                           ConvParams pParams, const TaskPtr& pTask);
/// The convolution of a transposed convolution, fused activation or none.
void emitConvTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct);

/// The precision record of a tensor's kind, float32 taken as float16.
using qelv::convPrecisionOf;
/// Where element (pN, pC, pH, pW) of a feature of pDims and precision
/// pPrecision lies (for QELVTargetContext::getFeatureBytes).
inline FeaturePosition featurePosition(const QELVPrecisionInfo& pPrecision,
                                       const std::array<int32_t, 4>& pDims, int32_t pN,
                                       int32_t pC, int32_t pH, int32_t pW) {
  FeaturePosition at;
  at.bits = pPrecision.bits;
  at.bytes = pPrecision.bytes;
  at.precCode = pPrecision.stage_code;
  at.regCode = pPrecision.prec_code;
  at.sizeCode = pPrecision.width_code;
  at.N = pDims[0];
  at.C = pDims[1];
  at.H = pDims[2];
  at.W = pDims[3];
  at.n = pN;
  at.c = pC;
  at.h = pH;
  at.w = pW;
  return at;
}

/// x rounded up to a multiple of 4 when at least 2.
inline int32_t round4(int64_t pX) { return pX < 2 ? static_cast<int32_t>(pX) : alignUp(pX, 4); }

} // namespace v2
} // namespace qelv

#endif
