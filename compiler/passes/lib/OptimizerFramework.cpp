//===- OptimizerFramework.cpp - Walk, tensor operations and graph helpers --===//
#include "OptimizerPasses.h"

#include <qelv/Float16.h>

#include <onnx/common/assertions.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

namespace onnx {
namespace optimization {

// ---------------------------------------------------------------- the walk
namespace {

// At the last node this yields the list's end sentinel, the value at which walk stops.
Node* nextOf(Node* pNode) {
  auto it = pNode->iterator();
  return *++it;
}

// The node list is circular, so the node before the first one is the end sentinel; walk relies on
// this to notice the front of the list.
Node* prevOf(Node* pNode) {
  auto it = pNode->iterator();
  return *--it;
}

} // namespace

// Entry for the library's own walk, whose destroy type is used here for no node or one node only.
// A transform that asks for its predecessors to go as well is stopped by the assertion.
bool OwnPredicatePass::runTransform(Node* pNode, Graph& pGraph, NodeDestroyType& pDestroy) {
  int request = kDestroyNone;
  const bool changed = transform(pNode, pGraph, request);
  ONNX_ASSERTM(request <= kDestroyNode, "the destroy request %d needs the system's walk", request);
  pDestroy = request == kDestroyNode ? NodeDestroyType::DestroyOne : NodeDestroyType::DestroyZero;
  return changed;
}

// Returns how many transforms reported a change, those in nested graphs included. A transform
// never destroys pNode itself; it asks through request, so that the walk can step off the node
// first.
unsigned OwnPredicatePass::walk(Graph& pGraph) {
  unsigned count = 0;
  Node* const end = *pGraph.end();
  for (Node* n = *pGraph.begin(); n != end;) {
    // Nested graphs come first, while the node that owns them surely still exists.
    count += DescendOnGraphAttributesAndCount(n, [this](Graph& pSub) { return walk(pSub); });
    if (!patternMatchPredicate(n)) {
      n = nextOf(n);
      continue;
    }
    int request = kDestroyNone;
    if (transform(n, pGraph, request))
      ++count;
    // The successor is read only after the transform, so nodes it inserted right behind n are
    // visited too.
    if (request == kDestroyNone) {
      n = nextOf(n);
      continue;
    }
    ONNX_ASSERTM(request >= kDestroyNode && request <= kDestroyThree, "unknown destroy request %d",
                 request);
    // The node and the (request - 1) nodes before it go; the walk goes on
    // behind the last node before them.
    std::vector<Node*> doomed{n};
    // With request 3 the loop runs twice and doomed becomes n, its predecessor, and the one before
    // that. All are collected before the first is destroyed, because a destroyed node has no
    // neighbours to ask for.
    for (int i = 1; i < request; ++i) {
      Node* before = prevOf(doomed.back());
      ONNX_ASSERTM(before != end, "no node before %s to destroy", n->kind().toString());
      doomed.push_back(before);
    }
    Node* const last = prevOf(doomed.back());
    // Going from n backwards destroys a consumer before its producer; the library refuses to
    // destroy a node whose outputs are still used.
    for (Node* d : doomed)
      d->destroy();
    // If the first node of the graph was destroyed, last is the sentinel, and its successor is the
    // new first node.
    n = nextOf(last);
  }
  return count;
}

std::shared_ptr<PostPassAnalysis> OwnPredicatePass::runPass(Graph& pGraph) {
  const bool initialised = initializePass(pGraph);
  const unsigned count = walk(pGraph);
  const bool finalised = finalizePass(pGraph);
  return std::make_shared<CountBasedPassAnalysis>(this, count, initialised, finalised);
}

// ---------------------------------------------------------------- tensor operations
namespace {

bool isRealType(int32_t pType) {
  return pType == TensorProto_DataType_FLOAT || pType == TensorProto_DataType_DOUBLE ||
         pType == TensorProto_DataType_FLOAT16;
}

/// The elements of a vector of raw bytes of width sizeof(T).
template <typename T>
std::vector<T> fromRaw(const std::string& pRaw) {
  // Copying avoids reading the string's bytes through a T pointer, for which they may not be
  // aligned. An empty tensor skips the copy.
  std::vector<T> v(pRaw.size() / sizeof(T));
  if (!v.empty())
    std::memcpy(v.data(), pRaw.data(), v.size() * sizeof(T));
  return v;
}

template <typename T>
std::string toRaw(const std::vector<T>& pValues) {
  std::string bytes(pValues.size() * sizeof(T), '\0');
  if (!bytes.empty())
    std::memcpy(&bytes[0], pValues.data(), bytes.size());
  return bytes;
}

/// pFn on the elements of raw bytes of width sizeof(Raw), else on the list.
template <typename Raw, typename List, typename Fn>
void onStorage(Tensor& pTensor, List& pList, Fn& pFn) {
  // A typed list is edited in place, whereas raw bytes are decoded into a temporary that has to be
  // encoded again after pFn.
  if (!pTensor.is_raw_data()) {
    pFn(pList);
    return;
  }
  std::vector<Raw> v = fromRaw<Raw>(pTensor.raw());
  pFn(v);
  pTensor.set_raw_data(toRaw(v));
}

/// Calls pFn with the elements in their storage form (a vector of float,
/// double, or 16-bit patterns held as int32 or uint16) and writes them back.
/// The tensor's element type must be one of the three real types.
template <typename Fn>
void withElements(Tensor& pTensor, Fn pFn) {
  switch (pTensor.elem_type()) {
  case TensorProto_DataType_FLOAT:
    return onStorage<float>(pTensor, pTensor.floats(), pFn);
  case TensorProto_DataType_DOUBLE:
    return onStorage<double>(pTensor, pTensor.doubles(), pFn);
  // Half floats take two bytes each in raw form but one int32 each in the list, so pFn must accept
  // both vector types. This label would catch any other type as well, hence the isRealType checks
  // in the callers.
  default: // FLOAT16
    return onStorage<uint16_t>(pTensor, pTensor.int32s(), pFn);
  }
}

// Counts what the data really holds, not what the dimensions claim; transpose and reshape compare
// the two before they index. The cast is needed for withElements, though the callback only reads
// the size.
size_t storedElements(const Tensor& pTensor) {
  size_t n = 0;
  withElements(const_cast<Tensor&>(pTensor), [&](auto& pValues) { n = pValues.size(); });
  return n;
}

// An empty list gives 1, the element count of a scalar.
int64_t product(const std::vector<int64_t>& pDims) {
  return std::accumulate(pDims.begin(), pDims.end(), int64_t(1), std::multiplies<int64_t>());
}

// Sorted, a permutation reads 0, 1, 2 and so on; {0, 0, 2, 3} fails at index 1, and a negative
// entry fails at index 0.
bool isPermutation(const std::vector<int64_t>& pPerm) {
  std::vector<int64_t> sorted = pPerm;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != static_cast<int64_t>(i))
      return false;
  return true;
}

} // namespace

// Reorders the rows of a weight whose first dimension is a flattened 4-D block, undoing a
// Transpose by pPerm of a block shaped pShape. The tensor's own dimensions stay as they are.
void transpose(Tensor& pTensor, const std::vector<int64_t>& pShape,
               const std::vector<int64_t>& pPerm) {
  const int32_t elem_type_ = pTensor.elem_type();
  TENSOR_ASSERTM(isRealType(elem_type_), "Operation transpose not supported for data type %s",
                 std::to_string(elem_type_).c_str());
  // These checks keep the indexing in bounds: the rows must number exactly the product of pShape,
  // and a true permutation makes each target row be written once.
  ONNX_ASSERT(pTensor.sizes().size() >= 2 && pShape.size() == 4 && pPerm.size() == 4 &&
              isPermutation(pPerm) && product(pShape) == pTensor.sizes()[0] &&
              storedElements(pTensor) == static_cast<size_t>(product(pTensor.sizes())));
  const int64_t C = pTensor.sizes()[1];
  const int32_t s[4] = {int32_t(pShape[0]), int32_t(pShape[1]), int32_t(pShape[2]),
                        int32_t(pShape[3])};
  const int64_t st[4] = {int64_t(s[1]) * s[2] * s[3], int64_t(s[2]) * s[3], s[3], 1};
  const int32_t e[4] = {s[pPerm[0]], s[pPerm[1]], s[pPerm[2]], s[pPerm[3]]};
  // For pShape {1, 2, 1, 3} and pPerm {0, 2, 3, 1}, e is {1, 1, 3, 2}, st is {6, 3, 3, 1} and stp
  // is {6, 3, 1, 3}. Row 1, at (0, 0, 0, 1), then goes to row 3, and row 2, at (0, 0, 1, 0), to
  // row 1.
  const int64_t stp[4] = {st[pPerm[0]], st[pPerm[1]], st[pPerm[2]], st[pPerm[3]]};
  withElements(pTensor, [&](auto& pValues) {
    // A second buffer is needed, since writing in place would overwrite rows not yet read.
    auto work = pValues;
    // Row t of the permuted layout goes to row t' of the layout pShape.
    int64_t t = 0;
    for (int32_t a0 = 0; a0 < e[0]; ++a0)
      for (int32_t a1 = 0; a1 < e[1]; ++a1)
        for (int32_t a2 = 0; a2 < e[2]; ++a2)
          for (int32_t a3 = 0; a3 < e[3]; ++a3, ++t) {
            const int64_t to = a0 * stp[0] + a1 * stp[1] + a2 * stp[2] + a3 * stp[3];
            for (int64_t c = 0; c < C; ++c)
              work[to * C + c] = pValues[t * C + c];
          }
    pValues.swap(work);
  });
}

// Turns a K x M matrix into a 4-D weight with M first: the data is transposed and the dimensions
// become {M, K / HW, H, W}. Only the last two entries of pShape are read. A 12 x 5 matrix with H 2
// and W 3 becomes {5, 2, 2, 3}.
void reshape(Tensor& pTensor, const std::vector<int64_t>& pShape) {
  const int32_t elem_type_ = pTensor.elem_type();
  TENSOR_ASSERTM(isRealType(elem_type_), "Operation reshape not supported for data type %s",
                 std::to_string(elem_type_).c_str());
  ONNX_ASSERT(pTensor.sizes().size() >= 2 && pShape.size() == 4);
  const int64_t K = pTensor.sizes()[0], M = pTensor.sizes()[1];
  const int32_t HW = static_cast<int32_t>(pShape[2]) * static_cast<int32_t>(pShape[3]);
  // HW is tested first so that the remainder never divides by zero. Divisibility keeps the element
  // count equal under the new dimensions.
  ONNX_ASSERT(HW > 0 && K % HW == 0 &&
              storedElements(pTensor) == static_cast<size_t>(product(pTensor.sizes())));
  withElements(pTensor, [&](auto& pValues) {
    auto work = pValues;
    for (int64_t m = 0; m < M; ++m)
      for (int64_t k = 0; k < K; ++k)
        work[m * K + k] = pValues[k * M + m];
    pValues.swap(work);
  });
  pTensor.sizes() = {M, K / HW, pShape[2], pShape[3]};
}

// Scales every element by the first element of pOther; further elements of pOther are ignored. The
// factor is read out before anything is written, so both arguments may be the same tensor.
void mMultiply(Tensor& pTensor, const Tensor& pOther) {
  const int32_t elem_type_ = pTensor.elem_type();
  const Tensor& other = pOther;
  ONNX_ASSERT(other.elem_type() == elem_type_);
  TENSOR_ASSERTM(isRealType(elem_type_), "Operation mMultiply not supported for data type %s",
                 std::to_string(elem_type_).c_str());
  double factor = 0.0;
  // A separate flag, because 0.0 is a valid factor and cannot signal an empty tensor.
  bool found = false;
  withElements(const_cast<Tensor&>(other), [&](auto& pValues) {
    if (pValues.empty())
      return;
    found = true;
    // Half floats are stored as bit patterns: 1.0 is held as the integer 15360, so a plain cast
    // would give the wrong factor.
    factor = elem_type_ == TensorProto_DataType_FLOAT16
                 ? qelv::halfBitsToFloat(static_cast<uint16_t>(pValues[0]))
                 : static_cast<double>(pValues[0]);
  });
  ONNX_ASSERTM(found, "the factor tensor holds no element");
  withElements(pTensor, [&](auto& pValues) {
    using T = typename std::decay<decltype(pValues)>::type::value_type;
    // The lambda is compiled for each storage type, so the element type is tested at run time and
    // all branches need casts that compile for every T.
    for (T& x : pValues) {
      if (elem_type_ == TensorProto_DataType_FLOAT16)
        x = static_cast<T>(qelv::floatToHalfBits(
            qelv::halfBitsToFloat(static_cast<uint16_t>(x)) * static_cast<float>(factor)));
      else if (elem_type_ == TensorProto_DataType_FLOAT)
        x = static_cast<T>(static_cast<float>(x) * static_cast<float>(factor));
      else
        x = static_cast<T>(static_cast<double>(x) * factor);
    }
  });
}

// ---------------------------------------------------------------- graph helpers
namespace own {

bool isGraphOutput(const Value* pValue) {
  const Graph* g = pValue->owningGraph();
  const auto outs = const_cast<Graph*>(g)->outputs();
  return std::find(outs.begin(), outs.end(), pValue) != outs.end();
}

bool isGraphInput(const Value* pValue) {
  return pValue->node()->kind() == kParam || pValue->node()->kind() == kCaptured;
}

// To be asked before bypass, which makes no check itself. The second condition keeps a graph input
// from becoming a graph output directly.
bool canBypass(const Value* pOld, const Value* pNew) {
  return !areTwoValuesBothInputOrOutput(pOld, pNew) &&
         !(isGraphOutput(pOld) && isGraphInput(pNew));
}

void bypass(Value* pOld, Value* pNew) {
  // replaceAllUsesWith copies the shape and type of pOld onto pNew, so those pNew already had are
  // saved and restored. Where pNew had none, it keeps what it receives.
  const bool hadSizes = pNew->has_sizes();
  const std::vector<Dimension> sizes = hadSizes ? pNew->sizes() : std::vector<Dimension>();
  const int32_t type = pNew->elemType();
  pOld->replaceAllUsesWith(pNew);
  if (hadSizes)
    pNew->setSizes(sizes);
  if (type != TensorProto_DataType_UNDEFINED)
    pNew->setElemType(type);
}

// Null for a node's result and for an input without stored data. The pointer goes into the graph's
// own list, so adding or erasing an initializer may invalidate it.
const Tensor* initializerOf(const Graph& pGraph, const Value* pValue) {
  if (!isGraphInput(pValue))
    return nullptr;
  const std::string name = pValue->uniqueName();
  for (const Tensor& t : pGraph.initializers())
    if (t.name() == name)
      return &t;
  return nullptr;
}

// A plain graph input without an initializer is kept even when unused.
void removeIfUnused(Graph& pGraph, Value* pValue) {
  if (pValue->uses().empty() && initializerOf(pGraph, pValue) && !isGraphOutput(pValue))
    pGraph.eraseInitializerAndInput(pValue);
}

void replaceWeight(Graph& pGraph, Node* pNode, size_t pIdx, const Tensor& pTensor) {
  // The old value is remembered before the input is switched and tested for removal afterwards,
  // when this node no longer counts as a user. Other users keep the old weight.
  Value* old = pNode->inputs()[pIdx];
  pNode->replaceInput(pIdx, pGraph.addInitializerAndInput(pTensor));
  removeIfUnused(pGraph, old);
}

// A symbolic dimension becomes -1, so [N, 3] gives {-1, 3}. An unknown shape gives an empty list,
// just as a scalar does; knownDims tells them apart.
std::vector<int64_t> dimsOf(const Value* pValue) {
  std::vector<int64_t> dims;
  if (pValue->has_sizes())
    for (const Dimension& d : pValue->sizes())
      dims.push_back(d.is_int ? d.dim : -1);
  return dims;
}

// A dimension of 0 counts as known.
bool knownDims(const Value* pValue, size_t pRank) {
  if (!pValue->has_sizes() || pValue->sizes().size() != pRank)
    return false;
  for (const Dimension& d : pValue->sizes())
    if (!d.is_int || d.dim < 0)
      return false;
  return true;
}

// Several uses by pUser are fine, and a value with no use at all passes too. A graph output fails,
// since it is also read from outside.
bool onlyUser(const Value* pValue, const Node* pUser) {
  for (const Use& u : pValue->uses())
    if (u.user != pUser)
      return false;
  return !isGraphOutput(pValue);
}

bool allUnused(const Node* pNode) {
  for (const Value* v : pNode->outputs())
    if (!v->uses().empty() || isGraphOutput(v))
      return false;
  return true;
}

// An attribute of another kind also yields the default.
std::vector<int64_t> intsOr(Node* pNode, const char* pName, std::vector<int64_t> pDefault) {
  const Symbol s(pName);
  if (pNode->hasAttribute(s) && pNode->kindOf(s) == AttributeKind::is)
    return pNode->is(s);
  return pDefault;
}

// The element type is not checked: raw bytes are read eight at a time, so 16 bytes give two
// values.
std::vector<int64_t> int64Values(const Tensor& pTensor) {
  if (pTensor.is_raw_data())
    return fromRaw<int64_t>(pTensor.raw());
  return pTensor.int64s();
}

// Half floats are refused because their stored bit patterns would be copied as if they were
// numbers. On false, pOut is left untouched.
bool readReals(const Tensor& pTensor, std::vector<double>& pOut) {
  if (pTensor.elem_type() != TensorProto_DataType_FLOAT &&
      pTensor.elem_type() != TensorProto_DataType_DOUBLE)
    return false;
  withElements(const_cast<Tensor&>(pTensor),
               [&](auto& pValues) { pOut.assign(pValues.begin(), pValues.end()); });
  return true;
}

Tensor realTensor(int32_t pType, const std::vector<int64_t>& pDims,
                  const std::vector<double>& pValues) {
  Tensor t;
  t.elem_type() = pType;
  t.sizes() = pDims;
  // Any type but DOUBLE fills the float list, so pType has to be FLOAT or DOUBLE.
  if (pType == TensorProto_DataType_DOUBLE)
    t.doubles().assign(pValues.begin(), pValues.end());
  else
    t.floats().assign(pValues.begin(), pValues.end());
  return t;
}

// Returns the destroy request for walk. pDead lists the nodes nearest first: for the order a, b,
// pNode and pDead {b, a}, the result is kDestroyNode + 2 and walk destroys all three. That sum
// must not pass kDestroyThree, which walk rejects.
int destroyWithPredecessors(Node* pNode, const std::vector<Node*>& pDead) {
  bool adjacent = true;
  Node* at = pNode;
  for (Node* d : pDead) {
    adjacent = adjacent && prevOf(at) == d;
    at = d;
  }
  if (adjacent)
    return kDestroyNode + static_cast<int>(pDead.size());
  // With other nodes in between, walk would destroy the wrong ones, so the dead nodes go here in
  // the given order and only pNode is left to it. None of their outputs may still be in use at
  // that point, not even by pNode.
  for (Node* d : pDead)
    d->destroy();
  return kDestroyNode;
}

} // namespace own

} // namespace optimization
} // namespace onnx
