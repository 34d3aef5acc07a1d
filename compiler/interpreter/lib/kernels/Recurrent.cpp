//===- Recurrent.cpp - What the GRU and LSTM kernels share ----------------===//
#include "Recurrent.h"

#include <qelv/QELVTensor.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qelv {
namespace interp {

// The byte range is checked against the source's buffer, but pDims is not checked against pBytes:
// the caller keeps the element count times the element width equal to pBytes. The view holds a
// bare pointer into that buffer, so the source's storage must outlive it.
View::View(const onnc::Tensor& pSource, uint64_t pOffset, uint64_t pBytes, const Dims& pDims,
           onnc::Value::Type pKind)
    : onnc::Tensor(pKind) {
  // A range may end exactly at the buffer's end: offset 48 with 16 bytes fits a buffer of 64. A
  // source without data is refused here, before its bytes are used for pointer arithmetic.
  if (!pSource.data || !pSource.data->bytes() || pOffset + pBytes > pSource.data->size)
    fatal(1, "%s: bytes [%llu, %llu) lie outside its %llu", pSource.getName().c_str(),
          static_cast<unsigned long long>(pOffset),
          static_cast<unsigned long long>(pOffset + pBytes),
          static_cast<unsigned long long>(pSource.data ? pSource.data->size : 0));
  // The const is cast away so that one class serves both inputs and outputs; only views of tensors
  // the kernel may change should be written.
  data->attachBuffer(const_cast<uint8_t*>(pSource.data->bytes()) + pOffset, pBytes, 0,
                     kCpuMemory, 0);
  dims = pDims;
}

Scratch::Scratch(onnc::Value::Type pKind, const Dims& pDims) : onnc::Tensor(pKind) {
  dims = pDims;
  // Starting from 1 gives empty dims one element, as for a scalar; a zero dim gives an empty
  // tensor.
  int64_t n = 1;
  for (int64_t d : pDims)
    n *= d;
  const uint64_t bytes = static_cast<uint64_t>(n > 0 ? n : 0) *
                         static_cast<uint64_t>(onnc::getElementSize(pKind));
  // An empty tensor still gets one byte, so the allocation is never asked for zero; the size set
  // below is the true one, 0 in that case.
  if (data->allocate(bytes ? bytes : 1, kCpuMemory, 0) != 0)
    fatal(1, "no host memory for a working tensor of %llu bytes",
          static_cast<unsigned long long>(bytes));
  data->size = bytes;
  std::memset(data->bytes(), 0, bytes ? bytes : 1);
}

void fullyConnected16(const onnc::Tensor& pX, const onnc::Tensor& pM, const onnc::Tensor* pB,
                      onnc::Tensor& pOut) {
  computeConv<float16, float16, float16>(pX, pM, pB, pOut, {1, 1}, {1, 1}, 0.0f, {0, 0, 0, 0},
                                         1, 1, 0);
}

void copyQuant(onnc::Tensor& pDestination, const onnc::Tensor& pSource) {
  pDestination.scale = pSource.scale;
  pDestination.zeroPoint = pSource.zeroPoint;
  pDestination.qmethod = pSource.qmethod;
  pDestination.dtype = pSource.dtype;
}

void permuteElements(const onnc::Tensor& pSource, onnc::Tensor& pDestination, const Ints& pPerm) {
  if (countOf(pSource) <= 0)
    return;
  // Elements move as opaque runs of widthOf(pSource) bytes with no conversion, so the
  // destination's kind must have the same width.
  transposeElements(pSource.data->bytes(), pDestination.data->bytes(), pSource.dims, pPerm,
                    widthOf(pSource));
}

namespace {

// Computes (in - zi) * (si / so) + zo, then saturates. With input scale 0.5 and zero point 0, and
// output scale 0.25 and zero point 3, the ratio is 2: input 10 gives 23 (5.0 in both), while input
// 100 gives 203, which int8 holds as 127.
template <typename From, typename To>
void requantize(const onnc::Tensor& pIn, onnc::Tensor& pOut) {
  const Quant qi = quantOf(pIn), qo = quantOf(pOut);
  const float ratio = qi.scale / qo.scale;
  const From* in = elements<From>(pIn);
  To* out = elements<To>(pOut);
  // The loop runs over the input's count, so pOut must hold at least as many elements. Widening to
  // int64_t first keeps the zero point's subtraction from overflowing for int32 inputs.
  for (int64_t i = 0, n = countOf(pIn); i < n; ++i)
    out[i] = saturate<To>(
        npuMultiplyAdd(static_cast<int64_t>(in[i]) - qi.zeroPoint, qo.zeroPoint, ratio));
}

std::string lower(std::string pText) {
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : pText)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return pText;
}

std::string listText(const std::vector<std::string>& pNames) {
  std::string text = "[";
  for (size_t i = 0; i < pNames.size(); ++i)
    text += (i ? ", " : "") + pNames[i];
  return text + "]";
}

/// Ends the run unless pTensor (when present) holds pCount elements.
void requireCount(const char* pOp, const onnc::Tensor* pTensor, const char* pWhat,
                  int64_t pCount, const Dims& pShape) {
  if (!pTensor)
    return;
  // Only the element count is compared, not the dims themselves: where [1, 24] is expected, a
  // tensor of dims [24] passes too.
  if (product(pTensor->dims) != pCount)
    fatal(1, "%s: %s '%s' of dims %s; %s expected", pOp, pWhat, pTensor->getName().c_str(),
          dimsText(pTensor->dims).c_str(), dimsText(pShape).c_str());
}

} // namespace

