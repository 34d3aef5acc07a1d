//===- IntegerAverage.h - The integer average pool's exact rounding -------===//
//
// The integer average pool multiplies a window's sum by the fixed-point
// coefficients of its counts that the emitters write into the pooling
// registers (the board multiplies by those). In doubles (the pool's general form) the
// products are exact integers while the sum stays below 2^21; there the
// same rounding is done in integer arithmetic, with the reciprocals made
// once per pool.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_INTEGERAVERAGE_H
#define QELV_INTERPRETER_INTEGERAVERAGE_H

#include <qelv/QELVTargetType.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/emit/StagePool.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace qelv {
namespace interp {

/// The coefficient of a count pM >= 1 of an integer average on the target
/// type pTarget, as its emitter writes it: the pooling block of T3 and T4
/// (stagePoolCoefficient, 65536 for a count of 1), the pooling unit of Lite
/// and V2 (poolAverageCoefficient of an integer code, 0xFFFF for 1); 65536 /
/// pM truncated in single precision either way.
inline int64_t averageCoefficient(int32_t pM, uint32_t pTarget) {
  if (pTarget == kTargetT3 || pTarget == kTargetT3Device || pTarget == kTargetT4)
    return static_cast<int64_t>(stagePoolCoefficient(pM));
  return poolAverageCoefficient(0, pM);
}

/// v / 2^s to the nearest integer, ties to even (s >= 1): rne(v x 2^-s)
/// for an integer v below 2^53 in magnitude, where the double is exact.
inline int64_t shiftRoundEven(int64_t pV, int pShift) {
  const int64_t q = pV >> pShift; // floor
  const int64_t half = int64_t(1) << (pShift - 1), rest = pV & ((half << 1) - 1); // v - q 2^s
  return rest > half || (rest == half && (q & 1)) ? q + 1 : q;
}

/// The pool's coefficients of the counts up to a bound, made once for a
/// pool: that of a count m is averageCoefficient(m, target).
struct Reciprocals {
  std::vector<int64_t> of;
  Reciprocals(int32_t pLargest, uint32_t pTarget) : of(static_cast<size_t>(pLargest) + 1, 0) {
    for (int32_t m = 1; m <= pLargest; ++m)
      of[m] = averageCoefficient(m, pTarget);
  }
};

/// The sums below which the double-precision average's products are exact
/// integers below 2^53 (the coefficients are at most 2^16 each).
constexpr int64_t kExactSum = int64_t(1) << 21;

/// The pool's double-precision average (integerAverage in Pool.cpp) in
/// integers, for |pSum| < kExactSum: its doubles hold
/// exact integers there, each truncation keeps them, and each rne of an
/// integer times 2^-16 or 2^-32 is shiftRoundEven, so the results are the
/// same.
inline int64_t exactAverage(int64_t pSum, bool pInclude, int32_t pKh, int32_t pKw, int32_t pRh,
                            int32_t pRw, uint32_t pTarget, const Reciprocals& pR) {
  if (pTarget == 0) {
    if (pInclude)
      return shiftRoundEven(shiftRoundEven(pSum * pR.of[pKw], 16) * pR.of[pKh], 16);
    return shiftRoundEven(pSum * pR.of[pRh * pRw], 16);
  }
  return shiftRoundEven(pSum * pR.of[pInclude ? pKw : pRw] * pR.of[pInclude ? pKh : pRh], 32);
}

} // namespace interp
} // namespace qelv

#endif
