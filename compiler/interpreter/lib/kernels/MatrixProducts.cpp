//===- MatrixProducts.cpp - Gemm and MatMul -------------------------------===//
//
// Gemm runs as a 1 x 1 convolution of the operands' element type: A is the
// input of M images of K channels, B laid out as N kernels of K weights, C
// the bias, one value per column. What a convolution cannot express (alpha,
// beta, a transposed A, a C that is not one value per column) is applied to
// the float result before it is stored. MatMul multiplies the last two dims
// block by block; leading dims broadcast.
//
//===----------------------------------------------------------------------===//
#include "ConvCommon.h"
#include "Elementwise.h"
#include "NormPoolSupport.h"

#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/WeightPacks.h>

#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/TruncatedResults.h>

#include <immintrin.h>

#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

/// Sets a tensor's dims for a scope and puts the old ones back.
class DimsScope {
public:
  DimsScope(Tensor& pTensor, const Dims& pDims) : m_Tensor(pTensor), m_Saved(pTensor.dims) {
    pTensor.dims = pDims;
  }
  ~DimsScope() { m_Tensor.dims = m_Saved; }

private:
  Tensor& m_Tensor;
  Dims m_Saved;
};

/// Whether C adds one value per column of an [M, N] result.
bool perColumnBias(const Tensor& pC, int64_t pN) {
  if (countOf(pC) != pN)
    return false;
  return pC.dims.size() == 1 || (pC.dims.size() == 2 && pC.dims[0] == 1);
}

/// W = B as [N, K, 1, 1]: element (n, k) is B[k, n] (or B[n, k] with transB).
void layOutWeight(const Tensor& pB, int64_t pTransB, Tensor& pW) {
  pW.resizeAs(pB);
  const int size = onnc::getElementSize(pB.kind());
  const int64_t b0 = pB.dims[0], b1 = pB.dims[1];
  if (pTransB)
    std::memcpy(pW.data->bytes(), pB.data->bytes(), static_cast<size_t>(b0 * b1 * size));
  else
    transposeElements(pB.data->bytes(), pW.data->bytes(), pB.dims, {1, 0}, size);
  pW.dims = pTransB ? Dims{b0, b1, 1, 1} : Dims{b1, b0, 1, 1};
  pW.scale = pB.scale;
  pW.zeroPoint = pB.zeroPoint;
  pW.qmethod = pB.qmethod;
  pW.qcoeff = pB.qcoeff;
  pW.setName(pB.getName());
}

/// The float Gemm on float tensors; pHalf, when given, holds B' as
/// packHalfColumns lays it out (B is then not read).
void gemmFloat(const Tensor& pA, const Tensor& pB, const Tensor* pC, Tensor& pY, int64_t pTransB,
               uint32_t pTarget, int64_t pTransA, double pAlpha, double pBeta,
               const int16_t* pHalf = nullptr) {
  const int64_t M = pY.dims[0], N = pY.dims[1];
  onnc::Tensor a(onnc::Value::kFloat);
  const Tensor* input = &pA;
  if (pTransA) {
    a.resizeAs(pA);
    transposeElements(pA.data->bytes(), a.data->bytes(), pA.dims, {1, 0}, 4);
    a.dims = {pA.dims[1], pA.dims[0]};
    input = &a;
  }
  const int64_t K = input->dims[1];
  const bool direct = pAlpha == 1.0 && (!pC || (pBeta == 1.0 && perColumnBias(*pC, N)));
  {
    // The convolution's limits hold for a Gemm as for the 1 x 1 convolution
    // it is; the products read B as it stands, without a copy laid out as
    // convolution weights.
    DimsScope inputDims(const_cast<Tensor&>(*input), {M, K, 1, 1});
    DimsScope outputDims(pY, {M, N, 1, 1});
    convShape("Conv", *input, pY, {1, 1}, {1, 1}, {0, 0, 0, 0}, 1, 1, pTarget);
    onnc::Tensor bias(onnc::Value::kFloat);
    const float* b = nullptr;
    if (direct && pC) {
      stageFloat(bias, *pC);
      b = elements<float>(bias);
    }
    if (M > 0 && pHalf)
      gemmHalfColumns(elements<float>(*input), pHalf, b, elements<float>(pY), M, K, N);
    else if (M > 0)
      gemmFloatRows(elements<float>(*input), elements<float>(pB), pTransB != 0, b,
                    elements<float>(pY), M, K, N);
  }
  if (direct)
    return;
  float* y = elements<float>(pY);
  const float alpha = static_cast<float>(pAlpha), beta = static_cast<float>(pBeta);
  if (alpha != 1.0f)
    for (int64_t i = 0; i < M * N; ++i)
      y[i] *= alpha;
  if (!pC || beta == 0.0f)
    return;
  onnc::Tensor c(onnc::Value::kFloat);
  stageFloat(c, *pC);
  const float* cv = elements<float>(c);
  forEachBroadcast("Gemm", pY, c, pY, false,
                   [&](int64_t i, int64_t, int64_t ic) { y[i] += beta * cv[ic]; });
}

} // namespace

