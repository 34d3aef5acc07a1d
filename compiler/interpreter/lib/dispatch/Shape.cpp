//===- Shape.cpp - Dispatch of the shape and data-movement operators ------===//
//
// The tables of the shape and data-movement operators and the visits of
// Concat and Split, whose operand lists are collected here. Their kernels
// (ShapeKernels.h) are written in lib/kernels/; a row whose kernel is not
// written yet fails the run naming it (PendingKernels.h).
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/ShapeKernels.h>

#include "Rows.h"

namespace qelv {
namespace {

using namespace interp;

// ------------------------------------------------------------ reshapes

template <typename Op, typename T>
void reshapeCopy(Op& pOp, const Context&) {
  QELV_CALL(computeReshape, T)(X(pOp), Y(pOp));
}
template <typename T> void reshape(onnc::Reshape& pOp, const Context& pC) { reshapeCopy<onnc::Reshape, T>(pOp, pC); }
template <typename T> void flatten(onnc::Flatten& pOp, const Context& pC) { reshapeCopy<onnc::Flatten, T>(pOp, pC); }

const Dispatch<onnc::Reshape> s_Reshape({in(0), in(1), out(0)}, {
    QELV_XIY_ROWS(reshape), QELV_XIY_ROW(kInt16, reshape, int16_t),
    QELV_XIY_ROW(kBool, reshape, bool), QELV_XIY_ROW(kInt32, reshape, int32_t),
    QELV_XIY_ROW(kInt64, reshape, int64_t), QELV_XIY_ROW(kUint8, reshape, uint8_t),
});
// axis is not read: Y's dims are the result's. int16 is the feature type
// of an int8 model's 16-bit layers, which flatten as Reshape moves them.
const Dispatch<onnc::Flatten> s_Flatten({in(0), out(0)},
                                        {QELV_XY_ROWS(flatten), QELV_XY_ROW(kInt16, flatten, int16_t)});

template <typename T>
void squeeze(onnc::Squeeze& pOp, const Context&) {
  QELV_CALL(computeSqueeze, T)(X(pOp), Y(pOp));
}
const Dispatch<onnc::Squeeze> s_Squeeze({in(0), out(0)},
                                        {QELV_XY_ROWS(squeeze), QELV_XY_ROW(kInt16, squeeze, int16_t)});

// ------------------------------------------------------------ slices and pads

template <typename T>
void slice(onnc::Slice& pOp, const Context&) {
  QELV_CALL(computeSlice, T)(X(pOp), Y(pOp), input(pOp, 1), input(pOp, 2),
                             optionalInput(pOp, 3), optionalInput(pOp, 4));
}
// Bool elements move through the one-byte int8 kernel; int16 is the
// feature type of an int8 model's 16-bit layers (T3's outputs), int32 and
// int64 the indices and sizes a model slices.
const Dispatch<onnc::Slice> s_Slice({in(0), out(0)}, {
    QELV_XY_ROWS(slice), {{kBool, kBool}, &slice<int8_t>},
    QELV_XY_ROW(kInt16, slice, int16_t), QELV_XY_ROW(kInt32, slice, int32_t),
    QELV_XY_ROW(kInt64, slice, int64_t),
});

template <typename T>
void pad(onnc::Pad& pOp, const Context&) {
  QELV_CALL(computePad, T)(X(pOp), input(pOp, 1), pOp.mode.value(), optionalInput(pOp, 2),
                           Y(pOp));
}
// int16 data: the NPU pads it too, so a host run of the build must.
std::string padMode(const onnc::Pad& pOp) { return padModeRefusal(pOp.mode.value()); }
const Dispatch<onnc::Pad> s_Pad({in(0), in(1), out(0)},
                                {QELV_XIY_ROWS(pad), QELV_XIY_ROW(kInt16, pad, int16_t)},
                                Dispatch<onnc::Pad>::Note(), &padMode);

template <typename T>
void depthToSpace(onnc::DepthToSpace& pOp, const Context&) {
  QELV_CALL(computeDepthToSpace, T)(X(pOp), static_cast<int32_t>(pOp.blocksize.value()),
                                    pOp.mode.value(), Y(pOp));
}
template <typename Op>
std::string blockMode(const Op& pOp) {
  const onnc::StringRef type = pOp.getTypeName();
  return blockModeRefusal(std::string(type.data(), type.size()).c_str(), pOp.mode.value());
}
const Dispatch<onnc::DepthToSpace> s_DepthToSpace({in(0), out(0)}, {QELV_XY_ROWS(depthToSpace)},
                                                  Dispatch<onnc::DepthToSpace>::Note(),
                                                  &blockMode<onnc::DepthToSpace>);

template <typename T>
void spaceToDepth(onnc::SpaceToDepth& pOp, const Context&) {
  QELV_CALL(computeSpaceToDepth, T)(X(pOp), static_cast<int32_t>(pOp.blocksize.value()),
                                    pOp.mode.value(), Y(pOp));
}
const Dispatch<onnc::SpaceToDepth> s_SpaceToDepth({in(0), out(0)}, {QELV_XY_ROWS(spaceToDepth)},
                                                  Dispatch<onnc::SpaceToDepth>::Note(),
                                                  &blockMode<onnc::SpaceToDepth>);

// ------------------------------------------------------------ gathers

template <typename T>
void tile(onnc::Tile& pOp, const Context&) {
  QELV_CALL(computeTile, T)(X(pOp), input(pOp, 1), Y(pOp));
}
const Dispatch<onnc::Tile> s_Tile({in(0), in(1), out(0)}, {QELV_XIY_ROWS(tile)});

/// Gather: a table of the output's type is copied by rows; a table of
/// another type (a float constant read by a float16 build's CPU operator)
/// is converted on the way.
void runGather(onnc::Gather& pOp, const Context&) {
  const Tensor& x = X(pOp);
  Tensor& y = Y(pOp);
  requireStorage(pOp);
  const int64_t axis = pOp.axis.value();
  if (x.kind() != y.kind()) {
    QELV_CALL_FN(computeGatherMixed)(x, input(pOp, 1), y, axis);
    return;
  }
  switch (y.kind()) {
  case onnc::Value::kFloat: QELV_CALL(computeGather, float)(x, input(pOp, 1), y, axis); return;
  case onnc::Value::kFloat16: QELV_CALL(computeGather, float16)(x, input(pOp, 1), y, axis); return;
  case onnc::Value::kInt8: QELV_CALL(computeGather, int8_t)(x, input(pOp, 1), y, axis); return;
  case onnc::Value::kInt16: QELV_CALL(computeGather, int16_t)(x, input(pOp, 1), y, axis); return;
  case onnc::Value::kInt64: QELV_CALL(computeGather, int64_t)(x, input(pOp, 1), y, axis); return;
  default:
    fatal(1, "The interpreter has no kernel for %s with input 0 and output 0 %s", describe(pOp).c_str(),
          elementName(y.kind()));
  }
}
const Dispatch<onnc::Gather> s_Gather(&runGather);

template <typename T>
void reverseSequence(onnc::ReverseSequence& pOp, const Context&) {
  QELV_CALL(computeReverseSequence, T)(X(pOp), input(pOp, 1), Y(pOp), pOp.batch_axis.value(),
                                       pOp.time_axis.value());
}
std::string reverseSequenceAxes(const onnc::ReverseSequence& pOp) {
  return reverseSequenceRefusal(pOp.batch_axis.value(), pOp.time_axis.value());
}
const Dispatch<onnc::ReverseSequence> s_ReverseSequence({in(0), in(1), out(0)},
                                                        {QELV_XIY_ROWS(reverseSequence)},
                                                        Dispatch<onnc::ReverseSequence>::Note(),
                                                        &reverseSequenceAxes);

// Input 2 (the output shape) is not passed: Y's dims are the result's.
template <typename T>
void maxUnpool(onnc::MaxUnpool& pOp, const Context&) {
  QELV_CALL(computeMaxUnpool, T)(X(pOp), input(pOp, 1), Y(pOp), pOp.kernel_shape.value(),
                                 pOp.strides.value(), pOp.pads.value());
}
const Dispatch<onnc::MaxUnpool> s_MaxUnpool({in(0), in(1), out(0)}, {QELV_XIY_ROWS(maxUnpool)});

// ------------------------------------------------------------ custom operators

template <typename T>
void reorg(onnc::cxReorg& pOp, const Context&) {
  QELV_CALL(computeCxReorg, T)(X(pOp), Y(pOp), static_cast<int32_t>(pOp.stride.value()),
                               pOp.reverse.value(), pOp.from.value());
}
const Dispatch<onnc::cxReorg> s_cxReorg({in(0), out(0)}, {QELV_XY_ROWS(reorg)});

template <typename T>
void convTransposePad(onnc::cxConvTransposePad& pOp, const Context& pContext) {
  const Ints& d = pOp.dilations.value();
  QELV_CALL(computeCxConvTransposePad, T)(X(pOp), Y(pOp), pOp.strides.value(),
                                          pOp.kernel_shape.value(), pOp.output_padding.value(),
                                          pOp.pads.value(), pOp.group.value(),
                                          d.empty() ? 1 : d[0], pOp.auto_pad.value(),
                                          pContext.generation);
}
const Dispatch<onnc::cxConvTransposePad> s_cxConvTransposePad({in(0), out(0)},
                                                              {QELV_XY_ROWS(convTransposePad)});

// ------------------------------------------------------------ Concat, Split

/// Concat: every input of the output's element type selects the kernel of
/// that type; an input of another type the mixed kernel, which converts.
void runConcat(onnc::Concat& pOp, const Context&) {
  std::vector<const Tensor*> inputs;
  bool mixed = false;
  Tensor& y = Y(pOp);
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    inputs.push_back(&input(pOp, i));
    mixed = mixed || inputs.back()->kind() != y.kind();
  }
  requireStorage(pOp);
  const int64_t axis = pOp.axis.value();
  if (mixed) {
    QELV_CALL_FN(computeConcatMixed)(inputs, y, axis);
    return;
  }
  switch (y.kind()) {
  case onnc::Value::kFloat: QELV_CALL(computeConcat, float)(inputs, y, axis); return;
  case onnc::Value::kFloat16: QELV_CALL(computeConcat, float16)(inputs, y, axis); return;
  case onnc::Value::kInt8: QELV_CALL(computeConcat, int8_t)(inputs, y, axis); return;
  case onnc::Value::kInt16: QELV_CALL(computeConcat, int16_t)(inputs, y, axis); return;
  case onnc::Value::kInt64: QELV_CALL(computeConcat, int64_t)(inputs, y, axis); return;
  default:
    fatal(1, "The interpreter has no kernel for %s with inputs and output %s",
          describe(pOp).c_str(), elementName(y.kind()));
  }
}
const Dispatch<onnc::Concat> s_Concat(&runConcat);

/// Split: input 0 and output 0 choose the kernel; the split sizes are the
/// attribute's. An output that nothing reads has no memory of its own and is
/// not written, so only the input and the outputs read are checked.
void runSplit(onnc::Split& pOp, const Context&) {
  const Tensor& x = X(pOp);
  std::vector<Tensor*> outputs;
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    outputs.push_back(&output(pOp, i));
    if (!outputs.back()->getUses().empty())
      requireStorage(pOp, *outputs.back());
  }
  requireStorage(pOp, x);
  const onnc::Value::Type kind = outputs.empty() ? x.kind() : outputs[0]->kind();
  if (kind == x.kind()) {
    const int64_t axis = pOp.axis.value();
    const Ints& parts = pOp.split.value();
    switch (kind) {
    case onnc::Value::kFloat: QELV_CALL(computeSplit, float)(x, outputs, axis, parts); return;
    case onnc::Value::kFloat16: QELV_CALL(computeSplit, float16)(x, outputs, axis, parts); return;
    case onnc::Value::kInt8: QELV_CALL(computeSplit, int8_t)(x, outputs, axis, parts); return;
    case onnc::Value::kInt16: QELV_CALL(computeSplit, int16_t)(x, outputs, axis, parts); return;
    default: break;
    }
  }
  fatal(1, "The interpreter has no kernel for %s with input 0 %s, output 0 %s",
        describe(pOp).c_str(), elementName(x.kind()), elementName(kind));
}
const Dispatch<onnc::Split> s_Split(&runSplit);

} // namespace
} // namespace qelv
