//===- OperandConstants.cpp - Constant operands of the element-wise stage -===//
#include <qelv/emit/OperandConstants.h>

#include <onnc/IR/ComputeOperator.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTensor.h>
#include <qelv/common/Nc1hwc2Pack.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {

// Turns the constant operands of element-wise operators into the form the stage reads. Each
// prepare function first checks that the operand is a float constant, then picks a number format
// from the feature's kind; most of them quantise or convert the tensor in place. Placement comes
// after that, because it registers the data under the tensor's name and hands the final scale and
// zero point to the operand copy. One-value constants also put their value straight into the copy.
onnc::Tensor& inputTensor(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(pIndex)));
}

onnc::Tensor& outputTensor(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(pIndex)));
}

bool isFloatConstant(const onnc::Tensor& pTensor) {
  return pTensor.kind() == onnc::Value::kFloat && isConstTensor(pTensor);
}

// An empty shape gives 1, so a scalar counts as one value; a zero dim gives 0.
int64_t productOf(const std::vector<int64_t>& pDims) {
  int64_t n = 1;
  for (int64_t d : pDims)
    n *= d;
  return n;
}

/// The magnitude of a constant's quantisation covers: its one value, or the
/// larger end of its range. A zero constant quantises to zeros whatever the
/// scale; 1 keeps the scale finite.
float rangeOf(const onnc::Tensor& pTensor, int64_t pCount) {
  // A range of -3 to 2 gives 3. An absent end counts as 0, so a constant with neither end recorded
  // falls back to 1.
  float r = pCount == 1 ? std::fabs(firstValue(&pTensor))
                        : std::max(std::fabs(pTensor.min.empty() ? 0.0f : pTensor.min[0]),
                                   std::fabs(pTensor.max.empty() ? 0.0f : pTensor.max[0]));
  return r == 0.0f ? 1.0f : r;
}

float subConstantStep(float pMagnitude, float pFeatureScale) {
  // The coarser of two steps wins. Magnitude 1 with feature scale 0.1 compares about 9.5e-07 with
  // 3.05e-06 and takes the second, so a small constant never gets a step much finer than its
  // feature's.
  const float step = std::max(std::fabs(pMagnitude) * 9.536752e-07f, std::fabs(pFeatureScale) * 3.0518509e-05f);
  // A zero constant quantises to zeros whatever the step; it stays finite.
  return step == 0.0f ? 9.536752e-07f : step;
}

// Changes the description only. The values stay as they were until a quantizeTensorTo call
// follows, which the callers here make right after.
void setLayerQuantisation(onnc::Tensor& pTensor, const char* pDtype, float pScale,
                          int32_t pZeroPoint) {
  pTensor.dtype = pDtype;
  pTensor.qmethod = "layer";
  pTensor.scale = {pScale};
  pTensor.zeroPoint = {pZeroPoint};
  pTensor.quantized = true;
}

// A deep copy whose data starts at the front of its own allocation: the source offset is applied
// while reading and is not carried over. An empty source allocates nothing, and a failed
// allocation ends in fatal.
std::shared_ptr<QELVTensor> copyOfRecord(const QELVTensor& pSource) {
  auto copy = std::make_shared<QELVTensor>();
  if (pSource.size && copy->allocate(pSource.size, kCpuMemory, 0) != 0)
    fatal(1, "cannot hold a copy of the constant %s", pSource.name.c_str());
  if (pSource.size && pSource.data)
    std::memcpy(copy->bytes(), static_cast<const uint8_t*>(pSource.data) + pSource.offset, pSource.size);
  copy->size = pSource.size;
  copy->elemType = pSource.elemType;
  copy->layout = pSource.layout;
  copy->category = pSource.category;
  copy->dims = pSource.dims;
  copy->preLayoutDims = pSource.preLayoutDims;
  copy->name = pSource.name;
  copy->scales = pSource.scales;
  copy->zeroPoints = pSource.zeroPoints;
  copy->planeAlign = pSource.planeAlign;
  copy->widthAlign = pSource.widthAlign;
  return copy;
}

// Registers a separate copy, so later changes to the tensor's own buffer do not reach the
// registered one.
void registerOwnBuffer(QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  pContext.addTensor(pTensor.getName(), copyOfRecord(*toQelvTensor(pTensor)));
}

