//===- Upsample.cpp - Lite nearest-neighbour Resize and Tile ---------------===//
//
// The post-processing stage expands each source element into a kernel of
// kW x kH destination positions placed with strides sW, sH. A nearest
// Resize by whole factors is that expansion with kernel = stride = factor;
// a Tile is the same where every repeated axis has one element (elsewhere a
// tile repeats the whole plane, which the expansion does not do). One task
// per batch item.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace lite {

namespace {

// Drops the const of the graph's accessors. The result is dereferenced at once, so the value must
// not be null.
onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

// Keeps the order of dims4 (batch, channels, H, W) and narrows each size to 32 bits, the width the
// plans and register fields are computed in.
std::array<int32_t, 4> dims32(const onnc::Tensor& pTensor) {
  const std::array<int64_t, 4> d = dims4(pTensor);
  return {{static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2]),
           static_cast<int32_t>(d[3])}};
}

/// Kernel and stride of one axis from its sizes: the whole factor when the
/// output is a multiple of the input within the limits; {0, 0} otherwise.
std::array<int32_t, 2> planAxis(const QELVTargetContext& pContext, int32_t pIn, int32_t pOut) {
  // An input of 5 and an output of 15 give {3, 3}; an output of 12 leaves a remainder and gives
  // {0, 0}. The test for pIn <= 0 must stay first, since it guards the division.
  const int32_t limit = std::min(pContext.poolKernelLimit(), 8);
  if (pIn <= 0 || pOut % pIn != 0 || pOut / pIn > limit)
    return {{0, 0}};
  return {{pOut / pIn, pOut / pIn}};
}

} // namespace

// Slots 0 to 2 hold the input's W, H and C, 3 to 5 the output's, 6 and 7 the kernel's W and H, 8
// and 9 the strides. Slots 10 to 13 are the top, bottom, left and right pads, left at zero. Both
// arrays are in batch, C, H, W order; the batch factor is not used, as emitUpsample makes one task
// per item.
UpsampleRecord planUpsampleByFactor(const std::array<int32_t, 4>& pIn,
                                    const std::array<int32_t, 4>& pFactors) {
  UpsampleRecord r{};
  r[0] = pIn[3];
  r[1] = pIn[2];
  r[2] = pIn[1];
  r[3] = pIn[3] * pFactors[3];
  r[4] = pIn[2] * pFactors[2];
  r[5] = pIn[1] * pFactors[1];
  r[6] = r[8] = pFactors[3];
  r[7] = r[9] = pFactors[2];
  return r;
}

// Fills the same slots as planUpsampleByFactor but derives the factors from the two shapes. An
// axis that planAxis cannot express leaves kernel and stride 0, which emitUpsample takes as a
// refusal.
UpsampleRecord planUpsampleBySize(const QELVTargetContext& pContext,
                                  const std::array<int32_t, 4>& pIn,
                                  const std::array<int32_t, 4>& pOut) {
  UpsampleRecord r{};
  r[0] = pIn[3];
  r[1] = pIn[2];
  r[2] = pIn[1];
  r[3] = pOut[3];
  r[4] = pOut[2];
  r[5] = pOut[1];
  const std::array<int32_t, 2> w = planAxis(pContext, pIn[3], pOut[3]);
  const std::array<int32_t, 2> h = planAxis(pContext, pIn[2], pOut[2]);
  r[6] = w[0];
  r[8] = w[1];
  r[7] = h[0];
  r[9] = h[1];
  return r;
}

