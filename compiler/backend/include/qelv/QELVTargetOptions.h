//===- QELVTargetOptions.h - The options of one compilation ---------------===//
//
// QELVTargetOptions is the record that the entry points (the C functions and
// the Python module's functions) fill before they call the compiler driver;
// the backend keeps a reference to it and the target context copies its first
// fourteen fields. qelv::QELVNormalize is the per-input normalisation.
//
//     QELVTargetOptions& o = compiler.options();
//     o.targetName = "CORVU";
//     o.setModelTypeAndTarget("CORVU v2");      // model type from QELV_MODEL_TYPE
//     o.setRequestType("int8");                 // 3
//     o.addNormalizationText("NOSET0", "123.5,116.5,103.5", "58.5,57,57.5", "");
//     o.parseOptimizeOptions("compress=1, onnx_opt=0", kBuildDefaults);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVTARGETOPTIONS_H
#define QELV_QELVTARGETOPTIONS_H

#include <onnc/Support/Path.h>
#include <qelv/QELVTargetType.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

class QELVTensor;

/// The normalisation of one model input: four channel means, stds and the
/// channel order.
struct QELVNormalize {
  std::vector<float> means{0.f, 0.f, 0.f, 0.f};
  std::vector<float> stds{1.f, 1.f, 1.f, 1.f};
  std::vector<int32_t> orders{0, 1, 2, 3};
};

} // namespace qelv

struct QELVTargetOptions {
  /// Defaults of the optimisation options where the entry points differ.
  struct OptionDefaults {
    int modelCoreMode;
  };
  static const OptionDefaults kBuildDefaults;     ///< core mode 7 (also the module simulator)
  static const OptionDefaults kSimulatorDefaults; ///< core mode 1 (the C simulator entry)

  // The first fourteen fields are copied into the target context.
  std::string targetName;          ///< registry name; the entry points set "CORVU"
  std::string targetString;        ///< the caller's target text ("CORVU v2")
  int32_t requestType = 0;         ///< ONNX element type requested (1, 3, 5, 10, 16)
  bool onnxOpt = false;            ///< run the ONNX optimisation pass
  bool useCoreMode = false;        ///< modelCoreMode applies
  bool multiSurface = false;       ///< set by no entry point
  onnc::Path dumpDir;              ///< dumps and the interpreter's "output.tensor"
  onnc::Path outputPath;           ///< compiled model file; empty: returned in memory
  bool compress = false;           ///< compress weights
  bool convArithFuse = true;
  bool globalFuse = true;
  int32_t modelCoreMode = 1;       ///< NPU core mask: 1, 3, 5 or 7 after parsing
  std::string modelType = "full";  ///< "full", "mini" or "all"
  std::map<std::string, std::shared_ptr<qelv::QELVNormalize>> normalizations; ///< by "NOSET%d"
  /// The generation of targetString, parsed once by setTarget.
  qelv::TargetGeneration generation = qelv::TargetGeneration::Unknown;

  onnc::Path onnxPath;                  ///< model file, read when onnxModel is empty
  /// The model file's open descriptor (the caller's), read in place of
  /// onnxPath (which then only names it) when it is not -1.
  int onnxFD = -1;
  std::vector<onnc::Path> inputFiles;   ///< simulator inputs, one per model input
  bool skipInterpreter = false;         ///< the interpreter pass does nothing
  bool exportToMemory = false;          ///< run(Module&) fetches the compiled model
  std::shared_ptr<qelv::QELVTensor> onnxModel;   ///< model bytes given in memory
  /// Called once the bytes of onnxModel are parsed, before the model is
  /// loaded; the compile lets go of onnxModel there, and the caller may free
  /// the bytes. Unset: onnxModel stays.
  std::function<void()> onnxModelParsed;
  std::shared_ptr<qelv::QELVTensor> outputModel; ///< compiled model returned in memory
  std::vector<std::shared_ptr<qelv::QELVTensor>> inputTensors; ///< simulator inputs in memory
  bool dumpOutputs = false;             ///< the interpreter dumps the graph outputs at any log level

  /// setTarget(pTarget); modelType from QELV_MODEL_TYPE ("full", "mini" or
  /// "all", any case), otherwise the generation's own (the target
  /// description: "mini" for T3, "full" for every other one).
  void setModelTypeAndTarget(const std::string& pTarget);
  /// targetString becomes pTarget and generation its parsed generation (a
  /// text naming none logs "Meet unknown corvu target string: <text>").
  void setTarget(const std::string& pTarget);

  /// "float"/"float32" 1, "float16" 10, "bfloat16" 16, "int16" 5, "int8" 3.
  /// Any other name logs "Can not support request type: <name>" and ends the
  /// compilation (onnc::FatalError, status 1).
  void setRequestType(const std::string& pName);

  /// Parses one input's comma-separated means, stds and orders and calls
  /// addNormalization. A piece that is not a number ends the compilation
  /// with a message naming the input and the piece (onnc::FatalError).
  void addNormalizationText(const std::string& pInput, const std::string& pMeans,
                            const std::string& pStds, const std::string& pOrders);

  /// Stores the input's normalisation, each list made four long: missing
  /// means and stds repeat the first one, missing orders count on (0, 1, 2,
  /// 3). With more than four channels every mean and std must equal the first
  /// (within 1e-5): otherwise "Only support that each channel shares same mean
  /// value if channel > 4!" ends the compilation. An input without means or
  /// stds is refused the same way, naming it.
  void addNormalization(const std::string& pInput, const std::vector<float>& pMeans,
                        const std::vector<float>& pStds, const std::vector<int32_t>& pOrders);

  /// The "key=value" optimisation options ("compress=", "onnx_opt=",
  /// "conv_arith_fuse=", "global_fuse=", "multi-core-model-mode="), each read
  /// from its first occurrence in any order; a null text or an absent key
  /// keeps the default (onnx_opt on, compress off, both fusions on, the core
  /// mode of pDefaults). Out-of-range values are warned about and ignored;
  /// the core mode is masked to three bits and made odd.
  void parseOptimizeOptions(const char* pText, const OptionDefaults& pDefaults);
};

#endif
