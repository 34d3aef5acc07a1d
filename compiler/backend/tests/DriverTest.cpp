//===- DriverTest.cpp - The compiler driver with stand-ins for later layers ===//
#include <qelv/QELVCompiler.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/ComputeVisitor.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Target/TargetRegistry.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/testing/Captured.h>

#include <onnx/onnx_pb.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace qelv;
using qelv::testing::stderrOf;
using qelv::testing::stdoutOf;

namespace {

std::vector<std::string> g_Ran;     ///< steps whose stand-in pass ran, in order
std::string g_FailingStep;          ///< a stand-in that fails when it runs
QELVTargetContext* g_Context = nullptr;
// Lends its address to the fake model pointer; its value is of no interest.
int g_Marker = 0;

// Takes the place of any pipeline step. Its pass name is the step's name, which is why the
// driver's failure message can be matched against the step that was told to fail.
class StandInPass : public onnc::CustomPass<StandInPass> {
public:
  explicit StandInPass(const PipelineStepArgs& pArgs) : m_Step(pArgs.step), m_Context(pArgs.context) {}
  onnc::StringRef getPassName() const override { return m_Step; }
  ReturnType runOnModule(onnc::Module&) override {
    // The name is recorded before the failure test, so a failing step is still the last entry of
    // g_Ran.
    g_Ran.push_back(m_Step);
    if (m_Step == g_FailingStep)
      return kPassFailure;
    // Only this step puts a model in the context, as the real one would for the serialiser that
    // follows. The shared pointer needs its empty deleter, since g_Marker is a static int that
    // must not be deleted.
    if (m_Step == "QELVModelBuildPass") {
      // A model object the stand-in serialiser knows (never dereferenced).
      m_Context->model = std::shared_ptr<QELVModel>(reinterpret_cast<QELVModel*>(&g_Marker),
                                                    [](QELVModel*) {});
      g_Context = m_Context;
    }
    return kModuleNoChanged;
  }

private:
  std::string m_Step;
  QELVTargetContext* m_Context;
};

void addStandIn(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new StandInPass(pArgs), pArgs.backend);
}

class NullVisitor : public onnc::CustomVisitor<NullVisitor> {};
// Ignores both arguments, so the same function fits the slot of every generation.
onnc::ComputeVisitor* makeVisitor(QELVTargetContext&, bool) { return new NullVisitor(); }

// Allocates exactly the length of the text, with no terminating zero, so readers must go by the
// tensor's size as bytesOf does.
std::shared_ptr<QELVTensor> bytesTensor(const std::string& pBytes) {
  auto t = std::make_shared<QELVTensor>();
  EXPECT_EQ(0, t->allocate(pBytes.size(), kCpuMemory, 0));
  std::copy(pBytes.begin(), pBytes.end(), t->bytes());
  return t;
}

// Leaves the model parameter unnamed and unread, because the reference leads to g_Marker and not
// to a real model. The text differs from that of miniBytes so that a test can tell which service
// produced the output.
bool serialize(QELVModel&, std::shared_ptr<QELVTensor>& pOut) {
  pOut = bytesTensor("full model");
  return true;
}
std::shared_ptr<QELVTensor> miniBytes(const QELVModel&) { return bytesTensor("mini model"); }

// Builds the smallest useful graph: one Relu from x to y, both float tensors of 4 elements.
std::string reluModel() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(12);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("g");
  // The braced list is evaluated left to right, so input and output both exist before the loop
  // starts. Comparing addresses then tells the input, named x, from the output, named y.
  for (auto* v : {g->add_input(), g->add_output()}) {
    v->set_name(v == &g->input(0) ? "x" : "y");
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    t->mutable_shape()->add_dim()->set_dim_value(4);
  }
  onnx::NodeProto* relu = g->add_node();
  relu->set_op_type("Relu");
  relu->add_input("x");
  relu->add_output("y");
  return m.SerializeAsString();
}

