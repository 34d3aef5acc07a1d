//===- V2Elementwise.h - The element-wise half's own V2 emitters ----------===//
//
// Emitters of the element-wise half of the V2 register emitter that the
// visitor does not call directly: the cores behind the operator emitters,
// the constant preparation, the single-task fillers and the layout steps.
// What the other half calls is declared in V2Emitters.h.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_V2_V2ELEMENTWISE_H
#define QELV_EMIT_V2_V2ELEMENTWISE_H

#include <qelv/emit/NewtonLoop.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/v2/V2Emitters.h>

namespace onnc {
class BatchNormalization;
class Div;
class Max;
class Min;
class Resize;
class Sub;
class cxLayerNorm;
} // namespace onnc

namespace qelv {
namespace v2 {

//===----------------------------------------------------------------------===//
// Element-wise operators
//===----------------------------------------------------------------------===//

/// One Add region with its availability flag and multi-core tags.
struct AddRegion {
  Region region{};
  bool available = false;
  int32_t cores = 1; ///< task set of one, two or three cores
  int32_t mask = 1;  ///< 1, 3 or 7
  int32_t index = 0; ///< the core of the region
};

/// The tile plans of Add and Mul (pActivation: the activation fused behind,
/// or null) and their cores, one task per region (pFold: the batch is one
/// pass of N x Ca channels).
void emitAddTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation);
void emitMulTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation);
void emitAdd(QELVTargetContext& pContext, const OperatorRecord& pRecord,
             const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation,
             int32_t pBatch, bool pFold, AddRegion pRegion);
void emitMul(QELVTargetContext& pContext, const OperatorRecord& pRecord,
             const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation,
             int32_t pBatch, bool pFold, Region pRegion, bool pAvailable);

/// Whether the NPU takes a Sub (a warning says why not).
bool checkSub(const onnc::ComputeOperator& pSub);
/// The region plans of Sub and Div and their cores.
void emitSubWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::Sub& pOp, bool pAvailable);
void emitDivWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::Div& pOp, bool pAvailable);
void emitSub(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Sub& pOp,
             int32_t pBatch, bool pAvailable, Region pRegion);
void emitDiv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Div& pOp,
             int32_t pBatch, bool pAvailable, Region pRegion);
/// The tile plan of Max or Min (of two inputs) and their cores.
void emitMaxTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp);
void emitMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Max& pOp,
             int32_t pBatch, bool pFold, bool pAvailable, Region pRegion);
void emitMin(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Min& pOp,
             int32_t pBatch, bool pFold, bool pAvailable, Region pRegion);

using ::qelv::prepareMaxConstant;
using ::qelv::prepareMinConstant;
using ::qelv::prepareMulConstant;
/// pFirst: the constant is the first input (the subtraction is reversed);
/// pScale: the feature's scale; pFullSize: the constant has the output's
/// four dims (a stage-3 operand whose scale factor carries the sign).
bool prepareSubConstant(QELVTargetContext& pContext, onnc::Tensor& pT, int pKind, bool pFirst,
                        float pScale, bool pFullSize);

//===----------------------------------------------------------------------===//
// Data movement
//===----------------------------------------------------------------------===//

/// One BatchNormalization tile: X x scale + bias (pFold: the batch is one
/// pass of N x Ca channels; pAvailable: both parameters are on the NPU).
void emitBatchNormCore(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::BatchNormalization& pOp, int32_t pBatch, bool pFold,
                       bool pAvailable, Region pRegion);

/// The float scales of a Resize's scales input (empty without data).
std::vector<float> resizeScales(const onnc::Resize& pResize);

/// The regroup copy of a surface of pShape (N, C, H, W), pRegroupBits the
/// channel count times the element bits.
void fillSurfaceCopyTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                         const std::vector<int32_t>& pShape, int32_t pRegroupBits,
                         const QELVPrecisionInfo& pPrecision);

//===----------------------------------------------------------------------===//
// Layout conversions (planners of one re-layout each; false after an error
// line, the tasks appended so far kept)
//===----------------------------------------------------------------------===//

bool emitC1HWC2_CHW_regtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                             const std::shared_ptr<QELVTensor>& pInput,
                             const std::shared_ptr<QELVTensor>& pOutput, TransposeStep pStep,
                             bool pInt8);
