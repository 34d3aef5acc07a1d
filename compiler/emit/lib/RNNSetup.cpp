//===- RNNSetup.cpp - Set-up of a recurrent layer before its emission -----===//
#include <qelv/emit/RNNSetup.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/BiasRecords.h>
#include <qelv/emit/BufferView.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/SubGraph.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {

namespace {

// Prepares a recurrent layer (LSTM, GRU and their cx forms) for emission and computes the offsets
// each time step works with. Set-up first takes the element kind and quantisation from the input
// sequence, then converts weights, bias and initial states to that kind, pads them and registers
// them in the target context under their tensor names. The step layout comes afterwards: it finds
// the packed weights again by name and turns their element counts into offsets for each direction
// and gate. RNNConfig carries the shared state between the two phases, so a layout made before
// set-up would see weight sizes of zero. The slicing helpers give single gates as tensors of their
// own.
int64_t dimOf(const onnc::Tensor& pTensor, size_t pIndex) {
  // A dimension past the tensor's rank counts as 1, so products over fixed positions also work for
  // tensors of lower rank.
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

std::vector<int32_t> dims32(const std::vector<int64_t>& pDims) {
  return std::vector<int32_t>(pDims.begin(), pDims.end());
}

const onnc::Tensor* inputOf(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  // Trailing optional inputs may be absent from the operator altogether; those positions give null
  // instead of an out-of-range access.
  return pIndex < pOp.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex))
                                       : nullptr;
}

const onnc::ComputeOperator* firstUser(const onnc::Tensor& pTensor) {
  const onnc::Value::UseList& uses = pTensor.getUses();
  // Only the first use is looked at, so for a tensor with several users the order of the use list
  // decides which operator is returned.
  return uses.empty() ? nullptr : uses.front().getUser();
}

/// The packed form of a layer input registered in the context, by name.
int32_t packedElements(const RNNConfig& pConfig, const onnc::Tensor* pTensor) {
  if (!pTensor || !pConfig.context)
    return 0;
  // InitRNNConst registers the packed weights under the tensor's own name, which is what makes
  // this lookup work. A tensor that was not registered counts as 0 elements.
  return getZoneElementCount(pConfig.context->findTensor(pTensor->getName()));
}

/// The step records of one direction of any recurrent operator.
void layoutZones(RNNConfig& pConfig, const onnc::ComputeOperator& pOp, int64_t pHidden,
                 int32_t pSteps, int32_t pBatch, bool pReverse, bool pBidirectional,
                 std::vector<RNNStepRecord>& pRecords, bool pPeephole) {
  // With no steps nothing is appended; otherwise pRecords grows by pSteps entries and keeps what
  // it already held, so the two directions can be laid out one after the other into one list.
  if (pSteps <= 0)
    return;
  const QELVTargetContext& ctx = *pConfig.context;
  const onnc::Tensor* x = inputOf(pOp, 0);
  const onnc::Tensor* r = inputOf(pOp, 2);
  const int32_t bytes = pConfig.precision.bytes;
  const int32_t atom = channelAtom(ctx, bytes);
  const int32_t atomicK = ctx.getAtomicK(pConfig.precision.bits);
  const int32_t dirs = pBidirectional ? 2 : 1;
  const int32_t reverse = pReverse ? 1 : 0;
  // The direction index is 1 only for the reverse half of a bidirectional layer. A layer that is
  // reverse only has a single set of weights, so it uses index 0 like a forward one.
  const int32_t d = pBidirectional ? reverse : 0;
  // Bias offsets double for per-channel quantisation, where a gate row is stored as a record and
  // not as a single int32.
  const int32_t m = pConfig.quantMethod == "channel" ? 2 : 1;
  const int32_t H = static_cast<int32_t>(pHidden);
  // The width of R is the size of the state fed back. With a projection that can differ from the
  // hidden size, so the output and previous hidden offsets use F and not H.
  const int32_t recurrentWidth = r ? static_cast<int32_t>(dimOf(*r, 2)) : 0;
  const int32_t F = alignUp(recurrentWidth, atom);
  const int32_t inputWidth = x ? alignUp(dimOf(*x, 2), atom) : 0;
  // One zone holds the padded hidden row in 2-byte elements, rounded up to 64 bytes. With H = 100
  // and a 256-bit atom, H pads to 112, which is 224 bytes, so slot is 256.
  const int32_t slot = (alignUp(H, ctx.atom_bits / 16) * 2 + 63) / 64 * 64;
  // These counts cover all directions and gates together; the offsets below divide them by dirs,
  // and the sizes per gate also by gateCount.
  const int32_t w = packedElements(pConfig, inputOf(pOp, 1));
  const int32_t rw = packedElements(pConfig, r);
  const int32_t pw = pConfig.projection ? packedElements(pConfig, inputOf(pOp, 9)) : 0;
  const bool gru = pConfig.rnnType == 1;

  // i counts steps in the order they run, t is the position in the sequence. For five reversed
  // steps i goes 0 to 4 while t goes 4 to 0. Input, output and dropout offsets follow t, the state
  // offsets follow i.
  int32_t t = pReverse ? pSteps - 1 : 0;
  for (int32_t i = 0; i < pSteps; ++i, t += pReverse ? -1 : 1) {
    RNNStepRecord s;
    s.timeIndex = t;
    s.inputOffset = bytes * inputWidth * t;
    // The multiplication by d comes before the division by dirs. With w = 4096 elements of 2 bytes
    // in two directions, direction 1 starts at 4096 * 1 / 2 * 2 = 4096 bytes.
    s.weightOffset = w * d / dirs * bytes;
    s.recurrentWeightOffset = rw * d / dirs * bytes;
    // Each direction holds an input half and a recurrent half of gateCount padded rows, so the
    // reverse direction skips two halves. For an LSTM with H = 64 (already aligned) and m = 1 that
    // is 2 * 4 * 64 * 4 = 2048 bytes, and the recurrent half lies 1024 bytes after the input half.
    s.biasOffset = (pBidirectional ? reverse * 2 : 0) * pConfig.gateCount * alignUp(H, atomicK) * m * 4;
    s.recurrentBiasDistance = alignUp(H, atomicK) * pConfig.gateCount * m * 4;
    s.peepholeOffset = pPeephole && pBidirectional ? reverse * 3 * 2 * H : 0;
    // Outputs are ordered by time, then direction, then batch. With 2-byte elements, F = 64, batch
    // 1 and two directions, step t = 3 of direction 1 goes to 2 * 64 * (2 * 3 + 1) = 896.
    s.outputOffset = bytes * F * pBatch * (dirs * t + d);
    // The first step that runs reads the initial state of its direction. Later steps read what the
    // step before left in a fixed zone: zone 21 for the cell, and for the hidden state zone 17 in
    // a GRU or 22 otherwise. The test is on i, since a reversed layer starts at the last t.
    s.prevCellOffset = i == 0 ? pBatch * d * bytes * alignUp(H, atom) : pBatch * 21 * slot;
    s.prevHiddenOffset = i == 0 ? pBatch * d * bytes * F : pBatch * (gru ? 17 : 22) * slot;
    s.stepIndex = i;
    s.seqLength = pSteps;
    s.batch = pBatch;
    s.batchCount = pBatch;
    s.hiddenSize = H;
    s.hiddenBytes = 2 * H;
    s.zoneBytes = slot;
    s.alignedInputSize = inputWidth;
    // Size of one gate's share of the packed weights: 4096 elements of 2 bytes, one direction and
    // four gates give 2048 bytes.
    s.weightBytesPerGate = w * bytes / dirs / pConfig.gateCount;
    s.recurrentWeightBytesPerGate = rw * bytes / dirs / pConfig.gateCount;
    s.directionIndex = d;
    s.computeZoneInput = pConfig.computeZoneIndex;
    s.hasDropout = pConfig.dropout;
    s.dropoutOffset = pConfig.dropout ? bytes * alignUp(H, atom) * t : 0;
    s.hasProjection = pConfig.projection;
    s.projectionSize = recurrentWidth;
    s.projectionWeightOffset = pConfig.projection ? pw * d / dirs * bytes : 0;
    s.projectionBiasOffset = (pBidirectional ? alignUp(recurrentWidth, atomicK) * reverse : 0) * m * 4;
    s.quantized = pConfig.quantized;
    s.quantMethod = pConfig.quantMethod;
    s.precision = pConfig.precision;
    s.fixedUnit = pConfig.fixedUnit;
    s.stateZeroPoint = pConfig.stateZeroPoint;
    pRecords.push_back(s);
  }
}

