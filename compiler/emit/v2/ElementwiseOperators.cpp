//===- ElementwiseOperators.cpp - Add, Mul, Sub, Div, Max and Min on V2 --===//
//
// A tile plan cuts the output into regions one element-wise task carries
// (and, for Add on a multi-core build, into task sets for one, two and
// three cores); each region's task is programmed by the element-wise stage
// configurator. Constant operands are first brought into the form the
// stage reads: quantised, negated, or packed into the channel-group layout,
// and registered with the target context.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include <qelv/emit/EltwisePlan.h>

#include "EmitCoreV2.h"
#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/common/Nc1hwc2Pack.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

namespace {

onnc::Tensor& inputOf(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(pIndex)));
}
onnc::Tensor& outputOf(const onnc::ComputeOperator& pOp) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
}

} // namespace

//===----------------------------------------------------------------------===//
// Constant preparation
//===----------------------------------------------------------------------===//

bool prepareSubConstant(QELVTargetContext& pContext, onnc::Tensor& pT, int pKind, bool pFirst,
                        float pScale, bool pFullSize) {
  if (!isFloatConstant(pT))
    return false;
  const int64_t n = productOf(pT.dims);
  if (pKind == onnc::Value::kInt8) {
    // A second input is added negated, unless it is a full-size operand
    // whose own scale factor the stage negates. The scale keeps the
    // feature's factor within the 16-bit multiplier, as Add's does.
    if (!pFirst && !pFullSize && pT.data && pT.data->bytes()) {
      float* values = reinterpret_cast<float*>(pT.data->bytes());
      for (size_t i = 0; i < pT.data->size / sizeof(float); ++i)
        values[i] = -values[i];
      std::swap(pT.min, pT.max);
      for (float& v : pT.min)
        v = -v;
      for (float& v : pT.max)
        v = -v;
    }
    setLayerQuantisation(pT, "int32",
                         std::max(rangeOf(pT, n) * 4.656613e-10f, pScale * 3.0518509e-05f), 0);
    quantizeTensorToInt32(pT);
  } else if (pKind != onnc::Value::kFloat16) {
    // float16 keeps the constant as it is: the stage subtracts it.
    QELV_LOG_E("Meet unsupported tensor dtype in sub");
    logUnsupportedConstant(pT, pKind, "int8 and float16");
    return false;
  }
  if (n > 1)
    registerOwnBuffer(pContext, pT);
  return true;
}

//===----------------------------------------------------------------------===//
// Tile plans
//===----------------------------------------------------------------------===//

namespace {

/// The copy of an Add or Max operand for one task: a float constant takes
/// its stage form (pPrepare); any other operand, a constant the operator's
/// first task converted among them, passes its quantisation and one value
/// on (without, the tasks after the first read a value of 0).
template <typename Prepare>
void prepareOperand(Prepare pPrepare, QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                    int pKind, bool pFold, float pScale) {
  if (!pPrepare(pContext, pT, pCopy, pKind, pFold, pScale))
    finishOperandCopy(pT, pCopy);
}

/// A stage set-up's refusal (its reason logged) withdraws the whole
/// operator: the tasks of its other regions would compute alone.
void requireSetUp(int32_t pStatus, const char* pWhy = "the element-wise stage cannot take its operands") {
  if (pStatus != 0)
    throw EmitRefusal{pWhy};
}

ActivationTile tileOf(int32_t pBatch, const Region& pRegion) {
  ActivationTile t;
  t.n = pBatch;
  t.hExtent = pRegion[6];
  t.wExtent = pRegion[7];
  t.cExtent = pRegion[5];
  t.hStart = std::max(pRegion[2], 0);
  t.wStart = std::max(pRegion[3], 0);
  t.cStart = std::max(pRegion[1], 0);
  return t;
}

} // namespace

//===----------------------------------------------------------------------===//
// Add and Mul
//===----------------------------------------------------------------------===//

