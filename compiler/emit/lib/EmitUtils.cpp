//===- EmitUtils.cpp - What every register emitter shares -----------------===//
#include <qelv/emit/EmitUtils.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace qelv {

//===----------------------------------------------------------------------===//
// Operator and tensor questions
//===----------------------------------------------------------------------===//

bool isGroupConv(const onnc::ComputeOperator& pConv) {
  // Only Conv and ConvTranspose carry a group; any other operator answers false, and so does a
  // group of 1.
  if (const onnc::Conv* c = asConv(&pConv))
    return c->group.value() > 1;
  if (const onnc::ConvTranspose* c = asConvTranspose(&pConv))
    return c->group.value() > 1;
  return false;
}

bool isUsedByRnnOperator(const onnc::Value& pValue) {
  for (const onnc::Use& use : pValue.getUses())
    if (isRnnOperator(use.getUser()))
      return true;
  return false;
}

// Goes by element counts, not shapes: {1, 8, 1, 1} beside an output of {1, 8, 4, 4} is 8 against
// 128 and counts as broadcast. Operators other than the four arithmetic ones answer false.
bool isBroadcastOperand(const onnc::ComputeOperator& pOp, const onnc::Tensor& pTensor) {
  if (!onnc::Add::isKind(&pOp) && !onnc::Sub::isKind(&pOp) && !onnc::Mul::isKind(&pOp) &&
      !onnc::Div::isKind(&pOp))
    return false;
  if (pOp.getNumOfOutputs() == 0)
    return false;
  const auto* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  return onnc::getElementCount(pTensor) < onnc::getElementCount(*y);
}

// The defining operator decides when there is one. Without one, as for the copies of
// cloneTensorShared, the category does: 3 marks a feature, and any other category, or no data at
// all, counts as constant.
bool isConstTensor(const onnc::Tensor& pTensor) {
  if (const onnc::ComputeOperator* def = getDefiningOperator(pTensor))
    return onnc::Initializer::isKind(def);
  return !pTensor.data || pTensor.data->category != 3;
}

// Dims are matched from the last one backwards, and the stretch goes one way only: {3, 1} fits {2,
// 3, 4}, but {3, 4} does not fit {2, 3, 1}. An empty pFrom fits every target.
bool isBroadcastableTo(const std::vector<int64_t>& pFrom, const int64_t* pTo, size_t pCount) {
  if (pCount < pFrom.size())
    return false;
  for (size_t i = 0; i < pFrom.size(); ++i) {
    const int64_t f = pFrom[pFrom.size() - 1 - i];
    if (f != 1 && f != pTo[pCount - 1 - i])
      return false;
  }
  return true;
}

bool isBroadcastableTo(const std::vector<int64_t>& pFrom, const std::vector<int64_t>& pTo) {
  return isBroadcastableTo(pFrom, pTo.data(), pTo.size());
}

bool isChannelBroadcastable(const std::vector<int64_t>& pFeature,
                            const std::vector<int64_t>& pConst) {
  // A feature of rank below 2 has no channel dim; -1 then matches no constant's dim.
  const int64_t c = pFeature.size() > 1 ? pFeature[1] : -1;
  switch (pConst.size()) {
  case 1:
    // Broadcasting lays a [C] along the feature's last axis: the channels
    // only of an [N, C] feature (of a 4-D one, the columns).
    if (pConst[0] == 1 || (pConst[0] == c && pFeature.size() == 2))
      return true;
    break;
  case 4:
    if (pConst[1] == c && pConst[2] == 1 && pConst[3] == 1)
      return true;
    break;
  // Broadcasting aligns a [C, 1, 1] with the last three axes, which puts C on the channels of a
  // 4-D feature.
  case 3:
    if (pConst[0] == c && pConst[1] == 1 && pConst[2] == 1)
      return true;
    break;
  default:
    break;
  }
  // Shapes that matched no case above pass only if they equal the feature's.
  return pConst == pFeature;
}

//===----------------------------------------------------------------------===//
// Values, graphs, records
//===----------------------------------------------------------------------===//

