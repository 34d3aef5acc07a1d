//===- LutVisits.cpp - V2 visits of table activations and recurrent layers ===//
//
// A table activation builds its look-up table (named by the operator's
// kind, so that one upload serves every operator of the kind) and hands it
// to the table emitter; a recurrent layer goes to its layer emitter. The
// operator is recorded only when the emitter gave it tasks. A table
// activation of float32 (a float build's exact GELU) has no table pass and
// stays on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/emit/StageLut.h>
#include <qelv/emit/v2/V2Emitters.h>

namespace qelv {
namespace v2 {

namespace {

/// The visits build the table only outside query mode.
template <typename Op>
void visitWithTable(QELVTargetContext& pContext, const Op& pOp, const QELVLut& pTable) {
  if (!isLutKind(pOp))
    return;
  if (!pTable.fitsDataWord()) {
    QELV_LOG_I("%s %s stays on the CPU: its table has entries beyond the table unit's 16-bit data word",
               pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getOutput(0)->getName()).c_str());
    return;
  }
  if (!lutResolvesInput(pOp, pTable)) {
    QELV_LOG_I("%s %s stays on the CPU: its table does not tell its input's codes apart",
               pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getOutput(0)->getName()).c_str());
    return;
  }
  if (pOp.getInput(0)->kind() == onnc::Value::kFloat16 && !pTable.fitsHalfScale()) {
    QELV_LOG_I("%s %s stays on the CPU: its table's input scale is beyond float16",
               pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getOutput(0)->getName()).c_str());
    return;
  }
  OperatorRecord r = newRecord();
  emitLutActivation(pContext, r, pOp, pTable);
  if (r->regTasks.empty())
    return;
  // A table whose key carries its parameters is found by the name of the
  // operator's first task (the model build links the others by kind).
  if (pTable.name != pOp.getTypeName().str())
    r->regTasks.front()->name = pTable.name;
  pContext.recordOperator(&pOp, r);
}

std::string kindName(const onnc::ComputeOperator& pOp) { return pOp.getTypeName().str(); }

std::vector<float> hardSigmoidParams(const onnc::HardSigmoid& pOp) {
  return {static_cast<float>(pOp.alpha.value()), static_cast<float>(pOp.beta.value())};
}

template <typename Op, typename Prepare>
void visitRecurrent(QELVTargetContext& pContext, bool pQuery, const Op& pOp, Prepare pPrepare) {
  if (pQuery)
    return;
  OperatorRecord r = newRecord();
  if (pPrepare(pContext, r, pOp) && !r->regTasks.empty())
    pContext.recordOperator(&pOp, r);
}

} // namespace

void QELVRegisterEmitVisitorV2::visit(const onnc::Sigmoid& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, SigmoidLut(kindName(pOp), true));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Tanh& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, TanhLut(kindName(pOp), true));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Softplus& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, SoftplusLut(kindName(pOp), false));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::HardSigmoid& pOp) {
  if (!m_Query) {
    checkHardSigmoidLayer(hardSigmoidParams(pOp), layerName(pOp));
    visitWithTable(*m_Context, pOp,
                   HardSigmoidLut(hardSigmoidParams(pOp), lutKey(kindName(pOp), hardSigmoidParams(pOp)), true));
  }
}

void QELVRegisterEmitVisitorV2::visit(const onnc::HardSwish& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, HardSwishLut(kindName(pOp), false));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxHardSwish& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, HardSwishLut(kindName(pOp), false));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Elu& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp,
                   EluLut({static_cast<float>(pOp.alpha.value())},
                          lutKey(kindName(pOp), {static_cast<float>(pOp.alpha.value())}), false));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxSwish& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, SwishLut(kindName(pOp), false));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxMish& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, MishLut(kindName(pOp), false));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxGelu& pOp) {
  if (!m_Query)
    visitWithTable(*m_Context, pOp, GeluLut(kindName(pOp), false));
}

void QELVRegisterEmitVisitorV2::visit(const onnc::LSTM& pOp) {
  visitRecurrent(*m_Context, m_Query, pOp, prepareLstm);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxLSTM& pOp) {
  visitRecurrent(*m_Context, m_Query, pOp, prepareCxLstm);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::GRU& pOp) {
  visitRecurrent(*m_Context, m_Query, pOp, prepareGru);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxGRU& pOp) {
  visitRecurrent(*m_Context, m_Query, pOp, prepareCxGru);
}

} // namespace v2
} // namespace qelv
