//===- ExpandBatchNormalization.cpp - BatchNormalization as Add and Mul ---===//
//
// Y = scale * (X - mean) / sqrt(var + epsilon) + B becomes
// Y = (X + addend) * multiplier with
//     multiplier = scale / sqrt(var + epsilon)
//     addend     = B * sqrt(var + epsilon) / scale - mean,
// both per channel and computed here. A channel whose scale is 0 gives B
// whatever X is, which this form expresses only for B = 0 (addend 0): a
// BatchNormalization with a zero scale and a non-zero B stays as it is.
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/IROptimizationPasses.h>

#include "IRPassSupport.h"

#include <onnc/IR/Compute/Operators.h>

#include <memory>

namespace onnc {

using namespace irpass;

namespace {

uint32_t s_NameCounter = 0;

/// The tensor's first pCount elements as doubles; false when it holds fewer.
bool readReals(const Tensor& pTensor, int64_t pCount, std::vector<double>& pOut) {
  bool ok = false;
  // ok turns true only inside the callback, so a kind for which withElementType does not run it
  // yields false as well.
  withElementType(pTensor.kind(), [&](auto pTag) {
    using T = decltype(pTag);
    if (storedElements(pTensor, sizeof(T)) < static_cast<uint64_t>(pCount))
      return;
    const T* v = elementsOf<T>(const_cast<Tensor&>(pTensor));
    pOut.clear();
    for (int64_t i = 0; i < pCount; ++i)
      pOut.push_back(toReal(v[i]));
    ok = true;
  });
  return ok;
}

void setZero(Tensor& pTensor, int64_t pIndex) {
  withElementType(pTensor.kind(), [&](auto pTag) {
    using T = decltype(pTag);
    elementsOf<T>(pTensor)[pIndex] = T();
  });
}

} // namespace

// All four parameters must be constants, because expand computes with their data at once instead
// of emitting operators for it.
bool ExpandBatchNormalization::hasConstantParameters(const BatchNormalization& pBN) {
  static const unsigned s_Parameters[] = {1, 2, 3, 4};
  for (unsigned i : s_Parameters)
    if (pBN.getNumOfInputs() <= i || !Initializer::isKind(definer(pBN.getInput(i))))
      return false;
  return true;
}

// Every reason to refuse is checked before the first change, so false leaves the graph as it was.
// On true the BatchNormalization has lost its output to the Mul but still holds its inputs, which
// the caller releases.
bool ExpandBatchNormalization::expand(ComputeGraph& pCG, BatchNormalization& pBN) {
  Tensor& X = *pBN.getInputTensor(0);
  Tensor& scale = *pBN.getInputTensor(1);
  Tensor& B = *pBN.getInputTensor(2);
  Tensor& mean = *pBN.getInputTensor(3);
  Tensor& var = *pBN.getInputTensor(4);
  Tensor& Y = *pBN.getOutputTensor(0);
  if (B.getNumOfDimensions() == 0 || X.getNumOfDimensions() < 2)
    return false;
  const int64_t C = B.dimension(0);
  std::vector<double> scales, biases, unused;
  for (Tensor* p : {&scale, &B, &mean, &var})
    if (p->kind() != B.kind() || elementCount(*p) != C)
      return false;
  // Mean and variance are read only to make sure that C elements are stored; their values do not
  // matter here.
  if (!readReals(scale, C, scales) || !readReals(B, C, biases) || !readReals(mean, C, unused) ||
      !readReals(var, C, unused))
    return false;
  for (int64_t c = 0; c < C; ++c)
    if (scales[c] == 0.0 && biases[c] != 0.0)
      return false;

  Module& module = *pCG.getModule();
  std::string names[3];
  // Each attempt takes three numbers in a row and is repeated until all three names are free in
  // the module.
  do {
    const uint32_t n = s_NameCounter;
    s_NameCounter += 3;
    names[0] = Y.getName() + "(bn_expanded_addend_" + std::to_string(n) + ")";
    names[1] = Y.getName() + "(bn_expanded_multiplier_" + std::to_string(n + 1) + ")";
    names[2] = "bn_add(bn_expanded_tensor_" + std::to_string(n + 2) + ")";
  } while (module.hasValue(names[0]) || module.hasValue(names[1]) || module.hasValue(names[2]));

  Tensor* addend = cloneValueAs(pCG, B, names[0]);
  Tensor* multiplier = cloneValueAs(pCG, scale, names[1]);
  std::unique_ptr<Tensor> s(var.clone());
  // Gives s a buffer of its own, so that adding epsilon and taking the root leave the variance
  // constant, which other operators may read, unchanged.
  setHostData(*s, var.getData()->bytes(), var.getData()->size);
  addScalar(*s, pBN.epsilon.value());
  applyUnary(*s, 0);
  // Operations 2, 3 and 1 multiply, divide and subtract. With scale 2, B 1, mean 3 and var +
  // epsilon 4, s is 2, the addend is 1 * 2 / 2 - 3 = -2 and the multiplier 2 / 2 = 1; X = 5 gives
  // 3 in both forms.
  applyElementwise(*addend, *s, 2);
  applyElementwise(*addend, scale, 3);
  applyElementwise(*addend, mean, 1);
  applyElementwise(*multiplier, *s, 3);
  // B is 0 in these channels too, so in a floating kind the division above left 0 / 0, a NaN that
  // the multiplier 0 would not cancel.
  for (int64_t c = 0; c < C; ++c)
    if (scales[c] == 0.0)
      setZero(*addend, c);
  // [C, 1, ...] broadcasts over [N, C, ...].
  Tensor::Dimensions perChannel(X.getNumOfDimensions() - 1, 1);
  perChannel[0] = C;
  addend->setDimensions(perChannel);
  multiplier->setDimensions(perChannel);
  addInitializer(pCG, *addend);
  addInitializer(pCG, *multiplier);

  auto* add = pCG.addOperator<Add>();
  add->addInput(X);
  add->addInput(*addend);
  Tensor* sum = cloneValueAs(pCG, Y, names[2]);
  add->addOutput(*sum);
  nameAfterOutput(*add);
  auto* mul = pCG.addOperator<Mul>();
  mul->addInput(*sum);
  mul->addInput(*multiplier);
  pBN.removeAllOutputs();
  mul->addOutput(Y);
  nameAfterOutput(*mul);
  return true;
}

Pass::ReturnType ExpandBatchNormalization::runOnComputeGraph(ComputeGraph& pCG) {
  // Operators are erased after the loop, since erasing them here would disturb the iteration over
  // the graph.
  std::vector<ComputeOperator*> removal;
  for (ComputeOperator& op : pCG) {
    auto* bn = BatchNormalization::isKind(&op) ? static_cast<BatchNormalization*>(&op) : nullptr;
    if (!bn || bn->getNumOfOutputs() != 1 || !hasConstantParameters(*bn) || !expand(pCG, *bn))
      continue;
    for (unsigned i = 1; i <= 4; ++i) {
      Value* parameter = bn->getInput(i);
      // Counted while the BatchNormalization still reads its inputs, so a single use means that
      // nothing else needs the Initializer. A shared one stays.
      if (parameter->getUses().size() == 1) {
        ComputeOperator* init = definer(parameter);
        init->removeAllOutputs();
        removal.push_back(init);
      }
    }
    bn->removeAllInputs();
    removal.push_back(bn);
  }
  return eraseAndSort(pCG, removal);
}

} // namespace onnc
