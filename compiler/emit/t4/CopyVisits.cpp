//===- CopyVisits.cpp - T4 Concat, Slice and Pad --------------------------===//
//
// Operators that only move data: each tile is one copy task of the
// post-processing stage in the tensors' own element type. A Concat input
// quantised with another scale or zero point than the output is
// requantised by the stage of its copies (the shared element-wise stage's
// requantisation); a Slice with steps or a channel start inside a channel
// group stays on the CPU, as does a Pad the pad check refuses.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <qelv/Fatal.h>
#include <qelv/emit/FixedPoint.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PadFill.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qelv {
namespace t4 {

namespace {

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

bool isNpuElement(const onnc::Tensor& pTensor) {
  const int k = static_cast<int>(pTensor.kind());
  return k == onnc::Value::kInt8 || k == onnc::Value::kInt16 || k == onnc::Value::kFloat16 ||
         k == onnc::Value::kFloat || k == onnc::Value::kInt32;
}

/// Whether the stage of a copy brings pIn to pOut's quantisation: both
/// quantised, of one element type, each with one scale and zero point.
bool stageRequantizes(const onnc::Tensor& pIn, const onnc::Tensor& pOut) {
  return pIn.kind() == pOut.kind() && pIn.quantized && pOut.quantized && pIn.scale.size() == 1 &&
         pIn.zeroPoint.size() == 1 && pOut.scale.size() == 1 && pOut.zeroPoint.size() == 1;
}

/// Whether a copy of pIn into pOut needs the stage's requantisation: the
/// stage takes scales a rounding apart (and equal zero points) as one.
bool needsRequantize(const onnc::Tensor& pIn, const onnc::Tensor& pOut) {
  return !copyKeepsValues(pIn, pOut) &&
         (pIn.zeroPoint[0] != pOut.zeroPoint[0] || !sameScale(pIn.scale[0], pOut.scale[0]));
}

} // namespace

bool copyKeepsValues(const onnc::Tensor& pIn, const onnc::Tensor& pOut) {
  if (pIn.kind() != pOut.kind())
    return false;
  if (pIn.quantized != pOut.quantized)
    return false;
  if (!pIn.quantized)
    return true;
  const float si = pIn.scale.empty() ? 1.0f : pIn.scale[0];
  const float so = pOut.scale.empty() ? 1.0f : pOut.scale[0];
  const int32_t zi = pIn.zeroPoint.empty() ? 0 : pIn.zeroPoint[0];
  const int32_t zo = pOut.zeroPoint.empty() ? 0 : pOut.zeroPoint[0];
  return si == so && zi == zo;
}

//===----------------------------------------------------------------------===//
// Concat
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT4::visit(const onnc::Concat& pOp) {
  if (m_Query)
    return;
  onnc::Tensor& out = tensorOf(pOp.getOutput(0));
  const size_t rank = out.dims.size();
  int64_t axis = pOp.axis.value();
  if (axis < 0)
    axis += static_cast<int64_t>(rank);
  auto decline = [&](const char* pReason) {
    QELV_LOG_I("T4 Concat %s stays on the CPU: %s", out.getName().c_str(), pReason);
  };
  if (rank != 4 || axis < 1 || axis > 3)
    return decline("the copies join 4-D features along channels, rows or columns only");
  if (!isNpuElement(out))
    return decline("an element type the copies do not move");
  const int32_t bytes = onnc::getElementSize(out.kind());
  const int32_t c2 = channelAtom(*m_Context, bytes);
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& in = tensorOf(pOp.getInput(i));
    if (in.dims.size() != 4)
      return decline("the copies join 4-D features along channels, rows or columns only");
    // The copies move the values as they are, or requantise them in
    // their stage.
    if (!copyKeepsValues(in, out) && !stageRequantizes(in, out))
      return decline(in.kind() != out.kind()
                         ? "an input of another element type than the output"
                         : "an input the stage cannot requantise (one scale and zero point each)");
    // A channel slice must start on a channel group.
    if (axis == 1 && i + 1 < pOp.getNumOfInputs() && in.dims[1] % c2 != 0)
      return decline("an input's channels end inside a channel group");
  }
  auto r = newRecord();
  int32_t base = 0;
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& in = tensorOf(pOp.getInput(i));
    const bool requantize = needsRequantize(in, out);
    const std::array<int32_t, 4> d = dims4(in);
    const int32_t ca = alignUp(d[1], c2);
    const int32_t outWidth = dims4(out)[3];
    for (int32_t n = 0; n < d[0]; ++n)
      for (int32_t c0 = 0; c0 < ca; c0 += m_Context->tileChannels())
        for (int32_t w0 = 0; w0 < d[3]; w0 += m_Context->tileWidth()) {
          const int32_t tw = std::min(m_Context->tileWidth(), d[3] - w0);
          // Beyond the row gap a destination line cannot skip: one row a task.
          const int32_t rowStep =
              outWidth - tw > m_Context->rowGapLimit() ? 1 : m_Context->tileHeight();
          for (int32_t h0 = 0; h0 < d[2]; h0 += rowStep) {
            TaskPtr task = m_Context->createRegisterTask();
            setMoveStageDefaults(*m_Context, task, static_cast<int>(in.kind()));
            if (requantize) {
              // The configurator's release closes the stage before the
              // tile's cube and addresses are written.
              EltwiseConfigurator cfg(*m_Context, task);
              if (cfg.setRequantizeStage(&in, &out) != 1)
                fatal(1, "T4 Concat %s: the copy of %s has no stage for its requantisation",
                      out.getName().c_str(), in.getName().c_str());
            }
            emitConcatLayout(*m_Context, in, out, n, h0, w0, c0, base, task);
            r->regTasks.push_back(task);
          }
        }
    const int32_t surface = surfaceOf(*m_Context, static_cast<int64_t>(d[2]) * d[3]);
    switch (axis) {
    case 1: base += ca * surface * bytes; break;
    case 2: base += c2 * d[2] * d[3] * bytes; break;
    default: base += c2 * d[3] * bytes; break;
    }
  }
  recordIfEmitted(pOp, r);
}

