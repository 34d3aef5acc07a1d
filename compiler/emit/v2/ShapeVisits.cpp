//===- ShapeVisits.cpp - V2 visits of shape and activation operators ------===//
//
// The V2 visits of Pad, BatchNormalization, Resize, Split, Slice, Concat and
// of the piece-wise linear activations (Relu, ThresholdedRelu, LeakyRelu,
// Clip, PRelu): whether the NPU takes the operator, what the emitter needs
// prepared (converted constants, the activation tiles), the emitter, and
// the record. A visit that the NPU cannot take records nothing and the
// operator runs on the CPU; so does one whose emitter made no task.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/common/Nc1hwc2Pack.h>

#include <cfloat>
#include <cstring>

namespace qelv {
namespace v2 {

namespace {

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

/// Channel atom of an element kind's precision.
int32_t atomOf(QELVTargetContext& pContext, int pKind) {
  return channelAtom(pContext, pContext.getPrecisionInfo(pKind).bytes);
}

/// The axis attribute counted from the end when negative.
int32_t normalisedAxis(int64_t pAxis, size_t pRank) {
  return static_cast<int32_t>(pAxis < 0 ? pAxis + static_cast<int64_t>(pRank) : pAxis);
}

/// The first value of a constant float input (float32 or float16), or
/// pDefault when the input is absent or holds no data.
float firstFloat(const onnc::ComputeOperator& pOp, unsigned pIndex, float pDefault) {
  if (pOp.getNumOfInputs() <= pIndex || !pOp.getInput(pIndex))
    return pDefault;
  const onnc::Tensor& t = tensorOf(pOp.getInput(pIndex));
  if (!t.data || !t.data->bytes())
    return pDefault;
  if (t.kind() == onnc::Value::kFloat && t.data->size >= 4) {
    float v;
    std::memcpy(&v, t.data->bytes(), 4);
    return v;
  }
  if (t.kind() == onnc::Value::kFloat16 && t.data->size >= 2) {
    uint16_t h;
    std::memcpy(&h, t.data->bytes(), 2);
    return halfBitsToFloat(h);
  }
  return pDefault;
}

//===----------------------------------------------------------------------===//
// Activation tiles
//===----------------------------------------------------------------------===//

/// The extents of one surface pass along the axis its split plan cuts.
struct SurfaceSplit {
  int32_t mode = kSplitNone;
  int32_t firstEnd = 0, middleEnd = 0, first = 0, middle = 0;
};

/// Cuts X into the tiles of one batch item and surface pass pParts and
/// calls pBody(tile, surface index, surface mask) for each, height
/// outermost, channels innermost.
template <typename Body>
void forEachActivationTile(QELVTargetContext& pContext, const onnc::Tensor& pX, int32_t pAligned,
                           int32_t pBatch, int32_t pParts, Body pBody) {
  const std::array<int32_t, 4> d = dims4(pX);
  const int32_t h = d[2], w = d[3], ca = pAligned;
  const SplitPlan plan =
      pContext.planSplit(h, w, ca, pParts, pContext.getPrecisionInfo(pX.kind()));
  int32_t mask = 1;
  if (plan.mode != kSplitNone)
    mask = pParts <= 0 ? 0 : pParts == 1 ? 1 : pParts == 2 ? 3 : 7;
  int32_t th = pContext.tileHeight(), tw = pContext.tileWidth(), tc = pContext.tileChannels();
  const int32_t t = plan.pieceSize, u = plan.remainder;
  SurfaceSplit split;
  split.mode = plan.mode;
  int32_t x0 = 0, v = 0;
  auto remainderSteps = [&](int32_t pExtent) { return u != 0 ? (pExtent % (t * pParts)) / u : 0; };
  if (plan.mode == kSplitChannels) {
    v = remainderSteps(ca);
    x0 = std::min(t, tc);
    tc = x0 + (v > 0 ? u : 0);
  } else if (plan.mode == kSplitHeight) {
    x0 = std::min(th, t);
    v = remainderSteps(h);
    th = x0 + (v > 0 ? u : 0);
  } else if (plan.mode == kSplitWidth) {
    x0 = std::min(tw, t);
    v = remainderSteps(w);
    tw = x0 + (v > 0 ? u : 0);
  }
  split.firstEnd = t + (v > 0 ? u : 0);
  split.middleEnd = u * v + 2 * t;
  split.first = x0 + (v > 0 ? u : 0);
  split.middle = x0 + (v > 1 ? u : 0);
  const bool splits = pParts != 1 && plan.mode != kSplitNone;
  if (h <= 0 || ca <= 0)
    return;
  for (int32_t y = 0; y < h; y += th)
    for (int32_t x = 0; x < w; x += tw)
      for (int32_t c = 0; c < ca; c += tc) {
        int32_t index = 0;
        if (splits) {
          int32_t* extent = plan.mode == kSplitChannels ? &tc : plan.mode == kSplitHeight ? &th : &tw;
          const int32_t at = plan.mode == kSplitChannels ? c : plan.mode == kSplitHeight ? y : x;
          if (at < split.firstEnd) {
            *extent = split.first;
          } else if (at < split.middleEnd) {
            *extent = split.middle;
            index = 1;
          } else {
            index = 2;
          }
        }
        ActivationTile tile;
        tile.n = pBatch;
        tile.hExtent = std::min(th, h - y);
        tile.wExtent = std::min(tw, w - x);
        tile.cExtent = std::min(tc, ca - c);
        tile.hStart = y;
        tile.wStart = x;
        tile.cStart = c;
        pBody(tile, index, mask);
      }
}

/// Whether a task of its own computes the activation; logs why not.
bool hasStandaloneForm(const onnc::ComputeOperator& pOp) {
  const char* why = standaloneActivationRefusal(pOp);
  if (why != nullptr)
    QELV_LOG_W("V2 %s %s stays on the CPU: %s", pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getName().str()).c_str(), why);
  return why == nullptr;
}

/// The tasks of a stand-alone activation: every batch item, once per
/// surface pass the context asks for.
template <typename Activation>
bool emitActivationTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         const Activation& pOp, onnc::Tensor* pSlope, float pA, float pB,
                         float pC) {
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  const int32_t ca = alignUp(dims4(x)[1], atomOf(pContext, y.kind()));
  std::vector<int32_t> passes{1};
  if (pContext.multiSurface) {
    if (pContext.multiSurfaceModes & 2)
      passes.push_back(2);
    if (pContext.multiSurfaceModes & 4)
      passes.push_back(3);
  }
  const int32_t batches = x.dims.empty() ? 1 : static_cast<int32_t>(x.dims[0]);
  bool programmed = true;
  for (int32_t i = 0; i < batches; ++i)
    for (int32_t m : passes)
      forEachActivationTile(pContext, x, ca, i, m,
                            [&](const ActivationTile& pTile, int32_t pIndex, int32_t pMask) {
                              TaskPtr task = pContext.createRegisterTask();
                              if (emitActivation(pContext, pOp, pSlope, task, pTile, pA, pB, pC) != 0)
                                programmed = false;
                              task->core = m;
                              task->surfaceIndex = pIndex;
                              task->surfaceMask = pMask;
                              pRecord->regTasks.push_back(task);
                            });
  // A tile without its activation would write the input through: the
  // operator stays on the CPU.
  if (!programmed)
    pRecord->regTasks.clear();
  return programmed;
}

} // namespace

