//===- PreparationPasses.cpp - The NPU preparation of the compute graph ---===//
#include "ConstantQuantization.h"
#include "GraphEditing.h"
#include "WeightLayout.h"

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <onnc/IR/SecondaryNode.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/OperatorTests.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>
#include <qelv/WeightCompressor.h>
#include <qelv/Float16.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/RNNSetup.h>
#include <qelv/model/Reports.h>
#include <qelv/npuprep/PreparationPasses.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace qelv {

using namespace npu;

namespace {

/// The start and end lines every preparation pass logs around its run.
class PassLog {
public:
  explicit PassLog(const onnc::Pass& pPass) : m_Name(pPass.getPassName().str()) {
    QELV_LOG_D(">>>>>> start: %s", m_Name.c_str());
  }
  ~PassLog() { QELV_LOG_D("<<<<<<<< end: %s", m_Name.c_str()); }

private:
  std::string m_Name;
};

onnc::Pass::ReturnType changedIf(bool pChanged) {
  return pChanged ? onnc::Pass::kModuleChanged : onnc::Pass::kModuleNoChanged;
}

bool hasData(const onnc::Tensor* pTensor) {
  return pTensor && pTensor->getData() && pTensor->getData()->bytes() &&
         pTensor->getData()->size > 0;
}

} // namespace

