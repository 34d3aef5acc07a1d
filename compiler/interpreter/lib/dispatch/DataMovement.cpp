//===- DataMovement.cpp - Identity, Unsqueeze and cxDataConvert -----------===//
#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/SimulationServices.h>

#include <cstring>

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

// The tensors' element types decide; input_type and output_type are not read.
const Dispatch<onnc::cxDataConvert> s_DataConvert({in(0), out(0)}, {
    {{kInt8, kFloat16}, &convert<&SimulationServices::convertInt8ToFp16, true>},
    {{kInt8, kFloat}, &convert<&SimulationServices::convertInt8ToFloat, true>},
    {{kFloat16, kInt8}, &convert<&SimulationServices::convertFp16ToInt8, true>},
    {{kFloat16, kFloat}, &convert<&SimulationServices::convertFp16ToFloat, false>},
    {{kFloat, kFloat16}, &convert<&SimulationServices::convertFloatToFp16, false>},
});

} // namespace
} // namespace qelv