void removeLastUses(onnc::Value& pValue, unsigned pCount) {
  // The count is clamped to the list, so asking for 5 of 3 uses empties it instead of reaching
  // before its start. The operators' own inputs are not edited here.
  onnc::Value::UseList& uses = pValue.getUses();
  const size_t n = std::min<size_t>(pCount, uses.size());
  uses.erase(uses.end() - static_cast<std::ptrdiff_t>(n), uses.end());
}

void clearUses(onnc::Value& pValue) { pValue.getUses().clear(); }

// Null when the value has no definer or the definer is not a ComputeOperator, so callers test the
// result.
onnc::ComputeOperator* getDefiningOperator(const onnc::Value& pValue) {
  return dynamic_cast<onnc::ComputeOperator*>(pValue.getDefine());
}

onnc::Tensor* addTensorOfKind(onnc::ComputeGraph& pGraph, int pKind, const std::string& pName) {
  switch (pKind) {
  case onnc::Value::kFloat: return pGraph.addValue<onnc::FloatTensor>(pName);
  case onnc::Value::kUint8: return pGraph.addValue<onnc::Uint8Tensor>(pName);
  case onnc::Value::kInt8: return pGraph.addValue<onnc::Int8Tensor>(pName);
  case onnc::Value::kInt16: return pGraph.addValue<onnc::Int16Tensor>(pName);
  case onnc::Value::kInt32: return pGraph.addValue<onnc::Int32Tensor>(pName);
  case onnc::Value::kInt64: return pGraph.addValue<onnc::Int64Tensor>(pName);
  case onnc::Value::kFloat16: return pGraph.addValue<onnc::Float16Tensor>(pName);
  // Kinds outside this list, such as kBoolean or kDouble, add nothing to the graph and give null.
  default: return nullptr;
  }
}

onnc::Tensor* addConstInputTensor(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp,
                                  const std::string& pName, const std::vector<int64_t>& pDims,
                                  uint64_t pBytes, int pKind,
                                  const std::shared_ptr<QELVTensor>& pData) {
  // Created as a float16 tensor whatever pKind is; the real kind is set right after.
  onnc::Tensor* t = pGraph.addFloat16Tensor(pName);
  if (!t)
    fatal(1, "the constant '%s' cannot be added: the graph has a value of that name",
          pName.c_str());
  // With pData given, the tensor shares that buffer and pBytes goes unused. Otherwise pBytes are
  // allocated and their content is left for the caller to write.
  t->setKind(static_cast<onnc::Value::Type>(pKind));
  if (pData)
    t->data = pData;
  else if (t->data->allocate(pBytes, kCpuMemory, 0) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(pBytes));
  t->dims = pDims;
  // isConstTensor knows a graph constant by its defining Initializer, so the tensor gets one
  // before it joins the operator. addInput appends, so the order of calls sets the operand order.
  auto* init = pGraph.addOperator<onnc::Initializer>(onnc::StringAttr(pName));
  init->setTensor(*t);
  pOp.addInput(*t);
  return t;
}

void appendPointers(const std::vector<void*>& pSource, std::vector<void*>& pDestination) {
  pDestination.insert(pDestination.end(), pSource.begin(), pSource.end());
}

void appendBytes(const std::vector<uint8_t>& pSource, std::vector<uint8_t>& pDestination) {
  pDestination.insert(pDestination.end(), pSource.begin(), pSource.end());
}

std::string toLowerString(std::string pText) {
  for (char& c : pText)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return pText;
}

//===----------------------------------------------------------------------===//
// Geometry
//===----------------------------------------------------------------------===//

int channelAtom(const QELVTargetContext& pContext, int pBytes) {
  // On target type 0 a 4-byte element gets as many lanes as a 2-byte one: an atom of 128 bits
  // holds 8 of them, where the general rule gives 4. pBytes must not be 0.
  if (pContext.target_type == 0 && pBytes == 4)
    return pContext.atom_bits / 16;
  return pContext.atom_bits / 8 / pBytes;
}

// A plane of 0 or 1 elements is kept as it is; larger ones round up, so with an alignment of 4 a
// plane of 5 takes 8 and a plane of 1 stays 1.
int32_t alignedSurface(const QELVTargetContext& pContext, int64_t pPlane) {
  return pPlane < 2 ? static_cast<int32_t>(pPlane) : alignUp(pPlane, pContext.surface_align);
}

