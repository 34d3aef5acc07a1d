//===- QuantLstm.cpp - int8 and int16 LSTM and cxLSTM ---------------------===//
//
// The quantised LSTM computes as the NPU does. Inside a step every value is
// an integer at a fixed scale (zero point 0):
//
//     W x + Wb, R h + Rb          int32 at 2^-15 (the integer convolution)
//     their sum                   int32 at 2^-12, then int16 at 2^-12
//     the gates                   int16 at 2^-15 (the NPU's int16 tables)
//     f c, and the new cell c     int16 at the cell scale of the run
//     i g, tanh(c), o tanh(c)     int16 at 2^-15
//     h (int16 kernel)            int16 at 2^-15
//     h (int8 kernel)             int8 at 2^-7, projected when asked
//
// The cell scale of a run is the integer rules' (qelv::lstmCellScale): from
// Y_c's range, or the step count without Y_c. The initial cell state is taken at
// its own scale on Lite, at the cell scale on the other generations (int8
// codes requantised into it, int16 codes as they are). Y, Y_h and Y_c are
// the states requantised into their own parameters.
//
//===----------------------------------------------------------------------===//
#include "Recurrent.h"

#include <qelv/QELVTargetType.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/LutEmulation.h>

#include <cmath>
#include <memory>

namespace qelv {

using namespace interp;

namespace {

const onnc::Value::Type kI16 = onnc::Value::kInt16;
const onnc::Value::Type kI32 = onnc::Value::kInt32;
const float kGateScale = 1.0f / 32768.0f;   // 2^-15
const float kSumScale = 1.0f / 4096.0f;     // 2^-12
const float kHiddenScale8 = hiddenStateScale(8);  // 2^-7

template <typename T> struct Limits;
template <> struct Limits<int8_t> {
  static const onnc::Value::Type kind = onnc::Value::kInt8;
};
template <> struct Limits<int16_t> {
  static const onnc::Value::Type kind = onnc::Value::kInt16;
};

void setQuant(Tensor& pTensor, float pScale, int32_t pZeroPoint) {
  pTensor.scale = {pScale};
  pTensor.zeroPoint = {pZeroPoint};
}

/// A working tensor of pKind, dims pDims, at one scale and zero point.
std::unique_ptr<Scratch> quantScratch(onnc::Value::Type pKind, const Dims& pDims, float pScale,
                                      int32_t pZeroPoint = 0) {
  std::unique_ptr<Scratch> t(new Scratch(pKind, pDims));
  setQuant(*t, pScale, pZeroPoint);
  return t;
}

/// The product of x [1, C, 1, 1] with M [H, C, 1, 1] and its bias, int32 at
/// 2^-15.
template <typename T>
std::unique_ptr<Scratch> gateProduct(const Tensor& pX, const Tensor& pM, const Tensor& pB,
                                     int64_t pHidden) {
  std::unique_ptr<Scratch> out = quantScratch(kI32, {1, pHidden, 1, 1}, kGateScale);
  computeConv<T, T, int32_t>(pX, pM, &pB, *out, {1, 1}, {1, 1}, 0.0f, {0, 0, 0, 0}, 1, 1, 0);
  return out;
}

/// The projection of the int8 hidden state [1, H, 1, 1] by Wp [P, H, 1, 1]:
/// int8 at 2^-7 (a per-layer Wp lends its one scale to every row).
std::unique_ptr<Scratch> project(const View& pWeights, const Tensor& pH, int64_t pP) {
  View w(pWeights, 0, bytesOf(pWeights), {pP, pWeights.dims[1], 1, 1}, pWeights.kind());
  copyQuant(w, pWeights);
  if (w.scale.empty())
    fatal(1, "cxLSTM: projection weights '%s' have no quantisation scale",
          pWeights.getName().c_str());
  while (static_cast<int64_t>(w.scale.size()) < pP)
    w.scale.push_back(w.scale[0]);
  while (static_cast<int64_t>(w.zeroPoint.size()) < pP)
    w.zeroPoint.push_back(w.zeroPoint.empty() ? 0 : w.zeroPoint[0]);
  Scratch bias(kI32, {pP});
  bias.qmethod = w.qmethod;
  bias.dtype = w.dtype;
  const float hs = quantOf(pH).scale;
  for (int64_t k = 0; k < pP; ++k)
    bias.scale.push_back(w.scale[k] * hs);
  bias.zeroPoint.assign(static_cast<size_t>(pP), 0);
  std::unique_ptr<Scratch> out = quantScratch(onnc::Value::kInt8, {1, pP, 1, 1}, kHiddenScale8);
  computeConv<int8_t, int8_t, int8_t>(pH, w, &bias, *out, {1, 1}, {1, 1}, 0.0f, {0, 0, 0, 0}, 1,
                                      1, 0);
  return out;
}

/// One direction of one batch entry through the integer cell.
template <typename T>
class QuantLstm {
public:
  QuantLstm(const RecurrentShape& pShape, const GateViews& pViews, float pCellScale)
      : m_S(pShape), m_V(pViews), m_CellScale(pCellScale),
        h(Limits<T>::kind, {1, pShape.state, 1, 1}), c(kI16, {1, pShape.hidden, 1, 1}) {}