std::string gemmRefusal(const onnc::Tensor::Dimensions& pA, const onnc::Tensor::Dimensions& pB,
                        const onnc::Tensor::Dimensions& pY, int64_t pTransA, int64_t pTransB,
                        bool pInt8, double pAlpha, double pBeta, bool pC) {
  if (pA.size() != 2 || pB.size() != 2 || pY.size() != 2)
    return "Gemm: A " + dimsText(pA) + ", B " + dimsText(pB) + " and Y " + dimsText(pY) +
           " must have two dims";
  const int64_t M = pTransA ? pA[1] : pA[0], K = pTransA ? pA[0] : pA[1];
  const int64_t N = pTransB ? pB[0] : pB[1];
  const int64_t KB = pTransB ? pB[1] : pB[0];
  if (K != KB || pY[0] != M || pY[1] != N)
    return "Gemm: A " + dimsText(pA) + " and B " + dimsText(pB) + " do not give Y " + dimsText(pY);
  if (pInt8 && (pTransA || pAlpha != 1.0 || (pC && pBeta != 1.0))) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "Gemm: the int8 kernel takes alpha 1, beta 1 and A untransposed (alpha %g, beta "
                  "%g, transA %lld)",
                  pAlpha, pBeta, static_cast<long long>(pTransA));
    return text;
  }
  return std::string();
}

template <typename T>
void computeGemm(Tensor& pA, const Tensor& pB, const Tensor* pC, Tensor& pY, int64_t pTransB,
                 uint32_t pTarget, int64_t pTransA, double pAlpha, double pBeta,
                 interp::WeightPacks* pPacks) {
  const std::string why = gemmRefusal(pA.dims, pB.dims, pY.dims, pTransA, pTransB,
                                      std::is_same<T, int8_t>::value, pAlpha, pBeta, pC != nullptr);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
  const int64_t M = pTransA ? pA.dims[1] : pA.dims[0], K = pTransA ? pA.dims[0] : pA.dims[1];
  const int64_t N = pTransB ? pB.dims[0] : pB.dims[1];
  if constexpr (std::is_same<T, float>::value) {
    gemmFloat(pA, pB, pC, pY, pTransB, pTarget, pTransA, pAlpha, pBeta);
    quietNaNs(elements<float>(pY), countOf(pY));
  } else if constexpr (std::is_same<T, float16>::value) {
    onnc::Tensor a(onnc::Value::kFloat), b(onnc::Value::kFloat), y(onnc::Value::kFloat),
        c(onnc::Value::kFloat);
    stageFloat(a, pA);
    stageFloat(y, pY, false);
    if (pC)
      stageFloat(c, *pC);
    const int16_t* half = nullptr;
    if (pPacks && pPacks->hasValues(pB.data) && halfColumnBlocks()) {
      // A kept weight is read as blocks of its half-precision values (the
      // values the NPU is given), made once: half the bytes of its float
      // copy, and no rounding or copy of the weight in each run.
      const void* identity = pB.data->bytes();
      half = pPacks
                 ->get16(pB.data, identity, {-3, static_cast<int64_t>(pB.kind()), pTransB, K, N},
                         [&](std::vector<int16_t>& pOut) {
                           stageHalf(b, pB);
                           packHalfColumns(elements<float>(b), pTransB != 0, K, N, pOut);
                         })
                 .data();
    } else {
      stageHalf(b, pB);
    }
    gemmFloat(a, half ? pB : b, pC ? &c : nullptr, y, pTransB, pTarget, pTransA, pAlpha, pBeta,
              half);
    storeHalf(y, pY);
    quietHalfNaNs(elements<uint16_t>(pY), countOf(pY));
  } else {
    if (pC && !perColumnBias(*pC, N))
      fatal(1, "Gemm: the int8 kernel takes one bias value per column, not C %s",
            dimsText(pC->dims).c_str());
    onnc::Tensor w(pB.kind());
    layOutWeight(pB, pTransB, w);
    DimsScope inputDims(pA, {M, K, 1, 1});
    DimsScope outputDims(pY, {M, N, 1, 1});
    computeConv<int8_t, int8_t, int8_t>(pA, w, pC, pY, {1, 1}, {1, 1}, 0.0f, {0, 0, 0, 0}, 1,
                                        1, pTarget);
  }
}

