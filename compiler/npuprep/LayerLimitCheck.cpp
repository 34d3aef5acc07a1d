//===- LayerLimitCheck.cpp - Convolutions beyond the NPU's limits ----------===//
//
// QELVLayerLimitCheck runs after the preparation passes, before any emitter:
// a convolution (fused or not) or a transposed convolution outside its
// generation's limits (ConvLimits, the figures the host run's kernels check)
// ends the compilation naming the layer and the limit; so do an LSTM with
// peephole weights, an LSTM or GRU whose constant sequence lengths fall
// short of its input's steps; so do an int8 Gemm or Pow of a form or of
// element types its kernel does not compute, a quantised normalisation
// or LSTM layer whose parameters are model inputs, and a Lite pool of an
// element type that neither its pooling unit nor the host run pools. The package's rules
// rewrite the layers they can (patch convolutions, wide kernels, large pads)
// before the graph comes here; what is left the NPU cannot run, and the host
// run of the compiled model would stop at it, so the build must not report
// success for it.
//
//===----------------------------------------------------------------------===//
#include <qelv/npuprep/PreparationPasses.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeGraph.h>
#include <qelv/ConvLimits.h>
#include <qelv/Fatal.h>
#include <qelv/OperatorTests.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/RNNSetup.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qelv {

