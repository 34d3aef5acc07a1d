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

std::shared_ptr<QELVRegisterTask> createRegisterTask(const std::string& pTarget, bool pWithDefaults) {
  std::shared_ptr<QELVRegisterTask> task;
  switch (getTargetType(pTarget)) {
  case kTargetLite:
    task = std::make_shared<QELVRegisterTask_lite>(pWithDefaults);
    break;
  case kTargetV2:
    task = std::make_shared<QELVRegisterTask_v2>(pWithDefaults);
    break;
  case kTargetT3:
    task = std::make_shared<QELVRegisterTask_t3>(pWithDefaults);
    break;
  case kTargetT4:
    task = std::make_shared<QELVRegisterTask_t4>(pWithDefaults);
    break;
  default:
    QELV_LOG_E("Meet unsupported target: %s", pTarget.c_str());
    throw onnc::FatalError("Meet unsupported target: " + pTarget, 1, onnc::FatalError::Printed);
  }
  task->name.clear();
  return task;
}

namespace {
// The backend's target context and hardware configuration make their tasks
// through this factory.
const bool s_Installed = [] {
  backendServices().createRegisterTask = &createRegisterTask;
  return true;
}();
} // namespace

} // namespace qelv
