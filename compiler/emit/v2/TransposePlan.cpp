//===- TransposePlan.cpp - Transpose and reshape plans of the V2 NPU -----===//
//
// A Transpose or Reshape of a tensor in the channel-group layout C1HWC2 is
// a short chain of layout conversions between the packed layout and plain
// orders. The axis that becomes the channel axis is first padded to whole
// channel groups (TP_Pad) and the surplus channels are cut off at the end
// (TP_Unpad).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <string>

namespace qelv {
namespace v2 {

namespace {

typedef std::vector<int64_t> Dims;

// Steps built through addStep carry no stride overrides, because this default-constructed set goes
// into each of them.
const TransposeStep::StrideOverrides kDefaultTail;

void addStep(TransposePlan& pPlan, int32_t pMode, const Dims& pIn, const Dims& pOut) {
  pPlan.emplace_back(pMode, pIn, pOut, kDefaultTail);
}

/// The channel group of the plans: 16 for int8 data, 8 for the others.
int64_t planAtom(const QELVTargetContext& pContext, bool pInt8) {
  // With 128-bit atoms this gives 128 / 8 / 1 = 16 and 128 / 8 / 2 = 8. The reshape rules below
  // use the literals 16 and 8, so the two agree only at that atom size.
  return pContext.atom_bits / 8 / (pInt8 ? 1 : 2);
}

// Works on a copy, so the tensor keeps its own dims while the planner sees an RNN-layout shape
// folded to four axes.
Dims rnnFolded(const onnc::Tensor& pTensor) {
  Dims d = pTensor.dims;
  if (usesRnnLayout(pTensor))
    foldDimsTo4d(d);
  return d;
}

} // namespace

// Appends the steps for one 4-D permutation to pPlan: an optional pad, the layout conversions, an
// optional unpad. A permutation or size it cannot serve adds a single kTransposeUnsupported step
// instead, which buildTransposeSteps turns into a refusal. Steps already in pPlan stay as they
// are.
void buildTranspose4dSteps(QELVTargetContext& pContext, TransposePlan& pPlan,
                           const std::vector<int64_t>& pPerm, std::vector<int64_t> pInDims,
                           std::vector<int64_t> pOutDims, bool pInt8) {
  const Dims& d = pInDims;
  const Dims& o = pOutDims;
  const int64_t c2 = planAtom(pContext, pInt8);
  auto is = [&](std::initializer_list<int64_t> pWanted) {
    // The four-iterator form also compares lengths, so a permutation of another rank matches
    // nothing.
    return std::equal(pPerm.begin(), pPerm.end(), pWanted.begin(), pWanted.end());
  };

  // Swapping H and W when one of them is 1 keeps the order of the elements, for instance {1, 32,
  // 1, 7} to {1, 32, 7, 1}, so a plain copy is enough.
  if (is({0, 1, 2, 3}) || (is({0, 1, 3, 2}) && (d[2] == 1 || d[3] == 1))) {
    addStep(pPlan, kDull, d, o);
    return;
  }
  // These four permutations leave the batch in place; one that moves axis 0 is refused here.
  const bool known = is({0, 2, 3, 1}) || is({0, 2, 1, 3}) || is({0, 3, 1, 2}) || is({0, 3, 2, 1});
  if (!known) {
    addStep(pPlan, kTransposeUnsupported, d, o);
    return;
  }

  // The input axis that becomes the output's channels is padded to whole
  // groups; the input's own channel padding is cut on the axis it lands on.
  std::vector<int64_t> pads(8, 0), unpads(8, 0);
  // The pad lists hold four leading amounts, then four trailing ones, hence the 4 +. With perm {0,
  // 2, 3, 1}, d = {1, 20, 6, 10} and c2 = 8, axis 2 becomes the channels and gets pads[6] = 8 - 6
  // = 2.
  const int64_t grown = pPerm[1];
  pads[4 + grown] = alignUp(d[grown], c2) - d[grown];
  const int64_t landing = std::find(pPerm.begin(), pPerm.end(), 1) - pPerm.begin();
  // Zero or negative, since it removes elements. In the same example the input channels land on
  // output axis 3, so unpads[7] = 20 - 24 = -4.
  unpads[4 + landing] = d[1] - alignUp(d[1], c2);
  Dims p(4), q(4);
  // p is the input shape after padding and q the output shape before the cut; subtracting a
  // negative unpad enlarges q. The example gives p = {1, 20, 8, 10} and q = {1, 6, 10, 24}.
  for (int i = 0; i < 4; ++i) {
    p[i] = d[i] + pads[i] + pads[i + 4];
    q[i] = o[i] - unpads[i] - unpads[i + 4];
  }

  // Collected apart from pPlan so that the pad can go in front, and so that a size over the limits
  // discards the conversions without a trace.
  TransposePlan core;
  bool fits = true;
  const int64_t lineLimit = pContext.tileWidth();
  const int64_t channelLimit = pContext.tileChannels();
  if (is({0, 2, 3, 1})) {
    const int32_t pIn = static_cast<int32_t>(p[2] * p[3]);
    const int32_t qOut = static_cast<int32_t>(q[2] * q[3]);
    fits = alignedSurface(pContext, pIn) <= lineLimit &&
           alignedSurface(pContext, qOut) / c2 <= lineLimit;
    // With a single channel group the packed data already lies in HWC order with C2 lanes per
    // point, so the unpack can be left out.
    if (d[1] > c2)
      addStep(core, kC1HWC2_T_HWC, p, q);
    // The input's H, W, C order is the output's C, H, W, so packing the plain data as CHW
    // completes the permutation.
    addStep(core, kCHW_T_C1HWC2, q, q);
  } else if (is({0, 2, 1, 3})) {
    const int32_t qPlane = static_cast<int32_t>(q[3] * q[2]);
    fits = static_cast<int64_t>(alignedSurface(pContext, qPlane)) * c2 <= channelLimit;
    // The input's C, W, H order is the output's H, W, C, which is why the second step packs from
    // HWC.
    addStep(core, kC1HWC2_T_CWH, p, q);
    addStep(core, kHWC_T_C1HWC2, q, q);
  } else if (is({0, 3, 1, 2})) {
    fits = p[2] * p[3] <= channelLimit;
    // Here the input's C, H, W order is already the output's H, W, C.
    addStep(core, kC1HWC2_T_CHW, p, q);
    addStep(core, kHWC_T_C1HWC2, q, q);
  } else { // {0, 3, 2, 1}
    const int64_t k = pContext.atom_bits / 16;
    const int64_t notch = notchLimit(pContext);
    fits = k * p[3] <= channelLimit && p[3] * p[2] < k * notch && q[2] * q[3] < k * notch;
    // Reversing C, H and W takes two rounds. The plain C, W, H data is repacked as a CHW feature
    // with H and W exchanged, which is shape r; unpacking that to HWC yields the input's W, H, C
    // order, and this is the output's C, H, W.
    const Dims r{p[0], p[1], p[3], p[2]};
    addStep(core, kC1HWC2_T_CWH, p, q);
    addStep(core, kCHW_T_C1HWC2, r, r);
    addStep(core, kC1HWC2_T_HWC, r, r);
    addStep(core, kCHW_T_C1HWC2, q, q);
  }
  if (!fits) {
    addStep(pPlan, kTransposeUnsupported, d, o);
    return;
  }
  const auto nonZero = [](const std::vector<int64_t>& pV) {
    return std::any_of(pV.begin(), pV.end(), [](int64_t x) { return x != 0; });
  };
  // Must come before the conversions, which are sized for p. Both wrapper steps carry both lists;
  // the executor reads pads for TP_Pad and unpads for TP_Unpad. An all-zero list needs no step.
  if (nonZero(pads))
    pPlan.emplace_back(kTP_Pad, p, p, pads, unpads);
  pPlan.insert(pPlan.end(), core.begin(), core.end());
  if (nonZero(unpads))
    pPlan.emplace_back(kTP_Unpad, q, q, pads, unpads);
}

// Returns false when no plan serves the operator, while a missing input or output tensor is fatal.
// After a false return pPlan may still hold the kTransposeUnsupported step, so the result has to
// be checked before the plan is run.
bool buildTransposeSteps(QELVTargetContext& pContext, const onnc::Transpose& pOp,
                         TransposePlan& pPlan) {
  const auto* x = pOp.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pOp.getInput(0)) : nullptr;
  if (x == nullptr)
    fatal(1, "Transpose: Cannot get Tensor::Data");
  const auto* y = pOp.getNumOfOutputs() ? static_cast<const onnc::Tensor*>(pOp.getOutput(0)) : nullptr;
  if (y == nullptr)
    fatal(1, "Transpose: Cannot get Tensor::Transposed");

