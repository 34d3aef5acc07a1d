//===- EmitTesting.h - Graphs and contexts for the emitter tests ----------===//
#ifndef QELVC_EMIT_TESTS_EMITTESTING_H
#define QELVC_EMIT_TESTS_EMITTESTING_H

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/BackendServices.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetParams.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qelv {
namespace testing {

/// A target context of the generation (the register-task factory installed,
/// as the whole library does at load).
inline std::unique_ptr<QELVTargetContext> contextOf(const char* pTarget) {
  backendServices().createRegisterTask = &qelv::createRegisterTask;
  QELVTargetParams params;
  selectTargetParams(params, pTarget);
  QELVTargetOptions options;
  options.setTarget(pTarget);
  return std::unique_ptr<QELVTargetContext>(new QELVTargetContext(params, options));
}

/// Expects the call to end the compilation with a message containing pText
/// and the exit status pStatus.
template <typename F>
void expectFatal(F pCall, const std::string& pText, int pStatus = 1) {
  ::testing::internal::CaptureStderr();
  try {
    pCall();
    ADD_FAILURE() << "no error, expected: " << pText;
  } catch (const onnc::FatalError& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(pText)) << e.what();
    EXPECT_EQ(pStatus, e.status());
  }
  ::testing::internal::GetCapturedStderr();
}

/// A module with one graph to build operators and tensors in.
struct Graph {
  onnc::Module module;
  onnc::ComputeGraph* cg = module.createComputeGraph("g");

  onnc::Tensor* tensor(const std::string& pName, onnc::Value::Type pKind,
                       onnc::Tensor::Dimensions pDims) {
    auto* t = new onnc::Tensor(pName, pKind);
    t->setDimensions(pDims);
    EXPECT_TRUE(cg->addValue(t));
    return t;
  }
  onnc::Tensor* weight(const std::string& pName, onnc::Value::Type pKind,
                       onnc::Tensor::Dimensions pDims) {
    onnc::Tensor* t = tensor(pName, pKind, pDims);
    cg->addOperator<onnc::Initializer>()->addOutput(*t);
    return t;
  }
  onnc::Tensor* input(const std::string& pName, onnc::Value::Type pKind,
                      onnc::Tensor::Dimensions pDims) {
    onnc::Tensor* t = tensor(pName, pKind, pDims);
    cg->addOperator<onnc::InputOperator>()->addOutput(*t);
    return t;
  }
  template <typename Op, typename... Args>
  Op* op(std::vector<onnc::Tensor*> pInputs, std::vector<onnc::Tensor*> pOutputs, Args&&... pArgs) {
    Op* o = cg->addOperator<Op>(std::forward<Args>(pArgs)...);
    for (onnc::Tensor* t : pInputs)
      o->addInput(*t);
    for (onnc::Tensor* t : pOutputs)
      o->addOutput(*t);
    return o;
  }
};

} // namespace testing
} // namespace qelv

#endif
