//===- Upsample.cpp - V2 nearest upsample ---------------------------------===//
//
// One data-movement task enlarges a feature map by repeating every input
// column factorW times (the last one lastRepeatW times) along the row and
// every input row factorH times (the last lastRepeatH times) down the
// surface; the repeat counts go into 3-bit fields as count - 1.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/WindowStage.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

namespace {

/// The float at element pIndex of a constant input, or false without data.
bool floatAt(const onnc::Tensor& pTensor, size_t pIndex, float& pValue) {
  // The size counts bytes, so reading element 7 takes at least 32 of them. On false pValue is left
  // untouched, so a caller may use it only after true. The element type is not checked here.
  if (!pTensor.data || !pTensor.data->data ||
      pTensor.data->size < (pIndex + 1) * sizeof(float))
    return false;
  std::memcpy(&pValue, pTensor.data->bytes() + pIndex * sizeof(float), sizeof(float));
  return true;
}

// An optional input may be a null pointer or a tensor without bytes; both count as not given.
bool hasData(const onnc::Tensor* pTensor) {
  return pTensor && pTensor->data && pTensor->data->data && pTensor->data->size > 0;
}

/// The (last, factor) pair of one axis: n input and m output extents. A
/// whole ratio repeats every row (column) by it, as ONNX's nearest resize
/// does (2 rows to 4: r0, r0, r1, r1); other sizes take the largest last
/// repeat that fits.
void searchRepeats(const QELVTargetContext& pContext, int32_t pIn, int32_t pOut, int32_t& pLast,
                   int32_t& pFactor) {
  // The ratio has to fit both limits because it is used as the inner and the last repeat alike.
  // When it exceeds either one, the search below still runs.
  if (pIn > 0 && pOut % pIn == 0 && pOut / pIn <= pContext.maxUpsampleFactor() &&
      pOut / pIn <= pContext.maxUpsampleTail()) {
    pLast = pFactor = pOut / pIn;
    return;
  }
  // The pair stays 0, 0 when no combination fits.
  pLast = pFactor = 0;
  // Each i is tried as the last repeat in pOut = i + factor * (pIn - 1). A later match overwrites
  // an earlier one, which is how the largest last repeat wins. For 3 to 7, i = 3 gives factor 2 (3
  // + 2 * 2), then i = 5 replaces it with factor 1 (5 + 1 * 2), if the tail limit reaches 5.
  for (int32_t i = 1; i <= pContext.maxUpsampleTail(); ++i) {
    // In this search the factor never exceeds the last repeat, nor the factor limit.
    const int32_t k = std::min(i, pContext.maxUpsampleFactor());
    if (k <= 0)
      continue;
    // This is the factor 1 case of the same equation, rearranged; the loop below therefore starts
    // at 2.
    if (pIn + i == pOut + 1) {
      pLast = i;
      pFactor = 1;
      continue;
    }
    for (int32_t j = 2; j <= k; ++j) {
      if (pOut == i + j * (pIn - 1)) {
        pLast = i;
        pFactor = j;
        break;
      }
    }
  }
}

} // namespace

// Shapes and scales are in N, C, H, W order and need four entries, as at() throws on shorter ones.
// With equal last and inner repeats the extents agree: width 4 at scale 2 gives 2 + 2 * 3 = 8.
std::vector<UpsampleTile> planUpsampleByScales(QELVTargetContext&,
                                               const std::vector<int32_t>& pInputShape,
                                               const std::vector<int32_t>& pScales) {
  UpsampleTile t;
  const int32_t c = pInputShape.at(1), h = pInputShape.at(2), w = pInputShape.at(3);
  const int32_t sc = pScales.at(1), sh = pScales.at(2), sw = pScales.at(3);
  t.inWidth = w;
  t.inHeight = h;
  t.inChannels = c;
  t.outWidth = w * sw;
  t.outHeight = h * sh;
  t.outChannels = c * sc;
  t.lastRepeatW = t.factorW = sw;
  t.lastRepeatH = t.factorH = sh;
  return {t};
}

std::vector<UpsampleTile> planUpsampleBySizes(QELVTargetContext& pContext,
                                              const std::vector<int32_t>& pInputShape,
                                              const std::vector<int32_t>& pOutputShape) {
  UpsampleTile t;
  t.inWidth = pInputShape.at(3);
  t.inHeight = pInputShape.at(2);
  t.inChannels = pInputShape.at(1);
  t.outWidth = pOutputShape.at(3);
  t.outHeight = pOutputShape.at(2);
  t.outChannels = pOutputShape.at(1);
  // The axes are solved independently, so one may repeat evenly while the other has a longer last
  // repeat.
  searchRepeats(pContext, t.inHeight, t.outHeight, t.lastRepeatH, t.factorH);
  searchRepeats(pContext, t.inWidth, t.outWidth, t.lastRepeatW, t.factorW);
  return {t};
}

void setupUpsampleTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                       const QELVPrecisionInfo& pPrecision, UpsampleTile t) {
  const QELVPrecisionInfo q = pContext.getPrecisionInfo(onnc::Value::kInt16);
  // Elements of the input precision that fit in one atom; the channel count is rounded up to a
  // multiple of it below.
  const int32_t c2 = pContext.atom_bits / 8 / pPrecision.bytes;
  // Output extent after cropping: the skipped leading copies and the trimmed trailing ones come
  // off the full repeated length. Width 4 with factor 2, last 2 and skipLeft 1 gives 2 + 2 * 3 - 1
  // = 7.
  const int32_t wt = t.lastRepeatW + t.factorW * (t.inWidth - 1) - t.skipLeft - t.trimRight;
  const int32_t ht = t.lastRepeatH + t.factorH * (t.inHeight - 1) - t.skipTop - t.trimBottom;
  const int32_t ca = alignUp(t.inChannels, c2);
  TaskPtr k = pTask;
  k->setReg4008Bits0_1(1);
  k->setReg4040Bits0_1(1);
  k->setReg4060Bits0_1(1);
  k->setReg4070Bits0_1(1);
  k->setReg400CBits0_1(1);
  k->setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  k->setReg5008Bits0_1(1);
  k->setReg5044Bits0_1(1);
  k->setReg5048Bits12_1(1);
  k->setReg400CBits7_2(15);
  k->setReg5044Bits13_2(15);
  k->setReg4010Bits26_3(static_cast<uint32_t>(q.prec_code));
  k->setReg4010Bits0_2(static_cast<uint32_t>(pPrecision.stage_code));
  k->setReg4010Bits29_3(static_cast<uint32_t>(pPrecision.prec_code));
  k->setReg5044Bits15_3(static_cast<uint32_t>(q.prec_code));
  k->setReg5044Bits5_2(static_cast<uint32_t>(pPrecision.stage_code));
  // The right and bottom trims shorten only the last repeat, so each must stay below it for the
  // count - 1 to remain non-negative.
  k->setReg5048Bits0_3(t.lastRepeatW - t.trimRight - 1);
  k->setReg5048Bits3_3(t.lastRepeatH - t.trimBottom - 1);
  k->setReg5048Bits6_3(t.factorW - 1);
  k->setReg5048Bits9_3(t.factorH - 1);
  k->setReg5064Bits0_3(t.skipLeft);
  k->setReg5064Bits4_3(t.skipTop);
  // The width fields take the repeated width, but the height fields keep the input row count; row
  // repeats are described by the 0x4050 and 0x4038 fields.
  k->setReg4030Bits0_13(wt - 1);
  k->setReg4034Bits0_13(t.inHeight - 1);
  k->setReg403CBits0_13(ca - 1);
  k->setReg405CBits0_13(wt - 1);
  k->setReg405CBits16_13(t.inHeight - 1);
  k->setReg4058Bits0_13(ca - 1);
  k->setReg403CBits16_13(ca - 1);
  k->setReg500CBits0_13(t.inWidth - 1);
  k->setReg5010Bits0_13(t.inHeight - 1);
  // Converts the channel count from input elements to elements of the int16 precision: 32 one-byte
  // channels become 16 two-byte ones, stored as 15.
  k->setReg5014Bits0_13(pPrecision.bytes * ca / q.bytes - 1);
  k->setReg4024Bits3_29(wt);
  k->setReg40C0Bits3_29(wt * ht);
  // The repeat fields are read back from 0x5048 and the row count from 0x4034, so this block must
  // follow the writes to both.
  k->setReg4050Bits8_3(k->getReg5048Bits3_3());
  const bool rows = k->getReg4034Bits0_13() != 0;
  // With several input rows the first one loses the skipped top copies. With a single row, that
  // row is also the last, so the last repeat applies.
  k->setReg4050Bits2_3(rows ? k->getReg5048Bits9_3() - t.skipTop : k->getReg4050Bits8_3());
  k->setReg4050Bits5_3(rows ? k->getReg5048Bits9_3() : k->getReg4050Bits8_3());
  // Extra copies of a row times the output width: factorH 2 and width 8 give 1 * 8 = 8.
  k->setReg4038Bits0_13(k->getReg4050Bits2_3() * wt);
  k->setReg4038Bits16_13(k->getReg4050Bits5_3() * wt);
  const int32_t plane = t.inWidth * t.inHeight;
  // The padding between the input plane and its aligned surface size, zero when the plane is
  // already aligned.
  k->setReg504CBits3_29(alignedSurface(pContext, plane) - plane);
}

void appendUpsampleTileTasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                             onnc::Tensor& pInput, onnc::Tensor& pOutput,
                             const std::vector<UpsampleTile>& pTiles) {
  for (const UpsampleTile& tile : pTiles) {
    TaskPtr task = pContext.createRegisterTask();
    setupUpsampleTask(pContext, task, pContext.getPrecisionInfo(pInput.kind()), tile);
    // Both addresses start at offset 0, which fits the planners above: each returns a single tile
    // covering the whole tensor.
    task->setReg5018TensorAddress(pInput.getName(), 0);
    task->setReg4020TensorAddress(pOutput.getName(), 0);
    task->setReg5048Bits13_1(0);
    task->setReg5064Bits16_16(0);
    task->setReg5034Bits0_1(1);
    pRecord->regTasks.push_back(task);
  }
}

// pSecond holds the per-axis scales when pByScales is set, and the output shape otherwise.
void appendUpsampleTasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                         onnc::Tensor& pInput, onnc::Tensor& pOutput,
                         const std::vector<int32_t>& pInputShape,
                         const std::vector<int32_t>& pSecond, bool pByScales) {
  const std::vector<UpsampleTile> tiles =
      pByScales ? planUpsampleByScales(pContext, pInputShape, pSecond)
                : planUpsampleBySizes(pContext, pInputShape, pSecond);
  appendUpsampleTileTasks(pRecord, pContext, pInput, pOutput, tiles);
}

} // namespace v2
} // namespace qelv

bool QELVTargetContext::canEmitResize(const onnc::ComputeOperator& pOp) const {
  using qelv::v2::UpsampleTile;
  const auto* resize = dynamic_cast<const onnc::Resize*>(&pOp);
  if (!resize || resize->getNumOfOutputs() == 0 || resize->getNumOfInputs() < 3)
    return false;
  if (resize->mode.value() != "nearest")
    return false;
  // The fourth input, the sizes, is optional, so an index past the end yields null instead of
  // being read.
  auto input = [&](unsigned i) {
    return i < resize->getNumOfInputs() ? static_cast<const onnc::Tensor*>(resize->getInput(i))
                                        : nullptr;
  };
  const auto& y = *static_cast<const onnc::Tensor*>(resize->getOutput(0));
  const int64_t wout = qelv::v2::dims4Long(y)[3];
  const int64_t limit = rowGapLimit();
  // The task repeats every element factor times along each axis: the
  // Resize's nearest pick only where its modes pick those blocks.
  auto picksBlocks = [&] {
    // Only height and width are compared, since both paths below reject a change of batch or
    // channels before calling this.
    const std::array<int64_t, 4> x = qelv::v2::dims4Long(*input(0));
    const std::array<int64_t, 4> o = qelv::v2::dims4Long(y);
    return qelv::resizePicksBlocks(*resize, x[2], o[2]) && qelv::resizePicksBlocks(*resize, x[3], o[3]);
  };

  // A region of interest is accepted only if it spans the whole tensor: four starts of 0, then
  // four ends of 1. One with fewer than eight floats is refused.
  const onnc::Tensor* roi = input(1);
  if (qelv::v2::hasData(roi)) {
    static const float kIdentity[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    for (size_t i = 0; i < 8; ++i) {
      float v;
      if (!qelv::v2::floatAt(*roi, i, v) || v != kIdentity[i])
        return false;
    }
  }
  const onnc::Tensor* scales = input(2);
  // Scales with data decide the answer alone; the sizes input is then not consulted.
  if (qelv::v2::hasData(scales)) {
    float s[4];
    for (size_t i = 0; i < 4; ++i)
      if (!qelv::v2::floatAt(*scales, i, s[i]))
        return false;
    // Fractional scales and NaN both fail the rounding test. The bound of 8 matches the 3-bit
    // count - 1 fields, whose largest value is 7.
    for (float v : s)
      if (std::round(v) != v || v > 8.0f)
        return false;
    if (s[0] != 1.0f || s[1] != 1.0f)
      return false;
    return static_cast<float>(limit) >= (s[3] - 1.0f) * static_cast<float>(wout) && picksBlocks();
  }
  const onnc::Tensor* sizes = input(3);
  if (!qelv::v2::hasData(sizes) || sizes->data->size < 4 * sizeof(int64_t))
    return false;
  int64_t z[4];
  std::memcpy(z, sizes->data->bytes(), sizeof(z));
  const std::array<int64_t, 4> d = qelv::v2::dims4Long(*input(0));
  // The positive extent test comes first because the remainder and quotient divide by it. Only
  // whole ratios pass: 20 to 40 is accepted, 20 to 30 is not, although searchRepeats can look for
  // uneven pairs.
  for (size_t k = 0; k < 4; ++k) {
    if (d[k] <= 0 || z[k] % d[k] != 0 || z[k] / d[k] > 8)
      return false;
    if (k < 2 && z[k] != d[k])
      return false;
  }
  return (z[3] / d[3] - 1) * wout <= limit && picksBlocks();
}