/// The constant's data in the channel-group layout of a feature of kind
/// pKind: a new buffer for the copy pCopy, registered under the name. The
/// planes are aligned as the stage reads a full-size operand.
void packConstant(QELVTargetContext& pContext, onnc::Tensor& pTensor, onnc::Tensor& pCopy,
                  int pKind) {
  const std::array<int32_t, 4> d = dims4(pTensor);
  const int32_t bytes = onnc::getElementSize(static_cast<onnc::Value::Type>(pKind));
  const int32_t c2 = channelAtom(pContext, bytes);
  // Channels are padded to whole atoms: with an atom of 16, 20 channels become 32, stored as two
  // groups of 16. preLayoutDims keeps the real 20.
  const int32_t ca = alignUp(d[1], c2);
  auto buffer = std::make_shared<QELVTensor>();
  buffer->dims = {d[0], ca / c2, d[2], d[3], c2};
  buffer->preLayoutDims = {d[0], d[1], d[2], d[3]};
  buffer->category = 5;
  buffer->name = pTensor.getName();
  buffer->layout = 0x40;
  buffer->elemType = static_cast<uint8_t>(pKind == onnc::Value::kInt8 ? 3 : 10);
  // A plane of a single pixel keeps the buffer's default alignment.
  if (static_cast<int64_t>(d[2]) * d[3] >= 2)
    buffer->planeAlign = pContext.surface_align;
  const int64_t surface = alignedSurface(pContext, static_cast<int64_t>(d[2]) * d[3]);
  buffer->resize(static_cast<uint64_t>(d[0]) * ca * surface * bytes);
  // The buffer takes its scale and zero point from the tensor, so an int8 constant must be
  // quantised before it gets here. In the last branch a constant that is still float becomes
  // float16 during packing.
  if (pKind == onnc::Value::kInt8) {
    buffer->scales = pTensor.scale;
    buffer->zeroPoints = pTensor.zeroPoint;
    pack8BitToNc1hwc2(pTensor.data, buffer, false);
  } else if (pTensor.kind() == onnc::Value::kFloat16) {
    pack16BitToNc1hwc2(pTensor.data, buffer, false);
  } else {
    packFloatToNc1hwc2Fp16(pTensor.data, buffer, false);
  }
  pCopy.setKind(static_cast<onnc::Value::Type>(buffer->elemType));
  pCopy.data = buffer;
  pContext.addTensor(pTensor.getName(), buffer);
}

// Kind and data are left alone; a caller that changes the number format sets those itself.
void copyQuantisation(const onnc::Tensor& pFrom, onnc::Tensor& pTo) {
  pTo.dtype = pFrom.dtype;
  pTo.qmethod = pFrom.qmethod;
  pTo.scale = pFrom.scale;
  pTo.zeroPoint = pFrom.zeroPoint;
  pTo.quantized = pFrom.quantized;
}

/// The copy gets a buffer of its own holding the constant's first word.
void copyFirstWord(const onnc::Tensor& pFrom, onnc::Tensor& pTo) {
  const uint32_t word = firstWord(&pFrom);
  pTo.data = std::make_shared<QELVTensor>();
  pTo.data->resize(sizeof(word));
  std::memcpy(pTo.data->bytes(), &word, sizeof(word));
  pTo.setKind(pFrom.kind());
}

// Features and constants of several values keep the data the copy already has; just a one-value
// constant gets a buffer of its own.
void finishOperandCopy(const onnc::Tensor& pOperand, onnc::Tensor& pCopy) {
  copyQuantisation(pOperand, pCopy);
  if (isConstTensor(pOperand) && elementCount(pOperand) == 1)
    copyFirstWord(pOperand, pCopy);
}

/// An int8 constant spread over the pixels: per-layer int8 over its range.
void quantisePackedInt8(onnc::Tensor& pT, float pRange) {
  // For a range of -4 to 2, pRange is 4, q is about 0.0315 and top / q is 63.5, so the zero point
  // is 63.5 cut to 63. That moves the top of the range near 127. Where the top equals pRange the
  // zero point is 0.
  const float q = pRange * 0.007874016f;
  const float top = pT.max.empty() ? pRange : pT.max[0];
  setLayerQuantisation(pT, "int8", q, static_cast<int32_t>(127.0f - top / q));
  quantizeTensorToInt8(pT);
}

