//===- EmitTesting.h - Graphs and contexts for the emitter tests ----------===//
//
// The graph builder and the fatal-error check are the shared test support
// (qelv/testing/GraphBuilder.h, qelv/testing/Captured.h); the emitter tests'
// contexts also have the register-task factory installed.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_TESTS_EMITTESTING_H
#define QELVC_EMIT_TESTS_EMITTESTING_H

#include <qelv/BackendServices.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/testing/Captured.h>
#include <qelv/testing/GraphBuilder.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qelv {
namespace testing {

/// A target context of the generation (the register-task factory installed,
/// as the whole library does at load).
inline std::unique_ptr<QELVTargetContext> contextOf(const char* pTarget) {
  backendServices().createRegisterTask = &qelv::createRegisterTask;
  return makeContext(pTarget);
}

/// A field of a task read at its register and bits (0 when the task has
/// no such register).
inline uint32_t fieldOf(const std::shared_ptr<QELVRegisterTask>& pTask, uint16_t pReg,
                        unsigned pLsb, unsigned pWidth) {
  auto it = pTask->registers.find(pReg);
  const uint32_t v = it == pTask->registers.end() ? 0 : it->second.value;
  return (v >> pLsb) & (pWidth == 32 ? 0xFFFFFFFFu : ((1u << pWidth) - 1));
}

/// (tensor name, byte offset) of an address register of the task; an empty
/// name when the task does not address it.
inline std::pair<std::string, int32_t> patchOf(const QELVRegisterTask& pTask, uint16_t pReg) {
  auto it = pTask.patches.find(QELVRegisterTask::patchKey(pReg));
  return it == pTask.patches.end() ? std::make_pair(std::string(), 0)
                                   : std::make_pair(it->second.tensorName, it->second.value);
}

/// The tensor's buffer holds a copy of the values.
template <typename T>
void setTensorData(onnc::Tensor* pTensor, const std::vector<T>& pValues) {
  pTensor->data = std::make_shared<QELVTensor>();
  pTensor->data->allocate(pValues.size() * sizeof(T), kCpuMemory, 0);
  std::memcpy(pTensor->data->bytes(), pValues.data(), pValues.size() * sizeof(T));
}

} // namespace testing
} // namespace qelv

#endif