bool emitCHW_C1HWC2_regtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                             const std::shared_ptr<QELVTensor>& pInput,
                             const std::shared_ptr<QELVTensor>& pOutput, TransposeStep pStep,
                             bool pInt8);
/// One 16-bit task of each direction.
bool emitC1HWC2_CHW_16(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pInput,
                       QELVTensor& pOutput, int32_t pWidth, int32_t pHeight, int32_t pChannels,
                       int32_t pInputOffset, int32_t pOutputOffset);
bool emitCHW_C1HWC2_16(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pInput,
                       QELVTensor& pOutput, int32_t pSurf, int32_t pPixels, int32_t pChannels,
                       int32_t pInputOffset, int32_t pOutputOffset);
/// Why the unpack of pInput by pStep (C1HWC2 to HWC) does not fit the
/// NPU's limits, in emitUnpackRegtasks's words; empty when it fits. Takes
/// the step's shape into pInput, as the unpack does.
std::string unpackLimit(const QELVTargetContext& pContext, const std::shared_ptr<QELVTensor>& pInput,
                        const TransposeStep& pStep);
/// C1HWC2 to HWC, to WHC, HWC to C1HWC2, and the axis swap of [C, H x W].
bool emitUnpackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                        const std::shared_ptr<QELVTensor>& pInput,
                        const std::shared_ptr<QELVTensor>& pOutput, TransposeStep pStep);
bool emitUnpack_T(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                  const std::shared_ptr<QELVTensor>& pInput,
                  const std::shared_ptr<QELVTensor>& pOutput, TransposeStep pStep);
bool emitPackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const std::shared_ptr<QELVTensor>& pInput,
                      const std::shared_ptr<QELVTensor>& pOutput, TransposeStep pStep);
bool emitAB_BA_regtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                        const std::shared_ptr<QELVTensor>& pInput,
                        const std::shared_ptr<QELVTensor>& pOutput, TransposeStep pStep,
                        bool pInt8);

/// Plan steps over IR tensors (the modes 2, 3, 6 and 13, 8, 9).
bool emitUnpackStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep, bool pInt8);
bool emitUnpack_TStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                      bool pInt8);
bool emitPackStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep, bool pInt8);
bool emitAB_BAStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep, bool pInt8);
bool emitCHW_HWCStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                     bool pInt8);
bool emitHWC_CHWStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                     bool pInt8);

//===----------------------------------------------------------------------===//
// Transpose and reshape plans
//===----------------------------------------------------------------------===//

/// Appends the steps of a 4-D permutation (at least one; a single step of
/// mode 0 when the NPU cannot run it).
void buildTranspose4dSteps(QELVTargetContext& pContext, TransposePlan& pPlan,
                           const std::vector<int64_t>& pPerm, std::vector<int64_t> pInDims,
                           std::vector<int64_t> pOutDims, bool pInt8);

//===----------------------------------------------------------------------===//
// Square root and layer normalisation
//===----------------------------------------------------------------------===//

using ::qelv::getAlignedTensorBytes;

/// The square root of a float16 feature by Newton steps a <- (a + x / a) / 2:
/// one task fills the estimate with initialEstimate, each step appends a
/// quotient task (x / a into the buffer's second half), a sum task and a
/// halving task. The estimate buffer is twice getAlignedTensorBytes of x.
class SqrtLoop : public NewtonLoop {
public:
  explicit SqrtLoop(const std::string& pName);

  void emitStep(QELVTargetContext& pContext, onnc::Tensor& pOperand, onnc::Tensor& pEstimate,
                std::vector<int64_t> pShape) override;
  void emitInit(QELVTargetContext& pContext, onnc::Tensor& pEstimate, onnc::Tensor& pAgain,
                const std::vector<int64_t>& pShape) override;
  float residual(float pA, float pX) const override;
  float derivative(float pA, float pX) const override;
};

//===----------------------------------------------------------------------===//
// MatMul
//===----------------------------------------------------------------------===//

/// Bytes of one element of the MatMul chain: 1 for int8 operands without
/// zero points, else 2 (int8 with a zero point computes in float16).
int32_t matMulComputeBytes(const onnc::Tensor& pA, const onnc::Tensor& pB);

} // namespace v2
} // namespace qelv

#endif
