//===- OptimizerReplacements.cpp - Own optimizer passes that replace nodes -===//
//
// minus_redundant_pads, replace_matmul_by_mul and turn_3d_to_4d (in the
// backend's list), replace_gemm_by_conv, replace_matmul_by_conv,
// replace_pad_by_conv and replace_group_by_conv.
//
//===----------------------------------------------------------------------===//
#include "OptimizerPasses.h"

#include <onnx/common/assertions.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace onnx {
namespace optimization {

using namespace own;

namespace {

const Symbol kArgMaxS("ArgMax"), kArgMinS("ArgMin"), kGatherS("Gather"), kAutoPadS("auto_pad");

std::string nameOf(const Node* pNode) {
  return pNode->has_name() ? pNode->name() : std::string();
}

double realAttr(Node* pNode, Symbol pName, double pDefault) {
  if (!pNode->hasAttribute(pName))
    return pDefault;
  if (pNode->kindOf(pName) == AttributeKind::f)
    return pNode->f(pName);
  if (pNode->kindOf(pName) == AttributeKind::i)
    return static_cast<double>(pNode->i(pName));
  return pDefault;
}

/// A Conv node reading pInput, with the attributes of a convolution over
/// the whole (or a 1x1) window at stride 1 and no padding.
Node* createConv(Graph& pGraph, Value* pInput, const std::string& pName,
                 const std::vector<int64_t>& pKernel) {
  Node* conv = pGraph.create(kConv, 1);
  conv->addInput(pInput);
  conv->setName(pName);
  conv->is_(kdilations, {1, 1});
  conv->is_(kkernel_shape, std::vector<int64_t>(pKernel));
  conv->is_(kpads, {0, 0, 0, 0});
  conv->is_(kstrides, {1, 1});
  return conv;
}

/// Takes the node's inputs away and drops the initializers nothing reads
/// any more.
void detachInputs(Graph& pGraph, Node* pNode) {
  const std::vector<Value*> inputs(pNode->inputs().begin(), pNode->inputs().end());
  pNode->removeAllInputs();
  for (Value* v : inputs)
    removeIfUnused(pGraph, v);
}

/// pPrefix and the first number that names no value of the graph yet: a
/// name of the graph alone, so that two builds of one model in one process
/// name it alike.
std::string unusedName(Graph& pGraph, const std::string& pPrefix) {
  auto taken = [&](const std::string& pName) {
    for (const std::string& n : pGraph.initializer_names())
      if (n == pName)
        return true;
    for (const Value* v : pGraph.inputs())
      if (v->uniqueName() == pName)
        return true;
    for (Node* node : pGraph.nodes())
      for (const Value* v : node->outputs())
        if (v->uniqueName() == pName)
          return true;
    return false;
  };
  for (unsigned k = 0;; ++k) {
    std::string name = pPrefix + std::to_string(k);
    if (!taken(name))
      return name;
  }
}

} // namespace

// ---------------------------------------------------------------- MinusRedundantPads
bool MinusRedundantPads::patternMatchPredicate(Node* pNode) {
  return pNode->kind() == kConv && pNode->hasAttribute(kpads);
}

bool MinusRedundantPads::transform(Node* pNode, Graph&, int&) {
  Value* in = pNode->inputs()[0];
  if (!in->has_sizes() || in->sizes().empty()) {
    const std::string message = "Node: \"" + nameOf(pNode) +
                                "\" has empty input shape value, please fill in output shape of "
                                "previous node";
    TENSOR_ASSERTM(false, "%s", message.c_str());
  }
  if (pNode->hasAttribute(kAutoPadS) && pNode->kindOf(kAutoPadS) == AttributeKind::s &&
      pNode->s(kAutoPadS) != "NOTSET")
    return false;
  Value* out = pNode->outputs()[0];
  std::vector<int64_t> pads = pNode->is(kpads);
  std::vector<int64_t> kernel = intsOr(pNode, "kernel_shape", {});
  // Without kernel_shape the window is the weight's.
  if (kernel.empty() && pNode->inputs().size() > 1 && knownDims(pNode->inputs()[1], 4))
    kernel = {dimsOf(pNode->inputs()[1])[2], dimsOf(pNode->inputs()[1])[3]};
  const std::vector<int64_t> strides = intsOr(pNode, "strides", {1, 1});
  const std::vector<int64_t> dilations = intsOr(pNode, "dilations", {1, 1});
  if (!knownDims(in, 4) || !knownDims(out, 4) || pads.size() != 4 || kernel.size() != 2 ||
      strides.size() != 2 || dilations.size() != 2)
    return false;
  const std::vector<int64_t> i = dimsOf(in), o = dimsOf(out);
  const int64_t bottom =
      (o[2] - 1) * strides[0] + (kernel[0] - 1) * dilations[0] + 1 - pads[0] - i[2];
  const int64_t right =
      (o[3] - 1) * strides[1] + (kernel[1] - 1) * dilations[1] + 1 - pads[1] - i[3];
  // An end pad only shrinks: the recorded output size never needs more.
  pads[2] = std::min(pads[2], std::max<int64_t>(0, bottom));
  pads[3] = std::min(pads[3], std::max<int64_t>(0, right));
  pNode->is_(kpads, std::move(pads));
  return true;
}

// ---------------------------------------------------------------- ReplaceMatmulByMul
bool ReplaceMatmulByMul::patternMatchPredicate(Node* pNode) {
  if (pNode->kind() != kMatMul || pNode->inputs().size() != 2)
    return false;
  const Value* b = pNode->inputs()[1];
  if (!b->has_sizes() || b->sizes().size() < 2)
    return false;
  const auto& s = b->sizes();
  const Dimension& last = s[s.size() - 1];
  const Dimension& before = s[s.size() - 2];
  return last.is_int && last.dim == 1 && before.is_int && before.dim == 1;
}

bool ReplaceMatmulByMul::transform(Node* pNode, Graph& pGraph, int& pDestroy) {
  // A one-dimensional first operand gives the product one dimension less
  // than the element-wise form.
  const Value* a = pNode->inputs()[0];
  if (!a->has_sizes() || a->sizes().size() < 2)
    return false;
  Node* mul = pGraph.create(kMul, pNode->outputs().size());
  mul->addInput(pNode->inputs()[0]);
  mul->addInput(pNode->inputs()[1]);
  mul->setName(nameOf(pNode) + "_replaced");
  mul->outputs()[0]->copyMetadata(pNode->outputs()[0]);
  mul->insertBefore(pNode);
  pNode->outputs()[0]->replaceAllUsesWith(mul->outputs()[0]);
  pDestroy = kDestroyNode;
  return true;
}

// ---------------------------------------------------------------- Turn3dTo4d
namespace {

/// Whether the node is matched when its first input is 4-D and its first
/// output 3-D.
bool turnsTo3d(const Node* pNode) {
  if (pNode->inputs().empty() || pNode->outputs().empty() || pNode->kind() == kArgMaxS ||
      pNode->kind() == kArgMinS || pNode->kind() == kSqueeze)
    return false;
  const Value* out = pNode->outputs()[0];
  return out->has_sizes() && out->sizes().size() == 3;
}

/// Whether every recorded dim of pValue is 1 (a scalar too): it broadcasts
/// against [d0, d1, d2, 1] as against [d0, d1, d2].
bool allOnes(const Value* pValue) {
  if (!pValue->has_sizes())
    return false;
  for (const Dimension& d : pValue->sizes())
    if (!d.is_int || d.dim != 1)
      return false;
  return true;
}

bool elementwise(const Node* pNode) {
  static const std::set<std::string> s_Ops = {
      "Abs", "Add", "Cast", "Ceil", "Clip", "Div", "Dropout", "Elu", "Erf", "Exp", "Floor",
      "HardSigmoid", "HardSwish", "Identity", "LeakyRelu", "Log", "Max", "Min", "Mish", "Mul",
      "Neg", "Pow", "Reciprocal", "Relu", "Round", "Selu", "Sigmoid", "Sign", "Softplus",
      "Softsign", "Sqrt", "Sub", "Sum", "Tanh"};
  return s_Ops.count(pNode->kind().toString()) > 0;
}

/// Whether every reader of the values of pPadded (those that take a
/// trailing 1) reads [d0, d1, d2, 1] as it read [d0, d1, d2]: a graph
/// output, a Reshape's data, a Flatten of a non-negative axis, or a node
/// matched in turn (its first input padded, its output 3-D) that is
/// element-wise against padded values and values of dims 1 alone, a
/// Softmax, LogSoftmax, Hardmax or Resize, or a Concat of padded values; the
/// values the nodes matched in turn write join pPadded. A Tile's repeats,
/// a Transpose's perm, a MatMul's and a broadcast's alignment of the last
/// axes count the trailing 1 as an axis of its own, so that a tensor read
/// by one keeps its three dims.
bool readsPaddedAlike(std::set<const Value*>& pPadded, std::vector<const Value*> pPending) {
  std::set<const Node*> seen;
  while (!pPending.empty()) {
    const Value* v = pPending.back();
    pPending.pop_back();
    for (const Use& u : v->uses()) {
      const Node* r = u.user;
      const std::string op = r->kind().toString();
      if (r->kind() == kReturn || (op == "Reshape" && u.offset == 0))
        continue;
      if (op == "Flatten") {
        if (!r->hasAttribute(kaxis) || r->i(kaxis) >= 0)
          continue;
        return false;
      }
      const bool inTurn = u.offset == 0 && turnsTo3d(r);
      if (!inTurn)
        return false;
      bool fits = false;
      if (elementwise(r) || op == "Concat") {
        fits = true;
        for (size_t i = 1; i < r->inputs().size(); ++i) {
          const Value* other = r->inputs()[i];
          fits = fits && (pPadded.count(other) || (op != "Concat" && allOnes(other)) ||
                          (op == "Clip" && !other->has_sizes()));
        }
      } else {
        // A Resize's scales or sizes of three values take the 4-D form's
        // last axis as kept.
        fits = op == "Softmax" || op == "LogSoftmax" || op == "Hardmax" || op == "Resize" ||
               op == "Upsample";
      }
      if (!fits)
        return false;
      if (seen.insert(r).second)
        for (const Value* out : r->outputs())
          if (out->has_sizes() && pPadded.insert(out).second)
            pPending.push_back(out);
    }
  }
  return true;
}

} // namespace

bool Turn3dTo4d::patternMatchPredicate(Node* pNode) {
  if (!turnsTo3d(pNode))
    return false;
  const Value* in = pNode->inputs()[0];
  if (!in->has_sizes() || in->sizes().size() != 4)
    return false;
  std::set<const Value*> padded;
  std::vector<const Value*> pending;
  for (const Value* out : pNode->outputs())
    if (out->has_sizes()) {
      padded.insert(out);
      pending.push_back(out);
    }
  return readsPaddedAlike(padded, pending);
}

bool Turn3dTo4d::transform(Node* pNode, Graph& pGraph, int&) {
  if (pNode->kind() == kSqueeze)
    return false;
  if (pNode->hasAttribute(kaxis) && pNode->kindOf(kaxis) == AttributeKind::i &&
      pNode->i(kaxis) < 0) {
    // A negative axis counts from the end of the 3-D form, which keeps its
    // place when a trailing 1 is appended. A Gather that itself takes a
    // 4-D tensor to 3-D (a scalar index) counts on its 4-D data instead.
    int64_t rank = 3;
    if (pNode->kind() == kGatherS && pNode->inputs().size() > 1 &&
        pNode->inputs()[1]->has_sizes() && pNode->inputs()[1]->sizes().empty())
      rank = 4;
    pNode->i_(kaxis, pNode->i(kaxis) + rank);
  }
  for (Value* out : pNode->outputs()) {
    if (!out->has_sizes())
      continue;
    std::vector<Dimension> dims = out->sizes();
    dims.push_back(Dimension(int64_t(1)));
    out->setSizes(dims);
  }
  if (pNode->kind() == kReshape && pNode->inputs().size() > 1) {
    Value* shape = pNode->inputs()[1];
    const Tensor* old = initializerOf(pGraph, shape);
    const std::vector<int64_t> values = old ? int64Values(*old) : std::vector<int64_t>();
    if (old && old->elem_type() == TensorProto_DataType_INT64 && values.size() >= 3) {
      Tensor t;
      t.elem_type() = TensorProto_DataType_INT64;
      t.sizes() = {4};
      t.int64s() = {values[0], values[1], values[2], 1};
      Value* second = pGraph.addInitializerAndInput(t, unusedName(pGraph, shape->uniqueName() + "zq_new_shape_"));
      pNode->replaceInput(1, second);
      removeIfUnused(pGraph, shape);
    }
  }
  return true;
}

// ---------------------------------------------------------------- ReplaceGemmByConv
bool ReplaceGemmByConv::patternMatchPredicate(Node* pNode) { return pNode->kind() == kGemm; }

/// Reshape [N, C, H, W] -> [N, C*H*W] -> Gemm becomes a Conv with an H x W
/// kernel and a Reshape of its [N, M, 1, 1] result back to the Gemm's
/// [N, M], which keeps the Gemm output's name.
bool ReplaceGemmByConv::transform(Node* pNode, Graph& pGraph, int& pDestroy) {
  if (pNode->inputs().size() != 3 || pNode->outputs().size() != 1)
    return false;
  Node* r = pNode->inputs()[0]->node();
  if (r->kind() != kReshape)
    return false;
  // alpha, beta and the transposes are not folded: such a Gemm stays.
  if (realAttr(pNode, kalpha, 1.0) != 1.0 || realAttr(pNode, kbeta, 1.0) != 1.0 ||
      realAttr(pNode, ktransA, 0) != 0 || realAttr(pNode, ktransB, 0) != 0)
    return false;
  Value* x = r->inputs()[0];
  const Tensor* B = initializerOf(pGraph, pNode->inputs()[1]);
  const Tensor* bias = initializerOf(pGraph, pNode->inputs()[2]);
  if (!B || !bias || B->sizes().size() != 2 || !knownDims(x, 4) ||
      !knownDims(pNode->output(), 2) || !onlyUser(r->output(), pNode))
    return false;
  const std::vector<int64_t> s = dimsOf(x), o = dimsOf(pNode->output());
  const int64_t M = B->sizes()[1];
  if (B->sizes()[0] != s[1] * s[2] * s[3] || bias->elem_num() != M || o[0] != s[0] || o[1] != M)
    return false;
  Node* conv = createConv(pGraph, x, "replaceGemmByConv", {s[2], s[3]});
  Value* y = conv->output();
  y->setElemType(pNode->output()->elemType());
  y->setSizes({Dimension(o[0]), Dimension(o[1]), Dimension(int64_t(1)), Dimension(int64_t(1))});
  conv->insertBefore(r);
  Tensor w = *B;
  reshape(w, s);
  conv->addInput(pGraph.addInitializerAndInput(w));
  Tensor b = *bias;
  b.sizes() = {M};
  conv->addInput(pGraph.addInitializerAndInput(b));

  Tensor shape;
  shape.elem_type() = TensorProto_DataType_INT64;
  shape.sizes() = {2};
  shape.int64s() = {o[0], o[1]};
  Node* back = pGraph.create(kReshape, 1);
  back->addInput(y);
  back->addInput(pGraph.addInitializerAndInput(shape));
  back->output()->setElemType(pNode->output()->elemType());
  back->output()->setSizes(pNode->output()->sizes());
  back->insertBefore(pNode);
  pNode->output()->replaceAllUsesWith(back->output());
  detachInputs(pGraph, pNode);
  detachInputs(pGraph, r);
  pDestroy = destroyWithPredecessors(pNode, {r});
  return true;
}

// ---------------------------------------------------------------- ReplaceMatmulByConv
bool ReplaceMatmulByConv::patternMatchPredicate(Node* pNode) {
  return pNode->kind() == kReshape && !pNode->inputs().empty() &&
         pNode->inputs()[0]->node()->kind() == kMatMul;
}

/// Reshape [N, C, H, W] -> [N, C*H*W] -> MatMul -> Reshape to [N, M, 1, 1]
/// becomes a Conv with an H x W kernel and no bias.
bool ReplaceMatmulByConv::transform(Node* pNode, Graph& pGraph, int& pDestroy) {
  Node* mm = pNode->inputs()[0]->node();
  if (mm->inputs().size() != 2 || pNode->outputs().size() != 1)
    return false;
  Node* r1 = mm->inputs()[0]->node();
  if (r1->kind() != kReshape)
    return false;
  Value* x = r1->inputs()[0];
  const Tensor* B = initializerOf(pGraph, mm->inputs()[1]);
  if (!B || B->sizes().size() != 2 || !knownDims(x, 4) || !knownDims(pNode->output(), 4) ||
      !onlyUser(r1->output(), mm) || !onlyUser(mm->output(), pNode))
    return false;
  const std::vector<int64_t> s = dimsOf(x), o = dimsOf(pNode->output());
  // The closing Reshape must give the Conv's own form [N, M, 1, 1].
  if (B->sizes()[0] != s[1] * s[2] * s[3] || o[0] != s[0] || o[1] != B->sizes()[1] ||
      o[2] != 1 || o[3] != 1)
    return false;
  Node* conv = createConv(pGraph, x, "replaceMatmulByConv", {s[2], s[3]});
  conv->output()->copyMetadata(pNode->output());
  conv->insertBefore(r1);
  Tensor w = *B;
  reshape(w, s);
  conv->addInput(pGraph.addInitializerAndInput(w));
  pNode->output()->replaceAllUsesWith(conv->output());
  detachInputs(pGraph, pNode);
  detachInputs(pGraph, mm);
  detachInputs(pGraph, r1);
  pDestroy = destroyWithPredecessors(pNode, {mm, r1});
  return true;
}

// ---------------------------------------------------------------- ReplacePadByConv
bool ReplacePadByConv::patternMatchPredicate(Node* pNode) { return pNode->kind() == kPad; }

/// A zero Pad of height and width becomes a 1x1 identity Conv that carries
/// the pads; other modes, values, axes or negative pads stay.
bool ReplacePadByConv::transform(Node* pNode, Graph& pGraph, int& pDestroy) {
  if (pNode->inputs().size() < 2 || pNode->inputs().size() > 3 || pNode->outputs().size() != 1)
    return false;
  Value* x = pNode->inputs()[0];
  Value* out = pNode->output();
  const Tensor* P = initializerOf(pGraph, pNode->inputs()[1]);
  const std::string mode = pNode->hasAttribute(kmode) ? pNode->s(kmode) : "constant";
  if (!P || P->elem_type() != TensorProto_DataType_INT64 || mode != "constant" ||
      !knownDims(x, 4) || !knownDims(out, 4) || x->elemType() != TensorProto_DataType_FLOAT)
    return false;
  if (pNode->inputs().size() == 3) {
    const Tensor* fill = initializerOf(pGraph, pNode->inputs()[2]);
    std::vector<double> values;
    if (!fill || !readReals(*fill, values))
      return false;
    for (double v : values)
      if (v != 0.0)
        return false;
  }
  const std::vector<int64_t> p = int64Values(*P);
  if (p.size() != 8 || p[0] || p[1] || p[4] || p[5])
    return false;
  for (int64_t v : p)
    if (v < 0 || v > INT32_MAX)
      return false;
  const int64_t cin = dimsOf(x)[1], cout = dimsOf(out)[1];
  Node* conv = createConv(pGraph, x, "replace_" + nameOf(pNode) + "_By_Conv", {1, 1});
  conv->is_(kpads, {p[2], p[3], p[6], p[7]});
  conv->output()->copyMetadata(out);
  conv->insertBefore(pNode);
  out->replaceAllUsesWith(conv->output());

  std::vector<double> identity(static_cast<size_t>(cout * cin), 0.0);
  for (int64_t c = 0; c < std::min(cin, cout); ++c)
    identity[static_cast<size_t>(c * cin + c)] = 1.0;
  conv->addInput(pGraph.addInitializerAndInput(
      realTensor(TensorProto_DataType_FLOAT, {cout, cin, 1, 1}, identity)));
  conv->addInput(pGraph.addInitializerAndInput(realTensor(
      TensorProto_DataType_FLOAT, {cout}, std::vector<double>(static_cast<size_t>(cout), 0.0))));
  detachInputs(pGraph, pNode);
  pDestroy = kDestroyNode;
  return true;
}

// ---------------------------------------------------------------- ReplaceGroupByConv
bool ReplaceGroupByConv::patternMatchPredicate(Node* pNode) {
  if (!pNode->hasAttribute(kgroup) || pNode->kindOf(kgroup) != AttributeKind::i ||
      pNode->i(kgroup) <= 1 || pNode->outputs().size() != 1 || pNode->inputs().empty())
    return false;
  const int64_t g = pNode->i(kgroup);
  const std::vector<int64_t> in = dimsOf(pNode->inputs()[0]), out = dimsOf(pNode->output());
  if (in.size() < 2 || out.size() < 2)
    return false;
  // A depthwise convolution stays.
  return !(in[1] == g && out[1] == g);
}

/// The grouped Conv as a dense one whose weight is zero outside each output
/// channel's group.
bool ReplaceGroupByConv::transform(Node* pNode, Graph& pGraph, int&) {
  // The dense form follows the Conv weight layout [M, C/group, kH, kW].
  if (pNode->kind() != kConv || pNode->inputs().size() < 2)
    return false;
  const int64_t g = pNode->i(kgroup);
  Value* wv = pNode->inputs()[1];
  const Tensor* W = initializerOf(pGraph, wv);
  if (!W || W->elem_type() != TensorProto_DataType_FLOAT || W->sizes().size() != 4 ||
      !onlyUser(wv, pNode))
    return false;
  const int64_t M = W->sizes()[0], Cg = W->sizes()[1], kH = W->sizes()[2], kW = W->sizes()[3];
  if (M % g != 0 || dimsOf(pNode->inputs()[0])[1] != g * Cg)
    return false;
  std::vector<double> src;
  readReals(*W, src);
  const int64_t block = Cg * kH * kW;
  if (static_cast<int64_t>(src.size()) != M * block)
    return false;
  std::vector<double> dense(static_cast<size_t>(M * g * block), 0.0);
  for (int64_t i = 0; i < M; ++i) {
    const int64_t b = i / (M / g);
    std::copy(src.begin() + i * block, src.begin() + (i + 1) * block,
              dense.begin() + i * g * block + b * block);
  }
  const std::string name = wv->uniqueName();
  wv->setUniqueName("deleted");
  Value* fresh = pGraph.addInitializerAndInput(
      realTensor(TensorProto_DataType_FLOAT, {M, g * Cg, kH, kW}, dense), name);
  pNode->replaceInput(1, fresh);
  pGraph.eraseInitializerAndInput(wv);
  pNode->i_(kgroup, 1);
  return true;
}

} // namespace optimization
} // namespace onnx
