//===- Factory.cpp - Register tasks of each generation --------------------===//
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/regtask/QELVRegisterTask_lite.h>
#include <qelv/regtask/QELVRegisterTask_t3.h>
#include <qelv/regtask/QELVRegisterTask_t4.h>
#include <qelv/regtask/QELVRegisterTask_v2.h>

#include <onnc/Support/FatalError.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetType.h>

namespace qelv {

namespace {

std::shared_ptr<QELVRegisterTask> makeTask(TargetGeneration pGeneration, bool pWithDefaults,
                                           const std::string& pTarget) {
  std::shared_ptr<QELVRegisterTask> task;
  switch (pGeneration) {
  case TargetGeneration::Lite:
    task = std::make_shared<QELVRegisterTask_lite>(pWithDefaults);
    break;
  case TargetGeneration::V2:
    task = std::make_shared<QELVRegisterTask_v2>(pWithDefaults);
    break;
  case TargetGeneration::T3:
    task = std::make_shared<QELVRegisterTask_t3>(pWithDefaults);
    break;
  case TargetGeneration::T4:
    task = std::make_shared<QELVRegisterTask_t4>(pWithDefaults);
    break;
  default:
    QELV_LOG_E("Meet unsupported target: %s", pTarget.c_str());
    throw onnc::FatalError("Meet unsupported target: " + pTarget, 1, onnc::FatalError::Printed);
  }
  task->name.clear();
  return task;
}

} // namespace

std::shared_ptr<QELVRegisterTask> createRegisterTask(TargetGeneration pGeneration, bool pWithDefaults) {
  return makeTask(pGeneration, pWithDefaults, generationName(pGeneration));
}

std::shared_ptr<QELVRegisterTask> createRegisterTask(const std::string& pTarget, bool pWithDefaults) {
  return makeTask(parseTargetGeneration(pTarget), pWithDefaults, pTarget);
}

namespace {
// The backend's target context and hardware configuration make their tasks
// through this factory.
const bool s_Installed = [] {
  backendServices().createRegisterTask = [](TargetGeneration pGeneration, bool pWithDefaults) {
    return createRegisterTask(pGeneration, pWithDefaults);
  };
  return true;
}();
} // namespace

} // namespace qelv
