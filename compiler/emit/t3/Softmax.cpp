//===- Softmax.cpp - The T3 softmax over the channels ----------------------===//
//
// A float16 softmax over the channels of one-pixel items runs on the T3 NPU
// as seven steps, item after item, with the intermediate results in a
// compute zone (the Softmax's scratch input, or behind a cxSoftmax13's
// output):
//
//     max        m = max_c x_c                 (reduce-max tasks)
//     prepare1   m spread over every channel    (window copy, gather, group repeat)
//     sub        d = x - m
//     exp        e = e^d                        (the "expNeg" table)
//     reducesum  s = sum_c e_c                  (1x1 convolution, kernel 0 of ones)
//     prepare2   s spread over every channel
//     div        y = e / s
//
// Softmax's zone is cleared first ("_max_clear"), so the channels behind the
// real ones add zeros to the sum. A cxSoftmax13's zones are not cleared; the
// channels of the exponentials' zone that the sum reads past the
// exponentials' own are filled with zeros ("_exp_clear").
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/T3Elementwise.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace qelv {
namespace t3 {

namespace {

const uint16_t kHalfOne = 0x3C00;
/// The lowest finite float16 (-65504), the start of a maximum.
const uint32_t kHalfLowest = 0xFBFF;
/// Pixels of one reduce-max task.
const int64_t kMaxPixels = 128;

/// The channel atom of float16 data (8 on T3).
int64_t halfAtom(const QELVTargetContext& pContext) { return pContext.atom_bits / 16; }

struct ItemShape {
  int64_t n = 1, c = 1, h = 1, w = 1;
  int64_t plane() const { return h * w; }
};

/// N, C, H, W of the softmax input (H = W = 1 for two dimensions).
ItemShape shapeOf(const onnc::Tensor& pX) {
  ItemShape s;
  s.n = dimOr1(&pX, 0);
  s.c = dimOr1(&pX, 1);
  if (pX.dims.size() >= 4) {
    s.h = pX.dims[2];
    s.w = pX.dims[3];
  }
  return s;
}

void nameTasks(const OperatorRecord& pRecord, size_t pFirst, const char* pName) {
  if (pRecord->regTasks.size() <= pFirst)
    throw Refusal(std::string("the softmax step ") + pName + " has no task");
  for (size_t i = pFirst; i < pRecord->regTasks.size(); ++i)
    pRecord->regTasks[i]->name = pName;
}

bool softmaxSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, int64_t pAxis,
                      bool pZeroPlanePasses) {
  if (pOp.getNumOfInputs() < 1 || pOp.getNumOfOutputs() < 1)
    return false;
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const int64_t h = x.dims.size() >= 4 ? x.dims[2] : 1, w = x.dims.size() >= 4 ? x.dims[3] : 1;
  const bool zero = pZeroPlanePasses && (h == 0 || w == 0);
  if (!zero && static_cast<int32_t>(h * w) != 1)
    return false;
  if (x.kind() != onnc::Value::kFloat16) {
    QELV_LOG_D("softmax only support fp16");
    return false;
  }
  // A negative axis counts from the rank: -1 of a two-dimensional input is
  // its channel axis too.
  const int64_t rank = static_cast<int64_t>(x.dims.size());
  const int64_t axis = pAxis < 0 ? pAxis + rank : pAxis;
  if (axis != 1) {
    QELV_LOG_W("SoftMax: axis invalid,axis=%d, fallback to CPU.", static_cast<int>(pAxis));
    return false;
  }
  // The maximum of one reduce-max task covers one channel tile.
  if (dimOr1(&x, 1) > pContext.tileChannels()) {
    QELV_LOG_W("Softmax: %s: more than %d channels, fallback to CPU.", qelv::quoted(pOp.getInstanceName()).c_str(),
               pContext.tileChannels());
    return false;
  }
  return tensorOf(pOp.getOutput(0)).kind() == onnc::Value::kFloat16;
}

} // namespace

bool isSoftmaxSupported(const QELVTargetContext& pContext, const onnc::Softmax& pOp) {
  // The compute zone is the scratch input the secondary-node pass gave it.
  return pOp.getNumOfInputs() >= 2 && softmaxSupported(pContext, pOp, pOp.axis.value(), false);
}

bool isCxSoftmax13Supported(const QELVTargetContext& pContext, const onnc::cxSoftmax13& pOp) {
  return softmaxSupported(pContext, pOp, pOp.axis.value(), true);
}

//===----------------------------------------------------------------------===//
// The channel maximum
//===----------------------------------------------------------------------===//

void setupReduceMaxStage(const QELVTargetContext& pContext, const Task& pTask) {
  QELVRegisterTask& t = *pTask;
  setMoveDefaults(pContext, t, onnc::Value::kFloat16);
  t.setReg400CBits25_1(1);
  t.setReg4084Bits0_16(1);
  t.setReg4088Bits30_1(1);
  setFullRangeClamps(t);
}

void emitReduceMaxTile(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                       const onnc::Tensor& pOut, uint32_t pSourceOffset, uint32_t pDestinationOffset,
                       int64_t pPixels, int64_t pChannels) {
  if (pPixels > kMaxPixels) {
    QELV_LOG_E("surf limit 128 pixe,surf = %ld", static_cast<long>(pPixels));
    return;
  }
  Task task = pContext.createRegisterTask();
  setupReduceMaxStage(pContext, task);
  QELVRegisterTask& t = *task;
  const uint32_t ca = static_cast<uint32_t>(alignUp(pChannels, 8) - 1);
  const uint32_t p = static_cast<uint32_t>(pPixels);
  if (pPixels == 1) {
    t.setReg4014Bits0_16(kHalfLowest);
    t.setReg4034Bits0_13(0);
    t.setReg4030Bits0_13(0);
    t.setReg405CBits0_13(0);
    t.setReg405CBits16_13(0);
  } else {
    // The pixel count itself, not less one.
    t.setReg4030Bits0_13(p);
    t.setReg405CBits0_13(p);
    t.setReg500CBits0_13(p);
    t.setReg4034Bits0_13(0);
    t.setReg405CBits16_13(0);
    t.setReg5010Bits0_13(0);
  }
  t.setReg403CBits0_13(ca);
  t.setReg403CBits16_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg5014Bits0_13(ca);
  t.setReg4058Bits0_13(ca);
  t.setReg4034Bits22_3(7);
  t.setReg4020TensorAddress(pOut.getName(), pDestinationOffset, 0, 0, 0);
  t.setReg5018TensorAddress(pIn.getName(), pSourceOffset, 0, 0, 0);
  t.setReg400CBits9_16(pPixels == 1 ? 1 : static_cast<uint32_t>(alignUp(pPixels, 8) / 8));
  pRecord->regTasks.push_back(task);
}

void emitSoftmaxReduceMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                          const onnc::Tensor& pOut) {
  const int64_t N = dimOr1(&pIn, 0), C = dimOr1(&pIn, 1), P = dimOr1(&pIn, 2) * dimOr1(&pIn, 3);
  const int64_t S = surfaceStride(P, 1);
  // A batch entry of the input holds its channels aligned to the atom.
  const int64_t ca = alignUp(C, halfAtom(pContext));
  const int64_t tc = pContext.tileChannels();
  for (int64_t n = 0; n < N; ++n)
    for (int64_t p0 = 0; p0 < P; p0 += kMaxPixels)
      for (int64_t c0 = 0; c0 < C; c0 += tc)
        emitReduceMaxTile(pContext, pRecord, pIn, pOut, static_cast<uint32_t>(2 * (n * S * ca + c0 * p0)),
                          static_cast<uint32_t>(2 * (n * S + c0 * p0)), std::min(kMaxPixels, P - p0),
                          std::min(tc, C - c0));
}

