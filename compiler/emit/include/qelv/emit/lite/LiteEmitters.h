//===- LiteEmitters.h - The routines of the Lite register emitter ---------===//
//
// What the Lite visits and emitters share: record and buffer creation, the
// small shape, kernel and scale utilities, the support checks, and the
// emitters the visits call. Every routine takes the target context first
// and reads the generation's figures from it (QELVTargetContext: atom_bits,
// surface_align, the cube limits), never as literals.
//
// An emitter appends its tasks to the record's task list in emission order
// and returns false (appending nothing it has not finished) when it meets a
// form it cannot program; the visit then leaves the operator to the CPU.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_LITEEMITTERS_H
#define QELV_EMIT_LITE_LITEEMITTERS_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/OperatorRecord.h>
#include <qelv/emit/RefusedOperators.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
class Conv;
class ConvTranspose;
class OutputOperator;
class Resize;
class Reshape;
class Tile;
} // namespace onnc

namespace qelv {

class QELVOperator;
class QELVRegisterTask;
class QELVTensor;

namespace lite {

typedef std::shared_ptr<QELVRegisterTask> TaskPtr;

/// The largest line gap a tile of more than one row may skip: the row gap
/// limit, within the 13 bits of the gap fields (0x4038, 0x5048 bits 19-31).
inline int32_t lineGapLimit(const QELVTargetContext& pContext) {
  return std::min<int32_t>(pContext.rowGapLimit(), (1 << 13) - 1);
}

//===----------------------------------------------------------------------===//
// Buffers
//===----------------------------------------------------------------------===//

/// A new NPU tensor buffer with its creation values (no data, host memory).
std::shared_ptr<QELVTensor> createTensorBuffer();

//===----------------------------------------------------------------------===//
// Shape, kernel and scale utilities
//===----------------------------------------------------------------------===//

/// The table activations (Sigmoid, Tanh, HardSwish, HardSigmoid, Softplus,
/// Elu, cxHardSwish, cxSwish, cxMish, cxGelu); false for null.
bool isLutActivation(const onnc::ComputeOperator* pOp);
/// Output columns one pooling task may produce for the kernel and stride.
int32_t getPoolTileWidth(int32_t pKernel, int32_t pStride);
bool exceedsPoolTileWidth(const std::vector<int64_t>& pOutShape, int32_t pStride, int32_t pKernel);
/// 0: both kernel sides within the pooling limit; 1: a whole-input kernel
/// without pads; -1: anything else.
int32_t classifyLargePoolKernel(const QELVTargetContext& pContext,
                                const std::vector<int64_t>& pInShape,
                                const std::array<int32_t, 2>& pKernel,
                                const std::array<int32_t, 4>& pPads);
/// A convolution along the height of width-1 tensors turned into one along
/// the width (shapes, strides, dilations and pads rewritten in place).
void transposeColumnConv(std::array<int64_t, 4>& pInput, std::array<int64_t, 4>& pWeight,
                         std::array<int64_t, 4>& pWeightCopy, std::array<int64_t, 4>& pOutput,
                         std::array<int32_t, 2>& pDilations, std::array<int32_t, 4>& pPads,
                         std::array<int32_t, 2>& pStrides);
/// A plane of n elements that exceeds the limits becomes g x n/g with g the
/// largest divisor of n not above sqrt(n) (each side capped). n >= 1.
void fitPlaneToLimits(int32_t pN, int32_t& pRows, int32_t& pColumns, int32_t pMaxRows,
                      int32_t pMaxColumns);
void setBatchToOne(onnc::Tensor& pTensor);
/// n values as equal as possible that add up to t.
std::vector<int32_t> splitEvenly(int32_t pTotal, int32_t pParts);
bool isReducedInputChannels(int32_t pChannels, int32_t pBits, int32_t pAtomBits);
std::vector<int64_t> toNc1hwc2Shape(const std::vector<int64_t>& pShape, int64_t pC2);
/// {padding to the next multiple of the unit (8, or 4 for any other
/// unit), value modulo the unit}.
std::array<int32_t, 2> alignPadding(int32_t pValue, int32_t pUnit);
int32_t channelUnitForBits(int32_t pBits);
bool isChannelMultiple(int32_t pValue, bool pWide);
/// The largest value not above a congruent to c modulo b (0 <= c < b).
int32_t alignToPhase(int32_t pA, int32_t pB, int32_t pC);
bool isBatchedPointwise(const std::vector<int64_t>& pA, const std::vector<int64_t>& pB, bool pEnable);
void placeFactor(int32_t pA, int32_t& pOut1, int32_t& pOut2, bool pFirst, bool pEnable);
std::array<int64_t, 4> addPads(const std::array<int64_t, 4>& pShape, const std::array<int64_t, 8>& pPads);
std::array<int64_t, 4> removePads(const std::array<int64_t, 4>& pShape,
                                  const std::array<int64_t, 8>& pPads);
int32_t selectDirectionCode(bool pFirst, bool pSecond);
/// A tensor of kind pKind aliasing pTensor's buffer, named <name>_afterproc.
std::unique_ptr<onnc::Tensor> makeAfterProcAlias(const onnc::Tensor& pTensor, int pKind);

/// Elements of one atom for the precision record (atom_bits / 8 / bytes).
int32_t atomElements(const QELVTargetContext& pContext, const QELVPrecisionInfo& pInfo);
/// The address group of the NPU layout: atom_bits / 16 for 4-byte elements
/// on Lite, else the elements per atom.
int32_t addressGroup(const QELVTargetContext& pContext, const QELVPrecisionInfo& pInfo);
/// An h x w plane rounded up to surface_align when it holds two elements
/// or more.
int32_t alignedPlane(const QELVTargetContext& pContext, int64_t pH, int64_t pW);
/// N, C, H, W of a tensor (missing trailing dims 1).
std::array<int64_t, 4> dims4(const onnc::Tensor& pTensor);

/// A constant with values in its host buffer.
inline bool hasData(const onnc::Tensor* pTensor) {
  return pTensor && pTensor->data && pTensor->data->size != 0 && pTensor->data->bytes();
}
/// The values of a constant's host buffer.
template <typename T> std::vector<T> valuesOf(const onnc::Tensor& pTensor) {
  std::vector<T> v(pTensor.data->size / sizeof(T));
  std::memcpy(v.data(), pTensor.data->bytes(), v.size() * sizeof(T));
  return v;
}

//===----------------------------------------------------------------------===//
// Support checks (the visit leaves the operator to the CPU on false)
//===----------------------------------------------------------------------===//

bool isOutputEmittable(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOutput);
bool isResizeSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pResize);
bool isReshapeSupported(const onnc::ComputeOperator& pReshape);
bool isTileSupported(const onnc::ComputeOperator& pTile);
using qelv::isDivSupported;

//===----------------------------------------------------------------------===//
// Convolution
//===----------------------------------------------------------------------===//

/// One tile of a convolution: what the planner hands the convolution core.
struct ConvParams {
  bool depthwise = false;
  bool transposed = false;
  bool fromModelInput = false;
  bool firstRowTile = false;
  bool lastRowTile = false;
  bool firstKernelGroup = false;
  bool lastKernelGroup = false;
  bool hasBias = false;
  bool kernelsSplit = false;     ///< the kernels are computed in more than one group
  bool weightsResident = false;  ///< the weights may stay loaded across tasks
  bool batchedPointwise = false; ///< one task per image of a 1x1 convolution on a 1x1 feature
  int32_t weightBanks = 0;
  std::array<int32_t, 4> inputShape{};  ///< N, C, H, W
  int32_t lineWidth = 0;                ///< W, or an image input's aligned width
  std::array<int32_t, 4> inputTile{};   ///< batch index, channels, rows, columns
  std::array<int32_t, 4> weightTile{};  ///< kernels, channels, KH, KW
  std::array<int32_t, 4> outputShape{}; ///< N, K, OH, OW
  std::array<int32_t, 4> outputTile{};  ///< N, kernels, rows, columns
  std::array<int32_t, 2> dilations{{1, 1}};
  std::array<int32_t, 2> strides{{1, 1}};
  std::array<int32_t, 4> tilePads{};    ///< top, left, bottom, right
  int32_t inputOffset = 0;
  int32_t inputColumn = 0, inputRow = 0, channelStart = 0;
  int32_t outputOffset = 0, weightOffset = 0, biasOffset = 0;
  QELVPrecisionInfo inputPrecision, outputPrecision;
};

/// The part of an output one task writes (for the fused activations).
struct ActivationRegion {
  int32_t batch = 0, rows = 0, columns = 0, channels = 0;
  int32_t rowStart = 0, columnStart = 0, channelStart = 0;
  /// The rows of a stand-alone tile; 0: as many as the tile height takes.
  int32_t tileRows = 0;
};

/// The convolution's tasks, one per tile, kernel group and batch task, in
/// that order, with the fused activations (none: null). False (and the
/// record left without a complete programme, so the caller drops it) when
/// the convolution cannot be tiled for the banks, with a W line naming why.
bool emitConv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
              const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
              bool pStandalone);