//===----------------------------------------------------------------------===//
// Constants the visits convert
//===----------------------------------------------------------------------===//

} // namespace v2
} // namespace qelv

bool QELVTargetContext::prepareConcatConstant(onnc::Tensor& pTensor,
                                              const std::string& pDtypeName) {
  using namespace qelv;
  if (pTensor.kind() != onnc::Value::kFloat || !isConstTensor(pTensor) || !pTensor.data)
    return false;
  const bool half = pDtypeName == "float16";
  if (!half && pDtypeName != "int8") {
    QELV_LOG_E("Meet unsupported tensor dtype in concat");
    return false;
  }
  auto q = std::make_shared<QELVTensor>();
  q->scales = pTensor.scale;
  q->zeroPoints = pTensor.zeroPoint;
  q->planeAlign = pTensor.layoutCountA;
  q->widthAlign = pTensor.layoutCountB;
  q->layout = 0x40;
  q->category = 5;
  q->npuByteSize = 0;
  q->name = pTensor.getName();
  q->preLayoutDims.assign(pTensor.dims.begin(), pTensor.dims.end());
  std::array<int32_t, 5> d{{1, 1, 1, 1, 1}};
  for (size_t i = 0; i < pTensor.dims.size() && i < 5; ++i)
    d[i] = static_cast<int32_t>(pTensor.dims[i]);
  const int32_t bytes = half ? 2 : 1;
  const int32_t c2 = atom_bits / 8 / bytes;
  // The NPU reads the constant with its aligned surface stride.
  if (q->planeAlign <= 1 && int64_t(d[2]) * d[3] >= 2)
    q->planeAlign = surface_align;
  const int32_t c1 = ceilDiv(d[1], c2);
  q->dims = {d[0], c1, d[2], d[3], c2};
  const int64_t plane = alignUp(int64_t(d[2]) * alignUp(d[3], std::max(1, q->widthAlign)),
                                std::max(1, q->planeAlign));
  const uint64_t size = static_cast<uint64_t>(plane * d[0] * c1 * c2 * bytes);
  if (q->allocate(size, kCpuMemory, 0) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(size));
  std::memset(q->bytes(), 0, size);
  if (half) {
    q->elemType = onnc::Value::kFloat16;
    packFloatToNc1hwc2Fp16(pTensor.data, q, false);
    convertTensorToFp16(pTensor);
  } else {
    // Rounded and saturated once, then laid out.
    q->elemType = onnc::Value::kInt8;
    quantizeTensorToInt8(pTensor);
    pTensor.quantized = true;
    pack8BitToNc1hwc2(pTensor.data, q, false);
  }
  addTensor(pTensor.getName(), q);
  return true;
}