//===----------------------------------------------------------------------===//
// Spreading one channel over the channels
//===----------------------------------------------------------------------===//

void emitChannelReplicate(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pSource,
                          const onnc::Tensor& pDestination, int64_t pFactor) {
  const QELVPrecisionInfo prec = pContext.getPrecisionInfo(pSource.kind());
  const int32_t atom = pContext.atom_bits / 8 / prec.bytes;
  if (dimOr1(&pSource, 1) != 1)
    throw Refusal("the channel spread takes a one-channel source");
  const std::vector<int32_t> padded = {static_cast<int32_t>(dimOr1(&pSource, 0)), atom,
                                       static_cast<int32_t>(dimOr1(&pSource, 2)),
                                       static_cast<int32_t>(dimOr1(&pSource, 3))};
  // Every pixel's atom repeated atom times along the row, the first value
  // of each gathered into one atom, which then fills every channel group.
  emitResizeSteps(pRecord, pContext, pSource, pDestination, padded, {1, 1, 1, atom}, true);
  appendSurfaceCopyTask(pRecord, pContext, pDestination, pDestination,
                        {padded[0], padded[1], padded[2], padded[3] * atom},
                        static_cast<int32_t>(dimOr1(&pSource, 1)), prec);
  onnc::Tensor view(pDestination.kind());
  aliasTensor(pDestination, view);
  view.dims = {padded[0], pFactor, padded[2], padded[3]};
  emitGroupRepeatCopy(pContext, pRecord, view, pDestination, static_cast<int32_t>(pFactor / atom));
}

