//===- CodeEmit.h - The code emission pass --------------------------------===//
//
// Walks every compute graph of the module in node-list order and lets each
// operator accept one visitor (an NPU register emitter, a support query, ...).
// The pass does not own the visitor.
//
//     MyEmitter emitter;
//     passManager.add(new onnc::CodeEmit(emitter));
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_CODEEMIT_H
#define ONNC_IR_CODEEMIT_H

#include <onnc/Core/Pass.h>
#include <onnc/IR/ComputeVisitor.h>

namespace onnc {

class CodeEmit : public CustomPass<CodeEmit> {
public:
  explicit CodeEmit(ComputeVisitor& pVisitor) : m_Visitor(pVisitor) {}

  StringRef getPassName() const override { return "OpEmit"; }

  /// Lets every operator of the graph accept the visitor (read-only
  /// accept); always 0.
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;

  ComputeVisitor& getVisitor() const { return m_Visitor; }

private:
  ComputeVisitor& m_Visitor;
};

} // namespace onnc

#endif
