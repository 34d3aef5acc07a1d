//===- ModelServices.cpp - What the backend asks of the compiled model ----===//
//
// The module's build without an output path returns the compiled model in
// memory: the serialised container, or in mini mode the mini model's bytes.
//
//===----------------------------------------------------------------------===//
#include <qelv/BackendServices.h>
#include <qelv/QELVModel.h>

namespace qelv {

namespace {

bool serializeModel(QELVModel& pModel, std::shared_ptr<QELVTensor>& pOut) {
  // The compiled model is handed out once, at the end of a build: the
  // model's records go as the table takes them.
  pOut.reset();
  return pModel.serializeReleasing(pOut);
}

std::shared_ptr<QELVTensor> miniModelBytes(const QELVModel& pModel) { return pModel.miniModelData; }

const bool s_Installed = [] {
  backendServices().serializeModel = &serializeModel;
  backendServices().miniModelBytes = &miniModelBytes;
  return true;
}();

} // namespace

} // namespace qelv
