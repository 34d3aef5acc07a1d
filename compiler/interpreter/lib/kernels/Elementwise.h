//===- Elementwise.h - Shared loops of the element-wise kernels -----------===//
#ifndef QELV_INTERPRETER_KERNELS_ELEMENTWISE_H
#define QELV_INTERPRETER_KERNELS_ELEMENTWISE_H

#include <qelv/interpreter/KernelSupport.h>

namespace qelv {
namespace interp {

/// pFn(i, a, b) for every element i of Y, a and b the positions of A and B
/// under broadcasting (pCyclic: also extents that divide Y's). Shapes that
/// do not broadcast to Y's end the run with "<pOp>: unsupport input dims".
template <typename Fn>
void forEachBroadcast(const char* pOp, const onnc::Tensor& pA, const onnc::Tensor& pB,
                      const onnc::Tensor& pY, bool pCyclic, Fn pFn) {
  if (countOf(pY) <= 0)
    return;
  Broadcast plan;
  if (!plan.init(pA.dims, pB.dims, pY.dims, pCyclic))
    fatal(1, "%s: unsupport input dims: %s vs %s for an output of %s", pOp,
          dimsText(pA.dims).c_str(), dimsText(pB.dims).c_str(), dimsText(pY.dims).c_str());
  plan.forEach(pFn);
}

/// Count-ratio repetition: with N the larger element count, position i of
/// the result reads element i / (N / nA) of A and i / (N / nB) of B. Counts
/// that do not divide, or N beyond Y's elements, end the run.
template <typename Fn>
void forEachBlock(const char* pOp, const onnc::Tensor& pA, const onnc::Tensor& pB,
                  const onnc::Tensor& pY, Fn pFn) {
  const int64_t na = countOf(pA), nb = countOf(pB);
  const int64_t n = na > nb ? na : nb;
  if (n < 1)
    return;
  if (na < 1 || nb < 1 || n % na != 0 || n % nb != 0 || n > countOf(pY))
    fatal(1, "%s: unsupport input dims: %s vs %s for an output of %s", pOp,
          dimsText(pA.dims).c_str(), dimsText(pB.dims).c_str(), dimsText(pY.dims).c_str());
  const int64_t ra = n / na, rb = n / nb;
  for (int64_t i = 0; i < n; ++i)
    pFn(i, i / ra, i / rb);
}

/// Whether the two shapes broadcast to pY's (extents 1 or equal).
inline bool broadcasts(const onnc::Tensor& pA, const onnc::Tensor& pB, const onnc::Tensor& pY) {
  Broadcast plan;
  return plan.init(pA.dims, pB.dims, pY.dims, false);
}

/// ONNX broadcasting when the shapes broadcast to Y's (a [W] constant of an
/// [N, C, H, W] feature lies along its columns), else the block rule (an
/// operand of the compiler's own, one value per block of the other).
template <typename Fn>
void forEachOperands(const char* pOp, const onnc::Tensor& pA, const onnc::Tensor& pB,
                     const onnc::Tensor& pY, Fn pFn) {
  if (broadcasts(pA, pB, pY))
    forEachBroadcast(pOp, pA, pB, pY, false, pFn);
  else
    forEachBlock(pOp, pA, pB, pY, pFn);
}

/// Writes float results pResult into Y, float or float16 by Y's type.
inline void storeFloatResult(const onnc::Tensor& pResult, onnc::Tensor& pY) {
  if (pY.kind() == onnc::Value::kFloat16) {
    storeHalf(pResult, pY);
    return;
  }
  const int64_t n = countOf(pY);
  const float* r = elements<float>(pResult);
  float* y = elements<float>(pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = r[i];
}

} // namespace interp
} // namespace qelv

#endif