//===----------------------------------------------------------------------===//
// Slice
//===----------------------------------------------------------------------===//

namespace {

/// Whether the NPU copies this Slice: four dimensions, constant int64
/// indices, unit steps and a channel start on a channel group.
bool isSliceSupported(const QELVTargetContext& pContext, const onnc::Slice& pOp) {
  const onnc::Tensor& in = tensorOf(pOp.getInput(0));
  const onnc::Tensor& out = tensorOf(pOp.getOutput(0));
  if (in.dims.size() != 4 || out.dims.size() != 4 || !copyKeepsValues(in, out) || !isNpuElement(in))
    return false;
  for (unsigned i = 1; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Value* v = pOp.getInput(i);
    if (v && v->kind() != onnc::Value::kInt64) {
      QELV_LOG_I("Meet unsupported Slice 'starts/ends/axes/steps' type!");
      return false;
    }
    if (v && constInt64Values(v).empty())
      return false;
  }
  try {
    const SliceParams s(pContext, pOp);
    for (int64_t step : s.steps)
      if (step != 1)
        return false;
    const int32_t c2 = channelAtom(pContext, onnc::getElementSize(in.kind()));
    return s.starts[1] % c2 == 0;
  } catch (const std::out_of_range&) {
    return false;
  }
}

} // namespace

