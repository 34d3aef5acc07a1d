//===- QELVCompiler.cpp - The compiler driver and its entry steps ---------===//
#include <qelv/QELVCompiler.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>
#include <onnc/IRReader/ONNXReader.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Target/TargetRegistry.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVBackend.h>
#include <qelv/QELVTensor.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/TensorWriteProxy.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <malloc.h>

#ifndef QELVC_SOURCE_REVISION
#define QELVC_SOURCE_REVISION "unknown"
#endif
#ifndef QELVC_BUILD_TIME
#define QELVC_BUILD_TIME "unknown"
#endif

namespace qelv {

namespace {

void printVersionLine() {
  if (Logging::s_GlobalLogLevel > 1) {
    std::printf("I QELV: %s\n", QELVCompiler::versionText().c_str());
    std::fflush(stdout);
  }
}

std::string joinNames(const std::vector<std::string>& pNames) {
  std::string text;
  for (const std::string& name : pNames)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

/// Lets go of what the module holds of the weights once the compiled model
/// has taken its own copies: the ONNX graph (when nothing else holds it) and
/// every tensor's data. The operators, values and dimensions stay, so the
/// module is torn down as before; data another owner shares stays with it.
void releaseWeights(onnc::Module& pModule) {
  onnc::dropOnnxGraph(pModule);
  for (const auto& entry : pModule.getValues())
    if (auto* tensor = dynamic_cast<onnc::Tensor*>(entry.second))
      if (tensor->data)
        tensor->data = std::make_shared<QELVTensor>();
}

/// The compiler whose compiled module is kept (one at a time, as there is
/// one compiler at a time), or null.
QELVCompiler* s_Keeper = nullptr;

} // namespace

/// A compiled module kept for later runs of its interpreter. Destroyed in
/// the order of a single run's locals: the backend, the pass manager with
/// its passes, then the module.
struct QELVCompiler::Kept {
  onnc::Module module;
  onnc::PassManager pm;
  std::unique_ptr<onnc::TargetBackend> backend;
  onnc::Pass* interpreter = nullptr;

