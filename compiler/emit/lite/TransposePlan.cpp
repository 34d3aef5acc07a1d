//===- TransposePlan.cpp - Lite Transpose plans ------------------------------===//
//
// A Transpose is planned as a short list of layout steps. The support-query
// pass stores the verdict of the plan in QELVTargetContext::supportMap; the
// emission pass reserves room for the steps' results in the output's
// buffer and, when the verdict is true, emits the steps one after the
// other: step k reads what step k - 1 wrote k x S bytes into the output, the
// first reads the input and the last writes the output in its place.
//
// The Lite plans are one step each: "dull" (the layout does not change: a
// copy) for the identity and for swapping H and W when one of them is 1,
// and "C1HWC2_T_HWC" (an unpack of the channel groups into pixels) for
// exchanging the batch or the height with the channels of vector-like
// tensors. Everything else is the CPU's. Plans may also hold the regrouped
// unpack, the pack and the pad and unpad steps (LayoutSteps.cpp), which the
// executor runs as well; no Lite planner makes them.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace lite {

namespace {

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

std::vector<int64_t> foldedDims(const onnc::Tensor& pTensor) {
  std::vector<int64_t> dims = pTensor.dims;
  if (usesRnnLayout(pTensor))
    foldDimsTo4d(dims);
  return dims;
}

std::array<int64_t, 4> shape4(const std::vector<int64_t>& pDims) {
  std::array<int64_t, 4> s{{1, 1, 1, 1}};
  for (size_t i = 0; i < 4 && i < pDims.size(); ++i)
    s[i] = pDims[i];
  return s;
}

/// The permutation completed to the rank with the missing indices in order.
std::vector<int64_t> completedPerm(const onnc::Transpose& pOp, size_t pRank) {
  std::vector<int64_t> perm(pOp.perm.value().begin(), pOp.perm.value().end());
  for (size_t i = perm.size(); i < pRank; ++i)
    perm.push_back(static_cast<int64_t>(i));
  return perm;
}

const char* stepName(int32_t pMode) {
  switch (pMode) {
  case 1: return "dull";
  case 2: return "C1HWC2_T_HWC";
  case 3: return "C1HWC2_T_WHC";
  case 6: return "HWC_T_C1HWC2";
  case 10: return "TP_Pad";
  case 11: return "TP_Unpad";
  default: return nullptr;
  }
}

} // namespace

void selectTransposeStep4d(QELVTargetContext& pContext, std::vector<TransposeStep>& pPlan,
                           const std::vector<int64_t>& pPerm, const std::vector<int64_t>& pIn,
                           const std::vector<int64_t>& pOut, bool pInt8) {
  const std::array<int64_t, 4> in = shape4(pIn), out = shape4(pOut);
  const int64_t n = in[0], c = in[1], h = in[2], w = in[3];
  const int64_t e = pContext.atom_bits / 8 / (pInt8 ? 1 : 2);
  const int64_t limit = pContext.tileChannels();
  const int64_t c1 = ceilDiv(c, e);
  const int64_t align = pContext.surface_align;
  auto perm = [&](int64_t a, int64_t b, int64_t cc, int64_t d) {
    return pPerm.size() == 4 && pPerm[0] == a && pPerm[1] == b && pPerm[2] == cc && pPerm[3] == d;
  };
  // The channel groups of a vector-like tensor read as pixels: the unpack
  // turns them into channels of the other dimension. It reads the groups
  // of every item as one plane, which they are only when their count needs
  // no plane padding.
  const TransposeStep grouped(2, {{1, e * n, 1, c1}}, {{1, c1, 1, e * n}});
  const bool tooWide = limit < n * e / (pInt8 ? 2 : 1) || (c1 > 1 && c1 % align != 0);
  const bool channelMultiple = c % (pInt8 ? 16 : 8) == 0;
  if (perm(0, 1, 2, 3) || (perm(0, 1, 3, 2) && (h == 1 || w == 1))) {
    pPlan.emplace_back(1, in, out);
  } else if (perm(3, 1, 2, 0) && h == 1 && w == 1 && (n < 2 || n % align == 0)) {
    pPlan.push_back(tooWide ? TransposeStep(0, in, out) : grouped);
  } else if (perm(3, 1, 2, 0) && h == 1 && w != 1 && n == 1) {
    pPlan.emplace_back(2, in, out);
  } else if (perm(2, 1, 0, 3) && h == 1 && w == 1 && channelMultiple) {
    pPlan.push_back(tooWide ? TransposeStep(0, in, out) : grouped);
  } else if (perm(2, 1, 0, 3) && ((h == 1 && w == 1) || (h != 1 && w == 1)) && n == 1) {
    pPlan.emplace_back(2, in, out);
  } else {
    pPlan.emplace_back(0, in, out);
  }
}

