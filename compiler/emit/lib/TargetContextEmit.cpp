//===- TargetContextEmit.cpp - Target calculations of the emitters --------===//
//
// The QELVTargetContext members that only the register emitters use: tile
// plans, NC1HWC2 offsets, broadcast support, availability of inputs,
// reserving NPU memory for a tensor and precision-conversion modes.
//
//===----------------------------------------------------------------------===//
#include <qelv/QELVTargetContext.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <string>

using qelv::SplitPlan;

// Answers the target-specific questions of the register emitters: how to split a shape, where an
// element lies in memory, whether two inputs can be broadcast, and how many bytes a tensor needs.
// Most methods only compute a result from their arguments and the target's settings. The two
// reserve methods, though const, write sizes into the tensors' data, with reserveOperatorTensors
// calling reserveTensorMemory for each output. takesBroadcast adds a warning to checkBroadcast,
// and getTaskConvertMode feeds getConvertMode from a task's registers.
SplitPlan QELVTargetContext::planSplit(int pHeight, int pWidth, int pChannels, int pParts,
                                       const QELVPrecisionInfo& pPrecision) const {
  SplitPlan plan;
  // A single part needs no split, so the default plan goes back. pParts must not be zero, as it is
  // a divisor below.
  if (pParts == 1)
    return plan;
  const int a = qelv::channelAtom(*this, pPrecision.bytes);
  // When the largest piece exceeds the limit, only the mode is reset; pieceSize and remainder stay
  // filled in, so callers have to look at the mode first.
  auto finish = [&](int32_t pMode, int32_t pSize, int32_t pRem, int pLimit) {
    plan.mode = pMode;
    plan.pieceSize = pSize;
    plan.remainder = pRem;
    if (pSize + pRem > pLimit)
      plan.mode = qelv::kSplitNone;
    return plan;
  };
  // Height is preferred, then channels, then width. The first axis with enough to share out
  // decides, and a failed limit there does not lead on to the next axis.
  if (pParts <= pHeight) {
    // The remainder is the extra one piece may carry, not the total left over. Height 10 in 4
    // parts gives pieces of 2 with remainder 1, so 3 rows are checked against the limit.
    const int t = pHeight / pParts;
    return finish(qelv::kSplitHeight, t, t * pParts < pHeight ? 1 : 0, tileHeight());
  }
  if (pParts * a <= pChannels) {
    // Pieces are whole multiples of the channel atom. With an atom of 16, 100 channels in 4 parts
    // give 6 / 4 = 1 atom, so pieces of 16 and a remainder of 16.
    const int t = ((pChannels / a) / pParts) * a;
    return finish(qelv::kSplitChannels, t, t * pParts < pChannels ? a : 0, tileChannels());
  }
  if (pParts <= pWidth) {
    const int t = pWidth / pParts;
    return finish(qelv::kSplitWidth, t, t * pParts < pWidth ? 1 : 0, tileWidth());
  }
  return plan;
}

int32_t QELVTargetContext::getFeatureBytes(const qelv::FeaturePosition& p) const {
  const int32_t e = p.bytes;
  const int32_t a = qelv::channelAtom(*this, e);
  const int32_t ca = qelv::alignUp(p.C, a);
  const int32_t s = qelv::alignedSurface(*this, int64_t(p.H) * p.W);
  // Channels are stored in blocks of a, so p.c should be the start of a block. With e = 1, a = 16,
  // s = 8, W = 3 and position c = 16, h = 1, w = 2, the offset is 16 * 8 + 5 * 16 = 208.
  return e * ((p.n * ca + p.c) * s + (p.h * p.W + p.w) * a);
}

bool QELVTargetContext::checkBroadcast(const onnc::ComputeOperator& pOp) const {
  const auto& a = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const auto& b = *static_cast<const onnc::Tensor*>(pOp.getInput(1));
  const std::vector<int64_t>& da = a.getDimensions();
  const std::vector<int64_t>& db = b.getDimensions();

  // Sizes are compared from the last dimension, missing ones counting as 1. Bit 0 means the first
  // input has to stretch, bit 1 covers the other mismatches. [1,8,1,1] with [1,1,4,4] sets both
  // and is refused.
  int mask = 0;
  const size_t steps = std::max(da.size(), db.size());
  for (size_t i = 0; i < steps; ++i) {
    const int32_t ea = i < da.size() ? static_cast<int32_t>(da[da.size() - 1 - i]) : 1;
    const int32_t eb = i < db.size() ? static_cast<int32_t>(db[db.size() - 1 - i]) : 1;
    if (ea != eb)
      mask |= ea == 1 ? 1 : 2;
  }
  if (mask == 3)
    return false;

  const bool ca = qelv::isConstTensor(a);
  const bool cb = qelv::isConstTensor(b);
  if (ca && cb)
    return true;
  // A constant may be stretched to fit the feature, but the feature may not be stretched to fit
  // the constant; the mask test rules that out.
  if (ca)
    return mask != 2 && db.size() <= 4 && qelv::isChannelBroadcastable(db, da);
  if (cb)
    return mask != 1 && da.size() <= 4 && qelv::isChannelBroadcastable(da, db);

  // Two features.
  if (da.empty())
    return true;
  // Accepts equal shapes, and also a first shape that matches the leading dimensions of a longer
  // second one.
  if (db.size() >= da.size() && std::equal(da.begin(), da.end(), db.begin()))
    return true;
  // With equal channel counts, one input may consist of nothing but its channels, as [1,8,1,1]
  // does against [1,8,4,4].
  if (da.size() >= 2 && db.size() >= 2 && da[1] == db[1]) {
    const int64_t c = da[1];
    if (qelv::elementCount(a) == c || qelv::elementCount(b) == c)
      return true;
  }
  // Only this target type also pairs a 4-D input with a 2-D one holding its last two dimensions,
  // such as [1,8,4,6] with [4,6].
  if (target_type == 0) {
    if (da.size() == 4 && db.size() == 2)
      return da[2] == db[0] && da[3] == db[1];
    if (da.size() == 2 && db.size() == 4)
      return db[2] == da[0] && db[3] == da[1];
  }
  return false;
}

