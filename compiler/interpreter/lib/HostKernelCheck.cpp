//===- HostKernelCheck.cpp - A build the host run could not run -----------===//
//
// HostKernelCheck runs in a build before the model is written: every
// operator of the compiled graph that the host run would execute, and the
// parts of a fused one that it executes one by one (the convolution and its
// activations, the arithmetic and its activation, the transpose), is matched
// against the interpreter's kernels (the dispatch tables of lib/dispatch/)
// as the run matches it. An operator whose element types no kernel takes
// ends the build, naming the layer, its types and the types its kernels
// take. Without it the build returned 0 and the host run stopped at that
// layer: an int16 InstanceNormalization of a T3 hybrid build, which T3
// leaves to the CPU, whose kernels normalise float, float16 and int8.
//
// Only type tables are matched. An executor with a visit of its own (and a
// fused operator's own kernel, as the Reshape and Transpose pair's) decides
// at the run, and operators that the run does not execute (graph inputs and
// outputs, secondary nodes, initializers) are not looked at. A host run
// compiles the same graph and its interpreter refuses such an operator
// itself, so the step is a build's only.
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
      for (const onnc::ComputeOperator* part : executedParts(op)) {
        const interp::Executor* e = part ? interp::findExecutor(part->getKindId()) : nullptr;
        if (!e)
          continue;
        const std::string why = e->refusal(*part, true);
        if (why.empty())
          continue;
        const std::string fused =
            part == &op ? std::string() : " (a part of the fused " + interp::describe(op) + ")";
        const std::string target = m_Context && !m_Context->name.empty()
                                       ? "the " + m_Context->name + " model"
                                       : "the compiled model";
        fatal(1, "%s%s: the host run (init_runtime(target=\"compiler\")) of %s would stop at "
                 "this layer, whose kernels take %s. Give the layer's tensors one of those types: "
                 "in a hybrid build, leave them out of custom_quantize_layers or name them there "
                 "in one of them",
              why.c_str(), fused.c_str(), target.c_str(), e->acceptedTypes().c_str());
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
