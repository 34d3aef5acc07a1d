//===- RegisterEmitter.cpp - The V2 emitter joins the backend --------------===//
//
// Every generation's emitter folder installs its visitor in the backend's
// service table under the generation's slot; the backend and
// createRegisterEmitVisitor find it there.
//
//===----------------------------------------------------------------------===//
#include <qelv/BackendServices.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>

namespace qelv {
namespace {

const bool s_Installed = [] {
  backendServices().createEmitVisitor[emitterSlot(TargetGeneration::V2)] =
      [](QELVTargetContext& pContext, bool pQuery) -> onnc::ComputeVisitor* {
    return new v2::QELVRegisterEmitVisitorV2(pContext, pQuery);
  };
  return true;
}();

} // namespace
} // namespace qelv