bool isTransposeSupported(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                          std::vector<TransposeStep>& pPlan) {
  const auto& transpose = static_cast<const onnc::Transpose&>(pOp);
  if (!pOp.getInput(0))
    fatal(1, "Transpose: Cannot get Tensor::Data");
  if (!pOp.getOutput(0))
    fatal(1, "Transpose: Cannot get Tensor::Transposed");
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const std::vector<int64_t> in = foldedDims(x), out = foldedDims(tensorOf(pOp.getOutput(0)));
  if (in.size() != out.size()) {
    QELV_LOG_E("dims_in.size(%d)!=dims_out.size(%d)", static_cast<int>(in.size()),
               static_cast<int>(out.size()));
    return false;
  }
  if (transpose.perm.value().size() > in.size()) {
    QELV_LOG_E("dims_in.size(%d)!=perms.size(%d)", static_cast<int>(in.size()),
               static_cast<int>(transpose.perm.value().size()));
    return false;
  }
  const std::vector<int64_t> perm = completedPerm(transpose, in.size());
  if (in.size() == 2) {
    // A matrix transpose is the CPU's; the identity only plans its copy.
    if (perm[0] == 0 && perm[1] == 1) {
      pPlan.emplace_back(1, shape4(in), shape4(out));
      return false;
    }
    const int64_t g = x.kind() == onnc::Value::kInt8 ? 16 : 8;
    if (in[0] % g == 0 && in[1] % g == 0)
      QELV_LOG_W("Transpose: Not support transpose n, c now, Fallback CPU");
    return false;
  }
  if (in.size() != 4)
    return false;
  selectTransposeStep4d(pContext, pPlan, perm, in, out, x.kind() == onnc::Value::kInt8);
  return !(pPlan.size() == 1 && pPlan[0].mode == 0);
}

