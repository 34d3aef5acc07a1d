//===- MemOperands.cpp - Operand arcs with the tensors' places ------------===//
#include <onnc/Transforms/MemOperands.h>

#include "ONNXGraphUtils.h"

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Module.h>
#include <onnc/Transforms/LinearScanMemAlloc.h>

namespace onnc {

// Makes the arcs from a value to its readers and sets their kind. Offsets and lengths are filled
// in later by SetMemOperand, once places are known.
Pass::ReturnType BuildMemOperand::runOnModule(Module& pModule) {
  for (const auto& entry : pModule.getComputeGraphs())
    if (entry.second)
      buildOperands(*entry.second);
  return kModuleNoChanged;
}

void BuildMemOperand::buildOperands(ComputeGraph& pCG) {
  for (ComputeOperator& op : pCG) {
    int32_t kind = ComputeOperand::InternalOperand;
    if (Initializer::isKind(&op))
      kind = ComputeOperand::ConstantOperand;
    else if (InputOperator::isKind(&op))
      kind = ComputeOperand::InputOperand;
    else if (OutputOperator::isKind(&op))
      kind = ComputeOperand::OutputOperand;
    // The kind follows from the operator that defines the values; buildOperatorOperands() may
    // still change it for a value that a graph output reads.
    buildOperatorOperands(pCG, op, kind);
  }
}

void BuildMemOperand::buildOperatorOperands(ComputeGraph& pCG, ComputeOperator& pOp,
                                            int32_t pKind) {
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    Value* v = pOp.getOutput(i);
    if (!v)
      continue;
    // The kind is the tensor's own: a graph output among an operator's
    // outputs (an LSTM's Y) does not make its other outputs (Y_h, Y_c)
    // graph outputs too.
    int32_t kind = pKind;
    // A copy: linking an arc does not touch the use list, but stay safe.
    const Value::UseList uses = v->getUses();
    for (const Use& use : uses) {
      ComputeOperator* user = use.getUser();
      if (!user)
        continue;
      // The result of an ordinary operator read by an OutputOperator becomes an OutputOperand
      // instead of an InternalOperand. The outputs of a cxSecondary operator are exempt and keep
      // the kind passed in.
      if (OutputOperator::isKind(user) && !cxSecondary::isKind(&pOp))
        kind = ComputeOperand::OutputOperand;
      // This runs once per use, not once per user: Add(x, x) asks for two arcs from x, told apart
      // by the operand number.
      ComputeOperand* arc =
          pCG.addOperand(*user, *v, static_cast<int32_t>(use.getOperandNo()));
      arc->kind = kind;
    }
  }
}

void SetMemOperand::getRequiredPasses(std::vector<PassID>& pIDs) const {
  // Only the container of the places is requested here. The arcs from BuildMemOperand and the
  // entries from LinearScanMemAlloc must already exist when this pass runs, or there is nothing to
  // copy.
  addRequiredPassID(pIDs, MemAllocData::id());
}

Pass::ReturnType SetMemOperand::runOnModule(Module& pModule) {
  const MemAllocData* data = getResolver()->get<MemAllocData>();
  if (!data)
    return kPassFailure;
  for (ComputeOperand* arc : pModule.getComputeOperands()) {
    const Value* v = arc->getValue();
    // An arc whose value has no place keeps the offset and length it had.
    if (!v || !data->hasAllocation(*v))
      continue;
    // Several arcs of one value receive the same offset and length, since the place belongs to the
    // value and not to the use.
    const MemAllocEntry entry = data->getAllocation(*v);
    arc->offset = entry.offset;
    arc->length = entry.length;
  }
  return kModuleChanged;
}

ModulePass* createBuildMemOperandPass() { return new BuildMemOperand(); }
ModulePass* createSetMemOperandPass() { return new SetMemOperand(); }

void registerBuildMemOperandPass(PassRegistry& pRegistry) {
  registerPlainPass<BuildMemOperand>(pRegistry, "BuildMemOperand");
}
void registerSetMemOperandPass(PassRegistry& pRegistry) {
  registerPlainPass<SetMemOperand>(pRegistry, "SetMemOperand");
}

} // namespace onnc
