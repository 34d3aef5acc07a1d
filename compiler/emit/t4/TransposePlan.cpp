//===- TransposePlan.cpp - T4 transpose plans -----------------------------===//
//
// A Transpose or a Reshape of a tensor in the channel-group layout is a
// short chain of re-layout steps between the packed layout and plain
// orders. The plans here are those whose every step has a T4 task
// programme; any other Transpose or Reshape stays on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/T4Emitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <string>

namespace qelv {
namespace t4 {

namespace {

enum Mode {
  kDull = 1,
  kC1HWC2_T_HWC,
  kC1HWC2_T_WHC,
  kC1HWC2_T_CHW,
  kC1HWC2_T_CWH,
  kHWC_T_C1HWC2,
  kCHW_T_C1HWC2,
  kCHW_T_HWC,
  kHWC_T_CHW,
  kTP_Pad,
  kTP_Unpad
};

/// The registers of the two address patches of a T4 copy task.
const uint16_t kSourceAddress = 0x5018;
const uint16_t kDestinationAddress = 0x4018;

/// Re-points an address patch at pName, pDelta bytes further.
void moveAddress(QELVRegisterTask& pTask, uint16_t pReg, const std::string& pName, int64_t pDelta) {
  const auto it = pTask.patches.find(QELVRegisterTask::patchKey(pReg));
  if (it == pTask.patches.end())
    return;
  const uint32_t value = static_cast<uint32_t>(static_cast<int64_t>(it->second.value) + pDelta);
  if (pReg == kSourceAddress)
    pTask.setReg5018TensorAddress(pName, value, 0, 0, 0);
  else
    pTask.setReg4020TensorAddress(pName, value, 0, 0, 0);
}

/// The tensor with the step's shape in place of its dims.
std::shared_ptr<onnc::Tensor> reshaped(const onnc::Tensor& pTensor, const std::vector<int64_t>& pShape) {
  std::shared_ptr<onnc::Tensor> t = cloneTensorShared(pTensor);
  if (pShape.size() == 4)
    t->dims = pShape;
  return t;
}

bool emitStep(QELVOperator& pRecord, const QELVTargetContext& pContext, const onnc::Tensor& pIn,
              const onnc::Tensor& pOut, const TransposeStep& pStep, uint8_t pLane) {
  std::shared_ptr<QELVTensor> in = toQelvTensor(pIn);
  std::shared_ptr<QELVTensor> out = toQelvTensor(pOut);
  switch (pStep.mode) {
  case kDull:
    return true;
  case kC1HWC2_T_HWC:
    return emitUnpackRegtasks(pRecord, pContext, *in, *out, pStep);
  case kC1HWC2_T_WHC:
    return emitUnpackTransposedRegtasks(pRecord, pContext, *in, *out, pStep);
  case kC1HWC2_T_CHW:
    return emitC1HWC2_CHW_regtasks(pRecord, pContext, *in, *out, pStep, pLane);
  case kC1HWC2_T_CWH:
    return emitC1hwc2ToCwhTasks(pRecord, pContext, *in, *out, pStep, pLane);
  case kHWC_T_C1HWC2:
    return emitPackRegtasks(pRecord, pContext, *in, *out, pStep);
  case kCHW_T_C1HWC2:
    return emitCHW_C1HWC2_regtasks(pRecord, pContext, *in, *out, pStep, pLane);
  case kTP_Pad:
    relayoutConstTensor(pRecord, pContext, *reshaped(pIn, pStep.inShape),
                        *reshaped(pOut, pStep.outShape), pStep.extra1);
    return true;
  case kTP_Unpad:
    return emitUnpadPieces(pRecord, pContext, *reshaped(pIn, pStep.inShape),
                           *reshaped(pOut, pStep.outShape), pStep.extra2);
  default:
    QELV_LOG_I("Transpose: the step %s has no T4 programme",
               pStep.mode >= 1 && pStep.mode <= 11 ? kTransposeModeNames[pStep.mode - 1] : "?");
    return false;
  }
}

} // namespace

std::vector<TransposeStep> buildReshapeSteps(const QELVTargetContext& pContext,
                                             const onnc::ComputeOperator& pReshape,
                                             std::string& pWhy) {
  (void)pContext;
  std::vector<TransposeStep> steps;
  pWhy.clear();
  if (pReshape.getNumOfInputs() == 0 || pReshape.getNumOfOutputs() == 0) {
    pWhy = "a reshape without input or output";
    return steps;
  }
  const auto& x = *static_cast<const onnc::Tensor*>(pReshape.getInput(0));
  const auto& y = *static_cast<const onnc::Tensor*>(pReshape.getOutput(0));
  if (x.dims.size() != 4 || y.dims.size() != 4) {
    pWhy = "the lane steps re-lay 4-D features only";
    return steps;
  }
  const int bytes = onnc::getElementSize(x.kind());
  if (!copyKeepsValues(x, y) || !(x.kind() == onnc::Value::kInt8 || x.kind() == onnc::Value::kFloat16)) {
    pWhy = "the lane steps move int8 or float16 elements of one quantisation";
    return steps;
  }
  // The channel planes of the unpacked input lie one after another without
  // a gap when the channels and the planes are whole lanes on both sides:
  // then the planes in the order of the input are the output's planes in
  // its own shape, and the pack reads them as they are.
  std::pair<int64_t, int64_t> factors;
  if (!findReshapeFactorization(x.dims, y.dims, factors, bytes == 1)) {
    pWhy = "the channels or the channel planes are not whole lanes on both sides";
    return steps;
  }
  if (x.dims == y.dims) {
    pWhy = "a reshape that keeps the shape moves nothing";
    return steps;
  }
  steps.emplace_back(kC1HWC2_T_CHW, x.dims, x.dims, StrideOverrides());
  steps.emplace_back(kCHW_T_C1HWC2, y.dims, y.dims, StrideOverrides());
  return steps;
}

std::vector<TransposeStep> buildTransposeSteps(const QELVTargetContext& pContext,
                                               const onnc::ComputeOperator& pTranspose,
                                               std::string& pWhy) {
  std::vector<TransposeStep> steps;
  const auto* op = dynamic_cast<const onnc::Transpose*>(&pTranspose);
  if (op == nullptr || pTranspose.getNumOfInputs() == 0 || pTranspose.getNumOfOutputs() == 0) {
    pWhy = "no input or output";
    return steps;
  }
  const auto& x = *static_cast<const onnc::Tensor*>(pTranspose.getInput(0));
  const auto& y = *static_cast<const onnc::Tensor*>(pTranspose.getOutput(0));
  const std::vector<int64_t> perm = op->perm.value();
  if (x.dims.size() != 4 || y.dims.size() != 4) {
    pWhy = "the lane steps turn 4-D features only";
    return steps;
  }
  if (perm != std::vector<int64_t>{0, 1, 3, 2}) {
    std::string text;
    for (int64_t p : perm)
      text += (text.empty() ? "" : ", ") + std::to_string(p);
    pWhy = "perm [" + text + "]: the lane steps swap height and width only ([0, 1, 3, 2])";
    return steps;
  }
  // Height and width change places inside every channel plane: each group
  // is unpacked into its planes turned (CWH) and packed again. The lane
  // tasks take 8- and 16-bit elements, planes of whole lanes and surfaces
  // the 16-bit counts hold.
  const int bytes = onnc::getElementSize(x.kind());
  if ((bytes != 1 && bytes != 2) || x.kind() != y.kind()) {
    pWhy = "the lane steps move 8- and 16-bit elements of one type only";
    return steps;
  }
  // The steps move codes as they are.
  if (!copyKeepsValues(x, y)) {
    pWhy = "an output in another quantisation than the input (the steps move the codes as they are)";
    return steps;
  }
  const int64_t lanes = bytes == 1 ? 16 : 8;
  const int64_t plane = x.dims[2] * x.dims[3];
  if (x.dims[2] < 2 || x.dims[3] < 2 || plane % lanes != 0 || plane > 65535) {
    pWhy = "a channel plane of " + std::to_string(plane) + " elements: the lane steps take planes of at least 2 x 2, whole lanes of " +
           std::to_string(lanes) + " and at most 65535 elements";
    return steps;
  }
  (void)pContext;
  const std::vector<int64_t>& d = x.dims;
  const std::vector<int64_t> turned{d[0], d[1], d[3], d[2]};
  steps.emplace_back(kC1HWC2_T_CWH, d, turned, StrideOverrides());
  steps.emplace_back(kCHW_T_C1HWC2, turned, turned, StrideOverrides());
  return steps;
}

bool planTranspose(QELVOperator& pRecord, const QELVTargetContext& pContext,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                   const std::vector<TransposeStep>& pSteps, int32_t pStepBytes) {
  const uint8_t lane = pInput.kind() == onnc::Value::kInt8 ? 1 : 0;
  const size_t start = pRecord.regTasks.size();
  for (size_t k = 0; k < pSteps.size(); ++k) {
    const size_t first = pRecord.regTasks.size();
    const onnc::Tensor& in = k == 0 ? pInput : pOutput;
    if (!emitStep(pRecord, pContext, in, pOutput, pSteps[k], lane)) {
      pRecord.regTasks.resize(start);
      return false;
    }
    // Step k reads slot k (the input itself for the first) and writes slot
    // k + 1, the last the output itself.
    const int64_t readAt = k == 0 ? 0 : static_cast<int64_t>(pStepBytes) * static_cast<int64_t>(k);
    const int64_t writeAt =
        k + 1 == pSteps.size() ? 0 : static_cast<int64_t>(pStepBytes) * static_cast<int64_t>(k + 1);
    const int mode = pSteps[k].mode;
    for (size_t i = first; i < pRecord.regTasks.size(); ++i) {
      QELVRegisterTask& t = *pRecord.regTasks[i];
      t.name = std::string("_") + (mode >= 1 && mode <= 11 ? kTransposeModeNames[mode - 1] : "");
      moveAddress(t, kSourceAddress, in.getName(), readAt);
      moveAddress(t, kDestinationAddress, pOutput.getName(), writeAt);
    }
  }
  return true;
}

} // namespace t4
} // namespace qelv
