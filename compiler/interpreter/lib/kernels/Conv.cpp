//===- Conv.cpp - Two-dimensional convolutions ----------------------------===//
//
// Every instance first enforces the NPU's convolution limits (channels,
// kernel, stride, padding), so that the interpreter never computes a
// convolution the NPU cannot run. The float instance sums, for each output
// element, the single-precision products over kernel row, kernel column and
// input channel in that order and adds the bias last; the float16 instance
// runs it on float copies. The integer instances reproduce the NPU: exact
// sums corrected for the zero points, a power-of-two shift to the bias scale,
// the bias, and a requantisation through a 16-bit fixed-point multiplier.
//
//===----------------------------------------------------------------------===//
#include "ConvCommon.h"

#include <qelv/ConvLimits.h>
#include <qelv/QELVTargetType.h>
#include <qelv/interpreter/ConvEpilogue.h>
#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/WeightPacks.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <tuple>
#include <type_traits>

namespace qelv {

using namespace interp;

//===----------------------------------------------------------------------===//
// Geometry and limits
//===----------------------------------------------------------------------===//

namespace interp {

namespace {

int64_t at(const Ints& pList, size_t pIndex, int64_t pDefault) {
  return pIndex < pList.size() ? pList[pIndex] : pDefault;
}

} // namespace

ConvShape convShape(const char* pOp, const onnc::Tensor& pX, const onnc::Tensor& pY,
                    const Ints& pStrides, const Ints& pKernelShape, const Ints& pPads,
                    int pGroup, int pDilation, uint32_t pTarget) {
  if (pX.dims.size() != 4 || pY.dims.size() != 4)
    fatal(1, "%s: the interpreter runs two-dimensional convolutions: input %s, output %s", pOp,
          dimsText(pX.dims).c_str(), dimsText(pY.dims).c_str());
  if (pKernelShape.size() < 2)
    fatal(1, "%s: kernel_shape %s needs two values", pOp, dimsText(pKernelShape).c_str());
  ConvShape s;
  s.N = pY.dims[0];
  s.Cin = pX.dims[1];
  s.Hin = pX.dims[2];
  s.Win = pX.dims[3];
  s.Cout = pY.dims[1];
  s.Hout = pY.dims[2];
  s.Wout = pY.dims[3];
  s.kH = pKernelShape[0];
  s.kW = pKernelShape[1];
  s.sH = at(pStrides, 0, 1);
  s.sW = at(pStrides, 1, 1);
  s.padTop = at(pPads, 0, 0);
  s.padLeft = at(pPads, 1, 0);
  s.padBottom = at(pPads, 2, 0);
  s.padRight = at(pPads, 3, 0);
  s.dilation = pDilation;
  s.group = pGroup;
  if (pGroup < 1 || s.Cin % pGroup != 0 || s.Cout % pGroup != 0)
    fatal(1, "%s: a group of %d does not divide %lld input and %lld output channels", pOp,
          pGroup, static_cast<long long>(s.Cin), static_cast<long long>(s.Cout));
  if (pDilation < 1)
    fatal(1, "%s: invalid dilation %d", pOp, pDilation);
  s.CinG = s.Cin / pGroup;
  s.CoutG = s.Cout / pGroup;
  s.depthwise = s.CoutG == 1 && s.CinG == 1 && pGroup > 1;
  checkConvLimits(s, pTarget);
  return s;
}

void checkConvLimits(const ConvShape& pShape, uint32_t pTarget) {
  ConvLayer layer;
  layer.kind = pShape.depthwise ? ConvLayer::Depthwise : ConvLayer::Conv;
  layer.inChannels = pShape.Cin;
  layer.outChannels = pShape.Cout;
  layer.kernelH = pShape.kH;
  layer.kernelW = pShape.kW;
  layer.strideH = pShape.sH;
  layer.strideW = pShape.sW;
  layer.padTop = pShape.padTop;
  layer.padLeft = pShape.padLeft;
  layer.padBottom = pShape.padBottom;
  layer.padRight = pShape.padRight;
  requireConvLimits(pTarget, layer);
}

void checkConvOperands(const char* pOp, const ConvShape& pShape, const onnc::Tensor& pW,
                       const onnc::Tensor* pB) {
  const int64_t weights = pShape.Cout * pShape.weightsPerChannel();
  if (countOf(pW) < weights)
    fatal(1, "%s: weight %s holds fewer than the %lld weights of %lld channels", pOp,
          dimsText(pW.dims).c_str(), static_cast<long long>(weights),
          static_cast<long long>(pShape.Cout));
  if (pB && countOf(*pB) < pShape.Cout)
    fatal(1, "%s: bias %s holds fewer than %lld values", pOp, dimsText(pB->dims).c_str(),
          static_cast<long long>(pShape.Cout));
}

float WeightQuant::scale(int64_t pChannel) const {
  if (!scales || scales->empty())
    return 1.0f;
  return (*scales)[perChannel ? pChannel : 0];
}

int32_t WeightQuant::zeroPoint(int64_t pChannel) const {
  if (!zeroPoints || zeroPoints->empty())
    return 0;
  return (*zeroPoints)[perChannel ? pChannel : 0];
}

WeightQuant weightQuant(const char* pOp, const onnc::Tensor& pW, int64_t pChannels) {
  WeightQuant q;
  q.perChannel = pW.qmethod == "channel";
  q.scales = &pW.scale;
  q.zeroPoints = &pW.zeroPoint;
  if (q.perChannel && (static_cast<int64_t>(pW.scale.size()) < pChannels ||
                       static_cast<int64_t>(pW.zeroPoint.size()) < pChannels))
    fatal(1, "%s: per-channel weight '%s' has %zu scales and %zu zero points for %lld channels",
          pOp, pW.getName().c_str(), pW.scale.size(), pW.zeroPoint.size(),
          static_cast<long long>(pChannels));
  if (!pW.scale.empty())
    q.largestScale = *std::max_element(pW.scale.begin(), pW.scale.end());
  return q;
}

int32_t biasShift(float pBiasScale, float pWeightScale, float pInputScale) {
  const float product = pWeightScale * pInputScale;
  return static_cast<int32_t>(
      std::nearbyint(std::log2(static_cast<double>(pBiasScale) / static_cast<double>(product))));
}

} // namespace interp

namespace {

//===----------------------------------------------------------------------===//
// Float
//===----------------------------------------------------------------------===//

/// The float convolution as products of the weights with tiles of the
/// input's columns: column k = (ky, kx, i) of output position p holds the
/// input element that tap k of p reads (0 where it reads padding). For
/// every output element the products are added in the order kernel row,
/// kernel column, input channel, and the bias last; a padding term adds 0
/// times its weight (an exact 0 for a finite weight), as ONNX pads.
constexpr int64_t kConvTile = 256;

// The products are taken by a register block of kChannels output channels
// times kLanes positions: each lane adds its terms one by one in the order
// above (an IEEE product, then an IEEE sum), so the block gives the same
// bits as one sum per output element. The columns of a tile are regrouped
// into strips of kLanes positions (k-major, zeros past the tile's end) and
// the weights into blocks of kChannels channels (k-major, zeros past the
// group's last channel), so that both are read contiguously. The block is
// built twice, for AVX2 and for the processor's base instructions, and the
// loader picks the one the processor runs: the same products and sums (no
// fused multiply-add, which would round once instead of twice), in vectors
// of eight lanes or in pairs of four.
constexpr int kChannels = 4;
constexpr int kLanes = 16;
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes4 __attribute__((vector_size(16)));

#define splat8(v) (Lanes8{(v), (v), (v), (v), (v), (v), (v), (v)})

// The columns are taken kDepth at a time (a pass of every block of channels
// over the tile's strips), so that the strips' share of a pass stays in the
// cache and each block's share of the weights in its first level. Between
// passes a lane's running sum is kept in memory as the float it is, and the
// next pass goes on from it: the same sums, in the same order.
constexpr int64_t kDepth = 256;

/// Sums of one block over pK columns: pStrip holds pK x kLanes column
/// values, pBlock pK x kChannels weights; row b of pAcc (pStride apart)
/// holds the running sums of output channel b at the strip's kLanes
/// positions: they start at 0 when pStart, and are read first otherwise.
__attribute__((target_clones("avx2", "default"))) void
convFloatBlock(const float* pStrip, const float* pBlock, int64_t pK, float* pAcc,
               int64_t pStride, bool pStart) {
  Lanes8 a00 = {0, 0, 0, 0, 0, 0, 0, 0}, a01 = a00, a10 = a00, a11 = a00, a20 = a00,
         a21 = a00, a30 = a00, a31 = a00;
  if (!pStart) {
    std::memcpy(&a00, pAcc, 32);
    std::memcpy(&a01, pAcc + 8, 32);
    std::memcpy(&a10, pAcc + pStride, 32);
    std::memcpy(&a11, pAcc + pStride + 8, 32);
    std::memcpy(&a20, pAcc + 2 * pStride, 32);
    std::memcpy(&a21, pAcc + 2 * pStride + 8, 32);
    std::memcpy(&a30, pAcc + 3 * pStride, 32);
    std::memcpy(&a31, pAcc + 3 * pStride + 8, 32);
  }
  for (int64_t k = 0; k < pK; ++k) {
    Lanes8 c0, c1;
    std::memcpy(&c0, pStrip + k * kLanes, sizeof c0);
    std::memcpy(&c1, pStrip + k * kLanes + 8, sizeof c1);
    const float* w = pBlock + k * kChannels;
    const Lanes8 w0 = splat8(w[0]), w1 = splat8(w[1]), w2 = splat8(w[2]), w3 = splat8(w[3]);
    a00 += c0 * w0;
    a01 += c1 * w0;
    a10 += c0 * w1;
    a11 += c1 * w1;
    a20 += c0 * w2;
    a21 += c1 * w2;
    a30 += c0 * w3;
    a31 += c1 * w3;
  }
  std::memcpy(pAcc, &a00, 32);
  std::memcpy(pAcc + 8, &a01, 32);
  std::memcpy(pAcc + pStride, &a10, 32);
  std::memcpy(pAcc + pStride + 8, &a11, 32);
  std::memcpy(pAcc + 2 * pStride, &a20, 32);
  std::memcpy(pAcc + 2 * pStride + 8, &a21, 32);
  std::memcpy(pAcc + 3 * pStride, &a30, 32);
  std::memcpy(pAcc + 3 * pStride + 8, &a31, 32);
}


/// The weights of group g in blocks of kChannels channels, column order
/// (zeros past the group's last channel), in one pass: entry (k, c) of a
/// block, k = tap * CinG + i, is channel c's weight of input channel i at
/// that tap. Each block's kChannels rows of weights are read tap by tap.
/// The floats of one group's blocks.
int64_t packedPerGroup(const ConvShape& s) {
  return (s.CoutG + kChannels - 1) / kChannels * s.weightsPerChannel() * kChannels;
}

void packWeights(const float* pW, const ConvShape& s, int64_t g, float* pPacked) {
  const int64_t K = s.weightsPerChannel();
  const int64_t taps = s.kH * s.kW;
  const int64_t blocks = (s.CoutG + kChannels - 1) / kChannels;
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t channels = std::min<int64_t>(kChannels, s.CoutG - b * kChannels);
    float* block = pPacked + b * K * kChannels;
    const float* w = pW + (g * s.CoutG + b * kChannels) * K;
    if (channels == kChannels) {
      const int64_t inputs = s.CinG; // (a local: the stores below cannot change it)
      for (int64_t t = 0; t < taps; ++t) {
        const float* w0 = w + t;
        float* out = block + t * inputs * kChannels;
        for (int64_t i = 0; i < inputs; ++i) {
          const float* v = w0 + i * taps;
          const Lanes4 four = {v[0], v[K], v[2 * K], v[3 * K]}; // one store of four
          std::memcpy(out + i * kChannels, &four, sizeof four);
        }
      }
      continue;
    }
    for (int64_t t = 0; t < taps; ++t)
      for (int64_t i = 0; i < s.CinG; ++i)
        for (int64_t c = 0; c < kChannels; ++c)
          block[(t * s.CinG + i) * kChannels + c] = c < channels ? w[c * K + i * taps + t] : 0.0f;
  }
}

/// A run of tile positions inside one strip: pCount values from input
/// offset pSource (every sW-th; -1: zeros) to strip offset pTarget.
struct StripPiece {
  int64_t target, source, count;
};

/// The source of a short run of zeros.
const float kZeros[kLanes] = {};

/// pCount (< kLanes) floats from pFrom to pTo, by copies of fixed length
/// that overlap (no call to the library for a few bytes); exactly the
/// values of [pFrom, pFrom + pCount) are read.
inline void copyShort(float* pTo, const float* pFrom, int64_t pCount) {
  if (pCount >= 8) {
    std::memcpy(pTo, pFrom, 8 * sizeof(float));
    std::memcpy(pTo + pCount - 8, pFrom + pCount - 8, 8 * sizeof(float));
  } else if (pCount >= 4) {
    std::memcpy(pTo, pFrom, 4 * sizeof(float));
    std::memcpy(pTo + pCount - 4, pFrom + pCount - 4, 4 * sizeof(float));
  } else {
    for (int64_t j = 0; j < pCount; ++j)
      pTo[j] = pFrom[j];
  }
}

/// The columns of a tile straight into strips of kLanes positions: value
/// (k, q) of the tile's column k at position q goes to
/// pStrips[(q / kLanes) * K * kLanes + k * kLanes + q % kLanes], and lanes
/// past the tile's end hold zeros. For each kernel tap the tile is cut once
/// into pieces (row segments that read inside the input, the zeros around
/// them, cut where a strip ends), which every input channel then copies.
void fillStrips(const float* pX, const ConvShape& s, int64_t n, int64_t g, int64_t p0,
                int64_t pn, float* pStrips, std::vector<StripPiece>& pPieces) {
  const int64_t K = s.weightsPerChannel();
  const int64_t stripSize = K * kLanes;
  if (const int64_t used = pn % kLanes) {
    float* last = pStrips + (pn / kLanes) * stripSize;
    for (int64_t k = 0; k < K; ++k)
      std::fill(last + k * kLanes + used, last + (k + 1) * kLanes, 0.0f);
  }
  const int64_t planeSize = s.Hin * s.Win;
  const float* x = pX + (n * s.Cin + g * s.CinG) * planeSize;
  for (int64_t ky = 0; ky < s.kH; ++ky)
    for (int64_t kx = 0; kx < s.kW; ++kx) {
      const int64_t offset = kx * s.dilation - s.padLeft;
      int64_t lo, hi;
      validColumns(offset, s.sW, s.Win, s.Wout, lo, hi);
      pPieces.clear();
      // Tile positions [q, q + count) from input offset source on (-1: zeros).
      auto cut = [&](int64_t q, int64_t source, int64_t count) {
        while (count > 0) {
          const int64_t c = std::min(count, kLanes - q % kLanes);
          const int64_t target = (q / kLanes) * stripSize + q % kLanes;
          // A piece that goes on where the last one ended, in the strip and
          // in the input (rows that follow each other without padding, or
          // zeros), is taken into it.
          StripPiece* back = pPieces.empty() ? nullptr : &pPieces.back();
          if (back && back->target + back->count == target && q % kLanes != 0 &&
              (source < 0 ? back->source < 0
                          : back->source >= 0 && back->source + back->count * s.sW == source))
            back->count += c;
          else
            pPieces.push_back({target, source, c});
          if (source >= 0)
            source += c * s.sW;
          q += c;
          count -= c;
        }
      };
      for (int64_t p = p0, end = p0 + pn; p < end;) {
        const int64_t oh = p / s.Wout, first = p % s.Wout;
        const int64_t last = std::min(s.Wout, first + (end - p));
        const int64_t q = p - p0 - first; // tile position of the row's column 0
        const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
        const int64_t a = std::max(first, lo), b = std::min(last, hi);
        if (ih < 0 || ih >= s.Hin || a >= b) {
          cut(q + first, -1, last - first);
        } else {
          cut(q + first, -1, a - first);
          cut(q + a, ih * s.Win + offset + a * s.sW, b - a);
          cut(q + b, -1, last - b);
        }
        p += last - first;
      }
      for (int64_t i = 0; i < s.CinG; ++i) {
        const float* plane = x + i * planeSize;
        float* column = pStrips + ((ky * s.kW + kx) * s.CinG + i) * kLanes;
        for (const StripPiece& piece : pPieces) {
          float* out = column + piece.target;
          if (piece.source < 0) {
            if (piece.count == kLanes)
              std::memset(out, 0, kLanes * sizeof(float));
            else
              copyShort(out, kZeros, piece.count);
          } else if (s.sW == 1) {
            if (piece.count == kLanes)
              std::memcpy(out, plane + piece.source, kLanes * sizeof(float));
            else
              copyShort(out, plane + piece.source, piece.count);
          } else if (s.sW == 2 && piece.count == kLanes) {
            const float* row = plane + piece.source; // a whole strip: a loop of fixed length
            for (int64_t j = 0; j < kLanes; ++j)
              out[j] = row[2 * j];
          } else {
            const float* row = plane + piece.source;
            for (int64_t j = 0; j < piece.count; ++j)
              out[j] = row[j * s.sW];
          }
        }
      }
    }
}


// On processors with AVX-512 the weights are packed in blocks of kWide
// channels (k-major, zeros past the group's last channel), so that the
// weights of one column are one 64-byte row, and the products are taken by
// two register blocks that read the same strips and blocks:
// - wideRows: one strip of kLanes positions times up to kWide channels,
//   each weight broadcast from its place in the block (a lane per
//   position);
// - wideColumns: up to kLanes positions of one strip times the kWide
//   channels of a block (a lane per channel), for the last strip of a tile
//   when it holds fewer positions than the block has channels.
// Each lane adds its terms one by one in column order, an IEEE product
// (the column's value times the weight) and then an IEEE sum, as the
// blocks above do: the same bits.
constexpr int kWide = 16;

int64_t widePerGroup(const ConvShape& s) {
  return (s.CoutG + kWide - 1) / kWide * s.weightsPerChannel() * kWide;
}

/// Group g's weights in blocks of kWide channels: entry (k, c) of block b,
/// k = tap * CinG + i, is channel b * kWide + c's weight of input channel
/// i at that tap (0 past the group's last channel); each entry row is
/// gathered from the block's channels at once.
__attribute__((target("avx512f"))) void packWide(const float* pW, const ConvShape& s, int64_t g,
                                                 float* pPacked) {
  static_assert(kWide == 16, "one vector of sixteen lanes an entry row");
  const int64_t K = s.weightsPerChannel();
  const int64_t taps = s.kH * s.kW, inputs = s.CinG;
  const int64_t blocks = (s.CoutG + kWide - 1) / kWide;
  const __m512i rows = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
      _mm512_set1_epi32(static_cast<int32_t>(K)));
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t channels = std::min<int64_t>(kWide, s.CoutG - b * kWide);
    const __mmask16 lanes = static_cast<__mmask16>((1u << channels) - 1);
    const float* w = pW + (g * s.CoutG + b * kWide) * K;
    float* out = pPacked + b * K * kWide;
    for (int64_t t = 0; t < taps; ++t)
      for (int64_t i = 0; i < inputs; ++i, out += kWide)
        _mm512_storeu_ps(out, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, rows,
                                                       w + i * taps + t, 4));
  }
}

typedef float Wide __attribute__((vector_size(64)));

// Where both factors of every product are values of half precision (a
// float16 convolution: its input's halves widened, its weights rounded to
// half precision) and all of them are finite, each product is exact in
// single precision: 11 by 11 significant bits need at most 22 of the 24,
// and their magnitudes lie between 2^-48 and 65504^2 < 2^32, far inside the
// normal range. The product rounded and then added (two roundings) is then
// the exact product added with one rounding, which a fused multiply-add
// gives: the same bits, a sum of -0 and +0 included. Sums of such terms
// stay finite (far more than 2^90 terms would be needed to overflow) and
// are never subnormal (multiples of 2^-48), so no NaN, infinity or flush
// setting can tell the two apart. With Fused, the register blocks below
// take that instruction; every other convolution keeps the product and the
// sum apart.

/// acc + v * f (f one value for every lane): with Fused in one rounding
/// (the exact-product case above), else the product rounded and then
/// added.
template <bool Fused>
__attribute__((target("avx512f"), always_inline)) inline Wide productAdded(Wide pAcc, Wide pV,
                                                                           float pF) {
  if constexpr (Fused)
    return reinterpret_cast<Wide>(_mm512_fmadd_ps(reinterpret_cast<__m512>(pV),
                                                  _mm512_set1_ps(pF),
                                                  reinterpret_cast<__m512>(pAcc)));
  else
    return pAcc + pV * pF;
}

template <int C, bool Fused>
__attribute__((target("avx512f"))) void wideRows(const float* pStrip, const float* pBlock,
                                                 int64_t pK, float* pAcc, int64_t pStride,
                                                 bool pStart) {
  Wide a[C];
#pragma GCC unroll 16
  for (int r = 0; r < C; ++r) {
    if (pStart)
      a[r] = Wide{};
    else
      std::memcpy(&a[r], pAcc + r * pStride, sizeof(Wide));
  }
  for (int64_t k = 0; k < pK; ++k) {
    Wide c;
    std::memcpy(&c, pStrip + k * kLanes, sizeof c);
    const float* w = pBlock + k * kWide;
#pragma GCC unroll 16
    for (int r = 0; r < C; ++r)
      a[r] = productAdded<Fused>(a[r], c, w[r]);
  }
#pragma GCC unroll 16
  for (int r = 0; r < C; ++r)
    std::memcpy(pAcc + r * pStride, &a[r], sizeof(Wide));
}

template <int P, bool Fused>
__attribute__((target("avx512f"))) void wideColumns(const float* pStrip, const float* pBlock,
                                                    int64_t pK, float* pAcc, int64_t pStride,
                                                    int64_t pChannels, bool pStart) {
  Wide a[P];
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) {
    a[p] = Wide{};
    if (!pStart)
      for (int64_t c = 0; c < pChannels; ++c)
        a[p][c] = pAcc[c * pStride + p];
  }
  for (int64_t k = 0; k < pK; ++k) {
    Wide w;
    std::memcpy(&w, pBlock + k * kWide, sizeof w);
    const float* x = pStrip + k * kLanes;
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p)
      if constexpr (Fused)
        a[p] = productAdded<true>(a[p], w, x[p]);
      else
        a[p] += x[p] * w;
  }
  for (int p = 0; p < P; ++p)
    for (int64_t c = 0; c < pChannels; ++c)
      pAcc[c * pStride + p] = a[p][c];
}

/// The sums of channels [0, pChannels) of a block over one strip's first
/// pPositions positions (rows of pAcc pStride apart).
template <bool Fused>
__attribute__((target("avx512f"))) void wideStripOf(const float* pStrip, const float* pBlock,
                                                    int64_t pK, float* pAcc, int64_t pStride,
                                                    int64_t pChannels, int64_t pPositions,
                                                    bool pStart) {
  if (pPositions < pChannels) {
    switch (pPositions) {
#define QELV_WIDE_COLUMNS(P)                                                                    \
  case P:                                                                                      \
    return wideColumns<P, Fused>(pStrip, pBlock, pK, pAcc, pStride, pChannels, pStart);
      QELV_WIDE_COLUMNS(1) QELV_WIDE_COLUMNS(2) QELV_WIDE_COLUMNS(3) QELV_WIDE_COLUMNS(4)
      QELV_WIDE_COLUMNS(5) QELV_WIDE_COLUMNS(6) QELV_WIDE_COLUMNS(7) QELV_WIDE_COLUMNS(8)
      QELV_WIDE_COLUMNS(9) QELV_WIDE_COLUMNS(10) QELV_WIDE_COLUMNS(11) QELV_WIDE_COLUMNS(12)
      QELV_WIDE_COLUMNS(13) QELV_WIDE_COLUMNS(14) QELV_WIDE_COLUMNS(15)
#undef QELV_WIDE_COLUMNS
    }
  }
  switch ((pChannels + 3) / 4) {
  case 1:
    return wideRows<4, Fused>(pStrip, pBlock, pK, pAcc, pStride, pStart);
  case 2:
    return wideRows<8, Fused>(pStrip, pBlock, pK, pAcc, pStride, pStart);
  case 3:
    return wideRows<12, Fused>(pStrip, pBlock, pK, pAcc, pStride, pStart);
  default:
    return wideRows<16, Fused>(pStrip, pBlock, pK, pAcc, pStride, pStart);
  }
}

/// wideStripOf, with pFused the exact-product case (one rounding a term).
void wideStrip(const float* pStrip, const float* pBlock, int64_t pK, float* pAcc, int64_t pStride,
               int64_t pChannels, int64_t pPositions, bool pStart, bool pFused) {
  if (pFused)
    wideStripOf<true>(pStrip, pBlock, pK, pAcc, pStride, pChannels, pPositions, pStart);
  else
    wideStripOf<false>(pStrip, pBlock, pK, pAcc, pStride, pChannels, pPositions, pStart);
}


/// Whether the float16 convolutions read and write halves themselves, on
/// the blocks of AVX-512 processors with its byte and word instructions
/// and vector lengths (masked loads and stores of halves).
bool wideHalves();