/// The tensor at that position unless it stands for an omitted input.
onnc::Tensor* presentInput(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  // The const is cast away because set-up rewrites weights, biases and states in place.
  onnc::Tensor* t = const_cast<onnc::Tensor*>(inputOf(pOp, pIndex));
  return t && !RNNSetup::isOmitted(*t) ? t : nullptr;
}

/// Steps 1-8 of the set-up, shared by the four kinds.
void initLayer(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
               const std::string& pDirection, int64_t pHidden) {
  // The context has to be in place before anything else here, as the helpers called below all go
  // through pConfig.context.
  pConfig.context = &pContext;
  pConfig.direction = pDirection;
  pConfig.ready = true;
  onnc::Tensor* x = presentInput(pOp, 0);
  if (!x)
    fatal(1, "%s has no input sequence", pOp.getName().str().c_str());
  pConfig.seqLength = static_cast<int32_t>(dimOf(*x, 0));
  pConfig.batch = static_cast<int32_t>(dimOf(*x, 1));
  // This fixes the element kind, the precision and the quantisation method. The weight, bias and
  // state helpers branch on those, so it runs before them.
  RNNSetup::initFromInput(pConfig, *x);
  // Inputs 1 and 2 are W and R, each split into one chunk per gate and direction.
  for (unsigned i : {1u, 2u})
    if (onnc::Tensor* w = presentInput(pOp, i))
      RNNSetup::InitRNNConst(pConfig, std::make_shared<QELVTensor>(), *w, pConfig.gateCount);
  // The projection weights at input 9 have no gates, hence a single chunk per direction.
  if (pConfig.projection)
    if (onnc::Tensor* wp = presentInput(pOp, 9))
      RNNSetup::InitRNNConst(pConfig, std::make_shared<QELVTensor>(), *wp, 1);
  const bool bidirectional = pDirection == "bidirectional";
  // The bias comes after the weights: its integer form reads the scales of W and R, and
  // InitRNNConst may have converted those tensors in place.
  if (onnc::Tensor* b = presentInput(pOp, 3))
    RNNSetup::InitRNNBias(pConfig, *b, static_cast<int32_t>(pHidden), bidirectional);
  for (unsigned i = 4; i < pOp.getNumOfInputs(); ++i) {
    onnc::Tensor* t = presentInput(pOp, i);
    // Omitted inputs are passed over, and so are tensors already in the context, such as
    // projection weights registered above. Registering those again would replace their packed form
    // with a plain view.
    if (!t || pContext.findTensor(t->getName()))
      continue;
    if (pConfig.rnnType == 0) {
      // Inputs 5 and 6 are the initial hidden and cell state, which need row padding. The others
      // are registered as they are, input 7 with category 4.
      if (i == 5 || i == 6)
        RNNSetup::InitRNNStat(pConfig, *t);
      else
        RNNSetup::registerRnnTensor(pConfig, *t, i == 7 ? 4 : 3, false);
    } else if (pConfig.rnnType == 1) {
      // A GRU has no cell state, so input 5 is the only state to lay out.
      if (i == 5)
        RNNSetup::InitRNNStat(pConfig, *t);
      else
        RNNSetup::registerRnnTensor(pConfig, *t, 3, false);
    } else {
      fatal(1, "not support yet!");
    }
  }
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    const auto* y = static_cast<const onnc::Tensor*>(pOp.getOutput(i));
    // Outputs without a name are optional ones the model does not use. One that is already
    // registered keeps its entry.
    if (y && !y->getName().empty() && !pContext.findTensor(y->getName()))
      RNNSetup::registerRnnTensor(pConfig, *y, 3, false);
  }
}

} // namespace

