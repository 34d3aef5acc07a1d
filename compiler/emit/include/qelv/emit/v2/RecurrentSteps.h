//===- RecurrentSteps.h - Time steps of V2 LSTM and GRU layers ------------===//
//
// A V2 recurrent layer has no task type of its own. Its emitter builds small
// proxy operators for each gate computation (a Conv per matrix product, Add,
// Mul, Sigmoid, Tanh), runs the ordinary V2 emitters on them, and then
// re-points the tasks they appended into the layer's compute zone, the time
// step's slice of the input projections, the gate's block of the weights
// and biases, or the layer's outputs:
//
//     int32_t first = qelv::getRegTaskCount(record);
//     qelv::v2::emitAdd(...);                                   // the proxy's tasks
//     first = qelv::v2::configureGruStepTasks(context, record, gru, &add, step,
//                                             map, first, 1, "add_ir");
//
// Each patch adds its offsets to the values the proxy emitter left in the
// address registers, so tiling offsets survive. The step name must be a key
// of the sub-operator map (fetchRnnMap); the layer emitters pass only those.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_V2_RECURRENTSTEPS_H
#define QELV_EMIT_V2_RECURRENTSTEPS_H

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/RNNStepRecord.h>
#include <qelv/emit/RecurrentLayer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace onnc {
class ComputeOperator;
class Tensor;
} // namespace onnc

namespace qelv {

class QELVOperator;

namespace v2 {

// The sub-operator map and its step kinds are qelv::RnnSubOpMap and
// qelv::RnnStepKind (qelv/emit/RecurrentLayer.h).
using ::qelv::RnnSubOpMap;

//===----------------------------------------------------------------------===//
// LSTM
//===----------------------------------------------------------------------===//

/// Re-addresses and renames the tasks [pFirstTask, count) of the record for
/// the step pStepName of gate pGate ("_seq" + step index + "_" + the step
/// name + the old name). Returns the record's task count. pProxy may be null
/// for the precision and copy steps.
int32_t configureLstmStepTasks(QELVTargetContext& pContext,
                               const std::shared_ptr<QELVOperator>& pRecord, const onnc::LSTM& pOp,
                               const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                               const RnnSubOpMap& pMap, int32_t pFirstTask, int32_t pGate,
                               const std::string& pStepName);
int32_t configureCxLstmStepTasks(QELVTargetContext& pContext,
                                 const std::shared_ptr<QELVOperator>& pRecord,
                                 const onnc::cxLSTM& pOp, const onnc::ComputeOperator* pProxy,
                                 const RNNStepRecord& pStep, const RnnSubOpMap& pMap,
                                 int32_t pFirstTask, int32_t pGate, const std::string& pStepName);

/// A requantising copy of pSource into pDestination and, when the copy is
/// spatial and an 8- or 16-bit channel count leaves part of the last atom,
/// a "_clrpad" pass that rewrites that atom with only its valid bytes.
void emitClearPadTask(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                      onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t pChannels);

/// Precision conversion of a hidden-state result into a tensor of another
/// layout (with a "_clrpad" pass when the channels leave a partial atom),
/// and of an initial state into the compute zone's element type.
void emitRnnOutputConvertTask(QELVTargetContext& pContext,
                              const std::shared_ptr<QELVOperator>& pRecord, onnc::Tensor& pSource,
                              onnc::Tensor& pDestination);
void emitRnnStateConvertTask(QELVTargetContext& pContext,
                             const std::shared_ptr<QELVOperator>& pRecord, onnc::Tensor& pSource,
                             onnc::Tensor& pDestination);

/// The LSTM variants V2 cannot run end the compilation (the emission
/// support's).
using qelv::recurrent::abortPeepholeCifgLstm;
using qelv::recurrent::failUnsupportedCifgLstm;
using qelv::recurrent::failUnsupportedPeepholeLstm;

//===----------------------------------------------------------------------===//
// GRU
//===----------------------------------------------------------------------===//

/// The body of configureGruStepTasks: pRnnOp is the GRU or cxGRU, with its
/// linear_before_reset attribute.
int32_t configureGruStepTasksOf(QELVTargetContext& pContext,
                                const std::shared_ptr<QELVOperator>& pRecord,
                                const onnc::ComputeOperator& pRnnOp, int64_t pLinearBeforeReset,
                                const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                                const RnnSubOpMap& pMap, int32_t pFirstTask, int32_t pGate,
                                const std::string& pStepName);

/// Re-addresses the tasks [pFirstTask, count) of the record for the step
/// pStepName of gate pGate (0 z, 1 r, 2 h). Returns the task count as found.
template <typename RnnOp, typename StepOp>
int32_t configureGruStepTasks(QELVTargetContext& pContext,
                              const std::shared_ptr<QELVOperator>& pRecord, const RnnOp& pRnnOp,
                              const StepOp* pProxy, const RNNStepRecord& pStep,
                              const RnnSubOpMap& pMap, int32_t pFirstTask, int32_t pGate,
                              const std::string& pStepName) {
  return configureGruStepTasksOf(pContext, pRecord, pRnnOp, pRnnOp.linear_before_reset.value(),
                                 pProxy, pStep, pMap, pFirstTask, pGate, pStepName);
}

/// Zone 16 <- (1 - z) (.) h~ (zones 12 and 14), one task.
void emitGruScaleTask(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                      onnc::Tensor& pZone, const RNNStepRecord& pStep);
/// Zone 17 <- z (.) h_prev + zone 16, one task; pPrevHidden holds h_prev at
/// the step's prevHiddenOffset.
void emitGruEwTask(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                   onnc::Tensor& pZone, onnc::Tensor& pPrevHidden, const RNNStepRecord& pStep);

} // namespace v2
} // namespace qelv

#endif