// ---------------------------------------------------------------- first convolution
// The input's normalisation (means, stds, channel order of the configuration,
// or the quantisation of an integer input) is the compiled model's
// normalisation record: the job normalises and quantises every input as it
// loads it, and the input operator's stride fill writes the means into the
// row padding that the first convolution reads. No convolution has to be
// added or changed for it, so the pass leaves the graph as it is.
QELVAddFirstConv::ReturnType QELVAddFirstConv::runOnComputeGraph(onnc::ComputeGraph&) {
  PassLog log(*this);
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- after recurrent layers
// The recurrent layers keep their ONNX outputs: Y is [steps, directions,
// batch, hidden] (cxLSTM and cxGRU: [steps, batch, directions, hidden]), in
// the NPU chain's output unpacking and in the host kernels alike, and the
// Squeeze or Reshape the model itself has after them is lowered and run. A
// reshape of its own would change nothing, so the pass leaves the graph as
// it is.
QELVAddReshapeAfterRNN::ReturnType QELVAddReshapeAfterRNN::runOnComputeGraph(onnc::ComputeGraph&) {
  PassLog log(*this);
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- profile
namespace {

uint64_t elementsOf(const onnc::Value* pValue) {
  const auto* t = dynamic_cast<const onnc::Tensor*>(pValue);
  if (!t || t->getDimensions().empty())
    return 0;
  uint64_t n = 1;
  for (int64_t d : t->getDimensions())
    n *= d > 0 ? static_cast<uint64_t>(d) : 0;
  return n;
}

/// Multiply-accumulates of a convolution-engine operator: one per weight
/// element and output position.
uint64_t macsOf(const onnc::ComputeOperator& pOp) {
  const bool conv = onnc::Conv::isKind(&pOp) || ConvActivation::isKind(&pOp) ||
                    onnc::ConvTranspose::isKind(&pOp);
  if (conv && pOp.getNumOfInputs() > 1 && pOp.getNumOfOutputs()) {
    const auto* w = dynamic_cast<const onnc::Tensor*>(pOp.getInput(1));
    const auto* y = dynamic_cast<const onnc::Tensor*>(pOp.getOutput(0));
    if (!w || !y || w->getNumOfDimensions() != 4 || y->getNumOfDimensions() != 4)
      return 0;
    const uint64_t perOutput = static_cast<uint64_t>(w->dimension(1) * w->dimension(2) * w->dimension(3));
    if (onnc::ConvTranspose::isKind(&pOp)) // every input position meets every kernel element
      return elementsOf(pOp.getInput(0)) * static_cast<uint64_t>(w->dimension(1) * w->dimension(2) *
                                                                  w->dimension(3));
    return elementsOf(y) * perOutput;
  }
  if ((onnc::Gemm::isKind(&pOp) || onnc::MatMul::isKind(&pOp)) && pOp.getNumOfInputs() > 1 &&
      pOp.getNumOfOutputs()) {
    const auto* a = dynamic_cast<const onnc::Tensor*>(pOp.getInput(0));
    if (!a || a->getDimensions().empty())
      return 0;
    int64_t k = a->getDimensions().back();
    if (onnc::Gemm::isKind(&pOp) && static_cast<const onnc::Gemm&>(pOp).transA.value() && a->getNumOfDimensions() == 2)
      k = a->dimension(0);
    return elementsOf(pOp.getOutput(0)) * static_cast<uint64_t>(k > 0 ? k : 0);
  }
  return 0;
}

} // namespace

// The profile record of the graph about to be emitted: per operator its kind,
// multiply-accumulates, constant bytes and feature bytes read and written,
// and the totals, reported at debug level (per operator) and information
// level (totals). Figures are those of the graph's element types: int8 and
// int16 builds count their integer constants.
QELVProfileAnalysisPass::ReturnType QELVProfileAnalysisPass::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  uint64_t macs = 0, constants = 0, features = 0;
  int32_t operators = 0;
  std::set<const onnc::Value*> counted;
  for (onnc::ComputeOperator& op : pGraph) {
    if (onnc::Initializer::isKind(&op) || onnc::InputOperator::isKind(&op) ||
        onnc::OutputOperator::isKind(&op))
      continue;
    uint64_t opConstants = 0, opFeatures = 0;
    for (const onnc::Value* in : op.getInputs()) {
      const auto* t = dynamic_cast<const onnc::Tensor*>(in);
      if (!t)
        continue;
      const uint64_t bytes = elementsOf(t) * onnc::getElementSize(t->getKind() ? t->getKind() : onnc::Value::kFloat);
      const auto* definer = static_cast<const onnc::ComputeOperator*>(t->getDefine());
      if (onnc::Initializer::isKind(definer)) {
        opConstants += bytes;
        if (counted.insert(t).second)
          constants += bytes;
      } else {
        opFeatures += bytes;
      }
    }
    for (const onnc::Value* out : op.getOutputs())
      if (const auto* t = dynamic_cast<const onnc::Tensor*>(out))
        opFeatures += elementsOf(t) * onnc::getElementSize(t->getKind() ? t->getKind() : onnc::Value::kFloat);
    const uint64_t opMacs = macsOf(op);
    macs += opMacs;
    features += opFeatures;
    ++operators;
    QELV_LOG_D("profile: %s %s: %llu MACs, %llu constant bytes, %llu feature bytes",
               op.getTypeName().str().c_str(), qelv::quoted(op.getInstanceName()).c_str(),
               static_cast<unsigned long long>(opMacs), static_cast<unsigned long long>(opConstants),
               static_cast<unsigned long long>(opFeatures));
  }
  QELV_LOG_I("profile: %d operators, %llu MACs, %llu constant bytes, %llu feature bytes moved", operators,
             static_cast<unsigned long long>(macs), static_cast<unsigned long long>(constants),
             static_cast<unsigned long long>(features));
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- surfaces
// Every entry point compiles with the multi-surface option off: each feature
// tensor keeps the one surface the lowering gave it, and the emitters and the
// model build lay it out so. With the option on (the emitter tests) a tensor
// may carry 1, 2 or 4 surfaces, the counts the NPU's address generators
// take; any other count is refused with the tensor's name instead of being
// emitted wrongly. The Lite generation has no surfaces.
QELVMultiSurfacePass::ReturnType QELVMultiSurfacePass::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  if (!m_Context || !m_Context->multiSurface || m_Context->target_type == kTargetLite)
    return kModuleNoChanged;
  for (onnc::ComputeOperator& op : pGraph)
    for (const onnc::Value* out : op.getOutputs()) {
      const auto* t = dynamic_cast<const onnc::Tensor*>(out);
      if (t && t->surfaceCount != 1 && t->surfaceCount != 2 && t->surfaceCount != 4)
        onnc::fatalError("multi-surface: the tensor " + t->getName() + " has " +
                         std::to_string(t->surfaceCount) +
                         " surfaces; the NPU lays out 1, 2 or 4 surfaces");
    }
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- data converts
QELVEliminateQATDataConvert::ReturnType
QELVEliminateQATDataConvert::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  bool changed = false;
  for (onnc::ComputeOperator* op = pGraph.head(); op;) {
    onnc::ComputeOperator* next = op->getNextNode();
    if (onnc::cxDataConvert::isKind(op) && op->getNumOfInputs() == 1 && op->getNumOfOutputs() == 1) {
      onnc::Value* in = op->getInput(0);
      onnc::Value* out = op->getOutput(0);
      const bool graphOutput = [&] {
        for (const onnc::Use& u : out->getUses())
          if (onnc::OutputOperator::isKind(u.getUser()))
            return true;
        return false;
      }();
      if (in && out && in->getKind() == out->getKind() && !graphOutput) {
        op->removeAllInputs();
        op->removeAllOutputs();
        out->replaceAllUsesWith(*in);
        pGraph.erase(*op);
        changed = true;
      }
    }
    op = next;
  }
  return changedIf(changed);
}

// ---------------------------------------------------------------- bias
QELVAddConvBias::ReturnType QELVAddConvBias::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  bool changed = false;
  for (onnc::ComputeOperator& op : pGraph) {
    // A transposed convolution too: an integer layer's tasks stream each
    // output channel's factor and weight zero point in its bias records, so
    // a per-channel one without a bias would give the chip neither.
    const bool transposed = onnc::ConvTranspose::isKind(&op);
    if ((!onnc::Conv::isKind(&op) && !transposed) || op.getNumOfInputs() < 2)
      continue;
    onnc::Tensor* X = op.getInputTensor(0);
    onnc::Tensor* W = op.getInputTensor(1);
    if (!X || !W || W->getNumOfDimensions() < (transposed ? 2 : 1))
      continue;
    // The output channels: a transposed weight's second axis, a group's.
    const int64_t channels =
        transposed ? W->dimension(1) * static_cast<onnc::ConvTranspose&>(op).group.value() : W->dimension(0);
    onnc::Tensor* B = op.getNumOfInputs() > 2 ? op.getInputTensor(2) : nullptr;
    if (B && hasData(B))
      continue;
    if (B) {
      QELV_LOG_W("%s: %s has a empty bias tensor", transposed ? "ConvTranspose" : "Conv",
                 qelv::quoted(op.getInstanceName()).c_str());
    } else {
      // "<weight>_bias", or "<weight>_bias1", ... when that name is taken.
      B = addFloatConstant(pGraph, firstFreeName(pGraph, "%s_bias%.0d", W->getName()),
                           {channels}, nullptr);
      op.addInput(*B);
    }
    makeZeroBias(*X, *W, *B, channels);
    changed = true;
  }
  return changedIf(changed);
}

// ---------------------------------------------------------------- recurrent layers
namespace {

/// A constant without data: what an omitted optional input becomes.
bool isEmptyPlaceholder(const onnc::Value* pValue) {
  const auto* t = static_cast<const onnc::Tensor*>(pValue);
  return t && !t->getName().empty() && RNNSetup::isOmitted(*t);
}

/// The empty constant that stands for an omitted input of pOp: one it reads
/// already, else a new "empty_placeholder_<n>".
onnc::Value& omittedInput(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp) {
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i)
    if (isEmptyPlaceholder(pOp.getInput(i)))
      return *pOp.getInput(i);
  const std::string name = firstFreeName(pGraph, "%sempty_placeholder_%d", std::string());
  onnc::Initializer* init = createValue(pGraph, name);
  onnc::Tensor* t = addTensorOfKind(pGraph, onnc::Value::kFloat, name);
  init->setTensor(*t);
  return *t;
}