// Both divisions round down, so each part is a whole number of units and the caller handles the
// rest: 100 in 3 parts of unit 8 gives 32 each and leaves 4. Fewer units than parts gives 0.
int32_t alignedSplitSize(int32_t pTotal, int32_t pParts, int32_t pUnit) {
  return pUnit * ((pTotal / pUnit) / pParts);
}

void makeRegion4d(Region& pRegion, int32_t pN0, int32_t pC0, int32_t pH0, int32_t pW0,
                  int32_t pNExtent, int32_t pCExtent, int32_t pHExtent, int32_t pWExtent) {
  pRegion = Region{{pN0, pC0, pH0, pW0, pNExtent, pCExtent, pHExtent, pWExtent}};
}

// A region is four starts followed by four extents. A single nonzero entry, even a start, marks it
// as set and leaves it alone.
void setFullRegionIfEmpty(Region& pRegion, const onnc::Tensor& pTensor) {
  for (int32_t v : pRegion)
    if (v != 0)
      return;
  for (size_t i = 0; i < 4; ++i)
    pRegion[4 + i] = static_cast<int32_t>(pTensor.dimension(i));
}

void setTensorDim(onnc::Tensor& pTensor, size_t pIndex, int64_t pValue) {
  std::vector<int64_t> dims = pTensor.getDimensions();
  dims.at(pIndex) = pValue;
  pTensor.setDimensions(dims);
}

// Leading dims join the batch: {2, 3, 4, 5, 6} becomes {6, 4, 5, 6}, and {2, 3, 16} becomes {6,
// 16, 1, 1}. Ranks other than 5 and 3 stay unchanged.
void foldDimsTo4d(std::vector<int64_t>& pDims) {
  if (pDims.size() == 5)
    pDims = {pDims[0] * pDims[1], pDims[2], pDims[3], pDims[4]};
  else if (pDims.size() == 3)
    pDims = {pDims[0] * pDims[1], pDims[2], 1, 1};
}

// Steps through the multiples of the larger number: for 4 and 6 it tries 6, then 12. Both must be
// positive.
int32_t lcm(int32_t pA, int32_t pB) {
  const int32_t big = std::max(pA, pB);
  const int32_t small = std::min(pA, pB);
  int32_t m = big;
  while (m % small != 0)
    m += big;
  return m;
}

// Searches down from the square root, so the pair is as close as the divisors allow: 12 gives 3
// and 4, a prime gives 1 and itself.
void splitIntoFactors(int32_t pX, int32_t& pSmall, int32_t& pLarge) {
  int32_t s = static_cast<int32_t>(std::sqrt(static_cast<double>(pX)));
  while (s > 1 && pX % s != 0)
    --s;
  // An input of 0 has a root of 0; raising it to 1 keeps the division defined and gives 1 and 0.
  if (s < 1)
    s = 1;
  pSmall = s;
  pLarge = pX / s;
}