  explicit Kept(int pSetting) : module(pSetting) {}
};

QELVCompiler::QELVCompiler() {
  // A module kept by another compiler goes first, with the process-wide
  // objects it uses: this compiler starts from fresh ones.
  if (s_Keeper)
    onnc::shutdownManagedStatics();
  registerNpuTarget();
  registerNpuBackendFactory();
}

QELVCompiler::~QELVCompiler() {
  if (s_Keeper == this) {
    onnc::setBeforeShutdown(nullptr);
    s_Keeper = nullptr;
    m_Kept.reset();
  }
  if (m_TornDown)
    return;
  onnc::onnxReaderCleanupHook();
  onnc::shutdownManagedStatics();
}

void QELVCompiler::letGoOfKept() {
  QELVCompiler* keeper = s_Keeper;
  s_Keeper = nullptr;
  if (!keeper)
    return;
  keeper->m_Kept.reset();
  onnc::onnxReaderCleanupHook();
  keeper->m_TornDown = true;
}

std::string QELVCompiler::versionText() {
  return std::string("libqelvc version: 1.4.0 (") + QELVC_SOURCE_REVISION + "@" +
         QELVC_BUILD_TIME + ")";
}

int QELVCompiler::build() { return compileFile(false); }

int QELVCompiler::run() { return compileFile(true); }

int QELVCompiler::run(onnc::Module& pModule) {
  printVersionLine();
  return compileModule(pModule, true, m_Options.exportToMemory);
}

int QELVCompiler::runAndKeep() {
  if (s_Keeper == this) {
    onnc::setBeforeShutdown(nullptr);
    s_Keeper = nullptr;
  }
  m_Kept.reset();
  auto kept = std::make_unique<Kept>(m_Options.requestType);
  if (compileFile(true, kept.get()) != 0)
    return 1;
  kept->interpreter = backendServices().interpreterPass
                          ? kept->pm.lookup(backendServices().interpreterPass)
                          : nullptr;
  // Without its interpreter pass the module cannot be run again; the run
  // itself succeeded.
  if (!kept->interpreter)
    return 0;
  // The kept interpreter reads the compute graph and its tensors alone: the
  // parsed ONNX graph (a copy of the weights) and the compiled model with the
  // weights in their NPU forms go, so that the session holds one of each.
  onnc::dropOnnxGraph(kept->module);
  if (auto* npu = dynamic_cast<QELVBackend*>(kept->backend.get()))
    npu->releaseCompiledModel();
  ::malloc_trim(0);
  m_Kept = std::move(kept);
  s_Keeper = this;
  onnc::setBeforeShutdown(&QELVCompiler::letGoOfKept);
  return 0;
}

int QELVCompiler::runAgain() {
  if (!m_Kept)
    return 1;
  bool done = false;
  struct LetGoUnlessDone {
    QELVCompiler& compiler;
    bool& done;
    ~LetGoUnlessDone() {
      if (!done && s_Keeper == &compiler) {
        onnc::setBeforeShutdown(nullptr);
        s_Keeper = nullptr;
        compiler.m_Kept.reset();
      }
    }
  } guard{*this, done};
  if (m_Kept->interpreter->run(m_Kept->module) & onnc::Pass::kPassFailure)
    return 1;
  done = true;
  return 0;
}

int QELVCompiler::compileFile(bool pInterpret, Kept* pKeep) {
  printVersionLine();
  onnc::onnx::Reader reader;
  onnc::Module local(m_Options.requestType);
  onnc::Module& module = pKeep ? pKeep->module : local;
  if (m_Options.onnxModel) {
    std::shared_ptr<QELVTensor> bytes = m_Options.onnxModel;
    const size_t size = bytes->size;
    std::function<void()> parsed;
    if (m_Options.onnxModelParsed)
      parsed = [&]() {
        bytes.reset();
        m_Options.onnxModel.reset();
        std::function<void()> hook;
        hook.swap(m_Options.onnxModelParsed);
        hook();
      };
    onnc::SystemError err = reader.parse(bytes->bytes(), size, module, parsed);
    if (!err.isGood()) {
      QELV_LOG_E("the ONNX model given in memory (%zu bytes) cannot be parsed", size);
      return 1;
    }
  } else {
    onnc::SystemError err = m_Options.onnxFD >= 0 ? reader.parse(m_Options.onnxFD, m_Options.onnxPath, module)
                                                   : reader.parse(m_Options.onnxPath, module);
    if (!err.isGood())
      return 1;
  }
  return compileModule(module, pInterpret, !pInterpret && m_Options.outputPath.empty(), pKeep);
}

int QELVCompiler::compileModule(onnc::Module& pModule, bool pInterpret, bool pFetch, Kept* pKeep) {
  std::string error;
  const onnc::TargetEntry* entry = onnc::TargetRegistry::lookup(m_Options.targetName, error);
  if (!entry) {
    QELV_LOG_E("can not found target %s: %s", qelv::quoted(m_Options.targetName).c_str(), error.c_str());
    return 1;
  }
  // Destroyed in reverse: the option map, the backend, then the pass manager
  // with its passes (kept with the module when it is kept).
  onnc::PassManager localPm;
  onnc::PassManager& pm = pKeep ? pKeep->pm : localPm;
  // A build hands out what its passes made: one that reported an error has
  // failed. A host run keeps going past the outputs it cannot dump.
  pm.setFailOnReportedErrors(!pInterpret);
  std::unique_ptr<onnc::TargetBackend> localBackend(entry->createBackend(m_Options));
  std::unique_ptr<onnc::TargetBackend>& backend = pKeep ? pKeep->backend : localBackend;
  if (pKeep)
    backend = std::move(localBackend);
  if (!backend) {
    QELV_LOG_E("target %s has no backend", qelv::quoted(m_Options.targetName).c_str());
    return 1;
  }
  std::map<int, bool> optionalOptimisations;
  auto* npu = dynamic_cast<QELVBackend*>(backend.get());
  // Only a build compiles a module of its own (see below).
  if (npu) {
    npu->setReleaseInitializerData(!pInterpret);
    npu->setHostKernelCheck(!pInterpret);
  }
  backend->addGraphBuildingPasses(pm);
  backend->addGraphOptimisationPasses(pm, optionalOptimisations);
  backend->addSchedulingPasses(pm);
  backend->addEmitPasses(pm);
  if (pInterpret)
    addInterpreterPass(pm, *backend, m_Options,
                       internal::TensorWriteProxy(true, m_Options.dumpDir + "output.tensor"));

  if (!backend->getMissingSteps().empty()) {
    QELV_LOG_E("cannot compile for %s: this library has no %s yet",
               m_Options.targetString.c_str(), joinNames(backend->getMissingSteps()).c_str());
    return 1;
  }

  if (!pm.run(pModule))
    return 1;

  if (pFetch) {
    // The serialised model needs as much memory again as its weights. Only a
    // build reaches here without interpreting, and a build compiles a module
    // of its own (run(Module&) interprets the caller's, which stays whole).
    if (!pInterpret) {
      releaseWeights(pModule);
      // The allocator keeps the freed weights' pages below the top of its
      // heap: hand them back before the table is built beside them.
      ::malloc_trim(0);
    }
    std::shared_ptr<QELVTensor> compiled = std::make_shared<QELVTensor>();
    if (!npu || !npu->fetchCompiledModel(compiled) || !compiled) {
      QELV_LOG_E("failed to export qelv model!");
      return 1;
    }
    m_Options.outputModel = compiled;
  }
  return 0;
}

// ---------------------------------------------------------------- entry steps
namespace {

const char* text(const char* pText) { return pText ? pText : ""; }

/// Steps 2 to 5 of both C entry points.
int setUpCommon(QELVCompiler& pCompiler, const EntryArguments& pArgs) {
  Logging::setLevelForEntry(pArgs.verbose);
  QELVTargetOptions& o = pCompiler.options();
  const onnc::Path onnx(text(pArgs.onnxPath));
  if (!onnc::isRegularFile(onnx)) {
    QELV_LOG_E("the ONNX model file %s %s", qelv::quoted(onnx.native()).c_str(),
               onnc::pathExists(onnx) ? "is not a regular file" : "does not exist");
    return 1;
  }
  o.targetName = "CORVU";
  o.setModelTypeAndTarget(text(pArgs.target));
  o.onnxPath = onnx;
  const std::vector<std::string> means = splitByString(text(pArgs.means), "#");
  const std::vector<std::string> stds = splitByString(text(pArgs.stds), "#");
  const std::vector<std::string> orders = splitByString(text(pArgs.orders), "#");
  for (size_t i = 0; i < means.size(); ++i) {
    const std::string name = "NOSET" + std::to_string(i);
    if (i >= stds.size())
      onnc::fatalError("input " + name + " has means but no stds: give one '#' group of stds "
                       "per group of means");
    o.addNormalizationText(name, means[i], stds[i], i < orders.size() ? orders[i] : "");
  }
  return 0;
}

void logOptionSummary(const QELVTargetOptions& pOptions) {
  QELV_LOG_I("compress = %d, conv_arith_fuse = %d, global_fuse = %d, multi-core-model-mode = %d\n",
             pOptions.compress, pOptions.convArithFuse, pOptions.globalFuse,
             pOptions.modelCoreMode);
}

void addNormalizations(QELVTargetOptions& pOptions, const ModuleNormalize& pNorm) {
  for (size_t i = 0; i < pNorm.means.size(); ++i) {
    const std::string name = "NOSET" + std::to_string(i);
    if (i >= pNorm.stds.size())
      onnc::fatalError("input " + name + " has channel means but no channel stds");
    pOptions.addNormalization(name, pNorm.means[i], pNorm.stds[i],
                              i < pNorm.orders.size() ? pNorm.orders[i] : std::vector<int32_t>());
  }
}

/// The module's steps shared by build and simulation: log level, target,
/// normalisations, dump directory, request type, the options (the
/// simulation reads them with the build's grammar, the keys in any order)
/// and the model bytes.
void setUpModule(QELVCompiler& pCompiler, const ModuleConfig& pConfig, const ModuleNormalize& pNorm,
                 std::string_view pOnnx, const std::function<void()>& pParsed = {}) {
  Logging::setLevelForEntry(pConfig.verboseLevel);
  QELVTargetOptions& o = pCompiler.options();
  o.targetName = "CORVU";
  o.setModelTypeAndTarget(pConfig.target);
  addNormalizations(o, pNorm);
  o.dumpDir = pConfig.dumpDir;
  o.setRequestType(pConfig.requestType);
  o.parseOptimizeOptions(pConfig.optimizeOptions.empty() ? nullptr : pConfig.optimizeOptions.c_str(),
                         QELVTargetOptions::kBuildDefaults);
  o.useCoreMode = true;
  // The tensor views the caller's copy of the bytes, which outlives the
  // compilation.
  o.onnxModel = std::make_shared<QELVTensor>();
  o.onnxModel->attachBuffer(const_cast<char*>(pOnnx.data()), pOnnx.size(), 0, kCpuMemory, 0);
  o.onnxModelParsed = pParsed;
}

} // namespace

int setUpBuildEntry(QELVCompiler& pCompiler, const EntryArguments& pArgs) {
  if (setUpCommon(pCompiler, pArgs) != 0)
    return 1;
  // The entry has no way to hand back a model kept in memory: without a
  // path the compiled model would go nowhere and the build still succeed.
  if (*text(pArgs.outputOrInputs) == '\0') {
    QELV_LOG_E("no output path for the compiled model: give the .qelv file (or a directory) to write it to");
    return 1;
  }
  QELVTargetOptions& o = pCompiler.options();
  o.dumpDir = text(pArgs.dumpDir);
  o.outputPath = text(pArgs.outputOrInputs);
  o.setRequestType(text(pArgs.requestType));
  o.parseOptimizeOptions(pArgs.options, QELVTargetOptions::kBuildDefaults);
  o.useCoreMode = true;
  logOptionSummary(o);
  return 0;
}

int setUpSimulatorEntry(QELVCompiler& pCompiler, const EntryArguments& pArgs) {
  if (setUpCommon(pCompiler, pArgs) != 0)
    return 1;
  QELVTargetOptions& o = pCompiler.options();
  o.dumpDir = text(pArgs.dumpDir);
  o.setRequestType(text(pArgs.requestType));
  o.parseOptimizeOptions(pArgs.options, QELVTargetOptions::kSimulatorDefaults);
  o.useCoreMode = pArgs.options && std::strstr(pArgs.options, "multi-core-model-mode=");
  for (const std::string& file : splitByString(text(pArgs.outputOrInputs), "#"))
    o.inputFiles.emplace_back(file);
  return 0;
}

int runBuildEntry(const EntryArguments& pArgs) {
  onnc::clearReportedErrors();
  return onnc::runGuarded([&]() -> int {
    QELVCompiler compiler;
    if (setUpBuildEntry(compiler, pArgs) != 0)
      return 1;
    return compiler.build();
  });
}

int runSimulatorEntry(const EntryArguments& pArgs) {
  onnc::clearReportedErrors();
  return onnc::runGuarded([&]() -> int {
    QELVCompiler compiler;
    if (setUpSimulatorEntry(compiler, pArgs) != 0)
      return 1;
    return compiler.run();
  });
}

void setUpModuleBuild(QELVCompiler& pCompiler, const ModuleConfig& pConfig,
                      const ModuleNormalize& pNorm, std::string_view pOnnx,
                      const std::function<void()>& pParsed) {
  setUpModule(pCompiler, pConfig, pNorm, pOnnx, pParsed);
  logOptionSummary(pCompiler.options());
}

void setUpModuleSimulation(QELVCompiler& pCompiler, const ModuleConfig& pConfig,
                           const ModuleNormalize& pNorm, std::string_view pOnnx) {
  pCompiler.options().skipInterpreter = false;
  setUpModule(pCompiler, pConfig, pNorm, pOnnx);
  pCompiler.options().dumpOutputs = pConfig.dumpOutputs;
}

namespace {

/// A module's build of the compiler that pSetUp fills in.
int runSetUpBuild(const std::function<void(QELVCompiler&)>& pSetUp,
                  std::shared_ptr<QELVTensor>& pCompiled) {
  pCompiled.reset();
  onnc::clearReportedErrors();
  const int status = onnc::runGuarded([&]() -> int {
    QELVCompiler compiler;
    pSetUp(compiler);
    if (compiler.build() != 0)
      return 1;
    pCompiled = std::move(compiler.options().outputModel);
    return 0;
  });
  if (status != 0) {
    // A caller that keeps the reported errors says the failure itself.
    if (!onnc::reportedErrorsKept()) {
      std::printf("qelv compiler build failed.\n");
      std::fflush(stdout);
    }
    return 1;
  }
  return 0;
}

} // namespace

int runModuleBuild(const ModuleConfig& pConfig, const ModuleNormalize& pNorm,
                   std::string_view pOnnx, std::shared_ptr<QELVTensor>& pCompiled,
                   const std::function<void()>& pParsed) {
  return runSetUpBuild(
      [&](QELVCompiler& pCompiler) { setUpModuleBuild(pCompiler, pConfig, pNorm, pOnnx, pParsed); },
      pCompiled);
}

int runModuleBuildOfFile(const ModuleConfig& pConfig, const ModuleNormalize& pNorm,
                         const std::string& pOnnxPath, std::shared_ptr<QELVTensor>& pCompiled, int pOnnxFD) {
  return runSetUpBuild(
      [&](QELVCompiler& pCompiler) {
        setUpModuleBuild(pCompiler, pConfig, pNorm, std::string_view());
        QELVTargetOptions& o = pCompiler.options();
        o.onnxModel.reset();
        o.onnxPath = onnc::Path(pOnnxPath);
        o.onnxFD = pOnnxFD;
      },
      pCompiled);
}

namespace {

/// The element type code of an array's item size and kind character; 0 for
/// a type that no model input holds.
uint8_t simulatorElementType(int pItemSize, char pKind) {
  switch (pKind) {
  case 'u': return pItemSize == 1 ? 2 : 0;
  case 'b': return pItemSize == 1 ? 9 : 0;
  case 'f': return pItemSize == 2 ? 10 : pItemSize == 4 ? 1 : 0;
  case 'i':
    switch (pItemSize) {
    case 1: return 3;
    case 2: return 5;
    case 4: return 6;
    case 8: return 7;
    default: return 0;
    }
  default: return 0;
  }
}

} // namespace

std::shared_ptr<QELVTensor> makeSimulatorInput(const std::vector<int64_t>& pShape, int pItemSize,
                                               char pKind, const void* pData, int pIndex) {
  const size_t rank = pShape.size();
  for (int64_t d : pShape)
    if (d < 0 || d > INT32_MAX) {
      QELV_LOG_E("The simulator's input %d has a dimension of %lld; dimensions of 0 to %d are "
                 "taken",
                 pIndex, static_cast<long long>(d), INT32_MAX);
      return nullptr;
    }
  // Ranks 2 and 3 are images (HW, HWC) placed in NHWC; every other rank
  // keeps its dimensions as they are (a scalar has none).
  std::vector<int32_t> dims(pShape.begin(), pShape.end());
  uint8_t layout = rank == 4 ? 1 : 0;
  if (rank == 3) {
    dims = {1, int32_t(pShape[0]), int32_t(pShape[1]), int32_t(pShape[2])};
    layout = 1;
  } else if (rank == 2) {
    dims = {1, int32_t(pShape[0]), int32_t(pShape[1]), 1};
    layout = 1;
  }
  const uint8_t type = simulatorElementType(pItemSize, pKind);
  if (type == 0) {
    QELV_LOG_E("Meet unsupported npy dtype: %c, bytes: %d (the simulator's input %d; it takes "
               "uint8, int8, bool, int16, int32, int64, float16 and float32 arrays)",
               pKind, pItemSize, pIndex);
    return nullptr;
  }
  uint64_t bytes = static_cast<uint64_t>(pItemSize);
  for (int64_t d : pShape)
    bytes *= static_cast<uint64_t>(d);
  auto tensor = std::make_shared<QELVTensor>();
  if (tensor->allocate(bytes, kCpuMemory, 0) != 0)
    return nullptr;
  tensor->dims = dims;
  tensor->preLayoutDims = dims;
  tensor->elemType = type;
  tensor->layout = layout;
  if (bytes)
    std::memcpy(tensor->bytes(), pData, bytes);
  return tensor;
}

} // namespace qelv
