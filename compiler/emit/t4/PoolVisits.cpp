//===- PoolVisits.cpp - T4 pooling -----------------------------------------===//
//
// MaxPool, AveragePool, GlobalMaxPool and GlobalAveragePool on the pooling
// block T4 shares with T3 (qelv/emit/StagePool.h): the T4 kernel fields are
// 3 bits wide, column tiles and the tiles of a large global pooling come
// from splitEvenly and a float16 average divides by poolReciprocalFp16. T4
// has no conversion behind a pooling: an output of another element type
// than the input's stays on the CPU, as does every form the block does not
// take; the reason is logged.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/StagePool.h>
#include <qelv/emit/t4/T4Emitters.h>

#include <string>

namespace qelv {
namespace t4 {

namespace {

const onnc::Tensor& tensorAt(const onnc::Value* pValue) {
  return *static_cast<const onnc::Tensor*>(pValue);
}

/// Why the T4 pooling block does not take the operator (empty: it does).
std::string poolRefusal(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() < 1 || pOp.getNumOfOutputs() < 1)
    return "a pooling without input or output";
  if (const auto* mx = dynamic_cast<const onnc::MaxPool*>(&pOp))
    if (mx->getNumOfOutputs() > 1 && mx->getOutput(1) && !mx->getOutput(1)->getUses().empty())
      return "its indices are read";
  if (!isStagePoolSupported(pContext, pOp))
    return "a form the pooling block does not take (more than 4 dimensions, a dilation, an "
           "average without its pads, or a kernel above the pooling kernel limit over part of "
           "the input)";
  if (tensorAt(pOp.getInput(0)).kind() != tensorAt(pOp.getOutput(0)).kind())
    return "an output of another element type than its input";
  return std::string();
}

} // namespace

void QELVRegisterEmitVisitorT4::visitPool(const onnc::ComputeOperator& pOp) {
  if (m_Query)
    return;
  static const PoolStageTarget s_Target = [] {
    PoolStageTarget t;
    t.kernelBits = 3;
    t.halfReciprocal = [](int32_t n) { return static_cast<uint32_t>(poolReciprocalFp16(n)); };
    t.split = splitEvenly;
    return t;
  }();
  PoolStageTarget target = s_Target;
  const QELVTargetContext& context = *m_Context;
  target.surface = [&context](int64_t n) { return surfaceOf(context, n); };
  const std::string kind = pOp.getTypeName().str();
  const std::string name = pOp.getNumOfOutputs() ? pOp.getOutput(0)->getName() : std::string();
  std::string why = poolRefusal(*m_Context, pOp);
  auto r = newRecord();
  if (why.empty())
    why = emitStagePool(*m_Context, target, r, pOp);
  if (why.empty() && r->regTasks.empty())
    why = "a kernel above the pooling kernel limit over part of the input";
  if (!why.empty()) {
    QELV_LOG_W("T4 %s %s stays on the CPU: %s", kind.c_str(), qelv::quoted(name).c_str(), why.c_str());
    return;
  }
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::MaxPool& pOp) { visitPool(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::AveragePool& pOp) { visitPool(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::GlobalMaxPool& pOp) { visitPool(pOp); }
void QELVRegisterEmitVisitorT4::visit(const onnc::GlobalAveragePool& pOp) { visitPool(pOp); }

} // namespace t4
} // namespace qelv