/// The fetch, compute, requantisation and output stages of one tile.
void emitConvCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                  const ConvParams& pParams, const TaskPtr& pTask);

/// The tasks of a transposed convolution, one per column tile, row tile and
/// kernel group of every image, with the fused activation (none: null).
/// False (nothing appended) when it cannot be tiled, with a W line naming why.
bool emitConvTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct);

/// One tile of a transposed convolution: the convolution core's programme
/// over the zero-inserted input, with whole input and output addresses.
void emitConvTransposeCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                           const ConvParams& pParams, const TaskPtr& pTask);

/// Adds a fused activation (or Add, Mul) to a filled task: 0 when it did,
/// -1 for a kind it cannot fuse (the task is then unchanged). A float16 Elu
/// is fused only for a caller that appends the table pass after its tasks
/// (pTablePass; the convolution, through emitPostConvLutActivation): the
/// task alone leaves float32 table results.
int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator* pActivation,
                        const TaskPtr& pTask, const ActivationRegion& pRegion, bool pTablePass = false);

/// After the tasks of a convolution fused with pActivation: for an Elu, the
/// float16 table pass (emitEluPostConvPass) with the table the Elu visit
/// builds, the output's buffer reserved for the float32 results the
/// convolution's tasks write at twice their offsets; 0. Any other
/// activation: nothing, -1.
int emitPostConvLutActivation(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                              const onnc::ComputeOperator& pActivation);

