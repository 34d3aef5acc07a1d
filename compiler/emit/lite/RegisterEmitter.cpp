//===- RegisterEmitter.cpp - The Lite emitter joins the backend -----------===//
//
// Installs the Lite visitor in the backend's service table under the Lite
// slot; the backend makes one for the support-query pass and one for the
// emission pass.
//
//===----------------------------------------------------------------------===//
#include <qelv/BackendServices.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

namespace qelv {
namespace {

const bool s_Installed = [] {
  backendServices().createEmitVisitor[emitterSlot(TargetGeneration::Lite)] =
      [](QELVTargetContext& pContext, bool pQuery) -> onnc::ComputeVisitor* {
    return new lite::QELVRegisterEmitVisitorLite(pContext, pQuery);
  };
  return true;
}();

} // namespace
} // namespace qelv