// Gives the input position of the compute zone for each recurrent kind, and 0 for any other
// operator. The numbers have to agree with computeZoneIndex as the RNNConfig constructor and the
// init functions set it: 8 for LSTM, 8 + 3 for cxLSTM, 6 for GRU, and 6 or 7 for cxGRU depending
// on dropout.
unsigned computeZoneInputOf(const onnc::ComputeOperator& pOp) {
  if (onnc::LSTM::isKind(&pOp))
    return 8;
  if (onnc::cxLSTM::isKind(&pOp))
    return 11;
  if (onnc::GRU::isKind(&pOp))
    return 6;
  if (onnc::cxGRU::isKind(&pOp))
    return static_cast<const onnc::cxGRU&>(pOp).has_dropout.value() ? 7 : 6;
  return 0;
}

RNNConfig::RNNConfig(int32_t pKind, bool pCustom) : kind(pKind), custom(pCustom) {
  // Kinds 0 to 3 are handled as LSTM and keep the default type and gate count; 4 and 5 are GRU
  // with three gates. Any other kind leaves every default untouched.
  if (pKind >= 0 && pKind <= 3) {
    computeZoneIndex = 8;
  } else if (pKind == 4 || pKind == 5) {
    rnnType = 1;
    gateCount = 3;
    computeZoneIndex = 6;
  }
}

// Adds up the products of consecutive groups of six dimensions. Dimensions {2048, 1, 1, 1, 1, 1},
// the form InitRNNConst writes, give 2048. An incomplete last group is ignored, so a tensor of
// fewer than six dimensions counts as 0, as does a null one.
int32_t getZoneElementCount(const std::shared_ptr<QELVTensor>& pTensor) {
  if (!pTensor)
    return 0;
  const std::vector<int32_t>& d = pTensor->dims;
  int32_t total = 0;
  for (size_t i = 0; i + 6 <= d.size(); i += 6)
    total += d[i] * d[i + 1] * d[i + 2] * d[i + 3] * d[i + 4] * d[i + 5];
  return total;
}

void aliasTensorAs(const onnc::Tensor& pSource, onnc::Tensor& pTarget, int32_t pCode,
                   int32_t pDivisor, int32_t pCount) {
  // Aliasing goes first because the dimensions below are read from pTarget, not from pSource.
  aliasTensor(pSource, pTarget);
  // A divisor of 0 is taken as 1 to keep codes 2 and 3 from dividing by zero.
  const int64_t d0 = dimOf(pTarget, 0), d1 = dimOf(pTarget, 1), d2 = dimOf(pTarget, 2),
                d3 = dimOf(pTarget, 3), a = pCount, b = pDivisor ? pDivisor : 1;
  // Each code picks the four-dimensional shape under which the same data is seen. Dimensions {7,
  // 2, 100} become {14, 100, 1, 1} under code 0 and {1, 100, 14, 1} under code 1. Dimensions {1,
  // 400, 64} with divisor 4 become {100, 64, 1, 1} under code 2. A code not listed keeps the
  // dimensions as they are.
  switch (pCode) {
  case 0: pTarget.dims = {d0 * d1, d2, 1, 1}; break;
  case 1: pTarget.dims = {1, d2, d0 * d1, 1}; break;
  case 2:
  case 3: pTarget.dims = {d1 / b, d2, 1, 1}; break;
  case 4: pTarget.dims = {a, d2, 1, 1}; break;
  case 5: pTarget.dims = {1, d2, a, 1}; break;
  case 6: pTarget.dims = {1, d2, 1, a}; break;
  case 7: pTarget.dims = {1, a * d2, 1, 1}; break;
  case 9: pTarget.dims = {1, d3, 1, 1}; break;
  case 10: pTarget.dims = {1, d3, a, 1}; break;
  case 11: pTarget.dims = {1, d3, 1, a}; break;
  case 12: pTarget.dims = {a, d3, 1, 1}; break;
  case 13: pTarget.dims = {1, a * d3, 1, 1}; break;
  default: break;
  }
}

// Appends to both lists without clearing them, so several sources can be joined by repeated calls.
// Every scale added gets a zero point of 0, which keeps the lists in step if they were so before.
// A source scale of 0.5 with factor 0.25 adds 0.125.
void scaleList(std::vector<float>& pScales, std::vector<int32_t>& pZeroPoints,
               const std::vector<float>& pSource, float pFactor) {
  for (float s : pSource) {
    pScales.push_back(s * pFactor);
    pZeroPoints.push_back(0);
  }
}