//===----------------------------------------------------------------------===//
// Pooling
//===----------------------------------------------------------------------===//

/// The tasks of one pooling (kernel -1: the whole plane; mode 0 average, 1
/// maximum), one template per batch item; false (nothing appended) when the
/// pooling unit cannot compute it, which leaves it to the CPU.
bool emitPool(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
              onnc::Tensor& pY, std::array<int32_t, 2> pKernel, std::array<int32_t, 4> pPads,
              std::array<int32_t, 2> pStrides, int32_t pMode, bool pSeveralOutputs);

//===----------------------------------------------------------------------===//
// Layout steps, data conversion and the model's outputs
//===----------------------------------------------------------------------===//

/// The data-movement stage of a layout step: int16 elements in and out.
void setDataMoveDefaults(QELVTargetContext& pContext, QELVRegisterTask& pTask);
/// An int16 move of pA lines (at most 8) of pB lanes grouped into one task:
/// source lines pC atoms apart, destination lines pD lanes apart.
void setupLineMoveTask(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                       const std::string& pSource, const std::string& pDestination, int32_t pA,
                       int32_t pB, int32_t pC, int32_t pD, int32_t pSourceOffset,
                       int32_t pDestinationOffset);
/// One step of a transpose plan: its mode (0: no NPU plan, 1 "dull", 2
/// "C1HWC2_T_HWC", 3 "C1HWC2_T_WHC", 6 "HWC_T_C1HWC2", 10 "TP_Pad", 11
/// "TP_Unpad"), the shapes it reads and writes (N, C, H, W), the pad and
/// unpad amounts (begins then ends) and the stride overrides (INT_MIN:
/// unset) with their flag.
struct TransposeStep {
  TransposeStep() {}
  TransposeStep(int32_t pMode, const std::array<int64_t, 4>& pIn, const std::array<int64_t, 4>& pOut)
      : mode(pMode), inShape(pIn), outShape(pOut) {}
  /// A step whose tasks take the stride overrides pParams when pFlag is set.
  TransposeStep(int32_t pMode, const std::array<int64_t, 4>& pIn, const std::array<int64_t, 4>& pOut,
                bool pFlag, const std::array<int32_t, 5>& pParams)
      : mode(pMode), inShape(pIn), outShape(pOut), flag(pFlag), params(pParams) {}
  /// A pad or unpad step with its amounts.
  TransposeStep(int32_t pMode, const std::array<int64_t, 4>& pIn, const std::array<int64_t, 4>& pOut,
                const std::array<int64_t, 8>& pPads, const std::array<int64_t, 8>& pUnpads)
      : mode(pMode), inShape(pIn), outShape(pOut), pads(pPads), unpads(pUnpads) {}
  int32_t mode = 0;
  std::array<int64_t, 4> inShape{};
  std::array<int64_t, 4> outShape{};
  std::array<int64_t, 8> pads{};
  std::array<int64_t, 8> unpads{};
  bool flag = false;
  std::array<int32_t, 5> params{{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}};
};

