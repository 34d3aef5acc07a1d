//===- QELVTargetContext.cpp - Stores, atomics, precision, CBUF banks -----===//
#include <qelv/QELVTargetContext.h>

#include "BackendDiag.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/BackendServices.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using qelv::backend::fatal;

namespace {

// Turns the hardware figures inherited from QELVTargetParams into channel atoms, precision codes,
// paddings, CBUF bank counts, weight layouts and tile sizes, and keeps the operators and tensors
// of one compilation. The sizing methods share one path: an element width picks an atomic through
// getAtomicC, getAtomicK or getDepthwiseAtomic, and paddings, bank counts and tiles are built from
// it by integer division. The parameter block must be filled before any of them runs, because
// atom_bits and cbuf_entry_bytes serve as divisors. Results are plain integers in elements, bytes,
// entries or banks, so check the unit before combining two of them. Requests the hardware cannot
// meet mostly end in fatal(), which does not come back.
int roundUp(int x, int n) { return ((x + n - 1) / n) * n; }
// The mask form needs n to be a power of two: maskUp(35, 16) is 50 & -16 = 48. For other divisors
// use roundUp, which divides.
int maskUp(int x, int n) { return (x + n - 1) & (-n); }
int ceilDiv(int x, int n) { return (x + n - 1) / n; }

/// Integer part of log2(pRatio) + 0.0001, in double precision (0 for a
/// ratio below 1).
int log2Floor(int pRatio) {
  if (pRatio < 1)
    return 0;
  // The small addend keeps an exact power of two from truncating to the exponent below when the
  // logarithm lands a hair under a whole number.
  return static_cast<int>(std::log2(static_cast<double>(pRatio)) + 0.0001);
}

} // namespace

// The parameters become the base part of the object, which is why the methods read atom_bits or
// cbuf_entry_bytes as their own fields. pParams therefore has to be filled in before this runs.
QELVTargetContext::QELVTargetContext(const QELVTargetParams& pParams,
                                     const QELVTargetOptions& pOptions)
    : QELVTargetParams(pParams), targetName(pOptions.targetName),
      targetString(pOptions.targetString), requestType(pOptions.requestType),
      onnxOpt(pOptions.onnxOpt), useCoreMode(pOptions.useCoreMode),
      multiSurface(pOptions.multiSurface), dumpDir(pOptions.dumpDir),
      outputPath(pOptions.outputPath), compress(pOptions.compress),
      convArithFuse(pOptions.convArithFuse), globalFuse(pOptions.globalFuse),
      modelCoreMode(pOptions.modelCoreMode), modelType(pOptions.modelType),
      normalizations(pOptions.normalizations) {}

// Clears operators first, then tensors, then lets go of the model, so this order holds however the
// members are declared. The remaining maps go with the ordinary member destruction after the body.
QELVTargetContext::~QELVTargetContext() {
  operatorMap.clear();
  tensorMap.clear();
  model.reset();
}

// ---------------------------------------------------------------- stores
std::shared_ptr<qelv::QELVRegisterTask> QELVTargetContext::createRegisterTask() const {
  auto factory = qelv::backendServices().createRegisterTask;
  // The factory comes from the backend services table and may be unset, in which case asking for a
  // register task ends the compilation here.
  if (!factory)
    onnc::fatalError("the register tasks are not part of this library");
  return factory(qelv::generationOfType(target_type), true);
}

// emplace does not overwrite: recording the same key again leaves the first operator in place.
// addTensor and addLutTensor behave the same way.
void QELVTargetContext::recordOperator(OperatorKey pOp,
                                       const std::shared_ptr<qelv::QELVOperator>& pNpuOp) {
  operatorMap.emplace(pOp, pNpuOp);
}

// An operator with no entry in supportMap counts as unsupported, just like one entered as false.
bool QELVTargetContext::isOperatorSupported(OperatorKey pOp) const {
  auto it = supportMap.find(pOp);
  return it != supportMap.end() && it->second;
}

void QELVTargetContext::addTensor(const std::string& pName,
                                  const std::shared_ptr<qelv::QELVTensor>& pTensor) {
  tensorMap.emplace(pName, pTensor);
}

