//===- RecurrentLayers.cpp - V2 LSTM layers -------------------------------===//
//
// A V2 recurrent layer is a chain of proxy steps per time step (matrix
// products on the convolution engine, gate sums and products on the
// element-wise stage, look-up-table activations), re-addressed into the
// layer's compute zone by the step patches of RecurrentSteps.h (the GRU's
// chain: GruLayer.cpp). Until the LSTM's chain is emitted, LSTM layers stay
// on the CPU: an operator the NPU would run with only part of its tasks
// computes nothing.
//
// The LSTM variants the NPU cannot run at all (a coupled input and forget
// gate, peephole weights) end the compilation.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/v2/RecurrentSteps.h>

namespace qelv {
namespace v2 {

namespace {

/// The peephole input (7) exists and holds data.
bool hasPeephole(const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() <= 7)
    return false;
  const auto* p = static_cast<const onnc::Tensor*>(pOp.getInput(7));
  return p && !p->getName().empty() && p->data && p->data->size > 0;
}

void checkLstmVariant(const onnc::ComputeOperator& pOp, int64_t pInputForget) {
  const bool cifg = pInputForget != 0;
  const bool peephole = hasPeephole(pOp);
  if (cifg && peephole)
    abortPeepholeCifgLstm();
  if (cifg)
    failUnsupportedCifgLstm();
  if (peephole)
    failUnsupportedPeepholeLstm();
}

bool leaveToCpu(const char* pKind, const onnc::ComputeOperator& pOp) {
  QELV_LOG_I("%s %s runs on the CPU: its recurrent chain is not emitted for this target yet.",
             pKind, pOp.getName().str().c_str());
  return false;
}

} // namespace

bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp) {
  (void)pContext;
  (void)pRecord;
  checkLstmVariant(pOp, pOp.input_forget.value());
  return leaveToCpu("LSTM", pOp);
}

bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::cxLSTM& pOp) {
  (void)pContext;
  (void)pRecord;
  checkLstmVariant(pOp, pOp.input_forget.value());
  return leaveToCpu("cxLSTM", pOp);
}

} // namespace v2
} // namespace qelv
