//===- ModelEnds.cpp - V2 model input, output and after-processing --------===//
//
// What frames a compiled V2 graph:
//   - an 8-bit image input whose rows are padded to the atom gets one task
//     that overwrites the padding at the end of every row with the input's
//     normalisation means;
//   - a result in the NPU layout is unpacked (tasks "_AfterProcUnpack") and
//     converted to float32 (tasks "_AfterProcCast"), by the output operator
//     or by an after-processing operator. The conversion borrows the tasks
//     of a data conversion over chunks of the unpacked values and retargets
//     them into the result's buffer.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/emit/OutputCast.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

namespace {

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

/// V2 cuts the values in rows of at most one tile width, longer ones in
/// rows of 4096.
CastChunking castChunking(const QELVTargetContext& pContext) {
  CastChunking c;
  c.narrowLimit = pContext.tileWidth();
  c.wideWidth = 4096;
  return c;
}

} // namespace

//===----------------------------------------------------------------------===//
// After-processing
//===----------------------------------------------------------------------===//

void emitAfterProc(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                   const onnc::cxAfterProc& pOp, std::vector<int32_t> pLayout) {
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const int32_t c2 = channelAtom(pContext, pContext.getPrecisionInfo(x.kind()).bytes);
  castAfterProc(pContext, pRecord, pOp, pLayout, c2, castChunking(pContext), emitDataConvert);
}

void emitAfterProcWithUnpack(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                             const onnc::cxAfterProc& pOp, const std::vector<int32_t>& pLayout) {
  emitAfterProcUnpack(pRecord, pContext, pOp, pLayout);
  emitAfterProc(pRecord, pContext, pOp, pLayout);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxAfterProc& pOp) {
  if (m_Query)
    return;
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  // Y's memory is reserved whatever the support test answers.
  const std::vector<int32_t> layout =
      afterProcSizes(*m_Context, pOp, channelAtom(*m_Context, onnc::getElementSize(x.kind())));
  if (!checkAfterProc(*m_Context, pOp))
    return;
  OperatorRecord r = newRecord();
  emitAfterProcWithUnpack(*m_Context, r, pOp, layout);
  record(pOp, r);
}

//===----------------------------------------------------------------------===//
// Output operator
//===----------------------------------------------------------------------===//

void emitOutputConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                       const onnc::OutputOperator& pOp) {
  const onnc::Tensor& s = tensorOf(pOp.getInput(1));
  castOutput(pContext, pRecord, pOp, channelAtom(pContext, pContext.getPrecisionInfo(s.kind()).bytes),
             castChunking(pContext), emitDataConvert);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::OutputOperator& pOp) {
  if (m_Query || pOp.getNumOfInputs() == 1 || !m_Context->canEmitOutputOperator(pOp))
    return;
  layOutHostTensor(*m_Context, pOp,
                   channelAtom(*m_Context, onnc::getElementSize(tensorOf(pOp.getInput(1)).kind())));
  OperatorRecord r = newRecord();
  emitOutputUnpack(r, *m_Context, pOp);
  emitOutputConvert(r, *m_Context, pOp);
  record(pOp, r);
}

//===----------------------------------------------------------------------===//
// Input operator: the row padding of an image input
//===----------------------------------------------------------------------===//

namespace {

/// A constant of f elements of pKind named pName registered for pOp.
std::unique_ptr<onnc::Tensor> rowConstant(QELVTargetContext& pContext, const std::string& pName,
                                          onnc::Value::Type pKind, int32_t pElements,
                                          const onnc::InputOperator& pOp) {
  std::unique_ptr<onnc::Tensor> t(new onnc::Tensor(pName, pKind));
  t->dims = {1, pElements, 1, 1};
  auto q = std::make_shared<QELVTensor>();
  const int32_t bytes = onnc::getElementSize(pKind) * pElements;
  if (q->allocate(static_cast<uint64_t>(bytes), kCpuMemory, 0) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(bytes));
  std::memset(q->bytes(), 0, static_cast<size_t>(bytes));
  q->npuByteSize = bytes;
  q->name = pName;
  q->dims = {pElements};
  q->preLayoutDims = q->dims;
  q->layout = 0;
  q->category = 4;
  q->elemType = static_cast<uint8_t>(pKind);
  t->data = q;
  pContext.addConstTensor(pName, q, &pOp);
  return t;
}

} // namespace

