//===- PipelineTest.cpp - The backend's pass pipeline ---------------------===//
#include <qelv/QELVBackend.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/CodeEmit.h>
#include <onnc/IR/ComputeVisitor.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Target/TargetRegistry.h>
#include <onnc/Transforms/TensorSel.h>
#include <onnc/Transforms/TensorSel/Lowers.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/PipelineSteps.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace qelv;

namespace {

/// Stands for the pass of one step; remembers the step's arguments.
class StandInPass : public onnc::CustomPass<StandInPass> {
public:
  // Keeps the whole argument record, because these tests read the queue and never run it. The
  // checks on context, indexes, parameter and release flag all go through this copy.
  explicit StandInPass(const PipelineStepArgs& pArgs) : args(pArgs) {}
  onnc::StringRef getPassName() const override { return args.step; }
  ReturnType runOnModule(onnc::Module&) override { return kModuleNoChanged; }
  PipelineStepArgs args;
};

void addStandIn(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new StandInPass(pArgs), pArgs.backend);
}

class NullVisitor : public onnc::CustomVisitor<NullVisitor> {};

onnc::ComputeVisitor* makeVisitor(QELVTargetContext&, bool) { return new NullVisitor(); }

/// Stand-ins for every step and every generation's emitter while alive.
struct StandIns {
  // Saves each emitter in slot order while replacing it, so that the destructor can put it back by
  // index. Declare the object before the backend is made and keep it until the test ends.
  StandIns() {
    PipelineSteps::setStandIn(&addStandIn);
    for (auto& make : backendServices().createEmitVisitor) {
      saved.push_back(make);
      make = &makeVisitor;
    }
  }
  ~StandIns() {
    PipelineSteps::setStandIn(nullptr);
    for (size_t i = 0; i < saved.size(); ++i)
      backendServices().createEmitVisitor[i] = saved[i];
  }
  // Holds one former emitter for each slot, at the same index.
  std::vector<onnc::ComputeVisitor* (*)(QELVTargetContext&, bool)> saved;
};

// One combination of the options that decide which passes are queued.
struct Case {
  const char* target;
  bool onnxOpt;
  const char* outputPath;
  const char* modelType;
  int logLevel;
};

/// The driver's order of backend operations.
std::vector<std::string> pipelineOf(const Case& pCase, std::string* pErr = nullptr) {
  // Builds the options and a backend, lets the backend queue its passes, and turns the queue into
  // names. Nothing is executed.
  QELVTargetOptions options;
  options.targetName = "CORVU";
  options.setTarget(pCase.target);
  options.onnxOpt = pCase.onnxOpt;
  options.outputPath = pCase.outputPath;
  options.modelType = pCase.modelType;
  const int saved = Logging::s_GlobalLogLevel;
  // Must be set before the backend queues its passes, since the level decides whether
  // QELVMemStatisticsPass is added.
  Logging::s_GlobalLogLevel = pCase.logLevel;
  QELVBackend backend(options);
  onnc::PassManager pm;
  // The captured text carries the message about an unsupported model type, which the caller looks
  // for.
  std::string err = qelv::testing::stderrOf([&] {
    backend.addGraphBuildingPasses(pm);
    backend.addGraphOptimisationPasses(pm, std::map<int, bool>());
    backend.addSchedulingPasses(pm);
    backend.addEmitPasses(pm);
  });
  if (pErr)
    *pErr = err;
  // Restored before the checks and the walk over the queue, as the level is global to the process.
  Logging::s_GlobalLogLevel = saved;
  EXPECT_TRUE(backend.getMissingSteps().empty());

  std::vector<std::string> names;
  for (onnc::Pass* pass : pm.getState().queue) {
    if (auto* emit = dynamic_cast<onnc::CodeEmit*>(pass)) {
      names.push_back(&emit->getVisitor() == backend.getQueryVisitor() ? "OpEmit(query)"
                                                                       : "OpEmit(emit)");
      continue;
    }
    auto* standIn = dynamic_cast<StandInPass*>(pass);
    EXPECT_TRUE(standIn);
    std::string name = standIn->args.step;
    // Steps pass results to each other through the context, so each must have been given the
    // backend's own.
    EXPECT_EQ(&backend.getTargetContext(), standIn->args.context) << name;
    // Appending the indexes makes the choice and order of the ONNX optimisations part of the
    // comparison, giving a name such as "ONNXOptPass 0 1 2".
    if (name == "ONNXOptPass") {
      std::ostringstream os;
      for (unsigned i : standIn->args.indexes)
        os << " " << i;
      name += os.str();
    }
    names.push_back(name);
  }
  return names;
}

