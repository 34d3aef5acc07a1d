//===- OutputUnpack.cpp - The model's results out of the NPU layout ------===//
//
// On V2 a result leaves the NPU in the channel-group layout C1HWC2; the
// output operator and the after-processing operator unpack it into the
// packed HWC layout the user reads (tasks "_AfterProcUnpack").
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/OutputCast.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace v2 {

bool checkAfterProc(QELVTargetContext& pContext, const onnc::cxAfterProc& pOp) {
  if (pOp.getNumOfInputs() != 1)
    fatal(1, "OutputOperator[%s]: has illegal num of inputs(%d).",
          pOp.getTypeName().str().c_str(), static_cast<int>(pOp.getNumOfInputs()));
  const auto& x = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  if (x.kind() != onnc::Value::kFloat16 && x.kind() != onnc::Value::kInt8)
    return false;
  if (x.dims.size() < 2 || x.dims.size() > 4)
    return false;
  const std::array<int32_t, 4> d = dims4(x);
  // Exactly what the unpack takes: an aligned surface within the notch
  // limit and a channel count within the channel limit.
  const int64_t surface = alignedSurface(pContext, static_cast<int64_t>(d[2]) * d[3]);
  if (surface > notchLimit(pContext) || d[1] > pContext.tileChannels())
    return false;
  return pContext.isTensorAvailable(x);
}

namespace {

/// The unpack of pSource into pDestination; the new tasks are named
/// "_AfterProcUnpack" and address the two IR tensors. The number of tasks.
int32_t emitNamedUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                        onnc::Tensor& pSource, onnc::Tensor& pDestination) {
  const size_t first = pRecord->regTasks.size();
  // The rows of a recurrent chain's result are read as items of one pixel.
  TransposeStep step;
  if (const RecurrentRows rows = chainRows(pContext, pSource); rows.rows) {
    const std::vector<int64_t> shape{rows.rows, rows.width, 1, 1};
    step = TransposeStep(kDull, shape, shape, TransposeStep::StrideOverrides());
  }
  // A failed unpack has logged why and added no task.
  emitUnpackRegtasks(pRecord, pContext, toQelvTensor(pSource), toQelvTensor(pDestination), step);
  return nameUnpackTasks(pRecord, first, pSource, pDestination);
}

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

} // namespace

void emitOutputUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const onnc::OutputOperator& pOp) {
  const int32_t count =
      emitNamedUnpack(pRecord, pContext, tensorOf(pOp.getInput(0)), tensorOf(pOp.getInput(1)));
  const_cast<onnc::OutputOperator&>(pOp).word0 = count;
}

void emitAfterProcUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                         const onnc::cxAfterProc& pOp, std::vector<int32_t> pLayout) {
  const int32_t count =
      emitNamedUnpack(pRecord, pContext, tensorOf(pOp.getInput(0)), tensorOf(pOp.getOutput(0)));
  recordAfterProcUnpack(pOp, count, pLayout);
}

} // namespace v2
} // namespace qelv