#define QELV_HALVES_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))

/// pOut[j] = half(pSums[j] + pBias) for j < pCount (half(pSums[j]) when
/// pWithBias is false), where wideHalves(): sixteen values at a time in
/// registers, the last ones masked, where the loop of the other processors
/// stores the sums with their bias and floatToHalfArray then reads them
/// again. The same IEEE sum and the same rounding to nearest even; sixteen
/// values that hold a NaN go through floatToHalfArray from their sums,
/// which narrows a NaN as it does elsewhere.
QELV_HALVES_TARGET void halfRowWide(const float* pSums, float pBias, bool pWithBias,
                                    uint16_t* pOut, int64_t pCount) {
  const __m512 bias = _mm512_set1_ps(pBias);
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF), infinity = _mm512_set1_epi32(0x7F800000);
  for (int64_t j = 0; j < pCount; j += 16) {
    const int64_t left = pCount - j;
    const __mmask16 live = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    __m512 v = _mm512_maskz_loadu_ps(live, pSums + j);
    if (pWithBias)
      v = _mm512_add_ps(v, bias);
    const __m512i a = _mm512_and_si512(_mm512_castps_si512(v), magnitude);
    if (_mm512_mask_cmpgt_epi32_mask(live, a, infinity)) {
      float values[16];
      _mm512_storeu_ps(values, v);
      floatToHalfArray(values, pOut + j, std::min<int64_t>(16, left));
      continue;
    }
    __m256i h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
    // Narrowed in a register, then stored: the form that narrows into
    // memory takes several times as long on some processors.
    __asm__("" : "+v"(h));
    _mm256_mask_storeu_epi16(pOut + j, live, h);
  }
}

/// pOut[j] = the float of half pIn[j] for j < pCount (exact), where
/// wideHalves(): sixteen at a time, the last ones masked; sixteen that hold
/// a NaN go through halfToFloatArray, which keeps its payload whole as the
/// staging of an input does.
QELV_HALVES_TARGET void widenHalves(const uint16_t* pIn, float* pOut, int64_t pCount) {
  const __m256i magnitude = _mm256_set1_epi16(0x7FFF), infinity = _mm256_set1_epi16(0x7C00);
  for (int64_t j = 0; j < pCount; j += 16) {
    const int64_t left = pCount - j;
    const __mmask16 live = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    const __m256i h = _mm256_maskz_loadu_epi16(live, pIn + j);
    if (_mm256_mask_cmpgt_epi16_mask(live, _mm256_and_si256(h, magnitude), infinity))
      halfToFloatArray(pIn + j, pOut + j, std::min<int64_t>(16, left));
    else
      _mm512_mask_storeu_ps(pOut + j, live, _mm512_cvtph_ps(h));
  }
}

/// The input planes of one image and group as the strips read them: each
/// channel's plane with its padding written out as zeros, cut into its
/// sH x sW phases (phase (a, b) holds the padded plane's rows a, a + sH,
/// ... and its columns b, b + sW, ...), so that kernel tap (ky, kx) reads
/// the consecutive columns ow + (kx * dilation) / sW of row oh + (ky *
/// dilation) / sH of phase ((ky * dilation) % sH, (kx * dilation) % sW) for
/// the output positions (oh, ow). Unpadded input at stride 1 is read where
/// it stands.
struct PhasedInput {
  const float* data = nullptr;
  /// A float16 input read where it stands (in place of data): the strips
  /// widen its values as they copy them.
  const uint16_t* halves = nullptr;
  int64_t rows = 0, cols = 0; ///< of a phase
  int64_t channel = 0;        ///< values from one channel's phases to the next
};

bool wideTapSums();

/// pOut[c] = pRow[2c] for c < pCount on an AVX-512 processor: 16 at a time
/// from two loads of the row by one permutation, reading no value past
/// pRow[2 (pCount - 1)].
__attribute__((target("avx512f"))) void evenColumnsWide(const float* pRow, float* pOut,
                                                        int64_t pCount) {
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  for (int64_t c = 0; c < pCount; c += 16) {
    const int64_t left = pCount - c, span = 2 * left - 1; // the row's values still read
    const __mmask16 lo = span >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << span) - 1);
    const __mmask16 hi = span >= 32   ? 0xFFFF
                         : span <= 16 ? 0
                                      : static_cast<__mmask16>((1u << (span - 16)) - 1);
    const __m512 a = _mm512_maskz_loadu_ps(lo, pRow + 2 * c);
    const __m512 b = _mm512_maskz_loadu_ps(hi, pRow + 2 * c + 16);
    const __mmask16 out = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    _mm512_mask_storeu_ps(pOut + c, out, _mm512_permutex2var_ps(a, evens, b));
  }
}

/// The phases of one input plane that pUsed names (rows x cols each, phase
/// (a, b) at pOut + (a * sW + b) * rows * cols): zeros where they read
/// padding.
__attribute__((target_clones("avx2", "default"))) void
phasePlane(const float* pPlane, const ConvShape& s, int64_t pRows, int64_t pCols,
           const bool (&pUsed)[8][8], float* pOut) {
  for (int64_t a = 0; a < s.sH; ++a)
    for (int64_t b = 0; b < s.sW; ++b) {
      if (!pUsed[a][b])
        continue;
      float* out = pOut + (a * s.sW + b) * pRows * pCols;
      // Column c of the phase reads input column c * sW + b - padLeft.
      int64_t lo, hi;
      validColumns(b - s.padLeft, s.sW, s.Win, pCols, lo, hi);
      for (int64_t r = 0; r < pRows; ++r, out += pCols) {
        const int64_t ih = r * s.sH + a - s.padTop;
        if (ih < 0 || ih >= s.Hin || lo >= hi) {
          std::fill(out, out + pCols, 0.0f);
          continue;
        }
        std::fill(out, out + lo, 0.0f);
        const float* row = pPlane + ih * s.Win + b - s.padLeft;
        if (s.sW == 1)
          std::copy(row + lo, row + hi, out + lo);
        else if (s.sW == 2 && wideTapSums())
          evenColumnsWide(row + 2 * lo, out + lo, hi - lo);
        else
          for (int64_t c = lo; c < hi; ++c)
            out[c] = row[c * s.sW];
        std::fill(out + hi, out + pCols, 0.0f);
      }
    }
}

/// The phases that the kernel's taps read.
void usedPhases(const ConvShape& s, bool (&pUsed)[8][8]) {
  for (auto& row : pUsed)
    std::fill(std::begin(row), std::end(row), false);
  for (int64_t ky = 0; ky < s.kH; ++ky)
    for (int64_t kx = 0; kx < s.kW; ++kx)
      pUsed[(ky * s.dilation) % s.sH][(kx * s.dilation) % s.sW] = true;
}

/// Where tap (ky, kx) reads the phases of a plane (rows x cols each) for
/// output position (0, 0).
int64_t tapOffset(const ConvShape& s, int64_t ky, int64_t kx, int64_t pRows, int64_t pCols) {
  const int64_t dy = ky * s.dilation, dx = kx * s.dilation;
  return ((dy % s.sH) * s.sW + dx % s.sW) * pRows * pCols + (dy / s.sH) * pCols + dx / s.sW;
}

/// Whether the strips read the input planes where they stand (unpadded at
/// stride 1, rows of whole input rows).
bool readInPlace(const ConvShape& s, int64_t pRows, int64_t pCols) {
  return s.sH == 1 && s.sW == 1 && s.padTop == 0 && s.padLeft == 0 && pRows <= s.Hin &&
         pCols == s.Win;
}

/// The phased input of the CinG planes at x (one image's group).
PhasedInput phaseGroup(const float* x, const ConvShape& s, std::vector<float>& pBuffer) {
  PhasedInput in;
  in.rows = s.Hout + (s.kH - 1) * s.dilation / s.sH;
  in.cols = s.Wout + (s.kW - 1) * s.dilation / s.sW;
  if (readInPlace(s, in.rows, in.cols)) {
    in.data = x;
    in.channel = s.Hin * s.Win;
    return in;
  }
  in.channel = s.sH * s.sW * in.rows * in.cols;
  if (pBuffer.size() < static_cast<size_t>(s.CinG * in.channel))
    pBuffer.resize(static_cast<size_t>(s.CinG * in.channel));
  bool used[8][8];
  usedPhases(s, used);
  for (int64_t i = 0; i < s.CinG; ++i)
    phasePlane(x + i * s.Hin * s.Win, s, in.rows, in.cols, used, pBuffer.data() + i * in.channel);
  in.data = pBuffer.data();
  return in;
}

PhasedInput phaseInput(const float* pX, const ConvShape& s, int64_t n, int64_t g,
                       std::vector<float>& pBuffer) {
  return phaseGroup(pX + (n * s.Cin + g * s.CinG) * s.Hin * s.Win, s, pBuffer);
}

/// phaseInput of a float16 input: read where it stands when the strips
/// can (they widen each value as they copy it), else image n's planes of
/// group g widened into pWidened (exact) and phased from there.
PhasedInput phaseInputHalves(const uint16_t* pX, const ConvShape& s, int64_t n, int64_t g,
                             std::vector<float>& pBuffer, std::vector<float>& pWidened) {
  const int64_t plane = s.Hin * s.Win;
  const uint16_t* x = pX + (n * s.Cin + g * s.CinG) * plane;
  if (readInPlace(s, s.Hout + (s.kH - 1) * s.dilation / s.sH,
                  s.Wout + (s.kW - 1) * s.dilation / s.sW)) {
    PhasedInput in;
    in.halves = x;
    in.rows = s.Hout + (s.kH - 1) * s.dilation / s.sH;
    in.cols = s.Win;
    in.channel = plane;
    return in;
  }
  if (pWidened.size() < static_cast<size_t>(s.CinG * plane))
    pWidened.resize(static_cast<size_t>(s.CinG * plane));
  widenHalves(x, pWidened.data(), s.CinG * plane);
  return phaseGroup(pWidened.data(), s, pBuffer);
}

/// Where each of the columns [pK0, pK0 + pK) of the strips (k = tap *
/// pInputs + i) starts: channel i of tap t's base, channels pChannel
/// values apart.
template <typename T>
void stripColumns(const T* const* pBases, int64_t pInputs, int64_t pChannel, int64_t pK0,
                  int64_t pK, const T** pOut) {
  int64_t t = pK0 / pInputs, i = pK0 % pInputs;
  for (int64_t k = 0; k < pK; ++k) {
    pOut[k] = pBases[t] + i * pChannel;
    if (++i == pInputs) {
      i = 0;
      ++t;
    }
  }
}

/// copyStrip from a float16 input read where it stands: each run's halves
/// widened (exactly) into their lanes, the other lanes zeros.
QELV_HALVES_TARGET void copyStripHalves(float* pStrip, const uint16_t* const* pColumns,
                                        int64_t pK, const StripPiece* pPieces, size_t pCount) {
  const bool whole = pCount == 1 && pPieces[0].count == kLanes;
  for (int64_t k = 0; k < pK; ++k) {
    float* out = pStrip + k * kLanes;
    if (whole) {
      const uint16_t* from = pColumns[k] + pPieces[0].source;
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
      if (_mm256_cmpgt_epi16_mask(_mm256_and_si256(h, _mm256_set1_epi16(0x7FFF)),
                                  _mm256_set1_epi16(0x7C00)))
        halfToFloatArray(from, out, kLanes); // a NaN, its payload kept
      else
        _mm512_storeu_ps(out, _mm512_cvtph_ps(h));
      continue;
    }
    _mm512_storeu_ps(out, _mm512_setzero_ps());
    for (size_t r = 0; r < pCount; ++r)
      widenHalves(pColumns[k] + pPieces[r].source, out + pPieces[r].target % kLanes,
                  pPieces[r].count);
  }
}

/// pK columns of one strip from the phased input, column k's channel of
/// its tap at pColumns[k] (stripColumns): the runs pPieces (their targets
/// are tile positions, all in this strip), each by one masked load; lanes
/// that no run reaches hold zeros.
__attribute__((target("avx512f"))) void copyStrip(float* pStrip, const float* const* pColumns,
                                                  int64_t pK, const StripPiece* pPieces,
                                                  size_t pCount) {
  __mmask16 masks[kLanes];
  for (size_t j = 0; j < pCount; ++j)
    masks[j] = static_cast<__mmask16>(((1u << pPieces[j].count) - 1) << (pPieces[j].target % kLanes));
  const bool whole = pCount == 1 && masks[0] == 0xFFFF;
  for (int64_t k = 0; k < pK; ++k) {
    float* out = pStrip + k * kLanes;
    if (whole) {
      _mm512_storeu_ps(out, _mm512_loadu_ps(pColumns[k] + pPieces[0].source));
      continue;
    }
    // A run's values go to its lanes, read from exactly its count of
    // floats.
    __m512 v = _mm512_setzero_ps();
    for (size_t r = 0; r < pCount; ++r)
      v = _mm512_mask_expandloadu_ps(v, masks[r], pColumns[k] + pPieces[r].source);
    _mm512_storeu_ps(out, v);
  }
}

/// Where the columns of a tile come from in the phased input: the tile's
/// positions cut into runs of consecutive phase columns inside one strip
/// (the same for every tap and channel), and each tap's first column.
struct TileColumns {
  std::vector<StripPiece> pieces; ///< target: the position in the tile
  std::vector<size_t> strips;     ///< pieces[strips[j]..strips[j + 1]) are strip j's
  std::vector<const float*> bases;
  std::vector<const uint16_t*> halfBases; ///< of a float16 input read in place

  void plan(const PhasedInput& pIn, const ConvShape& s, int64_t p0, int64_t pn) {
    pieces.clear();
    strips.clear();
    for (int64_t q = 0; q < pn;) {
      const int64_t p = p0 + q, oh = p / s.Wout, ow = p % s.Wout;
      const int64_t count = std::min({s.Wout - ow, kLanes - q % kLanes, pn - q});
      const int64_t source = oh * pIn.cols + ow;
      if (q % kLanes == 0)
        strips.push_back(pieces.size());
      StripPiece* back = pieces.empty() ? nullptr : &pieces.back();
      if (back && q % kLanes != 0 && back->source + back->count == source)
        back->count += count;
      else
        pieces.push_back({q, source, count});
      q += count;
    }
    strips.push_back(pieces.size());
    bases.resize(static_cast<size_t>(s.kH * s.kW));
    halfBases.resize(static_cast<size_t>(s.kH * s.kW));
    for (int64_t ky = 0; ky < s.kH; ++ky)
      for (int64_t kx = 0; kx < s.kW; ++kx) {
        const int64_t at = tapOffset(s, ky, kx, pIn.rows, pIn.cols);
        bases[ky * s.kW + kx] = pIn.halves ? nullptr : pIn.data + at;
        halfBases[ky * s.kW + kx] = pIn.halves ? pIn.halves + at : nullptr;
      }
  }

  /// Columns [pK0, pK0 + pK) of every strip (pK at most kDepth), strip j
  /// at pOut + j * pK * kLanes.
  void fill(const PhasedInput& pIn, const ConvShape& s, int64_t pK0, int64_t pK, float* pOut) const {
    const float* columns[kDepth];
    const uint16_t* halfColumns[kDepth];
    if (pIn.halves)
      stripColumns(halfBases.data(), s.CinG, pIn.channel, pK0, pK, halfColumns);
    else
      stripColumns(bases.data(), s.CinG, pIn.channel, pK0, pK, columns);
    for (size_t j = 0; j + 1 < strips.size(); ++j)
      if (pIn.halves)
        copyStripHalves(pOut + j * pK * kLanes, halfColumns, pK, pieces.data() + strips[j],
                        strips[j + 1] - strips[j]);
      else
        copyStrip(pOut + j * pK * kLanes, columns, pK, pieces.data() + strips[j],
                  strips[j + 1] - strips[j]);
  }
};

/// A convolution of one input position (a Gemm): the lanes run over output
/// channels instead, kPointLanes of them per block, the block's weights
/// laid out k-major. Each lane adds its products one by one in input-channel
/// order, as the tiled convolution does, so the bits are the same.
constexpr int kPointLanes = 16;

/// pSums[j] = the sum over k of pX[k] times pBlock[k][j].
__attribute__((target_clones("avx2", "default"))) void
pointBlock(const float* pX, const float* pBlock, int64_t pK, float* pSums) {
  Lanes8 s0 = {0, 0, 0, 0, 0, 0, 0, 0}, s1 = s0;
  for (int64_t k = 0; k < pK; ++k) {
    const Lanes8 x = splat8(pX[k]);
    Lanes8 v0, v1;
    std::memcpy(&v0, pBlock + k * kPointLanes, sizeof v0);
    std::memcpy(&v1, pBlock + k * kPointLanes + 8, sizeof v1);
    s0 += x * v0;
    s1 += x * v1;
  }
  std::memcpy(pSums, &s0, 32);
  std::memcpy(pSums + 8, &s1, 32);
}

#undef splat8

/// pAcc[q] = the sum over taps t in order of pIn[pOffsets[t] + q] * pW[t],
/// from +0, for q < pCount, on an AVX-512 processor: 64 positions at a time
/// held in four registers over all the taps (then 16 at a time, the last
/// ones masked), where the loops below run over the whole row of sums once
/// a tap. Each sum takes the same products in the same order, each product
/// rounded before it is added (no fused multiply-add in this library), so
/// the bits are those of the loops.
__attribute__((target("avx512f"))) void tapSumsWide(const float* pIn, const int64_t* pOffsets,
                                                    const float* pW, int64_t pTaps,
                                                    int64_t pCount, float* pAcc) {
  int64_t q = 0;
  for (; q + 64 <= pCount; q += 64) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t t = 0; t < pTaps; ++t) {
      const __m512 w = _mm512_set1_ps(pW[t]);
      const float* in = pIn + pOffsets[t] + q;
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(in), w));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_loadu_ps(in + 16), w));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_loadu_ps(in + 32), w));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_loadu_ps(in + 48), w));
    }
    _mm512_storeu_ps(pAcc + q, a0);
    _mm512_storeu_ps(pAcc + q + 16, a1);
    _mm512_storeu_ps(pAcc + q + 32, a2);
    _mm512_storeu_ps(pAcc + q + 48, a3);
  }
  for (; q < pCount; q += 16) {
    const int64_t left = pCount - q;
    const __mmask16 live = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    __m512 a = _mm512_setzero_ps();
    for (int64_t t = 0; t < pTaps; ++t)
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_maskz_loadu_ps(live, pIn + pOffsets[t] + q),
                                         _mm512_set1_ps(pW[t])));
    _mm512_mask_storeu_ps(pAcc + q, live, a);
  }
}

/// Whether the depthwise sums take tapSumsWide and the phases at a column
/// stride of 2 evenColumnsWide (QELV_SIMD below avx512 keeps an AVX-512
/// processor on the loops, the same bits).
bool wideTapSums() { return simdAllows(kSimdAvx512); }

bool wideHalves() { return simdAllows(kSimdAvx512); }

/// The first Wout sums of each row of pAcc (rows pStride apart) into the
/// output plane pY, the bias added last.
inline void depthwiseRows(const float* pAcc, int64_t pStride, const float* pB, float* pY,
                          const ConvShape& s) {
  for (int64_t oh = 0; oh < s.Hout; ++oh) {
    const float* sum = pAcc + oh * pStride;
    float* out = pY + oh * s.Wout;
    if (pB)
      for (int64_t ow = 0; ow < s.Wout; ++ow)
        out[ow] = sum[ow] + *pB;
    else
      std::copy(sum, sum + s.Wout, out);
  }
}

/// A convolution whose groups read one input channel each (depthwise, with
/// any channel multiplier), one output plane at a time, on the phases of
/// its input plane (pPhases, pRows x pCols each, see phasePlane): the sums
/// run over the grid of Hout rows of pCols positions, tap by tap in the
/// order kernel row, kernel column (each tap reads a run of consecutive
/// positions of one phase; the columns past Wout are dropped), and the bias
/// is added last. A padding tap adds 0 times its weight, which is +0 or -0
/// for a finite weight and leaves the sum as it is (a sum that starts at
/// +0 never becomes -0), and NaN for one that is not finite: the terms of
/// the tiled path in their order.
__attribute__((target_clones("avx2", "default"))) void
depthwisePhased(const float* pPhases, int64_t pRows, int64_t pCols, const float* pW,
                const float* pB, float* pAcc, float* pY, const ConvShape& s) {
  const int64_t n = s.Hout * pCols;
  std::fill(pAcc, pAcc + n, 0.0f);
  for (int64_t ky = 0; ky < s.kH; ++ky)
    for (int64_t kx = 0; kx < s.kW; ++kx) {
      const float w = pW[ky * s.kW + kx];
      const float* in = pPhases + tapOffset(s, ky, kx, pRows, pCols);
      for (int64_t q = 0; q < n; ++q)
        pAcc[q] += in[q] * w;
    }
  depthwiseRows(pAcc, pCols, pB, pY, s);
}

/// The depthwise plane at stride 1 on a copy of the input with its padding
/// written out as zeros (pPadded, pWidth = Win + both pads wide): the sums
/// run over whole planes, tap by tap, on rows pWidth long (the columns past
/// Wout are dropped). The terms are the ones above in the same order: a
/// padding tap adds 0 times its weight, which is +0 or -0 for a finite
/// weight and leaves the sum as it is (a sum that starts at +0 never becomes
/// -0), and NaN for one that is not finite, as above.
__attribute__((target_clones("avx2", "default"))) void
depthwisePlaneUnstrided(const float* pPadded, int64_t pWidth, const float* pW, const float* pB,
                        float* pAcc, float* pY, const ConvShape& s) {
  const int64_t n = s.Hout * pWidth;
  std::fill(pAcc, pAcc + n, 0.0f);
  for (int64_t ky = 0; ky < s.kH; ++ky)
    for (int64_t kx = 0; kx < s.kW; ++kx) {
      const float w = pW[ky * s.kW + kx];
      const float* in = pPadded + (ky * pWidth + kx) * s.dilation;
      for (int64_t q = 0; q < n; ++q)
        pAcc[q] += in[q] * w;
    }
  depthwiseRows(pAcc, pWidth, pB, pY, s);
}

/// depthwiseRows into a float16 output plane pY, on an AVX-512 processor:
/// each row's sums with the bias, narrowed (halfRowWide).
void depthwiseRowsHalf(const float* pAcc, int64_t pStride, const float* pB, uint16_t* pY,
                       const ConvShape& s) {
  for (int64_t oh = 0; oh < s.Hout; ++oh)
    halfRowWide(pAcc + oh * pStride, pB ? *pB : 0.0f, pB != nullptr, pY + oh * s.Wout, s.Wout);
}

