//===- OperatorFusion.cpp - Element-wise operators written with a convolution -===//
#include <qelv/interpreter/ConvEpilogue.h>
#include <qelv/interpreter/SimdForm.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTensor.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/WeightPacks.h>

#include "kernels/Movement.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

namespace qelv {
namespace interp {

namespace {

/// v[j] = pOp(pIn[j], j), or with pIn null pOp(v[j], j), for the pCount
/// values from pValues on.
template <typename Op>
__attribute__((always_inline)) inline void eachValue(float* __restrict pValues,
                                                     const float* __restrict pIn, int64_t pCount,
                                                     Op pOp) {
  if (pIn)
    for (int64_t j = 0; j < pCount; ++j)
      pValues[j] = pOp(pIn[j], j);
  else
    for (int64_t j = 0; j < pCount; ++j)
      pValues[j] = pOp(pValues[j], j);
}

/// The steps, one loop over the values each; the first reads pFrom when it
/// is given (a tensor that pValues does not overlap). Each element goes
/// through the operators' own float operations, whatever the width of the
/// vectors the loops are compiled to.
__attribute__((always_inline)) inline void epilogueSteps(const Epilogue& pEpilogue,
                                                         const float* pFrom, float* pValues,
                                                         int64_t pCount, int64_t pChannel,
                                                         int64_t pIndex) {
  float* v = pValues;
  const float* in = pFrom;
  const size_t c = static_cast<size_t>(pChannel);
  for (const EpilogueStep& step : pEpilogue.steps) {
    switch (step.kind) {
    case EpilogueStep::kScaleShift: {
      const float f = step.f.size() == 1 ? step.f[0] : step.f[c];
      const float a = step.a.size() == 1 ? step.a[0] : step.a[c];
      eachValue(v, in, pCount, [f, a](float x, int64_t) { return x * f + a; });
      break;
    }
    case EpilogueStep::kScale: {
      const float f = step.f.size() == 1 ? step.f[0] : step.f[c];
      if (step.valueFirst)
        eachValue(v, in, pCount, [f](float x, int64_t) { return x * f; });
      else
        eachValue(v, in, pCount, [f](float x, int64_t) { return f * x; });
      break;
    }
    case EpilogueStep::kShift: {
      const float a = step.a.size() == 1 ? step.a[0] : step.a[c];
      if (step.valueFirst)
        eachValue(v, in, pCount, [a](float x, int64_t) { return x + a; });
      else
        eachValue(v, in, pCount, [a](float x, int64_t) { return a + x; });
      break;
    }
    case EpilogueStep::kResidual: {
      const float* r = step.residual + pIndex;
      if (step.valueFirst)
        eachValue(v, in, pCount, [r](float x, int64_t j) { return x + r[j]; });
      else
        eachValue(v, in, pCount, [r](float x, int64_t j) { return r[j] + x; });
      break;
    }
    case EpilogueStep::kRelu:
      eachValue(v, in, pCount, [](float x, int64_t) { return 0.0f > x ? 0.0f : x; });
      break;
    case EpilogueStep::kClip: {
      const float lo = step.lo, hi = step.hi;
      eachValue(v, in, pCount, [lo, hi](float x, int64_t) {
        const float w = x > lo ? x : lo;
        return w < hi ? w : hi;
      });
      break;
    }
    }
    in = nullptr;
  }
}

} // namespace

void applyEpilogueFrom(const Epilogue& pEpilogue, const float* pFrom, float* pValues,
                       int64_t pCount, int64_t pChannel, int64_t pIndex) {
  runInForm<epilogueSteps>(pEpilogue, pFrom, pValues, pCount, pChannel, pIndex);
}

void applyEpilogue(const Epilogue& pEpilogue, float* pValues, int64_t pCount, int64_t pChannel,
                   int64_t pIndex) {
  applyEpilogueFrom(pEpilogue, nullptr, pValues, pCount, pChannel, pIndex);
}

namespace {

onnc::ComputeOperator* definer(const onnc::Value* pValue) {
  return pValue ? dynamic_cast<onnc::ComputeOperator*>(pValue->getDefine()) : nullptr;
}

/// A float tensor with host memory for all its elements.
bool floatWithStorage(const onnc::Value* pValue) {
  if (!pValue || isOmitted(pValue) || pValue->kind() != onnc::Value::kFloat)
    return false;
  const auto& t = *static_cast<const onnc::Tensor*>(pValue);
  const int64_t n = countOf(t);
  return n >= 0 && t.data && t.data->bytes() && t.data->memKind == kCpuMemory &&
         t.data->size >= static_cast<uint64_t>(n) * 4;
}

/// The float values of a constant (an initializer's), else null.
const onnc::Tensor* constantOf(const onnc::Value* pValue) {
  const onnc::ComputeOperator* d = definer(pValue);
  if (!d || !onnc::Initializer::isKind(d) || !floatWithStorage(pValue))
    return nullptr;
  return static_cast<const onnc::Tensor*>(pValue);
}

/// A float convolution weight with host memory for all its elements, or
/// whose kept blocks in pPacks stand in for it.
bool floatWeight(const onnc::Value* pValue, const WeightPacks* pPacks) {
  if (floatWithStorage(pValue))
    return true;
  if (!pPacks || !pValue || isOmitted(pValue) || pValue->kind() != onnc::Value::kFloat)
    return false;
  const auto& t = *static_cast<const onnc::Tensor*>(pValue);
  return t.data && pPacks->stoodIn(t.data.get());
}

/// An operator that only gives a constant another shape (the same values
/// in the same order).
bool reshapesConstant(onnc::ComputeOperator& pOp) {
  if (!(onnc::Unsqueeze::isKind(&pOp) || onnc::Squeeze::isKind(&pOp) ||
        onnc::Reshape::isKind(&pOp) || onnc::Flatten::isKind(&pOp)) ||
      pOp.getNumOfOutputs() != 1 || pOp.getNumOfInputs() < 1)
    return false;
  return constantOf(pOp.getInput(0)) != nullptr;
}

/// Per-channel values of pOperand for an output of dims pDims: one value,
/// or one per channel on axis 1 (every other axis of extent 1, aligned to
/// the right). Empty when pOperand is not such a constant (directly or
/// through operators in pReshapes, which the caller then leaves out).
std::vector<float> channelConstant(onnc::Value* pOperand, const std::vector<int64_t>& pDims,
                                   std::vector<onnc::ComputeOperator*>& pReshapes) {
  if (!pOperand || pOperand->kind() != onnc::Value::kFloat)
    return {};
  const auto& shaped = *static_cast<const onnc::Tensor*>(pOperand);
  const onnc::Tensor* values = constantOf(pOperand);
  onnc::ComputeOperator* d = definer(pOperand);
  // A reshape left out must have no other reader.
  if (!values && d && reshapesConstant(*d) && pOperand->getUses().size() == 1) {
    values = constantOf(d->getInput(0));
    pReshapes.push_back(d);
  }
  if (!values || shaped.dims.size() > pDims.size())
    return {};
  const int64_t n = countOf(shaped);
  if (n != countOf(*values))
    return {};
  if (n != 1) {
    const size_t skip = pDims.size() - shaped.dims.size();
    for (size_t i = 0; i < shaped.dims.size(); ++i) {
      const int64_t want = skip + i == 1 ? pDims[1] : 1;
      if (shaped.dims[i] != want)
        return {};
    }
  }
  const float* v = elements<float>(*values);
  return std::vector<float>(v, v + n);
}

struct Span {
  const uint8_t* begin;
  const uint8_t* end;
};

Span spanOf(const onnc::Value* pValue) {
  const auto& t = *static_cast<const onnc::Tensor*>(pValue);
  const uint8_t* b = t.data->bytes();
  if (!b)
    return {b, b}; // a weight whose kept blocks stand in for it
  return {b, b + static_cast<size_t>(countOf(t)) * onnc::getElementSize(t.kind())};
}

bool disjoint(Span a, Span b) { return a.end <= b.begin || b.end <= a.begin; }

bool sameOrDisjoint(Span a, Span b) {
  return (a.begin == b.begin && a.end == b.end) || disjoint(a, b);
}

/// One operator taken into a chain: its step, the operators it leaves out
/// (itself and the reshapes of its constants), and its output.
struct Link {
  EpilogueStep step;
  std::vector<onnc::ComputeOperator*> ops;
  onnc::Value* out = nullptr;
  const onnc::Value* residual = nullptr;
};

/// The step of pUser reading pValue (a float tensor of dims pDims) as its
/// input, when pUser is one that can be written with the convolution.
/// pEarlier: whether a tensor is ready when the convolution runs.
template <typename Ready>
bool linkOf(onnc::ComputeOperator& pUser, onnc::Value* pValue, const std::vector<int64_t>& pDims,
            Ready pEarlier, Link& pLink) {
  if (pUser.getNumOfOutputs() != 1 || !floatWithStorage(pUser.getOutput(0)) ||
      static_cast<onnc::Tensor*>(pUser.getOutput(0))->dims != pDims)
    return false;
  pLink = Link();
  pLink.ops.push_back(&pUser);
  pLink.out = pUser.getOutput(0);
  EpilogueStep& step = pLink.step;
  const int64_t C = pDims[1];
  if (onnc::Relu::isKind(&pUser)) {
    step.kind = EpilogueStep::kRelu;
    return pUser.getInput(0) == pValue;
  }
  if (onnc::Clip::isKind(&pUser)) {
    if (pUser.getInput(0) != pValue)
      return false;
    step.kind = EpilogueStep::kClip;
    step.lo = -std::numeric_limits<float>::infinity();
    step.hi = std::numeric_limits<float>::infinity();
    for (unsigned i = 1; i < pUser.getNumOfInputs() && i < 3; ++i) {
      onnc::Value* bound = pUser.getInput(i);
      if (!bound || isOmitted(bound))
        continue;
      const onnc::Tensor* c = constantOf(bound);
      if (!c || countOf(*c) < 1)
        return false;
      (i == 1 ? step.lo : step.hi) = elements<float>(*c)[0];
    }
    return true;
  }
  if (onnc::BatchNormalization::isKind(&pUser)) {
    if (pUser.getInput(0) != pValue || pUser.getNumOfInputs() != 5)
      return false;
    const onnc::Tensor* p[4];
    for (unsigned i = 0; i < 4; ++i) {
      p[i] = constantOf(pUser.getInput(i + 1));
      if (!p[i] || countOf(*p[i]) < C)
        return false;
    }
    const double epsilon = static_cast<onnc::BatchNormalization&>(pUser).epsilon.value();
    step.kind = EpilogueStep::kScaleShift;
    step.f.resize(static_cast<size_t>(C));
    step.a.resize(static_cast<size_t>(C));
    for (int64_t c = 0; c < C; ++c)
      batchNormFactors(elements<float>(*p[0])[c], elements<float>(*p[1])[c],
                       elements<float>(*p[2])[c], elements<float>(*p[3])[c], epsilon,
                       step.f[static_cast<size_t>(c)], step.a[static_cast<size_t>(c)]);
    return true;
  }
  const bool add = onnc::Add::isKind(&pUser), mul = onnc::Mul::isKind(&pUser);
  const bool sum = onnc::Sum::isKind(&pUser);
  if (!(add || mul || sum) || pUser.getNumOfInputs() != 2)
    return false;
  const bool first = pUser.getInput(0) == pValue;
  if (first == (pUser.getInput(1) == pValue))
    return false; // not an input, or both
  onnc::Value* other = pUser.getInput(first ? 1 : 0);
  step.valueFirst = first;
  if (!other || isOmitted(other) || other->kind() != onnc::Value::kFloat)
    return false;
  const auto& o = *static_cast<const onnc::Tensor*>(other);
  if (!mul && o.dims == pDims) {
    if (!floatWithStorage(other) || !pEarlier(other))
      return false;
    step.kind = EpilogueStep::kResidual;
    step.residual = elements<float>(o);
    pLink.residual = other;
    return true;
  }
  if (sum)
    return false;
  std::vector<float> values = channelConstant(other, pDims, pLink.ops);
  if (values.empty())
    return false;
  step.kind = mul ? EpilogueStep::kScale : EpilogueStep::kShift;
  (mul ? step.f : step.a) = std::move(values);
  return true;
}

/// Whether a tensor is ready when the operator at walk position `at` runs:
/// a constant, a graph input, or the output of an operator that runs before
/// it.
struct ReadyBefore {
  const std::map<const onnc::ComputeOperator*, size_t>& walk;
  size_t at;
  bool operator()(const onnc::Value* pValue) const {
    const onnc::ComputeOperator* d = definer(pValue);
    if (!d || onnc::Initializer::isKind(d))
      return true;
    auto it = walk.find(d);
    return it != walk.end() && it->second < at;
  }
};

/// The chain that reads pValue (a float tensor of dims pDims): each value
/// read once, by an operator that runs after the ones before it (from walk
/// position pNext on) with only the reshapes of its constants between.
template <typename Ready>
std::vector<Link> chainFrom(onnc::Value* pValue, const std::vector<int64_t>& pDims, size_t pNext,
                            const std::map<const onnc::ComputeOperator*, size_t>& pAt,
                            const std::vector<onnc::ComputeOperator*>& pOps, Ready pEarlier) {
  std::vector<Link> links;
  onnc::Value* value = pValue;
  size_t next = pNext;
  while (value->getUses().size() == 1) {
    onnc::ComputeOperator* user = value->getUses()[0].getUser();
    auto it = pAt.find(user);
    if (it == pAt.end() || it->second < next)
      break;
    Link link;
    if (!linkOf(*user, value, pDims, pEarlier, link))
      break;
    bool between = true;
    for (size_t k = next; k < it->second && between; ++k) {
      bool mine = false;
      for (onnc::ComputeOperator* op : link.ops)
        mine = mine || op == pOps[k];
      between = mine;
    }
    if (!between)
      break;
    next = it->second + 1;
    value = link.out;
    links.push_back(std::move(link));
  }
  return links;
}

bool fusionOff() {
  static const bool off = std::getenv("QELV_INTERPRETER_NO_FUSION") != nullptr;
  return off;
}

} // namespace

void OperatorFusion::planShuffles(const std::vector<onnc::ComputeOperator*>& pOps) {
  for (size_t i = 0; i + 1 < pOps.size(); ++i) {
    onnc::ComputeOperator& first = *pOps[i];
    onnc::ComputeOperator& turn = *pOps[i + 1];
    if (m_Absorbed[i] || m_Absorbed[i + 1] || !onnc::Reshape::isKind(&first) ||
        !onnc::Transpose::isKind(&turn) || first.getNumOfOutputs() != 1 ||
        turn.getNumOfOutputs() != 1 || turn.getNumOfInputs() != 1 || first.getNumOfInputs() < 1)
      continue;
    onnc::Value* x = first.getInput(0);
    onnc::Value* seen = first.getOutput(0);
    onnc::Value* out = turn.getOutput(0);
    if (turn.getInput(0) != seen || seen->getUses().size() != 1 || !x || isOmitted(x) ||
        x->kind() != seen->kind() || seen->kind() != out->kind())
      continue;
    // A Reshape that only takes the transposed values: the last output.
    size_t last = i + 1;
    if (i + 2 < pOps.size() && out->getUses().size() == 1 &&
        out->getUses()[0].getUser() == pOps[i + 2] && onnc::Reshape::isKind(pOps[i + 2]) &&
        !m_Absorbed[i + 2] && pOps[i + 2]->getNumOfOutputs() == 1 &&
        pOps[i + 2]->getOutput(0)->kind() == out->kind()) {
      out = pOps[i + 2]->getOutput(0);
      last = i + 2;
    }
    auto& from = *static_cast<onnc::Tensor*>(x);
    auto& shape = *static_cast<onnc::Tensor*>(seen);
    auto& to = *static_cast<onnc::Tensor*>(out);
    // A Reshape of int8 or int16 codes rewrites them when its input and
    // output carry different parameters (the Transpose moves codes as they
    // are): the move copies codes, so both Reshapes must be plain copies.
    const bool codes = from.kind() == onnc::Value::kInt8 || from.kind() == onnc::Value::kInt16;
    if (codes && (!sameQuant(from, shape) ||
                  (last == i + 2 && !sameQuant(*static_cast<onnc::Tensor*>(turn.getOutput(0)), to))))
      continue;
    const int size = onnc::getElementSize(from.kind());
    const Ints& perm = static_cast<onnc::Transpose&>(turn).perm.value();
    const int64_t n = countOf(from);
    bool ok = size > 0 && n > 0 && countOf(shape) == n && countOf(to) == n &&
              perm.size() == shape.dims.size() && from.data && to.data && from.data->bytes() &&
              to.data->bytes() && from.data->memKind == kCpuMemory &&
              to.data->memKind == kCpuMemory &&
              from.data->size >= static_cast<uint64_t>(n) * size &&
              to.data->size >= static_cast<uint64_t>(n) * size;
    std::vector<bool> axes(perm.size(), false);
    for (int64_t p : perm) {
      ok = ok && p >= 0 && p < static_cast<int64_t>(perm.size()) && !axes[p];
      if (ok)
        axes[p] = true;
    }
    // Not in place: the values are read from the first input while the
    // last output is written.
    if (!ok || !disjoint(spanOf(x), spanOf(out)))
      continue;
    for (size_t k = i; k <= last; ++k)
      m_Absorbed[k] = 1;
    m_Absorbed[i] = 0; // the first one runs the move
    m_ShuffleOf[i] = static_cast<int>(m_Shuffles.size());
    m_Shuffles.push_back({from.data->bytes(), to.data->bytes(), shape.dims, perm, size});
    i = last;
  }
}

void OperatorFusion::plan(const std::vector<onnc::ComputeOperator*>& pOps,
                          const WeightPacks* pPacks) {
  m_Plans.clear();
  m_Chains = 0;
  m_NormRelus = 0;
  m_Shuffles.clear();
  m_Absorbed.assign(pOps.size(), 0);
  m_PlanOf.assign(pOps.size(), -1);
  m_ShuffleOf.assign(pOps.size(), -1);
  if (fusionOff())
    return;
  std::map<const onnc::ComputeOperator*, size_t> at;
  for (size_t i = 0; i < pOps.size(); ++i)
    at[pOps[i]] = i;

  for (size_t i = 0; i < pOps.size(); ++i) {
    onnc::ComputeOperator& conv = *pOps[i];
    if (m_Absorbed[i] || !onnc::Conv::isKind(&conv) || conv.getNumOfOutputs() != 1 ||
        conv.getNumOfInputs() < 2)
      continue;
    onnc::Value* y = conv.getOutput(0);
    if (!floatWithStorage(y) || !floatWithStorage(conv.getInput(0)) ||
        !floatWeight(conv.getInput(1), pPacks) ||
        (conv.getNumOfInputs() > 2 && conv.getInput(2) && !isOmitted(conv.getInput(2)) &&
         !floatWithStorage(conv.getInput(2))))
      continue;
    const std::vector<int64_t> dims = static_cast<onnc::Tensor*>(y)->dims;
    if (dims.size() != 4)
      continue;
    const ReadyBefore earlier{at, i};

    std::vector<Link> links = chainFrom(y, dims, i + 1, at, pOps, earlier);

    // The values are written while the convolution runs: the output may
    // lie on a residual or on the convolution's own output only exactly
    // (each element is read before it is written), and not over the
    // convolution's operands. One that does (it takes the place of the
    // input, which is read no more after the convolution) is written at
    // the convolution's own output first, and copied once it is done.
    bool staged = false;
    while (!links.empty()) {
      const Span out = spanOf(links.back().out);
      bool safe = sameOrDisjoint(out, spanOf(y));
      for (const Link& l : links)
        if (l.residual && safe)
          safe = sameOrDisjoint(out, spanOf(l.residual));
      bool overInputs = false;
      for (unsigned k = 0; k < conv.getNumOfInputs(); ++k)
        if (conv.getInput(k) && !isOmitted(conv.getInput(k)))
          overInputs = overInputs || !disjoint(out, spanOf(conv.getInput(k)));
      if (safe) {
        staged = overInputs && disjoint(out, spanOf(y));
        if (!overInputs || staged)
          break;
      }
      links.pop_back();
    }
    if (links.empty())
      continue;

    Plan plan;
    plan.at = i;
    plan.conv = &conv;
    for (Link& l : links) {
      plan.epilogue.steps.push_back(std::move(l.step));
      for (onnc::ComputeOperator* op : l.ops)
        m_Absorbed[at[op]] = 1;
    }
    float* out = elements<float>(*static_cast<onnc::Tensor*>(links.back().out));
    if (staged) {
      plan.copyTo = out;
      plan.copyCount = static_cast<size_t>(countOf(*static_cast<onnc::Tensor*>(y)));
      out = elements<float>(*static_cast<onnc::Tensor*>(y));
    }
    plan.epilogue.out = out;
    m_PlanOf[i] = static_cast<int>(m_Plans.size());
    m_Plans.push_back(std::move(plan));
  }
  planChains(pOps, at);
  planNormRelus(pOps);
  planShuffles(pOps);
}

void OperatorFusion::planNormRelus(const std::vector<onnc::ComputeOperator*>& pOps) {
  for (size_t i = 0; i + 1 < pOps.size(); ++i) {
    onnc::ComputeOperator& norm = *pOps[i];
    onnc::ComputeOperator& relu = *pOps[i + 1];
    if (m_Absorbed[i] || m_Absorbed[i + 1] || m_PlanOf[i] >= 0 || m_PlanOf[i + 1] >= 0 ||
        !onnc::BatchNormalization::isKind(&norm) || !onnc::Relu::isKind(&relu) ||
        norm.getNumOfInputs() != 5 || norm.getNumOfOutputs() != 1 || relu.getNumOfInputs() != 1 ||
        relu.getNumOfOutputs() != 1)
      continue;
    onnc::Value* x = norm.getInput(0);
    onnc::Value* between = norm.getOutput(0);
    onnc::Value* y = relu.getOutput(0);
    // The BatchNormalization's value is read by the Relu alone, which runs
    // right after it: nothing else reads the value that is not written,
    // and the Relu's output is written when its memory is free.
    if (!x || !between || !y || isOmitted(x) || isOmitted(between) || isOmitted(y) ||
        relu.getInput(0) != between || between->getUses().size() != 1 ||
        between->kind() != onnc::Value::kFloat16)
      continue;
    bool parameters = true;
    for (unsigned k = 1; k < 5; ++k) {
      const onnc::Value* p = norm.getInput(k);
      parameters = parameters && p && !isOmitted(p) &&
                   (p->kind() == onnc::Value::kFloat || p->kind() == onnc::Value::kFloat16);
    }
    const auto& from = *static_cast<const onnc::Tensor*>(x);
    auto& to = *static_cast<onnc::Tensor*>(y);
    if (!parameters || from.dims != static_cast<const onnc::Tensor*>(between)->dims ||
        from.dims != to.dims || !batchNormReluFits(from, to))
      continue;
    Plan plan;
    plan.at = i;
    plan.norm = &norm;
    plan.reluOut = &to;
    m_Absorbed[i + 1] = 1;
    m_PlanOf[i] = static_cast<int>(m_Plans.size());
    m_Plans.push_back(std::move(plan));
    ++m_NormRelus;
    ++i;
  }
}

void OperatorFusion::planChains(const std::vector<onnc::ComputeOperator*>& pOps,
                                const std::map<const onnc::ComputeOperator*, size_t>& pAt) {
  for (size_t i = 0; i < pOps.size(); ++i) {
    onnc::ComputeOperator& head = *pOps[i];
    if (m_Absorbed[i] || m_PlanOf[i] >= 0 || head.getNumOfOutputs() != 1 ||
        head.getNumOfInputs() < 1)
      continue;
    const ReadyBefore earlier{pAt, i};
    // The head reads the chain's source X: its first operand, or for an
    // Add or Mul whose first operand is the constant, its second.
    Link first;
    onnc::Value* x = nullptr;
    for (unsigned k = 0; k < 2 && k < head.getNumOfInputs() && !x; ++k) {
      onnc::Value* v = head.getInput(k);
      if (k == 1 && !(onnc::Add::isKind(&head) || onnc::Mul::isKind(&head)))
        break;
      if (!floatWithStorage(v))
        continue;
      const std::vector<int64_t>& d = static_cast<onnc::Tensor*>(v)->dims;
      if (d.size() >= 2 && linkOf(head, v, d, earlier, first))
        x = v;
    }
    if (!x)
      continue;
    const std::vector<int64_t> dims = static_cast<onnc::Tensor*>(x)->dims;
    std::vector<Link> links;
    links.push_back(std::move(first));
    for (Link& l : chainFrom(links.back().out, dims, i + 1, pAt, pOps, earlier))
      links.push_back(std::move(l));

    // A block of the output is written by the first step and read back by
    // the next ones: it may lie on X only exactly (each element is read
    // before it is written) and on no residual.
    while (links.size() >= 2) {
      const Span out = spanOf(links.back().out);
      bool safe = sameOrDisjoint(out, spanOf(x));
      for (const Link& l : links)
        if (l.residual && safe)
          safe = disjoint(out, spanOf(l.residual));
      if (safe)
        break;
      links.pop_back();
    }
    if (links.size() < 2)
      continue; // one operator runs faster by itself

    Plan plan;
    plan.at = i;
    plan.source = elements<float>(*static_cast<onnc::Tensor*>(x));
    plan.dims = dims;
    for (Link& l : links) {
      plan.epilogue.steps.push_back(std::move(l.step));
      for (onnc::ComputeOperator* op : l.ops)
        m_Absorbed[pAt.at(op)] = 1;
    }
    m_Absorbed[i] = 0; // the head runs the chain
    plan.epilogue.out = elements<float>(*static_cast<onnc::Tensor*>(links.back().out));
    m_PlanOf[i] = static_cast<int>(m_Plans.size());
    m_Plans.push_back(std::move(plan));
    ++m_Chains;
  }
}

namespace {

/// The steps of a chain applied to source X of dims pDims (N, C, then the
/// positions of a channel), a block of one channel at a time: X is read
/// once and the last output written once. The output lies on X exactly or
/// not at all.
void runChain(const float* pSource, const std::vector<int64_t>& pDims, const Epilogue& pEpilogue) {
  const int64_t N = pDims[0], C = pDims[1];
  int64_t S = 1;
  for (size_t i = 2; i < pDims.size(); ++i)
    S *= pDims[i];
  // Blocks small enough for the steps to read back from the first-level
  // cache.
  constexpr int64_t kBlock = 1024;
  const bool inPlace = pSource == pEpilogue.out;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t c = 0; c < C; ++c) {
      const int64_t base = (n * C + c) * S;
      for (int64_t s = 0; s < S; s += kBlock)
        applyEpilogueFrom(pEpilogue, inPlace ? nullptr : pSource + base + s,
                          pEpilogue.out + base + s, S - s < kBlock ? S - s : kBlock, c, base + s);
    }
}

} // namespace

onnc::Tensor* OperatorFusion::float16Result(size_t pIndex) const {
  if (pIndex >= m_PlanOf.size() || m_PlanOf[pIndex] < 0)
    return nullptr;
  const Plan& plan = m_Plans[static_cast<size_t>(m_PlanOf[pIndex])];
  return plan.norm ? plan.reluOut : nullptr;
}

bool OperatorFusion::runFused(size_t pIndex, const Context& pContext) const {
  if (pIndex < m_ShuffleOf.size() && m_ShuffleOf[pIndex] >= 0) {
    const Shuffle& move = m_Shuffles[static_cast<size_t>(m_ShuffleOf[pIndex])];
    transposeElements(move.from, move.to, move.dims, move.perm, move.elementSize);
    return true;
  }
  if (pIndex >= m_PlanOf.size() || m_PlanOf[pIndex] < 0)
    return false;
  const Plan& plan = m_Plans[static_cast<size_t>(m_PlanOf[pIndex])];
  if (plan.norm) {
    onnc::ComputeOperator& norm = *plan.norm;
    requireStorage(norm, pContext.packs);
    auto in = [&](unsigned k) -> const onnc::Tensor& {
      return *static_cast<const onnc::Tensor*>(norm.getInput(k));
    };
    computeBatchNormRelu(in(0), in(1), in(2), in(3), in(4), *plan.reluOut,
                         static_cast<onnc::BatchNormalization&>(norm).epsilon.value());
    return true;
  }
  if (!plan.conv) {
    runChain(plan.source, plan.dims, plan.epilogue);
    return true;
  }
  requireStorage(*plan.conv, pContext.packs);
  runConvWithEpilogue(*plan.conv, plan.epilogue, pContext);
  if (plan.copyTo)
    std::memcpy(plan.copyTo, plan.epilogue.out, plan.copyCount * sizeof(float));
  return true;
}

} // namespace interp
} // namespace qelv