int64_t dimOr1(const onnc::Tensor& pTensor, unsigned pIndex) {
  return pIndex < pTensor.getNumOfDimensions() ? pTensor.dimension(pIndex) : 1;
}

/// The input positions of a recurrent layer's bias and initial states.
constexpr unsigned kRnnBias = 3;
constexpr unsigned kRnnInitialHidden = 5;
constexpr unsigned kLstmInitialCell = 6;

/// Puts a zeroed constant "<output 0><pSuffix>" of dims pDims at input
/// pIndex of pOp when that input is absent or omitted: float, or of pKind
/// quantised on pScales (zero points 0).
void addZeroedInput(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp, unsigned pIndex,
                    const char* pSuffix, const std::vector<int64_t>& pDims,
                    onnc::Value::Type pKind = onnc::Value::kFloat, const std::vector<float>& pScales = {}) {
  if (pOp.getNumOfInputs() > pIndex && !isEmptyPlaceholder(pOp.getInput(pIndex)))
    return;
  const std::string name = pOp.getOutput(0)->getName() + pSuffix;
  onnc::Initializer* init = createValue(pGraph, name);
  onnc::Tensor* t = addTensorOfKind(pGraph, pKind, name);
  init->setTensor(*t);
  t->setDimensions(pDims);
  if (!pScales.empty()) {
    t->quantized = true;
    t->qmethod = "layer";
    t->scale = pScales;
    t->zeroPoint.assign(pScales.size(), 0);
  }
  uint64_t count = 1;
  for (int64_t d : pDims)
    count *= static_cast<uint64_t>(d);
  const uint64_t bytes = count * onnc::getElementSize(pKind);
  if (t->data->resize(bytes) != 0)
    onnc::fatalError("failed to hold " + name);
  t->data->size = bytes;
  std::memset(t->data->bytes(), 0, bytes);
  if (pOp.getNumOfInputs() > pIndex) {
    pOp.replaceInput(pIndex, *t);
    return;
  }
  while (pOp.getNumOfInputs() < pIndex)
    pOp.addInput(omittedInput(pGraph, pOp));
  pOp.addInput(*t);
}

/// The integer LSTM chains add the bias in every product and read the
/// first step's states from the initial states: an int8 or int16 layer
/// without them gets zeroed ones (what ONNX takes for an absent B,
/// initial_h or initial_c), the states of X's kind on the hidden grid
/// 2^-(bits-1) and, for per-layer weights, an int32 bias on the scales of
/// the products it is added to (X's x W's, the grid's x R's).
void addZeroedIntegerInputs(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp, const onnc::Tensor& pX,
                            int64_t pDirs, int64_t pBatch, int64_t pHidden) {
  const float grid = 1.0f / static_cast<float>(1 << (8 * onnc::getElementSize(pX.kind()) - 1));
  const onnc::Tensor* w = pOp.getNumOfInputs() > 1 ? pOp.getInputTensor(1) : nullptr;
  const onnc::Tensor* r = pOp.getNumOfInputs() > 2 ? pOp.getInputTensor(2) : nullptr;
  auto perLayer = [](const onnc::Tensor* pT) { return pT && pT->scale.size() == 1 && pT->qmethod != "channel"; };
  if (perLayer(w) && perLayer(r) && !pX.scale.empty())
    addZeroedInput(pGraph, pOp, kRnnBias, "_bias", {pDirs, 8 * pHidden}, onnc::Value::kInt32,
                   {pX.scale[0] * w->scale[0], grid * r->scale[0]});
  addZeroedInput(pGraph, pOp, kRnnInitialHidden, "_initial_h", {pDirs, pBatch, pHidden}, pX.kind(), {grid});
  addZeroedInput(pGraph, pOp, kLstmInitialCell, "_initial_c", {pDirs, pBatch, pHidden}, pX.kind(), {grid});
}

} // namespace

