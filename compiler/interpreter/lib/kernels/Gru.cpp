//===- Gru.cpp - The float16 GRU ------------------------------------------===//
//
// The ONNX GRU with its default gate functions computed as the NPU does:
// each matrix product with its bias a float16 1 x 1 convolution, each sum,
// difference and product a float16 element-wise kernel, sigmoid and tanh the
// emulations of the NPU's tables. Gate blocks are z, r, h (ONNX order);
// linear_before_reset and direction are honoured. The NPU's cell takes one
// batch entry; several are run through it one after the other. The default
// functions and no clip are its form: other forms fail the run.
//
// A GRU the NPU does not take (several batch entries, no bias, ...) stays on
// the CPU, and a float16 build gives it float16 values and its float
// constants: that GRU is the ONNX operator computed in single precision
// with the exact functions, every batch entry, as the float LSTM is.
//
//===----------------------------------------------------------------------===//
#include "Recurrent.h"

#include <qelv/emit/LutEmulation.h>

#include <cmath>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

const onnc::Value::Type kHalf = onnc::Value::kFloat16;

/// One step on x_t [1, I, 1, 1]: the state pState [1, H, 1, 1] is replaced.
void gruStep(const Tensor& pX, const GateViews& pV, Scratch& pState, int64_t pHidden,
             bool pLinearBeforeReset) {
  const Dims d = {1, pHidden, 1, 1};
  auto sum = [&](int pBlock, const Tensor& pH) {
    Scratch a(kHalf, d), b(kHalf, d);
    std::unique_ptr<Scratch> s(new Scratch(kHalf, d));
    fullyConnected16(pX, *pV.w[pBlock], pV.b[pBlock].get(), a);
    fullyConnected16(pH, *pV.r[pBlock], pV.b[3 + pBlock].get(), b);
    computeAdd<float16>(a, b, *s);
    return s;
  };
  Scratch z(kHalf, d), r(kHalf, d), a(kHalf, d), c(kHalf, d), candidate(kHalf, d);
  applySigmoidLut(*sum(0, pState), z);
  applySigmoidLut(*sum(1, pState), r);
  fullyConnected16(pX, *pV.w[2], pV.b[2].get(), a);
  if (pLinearBeforeReset) {
    Scratch rh(kHalf, d);
    fullyConnected16(pState, *pV.r[2], pV.b[5].get(), rh);
    computeMul<float16>(r, rh, c);
  } else {
    Scratch reset(kHalf, d);
    computeMul<float16>(r, pState, reset);
    fullyConnected16(reset, *pV.r[2], pV.b[5].get(), c);
  }
  Scratch pre(kHalf, d);
  computeAdd<float16>(a, c, pre);
  applyTanhLut(pre, candidate);
  // S = (1 - z) h~ + z S, in the NPU's order.
  Scratch ones(kHalf, d), u(kHalf, d), v(kHalf, d), w(kHalf, d), next(kHalf, d);
  uint16_t* one = elements<uint16_t>(ones);
  std::fill(one, one + pHidden, static_cast<uint16_t>(0x3C00));
  computeSub<float16>(ones, z, u);
  computeMul<float16>(u, candidate, v);
  computeMul<float16>(z, pState, w);
  computeAdd<float16>(v, w, next);
  std::memcpy(pState.data->bytes(), next.data->bytes(), bytesOf(pState));
}

inline float sigmoid(float pX) { return 1.0f / (1.0f + std::exp(-pX)); }