template void computeGemm<float>(Tensor&, const Tensor&, const Tensor*, Tensor&, int64_t,
                                 uint32_t, int64_t, double, double, interp::WeightPacks*);
template void computeGemm<float16>(Tensor&, const Tensor&, const Tensor*, Tensor&, int64_t,
                                   uint32_t, int64_t, double, double, interp::WeightPacks*);
template void computeGemm<int8_t>(Tensor&, const Tensor&, const Tensor*, Tensor&, int64_t,
                                  uint32_t, int64_t, double, double, interp::WeightPacks*);

//===----------------------------------------------------------------------===//
// MatMul
//===----------------------------------------------------------------------===//

namespace {

/// pFirst x pSecond and pFirst + pSecond with the operands in this order:
/// where both are NaN the first one's is the result. The compiler may swap
/// the operands of a plain product or sum, and does so differently at each
/// optimisation level, which only a NaN's payload or sign tells: every form
/// writes the order out.
inline float mulFirst(float pFirst, float pSecond) {
  asm("mulss %1, %0" : "+x"(pFirst) : "x"(pSecond));
  return pFirst;
}

inline float addFirst(float pFirst, float pSecond) {
  asm("addss %1, %0" : "+x"(pFirst) : "x"(pSecond));
  return pFirst;
}

/// Y[i x N + n] = sum over t of A[i x K + t] x B[t x N + n], t ascending,
/// from +0: the plain loop, each product b x a rounded, then product + sum.
void blockProductPlain(int64_t N, int64_t M, int64_t K, const float* pA, const float* pB,
                       float* pY) {
  for (int64_t i = 0; i < M; ++i) {
    float* y = pY + i * N;
    for (int64_t n = 0; n < N; ++n)
      y[n] = 0.0f;
    for (int64_t t = 0; t < K; ++t) {
      const float a = pA[i * K + t];
      const float* b = pB + t * N;
      for (int64_t n = 0; n < N; ++n)
        y[n] = addFirst(mulFirst(b[n], a), y[n]);
    }
  }
}

/// The AVX2 forms of mulFirst and addFirst.
__attribute__((target("avx2"), always_inline)) inline __m256 mulFirst(__m256 pFirst,
                                                                      __m256 pSecond) {
  __m256 r;
  asm("vmulps %2, %1, %0" : "=x"(r) : "x"(pFirst), "x"(pSecond));
  return r;
}

__attribute__((target("avx2"), always_inline)) inline __m256 addFirst(__m256 pFirst,
                                                                      __m256 pSecond) {
  __m256 r;
  asm("vaddps %2, %1, %0" : "=x"(r) : "x"(pFirst), "x"(pSecond));
  return r;
}

/// kRows rows by kVectors x 8 columns of Y held in registers over the whole
/// inner dimension (the last vector masked to pMask when kMasked). Each sum
/// takes the plain loop's products in its order, each product rounded
/// before it is added and the operands in the plain loop's order (product
/// b x a, then product + sum), so that the bits, a NaN's too, are the same.
template <int kRows, int kVectors, bool kMasked>
__attribute__((target("avx2"))) void productTile(int64_t N, int64_t K, const float* pA,
                                                 const float* pB, float* pY, __m256i pMask) {
  __m256 acc[kRows][kVectors];
#pragma GCC unroll 6
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < kVectors; ++v)
      acc[r][v] = _mm256_setzero_ps();
  for (int64_t t = 0; t < K; ++t) {
    const float* b = pB + t * N;
    __m256 bv[kVectors];
#pragma GCC unroll 2
    for (int v = 0; v < kVectors; ++v)
      bv[v] = kMasked && v == kVectors - 1 ? _mm256_maskload_ps(b + 8 * v, pMask)
                                           : _mm256_loadu_ps(b + 8 * v);
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
      const __m256 a = _mm256_broadcast_ss(pA + r * K + t);
#pragma GCC unroll 2
      for (int v = 0; v < kVectors; ++v)
        acc[r][v] = addFirst(mulFirst(bv[v], a), acc[r][v]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < kVectors; ++v) {
      float* y = pY + r * N + 8 * v;
      if (kMasked && v == kVectors - 1)
        _mm256_maskstore_ps(y, pMask, acc[r][v]);
      else
        _mm256_storeu_ps(y, acc[r][v]);
    }
}

/// The tiles of kRows rows of A over every column of Y.
template <int kRows>
__attribute__((target("avx2"))) void productRows(int64_t N, int64_t K, const float* pA,
                                                 const float* pB, float* pY) {
  int64_t n = 0;
  const __m256i all = _mm256_set1_epi32(-1);
  for (; n + 16 <= N; n += 16)
    productTile<kRows, 2, false>(N, K, pA, pB + n, pY + n, all);
  if (n + 8 <= N) {
    productTile<kRows, 1, false>(N, K, pA, pB + n, pY + n, all);
    n += 8;
  }
  if (n < N) {
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(N - n)),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    productTile<kRows, 1, true>(N, K, pA, pB + n, pY + n, lanes);
  }
}

