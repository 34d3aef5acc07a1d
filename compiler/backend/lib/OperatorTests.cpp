//===- OperatorTests.cpp - Questions the NPU code asks of IR operators ----===//
#include <qelv/OperatorTests.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/BackendServices.h>

namespace qelv {

namespace {

// Answers questions about operators and tensors from their kinds, shapes and neighbours in the
// graph, without changing either. Plain operators are recognised by kind; for fused ones the
// convolution or activation inside is fetched through a function from backendServices, and null
// comes back when none is installed. Questions about recurrent tensors go from the tensor to the
// operator that defines it and then compare names with that operator's outputs, because the
// position of the output decides the layout. producerOf gives null when the definer is not a
// compute operator.
const onnc::ComputeOperator* producerOf(const onnc::Tensor& pTensor) {
  return dynamic_cast<const onnc::ComputeOperator*>(pTensor.getDefine());
}

// An unknown channel count is -1 while firstWeightDimension uses -2, so two unknown shapes never
// compare as equal. The check for two inputs also covers the weight that isDepthwise reads next.
int64_t channelsOfFirstInput(const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() < 2)
    return -1;
  const auto* x = static_cast<const onnc::Tensor*>(pOp.getInput(0));
  return x && x->getNumOfDimensions() > 1 ? x->dimension(1) : -1;
}

// Reads input 1 without checking the number of inputs, so callers must have made sure that there
// are two.
int64_t firstWeightDimension(const onnc::ComputeOperator& pOp) {
  const auto* w = static_cast<const onnc::Tensor*>(pOp.getInput(1));
  return w && w->getNumOfDimensions() > 0 ? w->dimension(0) : -2;
}

template <typename ConvKind>
bool isDepthwise(const ConvKind& pConv) {
  const int64_t group = pConv.group.value();
  // A plain convolution from one channel to one channel would otherwise pass the test below.
  if (group == 1)
    return false;
  const int64_t channels = channelsOfFirstInput(pConv);
  // Group 32 with 32 input channels and a weight of [32, 1, 3, 3] is depthwise. With 64 kernels,
  // two for each channel, it is not.
  return channels == group && channels == firstWeightDimension(pConv);
}

} // namespace

bool isDepthwiseConv(const onnc::Conv& pConv) { return isDepthwise(pConv); }

bool isDepthwiseConvTranspose(const onnc::ConvTranspose& pConv) {
  // The output's channels (group 1 included: one channel in, one out).
  if (pConv.getNumOfOutputs() == 0 || pConv.getNumOfInputs() < 2)
    return false;
  const auto* y = static_cast<const onnc::Tensor*>(pConv.getOutput(0));
  const int64_t group = pConv.group.value();
  return y && y->getNumOfDimensions() > 1 && y->dimension(1) == group &&
         firstWeightDimension(pConv) == group;
}

// Null for a null operator, and also when the service is not installed, so null does not prove
// that nothing is fused.
const onnc::Conv* getFusedConv(const onnc::ComputeOperator* pOp) {
  auto view = backendServices().fusedConv;
  return pOp && view ? view(*pOp) : nullptr;
}

const onnc::ConvTranspose* getFusedConvTranspose(const onnc::ComputeOperator* pOp) {
  auto view = backendServices().fusedConvTranspose;
  return pOp && view ? view(*pOp) : nullptr;
}

const onnc::ComputeOperator* getFusedActivation(const onnc::ComputeOperator* pOp) {
  auto view = backendServices().fusedActivation;
  return pOp && view ? view(*pOp) : nullptr;
}

// A plain Conv is returned as it is, and the fused view is asked only for other kinds. Callers can
// thus treat both alike, but must test the result for null.
const onnc::Conv* asConv(const onnc::ComputeOperator* pOp) {
  return onnc::Conv::isKind(pOp) ? static_cast<const onnc::Conv*>(pOp) : getFusedConv(pOp);
}

const onnc::ConvTranspose* asConvTranspose(const onnc::ComputeOperator* pOp) {
  return onnc::ConvTranspose::isKind(pOp) ? static_cast<const onnc::ConvTranspose*>(pOp)
                                          : getFusedConvTranspose(pOp);
}

// Resize, MatMul and Gemm count too, so a true answer does not mean that asConv or asConvTranspose
// gives a convolution.
bool isConvEngineOperator(const onnc::ComputeOperator* pOp) {
  return onnc::MatMul::isKind(pOp) || onnc::Gemm::isKind(pOp) || asConv(pOp) ||
         asConvTranspose(pOp) || onnc::Resize::isKind(pOp);
}

bool isCxDataConvert(const onnc::ComputeOperator* pOp) { return onnc::cxDataConvert::isKind(pOp); }

bool isRnnOperator(const onnc::ComputeOperator* pOp) {
  return onnc::LSTM::isKind(pOp) || onnc::cxLSTM::isKind(pOp) || onnc::GRU::isKind(pOp) ||
         onnc::cxGRU::isKind(pOp);
}

bool isLutActivation(const onnc::ComputeOperator* pOp) {
  return onnc::Sigmoid::isKind(pOp) || onnc::Tanh::isKind(pOp) || onnc::HardSwish::isKind(pOp) ||
         onnc::HardSigmoid::isKind(pOp) || onnc::Softplus::isKind(pOp) ||
         onnc::Elu::isKind(pOp) || onnc::cxHardSwish::isKind(pOp) ||
         onnc::cxSwish::isKind(pOp) || onnc::cxMish::isKind(pOp) || onnc::cxGelu::isKind(pOp);
}

