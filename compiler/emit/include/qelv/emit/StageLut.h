//===- StageLut.h - Look-up-table activations on the T3/T4 stage ----------===//
//
// The table passes of a smooth activation (Sigmoid, Tanh, Softplus,
// HardSigmoid, HardSwish, cxHardSwish, Elu, cxSwish, cxMish, cxGelu) on
// T3 and T4 tasks, and the table's upload stream, once per table name, in
// the target context's LUT map:
//
//     std::unique_ptr<qelv::QELVLut> table = qelv::makeActivationLut(op);
//     std::string why = qelv::emitStageLutActivation(ctx, record, x, y, *table, widen);
//
// A float16 table that does not saturate computes in float32: the
// generation's widening converts the table pass and programs the pass back
// to float16 (without one such a table is refused).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_STAGELUT_H
#define QELV_EMIT_STAGELUT_H

#include <qelv/QELVTargetContext.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
class Tensor;
} // namespace onnc

namespace qelv {

class QELVLut;
class QELVOperator;
class QELVRegisterTask;
struct RegEntry;

typedef std::shared_ptr<QELVRegisterTask> StageTask;

/// Converts the table pass pTable of pInput to a float32 result and
/// programs pBack, a fresh table-shaped pass over the output, back to
/// float16 (pMultiplier: the float16 output multiplier, applied twice).
typedef std::function<void(const StageTask& pTable, const StageTask& pBack, const onnc::Tensor& pInput,
                           uint16_t pMultiplier)>
    LutWidening;

/// An in-place int8 pass over a 16-byte placeholder named pName: the task
/// whose commands head a LUT upload.
StageTask createLutRegisterTask(QELVTargetContext& pContext, const std::string& pName);
/// The upload stream of a table: the load task's commands, then the two
/// tables of 513 entries (entry 512 in both).
std::vector<RegEntry> buildLutUpload(QELVTargetContext& pContext, const QELVLut& pLut);
/// Data cube, enables and precision fields of one LUT pass.
void setupLutTask(QELVTargetContext& pContext, const StageTask& pTask, int32_t pWidth, int32_t pHeight,
                  int32_t pChannels, int32_t pSurface, const QELVPrecisionInfo& pPrecision);
/// Index conversion, output rescale and LUT control registers of a pass
/// (pLut's fixed-point input scale is stored in it).
void setupLutOutput(QELVLut& pLut, const StageTask& pTask, const onnc::Tensor& pX, const onnc::Tensor& pY);

/// The tasks of a LUT activation of pX into pY appended to the record and
/// the table's upload registered; why it cannot (nothing registered, the
/// record's tasks to be dropped by the caller), or empty.
std::string emitStageLutActivation(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::Tensor& pX,
                                   const onnc::Tensor& pY, const QELVLut& pLut, const LutWidening& pWiden);

/// An input of an element type the table passes read (int8, int16,
/// float16) and an output.
bool isLutKind(const onnc::ComputeOperator& pOp);
/// The table of an activation of the table kinds, null for another kind.
std::unique_ptr<QELVLut> makeActivationLut(const onnc::ComputeOperator& pOp);
/// Names the record's first task after a table not named after the kind.
void nameLutRecord(QELVOperator& pRecord, const onnc::ComputeOperator& pOp, const QELVLut& pLut);

} // namespace qelv

#endif