// Every LSTM, GRU, cxLSTM and cxGRU gets its compute zone: the scratch
// tensor its NPU chain keeps its per-step results in, at the input position
// its emitter reads (omitted inputs before it are empty constants). It is a
// zeroed constant "<output 0>_compute_zone" (int16 for an int8 or int16
// layer, whose chain computes in int16, else float16) of dims [1, batch,
// zones, hidden size], zones counting the chain's fixed zones (24 for the
// LSTM family, 18 for the GRU family) and two for each gate and time step
// (rounded up to the surface alignment) of the input projections; its bytes
// are the size the model gives it, 2 x align(hidden size, 64) per zone and
// batch item. On Lite a float layer without a bias or an initial state gets
// a zeroed float constant "<output 0>_bias", "_initial_h" or (LSTM)
// "_initial_c" in its place; on Lite and T3 an int8 or int16 LSTM gets
// zeroed integer ones (addZeroedIntegerInputs).
QELVInitRNNConst::ReturnType QELVInitRNNConst::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  bool changed = false;
  std::vector<onnc::ComputeOperator*> layers;
  for (onnc::ComputeOperator& op : pGraph)
    if (isRnnOperator(&op))
      layers.push_back(&op);
  for (onnc::ComputeOperator* op : layers) {
    const unsigned at = computeZoneInputOf(*op);
    onnc::Tensor* x = op->getNumOfInputs() ? op->getInputTensor(0) : nullptr;
    if (at == 0 || op->getNumOfInputs() > at || !op->getNumOfOutputs() || !x ||
        x->getNumOfDimensions() < 3)
      continue;
    const bool lstm = onnc::LSTM::isKind(op) || onnc::cxLSTM::isKind(op);
    int64_t hidden = 0;
    if (onnc::LSTM::isKind(op))
      hidden = static_cast<onnc::LSTM*>(op)->hidden_size.value();
    else if (onnc::cxLSTM::isKind(op))
      hidden = static_cast<onnc::cxLSTM*>(op)->hidden_size.value();
    else if (onnc::GRU::isKind(op))
      hidden = static_cast<onnc::GRU*>(op)->hidden_size.value();
    else
      hidden = static_cast<onnc::cxGRU*>(op)->hidden_size.value();
    if (hidden <= 0)
      continue;
    const int64_t steps = dimOr1(*x, 0), batch = dimOr1(*x, 1);
    const int64_t align = m_Context && m_Context->surface_align > 0 ? m_Context->surface_align : 1;
    const int64_t rows = steps <= 1 ? steps : (steps + align - 1) / align * align;
    const int64_t zones = (lstm ? 24 : 18) + 2 * (lstm ? 4 : 3) * rows;
    const uint64_t bytes =
        static_cast<uint64_t>(batch * 2 * zones * ((hidden + 63) / 64 * 64));
    const std::string name = op->getOutput(0)->getName() + "_compute_zone";
    if (pGraph.getModule()->getValue(name))
      continue;
    // The Lite chains (float16 layers) add the bias in every product and
    // read the previous states of their first step from the initial states:
    // a layer without them gets zeroed float constants (what ONNX takes for
    // an absent B, initial_h or initial_c).
    const bool floatLayer = x->kind() == onnc::Value::kFloat16 || x->kind() == onnc::Value::kFloat;
    const bool integerLayer = x->kind() == onnc::Value::kInt8 || x->kind() == onnc::Value::kInt16;
    const onnc::Tensor* w = op->getNumOfInputs() > 1 ? op->getInputTensor(1) : nullptr;
    const int64_t dirs = w ? dimOr1(*w, 0) : 1;
    if (floatLayer && m_Context && m_Context->target_type == kTargetLite) {
      addZeroedInput(pGraph, *op, kRnnBias, "_bias", {dirs, 2 * (lstm ? 4 : 3) * hidden});
      addZeroedInput(pGraph, *op, kRnnInitialHidden, "_initial_h", {dirs, batch, hidden});
      if (lstm)
        addZeroedInput(pGraph, *op, kLstmInitialCell, "_initial_c", {dirs, batch, hidden});
    }
    if (integerLayer && lstm && m_Context &&
        (m_Context->target_type == kTargetLite || m_Context->target_type == kTargetT3))
      addZeroedIntegerInputs(pGraph, *op, *x, dirs, batch, hidden);
    onnc::Initializer* init = createValue(pGraph, name);
    onnc::Tensor* zone =
        addTensorOfKind(pGraph, integerLayer ? onnc::Value::kInt16 : onnc::Value::kFloat16, name);
    init->setTensor(*zone);
    zone->setDimensions({1, batch, zones, hidden});
    if (zone->data->resize(bytes) != 0)
      onnc::fatalError("failed to hold the compute zone " + name);
    zone->data->size = bytes;
    std::memset(zone->data->bytes(), 0, bytes);
    while (op->getNumOfInputs() < at)
      op->addInput(omittedInput(pGraph, *op));
    op->addInput(*zone);
    changed = true;
  }
  return changedIf(changed);
}

// ---------------------------------------------------------------- data conversions
// A conversion from a float kind to an integer kind scales the values in
// place before it narrows them: it gets a buffer of its own for them, the
// zeroed constant "<input>_cast" of the input's kind and dims as its second
// input (the memory and the model size it for the output's channel groups).
QELVInitCastConst::ReturnType QELVInitCastConst::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  auto isFloat = [](onnc::Value::Type k) {
    return k == onnc::Value::kFloat || k == onnc::Value::kFloat16;
  };
  auto isInt = [](onnc::Value::Type k) {
    return k == onnc::Value::kInt8 || k == onnc::Value::kInt16;
  };
  std::vector<onnc::ComputeOperator*> converts;
  for (onnc::ComputeOperator& op : pGraph)
    if (onnc::cxDataConvert::isKind(&op) && op.getNumOfInputs() == 1 && op.getNumOfOutputs() == 1)
      converts.push_back(&op);
  bool changed = false;
  for (onnc::ComputeOperator* op : converts) {
    onnc::Tensor* x = op->getInputTensor(0);
    const onnc::Tensor* y = op->getOutputTensor(0);
    if (!x || !y || !isFloat(x->getKind()) || !isInt(y->getKind()) ||
        x->getNumOfDimensions() != 4)
      continue;
    const std::string name = firstFreeName(pGraph, "%s_cast%.0d", x->getName());
    onnc::Initializer* init = createValue(pGraph, name);
    onnc::Tensor* cast = addTensorOfKind(pGraph, x->getKind(), name);
    init->setTensor(*cast);
    cast->setDimensions(x->getDimensions());
    uint64_t bytes = onnc::getElementSize(x->getKind());
    for (int64_t d : x->getDimensions())
      bytes *= static_cast<uint64_t>(d);
    if (cast->data->resize(bytes) != 0)
      onnc::fatalError("failed to hold the constant " + name);
    cast->data->size = bytes;
    std::memset(cast->data->bytes(), 0, bytes);
    op->addInput(*cast);
    changed = true;
  }
  return changedIf(changed);
}

// ---------------------------------------------------------------- batch norm