/// Writes each of the overrides (0x504C, 0x5048, both halves of 0x4038,
/// 0x4024, 0x40C0 strides, in that order) that is not INT_MIN.
void applyStrideOverrides(QELVRegisterTask& pTask, const std::array<int32_t, 5>& pOverrides);
/// The grouped 32-bit move of a transpose step: pA x pB pixels of pC lanes
/// (a multiple of the atom's lanes), eight lines a group; the step's
/// overrides apply when its flag is set.
void setupTransposeStepTask(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                            const std::string& pSource, const std::string& pDestination,
                            const TransposeStep& pStep, int32_t pA, int32_t pB, int32_t pC,
                            int32_t pSourceOffset, int32_t pDestinationOffset);
/// The int16 line move without line grouping: pA lanes; pLines = {lines,
/// destination stride, source offset, destination offset}.
void setupLineMoveTaskVariant(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                              const std::string& pSource, const std::string& pDestination,
                              int32_t pA, const std::array<int32_t, 4>& pLines);
/// "C1HWC2_T_WHC": one grouped task per batch item; a plane of a number of
/// pixels not a multiple of 8 stops the compilation; false (nothing
/// appended) when a pixel's channels are no whole group of 32-bit lanes.
bool emitUnpackTransposedRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                                  const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                                  const TransposeStep& pStep);
/// "HWC_T_C1HWC2": pixel-major pSource packed into channel groups, at most
/// eight channel atoms a task.
bool emitPackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                      const TransposeStep& pStep);
/// The tile at (pBatch, pRow, pColumn, pChannel) of pDestination copied from
/// pSource, whose extent is the destination's plus the amounts (begins then
/// ends of N, C, H, W; negative amounts crop the source).
void setupUnpadTile(QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pSource,
                    const onnc::Tensor& pDestination, int32_t pBatch, int32_t pRow, int32_t pColumn,
                    int32_t pChannel, const std::array<int64_t, 8>& pUnpads);
/// The whole pOutput copied from pInput through the amounts, tile by tile.
bool emitUnpadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                   const std::array<int64_t, 8>& pUnpads);
/// The whole pInput copied into pOutput shifted by the begin amounts of H
/// and W, tile by tile (the interior of a pad).
bool emitPadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                 const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                 const std::array<int64_t, 8>& pPads);

/// NC1HWC2 pSource into the pixel-major pDestination (N x H x W pixels of
/// all channels), eight pixels a task; a step of mode other than 0 gives
/// the shape the source is read as.
void emitUnpackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                        const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                        const TransposeStep& pStep = TransposeStep());

/// One expansion of the post-processing stage: input width, height,
/// channels; output width, height, channels; kernel width, height; stride
/// width, height; top, bottom, left, right crops; second-operand values.
typedef std::array<int32_t, 17> UpsampleRecord;
/// Every element repeated by the factors (N, C, H, W): kernel = stride.
UpsampleRecord planUpsampleByFactor(const std::array<int32_t, 4>& pIn,
                                    const std::array<int32_t, 4>& pFactors);
/// The expansion from input to output sizes: the whole factor of each
/// axis; kernel and stride 0 for an axis whose output is no multiple of its
/// input within the window limit.
UpsampleRecord planUpsampleBySize(const QELVTargetContext& pContext,
                                  const std::array<int32_t, 4>& pIn,
                                  const std::array<int32_t, 4>& pOut);
void setupUpsampleStage(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                        const QELVPrecisionInfo& pInfo, const UpsampleRecord& pRecord);
/// One expansion task per batch item; false (nothing appended) for a plan
/// that does not give the output's shape and layout.
bool emitUpsample(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                  const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                  const UpsampleRecord& pPlan);

