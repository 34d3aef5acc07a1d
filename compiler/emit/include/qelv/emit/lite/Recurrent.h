//===- Recurrent.h - Lite GRU and LSTM layers --------------------------------===//
//
// A recurrent layer runs on the Lite NPU as one operator record holding the
// chain of its proxy steps (qelv/emit/RecurrentLayer.h): the Lite
// convolution, element-wise, table and copy emitters compute each step on
// views of the layer's tensors, and the rebinding routines below move the
// tasks each step appended into the layer's compute zone, the step's slice
// of the input projections, the gate's block of the weights and the
// layer's outputs.
//
//     OperatorRecord r = newRecord();
//     if (lite::prepareGru(context, r, gru))
//       recordIfEmitted(gru, r);
//
// A layer the chain does not cover stays on the CPU (false, nothing kept,
// the layer's set-up undone, the reason logged at I).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_RECURRENT_H
#define QELV_EMIT_LITE_RECURRENT_H

#include <qelv/emit/RecurrentLayer.h>
#include <qelv/emit/lite/LiteEmitters.h>

#include <cstdint>
#include <string>

namespace qelv {
namespace lite {

/// The whole layer into pRecord; false when it stays on the CPU.
bool prepareGru(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::GRU& pOp);
bool prepareCxGru(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::cxGRU& pOp);
bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                 const onnc::LSTM& pOp);
bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::cxLSTM& pOp);

/// Moves the record's tasks [pFirst, count) of the GRU step pName (gate
/// pGate, proxy pProxy; none for the copies) into the layer's tensors at
/// the places of pStep; returns the task count, the first task of the next
/// step. pLinearBeforeReset is the layer's attribute.
int32_t rebindGruSubTasks(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                          const onnc::ComputeOperator& pLayer, bool pLinearBeforeReset,
                          const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                          const RnnSubOpMap& pMap, int32_t pFirst, int32_t pGate,
                          const std::string& pName);
/// The same for a cxGRU layer.
int32_t emitCxGruGates(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::cxGRU& pLayer, const onnc::ComputeOperator* pProxy,
                       const RNNStepRecord& pStep, const RnnSubOpMap& pMap, int32_t pFirst,
                       int32_t pGate, const std::string& pName);

/// The LSTM twin of rebindGruSubTasks (LSTM and cxLSTM layers).
int32_t rebindLstmSubTasks(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::ComputeOperator& pLayer, const onnc::ComputeOperator* pProxy,
                           const RNNStepRecord& pStep, const RnnSubOpMap& pMap, int32_t pFirst,
                           int32_t pGate, const std::string& pName);

/// The two tasks of a GRU step's hidden-state update on the compute zone
/// pZone: (1 - z) x h~ into zone 16, then z x h(t-1) (pPrevious at the
/// step's previous-hidden offset) + zone 16 into zone 17.
void emitGruScaleTask(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      const onnc::Tensor& pZone, const RNNStepRecord& pStep);
void emitGruEwTask(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pZone, const onnc::Tensor& pPrevious,
                   const RNNStepRecord& pStep);

/// A copy of pSource into pDestination (pChannels channels of a one-row
/// plane, else the whole source); for int8 and int16 data of more than one
/// row a second task "_clrpad" zeroes the lanes of the last channel atom
/// beyond pChannels.
void emitClearPadTask(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                      int32_t pChannels);

} // namespace lite
} // namespace qelv

#endif