// An empty part adds nothing, which lets the expected pipeline write its optional steps in place
// as empty lists.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> pParts) {
  std::vector<std::string> all;
  for (const auto& part : pParts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A single step, not eighteen. The numbers are not ascending (25 follows 7, and 20 follows 35),
// and their order has to match.
const std::vector<std::string> kOnnxOpt{"ONNXOptPass 0 1 2 3 4 5 7 25 8 35 20 21 22 23 26 27 32 33"};
const std::vector<std::string> kTensorSel{"addTensorSelPasses"};
const std::vector<std::string> kPreparation{
    "QELVAddFirstConv",     "QELVEliminateQATDataConvert", "QELVAddReshapeAfterRNN",
    "QELVTileGroupConv",    "QELVTileFcBatchFuse",         "QELVAddConvBias",
    "QELVTileChannel",      "QELVPerChannelPrep",          "QELVFuseOptimizerPass",
    "QELVBnQuant",          "QELVTurnAutoPad",             "QELVInitRNNConst",
    "QELVInitCastConst",    "QELVMultiSurfacePass"};
const std::vector<std::string> kAfterPreparation{"QELVAddSecondaryNode", "QELVProfileAnalysisPass",
                                                 "QELVLayerLimitCheck"};
// Weights are transposed after the memory steps and before the model is built, so
// QELVModelBuildPass closes this fixed stretch; only exports and statistics may follow.
const std::vector<std::string> kMemoryAndBuild{
    "addLiveIntervalsPasses", "addMemAllocPasses", "addMemOperandPasses", "QELVOperatorIdGenPass",
    "QELVWeightTransposePass", "QELVCPUWeightTransposePass", "QELVModelBuildPass"};

} // namespace

// Tries 4 targets, 2 optimiser settings, 2 output paths, 4 model types and 3 log levels, 192
// pipelines in all, against an expectation computed from the same options.
TEST(BackendPipeline, EveryGenerationOptionModelTypeAndLogLevel) {
  StandIns standIns;
  for (const char* target : {"CORVU Lite", "CORVU v2", "CORVU T3", "CORVU T4"}) {
    const bool v2 = std::string(target) == "CORVU v2";
    for (bool onnxOpt : {false, true})
      for (const char* output : {"", "out.qelv"})
        for (const char* type : {"full", "mini", "all", "half"})
          for (int level : {0, 2, 3}) {
            const Case c{target, onnxOpt, output, type, level};
            std::vector<std::string> exports;
            const bool toFile = *output != 0;
            // A std::string is needed because comparing the character pointers would compare
            // addresses.
            const std::string t = type;
            // The model type "all" has meaning only with an output path, where it gives the full
            // export followed by the mini one. Without a path it adds no export step.
            if (toFile && (t == "full" || t == "all"))
              exports.push_back("QELVModelExportPass");
            if ((toFile && (t == "mini" || t == "all")) || (!toFile && t == "mini"))
              exports.push_back("QELVMiniModelBuildPass");
            // "half" is refused everywhere, and "all" is refused when there is no file. The
            // pipeline is still built in these cases, just without an export.
            const bool unsupported = toFile ? (t == "half") : (t != "full" && t != "mini");
            // Only v2 gets the tiling step, and only v2 goes without the query emission; the other
            // generations run the query first and emit afterwards.
            std::vector<std::string> expected = join(
                {onnxOpt ? kOnnxOpt : std::vector<std::string>(), kTensorSel, kPreparation,
                 v2 ? std::vector<std::string>{"QELVTilingPass"} : std::vector<std::string>(),
                 kAfterPreparation,
                 v2 ? std::vector<std::string>{"OpEmit(emit)"}
                    : std::vector<std::string>{"OpEmit(query)", "OpEmit(emit)"},
                 kMemoryAndBuild, exports,
                 level > 2 ? std::vector<std::string>{"QELVMemStatisticsPass"}
                           : std::vector<std::string>()});
            std::string err;
            EXPECT_EQ(expected, pipelineOf(c, &err))
                << target << " onnx_opt=" << onnxOpt << " output=" << output << " type=" << type
                << " level=" << level;
            // Compares two booleans, so a message printed for a supported type fails just like one
            // missing for an unsupported type.
            EXPECT_EQ(unsupported, err.find("unsupported model_type " + t) != std::string::npos)
                << target << " " << output << " " << type;
          }
  }
}