/// The plan of a Transpose into pPlan; true when the NPU runs it.
bool isTransposeSupported(QELVTargetContext& pContext, const onnc::ComputeOperator& pTranspose,
                          std::vector<TransposeStep>& pPlan);
/// Appends the one step of a 4-D permutation.
void selectTransposeStep4d(QELVTargetContext& pContext, std::vector<TransposeStep>& pPlan,
                           const std::vector<int64_t>& pPerm, const std::vector<int64_t>& pIn,
                           const std::vector<int64_t>& pOut, bool pInt8);
/// The tasks of every step, chained through pOutput's buffer (step k reads
/// what step k - 1 wrote pStepBytes x k bytes into it); false (nothing
/// appended) for a step without an executor here.
bool planTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                   const std::vector<TransposeStep>& pPlan, int32_t pStepBytes);
/// The emission of a Transpose by pPlan: the output's room for the steps
/// reserved (whatever the outcome), then, when pRun, the record of the
/// plan's tasks; null when nothing runs on the NPU.
OperatorRecord emitTransposePlan(QELVTargetContext& pContext, const onnc::ComputeOperator& pTranspose,
                                 const std::vector<TransposeStep>& pPlan, bool pRun);
/// A cxDataConvert (or a temporary one of a cast stage): a tiled
/// requantising copy between tensors of one element type, otherwise a
/// precision conversion per batch item and channel chunk.
void emitDataConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::ComputeOperator& pOp);
/// The precision conversion of pSource into pDestination (another element
/// type) per batch item and channel chunk; pNamed names the converter (the
/// last input of a cxDataConvert, else the source).
void emitPrecisionChange(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         onnc::Tensor& pSource, onnc::Tensor& pNamed, onnc::Tensor& pDestination);
/// The element types the NPU converts between.
bool isConvertible(onnc::Value::Type pKind);

//===----------------------------------------------------------------------===//
// Data movement (requantising copies tile by tile)
//===----------------------------------------------------------------------===//

/// Starts and ends (exclusive), axes and steps of a Slice, N, C, H, W.
struct SliceParams {
  std::array<int64_t, 4> starts{{0, 0, 0, 0}};
  std::array<int64_t, 4> ends{{-1, -1, -1, -1}};
  std::array<int64_t, 4> axes{{0, 1, 2, 3}};
  std::array<int64_t, 4> steps{{1, 1, 1, 1}};
};

/// The precision fields of a stage that reads and writes elements of p.
void setTaskPrecision(const QELVTargetContext& pContext, QELVRegisterTask& pTask,
                      const QELVPrecisionInfo& pInfo);
/// The constant the output stage writes instead of its operand.
void setConstantOperand(QELVRegisterTask& pTask, bool pFloat, int32_t pInt, float pFloatValue);

/// A task set up as a requantising copy of pSource (its cube and
/// addresses, channel count pChannels or the source's own) into
/// pDestination, with the byte offsets added to both addresses, its stage
/// completed; null when the task's units are taken.
TaskPtr beginCopyTask(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                      const onnc::Tensor& pDestination, int32_t pChannels, int32_t pInOffset,
                      int32_t pOutOffset);
/// Appends a copy task to the record.
void finishCopyTask(const OperatorRecord& pRecord, const TaskPtr& pTask);

/// Tile routines: the cube, strides and addresses of one tile.
void emitConcatLayout(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                      const onnc::Tensor& pDestination, int32_t pBatch, int32_t pRow,
                      int32_t pColumn, int32_t pChannel, int32_t pOffset, QELVRegisterTask& pTask);
void setupSliceTile(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                    const onnc::Tensor& pDestination, QELVRegisterTask& pTask,
                    const std::array<int64_t, 4>& pStarts, int32_t pSrcBatch, int32_t pDstBatch,
                    int32_t pChannel, int32_t pRow, int32_t pColumn, int32_t pChannels,
                    int32_t pHeight, int32_t pWidth);
void setupReverseSliceTile(QELVTargetContext& pContext, const onnc::Tensor& pSource,
                           const onnc::Tensor& pDestination, QELVRegisterTask& pTask,
                           const std::array<int64_t, 4>& pStarts, int32_t pBatch, int32_t pChannel,
                           int32_t pRow, int32_t pSrcColumn, int32_t pDstColumn, int32_t pChannels,
                           int32_t pHeight, int32_t pPitch);
