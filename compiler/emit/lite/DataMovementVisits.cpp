//===- DataMovementVisits.cpp - Lite shape and data-movement visits -------===//
//
// Concat, Split, Slice, Pad and Reshape run on the NPU as tiled copies when
// their forms fit the NPU layout (4-D features, channel splits on whole
// channel groups); every other form, and MatMul, run on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/OperandConstants.h>

namespace qelv {
namespace lite {

namespace {

const onnc::Tensor& inputOf(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIdx));
}

const onnc::Tensor& outputOf(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getOutput(pIdx));
}

int32_t channelGroup(const QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  return addressGroup(pContext, pContext.getPrecisionInfo(pTensor.kind()));
}

} // namespace

bool packConcatConstInput(QELVTargetContext& pContext, onnc::Tensor& pTensor, const std::string& pDtype) {
  return pContext.prepareConcatConstant(pTensor, pDtype);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Concat& pOp) {
  if (m_Query || pOp.getNumOfInputs() == 0)
    return;
  // Constant inputs first, whether or not the NPU then takes the Concat:
  // the copies read them in the output's layout and type.
  for (onnc::Value* v : pOp.getInputs()) {
    onnc::Tensor& in = *static_cast<onnc::Tensor*>(v);
    const std::string dtype = concatConstantType(in, pOp);
    if (!dtype.empty())
      packConcatConstInput(*m_Context, in, dtype);
  }
  const onnc::Tensor& y = outputOf(pOp, 0);
  int32_t axis = static_cast<int32_t>(pOp.axis.value());
  if (axis < 0)
    axis += static_cast<int32_t>(inputOf(pOp, 0).getNumOfDimensions());
  const int32_t c2 = channelGroup(*m_Context, y);
  if (y.getNumOfDimensions() != 4)
    return;
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& x = inputOf(pOp, i);
    // A constant left in float32 (a type it cannot be packed in) has no
    // NPU form: the element-type test refuses it.
    if (x.kind() != y.kind() || x.getNumOfDimensions() != 4)
      return;
    if (axis == 1 && i + 1 < pOp.getNumOfInputs() && x.dimension(1) % c2 != 0)
      return;
  }
  OperatorRecord r = newRecord();
  if (emitConcat(*m_Context, r, pOp, axis))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Split& pOp) {
  if (m_Query)
    return;
  const onnc::Tensor& x = inputOf(pOp, 0);
  int32_t axis = static_cast<int32_t>(pOp.axis.value());
  if (axis < 0)
    axis += static_cast<int32_t>(x.getNumOfDimensions());
  const int32_t c2 = channelGroup(*m_Context, x);
  if (x.getNumOfDimensions() != 4 || isConstTensor(x))
    return;
  const auto& split = pOp.split.value();
  if (axis == 1 && split.size() > 1)
    for (size_t i = 0; i + 1 < split.size(); ++i)
      if (split[i] % c2 != 0)
        return;
  // Without the split list the parts follow the outputs' own dims.
  if (axis == 1 && split.empty())
    for (unsigned i = 0; i + 1 < pOp.getNumOfOutputs(); ++i)
      if (outputOf(pOp, i).getNumOfDimensions() > 1 && outputOf(pOp, i).dimension(1) % c2 != 0)
        return;
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    const onnc::Tensor& y = outputOf(pOp, i);
    if (!y.getUses().empty() && (y.kind() != x.kind() || y.getNumOfDimensions() != 4))
      return;
  }
  OperatorRecord r = newRecord();
  if (emitSplit(*m_Context, r, pOp, axis))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Slice& pOp) {
  if (m_Query)
    return;
  for (unsigned i = 1; i < pOp.getNumOfInputs() && i < 5; ++i)
    if (pOp.getInput(i) && inputOf(pOp, i).kind() != onnc::Value::kInt64)
      fatal(1, "Meet unsupported Slice 'starts/ends/axes/steps' type!");
  const onnc::Tensor& x = inputOf(pOp, 0);
  if (pOp.getNumOfInputs() < 3 || x.getNumOfDimensions() != 4 || isConstTensor(x))
    return;
  const SliceParams p = buildSliceParams(pOp);
  const std::array<int64_t, 4> d = dims4(x);
  const bool reverse = p.steps == std::array<int64_t, 4>{{1, 1, 1, -1}} &&
                       p.starts == std::array<int64_t, 4>{{0, 0, 0, d[3] - 1}} && p.ends == d;
  if (!reverse && p.steps != std::array<int64_t, 4>{{1, 1, 1, 1}})
    return;
  if (p.starts[1] % channelGroup(*m_Context, x) != 0)
    return;
  OperatorRecord r = newRecord();
  const bool done = reverse ? emitSliceReverseWidth(*m_Context, r, pOp, p)
                            : emitSliceForward(*m_Context, r, pOp, p);
  if (done)
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Pad& pOp) {
  if (m_Query)
    return;
  const onnc::Tensor& x = inputOf(pOp, 0);
  if (x.getNumOfDimensions() != 4 || isConstTensor(x) || !isPadSupported(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitPad(*m_Context, r, pOp))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Reshape& pOp) {
  if (m_Query)
    return;
  const onnc::Tensor& x = inputOf(pOp, 0);
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
  if (!isReshapeSupported(pOp) || isConstTensor(x)) {
    m_Context->reserveOperatorTensors(pOp);
    return;
  }
  m_Context->reserveTensorMemory(y, 0);
  OperatorRecord r = newRecord();
  if (emitTiledCopy(*m_Context, r, x, y))
    recordIfEmitted(pOp, r);
}

// Transpose: TransposePlan.cpp; Resize and Tile: Upsample.cpp.

// A MatMul never runs on the Lite NPU.

} // namespace lite
} // namespace qelv