// The caller sets precisionBits and precisionBytes in the layout first, as both are read before
// anything is written. pRowIndex is 0 or 1 and names the row dim of the weight; the other one
// holds the columns.
void computeFcWeightLayout(FcWeightLayout& pLayout, const std::vector<int32_t>& pWeightDims,
                           const QELVTargetContext& pContext, bool pDepthwise, int pRowIndex,
                           bool pUseFcLayout) {
  const int bits = pLayout.precisionBits;
  const int bytes = pLayout.precisionBytes;
  QELVTargetContext::Shape dims(pWeightDims.begin(), pWeightDims.end());
  pContext.getFcTiling(pDepthwise, static_cast<uint8_t>(pRowIndex), dims, pLayout.tiling, bits,
                       pUseFcLayout);
  pLayout.tileRows = pLayout.tiling[0];
  pLayout.tileChannels = pLayout.tiling[1];
  if (pUseFcLayout) {
    QELVTargetContext::Shape pad(2, 0);
    pContext.getFcWeightLayout(dims, pad, bits);
    pLayout.columnPadding = pad[0];
    pLayout.rowPadding = pad[1];
  } else {
    // Columns are rounded up to the atom a; g is what then remains past the last full group of f.
    const int d = dims[1 - pRowIndex];
    const int a = pContext.atom_bits / 8 / ((bits + 7) / 8);
    const int da = alignUp(d, a);
    const int f = pDepthwise ? pContext.getDepthwiseAtomic(bits) : pContext.getAtomicC(bits);
    const int g = f ? da % f : 0;
    int k = 0;
    if (g != 0) {
      const int l = pContext.cbuf_entry_bytes / bytes;
      // The remainder is widened to a full, half or quarter buffer entry. With l 64, f 64, a 8 and
      // 20 columns, da and g are 24, the quotient is 2.67, t is 1 and k is 32; the padding is 32 -
      // 24 + 24 - 20 = 12, so 32 columns are stored.
      const double q = static_cast<double>(l) / static_cast<double>(std::max(l / 4, g));
      // The small addend keeps a logarithm that lands just under a whole number from being cut to
      // the one below.
      const int t = static_cast<int>(std::log2(q) + 0.0001);
      k = l / (1 << t);
    }
    // Without a remainder k and g are both 0, and only the rounding to the atom is left.
    pLayout.columnPadding = k - g + da - d;
    pLayout.rowPadding = pContext.getWeightAlignPadding(pDepthwise, dims[pRowIndex], bits);
  }
  pLayout.totalBytes = pContext.getFcWeightBytes(pDepthwise, static_cast<uint8_t>(pRowIndex),
                                                  dims, 6, bits, false, false);
}

// An empty list gives 1, the element count of a scalar.
int32_t productOfDims(const std::vector<int64_t>& pDims) {
  int32_t p = 1;
  for (int64_t d : pDims)
    p *= static_cast<int32_t>(d);
  return p;
}

int32_t getIntShapeProduct(const std::vector<int32_t>& pShape) {
  int32_t p = 1;
  for (int32_t d : pShape)
    p *= d;
  return p;
}

namespace {

// The surface padding is added to the H * W plane, so it is paid once per channel of each batch:
// {1, 16, 3, 3} with factor 2 and padding 3 gives 2 * 16 * (9 + 3) = 384.
template <typename T>
int32_t paddedCount(const std::vector<T>& pDims, int32_t pFactor, int32_t pSurfacePadding) {
  int32_t d[5] = {1, 1, 1, 1, 1};
  for (size_t i = 0; i < pDims.size() && i < 5; ++i)
    d[i] = static_cast<int32_t>(pDims[i]);
  // The factor is widened first so that the product runs in 64 bits; in 32 bits it could wrap
  // before the range test below sees it.
  int64_t r = int64_t(pFactor) * d[0] * d[1] * (int64_t(d[2]) * d[3] + pSurfacePadding) * d[4];
  for (size_t i = 5; i < pDims.size(); ++i)
    r *= static_cast<int32_t>(pDims[i]);
  // A zero dim or a zero factor ends up here, including the 0 that getDtypeBytes gives for an
  // unknown kind.
  if (r == 0)
    fatal(1, "orig_size equals 0, illegal");
  if (r > INT32_MAX || r < INT32_MIN)
    fatal(1, "a tensor of %lld bytes does not fit the NPU's 32-bit sizes",
          static_cast<long long>(r));
  return static_cast<int32_t>(r);
}

} // namespace

int32_t getPaddedElementCount(const std::vector<int64_t>& pDims, int32_t pFactor,
                              int32_t pSurfacePadding) {
  return paddedCount(pDims, pFactor, pSurfacePadding);
}

int32_t getPaddedElementCount(const std::vector<int32_t>& pDims, int32_t pFactor,
                              int32_t pSurfacePadding) {
  return paddedCount(pDims, pFactor, pSurfacePadding);
}

int32_t getDtypeBytes(int pKind) {
  switch (pKind) {
  case onnc::Value::kUint8:
  case onnc::Value::kInt8:
  case onnc::Value::kBoolean:
    return 1;
  case onnc::Value::kUint16:
  case onnc::Value::kInt16:
  case onnc::Value::kFloat16:
  case 16:
    return 2;
  case onnc::Value::kFloat:
  case onnc::Value::kInt32:
  case onnc::Value::kUint32:
    return 4;
  case onnc::Value::kInt64:
  case onnc::Value::kUint64:
  case onnc::Value::kDouble:
    return 8;
  // The caller gets 0, not a failure, and must not divide by it.
  default:
    QELV_LOG_E("Unknow dtype to get bytes: %d", pKind);
    return 0;
  }
}

