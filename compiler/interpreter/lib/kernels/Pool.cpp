//===- Pool.cpp - MaxPool, AveragePool, GlobalAveragePool, GlobalMaxPool ---===//
//
// One template computes MaxPool and AveragePool over NCHW planes; the global
// pools are the same with a window of the whole plane. The integer average
// divides as the NPU does, by the fixed-point coefficients its emitter
// writes (averageCoefficient): on Lite each product is rounded at 2^-16 in
// turn, on the later generations the two products are rounded once at 2^-32.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/SimdForm.h>

#include "NormPoolSupport.h"

#include <qelv/interpreter/IntegerAverage.h>
#include <qelv/QELVTargetParams.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/EmitUtils.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace qelv {

using namespace interp;

std::string poolRefusal(const onnc::Tensor::Dimensions& pX, const onnc::Tensor::Dimensions& pY,
                        const Ints& pStrides, const Ints& pKernel, const Ints& pPads, int pAverage) {
  const std::string op = pAverage ? "AveragePool" : "MaxPool";
  if (pX.size() != 4 || pY.size() != 4)
    return op + ": the interpreter pools two-dimensional planes only, not an input of dims " +
           dimsText(pX);
  if (pStrides.size() < 2 || pKernel.size() < 2 || pPads.size() < 2)
    return op + ": strides, kernel_shape and pads need two entries each";
  if (pKernel[0] < 1 || pKernel[1] < 1 || pStrides[0] < 1 || pStrides[1] < 1)
    return op + ": invalid kernel_shape " + dimsText(pKernel) + " or strides " + dimsText(pStrides);
  return std::string();
}

namespace {

struct Window {
  int32_t kh, kw, sh, sw, top, left;
  int32_t bottom = 0, right = 0; ///< the end pads
};

/// Of the kernel's pK rows (or columns) from pStart on, those inside the
/// padded plane, which ends at pEnd (the plane and its end pad): the
/// kernel's extent, but for a last window that ceil_mode lets reach past
/// the end pad. count_include_pad counts the pads, not what lies beyond.
inline int32_t paddedSpan(int32_t pStart, int32_t pK, int32_t pEnd) {
  return std::min(pStart + pK, pEnd) - pStart;
}

/// The factor of a float average with count_include_pad: one over the
/// window's rows times columns inside the padded plane (the kernel's whole
/// area for every window but a ceil_mode one at the end).
inline float includedScale(const Window& pW, int32_t pRows, int32_t pCols, float pWhole) {
  return pRows == pW.kh && pCols == pW.kw ? pWhole
                                          : 1.0f / static_cast<float>(std::max(pRows * pCols, 1));
}

/// Rows [y0, y1) and columns [x0, x1) of output (oy, ox), clipped to X.
inline void clip(const Window& pW, int32_t pH, int32_t pWidth, int32_t pOy, int32_t pOx,
                 int32_t& pY0, int32_t& pY1, int32_t& pX0, int32_t& pX1) {
  const int32_t y = pOy * pW.sh - pW.top, x = pOx * pW.sw - pW.left;
  pY0 = y > 0 ? y : 0;
  pY1 = y + pW.kh < pH ? y + pW.kh : pH;
  pX0 = x > 0 ? x : 0;
  pX1 = x + pW.kw < pWidth ? x + pW.kw : pWidth;
}

/// The output columns [pA, pB) whose windows lie whole in X's pWidth columns.
inline void innerColumns(const Window& pW, int32_t pWidth, int32_t OW, int32_t& pA, int32_t& pB) {
  pA = std::min<int32_t>(OW, (pW.left + pW.sw - 1) / pW.sw);
  pB = std::max<int32_t>(
      pA, std::min<int32_t>(OW, pWidth >= pW.kw - pW.left ? (pWidth - pW.kw + pW.left) / pW.sw + 1 : 0));
}

/// rne(v): the double v to the nearest integer, ties to even.
inline int64_t rne(double pV) { return static_cast<int64_t>(std::nearbyint(pV)); }

/// The integer average of S over the window (Lite when pTarget is 0).
int64_t integerAverage(int64_t pSum, bool pInclude, int32_t pKh, int32_t pKw, int32_t pRh,
                       int32_t pRw, uint32_t pTarget) {
  const double r16 = 1.0 / 65536.0, r32 = r16 * r16;
  auto coefficient = [pTarget](int32_t pM) {
    return static_cast<double>(averageCoefficient(pM, pTarget));
  };
  if (pTarget == 0) {
    if (pInclude) {
      const int64_t t1 = static_cast<int64_t>(pSum * coefficient(pKw));
      const int64_t x1 = rne(t1 * r16);
      const int64_t t2 = static_cast<int64_t>(x1 * coefficient(pKh));
      return rne(t2 * r16);
    }
    return rne(static_cast<int64_t>(pSum * coefficient(pRh * pRw)) * r16);
  }
  const int32_t a = pInclude ? pKw : pRw, b = pInclude ? pKh : pRh;
  const int64_t t1 = static_cast<int64_t>(pSum * coefficient(a));
  const int64_t t2 = static_cast<int64_t>(t1 * coefficient(b));
  return rne(t2 * r32);
}

void checkPlanes(const Tensor& pX, const Tensor& pY, const Ints& pStrides, const Ints& pKernel,
                 const Ints& pPads, int pAverage) {
  const std::string why = poolRefusal(pX.dims, pY.dims, pStrides, pKernel, pPads, pAverage);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
}

/// Values pFrom + 2t (t < 16) of a row, of which those before pSpan exist.
__attribute__((target("avx512f"), always_inline)) inline __m512
rowPair(const float* pRow, int64_t pFrom, int64_t pSpan, __m512i pEvens) {
  const int64_t avail = pSpan - pFrom;
  const __mmask16 lo = avail >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << avail) - 1);
  const __mmask16 hi = avail >= 32   ? 0xFFFF
                       : avail <= 16 ? 0
                                     : static_cast<__mmask16>((1u << (avail - 16)) - 1);
  const __m512 a = _mm512_maskz_loadu_ps(lo, pRow + pFrom);
  const __m512 b = _mm512_maskz_loadu_ps(hi, pRow + pFrom + 16);
  return _mm512_permutex2var_ps(a, pEvens, b);
}