  const Dims in = rnnFolded(*x), out = rnnFolded(*y);
  if (in.size() != out.size()) {
    QELV_LOG_E("dims_in.size(%d)!=dims_out.size(%d)", static_cast<int>(in.size()),
               static_cast<int>(out.size()));
    return false;
  }
  std::vector<int64_t> perm = pOp.perm.value();
  if (perm.size() > in.size()) {
    QELV_LOG_E("dims_in.size(%d)!=perms.size(%d)", static_cast<int>(in.size()),
               static_cast<int>(perm.size()));
    return false;
  }
  // A short permutation is completed with the absent axes in ascending order: {0, 2} on four axes
  // becomes {0, 2, 1, 3}.
  for (int64_t axis = 0; perm.size() < in.size(); ++axis)
    if (std::find(perm.begin(), perm.end(), axis) == perm.end())
      perm.push_back(axis);

  const bool int8 = x->kind() == onnc::Value::kInt8;
  // Two-axis tensors get no plan, identity included; the warning appears only for a real swap
  // whose two sizes are whole channel groups.
  if (in.size() == 2) {
    const int64_t a = int8 ? 16 : 8;
    const bool identity = perm[0] == 0 && perm[1] == 1;
    if (!identity && in[0] % a == 0 && in[1] % a == 0)
      QELV_LOG_W("Transpose: Not support transpose n, c now, Fallback CPU");
    return false;
  }
  if (in.size() != 4)
    return false;
  // The caller's plan may already contain steps, so success is judged by what this call added.
  const size_t first = pPlan.size();
  buildTranspose4dSteps(pContext, pPlan, perm, in, out, int8);
  const size_t added = pPlan.size() - first;
  return added != 0 && !(added == 1 && pPlan.back().mode == kTransposeUnsupported);
}

//===----------------------------------------------------------------------===//
// Reshape
//===----------------------------------------------------------------------===//

namespace {

/// Rule 6 of the reshape plan: an unpack into channel planes.
bool unpackToPlanes(TransposePlan& pPlan, const Dims& pI, const Dims& pO, int32_t pA) {
  // Each size has to be a whole number of groups, as padding lanes would otherwise end up between
  // the plain values. The step's shape fixes the batch at 1, which buildReshapeSteps has checked
  // before calling.
  const int32_t o0 = static_cast<int32_t>(pO[0]), o1 = static_cast<int32_t>(pO[1]);
  const int32_t i1 = static_cast<int32_t>(pI[1]), hw = static_cast<int32_t>(pI[2] * pI[3]);
  if (o0 % pA != 0 || o1 % pA != 0 || i1 % pA != 0 || hw % pA != 0)
    return false;
  addStep(pPlan, kC1HWC2_T_CHW, {1, pI[1], pI[2], pI[3]}, {1, pI[1], pI[2], pI[3]});
  return true;
}

bool multipleOf(int64_t pValue, int32_t pA) { return static_cast<int32_t>(pValue) % pA == 0; }

} // namespace

// Tries the rules in order and takes the first that fits; later rules rely on earlier ones having
// returned. False means that no chain of steps was found and nothing was added.
bool buildReshapeSteps(QELVTargetContext& pContext, const onnc::Reshape& pOp,
                       TransposePlan& pPlan) {
  const auto& x = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const auto& y = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  const Dims in = rnnFolded(x), out = rnnFolded(y);
  if (in.size() != out.size() || in.size() < 4)
    return false;
  const Dims& i = in;
  const Dims& o = out;
  const int64_t line = pContext.tileWidth();
  if (i[3] > line || o[3] > line)
    return false;
  const bool int8 = x.kind() == onnc::Value::kInt8;
  const int32_t a = int8 ? 16 : 8;
  const int64_t hwi = i[2] * i[3], hwo = o[2] * o[3];
  auto step = [&](int32_t pMode, const Dims& pShape) { addStep(pPlan, pMode, pShape, pShape); };

  // Equal plane sizes keep each surface's length, so the data can be copied in order. Moving
  // channels into batches, as in {2, 16, 4, 8} to {4, 8, 8, 4} with a = 8, also needs whole groups
  // on both sides, or padding would shift the later surfaces.
  if (hwi == hwo && ((multipleOf(i[1], a) && multipleOf(o[1], a)) || i[0] == o[0])) {
    step(kDull, i);
    return true;
  }
  const bool inputPoint = i[2] == 1 && i[3] == 1;
  if (inputPoint) {
    // Batches of 1 x 1 points are already plain rows, one per batch. {16, 64, 1, 1} to {1, 16, 8,
    // 8} is therefore packed as CHW with 16 channels of one 64-wide row.
    if (o[0] == 1 && o[1] == i[0] && hwo == i[1]) {
      if (!multipleOf(i[0], a) || !multipleOf(hwo, a))
        return false;
      step(kCHW_T_C1HWC2, {1, i[0], 1, i[1]});
      return true;
    }
    // The same packing with the rows cut differently: {32, 64, 1, 1} to {1, 16, 8, 16} is read as
    // 16 channels of 128 values. Whole groups are required so that no padding interrupts the run
    // of values.
    if (i[0] != 1) {
      if (o[0] != 1 || !multipleOf(i[0], a) || !multipleOf(i[1], a) || !multipleOf(o[1], a) ||
          !multipleOf(hwo, a))
        return false;
      step(kCHW_T_C1HWC2, {1, o[1], 1, hwo});
      return true;
    }
  }
  // From here on the input batch is 1, and the shapes below write it as a literal.
  if (i[0] != 1)
    return false;
  // The reverse of the point rule: {1, 16, 4, 8} to {16, 32, 1, 1} turns each channel's plane into
  // one batch.
  if (o[0] == i[1] && o[2] == 1 && o[3] == 1 && o[1] == hwi && multipleOf(o[0], a) &&
      multipleOf(hwi, a)) {
    step(kC1HWC2_T_CHW, {1, i[1], i[2], i[3]});
    return true;
  }
  const bool outputPoint = o[2] == 1 && o[3] == 1;
  if (inputPoint)
    return o[0] != 1 && outputPoint && unpackToPlanes(pPlan, i, o, a);
  if (outputPoint)
    return unpackToPlanes(pPlan, i, o, a);
  if (o[0] != 1)
    return false;
  // The general case goes through plain CHW order: unpack with the input's channels, then pack
  // with the output's, treating each output plane as a single row. Only the verdict of
  // findChannelSplit is used here.
  std::pair<int64_t, int64_t> split;
  if (!findChannelSplit(i, o, split, int8))
    return false;
  step(kC1HWC2_T_CHW, {1, i[1], i[2], i[3]});
  step(kCHW_T_C1HWC2, {1, o[1], 1, hwo});
  return true;
}

} // namespace v2
} // namespace qelv

