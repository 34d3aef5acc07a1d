//===- IROptimizationPasses.cpp - Identity and shape-only folds, helpers ---===//
#include <onnc/Transforms/IROptimizationPasses.h>

#include "IRPassSupport.h"

#include <onnc/IR/Compute/Operators.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace onnc {

// ---------------------------------------------------------------- helpers
namespace irpass {

// The new buffer is filled before it replaces the old one, so pSource may point into the tensor's
// own data, and another tensor holding the old buffer keeps it. A null pSource gives zeros, and
// zero bytes give an empty buffer. False means that the allocation failed and the tensor is
// unchanged.
bool setHostData(Tensor& pTensor, const void* pSource, uint64_t pBytes) {
  auto buffer = std::make_shared<qelv::QELVTensor>();
  if (pBytes && 0 != buffer->allocate(pBytes, qelv::kCpuMemory, 0))
    return false;
  if (pBytes) {
    if (pSource)
      std::memcpy(buffer->bytes(), pSource, pBytes);
    else
      std::memset(buffer->bytes(), 0, pBytes);
  }
  buffer->elemType = static_cast<uint8_t>(pTensor.kind());
  pTensor.data = buffer;
  return true;
}

// Leaves pCounter one past the number used: starting from 4 with that name taken, it returns the
// name ending in 5 and leaves 6.
std::string freshName(const Module& pModule, const char* pPrefix, uint32_t& pCounter) {
  std::string name;
  do
    name = pPrefix + std::to_string(pCounter++);
  while (pModule.hasValue(name));
  return name;
}

// The copy gets its own bytes when the data lie in CPU memory and an empty buffer otherwise, so
// the two tensors do not share data. Null means that the allocation failed or the graph did not
// take the value; the copy is then freed here.
Tensor* cloneValueAs(ComputeGraph& pGraph, const Tensor& pTensor, const std::string& pName) {
  Tensor* copy = pTensor.clone();
  copy->setName(pName);
  const auto& data = pTensor.getData();
  if (data && data->bytes() && data->memKind == qelv::kCpuMemory) {
    if (!setHostData(*copy, data->bytes(), data->size)) {
      delete copy;
      return nullptr;
    }
  } else {
    copy->data = std::make_shared<qelv::QELVTensor>();
  }
  if (!pGraph.addValue(copy)) {
    delete copy;
    return nullptr;
  }
  return copy;
}

Tensor* addTensor(ComputeGraph& pGraph, const std::string& pName, Value::Type pKind,
                  const Tensor::Dimensions& pDims) {
  Tensor* t = new Tensor(pName, pKind);
  t->setDimensions(pDims);
  if (!pGraph.addValue(t)) {
    delete t;
    return nullptr;
  }
  return t;
}

Initializer* addInitializer(ComputeGraph& pGraph, Tensor& pTensor) {
  auto* init = pGraph.addOperator<Initializer>(StringAttr(pTensor.getName()));
  init->setTensor(pTensor);
  return init;
}

Tensor* addInt64Constant(ComputeGraph& pGraph, const std::string& pName,
                         const std::vector<int64_t>& pValues) {
  Tensor* t = addTensor(pGraph, pName, Value::kInt64, {static_cast<int64_t>(pValues.size())});
  if (!t)
    return nullptr;
  setHostData(*t, pValues.data(), pValues.size() * sizeof(int64_t));
  addInitializer(pGraph, *t);
  return t;
}

// To be called after the output is attached; without one the name ends at the colon.
void nameAfterOutput(ComputeOperator& pOp) {
  pOp.setInstanceName(pOp.getTypeName().str() + ":" +
                      (pOp.getNumOfOutputs() ? pOp.getOutput(0)->getName() : std::string()));
}

// Each operator may be listed only once, as every entry is erased. The graph is sorted again only
// when something was removed.
Pass::ReturnType eraseAndSort(ComputeGraph& pCG, const std::vector<ComputeOperator*>& pRemoved) {
  for (ComputeOperator* op : pRemoved)
    pCG.erase(*op);
  if (pRemoved.empty())
    return Pass::kModuleNoChanged;
  pCG.topologicalSort();
  return Pass::kModuleChanged;
}

// A tensor without dimensions counts 0, not 1, and a negative dimension makes the product 0, so
// the element operations leave such tensors alone.
int64_t elementCount(const Tensor& pTensor) {
  if (pTensor.getDimensions().empty())
    return 0;
  int64_t n = 1;
  for (int64_t d : pTensor.getDimensions())
    n *= d < 0 ? 0 : d;
  return n;
}

} // namespace irpass

