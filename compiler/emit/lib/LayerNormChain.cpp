//===- LayerNormChain.cpp - Layer normalisation as a chain of NPU steps ---===//
#include <qelv/emit/LayerNormChain.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/LayerNormCheck.h>
#include <qelv/emit/NewtonLoop.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace qelv {

namespace {

// Emits a layer normalisation as a chain of register tasks, each step writing a zone the next one
// reads. emitLayerNormOnNpu checks support, then buildCxLayerNorm makes the mask, plans and
// reserves the zones, packs gamma and beta, emits the chain for each batch item and binds the
// sub-tensors. The mask, gamma, beta and features share the element order of LayerNormLayout, so
// one task offset addresses matching elements in each of them. A step that does not fit leaves its
// reason in pSteps.refusal, and the layer goes to the CPU.
typedef std::vector<int64_t> Dims;
typedef std::shared_ptr<QELVOperator> Record;

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  // The cast is unchecked, so pValue must really be a tensor. It also drops const, because the
  // views built below need a mutable one.
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

/// A buffer of one batch item's elements (pBytes each) registered later.
std::shared_ptr<QELVTensor> itemBuffer(const std::string& pName, const LayerNormLayout& pLayout,
                                       int pKind, const void* pValues, size_t pBytes) {
  auto buffer = std::make_shared<QELVTensor>();
  buffer->name = pName;
  buffer->elemType = static_cast<uint8_t>(pKind);
  // Channels are split into groups of o, with the last group padded: 20 channels with o = 8 give
  // cp = 24 and three groups.
  buffer->dims = {1, static_cast<int32_t>(pLayout.cp / pLayout.o), static_cast<int32_t>(pLayout.h),
                  static_cast<int32_t>(pLayout.w), static_cast<int32_t>(pLayout.o)};
  buffer->preLayoutDims = {1, static_cast<int32_t>(pLayout.c), static_cast<int32_t>(pLayout.h),
                           static_cast<int32_t>(pLayout.w)};
  buffer->resize(pBytes);
  // pValues must hold at least pBytes bytes; the buffer keeps its own copy, so the caller's vector
  // may die.
  std::memcpy(buffer->bytes(), pValues, pBytes);
  return buffer;
}

bool hasHostData(const onnc::Tensor& pTensor) {
  return pTensor.data && pTensor.data->bytes() && pTensor.data->size != 0;
}

/// Element pIndex of a float32 or float16 constant.
float valueAt(const onnc::Tensor& pTensor, size_t pIndex) {
  if (pTensor.kind() == onnc::Value::kFloat16) {
    uint16_t bits = 0;
    // An index past the end of the data reads as 0 instead of touching memory outside the buffer.
    if ((pIndex + 1) * 2 <= pTensor.data->size)
      std::memcpy(&bits, pTensor.data->bytes() + pIndex * 2, 2);
    return halfBitsToFloat(bits);
  }
  return floatAt(&pTensor, pIndex);
}

/// pView shows pSource's bytes as a feature (computed at run time).
void featureView(const onnc::Tensor& pSource, onnc::Tensor& pView) {
  aliasTensor(pSource, pView);
  pView.data->category = 3;
}

template <typename F> void eachTask(const Record& pRecord, size_t pFirst, F pBody) {
  // Callers note regTasks.size() before emitting a step and pass it as pFirst, so earlier steps'
  // tasks stay untouched.
  for (size_t i = pFirst; i < pRecord->regTasks.size(); ++i)
    pBody(*pRecord->regTasks[i]);
}

/// The stage-1 multiplier of a copy reads the constant pFactor element by
/// element at the task's own read offset.
void multiplyByStream(QELVRegisterTask& pTask, const std::string& pFactor, const LayerNormSteps& pSteps,
                      int64_t pGroup) {
  // The register field holds the channel count less one.
  const uint32_t channels = pTask.getReg403CBits0_13() + 1;
  pTask.setReg4040Bits0_1(0);
  pTask.setReg4040Bits4_1_lite(0);
  pTask.setReg4048Bits0_1_lite(1);
  pTask.setReg501CBits0_1(0);
  pTask.setReg501CBits1_3(4);
  // The factor is read at the offset the task reads its input at, so it must have the item's
  // layout. Call this before moving register 5018 to another batch item, or the factor's address
  // would move as well.
  pTask.setReg5020TensorAddress(pFactor, pTask.getReg5018Bits0_32());
  pSteps.multiplierCount(pTask, channels, pGroup);
}

/// The sum over the channels of pX x pWeight (both [1, S, 1, 1] views) into
/// pZone, chunk by chunk: the last chunk scales by pReciprocal (and, for the
/// squares, adds epsilon); chunks before it write the float32 partial sum
/// at the zone's second atom, chunks after the first add it.
bool emitReduction(QELVTargetContext& pContext, const Record& pRecord, onnc::Tensor& pX,
                   onnc::Tensor& pWeight, bool pSquares, onnc::Tensor& pZone, int64_t pSize,
                   uint16_t pReciprocal, float pEpsilon, const char* pStep, LayerNormSteps& pSteps) {
  // Long sums are split because one convolution takes a limited number of channels. With 65536 per
  // chunk, 100000 elements make chunks of 65536 and 34464.
  const int64_t chunk = std::min<int64_t>(pContext.tileChannels(), 65536);
  const uint32_t atom = static_cast<uint32_t>(pContext.atom_bits / 8);
  for (int64_t c0 = 0; c0 < pSize; c0 += chunk) {
    const int64_t l = std::min(chunk, pSize - c0);
    onnc::Tensor xa(onnc::Value::kFloat16), wa(onnc::Value::kFloat16);
    featureView(pX, xa);
    aliasTensor(pSquares ? pX : pWeight, wa);
    // Squares convolve the input with itself, so the weight is run-time data too and is marked as
    // a feature, not a constant.
    if (pSquares)
      wa.data->category = 3;
    xa.dims = {1, l, 1, 1};
    wa.dims = {1, l, 1, 1};
    onnc::Conv conv;
    setupSubConv(conv, xa, wa, pZone, nullptr, false);
    const size_t first = pRecord->regTasks.size();
    if (!pSteps.convolve(pContext, pRecord, conv)) {
      pSteps.refusal = std::string("its ") + pStep + " convolution does not fit";
      return false;
    }
    const bool last = c0 + l == pSize;
    for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
      const std::shared_ptr<QELVRegisterTask>& task = pRecord->regTasks[i];
      QELVRegisterTask& t = *task;
      t.name = std::string("_") + pStep;
      t.setReg400CBits25_1(0);
      pSteps.reductionFields(t);
      // Offsets are in bytes, two per float16 element: the chunk at element 65536 starts at byte
      // 131072. For squares the weight address copies the input's, so both operands stay the same
      // elements.
      t.setReg1070TensorAddress(xa.getName(), static_cast<uint32_t>(c0 * 2));
      t.setReg1110TensorAddress(wa.getName(),
                                pSquares ? t.getReg1070Bits0_32() : static_cast<uint32_t>(c0 * 2));
      // Scaling happens once, on the complete sum; scaling a partial sum would apply the
      // reciprocal again at the end.
      if (last) {
        t.setReg4060Bits0_1(0);
        t.setReg4060Bits4_1(0);
        t.setReg4068Bits0_1(0);
        t.setReg4068Bits16_16(pReciprocal);
        if (pSquares) {
          uint32_t bits;
          // Register 4064 takes the float's bit pattern, so the bytes are copied, not converted to
          // an integer.
          std::memcpy(&bits, &pEpsilon, sizeof(bits));
          t.setReg4060Bits1_1(0);
          t.setReg4060Bits2_2(2);
          t.setReg4060Bits8_1(0);
          t.setReg4064Bits0_32(bits);
        }
      } else {
        pSteps.widenPartialSum(pContext, task);
        t.setReg4020TensorAddress(pZone.getName(), atom);
      }
      // A middle chunk takes both this branch and the partial-sum one above: it reads the running
      // sum from the second atom and writes it back there. The chunks must therefore run in order.
      if (c0 > 0) {
        t.setReg5008Bits0_1(1);
        t.setReg5004Bits1_1(1);
        t.setReg5004Bits2_1(1);
        t.setReg5004Bits3_1(1);
        pSteps.readPartialSum(pContext, t);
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
  return true;
}

} // namespace

// Members initialise in their declaration order, so o must be declared before cp, and cp and p
// before s. A shape with fewer than four extents makes at() throw.
LayerNormLayout::LayerNormLayout(const QELVTargetContext& pContext, const Dims& pShape)
    : c(pShape.at(1)), h(pShape.at(2)), w(pShape.at(3)), o(pContext.atom_bits / 16),
      cp(alignUp(c, o)), p(alignedSurface(pContext, h * w)), s(cp * p) {}

//===----------------------------------------------------------------------===//
// Constants and zones
//===----------------------------------------------------------------------===//

void makeLayerNormMeanWeight(QELVTargetContext& pContext, const onnc::cxLayerNorm& pOp,
                             onnc::Tensor& pWeight, std::shared_ptr<QELVTensor>& pBuffer) {
  const LayerNormLayout l(pContext, layerNormShape4(tensorOf(pOp.getInput(0))));
  // Padding channels and surface padding stay zero, so whatever they hold in the input drops out
  // of the sums. The mean then divides by the count of real elements.
  std::vector<uint16_t> values(static_cast<size_t>(l.s), 0);
  for (int64_t c = 0; c < l.c; ++c)
    for (int64_t j = 0; j < l.h * l.w; ++j)
      values[static_cast<size_t>(l.index(c, j))] = 0x3C00;
  pBuffer = itemBuffer(pWeight.getName(), l, onnc::Value::kFloat16, values.data(), values.size() * 2);
  // A single kernel over all S channels: its weight layout is this order.
  pBuffer->layout = 0x41;
  pBuffer->category = 4;
  // The mask shares the buffer and is shaped as S channels of one pixel, the same flat view the
  // reductions use for their input.
  pWeight.data = pBuffer;
  pWeight.dims = {1, l.s, 1, 1};
  pContext.addConstTensor(pWeight.getName(), pBuffer, &pOp);
}

void packLayerNormAffine(QELVTargetContext& pContext, const onnc::cxLayerNorm& pOp) {
  const Dims shape = layerNormShape4(tensorOf(pOp.getInput(0)));
  const LayerNormLayout l(pContext, shape);
  for (unsigned i = 1; i <= 2; ++i) {
    const onnc::Tensor& p = tensorOf(pOp.getInput(i));
    // At least 1, so that the remainder below never divides by zero.
    const size_t count = static_cast<size_t>(std::max<int64_t>(1, elementCount(p)));
    // A parameter of rank one below the shape has a value for each element of the item; a shorter
    // one covers the trailing axes and repeats.
    const bool whole = p.dims.size() + 1 == shape.size();
    const bool wide = i == 2;
    // One batch item: every item reads the same parameters.
    std::vector<uint16_t> halves(wide ? 0 : static_cast<size_t>(l.s), 0);
    std::vector<float> singles(wide ? static_cast<size_t>(l.s) : 0, 0.0f);
    for (int64_t c = 0; c < l.c; ++c)
      for (int64_t j = 0; j < l.h * l.w; ++j) {
        const size_t flat = static_cast<size_t>(c * l.h * l.w + j);
        // With w = 4 and a gamma of 4 values, flat index 9 reads value 1, the same column in each
        // row and channel.
        const float v = valueAt(p, whole ? flat : flat % count);
        const size_t at = static_cast<size_t>(l.index(c, j));
        if (wide)
          singles[at] = v;
        else
          halves[at] = floatToHalfBits(v);
      }
    std::shared_ptr<QELVTensor> buffer =
        wide ? itemBuffer(p.getName(), l, onnc::Value::kFloat, singles.data(), singles.size() * 4)
             : itemBuffer(p.getName(), l, onnc::Value::kFloat16, halves.data(), halves.size() * 2);
    buffer->layout = 0x40;
    buffer->category = 5;
    // Registered under the parameter's own name, by which the eltwise step addresses it.
    pContext.addTensor(p.getName(), buffer);
  }
}

void planLayerNormZones(QELVTargetContext& pContext, onnc::Tensor& pX, onnc::Tensor&,
                        SubGraphManager& pManager, const LayerNormSteps& pSteps) {
  const Dims shape = layerNormShape4(pX);
  const LayerNormLayout l(pContext, shape);
  // Bytes of one batch item's float16 image; zones are sized for one item, not for the batch.
  const int32_t image = static_cast<int32_t>(alignUp(l.s, l.o) * 2);
  const Dims item{1, l.s, 1, 1}, one{1, 1, 1, 1};
  std::map<std::string, int32_t> sizes;
  if (pManager.SubGraphMap.empty())
    pManager.initSubGraphMap();
  for (const std::string& name : pManager.subOpOrder) {
    // These steps yield a single value per item, so their shapes are all ones, while the others
    // keep the item's flat shape.
    const bool reduced = name == "reducemean" || name == "sqmean" || name == "sqrt";
    sizes[name] = name == "sqrt" ? 2 * getAlignedTensorBytes(pContext, pX, shape)
                  : reduced      ? pSteps.reductionZoneBytes(l)
                                 : image;
    pManager.subOpShapes[name] = {reduced ? one : item, reduced ? one : item};
  }
  pManager.initComputeZoneMap(sizes);
}

//===----------------------------------------------------------------------===//
// The chain
//===----------------------------------------------------------------------===//

bool emitCxLayerNorm(QELVTargetContext& pContext, const Record& pRecord, const onnc::cxLayerNorm& pOp,
                     SubGraphManager& pManager, const std::vector<onnc::Tensor*>& pTensors,
                     int64_t pCount, int32_t pBatch, LayerNormSteps& pSteps) {
  onnc::Tensor& x = *pTensors[0];
  onnc::Tensor& y = *pTensors[1];
  onnc::Tensor& mask = *pTensors[2];
  const LayerNormLayout l(pContext, layerNormShape4(x));
  // Byte distance to this item in x and y: item 1 of s = 2000 elements starts at byte 4000.
  const uint32_t batchOffset = static_cast<uint32_t>(pBatch * l.s * 2);
  const uint16_t reciprocal = floatToHalfBits(static_cast<float>(1.0 / static_cast<double>(pCount)));
  const float epsilon = static_cast<float>(pOp.Eps.value());

  // mem is the current step's input. It starts as x and is pointed at the preceding step's output
  // at the top of each later round.
  onnc::Tensor mem(onnc::Value::kFloat16);
  featureView(x, mem);
  mem.dims = {1, l.s, 1, 1};
  std::map<std::string, std::unique_ptr<onnc::Tensor>> zones;
  // Creates a step's zone tensor on first request and returns the same one afterwards, so sub and
  // div can reach back to the masked copies. Those copies must come before them in subOpOrder.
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
    bool done = true;
    if (step == "mask0" || step == "mask1") {
      done = pSteps.copy(pContext, pRecord, mem, out);
      eachTask(pRecord, first, [&](QELVRegisterTask& t) {
        // The mask's address is taken from the read offset first; the batch offset is added
        // afterwards to x alone, because the items share one mask.
        multiplyByStream(t, mask.getName(), pSteps, l.o);
        if (step == "mask0")
          t.setReg5018TensorAddress(x.getName(), t.getReg5018Bits0_32() + batchOffset);
      });
    } else if (step == "reducemean") {
      // emitReduction has already set its own refusal, so this returns at once and skips the
      // generic message below.
      if (!emitReduction(pContext, pRecord, mem, mask, false, out, l.s, reciprocal, 0.0f, "reducemean",
                         pSteps))
        return false;
    } else if (step == "sqmean") {
      if (!emitReduction(pContext, pRecord, mem, mem, true, out, l.s, reciprocal, epsilon, "sqmean",
                         pSteps))
        return false;
    } else if (step == "resize_0" || step == "resize_1") {
      done = pSteps.broadcast(pContext, pRecord, mem, out);
    } else if (step == "sub") {
      onnc::Sub sub;
      // The masked input less the preceding step's output, which mem shows.
      setupSubSub(sub, zone("mask0"), mem, out, false);
      done = pSteps.subtract(pContext, pRecord, sub);
    } else if (step == "div") {
      onnc::Div div;
      setupSubDiv(div, zone("mask1"), mem, out, false);
      done = pSteps.divide(pContext, pRecord, div);
      // Without gamma and beta this is the step that produces the result, so its tasks write to y,
      // not to the zone. With them the eltwise step does that.
      if (!isLayerNormAffine(pOp))
        eachTask(pRecord, first, [&](QELVRegisterTask& t) {
          t.setReg4020TensorAddress(y.getName(), t.getReg4020Bits0_32() + batchOffset);
        });
    } else if (step == "sqrt") {
      pSteps.squareRoot(pContext, pRecord, mem, out, pManager.subOpShapes.at("sqrt").at(1));
    } else if (step == "eltwise") {
      const std::string& gamma = pOp.getInput(1)->getName();
      const std::string& beta = pOp.getInput(2)->getName();
      done = pSteps.copy(pContext, pRecord, mem, out);
      eachTask(pRecord, first, [&](QELVRegisterTask& t) {
        // Input, gamma, beta and y share one layout, so the read offset drives each address. A
        // task at byte 64 of item 1, with 4000 bytes an item, reads gamma at 64 and beta at 128
        // and writes y at 4064.
        const uint32_t at = t.getReg5018Bits0_32();
        const uint32_t channels = t.getReg403CBits0_13() + 1;
        multiplyByStream(t, gamma, pSteps, l.o);
        t.setReg4060Bits0_1(0);
        t.setReg4060Bits1_1(0);
        t.setReg4060Bits2_2(2);
        t.setReg4060Bits8_1(1);
        t.setReg5028Bits0_1(0);
        t.setReg5028Bits1_3(1);
        // beta's stream holds float32 elements: twice the float16 offset.
        t.setReg502CTensorAddress(beta, 2 * at);
        pSteps.addCount(pContext, t, channels);
        t.setReg4020TensorAddress(y.getName(), at + batchOffset);
      });
    }
    if (!done) {
      pSteps.refusal = "its " + step + " step does not fit";
      return false;
    }
    for (size_t i = first; i < pRecord->regTasks.size(); ++i)
      pRecord->regTasks[i]->name = "_" + step;
    previous = &out;
  }
  return true;
}

bool emitCxLayerNormBatches(QELVTargetContext& pContext, const Record& pRecord,
                            const onnc::cxLayerNorm& pOp, SubGraphManager& pManager,
                            const std::vector<onnc::Tensor*>& pTensors, int64_t pCount,
                            LayerNormSteps& pSteps) {
  const int64_t batches = layerNormShape4(*pTensors[0]).at(0);
  // Items reuse the same zones and constants; the address in x and the one in y are what moves
  // with n.
  for (int64_t n = 0; n < batches; ++n)
    if (!emitCxLayerNorm(pContext, pRecord, pOp, pManager, pTensors, pCount, static_cast<int32_t>(n),
                         pSteps))
      return false;
  return true;
}

bool buildCxLayerNorm(QELVTargetContext& pContext, const Record& pRecord, const onnc::cxLayerNorm& pOp,
                      LayerNormSteps& pSteps) {
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  // A copy, because the shape check pads it in place with leading ones. Those ones leave the
  // element count unchanged.
  Dims normalized = pOp.NormalizedShape.value();
  if (!checkLayerNormShape(layerNormShape4(x), normalized))
    fatal(1, "LayerNorm: normlized_shape invalid!");
  int64_t count = 1;
  for (int64_t d : normalized)
    count *= d;
  // Gamma and beta are packed into the item's layout at compile time: ones
  // computed at run time are the CPU's.
  if (isLayerNormAffine(pOp) &&
      (!hasHostData(tensorOf(pOp.getInput(1))) || !hasHostData(tensorOf(pOp.getInput(2))))) {
    pSteps.refusal = "its gamma or beta is no constant";
    return false;
  }

  SubGraphManager manager(isLayerNormAffine(pOp) ? SubGraphManager::kLayerNormAffine
                                                 : SubGraphManager::kLayerNorm);
  onnc::Tensor mask(x.getName() + "_rm_weight", onnc::Value::kFloat16);
  std::shared_ptr<QELVTensor> buffer;
  makeLayerNormMeanWeight(pContext, pOp, mask, buffer);
  planLayerNormZones(pContext, x, y, manager, pSteps);
  // The zones must be planned before their total size is known, and the memory reserved before
  // tasks refer to it. Binding comes last, when the tasks exist.
  manager.computeZoneSize = manager.getComputeZoneSize();
  manager.reservedSize = pContext.reserveTensorMemory(y, manager.computeZoneSize);
  if (isLayerNormAffine(pOp))
    packLayerNormAffine(pContext, pOp);
  if (!emitCxLayerNormBatches(pContext, pRecord, pOp, manager, {&x, &y, &mask}, count, pSteps))
    return false;
  manager.bindSubTensors(pRecord->regTasks, y);
  return true;
}

bool emitLayerNormOnNpu(QELVTargetContext& pContext, const Record& pRecord, const onnc::cxLayerNorm& pOp,
                        LayerNormSteps& pSteps) {
  auto& op = const_cast<onnc::cxLayerNorm&>(pOp);
  // Cleared first and set again only after a complete build, so each early return leaves the
  // operator marked as not emitted.
  op.emitted = 0;
  // This applies the shape check whose failure is fatal in buildCxLayerNorm, so an unsuitable
  // shape returns here and does not end the build.
  if (!isLayerNormSupported(pOp))
    return false;
  if (!buildCxLayerNorm(pContext, pRecord, pOp, pSteps)) {
    QELV_LOG_W("LayerNorm %s: %s, fallback to CPU.", qelv::quoted(pOp.getInstanceName()).c_str(), pSteps.refusal.c_str());
    return false;
  }
  op.emitted = 1;
  return true;
}

} // namespace qelv