/// The folded scale and bias of a batch normalisation of integer input X as
/// the NPU multiplies and adds them: the scale as int16 codes of one scale
/// (the largest |scale| at 32767), the bias as int32 codes at X's scale times
/// the scale's, with X's zero point taken out (the NPU multiplies the codes
/// of X as they are): acc = bias + scale x X, then requantised to Y.
void quantizeBatchNorm(const onnc::Tensor& pX, onnc::Tensor& pScale, onnc::Tensor& pBias, uint64_t pChannels) {
  if ((pX.getKind() != onnc::Value::kInt8 && pX.getKind() != onnc::Value::kInt16) || pX.scale.empty())
    return;
  const float* g = reinterpret_cast<const float*>(pScale.getData()->bytes());
  const float* beta = reinterpret_cast<const float*>(pBias.getData()->bytes());
  float largest = 0.0f;
  for (uint64_t c = 0; c < pChannels; ++c)
    largest = std::max(largest, std::fabs(g[c]));
  const float ws = largest > 0.0f && std::isfinite(largest) ? largest / 32767.0f : 1.0f;
  const float xs = pX.scale[0];
  const int64_t zx = pX.zeroPoint.empty() ? 0 : pX.zeroPoint[0];
  auto w = std::make_shared<QELVTensor>();
  auto b = std::make_shared<QELVTensor>();
  if (w->allocate(pChannels * 2, kCpuMemory, 0) != 0 || b->allocate(pChannels * 4, kCpuMemory, 0) != 0)
    onnc::fatalError("failed to hold the quantized batch normalisation of " + pX.getName());
  w->size = pChannels * 2;
  b->size = pChannels * 4;
  auto* wq = reinterpret_cast<int16_t*>(w->bytes());
  auto* bq = reinterpret_cast<int32_t*>(b->bytes());
  for (uint64_t c = 0; c < pChannels; ++c) {
    const double code = std::nearbyint(static_cast<double>(g[c] / ws));
    wq[c] = static_cast<int16_t>(std::max(-32767.0, std::min(32767.0, code)));
    const double bias = std::nearbyint(static_cast<double>(beta[c]) / (static_cast<double>(xs) * ws)) -
                        static_cast<double>(wq[c]) * zx;
    bq[c] = static_cast<int32_t>(std::max(-2147483648.0, std::min(2147483647.0, bias)));
  }
  pScale.setKind(onnc::Value::kInt16);
  pScale.data = w;
  pScale.scale = {ws};
  pScale.zeroPoint = {0};
  pScale.dtype = "int16";
  pScale.qmethod = "layer";
  pScale.quantized = true;
  pBias.setKind(onnc::Value::kInt32);
  pBias.data = b;
  pBias.scale = {xs * ws};
  pBias.zeroPoint = {0};
  pBias.dtype = "int32";
  pBias.qmethod = "layer";
  pBias.quantized = true;
}

void foldBatchNorm(float* pScale, float* pBias, float* pMean, float* pVar, uint64_t pChannels, double pEpsilon) {
  for (uint64_t c = 0; c < pChannels; ++c) {
    const double factor = pScale[c] / std::sqrt(double(pVar[c]) + pEpsilon);
    pBias[c] = static_cast<float>(pBias[c] - pMean[c] * factor);
    pScale[c] = static_cast<float>(factor);
    pMean[c] = 0.0f;
    pVar[c] = 1.0f;
  }
}

// Mean and variance folded into scale and bias (mean 0, variance 1, epsilon
// 0); for integer input the two then take the NPU's integer form
// (quantizeBatchNorm above).
QELVBnQuant::ReturnType QELVBnQuant::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  bool changed = false;
  for (onnc::ComputeOperator& op : pGraph) {
    if (!onnc::BatchNormalization::isKind(&op) || op.getNumOfInputs() < 5)
      continue;
    auto& bn = static_cast<onnc::BatchNormalization&>(op);
    onnc::Tensor* scale = op.getInputTensor(1);
    onnc::Tensor* bias = op.getInputTensor(2);
    onnc::Tensor* mean = op.getInputTensor(3);
    onnc::Tensor* var = op.getInputTensor(4);
    const onnc::Tensor* parts[] = {scale, bias, mean, var};
    bool floats = true;
    uint64_t n = 0;
    for (const onnc::Tensor* t : parts) {
      floats = floats && t && t->getKind() == onnc::Value::kFloat && hasData(t);
      if (floats && n == 0)
        n = t->getData()->size / 4;
      floats = floats && t->getData()->size / 4 == n;
    }
    if (!floats)
      continue;
    auto data = [](onnc::Tensor* pT) { return reinterpret_cast<float*>(pT->getData()->bytes()); };
    float *s = data(scale), *b = data(bias), *m = data(mean), *v = data(var);
    foldBatchNorm(s, b, m, v, n, bn.epsilon.value());
    bn.epsilon = 0.0;
    quantizeBatchNorm(*op.getInputTensor(0), *scale, *bias, n);
    changed = true;
  }
  return changedIf(changed);
}

// ---------------------------------------------------------------- auto_pad
namespace {

/// The explicit pads [top, left, bottom, right] of an auto_pad string.
bool explicitPads(const std::string& pAutoPad, const onnc::Tensor& pIn, const onnc::Tensor& pOut,
                  const std::vector<int64_t>& pKernel, const std::vector<int64_t>& pStrides,
                  const std::vector<int64_t>& pDilations, std::vector<int64_t>& pPads) {
  if (pAutoPad != "SAME_UPPER" && pAutoPad != "SAME_LOWER" && pAutoPad != "VALID")
    return false;
  if (pIn.getNumOfDimensions() != 4 || pKernel.size() < 2)
    return false;
  pPads.assign(4, 0);
  if (pAutoPad == "VALID")
    return true;
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t in = pIn.dimension(2 + axis);
    const int64_t stride = axis < static_cast<int>(pStrides.size()) ? pStrides[axis] : 1;
    const int64_t dil = axis < static_cast<int>(pDilations.size()) ? pDilations[axis] : 1;
    const int64_t out = (in + stride - 1) / stride;
    const int64_t total = std::max<int64_t>(0, (out - 1) * stride + (pKernel[axis] - 1) * dil + 1 - in);
    const int64_t small = total / 2, large = total - small;
    pPads[axis] = pAutoPad == "SAME_UPPER" ? small : large;
    pPads[axis + 2] = pAutoPad == "SAME_UPPER" ? large : small;
  }
  (void)pOut;
  return true;
}