/// Where the stage reads a prepared constant from: packed into the
/// channel-group layout, per channel of a folded batch, or its own buffer.
void placeConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind,
                   bool pPacked, bool pFold) {
  // Packing wins over folding when both are asked for. It is also the one route here that gives
  // the copy new data; the other two only register a buffer under the name.
  if (pPacked)
    packConstant(pContext, pT, pCopy, pKind);
  else if (pFold)
    convertTensorData(pContext, pT, (pContext.atom_bits / 8) / onnc::getElementSize(
                                        static_cast<onnc::Value::Type>(pKind)));
  else
    registerOwnBuffer(pContext, pT);
  copyQuantisation(pT, pCopy);
}

/// The common form of the Add and Max constants.
bool prepareOperandConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                            int pKind, bool pFold, float pScale, bool pPack) {
  // Nothing has been changed when this returns false.
  if (!isFloatConstant(pT))
    return false;
  const int64_t n = productOf(pT.dims);
  if (pKind == onnc::Value::kInt8) {
    const float r = rangeOf(pT, n);
    if (pPack) {
      quantisePackedInt8(pT, r);
    } else {
      // The first term keeps the codes to about the int32 limit, the second ties the step to the
      // feature scale. With r = 2 and a scale of 0.1 the second wins at about 3.05e-06, and 2
      // becomes a code near 655340.
      setLayerQuantisation(pT, "int32",
                           std::max(r * 4.656613e-10f, pScale * 3.0518509e-05f), 0);
      quantizeTensorToInt32(pT);
    }
  } else if (pKind != onnc::Value::kFloat16) {
    QELV_LOG_E("Meet unsupported tensor dtype in mul");
    logUnsupportedConstant(pT, pKind, "int8 and float16");
    return false;
  }
  placeConstant(pContext, pT, pCopy, pKind, pPack, pFold);
  // Has to follow quantisation, so that the copy receives the integer code and not the original
  // float.
  if (elementCount(pT) == 1)
    copyFirstWord(pT, pCopy);
  return true;
}

/// A constant of four dims with more than one value per channel.
bool spreadsOverPixels(const onnc::Tensor& pT) {
  // Shape {1, 8, 4, 4} has 128 values per batch item against 8 channels, so it spreads; {1, 8, 1,
  // 1} does not. The test for a zero batch guards the division.
  return pT.dims.size() == 4 && pT.dims[0] != 0 &&
         pT.dims[1] < productOf(pT.dims) / pT.dims[0];
}

void convertTensorData(QELVTargetContext& pContext, onnc::Tensor& pTensor, int32_t pPerAtom) {
  // A per-channel constant of a folded batch: each batch item's channels
  // padded to whole atoms, one after the other.
  const std::array<int32_t, 4> d = dims4(pTensor);
  const int32_t bytes = onnc::getElementSize(pTensor.kind());
  // Two batch items of 20 channels at 16 per atom take 32 channels each, 64 in all.
  const int32_t ca = alignUp(d[1], pPerAtom);
  auto buffer = std::make_shared<QELVTensor>();
  buffer->dims = {d[0], ca / pPerAtom, d[2], d[3], pPerAtom};
  buffer->preLayoutDims = {d[0], d[1], d[2], d[3]};
  buffer->layout = 0x40;
  buffer->category = 5;
  buffer->name = pTensor.getName();
  buffer->elemType = static_cast<uint8_t>(pTensor.kind());
  buffer->scales = pTensor.scale;
  buffer->zeroPoints = pTensor.zeroPoint;
  // Planes are stored at their plain height times width here, without the surface alignment
  // packConstant applies.
  buffer->resize(static_cast<uint64_t>(d[0]) * ca * d[2] * d[3] * bytes);
  // The packer follows the element width, so four-byte constants, int32 as well as float, take the
  // last branch.
  if (bytes == 1)
    pack8BitToNc1hwc2(pTensor.data, buffer, false);
  else if (bytes == 2)
    pack16BitToNc1hwc2(pTensor.data, buffer, false);
  else
    packFloatToNc1hwc2(pTensor.data, buffer, false);
  pContext.addTensor(pTensor.getName(), buffer);
}

bool prepareAddConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                        int pKind, bool pFold, float pScale) {
  return prepareOperandConstant(pContext, pT, pCopy, pKind, pFold, pScale, spreadsOverPixels(pT));
}

