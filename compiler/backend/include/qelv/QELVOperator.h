//===- QELVOperator.h - One compiled operator -----------------------------===//
//
// The record of one compiled operator: what it is, where it runs, the tensors
// it reads and writes (indexes into its sub-graph's tensor list) and, for an
// operator run on the NPU, its register tasks in execution order. The
// emitters make one per IR operator they compile and file it in the target
// context (QELVTargetContext::recordOperator); the model build reads it.
//
//     auto op = std::make_shared<qelv::QELVOperator>();
//     op->regTasks.push_back(context.createRegisterTask());
//     context.recordOperator(&irOp, op);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVOPERATOR_H
#define QELV_QELVOPERATOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

class QELVRegisterTask;

/// Where an operator runs (the fourth flag byte).
enum ExecutionTarget : uint8_t {
  kRunOnCpu = 0,
  kRunOnGpu = 1,
  kRunOnNpu = 2,
  kRunOnQxv = 3,
  kRunOnDsp = 4,
};

class QELVOperator {
public:
  QELVOperator() : owner(this) {}
  QELVOperator(const QELVOperator&) = delete;
  QELVOperator& operator=(const QELVOperator&) = delete;

  size_t getRegTaskCount() const { return regTasks.size(); }

  /// Replaces the parameter record (the model schema's union member pType,
  /// 0 for none); the previous record is destroyed.
  void setParams(uint8_t pType, std::shared_ptr<void> pRecord) {
    params = std::move(pRecord);
    paramsType = pType;
  }

  int32_t id = 0;
  std::string type;                ///< IR operator kind name ("Conv", "OutputOperator", ...)
  std::string name;                ///< IR operator instance name
  uint8_t flag0 = 1;
  uint8_t flag1 = 1;
  uint8_t flag2 = 0;
  uint8_t executionTarget = kRunOnCpu;
  std::vector<int32_t> inputs;     ///< tensor indexes in the sub-graph
  std::vector<int32_t> outputs;    ///< tensor indexes (-1: no tensor)
  std::vector<std::shared_ptr<QELVRegisterTask>> regTasks; ///< in execution order
  QELVOperator* owner;             ///< the record itself
  uint8_t paramsType = 0;          ///< union member of params (0: none)
  std::shared_ptr<void> params;    ///< the member's native record
  std::vector<uint8_t> paramBytes; ///< attributes that are no record
  std::vector<int32_t> paramWords;
  int32_t extraTaskCount = 0;      ///< auxiliary command chunks of the tasks
  int32_t reserved = 0;
};

inline size_t getRegTaskCount(const std::shared_ptr<QELVOperator>& pOp) {
  return pOp ? pOp->getRegTaskCount() : 0;
}

} // namespace qelv

#endif
