//===- PadFill.cpp - The value a constant Pad writes into its borders -----===//
#include <qelv/emit/PadFill.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/TensorFacts.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {


namespace {

const onnc::Tensor& padInput(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIndex));
}

} // namespace

FillValue fillValueOf(const onnc::Pad& pPad) {
  const onnc::Tensor& data = padInput(pPad, 0);
  FillValue f;
  const onnc::Tensor* constant = pPad.getNumOfInputs() > 2 ? &padInput(pPad, 2) : nullptr;
  if (constant && (constant->getName().empty() || !constant->data || !constant->data->bytes()))
    constant = nullptr; // an omitted optional input
  if (constant == nullptr) {
    // The quantised zero, in the output's quantisation when it has one.
    const onnc::Tensor& out = *static_cast<const onnc::Tensor*>(pPad.getOutput(0));
    f.isFloat = data.kind() == onnc::Value::kFloat16;
    f.intValue = f.isFloat ? 0 : zeroPointOf(out.zeroPoint.empty() ? &data : &out);
    return f;
  }
  const onnc::Tensor& out = *static_cast<const onnc::Tensor*>(pPad.getOutput(0));
  const bool integer = data.kind() == onnc::Value::kInt8 || data.kind() == onnc::Value::kInt16;
  const double top = data.kind() == onnc::Value::kInt16 ? 32767.0 : 127.0;
  if (constant->kind() == onnc::Value::kInt8) {
    // An int8 value counts steps of the data's scale from its zero point.
    // An output of the data's quantisation takes it as the sum; another
    // quantisation takes the code of its real value. Either is saturated
    // to the output's element type, as the quantised model stores it.
    const int32_t steps = static_cast<int8_t>(firstWord(constant) & 0xFF);
    double code = 0.0;
    if (out.scale == data.scale && zeroPointOf(&out) == zeroPointOf(&data)) {
      code = static_cast<double>(steps) + zeroPointOf(&data);
    } else if (!data.scale.empty() && !out.scale.empty() && data.scale[0] > 0.0f &&
               out.scale[0] > 0.0f) {
      const double real = static_cast<double>(steps) * static_cast<double>(data.scale[0]);
      code = std::nearbyint(real / static_cast<double>(out.scale[0])) + zeroPointOf(&out);
    } else {
      f.held = false; // no real value to carry between the two
    }
    f.intValue = static_cast<int32_t>(std::max(-top - 1.0, std::min(top, code)));
  } else if (constant->kind() == onnc::Value::kFloat16 && !integer) {
    f.isFloat = true;
    f.floatValue = halfBitsToFloat(firstHalfword(constant));
  } else if (constant->kind() == onnc::Value::kFloat || constant->kind() == onnc::Value::kFloat16) {
    // A float32 fill value: a float16 output holds it when half precision
    // keeps it exactly. An integer output holds a float32 or float16 value
    // as its code in the output's quantisation (what the quantised model
    // computes).
    float v = 0.0f;
    if (constant->kind() == onnc::Value::kFloat16) {
      v = halfBitsToFloat(firstHalfword(constant));
    } else {
      const uint32_t word = firstWord(constant);
      std::memcpy(&v, &word, sizeof v);
    }
    if (data.kind() == onnc::Value::kFloat16) {
      f.isFloat = true;
      f.floatValue = v;
      f.held = std::isfinite(v) && halfBitsToFloat(floatToHalfBits(v)) == v;
    } else if (integer && !out.scale.empty() && out.scale[0] > 0.0f && std::isfinite(v)) {
      const double code = std::nearbyint(static_cast<double>(v / out.scale[0])) + zeroPointOf(&out);
      f.intValue = static_cast<int32_t>(std::max(-top - 1.0, std::min(top, code)));
    } else {
      f.held = false;
    }
  } else {
    f.held = false;
  }
  return f;
}


} // namespace qelv
