//===- ModelExportPass.cpp - Writing the compiled model to a file ---------===//
#include "ModelBuild.h"

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/Directory.h>
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/Path.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/model/ModelPasses.h>

namespace qelv {

QELVModelExportPass::ReturnType QELVModelExportPass::runOnModule(onnc::Module& pModule) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  std::shared_ptr<QELVModel> model = m_Context ? m_Context->model : nullptr;
  if (!model)
    return kModuleNoChanged;

  const onnc::Path& out = m_Context->outputPath;
  onnc::Path destination;
  if (onnc::isDirectory(out))
    destination = out + onnc::Path(modelFileName(pModule, "out", ".qelv"));
  else
    destination = out;
  if (!model->exportModel(destination.native(), true)) {
    QELV_LOG_E("failed to export the compiled model to %s", qelv::quoted(destination.native()).c_str());
    return kPassFailure;
  }
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());
  return kModuleNoChanged;
}

namespace {
void addModelExport(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVModelExportPass(pArgs.context), pArgs.backend);
}
} // namespace
QELV_PIPELINE_STEP(QELVModelExportPass, addModelExport);

} // namespace qelv