// Three kinds always qualify. For cxLayerNorm, MatMul, Softmax and cxSoftmax13 the answer follows
// their emitted field, so it can differ before and after that field is set.
bool testOperatorForMemSize(const onnc::ComputeOperator* pOp) {
  if (onnc::Transpose::isKind(pOp) || onnc::Reshape::isKind(pOp) || onnc::cxAfterProc::isKind(pOp))
    return true;
  if (onnc::cxLayerNorm::isKind(pOp))
    return static_cast<const onnc::cxLayerNorm*>(pOp)->emitted == 1;
  if (onnc::MatMul::isKind(pOp))
    return static_cast<const onnc::MatMul*>(pOp)->emitted == 1;
  if (onnc::Softmax::isKind(pOp))
    return static_cast<const onnc::Softmax*>(pOp)->emitted == 1;
  if (onnc::cxSoftmax13::isKind(pOp))
    return static_cast<const onnc::cxSoftmax13*>(pOp)->emitted == 1;
  return false;
}

// True only for the first output of an LSTM, or of a cxLSTM in the layout named below. State
// outputs and the outputs of GRU and cxGRU give false.
bool holdsRecurrentRows(const onnc::Tensor& pTensor) {
  if (pTensor.getNumOfDimensions() != 4)
    return false;
  const onnc::ComputeOperator* producer = producerOf(pTensor);
  if (!producer || producer->getNumOfOutputs() == 0 || producer->getOutput(0)->getName() != pTensor.getName())
    return false;
  if (onnc::LSTM::isKind(producer))
    return true;
  // A cxLSTM's Y is [S, D, N, H] in the "sbnc" layout only: "snc" and
  // "(sn)c" give it as [S, N, D x H] and [S x N, D x H, 1, 1], channels on
  // axis 1 as any feature.
  return onnc::cxLSTM::isKind(producer) &&
         static_cast<const onnc::cxLSTM*>(producer)->output_layout.value() == "sbnc";
}

// Folds a recurrent tensor into rows and row length, keeping the element count. An output of [10,
// 2, 4, 128] becomes 80 rows of 128. Tensors that are neither such an output nor a
// three-dimensional state get a default result.
RecurrentRows recurrentRows(const onnc::Tensor& pTensor, int64_t pAtom) {
  const std::vector<int64_t>& d = pTensor.dims;
  if (holdsRecurrentRows(pTensor))
    return {d[0] * d[1] * d[2], d[3]};
  // The atom is a divisor below, so it must be positive.
  if (d.size() != 3 || pAtom <= 0)
    return {};
  const onnc::ComputeOperator* producer = producerOf(pTensor);
  if (!isRnnOperator(producer))
    return {};
  bool state = false;
  // Outputs 1 and 2 are the states; output 0 is left out on purpose, as a match there must not
  // count as a state.
  for (unsigned i = 1; i < 3 && i < producer->getNumOfOutputs(); ++i)
    state = state || producer->getOutput(i)->getName() == pTensor.getName();
  if (!state)
    return {};
  // Takes the shortest row that is a whole number of atoms. With an atom of 16, [2, 4, 32] gives 8
  // rows of 32, and [2, 4, 20] gives 2 rows of 80. [2, 3, 20] fits neither way and becomes a
  // single row of 120.
  if (d[2] % pAtom == 0)
    return {d[0] * d[1], d[2]};
  if (d[1] * d[2] % pAtom == 0)
    return {d[0], d[1] * d[2]};
  return {1, d[0] * d[1] * d[2]};
}

// The dtype string wins over the tensor's own kind, which is used only when the string matches no
// name in the table. The comparison is exact, so case matters.
onnc::Value::Type dtypeFromName(const onnc::Tensor& pTensor) {
  static const struct {
    const char* name;
    onnc::Value::Type kind;
  } s_Names[] = {{"int8", onnc::Value::kInt8},       {"uint8", onnc::Value::kUint8},
                 {"int16", onnc::Value::kInt16},     {"uint16", onnc::Value::kUint16},
                 {"int32", onnc::Value::kInt32},     {"int64", onnc::Value::kInt64},
                 {"float16", onnc::Value::kFloat16}, {"boolean", onnc::Value::kBoolean},
                 {"float32", onnc::Value::kFloat},   {"float", onnc::Value::kFloat}};
  for (const auto& n : s_Names)
    if (pTensor.dtype == n.name)
      return n.kind;
  return pTensor.kind();
}

// A tensor takes the recurrent layout because of either its producer or one of its users, so
// adding a user can change the answer.
bool usesRnnLayout(const onnc::Tensor& pTensor) {
  const size_t rank = pTensor.getNumOfDimensions();
  if (rank != 3 && rank != 5)
    return false;
  const onnc::ComputeOperator* producer = producerOf(pTensor);
  if (isRnnOperator(producer) && producer->getNumOfOutputs() > 0 &&
      producer->getOutput(0)->getName() == pTensor.getName())
    return true;
  if (rank == 5 && isCxDataConvert(producer))
    return true;
  for (const onnc::Use& use : pTensor.getUses()) {
    const onnc::ComputeOperator* user = use.getUser();
    // Only the data input counts. Recurrent weights also have three dimensions, but arrive on a
    // later input and keep their own layout.
    if (isRnnOperator(user) && user->getNumOfInputs() > 0 &&
        user->getInput(0)->getName() == pTensor.getName())
      return true;
    if (rank == 5 && isCxDataConvert(user))
      return true;
  }
  return false;
}

} // namespace qelv