using namespace irpass;

// ---------------------------------------------------------------- element operations
namespace {

/// Elements the operations touch: those the buffer holds, at most the
/// dims' count.
template <typename T>
uint64_t countOf(const Tensor& pTensor) {
  return std::min<uint64_t>(storedElements(pTensor, sizeof(T)),
                            static_cast<uint64_t>(elementCount(pTensor)));
}

template <typename T>
T combine(T pA, T pB, int pOperation) {
  // 0 adds, 1 subtracts, 2 multiplies and any other code divides. Integer division by zero gives
  // 0, because C++ leaves it undefined; floating types give an infinity or NaN.
  switch (pOperation) {
  case 0: return static_cast<T>(pA + pB);
  case 1: return static_cast<T>(pA - pB);
  case 2: return static_cast<T>(pA * pB);
  default:
    if (std::is_integral<T>::value && pB == T(0))
      return T(0);
    return static_cast<T>(pA / pB);
  }
}

/// pFn(element) on every element of a numeric kind, with T its C++ type.
template <typename Fn>
void updateElements(Tensor& pTensor, Fn&& pFn) {
  withElementType(pTensor.kind(), [&](auto pTag) {
    using T = decltype(pTag);
    // The elements change in place, so another tensor holding the same buffer would see the
    // change.
    T* a = elementsOf<T>(pTensor);
    const uint64_t n = countOf<T>(pTensor);
    for (uint64_t i = 0; i < n; ++i)
      pFn(a[i], i);
  });
}

// Half floats are computed in float and rounded back. The callers ask with if constexpr, so
// toFloat is compiled only for the type that has it.
template <typename T>
constexpr bool isHalf() {
  return std::is_same<T, qelv::float16>::value;
}

} // namespace

// Works element by element without broadcasting: elements past the end of pOther stay as they are,
// so a pOther with one element changes only element 0. If the kinds differ, nothing changes.
void applyElementwise(Tensor& pTensor, const Tensor& pOther, int pOperation) {
  if (pTensor.kind() != pOther.kind())
    return;
  updateElements(pTensor, [&](auto& pX, uint64_t pIndex) {
    using T = typename std::decay<decltype(pX)>::type;
    if (pIndex >= countOf<T>(pOther))
      return;
    const T y = elementsOf<T>(const_cast<Tensor&>(pOther))[pIndex];
    if constexpr (isHalf<T>())
      pX = qelv::float16(combine(pX.toFloat(), y.toFloat(), pOperation));
    else
      pX = combine(pX, y, pOperation);
  });
}

// Integer kinds add the value cut off toward zero, so 2.7 adds 2 and a small epsilon adds nothing.
void addScalar(Tensor& pTensor, double pValue) {
  updateElements(pTensor, [&](auto& pX, uint64_t) {
    using T = typename std::decay<decltype(pX)>::type;
    if constexpr (isHalf<T>())
      pX = qelv::float16(pX.toFloat() + static_cast<float>(pValue));
    else if constexpr (std::is_integral<T>::value)
      pX = static_cast<T>(pX + static_cast<T>(static_cast<int64_t>(pValue)));
    else
      pX = static_cast<T>(pX + static_cast<T>(pValue));
  });
}