/// The depthwise convolution; pXHalf, when given, is a float16 input read
/// in place of pX (each plane widened, exactly, as it is loaded), and
/// pYHalf a float16 output written in place of pY (each row's sums with
/// their bias narrowed, or, without AVX-512, each plane's values narrowed
/// as the plane is done): the values of the float path on the staged input,
/// narrowed, on every processor.
void depthwiseFloat(const float* pX, const float* pW, const float* pB, float* pY,
                    const ConvShape& s, const uint16_t* pXHalf = nullptr,
                    uint16_t* pYHalf = nullptr) {
  const int64_t in = s.Hin * s.Win, out = s.Hout * s.Wout, taps = s.kH * s.kW;
  const int64_t width = s.Win + s.padLeft + s.padRight;
  const int64_t height = s.Hin + s.padTop + s.padBottom;
  const bool wide = wideTapSums();
  // Without AVX-512 a float16 output plane is summed here, then narrowed.
  thread_local std::vector<float> planeOut;
  if (pYHalf && !wide && planeOut.size() < static_cast<size_t>(out))
    planeOut.resize(static_cast<size_t>(out));
  auto outPlane = [&](int64_t n, int64_t oc) {
    return pYHalf ? planeOut.data() : pY + (n * s.Cout + oc) * out;
  };
  auto narrowPlane = [&](int64_t n, int64_t oc) {
    if (pYHalf)
      floatToHalfArray(planeOut.data(), pYHalf + (n * s.Cout + oc) * out, out);
  };
  auto widen = [&](const uint16_t* pFrom, float* pTo, int64_t pCount) {
    if (wideHalves())
      widenHalves(pFrom, pTo, pCount);
    else
      halfToFloatArray(pFrom, pTo, pCount);
  };
  // The sums of output plane (n, oc), pStride apart a row, to the output.
  auto rows = [&](const float* pAcc, int64_t pStride, int64_t n, int64_t oc) {
    const float* bias = pB ? pB + oc : nullptr;
    if (pYHalf)
      depthwiseRowsHalf(pAcc, pStride, bias, pYHalf + (n * s.Cout + oc) * out, s);
    else
      depthwiseRows(pAcc, pStride, bias, pY + (n * s.Cout + oc) * out, s);
  };
  std::vector<int64_t> offsets; // of each tap, kernel row then column, for tapSumsWide
  if (s.sH == 1 && s.sW == 1 && s.Hout == height - (s.kH - 1) * s.dilation &&
      s.Wout == width - (s.kW - 1) * s.dilation) {
    for (int64_t ky = 0; ky < s.kH; ++ky)
      for (int64_t kx = 0; kx < s.kW; ++kx)
        offsets.push_back((ky * width + kx) * s.dilation);
    // The padded plane, with room behind it for the reads of the columns
    // past Wout on the last rows.
    thread_local std::vector<float> padded, acc;
    const size_t room = static_cast<size_t>(height * width + (s.kW - 1) * s.dilation + width);
    if (padded.size() < room)
      padded.resize(room);
    if (acc.size() < static_cast<size_t>(s.Hout * width))
      acc.resize(static_cast<size_t>(s.Hout * width));
    std::fill(padded.begin(), padded.end(), 0.0f);
    int64_t loaded = -1; // the input plane in padded
    for (int64_t n = 0; n < s.N; ++n)
      for (int64_t oc = 0; oc < s.Cout; ++oc) {
        const int64_t plane = n * s.Cin + oc / s.CoutG;
        if (plane != loaded) {
          for (int64_t ih = 0; ih < s.Hin; ++ih) {
            float* row = padded.data() + (ih + s.padTop) * width + s.padLeft;
            if (pXHalf)
              widen(pXHalf + plane * in + ih * s.Win, row, s.Win);
            else
              std::copy(pX + plane * in + ih * s.Win, pX + plane * in + (ih + 1) * s.Win, row);
          }
          loaded = plane;
        }
        if (wide) {
          tapSumsWide(padded.data(), offsets.data(), pW + oc * taps, taps, s.Hout * width,
                      acc.data());
          rows(acc.data(), width, n, oc);
        } else {
          depthwisePlaneUnstrided(padded.data(), width, pW + oc * taps, pB ? pB + oc : nullptr,
                                  acc.data(), outPlane(n, oc), s);
          narrowPlane(n, oc);
        }
      }
    return;
  }
  // Other strides: the phases of each input plane, with room behind them
  // for the reads of the grid's last columns.
  const int64_t rowsOf = s.Hout + (s.kH - 1) * s.dilation / s.sH;
  const int64_t cols = s.Wout + (s.kW - 1) * s.dilation / s.sW;
  thread_local std::vector<float> phases, sums, widened;
  const size_t size = static_cast<size_t>(s.sH * s.sW * rowsOf * cols + cols);
  if (phases.size() < size)
    phases.resize(size);
  std::fill(phases.begin(), phases.begin() + size, 0.0f);
  if (sums.size() < static_cast<size_t>(s.Hout * cols))
    sums.resize(static_cast<size_t>(s.Hout * cols));
  if (pXHalf && widened.size() < static_cast<size_t>(in))
    widened.resize(static_cast<size_t>(in));
  bool used[8][8];
  usedPhases(s, used);
  for (int64_t ky = 0; ky < s.kH; ++ky)
    for (int64_t kx = 0; kx < s.kW; ++kx)
      offsets.push_back(tapOffset(s, ky, kx, rowsOf, cols));
  int64_t loaded = -1; // the input plane in phases
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t oc = 0; oc < s.Cout; ++oc) {
      const int64_t plane = n * s.Cin + oc / s.CoutG;
      if (plane != loaded) {
        const float* x = pX ? pX + plane * in : nullptr;
        if (pXHalf) {
          widen(pXHalf + plane * in, widened.data(), in);
          x = widened.data();
        }
        phasePlane(x, s, rowsOf, cols, used, phases.data());
        loaded = plane;
      }
      if (wide) {
        tapSumsWide(phases.data(), offsets.data(), pW + oc * taps, taps, s.Hout * cols,
                    sums.data());
        rows(sums.data(), cols, n, oc);
      } else {
        depthwisePhased(phases.data(), rowsOf, cols, pW + oc * taps, pB ? pB + oc : nullptr,
                        sums.data(), outPlane(n, oc), s);
        narrowPlane(n, oc);
      }
    }
}

bool isPointwise(const ConvShape& s) {
  return s.group == 1 && s.kH == 1 && s.kW == 1 && s.Hin == 1 && s.Win == 1 && s.Hout == 1 &&
         s.Wout == 1 && s.padTop == 0 && s.padLeft == 0;
}

} // namespace

namespace {

/// pBlock[k * kPointLanes + j] = pRows[j * pK + k] for j < pLanes, and 0
/// for the other lanes: the transpose of pLanes rows of pK values, by one
/// gather a column (pK at most INT32_MAX / kPointLanes).
__attribute__((target("avx512f"))) void gatherBlock(const float* pRows, int64_t pK,
                                                    int64_t pLanes, float* pBlock) {
  static_assert(kPointLanes == 16, "one vector of sixteen lanes a column");
  const __m512i rows = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
      _mm512_set1_epi32(static_cast<int32_t>(pK)));
  const __mmask16 lanes = static_cast<__mmask16>((1u << pLanes) - 1);
  for (int64_t k = 0; k < pK; ++k)
    _mm512_storeu_ps(pBlock + k * kPointLanes,
                     _mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, rows, pRows + k, 4));
}

bool wideBlocks();

} // namespace

void interp::gemmFloatRows(const float* pA, const float* pB, bool pTransB, const float* pBias,
                           float* pY, int64_t pM, int64_t pK, int64_t pN) {
  // One block of output channels at a time, its weights regrouped into a
  // buffer that stays in the cache while every row of A reads it.
  std::vector<float> block(static_cast<size_t>(pK * kPointLanes));
  float sums[kPointLanes];
  const bool gather = pTransB && wideBlocks() && pK <= INT32_MAX / kPointLanes;
  for (int64_t n0 = 0; n0 < pN; n0 += kPointLanes) {
    const int64_t lanes = std::min<int64_t>(kPointLanes, pN - n0);
    if (gather) {
      gatherBlock(pB + n0 * pK, pK, lanes, block.data());
    } else if (pTransB) {
      if (lanes < kPointLanes)
        std::fill(block.begin(), block.end(), 0.0f);
      for (int64_t j = 0; j < lanes; ++j) {
        const float* row = pB + (n0 + j) * pK;
        for (int64_t k = 0; k < pK; ++k)
          block[k * kPointLanes + j] = row[k];
      }
    } else {
      if (lanes < kPointLanes)
        std::fill(block.begin(), block.end(), 0.0f);
      for (int64_t k = 0; k < pK; ++k)
        std::copy(pB + k * pN + n0, pB + k * pN + n0 + lanes, block.data() + k * kPointLanes);
    }
    for (int64_t m = 0; m < pM; ++m) {
      pointBlock(pA + m * pK, block.data(), pK, sums);
      float* out = pY + m * pN + n0;
      for (int64_t j = 0; j < lanes; ++j)
        out[j] = pBias ? sums[j] + pBias[n0 + j] : sums[j];
    }
  }
}

bool interp::halfColumnBlocks() { return wideBlocks(); }

void interp::packHalfColumns(const float* pB, bool pTransB, int64_t pK, int64_t pN,
                             std::vector<int16_t>& pOut) {
  const int64_t blocks = (pN + kPointLanes - 1) / kPointLanes;
  pOut.assign(static_cast<size_t>(blocks * pK * kPointLanes), 0);
  std::vector<float> block(static_cast<size_t>(pK * kPointLanes));
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t n0 = b * kPointLanes;
    const int64_t lanes = std::min<int64_t>(kPointLanes, pN - n0);
    std::fill(block.begin(), block.end(), 0.0f);
    for (int64_t j = 0; j < lanes; ++j)
      for (int64_t k = 0; k < pK; ++k)
        block[k * kPointLanes + j] = pTransB ? pB[(n0 + j) * pK + k] : pB[k * pN + n0 + j];
    floatToHalfArray(block.data(),
                     reinterpret_cast<uint16_t*>(pOut.data()) + b * pK * kPointLanes,
                     pK * kPointLanes);
  }
}

namespace {

/// pointBlock on pBlocks blocks of half-precision weights (pStride halves
/// apart), each widened exactly as it is read: four blocks side by side, so
/// that the four chains of sums overlap.
template <int kBlocks>
__attribute__((target("avx512f,f16c"))) void pointBlocksHalf(const float* pX, const uint16_t* pBlock,
                                                             int64_t pStride, int64_t pK,
                                                             float* pSums) {
  __m512 s[kBlocks];
#pragma GCC unroll 4
  for (int b = 0; b < kBlocks; ++b)
    s[b] = _mm512_setzero_ps();
  for (int64_t k = 0; k < pK; ++k) {
    const __m512 x = _mm512_set1_ps(pX[k]);
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) {
      const __m512 v = _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(pBlock + b * pStride + k * kPointLanes)));
      s[b] = _mm512_add_ps(s[b], _mm512_mul_ps(x, v));
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < kBlocks; ++b)
    _mm512_storeu_ps(pSums + b * kPointLanes, s[b]);
}

} // namespace

void interp::gemmHalfColumns(const float* pA, const int16_t* pBlocks, const float* pBias,
                             float* pY, int64_t pM, int64_t pK, int64_t pN) {
  constexpr int64_t kSide = 4;
  float sums[kSide * kPointLanes];
  const uint16_t* blocks = reinterpret_cast<const uint16_t*>(pBlocks);
  const int64_t stride = pK * kPointLanes;
  for (int64_t n0 = 0; n0 < pN; n0 += kSide * kPointLanes) {
    const int64_t count = std::min<int64_t>(kSide * kPointLanes, pN - n0);
    const int64_t side = (count + kPointLanes - 1) / kPointLanes;
    const uint16_t* block = blocks + (n0 / kPointLanes) * stride;
    for (int64_t m = 0; m < pM; ++m) {
      const float* a = pA + m * pK;
      switch (side) {
      case 4: pointBlocksHalf<4>(a, block, stride, pK, sums); break;
      case 3: pointBlocksHalf<3>(a, block, stride, pK, sums); break;
      case 2: pointBlocksHalf<2>(a, block, stride, pK, sums); break;
      default: pointBlocksHalf<1>(a, block, stride, pK, sums); break;
      }
      float* out = pY + m * pN + n0;
      for (int64_t j = 0; j < count; ++j)
        out[j] = pBias ? sums[j] + pBias[n0 + j] : sums[j];
    }
  }
}

namespace {

/// A convolution of one output position per group and image (a kernel as
/// large as its padded input, as a classifier head has): the sums of up to
/// kPointLanes output channels are taken side by side, reading each
/// channel's weights where they stand. The input column holds, in column
/// order (kernel row, kernel column, input channel), what the position
/// reads (0 for padding), and every channel adds its terms in that order,
/// the terms of the tiled path in their order, so the bits are the same.
/// The input column of image n and group g that the single output position
/// reads, in column order (kernel row, kernel column, input channel; 0 for
/// padding).
void singlePositionColumn(const float* pX, const ConvShape& s, int64_t n, int64_t g,
                          float* pColumn) {
  const int64_t inputs = s.CinG;
  const float* x = pX + (n * s.Cin + g * inputs) * s.Hin * s.Win;
  for (int64_t ky = 0; ky < s.kH; ++ky)
    for (int64_t kx = 0; kx < s.kW; ++kx) {
      const int64_t ih = ky * s.dilation - s.padTop, iw = kx * s.dilation - s.padLeft;
      float* out = pColumn + (ky * s.kW + kx) * inputs;
      if (ih < 0 || ih >= s.Hin || iw < 0 || iw >= s.Win)
        std::fill(out, out + inputs, 0.0f);
      else
        for (int64_t i = 0; i < inputs; ++i)
          out[i] = x[(i * s.Hin + ih) * s.Win + iw];
    }
}

void singlePositionFloat(const float* pX, const float* pW, const float* pB, float* pY,
                         const ConvShape& s) {
  const int64_t K = s.weightsPerChannel();
  const int64_t taps = s.kH * s.kW, inputs = s.CinG;
  thread_local std::vector<float> column;
  if (column.size() < static_cast<size_t>(K))
    column.resize(static_cast<size_t>(K));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g) {
      singlePositionColumn(pX, s, n, g, column.data());
      for (int64_t n0 = 0; n0 < s.CoutG; n0 += kPointLanes) {
        const int64_t lanes = std::min<int64_t>(kPointLanes, s.CoutG - n0);
        const float* rows[kPointLanes];
        for (int64_t j = 0; j < lanes; ++j)
          rows[j] = pW + (g * s.CoutG + n0 + j) * K;
        float sums[kPointLanes] = {};
        for (int64_t t = 0; t < taps; ++t)
          for (int64_t i = 0; i < inputs; ++i) {
            const float v = column[t * inputs + i];
            const int64_t at = i * taps + t;
            for (int64_t j = 0; j < lanes; ++j)
              sums[j] += v * rows[j][at];
          }
        for (int64_t j = 0; j < lanes; ++j) {
          const int64_t oc = g * s.CoutG + n0 + j;
          pY[n * s.Cout + oc] = pB ? sums[j] + pB[oc] : sums[j];
        }
      }
    }
}

/// Whether the convolution has one output position per group and image and
/// reads more than one input channel a group (a classifier's Gemm): its
/// sums are dot products of one input column with each channel's weights.
bool onePosition(const ConvShape& s) {
  return (isPointwise(s) || (s.Hout == 1 && s.Wout == 1)) && !(s.CinG == 1 && s.group > 1);
}

/// The weights of such a convolution in half precision, group after group,
/// as packHalfColumns lays them out for the column order of
/// singlePositionColumn (pW: the float weights, already of half-precision
/// values).
void packOnePositionHalf(const float* pW, const ConvShape& s, std::vector<int16_t>& pOut) {
  const int64_t K = s.weightsPerChannel();
  const int64_t taps = s.kH * s.kW, inputs = s.CinG;
  std::vector<float> rows(static_cast<size_t>(s.CoutG * K));
  std::vector<int16_t> part;
  pOut.clear();
  for (int64_t g = 0; g < s.group; ++g) {
    for (int64_t c = 0; c < s.CoutG; ++c) {
      const float* w = pW + (g * s.CoutG + c) * K;
      for (int64_t t = 0; t < taps; ++t)
        for (int64_t i = 0; i < inputs; ++i)
          rows[c * K + t * inputs + i] = w[i * taps + t];
    }
    packHalfColumns(rows.data(), true, K, s.CoutG, part);
    pOut.insert(pOut.end(), part.begin(), part.end());
  }
}

/// The convolution of onePosition on the weights of packOnePositionHalf:
/// the terms of singlePositionFloat in its order, the same bits.
void onePositionHalf(const float* pX, const int16_t* pPacked, const float* pB, float* pY,
                     const ConvShape& s) {
  const int64_t K = s.weightsPerChannel();
  const int64_t perGroup = (s.CoutG + kPointLanes - 1) / kPointLanes * kPointLanes * K;
  thread_local std::vector<float> column;
  if (column.size() < static_cast<size_t>(K))
    column.resize(static_cast<size_t>(K));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g) {
      singlePositionColumn(pX, s, n, g, column.data());
      gemmHalfColumns(column.data(), pPacked + g * perGroup, pB ? pB + g * s.CoutG : nullptr,
                      pY + n * s.Cout + g * s.CoutG, 1, K, s.CoutG);
    }
}

/// Whether the tiled convolution takes the blocks of processors with
/// AVX-512 (weights in blocks of kWide channels). QELV_SIMD below avx512
/// keeps such a processor on the blocks every processor runs, so that both
/// paths can be checked on one machine; they give the same bits. Weights are
/// packed for the form of the run that reads them.
bool wideBlocks() { return simdAllows(kSimdAvx512); }

/// The floats of one group's packed weights, and their packing, in the
/// layout of the blocks the processor runs.
int64_t floatsPerGroup(const ConvShape& s) {
  return wideBlocks() ? widePerGroup(s) : packedPerGroup(s);
}

void packGroup(const float* pW, const ConvShape& s, int64_t g, float* pPacked) {
  if (wideBlocks())
    packWide(pW, s, g, pPacked);
  else
    packWeights(pW, s, g, pPacked);
}

// A grouped convolution that the compiler made dense for the NPU (its
// weight zero outside each output channel's group) reads, in each block of
// output channels, only a few of its input channels with a weight that is
// not zero. For a finite input value x, 0 x is +0 or -0, and adding either
// to a lane's running sum leaves it as it is (the sum starts at +0 and so
// is never -0; a NaN or infinite sum stays what it is): the terms of a
// zero weight may be left out, and the other terms keep their order. So
// each block keeps the range of input channels [lo, hi) outside which all
// its weights are zero at every tap, and when every value of the input is
// finite its sums run over the columns of that range alone (at each tap);
// an input with an infinite or NaN value takes every column, as 0 times it
// is NaN.

/// Output channels per block of the packed weights.
int64_t blockWidth() { return wideBlocks() ? kWide : kChannels; }

/// The ranges kept after a group's blocks: two 32-bit integers a block.
int64_t rangesPerGroup(const ConvShape& s) {
  return 2 * ((s.CoutG + blockWidth() - 1) / blockWidth());
}

/// The input-channel range [lo, hi) of every block of one group's packed
/// weights (pPacked, see packGroup), written to pRanges as 32-bit integers
/// (lo >= hi where the block's weights are all zero).
void columnRanges(const float* pPacked, const ConvShape& s, float* pRanges) {
  const int64_t width = blockWidth(), K = s.weightsPerChannel(), taps = s.kH * s.kW;
  const int64_t blocks = (s.CoutG + width - 1) / width;
  for (int64_t b = 0; b < blocks; ++b) {
    int32_t lo = static_cast<int32_t>(s.CinG), hi = 0;
    for (int64_t t = 0; t < taps; ++t)
      for (int64_t i = 0; i < s.CinG; ++i) {
        const float* row = pPacked + (b * K + t * s.CinG + i) * width;
        uint32_t any = 0;
        for (int64_t c = 0; c < width; ++c) {
          uint32_t bits;
          std::memcpy(&bits, row + c, 4);
          any |= bits & 0x7FFFFFFFu;
        }
        if (any) {
          lo = std::min(lo, static_cast<int32_t>(i));
          hi = std::max(hi, static_cast<int32_t>(i + 1));
        }
      }
    std::memcpy(pRanges + 2 * b, &lo, 4);
    std::memcpy(pRanges + 2 * b + 1, &hi, 4);
  }
}

bool allFinite(const float* pX, int64_t pCount);

/// Every group's packed weights (floatsPerGroup each), then every group's
/// ranges (rangesPerGroup each), then one value: 1 when every weight is
/// finite, else 0 (packedFinite).
void packAll(const float* pW, const ConvShape& s, std::vector<float>& pOut) {
  const int64_t per = floatsPerGroup(s), ranges = rangesPerGroup(s);
  pOut.resize(static_cast<size_t>(s.group * (per + ranges) + 1));
  for (int64_t g = 0; g < s.group; ++g) {
    packGroup(pW, s, g, pOut.data() + g * per);
    columnRanges(pOut.data() + g * per, s, pOut.data() + s.group * per + g * ranges);
  }
  pOut.back() = allFinite(pW, s.Cout * s.weightsPerChannel()) ? 1.0f : 0.0f;
}

/// Whether every weight of packAll's pPacked is finite.
bool packedFinite(const float* pPacked, const ConvShape& s) {
  return pPacked[s.group * (floatsPerGroup(s) + rangesPerGroup(s))] != 0.0f;
}

/// Whether none of the pCount values at pX (each Bits wide) has an
/// exponent field of all ones (kExponent): none is infinite or NaN.
template <typename Bits, Bits kExponent>
__attribute__((always_inline)) inline bool finiteBits(const void* pX, int64_t pCount) {
  constexpr int64_t kChunk = 4096;
  const char* x = static_cast<const char*>(pX);
  for (int64_t i0 = 0; i0 < pCount; i0 += kChunk) {
    const int64_t n = std::min(kChunk, pCount - i0);
    uint32_t bad = 0;
    for (int64_t i = 0; i < n; ++i) {
      Bits bits;
      std::memcpy(&bits, x + (i0 + i) * sizeof(Bits), sizeof(Bits));
      bad |= (bits & kExponent) == kExponent;
    }
    if (bad)
      return false;
  }
  return true;
}

/// Whether all pCount values at pX are finite.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool allFinite(const float* pX,
                                                                           int64_t pCount) {
  return finiteBits<uint32_t, 0x7F800000u>(pX, pCount);
}

/// Whether all pCount halves at pX are finite.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool allFiniteHalves(const uint16_t* pX,
                                                                                 int64_t pCount) {
  return finiteBits<uint16_t, 0x7C00u>(pX, pCount);
}

/// Calls pBody(a, b) for the column runs [a, b) of [pK0, pK1) that a block
/// of input-channel range [pLo, pHi) reads, in column order (k = tap *
/// CinG + i): the whole range where the block reads every channel.
template <typename Body>
void forColumns(const ConvShape& s, int32_t pLo, int32_t pHi, int64_t pK0, int64_t pK1,
                Body&& pBody) {
  if (pLo >= pHi)
    return;
  if (pLo == 0 && pHi == s.CinG) {
    pBody(pK0, pK1);
    return;
  }
  for (int64_t t = pK0 / s.CinG; t * s.CinG < pK1; ++t) {
    const int64_t a = std::max(pK0, t * s.CinG + pLo), b = std::min(pK1, t * s.CinG + pHi);
    if (a < b)
      pBody(a, b);
  }
}

/// Whether the convolution takes its products by tiles of positions (with
/// packed weights); the others read their weights where they stand.
bool tiled(const ConvShape& s) {
  return !isPointwise(s) && !(s.CinG == 1 && s.group > 1) && !(s.Hout == 1 && s.Wout == 1);
}

/// The steps of pEpilogue over every plane of pY, written to its output
/// (a tile of a plane at a time, through a copy, so that an output at pY's
/// own place is read before it is written).
void epilogueAfter(const float* pY, const ConvShape& s, const Epilogue& pEpilogue) {
  const int64_t plane = s.Hout * s.Wout;
  thread_local std::vector<float> row;
  if (row.size() < static_cast<size_t>(kConvTile))
    row.resize(static_cast<size_t>(kConvTile));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t oc = 0; oc < s.Cout; ++oc)
      for (int64_t p0 = 0; p0 < plane; p0 += kConvTile) {
        const int64_t pn = std::min(kConvTile, plane - p0);
        const int64_t at = (n * s.Cout + oc) * plane + p0;
        std::copy(pY + at, pY + at + pn, row.data());
        applyEpilogue(pEpilogue, row.data(), pn, oc, at);
        std::copy(row.data(), row.data() + pn, pEpilogue.out + at);
      }
}