bool QELVTargetContext::prepareMulConstant(onnc::Tensor& pTensor, int pInputType) {
  return qelv::v2::preparePReluSlope(*this, pTensor, pInputType);
}

namespace qelv {
namespace v2 {

//===----------------------------------------------------------------------===//
// Shape operators
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorV2::visit(const onnc::Pad& pOp) {
  if (m_Query || !isPadSupported(pOp))
    return;
  OperatorRecord r = newRecord();
  emitPad(*m_Context, r, pOp);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::BatchNormalization& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  emitBatchNormalization(*m_Context, r, pOp);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Resize& pOp) {
  if (m_Query)
    return;
  const bool ok = m_Context->canEmitResize(pOp);
  (void)isResizeSupported(*m_Context, pOp); // for its warning
  if (!ok)
    return;
  OperatorRecord r = newRecord();
  emitResize(*m_Context, r, pOp);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Split& pOp) {
  if (m_Query)
    return;
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const int32_t axis = normalisedAxis(pOp.axis.value(), x.dims.size());
  const int32_t atom = atomOf(*m_Context, x.kind());
  if (x.dims.size() != 4 || axis < 0 || axis > 3)
    return;
  const unsigned outputs = pOp.getNumOfOutputs();
  for (unsigned i = 0; i < outputs; ++i) {
    const onnc::Tensor& y = tensorOf(pOp.getOutput(i));
    if (y.getUses().empty())
      continue;
    if (y.kind() != x.kind() || y.dims.size() != 4)
      return;
  }
  // The split sizes are the outputs' extents along the axis.
  if (axis == 1 && outputs != 1)
    for (unsigned i = 0; i + 1 < outputs; ++i)
      if (tensorOf(pOp.getOutput(i)).dims[1] % atom != 0)
        return;
  OperatorRecord r = newRecord();
  if (axis == 0)
    emitBatchSplit(*m_Context, r, pOp);
  else
    emitAxisSplit(*m_Context, r, pOp, axis);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Slice& pOp) {
  if (m_Query)
    return;
  // Data, starts and ends at least; without them the CPU decides.
  if (pOp.getNumOfInputs() < 3)
    return;
  for (unsigned i = 1; i < pOp.getNumOfInputs() && i < 5; ++i)
    if (pOp.getInput(i) && pOp.getInput(i)->kind() != onnc::Value::kInt64)
      fatal(1, "Meet unsupported Slice 'starts/ends/axes/steps' type!");
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  // The tile copies address 4-D features of one kind.
  if (x.dims.size() != 4 || y.dims.size() != 4 || x.kind() != y.kind())
    return;
  const SliceParams p = makeSliceParams(*m_Context, pOp);
  const int64_t w = x.dims[3];
  const bool reverse = p.steps == std::vector<int64_t>{1, 1, 1, -1} &&
                       p.axes == std::vector<int64_t>{0, 1, 2, 3} &&
                       p.starts == std::vector<int64_t>{0, 0, 0, w - 1} && p.ends == x.dims;
  const bool plain = p.steps == std::vector<int64_t>{1, 1, 1, 1};
  const int64_t atom = m_Context->atom_bits / 8 / onnc::getElementSize(x.kind());
  if ((!reverse && !plain) || p.starts[1] % atom != 0)
    return;
  OperatorRecord r = newRecord();
  if (reverse)
    emitReverseWidthSlice(*m_Context, r, pOp, p);
  else
    emitSliceCopy(*m_Context, r, pOp, p);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Concat& pOp) {
  if (m_Query)
    return;
  const onnc::Tensor& first = tensorOf(pOp.getInput(0));
  const int32_t axis = normalisedAxis(pOp.axis.value(), first.dims.size());
  // Constant inputs are packed in the type the copies read: their own, or
  // the output's when the build left them untyped (a float build).
  for (onnc::Value* v : pOp.getInputs()) {
    onnc::Tensor& in = tensorOf(v);
    const std::string dtype = concatConstantType(in, pOp);
    if (!dtype.empty())
      m_Context->prepareConcatConstant(in, dtype);
  }
  const onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  const int32_t atom = atomOf(*m_Context, y.kind());
  const unsigned inputs = pOp.getNumOfInputs();
  for (unsigned i = 0; i < inputs; ++i) {
    const onnc::Tensor& t = tensorOf(pOp.getInput(i));
    if (t.kind() != y.kind() || t.dims.size() != 4)
      return;
    if (axis == 1 && i + 1 < inputs && t.dims[1] % atom != 0)
      return;
  }
  if (axis < 0 || axis > 3)
    return;
  OperatorRecord r = newRecord();
  if (axis == 0)
    emitBatchConcat(*m_Context, r, pOp);
  else
    emitConcat(*m_Context, r, pOp, axis);
  recordIfEmitted(pOp, r);
}

/// A tensor of no elements: the CPU's (there is no NPU memory to plan).
static bool hasNoElements(const onnc::Value* pValue) { return elementCount(tensorOf(pValue)) == 0; }

void QELVRegisterEmitVisitorV2::visit(const onnc::Transpose& pOp) {
  if (m_Query || hasNoElements(pOp.getInput(0)) || hasNoElements(pOp.getOutput(0)))
    return;
  TransposePlan plan;
  const bool ok = buildTransposeSteps(*m_Context, pOp, plan);
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  // Every step writes a region of the output's buffer, the plan executor
  // chains them: the output's memory is reserved whether or not the NPU
  // takes the transpose.
  const int32_t bytes = transposeStepBytes(*m_Context, pOp);
  m_Context->reserveTensorMemory(y, bytes * std::max<int32_t>(1, static_cast<int32_t>(plan.size())));
  if (!ok)
    return;
  OperatorRecord r = newRecord();
  if (planTranspose(*m_Context, r, x, y, plan, bytes))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Reshape& pOp) {
  if (m_Query || hasNoElements(pOp.getInput(0)) || hasNoElements(pOp.getOutput(0)))
    return;
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  // 64-bit elements (indices, shapes) have no NPU layout: such a reshape
  // runs on the CPU in the memory its elements take.
  if (x.kind() == onnc::Value::kInt64 || y.kind() == onnc::Value::kInt64)
    return;
  TransposePlan plan;
  const bool ok = buildReshapeSteps(*m_Context, pOp, plan);
  const int32_t bytes = m_Context->reserveTensorMemory(y, 0);
  m_Context->reserveTensorMemory(
      y, std::max<int32_t>(0, static_cast<int32_t>(plan.size()) - 1) * bytes);
  auto shapeOnly = [](const onnc::Tensor& pT) { return pT.kind() == onnc::Value::kBoolean; };
  if (!ok || shapeOnly(x) || shapeOnly(y))
    return;
  OperatorRecord r = newRecord();
  // Recorded only when every step got its tasks.
  if (planTranspose(*m_Context, r, x, y, plan, bytes))
    recordIfEmitted(pOp, r);
}

//===----------------------------------------------------------------------===//
// Piece-wise linear activations
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorV2::visit(const onnc::Relu& pOp) {
  if (m_Query || !hasStandaloneForm(pOp))
    return;
  OperatorRecord r = newRecord();
  emitActivationTiles(*m_Context, r, pOp, nullptr, 0, 0, 0);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::ThresholdedRelu& pOp) {
  if (m_Query || !hasStandaloneForm(pOp))
    return;
  OperatorRecord r = newRecord();
  emitActivationTiles(*m_Context, r, pOp, nullptr, static_cast<float>(pOp.alpha.value()), 0, 0);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::LeakyRelu& pOp) {
  if (m_Query || !hasStandaloneForm(pOp) || !stageHoldsSlope(static_cast<float>(pOp.alpha.value())))
    return;
  OperatorRecord r = newRecord();
  emitActivationTiles(*m_Context, r, pOp, nullptr, 0, 0, static_cast<float>(pOp.alpha.value()));
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Clip& pOp) {
  if (m_Query || !hasStandaloneForm(pOp))
    return;
  const float lower = firstFloat(pOp, 1, -FLT_MAX);
  const float upper = firstFloat(pOp, 2, FLT_MAX);
  OperatorRecord r = newRecord();
  emitActivationTiles(*m_Context, r, pOp, nullptr, upper, lower, 0);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::PRelu& pOp) {
  if (m_Query || !hasStandaloneForm(pOp))
    return;
  OperatorRecord r = newRecord();
  onnc::Tensor& slope = tensorOf(pOp.getInput(1));
  m_Context->prepareMulConstant(slope, tensorOf(pOp.getInput(0)).kind());
  emitActivationTiles(*m_Context, r, pOp, &slope, 0, 0, 0);
  recordIfEmitted(pOp, r);
}

} // namespace v2
} // namespace qelv
