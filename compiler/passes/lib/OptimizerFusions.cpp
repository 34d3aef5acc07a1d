//===- OptimizerFusions.cpp - Own optimizer passes that fold or move nodes -===//
//
// fuse_add_into_conv, fuse_mul_into_conv, fuse_mul_into_gemm,
// fuse_transpose_into_matmul, fuse_two_reshape, swap_relu_reshape and
// delete_transpose_squeeze. None of them is in the backend's list.
//
//===----------------------------------------------------------------------===//
#include "OptimizerPasses.h"

#include <onnx/common/assertions.h>

#include <algorithm>

namespace onnx {
namespace optimization {

using namespace own;

namespace {

const Symbol kReluS("Relu");

/// Nodes that only give a constant another shape, so that the constant's
/// values reach their reader unchanged.
bool isShapeOnly(const Node* pNode) {
  const Symbol k = pNode->kind();
  return k == kUnsqueeze || k == kReshape || k == kSqueeze || k == kFlatten || k == kIdentity;
}

/// The constant of an Add or Mul behind a Conv: the node k that gives its
/// second input, and k's data input. Null when k is a graph input or has no
/// inputs.
Node* constantShaper(Node* pNode) {
  Node* k = pNode->inputs()[1]->node();
  if (isGraphInput(pNode->inputs()[1]) || k->inputs().empty() || k->outputs().size() != 1)
    return nullptr;
  return k;
}

/// The constant broadcasts per output channel over a Conv output of the
/// weight's rank: [C, 1, ...] one rank lower or [1, C, 1, ...].
bool isPerChannel(const Node* pShaper, size_t pRank, int64_t pChannels) {
  const std::vector<int64_t> form = dimsOf(pShaper->output());
  if (!knownDims(pShaper->output(), form.size()) || form.empty())
    return false;
  size_t at;
  if (form.size() + 1 == pRank)
    at = 0;
  else if (form.size() == pRank && form[0] == 1)
    at = 1;
  else
    return false;
  for (size_t i = 0; i < form.size(); ++i)
    if (form[i] != (i == at ? pChannels : 1))
      return false;
  return true;
}

/// What the two convolution fusions share after their checks: the new
/// weight and bias (FLOAT or DOUBLE), computed from A, W and the bias b.
bool rewriteConv(Node* pConv, Graph& pGraph, const Tensor& pA, const Tensor& pW,
                 const Tensor* pBias, bool pMul) {
  std::vector<double> a, w, b;
  if (!readReals(pA, a) || !readReals(pW, w))
    return false;
  const int64_t C = pA.sizes()[0];
  if (pBias) {
    if (!readReals(*pBias, b))
      return false;
  } else {
    b.assign(static_cast<size_t>(C), 0.0);
  }
  if (static_cast<int64_t>(a.size()) != C || static_cast<int64_t>(b.size()) != C ||
      w.empty() || w.size() % static_cast<size_t>(C) != 0)
    return false;
  if (pMul) {
    const size_t slice = w.size() / static_cast<size_t>(C);
    for (size_t i = 0; i < w.size(); ++i)
      w[i] *= a[i / slice];
    for (int64_t c = 0; c < C; ++c)
      b[c] *= a[c];
  } else {
    for (int64_t c = 0; c < C; ++c)
      b[c] += a[c];
  }
  replaceWeight(pGraph, pConv, 1, realTensor(pW.elem_type(), pW.sizes(), w));
  const Tensor bias = realTensor(pA.elem_type(), {C}, b);
  if (pConv->inputs().size() > 2)
    replaceWeight(pGraph, pConv, 2, bias);
  else
    pConv->addInput(pGraph.addInitializerAndInput(bias));
  return true;
}

/// The Add or Mul pNode behind a Conv goes: its readers read the Conv's
/// output, and the node that shaped its constant goes with it when nothing
/// else reads that node.
bool fuseIntoConv(Node* pNode, Graph& pGraph, int& pDestroy, bool pMul) {
  if (pNode->inputs().size() != 2 || pNode->outputs().size() != 1)
    return false;
  Value* y = pNode->inputs()[0];
  Node* conv = y->node();
  if (!onlyUser(y, pNode) || conv->outputs().size() != 1 || !canBypass(pNode->output(), y))
    return false;
  Node* k = constantShaper(pNode);
  if (!k || !isShapeOnly(k))
    return false;
  const bool dies = onlyUser(k->output(), pNode);
  if (!(pMul ? FuseMulIntoConv::modify_conv(conv, pNode, pGraph)
             : FuseAddIntoConv::modify_conv(conv, pNode, pGraph)))
    return false;
  bypass(pNode->output(), y);
  pNode->removeAllInputs();
  if (!dies) {
    pDestroy = kDestroyNode;
    return true;
  }
  const std::vector<Value*> inputs(k->inputs().begin(), k->inputs().end());
  k->removeAllInputs();
  for (Value* v : inputs)
    removeIfUnused(pGraph, v);
  pDestroy = destroyWithPredecessors(pNode, {k});
  return true;
}

} // namespace

namespace {

/// The onnx library's assertion, as ONNX_ASSERT words it inside modify_conv.
void checkInModifyConv(bool pHolds, const std::string& pCondition, unsigned pLine) {
  if (pHolds)
    return;
  std::string message = barf("%s:%u: %s: Assertion `%s` failed.", __FILE__, pLine, "modify_conv",
                             pCondition.c_str());
  throw_assert_error(message);
}

/// modify_conv of both fusions; pMul names the constant "mul_iter" in the
/// assertions, else "add_iter".
bool modifyConv(Node* pConv, Node* pNode, Graph& pGraph, bool pMul) {
  Node* k = constantShaper(pNode);
  const Tensor* A = k ? initializerOf(pGraph, k->inputs()[0]) : nullptr;
  const Tensor* W = pConv->inputs().size() > 1 ? initializerOf(pGraph, pConv->inputs()[1]) : nullptr;
  if (!A || !W)
    return false;
  const std::string a = pMul ? "mul_iter" : "add_iter";
  checkInModifyConv(A->sizes().size() == 1, a + "->sizes().size() == 1", __LINE__);
  checkInModifyConv(W->sizes().size() > 2 && W->sizes()[0] == A->sizes()[0],
                    "W_iter->sizes().size() > 2 && W_iter->sizes()[0] == " + a + "->sizes()[0]",
                    __LINE__);
  checkInModifyConv(A->elem_type() == W->elem_type(), a + "->elem_type() == W_iter->elem_type()",
                    __LINE__);
  const Tensor* bias = nullptr;
  if (pConv->inputs().size() > 2) {
    bias = initializerOf(pGraph, pConv->inputs()[2]);
    if (!bias)
      return false;
    checkInModifyConv(bias->sizes().size() == 1 && bias->sizes()[0] == A->sizes()[0],
                      "bc.sizes().size() == 1 && bc.sizes()[0] == " + a + "->sizes()[0]", __LINE__);
  }
  if (!isPerChannel(k, W->sizes().size(), A->sizes()[0]))
    return false;
  return rewriteConv(pConv, pGraph, *A, *W, bias, pMul);
}

bool followsConv(Node* pNode, Symbol pKind) {
  return pNode->kind() == pKind && !pNode->inputs().empty() &&
         pNode->inputs()[0]->node()->kind() == kConv;
}

} // namespace

// ---------------------------------------------------------------- FuseAddIntoConv, FuseMulIntoConv
bool FuseAddIntoConv::patternMatchPredicate(Node* pNode) { return followsConv(pNode, kAdd); }

bool FuseAddIntoConv::transform(Node* pNode, Graph& pGraph, int& pDestroy) {
  return fuseIntoConv(pNode, pGraph, pDestroy, false);
}

bool FuseAddIntoConv::modify_conv(Node* pConv, Node* pAdd, Graph& pGraph) {
  return modifyConv(pConv, pAdd, pGraph, false);
}

bool FuseMulIntoConv::patternMatchPredicate(Node* pNode) { return followsConv(pNode, kMul); }

bool FuseMulIntoConv::transform(Node* pNode, Graph& pGraph, int& pDestroy) {
  return fuseIntoConv(pNode, pGraph, pDestroy, true);
}

bool FuseMulIntoConv::modify_conv(Node* pConv, Node* pMul, Graph& pGraph) {
  return modifyConv(pConv, pMul, pGraph, true);
}

// ---------------------------------------------------------------- FuseMulIntoGemm
bool FuseMulIntoGemm::patternMatchPredicate(Node* pNode) { return pNode->kind() == kGemm; }

bool FuseMulIntoGemm::modify_gemm(Node* pGemm, Node* pMul, Graph& pGraph) {
  const Tensor* mul_iter = initializerOf(pGraph, pMul->inputs()[0]);
  const Tensor* B_iter = pGemm->inputs().size() > 1 ? initializerOf(pGraph, pGemm->inputs()[1])
                                                    : nullptr;
  // Only a single factor in front of A may move onto B.
  if (!mul_iter || !B_iter || mul_iter->elem_num() != 1)
    return false;
  ONNX_ASSERT(mul_iter->elem_type() == B_iter->elem_type());
  Tensor b = *B_iter;
  mMultiply(b, Tensor(*mul_iter));
  replaceWeight(pGraph, pGemm, 1, b);
  return true;
}

bool FuseMulIntoGemm::transform(Node* pNode, Graph& pGraph, int&) {
  Node* m = pNode->inputs()[0]->node();
  if (m->kind() != kMul || m->inputs().size() != 2 || m->outputs().size() != 1)
    return false;
  Value* c = m->inputs()[0];
  // The Mul must feed nothing but this Gemm: it goes.
  if (c->uses().size() != 1 || !onlyUser(m->output(), pNode))
    return false;
  if (!modify_gemm(pNode, m, pGraph))
    return false;
  Value* x = m->inputs()[1];
  pNode->replaceInput(0, x);
  m->removeAllInputs();
  removeIfUnused(pGraph, c);
  m->destroy();
  return true;
}

// ---------------------------------------------------------------- FuseTransposeIntoMatmul
bool FuseTransposeIntoMatmul::patternMatchPredicate(Node* pNode) {
  return pNode->kind() == kMatMul;
}

bool FuseTransposeIntoMatmul::transform(Node* pNode, Graph& pGraph, int&) {
  if (pNode->inputs().size() != 2)
    return false;
  Node* r = pNode->inputs()[0]->node();
  if (r->kind() != kReshape)
    return false;
  Node* t = r->inputs()[0]->node();
  if (t->kind() != kTranspose || t->inputs().size() != 1)
    return false;
  Value* tin = t->inputs()[0];
  const std::vector<int64_t> perm = intsOr(t, "perm", {3, 2, 1, 0});
  const Tensor* B = initializerOf(pGraph, pNode->inputs()[1]);
  // The Reshape must flatten the whole transposed tensor into the rows of
  // the product, and neither node may feed anything else.
  if (!B || B->sizes().size() != 2 || perm.size() != 4 || !knownDims(tin, 4) ||
      !onlyUser(t->output(), r) || !onlyUser(r->output(), pNode))
    return false;
  const std::vector<int64_t> s = dimsOf(tin), flat = dimsOf(r->output());
  const int64_t rows = s[0] * s[1] * s[2] * s[3];
  if (rows != B->sizes()[0] || flat.empty() || !knownDims(r->output(), flat.size()) ||
      flat.back() != rows)
    return false;
  r->replaceInput(0, tin);
  t->destroy();
  Tensor b = *B;
  transpose(b, s, perm);
  replaceWeight(pGraph, pNode, 1, b);
  return true;
}

// ---------------------------------------------------------------- FuseTwoReshape
bool FuseTwoReshape::patternMatchPredicate(Node* pNode) { return pNode->kind() == kReshape; }

bool FuseTwoReshape::transform(Node* pNode, Graph& pGraph, int&) {
  Node* r1 = pNode->inputs()[0]->node();
  if (r1->kind() != kReshape || pNode->inputs().size() < 2 || r1->inputs().empty())
    return false;
  // A 0 in the second shape copies a dimension of its input, which the
  // first Reshape decides: such a pair stays.
  const Tensor* shape = initializerOf(pGraph, pNode->inputs()[1]);
  if (!shape || shape->elem_type() != TensorProto_DataType_INT64)
    return false;
  const std::vector<int64_t> values = int64Values(*shape);
  if (std::find(values.begin(), values.end(), 0) != values.end())
    return false;
  pNode->replaceInput(0, r1->inputs()[0]);
  if (!allUnused(r1))
    return false;
  const std::vector<Value*> inputs(r1->inputs().begin(), r1->inputs().end());
  r1->removeAllInputs();
  for (Value* v : inputs)
    removeIfUnused(pGraph, v);
  r1->destroy();
  return true;
}

// ---------------------------------------------------------------- SwapReluReshape
bool SwapReluReshape::patternMatchPredicate(Node* pNode) { return pNode->kind() == kReluS; }

bool SwapReluReshape::transform(Node* pNode, Graph&, int&) {
  if (pNode->inputs().size() != 1 || pNode->outputs().size() != 1)
    return false;
  Node* r = pNode->inputs()[0]->node();
  // Other readers of the Reshape would read the Relu's result afterwards.
  if (r->kind() != kReshape || !onlyUser(r->output(), pNode))
    return false;
  Value* x = r->inputs()[0];
  Value* u = pNode->output();
  if (x->has_sizes())
    u->setSizes(x->sizes());
  pNode->replaceInput(0, x);
  bypass(u, r->output());
  r->replaceInput(0, u);
  r->moveAfter(pNode);
  return true;
}

// ---------------------------------------------------------------- DeleteTransposeSqueeze
bool DeleteTransposeSqueeze::patternMatchPredicate(Node* pNode) {
  return pNode->kind() == kTranspose;
}

/// A Transpose goes when dropping it changes nothing: the identity
/// permutation, or one that only moves axes of size 1 while every reader is
/// a Squeeze of all such axes.
bool DeleteTransposeSqueeze::transform(Node* pNode, Graph&, int& pDestroy) {
  if (pNode->inputs().size() != 1 || pNode->outputs().size() != 1)
    return false;
  Value* in = pNode->inputs()[0];
  Value* out = pNode->output();
  const std::vector<int64_t> dims = dimsOf(in);
  if (!in->has_sizes() || !canBypass(out, in))
    return false;
  std::vector<int64_t> perm = intsOr(pNode, "perm", {});
  if (perm.empty())
    for (int64_t i = static_cast<int64_t>(dims.size()) - 1; i >= 0; --i)
      perm.push_back(i);
  if (perm.size() != dims.size())
    return false;
  bool identity = true, keepsOrder = true;
  int64_t last = -1;
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] < 0 || perm[i] >= static_cast<int64_t>(dims.size()))
      return false;
    identity = identity && perm[i] == static_cast<int64_t>(i);
    if (dims[perm[i]] != 1) {
      keepsOrder = keepsOrder && perm[i] > last;
      last = perm[i];
    }
  }
  if (!identity) {
    if (!keepsOrder || out->uses().empty() || isGraphOutput(out))
      return false;
    for (const Use& u : out->uses())
      if (u.user->kind() != kSqueeze || u.user->inputs().size() != 1 ||
          u.user->hasAttribute(kaxes))
        return false;
  }
  bypass(out, in);
  pDestroy = kDestroyNode;
  return true;
}

} // namespace optimization
} // namespace onnx