void setupUpsampleStage(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                        const QELVPrecisionInfo& pInfo, const UpsampleRecord& pRecord) {
  const QELVPrecisionInfo q = pContext.getPrecisionInfo(onnc::Value::kInt16);
  const int32_t inW = pRecord[0], inH = pRecord[1], kW = pRecord[6], kH = pRecord[7];
  const int32_t sW = pRecord[8], sH = pRecord[9];
  const int32_t top = pRecord[10], bottom = pRecord[11], left = pRecord[12], right = pRecord[13];
  // Channels are rounded up to whole address groups, so the channel fields below cover the padding
  // channels of the last group too.
  const int32_t ca = alignUp(pRecord[2], addressGroup(pContext, pInfo));
  // The last source element starts at (inW - 1) * sW and covers kW positions. With inW 5 and
  // kernel and stride 3 that is 3 + 4 * 3 = 15 columns, less the pads.
  const int32_t w2 = kW + (inW - 1) * sW - left - right;
  const int32_t h2 = kH + (inH - 1) * sH - top - bottom;
  bypassStageUnits(pContext, pTask);
  pTask.setReg5048Bits12_1(1);
  pTask.setReg4010Bits26_3(static_cast<uint32_t>(q.prec_code));
  pTask.setReg4010Bits0_2(static_cast<uint32_t>(pInfo.stage_code));
  pTask.setReg4010Bits29_3(static_cast<uint32_t>(pInfo.prec_code));
  pTask.setReg5044Bits15_3(static_cast<uint32_t>(q.prec_code));
  pTask.setReg5044Bits5_2(static_cast<uint32_t>(pInfo.stage_code));
  pTask.setReg5048Bits0_3(static_cast<uint32_t>(kW - right - 1));
  pTask.setReg5048Bits3_3(static_cast<uint32_t>(kH - top - 1));
  pTask.setReg5048Bits6_3(static_cast<uint32_t>(sW - 1));
  pTask.setReg5048Bits9_3(static_cast<uint32_t>(sH - 1));
  pTask.setReg5064Bits0_3(static_cast<uint32_t>(left));
  pTask.setReg5064Bits4_3(static_cast<uint32_t>(bottom));
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(w2 - 1));
  pTask.setReg4034Bits0_13(static_cast<uint32_t>(inH - 1));
  pTask.setReg403CBits0_13(static_cast<uint32_t>(ca - 1));
  pTask.setReg403CBits16_13(static_cast<uint32_t>(ca - 1));
  pTask.setReg500CBits0_13(static_cast<uint32_t>(inW - 1));
  pTask.setReg5010Bits0_13(static_cast<uint32_t>(inH - 1));
  // The channel count is restated in int16 units, matching the int16 precision code set above: 32
  // one-byte channels make 16 units, stored as 15 because the size fields hold the count minus
  // one.
  pTask.setReg5014Bits0_13(static_cast<uint32_t>(ca * pInfo.bytes / q.bytes - 1));
  // Line and surface steps come from the bare w2 and h2, without plane alignment: 15 columns by 6
  // rows give 15 and 90. This is why emitUpsample turns down outputs of several channel groups
  // whose plane would need padding.
  pTask.setReg4024Bits3_29(static_cast<uint32_t>(w2));
  pTask.setReg40C0Bits3_29(static_cast<uint32_t>(h2 * w2));
  // From here on fields are derived by reading back earlier ones, so the 5048 and 4034 fields must
  // already be set.
  pTask.setReg4050Bits8_3(pTask.getReg5048Bits3_3());
  // The field holds inH - 1, so nonzero means more than one source row. Then the vertical stride
  // sets the gaps; a single row has no following row and uses the kernel height instead.
  if (pTask.getReg4034Bits0_13() != 0) {
    pTask.setReg4050Bits2_3(pTask.getReg5048Bits9_3() - static_cast<uint32_t>(bottom));
    pTask.setReg4050Bits5_3(pTask.getReg5048Bits9_3());
  } else {
    pTask.setReg4050Bits2_3(pTask.getReg4050Bits8_3());
    pTask.setReg4050Bits5_3(pTask.getReg4050Bits8_3());
  }
  // Turns the row counts just stored into elements by multiplying by the output width: a vertical
  // stride of 3 stores 2, and with w2 at 15 and no bottom pad both fields become 30.
  pTask.setReg4038Bits0_13(pTask.getReg4050Bits2_3() * static_cast<uint32_t>(w2));
  pTask.setReg4038Bits16_13(pTask.getReg4050Bits5_3() * static_cast<uint32_t>(w2));
  // The input's planes may be padded in memory; this is the number of elements to skip after each
  // one. It is 0 when inW * inH is already aligned.
  pTask.setReg504CBits3_29(
      static_cast<uint32_t>(alignedPlane(pContext, inH, inW) - int64_t(inW) * inH));
}