TEST(BackendPipeline, ABuildReleasesTheInitializerDataAfterGraphBuilding) {
  StandIns standIns;
  // The run with false is the control: no step may carry the flag and the extra step must be
  // absent.
  for (bool release : {false, true}) {
    QELVTargetOptions options;
    options.setTarget("CORVU T3");
    options.onnxOpt = true;
    QELVBackend backend(options);
    backend.setReleaseInitializerData(release);
    onnc::PassManager pm;
    backend.addGraphBuildingPasses(pm);
    backend.addGraphOptimisationPasses(pm, {});
    backend.addEmitPasses(pm);
    std::vector<std::string> names;
    for (onnc::Pass* pass : pm.getState().queue) {
      auto* standIn = dynamic_cast<StandInPass*>(pass);
      if (!standIn)
        continue; // code emission
      const qelv::PipelineStepArgs& args = standIn->args;
      names.push_back(args.step);
      // Graph building lets each initializer's data go as its tensor is
      // made, the weight pass each weight's graph data as its NPU form is.
      const bool releases = args.step == "addTensorSelPasses" || args.step == "QELVWeightTransposePass";
      // The flag must be set on exactly the two steps named above, and only when release was asked
      // for.
      EXPECT_EQ(release && releases, args.releaseInitializerData) << args.step;
    }
    // Without this count the flag check on the weight step would pass silently if the step were
    // never queued.
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "QELVWeightTransposePass"));
    ASSERT_GE(names.size(), 3u);
    // Index 0 is ONNXOptPass, since onnxOpt is on. The release step, when present, must directly
    // follow tensor selection, before the preparation steps.
    EXPECT_EQ("addTensorSelPasses", names[1]);
    EXPECT_EQ(release ? "ReleaseInitializerData" : "QELVAddFirstConv", names[2]);
    EXPECT_EQ(release ? 1 : 0, std::count(names.begin(), names.end(), "ReleaseInitializerData"));
  }
}