/// pEpilogue, when given, takes the convolution's values on to its output
/// (pY is then written only by the paths that do not tile). pPacked, when
/// given, holds every group's blocks of the weights and their column
/// ranges (packAll); else each group is packed here. pHalf, when given,
/// receives the tiled convolution's values rounded to half precision in
/// place of pY (which only the paths that do not tile then write).
/// pXHalf, when given (where wideHalves(), or for a depthwise one), is a float16 input in
/// place of pX, which a tiled convolution reads as the widened values pX
/// would hold; a depthwise one reads it too and then writes its values to
/// pHalf, in place of pY.
void convFloat(const float* pX, const float* pW, const float* pB, float* pY,
               const ConvShape& s, const Epilogue* pEpilogue = nullptr,
               const float* pPacked = nullptr, uint16_t* pHalf = nullptr,
               const uint16_t* pXHalf = nullptr) {
  if (!tiled(s)) {
    if (isPointwise(s))
      gemmFloatRows(pX, pW, true, pB, pY, s.N, s.Cin, s.Cout);
    else if (s.CinG == 1 && s.group > 1)
      depthwiseFloat(pX, pW, pB, pY, s, pXHalf, pHalf);
    else
      singlePositionFloat(pX, pW, pB, pY, s);
    if (pEpilogue)
      epilogueAfter(pY, s, *pEpilogue);
    return;
  }
  const int64_t plane = s.Hout * s.Wout;
  const int64_t K = s.weightsPerChannel();
  // At most 256 positions a tile, and at most 16 MiB of strips.
  const int64_t budget = std::max<int64_t>(kLanes, ((int64_t(1) << 22) / K) / kLanes * kLanes);
  const int64_t tile = std::max<int64_t>(1, std::min({plane, kConvTile, budget}));
  const int64_t lanesPerTile = (tile + kLanes - 1) / kLanes * kLanes;
  // Scratch kept by the thread from one convolution to the next, so that a
  // run does not take fresh pages from the system for every layer: the
  // tile's strips, the packed weights, and the running sums of the tile
  // (lanesPerTile per output channel of the group).
  thread_local std::vector<float> strip, packed, partial, phased, widened;
  thread_local std::vector<StripPiece> pieces;
  thread_local TileColumns columns;
  auto atLeast = [](std::vector<float>& v, int64_t n) {
    if (v.size() < static_cast<size_t>(n))
      v.resize(static_cast<size_t>(n));
  };
  const bool wide = wideBlocks();
  // The blocks of processors with AVX-512 read one pass's columns at a time.
  atLeast(strip, (wide ? std::min(K, kDepth) : K) * lanesPerTile);
  atLeast(partial, (s.CoutG + kWide) * lanesPerTile);
  const int64_t perGroup = floatsPerGroup(s), rangesPer = rangesPerGroup(s);
  if (!pPacked)
    atLeast(packed, perGroup + rangesPer);
  const int64_t width = blockWidth();
  thread_local std::vector<char> started;
  started.resize(static_cast<size_t>(rangesPer / 2));
  // Whether any block leaves columns out; only then is the input checked.
  int finite = -1;
  // A float16 convolution read from its halves whose input values and
  // weights are all finite has exact products: its blocks take one
  // rounding a term (see productAdded), the same bits.
  bool fused = false;
  if (wide && pXHalf &&
      (pPacked ? packedFinite(pPacked, s) : allFinite(pW, s.Cout * s.weightsPerChannel()))) {
    finite = allFiniteHalves(pXHalf, s.N * s.Cin * s.Hin * s.Win) ? 1 : 0;
    fused = finite == 1;
  }
  for (int64_t g = 0; g < s.group; ++g) {
    const float* weights = pPacked ? pPacked + g * perGroup : packed.data();
    const float* ranges = pPacked ? pPacked + s.group * perGroup + g * rangesPer
                                  : packed.data() + perGroup;
    if (!pPacked) {
      packGroup(pW, s, g, packed.data());
      columnRanges(packed.data(), s, packed.data() + perGroup);
    }
    thread_local std::vector<std::pair<int32_t, int32_t>> range;
    range.resize(static_cast<size_t>(rangesPer / 2));
    bool narrow = false;
    for (size_t b = 0; b < range.size(); ++b) {
      std::memcpy(&range[b].first, ranges + 2 * b, 4);
      std::memcpy(&range[b].second, ranges + 2 * b + 1, 4);
      narrow = narrow || range[b].first != 0 || range[b].second != s.CinG;
    }
    if (narrow && finite < 0)
      finite = (pXHalf ? allFiniteHalves(pXHalf, s.N * s.Cin * s.Hin * s.Win)
                       : allFinite(pX, s.N * s.Cin * s.Hin * s.Win))
                   ? 1
                   : 0;
    if (narrow && finite == 0)
      for (auto& r : range)
        r = {0, static_cast<int32_t>(s.CinG)};
    for (int64_t n = 0; n < s.N; ++n) {
      PhasedInput input;
      if (wide && pXHalf)
        input = phaseInputHalves(pXHalf, s, n, g, phased, widened);
      else if (wide)
        input = phaseInput(pX, s, n, g, phased);
      for (int64_t p0 = 0; p0 < plane; p0 += tile) {
        const int64_t pn = std::min(tile, plane - p0);
        std::fill(started.begin(), started.end(), 0);
        if (wide) {
          // A pass's columns are filled just before the pass.
          columns.plan(input, s, p0, pn);
          for (int64_t k0 = 0; k0 < K; k0 += kDepth) {
            const int64_t depth = std::min(kDepth, K - k0);
            columns.fill(input, s, k0, depth, strip.data());
            for (int64_t ocl = 0; ocl < s.CoutG; ocl += kWide) {
              const size_t b = static_cast<size_t>(ocl / kWide);
              const int64_t channels = std::min<int64_t>(kWide, s.CoutG - ocl);
              float* acc = partial.data() + ocl * lanesPerTile;
              forColumns(s, range[b].first, range[b].second, k0, k0 + depth,
                         [&](int64_t a, int64_t e) {
                           const float* block = weights + ocl * K + a * kWide;
                           for (int64_t j0 = 0; j0 < pn; j0 += kLanes)
                             wideStrip(strip.data() + j0 * depth + (a - k0) * kLanes, block, e - a,
                                       acc + j0, lanesPerTile, channels,
                                       std::min<int64_t>(kLanes, pn - j0), !started[b], fused);
                           started[b] = 1;
                         });
            }
          }
        } else {
          fillStrips(pX, s, n, g, p0, pn, strip.data(), pieces);
          for (int64_t k0 = 0; k0 < K; k0 += kDepth) {
            const int64_t depth = std::min(kDepth, K - k0);
            for (int64_t ocl = 0; ocl < s.CoutG; ocl += kChannels) {
              const size_t b = static_cast<size_t>(ocl / kChannels);
              float* acc = partial.data() + ocl * lanesPerTile;
              forColumns(s, range[b].first, range[b].second, k0, k0 + depth,
                         [&](int64_t a, int64_t e) {
                           const float* block = weights + (ocl / kChannels) * K * kChannels +
                                                a * kChannels;
                           for (int64_t j0 = 0; j0 < pn; j0 += kLanes)
                             convFloatBlock(strip.data() + j0 * K + a * kLanes, block, e - a,
                                            acc + j0, lanesPerTile, !started[b]);
                           started[b] = 1;
                         });
            }
          }
        }
        // A block whose weights are all zero sums nothing but zeros: +0.
        for (size_t b = 0; b < started.size(); ++b)
          if (!started[b])
            for (int64_t ocl = static_cast<int64_t>(b) * width;
                 ocl < std::min<int64_t>(s.CoutG, (static_cast<int64_t>(b) + 1) * width); ++ocl)
              std::fill(partial.data() + ocl * lanesPerTile,
                        partial.data() + ocl * lanesPerTile + pn, 0.0f);
        for (int64_t ocl = 0; ocl < s.CoutG; ++ocl) {
          const int64_t oc = g * s.CoutG + ocl;
          float* sum = partial.data() + ocl * lanesPerTile;
          const int64_t at = (n * s.Cout + oc) * plane + p0;
          if (pEpilogue) {
            // The running sums are done with: the steps work on them in
            // place, before the output (perhaps a residual's place) is
            // written.
            if (pB) {
              const float bias = pB[oc];
              for (int64_t j = 0; j < pn; ++j)
                sum[j] = sum[j] + bias;
            }
            applyEpilogue(*pEpilogue, sum, pn, oc, at);
            std::copy(sum, sum + pn, pEpilogue->out + at);
            continue;
          }
          if (pHalf && wideHalves()) {
            halfRowWide(sum, pB ? pB[oc] : 0.0f, pB != nullptr, pHalf + at, pn);
            continue;
          }
          if (pHalf) {
            if (pB) {
              const float bias = pB[oc];
              for (int64_t j = 0; j < pn; ++j)
                sum[j] = sum[j] + bias;
            }
            floatToHalfArray(sum, pHalf + at, pn);
            continue;
          }
          float* out = pY + at;
          if (pB) {
            const float bias = pB[oc];
            for (int64_t j = 0; j < pn; ++j)
              out[j] = sum[j] + bias;
          } else {
            std::copy(sum, sum + pn, out);
          }
        }
      }
    }
  }
}
/// The bias as float values (a float16 bias is widened).
const float* floatBias(const Tensor* pB, onnc::Tensor& pStage) {
  if (!pB)
    return nullptr;
  if (pB->kind() == onnc::Value::kFloat16) {
    stageFloat(pStage, *pB);
    return elements<float>(pStage);
  }
  return elements<float>(*pB);
}

/// The float convolution of float tensors; a tiled one takes its weight
/// blocks from pPacks when given (packed there on its first run).
void floatConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY, const ConvShape& s,
               const Epilogue* pEpilogue, WeightPacks* pPacks) {
  onnc::Tensor bias(onnc::Value::kFloat);
  const float* w = elements<float>(pW);
  const float* packed = nullptr;
  if (pPacks && pW.data && tiled(s)) {
    const int64_t per = floatsPerGroup(s);
    packed = pPacks
                 ->get(pW.data, w, {s.Cout, s.CinG, s.kH, s.kW, s.group, per},
                       [&](std::vector<float>& pOut) { packAll(w, s, pOut); })
                 .data();
  }
  convFloat(elements<float>(pX), w, floatBias(pB, bias), elements<float>(pY), s, pEpilogue, packed);
}

//===----------------------------------------------------------------------===//
// Integers
//===----------------------------------------------------------------------===//

/// The sum of pCount int8 weights: in 32 bits by runs of 2^16 (below 2^23
/// each), added in 64.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) int64_t
weightSum(const int8_t* pW, int64_t pCount) {
  int64_t sum = 0;
  for (int64_t k0 = 0; k0 < pCount; k0 += int64_t(1) << 16) {
    const int64_t k1 = std::min(pCount, k0 + (int64_t(1) << 16));
    int32_t run = 0;
    for (int64_t k = k0; k < k1; ++k)
      run += pW[k];
    sum += run;
  }
  return sum;
}

/// The sum of pCount weights of a wider type.
template <typename W>
int64_t weightSum(const W* pW, int64_t pCount) {
  int64_t sum = 0;
  for (int64_t k = 0; k < pCount; ++k)
    sum += pW[k];
  return sum;
}

/// The per-channel requantisation and correction shared by the direct and
/// the windowed integer convolutions.
struct IntegerConv {
  Quant qx, qy;
  WeightQuant qw;
  int32_t e = 0;               ///< the bias shift
  int32_t qcoeff = 0;
  std::vector<int64_t> corr;   ///< input-independent zero-point terms
  std::vector<int64_t> bias;   ///< corr + B (saturated to 32 bits for int8)
  float ws = 1.0f;             ///< the weight scale of the requantisation

  /// pCheckShift: a negative bias shift ends the run; pNeedScales: the
  /// weight must carry its scales.
  template <typename W>
  void prepare(const char* pOp, const Tensor& pX, const Tensor& pW, const Tensor* pB,
               const Tensor& pY, const ConvShape& s, float pWeightScale, bool pCheckShift,
               bool pNeedScales = true, WeightPacks* pPacks = nullptr) {
    qx = quantOf(pX);
    qy = quantOf(pY);
    qw = weightQuant(pOp, pW, s.Cout);
    qcoeff = pW.qcoeff;
    if (qcoeff == 2 && static_cast<int64_t>(pW.scale.size()) < s.Cout + 1)
      fatal(1, "%s: fixed-point weight '%s' has no shift after its %lld multipliers", pOp,
            pW.getName().c_str(), static_cast<long long>(s.Cout));
    if (pNeedScales && qcoeff != 2 && pWeightScale == 0.0f && pW.scale.empty())
      fatal(1, "%s: weight '%s' has no quantisation scale", pOp, pW.getName().c_str());
    e = 0;
    if (pB && qcoeff != 2) {
      e = biasShift(quantOf(*pB).scale, qw.scale(0), qx.scale);
      if (pCheckShift && e < 0)
        fatal(1, "Conv: quantize parameter error, clip_truncate must >=0, plz make sure "
                 "bias_scale > weight_scale * input_scale");
    }
    ws = pWeightScale != 0.0f ? pWeightScale : qw.largestScale;

    const int64_t n = s.weightsPerChannel();
    const float down = 1.0f / std::ldexp(1.0f, e);
    const W* w = elements<W>(pW);
    const int32_t* b = pB ? elements<int32_t>(*pB) : nullptr;
    corr.assign(static_cast<size_t>(s.Cout), 0);
    bias.assign(static_cast<size_t>(s.Cout), 0);
    auto sumsOf = [&](std::vector<int64_t>& pOut) {
      pOut.resize(static_cast<size_t>(s.Cout));
      for (int64_t oc = 0; oc < s.Cout; ++oc)
        pOut[static_cast<size_t>(oc)] = weightSum(w + oc * n, n);
    };
    // A kept module keeps the weight's sums (its buffer may have gone to
    // its 16-bit blocks).
    std::vector<int64_t> own;
    const std::vector<int64_t>* sums = &own;
    if (pPacks && pW.data)
      sums = &pPacks->sums(pW.data, w, {-5, s.Cout, n}, sumsOf);
    else
      sumsOf(own);
    for (int64_t oc = 0; oc < s.Cout; ++oc) {
      const int64_t sum = (*sums)[static_cast<size_t>(oc)];
      const int64_t zw = qw.zeroPoint(oc);
      const int64_t raw = -sum * qx.zeroPoint + zw * qx.zeroPoint * n;
      // An int16 layer's correction is up to 2^16 times an int8 one's (an
      // input zero point of -32768 against weight sums of 16 bits): it is
      // kept in 64 bits, exactly, where 32 would wrap.
      if (sizeof(W) == 1) {
        corr[oc] = static_cast<int32_t>(roundEven(static_cast<float>(raw) * down));
        bias[oc] = saturate<int32_t>(corr[oc] + (b ? b[oc] : 0));
      } else {
        corr[oc] = static_cast<int64_t>(roundEven(static_cast<double>(raw) * down));
        bias[oc] = corr[oc] + (b ? b[oc] : 0);
      }
    }
  }

  /// The requantisation of one output channel, its constants made once for
  /// the channel's values.
  struct Row {
    int kind = 0; ///< 2: fixed-point weights, 1: per-channel scales, 0: one scale
    int16_t m = 0;
    double divisor = 1.0;
    double power = 1.0; ///< 2^exponent: products by it are the exact ldexp
    int32_t exponent = 0;
    int32_t zeroPoint = 0;
    NpuFactor factor;
    /// The int8 rows' form for sums within a known bound (see boundedRows;
    /// none: requantiseRow) and its constants: m 2^exponent or m / divisor,
    /// and the factor's mantissa x 2^-shift.
    using Bounded = void (*)(const int32_t*, const int32_t*, int64_t, int64_t, int64_t, int64_t,
                             float, int64_t, const Row&, int8_t*, int64_t);
    Bounded bounded = nullptr;
    double boundedScale = 1.0, boundedMantissa = 0.0;

    /// The requantised value of accumulator pH (after the bias was added).
    int64_t operator()(int64_t pH) const {
      if (kind == 2)
        return static_cast<int64_t>(std::nearbyint(static_cast<double>(pH * m) / divisor));
      if (kind == 1) {
        // pH * m has at most 48 bits: its product by a power of two of a
        // small exponent is exact, the value ldexp gives.
        const double h2 = std::nearbyint(static_cast<double>(pH * m) * power);
        return npuMultiplyAdd(static_cast<int64_t>(h2), zeroPoint, factor);
      }
      return npuMultiplyAdd(pH, zeroPoint, factor);
    }
  };

  /// pFirst: a row of another channel of the same weight, whose factor
  /// (the same for every channel) is taken.
  Row row(int64_t pOc, int64_t pChannels, const Tensor& pW, int32_t pShiftIntoMultiplier,
          const Row* pFirst = nullptr) const {
    Row r;
    r.zeroPoint = qy.zeroPoint;
    if (qcoeff == 2) {
      r.kind = 2;
      r.m = static_cast<int16_t>(static_cast<int32_t>(pW.scale[qw.perChannel ? pOc : 0]));
      const int32_t c = static_cast<int32_t>(pW.scale[pChannels]);
      r.divisor = std::ldexp(1.0, c & 31);
    } else if (qw.perChannel) {
      r.kind = 1;
      const float inv = 1.0f / (ws * std::ldexp(1.0f, -14));
      r.m = static_cast<int16_t>(roundEven(qw.scale(pOc) * inv));
      r.exponent = pShiftIntoMultiplier - 14;
      r.power = std::ldexp(1.0, r.exponent);
      r.factor = pFirst ? pFirst->factor : NpuFactor((ws * qx.scale) / qy.scale);
    } else {
      r.factor = pFirst ? pFirst->factor
                        : NpuFactor((std::ldexp(1.0f, pShiftIntoMultiplier) * qx.scale * ws) /
                                    qy.scale);
    }
    return r;
  }

  /// The requantised value of accumulator pH of output channel pOc (after
  /// the bias was added).
  int64_t requantise(int64_t pH, int64_t pOc, int64_t pChannels, const Tensor& pW,
                     int32_t pShiftIntoMultiplier) const {
    return row(pOc, pChannels, pW, pShiftIntoMultiplier)(pH);
  }
};

template <typename Y>
inline Y storeInteger(int64_t pValue) {
  return saturate<Y>(pValue);
}
template <>
inline int32_t storeInteger<int32_t>(int64_t pValue) {
  return static_cast<int32_t>(pValue);
}

// The int8 convolution as products of the weights with tiles of the
// input's columns, as the float one: column k = (i, ky, kx) of output
// position p holds the input element that tap k of p reads (the input's
// zero point where it reads padding, which the NPU counts as such an input).
// The sums are exact in 32 bits (|x w| <= 2^14, at most 2^17 terms), so any
// order of the terms gives the sums of the element-by-element loop, and so
// the same requantised values; the requantisation's constants are made once
// per output channel.

constexpr int64_t kIntTile = 64;     ///< output positions of a tile
constexpr int64_t kIntChannels = 4;  ///< output channels of a register block
constexpr int64_t kIntGroup = 16;    ///< positions of one pass of a block

// The columns of a tile are kept in pairs of columns (k = 2j, 2j + 1),
// position by position: value (k, p) at pCols[(j * kIntTile + p) * 2 + k % 2],
// and the weights of a channel as pairs of the same columns, so that one
// multiply-add of 16-bit pairs (vpmaddwd) takes two columns at once; an odd
// last column is paired with a zero weight.

/// Sums of kIntChannels output channels over the pPairs column pairs of a
/// tile: pW holds each channel's pairs (pStride pairs apart); pAcc
/// (kIntChannels x kIntTile) receives the sums. The plain form.
void intBlockPlain(const int16_t* pCols, int64_t pPairs, const int16_t* pW, int64_t pStride,
                   int32_t* pAcc) {
  for (int64_t c = 0; c < kIntChannels; ++c) {
    int32_t* a = pAcc + c * kIntTile;
    for (int64_t p = 0; p < kIntTile; ++p)
      a[p] = 0;
    const int16_t* w = pW + c * pStride * 2;
    for (int64_t j = 0; j < pPairs; ++j) {
      const int32_t w0 = w[2 * j], w1 = w[2 * j + 1];
      const int16_t* col = pCols + j * kIntTile * 2;
      for (int64_t p = 0; p < kIntTile; ++p)
        a[p] += col[2 * p] * w0 + col[2 * p + 1] * w1;
    }
  }
}

/// The same with AVX2: per pass, 16 positions of the four channels in
/// eight registers.
__attribute__((target("avx2"))) void intBlockAvx2(const int16_t* pCols, int64_t pPairs,
                                                  const int16_t* pW, int64_t pStride,
                                                  int32_t* pAcc) {
  const int32_t* w0 = reinterpret_cast<const int32_t*>(pW);
  const int32_t* w1 = w0 + pStride;
  const int32_t* w2 = w0 + 2 * pStride;
  const int32_t* w3 = w0 + 3 * pStride;
  for (int64_t q = 0; q < kIntTile; q += kIntGroup) {
    __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00, a20 = a00,
            a21 = a00, a30 = a00, a31 = a00;
    const int16_t* col = pCols + q * 2;
    for (int64_t j = 0; j < pPairs; ++j, col += kIntTile * 2) {
      const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col));
      const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + 16));
      __m256i v = _mm256_set1_epi32(w0[j]);
      a00 = _mm256_add_epi32(a00, _mm256_madd_epi16(c0, v));
      a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(c1, v));
      v = _mm256_set1_epi32(w1[j]);
      a10 = _mm256_add_epi32(a10, _mm256_madd_epi16(c0, v));
      a11 = _mm256_add_epi32(a11, _mm256_madd_epi16(c1, v));
      v = _mm256_set1_epi32(w2[j]);
      a20 = _mm256_add_epi32(a20, _mm256_madd_epi16(c0, v));
      a21 = _mm256_add_epi32(a21, _mm256_madd_epi16(c1, v));
      v = _mm256_set1_epi32(w3[j]);
      a30 = _mm256_add_epi32(a30, _mm256_madd_epi16(c0, v));
      a31 = _mm256_add_epi32(a31, _mm256_madd_epi16(c1, v));
    }
    __m256i* a = reinterpret_cast<__m256i*>(pAcc + q);
    constexpr int64_t row = kIntTile / 8; // vectors from one channel's sums to the next
    _mm256_storeu_si256(a, a00);
    _mm256_storeu_si256(a + 1, a01);
    _mm256_storeu_si256(a + row, a10);
    _mm256_storeu_si256(a + row + 1, a11);
    _mm256_storeu_si256(a + 2 * row, a20);
    _mm256_storeu_si256(a + 2 * row + 1, a21);
    _mm256_storeu_si256(a + 3 * row, a30);
    _mm256_storeu_si256(a + 3 * row + 1, a31);
  }
}

/// The sum of pA[k] pB[k] over pCount 16-bit values (for convolutions of
/// few output positions, the products of a fully connected layer).
int32_t intDotPlain(const int16_t* pA, const int16_t* pB, int64_t pCount) {
  int32_t sum = 0;
  for (int64_t k = 0; k < pCount; ++k)
    sum += int32_t(pA[k]) * pB[k];
  return sum;
}

__attribute__((target("avx2"))) int32_t intDotAvx2(const int16_t* pA, const int16_t* pB,
                                                   int64_t pCount) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0;
  int64_t k = 0;
  for (; k + 32 <= pCount; k += 32) {
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pA + k)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pB + k))));
    a1 = _mm256_add_epi32(
        a1, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pA + k + 16)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pB + k + 16))));
  }
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi32(a0, a1));
  int32_t sum = 0;
  for (int32_t v : lanes)
    sum += v;
  for (; k < pCount; ++k)
    sum += int32_t(pA[k]) * pB[k];
  return sum;
}

// On processors with AVX-512 VNNI the columns of a tile are kept as bytes
// in quads of columns (k = 4j .. 4j + 3, in the order given below),
// position by position: value (k, p) at pCols[(j * kIntTile + p) * 4 + k %
// 4], offset by 128 to the unsigned code x + 128, and the weights of a
// channel as quads of the same columns (zero weights for the columns that
// fill a quad, whose values are the code of 0). One multiply-add of unsigned by signed bytes (vpdpbusd) then takes
// four columns at once, summing their products into 32 bits with no
// intermediate saturation. A channel's sums start at -128 times the sum of
// its weights, which takes the offset away: sum (x + 128) w - 128 sum w is
// sum x w, exact (the 32-bit sums wrap at most in between, and the result
// fits them).

/// Sums of kIntChannels output channels over the pQuads column quads of a
/// tile: pW holds each channel's quads (pStride quads apart), pBase the
/// channels' starting values; pAcc (kIntChannels x kIntTile) receives the
/// sums.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
intBlockVnni(const uint8_t* pCols, int64_t pQuads, const int8_t* pW, int64_t pStride,
             const int32_t* pBase, int32_t* pAcc) {
  const int32_t* w0 = reinterpret_cast<const int32_t*>(pW);
  const int32_t* w1 = w0 + pStride;
  const int32_t* w2 = w0 + 2 * pStride;
  const int32_t* w3 = w0 + 3 * pStride;
  static_assert(kIntTile == 64, "a tile is four vectors of sixteen positions");
  __m512i a00 = _mm512_set1_epi32(pBase[0]), a01 = a00, a02 = a00, a03 = a00;
  __m512i a10 = _mm512_set1_epi32(pBase[1]), a11 = a10, a12 = a10, a13 = a10;
  __m512i a20 = _mm512_set1_epi32(pBase[2]), a21 = a20, a22 = a20, a23 = a20;
  __m512i a30 = _mm512_set1_epi32(pBase[3]), a31 = a30, a32 = a30, a33 = a30;
  const uint8_t* col = pCols;
  for (int64_t j = 0; j < pQuads; ++j, col += kIntTile * 4) {
    const __m512i c0 = _mm512_loadu_si512(col);
    const __m512i c1 = _mm512_loadu_si512(col + 64);
    const __m512i c2 = _mm512_loadu_si512(col + 128);
    const __m512i c3 = _mm512_loadu_si512(col + 192);
    __m512i v = _mm512_set1_epi32(w0[j]);
    a00 = _mm512_dpbusd_epi32(a00, c0, v);
    a01 = _mm512_dpbusd_epi32(a01, c1, v);
    a02 = _mm512_dpbusd_epi32(a02, c2, v);
    a03 = _mm512_dpbusd_epi32(a03, c3, v);
    v = _mm512_set1_epi32(w1[j]);
    a10 = _mm512_dpbusd_epi32(a10, c0, v);
    a11 = _mm512_dpbusd_epi32(a11, c1, v);
    a12 = _mm512_dpbusd_epi32(a12, c2, v);
    a13 = _mm512_dpbusd_epi32(a13, c3, v);
    v = _mm512_set1_epi32(w2[j]);
    a20 = _mm512_dpbusd_epi32(a20, c0, v);
    a21 = _mm512_dpbusd_epi32(a21, c1, v);
    a22 = _mm512_dpbusd_epi32(a22, c2, v);
    a23 = _mm512_dpbusd_epi32(a23, c3, v);
    v = _mm512_set1_epi32(w3[j]);
    a30 = _mm512_dpbusd_epi32(a30, c0, v);
    a31 = _mm512_dpbusd_epi32(a31, c1, v);
    a32 = _mm512_dpbusd_epi32(a32, c2, v);
    a33 = _mm512_dpbusd_epi32(a33, c3, v);
  }
  int32_t* a = pAcc;
  _mm512_storeu_si512(a, a00);
  _mm512_storeu_si512(a + 16, a01);
  _mm512_storeu_si512(a + 32, a02);
  _mm512_storeu_si512(a + 48, a03);
  a += kIntTile;
  _mm512_storeu_si512(a, a10);
  _mm512_storeu_si512(a + 16, a11);
  _mm512_storeu_si512(a + 32, a12);
  _mm512_storeu_si512(a + 48, a13);
  a += kIntTile;
  _mm512_storeu_si512(a, a20);
  _mm512_storeu_si512(a + 16, a21);
  _mm512_storeu_si512(a + 32, a22);
  _mm512_storeu_si512(a + 48, a23);
  a += kIntTile;
  _mm512_storeu_si512(a, a30);
  _mm512_storeu_si512(a + 16, a31);
  _mm512_storeu_si512(a + 32, a32);
  _mm512_storeu_si512(a + 48, a33);
}

