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
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PadFill.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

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

/// The copy tasks of pIn into its place pBase bytes into pOut (a Concat
/// input's slice, or the whole output), tile by tile; an input quantised
/// otherwise than the output is requantised by the stage of its copies.
void emitCopyTiles(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, int32_t pBase) {
  const bool requantize = needsRequantize(pIn, pOut);
  const std::array<int32_t, 4> d = dims4(pIn);
  const int32_t c2 = channelAtom(pContext, onnc::getElementSize(pIn.kind()));
  const int32_t ca = alignUp(d[1], c2);
  const int32_t outWidth = dims4(pOut)[3];
  for (int32_t n = 0; n < d[0]; ++n)
    for (int32_t c0 = 0; c0 < ca; c0 += pContext.tileChannels())
      for (int32_t w0 = 0; w0 < d[3]; w0 += pContext.tileWidth()) {
        const int32_t tw = std::min(pContext.tileWidth(), d[3] - w0);
        // Beyond the row gap a destination line cannot skip: one row a task.
        const int32_t rowStep = outWidth - tw > pContext.rowGapLimit() ? 1 : pContext.tileHeight();
        for (int32_t h0 = 0; h0 < d[2]; h0 += rowStep) {
          TaskPtr task = pContext.createRegisterTask();
          setMoveStageDefaults(pContext, task, static_cast<int>(pIn.kind()));
          if (requantize) {
            // The configurator's release closes the stage before the
            // tile's cube and addresses are written.
            EltwiseConfigurator cfg(pContext, task);
            if (cfg.setRequantizeStage(&pIn, &pOut) != 1)
              fatal(1, "T4 copy into %s: the copy of %s has no stage for its requantisation",
                    pOut.getName().c_str(), pIn.getName().c_str());
          }
          emitConcatLayout(pContext, pIn, pOut, n, h0, w0, c0, pBase, task);
          pRecord.regTasks.push_back(task);
        }
      }
}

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
    QELV_LOG_W("T4 Concat %s stays on the CPU: %s", qelv::quoted(out.getName()).c_str(), pReason);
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
    // The copies read channel atoms of aligned surfaces, as a model input
    // may not lie.
    const std::string input = modelInputFault(*m_Context, in);
    if (!input.empty())
      return decline(input.c_str());
  }
  auto r = newRecord();
  int32_t base = 0;
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& in = tensorOf(pOp.getInput(i));
    emitCopyTiles(*m_Context, *r, in, out, base);
    const std::array<int32_t, 4> d = dims4(in);
    const int32_t surface = surfaceOf(*m_Context, static_cast<int64_t>(d[2]) * d[3]);
    switch (axis) {
    case 1: base += alignUp(d[1], c2) * surface * bytes; break;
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

/// Why the copies cannot take a copy of pIn into pOut (empty when they
/// can): features of four dimensions in an element type they move, the
/// output in the input's element type and quantisation (the copies move the
/// codes as they are).
std::string copyFault(const onnc::Tensor& pIn, const onnc::Tensor& pOut, const char* pWhat) {
  if (pIn.dims.size() != 4 || pOut.dims.size() != 4)
    return std::string("the copies ") + pWhat + " 4-D features only";
  if (!isNpuElement(pIn))
    return "an element type the copies do not move";
  if (pIn.kind() != pOut.kind())
    return "an output of another element type than the input";
  if (!copyKeepsValues(pIn, pOut))
    return "an output in another quantisation than the input (the copies move the codes as they are)";
  return std::string();
}

/// Why the NPU does not copy this Slice (empty when it does): four
/// dimensions, constant int64 indices, unit steps and a channel start on a
/// channel group.
std::string sliceFault(const QELVTargetContext& pContext, const onnc::Slice& pOp) {
  const onnc::Tensor& in = tensorOf(pOp.getInput(0));
  const onnc::Tensor& out = tensorOf(pOp.getOutput(0));
  const std::string fault = copyFault(in, out, "slice");
  if (!fault.empty())
    return fault;
  const std::string input = modelInputFault(pContext, in);
  if (!input.empty())
    return input;
  for (unsigned i = 1; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Value* v = pOp.getInput(i);
    if (v && v->kind() != onnc::Value::kInt64)
      return "Meet unsupported Slice 'starts/ends/axes/steps' type!";
    if (v && constInt64Values(v).empty())
      return "starts, ends, axes or steps computed at run time";
  }
  try {
    const SliceParams s(pContext, pOp);
    for (int64_t step : s.steps)
      if (step != 1)
        return "a step other than 1 (the copies take every element of a box)";
    const int32_t c2 = channelAtom(pContext, onnc::getElementSize(in.kind()));
    if (s.starts[1] % c2 != 0)
      return "a channel start inside a channel group of " + std::to_string(c2);
    return std::string();
  } catch (const std::out_of_range&) {
    return "an axis outside the four dimensions";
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
    m_Context->supportMap.emplace(&pOp, sliceFault(*m_Context, pOp).empty());
    return;
  }
  if (!m_Context->isOperatorSupported(&pOp)) {
    QELV_LOG_W("T4 Slice %s stays on the CPU: %s", qelv::quoted(pOp.getOutput(0)->getName()).c_str(),
               sliceFault(*m_Context, pOp).c_str());
    return;
  }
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
  auto decline = [&](const std::string& pReason) {
    QELV_LOG_W("T4 Split %s stays on the CPU: %s", qelv::quoted(pOp.getOutput(0)->getName()).c_str(),
               pReason.c_str());
  };
  int64_t axis = pOp.axis.value();
  if (axis < 0)
    axis += static_cast<int64_t>(in.dims.size());
  if (in.dims.size() != 4 || axis < 1 || axis > 3)
    return decline("the copies split 4-D features along channels, rows or columns only");
  if (!isNpuElement(in))
    return decline("an element type the copies do not move");
  if (isConstTensor(in))
    return decline("a constant input (folded, not copied)");
  const std::string input = modelInputFault(*m_Context, in);
  if (!input.empty())
    return decline(input);
  const int32_t c2 = channelAtom(*m_Context, onnc::getElementSize(in.kind()));
  int64_t start = 0;
  std::vector<SliceParams> parts;
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    const onnc::Tensor& out = tensorOf(pOp.getOutput(i));
    const std::string fault = copyFault(in, out, "split");
    if (!fault.empty())
      return decline(fault);
    if (axis == 1 && start % c2 != 0)
      return decline("a channel part that starts inside a channel group of " + std::to_string(c2));
    SliceParams part;
    part.starts[static_cast<size_t>(axis)] = start;
    parts.push_back(part);
    start += out.dims[static_cast<size_t>(axis)];
  }
  if (start != in.dims[static_cast<size_t>(axis)])
    return decline("parts that do not add up to the input along the axis");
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
  if (m_Query)
    return;
  const onnc::Tensor& out = tensorOf(pOp.getOutput(0));
  auto decline = [&](const std::string& pReason) {
    QELV_LOG_W("T4 Pad %s stays on the CPU: %s", qelv::quoted(out.getName()).c_str(), pReason.c_str());
  };
  std::string why;
  if (!isPadSupported(pOp, &why))
    return decline(why);
  const onnc::Tensor& in = tensorOf(pOp.getInput(0));
  const std::string fault = copyFault(in, out, "pad");
  if (!fault.empty())
    return decline(fault);
  const std::string input = modelInputFault(*m_Context, in);
  if (!input.empty())
    return decline(input);
  const std::vector<int64_t> pads = padsOf(pOp);
  if (pads[0] != 0 || pads[4] != 0)
    return decline("a batch pad (the pieces do not move images)");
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

//===----------------------------------------------------------------------===//
// cxDataConvert
//===----------------------------------------------------------------------===//

/// Why the copies cannot read a model input (empty when they can, or pIn
/// is none): an image of 1, 3 or 4 channels lies pixel by pixel, and a
/// model input's planes lie unpadded, where the copies read channel atoms
/// of aligned surfaces (which matters from a second group or image on).
std::string modelInputFault(const QELVTargetContext& pContext, const onnc::Tensor& pIn) {
  if (!isModelInput(&pIn))
    return std::string();
  const std::array<int32_t, 4> d = dims4(pIn);
  const int32_t bits = onnc::getElementSize(pIn.kind()) * 8;
  if ((d[1] == 1 || d[1] == 3 || d[1] == 4) && bits * d[1] != pContext.atom_bits)
    return "a model input of " + std::to_string(d[1]) + " channels, laid out pixel by pixel, not in channel atoms";
  const int64_t plane = static_cast<int64_t>(d[2]) * d[3];
  const int32_t c2 = channelAtom(pContext, onnc::getElementSize(pIn.kind()));
  if (surfaceOf(pContext, plane) != plane && (d[0] > 1 || d[1] > c2))
    return "a model input whose planes of " + std::to_string(plane) +
           " positions lie unpadded, where the copies step over aligned surfaces";
  return std::string();
}

namespace {

bool isIntegerElement(int pKind) {
  return pKind == onnc::Value::kInt8 || pKind == onnc::Value::kInt16;
}

/// Why T4 does not convert pIn into pOut (empty when it does). Its copies
/// move one element type, requantising integers through the stage; an
/// integer widened, or turned into float16, is a widening copy (every atom
/// read written as the atoms of the wider elements, the codes' values) and
/// the requantisation or dequantisation in place. Narrowing needs the
/// stage's narrowing line (T3's 0x400C bit 31), which T4's map does not
/// have.
std::string convertFault(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                         const onnc::Tensor& pOut) {
  const int from = static_cast<int>(pIn.kind()), to = static_cast<int>(pOut.kind());
  if (pIn.dims.size() != 4 || pOut.dims.size() != 4 || pIn.dims != pOut.dims)
    return "the copies convert 4-D features of one shape only";
  if (!isNpuElement(pIn) || !isNpuElement(pOut))
    return "an element type the copies do not move";
  const std::string kinds = std::string(onnc::Value::typeName(from)) + " to " + onnc::Value::typeName(to);
  const int32_t inBytes = onnc::getElementSize(pIn.kind()), outBytes = onnc::getElementSize(pOut.kind());
  if (outBytes < inBytes)
    return "a narrowing conversion (" + kinds + ") needs the stage's narrowing line, which T4 does not have";
  const std::string input = modelInputFault(pContext, pIn);
  if (!input.empty())
    return input;
  if (from == to) {
    if (copyKeepsValues(pIn, pOut) || stageRequantizes(pIn, pOut))
      return std::string();
    return "a requantisation the stage cannot take (" + kinds + ", one scale and zero point each)";
  }
  if (!isIntegerElement(from))
    return "a conversion from " + std::string(onnc::Value::typeName(from)) + " (" + kinds +
           "): the T4 conversions read integers";
  if (!isIntegerElement(to) && to != onnc::Value::kFloat16)
    return "a conversion into " + std::string(onnc::Value::typeName(to)) + " (" + kinds +
           "): the T4 conversions write integers and float16";
  if (!pIn.quantized || pIn.scale.size() != 1 || pIn.zeroPoint.size() != 1 ||
      (isIntegerElement(to) && (!pOut.quantized || pOut.scale.size() != 1 || pOut.zeroPoint.size() != 1)))
    return "a conversion (" + kinds + ") the stage cannot requantise (one scale and zero point each)";
  if (to == onnc::Value::kFloat16) {
    // The dequantisation in place reads the codes as float16 values, which
    // hold an integer exactly up to 2048: an int16 code v beyond it is
    // rounded by up to |v| x 2^-11 before the zero point z is taken off.
    // With |z| up to 1024, |v - z| > |v| / 2 for every rounded code, so the
    // value is within two of float16's roundings; a larger z puts rounded
    // codes next to it, whole steps off. Its multiplier takes the scale as
    // a float16, of fewer bits below 2^-14.
    if (from == onnc::Value::kInt16 && std::abs(pIn.zeroPoint[0]) > 1024)
      return "an int16 zero point of " + std::to_string(pIn.zeroPoint[0]) +
             " (int16 to float16): the codes lose their low bits as float16 values before it is taken off";
    const float scale = std::fabs(pIn.scale[0]);
    if (!(scale >= 0x1p-14f && scale <= 65504.0f)) {
      char text[32];
      std::snprintf(text, sizeof(text), "%g", static_cast<double>(pIn.scale[0]));
      return std::string("a scale of ") + text + " (" + kinds +
             "), outside float16's normal range, which the dequantisation multiplies by";
    }
  }
  if (pIn.dims[3] > pContext.tileWidth())
    return "rows of " + std::to_string(pIn.dims[3]) + " pixels, wider than a widening task takes";
  return std::string();
}

/// The channel groups of pOut that the widening of pIn writes past pOut's
/// own in an image: every widened atom lands on a group, and T4 has no
/// field for the real channel count (T3's 0x403C bits 16-28), so a last
/// source atom that the channels fill in part (1000 int8 channels, 63
/// atoms) is written whole (126 float16 groups, where the output has 125).
int32_t wideningSpill(const QELVTargetContext& pContext, const onnc::Tensor& pIn, const onnc::Tensor& pOut) {
  const int32_t inBytes = onnc::getElementSize(pIn.kind()), outBytes = onnc::getElementSize(pOut.kind());
  const int32_t c2in = channelAtom(pContext, inBytes), c2out = channelAtom(pContext, outBytes);
  const int32_t c = static_cast<int32_t>(pIn.dims[1]);
  return alignUp(c, c2in) / c2in * (outBytes / inBytes) - alignUp(c, c2out) / c2out;
}

/// The widening copy of pIn into pOut (the same codes in the wider
/// elements): per image and channel tile, every atom of a group read is
/// written as f = out bytes / in bytes atoms, atom k of group g into the
/// output's group f g + k.
void emitWideningTiles(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::Tensor& pIn,
                       const onnc::Tensor& pOut) {
  const QELVPrecisionInfo from = pContext.getPrecisionInfo(static_cast<int>(pIn.kind()));
  const QELVPrecisionInfo to = pContext.getPrecisionInfo(static_cast<int>(pOut.kind()));
  const uint32_t f = static_cast<uint32_t>(to.bytes / from.bytes);
  const std::array<int32_t, 4> d = dims4(pIn);
  const int32_t c2 = channelAtom(pContext, from.bytes);
  const int32_t ca = alignUp(d[1], c2);
  // The output's own groups an image (a last widened atom may spill past
  // them: wideningSpill).
  const int64_t outGroups = alignUp(d[1], channelAtom(pContext, to.bytes)) / channelAtom(pContext, to.bytes);
  const int64_t s = surfaceOf(pContext, static_cast<int64_t>(d[2]) * d[3]);
  // A tile of whole rows and of channels within the channel limit, in
  // whole groups of the source.
  const int32_t rows = std::max<int32_t>(1, std::min(d[2], pContext.tileHeight()));
  const int32_t tc = std::max(c2, pContext.tileChannels() / c2 * c2);
  const int64_t atom = pContext.atom_bits / 8;
  for (int32_t n = 0; n < d[0]; ++n)
    for (int32_t c0 = 0; c0 < ca; c0 += tc)
      for (int32_t h0 = 0; h0 < d[2]; h0 += rows) {
        const int32_t th = std::min(rows, d[2] - h0), cc = std::min(tc, ca - c0);
        TaskPtr task = pContext.createRegisterTask();
        QELVRegisterTask& t = *task;
        task->name = "_prectrans";
        setMoveStageDefaults(pContext, task, static_cast<int>(pIn.kind()));
        t.setReg4010Bits29_3(static_cast<uint32_t>(to.prec_code));
        t.setReg4030Bits0_13(static_cast<uint32_t>(d[3] - 1));
        t.setReg4034Bits0_13(static_cast<uint32_t>(th - 1));
        t.setReg403CBits0_13(static_cast<uint32_t>(cc - 1));
        t.setReg500CBits0_13(static_cast<uint32_t>(d[3] - 1));
        t.setReg5010Bits0_13(static_cast<uint32_t>(th - 1));
        t.setReg5014Bits0_13(static_cast<uint32_t>(cc - 1));
        // Writer: groups a surface apart, the f atoms of one read atom f
        // groups on from each other's; reader: over the surface's padding
        // after a group's last row.
        t.setReg4024Bits3_29(static_cast<uint32_t>(s));
        t.setReg4050Bits2_3(f - 1);
        t.setReg4050Bits5_3(f - 1);
        t.setReg4050Bits8_3(f - 1);
        t.setReg40C0Bits3_29(t.getReg4024Bits3_29() * f);
        t.setReg4038Bits0_13(0);
        t.setReg4038Bits16_13(0);
        t.setReg5048Bits19_13(0);
        t.setReg504CBits3_29(static_cast<uint32_t>(s - static_cast<int64_t>(th) * d[3]));
        const int64_t at = static_cast<int64_t>(h0) * d[3];
        const int64_t src = (static_cast<int64_t>(n) * ca / c2 * s + static_cast<int64_t>(c0) / c2 * s + at) * atom;
        const int64_t dst = (static_cast<int64_t>(n) * outGroups * s + static_cast<int64_t>(c0) / c2 * f * s + at) * atom;
        t.setReg5018TensorAddress(pIn.getName(), static_cast<uint32_t>(src), 0, 0, 0);
        t.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(dst), 0, 0, 0);
        pRecord.regTasks.push_back(task);
      }
}

/// The dequantisation in place of float16 values that hold the codes of
/// pCodes's quantisation: (v - z) x s through block 1 (its ALU adds -z as a
/// float, its multiplier takes s as float16), tile by tile over pOut.
void emitDequantTiles(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::Tensor& pCodes,
                      const onnc::Tensor& pOut) {
  const std::array<int32_t, 4> d = dims4(pOut);
  const int32_t ca = alignUp(d[1], channelAtom(pContext, onnc::getElementSize(pOut.kind())));
  for (int32_t n = 0; n < d[0]; ++n)
    for (int32_t c0 = 0; c0 < ca; c0 += pContext.tileChannels())
      for (int32_t w0 = 0; w0 < d[3]; w0 += pContext.tileWidth())
        for (int32_t h0 = 0; h0 < d[2]; h0 += pContext.tileHeight()) {
          TaskPtr task = pContext.createRegisterTask();
          QELVRegisterTask& t = *task;
          setMoveStageDefaults(pContext, task, static_cast<int>(pOut.kind()));
          {
            EltwiseConfigurator cfg(pContext, task);
            t.setReg4040Bits0_1(0);
            t.setReg4040Bits6_1(0);
            t.setReg4040Bits19_3(2);
            t.setReg4040Bits7_1(0);
            t.setReg4018Bits0_32(floatBits(static_cast<float>(-pCodes.zeroPoint[0])));
            t.setReg4050Bits1_1_t3(0);
            t.setReg4050Bits0_1_t3(0);
            t.setReg4048Bits16_16(floatToHalfBits(pCodes.scale[0]));
          }
          emitConcatLayout(pContext, pCodes, pOut, n, h0, w0, c0, 0, task);
          pRecord.regTasks.push_back(task);
        }
}

} // namespace