bool planTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                   const std::vector<TransposeStep>& pPlan, int32_t pStepBytes) {
  const size_t before = pRecord->regTasks.size();
  const size_t k = pPlan.size();
  int64_t offset = 0;
  const char* name = "";
  for (size_t i = 0; i < k; ++i) {
    const TransposeStep& step = pPlan[i];
    const size_t first = pRecord->regTasks.size();
    bool done = true;
    switch (step.mode) {
    case 0:
      break;
    case 1:
      done = emitTiledCopy(pContext, pRecord, pInput, pOutput);
      break;
    case 2:
      emitUnpackRegtasks(pRecord, pContext, pInput, pOutput, step);
      break;
    case 3:
      done = emitUnpackTransposedRegtasks(pRecord, pContext, pInput, pOutput, step);
      break;
    case 6:
      done = emitPackRegtasks(pRecord, pContext, pInput, pOutput, step);
      break;
    case 10: {
      // The pad copy places rows and columns only: a step that pads the
      // batch or the channels is the CPU's.
      if (step.pads[0] != 0 || step.pads[1] != 0 || step.pads[4] != 0 || step.pads[5] != 0) {
        done = false;
        break;
      }
      // The output read as the step's padded shape.
      onnc::Tensor& out = const_cast<onnc::Tensor&>(pOutput);
      const std::vector<int64_t> dims = out.dims;
      out.dims.assign(step.outShape.begin(), step.outShape.end());
      done = emitPadCopy(pContext, pRecord, pInput, out, step.pads);
      out.dims = dims;
      break;
    }
    case 11: {
      // The input read as the step's shape; the unpad copy takes the
      // amounts as pads, so the removed amounts are negated.
      onnc::Tensor& in = const_cast<onnc::Tensor&>(pInput);
      const std::vector<int64_t> dims = in.dims;
      in.dims.assign(step.inShape.begin(), step.inShape.end());
      std::array<int64_t, 8> crop;
      for (size_t j = 0; j < crop.size(); ++j)
        crop[j] = -step.unpads[j];
      done = emitUnpadCopy(pContext, pRecord, in, pOutput, crop);
      in.dims = dims;
      break;
    }
    default:
      // An unknown step kind adds no task.
      break;
    }
    if (!done) {
      QELV_LOG_W("Transpose step %s runs on the CPU", stepName(step.mode));
      pRecord->regTasks.resize(before);
      return false;
    }
    if (stepName(step.mode))
      name = stepName(step.mode);
    for (size_t t = first; t < pRecord->regTasks.size(); ++t) {
      QELVRegisterTask& task = *pRecord->regTasks[t];
      task.name = std::string("_") + name;
      task.setReg5018TensorAddress(i == 0 ? pInput.getName() : pOutput.getName(),
                                   static_cast<uint32_t>(task.getReg5018Bits0_32() + offset));
      task.setReg4020TensorAddress(pOutput.getName(),
                                   static_cast<uint32_t>(task.getReg4020Bits0_32() +
                                                         (i + 1 == k ? 0 : offset + pStepBytes)));
    }
    offset += pStepBytes;
  }
  return true;
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Transpose& pOp) {
  // Shape tensors (int64, bool) are the CPU's.
  const onnc::Value::Type kind = pOp.getInput(0) ? pOp.getInput(0)->kind() : onnc::Value::kUndefined;
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && kind != onnc::Value::kFloat16 &&
      kind != onnc::Value::kFloat) {
    if (m_Query)
      m_Context->supportMap.emplace(&pOp, false);
    else
      m_Context->reserveOperatorTensors(pOp);
    return;
  }
  std::vector<TransposeStep> plan;
  const bool supported = isTransposeSupported(*m_Context, pOp, plan);
  if (m_Query) {
    m_Context->supportMap.emplace(&pOp, supported);
    return;
  }
  OperatorRecord r = emitTransposePlan(*m_Context, pOp, plan, m_Context->isOperatorSupported(&pOp));
  if (r)
    recordIfEmitted(pOp, r);
}

OperatorRecord emitTransposePlan(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                                 const std::vector<TransposeStep>& pPlan, bool pRun) {
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  // The CPU fallback needs the tensors' memory too.
  pContext.reserveOperatorTensors(pOp);
  std::vector<int64_t> dims = foldedDims(x);
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(x.kind());
  const int32_t c2 = addressGroup(pContext, p);
  if (dims.size() > 1)
    dims[1] = alignUp(dims[1], c2);
  const std::vector<int64_t> perm = completedPerm(static_cast<const onnc::Transpose&>(pOp), dims.size());
  if (perm.size() > 1 && perm[1] >= 0 && static_cast<size_t>(perm[1]) < dims.size())
    dims[perm[1]] = alignUp(dims[perm[1]], c2);
  const int32_t stepBytes = getPaddedElementCount(dims, p.bytes, 0);
  y.data->npuByteSize = pContext.reserveTensorMemory(
      y, std::max<int32_t>(1, static_cast<int32_t>(pPlan.size())) * stepBytes);
  if (!pRun)
    return OperatorRecord();
  OperatorRecord r = newRecord();
  if (!planTranspose(pContext, r, x, y, pPlan, stepBytes))
    return OperatorRecord();
  return r;
}

} // namespace lite
} // namespace qelv
