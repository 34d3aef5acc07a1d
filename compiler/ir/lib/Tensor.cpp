//===- Tensor.cpp - Tensors and typed tensors -----------------------------===//
#include <onnc/IR/Compute/Tensor.h>

#include <onnc/Support/FatalError.h>

#include "IRLog.h"

#include <string>

namespace onnc {

Tensor::Tensor() : Tensor(Value::kUndefined) {}

// The buffer object is allocated at once but holds no storage for elements yet, so data is
// non-null from construction on. The default constructor comes through here too.
Tensor::Tensor(Value::Type pKind) : Value(pKind), data(std::make_shared<qelv::QELVTensor>()) {}

Tensor::Tensor(const std::string& pName, Value::Type pKind)
    : Value(pName, pKind), data(std::make_shared<qelv::QELVTensor>()) {}

Tensor::~Tensor() {}

void Tensor::print(std::ostream& pOS) const {
  pOS << '%' << getName() << '<' << Value::typeName(kind()) << ">[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i)
      pOS << ", ";
    pOS << dims[i];
  }
  pOS << ']';
}

Tensor* Tensor::clone() const {
  Tensor* t = new Tensor(getName() + "<clone>", kind());
  // Clone and source share one buffer, while the dims below are copied. A write through either
  // tensor shows in both, and a resizeAs on one changes the shared size but leaves the other's
  // dims as they were.
  t->data = data;
  t->dims = dims;
  t->qmethod = qmethod;
  t->dtype = dtype;
  t->min = min;
  t->max = max;
  t->scale = scale;
  t->zeroPoint = zeroPoint;
  t->qmode = qmode;
  t->layoutCountA = layoutCountA;
  t->layoutCountB = layoutCountB;
  t->qcoeff = qcoeff;
  t->layoutFlag = layoutFlag;
  t->layoutExtents = layoutExtents;
  t->extentsFlag = extentsFlag;
  t->surfaceCount = surfaceCount;
  t->layoutCode = layoutCode;
  t->quantized = quantized;
  return t;
}

// Unlike clone(), the new tensor gets an empty buffer of its own and takes over only the kind and
// the suffixed name.
Tensor* Tensor::create() const { return new Tensor(getName() + "<clone>", kind()); }

int getElementSize(Value::Type pKind) {
  switch (pKind) {
  case Value::kFloat:
  case Value::kInt32:
  case Value::kUint32:
    return 4;
  case Value::kUint8:
  case Value::kInt8:
  case Value::kBoolean:
    return 1;
  case Value::kUint16:
  case Value::kInt16:
  case Value::kFloat16:
    return 2;
  case Value::kInt64:
  case Value::kDouble:
  case Value::kUint64:
    return 8;
  default:
    break;
  }
  // String and complex kinds end here as well, since they have no case above.
  QELV_IR_LOG_E("Meet unsupported tensor kind: %d", static_cast<int>(pKind));
  throw FatalError("Meet unsupported tensor kind: " + std::to_string(static_cast<int>(pKind)), 1,
                   FatalError::Printed);
}

void Tensor::resizeAs(const Tensor& pShape) {
  // The count comes from pShape but the width from this tensor's own kind: dims [2, 3] on a
  // float16 tensor need 6 * 2 = 12 bytes.
  const uint64_t bytes = getElementCount(pShape) * static_cast<uint64_t>(getElementSize(kind()));
  if (!data)
    data = std::make_shared<qelv::QELVTensor>();
  // A buffer that is large enough is kept, so shrinking does not reallocate.
  if (data->capacity >= bytes)
    data->size = bytes;
  else
    data->allocate(bytes, data->memKind, data->allocFlags);
  dims = pShape.dims;
}

uint64_t getElementCount(const Tensor& pTensor) {
  // Empty dims count as no elements, not as one, so a scalar has to carry dims [1].
  if (pTensor.dims.empty()) {
    QELV_IR_LOG_W("The dimensionSize of Tensor is 0");
    return 0;
  }
  uint64_t n = 1;
  for (int64_t d : pTensor.dims)
    n *= static_cast<uint64_t>(d);
  return n;
}

} // namespace onnc