namespace RNNSetup {

void initFromInput(RNNConfig& pConfig, const onnc::Tensor& pInput) {
  pConfig.dtype = pInput.kind();
  pConfig.precision = pConfig.context->getPrecisionInfo(pConfig.dtype);
  // The quantisation method is a property of the weights, so it is read from input 1 of the
  // input's first user. An empty method means "layer"; without a user or a weight the configured
  // value stays.
  if (const onnc::ComputeOperator* user = firstUser(pInput))
    if (const onnc::Tensor* w = inputOf(*user, 1))
      pConfig.quantMethod = w->qmethod.empty() ? "layer" : w->qmethod;
  pConfig.quantized = pConfig.context->isIntPrecision(pConfig.precision.stage_code);
  pConfig.stateScale = hiddenStateScale(pConfig.precision.bits);
}

// Tells an omitted optional input from one that is merely computed at run time. A missing name, or
// an initializer without bytes, means omitted. A tensor from another operator has no data yet
// either, but still counts as present.
bool isOmitted(const onnc::Tensor& pTensor) {
  if (pTensor.getName().empty())
    return true;
  const auto* producer = dynamic_cast<const onnc::ComputeOperator*>(pTensor.getDefine());
  return onnc::Initializer::isKind(producer) &&
         (!pTensor.data || !pTensor.data->data || pTensor.data->size == 0);
}

void initLSTM(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::LSTM& pOp) {
  pConfig.dropout = pConfig.projection = false;
  initLayer(pConfig, pContext, pOp, pOp.direction.value(), pOp.hidden_size.value());
}

void initCxLSTM(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxLSTM& pOp) {
  pConfig.dropout = pOp.has_dropout.value();
  pConfig.projection = pOp.has_projections.value();
  // The step is relative: 8 from the constructor becomes 11. Each config may therefore go through
  // this function only once.
  pConfig.computeZoneIndex += 3;
  initLayer(pConfig, pContext, pOp, pOp.direction.value(), pOp.hidden_size.value());
}

void initGRU(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::GRU& pOp) {
  pConfig.dropout = pConfig.projection = false;
  initLayer(pConfig, pContext, pOp, pOp.direction.value(), pOp.hidden_size.value());
}

void initCxGRU(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxGRU& pOp) {
  pConfig.dropout = pOp.has_dropout.value();
  pConfig.projection = false;
  // Dropout adds one input ahead of the compute zone, moving its index from 6 to 7. As in
  // initCxLSTM this is relative to the constructor's value.
  if (pConfig.dropout)
    pConfig.computeZoneIndex += 1;
  initLayer(pConfig, pContext, pOp, pOp.direction.value(), pOp.hidden_size.value());
}

// Packs W, R or the projection weights into a zeroed buffer, one chunk per gate and direction with
// padded rows, and registers it in the context. pWeight itself is converted to the layer's element
// kind when it is float. Other element kinds than float16, int8 and int16 end in a fatal error.
void InitRNNConst(RNNConfig& pConfig, const std::shared_ptr<QELVTensor>& pTarget,
                  onnc::Tensor& pWeight, int32_t pChunks) {
  const int32_t dtype = pConfig.dtype;
  const bool isFloat = pWeight.kind() == onnc::Value::kFloat;
  if (dtype == onnc::Value::kFloat16) {
    if (isFloat)
      convertTensorToFp16(pWeight);
  } else if (dtype == onnc::Value::kInt8) {
    if (isFloat)
      quantizeTensorToInt8(pWeight);
  } else if (dtype == onnc::Value::kInt16) {
    if (isFloat)
      quantizeTensorToInt16(pWeight);
  } else {
    fatal(1, "InitRNNConst: Invalid Dtype %d.", dtype);
  }
  // Only float weights are converted above, so an int16 weight in an int8 layer, for example, is
  // stopped here before its bytes are copied with the wrong element size.
  if (pWeight.kind() != dtype)
    fatal(1, "InitRNNConst: the weight %s is not of the layer's element kind %d.",
          pWeight.getName().c_str(), dtype);
  const QELVTargetContext& ctx = *pConfig.context;
  const int32_t bytes = onnc::getElementSize(static_cast<onnc::Value::Type>(dtype));
  // Dimension 0 counts directions and dimension 1 joins the rows of all gates. W of {2, 400, 64}
  // with four gates gives 8 chunks of 100 rows and 64 columns.
  const int64_t chunks = pChunks * dimOf(pWeight, 0);
  const int32_t rows = static_cast<int32_t>(dimOf(pWeight, 1) / (pChunks ? pChunks : 1));
  const int32_t columns = static_cast<int32_t>(dimOf(pWeight, 2));
  const QELVTargetContext::Shape shape{rows, columns, 1, 1};
  // chunk and line are used as element counts here: both are multiplied by bytes wherever a size
  // or an address is formed.
  const int64_t chunk = ctx.getFcWeightBytes(false, 0, shape, 6, 8 * bytes, false, false);
  const int64_t line = columns + ctx.getLinePadding(false, columns, bytes);
  const uint64_t size = static_cast<uint64_t>(chunks * chunk * bytes);
  if (size && pTarget->resize(size) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(size));
  // The copy below skips the padding, and also rows the source does not hold; clearing the buffer
  // makes both read as zero.
  if (size)
    std::memset(pTarget->bytes(), 0, size);
  const uint8_t* src = pWeight.data && pWeight.data->data ? pWeight.data->bytes() : nullptr;
  const uint64_t held = src ? pWeight.data->size : 0;
  for (int64_t k = 0; src && k < chunks; ++k)
    for (int64_t r = 0; r < rows; ++r) {
      // Source rows are dense, target rows are line elements apart and chunks chunk elements
      // apart. For k = 1, r = 2, 100 rows of 64 columns and 2-byte elements, the source offset is
      // 102 * 64 * 2 = 13056.
      const uint64_t from = static_cast<uint64_t>(((k * rows + r) * columns) * bytes);
      const uint64_t count = static_cast<uint64_t>(columns * bytes);
      if (from + count <= held)
        std::memcpy(pTarget->bytes() + (k * chunk + r * line) * bytes, src + from, count);
    }
  // A single group of six, so getZoneElementCount returns chunks * chunk, padding included. The
  // step offsets are derived from that number.
  pTarget->dims = {static_cast<int32_t>(chunks * chunk), 1, 1, 1, 1, 1};
  pTarget->preLayoutDims = {rows, columns, 1, 1};
  pTarget->name = pWeight.getName();
  pTarget->layout = 0x41;
  pTarget->category = 4;
  pTarget->elemType = static_cast<uint8_t>(dtype);
  pTarget->scales = pWeight.scale;
  pTarget->zeroPoints = pWeight.zeroPoint;
  pConfig.context->addTensor(pTarget->name, pTarget);
}

// Returns the scale of the products a bias is added to: input scale times the largest scale of W,
// or the hidden state scale times the largest of R. A missing scale counts as 1. An input scale of
// 0.5 and W scales of 0.01 and 0.02 give 0.01.
float integerBiasScale(const RNNConfig& pConfig, const onnc::ComputeOperator& pOp, bool pRecurrent) {
  auto first = [](const onnc::Tensor* pT) { return pT && !pT->scale.empty() ? pT->scale[0] : 1.0f; };
  auto largest = [](const onnc::Tensor* pT) {
    return pT && !pT->scale.empty() ? *std::max_element(pT->scale.begin(), pT->scale.end()) : 1.0f;
  };
  return pRecurrent ? pConfig.stateScale * largest(inputOf(pOp, 2))
                    : first(inputOf(pOp, 0)) * largest(inputOf(pOp, 1));
}

namespace {

/// The bias of a layer whose weights are quantised per channel: one record
/// a gate row (qelv/emit/BiasRecords.h), chunk by chunk as the per-layer
/// form below, each row's int32 on its own products' scale (input x its
/// row of W, or the hidden grid x its row of R) shifted by the bits of the
/// half's first row (the shift its gate projections take), beside the
/// row's weight zero-point term and its multiplier onto the largest scale
/// of W or R, which the gate sums take.
void channelBiasRecords(RNNConfig& pConfig, const onnc::Tensor& pBias, const onnc::ComputeOperator& pOp,
                        int32_t pHidden, int64_t pPadded, int64_t pChunks) {
  const onnc::Tensor* x = inputOf(pOp, 0);
  const onnc::Tensor* w = inputOf(pOp, 1);
  const onnc::Tensor* r = inputOf(pOp, 2);
  const int64_t G = pConfig.gateCount, H = pHidden;
  // Inverts the chunk count of initIntegerBias: 16 chunks with four gates are two directions.
  const int64_t dirs = pChunks / (2 * G);
  const size_t rows = static_cast<size_t>(dirs * G * H);
  // W and R need one scale per gate row and direction, the bias one for each row of both halves,
  // hence twice as many. The loops below index these lists without further checks.
  if (!x || !w || !r || x->scale.empty() || w->scale.size() != rows || r->scale.size() != rows ||
      pBias.scale.size() != 2 * rows)
    fatal(1, "InitRNNBias: the bias %s of a layer quantised per channel does not hold a scale a gate row "
          "of W and R", pBias.getName().c_str());
  const double inputScale[2] = {x->scale[0], pConfig.stateScale};
  const onnc::Tensor* weight[2] = {w, r};
  // Each half's shift is the one its gate projections take (the bias
  // shift of the integer rules, from the half's first row).
  const int32_t shift[2] = {biasShift(pBias.scale[0], w->scale[0], x->scale[0]),
                            biasShift(pBias.scale[static_cast<size_t>(G * H)], r->scale[0], pConfig.stateScale)};
  const int p = npu::biasRecordBytes(npu::kChannelRecordContent);
  const int32_t* source = reinterpret_cast<const int32_t*>(pBias.data->bytes());
  const int64_t held = static_cast<int64_t>(pBias.data->size / sizeof(int32_t));
  const uint64_t size = static_cast<uint64_t>(pChunks * pPadded * p);
  auto records = std::make_shared<QELVTensor>();
  if (records->resize(size) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(size));
  std::memset(records->bytes(), 0, size);
  for (int64_t i = 0; i < pChunks; ++i) {
    // Splits the chunk number into half, direction and gate. With G = 4, chunk 13 is half 1,
    // direction 1, gate 1; for H = 100 and h = 7 its weight row is (1 * 4 + 1) * 100 + 7 = 507.
    // Bias rows are numbered over both halves, weight rows over one.
    const int half = i % (2 * G) >= G ? 1 : 0;
    const int64_t d = i / (2 * G), g = i % G;
    for (int64_t h = 0; h < H && i * H + h < held; ++h) {
      const int64_t row = (d * G + g) * H + h;
      const double from = pBias.scale[static_cast<size_t>(i * H + h)];
      const double to = inputScale[half] * weight[half]->scale[static_cast<size_t>(row)] *
                        std::ldexp(1.0, shift[half]);
      // The quantiser gives every row of a half the same shift; a row it
      // did not is brought onto that shift.
      const double ratio = from / to;
      double v = static_cast<double>(source[i * H + h]);
      // Within the tolerance the stored integer is kept exactly; float noise in the scales must
      // not alter a bias that already fits.
      if (std::fabs(ratio - 1.0) > 1e-6)
        v = std::nearbyint(v * ratio);
      // The clamp precedes the cast because converting a double outside the int32 range is
      // undefined.
      const int32_t bias = static_cast<int32_t>(std::max(-2147483648.0, std::min(2147483647.0, v)));
      npu::writeBiasRecord(records->bytes() + (i * pPadded + h) * p, npu::kChannelRecordContent, bias,
                           *weight[half], row);
    }
  }
  records->name = pBias.getName();
  // The dimension counts 32-bit words of all records, while preLayoutDims keeps the unpadded
  // number of biases.
  records->dims = {static_cast<int32_t>(size / 4)};
  records->preLayoutDims = {static_cast<int32_t>(dimOf(pBias, 0) * dimOf(pBias, 1))};
  records->category = 4;
  records->elemType = onnc::Value::kInt32;
  pConfig.context->addTensor(records->name, records);
}

/// The integer form of InitRNNBias.
void initIntegerBias(RNNConfig& pConfig, onnc::Tensor& pBias, int32_t pHidden, bool pBidirectional) {
  // The scales of the layer's other inputs are needed, so the operator is reached through the
  // bias's first user. Without one the set-up stops.
  const onnc::ComputeOperator* op = firstUser(pBias);
  if (!op || pBias.kind() != onnc::Value::kInt32 || !pBias.data || !pBias.data->data ||
      pBias.scale.size() < 2)
    fatal(1, "InitRNNBias: the bias %s of an integer layer is not an int32 constant of two scales",
          pBias.getName().c_str());
  const QELVTargetContext& ctx = *pConfig.context;
  const int32_t k = ctx.getAtomicK(pConfig.precision.bits);
  // An unaligned hidden size only causes a warning; the rows are padded below. H = 100 with k = 32
  // gives rows of 128 entries.
  if (k > 0 && pHidden % k != 0)
    QELV_LOG_W("InitRNNBias: hidden size not align to %d, maybe err!", k);
  const int64_t padded = k > 0 ? alignUp(pHidden, k) : pHidden;
  // Every gate has an input row and a recurrent row in each direction: a bidirectional LSTM has 4
  // * 2 * 2 = 16 chunks.
  const int64_t chunks = int64_t(pConfig.gateCount) * 2 * (pBidirectional ? 2 : 1);
  const int32_t* source = reinterpret_cast<const int32_t*>(pBias.data->bytes());
  const int64_t held = static_cast<int64_t>(pBias.data->size / sizeof(int32_t));
  if (pConfig.quantMethod == "channel") {
    channelBiasRecords(pConfig, pBias, *op, pHidden, padded, chunks);
    return;
  }
  auto merged = std::make_shared<QELVTensor>();
  const uint64_t size = static_cast<uint64_t>(chunks * padded * 4);
  if (merged->resize(size) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(size));
  // Entries between pHidden and padded, and those past the end of a short source, stay zero.
  std::memset(merged->bytes(), 0, size);
  int32_t* out = reinterpret_cast<int32_t*>(merged->bytes());
  for (int64_t i = 0; i < chunks; ++i) {
    // Each direction holds the input half (chunks 0 .. G-1) before the
    // recurrent half.
    const bool recurrent = i % (2 * pConfig.gateCount) >= pConfig.gateCount;
    // Brings the bias from its own scale onto that of the products it is added to. With a bias
    // scale of 0.001 and a product scale of 0.002 the ratio is 0.5, and a stored 10 becomes 5.
    // Scale 0 belongs to the input half, scale 1 to the recurrent half.
    const double ratio = static_cast<double>(pBias.scale[recurrent ? 1 : 0]) /
                         static_cast<double>(integerBiasScale(pConfig, *op, recurrent));
    for (int64_t h = 0; h < pHidden && i * pHidden + h < held; ++h) {
      const double v = std::nearbyint(static_cast<double>(source[i * pHidden + h]) * ratio);
      out[i * padded + h] = static_cast<int32_t>(std::max(-2147483648.0, std::min(2147483647.0, v)));
    }
  }
  merged->name = pBias.getName();
  merged->dims = {static_cast<int32_t>(chunks * padded)};
  merged->preLayoutDims = {static_cast<int32_t>(dimOf(pBias, 0) * dimOf(pBias, 1))};
  merged->category = 4;
  merged->elemType = onnc::Value::kInt32;
  pConfig.context->addTensor(merged->name, merged);
}

} // namespace

// Quantised layers take the integer route. Of the rest only float16 layers register a bias; for
// other kinds the call does nothing.
void InitRNNBias(RNNConfig& pConfig, onnc::Tensor& pBias, int32_t pHidden, bool pBidirectional) {
  if (pConfig.quantized) {
    initIntegerBias(pConfig, pBias, pHidden, pBidirectional);
    return;
  }
  if (pConfig.dtype != onnc::Value::kFloat16)
    return;
  // Only LSTM biases are folded into one half. A GRU bias is registered with its input and
  // recurrent halves still apart.
  if (pConfig.rnnType == 0)
    foldRecurrentBias(pConfig, pBias, pHidden, pBidirectional);
  registerRnnTensor(pConfig, pBias, 4, true);
}

void registerRnnTensor(RNNConfig& pConfig, const onnc::Tensor& pTensor, int32_t pCategory,
                       bool pFlatten) {
  auto view = makeBufferView(pTensor.data);
  view->name = pTensor.getName();
  view->dims = dims32(pTensor.dims);
  view->preLayoutDims = view->dims;
  view->category = static_cast<uint8_t>(pCategory);
  view->elemType = onnc::Value::kFloat16;
  // Flattening overrides pCategory with 4 and keeps the bias in 32-bit elements, int32 or float.
  // Dimensions {2, 800} become {1600}.
  if (pFlatten) {
    view->dims = {static_cast<int32_t>(dimOf(pTensor, 0) * dimOf(pTensor, 1))};
    view->category = 4;
    view->elemType = pTensor.kind() == onnc::Value::kInt32 ? onnc::Value::kInt32 : onnc::Value::kFloat;
  }
  pConfig.context->addTensor(view->name, view);
}

void InitRNNStat(RNNConfig& pConfig, onnc::Tensor& pState) {
  const onnc::ComputeOperator* user = firstUser(pState);
  const onnc::Tensor* x = user ? inputOf(*user, 0) : nullptr;
  // The state follows the kind of the sequence it is used with; the config's kind serves only when
  // no user or input is found.
  const int32_t dtype = x ? x->kind() : pConfig.dtype;
  const QELVPrecisionInfo p = pConfig.context->getPrecisionInfo(dtype);
  if (pConfig.quantized) {
    pState.quantized = true;
    if (pState.scale.empty()) {
      // A state without a scale gets one that maps the largest integer to 1: 1/127 for 8 bits,
      // 1/32767 for 16 bits.
      pState.scale = {1.0f / static_cast<float>((1u << (p.bits - 1)) - 1)};
      pState.zeroPoint = {0};
    }
  }
  const int64_t inner = dimOf(pState, 2);
  const int64_t rows = dimOf(pState, 0) * dimOf(pState, 1);
  const int64_t padded = alignUp(inner, channelAtom(*pConfig.context, pConfig.precision.bytes));
  // A state of the layer's kind is read as it stands when its rows are
  // whole atoms; a constant one of shorter rows is laid out again in
  // padded rows, as a float state is.
  const bool integerConstant = dtype == pState.kind() && dtype != onnc::Value::kFloat16 && pState.data &&
                               pState.data->data && pState.data->size >= static_cast<uint64_t>(rows * inner * p.bytes);
  // On this early return the state keeps its data and is not registered in the context here.
  if (dtype == pState.kind() && (padded == inner || !integerConstant))
    return;
  if (dtype != onnc::Value::kInt8 && dtype != onnc::Value::kInt16 && dtype != onnc::Value::kFloat16)
    fatal(1, "InitRNNStat: unsupported dtype: %d for RNN Stat.", dtype);

  const uint64_t size = static_cast<uint64_t>(rows * padded * p.bytes);
  auto buffer = std::make_shared<QELVTensor>();
  if (size && buffer->resize(size) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(size));
  if (size)
    std::memset(buffer->bytes(), 0, size);
  // Null values mean there are no float constants to convert, either because the integer rows are
  // copied directly or because the state holds no data. In the second case the buffer stays all
  // zero.
  const float* values = integerConstant ? nullptr : floatData(pState);
  const int64_t count = values ? static_cast<int64_t>(pState.data->size / sizeof(float)) : 0;
  for (int64_t j = 0; integerConstant && j < rows; ++j)
    std::memcpy(buffer->bytes() + j * padded * p.bytes, pState.data->bytes() + j * inner * p.bytes,
                static_cast<size_t>(inner * p.bytes));
  for (int64_t j = 0; j < count && j < rows * inner; ++j) {
    // Maps a dense index to its place in the padded rows. With inner = 100 and padded = 112, index
    // 205 is row 2, column 5, and goes to 5 + 2 * 112 = 229.
    const int64_t at = (j % inner) + padded * (j / inner);
    if (dtype == onnc::Value::kFloat16) {
      const uint16_t h = floatToHalfBits(values[j]);
      std::memcpy(buffer->bytes() + 2 * at, &h, 2);
    } else if (dtype == onnc::Value::kInt16) {
      const int16_t v = static_cast<int16_t>(static_cast<int32_t>(values[j]));
      std::memcpy(buffer->bytes() + 2 * at, &v, 2);
    } else {
      buffer->bytes()[at] = static_cast<uint8_t>(static_cast<int32_t>(values[j]));
    }
  }
  // The CPU reads a constant state in its dense rows, the NPU the padded
  // ones registered below, which its memory and the model hold. (Rows of
  // whole atoms are the same bytes either way.)
  const bool denseRows = integerConstant || (count > 0 && padded != inner && rows > 1);
  // The new kind is set after the values were read as floats, and matches the elements now in the
  // buffer.
  if (!integerConstant)
    pState.setKind(static_cast<onnc::Value::Type>(dtype));
  if (denseRows) {
    auto dense = std::make_shared<QELVTensor>();
    const uint64_t held = static_cast<uint64_t>(rows * inner * p.bytes);
    if (held && dense->resize(held) != 0)
      fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(held));
    // The old data may still be the source here, so pState.data is replaced only after the dense
    // rows are copied.
    const uint8_t* from = integerConstant ? pState.data->bytes() : buffer->bytes();
    const int64_t stride = integerConstant ? inner : padded;
    for (int64_t j = 0; j < rows; ++j)
      std::memcpy(dense->bytes() + j * inner * p.bytes, from + j * stride * p.bytes,
                  static_cast<size_t>(inner * p.bytes));
    // The dense buffer is smaller than what the NPU uses, so the padded size is recorded beside
    // it.
    dense->npuByteSize = static_cast<int32_t>(size);
    pState.data = dense;
  } else {
    pState.data = buffer;
  }