void QELVRegisterEmitVisitorT4::visit(const onnc::cxDataConvert& pOp) {
  if (m_Query || pOp.getNumOfInputs() == 0 || pOp.getNumOfOutputs() == 0)
    return;
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  const std::string why = convertFault(*m_Context, x, y);
  if (!why.empty()) {
    QELV_LOG_W("T4 cxDataConvert %s stays on the CPU: %s", qelv::quoted(y.getName()).c_str(), why.c_str());
    return;
  }
  auto r = newRecord();
  if (x.kind() == y.kind()) {
    // A copy, requantising where the quantisations differ.
    emitCopyTiles(*m_Context, *r, x, y, 0);
  } else {
    // The groups a widening writes past the output's own in an image land
    // in the next image's first groups, which that image's widening writes
    // after them, and behind the last image in memory reserved for them.
    // The memory plan places the output by its NPU byte size when one is
    // set (else by its own layout, which would leave the spill on the
    // tensor placed after it): the size covers the spill.
    const int32_t spill = wideningSpill(*m_Context, x, y);
    if (spill > 0) {
      onnc::Tensor& out = tensorOf(pOp.getOutput(0));
      const int64_t own = static_cast<int64_t>(m_Context->getTensorMemSize(out).first);
      const int32_t extra = spill * surfaceOf(*m_Context, static_cast<int64_t>(y.dims[2]) * y.dims[3]) *
                            (m_Context->atom_bits / 8);
      const int32_t reserved = m_Context->reserveTensorMemory(out, extra);
      out.data->npuByteSize = static_cast<int32_t>(std::max<int64_t>(reserved, own + extra));
    }
    emitWideningTiles(*m_Context, *r, x, y);
    // The widened codes, still in the input's quantisation, requantised or
    // dequantised in place: the tasks read the output through its
    // after-processing view, which shares its buffer and holds the input's
    // scale and zero point.
    std::unique_ptr<onnc::Tensor> widened(makeAfterProcAlias(y, y.kind()));
    widened->quantized = true;
    widened->scale = x.scale;
    widened->zeroPoint = x.zeroPoint;
    const size_t first = r->regTasks.size();
    if (y.kind() == onnc::Value::kFloat16)
      emitDequantTiles(*m_Context, *r, *widened, y);
    else if (needsRequantize(*widened, y))
      emitCopyTiles(*m_Context, *r, *widened, y, 0);
    // The view is no tensor of the graph: the memory plan and the model
    // build know only the output, whose buffer it is. Its reads are bound
    // to the output at the same offsets, as the after-processing casts
    // bind theirs.
    readdressPatches(r->regTasks, first, widened->getName(), y.getName(), -1);
    for (size_t i = first; i < r->regTasks.size(); ++i)
      r->regTasks[i]->name = "_dequant";
  }
  recordIfEmitted(pOp, r);
}

} // namespace t4
} // namespace qelv