// Every refusal happens before the first task is created, so a false result leaves the record as
// it was.
bool emitUpsample(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                  const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                  const UpsampleRecord& pPlan) {
  const int32_t kW = pPlan[6], kH = pPlan[7], sW = pPlan[8], sH = pPlan[9];
  if (kW < 1 || kH < 1 || sW < 1 || sH < 1)
    return false;
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pInput.kind());
  const int32_t group = addressGroup(pContext, p);
  const std::array<int32_t, 4> in = dims32(pInput), out = dims32(pOutput);
  const int32_t w2 = kW + (pPlan[0] - 1) * sW, h2 = kH + (pPlan[1] - 1) * sH;
  // The expansion writes the planes of its channel groups H'' x W'' apart:
  // the output's layout when that plane needs no padding, or when one
  // group holds every channel.
  if (w2 != out[3] || h2 != out[2] || pPlan[5] != pPlan[2] ||
      (alignedPlane(pContext, h2, w2) != h2 * w2 && in[1] > group))
    return false;
  const int32_t ca = alignUp(in[1], group);
  // Distance in bytes between batch items, with channels and plane both padded. Widening ca first
  // keeps the product in 64 bits; item n then starts at n times this distance in its own tensor.
  const int64_t inItem = int64_t(ca) * alignedPlane(pContext, in[2], in[3]) * p.bytes;
  const int64_t outItem = int64_t(ca) * alignedPlane(pContext, out[2], out[3]) * p.bytes;
  for (int32_t n = 0; n < in[0]; ++n) {
    TaskPtr task = pContext.createRegisterTask();
    setupUpsampleStage(pContext, *task, p, pPlan);
    task->setReg5018TensorAddress(pInput.getName(), static_cast<uint32_t>(n * inItem));
    task->setReg4020TensorAddress(pOutput.getName(), static_cast<uint32_t>(n * outItem));
    task->setReg5048Bits13_1(0);
    task->setReg5064Bits16_16(0);
    task->setReg5034Bits0_1(1);
    pRecord->regTasks.push_back(task);
  }
  return true;
}

// Emits nothing during the query pass or for a Resize that isResizeSupported refuses. The check
// also guarantees the four whole scales, or the matching sizes, that the code below reads without
// testing again.
void QELVRegisterEmitVisitorLite::visit(const onnc::Resize& pOp) {
  if (m_Query || !isResizeSupported(*m_Context, pOp))
    return;
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  const std::array<int32_t, 4> in = dims32(x);
  UpsampleRecord plan;
  // Same precedence as in isResizeSupported: float scales win, and otherwise the factors follow
  // from the shapes. Changing the order in one place only would plan from values that were not
  // checked.
  const onnc::Tensor* scales = pOp.getNumOfInputs() > 2 ? &tensorOf(pOp.getInput(2)) : nullptr;
  if (scales && hasData(scales) && scales->kind() == onnc::Value::kFloat) {
    const std::vector<float> s = valuesOf<float>(*scales);
    std::array<int32_t, 4> factors;
    for (int i = 0; i < 4; ++i)
      factors[i] = static_cast<int32_t>(s[i]);
    plan = planUpsampleByFactor(in, factors);
  } else {
    plan = planUpsampleBySize(*m_Context, in, dims32(y));
  }
  OperatorRecord r = newRecord();
  if (emitUpsample(r, *m_Context, x, y, plan))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Tile& pOp) {
  if (m_Query || !isTileSupported(pOp))
    return;
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  // Indexing four values relies on isTileSupported having accepted the repeats as int64 data with
  // a first dimension of 4.
  const std::vector<int64_t> r64 = valuesOf<int64_t>(tensorOf(pOp.getInput(1)));
  const std::array<int32_t, 4> in = dims32(x);
  std::array<int32_t, 4> repeats;
  for (int i = 0; i < 4; ++i)
    repeats[i] = static_cast<int32_t>(r64[i]);
  // Repeating a plane of more than one element along an axis tiles it,
  // which the expansion (every element repeated in place) does not.
  if ((repeats[2] > 1 && in[2] > 1) || (repeats[3] > 1 && in[3] > 1))
    return;
  OperatorRecord r = newRecord();
  // With one element on each repeated axis, repeats act as plain factors: a 1x8x1x1 input with
  // repeats 1, 1, 4, 4 gets a 4 x 4 kernel that fills the whole output plane. The record is kept
  // only if emission succeeds.
  if (emitUpsample(r, *m_Context, x, tensorOf(pOp.getOutput(0)), planUpsampleByFactor(in, repeats)))
    recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
