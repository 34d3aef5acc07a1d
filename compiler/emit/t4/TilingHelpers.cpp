//===- TilingHelpers.cpp - T4 tiling and element-wise scale helpers -------===//
//
// How a convolution's input columns are cut into tiles whose rows fit the
// data banks, how a task's rows shrink to an even output row count, the
// even split of pooling counts, the half-precision reciprocal of average
// pooling, and the output scale of an element-wise stage.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/t4/T4Emitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace t4 {

namespace {

// An empty list sums to 0, so pads that hold no values count as no padding in isFullWindowConv.
int64_t sumOf(const onnc::IntsAttr& pList) {
  int64_t s = 0;
  for (size_t i = 0; i < pList.size(); ++i)
    s += pList.at(i);
  return s;
}

// An empty list gives 1, so strides or dilations that hold no values count as all ones.
int64_t productOf(const onnc::IntsAttr& pList) {
  int64_t p = 1;
  for (size_t i = 0; i < pList.size(); ++i)
    p *= pList.at(i);
  return p;
}

} // namespace

// True when the kernel covers the whole input exactly once. Both tensors are read as N, C, H, W:
// weight dims 2 and 3 must equal the input's height and width, and weight dim 1 must equal the
// input channels, which a grouped convolution does not meet.
bool isFullWindowConv(const onnc::Conv& pConv, const onnc::Tensor& pInput,
                      const onnc::Tensor& pWeight) {
  if (sumOf(pConv.pads) != 0 || productOf(pConv.strides) != 1 || productOf(pConv.dilations) != 1)
    return false;
  const std::vector<int64_t>& x = pInput.dims;
  const std::vector<int64_t>& w = pWeight.dims;
  if (x.size() < 4 || w.size() < 4)
    return false;
  return w[2] == x[2] && w[3] == x[3] && w[1] == x[1];
}

// Checks the operator type and input count before the casts; anything but a Conv with a weight
// input answers false.
bool isFullWindowConv(const onnc::ComputeOperator& pConv) {
  const auto* conv = dynamic_cast<const onnc::Conv*>(&pConv);
  if (!conv || pConv.getNumOfInputs() < 2)
    return false;
  return isFullWindowConv(*conv, *static_cast<const onnc::Tensor*>(pConv.getInput(0)),
                          *static_cast<const onnc::Tensor*>(pConv.getInput(1)));
}