  void step(const Tensor& pX) {
    const Dims d = {1, m_S.hidden, 1, 1};
    std::unique_ptr<Scratch> i = gate(pX, 0, true), f = gate(pX, 2, true),
                             g = gate(pX, 3, false), o = gate(pX, 1, true);
    std::unique_ptr<Scratch> fc = quantScratch(kI16, d, m_CellScale),
                             ig = quantScratch(kI16, d, kGateScale),
                             ct = quantScratch(kI16, d, m_CellScale),
                             tc = quantScratch(kI16, d, kGateScale),
                             ht = quantScratch(kI16, d, kGateScale);
    computeMul<int16_t>(c, *f, *fc);
    computeMul<int16_t>(*i, *g, *ig);
    runAdd<int16_t>(*fc, *ig, *ct);
    applyTanhLutQuant(*ct, *tc);
    computeMul<int16_t>(*o, *tc, *ht);
    if (std::is_same<T, int16_t>::value) {
      std::memcpy(h.data->bytes(), ht->data->bytes(), bytesOf(h));
      setQuant(h, kGateScale, 0);
    } else {
      std::unique_ptr<Scratch> h8 = quantScratch(onnc::Value::kInt8, d, kHiddenScale8);
      requantizeInt16ToInt8(*ht, *h8);
      if (m_V.projection) {
        std::unique_ptr<Scratch> p = project(*m_V.projection, *h8, m_S.state);
        std::memcpy(h.data->bytes(), p->data->bytes(), bytesOf(h));
      } else {
        std::memcpy(h.data->bytes(), h8->data->bytes(), bytesOf(h));
      }
      setQuant(h, kHiddenScale8, 0);
    }
    std::memcpy(c.data->bytes(), ct->data->bytes(), bytesOf(c));
    setQuant(c, m_CellScale, 0);
  }

