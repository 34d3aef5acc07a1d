//===- MemOperands.h - Operand arcs with the tensors' places --------------===//
//
// onnc::BuildMemOperand links one onnc::ComputeOperand per (definer, reader)
// pair of every tensor, with the operand kind: constant (Initializer),
// graph input (InputOperator), graph output (from the first use by an
// OutputOperator on, for every later arc of the same definer, unless the
// definer is a cxSecondary) or internal. onnc::SetMemOperand then copies
// offset and length from onnc::MemAllocData into every operand.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_MEMOPERANDS_H
#define ONNC_TRANSFORMS_MEMOPERANDS_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>

namespace onnc {

class ComputeOperator;

class BuildMemOperand : public CustomPass<BuildMemOperand> {
public:
  StringRef getPassName() const override { return "BuildMemOperand"; }
  /// Builds the operands of every compute graph; 0.
  ReturnType runOnModule(Module& pModule) override;

  static void buildOperands(ComputeGraph& pCG);
  static void buildOperatorOperands(ComputeGraph& pCG, ComputeOperator& pOp, int32_t pKind);
};

class SetMemOperand : public CustomPass<SetMemOperand> {
public:
  StringRef getPassName() const override { return "SetMemOperand"; }
  void getRequiredPasses(std::vector<PassID>& pIDs) const override;
  /// 1.
  ReturnType runOnModule(Module& pModule) override;
};

ModulePass* createBuildMemOperandPass();
ModulePass* createSetMemOperandPass();
void registerBuildMemOperandPass(PassRegistry& pRegistry);
void registerSetMemOperandPass(PassRegistry& pRegistry);

} // namespace onnc

#endif