template <typename Op> bool turnAutoPad(onnc::ComputeOperator& pOp, bool pHasDilations) {
  auto& op = static_cast<Op&>(pOp);
  if (pOp.getNumOfInputs() < 1 || pOp.getNumOfOutputs() < 1)
    return false;
  std::vector<int64_t> kernel = op.kernel_shape.value();
  if (kernel.empty() && pOp.getNumOfInputs() > 1) {
    const onnc::Tensor* w = pOp.getInputTensor(1);
    if (w->getNumOfDimensions() == 4)
      kernel = {w->dimension(2), w->dimension(3)};
  }
  std::vector<int64_t> dilations;
  if constexpr (std::is_same<Op, onnc::Conv>::value || std::is_same<Op, onnc::MaxPool>::value)
    dilations = op.dilations.value();
  (void)pHasDilations;
  std::vector<int64_t> pads;
  if (!explicitPads(op.auto_pad.value(), *pOp.getInputTensor(0), *pOp.getOutputTensor(0), kernel,
                    op.strides.value(), dilations, pads))
    return false;
  op.pads = pads;
  op.auto_pad = std::string("NOTSET");
  return true;
}

} // namespace

QELVTurnAutoPad::ReturnType QELVTurnAutoPad::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  bool changed = false;
  for (onnc::ComputeOperator& op : pGraph) {
    if (onnc::Conv::isKind(&op))
      changed = turnAutoPad<onnc::Conv>(op, true) || changed;
    else if (onnc::MaxPool::isKind(&op))
      changed = turnAutoPad<onnc::MaxPool>(op, true) || changed;
    else if (onnc::AveragePool::isKind(&op))
      changed = turnAutoPad<onnc::AveragePool>(op, false) || changed;
  }
  return changedIf(changed);
}

// ---------------------------------------------------------------- secondary nodes
QELVAddSecondaryNode::ReturnType QELVAddSecondaryNode::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  if (!m_Context)
    return kModuleNoChanged;
  std::vector<onnc::ComputeOperator*> targets;
  for (onnc::ComputeOperator& op : pGraph)
    if (onnc::needsSecondaryNode(&op, m_Context->target_type) && op.getNumOfInputs() == 1)
      targets.push_back(&op);
  for (onnc::ComputeOperator* op : targets) {
    const onnc::Tensor* from = onnc::Softmax::isKind(op) && op->getNumOfOutputs()
                                   ? op->getOutputTensor(0)
                                   : op->getInputTensor(0);
    auto* secondary = pGraph.addOperator<onnc::cxSecondary>();
    secondary->setInstanceName("cxSecondary:" + from->getName());
    onnc::Tensor* t = addTensorOfKind(pGraph, from->getKind(),
                                      firstFreeName(pGraph, "%s_cxSecondary%.0d", from->getName()));
    t->setDimensions(from->getDimensions());
    copyQuantization(*from, *t);
    secondary->addOutput(*t);
    op->addInput(*t);
  }
  if (!targets.empty())
    pGraph.topologicalSort();
  return changedIf(!targets.empty());
}