namespace {

int64_t dimOf(const onnc::ComputeOperator& pOp, unsigned pInput, unsigned pDim, bool pOutput) {
  const unsigned count = pOutput ? pOp.getNumOfOutputs() : pOp.getNumOfInputs();
  if (pInput >= count)
    return -1;
  const auto* t = static_cast<const onnc::Tensor*>(pOutput ? pOp.getOutput(pInput) : pOp.getInput(pInput));
  return t && t->getNumOfDimensions() > pDim ? t->dimension(pDim) : -1;
}

/// The kernel [h, w] of the attribute, else of the weight (input 1).
std::vector<int64_t> kernelOf(const onnc::ComputeOperator& pOp, std::vector<int64_t> pKernel) {
  if (pKernel.size() >= 2)
    return pKernel;
  return {dimOf(pOp, 1, 2, false), dimOf(pOp, 1, 3, false)};
}

int64_t at(const std::vector<int64_t>& pList, size_t pIndex, int64_t pDefault) {
  return pIndex < pList.size() ? pList[pIndex] : pDefault;
}

/// The layer of a Conv read off the operator that runs it (pOp: the Conv or
/// the fused operator holding it).
ConvLayer convLayer(const onnc::ComputeOperator& pOp, const onnc::Conv& pConv) {
  ConvLayer l;
  l.inChannels = dimOf(pOp, 0, 1, false);
  l.outChannels = dimOf(pOp, 0, 1, true);
  const int64_t group = pConv.group.value();
  if (group > 1 && l.inChannels == group && l.outChannels == group)
    l.kind = ConvLayer::Depthwise;
  const std::vector<int64_t> kernel = kernelOf(pOp, pConv.kernel_shape.value());
  l.kernelH = kernel[0];
  l.kernelW = kernel[1];
  const std::vector<int64_t>& strides = pConv.strides.value();
  l.strideH = at(strides, 0, 1);
  l.strideW = at(strides, 1, 1);
  const std::vector<int64_t>& pads = pConv.pads.value();
  l.padTop = at(pads, 0, 0);
  l.padLeft = at(pads, 1, 0);
  l.padBottom = at(pads, 2, 0);
  l.padRight = at(pads, 3, 0);
  return l;
}

ConvLayer deconvLayer(const onnc::ComputeOperator& pOp, const onnc::ConvTranspose& pDeconv) {
  ConvLayer l;
  l.kind = ConvLayer::Deconv;
  l.inChannels = dimOf(pOp, 0, 1, false);
  l.outChannels = dimOf(pOp, 0, 1, true);
  const std::vector<int64_t> kernel = kernelOf(pOp, pDeconv.kernel_shape.value());
  l.kernelH = kernel[0];
  l.kernelW = kernel[1];
  return l;
}

/// The host run's refusal of a reflect or edge Pad that pads the channels of
/// its four-dim view (leading dims of one in front); empty otherwise.
std::string padFault(const onnc::Pad& pPad) {
  const std::string& mode = pPad.mode.value();
  if ((mode != "reflect" && mode != "edge") || pPad.getNumOfInputs() < 1 ||
      pPad.getNumOfOutputs() < 1)
    return "";
  auto channels = [](const onnc::Tensor* pT) {
    const size_t rank = pT ? pT->getNumOfDimensions() : 0;
    return rank >= 3 && rank <= 4 ? pT->dimension(rank - 3) : 1;
  };
  const int64_t in = channels(static_cast<const onnc::Tensor*>(pPad.getInput(0)));
  const int64_t out = channels(static_cast<const onnc::Tensor*>(pPad.getOutput(0)));
  if (in == out)
    return "";
  char text[128];
  std::snprintf(text, sizeof(text), "%s input_channel=%d output_channel=%d",
                mode == "reflect" ? "ReflectPad" : "EdgePad", static_cast<int>(in),
                static_cast<int>(out));
  return text;
}

/// Whether an LSTM's input 7 holds peephole weights: a constant with
/// values, or a graph input (an omitted operand is a nameless or empty
/// stand-in).
bool peepholes(const onnc::Tensor* pP) {
  if (!pP || pP->getName().empty() || pP->getName().find("/omitted:") != std::string::npos)
    return false;
  int64_t count = 1;
  for (int64_t d : pP->dims)
    count *= d;
  if (pP->dims.empty() || count <= 0)
    return false;
  const auto* definer = dynamic_cast<const onnc::ComputeOperator*>(pP->getDefine());
  if (definer && onnc::Initializer::isKind(definer))
    return pP->data && pP->data->size > 0;
  return true;
}

/// The values of a constant int32 or int64 tensor (empty for a graph input
/// or an operator's output, whose values the build does not know).
std::vector<int64_t> constantIndices(const onnc::Tensor* pT) {
  std::vector<int64_t> values;
  if (!pT || !pT->data || !pT->data->bytes())
    return values;
  const auto* definer = dynamic_cast<const onnc::ComputeOperator*>(pT->getDefine());
  if (!definer || !onnc::Initializer::isKind(definer))
    return values;
  const int width = pT->kind() == onnc::Value::kInt64 ? 8 : pT->kind() == onnc::Value::kInt32 ? 4 : 0;
  if (width == 0)
    return values;
  const uint8_t* bytes = pT->data->bytes();
  for (size_t at = 0; at + width <= pT->data->size; at += width) {
    if (width == 8) {
      int64_t v;
      std::memcpy(&v, bytes + at, 8);
      values.push_back(v);
    } else {
      int32_t v;
      std::memcpy(&v, bytes + at, 4);
      values.push_back(v);
    }
  }
  return values;
}

/// The steps of a recurrent layer as its host run counts them: the first
/// axis of X, or a custom layer's sequence_size where its input packs
/// sequence and batch on one axis; -1 for other operators.
int64_t recurrentSteps(const onnc::ComputeOperator& pOp) {
  if (onnc::LSTM::isKind(&pOp) || onnc::GRU::isKind(&pOp))
    return dimOf(pOp, 0, 0, false);
  if (const auto* lstm = dynamic_cast<const onnc::cxLSTM*>(&pOp))
    return lstm->input_layout.value() == "(sn)c" ? lstm->sequence_size.value() : dimOf(pOp, 0, 0, false);
  if (const auto* gru = dynamic_cast<const onnc::cxGRU*>(&pOp))
    return gru->input_layout.value() == "(sn)c" ? gru->sequence_size.value() : dimOf(pOp, 0, 0, false);
  return -1;
}

/// A recurrent layer whose constant sequence_lens (input 4) holds a length
/// other than its steps: the NPU's recurrent layers and the host run's
/// kernels run every step of every sequence, and the run would stop at the
/// kernel's refusal.
void requireFullSequences(const onnc::ComputeOperator& pOp, const std::string& pTarget) {
  const int64_t steps = recurrentSteps(pOp);
  const auto* lens = pOp.getNumOfInputs() > 4 ? dynamic_cast<const onnc::Tensor*>(pOp.getInput(4)) : nullptr;
  if (steps < 0 || !lens)
    return;
  for (int64_t len : constantIndices(lens))
    if (len != steps)
      fatal(1, "%s '%s' has sequence_lens '%s' with a length of %lld where its input has %lld "
               "steps: the recurrent layers of the %s NPU and of its host run compute every step "
               "of every sequence (Lstm: Invalid sequence_lens of %d. Must equals %d)",
            pOp.getTypeName().str().c_str(), pOp.getInstanceName().c_str(), lens->getName().c_str(),
            static_cast<long long>(len), static_cast<long long>(steps), pTarget.c_str(),
            static_cast<int>(len), static_cast<int>(steps));
}

/// Whether the operand stands in for an omitted input (no name, or the
/// "<operator>/omitted:<j>" stand-in, or an empty constant: the
/// "empty_placeholder_<n>" that an input given as "" becomes).
bool omitted(const onnc::Tensor* pT) {
  if (!pT || pT->getName().find("/omitted:") != std::string::npos)
    return true;
  return pT->kind() == onnc::Value::kUndefined || RNNSetup::isOmitted(*pT);
}

/// An int8 Gemm that the int8 kernel does not compute: it runs A x B + C as
/// a 1x1 convolution whose bias C is one int32 value per column (the
/// quantised constant bias), with alpha 1, beta 1 and A untransposed. A
/// Gemm left as such (its weight or bias not constant, so not turned into
/// a convolution) stops the host run, or there reads an int8 operand's
/// bytes as int32 biases.
void requireInt8GemmForm(const onnc::ComputeOperator& pOp, const std::string& pTarget) {
  const auto* gemm = dynamic_cast<const onnc::Gemm*>(&pOp);
  if (!gemm || pOp.getNumOfInputs() < 2 || pOp.getNumOfOutputs() < 1)
    return;
  const auto* a = dynamic_cast<const onnc::Tensor*>(pOp.getInput(0));
  const auto* y = dynamic_cast<const onnc::Tensor*>(pOp.getOutput(0));
  if (!a || !y || a->kind() != onnc::Value::kInt8 || y->kind() != onnc::Value::kInt8)
    return;
  const auto* c = pOp.getNumOfInputs() > 2 ? dynamic_cast<const onnc::Tensor*>(pOp.getInput(2)) : nullptr;
  if (omitted(c))
    c = nullptr;
  const double alpha = gemm->alpha.value(), beta = gemm->beta.value();
  const long long transA = static_cast<long long>(gemm->transA.value());
  if (transA != 0 || alpha != 1.0 || (c && beta != 1.0))
    fatal(1, "Gemm '%s' has alpha %g, beta %g and transA %lld: the int8 Gemm of the %s NPU's "
             "host run computes A x B + C only (alpha 1, beta 1, A untransposed); fold them into "
             "its operands, or build it in a float type",
          pOp.getInstanceName().c_str(), alpha, c ? beta : 1.0, transA, pTarget.c_str());
  if (!c)
    return;
  const int64_t n = y->getNumOfDimensions() == 2 ? y->dimension(1) : -1;
  int64_t count = 1;
  for (size_t k = 0; k < c->getNumOfDimensions(); ++k)
    count *= c->dimension(k);
  const bool perColumn = count == n && (c->getNumOfDimensions() == 1 ||
                                        (c->getNumOfDimensions() == 2 && c->dimension(0) == 1));
  if (c->kind() != onnc::Value::kInt32 || !perColumn) {
    std::string dims;
    for (size_t k = 0; k < c->getNumOfDimensions(); ++k)
      dims += (k ? ", " : "") + std::to_string(c->dimension(k));
    fatal(1, "Gemm '%s' adds C '%s' (%s [%s]): the int8 Gemm of the %s NPU's host run adds a "
             "constant bias of one int32 value per column (%lld); give the Gemm a constant bias "
             "of [%lld], or add C after it",
          pOp.getInstanceName().c_str(), c->getName().c_str(),
          c->kind() == onnc::Value::kInt32 ? "int32" : c->kind() == onnc::Value::kInt8 ? "int8" : "not int32",
          dims.c_str(), pTarget.c_str(), static_cast<long long>(n), static_cast<long long>(n));
  }
}

const char* kindName(const onnc::Tensor* pT) {
  switch (pT ? pT->kind() : onnc::Value::kUndefined) {
  case onnc::Value::kFloat: return "float";
  case onnc::Value::kFloat16: return "float16";
  case onnc::Value::kInt8: return "int8";
  case onnc::Value::kUint8: return "uint8";
  case onnc::Value::kInt16: return "int16";
  case onnc::Value::kInt32: return "int32";
  case onnc::Value::kInt64: return "int64";
  default: return "another type";
  }
}

bool quantised(const onnc::Tensor* pT) {
  return pT && (pT->kind() == onnc::Value::kInt8 || pT->kind() == onnc::Value::kInt16);
}

/// An int8 or int16 Pow of other element types than the one its kernel
/// computes: an int8 base to the power of a float exponent (the exponent is
/// never quantised), into int8. The host run has no kernel for the others
/// ("The interpreter has no kernel for Pow ...", "Pow: Pow of element types
/// ..."): an exponent given as a model input is quantised with the rest.
void requireQuantisedPowTypes(const onnc::ComputeOperator& pOp, const std::string& pTarget) {
  if (!onnc::Pow::isKind(&pOp) || pOp.getNumOfInputs() < 2 || pOp.getNumOfOutputs() < 1)
    return;
  const auto* a = dynamic_cast<const onnc::Tensor*>(pOp.getInput(0));
  const auto* b = dynamic_cast<const onnc::Tensor*>(pOp.getInput(1));
  const auto* y = dynamic_cast<const onnc::Tensor*>(pOp.getOutput(0));
  if (!a || !b || !y || !(quantised(a) || quantised(b) || quantised(y)))
    return;
  if (a->kind() == onnc::Value::kInt8 && b->kind() == onnc::Value::kFloat && y->kind() == onnc::Value::kInt8)
    return;
  fatal(1, "Pow '%s' raises '%s' (%s) to the power of '%s' (%s) into %s: the quantised Pow of the "
           "%s NPU's host run takes an int8 base and a float exponent into int8; give the "
           "exponent as a float constant, or build the Pow in a float type",
        pOp.getInstanceName().c_str(), a->getName().c_str(), kindName(a), b->getName().c_str(),
        kindName(b), kindName(y), pTarget.c_str());
}

/// The model input that a tensor is, or is converted from (through data
/// conversions); null for a constant or an operator's output.
const onnc::Tensor* modelInputOf(const onnc::Tensor* pT) {
  for (int hops = 0; pT && hops < 8; ++hops) {
    const auto* definer = dynamic_cast<const onnc::ComputeOperator*>(pT->getDefine());
    if (!definer)
      return nullptr;
    if (onnc::InputOperator::isKind(definer))
      return pT;
    if (!onnc::cxDataConvert::isKind(definer) || definer->getNumOfInputs() < 1)
      return nullptr;
    pT = dynamic_cast<const onnc::Tensor*>(definer->getInput(0));
  }
  return nullptr;
}

/// A quantised normalisation or LSTM layer whose parameters (the scale,
/// bias, mean and variance of a batch or instance normalisation, the biases
/// of an LSTM) come from a model input: the
/// build quantises such an input as an activation, in int8, where the
/// layer's int8 kernels take constants of their own types (an int16 scale
/// and int32 bias, a float scale, int32 recurrent biases), and the host run
/// stopped at the layer after a build that returned 0.
void requireConstantParameters(const onnc::ComputeOperator& pOp, const std::string& pTarget) {
  std::vector<unsigned> params;
  if (onnc::BatchNormalization::isKind(&pOp))
    params = {1, 2, 3, 4};
  else if (onnc::InstanceNormalization::isKind(&pOp))
    params = {1, 2};
  else if (onnc::LSTM::isKind(&pOp) || onnc::cxLSTM::isKind(&pOp))
    params = {3};
  else
    return;
  const auto* x = pOp.getNumOfInputs() > 0 ? dynamic_cast<const onnc::Tensor*>(pOp.getInput(0)) : nullptr;
  if (!quantised(x))
    return;
  for (unsigned k : params) {
    const auto* t = k < pOp.getNumOfInputs() ? dynamic_cast<const onnc::Tensor*>(pOp.getInput(k)) : nullptr;
    if (omitted(t))
      continue;
    if (const onnc::Tensor* input = modelInputOf(t))
      fatal(1, "%s '%s' reads its input %u from the model input '%s': the %s %s of the %s NPU "
               "and its host run take it as a constant; give '%s' as an initializer of the model, "
               "or build the layer in a float type",
            pOp.getTypeName().str().c_str(), pOp.getInstanceName().c_str(), k, input->getName().c_str(),
            kindName(x), pOp.getTypeName().str().c_str(), pTarget.c_str(), input->getName().c_str());
  }
}

/// A pool on Lite of an element type its pooling unit does not read (uint8,
/// ...): the emitter leaves it to the CPU, whose host-run kernels pool none
/// of these either, and the host run stopped at it after a build that
/// returned 0. The other generations' pool emitters refuse such an element
/// type themselves.
void requirePooledType(const onnc::ComputeOperator& pOp, const QELVTargetContext& pContext) {
  if (pContext.target_type != kTargetLite || pOp.getNumOfInputs() < 1 ||
      !(onnc::MaxPool::isKind(&pOp) || onnc::AveragePool::isKind(&pOp) ||
        onnc::GlobalMaxPool::isKind(&pOp) || onnc::GlobalAveragePool::isKind(&pOp)))
    return;
  const auto* x = dynamic_cast<const onnc::Tensor*>(pOp.getInput(0));
  if (!x || x->kind() == onnc::Value::kFloat || x->kind() == onnc::Value::kFloat16 ||
      x->kind() == onnc::Value::kInt8 || x->kind() == onnc::Value::kInt16)
    return;
  fatal(1, "%s '%s' pools '%s' (%s): the pooling unit of the %s NPU reads int8, int16, float16 "
           "and float elements, and its host run pools no other on the CPU; cast the input to "
           "one of them before the pool",
        pOp.getTypeName().str().c_str(), pOp.getInstanceName().c_str(), x->getName().c_str(),
        kindName(x), pContext.name.c_str());
}

} // namespace

