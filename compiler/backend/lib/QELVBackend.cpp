//===- QELVBackend.cpp - The NPU target's backend and its pipeline --------===//
#include <qelv/QELVBackend.h>

#include "BackendDiag.h"

#include <onnc/Core/PassManager.h>
#include <onnc/IR/CodeEmit.h>
#include <onnc/Target/TargetRegistry.h>
#include <onnc/Transforms/TensorSel.h>
#include <onnc/Transforms/TensorSel/Lowers.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>

namespace qelv {

namespace {

// Sets up the NPU target's context and register emitters and queues the steps of its compilation.
// The constructor fills the context from the options and fetches the emitters from
// backendServices; the add methods then append steps to a pass manager. makeStepArgs hands each
// step a pointer to the one context, which is how the steps share their results. After a run
// fetchCompiledModel reads the model from that context, and releaseCompiledModel empties it. The
// last functions register the target, its factory and its lowerings.
QELVTargetParams paramsOf(const QELVTargetOptions& pOptions) {
  QELVTargetParams params;
  selectTargetParams(params, pOptions.generation, pOptions.targetString);
  return params;
}

/// Tensor selection asks the backend it was made with for its lowerings.
const bool s_LowerRegistrationInstalled = [] {
  // Runs during static initialisation, as part of setting the constant. The inner function only
  // forwards to the virtual registerLowers, so the backend passed in decides what is registered.
  onnc::setBackendLowerRegistration(
      [](onnc::TargetBackend& pBackend, onnc::LowerRegistry& pRegistry) {
        pBackend.registerLowers(pRegistry);
      });
  return true;
}();

} // namespace

QELVBackend::QELVBackend(const QELVTargetOptions& pOptions)
    : onnc::TargetBackend(pOptions), m_Context(paramsOf(pOptions), pOptions) {
  const int index = emitterSlot(generationOfType(m_Context.target_type));
  // A generation without an emitter slot has a negative index, which must not reach the table. It
  // ends up like an empty slot: no emitter.
  auto make = index < 0 ? nullptr : backendServices().createEmitVisitor[index];
  if (!make) {
    // A missing emitter is recorded and construction goes on. Both visitors then stay null, and
    // addCodeEmit leaves their steps out.
    noteMissingStep("register emitter of " + m_Context.name);
  } else {
    // The two visitors come from the same factory and differ in its last argument. V2 gets no
    // query visitor, which matches the test in addEmitPasses; change both together.
    m_EmitVisitor.reset(make(m_Context, false));
    if (m_Context.target_type != kTargetV2)
      m_QueryVisitor.reset(make(m_Context, true));
  }
  setMemInfo(new QELVTargetMemInfo(&m_Context));
}

// The visitors were made with m_Context, so they are destroyed here, while the context still
// exists, whatever the order of the members.
QELVBackend::~QELVBackend() {
  m_QueryVisitor.reset();
  m_EmitVisitor.reset();
}

// Returns a fresh set of arguments for each call, so a field set for one step, such as indexes or
// releaseInitializerData, does not carry over to the next.
PipelineStepArgs QELVBackend::makeStepArgs() {
  PipelineStepArgs args = onnc::TargetBackend::makeStepArgs();
  args.context = &m_Context;
  return args;
}

const std::vector<unsigned>& QELVBackend::onnxOptimizerPasses() {
  // The [compiler] list of optimizer_passes.table.
  static const std::vector<unsigned> s_Passes = {
#include <onnc/Transforms/CompilerOptimizerPasses.inc>
  };
  return s_Passes;
}

void QELVBackend::addGraphBuildingPasses(onnc::PassManager& pPM) {
  QELV_LOG_D("QELV is invoked");
  if (m_Context.onnxOpt) {
    PipelineStepArgs args = makeStepArgs();
    args.indexes = onnxOptimizerPasses();
    addStep(pPM, "ONNXOptPass", args);
  }
  // One switch controls both the flag given to tensor selection and the release step queued after
  // it, so the two cannot disagree.
  PipelineStepArgs selection = makeStepArgs();
  selection.releaseInitializerData = m_ReleaseInitializerData;
  addStep(pPM, "addTensorSelPasses", selection);
  if (m_ReleaseInitializerData)
    addStep(pPM, "ReleaseInitializerData", makeStepArgs());
}

void QELVBackend::addGraphOptimisationPasses(onnc::PassManager& pPM,
                                             const std::map<int, bool>& pOpts) {
  // The general optimisations of the base class are queued before the NPU's own preparation.
  onnc::TargetBackend::addGraphOptimisationPasses(pPM, pOpts);
  // The steps are queued in the order of this array, so moving a name moves its pass.
  static const char* const s_Preparation[] = {
      "QELVAddFirstConv",   "QELVEliminateQATDataConvert", "QELVAddReshapeAfterRNN",
      "QELVTileGroupConv",  "QELVTileFcBatchFuse",         "QELVAddConvBias",
      "QELVTileChannel",    "QELVPerChannelPrep",          "QELVFuseOptimizerPass",
      "QELVBnQuant",        "QELVTurnAutoPad",             "QELVInitRNNConst",
      "QELVInitCastConst",  "QELVMultiSurfacePass"};
  for (const char* name : s_Preparation)
    addStep(pPM, name, makeStepArgs());
  // Only V2 gets this step, between the preparation and the secondary nodes.
  if (m_Context.target_type == kTargetV2)
    addStep(pPM, "QELVTilingPass", makeStepArgs());
  addStep(pPM, "QELVAddSecondaryNode", makeStepArgs());
  addStep(pPM, "QELVProfileAnalysisPass", makeStepArgs());
  addStep(pPM, "QELVLayerLimitCheck", makeStepArgs());
}

// Called by addEmitPasses rather than on its own, so these four steps sit after code emission and
// before the weights are laid out.
void QELVBackend::addMemoryPasses(onnc::PassManager& pPM) {
  addStep(pPM, "addLiveIntervalsPasses", makeStepArgs());
  addStep(pPM, "addMemAllocPasses", makeStepArgs());
  addStep(pPM, "addMemOperandPasses", makeStepArgs());
  addStep(pPM, "QELVOperatorIdGenPass", makeStepArgs());
}

void QELVBackend::addCodeEmit(onnc::PassManager& pPM, onnc::ComputeVisitor* pVisitor) {
  // Without the generation's emitter the constructor has recorded it as
  // missing already.
  if (pVisitor)
    pPM.add(new onnc::CodeEmit(*pVisitor), this);
}

void QELVBackend::addEmitPasses(onnc::PassManager& pPM) {
  // The query visitor goes over the graph before the real emitter does, and both run ahead of the
  // memory steps.
  if (m_Context.target_type != kTargetV2)
    addCodeEmit(pPM, m_QueryVisitor.get());
  addCodeEmit(pPM, m_EmitVisitor.get());
  addMemoryPasses(pPM);
  // A build lets each weight's graph data go once its NPU form is made.
  PipelineStepArgs weights = makeStepArgs();
  weights.releaseInitializerData = m_ReleaseInitializerData;
  addStep(pPM, "QELVWeightTransposePass", weights);
  addStep(pPM, "QELVCPUWeightTransposePass", makeStepArgs());
  // The optional check is queued once both weight steps are in place and before the model is
  // built.
  if (m_HostKernelCheck)
    addStep(pPM, "HostKernelCheck", makeStepArgs());
  addStep(pPM, "QELVModelBuildPass", makeStepArgs());

  const std::string& type = m_Context.modelType;
  // With an output path, "all" queues both the export and the mini model, while "full" and "mini"
  // queue one each. An unknown type is logged and the pipeline continues without either step.
  if (!m_Context.outputPath.empty()) {
    if (type == "full" || type == "all")
      addStep(pPM, "QELVModelExportPass", makeStepArgs());
    if (type == "mini" || type == "all")
      addStep(pPM, "QELVMiniModelBuildPass", makeStepArgs());
    if (type != "full" && type != "mini" && type != "all")
      QELV_LOG_E("unsupported model_type %s", type.c_str());
  } else if (type == "mini") {
    // Without an output path only "mini" needs a step of its own. A "full" model is serialised
    // later by fetchCompiledModel, and "all" is reported as unsupported because it is accepted
    // only with a path.
    addStep(pPM, "QELVMiniModelBuildPass", makeStepArgs());
  } else if (type != "full") {
    QELV_LOG_E("unsupported model_type %s", type.c_str());
  }

  if (Logging::s_GlobalLogLevel > 2)
    addStep(pPM, "QELVMemStatisticsPass", makeStepArgs());
}

// Null when no interpreter service is installed, so callers must check the result.
onnc::Interpreter* QELVBackend::createInterpreter() {
  auto make = backendServices().createInterpreter;
  return make ? make(*this, m_Context.target_type) : nullptr;
}

void QELVBackend::registerLowers(onnc::LowerRegistry& pRegistry) { addBackendLowers(pRegistry); }

// False when no model has been built or the service needed for its type is not installed.
bool QELVBackend::fetchCompiledModel(std::shared_ptr<QELVTensor>& pTensor) {
  const BackendServices& services = backendServices();
  if (!m_Context.model)
    return false;
  if (m_Context.modelType == "mini") {
    if (!services.miniModelBytes)
      return false;
    // True here says that the service was called; the bytes are whatever it returned.
    pTensor = services.miniModelBytes(*m_Context.model);
    return true;
  }
  return services.serializeModel && services.serializeModel(*m_Context.model, pTensor);
}

// Drops the model together with the maps and lists that the context gathered for it. After this
// fetchCompiledModel returns false until another model is built, while the backend and its
// emitters stay usable.
void QELVBackend::releaseCompiledModel() {
  m_Context.model.reset();
  m_Context.operatorMap.clear();
  m_Context.tensorMap.clear();
  m_Context.constTensorMap.clear();
  m_Context.constTensorList.clear();
  m_Context.tilingMap.clear();
  m_Context.lutTensorMap.clear();
}

// The factory given to the target entry. It returns a newly allocated backend through a plain
// pointer, so the caller has to take care of deleting it.
onnc::TargetBackend* createQELVBackend(const QELVTargetOptions& pOptions) {
  return new QELVBackend(pOptions);
}

// The entry is a local static, so it exists from the first call on, whichever registration
// function runs first. Both of them work on this same object.
onnc::TargetEntry& getNpuTarget() {
  static onnc::TargetEntry s_Entry;
  return s_Entry;
}

void registerNpuTarget() {
  onnc::TargetRegistry::add(getNpuTarget(), "CORVU",
                            "CORVU neural processing units (ZQ1410, ZQ1420, ZQ1530, ZV0710, ZV0720)");
}

void registerNpuBackendFactory() { getNpuTarget().setBackendCtor(&createQELVBackend); }

void addBackendLowers(onnc::LowerRegistry& pRegistry) {
// The macro pastes the kind's name in front of Lower, so QELV_LOWER(Add) creates an
// onnc::AddLower. Supporting another operator needs a class named in this way and one more entry
// in the list.
#define QELV_LOWER(K) pRegistry.add(new onnc::K##Lower());
  QELV_LOWER(Add) QELV_LOWER(AveragePool) QELV_LOWER(BatchNormalization) QELV_LOWER(Concat)
  QELV_LOWER(Conv) QELV_LOWER(Elu) QELV_LOWER(Flatten) QELV_LOWER(Gemm)
  QELV_LOWER(GlobalAveragePool) QELV_LOWER(GlobalMaxPool) QELV_LOWER(LRN) QELV_LOWER(LeakyRelu)
  QELV_LOWER(MaxPool) QELV_LOWER(MaxRoiPool) QELV_LOWER(Mul) QELV_LOWER(MatMul)
  QELV_LOWER(PRelu) QELV_LOWER(ReduceMean) QELV_LOWER(ReduceSum) QELV_LOWER(Relu)
  QELV_LOWER(Resize) QELV_LOWER(Reshape) QELV_LOWER(ReverseSequence) QELV_LOWER(Slice)
  QELV_LOWER(Softmax) QELV_LOWER(Split) QELV_LOWER(Sum) QELV_LOWER(Sigmoid)
  QELV_LOWER(Transpose) QELV_LOWER(Upsample) QELV_LOWER(Sub) QELV_LOWER(Unsqueeze)
  QELV_LOWER(Squeeze) QELV_LOWER(ConvTranspose) QELV_LOWER(Clip) QELV_LOWER(ThresholdedRelu)
  QELV_LOWER(Tanh) QELV_LOWER(RoiAlign) QELV_LOWER(MaxUnpool) QELV_LOWER(cxDataConvert)
  QELV_LOWER(Softplus) QELV_LOWER(Pad) QELV_LOWER(cxProposal) QELV_LOWER(GreaterOrEqual)
  QELV_LOWER(DepthToSpace) QELV_LOWER(SpaceToDepth) QELV_LOWER(cxLRN) QELV_LOWER(Greater)
  QELV_LOWER(Less) QELV_LOWER(LessOrEqual) QELV_LOWER(cxRoiAlign) QELV_LOWER(Div)
  QELV_LOWER(LpNormalization) QELV_LOWER(cxReorg) QELV_LOWER(Tile) QELV_LOWER(Pow)
  QELV_LOWER(cxSoftmax13) QELV_LOWER(LSTM) QELV_LOWER(cxLSTM) QELV_LOWER(cxLayerNorm)
  QELV_LOWER(cxAfterProc) QELV_LOWER(GRU) QELV_LOWER(cxGRU) QELV_LOWER(Max) QELV_LOWER(Min)
  QELV_LOWER(HardSigmoid) QELV_LOWER(HardSwish) QELV_LOWER(Gather) QELV_LOWER(cxHardSwish)
  QELV_LOWER(cxSwish) QELV_LOWER(cxMish) QELV_LOWER(ArgMax) QELV_LOWER(ArgMin)
  QELV_LOWER(ReduceMax) QELV_LOWER(ReduceMin) QELV_LOWER(Equal)
  QELV_LOWER(InstanceNormalization) QELV_LOWER(LogSoftmax) QELV_LOWER(Cast) QELV_LOWER(Exp)
  QELV_LOWER(cxPassThrough) QELV_LOWER(Sqrt) QELV_LOWER(cxConvTransposePad) QELV_LOWER(cxGelu)
  QELV_LOWER(cxSecondary) QELV_LOWER(CustomOperator)
#undef QELV_LOWER
}

} // namespace qelv
