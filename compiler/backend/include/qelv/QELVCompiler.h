//===- QELVCompiler.h - One compilation of an ONNX model for the NPU ------===//
//
// The compiler driver. An entry point constructs one, fills its option
// record, calls exactly one operation and destroys it:
//
//     qelv::QELVCompiler compiler;
//     QELVTargetOptions& o = compiler.options();
//     o.targetName = "CORVU";
//     o.setModelTypeAndTarget("CORVU v2");
//     o.onnxPath = "model.onnx";
//     o.outputPath = "model.qelv";
//     int status = compiler.build();          // 0 success, 1 failure
//
// build() compiles and writes the model file (or, without an output path,
// returns the compiled model in options().outputModel); run() compiles and
// runs the host interpreter, whose outputs go to the dump directory. A
// pipeline that this library cannot complete for the target (a pass of a
// later layer is not built yet) is refused before anything runs, naming what
// is missing.
//
// Constructing a compiler registers the NPU target; destroying it tears down
// every lazily created process-wide object, so one compiler exists at a time.
//
// A host simulation that is run again on other inputs need not compile
// again: runAndKeep() compiles and runs as run() does and keeps the compiled
// module with its interpreter; runAgain() runs that module again on the
// options' current inputs, dump directory and log level. The kept module
// goes with its compiler, and before any other compiler is made or the
// process-wide objects are torn down (runAgain() then reports that nothing
// is kept).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVCOMPILER_H
#define QELV_QELVCOMPILER_H

#include <qelv/QELVTargetOptions.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace onnc {
class Module;
} // namespace onnc

namespace qelv {

class __attribute__((visibility("default"))) QELVCompiler {
public:
  QELVCompiler();
  virtual ~QELVCompiler();
  QELVCompiler(const QELVCompiler&) = delete;
  QELVCompiler& operator=(const QELVCompiler&) = delete;

  /// Compiles the model of onnxModel (or else onnxPath); 0 or 1.
  int build();
  /// Compiles it and runs the host interpreter; 0 or 1.
  int run();
  /// The interpreter pipeline on a module the caller loaded; with
  /// exportToMemory it also fetches the compiled model into outputModel.
  int run(onnc::Module& pModule);
  /// run(), keeping the compiled module for runAgain(); 0 or 1 (nothing is
  /// kept after a failure).
  int runAndKeep();
  /// The kept module's interpreter run again; 0 or 1. A run that fails lets
  /// go of the module.
  int runAgain();
  /// Whether a compiled module is kept.
  bool hasKept() const { return m_Kept != nullptr; }

  QELVTargetOptions& options() { return m_Options; }
  const QELVTargetOptions& options() const { return m_Options; }

  /// "libqelvc version: 1.4.0 (<revision>@<build date and time>)".
  static std::string versionText();

private:
  struct Kept;

  int compileFile(bool pInterpret, Kept* pKeep = nullptr);
  int compileModule(onnc::Module& pModule, bool pInterpret, bool pFetch, Kept* pKeep = nullptr);
  static void letGoOfKept();

  QELVTargetOptions m_Options;
  std::unique_ptr<Kept> m_Kept;
  /// The process-wide objects were torn down when the kept module went: the
  /// destructor leaves them to the compiler made since.
  bool m_TornDown = false;
};

// ------------------------------------------------------------ entry points
// The steps the C entry points take before they call the driver; the
// Python module's functions take the same steps from its records.

/// The nine strings of QELVCompiler_build / QELVCompiler_simulator: target,
/// request type, ONNX path, output path (build) or "#"-separated input files
/// (simulator), dump directory, means, stds, orders, optimisation options
/// (may be null).
struct EntryArguments {
  const char* target = nullptr;
  const char* requestType = nullptr;
  const char* onnxPath = nullptr;
  const char* outputOrInputs = nullptr;
  const char* dumpDir = nullptr;
  const char* means = nullptr;
  const char* stds = nullptr;
  const char* orders = nullptr;
  const char* options = nullptr;
  int verbose = 0;
};

/// Fills the compiler's record for QELVCompiler_build; 1 (with a message)
/// when the ONNX file does not exist or is not a regular file, else 0.
int setUpBuildEntry(QELVCompiler& pCompiler, const EntryArguments& pArgs);
/// The same for QELVCompiler_simulator.
int setUpSimulatorEntry(QELVCompiler& pCompiler, const EntryArguments& pArgs);

/// The whole C entry points (through onnc::runGuarded: nothing escapes).
int runBuildEntry(const EntryArguments& pArgs);
int runSimulatorEntry(const EntryArguments& pArgs);

/// The module's records, as plain values.
struct ModuleConfig {
  std::string target;
  std::string requestType;
  std::string dumpDir;
  std::string optimizeOptions;
  int32_t verboseLevel = 0;
  /// The host simulation dumps the graph outputs whatever the log level (the
  /// package reads its results from these dumps).
  bool dumpOutputs = false;
};
struct ModuleNormalize {
  std::vector<std::vector<float>> means;
  std::vector<std::vector<float>> stds;
  std::vector<std::vector<int32_t>> orders;
};

/// The module's build: compiles pOnnx in memory; on success pCompiled
/// holds the compiled model's bytes, or null when the compiler returned
/// none. 0 or 1; "qelv compiler build failed." on failure (unless the
/// caller keeps the reported errors: it says so itself). pParsed, when
/// set, is called once pOnnx is parsed: the compile reads it no more.
int runModuleBuild(const ModuleConfig& pConfig, const ModuleNormalize& pNorm,
                   std::string_view pOnnx, std::shared_ptr<QELVTensor>& pCompiled,
                   const std::function<void()>& pParsed = {});
/// runModuleBuild() of the model saved in the file pOnnxPath, which the
/// compiler reads itself: the caller need not hold its bytes. With pOnnxFD
/// (not -1) the file is read through that open descriptor (the caller's),
/// pOnnxPath only naming it.
int runModuleBuildOfFile(const ModuleConfig& pConfig, const ModuleNormalize& pNorm,
                         const std::string& pOnnxPath, std::shared_ptr<QELVTensor>& pCompiled,
                         int pOnnxFD = -1);

/// Fills the compiler's record for the module's build (steps before build()).
void setUpModuleBuild(QELVCompiler& pCompiler, const ModuleConfig& pConfig,
                      const ModuleNormalize& pNorm, std::string_view pOnnx,
                      const std::function<void()>& pParsed = {});
/// The same for the module's simulation (inputs are added by the caller).
void setUpModuleSimulation(QELVCompiler& pCompiler, const ModuleConfig& pConfig,
                           const ModuleNormalize& pNorm, std::string_view pOnnx);

/// Input pIndex of the module's simulation as a tensor. Ranks 2 and 3 take
/// four dims in layout 1 ((d0, d1, d2) -> (1, d0, d1, d2), (d0, d1) ->
/// (1, d0, d1, 1)), rank 4 keeps its dims in layout 1, and every other rank
/// (a scalar included) keeps its dims in layout 0. The element type comes
/// from the array's item size and kind character: uint8 2, int8 3, int16 5,
/// int32 6, int64 7, bool 9, float16 10, float32 1. Another dtype, or a
/// dimension outside int32, logs its error line naming the input and gives
/// null.
std::shared_ptr<QELVTensor> makeSimulatorInput(const std::vector<int64_t>& pShape, int pItemSize,
                                               char pKind, const void* pData, int pIndex = 0);

} // namespace qelv

#endif