//===----------------------------------------------------------------------===//
// Plan executor
//===----------------------------------------------------------------------===//

namespace qelv {
namespace v2 {

namespace {

/// The task name suffix of a step (its mode's name); empty for mode 0 and
/// the wrappers' private mode.
const char* modeName(int32_t pMode) {
  // Indexed by the mode value, so the entries must follow the order of the mode constants, with
  // TP_Unpad last.
  static const char* const kNames[] = {"",
                                       "dull",
                                       "C1HWC2_T_HWC",
                                       "C1HWC2_T_WHC",
                                       "C1HWC2_T_CHW",
                                       "C1HWC2_T_CWH",
                                       "HWC_T_C1HWC2",
                                       "CHW_T_C1HWC2",
                                       "CHW_T_HWC",
                                       "HWC_T_CHW",
                                       "TP_Pad",
                                       "TP_Unpad"};
  return pMode >= 0 && pMode <= kTP_Unpad ? kNames[pMode] : "";
}

} // namespace

// Runs the steps in order, each appending its tasks to pRecord, then shifts those tasks' addresses
// so that one step's result is the next one's source. On false the record holds just the tasks it
// had on entry. An empty plan succeeds without adding any.
bool planTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposePlan pPlan,
                   int32_t pStepBytes) {
  const bool int8 = pInput.kind() == onnc::Value::kInt8;
  // An unpack beyond the NPU's channel or surface limit leaves the layer to
  // the CPU, before any task is added (a vocabulary's logits unpacked for
  // the CPU's Slice that follows exceed 8192 channels).
  for (const TransposeStep& step : pPlan) {
    if (step.mode != kC1HWC2_T_HWC)
      continue;
    const std::string why = unpackLimit(pContext, toQelvTensor(pInput), step);
    if (!why.empty()) {
      QELV_LOG_W_SHOWN("the layer writing %s: the unpack of %s needs %s, Fallback CPU",
                       qelv::quoted(pOutput.getName()).c_str(), qelv::quoted(pInput.getName()).c_str(), why.c_str());
      return false;
    }
  }
  // The record may already hold tasks of its own; a failed step cuts the list back to this length.
  const size_t before = pRecord->regTasks.size();
  bool result = true;
  for (size_t k = 0; k < pPlan.size(); ++k) {
    const TransposeStep& step = pPlan[k];
    const size_t first = pRecord->regTasks.size();
    switch (step.mode) {
    case kDull: result = emitStepCopy(pContext, pRecord, pInput, pOutput, step, int8); break;
    case kC1HWC2_T_HWC:
      result = emitUnpackStep(pContext, pRecord, pInput, pOutput, step, int8);
      break;
    case kC1HWC2_T_WHC:
      result = emitUnpack_TStep(pContext, pRecord, pInput, pOutput, step, int8);
      break;
    case kC1HWC2_T_CHW:
      result = emitTransposeStep(pContext, pRecord, pInput, pOutput, step, int8);
      break;
    case kC1HWC2_T_CWH:
      result = emitC1hwc2ToCwhStep(pContext, pRecord, pInput, pOutput, step, int8);
      break;
    case kHWC_T_C1HWC2:
      result = emitPackStep(pContext, pRecord, pInput, pOutput, step, int8);
      break;
    case kCHW_T_C1HWC2:
      result = emitCHW_C1HWC2Step(pContext, pRecord, pInput, pOutput, step, int8);
      break;
    case kCHW_T_HWC: result = emitCHW_HWCStep(pContext, pRecord, pInput, pOutput, step, int8); break;
    case kHWC_T_CHW: result = emitHWC_CHWStep(pContext, pRecord, pInput, pOutput, step, int8); break;
    case kTP_Pad: {
      const std::vector<int64_t> dims = pOutput.dims;
      // The copy takes its geometry from the tensors' dims, so the output poses as the padded
      // shape for this call while the input keeps its real one. The dims are restored at once
      // because later steps use the same tensor.
      pOutput.dims = step.outShape;
      emitPadInteriorCopy(pContext, pRecord, pInput, pOutput, step.pads.data());
      pOutput.dims = dims;
      break;
    }
    case kTP_Unpad: {
      const std::vector<int64_t> dims = pInput.dims;
      // Mirror image of the pad: the source is the last intermediate result, still padded, so the
      // input tensor borrows that shape while the output keeps its final one.
      pInput.dims = step.inShape;
      emitUnpadCopy(pContext, pRecord, pInput, pOutput, step.unpads.data());
      pInput.dims = dims;
      break;
    }
    default: break; // mode 0 runs nothing
    }
    // A step the NPU does not take leaves the whole layer to the CPU: the
    // steps after it would read a result that was never written.
    if (!result) {
      pRecord->regTasks.resize(before);
      return false;
    }
    // Each intermediate result lies in the output's buffer at S x (k + 1);
    // the next step reads it there, the last writes the output itself.
    const int64_t readAt = static_cast<int64_t>(pStepBytes) * static_cast<int64_t>(k);
    // With three steps and S = 4096 the writes go to 4096, 8192 and 0, and the second and third
    // steps read at 4096 and 8192. The output's buffer must therefore have room for the
    // intermediates beyond the result itself.
    const int64_t writeAt =
        k + 1 == pPlan.size() ? 0 : static_cast<int64_t>(pStepBytes) * static_cast<int64_t>(k + 1);
    const std::string& source = k == 0 ? pInput.getName() : pOutput.getName();
    // Starts at this step's first task, so each task is shifted once. The emitters leave tile
    // offsets in the address registers, and the base is added to them, not put in their place.
    for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
      QELVRegisterTask& t = *pRecord->regTasks[i];
      t.name = std::string("_") + modeName(step.mode);
      t.setReg5018TensorAddress(source, static_cast<uint32_t>(t.getReg5018Bits0_32() + readAt));
      t.setReg4020TensorAddress(pOutput.getName(),
                                static_cast<uint32_t>(t.getReg4020Bits0_32() + writeAt));
    }
  }
  return result;
}

} // namespace v2
} // namespace qelv