void emitAdd(QELVTargetContext& pContext, const OperatorRecord& pRecord,
             const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation,
             int32_t pBatch, bool pFold, AddRegion pRegion) {
  onnc::Tensor& a = inputOf(pOp, 0);
  onnc::Tensor& b = inputOf(pOp, 1);
  onnc::Tensor& y = outputOf(pOp);
  TaskPtr task = pContext.createRegisterTask();
  StageCopies c(pContext, a, b, y, pFold, pRegion.region);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  // The constant's int32 scale follows the feature's (either operand's).
  const float s = featureScaleOf(a, b);
  if (!isConstTensor(a) && elementCount(a) >= elementCount(b)) {
    prepareOperand(prepareAddConstant, pContext, b, *c.b, a.kind(), pFold, s);
    requireSetUp(cfg.setAdd(c.a.get(), c.b.get(), c.y.get()));
    cfg.setupEltwise(c.a.get(), c.b.get(), c.y.get(), pRegion.available, pRegion.region, 1, 1, 1);
  } else if (isConstTensor(b)) {
    prepareOperand(prepareAddConstant, pContext, a, *c.a, a.kind(), false, 0.0f);
    prepareOperand(prepareAddConstant, pContext, b, *c.b, a.kind(), false, 0.0f);
    requireSetUp(cfg.setAdd(&a, &b, &y));
    cfg.setupEltwise(&a, &b, &y, pRegion.available, pRegion.region, 1, 1, 1);
  } else {
    prepareOperand(prepareAddConstant, pContext, a, *c.a, b.kind(), pFold, s);
    requireSetUp(cfg.setAdd(c.b.get(), c.a.get(), c.y.get()));
    cfg.setupEltwise(c.b.get(), c.a.get(), c.y.get(), pRegion.available, pRegion.region, 1, 1, 1);
  }
  if (pActivation)
    requireSetUp(emitFusedActivation(pContext, *pActivation, task, tileOf(pBatch, pRegion.region)),
                 "the fused activation does not fit the task's stages");
  setTaskCores(*task, pRegion.cores, pRegion.mask, pRegion.index);
  pRecord->regTasks.push_back(task);
}

void emitMul(QELVTargetContext& pContext, const OperatorRecord& pRecord,
             const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation,
             int32_t pBatch, bool pFold, Region pRegion, bool pAvailable) {
  onnc::Tensor& a = inputOf(pOp, 0);
  onnc::Tensor& b = inputOf(pOp, 1);
  onnc::Tensor& y = outputOf(pOp);
  TaskPtr task = pContext.createRegisterTask();
  StageCopies c(pContext, a, b, y, pFold, pRegion);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  if (!isConstTensor(a) && elementCount(a) == elementCount(y)) {
    prepareMulConstant(pContext, b, *c.b, a.kind(), pFold);
    requireSetUp(cfg.setMul(c.a.get(), c.b.get(), c.y.get()));
    cfg.setupEltwise(c.a.get(), c.b.get(), c.y.get(), pAvailable, pRegion, 1, 1, 1);
  } else if (isConstTensor(b)) {
    prepareMulConstant(pContext, a, *c.a, a.kind(), false);
    prepareMulConstant(pContext, b, *c.b, a.kind(), false);
    requireSetUp(cfg.setMul(&a, &b, &y));
    cfg.setupEltwise(&a, &b, &y, pAvailable, pRegion, 1, 1, 1);
  } else {
    prepareMulConstant(pContext, a, *c.a, b.kind(), pFold);
    requireSetUp(cfg.setMul(c.b.get(), c.a.get(), c.y.get()));
    cfg.setupEltwise(c.b.get(), c.a.get(), c.y.get(), pAvailable, pRegion, 1, 1, 1);
  }
  if (pActivation)
    requireSetUp(emitFusedActivation(pContext, *pActivation, task, tileOf(pBatch, pRegion)),
                 "the fused activation does not fit the task's stages");
  pRecord->regTasks.push_back(task);
}

void emitMulTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation) {
  const OperandPlan p(pContext, pOp);
  if (p.d.size() != 4) {
    for (int64_t n = 0; n < p.batches; ++n)
      emitMul(pContext, pRecord, pOp, pActivation, static_cast<int32_t>(n), p.fold, Region{},
              p.available);
    return;
  }
  forEachTile(pContext, p.batches, p.d, p.channels(), [&](int32_t pN, const Region& pRegion) {
    emitMul(pContext, pRecord, pOp, pActivation, pN, p.fold, pRegion, p.available);
  });
}

void emitAddTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pActivation) {
  const OperandPlan p(pContext, pOp);
  const bool fold = p.fold;
  AddRegion record;
  record.available = p.available;
  if (p.d.size() != 4) {
    for (int64_t n = 0; n < p.batches; ++n)
      emitAdd(pContext, pRecord, pOp, pActivation, static_cast<int32_t>(n), fold, record);
    return;
  }
  const QELVPrecisionInfo precision = precisionOf(pContext, &p.y);
  const int32_t ca = alignUp(p.channels(), p.c2);
  const int32_t h = static_cast<int32_t>(p.d[2]), w = static_cast<int32_t>(p.d[3]);
  for (int64_t n = 0; n < p.batches; ++n)
    for (int32_t f : coreCounts(pContext)) {
      const SplitPlan plan = pContext.planSplit(h, w, ca, f, precision);
      const bool split = f != 1 && plan.mode != kSplitNone;
      record.cores = f;
      record.mask = split ? (f == 2 ? 3 : 7) : 1;
      const CoreParts rows(pContext.tileHeight(), plan.pieceSize, plan.remainder, h, f,
                           split && plan.mode == kSplitHeight);
      const CoreParts columns(pContext.tileWidth(), plan.pieceSize, plan.remainder, w, f,
                              split && plan.mode == kSplitWidth);
      const CoreParts channels(pContext.tileChannels(), plan.pieceSize, plan.remainder, ca, f,
                               split && plan.mode == kSplitChannels);
      int32_t hStep = pContext.tileHeight();
      for (int32_t h0 = 0; h0 < h; h0 += hStep) {
        const int32_t hPart = rows.active ? rows.core(h0, hStep) : 0;
        int32_t wStep = pContext.tileWidth();
        for (int32_t w0 = 0; w0 < w; w0 += wStep) {
          const int32_t wPart = columns.active ? columns.core(w0, wStep) : 0;
          int32_t cStep = pContext.tileChannels();
          for (int32_t c0 = 0; c0 < ca; c0 += cStep) {
            const int32_t cPart = channels.active ? channels.core(c0, cStep) : 0;
            makeRegion4d(record.region, static_cast<int32_t>(n), c0, h0, w0, 1,
                         std::min(cStep, ca - c0), std::min(hStep, h - h0),
                         std::min(wStep, w - w0));
            record.index = std::max(hPart, std::max(wPart, cPart));
            emitAdd(pContext, pRecord, pOp, pActivation, static_cast<int32_t>(n), fold, record);
          }
        }
      }
    }
}

//===----------------------------------------------------------------------===//
// Sub, Div, Max
//===----------------------------------------------------------------------===//

bool checkSub(const onnc::ComputeOperator& pSub) {
  const onnc::Tensor& a = inputOf(pSub, 0);
  const onnc::Tensor& b = inputOf(pSub, 1);
  const onnc::Tensor& y = outputOf(pSub);
  const int64_t na = elementCount(a), nb = elementCount(b), ny = elementCount(y);
  const bool ca = isConstTensor(a), cb = isConstTensor(b);
  if (na != ny && nb != ny) {
    QELV_LOG_W("Meet unsupported sub operator with multidirectional broadcasting!");
    return false;
  }
  if (ca && cb) {
    QELV_LOG_W("Meet unsupported sub operator with two constant inputs for corvu!");
    return false;
  }
  if ((ca && na > nb) || (cb && na < nb)) {
    QELV_LOG_W("Unsupport broadcasting from constant to feature");
    return false;
  }
  // A smaller constant is one value or one a channel, as broadcasting lays
  // it against the output (a [C] of a 4-D output lies along its columns).
  const onnc::Tensor* k = ca ? &a : cb ? &b : nullptr;
  if (k && elementCount(*k) != ny && elementCount(*k) != 1 && !isChannelBroadcastable(y.dims, k->dims)) {
    QELV_LOG_W("Unsupport broadcasting from constant to feature");
    return false;
  }
  const int64_t channels = y.dims.size() > 1 ? y.dims[1] : 1;
  if (!ca && !cb && channels != 1 && (na == 1 || nb == 1)) {
    QELV_LOG_W("Meet unsupported sub operator with per-layer parameter is a feature for corvu!");
    return false;
  }
  return true;
}

void emitSub(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Sub& pOp,
             int32_t pBatch, bool pAvailable, Region pRegion) {
  if (!checkSub(pOp))
    return;
  onnc::Tensor& a = inputOf(pOp, 0);
  onnc::Tensor& b = inputOf(pOp, 1);
  onnc::Tensor& y = outputOf(pOp);
  const bool reversed =
      isConstTensor(a) || (!isConstTensor(b) && elementCount(b) > elementCount(a));
  TaskPtr task = pContext.createRegisterTask();
  EltwiseConfigurator cfg(pContext, task, pBatch);
  onnc::Tensor& feature = reversed ? b : a;
  onnc::Tensor& other = reversed ? a : b;
  const float s = feature.scale.empty() ? 0.0f : feature.scale[0];
  const bool fullSize = elementCount(other) == elementCount(y) && other.dims.size() == 4;
  if (reversed) {
    prepareSubConstant(pContext, a, b.kind(), true, s, fullSize);
    requireSetUp(cfg.setSub(&b, &a, &y, true));
    cfg.setupEltwise(&b, &a, &y, pAvailable, pRegion, 1, 1, 1);
  } else {
    prepareSubConstant(pContext, b, a.kind(), false, s, fullSize);
    requireSetUp(cfg.setSub(&a, &b, &y, false));
    cfg.setupEltwise(&a, &b, &y, pAvailable, pRegion, 1, 1, 1);
  }
  pRecord->regTasks.push_back(task);
}

