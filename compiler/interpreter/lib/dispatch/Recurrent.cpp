//===- Recurrent.cpp - Dispatch of GRU, cxGRU, LSTM and cxLSTM ------------===//
//
// The visits gather the operands present (by their ONNX position), the
// attributes and the sizes the kernels take as numbers (RecurrentArgs), and
// the element types of X, W and R choose the kernel (ShapeKernels.h).
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Operators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/ShapeKernels.h>

namespace qelv {

using namespace interp;

namespace {

/// The operands and attributes the three operators share.
template <typename Op>
RecurrentArgs commonArgs(Op& pOp, uint32_t pTarget) {
  RecurrentArgs a;
  a.target = pTarget;
  a.X = &input(pOp, 0);
  a.W = &input(pOp, 1);
  a.R = &input(pOp, 2);
  a.B = optionalInput(pOp, 3);
  a.sequenceLens = optionalInput(pOp, 4);
  a.initialH = optionalInput(pOp, 5);
  a.Y = optionalOutput(pOp, 0);
  a.Yh = optionalOutput(pOp, 1);
  a.clip = pOp.clip.value();
  a.activationAlpha = &pOp.activation_alpha.value();
  a.activationBeta = &pOp.activation_beta.value();
  a.activations = &pOp.activations.value();
  a.direction = pOp.direction.value();
  a.hiddenSize = a.stateSize = pOp.hidden_size.value();
  return a;
}

/// seq_length and batch from X's dims, input_size from W's.
void sizesFromDims(const onnc::ComputeOperator& pOp, RecurrentArgs& pArgs, bool pFromX) {
  if ((pFromX && pArgs.X->dims.size() < 2) || pArgs.W->dims.size() < 3)
    fatal(1, "%s: X of dims %s and W of dims %s have no sequence, batch and input sizes",
          describe(pOp).c_str(), dimsText(pArgs.X->dims).c_str(),
          dimsText(pArgs.W->dims).c_str());
  if (pFromX) {
    pArgs.seqLength = pArgs.X->dims[0];
    pArgs.batch = pArgs.X->dims[1];
  }
  pArgs.inputSize = pArgs.W->dims[2];
}

template <typename Op>
void withCellState(Op& pOp, RecurrentArgs& pArgs) {
  pArgs.initialC = optionalInput(pOp, 6);
  pArgs.P = optionalInput(pOp, 7);
  pArgs.Yc = optionalOutput(pOp, 2);
  pArgs.inputForget = pOp.input_forget.value();
}

} // namespace

namespace {

/// The kernels take the sequence first (layout 0).
template <typename Op>
std::string sequenceFirstRefusal(const Op& pOp) {
  if (pOp.layout.value() == 0)
    return std::string();
  return describe(pOp) + ": layout " + std::to_string(pOp.layout.value()) +
         " (batch first) is not supported; the sequence must come first";
}

template <typename Op>
void requireSequenceFirst(const Op& pOp) {
  const std::string why = sequenceFirstRefusal(pOp);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
}

const std::vector<std::string> kGruGates = {"Sigmoid", "Tanh"};
const std::vector<std::string> kLstmGates = {"Sigmoid", "Tanh", "Tanh"};

template <typename Op>
std::string gatesOf(const Op& pOp, const char* pName, const std::vector<std::string>& pDefaults) {
  return gateRefusal(pName, pOp.direction.value(), pOp.clip.value(), &pOp.activations.value(),
                     pDefaults);
}

/// The executors' attribute checks: what the kernels refuse by the
/// attributes alone, in the run's words and order, so that a build refuses
/// the layer it leaves to the CPU instead of a host run stopping at it.
/// Sequence lengths are values: a constant one is the layer check's, a
/// model input's the run's.
std::string gruAttributes(const onnc::GRU& pOp) {
  std::string why = sequenceFirstRefusal(pOp);
  return why.empty() ? gatesOf(pOp, "GRU", kGruGates) : why;
}

template <typename Op>
std::string lstmForms(const Op& pOp) {
  return lstmFormRefusal(optionalInput(const_cast<Op&>(pOp), 7), pOp.input_forget.value());
}

std::string lstmAttributes(const onnc::LSTM& pOp) {
  std::string why = sequenceFirstRefusal(pOp);
  if (why.empty())
    why = gatesOf(pOp, "LSTM", kLstmGates);
  return why.empty() ? lstmForms(pOp) : why;
}

std::string cxLstmAttributes(const onnc::cxLSTM& pOp) {
  const std::string why = gatesOf(pOp, "LSTM", kLstmGates);
  return why.empty() ? lstmForms(pOp) : why;
}

std::string cxGruAttributes(const onnc::cxGRU& pOp) {
  if (pOp.has_dropout.value())
    return describe(pOp) + ": dropout is not supported";
  return gatesOf(pOp, "cxGRU", kGruGates);
}

} // namespace

RecurrentArgs gruArgs(onnc::GRU& pOp, uint32_t pTarget) {
  requireSequenceFirst(pOp);
  RecurrentArgs a = commonArgs(pOp, pTarget);
  a.linearBeforeReset = pOp.linear_before_reset.value();
  sizesFromDims(pOp, a, true);
  return a;
}

RecurrentArgs lstmArgs(onnc::LSTM& pOp, uint32_t pTarget) {
  requireSequenceFirst(pOp);
  RecurrentArgs a = commonArgs(pOp, pTarget);
  withCellState(pOp, a);
  sizesFromDims(pOp, a, true);
  return a;
}

namespace {

/// A custom layer's layouts; sequence and batch from its attributes when
/// its input packs them on one axis ("(sn)c"), else from X's dims.
template <typename Op>
void customLayouts(Op& pOp, RecurrentArgs& pArgs) {
  pArgs.inputLayout = pOp.input_layout.value();
  pArgs.outputLayout = pOp.output_layout.value();
  const bool packed = pArgs.inputLayout == "(sn)c";
  if (packed) {
    pArgs.batch = pOp.batch_size.value();
    pArgs.seqLength = pOp.sequence_size.value();
  }
  sizesFromDims(pOp, pArgs, !packed);
}

} // namespace

RecurrentArgs cxLstmArgs(onnc::cxLSTM& pOp, uint32_t pTarget) {
  RecurrentArgs a = commonArgs(pOp, pTarget);
  withCellState(pOp, a);
  // Input 8 is not used; input 9 is the kernel's further operand.
  a.extra = optionalInput(pOp, 9);
  a.hasProjections = pOp.has_projections.value();
  if (a.hasProjections)
    a.stateSize = pOp.proj_size.value();
  customLayouts(pOp, a);
  return a;
}

RecurrentArgs cxGruArgs(onnc::cxGRU& pOp, uint32_t pTarget) {
  if (pOp.has_dropout.value())
    fatal(1, "%s: dropout is not supported", describe(pOp).c_str());
  RecurrentArgs a = commonArgs(pOp, pTarget);
  a.linearBeforeReset = pOp.linear_before_reset.value();
  customLayouts(pOp, a);
  return a;
}

namespace {

void cxGru(onnc::cxGRU& pOp, const Context& pContext) {
  QELV_CALL_FN(computeCxGRU)(cxGruArgs(pOp, pContext.generation));
}
void floatCxGru(onnc::cxGRU& pOp, const Context& pContext) {
  computeFloatCxGRU(cxGruArgs(pOp, pContext.generation));
}
// A float16 build leaves the constants of a layer the NPU does not take
// float: float16 values, float weights.
const Dispatch<onnc::cxGRU> s_cxGRU({in(0), in(1), in(2)}, {
    {{kFloat16, kFloat16, kFloat16}, &cxGru},
    {{kFloat16, kFloat, kFloat}, &floatCxGru},
}, Dispatch<onnc::cxGRU>::Note(), &cxGruAttributes);

void gru(onnc::GRU& pOp, const Context& pContext) {
  QELV_CALL_FN(computeGRU)(gruArgs(pOp, pContext.generation));
}
void quantGru(onnc::GRU& pOp, const Context& pContext) {
  computeQuantGRU(gruArgs(pOp, pContext.generation));
}
void floatGru(onnc::GRU& pOp, const Context& pContext) {
  computeFloatGRU(gruArgs(pOp, pContext.generation));
}
const Dispatch<onnc::GRU> s_GRU({in(0), in(1), in(2)}, {
    {{kFloat16, kFloat16, kFloat16}, &gru},
    {{kFloat16, kFloat, kFloat}, &floatGru},
    {{kInt8, kInt8, kInt8}, &quantGru},
}, Dispatch<onnc::GRU>::Note(), &gruAttributes);

template <typename... T>
void lstm(onnc::LSTM& pOp, const Context& pContext) {
  const RecurrentArgs a = lstmArgs(pOp, pContext.generation);
  QELV_CALL(computeLSTM, T...)(a);
}
const Dispatch<onnc::LSTM> s_LSTM({in(0), in(1), in(2)}, {
    {{kFloat, kFloat, kFloat}, &lstm<float>},
    {{kFloat16, kFloat, kFloat}, &lstm<float16, float>},
    {{kFloat16, kFloat16, kFloat16}, &lstm<float16>},
    {{kInt8, kInt8, kInt8}, &lstm<int8_t>},
    // A hybrid table gives an LSTM that stays one (reverse, or Y left
    // unnamed) int16 as readily as one that becomes cxLSTM; both run the
    // 16-bit kernel.
    {{kInt16, kInt16, kInt16}, &lstm<int16_t>},
}, Dispatch<onnc::LSTM>::Note(), &lstmAttributes);

template <typename... T>
void cxLstm(onnc::cxLSTM& pOp, const Context& pContext) {
  QELV_CALL(computeCxLSTM, T...)(cxLstmArgs(pOp, pContext.generation));
}
const Dispatch<onnc::cxLSTM> s_cxLSTM({in(0), in(1), in(2)}, {
    {{kFloat, kFloat, kFloat}, &cxLstm<float>},
    {{kFloat16, kFloat, kFloat}, &cxLstm<float16, float>},
    {{kFloat16, kFloat16, kFloat16}, &cxLstm<float16>},
    {{kInt8, kInt8, kInt8}, &cxLstm<int8_t>},
    {{kInt16, kInt16, kInt16}, &cxLstm<int16_t>},
}, Dispatch<onnc::cxLSTM>::Note(), &cxLstmAttributes);

} // namespace
} // namespace qelv