/// Stand-ins for every pipeline step and later service while alive.
class DriverTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Empties the target registry, which would otherwise still hold targets registered by an
    // earlier test.
    onnc::shutdownManagedStatics();
    PipelineSteps::setStandIn(&addStandIn);
    m_Saved = backendServices();
    for (auto& make : backendServices().createEmitVisitor)
      make = &makeVisitor;
    backendServices().serializeModel = &serialize;
    backendServices().miniModelBytes = &miniBytes;
    g_Ran.clear();
    g_FailingStep.clear();
    m_Level = Logging::s_GlobalLogLevel;
    Logging::s_GlobalLogLevel = 0;
    m_Onnx = reluModel();
  }
  void TearDown() override {
    PipelineSteps::setStandIn(nullptr);
    backendServices() = m_Saved;
    Logging::s_GlobalLogLevel = m_Level;
    onnc::shutdownManagedStatics();
  }

  /// A compiler whose record the module's build would fill.
  void fill(QELVCompiler& pCompiler, const char* pTarget, const char* pModelType = "full") {
    QELVTargetOptions& o = pCompiler.options();
    // Two separate names: targetName is looked up in the target registry, while setTarget picks
    // the generation. A test can therefore break the lookup alone by changing targetName.
    o.targetName = "CORVU";
    o.setTarget(pTarget);
    o.modelType = pModelType;
    o.onnxModel = std::make_shared<QELVTensor>();
    // The bytes belong to the fixture member m_Onnx, which outlives the compilers that the tests
    // create as locals. Do not pass a temporary string here.
    o.onnxModel->attachBuffer(const_cast<char*>(m_Onnx.data()), m_Onnx.size(), 0, kCpuMemory, 0);
  }

  // A null tensor yields a readable text, so a missing output shows up as a failed comparison
  // instead of a crash.
  static std::string bytesOf(const std::shared_ptr<QELVTensor>& pTensor) {
    return pTensor ? std::string(reinterpret_cast<const char*>(pTensor->bytes()), pTensor->size)
                   : std::string("(none)");
  }

  BackendServices m_Saved;
  int m_Level = 0;
  std::string m_Onnx;
};

} // namespace

TEST_F(DriverTest, BuildReturnsTheModelInMemory) {
  {
    QELVCompiler compiler;
    fill(compiler, "CORVU v2");
    compiler.options().onnxPath = "/no/such/model.onnx"; // the bytes win
    ASSERT_EQ(0, compiler.build());
    EXPECT_EQ("full model", bytesOf(compiler.options().outputModel));
    ASSERT_FALSE(g_Ran.empty());
    EXPECT_EQ("addTensorSelPasses", g_Ran.front()); // onnx_opt off
    // Stops the test before index 1 is read from a list that is too short.
    ASSERT_GE(g_Ran.size(), 2u);
    EXPECT_EQ("ReleaseInitializerData", g_Ran[1]); // the module is the build's own
    EXPECT_EQ("QELVModelBuildPass", g_Ran.back());
    // Before the model is written, the build checks the host run's kernels.
    ASSERT_GE(g_Ran.size(), 3u);
    EXPECT_EQ("HostKernelCheck", g_Ran[g_Ran.size() - 2]);
  }
  {
    QELVCompiler compiler; // a second compiler registers the target again
    fill(compiler, "CORVU T3", "mini");
    ASSERT_EQ(0, compiler.build());
    EXPECT_EQ("mini model", bytesOf(compiler.options().outputModel));
    // g_Ran still begins with the names from the first build, so only its end says something about
    // this one.
    EXPECT_EQ("QELVMiniModelBuildPass", g_Ran.back());
  }
}

