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
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/V2Elementwise.h>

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

bool prepareMaxConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                        int pKind, bool pFold, float pScale) {
  return prepareOperandConstant(pContext, pT, pCopy, pKind, pFold, pScale,
                                !pFold && pT.dims.size() == 4 &&
                                    pT.dims[1] < elementCount(pT));
}

bool prepareMinConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                        int pKind, bool pFold, float pScale) {
  return prepareMaxConstant(pContext, pT, pCopy, pKind, pFold, pScale);
}

bool prepareMulConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                        int pKind, bool pFold) {
  if (!isFloatConstant(pT))
    return false;
  const int64_t n = productOf(pT.dims);
  if (n == 1 || pT.dims.empty()) {
    if (quantModeOf(&pT) == 0) {
      copyFirstWord(pT, pCopy);
      return true;
    }
    // A requantisation multiplier: an int16 per-layer value.
    if (!pT.zeroPoint.empty() && pT.zeroPoint[0] != 0)
      QELV_LOG_W("Mul: tensor(%s) zero_point must be 0, but get %d!\n", pT.getName().c_str(),
                 pT.zeroPoint[0]);
    pT.dtype = "int16";
    pT.qmethod = "layer";
    pT.quantized = true;
    const int16_t value = static_cast<int16_t>(std::trunc(firstValue(&pT)));
    registerOwnBuffer(pContext, pT);
    copyQuantisation(pT, pCopy);
    pCopy.data = std::make_shared<QELVTensor>();
    pCopy.data->resize(sizeof(value));
    std::memcpy(pCopy.data->bytes(), &value, sizeof(value));
    pCopy.setKind(onnc::Value::kInt16);
    return true;
  }
  const bool packed = spreadsOverPixels(pT);
  if (pKind == onnc::Value::kFloat16) {
    convertTensorToFp16(pT);
  } else if (pKind == onnc::Value::kInt8) {
    const float r = rangeOf(pT, n);
    if (packed) {
      quantisePackedInt8(pT, r);
    } else {
      setLayerQuantisation(pT, "int16", r * 3.0518509e-05f, 0);
      quantizeTensorToInt16(pT);
    }
  } else {
    QELV_LOG_E("Meet unsupported tensor dtype in mul");
    return false;
  }
  placeConstant(pContext, pT, pCopy, pKind, packed, pFold);
  return true;
}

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

/// Operands without dims become [1, 1, 1, 1] (in the IR tensor).
void giveDims(onnc::Tensor& pTensor) {
  if (pTensor.dims.empty())
    pTensor.dims = {1, 1, 1, 1};
}

/// The whole batch in one pass of N x Ca channels: operands per batch item
/// and channel with a constant among them, or a constant of one value with
/// a batch on the other side.
bool foldsBatch(const onnc::Tensor& pA, const onnc::Tensor& pB) {
  const std::vector<int64_t>& a = pA.dims;
  const std::vector<int64_t>& b = pB.dims;
  if (a.size() >= 2 && b.size() >= 2 && a[0] == b[0] && a[1] == b[1] && a[0] != 1 &&
      (isConstTensor(pA) || isConstTensor(pB)))
    return true;
  if (isConstTensor(pA) && elementCount(pA) == 1 && !b.empty() && b[0] > 1)
    return true;
  return isConstTensor(pB) && elementCount(pB) == 1 && !a.empty() && a[0] > 1;
}

/// The output's dims over [1, 1, 1, 1].
std::vector<int64_t> paddedDims(const onnc::Tensor& pY) {
  std::vector<int64_t> d{1, 1, 1, 1};
  if (pY.dims.size() > 4)
    return pY.dims;
  std::copy(pY.dims.begin(), pY.dims.end(), d.begin());
  return d;
}

