//===- ConvFloat.cpp - The float and float16 convolutions -----------------===//
//
// The float instance sums, for each output element, the single-precision
// products over kernel row, kernel column and input channel in that order
// and adds the bias last; the float16 instance runs it on float copies (or
// on the halves themselves where a kernel reads and writes them). Each
// kernel's AVX-512 and AVX2 forms stand beside its plain loop and give its
// bits; QELV_SIMD chooses among them (SimdForm.h).
//
//===----------------------------------------------------------------------===//
#include "ConvCommon.h"
#include "ConvKernels.h"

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
QELV_FORM_BODY void
convFloatBlockBody(const float* pStrip, const float* pBlock, int64_t pK, float* pAcc,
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
QELV_FORM_BODY void
phasePlaneBody(const float* pPlane, const ConvShape& s, int64_t pRows, int64_t pCols,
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
    runInForm<phasePlaneBody>(x + i * s.Hin * s.Win, s, in.rows, in.cols, used, pBuffer.data() + i * in.channel);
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
QELV_FORM_BODY void
pointBlockBody(const float* pX, const float* pBlock, int64_t pK, float* pSums) {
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
QELV_FORM_BODY void
depthwisePhasedBody(const float* pPhases, int64_t pRows, int64_t pCols, const float* pW,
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
QELV_FORM_BODY void
depthwisePlaneUnstridedBody(const float* pPadded, int64_t pWidth, const float* pW, const float* pB,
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
          runInForm<depthwisePlaneUnstridedBody>(padded.data(), width, pW + oc * taps, pB ? pB + oc : nullptr,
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
        runInForm<phasePlaneBody>(x, s, rowsOf, cols, used, phases.data());
        loaded = plane;
      }
      if (wide) {
        tapSumsWide(phases.data(), offsets.data(), pW + oc * taps, taps, s.Hout * cols,
                    sums.data());
        rows(sums.data(), cols, n, oc);
      } else {
        runInForm<depthwisePhasedBody>(phases.data(), rowsOf, cols, pW + oc * taps, pB ? pB + oc : nullptr,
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
      runInForm<pointBlockBody>(pA + m * pK, block.data(), pK, sums);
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
bool allFinite(const float* pX, int64_t pCount) {
  return runInForm<finiteBits<uint32_t, 0x7F800000u>>(pX, pCount);
}

/// Whether all pCount halves at pX are finite.
bool allFiniteHalves(const uint16_t* pX, int64_t pCount) {
  return runInForm<finiteBits<uint16_t, 0x7C00u>>(pX, pCount);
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

} // namespace

bool conv::tiled(const ConvShape& s) {
  return !isPointwise(s) && !(s.CinG == 1 && s.group > 1) && !(s.Hout == 1 && s.Wout == 1);
}

namespace {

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
                             runInForm<convFloatBlockBody>(strip.data() + j0 * K + a * kLanes, block, e - a,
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

} // namespace

const float* conv::floatBias(const Tensor* pB, onnc::Tensor& pStage) {
  if (!pB)
    return nullptr;
  if (pB->kind() == onnc::Value::kFloat16) {
    stageFloat(pStage, *pB);
    return elements<float>(pStage);
  }
  return elements<float>(*pB);
}

void conv::floatConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                     const ConvShape& s, const Epilogue* pEpilogue, WeightPacks* pPacks) {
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
  // The forms take a sum's products in lanes and blocks of their own.
  quietNaNs(pEpilogue ? pEpilogue->out : elements<float>(pY), s.N * s.Cout * s.Hout * s.Wout);
}

void conv::halfConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                    const ConvShape& s, WeightPacks* pPacks) {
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
  quietHalfNaNs(elements<uint16_t>(pY), s.N * s.Cout * s.Hout * s.Wout);
}

} // namespace qelv