namespace {

std::string shapeText(const std::vector<int64_t>& pDims) {
  std::string text = "[";
  for (size_t i = 0; i < pDims.size(); ++i)
    text += (i ? ", " : "") + std::to_string(pDims[i]);
  return text + "]";
}

} // namespace

bool QELVTargetContext::takesBroadcast(const onnc::ComputeOperator& pOp) const {
  if (checkBroadcast(pOp))
    return true;
  const auto& a = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const auto& b = *static_cast<const onnc::Tensor*>(pOp.getInput(1));
  // The layer is named by its result, as the model names it.
  const std::string layer = pOp.getNumOfOutputs() > 0 && pOp.getOutput(0) != nullptr
                                ? pOp.getOutput(0)->getName()
                                : pOp.getName().str();
  QELV_LOG_W("%s %s stays on the CPU: the stage takes no broadcast of %s and %s",
             pOp.getTypeName().str().c_str(), qelv::quoted(layer).c_str(), shapeText(a.getDimensions()).c_str(),
             shapeText(b.getDimensions()).c_str());
  return false;
}

// Apart from constants and model inputs, a tensor counts as available only once its producer is in
// operatorMap, so the answer can change as that map fills.
bool QELVTargetContext::isTensorAvailable(const onnc::Tensor& pTensor) const {
  if (qelv::isConstTensor(pTensor))
    return true;
  const onnc::ComputeOperator* def = qelv::getDefiningOperator(pTensor);
  if (onnc::InputOperator::isKind(def))
    return true;
  return def && operatorMap.count(def) != 0;
}

int32_t QELVTargetContext::reserveTensorMemory(onnc::Tensor& pTensor, int32_t pExtra) const {
  const int e = onnc::getElementSize(pTensor.kind());
  // Starting from ones lets a short shape count as if padded at the end: [2,3] becomes 2,3,1,1,1.
  WorkShape five{{1, 1, 1, 1, 1}};
  const std::vector<int64_t>& dims = pTensor.getDimensions();
  for (size_t i = 0; i < dims.size() && i < 5; ++i)
    five[i] = static_cast<int32_t>(dims[i]);
  int padding = 0;
  // The recurrent layout takes precedence over rank. Tensors of other ranks keep their plain sizes
  // with no padding.
  if (qelv::usesRnnLayout(pTensor))
    getNc1hwc2Shape(five, padding, pTensor);
  else if (dims.size() == 2 || dims.size() == 4)
    getAlignedFeatureShape(five, padding, pTensor);
  std::vector<int32_t> shape(five.begin(), five.end());
  for (size_t i = 5; i < dims.size(); ++i)
    shape.push_back(static_cast<int32_t>(dims[i]));
  const int32_t total = qelv::getPaddedElementCount(shape, e, padding) + pExtra;
  qelv::QELVTensor& data = *pTensor.data;
  // A buffer that is large enough is kept and only its size changes, so capacity never shrinks
  // here.
  if (data.capacity < static_cast<uint64_t>(total)) {
    if (data.resize(static_cast<uint64_t>(total)) != 0)
      qelv::fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(total));
  } else {
    data.size = static_cast<uint64_t>(total);
  }
  return total;
}

// Constant inputs just get their packed byte size noted, without alignment or new memory. Omitted
// inputs are skipped, but every output must exist and have its data object.
int32_t QELVTargetContext::reserveOperatorTensors(const onnc::ComputeOperator& pOp) const {
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    auto* t = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(i)));
    if (t && qelv::isConstTensor(*t))
      t->data->npuByteSize = static_cast<int32_t>(qelv::elementCount(*t) *
                                                  onnc::getElementSize(t->kind()));
  }
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    auto* t = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(i)));
    t->data->npuByteSize = reserveTensorMemory(*t, 0);
  }
  return 0;
}

int QELVTargetContext::getConvertMode(int pInCode, int pOutCode, int& pMode) const {
  const int bi = getPrecisionInfoByCode(pInCode).bits;
  const int bo = getPrecisionInfoByCode(pOutCode).bits;
  // Only bit widths count. On target type 0, 8 to 32 gives 5, 8 to 16 gives 4, 32 to 16 gives 1,
  // and 32 to 8 gives 0. Other targets tell only widening (4) from the rest (0).
  if (target_type == 0)
    pMode = bi < bo ? (bo == 32 ? 5 : 4) : (bi == 32 && bo == 16 ? 1 : 0);
  else
    pMode = bi < bo ? 4 : 0;
  return pMode;
}

// Reads the precision codes back from the task, so both fields must have been written before this
// call.
int QELVTargetContext::getTaskConvertMode(const std::shared_ptr<qelv::QELVRegisterTask>& pTask,
                                          int& pMode) const {
  return getConvertMode(static_cast<int>(pTask->getReg4010Bits26_3()),
                        static_cast<int>(pTask->getReg4010Bits29_3()), pMode);
}
