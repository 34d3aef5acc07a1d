//===- V2TestSupport.h - Fixtures of the V2 emitter tests -----------------===//
#ifndef QELVC_EMIT_TESTS_V2TESTSUPPORT_H
#define QELVC_EMIT_TESTS_V2TESTSUPPORT_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetParams.h>
#include <qelv/Logging.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <gtest/gtest.h>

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
  options.targetString = "CORVU v2";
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

inline uint32_t floatBits(float pValue) {
  uint32_t bits;
  std::memcpy(&bits, &pValue, sizeof(bits));
  return bits;
}

/// What pCall logs at levels up to pLevel (standard output and error).
template <typename F>
std::string logOf(F pCall, int pLevel = Logging::Info) {
  const int saved = Logging::s_GlobalLogLevel;
  Logging::s_GlobalLogLevel = pLevel;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  pCall();
  std::string text = ::testing::internal::GetCapturedStdout();
  text += ::testing::internal::GetCapturedStderr();
  Logging::s_GlobalLogLevel = saved;
  return text;
}

inline bool contains(const std::string& pText, const std::string& pPart) {
  return pText.find(pPart) != std::string::npos;
}

template <typename T>
void setData(onnc::Tensor& pTensor, const std::vector<T>& pValues) {
  pTensor.data->resize(pValues.size() * sizeof(T));
  std::memcpy(pTensor.data->bytes(), pValues.data(), pValues.size() * sizeof(T));
}

} // namespace v2test
} // namespace qelv

#endif