TEST_F(DriverTest, FailuresAreStatusOne) {
  {
    QELVCompiler compiler;
    fill(compiler, "CORVU Lite");
    // Picks a step in the middle of the pipeline, so the failure comes well before a model exists
    // and outputModel must stay null.
    g_FailingStep = "QELVBnQuant";
    EXPECT_NE(std::string::npos, stderrOf([&] { EXPECT_EQ(1, compiler.build()); })
        .find("failed to run pass: QELVBnQuant"));
    EXPECT_EQ(nullptr, compiler.options().outputModel);
    // The name is global and would make the next compilers in this test fail for the wrong reason.
    g_FailingStep.clear();
  }
  {
    QELVCompiler compiler;
    fill(compiler, "CORVU Lite");
    // Overrides the registry name after fill has set it; the generation stays valid, so the lookup
    // is what fails.
    compiler.options().targetName = "NPU";
    EXPECT_NE(std::string::npos,
              stderrOf([&] { EXPECT_EQ(1, compiler.build()); })
                  .find("can not found target 'NPU': No available targets are "
                        "compatible with this quadruple."));
  }
  {
    QELVCompiler compiler;
    fill(compiler, "CORVU v2");
    // All passes succeed here, and the build fails only when it turns to the serialiser that is no
    // longer set. TearDown restores the service.
    backendServices().serializeModel = nullptr;
    EXPECT_NE(std::string::npos, stderrOf([&] { EXPECT_EQ(1, compiler.build()); })
        .find("failed to export qelv model!"));
  }
  {
    QELVCompiler compiler;
    fill(compiler, "CORVU v2");
    const std::string garbage = "not a model";
    compiler.options().onnxModel->attachBuffer(const_cast<char*>(garbage.data()), garbage.size(), 0,
                                               kCpuMemory, 0);
    // Earlier blocks left names behind. Without this the check that no pass ran for an unreadable
    // model could not hold.
    g_Ran.clear();
    EXPECT_NE(std::string::npos, stderrOf([&] { EXPECT_EQ(1, compiler.build()); })
        .find("cannot be parsed"));
    EXPECT_TRUE(g_Ran.empty());
  }
}

TEST_F(DriverTest, AnIncompletePipelineIsRefusedBeforeItRuns) {
  PipelineSteps::setStandIn(nullptr);
  QELVCompiler compiler;
  fill(compiler, "CORVU v2");
  // ONNXOptPass is asked for only with this option on, and the loop below expects it in the
  // message.
  compiler.options().onnxOpt = true;
  const std::string err = stderrOf([&] { EXPECT_EQ(1, compiler.build()); });
  EXPECT_NE(std::string::npos, err.find("cannot compile for CORVU v2"));
  // One error has to name all of these, from the start of the pipeline to its end, rather than
  // stop at the first. QELVTilingPass is among them because the target is v2.
  for (const char* step : {"ONNXOptPass", "addTensorSelPasses", "QELVTilingPass", "QELVModelBuildPass"})
    EXPECT_NE(std::string::npos, err.find(step)) << step;
  EXPECT_TRUE(g_Ran.empty());
}

TEST_F(DriverTest, SimulationAddsTheInterpreterLast) {
  QELVCompiler compiler;
  fill(compiler, "CORVU v2");
  compiler.options().dumpDir = "dumps";
  // A simulation differs from a build in three ways checked here: it ends with the interpreter,
  // has no host kernel check, and leaves no compiled model in memory.
  EXPECT_EQ(0, compiler.run());
  ASSERT_FALSE(g_Ran.empty());
  EXPECT_EQ("InterpreterPass", g_Ran.back());
  EXPECT_EQ(g_Ran.end(), std::find(g_Ran.begin(), g_Ran.end(), "HostKernelCheck"));
  EXPECT_EQ(nullptr, compiler.options().outputModel);
  // The interpreter's module keeps its ONNX graph whole.
  EXPECT_EQ(g_Ran.end(), std::find(g_Ran.begin(), g_Ran.end(), "ReleaseInitializerData"));

  // On a module already loaded: the compiled model only with exportToMemory.
  onnc::Module module;
  EXPECT_EQ(0, compiler.run(module));
  EXPECT_EQ(nullptr, compiler.options().outputModel);
  // Same compiler and same module as the run before, so this option alone accounts for the model
  // that now appears.
  compiler.options().exportToMemory = true;
  EXPECT_EQ(0, compiler.run(module));
  EXPECT_EQ("full model", bytesOf(compiler.options().outputModel));
}

TEST_F(DriverTest, VersionLineFromLevelTwo) {
  // Level 1 must print no version line, levels 2 and 3 exactly one.
  for (int level : {1, 2, 3}) {
    QELVCompiler compiler;
    fill(compiler, "CORVU v2");
    Logging::s_GlobalLogLevel = level;
    const std::string out = stdoutOf([&] { EXPECT_EQ(0, compiler.build()); });
    const size_t at = out.find("I QELV: libqelvc version: 1.4.0 (");
    EXPECT_EQ(level > 1, at != std::string::npos) << level;
    if (at != std::string::npos) {
      // The words searched for start 8 characters after at, behind "I QELV: ". Starting at 10
      // skips that occurrence, so a hit would be a second line.
      EXPECT_EQ(std::string::npos, out.find("libqelvc version", at + 10));
    }
  }
}

