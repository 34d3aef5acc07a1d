//===- MatMul.cpp - MatMul admission and the V2 ABC -> BAC transpose -----===//
//
// The V2 NPU runs a MatMul as a chain of stages around a convolution: the
// operands are unpacked out of the NPU layout, transposed and packed again
// around the convolution stage. Here: whether a MatMul fits that chain, and
// the register task of the three-axis transpose two of its stages use.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace v2 {

namespace {

/// The first four dims, missing trailing ones 1.
std::array<int64_t, 4> padded4(const onnc::Tensor& pTensor) {
  std::array<int64_t, 4> d{{1, 1, 1, 1}};
  for (size_t i = 0; i < pTensor.dims.size() && i < 4; ++i)
    d[i] = pTensor.dims[i];
  return d;
}

} // namespace

int32_t matMulComputeBytes(const onnc::Tensor& pA, const onnc::Tensor& pB) {
  if (pA.kind() != onnc::Value::kInt8)
    return 2;
  return zeroPointOf(&pA) != 0 || zeroPointOf(&pB) != 0 ? 2 : 1;
}

bool checkMatMul(QELVTargetContext& pContext, const onnc::MatMul& pOp) {
  const auto& a = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const auto& b = *static_cast<const onnc::Tensor*>(pOp.getInput(1));
  if (a.dims.size() > 4) {
    QELV_LOG_W("Only support 3d/4d matmul");
    return false;
  }
  const std::array<int64_t, 4> da = padded4(a), db = padded4(b);
  size_t r = 4;
  while (r > 0 && da[r - 1] == 1 && db[r - 1] == 1)
    --r;
  if (r <= 2) {
    QELV_LOG_W("Only support 3d/4d matmul");
    return false;
  }
  if (da[0] != db[0] || (r == 4 && da[1] != db[1])) {
    QELV_LOG_W("Not support broadcast yet!");
    return false;
  }
  const int32_t bytes = matMulComputeBytes(a, b);
  const int32_t bits = 8 * bytes;
  const int64_t o = std::max(16 / bytes, pContext.getAtomicK(bits));
  if (da[r - 2] % o != 0) {
    QELV_LOG_W("dimension -2 of first input must be aligned to %d\n", static_cast<int>(o));
    return false;
  }
  if (da[1] % o != 0) {
    QELV_LOG_W("dimension 1 of first input must be aligned to %d\n", static_cast<int>(o));
    return false;
  }
  const int64_t k = std::max(pContext.getAtomicC(bits), 4);
  if (da[r - 1] % k != 0) {
    QELV_LOG_W("dimension -1 of first input must be aligned to %d\n", static_cast<int>(k));
    return false;
  }
  if (db[2] * db[3] / (16 / bytes) > notchLimit(pContext)) {
    QELV_LOG_W("MatMul: B align_surf overflow!\n");
    return false;
  }
  return true;
}

void emitABC_T_BAC(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   onnc::Tensor& pInput, onnc::Tensor& pOutput,
                   const std::vector<int64_t>& pShape) {
  if (pShape.size() != 4)
    fatal(1, "emitABC_T_BAC tensor must be 4D");
  const int bytes = onnc::getElementSize(pInput.kind());
  const int64_t c2 = 16 / bytes;
  const int64_t a = pShape[1], b = pShape[2], c = pShape[3];
  if (c % c2 != 0)
    fatal(1, "dims[3] must be aligned to subc");

  TaskPtr task = pContext.createRegisterTask();
  QELVRegisterTask& t = *task;
  const QELVPrecisionInfo info = precisionOf(pContext, &pInput);
  const uint32_t p2 = static_cast<uint32_t>(info.stage_code);
  const uint32_t p3 = static_cast<uint32_t>(info.prec_code);
  if (pInput.kind() == onnc::Value::kInt8)
    t.setReg4014Bits0_16(static_cast<uint16_t>(zeroPointOf(&pInput)));

  const int64_t groups = c / c2;
  t.setReg4004Bits1_1(1);
  t.setReg4004Bits2_1(1);
  t.setReg4004Bits3_1(1);
  t.setReg5004Bits1_1(1);
  t.setReg5004Bits2_1(1);
  t.setReg5004Bits3_1(1);
  t.setReg4008Bits0_1(1);
  t.setReg500CBits0_13(static_cast<uint32_t>(groups - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(a - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(c2 * b - 1));
  t.setReg5048Bits19_13(static_cast<uint32_t>((b - 1) * groups));
  t.setReg504CBits3_29(static_cast<uint32_t>(b * (1 - a) * groups));
  t.setReg4030Bits0_13(static_cast<uint32_t>(groups - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(a - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(c2 * b - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(c2 * b - 1));
  t.setReg405CBits0_13(static_cast<uint32_t>(groups - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(a - 1));
  t.setReg4058Bits0_13(static_cast<uint32_t>(c2 * b - 1));
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
  t.setReg4024Bits3_29(static_cast<uint32_t>(groups * a));
  t.setReg400CBits0_1(1);
  t.setReg400CBits1_3(2);
  t.setReg4010Bits26_3(p3);
  t.setReg4010Bits0_2(p2);
  t.setReg4010Bits29_3(p3);
  t.setReg4050Bits2_3(0);
  t.setReg4050Bits5_3(0);
  t.setReg4050Bits8_3(0);
  t.setReg40C0Bits3_29(static_cast<uint32_t>(groups * a));
  t.setReg5008Bits0_1(1);
  t.setReg5018TensorAddress(pInput.getName(), 0);
  t.setReg4020TensorAddress(pOutput.getName(), 0);
  t.setReg5044Bits0_1(1);
  t.setReg5044Bits4_1(0);
  t.setReg5044Bits15_3(p3);
  t.setReg5044Bits5_2(p2);
  if (!pContext.isIntPrecision(info.stage_code)) {
    t.setReg4084Bits16_1(1);
    t.setReg5044Bits3_1(1);
  }
  pRecord->regTasks.push_back(task);
}

} // namespace v2
} // namespace qelv
