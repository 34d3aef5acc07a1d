//===- ComputeVisitor.cpp - Double dispatch over compute operators --------===//
#include <onnc/IR/ComputeVisitor.h>

namespace onnc {

const char* ComputeVisitor::familyName() {
  static const char kName[] = "";
  return kName;
}

const char* ComputeVisitor::getName() const { return familyName(); }

} // namespace onnc