  // The registered view refers to the padded buffer, while its dimensions remain the unpadded ones
  // of the state.
  auto view = makeBufferView(buffer);
  view->name = pState.getName();
  view->dims = dims32(pState.dims);
  view->preLayoutDims = view->dims;
  view->category = 4;
  view->elemType = static_cast<uint8_t>(dtype);
  pConfig.context->addTensor(view->name, view);
}

// Describes one gate of W or R as a tensor of rows x columns that starts inside the weight's own
// bytes. pIndex counts gates across directions, so the second direction of an LSTM has 4 to 7;
// with pWhole it counts whole directions. Gate 2 of {1, 400, 64} with divisor 4 and 2-byte
// elements starts at 2 * 100 * 64 * 2 = 25600.
void sliceWeightGate(RNNConfig& pConfig, onnc::Tensor& pTarget, const onnc::Tensor& pWeight,
                     int32_t pIndex, int32_t pDivisor, bool pWhole) {
  const int64_t rows = pWhole ? dimOf(pWeight, 1) : dimOf(pWeight, 1) / (pDivisor ? pDivisor : 1);
  const int64_t columns = dimOf(pWeight, 2);
  const int64_t bytes = onnc::getElementSize(pWeight.kind());
  aliasTensor(pWeight, pTarget);
  pTarget.dims = {rows, columns, 1, 1};
  const uint64_t offset = static_cast<uint64_t>(pIndex * rows * columns * bytes);
  const uint64_t size = static_cast<uint64_t>(rows * columns * bytes);
  uint8_t* base = pWeight.data->data ? const_cast<uint8_t*>(pWeight.data->bytes()) : nullptr;
  pTarget.data->attachBuffer(base ? base + offset : nullptr, size, 0, kCpuMemory, 0);
  if (pConfig.quantMethod == "channel") {
    pTarget.scale.clear();
    pTarget.zeroPoint.clear();
    // Per channel there is one scale per row, so the gate takes the range matching its rows.
    // Indices past the end of either list are left out.
    for (int64_t k = pIndex * rows; k < (pIndex + 1) * rows; ++k) {
      if (k < static_cast<int64_t>(pWeight.scale.size()))
        pTarget.scale.push_back(pWeight.scale[static_cast<size_t>(k)]);
      if (k < static_cast<int64_t>(pWeight.zeroPoint.size()))
        pTarget.zeroPoint.push_back(pWeight.zeroPoint[static_cast<size_t>(k)]);
    }
  } else {
    pTarget.scale.resize(pWeight.scale.empty() ? 0 : 1);
    pTarget.zeroPoint.resize(pWeight.zeroPoint.empty() ? 0 : 1);
  }
}