QELVLayerLimitCheck::ReturnType QELVLayerLimitCheck::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  if (!m_Context)
    return kModuleNoChanged;
  const ConvLimits limits = convLimits(*m_Context);
  for (onnc::ComputeOperator& op : pGraph) {
    ConvLayer layer;
    requireFullSequences(op, m_Context->name);
    requireInt8GemmForm(op, m_Context->name);
    requireQuantisedPowTypes(op, m_Context->name);
    requireConstantParameters(op, m_Context->name);
    requirePooledType(op, *m_Context);
    if (onnc::Pad::isKind(&op)) {
      const std::string fault = padFault(static_cast<const onnc::Pad&>(op));
      if (!fault.empty())
        fatal(1, "Pad '%s' lies outside the limits of the %s NPU: %s", op.getInstanceName().c_str(),
              m_Context->name.c_str(), fault.c_str());
      continue;
    }
    if (onnc::LSTM::isKind(&op) || onnc::cxLSTM::isKind(&op)) {
      // Peephole weights (input 7): no LSTM cell of the NPU adds them, and
      // the host run's cells compute without them.
      const auto* p = op.getNumOfInputs() > 7 ? dynamic_cast<const onnc::Tensor*>(op.getInput(7)) : nullptr;
      if (peepholes(p))
        fatal(1, "%s '%s' has peephole weights '%s': no LSTM of the %s NPU (nor its host run) "
                 "computes peephole connections; export the LSTM without them",
              op.getTypeName().str().c_str(), op.getInstanceName().c_str(), p->getName().c_str(),
              m_Context->name.c_str());
      continue;
    }
    if (const onnc::ConvTranspose* deconv = asConvTranspose(&op)) {
      const auto* x = op.getNumOfInputs() > 0 ? dynamic_cast<const onnc::Tensor*>(op.getInput(0)) : nullptr;
      if (x && x->getNumOfDimensions() != 4) {
        std::string dims;
        for (size_t k = 0; k < x->getNumOfDimensions(); ++k)
          dims += (k ? ", " : "") + std::to_string(x->dimension(k));
        fatal(1, "%s '%s' transposes a convolution of input '%s' [%s]: the %s NPU and its host "
                 "run take transposed convolutions of one or two spatial dims only",
              op.getTypeName().str().c_str(), op.getInstanceName().c_str(), x->getName().c_str(),
              dims.c_str(), m_Context->name.c_str());
      }
      (void)deconv;
    }
    if (const onnc::Conv* conv = asConv(&op)) {
      // Only two-dimensional convolutions reach the NPU's limits; the
      // lowering refuses any other rank on its own.
      if (dimOf(op, 0, 3, false) < 0)
        continue;
      layer = convLayer(op, *conv);
    } else if (const onnc::ConvTranspose* deconv = asConvTranspose(&op)) {
      if (dimOf(op, 0, 3, false) < 0)
        continue;
      layer = deconvLayer(op, *deconv);
    } else {
      continue;
    }
    const std::string fault = convLimitFault(limits, layer);
    if (!fault.empty())
      fatal(1, "%s '%s' lies outside the limits of the %s NPU: %s", op.getTypeName().str().c_str(),
            op.getInstanceName().c_str(), m_Context->name.c_str(), fault.c_str());
  }
  return kModuleNoChanged;
}

namespace {

void addConvLimitCheck(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVLayerLimitCheck(pArgs.context), pArgs.backend);
}

} // namespace

QELV_PIPELINE_STEP(QELVLayerLimitCheck, &addConvLimitCheck);

} // namespace qelv
