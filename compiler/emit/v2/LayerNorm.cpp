//===- LayerNorm.cpp - Layer normalisation on the V2 NPU ------------------===//
//
// Y = (X - mean) / sqrt(variance + epsilon), optionally x gamma + beta, has
// no NPU operation of its own. Each batch item is one chain of steps in
// float16 over the item's G = Ca x S aligned elements, seen as [1, G, 1, 1]:
//
//   mask0      X x mask (the padded channels and pixels become 0)
//   reducemean the sum over the G channels x mask x 1/count: the mean
//   resize_0   the mean spread over G channels
//   sub        X - mean
//   mask1      (X - mean) x mask
//   sqmean     the sum of squares x 1/count + epsilon
//   sqrt       Newton's square root of that one value
//   resize_1   the root spread over G channels
//   div        (X - mean) / root, into Y without affine
//   eltwise    x gamma + beta, into Y (affine only)
//
// Every intermediate lives in a zone of the working area reserved behind
// Y's bytes. The mask is one constant of Ca x S float16 values, read both
// as the reductions' single-kernel weight and as the mask steps' multiplier
// stream, in the one order both read.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "EmitCoreV2.h"
#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/LayerNormCheck.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstring>
#include <functional>
#include <memory>

namespace qelv {
namespace v2 {

namespace {

typedef std::vector<int64_t> Dims;

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

/// The layout of one batch item: C8-channel groups of S-element surfaces.
struct ItemLayout {
  ItemLayout(const QELVTargetContext& pContext, const Dims& pShape)
      : c(pShape[1]), h(pShape[2]), w(pShape[3]), c8(pContext.atom_bits / 16),
        ca(alignUp(c, c8)), s(alignedSurface(pContext, h * w)), g(ca * s) {}
  /// The element of channel pC at surface position pJ.
  int64_t index(int64_t pC, int64_t pJ) const { return pC % c8 + c8 * (pC / c8) * s + pJ * c8; }
  int64_t c, h, w, c8, ca, s, g;
};

/// A float16 buffer of pCount elements registered as a constant.
std::shared_ptr<QELVTensor> halfBuffer(const std::string& pName, const ItemLayout& pLayout,
                                       const std::vector<uint16_t>& pValues) {
  auto buffer = std::make_shared<QELVTensor>();
  buffer->name = pName;
  buffer->elemType = onnc::Value::kFloat16;
  buffer->dims = {1, static_cast<int32_t>(pLayout.ca / pLayout.c8), static_cast<int32_t>(pLayout.h),
                  static_cast<int32_t>(pLayout.w), static_cast<int32_t>(pLayout.c8)};
  buffer->preLayoutDims = {1, static_cast<int32_t>(pLayout.c), static_cast<int32_t>(pLayout.h),
                           static_cast<int32_t>(pLayout.w)};
  buffer->resize(pValues.size() * sizeof(uint16_t));
  std::memcpy(buffer->bytes(), pValues.data(), pValues.size() * sizeof(uint16_t));
  return buffer;
}

/// Element pIndex of a float32 or float16 constant.
float valueAt(const onnc::Tensor& pTensor, size_t pIndex) {
  if (pTensor.kind() == onnc::Value::kFloat16) {
    uint16_t bits = 0;
    if (pTensor.data && (pIndex + 1) * 2 <= pTensor.data->size)
      std::memcpy(&bits, pTensor.data->bytes() + pIndex * 2, 2);
    return halfBitsToFloat(bits);
  }
  return floatAt(&pTensor, pIndex);
}

/// Every task from pFirst on gets the step's name suffix.
void nameTasks(const OperatorRecord& pRecord, size_t pFirst, const char* pStep) {
  for (size_t i = pFirst; i < pRecord->regTasks.size(); ++i)
    pRecord->regTasks[i]->name = std::string("_") + pStep;
}

template <typename F>
void eachTask(const OperatorRecord& pRecord, size_t pFirst, F pBody) {
  for (size_t i = pFirst; i < pRecord->regTasks.size(); ++i)
    pBody(*pRecord->regTasks[i]);
}

/// pView shows pSource's bytes as a feature (computed at run time).
void featureView(const onnc::Tensor& pSource, onnc::Tensor& pView) {
  aliasTensor(pSource, pView);
  pView.data->category = 3;
}

/// A mask step's multiplier: the stage-1 multiplier reads the constant
/// pFactor, element by element at the task's own read offset.
void multiplyByStream(QELVRegisterTask& pTask, const std::string& pFactor) {
  pTask.setReg4040Bits0_1(0);
  pTask.setReg4040Bits4_1_lite(0);
  pTask.setReg4048Bits0_1_lite(1);
  pTask.setReg501CBits0_1(0);
  pTask.setReg501CBits1_3(4);
  pTask.setReg5020TensorAddress(pFactor, pTask.getReg5018Bits0_32());
}

} // namespace

//===----------------------------------------------------------------------===//
// Constants and zones
//===----------------------------------------------------------------------===//

void makeLayerNormMask(QELVTargetContext& pContext, const onnc::cxLayerNorm& pOp,
                       onnc::Tensor& pMask, std::shared_ptr<QELVTensor>& pBuffer) {
  const ItemLayout l(pContext, layerNormShape4(tensorOf(pOp.getInput(0))));
  std::vector<uint16_t> values(static_cast<size_t>(l.g), 0);
  for (int64_t c = 0; c < l.c; ++c)
    for (int64_t j = 0; j < l.h * l.w; ++j)
      values[static_cast<size_t>(l.index(c, j))] = 0x3C00;
  pBuffer = halfBuffer(pMask.getName(), l, values);
  // A single kernel over all G channels: its weight layout is this order.
  pBuffer->layout = 0x41;
  pBuffer->category = 4;
  pMask.data = pBuffer;
  pMask.dims = {1, l.g, 1, 1};
  pContext.addConstTensor(pMask.getName(), pBuffer, &pOp);
}

void prepareLayerNormAffine(QELVTargetContext& pContext, const onnc::cxLayerNorm& pOp) {
  const Dims shape = layerNormShape4(tensorOf(pOp.getInput(0)));
  const ItemLayout l(pContext, shape);
  for (unsigned i = 1; i <= 2; ++i) {
    const onnc::Tensor& p = tensorOf(pOp.getInput(i));
    const size_t count = static_cast<size_t>(std::max<int64_t>(1, elementCount(p)));
    const bool whole = p.dims.size() + 1 == shape.size();
    // One batch item: every item reads the same parameters.
    std::vector<uint16_t> values(static_cast<size_t>(l.g), 0);
    for (int64_t c = 0; c < l.c; ++c)
      for (int64_t j = 0; j < l.h * l.w; ++j) {
        const size_t flat = static_cast<size_t>(c * l.h * l.w + j);
        values[static_cast<size_t>(l.index(c, j))] =
            floatToHalfBits(valueAt(p, whole ? flat : flat % count));
      }
    std::shared_ptr<QELVTensor> buffer = halfBuffer(p.getName(), l, values);
    buffer->layout = 0x40;
    buffer->category = 5;
    pContext.addTensor(p.getName(), buffer);
  }
}

void planLayerNormZones(QELVTargetContext& pContext, onnc::Tensor& pX, onnc::Tensor& pY,
                        SubGraphManager& pManager) {
  (void)pY;
  const Dims shape = layerNormShape4(pX);
  const ItemLayout l(pContext, shape);
  const int32_t k = static_cast<int32_t>(alignUp(l.g, l.c8) * 2);
  const Dims item{1, l.g, 1, 1}, one{1, 1, 1, 1};
  std::map<std::string, int32_t> sizes;
  if (pManager.SubGraphMap.empty())
    pManager.initSubGraphMap();
  for (const std::string& name : pManager.subOpOrder) {
    const bool reduced = name == "reducemean" || name == "sqmean" || name == "sqrt";
    sizes[name] = name == "sqrt" ? 2 * getAlignedTensorBytes(pContext, pX, shape)
                  : reduced      ? 32
                                 : k;
    pManager.subOpShapes[name] = {reduced ? one : item, reduced ? one : item};
  }
  pManager.initComputeZoneMap(sizes);
}

//===----------------------------------------------------------------------===//
// The chain
//===----------------------------------------------------------------------===//

namespace {

/// The sum over the channels of pX x pWeight (both [1, G, 1, 1] views) into
/// pZone, chunk by chunk: the last chunk scales by pReciprocal (and, for the
/// squares, adds epsilon); later chunks add the partial sum kept at the
/// zone's second atom.
void emitReduction(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   onnc::Tensor& pX, onnc::Tensor& pWeight, bool pSquares, onnc::Tensor& pZone,
                   int64_t pG, uint16_t pReciprocal, float pEpsilon, const char* pStep) {
  const int64_t chunk = std::min<int64_t>(pContext.tileChannels(), 65536);
  const uint32_t atom = static_cast<uint32_t>(pContext.atom_bits / 8);
  for (int64_t c0 = 0; c0 < pG; c0 += chunk) {
    const int64_t l = std::min(chunk, pG - c0);
    onnc::Tensor xa(onnc::Value::kFloat16), wa(onnc::Value::kFloat16);
    featureView(pX, xa);
    aliasTensor(pSquares ? pX : pWeight, wa);
    if (pSquares)
      wa.data->category = 3;
    xa.dims = {1, l, 1, 1};
    wa.dims = {1, l, 1, 1};
    onnc::Conv conv;
    setupSubConv(conv, xa, wa, pZone, nullptr, false);
    const size_t first = pRecord->regTasks.size();
    if (!emitConvChecked(pContext, pRecord, conv, nullptr, nullptr, false, false, &conv))
      throw EmitRefusal{std::string("its ") + pStep + " convolution does not fit"};
    const bool last = c0 + l == pG;
    for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
      const TaskPtr& task = pRecord->regTasks[i];
      QELVRegisterTask& t = *task;
      t.name = std::string("_") + pStep;
      t.setReg400CBits25_1(0);
      t.setReg5044Bits13_2(15);
      t.setReg1070TensorAddress(xa.getName(), static_cast<uint32_t>(c0 * 2));
      t.setReg1110TensorAddress(wa.getName(),
                                pSquares ? t.getReg1070Bits0_32() : static_cast<uint32_t>(c0 * 2));
      if (last) {
        t.setReg4060Bits0_1(0);
        t.setReg4060Bits4_1(0);
        t.setReg4068Bits0_1(0);
        t.setReg4068Bits16_16(pReciprocal);
        if (pSquares) {
          uint32_t bits;
          std::memcpy(&bits, &pEpsilon, sizeof(bits));
          t.setReg4060Bits1_1(0);
          t.setReg4060Bits2_2(2);
          t.setReg4060Bits8_1(0);
          t.setReg4064Bits0_32(bits);
        }
      } else {
        // The partial sum stays in single precision at the zone's second atom.
        PrecisionConverter wide(pContext, onnc::Value::kFloat16, onnc::Value::kFloat);
        wide.apply(task);
        t.setReg4010Bits29_3(static_cast<uint32_t>(wide.outputInfo.prec_code));
        t.setReg4020TensorAddress(pZone.getName(), atom);
      }
      if (c0 > 0) {
        t.setReg5008Bits0_1(1);
        t.setReg5004Bits1_1(1);
        t.setReg5004Bits2_1(1);
        t.setReg5004Bits3_1(1);
        t.setReg5044Bits4_1(1);
        t.setReg5044Bits15_3(2);
        t.setReg5044Bits5_2(2);
        t.setReg5014Bits0_13(t.getReg403CBits0_13());
        t.setReg4040Bits0_1(0);
        t.setReg4040Bits1_1_lite(0);
        t.setReg4040Bits8_1(1);
        t.setReg4040Bits2_2(2);
        t.setReg501CBits0_1(0);
        t.setReg501CBits1_3(1);
        t.setReg5020TensorAddress(pZone.getName(), atom);
      }
    }
  }
}

} // namespace

void emitCxLayerNorm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     const onnc::cxLayerNorm& pOp, SubGraphManager& pManager,
                     std::vector<onnc::Tensor*> pTensors, int64_t pCount, int32_t pBatch) {
  onnc::Tensor& x = *pTensors[0];
  onnc::Tensor& y = *pTensors[1];
  onnc::Tensor& mask = *pTensors[2];
  const ItemLayout l(pContext, layerNormShape4(x));
  const uint32_t batchOffset = static_cast<uint32_t>(pBatch * l.g * 2);
  const uint16_t reciprocal =
      floatToHalfBits(static_cast<float>(1.0 / static_cast<double>(pCount)));
  const float epsilon = static_cast<float>(pOp.Eps.value());

  onnc::Tensor mem(onnc::Value::kFloat16);
  featureView(x, mem);
  mem.dims = {1, l.g, 1, 1};
  std::map<std::string, std::unique_ptr<onnc::Tensor>> zones;
  auto zone = [&](const std::string& pName) -> onnc::Tensor& {
    auto& z = zones[pName];
    if (!z) {
      z.reset(pManager.createSubTensor(y, pName, onnc::Value::kFloat16));
      z->data->category = 3;
    }
    return *z;
  };

  const onnc::Tensor* previous = nullptr;
  for (const std::string& step : pManager.subOpOrder) {
    if (previous)
      featureView(*previous, mem);
    onnc::Tensor& out = zone(step);
    const size_t first = pRecord->regTasks.size();
    if (step == "mask0" || step == "mask1") {
      emitRegionCopy(pContext, pRecord, mem, out);
      eachTask(pRecord, first, [&](QELVRegisterTask& t) {
        multiplyByStream(t, mask.getName());
        if (step == "mask0")
          t.setReg5018TensorAddress(x.getName(), t.getReg5018Bits0_32() + batchOffset);
      });
    } else if (step == "reducemean") {
      emitReduction(pContext, pRecord, mem, mask, false, out, l.g, reciprocal, 0.0f, "reducemean");
    } else if (step == "sqmean") {
      emitReduction(pContext, pRecord, mem, mem, true, out, l.g, reciprocal, epsilon, "sqmean");
    } else if (step == "resize_0" || step == "resize_1") {
      emitChannelBroadcast(pContext, pRecord, mem, out);
    } else if (step == "sub") {
      onnc::Sub sub;
      setupSubSub(sub, zone("mask0"), mem, out, false);
      emitSubWhole(pContext, pRecord, sub, false);
    } else if (step == "div") {
      onnc::Div div;
      setupSubDiv(div, zone("mask1"), mem, out, false);
      emitDivWhole(pContext, pRecord, div, false);
      if (!isLayerNormAffine(pOp))
        eachTask(pRecord, first, [&](QELVRegisterTask& t) {
          t.setReg4020TensorAddress(y.getName(), t.getReg4020Bits0_32() + batchOffset);
        });
    } else if (step == "sqrt") {
      SqrtLoop loop("sqrt");
      loop.iterations = NewtonLoop::kSqrtIterations;
      loop.initialEstimate = NewtonLoop::kSqrtInitialEstimate;
      loop.emit(pContext, mem, out, pManager.subOpShapes.at("sqrt").at(1));
      for (const TaskPtr& t : loop.tasks)
        pRecord->regTasks.push_back(t);
    } else if (step == "eltwise") {
      const std::string& gamma = pOp.getInput(1)->getName();
      const std::string& beta = pOp.getInput(2)->getName();
      emitRegionCopy(pContext, pRecord, mem, out);
      eachTask(pRecord, first, [&](QELVRegisterTask& t) {
        const uint32_t at = t.getReg5018Bits0_32();
        multiplyByStream(t, gamma);
        t.setReg4060Bits0_1(0);
        t.setReg4060Bits1_1(0);
        t.setReg4060Bits2_2(2);
        t.setReg4060Bits8_1(1);
        t.setReg5028Bits0_1(0);
        t.setReg5028Bits1_3(1);
        t.setReg502CTensorAddress(beta, 2 * at);
        t.setReg4020TensorAddress(y.getName(), at + batchOffset);
      });
    }
    nameTasks(pRecord, first, step.c_str());
    previous = &out;
  }
}

