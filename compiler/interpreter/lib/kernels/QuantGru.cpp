//===- QuantGru.cpp - The int8 GRU left to the CPU ------------------------===//
//
// A GRU the quantiser leaves int8 on a generation without float16 recurrent
// layers runs on the CPU: its codes (X, W, R, the int32 B, initial_h) are
// dequantised by their own parameters (by row for weights quantised by
// channel, the input and recurrent bias halves by theirs), the ONNX GRU is
// computed in float with its default gate functions, and Y and Y_h are
// quantised into their parameters (nearest, ties to even, saturated), as the
// QDQ form of the layer computes it.
//
//===----------------------------------------------------------------------===//
#include "Recurrent.h"

#include <cmath>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

/// Code k of a quantised tensor as an integer.
int64_t codeAt(const Tensor& pTensor, int64_t pAt) {
  switch (pTensor.kind()) {
  case onnc::Value::kInt8:
    return elements<int8_t>(pTensor)[pAt];
  case onnc::Value::kInt16:
    return elements<int16_t>(pTensor)[pAt];
  case onnc::Value::kInt32:
    return elements<int32_t>(pTensor)[pAt];
  default:
    fatal(1, "GRU: '%s' holds %s elements; int8, int16 or int32 expected",
          pTensor.getName().c_str(), onnc::Value::typeName(pTensor.kind()));
  }
  return 0;
}

/// The values of pRows x pCols codes of pBlock from code pFirst: by row at
/// the row's parameters when it has one for each row, else at its first.
std::vector<float> dequantised(const Tensor& pBlock, int64_t pFirst, int64_t pRows,
                               int64_t pCols) {
  const bool byRow = pBlock.scale.size() >= static_cast<size_t>(pRows) && pRows > 1 &&
                     pBlock.zeroPoint.size() >= static_cast<size_t>(pRows);
  const Quant first = quantOf(pBlock);
  std::vector<float> out(static_cast<size_t>(pRows * pCols));
  for (int64_t r = 0; r < pRows; ++r) {
    const float scale = byRow ? pBlock.scale[r] : first.scale;
    const int32_t zero = byRow ? pBlock.zeroPoint[r] : first.zeroPoint;
    for (int64_t c = 0; c < pCols; ++c)
      out[r * pCols + c] = static_cast<float>(codeAt(pBlock, pFirst + r * pCols + c) - zero) * scale;
  }
  return out;
}

/// pCount values quantised into pTo's parameters from element pAt.
void quantiseInto(const float* pValues, Tensor& pTo, int64_t pAt, int64_t pCount) {
  const Quant q = quantOf(pTo);
  int8_t* to = elements<int8_t>(pTo) + pAt;
  for (int64_t k = 0; k < pCount; ++k)
    to[k] = saturate<int8_t>(static_cast<int64_t>(roundEven(pValues[k] / q.scale)) + q.zeroPoint);
}

float sigmoid(float pX) { return 1.0f / (1.0f + std::exp(-pX)); }

/// out = M v + b for M [H, C] and v [C].
void affine(const std::vector<float>& pM, const float* pV, const std::vector<float>& pB,
            int64_t pH, int64_t pC, float* pOut) {
  for (int64_t r = 0; r < pH; ++r) {
    float acc = pB[r];
    for (int64_t c = 0; c < pC; ++c)
      acc += pM[r * pC + c] * pV[c];
    pOut[r] = acc;
  }
}

} // namespace

void computeQuantGRU(const RecurrentArgs& pLayer) {
  const RecurrentArgs pArgs = withoutUnreadOutputs(pLayer, onnc::Value::kInt8);
  const RecurrentShape s = recurrentShape("GRU", pArgs, 3, {"Sigmoid", "Tanh"});
  requireFullSequences(pArgs, s);
  requireKind("GRU", pArgs.initialH, "initial_h", onnc::Value::kInt8);
  requireKind("GRU", pArgs.Y, "Y", onnc::Value::kInt8);
  requireKind("GRU", pArgs.Yh, "Y_h", onnc::Value::kInt8);
  const int64_t S = s.steps, D = s.directions, N = s.batch, I = s.input, H = s.hidden;
  Scratch zeroBias(onnc::Value::kInt32, {D, 6 * H});
  zeroBias.scale = {1.0f, 1.0f};
  zeroBias.zeroPoint = {0, 0};
  const Tensor& bias = pArgs.B ? *pArgs.B : zeroBias;
  const std::vector<float> x = dequantised(*pArgs.X, 0, 1, S * N * I);
  const std::vector<float> h0 = pArgs.initialH ? dequantised(*pArgs.initialH, 0, 1, D * N * H)
                                               : std::vector<float>(static_cast<size_t>(D * N * H));
  std::vector<float> z(H), r(H), a(H), b(H), rh(H), next(H);
  for (int64_t d = 0; d < D; ++d) {
    const GateViews v(pArgs, s, 3, d, bias, true);
    std::vector<std::vector<float>> w, rec, wb, rb;
    for (int g = 0; g < 3; ++g) {
      w.push_back(dequantised(*v.w[g], 0, H, I));
      rec.push_back(dequantised(*v.r[g], 0, H, H));
      wb.push_back(dequantised(*v.b[g], 0, H, 1));
      rb.push_back(dequantised(*v.b[3 + g], 0, H, 1));
    }
    const bool backward = s.backward(d, pArgs.direction);
    for (int64_t n = 0; n < N; ++n) {
      std::vector<float> h(h0.begin() + (d * N + n) * H, h0.begin() + (d * N + n + 1) * H);
      for (int64_t k = 0; k < S; ++k) {
        const int64_t t = backward ? S - 1 - k : k;
        const float* xt = x.data() + (t * N + n) * I;
        affine(w[0], xt, wb[0], H, I, a.data());
        affine(rec[0], h.data(), rb[0], H, H, b.data());
        for (int64_t j = 0; j < H; ++j)
          z[j] = sigmoid(a[j] + b[j]);
        affine(w[1], xt, wb[1], H, I, a.data());
        affine(rec[1], h.data(), rb[1], H, H, b.data());
        for (int64_t j = 0; j < H; ++j)
          r[j] = sigmoid(a[j] + b[j]);
        affine(w[2], xt, wb[2], H, I, a.data());
        if (pArgs.linearBeforeReset) {
          affine(rec[2], h.data(), rb[2], H, H, b.data());
          for (int64_t j = 0; j < H; ++j)
            b[j] *= r[j];
        } else {
          for (int64_t j = 0; j < H; ++j)
            rh[j] = r[j] * h[j];
          affine(rec[2], rh.data(), rb[2], H, H, b.data());
        }
        for (int64_t j = 0; j < H; ++j)
          next[j] = (1.0f - z[j]) * std::tanh(a[j] + b[j]) + z[j] * h[j];
        h = next;
        if (pArgs.Y)
          quantiseInto(h.data(), *pArgs.Y, ((t * D + d) * N + n) * H, H);
      }
      if (pArgs.Yh)
        quantiseInto(h.data(), *pArgs.Yh, (d * N + n) * H, H);
    }
  }
}

} // namespace qelv
