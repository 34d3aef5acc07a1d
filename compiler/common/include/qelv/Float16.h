//===- Float16.h - IEEE 754 half-precision element type -------------------===//
//
// qelv::float16 holds one binary16 value in 16 bits. The conversions are the
// IEEE ones: binary32 to binary16 rounds to nearest, ties to even (magnitudes
// from 65520 up and the infinities become infinity, values below 2^-14 become
// subnormal halves, a NaN becomes the quiet NaN 0x7E00, the sign is kept);
// binary16 to binary32 is exact.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_FLOAT16_H
#define QELV_FLOAT16_H

#include <cstdint>
#include <cstring>

namespace qelv {

/// binary32 -> binary16 bit pattern.
inline uint16_t floatToHalfBits(float pValue) {
  uint32_t f;
  std::memcpy(&f, &pValue, sizeof(f));
  const uint16_t sign = static_cast<uint16_t>((f >> 16) & 0x8000u);
  const uint32_t absf = f & 0x7FFFFFFFu;
  if (absf > 0x7F800000u)                  // NaN
    return sign | 0x7E00u;
  if (absf >= 0x477FF000u)                 // >= 65520 (rounds past 65504) or inf
    return sign | 0x7C00u;
  if (absf < 0x38800000u) {                // below 2^-14: subnormal half or zero
    if (absf < 0x33000000u)                // below 2^-25: rounds to zero
      return sign;
    const uint32_t exp = absf >> 23;                       // 102 .. 112
    const uint32_t mant = (absf & 0x007FFFFFu) | 0x00800000u;
    const uint32_t shift = 126 - exp;                      // 14 .. 24
    uint32_t half = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half & 1u)))
      ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Normal half: rebias the exponent and round 13 dropped bits to nearest even.
  uint32_t half = ((absf >> 13) - ((127 - 15) << 10));
  const uint32_t rem = absf & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u)))
    ++half;                                // a carry into the exponent is right
  return static_cast<uint16_t>(sign | half);
}

/// binary16 bit pattern -> binary32 (exact).
inline float halfBitsToFloat(uint16_t pBits) {
  const uint32_t sign = static_cast<uint32_t>(pBits & 0x8000u) << 16;
  uint32_t exp = (pBits >> 10) & 0x1Fu;
  uint32_t mant = pBits & 0x3FFu;
  uint32_t f;
  if (exp == 0x1F) {
    f = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    f = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    f = sign;
  } else {                                 // subnormal: normalise
    exp = 113;
    while (!(mant & 0x400u)) {
      mant <<= 1;
      --exp;
    }
    f = sign | (exp << 23) | ((mant & 0x3FFu) << 13);
  }
  float out;
  std::memcpy(&out, &f, sizeof(out));
  return out;
}

/// The 16-bit floating-point element type of float16 tensors.
struct float16 {
  uint16_t bits = 0;

  float16() = default;
  explicit float16(float pValue) : bits(floatToHalfBits(pValue)) {}

  static float16 fromBits(uint16_t pBits) {
    float16 h;
    h.bits = pBits;
    return h;
  }

  explicit operator float() const { return halfBitsToFloat(bits); }
  float toFloat() const { return halfBitsToFloat(bits); }

  bool operator==(const float16& pOther) const { return bits == pOther.bits; }
  bool operator!=(const float16& pOther) const { return bits != pOther.bits; }
};

static_assert(sizeof(float16) == 2, "float16 must be 16 bits");

} // namespace qelv

#endif