// ---------------------------------------------------------------- operator ids
QELVOperatorIdGenPass::ReturnType QELVOperatorIdGenPass::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  if (!m_Context)
    return kModuleNoChanged;
  int32_t id = 0;
  for (onnc::ComputeOperator& op : pGraph) {
    auto it = m_Context->operatorMap.find(&op);
    if (it != m_Context->operatorMap.end() && it->second)
      it->second->id = id;
    ++id;
  }
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- weights
namespace {

/// The weight (input 1) of a convolution-engine operator that the NPU runs.
onnc::Tensor* npuWeightOf(const QELVTargetContext& pContext, onnc::ComputeOperator& pOp) {
  const bool engine = onnc::Conv::isKind(&pOp) || onnc::ConvTranspose::isKind(&pOp) ||
                      onnc::Gemm::isKind(&pOp) || onnc::MatMul::isKind(&pOp) ||
                      ConvActivation::isKind(&pOp) || pOp.getTypeName() == "ConvTransposeActivation";
  if (!engine || pOp.getNumOfInputs() < 2 || !pContext.operatorMap.count(&pOp))
    return nullptr;
  auto* w = dynamic_cast<onnc::Tensor*>(pOp.getInput(1));
  const auto* definer = w ? static_cast<const onnc::ComputeOperator*>(w->getDefine()) : nullptr;
  if (!w || !onnc::Initializer::isKind(definer) || !hasData(w))
    return nullptr;
  return w;
}

/// The NPU form of one weight: its element type (integer codes as the
/// quantisation left them, float32 rounded to float16) and, for a 4-D
/// convolution weight, the kernel order of WeightLayout.h.
std::shared_ptr<QELVTensor> npuWeight(const QELVTargetContext& pContext, onnc::ComputeOperator& pOp,
                                      const onnc::Tensor& pWeight) {
  const onnc::Value::Type kind = pWeight.kind();
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && kind != onnc::Value::kFloat &&
      kind != onnc::Value::kFloat16)
    return nullptr;
  const onnc::Value::Type npuKind = kind == onnc::Value::kFloat ? onnc::Value::kFloat16 : kind;
  const int bytes = onnc::getElementSize(npuKind);
  const uint64_t count = onnc::getElementCount(pWeight);
  if (count * onnc::getElementSize(kind) > pWeight.getData()->size)
    onnc::fatalError("the weight " + pWeight.getName() + " holds fewer values than its dims");
  // The values in the NPU's element type, in the graph's order.
  auto writePlain = [&](uint8_t* pDst) {
    if (kind == onnc::Value::kFloat) {
      const float* src = reinterpret_cast<const float*>(pWeight.getData()->bytes());
      auto* dst = reinterpret_cast<uint16_t*>(pDst);
      for (uint64_t i = 0; i < count; ++i)
        dst[i] = floatToHalfBits(src[i]);
    } else {
      std::memcpy(pDst, pWeight.getData()->bytes(), count * bytes);
    }
  };
  auto record = std::make_shared<QELVTensor>();
  const bool conv = (onnc::Conv::isKind(&pOp) || ConvActivation::isKind(&pOp)) &&
                    pWeight.getNumOfDimensions() == 4;
  uint64_t size = count * bytes;
  WeightLayoutRecord layout;
  std::vector<int32_t> shape;
  if (conv) {
    for (int64_t d : pWeight.getDimensions())
      shape.push_back(static_cast<int32_t>(d));
    const onnc::Conv& c = ConvActivation::isKind(&pOp) ? static_cast<ConvActivation&>(pOp).conv
                                                       : static_cast<onnc::Conv&>(pOp);
    const bool depthwise = isDepthwiseConv(c);
    const int katom = std::max(1, pContext.getAtomicK(8 * bytes));
    layout.kernels = (shape[0] + katom - 1) / katom * katom;
    layout.rows = shape[2];
    layout.columns = shape[3];
    layout.channels = depthwise ? 1 : shape[1] + pContext.getLinePadding(false, shape[1], bytes);
    layout.elementBytes = bytes;
    size = layout.bytes();
  }
  if (record->allocate(size, kCpuMemory, 0) != 0)
    onnc::fatalError("failed to hold the weight " + pWeight.getName());
  record->size = size;
  if (!conv) {
    // Written in place: a matrix's NPU form is its plain order (a large
    // fully connected weight is not held a third time on the way).
    writePlain(record->bytes());
  } else {
    std::vector<uint8_t> plain(count * bytes);
    writePlain(plain.data());
    if (npuKind == onnc::Value::kInt8)
      transposeConvWeightsInt8(record->bytes(), shape, 6, plain.data(), layout, pWeight.zeroPoint);
    else if (npuKind == onnc::Value::kInt16)
      transposeConvWeightsInt16(record->bytes(), shape, 6, plain.data(), layout, pWeight.zeroPoint);
    else
      transposeFcWeightsInt16(record->bytes(), shape, 6, plain.data(), layout, {0});
  }
  record->name = pWeight.getName();
  record->elemType = static_cast<uint8_t>(npuKind);
  record->category = kCategoryWeight;
  record->layout = conv ? kLayoutO1I1HWI2O2 : kLayoutUndefined;
  for (int64_t d : pWeight.getDimensions())
    record->preLayoutDims.push_back(static_cast<int32_t>(d));
  // A re-laid weight gives its extents in the NPU order: kernels, rows,
  // columns, channels.
  record->dims = conv ? std::vector<int32_t>{layout.kernels, layout.rows, layout.columns, layout.channels}
                      : record->preLayoutDims;
  copyQuantisation(*record, pWeight);
  return record;
}

/// Whether nothing after this pass reads pWeight's graph data in a build:
/// the tensor holds the only reference to them, and every reader is an NPU
/// convolution-engine operator taking it as its weight (operand 1), whose
/// compiled form reads the registered NPU form by name.
bool onlyNpuWeightReaders(const QELVTargetContext& pContext, onnc::Tensor& pWeight) {
  if (pWeight.getData().use_count() != 1)
    return false;
  for (const onnc::Use& u : pWeight.getUses())
    if (u.getOperandNo() != 1 || !u.getUser() || npuWeightOf(pContext, *u.getUser()) != &pWeight)
      return false;
  return true;
}

} // namespace