int64_t getShapeProduct(const std::vector<int32_t>& pDims, int pStart, int pEnd) {
  const size_t n = pDims.size();
  // A start past the dims (or negative) counts nothing; an end of -1 (any
  // negative one) or past the dims means the last dim.
  if (pStart < 0 || static_cast<size_t>(pStart) > n)
    return 0;
  const size_t end = pEnd < 0 ? n : std::min<size_t>(n, static_cast<size_t>(pEnd));
  // The end is exclusive: {2, 3, 4} from 1 to 2 gives 3. An empty range, such as a start equal to
  // the rank, gives 1 and not 0.
  int64_t p = 1;
  for (size_t i = static_cast<size_t>(pStart); i < end; ++i)
    p *= pDims[i];
  return p;
}

// Missing dims become 1 at the end, and dims past the fourth are dropped, so the product may fall
// short of the element count for higher ranks.
std::array<int32_t, 4> dims4(const onnc::Tensor& pTensor) {
  std::array<int32_t, 4> d{{1, 1, 1, 1}};
  for (size_t i = 0; i < pTensor.dims.size() && i < 4; ++i)
    d[i] = static_cast<int32_t>(pTensor.dims[i]);
  return d;
}

//===----------------------------------------------------------------------===//
// Tensors
//===----------------------------------------------------------------------===//

std::shared_ptr<QELVTensor> toQelvTensor(const onnc::Tensor& pTensor) {
  // Fills in the tensor's own data record and returns that same pointer, so every holder sees the
  // change although pTensor is const. The data must exist. With category 5, a tensor without a
  // defining operator reads as constant in isConstTensor from then on.
  QELVTensor& q = *pTensor.data;
  q.layout = 0;
  q.category = 5;
  q.elemType = static_cast<uint8_t>(pTensor.kind());
  q.dims.assign(pTensor.dims.begin(), pTensor.dims.end());
  q.preLayoutDims = q.dims;
  q.name = pTensor.getName();
  q.npuByteSize = 0;
  q.placementOffset = 0;
  q.scales = pTensor.scale;
  q.zeroPoints = pTensor.zeroPoint;
  return pTensor.data;
}

// The caller owns the returned tensor and has to delete it.
onnc::Tensor* createEmptyTensor() { return new onnc::Tensor(); }

// Copies the description, not the bytes: the clone has a data record of its own, so changing its
// dims, as StageCopies does, leaves the original alone.
std::shared_ptr<onnc::Tensor> cloneTensorShared(const onnc::Tensor& pTensor) {
  auto t = std::make_shared<onnc::Tensor>(pTensor.getName(), pTensor.kind());
  t->dims = pTensor.dims;
  t->qmethod = pTensor.qmethod;
  t->dtype = pTensor.dtype;
  t->min = pTensor.min;
  t->max = pTensor.max;
  t->scale = pTensor.scale;
  t->zeroPoint = pTensor.zeroPoint;
  t->layoutCountA = pTensor.layoutCountA;
  t->layoutCountB = pTensor.layoutCountB;
  t->qcoeff = pTensor.qcoeff;
  t->qmode = pTensor.qmode;
  t->quantized = pTensor.quantized;
  // The clone has no defining operator, so the category must carry whether the original was
  // constant; isConstTensor reads it back.
  t->data->category = isConstTensor(pTensor) ? 4 : 3;
  return t;
}

std::shared_ptr<onnc::Tensor> makeSharedTensor() { return std::make_shared<onnc::Tensor>(); }

