//===- LayerNorm.cpp - Layer normalisation on the V2 NPU ------------------===//
//
// The chain of qelv/emit/LayerNormChain.h with V2's emitters of the steps:
// region copies for the masks and the affine stage, CBUF-checked 1x1
// convolutions for the reductions, V2's Sub, Div, channel broadcast and
// square-root loop; the reductions' zones are 32 bytes.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "EmitCoreV2.h"
#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/LayerNormChain.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace v2 {

namespace {

// Supplies the V2 versions of the steps that the shared layer normalisation chain asks for, and
// the visitor that runs the chain. emitLayerNormOnNpu drives the V2LayerNormSteps object, whose
// methods append tasks to one new record or adjust fields of a given task. The visitor registers
// that record only after the whole chain succeeded, so a refused layer leaves no partial task list
// behind.
class V2LayerNormSteps : public LayerNormSteps {
public:
  int32_t reductionZoneBytes(const LayerNormLayout&) const override { return 32; }

  bool copy(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pSource,
            onnc::Tensor& pDestination) override {
    emitRegionCopy(pContext, pRecord, pSource, pDestination);
    return true;
  }
  // The only step here whose result can be false: the convolution check may refuse, while the
  // other emitters called here give no result to pass on.
  bool convolve(QELVTargetContext& pContext, const Record& pRecord, const onnc::Conv& pConv) override {
    return emitConvChecked(pContext, pRecord, pConv, nullptr, nullptr, false, false, &pConv);
  }
  bool broadcast(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pSource,
                 onnc::Tensor& pDestination) override {
    emitChannelBroadcast(pContext, pRecord, pSource, pDestination);
    return true;
  }
  bool subtract(QELVTargetContext& pContext, const Record& pRecord, onnc::Sub& pSub) override {
    emitSubWhole(pContext, pRecord, pSub, false);
    return true;
  }
  bool divide(QELVTargetContext& pContext, const Record& pRecord, onnc::Div& pDiv) override {
    emitDivWhole(pContext, pRecord, pDiv, false);
    return true;
  }
  void squareRoot(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pOperand,
                  onnc::Tensor& pEstimate, const std::vector<int64_t>& pShape) override {
    // The loop collects its tasks in its own list, so they are appended afterwards, in order,
    // because each iteration builds on the estimate before it.
    SqrtLoop loop("sqrt");
    loop.iterations = NewtonLoop::kSqrtIterations;
    loop.initialEstimate = NewtonLoop::kSqrtInitialEstimate;
    loop.emit(pContext, pOperand, pEstimate, pShape);
    for (const TaskPtr& t : loop.tasks)
      pRecord->regTasks.push_back(t);
  }

  void reductionFields(QELVRegisterTask& pTask) const override { pTask.setReg5044Bits13_2(15); }
  void widenPartialSum(QELVTargetContext& pContext, const Task& pTask) const override {
    // The partial sum stays in single precision at the zone's second atom.
    PrecisionConverter wide(pContext, onnc::Value::kFloat16, onnc::Value::kFloat);
    wide.apply(pTask);
    // Set after apply so that the float32 output code is the last value written to this field.
    pTask->setReg4010Bits29_3(static_cast<uint32_t>(wide.outputInfo.prec_code));
  }
  // Counterpart of widenPartialSum: the task that picks up the partial sum must read it as single
  // precision.
  void readPartialSum(QELVTargetContext&, QELVRegisterTask& pTask) const override {
    pTask.setReg5044Bits4_1(1);
    pTask.setReg5044Bits15_3(2);
    pTask.setReg5044Bits5_2(2);
  }
};

} // namespace

// In query mode nothing is emitted or recorded.
void QELVRegisterEmitVisitorV2::visit(const onnc::cxLayerNorm& pOp) {
  if (m_Query)
    return;
  std::shared_ptr<QELVOperator> r = newRecord();
  V2LayerNormSteps steps;
  try {
    // There are two ways out without a record: a false result returns silently, an EmitRefusal is
    // logged with its reason. Either way r, with the tasks it already holds, is dropped.
    if (!emitLayerNormOnNpu(*m_Context, r, pOp, steps))
      return;
  } catch (const EmitRefusal& e) {
    QELV_LOG_W("LayerNorm %s: %s, fallback to CPU.", qelv::quoted(pOp.getInstanceName()).c_str(),
               e.message.c_str());
    return;
  }
  record(pOp, r);
}

} // namespace v2
} // namespace qelv