TEST_F(DriverTest, TheBuildEntryWritesToItsOutputPath) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the entry reads it.
  std::ofstream("model.onnx", std::ios::binary) << m_Onnx;
  EntryArguments args;
  args.target = "CORVU v2";
  args.requestType = "int8";
  args.onnxPath = "model.onnx";
  args.outputOrInputs = "model.qelv";
  args.dumpDir = "dumps";
  args.means = "0,0,0";
  args.stds = "1,1,1";
  args.orders = "";
  EXPECT_EQ(0, runBuildEntry(args));
  EXPECT_EQ("QELVModelExportPass", g_Ran.back());
  // A build that its host-kernel check ends writes no model.
  g_Ran.clear();
  // The check being last in the list shows that the export step comes after it and is not reached
  // when it fails.
  g_FailingStep = "HostKernelCheck";
  EXPECT_EQ(1, runBuildEntry(args));
  g_FailingStep.clear();
  ASSERT_FALSE(g_Ran.empty());
  EXPECT_EQ("HostKernelCheck", g_Ran.back());

  // The message must single out the bad item, x, and name the input NOSET0, which the arguments
  // never mention.
  args.means = "0,x,0";
  EXPECT_NE(std::string::npos, stderrOf([&] { EXPECT_EQ(1, runBuildEntry(args)); })
      .find("invalid mean 'x' of input NOSET0"));
  // Makes the mean valid again, so the simulator entry gets as far as the request type.
  args.means = "0";
  args.requestType = "uint8";
  EXPECT_NE(std::string::npos, stderrOf([&] { EXPECT_EQ(1, runSimulatorEntry(args)); })
      .find("Can not support request type: uint8"));
  // The current directory exists but is no regular file. The request type is still uint8 from the
  // step above, yet the message has to be about the path.
  args.onnxPath = ".";
  EXPECT_NE(std::string::npos, stderrOf([&] { EXPECT_EQ(1, runBuildEntry(args)); })
      .find("the ONNX model file '.' is not a regular file"));
}

TEST_F(DriverTest, TheModuleSimulationReadsItsOptionsInAnyOrder) {
  ModuleConfig config;
  config.target = "CORVU v2";
  config.requestType = "float16";
  config.verboseLevel = 0;
  ModuleNormalize norm;
  norm.means = {{1, 2, 3}};
  norm.stds = {{4}};
  // The two strings list the options in different orders and differ in global_fuse, so a parser
  // that relied on position would fail one of them.
  for (const char* options : {"compress=1, onnx_opt=0", "onnx_opt=0, global_fuse=0, compress=1"}) {
    QELVCompiler compiler;
    config.optimizeOptions = options;
    setUpModuleSimulation(compiler, config, norm, m_Onnx);
    const QELVTargetOptions& o = compiler.options();
    EXPECT_TRUE(o.compress) << options;
    EXPECT_FALSE(o.onnxOpt) << options;
    // Global fusion is expected on unless the string turns it off: true for the first string,
    // false for the second.
    EXPECT_EQ(std::string(options).find("global_fuse=0") == std::string::npos, o.globalFuse);
    EXPECT_EQ(7, o.modelCoreMode);
    EXPECT_TRUE(o.useCoreMode);
    EXPECT_FALSE(o.skipInterpreter);
    EXPECT_EQ(10, o.requestType);
    // Three means are given and four come out, the last filled with 1. The channel orders default
    // to 0 to 3 in the same way.
    EXPECT_EQ((std::vector<float>{1, 2, 3, 1}), o.normalizations.at("NOSET0")->means);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), o.normalizations.at("NOSET0")->orders);
    ASSERT_TRUE(o.onnxModel);
    EXPECT_EQ(m_Onnx.size(), o.onnxModel->size);
    // The options do not own these bytes, so the string given to the setup call must stay alive
    // while the compiler uses them.
    EXPECT_EQ(0, o.onnxModel->ownsBuffer);
  }
  QELVCompiler compiler;
  config.optimizeOptions = "";
  setUpModuleBuild(compiler, config, norm, m_Onnx);
  EXPECT_TRUE(compiler.options().onnxOpt);
  EXPECT_FALSE(compiler.options().compress);
  // Build and simulation setup agree on the core mode.
  EXPECT_EQ(7, compiler.options().modelCoreMode);
}