/// floatRow at a column stride of 2 on an AVX-512 processor: 16 outputs at
/// a time, each window column's values taken from two loads of the row by
/// one permutation, the running value kept in a register over the window.
/// Each lane takes its window's values in floatRow's order, with the same
/// comparison (v > best) or sum, so the bits are floatRow's.
__attribute__((target("avx512f"))) void
floatRowPairs(const float* pPlane, float* pOut, const Window& pW, int32_t pWidth, int32_t pY0,
              int32_t pY1, int32_t pA, int32_t pB, int pAverage, float pScale, float pCount,
              bool pInclude) {
  const int64_t n = pB - pA;
  const float* base = pPlane + (static_cast<int64_t>(pA) * 2 - pW.left);
  const int64_t span = 2 * (n - 1) + pW.kw; // the row's values the windows read
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512 scale = _mm512_set1_ps(pScale), count = _mm512_set1_ps(pCount);
  // Four blocks of 16 outputs side by side, so that the comparisons of one
  // do not wait for those of the one before.
  constexpr int kBlocks = 4;
  for (int64_t j0 = 0; j0 < n; j0 += 16 * kBlocks) {
    const int blocks = static_cast<int>(std::min<int64_t>(kBlocks, (n - j0 + 15) / 16));
    __m512 acc[kBlocks];
    for (int q = 0; q < kBlocks; ++q)
      acc[q] = pAverage || q >= blocks
                   ? _mm512_setzero_ps()
                   : rowPair(base + static_cast<int64_t>(pY0) * pWidth, 2 * (j0 + 16 * q), span,
                             evens);
    for (int32_t r = pY0; r < pY1; ++r) {
      const float* row = base + static_cast<int64_t>(r) * pWidth;
      for (int32_t c = 0; c < pW.kw; ++c)
        for (int q = 0; q < blocks; ++q) {
          const __m512 v = rowPair(row, 2 * (j0 + 16 * q) + c, span, evens);
          if (pAverage)
            acc[q] = _mm512_add_ps(acc[q], v);
          else
            acc[q] = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, acc[q], _CMP_GT_OQ), acc[q], v);
        }
    }
    for (int q = 0; q < blocks; ++q) {
      const int64_t at = j0 + 16 * q, lanes = std::min<int64_t>(16, n - at);
      __m512 out = acc[q];
      if (pAverage)
        out = pInclude ? _mm512_mul_ps(out, scale) : _mm512_div_ps(out, count);
      _mm512_mask_storeu_ps(pOut + pA + at, static_cast<__mmask16>((1u << lanes) - 1), out);
    }
  }
}

/// The float windows of output row pOy that lie whole in X's columns
/// (columns [pA, pB)), all at once: each lane takes the window's values in
/// the order of the scalar path below (row by row, column by column), so
/// every output keeps its bits. A maximum keeps the first of equal values
/// and passes no NaN but a first one, as `v > best` does.
QELV_FORM_BODY void
floatRowBody(const float* pPlane, float* pOut, float* pAcc, const Window& pW, int32_t pWidth,
         int32_t pY0, int32_t pY1, int32_t pA, int32_t pB, int pAverage, float pScale,
         float pCount, bool pInclude) {
  // QELV_SIMD below avx512 keeps an AVX-512 processor on the loops below
  // (the same bits).
  if (pW.sw == 2 && simdAllows(kSimdAvx512)) {
    floatRowPairs(pPlane, pOut, pW, pWidth, pY0, pY1, pA, pB, pAverage, pScale, pCount, pInclude);
    return;
  }
  const int64_t sw = pW.sw;
  const int64_t n = pB - pA;
  const float* base = pPlane + (static_cast<int64_t>(pA) * sw - pW.left);
  if (!pAverage) {
    const float* first = base + static_cast<int64_t>(pY0) * pWidth;
    for (int64_t j = 0; j < n; ++j)
      pAcc[j] = first[j * sw];
  } else {
    std::fill(pAcc, pAcc + n, 0.0f);
  }
  if (sw == 2) {
    // At a column stride of 2, each row is first split into its even and
    // odd columns, so that every window column is read contiguously: value
    // j of column c is row[2j + c], which is halves[c % 2][j + c / 2].
    thread_local std::vector<float> halves;
    const int64_t span = 2 * (n - 1) + pW.kw; // the row's values the windows read
    const int64_t half = (span + 1) / 2;
    if (halves.size() < static_cast<size_t>(2 * half))
      halves.resize(static_cast<size_t>(2 * half));
    float* even = halves.data();
    float* odd = even + half;
    for (int32_t r = pY0; r < pY1; ++r) {
      const float* row = base + static_cast<int64_t>(r) * pWidth;
      for (int64_t i = 0; i < span / 2; ++i) {
        even[i] = row[2 * i];
        odd[i] = row[2 * i + 1];
      }
      if (span % 2)
        even[span / 2] = row[span - 1];
      for (int32_t c = 0; c < pW.kw; ++c) {
        const float* v = (c % 2 ? odd : even) + c / 2;
        if (pAverage)
          for (int64_t j = 0; j < n; ++j)
            pAcc[j] += v[j];
        else
          for (int64_t j = 0; j < n; ++j)
            pAcc[j] = v[j] > pAcc[j] ? v[j] : pAcc[j];
      }
    }
  } else {
    for (int32_t r = pY0; r < pY1; ++r)
      for (int32_t c = 0; c < pW.kw; ++c) {
        const float* v = base + static_cast<int64_t>(r) * pWidth + c;
        if (pAverage)
          for (int64_t j = 0; j < n; ++j)
            pAcc[j] += v[j * sw];
        else
          for (int64_t j = 0; j < n; ++j)
            pAcc[j] = v[j * sw] > pAcc[j] ? v[j * sw] : pAcc[j];
      }
  }
  if (!pAverage)
    std::copy(pAcc, pAcc + n, pOut + pA);
  else if (pInclude)
    for (int64_t j = 0; j < n; ++j)
      pOut[pA + j] = pAcc[j] * pScale;
  else
    for (int64_t j = 0; j < n; ++j)
      pOut[pA + j] = pAcc[j] / pCount;
}