void sliceBiasGate(RNNConfig& pConfig, onnc::Tensor& pTarget, const onnc::Tensor& pBias,
                   int32_t pIndex, int32_t pGates, bool pWhole) {
  // Dimension 1 holds both halves of all gates: 800 entries with four gates give 800 / 4 / 2 = 100
  // per slice. Elements are 4 bytes wide, which fits float and int32 biases alike.
  const int64_t count = pWhole ? dimOf(pBias, 1) : dimOf(pBias, 1) / (pGates ? pGates : 1) / 2;
  aliasTensor(pBias, pTarget);
  pTarget.dims = {count};
  uint8_t* base = pBias.data->data ? const_cast<uint8_t*>(pBias.data->bytes()) : nullptr;
  pTarget.data->attachBuffer(base ? base + pIndex * count * 4 : nullptr,
                             static_cast<uint64_t>(count * 4), 0, kCpuMemory, 0);
  pTarget.scale.clear();
  pTarget.zeroPoint.clear();
  if (pConfig.quantMethod == "channel") {
    for (int64_t k = pIndex * count; k < (pIndex + 1) * count; ++k) {
      if (k < static_cast<int64_t>(pBias.scale.size()))
        pTarget.scale.push_back(pBias.scale[static_cast<size_t>(k)]);
      if (k < static_cast<int64_t>(pBias.zeroPoint.size()))
        pTarget.zeroPoint.push_back(pBias.zeroPoint[static_cast<size_t>(k)]);
    }
    return;
  }
  // Finds the half a slice belongs to, since a per-layer bias has one scale for each half. With
  // four gates, indices 0 to 3 and 8 to 11 are input rows, 4 to 7 and 12 to 15 recurrent ones.
  // initIntegerBias uses the same order of scales.
  const bool inputSide = pWhole || pIndex < pGates || (2 * pGates <= pIndex && pIndex < 3 * pGates);
  const size_t entry = inputSide ? 0 : 1;
  if (entry < pBias.scale.size())
    pTarget.scale.push_back(pBias.scale[entry]);
  if (entry < pBias.zeroPoint.size())
    pTarget.zeroPoint.push_back(pBias.zeroPoint[entry]);
}