/// Calls pEmit(n, region) for every tile of a [D0, D1, D2, D3] output, rows,
/// then columns, then channels innermost, over pChannels channels.
template <typename Emit>
void forEachTile(QELVTargetContext& pContext, int64_t pBatches, const std::vector<int64_t>& pD,
                 int64_t pChannels, Emit pEmit) {
  const int64_t hl = pContext.tileHeight(), wl = pContext.tileWidth(), cl = pContext.tileChannels();
  for (int64_t n = 0; n < pBatches; ++n)
    for (int64_t h0 = 0; h0 < pD[2]; h0 += hl)
      for (int64_t w0 = 0; w0 < pD[3]; w0 += wl)
        for (int64_t c0 = 0; c0 < pChannels; c0 += cl) {
          Region r;
          makeRegion4d(r, static_cast<int32_t>(n), static_cast<int32_t>(c0),
                       static_cast<int32_t>(h0), static_cast<int32_t>(w0), 1,
                       static_cast<int32_t>(std::min(cl, pChannels - c0)),
                       static_cast<int32_t>(std::min(hl, pD[2] - h0)),
                       static_cast<int32_t>(std::min(wl, pD[3] - w0)));
          pEmit(static_cast<int32_t>(n), r);
        }
}

/// The private copies of the core: the output folded when asked, the
/// operands shaped as the stage reads them.
struct CoreTensors {
  std::shared_ptr<onnc::Tensor> a, b, y;

  CoreTensors(QELVTargetContext& pContext, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Tensor& pY,
              bool pFold, Region& pRegion)
      : a(cloneTensorShared(pA)), b(cloneTensorShared(pB)), y(cloneTensorShared(pY)) {
    const std::array<int32_t, 4> d = dims4(pY);
    if (pFold) {
      // The tile plans cut the folded channels already; a whole-tensor
      // region becomes the one pass over all of them.
      const int32_t folded =
          d[0] * alignUp(d[1], channelAtom(pContext, onnc::getElementSize(pY.kind())));
      y->dims = {1, folded, d[2], d[3]};
      if (std::all_of(pRegion.begin(), pRegion.end(), [](int32_t v) { return v == 0; }))
        makeRegion4d(pRegion, 0, 0, 0, 0, 1, folded, d[2], d[3]);
      pRegion[4] = 1;
    }
    setFullRegionIfEmpty(pRegion, pA);
    while (y->dims.size() < 4)
      y->dims.push_back(1);
    shape(*a, pA, pY);
    shape(*b, pB, pY);
  }
  void shape(onnc::Tensor& pCopy, const onnc::Tensor& pOriginal, const onnc::Tensor& pY) {
    const int64_t count = elementCount(pOriginal);
    if (count == elementCount(pY))
      pCopy.dims = y->dims;
    else if (count == 1)
      pCopy.dims = {1, 1, 1, 1};
    else
      pCopy.dims = {1, y->dims[1], 1, 1};
  }
};

/// What the Add, Mul and Max tile plans share: operands without dims
/// become [1, 1, 1, 1], whether the batch folds into one pass, the output's
/// dims over [1, 1, 1, 1] and the batch passes.
struct OperandPlan {
  OperandPlan(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp)
      : a(inputOf(pOp, 0)), b(inputOf(pOp, 1)), y(outputOf(pOp)),
        available(pContext.isTensorAvailable(a) && pContext.isTensorAvailable(b)) {
    giveDims(a);
    giveDims(b);
    fold = foldsBatch(a, b);
    d = paddedDims(y);
    batches = fold ? 1 : (y.dims.empty() ? 1 : y.dims[0]);
    c2 = channelAtom(pContext, onnc::getElementSize(y.kind()));
  }
  /// The channels a pass runs over: all batch items' when folded.
  int64_t channels() const { return fold ? d[0] * alignUp(d[1], c2) : d[1]; }

  onnc::Tensor &a, &b, &y;
  bool available;
  bool fold = false;
  std::vector<int64_t> d;
  int64_t batches = 1;
  int64_t c2 = 16;
};

