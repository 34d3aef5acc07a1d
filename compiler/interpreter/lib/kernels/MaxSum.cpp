//===- MaxSum.cpp - Element-wise maximum, minimum and sum of inputs -------===//
//
// The float kernels do the work; the float16 and int8 kernels run them on
// float copies of every input (int8, int16 and int32 dequantised with each
// input's own scale and zero point) and convert the result back (int8 rounded half to even and
// saturated). Inputs of the output's shape are read element by element;
// others broadcast to it as ONNX broadcasts.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>

#include <memory>

namespace qelv {

using namespace interp;

namespace {

/// y = in[0], then y = pFold(y, in[k]) for every later input, over Y's
/// elements.
template <typename Fold>
void foldInputs(const char* pOp, const std::vector<const Tensor*>& pInputs, Tensor& pY,
                Fold pFold) {
  if (pInputs.empty())
    return;
  const Tensor& first = *pInputs[0];
  bool sameShape = true;
  for (const Tensor* t : pInputs)
    sameShape = sameShape && t->dims == first.dims;
  float* y = elements<float>(pY);
  if (sameShape) {
    const int64_t n = mappedCount(first, pY);
    const float* a = elements<float>(first);
    for (int64_t i = 0; i < n; ++i)
      y[i] = a[i];
    for (size_t k = 1; k < pInputs.size(); ++k) {
      const float* b = elements<float>(*pInputs[k]);
      for (int64_t i = 0; i < n; ++i)
        y[i] = pFold(y[i], b[i]);
    }
    return;
  }
  if (countOf(pY) <= 0)
    return;
  for (size_t k = 0; k < pInputs.size(); ++k) {
    Broadcast plan;
    if (!plan.init(pInputs[k]->dims, pInputs[k]->dims, pY.dims, false))
      fatal(1, "%s only support input dims are equal: input %zu has dims %s for an output of %s",
            pOp, k, dimsText(pInputs[k]->dims).c_str(), dimsText(pY.dims).c_str());
    const float* b = elements<float>(*pInputs[k]);
    if (k == 0)
      plan.forEach([&](int64_t i, int64_t ib, int64_t) { y[i] = b[ib]; });
    else
      plan.forEach([&](int64_t i, int64_t ib, int64_t) { y[i] = pFold(y[i], b[ib]); });
  }
}

/// The float kernel on float copies of the inputs (float16 widened, int8
/// dequantised); the result in Y's type.
template <typename Kernel>
void throughFloat(const std::vector<const Tensor*>& pInputs, Tensor& pY, Kernel pKernel) {
  std::vector<std::unique_ptr<onnc::Tensor>> staged;
  std::vector<const Tensor*> floats;
  for (const Tensor* t : pInputs) {
    // A 0-d input (a scalar constant) holds one element: it is read as [1].
    onnc::Tensor scalar(t->kind());
    if (t->dims.empty()) {
      scalar.dims = {1};
      scalar.data = t->data;
      scalar.scale = t->scale;
      scalar.zeroPoint = t->zeroPoint;
      t = &scalar;
    }
    staged.emplace_back(new onnc::Tensor(onnc::Value::kFloat));
    if (t->kind() == onnc::Value::kInt8 || t->kind() == onnc::Value::kInt16 || t->kind() == onnc::Value::kInt32)
      stageDequantised(*staged.back(), *t);
    else
      stageFloat(*staged.back(), *t);
    floats.push_back(staged.back().get());
  }
  onnc::Tensor fy(onnc::Value::kFloat);
  stageFloat(fy, pY, false);
  pKernel(floats, fy);
  if (pY.kind() == onnc::Value::kFloat16) {
    storeHalf(fy, pY);
    return;
  }
  // int8: zero point + t / scale, to nearest even, saturated.
  const Quant qo = quantOf(pY);
  const float* r = elements<float>(fy);
  int8_t* y = elements<int8_t>(pY);
  const int64_t n = countOf(fy);
  for (int64_t i = 0; i < n; ++i) {
    float x = static_cast<float>(qo.zeroPoint) + r[i] / qo.scale;
    if (std::fabs(x) < 8388608.0f)
      x = roundEven(x);
    const float limited = x < -128.0f ? -128.0f : (x > 127.0f ? 127.0f : x);
    y[i] = static_cast<int8_t>(std::isnan(x) ? 0 : static_cast<int32_t>(limited));
  }
}

} // namespace

template <>
void computeMax<float>(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  foldInputs("Max", pInputs, pY, [](float m, float v) { return m > v ? m : v; });
}

template <>
void computeMin<float>(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  foldInputs("Min", pInputs, pY, [](float m, float v) { return m < v ? m : v; });
}

template <>
void computeSum<float>(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  foldInputs("Sum", pInputs, pY, [](float s, float v) { return s + v; });
}

template <typename T>
void computeMax(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  throughFloat(pInputs, pY, computeMax<float>);
}
template void computeMax<float16>(const std::vector<const Tensor*>&, Tensor&);
template void computeMax<int8_t>(const std::vector<const Tensor*>&, Tensor&);

template <typename T>
void computeMin(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  throughFloat(pInputs, pY, computeMin<float>);
}
template void computeMin<float16>(const std::vector<const Tensor*>&, Tensor&);
template void computeMin<int8_t>(const std::vector<const Tensor*>&, Tensor&);

template <typename T>
void computeSum(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  throughFloat(pInputs, pY, computeSum<float>);
}
template void computeSum<float16>(const std::vector<const Tensor*>&, Tensor&);
template void computeSum<int8_t>(const std::vector<const Tensor*>&, Tensor&);

} // namespace qelv