void foldRecurrentBias(RNNConfig& pConfig, onnc::Tensor& pBias, int32_t pHidden,
                       bool pBidirectional) {
  (void)pConfig;
  float* b = pBias.data && pBias.data->data ? reinterpret_cast<float*>(pBias.data->bytes()) : nullptr;
  const int64_t count = b ? static_cast<int64_t>(pBias.data->size / sizeof(float)) : 0;
  // The half size assumes four gates, which is why InitRNNBias calls this for LSTM only.
  const int64_t h4 = 4 * static_cast<int64_t>(pHidden);
  auto fold = [&](int64_t pFrom) {
    // An LSTM gate adds both biases to the same sum, so moving one into the other and zeroing it
    // keeps the result. With H = 100, entries 400 to 799 are added to 0 to 399; the second
    // direction does the same from 800. The bound on j + h4 ends the loop early when the data is
    // short.
    for (int64_t j = pFrom; j < pFrom + h4 && j + h4 < count; ++j) {
      b[j] += b[j + h4];
      b[j + h4] = 0.0f;
    }
  };
  fold(0);
  if (pBidirectional)
    fold(2 * h4);
}

void layoutLSTMZones(RNNConfig& pConfig, const onnc::LSTM& pOp, int32_t pSteps, int32_t pBatch,
                     bool pReverse, bool pBidirectional, std::vector<RNNStepRecord>& pRecords,
                     bool pPeephole) {
  // The four layout functions differ only in the operator type that supplies the hidden size; the
  // gate count, projection and dropout come from pConfig, which the matching init function must
  // have filled.
  layoutZones(pConfig, pOp, pOp.hidden_size.value(), pSteps, pBatch, pReverse, pBidirectional,
              pRecords, pPeephole);
}