/// The first scale of the feature operand (A unless A is the constant), 0
/// without one.
float featureScaleOf(const onnc::Tensor& pA, const onnc::Tensor& pB) {
  const onnc::Tensor& f = isConstTensor(pA) ? pB : pA;
  return f.scale.empty() ? 0.0f : f.scale[0];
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
  CoreTensors c(pContext, a, b, y, pFold, pRegion.region);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  // The constant's int32 scale follows the feature's (either operand's).
  const float s = featureScaleOf(a, b);
  if (!isConstTensor(a) && elementCount(a) >= elementCount(b)) {
    prepareAddConstant(pContext, b, *c.b, a.kind(), pFold, s);
    cfg.setAdd(c.a.get(), c.b.get(), c.y.get());
    cfg.setupEltwise(c.a.get(), c.b.get(), c.y.get(), pRegion.available, pRegion.region, 1, 1, 1);
  } else if (isConstTensor(b)) {
    prepareAddConstant(pContext, a, *c.a, a.kind(), false, 0.0f);
    prepareAddConstant(pContext, b, *c.b, a.kind(), false, 0.0f);
    cfg.setAdd(&a, &b, &y);
    cfg.setupEltwise(&a, &b, &y, pRegion.available, pRegion.region, 1, 1, 1);
  } else {
    prepareAddConstant(pContext, a, *c.a, b.kind(), pFold, s);
    cfg.setAdd(c.b.get(), c.a.get(), c.y.get());
    cfg.setupEltwise(c.b.get(), c.a.get(), c.y.get(), pRegion.available, pRegion.region, 1, 1, 1);
  }
  if (pActivation)
    emitFusedActivation(pContext, *pActivation, task, tileOf(pBatch, pRegion.region));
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
  CoreTensors c(pContext, a, b, y, pFold, pRegion);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  if (!isConstTensor(a) && elementCount(a) == elementCount(y)) {
    prepareMulConstant(pContext, b, *c.b, a.kind(), pFold);
    cfg.setMul(c.a.get(), c.b.get(), c.y.get());
    cfg.setupEltwise(c.a.get(), c.b.get(), c.y.get(), pAvailable, pRegion, 1, 1, 1);
  } else if (isConstTensor(b)) {
    prepareMulConstant(pContext, a, *c.a, a.kind(), false);
    prepareMulConstant(pContext, b, *c.b, a.kind(), false);
    cfg.setMul(&a, &b, &y);
    cfg.setupEltwise(&a, &b, &y, pAvailable, pRegion, 1, 1, 1);
  } else {
    prepareMulConstant(pContext, a, *c.a, b.kind(), pFold);
    cfg.setMul(c.b.get(), c.a.get(), c.y.get());
    cfg.setupEltwise(c.b.get(), c.a.get(), c.y.get(), pAvailable, pRegion, 1, 1, 1);
  }
  if (pActivation)
    emitFusedActivation(pContext, *pActivation, task, tileOf(pBatch, pRegion));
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
    cfg.setSub(&b, &a, &y, true);
    cfg.setupEltwise(&b, &a, &y, pAvailable, pRegion, 1, 1, 1);
  } else {
    prepareSubConstant(pContext, b, a.kind(), false, s, fullSize);
    cfg.setSub(&a, &b, &y, false);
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
  const int64_t batches = y.dims.empty() ? 1 : y.dims[0];
  if (y.dims.size() != 4) {
    for (int64_t n = 0; n < batches; ++n)
      pCore(pContext, pRecord, pOp, static_cast<int32_t>(n), pAvailable, Region{});
    return;
  }
  forEachTile(pContext, batches, y.dims, y.dims[1], [&](int32_t pN, const Region& pRegion) {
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
  CoreTensors c(pContext, a, b, y, pFold, pRegion);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  auto set = [&](const onnc::Tensor* pMain, const onnc::Tensor* pOther, const onnc::Tensor* pY) {
    if (pMin)
      cfg.setMin(pMain, pOther, pY);
    else
      cfg.setMax(pMain, pOther, pY);
    cfg.setupEltwise(pMain, pOther, pY, pAvailable, pRegion, 1, 1, 1);
  };
  const float s = featureScaleOf(a, b);
  const bool ca = isConstTensor(a), cb = isConstTensor(b);
  if (!ca) {
    prepareMaxConstant(pContext, b, *c.b, a.kind(), pFold, s);
    set(c.a.get(), c.b.get(), c.y.get());
  } else if (!cb) {
    prepareMaxConstant(pContext, a, *c.a, b.kind(), pFold, s);
    set(c.b.get(), c.a.get(), c.y.get());
  } else {
    prepareMaxConstant(pContext, a, *c.a, a.kind(), false, 0.0f);
    prepareMaxConstant(pContext, b, *c.b, a.kind(), false, 0.0f);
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