/// blockProductPlain's sums with AVX2, six rows of A at a time.
__attribute__((target("avx2"))) void blockProductAvx2(int64_t N, int64_t M, int64_t K,
                                                      const float* pA, const float* pB,
                                                      float* pY) {
  int64_t i = 0;
  for (; i + 6 <= M; i += 6)
    productRows<6>(N, K, pA + i * K, pB, pY + i * N);
  switch (M - i) {
  case 5: productRows<5>(N, K, pA + i * K, pB, pY + i * N); break;
  case 4: productRows<4>(N, K, pA + i * K, pB, pY + i * N); break;
  case 3: productRows<3>(N, K, pA + i * K, pB, pY + i * N); break;
  case 2: productRows<2>(N, K, pA + i * K, pB, pY + i * N); break;
  case 1: productRows<1>(N, K, pA + i * K, pB, pY + i * N); break;
  default: break;
  }
}

/// Y = A B for A [M, K] and B [K, N] in the plain loop's order, the
/// highest form allowed.
void blockProduct(int64_t N, int64_t M, int64_t K, const float* pA, const float* pB, float* pY) {
  if (N > 0 && M > 0 && simdAllows(kSimdAvx2))
    blockProductAvx2(N, M, K, pA, pB, pY);
  else
    blockProductPlain(N, M, K, pA, pB, pY);
}

/// The blocks of the product of A and B into Y (leading dims broadcast):
/// pBlock(M, K, N, a, b, y) for the element offsets of each block's A [M,
/// K], B [K, N] and Y [M, N], blocks in Y's order.
template <typename Block>
void matMulBlocks(const Tensor& pA, const Tensor& pB, const Tensor& pY, Block pBlock) {
  Dims da = pA.dims, db = pB.dims;
  // Dims of 1 appended to both (a rank-4 layout of a matrix product) are
  // dropped while the inner dims do not match.
  while (da.size() > 1 && db.size() > 1 && da.back() == 1 && db.back() == 1 &&
         !(db.size() >= 2 && da.back() == db[db.size() - 2])) {
    da.pop_back();
    db.pop_back();
  }
  // A vector operand beside a matrix or a batch of them is a row (A) or a
  // column (B), as NumPy's matmul takes it: Y's elements lie in the same
  // order with or without the dim of 1 that this adds.
  if (da.size() == 1 && db.size() > 1)
    da.insert(da.begin(), 1);
  else if (db.size() == 1 && da.size() > 1)
    db.push_back(1);
  const size_t ra = da.size(), rb = db.size();
  if (ra == 0 || rb == 0)
    fatal(1, "MatMul: operands of no dims");
  const int64_t M = ra == 1 ? 1 : da[ra - 2], K = da[ra - 1];
  const int64_t KB = rb == 1 ? db[0] : db[rb - 2], N = rb == 1 ? 1 : db[rb - 1];
  if (K != KB)
    fatal(1, "MatMul: A %s and B %s do not multiply", dimsText(pA.dims).c_str(),
          dimsText(pB.dims).c_str());
  const Dims batchA(da.begin(), da.end() - (ra >= 2 ? 2 : 1));
  const Dims batchB(db.begin(), db.end() - (rb >= 2 ? 2 : 1));
  Dims batchY = batchA.size() >= batchB.size() ? batchA : batchB;
  for (size_t k = 0; k < batchY.size(); ++k) {
    const size_t ka = k + batchA.size(), kb = k + batchB.size();
    const int64_t ea = ka >= batchY.size() ? batchA[ka - batchY.size()] : 1;
    const int64_t eb = kb >= batchY.size() ? batchB[kb - batchY.size()] : 1;
    batchY[k] = ea > eb ? ea : eb;
  }
  int64_t blocks = 1;
  for (int64_t d : batchY)
    blocks *= d;
  if (blocks * M * N > countOf(pY))
    fatal(1, "MatMul: A %s times B %s does not fit Y %s", dimsText(pA.dims).c_str(),
          dimsText(pB.dims).c_str(), dimsText(pY.dims).c_str());
  Broadcast plan;
  if (!plan.init(batchA, batchB, batchY, false))
    fatal(1, "MatMul: the leading dims of A %s and B %s do not broadcast",
          dimsText(pA.dims).c_str(), dimsText(pB.dims).c_str());
  if (batchY.empty()) {
    pBlock(M, K, N, int64_t(0), int64_t(0), int64_t(0));
    return;
  }
  plan.forEach([&](int64_t p, int64_t pa, int64_t pb) { pBlock(M, K, N, pa * M * K, pb * K * N, p * M * N); });
}

