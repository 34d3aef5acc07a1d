//===- Gru.cpp - The float16 GRU ------------------------------------------===//
//
// The ONNX GRU with its default gate functions computed as the NPU does:
// each matrix product with its bias a float16 1 x 1 convolution, each sum,
// difference and product a float16 element-wise kernel, sigmoid and tanh the
// emulations of the NPU's tables. Gate blocks are z, r, h (ONNX order);
// linear_before_reset and direction are honoured. The NPU's form is one
// batch entry, the default functions and no clip: other forms fail the run.
//
//===----------------------------------------------------------------------===//
#include "Recurrent.h"

#include <qelv/emit/LutEmulation.h>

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

} // namespace

void computeGRU(const RecurrentArgs& pArgs) {
  if (pArgs.batch > 1)
    fatal(1, "Lstm: Invalid batch_size of %d. Must be an integer equals 1",
          static_cast<int>(pArgs.batch));
  const RecurrentShape s = recurrentShape("GRU", pArgs, 3, {"Sigmoid", "Tanh"});
  requireFullSequences(pArgs, s);
  requireHalfKernelBias("GRU", pArgs.B);
  requireKind("GRU", pArgs.initialH, "initial_h", kHalf);
  requireKind("GRU", pArgs.Y, "Y", kHalf);
  requireKind("GRU", pArgs.Yh, "Y_h", kHalf);
  const int64_t S = s.steps, D = s.directions, H = s.hidden;
  Scratch zeroBias(kHalf, {D, 6 * H}), zeroState(kHalf, {D, 1, H});
  const Tensor& bias = pArgs.B ? *pArgs.B : zeroBias;
  const Tensor& h0 = pArgs.initialH ? *pArgs.initialH : zeroState;
  for (int64_t d = 0; d < D; ++d) {
    const GateViews views(pArgs, s, 3, d, bias, false);
    const bool backward = s.backward(d, pArgs.direction);
    Scratch state(kHalf, {1, H, 1, 1});
    std::memcpy(state.data->bytes(), h0.data->bytes() + d * H * 2, static_cast<size_t>(H * 2));
    for (int64_t k = 0; k < S; ++k) {
      const int64_t t = backward ? S - 1 - k : k;
      View x(*pArgs.X, static_cast<uint64_t>(t * s.input * 2), s.input * 2, {1, s.input, 1, 1},
             kHalf);
      gruStep(x, views, state, H, pArgs.linearBeforeReset != 0);
      if (pArgs.Y)
        std::memcpy(pArgs.Y->data->bytes() + (t * D + d) * H * 2, state.data->bytes(),
                    static_cast<size_t>(H * 2));
    }
    if (pArgs.Yh)
      std::memcpy(pArgs.Yh->data->bytes() + d * H * 2, state.data->bytes(),
                  static_cast<size_t>(H * 2));
  }
}

void computeCxGRU(const RecurrentArgs& pArgs) {
  const RecurrentShape s = recurrentShape("cxGRU", pArgs, 3, {"Sigmoid", "Tanh"});
  runCxLstm(pArgs, s, [](const RecurrentArgs& a) { computeGRU(a); });
}

} // namespace qelv