/// The float GRU of every batch entry; X, B, initial_h, Y and Y_h float or
/// float16, W and R float.
void runFloatGru(const RecurrentArgs& pArgs, const RecurrentShape& s) {
  const int64_t S = s.steps, D = s.directions, N = s.batch, I = s.input, H = s.hidden;
  const std::vector<float> x = floatsOf(pArgs.X, S * N * I);
  const std::vector<float> w = floatsOf(pArgs.W, D * 3 * H * I);
  const std::vector<float> r = floatsOf(pArgs.R, D * 3 * H * H);
  const std::vector<float> b = floatsOf(pArgs.B, D * 6 * H);
  const std::vector<float> h0 = floatsOf(pArgs.initialH, D * N * H);
  std::vector<float> y(static_cast<size_t>(S * D * N * H)), yh(static_cast<size_t>(D * N * H));
  std::vector<float> gx(3 * H), gh(3 * H), h(H), z(H), rg(H), reset(H);
  for (int64_t d = 0; d < D; ++d) {
    const bool backward = s.backward(d, pArgs.direction);
    const float* wd = w.data() + d * 3 * H * I;
    const float* rd = r.data() + d * 3 * H * H;
    const float* wb = b.data() + d * 6 * H;
    const float* rb = wb + 3 * H;
    for (int64_t n = 0; n < N; ++n) {
      std::copy_n(h0.data() + (d * N + n) * H, H, h.data());
      for (int64_t k = 0; k < S; ++k) {
        const int64_t t = backward ? S - 1 - k : k;
        matrixVector(wd, x.data() + (t * N + n) * I, 3 * H, I, gx.data());
        // z and r read h; the candidate's recurrent product reads r h
        // unless linear_before_reset applies r after it.
        matrixVector(rd, h.data(), 2 * H, H, gh.data());
        for (int64_t j = 0; j < H; ++j) {
          z[j] = sigmoid(gx[j] + wb[j] + gh[j] + rb[j]);
          rg[j] = sigmoid(gx[H + j] + wb[H + j] + gh[H + j] + rb[H + j]);
        }
        const float* rh = rd + 2 * H * H;
        if (pArgs.linearBeforeReset) {
          matrixVector(rh, h.data(), H, H, gh.data() + 2 * H);
          for (int64_t j = 0; j < H; ++j)
            gh[2 * H + j] = rg[j] * (gh[2 * H + j] + rb[2 * H + j]);
        } else {
          for (int64_t j = 0; j < H; ++j)
            reset[j] = rg[j] * h[j];
          matrixVector(rh, reset.data(), H, H, gh.data() + 2 * H);
          for (int64_t j = 0; j < H; ++j)
            gh[2 * H + j] += rb[2 * H + j];
        }
        for (int64_t j = 0; j < H; ++j) {
          const float candidate = std::tanh(gx[2 * H + j] + wb[2 * H + j] + gh[2 * H + j]);
          h[j] = (1.0f - z[j]) * candidate + z[j] * h[j];
        }
        std::copy_n(h.data(), H, y.data() + ((t * D + d) * N + n) * H);
      }
      std::copy_n(h.data(), H, yh.data() + (d * N + n) * H);
    }
  }
  storeFloats(y, pArgs.Y);
  storeFloats(yh, pArgs.Yh);
}

} // namespace

void computeGRU(const RecurrentArgs& pLayer) {
  const RecurrentArgs pArgs = withoutUnreadOutputs(pLayer, kHalf);
  const RecurrentShape s = recurrentShape("GRU", pArgs, 3, {"Sigmoid", "Tanh"});
  requireFullSequences(pArgs, s);
  requireHalfKernelBias("GRU", pArgs.B);
  requireKind("GRU", pArgs.Y, "Y", kHalf);
  requireKind("GRU", pArgs.Yh, "Y_h", kHalf);
  const int64_t S = s.steps, D = s.directions, H = s.hidden, N = s.batch, I = s.input;
  Scratch zeroBias(kHalf, {D, 6 * H}), zeroState(kHalf, {D, N, H});
  const Tensor& bias = pArgs.B ? *pArgs.B : zeroBias;
  std::unique_ptr<Scratch> heldState;
  const Tensor& h0 = halfState("GRU", pArgs.initialH, "initial_h", zeroState, heldState);
  // The NPU's cell runs one batch entry; several run it once each, X [S, N,
  // I], Y [S, D, N, H] and the states [D, N, H] read at the entry's rows.
  for (int64_t d = 0; d < D; ++d) {
    const GateViews views(pArgs, s, 3, d, bias, false);
    const bool backward = s.backward(d, pArgs.direction);
    for (int64_t n = 0; n < N; ++n) {
      Scratch state(kHalf, {1, H, 1, 1});
      std::memcpy(state.data->bytes(), h0.data->bytes() + (d * N + n) * H * 2,
                  static_cast<size_t>(H * 2));
      for (int64_t k = 0; k < S; ++k) {
        const int64_t t = backward ? S - 1 - k : k;
        View x(*pArgs.X, static_cast<uint64_t>((t * N + n) * I * 2), I * 2, {1, I, 1, 1}, kHalf);
        gruStep(x, views, state, H, pArgs.linearBeforeReset != 0);
        if (pArgs.Y)
          std::memcpy(pArgs.Y->data->bytes() + ((t * D + d) * N + n) * H * 2,
                      state.data->bytes(), static_cast<size_t>(H * 2));
      }
      if (pArgs.Yh)
        std::memcpy(pArgs.Yh->data->bytes() + (d * N + n) * H * 2, state.data->bytes(),
                    static_cast<size_t>(H * 2));
    }
  }
}

void computeFloatGRU(const RecurrentArgs& pArgs) {
  const RecurrentShape s = recurrentShape("GRU", pArgs, 3, {"Sigmoid", "Tanh"});
  requireFullSequences(pArgs, s);
  runFloatGru(pArgs, s);
}

void computeFloatCxGRU(const RecurrentArgs& pArgs) {
  const RecurrentShape s = recurrentShape("cxGRU", pArgs, 3, {"Sigmoid", "Tanh"});
  requireFullSequences(pArgs, s);
  runCxLstm(pArgs, s, [&](const RecurrentArgs& a) { runFloatGru(a, s); });
}

void computeCxGRU(const RecurrentArgs& pArgs) {
  const RecurrentShape s = recurrentShape("cxGRU", pArgs, 3, {"Sigmoid", "Tanh"});
  runCxLstm(pArgs, s, [](const RecurrentArgs& a) { computeGRU(a); });
}

} // namespace qelv
