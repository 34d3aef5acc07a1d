//===- IntegerAverage.h - The integer average pool's exact rounding -------===//
//
// The integer average pool divides a window's sum by 16-bit fixed-point
// reciprocals of its counts. In doubles (the pool's general form) the
// products are exact integers while the sum stays below 2^21; there the
// same rounding is done in integer arithmetic, with the reciprocals made
// once per pool.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_INTEGERAVERAGE_H
#define QELV_INTERPRETER_INTEGERAVERAGE_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace qelv {
namespace interp {

/// The NPU's 16-bit reciprocal of a count on the generations after Lite.
inline double recip(int32_t pM) { return pM == 1 ? 65535.0 : std::nearbyint(65536.0 / pM); }

/// v / 2^s to the nearest integer, ties to even (s >= 1): rne(v x 2^-s)
/// for an integer v below 2^53 in magnitude, where the double is exact.
inline int64_t shiftRoundEven(int64_t pV, int pShift) {
  const int64_t q = pV >> pShift; // floor
  const int64_t half = int64_t(1) << (pShift - 1), rest = pV & ((half << 1) - 1); // v - q 2^s
  return rest > half || (rest == half && (q & 1)) ? q + 1 : q;
}

/// The pool's 16-bit reciprocals of the counts up to a bound, made
/// once for a pool: the factor of a count m is nearbyint(65536 / m) on Lite
/// and recip(m) on the later generations.
struct Reciprocals {
  std::vector<int64_t> of;
  Reciprocals(int32_t pLargest, uint32_t pTarget) : of(static_cast<size_t>(pLargest) + 1, 0) {
    for (int32_t m = 1; m <= pLargest; ++m)
      of[m] = static_cast<int64_t>(pTarget == 0 ? std::nearbyint(65536.0 / m) : recip(m));
  }
};

/// The sums below which the double-precision average's products are exact
/// integers below 2^53 (the factors are at most 2^16 each).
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