namespace {

/// One copy task per tile of the output, read from the input at the
/// slice's starts.
void emitSliceTiles(const QELVTargetContext& pContext, QELVOperator& pRecord,
                    const onnc::Tensor& pIn, const onnc::Tensor& pOut, const SliceParams& pSlice) {
  const std::array<int32_t, 4> yd = dims4(pOut);
  // The copy moves whole channel groups: a last group the output fills in
  // part is copied whole (its padding included), or it would be lost.
  const int32_t ca = alignUp(yd[1], channelAtom(pContext, onnc::getElementSize(pOut.kind())));
  for (int32_t n = 0; n < yd[0]; ++n)
    for (int32_t c = 0; c < ca; c += pContext.tileChannels())
      for (int32_t h = 0; h < yd[2]; h += pContext.tileHeight())
        for (int32_t w = 0; w < yd[3]; w += pContext.tileWidth()) {
          const int32_t tc = std::min(pContext.tileChannels(), ca - c);
          const int32_t th = std::min(pContext.tileHeight(), yd[2] - h);
          const int32_t tw = std::min(pContext.tileWidth(), yd[3] - w);
          TaskPtr task = pContext.createRegisterTask();
          setMoveStageDefaults(pContext, task, static_cast<int>(pIn.kind()));
          setupSliceCopyTask(pContext, pIn, pOut, task, pSlice,
                             n + static_cast<int32_t>(pSlice.starts[0]),
                             c + static_cast<int32_t>(pSlice.starts[1]),
                             h + static_cast<int32_t>(pSlice.starts[2]),
                             w + static_cast<int32_t>(pSlice.starts[3]), tc, th, tw);
          pRecord.regTasks.push_back(task);
        }
}

} // namespace

void QELVRegisterEmitVisitorT4::visit(const onnc::Slice& pOp) {
  if (m_Query) {
    m_Context->supportMap.emplace(&pOp, isSliceSupported(*m_Context, pOp));
    return;
  }
  if (!m_Context->isOperatorSupported(&pOp))
    return;
  const SliceParams s(*m_Context, pOp);
  auto r = newRecord();
  emitSliceTiles(*m_Context, *r, tensorOf(pOp.getInput(0)), tensorOf(pOp.getOutput(0)), s);
  recordIfEmitted(pOp, r);
}

//===----------------------------------------------------------------------===//
// Split
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT4::visit(const onnc::Split& pOp) {
  if (m_Query)
    return;
  // Each output is the slice of the input that starts where the outputs
  // before it end along the axis.
  const onnc::Tensor& in = tensorOf(pOp.getInput(0));
  int64_t axis = pOp.axis.value();
  if (axis < 0)
    axis += static_cast<int64_t>(in.dims.size());
  if (in.dims.size() != 4 || axis < 1 || axis > 3 || !isNpuElement(in) || isConstTensor(in))
    return;
  const int32_t c2 = channelAtom(*m_Context, onnc::getElementSize(in.kind()));
  int64_t start = 0;
  std::vector<SliceParams> parts;
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    const onnc::Tensor& out = tensorOf(pOp.getOutput(i));
    if (out.dims.size() != 4 || !copyKeepsValues(in, out) || (axis == 1 && start % c2 != 0))
      return;
    SliceParams part;
    part.starts[static_cast<size_t>(axis)] = start;
    parts.push_back(part);
    start += out.dims[static_cast<size_t>(axis)];
  }
  if (start != in.dims[static_cast<size_t>(axis)])
    return;
  auto r = newRecord();
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i)
    emitSliceTiles(*m_Context, *r, in, tensorOf(pOp.getOutput(i)), parts[i]);
  recordIfEmitted(pOp, r);
}

//===----------------------------------------------------------------------===//
// Pad
//===----------------------------------------------------------------------===//