void emitReduceLayout(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pSource,
                      const onnc::Tensor& pDestination) {
  const int64_t from = dimOr1(&pSource, 1), to = dimOr1(&pDestination, 1);
  if (to > from)
    emitChannelReplicate(pContext, pRecord, pSource, pDestination, to / from);
}

//===----------------------------------------------------------------------===//
// The sum's weight and the zones
//===----------------------------------------------------------------------===//

void buildReduceSumWeight(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, onnc::Tensor& pWeight,
                          std::shared_ptr<QELVTensor>& pBuffer) {
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  const int32_t C = static_cast<int32_t>(dimOr1(&x, 1));
  const int32_t c16 = alignUp(C, 16);
  // The engine's order of a 1x1 float16 weight: kernel after kernel (their
  // count up to the kernel atomic), each its channels with the line padding.
  const int32_t katom = std::max(1, pContext.getAtomicK(16));
  const int32_t kernels = alignUp(16, katom);
  const int32_t line = c16 + pContext.getLinePadding(false, c16, 2);
  pBuffer = std::make_shared<QELVTensor>();
  const uint64_t bytes = static_cast<uint64_t>(kernels) * line * 2;
  if (pBuffer->allocate(bytes, kCpuMemory, 0) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(bytes));
  pBuffer->size = bytes;
  std::memset(pBuffer->bytes(), 0, bytes);
  auto* values = reinterpret_cast<uint16_t*>(pBuffer->bytes());
  for (int32_t c = 0; c < C; ++c)
    values[c] = kHalfOne;
  pBuffer->name = x.getName() + "_rs_weight";
  pBuffer->preLayoutDims = {16, c16, 1, 1};
  pBuffer->dims = {kernels, 1, 1, line};
  pBuffer->layout = 0x41;
  pBuffer->category = 4;
  pBuffer->elemType = onnc::Value::kFloat16;
  pBuffer->zeroPoints = {0};
  pWeight.dims = {16, c16, 1, 1};
  pWeight.data = pBuffer;
  pWeight.zeroPoint = {0};
  pContext.addConstTensor(pBuffer->name, pBuffer, &pOp);
}

void planSoftmaxZones(const QELVTargetContext& pContext, const onnc::Tensor& pX, SubGraphManager& pManager) {
  const ItemShape s = shapeOf(pX);
  const int64_t e = halfAtom(pContext);
  const int64_t hw = s.plane(), hwp = surfaceStride(hw, 1);
  const int64_t cp = alignUp(s.c, e);
  const int64_t atomBytes = pContext.atom_bits / 8;
  const std::vector<int64_t> all = {1, cp, s.h, s.w}, one = {1, 1, s.h, s.w};
  // A spread writes the window copy's atoms (e a pixel) before gathering
  // them; the sum's convolution writes its 16 kernels' channels.
  const int64_t spread = std::max<int64_t>(alignUp(2 * cp * hwp + 6 * e * hwp, e), atomBytes * e * hwp);
  std::map<std::string, int32_t> sizes = {
      {"max", static_cast<int32_t>(alignUp(hwp, e) * 2)},
      {"prepare1", static_cast<int32_t>(spread)},
      {"sub", static_cast<int32_t>(alignUp(2 * cp * hwp, e) * 2)},
      {"exp", static_cast<int32_t>(alignUp(s.c, 32) * hwp * 2)},
      {"reducesum", static_cast<int32_t>(std::max<int64_t>(alignUp(hwp, e) * 2, 32 * hwp))},
      {"prepare2", static_cast<int32_t>(spread)},
      {"div", 0}};
  if (pManager.SubGraphMap.empty())
    pManager.initSubGraphMap();
  pManager.initComputeZoneMap(sizes);
  // The spreads fill every channel, so that the subtraction and the
  // division take two operands of one shape.
  pManager.subOpShapes["max"] = {all, one};
  pManager.subOpShapes["prepare1"] = {one, all};
  pManager.subOpShapes["sub"] = {one, all};
  pManager.subOpShapes["exp"] = {all, all};
  pManager.subOpShapes["reducesum"] = {all, one};
  pManager.subOpShapes["prepare2"] = {one, all};
  pManager.subOpShapes["div"] = {all, all};
}

//===----------------------------------------------------------------------===//
// The steps
//===----------------------------------------------------------------------===//

