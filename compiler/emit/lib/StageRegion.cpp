//===- StageRegion.cpp - Third block, Div, regions and result scale -------===//
#include <qelv/emit/EltwiseStageConfigurator.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/TensorFacts.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {

/// log2(bits of b's kind) - 2: 1, 2 or 3 for 8-, 16- and 32-bit operands.
static uint32_t widthCode(const QELVTargetContext& pContext, const onnc::Tensor* pB) {
  const int bits = precisionOf(pContext, pB).bits;
  uint32_t k = 0;
  for (int b = bits; b > 4; b >>= 1)
    ++k;
  return k;
}

uint32_t EltwiseStageConfigurator::operandSurface(const onnc::Tensor* pA, const onnc::Tensor* pB) const {
  const int64_t wb = pB->dims.size() >= 4 ? pB->dims[3] : 1;
  const int64_t hb = pB->dims.size() >= 3 ? pB->dims[2] : 1;
  const int64_t w = cubeWidth ? cubeWidth : wb;
  const int64_t h = cubeHeight ? cubeHeight : hb;
  const int64_t f = pA->surfaceCount > 0 ? pA->surfaceCount : 1;
  const int64_t plane = w * h;
  return static_cast<uint32_t>(plane < 2 ? f * plane : f * alignUp(plane, ctx->surface_align));
}

int32_t EltwiseStageConfigurator::setBlock3Operand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                              const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  if (pOp == kOpDiv)
    return setBlock3Arith(pA, pB, pOp, pMode, true);
  if (pOp != kOpMul)
    return setBlock3Arith(pA, pB, pOp, pMode, false);
  QELVRegisterTask& t = *task;
  const uint32_t k = widthCode(*ctx, pB);
  t.setReg4070Bits6_1_t3(0);
  if (pMode == kBroadcastLayer) {
    t.setReg4070Bits4_1(0);
    // T3 and T4 name the third block's operand register apart; each task
    // class places only its own.
    t.setReg4090Bits0_32(firstHalfword(pB));
    t.setReg4090Bits0_32_t4(firstHalfword(pB));
  } else if (pMode == kBroadcastChannel || pMode == kBroadcastFull) {
    t.setReg4070Bits4_1(1);
    t.setReg4070Bits22_2(k & 1u);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits30_2(pMode == kBroadcastFull ? 1u : 0u);
    t.setReg5034Bits2_1(k);
    t.setReg5040Bits3_29(pMode == kBroadcastFull ? operandSurface(pA, pB) : 1u);
    t.setReg5038TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
  } else {
    return -1;
  }
  t.setReg4070Bits2_1(1);
  return 0;
}

int32_t EltwiseStageConfigurator::setBlock3AluOperand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                 const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  return setBlock3Arith(pA, pB, pOp, pMode, false);
}

int32_t EltwiseStageConfigurator::setBlock3DivOperand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                 const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  return setBlock3Arith(pA, pB, pOp, pMode, true);
}