/// The input sums of a tile's positions from its column quads: pQ[p] = the
/// sum of the columns' values x (codes less 128) at position p.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
intInputSumsVnni(const uint8_t* pCols, int64_t pQuads, int32_t* pQ) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i a0 = _mm512_set1_epi32(static_cast<int32_t>(-512 * pQuads)), a1 = a0, a2 = a0,
          a3 = a0;
  const uint8_t* col = pCols;
  for (int64_t j = 0; j < pQuads; ++j, col += kIntTile * 4) {
    a0 = _mm512_dpbusd_epi32(a0, _mm512_loadu_si512(col), ones);
    a1 = _mm512_dpbusd_epi32(a1, _mm512_loadu_si512(col + 64), ones);
    a2 = _mm512_dpbusd_epi32(a2, _mm512_loadu_si512(col + 128), ones);
    a3 = _mm512_dpbusd_epi32(a3, _mm512_loadu_si512(col + 192), ones);
  }
  _mm512_storeu_si512(pQ, a0);
  _mm512_storeu_si512(pQ + 16, a1);
  _mm512_storeu_si512(pQ + 32, a2);
  _mm512_storeu_si512(pQ + 48, a3);
}

/// pQ[p] = the sum of the columns [2 pFirst, 2 pLast) of a tile's 16-bit
/// pairs at position p (kIntTile positions).
void intPairSumsPlain(const int16_t* pCols, int64_t pFirst, int64_t pLast, int32_t* pQ) {
  for (int64_t p = 0; p < kIntTile; ++p)
    pQ[p] = 0;
  for (int64_t j = pFirst; j < pLast; ++j)
    for (int64_t p = 0; p < kIntTile; ++p)
      pQ[p] += pCols[(j * kIntTile + p) * 2] + pCols[(j * kIntTile + p) * 2 + 1];
}

/// The same with AVX2: each position's pair summed by one multiply-add by
/// ones, eight positions a vector.
__attribute__((target("avx2"))) void intPairSumsAvx2(const int16_t* pCols, int64_t pFirst,
                                                     int64_t pLast, int32_t* pQ) {
  static_assert(kIntTile == 64, "a tile is eight vectors of eight positions");
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i q0 = _mm256_setzero_si256(), q1 = q0, q2 = q0, q3 = q0, q4 = q0, q5 = q0, q6 = q0,
          q7 = q0;
  for (int64_t j = pFirst; j < pLast; ++j) {
    const __m256i* c = reinterpret_cast<const __m256i*>(pCols + j * kIntTile * 2);
    q0 = _mm256_add_epi32(q0, _mm256_madd_epi16(_mm256_loadu_si256(c), ones));
    q1 = _mm256_add_epi32(q1, _mm256_madd_epi16(_mm256_loadu_si256(c + 1), ones));
    q2 = _mm256_add_epi32(q2, _mm256_madd_epi16(_mm256_loadu_si256(c + 2), ones));
    q3 = _mm256_add_epi32(q3, _mm256_madd_epi16(_mm256_loadu_si256(c + 3), ones));
    q4 = _mm256_add_epi32(q4, _mm256_madd_epi16(_mm256_loadu_si256(c + 4), ones));
    q5 = _mm256_add_epi32(q5, _mm256_madd_epi16(_mm256_loadu_si256(c + 5), ones));
    q6 = _mm256_add_epi32(q6, _mm256_madd_epi16(_mm256_loadu_si256(c + 6), ones));
    q7 = _mm256_add_epi32(q7, _mm256_madd_epi16(_mm256_loadu_si256(c + 7), ones));
  }
  __m256i* q = reinterpret_cast<__m256i*>(pQ);
  _mm256_storeu_si256(q, q0);
  _mm256_storeu_si256(q + 1, q1);
  _mm256_storeu_si256(q + 2, q2);
  _mm256_storeu_si256(q + 3, q3);
  _mm256_storeu_si256(q + 4, q4);
  _mm256_storeu_si256(q + 5, q5);
  _mm256_storeu_si256(q + 6, q6);
  _mm256_storeu_si256(q + 7, q7);
}

bool useAvx2();

void intPairSums(const int16_t* pCols, int64_t pFirst, int64_t pLast, int32_t* pQ) {
  if (useAvx2())
    intPairSumsAvx2(pCols, pFirst, pLast, pQ);
  else
    intPairSumsPlain(pCols, pFirst, pLast, pQ);
}

using IntBlock = void (*)(const int16_t*, int64_t, const int16_t*, int64_t, int32_t*);
using IntDot = int32_t (*)(const int16_t*, const int16_t*, int64_t);

std::atomic<int> s_Int8Kernel{kInt8Tiled};

bool useAvx2() {
  const int kernel = s_Int8Kernel.load(std::memory_order_relaxed);
  return simdAllows(kSimdAvx2) && (kernel == kInt8Tiled || kernel == kInt8TiledAvx2);
}

/// Whether the int8 kernels take their forms for processors with AVX-512
/// (VNNI, BW and VL): the tiled convolution its byte blocks, the rows'
/// requantisation eight positions at a time. QELV_SIMD below avx512 keeps
/// such a processor on the AVX2 forms, as kInt8TiledAvx2 does; they give the
/// same bits.
bool useAvx512() {
  static const bool s_Vnni = __builtin_cpu_supports("avx512vnni");
  return s_Vnni && simdAllows(kSimdAvx512) &&
         s_Int8Kernel.load(std::memory_order_relaxed) == kInt8Tiled;
}

IntDot intDot() { return useAvx2() ? &intDotAvx2 : &intDotPlain; }

IntBlock intBlock() { return useAvx2() ? &intBlockAvx2 : &intBlockPlain; }

/// One tap of a depthwise row: pP[ow] += pRow[ow * pStride] pW for ow in
/// [pLo, pHi), and pQ[ow] += pRow[ow * pStride] when pQ is given (the input
/// sums, which only a weight zero point reads). Integer sums: any order gives
/// the same values. The plain form, and one compiled for AVX2.
template <bool kWithQ>
inline void depthwiseTapBody(int32_t* __restrict pP, int32_t* __restrict pQ,
                             const int8_t* __restrict pRow, int64_t pLo, int64_t pHi,
                             int64_t pStride, int32_t pW) {
  if (pStride == 1) {
    for (int64_t ow = pLo; ow < pHi; ++ow) {
      const int32_t v = pRow[ow];
      pP[ow] += v * pW;
      if (kWithQ)
        pQ[ow] += v;
    }
    return;
  }
  for (int64_t ow = pLo; ow < pHi; ++ow) {
    const int32_t v = pRow[ow * pStride];
    pP[ow] += v * pW;
    if (kWithQ)
      pQ[ow] += v;
  }
}

void depthwiseTapPlain(int32_t* pP, int32_t* pQ, const int8_t* pRow, int64_t pLo, int64_t pHi,
                       int64_t pStride, int32_t pW) {
  if (pQ)
    depthwiseTapBody<true>(pP, pQ, pRow, pLo, pHi, pStride, pW);
  else
    depthwiseTapBody<false>(pP, pQ, pRow, pLo, pHi, pStride, pW);
}

__attribute__((target("avx2"))) void depthwiseTapAvx2(int32_t* pP, int32_t* pQ,
                                                      const int8_t* pRow, int64_t pLo,
                                                      int64_t pHi, int64_t pStride, int32_t pW) {
  if (pQ)
    depthwiseTapBody<true>(pP, pQ, pRow, pLo, pHi, pStride, pW);
  else
    depthwiseTapBody<false>(pP, pQ, pRow, pLo, pHi, pStride, pW);
}

using DepthwiseTap = void (*)(int32_t*, int32_t*, const int8_t*, int64_t, int64_t, int64_t,
                              int32_t);

/// The sums of a depthwise grid, kGridLanes positions at a time over every
/// tap: pP[i] = the sum over taps t of pFrom[pOffsets[t] + i] pW[t], and
/// pQ[i] the sum of the values (when pQ is given), for i in [0, pCount)
/// rounded up to whole runs of kGridLanes (pFrom is read that far).
/// Integer sums: any order gives the same values.
constexpr int64_t kGridLanes = 16;

template <bool kWithQ>
inline void depthwiseGridBody(const int8_t* __restrict pFrom, const int64_t* pOffsets,
                              const int32_t* pW, int64_t pTaps, int64_t pCount,
                              int32_t* __restrict pP, int32_t* __restrict pQ) {
  for (int64_t i0 = 0; i0 < pCount; i0 += kGridLanes) {
    int32_t p[kGridLanes] = {}, q[kGridLanes] = {};
    for (int64_t t = 0; t < pTaps; ++t) {
      const int8_t* from = pFrom + pOffsets[t] + i0;
      const int32_t wt = pW[t];
      for (int64_t l = 0; l < kGridLanes; ++l) {
        p[l] += from[l] * wt;
        if (kWithQ)
          q[l] += from[l];
      }
    }
    for (int64_t l = 0; l < kGridLanes; ++l) {
      pP[i0 + l] = p[l];
      if (kWithQ)
        pQ[i0 + l] = q[l];
    }
  }
}

void depthwiseGridPlain(const int8_t* pFrom, const int64_t* pOffsets, const int32_t* pW,
                        int64_t pTaps, int64_t pCount, int32_t* pP, int32_t* pQ) {
  if (pQ)
    depthwiseGridBody<true>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
  else
    depthwiseGridBody<false>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
}

/// The same with AVX2: 16 positions of a tap as 16-bit products (|x w| is at
/// most 2^14), widened into the 32-bit sums.
template <bool kWithQ>
__attribute__((target("avx2"))) inline void
depthwiseGridAvx2As(const int8_t* pFrom, const int64_t* pOffsets, const int32_t* pW,
                    int64_t pTaps, int64_t pCount, int32_t* pP, int32_t* pQ) {
  for (int64_t i0 = 0; i0 < pCount; i0 += kGridLanes) {
    __m256i p0 = _mm256_setzero_si256(), p1 = p0, q0 = p0, q1 = p0;
    for (int64_t t = 0; t < pTaps; ++t) {
      const __m256i v = _mm256_cvtepi8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pFrom + pOffsets[t] + i0)));
      const __m256i m = _mm256_mullo_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(pW[t])));
      p0 = _mm256_add_epi32(p0, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(m)));
      p1 = _mm256_add_epi32(p1, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(m, 1)));
      if (kWithQ) {
        q0 = _mm256_add_epi32(q0, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)));
        q1 = _mm256_add_epi32(q1, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pP + i0), p0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pP + i0 + 8), p1);
    if (kWithQ) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pQ + i0), q0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pQ + i0 + 8), q1);
    }
  }
}

__attribute__((target("avx2"))) void depthwiseGridAvx2(const int8_t* pFrom,
                                                       const int64_t* pOffsets, const int32_t* pW,
                                                       int64_t pTaps, int64_t pCount, int32_t* pP,
                                                       int32_t* pQ) {
  if (pQ)
    depthwiseGridAvx2As<true>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
  else
    depthwiseGridAvx2As<false>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
}

/// Whether the int8 convolution's sums fit 32 bits in any order: fewer than
/// 2^17 products of at most 2^14 each (2^17 products of -128 x -128 make
/// 2^31).
bool intSumsFit(const ConvShape& s, int64_t pZeroPoint) {
  return s_Int8Kernel.load(std::memory_order_relaxed) != kInt8ElementLoop && pZeroPoint >= -128 &&
         pZeroPoint <= 127 && s.CinG * s.kH * s.kW < (int64_t(1) << 17);
}

// The requantisation of a tile's sums, one output channel's row of them at
// a time: the element-by-element arithmetic with the choices that depend on
// the channel alone (its weight zero point, the kind of its factor) made
// once for the row, and the roundings as instructions, not library calls
// (the same round to nearest in the current mode that nearbyint is).

__attribute__((target("sse4.1"))) inline float roundRowFloat(float pX) {
  return _mm_cvtss_f32(
      _mm_round_ss(_mm_setzero_ps(), _mm_set_ss(pX), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
}

__attribute__((target("sse4.1"))) inline double roundRowDouble(double pX) {
  return _mm_cvtsd_f64(
      _mm_round_sd(_mm_setzero_pd(), _mm_set_sd(pX), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
}

/// The accumulators of pCount positions (pP; pQ their input sums, read when
/// pZw is not 0) requantised into pOut: h = the sum shifted to the bias
/// scale (corrected for pZw, with one rounding or two), plus pBias, through
/// pRow, saturated to Y.
template <typename Y, int Kind, int Zero>
__attribute__((target("sse4.1"))) void requantiseRowAs(const int32_t* pP, const int32_t* pQ,
                                                       int64_t pCount, int64_t pZw, float pDown,
                                                       int64_t pBias,
                                                       const IntegerConv::Row& pRow, Y* pOut) {
  // Values of up to 36 bits: |m h| < 2^51 and, with shifts of up to 40 and
  // zero points of 15 bits, |z 2^s| < 2^55, so every step is exact in 64
  // bits, as in npuMultiplyAddWide's 128.
  const bool wideFactor = pRow.factor.zero || pRow.factor.shift < 0 || pRow.factor.shift > 40 ||
                          pRow.zeroPoint >= (1 << 15) || pRow.zeroPoint <= -(1 << 15);
  constexpr int64_t kLimit = int64_t(1) << 36;
  const int32_t shift = wideFactor ? 0 : pRow.factor.shift;
  const int64_t mantissa = pRow.factor.mantissa;
  const int64_t zeroTerm = int64_t(pRow.zeroPoint) * (int64_t(1) << shift);
  // A shift of 0 leaves nothing to round.
  const int64_t halfLess = shift > 0 ? (int64_t(1) << (shift - 1)) - 1 : 0;
  const int64_t oddBit = shift > 0 ? 1 : 0;
  for (int64_t p = 0; p < pCount; ++p) {
    const int64_t P = pP[p];
    int64_t h;
    if constexpr (Zero == 0)
      h = static_cast<int64_t>(roundRowFloat(static_cast<float>(P) * pDown));
    else if constexpr (Zero == 1)
      h = static_cast<int64_t>(roundRowFloat(static_cast<float>(P - pZw * pQ[p]) * pDown));
    else
      h = static_cast<int64_t>(roundRowFloat(static_cast<float>(P) * pDown)) -
          static_cast<int64_t>(roundRowFloat(static_cast<float>(pQ[p]) * pDown)) * pZw;
    h += pBias;
    int64_t v;
    if constexpr (Kind == 2) {
      v = static_cast<int64_t>(roundRowDouble(static_cast<double>(h * pRow.m) / pRow.divisor));
    } else {
      if constexpr (Kind == 1)
        h = static_cast<int64_t>(roundRowDouble(static_cast<double>(h * pRow.m) * pRow.power));
      if (wideFactor || h >= kLimit || h <= -kLimit) {
        v = npuMultiplyAddWide(h, pRow.zeroPoint, pRow.factor);
      } else {
        // npuMultiplyAdd's 64-bit form without its branches: adding
        // half - 1, and one more when the truncated quotient is odd, rounds
        // the magnitude to nearest with ties to even.
        const int64_t a = mantissa * h + zeroTerm;
        const int64_t mag = a < 0 ? -a : a;
        const int64_t r = (mag + halfLess + ((mag >> shift) & oddBit)) >> shift;
        const int64_t t = a < 0 ? -r : r;
        v = t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : t;
      }
    }
    pOut[p] = storeInteger<Y>(v);
  }
}

/// requantiseRowAs for int8 results, four positions at a time with AVX2, in
/// doubles where every step is exact: the sums and their float roundings
/// as there (float(P - z Q) as float of the exact double, one rounding
/// either way), h below 2^36 (the products by m stay below 2^53), and the
/// fixed-point multiply a = m h + z 2^s below 2^52 for shifts of up to 36
/// and zero points of 15 bits, so that a x 2^-s rounded to nearest even is
/// npuMultiplyAdd's quotient. A block with a larger value, and the last
/// positions, take requantiseRowAs.
/// Whether a lane of pV is at least pLimit in magnitude (pMagnitude: the
/// mask of all bits but the sign).
__attribute__((target("avx2"))) inline bool anyAtLeast(__m256d pV, __m256d pMagnitude,
                                                       __m256d pLimit) {
  return _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(pV, pMagnitude), pLimit, _CMP_GE_OQ)) != 0;
}

template <int Kind, int Zero>
__attribute__((target("avx2"))) void requantiseRowAvx2(const int32_t* pP, const int32_t* pQ,
                                                       int64_t pCount, int64_t pZw, float pDown,
                                                       int64_t pBias,
                                                       const IntegerConv::Row& pRow,
                                                       int8_t* pOut) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m128 down = _mm_set1_ps(pDown);
  const __m256d zw = _mm256_set1_pd(static_cast<double>(pZw));
  const __m256d bias = _mm256_set1_pd(static_cast<double>(pBias));
  const __m256d m = _mm256_set1_pd(static_cast<double>(pRow.m));
  const __m256d power = _mm256_set1_pd(pRow.power);
  const __m256d divisor = _mm256_set1_pd(pRow.divisor);
  const int32_t shift = pRow.factor.shift;
  const __m256d mantissa = _mm256_set1_pd(static_cast<double>(pRow.factor.mantissa));
  const __m256d zeroTerm = _mm256_set1_pd(std::ldexp(static_cast<double>(pRow.zeroPoint), shift));
  const __m256d unshift = _mm256_set1_pd(std::ldexp(1.0, -shift));
  const __m256d limit = _mm256_set1_pd(std::ldexp(1.0, 36));
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
  const __m256d low = _mm256_set1_pd(-128.0), high = _mm256_set1_pd(127.0);
  int64_t p = 0;
  for (; p + 4 <= pCount; p += 4) {
    const __m128i P = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pP + p));
    __m256d h;
    if constexpr (Zero == 0) {
      h = _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm_cvtepi32_ps(P), down), kRound));
    } else {
      const __m128i Q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pQ + p));
      if constexpr (Zero == 1) {
        const __m256d d = _mm256_sub_pd(_mm256_cvtepi32_pd(P), _mm256_mul_pd(zw, _mm256_cvtepi32_pd(Q)));
        h = _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm256_cvtpd_ps(d), down), kRound));
      } else {
        const __m256d hp =
            _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm_cvtepi32_ps(P), down), kRound));
        const __m256d hq =
            _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm_cvtepi32_ps(Q), down), kRound));
        h = _mm256_sub_pd(hp, _mm256_mul_pd(hq, zw));
      }
    }
    h = _mm256_add_pd(h, bias);
    if (anyAtLeast(h, magnitude, limit)) {
      requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, 4, pZw, pDown, pBias, pRow, pOut + p);
      continue;
    }
    __m256d v;
    if constexpr (Kind == 2) {
      v = _mm256_round_pd(_mm256_div_pd(_mm256_mul_pd(h, m), divisor), kRound);
    } else {
      if constexpr (Kind == 1) {
        h = _mm256_round_pd(_mm256_mul_pd(_mm256_mul_pd(h, m), power), kRound);
        if (anyAtLeast(h, magnitude, limit)) {
          requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, 4, pZw, pDown, pBias, pRow,
                                              pOut + p);
          continue;
        }
      }
      const __m256d a = _mm256_add_pd(_mm256_mul_pd(mantissa, h), zeroTerm);
      v = _mm256_round_pd(_mm256_mul_pd(a, unshift), kRound);
    }
    v = _mm256_min_pd(_mm256_max_pd(v, low), high);
    const __m128i w = _mm256_cvtpd_epi32(v);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packs_epi16(_mm_packs_epi32(w, w), w));
    std::memcpy(pOut + p, &bytes, 4);
  }
  if (p < pCount)
    requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, pCount - p, pZw, pDown, pBias, pRow,
                                        pOut + p);
}

/// requantiseRowAvx2 with AVX-512, eight positions at a time, the same
/// steps in the same precisions; the last positions by masked loads and
/// stores, and a block with a value past the limits by requantiseRowAs.
template <int Kind, int Zero>
__attribute__((target("avx512f,avx512vl,avx512bw"))) void
requantiseRowAvx512(const int32_t* pP, const int32_t* pQ, int64_t pCount, int64_t pZw,
                    float pDown, int64_t pBias, const IntegerConv::Row& pRow, int8_t* pOut) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m256 down = _mm256_set1_ps(pDown);
  const __m512d zw = _mm512_set1_pd(static_cast<double>(pZw));
  const __m512d bias = _mm512_set1_pd(static_cast<double>(pBias));
  const __m512d m = _mm512_set1_pd(static_cast<double>(pRow.m));
  const __m512d power = _mm512_set1_pd(pRow.power);
  const __m512d divisor = _mm512_set1_pd(pRow.divisor);
  const int32_t shift = pRow.factor.shift;
  const __m512d mantissa = _mm512_set1_pd(static_cast<double>(pRow.factor.mantissa));
  // 2^shift exactly, for the shifts of 0 to 36 that the rows taken here have
  // (a fixed-point row reads neither).
  const double scale = Kind == 2 ? 1.0 : static_cast<double>(int64_t(1) << shift);
  const __m512d zeroTerm = _mm512_set1_pd(static_cast<double>(pRow.zeroPoint) * scale);
  const __m512d unshift = _mm512_set1_pd(1.0 / scale);
  const __m512d limit = _mm512_set1_pd(68719476736.0); // 2^36
  const __m512d low = _mm512_set1_pd(-128.0), high = _mm512_set1_pd(127.0);
  for (int64_t p = 0; p < pCount; p += 8) {
    const int64_t n = std::min<int64_t>(8, pCount - p);
    const __mmask8 lanes = static_cast<__mmask8>((1u << n) - 1);
    const __m256i P = _mm256_maskz_loadu_epi32(lanes, pP + p);
    __m512d h;
    if constexpr (Zero == 0) {
      h = _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(P), down), kRound));
    } else {
      const __m256i Q = _mm256_maskz_loadu_epi32(lanes, pQ + p);
      if constexpr (Zero == 1) {
        const __m512d d =
            _mm512_sub_pd(_mm512_cvtepi32_pd(P), _mm512_mul_pd(zw, _mm512_cvtepi32_pd(Q)));
        h = _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm512_cvtpd_ps(d), down), kRound));
      } else {
        const __m512d hp =
            _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(P), down), kRound));
        const __m512d hq =
            _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(Q), down), kRound));
        h = _mm512_sub_pd(hp, _mm512_mul_pd(hq, zw));
      }
    }
    h = _mm512_add_pd(h, bias);
    if (_mm512_cmp_pd_mask(_mm512_abs_pd(h), limit, _CMP_GE_OQ)) {
      requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, n, pZw, pDown, pBias, pRow, pOut + p);
      continue;
    }
    __m512d v;
    if constexpr (Kind == 2) {
      v = _mm512_roundscale_pd(_mm512_div_pd(_mm512_mul_pd(h, m), divisor), kRound);
    } else {
      if constexpr (Kind == 1) {
        h = _mm512_roundscale_pd(_mm512_mul_pd(_mm512_mul_pd(h, m), power), kRound);
        if (_mm512_cmp_pd_mask(_mm512_abs_pd(h), limit, _CMP_GE_OQ)) {
          requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, n, pZw, pDown, pBias, pRow,
                                              pOut + p);
          continue;
        }
      }
      const __m512d a = _mm512_add_pd(_mm512_mul_pd(mantissa, h), zeroTerm);
      v = _mm512_roundscale_pd(_mm512_mul_pd(a, unshift), kRound);
    }
    v = _mm512_min_pd(_mm512_max_pd(v, low), high);
    _mm_mask_storeu_epi8(pOut + p, lanes, _mm256_cvtepi32_epi8(_mm512_cvtpd_epi32(v)));
  }
}

/// Eight values h of a bounded row (after the bias) through the row's
/// steps: the product by m 2^e, rounded, and the fixed-point multiply with
/// its scaling (or the fixed-point weights' m / 2^c), clamped and converted.
template <int Kind>
__attribute__((target("avx512f,avx512vl,avx512bw"))) inline __m256i
boundedRowValues(__m512d pH, __m512d pScale, __m512d pMantissa, __m512d pZeroPoint,
                 __m512d pLow, __m512d pHigh) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  __m512d v;
  if constexpr (Kind == 2) {
    v = _mm512_mul_pd(pH, pScale);
  } else {
    if constexpr (Kind == 1)
      pH = _mm512_roundscale_pd(_mm512_mul_pd(pH, pScale), kRound);
    v = _mm512_fmadd_pd(pMantissa, pH, pZeroPoint);
  }
  return _mm512_cvtpd_epi32(_mm512_min_pd(_mm512_max_pd(v, pLow), pHigh));
}

