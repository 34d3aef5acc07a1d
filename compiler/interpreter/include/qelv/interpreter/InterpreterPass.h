//===- InterpreterPass.h - Running a compiled module on the host ----------===//
//
// The last pass of a simulation: the graph has been lowered, optimised and
// laid out in memory (every value an operator uses has memory operands with
// an offset and a length). One run places every graph input, graph output
// and internal tensor at its offset in one 16-byte-aligned host pool
// (initializers keep their buffers), fills the inputs from the options'
// input arrays or input files with each input's normalisation, then hands
// every operator in node order to the backend's interpreter visitor. Around
// the run it logs the time of every operator and the total at level D
// ("Conv runs in 12345ns", "total inference time: ..."), dumps tensors as the
// log level asks (the inputs of every OutputOperator above level 3, or at
// any level when the options' dumpOutputs is set; every used operator output
// above level 4), prints the compression ratios when
// weights are compressed and the five best scores of every graph output.
// With a float16 overflow watch set (setFloat16OverflowWatch) it also finds
// the first tensor that float16 made infinite.
//
//     pm.add(new qelv::InterpreterPass(backend, &options, writer));
//
// The pool lives for one runOnModule call: afterwards the values it held no
// longer have storage. From its second run of the module on, the
// convolutions' packed weights stay with the pass for the next runs, and so
// does the list of the operators that run (the graph's nodes less its
// initializers). A failed input preparation ("preprocess failed!",
// the graph unrun) and an operator that cannot be executed end the
// compilation with onnc::FatalError.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_INTERPRETERPASS_H
#define QELV_INTERPRETER_INTERPRETERPASS_H

#include <onnc/Core/Pass.h>
#include <qelv/TensorWriteProxy.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QELVTargetOptions;

namespace onnc {
class ComputeGraph;
class ComputeOperator;
class Interpreter;
class Module;
class TargetBackend;
class Tensor;
} // namespace onnc

namespace qelv {

class QELVTensor;
struct QELVNormalize;
namespace interp {
class WeightPacks;
} // namespace interp

class InterpreterPass : public onnc::CustomPass<InterpreterPass> {
public:
  /// Keeps the three (the backend and the options are not owned) and asks
  /// the backend for its interpreter.
  InterpreterPass(onnc::TargetBackend* pBackend, const QELVTargetOptions* pOptions,
                  TensorWriter pWriter);
  ~InterpreterPass() override;

  void getRequiredPasses(std::vector<onnc::PassID>& pIDs) const override {}

  /// One inference; always 0 (unchanged) when it returns.
  ReturnType runOnModule(onnc::Module& pModule) override;

  /// The operator loop and its reports; 0.
  ReturnType runGraph(onnc::Module& pModule);

  onnc::Interpreter* getInterpreter() const { return m_Interpreter; }

private:
  onnc::TargetBackend* m_Backend;
  const QELVTargetOptions* m_Options;
  TensorWriter m_Writer;
  onnc::Interpreter* m_Interpreter;
  /// The convolution weights packed by this pass's runs from its second
  /// on, kept for the next ones and freed with the pass.
  std::unique_ptr<interp::WeightPacks> m_Packs;
  unsigned m_Runs = 0;

  /// The operators of pModule's root graph that are not initializers, in
  /// node order: walked on the first run of a module and kept for its later
  /// runs while the root graph and its node list's stamp are the same (any
  /// edit of the list, and any other graph, has another stamp).
  const std::vector<onnc::ComputeOperator*>& runningOperators(onnc::Module& pModule);
  struct Walked {
    const onnc::ComputeGraph* graph = nullptr;
    uint64_t version = 0;
    std::vector<onnc::ComputeOperator*> operators;
  } m_Walked;

public:
  /// The memory pool's mapping kept from one run of the module to the next
  /// (from the second run on, as the packed weights), unmapped with the
  /// pass: a later run zeroes it instead of taking fresh pages.
  struct KeptMapping {
    uint8_t* map = nullptr;
    size_t length = 0;
    KeptMapping() = default;
    KeptMapping(const KeptMapping&) = delete;
    KeptMapping& operator=(const KeptMapping&) = delete;
    ~KeptMapping();
  };

private:
  KeptMapping m_Kept;
};

/// The first float16 overflow of a run: the first graph input whose
/// conversion into float16 holds infinities, or the first operator (in run
/// order) whose float16 output holds infinities although none of its inputs
/// does. While one is set on a thread (setFloat16OverflowWatch), the runs on
/// that thread fill it; with none set nothing is counted.
struct Float16Overflow {
  bool found = false;
  std::string tensor;       ///< the output (or graph input) that overflowed
  std::string operatorType; ///< "InputOperator" for a graph input
  std::string operatorName;
  uint64_t count = 0; ///< its infinite values
  uint64_t size = 0;  ///< its values
  /// The tensor holds -inf alone (no +inf was made before or after it).
  bool negativeOnly = false;
};
/// Sets the calling thread's watch (nullptr: no counting).
void setFloat16OverflowWatch(Float16Overflow* pWatch);

/// Brings source pSource into graph input pInput (batch growth, the packed
/// copy of an image source, normalisation); 0, or the failing step's result.
int prepareInputTensor(onnc::Tensor& pInput, const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVNormalize>& pNormalize, int pIndex,
                       const std::string& pDumpDir);

/// Hands the tensor to the runtime's dump under operator index pIndex and
/// type pOperatorType.
void dumpInterpreterTensor(onnc::Tensor& pTensor, const std::string& pDumpDir, int pIndex,
                           const std::string& pOperatorType);

} // namespace qelv

#endif
