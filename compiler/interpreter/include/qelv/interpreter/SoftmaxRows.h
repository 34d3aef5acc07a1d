//===- SoftmaxRows.h - The float soft-max of rows ---------------------------===//
//
// The float rows of Softmax as the interpreter computes them: m = the row's
// maximum (from the lowest float, a NaN replaced by the next element), e =
// std::exp(x - m) in single precision, s = the plain sum of the e in order,
// y = e x (1 / s). A row of pCount values; pY is pX (in place, as the
// float16 rows are) or does not overlap it.
//
// The AVX2 form gives the same bits: its exponential is a polynomial in
// double precision whose error is far below a float's rounding step, and a
// lane whose value lies near a float rounding boundary (within 2^-32 of the
// value, wider than std::exp's own error before its rounding), whose result
// is below float's normal range or whose input is not a finite value of
// [-110, 0] takes std::exp. A row holding a NaN runs the plain loop whole.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_SOFTMAXROWS_H
#define QELV_INTERPRETER_SOFTMAXROWS_H

#include <cstdint>

namespace qelv {
namespace interp {

/// pE[k] = std::exp(pX[k] - pMax) for pCount values, the form in use.
void softmaxExp(const float* pX, float pMax, float* pE, int64_t pCount);

/// The soft-max of pRows rows of pCount values each, pX into pY.
void softmaxFloatRows(const float* pX, float* pY, int64_t pRows, int64_t pCount);

} // namespace interp
} // namespace qelv

#endif
