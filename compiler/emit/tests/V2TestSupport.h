//===- V2TestSupport.h - Fixtures of the V2 emitter tests -----------------===//
#ifndef QELVC_EMIT_TESTS_V2TESTSUPPORT_H
#define QELVC_EMIT_TESTS_V2TESTSUPPORT_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetParams.h>
#include <qelv/Logging.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qelv {
namespace v2test {

inline std::unique_ptr<QELVTargetContext> makeV2Context() {
  QELVTargetParams params;
  selectTargetParams(params, "CORVU v2");
  QELVTargetOptions options;
  options.setTarget("CORVU v2");
  return std::unique_ptr<QELVTargetContext>(new QELVTargetContext(params, options));
}

/// A value of a register of the task (0 when absent).
inline uint32_t reg(const QELVRegisterTask& pTask, uint16_t pAddress) {
  auto it = pTask.registers.find(pAddress);
  return it == pTask.registers.end() ? 0 : it->second.value;
}

inline uint32_t field(const QELVRegisterTask& pTask, uint16_t pAddress, unsigned pLsb,
                      unsigned pWidth) {
  uint32_t v = reg(pTask, pAddress) >> pLsb;
  return pWidth >= 32 ? v : v & ((1u << pWidth) - 1);
}

} // namespace v2test
inline bool operator==(const RegEntry& pA, const RegEntry& pB) {
  return pA.target == pB.target && pA.reg == pB.reg && pA.value == pB.value;
}

namespace v2test {
/// Every register of the task in address order.
inline std::vector<RegEntry> entries(const QELVRegisterTask& pTask) {
  std::vector<RegEntry> list;
  for (const auto& e : pTask.registers)
    list.push_back(e.second);
  return list;
}

/// The tensor name and offset of an address register's patch ("" when none).
inline std::pair<std::string, int32_t> patch(const QELVRegisterTask& pTask, uint16_t pAddress) {
  auto it = pTask.patches.find(QELVRegisterTask::patchKey(pAddress));
  if (it == pTask.patches.end())
    return {"", 0};
  return {it->second.tensorName, it->second.value};
}

/// A named tensor; a feature (produced at run time) unless pConstant.
struct TensorDesc {
  std::string name;
  onnc::Value::Type kind;
  std::vector<int64_t> dims;
  bool constant = false;
  std::vector<float> scale = {};
  std::vector<int32_t> zeroPoint = {};
};

inline std::unique_ptr<onnc::Tensor> makeTensor(const TensorDesc& pDesc) {
  std::unique_ptr<onnc::Tensor> t(new onnc::Tensor(pDesc.name, pDesc.kind));
  t->dims = pDesc.dims;
  t->data->category = pDesc.constant ? 5 : 3;
  t->scale = pDesc.scale;
  t->zeroPoint = pDesc.zeroPoint;
  t->quantized = !pDesc.scale.empty() && pDesc.kind != onnc::Value::kFloat16 &&
                 pDesc.kind != onnc::Value::kFloat;
  t->dtype = pDesc.kind == onnc::Value::kInt8 ? "int8" : pDesc.kind == onnc::Value::kInt16 ? "int16" : "";
  return t;
}

using qelv::floatBits;

using qelv::testing::logOf;

inline bool contains(const std::string& pText, const std::string& pPart) {
  return pText.find(pPart) != std::string::npos;
}

inline int64_t shiftRound(int64_t pValue, unsigned pShift) {
  return pShift == 0 ? pValue : (pValue + (int64_t(1) << (pShift - 1))) >> pShift;
}

inline int64_t alu(unsigned pCode, int64_t pX, int64_t pY) {
  switch (pCode) {
  case 2: return pX + pY;
  case 1: return std::min(pX, pY);
  case 0: return std::max(pX, pY);
  case 4: return pX - pY;
  default: ADD_FAILURE() << "ALU code " << pCode; return 0;
  }
}

/// A scalar model of the element-wise stage, run on the fields a task
/// carries: one int8 output element from input x and full-size operand b
/// (scalar or streamed ALU operands in stages 1 and 2).
inline int runStage(const QELVRegisterTask& t, int x, int b, int64_t pStream = 0) {
  // An ALU operand read from memory (bit 8) is the streamed value pStream.
  int64_t v = x;
  if (field(t, 0x4040, 0, 1) == 0) {
    if (field(t, 0x4040, 1, 1) == 0)
      v = alu(field(t, 0x4040, 16, 4), v,
              field(t, 0x4040, 8, 1) ? pStream : static_cast<int32_t>(reg(t, 0x4044)));
    if (field(t, 0x4040, 4, 1) == 0)
      v = shiftRound(v * static_cast<int16_t>(field(t, 0x4048, 16, 16)), field(t, 0x4048, 8, 6));
  }
  if (field(t, 0x4060, 0, 1) == 0) {
    if (field(t, 0x4060, 4, 1) == 0)
      v = shiftRound(v * static_cast<int16_t>(field(t, 0x4068, 16, 16)), field(t, 0x4068, 8, 6));
    if (field(t, 0x4060, 1, 1) == 0)
      v = alu(field(t, 0x4060, 16, 4), v,
              field(t, 0x4060, 8, 1) ? pStream : static_cast<int32_t>(reg(t, 0x4064)));
  }
  if (field(t, 0x4070, 0, 1) == 0 && field(t, 0x4070, 1, 1) == 0) {
    int64_t operand = b;
    if (field(t, 0x4070, 8, 1) == 0)
      operand = shiftRound((operand + static_cast<int32_t>(reg(t, 0x4074))) *
                               static_cast<int16_t>(field(t, 0x4078, 0, 16)),
                           field(t, 0x4078, 16, 6));
    v = field(t, 0x4070, 2, 1) ? v * operand : alu(field(t, 0x4070, 16, 4), v, operand);
  }
  v = shiftRound(v * static_cast<int16_t>(field(t, 0x4084, 0, 16)), field(t, 0x4088, 0, 12)) +
      static_cast<int32_t>(reg(t, 0x4080));
  return static_cast<int>(std::max<int64_t>(-128, std::min<int64_t>(127, v)));
}

template <typename T>
void setData(onnc::Tensor& pTensor, const std::vector<T>& pValues) {
  pTensor.data->resize(pValues.size() * sizeof(T));
  if (!pValues.empty())
    std::memcpy(pTensor.data->bytes(), pValues.data(), pValues.size() * sizeof(T));
}

} // namespace v2test
} // namespace qelv

#endif