/// The window sums of a float AveragePool at stride 1 on a copy of the
/// plane with its padding written out as zeros (pPadded, pWidth wide): the
/// sums run over the whole plane tap by tap, window row then column, on
/// rows pWidth long (the columns past the output's are dropped). Each
/// output takes the values of its window in the scalar path's order; the
/// padding adds +0, which leaves a sum that started at +0 as it is (no
/// IEEE sum of these terms gives -0), so the bits are those of the clipped
/// windows.
QELV_FORM_BODY void
averageUnstridedBody(const float* pPadded, int64_t pWidth, float* pAcc, int32_t pRows, int32_t pKh,
                 int32_t pKw) {
  const int64_t n = static_cast<int64_t>(pRows) * pWidth;
  std::fill(pAcc, pAcc + n, 0.0f);
  for (int32_t r = 0; r < pKh; ++r)
    for (int32_t c = 0; c < pKw; ++c) {
      const float* in = pPadded + r * pWidth + c;
      for (int64_t q = 0; q < n; ++q)
        pAcc[q] += in[q];
    }
}

/// One plane at a time copied with its padding written out as pPad (a
/// plane `width` wide, with room behind it for the reads of the columns
/// past the output's on the last rows), and the running values of the
/// output's rows at that width. Kept by the thread from one pool to the
/// next.
struct PaddedPlanes {
  int64_t width;
  float* padded;
  float* acc;
  const Window& window;
  int32_t H, W;

  PaddedPlanes(int32_t pH, int32_t pW, int32_t OH, int32_t OW, const Window& pWindow, float pPad)
      : width(std::max(OW + pWindow.kw - 1, pW + pWindow.left)), window(pWindow), H(pH), W(pW) {
    const int32_t height = std::max(OH + pWindow.kh - 1, pH + pWindow.top);
    thread_local std::vector<float> paddedPlane, values;
    const size_t room = static_cast<size_t>(height * width + width + pWindow.kw);
    if (paddedPlane.size() < room)
      paddedPlane.resize(room);
    if (values.size() < static_cast<size_t>(OH * width))
      values.resize(static_cast<size_t>(OH * width));
    std::fill(paddedPlane.begin(), paddedPlane.begin() + room, pPad);
    padded = paddedPlane.data();
    acc = values.data();
  }

  /// Copies plane pX inside the padding.
  void load(const float* pX) {
    for (int32_t ih = 0; ih < H; ++ih)
      std::copy(pX + static_cast<int64_t>(ih) * W, pX + static_cast<int64_t>(ih + 1) * W,
                padded + (ih + window.top) * width + window.left);
  }
};

/// The running maxima of a float MaxPool at stride 1 over a copy of the
/// plane whose padding is -inf (pPadded, pWidth wide): tap by tap, window
/// row then column, on rows pWidth long. Each maximum starts at its
/// window's first value inside X (pAcc holds it), as the scalar path's does,
/// and takes the window's values in that path's order by v > best; -inf
/// never passes that test, so the padding changes nothing.
QELV_FORM_BODY void
maxUnstridedBody(const float* pPadded, int64_t pWidth, float* pAcc, int32_t pRows, int32_t pKh,
             int32_t pKw) {
  const int64_t n = static_cast<int64_t>(pRows) * pWidth;
  for (int32_t r = 0; r < pKh; ++r)
    for (int32_t c = 0; c < pKw; ++c) {
      const float* in = pPadded + r * pWidth + c;
      for (int64_t q = 0; q < n; ++q)
        pAcc[q] = in[q] > pAcc[q] ? in[q] : pAcc[q];
    }
}

/// A float MaxPool at stride 1 whose every window reaches into X, plane by
/// plane through maxUnstrided.
void maxPlanes(const float* pX, float* pY, int32_t pPlanes, int32_t H, int32_t W, int32_t OH,
               int32_t OW, const Window& pW) {
  PaddedPlanes planes(H, W, OH, OW, pW, -std::numeric_limits<float>::infinity());
  const int64_t width = planes.width;
  std::fill(planes.acc, planes.acc + OH * width, -std::numeric_limits<float>::infinity());
  for (int32_t p = 0; p < pPlanes; ++p) {
    const float* x = pX + static_cast<int64_t>(p) * H * W;
    planes.load(x);
    // The first value inside X of each window: its top left corner, moved
    // into X.
    for (int32_t oy = 0; oy < OH; ++oy) {
      const float* row = x + static_cast<int64_t>(std::max(oy - pW.top, 0)) * W;
      float* start = planes.acc + oy * width;
      for (int32_t ox = 0; ox < OW; ++ox)
        start[ox] = row[std::max(ox - pW.left, 0)];
    }
    runInForm<maxUnstridedBody>(planes.padded, width, planes.acc, OH, pW.kh, pW.kw);
    float* y = pY + static_cast<int64_t>(p) * OH * OW;
    for (int32_t oy = 0; oy < OH; ++oy)
      std::copy(planes.acc + oy * width, planes.acc + oy * width + OW, y + static_cast<int64_t>(oy) * OW);
  }
}

/// The averages of one plane from its window sums (pRows rows of pCount,
/// pWidth apart in pSums): sum * q when the padding counts, else sum /
/// (rows x columns of the window inside X), and 0 for a window of padding
/// only (pInside 0).
QELV_FORM_BODY void
divideSumsBody(const float* pSums, int64_t pWidth, const float* pDivisor, const float* pInside,
           float* pOut, int32_t pRows, int32_t pCount, bool pInclude, float pQ) {
  for (int32_t r = 0; r < pRows; ++r) {
    const float* sums = pSums + r * pWidth;
    const float* divisor = pDivisor + static_cast<int64_t>(r) * pCount;
    const float* inside = pInside + static_cast<int64_t>(r) * pCount;
    float* out = pOut + static_cast<int64_t>(r) * pCount;
    if (pInclude)
      for (int32_t i = 0; i < pCount; ++i)
        out[i] = inside[i] != 0.0f ? sums[i] * pQ : 0.0f;
    else
      for (int32_t i = 0; i < pCount; ++i) {
        const float v = sums[i] / divisor[i];
        out[i] = inside[i] != 0.0f ? v : 0.0f;
      }
  }
}

