//===- ResizeGeometry.cpp - Ratios, edge pads, tiles and phase kernels ------===//
//
// See ResizeGeometry.h. Source coordinates are taken in the edge-padded
// input (shifted by the leading flags); each phase's window starts at the
// coordinate's floor (linear) or its nearest index (nearest).
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/ResizeGeometry.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace qelv {

using namespace interp;

namespace {

/// a/b in lowest terms (b >= 2).
void reduce(int& pNum, int& pDen) {
  // Both values are copied first because pNum and pDen are overwritten with the result.
  const int a = pNum, b = pDen;
  // Tries the denominators below b in rising order, so the first k that makes k * a / b whole
  // gives lowest terms. For 4/6, k = 3 gives 12 / 6, hence 2/3. If no k fits, the fraction is
  // already in lowest terms and stays as it came.
  for (int k = 1; k < b; ++k)
    if ((k * a) % b == 0) {
      pNum = k * a / b;
      pDen = k;
      return;
    }
}

// Gives the input step per output of one axis as pNum / pDen. Outputs that are pDen apart share
// the same fractional position, so pDen becomes the number of phases of the axis and pNum the
// input stride between two outputs of one phase.
void axisRatio(int pIn, int pOut, bool pAlignCorners, int& pNum, int& pDen) {
  if (!pAlignCorners) {
    pNum = pIn;
    pDen = pOut;
    if (pOut >= 2)
      reduce(pNum, pDen);
  } else if (pIn <= 1) {
    // A single input element gets pDen = pOut, so each output is a phase of its own. pNum then
    // equals pIn, which computeResizePhaseParams takes as the sign to use the whole padded extent
    // as stride.
    pNum = 1;
    pDen = pIn == 1 ? pOut : (pOut >= 2 ? pOut - 1 : 1);
  } else {
    // align_corners maps the first and last outputs onto the first and last inputs, so the step is
    // (in - 1) / (out - 1): 5 to 9 gives 4/8, reduced to 1/2. A single output takes denominator 1
    // to avoid dividing by zero.
    pNum = pIn - 1;
    pDen = pOut <= 1 ? 1 : pOut - 1;
    if (pOut - 1 >= 2)
      reduce(pNum, pDen);
  }
  // The test follows the reduction, so 16 to 8 stays 2/1, while 22 to 11 under align_corners gives
  // 21/10 and falls back to 22/11. The fallback is left unreduced on purpose: pNum == pIn and pDen
  // == pOut together mean one output per phase.
  if (pNum > 7) { // beyond the largest stride: every output its own phase
    pNum = pIn;
    pDen = pOut;
  }
}

/// floor(x + 0.5), halves going down.
int roundHalfDown(float pX) {
  // h is whole exactly when pX ends in one half, and then the lower neighbour is returned: 2.5
  // gives 2, 2.6 gives 3, 0.5 gives 0.
  const float h = pX + 0.5f;
  return std::floor(h) == h ? static_cast<int>(pX - 0.5f) : static_cast<int>(std::floor(h));
}
/// floor(x), one less for a whole x.
int ceilMinusOne(float pX) {
  // Equals ceil(x) - 1: 2.5 gives 2 and 2.0 gives 1. It counts the whole steps that lie strictly
  // inside a distance of x.
  const float f = std::floor(pX);
  return static_cast<int>(f) - (f == pX ? 1 : 0);
}

/// ceil(a / b) of a 64-bit difference, in single precision.
int ceilDivide(int64_t pA, int64_t pB) {
  // A negative quotient rounds toward zero, so -3 / 2 gives -1. Integers beyond 2^24 may be
  // rounded when converted to float.
  return static_cast<int>(std::ceil(static_cast<float>(pA) / static_cast<float>(pB)));
}

/// Round half away from zero.
inline float roundAway(float pV) { return std::round(pV); }

// Converts one tap to the kernel's element type. The integer branch truncates, which loses nothing
// here because its callers pass whole codes or 1.0.
template <typename T>
T storeTap(float pV) {
  if constexpr (std::is_same<T, float>::value)
    return pV;
  else if constexpr (std::is_same<T, float16>::value) {
    // The half-precision bits are produced first and then wrapped, so the value goes through one
    // conversion from float.
    uint16_t h;
    floatToHalfArray(&pV, &h, 1);
    return float16::fromBits(h);
  } else
    return static_cast<T>(static_cast<int32_t>(pV));
}

} // namespace

// Treats the two axes independently. Only align_corners changes the formula; other mode names,
// known or not, use in / out. The mode is checked later, by sourceCoordinates.
int computeResizeRatio(int pInWidth, int pInHeight, int pOutWidth, int pOutHeight,
                       const std::string& pCoordinateMode, int& pNumW, int& pNumH, int& pDenW,
                       int& pDenH) {
  const bool align = pCoordinateMode == "align_corners";
  axisRatio(pInWidth, pOutWidth, align, pNumW, pDenW);
  axisRatio(pInHeight, pOutHeight, align, pNumH, pDenH);
  return 0;
}

// Finds which edges of the input need a replicated row or column, by counting the outputs whose
// source index or linear window would leave the input on that side. Modes without a branch, such
// as align_corners, keep all four pads at zero.
int computeResizeEdgePads(int pInWidth, int pInHeight, int pOutWidth, int pOutHeight,
                          const std::string& pCoordinateMode, const std::string& pMode,
                          const std::string& pNearestMode, int pDenW, int pDenH, int& pLeft,
                          int& pRight, int& pTop, int& pBottom, int& pPhases,
                          std::vector<int64_t>& pFlags) {
  pLeft = pRight = pTop = pBottom = 0;
  // Half the upscaling factor, that is, how many outputs fall within half an input element.
  const float xW = static_cast<float>(pOutWidth) * 0.5f / static_cast<float>(pInWidth);
  const float xH = static_cast<float>(pOutHeight) * 0.5f / static_cast<float>(pInHeight);
  const bool nearest = pMode == "nearest";
  if (pCoordinateMode == "half_pixel" || pCoordinateMode == "pytorch_half_pixel") {
    // Floor can only fall before the first element and ceil only beyond the last. The two rounding
    // modes need no pad: half-pixel coordinates lie strictly between -0.5 and in - 0.5, and so
    // round to an existing index.
    if (nearest && pNearestMode == "floor") {
      pLeft = roundHalfDown(xW);
      pTop = roundHalfDown(xH);
    } else if (nearest && pNearestMode == "ceil") {
      pRight = roundHalfDown(xW);
      pBottom = roundHalfDown(xH);
    } else if (nearest &&
               (pNearestMode == "round_prefer_floor" || pNearestMode == "round_prefer_ceil")) {
    } else {
      // Linear windows can leave the input at both ends. At a factor of 2, xW is 1 and one output
      // per side is affected: output 0 lies at -0.25. At a factor of 3 the count is also 1,
      // because output 1 lies exactly on element 0.
      pLeft = pRight = roundHalfDown(xW);
      pTop = pBottom = roundHalfDown(xH);
    }
  } else if (pCoordinateMode == "asymmetric") {
    // Asymmetric coordinates start at 0, so no leading pad arises. An output needs the trailing
    // pad when o * in / out passes in - 0.5. An exact half stays inside for round_prefer_floor,
    // hence ceil - 1, but goes out for round_prefer_ceil, hence floor.
    if (nearest && pNearestMode == "round_prefer_floor") {
      pRight = ceilMinusOne(xW);
      pBottom = ceilMinusOne(xH);
    } else if (nearest && pNearestMode == "round_prefer_ceil") {
      pRight = static_cast<int>(std::floor(xW));
      pBottom = static_cast<int>(std::floor(xH));
    } else if (nearest && pNearestMode == "floor") {
    } else {
      // Linear and ceil look past the last element as soon as the coordinate exceeds in - 1, which
      // happens for ceil(out / in) - 1 outputs: one at a factor of 2.
      pRight = ceilMinusOne(static_cast<float>(pOutWidth) / static_cast<float>(pInWidth));
      pBottom = ceilMinusOne(static_cast<float>(pOutHeight) / static_cast<float>(pInHeight));
    }
  }
  // The order is top, left, bottom, right, and pFlags must already hold four entries. A flag says
  // only whether the edge is padded, not by how much.
  pFlags[0] = pTop > 0;
  pFlags[1] = pLeft > 0;
  pFlags[2] = pBottom > 0;
  pFlags[3] = pRight > 0;
  pPhases = pDenW * pDenH;
  return 0;
}

// Cuts one phase down to an input tile with rows [pRow0, pRow1) and columns [pCol0, pCol1). It
// finds the phase's windows that lie wholly inside the tile and re-expresses starts and counts
// relative to it.
void computeResizePhaseTile(int pRow0, int pCol0, int pRow1, int pCol1, int, int, int, int,
                            const std::vector<int64_t>& pStart,
                            const std::vector<int64_t>& pOutputOffset,
                            const std::vector<int64_t>& pStrides,
                            const std::vector<int64_t>& pOutputStrides,
                            const std::vector<int64_t>& pKernel,
                            std::vector<int64_t>& pTileStart,
                            std::vector<int64_t>& pTileOutputOffset,
                            const std::vector<int64_t>& pCounts,
                            std::vector<int64_t>& pTileCounts,
                            std::vector<int64_t>& pTileInputExtents,
                            std::vector<int64_t>& pTileOutputExtents, int& pFirstRow,
                            int& pFirstColumn, int& pRowEnd, int& pColumnEnd) {
  // Only the two extent vectors are sized here. The other tile vectors are indexed directly and
  // must already hold a row entry and a column entry.
  if (pTileInputExtents.empty())
    pTileInputExtents.assign(2, 0);
  if (pTileOutputExtents.empty())
    pTileOutputExtents.assign(2, 0);
  const int begin[2] = {pRow0, pCol0}, end[2] = {pRow1, pCol1};
  int* firstOut[2] = {&pFirstRow, &pFirstColumn};
  int* endOut[2] = {&pRowEnd, &pColumnEnd};
  for (int a = 0; a < 2; ++a) {
    const int64_t y0 = pStart[a], s = pStrides[a], k = pKernel[a];
    // The first window that starts at or after the tile's begin; a tile that begins before the
    // phase's first window is held at window 0.
    int first = ceilDivide(begin[a] - y0, s);
    if (first < 0)
      first = 0;
    // One past the last window that ends inside the tile. With y0 = 0, s = 2, k = 2 and the tile
    // [4, 8), first is 2 and last is ceil(7 / 2) = 4, so the windows at 4 and 6 are taken.
    int last = ceilDivide(static_cast<int64_t>(end[a]) - k + 1 - y0, s);
    // A tile that reaches past the phase's last window must not add outputs the phase does not
    // have.
    if (pCounts[a] < last)
      last = static_cast<int>(pCounts[a]);
    *firstOut[a] = static_cast<int>(first * pOutputStrides[a] + pOutputOffset[a]);
    *endOut[a] = static_cast<int>(last * pOutputStrides[a] + pOutputOffset[a] + 1);
    // Counted from the tile's begin instead of the whole input, because the tile is addressed as
    // an input of its own.
    pTileStart[a] = static_cast<int32_t>(y0 + first * s - begin[a]);
    pTileOutputOffset[a] = 0;
    pTileCounts[a] = last - first;
    pTileInputExtents[a] = last * s + y0 + k - 1 - begin[a];
    pTileOutputExtents[a] = *endOut[a] - *firstOut[a];
  }
}

// Searches for a multiplier that represents the weights with less rounding error than pSum does.
// It changes pQuant only when it finds one, so the caller must have filled in valid codes and a
// scale beforehand.
void refineResizeWeightQuant(ResizeWeightQuant& pQuant, int pRange, int pSum) {
  const int n = pQuant.taps * pQuant.groups;
  // Rounds to the 0..255 span of an 8-bit code before the zero point is added; with a zero point
  // of -128 the result fits int8.
  const auto R = [](float v) {
    const float r = std::round(v);
    return r < 0.0f ? 0.0f : (r > 255.0f ? 255.0f : r);
  };
  // The summed absolute error of the weights after rounding at multiplier s and scaling back by 1
  // / s.
  const auto error = [&](int s) {
    float e = 0.0f;
    for (int t = 0; t < n; ++t)
      e += std::fabs(R(pQuant.weights[t] * s) * (1.0f / s) - pQuant.weights[t]);
    return e;
  };
  float best = error(pSum);
  int won = 0, wonSum = 0;
  // Tries at most pRange multipliers, going down from pSum itself and stopping above 25.
  if (pRange > 0 && pSum > 25)
    for (int c = pSum; c > 25 && c > pSum - pRange; --c) {
      int s = 0;
      for (int t = 0; t < n; ++t)
        s += static_cast<int>(R(pQuant.weights[t] * c));
      // If every weight rounds to zero there is no sum to take a reciprocal of, so the candidate
      // is dropped.
      if (s <= 0)
        continue;
      const float e = error(s);
      // The strict comparison keeps the earlier, larger multiplier on a tie, and keeps the
      // caller's codes when nothing beats them.
      if (e < best) {
        best = e;
        won = c;
        wonSum = s;
      }
    }
  if (!won)
    return;
  // The scale comes from the sum of the rounded codes, not from the multiplier that was tried, so
  // the dequantised taps still add up to one and a constant input stays constant.
  pQuant.scale = 1.0f / static_cast<float>(wonSum);
  for (int t = 0; t < n; ++t)
    pQuant.quantised[t] = static_cast<int8_t>(
        static_cast<int32_t>(R(pQuant.weights[t] * won)) + pQuant.zeroPoint);
}

namespace {

/// The integer taps of an int8 (pBits 8) or int16 (14-bit) kernel: codes q
/// with zero point z and scale 1 / sum(q - z).
void quantiseTaps(const float* pTaps, int pCount, bool pInt8, int pRange, int pRows,
                  int32_t* pCodes, int32_t& pZeroPoint, float& pScale) {
  // The reciprocals of the code spans: 255 steps for int8 and 16383 for the 14-bit range
  // -8192..8191.
  const float unit = pInt8 ? 1.0f / 255.0f : 1.0f / 16383.0f;
  const float low = pInt8 ? -128.0f : -8192.0f, high = pInt8 ? 127.0f : 8191.0f;
  float m = pTaps[0];
  for (int t = 1; t < pCount; ++t)
    m = std::max(m, pTaps[t]);
  int32_t z;
  if (pCount == 2) {
    // The two taps sum to one, so 1 - m is the other tap. For taps within 0..1 this makes lo zero
    // and z the lowest code.
    const float lo = std::min(1.0f - m, 0.0f);
    const float range = std::max(m, 0.0f) - lo;
    float s = range * unit;
    if (s == 0.0f)
      s = 1.0f;
    const float v = 1.0f / s;
    // Taps 0.75 and 0.25 in int8 give v = 340, z = -128 and codes 127 and -43. Above the zero
    // point these are 255 and 85, which sum to 340, so the scale 1/340 gives back 0.75 and 0.25.
    z = static_cast<int32_t>(std::min(std::max(roundAway(low - lo * v), low), high));
    for (int t = 0; t < 2; ++t)
      pCodes[t] = static_cast<int32_t>(roundAway(pTaps[t] * v + static_cast<float>(z)));
  } else {
    float s = m * unit;
    // Guards the reciprocal below against a zero step.
    if (s == 0.0f)
      s = 1.0f;
    const float v = 1.0f / s;
    z = static_cast<int32_t>(low);
    for (int t = 0; t < 4; ++t)
      pCodes[t] = static_cast<int32_t>(roundAway(pTaps[t] * v + low));
  }
  // The 14-bit codes are fine enough to be used as rounded; only int8 goes through the search for
  // a better multiplier.
  if (!pInt8) {
    int32_t sum = 0;
    for (int t = 0; t < pCount; ++t)
      sum += static_cast<int16_t>(pCodes[t]) - z;
    pZeroPoint = z;
    pScale = 1.0f / static_cast<float>(sum);
    return;
  }
  ResizeWeightQuant q;
  // Whatever the split, taps * groups equals pCount, and refineResizeWeightQuant uses only that
  // product.
  q.taps = pCount == 4 ? 2 : (pRows == 1 ? 2 : 1);
  q.groups = pCount == 4 ? 2 : (pRows == 1 ? 1 : 2);
  int32_t sum = 0;
  for (int t = 0; t < pCount; ++t) {
    q.weights[t] = pTaps[t];
    q.quantised[t] = static_cast<int8_t>(pCodes[t]);
    sum += pCodes[t] - z;
  }
  q.zeroPoint = z;
  q.scale = 1.0f / static_cast<float>(sum);
  refineResizeWeightQuant(q, pRange, sum);
  // The search may have rewritten the codes, so they are copied back along with the scale. The
  // zero point is not changed by it.
  for (int t = 0; t < pCount; ++t)
    pCodes[t] = q.quantised[t];
  pZeroPoint = z;
  pScale = q.scale;
}

/// The source coordinates of the outputs of one axis, or false for an
/// unknown coordinate_transformation_mode.
bool sourceCoordinates(const std::string& pMode, int pIn, int pOut, int64_t pFlag,
                       std::vector<float>& pCoords) {
  // A size of zero or less yields an empty list, and the loops below do not run.
  pCoords.assign(static_cast<size_t>(pOut > 0 ? pOut : 0), 0.0f);
  const float f = static_cast<float>(pFlag);
  if (pMode == "half_pixel") {
    // Worked in double and narrowed once at the end. From 2 to 4 with a leading pad, output 0
    // gives 0.5 * 0.5 + 0.5 = 0.75, a quarter before the first real element, which sits at index 1
    // of the padded input.
    const double step = pIn * (1.0 / pOut);
    for (int o = 0; o < pOut; ++o)
      pCoords[o] = static_cast<float>((o + 0.5) * step + (pFlag - 0.5));
  } else if (pMode == "pytorch_half_pixel") {
    const float step = static_cast<float>(pIn) * (1.0f / static_cast<float>(pOut));
    // A single output reads the first real element, at index f, instead of the centre of the
    // input.
    for (int o = 0; o < pOut; ++o)
      pCoords[o] = pOut == 1 ? f : (static_cast<float>(o) + 0.5f) * step + (f - 0.5f);
  } else if (pMode == "align_corners") {
    // A single output has no step and stays at 0. Neither this mode nor asymmetric adds the flag,
    // since computeResizeEdgePads gives them no leading pad.
    const float step = pOut == 1 ? 0.0f
                                 : static_cast<float>(pIn - 1) *
                                       (1.0f / static_cast<float>(pOut - 1));
    for (int o = 0; o < pOut; ++o)
      pCoords[o] = static_cast<float>(o) * step;
  } else if (pMode == "asymmetric") {
    const float step = static_cast<float>(pIn) * (1.0f / static_cast<float>(pOut));
    for (int o = 0; o < pOut; ++o)
      pCoords[o] = static_cast<float>(o) * step;
  } else {
    return false;
  }
  return true;
}

} // namespace

// Gives the same positions as sourceCoordinates, but as integer fractions over one denominator and
// without the shift for the leading pad. Any mode other than those tested is treated as
// half_pixel, so the caller has to reject unknown names first.
void exactCoordinates(int pIn, int pOut, const std::string& pCoordinateMode,
                      std::vector<int64_t>& pNumerator, int64_t& pDenominator) {
  pNumerator.assign(static_cast<size_t>(pOut > 0 ? pOut : 0), 0);
  const int64_t in = pIn, out = pOut;
  if (pCoordinateMode == "align_corners") {
    // With a single output the numerators keep their initial zeros and the denominator is 1, which
    // reads element 0.
    pDenominator = out > 1 ? out - 1 : 1;
    for (int64_t o = 0; o < out && out > 1; ++o)
      pNumerator[o] = o * (in - 1);
  } else if (pCoordinateMode == "asymmetric") {
    pDenominator = out;
    for (int64_t o = 0; o < out; ++o)
      pNumerator[o] = o * in;
  } else if (pCoordinateMode == "pytorch_half_pixel" && out == 1) {
    pDenominator = 1;
  } else { // half_pixel: (o + 1/2) in / out - 1/2
    // The formula multiplied through by 2 * out to stay whole. From 2 to 4, output 0 gives (1 * 2
    // - 4) / 8 = -0.25.
    pDenominator = out > 0 ? 2 * out : 1;
    for (int64_t o = 0; o < out; ++o)
      pNumerator[o] = (2 * o + 1) * in - out;
  }
}

// Rounds the fraction in integers, so that exact halves are recognised. The denominator must be
// positive; pIndex is left unset when the mode is unknown.
bool exactNearestIndex(int64_t pNumerator, int64_t pDenominator, const std::string& pNearestMode,
                       int64_t& pIndex) {
  const int64_t n = pNumerator, d = pDenominator;
  // floor(n / d) and the remainder, for n of either sign.
  const int64_t f = n >= 0 ? n / d : -((-n + d - 1) / d), r = n - f * d;
  // With r in 0..d-1, comparing 2 * r with d tells which side of the half the coordinate lies on.
  // 105/10 gives f = 10, r = 5, a tie: round_prefer_floor takes 10 and round_prefer_ceil 11. For
  // -2/8, f = -1 and r = 6, which rounds to 0.
  if (pNearestMode == "floor")
    pIndex = f;
  else if (pNearestMode == "ceil")
    pIndex = r ? f + 1 : f;
  else if (pNearestMode == "round_prefer_floor")
    pIndex = 2 * r <= d ? f : f + 1;
  else if (pNearestMode == "round_prefer_ceil")
    pIndex = 2 * r < d ? f : f + 1;
  else
    return false;
  return true;
}

// Builds one small convolution per phase: its kernel, start, strides, counts and extents. The
// output vectors need two entries per phase, row then column, and pKernels one tensor per phase.
// pDenW and pDenH must not exceed the output sizes, because the coordinates of the first outputs
// are looked up by phase index.
template <typename T>
int computeResizePhaseParams(const onnc::Tensor& pX, int pChannels, int pPerKernel,
                             int pInWidth, int pInHeight, int pOutWidth, int pOutHeight,
                             const std::string& pCoordinateMode, const std::string& pMode,
                             const std::string& pNearestMode, int pDenW, int pDenH, int pNumW,
                             int pNumH, int pLeft, int pRight, int pTop, int pBottom,
                             std::vector<onnc::Tensor>& pKernels, std::vector<int64_t>& pStart,
                             std::vector<int64_t>& pOutputOffset, std::vector<int64_t>& pStrides,
                             std::vector<int64_t>& pOutputStrides, std::vector<int64_t>& pCounts,
                             std::vector<int64_t>& pInputExtents,
                             std::vector<int64_t>& pOutputExtents, std::vector<int64_t>&,
                             std::vector<int64_t>&, std::vector<int64_t> pFlags) {
  std::vector<float> xs, ys;
  if (!sourceCoordinates(pCoordinateMode, pInWidth, pOutWidth, pFlags[1], xs) ||
      !sourceCoordinates(pCoordinateMode, pInHeight, pOutHeight, pFlags[0], ys)) {
    std::printf("coordinate_transformation_mode error\n");
    return -1;
  }
  if (pMode != "nearest" && pMode != "linear") {
    std::printf("mode error\n");
    return -1;
  }
  std::vector<int64_t> rowNumerators, columnNumerators;
  int64_t rowDenominator = 1, columnDenominator = 1;
  exactCoordinates(pInHeight, pOutHeight, pCoordinateMode, rowNumerators, rowDenominator);
  exactCoordinates(pInWidth, pOutWidth, pCoordinateMode, columnNumerators, columnDenominator);
  const int code = pX.kind();
  const bool real = code == onnc::Value::kFloat || code == onnc::Value::kFloat16;
  const int C = pChannels, k = pPerKernel;
  // The number of multipliers refineResizeWeightQuant may try per kernel. It shrinks as the number
  // of phases grows and is held within 48..255, which bounds the total work.
  int range = 5100000 / (pDenW * pDenH);
  range = std::min(std::max(range, 48), 255);
  for (int i = 0; i < pDenW; ++i)
    for (int j = 0; j < pDenH; ++j) {
      // Phases run down the rows first: i is the column phase and j the row phase.
      const int p = i * pDenH + j;
      // When the ratio was not reduced, a phase has one output per axis. A stride of the whole
      // padded extent keeps a second window from fitting.
      const int64_t sH = pNumH == pInHeight ? pInHeight + pFlags[0] + pFlags[2] : pNumH;
      const int64_t sW = pNumW == pInWidth ? pInWidth + pFlags[1] + pFlags[3] : pNumW;
      onnc::Tensor& w = pKernels[p];
      w.setKind(pX.kind());
      w.qmethod = "layer";
      pOutputStrides[2 * p] = pDenH;
      pOutputStrides[2 * p + 1] = pDenW;
      pStrides[2 * p] = sH;
      pStrides[2 * p + 1] = sW;
      pOutputOffset[2 * p] = j;
      pOutputOffset[2 * p + 1] = i;
      // Room for four taps per kernel is reserved before the window size is known; the size
      // attached later covers just the taps in use.
      T* block = static_cast<T*>(std::malloc(static_cast<size_t>(C) * k * 4 * sizeof(T)));
      if (!block)
        fatal(1, "Resize: no memory for the kernel of phase %d", p);
      // The default is a 1x1 window of weight one, which the nearest modes and whole linear
      // coordinates keep.
      float taps[4] = {1.0f, 0.0f, 0.0f, 0.0f};
      int kh = 1, kw = 1;
      // The last row and column of the padded input: a coordinate at or
      // beyond it reads that element alone, as ONNX clamps its source
      // index. align_corners puts the last output on the last input, whose
      // coordinate, rounded, may lie a little beyond it.
      const int64_t lastRow = pInHeight + pFlags[0] + pFlags[2] - 1;
      const int64_t lastColumn = pInWidth + pFlags[1] + pFlags[3] - 1;
      if (pMode == "linear") {
        float x = std::max(xs[i], 0.0f), y = std::max(ys[j], 0.0f);
        if (x >= static_cast<float>(lastColumn))
          x = static_cast<float>(lastColumn);
        if (y >= static_cast<float>(lastRow))
          y = static_cast<float>(lastRow);
        const float x0 = std::floor(x), y0 = std::floor(y);
        pStart[2 * p] = static_cast<int64_t>(y0);
        pStart[2 * p + 1] = static_cast<int64_t>(x0);
        const float dx = x - x0, dy = y - y0;
        // A second tap is needed only for a fractional position on an axis that is really resized.
        // This also keeps the window from reading past the last element, where the clamped
        // coordinate has no fraction.
        kh = dy != 0.0f && pOutHeight != pInHeight ? 2 : 1;
        kw = dx != 0.0f && pOutWidth != pInWidth ? 2 : 1;
        if (kh == 1 && kw == 2) {
          taps[0] = 1.0f - dx;
          taps[1] = dx;
        } else if (kh == 2 && kw == 1) {
          taps[0] = 1.0f - dy;
          taps[1] = dy;
        } else if (kh == 2) {
          // The product of the row and column weights, in row-major order. With dy = 0.25 and dx =
          // 0.5 the taps are 0.375, 0.375, 0.125 and 0.125.
          taps[0] = (1.0f - dy) * (1.0f - dx);
          taps[1] = (1.0f - dy) * dx;
          taps[2] = dy * (1.0f - dx);
          taps[3] = dy * dx;
        }
      } else {
        // The index from the exact coordinate: its single-precision form
        // can lie a hair past an exact half (align_corners' 5 x (21 x 1/10)
        // is 10.500001) and read the next row.
        int64_t r = 0, c = 0;
        if (!exactNearestIndex(rowNumerators[j], rowDenominator, pNearestMode, r) ||
            !exactNearestIndex(columnNumerators[i], columnDenominator, pNearestMode, c)) {
          // The block is not attached to the kernel tensor yet, so it has to be freed here.
          std::free(block);
          std::printf("nearest_mode error\n");
          return -1;
        }
        // The half-pixel modes' coordinates count from the padded input.
        if (pCoordinateMode == "half_pixel" || pCoordinateMode == "pytorch_half_pixel") {
          r += pFlags[0];
          c += pFlags[1];
        }
        pStart[2 * p] = std::min(std::max<int64_t>(r, 0), lastRow);
        pStart[2 * p + 1] = std::min(std::max<int64_t>(c, 0), lastColumn);
      }
      const int count = kh * kw;
      w.dims = {C, k, kh, kw};
      w.data->attachBuffer(block, static_cast<uint64_t>(C) * k * count * sizeof(T), 0, 0, 0);
      T values[4];
      if (real || count == 1) {
        for (int t = 0; t < count; ++t)
          values[t] = storeTap<T>(taps[t]);
        // A single integer tap needs no quantisation: code 1 with zero point 0 and scale 1 is
        // exactly one.
        if (!real) {
          w.zeroPoint = {0};
          w.scale = {1.0f};
          values[0] = storeTap<T>(1.0f);
        }
      } else {
        int32_t codes[4], z;
        float s;
        quantiseTaps(taps, count, code == onnc::Value::kInt8, range, kh, codes, z, s);
        for (int t = 0; t < count; ++t)
          values[t] = storeTap<T>(static_cast<float>(codes[t]));
        w.zeroPoint = {z};
        w.scale = {s};
      }
      // Every channel gets the same taps.
      for (int c = 0; c < C; ++c)
        for (int t = 0; t < count; ++t)
          block[c * count + t] = values[t];
      // The phase's outputs: those of its class that a window of the padded
      // input reaches.
      const int64_t y0 = pStart[2 * p], x0 = pStart[2 * p + 1];
      // How many outputs o have o % pDenH == j. For 10 outputs, 3 phases and j = 1 this is 11 / 3
      // = 3: outputs 1, 4 and 7.
      const int64_t classRows = (pDenH + pOutHeight - j - 1) / pDenH;
      const int64_t classColumns = (pDenW + pOutWidth - i - 1) / pDenW;
      const int64_t rows =
          std::min<int64_t>(classRows, (pTop + pInHeight + pBottom + sH - y0 - kh) / sH);
      const int64_t cols =
          std::min<int64_t>(classColumns, (pLeft + pInWidth + pRight + sW - x0 - kw) / sW);
      // Every output of the phase's class is its to write: one that no
      // window reaches would be left as the output's memory held it.
      if (rows < classRows || cols < classColumns) {
        std::printf("Resize: the windows of phase %d reach %lld of %lld rows and %lld of %lld "
                    "columns\n",
                    p, static_cast<long long>(rows), static_cast<long long>(classRows),
                    static_cast<long long>(cols), static_cast<long long>(classColumns));
        return -1;
      }
      pCounts[2 * p] = rows;
      pCounts[2 * p + 1] = cols;
      // One past the last row the phase reads, and below, one past the last row it writes. Both
      // use the full stride sH, so they must come before the strides are capped.
      pInputExtents[2 * p] = (rows - 1) * sH + y0 + kh;
      pInputExtents[2 * p + 1] = (cols - 1) * sW + x0 + kw;
      pOutputExtents[2 * p] = (rows - 1) * pDenH + j + 1;
      pOutputExtents[2 * p + 1] = (cols - 1) * pDenW + i + 1;
      // With ratios from computeResizeRatio, a stride above 7 occurs only where the phase has one
      // output on that axis. It is never stepped then, so capping it does not change what is read.
      pStrides[2 * p] = std::min<int64_t>(sH, 7);
      pStrides[2 * p + 1] = std::min<int64_t>(sW, 7);
    }
  return 0;
}

// The template is defined in a source file, so each element type that other translation units link
// against has to be instantiated explicitly.
#define QELV_RESIZE_PHASES(T)                                                                  \
  template int computeResizePhaseParams<T>(                                                    \
      const onnc::Tensor&, int, int, int, int, int, int, const std::string&,                   \
      const std::string&, const std::string&, int, int, int, int, int, int, int, int,          \
      std::vector<onnc::Tensor>&, std::vector<int64_t>&, std::vector<int64_t>&,                \
      std::vector<int64_t>&, std::vector<int64_t>&, std::vector<int64_t>&,                     \
      std::vector<int64_t>&, std::vector<int64_t>&, std::vector<int64_t>&,                     \
      std::vector<int64_t>&, std::vector<int64_t>);
QELV_RESIZE_PHASES(float)
QELV_RESIZE_PHASES(float16)
QELV_RESIZE_PHASES(int8_t)
QELV_RESIZE_PHASES(int16_t)
#undef QELV_RESIZE_PHASES

} // namespace qelv
