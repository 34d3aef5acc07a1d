//===- PipelineSteps.h - Passes the backend adds by name ------------------===//
//
// The backend assembles each compilation's pass pipeline from named steps.
// A step is a function that adds one pass (or a group of passes) to the pass
// manager; the layer that defines the pass registers the step under its name,
// so the backend needs no header of it and a pass joins the pipeline the day
// its layer is linked in:
//
//     // compiler/passes/lib/QELVAddFirstConv.cpp
//     #include <qelv/PipelineSteps.h>
//     static void addFirstConv(onnc::PassManager& pPM, const qelv::PipelineStepArgs& pArgs) {
//       pPM.add(new qelv::QELVAddFirstConv(pArgs.context), pArgs.backend);
//     }
//     QELV_PIPELINE_STEP(QELVAddFirstConv, addFirstConv);
//
// A step the backend asks for that nobody registered is not an error at that
// moment: the backend records its name (TargetBackend::getMissingSteps) and
// the compiler driver refuses to run an incomplete pipeline, naming every
// missing step. The names the backend asks for are listed in
// compiler/backend/README.md.
//
// The table is filled by static registrations at library load and is not a
// managed static: shutdownManagedStatics() between compilations keeps it.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_PIPELINESTEPS_H
#define QELV_PIPELINESTEPS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

struct QELVTargetContext;
struct QELVTargetOptions;

namespace onnc {
class PassManager;
class TargetBackend;
class Tensor;
} // namespace onnc

namespace qelv {

/// What a step receives when the backend adds it.
struct PipelineStepArgs {
  /// The step's own name (stand-ins of tests read it).
  std::string step;
  onnc::TargetBackend* backend = nullptr;
  /// The compilation's target context (null for a backend without one).
  QELVTargetContext* context = nullptr;
  const QELVTargetOptions* options = nullptr;
  /// ONNXOptPass: positions in its optimiser-pass name table, in order.
  std::vector<unsigned> indexes;
  /// addTensorSelPasses: the build releases the ONNX initializers' data
  /// (ReleaseInitializerData follows), so each may go once its Initializer
  /// holds it. QELVWeightTransposePass: a build, whose weights' graph data
  /// may go once their NPU forms are made.
  bool releaseInitializerData = false;
  /// DivideGlobalAPIntoAPs: its parameter (8).
  int parameter = 0;
  /// InterpreterPass: the output writer (tensor, its data) -> success.
  std::function<bool(const onnc::Tensor&, const void*)> writer;
};

typedef void (*PipelineStepFn)(onnc::PassManager& pPM, const PipelineStepArgs& pArgs);

class PipelineSteps {
public:
  /// Registers pFn under pName. A name registered twice keeps its first step.
  static void add(const std::string& pName, PipelineStepFn pFn) { table().emplace(pName, pFn); }

  /// The step of that name, or null. While a stand-in is installed every
  /// name answers with the stand-in.
  static PipelineStepFn find(const std::string& pName) {
    if (standIn())
      return standIn();
    auto it = table().find(pName);
    return it == table().end() ? nullptr : it->second;
  }

  /// Names of the registered steps, sorted.
  static std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const auto& entry : table())
      result.push_back(entry.first);
    return result;
  }

  /// Makes every lookup answer pFn (null: back to the table). For tests that
  /// inspect the order in which the backend asks for its steps.
  static void setStandIn(PipelineStepFn pFn) { standIn() = pFn; }

  struct Registration {
    Registration(const char* pName, PipelineStepFn pFn) { PipelineSteps::add(pName, pFn); }
  };

private:
  static std::map<std::string, PipelineStepFn>& table() {
    static std::map<std::string, PipelineStepFn> s_Table;
    return s_Table;
  }
  static PipelineStepFn& standIn() {
    static PipelineStepFn s_StandIn = nullptr;
    return s_StandIn;
  }
};

} // namespace qelv

#define QELV_PIPELINE_STEP(NAME, FN)                                                           \
  static const ::qelv::PipelineSteps::Registration qelvPipelineStep_##NAME(#NAME, FN)

#endif
