//===- V2Emitters.h - What the V2 emitter files call of each other --------===//
//
// The V2 register emitter (compiler/emit/v2) is written in two halves that
// call each other: the visitor with data movement, layout, constants,
// convolution, pooling and the model's input and output (one half), and the
// element-wise stage, precision conversion, activations, MatMul, layer norm,
// layout plans, look-up-table and recurrent-layer emitters (the other half).
// This header declares every type and function that one half uses of the
// other; everything else of a half stays in its own headers.
//
// The element-wise stage (EltwiseConfigurator), the precision converter
// (PrecisionConverter) and the activation emitters with their tile record
// (emitActivation, emitFusedActivation, ActivationTile) have headers of
// their own in qelv/emit/v2/: EltwiseConfigurator.h, PrecisionConverter.h,
// Activation.h.
//
// Conventions of both halves:
//   - the target context comes first and is borrowed;
//   - an operator record (std::shared_ptr<QELVOperator>) receives the tasks
//     an emitter appends, in the NPU's execution order;
//   - register tasks come from QELVTargetContext::createRegisterTask and are
//     held by shared pointer;
//   - tensors the emitter needs are passed by reference, optional ones as
//     pointers (null: none);
//   - an impossible configuration ends the compilation through qelv::fatal;
//     an unsupported one that the CPU can run makes the caller record
//     nothing (the operator then runs on the CPU).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_V2_V2EMITTERS_H
#define QELV_EMIT_V2_V2EMITTERS_H

#include <qelv/emit/OperatorRecord.h>
#include <qelv/emit/OutputCast.h>
#include <qelv/emit/RefusedOperators.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/SliceParams.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class BatchNormalization;
class Clip;
class ComputeOperator;
class Concat;
class Conv;
class Elu;
class HardSigmoid;
class HardSwish;
class GRU;
class LSTM;
class LeakyRelu;
class MatMul;
class OutputOperator;
class PRelu;
class Pad;
class Relu;
class Reshape;
class Resize;
class Sigmoid;
class Slice;
class Softplus;
class Tanh;
class Tensor;
class ThresholdedRelu;
class Transpose;
class cxAfterProc;
class cxGRU;
class cxGelu;
class cxHardSwish;
class cxLSTM;
class cxMish;
class cxSwish;
} // namespace onnc

namespace qelv {

class QELVLut;
class QELVOperator;
class QELVRegisterTask;
class QELVTensor;
class SubGraphManager;

namespace v2 {

typedef std::shared_ptr<QELVRegisterTask> TaskPtr;

//===----------------------------------------------------------------------===//
// Shared records
//===----------------------------------------------------------------------===//

/// Mode of one step of a transpose or reshape plan; the names are the task
/// name suffixes the plan executor gives.
enum TransposeMode : int32_t {
  kTransposeUnsupported = 0,
  kDull = 1,
  kC1HWC2_T_HWC = 2,
  kC1HWC2_T_WHC = 3,
  kC1HWC2_T_CHW = 4,
  kC1HWC2_T_CWH = 5,
  kHWC_T_C1HWC2 = 6,
  kCHW_T_C1HWC2 = 7,
  kCHW_T_HWC = 8,
  kHWC_T_CHW = 9,
  kTP_Pad = 10,
  kTP_Unpad = 11,
  kAB_BA = 13, ///< private copies of the AB->BA step wrappers
};

/// One step of a transpose or reshape plan (a value record).
struct TransposeStep {
  /// The optional stride overrides and the unpack task's extra value; an
  /// override of INT_MIN leaves the field the layout task computed.
  struct StrideOverrides {
    bool overrideStrides = false;
    int32_t override504C = INT_MIN;
    int32_t override5048 = INT_MIN;
    int32_t override4038 = INT_MIN;
    int32_t override4024 = INT_MIN;
    int32_t override40C0 = INT_MIN;
    int32_t extraValue = 0;
  };

