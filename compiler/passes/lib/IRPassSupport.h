//===- IRPassSupport.h - What the optional compute-graph rewrites share ---===//
//
// Element access by kind, deep copies of constants, generated names that
// never clash with a value of the model, and the small graph edits the
// rewrites repeat.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_LIB_IRPASSSUPPORT_H
#define ONNC_TRANSFORMS_LIB_IRPASSSUPPORT_H

#include <onnc/Core/Pass.h>
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>

#include <qelv/Float16.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace onnc {
namespace irpass {

/// Calls pFn with a value of the element type of a numeric kind (float,
/// qelv::float16, the integer types, double); false for bool, string and
/// the others.
template <typename Fn>
bool withElementType(Value::Type pKind, Fn&& pFn) {
  switch (pKind) {
  case Value::kFloat: pFn(float()); return true;
  case Value::kFloat16: pFn(qelv::float16()); return true;
  case Value::kInt8: pFn(int8_t()); return true;
  case Value::kInt16: pFn(int16_t()); return true;
  case Value::kInt32: pFn(int32_t()); return true;
  case Value::kUint8: pFn(uint8_t()); return true;
  case Value::kUint16: pFn(uint16_t()); return true;
  case Value::kInt64: pFn(int64_t()); return true;
  case Value::kUint32: pFn(uint32_t()); return true;
  case Value::kUint64: pFn(uint64_t()); return true;
  case Value::kDouble: pFn(double()); return true;
  default: return false;
  }
}

/// Bytes per element of the numeric kinds and bool; 0 for the others.
inline size_t elementWidth(Value::Type pKind) {
  if (pKind == Value::kBoolean)
    return 1;
  size_t width = 0;
  withElementType(pKind, [&](auto pTag) { width = sizeof(pTag); });
  return width;
}

/// Elements of width pWidth that the tensor's host buffer holds.
inline uint64_t storedElements(const Tensor& pTensor, size_t pWidth) {
  const auto& data = pTensor.getData();
  if (!data || !data->bytes() || data->memKind != qelv::kCpuMemory)
    return 0;
  return data->size / pWidth;
}

template <typename T>
T* elementsOf(Tensor& pTensor) {
  return reinterpret_cast<T*>(pTensor.data->bytes());
}

/// Values as double and back (float16 through single precision).
template <typename T>
double toReal(T pValue) { return static_cast<double>(pValue); }
template <>
inline double toReal(qelv::float16 pValue) { return pValue.toFloat(); }

/// Replaces the tensor's buffer by a new host one of pBytes bytes holding a
/// copy of pSource (zeros without one). False when no memory is left.
bool setHostData(Tensor& pTensor, const void* pSource, uint64_t pBytes);

/// "prefix" and the counter in decimal, the counter moved on past every
/// name the module already holds.
std::string freshName(const Module& pModule, const char* pPrefix, uint32_t& pCounter);

/// A copy of pTensor with its own bytes (dims, kind and quantisation
/// parameters kept) named pName and registered in the graph; null when the
/// name is taken.
Tensor* cloneValueAs(ComputeGraph& pGraph, const Tensor& pTensor, const std::string& pName);

/// A new tensor of that kind and name registered in the graph, without
/// bytes; null when the name is taken.
Tensor* addTensor(ComputeGraph& pGraph, const std::string& pName, Value::Type pKind,
                  const Tensor::Dimensions& pDims);

/// An int64 constant of that name holding pValues, defined by a new
/// Initializer at the tail of the graph; null when the name is taken.
Tensor* addInt64Constant(ComputeGraph& pGraph, const std::string& pName,
                         const std::vector<int64_t>& pValues);

/// A new Initializer at the graph's tail defining pTensor.
Initializer* addInitializer(ComputeGraph& pGraph, Tensor& pTensor);

/// Takes the operator out of its values (inputs and outputs).
inline void detach(ComputeOperator& pOp) {
  pOp.removeAllInputs();
  pOp.removeAllOutputs();
}

/// The operator defining pValue, or null.
inline ComputeOperator* definer(const Value* pValue) {
  return pValue ? static_cast<ComputeOperator*>(pValue->getDefine()) : nullptr;
}

/// Instance name "<type>:<first output's name>" for an operator a rewrite
/// made.
void nameAfterOutput(ComputeOperator& pOp);

/// Erases the detached operators and, when there were any, sorts the graph
/// once; the pass result (1 when something was erased).
Pass::ReturnType eraseAndSort(ComputeGraph& pCG, const std::vector<ComputeOperator*>& pRemoved);

/// Product of the dims (0 without dims, without a message).
int64_t elementCount(const Tensor& pTensor);

} // namespace irpass
} // namespace onnc

#endif
