//===- LayerNorm.cpp - Layer normalisation on the Lite NPU ----------------===//
//
// The chain of qelv/emit/LayerNormChain.h with the Lite emitters of the
// steps: tiled copies for the masks and the affine stage, 1x1 convolutions
// (not standalone) for the reductions, the Lite Sub, Div, channel broadcast
// and square-root loop. Where Lite differs from V2:
//   - the reductions' zones are 4 x o bytes (16): a value and its atom;
//   - a chunk after the first reads the float32 partial sum through read
//     channel 1 with the float32 precision code and a line of
//     k16 x 32 / atom bits units;
//   - the multiplier streams (mask, gamma) count their lines, cnt / o - 1;
//   - beta is a float32 stream (read at twice the float16 offset) whose
//     lines are cnt / (atom bits / 32) - 1.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/LayerNormChain.h>
#include <qelv/emit/lite/LiteArith.h>
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/PrecisionConverter.h>
#include <qelv/emit/lite/SqrtLoop.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace lite {

namespace {

class LiteLayerNormSteps : public LayerNormSteps {
public:
  int32_t reductionZoneBytes(const LayerNormLayout& pLayout) const override {
    return static_cast<int32_t>(4 * pLayout.o);
  }

  bool copy(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pSource,
            onnc::Tensor& pDestination) override {
    return emitTiledCopy(pContext, pRecord, pSource, pDestination);
  }
  bool convolve(QELVTargetContext& pContext, const Record& pRecord, const onnc::Conv& pConv) override {
    return emitConv(pContext, pRecord, pConv, nullptr, nullptr, false);
  }
  bool broadcast(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pSource,
                 onnc::Tensor& pDestination) override {
    return emitChannelBroadcast(pContext, pRecord, pSource, pDestination);
  }
  bool subtract(QELVTargetContext& pContext, const Record& pRecord, onnc::Sub& pSub) override {
    return emitSubWhole(pContext, pRecord, pSub, false);
  }
  bool divide(QELVTargetContext& pContext, const Record& pRecord, onnc::Div& pDiv) override {
    return emitDivWhole(pContext, pRecord, pDiv, false);
  }
  void squareRoot(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pOperand,
                  onnc::Tensor& pEstimate, const std::vector<int64_t>& pShape) override {
    SqrtLoop loop("sqrt");
    loop.emit(pContext, pOperand, pEstimate, pShape);
    for (const TaskPtr& t : loop.tasks)
      pRecord->regTasks.push_back(t);
  }

  void widenPartialSum(QELVTargetContext& pContext, const Task& pTask) const override {
    PrecisionConverter wide(pContext);
    pTask->setReg4010Bits29_3(static_cast<uint32_t>(wide.outputInfo.prec_code));
    wide.applyToTask(pTask);
  }
  void readPartialSum(QELVTargetContext& pContext, QELVRegisterTask& pTask) const override {
    const QELVPrecisionInfo single = pContext.getPrecisionInfo(onnc::Value::kFloat);
    pTask.setReg5044Bits15_3(static_cast<uint32_t>(single.prec_code));
    pTask.setReg5044Bits5_2(2);
    pTask.setReg5024Bits0_32(static_cast<uint32_t>(pContext.getAtomicK(16) * 32 / pContext.atom_bits - 1));
  }
  void multiplierCount(QELVRegisterTask& pTask, uint32_t pChannels, int64_t pGroup) const override {
    pTask.setReg5024Bits0_32(static_cast<uint32_t>(pChannels / pGroup - 1));
  }
  void addCount(QELVTargetContext& pContext, QELVRegisterTask& pTask, uint32_t pChannels) const override {
    pTask.setReg5030Bits0_32(static_cast<uint32_t>(pChannels / (pContext.atom_bits / 32) - 1));
  }
};

} // namespace

// A step that does not fit (a reduction beyond the banks, say) leaves the
// operator to the CPU as a refused shape does.
void QELVRegisterEmitVisitorLite::visit(const onnc::cxLayerNorm& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  LiteLayerNormSteps steps;
  if (emitLayerNormOnNpu(*m_Context, r, pOp, steps))
    recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
