//===- V2RecurrentTestSupport.h - Reading the chains of recurrent layers --===//
#ifndef QELVC_EMIT_TESTS_V2RECURRENTTESTSUPPORT_H
#define QELVC_EMIT_TESTS_V2RECURRENTTESTSUPPORT_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qelv {
namespace v2test {

/// "_seq" + step index + "_" + step name of the record's tasks, once per
/// run of tasks of one step (pSteps: the step names of the chain).
inline std::vector<std::string> stepRuns(const QELVOperator& pRecord,
                                         const std::vector<const char*>& pSteps) {
  std::vector<std::string> names;
  for (const auto& t : pRecord.regTasks) {
    const std::string& n = t->name;
    const size_t at = n.find('_', 1);
    std::string step = n;
    for (const char* k : pSteps)
      if (at != std::string::npos && n.compare(at + 1, std::strlen(k), k) == 0)
        step = n.substr(0, at + 1) + k;
    if (names.empty() || names.back() != step)
      names.push_back(step);
  }
  return names;
}

/// pTensor holding zeros, as a constant of its dims and kind does.
inline onnc::Tensor* zeroed(onnc::Tensor* pTensor) {
  int64_t n = 1;
  for (int64_t d : pTensor->dims)
    n *= d;
  const uint64_t bytes = static_cast<uint64_t>(n) * onnc::getElementSize(pTensor->kind());
  pTensor->data->resize(bytes);
  std::memset(pTensor->data->bytes(), 0, bytes);
  return pTensor;
}

/// The record's tasks whose names begin with pPrefix.
inline std::vector<std::shared_ptr<QELVRegisterTask>> tasksNamed(const QELVOperator& pRecord,
                                                                 const std::string& pPrefix) {
  std::vector<std::shared_ptr<QELVRegisterTask>> found;
  for (const auto& t : pRecord.regTasks)
    if (t->name.compare(0, pPrefix.size(), pPrefix) == 0)
      found.push_back(t);
  return found;
}

} // namespace v2test
} // namespace qelv

#endif
