//===- GraphBuilder.h - Graphs and target contexts for the native tests ---===//
//
// Tests of every layer above the backend build their compute graphs and
// target contexts with these:
//
//     qelv::testing::Graph g;
//     onnc::Tensor* x = g.input("X", onnc::Value::kFloat16, {1, 8, 4, 4});
//     onnc::Tensor* w = g.weight("W", onnc::Value::kFloat16, {8, 8, 1, 1});
//     onnc::Tensor* y = g.tensor("Y", onnc::Value::kFloat16, {1, 8, 4, 4});
//     auto* conv = g.op<onnc::Conv>({x, w}, {y});
//     auto ctx = qelv::testing::makeContext("CORVU V2");
//
// A test that emits register tasks also installs the register-task factory
// (the emitter tests' contextOf in compiler/emit/tests/EmitTesting.h).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_TESTING_GRAPHBUILDER_H
#define QELV_TESTING_GRAPHBUILDER_H

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetParams.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qelv {
namespace testing {

/// A target context of the generation named by pTarget ("CORVU V2", ...).
inline std::unique_ptr<QELVTargetContext> makeContext(const char* pTarget) {
  QELVTargetParams params;
  selectTargetParams(params, pTarget);
  QELVTargetOptions options;
  options.setTarget(pTarget);
  return std::unique_ptr<QELVTargetContext>(new QELVTargetContext(params, options));
}

/// A module with one graph to build operators and tensors in.
struct Graph {
  onnc::Module module;
  onnc::ComputeGraph* cg = module.createComputeGraph("g");

  /// A tensor of the graph (with an empty buffer, as every tensor has).
  onnc::Tensor* tensor(const std::string& pName, onnc::Value::Type pKind,
                       onnc::Tensor::Dimensions pDims) {
    auto* t = new onnc::Tensor(pName, pKind);
    t->setDimensions(pDims);
    EXPECT_TRUE(cg->addValue(t));
    return t;
  }
  /// A tensor that an Initializer writes (a constant).
  onnc::Tensor* weight(const std::string& pName, onnc::Value::Type pKind,
                       onnc::Tensor::Dimensions pDims) {
    onnc::Tensor* t = tensor(pName, pKind, pDims);
    cg->addOperator<onnc::Initializer>()->addOutput(*t);
    return t;
  }
  /// A tensor that an InputOperator writes (a model input).
  onnc::Tensor* input(const std::string& pName, onnc::Value::Type pKind,
                      onnc::Tensor::Dimensions pDims) {
    onnc::Tensor* t = tensor(pName, pKind, pDims);
    cg->addOperator<onnc::InputOperator>()->addOutput(*t);
    return t;
  }
  /// A new operator of the graph reading pInputs and writing pOutputs.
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