void setupPadTile(QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pSource,
                  const onnc::Tensor& pDestination, int32_t pBatch, int32_t pRow, int32_t pColumn,
                  int32_t pChannel, const std::array<int64_t, 8>& pPads);
void setupSplitTile(QELVTargetContext& pContext, const onnc::Tensor& pInput,
                    const onnc::Tensor& pOutput, int32_t pSrcOffset, QELVRegisterTask& pTask,
                    const std::array<int32_t, 8>& pRegion);

/// The emitters; false (nothing appended) when a tile's task cannot be set
/// up.
bool emitTiledCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput);
bool emitConcat(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const onnc::ComputeOperator& pConcat, int32_t pAxis);
/// A float32 constant input of a Concat brought into the form the Concat's
/// copies read: packed in the channel-group layout of the quantisation type
/// pDtype ("float16" or "int8"), the tensor itself converted to that type,
/// the packed record registered under its name. False for any other tensor
/// (and, logged, for another type name: the tensor stays float32).
bool packConcatConstInput(QELVTargetContext& pContext, onnc::Tensor& pTensor, const std::string& pDtype);
bool emitSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord,
               const onnc::ComputeOperator& pSplit, int32_t pAxis);
SliceParams buildSliceParams(const onnc::ComputeOperator& pSlice);
bool emitSliceForward(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      const onnc::ComputeOperator& pSlice, const SliceParams& pParams);
bool emitSliceReverseWidth(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::ComputeOperator& pSlice, const SliceParams& pParams);
bool isPadSupported(const onnc::ComputeOperator& pPad);
bool emitPad(QELVTargetContext& pContext, const OperatorRecord& pRecord,
             const onnc::ComputeOperator& pPad);

//===----------------------------------------------------------------------===//
// Requantisation by channel chunks, channel broadcast
//===----------------------------------------------------------------------===//

class PrecisionConverter;

/// The output stage's constants that requantise pInput's values into
/// pOutput's: offset = z_out - z_in x ratio (ties to even), the 16-bit
/// mantissa and the shift of ratio = s_in / s_out.
struct RequantConstants {
  int32_t offset = 0;
  int16_t mantissa = 1;
  int32_t shift = 0;
};
RequantConstants requantConstants(const onnc::Tensor& pInput, const onnc::Tensor& pOutput);

/// pInput (one pixel per channel plane, as recurrent-layer vectors) into
/// pOutput of the same shape, one "_prectrans" task of pConverter per chunk
/// of at most pChunkLimit channels (below 1: the cube's channel limit),
/// each writing the requantisation constants of the two tensors' first
/// scale and zero point.
void emitChunkedRequantize(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                           const PrecisionConverter& pConverter, int32_t pChunkLimit);

/// The element-wise stage's units and operand reads of pTask bypassed (the
/// data passes through to the output stage).
void bypassStageUnits(QELVTargetContext& pContext, QELVRegisterTask& pTask);
/// A pass-through task whose units are bypassed and whose output stage
/// regroups the data of pShape by pBits bits.
void setupRegroupTask(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                      const std::array<int32_t, 4>& pShape, int32_t pBits, const QELVPrecisionInfo& pInfo);
/// The regroup task of pCount x the element bits from pSource onto
/// pDestination, appended.
void appendSurfaceCopyTask(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                           const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                           const std::array<int32_t, 4>& pShape, int32_t pCount,
                           const QELVPrecisionInfo& pInfo);
/// The first channel group of pOutput copied into every group of pView (a
/// view of pOutput's buffer), as many groups a task as the cube holds.
bool emitChannelGroupReplicate(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                               const onnc::Tensor& pView, const onnc::Tensor& pOutput);
/// The one channel of pInput (N x 1 x H x W) repeated into pRatio channels
/// of pOutput; more channels in pInput are a fatal error.
bool emitSingleChannelBroadcast(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                                const onnc::Tensor& pInput, const onnc::Tensor& pOutput, int32_t pRatio);
/// pOutput's channels all repeat pInput's one channel; nothing when pInput
/// has as many channels as pOutput or more. False (tasks of this call may be
/// appended: drop the record) when a task cannot be set up.
bool emitChannelBroadcast(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                          const onnc::Tensor& pInput, const onnc::Tensor& pOutput);

} // namespace lite
} // namespace qelv

#endif
