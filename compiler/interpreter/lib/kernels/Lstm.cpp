//===- Lstm.cpp - Float and float16 LSTM and cxLSTM -----------------------===//
//
// The float16 LSTM computes as the NPU does: every matrix product with its
// bias is a float16 1 x 1 convolution, every sum and product a float16
// element-wise kernel, sigmoid and tanh the emulations of the NPU's tables,
// so each step rounds to float16 where the NPU rounds. Gate blocks are i, o,
// f, c (ONNX order). The float LSTM (X float or float16, weights float) is
// the ONNX operator computed in single precision with the exact functions.
//
// Each batch entry runs every direction over all steps; a backward direction
// walks the steps from the last to the first, so that Y's row t is the
// output for input step t. cxLSTM runs the same kernels and lays Y out as
// its output_layout says.
//
//===----------------------------------------------------------------------===//
#include "Recurrent.h"

#include <qelv/emit/LutEmulation.h>

#include <cmath>
#include <memory>

namespace qelv {

using namespace interp;

namespace {

const onnc::Value::Type kHalf = onnc::Value::kFloat16;

/// Zeros standing in for an absent bias or initial state.
struct States {
  States(const RecurrentShape& pShape, onnc::Value::Type pKind)
      : h(pKind, {pShape.directions, pShape.batch, pShape.state}),
        c(pKind, {pShape.directions, pShape.batch, pShape.hidden}),
        bias(pKind, {pShape.directions, 8 * pShape.hidden}) {}
  Scratch h, c, bias;
};

/// Copies pCount elements of pWidth bytes.
inline void copyElements(const Tensor& pFrom, int64_t pFromAt, Tensor& pTo, int64_t pToAt,
                         int64_t pCount, int pWidth) {
  std::memcpy(pTo.data->bytes() + pToAt * pWidth, pFrom.data->bytes() + pFromAt * pWidth,
              static_cast<size_t>(pCount * pWidth));
}

// ------------------------------------------------------------ float16

/// One direction of one batch entry through the float16 cell.
class HalfLstm {
public:
  HalfLstm(const RecurrentShape& pShape, const GateViews& pViews)
      : m_S(pShape), m_V(pViews), h(kHalf, {1, pShape.state, 1, 1}),
        c(kHalf, {1, pShape.hidden, 1, 1}) {}

  /// One step on x_t [1, I, 1, 1]; h and c are replaced.
  void step(const Tensor& pX) {
    std::unique_ptr<Scratch> i = gate(pX, 0, true), f = gate(pX, 2, true),
                             g = gate(pX, 3, false), o = gate(pX, 1, true);
    Scratch fc(kHalf, c.dims), ig(kHalf, c.dims), ct(kHalf, c.dims), tc(kHalf, c.dims),
        ht(kHalf, c.dims);
    computeMul<float16>(*f, c, fc);
    computeMul<float16>(*i, *g, ig);
    computeAdd<float16>(fc, ig, ct);
    applyTanhLut(ct, tc);
    computeMul<float16>(*o, tc, ht);
    if (m_V.projection) {
      Scratch zero(kHalf, {m_S.state});
      fullyConnected16(ht, *m_V.projection, &zero, h);
    } else {
      std::memcpy(h.data->bytes(), ht.data->bytes(), bytesOf(h));
    }
    std::memcpy(c.data->bytes(), ct.data->bytes(), bytesOf(c));
  }