/// A float AveragePool at stride 1, plane by plane through averageUnstrided;
/// each sum is then divided as the scalar path divides it (a window of
/// padding only gives 0).
void averagePlanes(const float* pX, float* pY, int32_t pPlanes, int32_t H, int32_t W, int32_t OH,
                   int32_t OW, const Window& pW, bool pInclude) {
  PaddedPlanes planes(H, W, OH, OW, pW, 0.0f);
  // The divisor of each output: rows times columns of its window inside X.
  std::vector<int32_t> rows(static_cast<size_t>(OH)), cols(static_cast<size_t>(OW));
  for (int32_t oy = 0; oy < OH; ++oy) {
    const int32_t y = oy - pW.top;
    rows[oy] = std::min(y + pW.kh, H) - std::max(y, 0);
  }
  for (int32_t ox = 0; ox < OW; ++ox) {
    const int32_t x = ox - pW.left;
    cols[ox] = std::min(x + pW.kw, W) - std::max(x, 0);
  }
  // Per output: its divisor, and whether its window reaches into X.
  std::vector<float> divisor(static_cast<size_t>(OH) * OW), inside(divisor.size());
  for (int32_t oy = 0; oy < OH; ++oy)
    for (int32_t ox = 0; ox < OW; ++ox) {
      const bool in = rows[oy] > 0 && cols[ox] > 0;
      divisor[static_cast<size_t>(oy) * OW + ox] = in ? static_cast<float>(rows[oy] * cols[ox]) : 1.0f;
      inside[static_cast<size_t>(oy) * OW + ox] = in ? 1.0f : 0.0f;
    }
  const float q = 1.0f / static_cast<float>(pW.kh * pW.kw);
  for (int32_t p = 0; p < pPlanes; ++p) {
    planes.load(pX + static_cast<int64_t>(p) * H * W);
    runInForm<averageUnstridedBody>(planes.padded, planes.width, planes.acc, OH, pW.kh, pW.kw);
    runInForm<divideSumsBody>(planes.acc, planes.width, divisor.data(), inside.data(),
               pY + static_cast<int64_t>(p) * OH * OW, OH, OW, pInclude, q);
  }
}

/// A float pool whose one window is the whole plane (a global pool, or a
/// kernel as large as an unpadded plane), eight planes side by side: each
/// plane's values are taken in their order, as by the row path (a sum from
/// +0, or a maximum from the first value by v > best), then divided as the
/// row path divides them.
void wholePlanes(const float* pX, float* pY, int64_t pPlanes, int64_t pSize, int pAverage,
                 bool pInclude, float pQ) {
  constexpr int64_t kSide = 8;
  const float count = static_cast<float>(pSize);
  for (int64_t p0 = 0; p0 < pPlanes; p0 += kSide) {
    const int64_t side = std::min(kSide, pPlanes - p0);
    const float* x = pX + p0 * pSize;
    float acc[kSide];
    for (int64_t q = 0; q < side; ++q)
      acc[q] = pAverage ? 0.0f : x[q * pSize];
    if (side == kSide) {
      for (int64_t i = 0; i < pSize; ++i)
        for (int64_t q = 0; q < kSide; ++q) {
          const float v = x[q * pSize + i];
          acc[q] = pAverage ? acc[q] + v : (v > acc[q] ? v : acc[q]);
        }
    } else {
      for (int64_t q = 0; q < side; ++q)
        for (int64_t i = 0; i < pSize; ++i) {
          const float v = x[q * pSize + i];
          acc[q] = pAverage ? acc[q] + v : (v > acc[q] ? v : acc[q]);
        }
    }
    for (int64_t q = 0; q < side; ++q)
      pY[p0 + q] = !pAverage ? acc[q] : pInclude ? acc[q] * pQ : acc[q] / count;
  }
}

/// An integer max pool without indices, plane by plane: for each output
/// row the largest value of each column over the window's rows, then of
/// each window's columns over those. Integers have no ties to tell apart,
/// so any order gives the element loop's maxima; a window of padding only
/// gives the zero point, as there.
/// pColumns[c] = max(pColumns[c], pRow[c]) for c < pCount.
template <typename T>
QELV_FORM_BODY void maxRowIntoBody(T* pColumns, const T* pRow, int32_t pCount) {
  for (int32_t c = 0; c < pCount; ++c)
    pColumns[c] = pRow[c] > pColumns[c] ? pRow[c] : pColumns[c];
}

/// pOut[j] = the largest of pColumns[j pStride + k], k < pKw, for j < pCount.
template <typename T>
QELV_FORM_BODY void windowMaximaBody(const T* pColumns, T* pOut, int32_t pCount,
                                     int32_t pStride, int32_t pKw) {
  if (pStride == 1) {
    std::copy(pColumns, pColumns + pCount, pOut);
    for (int32_t k = 1; k < pKw; ++k)
      for (int32_t j = 0; j < pCount; ++j)
        pOut[j] = pColumns[j + k] > pOut[j] ? pColumns[j + k] : pOut[j];
  } else if (pStride == 2) {
    for (int32_t j = 0; j < pCount; ++j)
      pOut[j] = pColumns[2 * j];
    for (int32_t k = 1; k < pKw; ++k)
      for (int32_t j = 0; j < pCount; ++j)
        pOut[j] = pColumns[2 * j + k] > pOut[j] ? pColumns[2 * j + k] : pOut[j];
  } else {
    for (int32_t j = 0; j < pCount; ++j) {
      const T* w = pColumns + static_cast<int64_t>(j) * pStride;
      T best = w[0];
      for (int32_t k = 1; k < pKw; ++k)
        best = w[k] > best ? w[k] : best;
      pOut[j] = best;
    }
  }
}