TEST(BackendPipeline, OptionalGraphOptimisations) {
  StandIns standIns;
  QELVTargetOptions options;
  options.setTarget("CORVU v2");
  QELVBackend backend(options);
  onnc::PassManager pm;
  // The map sorts its keys, so the order written here has no effect. Four of the five entries are
  // true, yet only two steps come out ahead of the usual QELVAddFirstConv.
  backend.addGraphOptimisationPasses(pm, {{5, true}, {3, true}, {1, false}, {0, true}, {-1, true}});
  std::vector<std::string> names;
  // Stays at -1 if the step is never queued. The 8 expected below appears nowhere in the map, so
  // it has to come from the backend.
  int parameter = -1;
  for (onnc::Pass* pass : pm.getState().queue) {
    auto* s = static_cast<StandInPass*>(pass);
    names.push_back(s->args.step);
    if (s->args.step == "DivideGlobalAPIntoAPs")
      parameter = s->args.parameter;
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ("DivideGlobalAPIntoAPs", names[0]);
  EXPECT_EQ("ExpandBatchNormalization", names[1]);
  EXPECT_EQ("QELVAddFirstConv", names[2]);
  EXPECT_EQ(8, parameter);
}

TEST(BackendPipeline, MissingStepsAreNamed) {
  // Nothing registered under these names in this test program: every step
  // the backend asks for is reported, the emitter included.
  std::vector<onnc::ComputeVisitor* (*)(QELVTargetContext&, bool)> saved;
  // Emptying the slots makes the backend find no emitter. The former values are kept in slot order
  // for the restore below.
  for (auto& make : backendServices().createEmitVisitor) {
    saved.push_back(make);
    make = nullptr;
  }
  QELVTargetOptions options;
  options.setTarget("CORVU T3");
  options.onnxOpt = true;
  QELVBackend backend(options);
  onnc::PassManager pm;
  backend.addGraphBuildingPasses(pm);
  backend.addGraphOptimisationPasses(pm, {});
  backend.addEmitPasses(pm);
  // Done before the assertions, because a fatal one would return and leave the slots empty for
  // later tests.
  for (size_t i = 0; i < saved.size(); ++i)
    backendServices().createEmitVisitor[i] = saved[i];
  const std::vector<std::string>& missing = backend.getMissingSteps();
  ASSERT_FALSE(missing.empty());
  // The emitter heads the list, ahead of the first pipeline step.
  EXPECT_EQ("register emitter of CORVU T3", missing.front());
  EXPECT_EQ("ONNXOptPass", missing[1]);
  EXPECT_NE(missing.end(), std::find(missing.begin(), missing.end(), "QELVModelBuildPass"));
  // T3 has no tiling step, so it must not be reported: the list holds what this target asks for
  // and not all known steps.
  EXPECT_EQ(missing.end(), std::find(missing.begin(), missing.end(), "QELVTilingPass"));
  // A missing step is noted instead of being queued as an empty entry.
  EXPECT_EQ(0u, pm.getState().queue.size());
}

TEST(BackendPipeline, UnknownTargetIsRefusedWhenTheBackendIsMade) {
  QELVTargetOptions options;
  // Gives the family name without a generation, which the backend's constructor has to refuse by
  // throwing. The capture keeps its message out of the test output.
  options.setTarget("CORVU");
  qelv::testing::stderrOf([&] { EXPECT_THROW(QELVBackend backend(options), onnc::FatalError); });
}

TEST(BackendPipeline, LoweringsInTheBackendsOrder) {
  QELVTargetOptions options;
  options.setTarget("CORVU v2");
  QELVBackend backend(options);
  // Tensor selection made with the backend asks it for its lowerings.
  onnc::TensorSel sel(&backend);
  const onnc::LowerRegistry& registry = sel.getLowerRegistry();
  // Must stop the test on a wrong size, since the iterator offsets below go up to 85, the last of
  // 86 entries.
  ASSERT_EQ(86u, registry.size());
  auto it = registry.begin();
  EXPECT_TRUE(dynamic_cast<const onnc::AddLower*>(*it));
  EXPECT_TRUE(dynamic_cast<const onnc::AveragePoolLower*>(*(it + 1)));
  EXPECT_TRUE(dynamic_cast<const onnc::cxDataConvertLower*>(*(it + 39)));
  EXPECT_TRUE(dynamic_cast<const onnc::MaxLower*>(*(it + 63)));
  EXPECT_TRUE(dynamic_cast<const onnc::MinLower*>(*(it + 64)));
  // The last two positions are pinned, so adding a lowering anywhere means updating the size and
  // the offsets behind it.
  EXPECT_TRUE(dynamic_cast<const onnc::cxSecondaryLower*>(*(it + 84)));
  EXPECT_TRUE(dynamic_cast<const onnc::CustomOperatorLower*>(*(it + 85)));
  EXPECT_NE(nullptr, backend.getMemInfo());
}

TEST(BackendPipeline, NpuTargetRegistration) {
  // Starts from an empty registry, so that the count below does not depend on which tests ran
  // before.
  onnc::shutdownManagedStatics();
  registerNpuTarget();
  registerNpuBackendFactory();
  // A second round has to be harmless: lookup must still find the one object that getNpuTarget
  // returns.
  registerNpuTarget();
  registerNpuBackendFactory();
  EXPECT_EQ(2u, onnc::TargetRegistry::size());
  std::string error;
  const onnc::TargetEntry* entry = onnc::TargetRegistry::lookup("CORVU", error);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(&getNpuTarget(), entry);
  QELVTargetOptions options;
  options.setTarget("CORVU Lite");
  // The factory hands back a raw pointer, and the unique pointer deletes the backend at the end of
  // the test.
  std::unique_ptr<onnc::TargetBackend> backend(entry->createBackend(options));
  EXPECT_TRUE(dynamic_cast<QELVBackend*>(backend.get()));
  // After the shutdown the same lookup must fail, which shows that the registrations live in the
  // managed statics and have to be made again.
  onnc::shutdownManagedStatics();
  EXPECT_EQ(nullptr, onnc::TargetRegistry::lookup("CORVU", error));
}
