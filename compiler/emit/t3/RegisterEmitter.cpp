//===- RegisterEmitter.cpp - The T3 emitter joins the backend --------------===//
//
// Installs the T3 visitor in the backend's service table under the T3 slot;
// the backend makes the support-query and the emit visitor from it.
//
//===----------------------------------------------------------------------===//
#include <qelv/BackendServices.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

namespace qelv {
namespace {

const bool s_Installed = [] {
  backendServices().createEmitVisitor[emitterSlot(TargetGeneration::T3)] =
      [](QELVTargetContext& pContext, bool pQuery) -> onnc::ComputeVisitor* {
    return new t3::QELVRegisterEmitVisitorT3(pContext, pQuery);
  };
  return true;
}();

} // namespace
} // namespace qelv