void emitCxLayerNormBatches(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            const onnc::cxLayerNorm& pOp, SubGraphManager& pManager,
                            std::vector<onnc::Tensor*> pTensors, int64_t pCount) {
  const int64_t batches = layerNormShape4(*pTensors[0]).at(0);
  for (int64_t n = 0; n < batches; ++n)
    emitCxLayerNorm(pContext, pRecord, pOp, pManager, pTensors, pCount, static_cast<int32_t>(n));
}

void emitLayerNorm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::cxLayerNorm& pOp) {
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  Dims normalized = pOp.NormalizedShape.value();
  if (!checkLayerNormShape(layerNormShape4(x), normalized))
    fatal(1, "LayerNorm: normlized_shape invalid!");
  int64_t count = 1;
  for (int64_t d : normalized)
    count *= d;

  SubGraphManager manager(isLayerNormAffine(pOp) ? SubGraphManager::kLayerNormAffine
                                        : SubGraphManager::kLayerNorm);
  onnc::Tensor mask(x.getName() + "_rm_weight", onnc::Value::kFloat16);
  std::shared_ptr<QELVTensor> buffer;
  makeLayerNormMask(pContext, pOp, mask, buffer);
  planLayerNormZones(pContext, x, y, manager);
  manager.computeZoneSize = manager.getComputeZoneSize();
  manager.reservedSize = pContext.reserveTensorMemory(y, manager.computeZoneSize);
  if (isLayerNormAffine(pOp))
    prepareLayerNormAffine(pContext, pOp);
  emitCxLayerNormBatches(pContext, pRecord, pOp, manager, {&x, &y, &mask}, count);
  manager.bindSubTensors(pRecord->regTasks, y);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxLayerNorm& pOp) {
  if (m_Query)
    return;
  auto& op = const_cast<onnc::cxLayerNorm&>(pOp);
  op.emitted = 0;
  if (!isLayerNormSupported(pOp))
    return;
  std::shared_ptr<QELVOperator> r = newRecord();
  try {
    emitLayerNorm(*m_Context, r, pOp);
  } catch (const EmitRefusal& e) {
    QELV_LOG_W("LayerNorm %s: %s, fallback to CPU.", pOp.getInstanceName().c_str(),
               e.message.c_str());
    return;
  }
  op.emitted = 1;
  record(pOp, r);
}

} // namespace v2
} // namespace qelv
