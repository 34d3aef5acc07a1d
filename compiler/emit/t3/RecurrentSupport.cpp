//===- RecurrentSupport.cpp - Copies and conversions of T3 recurrent layers ===//
//
// The LSTM chain moves its states between element kinds and layouts on the
// element-wise stage: a requantising copy that clears the padding channels
// of the last atom ("_clrpad"), the narrowing of a recurrent-layout tensor
// through a view of eight-channel lines, and the widening through a view of
// sixteen-channel lines.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/T3Elementwise.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/RecurrentLayer.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/t3/EltwiseConfigurator.h>
#include <qelv/emit/t3/PrecisionConverter.h>


namespace qelv {
namespace t3 {

namespace {

int64_t alignTo(int64_t pValue, int64_t pStep) { return (pValue + pStep - 1) / pStep * pStep; }

/// 0x400C bits 9-24: the atoms of the cube the task writes at pBits.
uint32_t cubeAtoms(const QELVTargetContext& pContext, QELVRegisterTask& t, int32_t pBits) {
  const uint64_t elements = static_cast<uint64_t>(getField(t, 0x4030, 0, 13) + 1) *
                            (getField(t, 0x4034, 0, 13) + 1) * (getField(t, 0x403C, 0, 13) + 1);
  const uint64_t atomBits = static_cast<uint64_t>(pContext.atom_bits > 0 ? pContext.atom_bits : 128);
  return static_cast<uint32_t>((elements * static_cast<uint64_t>(pBits) + atomBits - 1) / atomBits);
}

/// The pass over the last atom of every line of pDestination (pAtoms atoms a
/// line, pLines lines) that keeps pValidBytes of it: the padding channels
/// behind them become the stage's zero.
Task clearPadTask(QELVTargetContext& pContext, onnc::Tensor& pDestination, onnc::Value::Type pViewKind,
                  uint32_t pAtoms, int64_t pLines, uint32_t pValidBytes) {
  Task task = newTask(pContext);
  onnc::Tensor view(pViewKind);
  recurrent::makeView(view, pDestination, pViewKind, {1, 16, pLines, 1});
  EltwiseConfigurator config(pContext, task);
  config.setRequantize(&view, &pDestination, 0);
  QELVRegisterTask& t = *task;
  const uint32_t last = 16 * (pAtoms - 1);
  setField(t, 0x5048, 19, 13, pAtoms - 1);
  t.setReg504CBits3_29(0);
  setField(t, 0x403C, 16, 13, pValidBytes - 1);
  t.setRegister(0x4014, 0);
  setField(t, 0x4038, 0, 13, pAtoms - 1);
  setField(t, 0x4038, 16, 13, pAtoms - 1);
  setField(t, 0x4024, 4, 28, static_cast<uint32_t>(pLines) * pAtoms);
  setField(t, 0x40C0, 4, 28, static_cast<uint32_t>(pLines) * pAtoms);
  setAddress(t, 0x5018, pDestination.getName(), last);
  setAddress(t, 0x4020, pDestination.getName(), last);
  t.name = "_clrpad";
  return task;
}

} // namespace

void emitClearPadTask(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pSource,
                      onnc::Tensor& pDestination, int32_t pChannels) {
  const int bytes = elementBytes(pContext, pSource);
  const int32_t atomElements = (pContext.atom_bits / 8) / bytes;
  const int64_t h = dimOr1(&pSource, 2), w = dimOr1(&pSource, 3);
  const bool full = h >= 2 || w >= 2;
  {
    Task task = newTask(pContext);
    {
      EltwiseConfigurator config(pContext, task);
      config.setRequantize(&pSource, &pDestination, full ? 0 : pChannels);
      // A map of pixels: every channel of the aligned count is written.
      if (full)
        setField(*task, 0x403C, 16, 13, getField(*task, 0x403C, 0, 13));
    }
    pRecord->regTasks.push_back(task);
  }
  const bool narrow = pSource.kind() == onnc::Value::kInt8 || pSource.kind() == onnc::Value::kInt16;
  if (!full || !narrow || atomElements <= 0 || pChannels % atomElements == 0)
    return;
  const uint32_t used = static_cast<uint32_t>(pChannels * bytes);
  pRecord->regTasks.push_back(
      clearPadTask(pContext, pDestination, onnc::Value::kInt8, (used + 15) / 16, h * w, used % 16));
}

void emitRecurrentNarrowing(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pSource,
                            onnc::Tensor& pDestination) {
  PrecisionConverter converter(pContext, pSource.kind(), pDestination.kind());
  const int64_t c = dimOr1(&pSource, 1), w = dimOr1(&pSource, 3);
  const int64_t c16 = alignTo(c, 16);
  const int32_t lanes = pContext.atom_bits / 16;
  Task task = newTask(pContext);
  {
    onnc::Tensor view(pSource.kind());
    recurrent::makeView(view, pSource, pSource.kind(), {1, lanes * w, 1, c16 / 8});
    EltwiseConfigurator config(pContext, task);
    config.setRequantize(&view, &pDestination, 0);
    QELVRegisterTask& t = *task;
    // -1 when the eight-channel lines leave half an atom unread.
    const int64_t gap = alignTo(c, 8) / 8 - c16 / 8;
    t.setReg504CBits3_29(static_cast<uint32_t>(gap));
    const int32_t lines = pContext.getCbufLineCount(true, -1, converter.inPrecision);
    setField(t, 0x4010, 29, 3, static_cast<uint32_t>(converter.outPrecision.prec_code));
    setField(t, 0x400C, 25, 1, 1);
    setField(t, 0x400C, 9, 16, cubeAtoms(pContext, t, converter.outPrecision.bits));
    setField(t, 0x4050, 28, 3, static_cast<uint32_t>(lines));
    setField(t, 0x4058, 0, 4, static_cast<uint32_t>(lines));
    setField(t, 0x4010, 22, 3, static_cast<uint32_t>(pContext.getPrecisionClass(converter.outPrecision)));
  }
  pRecord->regTasks.push_back(task);
  if (getField(*task, 0x504C, 4, 28) == 0)
    return;
  // Eight real channels in the last atom of each of the W lines.
  pRecord->regTasks.push_back(
      clearPadTask(pContext, pDestination, pDestination.kind(), static_cast<uint32_t>(c16 / 16), w, 8));
}

void emitRecurrentWidening(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pSource,
                           onnc::Tensor& pDestination) {
  PrecisionConverter converter(pContext, pSource.kind(), pDestination.kind());
  const int64_t c8 = alignTo(dimOr1(&pSource, 1), 8), w = dimOr1(&pSource, 3);
  const int64_t atoms = alignTo(c8, 16) / 16;
  Task task = newTask(pContext);
  {
    onnc::Tensor view(pSource.kind());
    recurrent::makeView(view, pSource, pSource.kind(), {1, 16 * w, 1, atoms});
    EltwiseConfigurator config(pContext, task);
    config.setRequantize(&view, &pDestination, 0);
    QELVRegisterTask& t = *task;
    setField(t, 0x4010, 29, 3, static_cast<uint32_t>(converter.outPrecision.prec_code));
    setField(t, 0x4010, 22, 3, static_cast<uint32_t>(pContext.getPrecisionClass(converter.outPrecision)));
    converter.applyByMode(task, 3);
    setField(t, 0x4024, 4, 28, static_cast<uint32_t>(atoms));
    setField(t, 0x40C0, 4, 28, static_cast<uint32_t>(c8 / 8));
    setField(t, 0x400C, 25, 1, 1);
    setField(t, 0x400C, 9, 16, cubeAtoms(pContext, t, converter.outPrecision.bits));
    setField(t, 0x5048, 19, 13, 0);
    t.setReg504CBits3_29(0);
  }
  pRecord->regTasks.push_back(task);
}

} // namespace t3
} // namespace qelv
