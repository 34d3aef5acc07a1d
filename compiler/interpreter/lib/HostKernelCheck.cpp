//===- HostKernelCheck.cpp - A build whose CPU layers could not run -------===//
//
// HostKernelCheck runs in a build before the model is written: every
// operator of the compiled graph is asked of the interpreter's executors
// (the dispatch tables of lib/dispatch/ and their attribute checks) as the
// run asks them, the parts of a fused one that it executes one by one
// included, through the same code that refuses at the run, so the build and
// its host run cannot disagree.
//
// A layer the target leaves to the CPU has no NPU form: these kernels are
// the toolkit's only implementation of it, so one that its executor refuses
// (its element types, or an attribute its kernel does not take) ends the
// build, naming the layer, why, and the types its kernels take. Without it
// the build returned 0 and the host run stopped at that layer: an int16
// InstanceNormalization of a T3 hybrid build, whose kernels normalise float,
// float16 and int8.
//
// An operator emitted to the NPU runs on the board, and a build for the board
// must not fail because the host run has no kernel to emulate it: the build
// stands and says at W, whatever the log level, that the host run will stop
// at that layer. Dilations of a convolution whose spread kernel the host
// run's kernels cannot take are refused on the NPU as on the CPU: the
// compiled model's host run could not compute the layer at all, and the
// build says so rather than returning 0. The operators that no run
// executes (graph inputs and outputs, secondary nodes, initializers) are not
// looked at. An executor with a visit of its own and no attribute check (and
// a fused operator's own kernel, as the Reshape and Transpose pair's)
// decides at the run.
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
#include <qelv/interpreter/HostKernelCheck.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>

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

} // namespace

namespace interp {

HostRunRefusal hostRunRefusal(const onnc::ComputeOperator& pOp) {
  HostRunRefusal result;
  for (const onnc::ComputeOperator* part : executedParts(pOp)) {
    const Executor* e = part ? findExecutor(part->getKindId()) : nullptr;
    if (!e)
      continue;
    result.why = e->refusal(*part, true);
    if (result.why.empty())
      continue;
    if (part != &pOp)
      result.part = " (a part of the fused " + describe(pOp) + ")";
    // The refusal of the attribute check is the one refusal left when the
    // type table takes the operator.
    if (result.why != e->attributeRefusal(*part))
      result.accepted = e->acceptedTypes();
    return result;
  }
  return result;
}

} // namespace interp

namespace {

class HostKernelCheck : public onnc::CustomPass<HostKernelCheck> {
public:
  explicit HostKernelCheck(const QELVTargetContext* pContext) : m_Context(pContext) {}

  ReturnType runOnModule(onnc::Module& pModule) override {
    onnc::ComputeGraph* graph = pModule.getRootComputeGraph();
    if (!graph)
      return kModuleNoChanged;
    const std::string target = m_Context && !m_Context->name.empty()
                                   ? "the " + m_Context->name + " model"
                                   : "the compiled model";
    for (onnc::ComputeOperator& op : *graph) {
      if (onnc::Initializer::isKind(&op) || onnc::InputOperator::isKind(&op) ||
          onnc::OutputOperator::isKind(&op) || onnc::cxSecondary::isKind(&op))
        continue;
      const interp::HostRunRefusal refusal = interp::hostRunRefusal(op);
      if (!refusal.refused())
        continue;
      const onnc::Value* y = op.getNumOfOutputs() > 0 ? op.getOutput(0) : nullptr;
      const std::string output = y ? qelv::quoted(y->getName()) : "its output";
      // Emitted to the NPU (the operators the emitters map to their NPU
      // form): the board runs it, so the build stands, but the host run
      // that emulates the NPU will refuse it; say so now. Dilations whose
      // spread kernel the host run's convolutions cannot take are the
      // exception: the build refuses them as it does on the CPU.
      if (m_Context && m_Context->operatorMap.count(&op)) {
        for (const onnc::ComputeOperator* part : executedParts(op)) {
          const std::string why = part ? interp::convDilationRefusal(*part) : std::string();
          if (why.empty())
            continue;
          const std::string of = part != &op ? " (a part of the fused " + interp::describe(op) + ")" : "";
          fatal(1, "%s%s: the NPU of %s runs this layer (output %s), but the host run "
                   "(init_runtime(target=\"compiler\")) could not compute it, so the compiled "
                   "model is refused. Give the layer dilations equal on both axes, or ones whose "
                   "spread kernel fits that side",
                why.c_str(), of.c_str(), target.c_str(), output.c_str());
        }
        QELV_LOG_W_SHOWN("%s%s: the NPU of %s runs this layer (output %s), but the host run "
                   "(init_runtime(target=\"compiler\")) cannot emulate it and will stop there",
                   refusal.why.c_str(), refusal.part.c_str(), target.c_str(), output.c_str());
        continue;
      }
      if (refusal.accepted.empty())
        fatal(1, "%s%s, which %s leaves to the CPU: its kernel does not take the layer (output "
                 "%s) as it stands, so the compiled model could not run",
              refusal.why.c_str(), refusal.part.c_str(), target.c_str(), output.c_str());
      fatal(1, "%s%s, which %s leaves to the CPU: its kernels take %s, so the compiled model "
               "could not run. Give the layer's input and its output %s one of those types (in a "
               "hybrid build: name them so in custom_quantize_layers, or leave them out of it "
               "where the build's own type is one of them)",
            refusal.why.c_str(), refusal.part.c_str(), target.c_str(), refusal.accepted.c_str(),
            output.c_str());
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