void requantizeInt16ToInt8(const onnc::Tensor& pIn, onnc::Tensor& pOut) {
  requantize<int16_t, int8_t>(pIn, pOut);
}
void requantizeInt16ToInt16(const onnc::Tensor& pIn, onnc::Tensor& pOut) {
  requantize<int16_t, int16_t>(pIn, pOut);
}
void requantizeInt32ToInt16(const onnc::Tensor& pIn, onnc::Tensor& pOut) {
  requantize<int32_t, int16_t>(pIn, pOut);
}

// Returns the reason for a refusal, or an empty string when the form is supported; recurrentShape
// turns a reason into the end of the run.
std::string gateRefusal(const char* pOp, const std::string& pDirection, double pClip,
                        const std::vector<std::string>* pActivations,
                        const std::vector<std::string>& pDefaults) {
  char text[160];
  if (pDirection != "forward" && pDirection != "reverse" && pDirection != "bidirectional")
    return "Lstm: Invalid direction of " + pDirection +
           ". Must be a string in ['forward', 'reverse', 'bidirectional']";
  // The kernels compute the default gate functions without a clip, as the
  // NPU's cells do.
  if (pClip != 0.0) {
    std::snprintf(text, sizeof(text), "%s: a clip of %g is not supported; the gates are "
                  "computed without one", pOp, pClip);
    return text;
  }
  // An absent or empty list means the defaults, so there is nothing to compare.
  if (pActivations && !pActivations->empty()) {
    const int64_t d = pDirection == "bidirectional" ? 2 : 1;
    std::vector<std::string> expected;
    // The defaults describe one direction and are repeated for the second: two default names
    // become four for a bidirectional operator.
    for (int64_t k = 0; k < d; ++k)
      expected.insert(expected.end(), pDefaults.begin(), pDefaults.end());
    // The sizes are compared first, so the loop below indexes both lists within bounds. Names
    // match without regard to case.
    bool same = pActivations->size() == expected.size();
    for (size_t k = 0; same && k < expected.size(); ++k)
      same = lower((*pActivations)[k]) == lower(expected[k]);
    if (!same)
      return std::string(pOp) + ": activations " + listText(*pActivations) +
             " are not supported; the gates are computed with " + listText(expected);
  }
  return std::string();
}

std::string lstmFormRefusal(const onnc::Tensor* pP, int64_t pInputForget) {
  // A peephole tensor with no dims or no elements counts as absent.
  if (pP && !pP->dims.empty() && product(pP->dims) > 0)
    return "Lstm: peepholes is not supported.";
  if (pInputForget != 0)
    return "not supported input_forget=1 for now";
  return std::string();
}