namespace {

template <typename T>
std::shared_ptr<onnc::Tensor> scalarTensor(T pValue, int pKind) {
  std::shared_ptr<onnc::Tensor> t = makeSharedTensor();
  // A pKind of 0 leaves the kind a new tensor starts with; the buffer size comes from T alone.
  if (pKind)
    t->setKind(static_cast<onnc::Value::Type>(pKind));
  if (t->data->allocate(sizeof(T), kCpuMemory, 0) != 0)
    fatal(1, "failed to malloc cpu memory!, size: %zu", sizeof(T));
  t->dims = {1};
  std::memcpy(t->data->bytes(), &pValue, sizeof(T));
  return t;
}

} // namespace

std::shared_ptr<onnc::Tensor> makeScalarTensorI16(int16_t pValue) { return scalarTensor(pValue, 0); }
std::shared_ptr<onnc::Tensor> makeScalarTensorWord(uint64_t pValue) {
  return scalarTensor(pValue, 0);
}
std::shared_ptr<onnc::Tensor> makeScalarTensorI32(int32_t pValue) { return scalarTensor(pValue, 0); }
std::shared_ptr<onnc::Tensor> makeScalarTensorF32(float pValue) { return scalarTensor(pValue, 0); }
// Takes the bit pattern of a half float, not a number to convert: 1.0 is passed as 0x3C00.
std::shared_ptr<onnc::Tensor> makeScalarTensorF16(uint16_t pBits) {
  return scalarTensor(pBits, onnc::Value::kFloat16);
}
std::shared_ptr<onnc::Tensor> makeScalarTensorI8(int8_t pValue) {
  return scalarTensor(pValue, onnc::Value::kInt8);
}

} // namespace qelv

namespace qelv {

// Parts differ by at most 1 and add up to the total, with the larger ones last: 10 in 4 parts is
// 2, 2, 3, 3. No parts, or a negative count, gives an empty list.
std::vector<int32_t> splitEvenly(int32_t pTotal, int32_t pParts) {
  std::vector<int32_t> out;
  if (pParts <= 0)
    return out;
  const int32_t q = pTotal / pParts;
  const int32_t r = pTotal % pParts;
  if (r >= 0) {
    out.assign(static_cast<size_t>(pParts - r), q);
    out.insert(out.end(), static_cast<size_t>(r), q + 1);
  } else {
    // Division truncates towards zero, so a negative total leaves a negative remainder: -10 in 4
    // parts has q -2 and r -2, which gives -3, -3, -2, -2.
    out.assign(static_cast<size_t>(-r), q - 1);
    out.insert(out.end(), static_cast<size_t>(pParts + r), q);
  }
  return out;
}

int32_t transposeStepBytes(const QELVTargetContext& pContext, const onnc::ComputeOperator& pTranspose) {
  const auto& x = *static_cast<const onnc::Tensor*>(pTranspose.getInput(0));
  const int32_t e = onnc::getElementSize(x.kind());
  std::vector<int64_t> dims = x.dims;
  // Folding comes before the permutation is applied, so perm indexes the folded dims for a tensor
  // in the RNN layout.
  if (usesRnnLayout(x))
    foldDimsTo4d(dims);
  std::vector<int64_t> perm;
  if (const auto* t = dynamic_cast<const onnc::Transpose*>(&pTranspose))
    perm = t->perm.value();
  const int64_t atom = channelAtom(pContext, e);
  if (perm.size() >= 2 && dims.size() > 1 && perm[1] >= 0 &&
      static_cast<size_t>(perm[1]) < dims.size()) {
    // Both the channels read and the dim that becomes the output's channels are rounded to the
    // atom. Dims {1, 10, 20, 4} with perm {0, 2, 1, 3}, an atom of 8 and 2-byte elements count as
    // {1, 16, 24, 4}, 3072 bytes. Without a usable perm nothing is rounded.
    dims[1] = alignUp(dims[1], atom);
    dims[perm[1]] = alignUp(dims[perm[1]], atom);
  }
  return getPaddedElementCount(dims, e, 0);
}

// Only logs; the caller still has to refuse the operator.
void logUnsupportedConstant(const onnc::Tensor& pConstant, int pFeatureKind, const char* pTaken) {
  QELV_LOG_E("the constant %s goes with a feature of element type %s, and the stage takes "
             "constants only beside %s features: build the layer's input in one of those types",
             qelv::quoted(pConstant.getName()).c_str(), onnc::Value::typeName(pFeatureKind), pTaken);
}

} // namespace qelv