  TransposeStep() = default;
  TransposeStep(int32_t pMode, const std::vector<int64_t>& pInShape,
                const std::vector<int64_t>& pOutShape, const StrideOverrides& pTail)
      : mode(pMode), inShape(pInShape), outShape(pOutShape) {
    setTail(pTail);
  }
  TransposeStep(int32_t pMode, const std::vector<int64_t>& pInShape,
                const std::vector<int64_t>& pOutShape, const std::vector<int64_t>& pPads,
                const std::vector<int64_t>& pUnpads)
      : mode(pMode), inShape(pInShape), outShape(pOutShape), pads(pPads), unpads(pUnpads) {}

  StrideOverrides tail() const {
    StrideOverrides t;
    t.overrideStrides = overrideStrides;
    t.override504C = override504C;
    t.override5048 = override5048;
    t.override4038 = override4038;
    t.override4024 = override4024;
    t.override40C0 = override40C0;
    t.extraValue = extraValue;
    return t;
  }
  void setTail(const StrideOverrides& pTail) {
    overrideStrides = pTail.overrideStrides;
    override504C = pTail.override504C;
    override5048 = pTail.override5048;
    override4038 = pTail.override4038;
    override4024 = pTail.override4024;
    override40C0 = pTail.override40C0;
    extraValue = pTail.extraValue;
  }

  int32_t mode = kTransposeUnsupported;
  std::vector<int64_t> inShape{0, 0, 0, 0};  ///< N, C, H, W positions
  std::vector<int64_t> outShape{0, 0, 0, 0};
  std::vector<int64_t> pads = std::vector<int64_t>(8, 0);   ///< ONNX Pad order (TP_Pad)
  std::vector<int64_t> unpads = std::vector<int64_t>(8, 0); ///< same order (TP_Unpad)
  bool overrideStrides = false;
  int32_t override504C = INT_MIN; ///< source surface jump
  int32_t override5048 = INT_MIN; ///< source line jump
  int32_t override4038 = INT_MIN; ///< both destination row gaps
  int32_t override4024 = INT_MIN; ///< destination line stride
  int32_t override40C0 = INT_MIN; ///< destination surface stride
  int32_t extraValue = 0;
};

typedef std::vector<TransposeStep> TransposePlan;

/// Starts, ends, axes and steps of a Slice, four entries each, indexed by
/// axis (N, C, H, W) (the emission support's record).
using qelv::SliceParams;

// Where the counts go in the after-processing and output operators
// (qelv/emit/OutputCast.h).
using qelv::AfterProcField;
using qelv::kAfterProcCastBase;
using qelv::kAfterProcCastBytes;
using qelv::kAfterProcCastCount;
using qelv::kAfterProcUnpackBytes;
using qelv::kAfterProcUnpackCount;
using qelv::kAfterProcUnpackOffset;

//===----------------------------------------------------------------------===//
// Element-wise, activation, layout and data-movement emitters that the
// visitor and the layout code call
//===----------------------------------------------------------------------===//

bool isPadSupported(const onnc::ComputeOperator& pPad);
void emitPadBorders(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    const onnc::Pad& pPad);
void emitBatchNormalization(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            const onnc::BatchNormalization& pOp);
bool isResizeSupported(QELVTargetContext& pContext, const onnc::Resize& pResize);
void emitResize(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const onnc::Resize& pResize);
/// Concat along axis 1, 2 or 3.
void emitConcat(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const onnc::Concat& pConcat, int32_t pAxis);
SliceParams makeSliceParams(QELVTargetContext& pContext, const onnc::Slice& pSlice);

/// Transpose and reshape plans and their executor.
bool buildTransposeSteps(QELVTargetContext& pContext, const onnc::Transpose& pOp,
                         TransposePlan& pPlan);
bool buildReshapeSteps(QELVTargetContext& pContext, const onnc::Reshape& pOp,
                       TransposePlan& pPlan);
bool planTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposePlan pPlan,
                   int32_t pStepBytes);
/// The C1HWC2 to CHW step (mode 4), also the MatMul chains' unpack.
bool emitTransposeStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                       bool pIsInt8);
/// The CHW to C1HWC2 step (mode 7), the MatMul chains' pack.
bool emitCHW_C1HWC2Step(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                        onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                        bool pIsInt8);
/// The transpose ABC -> BAC of a [S0, A, B, C] shape (one task).
void emitABC_T_BAC(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   onnc::Tensor& pInput, onnc::Tensor& pOutput,
                   const std::vector<int64_t>& pShape);

