//===- HostKernelCheck.cpp - A build whose CPU layers could not run -------===//
//
// HostKernelCheck runs in a build before the model is written: every
// operator of the compiled graph that the target leaves to the CPU is
// matched against the interpreter's kernels (the dispatch tables of
// lib/dispatch/) as the run matches it, the parts of a fused one that it
// executes one by one included. A CPU layer has no NPU form: these kernels
// are the toolkit's only implementation of it, so an operator whose element
// types no kernel takes ends the build, naming the layer, its types and the
// types its kernels take. Without it the build returned 0 and the
// host run stopped at that layer: an int16 InstanceNormalization of a T3
// hybrid build, which T3 leaves to the CPU, whose kernels normalise float,
// float16 and int8.
//
// Operators emitted to the NPU are not looked at: the NPU runs them, and a
// host run that has no kernel to emulate one refuses it itself. Nor are
// the operators that no run executes (graph inputs and outputs, secondary
// nodes, initializers). Only type tables are matched: an executor with a
// visit of its own (and a fused operator's own kernel, as the Reshape and
// Transpose pair's) decides at the run.
//
//===----------------------------------------------------------------------===//
#include <onnc/Core/Pass.h>
#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>
#include <qelv/Fatal.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/interpreter/Dispatch.h>

#include <string>
#include <vector>

namespace qelv {

namespace {

/// The operators the host run executes for pOp through their executors: a
/// fused operator's parts, as QELVInterpreterVisitor runs them, else pOp.
std::vector<const onnc::ComputeOperator*> executedParts(const onnc::ComputeOperator& pOp) {
  if (const auto* f = dynamic_cast<const ConvActivation*>(&pOp)) {
    std::vector<const onnc::ComputeOperator*> parts{&f->conv};
    // An int8 convolution with a PRelu or LeakyRelu alone may apply the
    // slope on its accumulator, past the activation's own kernel; the
    // activation's int8 rows take it either way.
    parts.push_back(f->activation);
    if (f->secondActivation)
      parts.push_back(f->secondActivation);
    return parts;
  }
  if (const auto* f = dynamic_cast<const ConvTransposeActivation*>(&pOp))
    return {&f->convTranspose, f->activation};
  if (const auto* f = dynamic_cast<const ArithActivation*>(&pOp))
    return {f->arith, f->activation};
  if (const auto* f = dynamic_cast<const TransposeReshape*>(&pOp))
    return {&f->transpose};
  return {&pOp};
}

class HostKernelCheck : public onnc::CustomPass<HostKernelCheck> {
public:
  explicit HostKernelCheck(const QELVTargetContext* pContext) : m_Context(pContext) {}

  ReturnType runOnModule(onnc::Module& pModule) override {
    onnc::ComputeGraph* graph = pModule.getRootComputeGraph();
    if (!graph)
      return kModuleNoChanged;
    for (onnc::ComputeOperator& op : *graph) {
      if (onnc::Initializer::isKind(&op) || onnc::InputOperator::isKind(&op) ||
          onnc::OutputOperator::isKind(&op) || onnc::cxSecondary::isKind(&op))
        continue;
      // Emitted to the NPU (the operators the emitters map to their NPU
      // form).
      if (m_Context && m_Context->operatorMap.count(&op))
        continue;
      for (const onnc::ComputeOperator* part : executedParts(op)) {
        const interp::Executor* e = part ? interp::findExecutor(part->getKindId()) : nullptr;
        if (!e)
          continue;
        const std::string why = e->refusal(*part, true);
        if (why.empty())
          continue;
        const std::string fused =
            part == &op ? std::string() : " (a part of the fused " + interp::describe(op) + ")";
        const onnc::Value* y = op.getNumOfOutputs() > 0 ? op.getOutput(0) : nullptr;
        const std::string output = y ? "'" + y->getName() + "'" : "its output";
        const std::string target = m_Context && !m_Context->name.empty()
                                       ? "the " + m_Context->name + " model"
                                       : "the compiled model";
        fatal(1, "%s%s, which %s leaves to the CPU: its kernels take %s, so the compiled model "
                 "could not run. Give the layer's input and its output %s one of those types (in a "
                 "hybrid build: name them so in custom_quantize_layers, or leave them out of it "
                 "where the build's own type is one of them)",
              why.c_str(), fused.c_str(), target.c_str(), e->acceptedTypes().c_str(), output.c_str());
      }
    }
    return kModuleNoChanged;
  }

private:
  const QELVTargetContext* m_Context;
};

void addHostKernelCheck(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new HostKernelCheck(pArgs.context), pArgs.backend);
}

} // namespace

} // namespace qelv

QELV_PIPELINE_STEP(HostKernelCheck, qelv::addHostKernelCheck);
