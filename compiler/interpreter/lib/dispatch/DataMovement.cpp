//===- DataMovement.cpp - Identity, Unsqueeze and cxDataConvert -----------===//
#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/SimulationServices.h>

#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace qelv {
namespace {

using namespace interp;

/// Output 0 takes input 0's elements: the memory plan gives them separate
/// places, so moving no data would leave the output as it was. Quantised
/// int8 elements are requantised when the two tensors' parameters differ.
template <typename Op>
void copyThrough(Op& pOp, const Context&) {
  const Tensor& x = input(pOp, 0);
  Tensor& y = output(pOp, 0);
  if (x.kind() == onnc::Value::kInt8) {
    computeCast<int8_t, int8_t>(x, y);
    return;
  }
  const int64_t n = mappedCount(x, y);
  if (n > 0 && x.data->bytes() != y.data->bytes())
    std::memmove(y.data->bytes(), x.data->bytes(),
                 static_cast<size_t>(n) * onnc::getElementSize(x.kind()));
}

#define QELV_COPY_ROWS(OP)                                                                     \
  {{kFloat, kFloat}, &copyThrough<OP>}, {{kFloat16, kFloat16}, &copyThrough<OP>},              \
      {{kInt8, kInt8}, &copyThrough<OP>}, {{kInt16, kInt16}, &copyThrough<OP>},                \
      {{kInt32, kInt32}, &copyThrough<OP>}, {{kInt64, kInt64}, &copyThrough<OP>},              \
      {{kBool, kBool}, &copyThrough<OP>}, {{kUint8, kUint8}, &copyThrough<OP>}

const Dispatch<onnc::Identity> s_Identity({in(0), out(0)}, {QELV_COPY_ROWS(onnc::Identity)});
const Dispatch<onnc::Unsqueeze> s_Unsqueeze({in(0), out(0)}, {QELV_COPY_ROWS(onnc::Unsqueeze)});
#undef QELV_COPY_ROWS

// ------------------------------------------------------------ cxDataConvert

/// The conversion of the simulation runtime that a row calls, and whether
/// it (de)quantises.
template <SimulationServices::Convert SimulationServices::*Field, bool Quantise>
void convert(onnc::cxDataConvert& pOp, const Context&) {
  Tensor& x = input(pOp, 0);
  Tensor& y = output(pOp, 0);
  const SimulationServices::Convert fn = simulationServices().*Field;
  if (!fn)
    fatal(1, "%s: element-type conversions are not part of this library", describe(pOp).c_str());
  // The buffers' descriptions follow their tensors; an output declared with
  // another rank takes the input's dims.
  std::shared_ptr<QELVTensor> source = toQelvTensor(x);
  std::shared_ptr<QELVTensor> destination = toQelvTensor(y);
  if (y.dims.size() != x.dims.size())
    y.dims = x.dims;
  if (fn(source, destination, Quantise) != 0)
    fatal(1, "%s: no host memory for the conversion of '%s'", describe(pOp).c_str(),
          x.getName().c_str());
}

/// The output's shape follows the input's (see convert) before a
/// conversion computed here.
void followDims(const Tensor& pX, Tensor& pY) {
  if (pY.dims.size() != pX.dims.size())
    pY.dims = pX.dims;
}

/// The conversions between the integer types of a hybrid table (int8 and
/// int16 layers side by side): (q - zp) x (s / s') + zp', through the NPU's
/// 16-bit fixed-point factor as every requantisation, saturated to the
/// output's type.
template <typename From, typename To>
void requantise(onnc::cxDataConvert& pOp, const Context&) {
  const Tensor& x = input(pOp, 0);
  Tensor& y = output(pOp, 0);
  followDims(x, y);
  const Quant qi = quantOf(x), qo = quantOf(y);
  const From* a = elements<From>(x);
  To* b = elements<To>(y);
  const float ratio = qi.scale / qo.scale;
  const int64_t n = mappedCount(x, y);
  for (int64_t i = 0; i < n; ++i)
    b[i] = saturate<To>(npuMultiplyAdd(static_cast<int64_t>(a[i]) - qi.zeroPoint, qo.zeroPoint, ratio));
}

/// int16 to float16 or float: (q - zp) x s, a float16 result rounded to
/// nearest even.
template <typename To>
void dequantiseInt16(onnc::cxDataConvert& pOp, const Context&) {
  const Tensor& x = input(pOp, 0);
  Tensor& y = output(pOp, 0);
  followDims(x, y);
  const Quant q = quantOf(x);
  const int16_t* a = elements<int16_t>(x);
  const int64_t n = mappedCount(x, y);
  std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
  for (int64_t i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = static_cast<float>(static_cast<int32_t>(a[i]) - q.zeroPoint) * q.scale;
  if (std::is_same<To, float16>::value)
    floatToHalfArray(v.data(), elements<uint16_t>(y), n);
  else if (n > 0)
    std::memcpy(elements<float>(y), v.data(), static_cast<size_t>(n) * sizeof(float));
}

/// float16 or float to int16, or float to int8 (the conversion out of a
/// bfloat16 or tfloat32 layer of a hybrid build, whose values the host run
/// holds as float): the codes of every rounding conversion (roundedCode).
template <typename From, typename To>
void quantiseFloat(onnc::cxDataConvert& pOp, const Context&) {
  const Tensor& x = input(pOp, 0);
  Tensor& y = output(pOp, 0);
  followDims(x, y);
  const Quant q = quantOf(y);
  const int64_t n = mappedCount(x, y);
  std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
  if (std::is_same<From, float16>::value)
    halfToFloatArray(elements<uint16_t>(x), v.data(), n);
  else if (n > 0)
    std::memcpy(v.data(), elements<float>(x), static_cast<size_t>(n) * sizeof(float));
  To* b = elements<To>(y);
  for (int64_t i = 0; i < n; ++i)
    b[i] = static_cast<To>(roundedCode(onGrid(v[static_cast<size_t>(i)], q.scale, q.zeroPoint),
                                       std::numeric_limits<To>::min(), std::numeric_limits<To>::max()));
}

// The tensors' element types decide; input_type and output_type are not read.
const Dispatch<onnc::cxDataConvert> s_DataConvert({in(0), out(0)}, {
    {{kInt8, kFloat16}, &convert<&SimulationServices::convertInt8ToFp16, true>},
    {{kInt8, kFloat}, &convert<&SimulationServices::convertInt8ToFloat, true>},
    {{kFloat16, kInt8}, &convert<&SimulationServices::convertFp16ToInt8, true>},
    {{kFloat16, kFloat}, &convert<&SimulationServices::convertFp16ToFloat, false>},
    {{kFloat, kFloat16}, &convert<&SimulationServices::convertFloatToFp16, false>},
    {{kInt8, kInt16}, &requantise<int8_t, int16_t>},
    {{kInt16, kInt8}, &requantise<int16_t, int8_t>},
    {{kInt16, kInt16}, &requantise<int16_t, int16_t>},
    {{kInt16, kFloat16}, &dequantiseInt16<float16>},
    {{kInt16, kFloat}, &dequantiseInt16<float>},
    {{kFloat16, kInt16}, &quantiseFloat<float16, int16_t>},
    {{kFloat, kInt16}, &quantiseFloat<float, int16_t>},
    {{kFloat, kInt8}, &quantiseFloat<float, int8_t>},
});

} // namespace
} // namespace qelv