/// The float product of float tensors A and B into Y.
void matMulFloat(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  float* y = elements<float>(pY);
  matMulBlocks(pA, pB, pY, [&](int64_t M, int64_t K, int64_t N, int64_t pa, int64_t pb, int64_t py) {
    blockProduct(N, M, K, a + pa, b + pb, y + py);
  });
}

/// pCount values of a float16 or float tensor from element pFrom on, in
/// half precision, as stageHalf gives them.
void halfBlock(const Tensor& pT, int64_t pFrom, int64_t pCount, float* pOut) {
  if (pT.kind() == onnc::Value::kFloat16) {
    halfToFloatArray(elements<uint16_t>(pT) + pFrom, pOut, pCount);
    return;
  }
  const float* v = elements<float>(pT) + pFrom;
  for (int64_t i = 0; i < pCount; ++i)
    pOut[i] = toHalfPrecision(v[i]);
}

} // namespace

template <>
void computeMatMul<float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  matMulFloat(pA, pB, pY);
  quietNaNs(elements<float>(pY), countOf(pY));
}

template <>
void computeMatMul<float16>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  // Either operand may be a float32 constant of the float16 build: both are
  // taken in half precision (a no-op for float16 ones).
  const auto halves = [](const Tensor& pT) {
    return pT.kind() == onnc::Value::kFloat16 || pT.kind() == onnc::Value::kFloat;
  };
  if (!halves(pA) || !halves(pB) || pY.kind() != onnc::Value::kFloat16) {
    onnc::Tensor a(onnc::Value::kFloat), b(onnc::Value::kFloat), y(onnc::Value::kFloat);
    stageHalf(a, pA);
    stageHalf(b, pB);
    stageFloat(y, pY, false);
    matMulFloat(a, b, y);
    storeHalf(y, pY);
    quietHalfNaNs(elements<uint16_t>(pY), countOf(pY));
    return;
  }
  // Block by block through buffers kept by the thread: the same values as
  // float copies of the whole operands, without taking fresh pages for
  // them in every run (the scores of an attention layer of 1,500
  // positions and 6 heads are 54 MB in float).
  thread_local std::vector<float> a, b, y;
  uint16_t* out = elements<uint16_t>(pY);
  matMulBlocks(pA, pB, pY, [&](int64_t M, int64_t K, int64_t N, int64_t pa, int64_t pb, int64_t py) {
    a.resize(static_cast<size_t>(M * K));
    b.resize(static_cast<size_t>(K * N));
    y.resize(static_cast<size_t>(M * N));
    halfBlock(pA, pa, M * K, a.data());
    halfBlock(pB, pb, K * N, b.data());
    blockProduct(N, M, K, a.data(), b.data(), y.data());
    floatToHalfArray(y.data(), out + py, M * N);
  });
  quietHalfNaNs(out, countOf(pY));
}

/// The channel axis of a per-channel constant operand, as the quantiser
/// takes it: rows of A and columns of B, axis 1 of a batch [1, C, K, N].
static int matMulChannelAxis(const Tensor& pOperand, int pIndex) {
  if (pOperand.scale.size() <= 1)
    return -1;
  return pOperand.dims.size() == 4 ? 1 : (pOperand.dims.size() == 2 ? pIndex : -1);
}