/// requantiseRowAvx512 over pRows rows of pWidth positions (row r's sums at
/// pP + r pStride, its results at pOut + r pOutStride) whose sums are known
/// to be small enough that none of its steps can leave the exact range
/// (boundedRows says when): the same values by fewer instructions.
///  - |P| and |Q| of at most 2^24 are floats as they stand, and their
///    products by the power of two pDown are exact in doubles, so the
///    float roundings of the sums are the rounded double products (none at
///    all where pDown is 1, Unit), and with one rounding P - z Q is exact
///    where it too is within 2^24.
///  - h (below 2^36, so neither limit of requantiseRowAvx512 is met) times
///    m and the power of two, in one product by their exact product; the
///    fixed-point multiply m h + z 2^s, exact below 2^52, scaled by 2^-s in
///    the same fused step (the exact value of a x 2^-s is a double).
///  - Clamping to [-128, 127] before the rounding, which the conversion to
///    integers does in the current mode, gives the clamped rounding.
/// Integer: where pDown is 1 and every h = P - z Q + bias lies within 32
/// bits (boundedFormOf says when), h is formed in 32-bit integers sixteen
/// positions at a time, the exact integer that the doubles held (with pDown
/// 1 the float roundings of the sums are the sums, and one rounding or two
/// the same h), and its halves take the same double steps.
template <int Kind, int Zero, bool Unit, bool Integer>
__attribute__((target("avx512f,avx512vl,avx512bw"))) void
requantiseRowsBounded(const int32_t* pP, const int32_t* pQ, int64_t pRows, int64_t pWidth,
                      int64_t pStride, int64_t pZw, float pDown, int64_t pBias,
                      const IntegerConv::Row& pRow, int8_t* pOut, int64_t pOutStride) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m512d down = _mm512_set1_pd(static_cast<double>(pDown));
  const __m512d zw = _mm512_set1_pd(static_cast<double>(pZw));
  const __m512d bias = _mm512_set1_pd(static_cast<double>(pBias));
  const __m512d scale = _mm512_set1_pd(pRow.boundedScale);
  const __m512d mantissa = _mm512_set1_pd(pRow.boundedMantissa);
  const __m512d zeroPoint = _mm512_set1_pd(static_cast<double>(pRow.zeroPoint));
  const __m512d low = _mm512_set1_pd(-128.0), high = _mm512_set1_pd(127.0);
  const __m512i zw32 = _mm512_set1_epi32(static_cast<int32_t>(pZw));
  const __m512i bias32 = _mm512_set1_epi32(static_cast<int32_t>(pBias));
  for (int64_t r = 0; r < pRows; ++r) {
    const int32_t* P = pP + r * pStride;
    const int32_t* Q = pQ + r * pStride;
    int8_t* out = pOut + r * pOutStride;
    if constexpr (Integer) {
      for (int64_t p = 0; p < pWidth; p += 16) {
        const int64_t n = std::min<int64_t>(16, pWidth - p);
        const __mmask16 lanes = static_cast<__mmask16>((1u << n) - 1);
        __m512i h = _mm512_maskz_loadu_epi32(lanes, P + p);
        if constexpr (Zero != 0)
          h = _mm512_sub_epi32(h,
                               _mm512_mullo_epi32(zw32, _mm512_maskz_loadu_epi32(lanes, Q + p)));
        h = _mm512_add_epi32(h, bias32);
        const __m512d h0 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(h));
        const __m512d h1 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(h, 1));
        const __m256i a = boundedRowValues<Kind>(h0, scale, mantissa, zeroPoint, low, high);
        const __m256i b = boundedRowValues<Kind>(h1, scale, mantissa, zeroPoint, low, high);
        const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
        _mm_mask_storeu_epi8(out + p, lanes, _mm512_cvtepi32_epi8(v));
      }
      continue;
    }
    for (int64_t p = 0; p < pWidth; p += 8) {
      const int64_t n = std::min<int64_t>(8, pWidth - p);
      const __mmask8 lanes = static_cast<__mmask8>((1u << n) - 1);
      __m512d h = _mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(lanes, P + p));
      if constexpr (Zero == 1)
        h = _mm512_fnmadd_pd(zw, _mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(lanes, Q + p)), h);
      if constexpr (!Unit)
        h = _mm512_roundscale_pd(_mm512_mul_pd(h, down), kRound);
      if constexpr (Zero == 2) {
        __m512d hq = _mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(lanes, Q + p));
        if constexpr (!Unit)
          hq = _mm512_roundscale_pd(_mm512_mul_pd(hq, down), kRound);
        h = _mm512_fnmadd_pd(hq, zw, h);
      }
      h = _mm512_add_pd(h, bias);
      _mm_mask_storeu_epi8(
          out + p, lanes,
          _mm256_cvtepi32_epi8(boundedRowValues<Kind>(h, scale, mantissa, zeroPoint, low, high)));
    }
  }
}

/// Whether requantiseRowAvx2 takes the row: int8 results, AVX2 (and the
/// kernels not held to their plain forms), and a factor whose multiply it
/// computes exactly.
template <typename Y, int Kind>
bool rowInAvx2(const IntegerConv::Row& pRow) {
  if (!std::is_same<Y, int8_t>::value || !useAvx2())
    return false;
  if (Kind == 2)
    return true;
  return !pRow.factor.zero && pRow.factor.shift >= 0 && pRow.factor.shift <= 36 &&
         pRow.zeroPoint < (1 << 15) && pRow.zeroPoint > -(1 << 15);
}

template <typename Y, int Kind>
void requantiseRowKind(const int32_t* pP, const int32_t* pQ, int64_t pCount, int64_t pZw,
                       bool pSingleRounding, float pDown, int64_t pBias,
                       const IntegerConv::Row& pRow, Y* pOut) {
  if constexpr (std::is_same<Y, int8_t>::value) {
    if (rowInAvx2<Y, Kind>(pRow) && useAvx512()) {
      if (pZw == 0)
        requantiseRowAvx512<Kind, 0>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else if (pSingleRounding)
        requantiseRowAvx512<Kind, 1>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else
        requantiseRowAvx512<Kind, 2>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      return;
    }
    if (rowInAvx2<Y, Kind>(pRow)) {
      if (pZw == 0)
        requantiseRowAvx2<Kind, 0>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else if (pSingleRounding)
        requantiseRowAvx2<Kind, 1>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else
        requantiseRowAvx2<Kind, 2>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      return;
    }
  }
  if (pZw == 0)
    requantiseRowAs<Y, Kind, 0>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
  else if (pSingleRounding)
    requantiseRowAs<Y, Kind, 1>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
  else
    requantiseRowAs<Y, Kind, 2>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
}

/// requantiseRowAs for the row's kind; false where the processor lacks
/// SSE4.1 or QELV_SIMD is scalar (the caller then takes the element loop).
template <typename Y>
bool requantiseRow(const int32_t* pP, const int32_t* pQ, int64_t pCount, int64_t pZw,
                   bool pSingleRounding, float pDown, int64_t pBias, const IntegerConv::Row& pRow,
                   Y* pOut) {
  static const bool s_Sse41 = __builtin_cpu_supports("sse4.1");
  if (!s_Sse41 || !simdAllows(kSimdAvx2))
    return false;
  if (pRow.kind == 2)
    requantiseRowKind<Y, 2>(pP, pQ, pCount, pZw, pSingleRounding, pDown, pBias, pRow, pOut);
  else if (pRow.kind == 1)
    requantiseRowKind<Y, 1>(pP, pQ, pCount, pZw, pSingleRounding, pDown, pBias, pRow, pOut);
  else
    requantiseRowKind<Y, 0>(pP, pQ, pCount, pZw, pSingleRounding, pDown, pBias, pRow, pOut);
  return true;
}

/// boundedRowValues with AVX2 and FMA, four values at a time: the same
/// steps in the same precisions (the fused multiply-add rounds once, as
/// AVX-512's does), the four results as int32.
template <int Kind>
__attribute__((target("avx2,fma"))) inline __m128i
boundedRowValuesAvx2(__m256d pH, __m256d pScale, __m256d pMantissa, __m256d pZeroPoint,
                     __m256d pLow, __m256d pHigh) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  __m256d v;
  if constexpr (Kind == 2) {
    v = _mm256_mul_pd(pH, pScale);
  } else {
    if constexpr (Kind == 1)
      pH = _mm256_round_pd(_mm256_mul_pd(pH, pScale), kRound);
    v = _mm256_fmadd_pd(pMantissa, pH, pZeroPoint);
  }
  return _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_max_pd(v, pLow), pHigh));
}

/// requantiseRowsBounded with AVX2 and FMA (boundedRows says when): the
/// same steps, eight positions a pass; the last positions of a row are
/// copied into a block of eight first (the lanes past the row read 0 and
/// are not stored).
template <int Kind, int Zero, bool Unit, bool Integer>
__attribute__((target("avx2,fma"))) void
requantiseRowsBoundedAvx2(const int32_t* pP, const int32_t* pQ, int64_t pRows, int64_t pWidth,
                          int64_t pStride, int64_t pZw, float pDown, int64_t pBias,
                          const IntegerConv::Row& pRow, int8_t* pOut, int64_t pOutStride) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m256d down = _mm256_set1_pd(static_cast<double>(pDown));
  const __m256d zw = _mm256_set1_pd(static_cast<double>(pZw));
  const __m256d bias = _mm256_set1_pd(static_cast<double>(pBias));
  const __m256d scale = _mm256_set1_pd(pRow.boundedScale);
  const __m256d mantissa = _mm256_set1_pd(pRow.boundedMantissa);
  const __m256d zeroPoint = _mm256_set1_pd(static_cast<double>(pRow.zeroPoint));
  const __m256d low = _mm256_set1_pd(-128.0), high = _mm256_set1_pd(127.0);
  const __m256i zw32 = _mm256_set1_epi32(static_cast<int32_t>(pZw));
  const __m256i bias32 = _mm256_set1_epi32(static_cast<int32_t>(pBias));
  // Four h values (as doubles) of positions p .. p + 3.
  auto fourOf = [&](const int32_t* pAtP, const int32_t* pAtQ) __attribute__((target("avx2,fma"))) {
    __m256d h = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pAtP)));
    if constexpr (Zero == 1)
      h = _mm256_fnmadd_pd(
          zw, _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pAtQ))), h);
    if constexpr (!Unit)
      h = _mm256_round_pd(_mm256_mul_pd(h, down), kRound);
    if constexpr (Zero == 2) {
      __m256d hq = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pAtQ)));
      if constexpr (!Unit)
        hq = _mm256_round_pd(_mm256_mul_pd(hq, down), kRound);
      h = _mm256_fnmadd_pd(hq, zw, h);
    }
    return _mm256_add_pd(h, bias);
  };
  // Eight values of positions p .. p + 7 into pTo.
  auto eight = [&](const int32_t* pAtP, const int32_t* pAtQ, int8_t* pTo)
                   __attribute__((target("avx2,fma"))) {
    __m128i a, b;
    if constexpr (Integer) {
      __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pAtP));
      if constexpr (Zero != 0)
        h = _mm256_sub_epi32(
            h, _mm256_mullo_epi32(zw32, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pAtQ))));
      h = _mm256_add_epi32(h, bias32);
      a = boundedRowValuesAvx2<Kind>(_mm256_cvtepi32_pd(_mm256_castsi256_si128(h)), scale,
                                     mantissa, zeroPoint, low, high);
      b = boundedRowValuesAvx2<Kind>(_mm256_cvtepi32_pd(_mm256_extracti128_si256(h, 1)), scale,
                                     mantissa, zeroPoint, low, high);
    } else {
      a = boundedRowValuesAvx2<Kind>(fourOf(pAtP, pAtQ), scale, mantissa, zeroPoint, low, high);
      b = boundedRowValuesAvx2<Kind>(fourOf(pAtP + 4, pAtQ + 4), scale, mantissa, zeroPoint, low,
                                     high);
    }
    const __m128i w16 = _mm_packs_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pTo), _mm_packs_epi16(w16, w16));
  };
  for (int64_t r = 0; r < pRows; ++r) {
    const int32_t* P = pP + r * pStride;
    const int32_t* Q = pQ + r * pStride;
    int8_t* out = pOut + r * pOutStride;
    int64_t p = 0;
    for (; p + 8 <= pWidth; p += 8)
      eight(P + p, Zero != 0 ? Q + p : nullptr, out + p);
    if (p < pWidth) {
      const int64_t n = pWidth - p;
      alignas(32) int32_t tailP[8] = {0}, tailQ[8] = {0};
      alignas(8) int8_t tailOut[8];
      std::memcpy(tailP, P + p, static_cast<size_t>(n) * 4);
      if (Zero != 0)
        std::memcpy(tailQ, Q + p, static_cast<size_t>(n) * 4);
      eight(tailP, tailQ, tailOut);
      std::memcpy(out + p, tailOut, static_cast<size_t>(n));
    }
  }
}

/// Whether requantiseRowsBounded gives row pRow's values for sums
/// (accumulators and input sums) of at most pBound in magnitude (0: not
/// known): int8 results, AVX2 (or AVX-512), and sums and h within the bounds it
/// takes, so that requantiseRowAvx512 would meet neither of its limits.
template <int Kind>
bool boundedRows(const IntegerConv::Row& pRow, int64_t pBound, int64_t pZw, bool pSingleRounding,
                 int64_t pBias) {
  constexpr int64_t kFloatExact = int64_t(1) << 24;
  constexpr double kLimit = 68719476736.0; // 2^36
  if (pBound <= 0 || pBound > kFloatExact || !rowInAvx2<int8_t, Kind>(pRow))
    return false;
  const int64_t zw = pZw < 0 ? -pZw : pZw;
  if (zw > (int64_t(1) << 16))
    return false;
  if (zw != 0 && pSingleRounding && (1 + zw) * pBound > kFloatExact)
    return false;
  // |h| <= |P| + |z Q| + |bias| (the rounded products by pDown <= 1 stay
  // within the sums).
  const double h = static_cast<double>((1 + zw) * pBound) + std::fabs(static_cast<double>(pBias));
  if (!(h < kLimit))
    return false;
  if (Kind == 1 && !(h * std::fabs(static_cast<double>(pRow.m)) * pRow.power + 1.0 < kLimit))
    return false;
  return true;
}

/// The bounded form of the processor's widest vectors (AVX-512, or AVX2
/// with FMA: the same bits).
template <int Kind, int Zero, bool Unit, bool Integer>
IntegerConv::Row::Bounded boundedOf() {
  return useAvx512() ? &requantiseRowsBounded<Kind, Zero, Unit, Integer>
                     : &requantiseRowsBoundedAvx2<Kind, Zero, Unit, Integer>;
}

template <int Kind, int Zero>
IntegerConv::Row::Bounded boundedForm(float pDown) {
  return pDown == 1.0f ? boundedOf<Kind, Zero, true, false>() : boundedOf<Kind, Zero, false, false>();
}

template <int Kind>
IntegerConv::Row::Bounded boundedFormOf(const IntegerConv::Row& pRow, int64_t pBound, int64_t pZw,
                                        bool pSingleRounding, float pDown, int64_t pBias) {
  if (!boundedRows<Kind>(pRow, pBound, pZw, pSingleRounding, pBias))
    return nullptr;
  // |h| <= |P| + |z Q| + |bias| within 32 bits: h in integers.
  const int64_t zw = pZw < 0 ? -pZw : pZw;
  if (pDown == 1.0f && (1 + zw) * pBound + (pBias < 0 ? -pBias : pBias) < (int64_t(1) << 31))
    return pZw == 0 ? boundedOf<Kind, 0, true, true>() : boundedOf<Kind, 1, true, true>();
  if (pZw == 0)
    return boundedForm<Kind, 0>(pDown);
  return pSingleRounding ? boundedForm<Kind, 1>(pDown) : boundedForm<Kind, 2>(pDown);
}

/// Gives int8 row pRow its bounded form (requantiseRowsBounded) where sums
/// of at most pBound in magnitude allow it, with its weight zero point pZw,
/// rounding, pDown and bias pBias (those of every call of requantiseRows
/// with the row).
void planBoundedRow(IntegerConv::Row& pRow, int64_t pBound, int64_t pZw, bool pSingleRounding,
                    float pDown, int64_t pBias) {
  pRow.bounded =
      pRow.kind == 2   ? boundedFormOf<2>(pRow, pBound, pZw, pSingleRounding, pDown, pBias)
      : pRow.kind == 1 ? boundedFormOf<1>(pRow, pBound, pZw, pSingleRounding, pDown, pBias)
                       : boundedFormOf<0>(pRow, pBound, pZw, pSingleRounding, pDown, pBias);
  if (!pRow.bounded)
    return;
  // Exact: m has 16 bits, and both factors are powers of two.
  pRow.boundedScale = pRow.kind == 2 ? static_cast<double>(pRow.m) / pRow.divisor
                                     : static_cast<double>(pRow.m) * pRow.power;
  pRow.boundedMantissa =
      pRow.kind == 2 ? 0.0 : std::ldexp(static_cast<double>(pRow.factor.mantissa), -pRow.factor.shift);
}

/// requantiseRow over pRows rows of pWidth positions (row r's sums at pP +
/// r pStride, its values to pOut + r pOutStride), by the row's bounded form
/// where planBoundedRow gave it one; false where the processor lacks SSE4.1.
template <typename Y>
bool requantiseRows(const int32_t* pP, const int32_t* pQ, int64_t pRows, int64_t pWidth,
                    int64_t pStride, int64_t pZw, bool pSingleRounding, float pDown,
                    int64_t pBias, const IntegerConv::Row& pRow, Y* pOut, int64_t pOutStride) {
  if constexpr (std::is_same<Y, int8_t>::value) {
    if (pRow.bounded) {
      pRow.bounded(pP, pQ, pRows, pWidth, pStride, pZw, pDown, pBias, pRow, pOut, pOutStride);
      return true;
    }
  }
  for (int64_t r = 0; r < pRows; ++r)
    if (!requantiseRow<Y>(pP + r * pStride, pQ + r * pStride, pWidth, pZw, pSingleRounding, pDown,
                          pBias, pRow, pOut + r * pOutStride))
      return false;
  return true;
}

/// The 16-bit pairs of the tile of positions [pP0, pP0 + pCount) of image
/// n and group g (see above): every value of the columns [0, pK) the tile
/// reads (the zero point pZx where it reads padding), and 0 for an odd last
/// column's partner.
void intColumns(const int8_t* pX, const ConvShape& s, int64_t n, int64_t g, int64_t pP0,
                int64_t pCount, int64_t pK, int32_t pZx, int16_t* pCols) {
  const int64_t pairs = (pK + 1) / 2;
  std::fill(pCols, pCols + pairs * 2 * kIntTile, static_cast<int16_t>(pZx));
  if (pK % 2)
    for (int64_t p = 0; p < kIntTile; ++p)
      pCols[((pairs - 1) * kIntTile + p) * 2 + 1] = 0;
  const int8_t* image = pX + (n * s.Cin + g * s.CinG) * s.Hin * s.Win;
  if (s.kH == 1 && s.kW == 1 && s.sH == 1 && s.sW == 1 && s.padTop == 0 && s.padLeft == 0 &&
      s.Hout == s.Hin && s.Wout == s.Win) {
    // A pointwise convolution: the tile's columns are the input's channels
    // at the tile's positions.
    for (int64_t i = 0; i < s.CinG; ++i) {
      const int8_t* from = image + i * s.Hin * s.Win + pP0;
      int16_t* c = pCols + (i / 2) * kIntTile * 2 + i % 2;
      for (int64_t p = 0; p < pCount; ++p)
        c[p * 2] = from[p];
    }
    return;
  }
  // Row segment by row segment of the output.
  for (int64_t p = pP0; p < pP0 + pCount;) {
    const int64_t oh = p / s.Wout, ow0 = p % s.Wout;
    const int64_t ow1 = std::min(s.Wout, ow0 + (pP0 + pCount - p));
    for (int64_t i = 0; i < s.CinG; ++i) {
      const int8_t* plane = image + i * s.Hin * s.Win;
      for (int64_t ky = 0; ky < s.kH; ++ky) {
        const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
        if (ih < 0 || ih >= s.Hin)
          continue;
        const int8_t* row = plane + ih * s.Win;
        for (int64_t kx = 0; kx < s.kW; ++kx) {
          const int64_t offset = kx * s.dilation - s.padLeft;
          int64_t lo = 0, hi = 0;
          validColumns(offset, s.sW, s.Win, s.Wout, lo, hi);
          lo = std::max(lo, ow0);
          hi = std::min(hi, ow1);
          const int64_t k = (i * s.kH + ky) * s.kW + kx;
          int16_t* c = pCols + ((k / 2) * kIntTile + (p - pP0) - ow0) * 2 + k % 2;
          for (int64_t ow = lo; ow < hi; ++ow)
            c[2 * ow] = row[ow * s.sW + offset];
        }
      }
    }
    p += ow1 - ow0;
  }
}

// The byte quads take their columns in the order kernel tap, input channel
// (k = (ky kW + kx) C4 + i, C4 the group's input channels rounded up to
// four, the others of value 0 with zero weights), so that a quad holds four
// input channels at one tap: the sums are exact in any order.

/// The input channels of a group rounded up to whole quads.
int64_t quadChannels(const ConvShape& s) { return (s.CinG + 3) / 4 * 4; }

/// Four bytes of four rows at pAt, as codes (x + 128), one quad of a
/// position: pTo[4 q + c] = pRows[c][pAt + q * pStride] + 128 for q in
/// [0, pCount).
void quadRows(const int8_t* const (&pRows)[4], int64_t pAt, int64_t pStride, int64_t pCount,
              uint8_t* pTo) {
  int64_t q = 0;
  if (pStride == 1) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (; q + 16 <= pCount; q += 16) {
      const __m128i a = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[0] + pAt + q)), flip);
      const __m128i b = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[1] + pAt + q)), flip);
      const __m128i c = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[2] + pAt + q)), flip);
      const __m128i d = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[3] + pAt + q)), flip);
      const __m128i abLow = _mm_unpacklo_epi8(a, b), abHigh = _mm_unpackhi_epi8(a, b);
      const __m128i cdLow = _mm_unpacklo_epi8(c, d), cdHigh = _mm_unpackhi_epi8(c, d);
      __m128i* to = reinterpret_cast<__m128i*>(pTo + 4 * q);
      _mm_storeu_si128(to, _mm_unpacklo_epi16(abLow, cdLow));
      _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(abLow, cdLow));
      _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(abHigh, cdHigh));
      _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(abHigh, cdHigh));
    }
  }
  for (; q < pCount; ++q) {
    const int64_t at = pAt + q * pStride;
    const uint32_t v = uint32_t(uint8_t(pRows[0][at])) | uint32_t(uint8_t(pRows[1][at])) << 8 |
                       uint32_t(uint8_t(pRows[2][at])) << 16 |
                       uint32_t(uint8_t(pRows[3][at])) << 24;
    const uint32_t code = v ^ 0x80808080u;
    std::memcpy(pTo + 4 * q, &code, 4);
  }
}

/// The byte quads of the tile of positions [pP0, pP0 + pCount) of image n
/// and group g: the code of every value the tile reads (of the zero point
/// pZx where it reads padding), and the code of 0 for the channels past
/// the group's. pZeros: Win values 0.
void byteColumns(const int8_t* pX, const ConvShape& s, int64_t n, int64_t g, int64_t pP0,
                 int64_t pCount, int32_t pZx, const int8_t* pZeros, uint8_t* pCols) {
  const int64_t C4 = quadChannels(s), taps = s.kH * s.kW, quads = taps * C4 / 4;
  std::fill(pCols, pCols + quads * 4 * kIntTile, static_cast<uint8_t>(pZx + 128));
  if (C4 != s.CinG)
    for (int64_t t = 0; t < taps; ++t) {
      uint8_t* last = pCols + ((t + 1) * C4 / 4 - 1) * kIntTile * 4;
      for (int64_t p = 0; p < kIntTile; ++p)
        for (int64_t c = s.CinG % 4; c < 4; ++c)
          last[p * 4 + c] = 128;
    }
  const int64_t plane = s.Hin * s.Win;
  const int8_t* image = pX + (n * s.Cin + g * s.CinG) * plane;
  const int8_t* rows[4];
  if (s.kH == 1 && s.kW == 1 && s.sH == 1 && s.sW == 1 && s.padTop == 0 && s.padLeft == 0 &&
      s.Hout == s.Hin && s.Wout == s.Win) {
    // A pointwise convolution: the tile's columns are the input's channels
    // at the tile's positions.
    for (int64_t i0 = 0; i0 < s.CinG; i0 += 4) {
      uint8_t* to = pCols + (i0 / 4) * kIntTile * 4;
      if (i0 + 4 <= s.CinG) {
        for (int64_t c = 0; c < 4; ++c)
          rows[c] = image + (i0 + c) * plane;
        quadRows(rows, pP0, 1, pCount, to);
        continue;
      }
      for (int64_t p = 0; p < pCount; ++p)
        for (int64_t c = 0; c < s.CinG - i0; ++c)
          to[p * 4 + c] = static_cast<uint8_t>(image[(i0 + c) * plane + pP0 + p] + 128);
    }
    return;
  }
  // Row segment by row segment of the output.
  for (int64_t p = pP0; p < pP0 + pCount;) {
    const int64_t oh = p / s.Wout, ow0 = p % s.Wout;
    const int64_t ow1 = std::min(s.Wout, ow0 + (pP0 + pCount - p));
    for (int64_t ky = 0; ky < s.kH; ++ky) {
      const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
      if (ih < 0 || ih >= s.Hin)
        continue;
      for (int64_t kx = 0; kx < s.kW; ++kx) {
        const int64_t offset = kx * s.dilation - s.padLeft;
        int64_t lo = 0, hi = 0;
        validColumns(offset, s.sW, s.Win, s.Wout, lo, hi);
        lo = std::max(lo, ow0);
        hi = std::min(hi, ow1);
        if (hi <= lo)
          continue;
        const int64_t t = ky * s.kW + kx;
        for (int64_t i0 = 0; i0 < s.CinG; i0 += 4) {
          for (int64_t c = 0; c < 4; ++c)
            rows[c] = i0 + c < s.CinG ? image + (i0 + c) * plane + ih * s.Win : pZeros;
          uint8_t* to = pCols + ((t * C4 + i0) / 4 * kIntTile + (p - pP0) - ow0 + lo) * 4;
          quadRows(rows, lo * s.sW + offset, s.sW, hi - lo, to);
        }
      }
    }
    p += ow1 - ow0;
  }
}

