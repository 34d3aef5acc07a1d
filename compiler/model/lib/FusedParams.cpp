//===- FusedParams.cpp - Parameter bytes of the fused operators -----------===//
//
// TransposeReshape: one byte per element of the transpose's permutation.
// ReshapeTranspose: the element count of the reshape's target shape (one
// byte), one byte per element of the transpose's permutation, then each
// target-shape element as 4 bytes, most significant byte first.
//
//===----------------------------------------------------------------------===//
#include "ModelBuild.h"

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/emit/FusedOperators.h>

namespace qelv {

namespace {

/// The reshape's target shape: the int64 (or int32) data of the fused
/// operator's shape operand.
std::vector<int32_t> targetShape(const onnc::ComputeOperator& pOp) {
  std::vector<int32_t> shape;
  if (pOp.getNumOfInputs() < 2 || !pOp.getInput(1))
    return shape;
  const auto* t = static_cast<const onnc::Tensor*>(pOp.getInput(1));
  const QELVTensor* data = t->getData().get();
  if (!data || !data->bytes())
    return shape;
  if (t->getKind() == onnc::Value::kInt64)
    for (uint64_t i = 0; i < data->size / 8; ++i)
      shape.push_back(static_cast<int32_t>(reinterpret_cast<const int64_t*>(data->bytes())[i]));
  else if (t->getKind() == onnc::Value::kInt32)
    for (uint64_t i = 0; i < data->size / 4; ++i)
      shape.push_back(reinterpret_cast<const int32_t*>(data->bytes())[i]);
  return shape;
}

} // namespace

bool fillFusedParamBytes(const onnc::ComputeOperator& pOp, std::vector<uint8_t>& pBytes) {
  if (TransposeReshape::isKind(&pOp)) {
    for (int64_t p : static_cast<const TransposeReshape&>(pOp).transpose.perm.value())
      pBytes.push_back(static_cast<uint8_t>(p));
    return true;
  }
  if (ReshapeTranspose::isKind(&pOp)) {
    const auto& fused = static_cast<const ReshapeTranspose&>(pOp);
    const std::vector<int32_t> shape = targetShape(pOp);
    pBytes.push_back(static_cast<uint8_t>(shape.size()));
    if (fused.transpose)
      for (int64_t p : fused.transpose->perm.value())
        pBytes.push_back(static_cast<uint8_t>(p));
    for (int32_t d : shape)
      for (int shift = 24; shift >= 0; shift -= 8)
        pBytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(d) >> shift));
    return true;
  }
  return false;
}

} // namespace qelv