  const RecurrentShape& m_S;
  const GateViews& m_V;
  Scratch h, c;

private:
  std::unique_ptr<Scratch> gate(const Tensor& pX, int pBlock, bool pSigmoid) {
    const Dims d = {1, m_S.hidden, 1, 1};
    Scratch a(kHalf, d), b(kHalf, d), s(kHalf, d);
    fullyConnected16(pX, *m_V.w[pBlock], m_V.b[pBlock].get(), a);
    fullyConnected16(h, *m_V.r[pBlock], m_V.b[4 + pBlock].get(), b);
    computeAdd<float16>(a, b, s);
    std::unique_ptr<Scratch> out(new Scratch(kHalf, d));
    if (pSigmoid)
      applySigmoidLut(s, *out);
    else
      applyTanhLut(s, *out);
    return out;
  }
};

} // namespace

namespace interp {

void requireFullSequences(const RecurrentArgs& pArgs, const RecurrentShape& pShape) {
  if (!pArgs.sequenceLens || pArgs.sequenceLens->dims.empty())
    return;
  for (int64_t len : indexValues(*pArgs.sequenceLens, "Lstm", "sequence_lens"))
    if (len != pShape.steps)
      fatal(1, "Lstm: Invalid sequence_lens of %d. Must equals %d", static_cast<int>(len),
            static_cast<int>(pShape.steps));
}

/// The float values of a float or float16 tensor (zeros when absent).
std::vector<float> floatsOf(const Tensor* pTensor, int64_t pCount) {
  std::vector<float> v(static_cast<size_t>(pCount), 0.0f);
  if (!pTensor)
    return v;
  if (pTensor->kind() == onnc::Value::kFloat16)
    halfToFloatArray(elements<uint16_t>(*pTensor), v.data(), pCount);
  else if (pTensor->kind() == onnc::Value::kFloat)
    std::memcpy(v.data(), elements<float>(*pTensor), static_cast<size_t>(pCount) * 4);
  else
    fatal(1, "Lstm: '%s' holds %s elements, not float or float16", pTensor->getName().c_str(),
          onnc::Value::typeName(pTensor->kind()));
  return v;
}

/// Writes float values into a float or float16 output.
void storeFloats(const std::vector<float>& pValues, Tensor* pTensor) {
  if (!pTensor)
    return;
  const int64_t n = static_cast<int64_t>(pValues.size());
  if (pTensor->kind() == onnc::Value::kFloat16)
    floatToHalfArray(pValues.data(), elements<uint16_t>(*pTensor), n);
  else if (pTensor->kind() == onnc::Value::kFloat)
    std::memcpy(elements<float>(*pTensor), pValues.data(), static_cast<size_t>(n) * 4);
  else
    fatal(1, "Lstm: output '%s' holds %s elements, not float or float16",
          pTensor->getName().c_str(), onnc::Value::typeName(pTensor->kind()));
}

/// y[r] = sum over c of m[r][c] x[c], in order.
void matrixVector(const float* pM, const float* pX, int64_t pRows, int64_t pColumns, float* pY) {
  for (int64_t r = 0; r < pRows; ++r) {
    float sum = 0.0f;
    const float* row = pM + r * pColumns;
    for (int64_t k = 0; k < pColumns; ++k)
      sum += row[k] * pX[k];
    pY[r] = sum;
  }
}

} // namespace interp

namespace {

inline float sigmoid(float pX) { return 1.0f / (1.0f + std::exp(-pX)); }

void runHalfLstm(const RecurrentArgs& pLayer, const RecurrentShape& s) {
  const RecurrentArgs pArgs = withoutUnreadOutputs(pLayer, kHalf);
  requireHalfKernelBias("LSTM", pArgs.B);
  const char* names[] = {"projection weights", "Y", "Y_h", "Y_c"};
  const Tensor* operands[] = {pArgs.extra, pArgs.Y, pArgs.Yh, pArgs.Yc};
  for (int k = 0; k < 4; ++k)
    requireKind("LSTM", operands[k], names[k], kHalf);
  States zeros(s, kHalf);
  const Tensor& bias = pArgs.B ? *pArgs.B : zeros.bias;
  std::unique_ptr<Scratch> heldH, heldC;
  const Tensor& h0 = halfState("LSTM", pArgs.initialH, "initial_h", zeros.h, heldH);
  const Tensor& c0 = halfState("LSTM", pArgs.initialC, "initial_c", zeros.c, heldC);
  const int64_t S = s.steps, D = s.directions, N = s.batch, P = s.state, H = s.hidden;
  for (int64_t d = 0; d < D; ++d) {
    const GateViews views(pArgs, s, 4, d, bias, false);
    const bool backward = s.backward(d, pArgs.direction);
    for (int64_t n = 0; n < N; ++n) {
      HalfLstm cell(s, views);
      copyElements(h0, (d * N + n) * P, cell.h, 0, P, 2);
      copyElements(c0, (d * N + n) * H, cell.c, 0, H, 2);
      for (int64_t k = 0; k < S; ++k) {
        const int64_t t = backward ? S - 1 - k : k;
        View x(*pArgs.X, static_cast<uint64_t>((t * N + n) * s.input * 2), s.input * 2,
               {1, s.input, 1, 1}, kHalf);
        cell.step(x);
        if (pArgs.Y)
          copyElements(cell.h, 0, *pArgs.Y, ((t * D + d) * N + n) * P, P, 2);
      }
      if (pArgs.Yh)
        copyElements(cell.h, 0, *pArgs.Yh, (d * N + n) * P, P, 2);
      if (pArgs.Yc)
        copyElements(cell.c, 0, *pArgs.Yc, (d * N + n) * H, H, 2);
    }
  }
}

// ------------------------------------------------------------ float

void runFloatLstm(const RecurrentArgs& pArgs, const RecurrentShape& s) {
  const int64_t S = s.steps, D = s.directions, N = s.batch, P = s.state, H = s.hidden,
                I = s.input;
  const std::vector<float> x = floatsOf(pArgs.X, S * N * I);
  const std::vector<float> w = floatsOf(pArgs.W, D * 4 * H * I);
  const std::vector<float> r = floatsOf(pArgs.R, D * 4 * H * P);
  const std::vector<float> b = floatsOf(pArgs.B, D * 8 * H);
  const std::vector<float> h0 = floatsOf(pArgs.initialH, D * N * P);
  const std::vector<float> c0 = floatsOf(pArgs.initialC, D * N * H);
  const bool project = pArgs.hasProjections && pArgs.extra;
  const std::vector<float> wp = project ? floatsOf(pArgs.extra, D * P * H) : std::vector<float>();
  std::vector<float> y(static_cast<size_t>(S * D * N * P)), yh(static_cast<size_t>(D * N * P)),
      yc(static_cast<size_t>(D * N * H));
  std::vector<float> gx(4 * H), gh(4 * H), h(P), c(H), ht(H);
  for (int64_t d = 0; d < D; ++d) {
    const bool backward = s.backward(d, pArgs.direction);
    const float* wd = w.data() + d * 4 * H * I;
    const float* rd = r.data() + d * 4 * H * P;
    const float* bd = b.data() + d * 8 * H;
    for (int64_t n = 0; n < N; ++n) {
      std::copy_n(h0.data() + (d * N + n) * P, P, h.data());
      std::copy_n(c0.data() + (d * N + n) * H, H, c.data());
      for (int64_t k = 0; k < S; ++k) {
        const int64_t t = backward ? S - 1 - k : k;
        matrixVector(wd, x.data() + (t * N + n) * I, 4 * H, I, gx.data());
        matrixVector(rd, h.data(), 4 * H, P, gh.data());
        for (int64_t j = 0; j < H; ++j) {
          auto pre = [&](int g) { return gx[g * H + j] + gh[g * H + j] + bd[g * H + j] + bd[(4 + g) * H + j]; };
          const float i = sigmoid(pre(0)), o = sigmoid(pre(1)), f = sigmoid(pre(2));
          const float g = std::tanh(pre(3));
          c[j] = f * c[j] + i * g;
          ht[j] = o * std::tanh(c[j]);
        }
        if (project)
          matrixVector(wp.data() + d * P * H, ht.data(), P, H, h.data());
        else
          std::copy_n(ht.data(), P, h.data());
        std::copy_n(h.data(), P, y.data() + ((t * D + d) * N + n) * P);
      }
      std::copy_n(h.data(), P, yh.data() + (d * N + n) * P);
      std::copy_n(c.data(), H, yc.data() + (d * N + n) * H);
    }
  }
  storeFloats(y, pArgs.Y);
  storeFloats(yh, pArgs.Yh);
  storeFloats(yc, pArgs.Yc);
}

} // namespace

namespace interp {

RecurrentShape lstmShape(const RecurrentArgs& pArgs) {
  const RecurrentShape s = recurrentShape("LSTM", pArgs, 4, {"Sigmoid", "Tanh", "Tanh"});
  refuseLstmForms(pArgs);
  requireFullSequences(pArgs, s);
  if (pArgs.hasProjections && !pArgs.extra)
    fatal(1, "cxLSTM: has_projections is set but the projection weights (input 9) are absent");
  if (!pArgs.hasProjections && s.state != s.hidden)
    fatal(1, "LSTM: a state of %lld values differs from the hidden size %lld without a "
             "projection",
          static_cast<long long>(s.state), static_cast<long long>(s.hidden));
  return s;
}

} // namespace interp

template <>
void computeLSTM<float16>(const RecurrentArgs& pArgs) {
  runHalfLstm(pArgs, lstmShape(pArgs));
}

template <>
void computeLSTM<float16, float>(const RecurrentArgs& pArgs) {
  runFloatLstm(pArgs, lstmShape(pArgs));
}

template <>
void computeLSTM<float>(const RecurrentArgs& pArgs) {
  runFloatLstm(pArgs, lstmShape(pArgs));
}

// ------------------------------------------------------------ cxLSTM

namespace interp {

void layOutCxLstm(const RecurrentArgs& pArgs, const RecurrentShape& s, const Tensor& pOnnx) {
  if (!pArgs.Y)
    return;
  Tensor& y = *pArgs.Y;
  const int64_t S = s.steps, D = s.directions, N = s.batch, P = s.state;
  if (pArgs.outputLayout == "sbnc") {
    // "sbnc" is the ONNX layout [S, D, N, P] (step, direction, batch entry,
    // channel), as the operator's shape inference gives it and the NPU chain
    // writes it: the elements keep their order. A projecting layer keeps
    // the dims [N, S, D, P] it has always been given.
    std::memcpy(y.data->bytes(), pOnnx.data->bytes(), bytesOf(pOnnx));
    y.dims = pArgs.extra ? std::vector<int64_t>{N, S, D, P} : std::vector<int64_t>{S, D, N, P};
    return;
  }
  y.dims = {S, N, D, P};
  permuteElements(pOnnx, y, {0, 2, 1, 3});
  if (pArgs.outputLayout == "(sn)c")
    y.dims = {S * N, D * P, 1, 1};
  else if (pArgs.outputLayout == "snc")
    y.dims = {S, N, D * P};
}

} // namespace interp

template <>
void computeCxLSTM<float16>(const RecurrentArgs& pArgs) {
  const RecurrentShape s = lstmShape(pArgs);
  runCxLstm(pArgs, s, [&](const RecurrentArgs& a) { runHalfLstm(a, s); });
}

template <>
void computeCxLSTM<float16, float>(const RecurrentArgs& pArgs) {
  const RecurrentShape s = lstmShape(pArgs);
  runCxLstm(pArgs, s, [&](const RecurrentArgs& a) { runFloatLstm(a, s); });
}

template <>
void computeCxLSTM<float>(const RecurrentArgs& pArgs) {
  const RecurrentShape s = lstmShape(pArgs);
  runCxLstm(pArgs, s, [&](const RecurrentArgs& a) { runFloatLstm(a, s); });
}

} // namespace qelv