int32_t EltwiseStageConfigurator::setBlock3Arith(const onnc::Tensor* pA, const onnc::Tensor* pB, uint8_t pOp,
                                            uint8_t pMode, bool pDivide) {
  QELVRegisterTask& t = *task;
  const uint32_t k = widthCode(*ctx, pB);
  // The operand-from-memory bit: 13 for a divide, 15 for the ALU.
  auto fromMemory = [&](uint32_t pValue) {
    if (pDivide)
      t.setReg4070Bits13_1(pValue);
    else
      t.setReg4070Bits15_1(pValue);
  };
  if (pDivide)
    t.setReg4070Bits14_1(0);
  else
    t.setReg4070Bits24_1(0);
  const int64_t wb = pB->dims.size() >= 4 ? pB->dims[3] : 1;
  const int64_t hb = pB->dims.size() >= 3 ? pB->dims[2] : 1;
  const int64_t f = pA->surfaceCount > 0 ? pA->surfaceCount : 1;
  switch (pMode) {
  case kBroadcastLayer:
    if (pDivide)
      t.setReg4070Bits13_1(0);
    t.setReg4070Bits15_1(0);
    t.setReg4090Bits0_32(firstWord(pB));
    t.setReg4090Bits0_32_t4(firstWord(pB));
    break;
  case kBroadcastChannel:
  case kBroadcastFull: {
    fromMemory(1);
    t.setReg4070Bits22_2(k & 1u);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits30_2(pMode == kBroadcastFull ? 1u : 0u);
    t.setReg5034Bits2_1(k);
    t.setReg5038TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    if (pMode == kBroadcastFull) {
      const uint32_t stride = operandSurface(pA, pB);
      const int64_t w = cubeWidth ? cubeWidth : wb;
      const int64_t h = cubeHeight ? cubeHeight : hb;
      t.setReg5040Bits3_29(stride);
      const uint32_t gap = static_cast<uint32_t>(stride - w * h * f);
      t.setReg504CBits3_29(gap);
      t.setReg506CBits4_28(gap);
    } else {
      t.setReg5040Bits3_29(1);
    }
    break;
  }
  case kBroadcastPixel: {
    QELV_LOG_D("CHANNEL by pixel");
    const int64_t hc = cubeHeight ? cubeHeight : hb;
    const int64_t wc = (cubeWidth ? cubeWidth : wb) * f;
    const int64_t q = hc * wc;
    // One batch item's bytes: every task of a batch covers its own item.
    std::vector<int64_t> item = pA->dims;
    if (item.size() >= 4)
      item[0] = 1;
    const int64_t m = getPaddedElementCount(item, getElementSize(pA->kind()), 0);
    const int64_t lines = (m + 15) / 16;
    fromMemory(1);
    t.setReg4070Bits31_1(pDivide ? 1u : 0u);
    t.setReg4070Bits22_2(k & 1u);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits30_2(2);
    t.setReg5034Bits2_1(k);
    t.setReg5040Bits3_29(static_cast<uint32_t>(q < 2 ? q : alignUp(q, ctx->surface_align)));
    t.setReg506CBits4_28(static_cast<uint32_t>(-q));
    t.setReg5038TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    t.setReg400CBits25_1(1);
    t.setReg400CBits9_16(static_cast<uint32_t>(lines));
    if (wb * hb <= 7) {
      const int64_t qq = ((m / 2) + 7) / 8;
      const int64_t pad = alignUp(qq, 8) - qq;
      t.setReg403CBits0_13(static_cast<uint32_t>(qq - 1));
      t.setReg5014Bits0_13(static_cast<uint32_t>(qq - 1));
      t.setReg403CBits16_13(static_cast<uint32_t>(pad + qq - 1));
      t.setReg400CBits9_16(static_cast<uint32_t>(pad + lines));
    }
    t.setReg4030Bits0_13(7);
    t.setReg4034Bits0_13(static_cast<uint32_t>(q - 1));
    t.setReg500CBits0_13(t.getReg4030Bits0_13());
    t.setReg5010Bits0_13(t.getReg4034Bits0_13());
    break;
  }
  default: return -1;
  }
  if (pDivide) {
    // The stage computes and reads in float16.
    t.setReg4010Bits0_2(1);
    t.setReg4010Bits29_3(1);
    t.setReg5044Bits15_3(1);
    t.setReg5044Bits5_2(1);
    t.setReg4070Bits2_1(2);
    t.setReg4070Bits3_2(4);
  } else {
    t.setReg4070Bits2_1(0);
    t.setReg4070Bits3_2(aluCodeOf(pOp) & 0xFu);
  }
  return 0;
}

int32_t EltwiseStageConfigurator::setDiv(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                    const onnc::Tensor* pOut) {
  QELVRegisterTask& t = *task;
  initCube(pA, 0);
  addOperand(pA, pB, pOut, 0, 0, 13, kOpDiv, -1);
  t.setReg4070Bits8_1(1);
  t.setReg4084Bits16_1(0);
  t.setReg5044Bits3_1(0);
  return 0;
}

// ------------------------------------------------------------------ region

