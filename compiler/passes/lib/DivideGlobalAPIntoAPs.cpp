//===- DivideGlobalAPIntoAPs.cpp - GlobalAveragePool as bounded pools -----===//
//
// A GlobalAveragePool over [N, C, H, W] becomes one AveragePool when H and W
// are within the kernel limit, otherwise a chain of pools whose kernels are
// the factors of max(H, W) (or of the next extent that has factors within
// the limit, with zero padding at the start of each axis) and, when padding
// was added, a Mul by d / (H * W) that turns the padded average back into
// the true one.
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/IROptimizationPasses.h>

#include "IRPassSupport.h"

#include <onnc/IR/Compute/Operators.h>

#include <algorithm>
#include <tuple>

namespace onnc {

using namespace irpass;

namespace {

uint32_t s_NameCounter = 0;
const char* const kPrefix = "divide_globalap_into_aps_";

// The kernel doubles as the strides, so the windows tile the padded input without overlap. Inputs
// and outputs are left for the callers to attach.
AveragePool* addPool(ComputeGraph& pCG, const std::vector<int64_t>& pKernel,
                     const std::vector<int64_t>& pPads, int64_t pCountIncludePad) {
  return pCG.addOperator<AveragePool>(StringAttr("NOTSET"), IntAttr(0), IntAttr(pCountIncludePad),
                                      IntsAttr(pKernel), IntsAttr(pPads), IntsAttr(pKernel));
}

} // namespace

// Gives the smallest k for which pLimit^k reaches pExtent: extent 50 with limit 8 gives 2, as 8 <
// 50 <= 64. A limit of 1 or less would never let reach grow, so the loop is skipped and the result
// is 1.
int64_t DivideGlobalAPIntoAPs::countStages(int64_t pExtent, int64_t pLimit) {
  int64_t k = 1;
  for (int64_t reach = pLimit; reach < pExtent && pLimit > 1; reach *= pLimit)
    ++k;
  return k;
}

std::vector<int64_t> DivideGlobalAPIntoAPs::factorize(int64_t pExtent, int64_t pLimit) {
  if (pLimit >= pExtent)
    return {pExtent};
  if (pLimit < 2)
    return {};
  // Takes the largest factors first and accepts no more of them than countStages allows. With
  // limit 8, 56 gives {8, 7}, while 50 splits into 5, 5 and 2, one factor too many, and gives an
  // empty list.
  std::vector<int64_t> factors;
  int64_t rest = pExtent;
  for (int64_t f = pLimit; f >= 2; --f)
    while (rest % f == 0) {
      factors.push_back(f);
      rest /= f;
    }
  if (rest != 1 || static_cast<int64_t>(factors.size()) > countStages(pExtent, pLimit))
    return {};
  return factors;
}

std::vector<int64_t> DivideGlobalAPIntoAPs::findFactors(int64_t pExtent, int64_t pLimit) {
  if (pLimit < 2 && pExtent > pLimit)
    return {};
  // Ends at the latest at the next power of pLimit, which factorize splits into exactly
  // countStages factors. For 50 and limit 8 it passes over 51 to 55 and stops at 56.
  for (int64_t a = pExtent;; ++a) {
    std::vector<int64_t> factors = factorize(a, pLimit);
    if (!factors.empty())
      return factors;
  }
}

// The first pool comes back without its input and the last operator without its output;
// runOnComputeGraph connects both. Other element kinds give two nulls before the graph is touched.
std::pair<ComputeOperator*, ComputeOperator*>
DivideGlobalAPIntoAPs::createPoolChain(ComputeGraph& pCG, Tensor& pInput,
                                       const std::vector<int64_t>& pFactors) {
  const Value::Type kind = pInput.kind();
  if (kind != Value::kFloat && kind != Value::kFloat16 && kind != Value::kDouble)
    return {nullptr, nullptr};
  Module& module = *pCG.getModule();
  const int64_t c = pInput.dimension(2) * pInput.dimension(3);
  int64_t d = 1;
  Tensor::Dimensions dims = pInput.getDimensions();
  ComputeOperator* first = nullptr;
  ComputeOperator* last = nullptr;
  Value* current = &pInput;
  for (size_t i = 0; i < pFactors.size(); ++i) {
    const int64_t g = pFactors[i];
    const int64_t Hc = dims[2], Wc = dims[3];
    // The shorter axis runs out first and then has kernel 1. A 50 x 3 input with factors {8, 7}
    // gets kernels 8 x 3 and 7 x 1, so d = 168 against c = 150.
    const int64_t kH = std::min(g, Hc), kW = std::min(g, Wc);
    // Padding is counted so that every window divides by kH * kW; only then can the single factor
    // d / c correct the whole chain. Extent 50 with kernel 8 is padded by (8 - 2) % 8 = 6.
    AveragePool* pool =
        addPool(pCG, {kH, kW}, {(kH - Hc % kH) % kH, (kW - Wc % kW) % kW, 0, 0}, 1);
    if (current != &pInput)
      pool->addInput(*current);
    d *= kH * kW;
    if (!first)
      first = pool;
    last = pool;
    // d equals c just when no stage was padded. This pool then produces the final result and gets
    // no tensor of its own; otherwise its output feeds the Mul below.
    if (i + 1 == pFactors.size() && d == c)
      break;
    dims[2] = (Hc + kH - 1) / kH;
    dims[3] = (Wc + kW - 1) / kW;
    Tensor* out = addTensor(pCG, freshName(module, kPrefix, s_NameCounter), kind, dims);
    pool->addOutput(*out);
    nameAfterOutput(*pool);
    current = out;
  }
  if (d == c)
    return {first, last};

  // Padding was averaged in: scale by d / c.
  Tensor* factor = addTensor(pCG, freshName(module, kPrefix, s_NameCounter), kind, {1});
  if (kind == Value::kFloat) {
    const float v = static_cast<float>(d) / static_cast<float>(c);
    setHostData(*factor, &v, sizeof(v));
  } else if (kind == Value::kDouble) {
    const double v = static_cast<double>(d) / static_cast<double>(c);
    setHostData(*factor, &v, sizeof(v));
  } else {
    const qelv::float16 v(static_cast<float>(d) / static_cast<float>(c));
    setHostData(*factor, &v, sizeof(v));
  }
  addInitializer(pCG, *factor);
  auto* mul = pCG.addOperator<Mul>();
  mul->addInput(*current);
  mul->addInput(*factor);
  return {first, mul};
}

Pass::ReturnType DivideGlobalAPIntoAPs::runOnComputeGraph(ComputeGraph& pCG) {
  bool replaced = false;
  for (ComputeOperator* p = pCG.tail(); p;) {
    // Read now, because p may be erased before the walk moves on.
    ComputeOperator* previous = p->getPrevNode();
    if (!GlobalAveragePool::isKind(p) || p->getNumOfInputs() != 1 || p->getNumOfOutputs() != 1 ||
        p->getInputTensor(0)->getNumOfDimensions() != 4) {
      p = previous;
      continue;
    }
    Tensor& X = *p->getInputTensor(0);
    Value& Y = *p->getOutput(0);
    const int64_t H = X.dimension(2), W = X.dimension(3), L = maxKernelSize;
    ComputeOperator* first = nullptr;
    ComputeOperator* last = nullptr;
    if (H <= L && W <= L) {
      first = last = addPool(pCG, {H, W}, {0, 0, 0, 0}, 0);
    } else {
      const std::vector<int64_t> factors = findFactors(std::max(H, W), L);
      if (!factors.empty())
        std::tie(first, last) = createPoolChain(pCG, X, factors);
    }
    if (!first) {
      p = previous;
      continue;
    }
    // Y itself moves over, so its readers need no change. The old operator lets go of it first,
    // and the last operator can be named only once it has Y.
    first->insertInput(0, X);
    p->removeAllInputs();
    p->removeAllOutputs();
    last->addOutput(Y);
    nameAfterOutput(*last);
    pCG.erase(*p);
    replaced = true;
    p = previous;
  }
  if (!replaced)
    return kModuleNoChanged;
  pCG.topologicalSort();
  return kModuleChanged;
}

} // namespace onnc
