//===- TensorFacts.cpp - What the emitters read of a tensor ---------------===//
#include <qelv/emit/TensorFacts.h>

#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/EmitUtils.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/Float16.h>

#include <qelv/QELVTensor.h>

#include <algorithm>
#include <cstring>

namespace qelv {

// Reads small facts out of tensors for the emitters, builds small constant tensors, and decides
// how two operands broadcast. The value readers build on firstWord, which copies at most four
// bytes, and floatAt relies on dataCount for its bounds. getBroadcastMode settles the simple cases
// by element count and leaves the rest to classifyBroadcastShape. Bytes are moved with memcpy, so
// buffers need no particular alignment. Null tensors are accepted by the raw readers, but not by
// functions that look at kind or dimensions.
uint32_t floatBits(float pValue) {
  uint32_t bits;
  std::memcpy(&bits, &pValue, sizeof(bits));
  return bits;
}

// Gives null both for a tensor without a producer and for one whose producer is not a compute
// operator.
static const onnc::ComputeOperator* producerOf(const onnc::Tensor* pTensor) {
  return dynamic_cast<const onnc::ComputeOperator*>(pTensor->getDefine());
}

bool isModelInput(const onnc::Tensor* pTensor) {
  return pTensor != nullptr && onnc::InputOperator::isKind(producerOf(pTensor));
}

// The result is one-dimensional, with one element per value. T has to match pKind in size, because
// the bytes are copied unconverted.
template <typename T>
static std::unique_ptr<onnc::Tensor> constOf(const std::vector<T>& pValues, onnc::Value::Type pKind) {
  std::unique_ptr<onnc::Tensor> t(new onnc::Tensor(pKind));
  t->dims = {static_cast<int64_t>(pValues.size())};
  t->data->resize(pValues.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!pValues.empty())
    std::memcpy(t->data->bytes(), pValues.data(), pValues.size() * sizeof(T));
  t->data->elemType = static_cast<uint8_t>(pKind);
  return t;
}

std::unique_ptr<onnc::Tensor> makeConstTensor(const std::vector<int32_t>& pValues) {
  return constOf(pValues, onnc::Value::kInt32);
}

std::unique_ptr<onnc::Tensor> makeConstTensor(const std::vector<float>& pValues) {
  return constOf(pValues, onnc::Value::kFloat);
}

std::unique_ptr<onnc::Tensor> makeHalfConstTensor(uint16_t pBits) {
  return constOf(std::vector<uint16_t>{pBits}, onnc::Value::kFloat16);
}

// Fewer than four bytes leave the rest of the word zero, and an absent buffer gives 0. Narrow
// types may bring neighbouring elements along in the other bytes, so callers have to cut the word
// down.
uint32_t firstWord(const onnc::Tensor* pTensor) {
  uint32_t word = 0;
  if (pTensor && pTensor->data && pTensor->data->bytes()) {
    size_t n = std::min<uint64_t>(pTensor->data->size, sizeof(word));
    std::memcpy(&word, pTensor->data->bytes(), n);
  }
  return word;
}

uint16_t firstHalfword(const onnc::Tensor* pTensor) {
  return static_cast<uint16_t>(firstWord(pTensor) & 0xFFFFu);
}

// Turns a quantized integer into its real value using the first scale and zero point only. Stored
// 10 with zero point 2 and scale 0.5 gives 4. Floats and unquantized integers come back as stored.
float firstNumber(const onnc::Tensor* pTensor) {
  const float stored = firstValue(pTensor);
  const onnc::Value::Type kind = pTensor->kind();
  const bool integer = kind == onnc::Value::kInt8 || kind == onnc::Value::kInt16 || kind == onnc::Value::kInt32;
  if (!integer || !pTensor->quantized || pTensor->scale.empty())
    return stored;
  const double zp = pTensor->zeroPoint.empty() ? 0.0 : static_cast<double>(pTensor->zeroPoint[0]);
  return static_cast<float>((static_cast<double>(stored) - zp) * pTensor->scale[0]);
}

float firstValue(const onnc::Tensor* pTensor) {
  uint32_t w = firstWord(pTensor);
  switch (pTensor->kind()) {
  case onnc::Value::kFloat: {
    float f;
    std::memcpy(&f, &w, sizeof(f));
    return f;
  }
  case onnc::Value::kFloat16: return halfBitsToFloat(static_cast<uint16_t>(w));
  // The signed cast restores the sign that the unsigned word lost: 0xFE becomes -2, not 254.
  case onnc::Value::kInt8: return static_cast<float>(static_cast<int8_t>(w & 0xFF));
  case onnc::Value::kInt16: return static_cast<float>(static_cast<int16_t>(w & 0xFFFF));
  case onnc::Value::kInt32: return static_cast<float>(static_cast<int32_t>(w));
  default: return 0.0f;
  }
}

// The element kind is not checked, so the caller must know that the tensor holds 64-bit integers.
// Bytes short of a full value are dropped: 20 bytes give two values.
std::vector<int64_t> constInt64Values(const onnc::Value* pValue) {
  std::vector<int64_t> values;
  const auto* t = static_cast<const onnc::Tensor*>(pValue);
  if (t == nullptr || !t->data || t->data->bytes() == nullptr)
    return values;
  values.resize(t->data->size / sizeof(int64_t));
  if (!values.empty())
    std::memcpy(values.data(), t->data->bytes(), values.size() * sizeof(int64_t));
  return values;
}

size_t dataCount(const onnc::Tensor* pTensor) {
  if (!pTensor || !pTensor->data || !pTensor->data->bytes())
    return 0;
  // Counts in units of four bytes whatever the tensor's kind, so it is an element count only for
  // types of that width.
  return pTensor->data->size / sizeof(float);
}

float floatAt(const onnc::Tensor* pTensor, size_t pIndex) {
  // Also covers null tensors and missing buffers, for which dataCount is 0.
  if (pIndex >= dataCount(pTensor))
    return 0.0f;
  float f;
  std::memcpy(&f, pTensor->data->bytes() + pIndex * sizeof(float), sizeof(f));
  return f;
}

int64_t dimOr1(const onnc::Tensor* pTensor, size_t pIndex) {
  return pIndex < pTensor->dims.size() ? pTensor->dims[pIndex] : 1;
}

QELVPrecisionInfo precisionOf(const QELVTargetContext& pContext, const onnc::Tensor* pTensor) {
  return pContext.getPrecisionInfo(static_cast<int>(pTensor->kind()));
}

// Matches the small shape against the big one read as N, C, H, W, with missing dimensions as 1;
// 255 means no match. The order of tests settles ties: with C = 1, a full-size shape gives 2, not
// 3.
uint8_t classifyBroadcastShape(const std::vector<int64_t>& pSmall, const onnc::Tensor* pBig) {
  const int64_t c = dimOr1(pBig, 1), h = dimOr1(pBig, 2), w = dimOr1(pBig, 3);
  const std::vector<int64_t>& s = pSmall;
  // Compares only the last dimensions, so the list must not be longer than the shape; the switch
  // on rank ensures that.
  auto is = [&](std::initializer_list<int64_t> pTail) {
    return std::equal(pTail.begin(), pTail.end(), s.end() - pTail.size());
  };
  switch (s.size()) {
  case 1: return s[0] == 1 ? 0 : 255;
  case 2:
    if (is({1, 1}))
      return 0;
    return is({h, w}) ? 3 : 255;
  case 3:
    if (is({1, 1, 1}))
      return 0;
    return is({c, 1, 1}) ? 1 : 255;
  case 4:
    // The batch may repeat evenly, as 2 does in 4. Zero is tested first because it would otherwise
    // be a divisor.
    if (s[0] == 0 || dimOr1(pBig, 0) % s[0] != 0)
      return 255;
    if (is({1, 1, 1}))
      return 0;
    if (is({c, 1, 1}))
      return 1;
    if (is({c, h, w}))
      return 2;
    if (is({1, h, w}))
      return 3;
    return 255;
  default: return 255;
  }
}

int aluCodeOf(uint8_t pOp) {
  switch (pOp) {
  case kOpAdd: return kAluAdd;
  case kOpMin: return kAluMin;
  case kOpMax: return kAluMax;
  case kOpDiv: return kAluDiv;
  case kOpSub: return kAluSub;
  // -1 marks an operation without an ALU code, and callers have to test for it.
  default: return -1;
  }
}

uint8_t getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                         int32_t pHint, bool pPixelWhenApart) {
  if (pHint == 0)
    return kBroadcastLayer;
  const int64_t countA = elementCount(*pA), countB = elementCount(*pB);
  if (countA == 1 || countB == 1)
    return kBroadcastLayer;
  if (pHint == 1)
    return kBroadcastChannel;
  const onnc::Tensor* small = nullptr;
  const onnc::Tensor* big = nullptr;
  if (pOut) {
    const int64_t countOut = elementCount(*pOut);
    // Nothing is stretched here. An output made up solely of channels, such as [1,64,1,1], is
    // still reported as channel mode.
    if (countA == countOut && countB == countOut)
      return countOut == dimOr1(pOut, 1) ? kBroadcastChannel : kBroadcastFull;
    big = pOut;
    if (countA == countOut) {
      small = pB;
    } else if (countB == countOut) {
      small = pA;
    } else {
      if (!pPixelWhenApart)
        return kBroadcastNone;
      // Missing dimensions count as 1.
      static const std::vector<int32_t> none;
      // Only the second operand's earlier dimensions are examined. If none were recorded the loop
      // does not run and pixel mode is returned.
      const std::vector<int32_t>& orig = pB->data ? pB->data->preLayoutDims : none;
      for (size_t i = 0; i < 4 && i < orig.size() && i < pB->dims.size(); ++i)
        if (orig[i] != 1)
          return kBroadcastNone;
      return kBroadcastPixel;
    }
  } else if (countA < countB) {
    small = pA;
    big = pB;
  } else {
    small = pB;
    big = pA;
  }
  return classifyBroadcastShape(small->dims, big);
}

} // namespace qelv
