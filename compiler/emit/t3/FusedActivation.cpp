//===- FusedActivation.cpp - Activations fused into a T3 task --------------===//
//
// The post-processing stage of the element-wise emitters serves the fused
// activations; until it takes a class, the answer -1 leaves the fused
// operator to the CPU (the convolution visits refuse it).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

namespace qelv {
namespace t3 {

int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct,
                        const Task& pTask, const OutputWindow& pWindow) {
  (void)pContext;
  (void)pAct;
  (void)pTask;
  (void)pWindow;
  return -1;
}

} // namespace t3
} // namespace qelv