template <typename T>
void integerMaxPlanes(const T* pX, T* pY, int64_t pPlanes, int32_t H, int32_t W, int32_t OH,
                      int32_t OW, const Window& pW, int32_t pZeroPoint) {
  int32_t innerA, innerB;
  innerColumns(pW, W, OW, innerA, innerB);
  std::vector<T> columns(static_cast<size_t>(W));
  for (int64_t p = 0; p < pPlanes; ++p) {
    const T* plane = pX + p * H * W;
    T* out = pY + p * OH * OW;
    for (int32_t oy = 0; oy < OH; ++oy, out += OW) {
      int32_t y0, y1, x0, x1;
      clip(pW, H, W, oy, 0, y0, y1, x0, x1);
      if (y1 <= y0) {
        std::fill(out, out + OW, static_cast<T>(pZeroPoint));
        continue;
      }
      std::copy(plane + static_cast<int64_t>(y0) * W, plane + static_cast<int64_t>(y0 + 1) * W,
                columns.begin());
      for (int32_t r = y0 + 1; r < y1; ++r) {
        const T* row = plane + static_cast<int64_t>(r) * W;
        runInForm<maxRowIntoBody<T>>(columns.data(), row, W);
      }
      for (int32_t ox = 0; ox < OW; ++ox) {
        if (ox == innerA && innerB > innerA) {
          runInForm<windowMaximaBody<T>>(columns.data() + (static_cast<int64_t>(innerA) * pW.sw - pW.left),
                       out + innerA, innerB - innerA, pW.sw, pW.kw);
          ox = innerB - 1;
          continue;
        }
        clip(pW, H, W, oy, ox, y0, y1, x0, x1);
        if (x1 <= x0) {
          out[ox] = static_cast<T>(pZeroPoint);
          continue;
        }
        T best = columns[x0];
        for (int32_t c = x0 + 1; c < x1; ++c)
          best = columns[c] > best ? columns[c] : best;
        out[ox] = best;
      }
    }
  }
}

/// An integer average pool without indices, plane by plane: for each
/// output row the sum of each column over the window's rows, then of each
/// window's columns over those (integer sums: any order gives the element
/// loop's), averaged by exactAverage, or by integerAverage where a sum is
/// too large for it. Windows are clipped, padded and counted as in the
/// element loop of pool.
template <typename T>
void integerAveragePlanes(const T* pX, T* pY, int64_t pPlanes, int32_t H, int32_t W, int32_t OH,
                          int32_t OW, const Window& pW, int32_t pZeroPoint, bool pCountIncludePad,
                          uint32_t pTarget) {
  std::vector<int32_t> x0(static_cast<size_t>(OW)), x1(static_cast<size_t>(OW));
  for (int32_t ox = 0; ox < OW; ++ox) {
    int32_t y0, y1;
    clip(pW, H, W, 0, ox, y0, y1, x0[ox], x1[ox]);
  }
  const Reciprocals r(pTarget == 0 ? std::max(pW.kh * pW.kw, std::max(pW.kh, pW.kw))
                                   : std::max(pW.kh, pW.kw),
                      pTarget);
  const bool leading = pW.top == 0 && pW.left == 0;
  std::vector<int32_t> columns(static_cast<size_t>(W));
  for (int64_t p = 0; p < pPlanes; ++p) {
    const T* plane = pX + p * H * W;
    T* out = pY + p * OH * OW;
    for (int32_t oy = 0; oy < OH; ++oy, out += OW) {
      int32_t y0, y1, c0, c1;
      clip(pW, H, W, oy, 0, y0, y1, c0, c1);
      const int32_t rh = y1 - y0;
      if (rh <= 0) {
        std::fill(out, out + OW, static_cast<T>(pZeroPoint));
        continue;
      }
      const T* first = plane + static_cast<int64_t>(y0) * W;
      for (int32_t c = 0; c < W; ++c)
        columns[c] = first[c];
      for (int32_t row = y0 + 1; row < y1; ++row) {
        const T* v = plane + static_cast<int64_t>(row) * W;
        for (int32_t c = 0; c < W; ++c)
          columns[c] += v[c];
      }
      for (int32_t ox = 0; ox < OW; ++ox) {
        const int32_t rw = x1[ox] - x0[ox];
        if (rw <= 0) {
          out[ox] = static_cast<T>(pZeroPoint);
          continue;
        }
        int64_t sum = 0;
        for (int32_t c = x0[ox]; c < x1[ox]; ++c)
          sum += columns[c];
        const bool include = pCountIncludePad || (leading && rh == pW.kh && rw == pW.kw);
        // An including window counts the pads, not what lies past them.
        const int32_t ph = include ? paddedSpan(oy * pW.sh - pW.top, pW.kh, H + pW.bottom) : rh;
        const int32_t pw = include ? paddedSpan(ox * pW.sw - pW.left, pW.kw, W + pW.right) : rw;
        if (include)
          sum += static_cast<int64_t>(ph * pw - rh * rw) * pZeroPoint;
        out[ox] = static_cast<T>(sum < kExactSum && sum > -kExactSum
                                     ? exactAverage(sum, include, ph, pw, rh, rw, pTarget, r)
                                     : integerAverage(sum, include, ph, pw, rh, rw, pTarget));
      }
    }
  }
}

/// The blocks (rows, columns) in which the NPU averages the integer planes
/// of pX over the window pW, or {0, 0} where it averages a window at once
/// (or the pool runs on the CPU). The emitters cut a window of the whole
/// plane, unpadded, beyond the pooling unit's kernel limit into near-equal
/// blocks of at most that extent, weigh each block and then sum the blocks'
/// results: on Lite and V2 the pooling unit, where the last task's kernel
/// holds every block (Lite: at most the limit of them along each axis); on
/// T3 and T4 the pooling block, while the block's kernel fields hold the
/// blocks and the input, whose pixels take the block results, has no other
/// reader.
std::pair<int32_t, int32_t> averageBlocks(const Tensor& pX, const Window& pW, int32_t H, int32_t W,
                                          int32_t OH, int32_t OW, uint32_t pTarget) {
  QELVTargetParams params;
  if (!makeTargetParams(params, generationOfType(pTarget, true)))
    return {0, 0};
  const int32_t limit = params.hw_param_64;
  if (OH != 1 || OW != 1 || pW.kh != H || pW.kw != W || pW.top || pW.left || pW.bottom ||
      pW.right || limit < 1 || (H <= limit && W <= limit))
    return {0, 0};
  const int32_t rows = (H + limit - 1) / limit, columns = (W + limit - 1) / limit;
  if (pTarget == kTargetLite)
    return rows > limit || columns > limit ? std::make_pair(0, 0) : std::make_pair(rows, columns);
  if (pTarget == kTargetV2)
    return {rows, columns};
  const int32_t tiles = pTarget == kTargetT4 ? 8 : 16;
  if (rows > tiles || columns > tiles || pX.getUses().size() > 1)
    return {0, 0};
  return {rows, columns};
}