/// Tasks of one region of a crop, a split and a surface regroup.
void fillUnpadTask(QELVTargetContext& pContext, const TaskPtr& pTask, onnc::Tensor& pSource,
                   onnc::Tensor& pDestination, int32_t pN, int32_t pH0, int32_t pW0, int32_t pC0,
                   const int64_t* pPads);
void fillSplitTask(QELVTargetContext& pContext, onnc::Tensor& pInput, onnc::Tensor& pOutput,
                   int32_t pByteOffset, const TaskPtr& pTask, const Region& pRegion);
void appendSurfaceCopyTask(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                           onnc::Tensor& pInput, onnc::Tensor& pOutput,
                           const std::vector<int32_t>& pShape, int32_t pChannels,
                           const QELVPrecisionInfo& pPrecision);

/// The model's results and after-processing: the unpack out of the NPU
/// layout (tasks "_AfterProcUnpack").
bool checkAfterProc(QELVTargetContext& pContext, const onnc::cxAfterProc& pOp);
void emitOutputUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const onnc::OutputOperator& pOp);
void emitAfterProcUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                         const onnc::cxAfterProc& pOp, std::vector<int32_t> pLayout);

/// MatMul admission and the compute zones of its two chains.
bool checkMatMul(QELVTargetContext& pContext, const onnc::MatMul& pOp);
void planMatMulSubGraph(QELVTargetContext& pContext, onnc::Tensor& pA, onnc::Tensor& pB,
                        onnc::Tensor& pY, SubGraphManager& pManager);
void planMatMul2DSubGraph(QELVTargetContext& pContext, onnc::Tensor& pA, onnc::Tensor& pB,
                          onnc::Tensor& pY, SubGraphManager& pManager);

/// Look-up-table activations and recurrent layers (the visits hand over a
/// copy of the operator and of its generated table).
template <typename Activation>
void emitLutActivation(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const Activation& pOp, const QELVLut& pTable);
/// The recurrent layers: true when the layer's tasks are in the record;
/// false leaves the layer to the CPU (the visit then records nothing). An
/// LSTM variant the NPU cannot run (coupled input and forget gate,
/// peepholes) ends the compilation.
bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                 const onnc::LSTM& pOp);
bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::cxLSTM& pOp);
bool prepareGru(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::GRU& pOp);
bool prepareCxGru(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::cxGRU& pOp);

//===----------------------------------------------------------------------===//
// Data movement, layout, convolution and support tests that the element-wise
// half calls
//===----------------------------------------------------------------------===//

/// Whether the NPU takes a Div (float16 first input; rank rules): the
/// question every generation shares.
using qelv::isDivSupported;

/// The convolution's tasks (act1, act2: fused activations, may be null;
/// batchTiles: every batch item; usePlan: follow the tiling pass's plan).
void emitConv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
              const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
              bool pBatchTiles, bool pUsePlan);

/// A one-channel tensor spread over all channels of pY (layer norm).
void emitChannelBroadcast(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                          onnc::Tensor& pX, onnc::Tensor& pY);
/// A requantising copy over pY's shape, the source's batch broadcast.
void emitRegionCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
                    onnc::Tensor& pY);

/// The stage programming every data-movement task starts from (int16
/// formats on both stages).
void setDataMoveDefaults(QELVTargetContext& pContext, const TaskPtr& pTask);
/// Writes every set override of a step; unset ones leave their field.
void applyStrideOverrides(const TaskPtr& pTask, TransposeStep::StrideOverrides pOverrides);