// The order matters: the direction is validated before it sets the direction count, and the sizes
// are known to be positive before the operands are measured against their products.
RecurrentShape recurrentShape(const char* pOp, const RecurrentArgs& pArgs, int pGates,
                              const std::vector<std::string>& pDefaults) {
  RecurrentShape s;
  const std::string why =
      gateRefusal(pOp, pArgs.direction, pArgs.clip, pArgs.activations, pDefaults);
  // The reason goes through "%s" because it can quote strings from the model, in which a percent
  // sign must not act as a format.
  if (!why.empty())
    fatal(1, "%s", why.c_str());
  if (pArgs.direction == "bidirectional")
    s.directions = 2;
  s.steps = pArgs.seqLength;
  s.batch = pArgs.batch;
  s.input = pArgs.inputSize;
  s.hidden = pArgs.hiddenSize;
  s.state = pArgs.stateSize;
  // Without this check a zero size would make the expected counts zero, and empty operands would
  // pass.
  if (s.steps < 1 || s.batch < 1 || s.input < 1 || s.hidden < 1 || s.state < 1)
    fatal(1, "%s: sequence length %lld, batch %lld, input size %lld, hidden size %lld and "
             "state size %lld must all be positive",
          pOp, static_cast<long long>(s.steps), static_cast<long long>(s.batch),
          static_cast<long long>(s.input), static_cast<long long>(s.hidden),
          static_cast<long long>(s.state));

  // For example, two directions, 4 gates, hidden size 8 and input size 16 require 2 * 4 * 8 * 16 =
  // 1024 elements in W.
  const int64_t d = s.directions, g = pGates, h = s.hidden;
  requireCount(pOp, pArgs.X, "X", s.steps * s.batch * s.input, {s.steps, s.batch, s.input});
  requireCount(pOp, pArgs.W, "W", d * g * h * s.input, {d, g * h, s.input});
  requireCount(pOp, pArgs.R, "R", d * g * h * s.state, {d, g * h, s.state});
  requireCount(pOp, pArgs.B, "B", d * 2 * g * h, {d, 2 * g * h});
  // H and Y are sized by the state size and C by the hidden size; the two differ only when the
  // output is projected.
  requireCount(pOp, pArgs.initialH, "initial_h", d * s.batch * s.state, {d, s.batch, s.state});
  requireCount(pOp, pArgs.initialC, "initial_c", d * s.batch * h, {d, s.batch, h});
  requireCount(pOp, pArgs.Y, "Y", s.steps * d * s.batch * s.state,
               {s.steps, d, s.batch, s.state});
  requireCount(pOp, pArgs.Yh, "Y_h", d * s.batch * s.state, {d, s.batch, s.state});
  requireCount(pOp, pArgs.Yc, "Y_c", d * s.batch * h, {d, s.batch, h});

  return s;
}

namespace {

/// The quantisation method of a weight or bias tensor ("layer" when unset).
bool perChannel(const onnc::Tensor& pTensor) {
  if (pTensor.qmethod == "channel")
    return true;
  if (pTensor.qmethod.empty() || pTensor.qmethod == "layer")
    return false;
  // There is no return after this call: the function relies on fatal ending the run.
  fatal(1, "unsupported quantize method");
}

/// pView's parameters: entries [pFirst, pFirst + pCount) of pSource's by
/// channel, entry pPair of its pairs by layer (the first when it has one).
void blockQuant(View& pView, const onnc::Tensor& pSource, bool pChannel, int64_t pFirst,
                int64_t pCount, size_t pPair) {
  pView.qmethod = pSource.qmethod;
  pView.dtype = pSource.dtype;
  if (pChannel) {
    // Checked before the iterators below are formed, since a range past the end of either list
    // would be undefined.
    if (static_cast<int64_t>(pSource.scale.size()) < pFirst + pCount ||
        static_cast<int64_t>(pSource.zeroPoint.size()) < pFirst + pCount)
      fatal(1, "%s: %zu scales and %zu zero points by channel; entries up to %lld expected",
            pSource.getName().c_str(), pSource.scale.size(), pSource.zeroPoint.size(),
            static_cast<long long>(pFirst + pCount));
    pView.scale.assign(pSource.scale.begin() + pFirst, pSource.scale.begin() + pFirst + pCount);
    pView.zeroPoint.assign(pSource.zeroPoint.begin() + pFirst,
                           pSource.zeroPoint.begin() + pFirst + pCount);
    return;
  }
  // The value -1 as pPair asks for the whole lists, as the weight blocks do; only the bias blocks
  // choose a pair.
  if (pPair == static_cast<size_t>(-1)) {
    pView.scale = pSource.scale;
    pView.zeroPoint = pSource.zeroPoint;
    return;
  }
  // An empty list leaves the view's own list as it was.
  if (!pSource.scale.empty())
    pView.scale = {pSource.scale[pPair < pSource.scale.size() ? pPair : 0]};
  if (!pSource.zeroPoint.empty())
    pView.zeroPoint = {pSource.zeroPoint[pPair < pSource.zeroPoint.size() ? pPair : 0]};
}

} // namespace