/// pSum x pCw x pCh, its rounding the pooling unit's: Lite rounds after
/// each product at 2^-16, the other generations once at 2^-32.
inline int64_t weighedAverage(int64_t pSum, int64_t pCw, int64_t pCh, uint32_t pTarget) {
  if (pTarget == kTargetLite)
    return shiftRoundEven(shiftRoundEven(pSum * pCw, 16) * pCh, 16);
  return shiftRoundEven(pSum * pCw * pCh, 32);
}

/// The integer average of each whole plane in pBlocks blocks, as the NPU's
/// tasks compute it (poolBlockCoefficients): each block's sum by the
/// coefficients of the largest block, stored in the element type, then the
/// sum of the block results by the last task's coefficients.
template <typename T>
void blockAveragePlanes(const T* pX, T* pY, int64_t pPlanes, int32_t H, int32_t W,
                        std::pair<int32_t, int32_t> pBlocks, uint32_t pTarget) {
  const std::vector<int32_t> rows = splitEvenly(H, pBlocks.first), cols = splitEvenly(W, pBlocks.second);
  const bool stage = pTarget != kTargetLite && pTarget != kTargetV2;
  const PoolBlockCoefficients k = poolBlockCoefficients(0, pBlocks.first, H, pBlocks.second, W, stage);
  for (int64_t p = 0; p < pPlanes; ++p) {
    const T* plane = pX + p * H * W;
    int64_t total = 0;
    int32_t r0 = 0;
    for (int32_t h : rows) {
      int32_t c0 = 0;
      for (int32_t w : cols) {
        int64_t sum = 0;
        for (int32_t r = r0; r < r0 + h; ++r)
          for (int32_t c = c0; c < c0 + w; ++c)
            sum += plane[static_cast<int64_t>(r) * W + c];
        total += saturate<T>(weighedAverage(sum, k.columnBlock, k.rowBlock, pTarget));
        c0 += w;
      }
      r0 += h;
    }
    pY[p] = saturate<T>(weighedAverage(total, k.columnLast, k.rowLast, pTarget));
  }
}