void emitInputStrideFill(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         const onnc::InputOperator& pOp) {
  onnc::Tensor& x = tensorOf(pOp.getOutput(0));
  const int32_t n = static_cast<int32_t>(x.dims[0]), c = static_cast<int32_t>(x.dims[1]);
  const int32_t h = static_cast<int32_t>(x.dims[2]), w = static_cast<int32_t>(x.dims[3]);
  const int32_t a = std::max(1, x.layoutCountB);
  const int32_t bits = onnc::getElementSize(x.kind()) * 8;
  const int32_t f = pContext.atom_bits * c / bits;
  const int32_t wv = alignUp(w, a) * c / f;
  const int32_t valid = (c * w) % f;

  // T: the input as rows of f-byte view pixels.
  std::shared_ptr<onnc::Tensor> t = cloneTensorShared(x);
  t->layoutCountB = 1;
  t->setKind(onnc::Value::kInt8);
  t->data = std::make_shared<QELVTensor>();
  t->dims = {1, f, int64_t(n) * h, wv};

  std::unique_ptr<onnc::Tensor> mask =
      rowConstant(pContext, x.getName() + "_fill_stride_mask", onnc::Value::kInt16, f, pOp);
  std::unique_ptr<onnc::Tensor> bias =
      rowConstant(pContext, x.getName() + "_fill_stride_bias", onnc::Value::kInt32, f, pOp);
  std::vector<float> means(4, 0.0f); // an input without a normalisation entry pads with 0
  auto entry = pContext.normalizations.find(x.getName());
  if (entry != pContext.normalizations.end() && entry->second)
    means = entry->second->means;
  auto* m = reinterpret_cast<int16_t*>(mask->data->bytes());
  auto* b = reinterpret_cast<int32_t*>(bias->data->bytes());
  for (int32_t i = 0; i < valid; ++i)
    m[i] = 1;
  for (int32_t i = 0; valid + i < f; ++i) {
    const size_t k = static_cast<size_t>(i % c);
    int32_t v = static_cast<int32_t>(std::nearbyint(k < means.size() ? means[k] : 0.0f));
    if (v >= 128)
      v -= 256;
    b[valid + i] = v;
  }

  Region region;
  makeRegion4d(region, 0, 0, 0, wv - 1, 1, f, n * h, 1);
  TaskPtr task = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, task, 0);
    cfg.initCube(t.get(), 0);
    cfg.addOperand(t.get(), mask.get(), t.get(), 5, 8, 13, kOpMul, -1);
    cfg.addOperand(t.get(), bias.get(), t.get(), 4, 9, 13, kOpAdd, -1);
    cfg.setupEltwise(t.get(), nullptr, t.get(), false, region, 1, 1, 1);
    const int32_t e = onnc::getElementSize(x.kind());
    const int32_t q = (wv - 1) * f * e;
    const int32_t row = wv * c; // atoms
    task->setReg5018TensorAddress(x.getName(), static_cast<uint32_t>(q));
    task->setReg4020TensorAddress(x.getName(), static_cast<uint32_t>(q));
    task->setReg4024Bits3_29(1);
    task->setReg40C0Bits3_29(task->getReg4024Bits3_29() * (task->getReg4050Bits2_3() + 1));
    task->setReg4038Bits0_13(static_cast<uint32_t>(row - 1));
    task->setReg4038Bits16_13(static_cast<uint32_t>(row - 1));
    task->setReg5048Bits19_13(static_cast<uint32_t>(row - 1));
    task->setReg504CBits3_29(static_cast<uint32_t>((1 - n * h) * row));
    pRecord->regTasks.push_back(task);
  }
}

void QELVRegisterEmitVisitorV2::visit(const onnc::InputOperator& pOp) {
  if (m_Query || visitInputOperator(pOp) == -1)
    return;
  OperatorRecord r = newRecord();
  emitInputStrideFill(*m_Context, r, pOp);
  record(pOp, r);
}

} // namespace v2
} // namespace qelv