// Returns column bounds in input pixels, starting with 0. A lone 0 means that no tile can hold
// even one kernel window; {0, W} means that the width needs no cut.
std::vector<int32_t> planConvColumnTiles(const QELVTargetContext& pContext,
                                         const std::vector<int32_t>& pInput,
                                         const std::vector<int32_t>& pKernel,
                                         const std::vector<int32_t>& pOutput,
                                         const std::vector<int32_t>& pStrides,
                                         const std::vector<int32_t>& pPads,
                                         const std::vector<int32_t>& pDilations, int32_t pBytes,
                                         int32_t pChannels, int32_t pWeightBanks) {
  const int32_t H = pInput[2], W = pInput[3];
  const int32_t kh = pKernel[2], kw = pKernel[3];
  const int32_t Wo = pOutput[3];
  const int32_t sh = pStrides[0], sw = pStrides[1];
  const int32_t left = pPads[1], right = pPads[3];
  const int32_t dh = pDilations[0], dw = pDilations[1];
  const int32_t bits = 8 * pBytes;
  // Weights take their banks first and the data gets the rest. The product is 64-bit so that large
  // bank counts do not overflow.
  const int64_t budget =
      static_cast<int64_t>(pContext.cbuf_banks - pWeightBanks) * pContext.cbuf_bank_entries;
  auto entries = [&](int32_t w) { return pContext.getDatainEntries(w, pChannels, bits); };
  // The widest column count whose entries, times the rows, stay within the budget; 0 when not even
  // one column fits.
  auto fit = [&](int32_t rows) {
    for (int32_t w = W; w > 0; --w)
      if (static_cast<int64_t>(entries(w)) * rows <= budget)
        return w;
    return 0;
  };
  // The dilated kernel extent, capped at the input: a kernel of 3 with dilation 2 spans 5 rows.
  const int32_t ekh = std::min(H, (kh - 1) * dh + 1);
  const int32_t ekw = std::min(W, (kw - 1) * dw + 1);
  std::vector<int32_t> result{0};
  const int32_t w0 = std::min(fit(ekh), pContext.conv_tile_limit - 1);
  if (w0 < ekw)
    return result;
  // A width that fits the banks may still exceed the entry limit, and is then cut below.
  if (w0 >= W && entries(W) <= pContext.datain_entries_limit) {
    result.push_back(W);
    return result;
  }
  const int32_t wmax = pContext.fitWidthToDatainEntries(W, pChannels, bits);
  // Output columns that a tile of w input columns yields when its window needs e of them. With w =
  // 10, e = 3 and sw = 2 that is 4, starting at columns 0, 2, 4 and 6.
  auto colsFor = [&](int32_t w) {
    return [=](int32_t e) {
      const int32_t q = (w / sw) * sw;
      return ((e + q) - ((sw - 1 + e + q - w) / sw) * sw - e) / sw + 1;
    };
  };
  // The first round, at the fewest rows, fixes the tile count. Later rounds add one stride of rows
  // while that count still covers the output, since more rows leave narrower tiles.
  int32_t rows = ekh, tiles = 0;
  for (;;) {
    const int32_t w = std::min(fit(rows), wmax);
    auto cols = colsFor(w);
    // Padding supplies part of the window at the outer edges, so the first and last tiles need
    // fewer real columns than a middle one.
    const int32_t f = cols(ekw - left), m = cols(ekw), l = cols(ekw - right);
    const int32_t rest = std::max(0, Wo - f - l);
    if (m < 1) {
      rows -= sh;
      break;
    }
    // Middle tiles are rounded up and the two edge tiles added: Wo = 20 with f = l = 6 and m = 5
    // leaves 8 columns, hence 2 + 2 = 4 tiles.
    const int32_t n = (m - 1 + rest) / m + 2;
    if (tiles == 0) {
      tiles = n;
    } else if (n > tiles) {
      rows -= sh;
      break;
    }
    if (H <= rows) {
      rows = H;
      break;
    }
    rows += sh;
  }
  // A failed first round steps back below the kernel extent. The width and column counts are then
  // taken again, because the loop's last values belong to the refused row count.
  rows = std::max(rows, ekh);
  const int32_t w = std::min(fit(rows), wmax);
  auto cols = colsFor(w);
  const int32_t f = cols(ekw - left), m = cols(ekw), l = cols(ekw - right);
  int32_t a = 0;
  for (int32_t t = 0; t < tiles; ++t) {
    // a counts the output columns done so far, and the bound is where the next window starts. With
    // sw = 1, left = 1, f = 6 and m = 5 the bounds run 5, 10; neighbouring tiles share the
    // kernel's overlap.
    a += t == 0 ? f : (t == tiles - 1 ? l : m);
    result.push_back(sw * a - left);
  }
  return result;
}

// Lowers pRows until the output row count is even. For a first tile with kernel 3, stride 1 and
// top pad 1, 11 rows drop by 3 to 8 (7 output rows, odd), then to 7 (6 output rows), which is
// returned.
int32_t fitEvenOutputRows(int32_t pRows, int32_t pKh, int32_t pEffKh, int32_t pTopPad, int32_t pSh,
                          int32_t pSpare, int32_t pHeight, int32_t pOutHeight, int32_t pRowOffset,
                          int32_t pDone, bool pFirstTile, bool pFirstStep) {
  int32_t r = pRows;
  bool firstStep = pFirstStep;
  // Each round removes at least one row; a count that never turns even
  // stops at zero rows.
  while (r > 0) {
    const int32_t d = pKh - pSh + (pFirstTile ? pTopPad : 0);
    r = firstStep ? r - d : r - 1;
    // Input rows still available; a negative row offset counts as 0.
    const int32_t lim = pHeight - pSpare - std::max(pRowOffset, 0);
    int32_t n;
    if (r < lim)
      n = pFirstTile ? (r + pTopPad - pEffKh) / pSh + 1 : (r - pEffKh) / pSh + 1;
    else
      n = pFirstTile ? pOutHeight : pOutHeight - pDone;
    // A first tile that reaches the end of the input has no successor to align with, so an odd
    // count is accepted.
    if (n % 2 == 0 || (r >= lim && pFirstTile))
      return r;
    firstStep = false;
  }
  return std::max(r, 0);
}