void layoutCxLSTMZones(RNNConfig& pConfig, const onnc::cxLSTM& pOp, int32_t pSteps,
                       int32_t pBatch, bool pReverse, bool pBidirectional,
                       std::vector<RNNStepRecord>& pRecords, bool pPeephole) {
  layoutZones(pConfig, pOp, pOp.hidden_size.value(), pSteps, pBatch, pReverse, pBidirectional,
              pRecords, pPeephole);
}

void layoutGRUZones(RNNConfig& pConfig, const onnc::GRU& pOp, int32_t pSteps, int32_t pBatch,
                    bool pReverse, bool pBidirectional, std::vector<RNNStepRecord>& pRecords,
                    bool pPeephole) {
  layoutZones(pConfig, pOp, pOp.hidden_size.value(), pSteps, pBatch, pReverse, pBidirectional,
              pRecords, pPeephole);
}

void layoutCxGRUZones(RNNConfig& pConfig, const onnc::cxGRU& pOp, int32_t pSteps, int32_t pBatch,
                      bool pReverse, bool pBidirectional, std::vector<RNNStepRecord>& pRecords,
                      bool pPeephole) {
  layoutZones(pConfig, pOp, pOp.hidden_size.value(), pSteps, pBatch, pReverse, pBidirectional,
              pRecords, pPeephole);
}

} // namespace RNNSetup
} // namespace qelv