namespace {

/// The fill value of a constant Pad in the output's stored form: (is
/// float, integer value, float value).
void padFillValue(const onnc::Pad& pOp, const onnc::Tensor& pOut, bool& pIsFloat,
                  uint32_t& pInt, float& pFloat) {
  pIsFloat = pOut.kind() == onnc::Value::kFloat16 || pOut.kind() == onnc::Value::kFloat;
  pFloat = 0.0f;
  pInt = 0;
  if (pOp.getNumOfInputs() > 2 && pOp.getInput(2)) {
    const onnc::Tensor& v = tensorOf(pOp.getInput(2));
    if (v.data && v.data->bytes() && v.data->size) {
      if (v.kind() == onnc::Value::kFloat16) {
        uint16_t h;
        std::memcpy(&h, v.data->bytes(), 2);
        pFloat = halfBitsToFloat(h);
      } else if (v.kind() == onnc::Value::kFloat) {
        pFloat = floatAt(&v, 0);
      } else if (pIsFloat || v.kind() != onnc::Value::kInt8) {
        // (An integer output takes an int8 value: integerPadFill.)
        QELV_LOG_I("not support pad value, set default to 0.");
      }
    }
  }
  if (!pIsFloat) {
    int32_t code = 0;
    integerPadFill(pOp, code);
    pInt = static_cast<uint32_t>(code);
  }
}

} // namespace

void QELVRegisterEmitVisitorT4::visit(const onnc::Pad& pOp) {
  if (m_Query || !isPadSupported(pOp))
    return;
  const onnc::Tensor& in = tensorOf(pOp.getInput(0));
  const onnc::Tensor& out = tensorOf(pOp.getOutput(0));
  if (in.dims.size() != 4 || out.dims.size() != 4 || !copyKeepsValues(in, out) || !isNpuElement(in))
    return;
  const std::vector<int64_t> pads = padsOf(pOp);
  if (pads[0] != 0 || pads[4] != 0)
    return; // batch pads are no copy of the NPU's
  const std::array<int32_t, 4> yd = dims4(out);
  const int32_t c2 = channelAtom(*m_Context, onnc::getElementSize(in.kind()));
  auto r = newRecord();
  // The border: the whole output filled with the pad value first.
  bool isFloat;
  uint32_t intValue;
  float floatValue;
  padFillValue(pOp, out, isFloat, intValue, floatValue);
  const int32_t sy = surfaceOf(*m_Context, static_cast<int64_t>(yd[2]) * yd[3]);
  for (int32_t n = 0; n < yd[0]; ++n)
    for (int32_t c = 0; c < alignUp(yd[1], c2); c += m_Context->tileChannels())
      for (int32_t h = 0; h < yd[2]; h += m_Context->tileHeight())
        for (int32_t w = 0; w < yd[3]; w += m_Context->tileWidth()) {
          const int32_t tc = std::min(m_Context->tileChannels(), alignUp(yd[1], c2) - c);
          const int32_t th = std::min(m_Context->tileHeight(), yd[2] - h);
          const int32_t tw = std::min(m_Context->tileWidth(), yd[3] - w);
          TaskPtr task = m_Context->createRegisterTask();
          setMoveStageDefaults(*m_Context, task, static_cast<int>(out.kind()));
          task->setReg4030Bits0_13(static_cast<uint32_t>(tw - 1));
          task->setReg4034Bits0_13(static_cast<uint32_t>(th - 1));
          task->setReg403CBits0_13(static_cast<uint32_t>(tc - 1));
          task->setReg4024Bits3_29(static_cast<uint32_t>(sy));
          task->setReg4038Bits0_13(static_cast<uint32_t>(yd[3] - tw));
          setPadFillValue(task, isFloat, intValue, floatValue);
          const int32_t bytes = onnc::getElementSize(out.kind());
          const int64_t offset = static_cast<int64_t>(bytes) *
                                 (static_cast<int64_t>(alignUp(yd[1], c2)) * sy * n +
                                  static_cast<int64_t>(c) * sy +
                                  static_cast<int64_t>(c2) * (static_cast<int64_t>(yd[3]) * h + w));
          task->setReg4020TensorAddress(out.getName(), static_cast<uint32_t>(offset), 0, 0, 0);
          r->regTasks.push_back(task);
        }
  // The interior: the input copied piece by piece.
  relayoutConstTensor(*r, *m_Context, in, out, pads);
  recordIfEmitted(pOp, r);
}

} // namespace t4
} // namespace qelv