// Keeps two records. A repeated name leaves the first tensor in constTensorMap, yet
// constTensorList still gains another pair, so several operators can be listed for one constant.
void QELVTargetContext::addConstTensor(const std::string& pName,
                                       const std::shared_ptr<qelv::QELVTensor>& pTensor,
                                       OperatorKey pOp) {
  constTensorMap.emplace(pName, pTensor);
  constTensorList.emplace_back(pOp, pName);
}

void QELVTargetContext::addLutTensor(const std::string& pName,
                                     const std::shared_ptr<qelv::QELVTensor>& pTensor) {
  lutTensorMap.emplace(pName, pTensor);
}

// Looks in tensorMap alone; constants and LUT tensors live in their own maps and are not found
// here. A missing name gives null.
std::shared_ptr<qelv::QELVTensor> QELVTargetContext::findTensor(const std::string& pName) const {
  auto it = tensorMap.find(pName);
  return it == tensorMap.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- atomics
int QELVTargetContext::getAtomicC(int pBits) const {
  // A listed width can still have no atomic on some generation, so callers that divide by the
  // result test it for zero or less first, as getLinePadding does.
  switch (pBits) {
  case 4: return atomic_c_4;
  case 8: return atomic_c_8;
  case 16: return atomic_c_16;
  case 32: return atomic_c_32;
  default: fatal(1, "Unsupport tyep bits %d", pBits);
  }
}

int QELVTargetContext::getAtomicK(int pBits) const {
  switch (pBits) {
  case 4: return atomic_k_4;
  case 8: return atomic_k_8;
  case 16: return atomic_k_16;
  case 32: return atomic_k_32;
  default: fatal(1, "Unsupport tyep bits %d", pBits);
  }
}

// There is no 4-bit depthwise case, so that width ends in fatal() here although getAtomicC and
// getAtomicK accept it.
int QELVTargetContext::getDepthwiseAtomic(int pBits) const {
  switch (pBits) {
  case 8: return dw_atomic_8;
  case 16: return dw_atomic_16;
  case 32: return dw_atomic_32;
  default: fatal(1, "Unsupport tyep bits %d for depthwise", pBits);
  }
}

int QELVTargetContext::getOutputAtomic(bool pDepthwise, int pBytes) const {
  return pDepthwise ? getDepthwiseAtomic(8 * pBytes) : getAtomicK(8 * pBytes);
}

// Elements in one atom: with 128-bit atoms, 2-byte data gives 8. pBytes must be at least 1.
int QELVTargetContext::atomElements(int pBytes) const {
  // Lite counts 4-byte elements as if they were 16 bits wide: 64 / 16 = 4 per atom, where the
  // general formula would give 2.
  if (target_type == qelv::kTargetLite && pBytes == 4)
    return atom_bits / 16;
  return (atom_bits / 8) / pBytes;
}

// Encodes how many data atoms make up one channel atomic, minus one, so ratios 1 to 8 map to codes
// 0 to 7. On v2 an 8-bit kernel atomic of 32 over 16 elements per atom gives code 1, and the
// depthwise atomic of 64 gives 3.
int QELVTargetContext::getAtomicRatioCode(int pAtomicBits, int pDataBits, bool pDepthwise) const {
  const int c = pDepthwise ? getDepthwiseAtomic(pAtomicBits) : getAtomicK(pAtomicBits);
  const int d = atomElements(pDataBits / 8);
  // With no elements per atom the ratio counts as 0 and the code becomes -1, which the range check
  // below rejects.
  const int code = (d ? c / d : 0) - 1;
  if (code < 0 || code > 7)
    fatal(1, "config size_e: %d, NPU not support!", code);
  return code;
}

int QELVTargetContext::getConvertChannelAlign(int pInputBits, int pOutputBits) const {
  auto width = [this](int pBits) {
    const int bytes = pBits / 8;
    return (target_type == qelv::kTargetLite && bytes == 4) ? 2 : bytes;
  };
  const int ratio = atomElements(width(pInputBits)) / atomElements(width(pOutputBits));
  if (ratio > 8)
    fatal(1, "config size_e: %d, NPU not support!", ratio - 1);
  // Narrowing conversions give a ratio of 0, clamped to 0 here. Widening int8 to 16 bits with
  // 128-bit atoms gives 16 / 8 = 2, so the result is 1.
  return std::max(ratio - 1, 0);
}

// ---------------------------------------------------------------- precision
QELVPrecisionInfo QELVTargetContext::getPrecisionInfo(int pElemType) const {
  int slot = 0, bits = 0;
  switch (pElemType) {
  case 1: slot = kSlotFloat32; bits = 32; break;
  case 3: slot = kSlotInt8; bits = 8; break;
  case 5: slot = kSlotInt16; bits = 16; break;
  case 6: slot = kSlotInt32; bits = 32; break;
  case 10: slot = kSlotFloat16; bits = 16; break;
  case 16: slot = kSlotBfloat16; bits = 16; break;
  default: fatal(1, "Not Support Dtype: %d. please check precision!", pElemType);
  }
  // One slot indexes all three code tables, so they have to list the precision kinds in the same
  // order.
  QELVPrecisionInfo info;
  info.bits = bits;
  info.bytes = bits / 8;
  info.stage_code = stage_code[slot];
  info.prec_code = prec_code[slot];
  info.width_code = width_code[slot];
  return info;
}

QELVPrecisionInfo QELVTargetContext::getPrecisionInfoByCode(int pCode) const {
  // Negative codes are refused before the search because Lite fills two prec_code slots with -1,
  // and a lookup of -1 would match them.
  if (pCode < 0)
    fatal(1, "Not support prec type: %d", pCode);
  // Pairs each slot with the element type that getPrecisionInfo takes. The first match wins when
  // slots share a code.
  static const int s_Order[][2] = {{kSlotInt8, 3},    {kSlotInt16, 5},     {kSlotInt32, 6},
                                   {kSlotFloat16, 10}, {kSlotBfloat16, 16}, {kSlotFloat32, 1}};
  for (const auto& entry : s_Order)
    if (prec_code[entry[0]] == pCode)
      return getPrecisionInfo(entry[1]);
  // Codes of the kinds no element type selects (the 4-bit kind, the last
  // 32-bit one) are valid codes of the generation too.
  static const int s_Kinds[][2] = {{kSlotInt4, 4}, {kSlotLast, 32}};
  for (const auto& kind : s_Kinds) {
    if (prec_code[kind[0]] == pCode) {
      QELVPrecisionInfo info;
      info.bits = kind[1];
      // Four bits would round down to 0 bytes; the minimum of 1 keeps later divisions by bytes
      // valid.
      info.bytes = std::max(1, kind[1] / 8);
      info.stage_code = stage_code[kind[0]];
      info.prec_code = prec_code[kind[0]];
      info.width_code = width_code[kind[0]];
      return info;
    }
  }
  fatal(1, "Not support prec type: %d", pCode);
}

// Expects a stage code, not a prec_code. The two tables differ on Lite, so the values are not
// interchangeable.
bool QELVTargetContext::isIntPrecision(int pCode) const {
  return pCode == stage_code[kSlotInt4] || pCode == stage_code[kSlotInt8] ||
         pCode == stage_code[kSlotInt8b] || pCode == stage_code[kSlotInt16] ||
         pCode == stage_code[kSlotInt32];
}

int QELVTargetContext::getPrecisionClass(QELVPrecisionInfo pInfo) const {
  if (target_type != qelv::kTargetT3 && target_type != qelv::kTargetT4)
    return 0;
  if (pInfo.prec_code == prec_code[kSlotInt4])
    return 1;
  if (pInfo.prec_code == prec_code[kSlotInt8])
    return 2;
  // This comparison relies on the numeric order of the codes. The int4 and int8 tests have to come
  // first, so that it sorts just what they leave.
  if (pInfo.prec_code > prec_code[kSlotBfloat16])
    return 4;
  return 3;
}

// ---------------------------------------------------------------- padding
int QELVTargetContext::getLinePadding(bool pDepthwise, int pChannels, int pBytes) const {
  // Padding happens in two steps: channels are rounded up to whole atoms, then a remainder that
  // does not fill the channel atomic is widened to a quarter, half or whole CBUF entry. On v2, 35
  // depthwise int8 channels become 48, and the remainder of 48 needs the whole 64-element entry,
  // so the padding is 13 + 16 = 29.
  const int ae = (atom_bits / 8) / ((8 * pBytes + 7) / 8);
  const int aligned = maskUp(pChannels, ae);
  const int atomic = pDepthwise ? getDepthwiseAtomic(8 * pBytes) : getAtomicC(8 * pBytes);
  // Stops before the modulo below would divide by a missing atomic.
  if (atomic <= 0)
    fatal(1, "%s has no %schannel atomic for %d-bit data", name.c_str(),
          pDepthwise ? "depthwise " : "input-", 8 * pBytes);
  const int rem = aligned % atomic;
  if (rem == 0)
    return aligned - pChannels;
  const int r = cbuf_entry_bytes / pBytes;
  // Taking at least a quarter entry limits k to 2, and taking at least rem ensures that the chosen
  // group can hold the remainder.
  const int q = std::max(r / 4, rem);
  const int k = log2Floor(r / q);
  const int group = r / (1 << k);
  return (aligned - pChannels) + (group - rem);
}

int QELVTargetContext::getWeightAlignPadding(bool pDepthwise, int pCount, int pBits) const {
  if (pDepthwise)
    return 0;
  const int atomic = getAtomicC(pBits);
  // n is how many channel atomics fit in one CBUF entry. For 8-bit data on v2 that is 64 / 32 = 2,
  // so 5 kernels get 1 of padding; at 16 bits n is 1 and nothing is added.
  const int n = atomic > 0 ? (cbuf_entry_bytes / (pBits / 8)) / atomic : 0;
  return n > 0 ? maskUp(pCount, n) - pCount : 0;
}

namespace {
/// The padded [N, C] matrix of a fully-connected weight: channel atoms e
/// (with the extra atoms that fill an entry) and row entries f.
struct FcMatrix {
  // d is the elements per CBUF entry and a the elements per channel atom, so the padded matrix
  // measures a * e channels by d * f rows.
  int d, a, e, f;
};

FcMatrix fcMatrix(int pN, int pC, int pEntryElems, int pAtomElems) {
  FcMatrix m;
  m.d = pEntryElems;
  m.a = pAtomElems;
  m.e = roundUp(pC, m.a) / m.a;
  m.f = roundUp(pN, m.d) / m.d;
  // Channel atoms must end on an entry boundary. With 64-element entries and 16-element atoms, 20
  // channels take 2 atoms, which fill 32 elements; 2 more atoms complete the entry and e becomes
  // 4.
  const int filled = (m.a * m.e) % m.d;
  const int g = filled == 0 ? (m.a == 0 ? 1 : 0) : (m.d - filled) / m.a;
  m.e += g;
  return m;
}
} // namespace

// The answer is in pPadOut, channel padding first and row padding second; the return value is 0 on
// every path. A shape that is not a matrix leaves pPadOut as it was, so the caller must set it
// beforehand.
int QELVTargetContext::getFcWeightLayout(const Shape& pShape, Shape& pPadOut, int pBits) const {
  const bool matrix = pShape.size() == 2 || (pShape.size() == 4 && pShape[2] == 1 && pShape[3] == 1);
  if (!matrix)
    return 0;
  const int n = pShape[0], c = pShape[1];
  const FcMatrix m = fcMatrix(n, c, cbuf_entry_bytes / (pBits / 8),
                              (atom_bits / 8) / ((pBits + 7) / 8));
  pPadOut.resize(2, 0);
  pPadOut[0] = m.a * m.e - c;
  pPadOut[1] = m.d * m.f - n;
  return 0;
}

// ---------------------------------------------------------------- CBUF banks
int QELVTargetContext::getWeightBankCount(bool pNarrow, int pKernelW, int pKernelH, int pChannels,
                                          int pBytes, bool pQuad) const {
  const int k = pBytes == 1 ? atomic_k_8 : atomic_k_16;
  // m is the number of kernels to hold at once; pQuad takes precedence over pNarrow. On v2 the
  // general int8 case holds 2 * 32 = 64 kernels, so a 3x3 kernel over 64 channels asks for 36864
  // bytes.
  const int m = pQuad ? 4 : (pNarrow ? 2 : 2 * k);
  return std::max(2, ceilDiv(pKernelW * m * pKernelH * pChannels * pBytes, getCbufBankBytes()));
}

std::pair<int, int> QELVTargetContext::getWeightBankUsage(bool pDepthwise, int pKernelW,
                                                          int pKernelH, int pKernels,
                                                          int pChannels, int pBytes,
                                                          bool pPair) const {
  int m = 2;
  if (!pPair) {
    if (pDepthwise) {
      m = 1;
    } else {
      const int n = (cbuf_entry_bytes / pBytes) / getAtomicC(8 * pBytes);
      m = roundUp(pKernels, n);
    }
  }
  const int total = roundUp(pKernelW * pKernelH * pChannels * m * pBytes, atom_bits / 8);
  const int bank = getCbufBankBytes();
  // The first result is the banks needed, rounded up, and the second is the zero-based position of
  // the last byte in the last bank. With a total of 100 and a bank of 32, x is 131 and the pair is
  // {4, 3}.
  const int x = total + bank - 1;
  return {x / bank, x % bank};
}

int QELVTargetContext::getConvWeightBanks(bool pDepthwise, int pKernelW, int pKernelH,
                                          int pChannels, int pKernels, int pBytes,
                                          bool pPair) const {
  const int l = pBytes == 1 ? atomic_k_8 : atomic_k_16;
  int kk = 0, m = 0;
  if (pPair && pDepthwise) {
    kk = 2;
    m = 2;
  } else if (pPair) {
    kk = pKernels;
    m = 2;
  } else if (pDepthwise) {
    kk = 1;
    m = 1;
  } else {
    const int n = (cbuf_entry_bytes / pBytes) / getAtomicC(8 * pBytes);
    kk = roundUp(pKernels, n);
    // kk is the padded kernel count and m the part held at one time, at most one kernel atomic.
    // Their quotient, groups, says how many loads the weights take.
    m = std::min(kk, l);
  }
  const int bytesTotal = pKernelW * pKernelH * pChannels * m * pBytes;
  // Lite counts by bytes alone and skips the rules on groups and leftover entries below.
  if (target_type == qelv::kTargetLite)
    return ceilDiv(bytesTotal, getCbufBankBytes());
  const int entries = ceilDiv(bytesTotal, cbuf_entry_bytes);
  const int groups = ceilDiv(kk, m);
  const int banks = ceilDiv(entries, cbuf_bank_entries);
  if (groups == 1)
    return banks;
  // Weights that arrive in several groups get at least two banks, even when one group fits in a
  // single bank.
  if (banks < 2)
    return 2;
  const int rem = entries % cbuf_bank_entries;
  if (rem == 0 || cbuf_bank_entries % rem == 0)
    return banks;
  // A leftover that does not divide the bank evenly can cost one more bank. On v2, 96 int8 kernels
  // of 3x3x160 form 3 groups of 720 entries: 2 banks with 208 entries over, and 3 * 208 reaches
  // 512, so 3 banks result.
  return groups * rem >= cbuf_bank_entries ? banks + 1 : banks;
}

int QELVTargetContext::getCbufLineCount(bool pDouble, int pSelector, QELVPrecisionInfo pInfo) const {
  if (target_type != qelv::kTargetT3 && target_type != qelv::kTargetT4)
    return 0;
  // The sign of pSelector alone picks the element count: negative for a plain atom, positive for
  // the depthwise atomic, zero for the kernel atomic. For int8 on T3 with zero, 16 / 4 = 4 units
  // give 3, or 7 when doubled.
  const int e = pSelector < 0   ? (atom_bits / 8) / pInfo.bytes
                : pSelector > 0 ? getDepthwiseAtomic(pInfo.bits)
                                : getAtomicK(pInfo.bits);
  const int q = e / cbuf_line_unit;
  return pDouble ? 2 * q - 1 : q - 1;
}

// Rounds the channels that fit down to whole kernel atomics, or to half of one when less than one
// fits; -1 means that not even half fits. With an atomic of 32, room for 100 gives 96, 20 gives 16
// and 10 gives -1.
int QELVTargetContext::getTileChannels(int pBanks, int pDivisor, int pBytes) const {
  const int a = getCbufBankBytes() * pBanks / pDivisor;
  const int k = getAtomicK(8 * pBytes);
  if (a >= k)
    return (a / k) * k;
  if (2 * a < k)
    return -1;
  return (a / (k / 2)) * k / 2;
}

int QELVTargetContext::getTileChannelsAtLeast(int pBanks, int pDivisor, int pMinimum,
                                              int pBytes) const {
  const int a = getCbufBankBytes() * pBanks / pDivisor;
  const int k = getAtomicK(8 * pBytes);
  // A minimum no larger than one atomic is met with the unrounded room: for an atomic of 32, room
  // 20 and minimum 8 give 20, where getTileChannels would give 16.
  if (a >= pMinimum && pMinimum <= k)
    return a;
  return getTileChannels(pBanks, pDivisor, pBytes);
}

// ---------------------------------------------------------------- kernels
std::pair<int, int> QELVTargetContext::splitKernelAtoms(bool pDepthwise, int pBits, bool pWhole,
                                                        int pFallback) const {
  // The pair is the whole atoms and the bits left over, except here, where the second value is
  // simply pBits.
  if (pWhole)
    return {1, pBits};
  int x = 0;
  if (pDepthwise) {
    x = 8 * cbuf_entry_bytes;
  } else {
    // Unlike getAtomicK, a width that is not listed falls back to the caller's value instead of
    // ending the compilation.
    int atomic = pFallback;
    switch (pBits) {
    case 4: atomic = atomic_k_4; break;
    case 8: atomic = atomic_k_8; break;
    case 16: atomic = atomic_k_16; break;
    case 32: atomic = atomic_k_32; break;
    default: break;
    }
    x = pBits * atomic;
  }
  return {x / atom_bits, x % atom_bits};
}

int QELVTargetContext::getKernelGroupSize(bool pDepthwise, int pCount, int pBits) const {
  const int d = atom_bits / pBits;
  const int need = roundUp(pCount, d);
  int r = pDepthwise ? getDepthwiseAtomic(pBits) : getAtomicC(pBits);
  // Halves the group while half of it still holds the rounded count, but not below a quarter
  // entry. On v2, 10 int8 kernels round to 16 and shrink the atomic from 32 to 16; 20 kernels keep
  // 32.
  while (r / 2 >= need && r > (cbuf_entry_bytes / (pBits / 8)) / 4)
    r /= 2;
  return r;
}

// pOut needs room for two values and is written in the two cases below alone. Any other
// combination, such as a 2-D shape on v2, leaves it untouched, and the return value is 0 either
// way.
int QELVTargetContext::getFcTiling(bool pDepthwise, uint8_t pIndex, const Shape& pShape, int* pOut,
                                   int pBits, bool pFlag) const {
  const int epe = cbuf_entry_bytes / (pBits / 8);
  // pIndex names the kernel axis and 1 - pIndex the channel axis, so it has to be 0 or 1.
  if (pShape.size() == 4 && !pFlag && pIndex <= 1) {
    int k = std::min(pShape[pIndex], getAtomicK(pBits));
    if (!pDepthwise)
      k = maskUp(k, epe / getAtomicC(pBits));
    pOut[0] = getKernelGroupSize(pDepthwise, pShape[1 - pIndex], pBits);
    pOut[1] = k;
  } else if ((target_type == qelv::kTargetT3 && (pShape.size() == 2 || pFlag)) ||
             (target_type == qelv::kTargetT4 && pShape.size() == 4 && pFlag)) {
    pOut[0] = (atom_bits / 8) / ((pBits + 7) / 8);
    pOut[1] = epe;
  }
  return 0;
}

// Counts padded elements, not bytes: getTensorMemSize multiplies the result by the element size.
// Shapes that match no layout give 0.
int QELVTargetContext::getFcWeightBytes(bool pDepthwise, uint8_t pIndex, const Shape& pShape,
                                        int pLayout, int pBits, bool pPacked, bool pPlain) const {
  const int epe = cbuf_entry_bytes / (pBits / 8);
  if ((pShape.size() == 2 || pPlain) && pShape.size() >= 2) {
    const FcMatrix m = fcMatrix(pShape[0], pShape[1], epe, (atom_bits / 8) / ((pBits + 7) / 8));
    return m.f * m.e * m.d * m.a;
  }
  if (pShape.size() != 4 || pIndex > 1)
    return 0;
  int m = 0, h = 0, l = 0, o = 0;
  // Layout 5 keeps the plane in the first two dimensions and the channels in the last two; the
  // other layouts have them the other way round.
  if (pLayout == 5) {
    m = pShape[0];
    h = pShape[1];
    const int lc = pShape[pIndex + 2];
    l = lc + getLinePadding(pDepthwise, lc, pBits / 8);
    const int oc = pShape[3 - pIndex];
    o = oc + getWeightAlignPadding(pDepthwise, oc, pBits);
  } else {
    m = pShape[2];
    h = pShape[3];
    const int lc = pShape[1 - pIndex];
    l = lc + getLinePadding(pDepthwise, lc, pBits / 8);
    const int oc = pShape[pIndex];
    o = oc + (pDepthwise ? 0 : maskUp(oc, epe / getAtomicC(pBits)) - oc);
  }
  // The packed form takes the channel side as 4 and rounds the total to whole atoms. On v2, 5 int8
  // kernels of 3x3 are padded to 6, and 9 * 4 * 6 = 216 becomes 224.
  if (pPacked)
    return roundUp(m * h * 4 * o, atom_bits / pBits);
  return m * h * l * o;
}

// True when the kernel covers the whole input once: no pads, unit strides and dilations, and the
// same channels, height and width as the input. getTensorMemSize uses it to pick the kernel
// rounding on T4.
bool QELVTargetContext::isFullKernelConv(const onnc::ComputeOperator* pOp) const {
  if (!onnc::Conv::isKind(pOp) || pOp->getNumOfInputs() < 2)
    return false;
  const auto* conv = static_cast<const onnc::Conv*>(pOp);
  for (int64_t pad : conv->pads.value())
    if (pad != 0)
      return false;
  int64_t strides = 1, dilations = 1;
  for (int64_t s : conv->strides.value())
    strides *= s;
  for (int64_t d : conv->dilations.value())
    dilations *= d;
  if (strides != 1 || dilations != 1)
    return false;
  const auto* x = static_cast<const onnc::Tensor*>(pOp->getInput(0));
  const auto* w = static_cast<const onnc::Tensor*>(pOp->getInput(1));
  if (x->getNumOfDimensions() < 4 || w->getNumOfDimensions() < 4)
    return false;
  // Dimension 1 is compared too, so a grouped convolution, whose weights hold a fraction of the
  // input channels, does not qualify.
  for (size_t i = 1; i <= 3; ++i)
    if (w->dimension(i) != x->dimension(i))
      return false;
  return true;
}

// ---------------------------------------------------------------- free functions
namespace qelv {

bool isDepthwiseOperator(const onnc::ComputeOperator* pOp) {
  if (const onnc::Conv* conv = asConv(pOp))
    return isDepthwiseConv(*conv);
  if (const onnc::ConvTranspose* deconv = asConvTranspose(pOp))
    return isDepthwiseConvTranspose(*deconv);
  // A Resize counts as depthwise once it has more than four inputs.
  return onnc::Resize::isKind(pOp) && pOp->getNumOfInputs() > 4;
}

onnc::MemSize QELVTargetMemInfo::getTensorMemSize(const onnc::Tensor& pTensor) {
  return m_Context->getTensorMemSize(pTensor);
}

namespace {
template <typename T>
void assignData(onnc::Tensor& pTensor, const std::vector<T>& pValues) {
  static_assert(sizeof(T) == 4, "4-byte values");
  // A data holder already on the tensor is reused, so whoever shares it sees the new values too.
  if (!pTensor.data)
    pTensor.data = std::make_shared<QELVTensor>();
  const uint64_t bytes = pValues.size() * sizeof(T);
  if (pTensor.data->allocate(bytes, kCpuMemory, 0) != 0)
    backend::fatal(1, "cannot hold the %zu values of tensor %s", pValues.size(),
                   pTensor.getName().c_str());
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (bytes)
    std::memcpy(pTensor.data->bytes(), pValues.data(), bytes);
  // The tensor becomes one-dimensional whatever its shape was; an empty list gives it a single
  // dimension of 0.
  pTensor.setDimensions({static_cast<int64_t>(pValues.size())});
}
} // namespace

void assignTensorData(onnc::Tensor& pTensor, const std::vector<int32_t>& pValues) {
  assignData(pTensor, pValues);
}

void assignTensorData(onnc::Tensor& pTensor, const std::vector<float>& pValues) {
  assignData(pTensor, pValues);
}

} // namespace qelv