/// The product of the dequantised operands in float (each operand by its
/// own channel axis), each result written as pCode(v, 1 / scale, zero
/// point) of the output's quantisation.
template <typename T, typename Code>
void dequantisedProduct(const Tensor& pA, const Tensor& pB, Tensor& pY, Code pCode) {
  onnc::Tensor a(onnc::Value::kFloat), b(onnc::Value::kFloat), y(onnc::Value::kFloat);
  stageDequantised(a, pA, matMulChannelAxis(pA, 0));
  stageDequantised(b, pB, matMulChannelAxis(pB, 1));
  stageFloat(y, pY, false);
  matMulFloat(a, b, y);
  const Quant qo = quantOf(pY);
  const float inverse = 1.0f / qo.scale;
  const float* r = elements<float>(y);
  T* out = elements<T>(pY);
  const int64_t n = countOf(pY);
  for (int64_t i = 0; i < n; ++i)
    out[i] = pCode(r[i], inverse, qo.zeroPoint);
}

/// The MatMul's entry among the truncated results: its codes are
/// x x (1 / scale) + zero point, truncated.
constexpr const TruncatedResult& kMatMulResult = truncatedResult("MatMul");
static_assert(!kMatMulResult.quotient && kMatMulResult.int8 && kMatMulResult.int16,
              "the MatMul kernels scale by the reciprocal in int8 and int16");

/// The int8 or int16 code of the MatMul's float result pValue (pInverse:
/// 1 / the output's scale).
template <typename Q>
inline Q matMulCode(float pValue, float pInverse, int32_t pZero) {
  return static_cast<Q>(truncatedCode(pValue * pInverse + static_cast<float>(pZero), std::numeric_limits<Q>::min(),
                                      std::numeric_limits<Q>::max(), kMatMulResult.nanTop));
}

template <>
void computeMatMul<int8_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const int axisA = matMulChannelAxis(pA, 0), axisB = matMulChannelAxis(pB, 1);
  if (axisA < 0 && axisB < 0 && pA.kind() == onnc::Value::kInt8 &&
      pB.kind() == onnc::Value::kInt8 && !pA.scale.empty() && !pB.scale.empty()) {
    // Two operands of one scale each (the activations of an attention
    // layer), block by block through buffers the thread keeps: the values
    // of stageDequantised's whole copies, without fresh pages every run.
    thread_local std::vector<float> a, b, y;
    const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
    const float inverse = 1.0f / qo.scale;
    const int8_t* ca = elements<int8_t>(pA);
    const int8_t* cb = elements<int8_t>(pB);
    int8_t* out = elements<int8_t>(pY);
    const auto dequantised = [](const int8_t* pCodes, int64_t pCount, const Quant& pQ, float* pOut) {
      for (int64_t i = 0; i < pCount; ++i)
        pOut[i] = static_cast<float>(static_cast<int64_t>(pCodes[i]) - pQ.zeroPoint) * pQ.scale;
    };
    matMulBlocks(pA, pB, pY, [&](int64_t M, int64_t K, int64_t N, int64_t pa, int64_t pb, int64_t py) {
      a.resize(static_cast<size_t>(M * K));
      b.resize(static_cast<size_t>(K * N));
      y.resize(static_cast<size_t>(M * N));
      dequantised(ca + pa, M * K, qa, a.data());
      dequantised(cb + pb, K * N, qb, b.data());
      blockProduct(N, M, K, a.data(), b.data(), y.data());
      for (int64_t i = 0; i < M * N; ++i)
        out[py + i] = matMulCode<int8_t>(y[static_cast<size_t>(i)], inverse, qo.zeroPoint);
    });
    return;
  }
  dequantisedProduct<int8_t>(pA, pB, pY, matMulCode<int8_t>);
}

/// The int16 product (the matrix layers that a T3 hybrid configuration
/// keeps in int16; the T3 NPU leaves every MatMul to the CPU): the int8
/// kernel's arithmetic over 16-bit codes. The operands are dequantised and
/// multiplied in float, and each result is requantised as v x (1 / scale) +
/// zero point, truncated toward zero and saturated to [-32768, 32767] (a NaN
/// giving -32768), as the int8 kernel truncates into [-128, 127].
template <>
void computeMatMul<int16_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  requireQuant(pA, "MatMul");
  requireQuant(pB, "MatMul");
  requireQuant(pY, "MatMul");
  dequantisedProduct<int16_t>(pA, pB, pY, matMulCode<int16_t>);
}

} // namespace qelv