void emitDiv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Div& pOp,
             int32_t pBatch, bool pAvailable, Region pRegion) {
  onnc::Tensor& a = inputOf(pOp, 0);
  onnc::Tensor& b = inputOf(pOp, 1);
  onnc::Tensor& y = outputOf(pOp);
  TaskPtr task = pContext.createRegisterTask();
  EltwiseConfigurator cfg(pContext, task, pBatch);
  if (isConstTensor(a)) {
    if (isConstTensor(b)) {
      QELV_LOG_W("Meet unsupported sub operator with two constant inputs for corvu!");
      return;
    }
    prepareDivConstant(pContext, a, b.kind());
    cfg.setDiv(&b, &a, &y);
    cfg.setupEltwise(&b, &a, &y, pAvailable, pRegion, 1, 1, 1);
  } else {
    prepareDivConstant(pContext, b, a.kind());
    cfg.setDiv(&a, &b, &y);
    cfg.setupEltwise(&a, &b, &y, pAvailable, pRegion, 1, 1, 1);
  }
  pRecord->regTasks.push_back(task);
}

namespace {

/// The Sub and Div region plan: tiles of four-dim outputs, else the whole
/// output per batch item.
template <typename Op, typename Core>
void emitWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const Op& pOp,
               bool pAvailable, Core pCore) {
  const onnc::Tensor& y = outputOf(pOp);
  // An output of fewer dims is cut as [N, C, H, W] over [1, 1, 1, 1], as the
  // other element-wise operators cut theirs.
  const std::vector<int64_t> d = paddedDims(y);
  const int64_t batches = d[0];
  if (d.size() != 4) {
    for (int64_t n = 0; n < batches; ++n)
      pCore(pContext, pRecord, pOp, static_cast<int32_t>(n), pAvailable, Region{});
    return;
  }
  forEachTile(pContext, batches, d, d[1], [&](int32_t pN, const Region& pRegion) {
    pCore(pContext, pRecord, pOp, pN, pAvailable, pRegion);
  });
}

} // namespace

namespace {

/// The Max and Min core: they differ in the stage's ALU alone (the
/// constants are prepared alike).
void emitExtremum(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, bool pMin, int32_t pBatch, bool pFold,
                  bool pAvailable, Region pRegion) {
  onnc::Tensor& a = inputOf(pOp, 0);
  onnc::Tensor& b = inputOf(pOp, 1);
  onnc::Tensor& y = outputOf(pOp);
  TaskPtr task = pContext.createRegisterTask();
  StageCopies c(pContext, a, b, y, pFold, pRegion);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  auto set = [&](const onnc::Tensor* pMain, const onnc::Tensor* pOther, const onnc::Tensor* pY) {
    requireSetUp(pMin ? cfg.setMin(pMain, pOther, pY) : cfg.setMax(pMain, pOther, pY));
    cfg.setupEltwise(pMain, pOther, pY, pAvailable, pRegion, 1, 1, 1);
  };
  const float s = featureScaleOf(a, b);
  const bool ca = isConstTensor(a), cb = isConstTensor(b);
  if (!ca) {
    prepareOperand(prepareMaxConstant, pContext, b, *c.b, a.kind(), pFold, s);
    set(c.a.get(), c.b.get(), c.y.get());
  } else if (!cb) {
    prepareOperand(prepareMaxConstant, pContext, a, *c.a, b.kind(), pFold, s);
    set(c.b.get(), c.a.get(), c.y.get());
  } else {
    prepareOperand(prepareMaxConstant, pContext, a, *c.a, a.kind(), false, 0.0f);
    prepareOperand(prepareMaxConstant, pContext, b, *c.b, a.kind(), false, 0.0f);
    set(&a, &b, &y);
  }
  pRecord->regTasks.push_back(task);
}

} // namespace

void emitMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Max& pOp,
             int32_t pBatch, bool pFold, bool pAvailable, Region pRegion) {
  emitExtremum(pContext, pRecord, pOp, false, pBatch, pFold, pAvailable, pRegion);
}

void emitMin(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Min& pOp,
             int32_t pBatch, bool pFold, bool pAvailable, Region pRegion) {
  emitExtremum(pContext, pRecord, pOp, true, pBatch, pFold, pAvailable, pRegion);
}

void emitSubWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::Sub& pOp, bool pAvailable) {
  emitWhole(pContext, pRecord, pOp, pAvailable, emitSub);
}

void emitDivWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::Div& pOp, bool pAvailable) {
  emitWhole(pContext, pRecord, pOp, pAvailable, emitDiv);
}

void emitMaxTiles(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp) {
  // A folded batch is cut by the channel limit like Mul's.
  const OperandPlan p(pContext, pOp);
  const bool min = onnc::Min::isKind(&pOp);
  forEachTile(pContext, p.batches, p.d, p.channels(), [&](int32_t pN, const Region& pRegion) {
    emitExtremum(pContext, pRecord, pOp, min, pN, p.fold, p.available, pRegion);
  });
}

} // namespace v2
} // namespace qelv
