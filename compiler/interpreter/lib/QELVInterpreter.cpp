//===- QELVInterpreter.cpp - The NPU target's host interpreter ------------===//
#include <qelv/interpreter/QELVInterpreter.h>

#include <onnc/Core/PassManager.h>
#include <qelv/BackendServices.h>
#include <qelv/Fatal.h>
#include <qelv/PipelineSteps.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/interpreter/InterpreterPass.h>

namespace onnc {

Interpreter::~Interpreter() { delete m_Visitor; }

} // namespace onnc

namespace qelv {

namespace {

std::string typeOf(const onnc::ComputeOperator& pOp) {
  const onnc::StringRef type = pOp.getTypeName();
  return type.data() ? type.str() : std::string("(null)");
}

} // namespace

QELVInterpreterVisitor::~QELVInterpreterVisitor() {}

void QELVInterpreterVisitor::visitActivation(onnc::ComputeOperator& pOp) {
  if (onnc::Relu::isKind(&pOp) || onnc::Clip::isKind(&pOp) || onnc::PRelu::isKind(&pOp) ||
      onnc::LeakyRelu::isKind(&pOp) || onnc::Elu::isKind(&pOp) || onnc::Add::isKind(&pOp) ||
      onnc::Mul::isKind(&pOp)) {
    execute(pOp);
    return;
  }
  fatal(1, "Meet unsupported activation:%s", typeOf(pOp).c_str());
}

void QELVInterpreterVisitor::visit(ConvActivation& pOp) {
  execute(pOp.conv);
  visitActivation(*pOp.activation);
  if (pOp.secondActivation)
    visitActivation(*pOp.secondActivation);
}

void QELVInterpreterVisitor::visit(ConvTransposeActivation& pOp) {
  execute(pOp.convTranspose);
  visitActivation(*pOp.activation);
}

void QELVInterpreterVisitor::visit(TransposeReshape& pOp) { execute(pOp.transpose); }

void QELVInterpreterVisitor::visit(ArithActivation& pOp) {
  if (!onnc::Add::isKind(pOp.arith) && !onnc::Mul::isKind(pOp.arith))
    fatal(1, "Meet unsupported arith:%s", typeOf(*pOp.arith).c_str());
  execute(*pOp.arith);
  visitActivation(*pOp.activation);
}

QELVInterpreter::~QELVInterpreter() {}

onnc::Interpreter* createQELVInterpreter(onnc::TargetBackend&, uint32_t pGeneration) {
  return new QELVInterpreter(new QELVInterpreterVisitor(pGeneration));
}

namespace {

const bool s_Installed = [] {
  backendServices().createInterpreter = &createQELVInterpreter;
  return true;
}();

void addInterpreterPassStep(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new InterpreterPass(pArgs.backend, pArgs.options, pArgs.writer), pArgs.backend);
}

} // namespace

} // namespace qelv

QELV_PIPELINE_STEP(InterpreterPass, qelv::addInterpreterPassStep);
