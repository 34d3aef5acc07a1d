//===- RegisterEmitter.cpp - The T4 emitter joins the backend --------------===//
//
// The T4 emitter installs its visitor in the backend's service table under
// the generation's slot; the backend makes two of them (the support-query
// pass and the emit pass) and createRegisterEmitVisitor finds it there.
//
//===----------------------------------------------------------------------===//
#include <qelv/BackendServices.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

namespace qelv {
namespace {

const bool s_Installed = [] {
  backendServices().createEmitVisitor[emitterSlot(TargetGeneration::T4)] =
      [](QELVTargetContext& pContext, bool pQuery) -> onnc::ComputeVisitor* {
    return new t4::QELVRegisterEmitVisitorT4(pContext, pQuery);
  };
  return true;
}();

} // namespace
} // namespace qelv
