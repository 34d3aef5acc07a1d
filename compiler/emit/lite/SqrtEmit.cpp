//===- SqrtEmit.cpp - A Sqrt operator as the Lite Newton loop -------------===//
#include <qelv/emit/lite/SqrtLoop.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace lite {

namespace {

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

/// N, C, H, W of the data: five dims fold their first two.
std::vector<int64_t> sqrtShape(const onnc::Tensor& pX) {
  std::vector<int64_t> shape{1, 1, 1, 1};
  const std::vector<int64_t>& d = pX.dims;
  if (d.size() > 4)
    shape = {d[0] * d[1], d[2], d[3], d[4]};
  else
    std::copy(d.begin(), d.end(), shape.begin());
  return shape;
}

} // namespace

int32_t getAlignedElementCount(const QELVTargetContext& pContext, const onnc::Tensor& pTensor,
                               const std::vector<int64_t>& pShape) {
  return getAlignedTensorBytes(pContext, pTensor, pShape) /
         std::max(1, onnc::getElementSize(pTensor.kind()));
}

void emitSqrtLoop(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                  const onnc::ComputeOperator& pSqrt, const std::vector<onnc::Tensor*>& pTensors,
                  int32_t pIndex) {
  if (pTensors.size() < 2)
    fatal(1, "Sqrt %s: the square root needs its input and its estimate tensor",
          pSqrt.getInstanceName().c_str());
  onnc::Tensor& x = tensorOf(pSqrt.getInput(0));
  onnc::Tensor& estimate = *pTensors[1];
  std::vector<int64_t> item = sqrtShape(x);
  item[0] = 1;
  SqrtLoop loop("sqrt");
  loop.emit(pContext, x, estimate, item);
  const size_t first = pRecord->regTasks.size();
  for (const auto& t : loop.tasks) {
    t->name = "_sqrt";
    pRecord->regTasks.push_back(t);
  }
  // The loop addresses item 0; item pIndex lies pIndex items further in
  // both tensors.
  const int32_t shift = pIndex * getAlignedTensorBytes(pContext, x, item);
  if (shift > 0) {
    readdressPatches(pRecord->regTasks, first, x.getName(), x.getName(), shift);
    if (estimate.getName() != x.getName())
      readdressPatches(pRecord->regTasks, first, estimate.getName(), estimate.getName(), shift);
  }
}

void emitSqrtPerBatch(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                      const onnc::ComputeOperator& pSqrt, const std::vector<onnc::Tensor*>& pTensors) {
  if (pSqrt.getNumOfInputs() < 1)
    fatal(1, "Sqrt %s has no input", pSqrt.getInstanceName().c_str());
  const int64_t items = sqrtShape(tensorOf(pSqrt.getInput(0)))[0];
  for (int64_t i = 0; i < items; ++i)
    emitSqrtLoop(pContext, pRecord, pSqrt, pTensors, static_cast<int32_t>(i));
}

bool emitSqrt(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
              const onnc::ComputeOperator& pSqrt) {
  if (pSqrt.getNumOfInputs() < 1 || pSqrt.getNumOfOutputs() < 1)
    return false;
  onnc::Tensor& x = tensorOf(pSqrt.getInput(0));
  onnc::Tensor& y = tensorOf(pSqrt.getOutput(0));
  // The loop's tasks compute in 16-bit float; a shape of more than five
  // dims has no four-value form.
  if (x.kind() != onnc::Value::kFloat16 || y.kind() != onnc::Value::kFloat16 || x.dims.size() > 5)
    return false;
  const std::vector<int64_t> shape = sqrtShape(x);
  // Room behind Y for the last item's quotient (the others use the next
  // item's bytes before its loop writes them).
  pContext.reserveTensorMemory(y, 2 * getAlignedElementCount(pContext, x, shape));
  emitSqrtPerBatch(pContext, pRecord, pSqrt, {&x, &y});
  return true;
}

} // namespace lite
} // namespace qelv