/// The spans of the byte blocks of a convolution whose weights are the
/// channels' zero points outside one run of input quads per block of
/// kIntChannels channels (a grouped convolution made dense, whose channels
/// read one group of the inputs): block b's sums are those over quads
/// [lo, hi) (from each channel's starting value over them, -128 times the
/// sum of its weights there) plus its zero point times the input sums
/// outside them. Integer sums, exact in 32 bits either way (each term is a
/// sum of fewer than 2^17 products of at most 2^14), so the same values.
/// In the pack after the starting values: each channel's starting value
/// over its span, each block's span (lo, hi), and whether the spans are
/// taken (they save at least a quarter of the products, counting the input
/// sums over a span that the block before did not share).
struct BlockSpans {
  const int32_t* base;   ///< the channels' starting values over their spans
  const int32_t* spans;  ///< (lo, hi) a block
  bool sparse;

  BlockSpans(const int32_t* pAt, int64_t pChannels, int64_t pBlocks)
      : base(pAt), spans(pAt + pChannels), sparse(spans[2 * pBlocks] != 0) {}
  const int32_t* span(int64_t pBlock) const { return spans + 2 * pBlock; }
};

/// Fills the spans' part of the pack at pAt (see BlockSpans) from the byte
/// quads pBytes (pQuads a channel, pC4 columns a tap) and the output
/// channels' weight zero points pZw: a block's span is the least run of
/// quads outside which each of its channels' weights equal its zero point
/// (the columns that only fill a quad, whose weights are 0 and values 0,
/// add nothing either way).
void planBlockSpans(const ConvShape& s, int64_t pQuads, int64_t pC4, int64_t pBlocks,
                    const int64_t* pZw, const int8_t* pBytes, int32_t* pAt) {
  const int64_t channels = s.group * pBlocks * kIntChannels;
  int32_t* base = pAt;
  int32_t* spans = pAt + channels;
  int64_t dense = 0, sparse = 0;
  for (int64_t g = 0; g < s.group; ++g) {
    int64_t lastLo = -1, lastHi = -1;
    for (int64_t b = 0; b < pBlocks; ++b) {
      int64_t lo = pQuads, hi = 0;
      for (int64_t k = 0; k < kIntChannels && b * kIntChannels + k < s.CoutG; ++k) {
        const int64_t c = (g * pBlocks + b) * kIntChannels + k;
        const int64_t zw = pZw[g * s.CoutG + b * kIntChannels + k];
        for (int64_t j = 0; j < pQuads; ++j)
          for (int64_t l = 0; l < 4; ++l) {
            const int64_t column = j * 4 + l;
            if (column % pC4 < s.CinG && pBytes[c * pQuads * 4 + column] != zw) {
              lo = std::min(lo, j);
              hi = std::max(hi, j + 1);
            }
          }
      }
      if (hi <= lo)
        lo = hi = 0;
      const int64_t block = g * pBlocks + b;
      spans[2 * block] = static_cast<int32_t>(lo);
      spans[2 * block + 1] = static_cast<int32_t>(hi);
      for (int64_t k = 0; k < kIntChannels; ++k) {
        const int64_t c = block * kIntChannels + k;
        int32_t sum = 0;
        for (int64_t j = lo * 4; j < hi * 4; ++j)
          sum += pBytes[c * pQuads * 4 + j];
        base[c] = -128 * sum;
      }
      dense += pQuads;
      if (lo == 0 && hi == pQuads) {
        sparse += pQuads;
      } else {
        sparse += hi - lo;
        if (lo != lastLo || hi != lastHi)
          sparse += hi - lo;
      }
      lastLo = lo;
      lastHi = hi;
    }
  }
  spans[2 * channels / kIntChannels] = 4 * sparse <= 3 * dense ? 1 : 0;
}

/// pAcc[p] += pZ pOutside[p] over a tile's positions, in 32 bits (the sums
/// it completes fit them; a step between may wrap).
__attribute__((target("avx512f"))) void addScaledVnni(int32_t* pAcc, const int32_t* pOutside,
                                                      int32_t pZ) {
  if (pZ == 0)
    return;
  const __m512i z = _mm512_set1_epi32(pZ);
  for (int64_t p = 0; p < kIntTile; p += 16) {
    const __m512i a = _mm512_loadu_si512(pAcc + p);
    const __m512i o = _mm512_loadu_si512(pOutside + p);
    _mm512_storeu_si512(pAcc + p, _mm512_add_epi32(a, _mm512_mullo_epi32(o, z)));
  }
}

/// The first values of row pFrom (pCount of them, pLeft columns into its
/// padded row) split by stride 2 into the phase rows at pTo (see
/// splitRow), sixteen at a time: the number of values done.
__attribute__((target("ssse3"))) int64_t splitRowBy2(const int8_t* pFrom, int64_t pCount,
                                                    int64_t pLeft, int8_t* pTo, int64_t pPhase) {
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  int64_t i = 0;
  for (; i + 16 <= pCount; i += 16) {
    // The values at even and odd places apart.
    const __m128i v =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pFrom + i)), split);
    const int64_t j = pLeft + i;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pTo + (j % 2) * pPhase + j / 2), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pTo + ((j + 1) % 2) * pPhase + (j + 1) / 2),
                     _mm_unpackhi_epi64(v, v));
  }
  return i;
}

/// Row pFrom of pCount values, which begins pLeft columns into its padded
/// row, split by stride pStride into the phase rows at pTo (phase c's row
/// pPhase values after phase c - 1's): padded column j goes to phase j %
/// pStride, at j / pStride.
void splitRow(const int8_t* pFrom, int64_t pCount, int64_t pLeft, int64_t pStride, int8_t* pTo,
              int64_t pPhase) {
  if (pStride == 1) {
    std::memcpy(pTo + pLeft, pFrom, static_cast<size_t>(pCount));
    return;
  }
  static const bool s_Ssse3 = __builtin_cpu_supports("ssse3");
  int64_t i = 0;
  if (pStride == 2 && s_Ssse3 && useAvx2())
    i = splitRowBy2(pFrom, pCount, pLeft, pTo, pPhase);
  // Phase and place of padded column j, stepped (no division a value).
  int64_t phase = (pLeft + i) % pStride, at = (pLeft + i) / pStride;
  for (; i < pCount; ++i) {
    pTo[phase * pPhase + at] = pFrom[i];
    if (++phase == pStride) {
      phase = 0;
      ++at;
    }
  }
}

template <typename Y>
void convInt8(const Tensor& pX, const Tensor& pW, Tensor& pY, const ConvShape& s,
              const IntegerConv& q, uint32_t pTarget, WeightPacks* pPacks) {
  const bool singleRounding = s.depthwise && pTarget != kTargetLite && pTarget != kTargetV2;
  const float down = 1.0f / std::ldexp(1.0f, q.e);
  const int64_t K = s.CinG * s.kH * s.kW;
  const int64_t positions = s.Hout * s.Wout;
  const int8_t* x = elements<int8_t>(pX);
  const int8_t* w = elements<int8_t>(pW);
  Y* y = elements<Y>(pY);
  const int16_t zx = static_cast<int16_t>(q.qx.zeroPoint);
  // The weights of each group's channels as 16-bit values, padded with zero
  // channels to whole register blocks.
  const int64_t blocks = (s.CoutG + kIntChannels - 1) / kIntChannels;
  const int64_t pairs = (K + 1) / 2;
  // A kept module keeps them for its later runs, as the float blocks.
  auto widen = [&](std::vector<int16_t>& pOut) {
    pOut.assign(static_cast<size_t>(s.group * blocks * kIntChannels * pairs * 2), 0);
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t ocl = 0; ocl < s.CoutG; ++ocl)
        for (int64_t k = 0; k < K; ++k)
          pOut[static_cast<size_t>((g * blocks * kIntChannels + ocl) * pairs * 2 + k)] =
              w[(g * s.CoutG + ocl) * K + k];
  };
  std::vector<IntegerConv::Row> rows;
  rows.reserve(static_cast<size_t>(s.Cout));
  std::vector<int64_t> zw(static_cast<size_t>(s.Cout));
  // The largest accumulator and input sum: K products and codes of at most
  // 2^14 and 2^7 in magnitude.
  const int64_t bound = K << 14;
  bool anyZw = false;
  for (int64_t oc = 0; oc < s.Cout; ++oc) {
    rows.push_back(q.row(oc, s.Cout, pW, q.e, oc > 0 ? &rows[0] : nullptr));
    zw[oc] = q.qw.zeroPoint(oc);
    anyZw = anyZw || zw[oc] != 0;
    if constexpr (std::is_same<Y, int8_t>::value)
      planBoundedRow(rows[oc], bound, zw[oc], singleRounding, down, q.bias[oc]);
  }
  // The sums of one output element, the requantised value stored.
  auto store = [&](int64_t pN, int64_t pOc, int64_t pPosition, int64_t pP, int64_t pQ) {
    const int64_t z = zw[pOc];
    int64_t h;
    if (z == 0)
      h = static_cast<int64_t>(roundEven(static_cast<float>(pP) * down));
    else if (singleRounding)
      h = static_cast<int64_t>(roundEven(static_cast<float>(pP - z * pQ) * down));
    else
      h = static_cast<int64_t>(roundEven(static_cast<float>(pP) * down)) -
          static_cast<int64_t>(roundEven(static_cast<float>(pQ) * down)) * z;
    y[(pN * s.Cout + pOc) * positions + pPosition] = storeInteger<Y>(rows[pOc](h + q.bias[pOc]));
  };
  if (s.CinG == 1 && s.CoutG == 1 &&
      s_Int8Kernel.load(std::memory_order_relaxed) != kInt8ElementLoop) {
    // One input channel a group (a depthwise convolution): each channel's
    // sums straight from its plane, a row of output positions at a time,
    // the taps that read padding counting its zero point as the tiles do.
    // The input sums only where the channel's weight zero point reads them.
    const int64_t taps = s.kH * s.kW;
    const DepthwiseTap tap = useAvx2() ? &depthwiseTapAvx2 : &depthwiseTapPlain;
    const int64_t Wp = s.Win + s.padLeft + s.padRight, Hp = s.Hin + s.padTop + s.padBottom;
    if ((s.Wout - 1) * s.sW + (s.kW - 1) * s.dilation < Wp &&
        (s.Hout - 1) * s.sH + (s.kH - 1) * s.dilation < Hp) {
      // Where every tap of every output reads inside the padded plane: on
      // a copy of the plane with its padding written out as its zero
      // point, split by the strides into sH x sW phase planes (phase (r, c)
      // holds the padded plane's rows r, r + sH, ... and columns c, c + sW,
      // ...; at stride 1 the padded plane itself), so that tap (ky, kx) of
      // output (oh, ow) reads element (oh, ow) of its phase plane, moved by
      // ky d / sH rows and kx d / sW columns. The sums over the grid of
      // Hout rows of Wq positions (the columns past Wout are dropped),
      // kGridLanes positions at a time over every tap, the same terms as
      // the rows below.
      const int64_t Hq = (Hp + s.sH - 1) / s.sH, Wq = (Wp + s.sW - 1) / s.sW;
      const int64_t phase = Hq * Wq;
      const int64_t grid = s.Hout * Wq;
      const int64_t lanes = (grid + kGridLanes - 1) / kGridLanes * kGridLanes;
      std::vector<int64_t> offsets(static_cast<size_t>(taps));
      std::vector<int32_t> weights(static_cast<size_t>(taps));
      int64_t last = 0;
      for (int64_t ky = 0; ky < s.kH; ++ky)
        for (int64_t kx = 0; kx < s.kW; ++kx) {
          const int64_t dy = ky * s.dilation, dx = kx * s.dilation;
          const int64_t at =
              ((dy % s.sH) * s.sW + dx % s.sW) * phase + (dy / s.sH) * Wq + dx / s.sW;
          offsets[ky * s.kW + kx] = at;
          last = std::max(last, at);
        }
      // The last run of lanes reads up to kGridLanes values past the grid's
      // last tap.
      std::vector<int8_t> planes(
          static_cast<size_t>(std::max(s.sH * s.sW * phase, last + lanes) + kGridLanes),
          static_cast<int8_t>(zx));
      std::vector<int32_t> P(static_cast<size_t>(lanes)), Q(static_cast<size_t>(lanes));
      const auto sumGrid = useAvx2() ? &depthwiseGridAvx2 : &depthwiseGridPlain;
      for (int64_t n = 0; n < s.N; ++n)
        for (int64_t oc = 0; oc < s.Cout; ++oc) {
          const int8_t* plane = x + (n * s.Cin + oc) * s.Hin * s.Win;
          for (int64_t ih = 0; ih < s.Hin; ++ih) {
            const int64_t r = ih + s.padTop;
            splitRow(plane + ih * s.Win, s.Win, s.padLeft, s.sW,
                     planes.data() + (r % s.sH) * s.sW * phase + (r / s.sH) * Wq, phase);
          }
          for (int64_t t = 0; t < taps; ++t)
            weights[t] = w[oc * taps + t];
          sumGrid(planes.data(), offsets.data(), weights.data(), taps, grid, P.data(),
                  zw[oc] != 0 ? Q.data() : nullptr);
          if (!requantiseRows<Y>(P.data(), Q.data(), s.Hout, s.Wout, Wq, zw[oc], singleRounding,
                                 down, q.bias[oc], rows[oc], y + (n * s.Cout + oc) * positions,
                                 s.Wout))
            for (int64_t oh = 0; oh < s.Hout; ++oh)
              for (int64_t ow = 0; ow < s.Wout; ++ow)
                store(n, oc, oh * s.Wout + ow, P[oh * Wq + ow], anyZw ? Q[oh * Wq + ow] : 0);
        }
      return;
    }
    std::vector<int32_t> P(static_cast<size_t>(s.Wout)), Q(static_cast<size_t>(s.Wout));
    // The output columns [lo, hi) that kernel column kx reads inside the
    // input (the same for every row).
    std::vector<int64_t> columns(static_cast<size_t>(2 * s.kW));
    for (int64_t kx = 0; kx < s.kW; ++kx) {
      int64_t lo = 0, hi = 0;
      validColumns(kx * s.dilation - s.padLeft, s.sW, s.Win, s.Wout, lo, hi);
      lo = std::min(lo, s.Wout);
      columns[2 * kx] = lo;
      columns[2 * kx + 1] = std::max(lo, std::min(hi, s.Wout));
    }
    for (int64_t n = 0; n < s.N; ++n)
      for (int64_t oc = 0; oc < s.Cout; ++oc) {
        const int8_t* plane = x + (n * s.Cin + oc) * s.Hin * s.Win;
        const int8_t* wc = w + oc * taps;
        int32_t* const sums = zw[oc] != 0 ? Q.data() : nullptr;
        for (int64_t oh = 0; oh < s.Hout; ++oh) {
          std::fill(P.begin(), P.end(), 0);
          std::fill(Q.begin(), Q.end(), 0);
          for (int64_t ky = 0; ky < s.kH; ++ky) {
            const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
            const bool inside = ih >= 0 && ih < s.Hin;
            for (int64_t kx = 0; kx < s.kW; ++kx) {
              const int32_t wv = wc[ky * s.kW + kx];
              const int64_t offset = kx * s.dilation - s.padLeft;
              const int64_t lo = inside ? columns[2 * kx] : 0;
              const int64_t hi = inside ? columns[2 * kx + 1] : 0;
              for (int64_t ow = 0; ow < lo; ++ow) {
                P[ow] += zx * wv;
                Q[ow] += zx;
              }
              if (hi > lo)
                tap(P.data(), sums, plane + ih * s.Win + offset, lo, hi, s.sW, wv);
              for (int64_t ow = hi; ow < s.Wout; ++ow) {
                P[ow] += zx * wv;
                Q[ow] += zx;
              }
            }
          }
          const int64_t first = oh * s.Wout;
          if (!requantiseRows<Y>(P.data(), Q.data(), 1, s.Wout, 0, zw[oc], singleRounding, down,
                                 q.bias[oc], rows[oc], y + (n * s.Cout + oc) * positions + first,
                                 0))
            for (int64_t ow = 0; ow < s.Wout; ++ow)
              store(n, oc, first + ow, P[ow], anyZw ? Q[ow] : 0);
        }
      }
    return;
  }
  std::vector<int16_t> own;
  auto widened = [&]() -> const int16_t* {
    if (pPacks && pPacks->hasValues(pW.data))
      return pPacks
          ->get16(pW.data, w, {-3, s.Cout, s.CinG, s.kH, s.kW, s.group, kIntChannels}, widen,
                  true)
          .data();
    widen(own);
    return own.data();
  };
  if (positions < kIntGroup) {
    const int16_t* weightData = widened();
    // Few positions (a fully connected layer): one column at a time, each
    // channel's sum as one product of two rows.
    const IntDot dot = intDot();
    std::vector<int16_t> col(static_cast<size_t>(K));
    for (int64_t n = 0; n < s.N; ++n)
      for (int64_t g = 0; g < s.group; ++g)
        for (int64_t p = 0; p < positions; ++p) {
          const int64_t oh = p / s.Wout, ow = p % s.Wout;
          int64_t Q = 0;
          for (int64_t i = 0; i < s.CinG; ++i)
            for (int64_t ky = 0; ky < s.kH; ++ky)
              for (int64_t kx = 0; kx < s.kW; ++kx) {
                const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
                const int64_t iw = ow * s.sW - s.padLeft + kx * s.dilation;
                const int16_t v = ih >= 0 && ih < s.Hin && iw >= 0 && iw < s.Win
                                      ? x[((n * s.Cin + g * s.CinG + i) * s.Hin + ih) * s.Win + iw]
                                      : zx;
                col[(i * s.kH + ky) * s.kW + kx] = v;
                Q += v;
              }
          for (int64_t ocl = 0; ocl < s.CoutG; ++ocl)
            store(n, g * s.CoutG + ocl, p,
                  dot(weightData + (g * blocks * kIntChannels + ocl) * pairs * 2, col.data(), K),
                  Q);
        }
    return;
  }
  // The plain blocks requantise their rows without AVX2, as a processor
  // without it does.
  const bool rowWise = s_Int8Kernel.load(std::memory_order_relaxed) != kInt8ElementLoop;
  std::vector<int32_t> acc(static_cast<size_t>(kIntChannels * kIntTile));
  alignas(64) int32_t Q[kIntTile]; // |Q| < 2^17 x 2^7
  // The requantised rows of block b's channels from acc.
  auto requantiseBlock = [&](int64_t n, int64_t g, int64_t b, int64_t p0, int64_t count,
                             const int32_t* pQ) {
    for (int64_t c = 0; c < kIntChannels; ++c) {
      const int64_t ocl = b * kIntChannels + c;
      if (ocl >= s.CoutG)
        break;
      const int64_t oc = g * s.CoutG + ocl;
      const int32_t* P = acc.data() + c * kIntTile;
      if (!rowWise ||
          !requantiseRows<Y>(P, pQ, 1, count, 0, zw[oc], singleRounding, down, q.bias[oc],
                             rows[oc], y + (n * s.Cout + oc) * positions + p0, 0))
        for (int64_t p = 0; p < count; ++p)
          store(n, oc, p0 + p, P[p], anyZw ? pQ[p] : 0);
    }
  };
  if (useAvx512()) {
    // Each channel's weights as quads of bytes (a block's channels
    // kIntChannels apart, zero channels past the group's last), and after
    // all of them every such channel's starting value, -128 times the sum of
    // its weights; then the block spans (below); kept by a kept module as
    // the 16-bit blocks are.
    const int64_t C4 = quadChannels(s), taps = s.kH * s.kW;
    const int64_t quads = taps * C4 / 4;
    const int64_t channels = s.group * blocks * kIntChannels;
    const int64_t spanCount = s.group * blocks;
    auto pack = [&](std::vector<int16_t>& pOut) {
      const int64_t bytesOf = channels * quads * 4 + channels * 8 + spanCount * 8 + 8;
      pOut.assign(static_cast<size_t>(bytesOf / 2), 0);
      int8_t* bytes = reinterpret_cast<int8_t*>(pOut.data());
      int32_t* base = reinterpret_cast<int32_t*>(bytes + channels * quads * 4);
      for (int64_t g = 0; g < s.group; ++g)
        for (int64_t ocl = 0; ocl < s.CoutG; ++ocl) {
          const int8_t* from = w + (g * s.CoutG + ocl) * K;
          const int64_t c = g * blocks * kIntChannels + ocl;
          int32_t sum = 0;
          for (int64_t i = 0; i < s.CinG; ++i)
            for (int64_t t = 0; t < taps; ++t) {
              bytes[c * quads * 4 + t * C4 + i] = from[i * taps + t];
              sum += from[i * taps + t];
            }
          base[c] = -128 * sum;
        }
      planBlockSpans(s, quads, C4, blocks, zw.data(), bytes, base + channels);
    };
    std::vector<int16_t> ownBytes;
    const int16_t* packed = nullptr;
    if (pPacks && pPacks->hasValues(pW.data)) {
      packed =
          pPacks->get16(pW.data, w, {-4, s.Cout, s.CinG, s.kH, s.kW, s.group, kIntChannels}, pack,
                      true)
              .data();
    } else {
      pack(ownBytes);
      packed = ownBytes.data();
    }
    const int8_t* bytes = reinterpret_cast<const int8_t*>(packed);
    const int32_t* base = reinterpret_cast<const int32_t*>(bytes + channels * quads * 4);
    const BlockSpans spans(base + channels, channels, spanCount);
    std::vector<uint8_t> cols(static_cast<size_t>(quads * 4 * kIntTile));
    const std::vector<int8_t> zeros(static_cast<size_t>(s.Win), 0);
    alignas(64) int32_t outside[kIntTile]; // the input sums outside a span
    for (int64_t n = 0; n < s.N; ++n)
      for (int64_t g = 0; g < s.group; ++g)
        for (int64_t p0 = 0; p0 < positions; p0 += kIntTile) {
          const int64_t count = std::min(kIntTile, positions - p0);
          byteColumns(x, s, n, g, p0, count, zx, zeros.data(), cols.data());
          if (anyZw)
            intInputSumsVnni(cols.data(), quads, Q);
          int64_t outsideOf = -1; // the span whose sums outside are in outside
          for (int64_t b = 0; b < blocks; ++b) {
            const int64_t c = (g * blocks + b) * kIntChannels;
            const int32_t* span = spans.span(g * blocks + b);
            if (!spans.sparse || (span[0] == 0 && span[1] == quads)) {
              intBlockVnni(cols.data(), quads, bytes + c * quads * 4, quads, base + c, acc.data());
            } else {
              // Outside its span every weight of the block's channels is the
              // channel's zero point: the sums over the span, and that zero
              // point times the input sums outside it.
              intBlockVnni(cols.data() + span[0] * kIntTile * 4, span[1] - span[0],
                           bytes + c * quads * 4 + span[0] * 4, quads, spans.base + c, acc.data());
              if (anyZw) {
                if (outsideOf < 0 || spans.span(outsideOf)[0] != span[0] ||
                    spans.span(outsideOf)[1] != span[1]) {
                  intInputSumsVnni(cols.data() + span[0] * kIntTile * 4, span[1] - span[0],
                                   outside);
                  for (int64_t p = 0; p < kIntTile; ++p)
                    outside[p] = Q[p] - outside[p];
                  outsideOf = g * blocks + b;
                }
                for (int64_t k = 0; k < kIntChannels && b * kIntChannels + k < s.CoutG; ++k)
                  addScaledVnni(acc.data() + k * kIntTile, outside,
                                static_cast<int32_t>(zw[g * s.CoutG + b * kIntChannels + k]));
              }
            }
            requantiseBlock(n, g, b, p0, count, Q);
          }
        }
    return;
  }
  const int16_t* weightData = widened();
  std::vector<int16_t> cols(static_cast<size_t>(pairs * 2 * kIntTile));
  const IntBlock block = intBlock();
  // Each block's span of column pairs whose weights are not "nothing" (a
  // group convolution laid out as a dense one, with zero weights outside
  // its groups, reads its own columns only). A weight code of 0 adds
  // nothing to the sums. So does a code equal to the channel's weight zero
  // point z once the block's input sums are taken over the span as well,
  // where the requantisation reads P - z Q alone: one rounding of it, or no
  // rounding (a bias shift of 0) of sums that floats hold exactly. An empty
  // span sums to zero.
  const bool spanByZero = K <= 1024 && (down == 1.0f || singleRounding);
  struct Span {
    int64_t first = 0, last = 0;
    bool ownSums = false; ///< the block's input sums over the span
  };
  std::vector<Span> spans(static_cast<size_t>(s.group * blocks));
  for (int64_t g = 0; g < s.group; ++g)
    for (int64_t b = 0; b < blocks; ++b) {
      const int16_t* base = weightData + (g * blocks + b) * kIntChannels * pairs * 2;
      int64_t first = pairs, last = 0;
      bool byZero = false;
      for (int64_t c = 0; c < kIntChannels && b * kIntChannels + c < s.CoutG; ++c) {
        const int64_t z = spanByZero ? zw[g * s.CoutG + b * kIntChannels + c] : 0;
        byZero = byZero || z != 0;
        const int16_t* row = base + c * pairs * 2;
        auto nothing = [&](int64_t pJ) {
          // The partner of an odd last column reads 0, whatever its weight.
          return row[2 * pJ] == z && (2 * pJ + 1 >= K || row[2 * pJ + 1] == z);
        };
        // Whole pairs of pairs compared at once (four weights, 64 bits),
        // then one pair at a time.
        const uint64_t four = 0x0001000100010001ull * static_cast<uint16_t>(z);
        const int64_t whole = K / 2; // pairs whose partner is a weight
        auto fourNothing = [&](int64_t pJ) {
          uint64_t v;
          std::memcpy(&v, row + 2 * pJ, 8);
          return v == four;
        };
        int64_t lo = 0, hi = pairs;
        while (lo + 2 <= std::min(first, whole) && fourNothing(lo))
          lo += 2;
        while (lo < first && nothing(lo))
          ++lo;
        while (hi > std::max(last, lo) && hi > whole && nothing(hi - 1))
          --hi;
        while (hi - 2 >= std::max(last, lo) && fourNothing(hi - 2))
          hi -= 2;
        while (hi > std::max(last, lo) && nothing(hi - 1))
          --hi;
        if (lo < hi) {
          first = std::min(first, lo);
          last = std::max(last, hi);
        }
      }
      Span& span = spans[static_cast<size_t>(g * blocks + b)];
      if (first < last) {
        span.first = first;
        span.last = last;
      }
      span.ownSums = byZero && (span.first != 0 || span.last != pairs);
    }
  alignas(64) int32_t spanQ[kIntTile];
  bool needWholeSums = false;
  for (const Span& span : spans)
    needWholeSums = needWholeSums || !span.ownSums;
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t p0 = 0; p0 < positions; p0 += kIntTile) {
        const int64_t count = std::min(kIntTile, positions - p0);
        intColumns(x, s, n, g, p0, count, K, zx, cols.data());
        // The tile's input sums, for the blocks that read every column.
        if (anyZw && needWholeSums)
          intPairSums(cols.data(), 0, pairs, Q);
        int64_t sumsFirst = -1, sumsLast = -1; // the span of spanQ
        for (int64_t b = 0; b < blocks; ++b) {
          const Span& span = spans[static_cast<size_t>(g * blocks + b)];
          block(cols.data() + span.first * kIntTile * 2, span.last - span.first,
                weightData + (g * blocks + b) * kIntChannels * pairs * 2 + span.first * 2, pairs,
                acc.data());
          if (span.ownSums && (span.first != sumsFirst || span.last != sumsLast)) {
            // The blocks of one group share their span: its sums are made once.
            intPairSums(cols.data(), span.first, span.last, spanQ);
            sumsFirst = span.first;
            sumsLast = span.last;
          }
          requantiseBlock(n, g, b, p0, count, span.ownSums ? spanQ : Q);
        }
      }
}

} // namespace

