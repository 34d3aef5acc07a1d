//===- MatMul.cpp - MatMul admission and the V2 ABC -> BAC transpose -----===//
//
// The V2 NPU runs a MatMul as a chain of stages around a convolution: the
// operands are unpacked out of the NPU layout, transposed and packed again
// around the convolution stage. Here: whether a MatMul fits that chain, the
// compute zones and shapes of its stages, and the register task of the
// three-axis transpose two of its stages use.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <map>
#include <string>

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

int64_t roundUp(int64_t pX, int64_t pN) { return (pX + pN - 1) / pN * pN; }

/// The element size and atoms of a MatMul's chain.
struct MatMulCompute {
  MatMulCompute(QELVTargetContext& pContext, const onnc::Tensor& pA, const onnc::Tensor& pB)
      : bytes(matMulComputeBytes(pA, pB)), c2(16 / bytes),
        converting(pA.kind() == onnc::Value::kInt8 && bytes == 2),
        atomC(pContext.getAtomicC(8 * bytes)), atomK(pContext.getAtomicK(8 * bytes)) {}
  int64_t bytes, c2;
  bool converting; ///< int8 with a zero point: the chain computes in float16
  int64_t atomC, atomK;
};

/// The stages' zone sizes and shapes (the input's, then the result's).
struct StagePlan {
  void add(const char* pName, int64_t pSize, std::vector<int64_t> pFirst,
           std::vector<int64_t> pSecond) {
    sizes[pName] = static_cast<int32_t>(pSize);
    shapes[pName] = {std::move(pFirst), std::move(pSecond)};
  }
  /// The sizes become the manager's compute zones; the shapes replace its
  /// shape map.
  void fill(SubGraphManager& pManager) {
    pManager.initComputeZoneMap(sizes);
    pManager.subOpShapes = std::move(shapes);
  }
  std::map<std::string, int32_t> sizes;
  std::map<std::string, std::vector<std::vector<int64_t>>> shapes;
};

} // namespace

void planMatMulSubGraph(QELVTargetContext& pContext, onnc::Tensor& pA, onnc::Tensor& pB,
                        onnc::Tensor& pY, SubGraphManager& pManager) {
  (void)pY;
  const MatMulCompute m(pContext, pA, pB);
  const std::array<int64_t, 4> a = padded4(pA), b = padded4(pB);
  const int64_t u = a[1], rows = a[2], k = b[2], n = b[3], e = m.bytes;
  const std::vector<int64_t> shapeA{1, u, rows, k}, shapeB{1, u, k, n};
  StagePlan plan;
  if (m.converting) {
    plan.add("int8_to_fp16_B", roundUp(u, 8) * k * n * 2, shapeB, shapeB);
    plan.add("int8_to_fp16_A", roundUp(u, 8) * rows * k * 2, shapeA, shapeA);
    plan.add("fp16_to_int8", 32 * n * ((rows + 7) / 16), {1, 1, rows, n}, {1, 1, rows, n});
  }
  // Each unpack is sized by its own operand but records the other's shape.
  plan.add("unpack_A", u * rows * k * e, shapeB, shapeB);
  plan.add("unpack_B", u * k * n * e, shapeA, shapeA);
  plan.add("pack_B", roundUp(k, m.c2) * n * e, {1, k, n, 1}, {1, k, n, 1});
  plan.add("transpose", roundUp(k, m.atomC) * rows * e, {1, rows, k, 1}, {rows, k, 1, 1});
  plan.add("transpose_1", roundUp(k, m.atomC) * roundUp(rows, m.atomK) * e, {rows, k, 1, 1},
        {rows, k, 1, 1});
  plan.add("conv", roundUp(rows, m.c2) * n * e, {1, rows, n, 1}, {1, rows, n, 1});
  plan.add("unpack_out", u * rows * n * e, {1, 1, rows, n}, {1, u, rows, n});
  plan.add("pack_out", roundUp(u, m.c2) * rows * n * e, {1, u, rows, n}, {1, u, rows, n});
  plan.fill(pManager);
}

void planMatMul2DSubGraph(QELVTargetContext& pContext, onnc::Tensor& pA, onnc::Tensor& pB,
                          onnc::Tensor& pY, SubGraphManager& pManager) {
  const MatMulCompute m(pContext, pA, pB);
  const std::array<int64_t, 4> a = padded4(pA), b = padded4(pB), y = padded4(pY);
  // K: A's last entry that is not 1 (past the batch), M the one before it.
  size_t kAt = 3;
  while (kAt > 1 && a[kAt] == 1)
    --kAt;
  const int64_t k = a[kAt], rows = a[kAt - 1], n = b[kAt], e = m.bytes;
  std::vector<int64_t> a1(a.begin(), a.end()), b1(b.begin(), b.end());
  const std::vector<int64_t> shapeA = a1, shapeY(y.begin(), y.end());
  a1[0] = 1;
  b1[0] = 1;
  StagePlan plan;
  if (m.converting) {
    plan.add("int8_to_fp16_B", n * roundUp(k, 8) * 2, b1, b1);
    plan.add("int8_to_fp16_A", roundUp(rows, 8) * k * 2, shapeA, shapeA);
    plan.add("fp16_to_int8", n * ((rows + 7) / 16) * 32, shapeY, shapeY);
  }
  plan.add("unpack", k * rows * e, a1, a1);
  plan.add("transpose", roundUp(k, m.atomC) * rows * e, a1, {rows, k, 1, 1});
  plan.add("transpose_1", roundUp(k, m.atomC) * roundUp(rows, m.atomK) * e, {rows, k, 1, 1},
        {rows, k, 1, 1});
  plan.add("conv", roundUp(rows, m.c2) * n * e, shapeY, shapeY);
  plan.fill(pManager);
}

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
  enableConversionBlocks(t);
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