/// Layout-conversion tasks, in 16-bit units (one task each; the caller
/// creates and appends it).
void setupUnpackTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                     QELVTensor& pDestination, const TransposeStep& pStep, int32_t pPixels,
                     int32_t pChannels16, int32_t pSurface, int32_t pSourceOffset,
                     int32_t pDestinationOffset);
void setupUnpackTransposeTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                              QELVTensor& pSource, QELVTensor& pDestination,
                              const TransposeStep& pStep, int32_t pHeight, int32_t pWidth,
                              int32_t pChannels16, int32_t pSourceOffset,
                              int32_t pDestinationOffset);
void setupPackTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                   QELVTensor& pDestination, int32_t pChannels16, int32_t pPixelStart,
                   int32_t pPixels, int32_t pSurface, int32_t pSourceOffset,
                   int32_t pDestinationOffset);
void setupC1hwc2ToChwTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                          QELVTensor& pDestination, int32_t pWidth, int32_t pHeight,
                          int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8);
bool setupC1hwc2ToCwhTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                          QELVTensor& pDestination, int32_t pWidth, int32_t pHeight,
                          int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8);
void setupChwToC1hwc2BlockTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                               QELVTensor& pSource, QELVTensor& pDestination, int32_t pSurface,
                               int32_t pChannels, int32_t pSourceOffset,
                               int32_t pDestinationOffset, bool pInt8);
void setupChwToC1hwc2GroupTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                               QELVTensor& pSource, QELVTensor& pDestination, int32_t pSurface,
                               int32_t pAlignedChannels, int32_t pPixels, int32_t pSourceOffset,
                               int32_t pDestinationOffset, bool pInt8);
void setupAbBaBlockTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                        QELVTensor& pDestination, int32_t pSurface, int32_t pAlignedChannels,
                        int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8);
void setupAbBaGroupTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                        QELVTensor& pDestination, int32_t pSurface, int32_t pAlignedChannels,
                        int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8);

/// Plan steps run by the plan executor: the "dull" copy (mode 1), the
/// padding (mode 10, pY's dims set to the padded shape by the caller), the
/// crop (mode 11, pX's dims set to the step's inShape) and C1HWC2 to CWH
/// (mode 5).
bool emitStepCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
                  onnc::Tensor& pY, const TransposeStep& pStep, bool pInt8);
void emitPadInteriorCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         onnc::Tensor& pX, onnc::Tensor& pY, const int64_t* pPads);
void emitUnpadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
                   onnc::Tensor& pY, const int64_t* pOffsets);
bool emitC1hwc2ToCwhStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         onnc::Tensor& pX, onnc::Tensor& pY, const TransposeStep& pStep,
                         bool pInt8);

/// A common channel split {a, m} of two tensors' C x H x W (units of 16
/// when pWide, else 8).
bool findChannelSplit(const std::vector<int64_t>& pA, const std::vector<int64_t>& pB,
                      std::pair<int64_t, int64_t>& pSplit, bool pWide);

/// Nearest upsample of pInput into pOutput (by integer scales, or by the
/// output sizes in pSecond).
void appendUpsampleTasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                         onnc::Tensor& pInput, onnc::Tensor& pOutput,
                         const std::vector<int32_t>& pInputShape,
                         const std::vector<int32_t>& pSecond, bool pByScales);

/// One tile of a Concat input into its channel slice of the output.
void emitConcatLayout(QELVTargetContext& pContext, onnc::Tensor& pSource,
                      onnc::Tensor& pDestination, int32_t pBatch, int32_t pBaseOffset,
                      const TaskPtr& pTask, Region pRegion);

/// The output stage writes a constant (float bits or an integer).
void setupConstantFill(const TaskPtr& pTask, bool pIsFloat, int32_t pIntValue, float pFloatValue);

} // namespace v2
} // namespace qelv

#endif
