//===- TargetBackend.h - The code generator of one target ------------------===//
//
// A target's backend decides which passes a compilation runs. The compiler
// driver creates it through the target registry (onnc/Target/TargetRegistry.h)
// and asks it, in this order, for its graph-building, graph-optimisation,
// scheduling and emit passes; what a backend leaves at the defaults below adds
// nothing. The backend owns its memory information, which the memory passes
// read (getMemInfo), and gives tensor selection its lowerings
// (registerLowers).
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TARGET_TARGETBACKEND_H
#define ONNC_TARGET_TARGETBACKEND_H

#include <onnc/Target/TargetMemInfo.h>
#include <qelv/PipelineSteps.h>

#include <map>
#include <string>
#include <vector>

struct QELVTargetOptions;

namespace onnc {

class PassManager;
class LowerRegistry;
class Interpreter;
class TargetSpecific;

class TargetBackend {
public:
  explicit TargetBackend(const QELVTargetOptions& pOptions)
      : m_MemInfo(nullptr), m_Options(pOptions) {}
  TargetBackend(const TargetBackend&) = delete;
  TargetBackend& operator=(const TargetBackend&) = delete;

  /// Deletes the memory information.
  virtual ~TargetBackend() { delete m_MemInfo; }

  virtual void addGraphBuildingPasses(PassManager& pPM) {}

  /// Adds the optional graph optimisations whose code maps to true, in
  /// ascending code order: 0 DivideGlobalAPIntoAPs (parameter 8),
  /// 1 EliminateIdentity, 2 PropagateConstWithDiffShape,
  /// 3 ExpandBatchNormalization, 4 ReplaceGemmByConv. Other codes and false
  /// values add nothing.
  virtual void addGraphOptimisationPasses(PassManager& pPM, const std::map<int, bool>& pOpts) {
    static const char* const s_Optional[] = {"DivideGlobalAPIntoAPs", "EliminateIdentity",
                                             "PropagateConstWithDiffShape",
                                             "ExpandBatchNormalization", "ReplaceGemmByConv"};
    for (const auto& entry : pOpts) {
      if (!entry.second || entry.first < 0 || entry.first > 4)
        continue;
      qelv::PipelineStepArgs args = makeStepArgs();
      if (0 == entry.first)
        args.parameter = 8;
      addStep(pPM, s_Optional[entry.first], args);
    }
  }

  virtual void addSchedulingPasses(PassManager& pPM) {}
  virtual void addMemoryPasses(PassManager& pPM) {}
  virtual void addEmitPasses(PassManager& pPM) {}

  virtual TargetSpecific* getTargetSpecific() { return nullptr; }

  /// A new host interpreter of the target (owned by the caller), or null.
  virtual Interpreter* createInterpreter() { return nullptr; }

  /// Appends the target's lowering objects; the registry owns them.
  virtual void registerLowers(LowerRegistry& pRegistry) {}

  TargetMemInfo* getMemInfo() const { return m_MemInfo; }
  const QELVTargetOptions& getOptions() const { return m_Options; }

  /// Names of the steps this backend asked for that no layer of the library
  /// registered (qelv/PipelineSteps.h), in the order asked. A pipeline with
  /// missing steps must not run.
  const std::vector<std::string>& getMissingSteps() const { return m_Missing; }

  /// Adds the step of that name, or records it as missing. True when added.
  bool addStep(PassManager& pPM, const std::string& pName, qelv::PipelineStepArgs pArgs) {
    qelv::PipelineStepFn fn = qelv::PipelineSteps::find(pName);
    if (!fn) {
      noteMissingStep(pName);
      return false;
    }
    pArgs.step = pName;
    fn(pPM, pArgs);
    return true;
  }

  /// The arguments every step of this backend receives (backend and options;
  /// a target with a context adds it).
  virtual qelv::PipelineStepArgs makeStepArgs() {
    qelv::PipelineStepArgs args;
    args.backend = this;
    args.options = &m_Options;
    return args;
  }

protected:
  /// Records a piece of the pipeline that is not part of this library.
  void noteMissingStep(const std::string& pName) { m_Missing.push_back(pName); }

  /// Replaces (and deletes) the memory information.
  void setMemInfo(TargetMemInfo* pInfo) {
    if (pInfo != m_MemInfo)
      delete m_MemInfo;
    m_MemInfo = pInfo;
  }

private:
  TargetMemInfo* m_MemInfo;
  const QELVTargetOptions& m_Options;
  std::vector<std::string> m_Missing;
};

} // namespace onnc

#endif