// 0, the square root, is the only operation; other codes change nothing. Integer results are cut
// off, so 10 becomes 3.
void applyUnary(Tensor& pTensor, int pOperation) {
  if (pOperation != 0)
    return;
  updateElements(pTensor, [&](auto& pX, uint64_t) {
    using T = typename std::decay<decltype(pX)>::type;
    if constexpr (isHalf<T>())
      pX = qelv::float16(std::sqrt(pX.toFloat()));
    else if constexpr (std::is_same<T, float>::value)
      pX = std::sqrt(pX);
    else
      pX = static_cast<T>(std::sqrt(static_cast<double>(pX)));
  });
}

void scaleTensor(Tensor& pTensor, double pFactor) {
  updateElements(pTensor, [&](auto& pX, uint64_t) {
    using T = typename std::decay<decltype(pX)>::type;
    if constexpr (isHalf<T>())
      pX = qelv::float16(pX.toFloat() * static_cast<float>(pFactor));
    else
      pX = static_cast<T>(static_cast<double>(pX) * pFactor);
  });
}

void transposeTensor2D(Tensor& pTensor) {
  const size_t w = elementWidth(pTensor.kind());
  if (!w || pTensor.getNumOfDimensions() < 2)
    return;
  const int64_t R = pTensor.dimension(0), K = pTensor.dimension(1);
  if (R < 0 || K < 0 || storedElements(pTensor, w) < static_cast<uint64_t>(R * K))
    return;
  uint8_t* data = pTensor.data->bytes();
  // Source and target places overlap, hence the copy. In a 2 x 3 matrix, element (0, 2) moves from
  // place 2 to place 2 * 2 + 0 = 4.
  const std::vector<uint8_t> copy(data, data + R * K * w);
  for (int64_t i = 0; i < R; ++i)
    for (int64_t j = 0; j < K; ++j)
      std::memcpy(data + (j * R + i) * w, copy.data() + (i * K + j) * w, w);
  pTensor.setDimensions({K, R});
}

void broadcastToLength(Tensor& pTensor, int64_t pLength) {
  const size_t w = elementWidth(pTensor.kind());
  if (!w || pLength < 0)
    return;
  const Tensor::Dimensions& dims = pTensor.getDimensions();
  // When the last dimension already has the length, the data stay and only the shape changes.
  // Otherwise the first element alone is repeated: [7] brought to length 4 gives [7, 7, 7, 7].
  if (dims.empty() || dims.back() != pLength) {
    if (storedElements(pTensor, w) == 0)
      return;
    // Saved first, as setHostData replaces the buffer it lies in.
    std::vector<uint8_t> first(pTensor.data->bytes(), pTensor.data->bytes() + w);
    if (storedElements(pTensor, w) < static_cast<uint64_t>(pLength) &&
        !setHostData(pTensor, nullptr, static_cast<uint64_t>(pLength) * w))
      return;
    for (int64_t i = 0; i < pLength; ++i)
      std::memcpy(pTensor.data->bytes() + i * w, first.data(), w);
  }
  pTensor.setDimensions({pLength});
}

// ---------------------------------------------------------------- EliminateIdentity
Pass::ReturnType EliminateIdentity::runOnComputeGraph(ComputeGraph& pCG) {
  // Gathered first, because erasing during the walk would disturb the iteration.
  std::vector<ComputeOperator*> identities;
  for (ComputeOperator& op : pCG)
    if (Identity::isKind(&op))
      identities.push_back(&op);
  for (ComputeOperator* op : identities) {
    // In a chain of identities the next one now reads this one's input, so the whole chain
    // collapses onto the first input.
    if (op->getNumOfInputs() && op->getNumOfOutputs())
      op->getOutput(0)->replaceAllUsesWith(*op->getInput(0));
    detach(*op);
    pCG.erase(*op);
  }
  return identities.empty() ? kModuleNoChanged : kModuleChanged;
}

