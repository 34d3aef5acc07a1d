//===- Interpreter.h - A target's host interpreter ------------------------===//
//
// onnc::Interpreter holds the compute visitor that executes a compiled graph
// on the host, one operator per visit. A target backend makes one on request
// (onnc::TargetBackend::createInterpreter); the interpreter owns its visitor
// and frees it with itself.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_INTERPRETER_INTERPRETER_H
#define ONNC_INTERPRETER_INTERPRETER_H

namespace onnc {

class ComputeVisitor;

class Interpreter {
public:
  /// Takes ownership of pVisitor (may be null).
  explicit Interpreter(ComputeVisitor* pVisitor = nullptr) : m_Visitor(pVisitor) {}
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;
  virtual ~Interpreter();

  ComputeVisitor* getVisitor() const { return m_Visitor; }

private:
  ComputeVisitor* m_Visitor;
};

} // namespace onnc

#endif
