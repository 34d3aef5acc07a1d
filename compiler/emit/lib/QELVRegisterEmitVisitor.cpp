//===- QELVRegisterEmitVisitor.cpp - The register emitters' common base ---===//
#include <qelv/emit/QELVRegisterEmitVisitor.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/BackendServices.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>

namespace qelv {

// Shares what the register emitters of every generation need: storing an emitted record in the
// context, deciding whether a network input needs work, and building the visitor that fits a
// target. The factory maps the target type to a generation slot and calls the creator installed
// there.
OperatorRecord newRecord() { return std::make_shared<QELVOperator>(); }

void QELVRegisterEmitVisitor::recordIfEmitted(const onnc::ComputeOperator& pOp,
                                              const OperatorRecord& pRecord) const {
  // A null record, or one without register tasks, leaves the context unchanged.
  if (pRecord && !pRecord->regTasks.empty())
    m_Context->recordOperator(&pOp, pRecord);
}

int32_t QELVRegisterEmitVisitor::visitInputOperator(const onnc::InputOperator& pOp) const {
  if (pOp.getNumOfOutputs() == 0)
    return -1;
  auto* t = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
  if (t->getNumOfDimensions() != 4)
    return -1;
  const int64_t channels = static_cast<int32_t>(t->dimension(1));
  const int64_t width = static_cast<int32_t>(t->dimension(3));
  const int bits = onnc::getElementSize(t->kind()) * 8;
  const int atom = m_Context->atom_bits;
  if (channels * bits == atom)
    return -1;
  if (channels != 1 && channels != 3 && channels != 4)
    return -1;
  const int align = atom / bits;
  // The alignment is stored before the width is tested, so it stays on the tensor even when the
  // result is -1. With a 256-bit atom and 8-bit elements align is 32: width 224 returns -1, width
  // 225 returns 0 for int8 or uint8.
  t->layoutCountB = align;
  if (t->data)
    t->data->widthAlign = align;
  if (width % align == 0)
    return -1;
  return t->kind() == onnc::Value::kUint8 || t->kind() == onnc::Value::kInt8 ? 0 : -1;
}

std::unique_ptr<QELVRegisterEmitVisitor> createRegisterEmitVisitor(QELVTargetContext& pContext,
                                                                   bool pQuery) {
  // Each emitter folder (v2/, ...) installs its visitor under its
  // generation's slot.
  const int slot = emitterSlot(generationOfType(pContext.target_type));
  if (slot < 0)
    fatal(1, "Meet unsupported target");
  auto make = backendServices().createEmitVisitor[slot];
  if (!make)
    fatal(1, "the register emitter of %s is not part of this library", pContext.name.c_str());
  onnc::ComputeVisitor* visitor = make(pContext, pQuery);
  auto* emitter = dynamic_cast<QELVRegisterEmitVisitor*>(visitor);
  if (!emitter) {
    // After the failed cast nothing else owns the object; on success the unique_ptr takes it over.
    delete visitor;
    fatal(1, "the register emitter of %s is not part of this library", pContext.name.c_str());
  }
  return std::unique_ptr<QELVRegisterEmitVisitor>(emitter);
}

} // namespace qelv
