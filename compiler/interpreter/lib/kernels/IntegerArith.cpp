//===- IntegerArith.cpp - Whole-number arithmetic of run-time shapes ------===//
//
// Add, Sub, Mul and Div of int64 tensors: the arithmetic a model does on the
// sizes and indices it computes while it runs (a Shape, a Gather of one of
// its extents, a product, a Concat into a Reshape's shape). The results are
// ONNX's: sums, differences and products wrap as two's complement, a
// quotient is truncated toward zero. A zero divisor ends the run.
//
//===----------------------------------------------------------------------===//
#include "Elementwise.h"

#include <qelv/interpreter/Kernels.h>

#include <limits>
#include <type_traits>

namespace qelv {

using namespace interp;

template <typename T>
void computeIntegerArith(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY,
                         IntegerOp pKind) {
  typedef typename std::make_unsigned<T>::type U;
  const T* a = elements<T>(pA);
  const T* b = elements<T>(pB);
  T* y = elements<T>(pY);
  switch (pKind) {
  case IntegerOp::Add:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      y[i] = static_cast<T>(static_cast<U>(a[ia]) + static_cast<U>(b[ib]));
    });
    return;
  case IntegerOp::Sub:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      y[i] = static_cast<T>(static_cast<U>(a[ia]) - static_cast<U>(b[ib]));
    });
    return;
  case IntegerOp::Mul:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      y[i] = static_cast<T>(static_cast<U>(a[ia]) * static_cast<U>(b[ib]));
    });
    return;
  case IntegerOp::Div:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      if (b[ib] == 0)
        fatal(1, "%s: Integer division by zero (element %lld of the divisor)", pOp,
              static_cast<long long>(ib));
      // The one quotient that does not fit wraps, as the product does.
      y[i] = b[ib] == -1 ? static_cast<T>(U(0) - static_cast<U>(a[ia])) : a[ia] / b[ib];
    });
    return;
  }
}

template void computeIntegerArith<int64_t>(const char*, const Tensor&, const Tensor&, Tensor&,
                                           IntegerOp);

} // namespace qelv
