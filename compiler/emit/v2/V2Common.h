//===- V2Common.h - Figures and small helpers of the V2 emitters ----------===//
//
// The V2 figures the element-wise, precision and data-movement emitters use
// (ALU codes, the convert code), the tensor facts they read (first data
// word, constness, quantisation) and the fixed-point form of a scale.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_V2_LIB_V2COMMON_H
#define QELVC_EMIT_V2_LIB_V2COMMON_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qelv {
namespace v2 {

// The ALU codes (kAluAdd, ...) are the stage's shared ones of
// qelv/emit/EltwiseCodes.h.
/// 0x400C bits 1-2 of an element-wise task.
const int kConvertCode = 2;

/// Bounds of one data-movement task that the target block does not name
/// apart from the cube: the surfaces of one walk ("notch_limit") and the
/// channel groups of one walk share the 13-bit cube fields (8192 on V2).
inline int32_t notchLimit(const QELVTargetContext& pContext) { return pContext.tileChannels(); }
inline int32_t groupLimit(const QELVTargetContext& pContext) { return pContext.tileChannels(); }

/// (multiplier, shift) with pValue ~ multiplier x 2^-shift, the multiplier
/// in 16 bits (qelv::floatToFixed16 as a pair).
inline std::pair<int16_t, int32_t> floatToFixed16(float pValue) {
  std::pair<int16_t, int32_t> fixed;
  qelv::floatToFixed16(fixed.first, fixed.second, pValue);
  return fixed;
}

// The tensor facts (firstWord, dimOr1, scaleOf, ...) are the shared ones of
// qelv/emit/TensorFacts.h.

/// The multi-core tags of a task: the core count of its task set, the mask
/// of the cores (1, 3 or 7) and the core that runs it.
inline void setTaskCores(QELVRegisterTask& pTask, int32_t pCount, int32_t pMask, int32_t pIndex) {
  pTask.core = pCount;
  pTask.surfaceMask = pMask;
  pTask.surfaceIndex = pIndex;
}

/// The core configurations of a multi-core build: 1, then 2 and 3 when the
/// model core mode asks for them.
inline std::vector<int32_t> coreCounts(const QELVTargetContext& pContext) {
  std::vector<int32_t> counts{1};
  if (pContext.useCoreMode && (pContext.modelCoreMode & 2))
    counts.push_back(2);
  if (pContext.useCoreMode && (pContext.modelCoreMode & 4))
    counts.push_back(3);
  return counts;
}

/// Where the parts of a split axis begin and how far each tile steps: the
/// first parts take one remainder unit more.
struct CoreParts {
  bool active = false; ///< tiles of this axis go to the cores by position
  int32_t base = 0, r1 = 0, r2 = 0, b1 = 0, b2 = 0;

  CoreParts(int32_t pLimit, int32_t pSize, int32_t pRem, int32_t pExtent, int32_t pCores,
            bool pActive)
      : active(pActive) {
    if (!active)
      return;
    base = std::min(pLimit, pSize);
    const int32_t e = pRem != 0 ? (pExtent % (pCores * pSize)) / pRem : 0;
    r1 = e >= 1 ? pRem : 0;
    r2 = e >= 2 ? pRem : 0;
    b1 = pSize + r1;
    b2 = 2 * pSize + e * pRem;
  }
  /// The core of a tile starting at pStart, and the step to the next one.
  int32_t core(int32_t pStart, int32_t& pStep) const {
    if (pStart < b1) {
      pStep = base + r1;
      return 0;
    }
    if (pStart < b2) {
      pStep = base + r2;
      return 1;
    }
    pStep = base;
    return 2;
  }
};


/// The quantisation mode integer of a tensor (0 by default).
inline int32_t quantModeOf(const onnc::Tensor* pTensor) { return pTensor->qmode; }

} // namespace v2
} // namespace qelv

#endif