template <typename T>
void poolValues(const Tensor& pX, Tensor& pY, Tensor* pIndices, const Window& pW,
                int64_t pStorageOrder, int pAverage, int64_t pCountIncludePad, uint32_t pTarget) {
  const int32_t N = static_cast<int32_t>(pY.dims[0]), C = static_cast<int32_t>(pY.dims[1]);
  const int32_t OH = static_cast<int32_t>(pY.dims[2]), OW = static_cast<int32_t>(pY.dims[3]);
  const int32_t H = static_cast<int32_t>(pX.dims[2]), W = static_cast<int32_t>(pX.dims[3]);
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  int64_t* index = pIndices && pIndices->data->bytes() ? elements<int64_t>(*pIndices) : nullptr;
  const int32_t zp = std::is_integral<T>::value ? quantOf(pX).zeroPoint : 0;
  const float q = 1.0f / static_cast<float>(pW.kh * pW.kw);
  int32_t innerA, innerB;
  innerColumns(pW, W, OW, innerA, innerB);
  if constexpr (std::is_same<T, float>::value) {
    if (pAverage && !index && pW.sh == 1 && pW.sw == 1 && pW.top >= 0 && pW.left >= 0 &&
        OW >= 4) {
      averagePlanes(x, y, N * C, H, W, OH, OW, pW, pCountIncludePad != 0);
      return;
    }
    // Every window reaches into X: its first row and column lie inside.
    const bool reaching = OH > 0 && OW > 0 && (OH - 1) - pW.top < H && (OW - 1) - pW.left < W &&
                          pW.kh > pW.top && pW.kw > pW.left;
    if (!pAverage && !index && pW.sh == 1 && pW.sw == 1 && pW.top >= 0 && pW.left >= 0 &&
        OW >= 4 && reaching) {
      maxPlanes(x, y, N * C, H, W, OH, OW, pW);
      return;
    }
  }
  if constexpr (std::is_integral<T>::value) {
    if (!pAverage && !index && W > 0) {
      integerMaxPlanes(x, y, static_cast<int64_t>(N) * C, H, W, OH, OW, pW, zp);
      return;
    }
    const std::pair<int32_t, int32_t> blocks =
        pAverage && !index ? averageBlocks(pX, pW, H, W, OH, OW, pTarget) : std::make_pair(0, 0);
    if (blocks.first > 0) {
      blockAveragePlanes(x, y, static_cast<int64_t>(N) * C, H, W, blocks, pTarget);
      return;
    }
    if (pAverage && !index && W > 0 && pW.kh < 65536) { // column sums of 32 bits
      integerAveragePlanes(x, y, static_cast<int64_t>(N) * C, H, W, OH, OW, pW, zp,
                           pCountIncludePad != 0, pTarget);
      return;
    }
  }
  if constexpr (std::is_same<T, float>::value) {
    if (!index && OH == 1 && OW == 1 && pW.top == 0 && pW.left == 0 && pW.kh == H && pW.kw == W &&
        H > 0 && W > 0) {
      wholePlanes(x, y, N * C, static_cast<int64_t>(H) * W, pAverage, pCountIncludePad != 0, q);
      return;
    }
  }
  const bool rows = std::is_same<T, float>::value && !index && innerB > innerA;
  std::vector<float> acc(rows ? static_cast<size_t>(innerB - innerA) : 0);
  int64_t o = 0;
  for (int32_t n = 0; n < N; ++n)
    for (int32_t c = 0; c < C; ++c) {
      const T* plane = x + (static_cast<int64_t>(n) * C + c) * H * W;
      for (int32_t oy = 0; oy < OH; ++oy)
        for (int32_t ox = 0; ox < OW; ++ox, ++o) {
          if constexpr (std::is_same<T, float>::value) {
            if (rows && ox == innerA) {
              int32_t y0, y1, x0, x1;
              clip(pW, H, W, oy, ox, y0, y1, x0, x1);
              if (y1 > y0) {
                // The columns' windows lie whole in X: only the rows may
                // reach past the end pad.
                const float scale = includedScale(
                    pW, paddedSpan(oy * pW.sh - pW.top, pW.kh, H + pW.bottom), pW.kw, q);
                runInForm<floatRowBody>(plane, y + (o - ox), acc.data(), pW, W, y0, y1, innerA, innerB, pAverage,
                         scale, static_cast<float>((y1 - y0) * pW.kw), pCountIncludePad != 0);
                o += innerB - 1 - ox;
                ox = innerB - 1;
                continue;
              }
            }
          }
          int32_t y0, y1, x0, x1;
          clip(pW, H, W, oy, ox, y0, y1, x0, x1);
          const int32_t rh = y1 - y0, rw = x1 - x0;
          if (rh <= 0 || rw <= 0) { // a window of padding only: real 0
            y[o] = static_cast<T>(zp);
            if (index)
              index[o] = -1;
            continue;
          }
          if (!pAverage) {
            T best = plane[static_cast<int64_t>(y0) * W + x0];
            int32_t by = y0, bx = x0;
            for (int32_t r = y0; r < y1; ++r)
              for (int32_t s = x0; s < x1; ++s) {
                const T v = plane[static_cast<int64_t>(r) * W + s];
                if (v > best) {
                  best = v;
                  by = r;
                  bx = s;
                }
              }
            y[o] = best;
            if (index)
              index[o] = pStorageOrder == 0
                             ? (static_cast<int64_t>(c) * H + by) * W + bx
                             : static_cast<int64_t>(c) * H * W + static_cast<int64_t>(bx) * H + by;
            continue;
          }
          if constexpr (!std::is_integral<T>::value) {
            float sum = 0.0f;
            for (int32_t r = y0; r < y1; ++r)
              for (int32_t s = x0; s < x1; ++s)
                sum += static_cast<float>(plane[static_cast<int64_t>(r) * W + s]);
            const float scale =
                pCountIncludePad
                    ? includedScale(pW, paddedSpan(oy * pW.sh - pW.top, pW.kh, H + pW.bottom),
                                    paddedSpan(ox * pW.sw - pW.left, pW.kw, W + pW.right), q)
                    : 0.0f;
            y[o] = static_cast<T>(pCountIncludePad ? sum * scale
                                                   : sum / static_cast<float>(rh * rw));
          } else {
            // A window inside X is averaged in the form the NPU uses for it
            // (the whole kernel when no leading pad is given). A window that
            // the plane clips divides by the kernel only with
            // count_include_pad, else by its positions inside X, as ONNX
            // defines it: the NPU runs no pool of that kind (its emitter
            // leaves them to the CPU), so this is the CPU's average.
            const bool include = pCountIncludePad != 0 ||
                                 (pW.top == 0 && pW.left == 0 && rh == pW.kh && rw == pW.kw);
            int64_t sum = 0;
            for (int32_t r = y0; r < y1; ++r)
              for (int32_t s = x0; s < x1; ++s)
                sum += plane[static_cast<int64_t>(r) * W + s];
            // What lies past the end pads is not counted.
            const int32_t ph =
                include ? paddedSpan(oy * pW.sh - pW.top, pW.kh, H + pW.bottom) : rh;
            const int32_t pw =
                include ? paddedSpan(ox * pW.sw - pW.left, pW.kw, W + pW.right) : rw;
            if (include)
              sum += static_cast<int64_t>(ph * pw - rh * rw) * zp;
            // The low bits of the result, in X's quantisation.
            y[o] = static_cast<T>(integerAverage(sum, include, ph, pw, rh, rw, pTarget));
          }
        }
    }
}

/// The pool; a float average's NaNs are the one NaN (quietNaNs): its forms
/// sum a window's values in vector lanes of their own.
template <typename T>
void pool(const Tensor& pX, Tensor& pY, Tensor* pIndices, const Window& pW,
          int64_t pStorageOrder, int pAverage, int64_t pCountIncludePad, uint32_t pTarget) {
  poolValues<T>(pX, pY, pIndices, pW, pStorageOrder, pAverage, pCountIncludePad, pTarget);
  if constexpr (std::is_same<T, float>::value)
    if (pAverage)
      quietNaNs(elements<float>(pY), countOf(pY));
}

Window windowOf(const Ints& pStrides, const Ints& pKernel, const Ints& pPads) {
  Window w{static_cast<int32_t>(pKernel[0]), static_cast<int32_t>(pKernel[1]),
           static_cast<int32_t>(pStrides[0]), static_cast<int32_t>(pStrides[1]),
           static_cast<int32_t>(pPads[0]), static_cast<int32_t>(pPads[1])};
  const bool ends = pPads.size() >= 4;
  w.bottom = static_cast<int32_t>(ends ? pPads[2] : pPads[0]);
  w.right = static_cast<int32_t>(ends ? pPads[3] : pPads[1]);
  return w;
}

/// The window of the whole plane.
Window globalWindow(const Tensor& pX, const char* pOperator) {
  if (pX.dims.size() != 4)
    fatal(1, "%s: the interpreter pools two-dimensional planes only, not an input of dims %s",
          pOperator, dimsText(pX.dims).c_str());
  return Window{static_cast<int32_t>(pX.dims[2]), static_cast<int32_t>(pX.dims[3]), 1, 1, 0, 0};
}

} // namespace