void emitSoftmax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                 const SubGraphManager& pManager, const SoftmaxTensors& pTensors, int64_t pItem) {
  onnc::Tensor& x = *pTensors.input;
  onnc::Tensor& base = *pTensors.zoneBase;
  onnc::Tensor& y = *pTensors.output;
  onnc::Tensor& weight = *pTensors.weight;
  const ItemShape s = shapeOf(x);
  const int64_t cp = alignUp(s.c, halfAtom(pContext));
  const size_t itemFirst = pRecord->regTasks.size();
  const QELVPrecisionInfo half = pContext.getPrecisionInfo(onnc::Value::kFloat16);

  // One item of the input; its address moves to the item at the end.
  onnc::Tensor item(onnc::Value::kFloat16);
  aliasTensor(x, item);
  item.dims = {1, s.c, s.h, s.w};
  std::vector<std::unique_ptr<onnc::Tensor>> keep;
  const onnc::Tensor* previous = &item;
  const onnc::Tensor* exponentials = nullptr;
  for (const std::string& step : pManager.subOpOrder) {
    keep.emplace_back(new onnc::Tensor(onnc::Value::kFloat16));
    onnc::Tensor& in = *keep.back();
    aliasTensor(*previous, in);
    in.data->category = 3;
    keep.emplace_back(pManager.createSubTensor(base, step, onnc::Value::kFloat16));
    onnc::Tensor& out = *keep.back();
    out.data->category = 3;
    previous = &out;
    size_t first = pRecord->regTasks.size();
    if (step == "max") {
      if (pTensors.clearZone) {
        onnc::Tensor zone(onnc::Value::kInt8);
        aliasTensor(base, zone);
        zone.dims = {1, pManager.computeZoneSize, 1, 1};
        emitTiledCopy(pContext, pRecord, zone, zone, 0, 0);
        for (size_t i = first; i < pRecord->regTasks.size(); ++i)
          pRecord->regTasks[i]->setReg4084Bits0_16(0);
        nameTasks(pRecord, first, "_max_clear");
        first = pRecord->regTasks.size();
      }
      QELV_LOG_D("emit max");
      emitSoftmaxReduceMax(pContext, pRecord, in, out);
      nameTasks(pRecord, first, "_max");
    } else if (step == "prepare1" || step == "prepare2") {
      if (step == "prepare1" || s.plane() == 1) {
        QELV_LOG_D(step == "prepare1" ? "emit perpare1" : "emit prearare2");
        emitReduceLayout(pContext, pRecord, in, out);
        nameTasks(pRecord, first, step == "prepare1" ? "_prepare1_resize" : "_prepare2_resize");
      } else {
        appendSurfaceCopyTask(pRecord, pContext, in, out,
                              {1, 1, static_cast<int32_t>(s.h), static_cast<int32_t>(s.w)}, 1, half);
        nameTasks(pRecord, first, "_prepare2");
      }
    } else if (step == "sub") {
      QELV_LOG_D("emit sub");
      onnc::Tensor a(onnc::Value::kFloat16);
      aliasTensor(item, a);
      a.dims = {1, cp, s.h, s.w};
      a.data->category = 3;
      onnc::Sub sub;
      setupSubSub(sub, a, in, out, false);
      emitSubWhole(pContext, pRecord, sub, false);
      nameTasks(pRecord, first, "_sub");
    } else if (step == "exp") {
      // Behind a cxSoftmax13's output nothing clears the zones, and the sum
      // reads the exponentials' zone in whole kernel atoms: the channels
      // past the exponentials' own are filled with zeros first, so that
      // what the memory held there cannot reach the sum.
      if (!pTensors.clearZone && weight.dims[1] > cp) {
        onnc::Tensor lanes(onnc::Value::kFloat16);
        aliasTensor(out, lanes);
        lanes.dims = {1, weight.dims[1], s.h, s.w};
        emitTiledCopy(pContext, pRecord, lanes, lanes, 0, 0);
        for (size_t i = first; i < pRecord->regTasks.size(); ++i)
          setConstantFill(*pRecord->regTasks[i], 0);
        nameTasks(pRecord, first, "_exp_clear");
        first = pRecord->regTasks.size();
      }
      QELV_LOG_D("emit exp");
      const ExpNegLut table;
      onnc::Exp exp;
      setupSubExp(exp, in, out, false);
      emitExpNegLut(pContext, pRecord, exp, table);
      exponentials = &out;
      nameTasks(pRecord, first, "_expNeg");
    } else if (step == "reducesum") {
      QELV_LOG_D("emit reduce sum");
      // The cleared channels behind the real ones meet zero weights.
      in.dims = {1, weight.dims[1], s.h, s.w};
      in.scale = {1.0f};
      in.zeroPoint = {0};
      weight.zeroPoint = {0};
      onnc::Conv conv;
      setupSubConv(conv, in, weight, out, nullptr, false);
      emitConv(pContext, pRecord, conv, nullptr, nullptr, false, true);
      nameTasks(pRecord, first, "_reducesum");
    } else if (step == "div") {
      QELV_LOG_D("emit div");
      onnc::Tensor quotient(onnc::Value::kFloat16);
      aliasTensor(y, quotient);
      quotient.dims = {1, cp, s.h, s.w};
      quotient.data->category = 3;
      onnc::Tensor dividend(onnc::Value::kFloat16);
      aliasTensor(*exponentials, dividend);
      dividend.data->category = 3;
      onnc::Div div;
      setupSubDiv(div, dividend, in, quotient, false);
      emitDivWhole(pContext, pRecord, div, false);
      for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
        QELVRegisterTask& t = *pRecord->regTasks[i];
        t.setReg4020TensorAddress(y.getName(), t.getReg5018Bits0_32(), 0, 0, 0);
      }
      nameTasks(pRecord, first, "_div");
    }
  }
  // The item's own input and output bytes.
  const int32_t itemBytes = static_cast<int32_t>(cp * surfaceStride(s.h, s.w) * 2);
  if (pItem > 0) {
    readdressPatches(pRecord->regTasks, itemFirst, x.getName(), x.getName(), static_cast<int32_t>(pItem) * itemBytes);
    readdressPatches(pRecord->regTasks, itemFirst, y.getName(), y.getName(), static_cast<int32_t>(pItem) * itemBytes);
  }
}