// The divisor is never quantised: it keeps its float data. A single value is accepted without
// registering a buffer.
bool prepareDivConstant(QELVTargetContext& pContext, onnc::Tensor& pT, int pKind) {
  if (!isFloatConstant(pT))
    return false;
  if (pKind != onnc::Value::kFloat16) {
    QELV_LOG_E("Meet unsupported tensor dtype in div");
    logUnsupportedConstant(pT, pKind, "float16");
    return false;
  }
  if (elementCount(pT) > 1)
    registerOwnBuffer(pContext, pT);
  return true;
}

bool prepareMaxConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                        int pKind, bool pFold, float pScale) {
  // Channels are compared with the count over the whole batch, unlike for Add: {2, 8, 1, 1} is
  // packed here, since 8 < 16, but not there, where 8 < 8 fails. A folded batch is never packed.
  return prepareOperandConstant(pContext, pT, pCopy, pKind, pFold, pScale,
                                !pFold && pT.dims.size() == 4 &&
                                    pT.dims[1] < elementCount(pT));
}

bool prepareMinConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                        int pKind, bool pFold, float pScale) {
  return prepareMaxConstant(pContext, pT, pCopy, pKind, pFold, pScale);
}

bool prepareMulConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy,
                        int pKind, bool pFold, bool pMarkedByCoefficient) {
  if (!isFloatConstant(pT)) {
    // A one-element factor the quantiser already gave integer codes: the
    // stage's copy carries its code, whose value the common scale takes.
    if (isConstTensor(pT) && elementCount(pT) == 1 && &pT != &pCopy) {
      copyQuantisation(pT, pCopy);
      copyFirstWord(pT, pCopy);
    }
    // The result is false even when the copy was just filled, as pT itself was not prepared.
    return false;
  }
  const int64_t n = productOf(pT.dims);
  if (n == 1 || pT.dims.empty()) {
    // An unmarked factor stays a float; the caller chooses which of the two marks counts.
    if ((pMarkedByCoefficient ? pT.qcoeff : pT.qmode) == 0) {
      copyFirstWord(pT, pCopy);
      return true;
    }
    // A requantisation multiplier: an int16 per-layer value.
    if (!pT.zeroPoint.empty() && pT.zeroPoint[0] != 0)
      QELV_LOG_W("Mul: tensor(%s) zero_point must be 0, but get %d!\n", qelv::quoted(pT.getName()).c_str(),
                 pT.zeroPoint[0]);
    pT.dtype = "int16";
    pT.qmethod = "layer";
    pT.quantized = true;
    // The fraction is dropped towards zero, 3.7 to 3 and -3.7 to -3, and the result must fit
    // int16.
    const int16_t value = static_cast<int16_t>(std::trunc(firstValue(&pT)));
    registerOwnBuffer(pContext, pT);
    copyQuantisation(pT, pCopy);
    // The copy's integer goes into a new two-byte buffer, which leaves pT's data as it was.
    pCopy.data = std::make_shared<QELVTensor>();
    pCopy.data->resize(sizeof(value));
    std::memcpy(pCopy.data->bytes(), &value, sizeof(value));
    pCopy.setKind(onnc::Value::kInt16);
    return true;
  }
  const bool packed = spreadsOverPixels(pT);
  if (pKind == onnc::Value::kFloat16) {
    // Done before placement because an unpacked constant is registered with its bytes as they
    // stand.
    convertTensorToFp16(pT);
  } else if (pKind == onnc::Value::kInt8) {
    const float r = rangeOf(pT, n);
    if (packed) {
      quantisePackedInt8(pT, r);
    } else {
      // The largest magnitude lands on about 32767: for r = 2 the step is about 6.1e-05.
      setLayerQuantisation(pT, "int16", r * 3.0518509e-05f, 0);
      quantizeTensorToInt16(pT);
    }
  } else {
    QELV_LOG_E("Meet unsupported tensor dtype in mul");
    logUnsupportedConstant(pT, pKind, "int8 and float16");
    return false;
  }
  placeConstant(pContext, pT, pCopy, pKind, packed, pFold);
  return true;
}

std::string concatConstantType(const onnc::Tensor& pInput, const onnc::ComputeOperator& pConcat) {
  // The input's own type takes precedence over the output's kind. An empty string means that
  // neither settles it.
  if (!pInput.dtype.empty())
    return pInput.dtype;
  if (pConcat.getNumOfOutputs() == 0)
    return std::string();
  switch (outputTensor(pConcat).kind()) {
  case onnc::Value::kFloat16: return "float16";
  case onnc::Value::kInt8: return "int8";
  default: return std::string();
  }
}

} // namespace qelv