template <typename T>
void computePool(const Tensor& pX, Tensor& pY, Tensor* pIndices, const Ints& pStrides,
                 const Ints& pKernelShape, const Ints& pPads, int64_t pStorageOrder,
                 int pAverage, int64_t pCountIncludePad, uint32_t pTarget) {
  checkPlanes(pX, pY, pStrides, pKernelShape, pPads, pAverage);
  pool<T>(pX, pY, pIndices, windowOf(pStrides, pKernelShape, pPads), pStorageOrder, pAverage,
          pCountIncludePad, pTarget);
}

namespace {

/// A float16 MaxPool without indices on the stored halves, where X holds no
/// NaN and no -0: each half is read as the integer that orders the halves
/// as their values (the magnitude, negated for a negative half), the
/// integer max pool takes the windows' largest, and each is read back as
/// its half. Equal integers are then equal halves, so the first of equal
/// values that the float path keeps (v > best) has the same bits, and a
/// window of padding only gives +0, as there. Returns whether it ran (X
/// holding a NaN or -0, whose float order no integer gives, goes through
/// the float path).
bool maxPoolHalves(const Tensor& pX, Tensor& pY, const Window& pW) {
  if (pX.dims.size() != 4 || pY.dims.size() != 4 || !pX.data->bytes() || !pY.data->bytes())
    return false;
  const int64_t planes = pY.dims[0] * pY.dims[1];
  const int32_t H = static_cast<int32_t>(pX.dims[2]), W = static_cast<int32_t>(pX.dims[3]);
  const int32_t OH = static_cast<int32_t>(pY.dims[2]), OW = static_cast<int32_t>(pY.dims[3]);
  const int64_t n = planes * H * W, m = planes * OH * OW;
  if (W <= 0 || n <= 0 || n > countOf(pX) || m > countOf(pY))
    return false;
  const uint16_t* x = elements<uint16_t>(pX);
  uint16_t special = 0; // any NaN or -0
  for (int64_t i = 0; i < n; ++i)
    special |= static_cast<uint16_t>(((x[i] & 0x7FFFu) > 0x7C00u) | (x[i] == 0x8000u));
  if (special)
    return false;
  thread_local std::vector<int16_t> keys, maxima;
  keys.resize(static_cast<size_t>(n));
  maxima.resize(static_cast<size_t>(m));
  for (int64_t i = 0; i < n; ++i) {
    const int16_t a = static_cast<int16_t>(x[i] & 0x7FFFu);
    keys[i] = x[i] & 0x8000u ? static_cast<int16_t>(-a) : a;
  }
  integerMaxPlanes(keys.data(), maxima.data(), planes, H, W, OH, OW, pW, 0);
  uint16_t* y = elements<uint16_t>(pY);
  for (int64_t i = 0; i < m; ++i) {
    const int16_t k = maxima[i];
    y[i] = k < 0 ? static_cast<uint16_t>(0x8000u | static_cast<uint16_t>(-k)) : static_cast<uint16_t>(k);
  }
  return true;
}

} // namespace

template <>
void computePool<float16>(const Tensor& pX, Tensor& pY, Tensor* pIndices, const Ints& pStrides,
                          const Ints& pKernelShape, const Ints& pPads, int64_t pStorageOrder,
                          int pAverage, int64_t pCountIncludePad, uint32_t pTarget) {
  checkPlanes(pX, pY, pStrides, pKernelShape, pPads, pAverage);
  if (!pAverage && !(pIndices && pIndices->data->bytes()) &&
      maxPoolHalves(pX, pY, windowOf(pStrides, pKernelShape, pPads)))
    return;
  onnc::Tensor index(onnc::Value::kInt64);
  if (pIndices && pIndices->data->bytes())
    index.resizeAs(*pIndices);
  throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) {
    pool<float>(x, y, pIndices ? &index : nullptr, windowOf(pStrides, pKernelShape, pPads),
                pStorageOrder, pAverage, pCountIncludePad, pTarget);
  });
  if (pIndices && pIndices->data->bytes())
    copyIndices(index, *pIndices);
}

template void computePool<float>(const Tensor&, Tensor&, Tensor*, const Ints&, const Ints&,
                                 const Ints&, int64_t, int, int64_t, uint32_t);
template void computePool<int8_t>(const Tensor&, Tensor&, Tensor*, const Ints&, const Ints&,
                                  const Ints&, int64_t, int, int64_t, uint32_t);
template void computePool<int16_t>(const Tensor&, Tensor&, Tensor*, const Ints&, const Ints&,
                                   const Ints&, int64_t, int, int64_t, uint32_t);

namespace {

/// A pool over the window of the whole plane.
template <typename T>
void globalPool(const Tensor& pX, Tensor& pY, int pAverage, uint32_t pTarget) {
  const Window w = globalWindow(pX, pAverage ? "GlobalAveragePool" : "GlobalMaxPool");
  if constexpr (std::is_same<T, float16>::value)
    throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) {
      pool<float>(x, y, nullptr, w, 0, pAverage, 0, pTarget);
    });
  else
    pool<T>(pX, pY, nullptr, w, 0, pAverage, 0, pTarget);
}

} // namespace

template <typename T>
void computeGlobalAveragePool(const Tensor& pX, Tensor& pY, uint32_t pTarget) {
  globalPool<T>(pX, pY, 1, pTarget);
}

template <typename T>
void computeGlobalMaxPool(const Tensor& pX, Tensor& pY, uint32_t pTarget) {
  globalPool<T>(pX, pY, 0, pTarget);
}

template void computeGlobalAveragePool<float>(const Tensor&, Tensor&, uint32_t);
template void computeGlobalAveragePool<float16>(const Tensor&, Tensor&, uint32_t);
template void computeGlobalAveragePool<int8_t>(const Tensor&, Tensor&, uint32_t);
template void computeGlobalMaxPool<float>(const Tensor&, Tensor&, uint32_t);
template void computeGlobalMaxPool<float16>(const Tensor&, Tensor&, uint32_t);
template void computeGlobalMaxPool<int8_t>(const Tensor&, Tensor&, uint32_t);

} // namespace qelv
