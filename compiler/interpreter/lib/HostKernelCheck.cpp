//===- HostKernelCheck.cpp - A build the host run could not run -----------===//
//
// HostKernelCheck is a build's last step, after the model is written: every
// operator of the compiled graph that the host run would execute is matched
// against the kernels of the interpreter (the dispatch tables of
// lib/dispatch/), as the run matches it. An operator whose element types no
// kernel takes ends the build, naming the layer, its types and the types its
// kernels take. Without it the build returned 0 and the host run stopped at
// that layer: an int16 InstanceNormalization of a T3 hybrid build, which T3
// leaves to the CPU, whose kernels normalise float, float16 and int8.
//
// Only type tables are matched. An executor with a visit of its own decides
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
#include <qelv/interpreter/Dispatch.h>

#include <string>

namespace qelv {

namespace {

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
      const interp::Executor* e = interp::findExecutor(op.getKindId());
      if (!e)
        continue;
      const std::string why = e->refusal(op, true);
      if (why.empty())
        continue;
      const std::string target = m_Context && !m_Context->name.empty()
                                     ? "the " + m_Context->name + " model"
                                     : "the compiled model";
      fatal(1, "%s: the host run of %s would stop at this layer, whose kernels take %s. "
               "Build the layer in one of those types (name its input and output tensors so in "
               "the hybrid quantization configuration)",
            why.c_str(), target.c_str(), e->acceptedTypes().c_str());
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