// ---------------------------------------------------------------- PropagateConstWithDiffShape
namespace {

const std::unordered_set<const void*>& reshapeLikeKinds() {
  static const std::unordered_set<const void*> s_Kinds = {&Flatten::ID, &Reshape::ID, &Squeeze::ID,
                                                          &Unsqueeze::ID};
  return s_Kinds;
}

bool isReshapeLike(const ComputeOperator* pOp) {
  return pOp && reshapeLikeKinds().count(pOp->getKindId()) != 0;
}

/// A copy of the constant for the folded reader: "<name><clone>", or with a
/// number after it when a copy of that name exists already.
Tensor* cloneForFold(ComputeGraph& pCG, const Tensor& pConstant) {
  const std::string stem = pConstant.getName() + "<clone>";
  for (unsigned n = 0;; ++n)
    if (!pCG.getModule()->hasValue(n ? stem + std::to_string(n) : stem))
      return cloneValueAs(pCG, pConstant, n ? stem + std::to_string(n) : stem);
}

} // namespace

Pass::ReturnType PropagateConstWithDiffShape::runOnComputeGraph(ComputeGraph& pCG) {
  // The walk covers the operators present at the start, since Initializers are added below.
  // Removed ones are erased only at the end, so these pointers stay valid throughout.
  std::vector<ComputeOperator*> walk;
  for (ComputeOperator& op : pCG)
    walk.push_back(&op);
  std::vector<ComputeOperator*> removal;
  for (ComputeOperator* p : walk) {
    if (!isReshapeLike(p) || p->getNumOfInputs() == 0 || p->getNumOfOutputs() == 0)
      continue;
    ComputeOperator* c = definer(p->getInput(0));
    if (!Initializer::isKind(c))
      continue;
    if (Reshape::isKind(p) &&
        (p->getNumOfInputs() < 2 || !Initializer::isKind(definer(p->getInput(1)))))
      continue;
    Tensor* T = static_cast<Tensor*>(p->getInput(0));
    Tensor* O = p->getOutputTensor(0);
    // The same bytes in another shape: the counts must agree.
    if (elementCount(*O) != elementCount(*T))
      continue;
    // Other readers need the constant in its present shape, so this one gets a copy. With a single
    // reader the constant is reshaped in place.
    if (T->getUses().size() >= 2) {
      Tensor* copy = cloneForFold(pCG, *T);
      if (!copy)
        continue;
      auto* init = pCG.addOperator<Initializer>(StringAttr(c->getTypeName().str() + "<clone>"));
      init->setTensor(*copy);
      T = copy;
    }
    T->setDimensions(O->getDimensions());
    // Readers of O now read T, so a Flatten behind this Reshape finds a constant input later in
    // the walk and can fold in the same run.
    O->replaceAllUsesWith(*T);
    for (unsigned i = 1; i < p->getNumOfInputs(); ++i) {
      Value* in = p->getInput(i);
      ComputeOperator* d = definer(in);
      // Counted before p is detached, so a single use means p alone; the operand's definer is then
      // no longer needed and goes too.
      if (d && in->getUses().size() == 1) {
        detach(*d);
        removal.push_back(d);
      }
    }
    detach(*p);
    removal.push_back(p);
  }
  return eraseAndSort(pCG, removal);
}

// ---------------------------------------------------------------- the factory
ModulePass* createIROptimizationPass(const std::string& pName, int pParameter) {
  // Only this pass uses pParameter; zero or a negative value selects 8.
  if (pName == "DivideGlobalAPIntoAPs")
    return new DivideGlobalAPIntoAPs(pParameter > 0 ? pParameter : 8);
  if (pName == "EliminateIdentity")
    return new EliminateIdentity();
  if (pName == "PropagateConstWithDiffShape")
    return new PropagateConstWithDiffShape();
  if (pName == "ExpandBatchNormalization")
    return new ExpandBatchNormalization();
  if (pName == "ReplaceGemmByConv")
    return new ReplaceGemmByConv();
  // A name that matches none of the above exactly gives null.
  return nullptr;
}

} // namespace onnc