// The views point into the buffers of W, R, pBias and the projection weights, so those tensors
// must outlive this object. W and R must be present, as they are dereferenced directly.
GateViews::GateViews(const RecurrentArgs& pArgs, const RecurrentShape& pShape, int pGates,
                     int64_t pDirection, const onnc::Tensor& pBias, bool pQuantised) {
  const int64_t h = pShape.hidden, i = pShape.input, p = pShape.state, g = pGates;
  const onnc::Tensor& W = *pArgs.W;
  const onnc::Tensor& R = *pArgs.R;
  const uint64_t ww = widthOf(W), wr = widthOf(R), wb = widthOf(pBias);
  const bool cw = pQuantised && perChannel(W), cr = pQuantised && perChannel(R);
  const bool cb = pQuantised && perChannel(pBias);
  for (int64_t k = 0; k < g; ++k) {
    // Blocks lie direction first, then gate. With 3 gates, direction 1 and k = 2 the block is 5;
    // for h = 4 its channel entries are 20 to 23, and with i = 8 and 2-byte elements its weights
    // start at byte 5 * 4 * 8 * 2 = 320.
    const int64_t block = pDirection * g + k;
    w.emplace_back(new View(W, block * h * i * ww, h * i * ww, {h, i, 1, 1}, W.kind()));
    r.emplace_back(new View(R, block * h * p * wr, h * p * wr, {h, p, 1, 1}, R.kind()));
    if (pQuantised) {
      blockQuant(*w.back(), W, cw, block * h, h, static_cast<size_t>(-1));
      blockQuant(*r.back(), R, cr, block * h, h, static_cast<size_t>(-1));
    }
  }
  // Each direction holds g input biases followed by g recurrence biases. With g = 3, direction 1
  // and j = 4 the block is 1 * 6 + 4 = 10, in the recurrence half, so by layer it takes the second
  // scale and zero point.
  for (int64_t j = 0; j < 2 * g; ++j) {
    const int64_t block = pDirection * 2 * g + j;
    b.emplace_back(new View(pBias, block * h * wb, h * wb, {h}, pBias.kind()));
    if (pQuantised)
      blockQuant(*b.back(), pBias, cb, block * h, h, j < g ? 0 : 1);
  }
  if (pArgs.hasProjections && pArgs.extra) {
    const onnc::Tensor& wp = *pArgs.extra;
    const uint64_t w8 = widthOf(wp);
    if (product(wp.dims) < pShape.directions * p * h)
      fatal(1, "%s: projection weights of dims %s; [%lld, %lld, %lld] expected",
            wp.getName().c_str(), dimsText(wp.dims).c_str(),
            static_cast<long long>(pShape.directions), static_cast<long long>(p),
            static_cast<long long>(h));
    projection.reset(new View(wp, pDirection * p * h * w8, p * h * w8, {p, h, 1, 1}, wp.kind()));
    // Projection weights marked "channel" but carrying a single scale are handled by layer, which
    // passes the entry count check in blockQuant. By channel, each direction owns p entries.
    if (pQuantised)
      blockQuant(*projection, wp, perChannel(wp) && wp.scale.size() > 1, pDirection * p, p,
                 static_cast<size_t>(-1));
  }
}

RecurrentArgs withoutUnreadOutputs(const RecurrentArgs& pArgs, onnc::Value::Type pKind) {
  RecurrentArgs a = pArgs;
  // The loop takes the addresses of the copy's pointers, so clearing one leaves pArgs untouched.
  // An output of another kind that does have a reader is kept, and requireKind can still refuse
  // it.
  for (onnc::Tensor** out : {&a.Y, &a.Yh, &a.Yc})
    if (*out && (*out)->kind() != pKind && (*out)->getUses().empty())
      *out = nullptr;
  return a;
}

void requireKind(const char* pOp, const onnc::Tensor* pTensor, const char* pWhat,
                 onnc::Value::Type pKind) {
  if (pTensor && pTensor->kind() != pKind)
    fatal(1, "%s: %s '%s' holds %s elements; %s expected", pOp, pWhat,
          pTensor->getName().c_str(), onnc::Value::typeName(pTensor->kind()),
          onnc::Value::typeName(pKind));
}

// The result refers to pState, pZeros or the tensor in pHeld, so the caller keeps all three alive,
// and pHeld unchanged, while using it.
const onnc::Tensor& halfState(const char* pOp, const onnc::Tensor* pState, const char* pWhat,
                              const onnc::Tensor& pZeros, std::unique_ptr<Scratch>& pHeld) {
  if (!pState)
    return pZeros;
  if (pState->kind() == onnc::Value::kFloat16)
    return *pState;
  if (pState->kind() != onnc::Value::kFloat)
    fatal(1, "%s: %s '%s' holds %s elements; float16 or float expected", pOp, pWhat,
          pState->getName().c_str(), onnc::Value::typeName(pState->kind()));
  pHeld.reset(new Scratch(onnc::Value::kFloat16, pState->dims));
  // The float16 values are written as their raw 16-bit patterns, hence the uint16_t view of the
  // buffer.
  floatToHalfArray(elements<float>(*pState), elements<uint16_t>(*pHeld), countOf(*pHeld));
  return *pHeld;
}

void requireHalfKernelBias(const char* pOp, const onnc::Tensor* pBias) {
  if (pBias && pBias->kind() != onnc::Value::kFloat16 && pBias->kind() != onnc::Value::kFloat)
    fatal(1, "%s: B '%s' holds %s elements; float16 or float expected", pOp,
          pBias->getName().c_str(), onnc::Value::typeName(pBias->kind()));
}

void refuseLstmForms(const RecurrentArgs& pArgs) {
  const std::string why = lstmFormRefusal(pArgs.P, pArgs.inputForget);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
}

} // namespace interp
} // namespace qelv