  const RecurrentShape& m_S;
  const GateViews& m_V;
  const float m_CellScale;
  Scratch h, c;

private:
  std::unique_ptr<Scratch> gate(const Tensor& pX, int pBlock, bool pSigmoid) {
    const Dims d = {1, m_S.hidden, 1, 1};
    std::unique_ptr<Scratch> a = gateProduct<T>(pX, *m_V.w[pBlock], *m_V.b[pBlock], m_S.hidden);
    std::unique_ptr<Scratch> b = gateProduct<T>(h, *m_V.r[pBlock], *m_V.b[4 + pBlock], m_S.hidden);
    std::unique_ptr<Scratch> sum = quantScratch(kI32, d, kSumScale);
    runAdd<int32_t>(*a, *b, *sum);
    std::unique_ptr<Scratch> sum16 = quantScratch(kI16, d, kSumScale);
    requantizeInt32ToInt16(*sum, *sum16);
    std::unique_ptr<Scratch> out = quantScratch(kI16, d, kGateScale);
    if (pSigmoid)
      applySigmoidLutQuant(*sum16, *out);
    else
      applyTanhLutQuant(*sum16, *out);
    return out;
  }
};

/// pCount codes of pFrom (at pFrom's parameters) written at element pAt of
/// pTo in pTo's parameters, saturated to T.
template <typename From, typename To>
void requantizeInto(const Tensor& pFrom, Tensor& pTo, int64_t pAt, int64_t pCount) {
  const Quant qf = quantOf(pFrom), qt = quantOf(pTo);
  const float ratio = qf.scale / qt.scale;
  const From* f = elements<From>(pFrom);
  To* t = elements<To>(pTo) + pAt;
  for (int64_t k = 0; k < pCount; ++k)
    t[k] = saturate<To>(npuMultiplyAdd(static_cast<int64_t>(f[k]) - qf.zeroPoint, qt.zeroPoint,
                                       ratio));
}

template <typename T>
float lstmCellScale(const RecurrentArgs& pArgs, const RecurrentShape& pShape) {
  const int32_t bits = 8 * static_cast<int32_t>(sizeof(T));
  if (!pArgs.Yc)
    return qelv::lstmCellScale(bits, pShape.steps, false);
  const Quant q = quantOf(*pArgs.Yc);
  return qelv::lstmCellScale(bits, pShape.steps, true, q.scale, q.zeroPoint);
}

/// The int32 bias of a layer without B: zeros at the scales of its two
/// products, W's x X's for the input half (its zero-point correction keeps
/// the input's scale) and R's x pHidden for the recurrent half, pHidden the
/// larger of the initial hidden state's scale and the cell's hidden grid.
/// The products reach the accumulator shifted by log2(bias scale / product
/// scale): a coarser recurrent scale (R's alone is 2^(bits-1) times the
/// product's) would drop that many bits of every recurrent product, a finer
/// one turn the shift of the first or of the later steps negative.
std::unique_ptr<Scratch> zeroBias(const RecurrentArgs& pArgs, const RecurrentShape& s,
                                  float pHidden) {
  const int64_t rows = 4 * s.hidden;
  std::unique_ptr<Scratch> b(new Scratch(kI32, {s.directions, 2 * rows}));
  const Tensor& w = *pArgs.W;
  const Tensor& r = *pArgs.R;
  if (w.scale.empty() || r.scale.empty())
    fatal(1, "LSTM: weights '%s' or '%s' have no quantisation scale", w.getName().c_str(),
          r.getName().c_str());
  const float xs = quantOf(*pArgs.X).scale;
  const bool channel = w.qmethod == "channel";
  b->qmethod = w.qmethod;
  if (!channel) {
    b->scale = {w.scale[0] * xs, r.scale[0] * pHidden};
  } else {
    for (int64_t d = 0; d < s.directions; ++d)
      for (int64_t k = 0; k < 2 * rows; ++k) {
        const std::vector<float>& from = k < rows ? w.scale : r.scale;
        const size_t at = static_cast<size_t>(d * rows + k % rows);
        const float v = at < from.size() ? from[at] : from.back();
        b->scale.push_back(k < rows ? v * xs : v * pHidden);
      }
  }
  b->zeroPoint.assign(b->scale.size(), 0);
  return b;
}

template <typename T>
void runQuantLstm(const RecurrentArgs& pLayer, const RecurrentShape& s) {
  const onnc::Value::Type kind = Limits<T>::kind;
  // An unread output the quantisation left unquantised is not written.
  RecurrentArgs pArgs = withoutUnreadOutputs(pLayer, kind);
  const float hiddenGrid = hiddenStateScale(8 * static_cast<int32_t>(sizeof(T)));
  std::unique_ptr<Scratch> noBias;
  if (!pArgs.B) {
    const float h0 = pArgs.initialH ? quantOf(*pArgs.initialH).scale : hiddenGrid;
    noBias = zeroBias(pArgs, s, h0 > hiddenGrid ? h0 : hiddenGrid);
    pArgs.B = noBias.get();
  }
  requireKind("LSTM", pArgs.B, "B", kI32);
  requireKind("LSTM", pArgs.initialH, "initial_h", kind);
  requireKind("LSTM", pArgs.initialC, "initial_c", kind);
  requireKind("LSTM", pArgs.Y, "Y", kind);
  requireKind("LSTM", pArgs.Yh, "Y_h", kind);
  requireKind("LSTM", pArgs.Yc, "Y_c", kind);
  for (const Tensor* out : {pArgs.Y, pArgs.Yh, pArgs.Yc})
    if (out && out->scale.empty())
      fatal(1, "LSTM: output '%s' has no quantisation scale", out->getName().c_str());
  if (std::is_same<T, int16_t>::value && s.state != s.hidden)
    fatal(1, "cxLSTM: the int16 cell has no projection; a state of %lld values differs from "
             "the hidden size %lld",
          static_cast<long long>(s.state), static_cast<long long>(s.hidden));
  // An unread Y_c still carries its calibrated range: the cell keeps the
  // scale it has where Y_c is read.
  RecurrentArgs cellRange = pArgs;
  if (!cellRange.Yc && pLayer.Yc && !pLayer.Yc->scale.empty())
    cellRange.Yc = pLayer.Yc;
  const float cellScale = lstmCellScale<T>(cellRange, s);
  const int64_t S = s.steps, D = s.directions, N = s.batch, P = s.state, H = s.hidden;
  const int w = sizeof(T);
  // Absent states are zeros: h at the hidden state's own scale, c at the
  // cell scale.
  std::unique_ptr<Scratch> zeroH = quantScratch(kind, {D, N, P}, hiddenGrid);
  std::unique_ptr<Scratch> zeroC = quantScratch(kind, {D, N, H}, cellScale);
  const Tensor& h0 = pArgs.initialH ? *pArgs.initialH : *zeroH;
  const Tensor& c0 = pArgs.initialC ? *pArgs.initialC : *zeroC;
  const Quant qh0 = quantOf(h0), qc0 = quantOf(c0);
  const bool lite = pArgs.target == kTargetLite;
  for (int64_t d = 0; d < D; ++d) {
    const GateViews views(pArgs, s, 4, d, *pArgs.B, true);
    const bool backward = s.backward(d, pArgs.direction);
    for (int64_t n = 0; n < N; ++n) {
      QuantLstm<T> cell(s, views, cellScale);
      std::memcpy(cell.h.data->bytes(), h0.data->bytes() + (d * N + n) * P * w,
                  static_cast<size_t>(P * w));
      setQuant(cell.h, qh0.scale, qh0.zeroPoint);
      const T* c0codes = elements<T>(c0) + (d * N + n) * H;
      int16_t* c = elements<int16_t>(cell.c);
      if (lite) {
        for (int64_t k = 0; k < H; ++k)
          c[k] = c0codes[k];
        setQuant(cell.c, qc0.scale, qc0.zeroPoint);
      } else {
        const float ratio = qc0.scale / cellScale;
        for (int64_t k = 0; k < H; ++k)
          c[k] = std::is_same<T, int16_t>::value
                     ? static_cast<int16_t>(c0codes[k])
                     : saturate<int16_t>(npuMultiplyAdd(
                           static_cast<int64_t>(c0codes[k]) - qc0.zeroPoint, 0, ratio));
        setQuant(cell.c, cellScale, 0);
      }
      for (int64_t k = 0; k < S; ++k) {
        const int64_t t = backward ? S - 1 - k : k;
        View x(*pArgs.X, static_cast<uint64_t>((t * N + n) * s.input * w), s.input * w,
               {1, s.input, 1, 1}, kind);
        copyQuant(x, *pArgs.X);
        cell.step(x);
        if (pArgs.Y)
          requantizeInto<T, T>(cell.h, *pArgs.Y, ((t * D + d) * N + n) * P, P);
      }
      if (pArgs.Yh)
        requantizeInto<T, T>(cell.h, *pArgs.Yh, (d * N + n) * P, P);
      if (pArgs.Yc)
        requantizeInto<int16_t, T>(cell.c, *pArgs.Yc, (d * N + n) * H, H);
    }
  }
}

} // namespace

template <>
void computeLSTM<int8_t>(const RecurrentArgs& pArgs) {
  runQuantLstm<int8_t>(pArgs, lstmShape(pArgs));
}

template <>
void computeLSTM<int16_t>(const RecurrentArgs& pArgs) {
  runQuantLstm<int16_t>(pArgs, lstmShape(pArgs));
}

template <>
void computeCxLSTM<int8_t>(const RecurrentArgs& pArgs) {
  const RecurrentShape s = lstmShape(pArgs);
  runCxLstm(pArgs, s, [&](const RecurrentArgs& a) { runQuantLstm<int8_t>(a, s); });
}

template <>
void computeCxLSTM<int16_t>(const RecurrentArgs& pArgs) {
  const RecurrentShape s = lstmShape(pArgs);
  runCxLstm(pArgs, s, [&](const RecurrentArgs& a) { runQuantLstm<int16_t>(a, s); });
}

} // namespace qelv