// Every weight that an NPU convolution-engine operator reads is registered
// in its NPU form (npuWeight above) unless an emitter prepared it already;
// the model file holds that form, the graph keeps the values the host
// interpreter computes with (a build lets them go where nothing else reads
// them, see the header). Weights of CPU operators are the CPU weight pass's.
// With the compress option the weights are then compressed.
QELVWeightTransposePass::ReturnType
QELVWeightTransposePass::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  if (!m_Context)
    return kModuleNoChanged;
  for (onnc::ComputeOperator& op : pGraph) {
    onnc::Tensor* w = npuWeightOf(*m_Context, op);
    if (!w || m_Context->tensorMap.count(w->getName()))
      continue;
    std::shared_ptr<QELVTensor> record = npuWeight(*m_Context, op, *w);
    if (!record)
      continue;
    m_Context->addTensor(w->getName(), record);
    if (m_ReleaseGraphData && onlyNpuWeightReaders(*m_Context, *w))
      w->data = std::make_shared<QELVTensor>();
  }
  // The weights the emitters laid out (category 4), each with the compiled
  // operator that reads it.
  std::vector<std::pair<std::shared_ptr<QELVTensor>, std::shared_ptr<QELVOperator>>> weights;
  std::set<const QELVTensor*> seen;
  for (onnc::ComputeOperator& op : pGraph) {
    auto npu = m_Context->operatorMap.find(&op);
    if (npu == m_Context->operatorMap.end() || !npu->second)
      continue;
    for (const onnc::Value* in : op.getInputs()) {
      auto found = in ? m_Context->tensorMap.find(in->getName()) : m_Context->tensorMap.end();
      if (found == m_Context->tensorMap.end() || !found->second)
        continue;
      if (found->second->category == kCategoryWeight && found->second->bytes() &&
          seen.insert(found->second.get()).second)
        weights.emplace_back(found->second, npu->second);
    }
  }
  for (const auto& entry : weights) {
    const std::shared_ptr<QELVTensor>& weight = entry.first;
    WeightCompressor job = makeWeightCompressor(*m_Context, weight, weight->elemType);
    CompressionStatistics& stats = compressionStatistics();
    stats.storedBytes += job.totalBytes;
    stats.allWeightBytes += job.totalBytes;
    if (!m_Context->compress || !job.prepareInput())
      continue;
    const int32_t size = job.analyseAllBlocks();
    if (size <= 0 || static_cast<uint64_t>(size) > weight->size)
      continue;
    std::shared_ptr<QELVTensor> compressed = compressTensorData(job);
    if (!compressed)
      continue;
    std::shared_ptr<metas> info = makeWeightMetas(job);
    if (m_Context->target_type == kTargetLite || m_Context->target_type == kTargetV2)
      verifyDecompress2(*compressed, *weight, *info);
    else
      verifyDecompress(*compressed, *weight, *info);
    if (transposeWeightsForTarget(entry.second->regTasks, compressed, weight, m_Context) < 0)
      onnc::fatalError("Upsupport compress for is target yet!\n");
    weight->compressed = 1;
    weight->blockDataSizes = compressed->blockDataSizes;
    weight->blockOffsets = compressed->blockOffsets;
    weight->blockHeaderSizes = compressed->blockHeaderSizes;
    weight->layout = kLayoutO1I1HWI2O2;
    weight->category = kCategoryWeight;
  }
  // The biases that per-channel layers stream as wide records, after the
  // weights: the compressor takes weights only.
  if (const int n = registerBiasRecords(*m_Context, pGraph))
    QELV_LOG_D("%d per-channel bias records registered", n);
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- CPU weights
// The operators the CPU runs read their constants as the graph holds them:
// plain order (OIHW, row-major matrices) in the graph's element type, which
// the model build copies for every constant no emitter registered. A constant
// that the NPU weight pass re-laid for a convolution and that a CPU operator
// reads too would reach that operator in the NPU's kernel order: the
// compilation is refused, naming both operators, instead.
QELVCPUWeightTransposePass::ReturnType
QELVCPUWeightTransposePass::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  PassLog log(*this);
  if (!m_Context)
    return kModuleNoChanged;
  for (onnc::ComputeOperator& op : pGraph) {
    if (onnc::Initializer::isKind(&op) || m_Context->operatorMap.count(&op))
      continue;
    for (const onnc::Value* in : op.getInputs()) {
      auto found = in ? m_Context->tensorMap.find(in->getName()) : m_Context->tensorMap.end();
      if (found == m_Context->tensorMap.end() || !found->second ||
          found->second->layout != kLayoutO1I1HWI2O2 || found->second->category != kCategoryWeight)
        continue;
      std::string npuReader;
      for (const onnc::Use& u : in->getUses())
        if (m_Context->operatorMap.count(u.getUser()))
          npuReader = u.getUser()->getInstanceName();
      onnc::fatalError("the weight " + in->getName() + " is read by the NPU operator " + npuReader +
                       " in the NPU's kernel order and by the CPU operator " + op.getInstanceName() +
                       ", which needs the plain order");
    }
  }
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- memory report
QELVMemStatisticsPass::ReturnType QELVMemStatisticsPass::runOnModule(onnc::Module&) {
  PassLog log(*this);
  if (!m_Context || !m_Context->model)
    return kModuleNoChanged;
  QELVModel& model = *m_Context->model;
  int64_t luts = 0, commands = 0;
  for (const auto& graph : model.subGraphs)
    for (const auto& t : graph->tensors) {
      if (t && t->category == kCategoryLut)
        luts += static_cast<int64_t>(t->size);
      else if (t && t->category == kCategoryRegCmd)
        commands += static_cast<int64_t>(t->size);
    }
  const int32_t weights = model.assignPackedTensorOffsets();
  const int32_t internal = model.getPeakTensorEnd();
  QELV_LOG_D("memory statistics: internal memory %d bytes, weights %d bytes, look-up tables %ld "
             "bytes, register commands %ld bytes, total %ld bytes",
             internal, weights, static_cast<long>(luts), static_cast<long>(commands),
             static_cast<long>(internal) + weights + luts + commands);
  formatMemoryStatistics(model.subGraphs);
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- pipeline steps
namespace {

template <typename P> void addWithContext(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new P(pArgs.context), pArgs.backend);
}

/// A build (releaseInitializerData) lets the weights' graph data go.
void addWeightTranspose(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVWeightTransposePass(pArgs.context, pArgs.releaseInitializerData), pArgs.backend);
}

} // namespace

#define QELV_STEP(NAME) QELV_PIPELINE_STEP(NAME, &addWithContext<NAME>)
QELV_STEP(QELVAddFirstConv);
QELV_STEP(QELVEliminateQATDataConvert);
QELV_STEP(QELVAddReshapeAfterRNN);
QELV_STEP(QELVAddConvBias);
QELV_STEP(QELVPerChannelPrep);
QELV_STEP(QELVFuseOptimizerPass);
QELV_STEP(QELVBnQuant);
QELV_STEP(QELVTurnAutoPad);
QELV_STEP(QELVInitRNNConst);
QELV_STEP(QELVInitCastConst);
QELV_STEP(QELVMultiSurfacePass);
QELV_STEP(QELVAddSecondaryNode);
QELV_STEP(QELVProfileAnalysisPass);
QELV_STEP(QELVOperatorIdGenPass);
QELV_STEP(QELVCPUWeightTransposePass);
QELV_STEP(QELVMemStatisticsPass);
#undef QELV_STEP
QELV_PIPELINE_STEP(QELVWeightTransposePass, &addWeightTranspose);

} // namespace qelv
