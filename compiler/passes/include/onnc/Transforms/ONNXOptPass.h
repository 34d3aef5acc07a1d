//===- ONNXOptPass.h - The onnx optimizer over the module's ONNX graph ----===//
//
// onnc::ONNXOptPass runs the onnx library's graph optimizer over the module's
// ONNX graph with an ordered list of optimizer pass names, taken by index
// from a fixed table of 36 names (22 passes of the onnx optimizer and the
// system's 14 own ones), and puts the optimised graph back into the module:
//
//     onnc::ONNXOptPass opt;
//     opt.addOptimizerPass(0).addOptimizerPass(1);   // eliminate_deadend, eliminate_identity
//     pm.add(new onnc::ONNXOptPass(std::move(opt)));
//
// Each name runs once, in list order. An error of the onnx library inside
// the optimizer (a name that is not registered, a violated condition of the
// onnx IR, a form an own pass cannot take) ends the compilation with the
// fatal diagnostic 69 ("Meet error when doing ONNX optimization, reason:
// ..."); any other exception fails the pass with its text.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_ONNXOPTPASS_H
#define ONNC_TRANSFORMS_ONNXOPTPASS_H

#include <onnc/Core/Pass.h>

#include <string>
#include <vector>

namespace onnx {
class ModelProto;
} // namespace onnx

namespace onnc {

/// Entries of the optimizer pass-name table (optimizer_passes.table).
static const unsigned kNumOptimizerPassNames = 0
#define QELV_OPTIMIZER_PASS(name) +1
#include <onnc/Transforms/OptimizerPassNames.inc>
#undef QELV_OPTIMIZER_PASS
    ;

/// The table's name at pIndex; an index from kNumOptimizerPassNames on is
/// the compiler's fatal error.
const char* getOptimizerPassName(unsigned pIndex);

class ONNXOptPass : public CustomPass<ONNXOptPass> {
public:
  ONNXOptPass() {}
  ONNXOptPass(ONNXOptPass&& pOther) : m_Names(std::move(pOther.m_Names)) {}

  /// Appends the table's name at pIndex (below kNumOptimizerPassNames).
  ONNXOptPass& addOptimizerPass(unsigned pIndex);
  /// Appends a name that need not be in the table (for tests and tools; an
  /// unknown one fails the run like any other error of the optimizer).
  ONNXOptPass& addOptimizerPassName(const std::string& pName);
  const std::vector<std::string>& getOptimizerPasses() const { return m_Names; }

  /// 0 with an empty list (the module is not touched), else 1; 4 when the
  /// graph cannot be reloaded.
  ReturnType runOnModule(Module& pModule) override;

private:
  std::vector<std::string> m_Names;
};

/// pPass.addOptimizerPass(pIndex).
ONNXOptPass& addOptimizerPass(ONNXOptPass& pPass, unsigned pIndex);

/// Runs the registered optimizer passes of pNames, each once in order, over
/// the model and returns the optimised model; a model the onnx library
/// cannot convert comes back unchanged (with a warning). Errors of the onnx
/// library (onnx::assert_error) are thrown.
::onnx::ModelProto optimizeModel(const ::onnx::ModelProto& pModel,
                                 const std::vector<std::string>& pNames);
/// The same, taking the model over: its weights are let go as soon as the
/// optimizer holds its own graph of them (pModel is left empty).
::onnx::ModelProto optimizeModel(::onnx::ModelProto&& pModel,
                                 const std::vector<std::string>& pNames);

/// The names that the optimizer pass registry holds, sorted.
std::vector<std::string> getRegisteredOptimizerPasses();

} // namespace onnc

#endif