// The parts add up to pTotal and differ by at most one, smaller ones first: 10 in 4 parts is 2, 2,
// 3, 3. pParts must be positive.
std::vector<int32_t> splitEvenly(int32_t pTotal, int32_t pParts) {
  const int32_t q = pTotal / pParts, r = pTotal % pParts;
  std::vector<int32_t> parts;
  // Division truncates towards zero, so a negative total leaves a negative remainder: -10 in 4
  // parts is -3, -3, -2, -2.
  if (r > 0) {
    parts.assign(static_cast<size_t>(pParts - r), q);
    parts.insert(parts.end(), static_cast<size_t>(r), q + 1);
  } else if (r < 0) {
    parts.assign(static_cast<size_t>(-r), q - 1);
    parts.insert(parts.end(), static_cast<size_t>(pParts + r), q);
  } else {
    parts.assign(static_cast<size_t>(pParts), q);
  }
  return parts;
}

// The addition raises the half's exponent field by 16: a count of 2 gives 0x3800 + 0x4000 =
// 0x7800.
int32_t poolReciprocalFp16(int32_t pCount) {
  const float x = static_cast<float>(1.0 / static_cast<double>(pCount));
  return static_cast<int32_t>(floatToHalfBits(x)) + 0x4000;
}

// Leaves pS untouched unless both inputs are quantized. The result is 0 on either path, so it does
// not tell the two apart.
int EltwiseConfigurator::computeOutputScale(const onnc::Tensor& pA, const onnc::Tensor& pB,
                                            onnc::Tensor& pS) const {
  if (!pA.quantized || !pB.quantized)
    return 0;
  pS.quantized = false;
  pS.setKind(onnc::Value::kFloat);
  const size_t n = std::max<size_t>(1, std::max(pA.scale.size(), pB.scale.size()));
  if (!pS.data)
    pS.data = std::make_shared<QELVTensor>();
  // Allocated before the scale is chosen, so that selectEltwiseOutputScale finds a buffer of at
  // least 4 bytes and keeps it.
  pS.data->allocate(4 * n, kCpuMemory, 0);
  // Every element carries the stage's scale (only the first is read).
  pS.dims = {static_cast<int64_t>(n)};
  float value;
  if (!task->queryBlock1Enabled()) {
    selectEltwiseOutputScale(pA, pB, pS);
    value = floatAt(&pS, 0);
  } else {
    // With the block enabled, the scale follows from the task's registers, which must be set by
    // now. The multiplier is signed 16-bit: scale 0.5, multiplier 3 and shift 1 give 0.75.
    const double m = static_cast<int16_t>(task->getReg4084Bits0_16());
    const double s = static_cast<double>(task->getReg4088Bits0_12());
    value = static_cast<float>((pA.scale.empty() ? 1.0 : pA.scale[0]) * m * std::pow(2.0, -s));
  }
  for (size_t i = 0; i < n; ++i)
    std::memcpy(pS.data->bytes() + 4 * i, &value, 4);
  return 0;
}

// Add can take its scale from the task's registers; Max uses the operands alone; other operations
// go to the base class.
int32_t EltwiseConfigurator::computeScaleTensor(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                onnc::Tensor* pScale, uint8_t pOp) {
  if (pOp == kOpAdd)
    return computeOutputScale(*pA, *pB, *pScale);
  if (pOp != kOpMax)
    return EltwiseStageConfigurator::computeScaleTensor(pA, pB, pScale, pOp);
  if (!pA->quantized || !pB->quantized)
    return 0;
  pScale->quantized = false;
  pScale->setKind(onnc::Value::kFloat);
  selectEltwiseOutputScale(*pA, *pB, *pScale);
  return 0;
}

void selectEltwiseOutputScale(const onnc::Tensor& pA, const onnc::Tensor& pB, onnc::Tensor& pS) {
  const float sb = pB.scale.empty() ? 1.0f : pB.scale[0];
  const float sa = pA.scale.empty() ? 1.0f : pA.scale[0];
  // A float or constant pB passes its own scale on; otherwise both scales are combined. Only the
  // first scale of each tensor counts, and an empty list reads as 1.
  const float value =
      pB.kind() == onnc::Value::kFloat || isConstTensor(pB) ? sb : sumWorkingScale(sa, sb);
  // A large enough buffer is kept and only its first element is written; computeOutputScale fills
  // in the others itself.
  if (!pS.data || pS.data->size < 4) {
    if (!pS.data)
      pS.data = std::make_shared<QELVTensor>();
    pS.data->allocate(4, kCpuMemory, 0);
    if (pS.dims.empty())
      pS.dims = {1};
  }
  std::memcpy(pS.data->bytes(), &value, 4);
}

} // namespace t4
} // namespace qelv