namespace {

/// The weight, the zones, the steps of every item over pBase's zones.
template <typename Reserve>
void emitItems(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
               onnc::Tensor& pBase, bool pClear, Reserve pReserve) {
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  SubGraphManager manager(SubGraphManager::kSoftmax);
  onnc::Tensor weight(x.getName() + "_rs_weight", onnc::Value::kFloat16);
  std::shared_ptr<QELVTensor> buffer;
  buildReduceSumWeight(pContext, pOp, weight, buffer);
  planSoftmaxZones(pContext, x, manager);
  manager.computeZoneSize = manager.getComputeZoneSize();
  manager.reservedSize = pReserve(manager.computeZoneSize);
  const SoftmaxTensors tensors{&x, &pBase, &y, &weight, pClear};
  for (int64_t i = 0; i < dimOr1(&x, 0); ++i)
    emitSoftmax(pContext, pRecord, pOp, manager, tensors, i);
  manager.bindSubTensors(pRecord->regTasks, pBase);
}

} // namespace

void prepareSoftmax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Softmax& pOp) {
  onnc::Tensor& zone = tensorOf(pOp.getInput(1));
  emitItems(pContext, pRecord, pOp, zone, true, [&](int32_t pZoneSize) {
  // The zone tensor holds the zones alone (at least its own bytes, which
  // the CPU's softmax uses when the operator runs there).
    QELVTensor& z = *zone.data;
    const uint64_t size = std::max<uint64_t>(static_cast<uint64_t>(pZoneSize), z.size);
    if (z.capacity < size) {
      if (z.resize(size) != 0)
        fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(size));
    } else {
      z.size = size;
    }
    pContext.reserveTensorMemory(tensorOf(pOp.getOutput(0)), 0);
    // The zones start at the zone tensor's first byte.
    return pZoneSize;
  });
}

void prepareCxSoftmax13(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::cxSoftmax13& pOp) {
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  // The zones follow the output's own aligned bytes.
  emitItems(pContext, pRecord, pOp, y, false,
            [&](int32_t pZoneSize) { return pContext.reserveTensorMemory(y, pZoneSize); });
}

//===----------------------------------------------------------------------===//
// The visits
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT3::visit(const onnc::Softmax& pOp) {
  auto& op = const_cast<onnc::Softmax&>(pOp);
  visitWith(pOp, [&] { return isSoftmaxSupported(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) { prepareSoftmax(*m_Context, pRecord, pOp); });
  if (!m_Query)
    op.emitted = m_Context->operatorMap.count(&pOp) ? 1 : 0;
}

void QELVRegisterEmitVisitorT3::visit(const onnc::cxSoftmax13& pOp) {
  auto& op = const_cast<onnc::cxSoftmax13&>(pOp);
  visitWith(pOp, [&] { return isCxSoftmax13Supported(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) { prepareCxSoftmax13(*m_Context, pRecord, pOp); });
  if (!m_Query)
    op.emitted = m_Context->operatorMap.count(&pOp) ? 1 : 0;
}

} // namespace t3
} // namespace qelv
