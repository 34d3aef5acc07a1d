//===- Pool.cpp - T3 pooling ------------------------------------------------===//
//
// MaxPool, AveragePool, GlobalMaxPool and GlobalAveragePool on the pooling
// block that T3 shares with T4 (qelv/emit/StagePool.h). An output of another
// element type than the input's is pooled in the input's type behind the
// output's own bytes, and the precision conversion of a data convert of the
// pooled shape turns those values into the output.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/emit/StagePool.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <string>

namespace qelv {
namespace t3 {

namespace {

/// Pooled values of pX's type, written by the tasks from pFirst on into pY,
/// move behind pY's own bytes; a precision conversion then turns them into
/// pY. The conversion reads them by a name of their own, which becomes pY's
/// at their offset.
void convertPooled(QELVTargetContext& pContext, const OperatorRecord& pRecord, size_t pFirst,
                   const onnc::Tensor& pX, onnc::Tensor& pY) {
  onnc::Tensor pooled(pY.getName() + "_pool", pX.kind());
  pooled.dims = pY.dims;
  pooled.data = pY.data;
  copyQuantInfo(pX, pooled);
  const int32_t own = pContext.reserveTensorMemory(pY, 0);
  const int32_t bytes = pContext.reserveTensorMemory(pooled, 0);
  pY.data->npuByteSize = pContext.reserveTensorMemory(pY, bytes);
  readdressPatches(pRecord->regTasks, pFirst, pY.getName(), pY.getName(), own);
  const size_t conversion = pRecord->regTasks.size();
  emitPrecisionChange(pRecord, pContext, pooled, pY, pooled);
  readdressPatches(pRecord->regTasks, conversion, pooled.getName(), pY.getName(), own);
  // A float-to-integer conversion registers a view of its source.
  pContext.tensorMap.erase(pooled.getName());
}

/// Whether the conversion of a pool into another element type places the
/// pooled entries, which it scales in place behind the output's own bytes
/// (else the pool stays on the CPU, the reason logged): float16 entries of
/// 40 channels scaled towards int8 as 48 would each be written over the
/// next before it is read.
bool convertsPooled(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  // The pooling block refuses a type the NPU does not convert into.
  if (x.kind() == y.kind() || !isStageKind(x.kind()) || !isStageKind(y.kind()))
    return true;
  onnc::Tensor pooled(y.getName() + "_pool", x.kind());
  pooled.dims = y.dims;
  return placesEntries(pContext, pOp, pooled, y, pooled);
}

} // namespace

/// The pooling's tasks through the shared pooling block, then the
/// conversion of an output of another element type.
static void emitPool(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::ComputeOperator& pOp) {
  static const PoolStageTarget s_Target = [] {
    PoolStageTarget t;
    t.kernelBits = 4;
    t.surface = [](int64_t n) { return static_cast<int32_t>(surfaceStride(n, 1)); };
    t.halfReciprocal = reciprocalHalfScaled;
    t.split = qelv::splitEvenly;
    return t;
  }();
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  const size_t first = pRecord->regTasks.size();
  const std::string why = emitStagePool(pContext, s_Target, pRecord, pOp);
  if (!why.empty())
    throw Refusal(why);
  if (x.kind() != y.kind() && pRecord->regTasks.size() > first)
    convertPooled(pContext, pRecord, first, x, y);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::MaxPool& pOp) {
  // A dilated window ends the build, already in the query pass: neither the
  // pooling block nor the host's kernel pools one. Dilations of 1, which
  // exporters write for every MaxPool, are no dilation.
  checkPoolDilations(pOp.dilations, pOp.getInstanceName());
  // A MaxPool whose indices are read stays on the CPU.
  const bool indices = pOp.getNumOfOutputs() > 1 && pOp.getOutput(1) &&
                       !pOp.getOutput(1)->getUses().empty();
  visitWith(pOp,
            [&] { return isStagePoolSupported(*m_Context, pOp) && !indices && convertsPooled(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) {
              emitPool(*m_Context, pRecord, pOp);
            });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::AveragePool& pOp) {
  visitWith(pOp, [&] { return isStagePoolSupported(*m_Context, pOp) && convertsPooled(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) {
              emitPool(*m_Context, pRecord, pOp);
            });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::GlobalMaxPool& pOp) {
  visitWith(pOp, [&] { return isStagePoolSupported(*m_Context, pOp) && convertsPooled(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) {
              emitPool(*m_Context, pRecord, pOp);
            });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::GlobalAveragePool& pOp) {
  visitWith(pOp, [&] { return isStagePoolSupported(*m_Context, pOp) && convertsPooled(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) {
              emitPool(*m_Context, pRecord, pOp);
            });
}

} // namespace t3
} // namespace qelv