void EltwiseStageConfigurator::setupEltwise(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                       const onnc::Tensor* pOut, bool pRawChannels, int32_t pInSurfaceStride,
                                       const std::array<int32_t, 4>& pOffsets,
                                       const std::array<int32_t, 4>& pSizes, int32_t pOutSurfaceStride,
                                       std::pair<bool, bool> pAdjust12, bool pAdjust3) {
  QELVRegisterTask& t = *task;
  const QELVPrecisionInfo p = precisionOf(*ctx, pA);
  const int64_t bytes = p.bytes;
  const int64_t atomBytes = ctx->atom_bits / 8;
  const int64_t atomElems = atomBytes / ((p.bits + 7) / 8);
  const uint8_t mode = pB ? getBroadcastMode(pA, pB, pOut, -1) : static_cast<uint8_t>(kBroadcastFull);

  const int64_t cAligned = alignUp(dimOr1(pOut, 1), atomElems);
  const int64_t cUsed = pRawChannels ? dimOr1(pOut, 1) : cAligned;
  const int64_t n = pOut->dims.empty() ? 1 : pOut->dims[0];
  const int64_t batchA = pA->dims.size() == pOut->dims.size() && !pA->dims.empty() ? pA->dims[0] : 1;
  const int64_t batchB = pB && pB->dims.size() == pOut->dims.size() && !pB->dims.empty() ? pB->dims[0] : 1;
  const int64_t nA = (n / std::max<int64_t>(batchA, 1)) ? batchIndex / (n / std::max<int64_t>(batchA, 1)) : 0;
  const int64_t nB =
      pB && (n / std::max<int64_t>(batchB, 1)) ? batchIndex / (n / std::max<int64_t>(batchB, 1)) : 0;

  const int64_t wOut = pOut->dims.size() >= 4 ? pOut->dims[3] : 1;
  const int64_t hOut = pOut->dims.size() >= 3 ? pOut->dims[2] : 1;
  int64_t outSurface = pOut->dims.size() < 3 ? 1 : wOut * hOut;
  if (outSurface > 1)
    outSurface = alignUp(outSurface, ctx->surface_align);
  const int64_t outStride = pOutSurfaceStride < 1 ? outSurface : pOutSurfaceStride;
  const int64_t inStride = pInSurfaceStride < 1 ? outStride : pInSurfaceStride;

  const int64_t ch = std::min<int64_t>(cUsed - pOffsets[1], pSizes[1]);
  const int64_t gap = inStride - wOut * (pSizes[2] - 1) - pSizes[3];
  const int64_t pixelOffset = static_cast<int64_t>(pOffsets[2]) * wOut + pOffsets[3];
  const int64_t inByteOffset = bytes * (pOffsets[1] * inStride + pixelOffset * atomElems);
  const int64_t batchBytes = inStride * cAligned * bytes;

  if (!cubeDefined()) {
    if (mode == kBroadcastPixel) {
      QELV_LOG_D("SURF_PIXEL DO not set shape");
    } else {
      const uint32_t chAligned = static_cast<uint32_t>(alignUp(ch, atomElems));
      t.setReg4030Bits0_13(static_cast<uint32_t>(pSizes[3] - 1));
      t.setReg4034Bits0_13(static_cast<uint32_t>(pSizes[2] - 1));
      t.setReg403CBits0_13(chAligned - 1);
      t.setReg405CBits0_13(static_cast<uint32_t>(pSizes[3] - 1));
      t.setReg405CBits16_13(static_cast<uint32_t>(pSizes[2] - 1));
      t.setReg4058Bits16_11(static_cast<uint32_t>(chAligned / atomElems - 1));
      t.setReg403CBits16_13(static_cast<uint32_t>(ch - 1));
      t.setReg500CBits0_13(t.getReg4030Bits0_13());
      t.setReg5010Bits0_13(t.getReg4034Bits0_13());
      t.setReg5014Bits0_13(t.getReg403CBits0_13());
    }
    t.setReg4024Bits3_29(static_cast<uint32_t>(outStride));
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
    t.setReg504CBits3_29(static_cast<uint32_t>(gap));
    t.setReg5048Bits19_13(static_cast<uint32_t>(wOut - pSizes[3]));
    t.setReg5018TensorAddress(pA->getName(), static_cast<uint32_t>(nA * batchBytes + inByteOffset), 0, 0, 0);
    const int64_t outByte =
        bytes * (pOffsets[1] * outStride + pixelOffset * atomElems + outStride * cAligned * batchIndex);
    t.setReg4020TensorAddress(pOut->getName(), static_cast<uint32_t>(outByte), 0, 0, 0);
  }
  if (!pB)
    return;
  const int64_t bBytes = pB->data ? static_cast<int64_t>(pB->data->size) : 0;
  operandOffset = static_cast<uint32_t>((bBytes / std::max<int64_t>(batchB, 1)) * nB);
  const int64_t opBase = nB * batchBytes + inByteOffset;
  if (mode == kBroadcastFull) {
    const bool depthwise = t.getReg100CBits0_3() == 3;
    const std::pair<int, int> atoms = ctx->splitKernelAtoms(depthwise, p.bits, !cubeDefined(), 0);
    if (cubeDefined() && atoms.first == 2) {
      t.setReg5044Bits4_1(0);
      t.setReg5018TensorAddress(pB->getName(), static_cast<uint32_t>(opBase), 0, 0, 0);
      t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(opBase + inStride * atomBytes), 0, 0, 0);
      t.setReg506CBits4_28(static_cast<uint32_t>(inStride + gap));
      t.setReg504CBits3_29(static_cast<uint32_t>(inStride + gap));
      t.setReg5048Bits19_13(static_cast<uint32_t>(wOut - pSizes[3]));
      t.setReg5044Bits8_3(5);
      t.setReg400CBits31_1(0);
    } else {
      t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(opBase), 0, 0, 0);
      t.setReg506CBits4_28(static_cast<uint32_t>(gap));
    }
    t.setReg5010Bits16_13(static_cast<uint32_t>(wOut - pSizes[3]));
  } else if (mode == kBroadcastChannel) {
    const int64_t channel = pOffsets[1] + cAligned * nB;
    if (t.getReg5034Bits0_1() == 0 && pAdjust3)
      t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(bytes * channel), 0, 0, 0);
    auto units = [](uint32_t x) { return 2 * (x & 1u) + ((x >> 1) & 1u) + ((x >> 2) & 1u) + ((x >> 3) & 1u); };
    const uint32_t s2 = t.getReg5028Bits1_3();
    if (s2 != 0 && pAdjust12.second)
      t.setReg502CTensorAddress(pB->getName(), static_cast<uint32_t>(units(s2) * 2 * channel), 0, 0, 0);
    const uint32_t s1 = t.getReg501CBits1_3();
    if (s1 != 0 && pAdjust12.first)
      t.setReg5020TensorAddress(pB->getName(), static_cast<uint32_t>(units(s1) * 2 * channel), 0, 0, 0);
  }
}