void interp::scaleInt8Codes(const int8_t* pX, int8_t* pY, int64_t pCount, int16_t pWeight,
                            int32_t pBias, int32_t pZeroPoint, float pFactor) {
  // pWeight x has at most 23 bits: its float is exact, so the row's sum
  // shifted by 2^0 and rounded is pWeight x itself, and h = pBias + pWeight x.
  IntegerConv::Row row;
  row.zeroPoint = pZeroPoint;
  row.factor = NpuFactor(pFactor);
  planBoundedRow(row, std::abs(int64_t(pWeight)) * 128, 0, false, 1.0f, pBias);
  constexpr int64_t kChunk = 256;
  int32_t P[kChunk];
  for (int64_t i0 = 0; i0 < pCount; i0 += kChunk) {
    const int64_t n = std::min(kChunk, pCount - i0);
    for (int64_t i = 0; i < n; ++i)
      P[i] = pWeight * static_cast<int32_t>(pX[i0 + i]);
    if (!requantiseRows<int8_t>(P, nullptr, 1, n, 0, 0, false, 1.0f, pBias, row, pY + i0, 0))
      for (int64_t i = 0; i < n; ++i)
        pY[i0 + i] = saturate<int8_t>(npuMultiplyAdd(int64_t(pBias) + P[i], pZeroPoint, row.factor));
  }
}

namespace {

template <typename X, typename Y>
void convInteger(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                 const ConvShape& s, float pWeightScale, uint32_t pTarget,
                 WeightPacks* pPacks = nullptr) {
  IntegerConv q;
  q.prepare<X>("Conv", pX, pW, pB, pY, s, pWeightScale, true, true, pPacks);
  if constexpr (std::is_same<X, int8_t>::value) {
    if (intSumsFit(s, q.qx.zeroPoint)) {
      convInt8<Y>(pX, pW, pY, s, q, pTarget, pPacks);
      return;
    }
  }
  const bool singleRounding =
      s.depthwise && pTarget != kTargetLite && pTarget != kTargetV2;
  const float down = 1.0f / std::ldexp(1.0f, q.e);
  const int64_t perChannel = s.weightsPerChannel();
  const X* x = elements<X>(pX);
  const X* w = elements<X>(pW);
  Y* y = elements<Y>(pY);
  const int64_t zx = q.qx.zeroPoint;
  std::vector<int64_t> P(static_cast<size_t>(s.Wout)), Q(static_cast<size_t>(s.Wout));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t ocl = 0; ocl < s.CoutG; ++ocl) {
        const int64_t oc = g * s.CoutG + ocl;
        const X* wc = w + oc * perChannel;
        const int64_t zw = q.qw.zeroPoint(oc);
        for (int64_t oh = 0; oh < s.Hout; ++oh) {
          std::fill(P.begin(), P.end(), 0);
          std::fill(Q.begin(), Q.end(), 0);
          for (int64_t ky = 0; ky < s.kH; ++ky) {
            const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
            const bool rowInside = ih >= 0 && ih < s.Hin;
            for (int64_t kx = 0; kx < s.kW; ++kx) {
              const int64_t offset = kx * s.dilation - s.padLeft;
              int64_t lo = 0, hi = 0;
              if (rowInside)
                validColumns(offset, s.sW, s.Win, s.Wout, lo, hi);
              // Positions outside the input count as inputs of value zx.
              int64_t tapSum = 0;
              for (int64_t i = 0; i < s.CinG; ++i) {
                const int64_t wv = wc[(i * s.kH + ky) * s.kW + kx];
                tapSum += wv;
                if (hi > lo) {
                  const X* row = x + ((n * s.Cin + g * s.CinG + i) * s.Hin + ih) * s.Win + offset;
                  for (int64_t ow = lo; ow < hi; ++ow) {
                    const int64_t xv = row[ow * s.sW];
                    P[ow] += xv * wv;
                    Q[ow] += xv;
                  }
                }
              }
              if (zx != 0)
                for (int64_t ow = 0; ow < s.Wout; ++ow)
                  if (ow < lo || ow >= hi) {
                    P[ow] += zx * tapSum;
                    Q[ow] += zx * s.CinG;
                  }
            }
          }
          Y* out = y + ((n * s.Cout + oc) * s.Hout + oh) * s.Wout;
          for (int64_t ow = 0; ow < s.Wout; ++ow) {
            int64_t h;
            if (singleRounding)
              h = static_cast<int64_t>(roundEven(static_cast<float>(P[ow] - zw * Q[ow]) * down));
            else
              h = static_cast<int64_t>(roundEven(static_cast<float>(P[ow]) * down)) -
                  static_cast<int64_t>(roundEven(static_cast<float>(Q[ow]) * down)) * zw;
            h += q.bias[oc];
            out[ow] = storeInteger<Y>(q.requantise(h, oc, s.Cout, pW, q.e));
          }
        }
      }
}

} // namespace

//===----------------------------------------------------------------------===//
// computeConv
//===----------------------------------------------------------------------===//

namespace {

/// computeConv; a float convolution also with pEpilogue's steps (when
/// given).
template <typename X, typename W, typename Y>
void convolve(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
              const Ints& pStrides, const Ints& pKernelShape, float pWeightScale,
              const Ints& pPads, int pGroup, int pDilation, uint32_t pTarget,
              const Epilogue* pEpilogue, WeightPacks* pPacks) {
  const ConvShape s =
      convShape("Conv", pX, pY, pStrides, pKernelShape, pPads, pGroup, pDilation, pTarget);
  checkConvOperands("Conv", s, pW, pB);
  if (s.N <= 0)
    return;
  if constexpr (std::is_same<X, float>::value) {
    floatConv(pX, pW, pB, pY, s, pEpilogue, pPacks);
  } else if constexpr (std::is_same<X, float16>::value) {
    onnc::Tensor fx(onnc::Value::kFloat), fw(onnc::Value::kFloat), fy(onnc::Value::kFloat),
        bias(onnc::Value::kFloat);
    // A tiled convolution writes its values to Y in half precision itself;
    // the others through a float copy. A depthwise one (and, where
    // wideHalves(), a tiled one) also reads X's halves itself (widened as it
    // copies them, exact), and a depthwise one writes Y's halves: no float
    // copy of either.
    const bool depthwise = !tiled(s) && !isPointwise(s) && s.CinG == 1 && s.group > 1;
    const bool halves = (wideHalves() && tiled(s)) || depthwise;
    const bool direct = tiled(s) || (halves && depthwise);
    if (!halves)
      stageFloat(fx, pX);
    if (!direct)
      stageFloat(fy, pY, false);
    const float* w = nullptr;
    const float* packed = nullptr;
    const int16_t* half = nullptr;
    if (pPacks && pPacks->hasValues(pW.data) && onePosition(s) && halfColumnBlocks()) {
      // A convolution of one output position (a classifier's Gemm) streams
      // its weights once a run: they are kept as blocks of their values in
      // half precision, half the bytes of a float copy.
      half = pPacks
                 ->get16(pW.data, pW.data->bytes(),
                         {-4, static_cast<int64_t>(pW.kind()), s.Cout, s.CinG, s.kH, s.kW,
                          s.group},
                         [&](std::vector<int16_t>& pOut) {
                           stageHalf(fw, pW);
                           packOnePositionHalf(elements<float>(fw), s, pOut);
                         })
                 .data();
    } else if (pPacks && pPacks->hasValues(pW.data)) {
      // A tiled convolution keeps its weight's blocks, as the float
      // convolution does, and reads nothing else of the weight; the others
      // keep the weight's float copy (its values in half precision). Each
      // under a layout of its own: one copy of the weight is kept, not two.
      const float* identity = reinterpret_cast<const float*>(pW.data->bytes());
      const int64_t kind = static_cast<int64_t>(pW.kind());
      if (tiled(s)) {
        const int64_t per = floatsPerGroup(s);
        packed = pPacks
                     ->get(pW.data, identity, {-2, kind, s.Cout, s.CinG, s.kH, s.kW, s.group, per},
                           [&](std::vector<float>& pOut) {
                             stageHalf(fw, pW);
                             packAll(elements<float>(fw), s, pOut);
                           })
                     .data();
      } else {
        w = pPacks
                ->get(pW.data, identity, {-1, kind},
                      [&](std::vector<float>& pOut) {
                        stageHalf(fw, pW);
                        const float* v = elements<float>(fw);
                        pOut.assign(v, v + countOf(fw));
                      })
                .data();
      }
    } else {
      stageHalf(fw, pW);
      w = elements<float>(fw);
    }
    if (half)
      onePositionHalf(elements<float>(fx), half, floatBias(pB, bias), elements<float>(fy), s);
    else if (halves)
      convFloat(nullptr, w, floatBias(pB, bias), nullptr, s, nullptr, packed,
                elements<uint16_t>(pY), elements<uint16_t>(pX));
    else if (direct)
      convFloat(elements<float>(fx), w, floatBias(pB, bias), nullptr, s, nullptr, packed,
                elements<uint16_t>(pY));
    else
      convFloat(elements<float>(fx), w, floatBias(pB, bias), elements<float>(fy), s, nullptr,
                packed);
    if (!direct)
      storeHalf(fy, pY);
  } else {
    convInteger<X, Y>(pX, pW, pB, pY, s, pWeightScale, pTarget, pPacks);
  }
}

} // namespace

void interp::setInt8ConvKernel(Int8ConvKernel pKernel) {
  // A kept module whose int8 weights went to the blocks of this kernel
  // could not make another kernel's blocks, nor run the element loop.
  if (s_Int8Kernel.load() != pKernel && WeightPacks::anyHandedOver())
    fatal(1, "The int8 convolution kernel cannot change while a kept module holds weights as "
             "its blocks; release the session first");
  s_Int8Kernel.store(pKernel);
}

template <typename X, typename W, typename Y>
void computeConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                 const Ints& pStrides, const Ints& pKernelShape, float pWeightScale,
                 const Ints& pPads, int pGroup, int pDilation, uint32_t pTarget,
                 WeightPacks* pPacks) {
  convolve<X, W, Y>(pX, pW, pB, pY, pStrides, pKernelShape, pWeightScale, pPads, pGroup,
                    pDilation, pTarget, nullptr, pPacks);
}

void computeConvFloatEpilogue(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                              const Ints& pStrides, const Ints& pKernelShape, const Ints& pPads,
                              int pGroup, int pDilation, const Epilogue& pEpilogue,
                              WeightPacks* pPacks) {
  convolve<float, float, float>(pX, pW, pB, pY, pStrides, pKernelShape, 0.0f, pPads, pGroup,
                                pDilation, 0, &pEpilogue, pPacks);
}

#define QELV_CONV(X, W, Y)                                                                     \
  template void computeConv<X, W, Y>(const Tensor&, const Tensor&, const Tensor*, Tensor&,      \
                                     const Ints&, const Ints&, float, const Ints&, int, int,    \
                                     uint32_t, WeightPacks*);
QELV_CONV(float, float, float)
QELV_CONV(float16, float16, float16)
QELV_CONV(float16, float, float16)
QELV_CONV(int8_t, int8_t, int8_t)
QELV_CONV(int16_t, int16_t, int16_t)
QELV_CONV(int8_t, int8_t, int32_t)
QELV_CONV(int16_t, int16_t, int32_t)
#undef QELV_CONV

//===----------------------------------------------------------------------===//
// computeConvWithAttrs: one output phase
//===----------------------------------------------------------------------===//

namespace {

/// The windows of a phase and where their results go.
struct Phase {
  int64_t rows = 0, cols = 0;      ///< windows in the range
  int64_t top = 0, left = 0;       ///< input position of window (0, 0)
  int64_t outRow0 = 0, outCol0 = 0, outRowStep = 1, outColStep = 1;
  int64_t inPitch = 0, inPlane = 0, outPitch = 0, outPlane = 0;
};

Phase phaseOf(const ConvShape& s, const Ints& pWindowStart, const Ints& pWindowEnd,
              const Ints& pOutputOffset, const Ints& pOutputStep, int pInHeight, int pInWidth,
              int pOutHeight, int pOutWidth) {
  if (pWindowStart.size() < 2 || pWindowEnd.size() < 2 || pOutputOffset.size() < 2 ||
      pOutputStep.size() < 2)
    fatal(1, "Conv: a window range, output offset and output step take two values each");
  Phase p;
  auto count = [](int64_t start, int64_t end, int64_t span, int64_t stride) {
    return start + span < end ? (end - 1 - span - start) / stride + 1 : int64_t(0);
  };
  p.rows = count(pWindowStart[0], pWindowEnd[0], s.dilation * (s.kH - 1), s.sH);
  p.cols = count(pWindowStart[1], pWindowEnd[1], s.dilation * (s.kW - 1), s.sW);
  p.top = pWindowStart[0] - s.padTop;
  p.left = pWindowStart[1] - s.padLeft;
  p.outRow0 = pOutputOffset[0];
  p.outCol0 = pOutputOffset[1];
  p.outRowStep = pOutputStep[0];
  p.outColStep = pOutputStep[1];
  p.inPitch = pInWidth;
  p.inPlane = static_cast<int64_t>(pInHeight) * pInWidth;
  p.outPitch = pOutWidth;
  p.outPlane = static_cast<int64_t>(pOutHeight) * pOutWidth;
  return p;
}

/// Calls pBody(n, oc, position in Y, taps(fn)) for every window whose
/// output position lies inside Y; taps(fn) calls fn(i, w index, input
/// position or -1 outside the input).
template <typename Body>
void forEachWindow(const ConvShape& s, const Phase& p, int64_t pInCount, int64_t pOutCount,
                   Body pBody) {
  const int64_t perChannel = s.weightsPerChannel();
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t oc = 0; oc < s.Cout; ++oc) {
      const int64_t g = oc / s.CoutG;
      for (int64_t r = 0; r < p.rows; ++r)
        for (int64_t c = 0; c < p.cols; ++c) {
          const int64_t outPos = (n * s.Cout + oc) * p.outPlane +
                                 (p.outRow0 + r * p.outRowStep) * p.outPitch + p.outCol0 +
                                 c * p.outColStep;
          if (outPos < 0 || outPos >= pOutCount) {
            std::printf("out overflow %d %d %d %d\n", static_cast<int>(p.inPitch),
                        static_cast<int>(p.inPlane / (p.inPitch ? p.inPitch : 1)),
                        static_cast<int>(p.outPitch),
                        static_cast<int>(p.outPlane / (p.outPitch ? p.outPitch : 1)));
            continue;
          }
          auto taps = [&](auto pFn) {
            for (int64_t ky = 0; ky < s.kH; ++ky) {
              const int64_t ih = p.top + r * s.sH + ky * s.dilation;
              for (int64_t kx = 0; kx < s.kW; ++kx) {
                const int64_t iw = p.left + c * s.sW + kx * s.dilation;
                const bool inside = ih >= 0 && ih < s.Hin && iw >= 0 && iw < s.Win;
                for (int64_t i = 0; i < s.CinG; ++i) {
                  int64_t inPos = -1;
                  if (inside) {
                    inPos = (n * s.Cin + g * s.CinG + i) * p.inPlane + ih * p.inPitch + iw;
                    if (inPos < 0 || inPos >= pInCount) {
                      std::printf("in overflow input_position %d %d %d %d\n",
                                  static_cast<int>(p.inPitch),
                                  static_cast<int>(p.inPlane / (p.inPitch ? p.inPitch : 1)),
                                  static_cast<int>(p.outPitch),
                                  static_cast<int>(p.outPlane / (p.outPitch ? p.outPitch : 1)));
                      inPos = -2;
                    }
                  }
                  pFn(i, oc * perChannel + (i * s.kH + ky) * s.kW + kx, inPos);
                }
              }
            }
          };
          pBody(n, oc, outPos, taps);
        }
    }
}

void windowedFloat(const float* pX, const float* pW, const float* pB, float* pY,
                   const ConvShape& s, const Phase& p, int64_t pInCount, int64_t pOutCount) {
  forEachWindow(s, p, pInCount, pOutCount, [&](int64_t, int64_t oc, int64_t pos, auto taps) {
    float sum = 0.0f;
    taps([&](int64_t, int64_t wi, int64_t xi) {
      if (xi >= 0)
        sum += pX[xi] * pW[wi];
    });
    pY[pos] = pB ? sum + pB[oc] : sum;
  });
}

template <typename X, typename W, typename Y>
void windowedInteger(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                     const ConvShape& s, const Phase& p) {
  constexpr bool kRaw = std::is_same<W, int32_t>::value;
  IntegerConv q;
  q.prepare<W>("Conv", pX, pW, pB, pY, s, 0.0f, false, !kRaw);
  const X* x = elements<X>(pX);
  const W* w = elements<W>(pW);
  Y* y = elements<Y>(pY);
  const int64_t zx = q.qx.zeroPoint;
  forEachWindow(s, p, countOf(pX), countOf(pY), [&](int64_t, int64_t oc, int64_t pos, auto taps) {
    const int64_t zw = q.qw.zeroPoint(oc);
    int64_t z = 0;
    taps([&](int64_t, int64_t wi, int64_t xi) {
      const int64_t xv = xi >= 0 ? static_cast<int64_t>(x[xi]) : (xi == -1 ? zx : 0);
      z += static_cast<int32_t>(xv * w[wi]) - static_cast<int32_t>(xv * zw);
    });
    z += q.bias[oc];
    if constexpr (kRaw) {
      y[pos] = static_cast<int32_t>(z);
    } else {
      int64_t v;
      if (q.qcoeff == 2) {
        v = q.requantise(z, oc, s.Cout, pW, 0);
      } else if (q.qw.perChannel) {
        const float inv = 1.0f / (q.ws * std::ldexp(1.0f, -14));
        const int16_t m = static_cast<int16_t>(roundEven(q.qw.scale(oc) * inv));
        const int64_t zm = static_cast<int64_t>(std::nearbyint(std::ldexp(double(z * m), -14)));
        v = npuMultiplyAdd(zm, q.qy.zeroPoint, (q.ws * q.qx.scale) / q.qy.scale);
      } else {
        v = npuMultiplyAdd(z, q.qy.zeroPoint, (q.ws * q.qx.scale) / q.qy.scale);
      }
      y[pos] = saturate<Y>(v);
    }
  });
}

} // namespace

template <typename... T>
void computeConvWithAttrs(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                          const Ints& pWindowStart, const Ints& pOutputOffset,
                          const Ints& pStrides, const Ints& pOutputStep,
                          const Ints& pKernelShape, const Ints&, const Ints& pWindowEnd,
                          const Ints&, const Ints& pPads, int pGroup, int pDilation,
                          int pInHeight, int pInWidth, int pOutHeight, int pOutWidth) {
  typedef std::tuple<T...> Types;
  typedef typename std::tuple_element<0, Types>::type X;
  const ConvShape s =
      convShape("Conv", pX, pY, pStrides, pKernelShape, pPads, pGroup, pDilation);
  const Phase p = phaseOf(s, pWindowStart, pWindowEnd, pOutputOffset, pOutputStep, pInHeight,
                          pInWidth, pOutHeight, pOutWidth);
  checkConvOperands("Conv", s, pW, pB);
  if constexpr (sizeof...(T) == 1 && std::is_same<X, float>::value) {
    onnc::Tensor bias(onnc::Value::kFloat);
    windowedFloat(elements<float>(pX), elements<float>(pW), floatBias(pB, bias),
                  elements<float>(pY), s, p, countOf(pX), countOf(pY));
  } else if constexpr (sizeof...(T) == 1) {
    onnc::Tensor fx(onnc::Value::kFloat), fw(onnc::Value::kFloat), fy(onnc::Value::kFloat),
        bias(onnc::Value::kFloat);
    stageFloat(fx, pX);
    stageFloat(fw, pW);
    stageFloat(fy, pY); // only the grid is written
    windowedFloat(elements<float>(fx), elements<float>(fw), floatBias(pB, bias),
                  elements<float>(fy), s, p, countOf(fx), countOf(fy));
    storeHalf(fy, pY);
  } else {
    typedef typename std::tuple_element<1, Types>::type W;
    typedef typename std::tuple_element<2, Types>::type Y;
    windowedInteger<X, W, Y>(pX, pW, pB, pY, s, p);
  }
}

#define QELV_WINDOWED(...)                                                                     \
  template void computeConvWithAttrs<__VA_ARGS__>(                                              \
      const Tensor&, const Tensor&, const Tensor*, Tensor&, const Ints&, const Ints&,           \
      const Ints&, const Ints&, const Ints&, const Ints&, const Ints&, const Ints&,              \
      const Ints&, int, int, int, int, int, int);
QELV_WINDOWED(float)
QELV_WINDOWED(float16)
QELV_WINDOWED(int8_t, int8_t, int8_t)
QELV_WINDOWED(int16_t, int16_t, int16_t)
QELV_WINDOWED(int8_t, int32_t, int32_t)
QELV_WINDOWED(int16_t, int32_t, int32_t)
#undef QELV_WINDOWED

} // namespace qelv