// ------------------------------------------------------------------ scale

static void setFloats(onnc::Tensor* pTensor, const std::vector<float>& pValues) {
  pTensor->setKind(onnc::Value::kFloat);
  pTensor->quantized = false;
  pTensor->dims = {static_cast<int64_t>(pValues.size())};
  pTensor->data->allocate(pValues.size() * sizeof(float), kCpuMemory, 0);
  pTensor->data->size = pValues.size() * sizeof(float);
  std::memcpy(pTensor->data->bytes(), pValues.data(), pTensor->data->size);
}

int32_t EltwiseStageConfigurator::computeScaleTensor(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                onnc::Tensor* pScale, uint8_t pOp) {
  if (!pA->quantized || (pOp != kOpMul && !pB->quantized))
    return 0;
  QELVRegisterTask& t = *task;
  const size_t na = std::max<size_t>(pA->scale.size(), 1);
  const size_t nb = std::max<size_t>(pB->scale.size(), 1);
  const size_t n = std::max(na, nb);
  auto aScale = [&](size_t i) { return pA->scale.empty() ? 1.0f : pA->scale[i % na]; };
  auto bScale = [&](size_t i) { return pB->scale.empty() ? 1.0f : pB->scale[i % nb]; };
  // Every scale of a per-channel set is written, not only the first.
  std::vector<float> s(n, 0.0f);
  if (cubeDefined()) {
    const int32_t mult = static_cast<int16_t>(t.getReg4084Bits0_16());
    const uint32_t shift = t.getReg4088Bits0_12();
    if (mult == 1 && shift == 0) {
      uint32_t w;
      if (t.getReg4060Bits4_1() == 1) {
        t.setReg4060Bits0_1(0);
        t.setReg4060Bits4_1(0);
        t.setReg4068Bits16_16(0x4000);
        w = 14;
      } else {
        w = std::min(std::min<uint32_t>(t.getReg4068Bits8_6(), 14), t.getReg4010Bits10_6());
        t.setReg4068Bits8_6(t.getReg4068Bits8_6() - w);
        t.setReg4010Bits10_6(t.getReg4010Bits10_6() - w);
      }
      t.setReg4088Bits0_12(w);
      for (size_t i = 0; i < n; ++i)
        s[i] = std::ldexp(1.0f, -static_cast<int>(w)) * aScale(i);
    } else {
      for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(std::ldexp(1.0, -static_cast<int>(shift)) * mult * aScale(i));
    }
  } else if (pOp == kOpMul) {
    const bool scalar = elementCount(*pB) == 1;
    for (size_t i = 0; i < n; ++i)
      s[i] = (scalar ? firstNumber(pB) : bScale(i)) * aScale(i);
  } else if (pOp == kOpAdd || pOp == kOpMax) {
    const bool working = pB->kind() != onnc::Value::kFloat && !isConstTensor(*pB);
    for (size_t i = 0; i < n; ++i)
      s[i] = working ? sumWorkingScale(aScale(i), bScale(i)) : bScale(i);
  }
  setFloats(pScale, s);
  return 0;
}

} // namespace qelv
